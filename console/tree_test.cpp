// The server tree window: its node kinds, how it follows the server list
// without losing the user's place, the lookup of a second entry for the
// same machine, and its splitter and layout.
#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "ax/axsys.h"
#include "console/consoletest.h"
#include "console/frmtree.h"

namespace {

// A server as the tree reads it: by the names of its properties.
Holdfast::ServerRef server(const QString& name, bool connected, bool tried = true, int recovery = 1) {
    // A plain QObject is enough, since properties set by name need no declaration. Recovery state
    // 1 is the normal one here; the tests use 7 for a server that is recovering its databases.
    auto s = std::make_shared<QObject>();
    s->setProperty("Name", name);
    s->setProperty("IsConnected", connected);
    s->setProperty("AuthWaiting", false);
    s->setProperty("HasTriedToConnect", tried);
    s->setProperty("DatasetRecoveryState", recovery);
    // Set for unconnected servers too, so an empty version cell in the server list is the tree's
    // doing and not a gap in the data.
    s->setProperty("VersionString", QStringLiteral("V2.2.1 Build 1545-0"));
    s->setProperty("HostName", name + QStringLiteral(".example.org"));
    s->setProperty("IsTS", false);
    return s;
}

// The order matters: the tests compare whole lists of nodes, and each view's key is the server's
// name, a space and one of these.
const QStringList kViews{"Alerts", "Logs", "Running Jobs", "Policies", "Tape Inventory", "Report"};

class TreeTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // Hands out a copy of servers_ at each call, so a test can change the vector and have the
        // tree see it at the next look.
        frmTree::SetServerSource([this] { return servers_; });
    }
    void TearDown() override {
        // The window goes while its server source, which captures this fixture, is still set.
        tree_.reset();
        Holdfast::CurrentServer.reset();
        frmTree::SetServerSource(nullptr);
        ConsoleTest::TearDown();
    }
    // A window as the main window makes it, not shown: its size is what
    // the test sets.
    frmTree& load(int width = 600, int height = 400) {
        tree_ = std::make_unique<frmTree>();
        // The window belongs to the unique_ptr. Were it to delete itself on close, the pointer
        // would delete it a second time.
        tree_->setAttribute(Qt::WA_DeleteOnClose, false);
        // The size must stand before Form_Load, which places the splitter within the window's
        // width.
        tree_->resize(width, height);
        tree_->Form_Load();
        return *tree_;
    }
    // Gives each server as key=image followed by the bare keys of its children, so one comparison
    // covers order, kind and views, whether or not the node is expanded.
    QStringList nodes() const {
        QStringList keys;
        for (int i = 0; i < tree_->Tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* top = tree_->Tree->topLevelItem(i);
            keys << frmTree::NodeKey(top) + u'=' + frmTree::NodeImage(top);
            for (int c = 0; c < top->childCount(); ++c) keys << frmTree::NodeKey(top->child(c));
        }
        return keys;
    }
    static QStringList children(const QString& name) {
        QStringList keys;
        for (const QString& view : kViews) keys << name + u' ' + view;
        return keys;
    }

    std::vector<Holdfast::ServerRef> servers_;
    std::unique_ptr<frmTree> tree_;
};

// Being connected or waiting for authentication gives "server", whatever the tried flag says. Only
// for the rest does that flag decide: "redserver" after an attempt, "noserver" before one.
TEST_F(TreeTest, NodeKindFollowsConnectionState) {
    struct Case {
        bool connected, waiting, tried;
        const char* kind;
    } const cases[] = {
        {true, false, true, "server"},    {false, true, true, "server"},  {false, false, true, "redserver"},
        {false, false, false, "noserver"}, {true, false, false, "server"},
    };
    for (const Case& c : cases) {
        auto s = server(QStringLiteral("kra"), c.connected, c.tried);
        s->setProperty("AuthWaiting", c.waiting);
        EXPECT_EQ(frmTree::ServerNodeImage(*s), QString::fromLatin1(c.kind)) << c.connected << c.waiting << c.tried;
    }
}

