// The synchronization manager's start-up and shutdown: the settings, the
// screens, and each side's stage lists and threads, created with the first
// task of that side and ended at shutdown.
#include <thread>
#include <utility>

#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/csffx.h"
#include "service/sm/sm_internal.h"
#include "service/sm/smstages.h"
#include "service/tm/tmpeer.h"

// Builds and tears down the state the stage threads share, held in _smGlobals. smInit reads the
// settings and opens the common mutexes, events and screens; smInitSource and smInitTarget later
// start the stages of their side through sideStart, which undoes a half-made side before passing
// the error on. Shutdown queues a shutdown entry on each existing list, waits for the threads, and
// only then frees what they use. smInit has to come first, since the side functions lock mutexes
// it opens. The other functions count task references, inject test errors and forward calls to
// optional hooks and store callbacks.
_smGlobalsStruct _smGlobals;

namespace {

constexpr const char16_t* kSection = u"Synchronization Management";

// What stageCreate and stageDestroy need to know about one stage. StartText is a format that
// receives the thread count, and the two keys name the settings that count is computed from.
struct StageInfo {
    const char16_t* Screen;
    uint8_t Attribute;
    const char16_t* ThreadName;
    const char16_t* PerProcessorKey;
    const char16_t* PerSystemKey;
    const char16_t* StartText;
    const char16_t* WaitText;
};
// Indexed by stage number, so a row has to sit at the position of its stage constant. Row 0 stays
// empty because stages count from 1.
const StageInfo kStages[_smMaxStagePlusOne] = {
    {},
    {u"Synch Mgmt Container Walk", 32, u"Container Processor Thread", u"ContainerProcessorThreadsPerProcessor",
     u"ContainerProcessorThreadsPerSystem", u"smInit: starting %d container processor threads\n",
     u"smDeinit: waiting for container process threads to expire\n"},
    {u"Synch Mgmt Container To Object", 2, u"Container Analysis Thread", u"ContainerAnalysisThreadsPerProcessor",
     u"ContainerAnalysisThreadsPerSystem", u"smInit: starting %d container analysis threads\n",
     u"smDeinit: waiting for container to object threads to expire\n"},
    {u"Synch Mgmt Object Analysis", 32, u"Object Analysis Thread", u"ObjectAnalysisThreadsPerProcessor",
     u"ObjectAnalysisThreadsPerSystem", u"smInit: starting %d object analysis threads\n",
     u"smDeinit: waiting for object analysis threads to expire\n"},
    {u"Synch Mgmt Object To Region", 2, u"Object To Region Thread", u"ObjectToRegionThreadsPerProcessor",
     u"ObjectToRegionThreadsPerSystem", u"smInit: starting %d object to region threads\n",
     u"smDeinit: waiting for object to region threads to expire\n"},
    {u"Synch Mgmt Region Analysis", 32, u"Region Analysis Thread", u"RegionAnalysisThreadsPerProcessor",
     u"RegionAnalysisThreadsPerSystem", u"smInit: starting %d region analysis threads\n",
     u"smDeinit: waiting for region analysis threads to expire\n"},
};

const smCommHooksStruct* commHooks = nullptr;

// A negative value is replaced by the fallback, while zero passes through: with fallback 10, a
// setting of -3 gives 10 and 0 gives 0. Callers that cannot work with zero check for it
// themselves, as smInit does for TestThreadDelay.
uint32_t setting(const char16_t* key, int32_t fallback) {
    const int32_t v = piiProfileIntGet(kSection, key, fallback);
    return static_cast<uint32_t>(v < 0 ? fallback : v);
}

// Failures while releasing are logged with the member's name and the
// release goes on.
template <class F>
void release(const char16_t* member, F f) {
    TRY {
        f();
    } CATCH {
        smTrace(0, u"smDeinit: Error destroying _smGlobals.%s\n", member);
    } END
}

// Lives on the stack of stageCreate, which stays in the same loop pass until Started is set. After
// that the new thread must not touch it.
struct ThreadStart {
    uint32_t Stage;
    uint32_t Index;
    BOOLEAN* Started;
};

void stageThreadRoutine(void* argument) {
    // Copy first, then signal: the store below lets stageCreate go on and reuse the stack space
    // behind argument.
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    smAt(*start.Started).store(TRUE);
    _smStageThread(start.Stage, start.Index);
}

// The screen, list, mutex and job table are made before the first thread begins, because a stage
// thread uses them at once. A throw part way leaves the stage half made, which stageDestroy can
// handle.
void stageCreate(uint32_t s) {
    _smStage& st = _smGlobals.Stages[s];
    const StageInfo& info = kStages[s];
    st.PiciScreen = piciScreenCreate(info.Screen);
    piciScreenAttributeSet(st.PiciScreen, info.Attribute, info.Attribute);
    st.List = gslListCreate(info.Screen, TRUE);
    st.UnlinkMutex = pismMutexOpen(nullptr, FALSE);
    // The count grows with the machine and adds a fixed share: with both settings at their default
    // of 1 and 4 processors it is 1 * 4 + 1 = 5. Both settings at 0 give 0, which the next line
    // raises to 1 so that the list has a reader.
    const uint32_t count = setting(info.PerProcessorKey, 1) * _smGlobals.NumberOfProcessors + setting(info.PerSystemKey, 1);
    st.ThreadsToStart = count ? count : 1;
    smTrace(0, info.StartText, st.ThreadsToStart);
    // The memory has to start zeroed: a row with Machine and JobID both 0 counts as an idle thread
    // when the next entry is chosen.
    st.ThreadJobs = static_cast<_smThreadJob*>(pimCalloc(st.ThreadsToStart, sizeof(_smThreadJob)));
    for (uint32_t i = 0; i < st.ThreadsToStart; ++i) {
        BOOLEAN started = FALSE;
        ThreadStart start{s, i, &started};
        pitThreadBegin(stageThreadRoutine, 0, &start, info.ThreadName);
        // Counted after the begin, so that if pitThreadBegin throws, stageDestroy does not wait
        // for a thread that never ran.
        smAt(st.ThreadsRunning).fetch_add(1);
        while (!smAt(started).load()) pitDelay(_smGlobals.TestThreadDelay);
    }
}

// Ends a stage's threads through a shutdown entry and frees its list.
void stageDestroy(uint32_t s) {
    // Accepts a stage at whatever point its creation stopped, and a second call finds the handles
    // null and does nothing. The shutdown entry must already be in the list, or threads waiting
    // for work would keep the loop below from ending.
    _smStage& st = _smGlobals.Stages[s];
    if (st.List) {
        if (smAt(st.ThreadsRunning).load()) {
            smTrace(0, kStages[s].WaitText);
            while (smAt(st.ThreadsRunning).load()) pitDelay(_smGlobals.TestThreadDelay);
        }
        // The exchange happens before the destroy call, so the handle is null even if the destroy
        // throws, and it is not tried again.
        release(u"Stages.List", [&] { gslListDestroy(std::exchange(st.List, nullptr)); });
    }
    // Closed after the wait above, because a running stage thread still locks this mutex and
    // writes to its row in ThreadJobs. Without a list no thread was started, so skipping the wait
    // is right then.
    if (st.UnlinkMutex) release(u"Stages.UnlinkMutex", [&] { pismMutexClose(std::exchange(st.UnlinkMutex, nullptr)); });
    if (st.ThreadJobs) pimFree(std::exchange(st.ThreadJobs, nullptr));
    if (st.PiciScreen) release(u"Stages.PiciScreen", [&] { piciScreenDestroy(std::exchange(st.PiciScreen, nullptr)); });
    st.ThreadsToStart = 0;
}

// The entries go to all named stages before the caller waits for the first one, so the stages wind
// down side by side. One entry per list serves several threads, since the thread that meets it
// leaves it in the list.
void shutdownEntriesAdd(std::initializer_list<uint32_t> stages) {
    for (uint32_t s : stages)
        if (_smGlobals.Stages[s].List) _smListCannedMessageAdd(_smGlobals.Stages[s].List, _smListShutdown);
    // A QCache-starved thread looks at its list again at once.
    if (_smGlobals.RescheduleEvent) pismEventSet(_smGlobals.RescheduleEvent);
}

// Holds the mutex throughout, so a second caller waits and then finds created set. The flag turns
// TRUE only after make returns; if make throws, undo clears what exists and the next call starts
// again from nothing. undo runs under the mutex and must not lock it.
void sideStart(__pismMutex mutex, BOOLEAN& created, const char16_t* name, void (*make)(), void (*undo)()) {
    pismMutexGuard guard(mutex);
    if (created) return;
    smTrace(1, u"%s\n", name);
    TRY {
        make();
    } CATCH {
        undo();
        THROW_LAST;
    } END
    created = TRUE;
    smTrace(1, u"%s: done\n", name);
}

}  // namespace

