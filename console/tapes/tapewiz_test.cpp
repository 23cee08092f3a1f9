// The tape library manager on the real form, page by page, against
// storage servers faked behind frmHelper's lists (faketapes.h): the
// server choice with its checks, the close-down of a server left, the
// slot check, the pause, the order of execution, and what it hands back.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdlib>

#include "ax/axsys.h"
#include "console/consoletest.h"
#include "console/frmpausewait.h"
#include "console/printcontrols.h"
#include "console/tapes/faketapes.h"
#include "console/tapes/frmtapewiz.h"

namespace {

// Saves a picture of the window only when KR_PNG_DIR is set and not empty; otherwise it returns at
// once, so a test's result never depends on it. The outcome of save() is dropped, so a directory
// that cannot be written passes silently.
void png(QWidget* window, const QString& name) {
    const char* dir = std::getenv("KR_PNG_DIR");
    if (!dir || !*dir) return;
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + name + QStringLiteral(".png"));
}

// The first field tells a removal (2) from an insertion (1). The tape type decides the instruction
// shown on page 5: type 3 reads "Move to offsite storage", type 2 "Move to onsite storage".
faketapes::Action removal(const char* label, int tapeType = 1, bool selected = true) {
    return {2, QString::fromLatin1(label), tapeType, selected, false};
}
faketapes::Action insertion(const char* label) { return {1, QString::fromLatin1(label), 0, true, false}; }

class WizTest : public qbtest::ConsoleTest {
protected:
    // The faked lists go in before any form exists, because a form asks them as it loads.
    // CurrentServer, ShowServer and gLibrariesArePaused are globals that outlive a test, so each
    // test starts by clearing them.
    void SetUp() override {
        ConsoleTest::SetUp();
        SetHelperLists(&lists_);
        world_.names = {"kra", "krb"};
        Holdfast::CurrentServer.reset();
        Holdfast::ShowServer = nullptr;
        Holdfast::gLibrariesArePaused = false;
        // The pause dialog is rejected as soon as it comes up, since nobody is there to end it;
        // other dialogs just give back the result they already have.
        person_.onDialog = [](QDialog& d) {
            if (qobject_cast<frmPauseWait*>(&d)) d.reject();
            return d.result();
        };
    }
    void TearDown() override {
        // The form goes first, while the faked lists are still in place. The helper's pointer to
        // lists_ must be cleared before the fixture's members are destroyed, or it would dangle
        // into the next test.
        w_.reset();
        Holdfast::CurrentServer.reset();
        Holdfast::ShowServer = nullptr;
        SetHelperLists(nullptr);
        ConsoleTest::TearDown();
    }
    // A name not yet in the map gets a default state, so a test can clear world_.servers and
    // simply ask again for a fresh server.
    faketapes::State& state(const char* name = "kra") { return world_.servers[QString::fromLatin1(name)]; }
    // Whatever the form is to find at loading must be set before this call. A form still held from
    // an earlier pass is destroyed only after the new one is constructed.
    frmTapeWiz& open() {
        w_ = std::make_unique<frmTapeWiz>();
        w_->Form_Load();
        w_->show();
        return *w_;
    }
    // cmdNav[0] closes the form, [1] goes back and [2] goes on, and [2] becomes Finish on page 6.
    // click() does nothing on a disabled button, so a blocked step shows as an unchanged
    // CurrentPage.
    void next() { w_->cmdNav[2]->click(); }
    void back() { w_->cmdNav[1]->click(); }
    // From the introduction to the server chosen and Next pressed.
    void choose(const char* server) {
        // Page 0 is stepped over only when the form stands there; after a step back to page 1 the
        // server is picked directly.
        if (w_->CurrentPage == 0) next();
        // The match is by prefix because a row may carry more than the name, as in "kra (not
        // connected)". Names that begin alike would be ambiguous: the first row found is taken.
        const QList<QListWidgetItem*> found = w_->lstServers->findItems(QString::fromLatin1(server), Qt::MatchStartsWith);
        ASSERT_FALSE(found.isEmpty()) << server;
        w_->lstServers->setCurrentItem(found.front());
        next();
    }
    QStringList entries() {
        QStringList texts;
        for (int i = 0; i < w_->lboTapeActions->count(); ++i)
            texts << (w_->lboTapeActions->item(i)->checkState() == Qt::Checked ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) +
                         w_->lboTapeActions->item(i)->text();
        return texts;
    }
    QStringList instructions() {
        QStringList texts;
        // The indented lines are top-level items of their own, not children, so column 0 of the
        // top level gives the whole list.
        for (int i = 0; i < w_->lvwActions->topLevelItemCount(); ++i) texts << w_->lvwActions->topLevelItem(i)->text(0);
        return texts;
    }

