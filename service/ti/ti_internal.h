// The administration module's own records: the module state, the session
// record of each administrator session with its enumeration handles and
// pending events, and the module's printing.
//
// Lock order, outermost first: MutexListSystems, then the client mutex
// (MutexClientNotify), then one record's MutexEnumHandles or
// MutexListEvents. The client mutex guards the client list and every
// RefCount change that can destroy a record; it is recursive, as a
// session ended under it calls back into the module on the same thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "service/cs/cssession.h"
#include "service/store/sf/oq/oq.h"
#include "service/ti/ti.h"
#include "service/ti/tienum.h"

// A system with data in the Holdfast catalog.
struct __tiHXProtectedSystem {
    std::u16string SystemName;  // at most 127 characters
    bool bHasRegistry = false;
};

// What the thread "Report" builds next.
struct __tiReportThreadArgs {
    bool bReportForSupport = false;
    std::u16string pUserEnteredText;  // empty: none
};
struct __tiReportInstance;
struct __jssmTriggerInfoStruct;

struct __tiGlobalStruct {
    std::atomic<bool> bInited{false};
    std::atomic<bool> bMSInit{false};
    bool bReportInited = false;
    std::atomic<uint32_t> nWorkerThreads{0};
    __piciScreenHandle tiScreen = nullptr;  // "Rumbold Interface"
    std::list<__tiClientStateStruct*> ListClientNotify;
    std::recursive_mutex MutexClientNotify;
    std::atomic<uint32_t> dwClientNotifyMS{2500};
    uint8_t JournalVolume = 0;
    uint8_t CacheVolume = 0;
    uint8_t ProtectedDatasetVolume = 0;
    uint8_t UnprotectedDatasetVolume = 0;
    // The catalog-system list, in insertion order, names unique.
    std::vector<__tiHXProtectedSystem> ListSystems;
    std::mutex MutexListSystems;
    // The tape-system status media services last reported (1 none, 2
    // attention, 3 attention now) and whether tape details were announced.
    std::atomic<uint32_t> CachedLibMainStatus{1};
    std::atomic<bool> bGotTapeDetails{false};
    std::atomic<bool> bTapeActionsPrinted{false};
    KRmsMediaSetStruct* MSHandle = nullptr;  // the media set, once the storage-server parts started
    // Releases what a destroyed session record still holds open; set by
    // the library entries, the only ones that open anything (so that the
    // session records need no media services where no library is served).
    std::atomic<void (*)(__tiClientStateStruct*)> OpenLibrariesRelease{nullptr};
    oqQualHandle hOQIniExcludes = nullptr;
    // The disaster-recovery entries (tidr.cpp): the last run since the
    // start, and the recovery state last announced.
    std::atomic<bool> bDRDone{false};
    std::atomic<uint32_t> DRRecoveryType{0};
    std::atomic<bool> bDatasetScanDone{false};
    std::atomic<uint32_t> DRState{0};
    // The report part (tireportrun.cpp). MutexReport guards RTArgs,
    // bReportThreadActive, the done count, pLatestReport and the saved
    // errors; EventReportDone is signalled when a report thread ends.
    __jssmTriggerInfoStruct* hReportTrigger = nullptr;
    uint32_t ReportTriggerMinute = 0;
    std::mutex MutexReport;
    __tiReportThreadArgs RTArgs;
    bool bReportThreadActive = false;
    std::atomic<bool> bReportThreadQuit{false};
    std::condition_variable EventReportDone;
    uint64_t nReportsDone = 0;
    uint32_t ErrorWritingReport = 0;
    std::unique_ptr<__gseaInfo> pEASWritingReport;
    uint32_t ErrorMailingReport = 0;
    std::unique_ptr<__gseaInfo> pEASMailingReport;
    std::shared_ptr<__tiReportInstance> pLatestReport;
    std::atomic<uint32_t> nThreadsWaitingForReport{0};
};
typedef __tiGlobalStruct __tiGlobalInfo;
extern __tiGlobalStruct __tiGlobal;

