// Restores from real tapes: objects that tape protection wrote through the
// tape writer onto sdbridge tapes (one changer, one drive) are read back by
// the restore manager through media services' own queues and read engine,
// into a new restore slot; a copy whose place on tape is damaged is marked
// suspect and the other copy is read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/pi/pim.h"
#include "service/im/iminit_rows.h"
#include "service/pm/tp/pmtp_test_env.h"
#include "service/rm/rm_internal.h"
#include "service/rm/rmro.h"
#include "service/tm/tm.h"

namespace {

struct HsmResult {
    std::mutex m;
    int calls = 0;
    uint32_t slot = 0, status = 0;
};
void hsmDone(void* context, uint32_t slot, uint32_t status) {
    auto* r = static_cast<HsmResult*>(context);
    std::lock_guard g(r->m);
    ++r->calls;
    r->slot = slot;
    r->status = status;
}

__tmpmPolicySpec theSpec = nullptr;
std::mutex reportedMutex;
std::vector<uint32_t> reported;  // what the restore told its task

class TapeRestoreReal : public PmtpDrive {
protected:
    void SetUp() override {
        PmtpDrive::SetUp();
        if (HasFatalFailure()) return;
        tmInitialize();
        rmInitialize();
        reported.clear();
        savedHooks_ = rmReportHooks;
        rmReportHooks = {[](KRtmTaskID, uint32_t code, __gseaInfo*) {
                             std::lock_guard g(reportedMutex);
                             reported.push_back(code);
                         },
                         [](KRtmTaskID, uint32_t, BOOLEAN) {}, [](KRtmTaskID) -> __tmpmPolicySpec { return nullptr; },
                         nullptr, tmPolicySpecGet};
        rmMediaHooks = {mssTapeAvailable, mssOLMFind, mssObjectQueue, mssRequestRemove};
    }
    void TearDown() override {
        vmaoHSMHooksSet({});
        rmMediaHooks = {};
        tmDeinitialize();
        rmDeinitialize();
        // The tasks' restore lists go here, and with them their transfer-rate
        // work, which reports through the hooks every few seconds until then.
        PmtpDrive::TearDown();
        rmReportHooks = savedHooks_;
    }
    // A file of `size` bytes written by tape protection on tape 0 (its
    // active copy) and tape 1 (its offsite copy).
    __cmCatalogID onTwoTapes(const char16_t* path, size_t size) {
        KRtmTaskID t = task(1);
        spec_ = specs_.back();
        const uint16_t active = tapeCreate(0, mssMigrationOperationMigrateActive);
        uint32_t instance = 0;
        const __cmCatalogID id = agedFile(t, path, size, &instance);
        _pmtpObjectQueue(t, id, FALSE, instance);
        EXPECT_EQ(migrateOut(active, mssMigrationOperationMigrateActive, msqQueueTypeActive), 0u);
        EXPECT_TRUE(waitFor([&] { return dcCacheSlotStatusGet(slot_, FALSE) == dcStatusPendingOffsite; }));
        // The offsite request went to the queue of the set's offsite tape,
        // none yet: the tape is made for it, as the queue manager does.
        const uint16_t before = mssMediaSetScan(nullptr)->CurOffsite;
        const uint16_t offsite = tapeCreate(1, mssMigrationOperationMigrateOffsite);
        msqTapeQueueHandle from =
            msqTapeQueueFind(before, mssMediaSetScan(nullptr)->MediaSetId, mssMigrationOperationMigrateOffsite);
        EXPECT_NE(from, nullptr);
        if (from && before != offsite) {
            msqTapeQueueHandle to = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), offsite,
                                                       mssMediaSetScan(nullptr)->MediaSetId,
                                                       mssMigrationOperationMigrateOffsite);
            msqTapeQueueWritesMove(from, to);
        }
        EXPECT_EQ(migrateOut(offsite, mssMigrationOperationMigrateOffsite, msqQueueTypeOffsite), 0u);
        EXPECT_TRUE(waitFor([&] { return dcCacheSlotStatusGet(slot_, FALSE) == dcStatusSafe; }));
        _msmsDeviceUnloadMedia(drive_);
        data_.assign(size, '\0');
        for (size_t i = 0; i < size; ++i) data_[i] = char('a' + i % 23);
        return id;
    }
    std::vector<vmStorageLocation> tapeCopies(__cmCatalogID id) {
        std::vector<vmStorageLocation> out;
        __vmviScanHandle scan = vmviScanOpenByID(id, stamp_, 0);
        vmviScanObjectDataGet(scan);
        vmStorageLocation l;
        while (vmviScanNextStorageLocation(scan, &l))
            if (l.Type == vmStorageLocationOnlineTape || l.Type == vmStorageLocationOffSiteTape) out.push_back(l);
        vmviScanClose(scan);
        return out;
    }
    // The HSM restore of the object from `from`: its tape request queued
    // with media services.
    _rmroROLObjectStruct* restore(__cmCatalogID id, const vmStorageLocation& from) {
        rol_ = spec_->ComponentMemory.Holdfast.RestoreMemory.ROLHandle;
        rol_->TaskID = spec_->TaskParams.TaskID;
        rol_->PolicySpec = spec_;
        _rmroROLObjectStruct* o =
            _rmroROLAdd(rol_, id.CatalogNumber, id.RecordNumber, from, stamp_, false, &result_, hsmDone);
        rmroStateNext(rol_, o, 0);
        return o;
    }
    // The queue manager's service of the restores queued for `tape`: the
    // tape loaded, the read engine run over them, the tape unloaded.
    void serve(uint16_t tape) {
        msqTapeQueueHandle tq = msqTapeQueueFind(tape, msqAnyMediaSet, mssMigrationOperationHSMRestore);
        ASSERT_NE(tq, nullptr);
        drive_->RunMode = _msDevRunModeRunning;
        _mssQMFileServiceFunc(tq, drive_);
    }
    int hsmCalls() {
        std::lock_guard g(result_.m);
        return result_.calls;
    }
    std::string slotBytes(uint32_t slot) {
        const int fd = dcCacheSlotFileOpen(slot, O_RDONLY);
        EXPECT_GE(fd, 0);
        std::string out;
        char b[65536];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, size_t(n));
        if (fd >= 0) ::close(fd);
        return out;
    }
    rmReportHooksStruct savedHooks_{};
    __tmpmPolicySpec spec_ = nullptr;
    _rmroROLStruct* rol_ = nullptr;
    HsmResult result_;
    std::string data_;
};

