// The modified-object manager inside: its globals, the list element, the
// operations tape protection and the tape queue thread use, and the calls
// the module makes of tape protection and of suspect objects.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/pi/pici.h"
#include "service/cm/cm.h"
#include "service/ms/q/msq.h"
#include "service/pm/mom/pmmom.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao.h"

struct __pmmomMOLElement;

// An ordered queue of a non-grouped task's list elements whose membership
// test and removal do not walk it: each element keeps its place in the
// queue, removal leaves a hole, compacted away once holes are half of it.
// Used under the task's QueueMutex, which an element's removal from the
// list takes too: a queued element stays valid while the mutex is held.
struct __pmmomIdQueue {
    // The element's place kept for this queue (QueueSlot).
    enum Kind : uint32_t { Pending = 0, Accelerate = 1 };
    explicit __pmmomIdQueue(Kind kind) : Which(kind) { Items.reserve(5000); }
    const Kind Which;
    std::vector<__pmmomMOLElement*> Items;  // null: a hole
    size_t Count = 0;
    size_t Holes = 0;

    bool has(const __pmmomMOLElement& element) const;
    size_t size() const { return Count; }
    bool empty() const { return Count == 0; }
    // Appends the element when it is not queued yet.
    void add(__pmmomMOLElement* element);
    // Takes the element out when queued.
    void remove(__pmmomMOLElement* element);
    void clear();
};

struct __pmmomTaskLocks {
    std::shared_mutex TaskMemoryLock;
    std::recursive_mutex TaskMutex;
    std::recursive_mutex QueueMutex;
};

struct __pmmomNonGroupedElement {
    _pmmomItemStatus Status;
    uint32_t InstanceNumber;
    uint32_t ReferenceCount;
    uint32_t PendingLocks;
    uint32_t InstanceStamp;
    uint64_t LastModifiedTime;
    uint64_t ActiveCommitTime;
    uint64_t OffsiteCommitTime;
    pidtTime SyncStartTime;
    BOOLEAN Suspect;
    pthread_mutex_t ObjectMutex;  // recursive for its owner
    uint32_t QueueSlot[2];        // place + 1 in the pending and accelerate queues; 0: not queued
};

struct __pmmomGroupedElement {
    void* VMObjectHandle;
    uint32_t ConfirmationNumber;
    BOOLEAN ObjectReachedEOM;
    BOOLEAN ActiveCommitted;
    uint32_t ActiveInstance;
    uint64_t PreviousFileSize;
    uint64_t CurrentFileSize;
    msFileStampStruct TapeLocation;  // Tape 0: not written in the current pass
};

// A record of the task's pool. The catalog id is the element's key in the
// index; it is kept here too so that walks of the pool can name it.
struct __pmmomMOLElement {
    BOOLEAN ObjBeingProcessed;
    BOOLEAN Renamed;
    BOOLEAN NoCache;
    __cmCatalogID CatalogID;
    union {
        __pmmomNonGroupedElement NonGrouped;
        __pmmomGroupedElement Grouped;
    } U;
};

struct __pmmomGlobalStruct {
    BOOLEAN ShuttingDown;
    BOOLEAN TapeQueueThreadRunning;
    BOOLEAN SuspectThreadRunning;
    BOOLEAN InitialSyncHighWater;
    uint64_t ThreadDelayInterval;
    uint64_t ModificationCheckInterval;
    uint64_t DefaultCommitInterval;
    uint64_t DefaultMaxActiveTapeInterval;
    uint64_t DefaultMaxGroupActiveTapeInterval;
    uint64_t DefaultMaxOffsiteTapeInterval;
    uint64_t GroupCancelDelay;
    __piciScreenHandle DebugScreen;
    uint32_t MaxMOLObjects;
    uint32_t RestartPercent;
    BOOLEAN ObjectNotFoundAssert;
    // Task memories made and not yet undone (atomic): with one, no other
    // task's list can hold an object.
    uint32_t MemoriesInitialized;
    void* SuspectDSHandle;
    std::mutex* SuspectMutex;
    uint32_t* MOLObjects;
    uint32_t* VMResTics;
    uint32_t* VMOpenTicsOn;
    uint32_t* VMOpenTicsOff;
    uint32_t* VMCatGetTicsOn;
    uint32_t* VMCatGetTicsOff;
    uint32_t* SFOpenTicsOn;
    uint32_t* SFOpenTicsOff;
    uint32_t* SFReadTicsOn;
    uint32_t* SFReadTicsOff;
    uint32_t* SFCloseTics;
    uint32_t* PMResTics;
    uint32_t* MSAddTics;
    uint32_t* VMToBeStoredTicsOn;
    uint32_t* VMToBeStoredTicsOff;
    uint32_t* PMSuspectTics;
};
extern __pmmomGlobalStruct __pmmomGlobal;

