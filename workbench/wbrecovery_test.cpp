// Recovering a Holdfast server's databases, in the test's own process over
// a made-up server: the driver's roads from state to state, the progress
// dialogs' openings and notices, the version list and the recovery
// wizard's choices. With KR_REVIEW_DIR set, the windows' pictures are
// written there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "tests/support/qtapp.h"
#include "tests/support/scriptedseam.h"
#include "workbench/wbtest.h"
#include "workbench/wbhxr.h"
#include "workbench/wbrecovery.h"
#include "workbench/wbrecoverydlg.h"

namespace {

QApplication& qtApp() { return krtest::qtApp("wbrecovery_test"); }

using wbtest::keepPicture;

// A made-up server in recovery: its state, what each command moves it
// to, and what was asked of it.
class FakeRecovery : public CRecoveryRemote {
public:
    uint32_t GetState(CObServer*) override {
        // Lets a test fail the driver in the middle of a step, with the exception type that the
        // driver catches.
        if (failReads) throw CObLibException(40026);
        return state;
    }
    void Start(CObServer*, uint32_t type, uint32_t policies) override {
        starts.push_back({type, policies});
        // Each command jumps straight to its prepared next state, so the driver's following
        // GetState picks the next pass without real waiting.
        state = afterStart;
    }
    void Cancel(CObServer*) override {
        ++cancels;
        state = afterCancel;
    }
    void GetDatasets(CObServer*, std::vector<KRpmdrDatasetObjectStruct>& out) override { out = datasets; }
    void RestoreSpecific(CObServer*, const KRpmdrDatasetObjectStruct& d) override {
        restored.push_back(d.TapeId);
        state = afterRestore;
    }
    void ScanProgress(CObServer*, uint32_t* s, uint32_t* t, int* done) override {
        *s = scanned;
        *t = total;
        *done = scanned == total;
    }
    void RestoreProgress(CObServer*, uint16_t* t, uint32_t* s) override {
        *t = tape;
        *s = stage;
    }
    // Keeps only the latest call, so it reads false before the first registration and again after
    // the driver has let go.
    void Register(CObServer*, bool on) override { registered = on; }
    void OpenServerWindow(CObServer* s) override { opened.push_back(s); }
    void Wait(int) override {
        ++waits;
        state = afterWait;
    }

    struct StartCall {
        uint32_t type, policies;
    };
    // The defaults lead a run to its end: a start or a wait goes to 1, where the driver stops, a
    // restore goes to 7 and a cancel goes back to 2, which brings up the wizard.
    uint32_t state = 1, afterStart = 1, afterCancel = 2, afterRestore = 7, afterWait = 1;
    bool failReads = false;
    std::vector<KRpmdrDatasetObjectStruct> datasets;
    uint32_t scanned = 0, total = 10;
    uint16_t tape = 10000;
    uint32_t stage = 3;
    std::vector<StartCall> starts;
    int cancels = 0, waits = 0;
    std::vector<uint16_t> restored;
    std::vector<CObServer*> opened;
    bool registered = false;
};

// Sets the dialog's own result as well as returning the code that the driver compares.
int Accept(QDialog& d) {
    d.accept();
    return QDialog::Accepted;
}

class RecoveryWindows : public ::testing::Test {
protected:
    void SetUp() override {
        // Dataset times are shown as local time, so the zone is pinned to UTC to make the expected
        // clock texts hold on any machine; tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        qtApp();
        SetUiSeam(&seam_);
        // The recovery fields are one static for the whole process. A completion flag left by an
        // earlier test would close the next restore dialog at once.
        wb::Recovery().restoreComplete = false;
        wb::Recovery().server = nullptr;
    }
    void TearDown() override { SetUiSeam(nullptr); }

