// The tape access engine over the simulated library: the pool of transfer
// buffers, and write sessions checked on the tape image block by block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/pi/pif.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/q/msq.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mss_internal.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/dr/pmdrdss_test_env.h"


namespace {

using namespace mstest;
using krtest::thrownBy;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kBuffer = 65536;

// What one queued test object is: its size and the seed of its bytes.
struct ObjectArg {
    uint32_t Size;
    uint32_t Seed;
    uint32_t Mode;  // kModeData, kModeOverclaim, kModeNewObjectThenStop
};
constexpr uint32_t kModeData = 0;
constexpr uint32_t kModeOverclaim = 1;          // claims more bytes than it was given
constexpr uint32_t kModeNewObjectThenStop = 2;  // a second record, and the drive stops
constexpr uint32_t kModeTwoRecords = 3;         // Size bytes, then a new record of Size bytes more
constexpr uint32_t kModeTestText = 4;           // data that begin with the four bytes "TEST"
constexpr uint32_t kModeSlowRead = 5;           // the reader's callback takes kSlowReadMs over each object
constexpr uint32_t kSlowReadMs = 100;
constexpr uint32_t kModeSlowWrite = 6;          // the writer's callback takes kSlowWriteMs over each object
constexpr uint32_t kModeStopDrive = 7;          // read whole, then the drive stops
// Long beside a sync of the tape image on a busy disk (a few hundred ms),
// so that the engine's own parts stay well apart from the callbacks' time.
constexpr uint32_t kSlowWriteMs = 400;

uint8_t byteOf(uint32_t seed, uint32_t i) { return uint8_t(seed * 31 + i * 7 + (i >> 8)); }
// The bytes of an object written in `mode`.
uint8_t dataByte(uint32_t seed, uint32_t mode, uint32_t i) {
    return mode == kModeTestText && i < 4 ? uint8_t("TEST"[i]) : byteOf(seed, i);
}

// What the callbacks saw.
struct Seen {
    std::mutex m;
    std::map<uint32_t, std::vector<uint32_t>> statuses;  // request -> CompFunc statuses
    std::map<uint32_t, std::u16string> threads;
    std::map<uint32_t, msFileStampStruct> stamps;
    std::map<uint32_t, uint32_t> blockAtCompletion;
    std::map<uint32_t, uint32_t> errors;  // request -> ErrorFunc calls
    std::map<uint32_t, std::vector<msFileStampStruct>> processStamps;
    std::map<uint32_t, uint32_t> toldStatus;  // request -> the error ProcessFunc was told
    std::map<uint32_t, std::vector<uint8_t>> readBack;  // request -> the bytes a read handed over
    std::vector<uint32_t> readOrder;                    // requests in the order their reading began
    _msDevHandle drive = nullptr;
    size_t completions() {
        std::lock_guard l(m);
        size_t n = 0;
        for (auto& [id, s] : statuses) n += s.size();
        return n;
    }
} seen;

// Writes the object's bytes, as many as fit, continuing where it left off.
// Names the object in the drive's running status, as tape protection and
// restores do.
void statusFill(void* runningStatus, uint32_t id, uint32_t action) {
    auto* rs = static_cast<msTapeActionRunningStatus*>(runningStatus);
    if (!rs) return;
    kr::u16copy(rs->ProcessedObject, std::size(rs->ProcessedObject), kr::format(u"object %u", id));
    rs->Action = action;
    rs->Type = msTapeActionRunningStatusTypeFile;
    ++rs->KBProcessedForObject;
}

void produce(msAFO* r, void* data, uint32_t* status, uint32_t* action, void* runningStatus) {
    auto* d = static_cast<msObjectData*>(data);
    const auto* arg = static_cast<const ObjectArg*>(r->FuncArg);
    statusFill(runningStatus, r->RequestId, msProcessObjectActionBackup);
    {
        std::lock_guard l(seen.m);
        seen.processStamps[r->RequestId].push_back(d->FileStamp);
    }
    if (*status) {
        std::lock_guard l(seen.m);
        seen.toldStatus[r->RequestId] = *status;
        return;
    }
    if (arg->Mode == kModeSlowWrite && d->Context == 0) pitDelay(kSlowWriteMs);
    if (arg->Mode == kModeOverclaim) {
        d->BytesUsed = d->BytesAvail + 1;
        return;
    }
    if (arg->Mode == kModeNewObjectThenStop) {
        d->BytesUsed = 0;
        if (d->Context++ == 1) {
            std::lock_guard l(seen.drive->HandleAccess);
            seen.drive->RunMode = _msDevRunModeStopped;
        }
        *action = msObjActionNewObject;
        return;
    }
    if (arg->Mode == kModeTwoRecords) {
        const uint32_t done = uint32_t(d->Context);
        const uint32_t n = std::min(arg->Size, d->BytesAvail);
        for (uint32_t i = 0; i < n; ++i) d->Buffer[i] = byteOf(arg->Seed, done + i);
        d->BytesUsed = n;
        d->Context = done + n;
        *action = done == 0 ? msObjActionNewObject : msObjActionComplete;
        return;
    }
    const uint32_t done = uint32_t(d->Context);
    const uint32_t n = std::min(arg->Size - done, d->BytesAvail);
    for (uint32_t i = 0; i < n; ++i) d->Buffer[i] = dataByte(arg->Seed, arg->Mode, done + i);
    d->BytesUsed = n;
    d->Context = done + n;
    *action = done + n < arg->Size ? msObjActionMoreData : msObjActionComplete;
}

void completed(msAFO* r, uint32_t status) {
    char16_t name[40] = {};
    pitThreadNameGet(pitThreadIdGet(), name);
    std::lock_guard l(seen.m);
    seen.statuses[r->RequestId].push_back(status);
    seen.threads[r->RequestId] = name;
    seen.stamps[r->RequestId] = r->FileStamp;
    seen.blockAtCompletion[r->RequestId] = seen.drive->AE->BlockNumber.load();
}

// Counts only calls that name the writer's drive: the callee asks that
// drive which of its bytes reached tape.
void failed(msAFO* r, uint32_t, _msDevHandle drive) {
    std::lock_guard l(seen.m);
    if (drive == seen.drive) ++seen.errors[r->RequestId];
}

// Takes an object's bytes as a restore does: it knows the size it waits
// for, and a record it is handed beyond the first (NewObject) is more of
// the same object.
void consume(msAFO* r, void* data, uint32_t* status, uint32_t* action, void* runningStatus) {
    auto* d = static_cast<msObjectData*>(data);
    const auto* arg = static_cast<const ObjectArg*>(r->FuncArg);
    statusFill(runningStatus, r->RequestId, msProcessObjectActionRestore);
    const uint32_t want = arg->Mode == kModeTwoRecords ? 2 * arg->Size : arg->Size;
    if (arg->Mode == kModeSlowRead && d->Context == 0 && *status == 0) pitDelay(kSlowReadMs);
    std::lock_guard l(seen.m);
    std::vector<uint8_t>& got = seen.readBack[r->RequestId];
    seen.processStamps[r->RequestId].push_back(d->FileStamp);
    if (*status) {
        seen.toldStatus[r->RequestId] = *status;
        if (*status == msaeErrorDataEnded && got.size() == want) *status = 0;
        return;
    }
    if (d->Context == 0) {
        got.clear();
        seen.readOrder.push_back(r->RequestId);
    }
    got.insert(got.end(), d->Buffer, d->Buffer + d->BytesAvail);
    d->Context = got.size() + 1;
    if (arg->Mode == kModeStopDrive && got.size() == want) {
        std::lock_guard stop(seen.drive->HandleAccess);
        seen.drive->RunMode = _msDevRunModeStopped;
    }
    if (arg->Mode == kModeTwoRecords && got.size() == arg->Size)
        *action = msObjActionNewObject;
    else
        *action = got.size() < want ? msObjActionMoreData : msObjActionComplete;
}

// What a tape stream handed over: the objects' bytes in tape order, and
// the read errors reported.
struct StreamSeen {
    std::vector<std::vector<uint8_t>> objects;
    std::vector<uint32_t> finals;  // the status each object ended with
};
struct ReadErrorSeen {
    uint16_t tape;
    uint32_t first, last, code;
};
std::vector<ReadErrorSeen> readErrors;

void streamCollect(msObjectData* d, uint32_t* status, uint32_t* action, void* argument, void*) {
    auto* s = static_cast<StreamSeen*>(argument);
    if (d->Context == 0) {
        s->objects.emplace_back();
        s->finals.push_back(0);
        d->Context = 1;
    }
    if (*status) {
        s->finals.back() = *status;
        if (*status == msaeErrorDataEnded) *status = 0;
        return;
    }
    s->objects.back().insert(s->objects.back().end(), d->Buffer, d->Buffer + d->BytesAvail);
    *action = msObjActionMoreData;
}

void readErrorCollect(uint16_t tape, uint32_t first, uint32_t last, uint32_t code) {
    readErrors.push_back({tape, first, last, code});
}

// One object as read back from the tape image: its records in order.
struct Piece {
    bool sub;
    uint32_t recordSize;
    std::vector<uint8_t> data;
};

class Msae : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        {
            std::lock_guard l(seen.m);
            seen.statuses.clear();
            seen.threads.clear();
            seen.stamps.clear();
            seen.blockAtCompletion.clear();
            seen.errors.clear();
            seen.processStamps.clear();
            seen.toldStatus.clear();
            seen.readBack.clear();
            seen.readOrder.clear();
        }
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
        temp_ = root() + "/tmp";
        std::filesystem::create_directories(temp_);
        pifTempNamePathSet(kr::fs::fromOs(temp_).c_str());
    }
    void startWith(const MediaLibrary& l) {
        library(l);
        start();
        msGlobalGet()->NoArbitrate = TRUE;
        jukebox_ = firstJukebox();
        ASSERT_NE(jukebox_, nullptr);
        drive_ = msmsDeviceScan(jukebox_, nullptr);
        seen.drive = drive_;
        _msmsDeviceReserve(drive_);
    }
    // A new active tape in the drive, with a write queue for it.
    uint16_t activeTape(_msOLMHandle olm) {
        uint16_t id = 0;
        __mssDSSITapeCreate(drive_, olm, 0, mssMigrationOperationMigrateActive, &id);
        tq_ = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), id, 0, mssMigrationOperationMigrateActive);
        q_ = msqFileQueueCreate(tq_, msqQueueTypeActive, sizeof(msCatalogIdStruct), __msaeMigrateOutKeyCompare);
        drive_->ElementQueue = q_;
        drive_->CurQueueType = msqQueueTypeActive;
        drive_->RunMode = _msDevRunModeRunning;
        return id;
    }
    void queue(uint32_t id, uint32_t size, uint32_t mode = kModeData) {
        ObjectArg arg{size, id, mode};
        msAFO r{};
        r.RequestId = id;
        r.ProcessFunc = produce;
        r.CompFunc = completed;
        r.ErrorFunc = failed;
        r.FuncArgSize = sizeof arg;
        r.FuncArg = &arg;
        r.Operation = mssMigrationOperationMigrateActive;
        r.CatalogId = {1, id};
        r.FileStamp.StartingTransferBuffer = 0xFFFFFFFF;
        r.Internal.EndingTransferBuffer = 0xFFFFFFFF;
        msqFileObjectAdd(tq_, msqQueueTypeActive, &r, &r.CatalogId);
    }
    bool waitCompletions(size_t n) {
        for (int i = 0; i < 500 && seen.completions() < n; ++i) pitDelay(10);
        return seen.completions() == n;
    }
    std::vector<uint8_t> image(size_t k = 0) {
        const std::string text = fileText(root() + "/tapes/" + MediaLibrary::image(k));
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    static const uint8_t* block(const std::vector<uint8_t>& img, uint32_t n) { return img.data() + size_t(n) * kBlock; }
    // The blocks of a datasets session's headers (0x04) or trailers
    // (0x09) in a tape image: each names the session "ISDATASETS".
    static size_t datasetsBlocks(const std::vector<uint8_t>& img, uint8_t kind) {
        std::vector<uint8_t> name;
        for (char16_t c : std::u16string(u"ISDATASETS")) name.insert(name.end(), {uint8_t(c), 0});
        size_t n = 0;
        for (size_t k = 0; (k + 1) * kBlock <= img.size(); ++k) {
            const uint8_t* b = img.data() + k * kBlock;
            n += b[0] == 0x80 && b[1] == 0x80 && b[2] == kind && std::search(b, b + kBlock, name.begin(), name.end()) != b + kBlock;
        }
        return n;
    }
    static bool startsWith(const uint8_t* p, std::initializer_list<uint8_t> bytes) {
        return std::equal(bytes.begin(), bytes.end(), p);
    }
    // The data area of the transfer buffer at `at`: [begin, end).
    static std::pair<uint32_t, uint32_t> dataArea(const uint8_t* at) {
        const uint32_t headerLength = uint32_t(msfidGetLe(at + 6, 2)) + 10;
        uint32_t unused = 0;
        const uint8_t* p = at;
        uint32_t length = headerLength;
        SMDF_FIELD_DATA f{};
        while (length > 1 && _msfidFieldGetNext(p, length, &f) == 0) {
            if (f.fid == msfidUnusedBytes) unused = uint32_t(msfidGetLe(f.data, 4));
            p += f.bytesTransfered;
            length -= f.bytesTransfered;
        }
        return {headerLength, kBuffer - unused};
    }
    // The records of the buffers from block `first` on, `count` buffers.
    static std::vector<Piece> records(const std::vector<uint8_t>& img, uint32_t first, uint32_t count) {
        std::vector<Piece> out;
        for (uint32_t n = 0; n < count; ++n) {
            const uint8_t* at = block(img, first + n * (kBuffer / kBlock));
            EXPECT_TRUE(startsWith(at, {0x05, 0x02, 0xA5, 0x5A}));
            auto [begin, end] = dataArea(at);
            uint8_t* p = const_cast<uint8_t*>(at) + begin;
            uint32_t length = end - begin;
            while (length > 0) {
                NWSM_RECORD_HEADER_INFO h{};
                if (_msfidRecordInfoGet(&p, &length, &h) != 0) {
                    ADD_FAILURE() << "bad record header in buffer " << n;
                    return out;
                }
                SMDF_FIELD_DATA f{};
                _msfidFieldGetNext(p, length, &f);  // section open
                const uint32_t sectionFid = f.fid;
                p += f.bytesTransfered;
                length -= f.bytesTransfered;
                _msfidFieldGetNext(p, length, &f);  // the data length
                const uint32_t dataLength = uint32_t(msfidGetLe(f.data, 4));
                p += f.bytesTransfered;
                length -= f.bytesTransfered;
                out.push_back({h.isSubRecord != 0, h.recordSize, std::vector<uint8_t>(p, p + dataLength)});
                EXPECT_EQ(sectionFid, h.isSubRecord ? msfidDataContinued : msfidDataSection);
                p += dataLength;
                length -= dataLength;
                _msfidFieldGetNext(p, length, &f);  // the close
                EXPECT_EQ(f.fid, sectionFid);
                EXPECT_EQ(f.dataSize, 0u);
                p += f.bytesTransfered;
                length -= f.bytesTransfered;
            }
        }
        return out;
    }
    // The drive gives its tape back as soon as the queues are idle.
    static void idleRelease() {
        msGlobalGet()->ArbTable[msqQueueTypeActive].KeepLoadedTime = 0;
        msGlobalGet()->ArbTable[msqQueueTypeActive].KeepInDrive = FALSE;
    }
    // An active tape queue whose tape is yet to be labelled from the
    // library's first tape slot, with its write queue.
    void activeQueueOnFirstTape() {
        tq_ = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), msTapeIdNone, 0, mssMigrationOperationMigrateActive);
        tq_->Undefined = {0, mssMigrationOperationMigrateActive, TRUE, slot(jukebox_, 1)};
        q_ = msqFileQueueCreate(tq_, msqQueueTypeActive, sizeof(msCatalogIdStruct), __msaeMigrateOutKeyCompare);
    }
    // Stops the drive's service as an operator's stop does and waits for it.
    void driveStop(std::thread& service) {
        {
            std::lock_guard l(drive_->HandleAccess);
            drive_->RunMode = _msDevRunModeStopped;
        }
        service.join();
    }
    // The queued entry of a request, as the queue keeps it.
    std::optional<msAFO> entry(uint32_t id, uint32_t type = msqQueueTypeActive) {
        msqElementQueueHandle q = msqFileQueueLock(tq_, type);
        std::optional<msAFO> out;
        for (int32_t i = msqFileQueueScan(q, FALSE, -1); i != msqScanEnd; i = msqFileQueueScan(q, FALSE, i)) {
            std::vector<uint8_t> record(msqFileObjectDataSizeGet(q, i));
            auto* r = reinterpret_cast<msAFO*>(record.data());
            msqFileObjectGet(tq_, q, i, r, uint32_t(record.size()), FALSE);
            if (r->RequestId == id) out = *r;
        }
        msqFileQueueUnlock(q);
        return out;
    }
    // A restore request for what object `id` wrote (request 100 + id),
    // keyed by its place on tape.
    void queueRead(uint32_t id, uint32_t size, uint32_t mode = kModeData, uint32_t request = 0) {
        if (!rq_) rq_ = msqFileQueueCreate(tq_, msqQueueTypeUserRestore, 8, __msaeMigrateInKeyCompare);
        msFileStampStruct stamp;
        {
            std::lock_guard l(seen.m);
            stamp = seen.stamps.at(id);
        }
        ObjectArg arg{size, id, mode};
        msAFO r{};
        r.RequestId = request ? request : 100 + id;
        r.ProcessFunc = consume;
        r.CompFunc = completed;
        r.FuncArgSize = sizeof arg;
        r.FuncArg = &arg;
        r.Operation = mssMigrationOperationUserRestore;
        r.CatalogId = {1, id};
        r.FileStamp = stamp;
        uint8_t key[8] = {};
        msfidPutLe(key, stamp.BlockNumber, 4);
        msfidPutLe(key + 4, stamp.BufferOffset, 2);
        msqFileObjectAdd(tq_, msqQueueTypeUserRestore, &r, key);
    }
    void readQueued() {
        drive_->ElementQueue = rq_;
        drive_->CurQueueType = msqQueueTypeUserRestore;
        drive_->RunMode = _msDevRunModeRunning;
        drive_->AE->Seeks = 0;
        _msaeReadQueueRun(drive_);
    }
    // Writes kLongQueue objects of 16 bytes, queues their restores and
    // runs the read once, the tape's queues handed to the drive or not;
    // the restores left.
    uint32_t longQueueRead(bool handed);
    std::vector<uint8_t> bytesOf(uint32_t seed, uint32_t size) {
        std::vector<uint8_t> v(size);
        for (uint32_t i = 0; i < size; ++i) v[i] = byteOf(seed, i);
        return v;
    }
    std::string temp_;
    msqElementQueueHandle rq_ = nullptr;
    _msJBHandle jukebox_ = nullptr;
    _msDevHandle drive_ = nullptr;
    msqTapeQueueHandle tq_ = nullptr;
    msqElementQueueHandle q_ = nullptr;
};