void smInitSource() {
    sideStart(_smGlobals.SourceResourcesCreationMutex, _smGlobals.SourceResourcesCreated, u"smInitSource",
              [] {
                  // Opened before the walk stage starts, because that stage's threads set the
                  // event when they take an entry.
                  _smGlobals.ContainerListNotFullEvent = pismEventOpen(nullptr, TRUE, TRUE);
                  stageCreate(_smContainerWalkStage);
                  _smGlobals.DummyStorePath = sfspStorePathAlloc(15);
                  sfspStorePathSet(_smGlobals.DummyStorePath, NTSystemRooted, u"\\\\DummySys\\C:\\");
                  stageCreate(_smObjectAnalysisStage);
                  // A borrowed handle to the object analysis screen, so that stage has to exist
                  // first. With the setting at its default of 0 it stays null.
                  _smGlobals.DifferencePiciScreen =
                      setting(u"ShowDifferences", 0) ? _smGlobals.Stages[_smObjectAnalysisStage].PiciScreen : nullptr;
                  // Above 16 KiB a changed file is compared region by region:
                  // with page-sized regions that sends less than the whole.
                  _smGlobals.MinSizeForRegionAnalysis = uint64_t(setting(u"MinRASizeInKb", 16)) * 1024;
                  _smGlobals.MaxPerCentChangeForRegionAnalysis = setting(u"MaxRAPerCentChange", 25);
                  stageCreate(_smRegionAnalysisStage);
              },
              smDeinitSource);
}

