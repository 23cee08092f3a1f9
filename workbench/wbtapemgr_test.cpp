// The tape library manager in the test's own process over a made-up
// server: the tape descriptions, the reasons and instructions shown to
// the operator, and the wizard's roads from choosing the server to
// carrying the moves out, or to leaving them undone. With KR_REVIEW_DIR
// set, the pages' pictures are written there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>

#include <memory>
#include <string>
#include <vector>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "tests/support/qtapp.h"
#include "tests/support/scriptedseam.h"
#include "workbench/wbtest.h"
#include "workbench/wbtapemgr.h"
#include "workbench/wbtapemgrpages.h"

namespace {

QApplication& qtApp() { return krtest::qtApp("wbtapemgr_test"); }

using wbtest::keepPicture;

// At most 63 characters of the label are copied, so a longer one is cut. A tape made without a
// library keeps a null library pointer, which is enough for the text tests. The wizard tests pass
// the library, because the pages compare it.
CObTape Tape(uint32_t type, uint16_t id, uint32_t slot = 0, std::shared_ptr<CObLibrary> library = nullptr,
             const std::u16string& label = u"") {
    CObTape tape;
    tape.m_Record.Media.DataType = type;
    tape.m_Record.Media.Id = id;
    tape.m_Record.HomeSlotNumber = slot;
    label.copy(tape.m_Record.Media.LabelName, std::min<size_t>(label.size(), 63));
    tape.m_pLibrary = std::move(library);
    return tape;
}

// The action takes its library from the tape, so both point to the same object. The reason goes
// into the insert field for type 1 and into the removal field for the rest, and the other field
// keeps its default.
std::unique_ptr<CObTapeAction> Action(uint32_t type, const CObTape& tape, uint32_t slot, uint32_t reason = 0) {
    auto a = std::make_unique<CObTapeAction>();
    a->m_Type = type;
    a->m_Tape = tape;
    a->m_pLibrary = tape.m_pLibrary;
    a->m_Slot = slot;
    if (type == 1) a->m_InsertReason = reason;
    else a->m_RemoveReason = reason;
    return a;
}

// Builds a library of four slots with no server behind it. The paused flag lives in the record,
// where the wizard reads it, so a test can also change it later through m_Record.
std::shared_ptr<CObLibrary> Library(const std::u16string& name, bool paused = false) {
    KRmsJukeBoxStruct record{};
    record.Slots = 4;
    record.Paused = paused ? 1 : 0;
    name.copy(record.Name, std::min<size_t>(name.size(), 63));
    return std::make_shared<CObLibrary>(nullptr, record);
}

TEST(TapeManagerTexts, Descriptions) {
    struct Case {
        uint32_t type;
        uint16_t id;
        const char* text;
        const char* capitalised;
    } cases[] = {
        {3, 12, "offsite tape 12", "Offsite tape 12"},  {0, 0xFFFF, "blank tape", "Blank tape"},
        {5, 7, "??? tape 7", "??? tape 7"},              {6, 20028, "other vendor tape 20028", "Other vendor tape 20028"},
        {9, 1, "unusable tape 1", "Unusable tape 1"},    {10, 2, "??? tape 2", "??? tape 2"},
    };
    for (const Case& c : cases) {
        const CObTape tape = Tape(c.type, c.id);
        EXPECT_EQ(wb::DescribeTape(tape), QString::fromLatin1(c.text));
        EXPECT_EQ(wb::DescribeTapeCapitalised(tape), QString::fromLatin1(c.capitalised));
    }
}

// Insert reasons are bits: 8 | 16 is 24, and its lowest set bit, 8, gives the text. Bit 4096 has
// no text and gives an empty string. Among the removal reasons 10 has a text, while 11 and 0 have
// none.
TEST(TapeManagerTexts, Reasons) {
    struct Case {
        uint32_t type, reason;
        const char* text;
    } cases[] = {
        {1, 8, "A blank tape needed for either online or offsite"},
        {1, 8 | 16, "A blank tape needed for either online or offsite"},  // the lowest bit wins
        {1, 1, "Active tape 4 needed by restore job 'Nightly'"},
        {1, 4096, ""},
        {2, 4, "Active tape 4 may be removed at user's request"},
        {2, 10, "Active tape 4 must be removed to provide a slot for the import tape"},
        {2, 11, ""},
        {2, 0, ""},
    };
    // Every row uses active tape 4 and the job name "Nightly", but only the restore row shows the
    // name. The type and reason are streamed into the failure message because the rows share one
    // EXPECT line.
    for (const Case& c : cases) {
        auto a = Action(c.type, Tape(1, 4), 2, c.reason);
        a->m_JobName = u"Nightly";
        EXPECT_EQ(wb::TapeActionStatusText(*a), QString::fromLatin1(c.text)) << c.type << " " << c.reason;
    }
}

TEST(TapeManagerTexts, InstructionsGroupBySlot) {
    // The two names show both headings: an unnamed library gives "Slot 2:", a named one puts its
    // name in front, as in "Left Slot 3:".
    auto library = Library(u"");
    auto named = Library(u"Left");
    // An insert into slot 2, later the removal from slot 2: the removal
    // comes first, once; slot 3 of another library is its own group.
    auto insert = Action(1, Tape(0, 0xFFFF, 2, library), 2, 8);
    auto other = Action(2, Tape(1, 5, 3, named, u"Vol 5"), 3, 1);
    auto removal = Action(2, Tape(3, 20001, 2, library, u"Offsite #1"), 2, 1);
    std::vector<CObTapeAction*> chosen{insert.get(), other.get(), removal.get()};
    // The groups stand in the order in which their slots first appear among the chosen actions.
    // Slot 2 comes first through its insert, and its removal, third in the list, is pulled up into
    // that group ahead of the insert, because the old tape must leave the slot before a new one
    // fits.
    EXPECT_EQ(wb::TapeActionInstructions(chosen),
              QStringLiteral("Slot 2:\r\n"
                             "- Remove tape from slot 2, and label:\r\n  \"Offsite #1\"\r\n"
                             "- Insert blank tape into slot 2\r\n"
                             "Left Slot 3:\r\n"
                             "- Remove tape from slot 3, and label:\r\n  \"Vol 5\"\r\n"));
    // A removal first keeps its own order.
    std::vector<CObTapeAction*> reversed{removal.get(), insert.get()};
    EXPECT_EQ(wb::TapeActionInstructions(reversed),
              QStringLiteral("Slot 2:\r\n"
                             "- Remove tape from slot 2, and label:\r\n  \"Offsite #1\"\r\n"
                             "- Insert blank tape into slot 2\r\n"));
}

// A made-up Holdfast server with one library of four slots.
class FakeLibraries : public CTapeManagerRemote {
public:
    // The plain server is offered on purpose: the first page has to filter it out through
    // IsHoldfastServer().
    std::vector<CObServer*> KnownServers() override { return {&holdfast, &plain}; }
    bool IsHoldfastServer(CObServer* s) override { return s == &holdfast; }
    int NumberOfLibraries(CObServer* s) override { return s == &holdfast ? static_cast<int>(libraries.size()) : 0; }
    // at() throws on an index outside the list, so a page that counts wrongly fails the test
    // rather than reading past the end.
    CObLibrary* LibraryAt(CObServer*, int i) override { return libraries.at(static_cast<size_t>(i)).get(); }
    bool ShouldForgetLibraries(CObServer*) override { return false; }
    void ForgetLibraries(CObServer*) override {}
    void CloseTapeWindow(CObServer*) override {}
    bool IsFillingOffsiteTape(CObServer*, CObTape& tape) override {
        tape = offsite;
        return filling;
    }
    // Hands out copies, because the caller becomes the owner of what it receives. The fake's own
    // list stays whole, so a second wizard or a second load gets the same actions again. The
    // status and count outputs are left as the caller set them.
    void TapeActions(CObServer*, int, uint32_t*, int*, std::vector<std::unique_ptr<CObTapeAction>>& out) override {
        ++loads;
        for (const auto& a : pending) out.push_back(std::make_unique<CObTapeAction>(*a));
    }
    // Only the slot is recorded, in order of execution, which is enough to check both which
    // actions ran and their sequence.
    void Execute(CObTapeAction& a) override { executed.push_back(a.m_Slot); }
    void LibrariesOpen(CObServer*) override { ++opens; }
    void LibrariesClose(CObServer*) override {
        // The server refuses to close what is not open.
        if (closes >= opens) throw CObLibException(40026);
        ++closes;
    }
    // Only stores the callback. The pause stays unfinished until the test calls done with this
    // context, so the wizard really enters its waiting dialog first.
    void LibrariesPause(CObServer*, PauseDone d, uintptr_t c) override {
        ++pauses;
        done = d;
        context = c;
    }
    void LibrariesResume(CObServer*) override { ++resumes; }
    void OnlineTapes(CObLibrary*, std::vector<CObTape>& out) override { out = online; }

