// The restore manager's own records: the controls, the restore object list
// (ROL) with its objects, statistics and transfer lists, the state
// machine's driver, the restore scans and the place choice. Only the files
// of service/rm include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "service/cm/cm.h"
#include "service/rm/rm.h"
#include "service/rm/rmro.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmvi.h"

// Error codes of the restore manager (facility 0x033).
inline constexpr uint32_t rmErrorScanNotListed = 0x90332B01, rmErrorStateNone = 0x90332B04,
                          rmErrorStateInvalid = 0x90332B05, rmErrorCancelled = 0x90332B06,
                          rmErrorNotComplete = 0x90332B08, rmErrorNothingToTransfer = 0x90332B09,
                          rmErrorNotInCache = 0x90332B0A, rmErrorBadLocation = 0x90332B0B,
                          rmErrorTapeNotAvailable = 0x90332B0C, rmErrorNoTapeLocation = 0x90332B18,
                          rmErrorNotAdded = 0x90332B19, rmErrorNoLocation = 0x90332B1A,
                          rmErrorTapeUnavailable = 0x90332B1B, rmErrorTapesNeeded = 0x90332B1C,
                          rmErrorTapesArrived = 0x90332B1D, rmErrorTapeCancelled = 0x90332B1F;
// Job statuses.
inline constexpr uint32_t rmStatusProgress = 0x98332B0E, rmStatusBytes = 0x98332B0F,
                          rmStatusBytesTapesNeeded = 0x98332B10, rmStatusTimeLeft = 0x98332B11,
                          rmStatusRate = 0x98332B12, rmStatusCurrent = 0x98332B13, rmStatusTapeNeeded = 0x98332B1E;
inline constexpr uint32_t rmErrorDuplicate = 0x90010C07;  // the object is in the list already
inline constexpr uint32_t rmTmCanceling = 0x90261B04;

// sfFindOptions of a cache scan, and what the transfer asks of one object.
inline constexpr uint32_t rmCacheScanOptions = 0x10944, rmIncludeDeleted = 0x200, rmTransferScanOptions = 0x840;
inline constexpr uint32_t rmRestoreKeepStructure = 0x10;  // restore flag: path below the volume kept

// A manual-reset event: set wakes every waiter, and stays set until reset.
class rmEvent {
public:
    explicit rmEvent(bool set) : set_(set) {}
    void set() {
        std::lock_guard g(m_);
        set_ = true;
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard g(m_);
        set_ = false;
    }
    bool isSet() {
        std::lock_guard g(m_);
        return set_;
    }
    void wait() {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return set_; });
    }
    bool waitFor(std::chrono::milliseconds d) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, d, [&] { return set_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_;
};

// The controls (section "Restore Manager"); the console changes them while
// the restore threads read them.
struct _rmGlobalStruct {
    __piciScreenHandle ScreenHandle = nullptr;
    std::atomic<uint32_t> ROLListObjectsInitial{1000}, ROLListObjectsIncrement{1000},
        ROLListObjectsMaximum{0xFFFFFFFF}, ROLTapeObjectLimit{7000};
    std::atomic<uint32_t> TapeRestoreEntriesInitial{5000}, TapeRestoreEntriesIncrement{5000},
        TapeRestoreEntriesMaximum{0xFFFFFFFF};
    std::atomic<uint32_t> ReserveTimeout{1};  // minutes
    std::atomic<bool> bAssertActive{true}, bStatsToUser{true}, bUseFOT{true}, bTapeBeforeDisk{false};
    std::atomic<bool> UpdateCacheSlotModTime{true};
};
_rmGlobalStruct& rmGlobals();
// Reads the settings into the controls (also what a test starts from).
void rmSettingsRead();

enum __rmroObjectState : uint32_t {
    __rmroRestoreStateNone = 0,
    __rmroRestoreStateInvalid = 1,
    __rmroRestoreStateNew = 2,
    __rmroRestoreStateTapeRestore = 3,
    __rmroRestoreStateTransfer = 4,
    __rmroRestoreStateComplete = 5,
};

struct _rmroObjectLocationStruct {
    vmStorageLocation Location;
    BOOLEAN Used;
};

// Called when an HSM restore's object completes: (context, cache slot, status).
typedef void (*rmroObjectCallback)(void* context, uint32_t slot, uint32_t status);

struct __rmroHSMRestoreListStruct;

