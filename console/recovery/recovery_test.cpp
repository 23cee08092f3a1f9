// The recovery wizard and its dialogs on the real forms, over a faked
// server in disaster-recovery mode: the pages and the summary, what
// Finish asks of the server, the loop through the progress window and the
// version chooser as the server's state and events move on, and the
// wizard going away while its loop waits.
#include <QDate>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <functional>
#include <memory>

#include "console/consoletest.h"
#include "console/recovery/fakerecovery.h"
#include "console/recovery/frmdrdialogs.h"
#include "console/recovery/frmdrwizard.h"
#include "console/recovery/recoveryforms.h"

namespace {

using fakerecovery::Copy;

// Saves a picture of the window when KR_PNG_DIR names a folder and does nothing otherwise, so an
// ordinary run writes no files.
void png(QWidget* window, const QString& name) {
    const char* dir = std::getenv("KR_PNG_DIR");
    if (!dir || !*dir) return;
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + name + QStringLiteral(".png"));
}

const QString kBullet = QString(QChar(0x2022));
// Noon on two days in a row, as the console's dates.
constexpr double kDay1 = 46374.5;
constexpr double kDay2 = 46375.5;

// Tests register a step for each window by object name. When the code under test runs a dialog,
// onDialog looks up the step, which plays the user and returns the dialog's result. A window
// without a step counts as rejected, which ends the wizard's loop.
class RecoveryTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        server_ = std::make_shared<fakerecovery::Server>(QStringLiteral("vault"));
        Holdfast::CurrentServer = server_;
        Holdfast::WizardEventsOn = false;
        // Without this, a pass that follows a chosen copy would wait the full three seconds.
        frmDRWizard::PauseMs = 0;
        // open() asks for the wizard by its form name, so the forms have to be registered first.
        RecoveryForms::RegisterForms();
        person_.onDialog = [this](QDialog& d) {
            ++shown_;
            const QString name = d.objectName();
            auto it = steps_.find(name);
            return it == steps_.end() ? int(QDialog::Rejected) : it->second(d);
        };
    }
    void TearDown() override {
        // Gives up the global share in the fake server before the base class cleans up.
        Holdfast::CurrentServer.reset();
        ConsoleTest::TearDown();
    }
    // Opens the wizard as the tree does and answers its windows by name.
    QStringList open() {
        // Returns once the wizard's modal run is over, so the checks after it see the final state,
        // together with the lines logged meanwhile.
        return logOf([] { Holdfast::ShowForm(QStringLiteral("frmDRWizard"), nullptr); });
    }
    void on(const char* form, std::function<int(QDialog&)> step) { steps_[QString::fromLatin1(form)] = std::move(step); }
    static frmDRWizard& wizard() { return *frmDRWizard::Instance(); }
    static void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

    std::shared_ptr<fakerecovery::Server> server_;
    std::map<QString, std::function<int(QDialog&)>> steps_;
    int shown_ = 0;
};

