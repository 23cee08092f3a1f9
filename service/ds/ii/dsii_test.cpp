// Key indexes: keys of both types across reopen, the errors for present
// and absent keys, the five indexes of one dataset, refused files, threads
// sharing one index and committed golden index files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/pi/pit.h"
#include "service/ds/ii/dsii_test_support.h"
#include "service/gs/gsh_test_dump.h"

using krtest::thrownBy;
using namespace dsiitest;

TEST_F(Dsii, KeysOfEachTypeSurviveReopenWithDesignedErrors) {
    constexpr uint32_t n = 300;  // enough to split buckets many times
    for (const auto& c : kTypes) {
        SCOPED_TRACE(c.name);
        std::u16string file = path(std::string(c.name) + ".DSS000");
        __dsiiHandle h = dsiiCreate(file.c_str(), c.type, c.keySize);
        for (uint32_t i = 0; i < n; ++i) dsiiKeyAdd(h, keyOf(c.type, i).address(), i + 1);

        // A present key is refused and keeps its record; absent keys are reported.
        Key first = keyOf(c.type, 0), absent = keyOf(c.type, n + 7);
        EXPECT_EQ(thrownBy([&] { dsiiKeyAdd(h, first.address(), 999); }), dsiiErrorKeyDuplicate);
        EXPECT_EQ(dsiiKeyLocate(h, first.address()), 1u);
        EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, absent.address()); }), dsiiErrorKeyMissing);
        EXPECT_EQ(thrownBy([&] { dsiiKeyDelete(h, absent.address()); }), gshErrorKeyMissing);

        // Delete every third key, then flush and close.
        for (uint32_t i = 0; i < n; i += 3) dsiiKeyDelete(h, keyOf(c.type, i).address());
        dsiiFlush(h);
        dsiiClose(h);

        h = dsiiOpen(file.c_str());
        for (uint32_t i = 0; i < n; ++i) {
            Key k = keyOf(c.type, i);
            if (i % 3 == 0) {
                EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, k.address()); }), dsiiErrorKeyMissing) << i;
            } else {
                EXPECT_EQ(dsiiKeyLocate(h, k.address()), i + 1) << i;
            }
        }
        // A deleted key can be added again, now with another record.
        dsiiKeyAdd(h, first.address(), 4242);
        dsiiClose(h);
        h = dsiiOpen(file.c_str());
        EXPECT_EQ(dsiiKeyLocate(h, first.address()), 4242u);
        EXPECT_EQ(h->HashHandle->HashInfo.KeyType, c.type);
        EXPECT_EQ(h->HashHandle->HashInfo.StoreType, StoreTypeJOURNAL);
        dsiiClose(h);
    }
}

TEST_F(Dsii, StringKeysCompareExactlyAndRespectTheKeySize) {
    __dsiiHandle h = dsiiCreate(path("s.DSS000").c_str(), dsiiKeyCHARPZ, 8);  // 3 characters and the zero
    dsiiKeyAdd(h, u"abc", 1);
    dsiiKeyAdd(h, u"ABC", 2);  // case makes another key
    dsiiKeyAdd(h, u"", 3);
    EXPECT_EQ(dsiiKeyLocate(h, u"abc"), 1u);
    EXPECT_EQ(dsiiKeyLocate(h, u"ABC"), 2u);
    EXPECT_EQ(dsiiKeyLocate(h, u""), 3u);
    EXPECT_EQ(thrownBy([&] { dsiiKeyAdd(h, u"abcd", 4); }), gshErrorKeyType);
    EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, u"abcd"); }), dsiiErrorKeyMissing);
    EXPECT_EQ(h->HashHandle->HashInfo.TotalKeys, 3u);
    dsiiClose(h);
}