struct _rmroROLObjectStruct {
    __rmroObjectState State = __rmroRestoreStateNone;
    __cmCatalogID CatalogID;
    vmStorageLocation Location;
    vmStorageLocation CacheLocation;
    cmInstanceStamp InstanceTime = 0;
    std::vector<_rmroObjectLocationStruct> TapeLocationList;
    uint32_t TapeLocationCurrent = 0;
    _rmroROLObjectStruct* NextToTransfer = nullptr;
    uint32_t HSMStatus = 0;
    void* ContextData = nullptr;
    rmroObjectCallback Callback = nullptr;
    bool bCacheTransferList = false, bCancelled = false, bNewCacheLocation = false;
    bool bCacheSending = false;  // taken from the cache list, its transfer not yet ended
    bool InUse = false;  // a record of the pool handed out
    uint32_t RequestId = 0;  // media services' name of its HSM tape request (0: none yet)
    KRsfStorePath PackagingPath = nullptr;  // the restore slot's file while the store writes it (the store keeps it)
};

struct __rmroTapeRestoreEntry {
    __cmCatalogID CatalogID;
    uint32_t InstanceTime;
};

struct _rmroStatsStruct {
    int32_t TotalObjects = 0, ObjectsCompleted = 0, ObjectsInROL = 0, StateNew = 0, StateTapeRestore = 0,
            StateTransfer = 0, StateDone = 0;
    uint64_t NetUtilBytes = 0, TotalBytes = 0, BytesTransferred = 0, CurrentTransferSize = 0,
             CurrentTransferBytes = 0;
    std::u16string CurrentTransfer;  // the object in transfer
    pidtTime StartTime = 0;
    // Objects handed to the store whose sends have not ended, oldest (the
    // one the sender is at) first: the bytes sent count towards it.
    struct SendingObject {
        const void* Key;
        uint64_t Size, Bytes;
    };
    std::deque<SendingObject> Sending;
};

// Statistics flags.
enum : uint32_t {
    rmStatTotal = 0x0001,
    rmStatCompleted = 0x0002,
    rmStatInROL = 0x0004,
    rmStatOutOfROL = 0x0008,
    rmStatNewIn = 0x0010,
    rmStatNewOut = 0x0020,
    rmStatTapeIn = 0x0040,
    rmStatTapeOut = 0x0080,
    rmStatTransferIn = 0x0100,
    rmStatTransferOut = 0x0200,
    rmStatDoneIn = 0x0400,
    rmStatDoneOut = 0x0800,
    rmStatBytes = 0x1000,
    rmStatCurrent = 0x4000,
    rmStatReport = 0x8000,
};

struct rmrtSend;
// Objects of one restore whose sends the store has taken and not ended:
// the file-transfer layer reads and sends the next while the receiver
// writes one, and the list holds no more handles or reservations than this.
constexpr int32_t rmrtSendWindow = 32;

struct _rmroROLStruct {
    KRtmTaskIDStruct TaskID{};
    _rmroTaskMemory* TaskMem = nullptr;
    __tmpmPolicySpec PolicySpec = nullptr;
    uint32_t JobType = 0;
    std::recursive_mutex ROLMutex;
    rmEvent ROLEmpty{true}, ProcessingDone{true}, CacheTransferDone{true};
    rmEvent TransferWake{false};  // an object was put on a transfer list, or the thread is to end
    rmEvent TransferEnded{false};  // the transfer thread has ended
    rmEvent TransferRunning{false};  // the transfer thread has begun (bTransferThread)
    std::deque<__rmroTapeRestoreEntry> TapeRestoreList;
    __rmroHSMRestoreListStruct* HSMRestoreList = nullptr;  // made by the first HSM restore
    std::mutex ROLStatsMutex;
    _rmroStatsStruct Stats;
    // The object pool: records stay where they are until the list goes.
    std::deque<_rmroROLObjectStruct> ROL;
    std::vector<_rmroROLObjectStruct*> FreeRecords;
    std::unordered_map<uint64_t, _rmroROLObjectStruct*> ByCatalogID;
    _rmroROLObjectStruct *CacheTransferHead = nullptr, *CacheTransferTail = nullptr;
    _rmroROLObjectStruct *TapeTransferHead = nullptr, *TapeTransferTail = nullptr;
    int32_t CacheSending = 0;  // cache-list objects the transfer thread holds (under ROLMutex)
    std::vector<uint16_t> NeededTapeList;
    uint32_t RequestId = 0;  // media services' name of its tape requests (0: none yet)
    std::mutex NetUtilMutex;  // the work item's handle and its rescheduling
    void* NetUtilWorkHandle = nullptr;
    pidtTime NetUtilLastUpdate = 0;
    uint32_t NetUtilFrequency = 3;
    uint32_t FindOptions = 0;
    std::atomic<bool> NetUtilThreadRunning{false}, NetUtilStop{false}, bAllObjects{true}, bShutdown{false},
        bTransferThread{false}, bCacheScanRunning{false};
    std::atomic<int32_t> TransferThreads{0};  // the transfer thread, started and not yet ended
    // Sends the store has taken and not yet ended (at most rmrtSendWindow),
    // and those that ended and wait for the transfer thread.
    std::mutex SendsMutex;
    int32_t SendsInFlight = 0;
    std::vector<rmrtSend*> SendsEnded;
};

