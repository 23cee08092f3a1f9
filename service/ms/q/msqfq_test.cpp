// File queues and their virtual temp files: records and their sizes, the
// snapshot an engine walks with its compare mark, removal and the counts
// it keeps, the buffer-count alert, and the removals by request, by type
// and by abort over queued requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/tm/mstm.h"
#include "service/tm/tm.h"
#include "service/tm/tmpm.h"

namespace {

using namespace mstest;

using krtest::thrownBy;

// What the completions saw.
struct Done {
    std::mutex m;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> statuses;
    std::vector<std::vector<uint8_t>> arguments;
    size_t count() {
        std::lock_guard l(m);
        return ids.size();
    }
} done;

void completion(msAFO* r, uint32_t status) {
    std::lock_guard l(done.m);
    done.ids.push_back(r->RequestId);
    done.statuses.push_back(status);
    auto* arg = static_cast<uint8_t*>(r->FuncArg);
    done.arguments.emplace_back(arg, arg + (arg ? r->FuncArgSize : 0));
}

int byKey(const void* a, const void* b) {
    uint32_t x, y;
    std::memcpy(&x, static_cast<const uint8_t*>(a) + msqRAMRecordKeyOffset, 4);
    std::memcpy(&y, static_cast<const uint8_t*>(b) + msqRAMRecordKeyOffset, 4);
    return x < y ? -1 : x > y;
}

class MsqFiles : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        {
            std::lock_guard l(done.m);
            done.ids.clear();
            done.statuses.clear();
            done.arguments.clear();
        }
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
        temp_ = root() + "/tmp";
        std::filesystem::create_directories(temp_);
        pifTempNamePathSet(kr::fs::fromOs(temp_).c_str());
        // One tape: the first scan of an empty library waits seconds for
        // tapes to be reported.
        library(changer(4, 1, {3}));
        start();
        msGlobalGet()->NoArbitrate = TRUE;
        none_ = msqJukeBoxQueueFind(nullptr);
        ASSERT_NE(none_, nullptr);
        tq_ = msqTapeQueueCreate(none_, kTape, 0, mssMigrationOperationMigrateActive);
    }
    static constexpr uint16_t kTape = 10007;
    // Queues a request with an argument block of `size` bytes of `fill`.
    void add(uint32_t type, uint32_t id, uint32_t key, uint32_t size = 4, uint8_t fill = 0x5A) {
        std::vector<uint8_t> arg(size, fill);
        msAFO r{};
        r.RequestId = id;
        r.CompFunc = completion;
        r.FuncArgSize = size;
        r.FuncArg = size ? arg.data() : nullptr;
        r.CatalogId.RecordNumber = id;
        r.FileStamp.BlockNumber = 1000 - id;
        msqFileObjectAdd(tq_, type, &r, &key);
    }
    msqElementQueueHandle fileQueue(uint32_t type, uint16_t keySize = 4) {
        return msqFileQueueCreate(tq_, type, keySize, byKey);
    }
    uint32_t idAt(msqElementQueueHandle q, int32_t index) {
        std::vector<uint8_t> buffer(msqFileObjectDataSizeGet(q, index));
        auto* r = reinterpret_cast<msAFO*>(buffer.data());
        msqFileObjectGet(tq_, q, index, r, uint32_t(buffer.size()), FALSE);
        return r->RequestId;
    }
    std::vector<std::string> tempFiles() {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(temp_)) names.push_back(e.path().string());
        return names;
    }
    std::string temp_;
    msqJukeBoxQueueHandle none_ = nullptr;
    msqTapeQueueHandle tq_ = nullptr;
};