    CObServer holdfast{nullptr, u"HOLDFAST", u""};
    CObServer plain{nullptr, u"PLAIN", u""};
    std::vector<std::shared_ptr<CObLibrary>> libraries{Library(u"")};
    std::vector<std::unique_ptr<CObTapeAction>> pending;
    std::vector<CObTape> online;
    CObTape offsite;
    bool filling = false;
    int loads = 0, opens = 0, closes = 0, pauses = 0, resumes = 0;
    std::vector<uint32_t> executed;
    PauseDone done = nullptr;
    uintptr_t context = 0;
};

// The sheet holds a raw pointer to fake_ and asks its questions through seam_. Both are members of
// the fixture while each sheet is local to a test body, so they outlive the sheet, and the seam is
// taken away only after the sheet is gone.
class TapeManagerWizard : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        SetUiSeam(&seam_);
        auto lib = fake_.libraries[0];
        // The one suggested action concerns slot 2, and the online tapes are in slots 0, 1 and 2
        // of the same library. "Show all" must therefore add two rows, not three.
        fake_.pending.push_back(Action(1, Tape(0, 0xFFFF, 2, lib), 2, 8));
        fake_.online = {Tape(1, 10000, 0, lib, u"Active 10000"), Tape(1, 10001, 1, lib, u"Active 10001"),
                        Tape(0, 0xFFFF, 2, lib)};
        // The dismounting wait ends when the pause completes.
        seam_.answers[204] = [this](QDialog& d) {
            // The callback does not close the dialog itself but posts to the page. processEvents()
            // delivers that message, the page ends the dialog as accepted, and only then does
            // result() give the answer the wizard expects.
            fake_.done(fake_.context);
            QApplication::processEvents();
            return d.result();
        };
    }
    void TearDown() override { SetUiSeam(nullptr); }

    std::unique_ptr<CPropsheetTapeManager> Start() {
        // The server iterator may be null here because the first page takes its servers from the
        // remote.
        auto sheet = std::make_unique<CPropsheetTapeManager>(nullptr, &fake_, nullptr);
        sheet->show();
        QApplication::processEvents();
        return sheet;
    }
    // Picks the Holdfast server on the first page and moves on.
    static void PickServer(CPropsheetTapeManager& sheet) {
        // A failed ASSERT leaves only this helper and not the calling test, so the tests check
        // currentId() right after calling it.
        auto* page = static_cast<CWizTChooseHoldfastSystem*>(sheet.page(198));
        ASSERT_EQ(page->list()->count(), 1);  // Holdfast servers only
        page->list()->setCurrentRow(0);
        sheet.next();
    }

    krtest::ScriptedSeam seam_;
    FakeLibraries fake_;
};

