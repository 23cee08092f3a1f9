// The restore wizard and its options dialog on the real forms, their
// storage servers faked behind frmHelper's lists: the roads through the
// pages and back, the systems and storage servers, what to restore and
// its rules, the version scan and its events, the options and the job
// handed to the storage server.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/consoletest.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/restore/fakerestore.h"
#include "console/restore/frmrestoreopt.h"
#include "console/restore/frmrestwiz.h"
#include "console/restore/restoreforms.h"

// Drives the restore wizard and its options dialog with simulated clicks against storage servers
// described by a plain data world, whose recorded call texts show what the wizard asked for. The
// fixture installs the fake lists, answers modal dialogs from one hook and offers helpers that
// walk pages and play a version scan by emitting the root control's signals. Tests shape the
// world, walk to a page, then compare widgets, message boxes and recorded calls. Teardown destroys
// the wizard before the lists are removed. PrintTo lets GoogleTest show a QString as quoted text
// in a failure.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Accepts the kStamp form only, without the ISO fallback of FromTag. Emitted scan dates and
// expected view times both come from here, so they agree to the last digit.
double dateOf(const char* stamp) { return RestoreForms::ToDate(QDateTime::fromString(QString::fromLatin1(stamp), RestoreForms::kStamp)); }

// The default world has two servers: hx, whose catalog holds src with volumes C: and D: and a
// Registry copy, and src itself with an empty catalog. With a single holder of src the wizard
// passes over page 2, and src being listed gives the job a destination.
class RestWizTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Holdfast::InitTables(nullptr);
        SetHelperLists(&lists_);
        world_.servers = {{"hx", "HX.full", true, true, 1, {{"SRC.full", "src", "C:D:", true}}}, {"src", "SRC.full", true, true, 1, {}}};
        // Dialogs that the code runs modally end up in dialog() below, so no test blocks waiting
        // for a person. A test may put its own handler here instead.
        person_.onDialog = [this](QDialog& d) { return dialog(d); };
    }
    // The wizard goes first and settle() runs while the fake lists are still installed.
    // RestoreJobParams is global and would carry one test's flags into the next, so it is dropped
    // as well.
    void TearDown() override {
        wiz_.reset();
        settle();
        SetHelperLists(nullptr);
        Holdfast::RestoreJobParams.reset();
        ConsoleTest::TearDown();
    }
    // The selection window and the options dialog, as the person uses them.
    int dialog(QDialog& d) {
        if (auto* sizer = qobject_cast<frmSizer*>(&d)) {
            ++sizerShown_;
            sizer->show();
            // Adds the one file rule that the expected texts show as "[C:\prot\a.txt 0]". AddRule
            // is called by name through the meta-object system, and the object returned by
            // Context() is deleted at the end of this block while the rule stays in the set.
            if (addRule_) {
                const std::unique_ptr<QObject> set(frmRules::Instance()->KRRules->Context());
                QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, "C:\\prot\\a.txt"), Q_ARG(int, 0));
            }
            // Enabled by hand because click() does nothing on a disabled button. sizerPress_ gives
            // the direction: 2 sends the wizard onward, 1 sends it back.
            sizer->cmdNav[size_t(sizerPress_)]->setEnabled(true);
            sizer->cmdNav[size_t(sizerPress_)]->click();
            return int(QDialog::Accepted);
        }
        // Without a callback the options dialog falls through to Rejected, as if dismissed. With
        // one, the callback has to close the dialog itself, because the dialog's own result is
        // what the caller receives.
        if (onOptions_ && qobject_cast<frmRestoreOpt*>(&d)) {
            d.show();
            onOptions_(*qobject_cast<frmRestoreOpt*>(&d));
            return d.result();
        }
        return int(QDialog::Rejected);
    }
    // The new wizard is built before the assignment destroys an old one, so a test that opens
    // another resets wiz_ first. Form_Load is called by hand, before the window is shown.
    frmRestWiz& open() {
        wiz_ = std::make_unique<frmRestWiz>();
        wiz_->Form_Load();
        wiz_->show();
        settle();
        return *wiz_;
    }
    // The index is stored before the click because the click may open the selection window, and
    // dialog() then presses the same button there. This is a real mouse event, so a disabled
    // button ignores it; tests that want the handler to run anyway call cmdNav_Click directly.
    void press(int index) {
        sizerPress_ = index;
        QTest::mouseClick(wiz_->cmdNav[size_t(index)], Qt::LeftButton);
        settle();
    }
    // A row matches by its bare name or by the name followed by " (", since the wizard may add a
    // mark such as " (not connected)". With no match nothing is clicked and nothing is reported;
    // the failure then shows in a later check.
    static void choose(QListWidget* list, const QString& name) {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text() == name || list->item(i)->text().startsWith(name + " (")) {
                const QRect at = list->visualItemRect(list->item(i));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at.center());
            }
        settle();
    }
    // Clicks near the left edge, at half height, because a radio button or check box reacts on its
    // indicator and label but not on the blank space beside a short text. On a check box a second
    // call clears it again.
    static void tick(QAbstractButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
        settle();
    }
    // Ends a running scan with versions at these times (newest last).
    void report(const std::vector<const char*>& stamps, int files = 1) {
        // The date -1 marks the end of the scan. With no stamps only that mark is sent, without a
        // GotFiles before it, which plays a scan that found nothing.
        CAxSys& sys = *frmHelper::Get().KRSys;
        if (!stamps.empty()) emit sys.GotFiles(files);
        for (const char* s : stamps) emit sys.GotVersion(dateOf(s));
        emit sys.GotVersion(-1.0);
        settle();
    }
    // Walks to page 3 from a fresh wizard.
    void toWhat() {
        // Two Nexts are enough because a single storage server holds src: page 1 leads straight to
        // page 3. This relies on the introduction being shown. A failed ASSERT here leaves only
        // this helper, and the calling test goes on.
        open();
        press(2);
        choose(wiz_->lstTargets, "src");
        press(2);
        ASSERT_EQ(wiz_->CurPage, 3);
    }
    // The text is a regular expression anchored at the start of the call. The trailing blank in
    // "VersionScan " matters: without it "VersionScanCancel" calls would be counted too.
    QStringList callsLike(const QString& start) const { return world_.calls.filter(QRegularExpression(u'^' + start)); }

    // Declared before lists_, which is built from it, so that it exists first and is destroyed
    // last.
    fakerestore::World world_;
    fakerestore::Lists lists_{world_};
    std::unique_ptr<frmRestWiz> wiz_;
    int sizerPress_ = 2;
    // The selection window runs modally inside a button press and is gone when the press returns.
    // Comparing this count before and after is how a test learns that it was shown.
    int sizerShown_ = 0;
    bool addRule_ = true;
    std::function<void(frmRestoreOpt&)> onOptions_;
};

