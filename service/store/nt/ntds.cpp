// The NT store's data source over the journal writer device.
#include "service/store/nt/ntds.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "driver/krjnl_client.h"
#include "driver/krjnlio.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"
#include "service/jm/jm.h"
#include "service/jm/jmrec.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntss.h"
#include "service/tm/tm.h"
#include "service/tm/tmpmfind.h"

extern char** environ;

__ntdsGlobalsStruct __ntdsGlobals{};

namespace {

using namespace ntinternal;

constexpr const char16_t* kSection = u"NT File Store";

KRJNL_CLIENT* client(void* device) { return static_cast<KRJNL_CLIENT*>(device); }

std::atomic_ref<BOOLEAN> atomicFlag(BOOLEAN& b) { return std::atomic_ref<BOOLEAN>(b); }

_ntSourceInfo& src(__tmpmPolicySpecStruct* spec) { return ntPolicyMemGet(spec)->Source; }

bool systemdRuns() {
    const char* dir = std::getenv("KR_SYSTEMD_RUN_DIR");
    struct stat st{};
    return ::stat(dir && *dir ? dir : "/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// "systemctl start kr-jnl.service", never through a shell.
void driverServiceStart() {
    if (!systemdRuns()) THROW(ntdsErrorNoServiceManager);
    const char* argv[] = {"systemctl", "start", "kr-jnl.service", nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        THROW(0x90271924);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) THROW(0x90271925);
}

void* deviceOpen(int* error) {
    KRJNL_CLIENT* c = nullptr;
    *error = KrJnlClientOpen(ntdsDevicePathGet(), &c);
    return c;
}

[[noreturn]] void throwWindows(uint32_t code, uint32_t windowsError) {
    gseaAttachNumber(KRgseaNTError, windowsError);
    THROW(code);
}

// The full-control descriptor: the service's uid and gid, owner rwx.
void fullControlBuild() {
    std::vector<uint8_t> blob(kr::nt::kSecurityBlobHead, 0);
    kr::le::put32(blob.data(), kr::nt::kSecurityBlobVersion);
    kr::le::put32(blob.data() + 4, kr::nt::OWNER_SECURITY_INFORMATION | kr::nt::GROUP_SECURITY_INFORMATION |
                                       kr::nt::DACL_SECURITY_INFORMATION);
    kr::le::put32(blob.data() + 8, ::geteuid());
    kr::le::put32(blob.data() + 12, ::getegid());
    kr::le::put32(blob.data() + 16, 0700);
    auto* p = static_cast<uint8_t*>(pimMalloc(blob.size()));
    if (!p) throwWindows(ntdsErrorSecurity, 8);
    std::memcpy(p, blob.data(), blob.size());
    __ntdsGlobals.pFullFileControlSD = p;
    __ntdsGlobals.FullFileControlSDLength = static_cast<uint32_t>(blob.size());
}

void eventNotifyThread(void*);

// The connection in use; the event thread swaps it when the journal writer
// goes and when it is back.
std::atomic_ref<void*> inUse() { return std::atomic_ref<void*>(__ntdsGlobals.FSDFilterHandle); }

// Connections the journal writer left: requests of other threads may still
// hold one (each answers "invalid handle"), so they close when the data
// source ends.
std::mutex retiredMutex;
std::vector<void*> retired;

void retire(void* device) {
    if (!device) return;
    std::lock_guard<std::mutex> lock(retiredMutex);
    retired.push_back(device);
}

void retiredClose() {
    std::lock_guard<std::mutex> lock(retiredMutex);
    for (void* device : retired) KrJnlClientClose(client(device));
    retired.clear();
}

// Bypass of file system locking, the suspect table read and journaling
// enabled: what the service asks of a device it controls. The Windows
// error of the first request that failed, with what it was; 0 when all
// went.
uint32_t controlTake(void* device, bool primary, const char16_t** failed) {
    const uint8_t primaryByte = primary ? 1 : 0;
    *failed = u"File system locking bypass";
    if (uint32_t e = ntdsDeviceRequest(device, IOCTL_KRJNL_LOCK_BYPASS, &primaryByte, 1, nullptr, 0, nullptr))
        return e;
    if (!primary) return 0;
    *failed = u"Update suspect table";
    if (uint32_t e = ntdsDeviceRequest(device, IOCTL_KRJNL_SUSPECTS_RELOAD, nullptr, 0, nullptr, 0, nullptr))
        return e;
    *failed = u"Enabling journaling";
    const auto info = KrJnlRecordBytes(KR_JNL_WRITER_INFO{1, 1, __ntdsGlobals.InitialAllocations});
    return ntdsDeviceRequest(device, IOCTL_KRJNL_ENABLE, info.data(), static_cast<uint32_t>(info.size()), nullptr, 0,
                             nullptr);
}

// Ends the event thread and closes every connection.
void connectionsEnd() {
    auto& g = __ntdsGlobals;
    atomicFlag(g.ShutDownNotifyThread) = TRUE;
    // Disabling ends the event thread's waiting request; a connection it
    // puts in use after this read finds the flag set before it waits.
    if (void* device = inUse().load(); device && g.bPrimaryControl) {
        ntdsDeviceRequest(device, IOCTL_KRJNL_DISABLE, nullptr, 0, nullptr, 0, nullptr);
        dsPrint(u"Journaling disabled\n");
    }
    while (atomicFlag(g.NotifyThreadRunning).load()) pitDelay(1);
    ntdsCommandsUnregister();
    if (void* device = inUse().exchange(nullptr)) {
        KrJnlClientClose(client(device));
        dsPrint(u"File system driver filter closed\n");
    }
    retiredClose();
}

// The Windows error of a request's status; 0 for success.
uint32_t requestError(NTSTATUS s) {
    if (kr::nt::NT_SUCCESS(s)) return 0;
    if (s == kr::nt::STATUS_CANCELLED) return 995;
    if (s == kr::nt::STATUS_INVALID_HANDLE) return 6;
    return kr::nt::statusToDosError(s);
}

}  // namespace

void* ntdsDeviceGet() { return inUse().load(); }

std::string ntdsDevicePathGet() { return KrJnlDevicePath(); }

uint32_t ntdsDeviceRequest(void* device, uint32_t code, const void* input, uint32_t inputLength, void* output,
                           uint32_t outputLength, uint32_t* returned, int journalFile) {
    if (returned) *returned = 0;
    NTSTATUS s = kr::nt::STATUS_INVALID_HANDLE;
    if (device) s = KrJnlDeviceIoControl(client(device), code, input, inputLength, output, outputLength, returned,
                                         journalFile);
    // The daemon holds its own copy once it has taken the file; ours goes.
    // The client closed it already when the daemon took it: by then its
    // number may be another thread's new descriptor (a file the
    // synchronization is reading), so whether it is still open says
    // nothing, and only a file the client did not take is closed here.
    const bool taken = device && (kr::nt::NT_SUCCESS(s) || s == kr::nt::STATUS_CANCELLED);
    if (journalFile >= 0 && !taken) ::close(journalFile);
    return requestError(s);
}

_ntPolicySpecificMem* ntPolicyMemGet(__tmpmPolicySpecStruct* spec) {
    return &spec->ComponentMemory.Replication.StoreMemory.NT;
}

void ntdsInitialize() {
    auto& g = __ntdsGlobals;
    g.DynamicScreen = piciScreenCreate(u"NT File Store Dynamic Support");
    g.InitialAllocations = static_cast<uint32_t>(piiProfileIntGet(kSection, u"InitialFilterAllocations", 12));
    g.bStartFilter = piiProfileIntGet(kSection, u"StartFilter", 0) ? TRUE : FALSE;
    g.bFilterActive = piiProfileIntGet(kSection, u"ActivateFilter", 1) ? TRUE : FALSE;
    g.bPrimaryControl = piiProfileIntGet(kSection, u"FilterPrimaryControl", 1) ? TRUE : FALSE;
    g.OrphanIORestart = static_cast<uint32_t>(piiProfileIntGet(kSection, u"OrphanIORestart", 1));
    atomicFlag(g.NotifyThreadRunning) = FALSE;
    atomicFlag(g.ShutDownNotifyThread) = FALSE;
    g.FSDFilterHandle = nullptr;
    TRY {
        if (!g.bFilterActive) {
            dsPrint(u"Filter driver override specified in INI file\n");
        } else {
            int error = 0;
            g.FSDFilterHandle = deviceOpen(&error);
            if (!g.FSDFilterHandle && g.bStartFilter) {
                dsPrint(u"Could not open filter driver ... attempting to start the filter drivers\n");
                driverServiceStart();
                g.FSDFilterHandle = deviceOpen(&error);
            }
            if (!g.FSDFilterHandle) throwWindows(ntdsErrorNoDevice, ntdsWindowsErrorOfErrno(error));
            dsPrint(u"Dynamic file system driver filter is open\n");
            const char16_t* failed = nullptr;
            if (uint32_t e = controlTake(g.FSDFilterHandle, g.bPrimaryControl, &failed)) {
                dsPrint(u"%s FAILED ... error %d\n", failed, e);
                throwWindows(ntdsErrorNoDevice, e);
            }
            dsPrint(u"File system locking bypass enabled\n");
            if (g.bPrimaryControl) {
                dsPrint(u"Journaling enabled\n");
                atomicFlag(g.NotifyThreadRunning) = TRUE;
                pitThreadBegin(eventNotifyThread, 0, nullptr, u"NTDS Event Notify");
                ntdsCommandsRegister(TRUE);
            }
        }
        ntdsCommandsRegister(FALSE);
        fullControlBuild();
    }
    CATCH {
        connectionsEnd();
        THROW_LAST;
    }
    END
}

void ntdsDeinitialize() {
    pimFree(__ntdsGlobals.pFullFileControlSD);
    __ntdsGlobals.pFullFileControlSD = nullptr;
    connectionsEnd();
    // The traces test the screen: after this none is written to a screen
    // that a later start of the message layer no longer has.
    if (__ntdsGlobals.DynamicScreen) piciScreenDestroy(__ntdsGlobals.DynamicScreen);
    __ntdsGlobals.DynamicScreen = nullptr;
}

// --- Journal sets --------------------------------------------------------------------

namespace {

// Opens the journal's file and hands it to the set. The Windows error.
uint32_t journalFileHandOver(__jmJournalHandleStruct* journal, uint32_t setId) {
    const std::string os = kr::fs::toOs(journal->FileName);
    const int fd = ::open(os.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const uint32_t e = ntdsWindowsErrorOfErrno(errno);
        dsPrint(u"Open journal file FAILED ... error %d\n", e);
        return e;
    }
    dsPrint(u"Open journal file succeeded\n");
    const auto info = KrJnlRecordBytes(KR_JNL_FILE_INFO{static_cast<uint32_t>(fd), setId});
    const uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_JOURNAL_FILE, info.data(),
                                         static_cast<uint32_t>(info.size()), nullptr, 0, nullptr, fd);
    if (e) dsPrint(u"new journal file FAILED ... error %d\n", e);
    else dsPrint(u"New journal file succeeded\n");
    return e;
}

// Deletes a set the start made and releases what it got.
void startUndo(__tmpmPolicySpecStruct* spec) {
    auto& s = src(spec);
    if (s.DynamicJournalSetInfoValid) {
        const auto info = KrJnlRecordBytes(
            KR_JNL_SET_INFO{s.DynamicJournalSetInfo.JournalSetId, s.DynamicJournalSetInfo.JournalIndex});
        ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_DELETE_SET, info.data(), 8, nullptr, 0, nullptr);
        s.DynamicJournalSetInfoValid = FALSE;
    }
    s.DynamicJournalFileInfoValid = FALSE;
    if (s.DynamicJournalFileHandle) {
        jmJournalFileRelease(s.DynamicJournalFileHandle, TRUE);
        s.DynamicJournalFileHandle = nullptr;
    }
}

}  // namespace

