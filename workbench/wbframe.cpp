/*
 * Builds a multiple-document main window and routes its commands. AddCommand registers each menu
 * action under a numeric id, and a triggered action goes through RunCommand to the active child
 * window first and to the application last. UpdateUi recomputes which menus show, what is enabled
 * or checked and the clock text, from the child active at that moment; it runs once a second and
 * whenever the active child changes. The placement and toolbar layout are read from the profile by
 * InitialShowWindow and written back a single time by OnDestroy, on an accepted close or in the
 * destructor.
 */
#include "workbench/wbframe.h"

#include <ctime>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbids.h"
#include "workbench/wbreport.h"
#include "workbench/wbserver.h"
#include "workbench/wbtapes.h"

namespace {

// Profile section shared by InitialShowWindow and OnDestroy; both must use the same name or the
// saved placement is not found again.
const QString kPlacement = QStringLiteral("Window Size");

// One row of a menu table. A separator row has null texts, so the loops test the id before they
// touch text or prompt.
struct MenuItem {
    int id;  // 0: a separator
    const char* text;
    const char* prompt;
};

// The server window's own menus. Their commands belong to the server
// view; the ones it does not take stay disabled, as the class library
// leaves commands that nobody handles.
const MenuItem kServerMenu[] = {
    {32774, "&Volumes...", "Show the file volumes on this TS"},
    {32776, "&Dir Tree...", "Show TS's directory tree (for what it's worth)"},
    {0, nullptr, nullptr},
    {32794, "&New Source...", "Allow replication from a selected server"},
    {32781, "De&lete Source...", "Stop replicating from selected source"},
    {32804, "&Target servers...", "Edit target server list"},
    {0, nullptr, nullptr},
    {32782, "Job &Logs...", "Show historical jobs on this TS"},
    {32785, "&Alerts...", "Show Alerts for the TS"},
    {32790, "Alert &Configuration...", "Show Alert Configuration for TS"},
    {0, nullptr, nullptr},
    {32788, "Server &Info...", "Show global information from the TS"},
};
const MenuItem kHoldfastMenu[] = {
    {32800, "&Tape Inventory", "Manage tape inventory"},
    {32813, "&Cache parameters...", "View and modify the disk cache parameters"},
    {0, nullptr, nullptr},
    {32795, "&Restore...", "Restore data stored on this server"},
    {32812, "Restore Re&gistry...", "Restores a registry"},
    {32796, "&Import...", "Adds data from a tape to the holdfast"},
    {32798, "&Media Compaction...", "Initiate a Media Compaction Job"},
    {0, nullptr, nullptr},
    {32797, "&Holdfast recovery...", "Manage holdfast recovery"},
    {32815, "De&lete System or Volume from Catalog...", "Remove obsolete information from catalog"},
    {0, nullptr, nullptr},
    {32816, "&Get Report", "Generate a report and display it"},
    {32817, "Con&figure Report...", "Set the daily report configuration"},
};
const MenuItem kMicroMenu[] = {
    {32778, "&Open Scan...", "Open file scan"},
    {32779, "Find &Next Item...\tF3", "Find next item in an open scan"},
    {32780, "&Close Scan...", "Close a file scan"},
    {0, nullptr, nullptr},
    {32787, "Lookup PP by ID...", "Lookup the platform pair by ID"},
};

}  // namespace