// Each case gives the choices made on the way and the pages they must lead through. Page 2 appears
// only with two holders, page 5 only for selected files, and pages 6 and 7 only for historic data,
// where page 7 is left out when the latest version before a date is wanted.
TEST_F(RestWizTest, RoadsThroughThePagesAndBack) {
    struct Case {
        const char* name;
        const char* what;  // page 3's option
        bool historic;
        const char* search;  // page 6's option
        bool twoHolders;
        std::vector<int> pages;
    } const cases[] = {
        {"all files, current", "optAllFiles", false, "", false, {0, 1, 3, 4, 8, 9}},
        {"a volume, as of a date", "optVolume", true, "optLast", false, {0, 1, 3, 4, 6, 8, 9}},
        {"selected files, current", "optFiles", false, "", false, {0, 1, 3, 4, 5, 8, 9}},
        {"selected files, all versions, two holders", "optFiles", true, "optAll", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"the Registry, versions within a window", "optRegistry", true, "optWithin", false, {0, 1, 3, 4, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cuts the world back to the two default servers, removing the second holder that an
        // earlier case may have added.
        world_.servers.resize(2);
        if (c.twoHolders) world_.servers.push_back({"hx2", "HX2.full", true, true, 1, {{"SRC.full", "src", "C:", false}}});
        open();
        std::vector<int> pages{wiz_->CurPage};
        // The longest road has ten pages, so a limit of twelve cannot cut off a good run, yet it
        // ends the loop when the wizard stays on one page or goes round in circles.
        while (wiz_->CurPage != 9 && pages.size() < 12) {
            switch (wiz_->CurPage) {
            case 1: choose(wiz_->lstTargets, "src"); break;
            case 2: choose(wiz_->lstHoldfasts, "hx2"); break;
            case 3: tick(wiz_->findChild<QRadioButton*>(c.what)); break;
            case 4: tick(c.historic ? wiz_->optTimeSlice : wiz_->optCurrent); break;
            case 6: tick(wiz_->findChild<QRadioButton*>(c.search)); break;
            case 7:
                // Next on page 7 needs a finished scan and a picked version. Setting the current
                // row is not a click, so the click handler is called after it.
                report({"2026-01-02 10:00:00"});
                wiz_->lstVersions->setCurrentRow(0);
                wiz_->lstVersions_Click();
                break;
            }
            const int shownBefore = sizerShown_;
            press(2);
            // The selection window stands in for page 5 and passes on.
            if (sizerShown_ != shownBefore) pages.push_back(5);
            pages.push_back(wiz_->CurPage);
            int shown = 0;
            // Counts the page frames that are both visible and enabled. Exactly one may be, so a
            // frame left over from the previous page is noticed here.
            for (QGroupBox* frame : wiz_->fraStep) shown += frame->isVisible() && frame->isEnabled();
            EXPECT_EQ(shown, 1);
        }
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(wiz_->windowTitle(), "Restore Wizard - Finished");
        EXPECT_EQ(wiz_->cmdNav[2]->text(), "&Finish");
        // Back retraces the pages visited; page 7 scans again on the way.
        std::vector<int> back;
        sizerPress_ = 1;
        while (wiz_->CurPage != 0 && back.size() < 12) {
            const int shownBefore = sizerShown_;
            press(1);
            if (sizerShown_ != shownBefore) back.push_back(5);
            // Navigation is refused while a scan runs. Ending the scan at once, with nothing
            // found, lets the next Back leave the page.
            if (wiz_->CurPage == 7) report({});
            back.push_back(wiz_->CurPage);
        }
        // The first element of the reversed road is page 9, where the way back starts, so it is
        // skipped: {0, 1, 3, 4, 8, 9} gives {8, 4, 3, 1, 0}.
        EXPECT_EQ(back, std::vector<int>(c.pages.rbegin() + 1, c.pages.rend()));
        wiz_.reset();
        settle();
    }
}

TEST_F(RestWizTest, SystemsAndStorageServers) {
    // One known system is chosen at once, and Next is ready.
    world_.servers = {{"hx", "", true, true, 1, {{"SRC.full", "src", "C:", false}}}};
    open();
    press(2);
    EXPECT_EQ(wiz_->lstTargets->count(), 1);
    EXPECT_EQ(wiz_->SystemName(), "src");
    EXPECT_EQ(wiz_->SystemFullName(), "SRC.full");
    EXPECT_TRUE(wiz_->cmdNav[2]->isEnabled());
    // Leaving page 0 twice lists no system twice.
    press(1);
    press(2);
    EXPECT_EQ(wiz_->lstTargets->count(), 1);
    wiz_.reset();

    // The introduction skipped: page 1 first, no way back, the list filled.
    world_.servers = {{"hx", "HX.full", true, true, 1, {{"SRC.full", "src", "C:D:", true}}}, {"src", "SRC.full", true, true, 1, {}}};
    // Set before open(), since the first page is settled while the form loads. It stays in force
    // for the rest of this test, which is why the later wizard also starts on page 1 and needs one
    // Next fewer.
    frmHelper::Get().KRSys->setStringSetting("Quick Restore Wizard", "1");
    open();
    EXPECT_EQ(wiz_->CurPage, 1);
    EXPECT_EQ(wiz_->windowTitle(), "Restore Wizard - Choose the original system");
    EXPECT_FALSE(wiz_->cmdNav[1]->isEnabled());
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
    EXPECT_EQ(wiz_->lstTargets->count(), 2);
    // Next with nothing chosen, then a system no storage server holds.
    wiz_->cmdNav_Click(2);
    // The handler was called directly above because Next is disabled with nothing chosen, and a
    // click would never reach the message. hx can be chosen, but no catalog holds data of it, so
    // Next is refused and the selection cleared.
    choose(wiz_->lstTargets, "hx");
    press(2);
    EXPECT_EQ(person_.boxes, (QStringList{"warning Please choose the system that originally had the data that you want to restore.",
                                          "warning Unable to connect to a Quillbank system that contains data from\r\nhx"}));
    EXPECT_EQ(wiz_->CurPage, 1);
    EXPECT_TRUE(wiz_->lstTargets->selectedItems().isEmpty());
    wiz_.reset();
    settle();

    // A second holder that cannot be connected: listed, marked when
    // chosen, and not found by its marked name.
    person_.boxes.clear();
    // The catalog of hx2 is empty, yet it is offered beside hx, while the connected src with an
    // empty catalog is not. A server that cannot be asked still counts as a possible holder, and
    // that makes page 2 appear.
    world_.servers.push_back({"hx2", "HX2.full", false, false, 1, {}});
    open();
    choose(wiz_->lstTargets, "src");
    press(2);
    ASSERT_EQ(wiz_->CurPage, 2);
    EXPECT_EQ(wiz_->lstHoldfasts->count(), 2);
    choose(wiz_->lstHoldfasts, "hx2");
    EXPECT_EQ(wiz_->lstHoldfasts->item(1)->text(), "hx2 (not connected)");
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
    // Called directly because the button is disabled. The lookup uses the row's text, and "hx2
    // (not connected)" is no server's name.
    wiz_->cmdNav_Click(2);
    EXPECT_EQ(person_.boxes, QStringList{"critical Target not found?"});
    EXPECT_EQ(wiz_->CurPage, 2);
    // A storage server recovering its databases cannot be chosen.
    world_.servers[0].recovery = 3;
    // The recovery state was changed after page 2 had been filled, so the refusal shows that it is
    // read when the row is clicked, not when the list is built.
    choose(wiz_->lstHoldfasts, "hx");
    EXPECT_TRUE(wiz_->lstHoldfasts->selectedItems().isEmpty());
    EXPECT_EQ(person_.boxes.last(), "warning hx is recovering its databases. Please try again later.");
}

TEST_F(RestWizTest, WhatToRestoreRulesAndNames) {
    toWhat();
    EXPECT_EQ(wiz_->lblWhatToRestore->text(), "What data from src do you want to restore from the Backup Service of hx?");
    EXPECT_TRUE(wiz_->optRegistry->isEnabled());
    EXPECT_TRUE(wiz_->optFiles->isChecked());
    struct Case {
        QRadioButton* option;
        QString rules;
        QString name;
    } const cases[] = {
        {wiz_->optVolume, "[D:\\* 1]", "Restore volume D: for src"},
        {wiz_->optAllFiles, "[C:\\* 1, D:\\* 1]", "Restore all files and directories for src"},
        {wiz_->optFiles, "[C:\\prot\\a.txt 0]", "Restore one or more files for src"},
        {wiz_->optRegistry, "[]", "Restore Registry for src"},
    };
    {
        // The rule is put in up front because the loop reads the ruleset on page 3, before the
        // selection window has been shown for the selected files.
        const std::unique_ptr<QObject> set(frmRules::Instance()->KRRules->Context());
        QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, "C:\\prot\\a.txt"), Q_ARG(int, 0));
    }
    // Index 1 is D:, the second volume in the catalog's "C:D:". Tests that leave the box alone get
    // C:.
    wiz_->cboDrive->setCurrentIndex(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        tick(c.option);
        EXPECT_EQ(wiz_->cboDrive->isEnabled(), c.option == wiz_->optVolume);
        EXPECT_EQ(fakerestore::rulesText(wiz_->GetRuleset().get()), c.rules);
        // The untouched default name follows the latest choice.
        press(2);
        // Current data leads past pages 6 and 7. For selected files the selection window opens
        // during the following press and answers itself, so page 8 is reached in one step in all
        // four cases.
        tick(wiz_->optCurrent);
        sizerPress_ = 2;
        press(2);
        ASSERT_EQ(wiz_->CurPage, 8);
        EXPECT_EQ(wiz_->txtName->text(), c.name);
        sizerPress_ = 1;
        // Two Backs lead from page 8 to page 4 and on to page 3. The selection window passes the
        // first one through by itself; the check for page 5 covers a wizard that halts there.
        press(1);
        if (wiz_->CurPage == 5) press(1);
        press(1);
        ASSERT_EQ(wiz_->CurPage, 3);
    }
    // A typed name survives Back and another choice.
    tick(wiz_->optAllFiles);
    press(2);
    press(2);
    // QLineEdit emits textEdited for keystrokes but not for setText. The X therefore stands for
    // the person's own edit, and setText then puts a known text in its place.
    QTest::keyClicks(wiz_->txtName, "X");
    wiz_->txtName->setText("My restore");
    press(1);
    press(1);
    tick(wiz_->optVolume);
    press(2);
    press(2);
    EXPECT_EQ(wiz_->txtName->text(), "My restore");
    wiz_.reset();
    settle();

    // No Registry copy, no volumes: those choices are not offered.
    world_.servers[0].catalog[0] = {"SRC.full", "src", "", false};
    toWhat();
    EXPECT_FALSE(wiz_->optRegistry->isEnabled());
    EXPECT_FALSE(wiz_->optVolume->isEnabled());
    EXPECT_EQ(wiz_->lblNoRegistry->text(), "(The Registry of src has not been backed up to the Backup Service of hx)");
}

