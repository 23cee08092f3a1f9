// Job services, policy job manager: the policy list, the notices of
// policy services, the scheduler and job control, and run-now.
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "service/cs/cs.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm_internal.h"
#include "service/js/jssm.h"
#include "service/ps/ps.h"

// The manager's shared state. MutexListPolicies is held wherever the code below walks its lists,
// and a pointer from __jspmPolicyInfoFind is good only while that mutex stays held.
__jspmGlobalStruct __jspmGlobal;

namespace jspm {

void errorPrint(const char16_t* prefix, uint32_t code) { gseaErrorStringPrint(prefix, code, nullptr, g().Screen); }

// Stops at the first zero or after chars characters, so a field filled to its end without a
// terminator is not read past its size.
std::u16string text(const char16_t* field, size_t chars) {
    size_t n = 0;
    while (n < chars && field[n]) ++n;
    return std::u16string(field, n);
}

std::u16string hostName() {
    char16_t name[129] = {};
    csHostNameGet(name);
    // The array holds 128 characters and this terminator, which bounds the conversion to a string
    // below.
    name[128] = 0;
    return name;
}

std::u16string jobText(const KRecJobDescriptorStruct& job) { return ecjcJobDescriptorText(job, TRUE); }

// An entry without a job holds a zeroed descriptor; jspmNotifyJobComplete puts it back to that
// when the job ends.
bool jobIsZero(const KRecJobDescriptorStruct& job) { return jobEqual(job, g().ZeroedJobDescriptor); }

// Two descriptors name the same job only if all four fields agree, so the same jobID in another
// role is another job.
bool jobEqual(const KRecJobDescriptorStruct& a, const KRecJobDescriptorStruct& b) {
    return a.serverID == b.serverID && a.serverTimeStamp == b.serverTimeStamp && a.jobID == b.jobID &&
           a.jobRole == b.jobRole;
}

namespace {

// Carries the function and its argument to the new thread. threadBegin owns it until the thread
// starts, threadEntry from then on.
struct ThreadStart {
    void (*function)(void*);
    void* argument;
};

void threadEntry(void* p) {
    // Copied out and freed before the call, so the carrier is not kept for the thread's whole
    // life.
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.function(start.argument);
}

}  // namespace

void threadBegin(void (*function)(void*), void* argument, const char16_t* name) {
    // Counted before the thread exists, so that jspmDeinitialize, which waits for zero, cannot
    // miss one just beginning. The count is taken back here only when the start fails.
    ++g().nThreads;
    auto* start = new ThreadStart{function, argument};
    TRY {
        pitThreadBegin(threadEntry, 0, start, name);
    } CATCH {
        delete start;
        --g().nThreads;
        THROW_LAST;
    } END
}

// An error while recording is printed and goes no further, so reporting a status does not break
// off the caller's work.
void statusSet(uint32_t code, BOOLEAN alert) {
    TRY {
        ecsmStatusSet(nullptr, code, alert);
    } CATCH {
        print(u"Job Services: eating error %x while recording status %x\n", CATCH_CODE, code);
    } END
}

}  // namespace jspm

using namespace jspm;

namespace {

KRpsPlatformPairStruct pairOf(uint32_t idPP) {
    KRpsPlatformPairStruct pp{};
    psPPLookupID(idPP, &pp);
    return pp;
}

// Policy services' notices drop their errors.
template <class F>
void dropping(const char16_t* what, F&& f) {
    // An error ends f at the failing step and is printed with what as its prefix; the caller goes
    // on as if the notice had succeeded.
    TRY {
        f();
    } CATCH {
        errorPrint(what, CATCH_CODE);
    } END
}

}  // namespace

__jspmPolicyInfoStruct* __jspmPolicyInfoFind(uint32_t idPolicy) {
    // Id 0 means no policy and finds nothing; jspmNotifyJobComplete uses 0 in the same sense.
    if (idPolicy == 0) return nullptr;
    for (__jspmPolicyInfoStruct& e : g().ListPolicies)
        if (e.Pol.idPolicy == idPolicy) return &e;
    return nullptr;
}

// Idle takes all three: no cancel thread, no running-info record and no job. This says nothing of
// a start under way, so code about to start a job tests bStarting as well.
BOOLEAN __jspmPolicyIsIdle(const __jspmPolicyInfoStruct* e) {
    return !e->bJobCancelThreadActive && !e->pRI && jobIsZero(e->Job) ? TRUE : FALSE;
}

