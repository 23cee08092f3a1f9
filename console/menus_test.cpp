// The context menus against the real popups: which items each selection
// shows, enables and names, the default item drawn in bold, and the main
// window's items that follow them. Stand-in automation objects answer to
// the interfaces the menus tell apart.
#include <QAction>
#include <QMdiArea>
#include <QMenu>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidgetItem>

#include <functional>
#include <memory>

#include "console/consoletest.h"
#include "console/frmshell.h"
#include "console/frmtree.h"

namespace {

class FakeJob : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxJob")
    Q_PROPERTY(QObject* JobParams READ JobParams)
public:
    FakeJob(int type, int transaction, bool readable = true) : type_(type), transaction_(transaction), readable_(readable) {}
    // Each read builds a new parameter object with the job type and transaction setting as dynamic
    // properties. Null plays the job whose parameters cannot be read.
    QObject* JobParams() const {
        if (!readable_) return nullptr;
        auto* params = new QObject;
        params->setProperty("jobType", type_);
        params->setProperty("XActionSetting", transaction_);
        return params;
    }

private:
    int type_, transaction_;
    bool readable_;
};

class FakePolicy : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxPolicy")
public:
    // The tests use 0 for an enabled policy and 1 for a disabled one.
    explicit FakePolicy(int flags) { setProperty("Flags", flags); }
};

// "CAPTION shown|hidden enabled|disabled" per item ("-" for a separator,
// which tells only whether it is shown).
QStringList items(const QMenu* menu) {
    QStringList out;
    // Hidden items are listed too, unlike in visible(), so an item such as "&Export hidden
    // disabled" can be checked at all.
    for (const QAction* a : menu->actions())
        out << (a->isSeparator() ? QStringLiteral("- %1").arg(a->isVisible() ? "shown" : "hidden")
                                 : QStringLiteral("%1 %2 %3")
                                       .arg(a->text(), a->isVisible() ? "shown" : "hidden",
                                            a->isEnabled() ? "enabled" : "disabled"));
    return out;
}

// Only what a person sees in the popup, in order.
QStringList visible(const QMenu* menu) {
    QStringList out;
    // Captions keep their "&" shortcut mark, and a disabled item gets " (grey)" added, so one
    // string comparison covers text, order and state.
    for (const QAction* a : menu->actions())
        if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? "" : " (grey)"));
    return out;
}

// All fields stay empty when no popup came up. A popup without a default item gives "(none)"
// instead, so the two cases can be told apart.
struct Popped {
    QString title;
    QStringList shown;
    QString defaultItem;
};

// Runs `open`, which pops up a menu; takes what the open popup shows and
// dismisses it.
Popped popped(const std::function<void()>& open) {
    Popped out;
    // Queued before open() is called, because an open popup may hold the caller in its own event
    // loop. The timer then fires inside that loop, reads the menu and closes it, which lets open()
    // return.
    QTimer::singleShot(0, [&out] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        out.title = menu->title();
        out.shown = visible(menu);
        out.defaultItem = menu->defaultAction() ? menu->defaultAction()->text() : QStringLiteral("(none)");
        menu->close();
    });
    open();
    // If open() returned without a popup, the timer is still waiting with a reference to out. It
    // has to run here, before out goes out of scope.
    QApplication::processEvents();
    return out;
}

// The menu of a tree node of that kind.
void openNode(const QString& image) {
    // The item belongs to no tree and lives only for this call. The first role holds a key such as
    // "kra alerts" and the second the bare kind.
    QTreeWidgetItem item;
    item.setData(0, Qt::UserRole, QStringLiteral("kra ") + image);
    item.setData(0, Qt::UserRole + 1, image);
    frmHelper::Get().OpenTreeMenu(&item);
}

class MenusTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // An assertion, because without a started run the tests would have no main window to look
        // at.
        ASSERT_TRUE(run_.Main(QStringLiteral("-demo")));
        settle();
    }
    static frmHelper& helper() { return frmHelper::Get(); }
    // An action that is not found reads as disabled, just like one that is greyed.
    static bool shellEnabled(const char* name) {
        QAction* item = frmShell::Instance()->findChild<QAction*>(QString::fromLatin1(name));
        return item && item->isEnabled();
    }
    // Searches the toolbar only, by the button's key.
    static bool buttonEnabled(const char* key) {
        QAction* button = frmShell::Instance()->tlbTools->findChild<QAction*>(QString::fromLatin1(key));
        return button && button->isEnabled();
    }
};

TEST_F(MenusTest, AlertMenuFollowsTheNumberOfSelectedAlerts) {
    // Opened from the tree the menu concerns the node itself, so it offers "&Open" and no actions
    // for a single alert.
    Popped tree = popped([] { openNode("alerts"); });
    EXPECT_EQ(tree.title, QStringLiteral("Alerts Menu"));
    EXPECT_EQ(tree.shown, (QStringList{"&Open", "-", "&Properties..."}));
    EXPECT_EQ(tree.defaultItem, QStringLiteral("&Open"));

    // Switches the main window's items off, so that those found enabled below were enabled by
    // PrepAlertMenu.
    helper().HideTools();
    // Prep decides what is shown and enabled and Pop only opens the menu, so the order is fixed.
    Popped one = popped([] { helper().PrepAlertMenu(1), helper().PopAlertMenu(); });
    EXPECT_EQ(one.shown, (QStringList{"&Open Log", "&Delete", "&Explain...", "-", "&Properties..."}));
    EXPECT_EQ(one.defaultItem, QStringLiteral("&Open Log"));
    EXPECT_TRUE(shellEnabled("itmActionsLog"));
    EXPECT_TRUE(shellEnabled("itmActionsDelete"));
    EXPECT_TRUE(buttonEnabled("properties"));

    // There is no HideTools in between: going from one alert to two must itself switch the log
    // item off. With Open hidden, no default item is left.
    Popped two = popped([] { helper().PrepAlertMenu(2), helper().PopAlertMenu(); });
    EXPECT_EQ(two.shown, QStringList{"&Delete"});
    EXPECT_EQ(two.defaultItem, QStringLiteral("(none)"));
    EXPECT_FALSE(shellEnabled("itmActionsLog"));
    EXPECT_TRUE(shellEnabled("itmFileProperties"));
    // The caption of the hidden Open stays that of the last single choice.
    EXPECT_EQ(helper().MenuItem(QStringLiteral("itmAlertOpen"))->text(), QStringLiteral("&Open Log"));
}

