// obdrive: the object workbench driven from tests, headless. It starts the
// workbench as objbench does and runs its steps in order from the event
// loop. A dialog opened while the next step is one that acts on a dialog
// (set, press, dclick, tab, next, back, finish, cancel, or window with the
// dialog's caption) shows, modal, and the steps run inside it until it
// closes; any other dialog takes the answer queued for it, or is
// cancelled. The recovery progress dialogs and the libraries' dismounting
// wait run until they end by themselves: "selfclose CAPTION accepted" (or
// "cancelled"), the restore progress with a "status [TEXT]" line per
// status it shows.
//   obdrive STEP...
// Steps that act on the open dialog, else on the active child window:
//     set ID TEXT           an edit's or combo box's text; a check box or
//                           radio button checked ("1") or not
//     select ID TEXT        the first entry of list or combo box ID holding
//                           TEXT (without a dialog: of the active server
//                           window)
//     press ID|CAPTION      a real click on a button; "ID:TEXT" on the list
//                           entry holding TEXT
//     dclick ID:TEXT        a real double click on a list entry
//     tab CAPTION           shows that page
//     next, back, finish    the wizard sheet's buttons
//     cancel                cancels the dialog
//     window TITLE          the dialog of that caption, or the child window
//                           of that title made active
//     dump                  "dialog \"CAPTION\" ID" and its controls, or the
//                           main window's texts (objbench --dump-widgets)
//     png main|active FILE  the main window, or the dialog or active child
//                           window, as PNG ("png FILE": the main window)
// Steps of the main window and the run:
//     wait S                runs the events for S seconds (at most 60)
//     menu "MENU/ITEM"      chooses a menu item of the main window by its
//                           texts: "menu PATH ran", "... disabled" or
//                           "... none"
//     tool ID               a real click on the toolbar button of command
//                           ID: "tool ID ran", "... disabled" or "... none"
//     key KEY               types a key (a key sequence's text, "F3",
//                           "Ctrl+N") into the main window
//     panes                 the status panes: "pane N TEXT"
//     answer BUTTON         the next message box is answered so ("OK",
//                           "Cancel", "Yes", "No" ...) when it offers it
//     quit                  no further steps
// Answers queued before the dialog that takes them:
//     list TEXT             store TEXT as the permanent server list
//     pick NAME             the next "Target Servers" dialog chooses NAME
//     account USER PASS     the next account question is answered so
//     noaccount             the next account question is cancelled
//     reply ID EDIT TEXT BUTTON
//                           the next dialog of template ID gets TEXT in its
//                           edit EDIT, then BUTTON is clicked; it ends as
//                           that leaves it (cancelled when still open)
//     preset ID CTL TEXT    the next dialog of template ID gets TEXT in its
//                           edit CTL, or its check box or radio button CTL
//                           checked ("1") or not, before any reply
//     peek ID EDIT          the next dialog of template ID prints the text
//                           of its edit EDIT ("peek ID [TEXT]") and is
//                           cancelled
//     picture ID FILE       the next dialog of template ID is saved as PNG
// Other steps:
//     command ID            runs a command by its identifier
//     source MODE CONNECT   the "Source Server" dialog for the active server
//                           window's server in MODE (1 replicate, 0 stop):
//                           its rows, state and buttons, and again after
//                           "&Connect" when CONNECT is 1
//     mark FILE             writes FILE (the test goes on)
//     waitfile FILE         waits (at most 60 s) until FILE exists
//     waitclose             waits (at most 60 s) until the open dialog
//                           closes by itself: "waitclose accepted",
//                           "... rejected" or "... timeout"
//     waitrow ID TEXT       waits (at most 60 s) until a row of list ID in
//                           the active server window holds TEXT:
//                           "waitrow ID TEXT found ROW" or "... timeout"
//     norow ID TEXT         waits (at most 60 s) until no row holds it:
//                           "norow ID TEXT gone" or "... timeout"
//     waittext ID TEXT      waits (at most 60 s) until label ID of the
//                           active window holds TEXT: "waittext ID TEXT
//                           found" or "... timeout"
//     click ID              clicks button or check box ID of that window
//     activate TITLE        makes the child window of that title active
//     close TITLE           closes the child window of that title
//     policy                the selected policy of the open "Policies"
//                           dialog: "policy ID FLAGS type T" and "params
//                           ..." with the fields its dialogs edit
//     rulesdump             that policy's rules: "rules N", then "rule
//                           FLAGS PATH" each
//     page                  the active tape details or report window's
//                           lines: "page N", then "page [LINE]" each (tape
//                           details with their style characters)
//     waitpage TEXT         waits (at most 60 s) until that page holds
//                           TEXT: "waitpage TEXT found" or "... timeout"
//     rows ID               the full-row list ID of the active window:
//                           "rows ID N columns C", "heads [H|H...]" and
//                           "row I [CELL|CELL...]" each (" selected" after
//                           the selected one)
//     pickrow ID TEXT       selects the row of that list whose first cell
//                           is TEXT
//     wizard                the open wizard's current page: "wizard ID
//                           CAPTION buttons N" (N its wizard-buttons value)
//     tree ID               the items of tree ID that are shown (the
//                           children of expanded items): "tree ID N", then
//                           "item DEPTH [TEXT]" each, "+" after expanded ones
//     expand ID TEXT        expands the first shown item of tree ID that
//                           holds TEXT
// Every message box prints "msgbox ICON \"TITLE\" TEXT -> BUTTON" (ICON
// none, information, warning, critical or question; BUTTON its answer),
// every dialog "dialog CAPTION"; the version scan runs to its end and
// prints "scan ended [STATUS]" or "scan cancelled [STATUS]".
// Ends with "end" and 0, or 2 for a step it cannot read.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QThread>
#include <QDialog>
#include <QListWidget>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QTimer>
#include <QWizard>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbdialogs.h"
#include "workbench/wbframe.h"
#include "workbench/wbids.h"
#include "workbench/wbqtapp.h"
#include "workbench/wbreview.h"
#include "workbench/wbserver.h"
#include "tests/workbench/obdrive.h"