// Walks all pages to Finish, once for each way of leaving the search options. State 2 lets the
// pages appear, and the fake's state 1 after RunRecovery makes the loop unload the wizard.
TEST_F(RecoveryTest, PagesSummaryAndTheChoicesFinishHandsTheServer) {
    // How the search options dialog is left, and the scan type Finish then
    // asks for; the summary's first line follows the same choice.
    struct Case {
        // -1 means Advanced is not opened. The option counts from 0 and the expected type from 1,
        // so 2 confirmed gives 3, while 2 cancelled keeps the first choice and gives 1.
        int option;
        bool confirm;
        int expectType;
    };
    for (const Case c : {Case{-1, false, 1}, Case{2, false, 1}, Case{2, true, 3}, Case{1, true, 2}}) {
        // Labels a failure with the case: option 2 confirmed reads 21, and no option reads -10.
        SCOPED_TRACE(c.option * 10 + c.confirm);
        server_->calls.clear();
        server_->state = 2;
        server_->onRun = [](fakerecovery::Server& s) { s.state = 1; };
        QString summary, captions;
        bool backOnFirst = true;
        // Runs just when Advanced is clicked. Building the summary loads the same dialog without
        // showing it, so the step is not reached then and the index -1 is not used.
        on("frmDRSelTape", [&](QDialog& d) {
            auto& search = static_cast<frmDRSelTape&>(d);
            png(&search, QStringLiteral("recovery_search_options"));
            search.optSearch[c.option]->click();
            click(c.confirm ? search.cmdOK : search.cmdCancel);
            return search.result();
        });
        on("frmDRWizard", [&](QDialog& d) {
            auto& w = static_cast<frmDRWizard&>(d);
            backOnFirst = w.cmdNav[1]->isEnabled();
            captions += w.windowTitle();
            png(&w, QStringLiteral("recovery_page_introduction"));
            if (c.option >= 0) click(w.cmdAdvanced);
            click(w.cmdNav[2]);
            captions += u'|' + w.windowTitle();
            png(&w, QStringLiteral("recovery_page_resume"));
            click(w.cmdNav[2]);
            captions += u'|' + w.windowTitle() + u'|' + w.cmdNav[2]->text();
            summary = w.lblSummary->text();
            png(&w, QStringLiteral("recovery_page_finished"));
            // Back retraces the way, then forward again.
            click(w.cmdNav[1]);
            captions += u'|' + w.windowTitle();
            // The first click returns to the last page and the second is Finish.
            click(w.cmdNav[2]);
            click(w.cmdNav[2]);
            return 0;
        });
        const QStringList log = open();
        EXPECT_FALSE(backOnFirst);
        EXPECT_EQ(captions, QStringLiteral("Backup Service Recovery Wizard - Introduction|Backup Service Recovery Wizard - "
                                           "Resume backup|Backup Service Recovery Wizard - Finished|&Finish|"
                                           "Backup Service Recovery Wizard - Resume backup"));
        const char* const first[] = {
            "Inventory the tape library and recover the databases from the most recently created tape.",
            "Perform a quick search of every tape in the library and allow you to select which database copy to recover.",
            "Exhaustively search all tapes in the library for every copy of the databases and allow you to select which "
            "copy to recover."};
        // The summary shows the option without its number and shortcut mark, then the resume
        // choice, which stays at its default in this test.
        EXPECT_EQ(summary, kBullet + u' ' + QString::fromLatin1(first[c.expectType - 1]) + QStringLiteral("\r\n\r\n") +
                               kBullet + QStringLiteral(" Enable all policies after file history is imported."));
        // The second number, 3, is the default of resuming after the history import.
        EXPECT_TRUE(server_->calls.contains(QStringLiteral("RunRecovery %1 3").arg(c.expectType))) << server_->calls.join(u',').toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("*** Submitting Recovery Job ***")));
        EXPECT_TRUE(log.contains(QStringLiteral("DR WIZ: Recovery state is krDRStateNone")));
        // Unloading stops the monitoring as its last request, so a later call to the server from a
        // loop still running would show up here.
        EXPECT_EQ(server_->calls.back(), QStringLiteral("MonitorRecovery 0"));
        EXPECT_FALSE(Holdfast::WizardEventsOn);
    }
}

// Covers the two resume choices the test above leaves out. The search options stay untouched, so
// the first number sent is 1 in both runs.
TEST_F(RecoveryTest, TheResumeChoiceGivesTheEnableType) {
    for (const auto& [option, type] : {std::pair{"optProtectPreHistory", 1}, std::pair{"optProtectDisable", 2}}) {
        server_->calls.clear();
        server_->state = 2;
        server_->onRun = [](fakerecovery::Server& s) { s.state = 1; };
        // The name is captured through an initialiser because C++17 does not let a lambda capture
        // a structured binding directly.
        on("frmDRWizard", [&, option = option](QDialog& d) {
            auto& w = static_cast<frmDRWizard&>(d);
            click(w.cmdNav[2]);
            w.findChild<QRadioButton*>(QString::fromLatin1(option))->click();
            click(w.cmdNav[2]);
            click(w.cmdNav[2]);
            return 0;
        });
        open();
        EXPECT_TRUE(server_->calls.contains(QStringLiteral("RunRecovery 1 %1").arg(type))) << server_->calls.join(u',').toStdString();
    }
}