    faketapes::World world_;
    // Bound to world_, which must therefore be declared before it.
    faketapes::Lists lists_{world_};
    std::unique_ptr<frmTapeWiz> w_;
};

// Each row puts kra in one condition and names the page where Next lands, the single box shown, if
// any, and whether OpenLibraries was called at all. In the "not opened" row the call is made but
// fails, so the page stays 1 with no box from the wizard.
TEST_F(WizTest, TheServerChoiceDecidesThePage) {
    const QString offsite = QStringLiteral("(Offsite tape 3 in slot 2 has about 1 megabytes of data and has about the last 1 days of data)");
    const struct {
        const char* name;
        std::function<void(faketapes::State&)> setup;
        int page;
        const char* box;  // "" none
        bool opened;
    } cases[] = {
        {"plain", [](faketapes::State&) {}, 4, "", true},
        {"offsite", [&](faketapes::State& s) { s.offsite = offsite; }, 3, "", true},
        {"paused", [](faketapes::State& s) { s.paused = true; }, 2, "", true},
        {"no libraries", [](faketapes::State& s) { s.libraries = 0; }, 1, "none This server has no libraries to manage", false},
        {"one busy", [](faketapes::State& s) { s.pending = true; }, 1,
         "warning User requests are being serviced by this library. Try again later.", false},
        {"busy", [](faketapes::State& s) { s.pending = true, s.libraries = 2; }, 1,
         "warning User requests are being serviced by these libraries. Try again later.", false},
        {"not opened", [](faketapes::State& s) { s.openOK = false; }, 1, "", true},
        {"recovering", [](faketapes::State& s) { s.recovery = 3; }, 1,
         "warning kra is recovering its databases. Please try again later.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Conditions, recorded calls and boxes would otherwise carry over from the row before.
        world_.servers.clear();
        world_.calls.clear();
        person_.boxes.clear();
        c.setup(state());
        open();
        choose("kra");
        EXPECT_EQ(w_->CurrentPage, c.page);
        EXPECT_EQ(person_.boxes, *c.box ? QStringList{QString::fromLatin1(c.box)} : QStringList());
        EXPECT_EQ(world_.calls.contains(QStringLiteral("OpenLibraries kra")), c.opened);
        if (c.page == 1) {
            // A refused server is also deselected, so the user has to choose again before going
            // on.
            EXPECT_EQ(w_->lstServers->currentRow(), -1);
        }
        if (c.page == 2) {
            EXPECT_TRUE(w_->FoundPaused);
            // An empty offsite status skips page 3 from page 2 too.
            next();
            EXPECT_EQ(w_->CurrentPage, 4);
        }
        if (c.page == 3) {
            EXPECT_EQ(w_->lblOffsiteStatus->text(), offsite);
            png(w_.get(), QStringLiteral("tapewiz_page3"));
        }
        w_->cmdNav[0]->click();
        w_.reset();
        // Closing closes only what was opened.
        EXPECT_EQ(world_.calls.contains(QStringLiteral("CloseLibraries kra")), c.opened && c.page != 1);
    }
}

TEST_F(WizTest, TheIntroductionSkippedOpensOnTheListWithOneServerChosen) {
    world_.names = {"kra"};
    // Must be stored before open(), which decides on the first page. With the introduction skipped
    // there is nothing to go back to, so Back is disabled, and the only server is preselected, so
    // Next is ready.
    frmHelper::Get().KRSys->setStringSetting(QStringLiteral("Quick Library Wizard"), QStringLiteral("1"));
    open();
    EXPECT_EQ(w_->CurrentPage, 1);
    EXPECT_EQ(w_->windowTitle(), QStringLiteral("Tape Library Manager - Choose the Backup Service"));
    EXPECT_FALSE(w_->cmdNav[1]->isEnabled());
    EXPECT_TRUE(w_->cmdNav[2]->isEnabled());
    EXPECT_EQ(w_->lstServers->currentItem()->text(), QStringLiteral("kra"));
    w_->cmdNav[0]->click();
    EXPECT_FALSE(w_->isVisible());
    // Closing the form must not reset the stored choice.
    EXPECT_EQ(stringSetting(QStringLiteral("Quick Library Wizard")), QStringLiteral("1"));
}

// kra gets an action and krb is found paused, so that leaving kra has something to delete, resume
// and close, and krb lands on a different page.
TEST_F(WizTest, AnotherServerIsChosenOnlyAfterTheFirstIsClosedDown) {
    state("kra").asked = {removal("A1")};
    state("krb").paused = true;
    open();
    png(w_.get(), QStringLiteral("tapewiz_page0"));
    next();
    png(w_.get(), QStringLiteral("tapewiz_page1"));
    choose("kra");
    ASSERT_EQ(w_->CurrentPage, 4);
    // Answers the pause question that Next asks on page 4; the pause made here is what the change
    // of server has to undo later.
    person_.answers = {QMessageBox::Yes};
    next();
    ASSERT_EQ(w_->CurrentPage, 5);
    ASSERT_TRUE(w_->LibrariesPaused);
    back();
    // From page 4 this goes straight to page 1: kra was neither found paused nor has an offsite
    // status, so pages 2 and 3 are passed over backwards too.
    back();
    ASSERT_EQ(w_->CurrentPage, 1);
    // The same server again: no new checks, no second opening.
    state("kra").paused = true;
    world_.calls.clear();
    next();
    // A fresh check would find kra paused and stop on page 2, so page 4 shows that none was made.
    EXPECT_EQ(w_->CurrentPage, 4);
    EXPECT_FALSE(world_.calls.contains(QStringLiteral("OpenLibraries kra")));
    back();
    // Another: the first's actions deleted, its pause undone, its
    // libraries closed, and only then the new one opened; found paused.
    world_.calls.clear();
    choose("krb");
    // The whole list is compared, so an extra call or a changed order fails: resuming has to come
    // before the libraries are closed.
    EXPECT_EQ(world_.calls, (QStringList{"DeleteTapeActions kra", "ResumeLibraries kra", "CloseLibraries kra",
                                         "OpenLibraries krb"}));
    EXPECT_EQ(w_->CurrentPage, 2);
    png(w_.get(), QStringLiteral("tapewiz_page2"));
    EXPECT_TRUE(w_->FoundPaused);
    // Back to the first: what was found on the second says nothing about
    // it, so the pause question comes again.
    back();
    // Undoes the pause set by hand above, or kra would be found paused and lead to page 2.
    state("kra").paused = false;
    choose("kra");
    ASSERT_EQ(w_->CurrentPage, 4);
    EXPECT_FALSE(w_->FoundPaused);
    person_.boxes.clear();
    person_.answers = {QMessageBox::No};
    next();
    // Answering No keeps the user on page 4 without pausing.
    EXPECT_EQ(w_->CurrentPage, 4);
    ASSERT_EQ(person_.boxes.size(), 1);
    EXPECT_TRUE(person_.boxes[0].startsWith(QStringLiteral("question The tape library must be paused in order to continue.\r\n")));
    EXPECT_EQ(person_.titles.last(), QStringLiteral("Pause library now?"));
}

// connected is the state at the start, connects what an attempt to connect will yield. The first
// choice fails and marks the row; the second succeeds on the same form.
TEST_F(WizTest, AServerNotConnectedIsUsedOnceItConnects) {
    state("kra").connected = false;
    state("kra").connects = false;
    open();
    choose("kra");
    EXPECT_EQ(w_->CurrentPage, 1);
    EXPECT_EQ(w_->lstServers->item(0)->text(), QStringLiteral("kra (not connected)"));
    state("kra").connects = true;
    choose("kra");
    EXPECT_EQ(w_->CurrentPage, 4);
    // The managed name is the bare one, without the mark the row was given.
    EXPECT_EQ(w_->ManagedServerName, QStringLiteral("kra"));
}

// Three insertions stand against one selected removal, since R2 is unselected and frees no slot.
// With 1 empty slot, 3 > 1 + 1 refuses; with 2, 3 > 1 + 2 is false and the equal count passes.
TEST_F(WizTest, InsertionsMustFitTheFreeSlots) {
    const struct {
        int empties;
        bool refused;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.empties);
        world_.servers.clear();
        person_.boxes.clear();
        state().asked = {removal("R1"), insertion("I1"), insertion("I2"), insertion("I3"), removal("R2", 1, false)};
        state().empties = c.empties;
        open();
        choose("kra");
        person_.answers = {QMessageBox::Yes};
        const QStringList log = logOf([&] { next(); });
        EXPECT_TRUE(log.contains(QStringLiteral("Is nInserts(3) > nRemoves(1) + nEmpties(%1)?").arg(c.empties)));
        EXPECT_EQ(w_->CurrentPage, c.refused ? 4 : 5);
        EXPECT_EQ(person_.boxes.contains(
                      QStringLiteral("none You are attempting to insert more tapes than you have slots in your libraries")),
                  c.refused);
        // The form must be gone before the next pass clears the servers it works on.
        w_.reset();
    }
}

