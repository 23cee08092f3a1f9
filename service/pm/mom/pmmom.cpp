// The modified-object manager's start and end, its settings, and the task
// memory of each Holdfast store task.
#include <algorithm>
#include <cstddef>
#include <new>

#include "base/gs/gsfr.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "service/gs/gsh.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/tm/tm.h"

// Sets up and tears down the state behind the tracking of changed objects, at module level and per
// task. The global block below is zeroed, filled from the profile and then read by each task
// memory as it is made, so pmmomInitialize has to run before the first task memory. A task memory
// sits inside its policy specification and counts as usable once Initialized is set; code that
// starts from a task id reaches it through __pmmomTaskHold, which keeps the specification alive
// meanwhile. Objects wait in queues whose positions are stored in the elements themselves, and
// their status moves only as the table in __pmmomTransition allows.
__pmmomGlobalStruct __pmmomGlobal{};

namespace {

constexpr const char16_t* kSection = u"ModifiedObjectManager";
// Values of jobtype for which __pmmomKeepsList answers FALSE, so these tasks get no memory through
// __pmmomTaskHold.
constexpr uint32_t kRestoreKinds[] = {7, 11, 13};

// A 32-bit setting sign-extended into 64 bits, as written.
uint64_t msSetting(const char16_t* key, int32_t def) {
    // A setting of -1 becomes 0xFFFFFFFFFFFFFFFF; added to a clock value it wraps round to one
    // less than that value.
    return uint64_t(int64_t(piiProfileIntGet(kSection, key, def)));
}

void wait1ms(const BOOLEAN& flag) {
    while (flag) pitDelay(1);
}

}  // namespace

uint64_t __pmmomNow() { return uint64_t(pidtClock64Get()) * 10; }

// The level is ignored because __pmmomLog has already compared it. With no screen, before its
// creation or after the shutdown, the text is dropped.
void __pmmomPrint(uint32_t, std::u16string_view text) {
    if (__pmmomGlobal.DebugScreen) _piciWrite(__pmmomGlobal.DebugScreen, text);
}

bool __pmmomIdQueue::has(const __pmmomMOLElement& element) const { return element.U.NonGrouped.QueueSlot[Which] != 0; }

// Adding an element twice keeps its first place. Compaction needs more than 64 holes that also
// exceed half the entries: 200 entries with 101 holes shrink to 99 and the new element gets slot
// 100, while 100 holes in 200 are left alone.
void __pmmomIdQueue::add(__pmmomMOLElement* element) {
    uint32_t& slot = element->U.NonGrouped.QueueSlot[Which];
    if (slot) return;
    if (Holes > 64 && Holes * 2 > Items.size()) {
        size_t out = 0;
        // Packs in place and keeps the order. The write position never passes the read position,
        // and each moved element needs its slot rewritten, or a later remove() would clear someone
        // else's entry.
        for (__pmmomMOLElement* queued : Items) {
            if (!queued) continue;
            queued->U.NonGrouped.QueueSlot[Which] = uint32_t(out + 1);
            Items[out++] = queued;
        }
        Items.resize(out);
        Holes = 0;
    }
    // The slot is set only after the append, so an append that throws leaves the element marked as
    // not queued.
    Items.push_back(element);
    slot = uint32_t(Items.size());
    ++Count;
}

void __pmmomIdQueue::remove(__pmmomMOLElement* element) {
    uint32_t& slot = element->U.NonGrouped.QueueSlot[Which];
    if (!slot) return;
    // Slots are one-based, so slot 1 is Items[0]. The entry becomes null instead of being erased,
    // because erasing would shift the places stored in all later elements.
    Items[slot - 1] = nullptr;
    slot = 0;
    ++Holes;
    // With the last element gone only holes remain, so the vector can be emptied without touching
    // any element.
    if (--Count == 0) {
        Items.clear();
        Holes = 0;
    }
}

// Slots are reset first: an element left with a nonzero slot would look queued to has() and be
// refused by add(). The queued elements must therefore still be valid here.
void __pmmomIdQueue::clear() {
    for (__pmmomMOLElement* queued : Items)
        if (queued) queued->U.NonGrouped.QueueSlot[Which] = 0;
    Items.clear();
    Count = 0;
    Holes = 0;
}

