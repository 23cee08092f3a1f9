// The flush thread "dsdm LRU" and the protect window it grants.
//
// The thread writes changed record buffers and commits the journal only
// after a pass in which every open dataset was written completely, no
// record stayed write-locked, no record was created or write-locked
// meanwhile (RejectTTSCommit) and no transaction session is open: so a
// crash undoes every transaction that had not ended at the last commit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/pi/pidt.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ds/dm/dsdm_local.h"

namespace {

std::atomic<bool> finalCommit{false};
std::mutex windowMutex;
// Signalled under windowMutex whenever a protect window flag changes, so
// that the requester and the flush thread see each other's step at once;
// the 50 ms steps stay as the longest wait, for failure mode and time-outs.
std::condition_variable windowChanged;
constexpr std::chrono::milliseconds windowStep{50};

// Signalled under commitMutex when a commit has cleared CommitRequired.
std::mutex commitMutex;
std::condition_variable commitMade;

// Passes are numbered as they begin (RejectTTSCommit cleared under
// DataProtection): a pass that begins after a change was released, and
// commits, has that change in its commit. committedPass is the number of
// the last pass that committed, set under commitMutex.
std::atomic<uint64_t> passesBegun{0};
uint64_t committedPass = 0;
// Callers of dsdmCommitNow that wait: each pass is a required commit
// while there are any.
std::atomic<uint32_t> commitsWanted{0};
std::atomic<bool> starved{false};

__piciScreenHandle screenOut() { return _dsdmGlobal.DebugScreen; }

bool running() { return _dsdmGlobal.LRUControl == LRUNormal && !_dsdmGlobal.FailureEncountered; }

// Failure mode for an error of the commit bracket itself.
void bracketCall(void (*call)()) {
    TRY {
        call();
    } CATCH {
        piciPrintf(nullptr, u"_dsdmLRUThread: error %x in the journal transaction\n", CATCH_CODE);
        dsdmFailureSet(CATCH_CODE);
    } END
}

bool shownOnScreen(const _dsdmDatasetSharedObject* shared) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (!g.DebugScreen) return false;
    pismMutexGuard guard(g.DebugDatasetMutex);
    if (!g.DebugDatasetList) return false;
    const std::u16string_view path(shared->DatasetFilename);
    return std::any_of(g.DebugDatasetList->begin(), g.DebugDatasetList->end(), [&](const std::u16string& name) {
        return kr::u16iequal(name, u"ALL") || kr::u16iequal(name, path);
    });
}

// Keeps the monitor screen and prints its head line.
void screenKeep(pidtClock lastCommit, bool commitRequired) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    pismMutexGuard guard(g.DebugDatasetMutex);
    if (!g.DebugDatasetList) {
        if (g.DebugScreen) piciScreenDestroy(g.DebugScreen);
        g.DebugScreen = nullptr;
        return;
    }
    if (!g.DebugScreen) {
        g.DebugScreen = piciScreenCreate(u"Dataset LRU Monitor");
        if (!g.DebugScreen) return;
        piciPauseModeSet(g.DebugScreen, FALSE);
        piciScreenAttributeSet(g.DebugScreen, 0x20, 0x27);
    }
    piciScreenWash(g.DebugScreen);
    piciCursorSet(g.DebugScreen, 0, 0);
    piciPrintf(g.DebugScreen, u"Last transaction: %ld  ", int32_t((pidtClockGet() - lastCommit) / 100));
    if (commitRequired) {
        if (g.TransactionSessions)
            piciPrintf(g.DebugScreen, u"*** End Transaction Required - %lu Sessions ***", g.TransactionSessions);
        else
            piciPrintf(g.DebugScreen, u"*** End Transaction Required ***");
    }
    piciScreenClearEOL(g.DebugScreen);
    piciPrintf(g.DebugScreen, u"\n");
}

