// Start-up, the wait for the stop event and shutdown.
#include "service/im/imrun.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pii.h"
#include "base/pi/pilib.h"
#include "base/pi/pisr.h"
#include "base/pi/pit.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ec/am/ecam.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/im.h"
#include "service/im/imglobal.h"
#include "service/im/imhost.h"
#include "service/rg/rg.h"
#include "service/sm/sm.h"
#include "service/ti/ti.h"
#include "service/store/nt/ntss.h"
#include "service/dc/dc.h"
#include "service/gs/gsh.h"
#include "service/jm/jm.h"
#include "service/ms/tm/mstm.h"
#include "service/vm/vmao.h"
#include "service/ms/s/mss.h"
#include "service/vm/vm.h"
#include "service/rm/rm.h"
#include "service/rm/rmro.h"
#include "service/pm/ms/pmms.h"
#include "service/pm/tp/pmtp.h"
#include "service/im/imservice.h"
#include "service/im/imver.h"

namespace {

constexpr uint32_t kStartupFailed = 0x902C2009;
constexpr uint32_t kValidationFailed = 0x902C2011;

std::atomic<bool> initialized{false};
std::atomic<bool> shuttingDown{false};
const __imInitEntry* currentTable = nullptr;
uint32_t currentRows = 0;

uint32_t registryDword(const char16_t* name, uint32_t fallback) {
    kr::reg::Value v;
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(imRootKeyNameGet(), name, v) == kr::reg::Status::Ok &&
        v.type == kr::reg::Type::Dword)
        return static_cast<uint32_t>(v.number);
    return fallback;
}

// The library's start-up gives its calling thread a context and its
// shutdown destroys it; the host only remembers it.
void mainContextEnd() { imGlobal.threadData = nullptr; }

void waitForOneCharacter() {
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
}

// The record database is a library; the service gives it the status,
// event log and restart of the service, so its failure mode restarts us.
void recordDatabaseHostSet() {
    dsdmHostServices services;
    services.RootKey = imRootKeyNameGet();
    services.StatusSet = [](uint32_t code) { ecsmStatusSet(nullptr, code, TRUE); };
    services.ErrorEventLog = ecamErrorEventLog;
    services.PanicRestart = [] { imPanicRestart(); };
    dsdmHostServicesSet(services);
}

// Status management sits below job control and the administration module.
void statusHostSet() {
    ecsmHostServicesSet({ecjcActiveJobLookup, tiJobStatusChangeNotify});
    ecamHostServicesSet({imShutdownErrorGet, imPanicShutdownGet});
}

}  // namespace

void imCurrentTableSet(const __imInitEntry* table, uint32_t rows) {
    currentTable = table;
    currentRows = rows;
}

BOOLEAN imInitializedFlagGet() { return initialized ? TRUE : FALSE; }
BOOLEAN imShuttingDownFlagGet() { return shuttingDown ? TRUE : FALSE; }