// The order of the steps matters: the menus come first because the toolbar and the hover
// connections look actions up by id, and the first UpdateUi comes last because it dereferences the
// menus, the toolbar, the panes and the registered actions.
CMainFrame::CMainFrame(CWorkbenchApp* app) : app_(app), mdi_(new QMdiArea(this)) {
    setObjectName(QStringLiteral("KorrindSystemsOBJBENCH_"));
    setWindowTitle(QStringLiteral("objbench"));
    setCentralWidget(mdi_);
    // The list of child windows is kept in order of last activation instead of creation.
    mdi_->setActivationOrder(QMdiArea::ActivationHistoryOrder);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    AddCommand(file, wb::ID_SETTINGS, QStringLiteral("&Settings..."), QStringLiteral("Edit preferences and app settings"));
    AddCommand(file, wb::ID_SERVER_LIST, QStringLiteral("Ser&ver List"), QStringLiteral("Show server list"));
    file->addSeparator();
    AddCommand(file, wb::ID_LIB_SETTINGS, QStringLiteral("&OB library settings..."),
               QStringLiteral("View and edit OB library non-permanent settings"));
    file->addSeparator();
    AddCommand(file, wb::ID_APP_EXIT, QStringLiteral("E&xit"), QStringLiteral("Quit the application"));

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    QAction* toolbar = AddCommand(view, wb::ID_VIEW_TOOLBAR, QStringLiteral("&Toolbar"), QString());
    QAction* statusbar = AddCommand(view, wb::ID_VIEW_STATUS_BAR, QStringLiteral("&Status Bar"), QString());
    toolbar->setCheckable(true);
    statusbar->setCheckable(true);

    // The two tables have different lengths, 12 and 13 rows, so as arrays they are different
    // types. Inside the tuples they decay to pointers, which lets one loop take both but loses the
    // length; that is why std::size travels along.
    for (auto [title, items, count] :
         {std::tuple{"&Server", kServerMenu, std::size(kServerMenu)}, std::tuple{"&Holdfast", kHoldfastMenu, std::size(kHoldfastMenu)}}) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(title));
        for (size_t i = 0; i < count; ++i) {
            if (!items[i].id) {
                menu->addSeparator();
                continue;
            }
            AddCommand(menu, items[i].id, QString::fromLatin1(items[i].text), QString::fromLatin1(items[i].prompt));
            // UpdateUi walks this list to enable or disable the items, so an id left out of it
            // would keep the enabled state it was created with.
            serverCommands_ << items[i].id;
        }
        serverMenus_ << menu;
    }
    QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
    // The tape-library sheet is not part of this build.
    AddCommand(tools, wb::ID_RESTORE_WIZARD, QStringLiteral("&Restore Wizard..."), QStringLiteral("Restore wizard"));
    // The id is put into neither serverCommands_ nor tapeCommands_, so the periodic UpdateUi does
    // not enable the item again.
    AddCommand(tools, wb::ID_TAPE_MANAGER, QStringLiteral("&Tape Library Manager..."),
               QStringLiteral("Tape Library Manager"))
        ->setEnabled(false);
    QMenu* micro = menuBar()->addMenu(QStringLiteral("&Micro"));
    for (const MenuItem& item : kMicroMenu) {
        if (!item.id) {
            micro->addSeparator();
            continue;
        }
        QAction* action = AddCommand(micro, item.id, QString::fromLatin1(item.text), QString::fromLatin1(item.prompt));
        // The "\tF3" in the item's text only displays the key; the shortcut has to be set on the
        // action for F3 to work.
        if (item.id == wb::ID_FIND_NEXT) action->setShortcut(QKeySequence(Qt::Key_F3));
        serverCommands_ << item.id;
    }
    serverMenus_ << micro;
    // The tape inventory's and the report window's own menus.
    tapeMenu_ = menuBar()->addMenu(QStringLiteral("&Tape"));
    for (const auto& [id, text] : CTapeView::MenuItems()) {
        if (!id) {
            tapeMenu_->addSeparator();
            continue;
        }
        QAction* action = AddCommand(tapeMenu_, id, QString::fromLatin1(text), QString());
        // Only these three items can carry a check mark. UpdateUi calls setChecked for the whole
        // tape list, which shows nothing on an item that is not checkable.
        action->setCheckable(id == CTapeView::ID_TAPES_VIEW || id == CTapeView::ID_SETS_VIEW ||
                             id == CTapeView::ID_SHOW_EXPIRED);
        tapeCommands_ << id;
    }
    reportMenu_ = menuBar()->addMenu(QStringLiteral("&Report"));
    AddCommand(reportMenu_, CReportView::ID_REFRESH, QStringLiteral("&Refresh"), QString());
    AddCommand(reportMenu_, CReportView::ID_PROPERTIES, QStringLiteral("&Properties..."), QString());
    windowMenu_ = menuBar()->addMenu(QStringLiteral("&Window"));
    AddCommand(windowMenu_, wb::ID_WINDOW_CASCADE, QStringLiteral("&Cascade"), QString());
    AddCommand(windowMenu_, wb::ID_WINDOW_TILE, QStringLiteral("&Tile"), QString());
    AddCommand(windowMenu_, wb::ID_WINDOW_ARRANGE, QStringLiteral("&Arrange Icons"), QString());
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    AddCommand(help, wb::ID_APP_ABOUT, QStringLiteral("&About objbench..."),
               QStringLiteral("Display program information, version number and copyright"));

    toolBar_ = addToolBar(QStringLiteral("Toolbar"));
    // saveState and restoreState identify a toolbar by its object name. Changing this name makes a
    // stored "BarState" no longer apply to the toolbar.
    toolBar_->setObjectName(QString::number(wb::IDR_MAINFRAME));
    toolBar_->setIconSize(QSize(16, 15));
    // Action returns null for an id that was not registered, and the result is used unchecked
    // here, so both commands must already have gone through AddCommand.
    Action(wb::ID_SERVER_LIST)->setIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
    Action(wb::ID_APP_ABOUT)->setIcon(style()->standardIcon(QStyle::SP_MessageBoxQuestion));
    toolBar_->addAction(Action(wb::ID_SERVER_LIST));
    toolBar_->addSeparator();
    toolBar_->addAction(Action(wb::ID_APP_ABOUT));

    // Panes 1 and 2 are as wide as the designed texts that size them.
    for (int i = 0; i < 3; ++i) panes_[i] = new QLabel(statusBar());
    panes_[0]->setText(QStringLiteral("Ready"));
    const QFontMetrics metrics(statusBar()->font());
    panes_[1]->setObjectName(QString::number(wb::ID_PANE_RPC));
    panes_[1]->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("Edit Alert Configuration for the source server")));
    panes_[2]->setObjectName(QString::number(wb::ID_PANE_CLOCK));
    panes_[2]->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("Edit Alert Configuration for the target server")));
    // The stretch of 1 gives the message pane the spare width. The other two are permanent
    // widgets, which sit at the right and are not covered by temporary status messages.
    statusBar()->addWidget(panes_[0], 1);
    statusBar()->addPermanentWidget(panes_[1]);
    statusBar()->addPermanentWidget(panes_[2]);
    // Covers the actions registered so far, so a command added after this loop would not show its
    // prompt. Hovering an item with an empty prompt, such as those of the Window menu, blanks the
    // pane.
    for (QAction* action : actions_)
        connect(action, &QAction::hovered, this, [this, action] { panes_[0]->setText(action->statusTip()); });

    // The class library's document keys, which no menu item shows: open
    // and save have nothing to do here.
    for (auto [id, key] : {std::pair{wb::ID_FILE_NEW, Qt::Key_N}, std::pair{wb::ID_FILE_OPEN, Qt::Key_O},
                           std::pair{wb::ID_FILE_SAVE, Qt::Key_S}}) {
        // These actions bypass AddCommand: they are not entered in actions_, get no prompt and do
        // not reach RunCommand. Adding them to the window is what makes their keys work.
        auto* action = new QAction(this);
        action->setObjectName(QString::number(id));
        action->setShortcut(QKeySequence(Qt::CTRL | key));
        addAction(action);
        if (id == wb::ID_FILE_NEW) connect(action, &QAction::triggered, this, &CMainFrame::OnFileNew);
    }
    // The check state drives the bars' visibility, while UpdateUi sets the check state from the
    // visibility. The two settle because toggled is emitted only when the state really changes.
    connect(toolbar, &QAction::toggled, toolBar_, &QToolBar::setVisible);
    connect(statusbar, &QAction::toggled, statusBar(), &QStatusBar::setVisible);
    connect(mdi_, &QMdiArea::subWindowActivated, this, [this] { UpdateUi(); });
    connect(&idle_, &QTimer::timeout, this, &CMainFrame::UpdateUi);
    // The clock shows whole minutes, so a tick each second keeps it about a second behind at
    // worst. The tick also picks up enabling changes inside a child window that come without a
    // change of the active window.
    idle_.start(1000);
    UpdateUi();
}

