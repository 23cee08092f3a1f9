// The backup wizard's later pages on the real form over faked servers:
// the default replica path and the mapping page, the schedule page's
// run-once guards, the priority page and the way around it, the summary
// sentences, and what Finish makes on the backup system.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "ax/axsch.h"
#include "console/frmpausewait.h"
#include "console/policies/frmoptions.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/policyeditor.h"
#include "console/policies/protwiztest.h"

namespace {

using PolicyEditor::Control;

// Drives the real wizard form through its own buttons and controls and checks what appears on the
// pages, in the wizard's fields and in the faked world. In press, 2 is Next, or Finish on the last
// page, and 1 is Back. toData opens the wizard and leaves the systems page; toNames goes on from
// page 4 to page 9, so it can follow toData directly only where pages 2 and 3 are not shown. Tests
// that run several cases destroy the wizard between them, while world_ and the globals live on and
// have to be reset by hand.
class ProtWizFinishTest : public qbtest::ProtWizFixture {
protected:
    void SetUp() override {
        ProtWizFixture::SetUp();
        // Gives the target a default replica path. The path page shows it, and the expected
        // mapping folders are derived from it.
        world_.prefixes["krb"] = "D:\\qb";
        frmHelper::Get().WaitLimitMs = 2000;
        // ShowServer is a global that Finish sets. Clearing it here keeps a server left by an
        // earlier test from passing for the result of this one.
        Holdfast::ShowServer = nullptr;
    }
    // Opens the wizard and leaves the systems page.
    void toData(bool disk) {
        // Next from the introduction leads to page 1, where both lists need a selection before
        // Next works. Where the last press ends depends on the mode and the pair: without a pair,
        // disk leads to page 2 and tape to page 4.
        open();
        press(2);
        choose(wiz_->lstSource, "kra");
        choose(wiz_->lstTarget, "krb");
        // Index 1 of optBackup is disk and index 0 is tape.
        wiz_->optBackup[disk ? 1 : 0]->setChecked(true);
        press(2);
    }
    // From page 4 with that data to the names page.
    void toNames(int data) {
        // A failed ASSERT returns from this helper but not from the test that called it, so the
        // test's own page checks are still needed.
        ASSERT_EQ(wiz_->CurPage, 4);
        option(data)->setChecked(true);
        // The pages between 4 and 9 depend on the data chosen and on the pair's policies. Four
        // presses bound the loop, so a page that refuses Next ends in the check below instead of
        // hanging the test.
        for (int guard = 0; guard < 4 && wiz_->CurPage != 9; ++guard) press(2);
        ASSERT_EQ(wiz_->CurPage, 9);
    }
    QRadioButton* option(int i) { return Control<QRadioButton>(wiz_.get(), "optInfo", i); }
    // The default of -1 stands for a control without an index, such as txtDefaultPath. An index
    // from 0 picks one of a set, such as the two txtPolicyName boxes.
    QLineEdit* box(const char* name, int i = -1) {
        return i < 0 ? Control<QLineEdit>(wiz_.get(), name) : Control<QLineEdit>(wiz_.get(), name, i);
    }
    QTreeWidget* list(const char* name) { return Control<QTreeWidget>(wiz_.get(), name); }
    // Reads one column of the top-level rows from top to bottom, so a comparison checks the order
    // as well as the texts. In lvwMappings column 0 is the volume and column 1 its place on the
    // target.
    QStringList rows(const char* name, int column = 0) {
        QStringList out;
        QTreeWidget* l = list(name);
        for (int i = 0; i < l->topLevelItemCount(); ++i) out << l->topLevelItem(i)->text(column);
        return out;
    }
    CAxSch* grid() { return Control<CAxSch>(wiz_.get(), "KRSched"); }
    QString summary() { return Control<QPlainTextEdit>(wiz_.get(), "txtSummary")->toPlainText(); }
};

// One walk back and forth over pages 2 and 3. Each step starts from the list, the path and the
// messages the step before it left, so the steps cannot be reordered freely.
TEST_F(ProtWizFinishTest, DefaultPathAndMappingPages) {
    toData(true);
    ASSERT_EQ(wiz_->CurPage, 2);
    EXPECT_EQ(box("txtDefaultPath")->text(), "D:\\qb");
    EXPECT_EQ(Control<QLabel>(wiz_.get(), "lblDefMapping")->text(),
              "This is the first time you have used krb as a target for replication. To change the default location for "
              "storing data replicated to it, click on Browse.");
    press(2);
    ASSERT_EQ(wiz_->CurPage, 3);
    // The root is the default path plus the source's name, D:\qb and kra giving D:\qb\kra. Drive C
    // and the Registry each get a folder of their own below it.
    EXPECT_EQ(rows("lvwMappings", 1), (QStringList{"D:\\qb\\kra\\C", "D:\\qb\\kra\\Registry"}));
    EXPECT_EQ(wiz_->MappingRoot, "D:\\qb\\kra");
    EXPECT_EQ(Control<QLabel>(wiz_.get(), "lblMapping")->text(),
              "This is the first time you have configured replication from kra to krb. Replication mappings specify where data "
              "from kra is stored on krb.");
    // The first row is shown for editing; an edit stays through Back and
    // Next, which neither rebuild the list nor rewrite its caption.
    EXPECT_EQ(box("txtMap")->text(), "D:\\qb\\kra\\C");
    box("txtMap")->setText("E:\\elsewhere");
    // A marker text the wizard would not produce: if entering page 3 wrote the caption again,
    // "kept" would be gone.
    Control<QLabel>(wiz_.get(), "lblMapping")->setText("kept");
    press(1);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 3);
    EXPECT_EQ(rows("lvwMappings", 1), (QStringList{"E:\\elsewhere", "D:\\qb\\kra\\Registry"}));
    EXPECT_EQ(Control<QLabel>(wiz_.get(), "lblMapping")->text(), "kept");
    // One character typed into the default path empties the list; page 3
    // proposes again under the new path.
    press(1);
    box("txtDefaultPath")->setFocus();
    box("txtDefaultPath")->end(false);
    // A real key stroke, because setText does not emit QLineEdit's textEdited signal. With the
    // caret at the end the path becomes D:\qb\, and the root expected below still has a single
    // backslash before kra.
    QTest::keyClick(box("txtDefaultPath"), Qt::Key_Backslash);
    EXPECT_EQ(list("lvwMappings")->topLevelItemCount(), 0);
    press(2);
    EXPECT_EQ(rows("lvwMappings", 1), (QStringList{"D:\\qb\\kra\\C", "D:\\qb\\kra\\Registry"}));
    EXPECT_EQ(wiz_->MappingRoot, "D:\\qb\\kra");
    // An emptied default path comes back from the target's prefix.
    press(1);
    box("txtDefaultPath")->clear();
    press(2);
    EXPECT_EQ(box("txtDefaultPath")->text(), "D:\\qb");
    // Conflicts with other pairs keep the page.
    world_.conflicts = "C>D:\\qb\\kra\\C|krc;";
    press(2);
    EXPECT_EQ(wiz_->CurPage, 3);
    // Guards the next line, since last() must not be called on an empty list.
    ASSERT_FALSE(person_.boxes.isEmpty());
    EXPECT_TRUE(person_.boxes.last().startsWith("warning ")) << person_.boxes.last().toStdString();
    // So does a check that failed as a remote call; an earlier failure
    // does not count.
    world_.conflicts.clear();
    // The conflict list is empty again, so the page can be held here only by the failure itself: a
    // check that gave no answer must not pass for one that found nothing.
    world_.checkFails = true;
    press(2);
    EXPECT_EQ(wiz_->CurPage, 3);
    world_.checkFails = false;
    // Set by hand while the check works again. Reaching page 4 below shows that Next judges its
    // own call and not a flag left over from before.
    Holdfast::RPCErrorSeen = true;
    // Without a place for the Registry on the target, no Registry policy.
    list("lvwMappings")->setCurrentItem(list("lvwMappings")->topLevelItem(1));
    // Row 1 is the Registry and is now the one shown in txtMap, so clearing the box takes away its
    // place alone. Drive C stays mapped and Next still passes.
    box("txtMap")->clear();
    press(2);
    ASSERT_EQ(wiz_->CurPage, 4);
    EXPECT_FALSE(wiz_->RegistryAllowed);
    EXPECT_FALSE(option(2)->isEnabled());
}

