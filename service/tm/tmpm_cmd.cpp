// The "tm\\" console commands: policy specifications created, found and
// destroyed from scripts, which hand their addresses to other commands.
// An address typed at the console is used only when it names a live
// specification, a find handle these commands opened and did not close
// yet, or command processor memory of the record's size.
#include "base/cp/cp.h"
#include "service/tm/tm.h"

namespace {

// Exposes the specification functions as console commands that pass addresses between them as
// numbers. Each pointer argument goes through pointerGet, whose Kind says whether a live object,
// managed memory of a given size, or either is accepted. Specifications and task ids are checked
// by scanning the live lists, find handles against the set that tm\PolicyFindOpen fills and
// tm\PolicyFindClose empties. A command whose argument is refused returns 0.
uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Runs `f` on each live specification of every task type, under a find
// handle, until `f` returns true; true when it did.
template <class F>
bool specsAny(F f) {
    // A find handle covers one task type, so each type gets its own scan.
    for (uint32_t type : {uint32_t{KRtmTaskTypeRS}, uint32_t{KRtmTaskTypeDS}}) {
        __tmpmFindHandle find = tmpmPolicyFindOpen(type);
        bool hit = false;
        // `f` runs while the find handle pins `s`. After a hit the handle still advances once
        // before the loop ends, so `s` is no longer pinned by this scan when the function returns.
        for (__tmpmPolicySpec s = tmpmPolicyFindFirst(find); s && !hit; s = tmpmPolicyFindNext(find)) hit = f(s);
        tmpmPolicyFindClose(find);
        if (hit) return true;
    }
    return false;
}

// The typed address is only compared, not read, so a stale or mistyped number does no harm here.
BOOLEAN specIsLive(const void* p) {
    return specsAny([p](__tmpmPolicySpec s) { return s == p; }) ? TRUE : FALSE;
}

// Matches the address of the TaskID field inside a live specification, which is what tm\taskidget
// returns. An equal identity stored elsewhere does not match.
BOOLEAN taskIdIsLive(const void* p) {
    return specsAny([p](__tmpmPolicySpec s) { return &s->TaskParams.TaskID == p; }) ? TRUE : FALSE;
}

// The find handles tm\PolicyFindOpen gave the console.
cpHandleSet& consoleFinds() {
    // Shared by all shells and built on first use, so a handle opened in one shell can be used or
    // closed in another.
    static cpHandleSet finds;
    return finds;
}

// Handles opened by other code, such as those of specsAny, are not in the set and are refused.
BOOLEAN findIsLive(const void* p) { return consoleFinds().has(p) ? TRUE : FALSE; }

// What each pointer argument of these commands may be.
struct Kind {
    uint64_t size;  // managed memory of this size is taken (0: none)
    cpLiveHandleCheck live;
    const char16_t* what;
};
// Size 0 rules out managed memory, so a block a script filled itself cannot pass for a
// specification.
constexpr Kind specKind{0, specIsLive, u"policy specification"};
constexpr Kind findKind{0, findIsLive, u"find handle of tm\\PolicyFindOpen"};
// Both sources are allowed: the field inside a live specification, or an identity a script has
// built in managed memory of exactly this record's size.
constexpr Kind taskIdKind{sizeof(KRtmTaskIDStruct), taskIdIsLive, u"task id of tm\\taskidget"};
// There is no live check, as parameters belong to no list: they must be managed memory of the
// record's size.
constexpr Kind parmsKind{sizeof(tmpmCreatePolicyParmsStruct), nullptr, nullptr};

template <class T>
bool pointerGet(__cpHandle shell, const char16_t* name, const Kind& kind, T*& out) {
    void* p = nullptr;
    // `out` is set only on success, so callers must not use it after false.
    if (!cpArgGetAddress(shell, name, kind.size, kind.live, kind.what, &p)) return false;
    out = static_cast<T*>(p);
    return true;
}

// The result of `f` on the record an argument points to; 0 when the
// argument cannot be read.
template <class T, class F>
uintptr_t on(__cpHandle shell, const char16_t* name, const Kind& kind, F f) {
    T* record = nullptr;
    if (!pointerGet(shell, name, kind, record)) return 0;
    // A 0 from `f` looks the same as a refused argument. For the find commands, 0 can thus also
    // mean that no specification was found.
    return f(record);
}

// The store tag is read as StoreTag: tmpmPolicyCreate chooses the table
// itself from the tag.
CP_COMMAND(cmdPolicyCreate,
           u"tm\\PolicyCreate:__tmpmPolicySpec <Parms:tmpmCreatePolicyParms> <StoreTag:UINT32> <ErrorFunc:VOIDP> "
           u"<SyncCompletionFunc:VOIDP> <CompletionFunc:VOIDP> <SourceMachine:BOOLEAN>",
           u"PolicyCreate: Create a policy specification\n",
           u"This command will create a policy specification.  The returned policy\n",
           u"specification can then be used as imput to the replicator commands\n", u"which require one.\n") {
    tmpmCreatePolicyParmsStruct* parms = nullptr;
    uint32_t storeTag = 0;
    void *error = nullptr, *sync = nullptr, *complete = nullptr;
    BOOLEAN source = FALSE;
    // Reading stops at the first argument that fails, and nothing has been created by then.
    if (!pointerGet(shell, u"Parms", parmsKind, parms) || !cpArgGetUINT32(shell, u"StoreTag", &storeTag) ||
        !cpArgGetVOIDP(shell, u"ErrorFunc", &error) || !cpArgGetVOIDP(shell, u"SyncCompletionFunc", &sync) ||
        !cpArgGetVOIDP(shell, u"CompletionFunc", &complete) || !cpArgGetBOOLEAN(shell, u"SourceMachine", &source))
        return 0;
    // An address typed at the console is never called.
    if (error || sync || complete) {
        // A specification keeps these pointers for later calls by the task, so a non-null value is
        // refused before one is created.
        piciPrintf(screen, u"Only null ErrorFunc, SyncCompletionFunc and CompletionFunc are accepted from the console\n");
        return 0;
    }
    // All three callbacks are null by now, so code that runs such a task must not call them
    // untested.
    return address(tmpmPolicyCreate(parms, storeTag, reinterpret_cast<tmErrorFunc>(error),
                                    reinterpret_cast<tmSyncCompleteFunc>(sync),
                                    reinterpret_cast<tmTaskCompleteFunc>(complete), source));
}

// Waits as long as a find handle or hold is on the specification. After tm\PolicyFindFirst
// returned it, that handle must be moved on or closed, from another shell if this one is already
// waiting.
CP_COMMAND(cmdPolicyDestroy, u"tm\\PolicyDestroy:void <Policy:__tmpmPolicySpec>",
           u"PolicyDestroy: Destroy a policy specification\n",
           u"This test command will destroy a previously created policy specification\n") {
    __tmpmPolicySpecStruct* spec = nullptr;
    if (!pointerGet(shell, u"Policy", specKind, spec)) return 0;
    tmpmDestroyFunc destroy = nullptr;
    void* argument = nullptr;
    tmpmPolicyDestroy(spec, &destroy, &argument);
    // Runs after the specification is gone, because it drops the reference on the job record that
    // the specification's pointers lead into. For a task that is not a replication task both
    // outputs stay null and nothing is called.
    if (destroy) destroy(argument);
    return 0;
}

CP_COMMAND(cmdPolicyFindOpen, u"tm\\PolicyFindOpen:__tmpmFindHandle <TaskType:KRtmTaskType>",
           u"PolicyFindOpen: Open a find handle for policy specifications\n",
           u"This test command will open a find handle which allows scanning the actice\n",
           u"policy specifications: RL TasksType = 1, DL TaskType = 2\n") {
    // The type is not checked against the known ones; a value no task has gives a handle whose
    // scans find nothing.
    uint32_t type = 0;
    if (!cpArgGetUINT32(shell, u"TaskType", &type)) return 0;
    __tmpmFindHandle find = tmpmPolicyFindOpen(type);
    if (!find) return 0;
    try {
        // A handle missing from the set would be refused by the other commands and could not be
        // closed, so it is closed at once when the set cannot grow.
        consoleFinds().add(find);
    } catch (const std::bad_alloc&) {
        tmpmPolicyFindClose(find);
        return 0;
    }
    return address(find);
}

CP_COMMAND(cmdPolicyFindFirst, u"tm\\PolicyFindFirst:__tmpmPolicySpec <Handle:__tmpmFindHandle>",
           u"PolicyFindFirst: Find the first policy specification\n",
           u"This test command will return the first policy specification in the list\n",
           u"of active policy specifications\n") {
    // The returned specification stays pinned by the handle after the command ends, until the next
    // find on it or its close.
    return on<__tmpmFindHandleStruct>(shell, u"Handle", findKind,
                                      [](auto* f) { return address(tmpmPolicyFindFirst(f)); });
}

CP_COMMAND(cmdPolicyFindNext, u"tm\\PolicyFindNext:__tmpmPolicySpec <Handle:__tmpmFindHandle>",
           u"PolicyFindNextind the next policy specification\n",
           u"This test command will return the next policy specification in the list\n",
           u"of active policy specifications\n") {
    // Returns 0 at the end of the list, and also when tm\PolicyFindFirst has not yet found
    // anything on this handle.
    return on<__tmpmFindHandleStruct>(shell, u"Handle", findKind,
                                      [](auto* f) { return address(tmpmPolicyFindNext(f)); });
}

CP_COMMAND(cmdPolicyFindClose, u"tm\\PolicyFindClose:void <Handle:__tmpmFindHandle>",
           u"PolicyFindClose: Close a find handle for policy specifications\n",
           u"This test command will close a previous opened find handle \n") {
    return on<__tmpmFindHandleStruct>(shell, u"Handle", findKind, [](auto* f) {
        if (!consoleFinds().remove(f)) return uintptr_t{0};  // closed by another shell meanwhile
        // The handle leaves the set before it is freed, so later commands refuse its address, and
        // of two shells closing it just one gets here.
        tmpmPolicyFindClose(f);
        return uintptr_t{0};
    });
}

CP_COMMAND(cmdTaskIDGet, u"tm\\taskidget:KRtmTaskID <PolicySpec:__tmpmPolicySpec>",
           u"taskidget: Return the task id associated with the policy information.\n",
           u"Return the task id associated with the policy information.\n") {
    // The result points into the specification and is valid only as long as that lives. Once it is
    // destroyed, taskIdIsLive no longer finds the address.
    return on<__tmpmPolicySpecStruct>(shell, u"PolicySpec", specKind,
                                      [](auto* s) { return address(&s->TaskParams.TaskID); });
}

CP_COMMAND(cmdPolicySpecGet, u"tm\\policyspecget:__tmpmPolicySpec <TaskID:KRtmTaskID>",
           u"policyspecget: Return the policy information associated with the policy information.\n",
           u"Return the policy information associated with the policy information.\n") {
    return on<KRtmTaskIDStruct>(shell, u"TaskID", taskIdKind, [](auto* t) { return address(tmPolicySpecGet(t)); });
}

CP_COMMAND(cmdIsTaskSelfReplication, u"tm\\IsTaskSelfReplication:KRtmTaskID <PolicySpec:__tmpmPolicySpec>",
           u"IsTaskSelfReplication: Return whether a self-replication task\n",
           u"Return indication of whether the task is self-replication or not\n") {
    return on<__tmpmPolicySpecStruct>(shell, u"PolicySpec", specKind,
                                      [](auto* s) { return uintptr_t{s->TaskParams.U.Replication.SelfReplication}; });
}

}  // namespace

void tmpmCommandRegister() {
    // A command can be used only if it is in this list, so a new CP_COMMAND must be added here
    // too.
    for (cpCallback c : {cmdPolicyCreate, cmdPolicyDestroy, cmdPolicyFindOpen, cmdPolicyFindFirst, cmdPolicyFindNext,
                         cmdPolicyFindClose, cmdTaskIDGet, cmdPolicySpecGet, cmdIsTaskSelfReplication})
        cpCommandRegister(c);
}
