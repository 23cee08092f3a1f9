// Hash tables: growth and shrinking with every key locatable, file tables
// across reopen, scans, collisions, the console commands and a committed
// golden table file. Damaged files: gsh_corrupt_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/cp/cp_standin.h"
#include "tests/support/commands.h"
#include "base/gs/gsea.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"
#include "service/gs/gsh.h"
#include "service/gs/gsh_test_dump.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

std::u16string u16(const std::string& s) { return kr::fromOs(s); }

// The code `f` throws, and the text attached to it as `field`.
template <class F>
uint32_t thrownWith(F f, KRgseaFieldID field, std::string& text) {
    // Stays 0 when `f` returns normally, so a test expecting an error code fails on a missing
    // throw; `text` is then left as the caller passed it.
    uint32_t code = 0;
    TRY {
        f();
    } CATCH {
        code = CATCH_CODE;
        auto* p = static_cast<const char16_t*>(gseaInfoFieldIDGet(nullptr, TRUE, field));
        text = p ? kr::toOs(p) : "";
    } END
    return code;
}

// Fixture for the table tests; HashCommands builds on it. Each test works under root(), and path()
// turns a plain name into a UTF-16 path there.
class Hash : public KrBaseTest {
protected:
    // A small journal for the tests of journal tables.
    std::string settings() override { return "[File Journal]\nJournalInitialEntries=4\nJournalInitialSize=0\n"; }
    void TearDown() override {
        // The hash mask outlives a single table: the collision test and the OverflowTest command
        // narrow it to 3. Without this reset, later tests in the same process would hash into four
        // values.
        gshHashMaskSet(0xFFFFFFFFu);
        KrBaseTest::TearDown();
    }
    std::u16string path(const char* name) { return u16(root() + "/" + name); }
};

// Never 0 for the keys used here (key 0 gives 1), so a lookup that leaves the zeroed receiving
// variable untouched cannot pass as a match.
uint64_t dataOf(uint32_t k) { return uint64_t{k} * 7 + 1; }

// Adds keys 0..n-1 (data dataOf(k)): the directory doubles many times.
// Then deletes them in four rounds; after each every remaining key still
// locates with its data while the table merges and halves, and at the end
// it is one bucket at depth 0 again.
void growAndShrink(__gshHandle h, uint32_t n) {
    // `n` must be large enough for the depth check below. The ASSERT macros return only from this
    // helper, so a caller still goes on to its next statement after a fatal failure here.
    for (uint32_t k = 0; k < n; ++k) {
        uint64_t d = dataOf(k);
        gshKeyAdd(h, &k, &d);
    }
    EXPECT_EQ(h->HashInfo.TotalKeys, n);
    // Depth 8 has 256 cells, so at four keys per bucket it holds at most 1024 keys. Both callers
    // add more (2000 and 3000), which forces depth 9 or above.
    EXPECT_GE(h->HashInfo.DirectoryDepth, 9);
    uint16_t depth = h->HashInfo.DirectoryDepth;
    // Five passes for four deletions: pass 0 checks the full table, and pass 4 deletes nothing but
    // confirms that the last group is gone.
    for (uint32_t round = 0; round <= 4; ++round) {
        for (uint32_t k = 0; k < n; ++k) {
            // Pass r deletes the keys with k % 4 == r after its checks. In pass 2, for example,
            // keys 0, 1, 4 and 5 must be missing while 2, 3, 6 and 7 must still locate.
            if (k % 4 < round) {
                ASSERT_FALSE(gshKeyExists(h, &k)) << k;
                continue;
            }
            uint64_t d = 0;
            // Copied rather than read through a uint64_t pointer: an entry is 4 + 8 = 12 bytes, so
            // the data of neighbouring entries cannot all be aligned to 8.
            std::memcpy(&d, gshKeyLocate(h, &k), 8);
            ASSERT_EQ(d, dataOf(k)) << k << " in round " << round;
        }
        // Deleting may halve the directory but must never deepen it; pass 0 merely compares the
        // depth with itself.
        EXPECT_LE(h->HashInfo.DirectoryDepth, depth);
        depth = h->HashInfo.DirectoryDepth;
        if (round < 4)
            for (uint32_t k = round; k < n; k += 4) gshKeyDelete(h, &k);
    }
    EXPECT_EQ(h->HashInfo.TotalKeys, 0u);
    EXPECT_EQ(h->HashInfo.DirectoryDepth, 0);
    EXPECT_EQ(h->HashInfo.BucketCount, 1u);
}

