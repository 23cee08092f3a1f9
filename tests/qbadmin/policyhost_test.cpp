// The schedule grid, run options, change detection, link speeds and the
// wizard's option dialogs on real widgets: the shared procedures through
// the test host, the dialogs as the wizard opens them, message boxes
// answered by the scripted person.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>

#include <memory>

#include "ax/axjobparams.h"
#include "ax/axsch.h"
#include "console/consoletest.h"
#include "console/policies/frmoptions.h"
#include "console/policies/policyeditor.h"
#include "tests/qbadmin/policyhost.h"

namespace {

using PolicyEditor::Control;
using PolicyEditor::WizardOptions;

// Does nothing unless KR_PNG_DIR names a directory, so ordinary runs write no pictures. A failed
// save does not fail the test.
void png(QWidget* window, const char* name) {
    const char* dir = std::getenv("KR_PNG_DIR");
    if (!dir || !*dir) return;
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// Runs each test on a fresh window with the scripted person answering message boxes. WizardOptions
// and SchedIntervals are globals shared by all dialogs, so SetUp resets them; otherwise one test's
// job settings would load into the next one's controls. label() reads host_, so host() has to be
// called first.
class PolicyHostTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Holdfast::InitTables(nullptr);
        PolicyHost::Register();
        WizardOptions = {};
        PolicyEditor::SchedIntervals = 0;
    }
    // Each call replaces the window, so references and control pointers taken from an earlier call
    // are dead afterwards.
    PolicyHost::CHost& host() {
        host_ = std::make_unique<PolicyHost::CHost>();
        host_->show();
        settle();
        return *host_;
    }
    QString label() { return Control<QLabel>(host_.get(), QStringLiteral("lblIntervals"))->text(); }
    QRadioButton* run(QWidget* form, int i) { return Control<QRadioButton>(form, QStringLiteral("optRun"), i); }
    // Clicks near the left edge at mid-height, where check boxes and radio buttons have their
    // indicator. The centre of a wide control with a short caption may lie outside the area that
    // reacts.
    void click(QWidget* w) {
        QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(8, w->height() / 2));
        settle();
    }
    std::unique_ptr<PolicyHost::CHost> host_;
};

TEST_F(PolicyHostTest, GridCountsIntervalsAndConvertsHalfHours) {
    auto& h = host();
    click(Control<QPushButton>(&h, QStringLiteral("cmdClearSched")));
    EXPECT_EQ(label(), QStringLiteral("( Intervals: 0 per week )"));
    click(Control<QPushButton>(&h, QStringLiteral("cmdSetSched")));
    EXPECT_EQ(label(), QStringLiteral("( Intervals: 7 x 24 )"));
    EXPECT_FALSE(run(&h, 1)->isEnabled());

    // The week is a ring: Sunday's last hours run on into Monday's first.
    click(Control<QPushButton>(&h, QStringLiteral("cmdClearSched")));
    // Hours 22 and 23 of Sunday are on the bottom row and hours 0 and 1 of Monday on the top one,
    // so the single interval expected below shows that the count wraps around the week.
    ASSERT_TRUE(PolicyHost::DragCells(&h, 0, 22, 24));
    ASSERT_TRUE(PolicyHost::DragCells(&h, 1, 0, 2));
    EXPECT_EQ(label(), QStringLiteral("( Intervals: 1 per week )"));
    EXPECT_TRUE(run(&h, 1)->isEnabled());

    // Monday 09:00 to 17:00 is block 1, both half hours of each hour.
    PolicyEditor::ClearSchedule(&h);
    ASSERT_TRUE(PolicyHost::DragCells(&h, 1, 9, 17));
    QString expected(PolicyEditor::kScheduleLength, u'0');
    // A day takes 48 marks starting with Sunday, so Monday 09:00 is 48 + 2 * 9 = 66 and the last
    // half hour before 17:00 is 48 + 2 * 16 + 1 = 81.
    for (int i = 66; i <= 81; ++i) expected[i] = u'1';
    EXPECT_EQ(PolicyEditor::ScheduleFromGrid(&h), expected);

    // Differing half hours are shown by the first and stored equal.
    QString stored(PolicyEditor::kScheduleLength, u'0');
    stored[48 * 3 + 2 * 5] = u'1';      // Wednesday 05:00-05:30 only
    stored[48 * 3 + 2 * 6 + 1] = u'1';  // Wednesday 06:30-07:00 only
    ASSERT_TRUE(PolicyEditor::GridFromSchedule(&h, stored));
    // The day has one mark per hour. Hour 5 is on because its first half, mark 154, is set; hour 6
    // is off because only its second half, mark 157, is. Reading back therefore gives 154 and 155
    // and loses 157.
    EXPECT_EQ(Control<CAxSch>(&h, QStringLiteral("KRSched"))->DaySchedule(3), QStringLiteral("000001000000000000000000"));
    QString again(PolicyEditor::kScheduleLength, u'0');
    again[48 * 3 + 10] = again[48 * 3 + 11] = u'1';
    EXPECT_EQ(PolicyEditor::ScheduleFromGrid(&h), again);

    // A text that is not 336 marks leaves the grid alone.
    for (const QString& bad : {QString(335, u'1'), QString(336, u'x')}) EXPECT_FALSE(PolicyEditor::GridFromSchedule(&h, bad));
    // One text is a mark short and the other has the right length but wrong characters; after both
    // the grid must still give the schedule loaded before them.
    EXPECT_EQ(PolicyEditor::ScheduleFromGrid(&h), again);
}

