// The verb dispatcher and the result views of a tree window: what a verb
// does for each kind of node, when it connects, what it logs, and that a
// closed window or a server that left the list is never reached.
#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "ax/axlvw.h"
#include "console/consoletest.h"
#include "console/frmshell.h"
#include "console/frmtree.h"

namespace {

// Read by property names and called through the meta-object, hence Q_OBJECT and Q_INVOKABLE. As
// the class is defined in a .cpp file, the tool_test.moc include at the end of this file is needed
// for its meta-object code.
class FakeServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxServer")
public:
    // connected and tried are the state at the start; reachable is kept aside and has no effect
    // until Connect is called.
    FakeServer(const QString& name, bool connected, bool tried, bool reachable) : reachable_(reachable) {
        setProperty("Name", name);
        setProperty("IsConnected", connected);
        setProperty("AuthWaiting", false);
        setProperty("HasTriedToConnect", tried);
        setProperty("DatasetRecoveryState", 1);
        setProperty("HostName", QString());
        setProperty("IsTS", false);
    }
    // Finishes at once and marks the server as tried even when it cannot be reached. No event is
    // raised, so the tree does not learn of the change by itself.
    Q_INVOKABLE void Connect() {
        ++connects;
        setProperty("HasTriedToConnect", true);
        setProperty("IsConnected", reachable_);
    }
    int connects = 0;

private:
    bool reachable_;
};

class ToolTest : public qbtest::ConsoleTest {
protected:
    // The three servers cover the cases a verb can meet: kra is connected, krb was never tried but
    // can be reached, krr was tried and stays out of reach.
    void SetUp() override {
        ConsoleTest::SetUp();
        kra_ = std::make_shared<FakeServer>(QStringLiteral("kra"), true, true, true);
        krb_ = std::make_shared<FakeServer>(QStringLiteral("krb"), false, false, true);
        krr_ = std::make_shared<FakeServer>(QStringLiteral("krr"), false, true, false);
        // Must be set before Main, which opens the first tree window.
        frmTree::SetServerSource([this] { return std::vector<Holdfast::ServerRef>{kra_, krb_, krr_}; });
        ASSERT_TRUE(run_.Main(QStringLiteral("-demo")));
        settle();
        tree()->Populate(false);
    }
    // The program ends while the server source is still there for its windows. The source captures
    // this fixture, so it has to be withdrawn before the fixture goes.
    void TearDown() override {
        Holdfast::CurrentServer.reset();
        run_.End();
        frmTree::SetServerSource(nullptr);
        ConsoleTest::TearDown();
    }
    // Null when no child window is current or when it is not a tree. Most callers use the result
    // unchecked, so they need an open tree window.
    static frmTree* tree() {
        QMdiSubWindow* child = frmShell::Instance()->mdi->currentSubWindow();
        return child ? qobject_cast<frmTree*>(child->widget()) : nullptr;
    }
    // The node becomes the window's active node, its server current.
    void select(const QString& key, const QString& context, const std::shared_ptr<FakeServer>& server) {
        // Sets the members directly instead of clicking, so no result view is loaded. A missing
        // key ends only this helper, not the calling test, and leaves context and server as they
        // were.
        tree()->ActiveNode = tree()->Node(key);
        ASSERT_NE(tree()->ActiveNode, nullptr) << key.toStdString();
        tree()->ActiveContext = context;
        Holdfast::CurrentServer = server;
    }
    std::shared_ptr<FakeServer> kra_, krb_, krr_;
};

// The ACTION line carries the verb, the node's key and its kind. All three krb rows say noserver
// although the first verb connects krb, because nothing refreshes the node afterwards.
TEST_F(ToolTest, NodeVerbsByKindConnectAndLog) {
    struct Case {
        const char* key;
        const char* context;
        const char* verb;
        std::vector<const char*> logged;
        const char* unhandled;  // nullptr: handled
    } const cases[] = {
        {"krb", "Tree", "manage", {"ACTION: manage on krb - noserver"}, nullptr},
        {"krb", "Tree", "rename", {"ACTION: rename on krb - noserver"}, "UNHANDLED: rename on noserver"},
        {"krb", "Tree", "stop", {"ACTION: stop on krb - noserver"}, "UNHANDLED: stop on noserver"},
        {"kra Policies", "KR", "runnow", {"ACTION: runnow on kra Policies - policies"}, nullptr},
        {"kra Running Jobs", "Tree", "commit", {"ACTION: commit on kra Running Jobs - jobs"}, nullptr},
        {"kra Report", "Tree", "delete", {"ACTION: delete on kra Report - report"}, "UNHANDLED: delete on report"},
        {"kra Alerts", "Tree", "frobnicate", {"ACTION: frobnicate on kra Alerts - alerts"}, "UNHANDLED: frobnicate on alerts"},
    };
    for (const Case& c : cases) {
        // The third letter of the key tells the server: "krb" gives krb_, "kra Policies" gives
        // kra_.
        select(QString::fromLatin1(c.key), QString::fromLatin1(c.context), c.key[2] == 'b' ? krb_ : kra_);
        const QStringList lines = logOf([&] { frmHelper::Get().Tool(QString::fromLatin1(c.verb)); });
        for (const char* expected : c.logged) EXPECT_TRUE(lines.contains(QString::fromLatin1(expected))) << c.verb << "\n" << lines.join(u'\n').toStdString();
        // Compares the whole set of UNHANDLED lines, so a handled verb must log none and an
        // unhandled one exactly one.
        EXPECT_EQ(lines.filter(QStringLiteral("UNHANDLED")), c.unhandled ? QStringList{QString::fromLatin1(c.unhandled)} : QStringList()) << c.verb;
        EXPECT_EQ(lines.last(), QStringLiteral("Busy FALSE")) << c.verb;
        EXPECT_EQ(frmHelper::Get().LastVerb, QString::fromLatin1(c.verb));
    }
    // The not yet tried server was connected once, for the first verb.
    EXPECT_EQ(krb_->connects, 1);
    EXPECT_EQ(kra_->connects, 0);
}