// A job whose statuses a session watches.
struct __tiJobWatch {
    KRecJobDescriptorStruct JobID{};
    bool bWantRunning = false;
    bool bWantMain = false;
};

// A tape library a session holds open.
struct __tiLibOpenInfo {
    const KRmsJukeBoxStruct* pJB = nullptr;
    int32_t Handle = 0;
    bool bPaused = false;
};

struct __tiEventHeader;
// Builds a deferred event at send time: fills EventBuffer, or leaves it
// empty to drop the entry; throws drop it too.
typedef void (*__tiInfoGather)(__tiEventHeader& entry);

// One pending event of a session.
struct __tiEventHeader {
    __tiInfoGather InfoGather = nullptr;  // a deferred event's builder
    std::vector<uint8_t> EventBuffer;     // the event record (empty until built)
    KRecJobDescriptorStruct Job{};        // a deferred job-status event's job
};

// One open enumeration of a session. `Scan` is the kind's record.
struct __tiEnumHandle {
    uint32_t Handle = 0;
    __tiHandleType Type = __tiHandleTypeScan;
    bool InUse = false;  // a call works on it; other calls do not see it
    std::unique_ptr<tiEnumScan> Scan;
};

struct __tiClientStateStruct {
    std::atomic<int32_t> RefCount{0};
    KRcsHandle csHandle = nullptr;  // cleared once the notification thread let the session go
    std::atomic<bool> bInvalidCSHandle{false};
    std::list<__tiEnumHandle> ListEnumHandles;
    std::mutex MutexEnumHandles;
    uint32_t LastHandle = 0;  // under MutexEnumHandles
    std::list<__tiEventHeader> ListEvents;
    std::mutex MutexListEvents;
    // EventDie: set once when the session ends.
    std::mutex DieMutex;
    std::condition_variable DieCondition;
    bool bDie = false;
    std::atomic<bool> bJobList{false};
    std::atomic<bool> bReport{false};
    std::atomic<bool> bLibraryUpdate{false};
    std::atomic<bool> bCatalogNotify{false};
    std::vector<__tiJobWatch> ListJobs;  // under MutexListEvents
    std::vector<__tiLibOpenInfo> ListOpenLibs;
    std::atomic<bool> bTapeSystemStatus{false};
    std::atomic<bool> bTapeDetails{false};
    std::u16string UserName;  // domain\user, taken when the record is made
};
typedef __tiClientStateStruct __tiClientState;

// ---- Session records (tisession.cpp) ------------------------------------------------------
constexpr uint32_t tiErrorSessionMemory = 0x90200E0D;
// The session's record with one more reference, made on first use.
__tiClientState* __tiCSMemPtrGet(KRcsHandle session);
void __tiCSMemPtrRelease(__tiClientState* record);
void __tiClientStateDestroy(__tiClientState* record);
void __tiCSInvalidNotify(void* record);
void __tiCSInvalidWork(void* parameter);

// The reference an entry holds on its session's record for the call.
class tiSessionRecord {
public:
    explicit tiSessionRecord(KRcsHandle session) : record_(__tiCSMemPtrGet(session)) {}
    ~tiSessionRecord() { __tiCSMemPtrRelease(record_); }
    tiSessionRecord(const tiSessionRecord&) = delete;
    tiSessionRecord& operator=(const tiSessionRecord&) = delete;
    __tiClientState* operator->() const { return record_; }
    __tiClientState* get() const { return record_; }

private:
    __tiClientState* record_;
};

// ---- Events (tievent.cpp, tisend.cpp) ------------------------------------------------------
// The thread "Client Notification" of a record.
void __tiClientNotifyThreadFunc(void* record);
// One batch for the notification channel and the number of its events.
struct tiBatch {
    std::vector<uint8_t> Bytes;
    uint32_t Events = 0;
};
// Builds the session's pending events, takes them off its list and cuts
// them into batches of at most tiBatchMax bytes in list order (the caller
// holds the client mutex).
std::vector<tiBatch> __tiEventBatchesTake(__tiClientState* record);
// Event 20 with the cached tape-system status, and a tape-details
// builder (event 21), for one session that turned its monitor on.
void tiSessionTapeSystemStatusQueue(__tiClientState* record);
void tiSessionTapeDetailsQueue(__tiClientState* record);
// The builders of the deferred events 5, 7 and 21.
void __tiMainStatusBuild(__tiEventHeader& entry);
void __tiRunningStatusBuild(__tiEventHeader& entry);
void __tiTapeDetailsBuild(__tiEventHeader& entry);
// The record of event 21 for a list of tape-action statuses, cut to the
// items that fit in tiBatchMax bytes.
std::vector<uint8_t> __tiTapeDetailsRecord(uint32_t status, const std::vector<msTapeActionStatus>& items);