// The states stand for no recovery, one waiting and a restore under way. The library check comes
// before all of them, so the state is not even read.
TEST_F(RecoveryTest, WithoutALibraryOnlyTheMessageShowsWhateverTheState) {
    server_->libraries = 0;
    for (short state : {short(1), short(2), short(7)}) {
        server_->state = state;
        server_->calls.clear();
        person_.boxes.clear();
        shown_ = 0;
        open();
        EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("critical No tape libraries were found on this system. You "
                                                            "cannot recover the Backup Service\r\nunless at least one "
                                                            "tape library is available.")});
        // The message box is recorded in boxes; this counts dialogs, so neither the wizard nor a
        // progress window was run.
        EXPECT_EQ(shown_, 0);
        EXPECT_FALSE(server_->calls.contains(QStringLiteral("DatasetRecoveryState")));
    }
}

// State 7 is found while the wizard loads, so the restore window opens straight away and the pages
// are not shown.
TEST_F(RecoveryTest, ARestoreUnderWayShowsTheRestoreWindowAndTheEndMessages) {
    // The restore's outcome as the events report it: only the message of
    // that outcome, and the recovered message only after a success.
    for (bool success : {false, true}) {
        SCOPED_TRACE(success);
        server_->state = 7;
        server_->restoreTape = 5;
        // Stage 3 on tape 5 is what the loop polls before it opens the window, which gives the
        // first text, " Restoring from tape 5". Stage 4 then arrives as an event and changes it.
        server_->restoreStage = 3;
        person_.boxes.clear();
        QStringList seen;
        on("frmDRProgress", [&](QDialog& d) {
            auto& p = static_cast<frmDRProgress&>(d);
            seen << QString::number(p.RestoreMode()) << p.txtState->text() << p.lblProgress[1]->text()
                 << QString::number(p.fraRestore->isEnabled()) << QString::number(p.fraInventory->x() < 0);
            if (!success) png(&p, QStringLiteral("recovery_progress_restore"));
            emit frmHelper::Get().KRSys->GotRestoreProgress(5, 4);
            seen << p.txtState->text();
            // Completion is reported before stage 5 because the recovered message depends on the
            // outcome already being stored when that stage closes the window.
            emit frmHelper::Get().KRSys->GotRestoreComplete(success);
            emit frmHelper::Get().KRSys->GotRestoreProgress(5, 5);
            seen << QString::number(p.Unloaded());
            return 0;
        });
        on("frmDRWizard", [&](QDialog&) {
            // Must not appear in the list: stage 5 leaves DialogOK false, and the wizard unloads
            // during loading.
            seen << QStringLiteral("pages shown");
            return 0;
        });
        const QStringList log = open();
        // In order: restore mode on, the polled text, the prompt, the restore frame enabled, the
        // inventory frame moved off to the left, the text after the event and the window unloaded.
        EXPECT_EQ(seen, (QStringList{"1", " Restoring from tape 5", "The recovery of the database on server vault is underway.",
                                     "1", "1", " Unloading tape 5", "1"}));
        QStringList expected;
        if (success)
            expected << QStringLiteral("warning The Backup Service was successfully recovered.")
                     << QStringLiteral("information The Backup Service databases have been recovered. You can follow the "
                                       "progress of the history import job in the Running Jobs list. Protection jobs may "
                                       "resume now, but for the most efficient network load you should wait until the file "
                                       "history import is complete.\r\nIf you should shutdown the Quillbank service prior "
                                       "to completing the history import job, you will need to restart the import for each "
                                       "tape in the most recent tape set.");
        else
            expected << QStringLiteral("critical The recovery of the Backup Service has been cancelled as requested.");
        // Compares the whole list, so a message for the other outcome or a repeated one fails as
        // well.
        EXPECT_EQ(person_.boxes, expected);
        EXPECT_TRUE(log.contains(QStringLiteral("DR WIZ: frmDRProgress configured for Restore progress")));
        EXPECT_TRUE(log.contains(QStringLiteral("Got Restore Complete; success = ") + (success ? "True" : "False")));
    }
}

