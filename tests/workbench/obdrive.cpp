// obdrive: the object workbench driven from tests, headless. It starts the
// workbench as objbench does and runs its steps in order from the event
// loop. A dialog opened while the next step is one that acts on a dialog
// (set, press, dclick, tab, next, back, finish, cancel, or window with the
// dialog's caption) shows, modal, and the steps run inside it until it
// closes; any other dialog takes the answer queued for it, or is
// cancelled.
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
// Every message box prints "message TEXT", every dialog "dialog CAPTION".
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
#include <QComboBox>
#include <QTabWidget>
#include <QToolBar>
#include <QWizard>

#include <algorithm>
#include <cstdio>
#include <type_traits>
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

namespace {

void line(const QString& text) {
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

// The standard button a caption names ("OK", "Yes" ...), or NoButton.
QMessageBox::StandardButton buttonNamed(const QString& caption) {
    static const std::map<QString, QMessageBox::StandardButton> names{
        {QStringLiteral("OK"), QMessageBox::Ok},       {QStringLiteral("Cancel"), QMessageBox::Cancel},
        {QStringLiteral("Yes"), QMessageBox::Yes},     {QStringLiteral("No"), QMessageBox::No},
        {QStringLiteral("Retry"), QMessageBox::Retry}, {QStringLiteral("Abort"), QMessageBox::Abort},
        {QStringLiteral("Ignore"), QMessageBox::Ignore}};
    auto it = names.find(caption);
    return it == names.end() ? QMessageBox::NoButton : it->second;
}

class DriverSeam : public CUiSeam {
public:
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) override {
        line(QStringLiteral("message ") + text);
        if (buttonAnswers.empty()) return defaultButton;
        const QMessageBox::StandardButton chosen = buttonNamed(buttonAnswers.front());
        buttonAnswers.pop_front();
        return buttons.testFlag(chosen) ? chosen : defaultButton;
    }
    void Beep(int, int) override {}
    int RunDialog(QDialog& dialog) override {
        line(QStringLiteral("dialog ") + dialog.windowTitle());
        const int id = dialog.property("templateId").toInt();
        if (auto p = pictures.find(id); p != pictures.end()) {
            dialog.show();
            QApplication::processEvents();
            dialog.grab().save(p->second, "PNG");
            dialog.hide();
            pictures.erase(p);
        }
        if (auto p = presets.find(id); p != presets.end()) {
            for (const auto& [control, text] : p->second) {
                if (auto* edit = dialog.findChild<QLineEdit*>(control)) edit->setText(text);
                if (auto* box = dialog.findChild<QAbstractButton*>(control); box && box->isCheckable())
                    box->setChecked(text == QStringLiteral("1"));
            }
            presets.erase(p);
        }
        if (auto a = answers.find(id); a != answers.end() && !a->second.empty()) {
            const QStringList answer = a->second.front();
            a->second.pop_front();
            if (auto* edit = dialog.findChild<QLineEdit*>(answer[0])) edit->setText(answer[1]);
            if (auto* text = dialog.findChild<QPlainTextEdit*>(answer[0])) text->setPlainText(answer[1]);
            if (auto* button = dialog.findChild<QAbstractButton*>(answer[2])) button->click();
            return dialog.result();
        }
        if (auto p = peeks.find(id); p != peeks.end() && !p->second.empty()) {
            const QString edit = p->second.front();
            p->second.pop_front();
            QString text;
            if (auto* single = dialog.findChild<QLineEdit*>(edit)) text = single->text();
            if (auto* plain = dialog.findChild<QPlainTextEdit*>(edit)) text = plain->toPlainText();
            line(QStringLiteral("peek %1 [%2]").arg(id).arg(text));
            return QDialog::Rejected;
        }
        if (id == wb::IDD_SERVER_LIST && !picks.empty()) {
            const QString name = picks.front();
            picks.pop_front();
            auto* list = dialog.findChild<QListWidget*>(QStringLiteral("1000"));
            const auto found = list->findItems(name, Qt::MatchExactly);
            if (found.isEmpty()) {
                line(QStringLiteral("no server ") + name);
                return QDialog::Rejected;
            }
            list->setCurrentItem(found.front());
            static_cast<CDlgServerList&>(dialog).OnOk();
            return dialog.result();
        }
        if (id == wb::IDD_CREDENTIALS && !accounts.empty()) {
            const std::pair<QString, QString> account = accounts.front();
            accounts.pop_front();
            if (account.first.isNull()) return QDialog::Rejected;
            dialog.findChild<QLineEdit*>(QStringLiteral("1139"))->setText(account.first);
            dialog.findChild<QLineEdit*>(QStringLiteral("1141"))->setText(account.second);
            dialog.accept();
            return dialog.result();
        }
        if (inside)
            if (const int result = inside(dialog); result >= 0) return result;
        return QDialog::Rejected;
    }
    QString SaveFileName(QWidget*, const QString&) override { return {}; }
    bool ChooseFont(QWidget*, QFont&) override { return false; }

    std::deque<QString> picks;
    std::deque<std::pair<QString, QString>> accounts;  // a null user: cancel
    std::map<int, QString> pictures;
    std::map<int, std::deque<QStringList>> answers;  // edit, text, button
    std::map<int, std::deque<QString>> peeks;        // edit
    std::map<int, std::vector<std::pair<QString, QString>>> presets;  // control, text
    std::deque<QString> buttonAnswers;  // the next message boxes' buttons
    // Runs the steps that act on an open dialog while it shows; null or
    // -1: no such step comes next (the dialog is cancelled).
    std::function<int(QDialog&)> inside;
};

constexpr int kWaitMs = 60000;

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

struct Step {
    QString name;
    QStringList args;
};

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
                                              {QStringLiteral("key"), 1}};
    auto it = known.find(name);
    return it == known.end() ? -1 : it->second;
}


