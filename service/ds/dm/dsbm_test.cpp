// The buffer manager on real files: records through flushes, evictions
// and reopens; the free clusters of a record that grows and shrinks and of
// the chain on disk; slots that are all held; a reused slot whose area is
// too small for the new record; a key index that names the wrong record;
// a short key area met by the search of the buffers; and the walk by
// number over further and free clusters.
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
    ASSERT_NO_FATAL_FAILURE(recordsDelete(shared, 3, n));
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

// The search of the buffers by key compares sound key areas quietly; a
// buffered record whose area is too short for its key is reported as
// corruption with the walk's text, after a match in an earlier slot, and
// the dataset lock is given back either way.
TEST_F(Dsbm, AKeyAreaTooShortInTheBuffersIsCorruptionAndFreesTheDatasetLock) {
    ASSERT_EQ(0u, create("S", 64));
    _dsdmDatasetSharedObject* shared = open("S");
    recordNew(shared, 1);
    recordNew(shared, 2);
    uint32_t one = 1, two = 2;
    _dsbmBufferInfo* first = nullptr;
    _dsbmBufferInfo* second = nullptr;
    ASSERT_EQ(0u, thrownBy([&] { first = _dsbmRecordLocateByKey(shared, 0, &one); }));
    ASSERT_EQ(0u, thrownBy([&] { second = _dsbmRecordLocateByKey(shared, 0, &two); }));
    _dsbmRecordRelease(second);
    auto& area = second->RecordHeader.ClusterSpecificData.Primary.KeyByteCount;
    const uint32_t sound = area;
    area = 2;  // key 0 takes 4 bytes
    uint32_t code = 0;
    std::u16string text;
    // The search that reaches the slot (its record's own key) reports it.
    TRY {
        _dsbmRecordLocateByKey(shared, 0, &two);
    } CATCH {
        code = CATCH_CODE;
        auto* t = static_cast<const char16_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaDatasetText));
        text = t ? t : u"";
    } END
    EXPECT_EQ(dsdmErrorCorrupt, code);
    EXPECT_EQ(u"key area too short, key 0, record " + kr::fromOs(std::to_string(_dsbmRecordNumber(second))), text);
    EXPECT_EQ(0u, shared->DatasetLock->ReadLocks);
    EXPECT_EQ(0u, shared->DatasetLock->WriteLockOwner);
    // A record in a sound slot is found all the same.
    _dsbmBufferInfo* again = nullptr;
    EXPECT_EQ(0u, thrownBy([&] { again = _dsbmRecordLocateByKey(shared, 0, &one); }));
    if (again) {
        EXPECT_EQ(first, again);
        _dsbmRecordRelease(again);
    }
    EXPECT_EQ(0u, shared->DatasetLock->ReadLocks);
    area = sound;
    _dsbmRecordRelease(first);
}

// The walk by number passes over further clusters of long records and
// over free clusters, as the buffers know them and as the file does,
// while a locate of such a number still fails with its own code.
TEST_F(Dsbm, TheWalkByNumberSkipsFurtherAndFreeClusters) {
    // Every third record's string key is long enough for further clusters.
    ASSERT_EQ(0u, create("W", 64));
    _dsdmDatasetSharedObject* shared = open("W");
    auto keyOf = [](uint32_t i) { return i % 3 == 1 ? std::u16string(30, char16_t(u'a' + i)) : keyText(i); };
    std::vector<uint32_t> live, further, freed;
    for (uint32_t i = 1; i <= 12; ++i) {
        const std::u16string text = keyOf(i);
        const void* keys[] = {&i, text.c_str(), nullptr};
        _dsbmBufferInfo* b = nullptr;
        // The new record's clusters are counted for its size as the module does.
        ASSERT_EQ(0u, thrownBy([&] {
            b = _dsbmRecordNew(shared, keys);
            _dsbmBufferResize(shared, b, b->RecordHeader.ClusterSpecificData.Primary.PackageByteCount);
        })) << i;
        live.push_back(_dsbmRecordNumber(b));
        _dsbmRecordRelease(b);
    }
    // A record takes its further clusters when it is written.
    flush(shared);
    for (uint32_t i = 1; i <= 12; i += 3) {
        const std::u16string text = keyOf(i);
        _dsbmBufferInfo* b = nullptr;
        ASSERT_EQ(0u, thrownBy([&] { b = _dsbmRecordLocateByKey(shared, 1, text.c_str()); })) << i;
        for (uint32_t c = 1; c < _dsbmClusterCount(b); ++c) further.push_back(*_dsbmClusterTableAt(b, c));
        _dsbmRecordRelease(b);
    }
    // Deleted last, so that no new record takes their clusters again.
    for (uint32_t i = 4; i <= 12; i += 4) {
        const std::u16string text = keyOf(i);
        _dsbmBufferInfo* b = nullptr;
        ASSERT_EQ(0u, thrownBy([&] {
            b = _dsbmRecordLocateByKey(shared, 1, text.c_str());
            _dsbmTransactionBegin(TRUE, 1, &b, FALSE);
            freed.push_back(_dsbmRecordNumber(b));
            _dsbmRecordDelete(shared, b);
        })) << i;
        live.erase(std::find(live.begin(), live.end(), freed.back()));
    }
    std::sort(live.begin(), live.end());
    ASSERT_FALSE(further.empty());
    auto walk = [&] {
        std::vector<uint32_t> seen;
        uint32_t n = 0;
        for (int guard = 0; guard < 100; ++guard) {
            _dsbmBufferInfo* b = nullptr;
            EXPECT_EQ(0u, thrownBy([&] { b = _dsbmRecordLocateNext(shared, n); }));
            if (!b) break;
            n = _dsbmRecordNumber(b);
            seen.push_back(n);
            _dsbmRecordRelease(b);
        }
        return seen;
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "from the file" : "in the buffers");
        EXPECT_EQ(live, walk());
        EXPECT_EQ(dsdmErrorSecondary, thrownBy([&] { _dsbmRecordLocateByRecordNumber(shared, further.front()); }));
        EXPECT_EQ(dsdmErrorFreeCluster, thrownBy([&] { _dsbmRecordLocateByRecordNumber(shared, freed.front()); }));
        EXPECT_EQ(dsdmErrorNoRecord, thrownBy([&] {
            _dsbmRecordLocateByRecordNumber(shared, shared->DatasetHeader.TotalClusterCount);
        }));
        flush(shared);
        close(shared);
        shared = open("W");
    }
    EXPECT_FALSE(_dsdmGlobal.FailureEncountered);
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