void __pmmomSettingsRead() {
    __pmmomGlobalStruct& g = __pmmomGlobal;
    g.ThreadDelayInterval = msSetting(u"ThreadDelayInterval", 1000);
    g.ModificationCheckInterval = msSetting(u"ModificationCheckInterval", 3000);
    g.DefaultCommitInterval = msSetting(u"DefaultCommitInterval", 6000);
    g.DefaultMaxActiveTapeInterval = msSetting(u"DefMaxActiveTapeInterval", 2160000);
    g.DefaultMaxGroupActiveTapeInterval = msSetting(u"DefMaxGroupActiveTapeInterval", 2160000);
    g.DefaultMaxOffsiteTapeInterval = msSetting(u"DefMaxOffsiteTapeInterval", 6480000);
    g.GroupCancelDelay = msSetting(u"DefGroupCancelDelay", 8640000);
    g.MaxMOLObjects = uint32_t(piiProfileIntGet(kSection, u"DefMaxMOLObjects", 100000));
    g.RestartPercent = uint32_t(piiProfileIntGet(kSection, u"DefRestartPercent", 80));
    g.ObjectNotFoundAssert = piiProfileIntGet(kSection, u"ObjectNotFoundAssert", 0) ? TRUE : FALSE;
    struct Row {
        uint32_t id;
        uint32_t* __pmmomGlobalStruct::*field;
    };
    // Pairs each counter id with the global field that receives its pointer; a new counter needs a
    // row here as well as a field.
    static constexpr Row rows[] = {
        {501, &__pmmomGlobalStruct::MOLObjects},         {502, &__pmmomGlobalStruct::VMResTics},
        {503, &__pmmomGlobalStruct::VMOpenTicsOn},       {512, &__pmmomGlobalStruct::VMOpenTicsOff},
        {504, &__pmmomGlobalStruct::VMCatGetTicsOn},     {513, &__pmmomGlobalStruct::VMCatGetTicsOff},
        {505, &__pmmomGlobalStruct::SFOpenTicsOn},       {514, &__pmmomGlobalStruct::SFOpenTicsOff},
        {506, &__pmmomGlobalStruct::SFReadTicsOn},       {515, &__pmmomGlobalStruct::SFReadTicsOff},
        {507, &__pmmomGlobalStruct::SFCloseTics},        {508, &__pmmomGlobalStruct::PMResTics},
        {509, &__pmmomGlobalStruct::MSAddTics},          {510, &__pmmomGlobalStruct::VMToBeStoredTicsOn},
        {516, &__pmmomGlobalStruct::VMToBeStoredTicsOff}, {511, &__pmmomGlobalStruct::PMSuspectTics},
    };
    for (const Row& r : rows) g.*r.field = prfGetCtr32(r.id, 0);
}

void pmmomInitialize() {
    pmmomCommandRegister();
    // Wipes everything, so the settings, the counters and the screen handle must be stored after
    // this line.
    __pmmomGlobal = {};
    __pmmomSettingsRead();
    vmaoObjectNotifyRegister(__pmmomObjectNotify, nullptr);
    __pmmomGlobal.DebugScreen = piciScreenCreate(u"pmmomDebugScreen");
    piciScreenAttributeSet(__pmmomGlobal.DebugScreen, 18, 16);
    __pmmomLog(1, u"PM MOM globals initialized ! \n");
    __pmmomTapeQueueThreadStart();
    pitDelay(1);
    TRY {
        __pmmomSuspectObjectInit();
    } CATCH {
        pmmomDeinitialize();
        THROW_LAST;
    } END
}

// Also the way back from a failed pmmomInitialize. The tape queue thread is waited for before the
// notification and the suspect objects go, and the screen goes last so that the earlier steps can
// still print.
void pmmomDeinitialize() {
    __pmmomGlobal.ShuttingDown = TRUE;
    wait1ms(__pmmomGlobal.TapeQueueThreadRunning);
    vmaoObjectNotifyUnregister(__pmmomObjectNotify, nullptr);
    __pmmomSuspectObjectDeinit();
    if (__pmmomGlobal.DebugScreen) piciScreenDestroy(__pmmomGlobal.DebugScreen);
    __pmmomGlobal.DebugScreen = nullptr;
}

// ---- Task memories ----------------------------------------------------------

__pmmomTaskMemory* __pmmomMemoryOf(__tmpmPolicySpec spec) {
    return &spec->ComponentMemory.Holdfast.ModifiedObjectMemory;
}

// The inverse of __pmmomMemoryOf, by subtracting the member's offset. It holds only for a memory
// embedded in a policy specification; a free-standing one would yield a meaningless pointer.
__tmpmPolicySpec __pmmomSpecOf(__pmmomTaskMemory* memory) {
    constexpr size_t offset = offsetof(__tmpmPolicySpecStruct, ComponentMemory.Holdfast.ModifiedObjectMemory);
    return reinterpret_cast<__tmpmPolicySpec>(reinterpret_cast<char*>(memory) - offset);
}

BOOLEAN __pmmomKeepsList(__tmpmPolicySpec spec) {
    if (!spec || spec->TaskParams.TaskID.TaskType != KRtmTaskTypeDS) return FALSE;
    const uint32_t type = spec->TaskParams.Parameters.jobtype;
    return std::find(std::begin(kRestoreKinds), std::end(kRestoreKinds), type) == std::end(kRestoreKinds) ? TRUE
                                                                                                          : FALSE;
}

