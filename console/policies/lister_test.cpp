// The file lister and the rule editor on hosts with the designed control
// names: a files list that raises QueryContinue as often as a case wants
// while the test clicks meanwhile, the real rules list and rule set
// behind frmRules, and the rules dialog's own buttons.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <functional>
#include <memory>

#include "ax/axlvw.h"
#include "ax/axruleset.h"
#include "console/consoletest.h"
#include "console/policies/frmrules.h"
#include "console/policies/policyeditor.h"

// GoogleTest looks PrintTo up through the argument's namespace. QString is in the global one, so
// this overload has to stay outside the anonymous namespace below. With it a failed comparison
// prints the text in quotes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using PolicyEditor::Control;

// A folder tree: the test sets the node the user clicked.
class FakeTree : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString NodePath MEMBER NodePath)
public:
    using QWidget::QWidget;
    // Writing the path raises no signal, so a test sets it first and then emits Click itself.
    // Tree_Click reads the property when it runs, not when the click was posted.
    QString NodePath;
signals:
    void Click();
};

// A file list whose listing raises QueryContinue `queries` times; before
// each the test's `during` runs (it posts clicks as a user would make
// them, which the lister's message pump then delivers).
class FakeFiles : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString Path READ Path WRITE setPath)
    Q_PROPERTY(int ID MEMBER ID)
    Q_PROPERTY(int SelectedItemIndex READ SelectedItemIndex)
    Q_PROPERTY(QObject* Server MEMBER Server)
    Q_PROPERTY(QObject* Context MEMBER Context)
public:
    using QWidget::QWidget;
    // One line of the listing. State 2 is the one Item() turns into flag bit 2, so a row starts as
    // excluded until SetState changes it.
    struct Row {
        QString name;
        bool folder = false;
        int state = 2;
        bool selected = false;
    };
    QString Path() const { return path; }
    // Runs a whole listing inside the property write and returns only when it has ended or been
    // cancelled. Slots may set the path again during an emit, so the cancelled entry is taken from
    // the argument p and not from the member. With queries at 0 the path is recorded and no
    // QueryContinue is raised.
    void setPath(const QString& p) {
        path = p;
        listed << p;
        for (int i = 0; i < queries; ++i) {
            if (during) during(i);
            short cancel = 0;
            // The slots write through a pointer to a local variable, so they must run before emit
            // returns. The connections in Host do, being direct calls on one thread; a queued one
            // would answer too late and point at a dead variable.
            emit QueryContinue(&cancel);
            if (cancel) {
                cancelled << p;
                return;
            }
        }
    }
    // With several rows selected this gives the lowest index, and -1 when none is selected.
    int SelectedItemIndex() const {
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].selected) return i;
        return -1;
    }
    // Each call makes a new rule without a parent, and the list keeps no pointer to it. An index
    // out of range gives null.
    Q_INVOKABLE QObject* Item(int i) const {
        if (i < 0 || i >= rows.size()) return nullptr;
        auto* rule = new CAxRule;
        // No separator is inserted between path and name, so path must end in a backslash.
        // "C:\sel\" with the folder "sub" gives "C:\sel\sub\*", and with the file "a.txt" it gives
        // "C:\sel\a.txt".
        rule->setPath(path + rows[i].name + (rows[i].folder ? QStringLiteral("\\*") : QString()));
        // Bit 2 means exclude and 5 marks a folder taken with its subdirectories. An included file
        // has 0, an excluded file 2, an included folder 5 and an excluded folder 2|5 = 7.
        rule->setFlags((rows[i].state == 2 ? 2 : 0) | (rows[i].folder ? 5 : 0));
        return rule;
    }
    // Changes the selected rows only and announces them one by one. While ItemChanged runs for one
    // row, the selected rows after it still have their old state.
    Q_INVOKABLE void SetState(short state) {
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].selected) {
                // The stored value is one above the argument: SetState(1) stores 2, which Item()
                // reports as excluded, and SetState(0) stores 1, which it reports with no exclude
                // bit.
                rows[i].state = state + 1;
                emit ItemChanged(i);
            }
    }
    // Replaces the whole selection. The indexes are not checked, so rows must be filled first.
    void select(std::initializer_list<int> which) {
        for (Row& r : rows) r.selected = false;
        for (int i : which) rows[i].selected = true;
    }

    // Tests write this member directly to place the list in a folder. That bypasses setPath, so
    // nothing is listed and no QueryContinue is raised.
    QString path;
    // Every path a listing was started for, in order, and those whose listing was stopped before
    // its last query.
    QStringList listed, cancelled;
    int queries = 0;
    // Gets the zero-based number of the query about to be raised. It may stay empty.
    std::function<void(int)> during;
    QVector<Row> rows;
    // Starts at -1, a value no binding here expects, so a 0 seen later must have been written.
    int ID = -1;
    QObject* Server = nullptr;
    QObject* Context = nullptr;