// The buffers' searches by number and by either key, with few slots (every
// search evicts) and with more slots than records: each finds the slot of
// the record asked for, a deleted record's slot is found by nothing, and a
// slot given to a new record answers only to the new record's keys.
TEST_F(Dsbm, SearchesOfTheBuffersFindTheirOwnRecordWithFewAndManySlots) {
    for (const uint16_t slots : {uint16_t(7), uint16_t(50), uint16_t(600)}) {
        SCOPED_TRACE(slots);
        _dsdmGlobal.MaximumBuffersPerDataset = slots;
        const std::string name = "I" + std::to_string(slots);
        ASSERT_EQ(0u, create(name, 64));
        _dsdmDatasetSharedObject* shared = open(name);
        constexpr uint32_t n = 300;
        std::vector<uint32_t> numbers(n + 1);
        for (uint32_t i = 1; i <= n; ++i) numbers[i] = recordNew(shared, i);
        auto keyOf = [&](_dsbmBufferInfo* b) {
            uint32_t k = 0;
            std::memcpy(&k, _dsbmKeyAt(shared, b, 0), 4);
            return k;
        };
        // Finds key `k` three ways; 0 when none finds it, else its record.
        auto findAll = [&](uint32_t k, uint32_t number) -> uint32_t {
            const std::u16string text = u"Key-" + kr::fromOs(std::to_string(k));
            _dsbmBufferInfo* byKey = nullptr;
            _dsbmBufferInfo* byText = nullptr;
            const uint32_t c1 = thrownBy([&] { byKey = _dsbmRecordLocateByKey(shared, 0, &k); });
            const uint32_t c2 = thrownBy([&] { byText = _dsbmRecordLocateByKey(shared, 1, text.c_str()); });
            EXPECT_EQ(c1, c2) << k;
            uint32_t found = 0;
            if (byKey) {
                EXPECT_EQ(k, keyOf(byKey));
                found = _dsbmRecordNumber(byKey);
                _dsbmRecordRelease(byKey);
            }
            if (byText) {
                EXPECT_EQ(found, _dsbmRecordNumber(byText));
                _dsbmRecordRelease(byText);
            }
            if (number != 0) {
                _dsbmBufferInfo* byNumber = nullptr;
                EXPECT_EQ(0u, thrownBy([&] { byNumber = _dsbmRecordLocateByRecordNumber(shared, number); }));
                if (byNumber) {
                    EXPECT_EQ(number, _dsbmRecordNumber(byNumber));
                    EXPECT_EQ(k, keyOf(byNumber));
                    _dsbmRecordRelease(byNumber);
                }
            }
            return found;
        };
        // Back and forth, so that some searches hit and some load.
        for (uint32_t round = 0; round < 2; ++round)
            for (uint32_t j = 0; j < n; ++j) {
                const uint32_t i = round == 0 ? 1 + (j * 7) % n : n - j;
                EXPECT_EQ(numbers[i], findAll(i, numbers[i])) << i;
            }
        // Every fifth deleted, then as many new records take their clusters.
        ASSERT_NO_FATAL_FAILURE(recordsDelete(shared, 5, n));
        for (uint32_t i = 5; i <= n; i += 5) EXPECT_EQ(0u, findAll(i, 0)) << i;
        for (uint32_t i = n + 5; i <= 2 * n; i += 5) {
            const uint32_t number = recordNew(shared, i);
            EXPECT_EQ(number, findAll(i, number)) << i;
        }
        for (uint32_t i = 1; i <= n; ++i) EXPECT_EQ(i % 5 == 0 ? 0u : numbers[i], findAll(i, 0)) << i;
        flush(shared);
        close(shared);
    }
}