// Page 3 is visited first so that the mapping list holds its two rows. Only then can the test tell
// a cancelled browse, which keeps them, from an accepted one, which empties the list.
TEST_F(ProtWizFinishTest, BrowsingForTheDefaultPath) {
    toData(true);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 3);
    press(1);
    auto kept = std::make_shared<fake::FakeServer>(world_, "krz");
    // A third server, neither source nor target, is current before browsing. The dialog must see
    // krb as the current server, and krz must be back afterwards.
    Holdfast::CurrentServer = kept;
    QStringList handedOver;
    bool accept = false;
    person_.onDialog = [&](QDialog&) {
        handedOver << Holdfast::BrowsePath + u' ' + Holdfast::BrowseTarget + u' ' + Holdfast::PauseWaitMode + u' ' +
                          Holdfast::CurrentServer->property("Name").toString();
        // The path is overwritten on Cancel too, so the first click shows that the wizard ignores
        // BrowsePath unless the dialog was accepted. accept is captured by reference; changing it
        // later alters the answer to the second click.
        Holdfast::BrowsePath = "E:\\new";
        Holdfast::DialogOK = accept;
        return int(accept ? QDialog::Accepted : QDialog::Rejected);
    };
    auto* browse = Control<QPushButton>(wiz_.get(), "cmdDefaultBrowse");
    QTest::mouseClick(browse, Qt::LeftButton);
    EXPECT_EQ(box("txtDefaultPath")->text(), "D:\\qb");
    EXPECT_EQ(list("lvwMappings")->topLevelItemCount(), 2);
    accept = true;
    QTest::mouseClick(browse, Qt::LeftButton);
    // The two spaces in a row enclose an empty BrowseTarget. The second entry still starts with
    // D:\qb because the cancelled E:\new was not taken over.
    EXPECT_EQ(handedOver, (QStringList{"D:\\qb  map krb", "D:\\qb  map krb"}));
    EXPECT_EQ(box("txtDefaultPath")->text(), "E:\\new");
    EXPECT_EQ(list("lvwMappings")->topLevelItemCount(), 0);
    EXPECT_EQ(wiz_->MappingRoot, "E:\\new\\kra");
    EXPECT_EQ(Holdfast::CurrentServer, kept);
    // CurrentServer is global and would otherwise hold the fake server beyond this test.
    Holdfast::CurrentServer.reset();
}

