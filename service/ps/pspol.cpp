// Policies: lookup, create, modify, delete, the store checks of job
// parameters, and the enumeration of policies.
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/krle.h"
#include "service/store/sf/sfrec.h"
#include "platform/text/krtext.h"
#include "service/js/jspm.h"
#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

// Another policy of the pair with that name (case ignored), other than
// `self`: its stored name is attached and psErrorPolicyName thrown.
void nameUniqueCheck(const KRpsPolicyStruct& policy, uint32_t self) {
    // The search uses a duplicate handle, because psPolicyModify calls this while its own handle
    // stands on the record being changed, and moving that one would lose the record. Pairs are
    // compared too, so Nightly and NIGHTLY clash in one pair, while two pairs may both have a
    // Nightly.
    Duplicate dup(datasetOf(kPolicies));
    __dsdmDatasetHandle h = dup.get();
    const std::u16string_view name = fieldText(policy.PolicyName);
    KRpsPolicyStruct other;
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
        policyRead(h, other);
        if (other.idPolicy == self || other.idPP != policy.idPP) continue;
        if (kr::u16iequal(fieldText(other.PolicyName), name)) {
            gseaAttachText(KRgseaPolicyName, fieldText(other.PolicyName));
            THROW(psErrorPolicyName);
        }
    }
}

// The pair's name for statuses: this server's own for pair 0.
std::u16string serverNameOf(uint32_t idPP, const char16_t* none) {
    // Callers choose what a policy without a pair shows: psPolicyDelete passes an empty text for
    // the console line and null, which gives the host name, for the status.
    if (idPP == psNoPP) return none ? std::u16string(none) : hostName();
    std::u16string name;
    // A failed lookup yields a placeholder instead of an error. The name is wanted after the
    // policy has been deleted, and throwing then would report a finished delete as failed.
    TRY {
        KRpsPlatformPairStruct pp;
        psPPLookupID(idPP, &pp);
        name = fieldText(pp.PSName);
    } CATCH {
        name = u"?? no PP ??";
    } END
    return name;
}

// Gives the parameters in the form in which they are stored. Comparing these bytes rather than the
// structures keeps padding out of the decision whether psPolicyModify changed anything.
std::vector<uint8_t> jobParamsBytes(const KRpsJobParamsStruct& params) {
    std::vector<uint8_t> b(psrec::kJobParamsBytes);
    psrec::jobParamsPut(b.data(), params);
    return b;
}

// Runs a call to job services and prints an error instead of passing it on. The policy operation
// around it must go through even when job services can't take the notice.
template <class F>
void tellJS(const char16_t* what, F&& f) {
    TRY {
        f();
    } CATCH {
        errorPrint(what, CATCH_CODE);
    } END
}

}  // namespace

namespace ps {

// nBufferSize does not count the head, so the head is added to get the full length. A null buffer
// is refused here, which also covers relocate.
uint32_t rulesetBytes(const KRoqRulesetBufferStruct* buffer) {
    if (!buffer) THROW(psErrorRuleset);
    return buffer->nBufferSize + oqRulesetBufferHeadSize;
}

// Just the buffer size error is turned into psErrorRuleset; other errors of the call keep their
// code. The returned Ruleset owns the relocated form.
Ruleset relocate(const KRoqRulesetBufferStruct* buffer) {
    KRoqRuleset rs = nullptr;
    errorAs(oqErrorBufferSize, psErrorRuleset, [&] { rs = oqRulesetBufferRelocate(buffer, rulesetBytes(buffer)); });
    return Ruleset(rs);
}

}  // namespace ps

// psPolicyCreate uses this to decide whether the drives of the rules must be mapped. Type 10 gets
// FALSE even for this store, because it is checked for the registry entry instead.
BOOLEAN psJobParamsNTStoreCheck(const KRpsJobParamsStruct* params) {
    const uint32_t t = params->jobtype;
    return t >= 1 && t <= 3 && destStore(*params) == sfNTFileStore ? TRUE : FALSE;
}

BOOLEAN psJobParamsHXStoreCheck(const KRpsJobParamsStruct* params) {
    const uint32_t t = params->jobtype;
    return t >= 1 && t <= 3 && destStore(*params) == sfHXFileStore ? TRUE : FALSE;
}

BOOLEAN psJobParamsRegistryNTStoreCheck(const KRpsJobParamsStruct* params) {
    return params->jobtype == 10 && destStore(*params) == sfNTFileStore ? TRUE : FALSE;
}

