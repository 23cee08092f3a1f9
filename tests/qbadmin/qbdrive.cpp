// qbdrive: the console driven from tests, headless, in the driver's own
// process. It starts the console as qbadmin does (its switches and the
// console's own on the command line before the steps, ending at "--")
// and runs the steps in order from the event loop; a modal dialog opened
// meanwhile shows, and the steps that follow run inside it until it
// closes.
//   qbdrive [--screenshot FILE] [--dump-widgets] [SWITCHES] -- STEP...
// Steps:
//   wait S            runs the events for S seconds (at most 60)
//   menu "M/I"        chooses a main-window menu item by its texts:
//                     "menu PATH ran", "... disabled" or "... none"
//   tool KEY          clicks the toolbar button of that key
//   key KEY           types a key sequence into the active window
//   type TEXT         types text into the focused control
//   button CAPTION    clicks the button of that caption in the active
//                     window: "button CAPTION clicked" or "... none"
//   answer BUTTON     the next message box is answered so
//   dump              the review lines (qbadmin --dump-widgets)
//   log               the debug log, "log LINE" each
//   list NAME         the rows of frmHelper's hidden list NAME
//   png main|active FILE   the main or the active window as PNG
//   clipboard         "clipboard [TEXT]"
//   minimize          minimises the main window
//   state             "state minimized" or "state normal"
//   fail NAME         the form NAME, when shown, fails
//   kill              the driver ends by SIGKILL at once
//   click KEY, rclick KEY, dblclick KEY
//                     a left click, right click or double click on the
//                     active tree window's node of that key
//   inforow N, inforclick N, infodblclick N
//                     selects, right-clicks or double-clicks row N (from
//                     0) of the active tree window's server list
//   drag-splitter DX  drags the active tree window's splitter DX pixels
//   newwindow         opens another tree window (Window/New Window)
//   pausewait MODE [SERVER]
//                     the wait window in that mode for SERVER (else the
//                     current server), as its callers open it; then
//                     "pausewait MODE DialogOK True|False"
//   popup             the open context menu's items: "popup CAPTION
//                     shown|hidden enabled|disabled [default]", or
//                     "popup none"
//   form NAME         shows the form of that name from the forms registry
//   press NAME[:TEXT] a real click on the active window's control NAME
//                     (buttons, option buttons, check boxes), or on the
//                     entry TEXT of the list NAME: "press NAME done|none|
//                     disabled"
//   set NAME TEXT     clears the text box NAME and types TEXT
//   select NAME TEXT  chooses the entry TEXT of a list or combo box
//   tab CAPTION       chooses the tab of that caption
//   tristate NAME     the check box NAME's value: "tristate NAME 0|1|2"
//                     (2 grayed), or "tristate NAME none"
//   wizopts           the wizard's job settings: "wizopts FIELD VALUE ..."
//   createpair        the open backup wizard creates its pair as Finish
//                     does: "createpair Pair set|none"
//   row N, rclick-row N, dblclick-row N
//                     a left click, right click or double click on row N
//                     (from 0) of the active tree window's result list
//   choose CAPTION    chooses the item of the open context menu:
//                     "choose CAPTION done", "... disabled" or "... none"
//   verb VERB         hands the verb to frmHelper's dispatcher
//   tree PATH         expands the shown KRTree down to the node of that
//                     path and clicks it once the driver's step has
//                     ended (so that the next step can click during its
//                     listing): "tree PATH done|none"
//   files NAME...     selects those rows of the shown KRFiles:
//                     "files NAME... done|none"
//   filesdump         the shown KRFiles' folder and rows with their state
//                     image: "filespath PATH", "filesrow NAME STATE"
//   rulesdump         the rules of every KRRules: "rule FORM PATH FLAGS"
//   statusdump        each status window: "status CAPTION", its shown
//                     frames "frame CAPTION [VALUE] tip [TIP]", its list
//                     "list N rows selected I" when shown, "done
//                     shown|hidden", "advanced CAPTION enabled|disabled",
//                     and the tape pane's lines "tape MARK B|- [TEXT]"
//   tick              runs a status window's watchdog tick now (the
//                     active one, else the one opened last)
//   treewindow        activates the first tree window
//   statuswindow      activates the status window opened last
//   statuspress NAME  a real click on the button NAME of that status
//                     window: "statuspress NAME done|none|disabled"
//   browse MODE PATH [TARGET]
//                     the path browser for the current server as its
//                     callers open it: "browse ok PATH" or "browse none"
//   browseclick PATH  in the open browser, a click on the node of PATH:
//                     "browseclick PATH done|none"
//   pick TAG          the date and time picker under a box holding TAG:
//                     "pick TAG TEXT" with the box's value afterwards
//   printer FILE      later print runs go to that PDF file
//   standin NAME ok|cancel
//                     the form NAME, when shown, ends confirmed or
//                     cancelled: "standin NAME ok|cancel" when it does
//   boxpng FILE       the next message box is also drawn to FILE (PNG)
//   recordprint       the first time, later print runs go to a recording
//                     printer; then its lines, "print LINE" each
//   open, wizopt, cells, schedule: the policy windows' steps
//                     (tests/qbadmin/policyhost.h)
//   summary           the open backup wizard's summary text, "summary
//                     LINE" per line ("summary none" without one)
//   tickentry NAME I  toggles the check mark of entry I (from 0) of the
//                     check list NAME as a user's click: "tickentry NAME I
//                     checked|cleared|none"
//   lines NAME        the entries of the list box or list view NAME:
//                     "line NAME [x]|[ ] TEXT" (a list view's cells
//                     joined by " | ")
//   rotation          the console's rotation settings: "rotation overwrite
//                     O", then per bin "rotation bin B type T days D months
//                     M quarters Q monthends E1,...,E12 quarterends M:D,..."
//                     ("rotation none" when there are none)
//   drdump            the recovery wizard's windows that are shown:
//                     "drwindow CAPTION", "drpage TITLE", "drsummary
//                     [TEXT]" (line breaks as |), "drframe NAME", "drlabel
//                     TEXT", "drprogress MIN MAX VALUE [TIP]", "drstate
//                     [TEXT]", "drprompt TEXT", "drrow DATE TIME TAPE",
//                     "drchoice SCAN CONFIRMED"; then "drdump done"
//   filedialog PATH   the next file dialog is answered with PATH, or
//                     cancelled with "cancel": "filedialog PATH|cancel"
//   selectrows NAME I,J...
//                     selects those rows (from 0) of the active window's
//                     list NAME as a user does with Ctrl: "selectrows
//                     NAME I,J... done|none"
//   takeout I         the operator's hand: the tape of slot index I of the
//                     simulated library ($KR_ROOT/etc/DUREDER.INI) taken
//                     out: "takeout I done|none"
//   quit              no further steps
// A context menu that opens prints "popped TITLE"; the steps that follow
// run while it is open, and it is dismissed when they end or when a step
// other than popup and choose comes.
// Help requests print "help FILE COMMAND CONTEXT".
// Message boxes print "msgbox ICON "TITLE" TEXT -> BUTTON", dialogs
// "dialog CAPTION". Ends with "end" and the console's exit code, or 2 for
// a step it cannot read.
#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QPlainTextEdit>
#include <QGroupBox>
#include <QPushButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QHeaderView>
#include <QListWidget>
#include <QTabBar>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QPointer>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "ax/axlvw.h"
#include "ax/axtvw.h"
#include "console/consoleseam.h"
#include "console/frmbrowse.h"
#include "console/frmcalendar.h"
#include "console/frmhelper.h"
#include "console/printcontrols.h"
#include "console/frmpausewait.h"
#include "console/frmshell.h"
#include "console/frmstatus.h"
#include "console/frmtree.h"
#include "console/holdfast.h"
#include "console/policies/frmpolicy.h"
#include "console/policies/frmprotwiz.h"
#include "console/restore/frmrestoreopt.h"
#include "console/restore/frmrestwiz.h"
#include "console/policies/policyeditor.h"
#include "console/qbapp.h"
#include "console/tapes/tapeforms.h"
#include "platform/profile/krprofile.h"
#include "platform/root/krroot.h"
#include "terminal/uiseam.h"
#include "tests/qbadmin/policyhost.h"
#include "tests/qbadmin/drdump.h"
#include <QFileDialog>