TEST_F(MsqFiles, ARequestsRecordsAndItsArgumentBlockRoundTrip) {
    msqElementQueueHandle q = fileQueue(msqQueueTypeActive);
    EXPECT_EQ(q->OpType, __msqRWOpTypeWrite);
    EXPECT_EQ(fileQueue(msqQueueTypeActive), q);  // one per type
    add(msqQueueTypeActive, 1, 70, 28, 0x11);
    // The disk record: 8 bytes of header, this build's request, the block.
    const uint8_t* ram = msqRAMRecordGet(q, 0);
    const uint8_t* disk = msqVirtFileRead(tq_->WriteOpsFile.get(), ram[0] | ram[1] << 8 | ram[2] << 16);
    uint16_t length;
    std::memcpy(&length, disk, 2);
    EXPECT_EQ(length, 8 + sizeof(msAFO) + 28);
    EXPECT_EQ(msqFileObjectDataSizeGet(q, 0), sizeof(msAFO) + 28);
    EXPECT_EQ(q->Buffers.front()->ElementSize, 4 + 11);
    uint32_t key;
    std::memcpy(&key, msqFileObjectKeyGet(q, 0), 4);
    EXPECT_EQ(key, 70u);
    EXPECT_EQ(q->ActiveElements, 1u);
    EXPECT_EQ(tq_->TotalElements, 1u);
    EXPECT_TRUE(msGlobalGet()->FilesToBeProcessed);

    // Get, marked as being processed; Put writes a changed block back.
    std::vector<uint8_t> buffer(sizeof(msAFO) + 28);
    auto* r = reinterpret_cast<msAFO*>(buffer.data());
    EXPECT_EQ(thrownBy([&] { msqFileObjectGet(tq_, q, 0, r, sizeof(msAFO) + 27, FALSE); }), msqErrorRequestTooLarge);
    msqFileObjectGet(tq_, q, 0, r, uint32_t(buffer.size()), TRUE);
    EXPECT_EQ(r->RequestId, 1u);
    EXPECT_EQ(r->FuncArg, buffer.data() + sizeof(msAFO));
    EXPECT_EQ(static_cast<uint8_t*>(r->FuncArg)[27], 0x11);
    static_cast<uint8_t*>(r->FuncArg)[27] = 0x22;
    msqFileObjectPut(tq_, q, 0, r);
    std::vector<uint8_t> again(buffer.size());
    auto* s = reinterpret_cast<msAFO*>(again.data());
    msqFileObjectGet(tq_, q, 0, s, uint32_t(again.size()), FALSE);
    EXPECT_EQ(s->BeingProcessed, 1);
    EXPECT_EQ(static_cast<uint8_t*>(s->FuncArg)[27], 0x22);
    EXPECT_EQ(thrownBy([&] { msqFileObjectGet(tq_, q, 1, s, uint32_t(again.size()), FALSE); }),
              msqErrorIndexBeyondEnd);

    // Refused before anything is written: no file queue of the type, a
    // record above one window.
    EXPECT_EQ(thrownBy([&] { add(msqQueueTypeOffsite, 2, 0); }), msqErrorNoElementQueue);
    EXPECT_EQ(thrownBy([&] { add(msqQueueTypeActive, 3, 0, msqVirtWindowSize - 8 - sizeof(msAFO) + 1); }),
              msqErrorRequestTooLarge);
    EXPECT_EQ(q->ActiveElements, 1u);
    EXPECT_EQ(q->Buffers.front()->ListBytesUsed, q->Buffers.front()->ElementSize);
    add(msqQueueTypeActive, 4, 0, msqVirtWindowSize - 8 - sizeof(msAFO));  // the largest fits
    EXPECT_EQ(idAt(q, 1), 4u);
}

