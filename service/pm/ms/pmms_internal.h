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
#include "service/pm/ms/pmms.h"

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
// After the read: the tape's recorded damaged ranges into ErrorArray.
void __pmmsMediaCompactErrorProcess();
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