TEST_F(Dsii, WideStringKeysOfEveryLengthAreFoundWhenTheirBucketsAreReadAgain) {
    // A path index's key part is 2048 bytes; a bucket read from the file
    // brings each key's first bytes and only a long key's rest. Lengths
    // around that first part and up to the whole key part, in more
    // buckets than the table keeps in memory, so that every locate below
    // reads its bucket into a slot another bucket held before.
    // No key begins another: each holds its number and a colon.
    const uint32_t lengths[] = {0, 30, 31, 32, 33, 64, 500, 1023};
    auto keyText = [&](uint32_t i) {
        std::u16string k = kr::format(u"%u:", i);
        k.resize(std::max<size_t>(k.size(), lengths[i % std::size(lengths)]), u'x');
        return k;
    };
    constexpr uint32_t n = 600;
    const std::u16string file = path("wide.DSS000");
    __dsiiHandle h = dsiiCreate(file.c_str(), dsiiKeyCHARPZ, 2048);
    for (uint32_t i = 0; i < n; ++i) dsiiKeyAdd(h, keyText(i).c_str(), i + 1);
    EXPECT_GT(h->HashHandle->HashInfo.BucketCount, 2 * gshLRUSlots);
    dsiiClose(h);

    // Read back, then changed where read: every third key deleted, the
    // buckets written again from what their slots hold.
    h = dsiiOpen(file.c_str());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(dsiiKeyLocate(h, keyText(i).c_str()), i + 1) << i;
    for (uint32_t i = 0; i < n; i += 3) dsiiKeyDelete(h, keyText(i).c_str());
    dsiiClose(h);

    h = dsiiOpen(file.c_str());
    for (uint32_t i = 0; i < n; ++i) {
        const std::u16string k = keyText(i);
        if (i % 3 == 0) {
            EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, k.c_str()); }), dsiiErrorKeyMissing) << i;
        } else {
            EXPECT_EQ(dsiiKeyLocate(h, k.c_str()), i + 1) << i;
        }
        // A key that a stored one only begins, or one longer by a character.
        EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, k.substr(0, k.size() - 1).c_str()); }), dsiiErrorKeyMissing)
            << i;
        if (k.size() < 1023) {
            EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, (k + u"y").c_str()); }), dsiiErrorKeyMissing) << i;
        }
    }
    EXPECT_EQ(h->HashHandle->HashInfo.TotalKeys, n - n / 3);
    dsiiClose(h);
}

TEST_F(Dsii, EveryKeyOfOneDatasetHasItsOwnIndex) {
    std::u16string dataset = path("Config.DSS");
    EXPECT_EQ(dsiiFilename(u"Config.DSS", 0), u"Config.DSS000");
    EXPECT_EQ(dsiiFilename(u"Config.DSS", 4), u"Config.DSS004");

    std::vector<__dsiiHandle> indexes;
    for (uint32_t k = 0; k < dsiiMaxKeys; ++k) {
        uint32_t type = k % 2 ? dsiiKeyUINT32 : dsiiKeyCHARPZ;
        indexes.push_back(dsiiCreate(dsiiFilename(dataset, k).c_str(), type, 64));
    }
    // Record r carries the value r in every key; each index knows only its own.
    for (uint32_t r = 1; r <= 20; ++r)
        for (uint32_t k = 0; k < dsiiMaxKeys; ++k)
            dsiiKeyAdd(indexes[k], keyOf(indexes[k]->HashHandle->HashInfo.KeyType, r * 10 + k).address(), r);
    dsiiKeyDelete(indexes[2], keyOf(dsiiKeyCHARPZ, 52).address());
    for (auto h : indexes) dsiiClose(h);

    for (uint32_t k = 0; k < dsiiMaxKeys; ++k) {
        std::u16string file = dsiiFilename(dataset, k);
        ASSERT_TRUE(exists(file));
        __dsiiHandle h = dsiiOpen(file.c_str());
        uint32_t type = h->HashHandle->HashInfo.KeyType;
        EXPECT_EQ(type, k % 2 ? dsiiKeyUINT32 : dsiiKeyCHARPZ);
        EXPECT_EQ(dsiiKeyLocate(h, keyOf(type, 30 + k).address()), 3u);
        // Another key's value is not in this index.
        EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, keyOf(type, 30 + (k + 1) % 5).address()); }),
                  dsiiErrorKeyMissing);
        EXPECT_EQ(h->HashHandle->HashInfo.TotalKeys, k == 2 ? 19u : 20u);
        dsiiClose(h);
        dsiiDelete(file.c_str());
        EXPECT_FALSE(exists(file));
    }
}