// The steps that act on an open dialog: one of them next opens the
// dialog for the steps instead of cancelling it.
bool actsOnDialog(const Step& step, const QDialog& dialog) {
    static const QStringList names{QStringLiteral("set"),  QStringLiteral("press"), QStringLiteral("dclick"),
                                   QStringLiteral("tab"),  QStringLiteral("next"),  QStringLiteral("back"),
                                   QStringLiteral("finish"), QStringLiteral("cancel")};
    return names.contains(step.name) ||
           (step.name == QStringLiteral("window") && step.args[0] == dialog.windowTitle());
}

QString plain(QString caption) { return caption.remove(u'&'); }

// The control `id` (a control id, or for buttons also a caption) in `root`.
template <typename T>
T* controlIn(QWidget* root, const QString& id) {
    if (!root) return nullptr;
    if (auto* found = root->findChild<T*>(id)) return found;
    if constexpr (std::is_base_of_v<QAbstractButton, T>)
        for (T* button : root->findChildren<T*>())
            if (plain(button->text()) == plain(id)) return button;
    return nullptr;
}

// The entry of list `id` whose text holds `text`, or null.
QListWidgetItem* entryIn(QWidget* root, const QString& id, const QString& text, QListWidget** list) {
    *list = controlIn<QListWidget>(root, id);
    if (!*list) return nullptr;
    for (int i = 0; i < (*list)->count(); ++i)
        if ((*list)->item(i)->text().contains(text)) return (*list)->item(i);
    return nullptr;
}

void selectIn(QWidget* root, const QString& id, const QString& text) {
    QListWidget* list = nullptr;
    if (QListWidgetItem* item = entryIn(root, id, text, &list)) return list->setCurrentItem(item);
    if (auto* combo = controlIn<QComboBox>(root, id); combo && combo->findText(text) >= 0)
        return combo->setCurrentIndex(combo->findText(text));
    line(QStringLiteral("select %1 %2 none").arg(id, text));
}