// The module's clock: milliseconds, monotonic.
uint64_t __pmmomNow();
// Reads the "ModifiedObjectManager" settings and takes the counters
// (start-up; tests call it to run without the thread).
void __pmmomSettingsRead();

inline uint64_t __pmmomKey(__cmCatalogID id) {
    return uint64_t(id.CatalogNumber) | uint64_t(id.RecordNumber) << 32;
}
inline __cmCatalogID __pmmomId(uint64_t key) { return {uint32_t(key), uint32_t(key >> 32)}; }

// Prints on the module's screen when the console's verbosity reaches `level`.
void __pmmomPrint(uint32_t level, std::u16string_view text);
template <class... A>
void __pmmomLog(uint32_t level, std::u16string_view format, const A&... args) {
    if (piciVolumeLevelGet() < level) return;
    __pmmomPrint(level, kr::format(format, args...));
}

// A task's memory, its policy specification held against destruction for
// as long as this lives; empty when the task has none (no specification, a
// restore kind, or a memory not made).
class __pmmomTaskHold {
public:
    explicit __pmmomTaskHold(KRtmTaskID task);
    ~__pmmomTaskHold();
    __pmmomTaskHold(const __pmmomTaskHold&) = delete;
    __pmmomTaskHold& operator=(const __pmmomTaskHold&) = delete;
    __pmmomTaskMemory* memory() const { return memory_; }
    __tmpmPolicySpec spec() const { return spec_; }
    explicit operator bool() const { return memory_ != nullptr; }

private:
    __tmpmPolicySpec spec_ = nullptr;
    __pmmomTaskMemory* memory_ = nullptr;
};

__pmmomTaskMemory* __pmmomMemoryOf(__tmpmPolicySpec spec);
__tmpmPolicySpec __pmmomSpecOf(__pmmomTaskMemory* memory);
// Counts the elements of a task's list (the index's key count).
uint32_t __pmmomMOLCount(__pmmomTaskMemory* memory);
// TRUE for a Holdfast store task that keeps a list (not a restore kind).
BOOLEAN __pmmomKeepsList(__tmpmPolicySpec spec);

// The new status after `event`; throws 0x90342c02 where the table forbids.
_pmmomItemStatus __pmmomTransition(_pmmomItemStatus status, _pmmomItemEvent event);

// The list itself (pmmomlist.cpp).
// `now`: the module's clock as the element is added (its first times).
__pmmomMOLElement* __pmmomMOLElementAdd(__pmmomTaskMemory* memory, __cmCatalogID id, uint64_t now);
__pmmomMOLElement* __pmmomMOLElementFind(__cmCatalogID id, __pmmomTaskMemory* memory);
// The element without taking its lock (the caller holds TaskMutex while it
// uses it).
__pmmomMOLElement* __pmmomMOLElementLookup(__pmmomTaskMemory* memory, __cmCatalogID id);
void __pmmomMOLElementRemove(__pmmomTaskMemory* memory, __cmCatalogID id);
void __pmmomElementLock(__pmmomMOLElement* element);
void __pmmomElementUnlock(__pmmomMOLElement* element);
// TRUE while another thread has the element locked (with TaskMutex held,
// nobody new gets to it meanwhile).
bool __pmmomElementHeld(__pmmomMOLElement* element);
__pmmomMOLElement* __pmmomMOLScanFirst(__pmmomTaskMemory* memory);
__pmmomMOLElement* __pmmomMOLScanNext(__pmmomMOLElement* element, __pmmomTaskMemory* memory);
void __pmmomMOLFree(__pmmomTaskMemory* memory);
void __pmmomMOLCreate(__pmmomTaskMemory* memory);

