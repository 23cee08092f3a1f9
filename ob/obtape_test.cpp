// The tape monitor's detail items, malformed ones included.
#include "ob/obtape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/krbase_env.h"

namespace {

// Builds tape-detail buffers by hand and runs obTapeDetailsParse over them without a server. One
// loop puts each malformed item between good ones and checks that exactly the items before it are
// kept; a last case parses a single item whose running status has no policy.
class ObTape : public KrBaseTest {};

// Writes the low byte first, as the parser reads it: 200 becomes C8 00 00 00.
void tapePut(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> 8 * i);
}
// Writes no terminator; the zero-filled buffer supplies it.
void tapeText(std::vector<uint8_t>& b, std::size_t at, std::u16string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        b[at + 2 * i] = static_cast<uint8_t>(t[i]);
        b[at + 2 * i + 1] = static_cast<uint8_t>(t[i] >> 8);
    }
}

// An item of library `jukebox`: 32 bytes alone, or with a running status
// at 32 naming an object at 64 and, for type 0, a policy at 80.
std::vector<uint8_t> item(uint32_t jukebox, int runningType = -1) {
    std::vector<uint8_t> b(runningType < 0 ? 32 : 96, 0);
    tapePut(b, 0, static_cast<uint32_t>(b.size()));
    tapePut(b, 4, 7);
    tapePut(b, 8, jukebox);
    if (runningType >= 0) {
        tapePut(b, 28, 32);
        tapePut(b, 32, 64);
        // The type lies 12 bytes into the running status, so at 32 + 12 = 44; the policy offset is
        // at 32 + 20 = 52.
        tapePut(b, 44, static_cast<uint32_t>(runningType));
        tapePut(b, 52, runningType == 0 ? 80 : 0);
        tapeText(b, 64, u"obj");
        // Written for every running type, so a parser that read a policy for type 1 would show up.
        tapeText(b, 80, u"pol");
    }
    return b;
}

TEST_F(ObTape, DetailItems) {
    KRmsJukeBoxStruct record{};
    record.ObjectId = 3;
    // The null server is enough, as the parser only passes the library on.
    auto library = std::make_shared<CObLibrary>(nullptr, record);
    auto known = [&](uint32_t id) { return id == 3 ? library : nullptr; };
    // Each case breaks one rule. In a 96-byte item, a status at 80 has only 16 bytes left, an
    // object at 40 falls within the status at 32 to 63, and 96 is the first offset past the end.
    struct Case {
        const char* what;
        std::vector<uint8_t> bad;  // after two good items
    } cases[] = {
        {"an item of 31 bytes", [] { auto b = item(3); tapePut(b, 0, 31); return b; }()},
        {"an item longer than what is left", [] { auto b = item(3); tapePut(b, 0, 200); return b; }()},
        {"an unknown library", item(9)},
        {"a running status past the item", [] { auto b = item(3, 1); tapePut(b, 28, 80); return b; }()},
        {"an object inside the running status", [] { auto b = item(3, 1); tapePut(b, 32, 40); return b; }()},
        {"an object past the item", [] { auto b = item(3, 1); tapePut(b, 32, 96); return b; }()},
        {"a policy offset of 0", [] { auto b = item(3, 0); tapePut(b, 52, 0); return b; }()},
        {"a running-status type of 2", item(3, 2)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> all = item(3, 0);
        const auto second = item(0);
        all.insert(all.end(), second.begin(), second.end());
        all.insert(all.end(), c.bad.begin(), c.bad.end());
        // The good item at the end shows that the walk stops: skipping just the bad one would give
        // three details.
        all.insert(all.end(), second.begin(), second.end());
        std::vector<CObTapeDetail> details;
        obTapeDetailsParse(all.data(), static_cast<uint32_t>(all.size()), known, details);
        // Must stop the test on failure, because the lines below index both entries.
        ASSERT_EQ(details.size(), 2u) << c.what;
        EXPECT_EQ(details[0].m_pLibrary, library);
        EXPECT_EQ(details[0].m_ObjectName, u"obj");
        EXPECT_EQ(details[0].m_PolicyName, u"pol");
        EXPECT_TRUE(details[0].m_pRunningStatus);
        EXPECT_EQ(details[1].m_pLibrary, nullptr);
        EXPECT_FALSE(details[1].m_pRunningStatus);
    }
    std::vector<CObTapeDetail> details;
    const auto one = item(3, 1);
    obTapeDetailsParse(one.data(), static_cast<uint32_t>(one.size()), known, details);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].m_ObjectName, u"obj");
    // Type 1 leaves the name empty although the text is in the item.
    EXPECT_EQ(details[0].m_PolicyName, u"");
}

}  // namespace