TEST_F(ToolTest, VerbsWithoutANodeAndWithoutAReachableServer) {
    // "export" on a server that cannot be reached: no busy display at all.
    Holdfast::CurrentServer = krr_;
    QStringList lines = logOf([] { frmHelper::Get().Tool(QStringLiteral("export")); });
    // krr already counts as tried, yet "export" makes a new attempt.
    EXPECT_EQ(krr_->connects, 1);
    EXPECT_TRUE(lines.filter(QStringLiteral("Busy")).isEmpty()) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(Holdfast::ConsoleBusy);
    EXPECT_NE(frmShell::Instance()->cursor().shape(), Qt::BusyCursor);

    // A node verb on a server that cannot be reached ends without acting.
    select(QStringLiteral("krr"), QStringLiteral("Tree"), krr_);
    lines = logOf([] { frmHelper::Get().Tool(QStringLiteral("properties")); });
    EXPECT_EQ(lines.filter(QStringLiteral("UNHANDLED")), QStringList());
    EXPECT_EQ(lines.last(), QStringLiteral("Busy FALSE"));

    // "servers" opens a window even when none is open.
    frmShell::Instance()->mdi->closeAllSubWindows();
    // Closed windows are deleted later through a posted event. No event loop runs here, so the
    // deletion is carried out by hand; without it the list of windows would not be empty.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(frmShell::Instance()->mdi->subWindowList().isEmpty());
    frmHelper::Get().Tool(QStringLiteral("servers"));
    EXPECT_EQ(frmShell::Instance()->mdi->subWindowList().size(), 1);
}

// The context decides: in the tree a double click opens the node, in the result pane it shows the
// properties. The tape inventory's pane has a default only while the first tape view is chosen,
// and an unreachable server runs nothing.
TEST_F(ToolTest, DoubleClickDefaults) {
    struct Case {
        const char* key;
        const char* context;
        bool tapesView;
        const char* action;  // nullptr: nothing runs
    } const cases[] = {
        {"kra Policies", "Tree", false, "ACTION: open on kra Policies - policies"},
        {"kra Policies", "KR", false, "ACTION: properties on kra Policies - policies"},
        {"kra Tape Inventory", "KR", true, "ACTION: properties on kra Tape Inventory - tapes"},
        {"kra Tape Inventory", "KR", false, nullptr},
        {"krr", "Tree", false, nullptr},
    };
    for (const Case& c : cases) {
        select(QString::fromLatin1(c.key), QString::fromLatin1(c.context), c.key[2] == 'r' ? krr_ : kra_);
        // Choosing one button unchecks the other. setChecked does not emit clicked, so the view
        // itself is not switched here.
        tree()->optTapeView[c.tapesView ? 0 : 1]->setChecked(true);
        const QStringList lines = logOf([] { frmHelper::Get().SelectDefaultItem(); });
        EXPECT_EQ(lines.filter(QStringLiteral("ACTION:")), c.action ? QStringList{QString::fromLatin1(c.action)} : QStringList())
            << c.key << " " << c.context;
    }
}

TEST_F(ToolTest, AClosedWindowIsNeverReachedAgain) {
    select(QStringLiteral("kra Policies"), QStringLiteral("Tree"), kra_);
    // Running a verb is what makes the helper take note of the window and its list, which gives
    // the pointers checked below something to lose.
    frmHelper::Get().Tool(QStringLiteral("runnow"));
    ASSERT_EQ(frmHelper::Get().ActiveView.data(), tree());
    ASSERT_EQ(frmHelper::Get().ActiveList.data(), tree()->KR);
    frmShell::Instance()->mdi->closeAllSubWindows();
    // The two pointers turn null only when the window is really deleted, so the pending deletion
    // has to run before they are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(frmHelper::Get().ActiveView.data(), nullptr);
    EXPECT_EQ(frmHelper::Get().ActiveList.data(), nullptr);
    EXPECT_EQ(frmTree::ActivatedTree(), nullptr);
    for (const char* verb : {"copy", "refresh", "runnow", "upone"}) frmHelper::Get().Tool(QString::fromLatin1(verb));
    EXPECT_EQ(ended_, -1);
}