// More restores than one index buffer of their queue holds.
constexpr uint32_t kLongQueue = 1800;
constexpr uint32_t kLongQueueReads = 10000;

uint32_t Msae::longQueueRead(bool handed) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    for (uint32_t id = 1; id <= kLongQueue; ++id) queue(id, 16);
    __msaeMigrateOut(drive_);
    EXPECT_TRUE(waitCompletions(kLongQueue));
    // Request ids apart from the writes' 1 to kLongQueue.
    for (uint32_t id = 1; id <= kLongQueue; ++id) queueRead(id, 16, kModeData, kLongQueueReads + id);
    drive_->CurQueue = handed ? tq_ : nullptr;
    readQueued();
    drive_->CurQueue = nullptr;
    EXPECT_EQ(drive_->ThreadState, _msDevThreadStateExit);
    EXPECT_EQ(drive_->AE->FreeBuffList.size(), 5u);
    uint32_t left = 0;
    msqFileQueueActiveCountGet(tq_, msqQueueTypeUserRestore, &left);
    return left;
}

// ---- Transfer buffers ------------------------------------------------------------------------------

TEST_F(Msae, ThePoolHoldsFiveBuffersOf64KiBAndRefusesWorkAfterATapeThreadFailure) {
    startWith(changer(4, 1, {0}));
    _msaeDeviceState ae = drive_->AE;
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->BufferSize, kBuffer);
    EXPECT_EQ(ae->Pool.size(), 5u);
    EXPECT_EQ(ae->BufferBlocks, 80u);
    EXPECT_EQ(ae->FreeBuffList.size(), 5u);

    // A pending error of the tape thread is seen before the list is touched.
    ae->PendingError = msErrorIoFlag;
    EXPECT_EQ(thrownBy([&] { __msaeBufferGet(drive_, ae->FreeBuffList, TRUE, TRUE); }), msaeErrorPending);
    EXPECT_EQ(ae->FreeBuffList.size(), 5u);
    ae->PendingError = 0;

    // An empty list with no tape thread to refill it ends the wait.
    std::vector<_msXferBuffer> all = ae->FreeBuffList.takeAll();
    EXPECT_EQ(thrownBy([&] { __msaeBufferGet(drive_, ae->FreeBuffList, FALSE, TRUE); }), msaeErrorStopped);
    for (_msXferBuffer b : all) ae->StagingList.pushBack(b);
    __msaeBuffersReset(drive_);
    EXPECT_EQ(ae->FreeBuffList.size(), 5u);
    EXPECT_TRUE(__msaeBufferListEmpty(ae->StagingList));
}