    // The wizard answered by Next, Next and Finish, the choices as they
    // stand.
    void FinishWizard() {
        // The wizard is answered under key 0, the other dialogs under their template numbers, such
        // as 212 for the inventory.
        seam_.answers[0] = [this](QDialog& d) {
            ++wizards_;
            auto& sheet = static_cast<CPropsheetHXR&>(d);
            sheet.show();
            QApplication::processEvents();
            // Sets the choice directly, without going through the Advanced dialog; with no value
            // the sheet keeps its own default.
            if (scanChoice_) sheet.scanChoice = *scanChoice_;
            // Two moves lead through page 209 to page 210, where the wizard is finished.
            sheet.next();
            sheet.next();
            sheet.PressButton(2);
            return sheet.result();
        };
    }

    krtest::ScriptedSeam seam_;
    FakeRecovery fake_;
    // The fake only records or ignores these servers, and the notice functions tell them apart by
    // address.
    CObServer server_{nullptr, u"HF", u""};
    CObServer other_{nullptr, u"OTHER", u""};
    int wizards_ = 0;
    std::optional<int> scanChoice_;
};

TEST_F(RecoveryWindows, ServerInNormalOperationOpensItsWindowAtOnce) {
    RunRecovery(&server_, 1, fake_);
    ASSERT_EQ(fake_.opened.size(), 1u);
    EXPECT_EQ(fake_.opened[0], &server_);
    // State 1 returns in the first pass, so no dialog may have been run.
    EXPECT_TRUE(seam_.captions.empty());
    EXPECT_FALSE(fake_.registered);  // the notices go with the driver
}

TEST_F(RecoveryWindows, ScanChoiceGivesTheScanType) {
    struct Case {
        std::optional<int> choice;
        // With no value the sheet's default must act like choice 0, and 5 lies outside the three
        // choices, so both expect type 1. The policies stay at 3 in every row because nobody
        // touches the resume page.
        uint32_t type, policies;
    } cases[] = {{std::nullopt, 1, 3}, {0, 1, 3}, {1, 2, 3}, {2, 3, 3}, {5, 1, 3}};
    for (const Case& c : cases) {
        // A new fake for each case keeps the start count at one; the shared one would add up over
        // the cases.
        FakeRecovery fake;
        fake.state = 2;
        scanChoice_ = c.choice;
        FinishWizard();
        RunRecovery(&server_, 2, fake);
        ASSERT_EQ(fake.starts.size(), 1u);
        EXPECT_EQ(fake.starts[0].type, c.type) << c.choice.value_or(-1);
        EXPECT_EQ(fake.starts[0].policies, c.policies);
        EXPECT_EQ(fake.opened.size(), 1u);  // state 1 after the start
    }
}

TEST_F(RecoveryWindows, ResumePageMapsPolicyChoices) {
    // The page shows 1 -> first, 2 -> third, others -> middle; Next maps back.
    struct Case {
        uint32_t before;
        int shown;
        // A value of 0 shows the middle choice and comes back as 3, so moving on rewrites a value
        // that the page doesn't know.
        uint32_t after;
    } cases[] = {{1, 0, 1}, {2, 2, 2}, {3, 1, 3}, {0, 1, 3}};
    for (const Case& c : cases) {
        CPropsheetHXR sheet(&server_);
        sheet.policyChoice = c.before;
        sheet.show();
        QApplication::processEvents();
        sheet.next();
        ASSERT_EQ(sheet.currentId(), 209);
        auto* page = static_cast<CWizDResumeBackup*>(sheet.page(209));
        EXPECT_EQ(page->choice, c.shown);
        sheet.next();
        EXPECT_EQ(sheet.policyChoice, c.after);
        EXPECT_EQ(sheet.currentId(), 210);
    }
}

TEST_F(RecoveryWindows, AdvancedKeepsTheScanChoiceOnCancel) {
    CPropsheetHXR sheet(&server_);
    sheet.show();
    QApplication::processEvents();
    auto* advanced = sheet.page(208)->findChild<QAbstractButton*>(QStringLiteral("1180"));
    seam_.answers[211] = [](QDialog& d) {
        static_cast<CDlgTapeSearchOptions&>(d).setChoice(2);
        return Accept(d);
    };
    advanced->click();
    EXPECT_EQ(sheet.scanChoice, 2);
    seam_.answers[211] = [](QDialog& d) {
        // Changes the choice before rejecting, so the test would catch a page that took over the
        // value without looking at the dialog's result.
        static_cast<CDlgTapeSearchOptions&>(d).setChoice(0);
        d.reject();
        return QDialog::Rejected;
    };
    advanced->click();
    EXPECT_EQ(sheet.scanChoice, 2);
}

TEST_F(RecoveryWindows, EmptyScanShowsNoDatabasesAndOkCancelsTheRecovery) {
    // The fake has no datasets, so the run goes from the inventory (212) to the notice (216), then
    // through the cancel to state 2 and into the wizard.
    fake_.state = 4;
    fake_.afterCancel = 2;
    seam_.answers[212] = Accept;
    seam_.answers[216] = Accept;
    // The wizard of the next pass is cancelled: the driver ends.
    seam_.answers[0] = [this](QDialog& d) {
        ++wizards_;
        d.reject();
        return QDialog::Rejected;
    };
    RunRecovery(&server_, 4, fake_);
    EXPECT_EQ(fake_.cancels, 1);
    EXPECT_EQ(wizards_, 1);
    EXPECT_TRUE(fake_.starts.empty());
    EXPECT_TRUE(fake_.opened.empty());
    EXPECT_NE(std::find(seam_.captions.begin(), seam_.captions.end(),
                        QStringLiteral("Holdfast Recovery - No Databases Found")),
              seam_.captions.end());

    // Close on the notice ends the driver without a cancel.
    FakeRecovery fake;
    fake.state = 4;
    // With its answer removed the notice counts as closed, so the driver must end before it
    // reaches the cancel.
    seam_.answers.erase(216);
    RunRecovery(&server_, 4, fake);
    EXPECT_EQ(fake.cancels, 0);
}

TEST_F(RecoveryWindows, ChosenVersionIsRestoredThenTheServerWindowOpens) {
    fake_.state = 5;
    // Two copies a day apart. Row 1 belongs to tape 10001, so a wrong row index would show up as
    // 10000.
    fake_.datasets = {{10000, 1700000000}, {10001, 1700086400}};
    fake_.afterRestore = 7;
    seam_.answers[212] = Accept;
    seam_.answers[213] = [](QDialog& d) {
        static_cast<CDlgSelectDRVersion&>(d).OnClick(1);
        return Accept(d);
    };
    // The restore ends, the state reads 1 afterwards.
    seam_.answers[214] = [this](QDialog& d) {
        // Only the fake moves to 1; the driver's own field still holds 7. The success message
        // therefore depends on the driver reading the state again after the dialog.
        fake_.state = 1;
        return Accept(d);
    };
    RunRecovery(&server_, 5, fake_);
    ASSERT_EQ(fake_.restored.size(), 1u);
    EXPECT_EQ(fake_.restored[0], 10001);
    EXPECT_TRUE(seam_.said(QStringLiteral("Databases Restored")));
    EXPECT_EQ(seam_.icons.back(), QMessageBox::Information);
    ASSERT_EQ(fake_.opened.size(), 1u);
}

TEST_F(RecoveryWindows, FailedRestoreWarnsAndShowsTheWizardAgain) {
    fake_.state = 7;
    seam_.answers[214] = [this](QDialog& d) {
        // As above, the driver learns of state 2 only by asking again. It warns first, and the
        // next pass then opens the wizard.
        fake_.state = 2;
        return Accept(d);
    };
    seam_.answers[0] = [this](QDialog& d) {
        ++wizards_;
        d.reject();
        return QDialog::Rejected;
    };
    RunRecovery(&server_, 7, fake_);
    EXPECT_TRUE(seam_.said(QStringLiteral("Restore didn't work. You must start recovery again")));
    EXPECT_EQ(seam_.icons.back(), QMessageBox::Warning);
    EXPECT_EQ(wizards_, 1);
    EXPECT_TRUE(fake_.opened.empty());

    // Still restoring after the dialog: a pause, then the next pass.
    FakeRecovery busy;
    busy.state = 7;
    // The wait moves only the fake to 1, while the driver's field stays at 7. The restore dialog
    // thus runs a second time, the state is then read as 1 and the window opens, which makes one
    // wait and one opening.
    busy.afterWait = 1;
    seam_.answers[214] = Accept;
    RunRecovery(&server_, 7, busy);
    EXPECT_EQ(busy.waits, 1);
    EXPECT_EQ(busy.opened.size(), 1u);
}

TEST_F(RecoveryWindows, StepFailureIsReportedAndUnregisters) {
    fake_.state = 2;
    // The wizard and the start go through; the state read after the start is what throws.
    fake_.failReads = true;
    FinishWizard();
    RunRecovery(&server_, 2, fake_);
    EXPECT_EQ(seam_.messages.size(), 1u);
    EXPECT_FALSE(fake_.registered);
    // Null shows that the failure path took the server out of the fields, and the single message
    // that the failure was reported once.
    EXPECT_EQ(wb::Recovery().server.load(), nullptr);
}

TEST_F(RecoveryWindows, InventoryDialogEndsAtOnceWhenTheScanIsDone) {
    // No driver runs here, so the test sets the server itself; without it the notices below would
    // be dropped.
    wb::Recovery().server = &server_;
    fake_.scanned = fake_.total = 6;
    CDlgInventoryProgress done(&server_, &fake_);
    done.show();
    // Delivers the queued close that Begin posted; the dialog doesn't end inside show itself.
    QApplication::processEvents();
    EXPECT_FALSE(done.isVisible());
    EXPECT_EQ(done.result(), QDialog::Accepted);
    EXPECT_FALSE(done.stopRequested);

    fake_.scanned = 2;
    fake_.total = 10;
    // The first dialog still exists, but this one's Begin puts its own handle into the scan window
    // field, so the notices below go to the later dialog.
    CDlgInventoryProgress running(&server_, &fake_);
    running.show();
    QApplication::processEvents();
    ASSERT_TRUE(running.isVisible());
    EXPECT_EQ(running.bar()->maximum(), 10);
    EXPECT_EQ(running.bar()->value(), 2);
    keepPicture(running, "recovery-inventory");
    running.OnSlotScan(5, 0);  // no total: the bar stays
    EXPECT_EQ(running.bar()->value(), 2);
    // A report from another server posts nothing; ours moves the bar.
    const auto context = reinterpret_cast<uintptr_t>(&wb::Recovery());
    wb::OnSlotScan(context, &other_, 7, 10);
    // Notices are posted to the window, so the events have to run before the bar can be checked,
    // even where nothing is expected to change.
    QApplication::processEvents();
    EXPECT_EQ(running.bar()->value(), 2);
    wb::OnSlotScan(context, &server_, 7, 10);
    QApplication::processEvents();
    EXPECT_EQ(running.bar()->value(), 7);
    // States 3-5 change nothing; any other ends the dialog.
    wb::OnStateChange(context, &server_, 5);
    QApplication::processEvents();
    EXPECT_TRUE(running.isVisible());
    wb::OnStateChange(context, &server_, 6);
    QApplication::processEvents();
    EXPECT_FALSE(running.isVisible());
    EXPECT_EQ(running.result(), QDialog::Accepted);
}

TEST_F(RecoveryWindows, RestoreDialogShowsTheTapeAndEndsWhenRestoreIsOver) {
    struct Case {
        uint32_t state, stage;
        uint16_t tape;
        const char* text;
    } cases[] = {
        {6, 3, 10000, "Deleting old databases"},
        {7, 0, 10000, "Restore not running"},
        {7, 1, 19999, "Loading onsite tape 19999 into library"},
        {7, 2, 20000, "Seeking to data from offsite tape 20000"},
        {7, 3, 10000, "Restoring data from onsite tape 10000"},
        {7, 4, 20001, "Unloading offsite tape 20001 from library"},
        {7, 5, 10000, "Finished restoring data"},
        {7, 9, 10000, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDlgDatabaseRestoreProgress::StatusText(c.state, c.stage, c.tape), QString::fromLatin1(c.text));

    wb::Recovery().server = &server_;
    fake_.state = 7;
    CDlgDatabaseRestoreProgress running(&server_, &fake_);
    running.show();
    QApplication::processEvents();
    ASSERT_TRUE(running.isVisible());
    // Comes from the fake's defaults, stage 3 and tape 10000, read once when the dialog is shown.
    EXPECT_EQ(running.statusText(), QStringLiteral("Restoring data from onsite tape 10000"));
    const auto context = reinterpret_cast<uintptr_t>(&wb::Recovery());
    wb::OnRestoreComplete(context, &server_, 1);
    QApplication::processEvents();
    EXPECT_EQ(running.resultText(), QStringLiteral("Restore completed successfully"));
    // After completion there is nothing left to stop, yet the dialog stays open to show the
    // result.
    EXPECT_FALSE(running.findChild<QPushButton*>(QStringLiteral("1374"))->isEnabled());
    keepPicture(running, "recovery-restore");

    // Opened after the completion arrived: ends at once.
    CDlgDatabaseRestoreProgress late(&server_, &fake_);
    late.show();
    QApplication::processEvents();
    // The fake still reports state 7, so it is the completion flag set by the notice above that
    // closes this dialog.
    EXPECT_FALSE(late.isVisible());
    EXPECT_EQ(late.result(), QDialog::Accepted);
}

TEST_F(RecoveryWindows, VersionListClosedByStateChangeWithoutChoice) {
    wb::Recovery().server = &server_;
    const std::vector<KRpmdrDatasetObjectStruct> datasets{{10000, 1700000000}, {20003, 1700090000}};
    CDlgSelectDRVersion dialog(&datasets);
    dialog.show();
    QApplication::processEvents();
    ASSERT_EQ(dialog.list()->topLevelItemCount(), 2);
    // The second time, 1700090000, lies 83600 seconds into its UTC day, which is 23:13:20 and so
    // 11:13 PM.
    EXPECT_EQ(dialog.list()->topLevelItem(1)->text(1), QStringLiteral("11:13 PM"));
    EXPECT_EQ(dialog.list()->topLevelItem(1)->text(2), QStringLiteral("20003"));
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    dialog.OnClick(0);
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    keepPicture(dialog, "recovery-select-version");
    // A negative row stands for no selection: it drops the choice and disables OK again.
    dialog.OnClick(-1);
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    const auto context = reinterpret_cast<uintptr_t>(&wb::Recovery());
    wb::OnStateChange(context, &server_, 4);
    QApplication::processEvents();
    EXPECT_TRUE(dialog.isVisible());
    wb::OnStateChange(context, &server_, 6);
    QApplication::processEvents();
    EXPECT_FALSE(dialog.isVisible());
    // The dialog ends as accepted although nothing was chosen, which is why the driver has to look
    // at the state and at `chosen` before it sends anything.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.chosen.has_value());
    EXPECT_FALSE(dialog.stopRequested);
    // The notice stores the state before it posts to the window, so the driver would already see 6
    // here.
    EXPECT_EQ(wb::Recovery().state.load(), 6u);
}

TEST_F(RecoveryWindows, Pictures) {
    // This test checks nothing and only writes images, so it is skipped when there is no directory
    // for them.
    if (!std::getenv("KR_REVIEW_DIR")) GTEST_SKIP() << "pictures only for review";
    CPropsheetHXR sheet(&server_);
    sheet.show();
    QApplication::processEvents();
    keepPicture(sheet, "recovery-wizard-intro");
    sheet.next();
    keepPicture(sheet, "recovery-wizard-resume");
    sheet.next();
    keepPicture(sheet, "recovery-wizard-finish");
    CDlgNoDatabases none;
    keepPicture(none, "recovery-no-databases");
    CDlgDismounting dismounting;
    keepPicture(dismounting, "tape-manager-dismounting");
    CDlgTapeSearchOptions options;
    keepPicture(options, "recovery-tape-search-options");
}

}  // namespace
