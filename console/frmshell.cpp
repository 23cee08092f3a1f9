/*
 * Builds the console's main window: an MDI area for tree windows, a menu bar and toolbar made from
 * static tables, and a status line that clears itself. Most commands are verb strings handed to
 * frmHelper's Tool, while the window handles layout, visibility and closing itself. Construction
 * only builds the widgets; MDIForm_Load must follow to place the window, discover servers and open
 * the first tree. Closing runs the other way: closeEvent closes the children first, then
 * MDIForm_Unload saves the placement and quits the application.
 */
#include "console/frmshell.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <string_view>
#include <vector>

#include "ax/axsys.h"
#include "console/consoleseam.h"
#include "console/frmexiting.h"
#include "console/frmhelper.h"
#include "console/frmtree.h"
#include "console/frmwait.h"
#include "console/frmwizards.h"
#include "console/holdfast.h"
#include "console/shellimages.h"
#include "terminal/uiseam.h"

namespace {

// Does not own the window: the constructor sets it and the destructor clears it.
frmShell* instance = nullptr;

// One row of the menu table: an item with its designed name, or a
// separator (no name), or the start of a menu (no verb, top set).
struct MenuRow {
    const char* caption;
    const char* name;
    const char* verb;  // nullptr: the item acts itself
    const char* shortcut = nullptr;
};

struct MenuDef {
    const char* caption;
    const char* name;
    // Kept in display order, separators included.
    std::vector<MenuRow> rows;
};

// buildMenus recognises a separator by its null name.
const MenuRow kSep{nullptr, nullptr, nullptr};

// The table is built on the first call and kept from then on. The names become object names that
// other code here looks up with findChild, so renaming a row means changing those lookups too.
// Verbs may repeat: "bwizard" stands under both Actions and Tools.
const std::vector<MenuDef>& menus() {
    static const std::vector<MenuDef> table{
        {"&File", "mnuFile",
         {{"&System List...", "itmFileSystemList", "server list"},
          {"&Import...", "itmFileImport", "import"},
          {"&Export...", "itmFileExport", "export"},
          kSep,
          {"Print Se&tup...", "itmFilePrintSetup", "print setup"},
          {"&Print...", "itmFilePrint", "print dialog", "Ctrl+P"},
          kSep,
          {"P&roperties...", "itmFileProperties", "properties"},
          kSep,
          {"E&xit", "itmFileExit", nullptr}}},
        {"&Edit", "mnuEdit", {{"&Copy", "itmEditCopy", "copy", "Ctrl+C"}}},
        {"&View", "mnuView",
         {{"Show &Toolbar", "itmViewToolbar", nullptr},
          {"Show &Status Bar", "itmViewStatusBar", nullptr},
          {"Show S&cope Pane", "itmViewScope", "scope"},
          {"Show &Description Bar", "itmViewDescription", "description"},
          kSep,
          {"&Quillbank Assistant", "itmViewWizard", nullptr}}},
        {"&Actions", "mnuActions",
         {{"New &Backup Policy...", "itmActionsBackup", "bwizard"},
          {"New &Script Policy...", "itmActionsScript", "new"},
          kSep,
          {"&Details...", "itmActionsDetails", "open"},
          {"&Open Log...", "itmActionsLog", nullptr},
          kSep,
          {"&Manage Catalog...", "itmActionsCatalog", "edit"},
          kSep,
          {"De&lete", "itmActionsDelete", "delete"},
          {"Re&name...", "itmActionsRename", "rename"},
          kSep,
          {"&Run Now", "itmActionsRun", "runnow"},
          {"&Cancel", "itmActionsCancel", "stop"},
          kSep,
          {"&Enable", "itmActionsEnable", "disable"},
          {"Dis&able", "itmActionsDisable", "disable"},
          kSep,
          {"Commit &Transaction", "itmActionsCommit", "commit"}}},
        {"Ta&pe", "mnuTape",
         {{"Mark Tape as &Lost", "itmTapeLost", "lost"},
          {"Mark Tape as &Found", "itmTapeFound", "found"},
          {"&Expire Now", "itmTapeExpire", "recycle"},
          {"&Never Expire", "itmTapePermanent", "permanent"},
          kSep,
          {"&Import Tape into Catalog", "itmTapeImport", "import"}}},
        {"&Tools", "mnuTools",
         {{"&Backup Wizard...", "itmToolsBackup", "bwizard"},
          {"&Restore Wizard...", "itmToolsRestore", "rwizard"},
          {"&Tape Library Manager...", "itmToolsLibrary", "twizard"}}},
        {"&Window", "mnuWindow",
         {{"&New Window", "itmWindowNewSystem", nullptr},
          kSep,
          {"&Refresh", "itmWindowRefresh", "refresh", "F5"},
          kSep,
          {"Tile &Horizontally", "itmWindowTileHoriz", nullptr},
          {"Tile &Vertically", "itmWindowTileVert", nullptr},
          {"&Cascade", "itmWindowCascade", nullptr},
          {"&Arrange Icons", "itmWindowArrange", nullptr},
          kSep,
          {"Close Al&l", "itmWindowCloseAll", nullptr}}},
        {"&Help", "mnuHelp",
         {{"&Contents and Index", "itmHelpContents", "help"},
          {"Korrind Systems on the &Web...", "itmHelpSupport", nullptr},
          kSep,
          {"&About Quillbank Management Console", "itmHelpAbout", nullptr}}},
    };
    return table;
}

// The key serves as both the action's object name and the verb passed to Tool. The image is a
// separate name: "bwizard" shows the "backup" picture.
struct ToolButton {
    const char* key;
    const char* tip;
    const char* image;
};

const ToolButton kButtons[] = {
    {"servers", "New Window", "server"},      {"print", "Print", "print"},
    {"help", "Contents and Index", "help"},   {"properties", "Properties", "properties"},
    {"upone", "Up One Level", "upone"},       {"bwizard", "Backup Wizard", "backup"},
    {"rwizard", "Restore Wizard", "restore"}, {"twizard", "Tape Library Manager", "library"},
};

}  // namespace

