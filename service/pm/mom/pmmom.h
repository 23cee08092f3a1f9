// The modified-object manager: the list of changed Holdfast objects that
// each Holdfast store task keeps, their aging, and the operations through
// which tape protection takes them to tape.
//
// The task memory lives inside the task's policy specification, which is
// zero-filled memory: it holds plain values and handles only.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;
struct __gshHandleStruct;
struct __gsfrHandleStruct;
struct __pmmomIdQueue;      // an ordered queue of list elements (pmmom_internal.h)
struct __pmmomTaskLocks;    // the task memory's locks (pmmom_internal.h)

enum _pmmomItemStatus : int32_t {
    _pmmomStatusError = -1,
    _pmmomStatusObjectAge = 0,
    _pmmomStatusPendingActive = 1,
    _pmmomStatusPendingOffsite = 2,
    _pmmomStatusObjectComplete = 3,
    _pmmomStatusObjectCancelled = 4,
};

enum _pmmomItemEvent : uint32_t {
    _pmmomEventObjectChanged = 0,
    _pmmomEventObjectAged = 1,
    _pmmomEventOnActiveTape = 2,
    _pmmomEventOnOffsiteTape = 3,
    _pmmomEventObjectCancelled = 4,
};

// Error codes of the module.
enum : uint32_t {
    pmmomErrorObjectNotFound = 0x90342C01,
    pmmomErrorEventNotAllowed = 0x90342C02,
    pmmomErrorGroupInstance = 0x90342C03,
    pmmomErrorNotGrouped = 0x90342C04,
    pmmomErrorEndOfMediaTwice = 0x90342C05,
};

constexpr uint32_t pmmomNoStamp = 0xFFFFFFFF;

struct __pmmomNonGroupedMemory {
    __pmmomIdQueue* PendingQueue;
    __pmmomIdQueue* AccelerateQueue;
    pidtTime SyncStartTime;
    BOOLEAN TaskPaused;
};

struct __pmmomGroupedMemory {
    BOOLEAN InstanceUpdated;
    BOOLEAN PolicyPaused;
    BOOLEAN ValidateCalled;
    BOOLEAN TransactionallySafe;
    BOOLEAN CallbackCalled;
    BOOLEAN BeingProcessed;
    BOOLEAN InitSentToOffsite;
    uint32_t QueuedToActive;
    _pmmomItemStatus GroupStatus;
    uint32_t InstanceNumber;
    uint32_t ProcessedInstance;
    uint32_t InteruptedInstance;
    uint32_t ReferenceCount;
    uint32_t InstanceStamp;
    uint32_t ToBeStoredInstanceStamp;
    uint64_t LastModifiedTime;
    uint64_t ActiveCommitTime;
    uint64_t OffsiteCommitTime;
};

struct __pmmomTaskMemory {
    BOOLEAN Initialized;
    BOOLEAN ReplicationTaskRunning;
    BOOLEAN ShutDown;
    BOOLEAN Grouped;
    BOOLEAN SyncComplete;
    uint64_t NextModificationCheckTime;
    // The task's deadline after a change (its hoursBetweenCommit, else the
    // module's default), fixed when the memory is made.
    uint64_t ActiveTapeInterval;
    __gshHandleStruct* ModifiedObjectListIndex;
    __gsfrHandleStruct* ModifiedObjectList;
    __pmmomTaskLocks* Locks;  // TaskMemoryLock, TaskMutex, QueueMutex
    union {
        __pmmomNonGroupedMemory NonGrouped;
        __pmmomGroupedMemory Grouped;
    } U;
};

// Row "pm" runs these.
void pmmomInitialize();
void pmmomDeinitialize();
// Through pmTaskMemoryInitialize / pmTaskMemoryDeinitialize (pm.h).
void pmmomTaskMemoryInitialize(__pmmomTaskMemory* memory);
void pmmomTaskMemoryDeinitialize(__pmmomTaskMemory* memory);

void pmmomTaskCreateNotify(__tmpmPolicySpecStruct* spec);
void pmmomTaskEventNotify(KRtmTaskID holdfastTask, uint32_t event /* tmReplicationTaskEvent */);
void pmmomTaskMemoryCancel(__tmpmPolicySpecStruct* spec);
// TRUE when the task's modified-object list holds no objects.
BOOLEAN pmmomTaskMOLEmpty(KRtmTaskID holdfastTask);
// TRUE when some task's modified-object list holds the object.
BOOLEAN pmmomObjectListed(uint32_t catalogNumber, uint32_t recordNumber);
// A grouped task reached a transaction-safe point at catalog instance
// `stamp`; `taskParameters` are the replication task's creation parameters
// (tmpmCreatePolicyParmsStruct), whose associated task is the Holdfast one.
void pmmomTaskXActionSafe(const void* taskParameters, uint32_t stamp);
// A Holdfast object reached a transaction-safe point at `stamp`; `task`
// is its policy's task (or null).
void pmmomObjectXActionSafe(uint32_t catalogNumber, uint32_t recordNumber, KRtmTaskID task, uint32_t stamp);
