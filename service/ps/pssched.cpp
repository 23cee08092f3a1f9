// Policies at run time: the "Policy" dataset's start-up with the Janitor,
// the threads that hand a pair's policies to job services, the cancel bit,
// the last-run data, the time of a policy's last job event, the
// identities of direct jobs, and the disabling of replication policies
// while the server's datasets are recovered.
#include <algorithm>
#include <cstring>

#include "base/krle.h"
#include "base/pi/pit.h"
#include "service/js/jspm.h"
#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

// Allocated by schedulePolicyThreadStart and owned by the thread once it runs; if the thread can't
// be started, the starter deletes it.
struct ThreadArgument {
    uint32_t idPP;
    BOOLEAN schedule;
};

// The list is shared with psPolicyJobTimeSet, so the caller must hold the policies lock, as
// __psSchedulePolicyThread does. 0 means that no time is known, either because the policy has no
// entry or because policiesOpen has not made the list yet.
pidtTime completionTime(uint32_t idPolicy) {
    if (!g().ListCompletedPolicies) return 0;
    for (const __psPolCompletionInfo& c : *g().ListCompletedPolicies)
        if (c.idPolicy == idPolicy) return c.CompletionTime;
    return 0;
}

// Takes the schedule mutex before the policies lock. A throw ends the walk silently, and the
// thread count drops after the TRY block, on failure too, when the locks and the duplicate handle
// are already gone.
void __psSchedulePolicyThread(void* argument) {
    // Copied and freed at once, so nothing that throws later can leak it.
    const ThreadArgument a = *static_cast<ThreadArgument*>(argument);
    delete static_cast<ThreadArgument*>(argument);
    TRY {
        Lock schedules(g().MutexSch, psErrorSchedNotFound);
        KindLock lock(kPolicies);
        Duplicate dup(datasetOf(kPolicies));
        __dsdmDatasetHandle h = dup.get();
        KRpsPolicyStruct policy;
        for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
            policyRead(h, policy);
            // idSched 0 means a policy without a schedule; job services are not called for it in
            // either direction.
            if (policy.idPP != a.idPP || policy.idSched == 0) continue;
            if (a.schedule)
                jspmPolicySched(&policy, completionTime(policy.idPolicy));
            else
                jspmPolicyUnsched(policy.idPolicy);
        }
    } CATCH {
    } END
    g().nScheduleThreads.fetch_sub(1);
}

// The policy record located on the main handle, taken into a transaction
// when `write` says it changes: `change` edits the decoded record and
// answers whether it changed anything.
template <class F>
void policyUpdate(uint32_t idPolicy, F&& change) {
    // `change` edits a decoded copy, so its edits reach the record only through policyPut. When it
    // answers false, no transaction is begun and nothing is written.
    onRecord(kPolicies, idPolicy, [&](__dsdmDatasetHandle h) {
        KRpsPolicyStruct policy;
        policyRead(h, policy);
        if (change(policy)) {
            dsdmTransactionBegin(FALSE, h);
            // The package pointer is taken after the transaction has begun, since it is the one
            // written through.
            uint8_t* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                                     psErrorPolicyVersion);
            psrec::policyPut(p + psrec::kPolicyAt, policy);
        }
    });
}

// Re-enables a policy disabled by the recovery.
void __psPolicyEnable(uint32_t idPolicy) {
    // The changed policy is copied out of the callback so that job services are told after the
    // record work has ended.
    KRpsPolicyStruct enabled{};
    bool changed = false;
    policyUpdate(idPolicy, [&](KRpsPolicyStruct& policy) {
        // A policy that was enabled in the meantime is left alone, and job services hear nothing.
        if (!(policy.Flags & psPolicyFlagDisabled)) return false;
        policy.Flags &= ~psPolicyFlagDisabled;
        print(u"Reenabled policy '%s' (ID=%d)\n", fieldText(policy.PolicyName), idPolicy);
        enabled = policy;
        changed = true;
        return true;
    });
    if (!changed) return;
    TRY {
        jspmNotifyPolicyEnable(&enabled);
    } CATCH {
        errorPrint(u"__psPolicyEnable can't inform JS", CATCH_CODE);
    } END
}

