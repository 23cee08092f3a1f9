// The backup wizard's frame and systems page on the real form, its
// servers, pairs and policies faked behind frmHelper's lists: the page
// sequences and the way back, the buttons, the start modes and settings,
// the pair look-up, re-registration and creation.
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "ax/axlvw.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "console/policies/policyeditor.h"
#include "console/policies/protwiztest.h"

namespace {

using PolicyEditor::Control;

// Exercises the wizard's frame, systems page and pair handling with simulated clicks against faked
// servers, pairs and policies. A test sets up world_ first, opens the wizard, makes its choices on
// page 1 through systems and moves on with press, where 0 is Cancel, 1 Back and 2 Next. It then
// compares pages, captions and messages with what the faked world implies. The settings, the
// picture folder and the console's flags are shared beyond one wizard, so tests set them before
// opening and put them back where a later step depends on them.
class ProtWizTest : public qbtest::ProtWizFixture {
protected:
    void SetUp() override {
        ProtWizFixture::SetUp();
        // PictureFolder is static and one test below points it at other folders, so each test
        // starts with it empty.
        frmProtWiz::PictureFolder.clear();
    }
    // A click on the button's mark, as the user makes it.
    static void tick(QAbstractButton* button) {
        // A check box or radio button reacts only over its mark and text. On a wide one a click in
        // the middle, which is the default, can miss both; 6 pixels from the left at half height
        // hits the mark.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
        settle();
    }
    // Expects page 1 to be shown. disk picks the option button with index 1, tape the one with
    // index 0.
    void systems(const QString& source, const QString& target, bool disk) {
        choose(wiz_->lstSource, source);
        choose(wiz_->lstTarget, target);
        tick(wiz_->optBackup[disk ? 1 : 0]);
    }
    // The pages Next and Back show, from the one shown now.
    std::vector<int> walk(const std::vector<int>& buttons) {
        // The page shown at the start comes first, so the result has one entry more than there are
        // buttons.
        std::vector<int> pages{wiz_->CurPage};
        for (int b : buttons) {
            press(b);
            pages.push_back(wiz_->CurPage);
        }
        return pages;
    }
    QString caption() const { return wiz_->windowTitle(); }
    int shownPages() const {
        int shown = 0;
        // A page counts only when its frame is both visible and enabled. Each bool adds 0 or 1,
        // and the tests expect a sum of 1.
        for (QGroupBox* frame : wiz_->fraStep) shown += frame->isVisible() && frame->isEnabled();
        return shown;
    }
};

TEST_F(ProtWizTest, PageSequencesAndTheWayBack) {
    // The disk cases show which pages depend on existing replicas. Page 2 is shown when the target
    // holds no replica, page 3 when this pair has none, and neither when the pair already
    // replicates. The tape case also passes from 9 to 11, since its file policy has nothing to be
    // ranked with.
    struct Case {
        const char* name;
        bool disk;
        std::vector<fake::Pair> pairs;
        std::vector<int> pages;  // after 0: Next until the last entry
    } const cases[] = {
        // A Registry policy to tape leaves no Registry question: all files
        // go on to the schedule.
        {"tape", false, {{"kra", "krb", 2, {{10, 2}}}}, {0, 1, 4, 8, 9, 11}},
        {"disk, no replica on the target", true, {}, {0, 1, 2, 3, 4}},
        {"disk, replicas elsewhere on the target", true, {{"krc", "krb", 2, {{2, 1}}}}, {0, 1, 3, 4}},
        {"disk, the pair replicates", true, {{"kra", "krb", 2, {{2, 1}}}}, {0, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.pairs = c.pairs;
        open();
        std::vector<int> pages{wiz_->CurPage};
        for (size_t i = 1; i < c.pages.size(); ++i) {
            // Choices are made on the pages that need them, just before Next. The pages not named
            // here are passed as they come up.
            if (wiz_->CurPage == 1) systems("kra", "krb", c.disk);
            if (wiz_->CurPage == 4) Control<QRadioButton>(wiz_.get(), "optInfo", 0)->setChecked(true);
            if (wiz_->CurPage == 9) Control<QLineEdit>(wiz_.get(), "txtPolicyName", 0)->setText("Files");
            press(2);
            pages.push_back(wiz_->CurPage);
            EXPECT_EQ(shownPages(), 1);
        }
        EXPECT_EQ(pages, c.pages);
        // Back retraces the way Next took.
        std::vector<int> back;
        while (wiz_->CurPage != 0) {
            press(1);
            back.push_back(wiz_->CurPage);
        }
        // Back starts from the last page, which is therefore left out: for 0, 1, 2, 3, 4 the
        // expected way is 3, 2, 1, 0.
        std::vector<int> expected(c.pages.rbegin() + 1, c.pages.rend());
        EXPECT_EQ(back, expected);
        wiz_.reset();
    }
}

TEST_F(ProtWizTest, ButtonsFollowThePage) {
    open();
    EXPECT_EQ(caption(), "Backup Wizard - Introduction");
    // The introduction has nothing before it. On page 1 Back becomes available because the
    // introduction was shown.
    EXPECT_FALSE(wiz_->cmdNav[1]->isEnabled());
    EXPECT_TRUE(wiz_->cmdNav[2]->isDefault());
    // Enter presses Next.
    QTest::keyClick(wiz_.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(caption(), "Backup Wizard - Choose source and backup systems");
    EXPECT_TRUE(wiz_->cmdNav[1]->isEnabled());
    // Next waits for a selection in both lists.
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
    choose(wiz_->lstSource, "kra");
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
    choose(wiz_->lstTarget, "krb");
    EXPECT_TRUE(wiz_->cmdNav[2]->isEnabled());
    // Replicating onto the source itself is refused: the page stays, the
    // target is unselected and Next waits for another one.
    systems("kra", "kra", true);
    press(2);
    EXPECT_EQ(wiz_->CurPage, 1);
    // The whole list is compared, so this also shows that no other message came up before it.
    EXPECT_EQ(person_.boxes, QStringList{"warning The source and backup systems cannot be the same when replicating to disk."});
    EXPECT_TRUE(wiz_->lstTarget->selectedItems().isEmpty());
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
    // The refusal must not leave either server behind in the wizard. The source stays selected in
    // its list, though, so choosing a target alone brings Next back.
    EXPECT_FALSE(wiz_->SourceServer || wiz_->TargetServer);
    choose(wiz_->lstTarget, "krb");
    EXPECT_TRUE(wiz_->cmdNav[2]->isEnabled());
    // The way to the last page: Finish there, Next again one page back.
    world_.pairs = {{"kra", "krb", 2, {{10, 1}}}};
    // The mode is still disk and the pair has a Registry policy there. That counts as a replica,
    // so pages 2 and 3 are skipped, and it also settles the Registry question, so all files lead
    // from 4 over 8 to 9.
    press(2);
    ASSERT_EQ(wiz_->CurPage, 4);
    Control<QRadioButton>(wiz_.get(), "optInfo", 0)->setChecked(true);
    press(2);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 9);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 11);
    EXPECT_EQ(wiz_->cmdNav[2]->text(), "&Finish");
    EXPECT_EQ(wiz_->cmdNav[2]->toolTip(), "Completes the wizard");
    EXPECT_EQ(caption(), "Backup Wizard - Finished");
    // Going back from the last page has to restore both the text and the tool tip that Finish
    // replaced.
    press(1);
    EXPECT_EQ(wiz_->cmdNav[2]->text(), "&Next >");
    EXPECT_EQ(wiz_->cmdNav[2]->toolTip(), "Moves to the next page");
    // Esc presses Cancel.
    QTest::keyClick(wiz_.get(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(wiz_->isVisible());
    EXPECT_EQ(wiz_->result(), int(QDialog::Rejected));
    // The flag is on while the wizard is open and must go off when Cancel closes it.
    EXPECT_FALSE(Holdfast::WizardEventsOn);
}

TEST_F(ProtWizTest, NavigationStripLayout) {
    open();
    // The strip is laid out from its right edge: Cancel 12 pixels in, Next 12 pixels left of it
    // and Back touching Next. QRect's right() is the last column inside the rectangle, so 1 is
    // added to get the edge.
    const int right = wiz_->picNav->width();
    EXPECT_EQ(wiz_->Line1[0]->geometry().right() + 1, right - 9);
    EXPECT_EQ(wiz_->Line1[1]->geometry().right() + 1, right - 9);
    EXPECT_EQ(wiz_->cmdNav[0]->geometry().right() + 1, right - 12);
    EXPECT_EQ(wiz_->cmdNav[2]->geometry().right() + 1, wiz_->cmdNav[0]->x() - 12);
    EXPECT_EQ(wiz_->cmdNav[1]->geometry().right() + 1, wiz_->cmdNav[2]->x());
}

TEST_F(ProtWizTest, StartModesAndPreferences) {
    // Only "1" skips the introduction, while "yes" and "0" show it. The other setting works the
    // opposite way: only "0" clears the check box, and an absent, empty or unexpected value such
    // as "2" leaves it checked.
    struct Case {
        const char* quick;    // null: absent
        const char* showMe;   // null: absent
        int page;
        bool showMeChecked;
    } const cases[] = {
        {nullptr, nullptr, 0, true}, {"1", "0", 1, false}, {"0", "1", 0, true}, {"yes", "", 0, true}, {"1", "2", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.quick ? c.quick : "(absent)") + " / " + (c.showMe ? c.showMe : "(absent)"));
        // The settings are stored before the wizard is opened, because they decide the page it
        // starts on.
        auto& sys = *frmHelper::Get().KRSys;
        sys.setStringSetting("Quick Backup Wizard", c.quick ? c.quick : "");
        sys.setStringSetting("Show Me New Policy", c.showMe ? c.showMe : "");
        open();
        EXPECT_EQ(wiz_->CurPage, c.page);
        EXPECT_EQ(wiz_->chkShowMe->isChecked(), c.showMeChecked);
        if (c.page == 1) {
            // Quick: the lists are filled at once and there is no way back.
            EXPECT_EQ(wiz_->lstSource->count(), 2);
            EXPECT_EQ(wiz_->lstTarget->count(), 2);
            EXPECT_FALSE(wiz_->cmdNav[1]->isEnabled());
            EXPECT_EQ(caption(), "Backup Wizard - Choose source and backup systems");
        }
        press(0);
        // Closing writes the settings back in plain form, even on Cancel: "yes" comes back as "0"
        // here, and "2" for the other setting as "1".
        EXPECT_EQ(stringSetting("Quick Backup Wizard"), c.page == 1 ? "1" : "0");
        EXPECT_EQ(stringSetting("Show Me New Policy"), c.showMeChecked ? "1" : "0");
        EXPECT_FALSE(stringSetting("Backup Wizard window").isEmpty());
        wiz_.reset();
    }
    // The user's choices are what is written.
    open();
    tick(wiz_->chkDontShowFirst);
    wiz_->close();
    EXPECT_EQ(stringSetting("Quick Backup Wizard"), "1");
}

TEST_F(ProtWizTest, BusyRefusesClicksAndTheClose) {
    open();
    // Set by hand in place of a running operation. Next is then ignored without a word, while
    // closing is refused with a message; the single entry expected below covers both.
    Holdfast::ConsoleBusy = true;
    press(2);
    EXPECT_EQ(wiz_->CurPage, 0);
    wiz_->close();
    settle();
    EXPECT_TRUE(wiz_->isVisible());
    EXPECT_EQ(person_.boxes, QStringList{"warning Can't unload now - still busy."});
    // While the flag is set the wizard cannot be closed, so it has to be cleared before the end of
    // the test.
    Holdfast::ConsoleBusy = false;
    wiz_->close();
    EXPECT_FALSE(wiz_->isVisible());
}

TEST_F(ProtWizTest, PictureFromTheProgramsFolder) {
    // Looking for the picture must leave the program's current folder alone, whether the picture
    // is found or not.
    const QString here = QDir::currentPath();
    const std::string empty = dir_ + "/nopicture";
    std::filesystem::create_directories(empty);
    // Has to be set before open, as the wizard just opened is expected to have its pictures
    // already. An empty folder leaves the labels without a picture and brings no message.
    frmProtWiz::PictureFolder = QString::fromStdString(empty);
    open();
    for (QLabel* image : wiz_->imgStep) EXPECT_TRUE(image->pixmap().isNull());
    EXPECT_TRUE(person_.boxes.isEmpty());
    EXPECT_EQ(QDir::currentPath(), here);
    wiz_.reset();
    frmProtWiz::PictureFolder = QStringLiteral(KR_SOURCE_DIR "/console/policies");
    open();
    for (QLabel* image : wiz_->imgStep) EXPECT_FALSE(image->pixmap().isNull());
    EXPECT_EQ(QDir::currentPath(), here);
}

TEST_F(ProtWizTest, PairPoliciesDecideTheRegistryAndTheReplica) {
    // The Registry is refused only when the pair already backs it up to the store now chosen: 10
    // to store 2 blocks tape but not disk. Any policy to store 1 counts as a replica, whatever its
    // type and whatever mode is chosen.
    struct Case {
        const char* name;
        std::vector<fake::Policy> policies;
        bool disk;
        bool registryAllowed, hasReplica;
    } const cases[] = {
        {"registry to tape, tape", {{10, 2}}, false, false, false},
        {"registry to tape, disk", {{10, 2}}, true, true, false},
        {"registry to disk, disk", {{10, 1}}, true, false, true},
        {"files to disk, tape", {{2, 1}}, false, true, true},
        {"files to tape", {{2, 2}}, false, true, false},
        {"no pair", {}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.pairs.clear();
        // The last case has no policies and therefore gets no kra and krb pair at all, which Pair
        // being empty below confirms.
        if (!c.policies.empty()) world_.pairs.push_back({"kra", "krb", 2, c.policies});
        // A replica elsewhere on the target keeps the disk mode off page 2.
        world_.pairs.push_back({"krc", "krb", 2, {{2, 1}}});
        open();
        press(2);
        systems("kra", "krb", c.disk);
        press(2);
        // The page after the systems page differs between the cases; here it matters only that
        // page 1 was left.
        EXPECT_GT(wiz_->CurPage, 1);
        EXPECT_EQ(wiz_->RegistryAllowed, c.registryAllowed);
        EXPECT_EQ(wiz_->PairHasReplica, c.hasReplica);
        EXPECT_EQ(wiz_->PairPolicyCount, int(c.policies.size()));
        EXPECT_EQ(bool(wiz_->Pair), !c.policies.empty());
        EXPECT_EQ(PolicyEditor::WizardOptions.DestStore, c.disk ? 1 : 2);
        wiz_.reset();
    }
}

TEST_F(ProtWizTest, OtherSystemsResetTheLaterChoices) {
    // Added before the wizard is opened, so that it is in the lists when another source is chosen
    // later.
    world_.servers.push_back({"krc", "10.0.0.3"});
    open();
    EXPECT_EQ(PolicyEditor::WizardOptions.NetCapacity, 1000000);
    EXPECT_EQ(PolicyEditor::WizardOptions.JobType, -1);
    // The grey state means that the Registry question has not been put yet. Page 5 turns it into a
    // check mark.
    EXPECT_EQ(Control<QCheckBox>(wiz_.get(), "chkProtReg")->checkState(), Qt::PartiallyChecked);
    press(2);
    systems("kra", "krb", true);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 2);
    auto fillLater = [this] {
        // Fills in by hand what later pages would hold, without visiting them, so there is
        // something to be kept or lost when the systems page is left again.
        Control<QLineEdit>(wiz_.get(), "txtPolicyName", 0)->setText("Files");
        Control<QLineEdit>(wiz_.get(), "txtPolicyName", 1)->setText("Registry");
        Control<QLineEdit>(wiz_.get(), "txtDefaultPath")->setText("D:\\replica");
        // Creating the item with the tree as its parent adds it to the list, and the tree then
        // owns it.
        new QTreeWidgetItem(Control<QTreeWidget>(wiz_.get(), "lvwMappings"), QStringList{"C:\\", "D:\\replica\\C"});
        PolicyEditor::WizardOptions.JobType = 2;
    };
    fillLater();
    // The same systems again keep everything.
    press(1);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 2);
    EXPECT_EQ(Control<QLineEdit>(wiz_.get(), "txtPolicyName", 0)->text(), "Files");
    EXPECT_EQ(Control<QLineEdit>(wiz_.get(), "txtDefaultPath")->text(), "D:\\replica");
    EXPECT_EQ(PolicyEditor::WizardOptions.JobType, 2);
    // Another source empties the names, mappings and default path, drops
    // the new policy and keeps the mode.
    press(1);
    // Pages 9 and 10 were not reached, so a policy is put in by hand to have something to drop.
    // The recorded DestroyList shows that the drop reached the policy's side as well.
    wiz_->NewPolicy = std::make_unique<fake::FakePolicy>(world_, 0, 0);
    choose(wiz_->lstSource, "krc");
    press(2);
    ASSERT_EQ(wiz_->CurPage, 2);
    EXPECT_TRUE(Control<QLineEdit>(wiz_.get(), "txtPolicyName", 0)->text().isEmpty());
    EXPECT_TRUE(Control<QLineEdit>(wiz_.get(), "txtPolicyName", 1)->text().isEmpty());
    EXPECT_TRUE(Control<QLineEdit>(wiz_.get(), "txtDefaultPath")->text().isEmpty());
    EXPECT_EQ(Control<QTreeWidget>(wiz_.get(), "lvwMappings")->topLevelItemCount(), 0);
    EXPECT_FALSE(wiz_->NewPolicy);
    EXPECT_TRUE(world_.calls.contains("DestroyList"));
    EXPECT_TRUE(wiz_->optBackup[1]->isChecked());
    EXPECT_EQ(PolicyEditor::WizardOptions.DestStore, 1);
    // Back to the value of a freshly opened wizard, while the mode chosen on the same page stays
    // disk.
    EXPECT_EQ(PolicyEditor::WizardOptions.JobType, -1);
}

TEST_F(ProtWizTest, NoServersNoNext) {
    world_.servers.clear();
    // With the quick start the wizard opens on page 1, so the empty lists and the disabled Next
    // can be checked without a press.
    frmHelper::Get().KRSys->setStringSetting("Quick Backup Wizard", "1");
    open();
    EXPECT_EQ(wiz_->lstSource->count(), 0);
    EXPECT_EQ(wiz_->lstTarget->count(), 0);
    EXPECT_FALSE(wiz_->cmdNav[2]->isEnabled());
}

TEST_F(ProtWizTest, UnreachableSourceStaysMarked) {
    world_.servers.push_back({"nohost", "", false, true});
    open();
    press(2);
    systems("nohost", "krb", false);
    press(2);
    EXPECT_EQ(wiz_->CurPage, 1);
    // Added after kra and krb, so the entry is at index 2. The failed connection marks it in place
    // and takes the selection away, and the wizard stays where it was.
    EXPECT_EQ(wiz_->lstSource->item(2)->text(), "nohost (not connected)");
    EXPECT_TRUE(wiz_->lstSource->selectedItems().isEmpty());
    EXPECT_FALSE(wiz_->SourceServer);
    // Chosen again, the marked entry names no server the console knows.
    choose(wiz_->lstSource, "nohost (not connected)");
    choose(wiz_->lstTarget, "krb");
    press(2);
    EXPECT_EQ(wiz_->CurPage, 1);
    // The entry's whole text is used as the server's name, mark included, so the look-up fails.
    // The check below shows that the mark is not added a second time.
    EXPECT_EQ(person_.boxes.last(), "critical Unable to connect to nohost (not connected)");
    EXPECT_EQ(wiz_->lstSource->item(2)->text(), "nohost (not connected)");
}

TEST_F(ProtWizTest, RecoveringServerIsRefused) {
    // Index 1 is krb, the target in this test. The message has to name the system that is
    // recovering, and the wizard must not hold on to it.
    world_.servers[1].recovery = 3;
    open();
    press(2);
    systems("kra", "krb", false);
    press(2);
    EXPECT_EQ(wiz_->CurPage, 1);
    EXPECT_EQ(person_.boxes, QStringList{"warning krb is recovering its databases. Please try again later."});
    EXPECT_FALSE(wiz_->TargetServer);
}

TEST_F(ProtWizTest, DownPairIsRegisteredAgain) {
    // State 2 is a pair that is up; 1 and 3 need registering again. registers says whether the
    // faked server brings the pair up after that, and dsAdd whether the attempt is expected.
    struct Case {
        const char* name;
        int state;
        bool sourceConnected, registers;
        bool dsAdd;
        const char* message;
    } const cases[] = {
        {"up: used as found", 2, true, true, false, nullptr},
        {"down, source not connected: used as found", 3, false, true, false, nullptr},
        {"unregistered: comes back", 1, true, true, true, nullptr},
        {"down: never comes back", 3, true, false, true, "critical Problem Creating Pair?"},
    };
    // Keeps the last case short, where the pair never comes up and the wait runs to its limit.
    frmHelper::Get().WaitLimitMs = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.calls.clear();
        person_.boxes.clear();
        world_.registers = c.registers;
        world_.servers[0].connected = c.sourceConnected;
        world_.pairs = {{"kra", "krb", c.state, {{2, 1}}}};
        open();
        press(2);
        systems("kra", "krb", true);
        // An earlier pass's values must not survive.
        wiz_->PairHasReplica = false;
        // The pair has one policy, so 7 cannot be a real result. If the look-up failed to set the
        // count, the check below would show it.
        wiz_->PairPolicyCount = 7;
        press(2);
        if (!c.sourceConnected) {
            EXPECT_EQ(wiz_->CurPage, 1);  // connecting the source fails
            wiz_.reset();
            // Put back before moving on, because the checks after this block assume that page 1
            // was left.
            world_.servers[0].connected = true;
            continue;
        }
        EXPECT_EQ(world_.calls.contains("DSAdd kra krb"), c.dsAdd) << world_.calls.join(", ").toStdString();
        EXPECT_EQ(person_.boxes, c.message ? QStringList{c.message} : QStringList{});
        // Holds even when registering again failed: the message is shown, but the pair that was
        // found is still used. Since it has a policy to disk, the wizard goes on to page 4.
        EXPECT_TRUE(wiz_->Pair);
        EXPECT_TRUE(wiz_->PairHasReplica);
        EXPECT_EQ(wiz_->PairPolicyCount, 1);
        EXPECT_EQ(wiz_->CurPage, 4);
        // The wait must give the flag back when it times out as well as when the pair comes up.
        EXPECT_FALSE(Holdfast::ConsoleBusy);
        if (c.dsAdd) {
            const QStringList log = Holdfast::LogLines();
            EXPECT_TRUE(log.filter("Waiting for pp;krb").size() > 0);
            // The pair is looked for under the source's full name, kra.test, and not under the
            // short name shown in the list.
            EXPECT_TRUE(log.filter("FindPP looking for kra.test").size() > 0);
        }
        wiz_.reset();
    }
}

TEST_F(ProtWizTest, CreatePairWaitsForThePair) {
    frmHelper::Get().WaitLimitMs = 2000;
    open();
    press(2);
    systems("kra", "krb", true);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 2);
    // CreatePair is called from page 2, after the systems page has set both servers and its
    // look-up has found no pair.
    EXPECT_FALSE(wiz_->Pair);
    wiz_->CreatePair();
    EXPECT_TRUE(wiz_->Pair);
    // The create call names the target first, the registration that follows names the source
    // first. Each must be made exactly once, however often the wait looks for the pair.
    EXPECT_EQ(world_.calls.filter("PPCreate krb kra").size(), 1);
    EXPECT_EQ(world_.calls.filter("DSAdd kra krb").size(), 1);
    ASSERT_EQ(world_.pairs.size(), 1u);
    EXPECT_EQ(world_.pairs[0].state, 2);
    EXPECT_TRUE(person_.boxes.isEmpty());
}