TEST_F(TreeTest, PopulateKeepsNodesSelectionAndExpansionAndDropsServersThatLeft) {
    servers_ = {server(QStringLiteral("kra"), true), server(QStringLiteral("krb"), false, false),
                server(QStringLiteral("krc"), false, true)};
    frmTree& tree = load();
    EXPECT_EQ(tree.windowTitle(), QStringLiteral("Quillbank Systems"));
    EXPECT_EQ(tree.property("HelpContextID").toInt(), 5001);
    EXPECT_EQ(nodes(), QStringList{"kra=server"} + children("kra") + QStringList({"krb=noserver", "krc=redserver"}));
    ASSERT_EQ(tree.lvwInfo->topLevelItemCount(), 3);
    EXPECT_EQ(tree.lvwInfo->topLevelItem(0)->text(1), QStringLiteral("V2.2.1 Build 1545-0"));
    EXPECT_EQ(tree.lvwInfo->topLevelItem(1)->text(1), QString());  // not connected: no version
    EXPECT_EQ(tree.lvwInfo->headerItem()->text(0), QStringLiteral("Name"));
    EXPECT_EQ(tree.lvwInfo->headerItem()->text(1), QStringLiteral("Version"));

    QTreeWidgetItem* logs = tree.Node(QStringLiteral("kra Logs"));
    QTreeWidgetItem* kra = tree.Node(QStringLiteral("kra"));
    tree.Tree->setCurrentItem(logs);
    kra->setExpanded(true);
    tree.ActiveNode = logs;
    // Runs Populate with both values of its argument. The items are compared by address, so a tree
    // that was cleared and rebuilt with equal texts would fail: selection, expansion and
    // ActiveNode all hang on the items themselves.
    for (int i = 0; i < 2; ++i) {
        tree.Populate(i == 0);
        EXPECT_EQ(tree.Node(QStringLiteral("kra Logs")), logs);
        EXPECT_EQ(tree.Tree->currentItem(), logs);
        EXPECT_TRUE(kra->isExpanded());
        EXPECT_EQ(tree.ActiveNode, logs);
        EXPECT_EQ(tree.lvwInfo->topLevelItemCount(), 3);
    }

    servers_.erase(servers_.begin());  // kra leaves the list
    tree.Populate(true);
    EXPECT_EQ(nodes(), (QStringList{"krb=noserver", "krc=redserver"}));
    // ActiveNode was a child of the removed kra node, so it has to be cleared or it would point to
    // a deleted item.
    EXPECT_EQ(tree.ActiveNode, nullptr);

    servers_.clear();
    tree.Populate(false);
    EXPECT_EQ(tree.Tree->topLevelItemCount(), 0);
    EXPECT_EQ(tree.lvwInfo->topLevelItemCount(), 0);
}

// krd is connected but recovering, so it has the "server" kind and no view nodes.
TEST_F(TreeTest, ViewNodesFollowTheServersStateAndRecovery) {
    auto kra = server(QStringLiteral("kra"), true);
    auto krd = server(QStringLiteral("krd"), true, true, 7);
    servers_ = {kra, krd};
    frmTree& tree = load();
    EXPECT_EQ(nodes(), QStringList{"kra=server"} + children("kra") + QStringList{"krd=server"});

    ASSERT_EQ(tree.ActiveNode, nullptr);
    tree.Node(QStringLiteral("kra"))->setExpanded(true);  // the first expand gives the window its node
    EXPECT_EQ(tree.ActiveNode, tree.Node(QStringLiteral("kra")));
    kra->setProperty("IsConnected", false);
    // Losing the connection changes the kind, removes the views and collapses the node. The
    // server's row in the list pane must follow, as its image name is kept in UserRole + 1.
    tree.Update(*kra);
    EXPECT_EQ(nodes(), (QStringList{"kra=redserver", "krd=server"}));
    EXPECT_FALSE(tree.Node(QStringLiteral("kra"))->isExpanded());
    EXPECT_EQ(tree.lvwInfo->topLevelItem(0)->data(0, Qt::UserRole + 1).toString(), QStringLiteral("redserver"));

    kra->setProperty("IsConnected", true);
    krd->setProperty("DatasetRecoveryState", 1);
    frmHelper::Get().KRSys_Changed(kra.get());  // the root control's event reaches every window
    // The end of krd's recovery leaves its kind at "server", so Update adds no views; the Populate
    // below does.
    tree.Update(*krd);  // same kind: nothing changes
    EXPECT_EQ(nodes(), QStringList{"kra=server"} + children("kra") + QStringList{"krd=server"});
    tree.Populate(true);
    EXPECT_EQ(nodes(), QStringList{"kra=server"} + children("kra") + QStringList{"krd=server"} + children("krd"));
}