TEST_F(RestWizTest, VersionScanRequestsAndEvents) {
    // The scan each page-6 choice asks the storage server for.
    const QString now = QDateTime::currentDateTime().toString(RestoreForms::kStamp);
    struct Case {
        const char* name;
        const char* what;
        const char* search;
        bool thin;
        // Only typed in when thin is set. The empty text is a case of its own: the box is ticked,
        // but without a count the scan is asked for with mins=0.
        const char* thinCount;
        QString expected;  // after "VersionScan hx "
    } const cases[] = {
        {"all versions of the selection", "optFiles", "optAll", false, "2",
         "registry=false server=SRC.full rules=[C:\\prot\\a.txt 0] start=0.000000 end=-1.000000 mins=0 deleted=true"},
        {"one every 2 hours", "optAllFiles", "optAll", true, "2",
         "registry=false server=SRC.full rules=[C:\\* 1, D:\\* 1] start=0.000000 end=-1.000000 mins=120 deleted=true"},
        {"thinning cleared", "optVolume", "optAll", true, "", "registry=false server=SRC.full rules=[C:\\* 1] start=0.000000 "
                                                              "end=-1.000000 mins=0 deleted=true"},
        {"the Registry", "optRegistry", "optAll", false, "2",
         "registry=true server=SRC.full rules=[] start=0.000000 end=-1.000000 mins=0 deleted=true"},
        {"9999 years thinning stops at the largest interval", "optRegistry", "optAll", true, "9999",
         "registry=true server=SRC.full rules=[] start=0.000000 end=-1.000000 mins=2147483647 deleted=true"},
    };
    // The thinning interval is sent in minutes: 2 hours become 2 * 60 = 120. For 9999 years, even
    // at 365 days each, it would be 9999 * 525600 = 5255474400, beyond a 32-bit int, so the
    // expected value is the largest one, 2147483647.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.calls.clear();
        toWhat();
        tick(wiz_->findChild<QRadioButton*>(c.what));
        press(2);
        tick(wiz_->optTimeSlice);
        press(2);
        ASSERT_EQ(wiz_->CurPage, 6);
        tick(wiz_->findChild<QRadioButton*>(c.search));
        if (c.thin) {
            tick(wiz_->chkAtMost);
            wiz_->txtAtMostCount->setText(QString::fromLatin1(c.thinCount));
            // Index 5 is years. The other cases keep the unit the form starts with, hours.
            if (QString::fromLatin1(c.thinCount) == "9999") wiz_->cboAtMostCount->setCurrentIndex(5);
        }
        press(2);
        ASSERT_EQ(wiz_->CurPage, 7);
        const QStringList scans = callsLike("VersionScan ");
        ASSERT_EQ(scans.size(), 1);
        EXPECT_EQ(scans[0], "VersionScan hx " + c.expected);
        // Until the first event: nothing found; navigation refused.
        EXPECT_TRUE(wiz_->lblHistoricVersion->text().startsWith("The Quillbank has found 0 files in 0 backups"));
        // The Back handler is called directly and button 0, which closes the wizard, is clicked.
        // Neither may leave the page while the scan is still running.
        wiz_->cmdNav_Click(1);
        press(0);
        EXPECT_EQ(wiz_->CurPage, 7);
        EXPECT_TRUE(wiz_->isVisible());
        // Ends the scan before the wizard is destroyed, so the next case starts with none in
        // progress.
        report({});
        wiz_.reset();
        settle();
    }

    // A window around a date one day ahead is cut at the present time.
    world_.calls.clear();
    toWhat();
    press(2);
    tick(wiz_->optTimeSlice);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 6);
    tick(wiz_->optWithin);
    const QDateTime ahead = QDateTime::currentDateTime().addDays(1);
    // The date is handed over in the Tag, as the date picker keeps it, and not as the visible
    // text.
    wiz_->txtWithinDateTime->setProperty("Tag", ahead.toString(RestoreForms::kStamp));
    // The end of the window is cut at a moment inside the press, which the test cannot know
    // exactly. Times taken just before and after it enclose that moment, and the comparison below
    // allows one second more on either side.
    const QDateTime before = QDateTime::currentDateTime();
    press(2);
    const QDateTime after = QDateTime::currentDateTime();
    const QStringList scans = callsLike("VersionScan ");
    ASSERT_EQ(scans.size(), 1);
    const QRegularExpressionMatch m = QRegularExpression("start=([-0-9.]+) end=([-0-9.]+)").match(scans[0]);
    ASSERT_TRUE(m.hasMatch()) << scans[0].toStdString();
    const qint64 start = RestoreForms::FromDate(m.captured(1).toDouble()).toSecsSinceEpoch();
    const qint64 end = RestoreForms::FromDate(m.captured(2).toDouble()).toSecsSinceEpoch();
    // The preset window is two days to each side. Around tomorrow it runs from yesterday to three
    // days from now, so the start stays as computed and only the end is cut. The call text has six
    // decimals of a day, steps of about 0.09 seconds, fine enough to compare whole seconds.
    EXPECT_EQ(start, ahead.addDays(-2).toSecsSinceEpoch());
    EXPECT_GE(end, before.toSecsSinceEpoch() - 1);
    EXPECT_LE(end, after.toSecsSinceEpoch() + 1);
    // A scan within a window does not ask for deleted files, unlike the scans for all versions
    // above.
    EXPECT_TRUE(scans[0].contains("deleted=false"));

    // Versions out of order are listed newest first, a twin after its twin.
    CAxSys& sys = *frmHelper::Get().KRSys;
    emit sys.GotFiles(3);
    // 12:00 goes in front of 10:00, the first 11:00 goes between them, and the second 11:00 goes
    // behind its equal.
    for (const char* s : {"2026-01-02 10:00:00", "2026-01-02 12:00:00", "2026-01-02 11:00:00", "2026-01-02 11:00:00"})
        emit sys.GotVersion(dateOf(s));
    settle();
    QStringList dates;
    // lstDates keeps the stamp texts in the same row order as the display texts in lstVersions, so
    // a picked row leads to its exact time.
    for (int i = 0; i < wiz_->lstDates->count(); ++i) dates << wiz_->lstDates->item(i)->text();
    EXPECT_EQ(dates, (QStringList{"2026-01-02 12:00:00", "2026-01-02 11:00:00", "2026-01-02 11:00:00", "2026-01-02 10:00:00"}));
    EXPECT_EQ(wiz_->lstVersions->item(0)->text(), "Fri 2 Jan 2026 12:00 PM");
    EXPECT_TRUE(wiz_->lblHistoricVersion->text().startsWith("The Quillbank has found 3 files in 4 backups that contain different "
                                                             "versions of the files you have selected between "));
    emit sys.GotVersion(-1.0);
    settle();
    // One GotFiles, four versions and the end mark make six.
    EXPECT_EQ(wiz_->ScanEvents.size(), 6);
    EXPECT_FALSE(wiz_->cmdStop->isEnabled());
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
    // The calls were cleared before this scan began, so this one cancel belongs to it. It is sent
    // although the scan ended by itself.
    EXPECT_EQ(callsLike("VersionScanCancel ").size(), 1);
    // The version picked becomes the as-of time.
    wiz_->lstVersions->setCurrentRow(1);
    wiz_->lstVersions_Click();
    EXPECT_TRUE(wiz_->cmdNav[2]->isEnabled());
    EXPECT_EQ(frmSizer::Instance()->txtRestoreDateTime->property("Tag").toString(), "2026-01-02 11:00:00");
    // Back from the name page scans again, with a fresh list.
    press(2);
    ASSERT_EQ(wiz_->CurPage, 8);
    press(1);
    EXPECT_EQ(wiz_->CurPage, 7);
    // The recorded calls were not cleared in between, so the first scan is counted here as well.
    EXPECT_EQ(callsLike("VersionScan ").size(), 2);
    EXPECT_EQ(wiz_->lstVersions->count(), 0);
    // A scan that ends empty says so once, and Next stays off.
    person_.boxes.clear();
    emit sys.GotVersion(-1.0);
    emit sys.GotVersion(-1.0);
    settle();
    EXPECT_EQ(person_.boxes, QStringList{"warning No versions were found"});
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
    EXPECT_TRUE(wiz_->cmdNav[1]->isEnabled());
    // A window reaching past the calendar stops at its first day.
    wiz_.reset();
    settle();
    world_.calls.clear();
    toWhat();
    tick(wiz_->optAllFiles);
    press(2);
    tick(wiz_->optTimeSlice);
    press(2);
    tick(wiz_->optWithin);
    wiz_->txtWithinCount->clear();
    // Typed as keystrokes, so the field's own limits apply: the x is refused, and of the five
    // nines only four fit.
    QTest::keyClicks(wiz_->txtWithinCount, "x99999");
    EXPECT_EQ(wiz_->txtWithinCount->text(), "9999");
    wiz_->cboWithinCount->setCurrentIndex(5);
    press(2);
    // Going 9999 years back would pass the first day an automation date can express, 1 January of
    // the year 100. The start must be exactly that day, written with the same six decimals as in
    // the recorded call.
    ASSERT_EQ(callsLike("VersionScan ").size(), 1);
    EXPECT_TRUE(callsLike("VersionScan ")[0].contains(
        QStringLiteral("start=%1 ").arg(RestoreForms::ToDate(QDateTime(QDate(100, 1, 1), QTime(0, 0))), 0, 'f', 6)))
        << callsLike("VersionScan ")[0].toStdString();
    emit sys.GotVersion(-1.0);
    settle();
    // Events reach no wizard once it has gone.
    wiz_.reset();
    settle();
    // The root control outlives the wizard and can still emit. There is no check after this; the
    // test passes when the signal returns without reaching the destroyed window.
    emit sys.GotVersion(dateOf("2026-01-02 10:00:00"));
}

