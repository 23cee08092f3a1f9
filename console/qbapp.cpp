/*
 * Starts and ends the console process and describes its visible windows as lines of text.
 * TakeConsoleOptions splits off the options handled outside the console proper; what remains is
 * the command line for CConsoleRun::Main. Main makes sure no other console is running before it
 * loads tables, registers the forms and shows the shell, and End, which the destructor also calls,
 * takes this down again. DumpWidgets walks the top-level windows and hands one list of lines to
 * the dump functions, which append to it in turn.
 */
#include "console/qbapp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QDialog>
#include <QLineEdit>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QToolBar>
#include <QTreeWidget>
#include <QTabBar>

#include <functional>

#include "ax/axapp.h"
#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/restore/restoreforms.h"
#include "console/servers/serverforms.h"
#include "console/tapes/tapeforms.h"
#include "console/recovery/recoveryforms.h"
#include "console/frmwizards.h"
#include "console/policies/policyeditor.h"
#include "console/holdfast.h"
#include "terminal/singleinstance.h"
#include "terminal/uiseam.h"

// The argument after "--screenshot" is used up as the file name; without one, "--screenshot"
// itself goes to the rest. "--batch -demo --screenshot a.png -j" gives batch, the file a.png and
// the command line "-demo -j". The loop starts at index 0, so the caller has to leave out the
// program's name.
CConsoleOptions TakeConsoleOptions(const QStringList& arguments) {
    CConsoleOptions options;
    QStringList rest;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QStringLiteral("--batch")) options.batch = true;
        else if (a == QStringLiteral("--dump-widgets")) options.dumpWidgets = true;
        else if (a == QStringLiteral("--help")) options.help = true;
        else if (a == QStringLiteral("--screenshot") && i + 1 < arguments.size()) options.screenshot = arguments[++i];
        else rest << a;
    }
    options.commandLine = rest.join(u' ');
    return options;
}

QString ConsoleUsageText() {
    return QStringLiteral(
        "usage: qbadmin [--batch] [--screenshot FILE] [--dump-widgets] [SWITCHES]\n"
        "  switches: -notrap -demo -tslist -nosizer -unicode -j -import -fastrestore\n");
}

CQbApplication::CQbApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// Qt delivers events through here, so their handlers run inside Holdfast::Trapped. The result
// stays false unless the inner notify returns.
bool CQbApplication::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    Holdfast::Trapped([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

CConsoleRun::CConsoleRun() = default;

CConsoleRun::~CConsoleRun() { End(); }

// Returns true if this process may go on as the console. The order matters: a running console that
// answers is asked to come forward without a message, and the box appears only when the lock is
// held by one that did not answer.
bool CConsoleRun::CheckSingleInstance() {
    frmHelper& helper = frmHelper::Get();
    if (helper.KRSys->AppIsRunning(true)) return false;
    if (CSingleInstance::AskToComeForward(Holdfast::kAppTitle)) return false;
    // The running console holds a lock beside its socket for as long as
    // it lives. Held while the socket answers nobody: that console hangs
    // or is still starting. Free: what is there was left by a console
    // that ended abnormally, and this start takes its place.
    const QString lockPath = CSingleInstance::SocketPath(Holdfast::kAppTitle) + QStringLiteral(".lock");
    // The lock goes with the open descriptor, not with the file, so a lock file left on disk
    // blocks nobody. O_CLOEXEC keeps programs started from here from inheriting the descriptor,
    // which would hold the lock after this console has ended.
    lock_ = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_);
        // Keeps End from closing the same descriptor a second time.
        lock_ = -1;
        UiSeam().MessageBox(nullptr, QString::fromLatin1(kAnotherRunning), QMessageBox::Warning);
        return false;
    }
    instance_ = std::make_unique<CSingleInstance>(Holdfast::kAppTitle, [] {
        if (frmShell* shell = frmShell::Instance()) {
            // Only the minimized bit is cleared, so a maximized window comes back maximized.
            shell->setWindowState(shell->windowState() & ~Qt::WindowMinimized);
            shell->show();
            shell->raise();
            shell->activateWindow();
        }
    });
    // Comes after the lock, so a start that was turned away above never touches the socket of the
    // running console.
    instance_->Claim();
    return true;
}