void __jspmPolicyInfoDelete(__jspmPolicyInfoStruct* entry) {
    // The running-info record is not deleted with the entry, so its back pointer is cleared first
    // or it would point at freed memory. The entry is then matched by address, and the caller's
    // pointer is dead on return.
    if (entry->pRI) entry->pRI->pPolicyInfo = nullptr;
    g().ListPolicies.remove_if([&](const __jspmPolicyInfoStruct& e) { return &e == entry; });
}

namespace {

// jspmPolicySched with the schedule's record read before: FALSE when it has
// to be read again (of another schedule, the entry's own, or after a change
// overtook it) and nothing was changed.
bool policySchedWith(const KRpsPolicyStruct* policy, jssmScheduleRecord& read, pidtTime lastJobTime) {
    // Held until return, so that the entry looked up here is still the same one when its schedule
    // is added.
    Lock lock(g().MutexListPolicies);
    __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(policy->idPolicy);
    if (!e) {
        // A new entry needs the policy's own schedule. The record can be of another one if an
        // older entry asked for its own in an earlier round and has gone since.
        if (read.Sched.idSched != policy->idSched) {
            read.Sched.idSched = policy->idSched;
            return false;
        }
        // The entry is listed before its schedule is added, so both ways out without a schedule,
        // an error and an overtaken read, must take it off the list again.
        __jspmPolicyInfoStruct& fresh = g().ListPolicies.emplace_back();
        fresh.Pol = *policy;
        std::optional<BOOLEAN> on;
        TRY {
            on = jssmScheduleAdd(read, lastJobTime);
        } CATCH {
            __jspmPolicyInfoDelete(&fresh);
            THROW_LAST;
        } END
        if (!on) {
            __jspmPolicyInfoDelete(&fresh);
            return false;
        }
        // A filled optional tells whether the schedule is on now. If it is, the job starts at once
        // instead of waiting for the next transition.
        fresh.bShouldBeRunning = *on;
        if (fresh.bShouldBeRunning) jspmScheduleRunNow(&fresh);
        return true;
    }
    // Re-scheduled while the old entry waits for its job to end; it keeps
    // its own schedule. A failure keeps the entry: its job and running-info
    // record are still live.
    if (read.Sched.idSched != e->Pol.idSched) {
        // Example: the entry has schedule 7 and the policy now names 9. The first round read 9, so
        // 7 is stored here; the second round reads 7 and goes past this test.
        read.Sched.idSched = e->Pol.idSched;
        return false;
    }
    const std::optional<BOOLEAN> on = jssmScheduleAdd(read, lastJobTime);
    if (!on) return false;
    if (!e->bPolicyCleanup)
        print(u"jspmPolicySched called with existing PolicyInfo and the PolicyCleanup flag clear, continuing...\n");
    // Withdraws the cleanup that jspmPolicyCleanup left pending. No job is started on this path,
    // as the old one may still be live; bShouldBeRunning and, in a restart group,
    // bAtomicRestartJob record that one is wanted.
    e->bPolicyCleanup = FALSE;
    if (e->bAtomicRestartGroup) {
        e->bAtomicRestartJob = 1;
        print(u"PolicySched set bAtomicRestartJob for Policy %d\n", e->Pol.idPolicy);
    }
    e->bShouldBeRunning = *on;
    return true;
}

}  // namespace

void jspmPolicySched(const KRpsPolicyStruct* policy, pidtTime lastJobTime) {
    // The schedule is read before the manager's mutex is taken: policy
    // services call here with their schedule lock held, and a read under
    // our mutex would wait on it in the opposite order.
    uint32_t idSched = policy->idSched;
    for (uint32_t attempt = 1;; ++attempt) {
        // Read without the mutex, the record can be out of date or of the wrong schedule by the
        // time policySchedWith looks at it. That round then fails, and idSched carries the
        // schedule to read next.
        jssmScheduleRecord read = jssmScheduleRead(idSched);
        // If the limit were 3, rounds 3 to 7 would carry this mark, and a failure of round 7 would
        // throw.
        read.Stands = attempt >= jssmScheduleReadAttempts;
        if (policySchedWith(policy, read, lastJobTime)) break;
        idSched = read.Sched.idSched;
        // Bounded: past the attempts a read of the right schedule stands.
        if (attempt > 2 * jssmScheduleReadAttempts) THROW(psErrorSchedNotFound);
    }
    print(u"Scheduled Policy '%s' (id=%ld), SchedID %ld, PPid %ld\n", text(policy->PolicyName), policy->idPolicy,
          policy->idSched, policy->idPP);
}