TEST_F(Msae, BuffersAreKeptWithin64KiBAndTheApplicationAreaNeedsTwelveBytes) {
    regSet(u"BLKSPERBUFF", kr::reg::Value::dword(64));
    regSet(u"BUFCOUNT", kr::reg::Value::dword(3));
    startWith(changer(4, 1, {0}));
    _msaeDeviceState ae = drive_->AE;
    EXPECT_EQ(ae->BufferSize, kBuffer);  // 64 x 4096 would not fit 16-bit offsets
    EXPECT_EQ(ae->Pool.size(), 3u);

    _msXferBuffer b = __msaeBufferGet(drive_, ae->FreeBuffList, TRUE, FALSE);
    ae->CurObjBlkNum = 0x1234;
    ae->TransferBuffInfo = NWSMSD_TRANSFER_BUF_INFO{kBlock, kBuffer, 12, 200, 300};
    std::memset(b->Buffer, 0xEE, b->Size);
    __msaeApplicationDataPut(drive_, b);
    EXPECT_TRUE(std::equal(b->Buffer + 200, b->Buffer + 212,
                           std::vector<uint8_t>{0xC0, 0x0D, 0x52, 0x34, 0x12, 0, 0, 0xC0, 0x0D, 0x41, 0xFF, 0xFF}.begin()));
    // Too small an area: the buffer goes without it.
    std::memset(b->Buffer, 0xEE, b->Size);
    ae->TransferBuffInfo.applicationAreaSize = 11;
    __msaeApplicationDataPut(drive_, b);
    EXPECT_EQ(b->Buffer[200], 0xEE);
}

// ---- Write sessions --------------------------------------------------------------------------------

TEST_F(Msae, ASessionOfThreeObjectsIsLaidOutBlockByBlockAndEachCompletesAfterItsBuffer) {
    startWith(changer(4, 1, {0, 1}));
    const uint16_t tape = activeTape(slot(jukebox_, 1));
    ASSERT_EQ(tape, 10000);
    queue(1, 0);
    queue(2, 5);
    queue(3, 100 * 1024);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(3));

    const std::vector<uint8_t> img = image(0);
    // Label, session header, two buffers of 16 blocks, mark, trailer, mark.
    ASSERT_GE(img.size(), size_t(37) * kBlock);
    EXPECT_TRUE(startsWith(block(img, 0), {0x80, 0x80, 0x00}));
    EXPECT_TRUE(startsWith(block(img, 1), {0x80, 0x80, 0x04}));
    std::vector<uint8_t> cachefiles;
    for (char16_t c : std::u16string(u"CACHEFILES")) cachefiles.insert(cachefiles.end(), {uint8_t(c), 0});
    const uint8_t* h = block(img, 1);
    EXPECT_NE(std::search(h, h + kBlock, cachefiles.begin(), cachefiles.end()), h + kBlock);
    for (uint32_t n = 0; n < 2; ++n) {
        const uint8_t* b = block(img, 2 + 16 * n);
        ASSERT_TRUE(startsWith(b, {0x05, 0x02, 0xA5, 0x5A}));
        // The application area: the buffer's first block, the tape.
        const std::vector<uint8_t> app{0xC0, 0x0D, 0x52, uint8_t(2 + 16 * n), 0, 0, 0, 0xC0, 0x0D, 0x41, 0x10, 0x27};
        EXPECT_NE(std::search(b, b + 512, app.begin(), app.end()), b + 512) << "buffer " << n;
    }
    EXPECT_TRUE(startsWith(block(img, 35), {0x80, 0x80, 0x09}));

    // Each record's size covers its own body; the large object is one
    // record and then sub-records, and every byte comes back.
    const std::vector<Piece> pieces = records(img, 2, 2);
    ASSERT_GE(pieces.size(), 4u);
    EXPECT_FALSE(pieces[0].sub);
    EXPECT_TRUE(pieces[0].data.empty());
    EXPECT_EQ(pieces[1].data.size(), 5u);
    EXPECT_FALSE(pieces[2].sub);
    std::vector<uint8_t> large;
    for (size_t i = 2; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].recordSize, pieces[i].data.size() + 16);
        if (i > 2) {
            EXPECT_TRUE(pieces[i].sub);
        }
        large.insert(large.end(), pieces[i].data.begin(), pieces[i].data.end());
    }
    ASSERT_EQ(large.size(), 100u * 1024);
    for (uint32_t i = 0; i < large.size(); ++i) ASSERT_EQ(large[i], byteOf(3, i)) << i;
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(pieces[1].data[i], byteOf(2, i));

    // Completions: once each, with 0, on the dispatch thread, only after
    // the buffer with the object's end was on tape; the stamps name it.
    const uint32_t dataOffset = dataArea(block(img, 2)).first;
    std::lock_guard l(seen.m);
    for (uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(seen.statuses[id], std::vector<uint32_t>{0}) << id;
        EXPECT_EQ(seen.threads[id], u"ms q dispatch") << id;
        EXPECT_EQ(seen.stamps[id].Tape, 10000) << id;
        EXPECT_EQ(seen.stamps[id].StartingTransferBuffer, 1u) << id;
        EXPECT_EQ(seen.stamps[id].BlockNumber, 2u) << id;
    }
    EXPECT_EQ(seen.stamps[1].BufferOffset, dataOffset);
    EXPECT_EQ(seen.stamps[2].BufferOffset, dataOffset + 29 + 16);
    EXPECT_EQ(seen.stamps[3].BufferOffset, dataOffset + 2 * 29 + 2 * 16 + 5);
    EXPECT_GE(seen.blockAtCompletion[1], 18u);
    EXPECT_GE(seen.blockAtCompletion[3], 34u);
    EXPECT_TRUE(seen.errors.empty());
    EXPECT_EQ(drive_->ThreadState, _msDevThreadStateExit);
    EXPECT_EQ(drive_->AE->FreeBuffList.size(), 5u);
}

// More objects than a queue's first index buffer holds (32 KiB of 19-byte
// records). A write session goes on through the next buffers by itself; a
// read run serves one locked snapshot, so the rest is served by the next
// runs, as the queue service repeats them while the queue has work. Every
// object completes once, the reads with the bytes written.
TEST_F(Msae, QueuesBeyondTheirFirstIndexBufferCompleteEveryObjectOnce) {
    constexpr uint32_t kObjects = 4000, kSize = 64;
    MediaLibrary lib = changer(4, 1, {0, 1});
    lib.tapeKB = 16 * 1024;
    startWith(lib);
    activeTape(slot(jukebox_, 1));
    for (uint32_t id = 1; id <= kObjects; ++id) queue(id, kSize);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(kObjects));
    {
        std::lock_guard l(seen.m);
        std::set<std::pair<uint32_t, uint32_t>> places;
        for (uint32_t id = 1; id <= kObjects; ++id) {
            ASSERT_EQ(seen.statuses[id], std::vector<uint32_t>{0}) << id;
            places.insert({seen.stamps[id].BlockNumber, seen.stamps[id].BufferOffset});
        }
        EXPECT_EQ(places.size(), size_t(kObjects));
    }
    for (uint32_t id = 1; id <= kObjects; ++id) queueRead(id, kSize, kModeData, kObjects + id);
    uint32_t runs = 0, left = kObjects;
    for (; left > 0 && runs < 10; ++runs) {
        readQueued();
        msqFileQueueActiveCountGet(tq_, msqQueueTypeUserRestore, &left);
    }
    EXPECT_EQ(left, 0u);
    EXPECT_GT(runs, 1u);
    ASSERT_TRUE(waitCompletions(2 * kObjects));
    std::lock_guard l(seen.m);
    for (uint32_t id = 1; id <= kObjects; ++id) {
        ASSERT_EQ(seen.statuses[kObjects + id], std::vector<uint32_t>{0}) << id;
        ASSERT_EQ(seen.readBack[kObjects + id], bytesOf(id, kSize)) << id;
    }
}