// The options dialog over the wizard's job parameters.
class RestoreOptTest : public RestWizTest {
protected:
    // The parameters are written first and the dialog is then unloaded and fetched anew, because
    // its controls are filled from them on loading; a kept instance would still show the previous
    // case. The job object is used unchecked, so toWhat() has to come first. The returned
    // reference holds until the next Unload.
    frmRestoreOpt& options(int flags, int percent = 0, int capacity = 1000000, const QString& redirect = QString()) {
        QObject* params = Holdfast::RestoreJobParams.get();
        params->setProperty("Flags", flags);
        params->setProperty("NetPercent", percent);
        params->setProperty("NetCapacity", capacity);
        params->setProperty("RedirectionPath", redirect);
        frmRestoreOpt::Unload();
        settle();
        frmRestoreOpt& d = *frmRestoreOpt::Get(wiz_.get());
        d.show();
        settle();
        return d;
    }
    // Returns -1 when no option is selected. That is a valid state, reached when the flags hold
    // none of the five overwrite bits.
    static int checked(const frmRestoreOpt& d) {
        for (int i = 0; i < 5; ++i)
            if (d.optOverwrite[size_t(i)]->isChecked()) return i;
        return -1;
    }
    // Gives flags, percentage, capacity and quoted path as one text, such as 144/50/1544/"", so
    // that a single comparison covers all four.
    static QString params() {
        QObject* p = Holdfast::RestoreJobParams.get();
        return QStringLiteral("%1/%2/%3/\"%4\"")
            .arg(p->property("Flags").toInt())
            .arg(p->property("NetPercent").toInt())
            .arg(p->property("NetCapacity").toInt())
            .arg(p->property("RedirectionPath").toString());
    }
};