TEST_F(PolicyHostTest, LoadingARunOptionChoosesTheButtonAndPeriod) {
    // The first three fields are what is loaded, the rest what the window must show: the checked
    // button (0 Continuous, 1 Once, 2 Cyclic), the period's text and unit index, and whether
    // Continuous can be chosen. An `intervals` of -1 means the full 7 x 24 week.
    struct Row {
        int16_t jobType;
        int32_t interval;
        int16_t intervals;
        int option;
        const char* period;
        int unit;
        bool continuous;
    };
    // The period is shown in the largest unit that divides it: 90 stays 90 minutes, 120 becomes 2
    // hours and 2880 becomes 2 days. Intervals of -1 or 0 show a default instead, 2 hours for job
    // types 2 and 3 and 4 hours for type 10.
    const Row rows[] = {
        {3, 90, 4, 2, "90", 0, true},    {3, 120, 4, 2, "2", 1, true},   {3, 2880, 4, 2, "2", 2, true},
        {3, -1, -1, 2, "2", 1, true},    // a Once job on a 7 x 24 grid is shown as Cyclic
        {10, 0, 4, 2, "4", 1, false},   {3, -1, 4, 1, "2", 1, true},    {2, 0, 4, 0, "2", 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.jobType << " " << r.interval << " " << r.intervals);
        // A new window for each row keeps the buttons and period of the row before from hiding a
        // value that was not set.
        auto& h = host();
        EXPECT_EQ(PolicyEditor::LoadRunOption(&h, r.jobType, r.interval, r.intervals), r.option);
        EXPECT_TRUE(run(&h, r.option)->isChecked());
        auto* period = Control<QLineEdit>(&h, QStringLiteral("txtReschedule"));
        auto* unit = Control<QComboBox>(&h, QStringLiteral("cboReschedule"));
        EXPECT_EQ(period->text(), QString::fromLatin1(r.period));
        EXPECT_EQ(unit->currentIndex(), r.unit);
        EXPECT_EQ(run(&h, 0)->isEnabled(), r.continuous);
        EXPECT_EQ(run(&h, 1)->isEnabled(), r.intervals != -1);
        // Only Cyclic opens the period for typing.
        EXPECT_EQ(!period->isReadOnly(), r.option == 2);
        EXPECT_EQ(unit->isEnabled(), r.option == 2);
    }
    // Reading back: job types 2 and 3 follow the option, others pass.
    auto& h = host();
    // 4320 minutes load as 3 days, which leaves the unit at days; the texts typed below are
    // therefore multiplied by 1440.
    PolicyEditor::LoadRunOption(&h, 3, 4320, 4);
    EXPECT_EQ(PolicyEditor::RunInterval(&h), std::optional<int32_t>(4320));
    EXPECT_EQ(PolicyEditor::RunJobType(&h, 2), 3);
    EXPECT_EQ(PolicyEditor::RunJobType(&h, 4), 4);
    auto* period = Control<QLineEdit>(&h, QStringLiteral("txtReschedule"));
    period->setText(QStringLiteral("999999"));  // the most the box takes still fits
    EXPECT_EQ(PolicyEditor::RunInterval(&h), std::optional<int32_t>(999999 * 1440));
    period->setText(QString());
    // An empty period gives no value rather than 0, because 0 is the valid answer for Continuous,
    // as the next lines show with the box still empty.
    EXPECT_FALSE(PolicyEditor::RunInterval(&h).has_value());
    run(&h, 0)->setChecked(true);
    EXPECT_EQ(PolicyEditor::RunInterval(&h), std::optional<int32_t>(0));
    EXPECT_EQ(PolicyEditor::RunJobType(&h, 3), 2);
    // Loading and reading back ask nothing: a bad period is reported through the empty result
    // alone.
    EXPECT_TRUE(person_.boxes.isEmpty());
}