TEST_F(Msae, TheDatasetsFollowInASessionOfTheirOwnAndReadBackWhole) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    const std::vector<pmdrtest::DatasetFile> set{{"A.DAT", std::vector<uint8_t>(70000, 0x41)}, {"B", {1, 2, 3}}};
    pmdrtest::datasetsPut(set);
    queue(1, 5);
    __msaeMigrateOut(drive_);
    __msaeISDataSetsBackup(drive_);
    EXPECT_EQ(msGlobalGet()->DatasetActions, 0u);
    EXPECT_FALSE(msGlobalGet()->DatasetsProtect);
    ASSERT_TRUE(waitCompletions(1));

    // The object session ends at block 20 (buffer, mark, trailer, mark);
    // the datasets session follows with its header, two buffers, mark,
    // trailer and mark.
    const std::vector<uint8_t> img = image(0);
    ASSERT_GE(img.size(), size_t(56) * kBlock);
    EXPECT_TRUE(startsWith(block(img, 19), {0x80, 0x80, 0x09}));
    EXPECT_TRUE(startsWith(block(img, 21), {0x80, 0x80, 0x04}));
    std::vector<uint8_t> isdatasets;
    for (char16_t c : std::u16string(u"ISDATASETS")) isdatasets.insert(isdatasets.end(), {uint8_t(c), 0});
    const uint8_t* h = block(img, 21);
    EXPECT_NE(std::search(h, h + kBlock, isdatasets.begin(), isdatasets.end()), h + kBlock);
    EXPECT_TRUE(startsWith(block(img, 55), {0x80, 0x80, 0x09}));

    // The stream, handed back piece by piece, gives the same files.
    const std::vector<Piece> pieces = records(img, 22, 2);
    ASSERT_GE(pieces.size(), 2u);
    const std::string restored = root() + "/restored";
    pmdrtest::restoreFolderSet(restored);
    msAFO r{};
    msObjectData d{};
    uint32_t action = 0;
    for (const Piece& p : pieces) {
        std::vector<uint8_t> bytes = p.data;
        d.Buffer = bytes.data();
        d.BytesAvail = uint32_t(bytes.size());
        uint32_t status = 0;
        __pmdrDatasetsRestoreProcess(&r, &d, &status, &action, nullptr);
        EXPECT_EQ(status, 0u);
    }
    EXPECT_EQ(action, uint32_t(msObjActionComplete));
    EXPECT_TRUE(pmdrtest::datasetsIn(restored, set));
}

TEST_F(Msae, TheEndOfTheMediumRewindsTheStartedObjectsAndMarksTheTape) {
    regSet(u"MAXWRITEBLOCKS", kr::reg::Value::dword(100));
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    for (uint32_t id = 1; id <= 4; ++id) queue(id, 300 * 1024);
    EXPECT_NE(thrownBy([&] { __msaeMigrateOut(drive_); }), 0u);
    EXPECT_EQ(drive_->AE->PendingError.load(), msErrorEndOfMediumFlag);
    EXPECT_TRUE(drive_->MediaInfo->DoNotUseForWrite);
    EXPECT_EQ(drive_->ThreadState, _msDevThreadStateExit);
    EXPECT_EQ(drive_->AE->FreeBuffList.size(), 5u);
    // The first object was on tape before the end: it completed. The next
    // one was started and is rewound: told of the error, and queued again
    // as never written.
    ASSERT_TRUE(waitCompletions(1));
    {
        std::lock_guard l(seen.m);
        EXPECT_EQ(seen.statuses[1], std::vector<uint32_t>{0});
        EXPECT_EQ(seen.errors[2], 1u);
        EXPECT_EQ(seen.errors.count(1), 0u);
    }
    for (uint32_t id = 2; id <= 4; ++id) {
        std::optional<msAFO> e = entry(id);
        ASSERT_TRUE(e) << id;
        EXPECT_EQ(e->FileStamp.StartingTransferBuffer, 0xFFFFFFFFu) << id;
        EXPECT_EQ(e->BeingProcessed, 0) << id;
    }
}

// Buffers the device's own header leaves no room in: the session fails at
// its start, the object stays queued (it is not failed for a record that
// could never fit).
TEST_F(Msae, ABufferTheDeviceHeaderFillsFailsTheSessionAndLeavesTheQueue) {
    regSet(u"BLOCKSIZE", kr::reg::Value::dword(256));
    regSet(u"BLKSPERBUFF", kr::reg::Value::dword(1));
    regSet(u"MAXWRITEBLOCKS", kr::reg::Value::dword(400));
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 1000);
    EXPECT_EQ(thrownBy([&] { __msaeMigrateOut(drive_); }), msaeErrorSessionHeader);
    EXPECT_EQ(drive_->AE->FreeBuffList.size(), 5u);
    std::optional<msAFO> e = entry(1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->FileStamp.StartingTransferBuffer, 0xFFFFFFFFu);
}