TEST_F(ProtWizTest, CreatePairThatNeverAppears) {
    // The full wait: the elapsed time ends it.
    world_.creates = false;
    // No shorter wait limit is set in this test, so it takes longer than the others.
    open();
    press(2);
    systems("kra", "krb", true);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 2);
    wiz_->CreatePair();
    // Without a pair the function must end with a message and an empty Pair, so that a caller can
    // tell that nothing was made.
    EXPECT_FALSE(wiz_->Pair);
    EXPECT_EQ(person_.boxes, QStringList{"critical Platform pair doesn't exist?"});
    EXPECT_FALSE(Holdfast::ConsoleBusy);
}

TEST_F(ProtWizTest, OpenedByNameFromTheFormsRegistry) {
    // ShowForm finds the wizard by its name, so the forms have to be registered first.
    PolicyEditor::RegisterForms();
    QStringList seen;
    person_.onDialog = [&](QDialog& dialog) {
        seen << dialog.windowTitle();
        // Cast as a reference, so any other dialog would raise an exception here instead of being
        // used as a wizard.
        auto& wizard = dynamic_cast<frmProtWiz&>(dialog);
        EXPECT_TRUE(Holdfast::WizardEventsOn);
        // Buttons are clicked directly because this handler stands in for the running dialog:
        // Next, then Cancel, whose result is handed back as the dialog's.
        wizard.cmdNav[2]->click();
        seen << dialog.windowTitle();
        wizard.cmdNav[0]->click();
        return dialog.result();
    };
    // True although the user cancelled: it reports that the form was found and shown, not how it
    // ended.
    EXPECT_TRUE(Holdfast::ShowForm("frmProtWiz", nullptr));
    EXPECT_EQ(seen, (QStringList{"Backup Wizard - Introduction", "Backup Wizard - Choose source and backup systems"}));
    EXPECT_FALSE(Holdfast::WizardEventsOn);
}