void smInitTarget() {
    // Has its own mutex and flag, so either side can be started without the other.
    sideStart(_smGlobals.TargetResourcesCreationMutex, _smGlobals.TargetResourcesCreated, u"smInitTarget",
              [] {
                  stageCreate(_smContainerToObjectStage);
                  stageCreate(_smObjectToRegionStage);
              },
              smDeinitTarget);
}

// Serves as the undo of a failed smInitSource and as a step of smDeinit. It locks no creation
// mutex, because in the first case sideStart already holds it.
void smDeinitSource() {
    smTrace(1, u"smDeinitSource: entered\n");
    shutdownEntriesAdd({_smRegionAnalysisStage, _smObjectAnalysisStage, _smContainerWalkStage});
    stageDestroy(_smRegionAnalysisStage);
    stageDestroy(_smObjectAnalysisStage);
    stageDestroy(_smContainerWalkStage);
    // Closed after the walk stage has ended, since its threads set this event even when they meet
    // the shutdown entry.
    if (_smGlobals.ContainerListNotFullEvent)
        release(u"ContainerWalk.ContainerListNotFullEvent",
                [] { pismEventClose(std::exchange(_smGlobals.ContainerListNotFullEvent, nullptr)); });
    if (_smGlobals.DummyStorePath) sfspStorePathFree(std::exchange(_smGlobals.DummyStorePath, nullptr));
    // Cleared without a destroy: the screen belonged to the object analysis stage and went with
    // it.
    _smGlobals.DifferencePiciScreen = nullptr;
    _smGlobals.SourceResourcesCreated = FALSE;
    smTrace(1, u"smDeinitSource: done\n");
}

void smDeinitTarget() {
    smTrace(1, u"smDeinitTarget: entered\n");
    shutdownEntriesAdd({_smObjectToRegionStage, _smContainerToObjectStage});
    stageDestroy(_smObjectToRegionStage);
    stageDestroy(_smContainerToObjectStage);
    _smGlobals.TargetResourcesCreated = FALSE;
    smTrace(1, u"smDeinitTarget: done\n");
}

