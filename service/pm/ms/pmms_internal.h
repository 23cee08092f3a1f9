// The media-set manager's own state and the pieces its files share: the
// globals, the clock, the calendar and the scans of media services'
// rotation bins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gswm.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/ec/jf/ecjf.h"
#include "service/ms/s/mss.h"
#include "service/pm/dr/pmdr.h"
#include "service/pm/ms/pmms.h"
#include "service/store/sf/sf.h"
#include "service/vm/vmao.h"

struct __pmmsRotationGlobals {
    // The settings are whole records copied in and out under the mutex:
    // readers on media services' threads never see half of a set.
    std::mutex SettingsMutex;
    KRpmmsRotationInfoStruct LegacyInfo{};
    KRpmmsRotationInfoStruct OffsiteInfo{};
    uint32_t OverWriteOps = 0;
    std::atomic<bool> Shutdown{false};
    std::atomic<bool> RotationRunning{false};
    std::atomic<__gswmHandle> CheckWork{nullptr};  // the check queued for later
};

// Why a check started a compaction.
enum __pmmsMediaCompactReason : uint32_t {
    __pmmsMediaCompactReasonDensity = 0,
    __pmmsMediaCompactReasonOffsiteRatio = 1,
    __pmmsMediaCompactReasonPrevious = 2,
    __pmmsMediaCompactReasonForceSet = 3,
};

// A damaged block range of the compaction tape, first and last block.
struct __pmmsMediaCompactErrorLocation {
    uint32_t StartBlock;
    uint32_t EndingBlock;
};

// The object being read from the compaction tape: its header, the decision
// made on it and, while its data is copied from the tape into a new cache
// slot, the object (reserved) and the store's entry creating the file.
struct __pmmsMediaCompactProcessInfo {
    std::u16string FileName;  // the header's name buffer (8192 bytes)
    BOOLEAN HeaderRead = FALSE;
    BOOLEAN CatalogDataSkipped = FALSE;
    BOOLEAN DecisionMade = FALSE;
    BOOLEAN RestoringData = FALSE;
    BOOLEAN RecommitTheFile = FALSE;
    sfPackagingEntry FOTObjectHandle = nullptr;
    KRsfStorePath FOTPath = nullptr;  // the new slot's path, which the entry uses until it closes
    _pmdrObjectHeader ObjectHeader{};
    vmStorageLocation NewLocation{};
    _vmObjectHandle VMObjectHandle = nullptr;
    uint32_t KBytes = 0;  // of the object's data restored so far
};

// The argument block of one re-protection request (media services keep
// their own copy and hand it to every callback).
struct __pmmsMediaCompactProtectInfo {
    BOOLEAN CatalogDataProcessed;
    uint64_t PreviousFileSize;
    uint64_t CurrentFileSize;
    _vmObjectHandle VMObjectHandle;
    sfPackagingEntry FOTObjectHandle;
};

// Media compaction's state: one compaction at a time, driven by its
// thread; media services' stream callbacks fill the ranges and the end.
struct __pmmsMediaCompactGlobal {
    // Guards the three flags between start, check, cancel and the thread.
    std::mutex CompactionControl;
    bool CompactionRunning = false;
    bool CompactionStarted = false;
    std::atomic<bool> ShutDown{false};
    // Manual-reset events, the thread's waits in this order.
    __pismEvent CacheVerifyComplete = nullptr;
    __pismEvent RecoveryComplete = nullptr;
    __pismEvent CacheBelowLimit = nullptr;
    __pismEvent CompactionWait = nullptr;
    std::atomic<uint32_t> FilesToProcess{0};
    KRecJobDescriptorStruct CompactionJob{};
    ecjfJobCallbackTable CallbackTable{};
    std::atomic<uint32_t> Reason{__pmmsMediaCompactReasonDensity};
    uint32_t TotalKBOnTape = 1;
    uint32_t PercentComplete = 0;
    std::atomic<uint32_t> CompletionStatus{0};
    // Appended by the stream's error callback during a read, read by the
    // thread once the read has ended (CompactionWait orders the two).
    std::vector<__pmmsMediaCompactErrorLocation> ErrorArray;
    uint32_t ErrorCount = 0;
    std::atomic<uint16_t> CompactionTape{msTapeIdNone};
    // Protected systems that lost data on the tape, each once.
    std::vector<std::u16string> SystemArray;
    std::atomic<bool> TapeReadComplete{false};
    // Filled and read on media services' read thread only.
    __pmmsMediaCompactProcessInfo ProcessInfo;
    // Guards SystemArray: the read thread, the write threads and the
    // compaction thread add to it.
    std::mutex SystemMutex;
    // The one-time fix-up queued at the start.
    std::atomic<__gswmHandle> FixupWork{nullptr};
    // How long the read waits for an object in use (60 s; tests shorten it).
    uint32_t StreamReserveWaitMs = 60000;
    char16_t MediaCompactionJobName[128] = {};
};