TEST_F(MsqFiles, TheTempFileIsPrivateAndGoesWithItsTapeQueue) {
    fileQueue(msqQueueTypeHSM);
    EXPECT_TRUE(tempFiles().empty());  // none until the first request
    add(msqQueueTypeHSM, 1, 0);
    ASSERT_EQ(tempFiles().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(tempFiles()[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    msqTapeQueueDestroy(tq_);
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(MsqFiles, VirtualFileRecordsRoundTripAcrossWindowMoves) {
    msqVirtFilePtr f(msqVirtFileCreate());
    // Sizes that end windows exactly, cross them and fill one alone.
    const uint16_t sizes[] = {2, 7, 100, 16384, 5000, 11383, 1, 16383, 3, 16384, 16384, 9, 8000, 8000, 400};
    std::vector<uint32_t> offsets;
    std::vector<std::vector<uint8_t>> records;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::vector<uint8_t> r(sizes[i], uint8_t(i + 1));
        if (r.size() >= 2) std::memcpy(r.data(), &sizes[i], 2);
        offsets.push_back(msqVirtFileAppend(f.get(), r.data(), sizes[i]));
        records.push_back(std::move(r));
    }
    EXPECT_EQ(offsets[1], 2u);
    const auto readBack = [&](size_t i) {
        SCOPED_TRACE(i);
        if (sizes[i] < 2) return;  // a record too short to say its length
        const uint8_t* p = msqVirtFileRead(f.get(), offsets[i] | msqRecordRemoved);
        EXPECT_EQ(std::memcmp(p, records[i].data(), sizes[i]), 0);
    };
    for (size_t i = std::size(sizes); i-- > 0;) readBack(i);
    // Rewrites land wherever the window is; bits 30 and 31 of an offset
    // are flags.
    for (size_t i = 0; i < std::size(sizes); i += 2) {
        std::fill(records[i].begin() + std::min<size_t>(2, sizes[i]), records[i].end(), uint8_t(0xE0 + i));
        msqVirtFileRewrite(f.get(), offsets[i] | msqRecordDeleted, records[i].data(), sizes[i]);
    }
    for (size_t i = 0; i < std::size(sizes); ++i) readBack(i);
    std::vector<uint8_t> big(msqVirtWindowSize + 1);
    EXPECT_EQ(thrownBy([&] { msqVirtFileAppend(f.get(), big.data(), uint16_t(big.size())); }),
              msqErrorRequestTooLarge);
}

// Four requests (keys 40, 10, 30, 20) locked and sorted: 10, 20, 30, 40.
class MsqSnapshot : public MsqFiles {
protected:
    void SetUp() override {
        MsqFiles::SetUp();
        q_ = fileQueue(msqQueueTypeActive);
        const uint32_t keys[] = {40, 10, 30, 20};
        for (uint32_t i = 0; i < 4; ++i) add(msqQueueTypeActive, keys[i], keys[i]);
        ASSERT_EQ(msqFileQueueLock(tq_, msqQueueTypeActive), q_);
    }
    std::vector<int32_t> walk(BOOLEAN compare) {
        std::vector<int32_t> seen;
        for (int32_t i = msqFileQueueScan(q_, compare, -1); i != msqScanEnd && seen.size() < 100;
             i = msqFileQueueScan(q_, compare, i))
            seen.push_back(i);
        return seen;
    }
    __msqFileQueueInfoStruct* first() { return q_->Buffers.front().get(); }
    msqElementQueueHandle q_ = nullptr;
};

TEST_F(MsqSnapshot, RemovingTwiceHasNoEffectAndTheProcessedRunIsGivenBack) {
    EXPECT_EQ(idAt(q_, 0), 10u);
    EXPECT_EQ(idAt(q_, 3), 40u);
    q_->BeingServiced = TRUE;
    EXPECT_EQ(walk(FALSE), (std::vector<int32_t>{0, 1, 2, 3}));
    _msqFileObjectRemove(tq_, q_, 0, 0, FALSE);  // the engine's removal
    _msqFileObjectRemove(tq_, q_, 0, 0, FALSE);
    EXPECT_EQ(q_->ActiveElements, 3u);
    EXPECT_EQ(q_->TotalElements, 3u);
    EXPECT_EQ(first()->FirstLockedElement, 1u);  // given back at once
    EXPECT_FALSE(msqFileObjectIsLocked(tq_, q_, 0));
    EXPECT_TRUE(msqFileObjectIsLocked(tq_, q_, 1));
    // Its completion waits for the dispatch thread.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && done.count() < 1; ++i) pitDelay(10);
        return done.count() == 1;
    }());
    EXPECT_EQ(done.ids[0], 10u);
    EXPECT_EQ(done.arguments[0], std::vector<uint8_t>(4, 0x5A));

    // Removed out of order: counted until a scan passes over it.
    _msqFileObjectRemove(tq_, q_, 2, 0, TRUE);
    EXPECT_EQ(q_->TotalElements, 3u);
    EXPECT_EQ(walk(FALSE), (std::vector<int32_t>{1, 3}));
    _msqFileObjectRemove(tq_, q_, 1, 0, TRUE);
    _msqFileObjectRemove(tq_, q_, 3, 0, TRUE);
    EXPECT_EQ(q_->ActiveElements, 0u);
    EXPECT_EQ(q_->TotalElements, 3u);
    msqFileQueueUnlock(q_);
    EXPECT_EQ(q_->TotalElements, 0u);
    EXPECT_EQ(first()->Elements, 0u);
    EXPECT_EQ(first()->ListBytesUsed, 0u);
    EXPECT_EQ(q_->OldestElement, INT_MAX);
    EXPECT_EQ(tq_->TotalElements, 0u);
    EXPECT_EQ(done.count(), 4u);
}

// An engine takes elements of its snapshot together and removes them
// together: the completions get the final requests, as a put and a
// removal of each would give them.
TEST_F(MsqSnapshot, ElementsTakenAndRemovedTogetherCompleteWithTheirFinalRequests) {
    q_->BeingServiced = TRUE;
    msqObjectRun run;
    ASSERT_EQ(msqFileObjectsGet(tq_, q_, FALSE, -1, 3, TRUE, run), 3u);
    EXPECT_EQ(run.Index, (std::vector<int32_t>{0, 1, 2}));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(run.Object[i]->RequestId, 10 * (i + 1)) << i;
        EXPECT_EQ(run.Object[i]->BeingProcessed, 1) << i;
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(run.Object[i]->FuncArg),
                                       static_cast<uint8_t*>(run.Object[i]->FuncArg) + 4),
                  std::vector<uint8_t>(4, 0x5A))
            << i;
        std::vector<uint8_t> buffer(msqFileObjectDataSizeGet(q_, int32_t(i)));
        auto* stored = reinterpret_cast<msAFO*>(buffer.data());
        msqFileObjectGet(tq_, q_, int32_t(i), stored, uint32_t(buffer.size()), FALSE);
        EXPECT_EQ(stored->BeingProcessed, 1) << i;  // marked in the file
    }
    // The first's argument block changed, the second's grew: that one is
    // refused with its stored request; the others still complete.
    std::memset(run.Object[0]->FuncArg, 0x77, 4);
    run.Object[1]->FuncArgSize = 5;
    const msqObjectDone finished[] = {{0, 0, run.Object[0]}, {1, 9, run.Object[1]}, {2, 3, run.Object[2]}};
    EXPECT_EQ(thrownBy([&] { msqFileObjectsDone(tq_, q_, finished, 3); }), msqErrorRequestTooLarge);
    msqFileObjectsDone(tq_, q_, finished, 1);  // a second removal does nothing
    EXPECT_EQ(q_->ActiveElements, 1u);
    EXPECT_EQ(first()->FirstLockedElement, 3u);  // given back at once
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && done.count() < 3; ++i) pitDelay(10);
        return done.count() == 3;
    }());
    {
        std::lock_guard l(done.m);
        EXPECT_EQ(done.ids, (std::vector<uint32_t>{10, 20, 30}));
        EXPECT_EQ(done.statuses, (std::vector<uint32_t>{0, msqErrorRequestTooLarge, 3}));
        EXPECT_EQ(done.arguments[0], std::vector<uint8_t>(4, 0x77));
        EXPECT_EQ(done.arguments[1], std::vector<uint8_t>(4, 0x5A));
    }
    // The take goes on after the last one taken, to the snapshot's end.
    ASSERT_EQ(msqFileObjectsGet(tq_, q_, FALSE, 2, 3, FALSE, run), 1u);
    EXPECT_EQ(run.Index, std::vector<int32_t>{3});
    EXPECT_EQ(run.Object[0]->RequestId, 40u);
    EXPECT_EQ(run.Object[0]->BeingProcessed, 0);
    const msqObjectDone last{3, 0, run.Object[0]};
    msqFileObjectsDone(tq_, q_, &last, 1);
    EXPECT_EQ(msqFileObjectsGet(tq_, q_, FALSE, 3, 3, FALSE, run), 0u);
    msqFileQueueUnlock(q_);
    EXPECT_EQ(q_->TotalElements, 0u);
    EXPECT_EQ(tq_->TotalElements, 0u);
}