void jspmPolicyUnsched(uint32_t idPolicy) {
    print(u"Entering jspmPolicyUnsched for PolicyId=%ld\n", idPolicy);
    Lock lock(g().MutexListPolicies);
    // A policy that is not listed has nothing to undo and is no error.
    if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy)) jspmPolicyCleanup(e);
}

// The caller holds the mutex and must not use e afterwards, because an idle entry is freed here. A
// busy one stays listed with bPolicyCleanup set until its job is dealt with.
void jspmPolicyCleanup(__jspmPolicyInfoStruct* e) {
    print(u"Entering jspmPolicyCleanup for Policy '%s' (id=%ld)\n", text(e->Pol.PolicyName), e->Pol.idPolicy);
    if (e->bStarting) {
        e->bPolicyCleanup = TRUE;  // the start thread finishes it
        return;
    }
    // Comes before the deletion because __jspmPolicyInfoDelete does not release the schedule, and
    // the id would be lost with the entry.
    jssmScheduleRelease(e->Pol.idSched);
    if (__jspmPolicyIsIdle(e)) {
        verbose(u"jspmPolicyCleanup is deleting Policy %d from ListPolicies\n", e->Pol.idPolicy);
        __jspmPolicyInfoDelete(e);
        return;
    }
    e->bPolicyCleanup = TRUE;
    // Entries with bAtomicRestartGroup set are steered through bAtomicRestartJob instead of having
    // their job canceled here. The schedule, enable and job type notices below make the same
    // split.
    if (e->bAtomicRestartGroup) {
        e->bAtomicRestartJob = 0;
        verbose(u"jspmPolicyCleanup is clearing bAtomicRestartJob for Policy %d\n", e->Pol.idPolicy);
    } else if (!e->bJobCancelThreadActive) {
        verbose(u"jspmPolicyCleanup is calling jspmJobCancel for Policy %d\n", e->Pol.idPolicy);
        __jspmJobCancel(e);
    }
}

// Deletes without testing whether the entry is idle and without releasing its schedule, so both
// must be settled before the call.
void jspmCompletePolicyCleanup(uint32_t idPolicy) {
    print(u"Entering jspmCompletePolicyCleanup for PolicyId=%ld\n", idPolicy);
    Lock lock(g().MutexListPolicies);
    if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy))
        __jspmPolicyInfoDelete(e);
    else
        print(u"Warning - jspmCompletePolicyCleanup could not find a policy for PolicyId id=%ld\n", idPolicy);
}

void jspmPolicyCleanupAll() {
    Lock lock(g().MutexListPolicies);
    // Ids are gathered first because jspmPolicyCleanup can delete the entry it is given, which
    // would break a walk over the list. Each is looked up again just before use.
    std::vector<uint32_t> unpaired;
    for (const __jspmPolicyInfoStruct& e : g().ListPolicies)
        if (e.Pol.idPP == psNoPP) unpaired.push_back(e.Pol.idPolicy);
    for (uint32_t id : unpaired)
        if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id)) jspmPolicyCleanup(e);
}

void jspmPolicyDeleteNotify(uint32_t idPolicy) {
    dropping(u"jspmPolicyDeleteNotify", [&] { jspmPolicyUnsched(idPolicy); });
}

void jspmNotifyScheduleTransition(uint32_t idSched, BOOLEAN on) {
    dropping(u"jspmNotifyScheduleTransition", [&] {
        Lock lock(g().MutexListPolicies);
        for (__jspmPolicyInfoStruct& e : g().ListPolicies) {
            if (e.Pol.idSched != idSched) continue;
            // Recorded for each entry on this schedule, also when neither branch below starts or
            // ends a job.
            e.bShouldBeRunning = on;
            if (e.bAtomicRestartGroup) {
                e.bAtomicRestartJob = on ? 1 : 0;
                print(u"NotifyScheduleTransition set bAtomicRestartJob to %d for Policy %d\n", on ? 1 : 0,
                      e.Pol.idPolicy);
            } else if (on && __jspmPolicyIsIdle(&e) && !e.bStarting) {
                // Disabled policies and pairs that are not up are turned away inside the call, not
                // here.
                jspmScheduleRunNow(&e);
            } else if (!on && !__jspmPolicyIsIdle(&e)) {
                __jspmJobExpire(&e);
            }
        }
    });
}