// Screen output at a volume level above `above` (-1: always).
template <typename... A>
void rmPrint(int above, std::u16string_view format, const A&... args) {
    if (above < 0 || piciVolumeLevelGet() > uint32_t(above)) piciPrintf(rmGlobals().ScreenHandle, format, args...);
}
// An error printed with its label.
void rmErrorPrint(const char16_t* label, uint32_t code);
// An assertion breakpoint of the restore manager.
void rmAssert();
uint32_t rmAddress(const void* p);  // the low half of an address, as the dumps show it

// What the restore manager tells the job; the task manager by default.
struct rmReportHooksStruct {
    void (*Error)(KRtmTaskID task, uint32_t code, __gseaInfo* info);
    void (*StatusSet)(KRtmTaskID task, uint32_t code, BOOLEAN alert);
    // The policy specification of the task's associated task (the half that
    // talks to the server being restored).
    __tmpmPolicySpec (*AssociatedSpecGet)(KRtmTaskID task);
    // Takes a running status off the job's screen (none: nothing to take).
    void (*RunningDelete)(KRtmTaskID task, uint32_t code);
    // The task's own policy specification (HSM restores are asked by task).
    __tmpmPolicySpec (*PolicySpecGet)(KRtmTaskID task);
};
extern rmReportHooksStruct rmReportHooks;
// Reports `code` to the list's task, with the path as FileName when given.
void rmTaskError(_rmroROLStruct* rol, uint32_t code, const std::u16string& fileName = {});
std::u16string rmPathText(const KRsfStorePathStruct* path);

// ROL (rmrol.cpp).
_rmroROLStruct* _rmroROLCreate(_rmroTaskMemory* memory);
void _rmroROLDestroy(_rmroROLStruct* rol);
BOOLEAN rmroROLHandleLive(const void* rol);
// Dumps the list while it cannot go away; FALSE when it is not a live list.
BOOLEAN rmroROLHandleDumpIfLive(__piciScreenHandle screen, const void* rol);
_rmroROLObjectStruct* _rmroROLAdd(_rmroROLStruct* rol, uint32_t catalogNumber, uint32_t recordNumber,
                                  const vmStorageLocation& location, uint32_t instanceTime, bool cacheList,
                                  void* context, rmroObjectCallback callback);
