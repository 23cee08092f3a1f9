// Disk monitor: start and stop, registrations, volume queries and the scan
// thread's clock. The scan pass itself is in gsdm_scan.cpp.
#include "base/gs/gsdm.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/gs/gsdm_internal.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"

namespace {

constexpr int32_t kCycleDefault = 5;
constexpr int32_t kCycleMinimum = 1;
constexpr int32_t kCycleMaximum = 600;
// The scan thread's own request; pit raises it to what the C library needs.
constexpr uint32_t kScanStack = 1024;
// Shutdown waits this long for the scan thread (a callback or a hung
// file system may hold it); after that the monitor is left allocated.
constexpr auto kStopWait = std::chrono::seconds(30);

// A non-null NewAccess marks the monitor as started; start, stop and registration all test it
// first.
__gsdmGlobalStruct G{};

// ---- free-space source ----

int statvfsSource(std::u16string_view root, gsdmSpace& space) {
    std::string folder = kr::fs::toOs(root);
    // No folder stands behind this root, so it is reported like a missing one.
    if (folder.empty()) return ENOENT;
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return errno;
    // statvfs counts its blocks in fragments, so f_frsize is the unit that goes with the two
    // counts below; f_bsize stands in only when it is 0.
    space.BytesPerCluster = static_cast<uint32_t>(info.f_frsize ? info.f_frsize : info.f_bsize);
    space.TotalClusters = static_cast<uint64_t>(info.f_blocks);
    space.FreeClusters = static_cast<uint64_t>(info.f_bavail);
    return 0;
}

// Guards the function object returned by source(). An empty one selects statvfsSource.
std::mutex sourceMutex;
gsdmSpaceSource& source() {
    static gsdmSpaceSource current;
    return current;
}

// ---- the scan thread's clock ----

struct ClockState {
    std::mutex mutex;
    std::condition_variable wake;
    bool manual = false;
    uint64_t manualNow = 0;  // milliseconds
    uint64_t deadline = 0;   // of the current sleep, milliseconds
    bool stop = false;       // the sleep ends at once
    bool ended = true;       // the scan thread has finished with the monitor
    uint64_t passes = 0;
};
// Its mutex guards every field. Sleepers, pass waiters and shutdown share the one condition
// variable, so each change is announced with notify_all and each waiter checks its own condition
// again.
ClockState clock_;

// Milliseconds on the current clock; the caller holds clock_.mutex.
uint64_t nowLocked() {
    if (clock_.manual) return clock_.manualNow;
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Counted from the moment of the call: with a cycle of 5 the deadline is 5000 ms from now. As
// _gsdmPassDone calls this after a pass, a slow pass delays the next one instead of making passes
// pile up.
void deadlineSetLocked() { clock_.deadline = nowLocked() + uint64_t{G.ScanCycle} * 1000; }

int32_t scanCycleRead() {
    int32_t cycle = piiProfileIntGet(u"Disk Monitor", u"ScanCycle", kCycleDefault);
    // A value out of range becomes the default, not the nearest limit: 601 gives 5, not 600.
    if (cycle < kCycleMinimum || cycle > kCycleMaximum) {
        piciPrintf(nullptr, u"GSDM: Scan cycle %d not 1 to 600 inclusive. Forced to %d\n", cycle, kCycleDefault);
        cycle = kCycleDefault;
    }
    return cycle;
}

// Call only when no scan thread is using the lists: after it has ended, or when the start failed.
void listsFree() {
    gslListDestroy(G.New);
    gslListDestroy(G.VolumeList);
    G.New = nullptr;
    G.VolumeList = nullptr;
}

bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Throws gsdmErrorPathName when the path names no volume, and gsdmErrorVolumeQuery when the
// measurement fails, with the errno value attached as NTError.
uint64_t sizeGet(const char16_t* path, bool total) {
    char16_t root[4];
    _gsdmVolumeOf(path, root);
    gsdmSpace space{};
    if (int error = _gsdmSpaceGet(root, space); error != 0) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
        gseaAttachText(KRgseaPathName, path ? std::u16string_view(path) : std::u16string_view());
        THROW(gsdmErrorVolumeQuery);
    }
    // The cluster counts are 64-bit, so the product is too: 1048576 clusters of 4096 bytes give 4
    // GiB, which 32 bits could not hold.
    return (total ? space.TotalClusters : space.FreeClusters) * space.BytesPerCluster;
}

}  // namespace