// The full road 198, 201, 202, 203. No library is paused and no offsite tape is being filled, so
// pages 199 and 200 are skipped.
TEST_F(TapeManagerWizard, ShowAllThenCarryOutAndFinish) {
    auto sheet = Start();
    keepPicture(*sheet, "tape-manager-select");
    PickServer(*sheet);
    ASSERT_EQ(sheet->currentId(), 201);
    auto* choose = static_cast<CWizTChooseActions*>(sheet->page(201));
    ASSERT_EQ(choose->list()->count(), 1);
    EXPECT_EQ(choose->list()->item(0)->text(), QStringLiteral("Insert blank tape"));
    // Ticking the box emits toggled, which refills the list at once, so the new count can be
    // checked without running the event loop.
    sheet->page(201)->findChild<QCheckBox*>(QStringLiteral("1328"))->setChecked(true);
    // Tapes without an action of their own: slots 0 and 1.
    ASSERT_EQ(choose->list()->count(), 3);
    EXPECT_EQ(choose->list()->item(1)->text(), QStringLiteral("Remove active tape 10000 from slot 0"));
    EXPECT_EQ(choose->list()->item(2)->text(), QStringLiteral("Remove active tape 10001 from slot 1"));
    // Row 0 is the server's suggestion, and rows 1 and 2 are the added removals, so this selects
    // the tape in slot 1.
    choose->list()->setCurrentRow(2);
    EXPECT_EQ(choose->statusText(), QStringLiteral("Active tape 10001 may be removed at user's request"));
    keepPicture(*sheet, "tape-manager-choose");
    // This one call opens the libraries, asks for the pause, waits in dialog 204 and collects the
    // chosen actions before page 202 appears.
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 202);
    EXPECT_EQ(fake_.opens, 1);
    EXPECT_EQ(fake_.pauses, 1);
    EXPECT_EQ(fake_.resumes, 0);  // the wait ended with the pause
    const QString text = static_cast<CWizTShowActions*>(sheet->page(202))->instructions();
    EXPECT_TRUE(text.contains(QStringLiteral("Slot 0:\n- Remove tape from slot 0, and label:\n  \"Active 10000\"")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Slot 2:\n- Insert blank tape into slot 2")));
    keepPicture(*sheet, "tape-manager-instructions");
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 203);
    // The list order was slot 2, then the extras for slots 0 and 1. Executing from the end gives
    // 1, 0, 2.
    EXPECT_EQ(fake_.executed, (std::vector<uint32_t>{1, 0, 2}));  // from the last
    // Arriving on the last page is enough to resume and close. The Finish button is not needed for
    // it.
    EXPECT_EQ(fake_.resumes, 1);
    EXPECT_EQ(fake_.closes, 1);
    keepPicture(*sheet, "tape-manager-finished");
    sheet->PressButton(2);
    sheet.reset();
    EXPECT_EQ(fake_.closes, 1);  // no second close
    EXPECT_EQ(fake_.resumes, 1);
    EXPECT_TRUE(seam_.messages.empty());
}

