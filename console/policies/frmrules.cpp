/*
 * Edits an ordered list of include and exclude rules in one dialog instance that is reused between
 * showings. Setup copies the list's rules into the ruleset of the helper's KRSys before editing
 * starts; Cancel copies them back, while OK leaves the edited list as it is and reports through
 * Holdfast::DialogOK whether anything changed. The rule operations themselves are PolicyEditor
 * functions that work on this dialog's controls, and the dirty flag records their effect.
 */
#include "console/policies/frmrules.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/policyeditor.h"

namespace {

// A QPointer turns null by itself when the dialog is destroyed, for example along with its owner,
// so Get then builds a new one instead of returning a dangling pointer.
QPointer<frmRules> instance;
const QString kCaption = QStringLiteral("Editing Selection Rules");
const QString kWindowSetting = QStringLiteral("Rules window");
const QString kColumnsSetting = QStringLiteral("Rules columns");
constexpr short kUsageRules = 7;

using FormBuild::named;

QPushButton* button(QWidget* parent, const char* name, const char* text, const char* tip, const QRect& at) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    // OK and Cancel pass a null tip, which must not reach fromLatin1 as a tooltip text.
    if (tip) b->setToolTip(QString::fromLatin1(tip));
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

}  // namespace

frmRules::frmRules(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmRules"));
    setWindowTitle(kCaption);
    // Creates the controls that the rest of the constructor uses, so it has to come first.
    build();
    // Load.
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    Holdfast::LoadColumnWidths(*KRRules, kColumnsSetting);
    if (Holdfast::WideFontMode) {
        KRRules->setFont(Holdfast::UnicodeFont);
        // The list takes the Unicode font whole, but the path box takes only its family and keeps
        // its own size and style.
        QFont face = txtFile->font();
        face.setFamily(Holdfast::UnicodeFont.family());
        txtFile->setFont(face);
    }
    PolicyEditor::EnableRuleButtons(this);
    Holdfast::SetDirty(this, false);
}

// Placement and column widths are saved when the instance is destroyed, not each time it is
// closed.
frmRules::~frmRules() {
    Holdfast::SavePlacement(this, kWindowSetting);
    Holdfast::SaveColumnWidths(*KRRules, kColumnsSetting);
}

frmRules* frmRules::Get(QWidget* owner) {
    // The owner counts only when the instance is created; later calls return the existing dialog
    // under its first owner.
    if (!instance) instance = new frmRules(owner);
    return instance;
}

frmRules* frmRules::Instance() { return instance; }

void frmRules::build() {
    resize(520, 380);
    auto* note = named(new QLabel(QStringLiteral("Most rule editing can be easily performed using the tree view to browse and select "
                                                 "files. Use this dialog to view existing rules and to create and edit advanced "
                                                 "wildcard-based file selection rules."),
                                  this),
                       QStringLiteral("Label1"));
    note->setWordWrap(true);
    note->setGeometry(10, 8, 500, 44);
    KRRules = named(new CAxLvw(this), QStringLiteral("KRRules"));
    KRRules->setUsage(kUsageRules);
    KRRules->setGeometry(10, 56, 390, 180);
    cmdChange = button(this, "cmdChange", "&Edit", "Edit selected rule", QRect(410, 56, 100, 26));
    cmdRemove = button(this, "cmdRemove", "De&lete", "Remove selected rule", QRect(410, 88, 100, 26));
    cmdClear = button(this, "cmdClear", "&Clear", "Remove all rules", QRect(410, 120, 100, 26));
    cmdUp = button(this, "cmdUp", "Move &Up", "Move selected rule up", QRect(410, 152, 100, 26));
    cmdDown = button(this, "cmdDown", "Move &Down", "Move selected rule down", QRect(410, 184, 100, 26));
    auto* frame = named(new QGroupBox(this), QStringLiteral("Frame1"));
    frame->setGeometry(10, 242, 500, 86);
    auto* prompt = named(new QLabel(QStringLiteral("&Path to include/exclude:"), frame), QStringLiteral("Label2"));
    prompt->setGeometry(8, 8, 200, 18);
    txtFile = named(new QLineEdit(frame), QStringLiteral("txtFile"));
    txtFile->setGeometry(8, 28, 374, 22);
    prompt->setBuddy(txtFile);
    cmdAdd = button(frame, "cmdAdd", "&New", "Create new rule", QRect(392, 26, 100, 26));
    optInclude = named(new QRadioButton(QStringLiteral("&Include"), frame), QStringLiteral("optInclude"));
    optInclude->setGeometry(8, 58, 90, 22);
    // Include starts as the choice. The two radio buttons share the group box as parent, which
    // makes them exclusive of each other.
    optInclude->setChecked(true);
    optExclude = named(new QRadioButton(QStringLiteral("E&xclude"), frame), QStringLiteral("optExclude"));
    optExclude->setGeometry(104, 58, 90, 22);
    chkSubs = named(new QCheckBox(QStringLiteral("Include &subdirectories"), frame), QStringLiteral("chkSubs"));
    chkSubs->setGeometry(204, 58, 180, 22);
    cmdOK = button(this, "cmdOK", "OK", nullptr, QRect(300, 340, 100, 26));
    cmdCancel = button(this, "cmdCancel", "Cancel", nullptr, QRect(410, 340, 100, 26));

    using namespace PolicyEditor;
    // Adding and changing can come to nothing, so their result decides whether the dialog becomes
    // dirty. Remove, clear, up and down mark it dirty whatever they did.
    connect(cmdAdd, &QPushButton::clicked, this, [this] { edited(RuleAdd(this)); });
    connect(cmdChange, &QPushButton::clicked, this, [this] { edited(RuleChange(this)); });
    connect(cmdRemove, &QPushButton::clicked, this, [this] {
        RuleRemove(this);
        edited(true);
    });
    connect(cmdClear, &QPushButton::clicked, this, [this] {
        RuleClear(this);
        edited(true);
    });
    connect(cmdUp, &QPushButton::clicked, this, [this] {
        RuleUp(this);
        edited(true);
    });
    connect(cmdDown, &QPushButton::clicked, this, [this] {
        RuleDown(this);
        edited(true);
    });
    connect(KRRules, &CAxLvw::Click, this, [this] { RuleSelected(this); });
    connect(txtFile, &QLineEdit::textChanged, this, [this] { RuleTextChanged(this); });
    connect(cmdOK, &QPushButton::clicked, this, &frmRules::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmRules::cmdCancel_Click);
}