// Calls ComputeMappingRoot directly, without changing pages, to show that a trailing backslash in
// the box does not end up doubled in the root.
TEST_F(ProtWizFinishTest, MappingRootWithAndWithoutBackslash) {
    toData(true);
    for (const char* path : {"D:\\qb", "D:\\qb\\"}) {
        box("txtDefaultPath")->setText(path);
        wiz_->ComputeMappingRoot();
        EXPECT_EQ(wiz_->MappingRoot, "D:\\qb\\kra") << path;
    }
}

TEST_F(ProtWizFinishTest, ScheduleRunOnceGuards) {
    // The pair already has a Registry policy to tape, so choosing all files leads from page 4
    // straight to the schedule on page 8, without the Registry question.
    world_.pairs = {{"kra", "krb", 2, {{10, 2, "reg"}}}};
    toData(false);
    option(0)->setChecked(true);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 8);
    // Intervals gives -1 for a grid with every hour marked, which the label shows as 7 x 24, and 0
    // for a cleared one, as checked further down.
    EXPECT_EQ(grid()->Intervals(), -1);
    EXPECT_EQ(Control<QLabel>(wiz_.get(), "lblIntervals")->text(), "( Intervals: 7 x 24 )");
    // A reference to the options the wizard itself reads, so setting a field here takes effect at
    // once, without opening an options window.
    auto& o = PolicyEditor::WizardOptions;
    // Set All under run-once leaves the cleared grid alone.
    QTest::mouseClick(Control<QPushButton>(wiz_.get(), "cmdClearSched"), Qt::LeftButton);
    o.JobType = 3;
    o.Interval = -1;
    QTest::mouseClick(Control<QPushButton>(wiz_.get(), "cmdSetSched"), Qt::LeftButton);
    EXPECT_EQ(person_.boxes, QStringList{"warning Not allowed with the Run Once schedule option"});
    EXPECT_EQ(grid()->Intervals(), 0);
    // Run-once is job type 3 together with interval -1. Only that combination with a full grid is
    // held on page 8: type 2 passes, type 3 with interval 120 passes, and so does run-once as soon
    // as one day has gaps.
    struct Case {
        int16_t jobType;
        int32_t interval;
        bool everyHour;
        int page;
    } const cases[] = {{3, -1, true, 8}, {2, 0, true, 9}, {3, 120, true, 9}, {3, -1, false, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.jobType << " " << c.interval << " " << c.everyHour);
        person_.boxes.clear();
        // A case that passed left the wizard on page 9, a refused one on page 8. Either way the
        // next case has to start from the schedule page.
        if (wiz_->CurPage == 9) press(1);
        ASSERT_EQ(wiz_->CurPage, 8);
        o.JobType = c.jobType;
        o.Interval = c.interval;
        // Marks every hour again. The first case needs it because the grid was cleared above, and
        // a later case must not inherit gaps from the one before.
        PolicyEditor::FillSchedule(wiz_.get());
        if (!c.everyHour) grid()->setDaySchedule(3, QString(24, u'0'));
        press(2);
        EXPECT_EQ(wiz_->CurPage, c.page);
        EXPECT_EQ(person_.boxes, c.page == 8 ? QStringList{"warning A 7 x 24 schedule is not allowed with the Run Once schedule option"}
                                             : QStringList{});
    }
    // The grid is filled once per reset: entered again, it keeps the marks.
    press(1);
    // Back from page 8 goes to page 4, the page it was entered from. Day 0 must still be empty
    // when Next shows the schedule again, or the user's marks would be lost by going back.
    grid()->setDaySchedule(0, QString(24, u'0'));
    press(1);
    ASSERT_EQ(wiz_->CurPage, 4);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 8);
    EXPECT_EQ(grid()->DaySchedule(0), QString(24, u'0'));
}

