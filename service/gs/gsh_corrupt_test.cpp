// Damaged table files: every field read from a file is checked before use,
// and each kind of damage gives its designed error, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/gs/gsea.h"
#include "platform/text/krtext.h"
#include "service/gs/gsh.h"
#include "tests/support/krbase_env.h"

namespace {

// Binary mode keeps the bytes just as they are on disk, so the fixed offsets below hold for the
// string. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the value from the highest byte down: 48 41 53 48 in the file gives 0x48534148. The cast
// to uint8_t keeps a byte of 0x80 or more from being sign-extended over the bytes already
// gathered.
uint32_t get32(const std::string& f, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(f[at + i]);
    return v;
}
// Overwrites four bytes in place, low byte first. The string never grows, so at + 3 must lie
// inside it.
void put32(std::string& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
}
// Touches two bytes only, so that changing the key size at 8 leaves the data size at 10 as it was.
void put16(std::string& f, size_t at, uint16_t v) {
    f[at] = static_cast<char>(v);
    f[at + 1] = static_cast<char>(v >> 8);
}

// Header offsets.
enum : size_t {
    // These must agree with headerEncode. The fields from 8 to 14 are 16 bits wide and need put16;
    // the others take put32. The total key count at 20 has no name because no case changes it.
    kCheck1 = 0, kVersion = 4, kKeySize = 8, kDataSize = 10, kPerBucket = 12, kDepth = 14, kBucketCount = 16,
    kNextFree = 24, kLastUsed = 28, kDirOffset = 32, kKeyType = 36, kStoreType = 40, kCheck2 = 44,
};

// The good table: UINT32 keys and data, 2 keys per bucket, keys 0..59
// added and 0..29 deleted again, so that it has a deep directory and a
// free list. A bucket is 2 x 8 + 24 = 40 bytes.
constexpr uint32_t kBucketBytes = 40;
// Takes the directory offset from the image itself. With 30 buckets made it is 48 + 40 x 31 =
// 1288, which leaves one bucket's gap, and cell 2 is at 1296.
size_t cellAt(const std::string& f, uint32_t cell) { return get32(f, kDirOffset) + 4 * size_t{cell}; }
// Bucket numbers start at 1: bucket 1 is at 48, bucket 3 at 128. Number 0 means no bucket and must
// not be passed. A table with another bucket size may ask only for bucket 1.
size_t bucketAt(uint32_t number) { return 48 + size_t{number - 1} * kBucketBytes; }
// The low byte of the depth is enough, as the loader refuses depths of 31 and more. Depth 4 gives
// 16 cells.
uint32_t cells(const std::string& f) { return 1u << static_cast<uint8_t>(f[kDepth]); }

// One damage and the error it must give. An empty text accepts whatever text comes with the code.
struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    uint32_t code;
    const char* text;  // start of the DatasetText
};

