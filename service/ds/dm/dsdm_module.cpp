// The record database's module state: start-up and shutdown, settings,
// the failure mode, transaction sessions, restore and performance counters.
#include <algorithm>
#include <filesystem>
#include <string>

#include "base/pi/pidt.h"
#include "base/pi/pif.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm_cmd.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ds/dm/dsdm_local.h"
#include "service/im/imglobal.h"
#include "service/ws/wsreg.h"

_dsdmGlobalStruct _dsdmGlobal;

namespace {

constexpr uint32_t kCounterObject = 900;
constexpr char16_t kSection[] = u"Dataset Manager";

dsdmHostServices host;
// The command processor keeps the commands until the process ends: the
// start-up that ends a restore does not register them again.
bool restoring = false;

int32_t setting(const char16_t* key, int32_t def, int32_t low, int32_t high) {
    return std::clamp(piiProfileIntGet(kSection, key, def), low, high);
}

void settingsRead(bool* screen) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    constexpr int32_t kMaxSeconds = 0x7FFFFFFF / 1000;
    g.MinimumAgeBeforePurge = uint32_t(setting(u"MinimumAgeBeforePurge", 10000, 0, 0x7FFFFFFF) / 10);
    g.MaximumBuffersPerDataset = uint16_t(setting(u"MaximumBuffersPerDataset", 50, 1, 0xFFFF));
    g.GarbageCollectionFrequency = uint32_t(setting(u"GarbageCollectionFrequency", 5000, 1, 0x7FFFFFFF));
    g.MaximumDirtyBuffersPerDataset = uint16_t(setting(u"MaximumDirtyBuffersPerDataset", 45, 1, 0xFFFF));
    g.MaximumTimeBetweenTransactions =
        uint16_t(setting(u"MaximumTimeBetweenTransactions", 60000, 0, 0xFFFF * 10) / 10);
    *screen = setting(u"LRUScreen", 1, 0x80000000, 0x7FFFFFFF) != 0;
    g.GlobalTimeout = uint32_t(setting(u"GlobalTimeout", 240, 1, kMaxSeconds)) * 1000;
    g.DatasetTimeout = uint32_t(setting(u"DatasetTimeout", 180, 1, kMaxSeconds)) * 1000;
    g.BufferTimeout = uint32_t(setting(u"BufferTimeout", 120, 1, kMaxSeconds)) * 1000;
    g.LRUTimeout = uint32_t(setting(u"LRUTimeout", 10, 0, 0x7FFFFFFF));
    g.MinimumBackoutFileSize = uint32_t(setting(u"MinBackoutFileSize", 5242880, 0, 0x7FFFFFFF));
    g.MaximumBackoutFileSize = uint32_t(setting(u"MaxBackoutFileSize", 209715200, 0, 0x7FFFFFFF));
    g.CommitTimeout = uint32_t(setting(u"CommitTimeout", 3000, 0, 0x7FFFFFFF));
    g.TransactionTimeout = uint32_t(setting(u"TransactionTimeout", 2000, 0, 0x7FFFFFFF));
    g.ForceCommitWriteBytes = uint32_t(setting(u"ForceCommitWriteBytes", 1048576, 1, 0x7FFFFFFF));
}

// A folder from the registry in canonical form, or the default beneath
// the installation root; created when missing.
std::u16string folderGet(const char16_t* value, const char* fallback) {
    std::u16string folder = dsdmFolderSettingGet(value, fallback);
    while (folder.size() > 1 && folder.back() == u'\\' && folder[folder.size() - 2] != u':') folder.pop_back();
    if (folder.size() >= std::size(_dsdmGlobal.ProtectedDirectory)) dsdm::fail(dsdmErrorHandle, value, u"folder path too long");
    std::error_code ec;
    std::filesystem::create_directories(kr::fs::toOs(folder), ec);
    if (ec) {
        gseaAttachText(KRgseaFileName, folder);
        gseaAttachNumber(KRgseaNTError, uint32_t(ec.value()));
        THROW(pifErrorMkDir);
    }
    return folder;
}