TEST_F(Hash, MemoryTableGrowsAndShrinksBack) {
    __gshHandle h = gshNew(TypeUINT32, 4, 8, 4, StoreTypeRAM, nullptr);
    growAndShrink(h, 3000);
    gshFree(h);
}

// Plain table files and journal table files (through the file layer).
TEST_F(Hash, FileTableGrowsShrinksAndReusesFreedBuckets) {
    for (uint32_t store : {StoreTypeFILE, StoreTypeJOURNAL}) {
        SCOPED_TRACE(store);
        // The journal layer has to be up before the table file is created, and it is taken down
        // only after the last gshFree of this pass.
        if (store == StoreTypeJOURNAL) dsfjInitializeAt({u16(root() + "/journal"), {u16(root())}});
        std::u16string file = path(store == StoreTypeFILE ? "grow.000" : "grow.DSS000");
        __gshHandle h = gshNew(TypeUINT32, 4, 8, 4, store, file.c_str());
        growAndShrink(h, 2000);
        uint32_t lastUsed = h->HashInfo.LastUsedBucket;
        // A non-zero NextFreeBucket shows that shrinking left at least one freed bucket in the
        // file for the next additions to take.
        EXPECT_NE(h->HashInfo.NextFreeBucket, 0u);
        // Forty keys at four per bucket need at least ten buckets, so the additions must split the
        // single remaining bucket several times and really draw on the freed ones.
        for (uint32_t k = 0; k < 40; ++k) {
            uint64_t d = dataOf(k);
            gshKeyAdd(h, &k, &d);
        }
        EXPECT_EQ(h->HashInfo.LastUsedBucket, lastUsed) << "freed buckets are taken before the file grows";
        gshFree(h);

        // gshOpen gets nothing but the name, so the store type and the key count checked next must
        // be recovered without help from the caller.
        h = gshOpen(file.c_str());
        EXPECT_EQ(h->HashInfo.StoreType, store);
        EXPECT_EQ(h->HashInfo.TotalKeys, 40u);
        for (uint32_t k = 0; k < 40; ++k) {
            uint64_t d = 0;
            std::memcpy(&d, gshKeyLocate(h, &k), 8);
            EXPECT_EQ(d, dataOf(k));
        }
        gshFree(h);
        if (store == StoreTypeJOURNAL) dsfjDeinitialize();
    }
}

TEST_F(Hash, FileTableSurvivesReopenAfterManyDoublings) {
    std::u16string file = path("big");
    __gshHandle h = gshNew(TypeUINT32, 4, 8, 6, StoreTypeFILE, file.c_str());
    for (uint32_t k = 0; k < 3000; ++k) {
        uint64_t d = dataOf(k);
        gshKeyAdd(h, &k, &d);
    }
    gshFree(h);
    h = gshOpen(file.c_str());
    // At six keys per bucket, depth 8 holds at most 256 * 6 = 1536 keys, so 3000 keys need more
    // than this bound asks for. It is checked after the reopen, on the directory as loaded.
    EXPECT_GE(h->HashInfo.DirectoryDepth, 8);
    for (uint32_t k = 0; k < 3000; ++k) {
        uint64_t d = 0;
        std::memcpy(&d, gshKeyLocate(h, &k), 8);
        ASSERT_EQ(d, dataOf(k));
    }
    uint32_t missing = 5000;
    // gshKeyLocate reports a missing key by throwing, whereas gshKeyFind returns null for one.
    EXPECT_EQ(thrownBy([&] { gshKeyLocate(h, &missing); }), gshErrorKeyMissing);
    gshFree(h);
}

