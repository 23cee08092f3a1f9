// The policy properties dialog opened by its registered name over a
// policy whose server side the test keeps: the tabs each kind of policy
// gets, the connection warning, the page checks, and what Apply, OK and
// Cancel write back (and in which cases nothing).
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axruleset.h"
#include "ax/axsch.h"
#include "ax/axstate.h"
#include "console/consoletest.h"
#include "console/frmshell.h"
#include "console/policies/frmpolicyprops.h"
#include "console/policies/policyeditor.h"

// gtest finds PrintTo by argument-dependent lookup, so it stands in QString's own global
// namespace; inside the unnamed namespace below, it would not be picked up. Being inline lets
// another test file define the same function in one program.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// What the servers hold, and what reached them.
struct Side {
    // The policy's job record.
    int jobType = 2, destStore = 1, flags = 0, interval = 0, hours = 0, capacity = 0, percent = 0, xaction = 2;
    QString cmd;
    QString name = QStringLiteral("p1");
    // One character for each half hour of the week, Sunday first: the index is day * 48 + half
    // hour, so 7 * 48 = 336. Monday 09:00 is 1 * 48 + 18 = 66.
    QString schedule = QString(336, u'0');
    QStringList rules{QStringLiteral("C:\\old\\*")};
    QStringList group{QStringLiteral("p1"), QStringLiteral("p2")};
    // The pair and its source.
    int pairState = 2;
    // Read by the source server alone; the target reports itself connected whatever this says.
    bool sourceConnected = true;
    // While this is false, a Connect is logged but leaves the source unreachable, which is what
    // the warning case needs.
    bool connectWorks = false;
    QString mappings = QStringLiteral("C:\\>D:\\replica\\|");
    // A write the server refuses: the control layer's RPCError.
    bool refuseModify = false;
    // The calls in the order they arrived, as a bare name or a name, a space and its argument.
    // Tests compare whole entries, so a change of wording here breaks them.
    QStringList calls;
    QString statusWhileConnecting;
};

// Builds one character per drive letter, with A at index 0: 'C' puts the '2' at index 2 and leaves
// the other 25 at '0'. The letter must be an upper-case A to Z, or the index falls outside the
// string.
QString volumes(char letter) {
    QString list(26, u'0');
    list[letter - 'A'] = u'2';
    return list;
}

// Plays both ends of a pair; `source_` tells them apart. The dialog reaches it as a QObject, so
// what it reads must be a Q_PROPERTY or Q_INVOKABLE. It holds a reference to the Side, which must
// outlive it.
class SideServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(bool IsConnected READ IsConnected)
    Q_PROPERTY(QString VolumeList READ VolumeList)
public:
    SideServer(Side& side, QString name, bool source) : side_(side), name_(std::move(name)), source_(source) {}
    QString Name() const { return name_; }
    bool IsConnected() const { return !source_ || side_.sourceConnected; }
    QString VolumeList() const { return volumes(source_ ? 'C' : 'D'); }
    Q_INVOKABLE void Connect() {
        side_.calls << QStringLiteral("Connect ") + name_;
        // The status text is copied at the moment of the call, because the dialog clears the panel
        // afterwards and the test could no longer see it.
        if (frmShell* shell = frmShell::Instance()) side_.statusWhileConnecting = shell->panel1->text();
        if (side_.connectWorks) side_.sourceConnected = true;
    }

private:
    Side& side_;
    QString name_;
    bool source_;
};

// Keeps no state of its own: every value comes from the Side, so objects made by separate reads of
// PP agree with one another.
class SidePair : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* PS READ PS)
    Q_PROPERTY(QObject* TS READ TS)
    Q_PROPERTY(int State READ State)
    Q_PROPERTY(QString DriveMappings READ DriveMappings WRITE setDriveMappings)