// Null before the shell is constructed and after it is destroyed, so callers must allow for that.
frmShell* frmShell::Instance() { return instance; }

frmShell::frmShell() {
    instance = this;
    setObjectName(QStringLiteral("frmShell"));
    setWindowIcon(ShellImage(QStringLiteral("server")));
    mdi = new QMdiArea(this);
    mdi->setObjectName(QStringLiteral("mdi"));
    setCentralWidget(mdi);
    // Each tree window keeps its own current server across activations.
    connect(mdi, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* window) {
        // A null window, or a child that is not a tree, gives null here: the old tree is then
        // deactivated and no other is activated.
        auto* next = window ? qobject_cast<frmTree*>(window->widget()) : nullptr;
        if (next == activeTree_) return;
        // The old tree is deactivated before the new one is activated, so the two are not active
        // together.
        if (activeTree_) activeTree_->Form_Deactivate();
        activeTree_ = next;
        if (next) next->Form_Activate();
    });
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPointSizeF(8.25);
    StatusBar->setFont(tahoma);
    panel1 = new QLabel(StatusBar);
    panel1->setObjectName(QStringLiteral("panel1"));
    StatusBar->addWidget(panel1, 1);
    setStatusBar(StatusBar);
    tmrTimer = new QTimer(this);
    tmrTimer->setObjectName(QStringLiteral("tmrTimer"));
    // An empty text makes status() clear the panel and stop the timer, so the repeating timer
    // fires once per message.
    connect(tmrTimer, &QTimer::timeout, this, [this] { status(QString()); });
    buildMenus();
    buildToolbar();
    resize(640, 480);
}

frmShell::~frmShell() {
    // The child windows go before the area that lays them out, and no
    // activation is reported while they go.
    disconnect(mdi, nullptr, this, nullptr);
    // subWindowList() returns a copy, so deleting windows does not disturb the loop.
    for (QMdiSubWindow* window : mdi->subWindowList()) delete window;
    if (instance == this) instance = nullptr;
}