signals:
    void QueryContinue(short* Cancel);
    void ItemChanged(int Index);
};

// A lister form wired as every host wires it.
class Host : public QDialog {
public:
    // A null rules form makes a host that can only browse. The object names matter as much as the
    // wiring, because the PolicyEditor functions receive only the form and have to find its
    // controls by name.
    explicit Host(QWidget* rules) : rules_(rules) {
        setObjectName("frmHost");
        setWindowTitle("Select files");
        tree = new FakeTree(this);
        tree->setObjectName("KRTree");
        files = new FakeFiles(this);
        files->setObjectName("KRFiles");
        auto* cancel = new QPushButton(this);
        cancel->setObjectName("cmdCancel");
        cancel->hide();
        next = new QPushButton("&Next >", this);
        next->setObjectName("cmdNav(2)");
        connect(tree, &FakeTree::Click, this, [this] { PolicyEditor::Tree_Click(this, rules_); });
        // This connection is made before any a test adds, and Qt calls slots in the order they
        // were connected. A slot added later therefore sees the answer already written to the
        // cancel flag.
        connect(files, &FakeFiles::QueryContinue, this, [this](short* c) { PolicyEditor::Files_QueryContinue(this, c); });
        connect(files, &FakeFiles::ItemChanged, this, [this](int i) { PolicyEditor::Files_ItemChanged(this, rules_, i); });
        connect(next, &QPushButton::clicked, this, [this] {
            // StopListing returns false while a listing has to be cancelled first, and the button
            // is pressed again afterwards. Only the pass that is let through counts, so one click
            // made during a listing ends as one press, not two.
            if (PolicyEditor::StopListing("Button_Click", this, next)) ++presses;
        });
    }
    void closeEvent(QCloseEvent* e) override {
        // Ignoring the event keeps the window alive while setPath is still running on its file
        // list. The close is repeated after the cancel, and that second pass reaches
        // QDialog::closeEvent. There is no button to press again, hence the null.
        if (!PolicyEditor::StopListing("Form_Unload", this, nullptr)) {
            e->ignore();
            return;
        }
        QDialog::closeEvent(e);
    }
    FakeTree* tree;
    FakeFiles* files;
    QPushButton* next;
    int presses = 0;

private:
    // Not owned; the fixture holds the form. The connected slots read it on each signal, so it
    // must outlive the host.
    QWidget* rules_;
};

class ListerTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // The state is shared by the whole program and a cancelled listing leaves it at -1, so a
        // test must not start with what the one before it left.
        PolicyEditor::ListingState = 0;
        rules_ = std::make_unique<frmRules>();
        CAxRuleset empty;
        rules_->KRRules->setContext(&empty);
    }
    void TearDown() override {
        // The form goes before the base fixture is torn down, the reverse of the order in SetUp.
        rules_.reset();
        ConsoleTest::TearDown();
    }
    // Path and flags of every rule of the rules list.
    QStringList rules() const {
        // Context() and Item() hand over objects the caller has to delete, hence the two
        // unique_ptr. Everything is read late-bound by name. A rule comes out as its path, a blank
        // and its flags, such as "C:\sel\a.txt 0".
        const std::unique_ptr<QObject> set(rules_->KRRules->Context());
        QStringList out;
        for (int i = 0; i < set->property("Count").toInt(); ++i) {
            QObject* r = nullptr;
            QMetaObject::invokeMethod(set.get(), "Item", Q_RETURN_ARG(QObject*, r), Q_ARG(int, i));
            const std::unique_ptr<QObject> rule(r);
            out << rule->property("Path").toString() + u' ' + QString::number(rule->property("Flags").toInt());
        }
        return out;
    }
    std::unique_ptr<frmRules> rules_;
};