// Four hash values and 8 keys per bucket: 100 keys fit only by rebuilding
// with doubled buckets, in memory and in a file (through "<name>.TMP").
TEST_F(Hash, CollisionsRebuildWithDoubledBuckets) {
    for (bool file : {false, true}) {
        // Set before the table exists, so that every key is hashed under the same mask. Changing
        // it while a table holds keys would send lookups to other cells.
        gshHashMaskSet(3);
        std::u16string name = path("coll.000");
        __gshHandle h = gshNew(TypeUINT32, 4, 8, 8, file ? StoreTypeFILE : StoreTypeRAM,
                               file ? name.c_str() : nullptr);
        for (uint32_t k = 0; k < 100; ++k) {
            uint64_t d = dataOf(k);
            gshKeyAdd(h, &k, &d);
        }
        // By the pigeonhole principle one of the four hash values gets at least 25 of the 100
        // keys. Keys with equal hashes cannot be split apart, so their bucket must grow 8, 16, 32.
        EXPECT_GE(h->HashInfo.KeysPerBucket, 32);
        for (uint32_t k = 0; k < 100; ++k) {
            uint64_t d = 0;
            std::memcpy(&d, gshKeyLocate(h, &k), 8);
            ASSERT_EQ(d, dataOf(k)) << k;
        }
        // Key 7 went in early and has been carried through the rebuilds; adding it again must
        // still be refused as a duplicate. The same handle `h` stays in use throughout.
        uint32_t k = 7;
        uint64_t d = 0;
        EXPECT_EQ(thrownBy([&] { gshKeyAdd(h, &k, &d); }), gshErrorKeyExists);
        gshFree(h);
        if (file) {
            // The temporary name replaces the extension: "coll.000" is rebuilt through "coll.TMP",
            // which must not be left behind.
            EXPECT_FALSE(std::filesystem::exists(root() + "/coll.TMP"));
            h = gshOpen(name.c_str());
            EXPECT_EQ(h->HashInfo.TotalKeys, 100u);
            gshFree(h);
        }
    }
}