TEST_F(Msae, AnObjectStoppedBetweenRecordsStaysQueuedAndAnOverclaimFailsOnlyItsObject) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 0, kModeOverclaim);
    queue(2, 1000);
    queue(3, 0, kModeNewObjectThenStop);
    queue(4, 10);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(2));
    std::lock_guard l(seen.m);
    // The callback that claimed more than it was given fails alone; the
    // next object's bytes are where they belong.
    ASSERT_EQ(seen.statuses[1].size(), 1u);
    EXPECT_NE(seen.statuses[1][0], 0u);
    EXPECT_EQ(seen.statuses[2], std::vector<uint32_t>{0});
    // The stopped one heard 0x90092793 and is queued again, not being
    // processed, as is the one after it, never started.
    EXPECT_EQ(seen.toldStatus[3], msaeErrorObjectStopped);
    EXPECT_EQ(seen.statuses.count(3), 0u);
    EXPECT_EQ(seen.statuses.count(4), 0u);
    seen.m.unlock();
    std::optional<msAFO> e3 = entry(3), e4 = entry(4);
    seen.m.lock();
    ASSERT_TRUE(e3 && e4);
    EXPECT_EQ(e3->BeingProcessed, 0);
    EXPECT_EQ(e4->BeingProcessed, 0);
    const std::vector<uint8_t> img = image(0);
    const std::vector<Piece> pieces = records(img, 2, 1);
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_TRUE(pieces[0].data.empty());
    ASSERT_EQ(pieces[1].data.size(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(pieces[1].data[i], byteOf(2, i));
}


// ---- The file service of a tape queue ------------------------------------------------------------

TEST_F(Msae, TheFileServiceLabelsANewActiveTapeWritesTheQueueAndItsDatasetsAndUnloads) {
    startWith(changer(4, 1, {0, 1}));
    idleRelease();
    activeQueueOnFirstTape();
    queue(1, 5);
    queue(2, 70000);
    _mssQMFileServiceFunc(tq_, drive_);
    EXPECT_EQ(tq_->TapeId, 10000);
    EXPECT_FALSE(tq_->Undefined.Unassigned);
    EXPECT_EQ(drive_->MediaInfo, nullptr);  // unloaded
    EXPECT_EQ(drive_->CurQueue, nullptr);
    ASSERT_TRUE(waitCompletions(2));
    KRmsMediaStruct m{};
    mssMediaGet(10000, &m);
    // Dated, and labelled anew as the write asked.
    EXPECT_NE(m.LastWriteDateTime, 0u);
    EXPECT_EQ(m.NewLabelNeeded, 0);
    // The objects' session (two buffers), then the datasets' session.
    const std::vector<uint8_t> img = image(0);
    ASSERT_GE(img.size(), size_t(38) * kBlock);
    EXPECT_TRUE(startsWith(block(img, 1), {0x80, 0x80, 0x04}));
    EXPECT_TRUE(startsWith(block(img, 35), {0x80, 0x80, 0x09}));
    EXPECT_TRUE(startsWith(block(img, 37), {0x80, 0x80, 0x04}));
}

// The active queue keeps its tape in the drive, so the service never
// reaches its end: once the queue has been idle for its KeepLoadedTime the
// datasets follow the write on that tape, once for each write, and the
// tape stays loaded for the next work.
TEST_F(Msae, AnActiveTapeKeptInTheDriveGetsTheDatasetsWhenItsQueueIsIdle) {
    startWith(changer(4, 1, {0, 1}));
    msGlobalGet()->ArbTable[msqQueueTypeActive].KeepLoadedTime = 1;
    msGlobalGet()->ArbTable[msqQueueTypeActive].KeepInDrive = TRUE;
    activeQueueOnFirstTape();
    pmdrtest::datasetsPut({{"A.DAT", std::vector<uint8_t>(5000, 0x41)}});
    const auto sessions = [&] { return datasetsBlocks(image(0), 0x09); };
    const auto waitSessions = [&](size_t n) {
        for (int i = 0; i < 300 && sessions() < n; ++i) pitDelay(100);
        return sessions() == n;
    };
    queue(1, 5);
    std::atomic<bool> served{false};
    std::thread service([&] {
        _mssQMFileServiceFunc(tq_, drive_);
        served = true;
    });
    EXPECT_TRUE(waitCompletions(1));
    EXPECT_TRUE(waitSessions(1));
    EXPECT_FALSE(served.load());
    EXPECT_NE(drive_->MediaInfo, nullptr);
    // Idle again without a new write: no second copy.
    pitDelay(2500);
    EXPECT_EQ(sessions(), 1u);
    queue(2, 70000);
    EXPECT_TRUE(waitCompletions(2));
    EXPECT_TRUE(waitSessions(2));
    EXPECT_FALSE(served.load());
    driveStop(service);
    EXPECT_EQ(drive_->MediaInfo, nullptr);
    EXPECT_EQ(sessions(), 2u);
    std::lock_guard l(seen.m);
    for (uint32_t id = 1; id <= 2; ++id) EXPECT_EQ(seen.statuses[id], std::vector<uint32_t>{0}) << id;
}

// A restore's queue on the same tape outranks the idle write queue and
// takes the drive as soon as the write is done, though it has been idle
// since long before: the datasets still wait for its whole KeepLoadedTime
// after the write, so that the copy is not older than the write's entries.
TEST_F(Msae, DatasetsWaitTheIdleTimeOfARestoreQueueThatTakesTheDriveAfterAWrite) {
    startWith(changer(4, 1, {0, 1}));
    __msqArbValueStruct* arb = msGlobalGet()->ArbTable;
    arb[msqQueueTypeActive].KeepLoadedTime = 1;
    arb[msqQueueTypeActive].KeepInDrive = TRUE;
    arb[msqQueueTypeUserRestore].KeepInDrive = TRUE;
    arb[msqQueueTypeUserRestore].KeepLoadedTime = 600;
    activeQueueOnFirstTape();
    rq_ = msqFileQueueCreate(tq_, msqQueueTypeUserRestore, 8, __msaeMigrateInKeyCompare);
    rq_->StartIdle = msq::now() - 3600;  // its last read was an hour ago
    pmdrtest::datasetsPut({{"A.DAT", std::vector<uint8_t>(5000, 0x41)}});
    const auto sessions = [&] { return datasetsBlocks(image(0), 0x09); };
    queue(1, 5);
    std::atomic<bool> served{false};
    std::thread service([&] {
        _mssQMFileServiceFunc(tq_, drive_);
        served = true;
    });
    EXPECT_TRUE(waitCompletions(1));
    // Long enough for a datasets session; the restore's queue is far from
    // its KeepLoadedTime.
    pitDelay(2000);
    EXPECT_EQ(sessions(), 0u);
    {
        std::lock_guard l(drive_->HandleAccess);
        EXPECT_EQ(drive_->ElementQueue, rq_);
    }
    // As msq\ArbValSet would change it while the drive waits.
    arb[msqQueueTypeUserRestore].KeepLoadedTime = 1;
    for (int i = 0; i < 300 && sessions() < 1; ++i) pitDelay(100);
    EXPECT_EQ(sessions(), 1u);
    EXPECT_FALSE(served.load());
    driveStop(service);
    EXPECT_EQ(sessions(), 1u);
}

// The tape ends inside the datasets session that follows a write: no
// writes are left to move on, and the datasets go on to a new active tape
// in the same drive, whole.
TEST_F(Msae, DatasetsThatMeetTheEndOfTheTapeGoOnToTheNextTape) {
    regSet(u"MINWRITE", kr::reg::Value::dword(1));
    MediaLibrary lib = changer(4, 1, {0, 1, 2});
    lib.tapeKB = 160;  // 40 blocks: the object's session and the datasets' header
    startWith(lib);
    idleRelease();
    activeQueueOnFirstTape();
    pmdrtest::datasetsPut({{"A.DAT", std::vector<uint8_t>(70000, 0x41)}});
    queue(1, 5);
    _mssQMFileServiceFunc(tq_, drive_);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(tq_->TapeId, 10000);
    KRmsMediaStruct m{};
    mssMediaGet(10000, &m);
    EXPECT_EQ(m.WriteError, msMediaWriteErrorEOM);
    EXPECT_EQ(datasetsBlocks(image(0), 0x09), 0u);
    // The next active tape was made for them and holds the whole session.
    KRmsMediaStruct next{};
    mssMediaGet(10001, &next);
    EXPECT_EQ(next.Id, 10001);
    EXPECT_EQ(next.DataType, uint32_t(msMediaDataTypeActive));
    size_t headers = 0, trailers = 0;
    for (size_t k = 1; k <= 2; ++k) {
        headers += datasetsBlocks(image(k), 0x04);
        trailers += datasetsBlocks(image(k), 0x09);
    }
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(trailers, 1u);
    EXPECT_EQ(drive_->MediaInfo, nullptr);
    EXPECT_EQ(drive_->RunMode, _msDevRunModeStopped);
    EXPECT_FALSE(msqTapeQueueFind(10001, msqAnyMediaSet, msqAnyOperation) &&
                 msqTapeQueueFind(10001, msqAnyMediaSet, msqAnyOperation)->BeingServiced);
}

TEST_F(Msae, ATapeThatFillsUpHandsTheRestOfItsQueueToTheNextTape) {
    regSet(u"MAXWRITEBLOCKS", kr::reg::Value::dword(100));
    regSet(u"MINWRITE", kr::reg::Value::dword(1));
    startWith(changer(4, 1, {0, 1, 2}));
    idleRelease();
    activeQueueOnFirstTape();
    for (uint32_t id = 1; id <= 4; ++id) queue(id, 300 * 1024);
    _mssQMFileServiceFunc(tq_, drive_);
    EXPECT_EQ(tq_->TapeId, 10000);
    KRmsMediaStruct m{};
    mssMediaGet(10000, &m);
    EXPECT_EQ(m.WriteError, msMediaWriteErrorEOM);
    EXPECT_EQ(drive_->RunMode, _msDevRunModeStopped);
    ASSERT_TRUE(waitCompletions(1));

    // The rest waits on the queue of the next active tape, still to be made.
    msqTapeQueueHandle next = msqTapeQueueFind(msTapeIdNone, msqAnyMediaSet, msqAnyOperation);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next, tq_);
    uint32_t left = 0;
    msqFileQueueActiveCountGet(next, msqQueueTypeActive, &left);
    EXPECT_EQ(left, 3u);
    next->Undefined = {0, mssMigrationOperationMigrateActive, TRUE, slot(jukebox_, 2)};
    drive_->RunMode = _msDevRunModeRunning;
    regSet(u"MAXWRITEBLOCKS", kr::reg::Value::dword(0xFFFFFFFF));
    drive_->AE->MaxWriteBlocks = 0xFFFFFFFF;
    _mssQMFileServiceFunc(next, drive_);
    EXPECT_EQ(next->TapeId, 10001);
    ASSERT_TRUE(waitCompletions(4));
    std::lock_guard l(seen.m);
    for (uint32_t id = 1; id <= 4; ++id) EXPECT_EQ(seen.statuses[id], std::vector<uint32_t>{0}) << id;
    EXPECT_EQ(seen.stamps[4].Tape, 10001);
}

TEST_F(Msae, ATapeFullTooEarlyOnSimulatedTapesLeavesTheLibraryRunning) {
    // Full after 16 blocks, below MINWRITE 2 (32 blocks of 4096): real
    // libraries would wait for the operator, but simulated tapes (the
    // evaluation set-up, this build's only one) skip the check.
    regSet(u"MAXWRITEBLOCKS", kr::reg::Value::dword(20));
    regSet(u"MINWRITE", kr::reg::Value::dword(2));
    startWith(changer(4, 1, {0, 1}));
    idleRelease();
    activeQueueOnFirstTape();
    queue(1, 200 * 1024);
    _mssQMFileServiceFunc(tq_, drive_);
    EXPECT_EQ(drive_->AE->BlockNumber.load(), 18u);
    ASSERT_TRUE(imEvalGet());
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092766), 0u);
    KRmsMediaStruct m{};
    mssMediaGet(10000, &m);
    EXPECT_EQ(m.WriteError, msMediaWriteErrorEOM);
}

TEST_F(Msae, OutsideTheEvaluationSetUpATapeFullTooEarlyPausesItsLibrary) {
    // 16 blocks of 4096 when the tape filled up; the drive is held, as by
    // the queue service thread that wrote it.
    startWith(changer(4, 1, {0, 1}));
    ASSERT_TRUE(_msObjectReserve(drive_->ResHandle, _msResTypeQueueService, TRUE));
    drive_->BlockSize = 4096;
    drive_->AE->BlockNumber = 16;
    regSet(u"MINWRITE", kr::reg::Value::dword(1));
    mss::minWriteCheck(drive_, false);
    EXPECT_FALSE(jukebox_->Public.Paused);
    regSet(u"MINWRITE", kr::reg::Value::dword(2));
    mss::minWriteCheck(drive_, true);
    EXPECT_FALSE(jukebox_->Public.Paused);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092766), 0u);

    mss::minWriteCheck(drive_, false);
    EXPECT_TRUE(jukebox_->Public.Paused);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90092766), 1u);
    ecsmtest::Status s = ecsmtest::newestStored(nullptr, 0x90092766);
    uint16_t line = 0;
    if (void* v = gseaInfoFieldIDGet(&s.info, TRUE, KRgseaLineNumber)) std::memcpy(&line, v, sizeof line);
    EXPECT_EQ(line, 1180u);
    const void* module = gseaInfoFieldIDGet(&s.info, TRUE, KRgseaModuleName);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(module)), u"ms\\s\\mssque");
    EXPECT_EQ(drive_->Status, uint32_t(_msDevStatusReserved));
    _msObjectRelease(drive_->ResHandle);
}

// ---- Reading back ------------------------------------------------------------------------------------

TEST_F(Msae, RestoresQueuedInReverseAreReadInTapeOrderWithoutSeeksAndGiveTheSameBytes) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 0);
    queue(2, 5);
    queue(3, 100 * 1024);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(3));
    queueRead(3, 100 * 1024);
    queueRead(2, 5);
    queueRead(1, 0);
    readQueued();
    ASSERT_TRUE(waitCompletions(6));
    // One positioning to the first object; the rest streams on.
    EXPECT_EQ(drive_->AE->Seeks.load(), 1u);
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.readOrder, (std::vector<uint32_t>{101, 102, 103}));
    for (uint32_t id : {1u, 2u, 3u}) {
        EXPECT_EQ(seen.statuses[100 + id], std::vector<uint32_t>{0}) << id;
        EXPECT_EQ(seen.threads[100 + id], u"ms q dispatch") << id;
    }
    EXPECT_TRUE(seen.readBack[101].empty());
    EXPECT_EQ(seen.readBack[102], bytesOf(2, 5));
    EXPECT_EQ(seen.readBack[103], bytesOf(3, 100 * 1024));
    EXPECT_EQ(drive_->ThreadState, _msDevThreadStateExit);
    EXPECT_EQ(drive_->AE->FreeBuffList.size(), 5u);
}