TEST_F(TapeRestoreReal, AnObjectWrittenByTapeProtectionComesBackIntoARestoreSlot) {
    const __cmCatalogID id = onTwoTapes(u"\\\\SRV\\C:\\w\\one", 200 * 1024);
    std::vector<vmStorageLocation> copies = tapeCopies(id);
    ASSERT_EQ(copies.size(), 2u);
    const vmStorageLocation active = copies[0].Type == vmStorageLocationOnlineTape ? copies[0] : copies[1];
    restore(id, active);
    serve(uint16_t(active.Value3));
    ASSERT_TRUE(waitFor([&] { return hsmCalls() > 0; }));
    EXPECT_EQ(result_.status, 0u);
    ASSERT_NE(result_.slot, 0u);
    EXPECT_NE(result_.slot, slot_);
    EXPECT_TRUE(slotBytes(result_.slot) == data_);
    std::lock_guard g(reportedMutex);
    EXPECT_TRUE(reported.empty());
}

// The active copy's transfer buffer is damaged on its tape: the read fails,
// the copy is marked suspect and the offsite copy is read instead.
TEST_F(TapeRestoreReal, ACopyThatCannotBeReadIsMarkedSuspectAndTheOtherCopyIsRead) {
    const __cmCatalogID id = onTwoTapes(u"\\\\SRV\\C:\\w\\two", 100 * 1024);
    std::vector<vmStorageLocation> copies = tapeCopies(id);
    ASSERT_EQ(copies.size(), 2u);
    const bool firstActive = copies[0].Type == vmStorageLocationOnlineTape;
    const vmStorageLocation active = firstActive ? copies[0] : copies[1];
    const vmStorageLocation offsite = firstActive ? copies[1] : copies[0];
    {
        // Value2 is the block the object's transfer buffer starts at.
        std::fstream f(kr::rootSub("tapes") + "/" + krtest::MediaLibrary::image(0),
                       std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good());
        const std::vector<char> junk(4096, 'x');
        f.seekp(std::streamoff(active.Value2) * 4096);
        f.write(junk.data(), std::streamsize(junk.size()));
    }
    restore(id, active);
    serve(uint16_t(active.Value3));
    EXPECT_EQ(hsmCalls(), 0);
    // The recovery asked for the offsite copy.
    ASSERT_TRUE(waitFor([&] {
        msqTapeQueueHandle tq =
            msqTapeQueueFind(uint16_t(offsite.Value3), msqAnyMediaSet, mssMigrationOperationHSMRestore);
        return tq != nullptr;
    }));
    for (const vmStorageLocation& l : tapeCopies(id))
        EXPECT_EQ(l.Flags & vmLocationSuspect, l.Type == vmStorageLocationOnlineTape ? vmLocationSuspect : 0)
            << l.Type;
    serve(uint16_t(offsite.Value3));
    ASSERT_TRUE(waitFor([&] { return hsmCalls() > 0; }));
    EXPECT_EQ(result_.status, 0u);
    ASSERT_NE(result_.slot, 0u);
    EXPECT_TRUE(slotBytes(result_.slot) == data_);
}