void ntdsReplicationStart(__tmpmPolicySpecStruct* spec) {
    auto& g = __ntdsGlobals;
    if (!g.bFilterActive) THROW(ntdsErrorNotActive);
    auto& s = src(spec);
    if (g.bPrimaryControl) {
        s.DynamicJournalFileHandle = jmJournalFileGet(spec, jmDynamicJournal, _ntdsJournalChangeCallback);
        TRY {
            const uint32_t rulesLength = oqRulesetFlatten(spec->TaskParams.Rules, FALSE, nullptr, 0);
            std::vector<uint8_t> input(24 + rulesLength);
            oqRulesetFlatten(spec->TaskParams.Rules, FALSE,
                             reinterpret_cast<KRoqRulesetBuffer>(input.data() + 24), rulesLength);
            KR_JNL_INPUT_SET_INFO head{static_cast<uint64_t>(pidtClock64Get()) * 10, ntdsPartnerAddressGet(spec),
                                       spec->TaskParams.Parameters.U.dynRep.common.DestStore, rulesLength, 0};
            KrJnlRecordPut(head, input.data());
            uint8_t out[8] = {};
            uint32_t returned = 0;
            uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_CREATE_SET, input.data(),
                                           static_cast<uint32_t>(input.size()), out, 8, &returned);
            if (e || returned < 8) {
                dsPrint(u"Create new journal set FAILED ... error %d\n", e);
                throwWindows(ntdsErrorNoDevice, e ? e : 87);
            }
            dsPrint(u"New journal set created\n");
            s.DynamicJournalSetInfo = {kr::le::get32(out), kr::le::get32(out + 4)};
            s.DynamicJournalSetInfoValid = TRUE;
            e = journalFileHandOver(s.DynamicJournalFileHandle, s.DynamicJournalSetInfo.JournalSetId);
            if (e) throwWindows(ntdsErrorNoDevice, e);
            s.FileInfoJournalSetId = s.DynamicJournalSetInfo.JournalSetId;
            s.DynamicJournalFileInfoValid = TRUE;
            s.NotifyMultiplePolicyCount = 0;
        }
        CATCH {
            startUndo(spec);
            THROW_LAST;
        }
        END
    }
    ntssSyncJournalGet(spec);
}