TEST_F(ToolTest, ResultViewsOfAServerThatLeftTheListShowNothing) {
    select(QStringLiteral("kra Alerts"), QStringLiteral("Tree"), kra_);
    // The node stays active while its server is gone, as when a server leaves the list under an
    // open window. Each view has to cope with the missing server.
    Holdfast::CurrentServer.reset();
    frmTree& window = *tree();
    window.ClickAlerts();
    window.ClickMessages();
    window.ClickRunningJobs();
    window.ClickPolicies();
    window.ClickTapes();
    // A negative top means the pane is parked above the window, out of sight.
    EXPECT_LT(frmTree::TopOf(window.KR), 0);
    EXPECT_EQ(ended_, -1);

    // A usage for a name the list does not hold keeps the pane as it was.
    Holdfast::CurrentServer = kra_;
    // 14 is the usage of the alerts view. The failed lookup must also end the busy display it may
    // have begun.
    const QStringList lines = logOf([&] { EXPECT_FALSE(window.SetUsage(14, QStringLiteral("gone"))); });
    EXPECT_TRUE(lines.contains(QStringLiteral("Can't find gone"))) << lines.join(u'\n').toStdString();
    EXPECT_FALSE(Holdfast::ConsoleBusy);
}

TEST_F(ToolTest, AWizardsServerIsShownAtTheNodeOfItsKind) {
    struct Case {
        const char* kind;
        const char* key;
        int usage;
    } const cases[] = {{"policies", "kra Policies", 4}, {"jobs", "kra Running Jobs", 5}, {"tapes", "kra Tape Inventory", 16}};
    for (const Case& c : cases) {
        // ShowTreeNode uses up this pointer and sets it to null, so it is set again for each kind.
        Holdfast::ShowServer = kra_.get();
        Holdfast::ShowTreeNode(QString::fromLatin1(c.kind));
        EXPECT_EQ(Holdfast::ShowServer, nullptr);
        ASSERT_NE(tree()->ActiveNode, nullptr) << c.kind;
        EXPECT_EQ(frmTree::NodeKey(tree()->ActiveNode), QString::fromLatin1(c.key));
        EXPECT_EQ(tree()->KR->Usage(), c.usage) << c.kind;
    }
    // Without a tree window, one is opened first.
    frmShell::Instance()->mdi->closeAllSubWindows();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Holdfast::ShowServer = kra_.get();
    Holdfast::ShowTreeNode(QStringLiteral("policies"));
    ASSERT_NE(tree(), nullptr);
    EXPECT_EQ(frmTree::NodeKey(tree()->ActiveNode), QStringLiteral("kra Policies"));
}

// Follows the pane from usage 16, the tape sets, to 20 with the first option and to 15 once the
// box is checked. The box is enabled only after that option is chosen.
TEST_F(ToolTest, TapeInventoryViewsAndTheirChoices) {
    select(QStringLiteral("kra Tape Inventory"), QStringLiteral("Tree"), kra_);
    frmTree& window = *tree();
    window.ClickTapes();
    EXPECT_EQ(window.KR->Usage(), 16);  // the tape sets first
    EXPECT_EQ(window.property("HelpContextID").toInt(), 5007);
    EXPECT_FALSE(window.lblTapeView->isHidden());
    EXPECT_EQ(window.lblTapeView->text(), QStringLiteral("Select a tape inventory view:"));
    EXPECT_FALSE(window.chkTapeView->isEnabled());
    window.optTapeView_Click(0);
    EXPECT_EQ(window.KR->Usage(), 20);
    EXPECT_TRUE(window.chkTapeView->isEnabled());
    window.chkTapeView->setChecked(true);
    // Called by hand because setChecked emits no clicked signal.
    window.chkTapeView_Click();
    EXPECT_EQ(window.KR->Usage(), 15);
    // The Tag holds the current usage as text and has to move along with it.
    EXPECT_EQ(window.KR->property("Tag").toString(), QStringLiteral("15"));
    // Each switch kept the widths of the view it left.
    for (const char* entry : {"Usage16", "Usage20"}) EXPECT_FALSE(stringSetting(QString::fromLatin1(entry)).isEmpty()) << entry;
    // Another view hides the choices.
    select(QStringLiteral("kra Alerts"), QStringLiteral("Tree"), kra_);
    // Leaving for a view outside the tape inventory must hide the tape choices and set that view's
    // own help topic.
    window.ClickAlerts();
    EXPECT_EQ(window.KR->Usage(), 14);
    EXPECT_TRUE(window.lblTapeView->isHidden());
    EXPECT_EQ(window.property("HelpContextID").toInt(), 5003);
    EXPECT_TRUE(frmShell::Instance()->findChild<QAction*>(QStringLiteral("itmEditCopy"))->isEnabled());
}

}  // namespace

#include "tool_test.moc"