// Covers a frame that is destroyed without an accepted close; after one, the call returns at once.
// The application object must still exist here, because the placement is written through its
// profile.
CMainFrame::~CMainFrame() { OnDestroy(); }

// Creates the action, names it by its id and connects it. The id must be unique: a second insert
// under the same id replaces the first in actions_, and Action would then find only the later
// item.
QAction* CMainFrame::AddCommand(QMenu* menu, int id, const QString& text, const QString& prompt) {
    auto* action = menu->addAction(text);
    action->setObjectName(QString::number(id));
    action->setStatusTip(prompt);
    actions_.insert(id, action);
    connect(action, &QAction::triggered, this, [this, id] {
        switch (id) {
        // A click has already flipped the check mark of these two, and the toggled connections
        // made in the constructor show or hide the bar, so nothing is left to run.
        case wb::ID_VIEW_TOOLBAR:
        case wb::ID_VIEW_STATUS_BAR: break;
        case wb::ID_WINDOW_CASCADE: mdi_->cascadeSubWindows(); break;
        case wb::ID_WINDOW_TILE: mdi_->tileSubWindows(); break;
        case wb::ID_WINDOW_ARRANGE: break;  // no icon arrangement of its own
        default: RunCommand(id); break;
        }
    });
    return action;
}

// Asks in a fixed order: a server view, then another child that implements CChildCommands, then
// the application. Without an active child both casts are skipped and the command goes straight to
// the application.
bool CMainFrame::RunCommand(int id) {
    QMdiSubWindow* active = mdi_->activeSubWindow();
    if (auto* view = active ? qobject_cast<CTView*>(active->widget()) : nullptr; view && CTView::Handles(id)) {
        view->OnCommand(id);
        return true;
    }
    if (auto* child = active ? dynamic_cast<CChildCommands*>(active->widget()) : nullptr; child && child->Handles(id)) {
        // A command that the child owns but has disabled ends here. It is not passed on, so the
        // application cannot run it in the child's place.
        if (!child->IsCommandEnabled(id)) return false;
        child->OnCommand(id);
        return true;
    }
    return app_->RunCommand(id);
}