void ntdsReplicationStop(__tmpmPolicySpecStruct* spec) {
    if (!spec->ComponentMemory.Replication.SourceMachine) return;
    auto& s = src(spec);
    if (__ntdsGlobals.bPrimaryControl && s.DynamicJournalSetInfoValid) {
        const auto info = KrJnlRecordBytes(
            KR_JNL_SET_INFO{s.DynamicJournalSetInfo.JournalSetId, s.DynamicJournalSetInfo.JournalIndex});
        const uint32_t e =
            ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_DELETE_SET, info.data(), 8, nullptr, 0, nullptr);
        if (e) dsPrint(u"Delete journal set FAILED ... error %d\n", e);
        else dsPrint(u"Delete journal set succeeded\n");
        s.DynamicJournalSetInfoValid = FALSE;
    }
    ntssSyncJournalRelease(spec);
    if (s.DynamicJournalFileHandle) {
        jmJournalFileRelease(s.DynamicJournalFileHandle, TRUE);
        s.DynamicJournalFileHandle = nullptr;
    }
}

void ntdsReplicationCancel(__tmpmPolicySpecStruct* spec) {
    if (!spec->ComponentMemory.Replication.SourceMachine) return;
    auto& s = src(spec);
    if (__ntdsGlobals.bPrimaryControl && s.DynamicJournalSetInfo.JournalSetId) {
        const auto info = KrJnlRecordBytes(
            KR_JNL_SET_INFO{s.DynamicJournalSetInfo.JournalSetId, s.DynamicJournalSetInfo.JournalIndex});
        ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_DELETE_SET, info.data(), 8, nullptr, 0, nullptr);
        s.DynamicJournalSetInfoValid = FALSE;
        s.DynamicJournalSetInfo.JournalSetId = 0;
    }
    ntssSyncJournalCancelRelease(spec);
    if (s.DynamicJournalFileHandle) {
        jmJournalFileRelease(s.DynamicJournalFileHandle, TRUE);
        s.DynamicJournalFileHandle = nullptr;
    }
}