void globalClear() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    g.OpenDatasets.clear();
    g.DataProtection = nullptr;
    g.LRUThread = nullptr;
    g.DebugDatasetList = nullptr;
    g.DebugDatasetMutex = nullptr;
    g.ForcedCommitForSize = 0;
    g.CommitBytesWritten = 0;
    for (auto* flag : {&g.CommitRequired, &g.FailureEncountered, &g.ProtectPending, &g.ProtectReady,
                       &g.RejectTTSCommit, &g.TActionInProgress, &g.WaitingForPending, &g.ForcedShutdown,
                       &g.FailureIgnored})
        flag->store(FALSE);
    g.LRUControl = LRUDown;
    g.DebugScreen = nullptr;
    g.TransactionSessions = 0;
    g.CommitLock = nullptr;
    g.DefaultCounterID = -1;
    g.FlushCount = nullptr;
    g.FlushRequiredCount = nullptr;
}

// Asks the flush thread to stop and waits until it has: its shutdown pass
// writes and closes every dataset and makes the final commit.
void flushThreadStop() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (g.LRUControl == LRUDown || !g.LRUThread) return;
    g.LRUControl = LRUShutdownRequest;
    while (g.LRUControl != LRUDown) {
        pismSemaphoreSignal(g.LRUThread);
        pitDelay(250);
    }
}

// Shuts down what start-up made, in reverse; never throws.
void teardown(bool fileLayerUp) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (g.LRUThread) pismSemaphoreClose(g.LRUThread);
    g.LRUThread = nullptr;
    if (g.DebugDatasetMutex) pismMutexClose(g.DebugDatasetMutex);
    g.DebugDatasetMutex = nullptr;
    delete g.DebugDatasetList;
    g.DebugDatasetList = nullptr;
    g.OpenDatasets.clear();
    if (fileLayerUp) {
        dsiiDeinitialize();
        _dsrmDeinitialize();
        // Without the final commit the journal must survive, so that the
        // next start undoes what was written since the last commit.
        if (!dsdm::finalCommitMade()) dsfjFailureSet();
        dsfjDeinitialize();
    }
    if (g.DataProtection) pismLockClose(g.DataProtection);
    g.DataProtection = nullptr;
    if (g.CommitLock) pismLockClose(g.CommitLock);
    g.CommitLock = nullptr;
    prfRemoveInstance(kCounterObject, g.DefaultCounterID);
    g.DefaultCounterID = -1;
    g.FlushCount = nullptr;
    g.FlushRequiredCount = nullptr;
}

}  // namespace

void dsdmHostServicesSet(const dsdmHostServices& services) { host = services; }
const dsdmHostServices& dsdmHostServicesGet() { return host; }

std::u16string dsdmFolderSettingGet(const char16_t* value, const char* fallback) {
    const char16_t* key = host.RootKey ? host.RootKey : dsdmDefaultRootKey;
    char16_t buffer[260] = {};
    uint32_t size = sizeof buffer - sizeof(char16_t);
    bool found = true;
    TRY {
        wsRegValueGet(key, value, buffer, &size);
    } CATCH {
        found = false;
    } END
    buffer[std::size(buffer) - 1] = 0;
    return found && buffer[0] ? kr::fs::canonical(buffer) : kr::fs::fromOs(kr::rootSub(fallback));
}

void _dsdmFailureCheck() {
    if (_dsdmGlobal.FailureEncountered) THROW(dsdmErrorFailureMode);
}

void dsdmFailureSet(uint32_t errorCode) {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (g.FailureIgnored || g.FailureEncountered.exchange(TRUE)) return;
    dsfjFailureSet();
    const std::u16string text = gseaErrorStringGet(errorCode, nullptr);
    if (host.StatusSet) {
        TRY {
            host.StatusSet(errorCode);
        } CATCH {
            piciPrintf(nullptr, u"dsdmFailureSet: ecsmStatusSet threw!!!\n");
        } END
    }
    piciPrintf(nullptr, u"dsdmFailureSet: %s\n", text);
    pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
    if (host.PanicRestart) host.PanicRestart();
}