// Derives everything afresh from the active child and keeps no state between calls, so it can be
// called at any time once the constructor has built the widgets.
void CMainFrame::UpdateUi() {
    // Menu 129 belongs to server windows; the others show menu 128's.
    QMdiSubWindow* active = mdi_->activeSubWindow();
    const bool server = active && qobject_cast<CTView*>(active->widget());
    for (QMenu* menu : serverMenus_) menu->menuAction()->setVisible(server);
    // Items are disabled as well as hidden with their menu when no server window is active, which
    // also turns off the F3 key of Find Next.
    for (int id : serverCommands_) Action(id)->setEnabled(server && CTView::Handles(id));
    auto* tapes = active ? qobject_cast<CTapeView*>(active->widget()) : nullptr;
    tapeMenu_->menuAction()->setVisible(tapes);
    for (int id : tapeCommands_) {
        // The null test comes first, so without an active tape view the items are disabled and
        // unchecked and the view is not asked.
        Action(id)->setEnabled(tapes && tapes->IsCommandEnabled(id));
        Action(id)->setChecked(tapes && tapes->IsCommandChecked(id));
    }
    const bool report = active && qobject_cast<CReportView*>(active->widget());
    reportMenu_->menuAction()->setVisible(report);
    for (int id : {CReportView::ID_REFRESH, CReportView::ID_PROPERTIES}) Action(id)->setEnabled(report);
    windowMenu_->menuAction()->setVisible(true);
    // While the frame itself is hidden its bars report not visible as well. Without the second
    // test, the UpdateUi call in the constructor would leave the items unchecked, and a later one
    // before the first show could uncheck them and so hide the bars for good.
    Action(wb::ID_VIEW_TOOLBAR)->setChecked(toolBar_->isVisible() || !isVisible());
    Action(wb::ID_VIEW_STATUS_BAR)->setChecked(statusBar()->isVisible() || !isVisible());
    panes_[1]->setEnabled(true);
    panes_[2]->setText(ClockText());
}