TEST_F(RestoreOptTest, LoadingAndWritingTheJobParameters) {
    toWhat();
    // Flags are sums of bits. A fresh 0 loads as option 2 and is written as 128 + 16 = 144. 4 +
    // 256 = 260 loads as option 0 and comes back unchanged, but after a switch to option 2 both
    // bits must go, leaving 128, even though the open-files box was ticked on loading. 16 + 64 =
    // 80 selects no option, and OK must not invent one.
    struct Case {
        const char* name;
        int flags;
        std::function<void(frmRestoreOpt&)> change;
        int option;   // selected after loading
        QString out;  // the parameters OK writes
    } const cases[] = {
        {"a fresh object", 0, nullptr, 2, "144/0/1000000/\"\""},
        {"none of the five bits", 16 | 64, nullptr, -1, "80/0/1000000/\"\""},
        {"open files with option 0", 4 | 256, nullptr, 0, "260/0/1000000/\"\""},
        {"a stale open-files box under option 2", 4 | 256,
         [](frmRestoreOpt& d) { d.optOverwrite[2]->click(); }, 0, "128/0/1000000/\"\""},
        {"network limit", 144,
         [](frmRestoreOpt& d) {
             // The limit's controls are on tab 2. Link 4 stands for a capacity of 1544, which
             // replaces the loaded 1000000 in the expected text.
             d.ShowTab(2);
             d.optNetUtil->click();
             d.txtPercent->setText("50");
             d.cboLink->setCurrentIndex(4);
         },
         2, "144/50/1544/\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frmRestoreOpt& d = options(c.flags);
        EXPECT_EQ(checked(d), c.option);
        // A percentage of 0 loads as global defaults with an empty field, and a capacity of
        // 1000000 matches no link, hence index -1. The destination is preset to the system the
        // data came from.
        if (c.flags == 0) {
            EXPECT_TRUE(d.optKeepDirs->isChecked());
            EXPECT_TRUE(d.optGlobalDefaults->isChecked());
            EXPECT_FALSE(d.chkLogAll->isChecked());
            EXPECT_FALSE(d.chkRedirect->isChecked());
            EXPECT_EQ(d.txtPercent->text(), "");
            EXPECT_EQ(d.cboLink->currentIndex(), -1);
            EXPECT_EQ(d.cboPath->currentText(), "src");
        }
        if (c.change) c.change(d);
        // OK writes to the shared job object and hides the dialog, so the result is read from that
        // object and not from the controls.
        d.cmdOK_Click();
        EXPECT_EQ(params(), c.out);
        EXPECT_FALSE(d.isVisible());
    }
}

TEST_F(RestoreOptTest, TabChecksRegistryCoverAndCancel) {
    toWhat();
    // The Registry without redirection: covered, always overwrite on reboot.
    tick(wiz_->optRegistry);
    // The flags ask for option 2, yet the dialog must show option 0 with its reboot box ticked,
    // because the wizard's choice of the Registry overrides them. picHide covers the options at x
    // 0 and is parked out of sight at -10000.
    frmRestoreOpt& d = options(144);
    EXPECT_EQ(d.picHide->x(), 0);
    EXPECT_TRUE(d.optOverwrite[0]->isChecked());
    EXPECT_TRUE(d.chkOverwrite[0]->isChecked());
    // Writes a picture only when the environment names a folder for it. The checks do not depend
    // on it.
    if (const char* keep = std::getenv("KR_REVIEW_DIR")) d.grab().save(QString::fromLocal8Bit(keep) + "/restoreopt-registry-cover.png");
    // Redirected with a blank path: refused for the Registry only.
    d.ShowTab(1);
    d.chkRedirect->click();
    EXPECT_EQ(d.picHide->x(), -10000);
    d.txtPath->setText("   ");
    // Clicking another tab first validates the one being left. On refusal CurrentTab stays at 1,
    // and the path of blanks has been trimmed to an empty text.
    const QPoint jobTab = d.TabStrip1->tabRect(2).center();
    QTest::mouseClick(d.TabStrip1, Qt::LeftButton, {}, jobTab);
    EXPECT_EQ(d.CurrentTab, 1);
    EXPECT_EQ(d.txtPath->text(), "");
    EXPECT_EQ(person_.boxes.last(), "warning Redirected Registry restore requires a non-empty path to restore to");
    // The wizard's choice is changed underneath the open dialog. The same empty path is then
    // accepted, so the rule looks at the wizard at the moment of the check.
    tick(wiz_->optFiles);
    QTest::mouseClick(d.TabStrip1, Qt::LeftButton, {}, jobTab);
    EXPECT_EQ(d.CurrentTab, 2);
    // A limit needs a percentage from 1 to 100 and a link.
    d.optNetUtil->click();
    for (const char* bad : {"0", "101", ""}) {
        d.txtPercent->setText(bad);
        EXPECT_FALSE(d.ValidateTab(2)) << bad;
        EXPECT_EQ(person_.boxes.last(), "warning Enter a number from 1 to 100.");
    }
    // A valid percentage lets the check get as far as the link, which is still unselected.
    d.txtPercent->setText("40");
    EXPECT_FALSE(d.ValidateTab(2));
    EXPECT_EQ(person_.boxes.last(), "warning Please select a capacity value for your network link");
    // Cancel puts back the parameters and the controls of the activation.
    d.cmdCancel_Click();
    EXPECT_EQ(params(), "144/0/1000000/\"\"");
    // The same instance is shown again without Unload, so the controls seen here are those that
    // Cancel put back, not freshly loaded ones.
    d.show();
    settle();
    EXPECT_FALSE(d.chkRedirect->isChecked());
    EXPECT_TRUE(d.optGlobalDefaults->isChecked());
    EXPECT_EQ(d.txtPercent->text(), "");
    EXPECT_EQ(d.windowTitle(), "Restore Options");
}

TEST_F(RestWizTest, SummaryAndJob) {
    // The flags can be read as sums. Option 0 on reboot gives 4 + 256 + 16 = 276; option 2 with
    // deleted files gives 128 + 512 + 16 = 656; option 1 on reboot gives 1 + 256 + 16 = 273. The
    // summary has its "Important: " part in the two cases that overwrite on reboot.
    struct Case {
        const char* name;
        const char* what;
        bool historic;
        bool showDeleted;
        std::function<void(frmRestoreOpt&)> options;  // none: never opened
        QString firstLine;
        QString job;  // the RunJob line, from "to="
        bool important;
    } const cases[] = {
        {"the Registry, never opened", "optRegistry", false, false, nullptr,
         "The job \"Restore Registry for src\" will restore The Registry of src from the Backup Service of hx",
         "to=src type=11 flags=276 view=-1.000000 original=SRC.full redirect= net=0/1000000 rules=[]", true},
        {"all files with deleted ones", "optAllFiles", false, true, nullptr,
         "The job \"Restore all files and directories for src\" will restore All files and directories (not including the Registry) "
         "of src from the Backup Service of hx",
         "to=src type=7 flags=656 view=-1.000000 original=SRC.full redirect= net=0/1000000 rules=[C:\\* 1, D:\\* 1]", false},
        {"a volume redirected, overwrite if newer on reboot", "optVolume", false, false,
         [](frmRestoreOpt& d) {
             d.optOverwrite[1]->click();
             d.chkOverwrite[1]->setChecked(true);
             d.ShowTab(1);
             d.chkRedirect->click();
             // Setting the text does not count as a choice, so the click handler is called after
             // it. The job then goes to hx, while its original system remains SRC.full.
             d.SetPathText("hx");
             d.cboPath_Click();
             d.txtPath->setText("C:\\restored");
             d.cmdOK_Click();
         },
         "The job \"Restore volume C: for src\" will restore volume C: of src from the Backup Service of hx",
         "to=hx type=7 flags=273 view=-1.000000 original=SRC.full redirect=C:\\restored net=0/1000000 rules=[C:\\* 1]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.calls.clear();
        toWhat();
        tick(wiz_->findChild<QRadioButton*>(c.what));
        // Set in each case, on or off, because the box belongs to the shared selection window and
        // not to the wizard that is rebuilt per case.
        frmSizer::Instance()->chkShowDeleted->setChecked(c.showDeleted);
        press(2);
        tick(c.historic ? wiz_->optTimeSlice : wiz_->optCurrent);
        press(2);
        ASSERT_EQ(wiz_->CurPage, 8);
        if (c.options) {
            onOptions_ = c.options;
            // The click runs the dialog modally through dialog(), which needs the callback in
            // place by then. It is taken out again so that no later dialog is driven by it.
            wiz_->cmdOptions->click();
            onOptions_ = nullptr;
        }
        press(2);
        ASSERT_EQ(wiz_->CurPage, 9);
        const QString summary = wiz_->txtSummary->property("Text").toString();
        EXPECT_EQ(summary.section("\r\n", 0, 0), c.firstLine);
        EXPECT_EQ(summary.contains("Important: "), c.important) << summary.toStdString();
        EXPECT_EQ(wiz_->lblTip->text(), "Tip:  To monitor this restore job, expand hx in the scope pane, and choose the Running Jobs object.");
        // Restoring the Registry over itself asks for confirmation at Finish, and this answers it.
        // Assigning a new list, not appending, leaves at most one answer in the queue.
        person_.answers = {QMessageBox::Yes};
        press(2);
        const QStringList jobs = callsLike("RunJob ");
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_EQ(jobs[0].section(' ', 0, 1), "RunJob hx");
        // The search includes the leading blank and the + 1 drops it again, so the comparison
        // begins at "to=" and leaves out the job's name.
        EXPECT_EQ(jobs[0].mid(jobs[0].indexOf(" to=") + 1), c.job);
        EXPECT_FALSE(wiz_->isVisible());
        ASSERT_NE(Holdfast::ShowServer, nullptr);
        EXPECT_EQ(Holdfast::ShowServer->property("Name").toString(), "hx");
        // Finish left the storage server here. Clearing the global keeps the next case from
        // passing on this one's value.
        Holdfast::ShowServer = nullptr;
        wiz_.reset();
        settle();
    }
    // The options and the summary it writes, in full, for a Registry job.
    EXPECT_EQ(person_.boxes.filter("Registry").size(), 2);
}

TEST_F(RestWizTest, HistoricViewTimeAndTheRegistryQuestion) {
    // A version chosen on page 7 is the job's view time.
    toWhat();
    tick(wiz_->optAllFiles);
    press(2);
    tick(wiz_->optTimeSlice);
    press(2);
    tick(wiz_->optAll);
    press(2);
    report({"2026-01-02 10:00:00", "2026-01-03 09:30:00"});
    // The list shows the newest version first, so row 1 is the older one, Friday 2 January 10:00.
    // Both the summary's "as of Fri" and the view time of the job follow from it.
    wiz_->lstVersions->setCurrentRow(1);
    wiz_->lstVersions_Click();
    press(2);
    press(2);
    EXPECT_TRUE(wiz_->txtSummary->property("Text").toString().contains(" as of Fri "));
    press(2);
    const QStringList jobs = callsLike("RunJob ");
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(jobs[0].contains(QStringLiteral("view=%1 ").arg(dateOf("2026-01-02 10:00:00"), 0, 'f', 6))) << jobs[0].toStdString();
    wiz_.reset();
    settle();

    // The Registry over itself: No keeps the wizard on its last page.
    world_.calls.clear();
    toWhat();
    tick(wiz_->optRegistry);
    press(2);
    // Page 4 is left on its preset, current data, so three Nexts lead from page 3 over 4 and 8 to
    // 9.
    press(2);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 9);
    person_.answers = {QMessageBox::No};
    press(2);
    EXPECT_EQ(person_.boxes.last(), "warning You are requesting that the Registry of server src be overwritten.\r\n Are you sure you want to proceed?");
    EXPECT_EQ(wiz_->CurPage, 9);
    EXPECT_TRUE(callsLike("RunJob ").isEmpty());
    // The destination leaves the console's list: Finish has none.
    world_.servers.erase(world_.servers.begin() + 1);
    // The options keep a destination of their own apart from the list. With src erased above and
    // this one dropped, Finish has nowhere left to take it from.
    frmRestoreOpt::Instance()->RestoreServer.reset();
    press(2);
    EXPECT_TRUE(person_.boxes.last().startsWith("warning The destination server for this restore job does not appear to be connected."));
    EXPECT_EQ(wiz_->CurPage, 9);
}

TEST_F(RestWizTest, ADestinationOutsideTheListIsFoundByName) {
    // The system that had the data is not one the console lists: the
    // options' preset finds nothing, Finish asks the storage server.
    world_.servers[0].catalog.push_back({"FAR.full", "far", "E:", false});
    // The fake finds these servers by full name only; they do not appear in the console's list.
    world_.outside = {{"FAR.full", "far"}};
    open();
    press(2);
    choose(wiz_->lstTargets, "far");
    press(2);
    ASSERT_EQ(wiz_->CurPage, 3);
    tick(wiz_->optAllFiles);
    press(2);
    press(2);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 9);
    // Still empty on the last page, so the destination in the job below can only have been found
    // by Finish itself.
    EXPECT_FALSE(frmRestoreOpt::Instance()->RestoreServer);
    // A deleted-objects bit left in the parameters goes with the box unticked.
    QObject* params = Holdfast::RestoreJobParams.get();
    // Adds 512 to the flags behind the dialog's back. The job must still go out with 144, since
    // the box for deleted files is unticked.
    params->setProperty("Flags", params->property("Flags").toInt() | 512);
    press(2);
    const QStringList jobs = callsLike("RunJob ");
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(jobs[0].startsWith("RunJob hx \"Restore all files and directories for far\" to=far type=7 flags=144 view=-1.000000 "
                                   "original=FAR.full redirect= net=0/1000000 rules=[E:\\* 1]"))
        << jobs[0].toStdString();
}