// The owner of compaction's queued media-services requests.
inline constexpr uint32_t __pmmsMediaCompactRequestId = 0xFFFFFFFD;
// Statuses of the compaction job.
inline constexpr uint32_t pmmsStatusCompactDensity = 0x90342C0A;
inline constexpr uint32_t pmmsStatusCompactOffsiteRatio = 0x90342C0B;
inline constexpr uint32_t pmmsStatusCompactPrevious = 0x90342C0C;
inline constexpr uint32_t pmmsStatusCompactProgress = 0x98342C0E;
inline constexpr uint32_t pmmsStatusCompactTapeQueued = 0x90342C0F;
// The compaction tape was not read to its end: it stays active (ours).
inline constexpr uint32_t pmmsStatusCompactTapeUnread = 0x90342C31;

// The direct job's name (string resource 24000, else "Tape Compaction"),
// loaded once.
const char16_t* __pmmsMediaCompactJobName();
// The thread and its pieces.
void __pmmsMediaCompactThread(void* unused);
void __pmmsMediaCompactStartTape();
void __pmmsMediaCompactStreamError(uint16_t tape, uint32_t first, uint32_t last, uint32_t code);
void __pmmsMediaCompactStreamComplete(uint16_t tape, uint32_t status);
void __pmmsMediaCompactStreamProcess(msObjectData* data, uint32_t* status, uint32_t* action, void* argument,
                                     void* runningStatus);
// TRUE when the location lies in a damaged range of the compaction tape
// (first and last block included).
BOOLEAN __pmmsMediaCompactLocationInError(uint16_t tape, uint32_t block);
// TRUE when the thread must wait for cache room (or stop).
BOOLEAN __pmmsMediaCompactCacheCheck();
// After the read: the tape's recorded damaged ranges, then the repair of
// every object with a copy in one of them.
void __pmmsMediaCompactErrorProcess();
// Object repairs shared by the read, the repairs and the fix-ups.
// Whether the modified-object manager holds the object in a list.
BOOLEAN __pmmsObjectListed(__cmCatalogID id);
// A ModifyNew reservation within `waitMs`; never for a listed object.
BOOLEAN __pmmsReserveModifyNew(_vmObjectHandle handle, __cmCatalogID id, uint32_t waitMs);
// A new compaction slot recorded as the object's cache location (status
// NotSafe); the location is returned.
vmStorageLocation __pmmsCompactLocationAdd(_vmObjectHandle handle, __cmCatalogID id);
// The system part of the object's path added once to `list`, or to
// SystemArray when none is given.
void __pmmsSystemAdd(_vmObjectHandle handle, std::vector<std::u16string>* list = nullptr);
// A deleted object whose only tape copies are lost: its deletion is
// written to tape again (a new compaction slot, queued active). `prefix`
// starts the messages ("Error Process", "Fixup").
void __pmmsDeletedRecommit(__cmCatalogID id, uint32_t stamp, uint32_t waitMs, const char16_t* prefix);
// Makes the object's present contents a new instance for tape protection.
void __pmmsMediaCompactFileResend(__cmCatalogID id);
// Steps 2 to 5 of the error processing over the whole catalog.
void __pmmsMediaCompactRepair();
// The one-time repair after an upgrade (a work item; argument unused).
void __pmmsMediaCompactFixup(void* unused);
// A re-protection request for the object's instance.
void __pmmsMediaCompactObjectQueue(__cmCatalogID id, uint32_t operation, uint32_t stamp);
// Re-queues an object whose re-protection found no data in the cache.
void __pmmsMediaCompactValidateForReprotect(__cmCatalogID id, uint32_t stamp);
// The read's per-object progress reset for the next object; open handles
// closed.
void __pmmsMediaCompactProcessReset();
// The request callbacks.
BOOLEAN __pmmsMediaCompactValidate(msAFO* request, msqElementQueueHandle queue);
void __pmmsMediaCompactProcess(msAFO* request, void* data, uint32_t* status, uint32_t* action, void* runningStatus);
void __pmmsMediaCompactErrorFunc(msAFO* request, uint32_t status, _msDevHandle drive);
void __pmmsMediaCompactActiveComplete(msAFO* request, uint32_t status);
void __pmmsMediaCompactOffsiteComplete(msAFO* request, uint32_t status);
struct __pmmsGlobalStruct {
    __pmmsMediaCompactGlobal MC;
    __pmmsRotationGlobals MR;
    __piciScreenHandle DebugScreen = nullptr;
};
extern __pmmsGlobalStruct __pmmsGlobal;