namespace {

void line(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

struct Step {
    QString name;
    QStringList args;
};

// The active status window, else the one opened last.
frmStatus* statusWindow() {
    QMdiSubWindow* child = frmShell::Instance() ? frmShell::Instance()->mdi->currentSubWindow() : nullptr;
    auto* w = child ? qobject_cast<frmStatus*>(child->widget()) : nullptr;
    if (!w && !frmStatus::Windows().empty()) w = frmStatus::Windows().back();
    return w;
}

void StatusDump(frmStatus& w) {
    line(QStringLiteral("status %1").arg(w.windowTitle()));
    const std::pair<QGroupBox*, QWidget*> frames[] = {{w.fmePercent, w.prgPercent}, {w.fmeTime, w.txtTime},
                                                      {w.fmeTime2, w.txtTime2},     {w.fmeObject, w.txtObject},
                                                      {w.fmeScanned, w.txtScanned}, {w.fmeRate, w.picRate}};
    for (const auto& [frame, inner] : frames) {
        if (frame->isHidden()) continue;
        QString value;
        if (auto* box = qobject_cast<QLineEdit*>(inner)) value = box->text();
        else if (auto* text = qobject_cast<QPlainTextEdit*>(inner)) value = text->toPlainText().replace(u'\n', u'|');
        else if (auto* bar = qobject_cast<QProgressBar*>(inner)) value = QString::number(bar->value());
        line(QStringLiteral("frame %1 [%2] tip [%3]").arg(frame->title(), value, inner->toolTip()));
    }
    if (!w.picStatus->isHidden())
        line(QStringLiteral("list %1 rows selected %2").arg(w.KRStatus->ItemCount()).arg(w.KRStatus->SelectedItemIndex()));
    line(QStringLiteral("done %1").arg(w.picDone->isHidden() ? "hidden" : "shown"));
    if (!w.cmdAdvanced->isHidden())
        line(QStringLiteral("advanced %1 %2").arg(w.cmdAdvanced->text(), w.cmdAdvanced->isEnabled() ? "enabled" : "disabled"));
    if (w.Usage() == 21) {
        line(QStringLiteral("tapestatus [%1] hey %2").arg(w.lblStatus->text(), w.lblHey->isHidden() ? "hidden" : "shown"));
        for (const TapeLine& t : w.TapeLines())
            line(QStringLiteral("tape %1 %2 [%3]").arg(t.mark.isEmpty() ? QStringLiteral("-") : t.mark, t.bold ? "B" : "-", t.text));
    }
}

int arity(const QString& name) {
    static const std::map<QString, int> known{
        {"wait", 1}, {"menu", 1},     {"tool", 1},      {"key", 1},      {"type", 1},  {"button", 1},
        {"answer", 1}, {"dump", 0},   {"log", 0},       {"list", 1},     {"png", 2},   {"clipboard", 0},
        {"minimize", 0}, {"state", 0}, {"fail", 1},     {"quit", 0}, {"kill", 0},
        {"click", 1}, {"rclick", 1}, {"dblclick", 1}, {"inforow", 1}, {"inforclick", 1}, {"infodblclick", 1},
        {"drag-splitter", 1}, {"newwindow", 0}, {"pausewait", 1}, {"popup", 0},
        {"form", 1}, {"press", 1}, {"set", 2}, {"select", 2}, {"tab", 1}, {"tristate", 1}, {"wizopts", 0}, {"createpair", 0},
        {"row", 1}, {"rclick-row", 1}, {"dblclick-row", 1}, {"choose", 1}, {"verb", 1},
        {"tree", 1}, {"files", 0}, {"filesdump", 0}, {"rulesdump", 0},
        {"policywindow", 0},
        {"versions", 0}, {"scanevents", 0}, {"restoreparams", 0}, {"restoresummary", 0},
        {"statusdump", 0}, {"tick", 0}, {"treewindow", 0}, {"statuswindow", 0}, {"statuspress", 1},
        {"browse", 2}, {"browseclick", 1}, {"pick", 1}, {"printer", 1}, {"recordprint", 0}, {"standin", 2}, {"boxpng", 1},
        {"tickentry", 2}, {"lines", 1}, {"rotation", 0}, {"takeout", 1},
        {"drdump", 0}, {"filedialog", 1}, {"selectrows", 2}};
    auto it = known.find(name);
    return it == known.end() ? PolicyHost::StepArity(name) : it->second;
}

QMessageBox::StandardButton buttonNamed(const QString& caption) {
    static const std::map<QString, QMessageBox::StandardButton> names{
        {"OK", QMessageBox::Ok},   {"Cancel", QMessageBox::Cancel}, {"Yes", QMessageBox::Yes},
        {"No", QMessageBox::No},   {"Abort", QMessageBox::Abort},   {"Retry", QMessageBox::Retry},
        {"Ignore", QMessageBox::Ignore}};
    auto it = names.find(caption);
    return it == names.end() ? QMessageBox::NoButton : it->second;
}

QString captionOf(QMessageBox::StandardButton button) {
    static const std::map<QMessageBox::StandardButton, QString> names{
        {QMessageBox::Ok, "OK"},   {QMessageBox::Cancel, "Cancel"}, {QMessageBox::Yes, "Yes"},
        {QMessageBox::No, "No"},   {QMessageBox::Abort, "Abort"},   {QMessageBox::Retry, "Retry"},
        {QMessageBox::Ignore, "Ignore"}};
    auto it = names.find(button);
    return it == names.end() ? QStringLiteral("none") : it->second;
}

// Help requests print "help FILE COMMAND CONTEXT"; nothing opens.
class DriverDesktop : public CDesktopSeam {
public:
    void Help(QWidget*, const QString& file, int command, int context) override {
        line(QStringLiteral("help %1 %2 %3").arg(file).arg(command).arg(context));
    }
};

class DriverSeam : public CUiSeam {
public:
    QMessageBox::StandardButton MessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) override {
        return TitledMessageBox(parent, QString(), text, icon, buttons, defaultButton);
    }
    QMessageBox::StandardButton TitledMessageBox(QWidget*, const QString& title, const QString& text,
                                                 QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) override {
        static const char* const icons[] = {"none", "information", "warning", "critical", "question"};
        QMessageBox::StandardButton answer = defaultButton;
        if (!answers.empty()) {
            const QMessageBox::StandardButton chosen = buttonNamed(answers.front());
            answers.pop_front();
            if (buttons.testFlag(chosen)) answer = chosen;
        }
        if (!boxPicture.isEmpty()) {
            QMessageBox box(icon, title.isEmpty() ? QApplication::applicationDisplayName() : title, text, buttons);
            box.setDefaultButton(defaultButton);
            box.show();
            QApplication::processEvents();
            box.grab().save(boxPicture, "PNG");
            boxPicture.clear();
        }
        line(QStringLiteral("msgbox %1 \"%2\" %3 -> %4")
                 .arg(QString::fromLatin1(icons[int(icon) < 5 ? int(icon) : 0]),
                      title.isEmpty() ? QApplication::applicationDisplayName() : title,
                      text, captionOf(answer)));
        return answer;
    }
    void Beep(int, int) override {}
    int RunDialog(QDialog& dialog) override {
        line(QStringLiteral("dialog ") + dialog.windowTitle());
        return inside ? inside(dialog) : int(QDialog::Rejected);
    }
    std::deque<QString> answers;
    QString boxPicture;
    std::function<int(QDialog&)> inside;
};

void runEvents(int ms) {
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
}

frmTree* activeTree() {
    frmShell* shell = frmShell::Instance();
    QMdiSubWindow* window = shell ? shell->mdi->activeSubWindow() : nullptr;
    if (!window && shell && !shell->mdi->subWindowList().isEmpty()) window = shell->mdi->subWindowList().last();
    return window ? qobject_cast<frmTree*>(window->widget()) : nullptr;
}

QAction* menuItem(const QString& path) {
    const QStringList parts = path.split(u'/');
    frmShell* shell = frmShell::Instance();
    if (!shell || parts.size() != 2) return nullptr;
    for (QAction* top : shell->menuBar()->actions())
        if (top->text() == parts[0] && top->menu()) {
            emit top->menu()->aboutToShow();
            for (QAction* item : top->menu()->actions())
                if (item->text() == parts[1]) return item;
        }
    return nullptr;
}

// A click where the user makes it: on the mark of an option button or
// check box, in the middle of any other button.
void userClick(QAbstractButton* button) {
    const bool marked = button->isCheckable() && !qobject_cast<QPushButton*>(button);
    QTest::mouseClick(button, Qt::LeftButton, {}, marked ? QPoint(6, button->height() / 2) : button->rect().center());
}

// Clicks the entry TEXT of a list, or chooses it in a combo box; false
// when there is no such entry.
bool chooseEntry(QWidget* control, const QString& text) {
    if (auto* list = qobject_cast<QListWidget*>(control)) {
        const QList<QListWidgetItem*> found = list->findItems(text, Qt::MatchExactly);
        if (found.isEmpty()) return false;
        list->scrollToItem(found.front());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.front()).center());
        return true;
    }
    if (auto* view = qobject_cast<QTreeWidget*>(control)) {
        const QList<QTreeWidgetItem*> found = view->findItems(text, Qt::MatchExactly);
        if (found.isEmpty()) return false;
        view->scrollToItem(found.front());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualItemRect(found.front()).center());
        return true;
    }
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        const int at = combo->findText(text);
        if (at < 0) return false;
        combo->setCurrentIndex(at);
        emit combo->activated(at);
        return true;
    }
    return false;
}