// The insertion is listed first on purpose, so that the order of execution can be told from the
// order of the list. One action gets unchecked and one tape from the slots stays unchecked;
// neither may reach page 5 or be executed.
TEST_F(WizTest, FinishRemovesFirstAndRunsOnlyTheSelectedActions) {
    state().asked = {insertion("I1"), removal("OFF", 3), removal("HIS", 2), removal("SKIP")};
    state().inSlots = {removal("SLOT")};
    state().paused = true;
    state().unmounted = true;
    open();
    choose("kra");
    ASSERT_EQ(w_->CurrentPage, 2);
    next();
    ASSERT_EQ(w_->CurrentPage, 4);
    // Adds the tapes in the slots behind the asked actions. SLOT comes in unchecked although
    // removal() marks it selected.
    w_->chkShowAllTapes->click();
    EXPECT_EQ(entries(), (QStringList{"[x] Insert I1", "[x] Remove OFF", "[x] Remove HIS", "[x] Remove SKIP", "[ ] Remove SLOT"}));
    // Changing the check of a row also shows that row's details, without it being made current
    // first.
    w_->lboTapeActions->item(3)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(w_->lblTapeDetails->text(), QStringLiteral("Remove tape SKIP in slot 3."));
    png(w_.get(), QStringLiteral("tapewiz_page4"));
    // Found paused: no question.
    person_.boxes.clear();
    next();
    ASSERT_EQ(w_->CurrentPage, 5);
    EXPECT_TRUE(person_.boxes.isEmpty());
    // Both removals come before I1 and keep their own order; SKIP and SLOT are left out.
    EXPECT_EQ(instructions(), (QStringList{"Remove OFF", "   \"OFF\"", "   Move to offsite storage", "Remove HIS", "   \"HIS\"",
                                           "   Move to onsite storage", "Insert I1", "   Insert tape I1 in slot 4"}));
    w_->cmdCopy->click();
    // The copied text begins with the column heading and a tab, and each row ends in CR LF.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("Tape Actions\t\r\nRemove OFF\r\n   \"OFF\"\r\n   Move to offsite storage\r\nRemove HIS\r\n   \"HIS\"\r\n"
                             "   Move to onsite storage\r\nInsert I1\r\n   Insert tape I1 in slot 4\r\n"));
    CRecordingPrinter printer;
    PrintControls::SetPrinter(&printer);
    w_->cmdPrint->click();
    // The printer is a local of this test, so the pointer to it is withdrawn as soon as the
    // printing is done.
    PrintControls::SetPrinter(nullptr);
    EXPECT_TRUE(person_.boxes.isEmpty());
    EXPECT_FALSE(printer.lines.isEmpty());
    png(w_.get(), QStringLiteral("tapewiz_page5"));
    next();
    ASSERT_EQ(w_->CurrentPage, 6);
    EXPECT_EQ(w_->cmdNav[2]->text(), QStringLiteral("&Finish"));
    EXPECT_FALSE(w_->lblRunAgain->isHidden());
    png(w_.get(), QStringLiteral("tapewiz_page6"));
    // Only the calls made by Finish are to be judged below.
    world_.calls.clear();
    const QStringList log = logOf([&] { next(); });
    EXPECT_FALSE(w_->isVisible());
    EXPECT_EQ(world_.calls.filter(QStringLiteral("Execute")),
              (QStringList{"Execute Remove OFF", "Execute Remove HIS", "Execute Insert I1"}));
    EXPECT_TRUE(log.contains(QStringLiteral("Executing remove action Remove OFF")));
    EXPECT_TRUE(log.contains(QStringLiteral("Closing libraries")));
    // Paused when Finish came: the close-down resumes.
    EXPECT_TRUE(world_.calls.contains(QStringLiteral("ResumeLibraries kra")));
}

TEST_F(WizTest, FinishWithTheLibrariesRunningExecutesNothing) {
    state().asked = {removal("R1")};
    state().empties = 1;
    open();
    choose("kra");
    person_.answers = {QMessageBox::Yes};
    next();
    ASSERT_EQ(w_->CurrentPage, 5);
    next();
    // Something resumed the libraries meanwhile.
    state().paused = false;
    // Either flag tells the form that the libraries are paused, one for a pause it found and one
    // for a pause it made, so both are cleared.
    w_->FoundPaused = w_->LibrariesPaused = false;
    person_.boxes.clear();
    next();
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("none Can't execute actions because library is not paused.")});
    EXPECT_TRUE(world_.calls.filter(QStringLiteral("Execute")).isEmpty());
    // The refusal is only reported; the form closes all the same.
    EXPECT_FALSE(w_->isVisible());
}

}  // namespace
