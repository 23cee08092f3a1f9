// The buffer manager on real files: records through flushes, evictions
// and reopens; the free clusters of a record that grows and shrinks and of
// the chain on disk; slots that are all held; a reused slot whose area is
// too small for the new record; and a key index that names the wrong
// record.
#include "service/ds/dm/dsbm_test_env.h"

namespace {

std::u16string keyText(uint32_t n) { return u"Key-" + kr::fromOs(std::to_string(n)); }

}  // namespace

class Dsbm : public DsStoreTest {
protected:
    // The chain of empty clusters on disk, from the header's first.
    std::vector<uint32_t> diskChain(const std::string& name, uint32_t c) {
        const std::string raw = bytes(name);
        std::vector<uint32_t> chain;
        for (uint32_t n = u32(raw, 12); n != 0 && chain.size() <= u32(raw, 16); n = u32(raw, at(n, c) + 12)) {
            EXPECT_EQ(uint32_t(EmptyCluster), u32(raw, at(n, c) + 4)) << n;
            chain.push_back(n);
        }
        return chain;
    }
};

TEST_F(Dsbm, RecordsSurviveEvictionFlushAndReopenWithAWholeFreeChain) {
    ASSERT_EQ(0u, create("D", 64));
    _dsdmDatasetSharedObject* shared = open("D");
    // More records than slots: creating them evicts written ones.
    constexpr uint32_t n = 120;
    std::vector<uint32_t> numbers;
    for (uint32_t i = 1; i <= n; ++i) numbers.push_back(recordNew(shared, i));
    // A duplicate key leaves no record and no cluster behind.
    const uint32_t total = shared->DatasetHeader.TotalClusterCount;
    const uint32_t empty = shared->DatasetHeader.EmptyClusterCount;
    {
        uint32_t k = 5;
        const std::u16string other = u"Other";
        const void* keys[] = {&k, other.c_str(), nullptr};
        EXPECT_EQ(dsdmErrorDuplicateKey, thrownBy([&] { _dsbmRecordNew(shared, keys); }));
        EXPECT_EQ(n, shared->DatasetHeader.TotalRecordCount);
        EXPECT_EQ(total, shared->DatasetHeader.TotalClusterCount);
        EXPECT_EQ(empty, shared->DatasetHeader.EmptyClusterCount);
        EXPECT_EQ(dsdmErrorNoRecord, thrownBy([&] { _dsbmRecordLocateByKey(shared, 1, other.c_str()); }));
    }
    // Delete every third record.
    for (uint32_t i = 3; i <= n; i += 3) {
        _dsbmBufferInfo* b = nullptr;
        ASSERT_EQ(0u, thrownBy([&] {
            b = _dsbmRecordLocateByKey(shared, 0, &i);
            _dsbmTransactionBegin(TRUE, 1, &b, FALSE);
            _dsbmRecordDelete(shared, b);
        })) << i;
    }
    flush(shared);
    close(shared);
    // Twice: the second reopen takes clusters from the chain that the first
    // wrote, and new ones behind it.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        shared = open("D");
        EXPECT_EQ(n - n / 3 + pass, shared->DatasetHeader.TotalRecordCount);
        for (uint32_t i = 1; i <= n; ++i) {
            _dsbmBufferInfo* b = nullptr;
            const std::u16string text = keyText(i);
            const uint32_t code = thrownBy([&] { b = _dsbmRecordLocateByKey(shared, 1, text.c_str()); });
            if (i % 3 == 0) {
                EXPECT_EQ(dsdmErrorNoRecord, code) << i;
                continue;
            }
            ASSERT_EQ(0u, code) << i;
            EXPECT_EQ(numbers[i - 1], _dsbmRecordNumber(b));
            uint32_t stored;
            std::memcpy(&stored, _dsbmKeyAt(shared, b, 0), 4);
            EXPECT_EQ(i, stored);
            _dsbmRecordRelease(b);
        }
        recordNew(shared, 1000 + pass);
        flush(shared);
        const uint32_t freeCount = shared->DatasetHeader.EmptyClusterCount;
        close(shared);
        EXPECT_EQ(freeCount, diskChain("D", 64).size());
    }
    EXPECT_FALSE(_dsdmGlobal.FailureEncountered);
}