// Frees a dataset that the flush thread has closed or given up.
void forget(_dsdmDatasetSharedObject* shared) {
    _dsdmGlobal.OpenDatasets.remove(shared);
    shared->CounterInstance = -1;
    delete shared;
}

// DataProtection for writing, within GlobalTimeout; gives up early when
// a shutdown is asked for meanwhile.
void dataProtectionTake(dsdm::LockHold& hold) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    const pismTimeOut step = 250;
    for (uint32_t waited = 0;; waited += step) {
        TRY {
            hold.take(g.DataProtection, pismLockWriteLock, std::min<pismTimeOut>(step, g.GlobalTimeout), u"n/a",
                      u"Global write lock");
        } CATCH {
            if (CATCH_CODE != dsdm::kLockTimeout || waited + step >= g.GlobalTimeout || !running()) THROW_LAST;
        } END
        if (hold.held()) return;
    }
}

// Passes in a row that a required commit may miss because a dataset was
// busy before the flush thread waits for busy datasets: under a load that
// keeps some dataset busy at nearly every pass (record reads that wait on
// a loaded disk), passing them over put the commit off for minutes.
constexpr uint32_t kMissedBeforeWaiting = 4;
// How long the flush thread then waits for each busy dataset (it holds
// DataProtection meanwhile, so not for long).
constexpr pismTimeOut kBusyWait = 1000;

// One pass over the open datasets; false when something stays unwritten.
// A busy dataset is passed over after `lockWait` ms.
bool datasetsFlush(bool commitRequired, pismTimeOut lockWait) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    bool commit = true;
    for (auto it = g.OpenDatasets.begin(); it != g.OpenDatasets.end();) {
        _dsdmDatasetSharedObject* shared = *it++;
        const bool show = shownOnScreen(shared);
        dsdm::LockHold lock;
        bool busy = false;
        TRY {
            lock.take(shared->DatasetLock, pismLockWriteLock, lockWait, shared->DatasetFilename, u"dataset write lock");
        } CATCH {
            if (CATCH_CODE != dsdm::kLockTimeout) THROW_LAST;
            busy = true;
        } END
        if (busy) {
            commit = false;
            continue;
        }
        switch (_dsbmDatasetFlush(shared, commitRequired ? TRUE : FALSE, show ? TRUE : FALSE)) {
            case DatasetClean:
                break;
            case DatasetDirty:
                commit = false;
                break;
            case DatasetUnused:
                lock.release();
                // Forgotten even when closing fails (which enters failure
                // mode), so that nothing closes it a second time.
                TRY {
                    _dsrmDatasetClose(shared);
                } CATCH {
                    forget(shared);
                    THROW_LAST;
                } END
                forget(shared);
                break;
        }
    }
    return commit;
}

// Right after a commit: grants a pending protect window and holds it
// (DataProtection and the closed journal transaction) until it is closed.
void windowHold() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    std::unique_lock<std::mutex> lock(windowMutex);
    if (!g.ProtectPending) return;
    g.ProtectReady = TRUE;
    windowChanged.notify_all();
    for (;;) {
        if (!g.ProtectPending) {
            g.WaitingForPending = FALSE;
            // Also cleared here, so that a requester that gave up
            // never leaves the window marked as granted.
            g.ProtectReady = FALSE;
            windowChanged.notify_all();
            return;
        }
        if (!g.WaitingForPending) {
            g.WaitingForPending = TRUE;
            windowChanged.notify_all();
        }
        windowChanged.wait_for(lock, windowStep);
    }
}