// ---- Module pieces ----------------------------------------------------------------------------
// The catalog-system list (tidiscover.cpp).
void __tiScanInit();
void __tiScanDeinit();
// The module entries of this module into csModuleEntries, or out again.
void __tiEntriesSet(bool on);
void __tiStoreEntriesSet(bool on);
void __tiJobEntriesSet(bool on);
void __tiPolicyEntriesSet(bool on);
// The rotation settings' entries (part of the policy entries) and their
// queue of changes, emptied when the storage-server parts start.
void __tiRotationEntriesSet(bool on);
void __tiRotationSettingsInit();
void __tiAlertEntriesSet(bool on);
// The tape entries (titape.cpp), with those of the libraries
// (tilibrary.cpp) and the rotation bins (tirotbin.cpp).
void __tiTapeEntriesSet(bool on);
void __tiLibraryEntriesSet(bool on);
void __tiRotBinEntriesSet(bool on);
// The disaster-recovery entries (tidr.cpp), and what policy services call
// when the recovery they started ends (tidrdone.cpp).
void __tiDREntriesSet(bool on);
void __tiDRCompleteFunc(BOOLEAN success, uint32_t context);
// The media set and the tape-system status, taken when the storage-server
// parts start.
void __tiMediaInit();
// Another session that holds the library open: its user and its
// partner's dotted address ("???" for both when they cannot be read).
bool __tiLibraryHolderFind(const __tiClientStateStruct* asking, uint32_t jukebox, std::u16string& user,
                           std::u16string& address);
// Resumes what the gone client `client` left paused and closes what it
// left open.
void __tiOpenLibrariesRelease(const std::vector<__tiLibOpenInfo>& libraries, uintptr_t client);
// Takes a record's open libraries off it and releases them on a work item
// (the caller holds the client mutex).
void __tiOpenLibrariesReleaseLater(__tiClientStateStruct* record);
// One slot of csModuleEntries: a slot a test build of the service filled
// before start-up keeps its stand-in; at shutdown only this module's own
// entries come out.
template <class F>
void tiEntrySet(F& slot, F entry, bool on) {
    if (on && slot == nullptr) slot = entry;
    if (!on && slot == entry) slot = nullptr;
}
// Commits the record database at once and waits for it (the calling
// thread's changes are all ended here): what an administrator changed is
// on disk before the success is answered.
void tiChangeCommit();
// An entry that changes the server's configuration, as the entry to set:
// the entry, then its change committed before the reply.
template <auto Entry>
struct tiCommitted;
template <class R, class... A, R (*Entry)(A...)>
struct tiCommitted<Entry> {
    static R call(A... a) {
        if constexpr (std::is_void_v<R>) {
            Entry(a...);
            tiChangeCommit();
        } else {
            R r = Entry(a...);
            tiChangeCommit();
            return r;
        }
    }
};
// The session's user as domain\user.
std::u16string tiUserName(KRcsHandle session);
// Records a change an administrator made in the server's status log, the
// user attached.
void tiChangeRecord(const std::u16string& user, uint32_t status);

// Prints on "Rumbold Interface" at the given verbosity or above.
template <class... A>
void tiPrint(uint32_t level, std::u16string_view format, const A&... args) {
    if (__tiGlobal.tiScreen && piciVolumeLevelGet() >= level) piciPrintf(__tiGlobal.tiScreen, format, args...);
}
void tiErrorPrint(const char16_t* prefix, uint32_t code);
inline uintptr_t tiAddr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
