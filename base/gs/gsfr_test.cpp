/*
 * Tests record pools directly through the gsfr functions and then through their console commands.
 * The direct tests share one pool per fixture: make creates it, take draws records from it and
 * scanned collects what the scan returns, so make has to come first. The command tests leave that
 * pool unset and work with handles returned by gsfr/Create, passing arguments by name and
 * comparing return values or captured screen text. Expected failures are checked by their error
 * codes, and often followed by a scan showing that the pool still holds the same records.
 */
#include "base/gs/gsfr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/pi/pie.h"
#include "base/pi/pis.h"
#include "tests/support/krbase_env.h"

namespace {

// Thrown for an address that is not a record in use, whether it is free, null or inside a record.
constexpr uint32_t kNotARecord = 0x90010C03;
// Thrown both when gsfrCreate refuses its sizes and when a pool has no free record and cannot add
// a buffer.
constexpr uint32_t kMaximumRecords = 0x90010C17;

using krtest::thrownBy;

bool allZero(const void* record, size_t size) {
    const auto* p = static_cast<const uint8_t*>(record);
    for (size_t i = 0; i < size; ++i)
        if (p[i]) return false;
    return true;
}

class Pools : public KrBaseTest {
protected:
    // The pool may be null here, either because the test made none or because it destroyed the
    // pool itself and cleared the pointer.
    void TearDown() override {
        gsfrDestroy(pool_, nullptr);
        KrBaseTest::TearDown();
    }
    // Overwrites the fixture's pointer without destroying an earlier pool, so a test that calls it
    // again must destroy the first one before.
    __gsfrHandle make(uint32_t size, uint32_t initial, uint32_t increment, uint32_t maximum = gsfrNoMaximum) {
        return pool_ = gsfrCreate(size, initial, increment, maximum);
    }
    // Keeps the records in the order they were handed out, which lets tests say which buffer a
    // record came from.
    std::vector<void*> take(uint32_t count) {
        std::vector<void*> out;
        for (uint32_t i = 0; i < count; ++i) out.push_back(gsfrNewRecordGet(pool_));
        return out;
    }
    // Every record in use, as the scan returns them; a record returned
    // twice ends the scan.
    std::multiset<void*> scanned() const {
        // A multiset, so that a record returned twice makes the comparison fail; a plain set would
        // hide it.
        std::multiset<void*> out;
        for (void* r = gsfrRecordScan(pool_, nullptr); r; r = gsfrRecordScan(pool_, r)) {
            out.insert(r);
            if (out.count(r) > 1) break;
        }
        return out;
    }
    uint32_t buffers() const { return pool_->Buffers->CountOfRecords; }