// Cache compaction purged the object's slot: a Modify reservation asks the
// restore manager for it, waits, and is granted once the data read from
// the tape is the object's safe cache copy again.
TEST_F(TapeRestoreReal, AModifyOfAnObjectOnlyOnTapeIsGrantedWithItsDataBackInTheCache) {
    const char16_t* path = u"\\\\SRV\\C:\\w\\purged";
    const __cmCatalogID id = onTwoTapes(path, 64 * 1024);
    {
        _vmObjectHandle h = vmaoObjectOpenByID(id);
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        vmaoObjectCacheSlotRemove(h);
        vmaoObjectClose(h);
    }
    ASSERT_FALSE(dcCacheSlotOwnerGet(slot_, nullptr));
    vmaoHSMHooksSet({rmroHSMRestore, rmroHSMRestoreCancel, rmroHSMPolicyCancel});
    // The task is the test's own, not one the task manager runs.
    theSpec = spec_;
    rmReportHooks.PolicySpecGet = [](KRtmTaskID) { return theSpec; };
    KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
    _vmObjectHandle h = vmaoObjectOpenByPath(p, &spec_->TaskParams.TaskID, vmObjectTypeOrdinary, FALSE, nullptr);
    sfspStorePathFree(p);
    open_.push_back(h);
    std::atomic<int> granted{0};
    ASSERT_FALSE(vmaoReserve(
        h, vmReserveTypeModify, FALSE, 0, [](void* c, _vmObjectHandle) { ++*static_cast<std::atomic<int>*>(c); },
        &granted, nullptr, nullptr));
    std::vector<uint16_t> asked;
    for (const vmStorageLocation& l : tapeCopies(id))
        if (msqTapeQueueFind(uint16_t(l.Value3), msqAnyMediaSet, mssMigrationOperationHSMRestore))
            asked.push_back(uint16_t(l.Value3));
    ASSERT_FALSE(asked.empty());
    for (uint16_t t : asked)
        if (granted.load() == 0) serve(t);
    ASSERT_TRUE(waitFor([&] { return granted.load() > 0; }));
    const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(h, nullptr);
    EXPECT_EQ(dcCacheSlotTypeGet(slot), dcProtectionSlot);
    EXPECT_EQ(vmaoObjectCacheStatusGet(h), dcStatusSafe);
    EXPECT_TRUE(slotBytes(slot) == data_);
    vmaoRelease(h);
    std::lock_guard g(reportedMutex);
    EXPECT_TRUE(reported.empty());
}