TEST_F(ProtWizFinishTest, PriorityPageAndTheWayAroundIt) {
    // after9 is the page Next shows from the names page. Page 10 appears only when the new policy
    // has others of its group to be ranked with: a Registry policy beside a file policy does not
    // count, a second file policy does.
    struct Case {
        const char* name;
        std::vector<fake::Policy> policies;
        int data;
        int after9;
    } const cases[] = {
        {"Registry policy", {{2, 2, "files"}}, 2, 11},
        {"group of one", {}, 0, 11},
        {"group of two", {{2, 2, "files"}}, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.pairs = {{"kra", "krb", 2, c.policies}};
        world_.made.clear();
        toData(false);
        toNames(c.data);
        press(2);
        EXPECT_EQ(wiz_->CurPage, c.after9);
        // Destroys the wizard before the next one is opened, so that no policy, group or page is
        // carried over.
        wiz_.reset();
    }
    // In a group of two: the new policy for all files at the bottom.
    world_.made.clear();
    toData(false);
    toNames(0);
    // The proposed name is read from the box instead of being written out, so this test does not
    // depend on its wording. The pair is still the last case's, with its one policy "files".
    const QString first = box("txtPolicyName", 0)->text();
    press(2);
    ASSERT_EQ(wiz_->CurPage, 10);
    EXPECT_EQ(rows("lvwPolicies"), (QStringList{"files", first}));
    EXPECT_EQ(list("lvwPolicies")->currentItem()->text(0), first);
    EXPECT_EQ(Control<QLabel>(wiz_.get(), "lblPriority", 0)->text(),
              "You have created multiple policies for backing up data from kra to the Backup Service on krb. You need to set the "
              "priority of this policy. Quillbank will back up each file and directory with one policy, eliminating redundant "
              "backups.");
    QTest::mouseClick(Control<QPushButton>(wiz_.get(), "cmdPolicyUp"), Qt::LeftButton);
    EXPECT_EQ(rows("lvwPolicies"), (QStringList{first, "files"}));
    // A rename after page 10 renames the entry on the next Next.
    press(1);
    // The new policy was moved to the top before the rename. The list must keep that order and
    // change only the text, giving Renamed above files.
    box("txtPolicyName", 0)->setText("Renamed");
    press(2);
    ASSERT_EQ(wiz_->CurPage, 10);
    EXPECT_EQ(rows("lvwPolicies"), (QStringList{"Renamed", "files"}));
    EXPECT_EQ(wiz_->NewPolicy->property("Name").toString(), "Renamed");
    // Switching to selected files drops the group; the next Next from
    // page 9 makes it again, the new policy on top.
    option(1)->setChecked(true);
    EXPECT_FALSE(wiz_->NewPolicy);
    // -1 means the size of the group is not known. The recorded GroupSize call below shows that
    // Next asks for it again instead of using the earlier answer.
    EXPECT_EQ(wiz_->GroupSize, -1);
    press(1);
    // Emptied so that the GroupSize call found below can only come from this Next.
    world_.calls.clear();
    press(2);
    EXPECT_EQ(wiz_->CurPage, 10);
    EXPECT_TRUE(world_.calls.contains("GroupSize Renamed 1")) << world_.calls.join(", ").toStdString();
    EXPECT_EQ(rows("lvwPolicies"), (QStringList{"Renamed", "files"}));
}

// Stays on page 4 and calls BuildSummary directly. Each case sets controls and options by hand, so
// combinations are tested without walking to the last page for each.
TEST_F(ProtWizFinishTest, SummarySentences) {
    toData(false);
    auto& o = PolicyEditor::WizardOptions;
    auto* protReg = Control<QCheckBox>(wiz_.get(), "chkProtReg");
    auto* grouped = Control<QCheckBox>(wiz_.get(), "chkGrouped");
    auto fiveStretches = [this] {
        for (short d = 0; d < 7; ++d) grid()->setDaySchedule(d, QString(24, d < 5 ? u'1' : u'0'));
        // Overwrites days 0 to 4 with 23 marked hours and an empty last one. That hour keeps one
        // day's stretch from running on into the next, so the week counts five stretches; days 5
        // and 6 stay empty.
        for (short d = 0; d < 5; ++d) grid()->setDaySchedule(d, QString(23, u'1') + u'0');
    };
    const QString options = "\n\nOptions:\n\u2022 Backup jobs will run Intervals: 7 x 24, continuously\n\u2022 Prescan will run\n";
    struct Case {
        const char* name;
        std::function<void()> set;
        QString expected;  // the whole text, or a part of it
        bool whole;
    } const cases[] = {
        {"Registry alone",
         [&] {
             option(2)->setChecked(true);
             grouped->setChecked(true);
             o.JobType = 10;
             o.Interval = 0;
         },
         "The policy \"Reg\" will back up the Registry from kra to the Backup Service on krb. \n\nOptions:\n\u2022 Backup jobs will run "
         "Intervals: 7 x 24, cyclically\n\u2022 Prescan will run\n\u2022 Consume up to 100% of the network link\n\u2022 Enable "
         "execution at the next opportunity",
         true},
        {"disk, with a Registry policy",
         [&] {
             wiz_->optBackup[1]->setChecked(true);
             // Only a full check mark adds the sentence about the Registry. In the next case the
             // box is partially checked, and the text goes from "krb." directly to the options.
             protReg->setCheckState(Qt::Checked);
         },
         "The policy \"Files\" will replicate all files and directories from kra to the Replica Service on krb. The policy \"Reg\" "
         "will backup the Registry." + options + "\u2022 Consume up to 100% of the network link\n\u2022 Enable execution at the "
         "next opportunity",
         true},
        {"grey Registry offer", [&] { protReg->setCheckState(Qt::PartiallyChecked); }, "krb. \n\nOptions:", false},
        {"a 1.544Mbps link",
         [&] {
             o.NetPercent = 50;
             o.NetCapacity = 1544;
         },
         "\u2022 Consume up to 50% of a 1.544Mbps network link\n", false},
        {"1000 kbps", [&] {
             o.NetPercent = 50;
             // The summary names a link speed from a fixed set and not the number itself: 1000 is
             // shown as 1.544Mbps like 1544 above, and 2000000 in the next case as 1Gbps.
             o.NetCapacity = 1000;
         }, "\u2022 Consume up to 50% of a 1.544Mbps network link\n", false},
        {"above the fastest link", [&] {
             o.NetPercent = 10;
             o.NetCapacity = 2000000;
         }, "\u2022 Consume up to 10% of a 1Gbps network link\n", false},
        {"five stretches, once", [&] {
             fiveStretches();
             o.JobType = 3;
             o.Interval = -1;
         }, "Backup jobs will run Intervals: 5 per week, once\n", false},
        {"no prescan, disabled", [&] {
             // Flag 4 takes the Prescan line out altogether, so the network line follows directly
             // on the schedule line.
             o.Flags = 4;
             o.Disabled = true;
         }, "continuously\n\u2022 Consume up to 100% of the network link\n\u2022 Disable automatic execution", false},
        {"Database option", [&] {
             grouped->setChecked(true);
             frmAdvDBOpt::Get(wiz_.get());
         }, "continuously\n\u2022 Database option is enabled using automatic detection\n\u2022 Prescan", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        option(0)->setChecked(true);
        wiz_->optBackup[0]->setChecked(true);
        protReg->setCheckState(Qt::Unchecked);
        grouped->setChecked(false);
        box("txtPolicyName", 0)->setText("Files");
        box("txtPolicyName", 1)->setText("Reg");
        PolicyEditor::FillSchedule(wiz_.get());
        // Every case starts from these values, set after the controls and before its own changes:
        // type 2 with interval 0 reads "continuously", and 0 percent reads as the whole network
        // link.
        o = PolicyEditor::CWizardOptions{2, 0, 0, 1000000, 0, 0, false, 2};
        c.set();
        wiz_->BuildSummary();
        if (c.whole) EXPECT_EQ(summary(), c.expected);
        else EXPECT_TRUE(summary().contains(c.expected)) << summary().toStdString();
        // The text box gives plain line feeds while the wizard's Summary field holds carriage
        // return and line feed, so the expected text is converted before comparing.
        EXPECT_EQ(wiz_->Summary, QString(summary()).replace("\n", "\r\n"));
    }
    EXPECT_EQ(Control<QLabel>(wiz_.get(), "lblShowMe")->text(),
              "Tip: To see information about this policy expand krb in the scope pane and choose the Policies object.");
}

TEST_F(ProtWizFinishTest, FinishMakesThePairMappingsAndPolicies) {
    // What one policy must have received. In the first case interval 0 with type 3 becomes 120 for
    // both policies; the file policy gets flags 4 out of 8 | 4 and the Registry policy 8 | 4 | 2;
    // 3 hours become 6 for the file policy and are not sent for the Registry.
    struct Want {
        int jobType, interval, flags, xaction, hours;  // hours -1: not sent
        // 1 for a policy made with Disabled set and 0 otherwise.
        int policyFlags;
        QStringList rules;
        bool ruleset;
    };
    struct Case {
        const char* name;
        bool disk;
        int data;
        bool registry;
        PolicyEditor::CWizardOptions options;
        bool grouped;
        std::vector<Want> made;  // file policy first
    } const cases[] = {
        {"tape, scheduled without an interval",
         false, 0, true, {3, 0, 8 | 4, 1000000, 0, 3, true, 2}, false,
         {{3, 120, 4, 2, 6, 1, {"C:\\* 1"}, true}, {10, 120, 8 | 4 | 2, 2, -1, 1, {}, false}}},
        {"tape, continuous, four hours kept",
         false, 0, true, {2, 0, 0, 1544, 50, 4, false, 2}, true,
         {{2, 0, 2, 2, 4, 0, {"C:\\* 1"}, true}, {10, 240, 2, 2, -1, 0, {}, false}}},
        {"tape, run once", false, 0, true, {3, -1, 0, 1000000, 0, 0, false, 2}, false,
         {{3, -1, 0, 2, 6, 0, {"C:\\* 1"}, true}, {10, -1, 2, 2, -1, 0, {}, false}}},
        {"disk, no hours", true, 0, false, {2, 0, 0, 1000000, 0, 0, false, 1}, false, {{2, 0, 0, 2, -1, 0, {"C:\\* 1"}, true}}},
        {"Registry alone", false, 2, false, {10, 0, 0, 1000000, 0, 0, false, 2}, false, {{10, 240, 2, 2, -1, 0, {}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.pairs.clear();
        world_.made.clear();
        world_.calls.clear();
        // The disk case writes D:\new here on Finish, and the cases after it expect D:\qb again.
        world_.prefixes["krb"] = "D:\\qb";
        toData(c.disk);
        if (c.disk) {
            box("txtDefaultPath")->setText("D:\\new");
            // From the default path over the mappings to page 4, where toNames has to start.
            press(2);
            press(2);
        }
        toNames(c.data);
        // For a new pair the Registry question comes up checked, so a case that wants no Registry
        // policy has to take the mark away.
        if (!c.registry && wiz_->CurPage == 9) Control<QCheckBox>(wiz_.get(), "chkProtReg")->setCheckState(Qt::Unchecked);
        Control<QCheckBox>(wiz_.get(), "chkGrouped")->setChecked(c.grouped);
        // 5 marked hours, one gap and 18 marked hours make 24, leaving the sixth hour of day 1 as
        // the only gap in the week.
        grid()->setDaySchedule(1, QString(5, u'1') + u'0' + QString(18, u'1'));
        // Set after the pages before Finish have been passed, because leaving page 4 writes
        // JobType itself and would overwrite the case's value.
        PolicyEditor::WizardOptions = c.options;
        press(2);
        ASSERT_EQ(wiz_->CurPage, 11);
        press(2);
        EXPECT_FALSE(wiz_->isVisible());
        EXPECT_TRUE(person_.boxes.isEmpty()) << person_.boxes.join("; ").toStdString();
        ASSERT_EQ(world_.pairs.size(), 1u);
        // One pair is created even where two policies are made for it.
        EXPECT_EQ(world_.calls.filter("PPCreate krb kra").size(), 1);
        if (c.disk) {
            EXPECT_EQ(world_.prefixes["krb"], "D:\\new");
            EXPECT_EQ(world_.pairs[0].mappings, "C:\\>D:\\new\\kra\\C|Registry>D:\\new\\kra\\Registry|");
        } else {
            // A new tape pair: its volumes listed, none mapped.
            EXPECT_EQ(rows("lvwMappings"), (QStringList{"C: (NTFS)", "Registry"}));
            EXPECT_EQ(rows("lvwMappings", 1), (QStringList{"", ""}));
            EXPECT_TRUE(world_.calls.contains("DriveMappings ")) << world_.calls.join(", ").toStdString();
            EXPECT_EQ(world_.prefixes["krb"], "D:\\qb");
        }
        ASSERT_EQ(world_.made.size(), c.made.size());
        for (size_t i = 0; i < c.made.size(); ++i) {
            SCOPED_TRACE(i);
            const fake::Made& m = world_.made[i];
            const Want& w = c.made[i];
            EXPECT_TRUE(m.created);
            EXPECT_EQ(m.jobType, w.jobType);
            EXPECT_EQ(m.params.value("interval").toInt(), w.interval);
            EXPECT_EQ(m.params.value("Flags").toInt(), w.flags);
            EXPECT_EQ(m.params.value("XActionSetting").toInt(), w.xaction);
            EXPECT_EQ(m.params.value("destStore").toInt(), c.disk ? 1 : 2);
            EXPECT_EQ(m.params.value("NetCapacity").toInt(), c.options.NetCapacity);
            EXPECT_EQ(m.params.value("NetPercent").toInt(), c.options.NetPercent);
            // Tells a value that was not sent from one sent as 0, which toInt alone would report
            // alike.
            EXPECT_EQ(m.params.contains("HoursBetweenCommit") ? m.params.value("HoursBetweenCommit").toInt() : -1, w.hours);
            EXPECT_EQ(m.flags, w.policyFlags);
            EXPECT_EQ(m.rules, w.rules);
            EXPECT_EQ(m.ruleset, w.ruleset);
            // Every hour in both of its half hours.
            ASSERT_EQ(m.schedule.size(), 336);
            EXPECT_EQ(m.schedule.count(u'0'), 2);
            // The schedule sent has 7 x 48 half hours. Day 1 starts at 48 and its sixth hour 10
            // further on, so the gap left in the grid must be found at 58 and 59.
            EXPECT_EQ(m.schedule.mid(48 + 10, 2), "00");
        }
        EXPECT_EQ(Holdfast::ShowServer ? Holdfast::ShowServer->property("Name").toString() : QString(), "krb");
        wiz_.reset();
    }
}

TEST_F(ProtWizFinishTest, FailuresStopAndTheWizardCloses) {
    struct Case {
        const char* name;
        bool makesEmpty, createOk;
        const char* box;
        size_t made;
    } const cases[] = {
        {"no empty policy", false, true, "none Sorry, try again later.", 0},
        {"the file policy refused", true, false, "critical Sorry, try again later.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.pairs.clear();
        world_.made.clear();
        world_.calls.clear();
        person_.boxes.clear();
        toData(false);
        toNames(0);
        press(2);
        ASSERT_EQ(wiz_->CurPage, 11);
        // Set only now, so the pages on the way to Finish run against a server that works and the
        // failure falls on Finish alone.
        world_.makesEmpty = c.makesEmpty;
        world_.createOk = c.createOk;
        press(2);
        EXPECT_FALSE(wiz_->isVisible());
        EXPECT_EQ(person_.boxes, QStringList{c.box});
        // The pair stays; no Registry policy was attempted.
        EXPECT_EQ(world_.pairs.size(), 1u);
        EXPECT_EQ(world_.made.size(), c.made);
        // On a new pair the Registry question stays checked, so a second policy was due. A single
        // call shows that the first failure ended the work.
        EXPECT_EQ(world_.calls.filter("CreateEmptyPolicy").size(), 1);
        // The busy flag must be released on the failing way too, as the wizard refuses clicks and
        // its own close while it is set.
        EXPECT_FALSE(Holdfast::ConsoleBusy);
        wiz_.reset();
        // world_ is shared by the cases, so both switches go back before the next one.
        world_.makesEmpty = world_.createOk = true;
    }
}

}  // namespace