// Every case starts the same listing, acts during it, and compares what was listed with the log.
// The log shows the state going from 1 for a running listing to 2 once an action waits, and to -1
// after the cancel, which is when the waiting action is repeated and goes through.
TEST_F(ListerTest, StopAndReplay) {
    const QString big = "C:\\big\\", sel = "C:\\sel\\", other = "C:\\other\\";
    struct Case {
        const char* name;
        // What the user does during the second QueryContinue of the big listing.
        std::function<void(Host&)> act;
        QStringList listed;
        QStringList log;
        int presses;
        // Whether the window is hidden at the end, which only the close case expects.
        bool closed;
    };
    // The returned action only posts the click. It runs when the lister's pump delivers it inside
    // QueryContinue, after the action has returned, so the node is captured by value.
    auto click = [](const QString& node) {
        return [node](Host& h) {
            QMetaObject::invokeMethod(
                &h, [&h, node] {
                    h.tree->NodePath = node;
                    emit h.tree->Click();
                },
                Qt::QueuedConnection);
        };
    };
    const Case cases[] = {
        {"tree click",
         click(sel),
         {big, sel},
         {"Setting filelister path to: " + big, "+++ Tree_Click " + sel,
          "StopListing in Select files; listing is 1; action is Tree_Click", "CANCELLING Listing",
          "+++ Tree_Click " + sel, "StopListing in Select files; listing is -1; action is Tree_Click",
          "Setting filelister path to: " + sel},
         0,
         false},
        {"two clicks, the first replayed",
         [&](Host& h) {
             // Posted events keep their order, so sel is clicked at state 1 and other at state 2.
             // By the time of the replay NodePath holds other, so that folder is listed once and
             // sel is never listed.
             click(sel)(h);
             click(other)(h);
         },
         {big, other},
         {"Setting filelister path to: " + big, "+++ Tree_Click " + sel,
          "StopListing in Select files; listing is 1; action is Tree_Click", "+++ Tree_Click " + other,
          "StopListing in Select files; listing is 2; action is Tree_Click", "CANCELLING Listing",
          "+++ Tree_Click " + other, "StopListing in Select files; listing is -1; action is Tree_Click",
          "Setting filelister path to: " + other},
         0,
         false},
        {"wizard button pressed again",
         [](Host& h) { QMetaObject::invokeMethod(h.next, &QPushButton::click, Qt::QueuedConnection); },
         {big},
         {"Setting filelister path to: " + big, "StopListing in Select files; listing is 1; action is Button_Click",
          "CANCELLING Listing", "StopListing in Select files; listing is -1; action is Button_Click"},
         1,
         false},
        {"close waits for the cancel",
         [](Host& h) { QMetaObject::invokeMethod(&h, &QWidget::close, Qt::QueuedConnection); },
         {big},
         {"Setting filelister path to: " + big, "StopListing in Select files; listing is 1; action is Form_Unload",
          "CANCELLING Listing", "StopListing in Select files; listing is -1; action is Form_Unload"},
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Holdfast::LogWrite(QString(), true);
        // The log may already hold lines, so only those from here on belong to this case.
        const int logStart = int(Holdfast::LogLines().size());
        Host host(rules_.get());
        host.show();
        host.files->queries = 5;
        host.files->during = [&](int i) {
            // Acting on query 1 of 0 to 4 leaves further queries in which the cancel can be
            // answered. The path check matters because the replayed click starts a listing that
            // also runs this function; without it the action would be posted again.
            if (i == 1 && host.files->path == big) c.act(host);
        };
        // Whether the window is still there once the lister's pump ran.
        bool shownMeanwhile = false;
        // Connected after the host's own slot, so the flag already holds the lister's answer. For
        // the close case this shows that the window was still up when the cancel was given.
        QObject::connect(host.files, &FakeFiles::QueryContinue, &host, [&](short* cancel) {
            if (*cancel) shownMeanwhile = host.isVisible();
        });
        // Returns only after the cancelled listing has unwound and the waiting action has been
        // repeated. The checks below rely on that, as no events are processed between them.
        PolicyEditor::SetListerPath(&host, big);
        EXPECT_EQ(host.files->listed, c.listed);
        EXPECT_EQ(host.files->cancelled, QStringList{big});
        QStringList tail;
        const QStringList all = Holdfast::LogLines();
        // Each line is cut at its key, which drops whatever the log puts in front. Lines without
        // any of the four keys are left out of the comparison.
        for (int i = logStart; i < all.size(); ++i)
            for (const char* key : {"StopListing", "CANCELLING", "Setting filelister", "+++ Tree_Click"})
                if (all[i].contains(QLatin1String(key))) tail << all[i].mid(all[i].indexOf(QLatin1String(key)));
        EXPECT_EQ(tail, c.log);
        EXPECT_EQ(host.presses, c.presses);
        EXPECT_TRUE(shownMeanwhile);
        EXPECT_EQ(!host.isVisible(), c.closed);
        // A case that lists a second folder ends at 0, because that listing runs to its end. One
        // that lists only the big folder stays at -1, since nothing starts a new listing after the
        // cancel, and is reset by hand for the next case.
        EXPECT_EQ(PolicyEditor::ListingState, 0 + (c.listed.size() == 1 ? -1 : 0));
        PolicyEditor::ListingState = 0;
    }
}

TEST_F(ListerTest, AReplayWhoseButtonHasGoneDoesNothing) {
    Host host(rules_.get());
    host.files->queries = 3;
    host.files->during = [&](int i) {
        if (i != 0) return;
        // The click is posted ahead of the delete, so it is accepted and waits for the cancel
        // while its button disappears. The replay must notice this, and host.next may not be
        // touched from here on.
        QMetaObject::invokeMethod(host.next, &QPushButton::click, Qt::QueuedConnection);
        QMetaObject::invokeMethod(&host, [&host] { delete host.next; }, Qt::QueuedConnection);
    };
    PolicyEditor::SetListerPath(&host, "C:\\big\\");
    EXPECT_EQ(host.files->cancelled, QStringList{"C:\\big\\"});
    EXPECT_EQ(host.presses, 0);
    EXPECT_EQ(PolicyEditor::ListingState, -1);
}

TEST_F(ListerTest, BoundWithoutAPolicyTheListStillHasItsServer) {
    Host host(rules_.get());
    QObject server;
    // Any value but 0 would do here; it shows that InitLister writes the 0 checked below.
    host.files->ID = 9;
    PolicyEditor::InitLister(&server, nullptr, &host, rules_.get());
    EXPECT_EQ(host.files->Server, &server);
    EXPECT_EQ(host.files->ID, 0);
    // Without a policy nothing is stored.
    host.files->path = "C:\\sel\\";
    host.files->rows = {{"a.txt"}};
    host.files->select({0});
    PolicyEditor::IncludeFiles(&host);
    PolicyEditor::StoreRules(&host, rules_.get(), true);
    // With no policy StoreRules leaves the list without a context, yet the click still became a
    // rule. The row began in the excluded state, so the flags of 0 come from IncludeFiles.
    EXPECT_EQ(host.files->Context, nullptr);
    EXPECT_EQ(rules(), QStringList{"C:\\sel\\a.txt 0"});
}

TEST_F(ListerTest, ClickOnTheListedNodeDoesNothing) {
    Host host(rules_.get());
    host.files->path = "C:\\sel\\";
    host.tree->NodePath = "C:\\sel\\";
    // An accepted click writes at least its "+++ Tree_Click" line, so an unchanged line count
    // shows that the click was dropped before anything else happened.
    const qsizetype before = Holdfast::LogLines().size();
    emit host.tree->Click();
    EXPECT_EQ(Holdfast::LogLines().size(), before);
    EXPECT_TRUE(host.files->listed.isEmpty());
}

TEST_F(ListerTest, ClicksBecomeRules) {
    Host host(rules_.get());
    host.files->path = "C:\\sel\\";
    host.files->rows = {{"a.txt"}, {"b.txt"}, {"c.txt"}, {"sub", true}};
    // No rules form: browsing only.
    {
        // A second host with the same rows but no rules form. Including a file there must leave
        // the shared rules list empty and its own window unmarked.
        Host browse(nullptr);
        browse.files->path = "C:\\sel\\";
        browse.files->rows = host.files->rows;
        browse.files->select({0});
        PolicyEditor::IncludeFiles(&browse);
        EXPECT_FALSE(PolicyEditor::Files_ItemChanged(&browse, nullptr, 0));
        EXPECT_FALSE(Holdfast::IsDirty(&browse));
        EXPECT_TRUE(rules().isEmpty());
    }
    host.files->select({0, 1, 2});
    PolicyEditor::IncludeFiles(&host);
    EXPECT_EQ(rules(), (QStringList{"C:\\sel\\a.txt 0", "C:\\sel\\b.txt 0", "C:\\sel\\c.txt 0"}));
    EXPECT_TRUE(Holdfast::IsDirty(&host));
    // Excluding the file included last drops its rule.
    host.files->select({2});
    // The rule for c.txt is removed and not turned into an exclude rule, so no "C:\sel\c.txt 2"
    // appears in the list.
    PolicyEditor::ExcludeFiles(&host);
    EXPECT_EQ(rules(), (QStringList{"C:\\sel\\a.txt 0", "C:\\sel\\b.txt 0"}));
    // A folder included with its subdirectories drops the rules inside it.
    const std::unique_ptr<QObject> set(rules_->KRRules->Context());
    // Puts a rule below the folder "sub" straight into the set. Including the folder then replaces
    // it by the single rule "C:\sel\sub\*", whose flags of 5 are those Item() gives an included
    // folder.
    QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, "C:\\sel\\sub\\x.txt"), Q_ARG(int, 0));
    host.files->select({3});
    PolicyEditor::IncludeFiles(&host);
    EXPECT_EQ(rules(), (QStringList{"C:\\sel\\a.txt 0", "C:\\sel\\b.txt 0", "C:\\sel\\sub\\* 5"}));
}