TEST_F(ProtWizTest, WhatToProtect) {
    // preset is the option already chosen on page 4: 0, all files, for a new pair and 1, selected
    // files, once the pair has policies. A Registry policy to tape disables option 2 and lets all
    // files skip page 5.
    struct Case {
        const char* name;
        std::vector<fake::Pair> pairs;
        int preset;
        bool registry;
        int afterAllFiles;
    } const cases[] = {
        {"new pair", {}, 0, true, 5},
        {"pair with policies", {{"kra", "krb", 2, {{2, 2}}}}, 1, true, 5},
        {"pair with a Registry policy to tape", {{"kra", "krb", 2, {{2, 2}, {10, 2}}}}, 1, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.pairs = c.pairs;
        open();
        press(2);
        systems("kra", "krb", false);
        press(2);
        ASSERT_EQ(wiz_->CurPage, 4);
        EXPECT_EQ(caption(), "Backup Wizard - Select what to back up");
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Control<QRadioButton>(wiz_.get(), "optInfo", i)->isChecked(), i == c.preset) << i;
        EXPECT_EQ(Control<QRadioButton>(wiz_.get(), "optInfo", 2)->isEnabled(), c.registry);
        Control<QRadioButton>(wiz_.get(), "optInfo", 0)->setChecked(true);
        press(2);
        EXPECT_EQ(wiz_->CurPage, c.afterAllFiles);
        // Leaving page 4 with all files chosen sets job type 2, whichever option was preset.
        EXPECT_EQ(PolicyEditor::WizardOptions.JobType, 2);
        if (c.afterAllFiles == 5) {
            EXPECT_EQ(Control<QLabel>(wiz_.get(), "lblRegistry")->text(),
                      "We noticed that you are not currently backing up the NT system Registry on kra to the Backup Service on krb. "
                      "Would you like to create an additional policy to back up the Registry?");
            // The box was grey when the wizard opened. Showing the question turns it into a check
            // mark, so simply pressing Next accepts the extra policy.
            EXPECT_EQ(Control<QCheckBox>(wiz_.get(), "chkProtReg")->checkState(), Qt::Checked);
        }
        wiz_.reset();
    }
}