public:
    explicit SidePair(Side& side) : side_(side) {}
    QObject* PS() const { return new SideServer(side_, QStringLiteral("src"), true); }
    QObject* TS() const { return new SideServer(side_, QStringLiteral("kra"), false); }
    int State() const { return side_.pairState; }
    QString DriveMappings() const { return side_.mappings; }
    // Takes effect at once, without waiting for the policy's Modify, so one log entry means one
    // real write of the mappings.
    void setDriveMappings(const QString& text) {
        side_.calls << QStringLiteral("DriveMappings ") + text;
        side_.mappings = text;
    }
    // Logs under its own name and changes nothing, so a test can tell mappings that were checked
    // from mappings that were written.
    Q_INVOKABLE QString PPMappingCheck(const QString& text) {
        side_.calls << QStringLiteral("PPMappingCheck ") + text;
        return QString();
    }

private:
    Side& side_;
};

// Writes follow two paths. Job fields gather in `record_` and reach the Side when Modify succeeds,
// while Schedule and Ruleset go to the Side at once. That is how a test can see a schedule stored
// with no Modify beside it.
class SidePolicy : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxPolicy")
    Q_PROPERTY(QString Name READ Name)
    Q_PROPERTY(int ID READ ID)
    Q_PROPERTY(QObject* PP READ PP)
    Q_PROPERTY(QObject* JobParams READ JobParams WRITE setJobParams)
    Q_PROPERTY(QString Schedule READ Schedule WRITE setSchedule)
    Q_PROPERTY(QObject* Ruleset READ Ruleset WRITE setRuleset)
public:
    // `record_` is a copy of the whole Side taken here, so a test must set its job fields before
    // the policy is made; later changes to the Side do not show in JobParams.
    explicit SidePolicy(Side& side) : side_(side), record_(side) {}
    QString Name() const { return side_.name; }
    int ID() const { return 7; }
    // Scripts (4) and janitors (5) have no pair and answer null, so the dialog must open without
    // one.
    QObject* PP() const { return side_.jobType == 4 || side_.jobType == 5 ? nullptr : new SidePair(side_); }
    // A new copy on every read, as the server's policy hands it out.
    QObject* JobParams() const {
        auto* p = new QObject;
        const std::pair<const char*, QVariant> fields[] = {
            {"jobType", record_.jobType},   {"destStore", record_.destStore}, {"Flags", record_.flags},
            {"interval", record_.interval}, {"HoursBetweenCommit", record_.hours}, {"NetCapacity", record_.capacity},
            {"NetPercent", record_.percent}, {"XActionSetting", record_.xaction}, {"cmd", record_.cmd}};
        // The names are not declared on a plain QObject, so setProperty makes dynamic properties
        // of them. They must match those read in setJobParams letter for letter, since a misspelt
        // one reads back as 0 or empty text.
        for (const auto& [field, value] : fields) p->setProperty(field, value);
        return p;
    }
    // Fills the pending record and logs nothing; the Side still holds the old values until Modify.
    // The destination store is not taken over, so it stays as the test set it.
    void setJobParams(QObject* p) {
        record_.jobType = p->property("jobType").toInt();
        record_.flags = p->property("Flags").toInt();
        record_.interval = p->property("interval").toInt();
        record_.hours = p->property("HoursBetweenCommit").toInt();
        record_.capacity = p->property("NetCapacity").toInt();
        record_.percent = p->property("NetPercent").toInt();
        record_.xaction = p->property("XActionSetting").toInt();
        record_.cmd = p->property("cmd").toString();
    }
    QString Schedule() const { return side_.schedule; }
    void setSchedule(const QString& text) {
        side_.calls << QStringLiteral("Schedule");
        side_.schedule = text;
    }
    // The set is built from the stored paths on each read, so changing a set once handed out does
    // not touch the Side until it is assigned back.
    QObject* Ruleset() const {
        auto* set = new CAxRuleset;
        for (const QString& path : side_.rules) set->AddRule(path, 5);
        return set;
    }
    void setRuleset(QObject* set) {
        side_.calls << QStringLiteral("Ruleset");
        // The assigned set replaces the stored rules entirely: an empty set leaves no rules. Of
        // each rule the path alone is kept.
        side_.rules.clear();
        for (int i = 0; i < set->property("Count").toInt(); ++i) {
            QObject* item = nullptr;
            QMetaObject::invokeMethod(set, "Item", Q_RETURN_ARG(QObject*, item), Q_ARG(int, i));
            // The item is owned here and deleted at the end of each pass, after its path has been
            // copied out.
            const std::unique_ptr<QObject> rule(item);
            side_.rules << rule->property("Path").toString();
        }
    }
    Q_INVOKABLE bool Modify() {
        side_.calls << QStringLiteral("Modify");
        // The call is logged before this test, so refused attempts count too. A refusal leaves the
        // Side as it was and keeps `record_`, so the same object can succeed on a later Modify.
        if (side_.refuseModify) {
            Holdfast::RPCErrorSeen = true;
            return false;
        }
        side_.jobType = record_.jobType, side_.flags = record_.flags, side_.interval = record_.interval;
        side_.hours = record_.hours, side_.capacity = record_.capacity, side_.percent = record_.percent;
        side_.xaction = record_.xaction, side_.cmd = record_.cmd;
        return true;
    }
    // Reports the order built by SwitchPolicies but does not store it in the Side's group, so
    // tests read the result from the log.
    Q_INVOKABLE void RePrioritize() { side_.calls << QStringLiteral("RePrioritize ") + order_.join(u','); }
    Q_INVOKABLE int GroupSize(bool) {
        // Reloads the working order, so it has to run before the names are read or swapped.
        // Calling it again drops earlier swaps.
        order_ = side_.group;
        return int(order_.size());
    }
    // value() gives empty text for an index outside the list, where at() would assert.
    Q_INVOKABLE QString GroupMemberName(int i) { return order_.value(i); }
    // Both indexes must be inside the order loaded by GroupSize. From p1,p2 a swap of 0 and 1
    // leaves p2,p1, which RePrioritize then logs.
    Q_INVOKABLE void SwitchPolicies(int a, int b) { order_.swapItemsAt(a, b); }

