/*
 * Builds the terminal's main window and keeps it in step with the application. The constructor
 * turns tables of command ids into actions; a triggered action hands its id to the application's
 * RunCommand, except for four that the window handles itself through the MDI area or the status
 * bar. UpdateUi runs on a 250 ms timer and when another screen window becomes active, and it pulls
 * enabling, check marks and counts from the application, so none of these has to be pushed here.
 * InitialShow reads the placement from the profile, and the first close writes it back.
 */
#include "terminal/mainframe.h"

#include <time.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

#include "terminal/termapp.h"
#include "terminal/termids.h"

using namespace term;

namespace {

// InitialShow reads and OnDestroy writes under this one section name; with a new name, placements
// already stored would no longer be found.
const QString kPlacement = QStringLiteral("Window Size");

// One row of a menu table. The text may carry a key name after a tab, which AddCommand cuts off.
struct CommandText {
    int id;
    const char* text;
    const char* prompt;  // status-bar prompt, then "\n" and the tool tip
};

}  // namespace

// The singular is for exactly 1, so 0 gives "0 Connections".
QString CMainFrame::ConnectionsText(int count) {
    return count == 1 ? QStringLiteral("1 Connection") : QStringLiteral("%1 Connections").arg(count);
}

QString CMainFrame::ScreensText(int shown, int all) {
    return QStringLiteral("%1 of %2 Screens displayed").arg(shown).arg(all);
}

// Hours above 12 lose 12 and midnight stays 0: (0, 5) gives "0:05 AM", (12, 5) gives "12:05 PM"
// and (15, 7) gives "3:07 PM".
QString CMainFrame::ClockText(int hour, int minute) {
    const int shown = hour == 0 ? 0 : hour > 12 ? hour - 12 : hour;
    return QString::asprintf("%d:%02d %s", shown, minute, hour < 12 ? "AM" : "PM");
}