// Commits when the pass allows it, then grants a waiting protect window.
// False when it did not commit.
bool commitStep(bool commit, bool commitRequired, uint64_t pass, pidtClock* lastCommit) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    pismLockSet(-1, pismLockWriteLock, 1, g.CommitLock);
    {
        pismMutexGuard guard(g.DebugDatasetMutex);
        if (g.RejectTTSCommit || g.TransactionSessions != 0) commit = false;
    }
    if (!commit) {
        pismLockRelease(1, g.CommitLock);
        return false;
    }
    *lastCommit = pidtClockGet();
    bracketCall(_dsrmTransactionEnd);
    if (g.CommitBytesWritten != 0) {
        dsdm::counterAdd(g.FlushCount, 1);
        if (commitRequired) dsdm::counterAdd(g.FlushRequiredCount, 1);
    }
    {
        std::lock_guard<std::mutex> lock(commitMutex);
        g.CommitRequired = FALSE;
        committedPass = pass;
    }
    commitMade.notify_all();
    g.CommitBytesWritten = 0;
    pismLockRelease(1, g.CommitLock);
    windowHold();
    bracketCall(_dsrmTransactionBegin);
    return true;
}

void errorReport(uint32_t code) {
    gseaInfoDump(code, nullptr, screenOut());
    piciPrintf(nullptr, u"_dsdmLRUThread: CAUGHT ERROR IN LRU!!!\n");
    if (const auto log = dsdmHostServicesGet().ErrorEventLog) {
        TRY {
            log(code);
        } CATCH {
            piciPrintf(nullptr, u"_dsdmLRUThread: ecamNTEventReport threw IN LRU!!!\n");
        } END
    }
}

// Writes and closes one dataset at shutdown; false when not everything
// could be written, which keeps the final commit off.
bool datasetShutdown(_dsdmDatasetSharedObject* shared) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    bool ok = true;
    dsdm::LockHold lock;
    TRY {
        g.RejectTTSCommit = FALSE;
        const pidtClock start = pidtClockGet();
        for (;;) {
            lock.take(shared->DatasetLock, pismLockWriteLock, pismTimeOut(g.DatasetTimeout), shared->DatasetFilename,
                      u"dataset write lock");
            if (_dsbmDatasetFlush(shared, TRUE, FALSE) != DatasetDirty) break;
            lock.release();
            // A record that stays write-locked must not hold the shutdown
            // for ever. Its files are closed all the same (every write went
            // through the journal); without the final commit the next
            // start undoes the unfinished transaction.
            if ((pidtClockGet() - start) * 10 >= g.GlobalTimeout) {
                piciPrintf(screenOut(), u"_dsdmLRUThread: Warning!  Error %x on dataset %s while attempting to close files\n",
                           dsdm::kLockTimeout, shared->DatasetFilename);
                ok = false;
                break;
            }
            pitDelay(250);
            piciPrintf(screenOut(), u"_dsdmLRUThread: Delay waiting for ability to flush dataset\n");
        }
        lock.release();
        _dsrmDatasetClose(shared);
    } CATCH {
        piciPrintf(screenOut(), u"_dsdmLRUThread: Warning!  Error %x on dataset %s while attempting to close files\n",
                   CATCH_CODE, shared->DatasetFilename);
        lock.release();
        ok = false;
    } END
    return ok;
}

// In failure mode nothing is written; the files and buffers are let go.
void datasetAbandon(_dsdmDatasetSharedObject* shared) {
    TRY {
        _dsrmDatasetClose(shared);
    } CATCH {
    } END
}

void shutdownPass() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    bool suppressed = false;
    while (!g.OpenDatasets.empty()) {
        _dsdmDatasetSharedObject* shared = g.OpenDatasets.front();
        // Whoever still has it open loses it now. It is set here, on the
        // thread that frees the datasets: the shutdown's caller cannot walk
        // the list, which this thread may be freeing as soon as its wait
        // ends.
        shared->OpenDatasetCount = 0;
        if (g.FailureEncountered)
            datasetAbandon(shared);
        else if (!datasetShutdown(shared))
            suppressed = true;
        forget(shared);
    }
    piciPrintf(screenOut(), u"_dsdmLRUThread: Shutdown complete\n");
    // An open transaction session keeps the final commit off as it keeps
    // off every other: its transactions become durable together or not.
    bool sessions;
    {
        pismMutexGuard guard(g.DebugDatasetMutex);
        sessions = g.TransactionSessions != 0;
    }
    if (!g.RejectTTSCommit && !g.FailureEncountered && !suppressed && !sessions) {
        bracketCall(_dsrmTransactionEnd);
        finalCommit = !g.FailureEncountered;
    }
}

}  // namespace