// Leaving the instructions page by cancel must carry out no move, yet give the opened and paused
// libraries back.
TEST_F(TapeManagerWizard, CancelOnInstructionsReturnsTheLibrariesUndone) {
    auto sheet = Start();
    PickServer(*sheet);
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 202);
    sheet->reject();
    // The counts are checked after the sheet is destroyed, so they cover both reject() and the
    // destructor: the two together must resume and close exactly once.
    sheet.reset();
    EXPECT_TRUE(fake_.executed.empty());
    EXPECT_EQ(fake_.resumes, 1);
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_TRUE(seam_.messages.empty());
}

// Takes the two optional pages in one run, 198, 199, 200, 201, 202, and then starts a second
// wizard on the same server with its libraries removed.
TEST_F(TapeManagerWizard, PausedAndOffsitePagesAndNoLibraries) {
    // These values must be in place before Next is pressed on the first page, since the choice
    // between pages 199, 200 and 201 is made from them.
    fake_.libraries[0]->m_Record.Paused = 1;
    fake_.filling = true;
    fake_.offsite = Tape(3, 20028, 3);
    auto sheet = Start();
    PickServer(*sheet);
    ASSERT_EQ(sheet->currentId(), 199);
    keepPicture(*sheet, "tape-manager-paused");
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 200);
    EXPECT_EQ(sheet->page(200)->findChild<QLabel*>(QStringLiteral("1323"))->text(),
              QStringLiteral("(Offsite tape 20028 in slot 3 has about 3 gigabytes of data)"));
    keepPicture(*sheet, "tape-manager-offsite");
    sheet->next();
    ASSERT_EQ(sheet->currentId(), 201);
    // Every library already paused: no new pause, no wait.
    sheet->next();
    EXPECT_EQ(sheet->currentId(), 202);
    // With the only library already paused, the wizard also skips dialog 204, whose scripted
    // answer would otherwise call a callback that was never stored.
    EXPECT_EQ(fake_.pauses, 0);

    // The first sheet is still alive here. The library object itself survives the clear, because
    // the actions and tapes hold shared pointers to it.
    fake_.libraries.clear();
    auto empty = Start();
    PickServer(*empty);
    // A refused Next leaves the wizard where it was, so the operator can pick another server.
    EXPECT_EQ(empty->currentId(), 198);
    EXPECT_TRUE(seam_.said(QStringLiteral("There are no tape libraries on the specified server!")));
}

}  // namespace