private:
    Side& side_;
    Side record_;  // the job record as this object holds it until Modify
    QStringList order_;
};

class PolicyPropsTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // The main window for its status line, without its sample servers:
        // the rules list shows none of a rule set under "-demo".
        ASSERT_TRUE(run_.Main(QStringLiteral("-demo")));
        settle();
        // Replaced after the main window is up and settled, together with the demo switch, so that
        // the dialogs opened later no longer run as a demo.
        ax::axSetCommandLine(QStringLiteral("qbadmin"));
        Holdfast::SwitchDemo = false;
        // ShowForm is given a name, so the forms have to be registered before the first open().
        PolicyEditor::RegisterForms();
        Holdfast::CurrentServer = std::make_shared<SideServer>(side_, QStringLiteral("kra"), false);
    }
    void TearDown() override {
        // These objects hold references to `side_`, a member of the fixture, so they are released
        // while it is still alive and before the base class takes the console down.
        Holdfast::CurrentPolicy.reset();
        Holdfast::CurrentPair.reset();
        Holdfast::CurrentServer.reset();
        ConsoleTest::TearDown();
    }
    // Opens the dialog as the opener does; `inside` acts while it shows.
    // Answers whether it was still open when `inside` returned.
    bool open(const std::function<void(frmPolicyProps&)>& inside) {
        // A new policy for each opening copies `side_` as it is now. What an earlier dialog left
        // pending without a successful Modify is therefore gone.
        auto policy = std::make_shared<SidePolicy>(side_);
        Holdfast::CurrentPolicy = policy;
        // PP() may be null, which leaves CurrentPair empty; otherwise CurrentPair becomes the
        // owner of the new pair.
        Holdfast::CurrentPair.reset(policy->PP());
        // Cleared first, so a true value afterwards comes from this opening and not from an
        // earlier one.
        Holdfast::DialogOK = false;
        bool stayed = false;
        person_.onDialog = [&](QDialog& d) {
            d.show();
            settle();
            // The cast is unchecked and holds because the form opened below is frmPolicyProps. A
            // test that opened another form through this handler would need its own cast.
            inside(static_cast<frmPolicyProps&>(d));
            stayed = d.isVisible();
            return d.result();
        };
        Holdfast::ShowForm(QStringLiteral("frmPolicyProps"), nullptr);
        return stayed;
    }
    static QStringList tabs(const frmPolicyProps& w) {
        QStringList all;
        for (int i = 0; i < w.TabStrip1->count(); ++i) all << w.TabStrip1->tabText(i);
        return all;
    }
    // Uses a real mouse click, so the dialog's page checks run as they do for a person and may
    // refuse the change. A caption that is not found clicks nothing, so callers check the page
    // afterwards.
    static void tab(frmPolicyProps& w, const QString& caption) {
        for (int i = 0; i < w.TabStrip1->count(); ++i)
            if (w.TabStrip1->tabText(i) == caption) QTest::mouseClick(w.TabStrip1, Qt::LeftButton, {}, w.TabStrip1->tabRect(i).center());
    }
    // Goes through key events because setText() does not emit textEdited. Select all and Backspace
    // come first, so that an empty `text` still clears the box.
    static void type(QLineEdit* box, const QString& text) {
        box->setFocus();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }
    // Reads the caption from the page frame's Tag and not from the tab strip, so a test can catch
    // the two disagreeing.
    static QString shownPage(const frmPolicyProps& w) {
        return w.fraArray[size_t(w.CurrentPage)]->property("Tag").toString();
    }
    Side side_;
};