TEST_F(MsqSnapshot, AnElementRemovedBehindTheSnapshotStaysCountedUntilTheUnlockPassesIt) {
    q_->BeingServiced = TRUE;
    add(msqQueueTypeActive, 50, 50);  // behind the snapshot
    add(msqQueueTypeActive, 60, 60);
    EXPECT_EQ(walk(FALSE).size(), 4u);
    _msqFileObjectRemove(tq_, q_, 4, 0, TRUE);
    EXPECT_EQ(q_->ActiveElements, 5u);
    EXPECT_EQ(q_->TotalElements, 6u);
    for (int32_t i = 0; i < 4; ++i) _msqFileObjectRemove(tq_, q_, i, 0, FALSE);
    msqFileQueueUnlock(q_);
    // The snapshot and the removed element behind it leave the index; the
    // last request moves to the front.
    EXPECT_EQ(q_->TotalElements, 1u);
    EXPECT_EQ(q_->ActiveElements, 1u);
    EXPECT_EQ(first()->Elements, 1u);
    EXPECT_EQ(idAt(q_, 0), 60u);

    // Not served and no snapshot: uncounted at once and marked deleted, so
    // the next unlock does not count it again.
    q_->BeingServiced = FALSE;
    add(msqQueueTypeActive, 70, 70);
    _msqFileObjectRemove(tq_, q_, 0, 0, TRUE);
    EXPECT_EQ(q_->TotalElements, 1u);
    EXPECT_NE(msqRAMRecordGet(q_, 0)[3] & 0x40, 0);
    msqFileQueueLock(tq_, msqQueueTypeActive);
    EXPECT_EQ(walk(FALSE), (std::vector<int32_t>{1}));
    EXPECT_EQ(q_->TotalElements, 1u);
    msqFileQueueUnlock(q_);  // the request not yet processed stays locked
    EXPECT_EQ(q_->TotalElements, 1u);
    EXPECT_EQ(idAt(q_, 1), 70u);
}

TEST_F(MsqSnapshot, TheCompareMarkKeepsTheWrittenRunForTheCompare) {
    q_->BeingServiced = TRUE;
    EXPECT_EQ(walk(TRUE), std::vector<int32_t>{});  // no mark: nothing to compare
    EXPECT_EQ(thrownBy([&] { msqFileQueueCompareMarkSet(tq_, q_, 4); }), msqErrorIndexBeyondEnd);
    EXPECT_EQ(thrownBy([&] { msqFileQueueCompareMarkSet(tq_, q_, -1); }), msqErrorIndexBeyondEnd);
    // Two written, the mark on the second.
    _msqFileObjectRemove(tq_, q_, 0, 0, TRUE);
    _msqFileObjectRemove(tq_, q_, 1, 0, TRUE);
    msqFileQueueCompareMarkSet(tq_, q_, 1);
    EXPECT_EQ(walk(FALSE), (std::vector<int32_t>{2, 3}));  // writing goes on after the mark
    // The unlock keeps the run while the mark is set.
    msqFileQueueUnlock(q_);
    EXPECT_EQ(first()->FirstLockedElement, 0u);
    EXPECT_EQ(first()->LockedElements, 4u);
    EXPECT_EQ(q_->TotalElements, 4u);
    // The compare scan gives it back and ends at the mark.
    EXPECT_EQ(walk(TRUE), std::vector<int32_t>{});
    EXPECT_EQ(first()->FirstLockedElement, 2u);
    EXPECT_EQ(q_->TotalElements, 2u);
    // Removing the marked element clears the mark.
    msqFileQueueCompareMarkSet(tq_, q_, 2);
    _msqFileObjectRemove(tq_, q_, 2, 0, TRUE);
    EXPECT_EQ(first()->LastCompareElement, msqCompareMarkNone);
    EXPECT_EQ(walk(FALSE), (std::vector<int32_t>{3}));
}