// Skips a disabled policy or a pair that is not up without an error, and prints and drops one
// raised by the start itself. jspmPolicyRunNow, by contrast, runs disabled policies and throws its
// refusals.
void jspmScheduleRunNow(__jspmPolicyInfoStruct* e) {
    if (e->Pol.Flags & psPolicyFlagDisabled) {
        print(u"ScheduleRunNow returning because Policy %d is disabled\n", e->Pol.idPolicy);
        return;
    }
    // Without a platform pair there is no state to test, and __jspmStartJob gets null in its
    // place.
    if (e->Pol.idPP == psNoPP) {
        dropping(u"ScheduleRunNow", [&] { __jspmStartJob(nullptr, e); });
        return;
    }
    const KRpsPlatformPairStruct pp = pairOf(e->Pol.idPP);
    if (pp.State != KRps_STATE_UP) return;
    dropping(u"ScheduleRunNow", [&] { __jspmStartJob(&pp, e); });
}

namespace {

// The names are attached before the throw so that they accompany the error. The server's name is
// added only where the caller passes its pair.
[[noreturn]] void refuse(uint32_t code, const KRpsPolicyStruct& policy, const KRpsPlatformPairStruct* pp = nullptr) {
    if (pp) gseaAttachText(KRgseaServerName, text(pp->PSName));
    gseaAttachText(KRgseaPolicyName, text(policy.PolicyName));
    THROW(code);
    __builtin_unreachable();
}

// Returns only for an entry that exists, is not starting and is idle, so the caller may use e
// without a null test. For an unlisted policy, a pair that is down or unregistered is reported in
// preference to the plain "not scheduled".
void __jspmPolicyRunNowCheck(const KRpsPolicyStruct& policy, const __jspmPolicyInfoStruct* e) {
    if (!e) {
        if (policy.idPP == psNoPP) THROW(jspmErrorNotScheduled);
        const KRpsPlatformPairStruct pp = pairOf(policy.idPP);
        if (pp.State == KRps_STATE_UNREGISTERED || pp.State == KRps_STATE_DOWN) refuse(jspmErrorPPNotUp, policy, &pp);
        THROW(jspmErrorNotScheduled);
    }
    if (e->bStarting) refuse(jspmErrorJobStarting, policy);
    if (!__jspmPolicyIsIdle(e)) refuse(jspmErrorJobRunning, policy);
}

}  // namespace

void jspmPolicyRunNow(uint32_t idPolicy) {
    KRpsPolicyStruct policy;
    psPolicyLookup(idPolicy, &policy);
    const bool disabled = (policy.Flags & psPolicyFlagDisabled) != 0;
    // Cleared in this local copy alone, so a disabled policy can be run by hand while its entry
    // keeps the flag. The value saved above is for the message at the end.
    policy.Flags &= ~psPolicyFlagDisabled;

    Lock lock(g().MutexListPolicies);
    __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy);
    __jspmPolicyRunNowCheck(policy, e);
    if (e->bAtomicRestartGroup) {
        e->bAtomicRestartJob = 1;
        print(u"PolicyRunNow set bAtomicRestartJob for Policy %d\n", idPolicy);
    }
    std::u16string server = u"<TS>";
    if (policy.idPP == psNoPP) {
        __jspmStartJob(nullptr, e);
    } else {
        const KRpsPlatformPairStruct pp = pairOf(policy.idPP);
        // Each state but up refuses here, whereas the check for unlisted policies singles out down
        // and unregistered.
        if (pp.State != KRps_STATE_UP) refuse(jspmErrorPPNotUp, policy, &pp);
        __jspmStartJob(&pp, e);
        server = text(pp.PSName);
    }
    print(u"Ran now:%s job '%s' for '%s'\n", disabled ? u" <disabled>" : u"", text(policy.PolicyName), server);
}

// Refreshes the entry's copy only: a live job is neither told nor restarted, and an unlisted
// policy is ignored.
void jspmNotifyPolicyModify(const KRpsPolicyStruct* policy) {
    Lock lock(g().MutexListPolicies);
    if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(policy->idPolicy)) e->Pol = *policy;
}

