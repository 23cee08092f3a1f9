// The "Journal Management" settings. Each value is checked against a sane
// range before it is used: a window or view size of 0 never finishes
// growing, a time slot of 0 divides by zero, no process thread plays
// nothing. A value outside its range is replaced by its default, and the
// screen says so.
#include <unistd.h>

#include <algorithm>

#include "base/pi/pii.h"
#include "service/jm/jm_internal.h"

namespace {

constexpr char16_t kSection[] = u"Journal Management";
constexpr uint32_t KiB = 1024, MiB = 1024 * 1024;

// Both bounds belong to the range. Step must not be 0, since read takes the remainder by it.
struct Range {
    uint32_t Low;
    uint32_t High;
    uint32_t Step;  // the value must be a multiple of it (1: any)
};

// Windows and views: whole pages, whole 8 KiB journal blocks (so that an
// entry never crosses a window), at least 64 KiB.
Range viewRange(uint32_t high) {
    // The larger of the two sizes is a multiple of the other, as both are powers of two. With 4
    // KiB pages the step is the 8 KiB block, with 64 KiB pages it is the page.
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    return {64 * KiB, high, std::max<uint32_t>(page, jmBlockSize)};
}

// The fallback is returned unchecked, so a caller must pass one that satisfies its own range and
// step. A negative number is refused here even though the cast would turn it into a large positive
// one.
uint32_t read(const char16_t* key, uint32_t fallback, Range range) {
    const int32_t raw = piiProfileIntGet(kSection, key, static_cast<int32_t>(fallback));
    const uint32_t value = static_cast<uint32_t>(raw);
    if (raw >= 0 && value >= range.Low && value <= range.High && value % range.Step == 0) return value;
    jmi::trace(0, u"jmInitialize: %s = %d is out of range, the default %u is used\n", key, raw, fallback);
    return fallback;
}

uint32_t any(const char16_t* key, uint32_t fallback) { return read(key, fallback, {0, 0x7FFFFFFF, 1}); }
// The upper bound matters to callers that multiply or narrow the result; they pass one that keeps
// their arithmetic from overflowing.
uint32_t atLeastOne(const char16_t* key, uint32_t fallback, uint32_t high = 0x7FFFFFFF) {
    return read(key, fallback, {1, high, 1});
}
// Every number from 1 up counts as TRUE, but a negative one is out of range and gives the
// fallback, not TRUE.
BOOLEAN flag(const char16_t* key, uint32_t fallback) { return any(key, fallback) ? TRUE : FALSE; }

}  // namespace

