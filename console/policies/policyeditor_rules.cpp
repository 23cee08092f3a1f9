// The rule editor: typing, checking, changing, reordering and removing
// the include and exclude rules of the set a form's KRRules shows. Paths
// are taken in the designed volume-rooted form only (C:\dir\file).
#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "console/holdfast.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace PolicyEditor {

namespace {

// Edits a rule set through the KRRules control, which supplies the set, the selection and the item
// count. Add and Change first run ValidateRulePath, which also rewrites the text box, and then
// send its text and the chosen flags to the set. RuleSelected goes the other way, from the
// selected rule to the controls. Each completed edit ends in EnableRuleButtons, whose button
// states keep moves within the list.
constexpr int kSubdirectories = 1;
// The flags are bits that combine: an exclude rule with subdirectories is 3. An include rule has
// no bit of its own, only this one cleared.
constexpr int kExclude = 2;
constexpr int kDeleteKey = 46;

QObject* rulesList(QWidget* form) { return Control(form, QStringLiteral("KRRules")); }

// The caller owns the object read from Context, and it is deleted when the pointer leaves scope.
// Each operation fetches it afresh.
std::unique_ptr<QObject> ruleSet(QWidget* form) {
    return std::unique_ptr<QObject>(rulesList(form)->property("Context").value<QObject*>());
}

// A negative index means that nothing is selected; the button rules below depend on it.
int selectedIndex(QWidget* form) { return rulesList(form)->property("SelectedItemIndex").toInt(); }

QLineEdit* textBox(QWidget* form) { return Control<QLineEdit>(form, QStringLiteral("txtFile")); }

void refuse(QLineEdit* box, const QString& text) { UiSeam().MessageBox(box->window(), text, QMessageBox::Warning); }

// The flags the option buttons and the box describe.
int chosenFlags(QWidget* form) {
    int flags = Control<QAbstractButton>(form, QStringLiteral("optExclude"))->isChecked() ? kExclude : 0;
    if (Control<QCheckBox>(form, QStringLiteral("chkSubs"))->isChecked()) flags |= kSubdirectories;
    return flags;
}

}  // namespace

// Leaves the trimmed and completed text in the box even when it refuses the path. Callers read the
// box again afterwards, so they send the rewritten path and not what was typed.
bool ValidateRulePath(QLineEdit* box) {
    QString s = box->text().trimmed();
    // A path ending in a backslash names a directory, so "C:\dir\" becomes "C:\dir\*".
    if (s.endsWith(u'\\')) s += u'*';
    box->setText(s);
    const qsizetype colon = s.indexOf(u':');
    if (colon < 0) {
        refuse(box, QStringLiteral("Volume is missing from filename."));
        return false;
    }
    // The colon must follow exactly one character: ":\x" and "CC:\x" are both refused here.
    if (colon != 1) {
        refuse(box, QStringLiteral("Invalid volume name."));
        return false;
    }
    // The length is tested first because s[2] does not exist in "C:". A path such as "C:dir" fails
    // on the second test.
    if (s.size() < 3 || s[2] != u'\\') {
        refuse(box, QStringLiteral("Filenames must be volume rooted."));
        return false;
    }
    for (QChar wildcard : {u'*', u'?'}) {
        const qsizetype at = s.indexOf(wildcard);
        // Looking at the first occurrence is enough, since a backslash after a later wildcard also
        // follows the first. "C:\a*\b.txt" is refused for the backslash after the '*', while
        // "C:\a\*.txt" passes.
        if (at >= 0 && s.indexOf(u'\\', at + 1) >= 0) {
            refuse(box, QStringLiteral("Cannot wildcard volume/directory names."));
            return false;
        }
    }
    return true;
}