// The structure is filled in while the record is held, so the caller gets one consistent state of
// the policy. An unknown id ends in psErrorPolicyNotFound.
void psPolicyLookup(uint32_t idPolicy, KRpsPolicy policy) {
    onRecord(kPolicies, idPolicy, [&](__dsdmDatasetHandle h) {
        policyRead(h, *policy);
    });
}

// Checks come first, then the rules record is made, then the policy record that refers to it, and
// at the end the status and the scheduling. The caller's structure is also output: idPolicy,
// idRules, Priority and timLastUpdated are set here, whatever they held.
void psPolicyCreate(const char16_t* user, KRpsPolicyStruct* policy, const KRoqRulesetBufferStruct* rules) {
    const std::u16string who(user ? user : u"");
    const bool system = who == psSystemUser;
    const uint32_t jobtype = policy->JobParams.jobtype;
    // The type is checked before anything else, so the code below can rely on the range 1 to 13.
    // The refused value, such as 0 or 14, is attached to the error.
    if (jobtype < 1 || jobtype > 13) {
        gseaAttachNumber(KRgseaUINT32, jobtype);
        THROW(psErrorJobType);
    }
    KRpsPlatformPairStruct pp{};
    const bool paired = !system && policy->idPP != psNoPP;
    // The lookup also proves that the pair exists, since an unknown id throws here. Without a
    // lookup pp stays zeroed.
    if (paired) psPPLookupID(policy->idPP, &pp);
    fieldSet(policy->PolicyName, fieldText(policy->PolicyName));
    // A policy on a schedule that does not exist would be stored and never
    // run: the scheduling that finds out swallows its error.
    if (policy->idSched != 0) {
        KRpsSchedStruct sched;
        psSchedLookup(policy->idSched, &sched);
    }
    // Checked here too, so that a refused create leaves no rules record.
    {
        // The lock ends with this block, so it is not held while the rules are checked and stored.
        // Another create can take the name in that time, which is why the check is repeated below.
        KindLock lock(kPolicies);
        nameUniqueCheck(*policy, 0);
    }
    uint32_t idRules = 0;
    if (rules) {
        if (!grouped(jobtype)) THROW(psErrorRulesJobType);
        Ruleset rs = relocate(rules);
        // The rules of a policy are one array without exclusions. The test for a null array
        // pointer must come before element 0 is used.
        if (rs->nRuleArrays != 1 || rs->pExcludes || !rs->ppRuleArrays) THROW(psErrorRuleset);
        std::vector<uint8_t> mappings;
        const bool ntStore = psJobParamsNTStoreCheck(&policy->JobParams);
        // Mappings matter when the files go to the NT store. With E: unmapped, a rule on E:\data\*
        // is refused there, but accepted for the HX store, where rulesCheck gets null and no
        // drives to compare with.
        if (ntStore) mappings = mappingsOf(policy->idPP);
        rulesCheck(rs->ppRuleArrays[0], false, ntStore ? &mappings : nullptr);
        // What gets stored is the caller's buffer in its own form; the relocated one was needed
        // for the checks alone.
        rs.reset();
        idRules = rulesCreate(who, reinterpret_cast<const uint8_t*>(rules), rulesetBytes(rules));
    } else if (psJobParamsRegistryNTStoreCheck(&policy->JobParams)) {
        const std::vector<uint8_t> mappings = mappingsOf(policy->idPP);
        // An empty entry means that the pair does not map its registry. A pair that maps just C:
        // is refused here, with its name attached.
        if (mappingEntry(mappings.data(), uint32_t(mappings.size()), psMappingRegistryEntry).empty()) {
            gseaAttachText(KRgseaServerName, fieldText(pp.PSName));
            THROW(psErrorRegistryMapping);
        }
    }
    {
        KindLock lock(kPolicies);
        __dsdmDatasetHandle h = datasetOf(kPolicies);
        RecordHold hold(h);
        // This check counts, because the lock is now held until the record is written and no other
        // create can slip in between.
        nameUniqueCheck(*policy, 0);
        if (!g().bInitializing) modificationLog(who);
        policy->idPolicy = dsdmUniqueNumberGet(h);
        policy->idRules = idRules;
        // The priority is worked out under the same lock, so two creates at once can't get the
        // same place in a group. Policies outside groups have 0.
        policy->Priority = grouped(jobtype) ? groupPriorityNew(*policy) : 0;
        // The caller gets the same time that is stored, so it can pass the structure to
        // psPolicyModify without seeming to overwrite someone's change.
        policy->timLastUpdated = uint32_t(now());
        dsdmRecordNew(h, &policy->idPolicy);
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackagePolicy, psrec::kPolicyPackageBytes));
        kr::le::put32(p, psrec::kPolicyVersion);
        psrec::policyPut(p + psrec::kPolicyAt, *policy);
        psrec::userPut(p + psrec::kPolicyUserAt, who);
        dsdmRecordRelease(h);
    }
    print(u"Created Policy %ld, PPID %ld, Name '%s', Type '%s', RulesID %ld\n", policy->idPolicy, policy->idPP,
          fieldText(policy->PolicyName), jobTypeName(jobtype), idRules);
    if (!system) {
        gseaAttachText(KRgseaPolicyName, fieldText(policy->PolicyName));
        gseaAttachText(KRgseaServerName, policy->idPP == psNoPP ? hostName() : std::u16string(fieldText(pp.PSName)));
        statusQuietly(nullptr, psStatusPolicyCreated);
    }
    // A policy of a pair that is not Up is just stored. The policy exists by now, so a scheduling
    // error is printed and the create still succeeds.
    if (policy->idSched != 0 && (policy->idPP == psNoPP || pp.State == KRps_STATE_UP)) {
        if (g().bInitializing)
            print(u"Policy %ld not scheduled because we're initializing\n", policy->idPolicy);
        else
            tellJS(u"psPolicyCreate can't schedule the policy", [&] { jspmPolicySched(policy, 0); });
    }
}