namespace jmi {

void settingsRead() {
    _jmGlobalsStruct& g = _jmGlobals;
    // The limit of 2047 keeps the product in 32 bits: 2047 MiB is 2146435072 bytes. The default 9
    // gives 9437184.
    g.BytesPreProcessQuota = atLeastOne(u"MBytesPreProcessQuota", 9, 2047) * MiB;
    g.ScanAheadEnabled = flag(u"ScanAheadEnabled", 1);
    g.ScanAheadOneShotMaxJournals = any(u"ScanAheadOneShotMaxJournals", 40);
    g.ScanAheadMultipleMaxJournals = any(u"ScanAheadMultipleMaxJournals", 25);
    // 4000000 seconds become 4000000000 ms, still below the 32-bit limit of 4294967295.
    g.CheckInboundJournalsIntervalInMs = atLeastOne(u"CheckInboundJournalsIntervalInSeconds", 900, 4000000) * 1000;
    g.TimeSinceInboundJournalCheckInMs = 0;
    // Widened before the multiplication, because the largest accepted value times 1000 does not
    // fit in 32 bits.
    g.AcceleratedPlayJournalAgeInMs = uint64_t{any(u"AcceleratedPlayJournalAgeInSeconds", 900)} * 1000;
    g.MinimumWriteInactivityTimeInMs = any(u"MinimumWriteInactivityTimeInMilliseconds", 10);
    g.MinimumLastJournalInactivityTimeInMs = uint64_t{any(u"MinimumLastJournalInactivityTimeInSeconds", 300)} * 1000;
    g.MaxMappedInboundJournals = static_cast<int32_t>(atLeastOne(u"MaxMappedInboundJournals", 5));
    // The limit 0xFFFF makes the cast to 16 bits lossless; 65536 would otherwise become 0.
    g.SummaryListKeysPerBucket = static_cast<uint16_t>(atLeastOne(u"SummaryListKeysPerBucket", 8, 0xFFFF));
    g.SummaryListInitRecordCount = atLeastOne(u"SummaryListInitRecordCount", 64);
    g.SummaryListIncrementRecordCount = atLeastOne(u"SummaryListIncrementRecordCount", 64);
    g.MaxOutJournalFileSize = read(u"MaxOutboundJournalFileSize", 0x200000, {jmHeaderEntrySize, 0x40000000, 1});
    g.MaxOutJrnlsInOneCall = atLeastOne(u"MaxOutJrnlsInOneCall", 3);
    g.OutboundMemoryMappedWindowSize = read(u"OutboundMemoryMappedWindowSize", 0x300000, viewRange(0x40000000));
    // Set in KiB, from 64 KiB to 256 MiB. The step of 8 ensures whole 8 KiB blocks but not whole
    // pages, which the next check adds.
    g.ReadViewMappedSectionSize = read(u"OutboundMemoryMappedReadSize", 256, {64, 0x40000, 8}) * KiB;
    // Just the Step of the range is used, so its upper bound of 0 has no effect. With 64 KiB pages
    // a setting of 72 passes the first check and is replaced here.
    if (g.ReadViewMappedSectionSize % viewRange(0).Step) {
        jmi::trace(0, u"jmInitialize: OutboundMemoryMappedReadSize is not a whole number of pages, the default 256 is used\n");
        g.ReadViewMappedSectionSize = 256 * KiB;
    }
    g.MaxInJournalBufferSize = read(u"MaxInboundJournalBufferSize", 0x300000, viewRange(0x40000000));
    g.InboundPolicyRetryDelay = any(u"InboundPolicyRetryDelay", 0);
    g.MonitorThreadSleepTime = atLeastOne(u"MonitorThreadSleepTime", 100, 60000);
    g.MaxInitialFreeSpace = any(u"MaxInitialFreeSpace", 0xFA00000);
    g.MaxFreeJournals = any(u"MaxFreeJournals", 8);
    g.JournalTestThreadDelay = atLeastOne(u"ThreadTestDelayTime", 100, 60000);
    g.UseStorePlay = flag(u"UseStorePlay", 1);
    g.UseStorePrePlay = flag(u"UseStorePrePlay", 1);
    g.StorePlayDelay = any(u"StorePlayDelay", 0);
}

uint32_t diskLowWaterJournalsGet() { return atLeastOne(u"DiskLowWaterJournals", 15, 1000); }
uint32_t diskHighWaterPercentGet() { return atLeastOne(u"DiskHighWaterPercent", 95, 100); }

uint32_t timeSlotLengthGet() { return atLeastOne(u"BytesProcessedTimeSlotLength", 5, 86400); }

BOOLEAN removeJournalsGet() { return flag(u"RemoveJournals", 1); }

uint32_t processThreadsGet() {
    const uint32_t perProcessor = any(u"JournalProcessThreadsPerProcessor", 1);
    const uint32_t perSystem = any(u"JournalProcessThreadsPerSystem", 1);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // Computed in 64 bits so that huge settings cannot wrap round into the accepted 1 to 256. With
    // 8 processors and both settings at 1 the result is 9; with both at 0 it is 0, which is
    // refused and replaced by 8 + 1. A failed sysconf counts as one processor.
    const uint64_t n = uint64_t{perProcessor} * static_cast<uint64_t>(online > 0 ? online : 1) + perSystem;
    if (n >= 1 && n <= 256) return static_cast<uint32_t>(n);
    jmi::trace(0, u"jmInitialize: %u journal process threads asked for, the default is used\n", n);
    return static_cast<uint32_t>(online > 0 ? online : 1) + 1;
}

}  // namespace jmi
