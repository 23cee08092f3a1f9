// The tape lists' cells and orders, by table, over tape records filled in
// place.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "axlvwalerts.h"
#include "axlvwstatus.h"
#include "axlvwtapedetails.h"
#include "axlvwtapes.h"
#include "axtapetext.h"
#include "ob/obtape.h"

using namespace ax;

namespace {

// The record starts zeroed, so Unavailable, Permanent and SetPermanent are off until a test sets
// them.
KRmsMediaStruct media(uint32_t dataType, uint32_t reuse = 0, uint8_t bins = 0) {
    KRmsMediaStruct m{};
    m.DataType = dataType;
    m.ReUseDateTime = reuse;
    m.RotBins = bins;
    return m;
}

TEST(AxLvwTapes, ExpiresAndRotationTexts) {
    const uint32_t day = 20 * 365 * 86400u;
    // The expected text comes from axDateText itself, so the cases hold whatever form it gives a
    // date. They check which text is chosen and whether it is marked as an estimate.
    const QString date = axDateText(day);
    struct Case {
        const char* what;
        KRmsMediaStruct m;
        QString expires, rotation;
        bool hasExpiry;
    };
    Case cases[] = {
        {"no date, no bins", media(1), "", "Current", false},
        {"a date outside rotation", media(1, day), date, "Current", true},
        {"current and quarterly: an estimate", media(1, day, 1 | 4), date + " est.", "Current, Quarterly", true},
        {"all bins", media(1, day, 7), date + " est.", "Current, Monthly, Quarterly", true},
        {"monthly only", media(1, day, 2), date + " est.", "Monthly", true},
        {"expired", media(5, day), "Expired", "Current", false},
        {"lost", media(1, day), "Lost", "Current", false},
        {"permanent", media(1, day), "Permanent", "Current", false},
        {"set permanent", media(1, day), "Set permanent", "Current", false},
    };
    // The last three cases are built alike and get their flag by index, so a case inserted before
    // them means changing these numbers too.
    cases[6].m.Unavailable = 1;
    cases[7].m.Permanent = 1;
    cases[8].m.SetPermanent = 1;
    // Lost wins over permanent.
    Case lostPermanent{"lost and permanent", media(1, day), "Lost", "Current", false};
    // Stands outside the table, so only its expiry text is checked, by the line after the loop.
    lostPermanent.m.Unavailable = lostPermanent.m.Permanent = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(axTapeExpiresText(c.m), c.expires) << c.what;
        EXPECT_EQ(axTapeRotationText(c.m.RotBins), c.rotation) << c.what;
        EXPECT_EQ(axTapeHasExpiry(c.m), c.hasExpiry) << c.what;
    }
    EXPECT_EQ(axTapeExpiresText(lostPermanent.m), "Lost");
}

TEST(AxLvwTapes, LocationTexts) {
    KRmsJukeBoxStruct jb{};
    // Copies the seven letters without a terminator; the zeroed record supplies the zero that ends
    // the name.
    std::memcpy(jb.Name, u"Library", 7 * sizeof(char16_t));
    auto library = std::make_shared<CObLibrary>(nullptr, jb);
    KRmsOLMStruct r{};
    r.HomeSlotNumber = 4;
    r.Media.DataType = 1;
    EXPECT_EQ(axTapeLocationText(CObTape(nullptr, library, r)), "Library Slot 4");
    EXPECT_EQ(axTapeLocationText(CObTape(nullptr, nullptr, r)), "Presumed onsite");
    r.Media.DataType = 3;
    EXPECT_EQ(axTapeLocationText(CObTape(nullptr, nullptr, r)), "Offsite");
    r.Media.Unavailable = 1;
    // The library is passed again on purpose: a lost tape must not show its slot.
    EXPECT_EQ(axTapeLocationText(CObTape(nullptr, library, r)), "Lost");
}

TEST(AxLvwTapes, TapeSetTexts) {
    EXPECT_EQ(axTapeSetRotationText(1), "Current");
    EXPECT_EQ(axTapeSetRotationText(2), "Monthly");
    EXPECT_EQ(axTapeSetRotationText(3), "Quarterly");
    // 9 and, below, 2 are values without a text, which must show their number and not an empty
    // cell.
    EXPECT_EQ(axTapeSetRotationText(9), "??Type 9");
    EXPECT_EQ(axTapeSetTypeText(0), "Offsite");
    EXPECT_EQ(axTapeSetTypeText(1), "Onsite");
    EXPECT_EQ(axTapeSetTypeText(2), "??Type 2");
}