TEST_F(Hash, StringKeysCompareByType) {
    // The key size counts bytes, so 32 bytes give room for 16 UTF-16 units. The two reference
    // types take size 0 here and are tried in memory tables only.
    __gshHandle plain = gshNew(TypeCHARPZ, 32, 4, 4, StoreTypeRAM, nullptr);
    __gshHandle ref = gshNew(TypeREFSTR, 0, 4, 4, StoreTypeRAM, nullptr);
    __gshHandle exact = gshNew(TypeREFSTREXACT, 0, 4, 1, StoreTypeRAM, nullptr);
    // Static storage keeps the strings alive longer than the tables, which matters for key types
    // that refer to a string.
    static const char16_t* names[] = {u"Alpha", u"beta", u"Gamma"};
    uint32_t d = 5;
    for (const char16_t* n : names) {
        gshKeyAdd(plain, n, &d);
        gshKeyAdd(ref, n, &d);
        gshKeyAdd(exact, n, &d);
    }
    EXPECT_TRUE(gshKeyExists(ref, u"ALPHA"));
    // Exact references: case counts, and growth (one key per bucket) keeps
    // every key locatable.
    EXPECT_FALSE(gshKeyExists(exact, u"ALPHA"));
    // Under exact comparison "ALPHA" is a second key beside "Alpha", not a duplicate. Deleting
    // "Alpha" below must therefore leave it in place.
    gshKeyAdd(exact, u"ALPHA", &d);
    for (const char16_t* n : names) EXPECT_TRUE(gshKeyExists(exact, n));
    EXPECT_TRUE(gshKeyExists(exact, u"ALPHA"));
    gshKeyDelete(exact, u"Alpha");
    EXPECT_TRUE(gshKeyExists(exact, u"ALPHA"));
    // Reference keys are refused for file tables with gshErrorKeyType, even with a non-zero key
    // size; the same holds for TypeREFSTR below.
    EXPECT_EQ(thrownBy([&] { gshNew(TypeREFSTREXACT, 8, 4, 4, StoreTypeFILE, path("x").c_str()); }), gshErrorKeyType);
    gshFree(exact);
    // TypeCHARPZ compares case too, unlike TypeREFSTR, which found "Alpha" under "ALPHA" above.
    EXPECT_FALSE(gshKeyExists(plain, u"ALPHA"));
    EXPECT_TRUE(gshKeyExists(plain, u"Alpha"));
    EXPECT_EQ(gshKeyFind(plain, u"nothing"), nullptr);
    // The key has 41 characters against room for 16. It must be rejected rather than cut, since
    // two long keys could otherwise become one.
    EXPECT_EQ(thrownBy([&] { gshKeyAdd(plain, u"a key much longer than sixteen characters", &d); }),
              gshErrorKeyType);
    EXPECT_EQ(thrownBy([&] { gshNew(TypeREFSTR, 8, 4, 4, StoreTypeFILE, path("r").c_str()); }), gshErrorKeyType);
    std::string value;
    // The error carries the offending key as text in the KRgseaKeyValue field, so a log can name
    // it.
    EXPECT_EQ(thrownWith([&] { gshKeyDelete(plain, u"gone"); }, KRgseaKeyValue, value), gshErrorKeyMissing);
    EXPECT_EQ(value, "gone");
    gshFree(plain);
    gshFree(ref);
}

TEST_F(Hash, ScanVisitsEveryKeyOnce) {
    for (bool file : {false, true}) {
        std::u16string name = path("scan");
        __gshHandle h = gshNew(TypeUINT32, 4, 8, 4, file ? StoreTypeFILE : StoreTypeRAM,
                               file ? name.c_str() : nullptr);
        for (uint32_t k = 0; k < 500; ++k) {
            uint64_t d = dataOf(k);
            gshKeyAdd(h, &k, &d);
        }
        std::set<uint32_t> seen;
        __gshScanHandle scan = gshKeyScanNew(h);
        const void* key = nullptr;
        // The bound of 1000, twice the key count, ends the test even if the scan never returns
        // null. Null data is the normal end of a scan.
        for (int guard = 0; guard < 1000; ++guard) {
            void* data = gshKeyScanNext(scan, &key);
            if (!data) break;
            uint32_t k;
            uint64_t d;
            std::memcpy(&k, key, 4);
            std::memcpy(&d, data, 8);
            EXPECT_EQ(d, dataOf(k));
            // insert() reports false for a key already seen, which catches a bucket visited twice
            // through two directory cells.
            EXPECT_TRUE(seen.insert(k).second) << k;
        }
        // The scan belongs to the table, so it is released before gshFree.
        gshKeyScanFree(scan);
        EXPECT_EQ(seen.size(), 500u);
        gshFree(h);
    }
}

// Many kept locates on a file table never exhaust the 16 cache slots.
TEST_F(Hash, LocatesReleaseTheKeptBucket) {
    // Two keys per bucket spread 200 keys over at least 100 buckets, far more than the cache has
    // slots.
    __gshHandle h = gshNew(TypeUINT32, 4, 8, 2, StoreTypeFILE, path("pins").c_str());
    for (uint32_t k = 0; k < 200; ++k) {
        uint64_t d = dataOf(k);
        gshKeyAdd(h, &k, &d);
    }
    // Nothing here releases a bucket explicitly; each locate has to let go of the one kept by the
    // locate before it.
    for (uint32_t k = 0; k < 200; ++k) {
        auto* d = static_cast<uint8_t*>(gshKeyLocate(h, &k));
        // Byte 7 is zero beforehand on a little-endian machine, since the largest value, 199 * 7 +
        // 1 = 1394, fills only two bytes. Finding 0x5A after the reopen thus proves the write
        // reached the file.
        d[7] = 0x5A;
        // Takes only the handle and so refers to the bucket of the latest locate; another locate
        // in between would mark the wrong one.
        gshKeyDirty(h);
    }
    gshFree(h);
    h = gshOpen(path("pins").c_str());
    for (uint32_t k = 0; k < 200; ++k) EXPECT_EQ(static_cast<uint8_t*>(gshKeyLocate(h, &k))[7], 0x5A);
    gshFree(h);
}