TEST_F(MsqSnapshot, TheWrittenRunMovesToTheEOMCompareQueueInTapeOrder) {
    q_->BeingServiced = TRUE;
    msqFileQueueCompareMarkSet(tq_, q_, 1);  // 10 and 20 written
    msqEOMCompareMove(tq_, msqQueueTypeActive);
    EXPECT_EQ(q_->ActiveElements, 2u);
    EXPECT_EQ(first()->LastCompareElement, msqCompareMarkNone);
    EXPECT_EQ(walk(FALSE), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(q_->TotalElements, 2u);
    msqElementQueueHandle eom = msqFileQueueLock(tq_, msqQueueTypeEOMCompare);
    EXPECT_EQ(eom->OpType, __msqRWOpTypeRead);
    EXPECT_EQ(eom->ActiveElements, 2u);
    EXPECT_EQ(idAt(eom, 0), 20u);  // block 980 lies before block 990
    EXPECT_EQ(idAt(eom, 1), 10u);
    EXPECT_EQ(tq_->TotalElements, 4u);
    // Nothing is compared twice: without a mark there is nothing to move.
    msqEOMCompareMove(tq_, msqQueueTypeActive);
    EXPECT_EQ(eom->ActiveElements, 2u);
}

TEST_F(MsqFiles, AHundredBuffersWithTheOffsiteTapeAwayRaiseTheAlertUntilFreed) {
    _msMigrationHandle g = msGlobalGet();
    const uint16_t baseline = g->FileQueues;
    // A key that fills a whole buffer: one element per buffer.
    msqElementQueueHandle q = fileQueue(msqQueueTypeOffsite, 32768 - 11);
    std::vector<uint8_t> key(32768 - 11, 1);
    msAFO r{};
    r.RequestId = 1;
    const uint32_t total = 100 - baseline;
    for (uint32_t i = 0; i < total; ++i) {
        if (i + 1 == total) {
            EXPECT_EQ(g->FileQueues, 99);
            EXPECT_FALSE(g->FileQueueAlert);
        }
        msqFileObjectAdd(tq_, msqQueueTypeOffsite, &r, key.data());
    }
    EXPECT_EQ(q->Buffers.size(), total);
    EXPECT_EQ(g->FileQueues, 100);
    EXPECT_TRUE(g->FileQueueAlert);  // the media set has no offsite tape on line
    // The engine writes the first buffer's request; the unlock frees it.
    q->BeingServiced = TRUE;
    msqFileQueueLock(tq_, msqQueueTypeOffsite);
    _msqFileObjectRemove(tq_, q, 0, 0, FALSE);
    msqFileQueueUnlock(q);
    EXPECT_EQ(g->FileQueues, 99);
    EXPECT_FALSE(g->FileQueueAlert);
    EXPECT_EQ(idAt(q, 0), 1u);
}

TEST_F(MsqFiles, RemovalsByRequestByTypeAndByAbort) {
    fileQueue(msqQueueTypeHSM);
    msqElementQueueHandle offsite = fileQueue(msqQueueTypeOffsite);
    msqElementQueueHandle active = fileQueue(msqQueueTypeActive);
    add(msqQueueTypeHSM, 7, 1);
    add(msqQueueTypeOffsite, 7, 2);
    add(msqQueueTypeOffsite, 8, 3);
    add(msqQueueTypeActive, 9, 4);
    // A restore stop looks at the restore queues only.
    _msqRequestRemove(7, mssRequestStopTypeRestore);
    ASSERT_EQ(done.count(), 1u);
    EXPECT_EQ(done.statuses[0], msqErrorRequestRemoved);
    EXPECT_EQ(offsite->ActiveElements, 2u);
    _msqRequestRemove(7, mssRequestStopTypeAny);
    EXPECT_EQ(done.count(), 2u);
    EXPECT_EQ(offsite->ActiveElements, 1u);

    _msqTypeRemove(msqQueueTypeOffsite, 0x90092701);
    ASSERT_EQ(done.count(), 3u);
    EXPECT_EQ(done.ids[2], 8u);
    EXPECT_EQ(done.statuses[2], 0x90092701u);
    EXPECT_EQ(active->ActiveElements, 1u);

    msqQueuesAbortAbove(msqQueueTypeHighActive);
    ASSERT_EQ(done.count(), 4u);
    EXPECT_EQ(done.ids[3], 9u);
    EXPECT_EQ(tq_->TotalElements, 0u);
}

TEST_F(MsqFiles, AnAbortWhileAnEngineWalksItsSnapshotEndsWithoutADeadlock) {
    msqElementQueueHandle q = fileQueue(msqQueueTypeOffsite);
    for (uint32_t i = 0; i < 50; ++i) add(msqQueueTypeOffsite, i, i);
    q->BeingServiced = TRUE;
    std::atomic<bool> walking{false}, aborted{false};
    // An engine stand-in: snapshots, walks and unlocks (which takes the
    // media-services mutex) until the abort is over, at most 2000 rounds.
    std::thread engine([&] {
        for (int round = 0; round < 2000 && !aborted.load(); ++round) {
            msqFileQueueLock(tq_, msqQueueTypeOffsite);
            walking.store(true);
            for (int32_t i = msqFileQueueScan(q, FALSE, -1); i != msqScanEnd; i = msqFileQueueScan(q, FALSE, i))
                msqFileObjectIsLocked(tq_, q, i);
            msqFileQueueUnlock(q);
        }
    });
    while (!walking.load()) pitDelay(1);
    msqQueuesAbortAbove(msqQueueTypeNone);
    aborted.store(true);
    engine.join();
    EXPECT_EQ(done.count(), 50u);
    EXPECT_EQ(q->ActiveElements, 0u);
    EXPECT_EQ(tq_->TotalElements, 0u);
}

TEST_F(MsqFiles, ARemovalByRequestWaitsForTheRequestAnEngineIsReading) {
    msqElementQueueHandle q = fileQueue(msqQueueTypeUserRestore);
    add(msqQueueTypeUserRestore, 7, 1);
    q->BeingServiced = TRUE;
    msqFileQueueLock(tq_, msqQueueTypeUserRestore);
    std::vector<uint8_t> buffer(msqFileObjectDataSizeGet(q, 0));
    auto* r = reinterpret_cast<msAFO*>(buffer.data());
    msqFileObjectGet(tq_, q, 0, r, uint32_t(buffer.size()), TRUE);
    std::atomic<bool> released{false};
    // The engine finishes its read after 300 ms and lets the request go.
    std::thread engine([&] {
        pitDelay(300);
        r->BeingProcessed = 0;
        msqFileObjectPut(tq_, q, 0, r);
        released.store(true);
    });
    _msqRequestRemove(7, mssRequestStopTypeRestore);
    engine.join();
    EXPECT_TRUE(released.load());
    ASSERT_EQ(done.count(), 1u);
    EXPECT_EQ(done.statuses[0], msqErrorRequestRemoved);
    EXPECT_EQ(q->ActiveElements, 0u);
}

TEST_F(MsqFiles, TheArbitrationOffersAReadyFileQueueButNoCacheReadAtHighWater) {
    _msMigrationHandle g = msGlobalGet();
    g->NoDelays = TRUE;
    msqElementQueueHandle q = fileQueue(msqQueueTypeHSM);
    add(msqQueueTypeHSM, 1, 1);
    q->OldestElement -= 2;
    const auto best = [&] {
        msMutexGuard lock(g);
        return msq::tapeQueueBest(none_, nullptr);
    };
    EXPECT_EQ(best(), q);
    g->HighWater = TRUE;
    EXPECT_EQ(best(), nullptr);
    g->HighWater = FALSE;
    // Emptied while the tape has other work, the queue goes with the next
    // pass.
    msqTapeActionAdd(tq_, msqQueueTypeCompaction, nullptr, nullptr, nullptr, 1);
    _msqFileObjectRemove(tq_, q, 0, 0, TRUE);
    uint32_t count = 5;
    msqFileQueueActiveCountGet(tq_, msqQueueTypeHSM, &count);
    EXPECT_EQ(count, 0u);
    best();
    EXPECT_EQ(thrownBy([&] { msqFileQueueLock(tq_, msqQueueTypeHSM); }), msqErrorNoElementQueue);
}

TEST_F(MsqFiles, WritesMovedToAnotherTapeKeepTheirRecords) {
    msqTapeQueueHandle other = msqTapeQueueCreate(none_, 10008, 0, mssMigrationOperationMigrateActive);
    fileQueue(msqQueueTypeActive);
    fileQueue(msqQueueTypeHSM);
    add(msqQueueTypeActive, 1, 1, 100, 0x31);
    add(msqQueueTypeHSM, 2, 2);
    // A file queue of one type to the undefined tape of the media set.
    msqFileQueueMove(tq_, msTapeIdNone, 0, msqQueueTypeActive, mssMigrationOperationMigrateActive);
    msqTapeQueueHandle undefined = msqTapeQueueFind(msTapeIdNone, 0, mssMigrationOperationMigrateActive);
    ASSERT_NE(undefined, nullptr);
    EXPECT_EQ(tq_->TotalElements, 1u);
    EXPECT_EQ(undefined->TotalElements, 1u);
    EXPECT_EQ(thrownBy([&] {
                  msqFileQueueMove(tq_, 10008, 0, msqQueueTypeActive, mssMigrationOperationMigrateActive);
              }),
              msqErrorNoElementQueue);
    // The other tape has writes of its own: the moved ones are copied in.
    std::swap(tq_, other);
    fileQueue(msqQueueTypeOffsite);
    add(msqQueueTypeOffsite, 3, 3, 50, 0x32);
    std::swap(tq_, other);
    msqTapeQueueWritesMove(undefined, other);
    EXPECT_EQ(other->TotalElements, 2u);
    std::swap(tq_, other);
    msqElementQueueHandle moved = nullptr, own = nullptr;
    for (auto& q : tq_->ListOfElements->Queues) (q->Type == msqQueueTypeActive ? moved : own) = q.get();
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(idAt(moved, 0), 1u);
    EXPECT_EQ(idAt(own, 0), 3u);
    _msqFileObjectRemove(tq_, moved, 0, 0, TRUE);
    ASSERT_EQ(done.count(), 1u);
    EXPECT_EQ(done.arguments[0], std::vector<uint8_t>(100, 0x31));
}

TEST_F(MsqFiles, TheTapeListsOfTheTapeActionsView) {
    // Two tapes in no library: restores waiting 50 and 100 s, an import.
    msqTapeQueueHandle second = msqTapeQueueCreate(none_, 10008, 0, mssMigrationOperationMigrateActive);
    fileQueue(msqQueueTypeHSM);
    add(msqQueueTypeHSM, 1, 1);
    tq_->ListOfElements->Queues.front()->OldestElement -= 50;
    std::swap(tq_, second);
    fileQueue(msqQueueTypeUserRestore);
    add(msqQueueTypeUserRestore, 2, 2);
    tq_->ListOfElements->Queues.front()->OldestElement -= 100;
    fileQueue(msqQueueTypeCatalogRecovery);
    add(msqQueueTypeCatalogRecovery, 3, 3);
    std::swap(tq_, second);

    std::vector<msqTapeListElement> restores = msqRestoreTapeListCreate();
    ASSERT_EQ(restores.size(), 2u);
    EXPECT_EQ(restores[0].TapeId, 10008);  // the older work first
    EXPECT_TRUE(restores[0].UserRestore);
    EXPECT_FALSE(restores[0].HSMRestore);
    EXPECT_TRUE(restores[1].HSMRestore);
    EXPECT_FALSE(restores[1].TapeInAutoloader);
    std::vector<msqTapeListElement> imports = msqImportTapeListCreate();
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].TapeQueue, second);
    EXPECT_TRUE(imports[0].TapeInAutoloader);  // waits outside every library

    EXPECT_EQ(msqTapeQueueTypeFind(10008, msqQueueTypeCatalogRecovery), second);
    EXPECT_EQ(msqTapeQueueTypeFind(10007, msqQueueTypeCatalogRecovery), nullptr);
    // Both wait outside every library: both suspended, in list order.
    EXPECT_EQ(msqTapeQueueSuspendedNext(none_, nullptr), tq_);
    EXPECT_EQ(msqTapeQueueSuspendedNext(none_, tq_), second);
    EXPECT_EQ(msqTapeQueueSuspendedNext(none_, second), nullptr);
}