void dsdmFailureIgnoreSet(BOOLEAN ignore) { _dsdmGlobal.FailureIgnored = ignore ? TRUE : FALSE; }

void dsdmInitialize() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (g.DataProtection) dsdm::fail(dsdmErrorHandle, u"n/a", u"record database already started");
    globalClear();
    g.DefaultCounterID = prfAddInstanceByName(kCounterObject, u"Default");
    g.FlushCount = prfGetCtr32(901, uint32_t(g.DefaultCounterID));
    g.FlushRequiredCount = prfGetCtr32(902, uint32_t(g.DefaultCounterID));
    bool fileLayerUp = false;
    TRY {
        g.CommitLock = pismLockOpen(u"dsdm CommitLock");
        g.DebugDatasetMutex = pismMutexOpen(nullptr, FALSE);
        bool screen = false;
        settingsRead(&screen);
        const std::u16string protectedDir = folderGet(imValueProtectedDatasetDirectory, "data/protected");
        const std::u16string unprotectedDir = folderGet(imValueUnprotectedDatasetDirectory, "data");
        const std::u16string journalRoot = folderGet(imValueJournalRoot, "journal");
        kr::u16copy(g.ProtectedDirectory, std::size(g.ProtectedDirectory), protectedDir);
        kr::u16copy(g.UnprotectedDirectory, std::size(g.UnprotectedDirectory), unprotectedDir);

        dsfjInitializeAt({journalRoot, {protectedDir, unprotectedDir}});
        fileLayerUp = true;
        _dsrmInitialize();
        dsiiInitialize();

        g.DataProtection = pismLockOpen(u"dsdm DataProtection");
        g.FailureIgnored = FALSE;
        g.LRUThread = pismSemaphoreOpen(0);
        if (screen) g.DebugDatasetList = new std::vector<std::u16string>;
        g.LRUControl = LRUStartup;
        TRY {
            pitThreadBegin(_dsdmLRUThread, 32768, nullptr, u"dsdm LRU");
        } CATCH {
            g.LRUControl = LRUDown;
            THROW_LAST;
        } END
        if (!restoring) dsdmCommandRegister();
    } CATCH {
        flushThreadStop();
        teardown(fileLayerUp);
        THROW_LAST;
    } END
}

void dsdmDeinitialize() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (!g.DataProtection) return;
    // Asked first, so that a pass that has not yet taken DataProtection
    // gives up its wait for it instead of waiting for the shutdown.
    if (g.LRUControl != LRUDown) g.LRUControl = LRUShutdownRequest;
    TRY {
        pismLockSet(pismTimeOut(g.GlobalTimeout), pismLockWriteLock, 1, g.DataProtection);
    } CATCH {
    } END
    flushThreadStop();
    teardown(true);
}

// --- Transaction sessions ----------------------------------------------------------

namespace {

// Whether the calling thread may wait at a session begin for the commit
// that is due: not when it keeps that commit off itself (a session of its
// own, of which this one is nested, or a write-locked record), else it
// would wait on itself.
bool sessionWaitUseful() {
    if (dsdm::threadSessions() > 0) return false;
    _dsdmGlobalStruct& g = _dsdmGlobal;
    dsdm::LockHold protection(g.DataProtection, pismLockReadLock, pismTimeOut(g.GlobalTimeout), u"(unknown)",
                              u"global read lock");
    return !dsdm::threadBlocksCommit();
}

bool sessionsOpen() {
    pismMutexGuard guard(_dsdmGlobal.DebugDatasetMutex);
    return _dsdmGlobal.TransactionSessions != 0;
}

}  // namespace