void EnableRuleButtons(QWidget* form) {
    // A host that lacks one of the controls keeps the states set so far.
    try {
        const int sel = selectedIndex(form);
        const int count = rulesList(form)->property("ItemCount").toInt();
        const bool text = !textBox(form)->text().isEmpty();
        for (const char* name : {"cmdAdd", "optInclude", "optExclude", "chkSubs"})
            Control(form, QString::fromLatin1(name))->setEnabled(text);
        Control(form, QStringLiteral("cmdChange"))->setEnabled(sel >= 0);
        Control(form, QStringLiteral("cmdRemove"))->setEnabled(sel >= 0);
        Control(form, QStringLiteral("cmdClear"))->setEnabled(count > 0);
        Control(form, QStringLiteral("cmdUp"))->setEnabled(sel >= 1);
        // The last row cannot move down: with three rules, index 2 fails 2 < 2.
        Control(form, QStringLiteral("cmdDown"))->setEnabled(sel >= 0 && sel < count - 1);
        // Add is the default button only while there is text, so Enter does not try to add an
        // empty path.
        Control<QPushButton>(form, QStringLiteral("cmdAdd"))->setDefault(text);
    } catch (const std::runtime_error&) {
    }
}

bool RuleAdd(QWidget* form) {
    QLineEdit* box = textBox(form);
    if (!ValidateRulePath(box)) {
        // The refused text stays in the box, selected, so that typing replaces it.
        Holdfast::SelectAllText(box);
        return false;
    }
    const std::unique_ptr<QObject> rules = ruleSet(form);
    QMetaObject::invokeMethod(rules.get(), "AddRule", Q_ARG(QString, box->text()), Q_ARG(int, chosenFlags(form)));
    // The box is emptied before the buttons are updated, so Add and the options end up disabled
    // until new text is typed.
    box->clear();
    EnableRuleButtons(form);
    return true;
}

bool RuleChange(QWidget* form) {
    QLineEdit* box = textBox(form);
    if (!ValidateRulePath(box)) {
        Holdfast::SelectAllText(box);
        return false;
    }
    const std::unique_ptr<QObject> rules = ruleSet(form);
    // Replaces the selected rule in place; unlike RuleAdd, the text stays in the box for further
    // changes.
    QMetaObject::invokeMethod(rules.get(), "ChangeRule", Q_ARG(int, selectedIndex(form)), Q_ARG(QString, box->text()),
                              Q_ARG(int, chosenFlags(form)));
    EnableRuleButtons(form);
    return true;
}

void RuleRemove(QWidget* form) {
    const std::unique_ptr<QObject> rules = ruleSet(form);
    QMetaObject::invokeMethod(rules.get(), "Remove", Q_ARG(int, selectedIndex(form)));
    EnableRuleButtons(form);
}

void RuleClear(QWidget* form) {
    const std::unique_ptr<QObject> rules = ruleSet(form);
    QMetaObject::invokeMethod(rules.get(), "Clear");
    EnableRuleButtons(form);
}

namespace {
// Swaps the selected rule with its neighbour. The range is not checked here: callers need sel + by
// to be a valid index, which holds while Up and Down are used only when enabled.
void moveRule(QWidget* form, int by) {
    const int sel = selectedIndex(form);
    const std::unique_ptr<QObject> rules = ruleSet(form);
    QMetaObject::invokeMethod(rules.get(), "SwitchRules", Q_ARG(int, sel), Q_ARG(int, sel + by));
    EnableRuleButtons(form);
}
}  // namespace

void RuleUp(QWidget* form) { moveRule(form, -1); }

void RuleDown(QWidget* form) { moveRule(form, 1); }

// Loads the selected rule into the option buttons, the box and the text, so that RuleChange starts
// from its present values. With no selected rule the controls are left as they are.
void RuleSelected(QWidget* form) {
    const std::unique_ptr<QObject> rule(rulesList(form)->property("SelectedItem").value<QObject*>());
    if (!rule) return;
    const int flags = rule->property("Flags").toInt();
    Control<QAbstractButton>(form, (flags & kExclude) ? QStringLiteral("optExclude") : QStringLiteral("optInclude"))->setChecked(true);
    Control<QCheckBox>(form, QStringLiteral("chkSubs"))->setChecked(flags & kSubdirectories);
    textBox(form)->setText(rule->property("Path").toString());
    EnableRuleButtons(form);
}

void RuleTextChanged(QWidget* form) { EnableRuleButtons(form); }

// Returns true only for the Delete key, telling the host that the key was used.
bool RuleKeyUp(QWidget* form, int keyCode) {
    if (keyCode != kDeleteKey) return false;
    RuleRemove(form);
    return true;
}

}  // namespace PolicyEditor