    __gsfrHandle pool_ = nullptr;
};

TEST_F(Pools, CreateRefusesBuffersBeyondTheMaximumOrEmpty) {
    struct Case {
        uint32_t initial, increment, maximum;
    };
    // The first case has nothing to allocate. The second starts with 11 records against a maximum
    // of 10. In the third, the initial 0 takes the increment, 11, which is again too many.
    const Case refused[] = {{0, 0, 10}, {11, 1, 10}, {0, 11, 10}};
    for (const Case& c : refused)
        EXPECT_EQ(thrownBy([&] { gsfrCreate(8, c.initial, c.increment, c.maximum); }), kMaximumRecords)
            << c.initial << " " << c.increment;
    make(8, 0, 10, 10);  // 0 takes the increment, which may fill the maximum
    EXPECT_EQ(pool_->AllocateCount, 10u);
}

TEST_F(Pools, TheNinthRecordWouldTakeAThirdBufferBeyondTheMaximum) {
    make(16, 4, 4, 10);
    const std::vector<void*> records = take(8);
    EXPECT_EQ(buffers(), 2u);
    EXPECT_EQ(pool_->AllocateCount, 8u);
    // Two buffers of 4 hold 8 records; a third would make 12, more than 10. The refused take must
    // leave the buffers and the records in use unchanged.
    EXPECT_EQ(thrownBy([&] { gsfrNewRecordGet(pool_); }), kMaximumRecords);
    EXPECT_EQ(buffers(), 2u);
    EXPECT_EQ(scanned(), std::multiset<void*>(records.begin(), records.end()));
}

TEST_F(Pools, AnIncrementOfZeroAddsNoBuffer) {
    make(8, 2, 0);
    // Uses up the 2 initial records, so the next take would need a new buffer, which an increment
    // of 0 cannot provide.
    take(2);
    EXPECT_EQ(thrownBy([&] { gsfrNewRecordGet(pool_); }), kMaximumRecords);
}

TEST_F(Pools, AnOlderBufferFallenFreeIsReleasedWhenAnotherHasRoom) {
    make(24, 4, 4);
    const std::vector<void*> older = take(4);
    const std::vector<void*> newer = take(2);
    ASSERT_EQ(buffers(), 2u);
    // The first 4 records fill the older buffer and the next 2 open a second one with 2 slots
    // left. Once the older buffer is empty, that room allows its release, and the allocated count
    // drops from 8 to 4.
    for (void* r : older) gsfrRecordFree(pool_, r);
    EXPECT_EQ(buffers(), 1u);
    EXPECT_EQ(pool_->AllocateCount, 4u);
    EXPECT_EQ(scanned(), std::multiset<void*>(newer.begin(), newer.end()));
}

TEST_F(Pools, ABufferFallenFreeStaysWhenItIsTheOnlyRoom) {
    make(24, 4, 4);
    take(4);
    const std::vector<void*> newer = take(4);
    // Here the older buffer stays full, so the emptied newer one holds the only free slots and is
    // kept: 8 allocated, 4 in use.
    for (void* r : newer) gsfrRecordFree(pool_, r);
    EXPECT_EQ(buffers(), 2u);
    EXPECT_EQ(pool_->AllocateCount, 8u);
    EXPECT_EQ(scanned().size(), 4u);
}

TEST_F(Pools, ScanReturnsEveryUsedRecordOnceAndFreedRecordsComeBackZeroed) {
    // 20 records take the first 5 and then five buffers of 3, so scan and reuse have to work
    // across six buffers.
    make(13, 5, 3);
    std::vector<void*> records = take(20);
    for (size_t i = 0; i < records.size(); ++i) {
        // 13 is no multiple of 8, so this holds only if the pool pads its slots.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(records[i]) % 8, 0u) << "record " << i;
        std::memset(records[i], 0xAB, 13);
    }
    uint32_t seed = 99;
    std::set<void*> used(records.begin(), records.end());
    for (int i = 0; i < 12; ++i) {
        void* victim = records[piRandomNumGetWithMax(&seed, 19)];
        // The same index can be drawn more than once. erase then returns 0 and the record is
        // skipped, as freeing it again would throw.
        if (!used.erase(victim)) continue;
        gsfrRecordFree(pool_, victim);
    }
    EXPECT_EQ(scanned(), std::multiset<void*>(used.begin(), used.end()));
    // Takes back as many records as were freed. The 0xAB fill above makes the zero check
    // meaningful, since a reused slot would otherwise show the old bytes.
    for (void* r : take(20 - static_cast<uint32_t>(used.size()))) {
        EXPECT_TRUE(allZero(r, 13));
        used.insert(r);
    }
    EXPECT_EQ(scanned(), std::multiset<void*>(used.begin(), used.end()));
}

TEST_F(Pools, AddressesThatAreNoRecordInUseAreRefused) {
    make(32, 4, 4);
    const std::vector<void*> records = take(3);
    gsfrRecordFree(pool_, records[1]);
    const struct {
        const char* what;
        void* record;
    } cases[] = {
        {"freed twice", records[1]},
        {"null", nullptr},
        {"inside a record", static_cast<uint8_t*>(records[2]) + 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(thrownBy([&] { gsfrRecordFree(pool_, c.record); }), kNotARecord);
        // Null is left out for the scan, where it means starting at the first record and is no
        // error.
        if (c.record) {
            EXPECT_EQ(thrownBy([&] { gsfrRecordScan(pool_, c.record); }), kNotARecord);
        }
    }
    // The pool is unharmed: two records in use, two handed out next.
    EXPECT_EQ(scanned().size(), 2u);
    const std::vector<void*> again = take(2);
    EXPECT_NE(again[0], again[1]);
    EXPECT_EQ(scanned().size(), 4u);
}

// The destroy callback receives only the record, so the test passes its list and its pool through
// these two globals and sets both before each gsfrDestroy.
std::vector<void*>* calledBack = nullptr;
__gsfrHandle destroying = nullptr;

void destroyCallback(void* record) {
    // Noted before the call that throws, so the record counts as seen even though the callback
    // ends in an error.
    calledBack->push_back(record);
    // Freeing a record under destroy is refused, and the error ignored.
    gsfrRecordFree(destroying, record);
}

void throwingCallback(void* record) {
    calledBack->push_back(record);
    THROW(0x90000809);
}

TEST_F(Pools, DestroyCallsBackForEveryRecordInUseAndIgnoresItsErrors) {
    for (gsfrDestroyCallback callback : {destroyCallback, throwingCallback}) {
        make(8, 3, 3);
        std::vector<void*> records = take(7);
        // 7 records were taken and 1 is freed, so 6 callbacks are expected; a free record must not
        // be called back.
        gsfrRecordFree(pool_, records[0]);
        records.erase(records.begin());
        std::vector<void*> seen;
        calledBack = &seen;
        destroying = pool_;
        TRY {
            gsfrDestroy(pool_, callback);
        } CATCH {
            ADD_FAILURE() << "destroy passed on " << std::hex << CATCH_CODE;
        } END
        pool_ = nullptr;
        // Compared without regard to order, but a record called back twice would still fail. The
        // pointer was cleared above so that TearDown does not destroy the pool again.
        EXPECT_EQ(std::multiset<void*>(seen.begin(), seen.end()), std::multiset<void*>(records.begin(), records.end()));
    }
}

// ---- console commands ----

class PoolCommands : public Pools {
protected:
    uintptr_t run(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args) {
        return cpStandInRun(name, args);
    }
    std::string output(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args) {
        // Has to exist before the command runs, as the text is read from it afterwards. The
        // command's return value is dropped.
        krtest::ScreenCapture capture;
        run(name, args);
        return capture.text();
    }
};

TEST_F(PoolCommands, CreateTakeScanFreeAndDestroy) {
    auto* pool = reinterpret_cast<void*>(run(u"gsfr/Create", {{u"RecordSize", uint64_t{12}},
                                                              {u"InitialRecords", uint64_t{4}},
                                                              {u"IncrementalRecords", uint64_t{2}},
                                                              {u"MaxRecords", uint64_t{10}}}));
    ASSERT_NE(pool, nullptr);
    const std::map<std::u16string, cpStandInValue> handle{{u"Handle", pool}};
    auto* a = reinterpret_cast<void*>(run(u"gsfr/NewRecordGet", handle));
    auto* b = reinterpret_cast<void*>(run(u"gsfr/NewRecordGet", handle));
    auto* first = reinterpret_cast<void*>(run(u"gsfr/RecordScan", {{u"Handle", pool}, {u"StartingRecord", nullptr}}));
    auto* second = reinterpret_cast<void*>(run(u"gsfr/RecordScan", {{u"Handle", pool}, {u"StartingRecord", first}}));
    // Compared as sets, since the test does not depend on which record the scan returns first.
    EXPECT_EQ(std::set<void*>({first, second}), std::set<void*>({a, b}));
    EXPECT_EQ(run(u"gsfr/RecordScan", {{u"Handle", pool}, {u"StartingRecord", second}}), 0u);

    EXPECT_EQ(output(u"gsfr/BufferDetails", handle),
              "Bytes per record: 12\nAllocate count: 4 increment: 2 maximum: 10\n"
              "Buffers 1, Records Free: 2 Used: 2\n");
    run(u"gsfr/RecordFree", {{u"Handle", pool}, {u"Record", a}});
    EXPECT_NE(output(u"gsfr/BufferDetails", handle).find("Records Free: 3 Used: 1"), std::string::npos);
    run(u"gsfr/Destroy", handle);
    // The handle has left the set of live pools, so the command answers with the refusal and does
    // not read the destroyed pool.
    EXPECT_NE(output(u"gsfr/BufferDetails", handle).find("is not a record pool of gsfr/Create"), std::string::npos);
}

TEST_F(PoolCommands, HandlesAndRecordsFromTheConsoleAreCheckedBeforeUse) {
    // A valid address that is neither a pool nor a record, used below in both roles.
    int notAPool[16] = {};
    EXPECT_NE(output(u"gsfr/NewRecordGet", {{u"Handle", static_cast<void*>(notAPool)}}).find("is not a record pool"),
              std::string::npos);
    auto* pool = reinterpret_cast<void*>(run(u"gsfr/Create", {{u"RecordSize", uint64_t{8}},
                                                              {u"InitialRecords", uint64_t{2}},
                                                              {u"IncrementalRecords", uint64_t{2}},
                                                              {u"MaxRecords", uint64_t{8}}}));
    for (const char16_t* command : {u"gsfr/RecordFree", u"gsfr/RecordScan"}) {
        // One argument map serves both commands: RecordFree reads Record, RecordScan reads
        // StartingRecord.
        const std::map<std::u16string, cpStandInValue> args{
            {u"Handle", pool}, {u"Record", static_cast<void*>(notAPool)}, {u"StartingRecord", static_cast<void*>(notAPool)}};
        EXPECT_NE(output(command, args).find("is not a record of pool"), std::string::npos);
    }
    run(u"gsfr/Destroy", {{u"Handle", pool}});
}

TEST_F(PoolCommands, VerifyOperationFindsNoFault) {
    // At most 300 records are held at once, far below the maximum of 100000, so even a "Caught"
    // message would be a failure here.
    const std::string out = output(u"gsfr/VerifyOperation", {{u"RecordSize", uint64_t{21}},
                                                             {u"InitialRecords", uint64_t{16}},
                                                             {u"IncrementalSize", uint64_t{8}},
                                                             {u"MaxSize", uint64_t{100000}},
                                                             {u"WorkingRecords", uint64_t{300}},
                                                             {u"Cycles", uint64_t{12}}});
    EXPECT_EQ(out.find("Create the handle and allocate tracking values...\n"), 0u);
    EXPECT_NE(out.find("<12> Add "), std::string::npos);
    // Each text is a fragment of one of the self-test's error messages, so finding any of them
    // fails the test.
    for (const char* fault : {"not found", "more than once", " was 0x", "not returned", "Caught"})
        EXPECT_EQ(out.find(fault), std::string::npos) << fault << "\n" << out;
    EXPECT_NE(out.find("Release resources...\n"), std::string::npos);
}

TEST_F(PoolCommands, VerifyOperationReportsTheMaximumAndTooManyWorkingRecords) {
    // The pool ends at 8 records while 5000 slots ask for them, so the random takes soon need a
    // ninth.
    std::string out = output(u"gsfr/VerifyOperation", {{u"RecordSize", uint64_t{8}},
                                                       {u"InitialRecords", uint64_t{4}},
                                                       {u"IncrementalSize", uint64_t{4}},
                                                       {u"MaxSize", uint64_t{8}},
                                                       {u"WorkingRecords", uint64_t{5000}},
                                                       {u"Cycles", uint64_t{50}}});
    EXPECT_NE(out.find("Caught maximum records exceeded (Buffers 2 Records used 8 free 0)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Release resources...\n"), std::string::npos);

    // The slot limit is checked before a pool is created, so the sizes can be left out and the
    // refusal is the whole output.
    out = output(u"gsfr/VerifyOperation", {{u"WorkingRecords", uint64_t{5001}}, {u"Cycles", uint64_t{1}}});
    EXPECT_EQ(out, "5001 is too many working records (maximum 5000)\n");
}

}  // namespace