void frmRules::edited(bool changed) {
    // Only ever sets the flag: an operation that changed nothing must not wipe out the mark of an
    // earlier one.
    if (changed) Holdfast::SetDirty(this, true);
}

void frmRules::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    Holdfast::LoadColumnWidths(*KRRules, kColumnsSetting);
    // The instance outlives a showing, so edits of an earlier one must not make OK report a change
    // in this one.
    Holdfast::SetDirty(this, false);
}

// The focus test comes before RuleKeyUp, so a Delete meant for the path box never reaches the
// list. When RuleKeyUp returns false, the key goes on to QDialog.
void frmRules::keyReleaseEvent(QKeyEvent* event) {
    // Delete typed while editing a path edits the path, not the list.
    if (event->key() == Qt::Key_Delete && !txtFile->hasFocus() && PolicyEditor::RuleKeyUp(this, 46)) {
        Holdfast::SetDirty(this, true);
        return;
    }
    QDialog::keyReleaseEvent(event);
}

// Takes the copy that Cancel restores, so it has to run before the first edit of a showing.
// Context and Ruleset each hand back an object that is deleted here after use.
void frmRules::Setup() {
    const std::unique_ptr<QObject> current(KRRules->Context());
    const std::unique_ptr<QObject> saved(frmHelper::Get().KRSys->Ruleset());
    CopyRuleset(current.get(), saved.get());
}

void frmRules::CopyRuleset(QObject* source, QObject* destination) {
    if (!source || !destination) return;
    // The destination is emptied before the source is read, so the two must not be the same
    // ruleset. If either is null the method has already returned and nothing is lost.
    QMetaObject::invokeMethod(destination, "Clear");
    const int count = source->property("Count").toInt();
    for (int i = 0; i < count; ++i) {
        QObject* item = nullptr;
        // Rules are added in index order, which keeps their sequence. A null item is skipped, and
        // only the path and flags are carried over.
        QMetaObject::invokeMethod(source, "Item", Q_RETURN_ARG(QObject*, item), Q_ARG(int, i));
        const std::unique_ptr<QObject> rule(item);
        if (!rule) continue;
        QMetaObject::invokeMethod(destination, "AddRule", Q_ARG(QString, rule->property("Path").toString()),
                                  Q_ARG(int, rule->property("Flags").toInt()));
    }
}

void frmRules::cmdOK_Click() {
    if (Holdfast::IsBusy()) return;
    // The flag is read into DialogOK before it is cleared, so OK without an edit reports false.
    // While the console is busy the click is ignored and the dialog stays open.
    Holdfast::DialogOK = Holdfast::IsDirty(this);
    Holdfast::SetDirty(this, false);
    txtFile->clear();
    done(QDialog::Accepted);
}

void frmRules::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    const std::unique_ptr<QObject> saved(frmHelper::Get().KRSys->Ruleset());
    const std::unique_ptr<QObject> current(KRRules->Context());
    // The reverse direction of Setup: the kept copy replaces whatever the list holds now, undoing
    // adds, removals and moves alike.
    CopyRuleset(saved.get(), current.get());
    txtFile->clear();
    done(QDialog::Rejected);
}

// Escape and the close box cancel.
void frmRules::reject() { cmdCancel_Click(); }