// The application area is found in every buffer's header: a read that
// goes well has nothing to say on the error screen, not a failed field
// walk for each buffer it reads.
TEST_F(Msae, AReadThatGoesWellPutsNothingOnTheErrorScreen) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 5);
    queue(2, 300 * 1024);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(2));
    const uint32_t level = piciVolumeLevelGet();
    piciVolumeLevelSet(1);
    const std::string log = root() + "/log/errors.log";
    piciLogStart(msGlobalGet()->ErrorScreen, kr::u16(log).c_str(), TRUE);
    queueRead(1, 5);
    queueRead(2, 300 * 1024);
    readQueued();
    const bool completed = waitCompletions(4);
    piciLogStop(msGlobalGet()->ErrorScreen);
    piciVolumeLevelSet(level);
    ASSERT_TRUE(completed);
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.statuses[101], std::vector<uint32_t>{0});
    EXPECT_EQ(seen.statuses[102], std::vector<uint32_t>{0});
    EXPECT_EQ(seen.readBack[102], bytesOf(2, 300 * 1024));
}

// A queue longer than one index buffer: while the drive's service would
// stay on the queue (the tape's queues handed to the drive), one run reads
// it all with one seek, the reader going on with what it read ahead;
// without them the run gives the drive back after the first part.
TEST_F(Msae, AReadQueueLongerThanOneIndexBufferIsReadInOneRunWhileTheServiceStaysOnIt) {
    EXPECT_EQ(longQueueRead(true), 0u);
    ASSERT_TRUE(waitCompletions(2 * kLongQueue));
    EXPECT_EQ(drive_->AE->Seeks.load(), 1u);
    std::lock_guard l(seen.m);
    for (uint32_t id = 1; id <= kLongQueue; ++id) {
        ASSERT_EQ(seen.statuses[kLongQueueReads + id], std::vector<uint32_t>{0}) << id;
        ASSERT_EQ(seen.readBack[kLongQueueReads + id], bytesOf(id, 16)) << id;
    }
}

// The consumer takes several restores at once: those a stop of the drive
// leaves unread stay queued, not being processed, and the next run reads
// them.
TEST_F(Msae, AReadRunStoppedByItsDriveLeavesTheRestQueuedForTheNextRun) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    for (uint32_t id = 1; id <= 5; ++id) queue(id, 100);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(5));
    for (uint32_t id = 1; id <= 5; ++id) queueRead(id, 100, id == 2 ? kModeStopDrive : kModeData);
    readQueued();
    ASSERT_TRUE(waitCompletions(7));
    uint32_t left = 0;
    msqFileQueueActiveCountGet(tq_, msqQueueTypeUserRestore, &left);
    EXPECT_EQ(left, 3u);
    for (uint32_t id = 3; id <= 5; ++id) {
        std::optional<msAFO> e = entry(100 + id, msqQueueTypeUserRestore);
        ASSERT_TRUE(e) << id;
        EXPECT_EQ(e->BeingProcessed, 0) << id;
    }
    EXPECT_EQ(drive_->AE->FreeBuffList.size(), 5u);
    readQueued();
    ASSERT_TRUE(waitCompletions(10));
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.readOrder, (std::vector<uint32_t>{101, 102, 103, 104, 105}));
    for (uint32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(seen.statuses[100 + id], std::vector<uint32_t>{0}) << id;
        EXPECT_EQ(seen.readBack[100 + id], bytesOf(id, 100)) << id;
    }
}

TEST_F(Msae, AReadRunWithoutTheTapesQueuesEndsWithItsIndexBuffer) {
    const uint32_t left = longQueueRead(false);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, kLongQueue);
}

// What the callbacks write in the running status is shown once for each
// refresh of the activity report, and a read clears it when it ends.
TEST_F(Msae, TheRunningStatusIsShownOncePerRefreshAndClearedWhenAReadEnds) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    const auto shown = [&] {
        std::lock_guard l(drive_->StatusLock);
        return std::make_pair(kr::toOs(drive_->UserStatusBuffer.ProcessedObject),
                              drive_->UserStatusBuffer.KBProcessedForObject);
    };
    // The activity screen's own refreshes would renew the refresh time
    // behind the test's back: with it closed, only the test sets it.
    msQueueScreenControl(FALSE, FALSE, FALSE);
    msGlobalGet()->ScreenLastUpdate = 1000;
    queue(1, 3 * 60 * 1024);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(shown(), std::make_pair(std::string("object 1"), 1u));
    EXPECT_EQ(drive_->ProcessStatusBuffer.ProcessedObject[0], 0);
    // No refresh since: the next object is not shown; after one it is.
    queue(2, 5);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(2));
    EXPECT_EQ(shown().first, "object 1");
    msGlobalGet()->ScreenLastUpdate = 2000;
    queue(3, 5);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(3));
    EXPECT_EQ(shown().first, "object 3");
    msGlobalGet()->ScreenLastUpdate = 3000;
    queueRead(1, 3 * 60 * 1024);
    readQueued();
    ASSERT_TRUE(waitCompletions(4));
    EXPECT_EQ(shown(), std::make_pair(std::string(), 0u));
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.readBack[101], bytesOf(1, 3 * 60 * 1024));
}

TEST_F(Msae, TheReadCountersSumWhatWasReadAndKeepTheCallbacksTimeApart) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 5);
    queue(2, 70000);
    queue(3, 700);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(3));
    // Counters of their own: without the service's counter block every
    // counter of a test program is one and the same.
    static uint32_t own[7];
    std::fill(std::begin(own), std::end(own), 0u);
    _msMigrationHandle g = msGlobalGet();
    uint32_t* __msMigrationStruct::* const fields[] = {
        &__msMigrationStruct::KBReadCounter, &__msMigrationStruct::ObjReadCounter,
        &__msMigrationStruct::ReadSetupTicks, &__msMigrationStruct::ReadSeekTicks,
        &__msMigrationStruct::ReadProcessFuncTicks, &__msMigrationStruct::ReadNextBuffTicks,
        &__msMigrationStruct::ReadMode};
    for (size_t i = 0; i < std::size(fields); ++i) g->*fields[i] = &own[i];
    queueRead(1, 5, kModeSlowRead);
    queueRead(2, 70000, kModeSlowRead);
    queueRead(3, 700, kModeSlowRead);
    readQueued();
    ASSERT_TRUE(waitCompletions(6));
    EXPECT_GE(own[0], 64u);  // at least the first 64 KiB buffer
    EXPECT_EQ(own[1], 3u);
    // The callbacks' time is theirs: none of it is the engine's set-up,
    // seek or wait for a buffer, though the reader ran ahead meanwhile.
    EXPECT_GE(own[4], 3 * kSlowReadMs);
    EXPECT_LT(own[2] + own[3] + own[5], 3 * kSlowReadMs);
    EXPECT_EQ(own[6], 0u);  // ReadMode: idle again
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.readBack[102], bytesOf(2, 70000));
}

// The write session's counters, each to the kind of the tape written: the
// packer's time in the callbacks is its own (RTReadTics), and the tape
// thread waits for a full buffer meanwhile; the raw buffer counts show
// every buffer free again at the end.
TEST_F(Msae, TheWriteCountersGoToTheTapesKindAndKeepTheCallbacksTimeApart) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    enum { KB, Obj, WTWait, RTWait, WTWrite, FreeBuffs, FullBuffs, Kinds };
    using F = uint32_t* __msMigrationStruct::*;
    const F on[Kinds] = {&__msMigrationStruct::KBWriteCounterOn, &__msMigrationStruct::ObjWriteCounterOn,
                         &__msMigrationStruct::WTWaitTicksOn,    &__msMigrationStruct::RTWaitTicsOn,
                         &__msMigrationStruct::WTWriteTicsOn,    &__msMigrationStruct::FreeBuffsOn,
                         &__msMigrationStruct::FullBuffsOn};
    const F off[Kinds] = {&__msMigrationStruct::KBWriteCounterOff, &__msMigrationStruct::ObjWriteCounterOff,
                          &__msMigrationStruct::WTWaitTicksOff,    &__msMigrationStruct::RTWaitTicsOff,
                          &__msMigrationStruct::WTWriteTicsOff,    &__msMigrationStruct::FreeBuffsOff,
                          &__msMigrationStruct::FullBuffsOff};
    const F shared[] = {&__msMigrationStruct::RTReadTics, &__msMigrationStruct::RTFormatTics,
                        &__msMigrationStruct::WTUpdateTics, &__msMigrationStruct::WTMoveTics,
                        &__msMigrationStruct::WTFormatTics};
    // Counters of their own: without the service's counter block every
    // counter of a test program is one and the same.
    static uint32_t onC[Kinds], offC[Kinds], sharedC[std::size(shared)];
    _msMigrationHandle g = msGlobalGet();
    const auto reset = [&] {
        for (int i = 0; i < Kinds; ++i) {
            g->*on[i] = &(onC[i] = 0);
            g->*off[i] = &(offC[i] = 0);
        }
        for (size_t i = 0; i < std::size(shared); ++i) g->*shared[i] = &(sharedC[i] = 0);
    };
    reset();
    queue(1, 5, kModeSlowWrite);
    queue(2, 70000, kModeSlowWrite);
    queue(3, 700, kModeSlowWrite);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(3));
    EXPECT_GE(onC[KB], 2 * 64u);  // both buffers of the 70000 bytes
    EXPECT_EQ(onC[Obj], 3u);
    EXPECT_GE(sharedC[0], 3 * kSlowWriteMs);  // RTReadTics: the callbacks
    EXPECT_GE(onC[WTWait], 2 * kSlowWriteMs);  // the tape thread idle meanwhile
    // The engine's own parts took none of the callbacks' time.
    EXPECT_LT(onC[RTWait] + onC[WTWrite] + sharedC[1] + sharedC[2] + sharedC[3] + sharedC[4], 3 * kSlowWriteMs)
        << "packer's buffer waits " << onC[RTWait] << ", device writes " << onC[WTWrite] << ", formatting "
        << sharedC[1] << ", completions " << sharedC[2] << ", buffer moves " << sharedC[3] << ", tape bookkeeping "
        << sharedC[4];
    EXPECT_EQ(onC[FreeBuffs], 5u);  // BUFCOUNT
    EXPECT_EQ(onC[FullBuffs], 0u);
    for (int i = 0; i < Kinds; ++i) EXPECT_EQ(offC[i], 0u) << i;

    // The same tape taken as an offsite copy: the Off counters.
    reset();
    drive_->MediaInfo->Public.Media.DataType = msMediaDataTypeOffsite;
    queue(4, 100);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(4));
    EXPECT_GE(offC[KB], 64u);
    EXPECT_EQ(offC[Obj], 1u);
    EXPECT_EQ(offC[FreeBuffs], 5u);
    for (int i = 0; i < Kinds; ++i) EXPECT_EQ(onC[i], 0u) << i;
}