// Works in two passes: the first creates the items and connects those that have a verb, the second
// finds the others by name and connects them to the shell's own actions. A new row without a verb
// does nothing until it is connected in the second pass.
void frmShell::buildMenus() {
    for (const MenuDef& def : menus()) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(def.caption));
        menu->setObjectName(QString::fromLatin1(def.name));
        for (const MenuRow& row : def.rows) {
            if (!row.name) {
                menu->addSeparator();
                continue;
            }
            QAction* item = menu->addAction(QString::fromLatin1(row.caption));
            item->setObjectName(QString::fromLatin1(row.name));
            if (row.shortcut) item->setShortcut(QKeySequence(QString::fromLatin1(row.shortcut)));
            if (row.verb) {
                const QString verb = QString::fromLatin1(row.verb);
                // The helper is fetched when the item is triggered, not while the menus are being
                // built.
                connect(item, &QAction::triggered, this, [verb] { frmHelper::Get().Tool(verb); });
            }
        }
        // The window list changes at run time, so it is refilled each time this menu is about to
        // open. Comparing through string_view compares the text, not the pointers.
        if (def.name == std::string_view("mnuWindow"))
            connect(menu, &QMenu::aboutToShow, this, [this, menu] { fillWindowList(menu); });
    }
    // Gives null for an unknown name, and the result is used unchecked below, so each name must
    // exist in the menu table.
    auto item = [this](const char* name) { return findChild<QAction*>(QString::fromLatin1(name)); };
    item("itmFileExport")->setVisible(false);
    for (const char* name : {"itmViewToolbar", "itmViewStatusBar", "itmViewScope", "itmViewDescription"}) {
        item(name)->setCheckable(true);
        // setChecked() does not emit triggered, so setting the initial mark runs no command.
        item(name)->setChecked(true);
    }
    // Scope and description keep their check marks as designed; the
    // dispatcher's verbs act on the tree window.
    connect(item("itmFileExit"), &QAction::triggered, this, &QWidget::close);
    // The toolbar is built after the menus; tlbTools is read only when the item is triggered, when
    // it already exists.
    connect(item("itmViewToolbar"), &QAction::triggered, this, [this](bool on) { tlbTools->setVisible(on); });
    connect(item("itmViewStatusBar"), &QAction::triggered, this, [this](bool on) { StatusBar->setVisible(on); });
    connect(item("itmViewWizard"), &QAction::triggered, this, [] { frmWizards::Open(); });
    connect(item("itmActionsLog"), &QAction::triggered, this, [this] {
        // The verb is chosen at the moment of the click: "log" when the active node's image is
        // "jobs", otherwise "open".
        frmHelper::Get().Tool(ActiveNodeImage() == QStringLiteral("jobs") ? QStringLiteral("log") : QStringLiteral("open"));
    });
    connect(item("itmWindowNewSystem"), &QAction::triggered, this, [this] { NewWindow(); });
    connect(item("itmWindowTileHoriz"), &QAction::triggered, this, [this] { Arrange(1); });
    connect(item("itmWindowTileVert"), &QAction::triggered, this, [this] { Arrange(2); });
    connect(item("itmWindowCascade"), &QAction::triggered, this, [this] { Arrange(0); });
    connect(item("itmWindowArrange"), &QAction::triggered, this, [this] { Arrange(3); });
    connect(item("itmWindowCloseAll"), &QAction::triggered, mdi, &QMdiArea::closeAllSubWindows);
    connect(item("itmHelpSupport"), &QAction::triggered, this, [this] { Holdfast::OpenWebPage(this); });
    connect(item("itmHelpAbout"), &QAction::triggered, this, [this] { About(); });
}

