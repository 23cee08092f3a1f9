// Media compaction of objects on real tapes: tape protection writes files
// through the tape writer onto an sdbridge tape, the compaction thread has
// media services stream that tape back through the real read engine, and
// its decisions, restores and re-protection requests are checked in the
// catalog, the disk cache and on the second tape.
#include <fcntl.h>
#include <unistd.h>

#include "service/ec/jf/ecjf.h"
#include "service/pm/ms/pmms_internal.h"
#include "service/pm/tp/pmtp_test_env.h"
#include "service/tm/tm.h"
#include "service/vm/vm.h"
#include "service/vm/vmvi.h"

namespace {

std::atomic<int> compactionsEnded{0};
void compactionEnded(const KRecJobDescriptorStruct*) { ++compactionsEnded; }
const ecjfJobCallbackTable kCallbacks = {compactionEnded, nullptr};

std::string bytesOf(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char('a' + i % 23);
    return data;
}

class MediaCompact : public PmtpDrive {
protected:
    void SetUp() override {
        PmtpDrive::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(cmtest::thrownBy([] { pmmsInit(); }), 0u);
        __pmmsGlobal.MC.StreamReserveWaitMs = 100;
        compactionsEnded = 0;
        KRpmmsRotationInfoStruct offsite{};
        pmmsRotationInfoGet(pmmsRotationOffsite, &offsite);
        offsite.ExpireType = KRpmmsETRetainNone;
        pmmsRotationInfoSet(pmmsRotationOffsite, &offsite);
        task_ = task(1);
    }
    void TearDown() override {
        if (running()) pmmsMediaCompactCancel();
        pmmsDeinit();
        PmtpDrive::TearDown();
    }
    // A file written by tape protection to the active tape's queue.
    __cmCatalogID queuedFile(const char16_t* path, size_t size) {
        uint32_t instance = 0;
        const __cmCatalogID id = agedFile(task_, path, size, &instance);
        _pmtpObjectQueue(task_, id, FALSE, instance);
        return id;
    }
    static bool running() {
        std::lock_guard lock(__pmmsGlobal.MC.CompactionControl);
        return __pmmsGlobal.MC.CompactionRunning;
    }
    // The compaction thread started, its read queued for `tape`.
    static bool compactionQueued(uint16_t tape) {
        static const KRecJobDescriptorStruct job{0x7F000001, 1, 7, 1};
        if (cmtest::thrownBy([] { pmmsMediaCompactStart(&job, &kCallbacks); }) != 0) return false;
        pmmsMediaCompactWake();
        pmmsMediaCompactRecoveryComplete();
        return streamQueued(tape);
    }
    static msqTapeQueueHandle streams(uint16_t tape) { return msqTapeQueueFind(tape, 0, 0x7FFF); }
    static bool streamQueued(uint16_t tape) {
        return waitFor([&] {
            msqTapeQueueHandle tq = streams(tape);
            uint32_t type = 0;
            msMutexGuard guard(msGlobalGet());
            return tq && msqTapeActionNext(tq, nullptr, &type) != nullptr;
        });
    }
    // The queue manager's service of the tape's stream: the tape loaded,
    // read, unloaded.
    void serve(uint16_t tape) {
        drive_->RunMode = _msDevRunModeRunning;
        _mssQMTapeServiceFunc(streams(tape), drive_);
    }
    static std::vector<vmStorageLocation> locations(__cmCatalogID id) {
        std::vector<vmStorageLocation> out;
        __vmviScanHandle scan = vmviScanOpenByID(id, cmStampLatest, vmviIncludeDeleted | vmviAsIs);
        if (vmviScanObjectDataGet(scan)) {
            vmStorageLocation l;
            while (vmviScanNextStorageLocation(scan, &l)) out.push_back(l);
        }
        vmviScanClose(scan);
        return out;
    }
    static uint32_t currentStamp(__cmCatalogID id) {
        __vmviScanHandle scan = vmviScanOpenByID(id, cmStampLatest, vmviIncludeDeleted | vmviAsIs);
        const vmviScanObjectData* d = vmviScanObjectDataGet(scan);
        const uint32_t stamp = d ? d->Instance : 0;
        vmviScanClose(scan);
        return stamp;
    }
    static bool onTape(__cmCatalogID id, uint16_t tape) {
        for (const vmStorageLocation& l : locations(id))
            if (l.Type == vmStorageLocationOnlineTape && uint16_t(l.Value3) == tape) return true;
        return false;
    }
    static __dcCacheSlot cacheSlot(__cmCatalogID id) {
        for (const vmStorageLocation& l : locations(id))
            if (l.Type == vmStorageLocationDiskCache) return l.Value1;
        return 0;
    }
    static std::string slotBytes(__dcCacheSlot slot) {
        const int fd = dcCacheSlotFileOpen(slot, O_RDONLY);
        std::string out;
        char b[65536];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, size_t(n));
        if (fd >= 0) ::close(fd);
        return out;
    }
    // Takes the object's data out of the disk cache.
    void uncache(const char16_t* path) {
        _vmObjectHandle h = open(path);
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        vmaoObjectCacheSlotRemove(h);
        vmaoRelease(h);
    }
    KRtmTaskID task_ = nullptr;
};