// Prints on the manager's screen.
template <class... A>
void __pmmsPrint(std::u16string_view format, const A&... args) {
    if (__pmmsGlobal.DebugScreen) piciPrintf(__pmmsGlobal.DebugScreen, format, args...);
}
// Prints when the screen's verbosity is `level` or more.
template <class... A>
void __pmmsLog(uint32_t level, std::u16string_view format, const A&... args) {
    if (__pmmsGlobal.DebugScreen && piciVolumeLevelGet() >= level) piciPrintf(__pmmsGlobal.DebugScreen, format, args...);
}

// Seconds since 1970: the system clock, or the one a test set.
pidtTime __pmmsNow();
// 0 hands the clock back to the system.
void __pmmsTestClockSet(pidtTime now);

// Days of a month (0 = January) of a year counted from 1900, by the
// Gregorian rule.
uint32_t __pmmsMonthLength(int32_t yearsSince1900, int32_t month);
// The UTC calendar fields of a time.
pidtTm __pmmsUtcFields(pidtTime time);

// The settings record "RotStngs": read or created at the start, saved
// whole. Both throw the record database's errors and 0x90342c07.
void pmmsRotationInit();
void __pmmsRotationSettingsSave();
// Copies of the present settings, and LastRunDay changed in place.
KRpmmsRotationInfoStruct __pmmsRotationInfoCopy(uint32_t type);
void __pmmsLastRunDaySet(uint32_t type, uint32_t day);

// One rotation check (a work item of the work manager; the argument is
// unused). Queues the next one itself.
void __pmmsRotationCheck(void* unused);
// Trims the bins of one rotation to what its settings keep.
void __pmmsRotationBinsTrim(const KRpmmsRotationInfoStruct& info);

BOOLEAN __pmmsRotBinHoldsTape(const KRmsRotationBinStruct* bin, uint16_t tape);

// A scan of media services' rotation bins, newest first, closed on every
// path.
class __pmmsBinScan {
public:
    __pmmsBinScan(uint32_t tapeType, uint32_t binType) : bin_(mssRotBinScanOpen(tapeType, binType, &h_)) {}
    ~__pmmsBinScan() {
        if (h_) mssRotBinScanClose(h_);
    }
    __pmmsBinScan(const __pmmsBinScan&) = delete;
    __pmmsBinScan& operator=(const __pmmsBinScan&) = delete;
    KRmsRotationBinStruct* bin() const { return bin_; }
    void next() { bin_ = mssRotBinScanNext(h_); }

private:
    msRotBinScanHandle h_ = nullptr;
    KRmsRotationBinStruct* bin_;
};

// A walk over one bin's elements, closed on every path.
class __pmmsEltScan {
public:
    explicit __pmmsEltScan(const KRmsRotationBinStruct* bin) : elt_(mssRotBinEltScanOpen(bin, &h_)) {}
    ~__pmmsEltScan() {
        if (h_) mssRotBinEltScanClose(h_);
    }
    __pmmsEltScan(const __pmmsEltScan&) = delete;
    __pmmsEltScan& operator=(const __pmmsEltScan&) = delete;
    KRmsRotationBinElementStruct* elt() const { return elt_; }
    // A walk that reached its end is gone: its handle is not closed again.
    void next() {
        elt_ = mssRotBinEltScanNext(h_);
        if (!elt_) h_ = nullptr;
    }
    // Removes the present element (the tape expires when no bin holds it
    // any more); the next one becomes present.
    void remove() { elt_ = mssRotBinElementRemove(h_, elt_, nullptr); }

private:
    msRotBinEltScanHandle h_ = nullptr;
    KRmsRotationBinElementStruct* elt_;
};