TEST_F(PolicyHostTest, ScheduleOptionsRefuseOnceOn7x24AndStoreCyclicDays) {
    WizardOptions.JobType = 3;
    WizardOptions.Interval = 120;
    PolicyEditor::SchedIntervals = -1;
    {
        frmSchedOptions dialog;
        dialog.show();
        settle();
        EXPECT_EQ(dialog.lblSchedOpt->text(),
                  QStringLiteral("Choose the frequency within a backup job with which Quillbank synchronizes the files."));
        EXPECT_TRUE(dialog.optRun[2]->isChecked());
        EXPECT_FALSE(Holdfast::IsDirty(&dialog));
        // setChecked works on a disabled button too, so the refusal is reached whether or not the
        // dialog has disabled Once for the full week.
        dialog.optRun[1]->setChecked(true);
        EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("none Not allowed with a 7 x 24 schedule")});
        EXPECT_TRUE(dialog.optRun[2]->isChecked());
        EXPECT_EQ(dialog.RunOption, 2);
        dialog.cmdCancel_Click();
    }
    EXPECT_EQ(WizardOptions.Interval, 120);

    // The stored job type must be 3 whether the job started as 2 or as 3, since choosing Cyclic
    // decides it.
    for (int16_t jobType : {int16_t(2), int16_t(3)}) {
        WizardOptions.JobType = jobType;
        WizardOptions.Interval = 0;
        PolicyEditor::SchedIntervals = 5;
        person_.boxes.clear();
        frmSchedOptions dialog;
        dialog.show();
        settle();
        click(dialog.optRun[2]);
        dialog.txtReschedule->setText(QStringLiteral("0"));
        // The handler is called directly, so the check does not depend on where the focus is. Zero
        // is refused with a warning and a false result.
        EXPECT_FALSE(dialog.txtReschedule_LostFocus());
        EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("warning Enter a number greater than 0.")});
        dialog.txtReschedule->setText(QStringLiteral("3"));
        dialog.cboReschedule->setCurrentIndex(2);
        click(dialog.cmdOK);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        // 3 days of 1440 minutes.
        EXPECT_EQ(WizardOptions.Interval, 4320);
        EXPECT_EQ(WizardOptions.JobType, 3);
        png(&dialog, "schedoptions");
    }
}