// The Janitor's schedule (02:00 to 02:30 every day) and policy.
void janitorCreate() {
    // One character per half hour: the '1' has index 4, and 4 times 30 minutes is 02:00.
    static constexpr char kDay[] = "000010000000000000000000000000000000000000000000";
    KRpsSchedStruct sched{};
    // Copies 48 characters, leaving out the string's closing zero; seven days fill 336 slots.
    for (uint32_t day = 0; day < 7; ++day) std::memcpy(sched.aEnableTimes + 48 * day, kDay, 48);
    psSchedCreate(psSystemUser, &sched);
    KRpsPolicyStruct policy{};
    fieldSet(policy.PolicyName, u"Janitor");
    policy.idSched = sched.idSched;
    // policiesOpen recognizes the Janitor by this job type on later starts, not by its name.
    policy.JobParams.jobtype = 5;
    policy.JobParams.U.janitor.DaysToKeepStatus = 90;
    psPolicyCreate(psSystemUser, &policy, nullptr);
    g().idJanitorPolicy = policy.idPolicy;
}

}  // namespace

namespace ps {

void schedulePolicyThreadStart(uint32_t idPP, BOOLEAN schedule) {
    // Counted before the flag is tested. A starter that saw the flag set is then already in the
    // count, so code that clears the flag and waits for zero can't miss it; testing first would
    // leave a gap between the two.
    g().nScheduleThreads.fetch_add(1);
    if (!g().bSchedulingOK) {
        g().nScheduleThreads.fetch_sub(1);
        return;
    }
    // If the thread can't be started, its body won't run to free the argument or lower the count,
    // so both are undone here before the error is passed on.
    auto* argument = new ThreadArgument{idPP, schedule};
    TRY {
        pitThreadBegin(__psSchedulePolicyThread, 0, argument, u"__psSchedulePolicyThread");
    } CATCH {
        delete argument;
        g().nScheduleThreads.fetch_sub(1);
        THROW_LAST;
    } END
}

void policiesOpen() {
    bool created = false;
    g().hdsPol = datasetOpen(u"Policy", psrec::kPolicyPackageBytes, {{dsdmKeyUINT32, kIdKeyBytes}}, created);
    // The Janitor cannot be deleted: a "Policy" without records was made
    // by a start that ended before its first records were committed.
    const bool made = created || dsdmRecordCountGet(g().hdsPol) == 0;
    if (made) janitorCreate();
    __dsdmDatasetHandle h = g().hdsPol;
    {
        RecordHold hold(h);
        KRpsPolicyStruct policy;
        for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
            policyRead(h, policy);
            // The first policy of job type 5 is taken. With a dataset just made, janitorCreate has
            // already set the id.
            if (!made && !g().idJanitorPolicy && policy.JobParams.jobtype == 5) g().idJanitorPolicy = policy.idPolicy;
        }
    }
    if (!g().idJanitorPolicy) THROW(psErrorNoJanitorPolicy);
    policiesDisableForRecovery();
    // Until this list exists, psPolicyJobTimeSet drops the times it is given.
    g().ListCompletedPolicies = std::make_unique<std::vector<__psPolCompletionInfo>>();
}

void policiesDisableForRecovery() {
    const uint32_t type = g().EnablePoliciesType;
    if (type != KRpsEnablePoliciesDisable && type != KRpsEnablePoliciesAfterImport) return;
    // The list is kept only for the type that re-enables after an import; with the other type the
    // policies stay disabled until something else enables them.
    if (type == KRpsEnablePoliciesAfterImport) g().ListDisabledPolicies = std::make_unique<std::vector<uint32_t>>();
    KindLock lock(kPolicies);
    __dsdmDatasetHandle h = datasetOf(kPolicies);
    RecordHold hold(h);
    KRpsPolicyStruct policy;
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
        policyRead(h, policy);
        const uint32_t t = policy.JobParams.jobtype;
        // Policies that are already disabled are passed over and so stay off the list; otherwise
        // the end of the recovery would enable policies that were disabled before it.
        if ((t != 2 && t != 3 && t != 10 && t != 12) || (policy.Flags & psPolicyFlagDisabled)) continue;
        dsdmTransactionBegin(FALSE, h);
        policy.Flags |= psPolicyFlagDisabled;
        uint8_t* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                                 psErrorPolicyVersion);
        psrec::policyPut(p + psrec::kPolicyAt, policy);
        print(u"Disabled policy '%s' (id=%d)\n", fieldText(policy.PolicyName), policy.idPolicy);
        if (g().ListDisabledPolicies) g().ListDisabledPolicies->push_back(policy.idPolicy);
        // Release and go on from the same record.
        const uint32_t number = dsdmRecordNumberGet(h);
        dsdmRecordRelease(h);
        dsdmRecordLocateByRecordNumber(h, number);
    }
}

}  // namespace ps