TEST_F(RestWizTest, SettingsAndTheOpenedForm) {
    // Registered by name; the settings it keeps come back next time.
    RestoreForms::RegisterForms();
    // Replaces the fixture's hook, because the wizard here is created by the registered opener and
    // is not wiz_. The cast to a reference throws if another dialog turns up.
    person_.onDialog = [](QDialog& d) {
        auto& wizard = dynamic_cast<frmRestWiz&>(d);
        EXPECT_TRUE(Holdfast::WizardEventsOn);
        wizard.chkDontShowFirst->setChecked(true);
        wizard.chkShowMe->setChecked(false);
        // Button 0 closes the wizard without running a job. The settings checked below must be
        // stored all the same.
        wizard.cmdNav[0]->click();
        return d.result();
    };
    CAxSys& sys = *frmHelper::Get().KRSys;
    EXPECT_EQ(sys.StringSetting("Show Me Restore Job"), "");
    EXPECT_TRUE(Holdfast::ShowForm("frmRestWiz", nullptr));
    // The flag was on inside the hook and is off again now, so scan events are let through only
    // while the form is being shown.
    EXPECT_FALSE(Holdfast::WizardEventsOn);
    EXPECT_EQ(sys.StringSetting("Quick Restore Wizard"), "1");
    EXPECT_EQ(sys.StringSetting("Show Me Restore Job"), "0");
    EXPECT_FALSE(sys.StringSetting("Restore Wizard window").isEmpty());
    // A second wizard reads the stored settings back: it skips the introduction and has its box
    // unticked.
    open();
    EXPECT_EQ(wiz_->CurPage, 1);
    EXPECT_FALSE(wiz_->chkShowMe->isChecked());
}

}  // namespace