// The install library's validation, when the library is installed; the
// Windows version and service-pack tables have no meaning here.
void imOSVersionCheck() {
    if (piiProfileIntGet(u"Initialization", u"CheckOSVersion", 1) == 0) return;
    void* library = dlopen("libkruninst.so", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    auto validate = reinterpret_cast<int (*)()>(dlsym(library, "__imValidateServicePack"));
    if (!validate) {
        dlclose(library);
        return;
    }
    // The library answers 0 (acceptable), 1 (warnings) or 2 (errors); only
    // errors stop the start.
    int result = validate();
    if (result >= 2) THROW(kValidationFailed);  // the library stays loaded
    if (result != 0) piciPrintf(nullptr, u"imOSVersionCheck: the install check reported warnings (%d)\n", result);
    if (dlclose(library) != 0) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
}

void imVersionDisplay() {
    char16_t file[wsModuleFileNameChars + 1] = {};
    char16_t version[wsModuleVersionChars] = {};
    BOOLEAN ok = TRUE;
    TRY {
        wsModuleFileNameGet(nullptr, file);
        wsModuleVersionGet(nullptr, version);
    } CATCH {
        ok = FALSE;
    } END
    if (!ok) {
        piciPrintf(nullptr, u"?? Version information for this EXE is not available%s\n", u"");
        return;
    }
    piciPrintf(nullptr, u"Running %s\nVersion: %s\n", file, version);
    if (imStandaloneGet()) {
        std::printf("Running %s\nVersion: %s\n", kr::toOs(file).c_str(), kr::toOs(version).c_str());
        std::fflush(stdout);
    }
    struct Library {
        const char16_t* module;
        const char16_t* differs;
        const char16_t* unknown;
    };
    // The message texts are a data file here, not a library with a version
    // of its own, so only the base library is compared.
    const Library libraries[] = {
        {u"KRBASE", u"Warning: KRBASE version %s differs from EXE version\n", u"--> Can't get version of KRBASE.DLL\n"},
    };
    for (const Library& l : libraries) {
        char16_t other[wsModuleVersionChars] = {};
        BOOLEAN read = TRUE;
        TRY {
            wsModuleVersionGet(l.module, other);
        } CATCH {
            read = FALSE;
        } END
        if (!read) piciPrintf(nullptr, l.unknown);
        else if (std::u16string_view(other) != version) piciPrintf(nullptr, l.differs, other);
    }
}

BOOLEAN imServiceInitialize() {
    if (!LIBBaseInit()) {
        // Mended: a library that did not start is a failed start, never 0.
        imStartupErrorSet(kStartupFailed);
        imStartupErrorTextSet(u"library init failed");
        if (imStandaloneGet()) {
            std::fputs("Initialization failed; library init failed\n", stderr);
        } else if (kr::evl::Source source = kr::evl::registerSource(imServiceNameGet())) {
            std::u16string_view strings[] = {u"Initialization failed: Library init failed"};
            kr::evl::report(source, kr::evl::Error, 0, 0xC0000406, strings);
            kr::evl::deregisterSource(source);
        }
        LIBBaseDeinit();
        return FALSE;
    }
    imGlobal.threadData = pitThreadContextGet();
    TRY {
        wsModuleVersionGet(nullptr, imGlobal.szVersion);
        // Mended: the default folder is absolute, under the root, never ".".
        std::u16string temp = imUnprotectedDatasetFolderGet();
        pifTempNamePathSet(temp.c_str());
        pifTempFilesRemove();
        imCommandsRegister();
        imVersionDisplay();
        recordDatabaseHostSet();
        statusHostSet();
    } CATCH {
        imStartupErrorSet(CATCH_CODE);
    } END
    if (uint32_t code = imStartupErrorGet()) {
        imStartupErrorTextSet(gseaErrorStringGet(code, nullptr));
        if (imStandaloneGet()) {
            piciPrintf(nullptr, u"Initialization failed; %s\n", gseaErrorStringGet(code, nullptr));
        } else {
            gseaAttachNumber(KRgseaKRError, code);
            imStartupErrorSet(kStartupFailed);
            ecamErrorEventLogAlways(kStartupFailed);
        }
        mainContextEnd();
        LIBBaseDeinit();
        return FALSE;
    }
    if (!imStartPendingBegin()) {
        mainContextEnd();
        LIBBaseDeinit();
        return FALSE;
    }
    rgHooks.ntssSyncJournalGet = ntssSyncJournalGet;
    rgHooks.ntssSyncJournalRelease = ntssSyncJournalRelease;
    rgHooks.ntssSynchronizationCompleteNotify = ntssSynchronizationCompleteNotify;
    rgHooks.smRegProtectSyncDone = smRegProtectSyncDone;
    vmcuHooks.mssMediaSetTapeIdTableBuild = mssMediaSetTapeIdTableBuild;
    vmcuHooks.mssTapeListEntryGet = mssTapeListEntryGet;
    vmcuHooks.gshFree = gshFree;
    vmcuHooks.mssOLMFind = mssOLMFind;
    rmMediaHooks.TapeAvailable = mssTapeAvailable;
    rmMediaHooks.OLMFind = mssOLMFind;
    rmMediaHooks.ObjectQueue = mssObjectQueue;
    rmMediaHooks.RequestRemove = mssRequestRemove;
    // Holdfast objects whose data lies only on tape are brought back by
    // the restore manager, which builds on the object layer.
    vmaoHSMHooksSet({rmroHSMRestore, rmroHSMRestoreCancel, rmroHSMPolicyCancel});
    // The restore manager answers for restore slots through the Holdfast
    // layer's in-use check.
    dcHooks.rmCacheSlotVerify = vmcuCacheSlotInUseCheck;
    dcHooks.pmtpCacheSlotVerify = pmtpCacheSlotVerify;
    dcHooks.pmmsMediaCompactWake = pmmsMediaCompactWake;
    dcHooks.pmmsMediaCompactSlotVerify = pmmsMediaCompactSlotVerify;
    dcHooks.pmmsMediaCompactCacheNotify = pmmsMediaCompactCacheNotify;
    dcHooks.jmHoldfastPause2 = jmHoldfastPause2;
    dcHooks.jmHoldfastResume2 = jmHoldfastResume2;
    dcHooks.jmScanAheadReset = jmScanAheadReset;
    dcHooks.mstmCacheHighWaterSet = mstmCacheHighWaterSet;
    dcHooks.ecsmStatusSet = ecsmStatusSet;
    dcHooks.imShutdownRequest = imShutdownRequest;
    dcHooks.imEvalGet = imEvalGet;
    dcHooks.imInitializedGet = imInitializedGet;
    dcHooks.imShuttingDownGet = imShuttingDownGet;
    // Restored keys go in before anything of the service reads them.
    rgPendingReplacementsApply();
    imRunModeValueSet(registryDword(u"RunMode", 0));
    BOOLEAN ok;
    if (imRunModeValueGet() & 1) {
        ok = imInitTableRun(imDisasterRecoveryTable, imDisasterRecoveryTableSize);
        if (ok) imCurrentTableSet(imDisasterRecoveryTable, imDisasterRecoveryTableSize);
    } else {
        ok = imInitTableRun(imFullTable, imFullTableSize);
        if (ok) imCurrentTableSet(imFullTable, imFullTableSize);
    }
    imStartPendingEnd();
    if (!ok) {
        mainContextEnd();
        LIBBaseDeinit();
        return FALSE;
    }
    return TRUE;
}

void imShutdown() {
    pisrDisableRestart(1);
    imStopPendingBegin();
    // Jobs with a partner are cancelled while every session is still
    // open: the rows' stops close sessions (the registrations with the
    // target servers, the communications' doors), after which a partner
    // only sees its job's half go as a lost partner.
    TRY {
        ecjcJobsCancelAtStop();
    } CATCH {
        gseaErrorStringPrint(u" --> Error thrown", CATCH_CODE, nullptr, nullptr);
    } END
    if (currentTable) imDeinitTableRun(currentTable, currentRows);
    piciPrintf(nullptr, u"libbase deinit\n");
    imStopPendingEnd();
    mainContextEnd();
    LIBBaseDeinit();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

uint32_t imConsoleRun() {
    if (!imServiceInitialize()) {
        // Only a person at a terminal is asked; a foreground run under a
        // test or a script ends at once.
        if (::isatty(STDIN_FILENO)) {
            std::fputs("Initialization failed. Type <RET> to exit:", stdout);
            std::fflush(stdout);
            waitForOneCharacter();
            std::fputs("\n", stdout);
        } else {
            std::fputs("Initialization failed.\n", stdout);
            std::fflush(stdout);
        }
        return imStartupErrorGet();
    }
    std::fputs("Initialization is complete.\n", stdout);
    std::fflush(stdout);
    piciPrintf(nullptr, u"Initialization is complete.\n");
    initialized = true;
    imStopEventWait();
    shuttingDown = true;
    imShutdown();
    return 0;
}

uint32_t imServiceRun() {
    if (!imStatusHandleExists()) {
        std::fputs("krsvc: not started by systemd (no NOTIFY_SOCKET); use -noservice to run in the foreground\n",
                   stderr);
        return ENOTCONN;
    }
    __imReportState(imStateStartPending);
    if (!imServiceInitialize()) {
        __imReportState(imStateStopped);
        return imStartupErrorGet();
    }
    if (__imReportState(imStateRunning) == 0) {
        piciPrintf(nullptr, u"Initialization is complete.\n");
        initialized = true;
        imStopEventWait();
        shuttingDown = true;
    }
    imShutdown();
    __imReportState(imStateStopped);
    return 0;
}