// Returns true with the shell on the screen and leaves the event loop to the caller. False means
// that another console is running, which counts as a normal end with exit code 0.
bool CConsoleRun::Main(const QString& commandLine) {
    Holdfast::MapFonts();
    Holdfast::LogMsg(QString());
    Holdfast::LogMsg(QStringLiteral("Begin..."));
    const QString cmd = Holdfast::ParseSwitches(commandLine);
    if (!CheckSingleInstance()) {
        exitCode_ = 0;
        return false;
    }
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    frmHelper& helper = frmHelper::Get();
    helper.KRSys->setCommand(cmd);
    Holdfast::InitTables(QGuiApplication::primaryScreen());
    // The setting can switch the wide font on but not off: a mode that is already set stays.
    Holdfast::WideFontMode = Holdfast::WideFontMode || helper.KRSys->WideFont();
    Holdfast::UnicodeFont = helper.lblLucidaSansUnicode->font();
    QGuiApplication::restoreOverrideCursor();
    PolicyEditor::RegisterForms();
    PolicyEditor::RegisterOptionForms();
    ServerForms::RegisterForms();
    TapeForms::RegisterForms();
    RestoreForms::RegisterForms();
    RecoveryForms::RegisterForms();
    auto* shell = new frmShell;
    // Closing the shell only hides it, so the object stays usable until End deletes it.
    shell->setAttribute(Qt::WA_DeleteOnClose, false);
    shell->MDIForm_Load();
    shell->show();
    if (helper.KRSys->IntegerSetting(QStringLiteral("No splash screen")) == 0) frmWizards::Open();
    return true;
}

// The windows go first, while the helper still exists. The instance object goes before the lock is
// released, so another start cannot get the lock while this process still has that object.
void CConsoleRun::End() {
    delete frmWizards::Instance();
    delete frmShell::Instance();
    instance_.reset();
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    // Asks for an existing helper only, so ending a run that never got as far as using one has
    // nothing to unload.
    if (frmHelper::Existing()) {
        frmHelper::Unload();
        axApp().ExitInstance();
    }
}

namespace {

// Writes one line for each entry, such as "menu File/Open [Ctrl+O] enabled", and "menu File/-" for
// a separator. It does not go down into submenus; a submenu shows up only as an entry of its
// parent.
void dumpMenu(QStringList& lines, const QString& path, QMenu* menu) {
    for (QAction* item : menu->actions()) {
        if (item->isSeparator()) {
            lines << QStringLiteral("menu ") + path + QStringLiteral("/-");
            continue;
        }
        QString line = QStringLiteral("menu ") + path + u'/' + item->text();
        if (!item->shortcut().isEmpty()) line += QStringLiteral(" [") + item->shortcut().toString() + u']';
        line += item->isEnabled() ? QStringLiteral(" enabled") : QStringLiteral(" disabled");
        if (item->isChecked()) line += QStringLiteral(" checked");
        if (!item->isVisible()) line += QStringLiteral(" hidden");
        lines << line;
    }
}

// isVisible is false as soon as a parent is hidden, so lists on a page that is not showing are
// left out. Of a tree only the top-level items are written.
void dumpLists(QStringList& lines, QWidget* window) {
    for (QListWidget* list : window->findChildren<QListWidget*>())
        if (list->isVisible())
            for (int i = 0; i < list->count(); ++i)
                lines << QStringLiteral("row %1 [%2]").arg(list->objectName(), list->item(i)->text());
    for (QTreeWidget* list : window->findChildren<QTreeWidget*>())
        if (list->isVisible())
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                QStringList cells;
                for (int c = 0; c < list->columnCount(); ++c) cells << list->topLevelItem(i)->text(c);
                lines << QStringLiteral("row %1 [%2]").arg(list->objectName(), cells.join(u'\t'));
            }
}

// A dialog's texts, check boxes and text boxes (a password box by the
// length of its text only).
void dumpDialog(QStringList& lines, QWidget* dialog) {
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
        // Asks whether the control would show if the dialog did, so the answer does not depend on
        // the dialog's own state.
        if (!control->isVisibleTo(dialog)) continue;
        if (auto* label = qobject_cast<QLabel*>(control); label && !label->text().isEmpty())
            lines << QStringLiteral("label \"%1\"").arg(label->text());
        else if (auto* check = qobject_cast<QCheckBox*>(control))
            lines << QStringLiteral("check \"%1\" %2").arg(check->text(), check->isChecked() ? "checked" : "unchecked");
        else if (auto* edit = qobject_cast<QLineEdit*>(control))
            lines << QStringLiteral("edit %1 [%2]").arg(edit->objectName(), edit->echoMode() == QLineEdit::Normal
                                                                               ? edit->text()
                                                                               : QString(edit->text().size(), u'*'));
    }
}