TEST_F(ProtWizTest, PolicyNames) {
    // The plain name and the one with (1) are taken, so the proposal for selected files has to be
    // (2). The Registry policy goes to disk, so for tape the Registry question is still asked and
    // page 9 needs two names.
    world_.pairs = {{"kra",
                     "krb",
                     2,
                     {{2, 2, "Backup selected files on kra"}, {2, 2, "Backup selected files on kra (1)"}, {10, 1, "Backup Registry on kra"}}}};
    // The selection window stands in for page 6: a file is chosen and
    // its Next pressed.
    QStringList sizerCaptions;
    person_.onDialog = [&](QDialog& d) {
        auto* sizer = qobject_cast<frmSizer*>(&d);
        // Any other dialog that comes up is dismissed, so it cannot stop the walk.
        if (!sizer) return int(QDialog::Rejected);
        sizerCaptions << sizer->windowTitle();
        sizer->show();
        // The context object belongs to the caller, and the pointer deletes it when the handler
        // ends.
        const std::unique_ptr<QObject> set(frmRules::Instance()->KRRules->Context());
        QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, "C:\\sel\\a.txt"), Q_ARG(int, 0));
        // click() does nothing on a disabled button, so Next is enabled by hand before it is
        // pressed.
        sizer->cmdNav[2]->setEnabled(true);
        sizer->cmdNav[2]->click();
        return int(QDialog::Accepted);
    };
    open();
    press(2);
    systems("kra", "krb", false);
    // Selected files is already chosen because the pair has policies. Page 6 does not appear among
    // the pages, as the selection window takes its place, and the wizard shows page 7 once that
    // window is accepted.
    std::vector<int> pages = walk({2, 2, 2, 2, 2});
    EXPECT_EQ(pages, (std::vector<int>{1, 4, 5, 7, 8, 9}));
    EXPECT_EQ(sizerCaptions, QStringList{"Backup Wizard - Select files to back up"});
    auto box = [this](int i) { return Control<QLineEdit>(wiz_.get(), "txtPolicyName", i); };
    EXPECT_EQ(box(0)->text(), "Backup selected files on kra (2)");
    EXPECT_EQ(box(1)->text(), "Backup Registry on kra");
    EXPECT_TRUE(Control<QLabel>(wiz_.get(), "lblName")->text().startsWith("Choose a name for each policy (one for"));
    // Names are compared with the pair's policies without regard to case, so "backup selected
    // files on kra" is refused. The two new names are compared with each other exactly, so "Files"
    // and "files" pass. focused is the box that has to be corrected.
    struct Step {
        const char* name0;
        const char* name1;
        const char* message;  // none: the names pass
        int focused;
    } const steps[] = {
        {"Backup selected files on kra (2)", "Backup Registry on kra",
         "A policy with name already exists; please select a unique name.", 1},
        {"backup selected files on kra", "Registry", "A policy with name already exists; please select a unique name.", 0},
        {"", "Registry", "Please specify a name for this policy.", 0},
        {"Files", "Files", "Policy names must be unique; please change one of them.", 1},
        {"Files", "files", nullptr, -1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name0);
        // Each step checks the complete list of messages, so those of the step before have to go.
        person_.boxes.clear();
        box(0)->setText(step.name0);
        box(1)->setText(step.name1);
        if (!wiz_->cmdNav[2]->isEnabled()) {
            // Next waits for every name the page asks for.
            EXPECT_EQ(QString(step.name0), "");
            continue;
        }
        press(2);
        if (step.message) {
            EXPECT_EQ(person_.boxes, QStringList{QString("warning ") + step.message});
            EXPECT_EQ(wiz_->CurPage, 9);
            // The focus goes to the box at fault: the first step's Registry name is already used
            // by the pair, so box 1 is chosen although box 0 passes.
            EXPECT_EQ(wiz_->FocusControl, box(step.focused));
        } else {
            EXPECT_TRUE(person_.boxes.isEmpty());
            // Ranked among the pair's two file policies.
            EXPECT_EQ(wiz_->CurPage, 10);
        }
    }
}