// Both runs report 0 of 0 slots and differ just in whether the server says the scan has ended.
TEST_F(RecoveryTest, AnEmptyScanIsCompleteOnlyWhenTheServerSaysItEnded) {
    server_->state = 3;
    // One copy is needed because a chooser with nothing to list closes itself while loading and
    // its step would not run.
    server_->copies = {{4, kDay1}};
    for (bool ended : {true, false}) {
        SCOPED_TRACE(ended);
        server_->scanEnded = ended;
        QStringList seen;
        on("frmDRChoose", [&](QDialog&) {
            seen << QStringLiteral("chooser");
            return 0;
        });
        on("frmDRProgress", [&](QDialog& d) {
            auto& p = static_cast<frmDRProgress&>(d);
            seen << QStringLiteral("progress %1 %2 %3").arg(p.RestoreMode()).arg(p.prgRestore->value()).arg(p.Unloaded());
            return 0;
        });
        const QStringList log = open();
        // Each step returns without setting DialogOK, so the loop ends after one window and the
        // list holds a single entry. The progress entry shows inventory mode, value 0 and a window
        // still loaded.
        EXPECT_EQ(seen, QStringList{ended ? QStringLiteral("chooser") : QStringLiteral("progress 0 0 0")});
        EXPECT_TRUE(log.contains(QStringLiteral("DR WIZ: GetScanProgress reports 0 of 0 scanned.")));
    }
}

// Follows the bar from the polled 1 of 4 through an event with 3 of 4 to 4 of 4, which closes the
// window and sends the loop into a second pass.
TEST_F(RecoveryTest, SlotEventsMoveTheBarAndTheLastClosesTheWindowForTheNextPass) {
    server_->state = 3;
    server_->scanned = 1;
    server_->total = 4;
    int passes = 0;
    QStringList seen;
    on("frmDRProgress", [&](QDialog& d) {
        auto& p = static_cast<frmDRProgress&>(d);
        // Returning with DialogOK false is what closing the window by hand does, and it ends the
        // loop.
        if (++passes > 1) return 0;  // the second pass: Close
        seen << p.lblProgress[0]->text() << QStringLiteral("%1/%2").arg(p.prgRestore->value()).arg(p.prgRestore->maximum());
        emit frmHelper::Get().KRSys->GotSlotScanned(3, 4);
        seen << QStringLiteral("%1/%2").arg(p.prgRestore->value()).arg(p.prgRestore->maximum()) << p.prgRestore->toolTip()
             << QString::number(p.Unloaded());
        png(&p, QStringLiteral("recovery_progress_inventory"));
        server_->scanned = 2;  // the next pass finds a scan under way again
        emit frmHelper::Get().KRSys->GotSlotScanned(4, 4);
        seen << QString::number(p.Unloaded()) << QString::number(Holdfast::DialogOK);
        return 0;
    });
    const QStringList log = open();
    // The last two entries belong together: the window is unloaded and DialogOK is true, which
    // tells the loop to go on rather than to end the wizard.
    EXPECT_EQ(seen, (QStringList{"The inventory of server vault is underway.", "1/4", "3/4", " 3 of 4 slots scanned ", "0",
                                 "1", "1"}));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(log.count(QStringLiteral("DR WIZ: frmDRProgress configured for Inventory progress")), 2);
    EXPECT_TRUE(log.contains(QStringLiteral("Unloading frmDRProgress")));
}