// The queues take an element of the list, with QueueMutex held from its
// look-up on.
enum __pmmomQueueActionType : uint32_t { __pmmomQueueAdd = 1, __pmmomQueueDelete = 2 };
void __pmmomPendingQueueUpdate(__pmmomTaskMemory* memory, __pmmomMOLElement* element, __pmmomQueueActionType action);
void __pmmomAccelerateQueueUpdate(__pmmomTaskMemory* memory, __pmmomMOLElement* element,
                                  __pmmomQueueActionType action);

// Notification, claims and owners (pmmomnotify.cpp).
void __pmmomObjectNotify(void* context, uint32_t catalogNumber, uint32_t recordNumber, KRtmTaskID task,
                         vmObjectNotifyType type);
// The task (other than `except`) whose list holds the object; FALSE when none.
BOOLEAN __pmmomObjectOwnerFind(__cmCatalogID id, KRtmTaskID except, KRtmTaskIDStruct* owner);
void __pmmomObjectClaim(KRtmTaskID task, __cmCatalogID id);

// Used by tape protection and the tape queue thread (pmmomops.cpp).
__pmmomMOLElement* _pmmomObjectFind(KRtmTaskID task, __cmCatalogID id);
void _pmmomObjectUnlock(__pmmomMOLElement* element);
__pmmomMOLElement* _pmmomObjectReference(KRtmTaskID task, __cmCatalogID id, uint32_t* instanceNumber);
void _pmmomObjectRelease(KRtmTaskID task, __cmCatalogID id);
BOOLEAN _pmmomObjectInstanceCheck(KRtmTaskID task, __pmmomMOLElement* element, uint32_t instanceNumber);
_pmmomItemStatus _pmmomObjectStatusUpdate(KRtmTaskID task, __pmmomMOLElement* element, _pmmomItemEvent event);
_pmmomItemStatus _pmmomGroupStatusUpdate(KRtmTaskID task, _pmmomItemEvent event);
uint32_t _pmmomGroupReference(KRtmTaskID task);
void _pmmomGroupRelease(KRtmTaskID task, uint32_t instanceNumber);
BOOLEAN _pmmomGroupInstanceCheck(KRtmTaskID task, uint32_t instanceNumber);
__pmmomMOLElement* _pmmomMOLFirst(KRtmTaskID task);
__pmmomMOLElement* _pmmomMOLNext(KRtmTaskID task, __pmmomMOLElement* element);
__pmmomTaskMemory* _pmmomTaskLock(KRtmTaskID task);
void _pmmomTaskUnlock(KRtmTaskID task);
void _pmmomTaskMOLReset(KRtmTaskID task);

// The tape queue thread's pass at `passTime` (pmmomthread.cpp); the thread
// runs one per ThreadDelayInterval, tests run them on a test clock.
void __pmmomTapeQueuePass(uint64_t passTime);
void __pmmomTapeQueueThreadStart();

// Console commands (pmmomtest.cpp).
void pmmomCommandRegister();

// Tape protection and suspect objects, called from here.
void _pmtpObjectQueue(KRtmTaskID task, __cmCatalogID id, BOOLEAN isHighActive, uint32_t objectInstance);
void _pmtpGroupQueue(KRtmTaskID task, BOOLEAN isHighActive);
void _pmtpTaskRequestsRemove(KRtmTaskID task);
void _pmmomSuspectSyncComplete(KRtmTaskID task);
// Records a suspect active copy of the object at `stamp` (tape protection).
void _pmmomSuspectObjectAdd(uint32_t catalogNumber, uint32_t recordNumber, uint32_t taskWord, uint32_t stamp);

// Suspect objects (pmmomsc.cpp): the dataset "Suspect" opened, or created
// with its marks record, and the first update queued; the end waits for a
// running update and closes the dataset. Without it the adds and marks
// above do nothing.
void __pmmomSuspectObjectInit();
void __pmmomSuspectObjectDeinit();
// The sync-complete marks: 8 bytes each, task word then time.
std::vector<uint8_t> __pmmomSuspectSyncListGet();
// TRUE when a mark of the 20-byte suspect package's task is later than it.
BOOLEAN __pmmomSuspectSyncCheck(const std::vector<uint8_t>& marks, const void* suspect);
// The update (a work item): suspect instances still current at a later mark
// of their task become good; their records and the marks older than the
// update go.
void __pmmomSuspectObjectUpdateThread(void* parameter);
// Seconds from a completion to the update (10; tests that run the update
// themselves push it out of their way).
extern uint32_t __pmmomSuspectUpdateDelay;