TEST_F(Dsii, BadArgumentsAndFilesAreRefused) {
    // Arguments.
    EXPECT_EQ(thrownBy([&] { dsiiCreate(path("t.DSS000").c_str(), TypeUINT64, 8); }), dsiiErrorKeyType);
    EXPECT_EQ(thrownBy([&] { dsiiCreate(path("t.DSS000").c_str(), dsiiKeyCHARPZ, 1); }), dsiiErrorKeyType);
    EXPECT_FALSE(exists(path("t.DSS000")));
    EXPECT_EQ(thrownBy([&] { dsiiCreate(u"", dsiiKeyCHARPZ, 8); }), dsiiErrorArgument);
    EXPECT_EQ(thrownBy([&] { dsiiOpen(nullptr); }), dsiiErrorArgument);
    EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(nullptr, u"a"); }), dsiiErrorArgument);
    __dsiiHandle h = dsiiCreate(path("t.DSS000").c_str(), dsiiKeyCHARPZ, 8);
    EXPECT_EQ(thrownBy([&] { dsiiKeyAdd(h, nullptr, 1); }), dsiiErrorArgument);
    dsiiClose(h);

    // Files: missing, in a missing folder, not a table, a table that is no index.
    EXPECT_NE(thrownBy([&] { dsiiOpen(path("none.DSS000").c_str()); }), 0u);
    EXPECT_NE(thrownBy([&] { dsiiCreate(path("nofolder/t.DSS000").c_str(), dsiiKeyCHARPZ, 8); }), 0u);
    krtest::writeFile(root() + "/junk.DSS000", std::string(200, 'x'));
    EXPECT_EQ(thrownBy([&] { dsiiOpen(path("junk.DSS000").c_str()); }), gshErrorInconsistent);
    std::u16string other = path("other.DSS000");
    gshFree(gshNew(TypeUINT32, 4, 8, 16, StoreTypeJOURNAL, other.c_str()));  // 8-byte data
    EXPECT_EQ(thrownBy([&] { dsiiOpen(other.c_str()); }), gshErrorInconsistent);
    std::u16string plain = path("plain.DSS000");
    gshFree(gshNew(TypeCHARPZ, 8, 4, 16, StoreTypeFILE, plain.c_str()));
    EXPECT_EQ(thrownBy([&] { dsiiOpen(plain.c_str()); }), gshErrorInconsistent);
}

TEST_F(Dsii, ThreadsShareOneIndex) {
    // The table itself has no lock: the index must serialise its callers.
    constexpr uint32_t threads = 4, perThread = 150;
    __dsiiHandle h = dsiiCreate(path("shared.DSS001").c_str(), dsiiKeyUINT32, 4);
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            pitThreadContextCreate();
            uint32_t code = thrownBy([&] {
                for (uint32_t i = 0; i < perThread; ++i) {
                    uint32_t key = t * 1000 + i;
                    dsiiKeyAdd(h, &key, key + 1);
                    if (dsiiKeyLocate(h, &key) != key + 1) ++failures;
                    if (i % 2) dsiiKeyDelete(h, &key);
                }
            });
            if (code) ++failures;
            pitThreadContextDestroy(nullptr);
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0u);
    dsiiClose(h);
    h = dsiiOpen(path("shared.DSS001").c_str());
    EXPECT_EQ(h->HashHandle->HashInfo.TotalKeys, threads * perThread / 2);
    uint32_t kept = 3 * 1000 + 148, gone = 3 * 1000 + 149;
    EXPECT_EQ(dsiiKeyLocate(h, &kept), kept + 1);
    EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, &gone); }), dsiiErrorKeyMissing);
    dsiiClose(h);
}

// ---- golden files ----

// Committed index files, one per key type: 40 keys (record 3k + 1 for
// key k) but key 7, in several buckets. A change to the hash, the
// addressing or the layout that would orphan the indexes of existing
// datasets shows here. Regenerate with DSII_GOLDEN_WRITE=1 only when the
// format is meant to change.
TEST_F(Dsii, GoldenIndexesReadAsCommitted) {
    const std::string dir = DSII_TESTDATA;
    const bool write = std::getenv("DSII_GOLDEN_WRITE") != nullptr;
    for (const auto& c : kTypes) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("golden.DSS00") + (c.type == dsiiKeyCHARPZ ? "0" : "1");
        const std::string copy = root() + "/" + name;
        if (write) {
            __dsiiHandle h = dsiiCreate(kr::fromOs(copy).c_str(), c.type, 16);
            for (uint32_t k = 0; k < 40; ++k) dsiiKeyAdd(h, keyOf(c.type, k).address(), 3 * k + 1);
            dsiiKeyDelete(h, keyOf(c.type, 7).address());
            dsiiClose(h);
            std::filesystem::copy_file(copy, dir + "/" + name, std::filesystem::copy_options::overwrite_existing);
        } else {
            std::filesystem::copy_file(dir + "/" + name, copy);
        }
        __dsiiHandle h = dsiiOpen(kr::fromOs(copy).c_str());
        EXPECT_GT(h->HashHandle->HashInfo.BucketCount, 2u);
        const std::string dump = gshDumpText(h->HashHandle);
        for (uint32_t k = 0; k < 40; ++k) {
            Key key = keyOf(c.type, k);
            if (k == 7) {
                EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, key.address()); }), dsiiErrorKeyMissing);
            } else {
                EXPECT_EQ(dsiiKeyLocate(h, key.address()), 3 * k + 1) << k;
            }
        }
        dsiiClose(h);
        EXPECT_EQ(slurp(copy), slurp(dir + "/" + name)) << "reading changed nothing in the file";
        const std::string dumpFile = dir + "/" + name + ".dump";
        if (write) krtest::writeFile(dumpFile, dump);
        EXPECT_EQ(dump, slurp(dumpFile));
    }
}