// A new session waits for a due commit also while other threads' sessions
// are open: those end, none begins, and the commit comes. Waiting only when
// none was open let threads whose sessions overlap keep every commit off
// for as long as they ran, and a crash then undid all of it. The open ones
// may wait for something the caller holds, so that wait ends after
// TransactionTimeout; once none is open it lasts until the commit.
void dsdmTransactionSessionBegin() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    if (g.CommitRequired && sessionWaitUseful()) {
        const pidtClock start = pidtClockGet();
        // The flush thread commits at once instead of after its step, and
        // the wait ends with the commit. Nothing commits in failure mode or
        // once the flush thread stops.
        dsdm::commitDueWake();
        while (g.CommitRequired && !g.FailureEncountered && g.LRUControl == LRUNormal) {
            dsdm::commitDueWait(50);
            const uint32_t elapsed = pidtClockGet() - start;
            if (elapsed >= g.TransactionTimeout && sessionsOpen()) {
                if (piciVolumeLevelGet() > 1)
                    piciPrintf(nullptr, u"dsdmTransactionSessionBegin:  Thread %08x break out of commit wait after %ds timeout\n",
                               pitThreadIdGet(), g.TransactionTimeout / 100);
                break;
            }
            if (elapsed != 0 && elapsed % 30000 == 0 && piciVolumeLevelGet() > 1)
                piciPrintf(nullptr, u"dsdmTransactionSessionBegin:  Thread %08x has been waiting %lu minutes\n",
                           pitThreadIdGet(), elapsed / 6000);
        }
    }
    pismMutexGuard guard(g.DebugDatasetMutex);
    ++g.TransactionSessions;
    ++dsdm::threadSessions();
}

void dsdmTransactionSessionEnd() {
    _dsdmGlobalStruct& g = _dsdmGlobal;
    {
        pismMutexGuard guard(g.DebugDatasetMutex);
        if (g.TransactionSessions == 0) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            return;
        }
        --g.TransactionSessions;
        if (dsdm::threadSessions() > 0) --dsdm::threadSessions();
        if (g.TransactionSessions != 0) return;
    }
    // The last session held off a due commit: no need to sleep out a step.
    if (g.CommitRequired) dsdm::commitDueWake();
}

// --- Restore ---------------------------------------------------------------------------

const char16_t* dsdmRestoreStart() {
    _dsdmFailureCheck();
    _dsdmGlobalStruct& g = _dsdmGlobal;
    {
        dsdm::LockHold hold(g.DataProtection, pismLockWriteLock, pismTimeOut(g.GlobalTimeout), u"n/a",
                            u"global write lock");
        for (_dsdmDatasetSharedObject* shared : g.OpenDatasets)
            if (shared->OpenDatasetCount != 0) dsdm::fail(dsdmErrorRestoreOpen, shared, u"");
    }
    dsdmDeinitialize();
    return g.ProtectedDirectory;
}

void dsdmRestoreComplete() {
    restoring = true;
    struct Reset {
        ~Reset() { restoring = false; }
    } reset;
    dsdmInitialize();
}

// --- Performance counters ---------------------------------------------------------------

int32_t dsdmCounterInstanceAdd(const char16_t* name) {
    return name ? prfAddInstanceByName(kCounterObject, name) : -1;
}

void dsdmCounterInstanceRemove(int32_t instance) { prfRemoveInstance(kCounterObject, instance); }

void dsdm::counterBind(_dsdmDatasetSharedObject* shared, int32_t instance) {
    shared->CounterInstance = instance;
    shared->ReadRecordBytes = prfGetCtr32(903, uint32_t(instance));
    shared->WriteRecordBytes = prfGetCtr32(904, uint32_t(instance));
    shared->ReadActualBytes = prfGetCtr32(905, uint32_t(instance));
    shared->WriteActualBytes = prfGetCtr32(906, uint32_t(instance));
}

void dsdmDatasetCounterInstanceSet(__dsdmDatasetHandle handle, int32_t instance) {
    dsdm::counterBind(dsdm::sharedOf(handle), instance);
}