// Reads in binary mode so that bytes compare exactly. A file that cannot be opened yields an empty
// string.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- console commands ----

class HashCommands : public Hash, protected krtest::CommandRunner {
protected:
    // The base fixture comes first, then the commands are registered. A fatal failure in SetUp
    // makes googletest skip the test body.
    void SetUp() override {
        Hash::SetUp();
        gshInitialize();
        // The commands take table handles: gsh.h must be among the type
        // dictionary's headers.
        ASSERT_TRUE(cpStandInSyntaxGet(u"gsh\\New").has_value()) << "commands not registered";
    }
};

TEST_F(HashCommands, AddLocateDumpAndDelete) {
    auto* h = reinterpret_cast<void*>(run(u"gsh\\New", {{u"KeyType", uint64_t{1}}, {u"KeySize", uint64_t{4}},
                                                       {u"DataSize", uint64_t{4}}, {u"KeysPerBucket", uint64_t{2}}}));
    ASSERT_NE(h, nullptr);
    for (uint64_t k : {10, 20, 30})
        run(u"gsh\\KeyAdd", {{u"Handle", h}, {u"KeyValue", k}, {u"KeyDataType", uint64_t{1}}, {u"KeyData", k + 1}});
    EXPECT_EQ(run(u"gsh\\KeyLocate", {{u"Handle", h}, {u"KeyValue", uint64_t{20}}, {u"KeyDataType", uint64_t{1}}}),
              21u);
    EXPECT_EQ(output(u"gsh\\KeyAdd", {{u"Handle", h}, {u"KeyValue", uint64_t{1}}, {u"KeyDataType", uint64_t{7}},
                                      {u"KeyData", uint64_t{1}}}),
              "Unknown KeyDataType (7); only 0 (VOIDP) and 1 (UINT32) allowed\n");
    // The total of three also shows that the rejected KeyAdd with type 7 stored nothing.
    std::string dump = output(u"gsh\\DirectoryDump", {{u"Handle", h}});
    EXPECT_NE(dump.find("Key type: UINT32, Key size: 4, Data size: 4, Keys per bucket: 2\n"), std::string::npos);
    EXPECT_NE(dump.find("Total keys: 3, Next free: 0\n"), std::string::npos);
    uint32_t key = 10;
    auto* table = static_cast<__gshHandle>(h);
    // BucketDump wants a directory cell, not a key, so the cell is computed with the table's own
    // hash and current depth. The expected bytes 0b 00 00 00 are 10 + 1 in little-endian order.
    uint32_t cell = __gshAddressGenerate(__gshHashGenerate(table, &key), table->HashInfo.DirectoryDepth);
    EXPECT_NE(output(u"gsh\\BucketDump", {{u"Handle", h}, {u"DirectoryCell", uint64_t{cell}}})
                  .find("Key 10, Data 0b 00 00 00 \n"),
              std::string::npos);
    EXPECT_EQ(run(u"gsh\\AddressGenerate", {{u"Handle", h}, {u"KeyValue", uint64_t{10}}, {u"Depth", uint64_t{3}}}),
              __gshAddressGenerate(__gshHashGenerate(table, &key), 3));
    run(u"gsh\\KeyDelete", {{u"Handle", h}, {u"KeyValue", uint64_t{20}}});
    EXPECT_EQ(thrownBy([&] {
                  run(u"gsh\\KeyLocate", {{u"Handle", h}, {u"KeyValue", uint64_t{20}}, {u"KeyDataType", uint64_t{1}}});
              }),
              gshErrorKeyMissing);
    // Done after the last lookup, because the new mask changes where existing keys hash to.
    // Without an argument the command only prints the mask.
    run(u"gsh\\OverflowTest", {{u"HashMask", uint64_t{3}}});
    EXPECT_EQ(output(u"gsh\\OverflowTest", {}), "Hash mask is 3\n");
    run(u"gsh\\Free", {{u"Handle", h}});
    // A freed handle must produce a message on the screen, not an exception.
    EXPECT_NE(output(u"gsh\\Flush", {{u"Handle", h}}).find("is not a live hash table"), std::string::npos);
}