// The order matters: the menus come first, because Action(id) finds an action once AddCommand has
// stored it, and UpdateUi comes last, because it needs the panes and the Edit and Window menus to
// exist.
CMainFrame::CMainFrame(CTerminalApp* app) : app_(app), mdi_(new QMdiArea(this)) {
    setObjectName(QStringLiteral("srvtermClass"));
    setWindowTitle(QString::fromLatin1(kAppTitle));
    setCentralWidget(mdi_);
    // A starting size that stands when InitialShow finds no usable rectangle; otherwise the saved
    // one replaces it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) setGeometry(screen->availableGeometry());

    // The menus of both menu resources; Edit and Window show only while a
    // screen window is open. Id 0 is a separator.
    const auto fill = [this](const QString& title, std::initializer_list<CommandText> commands) {
        QMenu* menu = menuBar()->addMenu(title);
        for (const CommandText& c : commands) {
            if (c.id == 0)
                menu->addSeparator();
            else
                AddCommand(menu, c.id, QString::fromLatin1(c.text), QString::fromLatin1(c.prompt));
        }
        return menu;
    };
    fill(QStringLiteral("&File"),
         {{ID_TRACE_START, "&Start Logging Messages...", "Start logging incoming message from a socket."},
          {ID_TRACE_STOP, "S&top logging messages", "Stop logging incoming messages."},
          {ID_LOG_NEW_SCREENS, "&Log data in newly opened screens", "Log all data from each screen that is opened to a file"},
          {ID_PREFERENCES, "&Preferences...", "Set user-specific preferences"},
          {0, "", ""},
          {ID_APP_EXIT, "E&xit", "Quit the application"}});
    editMenu_ = fill(QStringLiteral("&Edit"), {{ID_EDIT_UNDO, "&Undo\tCtrl+Z", ""},
                                               {0, "", ""},
                                               {ID_EDIT_CUT, "Cu&t\tCtrl+X", ""},
                                               {ID_EDIT_COPY, "&Copy\tCtrl+C", ""},
                                               {ID_EDIT_PASTE, "&Paste\tCtrl+V", ""}});
    fill(QStringLiteral("&Connection"), {{ID_CONNECT, "&Connect to server...", "Connect to a server\nConnect"},
                                         {ID_DISCONNECT, "&Disconnect...", "Disconnect from a server\nDisconnect"},
                                         {ID_SHOW_WINDOWS, "Show &Windows...", "Open PICI windows\nOpen windows"}});
    fill(QStringLiteral("&View"), {{ID_VIEW_STATUS_BAR, "&Status Bar", "Show or hide the status bar"}});
    windowMenu_ = fill(QStringLiteral("&Window"),
                       {{ID_WINDOW_CASCADE, "&Cascade", "Arrange windows so they overlap"},
                        {ID_WINDOW_TILE, "&Tile", "Arrange windows as non-overlapping tiles"},
                        {ID_WINDOW_ARRANGE, "&Arrange Icons", "Arrange icons at the bottom of the window"},
                        {ID_CLOSE_ALL, "Close A&ll Windows", "Close All Windows\nClose All"},
                        {ID_MINIMIZE_ALL, "&Minimize All Windows", "Minimize all windows\nMinimize All"},
                        {ID_RESTORE_ALL, "&Restore All WIndows", "Restore all windows\nRestore all"}});
    // The list of windows is rebuilt just before the menu opens, so titles and the active mark are
    // current without tracking changes in between.
    connect(windowMenu_, &QMenu::aboutToShow, this, &CMainFrame::FillWindowMenu);
    fill(QStringLiteral("&Help"), {{ID_APP_ABOUT, "&About RI Devadir Oradiri...",
                                    "Display program information, version number and copyright"}});
    // Must be set before the first UpdateUi, which copies the application's check state to
    // checkable actions.
    Action(ID_LOG_NEW_SCREENS)->setCheckable(true);
    QAction* statusBarAction = Action(ID_VIEW_STATUS_BAR);
    statusBarAction->setCheckable(true);

    // The window commands work on the MDI area; the others are the
    // application's.
    connect(Action(ID_WINDOW_CASCADE), &QAction::triggered, mdi_, &QMdiArea::cascadeSubWindows);
    connect(Action(ID_WINDOW_TILE), &QAction::triggered, mdi_, &QMdiArea::tileSubWindows);
    connect(Action(ID_WINDOW_ARRANGE), &QAction::triggered, this, &CMainFrame::ArrangeIcons);
    // Connected to toggled rather than triggered, so that the setChecked(true) below runs it too:
    // the action starts unchecked, and that call both ticks it and shows the bar.
    connect(statusBarAction, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    statusBarAction->setChecked(true);

    toolBar_ = addToolBar(QStringLiteral("Standard"));
    // saveState and restoreState recognise a tool bar by its object name; with another name a
    // stored ToolBarState would no longer apply to it.
    toolBar_->setObjectName(QStringLiteral("59392"));
    toolBar_->setIconSize(QSize(16, 16));
    QStyle* s = style();
    Action(ID_CONNECT)->setIcon(s->standardIcon(QStyle::SP_DriveNetIcon));
    Action(ID_DISCONNECT)->setIcon(s->standardIcon(QStyle::SP_DialogCloseButton));
    Action(ID_SHOW_WINDOWS)->setIcon(s->standardIcon(QStyle::SP_FileDialogDetailedView));
    Action(ID_CLOSE_ALL)->setIcon(s->standardIcon(QStyle::SP_TitleBarCloseButton));
    // The buttons are the same action objects as the menu entries, so enabling in UpdateUi reaches
    // both.
    toolBar_->addAction(Action(ID_CONNECT));
    toolBar_->addAction(Action(ID_DISCONNECT));
    toolBar_->addSeparator();
    toolBar_->addAction(Action(ID_SHOW_WINDOWS));
    toolBar_->addAction(Action(ID_CLOSE_ALL));

    // The panes are sized by their widest texts.
    const char* samples[3] = {"888 Connections", "888 of 888 Screens displayed", "12:33 PM"};
    // The index ties a sample, an id and a pane together, and UpdateUi and PaneTexts rely on the
    // same order: connections, screens, clock.
    const int ids[3] = {ID_CONNECTIONS_PANE, ID_SCREENS_PANE, ID_CLOCK_PANE};
    for (int i = 0; i < 3; ++i) {
        panes_[i] = new QLabel(this);
        panes_[i]->setObjectName(QString::number(ids[i]));
        panes_[i]->setAlignment(Qt::AlignCenter);
        panes_[i]->setMinimumWidth(panes_[i]->fontMetrics().horizontalAdvance(QString::fromLatin1(samples[i])) + 8);
        statusBar()->addPermanentWidget(panes_[i]);
    }
    statusBar()->setObjectName(QStringLiteral("59393"));
    statusBar()->showMessage(QStringLiteral("Ready"));

    // With command 0 the timer keeps ticking but sends nothing.
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (timerCommand_) app_->RunCommand(timerCommand_);
    });
    connect(&idle_, &QTimer::timeout, this, &CMainFrame::UpdateUi);
    // Without this, the menus would follow an opened or closed screen window only at the next idle
    // tick.
    connect(mdi_, &QMdiArea::subWindowActivated, this, &CMainFrame::UpdateUi);
    idle_.start(250);
    UpdateUi();
}