// A wait key of "pp;" and the target's name takes the change: it is cleared, and neither end is
// updated. "pp;krz" does not match kra, so both ends are updated and the key stays. During an
// import nothing is even logged.
TEST_F(TreeTest, APairChangeUpdatesBothEndsUnlessAWaitOrAnImportTakesIt) {
    struct Case {
        const char* target;  // nullptr: the pair has none
        bool importing;
        const char* waitKey;
        QStringList logged;
        const char* waitKeyAfter;
    } const cases[] = {
        {"kra", false, "", {"*** kra << krb Pair Changed; State is 3", "*** kra Changed", "*** krb Changed"}, ""},
        {nullptr, false, "", {"*** (no target) << krb Pair Changed; State is 3", "*** (no target) Changed", "*** krb Changed"}, ""},
        {"kra", false, "pp;kra", {"*** kra << krb Pair Changed; State is 3"}, ""},
        {"kra", false, "pp;krz", {"*** kra << krb Pair Changed; State is 3", "*** kra Changed", "*** krb Changed"}, "pp;krz"},
        {"kra", true, "", {}, ""},
    };
    frmHelper& helper = frmHelper::Get();
    for (const Case& c : cases) {
        QObject pair;
        // The pair hands out its ends as new objects, as the control does.
        auto end = [](const char* name) {
            auto* o = new QObject;
            o->setProperty("Name", QString::fromLatin1(name));
            return o;
        };
        // For the row without a target the property holds a null QObject pointer, which the log
        // shows as "(no target)".
        pair.setProperty("TS", QVariant::fromValue<QObject*>(c.target ? end(c.target) : nullptr));
        pair.setProperty("PS", QVariant::fromValue<QObject*>(end("krb")));
        pair.setProperty("State", 3);
        helper.Importing = c.importing;
        helper.WaitKey = QString::fromLatin1(c.waitKey);
        const qsizetype before = Holdfast::LogLines().size();
        helper.KRSys_PPairChanged(&pair);
        QStringList logged;
        // Drops what stands before the first " - " of the log line, leaving only the message to
        // compare.
        for (const QString& line : Holdfast::LogLines().mid(before)) logged << line.section(QStringLiteral(" - "), 1);
        EXPECT_EQ(logged, c.logged) << c.waitKey;
        EXPECT_EQ(helper.WaitKey, QString::fromLatin1(c.waitKeyAfter));
        // During an import the handler returns without taking the two ends, so the test has to
        // delete them itself.
        if (c.importing) delete pair.property("TS").value<QObject*>(), delete pair.property("PS").value<QObject*>();
    }
    // The helper is shared by all tests, so the flag must not stay set.
    helper.Importing = false;
}

// The connected server is listed by its address, and its host name is kra.example.org. Another
// entry matches by that full name or by its first label, "kra", in any case; "kra.example" is
// neither. An entry without IsTS is a server in its own right and is never named.
TEST_F(TreeTest, FindServerNamesANameOnlyEntryForTheSameMachine) {
    auto entry = [](const QString& name, bool nameOnly) {
        auto s = server(name, false, false);
        s->setProperty("IsTS", nameOnly);
        return s;
    };
    struct Case {
        QString other;
        bool nameOnly;
        const char* found;
    } const cases[] = {
        {"kra.example.org", true, "kra.example.org"},  // the full host name
        {"KRA", true, "KRA"},                          // the first label, any case
        {"kra.example", true, ""},                     // neither
        {"kra.example.org", false, ""},                // a server of its own
        {"krb", true, ""},
    };
    auto connected = server(QStringLiteral("10.0.0.5"), true);
    connected->setProperty("HostName", QStringLiteral("kra.example.org"));
    for (const Case& c : cases) {
        servers_ = {connected, entry(c.other, c.nameOnly)};
        // One window serves all rows: the lookup asks the server source anew, so the changed list
        // counts without another Populate.
        if (!tree_) load();
        EXPECT_EQ(tree_->FindServer(*connected), QString::fromLatin1(c.found)) << c.other.toStdString();
    }
    // The server itself is never its own second entry.
    servers_ = {connected};
    // Name, host name and IsTS are now such that the server would match itself, so only a check
    // for identity can give the empty answer.
    connected->setProperty("IsTS", true);
    connected->setProperty("HostName", QStringLiteral("10.0.0.5"));
    EXPECT_EQ(tree_->FindServer(*connected), QString());
}

