// Internals of the synchronization manager shared by its sources and its
// tests: the module state, the stage work lists and their entries, the
// stage thread loop and the error report.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/ru/ruqm.h"
#include "service/sm/sm.h"
#include "service/store/sf/sfrec.h"
#include "service/tm/tm.h"

enum _smWaterfallStage : uint32_t {
    _smContainerWalkStage = 1,
    _smContainerToObjectStage = 2,
    _smObjectAnalysisStage = 3,
    _smObjectToRegionStage = 4,
    _smRegionAnalysisStage = 5,
    _smMaxStagePlusOne = 6,
};

enum _smListEntryType : uint32_t {
    _smListEntryWork = 1,
    _smListShutdown = 2,
    _smListEntryLast = 3,  // stage 1: the container walk has queued its last container
};

enum : uint32_t {
    smErrorCleanup = 0x902E2407,  // a shutdown entry, a cancelled task, an earlier synchronization
    smErrorContainerProcess = 0x902E2406,
    smErrorContainerAnalysis = 0x902E2408,
    smErrorObjectAnalysis = 0x902E2409,
    smErrorObjectToRegion = 0x902E240A,
    smErrorOwnCode = 0x902E2418,
    smErrorRegionAnalysis = 0x902E2413,
    smErrorContainerUnchanged = 0x902E2415,
    smStatusPercent = 0x982E2401,
    smStatusTimeToCompletion = 0x982E2402,
    smStatusElapsed = 0x982E2403,
    smStatusObjectsScanned = 0x982E2404,
    smStatusEnd = 0x982E2412,
};

// One entry of a stage's work list. Entries of stages 1 and 2 carry their
// container's data behind the fixed part, in the same list record.
struct _smListEntry {
    uint32_t EntryType;  // _smListEntryType
    KRtmTaskIDStruct TaskID;
    uint32_t PartnerIPAddress;  // the "machine" the scheduler spreads over
    __tmpmPolicySpec TaskMemory;  // stages 1 and 2
    uint32_t PolicyInstance;
    uint32_t EntrySequenceCount;
    union {
        struct {
            sfFindResults* Container;
        } ContainerWalk;
        struct {
            uint32_t SourceContainerID;
            uint32_t SourceChecksum;
            KRsfStorePath Container;
        } ContainerToObject;
        struct {
            uint32_t SourceContainerID;
            uint32_t DestinationContainerID;
            KRruqmQCacheHandle DestinationContainer;
        } ObjectAnalysis;
        struct {
            uint32_t SrcContainerID;
            uint32_t SrcObjectID;
            uint32_t DestContainerID;
            uint32_t DestObjectID;
        } ObjectToRegion;
        struct {
            uint32_t ContainerID;
            uint32_t ObjectID;
            KRsfORDA RegionArray;
        } RegionAnalysis;
    } U;
};

struct _smThreadJob {
    uint32_t Machine;  // 0 with JobID 0: idle
    uint32_t JobID;
};

// One stage's resources.
struct _smStage {
    __piciScreenHandle PiciScreen;
    __gslListHandle List;  // synchronized
    __pismMutex UnlinkMutex;
    uint32_t ThreadsToStart;
    uint32_t ThreadsRunning;  // atomic
    _smThreadJob* ThreadJobs;  // ThreadsToStart elements
    uint32_t ListMaxSize;      // stages 1, 2 and 4
    uint32_t QueueDelay;       // stages 1 and 3, ms
    __piciScreenHandle QDumpScreen;
    __pismMutex QDumpScreenMutex;
};

