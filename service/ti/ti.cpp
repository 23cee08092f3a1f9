// The module rows and the server's role check.
#include <chrono>
#include <memory>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/csmsrpc.h"
#include "service/ec/jc/ecjc.h"
#include "service/im/imglobal.h"
#include "service/pm/dr/pmdr.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tibrowse.h"
#include "service/ti/tireport.h"

// Starts and stops the administration module in two stages each and decides whether this server
// may serve a request. The first start stage prepares the module state and fills the entry slots;
// the second adds reporting and the compiled excludes. Shutdown first withdraws the entries and
// waits for worker threads, then ends the remaining sessions and waits until their records have
// left the client list. The stages share their state through __tiGlobal. The role check works only
// on its arguments, and a thin wrapper supplies the live role and run mode.
void tiServerRoleCheckFor(uint32_t mask, bool storageServer, uint32_t runMode) {
    // The order of these two lines matters, as each implication feeds the next: mask 8 becomes 10
    // and then 11.
    if (mask & tiRoleDRMode) mask |= tiRoleStorageServer;
    if (mask & tiRoleStorageServer) mask |= tiRoleAny;
    const bool recoveryMode = (runMode & imRunModeDisasterRecovery) != 0;
    // The role is tested before the mode, so mask 8 on a server without storage reports
    // tiErrorNotStorageServer whatever its run mode.
    if ((mask & tiRoleStorageServer) && !storageServer) THROW(tiErrorNotStorageServer);
    // Mask 4 alone passes on a server without storage in either mode; only a storage server in
    // recovery mode is refused.
    if (mask & tiRoleNotDRMode) {
        if (storageServer && recoveryMode) THROW(tiErrorDRMode);
    } else if ((mask & tiRoleDRMode) && !recoveryMode) {
        THROW(tiErrorNotDRMode);
    }
}

void tiServerRoleCheck(uint32_t mask) { tiServerRoleCheckFor(mask, imStorageServerGet() != FALSE, imRunModeGet()); }

namespace {

// The storage-server parts of the module: what the media, rotation and
// catalog-system issues add starts here.
void storageServerStart() {
    __tiProtectedSystemsLoad();
    __tiRotationSettingsInit();
    __tiMediaInit();
    // Set last, so the flag stays false if one of the steps above throws.
    __tiGlobal.bMSInit = true;
}

// A rule set of the configured source exclude paths only, compiled for
// the NT store's scans; none when there are none.
oqQualHandle excludesCompile() {
    uint32_t count = 0;
    KRoqRule* rules = nullptr;
    // No excludes is a normal result; tiDeinit2 tests for the null handle before freeing.
    if (!ecjcExcludePathsGet(&count, &rules) || count == 0 || rules == nullptr) return nullptr;
    // The rules sit at the end of the structure, so the size is the part before RuleArray plus one
    // element for each rule.
    const size_t bytes = offsetof(KRoqRuleArrayStruct, RuleArray) + count * sizeof(KRoqRule);
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes]);
    auto* excludes = reinterpret_cast<KRoqRuleArrayStruct*>(block.get());
    excludes->nRules = count;
    for (uint32_t i = 0; i < count; ++i) excludes->RuleArray[i] = rules[i];
    KRoqRulesetStruct set{};
    set.Flags = 0;
    set.nRuleArrays = 0;
    set.pExcludes = excludes;
    set.ppRuleArrays = nullptr;
    // The block and the set last only until this function returns.
    return oqQualHandleCreate(&set, FALSE);
}

}  // namespace