void frmShell::buildToolbar() {
    tlbTools = addToolBar(QStringLiteral("tlbTools"));
    tlbTools->setObjectName(QStringLiteral("tlbTools"));
    tlbTools->setMovable(false);
    for (const ToolButton& b : kButtons) {
        QAction* button = tlbTools->addAction(ShellImage(QString::fromLatin1(b.image)), QString::fromLatin1(b.tip));
        const QString key = QString::fromLatin1(b.key);
        button->setObjectName(key);
        button->setData(key);
        button->setToolTip(QString::fromLatin1(b.tip));
        connect(button, &QAction::triggered, this, [key] {
            // Lets pending events, such as the button's repaint, run before a verb that may take
            // long.
            QApplication::processEvents();
            frmHelper::Get().Tool(key);
        });
    }
    // The indicator stands at the toolbar's right end.
    auto* spacer = new QWidget(tlbTools);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    tlbTools->addWidget(spacer);
    picBolt = new QLabel(tlbTools);
    picBolt->setObjectName(QStringLiteral("picBolt"));
    picBolt->setToolTip(QStringLiteral("Communicating"));
    picBolt->setPixmap(ShellImage(QStringLiteral("bolt")).pixmap(16, 16));
    picBolt->setContentsMargins(0, 0, 6, 0);
    // A widget in a toolbar is shown and hidden through its action, so the action is kept for
    // ShowBolt.
    boltAction_ = tlbTools->addWidget(picBolt);
}

void frmShell::fillWindowList(QMenu* menu) {
    // Only entries marked "windowList" by an earlier filling are removed; the designed items lack
    // the property and stay. Deleting an action also takes it out of the menu.
    for (QAction* old : menu->actions())
        if (old->property("windowList").toBool()) delete old;
    const QList<QMdiSubWindow*> windows = mdi->subWindowList();
    if (windows.isEmpty()) return;
    menu->addSeparator()->setProperty("windowList", true);
    int n = 0;
    for (QMdiSubWindow* window : windows) {
        // The first window titled "Main" becomes "&1 Main", with 1 as its access key. The title is
        // inserted last, so a percent sign in it is not taken for a placeholder.
        QAction* entry = menu->addAction(QStringLiteral("&%1 %2").arg(++n).arg(window->windowTitle()));
        entry->setProperty("windowList", true);
        entry->setCheckable(true);
        entry->setChecked(window == mdi->activeSubWindow());
        connect(entry, &QAction::triggered, mdi, [this, window] { mdi->setActiveSubWindow(window); });
    }
}

QString frmShell::ActiveNodeImage() const {
    QMdiSubWindow* active = mdi->activeSubWindow();
    // A child without the property gives an empty string, the same as no active child.
    return active && active->widget() ? active->widget()->property("CurrentNodeImage").toString() : QString();
}

void frmShell::status(const QString& text) {
    if (text.isEmpty()) {
        panel1->clear();
        tmrTimer->stop();
    } else {
        panel1->setText(QStringLiteral("*** ") + text + QStringLiteral(" ***"));
        // A new message restarts the eight seconds, so it is not cut short by the timer of the one
        // before.
        tmrTimer->start(8000);
    }
    // Makes the text appear even while the caller is busy. Other events run here too, so a caller
    // must expect to be re-entered.
    QApplication::processEvents();
}

// The value 0 cascades, 1 stacks the windows from top to bottom, 2 sets them side by side and 3
// lines up the minimised ones.
void frmShell::Arrange(int how) {
    if (how == 0) {
        mdi->cascadeSubWindows();
        return;
    }
    QList<QMdiSubWindow*> windows;
    // Picks the minimised windows for 3 and the others for 1 and 2, so tiling leaves no gaps for
    // minimised windows.
    for (QMdiSubWindow* window : mdi->subWindowList())
        if ((how == 3) == window->isMinimized()) windows << window;
    if (windows.isEmpty()) return;
    const QRect area = mdi->viewport()->rect();
    if (how == 3) {
        // Minimised windows in a row along the bottom edge.
        int x = 0;
        for (QMdiSubWindow* window : windows) {
            // With an area 400 high and a window 30 high, the top goes to 370 and the lower edges
            // meet.
            window->move(x, area.height() - window->height());
            x += window->width();
        }
        return;
    }
    const int n = int(windows.size());
    // Multiplying before dividing spreads the rounding over the windows. For a height of 500 and
    // three windows the tops are 0, 166 and 333, each 166 high, so neighbours do not overlap. The
    // check for an empty list above keeps n from being zero.
    for (int i = 0; i < n; ++i) {
        if (how == 1)
            windows[i]->setGeometry(0, area.height() * i / n, area.width(), area.height() / n);
        else
            windows[i]->setGeometry(area.width() * i / n, 0, area.width() / n, area.height());
    }
}