TEST_F(Msae, AnObjectFarOnCostsOneSeekAndANewObjectAnswerYieldsTheNextRecord) {
    MediaLibrary lib = changer(4, 1, {0, 1});
    lib.tapeKB = 32 * 1024;
    startWith(lib);
    activeTape(slot(jukebox_, 1));
    queue(1, 10, kModeTwoRecords);
    queue(2, 3000 * kBlock);
    queue(3, 700);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(3));
    {
        std::lock_guard l(seen.m);
        ASSERT_GE(seen.stamps[3].BlockNumber, seen.stamps[1].BlockNumber + 3000);
    }
    queueRead(1, 10, kModeTwoRecords);
    queueRead(3, 700);
    readQueued();
    ASSERT_TRUE(waitCompletions(5));
    EXPECT_EQ(drive_->AE->Seeks.load(), 2u);
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.statuses[101], std::vector<uint32_t>{0});
    EXPECT_EQ(seen.statuses[103], std::vector<uint32_t>{0});
    // Both records of the first object, each handed with the entry's place.
    std::vector<uint8_t> both = bytesOf(1, 20);
    EXPECT_EQ(seen.readBack[101], both);
    for (const msFileStampStruct& f : seen.processStamps[101]) {
        EXPECT_EQ(f.BlockNumber, seen.stamps[1].BlockNumber);
        EXPECT_EQ(f.BufferOffset, seen.stamps[1].BufferOffset);
    }
    EXPECT_EQ(seen.readBack[103], bytesOf(3, 700));
}

TEST_F(Msae, AQueuedReadWhoseOffsetIsNotInItsBufferFailsAndHandsOverNoOtherObject) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 5);
    queue(2, 5);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(2));
    {
        std::lock_guard l(seen.m);
        seen.stamps[2].BufferOffset = 0xF000;  // past the buffer's data
    }
    queueRead(2, 5);
    readQueued();
    ASSERT_TRUE(waitCompletions(3));
    std::lock_guard l(seen.m);
    ASSERT_EQ(seen.statuses[102].size(), 1u);
    EXPECT_NE(seen.statuses[102][0], 0u);
    EXPECT_TRUE(seen.readBack[102].empty());
}

TEST_F(Msae, AnObjectWhoseBufferCannotBeFoundAgainFailsAfterTheBuffersToRead) {
    regSet(u"BUFFERSTOREAD", kr::reg::Value::dword(2));
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 6 * 60 * 1024);
    queue(2, 5);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(2));
    {
        // A stamp whose buffer number the tape does not hold at its block.
        std::lock_guard l(seen.m);
        seen.stamps[2].StartingTransferBuffer += 40;
    }
    // The recovery's messages go to the error screen at verbosity 1.
    const uint32_t level = piciVolumeLevelGet();
    piciVolumeLevelSet(1);
    const std::string log = root() + "/log/errors.log";
    piciLogStart(msGlobalGet()->ErrorScreen, kr::u16(log).c_str(), TRUE);
    queueRead(2, 5);
    readQueued();
    const bool completed = waitCompletions(3);
    piciLogStop(msGlobalGet()->ErrorScreen);
    piciVolumeLevelSet(level);
    ASSERT_TRUE(completed);
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Read the maximum buffers in __msaeReadErrorRecover\n"), std::string::npos) << text;
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.statuses[102], std::vector<uint32_t>{msErrorIoTapeId});
    EXPECT_TRUE(seen.readBack[102].empty());
    EXPECT_EQ(drive_->AE->FreeBuffList.size(), 5u);
}

// ---- Tape streams -----------------------------------------------------------------------------------

class MsaeStream : public Msae {
protected:
    // A session of five buffers on tape 10000 (the first object's data
    // begin with "TEST"), then the datasets.
    void writeFive(const MediaLibrary& lib) {
        startWith(lib);
        activeTape(slot(jukebox_, 1));
        queue(1, 4, kModeTestText);
        for (uint32_t id = 2; id <= 5; ++id) queue(id, 60 * 1024);
        __msaeMigrateOut(drive_);
        __msaeISDataSetsBackup(drive_);
        ASSERT_TRUE(waitCompletions(5));
        readErrors.clear();
    }
    uint32_t stream(msTapeLocationObject& location, StreamSeen& got) {
        uint32_t result = 0xDEAD;
        _msaeTapeStream(drive_, &location, streamCollect, &got, readErrorCollect, &result);
        return result;
    }
};

TEST_F(MsaeStream, EveryObjectOfASessionReachesTheCallbackAndTheStreamEndsAtTheEnd) {
    writeFive(changer(4, 1, {0, 1}));
    msTapeLocationObject location{};
    StreamSeen got;
    EXPECT_EQ(stream(location, got), 0u);
    EXPECT_EQ(location.Position, 2u);
    EXPECT_EQ(drive_->AE->Progress.load(), 100u);
    // The datasets' session is passed over; the object whose data begin
    // with "TEST" is handed over like any other.
    ASSERT_EQ(got.objects.size(), 5u);
    EXPECT_EQ(got.objects[0], (std::vector<uint8_t>{'T', 'E', 'S', 'T'}));
    for (uint32_t id = 2; id <= 5; ++id) EXPECT_EQ(got.objects[id - 1], bytesOf(id, 60 * 1024)) << id;
    for (uint32_t f : got.finals) EXPECT_EQ(f, msaeErrorDataEnded);
    EXPECT_TRUE(readErrors.empty());
    EXPECT_EQ(drive_->ThreadState, _msDevThreadStateExit);

    // A stream at the end is done at once.
    StreamSeen none;
    EXPECT_EQ(stream(location, none), 0u);
    EXPECT_TRUE(none.objects.empty());
}

TEST_F(MsaeStream, AnAbsoluteLocationResumesAtItsObject) {
    writeFive(changer(4, 1, {0, 1}));
    msFileStampStruct third;
    {
        std::lock_guard l(seen.m);
        third = seen.stamps[3];
    }
    msTapeLocationObject location{};
    location.Position = 1;
    location.BlockNumber = third.BlockNumber;
    location.TransferBuffer = third.StartingTransferBuffer;
    location.Offset = third.BufferOffset;
    StreamSeen got;
    EXPECT_EQ(stream(location, got), 0u);
    ASSERT_EQ(got.objects.size(), 3u);
    EXPECT_EQ(got.objects[0], bytesOf(3, 60 * 1024));
    EXPECT_EQ(got.objects[2], bytesOf(5, 60 * 1024));
}

TEST_F(MsaeStream, AnInjectedReadFailureIsReportedOnceAsARegion) {
    writeFive(injected(changer(4, 1, {0, 1}), "NWSMSDReadRawData", 0xFFEC));
    msTapeLocationObject location{};
    StreamSeen got;
    EXPECT_EQ(stream(location, got), msErrorIoTapeId);
    ASSERT_EQ(readErrors.size(), 1u);
    EXPECT_EQ(readErrors[0].tape, 10000);
    EXPECT_EQ(readErrors[0].first, 0u);
    EXPECT_EQ(readErrors[0].last, 0xFFFFFFFFu);
    EXPECT_EQ(readErrors[0].code, msErrorIoTapeId);
    EXPECT_NE(location.Position, 2u);
}

