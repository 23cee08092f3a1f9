/*
 * Carries out named steps against the workbench's windows and turns what those windows show into
 * printed lines. designedStep compares the step's name with the names it knows, finds the control
 * by object name or caption through small lookup helpers, acts on it, and reports a missing
 * control as a line ending in "none" instead of failing. Message box answers take a detour: a step
 * queues a caption in the DriverSeam, whose next message box takes it from the front and maps it
 * to a button with buttonNamed. The functions at the end read the policy selected in an open
 * dialog and return lines without printing them.
 */
#include "tests/workbench/obdrive.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>
#include <QWizard>

#include <algorithm>
#include <functional>
#include <type_traits>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "workbench/wbapp.h"
#include "workbench/wbframe.h"
#include "workbench/wblistex.h"
#include "workbench/wbpolicies.h"
#include "workbench/wbreport.h"
#include "workbench/wbtapedetails.h"
#include "workbench/wbwizard.h"

namespace obdrive {

// A caption outside this table gives NoButton. DriverSeam::MessageBox has by then taken the answer
// off its queue, so a misspelt caption uses up one answer and the box gets its default button.
QMessageBox::StandardButton buttonNamed(const QString& caption) {
    static const std::map<QString, QMessageBox::StandardButton> names{
        {QStringLiteral("OK"), QMessageBox::Ok},       {QStringLiteral("Cancel"), QMessageBox::Cancel},
        {QStringLiteral("Yes"), QMessageBox::Yes},     {QStringLiteral("No"), QMessageBox::No},
        {QStringLiteral("Retry"), QMessageBox::Retry}, {QStringLiteral("Abort"), QMessageBox::Abort},
        {QStringLiteral("Ignore"), QMessageBox::Ignore}};
    auto it = names.find(caption);
    return it == names.end() ? QMessageBox::NoButton : it->second;
}

// Holds the same seven buttons as buttonNamed, so a printed caption can be queued again as an
// answer. A standard button outside the table also prints as "none", not just NoButton.
QString buttonCaption(QMessageBox::StandardButton button) {
    static const std::map<QMessageBox::StandardButton, QString> captions{
        {QMessageBox::Ok, QStringLiteral("OK")},       {QMessageBox::Cancel, QStringLiteral("Cancel")},
        {QMessageBox::Yes, QStringLiteral("Yes")},     {QMessageBox::No, QStringLiteral("No")},
        {QMessageBox::Retry, QStringLiteral("Retry")}, {QMessageBox::Abort, QStringLiteral("Abort")},
        {QMessageBox::Ignore, QStringLiteral("Ignore")}};
    auto it = captions.find(button);
    return it == captions.end() ? QStringLiteral("none") : it->second;
}

QString iconName(QMessageBox::Icon icon) {
    switch (icon) {
    case QMessageBox::Information: return QStringLiteral("information");
    case QMessageBox::Warning: return QStringLiteral("warning");
    case QMessageBox::Critical: return QStringLiteral("critical");
    case QMessageBox::Question: return QStringLiteral("question");
    default: return QStringLiteral("none");
    }
}
// The steps that act on an open dialog: one of them next opens the
// dialog for the steps instead of cancelling it.
bool actsOnDialog(const Step& step, const QDialog& dialog) {
    // These names need no check of the dialog. Other steps that designedStep knows, such as
    // "rows", "page" or "wait", give false here, so they don't keep a dialog open when they come
    // next.
    static const QStringList names{QStringLiteral("set"),  QStringLiteral("press"), QStringLiteral("dclick"),
                                   QStringLiteral("tab"),  QStringLiteral("next"),  QStringLiteral("back"),
                                   QStringLiteral("finish"), QStringLiteral("cancel"), QStringLiteral("wizard"),
                                   QStringLiteral("tree"),   QStringLiteral("expand")};
    // A "window" step counts only when it names this very dialog; with another title it is meant
    // for a window outside it. The name is tested first, so args[0] is read only for a "window"
    // step, which must have an argument.
    return names.contains(step.name) ||
           (step.name == QStringLiteral("window") && step.args[0] == dialog.windowTitle());
}

// Drops the mnemonic marks, so "&Next" and "Next" compare equal.
QString plain(QString caption) { return caption.remove(u'&'); }

// The control `id` (a control id, or for buttons also a caption) in `root`.
template <typename T>
T* controlIn(QWidget* root, const QString& id) {
    // A null root is allowed: the caller may have no dialog or active window, and the step then
    // reports "none".
    if (!root) return nullptr;
    if (auto* found = root->findChild<T*>(id)) return found;
    // Captions are tried only for button types, and only after the object name failed, so an id
    // wins over an equal caption. The comparison is case-sensitive, and the first button with the
    // caption is taken.
    if constexpr (std::is_base_of_v<QAbstractButton, T>)
        for (T* button : root->findChildren<T*>())
            if (plain(button->text()) == plain(id)) return button;
    return nullptr;
}

// The entry of list `id` whose text holds `text`, or null.
QListWidgetItem* entryIn(QWidget* root, const QString& id, const QString& text, QListWidget** list) {
    *list = controlIn<QListWidget>(root, id);
    // `*list` is set even when no entry matches, and is null when there is no such list. Callers
    // use it only together with a non-null entry.
    if (!*list) return nullptr;
    // A part of the text is enough and case is ignored, so the topmost match wins: "serv" picks
    // "Server A" before "Server B".
    for (int i = 0; i < (*list)->count(); ++i)
        if ((*list)->item(i)->text().contains(text, Qt::CaseInsensitive)) return (*list)->item(i);
    return nullptr;
}

void selectIn(QWidget* root, const QString& id, const QString& text) {
    QListWidget* list = nullptr;
    if (QListWidgetItem* item = entryIn(root, id, text, &list)) return list->setCurrentItem(item);
    // The combo box is stricter than the list: findText wants the whole entry in the same case,
    // where entryIn takes a part.
    if (auto* combo = controlIn<QComboBox>(root, id); combo && combo->findText(text) >= 0)
        return combo->setCurrentIndex(combo->findText(text));
    line(QStringLiteral("select %1 %2 none").arg(id, text));
}

// A real click (or double click) on a button, a tool button or a list
// entry ("ID:TEXT").
void clickOn(QWidget* root, const QString& what, bool twice) {
    // Splits at the first colon, so "1000:C:\data" means list "1000" and text "C:\data". Without a
    // colon, or when no entry matches, the whole string is tried as a button's id or caption.
    const qsizetype colon = what.indexOf(u':');
    QListWidget* list = nullptr;
    if (QListWidgetItem* item = colon > 0 ? entryIn(root, what.left(colon), what.mid(colon + 1), &list) : nullptr) {
        // visualItemRect is in viewport coordinates, so an entry scrolled out of sight has to be
        // brought into view first or the click would land outside the list.
        list->scrollToItem(item);
        const QPoint at = list->visualItemRect(item).center();
        if (twice) QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        else QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    } else if (auto* button = controlIn<QAbstractButton>(root, what); button && !twice) {
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        line(QStringLiteral("%1 %2 none").arg(twice ? QStringLiteral("dclick") : QStringLiteral("press"), what));
    }
}

// The page of the tape details or report window `target`: its lines
// (tape details with their style characters).
static QStringList PageLines(QWidget* target) {
    // qobject_cast accepts null, so a missing window gives no lines, like a window of another
    // type. An empty report still gives one empty line, since split keeps empty parts.
    if (auto* details = qobject_cast<CTDView*>(target)) return details->document()->page;
    if (auto* report = qobject_cast<CReportView*>(target)) return report->toPlainText().split(u'\n');
    return {};
}

// The full-row list `id`: the window itself or one of its controls.
static CListViewEx* listIn(QWidget* target, const QString& id) {
    // findChild looks only at descendants, so a window that is itself the list has to be checked
    // first.
    if (auto* list = qobject_cast<CListViewEx*>(target); list && list->objectName() == id) return list;
    return target ? target->findChild<CListViewEx*>(id) : nullptr;
}

// Runs the designed steps that act on a window: true when `step` was one.
bool designedStep(const Step& step, QWidget* target, QDialog* dialog, CWorkbenchApp& app, DriverSeam& seam) {
    // The result says that the name was known, not that the step succeeded: a control that isn't
    // found prints its "none" line and still returns true. Arguments are read by position, so each
    // step must come with as many as its branch uses.
    const QString& name = step.name;
    if (name == QStringLiteral("wait")) {
        // The argument is in seconds, limited to 0 to 60: "2" waits 2000 ms, "90" waits 60000 ms,
        // and text that isn't a number waits not at all. Events are processed meanwhile, so the
        // windows keep working.
        const int ms = std::clamp(step.args[0].toInt(), 0, kWaitMs / 1000) * 1000;
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 50);
    } else if (name == QStringLiteral("answer")) {
        // Only queues the caption, so this step must come before the one that raises the message
        // box. Several answers are used in the order given.
        seam.buttonAnswers.push_back(step.args[0]);
    } else if (name == QStringLiteral("tool")) {
        // Brings the tool bar up to date first, because the enabled state read below decides
        // between "ran" and "disabled".
        app.mainFrame()->UpdateUi();
        auto* bar = app.mainFrame()->findChild<QToolBar*>(QString::number(wb::IDR_MAINFRAME));
        QAction* action = nullptr;
        for (QAction* a : bar ? bar->actions() : QList<QAction*>())
            if (a->objectName() == step.args[0]) action = a;
        // An action can only have been found in an existing tool bar, so `bar` isn't null here
        // when `action` is set.
        QWidget* button = action ? bar->widgetForAction(action) : nullptr;
        line(QStringLiteral("tool %1 %2").arg(step.args[0], !button               ? QStringLiteral("none")
                                                             : button->isEnabled() ? QStringLiteral("ran")
                                                                                   : QStringLiteral("disabled")));
        // Clicks after printing, so that whatever the click opens or prints follows the "tool"
        // line.
        if (button && button->isEnabled()) QTest::mouseClick(button, Qt::LeftButton);
    } else if (name == QStringLiteral("press") || name == QStringLiteral("dclick")) {
        clickOn(target, step.args[0], name == QStringLiteral("dclick"));
    } else if (name == QStringLiteral("set")) {
        const QString& text = step.args[1];
        // Tries the kinds in turn and stops at the first match. A combo box that isn't editable
        // keeps its choice when no entry has the text, and nothing is printed. For a checkable
        // button "1" checks it and other text unchecks it.
        if (auto* edit = controlIn<QLineEdit>(target, step.args[0])) edit->setText(text);
        else if (auto* plainEdit = controlIn<QPlainTextEdit>(target, step.args[0])) plainEdit->setPlainText(text);
        else if (auto* combo = controlIn<QComboBox>(target, step.args[0])) combo->setCurrentText(text);
        else if (auto* box = controlIn<QAbstractButton>(target, step.args[0]); box && box->isCheckable())
            box->setChecked(text == QStringLiteral("1"));
        else line(QStringLiteral("set %1 none").arg(step.args[0]));
    } else if (name == QStringLiteral("tab")) {
        bool found = false;
        // Searches nested tab widgets too; `found` ends the search at the first match, so a later
        // tab with the same caption isn't selected as well.
        for (QTabWidget* tabs : target ? target->findChildren<QTabWidget*>() : QList<QTabWidget*>())
            for (int i = 0; i < tabs->count() && !found; ++i)
                if (plain(tabs->tabText(i)) == plain(step.args[0])) {
                    tabs->setCurrentIndex(i);
                    found = true;
                }
        if (!found) line(QStringLiteral("tab %1 none").arg(step.args[0]));
    } else if (name == QStringLiteral("window")) {
        // The open dialog isn't in the MDI area's list, so naming it is accepted here and changes
        // nothing.
        if (dialog && dialog->windowTitle() == step.args[0]) return true;
        QMdiArea* area = app.mainFrame()->mdiArea();
        for (QMdiSubWindow* window : area->subWindowList())
            if (window->windowTitle() == step.args[0]) {
                area->setActiveSubWindow(window);
                return true;
            }
        line(QStringLiteral("window %1 none").arg(step.args[0]));
    } else if (name == QStringLiteral("next") || name == QStringLiteral("back") || name == QStringLiteral("finish")) {
        auto* wizard = qobject_cast<QWizard*>(dialog);
        // next() is called directly and moves on only if the current page validates. Back and
        // finish click their buttons, which does nothing while the button is disabled.
        if (!wizard) line(name + QStringLiteral(" none"));
        else if (name == QStringLiteral("next")) wizard->next();
        else if (name == QStringLiteral("back")) wizard->button(QWizard::BackButton)->click();
        else wizard->button(QWizard::FinishButton)->click();
    } else if (name == QStringLiteral("cancel")) {
        if (dialog) dialog->reject();
        else line(QStringLiteral("cancel none"));
    } else if (name == QStringLiteral("page")) {
        const QStringList lines = PageLines(target);
        line(QStringLiteral("page %1").arg(lines.size()));
        for (const QString& text : lines) line(QStringLiteral("page [%1]").arg(text));
    } else if (name == QStringLiteral("waitpage")) {
        QElapsedTimer since;
        since.start();
        bool found = false;
        // The page is read before the clock, so text that is already there is found at once. Lines
        // are joined with line breaks, so a match can span them if the argument holds a break too.
        while (!(found = PageLines(target).join(u'\n').contains(step.args[0])) && since.elapsed() < kWaitMs)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        line(QStringLiteral("waitpage %1 %2").arg(step.args[0], found ? QStringLiteral("found") : QStringLiteral("timeout")));
    } else if (name == QStringLiteral("rows") || name == QStringLiteral("pickrow")) {
        CListViewEx* list = listIn(target, step.args[0]);
        if (!list) {
            line(QStringLiteral("%1 %2 none").arg(name, step.args[0]));
        } else if (name == QStringLiteral("pickrow")) {
            // Searches from the bottom for an exact match in column 0. With rows "a", "b", "a" the
            // text "a" picks row 2; an empty list starts at -1 and goes straight to "none".
            int row = list->ItemCount() - 1;
            while (row >= 0 && list->ItemText(row, 0) != step.args[1]) --row;
            if (row >= 0) list->SelectRow(row);
            else line(QStringLiteral("pickrow %1 %2 none").arg(step.args[0], step.args[1]));
        } else {
            const QList<QStringList> rows = list->RowTexts();
            line(QStringLiteral("rows %1 %2 columns %3").arg(step.args[0]).arg(rows.size()).arg(list->ColumnCount()));
            QStringList heads;
            for (int c = 0; c < list->ColumnCount(); ++c)
                heads << list->model()->headerData(c, Qt::Horizontal).toString();
            line(QStringLiteral("heads [%1]").arg(heads.join(u'|')));
            for (int r = 0; r < rows.size(); ++r)
                line(QStringLiteral("row %1 [%2]%3")
                         .arg(r)
                         .arg(rows[r].join(u'|'))
                         .arg(list->SelectedRow() == r ? QStringLiteral(" selected") : QString()));
        }
    } else if (name == QStringLiteral("wizard")) {
        auto* wizard = qobject_cast<CWizardSheet*>(dialog);
        CWizardPage* page = wizard ? wizard->CurrentPage() : nullptr;
        if (!page) line(QStringLiteral("wizard none"));
        else line(QStringLiteral("wizard %1 %2 buttons %3").arg(page->id()).arg(page->caption()).arg(wizard->wizardButtons()));
    } else if (name == QStringLiteral("tree") || name == QStringLiteral("expand")) {
        auto* tree = target ? target->findChild<QTreeWidget*>(step.args[0]) : nullptr;
        if (!tree) {
            line(QStringLiteral("%1 %2 none").arg(name, step.args[0]));
            return true;
        }
        // Collects the items in display order with their depth, entering only expanded ones. An
        // expanded A with child A1, followed by B, gives depths 0, 1, 0.
        QList<std::pair<QTreeWidgetItem*, int>> shown;
        std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
            shown.append({item, depth});
            if (item->isExpanded())
                for (int i = 0; i < item->childCount(); ++i) walk(item->child(i), depth + 1);
        };
        for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i), 0);
        if (name == QStringLiteral("expand")) {
            // Only items already shown can match, so reaching a deeper one takes an "expand" step
            // for each collapsed level above it. The first item whose first column holds the text
            // is taken.
            auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& s) {
                return s.first->text(0).contains(step.args[1], Qt::CaseInsensitive);
            });
            if (it == shown.end()) line(QStringLiteral("expand %1 %2 none").arg(step.args[0], step.args[1]));
            else it->first->setExpanded(true);
            return true;
        }
        line(QStringLiteral("tree %1 %2").arg(step.args[0]).arg(shown.size()));
        for (const auto& [item, depth] : shown)
            line(QStringLiteral("item %1 [%2]%3").arg(depth).arg(item->text(0), item->isExpanded() ? QStringLiteral(" +") : QString()));
    } else if (name == QStringLiteral("panes")) {
        app.mainFrame()->UpdateUi();
        const QStringList panes = app.mainFrame()->PaneTexts();
        for (int i = 0; i < panes.size(); ++i) line(QStringLiteral("pane %1 %2").arg(i).arg(panes[i]));
    } else {
        // An unknown name changes and prints nothing, which leaves the step to the caller.
        return false;
    }
    return true;
}