void _ntdsJournalChangeCallback(__tmpmPolicySpecStruct* spec, __jmJournalHandleStruct*) {
    dsPrint(u"_ntdsJournalChangeCallback called\n");
    auto& s = src(spec);
    __jmJournalHandleStruct* next = jmJournalFileGet(spec, jmDynamicJournal, _ntdsJournalChangeCallback);
    if (journalFileHandOver(next, s.DynamicJournalSetInfo.JournalSetId) == 0) {
        __jmJournalHandleStruct* previous = s.DynamicJournalFileHandle;
        s.DynamicJournalFileHandle = next;
        s.FileInfoJournalSetId = s.DynamicJournalSetInfo.JournalSetId;
        s.DynamicJournalFileInfoValid = TRUE;
        if (previous) jmJournalFileRelease(previous, FALSE);
    } else {
        s.DynamicJournalFileInfoValid = FALSE;
        jmJournalFileRelease(next, FALSE);
    }
}

// --- Requests into a task's journal ------------------------------------------------

namespace {

void journalRequest(__tmpmPolicySpecStruct* spec, uint32_t code, const char16_t* label) {
    auto& s = src(spec);
    if (!__ntdsGlobals.bFilterActive || !__ntdsGlobals.bPrimaryControl || !s.DynamicJournalSetInfoValid)
        THROW(ntdsErrorNotActive);
    uint8_t in[4], out[8];
    kr::le::put32(in, s.DynamicJournalSetInfo.JournalIndex);
    if (uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), code, in, 4, out, 8, nullptr)) {
        dsPrint(u"%s: DeviceIoControl returned status = %X\n", label, e);
        throwWindows(ntdsErrorRequest, e);
    }
}

}  // namespace