// By "Expires" the tapes without a date come first, then by date; by
// "Last Written" by that time.
TEST(AxLvwTapes, SortByDates) {
    // A null control will do because each comparison below is settled by dates or write times. A
    // pair that fell through to CAxLvwUsage::Compare would use the control for its row texts.
    CAxLvwTapes tapes(nullptr);
    CObTape none, early, late;
    none.m_Record.Media = media(1);
    early.m_Record.Media = media(1, 1000);
    late.m_Record.Media = media(1, 2000);
    // The write times run against the expiry dates: `early` expires first but was written last. A
    // comparison that read the wrong field would therefore give the opposite sign.
    early.m_Record.Media.LastWriteDateTime = 50;
    late.m_Record.Media.LastWriteDateTime = 40;
    EXPECT_LT(tapes.Compare(5, &none, &early), 0);
    EXPECT_GT(tapes.Compare(-5, &late, &none), 0);
    EXPECT_LT(tapes.Compare(5, &early, &late), 0);
    EXPECT_EQ(tapes.Compare(5, &late, &late), 0);
    EXPECT_GT(tapes.Compare(4, &early, &late), 0);
    EXPECT_LT(tapes.Compare(-4, &late, &early), 0);
}

// The inverse of the reader in the details list: lowest byte first, so 3000 is stored as B8 0B 00
// 00.
void putWord(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (8 * i));
}

// A detail item: tape, queue type, drive status, objects, oldest.
CObTapeDetail detail(uint16_t tape, uint32_t type, uint32_t drive, uint32_t objects = 0, uint32_t oldest = 0) {
    CObTapeDetail d;
    // axTapeDetailCells does not read this first word; the fields it does read are those set below
    // at offsets 4, 12, 16, 20 and 24.
    putWord(d.m_Item, 32);
    d.m_Item[4] = uint8_t(tape);
    d.m_Item[5] = uint8_t(tape >> 8);
    putWord(d.m_Item + 12, type);
    putWord(d.m_Item + 16, drive);
    putWord(d.m_Item + 20, objects);
    putWord(d.m_Item + 24, oldest);
    return d;
}

TEST(AxLvwTapes, TapeDetailRows) {
    KRmsJukeBoxStruct jb{};
    auto unnamed = std::make_shared<CObLibrary>(nullptr, jb);
    struct Case {
        const char* what;
        CObTapeDetail d;
        QStringList cells;
    };
    std::vector<Case> cases;
    // 90061 seconds are 86400 + 3600 + 60 + 1, so each unit of the span shows a 1. QString() marks
    // a cell that must stay unset, "" one that must be set to empty text.
    cases.push_back({"a write with objects waiting a day and more", detail(7, 7, 1, 3, 90061),
                     {"7", QString(), "Write Onsite", "running", "3", "1d 01h 01m 01s", QString(), QString()}});
    // 0xFFFF reads as -1 and so gives "(new)". The count of 0 still shows, because type 8 is one
    // that has objects.
    cases.push_back({"a new tape", detail(0xFFFF, 8, 0, 0, 59),
                     {"(new)", QString(), "Write Offsite", "waiting", "0", "00m 59s", QString(), QString()}});
    // Tape 4 and five objects are given so that the row proves both are held back for type 12.
    cases.push_back({"inventory: no tape, no objects", detail(4, 12, 2, 5),
                     {"", QString(), "Inventory", "paused", QString(), QString(), QString(), QString()}});
    // Neither type 10 nor drive status 9 has a text. Both cells must be empty but not null, and
    // the tape number goes with the missing queue text.
    cases.push_back({"an unnamed queue", detail(4, 10, 9),
                     {"", QString(), "", "", QString(), QString(), QString(), QString()}});
    Case stream{"a restore streaming", detail(2, 4, 1, 1, 3600),
                {"2", "Tape Library", "User Restore", "running", "1", "01h 00m 00s", "restore C:\\big",
                 "processed 2.00MB of 3.00MB total on tape"}};
    // The library's name is all zeros, so the column must fall back to "Tape Library" instead of
    // staying empty.
    stream.d.m_pLibrary = unnamed;
    stream.d.m_ObjectName = u"C:\\big";
    stream.d.m_pRunningStatus = std::make_unique<std::array<uint8_t, 32>>();
    uint8_t* r = stream.d.m_pRunningStatus->data();
    // 2000 must come out as 2.00MB, so the capacity text counts in thousands; with 1024 it would
    // be 1.95.
    putWord(r + 4, 2000);
    putWord(r + 8, 1);
    // This 1 selects the progress text. The total of 3000 makes the byte at 16 nonzero as well, so
    // the case also proves that this word is tested before that byte.
    putWord(r + 12, 1);
    putWord(r + 16, 3000);
    cases.push_back(std::move(stream));
    Case grouped{"a grouped policy's backup", detail(3, 5, 1, 2, 10),
                 {"3", QString(), "Priority Write Onsite", "running", "2", "00m 10s", "backup f",
                  "for policy P (2 out of 5 in group)"}};
    grouped.d.m_ObjectName = u"f";
    grouped.d.m_PolicyName = u"P";
    grouped.d.m_pRunningStatus = std::make_unique<std::array<uint8_t, 32>>();
    r = grouped.d.m_pRunningStatus->data();
    // make_unique zeroes the array, so the word at 12 is 0 and this flag picks the policy text.
    // The action at 8 is 0 too, which gives the verb "backup".
    r[16] = 1;
    putWord(r + 24, 2);
    putWord(r + 28, 5);
    cases.push_back(std::move(grouped));
    for (const Case& c : cases) {
        const QStringList cells = axTapeDetailCells(c.d);
        // An assertion, not an expectation: with fewer cells the loop below would index past the
        // end.
        ASSERT_EQ(cells.size(), 8) << c.what;
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(cells[i], c.cells[i]) << c.what << " column " << i;
            // A null QString equals an empty one, so the comparison above cannot tell an unset
            // cell from a blank one. addRow treats the two differently, hence this second check.
            EXPECT_EQ(cells[i].isNull(), c.cells[i].isNull()) << c.what << " column " << i;
        }
    }
    EXPECT_EQ(axTapeSystemText(1), "No Attention Required");
    EXPECT_EQ(axTapeSystemText(3), "Attention Required Immediately (run the Tape Library Manager)");
    EXPECT_EQ(axTapeSystemText(0), "");
}