__gsdmGlobalStruct& _gsdmGlobal() { return G; }

// ---- internal interfaces ----

void _gsdmSpaceSourceSet(gsdmSpaceSource replacement) {
    std::lock_guard lock(sourceMutex);
    source() = std::move(replacement);
}

// The source is copied under the lock and called outside it. A slow measurement thus does not hold
// up _gsdmSpaceSourceSet, and a replacement during the call does not destroy the function being
// run.
int _gsdmSpaceGet(std::u16string_view root, gsdmSpace& space) {
    gsdmSpaceSource current;
    {
        std::lock_guard lock(sourceMutex);
        current = source();
    }
    return current ? current(root, space) : statvfsSource(root, space);
}

// Manual time restarts at 0, but a deadline already set is left alone. Choose the mode before
// gsdmInitialize, so that the first deadline is computed on the same clock.
void _gsdmClockManualSet(bool manual) {
    std::lock_guard lock(clock_.mutex);
    clock_.manual = manual;
    clock_.manualNow = 0;
    clock_.wake.notify_all();
}

void _gsdmClockAdvance(uint32_t seconds) {
    std::lock_guard lock(clock_.mutex);
    clock_.manualNow += uint64_t{seconds} * 1000;
    clock_.wake.notify_all();
}

uint64_t _gsdmScanPassCount() {
    std::lock_guard lock(clock_.mutex);
    return clock_.passes;
}

// Passes are counted from the last gsdmInitialize. Returns false when the time runs out before the
// count is reached.
bool _gsdmScanPassWait(uint64_t count, uint32_t timeoutMs) {
    std::unique_lock lock(clock_.mutex);
    return clock_.wake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [count] { return clock_.passes >= count; });
}

// Returns true when a pass is due and false when the thread should stop; stop is tested first, so
// it wins over a deadline already reached. Every wake-up goes round the loop again, which covers
// spurious ones and those meant for other waiters. On the manual clock no timeout is needed, since
// time moves only with a notification.
bool _gsdmCycleSleep() {
    std::unique_lock lock(clock_.mutex);
    while (!clock_.stop) {
        uint64_t now = nowLocked();
        if (now >= clock_.deadline) return true;
        if (clock_.manual)
            clock_.wake.wait(lock);
        else
            clock_.wake.wait_for(lock, std::chrono::milliseconds(clock_.deadline - now));
    }
    return false;
}

void _gsdmPassDone() {
    std::lock_guard lock(clock_.mutex);
    // The new deadline and the new count appear under one lock. Whoever sees the count rise can
    // advance the manual clock at once and be sure that it counts towards the next pass.
    deadlineSetLocked();
    ++clock_.passes;
    clock_.wake.notify_all();
}

// After this gsdmDeinitialize may free the lists and close NewAccess, so the scan thread must not
// touch either again.
void _gsdmThreadEnded() {
    std::lock_guard lock(clock_.mutex);
    clock_.ended = true;
    clock_.wake.notify_all();
}

void _gsdmVolumeOf(const char16_t* path, char16_t (&root)[4]) {
    std::u16string_view given = path ? std::u16string_view(path) : std::u16string_view();
    // A letter and a colon name the volume; any other path (Linux form) is
    // taken to the canonical form and must then lie on a volume.
    std::u16string canonical;
    // May come to view `canonical`, which is therefore declared outside the block that fills it.
    std::u16string_view text = given;
    if (!(text.size() >= 2 && isLetter(text[0]) && text[1] == u':')) {
        canonical = kr::fs::canonical(given);
        text = canonical;
    }
    if (!(text.size() >= 2 && isLetter(text[0]) && text[1] == u':')) {
        gseaAttachText(KRgseaPathName, given);
        THROW(gsdmErrorPathName);
    }
    // Upper case gives each volume a single name: "c:\data" and "C:\logs" both yield "C:\".
    root[0] = kr::u16upper(text[0]);
    root[1] = u':';
    root[2] = u'\\';
    root[3] = 0;
}

// ---- start and stop ----

