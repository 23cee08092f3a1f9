// The task manager: the task list, identities, lookups and start-up.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "platform/text/krtext.h"
#include "service/cs/csffx.h"
#include "service/cs/cssession.h"
#include "service/rg/rg.h"
#include "service/rm/rmro.h"
#include "service/store/nt/ntds.h"
#include "service/store/sc/ssscft.h"
#include "service/tm/tm_internal.h"

// Shared state of the task manager, valid between tmInitialize and tmDeinitialize. A null tmList
// means not running, and new calls are refused on it as well as on Shutdown. An operation is first
// admitted and counted, then takes tmListMutex, searches the list by identity and reads or changes
// the descriptor it finds. Shutdown runs the other way: it ends the Holdfast store tasks, refuses
// new calls, waits for the count to reach zero and then frees the list and its mutex.
__tmGlobalStruct __tmGlobal{};

namespace tmi {

// Null until tmInitialize installs the file-transfer table; a table set earlier stays in place.
const tmCommHooksStruct* commHooks = nullptr;

// held_ is set after the wait has returned, so the destructor signals a mutex this object really
// holds.
void ListLock::lock() {
    pismMutexWait(__tmGlobal.tmListMutex);
    held_ = true;
}

// held_ is cleared first, so the destructor does not signal again after an explicit unlock.
void ListLock::unlock() {
    held_ = false;
    pismMutexSignal(__tmGlobal.tmListMutex);
}

namespace {

// Counts the admitted calls still running. It has its own mutex because a call is counted from
// before it takes tmListMutex until after it has let go of it.
struct Calls {
    std::mutex mutex;
    std::condition_variable ended;
    uint32_t active = 0;
};
// A function-local static, so it is constructed on first use whatever the order of static
// initialization.
Calls& calls() {
    static Calls c;
    return c;
}

// The test and the increment happen under the mutex that callsClose takes to set Shutdown. A call
// is therefore either counted before shutdown waits or refused; it can't slip in between. The
// tmList test refuses calls made before start-up.
bool admit() {
    std::lock_guard<std::mutex> guard(calls().mutex);
    if (__tmGlobal.Shutdown || !__tmGlobal.tmList) return false;
    ++calls().active;
    return true;
}

// Refuses new calls; the caller then waits for the admitted ones.
void callsClose() {
    std::lock_guard<std::mutex> guard(calls().mutex);
    __tmGlobal.Shutdown = TRUE;
}

// The predicate is tested before sleeping, so this returns at once when the last call has already
// ended. Call it after callsClose, or new calls could keep the count above zero.
void callsAwait() {
    std::unique_lock<std::mutex> guard(calls().mutex);
    calls().ended.wait(guard, [] { return calls().active == 0; });
}

}  // namespace

// When this throws, the destructor does not run, which is right because a refused call was never
// counted.
Call::Call() : admitted_(admit()) {
    if (!admitted_) THROW(tmErrorNoTask);
}

// The quiet form: the caller must test admitted() before touching the list.
Call::Call(std::nothrow_t) : admitted_(admit()) {}

// A refused call leaves the count alone. The waiter is woken when the count reaches zero, the one
// value it waits for.
Call::~Call() {
    if (!admitted_) return;
    std::lock_guard<std::mutex> guard(calls().mutex);
    if (--calls().active == 0) calls().ended.notify_all();
}

bool restoreKind(uint32_t jobType) { return tmpmIsRestoreKind(jobType); }

// tmTaskIDCompare throws tmErrorNoTask once Shutdown is set, so with descriptors still listed this
// search can throw instead of returning null.
__tmDescriptor firstWithID(KRtmTaskID id) {
    return descriptorFind([&](__tmDescriptor d) { return tmTaskIDCompare(&d->taskID, id) == TRUE; });
}

// Tests bIsCanceled but not bWillBeCanceled; a caller that must also refuse announced cancels
// tests that flag itself, as tmPolicySpecGet does.
__tmDescriptor __tmTaskDescFind(KRtmTaskID id) {
    __tmDescriptor d = firstWithID(id);
    if (!d) THROW(tmErrorNoTask);
    if (d->bIsCanceled) THROW(tmErrorCanceling);
    return d;
}

// Compares addresses and never reads through `d`, so it can be asked about a descriptor that may
// have been freed while the mutex was released.
bool listed(__tmDescriptor d) {
    return descriptorFind([&](__tmDescriptor each) { return each == d; }) != nullptr;
}

namespace {

// Returns a reference to the live counter, so ++ and -- on the result change the counter itself.
uint32_t& counter(uint32_t number) { return *prfGetCtr32(number, 0); }

}  // namespace

// A restore raises 603; any other replication task raises 602 and 601. Holdfast store tasks are
// not counted.
void listAppend(__tmDescriptor d) {
    gslListInsert(__tmGlobal.tmList, gslPositionEnd, d);
    if (d->taskID.TaskType != KRtmTaskTypeRS) return;
    if (restoreKind(d->jobType)) {
        ++counter(603);
    } else {
        ++counter(602);
        ++counter(601);
    }
}

// Undoes listAppend's counting. 601 falls here only if bSyncCompleted is not set, since a
// completed synchronization has already been taken off it. The descriptor is not freed;
// descriptorFree does that afterwards.
void listRemove(__tmDescriptor d) {
    gslListRemove(__tmGlobal.tmList, d);
    if (d->taskID.TaskType != KRtmTaskTypeRS) return;
    if (restoreKind(d->jobType)) {
        --counter(603);
    } else {
        --counter(602);
        if (!d->bSyncCompleted) --counter(601);
    }
}

void descriptorFree(__tmDescriptor d) { gslListRemovedRecordFree(d); }

// Each side gets both the partner's descriptor and the address of the identity inside it, so the
// links must be undone before either descriptor is freed.
void link(__tmDescriptor replication, __tmDescriptor holdfast) {
    replication->associatedTask = &holdfast->taskID;
    replication->associatedDescrip = holdfast;
    holdfast->associatedTask = &replication->taskID;
    holdfast->associatedDescrip = replication;
}

// Clears the partner's pointers before its own, because the partner is reached through them. A
// descriptor without a partner is left unchanged.
void unlink(__tmDescriptor d) {
    if (__tmDescriptor partner = d->associatedDescrip) {
        partner->associatedTask = nullptr;
        partner->associatedDescrip = nullptr;
    }
    d->associatedTask = nullptr;
    d->associatedDescrip = nullptr;
}

// Builds a descriptor that is not yet in the list and has no specification; the caller adds both.
// The zero fill leaves all flags FALSE, the queue of reports empty and the partner links null.
__tmDescriptor __tmDescriptorCreate(KRtmTaskID id, ecjcActiveJobDescriptor activeJob,
                                    const ecjfCallbackTable* callbacks) {
    auto* d = static_cast<__tmDescriptor>(gslListRecordAllocate(sizeof(__tmDescriptorStruct)));
    std::memset(d, 0, sizeof *d);
    d->taskID = *id;
    const __ecjcJobDescriptor& job = activeJob->jobHistDescriptor;
    d->jobID = job.jobDesc;
    d->jobType = job.jobParams.jobtype;
    d->bSource = activeJob->bSource;
    // The partner is the other machine of the job: the destination's name for a source half, the
    // source's name for a destination half.
    kr::u16copy(d->partnerName, 128, d->bSource ? job.destName : job.sourceName);
    // Without a table the callbacks stay null from the zero fill.
    if (callbacks) d->jfCallbacks = *callbacks;
    return d;
}

// Finds cancelled tasks too, so an identity can't be started again until its descriptor has left
// the list. The mutex is recursive, so a caller that needs the answer to stay true until it
// appends can hold it around this call.
void __tmTaskExistsCheck(KRtmTaskID id) {
    ListLock lock;
    if (firstWithID(id)) {
        lock.unlock();
        THROW(tmErrorTaskExists);
    }
}

// Prints and returns; a caller that wants the failure passed on must rethrow it itself.
void eat(const char16_t* text, uint32_t code) {
    gseaErrorStringPrint(text, code, gseaThreadEASInfoGet(), __tmGlobal.tmScreen);
}

std::u16string name(KRtmTaskID id) {
    if (id->TaskType == KRtmTaskTypeRS) return kr::format(u"Job 0x%x", id->U.Replication.JobID);
    return kr::format(u"Policy %d", id->U.Holdfast.PolicyID);
}

}  // namespace tmi