namespace {

// Null covers no dialog, a dialog of another type and no selected policy, so all of these print as
// "none".
CObPolicy* selectedPolicy(QDialog* dialog) {
    auto* policies = qobject_cast<CDlgPolicies*>(dialog);
    return policies ? policies->selectedPolicy() : nullptr;
}

QString paramsLine(const KRpsJobParamsStruct& p) {
    // jobtype decides which member of U is read, so a field is printed only for the types it
    // belongs to.
    switch (p.jobtype) {
    case 1:
    case 2:
    case 3:
    case 10: {
        const KRpsScanIntervalParamsStruct& r = p.U.scanIntRep;
        // This local string hides the printing function line() within the block.
        QString line = QStringLiteral("params Flags %1 DestStore %2 setting %3 netCapacity %4 netPercent %5 "
                                      "hoursBetweenCommit %6")
                           .arg(r.common.Flags)
                           .arg(r.common.DestStore)
                           .arg(r.common.setting)
                           .arg(r.common.netCapacity)
                           .arg(r.common.netPercent)
                           .arg(r.common.hoursBetweenCommit);
        // Types 1 and 2 share the common fields but print no interval.
        if (p.jobtype == 3 || p.jobtype == 10) line += QStringLiteral(" interval %1").arg(r.interval);
        return line;
    }
    case 4: {
        const char16_t* cmd = p.U.script.cmd;
        // Looks for the terminator within the 260 units only. "dir" followed by a null gives n =
        // 3; a buffer without a null gives 260 and isn't read past its end.
        const qsizetype n = std::find(cmd, cmd + 260, u'\0') - cmd;
        return QStringLiteral("params Flags %1 cmd [%2]").arg(p.U.script.Flags).arg(QString::fromUtf16(cmd, n));
    }
    case 5: return QStringLiteral("params DaysToKeepStatus %1").arg(p.U.janitor.DaysToKeepStatus);
    case 6: return QStringLiteral("params Flags %1 nSecs %2").arg(p.U.test.Flags).arg(p.U.test.nSecs);
    default: return QStringLiteral("params none");
    }
}

}  // namespace