void jspmNotifyPolicyEnable(const KRpsPolicyStruct* policy) {
    dropping(u"jspmNotifyPolicyEnable", [&] {
        Lock lock(g().MutexListPolicies);
        __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(policy->idPolicy);
        if (!e) return;
        e->Pol = *policy;
        const bool disabled = (policy->Flags & psPolicyFlagDisabled) != 0;
        if (e->bAtomicRestartGroup) {
            // The flag follows the new setting whether or not the schedule is on; no job is
            // started or canceled directly for such an entry.
            e->bAtomicRestartJob = disabled ? 0 : 1;
            print(disabled ? u"NotifyPolicyEnable cleared bAtomicRestartJob for Policy %d\n"
                           : u"NotifyPolicyEnable set bAtomicRestartJob for Policy %d\n",
                  policy->idPolicy);
        } else if (disabled) {
            if (!__jspmPolicyIsIdle(e)) __jspmJobCancel(e);
        } else if (__jspmPolicyIsIdle(e) && !e->bStarting && e->Pol.idSched != 0 && jssmScheduleIsOn(e->Pol.idSched)) {
            // Makes up for a start that was skipped while the policy was disabled. If the schedule
            // is off, the next transition starts the job instead; schedule id 0 is not asked about
            // at all.
            jspmScheduleRunNow(e);
        }
    });
}

void jspmNotifyPolicyJobParameterChange(const KRpsPolicyStruct* policy) {
    dropping(u"jspmNotifyPolicyJobParameterChange", [&] {
        Lock lock(g().MutexListPolicies);
        __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(policy->idPolicy);
        if (!e) return;
        e->Pol = *policy;
        // With no job live, the refreshed copy is all there is to change.
        if (!__jspmPolicyIsIdle(e)) __jspmJobParameterChange(e);
    });
}

void jspmNotifyPolicyJobTypeChange(const KRpsPolicyStruct* policy) {
    dropping(u"jspmNotifyPolicyJobTypeChange", [&] {
        Lock lock(g().MutexListPolicies);
        __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(policy->idPolicy);
        if (!e) return;
        e->Pol = *policy;
        if (e->bAtomicRestartGroup) {
            e->bAtomicRestartJob = 1;
            print(u"NotifyPolicyJobTypeChange set bAtomicRestartJob for Policy %d\n", policy->idPolicy);
        } else if (!__jspmPolicyIsIdle(e)) {
            print(u"Calling AtomicGroupRestart for '%s' due to job type change\n", text(policy->PolicyName));
            // Restarts a group of one: the count is 1 and the array is the address of this
            // policy's id.
            __jspmAtomicGroupRestartBegin(1, &policy->idPolicy);
        }
    });
}

void jspmNotifyJobComplete(const KRecJobDescriptorStruct* job, BOOLEAN bCanceled) {
    print(u"Completed job %s\n", jobText(*job));
    // Stays 0 unless a canceled job belonged to a listed policy, and then carries its id out of
    // the locked block.
    uint32_t canceledPolicy = 0;
    {
        Lock lock(g().MutexListPolicies);
        for (__jspmPolicyInfoStruct& e : g().ListPolicies) {
            if (!jobEqual(e.Job, *job)) continue;
            // The zeroed descriptor is one of the three conditions for idle, so the entry can take
            // a new job once the cancel thread and running-info record are gone too.
            e.Job = {};
            if (bCanceled) {
                e.LastJobState = KRecjcJobStateCanceled;
                canceledPolicy = e.Pol.idPolicy;
            }
            break;
        }
        for (auto it = g().ListDirectJobs.begin(); it != g().ListDirectJobs.end(); ++it) {
            if (!jobEqual(it->Job, *job) || !it->csHandle) continue;
            // The handle is used up before the erase, which ends the iterator's validity; the
            // break must follow at once.
            csHandleMemoryUnset(it->csHandle, __csCallerMemoryID_js);
            csHandleClose(it->csHandle, FALSE);
            g().ListDirectJobs.erase(it);
            break;
        }
    }
    if (!canceledPolicy) return;
    dropping(u"jspmNotifyJobComplete", [&] {
        // Called with the mutex released, so the entry may vanish meanwhile. It is therefore
        // looked up again by id before the flag is copied into it, and an error here leaves the
        // entry's flag unchanged.
        psPolicyCancelBitSet(canceledPolicy, TRUE);
        Lock lock(g().MutexListPolicies);
        if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(canceledPolicy)) e->Pol.Flags |= psPolicyFlagCancel;
    });
}