struct _smGlobalsStruct {
    __tmpmPolicySpec LastStartedPolicy;
    __piciScreenHandle PiciScreen;
    uint32_t TestThreadDelay;  // ms
    BOOLEAN ShuttingDown;
    BOOLEAN QCacheAlwaysSort;
    BOOLEAN SourceResourcesCreated;
    BOOLEAN TargetResourcesCreated;
    __pismMutex SourceResourcesCreationMutex;
    __pismMutex TargetResourcesCreationMutex;
    __pismMutex PolicyReferenceCountMutex;
    uint32_t ActiveWaterfalls;
    uint32_t LastPolicyInstance;
    uint32_t WorkToDoTmErrorThreads;
    uint32_t SyncCompleteThreads;  // completions the work manager could not take
    uint32_t NumberOfProcessors;
    uint32_t RescheduleSleepTime;  // ms
    __pismEvent RescheduleEvent;
    BOOLEAN UseChangeTime;
    BOOLEAN ErrorInjectArray[13];  // by _smTestErrorSource
    uint32_t ErrorToInject;
    BOOLEAN PrescanSendStatsToUI;
    uint32_t StatsRefreshPeriod;  // s; 0: no monitor at each start
    _smStage Stages[_smMaxStagePlusOne];  // element 0 unused
    __pismEvent ContainerListNotFullEvent;
    KRsfStorePath DummyStorePath;
    __piciScreenHandle DifferencePiciScreen;
    uint64_t MinSizeForRegionAnalysis;
    uint64_t MaxPerCentChangeForRegionAnalysis;
    BOOLEAN AlwaysDoRegionAnalysis;
    BOOLEAN NeverDoRegionAnalysis;
};
extern _smGlobalsStruct _smGlobals;

enum _smTestErrorSource : uint32_t {
    _smContainerWalkErrorSrc1 = 0,
    _smContainerWalkErrorSrc2,
    _smContainerProcessThreadErrorSrc,
    _smContainerProcessThreadErrorSrc1,
    _smContainerAnalysisThreadErrorSrc,
    _smContainerAnalysisThreadErrorSrc1,
    _smObjectAnalysisThreadErrorSrc1,
    _smObjectAnalysisThreadErrorSrc2,
    _smObjectToRegionThreadErrorSrc,
    _smRegionAnalysisThreadErrorSrc,
    _smPrescanThreadErrorSrc1,
    _smPrescanThreadErrorSrc2,
    _smPreScanWalkErrorSrc,
    _smErrorSrcMax,
};
// Throws ErrorToInject once when the hook `source` is armed.
void _smErrorInject(_smTestErrorSource source);

template <class T>
std::atomic_ref<T> smAt(T& field) {
    return std::atomic_ref<T>(field);
}
inline uintptr_t smAddr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Traces on a screen at a verbosity level (0: always).
template <class... A>
void smTrace(__piciScreenHandle screen, uint32_t level, std::u16string_view format, const A&... args) {
    if (screen && piciVolumeLevelGet() >= level) piciPrintf(screen, format, args...);
}
template <class... A>
void smTrace(uint32_t level, std::u16string_view format, const A&... args) {
    smTrace(_smGlobals.PiciScreen, level, format, args...);
}

__tmpmPolicySpec smSpecOf(_smPolicySpecMemory* memory);
inline _smPolicySpecMemory* smMemoryOf(__tmpmPolicySpec spec) { return &spec->ComponentMemory.Replication.SyncMemory; }
inline bool smCancelling(__tmpmPolicySpec spec) {
    return smAt(spec->CurrentStatus).load() == tmpmPolicyStatusCanceling;
}
inline bool smIsSource(__tmpmPolicySpec spec) { return spec->ComponentMemory.Replication.SourceMachine != FALSE; }

// Starting each side's stages with its first task.
void smInitSource();
void smInitTarget();
void smDeinitSource();
void smDeinitTarget();
void _smRescheduleEventSet();

// Finds the task and takes a reference on it (under the reference count
// mutex); 0x902E2407 when it is cancelling.
__tmpmPolicySpec smTaskReference(const KRtmTaskIDStruct* task);
void smTaskDereference(__tmpmPolicySpec spec);