CMainFrame::~CMainFrame() {
    // The MDI area announces its last window going while it is destroyed,
    // after this object's own part is gone.
    mdi_->disconnect(this);
    idle_.stop();
    timer_.stop();
}

// Creates an action owned by the frame and files it under its id. "&Undo\tCtrl+Z" becomes the
// label "&Undo", and no shortcut is set from the rest. "Connect to a server\nConnect" gives the
// status tip "Connect to a server" and the tool tip "Connect"; with no second part, Qt derives the
// tool tip from the label.
QAction* CMainFrame::AddCommand(QMenu* menu, int id, const QString& text, const QString& prompt) {
    auto* action = new QAction(text.section(u'\t', 0, 0), this);
    action->setData(id);
    action->setObjectName(QString::number(id));
    const QString status = prompt.section(u'\n', 0, 0);
    const QString tip = prompt.section(u'\n', 1, 1);
    action->setStatusTip(status);
    if (!tip.isEmpty()) action->setToolTip(tip);
    // The constructor connects these four itself. UpdateUi skips the same four, so a further
    // command handled by the window belongs in both conditions.
    if (id != ID_WINDOW_CASCADE && id != ID_WINDOW_TILE && id != ID_WINDOW_ARRANGE && id != ID_VIEW_STATUS_BAR)
        connect(action, &QAction::triggered, this, [this, id] { app_->RunCommand(id); });
    menu->addAction(action);
    actions_.insert(id, action);
    return action;
}

void CMainFrame::UpdateUi() {
    for (auto it = actions_.begin(); it != actions_.end(); ++it) {
        const int id = it.key();
        if (id == ID_WINDOW_CASCADE || id == ID_WINDOW_TILE || id == ID_WINDOW_ARRANGE || id == ID_VIEW_STATUS_BAR)
            continue;
        it.value()->setEnabled(app_->IsCommandEnabled(id));
        // setChecked emits toggled but not triggered, so refreshing the mark does not run the
        // command again.
        if (it.value()->isCheckable()) it.value()->setChecked(app_->IsCommandChecked(id));
    }
    // Menu 129 while a screen window is open.
    const bool screens = !mdi_->subWindowList().isEmpty();
    // Hiding a menu's own action removes its title from the menu bar.
    editMenu_->menuAction()->setVisible(screens);
    windowMenu_->menuAction()->setVisible(screens);
    for (int id : {ID_WINDOW_CASCADE, ID_WINDOW_TILE, ID_WINDOW_ARRANGE}) Action(id)->setEnabled(screens);

    const auto [shown, all] = app_->ScreenCounts();
    panes_[0]->setText(ConnectionsText(static_cast<int>(app_->connections().size())));
    panes_[1]->setText(ScreensText(shown, all));
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    panes_[2]->setText(ClockText(local.tm_hour, local.tm_min));
}

QStringList CMainFrame::PaneTexts() const {
    return {panes_[0]->text(), panes_[1]->text(), panes_[2]->text()};
}

// Replaces the entries of the previous opening. windowList_ holds the separator as well as the
// window entries, so the fixed commands above them stay untouched.
void CMainFrame::FillWindowMenu() {
    for (QAction* a : windowList_) {
        windowMenu_->removeAction(a);
        delete a;
    }
    windowList_.clear();
    const auto windows = mdi_->subWindowList();
    if (!windows.isEmpty()) windowList_.append(windowMenu_->addSeparator());
    int n = 1;
    for (QMdiSubWindow* w : windows) {
        // The number doubles as the access key. The title is filled in last, so a "%1" inside it
        // is left as it is.
        QAction* a = windowMenu_->addAction(QStringLiteral("&%1 %2").arg(n++).arg(w->windowTitle()));
        a->setCheckable(true);
        a->setChecked(w == mdi_->activeSubWindow());
        connect(a, &QAction::triggered, this, [this, w] { mdi_->setActiveSubWindow(w); });
        windowList_.append(a);
    }
}