TEST_F(MsqFiles, TheUserRestoreTaskListNamesEachWaitingTaskOnceWithItsPolicy) {
    // One task with a policy, one that is gone; the first is named by two
    // requests through two copies of its identity.
    tmpmInitialize();
    tmpmCreatePolicyParmsStruct parms{};
    parms.TaskID.TaskType = KRtmTaskTypeDS;
    parms.TaskID.U.Holdfast.PolicyID = 7;
    parms.Parameters.jobtype = KRecjcDynamicReplicationType;
    kr::u16copy(parms.U.Holdfast.JobNameText, 260, u"Nightly restore");
    __tmpmPolicySpec spec = tmpmPolicyCreate(&parms, sfHXFileStore, nullptr, nullptr, nullptr, FALSE);
    KRtmTaskIDStruct first = parms.TaskID, again = parms.TaskID, gone = parms.TaskID;
    gone.U.Holdfast.PolicyID = 8;
    fileQueue(msqQueueTypeUserRestore);
    fileQueue(msqQueueTypeHSM);
    uint32_t id = 0;
    for (auto [type, task] : {std::pair{msqQueueTypeHSM, &gone}, {msqQueueTypeUserRestore, &gone},
                              {msqQueueTypeUserRestore, nullptr}, {msqQueueTypeUserRestore, &first},
                              {msqQueueTypeUserRestore, &again}, {msqQueueTypeUserRestore, &gone}}) {
        msAFO r{};
        r.RequestId = ++id;
        r.TaskID = task;
        msqFileObjectAdd(tq_, type, &r, &id);
    }
    // The first request, of the task that is gone, is removed: it names none.
    msqElementQueueHandle restores = msqFileQueueLock(tq_, msqQueueTypeUserRestore);
    _msqFileObjectRemove(tq_, restores, 0, 0, TRUE);
    msqFileQueueUnlock(restores);

    std::vector<msqTaskListElement> list = msqUserRestoreTaskListCreate(tq_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(tmTaskIDCompare(&list[0].TaskID, &first));
    EXPECT_EQ(std::u16string(list[0].PolicyName), u"Nightly restore");
    EXPECT_TRUE(tmTaskIDCompare(&list[1].TaskID, &gone));
    EXPECT_EQ(list[1].PolicyName[0], u'\0');
    // A tape without user restores lists nothing.
    msqTapeQueueHandle other = msqTapeQueueCreate(none_, 10008, 0, mssMigrationOperationMigrateActive);
    EXPECT_TRUE(msqUserRestoreTaskListCreate(other).empty());
    tmpmPolicyDestroy(spec, nullptr, nullptr);
    tmpmDeinitialize();
}

TEST_F(MsqFiles, TheRequestedTapesComeInTheOrderTheirWorkWouldBeServed) {
    _msMigrationHandle g = msGlobalGet();
    g->NoDelays = TRUE;
    msqTapeQueueHandle second = msqTapeQueueCreate(none_, 10008, 0, mssMigrationOperationMigrateActive);
    for (msqTapeQueueHandle t : {tq_, second}) {
        std::swap(tq_, t);
        fileQueue(msqQueueTypeHSM);
        add(msqQueueTypeHSM, 1, 1);
        tq_->ListOfElements->Queues.front()->OldestElement -= 10;
        std::swap(tq_, t);
        KRmsMediaStruct m{};
        m.Id = t->TapeId;
        _mssDSSIMediaRecordAdd(&m);
    }
    const auto ids = [] {
        std::vector<uint16_t> v;
        for (const KRmsMediaStruct& m : _msqRequestedListCreate()) v.push_back(m.Id);
        return v;
    };
    EXPECT_EQ(ids(), (std::vector<uint16_t>{10007, 10008}));  // equal: list order
    // The second tape's work waited longer: it goes first.
    second->ListOfElements->Queues.front()->OldestElement -= 10;
    EXPECT_EQ(ids(), (std::vector<uint16_t>{10008, 10007}));
}

TEST_F(MsqFiles, TheDriveTakesTheTapesPreferredQueueUntilNothingIsLeft) {
    _msMigrationHandle g = msGlobalGet();
    _msDevHandle d = msmsDeviceScan(msmsJukeBoxScan(g, nullptr), nullptr);
    ASSERT_NE(d, nullptr);
    struct Reset {
        _msDevHandle d;
        ~Reset() {
            std::lock_guard access(d->HandleAccess);
            d->CurQueue = nullptr;
            d->ElementQueue = nullptr;
            d->RunMode = _msDevRunModeIdle;
        }
    } reset{d};
    {
        std::lock_guard access(d->HandleAccess);
        d->RunMode = _msDevRunModeIdle;
        d->CurQueue = tq_;
    }
    msqElementQueueHandle q = fileQueue(msqQueueTypeActive);
    add(msqQueueTypeActive, 1, 1);
    EXPECT_TRUE(msqDeviceQueueSelect(d));
    EXPECT_EQ(d->ElementQueue, q);
    EXPECT_TRUE(q->BeingServiced);
    EXPECT_EQ(d->CurQueueType, msqQueueTypeActive);
    EXPECT_FALSE(d->CompareFlag);
    EXPECT_EQ(d->RunMode, _msDevRunModeIdle);
    msqFileQueueLock(tq_, msqQueueTypeActive);
    msqFileQueueCompareMarkSet(tq_, q, 0);
    EXPECT_TRUE(msqDeviceQueueSelect(d));
    EXPECT_TRUE(d->CompareFlag);

    // The file queue done, a tape action of the tape is next (a new kind)
    // once the idle queue has had its time.
    for (auto& v : g->ArbTable) {
        v.KeepLoadedTime = 0;
        v.KeepInDrive = 0;
    }
    _msqFileObjectRemove(tq_, q, 0, 0, FALSE);
    msqFileQueueUnlock(q);
    msqTapeActionHandle a = msqTapeActionAdd(tq_, msqQueueTypeCompaction, nullptr, nullptr, nullptr, 1);
    EXPECT_TRUE(msqDeviceQueueSelect(d));
    EXPECT_EQ(d->ElementQueue, a->ElementQueue);
    EXPECT_EQ(d->RunMode, _msDevRunModeNewType);
    EXPECT_FALSE(q->BeingServiced);
    EXPECT_FALSE(d->CompareFlag);

    // Nothing left for longer than the type keeps a tape loaded: stop.
    msqTapeActionComplete(a, 0);
    EXPECT_FALSE(msqDeviceQueueSelect(d));
    EXPECT_EQ(d->RunMode, _msDevRunModeStopped);
    EXPECT_EQ(d->CurQueueType, msqQueueTypeNone);
    add(msqQueueTypeActive, 2, 2);
    EXPECT_FALSE(msqDeviceQueueSelect(d));  // a stopped drive takes nothing
}

// The arbitrator's service thread hands the drive its queue before the
// first choice: the drive must still learn the queue's type, or the engine
// takes the queue for none it knows and stops without writing anything.
TEST_F(MsqFiles, TheDriveServesItsQueuesTypeWhetherOrNotTheArbitratorHandedItTheQueue) {
    _msDevHandle d = msmsDeviceScan(msmsJukeBoxScan(msGlobalGet(), nullptr), nullptr);
    ASSERT_NE(d, nullptr);
    msqElementQueueHandle q = fileQueue(msqQueueTypeActive);
    add(msqQueueTypeActive, 1, 1);
    for (bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "handed by the arbitrator" : "chosen by the drive");
        {
            std::lock_guard access(d->HandleAccess);
            d->RunMode = _msDevRunModeIdle;
            d->CurQueue = tq_;
            d->CurQueueType = msqQueueTypeNone;
            d->ElementQueue = handed ? q : nullptr;
        }
        EXPECT_TRUE(msqDeviceQueueSelect(d));
        EXPECT_EQ(d->ElementQueue, q);
        EXPECT_EQ(d->CurQueueType, msqQueueTypeActive);
    }
    std::lock_guard access(d->HandleAccess);
    d->CurQueue = nullptr;
    d->ElementQueue = nullptr;
    q->BeingServiced = FALSE;
    q->ServiceDevice = nullptr;
}