void _ntdsTransactionMarkerSet(__tmpmPolicySpecStruct* spec) {
    journalRequest(spec, IOCTL_KRJNL_TRANSACTION_MARKER, u"_ntdsTransactionMarkerSet");
}

void _ntdsSyncCompleteSet(__tmpmPolicySpecStruct* spec) {
    journalRequest(spec, IOCTL_KRJNL_SYNC_COMPLETE, u"_ntdsSyncCompleteSet ");
}

void _ntdsJournalObjectRequest(const char16_t* path, uint32_t journalIndex, uint32_t code) {
    if (!__ntdsGlobals.bFilterActive || !ntdsDeviceGet()) return;
    const std::u16string name(path ? path : u"");
    std::vector<uint8_t> in(8);
    KrJnlRecordPut(KR_FILE_REQUEST_INFO{journalIndex, static_cast<uint32_t>(name.size() * 2)}, in.data());
    const auto text = KrJnlTextBytes(name, true);
    in.insert(in.end(), text.begin(), text.end());
    uint8_t out[8];
    if (uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), code, in.data(),
                                       static_cast<uint32_t>(in.size()), out, 8, nullptr)) {
        dsPrint(u"_ntdsJournalObjectRequest: DeviceIoControl returned status = %X\n", e);
        throwWindows(ntdsErrorRequest, e);
    }
}

BOOLEAN ntdsIsFileWriteOpenedBody(const char16_t* path) {
    uint8_t opened = 0;
    const std::u16string name(path ? path : u"");
    ntdsFilesWriteOpenedBody(&name, 1, &opened);
    return opened ? TRUE : FALSE;
}