void tiInit() {
    // The screen comes first because tiPrint drops its output while tiScreen is null.
    __tiGlobal.tiScreen = piciScreenCreate(u"Rumbold Interface");
    piciScreenAttributeSet(__tiGlobal.tiScreen, 23, 23);
    __tiGlobal.dwClientNotifyMS = 2500;
    __tiGlobal.JournalVolume = __tiGlobal.CacheVolume = 1;
    __tiGlobal.ProtectedDatasetVolume = __tiGlobal.UnprotectedDatasetVolume = 1;
    __tiScanInit();
    // A storage server started in recovery mode skips these parts here; tiPostDRInit starts them
    // after the restore.
    if (imStorageServerGet() && !(imRunModeGet() & imRunModeDisasterRecovery)) storageServerStart();
    tiCommandRegister();
    // The entries go in only after the state above is prepared, so a call arriving through them
    // finds it ready.
    __tiEntriesSet(true);
    __tiStoreEntriesSet(true);
    __tiCatalogEntriesSet(true);
    __tiBrowseEntriesSet(true);
    __tiJobEntriesSet(true);
    __tiPolicyEntriesSet(true);
    __tiAlertEntriesSet(true);
    __tiTapeEntriesSet(true);
    __tiReportConfigEntriesSet(true);
    __tiReportEntriesSet(true);
    __tiDREntriesSet(true);
    csDiscoverInfoGetSet(tiDiscoverInfoGet);
    __tiGlobal.bInited = true;
    tiPrint(1, u"Initialized\n");
}

void tiPostDRInit() { storageServerStart(); }

void tiInit2() {
    if (imStorageServerGet()) {
        __tiReportInit();
        // Set after the start succeeds, so tiDeinit2 undoes reporting only where it was started.
        __tiGlobal.bReportInited = true;
    }
    __tiGlobal.hOQIniExcludes = excludesCompile();
}

void tiDeinit() {
    __tiGlobal.bInited = false;
    csDiscoverInfoGetSet(nullptr);
    // The entries come out before the wait below, so no new call reaches the module through them
    // while its workers drain.
    __tiEntriesSet(false);
    __tiStoreEntriesSet(false);
    __tiCatalogEntriesSet(false);
    __tiBrowseEntriesSet(false);
    __tiJobEntriesSet(false);
    __tiPolicyEntriesSet(false);
    __tiAlertEntriesSet(false);
    __tiTapeEntriesSet(false);
    __tiReportConfigEntriesSet(false);
    __tiReportEntriesSet(false);
    __tiDREntriesSet(false);
    pmdrScanCancel();
    // This value serves only the message; the loop reads the counter afresh every millisecond.
    // There is no time limit, so each worker must lower the counter when it ends, on failure too.
    if (const uint32_t n = __tiGlobal.nWorkerThreads.load()) {
        tiPrint(1, u"Waiting for %d worker threads to exit\n", n);
        while (__tiGlobal.nWorkerThreads.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The catalog-system list goes only once no counted worker is left.
    __tiScanDeinit();
    __tiGlobal.bMSInit = false;
    { std::lock_guard lock(__tiGlobal.MutexClientNotify); }
    // The empty lock just above waits out a thread still holding the client mutex before the
    // screen goes.
    piciScreenDestroy(__tiGlobal.tiScreen);
    __tiGlobal.tiScreen = nullptr;
}

void tiDeinit2() {
    if (__tiGlobal.bReportInited) {
        __tiGlobal.bReportInited = false;
        __tiReportDeinit();
    }
    {
        std::lock_guard lock(__tiGlobal.MutexClientNotify);
        // A record whose thread has let its session go has no session to
        // end (and its session may be gone).
        std::vector<KRcsHandle> sessions;
        // Handles are gathered first because ending a session can call back into the module on
        // this thread and change the list being walked.
        for (__tiClientState* r : __tiGlobal.ListClientNotify)
            if (r->csHandle && !r->bInvalidCSHandle) sessions.push_back(r->csHandle);
        for (KRcsHandle s : sessions) {
            // A failure is printed and the loop goes on, so one session cannot keep the others
            // from being ended.
            TRY {
                csHandleInvalidateEx(s, TRUE, u"tiDeinit2");
            } CATCH {
                tiErrorPrint(u"tiDeinit2", CATCH_CODE);
            } END
        }
    }
    bool waited = false;
    for (;;) {
        {
            // The mutex is held only for the test and released before the sleep, so the threads
            // giving up their records can take it.
            std::lock_guard lock(__tiGlobal.MutexClientNotify);
            if (__tiGlobal.ListClientNotify.empty()) break;
        }
        if (!waited) tiPrint(1, u"Waiting for all client entries to be deleted\n");
        waited = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (waited) tiPrint(1, u"All client entries are gone\n");
    // Freed last, when no session record remains.
    if (__tiGlobal.hOQIniExcludes) oqQualHandleFree(__tiGlobal.hOQIniExcludes);
    __tiGlobal.hOQIniExcludes = nullptr;
}