TEST_F(HashCommands, FileNamesAreNeverCut) {
    // A cut name would open, create or delete another file.
    const std::u16string tooLong = path(std::string(300, 'n').c_str());
    EXPECT_EQ(output(u"gsh\\Delete", {{u"Filename", tooLong}}), "File name longer than 259 characters\n");
    EXPECT_EQ(run(u"gsh\\Open", {{u"Filename", tooLong}}), 0u);
    // New has a tighter limit than Open and Delete; 81 characters is the first length over it.
    EXPECT_EQ(output(u"gsh\\New", {{u"KeyType", uint64_t{1}}, {u"KeySize", uint64_t{4}}, {u"DataSize", uint64_t{4}},
                                    {u"KeysPerBucket", uint64_t{2}}, {u"Filename", std::u16string(81, u'x')}}),
              "File name longer than 80 characters\n");
}

// ---- golden file ----

// The committed table holds the keys "k0".."k11" but "k5" (TypeCHARPZ,
// key size 8, data 4 bytes: the key's number, 3 keys per bucket): a
// change to the hash or the addressing that would orphan existing files
// shows here. Regenerate with GSH_GOLDEN_WRITE=1 only when the format is
// meant to change.
TEST_F(Hash, GoldenFileReadsAsCommitted) {
    const std::string dir = GSH_TESTDATA;
    // Any value of the variable switches this on, even "0", since only its presence is tested.
    // Keys go in before "k5" is deleted, and gshFree completes the file before it is copied.
    if (std::getenv("GSH_GOLDEN_WRITE")) {
        __gshHandle h = gshNew(TypeCHARPZ, 8, 4, 3, StoreTypeFILE, u16(dir + "/golden.hsh").c_str());
        for (uint32_t i = 0; i < 12; ++i) gshKeyAdd(h, kr::format(u"k%u", i).c_str(), &i);
        gshKeyDelete(h, u"k5");
        gshFree(h);
    }
    // The test opens a copy, so the committed file stays untouched whatever the table code writes.
    std::string copy = root() + "/golden.hsh";
    std::filesystem::copy_file(dir + "/golden.hsh", copy);
    __gshHandle h = gshOpen(u16(copy).c_str());
    std::string dump = gshDumpText(h);
    for (uint32_t i = 0; i < 12; ++i) {
        void* d = gshKeyFind(h, kr::format(u"k%u", i).c_str());
        if (i == 5) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_NE(d, nullptr) << i;
            EXPECT_EQ(std::memcmp(d, &i, 4), 0);
        }
    }
    // Closed before the comparison, so that anything written on close would show up as a
    // difference.
    gshFree(h);
    EXPECT_EQ(slurp(copy), slurp(dir + "/golden.hsh")) << "reading changed nothing in the file";
    // In a regenerating run the dump is written just before it is compared, so the next check
    // proves something only in ordinary runs.
    if (std::getenv("GSH_GOLDEN_WRITE")) krtest::writeFile(dir + "/golden.dump", dump);
    EXPECT_EQ(dump, slurp(dir + "/golden.dump"));
}

}  // namespace