void ntdsFilesWriteOpenedBody(const std::u16string* paths, size_t count, uint8_t* opened) {
    std::fill(opened, opened + count, 0);
    void* device = ntdsDeviceGet();
    if (!__ntdsGlobals.bFilterActive || !device || count == 0) return;
    // Every question goes out before the first answer is waited for: the
    // daemon answers them one after another, and the asking thread waits
    // once for the lot instead of once a file. Each answer is the file's
    // state when the daemon reached its question.
    KRJNL_CLIENT* c = client(device);
    std::vector<uint32_t> ids(count);
    std::vector<uint8_t> in;
    for (size_t i = 0; i < count; ++i) {
        in.resize(paths[i].size() * 2 + 2);
        for (size_t k = 0; k < paths[i].size(); ++k) kr::le::put16(in.data() + 2 * k, paths[i][k]);
        kr::le::put16(in.data() + in.size() - 2, 0);
        ids[i] = KrJnlClientSend(c, IOCTL_KRJNL_IS_WRITE_OPENED, in.data(), static_cast<uint32_t>(in.size()), 4);
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t out[4] = {};
        uint32_t returned = 0;
        const NTSTATUS s =
            ids[i] ? KrJnlClientWait(c, ids[i], out, 4, &returned) : kr::nt::STATUS_INVALID_HANDLE;
        if (uint32_t e = requestError(s)) {
            dsPrintAlways(u"_ntdsIsFileWriteOpened: Cannot check file %s, status = %X\n", paths[i].c_str(), e);
            continue;
        }
        opened[i] = returned >= 1 && out[0] ? 1 : 0;
    }
}

// --- The event thread ------------------------------------------------------------------

