// The tape lists' cells and orders, by table, over tape records filled in
// place.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "axlvwtapes.h"
#include "axtapetext.h"
#include "ob/obtape.h"

using namespace ax;

namespace {

KRmsMediaStruct media(uint32_t dataType, uint32_t reuse = 0, uint8_t bins = 0) {
    KRmsMediaStruct m{};
    m.DataType = dataType;
    m.ReUseDateTime = reuse;
    m.RotBins = bins;
    return m;
}

TEST(AxLvwTapes, ExpiresAndRotationTexts) {
    const uint32_t day = 20 * 365 * 86400u;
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
    cases[6].m.Unavailable = 1;
    cases[7].m.Permanent = 1;
    cases[8].m.SetPermanent = 1;
    // Lost wins over permanent.
    Case lostPermanent{"lost and permanent", media(1, day), "Lost", "Current", false};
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
    EXPECT_EQ(axTapeLocationText(CObTape(nullptr, library, r)), "Lost");
}

TEST(AxLvwTapes, TapeSetTexts) {
    EXPECT_EQ(axTapeSetRotationText(1), "Current");
    EXPECT_EQ(axTapeSetRotationText(2), "Monthly");
    EXPECT_EQ(axTapeSetRotationText(3), "Quarterly");
    EXPECT_EQ(axTapeSetRotationText(9), "??Type 9");
    EXPECT_EQ(axTapeSetTypeText(0), "Offsite");
    EXPECT_EQ(axTapeSetTypeText(1), "Onsite");
    EXPECT_EQ(axTapeSetTypeText(2), "??Type 2");
}

// By "Expires" the tapes without a date come first, then by date; by
// "Last Written" by that time.
TEST(AxLvwTapes, SortByDates) {
    CAxLvwTapes tapes(nullptr);
    CObTape none, early, late;
    none.m_Record.Media = media(1);
    early.m_Record.Media = media(1, 1000);
    late.m_Record.Media = media(1, 2000);
    early.m_Record.Media.LastWriteDateTime = 50;
    late.m_Record.Media.LastWriteDateTime = 40;
    EXPECT_LT(tapes.Compare(5, &none, &early), 0);
    EXPECT_GT(tapes.Compare(-5, &late, &none), 0);
    EXPECT_LT(tapes.Compare(5, &early, &late), 0);
    EXPECT_EQ(tapes.Compare(5, &late, &late), 0);
    EXPECT_GT(tapes.Compare(4, &early, &late), 0);
    EXPECT_LT(tapes.Compare(-4, &late, &early), 0);
}

} // namespace