// One tape of four objects read by the compaction thread: a cached one is
// queued as it is, one whose data left the cache is restored from the tape,
// one whose system was removed from the catalog is skipped, and one in use
// stops the read, which resumes there once it is free. The requests are
// written to the second tape and the first tape goes to History.
TEST_F(MediaCompact, EachObjectOfTheTapeIsJudgedAndWhatIsWantedReachesANewerTape) {
    const uint16_t first = tapeCreate(0, mssMigrationOperationMigrateActive);
    const __cmCatalogID cached = queuedFile(u"\\\\SRV\\C:\\w\\cached", 30 * 1024);
    const __dcCacheSlot cachedSlot = slot_;
    const __cmCatalogID restored = queuedFile(u"\\\\SRV\\C:\\w\\restored", 150 * 1024);
    const __cmCatalogID gone = queuedFile(u"\\\\OLD\\C:\\w\\gone", 20 * 1024);
    const __cmCatalogID busy = queuedFile(u"\\\\SRV\\C:\\w\\busy", 10 * 1024);
    ASSERT_EQ(migrateOut(first, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
    for (__cmCatalogID id : {cached, restored, gone, busy})
        ASSERT_TRUE(waitFor([&] { return onTape(id, first); })) << id.RecordNumber;
    _msmsDeviceUnloadMedia(drive_);
    uncache(u"\\\\SRV\\C:\\w\\restored");
    {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, u"\\\\OLD", nullptr, nullptr);
        ASSERT_EQ(cmtest::thrownBy([&] { vmCatalogRemove(p); }), 0u);
        sfspStorePathFree(p);
    }
    _vmObjectHandle holder = open(u"\\\\SRV\\C:\\w\\busy");
    ASSERT_TRUE(vmaoReserve(holder, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    // New copies go to a newer tape.
    mssMediaSetCurrentTapeClose(msMediaDataTypeActive);
    const uint16_t second = tapeCreate(1, mssMigrationOperationMigrateActive);
    ASSERT_NE(second, first);
    _msmsDeviceUnloadMedia(drive_);

    ASSERT_TRUE(compactionQueued(first));
    serve(first);
    // The read stopped at the object in use and was queued again.
    ASSERT_TRUE(streamQueued(first));
    EXPECT_EQ(__pmmsGlobal.MC.CompletionStatus.load(), msaeErrorStreamStopped);
    EXPECT_EQ(dcCacheSlotTypeGet(cachedSlot), dcProtectionBeingCompactedSlot);
    const __dcCacheSlot restoredSlot = cacheSlot(restored);
    ASSERT_NE(restoredSlot, 0u);
    EXPECT_EQ(dcCacheSlotTypeGet(restoredSlot), dcCompactionSlot);
    EXPECT_TRUE(slotBytes(restoredSlot) == bytesOf(150 * 1024));
    EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), 2u);
    vmaoRelease(holder);
    serve(first);
    ASSERT_TRUE(waitFor([] { return !running(); }));
    EXPECT_EQ(compactionsEnded.load(), 1);
    EXPECT_EQ(__pmmsGlobal.MC.CompletionStatus.load(), 0u);
    EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), 3u);
    KRmsMediaStruct media{};
    mssMediaGet(first, &media);
    EXPECT_EQ(media.DataType, uint32_t(msMediaDataTypeHistory));
    EXPECT_FALSE(mssMediaSetScan(nullptr)->CompactionInProgess);

    // The requests written to the second tape.
    msqTapeQueueHandle writes = msqTapeQueueFind(second, mssMediaSetScan(nullptr)->MediaSetId,
                                                 mssMigrationOperationMigrateRecommitActive);
    ASSERT_NE(writes, nullptr);
    __mssQMTapeLoad(jukebox_, drive_, writes);
    ASSERT_EQ(migrateOut(second, mssMigrationOperationMigrateRecommitActive, msqQueueTypeRecommitActive), 0u);
    for (__cmCatalogID id : {cached, restored, busy})
        EXPECT_TRUE(waitFor([&] { return onTape(id, second); })) << id.RecordNumber;
    EXPECT_TRUE(waitFor([] { return __pmmsGlobal.MC.FilesToProcess.load() == 0; }));
    // The restored slot is given up once its copy is safe: asked for its
    // status it answers that it has no record.
    const uint32_t code = cmtest::thrownBy([&] { dcCacheSlotStatusGet(restoredSlot, FALSE); });
    EXPECT_TRUE(code == dsdmErrorFreeCluster || code == dsdmErrorNoRecord) << std::hex << code;
    // Also when the caller has no error frame of its own.
    ASSERT_EQ(pieThreadErrorFrameGet(), nullptr);
    EXPECT_THROW(dcCacheSlotStatusGet(restoredSlot, FALSE), __pieThrowSignal);
}