using namespace obdrive;

namespace {

// Runs the events until `done` holds or the limit passes.
bool waitUntil(const std::function<bool()>& done) {
    QElapsedTimer since;
    since.start();
    while (!done()) {
        if (since.elapsed() > kWaitMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

// The row of list `id` in the active server window that holds `text`, or
// -1; null list: no such window or list.
int rowWith(CWorkbenchApp& app, const QString& id, const QString& text, QListWidget** list = nullptr) {
    QMdiSubWindow* window = app.mainFrame()->mdiArea()->currentSubWindow();
    auto* found = window ? window->widget()->findChild<QListWidget*>(id) : nullptr;
    if (list) *list = found;
    if (!found) return -1;
    for (int i = 0; i < found->count(); ++i)
        if (found->item(i)->text().contains(text)) return i;
    return -1;
}

int arity(const QString& name) {
    static const std::map<QString, int> known{{QStringLiteral("list"), 1},    {QStringLiteral("pick"), 1},
                                              {QStringLiteral("account"), 2}, {QStringLiteral("noaccount"), 0},
                                              {QStringLiteral("picture"), 2}, {QStringLiteral("command"), 1},
                                              {QStringLiteral("dump"), 0},    {QStringLiteral("png"), 1},
                                              {QStringLiteral("source"), 2},  {QStringLiteral("mark"), 1},
                                              {QStringLiteral("waitfile"), 1}, {QStringLiteral("waitrow"), 2},
                                              {QStringLiteral("norow"), 2},   {QStringLiteral("select"), 2},
                                              {QStringLiteral("click"), 1},   {QStringLiteral("activate"), 1},
                                              {QStringLiteral("reply"), 4},   {QStringLiteral("peek"), 2},
                                              {QStringLiteral("preset"), 3},  {QStringLiteral("waittext"), 2},
                                              {QStringLiteral("set"), 2},     {QStringLiteral("answer"), 1},
                                              {QStringLiteral("wait"), 1},    {QStringLiteral("tool"), 1},
                                              {QStringLiteral("press"), 1},   {QStringLiteral("dclick"), 1},
                                              {QStringLiteral("tab"), 1},     {QStringLiteral("window"), 1},
                                              {QStringLiteral("next"), 0},    {QStringLiteral("back"), 0},
                                              {QStringLiteral("finish"), 0},  {QStringLiteral("cancel"), 0},
                                              {QStringLiteral("panes"), 0},   {QStringLiteral("quit"), 0},
                                              {QStringLiteral("close"), 1},   {QStringLiteral("menu"), 1},
                                              {QStringLiteral("key"), 1},     {QStringLiteral("policy"), 0},
                                              {QStringLiteral("rulesdump"), 0}, {QStringLiteral("waitclose"), 0},
                                              {QStringLiteral("page"), 0},    {QStringLiteral("waitpage"), 1},
                                              {QStringLiteral("rows"), 1},    {QStringLiteral("pickrow"), 2},
                                              {QStringLiteral("wizard"), 0},  {QStringLiteral("tree"), 1},
                                              {QStringLiteral("expand"), 2}};
    auto it = known.find(name);
    return it == known.end() ? -1 : it->second;
}



}  // namespace

int main(int argc, char** argv) {
    CWbApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("objbench"));
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    std::vector<Step> steps;
    for (int i = 0; i < arguments.size();) {
        int n = arity(arguments[i]);
        if (arguments[i] == QStringLiteral("png") && i + 1 < arguments.size() &&
            (arguments[i + 1] == QStringLiteral("main") || arguments[i + 1] == QStringLiteral("active")))
            n = 2;
        if (n < 0 || i + n >= arguments.size()) {
            std::fprintf(stderr, "obdrive: cannot read step %s\n", arguments[i].toLocal8Bit().constData());
            return 2;
        }
        steps.push_back({arguments[i], arguments.mid(i + 1, n)});
        i += n + 1;
    }
    DriverSeam seam;
    SetUiSeam(&seam);
    int status = 0;
    {
        CWorkbenchOptions options;
        options.batch = true;
        CWorkbenchApp app(options);
        if (!app.InitInstance()) {
            line(QStringLiteral("start failed"));
            SetUiSeam(nullptr);
            return 1;
        }
        size_t next = 0;
        std::vector<QDialog*> open;  // the dialogs the steps act on, innermost last
        std::function<void(const Step&)> one;
        // Where a step's control ids are looked up: the open dialog, else
        // the active child window.
        auto target = [&]() -> QWidget* {
            // A wizard's controls are those of its current page.
            if (auto* wizard = open.empty() ? nullptr : qobject_cast<QWizard*>(open.back()); wizard && wizard->currentPage())
                return wizard->currentPage();
            if (!open.empty()) return open.back();
            QMdiSubWindow* window = app.mainFrame()->mdiArea()->currentSubWindow();
            return window ? window->widget() : nullptr;
        };
        seam.inside = [&](QDialog& dialog) -> int {
            if (next >= steps.size() || !actsOnDialog(steps[next], dialog)) return -1;
            dialog.setWindowModality(Qt::ApplicationModal);
            dialog.show();
            QApplication::processEvents();
            open.push_back(&dialog);
            while (dialog.isVisible() && next < steps.size()) one(steps[next++]);
            open.pop_back();
            if (dialog.isVisible()) dialog.reject();
            return dialog.result();
        };
        one = [&](const Step& step) {
            if (designedStep(step, target(), open.empty() ? nullptr : open.back(), app, seam)) {
            } else if (step.name == QStringLiteral("quit")) {
                next = steps.size();
            } else if (step.name == QStringLiteral("list")) {
                app.SetServerList(step.args[0]);
            } else if (step.name == QStringLiteral("pick")) {
                seam.picks.push_back(step.args[0]);
            } else if (step.name == QStringLiteral("account")) {
                seam.accounts.emplace_back(step.args[0], step.args[1]);
            } else if (step.name == QStringLiteral("noaccount")) {
                seam.accounts.emplace_back(QString(), QString());
            } else if (step.name == QStringLiteral("reply")) {
                seam.answers[step.args[0].toInt()].push_back(step.args.mid(1));
            } else if (step.name == QStringLiteral("preset")) {
                seam.presets[step.args[0].toInt()].emplace_back(step.args[1], step.args[2]);
            } else if (step.name == QStringLiteral("peek")) {
                seam.peeks[step.args[0].toInt()].push_back(step.args[1]);
            } else if (step.name == QStringLiteral("picture")) {
                seam.pictures[step.args[0].toInt()] = step.args[1];
            } else if (step.name == QStringLiteral("command")) {
                line(QStringLiteral("command %1 %2")
                         .arg(step.args[0])
                         .arg(app.mainFrame()->RunCommand(step.args[0].toInt()) ? QStringLiteral("ran")
                                                                    : QStringLiteral("disabled")));
            } else if (step.name == QStringLiteral("dump") && !open.empty()) {
                QApplication::processEvents();
                for (const QString& text : DumpDialog(*open.back())) line(text);
            } else if (step.name == QStringLiteral("dump")) {
                QApplication::processEvents();
                app.mainFrame()->UpdateUi();
                for (const QString& text : DumpWidgets(*app.mainFrame())) line(text);
            } else if (step.name == QStringLiteral("source")) {
                QMdiSubWindow* window = app.mainFrame()->mdiArea()->currentSubWindow();
                auto* view = window ? qobject_cast<CTView*>(window->widget()) : nullptr;
                if (!view) {
                    line(QStringLiteral("source no server window"));
                    return;
                }
                CDlgSourceServer dialog(&app, view->document()->server(), step.args[0].toInt());
                auto show = [&] {
                    auto* list = dialog.findChild<QListWidget*>(QStringLiteral("1076"));
                    for (int i = 0; i < list->count(); ++i)
                        line(QStringLiteral("source row [%1]").arg(list->item(i)->text()));
                    line(QStringLiteral("source state %1 ok %2 connect %3")
                             .arg(dialog.stateText())
                             .arg(dialog.findChild<QPushButton*>(QStringLiteral("1"))->isEnabled())
                             .arg(dialog.findChild<QPushButton*>(QStringLiteral("1175"))->isEnabled()));
                };
                show();
                if (auto pic = seam.pictures.find(wb::IDD_SOURCE_SERVER); pic != seam.pictures.end()) {
                    dialog.show();
                    QApplication::processEvents();
                    dialog.grab().save(pic->second, "PNG");
                    dialog.hide();
                    seam.pictures.erase(pic);
                }
                if (step.args[1] == QStringLiteral("1")) {
                    dialog.OnConnect();
                    show();
                }
            } else if (step.name == QStringLiteral("policy")) {
                for (const QString& text : PolicyLines(open.empty() ? nullptr : open.back())) line(text);
            } else if (step.name == QStringLiteral("rulesdump")) {
                for (const QString& text : RulesLines(open.empty() ? nullptr : open.back())) line(text);
            } else if (step.name == QStringLiteral("mark")) {
                QFile file(step.args[0]);
                if (!file.open(QIODevice::WriteOnly)) status = 1;
            } else if (step.name == QStringLiteral("waitfile")) {
                if (!waitUntil([&] { return QFile::exists(step.args[0]); })) line(QStringLiteral("waitfile timeout"));
            } else if (step.name == QStringLiteral("waitclose")) {
                QDialog* dialog = open.empty() ? nullptr : open.back();
                if (!dialog) {
                    line(QStringLiteral("waitclose none"));
                    return;
                }
                const bool closed = waitUntil([&] { return !dialog->isVisible(); });
                line(QStringLiteral("waitclose %1")
                         .arg(!closed                                 ? QStringLiteral("timeout")
                              : dialog->result() == QDialog::Accepted ? QStringLiteral("accepted")
                                                                      : QStringLiteral("rejected")));
            } else if (step.name == QStringLiteral("waitrow")) {
                int row = -1;
                const bool found = waitUntil([&] { return (row = rowWith(app, step.args[0], step.args[1])) >= 0; });
                line(QStringLiteral("waitrow %1 %2 %3").arg(step.args[0], step.args[1],
                                                              found ? QStringLiteral("found %1").arg(row)
                                                                    : QStringLiteral("timeout")));
            } else if (step.name == QStringLiteral("waittext")) {
                const bool found = waitUntil([&] {
                    QMdiSubWindow* window = app.mainFrame()->mdiArea()->currentSubWindow();
                    auto* label = window ? window->widget()->findChild<QLabel*>(step.args[0]) : nullptr;
                    return label && label->text().contains(step.args[1]);
                });
                line(QStringLiteral("waittext %1 %2 %3")
                         .arg(step.args[0], step.args[1], found ? QStringLiteral("found") : QStringLiteral("timeout")));
            } else if (step.name == QStringLiteral("norow")) {
                const bool gone = waitUntil([&] { return rowWith(app, step.args[0], step.args[1]) < 0; });
                line(QStringLiteral("norow %1 %2 %3")
                         .arg(step.args[0], step.args[1], gone ? QStringLiteral("gone") : QStringLiteral("timeout")));
            } else if (step.name == QStringLiteral("select") && !open.empty()) {
                selectIn(target(), step.args[0], step.args[1]);
            } else if (step.name == QStringLiteral("select")) {
                QListWidget* list = nullptr;
                const int row = rowWith(app, step.args[0], step.args[1], &list);
                if (row >= 0) list->setCurrentRow(row);
                else line(QStringLiteral("select %1 %2 none").arg(step.args[0], step.args[1]));
            } else if (step.name == QStringLiteral("click")) {
                QMdiSubWindow* window = app.mainFrame()->mdiArea()->currentSubWindow();
                auto* button = window ? window->widget()->findChild<QAbstractButton*>(step.args[0]) : nullptr;
                if (button) button->click();
                else line(QStringLiteral("click %1 none").arg(step.args[0]));
            } else if (step.name == QStringLiteral("activate")) {
                QMdiArea* area = app.mainFrame()->mdiArea();
                bool found = false;
                for (QMdiSubWindow* window : area->subWindowList())
                    if (!found && window->windowTitle() == step.args[0]) {
                        area->setActiveSubWindow(window);
                        found = true;
                    }
                if (!found) line(QStringLiteral("activate %1 none").arg(step.args[0]));
            } else if (step.name == QStringLiteral("menu")) {
                app.mainFrame()->UpdateUi();
                const QStringList path = step.args[0].split(u'/');
                QAction* chosen = nullptr;
                for (QAction* top : app.mainFrame()->menuBar()->actions())
                    if (path.size() == 2 && top->text() == path[0] && top->menu())
                        for (QAction* item : top->menu()->actions())
                            if (!chosen && item->text() == path[1]) chosen = item;
                const bool enabled = chosen && chosen->isEnabled();
                line(QStringLiteral("menu %1 %2")
                         .arg(step.args[0], !chosen ? QStringLiteral("none")
                                            : enabled ? QStringLiteral("ran")
                                                      : QStringLiteral("disabled")));
                if (enabled) chosen->trigger();
            } else if (step.name == QStringLiteral("key")) {
                app.mainFrame()->UpdateUi();
                app.mainFrame()->activateWindow();
                QApplication::processEvents();
                QTest::keySequence(app.mainFrame(), QKeySequence(step.args[0]));
                line(QStringLiteral("key %1").arg(step.args[0]));
            } else if (step.name == QStringLiteral("close")) {
                bool found = false;
                for (QMdiSubWindow* window : app.mainFrame()->mdiArea()->subWindowList())
                    if (!found && window->windowTitle() == step.args[0]) {
                        window->close();
                        found = true;
                    }
                line(QStringLiteral("close %1 %2").arg(step.args[0], found ? QStringLiteral("closed") : QStringLiteral("none")));
            } else if (step.name == QStringLiteral("png")) {
                QApplication::processEvents();
                const bool active = step.args.size() == 2 && step.args[0] == QStringLiteral("active");
                // The whole dialog, a wizard with its buttons.
                QWidget* shown = !active ? app.mainFrame() : !open.empty() ? open.back() : target();
                if (!shown || !shown->grab().save(step.args.back(), "PNG")) status = 1;
            }
        };
        QTimer::singleShot(0, &app, [&] {
            while (next < steps.size()) one(steps[next++]);
            line(QStringLiteral("end"));
            QApplication::quit();
        });
        QApplication::exec();
        app.ExitInstance();
    }
    SetUiSeam(nullptr);
    return status;
}