TEST_F(MenusTest, LogAndJobMenusFollowTheSelectedJob) {
    // The caption is first set to "&Open Log", so the next call has to turn it back to "&Open" and
    // cannot pass on an untouched menu.
    helper().PrepLogMenu(true);
    EXPECT_EQ(helper().MenuItem(QStringLiteral("itmLogOpen"))->text(), QStringLiteral("&Open Log"));
    Popped logs = popped([] { helper().PrepLogMenu(false), helper().PopLogMenu(); });
    EXPECT_EQ(logs.title, QStringLiteral("Logs Menu"));
    EXPECT_EQ(logs.shown, QStringList{"&Open"});
    EXPECT_EQ(logs.defaultItem, QStringLiteral("&Open"));

    struct Case {
        const char* what;
        bool any;
        // A function and not an object, so that each row creates its own job inside the loop,
        // where a unique_ptr deletes it.
        std::function<QObject*()> job;
        QStringList shown;
        // Commit is enabled only for the job of type 1 with transaction setting 3; with type 2 and
        // setting 2 it is grey. Types 7 and 11 do not show it at all, even with setting 3, and
        // type 9 greys Cancel. A selected row without an object still offers the log and Cancel,
        // whereas unreadable parameters or an object of another interface leave only Details.
        bool details, log, cancel, commit;  // the main window's Actions items
    } const cases[] = {
        {"nothing", false, [] { return nullptr; }, {"&Open"}, false, false, false, false},
        {"row without object", true, [] { return nullptr; },
         {"&Details", "&Open Log", "-", "&Cancel", "-", "Commit &Transaction (grey)"}, true, true, true, false},
        {"replication, external transaction", true, [] { return new FakeJob(1, 3); },
         {"&Details", "&Open Log", "-", "&Cancel", "-", "Commit &Transaction"}, true, true, true, true},
        {"replication, transaction 2", true, [] { return new FakeJob(2, 2); },
         {"&Details", "&Open Log", "-", "&Cancel", "-", "Commit &Transaction (grey)"}, true, true, true, false},
        {"script job", true, [] { return new FakeJob(4, -1); },
         {"&Details", "&Open Log", "-", "&Cancel", "-", "Commit &Transaction (grey)"}, true, true, true, false},
        {"media compaction", true, [] { return new FakeJob(9, -1); },
         {"&Details", "&Open Log", "-", "&Cancel (grey)", "-", "Commit &Transaction (grey)"}, true, true, false, false},
        {"restore", true, [] { return new FakeJob(7, 3); }, {"&Details", "&Open Log", "-", "&Cancel"}, true, true, true, false},
        {"registry restore", true, [] { return new FakeJob(11, 3); }, {"&Details", "&Open Log", "-", "&Cancel"}, true, true, true, false},
        {"parameters unreadable", true, [] { return new FakeJob(1, 3, false); }, {"&Details"}, true, false, false, false},
        {"other object", true, [] { return new QObject; }, {"&Details"}, true, false, false, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QObject> job(c.job());
        // Each row starts with the main window's items off, so nothing enabled by the row before
        // can satisfy its checks.
        helper().HideTools();
        Popped menu = popped([&] { helper().PrepJobMenu(c.any, job.get()), helper().PopJobMenu(); });
        EXPECT_EQ(menu.shown, c.shown) << c.what;
        // Details is the default as soon as a row is selected, even when it is the only item
        // shown.
        EXPECT_EQ(menu.defaultItem, c.any ? QStringLiteral("&Details") : QStringLiteral("&Open")) << c.what;
        EXPECT_EQ(shellEnabled("itmActionsDetails"), c.details) << c.what;
        EXPECT_EQ(shellEnabled("itmActionsLog"), c.log) << c.what;
        EXPECT_EQ(shellEnabled("itmActionsCancel"), c.cancel) << c.what;
        EXPECT_EQ(shellEnabled("itmActionsCommit"), c.commit) << c.what;
    }
}

TEST_F(MenusTest, PolicyPairAndReportMenus) {
    // Both live on the stack for the whole test, and the table below holds only pointers to them.
    FakePolicy enabled(0), disabled(1);
    struct Case {
        const char* what;
        bool any;
        QObject* policy;
        QStringList shown;
        QString defaultItem;
        bool enable, disable, run;
    } const cases[] = {
        {"nothing", false, nullptr, {"&Open", "-", "New &Backup Policy...", "New &Script Policy..."}, "&Open", false, false, false},
        {"no policy object", true, nullptr, {"&Open", "-", "New &Backup Policy...", "New &Script Policy..."}, "&Open", false, false, false},
        {"enabled policy", true, &enabled,
         {"&Rename...", "De&lete", "Run &Now", "-", "&Enable (grey)", "&Disable", "-", "&Properties..."}, "&Properties...", false, true, true},
        {"disabled policy", true, &disabled,
         {"&Rename...", "De&lete", "Run &Now", "-", "&Enable", "&Disable (grey)", "-", "&Properties..."}, "&Properties...", true, false, true},
    };
    for (const Case& c : cases) {
        helper().HideTools();
        // A selection without a policy object counts as no selection. PrepPolicyMenu gets the raw
        // values and must come to the same result on its own.
        const bool any = c.any && c.policy;
        Popped menu = popped([&] { helper().PrepPolicyMenu(c.any, c.policy), helper().PopPolicyMenu(any); });
        EXPECT_EQ(menu.title, QStringLiteral("Policy Menu")) << c.what;
        EXPECT_EQ(menu.shown, c.shown) << c.what;
        EXPECT_EQ(menu.defaultItem, c.defaultItem) << c.what;
        EXPECT_EQ(shellEnabled("itmActionsEnable"), c.enable) << c.what;
        EXPECT_EQ(shellEnabled("itmActionsDisable"), c.disable) << c.what;
        EXPECT_EQ(shellEnabled("itmActionsRun"), c.run) << c.what;
        // New policies are offered only while none is selected, and Properties only while one is,
        // so the two checks are opposites.
        EXPECT_EQ(shellEnabled("itmActionsBackup"), !any) << c.what;
        EXPECT_EQ(buttonEnabled("properties"), any) << c.what;
    }

    helper().HideTools();
    // This menu depends on no selection, so PrepPPMenu takes no arguments.
    Popped pair = popped([] { helper().PrepPPMenu(), helper().PopPPMenu(); });
    EXPECT_EQ(pair.title, QStringLiteral("PPair Menu"));
    EXPECT_EQ(pair.shown, (QStringList{"&Connect", "-", "&Delete"}));
    EXPECT_EQ(pair.defaultItem, QStringLiteral("&Connect"));
    EXPECT_TRUE(shellEnabled("itmActionsDelete"));
    EXPECT_TRUE(buttonEnabled("upone"));

    helper().HideTools();
    // Confirms that the item is off beforehand, so its state after the popup is the work of
    // opening the report node.
    EXPECT_FALSE(shellEnabled("itmFileProperties"));
    Popped report = popped([] { openNode("report"); });
    EXPECT_EQ(report.shown, (QStringList{"&Open", "-", "&Properties..."}));
    EXPECT_EQ(report.defaultItem, QStringLiteral("&Open"));
    EXPECT_TRUE(shellEnabled("itmFileProperties"));
    EXPECT_TRUE(buttonEnabled("properties"));
}

TEST_F(MenusTest, TapeMenuForTheNodeTapesAndTapeSets) {
    helper().HideTools();
    QMenu* tapeMenu = frmShell::Instance()->findChild<QMenu*>(QStringLiteral("mnuTape"));
    // HideTools hides the whole Tape menu of the main window, and opening the tape node brings it
    // back.
    EXPECT_FALSE(tapeMenu->menuAction()->isVisible());
    Popped tree = popped([] { openNode("tapes"); });
    EXPECT_EQ(tree.title, QStringLiteral("Tape Menu"));
    EXPECT_EQ(tree.shown, (QStringList{"&Open", "-", "&Manage Tape Library...", "-", "&Properties..."}));
    EXPECT_EQ(tree.defaultItem, QStringLiteral("&Open"));
    EXPECT_TRUE(tapeMenu->menuAction()->isVisible());
    // The node stands for the library and not for one tape, so the actions on a single tape stay
    // disabled although their menu is visible.
    for (const char* name : {"itmTapeLost", "itmTapeFound", "itmTapeExpire", "itmTapePermanent", "itmTapeImport"})
        EXPECT_FALSE(shellEnabled(name)) << name;

    // Builds a tape from four flags, in the order lost, in rotation, expired, permanent, each
    // stored under the property name the menu reads.
    auto tape = [](bool lost, bool rotation, bool expired, bool permanent) {
        auto t = std::make_unique<QObject>();
        t->setProperty("IsLost", lost);
        t->setProperty("IsInRotation", rotation);
        t->setProperty("IsExpired", expired);
        t->setProperty("IsPermanent", permanent);
        return t;
    };
    const QString lostItem = "Mark Tape as &Lost", found = "Mark Tape as &Found", expire = "&Expire Now",
                  never = "&Never Expire", import = "&Import Tape into Catalog", props = "&Properties...";
    // A lost tape greys Lost and can be found again; for the other tapes it is the other way
    // round. A tape in rotation can neither be expired nor made permanent. An expired tape greys
    // only Expire, and a permanent one only Never Expire. Tape sets show just these last two
    // items.
    struct Case {
        const char* what;
        bool tapesView;
        std::unique_ptr<QObject> selected;
        QStringList shown;
    } cases[] = {
        {"lost tape", true, tape(true, false, false, false),
         {lostItem + " (grey)", found, expire, never, import, "-", props}},
        {"tape in rotation", true, tape(false, true, false, false),
         {lostItem, found + " (grey)", expire + " (grey)", never + " (grey)", import, "-", props}},
        {"expired tape", true, tape(false, false, true, false),
         {lostItem, found + " (grey)", expire + " (grey)", never, import, "-", props}},
        {"permanent tape", true, tape(false, false, false, true),
         {lostItem, found + " (grey)", expire, never + " (grey)", import, "-", props}},
        {"tape set", false, tape(false, false, false, false), {expire, never}},
        {"permanent tape set", false, tape(false, false, false, true), {expire, never + " (grey)"}},
    };
    for (Case& c : cases) {
        helper().HideTools();
        helper().SetTapeMenu(true, true, c.tapesView, c.selected.get());
        // The menu is read directly without being popped up, since its title and default item are
        // not of interest here.
        EXPECT_EQ(visible(helper().mnuTapeContext), c.shown) << c.what;
        EXPECT_EQ(shellEnabled("itmFileProperties"), c.tapesView) << c.what;
        // The list is searched for the exact caption. A greyed entry carries " (grey)" and does
        // not match, so the main window's item must be enabled exactly when the popup's item is.
        EXPECT_EQ(shellEnabled("itmTapeFound"), c.shown.contains(found)) << c.what;
        EXPECT_EQ(shellEnabled("itmTapeExpire"), c.shown.contains(expire)) << c.what;
    }
    // Nothing selected in the tape-set view: no Properties.
    helper().SetTapeMenu(false, true, false, nullptr);
    EXPECT_EQ(visible(helper().mnuTapeContext), (QStringList{"&Open", "-", "&Manage Tape Library..."}));
}

TEST_F(MenusTest, EveryMenuAsDesignedAndTheExportItemHidden) {
    // Uses items() because Export is hidden and visible() would leave it out. This is the state
    // before a server node is opened.
    EXPECT_EQ(items(helper().mnuSysContext),
              (QStringList{"&Open shown enabled", "&Export hidden disabled", "- shown", "&Restore... shown enabled",
                           "&Backup... shown enabled", "Manage Tape &Library... shown enabled", "- shown",
                           "&Manage Catalog... shown enabled", "- shown", "&Properties... shown enabled"}));
    const std::pair<QMenu*, const char*> titles[] = {
        {helper().mnuSysContext, "System Menu"}, {helper().mnuAlertContext, "Alerts Menu"},
        {helper().mnuLogContext, "Logs Menu"},   {helper().mnuJobContext, "Job Menu"},
        {helper().mnuPolicyContext, "Policy Menu"}, {helper().mnuPPair, "PPair Menu"},
        {helper().mnuReport, "Report Menu"},     {helper().mnuTapeContext, "Tape Menu"}};
    for (const auto& [menu, title] : titles) EXPECT_EQ(menu->title(), QString::fromLatin1(title));
    // Not yet tried servers make the menu connect on demand; a server
    // that cannot be reached leaves the catalog and library greyed.
    Holdfast::CurrentServer.reset();
    // Opening the node greys the library and catalog items, which were enabled in the list above,
    // while Restore and Backup stay available.
    Popped sys = popped([] { openNode("server"); });
    EXPECT_EQ(sys.shown, (QStringList{"&Open", "-", "&Restore...", "&Backup...", "Manage Tape &Library... (grey)", "-",
                                      "&Manage Catalog... (grey)", "-", "&Properties..."}));
    EXPECT_EQ(sys.defaultItem, QStringLiteral("&Open"));
    // A server that is no longer reachable has no menu.
    EXPECT_EQ(popped([] { openNode("redserver"); }).title, QString());
}

}  // namespace

#include "menus_test.moc"