namespace {

struct Collected {
    __tmpmPolicySpecStruct* Spec;
    std::u16string Policy;
};

void eventHandle(const KrJnlNotifyEventDecoded& event) {
    const uint32_t type = event.Head.Type;
    switch (type) {
    case KR_EVENT_TYPE_MULTIPLE_POLICY:
        dsPrint(u"_ntdsEventNotifyThread: %s is covered by multiple policies\n", event.Name);
        break;
    case KR_EVENT_TYPE_JOURNAL_ERROR:
        dsPrint(u"_ntdsEventNotifyThread: Unrecoverable journal write error\n");
        break;
    case KR_EVENT_TYPE_VOLUME_MOUNT:
        dsPrint(u"_ntdsEventNotifyThread: New volume mount notification for %s\n", event.Name);
        break;
    default:
        dsPrint(u"_ntdsEventNotifyThread: Bad event notification type: %d\n", type);
        return;
    }
    std::vector<Collected> collected;
    __tmpmFindHandle find = tmpmPolicyFindOpen(KRtmTaskTypeRS);
    TRY {
        for (__tmpmPolicySpec spec = tmpmPolicyFindFirst(find); spec; spec = tmpmPolicyFindNext(find)) {
            auto& s = src(spec);
            if (!spec->ComponentMemory.Replication.SourceMachine ||
                spec->CurrentStatus == tmpmPolicyStatusCanceling || !s.DynamicJournalSetInfoValid)
                continue;
            const uint32_t index = s.DynamicJournalSetInfo.JournalIndex;
            if (index > 63) {
                dsPrint(u"Journal index %d exceeds maximum of 63", index);
                continue;
            }
            if (!(event.Head.Sets & (uint64_t{1} << index))) continue;
            const std::u16string policy = tmpmPolicyNameGet(spec);
            if (type == KR_EVENT_TYPE_MULTIPLE_POLICY) {
                dsPrint(u"_ntdsEventNotifyThread: Policy = %s\n", policy);
                if (collected.size() < 64) collected.push_back({spec, policy});
            } else if (type == KR_EVENT_TYPE_JOURNAL_ERROR) {
                dsPrint(u"_ntdsEventNotifyThread: Cancelling Policy - %s\n", policy);
                gseaAttachText(KRgseaPolicyName, policy);
                tmError(&spec->TaskParams.TaskID, ntdsErrorJournalWrite, gseaThreadEASInfoGet());
            } else {
                dsPrint(u"_ntdsEventNotifyThread: Restarting Policy - %s\n", policy);
                gseaAttachText(KRgseaVolumeName, event.Name);
                gseaAttachText(KRgseaPolicyName, policy);
                tmError(&spec->TaskParams.TaskID, ntdsErrorVolumeMount, gseaThreadEASInfoGet());
            }
        }
        // The reports of the collected tasks go out while the walk still
        // holds the last of them; each was valid when it was collected and
        // the walk's handle keeps none of them from ending, so report by
        // task identity.
        std::vector<KRtmTaskIDStruct> ids;
        for (auto& c : collected) ids.push_back(c.Spec->TaskParams.TaskID);
        tmpmPolicyFindClose(find);
        find = nullptr;
        for (size_t i = 0; i < collected.size(); ++i) {
            __tmpmPolicySpec spec = tmPolicySpecGet(&ids[i]);
            if (!spec) continue;
            auto& s = src(spec);
            gseaAttachText(KRgseaPathName, event.Name);
            gseaAttachText(KRgseaPolicyName, collected[i].Policy);
            gseaAttachText(KRgseaServerName, ntdsHostNameGet());
            const BOOLEAN alert = s.NotifyMultiplePolicyCount == 0 ? TRUE : FALSE;
            if (alert) s.NotifyMultiplePolicyCount = 100;
            else --s.NotifyMultiplePolicyCount;
            tmStatusSet(&ids[i], ntdsErrorMultiplePolicy, alert);
            for (size_t j = 0; j < collected.size(); ++j) {
                if (j == i) continue;
                gseaAttachText(KRgseaPolicyName, collected[j].Policy);
                tmStatusSet(&ids[i], ntdsErrorOtherPolicy, FALSE);
            }
        }
    }
    CATCH {
        if (find) tmpmPolicyFindClose(find);
        THROW_LAST;
    }
    END
}

// A line in the event log and on the screen, with the code's text.
void eventLog(uint16_t type, uint32_t code) {
    const std::u16string text = gseaErrorStringGet(code, nullptr);
    dsPrintAlways(u"%s\n", text);
    if (kr::evl::Source source = kr::evl::registerSource(pitProductNameGet())) {
        const std::u16string_view strings[] = {text};
        kr::evl::report(source, type, 0, code, strings);
        kr::evl::deregisterSource(source);
    }
}

// Waits, in steps that see the data source end; false when it ends.
bool pause(uint32_t milliseconds) {
    for (uint32_t waited = 0; waited < milliseconds; waited += 50) {
        if (atomicFlag(__ntdsGlobals.ShutDownNotifyThread).load()) return false;
        pitDelay(50);
    }
    return !atomicFlag(__ntdsGlobals.ShutDownNotifyThread).load();
}

// Every source task with a journal set hears at once that its journal is
// lost, and forgets the set: a new daemon may give its number to another
// task.
void journalsLost() {
    tmpmPolicyWalkDo(
        [](__tmpmPolicySpec spec) {
            auto& s = src(spec);
            if (!spec->ComponentMemory.Replication.SourceMachine ||
                spec->CurrentStatus == tmpmPolicyStatusCanceling || !s.DynamicJournalSetInfoValid)
                return false;
            s.DynamicJournalSetInfoValid = FALSE;
            s.DynamicJournalSetInfo.JournalSetId = 0;
            const std::u16string policy = tmpmPolicyNameGet(spec);
            dsPrint(u"_ntdsEventNotifyThread: Cancelling Policy - %s\n", policy);
            gseaAttachText(KRgseaPolicyName, policy);
            tmError(&spec->TaskParams.TaskID, ntdsErrorJournalWrite, gseaThreadEASInfoGet());
            return false;
        },
        [](__tmpmPolicySpec) {});
}

// The journal writer went away (the thread's connection answers "invalid
// handle" while nobody ends the data source). Its connection in use is
// retired, so that job starts fail meanwhile, the tasks hear of it, and
// the thread connects again every 0.2 s (every second after ten) until it
// is back and under our control. The thread's new connection for events,
// or null when the data source ends first.
void* writerLost(void* events) {
    KrJnlClientClose(client(events));
    retire(inUse().exchange(nullptr));
    eventLog(kr::evl::Error, ntdsEventWriterGone);
    TRY { journalsLost(); }
    CATCH { dsPrint(u"_ntdsEventNotifyThread: Caught error %x ... continuing\n", CATCH_CODE); }
    END
    const auto lost = std::chrono::steady_clock::now();
    while (pause(std::chrono::steady_clock::now() - lost < std::chrono::seconds(10) ? 200 : 1000)) {
        int error = 0;
        void* device = deviceOpen(&error);
        if (!device) continue;
        const char16_t* failed = nullptr;
        void* next = nullptr;
        if (const uint32_t e = controlTake(device, true, &failed))
            dsPrint(u"_ntdsEventNotifyThread: %s FAILED ... error %d\n", failed, e);
        else next = deviceOpen(&error);
        if (!next) {
            KrJnlClientClose(client(device));
            continue;
        }
        inUse().store(device);
        eventLog(kr::evl::Information, ntdsEventWriterBack);
        // A stop that read the connection in use before this store (and so
        // disabled nothing) has set its flag first: the loop sees it before
        // it waits.
        return next;
    }
    return nullptr;
}

void eventNotifyThread(void*) {
    auto& g = __ntdsGlobals;
    int error = 0;
    void* device = deviceOpen(&error);
    if (!device) {
        dsPrint(u"_ntdsEventNotifyThread: CreateFile() on dynamic file system driver filter FAILED ... error %d\n",
                ntdsWindowsErrorOfErrno(error));
        atomicFlag(g.NotifyThreadRunning) = FALSE;
        return;
    }
    dsPrint(u"_ntdsEventNotifyThread: Dynamic file system driver filter is open\n");
    std::vector<uint8_t> buffer(1000);
    while (device && !atomicFlag(g.ShutDownNotifyThread).load()) {
        uint32_t returned = 0;
        const uint32_t e = ntdsDeviceRequest(device, IOCTL_KRJNL_EVENT_NOTIFY, nullptr, 0, buffer.data(),
                                             static_cast<uint32_t>(buffer.size()), &returned);
        if (e == 6 && !atomicFlag(g.ShutDownNotifyThread).load()) {
            device = writerLost(device);
            continue;
        }
        TRY {
            if (e == 995 || e == 6) {
                dsPrint(u"_ntdsEventNotifyThread: Filter thread terminated\n");
                atomicFlag(g.ShutDownNotifyThread) = TRUE;
            } else if (e) {
                dsPrint(u"_ntdsEventNotifyThread: IOCTL failed: %x ... continuing\n", e);
                pitDelay(10);
            } else {
                KrJnlNotifyEventDecoded event;
                if (!KrJnlNotifyEventDecode({buffer.data(), returned}, event)) {
                    dsPrint(u"_ntdsEventNotifyThread: Bad event notification type: %d\n", 0);
                } else if (event.Head.Length && event.Name.empty() &&
                           event.Head.Length + KR_NOTIFY_EVENT_NAME + 2 > buffer.size()) {
                    // Only the head fitted: the event is still queued, fetch
                    // it again with room for its name.
                    buffer.resize(KR_NOTIFY_EVENT_NAME + event.Head.Length + 2);
                } else {
                    eventHandle(event);
                }
            }
        }
        CATCH {
            dsPrint(u"_ntdsEventNotifyThread: Caught error %x ... continuing\n", CATCH_CODE);
        }
        END
    }
    if (device) KrJnlClientClose(client(device));
    atomicFlag(g.NotifyThreadRunning) = FALSE;
    dsPrint(u"_ntdsEventNotifyThread: Thread exiting ...\n");
}

}  // namespace