// A real click (or double click) on a button, a tool button or a list
// entry ("ID:TEXT").
void clickOn(QWidget* root, const QString& what, bool twice) {
    const qsizetype colon = what.indexOf(u':');
    QListWidget* list = nullptr;
    if (QListWidgetItem* item = colon > 0 ? entryIn(root, what.left(colon), what.mid(colon + 1), &list) : nullptr) {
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

// Runs the designed steps that act on a window: true when `step` was one.
bool designedStep(const Step& step, QWidget* target, QDialog* dialog, CWorkbenchApp& app, DriverSeam& seam) {
    const QString& name = step.name;
    if (name == QStringLiteral("wait")) {
        const int ms = std::clamp(step.args[0].toInt(), 0, kWaitMs / 1000) * 1000;
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 50);
    } else if (name == QStringLiteral("answer")) {
        seam.buttonAnswers.push_back(step.args[0]);
    } else if (name == QStringLiteral("tool")) {
        app.mainFrame()->UpdateUi();
        auto* bar = app.mainFrame()->findChild<QToolBar*>(QString::number(wb::IDR_MAINFRAME));
        QAction* action = nullptr;
        for (QAction* a : bar ? bar->actions() : QList<QAction*>())
            if (a->objectName() == step.args[0]) action = a;
        QWidget* button = action ? bar->widgetForAction(action) : nullptr;
        line(QStringLiteral("tool %1 %2").arg(step.args[0], !button               ? QStringLiteral("none")
                                                             : button->isEnabled() ? QStringLiteral("ran")
                                                                                   : QStringLiteral("disabled")));
        if (button && button->isEnabled()) QTest::mouseClick(button, Qt::LeftButton);
    } else if (name == QStringLiteral("press") || name == QStringLiteral("dclick")) {
        clickOn(target, step.args[0], name == QStringLiteral("dclick"));
    } else if (name == QStringLiteral("set")) {
        const QString& text = step.args[1];
        if (auto* edit = controlIn<QLineEdit>(target, step.args[0])) edit->setText(text);
        else if (auto* plainEdit = controlIn<QPlainTextEdit>(target, step.args[0])) plainEdit->setPlainText(text);
        else if (auto* combo = controlIn<QComboBox>(target, step.args[0])) combo->setCurrentText(text);
        else if (auto* box = controlIn<QAbstractButton>(target, step.args[0]); box && box->isCheckable())
            box->setChecked(text == QStringLiteral("1"));
        else line(QStringLiteral("set %1 none").arg(step.args[0]));
    } else if (name == QStringLiteral("tab")) {
        bool found = false;
        for (QTabWidget* tabs : target ? target->findChildren<QTabWidget*>() : QList<QTabWidget*>())
            for (int i = 0; i < tabs->count() && !found; ++i)
                if (plain(tabs->tabText(i)) == plain(step.args[0])) {
                    tabs->setCurrentIndex(i);
                    found = true;
                }
        if (!found) line(QStringLiteral("tab %1 none").arg(step.args[0]));
    } else if (name == QStringLiteral("window")) {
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
        if (!wizard) line(name + QStringLiteral(" none"));
        else if (name == QStringLiteral("next")) wizard->next();
        else if (name == QStringLiteral("back")) wizard->back();
        else wizard->button(QWizard::FinishButton)->click();
    } else if (name == QStringLiteral("cancel")) {
        if (dialog) dialog->reject();
        else line(QStringLiteral("cancel none"));
    } else if (name == QStringLiteral("panes")) {
        app.mainFrame()->UpdateUi();
        const QStringList panes = app.mainFrame()->PaneTexts();
        for (int i = 0; i < panes.size(); ++i) line(QStringLiteral("pane %1 %2").arg(i).arg(panes[i]));
    } else {
        return false;
    }
    return true;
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
            } else if (step.name == QStringLiteral("mark")) {
                QFile file(step.args[0]);
                if (!file.open(QIODevice::WriteOnly)) status = 1;
            } else if (step.name == QStringLiteral("waitfile")) {
                if (!waitUntil([&] { return QFile::exists(step.args[0]); })) line(QStringLiteral("waitfile timeout"));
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
                selectIn(open.back(), step.args[0], step.args[1]);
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
                QWidget* shown = active ? target() : app.mainFrame();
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