TEST_F(Dsbm, GrowingARecordByOneClusterAndShrinkingItBackReturnsThatCluster) {
    ASSERT_EQ(0u, create("G", 64, {{1, 0, 0}}));
    _dsdmDatasetSharedObject* shared = open("G");
    uint32_t key = 1;
    const void* keys[] = {&key, nullptr};
    _dsbmBufferInfo* b = nullptr;
    ASSERT_EQ(0u, thrownBy([&] { b = _dsbmRecordNew(shared, keys); }));
    ASSERT_EQ(1u, _dsbmClusterCount(b));
    ASSERT_EQ(0u, thrownBy([&] { _dsbmBufferResize(shared, b, 29); }));  // 4 + 29 = 33 > 32
    ASSERT_EQ(2u, _dsbmClusterCount(b));
    const uint32_t second = *_dsbmClusterTableAt(b, 1);
    ASSERT_EQ(0u, thrownBy([&] { _dsbmBufferResize(shared, b, 4); }));
    EXPECT_EQ(1u, _dsbmClusterCount(b));
    EXPECT_EQ(1u, b->RecordHeader.ClusterSpecificData.Primary.ClusterCount);
    uint32_t next = 0;
    EXPECT_EQ(0u, thrownBy([&] { next = _dsbmClusterAllocate(shared); }));
    EXPECT_EQ(second, next);
    _dsbmClusterFree(shared, next);
    _dsbmRecordRelease(b);
}

TEST_F(Dsbm, FiftyHeldSlotsLeaveNoBufferForAFiftyFirstRecord) {
    ASSERT_EQ(0u, create("H", 64));
    _dsdmDatasetSharedObject* shared = open("H");
    std::vector<uint32_t> numbers;
    for (uint32_t i = 1; i <= 51; ++i) numbers.push_back(recordNew(shared, i));
    std::vector<_dsbmBufferInfo*> held;
    for (uint32_t i = 0; i < 50; ++i) {
        _dsbmBufferInfo* b = nullptr;
        ASSERT_EQ(0u, thrownBy([&] { b = _dsbmRecordLocateByRecordNumber(shared, numbers[i]); })) << i;
        held.push_back(b);
    }
    EXPECT_EQ(dsdmErrorNoBuffer, thrownBy([&] { _dsbmRecordLocateByRecordNumber(shared, numbers[50]); }));
    for (_dsbmBufferInfo* b : held) _dsbmRecordRelease(b);
    _dsbmBufferInfo* b = nullptr;
    EXPECT_EQ(0u, thrownBy([&] { b = _dsbmRecordLocateByRecordNumber(shared, numbers[50]); }));
    if (b) _dsbmRecordRelease(b);
}

TEST_F(Dsbm, AReusedSlotGrowsItsAreaForLongerKeys) {
    // Small clusters, a long string key: the first record's area is far
    // smaller than the second record's keys.
    ASSERT_EQ(0u, create("K", 40, {{0, 600, 0}}));
    _dsdmDatasetSharedObject* shared = open("K");
    const std::u16string shortKey = u"a";
    const std::u16string longKey(299, u'x');
    const void* first[] = {shortKey.c_str(), nullptr};
    const void* second[] = {longKey.c_str(), nullptr};
    _dsbmBufferInfo* a = nullptr;
    ASSERT_EQ(0u, thrownBy([&] { a = _dsbmRecordNew(shared, first); }));
    ASSERT_EQ(0u, thrownBy([&] { _dsbmRecordDelete(shared, a); }));
    _dsbmBufferInfo* b = nullptr;
    ASSERT_EQ(0u, thrownBy([&] { b = _dsbmRecordNew(shared, second); }));
    EXPECT_EQ(a, b);  // the freed slot was taken again
    EXPECT_EQ(600u + 4, b->BufferDataSize);
    EXPECT_GE(b->BufferAllocatedSize, b->BufferDataSize);
    EXPECT_TRUE(_dsbmKeyEquals(shared, b, 0, longKey.c_str()));
    _dsbmRecordRelease(b);
}

TEST_F(Dsbm, AKeyIndexNamingAnotherRecordIsCorruption) {
    ASSERT_EQ(0u, create("M", 64));
    _dsdmDatasetSharedObject* shared = open("M");
    recordNew(shared, 1);
    const uint32_t second = recordNew(shared, 2);
    flush(shared);
    close(shared);
    // Key 0 value 1 now leads to the record whose key is 2.
    const std::u16string index = dsiiFilename(path("M"), 0);
    ASSERT_EQ(0u, thrownBy([&] {
        __dsiiHandle h = dsiiOpen(index.c_str());
        uint32_t one = 1;
        dsiiKeyDelete(h, &one);
        dsiiKeyAdd(h, &one, second);
        dsiiClose(h);
    }));
    shared = open("M");
    uint32_t one = 1;
    EXPECT_EQ(dsdmErrorCorrupt, thrownBy([&] { _dsbmRecordLocateByKey(shared, 0, &one); }));
    EXPECT_TRUE(_dsdmGlobal.FailureEncountered);
}

TEST_F(Dsbm, TheFreeChainOnDiskReachesNewClustersBehindItsOldEnd) {
    ASSERT_EQ(0u, create("C", 64));
    // Each session takes one cluster; the second finds nine on the chain
    // and appends a new one behind the last of them.
    for (uint32_t session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        _dsdmDatasetSharedObject* shared = open("C");
        recordNew(shared, session);
        flush(shared);
        const uint32_t freeCount = shared->DatasetHeader.EmptyClusterCount;
        close(shared);
        EXPECT_EQ(freeCount, diskChain("C", 64).size());
    }
}