QStringList PolicyLines(QDialog* dialog) {
    CObPolicy* policy = selectedPolicy(dialog);
    if (!policy) return {QStringLiteral("policy none")};
    return {QStringLiteral("policy %1 %2 type %3")
                .arg(policy->m_ID)
                .arg(CDlgPolicies::FlagsText(policy->m_Flags))
                .arg(policy->m_JobParams.jobtype),
            paramsLine(policy->m_JobParams)};
}

QStringList RulesLines(QDialog* dialog) {
    CObPolicy* policy = selectedPolicy(dialog);
    if (!policy) return {QStringLiteral("rules none")};
    CObRuleset rules;
    // A failure to fetch the rules becomes a single output line, so a CObException doesn't end the
    // run.
    try {
        policy->GetRuleset(rules);
    } catch (const CObException& e) {
        return {QStringLiteral("rules failed ") + QString::fromStdU16String(e.GetErrorMessage())};
    }
    // The count comes first, so a policy without rules gives "rules 0", distinct from "rules none"
    // for no policy.
    QStringList lines{QStringLiteral("rules %1").arg(rules.m_Rules.size())};
    for (const auto& rule : rules.m_Rules)
        lines << QStringLiteral("rule %1 %2").arg(rule->GetFlags()).arg(QString::fromStdU16String(rule->GetPath()));
    return lines;
}

}  // namespace obdrive