// Runs the same steps in both windows: No must leave the recovery alone, Yes must cancel it and
// close the window.
TEST_F(RecoveryTest, StopRecoveryAsksFirstInBothWindows) {
    for (const char* form : {"frmDRProgress", "frmDRChoose"}) {
        SCOPED_TRACE(form);
        server_->state = 3;
        // Picks the window: 2 of 2 is a finished scan and opens the chooser, while 0 of 0 with the
        // scan not ended opens the progress window.
        server_->scanned = server_->total = std::string(form) == "frmDRChoose" ? 2 : 0;
        server_->scanEnded = false;
        server_->copies = {{4, kDay1}};
        server_->calls.clear();
        person_.boxes.clear();
        QStringList seen;
        on(form, [&](QDialog& d) {
            auto* stop = d.findChild<QPushButton*>(QStringLiteral("cmdStopDR"));
            auto* close = d.findChild<QPushButton*>(QStringLiteral("cmdCancel"));
            person_.answers = {QMessageBox::No};
            click(stop);
            seen << QString::number(static_cast<CDRWindow&>(d).Unloaded()) << QString::number(stop->isEnabled())
                 << QString::number(close->isEnabled()) << QString::number(server_->calls.contains("CancelRecovery"));
            person_.answers = {QMessageBox::Yes};
            // Set before Yes is clicked, so the pass that follows the closed window finds the
            // server out of recovery.
            server_->state = 1;
            click(stop);
            seen << QString::number(static_cast<CDRWindow&>(d).Unloaded()) << QString::number(Holdfast::DialogOK);
            return 0;
        });
        const QStringList log = open();
        // After No the window is still loaded, both buttons are enabled and nothing was cancelled.
        // After Yes it is unloaded with DialogOK true, so the loop reads the state once more.
        EXPECT_EQ(seen, (QStringList{"0", "1", "1", "0", "1", "1"}));
        // Two questions but one CancelRecovery show that No did not reach the server.
        EXPECT_EQ(person_.boxes.count(QStringLiteral("question Are you sure you want to stop recovery of the Backup Service?")), 2);
        EXPECT_EQ(server_->calls.count(QStringLiteral("CancelRecovery")), 1);
        // Stopped: the loop reads the state again and finds the server out
        // of recovery.
        EXPECT_TRUE(log.contains(QStringLiteral("DR WIZ: Recovery state is krDRStateNone")));
    }
}

// The scan is complete with 6 of 6 slots, so the chooser opens on the first pass. The copies
// change between its loading and OK to show that the choice follows the copy and not its place in
// the list.
TEST_F(RecoveryTest, TheChooserListsTheCopiesAndRestoresTheOneChosen) {
    // The list as shown, the list the server gives when OK reads it anew,
    // the row chosen, and the copy restored (none when it has gone).
    struct Case {
        std::vector<Copy> shown, atOk;
        int row;
        QString restored;
    };
    // The first case keeps the list; tape 7 appears twice, so the date matters as well as the
    // tape. In the second the chosen copy moves from index 0 to 2 and is still the one restored.
    // In the third the copy on tape 9 has gone, so no restore is requested.
    const std::vector<Case> cases = {
        {{{7, kDay1}, {9, kDay2}, {7, kDay2}}, {{7, kDay1}, {9, kDay2}, {7, kDay2}}, 0, "RestoreSpecific 7 46374.5000"},
        {{{7, kDay1}, {9, kDay2}}, {{3, kDay1}, {9, kDay2}, {7, kDay1}}, 0, "RestoreSpecific 7 46374.5000"},
        {{{7, kDay1}, {9, kDay2}}, {{7, kDay1}}, 1, ""},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(n);
        server_->state = 4;
        server_->scanned = server_->total = 6;
        server_->copies = c.shown;
        server_->calls.clear();
        QStringList rows;
        bool okAtFirst = true;
        on("frmDRChoose", [&](QDialog& d) {
            auto& chooser = static_cast<frmDRChoose&>(d);
            for (int i = 0; i < chooser.lvwHistory->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* r = chooser.lvwHistory->topLevelItem(i);
                rows << r->text(0) + u' ' + r->text(1) + u' ' + r->text(2);
            }
            rows << chooser.lblPrompt->text();
            okAtFirst = chooser.cmdOK->isEnabled();
            if (n == 0) png(&chooser, QStringLiteral("recovery_choose_version"));
            server_->copies = c.atOk;
            // Cleared here so that the first recorded call is the first one OK makes.
            server_->calls.clear();
            // Lets the pass after the chooser end the wizard instead of opening the chooser again.
            server_->state = 1;
            chooser.lvwHistory->setCurrentItem(chooser.lvwHistory->topLevelItem(c.row));
            click(chooser.cmdOK);
            return 0;
        });
        open();
        // The button is read before a row is selected; without a choice there is nothing OK could
        // restore.
        EXPECT_FALSE(okAtFirst);
        if (n == 0) {
            // The day count starts here; the expected texts use the current locale's short format,
            // so the test does not depend on one date style.
            const QDate origin(1899, 12, 30);
            const QString d1 = QLocale().toString(origin.addDays(qint64(kDay1)), QLocale::ShortFormat);
            const QString d2 = QLocale().toString(origin.addDays(qint64(kDay2)), QLocale::ShortFormat);
            EXPECT_EQ(rows, (QStringList{d1 + " 12:00 PM 7", d2 + " 12:00 PM 9", d2 + " 12:00 PM 7",
                                         "&Select the version of the databases to restore for server vault"}));
        }
        // OK reads the list anew from index 0 and to its end, which
        // discards it.
        ASSERT_FALSE(server_->calls.isEmpty());
        EXPECT_EQ(server_->calls.front(), QStringLiteral("GetDataset 0"));
        // Indexes count from 0, so asking for the one equal to the size goes past the last copy:
        // with three copies that is GetDataset 3.
        EXPECT_TRUE(server_->calls.contains(QStringLiteral("GetDataset %1").arg(c.atOk.size())));
        EXPECT_TRUE(server_->fetched.empty());
        // Joining the matching calls compares their number too: two restores would not match, and
        // none gives the empty text of the third case.
        EXPECT_EQ(server_->calls.filter(QStringLiteral("RestoreSpecific")).join(u','), c.restored);
    }
}