// tableLoad stops at its first failed check, so a damage must pass all checks before the one it
// aims at. Key size 5 is enough for a UINT32 key, but makes a bucket 2 x 9 + 24 = 42 bytes, so the
// stored directory offset no longer fits. Damaged buckets and free lists pass the load and are
// found when a bucket is read or taken.
const Case kCases[] = {
    {"empty file", [](std::string& f) { f.clear(); }, gshErrorInconsistent, "bad header checkfield (0,0; requires 48534148)"},
    {"header cut short", [](std::string& f) { f.resize(20); }, gshErrorInconsistent, "bad header checkfield (0,0;"},
    {"first check field", [](std::string& f) { put32(f, kCheck1, 0x48534149); }, gshErrorInconsistent,
     "bad header checkfield (48534149,48534148; requires 48534148)"},
    {"second check field", [](std::string& f) { put32(f, kCheck2, 0); }, gshErrorInconsistent,
     "bad header checkfield (48534148,0;"},
    {"version", [](std::string& f) { put32(f, kVersion, 3); }, gshErrorVersion, ""},
    {"key type of memory tables", [](std::string& f) { put32(f, kKeyType, TypeREFSTR); }, gshErrorInconsistent,
     "unknown key type 4"},
    {"key type unknown", [](std::string& f) { put32(f, kKeyType, 99); }, gshErrorInconsistent, "unknown key type 99"},
    {"key size below the key type's", [](std::string& f) { put16(f, kKeySize, 2); }, gshErrorInconsistent,
     "bad header fields (key size)"},
    {"key size mismatching the buckets", [](std::string& f) { put16(f, kKeySize, 5); }, gshErrorInconsistent,
     "bad header fields (directory offset)"},
    {"no keys per bucket", [](std::string& f) { put16(f, kPerBucket, 0); }, gshErrorInconsistent,
     "bad header fields (bucket size)"},
    {"bucket size past 32 bits", [](std::string& f) {
         // (65535 + 65535) x 32769 + 24 is 65558 when cut to 32 bits.
         put16(f, kKeySize, 0xFFFF), put16(f, kDataSize, 0xFFFF), put16(f, kPerBucket, 32769);
     }, gshErrorInconsistent, "bad header fields (bucket size)"},
    {"directory depth too large", [](std::string& f) { put16(f, kDepth, 31); }, gshErrorInconsistent,
     "bad header fields (directory depth)"},
    {"directory depth one more", [](std::string& f) { put16(f, kDepth, static_cast<uint16_t>(f[kDepth] + 1)); },
     gshErrorInconsistent, "bad header fields (directory offset)"},
    {"store type of memory tables", [](std::string& f) { put32(f, kStoreType, StoreTypeRAM); }, gshErrorInconsistent,
     "bad header fields (store type)"},
    {"no bucket", [](std::string& f) { put32(f, kLastUsed, 0); }, gshErrorInconsistent, "bad header fields (bucket numbers)"},
    {"more live buckets than made", [](std::string& f) { put32(f, kBucketCount, get32(f, kLastUsed) + 1); },
     gshErrorInconsistent, "bad header fields (bucket numbers)"},
    {"live buckets not those of the directory", [](std::string& f) { put32(f, kBucketCount, get32(f, kBucketCount) - 1); },
     gshErrorInconsistent, "bad header fields (bucket count)"},
    {"free list beyond the buckets", [](std::string& f) { put32(f, kNextFree, get32(f, kLastUsed) + 1); },
     gshErrorInconsistent, "bad header fields (bucket numbers)"},
    {"last bucket far beyond the file", [](std::string& f) { put32(f, kLastUsed, 0xFFFFFFF0u); }, gshErrorInconsistent,
     "bad header fields (directory offset)"},
    {"directory beyond the file", [](std::string& f) { f.resize(f.size() - 2); }, gshErrorInconsistent,
     "bad header fields (directory offset)"},
    {"directory offset moved", [](std::string& f) { put32(f, kDirOffset, get32(f, kDirOffset) + 4); },
     gshErrorInconsistent, "bad header fields (directory offset)"},
    {"directory cell 0", [](std::string& f) { put32(f, cellAt(f, 1), 0); }, gshErrorBucketRange, ""},
    {"directory cell beyond the buckets", [](std::string& f) { put32(f, cellAt(f, 0), get32(f, kLastUsed) + 1); },
     gshErrorBucketRange, ""},
    {"directory run of three cells", [](std::string& f) {
         // With 16 cells, cells 1 to 14 now name one bucket: a run of 14, neither a power of two
         // nor aligned.
         for (uint32_t c = 1; c + 1 < cells(f); ++c) put32(f, cellAt(f, c), get32(f, cellAt(f, 1)));
         // Cell 0 becomes a run of its own, which passes, so the error comes from the run starting
         // at cell 1.
         put32(f, cellAt(f, 0), get32(f, cellAt(f, cells(f) - 1)));
     }, gshErrorInconsistent, "bad directory (bucket"},
    {"bucket check field", [](std::string& f) { put32(f, bucketAt(get32(f, cellAt(f, 0))), 0x12345678); },
     gshErrorInconsistent, "bad record checkfield (12345678 found; requires 48534148)"},
    {"live bucket marked free", [](std::string& f) { f[bucketAt(get32(f, cellAt(f, 0))) + 4] = 0; }, gshErrorInconsistent,
     "bad free list; block free when should be used"},
    {"bucket key count above keys per bucket", [](std::string& f) { put32(f, bucketAt(get32(f, cellAt(f, 0))) + 16, 3); },
     gshErrorInconsistent, "bad bucket"},
    {"bucket deeper than the directory", [](std::string& f) { put32(f, bucketAt(get32(f, cellAt(f, 0))) + 12, 40); },
     gshErrorInconsistent, "bad bucket"},
    {"free list into a live bucket", [](std::string& f) { put32(f, kNextFree, get32(f, cellAt(f, 0))); },
     gshErrorInconsistent, "bad free list; block used when should be free"},
    {"free bucket check field", [](std::string& f) { put32(f, bucketAt(get32(f, kNextFree)), 0); }, gshErrorInconsistent,
     "bad record checkfield (0 found;"},
};

class HashCorrupt : public KrBaseTest {};