void smInit() {
    _smGlobalsStruct& g = _smGlobals;
    // The null handles set here let smDeinit, called from the CATCH below, tell what was opened.
    // The assignment drops live handles without closing them, so a running manager has to pass
    // through smDeinit before smInit is called again.
    g = _smGlobalsStruct{};
    TRY {
        smCommandRegister();
        smStagesInstall();
        g.SourceResourcesCreationMutex = pismMutexOpen(nullptr, FALSE);
        g.TargetResourcesCreationMutex = pismMutexOpen(nullptr, FALSE);
        g.RescheduleEvent = pismEventOpen(nullptr, TRUE, TRUE);
        for (uint32_t s = 1; s < _smMaxStagePlusOne; ++s) {
            // The same string is the setting's key and the screen's title, for example "Stage 3
            // monitor". The screen is made only on request, but the mutex is made for each stage,
            // as _smWorkListDump locks it before it looks for a screen.
            const std::u16string name = kr::format(u"Stage %d monitor", s);
            if (setting(name.c_str(), 0)) g.Stages[s].QDumpScreen = piciScreenCreate(name.c_str());
            g.Stages[s].QDumpScreenMutex = pismMutexOpen(nullptr, FALSE);
        }
        g.PiciScreen = piciScreenCreate(u"Synchronization Management");
        smTrace(1, u"smInit: entered ...\n");
        g.QCacheAlwaysSort = setting(u"QCacheAlwaysSort", 0) ? TRUE : FALSE;
        g.TestThreadDelay = setting(u"ThreadTestDelayTime", 10);
        if (g.TestThreadDelay == 0) g.TestThreadDelay = 1;
        g.PrescanSendStatsToUI = setting(u"PrescanUIStats", 0) ? TRUE : FALSE;
        g.UseChangeTime = setting(u"UseFileChangeTime", 0) ? TRUE : FALSE;
        g.RescheduleSleepTime = setting(u"RescheduleSleepTimeInSeconds", 5) * 1000;
        g.Stages[_smContainerWalkStage].ListMaxSize = setting(u"ContainerWalkListMaxSize", 10);
        g.Stages[_smContainerWalkStage].QueueDelay = setting(u"ContainerWalkQueueDelay", 100);
        g.Stages[_smContainerToObjectStage].ListMaxSize = setting(u"ContainerToObjectListMaxSize", 10);
        g.Stages[_smObjectAnalysisStage].QueueDelay = setting(u"ObjectAnalysisQueueDelay", 100);
        g.AlwaysDoRegionAnalysis = setting(u"AlwaysDoRegionAnalysis", 0) ? TRUE : FALSE;
        g.NeverDoRegionAnalysis = setting(u"NeverDoRegionAnalysis", 0) ? TRUE : FALSE;
        g.Stages[_smObjectToRegionStage].ListMaxSize = setting(u"ObjectToRegionListMaxSize", 30);
        g.StatsRefreshPeriod = setting(u"StatsRefreshPeriod", 0);
        g.NumberOfProcessors = std::thread::hardware_concurrency();
        if (g.NumberOfProcessors == 0) g.NumberOfProcessors = 1;
        g.PolicyReferenceCountMutex = pismMutexOpen(nullptr, FALSE);
        ruqmRescheduleHookSet(_smRescheduleEventSet);
        smTrace(1, u"smInit: done\n");
    } CATCH {
        smDeinit();
        THROW_LAST;
    } END
}

void smDeinit() {
    _smGlobalsStruct& g = _smGlobals;
    smTrace(1, u"smDeinit: entered\n");
    // Raised before the sides are stopped: stage threads test it at the top of their loop and take
    // no further entry, even with work still queued. A thread already waiting on its list still
    // needs the shutdown entry to wake it.
    smAt(g.ShuttingDown).store(TRUE);
    // The sides end while RescheduleEvent is still open, because starved threads wait on it and
    // shutdownEntriesAdd sets it to wake them.
    if (g.SourceResourcesCreated) smDeinitSource();
    if (g.TargetResourcesCreated) smDeinitTarget();
    // The hook goes before the event it sets is closed.
    ruqmRescheduleHookSet(nullptr);
    if (g.RescheduleEvent) release(u"RescheduleEvent", [&] { pismEventClose(std::exchange(g.RescheduleEvent, nullptr)); });
    for (__pismMutex* m : {&g.SourceResourcesCreationMutex, &g.TargetResourcesCreationMutex})
        if (*m) release(u"ResourcesCreationMutex", [&] { pismMutexClose(std::exchange(*m, nullptr)); });
    for (uint32_t s = 1; s < _smMaxStagePlusOne; ++s) {
        _smStage& st = g.Stages[s];
        // Screen and mutex have separate TRY blocks, so a failure with the first does not keep the
        // second from being closed.
        TRY {
            if (st.QDumpScreen) piciScreenDestroy(std::exchange(st.QDumpScreen, nullptr));
        } CATCH {
            gseaErrorStringPrint(u"smDeinit screen destroy", CATCH_CODE, nullptr, g.PiciScreen);
        } END
        TRY {
            if (st.QDumpScreenMutex) pismMutexClose(std::exchange(st.QDumpScreenMutex, nullptr));
        } CATCH {
            gseaErrorStringPrint(u"smDeinit mutex destroy", CATCH_CODE, nullptr, g.PiciScreen);
        } END
    }
    while (smAt(g.SyncCompleteThreads).load()) pitDelay(g.TestThreadDelay ? g.TestThreadDelay : 10);
    // The test keeps the two trace lines out of the log when there is nothing to wait for.
    if (smAt(g.WorkToDoTmErrorThreads).load()) {
        smTrace(1, u"smDeinit: waiting for _smWorkToDoTmError threads to finish .....\n");
        while (smAt(g.WorkToDoTmErrorThreads).load()) pitDelay(g.TestThreadDelay ? g.TestThreadDelay : 10);
        smTrace(1, u"smDeinit: _smWorkToDoTmError threads now finished\n");
    }
    // The reference mutex goes last: the error reports above may still use
    // the main screen.
    if (g.PolicyReferenceCountMutex)
        release(u"PolicyReferenceCountMutex", [&] { pismMutexClose(std::exchange(g.PolicyReferenceCountMutex, nullptr)); });
    if (g.PiciScreen) piciScreenDestroy(std::exchange(g.PiciScreen, nullptr));
}