// Lines the minimized windows up from the left along the bottom edge. With a viewport 600 high and
// icons of 160 by 30, they go to (0, 570), (160, 570) and so on.
void CMainFrame::ArrangeIcons() {
    int x = 0;
    for (QMdiSubWindow* w : mdi_->subWindowList()) {
        if (!w->isMinimized()) continue;
        w->move(x, mdi_->viewport()->height() - w->height());
        x += w->width();
    }
}

// Starting a running timer restarts it with the new interval.
bool CMainFrame::StartTimer(int milliseconds) {
    timer_.start(milliseconds);
    return timer_.isActive();
}

void CMainFrame::StopTimer() { timer_.stop(); }

// A missing rectangle reads as an empty text and so yields no numbers; the window is then shown
// maximized, and the other saved values are not applied.
void CMainFrame::InitialShow() {
    const CAppProfile& profile = app_->profile();
    const QString rect = profile.GetProfileString(kPlacement, QStringLiteral("Rect"));
    const int iconic = profile.GetProfileInt(kPlacement, QStringLiteral("Iconic"), 0);
    const int maximized = profile.GetProfileInt(kPlacement, QStringLiteral("Maximized"), 0);
    // Four numbers separated by blanks (written "%04d %04d %04d %04d").
    const QStringList numbers = rect.split(u' ', Qt::SkipEmptyParts);
    bool valid = numbers.size() == 4;
    int n[4] = {};
    // The loop ends at the first part that is not a number. Parsing is decimal, so leading zeros
    // do no harm: "0010" is 10.
    for (int i = 0; valid && i < 4; ++i) n[i] = numbers[i].toInt(&valid);
    if (!valid) {
        showMaximized();
        return;
    }
    // The stored right and bottom lie one past the window, while QRect takes inclusive corners.
    // "0010 0020 0810 0620" gives a window of 800 by 600 at (10, 20).
    setGeometry(QRect(QPoint(n[0], n[1]), QPoint(n[2] - 1, n[3] - 1)));
    std::vector<uint8_t> state;
    if (profile.GetProfileBinary(kPlacement, QStringLiteral("ToolBarState"), state))
        restoreState(QByteArray(reinterpret_cast<const char*>(state.data()), static_cast<qsizetype>(state.size())));
    // Both flags are set together so that a window saved as minimized and maximized becomes
    // maximized again when it is opened.
    if (iconic)
        setWindowState(maximized ? Qt::WindowMinimized | Qt::WindowMaximized : Qt::WindowMinimized);
    else if (maximized)
        setWindowState(Qt::WindowMaximized);
    show();
}

void CMainFrame::BringForward() {
    // Clears just the minimized flag, so a maximized window comes back maximized.
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// Saves the placement once; the flag keeps a later close event from writing it again.
void CMainFrame::OnDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    CAppProfile& profile = app_->profile();
    // The size the window has when neither maximized nor minimized, so that the stored rectangle
    // is not that of the full screen.
    const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
    const Qt::WindowStates state = windowState();
    const int iconic = state & Qt::WindowMinimized ? 1 : 0;
    const int maximized = state & Qt::WindowMaximized ? 1 : 0;
    // QRect::right() is inclusive, hence the + 1 that InitialShow takes off again: left 10 and
    // width 800 give right() 809, stored as 0810.
    profile.WriteProfileString(kPlacement, QStringLiteral("Rect"),
                               QString::asprintf("%04d %04d %04d %04d", normal.left(), normal.top(),
                                                 normal.right() + 1, normal.bottom() + 1));
    profile.WriteProfileInt(kPlacement, QStringLiteral("Iconic"), iconic);
    profile.WriteProfileInt(kPlacement, QStringLiteral("Maximized"), maximized);
    const QByteArray bars = saveState();
    profile.WriteProfileBinary(kPlacement, QStringLiteral("ToolBarState"),
                               std::vector<uint8_t>(bars.begin(), bars.end()));
}

// The placement is saved before the screen windows close. Their answers are not looked at, so a
// screen window that stays open does not keep the frame from closing.
void CMainFrame::closeEvent(QCloseEvent* event) {
    OnDestroy();
    mdi_->closeAllSubWindows();
    QMainWindow::closeEvent(event);
}