TEST_F(PolicyHostTest, DetectionLoadsConfirmsAndStores) {
    const QString manualText = QStringLiteral(
        "Warning: This method will not backup any data\r\nunless you indicate that the data is safe. This\r\n"
        "can be done from the Management Console\r\nor can be automated using a COM interface.\r\n\r\n"
        "Failure to consistently perform this action\r\nwill result in no data being backed up.\r\n\r\n"
        "Are you sure you want to use this method?");
    auto& h = host();
    auto* grouped = Control<QCheckBox>(&h, QStringLiteral("chkGrouped"));
    auto* automatic = Control<QRadioButton>(&h, QStringLiteral("optAutomatic"));
    auto* writeOrder = Control<QRadioButton>(&h, QStringLiteral("optWriteOrder"));
    auto* manual = Control<QRadioButton>(&h, QStringLiteral("optManual"));
    CAxJobParams params;
    params.setjobType(3);

    params.setFlags(0);
    params.setXActionSetting(3);
    // With flag 2 clear the job is ungrouped, so setting 3, which would mean manual, is passed
    // over: automatic is shown and the buttons are disabled.
    PolicyEditor::LoadDetection(&h, &params);
    EXPECT_FALSE(grouped->isChecked());
    EXPECT_TRUE(automatic->isChecked());
    for (auto* b : {automatic, writeOrder, manual}) EXPECT_FALSE(b->isEnabled());

    params.setFlags(2);
    PolicyEditor::LoadDetection(&h, &params);
    EXPECT_TRUE(grouped->isChecked());
    EXPECT_TRUE(manual->isChecked());
    // Loading manual turns its button on, yet it must not raise the question meant for a person's
    // choice.
    EXPECT_TRUE(person_.boxes.isEmpty());

    // Manual refused goes back to the option accepted before it.
    WizardOptions.DestStore = 2;
    params.setXActionSetting(2);
    PolicyEditor::LoadDetection(&h, &params);
    person_.answers = {QMessageBox::No};
    click(manual);
    EXPECT_TRUE(automatic->isChecked());
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("warning ") + manualText});
    EXPECT_EQ(person_.titles, QStringList{QStringLiteral("Manual and/or External Detection")});

    // No detection asks only for the Holdfast store.
    person_.answers = {QMessageBox::Yes};
    click(writeOrder);
    EXPECT_TRUE(writeOrder->isChecked());
    // The titles add up over the test, so the second question is at index 1. value() gives an
    // empty string if no second box came up, which fails the comparison instead of stopping the
    // program.
    EXPECT_EQ(person_.titles.value(1), QStringLiteral("No Detection"));
    WizardOptions.DestStore = 1;
    click(automatic);
    // Only questions raised by the next click may count, so the earlier ones are dropped here.
    person_.boxes.clear();
    click(writeOrder);
    EXPECT_TRUE(writeOrder->isChecked());
    EXPECT_TRUE(person_.boxes.isEmpty());
    person_.answers = {QMessageBox::No};
    // Manual asks for either destination, unlike no detection; refusing it returns to the no
    // detection option accepted just before.
    click(manual);
    EXPECT_TRUE(writeOrder->isChecked());

    // Storing: ungrouped always 2; grouped by the option.
    params.setFlags(2 | 4);
    // Ungrouped clears flag 2 and keeps flag 4, so 6 becomes 4. Grouped sets it again, and the
    // checked no detection button gives setting 1.
    PolicyEditor::StoreDetection(&h, &params, false);
    EXPECT_EQ(params.Flags(), 4);
    EXPECT_EQ(params.XActionSetting(), 2);
    PolicyEditor::StoreDetection(&h, &params, true);
    EXPECT_EQ(params.Flags(), 6);
    EXPECT_EQ(params.XActionSetting(), 1);

    // The wizard's default follows the destination.
    for (auto [store, chosen] : {std::pair{int16_t(1), writeOrder}, std::pair{int16_t(2), automatic}}) {
        WizardOptions.DestStore = store;
        PolicyEditor::DefaultDetection(&h, WizardOptions);
        EXPECT_TRUE(chosen->isChecked());
    }
}