TEST_F(PolicyPropsTest, EachKindGetsItsTabsFirstPageAndConnectionWarning) {
    // Expected when the pair is up but its source cannot be reached: the dialog tries Connect
    // first and warns after that fails. The leading word is the kind of box, as the recorded
    // entries have it.
    const QString connectWarning = QStringLiteral(
        "warning Unable to fully manage the policies of src at this time.\r\n\r\nYou cannot browse its file system or create new "
        "drive mappings\r\nuntil you can connect to src");
    // Expected when the pair itself is not up (state 1). No Connect is tried in that case, so
    // `connects` is false there.
    const QString registerWarning = QStringLiteral(
        "warning Unable to fully manage the policies of src at this time.\r\n\r\nYou cannot browse its file system or create new "
        "drive mappings\r\nuntil its Quillbank service registers with kra.");
    struct Case {
        const char* what;
        int jobType, destStore, pairState;
        bool connected;
        QStringList tabs;
        QString box;
        bool connects;
    } cases[] = {
        {"file, NT store", 3, 1, 2, true,
         {"Selection", "Schedule", "Database Option", "Options", "Priority", "Mappings"}, QString(), false},
        {"file, Holdfast store", 2, 2, 2, true, {"Selection", "Schedule", "Database Option", "Options", "Priority"}, QString(), false},
        {"file, source unreachable", 3, 1, 2, false, {"Schedule", "Database Option", "Options", "Priority", "Mappings"},
         connectWarning, true},
        {"file, pair not up", 3, 2, 1, false, {"Schedule", "Database Option", "Options", "Priority"}, registerWarning, false},
        {"Registry, NT store", 10, 1, 2, true, {"Schedule", "Options", "Mappings"}, QString(), false},
        {"Registry, Holdfast store", 10, 2, 2, true, {"Schedule", "Options"}, QString(), false},
        {"script", 4, 0, 2, true, {"Command", "Schedule"}, QString(), false},
        {"janitor", 5, 0, 2, true, {"Schedule", "Options"}, QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from a new Side, or the calls logged by the previous case would satisfy
        // or spoil this one.
        side_ = Side{};
        side_.jobType = c.jobType, side_.destStore = c.destStore, side_.pairState = c.pairState, side_.sourceConnected = c.connected;
        person_.boxes.clear();
        // Puts known text in the status line, so that finding it empty later proves the dialog
        // cleared it.
        frmShell::Instance()->status(QStringLiteral("before"));
        open([&](frmPolicyProps& w) {
            EXPECT_EQ(w.windowTitle(), "p1 Properties");
            EXPECT_EQ(tabs(w), c.tabs);
            // The first tab depends on the case: with the source unreachable there is no Selection
            // tab, and the dialog has to open on Schedule.
            EXPECT_EQ(shownPage(w), c.tabs.front());
            EXPECT_TRUE(w.fraArray[size_t(w.CurrentPage)]->isEnabled());
            EXPECT_FALSE(w.cmdApply->isEnabled());
            const bool marked = !c.box.isEmpty();
            EXPECT_EQ(w.cmdFileBrowse->property("Tag").toString(), marked ? "x" : "");
            // isEnabledTo() leaves the page frame's own state out. The Selection page may not be
            // the current one, and plain isEnabled() would then be false whatever the button's own
            // setting.
            EXPECT_EQ(w.cmdFileBrowse->isEnabledTo(w.fraArray[0]), !marked);
            EXPECT_EQ(w.cmdMapBrowse->property("Tag").toString(), marked ? "x" : "");
            EXPECT_EQ(w.cmdSetSched->isEnabledTo(w.fraArray[1]), c.jobType != 4);
            w.cmdCancel->click();
        });
        EXPECT_EQ(person_.boxes, c.box.isEmpty() ? QStringList() : QStringList{c.box});
        // Checked in both directions: the unreachable source must be tried, and the other cases
        // must not cause a Connect.
        EXPECT_EQ(side_.calls.contains("Connect src"), c.connects) << side_.calls.join(u'|').toStdString();
        if (c.connects) {
            EXPECT_EQ(side_.statusWhileConnecting, "*** Connecting to src ***");
            EXPECT_EQ(frmShell::Instance()->panel1->text(), "");
        }
    }
    // Closing by Cancel has to store the window's settings as well, since no case here uses OK.
    EXPECT_FALSE(stringSetting("Policy Properties").isEmpty());
    EXPECT_FALSE(stringSetting("Policy Props Rules Columns").isEmpty());
}

TEST_F(PolicyPropsTest, OkWritesNothingUntouchedAndAScriptNeedsItsCommand) {
    EXPECT_FALSE(open([](frmPolicyProps& w) { w.cmdOK->click(); }));
    EXPECT_TRUE(Holdfast::DialogOK);
    // An OK on an untouched dialog still reports success to the opener, but not one write may
    // reach the server.
    EXPECT_EQ(side_.calls, QStringList());

    side_.jobType = 4, side_.destStore = 0;
    const bool stayed = open([&](frmPolicyProps& w) {
        EXPECT_EQ(shownPage(w), "Command");
        EXPECT_EQ(w.lblLegend[0]->text(), "Run script job");
        // The first OK meets an empty command: it must warn, stay open and put the focus in the
        // box. The second, after typing, closes the dialog.
        w.cmdOK->click();
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(w.txtCommand->hasFocus());
        type(w.txtCommand, QStringLiteral("echo hi"));
        w.chkComplete->setChecked(true);
        w.cmdOK->click();
    });
    EXPECT_FALSE(stayed);
    EXPECT_EQ(person_.boxes, QStringList{"warning Please enter a command."});
    EXPECT_TRUE(Holdfast::DialogOK);
    EXPECT_EQ(side_.cmd, "echo hi");
    // Masks the lowest bit, the one the check box sets, and leaves the other flags out of the
    // comparison.
    EXPECT_EQ(side_.flags & 1, 1);
    EXPECT_EQ(side_.jobType, 4);
}

TEST_F(PolicyPropsTest, TheScheduleChecksRefuseApplyAndTheTabChange) {
    struct Case {
        const char* period;
        // Each bad period is tried both ways, since Apply and a tab change have to run the same
        // check.
        bool byTab;
    } cases[] = {{"0", false}, {"", false}, {"0", true}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.period) + (c.byTab ? " tab" : " apply"));
        side_ = Side{};
        person_.boxes.clear();
        open([&](frmPolicyProps& w) {
            tab(w, QStringLiteral("Schedule"));
            w.optRun[2]->click();
            type(w.txtReschedule, QString::fromLatin1(c.period));
            if (c.byTab) tab(w, QStringLiteral("Options"));
            else w.cmdApply->click();
            EXPECT_EQ(shownPage(w), "Schedule");
            // The tab strip moves on the click itself, so a refusal must also bring it back;
            // checking the page alone would miss a strip left on Options.
            EXPECT_EQ(w.TabStrip1->tabText(w.TabStrip1->currentIndex()), "Schedule");
            EXPECT_TRUE(w.txtReschedule->hasFocus());
            // ApplyOK is judged in the Apply cases alone, because a tab change runs no Apply that
            // would set it.
            EXPECT_FALSE(w.ApplyOK && !c.byTab);
            w.cmdCancel->click();
        });
        // Exactly one box also shows that Cancel afterwards closes without checking the bad period
        // again.
        EXPECT_EQ(person_.boxes, QStringList{"none Please enter a value greater than 0."});
        EXPECT_EQ(side_.calls, QStringList());
    }

    // A full week refuses Once, and Once refuses filling the week.
    side_ = Side{};
    person_.boxes.clear();
    open([&](frmPolicyProps& w) {
        tab(w, QStringLiteral("Schedule"));
        w.optRun[1]->click();
        // With Run Once chosen, filling the week must be refused with a box and the grid left at
        // 0. After the other choice the same button fills it, which the grid reports as -1, and
        // Run Once becomes unavailable.
        w.cmdSetSched->click();
        EXPECT_EQ(w.KRSched->Intervals(), 0);
        w.optRun[0]->click();
        w.cmdSetSched->click();
        EXPECT_EQ(w.KRSched->Intervals(), -1);
        EXPECT_FALSE(w.optRun[1]->isEnabled());
        w.cmdCancel->click();
    });
    EXPECT_EQ(person_.boxes, QStringList{"none Not allowed with the Run Once schedule option"});
}