// The form of "%x" and its encoding follow the C locale settings, hence the conversion from the
// local 8-bit encoding. Should the text not fit the buffer, strftime returns 0 and the pane is
// empty.
QString CMainFrame::ClockText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%x %H:%M", &local);
    return QString::fromLocal8Bit(text, static_cast<qsizetype>(n));
}

// A null pointer clears the pane, whereas a pointer to an empty string still shows the "RPC: "
// prefix.
void CMainFrame::SetRpcPaneText(const QString* text) {
    panes_[1]->setText(text ? QStringLiteral("RPC: ") + *text : QString());
    // setText only schedules painting for the event loop. Painting now makes the text appear even
    // if the caller goes on to block the window thread.
    panes_[1]->repaint();
}

QStringList CMainFrame::PaneTexts() const { return {panes_[0]->text(), panes_[1]->text(), panes_[2]->text()}; }

// Describes the menus as they stand after the last UpdateUi. Hidden top-level menus and separators
// are left out, and submenus are not descended into. The tape library item, for example, gives
// "&Tools: &Tape Library Manager... [disabled]".
QStringList CMainFrame::MenuLines() const {
    QStringList lines;
    for (QAction* top : menuBar()->actions()) {
        if (!top->isVisible() || !top->menu()) continue;
        for (QAction* item : top->menu()->actions()) {
            if (item->isSeparator()) continue;
            lines << QStringLiteral("%1: %2%3%4")
                         .arg(top->text(), item->text(), item->isEnabled() ? QString() : QStringLiteral(" [disabled]"),
                              item->isCheckable() && item->isChecked() ? QStringLiteral(" [checked]") : QString());
        }
    }
    return lines;
}

QStringList CMainFrame::DocumentNames() {
    return {QStringLiteral("Objbench"), QStringLiteral("JobStatus"), QStringLiteral("Tape"),
            QStringLiteral("TapeDetails"), QStringLiteral("Report")};
}

// The dialog lives on the stack and owns its widgets, so all of them go when the function returns.
// Its result is not looked at: OK, a double click and Cancel end alike.
void CMainFrame::OnFileNew() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("New"));
    dialog.setObjectName(QString::number(wb::IDD_NEW_TYPE));
    dialog.setProperty("templateId", wb::IDD_NEW_TYPE);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("&New"), &dialog));
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("100"));
    list->addItems(DocumentNames());
    list->setCurrentRow(0);
    layout->addWidget(list);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    box->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    box->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    layout->addWidget(box);
    // Every document type refuses an empty document: nothing opens.
    UiSeam().RunDialog(dialog);
}

// The fields written by OnDestroy start at 0, 5, 10 and 15 as long as each value takes at most
// four characters, sign included. For "0010 0020 0810 0620" and position 5 the remaining text is
// "0020 0810 0620", and atoi stops at the blank and gives 20. Past the end the text is empty and
// the result is 0.
int CMainFrame::PlacementNumber(const QString& text, int position) {
    // A stored text may be shorter than the four fields: a position past
    // its end reads nothing.
    const QByteArray bytes = text.mid(position).toLatin1();
    return std::atoi(bytes.constData());
}