// Opens the table, reads every key, scans it, adds keys (splits take
// buckets from the free list) and frees it; the first error is returned.
uint32_t exercise(const std::u16string& file, std::string& text) {
    // Declared outside TRY so that the cleanup after END can see it. It is null if gshOpen throws,
    // and std::exchange nulls it before gshFree runs, so no handle is freed twice.
    __gshHandle h = nullptr;
    uint32_t code = 0;
    // Opening meets header and directory damage, lookups and the scan read the buckets, and only
    // adding takes buckets from the free list. The guard ends a scan that a damaged table would
    // keep going.
    TRY {
        h = gshOpen(file.c_str());
        for (uint32_t k = 0; k < 60; ++k) gshKeyExists(h, &k);
        __gshScanHandle scan = gshKeyScanNew(h);
        for (int guard = 0; guard < 1000 && gshKeyScanNext(scan, nullptr); ++guard) {
        }
        gshKeyScanFree(scan);
        for (uint32_t k = 100; k < 160; ++k) gshKeyAdd(h, &k, &k);
        gshFree(std::exchange(h, nullptr));
    } CATCH {
        code = CATCH_CODE;
        auto* p = static_cast<const char16_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaDatasetText));
        text = p ? kr::toOs(p) : "";
    } END
    if (h) krtest::thrownBy([&] { gshFree(h); });
    // Still the first error: one thrown while freeing the leftover handle does not replace it.
    return code;
}

TEST_F(HashCorrupt, EachDamageGivesItsError) {
    const std::u16string file = kr::fromOs(root() + "/damaged.000");
    // Sizes and keys per bucket must stay in step with kBucketBytes.
    __gshHandle h = gshNew(TypeUINT32, 4, 4, 2, StoreTypeFILE, file.c_str());
    for (uint32_t k = 0; k < 60; ++k) gshKeyAdd(h, &k, &k);
    // The 30 keys left need at least 15 buckets at two each, and so at least 16 directory cells.
    for (uint32_t k = 0; k < 30; ++k) gshKeyDelete(h, &k);
    // Changed buckets, the header and the directory wait in memory for a flush, so the file is
    // read back only after this.
    gshFree(h);
    const std::string good = slurp(kr::toOs(file));
    ASSERT_GE(cells(good), 8u);
    // The free list cases look up this bucket, and number 0 would wrap in bucketAt.
    ASSERT_NE(get32(good, kNextFree), 0u);
    std::string text;
    // The undamaged file must pass every step, or a case's error might not come from its damage.
    // This run also adds keys to the file, which is why the good bytes were taken before it.
    ASSERT_EQ(exercise(file, text), 0u) << text;

    for (const Case& c : kCases) {
        std::string bad = good;
        c.damage(bad);
        krtest::writeFile(kr::toOs(file), bad);
        // exercise sets the text only when something is thrown, so an earlier case's text would
        // otherwise remain.
        text.clear();
        EXPECT_EQ(exercise(file, text), c.code) << c.what << ": " << text;
        // Only the beginning is compared, since bucket and cell numbers further on depend on the
        // table's layout.
        EXPECT_EQ(text.substr(0, std::strlen(c.text)), c.text) << c.what;
    }
}

// A string key that fills its whole key part (no terminating zero, as
// only a damaged file holds) is read within the key part: hashing,
// comparing, dumping and a rebuild never read past the entry.
TEST_F(HashCorrupt, StringKeysWithoutTheirZeroStayInTheirEntry) {
    const std::u16string file = kr::fromOs(root() + "/strings.000");
    // A key part of 8 bytes holds three UTF-16 characters and the zero.
    __gshHandle h = gshNew(TypeCHARPZ, 8, 0, 1, StoreTypeFILE, file.c_str());
    gshKeyAdd(h, u"abc", nullptr);
    gshFree(h);
    std::string f = slurp(kr::toOs(file));
    // The one bucket's one entry: "abcd" with no room for the zero.
    const size_t entry = bucketAt(get32(f, cellAt(f, 0))) + 20;
    // Bytes 6 and 7 held the zero. The high byte of 'd' is 0 as well, so one byte is enough.
    f[entry + 6] = 'd';
    krtest::writeFile(kr::toOs(file), f);

    gshHashMaskSet(0);  // every key in one bucket: adding rebuilds
    h = gshOpen(file.c_str());
    // The longer key shares all four stored characters and must still not match.
    EXPECT_FALSE(gshKeyExists(h, u"abcdX"));
    EXPECT_TRUE(gshKeyExists(h, u"abcd"));
    // Run only for its reads; whatever it throws is not checked.
    krtest::thrownBy([&] { __gshBucketDump(nullptr, h, 0); });
    // The rebuild copies "abcd", which no longer fits with its zero.
    EXPECT_EQ(krtest::thrownBy([&] { gshKeyAdd(h, u"x", nullptr); }), gshErrorKeyType);
    // The mask belongs to no handle, so 0 would carry over to tables used later in the process.
    gshHashMaskSet(0xFFFFFFFFu);
    // The rebuild was broken off by an error, so one from freeing the table is ignored.
    krtest::thrownBy([&] { gshFree(h); });
}

}  // namespace