using namespace tmi;

namespace {

// A lookup under the mutex: `f` runs with it held; a failure is printed
// with `failure` and passed on.
template <class F>
void lookup(const char16_t* failure, F f) {
    // The Call is declared before the lock, so it is destroyed after it: the mutex is released
    // before shutdown can see the call as ended and close that mutex.
    TRY {
        Call call;
        ListLock lock;
        f();
    } CATCH {
        eat(failure, CATCH_CODE);
        THROW_LAST;
    } END
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use.
void tmCommHooksSet(const tmCommHooksStruct* hooks) { commHooks = hooks; }

// --- Identities -----------------------------------------------------------------

BOOLEAN tmTaskIDCompare(KRtmTaskID a, KRtmTaskID b) {
    // Even comparing an identity with itself throws after shutdown.
    if (__tmGlobal.Shutdown) THROW(tmErrorNoTask);
    if (a->TaskType != b->TaskType) return FALSE;
    // The whole replication part is compared, InstanceInfo included, so the two halves of one job
    // and two instances of one half are different tasks.
    if (a->TaskType == KRtmTaskTypeRS)
        return std::memcmp(&a->U.Replication, &b->U.Replication, sizeof a->U.Replication) == 0 ? TRUE : FALSE;
    // The policy number alone decides; the other bytes of the Holdfast part are ignored.
    if (a->TaskType == KRtmTaskTypeDS) return a->U.Holdfast.PolicyID == b->U.Holdfast.PolicyID ? TRUE : FALSE;
    // An identity of an unknown type equals nothing, not even itself.
    return FALSE;
}

void tmTaskIDFromJobDescriptor(const KRecJobDescriptorStruct* job, uint32_t instance, KRtmTaskID out) {
    // Identities are compared with memcmp, so no byte may be left undefined.
    std::memset(out, 0, sizeof *out);
    out->TaskType = KRtmTaskTypeRS;
    // The role's low bit stays in bit 0 and the instance is added above it: role 1 with instance 4
    // gives 1 + 8 = 9, and 9 & 1 gives the role back.
    out->U.Replication = {job->serverID, job->serverTimeStamp, job->jobID, job->jobRole + 2 * instance};
}

// The instance is dropped, so all instances of a half give the same job descriptor.
void tmTaskIDToJobDescriptor(KRtmTaskID task, KRecJobDescriptorStruct* out) {
    if (task->TaskType != KRtmTaskTypeRS) THROW(tmErrorNotReplication);
    const auto& r = task->U.Replication;
    *out = {r.ServerID, r.ServerTimeStamp, r.JobID, r.InstanceInfo & 1};
}

// --- Lookups -------------------------------------------------------------------------

__tmpmPolicySpec tmPolicySpecGet(KRtmTaskID task) {
    // Stricter than __tmTaskDescFind: an announced cancel is refused too. A failure is traced at
    // level 2 and rethrown rather than printed as an error.
    __tmpmPolicySpec spec = nullptr;
    TRY {
        Call call;
        ListLock lock;
        __tmDescriptor d = __tmTaskDescFind(task);
        if (d->bWillBeCanceled) THROW(tmErrorCanceling);
        spec = d->policySpec;
    } CATCH {
        if (task->TaskType == KRtmTaskTypeRS)
            trace(2, u"tmPolicySpecGet failed, Job 0x%x\n", task->U.Replication.JobID);
        else if (task->TaskType == KRtmTaskTypeDS)
            trace(2, u"tmPolicySpecGet failed, Policy %d\n", task->U.Holdfast.PolicyID);
        else
            trace(2, u"tmPolicySpecGet failed, bad task type 0x%x\n", task->TaskType);
        THROW_LAST;
    } END
    if (task->TaskType == KRtmTaskTypeRS)
        trace(3, u"tmPolicySpecGet, Job 0x%x\n", task->U.Replication.JobID);
    else if (task->TaskType == KRtmTaskTypeDS)
        trace(3, u"tmPolicySpecGet: Policy %d\n", task->U.Holdfast.PolicyID);
    else
        trace(3, u"tmPolicySpecGet, bad task type 0x%x\n", task->TaskType);
    // The mutex is already released here and nothing was counted on the specification, so the
    // pointer is good only while the task keeps it.
    return spec;
}

// Also answers for a task that is cancelled or about to be, which cancelling code needs while it
// winds the task down.
__tmpmPolicySpec tmPolicySpecGetRegardless(KRtmTaskID task) {
    __tmpmPolicySpec spec = nullptr;
    lookup(u"tmPolicySpecGetRegardless failed while validating", [&] {
        __tmDescriptor d = firstWithID(task);
        if (!d) THROW(tmErrorNoTask);
        spec = d->policySpec;
    });
    trace(3, u"tmPolicySpecGetRegardless, Job 0x%x\n", task->U.Replication.JobID);
    return spec;
}

// An announced cancel counts as a cancel. A task that is not listed throws tmErrorNoTask instead
// of answering FALSE.
BOOLEAN tmIsCanceled(KRtmTaskID task) {
    BOOLEAN canceled = FALSE;
    lookup(u"tmIsCanceled failed", [&] {
        __tmDescriptor d = firstWithID(task);
        if (!d) THROW(tmErrorNoTask);
        canceled = d->bIsCanceled || d->bWillBeCanceled;
    });
    return canceled;
}

// The result points into the partner's descriptor, so it lasts only as long as that descriptor. An
// unknown task and a task without a partner give the same error.
KRtmTaskID tmAssociatedTaskGet(KRtmTaskID task) {
    KRtmTaskID associated = nullptr;
    lookup(u"tmAssociatedTaskGet failed while validating", [&] {
        __tmDescriptor d = firstWithID(task);
        if (!d || !d->associatedTask) THROW(tmErrorNoAssociatedTask);
        associated = d->associatedTask;
    });
    return associated;
}

// A task that is no longer listed is ignored without an error.
void tmXActionPlayFailed(KRtmTaskID task) {
    lookup(u"tmXActionPlayFailed failed", [&] {
        if (__tmDescriptor d = firstWithID(task)) d->bXactionPlayFailed = TRUE;
    });
}

// Sets the flag only; the cancel itself is a separate call. Failures are swallowed, so announcing
// the cancel of a task that is gone or already being cancelled does nothing.
void tmWillBeCanceled(KRtmTaskID task) {
    trace(2, u"tmWillBeCanceled Job 0x%x\n", task->U.Replication.JobID);
    TRY {
        Call call;
        ListLock lock;
        __tmTaskDescFind(task)->bWillBeCanceled = TRUE;
    } CATCH {
    } END
}

// --- Start-up and shutdown ----------------------------------------------------------------

namespace {

__tmpmPolicySpec specOf(void* spec) { return static_cast<__tmpmPolicySpec>(spec); }

// What the file-transfer channel asks of tasks, their specifications and
// the modules that hang on them.
void fileTransferHooksFill() {
    csHooks.tmError = tmError;
    csHooks.tmIsCanceled = tmIsCanceled;
    // The channel handles specifications as void*, so these captureless lambdas convert the types
    // and act as plain function pointers.
    csHooks.tmPolicySpecGet = [](KRtmTaskIDStruct* task) -> void* { return tmPolicySpecGet(task); };
    csHooks.tmPolicySpecGetRegardless = [](KRtmTaskIDStruct* task) -> void* { return tmPolicySpecGetRegardless(task); };
    csHooks.policyStoreTable = [](void* spec) { return specOf(spec)->StoreTable; };
    csHooks.policyJobParams = [](void* spec) -> const KRpsJobParamsStruct* {
        return &specOf(spec)->TaskParams.Parameters;
    };
    csHooks.policyTaskComplete = [](void* spec) {
        if (specOf(spec)->TaskCompleteFunc) specOf(spec)->TaskCompleteFunc(&specOf(spec)->TaskParams.TaskID);
    };
    csHooks.ssscftPolicyServicedSet = [](void* spec, BOOLEAN on) { ssscftPolicyServicedSet(specOf(spec), on); };
    csHooks.ssscftXfrCompletePlay = ssscftXfrCompletePlay;
    csHooks.ssscftFOTObjectScan = ssscftFOTObjectScan;
    csHooks.ssntftRIPBegin = ssntftRIPBegin;
    csHooks.ssntftXfrCompleteNotify = ssntftXfrCompleteNotify;
    csHooks.rgLoadKeys = [](void* spec) { rgLoadKeys(specOf(spec)); };
    csHooks.rmroTransferBytesAdd = rmroTransferBytesAdd;
    // Static because commHooks keeps its address after this function returns.
    static const tmCommHooksStruct transfers{
        [](KRcsHandle partner, __tmDescriptor task) { csFileTaskCancel(partner, &task->taskID); }};
    // A table set before start-up wins.
    if (!commHooks) tmCommHooksSet(&transfers);
}

}  // namespace

void tmInitialize() {
    // The communications layer names tasks by identity too.
    csHooks.tmTaskIDCompare = tmTaskIDCompare;
    csHooks.tmErrorAll = tmErrorAll;
    csHooks.policyTaskID = [](void* spec) -> const KRtmTaskIDStruct* {
        return spec ? &static_cast<__tmpmPolicySpec>(spec)->TaskParams.TaskID : nullptr;
    };
    fileTransferHooksFill();
    // Holdfast objects name their policies by task too.
    vmaoTaskServices objects;
    objects.AssociatedGet = tmAssociatedTaskGet;
    objects.Compare = tmTaskIDCompare;
    // Tests bit 2 of the policy flags. The lookup throws for a task that is missing or being
    // cancelled, and that reaches the caller.
    objects.Grouped = [](KRtmTaskID task) -> BOOLEAN {
        __tmpmPolicySpec spec = tmPolicySpecGet(task);
        return spec && (spec->TaskParams.Parameters.U.dynRep.common.Flags & 2) ? TRUE : FALSE;
    };
    vmaoTaskServicesSet(objects);
    {
        // Under the calls mutex because admit reads the flag there. Calls are still refused until
        // tmList is set below.
        std::lock_guard<std::mutex> guard(calls().mutex);
        __tmGlobal.Shutdown = FALSE;
    }
    __tmGlobal.PauseCount = 0;
    // On failure, the handles that were opened are released and the whole state is zeroed, so
    // calls are refused and a later start begins from nothing.
    TRY {
        __tmGlobal.tmList = gslListCreate(u"Task Management List", FALSE);
        __tmGlobal.tmListMutex = pismMutexOpen(nullptr, FALSE);
        __tmGlobal.tmScreen = piciScreenCreate(u"Task Management Service");
        partnerTellerStart();
        piciPrintf(__tmGlobal.tmScreen, u"Initialized\n");
    } CATCH {
        gseaErrorStringPrint(u"tmInitialize failed", CATCH_CODE, gseaThreadEASInfoGet(), nullptr);
        partnerTellerStop();
        if (__tmGlobal.tmScreen) piciScreenDestroy(__tmGlobal.tmScreen);
        if (__tmGlobal.tmListMutex) pismMutexClose(__tmGlobal.tmListMutex);
        if (__tmGlobal.tmList) gslListDestroy(__tmGlobal.tmList);
        __tmGlobal = {};
        THROW_LAST;
    } END
}

// Returns at once if start-up never succeeded or shutdown has already run.
void tmDeinitialize() {
    if (!__tmGlobal.tmList) return;
    // One Holdfast store task goes per pass. The search starts again from the head because the
    // list may change while the mutex is released for the destruction.
    for (;;) {
        ListLock lock;
        __tmDescriptor holdfast =
            descriptorFind([](__tmDescriptor d) { return d->taskID.TaskType == KRtmTaskTypeDS; });
        if (!holdfast) {
            // Admission closes with the list mutex still held, so no descriptor can be appended
            // between the search that found none and the refusal of new calls.
            callsClose();
            break;
        }
        lock.unlock();
        TRY {
            __tmHXTaskDestroy(holdfast);
        } CATCH {
            // The task must leave the list, or shutdown would never end.
            eat(u"tmDeinitialize failed destroying a Holdfast store task", CATCH_CODE);
            ListLock again;
            if (listed(holdfast)) {
                // The destruction may have failed before or after removing the task, hence the
                // test. Unlinking comes first, or the partner would keep pointers to freed memory.
                unlink(holdfast);
                listRemove(holdfast);
                descriptorFree(holdfast);
            }
        } END
    }
    // Waits without the list mutex, since the calls being waited for may need it to finish. The
    // screen, the mutex and the list may go only after this.
    callsAwait();
    partnerTellerStop();
    piciScreenDestroy(__tmGlobal.tmScreen);
    pismMutexClose(__tmGlobal.tmListMutex);
    gslListDestroy(__tmGlobal.tmList);
    __tmGlobal.tmScreen = nullptr;
    __tmGlobal.tmListMutex = nullptr;
    // A null list makes a second shutdown a no-op. Shutdown stays TRUE, so comparisons go on
    // throwing until the next start.
    __tmGlobal.tmList = nullptr;
}