// A dialog's shown controls, each as "ctl NAME KIND "TEXT"" with its
// state; list entries and list-view rows follow their list.
void dumpControls(QStringList& lines, QWidget* dialog) {
    lines << QStringLiteral("dialog \"%1\"").arg(dialog->windowTitle());
    // Only dialogs that carry this property get a page line.
    const QVariant page = dialog->property("CurPage");
    if (page.isValid()) lines << QStringLiteral("page %1").arg(page.toInt());
    for (QWidget* control : dialog->findChildren<QWidget*>()) {
        if (!control->isVisibleTo(dialog) || control->objectName().isEmpty()) continue;
        QString kind;
        QString text;
        QString value;
        // Check boxes and radio buttons are QAbstractButtons too, so the narrower types are told
        // apart inside this branch.
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            text = button->text();
            if (auto* check = qobject_cast<QCheckBox*>(control)) {
                kind = QStringLiteral("check");
                // Qt numbers a partly checked box 1 and a checked one 2, and isChecked is true for
                // both. The partial state is therefore tested first, and the dump writes 0 for
                // unchecked, 1 for checked and 2 for partial.
                value = QString::number(int(check->checkState()) == 1 ? 2 : check->isChecked() ? 1 : 0);
            } else if (qobject_cast<QRadioButton*>(control)) {
                kind = QStringLiteral("option");
                value = button->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
            } else {
                kind = QStringLiteral("button");
            }
        } else if (auto* label = qobject_cast<QLabel*>(control)) {
            if (label->text().isEmpty()) continue;
            kind = QStringLiteral("label");
            text = label->text();
        } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            kind = QStringLiteral("edit");
            text = edit->echoMode() == QLineEdit::Normal ? edit->text() : QString(edit->text().size(), u'*');
        } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
            kind = QStringLiteral("combo");
            text = combo->currentText();
        } else if (auto* list = qobject_cast<QListWidget*>(control)) {
            kind = QStringLiteral("list");
            const QList<QListWidgetItem*> chosen = list->selectedItems();
            // Only the front one of several selected entries becomes the text; the entry lines
            // below mark each selected one.
            text = chosen.isEmpty() ? QString() : chosen.front()->text();
        } else if (qobject_cast<QTreeWidget*>(control)) {
            kind = QStringLiteral("listview");
        } else if (auto* bar = qobject_cast<QTabBar*>(control)) {
            // The tabs in order, the chosen one as the value.
            kind = QStringLiteral("tabs");
            QStringList captions;
            for (int i = 0; i < bar->count(); ++i) captions << bar->tabText(i);
            text = captions.join(u'|');
            value = bar->tabText(bar->currentIndex());
        } else {
            // Named widgets of other kinds, such as frames and the viewports inside lists, write
            // no line.
            continue;
        }
        // A default button gives, for example, ctl cmdOK button "OK" default. The state words come
        // in a fixed order: disabled, default, value.
        QString line = QStringLiteral("ctl %1 %2 \"%3\"").arg(control->objectName(), kind, text);
        if (!control->isEnabled()) line += QStringLiteral(" disabled");
        if (auto* push = qobject_cast<QPushButton*>(control); push && push->isDefault()) line += QStringLiteral(" default");
        if (!value.isEmpty()) line += QStringLiteral(" value ") + value;
        lines << line;
        if (auto* list = qobject_cast<QListWidget*>(control))
            for (int i = 0; i < list->count(); ++i)
                lines << QStringLiteral("entry %1 \"%2\"%3")
                             .arg(list->objectName(), list->item(i)->text(),
                                  list->item(i)->isSelected() ? QStringLiteral(" selected") : QString());
        if (auto* rows = qobject_cast<QTreeWidget*>(control))
            for (int i = 0; i < rows->topLevelItemCount(); ++i) {
                QStringList cells;
                for (int c = 0; c < rows->columnCount(); ++c) cells << rows->topLevelItem(i)->text(c);
                lines << QStringLiteral("row %1 [%2]").arg(rows->objectName(), cells.join(u'\t'));
            }
    }
}