// The scan is finished with 2 of 2 slots but no copies are set, so the chooser asks its question
// while loading and closes itself.
TEST_F(RecoveryTest, NoCopyFoundOffersRetryWhichReturnsToTheFirstPage) {
    server_->state = 3;
    server_->scanned = server_->total = 2;
    for (auto answer : {QMessageBox::Retry, QMessageBox::Cancel}) {
        person_.boxes.clear();
        person_.answers = {answer};
        QString caption;
        on("frmDRWizard", [&](QDialog& d) {
            caption = d.windowTitle();
            return 0;
        });
        shown_ = 0;
        open();
        ASSERT_EQ(person_.boxes.size(), 1);
        EXPECT_TRUE(person_.boxes[0].startsWith(
            QStringLiteral("warning Unable to locate any usable databases on the selected tapes.\r\n\r\nClick Retry")));
        // After Retry the wizard comes up on its first page. After Cancel it is unloaded while
        // loading, its step does not run and the caption stays empty.
        EXPECT_EQ(caption, answer == QMessageBox::Retry ? QStringLiteral("Backup Service Recovery Wizard - Introduction")
                                                        : QString());
        // The chooser is not run as a dialog in either case, so the one window counted after Retry
        // is the wizard.
        EXPECT_EQ(shown_, answer == QMessageBox::Retry ? 1 : 0);
    }
}

TEST_F(RecoveryTest, AWizardUnloadedWhileItsLoopWaitsEndsTheLoop) {
    // A state event closes the chooser; then the wizard is taken down and
    // deleted while the progress window it waits in is still up.
    server_->state = 3;
    // 0 of 3 is a scan under way, so the loop waits in the progress window when the step runs.
    server_->scanned = 0;
    server_->total = 3;
    on("frmDRProgress", [&](QDialog&) {
        // Closes the progress window with DialogOK false while the loop is still inside its modal
        // run.
        emit frmHelper::Get().KRSys->GotRecoveryState(1);
        frmDRWizard::Instance()->Unload();
        // Unload() only schedules the deletion. Delivering it here destroys the wizard with
        // WhatToDo() still on the stack, so the loop has to notice through its guarded pointer
        // when the dialog returns.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return 0;
    });
    const QStringList log = open();
    EXPECT_EQ(frmDRWizard::Instance(), nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("Got RecoveryState krDRStateNone")));
    EXPECT_TRUE(log.contains(QStringLiteral("Unloading frmDRProgress & frmDRChoose")));
    EXPECT_FALSE(Holdfast::WizardEventsOn);
    // Events after the wizard has gone reach nothing.
    emit frmHelper::Get().KRSys->GotSlotScanned(3, 3);
    settle();
}

}  // namespace