TEST_F(PolicyHostTest, LinkSpeedsMapToTheTable) {
    // A speed takes the first table entry not below it: 10 is entry 0 and 11 already goes to entry
    // 1. Zero means no choice, and speeds above the last entry use index 10.
    const std::pair<int32_t, int16_t> speeds[] = {{0, -1}, {10, 0}, {11, 1}, {1544, 4}, {1000000, 10}, {2000000, 10}};
    for (auto [kbps, index] : speeds) EXPECT_EQ(PolicyEditor::SpeedToIndex(kbps), index) << kbps;
    // Indexes outside the table, -1 included, give 1000000, so an unset speed of 0 does not
    // survive a round trip.
    EXPECT_EQ(PolicyEditor::IndexToSpeed(-1), 1000000);
    EXPECT_EQ(PolicyEditor::IndexToSpeed(4), 1544);
    EXPECT_EQ(PolicyEditor::IndexToSpeed(11), 1000000);
}

TEST_F(PolicyHostTest, AdvancedDatabaseOptionStartsFromTheDefaultAndCancelsToAutomatic) {
    WizardOptions.DestStore = 2;
    frmAdvDBOpt* dialog = frmAdvDBOpt::Get();
    dialog->show();
    settle();
    EXPECT_TRUE(dialog->optAutomatic->isChecked());
    png(dialog, "advdbopt");
    person_.answers = {QMessageBox::Yes};
    click(dialog->optManual);
    EXPECT_TRUE(dialog->optManual->isChecked());
    dialog->cmdCancel_Click();
    EXPECT_TRUE(dialog->optAutomatic->isChecked());
    EXPECT_EQ(frmAdvDBOpt::Get(), dialog);  // kept loaded for the wizard
    WizardOptions.DestStore = 1;
    // Showing the kept dialog again applies the default for the current destination, so the new
    // DestStore replaces the automatic option left by Cancel.
    dialog->show();
    settle();
    EXPECT_TRUE(dialog->optWriteOrder->isChecked());
    // Get keeps one instance between calls, so without this the window would outlive the test.
    // `dialog` must not be used afterwards.
    frmAdvDBOpt::Unload();
}

// Adds the job options dialog to the policy host fixture. open() loads it from WizardOptions, so a
// test sets those fields first; each call replaces the dialog opened before.
class JobOptionsTest : public PolicyHostTest {
protected:
    frmJobOptions& open() {
        dialog_ = std::make_unique<frmJobOptions>();
        dialog_->show();
        settle();
        return *dialog_;
    }
    // Tabs are not widgets of their own, so the click goes to the tab's rectangle on the strip.
    // The page may refuse to be left, so callers check CurrentPage.
    void clickTab(frmJobOptions& d, int tab) {
        QTest::mouseClick(d.TabStrip1, Qt::LeftButton, Qt::NoModifier, d.TabStrip1->tabRect(tab).center());
        settle();
    }
    std::unique_ptr<frmJobOptions> dialog_;
};