// The alert lists' message column and severity images.
TEST(AxLvwAlerts, MessageColumnAndSeverityImage) {
    // Only a colon with a space on both sides ends the message, and the first such one counts; "no
    // parts: here" therefore stays whole.
    EXPECT_EQ(axAlertMessageColumn(u"Disk full : drive C: at 99%"), "Disk full");
    EXPECT_EQ(axAlertMessageColumn(u"a : b : c"), "a");
    EXPECT_EQ(axAlertMessageColumn(u"no parts: here"), "no parts: here");
    EXPECT_EQ(axAlertMessageColumn(u""), "");
    // Bits 28 to 30 choose the image and the top bit plays no part: 0xB0000001 gives 2 just as
    // 0x30000001 does. Values other than 2, 3 and 4 in those bits give 0.
    const std::pair<uint32_t, int> images[] = {{0x00000001, 0}, {0x10000001, 0}, {0x20000001, 1}, {0x30000001, 2},
                                                {0x40000001, 3}, {0x50000001, 0}, {0xF0000001, 0}, {0xB0000001, 2}};
    for (auto [code, image] : images)
        EXPECT_EQ(axAlertImage(code), image) << std::hex << code;
}

// Paging of the simple alert list: by the scroll code remembered before
// the end of the scroll, and by keys.
TEST(AxLvwAlerts, Paging) {
    using P = AxAlertPaging;
    // With a range of 200 and a page of 12, code 1 asks for one more and code 3 for a page. Code 4
    // depends on the position: 99 reads nothing, 100 and beyond read all.
    const struct {
        int code, position, read, quota;
    } scrolls[] = {
        {0, 0, P::Nothing, 0}, {1, 0, P::More, 1},    {2, 0, P::Nothing, 0}, {3, 0, P::More, 12},
        {4, 99, P::Nothing, 0}, {4, 100, P::All, 0},  {4, 150, P::All, 0},   {5, 0, P::All, 0},
        {6, 0, P::Nothing, 0}, {7, 0, P::All, 0},     {-1, 0, P::Nothing, 0},
    };
    for (const auto& c : scrolls) {
        const P p = axAlertScrollPaging(c.code, c.position, 200, 12);
        EXPECT_EQ(int(p.read), c.read) << c.code << " at " << c.position;
        EXPECT_EQ(p.quota, c.quota) << c.code;
    }
    // The repeat count multiplies the quota: key 34 twice asks for 2 * 12 = 24, key 40 three times
    // for 3. Reading all needs no quota, so key 35 has 0.
    const struct {
        int key, repeat, read, quota;
    } keys[] = {{34, 2, P::More, 24}, {35, 1, P::All, 0}, {40, 3, P::More, 3}, {33, 1, P::Nothing, 0}};
    for (const auto& k : keys) {
        const P p = axAlertKeyPaging(k.key, k.repeat, 12);
        EXPECT_EQ(int(p.read), k.read) << k.key;
        EXPECT_EQ(p.quota, k.quota) << k.key;
    }
}

// The running-status codes and the status field bit each reports.
TEST(AxLvwStatus, StatusCodeFieldBits) {
    // The mapping is not one to one: 0x982E2401 and 0x98312903 share bit 1, and 0x98332B0F and
    // 0x98332B10 share 32. The last three codes report no bit.
    const std::pair<uint32_t, int> bits[] = {
        {0x9824211D, 8192}, {0x98271927, 2048}, {0x9827192D, 4096}, {0x98281D0F, 1024}, {0x982E2401, 1},
        {0x982E2402, 2},    {0x982E2403, 4},    {0x982E2404, 8},    {0x98312903, 1},    {0x98332B0E, 16},
        {0x98332B0F, 32},   {0x98332B10, 32},   {0x98332B11, 128},  {0x98332B12, 256},  {0x98332B13, 512},
        {0x98332B14, 0},    {0x90200E0C, 0},    {0, 0},
    };
    for (auto [code, bit] : bits)
        EXPECT_EQ(axStatusFieldBit(code), bit) << std::hex << code;
}

} // namespace