// Only the grid edited: the schedule is written, the job record is not.
// Cells left alone keep both stored half hours; an unchanged grid is not
// written again.
TEST_F(PolicyPropsTest, TheScheduleKeepsUntouchedHalfHoursAndGridEditsSendNoModify) {
    QString stored(336, u'0');
    stored[5] = u'1';  // Sunday 02:30-03:00 only
    side_.schedule = stored;
    open([&](frmPolicyProps& w) {
        tab(w, QStringLiteral("Options"));
        // Edits the Options page alone. The half hour at index 5 shares its grid cell with index
        // 4, so writing the schedule back from whole cells would change 01 into 00 or 11.
        w.optSpecUtil->click();
        type(w.txtPercent, QStringLiteral("50"));
        w.cboLink->setCurrentIndex(4);
        w.cmdOK->click();
    });
    EXPECT_EQ(side_.schedule, stored);
    EXPECT_FALSE(side_.calls.contains("Schedule"));
    EXPECT_TRUE(side_.calls.contains("Modify"));
    EXPECT_EQ(side_.percent, 50);
    EXPECT_EQ(side_.capacity, 1544);

    // Drops the Modify logged by the first dialog, so the comparison below covers the second one
    // alone.
    side_.calls.clear();
    open([&](frmPolicyProps& w) {
        tab(w, QStringLiteral("Schedule"));
        // Monday 09:00, one cell: Monday is row 0 of the grid, whose cells
        // a drawing sizes.
        QImage drawn(w.KRSched->size(), QImage::Format_RGB32);
        w.KRSched->render(&drawn);
        // The grid counts days from Monday while the stored string counts from Sunday: column 9,
        // row 0 here is day 1 there.
        const ax::AxRect r = w.KRSched->CellRect(9, 0);
        QTest::mouseClick(w.KRSched, Qt::LeftButton, {}, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
        EXPECT_TRUE(w.cmdApply->isEnabled());
        w.cmdApply->click();
        EXPECT_FALSE(w.cmdApply->isEnabled());
        w.cmdCancel->click();
    });
    QString expected = stored;
    // One cell covers two half hours: 48 + 18 = 66 for 09:00 and 67 for 09:30. Index 5 must still
    // be set, as its cell was not touched.
    expected[48 + 18] = expected[48 + 19] = u'1';
    EXPECT_EQ(side_.schedule, expected);
    EXPECT_EQ(side_.calls, QStringList{"Schedule"});
    // Applied, then cancelled: the change stays and the opener is told of none.
    EXPECT_FALSE(Holdfast::DialogOK);
}

TEST_F(PolicyPropsTest, TheOptionsStoreTheShareTheLinkAndTheTapeHours) {
    side_.destStore = 2, side_.percent = 50, side_.capacity = 1544, side_.hours = 0;
    open([&](frmPolicyProps& w) {
        tab(w, QStringLiteral("Options"));
        // Stored hours of 0 are shown as 6, and the 6 typed below goes back as 0.
        EXPECT_EQ(w.txtWrite->text(), "6");
        EXPECT_EQ(w.cboLink->currentText(), "1.544Mbps");
        // The values just outside the range of 6 to 24. Each must raise its own box, which gives
        // the two expected below.
        for (const char* refused : {"5", "25"}) {
            type(w.txtWrite, QString::fromLatin1(refused));
            w.cmdApply->click();
            EXPECT_FALSE(w.ApplyOK);
            EXPECT_TRUE(w.txtWrite->hasFocus());
        }
        type(w.txtWrite, QStringLiteral("6"));
        // The default choice must override the stored share and link: 50 goes back to 0, and 1544
        // becomes 1000000.
        w.optDefUtil->click();
        w.cmdOK->click();
    });
    EXPECT_EQ(person_.boxes, QStringList(2, QStringLiteral("warning Please select a value between 6 and 24 hours.")));
    EXPECT_EQ(side_.percent, 0);
    EXPECT_EQ(side_.capacity, 1000000);
    EXPECT_EQ(side_.hours, 0);
}

// The rules typed on the page and not applied give way to the stored
// ones when the selection window opens; a Registry policy's mappings
// are checked but not written.
TEST_F(PolicyPropsTest, BrowseRereadsTheRulesAndARegistryPolicyKeepsItsMappings) {
    // Registered after the forms of SetUp, so that Browse runs this handler in place of the
    // selection window and comes back with nothing accepted.
    Holdfast::RegisterForm(QStringLiteral("frmPolicy"), [](QWidget*) { Holdfast::DialogOK = false; });
    open([&](frmPolicyProps& w) {
        // A rule clicked on an untouched dialog fills the editor and
        // leaves the dialog untouched.
        w.KRRules->setSelected(0, true);
        emit w.KRRules->Click();
        EXPECT_EQ(w.txtFile->text(), "C:\\old\\*");
        EXPECT_TRUE(w.chkSubs->isChecked());
        EXPECT_FALSE(w.cmdApply->isEnabled());
        type(w.txtFile, QStringLiteral("C:\\new\\*"));
        w.cmdAdd->click();
        // The added rule is still on the page alone. Browse below must drop it, leaving the one
        // stored rule.
        EXPECT_TRUE(w.RulesChanged);
        w.cmdFileBrowse->click();
        EXPECT_EQ(w.KRRules->ItemCount(), 1);
        const std::unique_ptr<QObject> rule(w.KRRules->Item(0));
        EXPECT_EQ(rule->property("Path").toString(), "C:\\old\\*");
        // Delete released over the rules removes the chosen rule; other
        // keys, and Delete typed into a text box, leave them.
        w.KRRules->setSelected(0, true);
        w.KRRules->setFocus();
        // Sent to the dialog and not to the list: the dialog handles the release and decides by
        // which widget has the focus.
        QTest::keyRelease(&w, Qt::Key_Insert);
        EXPECT_EQ(w.KRRules->ItemCount(), 1);
        w.txtFile->setFocus();
        QTest::keyRelease(&w, Qt::Key_Delete);
        EXPECT_EQ(w.KRRules->ItemCount(), 1);
        w.KRRules->setFocus();
        QTest::keyRelease(&w, Qt::Key_Delete);
        EXPECT_EQ(w.KRRules->ItemCount(), 0);
        EXPECT_TRUE(w.RulesChanged);
        EXPECT_TRUE(w.cmdApply->isEnabled());
        w.cmdCancel->click();
    });
    // The list was empty when Cancel was clicked, so an unchanged store shows that removing a rule
    // writes nothing before Apply or OK.
    EXPECT_EQ(side_.rules, QStringList{"C:\\old\\*"});

    side_ = Side{};
    side_.jobType = 10;
    // The answer to the question that deleting a mapping asks.
    person_.answers = {QMessageBox::Yes};
    open([&](frmPolicyProps& w) {
        tab(w, QStringLiteral("Mappings"));
        EXPECT_EQ(w.lvwMappings->currentItem(), w.lvwMappings->topLevelItem(0));
        w.cmdMapDelete->click();
        EXPECT_TRUE(w.MappingsChanged);
        w.cmdOK->click();
    });
    // Deleting the one mapping leaves empty text, so the entry ends in the space after its name.
    // The check ran, while the stored mapping below stays.
    EXPECT_TRUE(side_.calls.contains("PPMappingCheck ")) << side_.calls.join(u'|').toStdString();
    EXPECT_EQ(side_.mappings, "C:\\>D:\\replica\\|");
    EXPECT_TRUE(Holdfast::DialogOK);
}

// A write the server refused leaves the dialog changed: OK stays open,
// and the same OK once the server takes it closes.
TEST_F(PolicyPropsTest, AFailedWriteKeepsTheDialogChangedAndABusyConsoleKeepsItOpen) {
    side_.refuseModify = true;
    const bool stayed = open([&](frmPolicyProps& w) {
        tab(w, QStringLiteral("Priority"));
        EXPECT_EQ(w.lvwPolicies->currentItem()->text(0), "p1");
        // Moves p1 below p2, which gives the order p2,p1 and marks the dialog as changed.
        w.cmdPolicyDown->click();
        w.cmdOK->click();
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.ApplyOK);
        EXPECT_TRUE(w.windowTitle().endsWith(" *"));
        EXPECT_FALSE(w.Saved);
        // While the console is busy, both the close box and OK must leave the dialog open. A
        // single box is expected for the two, the one that close() raises.
        Holdfast::ConsoleBusy = true;
        w.close();
        w.cmdOK->click();
        EXPECT_TRUE(w.isVisible());
        Holdfast::ConsoleBusy = false;
        side_.refuseModify = false;
        w.cmdOK->click();
    });
    EXPECT_FALSE(stayed);
    EXPECT_TRUE(Holdfast::DialogOK);
    EXPECT_EQ(person_.boxes, QStringList{"warning Can't unload now - still busy."});
    // The refused OK may have logged an order too, so the last entry is the one that counts.
    EXPECT_EQ(side_.calls.filter("RePrioritize").last(), "RePrioritize p2,p1");
    // One refused and one accepted: the OK clicked while the console was busy must not have
    // reached Modify.
    EXPECT_EQ(side_.calls.count("Modify"), 2);
}

}  // namespace

#include "policyprops_test.moc"