TEST_F(ProtWizTest, HiddenEmptyNameNeverComplains) {
    open();
    press(2);
    systems("kra", "krb", false);
    press(2);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 5);
    // The question comes up checked, so one click declines the Registry policy. That leaves a
    // single name to ask for on page 9.
    tick(Control<QCheckBox>(wiz_.get(), "chkProtReg"));
    EXPECT_EQ(Control<QCheckBox>(wiz_.get(), "chkProtReg")->checkState(), Qt::Unchecked);
    press(2);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 9);
    EXPECT_EQ(Control<QLineEdit>(wiz_.get(), "txtPolicyName", 0)->text(), "Backup all files on kra");
    EXPECT_FALSE(Control<QLineEdit>(wiz_.get(), "txtPolicyName", 1)->isVisible());
    EXPECT_TRUE(Control<QLineEdit>(wiz_.get(), "txtPolicyName", 1)->text().isEmpty());
    EXPECT_TRUE(Control<QLabel>(wiz_.get(), "lblName")->text().startsWith("Choose a name for this policy. You may"));
    // The second box is empty and hidden. Next must not ask for its name, and with no other policy
    // in the pair it goes straight to the last page.
    press(2);
    EXPECT_TRUE(person_.boxes.isEmpty());
    EXPECT_EQ(wiz_->CurPage, 11);
}

}  // namespace