// A time of 0 removes the policy's entry; any other value adds or replaces it, so a policy has at
// most one entry.
void psPolicyJobTimeSet(uint32_t idPolicy, pidtTime time) {
    KindLock lock(kPolicies);
    auto* list = g().ListCompletedPolicies.get();
    if (!list) return;
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const __psPolCompletionInfo& c) { return c.idPolicy == idPolicy; });
    if (time) {
        // insert answers an iterator to the new entry; the old end iterator is no longer valid
        // once the vector has grown.
        if (it == list->end()) it = list->insert(list->end(), {idPolicy, 0});
        it->CompletionTime = time;
    } else if (it != list->end()) {
        list->erase(it);
    }
}

void psPolicyCancelBitSet(uint32_t idPolicy, BOOLEAN set) {
    policyUpdate(idPolicy, [&](KRpsPolicyStruct& policy) {
        const uint32_t flags = set ? policy.Flags | psPolicyFlagCancel : policy.Flags & ~psPolicyFlagCancel;
        // A bit that already has the wanted value costs no transaction and no write.
        if (flags == policy.Flags) return false;
        policy.Flags = flags;
        return true;
    });
}

void psPolicyGetLastRunData(uint32_t idPolicy, KRpsLastRunDataStruct* data) {
    onRecord(kPolicies, idPolicy, [&](__dsdmDatasetHandle h) {
        const uint8_t* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                                       psErrorPolicyVersion);
        psrec::lastRunGet(p + psrec::kLastRunAt, *data);
    });
}

// Writes only the last-run part of the policy's package; the policy's own fields and its update
// stamp stay as they are.
void psPolicySetLastRunData(uint32_t idPolicy, const KRpsLastRunDataStruct* data) {
    onRecord(kPolicies, idPolicy, [&](__dsdmDatasetHandle h) {
        dsdmTransactionBegin(FALSE, h);
        uint8_t* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                                 psErrorPolicyVersion);
        psrec::lastRunPut(p + psrec::kLastRunAt, *data);
    });
}

// Only draws a number and stores no record under it, so a direct job gets an identity from the
// same sequence as the policies.
uint32_t psPolicyUniqueNumberGet() {
    KindLock lock(kPolicies);
    return dsdmUniqueNumberGet(datasetOf(kPolicies));
}

// Read when policiesDisableForRecovery runs, which policiesOpen does at start-up, so it must be
// set before that to have an effect there.
void psEnablePoliciesTypeSet(uint32_t type) { g().EnablePoliciesType = type; }

void psPolicyDatasetRecoveryNotify() {
    if (g().EnablePoliciesType != KRpsEnablePoliciesAfterImport) return;
    std::vector<uint32_t> ids;
    {
        KindLock lock(kPolicies);
        if (!g().ListDisabledPolicies) return;
        // Taken out under the lock and worked through without it, as enabling a policy updates its
        // record and calls job services. With the list reset, a second notification finds nothing
        // to do.
        ids = std::move(*g().ListDisabledPolicies);
        g().ListDisabledPolicies.reset();
    }
    // Each policy has its own TRY, so one that can't be enabled doesn't keep the rest disabled.
    for (uint32_t id : ids) {
        TRY {
            __psPolicyEnable(id);
        } CATCH {
            print(u"--> psPolicyDatasetRecoveryNotify can't enable policy %d", id);
            errorPrint(u"", CATCH_CODE);
        } END
    }
}