TEST_F(MsqFiles, TheRunningStatusListIsReadUnderTheScreenLock) {
    _msMigrationHandle g = msGlobalGet();
    msQueueScreenControl(FALSE, FALSE, FALSE);  // its thread rebuilds the list
    {
        std::unique_lock text(g->ScreenTextLock);
        delete g->TapeActionsList;
        g->TapeActionsList = new __msTapeActionsListStruct();
        g->TapeActionsList->List.resize(2);
    }
    const msTapeActionStatusList* list = mstmTapeRunningStatusListLock();
    EXPECT_EQ(list, &g->TapeActionsList->List);
    std::atomic<bool> rebuilt{false};
    std::thread screen([&] {
        std::unique_lock text(g->ScreenTextLock);
        rebuilt.store(true);
    });
    pitDelay(100);
    EXPECT_FALSE(rebuilt.load());  // not while the list is read
    const msTapeActionStatusList other;
    EXPECT_EQ(thrownBy([&] { mstmTapeRunningStatusListUnlock(&other); }), 0x900927B3u);
    mstmTapeRunningStatusListUnlock(list);
    screen.join();
    EXPECT_TRUE(rebuilt.load());
    msDeinitialize();
    list = mstmTapeRunningStatusListLock();
    EXPECT_TRUE(list->empty());
    mstmTapeRunningStatusListUnlock(list);
}

}  // namespace