TEST_F(ListerTest, ContextMenuGoesThroughTheHook) {
    Host host(rules_.get());
    QWidget* shown = nullptr;
    // The hook is global and captures a local by reference, so it has to be cleared before the
    // test returns.
    PolicyEditor::PrepListMenuHook = [&](QWidget* list) { shown = list; };
    PolicyEditor::Files_ContextMenu(&host);
    PolicyEditor::PrepListMenuHook = nullptr;
    EXPECT_EQ(shown, host.files);
    PolicyEditor::Files_ContextMenu(&host);  // no menu hooked: nothing
    EXPECT_TRUE(Holdfast::LogLines().last().contains("Files_Click in Select files"));
}

class RulesTest : public ListerTest {
protected:
    frmRules& dlg() { return *rules_; }
    // Goes through the dialog as a user would. The text comes first because the Add button is off
    // while the box is empty, and click() on a disabled button does nothing.
    void add(const QString& path, bool exclude, bool subs) {
        dlg().txtFile->setText(path);
        (exclude ? dlg().optExclude : dlg().optInclude)->setChecked(true);
        dlg().chkSubs->setChecked(subs);
        dlg().cmdAdd->click();
    }
    // Calls RuleSelected itself, so the dialog shows the rule whether or not the list signals a
    // selection made by code.
    void selectRule(int i) {
        dlg().KRRules->setSelectedItemIndex(i);
        PolicyEditor::RuleSelected(&dlg());
    }
};