TEST_F(JobOptionsTest, NetworkPageLoadsChecksAndStores) {
    WizardOptions.NetCapacity = 77;
    WizardOptions.DestStore = 1;
    {
        auto& d = open();
        EXPECT_EQ(d.TabStrip1->count(), 3);
        EXPECT_TRUE(d.optUtil[0]->isChecked());
        EXPECT_TRUE(d.txtPercent->text().isEmpty());
        EXPECT_EQ(d.cboLink->currentIndex(), -1);
        EXPECT_TRUE(d.txtPercent->isReadOnly());
        EXPECT_FALSE(d.cboLink->isEnabled());
        click(d.cmdOK);
        EXPECT_EQ(d.result(), QDialog::Accepted);
        // Storing the network page with no link chosen would have written 1000000, as the next
        // block shows, so 77 proves that an untouched dialog skips it.
        EXPECT_EQ(WizardOptions.NetCapacity, 77);  // nothing changed, nothing stored
    }
    {
        auto& d = open();
        clickTab(d, 2);
        click(d.optPrescan[1]);
        click(d.cmdApply);
        EXPECT_TRUE(d.ApplyOK);
        // Only the third page was changed, but Apply stores the network page as well: no
        // percentage gives 0 and no link gives 1000000.
        EXPECT_EQ(WizardOptions.NetPercent, 0);
        EXPECT_EQ(WizardOptions.NetCapacity, 1000000);
        EXPECT_EQ(WizardOptions.Flags, 4);
    }
    WizardOptions.NetPercent = 50;
    WizardOptions.NetCapacity = 1544;
    auto& d = open();
    EXPECT_TRUE(d.optUtil[1]->isChecked());
    EXPECT_EQ(d.txtPercent->text(), QStringLiteral("50"));
    EXPECT_EQ(d.cboLink->currentText(), QStringLiteral("1.544Mbps"));
    png(&d, "joboptions-network");

    // Bad percentages and a missing link keep the page and store nothing.
    for (const char* bad : {"0", "101"}) {
        person_.boxes.clear();
        d.txtPercent->setText(QString::fromLatin1(bad));
        click(d.cmdApply);
        // Leaving the page runs the same check as Apply, which is why two warnings are expected.
        // The values 0 and 101 lie just outside the allowed range.
        clickTab(d, 1);
        EXPECT_EQ(d.TabStrip1->currentIndex(), 0);
        EXPECT_EQ(d.CurrentPage, 0);
        EXPECT_EQ(person_.boxes, QStringList(2, QStringLiteral("warning Enter a number from 1 to 100."))) << bad;
    }
    person_.boxes.clear();
    d.txtPercent->setText(QStringLiteral("40"));
    d.cboLink->setCurrentIndex(-1);
    click(d.cmdOK);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("warning Please select a capacity value for your network link")});
    // The 40 was valid, but nothing of the page is stored until the link passes too.
    EXPECT_EQ(WizardOptions.NetPercent, 50);
    d.cboLink->setCurrentIndex(6);
    click(d.cmdOK);
    EXPECT_EQ(WizardOptions.NetPercent, 40);
    EXPECT_EQ(WizardOptions.NetCapacity, 10000);
}

TEST_F(JobOptionsTest, EnableAndTapePagesStoreTheirValues) {
    WizardOptions.DestStore = 2;
    WizardOptions.HoursBetweenCommit = 0;
    auto& d = open();
    // Destination 2 adds the tape page as a fourth tab; with destination 1 there are three.
    ASSERT_EQ(d.TabStrip1->count(), 4);
    EXPECT_EQ(d.TabStrip1->tabText(3), QStringLiteral("Write to Tape"));
    // A stored 0 stands for the 6 hour minimum, in both directions: it is shown as 6, and a typed
    // 6 is stored as 0 below.
    EXPECT_EQ(d.txtWrite->text(), QStringLiteral("6"));
    const char* pages[] = {"joboptions-network", "joboptions-enable", "joboptions-performance", "joboptions-tape"};
    for (int tab = 1; tab < 4; ++tab) {
        clickTab(d, tab);
        EXPECT_EQ(d.CurrentPage, tab);
        png(&d, pages[tab]);
    }
    click(d.cmdTellMeMore);
    EXPECT_EQ(desktop_.help, QStringList{QStringLiteral("QBADMIN.HLP 1 40000")});

    for (const char* bad : {"5", "25", ""}) {
        person_.boxes.clear();
        d.txtWrite->setText(QString::fromLatin1(bad));
        clickTab(d, 0);
        EXPECT_EQ(d.CurrentPage, 3);
        EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("warning Please select a value between 6 and 24 hours.")}) << bad;
    }
    const std::pair<const char*, int32_t> hours[] = {{"6", 0}, {"12", 12}, {"24", 24}};
    for (auto [typed, stored] : hours) {
        d.txtWrite->setText(QString::fromLatin1(typed));
        click(d.cmdApply);
        EXPECT_EQ(WizardOptions.HoursBetweenCommit, stored) << typed;
    }
    clickTab(d, 1);
    click(d.chkEnable);
    click(d.cmdOK);
    // The box and the field have opposite senses: one click takes the mark off and stores Disabled
    // as true.
    EXPECT_TRUE(WizardOptions.Disabled);
    // OK stores again with the tape page still holding 24, so the last applied value stays.
    EXPECT_EQ(WizardOptions.HoursBetweenCommit, 24);
}

}  // namespace