// The specification stays held even when the task turns out to keep no list or its memory is not
// initialized; the object then tests false although spec() is set.
__pmmomTaskHold::__pmmomTaskHold(KRtmTaskID task) {
    if (!task) return;
    spec_ = tmpmPolicyHold(task);
    if (!spec_) return;
    __pmmomTaskMemory* m = __pmmomMemoryOf(spec_);
    if (__pmmomKeepsList(spec_) && m->Initialized) memory_ = m;
}

__pmmomTaskHold::~__pmmomTaskHold() {
    // Tests spec_, not memory_, since a hold may have been taken without a usable memory.
    if (spec_) tmpmPolicyRelease(spec_);
}

uint32_t __pmmomMOLCount(__pmmomTaskMemory* memory) {
    return memory->ModifiedObjectListIndex ? memory->ModifiedObjectListIndex->HashInfo.TotalKeys : 0;
}

// Initialized is set last, so __pmmomTaskHold does not hand out a half-built memory. After a
// failure it stays FALSE, and pmmomTaskMemoryDeinitialize returns at once.
void pmmomTaskMemoryInitialize(__pmmomTaskMemory* memory) {
    __pmmomGlobalStruct& g = __pmmomGlobal;
    *memory = {};
    __tmpmPolicySpec spec = __pmmomSpecOf(memory);
    const KRpsRepCommonParamsStruct& common = spec->TaskParams.Parameters.U.dynRep.common;
    const uint64_t now = __pmmomNow();
    TRY {
        memory->Locks = new __pmmomTaskLocks;
        memory->NextModificationCheckTime = now + g.ModificationCheckInterval;
        __pmmomMOLCreate(memory);
        memory->SyncComplete = FALSE;
        const uint64_t hours = uint64_t(common.hoursBetweenCommit) * 360000;
        memory->ActiveTapeInterval = hours ? hours : g.DefaultMaxActiveTapeInterval;
        if (common.Flags & 2) {
            __pmmomGroupedMemory& gr = memory->U.Grouped;
            // The reset of the whole memory initializes only the first union member, NonGrouped;
            // the larger Grouped member needs its own.
            gr = {};
            gr.GroupStatus = _pmmomStatusObjectAge;
            gr.InstanceStamp = pmmomNoStamp;
            gr.LastModifiedTime = now;
            // Without hours the group's own default applies here, whereas ActiveTapeInterval falls
            // back to the general one. The offsite deadline ignores the hours altogether.
            gr.ActiveCommitTime = now + (hours ? hours : g.DefaultMaxGroupActiveTapeInterval);
            gr.OffsiteCommitTime = now + g.DefaultMaxOffsiteTapeInterval;
            memory->Grouped = TRUE;
            __pmmomLog(2, u"Initialized Grouped Task Memory 0x%x\n", uintptr_t(memory));
        } else {
            memory->U.NonGrouped.PendingQueue = new __pmmomIdQueue(__pmmomIdQueue::Pending);
            memory->U.NonGrouped.AccelerateQueue = new __pmmomIdQueue(__pmmomIdQueue::Accelerate);
            memory->Grouped = FALSE;
            __pmmomLog(2, u"Initialized Nongrouped Task Memory 0x%x\n", uintptr_t(memory));
        }
        __atomic_add_fetch(&g.MemoriesInitialized, 1, __ATOMIC_SEQ_CST);
        memory->Initialized = TRUE;
    } CATCH {
        __pmmomMOLFree(memory);
        delete memory->Locks;
        memory->Locks = nullptr;
        THROW_LAST;
    } END
}