TEST_F(TreeTest, ClickingAServerShowsItsViewsAndDropsItsSecondEntry) {
    auto kra = server(QStringLiteral("kra"), true);
    auto alias = server(QStringLiteral("kra.example.org"), false);
    alias->setProperty("IsTS", true);
    servers_ = {kra, alias};
    frmTree& tree = load();
    // The button is noted on mouse down and read by the click that follows, so the two calls
    // belong together in this order.
    tree.Tree_MouseDown(1);
    tree.Tree_NodeClick(tree.Node(QStringLiteral("kra")));
    EXPECT_EQ(tree.windowTitle(), QStringLiteral("Quillbank Systems - kra"));
    EXPECT_EQ(tree.property("HelpContextID").toInt(), 5002);
    EXPECT_EQ(Holdfast::CurrentServer, kra);
    // The second entry for the machine is removed once the server under its own name is clicked.
    EXPECT_EQ(tree.Node(QStringLiteral("kra.example.org")), nullptr);
    EXPECT_EQ(tree.lvwInfo->property("Tag").toString(), QStringLiteral("x"));
    QStringList rows;
    for (int i = 0; i < tree.lvwInfo->topLevelItemCount(); ++i)
        rows << tree.lvwInfo->topLevelItem(i)->data(0, Qt::UserRole).toString();
    // The pane now lists the views of kra instead of the servers; each row keeps the key of its
    // node in UserRole.
    EXPECT_EQ(rows, children("kra"));
    EXPECT_GT(frmTree::TopOf(tree.lvwInfo), 0);
    EXPECT_TRUE(Holdfast::LogLines().join(u'\n').contains(QStringLiteral("ClickServer is removing kra.example.org")));

    // A right click on another node without a choice puts the server back.
    QTimer::singleShot(0, [] {
        // The popup menu runs its own event loop and would block the click below, so closing it is
        // queued beforehand and happens inside that loop. A menu closed this way counts as no
        // choice.
        if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
    });
    tree.Tree_MouseDown(2);
    tree.Tree_NodeClick(tree.Node(QStringLiteral("kra Report")));
    // A right click moves the active node only for the time of the menu; without a choice both
    // ActiveNode and the tree's current item return to kra.
    EXPECT_EQ(tree.ActiveNode, tree.Node(QStringLiteral("kra")));
    EXPECT_EQ(tree.Tree->currentItem(), tree.Node(QStringLiteral("kra")));
    EXPECT_FALSE(tree.RightClicked);
}

// CurrentServer is one global for all windows, so a window must put its own server back when it is
// activated.
TEST_F(TreeTest, EachWindowTakesBackItsServerAndARecoveringServerOpensTheWizard) {
    auto kra = server(QStringLiteral("kra"), true), krb = server(QStringLiteral("krb"), true);
    servers_ = {kra, krb};
    frmTree& a = load();
    frmTree b;
    b.resize(600, 400);
    b.Form_Load();
    a.Tree_NodeClick(a.Node(QStringLiteral("kra Logs")));
    // The windows are not shown, so the change from one to the other is played by hand: first the
    // old one is deactivated, then the new one activated.
    a.Form_Deactivate();
    b.Form_Activate();
    b.Tree_NodeClick(b.Node(QStringLiteral("krb")));
    EXPECT_EQ(Holdfast::CurrentServer, krb);
    b.Form_Deactivate();
    a.Form_Activate();
    EXPECT_EQ(Holdfast::CurrentServer, kra);
    EXPECT_EQ(a.ActiveNode, a.Node(QStringLiteral("kra Logs")));
    EXPECT_EQ(frmTree::ActivatedTree(), &a);

    // A server recovering its databases: the wizard, then the server list.
    int wizards = 0;
    Holdfast::RegisterForm(QStringLiteral("frmDRWizard"), [&](QWidget*) { ++wizards; });
    // The state is changed without an event, so the click itself has to notice the recovery.
    krb->setProperty("DatasetRecoveryState", 7);
    a.Tree_NodeClick(a.Node(QStringLiteral("krb")));
    EXPECT_EQ(wizards, 1);
    // The title names no server, and the pane holds the two servers rather than krb's views,
    // although krb stays the current server.
    EXPECT_EQ(a.windowTitle(), QStringLiteral("Quillbank Systems"));
    EXPECT_EQ(a.lvwInfo->topLevelItemCount(), 2);
    EXPECT_EQ(Holdfast::CurrentServer, krb);
}

