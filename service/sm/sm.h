// The synchronization manager: the five-stage pipeline that brings a
// replica into step with its source, as the task manager, the journal code,
// the registry protection and the message manager call it, and the task's
// part of its policy specification (its synchronization memory and
// statistics).
#pragma once

#include <cstdint>

#include "base/gs/gsl.h"
#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/cs/csrecords.h"

struct __tmpmPolicySpecStruct;
struct KRcsHandleStruct;
struct smRegionTargets;

enum _smActivityStateEnum : uint32_t {
    _smActivityStateNotStarted = 0,
    _smActivityStateRunning = 1,
    _smActivityStateDone = 2,
};
typedef _smActivityStateEnum _smActivityState;

struct _smStageStats {
    uint32_t ObjectsProcessed;
    uint64_t BytesProcessed;
};

// A source task's figures. Several threads add to them at once: every
// field is read and changed atomically (std::atomic_ref).
struct _smStatsStruct {
    uint32_t WaterfallState;  // _smActivityState
    uint32_t FirstEstimatedObjectsToProcess;
    uint64_t FirstEstimatedBytesToProcess;
    uint32_t SecondEstimatedObjectsToProcess;
    uint64_t SecondEstimatedBytesToProcess;
    uint32_t ChangedObjectsProcessed;
    uint64_t ChangedBytesProcessed;
    uint32_t UnchangedObjectsProcessed;
    uint64_t UnchangedBytesProcessed;
    uint64_t BytesTransferred;
    pidtFILETIME PreScanBeginTime;
    pidtFILETIME PreScanEndTime;
    uint32_t PreScanElapsedTime;
    uint32_t PreScanState;  // _smActivityState
    pidtFILETIME SyncBeginTime;
    pidtFILETIME SyncEndTime;
    uint32_t SyncElapsedTime;                // seconds
    uint32_t SyncElapsedRecorded;            // the last elapsed time recorded as a status, plus one (0: none)
    uint32_t SyncEstimatedTimeToCompletion;  // seconds
    int32_t SyncPercentComplete;
    uint32_t ContainerWalkState;  // _smActivityState
    int32_t SyncPercentCompleteFromObjects;
    int32_t SyncPercentCompleteFromBytes;
    _smStageStats ContainerWalk;
    _smStageStats ContainetToObject;
    _smStageStats ObjectAnalysis;
    _smStageStats ObjectToRegion;
    _smStageStats RegionAnalysis;
    __piciScreenHandle StatScreen;
    uint32_t StatRefreshPeriod;  // seconds
    BOOLEAN StatShutdown;
};

// The pipeline's part of a task's policy specification; all zero until it
// is initialised (and for a restore kind, whose memory never is).
struct _smPolicySpecMemory {
    uint32_t PolicyReferenceCount;  // threads working on the task now
    uint32_t PolicyInstance;
    _smStatsStruct Statistics;
    BOOLEAN PreScanRunning;
    BOOLEAN TotalInfoGotten;
    __gslListHandle QCacheList;  // KRruqmQCacheHandle records, under QCacheMutex
    __pismMutex QCacheMutex;
    BOOLEAN LastQCacheAllocated;
    uint32_t ContainerProcessToDoSeq;
    uint32_t ContainerProcessDoneSeq;
    uint32_t ContainerProcessInProcess;
    uint32_t ContainerToObjectToDoSeq;
    uint32_t ContainerToObjectDoneSeq;
    uint32_t ContainerToObjectInProcess;
    __gslListHandle ContextList;  // source: running QCache transfers
    __pismMutex QCacheEntryMutex;
    BOOLEAN WaterfallActive;  // started and not yet stopped or cancelled
    // Source: what the target's listing said of each object offered to
    // region analysis. Owned here, made and freed with the memory (the
    // specification is zeroed storage, so it is held by pointer).
    smRegionTargets* RegionTargets;
};

// The statistics events.
enum _smDataStatEnum : uint32_t {
    smStatCallbackFOT = 0,
    smStatContainerDoesNotExist = 1,
    smStatContainerUnchanged = 2,
    smStatContainerProcessThread = 3,
    smStatObjectAnalysisThreadFOT = 4,
    smStatObjectAnalysisThreadOTR = 5,
    smStatObjectAnalysisThreadObjMatch = 6,
    smStatObjectAnalysisThreadObjDel = 7,
    smStatPolicyMemInitialize = 8,
    smStatPreScanWalk = 9,
    smStatRegionAnalysisThreadQueue = 10,
    smStatRegionAnalysisThreadProcess1 = 11,
    smStatRegionAnalysisThreadProcess2 = 12,
    smStatRegionAnalysisThreadFOT = 13,
    smStatContainerWalkBegin = 14,
    smStatContainerWalkDone = 15,
    smStatPreScanBegin = 16,
    smStatPreScanDone = 17,
    smStatSyncBegin = 18,
    smStatSyncDone = 19,
    smStatGetLastRunInfo = 20,
};
typedef _smDataStatEnum _smDataStat;

// Row "sm" of the module table.
void smInit();
void smDeinit();

// Called by the policy specification's creation and destruction.
void smPolicyMemInitialize(_smPolicySpecMemory* memory, BOOLEAN sourceMachine);
void smPolicyMemDeinitialize(_smPolicySpecMemory* memory, BOOLEAN sourceMachine);
// Source only: starts the task's container walk.
void smSyncStart(__tmpmPolicySpecStruct* spec);
void smSyncStop(__tmpmPolicySpecStruct* spec);
// Returns once no thread works on the task any more.
void smSyncCancel(__tmpmPolicySpecStruct* spec);

// Bytes of the synchronization journal sent for the task.
void smSyncBytesSentAdd(__tmpmPolicySpecStruct* spec, uint32_t bytes);
// The registry protection finished a synchronization of its own.
void smRegProtectSyncDone(__tmpmPolicySpecStruct* spec);
void _smStatUpdate(__tmpmPolicySpecStruct* spec, _smDataStat stat, uint32_t objects, uint64_t bytes);

// The handlers of the message manager's four message types, each with the
// task's identity on this server.
void smContainerUnchanged(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);
void smObjectUnchanged(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);
void smObjectDeleted(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);
void smRequestObjectTransfer(const KRtmTaskIDStruct* task, uint32_t container, uint32_t object);

// Tests: the communications calls the pipeline makes, in the place of the
// file-transfer channel's (none: the channel's own).
struct smCommHooksStruct {
    // Cancels the task's queued full-file transfers on its partner session.
    void (*FullFilesTaskCancel)(KRcsHandleStruct* partner, const KRtmTaskIDStruct* task);
};
void smCommHooksSet(const smCommHooksStruct* hooks);