void gsdmInitialize() {
    if (G.NewAccess) return;  // running, or a scan thread that never ended
    const int32_t cycle = scanCycleRead();
    G = __gsdmGlobalStruct{};
    G.ScanCycle = static_cast<uint32_t>(cycle);
    G.NewAccess = pismMutexOpen(nullptr, FALSE);
    // The flags and the clock are set before the thread begins, because it may run at once. A
    // failure at any step undoes the start: with no thread running, `ended` returns to true, the
    // lists and the mutex go, and the null NewAccess lets gsdmInitialize be tried again.
    TRY {
        _gsdmCommandRegister();
        G.VolumeList = gslListCreate(u"gsdm Volumes", FALSE);
        G.New = gslListCreate(u"gsdm New", FALSE);
        G.ScanRun = TRUE;
        G.ScanAlive = TRUE;
        {
            std::lock_guard lock(clock_.mutex);
            clock_.stop = false;
            clock_.ended = false;
            clock_.passes = 0;
            deadlineSetLocked();
        }
        pitThreadBegin(_gsdmScanThread, kScanStack, nullptr, u"Disk Monitor Scan");
    } CATCH {
        G.ScanRun = FALSE;
        G.ScanAlive = FALSE;
        {
            std::lock_guard lock(clock_.mutex);
            clock_.ended = true;
        }
        listsFree();
        pismMutexClose(G.NewAccess);
        G.NewAccess = nullptr;
        THROW_LAST;
    } END
}

void gsdmScanShutdown() {
    if (!G.NewAccess) return;
    {
        // ScanRun is cleared before the sleeper is woken, so the thread finds it FALSE when it
        // wakes. This lock is released before the clock's is taken; the two are not nested.
        pismMutexGuard guard(G.NewAccess);
        G.ScanRun = FALSE;
    }
    std::lock_guard lock(clock_.mutex);
    clock_.stop = true;
    clock_.wake.notify_all();
}

void gsdmDeinitialize() {
    if (!G.NewAccess) return;
    gsdmScanShutdown();
    bool ended;
    {
        std::unique_lock lock(clock_.mutex);
        // Returns immediately if the thread has already ended.
        ended = clock_.wake.wait_for(lock, kStopWait, [] { return clock_.ended; });
    }
    if (!ended) {
        // The thread still uses the lists and the lock: leave them.
        piciPrintf(nullptr, u"GSDM: Disk Monitor Scan did not end within %d seconds\n",
                   static_cast<int32_t>(kStopWait.count()));
        // NewAccess stays set, so a later gsdmInitialize does nothing, while a later
        // gsdmDeinitialize waits again.
        return;
    }
    listsFree();
    pismMutexClose(G.NewAccess);
    G.NewAccess = nullptr;
}

// ---- registrations ----

gsdmHandle gsdmCallbackRegister(const char16_t* path, uint64_t threshold, uintptr_t userDefined,
                                gsdmCallback callback) {
    char16_t root[4];
    // Comes before the running check, so a bad path throws even when the monitor is stopped.
    _gsdmVolumeOf(path, root);
    if (!G.NewAccess) return nullptr;
    auto* registration = static_cast<gsdmHandle>(gslListRecordAllocate(sizeof(__gsdmRegistrationStruct)));
    *registration = __gsdmRegistrationStruct{threshold, userDefined, FALSE, TRUE, callback, {}};
    kr::u16copy(registration->Volume, 4, root);
    pismMutexGuard guard(G.NewAccess);
    // A shutdown may have begun since the check above. The record is on no list yet, so it has to
    // be freed here; once inserted, it belongs to the monitor.
    if (!G.ScanRun) {
        gslListRemovedRecordFree(registration);
        return nullptr;
    }
    gslListInsert(G.New, 0, registration);
    G.RegistrationChanges = TRUE;
    return registration;
}

void gsdmCallbackUnregister(gsdmHandle handle) {
    if (!handle || !G.NewAccess) return;
    pismMutexGuard guard(G.NewAccess);
    // Once the scan thread is told to stop it frees every registration.
    if (!G.ScanRun) return;
    // The record is only marked, not unlinked, because the scan thread alone reshapes the volumes'
    // lists.
    handle->Enabled = FALSE;
    G.RegistrationChanges = TRUE;
}

// ---- volume queries ----

uint64_t gsdmVolumeSizeTotalGet(const char16_t* path) { return sizeGet(path, true); }

uint64_t gsdmVolumeSizeAvailableGet(const char16_t* path) { return sizeGet(path, false); }