// Only Enter with the focus on the list and a double click open the row's node. ActiveFocus, not
// the widget that really has the focus, decides where Enter goes.
TEST_F(TreeTest, ServerListRowsOpenTheirNodesOnEnterOrDoubleClickButNotOnALeftClick) {
    servers_ = {server(QStringLiteral("kra"), true), server(QStringLiteral("krb"), true)};
    frmTree& tree = load();
    struct Case {
        const char* how;
        const char* active;  // ActiveNode's key afterwards ("" = none)
    } const cases[] = {{"left", ""}, {"enter in tree", ""}, {"enter in list", "krb"}, {"double", "krb"}};
    for (const Case& c : cases) {
        // Puts the server list back into the pane, so that row 1 is krb again and not the second
        // view of a server opened in the row before.
        tree.Populate(false);
        tree.ActiveNode = nullptr;
        tree.lvwInfo->setCurrentItem(tree.lvwInfo->topLevelItem(1));
        const QString how = QString::fromLatin1(c.how);
        if (how == QStringLiteral("left")) {
            tree.lvwInfo_MouseUp(1);
        } else if (how == QStringLiteral("double")) {
            tree.lvwInfo_DblClick();
        } else {
            tree.ActiveFocus = how.endsWith(QStringLiteral("list")) ? QStringLiteral("Info") : QStringLiteral("Tree");
            tree.Form_KeyDown(Qt::Key_Return);
        }
        EXPECT_EQ(frmTree::NodeKey(tree.ActiveNode), QString::fromLatin1(c.active)) << c.how;
        // The DoubleClick mark must be used up by the time the action is over; the case of Enter
        // in the tree is left out of this check.
        EXPECT_FALSE(tree.DoubleClick && how != QStringLiteral("enter in tree")) << c.how;
    }
    // The opened server shows its six views.
    EXPECT_EQ(tree.windowTitle(), QStringLiteral("Quillbank Systems - krb"));
    EXPECT_EQ(tree.lvwInfo->topLevelItemCount(), 6);
}

// At 15 twips per pixel, 10 pixels are 150 twips and rise to the left limit of 650, while 200
// pixels give 3000. A 600 pixel window is 9000 twips wide, so the right limit is 9000 - 650 =
// 8350. At 80 pixels the right limit is 550, below the left one, and still wins.
TEST_F(TreeTest, SplitterKeepsItsLimitsAndIsStoredInPixelsAtClose) {
    // Stored pixels, window width in pixels -> the splitter's left in twips.
    struct Case {
        int stored, width;
        int32_t left;
    } const cases[] = {
        {10, 600, 650},         // under the left limit
        {0, 600, 2400},         // none stored: the design place
        {200, 600, 3000},       // as stored
        {100000, 600, 8350},    // beyond the window: the right limit
        {300, 80, 1200 - 650},  // narrower than 1300 twips: the right limit wins
    };
    for (const Case& c : cases) {
        // Has to be stored before load(), as the place is read while the form loads.
        frmHelper::Get().KRSys->setIntegerSetting(QStringLiteral("Servers splitter"), c.stored);
        frmTree& tree = load(c.width);
        EXPECT_EQ(tree.SplitterLeft(), c.left) << c.stored << " " << c.width;
    }

    frmHelper::Get().KRSys->setIntegerSetting(QStringLiteral("Servers splitter"), 200);
    frmTree& tree = load();
    tree.imgSplitter_MouseDown(30);
    // The drag is 5000 twips to the left of where the bar was taken. From 3000 that would end at
    // -2000, so letting go puts the splitter at the left limit.
    tree.imgSplitter_MouseMove(30 - 5000);
    EXPECT_EQ(tree.SplitterLeft(), 3000);  // only the bar moves during the drag
    tree.imgSplitter_MouseUp();
    EXPECT_EQ(tree.SplitterLeft(), 650);
    EXPECT_EQ(integerSetting(QStringLiteral("Servers splitter")), 200);  // written only at close
    // Closing is what writes the place. 650 / 15 is 43.3, and the fraction is dropped, so a place
    // can shift by less than a pixel between sessions.
    tree.close();
    EXPECT_EQ(integerSetting(QStringLiteral("Servers splitter")), 43);  // 650 twips at 15 per pixel
}

TEST_F(TreeTest, HiddenScopeGivesThePaneTheWholeWidth) {
    servers_ = {server(QStringLiteral("kra"), true)};
    frmTree& tree = load();
    // Makes sure the frame really starts beside the tree, or the zero checked after the toggle
    // would prove nothing.
    EXPECT_GT(tree.Frame->x(), 0);
    tree.ToggleScope();
    EXPECT_EQ(tree.Tree->property("Tag").toString(), QStringLiteral("x"));
    EXPECT_FALSE(tree.imgSplitter->isEnabled());
    // The bar is parked 4 pixels left of the window's edge, outside the limits that hold for
    // dragging, and is disabled so that it cannot be dragged from there.
    EXPECT_EQ(tree.SplitterLeft(), -4 * Holdfast::TwipsPerPixelX);
    EXPECT_EQ(tree.Frame->x(), 0);
    EXPECT_EQ(tree.Frame->width(), tree.width());
    // Without a description the frame's top border lies above the window.
    EXPECT_EQ(tree.Frame->y(), -6);
    tree.ToggleScope();
    EXPECT_TRUE(tree.imgSplitter->isEnabled());
    // Showing the tree again brings the bar back within its limits, not to the parked place.
    EXPECT_GE(tree.SplitterLeft(), 650);
}

}  // namespace