// The node of a folder tree whose path is `path`, its parents expanded
// on the way; null when there is none.
QTreeWidgetItem* treeNode(CAxTvw* control, const QString& path) {
    QTreeWidget* tree = control->tree();
    QList<QTreeWidgetItem*> level;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) level << tree->topLevelItem(i);
    for (int depth = 0; depth < 64 && !level.isEmpty(); ++depth) {
        QList<QTreeWidgetItem*> inside;
        for (QTreeWidgetItem* node : level) {
            const QString at = CAxTvw::NodePathOf(node);
            if (at.compare(path, Qt::CaseInsensitive) == 0) return node;
            // The system's own node has no path: every path lies below it.
            if (at.isEmpty() ? depth == 0 : path.startsWith(at, Qt::CaseInsensitive)) inside << node;
        }
        level.clear();
        for (QTreeWidgetItem* node : inside) {
            // Events run only for a node not yet expanded: a click left
            // for the event loop by an earlier step must not run here.
            if (!node->isExpanded()) {
                tree->expandItem(node);
                QApplication::processEvents();
            }
            for (int i = 0; i < node->childCount(); ++i) level << node->child(i);
        }
    }
    return nullptr;
}

QString boolText(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }
// Tells about every context menu that is shown.
class PopupWatch : public QObject {
public:
    explicit PopupWatch(std::function<void(QMenu*)> shown) : shown_(std::move(shown)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* menu = qobject_cast<QMenu*>(watched); menu && menu->isWindow()) shown_(menu);
        return false;
    }

private:
    std::function<void(QMenu*)> shown_;
};

}  // namespace