// The shown result list (its header and rows with TAB-separated fields),
// the report text and the tape-view choices.
void dumpResult(QStringList& lines, const frmTree& tree) {
    // The list's texts can end in CR LF, which would break the rule of one dump line per row.
    auto chopped = [](QString text) { return text.endsWith(QStringLiteral("\r\n")) ? text.chopped(2) : text; };
    // The position decides here, not the visible flag: the list and the report are each written
    // only when their top is above 0.
    if (frmTree::TopOf(tree.KR) > 0) {
        lines << QStringLiteral("list usage %1").arg(tree.KR->Usage());
        lines << QStringLiteral("header ") + chopped(tree.KR->Header());
        for (int i = 0; i < tree.KR->ItemCount(); ++i)
            lines << QStringLiteral("row %1 ").arg(i) + chopped(tree.KR->ItemText(i)) +
                         (tree.KR->Selected(i) ? QStringLiteral(" selected") : QString());
    }
    if (frmTree::TopOf(tree.txtInfo) > 0)
        for (const QString& text : tree.txtInfo->toPlainText().split(u'\n'))
            lines << QStringLiteral("report ") + text;
    if (!tree.lblTapeView->isHidden()) {
        lines << QStringLiteral("tapeview label \"%1\"").arg(tree.lblTapeView->text());
        for (const QAbstractButton* choice : {static_cast<const QAbstractButton*>(tree.optTapeView[0]),
                                               static_cast<const QAbstractButton*>(tree.optTapeView[1]),
                                               static_cast<const QAbstractButton*>(tree.chkTapeView)})
            lines << QStringLiteral("tapeview \"%1\" %2 %3 %4")
                         .arg(choice->text(), choice->isChecked() ? "checked" : "unchecked",
                              choice->isHidden() ? "hidden" : "shown", choice->isEnabled() ? "enabled" : "disabled");
    }
}

// A tree window: its caption, nodes in tree order and server list rows.
void dumpTree(QStringList& lines, const frmTree& tree) {
    lines << QStringLiteral("treewindow \"%1\" help %2 splitter %3")
                 .arg(tree.windowTitle())
                 .arg(tree.property("HelpContextID").toInt())
                 .arg(tree.SplitterLeft());
    // A std::function because the lambda calls itself. A parent is written before its children,
    // and the children of a collapsed node are written as well.
    std::function<void(QTreeWidgetItem*)> node = [&](QTreeWidgetItem* item) {
        QString text = QStringLiteral("node %1 image %2").arg(frmTree::NodeKey(item), frmTree::NodeImage(item));
        if (item->isSelected()) text += QStringLiteral(" selected");
        if (item->isExpanded()) text += QStringLiteral(" expanded");
        lines << text;
        for (int c = 0; c < item->childCount(); ++c) node(item->child(c));
    };
    for (int i = 0; i < tree.Tree->topLevelItemCount(); ++i) node(tree.Tree->topLevelItem(i));
    if (frmTree::TopOf(tree.lvwInfo) > 0)
        for (int i = 0; i < tree.lvwInfo->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = tree.lvwInfo->topLevelItem(i);
            QStringList cells;
            for (int c = 0; c < tree.lvwInfo->columnCount(); ++c) cells << row->text(c);
            // The first column carries two hidden values: the row's key under UserRole and its
            // image under the role after it.
            lines << QStringLiteral("inforow %1 [%2] image %3")
                         .arg(row->data(0, Qt::UserRole).toString(), cells.join(u'\t'),
                              row->data(0, Qt::UserRole + 1).toString());
        }
    dumpResult(lines, tree);
}

}  // namespace

QStringList DumpWidgets() {
    QStringList lines;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        lines << QStringLiteral("window \"%1\"").arg(window->windowTitle());
        if (auto* shell = qobject_cast<frmShell*>(window)) {
            for (QAction* top : shell->menuBar()->actions()) {
                lines << QStringLiteral("menu ") + top->text();
                if (top->menu()) dumpMenu(lines, top->text(), top->menu());
            }
            // Buttons without data, such as separators, have no name to write and are left out.
            for (QAction* button : shell->tlbTools->actions())
                if (!button->data().toString().isEmpty())
                    lines << QStringLiteral("tool %1 %2").arg(button->data().toString(),
                                                              button->isEnabled() ? QStringLiteral("enabled")
                                                                                  : QStringLiteral("disabled"));
            lines << QStringLiteral("status \"%1\"").arg(shell->panel1->text());
            lines << QStringLiteral("bolt %1").arg(shell->BoltShown() ? "shown" : "hidden");
            // Tree windows are taken from frmTree's own list and are written as part of the shell.
            for (frmTree* tree : frmTree::Windows()) dumpTree(lines, *tree);
        }
        // These tests do not exclude each other: a modal QDialog is written by dumpDialog and then
        // again, control by control, by dumpControls.
        if (qobject_cast<QDialog*>(window)) dumpDialog(lines, window);
        if (window->isModal() || window->windowModality() != Qt::NonModal) dumpControls(lines, window);
        dumpLists(lines, window);
    }
    return lines;
}

// Draws the shell into a picture itself, so other windows lying over it do not appear. Returns
// false if there is no shell or the file cannot be written; the format is PNG whatever the file's
// ending.
bool SaveMainWindow(const QString& file) {
    frmShell* shell = frmShell::Instance();
    return shell && shell->grab().save(file, "PNG");
}