void frmShell::ShowBolt(bool shown) { boltAction_->setVisible(shown); }

// Reports the action's own flag, which can be true while the whole toolbar is hidden.
bool frmShell::BoltShown() const { return boltAction_->isVisible(); }

void frmShell::NewWindow() {
    auto* tree = new frmTree;
    // The MDI area wraps the tree in a subwindow and takes ownership, so nothing here deletes it.
    QMdiSubWindow* child = mdi->addSubWindow(tree);
    child->setWindowIcon(ShellImage(QStringLiteral("server")));
    // Without a stored placement a window takes most of the client area.
    const QSize area = mdi->viewport()->size();
    // The minimum wins in a small area: 1000 by 360 gives 750 by 300, since three quarters of 360
    // is only 270.
    child->resize(std::max(area.width() * 3 / 4, 480), std::max(area.height() * 3 / 4, 300));
    // Loading comes before showing because activation calls Form_Activate through the handler set
    // in the constructor, and the tree should be loaded by then.
    tree->Form_Load();
    child->show();
    mdi->setActiveSubWindow(child);
}

void frmShell::About() {
    // The wait form doubles as the about box, with its title blanked.
    frmWait about;
    about.setWindowTitle(QString());
    UiSeam().RunDialog(about);
    activateWindow();
}

void frmShell::MDIForm_Load() {
    Holdfast::CenterOnScreen(this);
    // Comes after the centring, so that a stored placement can replace the centred position.
    Holdfast::LoadPlacement(this, QStringLiteral("Main window"));
    setWindowTitle(Holdfast::kAppTitle);
    if (Holdfast::SwitchTSList) {
        Holdfast::ShowForm(QStringLiteral("frmTSList"), this);
        activateWindow();
    }
    // The switch is compared as text: only exactly "True" shows the Import item.
    findChild<QAction*>(QStringLiteral("itmFileImport"))->setVisible(Holdfast::SwitchImport == QStringLiteral("True"));
    Holdfast::DiscoverServers(true);
    // The indicator is visible from the time it is built, so it is hidden once discovery has
    // returned.
    ShowBolt(false);
    NewWindow();
}

void frmShell::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    Holdfast::KeepMinSize(this, 3600, 1);
}

void frmShell::closeEvent(QCloseEvent* event) {
    // A close event starts out accepted, so a further close after unloading goes through without
    // repeating the unload.
    if (unloaded_) return;
    if (Holdfast::BusyCantUnload()) {
        event->ignore();
        return;
    }
    // The child windows close first and store what they keep.
    mdi->closeAllSubWindows();
    // A child that refuses to close remains in the list, and the shell then stays open as well.
    // Children already closed are not brought back.
    if (!mdi->subWindowList().isEmpty()) {
        event->ignore();
        return;
    }
    Holdfast::Trapped([this] { MDIForm_Unload(); });
    QMainWindow::closeEvent(event);
}

void frmShell::MDIForm_Unload() {
    Holdfast::SavePlacement(this, QStringLiteral("Main window"));
    DesktopSeam().Help(this, kHelpFile, kHelpQuit, 0);
    if (frmWizards* chooser = frmWizards::Instance()) chooser->close();
    // When exit is not yet possible, a modal window holds the unload here. Once it ends the
    // program quits, whatever its result.
    if (!frmHelper::Get().KRSys->OkToExit()) {
        frmExiting exiting(this);
        exiting.exec();
    }
    // Set before quit(), which may itself send this window another close event.
    unloaded_ = true;
    QApplication::quit();
}