// A tape whose media record says it predates a dataset restore: its
// objects are found by their names.
TEST_F(MediaCompact, AfterADatasetRestoreObjectsAreFoundByName) {
    const uint16_t first = tapeCreate(0, mssMigrationOperationMigrateActive);
    const __cmCatalogID id = queuedFile(u"\\\\SRV\\C:\\w\\named", 12 * 1024);
    const __dcCacheSlot slot = slot_;
    ASSERT_EQ(migrateOut(first, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
    ASSERT_TRUE(waitFor([&] { return onTape(id, first); }));
    _msmsDeviceUnloadMedia(drive_);
    mssMediaLSRecoveredSetAll();
    mssMediaSetCurrentTapeClose(msMediaDataTypeActive);
    ASSERT_TRUE(compactionQueued(first));
    serve(first);
    ASSERT_TRUE(waitFor([] { return !running(); }));
    EXPECT_EQ(__pmmsGlobal.MC.CompletionStatus.load(), 0u);
    EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), 1u);
    EXPECT_EQ(dcCacheSlotTypeGet(slot), dcProtectionBeingCompactedSlot);
}

// A copy in a damaged range of the compaction tape: marked suspect, the
// object sent again by its system.
TEST_F(MediaCompact, ACopyInADamagedRangeIsMarkedSuspectAndItsSystemSendsItAgain) {
    const uint16_t first = tapeCreate(0, mssMigrationOperationMigrateActive);
    const __cmCatalogID id = queuedFile(u"\\\\DMG\\C:\\w\\lost", 12 * 1024);
    ASSERT_EQ(migrateOut(first, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
    ASSERT_TRUE(waitFor([&] { return onTape(id, first); }));
    _msmsDeviceUnloadMedia(drive_);
    uint32_t block = 0;
    for (const vmStorageLocation& l : locations(id))
        if (l.Type == vmStorageLocationOnlineTape) block = l.Value2;
    const msTapeErrorLocationObject damaged{block, block, first};
    mssTapeErrorLocationAdd(&damaged);
    mssMediaSetCurrentTapeClose(msMediaDataTypeActive);
    imSeamCallsClear();
    ASSERT_TRUE(compactionQueued(first));
    serve(first);
    ASSERT_TRUE(waitFor([] { return !running(); }));
    bool suspect = false;
    for (const vmStorageLocation& l : locations(id))
        if (l.Type == vmStorageLocationOnlineTape && l.Value2 == block) suspect = (l.Flags & vmLocationSuspect) != 0;
    EXPECT_TRUE(suspect);
    std::vector<std::string> restarts;
    for (const std::string& call : imSeamCallsGet())
        if (call.rfind("jspmRestartAllProtects", 0) == 0) restarts.push_back(call);
    EXPECT_EQ(restarts, std::vector<std::string>{"jspmRestartAllProtects DMG"});
}

// Objects whose latest instance only memory holds (changed or deleted,
// not yet recorded) have no current instance: their copies on the tape are
// not queued again (a request for stamp -1 would never be written), and
// the cache slot of the changed one goes with its latest instance.
TEST_F(MediaCompact, ObjectsWhoseLatestInstanceIsOnlyInMemoryAreLeftToTapeProtection) {
    const uint16_t first = tapeCreate(0, mssMigrationOperationMigrateActive);
    constexpr const char16_t* kChanged = u"\\\\SRV\\C:\\w\\changed";
    constexpr const char16_t* kDeleted = u"\\\\SRV\\C:\\w\\deleted";
    const __cmCatalogID changed = queuedFile(kChanged, 9 * 1024);
    const __cmCatalogID deleted = queuedFile(kDeleted, 7 * 1024);
    ASSERT_EQ(migrateOut(first, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
    for (__cmCatalogID id : {changed, deleted}) ASSERT_TRUE(waitFor([&] { return onTape(id, first); }));
    _msmsDeviceUnloadMedia(drive_);
    _vmObjectHandle c = open(kChanged);
    ASSERT_TRUE(vmaoReserve(c, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    KRsfPropertiesPackage props{};
    vmaoObjectPropertiesGet(c, &props, nullptr);
    props.Attributes ^= 0x1;
    vmaoObjectDataSet(c, &props, nullptr, 0);
    BOOLEAN placeholder = TRUE;
    vmaoObjectCacheSlotPathGet(c, &placeholder);
    EXPECT_FALSE(placeholder);
    vmaoRelease(c);
    _vmObjectHandle d = open(kDeleted);
    ASSERT_TRUE(vmaoReserve(d, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    vmaoObjectDelete(d, stamp_ + 100);
    vmaoRelease(d);
    for (__cmCatalogID id : {changed, deleted}) ASSERT_EQ(currentStamp(id), cmStampLatest) << id.RecordNumber;
    mssMediaSetCurrentTapeClose(msMediaDataTypeActive);

    ASSERT_TRUE(compactionQueued(first));
    serve(first);
    ASSERT_TRUE(waitFor([] { return !running(); }));
    EXPECT_EQ(__pmmsGlobal.MC.CompletionStatus.load(), 0u);
    EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), 0u);
    ASSERT_TRUE(vmaoReserve(c, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    vmaoObjectCacheSlotPathGet(c, &placeholder);
    EXPECT_TRUE(placeholder);
    vmaoRelease(c);
}

// The one-time fix-up resends an object whose only tape copy lies before
// the compaction position, and runs no more once FixupLevel is 3.
TEST_F(MediaCompact, TheFixupRunsOnce) {
    const uint16_t first = tapeCreate(0, mssMigrationOperationMigrateActive);
    const __cmCatalogID one = queuedFile(u"\\\\FIX\\C:\\w\\one", 8 * 1024);
    const __cmCatalogID two = queuedFile(u"\\\\FIX2\\C:\\w\\two", 8 * 1024);
    const __cmCatalogID kept = queuedFile(u"\\\\KEPT\\C:\\w\\cached", 8 * 1024);
    ASSERT_EQ(migrateOut(first, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
    for (__cmCatalogID id : {one, two, kept}) ASSERT_TRUE(waitFor([&] { return onTape(id, first); }));
    _msmsDeviceUnloadMedia(drive_);
    uncache(u"\\\\FIX\\C:\\w\\one");
    msTapeLocationObject at{};
    _mssDSSITapeLocationGet(first, &at, mssTapeStreamOperationCompact);
    at.Position = msTapeLocObjPosAbsolute;
    at.BlockNumber = 100000;
    _mssDSSITapeLocationSet(first, &at);
    mssMediaSetScan(nullptr)->FixupLevel = 0;
    imSeamCallsClear();
    __pmmsMediaCompactFixup(nullptr);
    EXPECT_EQ(mssMediaSetScan(nullptr)->FixupLevel, 3u);
    uncache(u"\\\\FIX2\\C:\\w\\two");
    __pmmsMediaCompactFixup(nullptr);
    std::vector<std::string> restarts;
    for (const std::string& call : imSeamCallsGet())
        if (call.rfind("jspmRestartAllProtects", 0) == 0) restarts.push_back(call);
    EXPECT_EQ(restarts, std::vector<std::string>{"jspmRestartAllProtects FIX"});
}

// ---- Re-protection requests ---------------------------------------------------------------------

class MediaCompactRequests : public MediaCompact {
protected:
    void SetUp() override {
        MediaCompact::SetUp();
        if (HasFatalFailure()) return;
        first_ = tapeCreate(0, mssMigrationOperationMigrateActive);
        id_ = queuedFile(kPath, 40 * 1024);
        ASSERT_EQ(migrateOut(first_, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
        ASSERT_TRUE(waitFor([&] { return onTape(id_, first_); }));
        _msmsDeviceUnloadMedia(drive_);
        __pmmsGlobal.MC.FilesToProcess = 0;
    }
    void TearDown() override {
        removeAll();
        MediaCompact::TearDown();
    }
    // A request of compaction as media services hand it to the callbacks.
    msAFO request(uint32_t stamp, uint32_t operation = mssMigrationOperationMigrateRecommitActive) {
        info_ = {};
        msAFO r{};
        r.RequestId = __pmmsMediaCompactRequestId;
        r.FuncArgSize = sizeof info_;
        r.FuncArg = &info_;
        r.Operation = operation;
        r.CatalogId = {id_.CatalogNumber, id_.RecordNumber};
        r.InstanceStamp = stamp;
        return r;
    }
    // The compaction requests queued for `operation`.
    static uint32_t queuedCount(uint32_t operation) {
        const uint32_t type = operation == mssMigrationOperationMigrateRecommitActive ? msqQueueTypeRecommitActive
                                                                                      : msqQueueTypeRecommitOffsite;
        msAFO probe{};
        uint32_t set = 0;
        uint16_t tape = 0;
        {
            msMutexGuard guard(msGlobalGet());
            tape = mssOperationTapeGet(&probe, operation, &set);
        }
        msqTapeQueueHandle tq = msqTapeQueueFind(tape, set, operation);
        if (!tq) return 0;
        msqElementQueueHandle q = nullptr;
        if (cmtest::thrownBy([&] { q = msqFileQueueLock(tq, type); }) != 0 || !q) return 0;
        uint32_t n = 0;
        for (int32_t i = msqFileQueueScan(q, FALSE, -1); i != msqScanEnd; i = msqFileQueueScan(q, FALSE, i)) ++n;
        msqFileQueueUnlock(q);
        return n;
    }
    static void removeAll() {
        cmtest::thrownBy([] { mssRequestRemove(__pmmsMediaCompactRequestId, mssRequestStopTypeRecommit); });
        waitFor([] { return __pmmsGlobal.MC.FilesToProcess.load() == 0; });
    }
    // Gives the object a location on line on `tape`.
    void onlineCopyAdd(uint16_t tape) {
        vmStorageLocation l{};
        l.Type = vmStorageLocationOnlineTape;
        l.Value1 = 1;
        l.Value2 = 77;
        l.Value3 = tape;
        vmcuStorageLocationAdd(id_, stamp_, &l);
    }
    static constexpr const char16_t* kPath = u"\\\\SRV\\C:\\w\\req";
    uint16_t first_ = 0;
    __cmCatalogID id_{};
    __pmmsMediaCompactProtectInfo info_{};
};

TEST_F(MediaCompactRequests, ValidationWritesOnlyTheInstanceThatWasQueued) {
    msAFO stale = request(stamp_ - 1);
    EXPECT_FALSE(__pmmsMediaCompactValidate(&stale, nullptr));
    EXPECT_EQ(info_.VMObjectHandle, nullptr);
    msAFO now = request(stamp_);
    ASSERT_TRUE(__pmmsMediaCompactValidate(&now, nullptr));
    EXPECT_NE(info_.VMObjectHandle, nullptr);
    __pmmsMediaCompactErrorFunc(&now, 0x90092740, nullptr);
    EXPECT_EQ(info_.VMObjectHandle, nullptr);
}

TEST_F(MediaCompactRequests, CompletionsRecordTheCopyOrLeaveTheCatalogAsItWas) {
    const std::vector<vmStorageLocation> before = locations(id_);
    __pmmsGlobal.MC.FilesToProcess = 1;
    msAFO withdrawn = request(stamp_);
    __pmmsMediaCompactActiveComplete(&withdrawn, 0x90092746);
    EXPECT_EQ(locations(id_).size(), before.size());
    EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), 0u);

    // Offsite copies not kept: the active copy makes the object safe and
    // nothing goes to the offsite set.
    __pmmsGlobal.MC.FilesToProcess = 1;
    msAFO written = request(stamp_);
    written.FileStamp = {5, 90, uint16_t(first_ + 1), 0};
    __pmmsMediaCompactActiveComplete(&written, 0);
    EXPECT_TRUE(onTape(id_, uint16_t(first_ + 1)));
    EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), 0u);
    EXPECT_EQ(queuedCount(mssMigrationOperationMigrateRecommitOffsite), 0u);
    EXPECT_EQ(dcCacheSlotStatusGet(cacheSlot(id_), FALSE), dcStatusSafe);
}

TEST_F(MediaCompactRequests, DataThatLeftTheCacheIsQueuedAgainWhereTheInstanceLacksACopy) {
    struct Case {
        const char* name;
        bool newerCopy;   // an on-line copy on a tape after the first active one
        bool current;     // the request's instance is still the current one
        uint32_t active, offsite;
    };
    // Offsite copies are kept here: an offsite request is not refused.
    KRpmmsRotationInfoStruct offsite{};
    pmmsRotationInfoGet(pmmsRotationOffsite, &offsite);
    offsite.ExpireType = KRpmmsETUseGFS;
    pmmsRotationInfoSet(pmmsRotationOffsite, &offsite);
    for (const Case& c : {Case{"only on the compaction tape: active", false, true, 1, 0},
                          Case{"copy on a newer tape: offsite", true, true, 0, 1},
                          Case{"no longer current: nothing", false, false, 0, 0}}) {
        SCOPED_TRACE(c.name);
        if (c.newerCopy) onlineCopyAdd(uint16_t(first_ + 1));
        __pmmsGlobal.MC.FilesToProcess = 1;
        msAFO r = request(c.current ? stamp_ : stamp_ - 1);
        __pmmsMediaCompactActiveComplete(&r, vmErrorNoCacheLocation);
        EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), c.active + c.offsite);
        EXPECT_EQ(queuedCount(mssMigrationOperationMigrateRecommitActive), c.active);
        EXPECT_EQ(queuedCount(mssMigrationOperationMigrateRecommitOffsite), c.offsite);
        removeAll();
    }
}

TEST_F(MediaCompactRequests, AnOffsiteCopyNoLongerWantedMakesTheCompactionCopySafe) {
    uncache(kPath);
    _vmObjectHandle h = open(kPath);
    ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModifyNew, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    __pmmsCompactLocationAdd(h, id_);
    vmaoObjectCacheStatusSet(h, dcStatusPendingOffsite);
    vmaoRelease(h);
    const __dcCacheSlot slot = cacheSlot(id_);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(dcCacheSlotTypeGet(slot), dcCompactionSlot);
    __pmmsGlobal.MC.FilesToProcess = 1;
    msAFO r = request(stamp_, mssMigrationOperationMigrateRecommitOffsite);
    __pmmsMediaCompactOffsiteComplete(&r, 0x90092701);
    EXPECT_EQ(__pmmsGlobal.MC.FilesToProcess.load(), 0u);
    // Compaction's copy is purged once safe.
    EXPECT_EQ(cacheSlot(id_), 0u);
}

// The disk cache's verification of compaction slots: a safe one is given
// up, one pending offsite is given up when no offsite copies are kept, any
// other is written to tape again.
TEST_F(MediaCompactRequests, VerifiedCompactionSlotsAreGivenUpOrWrittenAgain) {
    struct Case {
        const char* name;
        dcCacheSlotStatus status;
        bool slotKept;
        uint32_t active;
    };
    for (const Case& c : {Case{"safe", dcStatusSafe, false, 0}, Case{"pending offsite, none kept", dcStatusPendingOffsite, false, 0},
                          Case{"not safe", dcStatusNotSafe, true, 1}}) {
        SCOPED_TRACE(c.name);
        if (cacheSlot(id_)) uncache(kPath);
        _vmObjectHandle h = open(kPath);
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModifyNew, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(cmtest::thrownBy([&] {
                      __pmmsCompactLocationAdd(h, id_);
                      vmaoObjectCacheStatusSet(h, c.status);
                  }),
                  0u);
        vmaoRelease(h);
        const __dcCacheSlot slot = cacheSlot(id_);
        ASSERT_NE(slot, 0u);
        const int fd = dcCacheSlotFileOpen(slot, O_WRONLY | O_CREAT);
        ASSERT_GE(fd, 0);
        ::close(fd);
        pmmsMediaCompactSlotVerify(slot, id_, dcCompactionSlot, c.status);
        EXPECT_EQ(cacheSlot(id_) == slot, c.slotKept);
        EXPECT_EQ(queuedCount(mssMigrationOperationMigrateRecommitActive), c.active);
        removeAll();
    }
}

}  // namespace