// Stands after the unnamed namespace but can still use the fixture and Control, since names from
// that namespace are visible in the rest of the file.
TEST_F(ProtWizTest, ReplicaFilesMustFallOnMappedVolumes) {
    // A replica elsewhere on the target: the new pair's mappings are the
    // mappings page's list, here drive C only.
    world_.pairs = {{"krc", "krb", 2, {{2, 1}}}};
    // What the person had been told when the selection window came up:
    // first with a rule on D, then (shown again) with one on C.
    QStringList toldAtShow;
    person_.onDialog = [&](QDialog& d) {
        auto* sizer = qobject_cast<frmSizer*>(&d);
        // Two rounds are expected. Refusing a third ends the test if the wizard should keep
        // bringing the window up again.
        if (!sizer || toldAtShow.size() >= 2) return int(QDialog::Rejected);
        toldAtShow << person_.boxes.join("|");
        const bool first = toldAtShow.size() == 1;
        sizer->show();
        const std::unique_ptr<QObject> set(frmRules::Instance()->KRRules->Context());
        // Removes the rule of the round before; otherwise the one on D would still be there in the
        // second round and be refused again.
        QMetaObject::invokeMethod(set.get(), "Clear");
        QMetaObject::invokeMethod(set.get(), "AddRule", Q_ARG(QString, first ? "D:\\data\\a.txt" : "C:\\data\\a.txt"),
                                  Q_ARG(int, 0));
        sizer->cmdNav[2]->setEnabled(true);
        sizer->cmdNav[2]->click();
        return int(QDialog::Accepted);
    };
    open();
    press(2);
    systems("kra", "krb", true);
    press(2);
    ASSERT_EQ(wiz_->CurPage, 3);
    PolicyEditor::FillMappings("", "00220000000000000000000000", "", "C:\\>X:\\kra\\C|",
                               Control<QTreeWidget>(wiz_.get(), "lvwMappings"));
    press(2);
    Control<QRadioButton>(wiz_.get(), "optInfo", 1)->setChecked(true);
    // Starts the messages afresh, so that the first time the selection window comes up nothing has
    // been told yet.
    person_.boxes.clear();
    press(2);
    // Page 5 may or may not come up here. The test is about the selection window and accepts both
    // ways.
    if (wiz_->CurPage == 5) press(2);
    EXPECT_EQ(toldAtShow,
              (QStringList{"", "warning You need to create replication mappings for the following rules:\r\nD:\\data\\a.txt\r\n"
                               "Create a mapping by selecting properties of a policy\r\nfor these systems or delete the "
                               "offending rules."}));
    // The rule on D brought the one message. The rule on C fell on a mapped volume, added none and
    // let the wizard go on to page 7.
    EXPECT_EQ(person_.boxes.size(), 1);
    EXPECT_EQ(wiz_->CurPage, 7);
}