namespace {

// The state is kept only if the policy is still listed, but its job time is set either way, after
// the mutex is released. An error in setting the time is printed and dropped.
void destJobEnded(uint32_t idPolicy, uint32_t state) {
    {
        Lock lock(g().MutexListPolicies);
        if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy)) e->LastJobState = state;
    }
    dropping(u"jspmNotifyDestJob", [&] { psPolicyJobTimeSet(idPolicy, pidtTimeGet(nullptr)); });
}

}  // namespace

void jspmNotifyDestJobCanceled(uint32_t idPolicy) { destJobEnded(idPolicy, KRecjcJobStateCanceled); }
void jspmNotifyDestJobCompleted(uint32_t idPolicy) { destJobEnded(idPolicy, KRecjcJobStateCompleted); }

void jspmPolicyListDisplay(__piciScreenHandle screen) {
    Lock lock(g().MutexListPolicies);
    for (const __jspmPolicyInfoStruct& e : g().ListPolicies) {
        const bool running = !jobIsZero(e.Job);
        // The first match wins: an entry being canceled that still holds a job shows as canceling.
        // An idle one shows blanks as wide as the running text, so the ids line up.
        const char16_t* state = e.bStarting ? u"Starting"
                                : e.bJobCancelThreadActive ? u"Canceling"
                                : running ? u"Running "
                                : u"        ";
        std::u16string job;
        if (running)
            job = kr::format(u", Job %08x-%08x-%08x on '%s'", e.Job.serverID, e.Job.serverTimeStamp, e.Job.jobID,
                             text(e.SourceName));
        piciPrintf(screen, u"%s\n",
                   kr::format(u"%s %ld '%s', Sched %ld%s", state, e.Pol.idPolicy, text(e.Pol.PolicyName),
                              e.Pol.idSched, job));
    }
}

void jspmClearedJobsDisplay(__piciScreenHandle) {}

void jspmInitialize() {
    g().Screen = piciScreenCreate(u"JSPM");
    piciScreenAttributeSet(g().Screen, 0x17, 0x17);
    // A negative setting counts as 0; converted without the max, -1 would become 4294967295.
    g().MaxRestartAttempts = uint32_t(std::max(0, piiProfileIntGet(u"Job Services", u"MaxRestartAttempts", 10)));
    if (g().MaxRestartAttempts != 10) print(u"INI: MaxRestartAttempts=%d\n", g().MaxRestartAttempts);
    g().bAtomicRestartActive = FALSE;
    g().ZeroedJobDescriptor = {};
    jspmCommandRegister();
    print(u"Initialized\n");
    // Set last, once the screen, settings and commands are in place; jspmDeinitialize clears it
    // first.
    g().bInitialized = true;
}

void jspmDeinitialize() {
    g().bInitialized = false;
    __jspmOrphansRemove();
    bool told = false;
    for (;;) {
        size_t n = 0;
        {
            // Locked only to read the count. Holding the mutex through the delay would keep out
            // other threads that need it to finish their work.
            Lock lock(g().MutexListPolicies);
            n = g().ListRunningPolicies.size();
        }
        if (n == 0) break;
        if (!told) print(u"Waiting for %d csHandle notifies\n", uint32_t(n));
        told = true;
        pitDelay(1);
        // Repeated in each round, so that records orphaned during the wait are dealt with too. The
        // loop has no time limit.
        __jspmOrphansRemove();
    }
    {
        Lock lock(g().MutexListPolicies);
        // Names the first busy entry only, hence "perhaps others", and does not itself wait for
        // that job.
        for (const __jspmPolicyInfoStruct& e : g().ListPolicies) {
            if (__jspmPolicyIsIdle(&e)) continue;
            print(u"Waiting for job %s (and perhaps others) to finish\n", jobText(e.Job));
            break;
        }
    }
    // Waited for without the mutex, since a thread may need it before it can end.
    if (g().nThreads) print(u"Waiting for %d thread(s) to complete...\n", g().nThreads.load());
    while (g().nThreads) pitDelay(1);
    // The lists are emptied only after both waits, as threads still running could be using the
    // entries. The screen goes last because the steps above print.
    Lock lock(g().MutexListPolicies);
    g().ListPolicies.clear();
    g().ListRunningPolicies.clear();
    g().ListDirectJobs.clear();
    if (g().Screen) piciScreenDestroy(g().Screen);
    g().Screen = nullptr;
}