TEST_F(MsaeStream, AFileMarkInsideDataIsRecordedAndEndsTheStream) {
    writeFive(changer(4, 1, {0, 1}));
    // Block 10 lies inside the first transfer buffer (blocks 2 to 17).
    {
        std::fstream f(root() + "/tapes/" + MediaLibrary::image(0), std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> mark(kBlock, 0);
        const std::u16string text = u"File Mark Block";
        for (size_t i = 0; i < text.size(); ++i) mark[2 * i] = char(text[i]);
        f.seekp(10 * kBlock);
        f.write(mark.data(), mark.size());
    }
    msTapeLocationObject location{};
    StreamSeen got;
    EXPECT_EQ(stream(location, got), msErrorIoTapeId);
    EXPECT_GE(ecsmtest::storedCount(nullptr, msErrorFileMark), 1u);
    ASSERT_EQ(readErrors.size(), 1u);
    EXPECT_EQ(readErrors[0].code, msErrorFileMark);
}

// ---- Object requests ------------------------------------------------------------------------------

TEST_F(Msae, RefusedRequestsCompleteThroughTheirCallbackAndNeverReachAQueue) {
    startWith(changer(4, 1, {0, 1}));
    msGlobalGet()->UseOffsiteTapes = FALSE;
    const uint16_t lost = activeTape(slot(jukebox_, 1));
    _mssMediaMarkUnavailable(lost);
    struct Case {
        uint32_t id, operation;
        uint16_t tape;
        uint32_t code;
    };
    const Case cases[] = {
        {1, mssMigrationOperationUserRestore, 0, mssErrorInvalidStamp},
        {2, mssMigrationOperationMigrateOffsite, 999, mssErrorOffsitesDisabled},
        {3, mssMigrationOperationHSMRestore, lost, mssErrorTapeUnavailable},
    };
    for (const Case& c : cases) {
        ObjectArg arg{5, c.id, kModeData};
        msAFO r{};
        r.RequestId = c.id;
        r.ProcessFunc = consume;
        r.CompFunc = completed;
        r.FuncArgSize = sizeof arg;
        r.FuncArg = &arg;
        r.Operation = c.operation;
        r.CatalogId = {1, c.id};
        r.FileStamp.Tape = c.tape;
        mssObjectQueue(&r);
    }
    {
        std::lock_guard l(seen.m);
        for (const Case& c : cases) EXPECT_EQ(seen.statuses[c.id], std::vector<uint32_t>{c.code}) << c.id;
    }
    EXPECT_EQ(ecsmtest::storedCount(nullptr, mssErrorInvalidStamp), 1u);
    uint32_t waiting = 0;
    msqFileQueueActiveCountGet(tq_, msqQueueTypeHSM, &waiting);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(msqTapeQueueFind(0, msqAnyMediaSet, msqAnyOperation), nullptr);
    EXPECT_EQ(thrownBy([] { mssTapeStream(0xFFFF, mssTapeStreamOperationCompact, nullptr, nullptr, nullptr, 0); }),
              mssErrorStreamTape);
    // An unknown stream operation is refused before anything is done for it.
    EXPECT_EQ(thrownBy([&] { mssTapeStream(lost, 0x99, nullptr, nullptr, nullptr, 0); }), mssErrorStreamOperation);
}

TEST_F(Msae, AQueuedRestoreWaitsOnItsTapeInTapeOrderAndReadsBack) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    queue(1, 5);
    queue(2, 70000);
    __msaeMigrateOut(drive_);
    ASSERT_TRUE(waitCompletions(2));
    for (uint32_t id : {2u, 1u}) {
        ObjectArg arg{id == 1 ? 5u : 70000u, id, kModeData};
        msAFO r{};
        r.RequestId = 100 + id;
        r.ProcessFunc = consume;
        r.CompFunc = completed;
        r.FuncArgSize = sizeof arg;
        r.FuncArg = &arg;
        r.Operation = mssMigrationOperationUserRestore;
        r.CatalogId = {1, id};
        {
            std::lock_guard l(seen.m);
            r.FileStamp = seen.stamps.at(id);
        }
        mssObjectQueue(&r);
    }
    msqTapeQueueHandle reads = msqTapeQueueFind(10000, msqAnyMediaSet, mssMigrationOperationUserRestore);
    ASSERT_NE(reads, nullptr);
    tq_ = reads;
    rq_ = msqFileQueueCreate(reads, msqQueueTypeUserRestore, 8, __msaeMigrateInKeyCompare);
    readQueued();
    ASSERT_TRUE(waitCompletions(4));
    std::lock_guard l(seen.m);
    EXPECT_EQ(seen.readOrder, (std::vector<uint32_t>{101, 102}));
    EXPECT_EQ(seen.statuses[101], std::vector<uint32_t>{0});
    EXPECT_EQ(seen.statuses[102], std::vector<uint32_t>{0});
    EXPECT_EQ(seen.readBack[102], bytesOf(2, 70000));
}

// ---- The tape service of whole-tape streams ------------------------------------------------------

StreamSeen queuedStream;
std::vector<std::pair<uint16_t, uint32_t>> streamEnds;

void queuedStreamCollect(msObjectData* d, uint32_t* status, uint32_t* action, void*, void* rs) {
    streamCollect(d, status, action, &queuedStream, rs);
}
void streamEnded(uint16_t tape, uint32_t status) { streamEnds.emplace_back(tape, status); }

class MsaeQueuedStream : public Msae {
protected:
    // Tape 10000 written with two objects (5 and 70,000 bytes) and
    // unloaded; the stream records cleared.
    void writeTwo() {
        startWith(changer(4, 1, {0, 1}));
        idleRelease();
        msGlobalGet()->ArbTable[msqQueueTypeCompaction].KeepLoadedTime = 0;
        activeQueueOnFirstTape();
        queue(1, 5);
        queue(2, 70000);
        _mssQMFileServiceFunc(tq_, drive_);
        ASSERT_TRUE(waitCompletions(2));
        ASSERT_EQ(drive_->MediaInfo, nullptr);
        queuedStream = {};
        streamEnds.clear();
        readErrors.clear();
    }
    // Serves the tape's stream queue once; TRUE when a stream ended.
    bool serveStreams() {
        msqTapeQueueHandle streams = msqTapeQueueFind(10000, 0, 0x7FFF);
        if (!streams) return false;
        drive_->RunMode = _msDevRunModeRunning;
        _mssQMTapeServiceFunc(streams, drive_);
        for (int i = 0; i < 500 && streamEnds.empty(); ++i) pitDelay(10);
        return !streamEnds.empty();
    }
};

TEST_F(MsaeQueuedStream, ACompactionStreamQueuedOnATapeIsServedToItsEndAndCompleted) {
    writeTwo();
    mssTapeStream(10000, mssTapeStreamOperationCompact, queuedStreamCollect, readErrorCollect, streamEnded, 0);
    ASSERT_TRUE(serveStreams());
    ASSERT_EQ(streamEnds.size(), 1u);
    EXPECT_EQ(streamEnds[0], (std::pair<uint16_t, uint32_t>{10000, 0}));
    ASSERT_EQ(queuedStream.objects.size(), 2u);
    EXPECT_EQ(queuedStream.objects[1], bytesOf(2, 70000));
    EXPECT_TRUE(readErrors.empty());
    msTapeLocationObject location{};
    _mssDSSITapeLocationGet(10000, &location, mssTapeStreamOperationCompact);
    EXPECT_EQ(location.Position, uint32_t(msTapeLocObjPosEnd));
    EXPECT_EQ(drive_->MediaInfo, nullptr);  // unloaded
}

TEST_F(MsaeQueuedStream, ADatasetRecoveryStreamEndsAtOnceAndTheTapesOtherStreamsAreServed) {
    writeTwo();
    // Of the highest priority, and nothing a whole-tape stream reads.
    mssTapeStream(10000, mssTapeStreamOperationDSSRecover, queuedStreamCollect, readErrorCollect, streamEnded, 0);
    mssTapeStream(10000, mssTapeStreamOperationCompact, queuedStreamCollect, readErrorCollect, streamEnded, 0);
    ASSERT_TRUE(serveStreams());
    for (int i = 0; i < 500 && streamEnds.size() < 2; ++i) pitDelay(10);
    EXPECT_EQ(streamEnds, (std::vector<std::pair<uint16_t, uint32_t>>{{10000, mssErrorStreamOperation}, {10000, 0}}));
    ASSERT_EQ(queuedStream.objects.size(), 2u);
    EXPECT_EQ(queuedStream.objects[1], bytesOf(2, 70000));
    EXPECT_TRUE(readErrors.empty());
    // Nothing is left for the tape: the drive gave it back.
    msqTapeQueueHandle streams = msqTapeQueueFind(10000, 0, 0x7FFF);
    uint32_t type = 0;
    EXPECT_TRUE(streams == nullptr || msqTapeActionNext(streams, nullptr, &type) == nullptr);
    EXPECT_EQ(drive_->MediaInfo, nullptr);
}

// ---- Datasets on tape ------------------------------------------------------------------------------

std::vector<msTapeLocationObject> validated;
uint32_t acceptAt = 0;  // the n-th location validated (from 1) is accepted; 0: none

BOOLEAN validateLocation(const msTapeLocationObject* l) {
    validated.push_back(*l);
    return validated.size() == acceptAt ? TRUE : FALSE;
}

TEST_F(Msae, DatasetSessionsAreFoundListedAndRecoveredFromTheList) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));
    const std::vector<pmdrtest::DatasetFile> set{{"A.DAT", std::vector<uint8_t>(70000, 0x41)}, {"B", {1, 2, 3}}};
    pmdrtest::datasetsPut(set);
    for (int i = 0; i < 3; ++i) __msaeISDataSetsBackup(drive_);

    // A full scan finds the three sessions, in tape order, and lists them.
    validated.clear();
    acceptAt = 0;
    _msaeDSSScan(drive_, TRUE, validateLocation);
    ASSERT_EQ(validated.size(), 3u);
    EXPECT_LT(validated[0].BlockNumber, validated[1].BlockNumber);
    EXPECT_LT(validated[1].BlockNumber, validated[2].BlockNumber);
    for (const msTapeLocationObject& l : validated) {
        EXPECT_TRUE(startsWith(block(image(0), l.BlockNumber), {0x80, 0x80, 0x04}));
        EXPECT_EQ(l.TapeId, 10000);
        EXPECT_EQ(l.Position, 1u);
    }
    const std::string list = root() + "/tapeloc/10000-" +
                             std::to_string(uint32_t(drive_->MediaInfo->Public.Media.CreationDateTime));
    const std::string bytes = fileText(list);
    ASSERT_EQ(bytes.size(), 4u * 60);
    EXPECT_EQ(uint8_t(bytes[3 * 60 + 4]), 2u);  // the End record
    EXPECT_EQ(std::filesystem::status(root() + "/tapeloc").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A second scan validates from the list and recovers the accepted one.
    const std::vector<msTapeLocationObject> found = validated;
    validated.clear();
    acceptAt = 2;
    const std::string restored = root() + "/restored";
    pmdrtest::restoreFolderSet(restored);
    _msaeDSSScan(drive_, TRUE, validateLocation);
    ASSERT_EQ(validated.size(), 2u);
    EXPECT_EQ(validated[1].BlockNumber, found[1].BlockNumber);
    EXPECT_TRUE(pmdrtest::datasetsIn(restored, set));

    // The quick scan finds the last session alone.
    validated.clear();
    acceptAt = 0;
    _msaeDSSScan(drive_, FALSE, validateLocation);
    ASSERT_EQ(validated.size(), 1u);
    EXPECT_EQ(validated[0].BlockNumber, found[2].BlockNumber);
}

TEST_F(Msae, ADatasetRecoveryWithoutAFirstBufferFailsAsSuchAndIsNoAssertion) {
    startWith(changer(4, 1, {0, 1}));
    activeTape(slot(jukebox_, 1));  // a label and nothing else
    msTapeLocationObject start{};
    krtest::ScreenCapture capture;
    EXPECT_EQ(thrownBy([&] { _msaeDSSRecovery(drive_, &start); }), msaeErrorFirstBuffer);
    EXPECT_EQ(capture.text().find("WITHIN A CATCH BLOCK"), std::string::npos);
    EXPECT_EQ(drive_->ThreadState, _msDevThreadStateExit);
}

}  // namespace