bool dsdm::finalCommitMade() { return finalCommit; }

void dsdm::commitDueWake() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (g.LRUControl == LRUNormal && g.LRUThread) pismSemaphoreSignal(g.LRUThread);
}

void dsdm::commitDueWait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(commitMutex);
    commitMade.wait_for(lock, std::chrono::milliseconds(ms), [] { return !_dsdmGlobal.CommitRequired; });
}

bool dsdm::commitStarved() { return starved; }

BOOLEAN dsdmCommitNow() {
    _dsdmFailureCheck();
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (g.LRUControl == LRUDown) return FALSE;
    {
        dsdm::LockHold protection(g.DataProtection, pismLockReadLock, pismTimeOut(g.GlobalTimeout), u"(unknown)",
                                  u"global read lock");
        // Its own write lock or session keeps the commit off: waiting
        // would wait on itself.
        if (dsdm::threadBlocksCommit()) return FALSE;
    }
    const uint64_t after = passesBegun;
    struct Wanted {
        Wanted() { ++commitsWanted; }
        ~Wanted() { --commitsWanted; }
    } wanted;
    const pidtClock start = pidtClockGet();
    dsdm::commitDueWake();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(commitMutex);
            commitMade.wait_for(lock, windowStep, [&] { return committedPass > after; });
            if (committedPass > after) return TRUE;
        }
        _dsdmFailureCheck();
        // At shutdown the flush thread's last commit has every change.
        if (g.LRUControl == LRUDown) {
            if (dsdm::finalCommitMade()) return TRUE;
            dsdm::fail(dsdmErrorFailureMode, u"n/a", u"no final commit");
        }
        if ((pidtClockGet() - start) * 10 >= g.GlobalTimeout) dsdm::fail(dsdm::kLockTimeout, u"n/a", u"commit");
    }
}

void _dsdmLRUThread(void*) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    finalCommit = false;
    bracketCall(_dsrmTransactionBegin);
    g.DebugScreen = nullptr;
    uint32_t expected = LRUStartup;
    g.LRUControl.compare_exchange_strong(expected, LRUNormal);
    pidtClock lastCommit = pidtClockGet();
    uint32_t missed = 0;  // required commits missed in a row
    bool report = true;
    bool caught = false;
    while (running()) {
        if (!caught) report = true;
        caught = false;
        bool commitRequired = pidtClockGet() - lastCommit > g.MaximumTimeBetweenTransactions ||
                              g.CommitBytesWritten >= g.ForceCommitWriteBytes || g.ProtectPending ||
                              commitsWanted != 0;
        g.CommitRequired = commitRequired ? TRUE : FALSE;
        pismSemaphoreWaitTimeout(g.LRUThread, commitRequired ? 250 : pismTimeOut(g.GarbageCollectionFrequency));
        // A protect request, or a caller that waits for a commit, ends the
        // wait with its signal: this pass is the commit it waits for, not
        // the next one.
        if (!commitRequired && (g.ProtectPending || commitsWanted != 0)) {
            commitRequired = true;
            g.CommitRequired = TRUE;
        }
        screenKeep(lastCommit, commitRequired);
        if (!running()) break;

        dsdm::LockHold dataProtection;
        bool commit = false;
        TRY {
            dataProtectionTake(dataProtection);
            g.RejectTTSCommit = FALSE;
            const uint64_t pass = ++passesBegun;
            const bool wait = commitRequired && missed >= kMissedBeforeWaiting;
            commit = datasetsFlush(commitRequired, wait ? kBusyWait : pismTimeOut(g.LRUTimeout));
            // What the pass wrote goes to the files even without a commit
            // (the file layer keeps it back for the journal's sync): the
            // files then hold every change made so far, as they would with
            // writes that are not kept back.
            const bool committed = commitStep(commit, commitRequired, pass, &lastCommit);
            if (!committed) dsfjPendingWrite();
            missed = committed || !commitRequired ? 0 : missed + 1;
            starved = missed >= kMissedBeforeWaiting;
        } CATCH {
            dataProtection.release();
            if (report) errorReport(CATCH_CODE);
            report = false;
            caught = true;
        } END
        dataProtection.release();
        if (g.DebugScreen) piciScreenClearEOS(g.DebugScreen);
    }
    shutdownPass();
    if (g.DebugScreen) piciScreenDestroy(g.DebugScreen);
    g.DebugScreen = nullptr;
    g.LRUControl = LRUDown;
}