TEST_F(RulesTest, PathsAreCheckedBeforeTheyAreStored) {
    struct Case {
        const char* typed;
        // For an accepted path this is what the rule holds, for a refused one what stays in the
        // box.
        const char* shown;
        const char* message;  // none: accepted
    } const cases[] = {
        {"  C:\\sel\\ ", "C:\\sel\\*", nullptr},
        {"C:\\sel\\*.txt", "C:\\sel\\*.txt", nullptr},
        {"C:\\sel\\a?.t*", "C:\\sel\\a?.t*", nullptr},
        {"sel\\a.txt", "sel\\a.txt", "Volume is missing from filename."},
        {"CC:\\a.txt", "CC:\\a.txt", "Invalid volume name."},
        {"C:a.txt", "C:a.txt", "Filenames must be volume rooted."},
        {"C:\\s*l\\a.txt", "C:\\s*l\\a.txt", "Cannot wildcard volume/directory names."},
        {"C:\\s?l\\a.txt", "C:\\s?l\\a.txt", "Cannot wildcard volume/directory names."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        person_.boxes.clear();
        // The dialog is shared by all the cases and earlier rules stay in the list, so the boxes
        // and the changed mark are reset and the rules are compared with those of just before.
        Holdfast::SetDirty(&dlg(), false);
        const QStringList before = rules();
        add(c.typed, false, false);
        if (c.message) {
            EXPECT_EQ(person_.boxes, QStringList{QString("warning ") + c.message});
            EXPECT_EQ(dlg().txtFile->text(), c.shown);
            // A refused text stays in the box fully selected, so that typing replaces it.
            EXPECT_EQ(dlg().txtFile->selectedText(), c.shown);
            EXPECT_EQ(rules(), before);
            EXPECT_FALSE(Holdfast::IsDirty(&dlg()));
        } else {
            EXPECT_TRUE(person_.boxes.isEmpty());
            EXPECT_EQ(rules().last(), QString(c.shown) + " 0");
            EXPECT_TRUE(dlg().txtFile->text().isEmpty());
            EXPECT_TRUE(Holdfast::IsDirty(&dlg()));
        }
    }
}

TEST_F(RulesTest, ButtonsFollowTheSelectionAndTheText) {
    auto states = [this] {
        QString s;
        // One digit for each control in this order: Add, Change, Remove, Clear, Up, Down, Include,
        // Exclude, subdirectories.
        for (QWidget* w : std::initializer_list<QWidget*>{dlg().cmdAdd, dlg().cmdChange, dlg().cmdRemove, dlg().cmdClear, dlg().cmdUp,
                                                         dlg().cmdDown, dlg().optInclude, dlg().optExclude, dlg().chkSubs})
            s += w->isEnabled() ? u'1' : u'0';
        return s;
    };
    PolicyEditor::EnableRuleButtons(&dlg());
    EXPECT_EQ(states(), "000000000");
    add("C:\\a.txt", false, false);
    add("C:\\b\\*", true, true);
    add("C:\\c.txt", false, false);
    // Adding empties the box and leaves no rule selected, so only Clear is on.
    EXPECT_EQ(states(), "000100000");
    selectRule(0);  // text shown: New and the options come back
    // The first rule cannot move up, so the fifth digit is 0; for the last rule below it is the
    // sixth.
    EXPECT_EQ(states(), "111101111");
    selectRule(2);
    EXPECT_EQ(states(), "111110111");
    dlg().txtFile->clear();
    // Emptying the box turns off Add and the three options. Change, Remove and the move buttons
    // follow the selection and stay as they were.
    EXPECT_EQ(states(), "011110000");
    EXPECT_FALSE(dlg().cmdAdd->isDefault());
    QTest::keyClicks(dlg().txtFile, "C");
    EXPECT_TRUE(dlg().cmdAdd->isEnabled());
    EXPECT_TRUE(dlg().cmdAdd->isDefault());
    // An exclude rule with subdirectories, and a folder rule of the list.
    selectRule(1);
    EXPECT_TRUE(dlg().optExclude->isChecked());
    EXPECT_TRUE(dlg().chkSubs->isChecked());
    EXPECT_EQ(dlg().txtFile->text(), "C:\\b\\*");
    const std::unique_ptr<QObject> set(dlg().KRRules->Context());
    // The object from Context() works on the list's own rules, so the change shows at the next
    // selection. The 7 is what a files list gives an excluded folder, and the dialog must check
    // both options for it.
    QMetaObject::invokeMethod(set.get(), "ChangeRule", Q_ARG(int, 0), Q_ARG(QString, "C:\\d\\*"), Q_ARG(int, 7));
    selectRule(0);
    EXPECT_TRUE(dlg().optExclude->isChecked());
    EXPECT_TRUE(dlg().chkSubs->isChecked());
}

TEST_F(RulesTest, CancelRestoresTheRulesInOrder) {
    add("C:\\a.txt", false, false);
    add("C:\\b\\*", true, true);
    add("C:\\c.txt", false, false);
    const QStringList original = rules();
    // Setup keeps the rules as they are now, and Cancel goes back to that point.
    dlg().Setup();
    selectRule(0);
    dlg().cmdDown->click();
    selectRule(2);
    dlg().cmdRemove->click();
    add("C:\\e.txt", true, false);
    selectRule(0);
    dlg().txtFile->setText("C:\\f.txt");
    dlg().cmdChange->click();
    // The edits turn a, b, c into b, a, c, then b, a, then b, a, e and at last f, a, e. This makes
    // sure there is something to restore before Cancel is pressed.
    ASSERT_NE(rules(), original);
    Holdfast::DialogOK = false;
    dlg().cmdCancel->click();
    EXPECT_EQ(rules(), original);
    EXPECT_FALSE(Holdfast::DialogOK);
    // The Delete key marks the dialog changed, and OK reports it.
    dlg().Setup();
    // Cleared so that the mark checked below can come only from the Delete key.
    Holdfast::SetDirty(&dlg(), false);
    selectRule(1);
    dlg().KRRules->setFocus();
    // The key release is sent to the dialog and not to the list, and it removes the selected
    // middle rule.
    QTest::keyRelease(&dlg(), Qt::Key_Delete);
    EXPECT_EQ(rules(), (QStringList{original[0], original[2]}));
    EXPECT_TRUE(Holdfast::IsDirty(&dlg()));
    dlg().cmdOK->click();
    EXPECT_TRUE(Holdfast::DialogOK);
    EXPECT_FALSE(Holdfast::IsDirty(&dlg()));
    EXPECT_EQ(dlg().windowTitle(), "Editing Selection Rules");
}

}  // namespace

#include "lister_test.moc"