void _rmroROLRemove(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
void _rmroROLCancel(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
void _rmroTransferListAdd(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
_rmroROLObjectStruct* _rmroTransferListGet(_rmroROLStruct* rol);
// No cache object is listed or still being sent.
bool rmroCacheTransferListEmpty(_rmroROLStruct* rol);
// The transfer of an object taken from the cache list has ended.
void _rmroCacheTransferEnd(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
int32_t rmroObjectsInROL(_rmroROLStruct* rol);
// Statistics (rmstats.cpp): `size` feeds 0x1000 and 0x4000, `name` 0x4000.
void _rmroStatsUpdate(_rmroROLStruct* rol, uint32_t flags, uint64_t size = 0, const std::u16string* name = nullptr);
void rmroBytesAdd(_rmroROLStruct* rol, uint64_t bytes);
// An object handed to the store (`key` names it) and the end of its send.
void rmroStatsSendBegin(_rmroROLStruct* rol, const void* key, uint64_t size);
void rmroStatsSendEnd(_rmroROLStruct* rol, const void* key);
void rmroXferRateStart(_rmroROLStruct* rol);
// Stops the work item and returns once it no longer runs.
void rmroXferRateStop(_rmroROLStruct* rol);
void __rmroRestoreXferRateUpdate(_rmroROLStruct* rol);
void rmroStatsDump(__piciScreenHandle screen, const char16_t* indent, _rmroROLStruct* rol);
void rmroROLObjectDump(__piciScreenHandle screen, _rmroROLObjectStruct* object);
const char16_t* rmroStateName(uint32_t state);

// State machine (rmsm.cpp).
struct __rmroStateTableEntry {
    __rmroObjectState State;
    const char16_t* StateName;
    uint32_t StateStatsFlagInto, StateStatsFlagOutof;
    void (*StateFunction)(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
    const char16_t* StateFunctionName;
    __rmroObjectState SuccessNextState, NotInCacheNextState, ErrorNextState;
};
void rmroStateNext(_rmroROLStruct* rol, _rmroROLObjectStruct* object, uint32_t result);
const __rmroStateTableEntry* rmroStateTableFind(uint32_t state);
void rmroStateDump(const char16_t* title, _rmroROLStruct* rol, _rmroROLObjectStruct* object);

// Scans (rmcs.cpp).
enum __rmcsScanType : uint32_t { rmcsScanTypeNONE = 0, rmcsScanTypeCACHE = 1, rmcsScanTypeTAPE = 2 };
struct _rmcsScanStruct;
typedef void (*rmcsScanCallback)(_rmcsScanStruct* scan, vmviScanObjectData* object);
struct _rmcsScanStruct {
    KRtmTaskIDStruct Task;
    __rmcsScanType ScanType;
    _rmroROLStruct* ROLHandle;
    __vmviScanHandle vmScan;
    rmcsScanCallback Callback;
};
void rmcsInitialize();
void rmcsDeinitialize();
_rmcsScanStruct* _rmcsScanCreate(__tmpmPolicySpec spec, __rmcsScanType type, rmcsScanCallback callback);
void _rmcsScanStart(_rmcsScanStruct* scan);
void _rmcsScanClose(_rmcsScanStruct* scan);
void _rmcsScanCancel(KRtmTaskID task);
void _rmcsScanValidate(_rmcsScanStruct* scan);
// The store path a restore scans: the original server's, or its registry.
KRsfStorePath rmcsRestorePathCreate(__tmpmPolicySpec spec, oqQualHandle* qualification);

// Place choice (rmloc.cpp).
BOOLEAN rmroLocationIsOnline(const vmStorageLocation& location);
BOOLEAN rmroLocationIsBetter(const vmStorageLocation* current, const vmStorageLocation& candidate);
// The best location of the scan's current instance (Type None when none).
vmStorageLocation rmroLocationBestFind(__vmviScanHandle scan, bool tapeOnly,
                                       std::vector<_rmroObjectLocationStruct>* list);
// Whether a tape is on line; none is until media services answer it.
extern BOOLEAN (*rmTapeOnlineCheck)(uint16_t tapeId);

// HSM restores (rmhsm.cpp; the requests are in rmro.h).
__rmroHSMRestoreListStruct* rmroHSMRestoreListCreate();
// Drains the list and frees it, with its restore object list.
void rmroHSMRestoreListDestroy(_rmroROLStruct* rol);
// Every entry given up: kept results give their slots back, restores in
// progress have their tape requests cancelled.
void rmroHSMRestoreListFlush(_rmroROLStruct* rol);
// The completion of every HSM restore object; the context is its entry.
void rmroHSMRestoreComplete(void* context, uint32_t slot, uint32_t status);

// Execution (rmexec.cpp) and transfer (rmrt.cpp).
_rmroTaskMemory* rmroTaskMemoryOf(__tmpmPolicySpec spec);
bool rmroCancelling(_rmroROLStruct* rol);
void __rmroRestoreExecuteThread(__tmpmPolicySpec spec);
void __rmroCacheScanObjectCallback(_rmcsScanStruct* scan, vmviScanObjectData* object);
void __rmroRestoreTapeList(_rmroROLStruct* rol);
void rmrtTransferThreadStart(_rmroROLStruct* rol);
void rmrtRestoreTransferThread(_rmroROLStruct* rol);
// TRUE when the object was handed to the store, whose send ends later
// (the transfer thread then drives it); FALSE when it has ended here.
bool rmrtRestoreTransfer(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
KRsfStorePath rmrtRestorePathBuild(_rmroROLStruct* rol, KRsfStorePath objectPath);
void rmrtTransferThreadWait(_rmroROLStruct* rol);
void rmrtRestoreComplete(_rmroROLStruct* rol);
// The tapes a restore job waits for (rmtr.cpp; under ROLMutex): the job
// is told of each, and when one arrives of the first ten still waited for.
void rmtrNeededTapeAdd(_rmroROLStruct* rol, uint16_t tape);
void rmtrNeededTapeRemove(_rmroROLStruct* rol, uint16_t tape);
// Reads from tape (rmtrreq.cpp): the object's request to media services
// and its callbacks. Each tape copy that fails is marked suspect and the
// next best one read; none left ends the object with 0x90332b0c.
struct msAFOStruct;
struct __msqElementQueueInfoStruct;
void rmtrTapeRequestSubmit(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
BOOLEAN rmtrRequestValidate(msAFOStruct* request, __msqElementQueueInfoStruct* queue);
void rmtrRequestProcess(msAFOStruct* request, void* data, uint32_t* status, uint32_t* action, void* running);
void rmtrRequestComplete(msAFOStruct* request, uint32_t status);
void rmtrTapeErrorRecovery(_rmroROLStruct* rol, _rmroROLObjectStruct* object, const vmStorageLocation& failed);
// Takes the list's restore requests out of media services' queues.
void rmtrRequestsRemove(_rmroROLStruct* rol);
// The Tape Restore step: the object's tape request.
void _rmtrStateTapeRestore(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
void _rmrtStateRestoreTransfer(_rmroROLStruct* rol, _rmroROLObjectStruct* object);