// --- The protect window -------------------------------------------------------------
//
// The hand-over between a requester and the flush thread is decided under
// windowMutex: a requester either sees the window granted (ProtectReady,
// or WaitingForPending while the thread still holds an earlier window) or
// the thread sees the request still pending, never a mix of the two.

const char16_t* dsdm::protectStart(pismTimeOut ms) {
    _dsdmFailureCheck();
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (piciVolumeLevelGet() > 1) piciPrintf(nullptr, u"dsdmProtectStart: Called from thread %x\n", pitThreadIdGet());
    const pidtClock start = pidtClockGet();
    auto expired = [&] { return ms >= 0 && (pidtClockGet() - start) * 10 >= uint32_t(ms); };
    // Another window is open: wait for it to close.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(windowMutex);
            if (!g.ProtectPending && !g.ProtectReady) {
                g.ProtectPending = TRUE;
                break;
            }
            windowChanged.wait_for(lock, windowStep, [&] { return !g.ProtectPending && !g.ProtectReady; });
            if (!g.ProtectPending && !g.ProtectReady) continue;
        }
        _dsdmFailureCheck();
        if (expired()) fail(kLockTimeout, u"n/a", u"protect window");
    }
    pismSemaphoreSignal(g.LRUThread);
    for (;;) {
        std::unique_lock<std::mutex> lock(windowMutex);
        if (g.ProtectReady) break;
        if (g.WaitingForPending) {
            lock.unlock();
            if (piciVolumeLevelGet() > 1)
                piciPrintf(nullptr, u"dsdmProtectStart:  We were waiting for pending and it was set\n");
            break;
        }
        const bool failed = g.FailureEncountered;
        if (failed || expired()) {
            g.ProtectPending = FALSE;
            windowChanged.notify_all();
            lock.unlock();
            if (failed) THROW(dsdmErrorFailureMode);
            fail(kLockTimeout, u"n/a", u"protect window");
        }
        windowChanged.wait_for(lock, windowStep, [&] { return g.ProtectReady || g.WaitingForPending; });
    }
    if (piciVolumeLevelGet() > 1)
        piciPrintf(nullptr, u"dsdmProtectStart: Granted for thread %x Pending = %d Ready = %d\n", pitThreadIdGet(),
                   uint32_t(g.ProtectPending), uint32_t(g.ProtectReady));
    return g.ProtectedDirectory;
}

const char16_t* dsdmProtectStart() { return dsdm::protectStart(-1); }

void dsdmProtectComplete() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (piciVolumeLevelGet() > 1) piciPrintf(nullptr, u"dsdmProtectComplete: Called from thread %x\n", pitThreadIdGet());
    std::lock_guard<std::mutex> guard(windowMutex);
    g.ProtectReady = FALSE;
    g.ProtectPending = FALSE;
    windowChanged.notify_all();
}

BOOLEAN dsdmProtectPendingGet() { return _dsdmGlobal.ProtectPending; }