// The length of the target's data stream, as its QCache gave it, of each
// object a source task offered to region analysis: with it the region
// analysis sends of the target's last, partial region only the bytes the
// target does not hold.
struct smRegionTargets {
    std::mutex Mutex;
    std::unordered_map<uint64_t, uint64_t> Lengths;  // (container << 32 | object) -> length
};
void smRegionTargetRemember(__tmpmPolicySpec spec, uint32_t container, uint32_t object, uint64_t length);
// The remembered length, forgotten now; sfLengthUnknown when there is none.
uint64_t smRegionTargetTake(__tmpmPolicySpec spec, uint32_t container, uint32_t object);

// --- Work lists -----------------------------------------------------------------
_smListEntry* _smListEntryGet(uint32_t stage, uint32_t thread, __tmpmPolicySpec* task, _smPolicySpecMemory** memory,
                              KRruqmQCacheHandle* qcache);
void _smMarkThreadDone(uint32_t stage, uint32_t thread);
void _smListCannedMessageAdd(__gslListHandle list, uint32_t entryType);
void _smWorkListDump(__gslListHandle list, _smListEntry* entry, uint32_t stage, BOOLEAN wholeList, uint32_t threads,
                     const _smThreadJob* jobs);
// A work entry for a stage (and the bytes behind it for stages 1 and 2).
_smListEntry* smListEntryMake(uint32_t stage, uint32_t entryType, __tmpmPolicySpec spec, uint32_t partnerAddress,
                              const void* data, uint16_t dataSize);
// Frees an entry taken out of stage `stage`'s list, with the received
// QCache or ORDA it may still carry.
void smListEntryRelease(uint32_t stage, _smListEntry* entry);

// What one pass of a stage thread holds.
struct _smStagePass {
    uint32_t Stage;
    uint32_t Thread;
    _smListEntry* Entry;
    __tmpmPolicySpec Task;
    _smPolicySpecMemory* Memory;
    KRruqmQCacheHandle QCache;  // stages 1 and 2; cleared when the work keeps it
    bool UnlinkHeld;            // stage 1; cleared when the work releases it
};
// A stage's work on one entry (the stages themselves fill these in).
typedef void (*_smStageWorkFunc)(_smStagePass& pass);
void _smStageWorkSet(uint32_t stage, _smStageWorkFunc work);
_smStageWorkFunc _smStageWorkGet(uint32_t stage);
void _smStageThread(uint32_t stage, uint32_t thread);
// Files a stage-1 QCache in the task's list (a "last" entry marks the
// last one) and lets go of the stage's unlink mutex.
void smContainerQCacheFile(_smStagePass& pass);
// The body of "__smContainerWalkThread" (the stages fill it in).
void _smContainerWalkBodySet(void (*body)(__tmpmPolicySpec spec));

// --- Errors and completion ---------------------------------------------------------
void _smError(const char16_t* text, uint32_t code, uint32_t reportCode, const KRtmTaskIDStruct* task,
              __gseaInfo* errorInfo, __piciScreenHandle screen);
void _smQCacheFreeFunc(KRruqmQCacheHandle qcache);
// The running statuses of the task's job.
void smStatusRecord(__tmpmPolicySpec spec, uint32_t code, KRgseaFieldID field, uint64_t value);
void smStatusRemove(__tmpmPolicySpec spec, uint32_t code);
// An object the synchronization leaves out for good (`code`, with the
// error information naming it): a status of the task's job with its alert,
// no error of the task.
void smObjectLeftOut(__tmpmPolicySpec spec, uint32_t code, __gseaInfo* errorInfo);
// The task's store operations that the pipeline calls (empty slot: none).
void smStoreSynchronizationComplete(__tmpmPolicySpec spec);
void smStoreTransferObject(__tmpmPolicySpec spec, KRsfStorePath path);
// The task's full-file transfers cancelled (the communications hook).
void smFullFilesTaskCancel(__tmpmPolicySpec spec);

// --- Statistics -------------------------------------------------------------------------
void _smStatsMonitorStart(__tmpmPolicySpec spec, uint32_t period);
// 100 ns units since 1601 from the real-time clock.
pidtFILETIME smNow();

void smCommandRegister();