void _smRescheduleEventSet() {
    if (_smGlobals.RescheduleEvent) pismEventSet(_smGlobals.RescheduleEvent);
}

__tmpmPolicySpec smSpecOf(_smPolicySpecMemory* memory) {
    // Steps back from a member to the structure around it: with an offset of 0x200, memory at
    // 0x1200 gives a spec at 0x1000. The pointer must therefore be the SyncMemory inside a policy
    // spec, not a separate copy.
    constexpr std::size_t offset = offsetof(__tmpmPolicySpecStruct, ComponentMemory.Replication.SyncMemory);
    return reinterpret_cast<__tmpmPolicySpec>(reinterpret_cast<char*>(memory) - offset);
}

__tmpmPolicySpec smTaskReference(const KRtmTaskIDStruct* task) {
    __tmpmPolicySpec spec;
    {
        // Lookup and count happen under one lock, as in _smListEntryGet, so other holders of this
        // mutex do not see a task that was found but not yet counted.
        pismMutexGuard guard(_smGlobals.PolicyReferenceCountMutex);
        spec = tmPolicySpecGet(const_cast<KRtmTaskIDStruct*>(task));
        smAt(smMemoryOf(spec)->PolicyReferenceCount).fetch_add(1);
    }
    // The count is given back before the throw, so a caller that gets an exception owes nothing,
    // while one that gets a spec must call smTaskDereference once.
    if (smCancelling(spec)) {
        smTaskDereference(spec);
        THROW(smErrorCleanup);
    }
    return spec;
}

void smTaskDereference(__tmpmPolicySpec spec) { smAt(smMemoryOf(spec)->PolicyReferenceCount).fetch_sub(1); }

void _smErrorInject(_smTestErrorSource source) {
    // The exchange disarms the flag while reading it, so one arming throws once even if several
    // threads pass the same point. The range test comes first to keep a source outside the array
    // from being used as an index.
    if (source < _smErrorSrcMax && smAt(_smGlobals.ErrorInjectArray[source]).exchange(FALSE))
        THROW(_smGlobals.ErrorToInject);
}

// Keeps the pointer and not a copy, so the structure has to outlive its use. Null brings back the
// direct session call.
void smCommHooksSet(const smCommHooksStruct* hooks) { commHooks = hooks; }

// The task's full-file transfers cancelled on its partner session (a
// task without one has none queued).
void smFullFilesTaskCancel(__tmpmPolicySpec spec) {
    // A hook is called even when partner is null and must accept that; the direct call is made
    // only with a partner.
    KRcsHandle partner = tmpmPartnerGet(spec);
    if (commHooks && commHooks->FullFilesTaskCancel)
        commHooks->FullFilesTaskCancel(partner, &spec->TaskParams.TaskID);
    else if (partner)
        csFullFilesTaskCancel(partner, &spec->TaskParams.TaskID);
}

// The store table and its callbacks are optional, and a task without them passes here without
// effect or error.
void smStoreSynchronizationComplete(__tmpmPolicySpec spec) {
    if (spec->StoreTable && spec->StoreTable->SynchronizationCompleteNotify)
        spec->StoreTable->SynchronizationCompleteNotify(spec);
}

void smStoreTransferObject(__tmpmPolicySpec spec, KRsfStorePath path) {
    if (spec->StoreTable && spec->StoreTable->TransferObject) spec->StoreTable->TransferObject(spec, path, 0, 0);
}
