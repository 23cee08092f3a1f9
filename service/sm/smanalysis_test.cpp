// The QCache checksum computed from its definition, the name order, the
// merge actions and the choice of region analysis.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/sm/smanalysis.h"
#include "tests/support/krbase_env.h"

namespace {

// Checks the checksum, the merge decision and the region choice with entries built from short
// specs. A Spec goes two ways: entry lays it out as the record the tested code reads, and fieldsOf
// writes the bytes that ought to be summed, which crcByDefinition runs through a CRC without a
// table. When both agree, the table, the field order and the masks are confirmed together. The
// merge tests build their records the same way and pass null for an absent side.
struct Spec {
    std::u16string name;
    uint32_t flags = 0;
    uint32_t attributes = 0x80;
    uint64_t size = 0;
    uint64_t write = 0x01D0000000000000;
    uint64_t change = 0x01D0000000000001;
    uint32_t security = 0x12345678;
};

std::vector<uint8_t> entry(const Spec& s) {
    // The terminator is counted, so "a.txt" has length 6 and the record is sized for six
    // characters.
    const uint16_t length = uint16_t(s.name.size() + 1);
    std::vector<uint8_t> bytes(sfFindResultsSize(length));
    auto* r = reinterpret_cast<sfFindResults*>(bytes.data());
    r->Flags = s.flags;
    r->Attributes = s.attributes;
    // The low half comes first: the cast to 32 bits drops the upper half, and the shift then
    // fetches it.
    r->LastWriteTime = {uint32_t(s.write), uint32_t(s.write >> 32)};
    r->ChangeTime = {uint32_t(s.change), uint32_t(s.change >> 32)};
    r->Size = s.size;
    r->SecInfoChecksum = s.security;
    r->LongName.Type = NTLeafName;
    r->LongName.NameLength = r->LongName.MaximumLength = length;
    std::memcpy(r->LongName.Name, s.name.c_str(), 2 * length);
    return bytes;
}
// The pointer looks into the vector's own storage and is valid only while that vector lives.
const sfFindResults* R(const std::vector<uint8_t>& b) { return reinterpret_cast<const sfFindResults*>(b.data()); }

// The definition: bit by bit, polynomial 0xEDB88320, register from all
// ones, no final complement.
uint32_t crcByDefinition(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        // The register is reflected, so the low bit is the one shifted out and decides whether the
        // polynomial is applied.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return crc;
}
void le(std::vector<uint8_t>& out, uint64_t v, int n) {
    // Lowest byte first: the value 0x81 with n = 4 appends 81 00 00 00.
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
std::vector<uint8_t> fieldsOf(const Spec& s, bool useChangeTime) {
    std::vector<uint8_t> out;
    if (!(s.flags & 0x20)) {
        le(out, s.write, 8);
        if (useChangeTime) le(out, s.change, 8);
        le(out, s.size, 8);
    }
    le(out, s.flags & 0x81, 4);
    le(out, s.attributes & 0x817, 4);
    le(out, s.security, 4);
    for (char16_t c : s.name) le(out, c, 2);
    le(out, 0, 2);  // the terminator counts in NameLength
    return out;
}

uint32_t checksum(const std::vector<Spec>& specs, bool useChangeTime) {
    uint32_t crc = smQCacheChecksumEmpty;
    // The temporary vector from entry lives until the end of this full expression, which covers
    // the call. Keeping the pointer for a later statement would leave it dangling.
    for (const Spec& s : specs) crc = __smQCacheEntryChecksumAdd(crc, R(entry(s)), useChangeTime);
    return crc;
}

TEST(SmChecksum, MatchesTheDefinitionAndItsCases) {
    const Spec file{u"a.txt", 0, 0x80, 70000};
    const Spec folder{u"dir", 0x20, 0x10};
    std::vector<uint8_t> all = fieldsOf(file, false), more = fieldsOf(folder, false);
    // The register is carried from entry to entry, so two entries must give the CRC of their bytes
    // laid end to end.
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(checksum({file, folder}, false), crcByDefinition(all));
    std::vector<uint8_t> withChange = fieldsOf(file, true);
    EXPECT_EQ(checksum({file}, true), crcByDefinition(withChange));
    EXPECT_EQ(checksum({}, false), 0xFFFFFFFFu);

    // Each case changes one thing against `file`; `equal` tells whether the checksum must stay the
    // same despite it.
    struct Case {
        const char* what;
        Spec other;
        bool useChangeTime;
        bool equal;
    } cases[] = {
        {"archive bit only", {u"a.txt", 0, 0x80 | 0x20, 70000}, false, true},
        {"change time, not used", {u"a.txt", 0, 0x80, 70000, file.write, 5}, false, true},
        {"change time, used", {u"a.txt", 0, 0x80, 70000, file.write, 5}, true, false},
        {"case of the name", {u"A.txt", 0, 0x80, 70000}, false, false},
        {"open for writing", {u"a.txt", 0x1, 0x80, 70000}, false, false},
        {"security", {u"a.txt", 0, 0x80, 70000, file.write, file.change, 1}, false, false},
        {"size", {u"a.txt", 0, 0x80, 70001}, false, false},
        {"compressed", {u"a.txt", 0, 0x880, 70000}, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checksum({c.other}, c.useChangeTime) == checksum({file}, c.useChangeTime), c.equal) << c.what;
    // A folder's times and size do not count.
    Spec folder2 = folder;
    folder2.write = 7;
    folder2.size = 4096;
    EXPECT_EQ(checksum({folder2}, true), checksum({folder}, true));
}

class SmMerge : public KrBaseTest {};

TEST_F(SmMerge, ActionsAndOrder) {
    const smoaRegionSettings defaults{FALSE, FALSE, 1u << 20, 25};
    auto decide = [&](const Spec* s, const Spec* d, const smoaRegionSettings& settings = {FALSE, FALSE, 1u << 20, 25}) {
        // Both vectors are named locals so that the records outlive the call below. An absent side
        // gets an empty vector, which is never read.
        std::vector<uint8_t> a = s ? entry(*s) : std::vector<uint8_t>{}, b = d ? entry(*d) : std::vector<uint8_t>{};
        return __smoaActionDecide(s ? R(a) : nullptr, d ? R(b) : nullptr, FALSE, settings, nullptr);
    };
    // `dir` shares the name "f" with the file, so the pair gets past the name order and reaches
    // the folder against file test.
    const Spec f{u"f", 0, 0x80, 100}, g{u"g", 0, 0x80, 100}, dir{u"f", 0x20 | 0x10, 0x10};
    Spec fChanged = f;
    // One tick of write time is enough to make the entries differ. At 100 bytes the file is below
    // the minimum size, so it is sent whole.
    fChanged.write += 1;
    EXPECT_EQ(decide(&f, &f), smoaAdvanceBoth);
    EXPECT_EQ(decide(&f, &fChanged), smoaTransfer);
    EXPECT_EQ(decide(&f, &dir), smoaTransferCollision);
    EXPECT_EQ(decide(&dir, &f), smoaTransferCollision);
    Spec dirChanged = dir;
    dirChanged.security = 9;
    EXPECT_EQ(decide(&dir, &dirChanged), smoaTransferFolder);
    EXPECT_EQ(decide(&f, &g), smoaTransferMissing);
    EXPECT_EQ(decide(&g, &f), smoaDelete);
    EXPECT_EQ(decide(&f, nullptr), smoaTransferMissing);
    EXPECT_EQ(decide(nullptr, &f), smoaDelete);
    // Names compare exactly: "F" sorts before "f" and is another object.
    const Spec upper{u"F", 0, 0x80, 100};
    EXPECT_EQ(decide(&upper, &f), smoaTransferMissing);

    // A source that is empty against three target entries: three deletes.
    std::vector<Spec> target = {{u"a"}, {u"b"}, {u"c"}};
    int deletes = 0;
    for (const Spec& d : target) deletes += decide(nullptr, &d) == smoaDelete;
    EXPECT_EQ(deletes, 3);

    // With the defaults, 2100000 against 2000000 is a change of 4 per cent after rounding down,
    // within the limit of 25, while 2000000 against 1000000 is 50 and is sent whole.
    struct Sizes {
        uint64_t source, target;
        smoaRegionSettings settings;
        smoaAction action;
    } sizes[] = {
        {2100000, 2000000, defaults, smoaRegionAnalysis},
        {2000000, 1000000, defaults, smoaTransfer},
        {1u << 20, (1u << 20) - 10, defaults, smoaTransfer},  // exactly 1 MiB is not above it
        {(1u << 20) + 1, 1u << 20, defaults, smoaRegionAnalysis},
        {2000000, 1000000, {TRUE, FALSE, 1u << 20, 25}, smoaRegionAnalysis},
        {100, 100, {TRUE, FALSE, 1u << 20, 25}, smoaRegionAnalysis},
        {2100000, 2000000, {FALSE, TRUE, 1u << 20, 25}, smoaTransfer},
        {2000000, 1500000, defaults, smoaRegionAnalysis},  // 25 % exactly
    };
    for (const Sizes& c : sizes) {
        // The target's write time of 1 makes the pair differ even where the sizes are equal, as
        // with 100 and 100. Otherwise the answer would be smoaAdvanceBoth.
        Spec s{u"x", 0, 0x80, c.source}, d{u"x", 0, 0x80, c.target, 1};
        EXPECT_EQ(decide(&s, &d, c.settings), c.action) << c.source << " " << c.target;
    }
    // A target entry marked 0x80 is always sent whole.
    Spec s{u"x", 0, 0x80, 2100000}, d{u"x", 0x80, 0x80, 2000000, 1};
    // The first row above has the same sizes and gives region analysis, so the 0x80 flag alone
    // makes the difference here.
    EXPECT_EQ(decide(&s, &d), smoaTransfer);
}

}  // namespace
