// The media-set manager's own state and the pieces its files share: the
// globals, the clock, the calendar and the scans of media services'
// rotation bins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/gs/gswm.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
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

// Media compaction's state, as far as the check needs it.
struct __pmmsMediaCompactGlobal {
    // Guards the three flags between start, check, cancel and the thread.
    std::mutex CompactionControl;
    bool CompactionRunning = false;
    bool CompactionStarted = false;
    bool ShutDown = false;
    std::atomic<uint32_t> Reason{__pmmsMediaCompactReasonDensity};
    char16_t MediaCompactionJobName[128] = {};
};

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