// Compares the caller's structure with the stored policy and writes it while the record is held.
// The results are kept in variables outside the callback, because statuses and notices go out
// after the record has been let go.
void psPolicyModify(const char16_t* user, KRpsPolicyStruct* policy) {
    const std::u16string who(user ? user : u"");
    KRpsPolicyStruct stored;
    bool enableChanged = false, typeChanged = false, paramsChanged = false;
    fieldSet(policy->PolicyName, fieldText(policy->PolicyName));
    onRecord(kPolicies, policy->idPolicy, [&](__dsdmDatasetHandle h) {
        policyRead(h, stored);
        // A policy can't move to another pair, schedule or rules record; its rules are changed in
        // place by psPolicyRulesModify.
        if (policy->idPP != stored.idPP || policy->idSched != stored.idSched || policy->idRules != stored.idRules)
            THROW(psErrorPolicyIdChange);
        // The caller's priority is ignored without an error: with 1 stored and 9 passed in, 1
        // stays.
        policy->Priority = stored.Priority;
        const uint32_t was = stored.JobParams.jobtype, type = policy->JobParams.jobtype;
        // The exclusive or leaves the bits that differ, and the mask keeps the disabled bit, so a
        // change of another flag is no enable or disable.
        enableChanged = ((stored.Flags ^ policy->Flags) & psPolicyFlagDisabled) != 0;
        paramsChanged = jobParamsBytes(stored.JobParams) != jobParamsBytes(policy->JobParams);
        typeChanged = was != type;
        if (typeChanged) {
            // This comes before the group check, so that the Janitor gets its own error. Other
            // policies may change type between grouped types, as from 2 to 3, but not from 2 to 4.
            if (was == 5 || stored.idPolicy == g().idJanitorPolicy) THROW(psErrorJanitorPolicy);
            if (!grouped(was) || !grouped(type)) THROW(psErrorJobTypeChange);
        }
        // Another destination store means another group, so the old number has no meaning there
        // and a new one is taken.
        if (grouped(type) && destStore(policy->JobParams) != destStore(stored.JobParams))
            policy->Priority = groupPriorityNew(*policy);
        // The comparison is exact, so a change of case alone is also checked. Passing the policy's
        // own id keeps it from clashing with itself.
        if (fieldText(policy->PolicyName) != fieldText(stored.PolicyName)) nameUniqueCheck(*policy, policy->idPolicy);
        modificationLog(who);
        dsdmTransactionBegin(FALSE, h);
        auto* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                              psErrorPolicyVersion);
        // The stored user must be read before userPut replaces it below. A differing time is
        // logged, and the write goes ahead.
        if (stored.timLastUpdated != policy->timLastUpdated) overwriteLog(psrec::userGet(p + psrec::kPolicyUserAt));
        policy->timLastUpdated = uint32_t(now());
        psrec::policyPut(p + psrec::kPolicyAt, *policy);
        psrec::userPut(p + psrec::kPolicyUserAt, who);
    });
    const std::u16string name(fieldText(policy->PolicyName));
    const uint32_t id = policy->idPolicy;
    if (name != fieldText(stored.PolicyName)) {
        print(u"Policy '%s' (id=%d), renamed to '%s'\n", fieldText(stored.PolicyName), id, name);
        // Both names go under the same field, the old one first; gseaAllowMultiple lets the second
        // stand beside it.
        gseaAttachText(KRgseaPolicyName, fieldText(stored.PolicyName), gseaAllowMultiple);
        gseaAttachText(KRgseaPolicyName, name, gseaAllowMultiple);
        statusQuietly(nullptr, psStatusPolicyRenamed);
    }
    gseaAttachText(KRgseaPolicyName, name);
    // Job services get one notice for a modify, and the first branch that applies decides which.
    // Disabling a policy and changing its parameters in one call sends the enable notice alone.
    if (enableChanged) {
        const bool enabled = !(policy->Flags & psPolicyFlagDisabled);
        statusQuietly(nullptr, enabled ? psStatusPolicyEnabled : psStatusPolicyDisabled);
        print(u"%s Policy '%s' (id=%d)\n", enabled ? u"Enabled" : u"Disabled", name, id);
        tellJS(u"psPolicyModify can't inform JS", [&] { jspmNotifyPolicyEnable(policy); });
    } else if (typeChanged) {
        statusQuietly(nullptr, psStatusPolicyJobChanged);
        print(u"Changed job type for Policy %s (id=%d)\n", name, id);
        tellJS(u"psPolicyModify can't inform JS", [&] { jspmNotifyPolicyJobTypeChange(policy); });
    } else if (paramsChanged) {
        statusQuietly(nullptr, psStatusPolicyJobChanged);
        print(u"Changed job parameters for Policy '%s' (id=%d)\n", name, id);
        tellJS(u"psPolicyModify can't inform JS", [&] { jspmNotifyPolicyJobParameterChange(policy); });
    } else {
        statusQuietly(nullptr, psStatusPolicyModified);
        print(u"Policy '%s' (id=%d), has been modified\n", name, id);
        tellJS(u"psPolicyModify can't inform JS", [&] { jspmNotifyPolicyModify(policy); });
    }
}