int main(int argc, char** argv) {
    CQbApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qbadmin"));
    QApplication::setApplicationDisplayName(Holdfast::kAppTitle);
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    const qsizetype split = arguments.indexOf(QStringLiteral("--"));
    const QStringList stepWords = split < 0 ? QStringList() : arguments.mid(split + 1);
    const CConsoleOptions options = TakeConsoleOptions(split < 0 ? arguments : arguments.mid(0, split));
    std::vector<Step> steps;
    for (qsizetype i = 0; i < stepWords.size();) {
        const int n = arity(stepWords[i]);
        if (n < 0 || i + n > stepWords.size() - 1) {
            std::fprintf(stderr, "qbdrive: cannot read step %s\n", stepWords[i].toLocal8Bit().constData());
            return 2;
        }
        Step step{stepWords[i], stepWords.mid(i + 1, n)};
        i += n + 1;
        // The wait window's server is optional: a word that is no step.
        if ((step.name == "pausewait" || step.name == "browse") && i < stepWords.size() && arity(stepWords[i]) < 0)
            step.args << stepWords[i++];
        // The rows to select: every word up to the next step.
        if (step.name == "files")
            while (i < stepWords.size() && arity(stepWords[i]) < 0) step.args << stepWords[i++];
        steps.push_back(step);
    }
    DriverSeam seam;
    SetUiSeam(&seam);
    DriverDesktop desktop;
    SetDesktopSeam(&desktop);
    int status = 0;
    {
        CConsoleRun run;
        size_t next = 0;
        bool librariesOpen = false;
        std::function<void(const Step&)> one;
        QString fileAnswer;  // the next file dialog's answer
        seam.inside = [&](QDialog& dialog) {
            if (auto* files = qobject_cast<QFileDialog*>(&dialog); files && !fileAnswer.isEmpty()) {
                const QString answer = fileAnswer;
                fileAnswer.clear();
                line(QStringLiteral("filedialog ") + files->windowTitle() + QStringLiteral(" -> ") + answer);
                if (answer == QStringLiteral("cancel")) return int(QDialog::Rejected);
                files->selectFile(answer);
                return int(QDialog::Accepted);
            }
            dialog.setWindowModality(Qt::ApplicationModal);
            dialog.show();
            QApplication::processEvents();
            while (dialog.isVisible() && next < steps.size()) one(steps[next++]);
            if (dialog.isVisible()) dialog.reject();
            return dialog.result();
        };
        auto active = []() -> QWidget* {
            if (QWidget* modal = QApplication::activeModalWidget()) return modal;
            if (QWidget* window = QApplication::activeWindow()) return window;
            return frmShell::Instance();
        };
        one = [&](const Step& step) {
            const QString& name = step.name;
            if (name == "quit") {
                next = steps.size();
            } else if (name == "wait") {
                runEvents(std::clamp(step.args[0].toInt(), 0, 60) * 1000);
            } else if (name == "menu") {
                QAction* item = menuItem(step.args[0]);
                const bool enabled = item && item->isEnabled();
                line(QStringLiteral("menu %1 %2").arg(step.args[0], !item ? "none" : enabled ? "ran" : "disabled"));
                if (enabled) item->trigger();
            } else if (name == "tool") {
                frmShell* shell = frmShell::Instance();
                QAction* button = shell ? shell->tlbTools->findChild<QAction*>(step.args[0]) : nullptr;
                line(QStringLiteral("tool %1 %2").arg(step.args[0], !button ? "none" : button->isEnabled() ? "ran" : "disabled"));
                if (button && button->isEnabled()) button->trigger();
            } else if (name == "key") {
                QWidget* target = active();
                if (target) QTest::keySequence(target->focusWidget() ? target->focusWidget() : target, QKeySequence(step.args[0]));
                line(QStringLiteral("key %1").arg(step.args[0]));
            } else if (name == "type") {
                if (QWidget* focus = QApplication::focusWidget()) QTest::keyClicks(focus, step.args[0]);
            } else if (name == "button") {
                // The open dialog's buttons, else those of every shown window.
                QWidgetList windows;
                if (QWidget* modal = QApplication::activeModalWidget()) windows << modal;
                else windows = QApplication::topLevelWidgets();
                QAbstractButton* found = nullptr;
                for (QWidget* window : windows)
                    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
                        if (!found && b->text() == step.args[0] && b->isVisible()) found = b;
                line(QStringLiteral("button %1 %2").arg(step.args[0], found ? "clicked" : "none"));
                if (found) found->click();
            } else if (name == "answer") {
                seam.answers.push_back(step.args[0]);
            } else if (name == "dump") {
                QApplication::processEvents();
                for (const QString& text : DumpWidgets()) line(text);
            } else if (name == "statusdump") {
                QApplication::processEvents();
                for (frmStatus* w : frmStatus::Windows()) StatusDump(*w);
            } else if (name == "tick") {
                frmStatus* w = statusWindow();
                line(QStringLiteral("tick %1").arg(w ? "done" : "none"));
                if (w) w->tmrTimeout_Timer();
                QApplication::processEvents();
            } else if (name == "statuswindow") {
                frmStatus* w = frmStatus::Windows().empty() ? nullptr : frmStatus::Windows().back();
                if (w && w->SubWindow()) frmShell::Instance()->mdi->setActiveSubWindow(w->SubWindow());
                QApplication::processEvents();
                line(QStringLiteral("statuswindow %1").arg(w ? "done" : "none"));
            } else if (name == "statuspress") {
                frmStatus* w = statusWindow();
                auto* button = w ? w->findChild<QAbstractButton*>(step.args[0]) : nullptr;
                const bool usable = button && button->isEnabled() && button->isVisible();
                line(QStringLiteral("statuspress %1 %2").arg(step.args[0], !button ? "none" : usable ? "done" : "disabled"));
                if (usable) userClick(button);
                QApplication::processEvents();
            } else if (name == "treewindow") {
                frmShell* shell = frmShell::Instance();
                QMdiSubWindow* found = nullptr;
                for (QMdiSubWindow* child : shell ? shell->mdi->subWindowList() : QList<QMdiSubWindow*>())
                    if (!found && qobject_cast<frmTree*>(child->widget())) found = child;
                if (found) shell->mdi->setActiveSubWindow(found);
                QApplication::processEvents();
                line(QStringLiteral("treewindow %1").arg(found ? "done" : "none"));
            } else if (name == "log") {
                for (const QString& text : Holdfast::LogLines()) line(QStringLiteral("log ") + text);
            } else if (name == "list") {
                CAxLvw* list = frmHelper::Get().findChild<CAxLvw*>(step.args[0]);
                for (int i = 0; list && i < list->ItemCount(); ++i)
                    line(QStringLiteral("row %1 [%2]").arg(step.args[0], list->ItemField(i, 0)));
            } else if (name == "png") {
                QApplication::processEvents();
                QWidget* shown = step.args[0] == "active" ? active() : frmShell::Instance();
                QPixmap picture = shown ? shown->grab() : QPixmap();
                // An open context menu is drawn where it stands over the window.
                if (QWidget* popup = QApplication::activePopupWidget(); popup && shown) {
                    QPainter painter(&picture);
                    painter.drawPixmap(shown->mapFromGlobal(popup->pos()), popup->grab());
                }
                if (picture.isNull() || !picture.save(step.args[1], "PNG")) status = 1;
            } else if (name == "browse") {
                Holdfast::PauseWaitMode = step.args[0];
                Holdfast::BrowsePath = step.args[1];
                Holdfast::BrowseTarget = step.args.value(2);
                frmBrowse::Browse(active());
                line(Holdfast::DialogOK ? QStringLiteral("browse ok ") + Holdfast::BrowsePath : QStringLiteral("browse none"));
            } else if (name == "browseclick") {
                // Opens the nodes down to the path as a person would, and
                // clicks the last one.
                auto* browser = qobject_cast<frmBrowse*>(QApplication::activeModalWidget());
                QTreeWidget* tree = browser ? browser->KRTree->tree() : nullptr;
                QString path = step.args[0];
                if (!path.endsWith(u'\\')) path += u'\\';
                QTreeWidgetItem* node = tree ? tree->topLevelItem(0) : nullptr;
                for (int depth = 0; node && CAxTvw::NodePathOf(node) != path && depth < 64; ++depth) {
                    node->setExpanded(true);
                    QApplication::processEvents();
                    QTreeWidgetItem* next = nullptr;
                    for (int i = 0; i < node->childCount() && !next; ++i) {
                        const QString at = CAxTvw::NodePathOf(node->child(i));
                        if (!CAxTvw::IsPlaceholder(node->child(i)) && !at.isEmpty() && path.startsWith(at, Qt::CaseInsensitive))
                            next = node->child(i);
                    }
                    node = next;
                }
                if (node) {
                    tree->scrollToItem(node);
                    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(node).center());
                    QApplication::processEvents();
                }
                line(QStringLiteral("browseclick %1 %2").arg(step.args[0], node ? "done" : "none"));
            } else if (name == "pick") {
                QWidget holder;
                holder.setObjectName(QStringLiteral("pickHolder"));
                auto* box = new QLineEdit(&holder);
                box->setGeometry(10, 10, 220, 24);
                box->setProperty("Tag", step.args[0]);
                Holdfast::ShowDateTime(box);
                holder.resize(240, 44);
                holder.show();
                frmCalendar::Pick(box);
                line(QStringLiteral("pick %1 %2").arg(box->property("Tag").toString(), box->text()));
            } else if (name == "printer") {
                PrintControls::SetPrinter(nullptr);
                PrintControls::SystemPrinter().SetPdfFile(step.args[0]);
            } else if (name == "recordprint") {
                static CRecordingPrinter recorder;
                static bool installed = false;
                if (!installed) PrintControls::SetPrinter(&recorder);
                else
                    for (const QString& text : recorder.lines) line(QStringLiteral("print ") + text);
                installed = true;
            } else if (name == "clipboard") {
                line(QStringLiteral("clipboard [%1]").arg(QGuiApplication::clipboard()->text()));
            } else if (name == "minimize") {
                if (frmShell* shell = frmShell::Instance()) shell->showMinimized();
                QApplication::processEvents();
            } else if (name == "state") {
                frmShell* shell = frmShell::Instance();
                line(QStringLiteral("state %1").arg(shell && shell->isMinimized() ? "minimized" : "normal"));
            } else if (name == "kill") {
                // Ends at once, as a crash would: nothing written after.
                ::kill(::getpid(), SIGKILL);
            } else if (name == "click" || name == "rclick" || name == "dblclick") {
                frmTree* tree = activeTree();
                QTreeWidgetItem* node = tree ? tree->Node(step.args[0]) : nullptr;
                line(QStringLiteral("%1 %2 %3").arg(name, step.args[0], node ? "done" : "none"));
                if (node) {
                    QCursor::setPos(tree->Tree->viewport()->mapToGlobal(tree->Tree->visualItemRect(node).center()));
                    tree->Tree_MouseDown(name == "rclick" ? 2 : 1);
                    tree->Tree_NodeClick(node);
                    // A double click also opens or closes the node.
                    if (name == "dblclick")
                        if (QTreeWidgetItem* again = tree->Node(step.args[0])) again->setExpanded(!again->isExpanded());
                }
            } else if (name == "inforow" || name == "inforclick" || name == "infodblclick") {
                frmTree* tree = activeTree();
                const int row = step.args[0].toInt();
                QTreeWidgetItem* item = tree && row >= 0 && row < tree->lvwInfo->topLevelItemCount()
                                            ? tree->lvwInfo->topLevelItem(row)
                                            : nullptr;
                line(QStringLiteral("%1 %2 %3").arg(name, step.args[0], item ? "done" : "none"));
                if (item) {
                    tree->lvwInfo->setCurrentItem(item);
                    if (name == "inforclick") tree->lvwInfo_MouseUp(2);
                    else if (name == "infodblclick") tree->lvwInfo_DblClick();
                    else tree->lvwInfo_MouseUp(1);
                }
            } else if (name == "drag-splitter") {
                if (frmTree* tree = activeTree()) {
                    const int32_t tx = Holdfast::TwipsPerPixelX;
                    tree->imgSplitter_MouseDown(tx);
                    tree->imgSplitter_MouseMove(tx + step.args[0].toInt() * tx);
                    tree->imgSplitter_MouseUp();
                    line(QStringLiteral("splitter %1").arg(tree->SplitterLeft()));
                }
            } else if (name == "newwindow") {
                if (frmShell* shell = frmShell::Instance()) shell->NewWindow();
                QApplication::processEvents();
                line(QStringLiteral("newwindow done"));
            } else if (name == "pausewait") {
                if (step.args.size() > 1) {
                    Holdfast::CurrentServer.reset();
                    for (const Holdfast::ServerRef& server : frmTree::Servers())
                        if (server->property("Name").toString() == step.args[1]) Holdfast::CurrentServer = server;
                }
                Holdfast::PauseWaitMode = step.args[0];
                Holdfast::DialogOK = false;
                // The tape library manager works on libraries it has opened,
                // and closes them when it is done.
                const bool tapes = step.args[0].startsWith(QStringLiteral("tapes"));
                if (Holdfast::CurrentServer && tapes != librariesOpen) {
                    if (tapes) {
                        bool opened = false;
                        QMetaObject::invokeMethod(Holdfast::CurrentServer.get(), "OpenLibraries", Q_RETURN_ARG(bool, opened));
                    } else {
                        QMetaObject::invokeMethod(Holdfast::CurrentServer.get(), "CloseLibraries");
                    }
                    librariesOpen = tapes;
                }
                frmPauseWait::Show(active());
                line(QStringLiteral("pausewait %1 DialogOK %2").arg(step.args[0], Holdfast::DialogOK ? "True" : "False"));
            } else if (name == "popup") {
                QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                if (!menu) line(QStringLiteral("popup none"));
                for (QAction* item : menu ? menu->actions() : QList<QAction*>())
                    if (!item->isSeparator())
                        line(QStringLiteral("popup %1 %2 %3%4")
                                 .arg(item->text(), item->isVisible() ? "shown" : "hidden",
                                      item->isEnabled() ? "enabled" : "disabled",
                                      menu->defaultAction() == item ? " default" : ""));
            } else if (name == "form") {
                Holdfast::ShowForm(step.args[0], active());
                line(QStringLiteral("form %1 closed DialogOK %2").arg(step.args[0], boolText(Holdfast::DialogOK)));
            } else if (name == "press" || name == "select" || name == "set") {
                QString control = step.args[0];
                QString entry = step.args.size() > 1 ? step.args[1] : QString();
                const qsizetype colon = name == "press" ? control.indexOf(u':') : -1;
                if (colon > 0) {
                    entry = control.mid(colon + 1);
                    control = control.left(colon);
                }
                QWidget* window = active();
                QWidget* found = window ? window->findChild<QWidget*>(control) : nullptr;
                QString outcome = !found ? QStringLiteral("none") : !found->isEnabled() || !found->isVisible() ? QStringLiteral("disabled") : QStringLiteral("done");
                if (outcome == "done") {
                    if (name == "set") {
                        auto* box = qobject_cast<QLineEdit*>(found);
                        if (box) {
                            box->setFocus();
                            box->selectAll();
                            QTest::keyClick(box, Qt::Key_Backspace);
                            QTest::keyClicks(box, entry);
                        } else {
                            outcome = QStringLiteral("none");
                        }
                    } else if (!entry.isEmpty() || name == "select") {
                        if (!chooseEntry(found, entry)) outcome = QStringLiteral("none");
                    } else if (auto* button = qobject_cast<QAbstractButton*>(found)) {
                        userClick(button);
                    } else {
                        outcome = QStringLiteral("none");
                    }
                }
                line(QStringLiteral("%1 %2 %3").arg(name, step.args.join(u' '), outcome));
                QApplication::processEvents();
            } else if (name == "tab") {
                QWidget* window = active();
                bool done = false;
                for (QTabBar* bar : window ? window->findChildren<QTabBar*>() : QList<QTabBar*>())
                    for (int i = 0; !done && i < bar->count(); ++i)
                        if (bar->tabText(i) == step.args[0] && bar->isTabEnabled(i)) {
                            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
                            done = true;
                        }
                line(QStringLiteral("tab %1 %2").arg(step.args[0], done ? "done" : "none"));
            } else if (name == "tree") {
                QWidget* window = active();
                auto* tree = window ? window->findChild<CAxTvw*>(QStringLiteral("KRTree")) : nullptr;
                const QString path = step.args[0];
                const bool found = tree && treeNode(tree, path);
                line(QStringLiteral("tree %1 %2").arg(path, found ? "done" : "none"));
                if (found) {
                    QPointer<CAxTvw> guard = tree;
                    // A timer, not a posted call: a listing's message pump
                    // runs timers, so a later click reaches a running one.
                    QTimer::singleShot(1, tree, [guard, path] {
                        QTreeWidgetItem* node = guard ? treeNode(guard, path) : nullptr;
                        if (!node) return;
                        // The node selected as a click selects it: a synthetic
                        // mouse click nested in an earlier click's listing
                        // would not be delivered.
                        QTreeWidget* view = guard->tree();
                        view->scrollToItem(node);
                        // Selecting a node raises the tree's click itself.
                        if (view->currentItem() == node) emit guard->Click();
                        else view->setCurrentItem(node);
                    });
                }
            } else if (name == "files") {
                QWidget* window = active();
                auto* files = window ? window->findChild<CAxLvw*>(QStringLiteral("KRFiles")) : nullptr;
                bool done = files && !step.args.isEmpty();
                if (files) {
                    for (int row = 0; row < files->ItemCount(); ++row) files->setSelected(row, false);
                    for (const QString& entry : step.args) {
                        const int row = files->FindItem(entry);
                        if (row < 0) done = false;
                        else files->setSelected(row, true);
                    }
                }
                line(QStringLiteral("files %1 %2").arg(step.args.join(u' '), done ? "done" : "none"));
            } else if (name == "filesdump") {
                QWidget* window = active();
                auto* files = window ? window->findChild<CAxLvw*>(QStringLiteral("KRFiles")) : nullptr;
                if (files) {
                    line(QStringLiteral("filespath ") + files->Path());
                    for (int row = 0; row < files->ItemCount(); ++row)
                        line(QStringLiteral("filesrow %1 %2").arg(files->ItemField(row, 0)).arg(files->GetState(row)));
                }
            } else if (name == "rulesdump") {
                // A dialog owned by another window is also that window's child.
                QList<CAxLvw*> lists;
                for (QWidget* top : QApplication::topLevelWidgets())
                    for (CAxLvw* list : top->findChildren<CAxLvw*>(QStringLiteral("KRRules")))
                        if (!lists.contains(list)) lists << list;
                {
                    for (CAxLvw* list : lists)
                        for (int row = 0; row < list->ItemCount(); ++row) {
                            const std::unique_ptr<QObject> rule(list->Item(row));
                            if (!rule) continue;
                            line(QStringLiteral("rule %1 %2 %3")
                                     .arg(list->window()->objectName(), rule->property("Path").toString())
                                     .arg(rule->property("Flags").toInt()));
                        }
                }
            } else if (name == "policywindow") {
                // The selection window on the selected policy, bound as the
                // properties dialog binds it; a bare window holding the
                // rules list stands in for that dialog.
                frmTree* shownTree = activeTree();
                CAxLvw* list = shownTree ? shownTree->KR : nullptr;
                QObject* selected = list ? list->SelectedItem() : nullptr;
                Holdfast::CurrentPolicy.reset(Holdfast::AxIs(selected, "IAxPolicy") ? selected : nullptr);
                if (!Holdfast::CurrentPolicy) delete selected;
                static QWidget* rulesForm = nullptr;
                if (!rulesForm) {
                    rulesForm = new QWidget;
                    rulesForm->setObjectName(QStringLiteral("rulesform"));
                    auto* rules = new CAxLvw(rulesForm);
                    rules->setObjectName(QStringLiteral("KRRules"));
                    rules->setUsage(7);
                }
                // The pairs driven here are the clicked server's own, so
                // it is the source to browse.
                QObject* policy = Holdfast::CurrentPolicy.get();
                QObject* source = policy ? Holdfast::CurrentServer.get() : nullptr;
                line(QStringLiteral("policywindow %1").arg(source ? "open" : policy ? "noserver" : list ? "nopolicy" : "nolist"));
                if (source) {
                    frmPolicy* window = frmPolicy::Get(active());
                    PolicyEditor::InitLister(source, policy, window, rulesForm);
                    window->Setup(rulesForm);
                    Holdfast::ShowForm(QStringLiteral("frmPolicy"), active());
                    line(QStringLiteral("policywindow closed DialogOK %1").arg(boolText(Holdfast::DialogOK)));
                }
            } else if (name == "tristate") {
                QWidget* window = active();
                auto* box = window ? window->findChild<QCheckBox*>(step.args[0]) : nullptr;
                const int value = !box ? -1 : box->checkState() == Qt::PartiallyChecked ? 2 : box->isChecked() ? 1 : 0;
                line(QStringLiteral("tristate %1 %2").arg(step.args[0], value < 0 ? QStringLiteral("none") : QString::number(value)));
            } else if (name == "versions") {
                if (frmRestWiz* wizard = frmRestWiz::Instance()) {
                    line(QStringLiteral("versions [%1]").arg(wizard->lblHistoricVersion->text()));
                    for (int row = 0; row < wizard->lstVersions->count(); ++row)
                        line(QStringLiteral("version %1 [%2] %3")
                                 .arg(row)
                                 .arg(wizard->lstVersions->item(row)->text(),
                                      row < wizard->lstDates->count() ? wizard->lstDates->item(row)->text() : QString()));
                } else {
                    line(QStringLiteral("versions none"));
                }
            } else if (name == "restoresummary") {
                frmRestWiz* wizard = frmRestWiz::Instance();
                const QStringList lines = wizard ? wizard->txtSummary->toPlainText().split(u'\n') : QStringList();
                line(QStringLiteral("restoresummary %1").arg(lines.size()));
                for (const QString& text : lines) line(QStringLiteral("summary [%1]").arg(text));
            } else if (name == "scanevents") {
                frmRestWiz* wizard = frmRestWiz::Instance();
                line(QStringLiteral("scanevents %1").arg(wizard ? wizard->ScanEvents.size() : -1));
                if (wizard)
                    for (const QString& event : wizard->ScanEvents) line(QStringLiteral("scanevent ") + event);
            } else if (name == "restoreparams") {
                QObject* p = Holdfast::RestoreJobParams.get();
                frmRestoreOpt* options = frmRestoreOpt::Instance();
                if (!p) {
                    line(QStringLiteral("restoreparams none"));
                } else {
                    line(QStringLiteral("restoreparams jobType %1 Flags %2 NetPercent %3 NetCapacity %4 ViewTime %5 "
                                        "RedirectionPath [%6] OriginalServer [%7] RestoreServer [%8]")
                             .arg(p->property("jobType").toInt())
                             .arg(p->property("Flags").toInt())
                             .arg(p->property("NetPercent").toInt())
                             .arg(p->property("NetCapacity").toInt())
                             .arg(p->property("ViewTime").toDouble(), 0, 'f', 6)
                             .arg(p->property("RedirectionPath").toString(), p->property("OriginalServer").toString(),
                                  options ? options->RestoreServer.Name() : QStringLiteral("(none)")));
                }
            } else if (name == "createpair") {
                frmProtWiz* wizard = frmProtWiz::Instance();
                if (wizard) wizard->CreatePair();
                line(QStringLiteral("createpair Pair %1").arg(wizard && wizard->Pair ? "set" : "none"));
            } else if (name == "wizopts") {
                const auto& o = PolicyEditor::WizardOptions;
                line(QStringLiteral("wizopts JobType %1 Interval %2 Flags %3 NetCapacity %4 NetPercent %5 "
                                    "HoursBetweenCommit %6 Disabled %7 DestStore %8")
                         .arg(o.JobType)
                         .arg(o.Interval)
                         .arg(o.Flags)
                         .arg(o.NetCapacity)
                         .arg(o.NetPercent)
                         .arg(o.HoursBetweenCommit)
                         .arg(boolText(o.Disabled))
                         .arg(o.DestStore));
            } else if (name == "row" || name == "rclick-row" || name == "dblclick-row") {
                frmTree* tree = activeTree();
                const int row = step.args[0].toInt();
                QAbstractItemView* view = nullptr;
                if (tree && frmTree::TopOf(tree->KR) > 0)
                    for (QAbstractItemView* v : tree->KR->findChildren<QAbstractItemView*>())
                        if (v->isVisible() && !qobject_cast<QHeaderView*>(v)) view = v;
                const QModelIndex index = view && row >= 0 ? view->model()->index(row, 0) : QModelIndex();
                line(QStringLiteral("%1 %2 %3").arg(name, step.args[0], index.isValid() ? "done" : "none"));
                if (index.isValid()) {
                    view->scrollTo(index);
                    const QPoint at = view->visualRect(index).center();
                    // Sent to the list itself: a modeless window beside the
                    // main one does not take them.
                    auto mouse = [&](QEvent::Type type, Qt::MouseButton button) {
                        QMouseEvent event(type, QPointF(at), QPointF(view->viewport()->mapToGlobal(at)), button,
                                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                                          Qt::NoModifier);
                        QApplication::sendEvent(view->viewport(), &event);
                    };
                    const Qt::MouseButton button = name == "rclick-row" ? Qt::RightButton : Qt::LeftButton;
                    // The pointer stands where it clicks: a menu opens there.
                    QCursor::setPos(view->viewport()->mapToGlobal(at));
                    mouse(QEvent::MouseButtonPress, button);
                    mouse(QEvent::MouseButtonRelease, button);
                    if (name == "dblclick-row") {
                        mouse(QEvent::MouseButtonDblClick, button);
                        mouse(QEvent::MouseButtonRelease, button);
                    } else if (name == "rclick-row") {
                        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
                        QApplication::sendEvent(view->viewport(), &menu);
                    }
                }
            } else if (name == "choose") {
                QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                QAction* found = nullptr;
                for (QAction* item : menu ? menu->actions() : QList<QAction*>())
                    if (!found && item->isVisible() && item->text() == step.args[0]) found = item;
                line(QStringLiteral("choose %1 %2").arg(step.args[0], !found ? "none" : found->isEnabled() ? "done" : "disabled"));
                if (found && found->isEnabled()) {
                    menu->setActiveAction(found);
                    QTest::keyClick(menu, Qt::Key_Return);
                }
            } else if (name == "verb") {
                line(QStringLiteral("verb ") + step.args[0]);
                frmHelper::Get().Tool(step.args[0]);
            } else if (name == "tickentry") {
                QWidget* window = active();
                auto* list = window ? window->findChild<QListWidget*>(step.args[0]) : nullptr;
                const int i = step.args[1].toInt();
                QListWidgetItem* item = list && i >= 0 && i < list->count() ? list->item(i) : nullptr;
                if (item && list->isEnabled()) {
                    list->setCurrentItem(item);
                    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
                    QApplication::processEvents();
                }
                line(QStringLiteral("tickentry %1 %2 %3")
                         .arg(step.args[0], step.args[1],
                              !item ? "none" : item->checkState() == Qt::Checked ? "checked" : "cleared"));
            } else if (name == "lines") {
                QWidget* window = active();
                QWidget* found = window ? window->findChild<QWidget*>(step.args[0]) : nullptr;
                if (auto* list = qobject_cast<QListWidget*>(found)) {
                    for (int i = 0; i < list->count(); ++i) {
                        const QListWidgetItem* item = list->item(i);
                        const bool checkable = item->data(Qt::CheckStateRole).isValid();
                        line(QStringLiteral("line %1 %2%3")
                                 .arg(step.args[0], !checkable ? QString() : item->checkState() == Qt::Checked ? "[x] " : "[ ] ",
                                      item->text()));
                    }
                } else if (auto* view = qobject_cast<QTreeWidget*>(found)) {
                    for (int i = 0; i < view->topLevelItemCount(); ++i) {
                        QStringList cells;
                        for (int c = 0; c < view->columnCount(); ++c) cells << view->topLevelItem(i)->text(c);
                        line(QStringLiteral("line %1 %2").arg(step.args[0], cells.join(QStringLiteral(" | "))));
                    }
                } else {
                    line(QStringLiteral("lines %1 none").arg(step.args[0]));
                }
            } else if (name == "rotation") {
                QObject* r = Holdfast::RotationSettings.get();
                if (!r) line(QStringLiteral("rotation none"));
                else {
                    auto get = [r](const char* member, int bin) {
                        int v = -1;
                        QMetaObject::invokeMethod(r, member, Q_RETURN_ARG(int, v), Q_ARG(int, bin));
                        return v;
                    };
                    auto get16 = [r](const char* member, int bin, int which) {
                        short v = -1;
                        QMetaObject::invokeMethod(r, member, Q_RETURN_ARG(short, v), Q_ARG(int, bin), Q_ARG(short, short(which)));
                        return int(uint16_t(v));
                    };
                    line(QStringLiteral("rotation overwrite %1").arg(r->property("OverwriteOptions").toInt()));
                    for (int bin : {1, 2}) {
                        QStringList months, quarters;
                        for (int m = 1; m <= 12; ++m) months << QString::number(get16("MonthEndDay", bin, m));
                        for (int q = 1; q <= 4; ++q)
                            quarters << QStringLiteral("%1:%2").arg(get16("QuarterEndMonth", bin, q)).arg(get16("QuarterEndDay", bin, q));
                        line(QStringLiteral("rotation bin %1 type %2 days %3 months %4 quarters %5 monthends %6 quarterends %7")
                                 .arg(bin)
                                 .arg(get("ExpireType", bin))
                                 .arg(get("NumDaysToKeep", bin))
                                 .arg(get("NumMonthsToKeep", bin))
                                 .arg(get("NumQuartersToKeep", bin))
                                 .arg(months.join(u','), quarters.join(u',')));
                    }
                }
            } else if (name == "takeout") {
                const std::string ini = kr::rootSub("etc") + "/DUREDER.INI";
                const std::u16string slot = u"SLOT" + step.args[0].toStdU16String();
                const bool held = kr::profile::getInt(slot.c_str(), u"Tape", -1, ini) >= 0;
                const bool done = held && kr::profile::writeString(slot.c_str(), u"Tape", nullptr, ini);
                line(QStringLiteral("takeout %1 %2").arg(step.args[0], done ? "done" : "none"));
            } else if (name == "boxpng") {
                seam.boxPicture = step.args[0];
            } else if (name == "standin") {
                const QString form = step.args[0];
                const bool ok = step.args[1] == QStringLiteral("ok");
                Holdfast::RegisterForm(form, [form, ok](QWidget*) {
                    line(QStringLiteral("standin %1 %2").arg(form, ok ? "ok" : "cancel"));
                    Holdfast::DialogOK = ok;
                });
            } else if (name == "drdump") {
                qbdrive::DrDump([](const QString& text) { line(text); });
            } else if (name == "filedialog") {
                fileAnswer = step.args[0];
                line(QStringLiteral("filedialog ") + step.args[0]);
            } else if (name == "selectrows") {
                QWidget* window = active();
                auto* view = window ? window->findChild<QAbstractItemView*>(step.args[0]) : nullptr;
                bool done = view != nullptr;
                for (const QString& row : step.args[1].split(u',')) {
                    const QModelIndex index = view ? view->model()->index(row.toInt(), 0) : QModelIndex();
                    if (!index.isValid()) {
                        done = false;
                        continue;
                    }
                    view->scrollTo(index);
                    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, view->visualRect(index).center());
                }
                line(QStringLiteral("selectrows %1 %2 %3").arg(step.args[0], step.args[1], done ? "done" : "none"));
            } else if (PolicyHost::RunStep(name, step.args, active(), line)) {
            } else if (name == "fail") {
                const QString form = step.args[0];
                Holdfast::RegisterForm(form, [form](QWidget*) {
                    throw std::runtime_error(("The form " + form + " failed").toStdString());
                });
            }
        };
        // A context menu runs the steps that follow while it is open.
        PopupWatch watch([&](QMenu* menu) {
            line(QStringLiteral("popped ") + menu->title());
            QTimer::singleShot(0, menu, [&, menu] {
                while (menu->isVisible() && next < steps.size() &&
                       (steps[next].name == "popup" || steps[next].name == "choose" || steps[next].name == "png" ||
                        steps[next].name == "dump" || steps[next].name == "wait"))
                    one(steps[next++]);
                if (menu->isVisible()) {
                    line(QStringLiteral("dismissed ") + menu->title());
                    menu->close();
                }
            });
        });
        qt.installEventFilter(&watch);
        if (!run.Main(options.commandLine)) {
            line(QStringLiteral("end"));
            run.End();
            SetUiSeam(nullptr);
            SetDesktopSeam(nullptr);
            return run.exitCode();
        }
        qsizetype logged = 0;  // the log's lines printed as the steps ended
        QTimer::singleShot(0, &qt, [&] {
            while (next < steps.size()) one(steps[next++]);
            if (options.dumpWidgets)
                for (const QString& text : DumpWidgets()) line(text);
            if (!options.screenshot.isEmpty() && !SaveMainWindow(options.screenshot)) status = 1;
            line(QStringLiteral("end"));
            logged = Holdfast::LogLines().size();
            if (frmShell* shell = frmShell::Instance()) shell->close();
        });
        const int loop = QApplication::exec();
        // What the exit wrote to the log.
        const QStringList lines = Holdfast::LogLines();
        for (qsizetype i = std::min(logged, lines.size()); i < lines.size(); ++i) line(QStringLiteral("log ") + lines[i]);
        if (status == 0) status = loop;
        run.End();
    }
    SetUiSeam(nullptr);
    SetDesktopSeam(nullptr);
    return status;
}