// A restore task whose objects all lie on tape: the restore list holds at
// most TapeObjectLimit of them at once; the rest wait for room after the
// scan, one suspend line for each spell of waiting. Their places on the
// tape are given by the test; nothing is written there, so each read fails
// and its object ends with its error (room that frees as a real read's
// would). The tape's queue is served only when the test says.
class ManyTapeObjects : public TapeRestoreReal {
protected:
    void SetUp() override {
        TapeRestoreReal::SetUp();
        if (HasFatalFailure()) return;
        piciLogStart(rmScreenGet(), kr::u16(root() + "/log/rm.log").c_str(), FALSE);
        piciVolumeLevelSet(3);
        rmGlobals().bUseFOT = false;
        task(1);  // a Holdfast task of the store whose objects are restored
        restore_ = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        restore_->TaskParams.TaskID.TaskType = KRtmTaskTypeDS;
        restore_->TaskParams.TaskID.U.Holdfast.PolicyID = 7;
        restore_->TaskParams.Parameters.jobtype = KRecjcRestoreType;
        restore_->TaskParams.Parameters.U.restore.ViewTime = cmStampLatest;
        kr::u16copy(restore_->TaskParams.Parameters.U.restore.OriginalServer, 128, u"SRV");
        restore_->StoreTable = specs_.back()->StoreTable;
        restore_->TaskCompleteFunc = [](KRtmTaskID) { ++completed; };
        completed = 0;
        rmroTaskMemoryInit(&restore_->ComponentMemory.Holdfast.RestoreMemory);
        rol_ = restore_->ComponentMemory.Holdfast.RestoreMemory.ROLHandle;
    }
    void TearDown() override {
        if (restore_) {
            rmroRestoreCancel(restore_);
            rmroTaskMemoryFree(&restore_->ComponentMemory.Holdfast.RestoreMemory);
            pimFree(restore_);
        }
        piciLogStop(rmScreenGet());
        piciVolumeLevelSet(level_);
        rmSettingsRead();
        TapeRestoreReal::TearDown();
    }
    // `n` objects of one instance each whose one copy lies on `tape`, each
    // at a place of its own.
    void onTape(uint32_t n, uint16_t tape) {
        for (uint32_t i = 0; i < n; ++i) {
            const std::u16string path = u"\\\\SRV\\C:\\many\\d" + kr::u16(std::to_string(i / 1000)) + u"\\f" +
                                        kr::u16(std::to_string(i));
            _vmObjectHandle h = open(path.c_str());
            __cmCatalogID id{};
            vmaoObjectCatalogIDGet(h, &id);
            vmaoObjectClose(h);
            cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, kInstance, FALSE, nullptr, nullptr, FALSE);
            const vmStorageLocation l{vmStorageLocationOnlineTape, 0, 1000 + i, 4 * i, tape};
            vmcuStorageLocationAdd(id, kInstance, &l);
            vmaoCatalogObjectsRemove(id.CatalogNumber);
        }
    }
    size_t lines(const std::string& text) {
        std::ifstream in(root() + "/log/rm.log", std::ios::binary);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    int32_t inList() {
        std::lock_guard g(rol_->ROLStatsMutex);
        return rol_->Stats.ObjectsInROL;
    }
    size_t waiting() {
        std::lock_guard g(rol_->ROLMutex);
        return rol_->TapeRestoreList.size();
    }
    // The queue manager's service of the restore reads queued for `tape`,
    // when there are any.
    bool serveReads(uint16_t tape) {
        msqTapeQueueHandle tq = nullptr;
        {
            msMutexGuard guard(msGlobalGet());
            tq = msqTapeQueueFind(tape, msqAnyMediaSet, mssMigrationOperationUserRestore);
        }
        if (!tq) return false;
        drive_->RunMode = _msDevRunModeRunning;
        _mssQMFileServiceFunc(tq, drive_);
        return true;
    }
    static constexpr uint32_t kInstance = 100;
    static inline std::atomic<int> completed{0};
    __tmpmPolicySpec restore_ = nullptr;
    uint32_t level_ = piciVolumeLevelGet();
};

TEST_F(ManyTapeObjects, TheRestoreListHoldsTheTapeLimitAndTheRestEnterAsRoomFrees) {
    constexpr uint32_t kObjects = 10000, kLimit = 7000;
    ASSERT_EQ(rmGlobals().ROLTapeObjectLimit.load(), kLimit);
    const uint16_t tape = tapeCreate(0, mssMigrationOperationMigrateActive);
    _msmsDeviceUnloadMedia(drive_);
    onTape(kObjects, tape);

    rmroRestoreProcessingStart(restore_);
    // The scan's end: the limit in the list with their reads queued, the
    // rest waiting, one suspend line however long the wait.
    ASSERT_TRUE(waitFor([&] { return waiting() == kObjects - kLimit && lines("Suspend Tape Restore List") == 1; }))
        << inList() << " in the list, " << waiting() << " waiting";
    EXPECT_EQ(inList(), int32_t(kLimit));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(lines("Suspend Tape Restore List"), 1u);
    EXPECT_EQ(lines("Resume Tape Restore List"), 0u);
    EXPECT_EQ(waiting(), kObjects - kLimit);
    EXPECT_EQ(inList(), int32_t(kLimit));

    // The reads end (each without its object); the rest take the room.
    for (int round = 0; round < 100 && !rol_->ProcessingDone.isSet(); ++round)
        if (!serveReads(tape)) rol_->ProcessingDone.waitFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(rol_->ProcessingDone.waitFor(std::chrono::seconds(60))) << inList() << " in the list, " << waiting()
                                                                          << " waiting";
    EXPECT_EQ(completed.load(), 1);
    EXPECT_EQ(waiting(), 0u);
    const size_t spells = lines("Suspend Tape Restore List");
    EXPECT_GE(spells, 1u);
    EXPECT_EQ(lines("Resume Tape Restore List"), spells);
    {
        std::lock_guard g(rol_->ROLStatsMutex);
        EXPECT_EQ(rol_->Stats.TotalObjects, int32_t(kObjects));
        EXPECT_EQ(rol_->Stats.ObjectsCompleted, int32_t(kObjects));
        EXPECT_EQ(rol_->Stats.ObjectsInROL, 0);
    }
    // Each object's one copy could not be read: no location is left.
    std::lock_guard g(reportedMutex);
    EXPECT_EQ(reported.size(), size_t(kObjects));
    EXPECT_EQ(size_t(std::count(reported.begin(), reported.end(), rmErrorTapeNotAvailable)), size_t(kObjects));
}

}  // namespace