// The caller's state counts only when no "Rect" is stored; otherwise the stored flags decide and
// it is ignored.
void CMainFrame::InitialShowWindow(Qt::WindowState state) {
    const CAppProfile& profile = app_->profile();
    const QString rect = profile.GetProfileString(kPlacement, QStringLiteral("Rect"));
    if (rect.isEmpty()) {
        setWindowState(state);
        show();
        return;
    }
    const int iconic = profile.GetProfileInt(kPlacement, QStringLiteral("Iconic"), 0);
    const int maximized = profile.GetProfileInt(kPlacement, QStringLiteral("Maximized"), 0);
    // The stored right and bottom lie one past the window, while QRect counts its last column and
    // row as inside. "0010 0020 0810 0620" becomes left 10, top 20, right 809, bottom 619, which
    // is 800 by 600.
    const QRect normal(QPoint(PlacementNumber(rect, 0), PlacementNumber(rect, 5)),
                       QPoint(PlacementNumber(rect, 10) - 1, PlacementNumber(rect, 15) - 1));
    // Set before the window state, so that a window opening maximized or minimized has this
    // rectangle to go back to.
    setGeometry(normal);
    std::vector<uint8_t> bars;
    if (profile.GetProfileBinary(QStringLiteral("objbench"), QStringLiteral("BarState"), bars))
        restoreState(QByteArray(reinterpret_cast<const char*>(bars.data()), static_cast<qsizetype>(bars.size())));
    // Both flags can be stored together. Keeping both opens the window minimized and lets it
    // return to maximized instead of to its normal size.
    if (iconic)
        setWindowState(maximized ? Qt::WindowMinimized | Qt::WindowMaximized : Qt::WindowMinimized);
    else if (maximized)
        setWindowState(Qt::WindowMaximized);
    else
        setWindowState(Qt::WindowNoState);
    show();
}

void CMainFrame::BringForward() {
    // Clears only the minimized flag, so a window that was maximized before comes back maximized.
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// Ignoring the event keeps the window open with nothing saved or closed, so the user can simply
// try again later. On the accepted path the placement is saved before the child windows are
// closed.
void CMainFrame::closeEvent(QCloseEvent* event) {
    if (!app_->IsIdle()) {
        UiSeam().MessageBox(this,
                            QStringLiteral("Not safe to exit in the middle of a server operation -- please try again "
                                           "when no RPC server is displayed in the status bar"),
                            QMessageBox::NoIcon);
        event->ignore();
        return;
    }
    OnDestroy();
    mdi_->closeAllSubWindows();
    event->accept();
}

void CMainFrame::OnDestroy() {
    // An accepted close and the destructor both lead here. The first call wins; moves or state
    // changes after it are not stored.
    if (destroyed_) return;
    destroyed_ = true;
    CAppProfile& profile = app_->profile();
    // For a maximized or minimized window the normal geometry is the size to return to, not the
    // current one. When Qt has none to offer, the current geometry is used.
    const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
    const Qt::WindowStates state = windowState();
    const int iconic = state & Qt::WindowMinimized ? 1 : 0;
    const int maximized = state & Qt::WindowMaximized ? 1 : 0;
    // Must stay in step with PlacementNumber and InitialShowWindow: four zero-padded fields parted
    // by single blanks, with right and bottom raised by one. A right edge of 809 is stored as 0810
    // and read back as 809.
    profile.WriteProfileString(kPlacement, QStringLiteral("Rect"),
                               QString::asprintf("%04d %04d %04d %04d", normal.left(), normal.top(),
                                                 normal.right() + 1, normal.bottom() + 1));
    profile.WriteProfileInt(kPlacement, QStringLiteral("Iconic"), iconic);
    profile.WriteProfileInt(kPlacement, QStringLiteral("Maximized"), maximized);
    const QByteArray bars = saveState();
    profile.WriteProfileBinary(QStringLiteral("objbench"), QStringLiteral("BarState"),
                               std::vector<uint8_t>(bars.begin(), bars.end()));
}