void psPolicyDelete(const char16_t* user, uint32_t idPolicy) {
    // While no Janitor is known its id is 0. The first test keeps a delete of policy 0 from being
    // taken for it, so that call ends in psErrorPolicyNotFound.
    if (g().idJanitorPolicy != 0 && idPolicy == g().idJanitorPolicy) THROW(psErrorJanitorPolicy);
    const std::u16string who(user ? user : u"");
    KRpsPolicyStruct copy{};
    std::vector<uint32_t> restart;
    {
        KindLock lock(kPolicies);
        __dsdmDatasetHandle h = datasetOf(kPolicies);
        RecordHold hold(h);
        bool located = false;
        TRY {
            dsdmRecordLocateByKey(h, 0, &idPolicy);
            located = true;
        } CATCH {
        } END
        if (!located) THROW(psErrorPolicyNotFound);
        // Job services are told while the record still exists. The policy is then read into copy
        // before the delete, because the group and the messages need its fields afterwards.
        tellJS(u"psPolicyDelete can't inform JS", [&] { jspmPolicyDeleteNotify(idPolicy); });
        modificationLog(who);
        policyRead(h, copy);
        TRY {
            dsdmRecordDelete(h);
        } CATCH {
            if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
            print(u"psPolicyDelete: record about to be deleted suddenly disappeared!\n");
        } END
        if (copy.idPP != psNoPP && grouped(copy.JobParams.jobtype)) {
            // The record is already deleted, so a failed renumbering is printed and restart stays
            // empty.
            TRY {
                restart = groupRenumberAfterDelete(copy);
            } CATCH {
                errorPrint(u"psPolicyDelete error reprioritizing", CATCH_CODE);
            } END
        }
    }
    // The restart waits until the block above has given up the lock. The list can hold the deleted
    // policy too: deleting the second of three restarts that id and the one that moved up.
    if (!restart.empty())
        tellJS(u"psPolicyDelete error reprioritizing",
               [&] { jspmPolicyGroupRestart(uint32_t(restart.size()), restart.data()); });
    const std::u16string name(fieldText(copy.PolicyName));
    print(u"Deleted policy '%s' (id=%ld), PS='%s'\n", name, idPolicy, serverNameOf(copy.idPP, u""));
    gseaAttachText(KRgseaPolicyName, name);
    gseaAttachText(KRgseaServerName, serverNameOf(copy.idPP, nullptr));
    statusQuietly(nullptr, psStatusPolicyDeleted);
}