void pmmomTaskMemoryDeinitialize(__pmmomTaskMemory* memory) {
    if (!memory->Initialized) return;
    // Set before any teardown step. Requests and the policy are withdrawn next, and only then are
    // the list, the queues and the locks freed.
    memory->ShutDown = TRUE;
    __tmpmPolicySpec spec = __pmmomSpecOf(memory);
    KRtmTaskID task = &spec->TaskParams.TaskID;
    const uint32_t objects = __pmmomMOLCount(memory);
    uint64_t start = __pmmomNow();
    // A grouped task is queued as a whole, by task alone, so its requests are removed even when
    // the list is empty. A failure is swallowed so that the teardown still completes.
    TRY {
        if (memory->Grouped || objects) _pmtpTaskRequestsRemove(task);
    } CATCH {
    } END
    const uint64_t msTime = __pmmomNow() - start;
    start = __pmmomNow();
    vmaoPolicyCancel(task);
    const uint64_t vmTime = __pmmomNow() - start;
    __pmmomLog(2, u"Deinit of task memory 0x%x Objects = %lu MS Time = %lu, VM time = %lu \n", uintptr_t(memory),
               objects, msTime, vmTime);
    __pmmomMOLFree(memory);
    // Grouped tells which union member is live; in a grouped memory these bytes hold flags and
    // counters, not queue pointers. Deleting a queue does not follow its element pointers, so it
    // may come after the list is freed, but clear() could not.
    if (!memory->Grouped) {
        delete memory->U.NonGrouped.PendingQueue;
        delete memory->U.NonGrouped.AccelerateQueue;
    }
    delete memory->Locks;
    memory->Locks = nullptr;
    memory->Initialized = FALSE;
    __atomic_sub_fetch(&__pmmomGlobal.MemoriesInitialized, 1, __ATOMIC_SEQ_CST);
    __pmmomLog(2, u"Deinit of task memory 0x%x completed \n", uintptr_t(memory));
}

void pmmomTaskCreateNotify(__tmpmPolicySpecStruct*) {}

// Stops the task's work but keeps its memory, which pmmomTaskMemoryDeinitialize frees later. The
// requests are removed before TaskMutex is taken, and a failure there does not prevent the marking
// below.
void pmmomTaskMemoryCancel(__tmpmPolicySpecStruct* spec) {
    if (!__pmmomKeepsList(spec)) return;
    __pmmomTaskMemory* memory = __pmmomMemoryOf(spec);
    if (!memory->Initialized) return;
    memory->ShutDown = TRUE;
    KRtmTaskID task = &spec->TaskParams.TaskID;
    const uint64_t start = __pmmomNow();
    TRY { _pmtpTaskRequestsRemove(task); }
    CATCH {}
    END
    __pmmomLog(2, u"Cancel of task memory 0x%x Objects = %lu MS Time = %lu\n", uintptr_t(memory),
               __pmmomMOLCount(memory), __pmmomNow() - start);
    std::lock_guard taskLock(memory->Locks->TaskMutex);
    // Elements of a grouped task use the other union member and have neither a status nor a mutex
    // of their own.
    if (memory->Grouped) return;
    for (__pmmomMOLElement* e = __pmmomMOLScanFirst(memory); e; e = __pmmomMOLScanNext(e, memory)) {
        __pmmomElementLock(e);
        // Cancelling is allowed from all five statuses, so this throws only for a value outside 0
        // to 4. Catching it lets the unlock run and the walk go on.
        TRY { e->U.NonGrouped.Status = __pmmomTransition(e->U.NonGrouped.Status, _pmmomEventObjectCancelled); }
        CATCH {}
        END
        __pmmomElementUnlock(e);
    }
}

BOOLEAN pmmomTaskMOLEmpty(KRtmTaskID holdfastTask) {
    __pmmomTaskHold hold(holdfastTask);
    if (!hold) return TRUE;
    // Declared after the hold, so the mutex is released before the specification that keeps it
    // alive.
    std::lock_guard taskLock(hold.memory()->Locks->TaskMutex);
    return __pmmomMOLCount(hold.memory()) == 0 ? TRUE : FALSE;
}

// The usual path is Age, aged to PendingActive, on active tape to PendingOffsite, on offsite tape
// to Complete; a change leads back to Age from all but Cancelled, which is final. If the offsite
// copy comes first, PendingActive stays, and the active copy is still awaited.
_pmmomItemStatus __pmmomTransition(_pmmomItemStatus status, _pmmomItemEvent event) {
    using S = _pmmomItemStatus;
    constexpr S X = _pmmomStatusError;  // not allowed
    constexpr S A = _pmmomStatusObjectAge, PA = _pmmomStatusPendingActive, PO = _pmmomStatusPendingOffsite,
                C = _pmmomStatusObjectComplete, K = _pmmomStatusObjectCancelled;
    // Rows are events and columns are the current status, both in enum order: Age, PendingActive,
    // PendingOffsite, Complete, Cancelled. Reordering either enum breaks the look-up.
    static constexpr S table[5][5] = {
        /* ObjectChanged   */ {A, A, A, A, K},
        /* ObjectAged      */ {PA, X, X, X, X},
        /* OnActiveTape    */ {A, PO, PO, C, K},
        /* OnOffsiteTape   */ {A, PA, C, C, K},
        /* ObjectCancelled */ {K, K, K, K, K},
    };
    // Must come before the look-up: _pmmomStatusError is -1 and would index outside the row.
    if (uint32_t(event) > 4 || status < 0 || status > 4) THROW(pmmomErrorEventNotAllowed);
    const S next = table[event][status];
    if (next == X) THROW(pmmomErrorEventNotAllowed);
    return next;
}
