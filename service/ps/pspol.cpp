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

constexpr char kPolSignature[4] = {'P', 'O', 'E', 'S'};

__dsdmDatasetHandle policies() {
    if (!g().hdsPol) THROW(psErrorPolicyNotFound);
    return g().hdsPol;
}

bool grouped(uint32_t jobtype) { return jobtype == 2 || jobtype == 3; }

uint32_t destStore(const KRpsJobParamsStruct& params) {
    const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&params);
    return common ? common->DestStore : 0;
}

struct RulesetFree {
    void operator()(KRoqRulesetStruct* r) const { oqRulesetFree(r, FALSE); }
};
using Ruleset = std::unique_ptr<KRoqRulesetStruct, RulesetFree>;

// A rule set given by address, relocated into a block of its own; a block
// that is not a rule set is a rule set of the wrong shape.
Ruleset relocate(const KRoqRulesetBufferStruct* buffer) {
    KRoqRuleset rs = nullptr;
    errorAs(oqErrorBufferSize, psErrorRuleset, [&] { rs = oqRulesetBufferRelocate(buffer, rulesetBytes(buffer)); });
    return Ruleset(rs);
}

// Another policy of the pair with that name (case ignored), other than
// `self`: its stored name is attached and psErrorPolicyName thrown.
void nameUniqueCheck(const KRpsPolicyStruct& policy, uint32_t self) {
    Duplicate dup(policies());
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
    if (idPP == psNoPP) return none ? std::u16string(none) : hostName();
    std::u16string name;
    TRY {
        KRpsPlatformPairStruct pp;
        psPPLookupID(idPP, &pp);
        name = fieldText(pp.PSName);
    } CATCH {
        name = u"?? no PP ??";
    } END
    return name;
}

std::vector<uint8_t> jobParamsBytes(const KRpsJobParamsStruct& params) {
    std::vector<uint8_t> b(psrec::kJobParamsBytes);
    psrec::jobParamsPut(b.data(), params);
    return b;
}

template <class F>
void tellJS(const char16_t* what, F&& f) {
    TRY {
        f();
    } CATCH {
        errorPrint(what, CATCH_CODE);
    } END
}

__psPolEnum* enumCheck(_psPolicyFindHandle handle) {
    Lock lock(g().MutexListEnum, psErrorPolicyNotFound);
    for (auto& e : g().ListEnumPol)
        if (e.get() == handle && std::memcmp(e->signature, kPolSignature, 4) == 0) return handle;
    gseaAttachText(KRgseaDatasetText, u"not a policy find handle");
    THROW(dsdmErrorHandle);
    __builtin_unreachable();
}

// From the enumeration's current record on (`found`), the first record
// that passes its filters.
BOOLEAN enumMatch(__psPolEnum* e, BOOLEAN found, KRpsPolicyStruct* policy) {
    TRY {
        for (; found; found = dsdmRecordLocateNext(e->hdsPol)) {
            policyRead(e->hdsPol, *policy);
            if ((e->idPP == psEveryPP || policy->idPP == e->idPP) &&
                (e->jobtype == psEveryJobType || policy->JobParams.jobtype == e->jobtype))
                break;
        }
    } CATCH {
        RecordHold release(e->hdsPol);
        THROW_LAST;
    } END
    return found;
}

}  // namespace

namespace ps {

uint32_t rulesetBytes(const KRoqRulesetBufferStruct* buffer) {
    if (!buffer) THROW(psErrorRuleset);
    return buffer->nBufferSize + oqRulesetBufferHeadSize;
}

}  // namespace ps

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

void psPolicyLookup(uint32_t idPolicy, KRpsPolicy policy) {
    notFoundAs(psErrorPolicyNotFound, [&] {
        Lock lock(g().MutexPol, psErrorPolicyNotFound);
        __dsdmDatasetHandle h = policies();
        RecordHold hold(h);
        dsdmRecordLocateByKey(h, 0, &idPolicy);
        policyRead(h, *policy);
        dsdmRecordRelease(h);
    });
}

void psPolicyCreate(const char16_t* user, KRpsPolicyStruct* policy, const KRoqRulesetBufferStruct* rules) {
    const std::u16string who(user ? user : u"");
    const bool system = who == psSystemUser;
    const uint32_t jobtype = policy->JobParams.jobtype;
    if (jobtype < 1 || jobtype > 13) {
        gseaAttachNumber(KRgseaUINT32, jobtype);
        THROW(psErrorJobType);
    }
    KRpsPlatformPairStruct pp{};
    const bool paired = !system && policy->idPP != psNoPP;
    if (paired) psPPLookupID(policy->idPP, &pp);
    fieldSet(policy->PolicyName, fieldText(policy->PolicyName));
    // Checked here too, so that a refused create leaves no rules record.
    {
        Lock lock(g().MutexPol, psErrorPolicyNotFound);
        nameUniqueCheck(*policy, 0);
    }
    uint32_t idRules = 0;
    if (rules) {
        if (!grouped(jobtype)) THROW(psErrorRulesJobType);
        Ruleset rs = relocate(rules);
        if (rs->nRuleArrays != 1 || rs->pExcludes || !rs->ppRuleArrays) THROW(psErrorRuleset);
        std::vector<uint8_t> mappings;
        const bool ntStore = psJobParamsNTStoreCheck(&policy->JobParams);
        if (ntStore) mappings = mappingsOf(policy->idPP);
        rulesCheck(rs->ppRuleArrays[0], false, ntStore ? &mappings : nullptr);
        rs.reset();
        idRules = rulesCreate(who, reinterpret_cast<const uint8_t*>(rules), rulesetBytes(rules));
    } else if (psJobParamsRegistryNTStoreCheck(&policy->JobParams)) {
        const std::vector<uint8_t> mappings = mappingsOf(policy->idPP);
        if (mappingEntry(mappings.data(), uint32_t(mappings.size()), psMappingRegistryEntry).empty()) {
            gseaAttachText(KRgseaServerName, fieldText(pp.PSName));
            THROW(psErrorRegistryMapping);
        }
    }
    {
        Lock lock(g().MutexPol, psErrorPolicyNotFound);
        __dsdmDatasetHandle h = policies();
        RecordHold hold(h);
        nameUniqueCheck(*policy, 0);
        if (!g().bInitializing) modificationLog(who);
        policy->idPolicy = dsdmUniqueNumberGet(h);
        policy->idRules = idRules;
        policy->Priority = grouped(jobtype) ? groupPriorityNew(*policy) : 0;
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
    if (policy->idSched != 0 && (policy->idPP == psNoPP || pp.State == KRps_STATE_UP)) {
        if (g().bInitializing)
            print(u"Policy %ld not scheduled because we're initializing\n", policy->idPolicy);
        else
            tellJS(u"psPolicyCreate can't schedule the policy", [&] { jspmPolicySched(policy, 0); });
    }
}

void psPolicyModify(const char16_t* user, KRpsPolicyStruct* policy) {
    const std::u16string who(user ? user : u"");
    KRpsPolicyStruct stored;
    bool enableChanged = false, typeChanged = false, paramsChanged = false;
    fieldSet(policy->PolicyName, fieldText(policy->PolicyName));
    notFoundAs(psErrorPolicyNotFound, [&] {
        Lock lock(g().MutexPol, psErrorPolicyNotFound);
        __dsdmDatasetHandle h = policies();
        RecordHold hold(h);
        dsdmRecordLocateByKey(h, 0, &policy->idPolicy);
        policyRead(h, stored);
        if (policy->idPP != stored.idPP || policy->idSched != stored.idSched || policy->idRules != stored.idRules)
            THROW(psErrorPolicyIdChange);
        policy->Priority = stored.Priority;
        const uint32_t was = stored.JobParams.jobtype, type = policy->JobParams.jobtype;
        enableChanged = ((stored.Flags ^ policy->Flags) & psPolicyFlagDisabled) != 0;
        paramsChanged = jobParamsBytes(stored.JobParams) != jobParamsBytes(policy->JobParams);
        typeChanged = was != type;
        if (typeChanged) {
            if (was == 5 || stored.idPolicy == g().idJanitorPolicy) THROW(psErrorJanitorPolicy);
            if (!grouped(was) || !grouped(type)) THROW(psErrorJobTypeChange);
        }
        if (grouped(type) && destStore(policy->JobParams) != destStore(stored.JobParams))
            policy->Priority = groupPriorityNew(*policy);
        if (fieldText(policy->PolicyName) != fieldText(stored.PolicyName)) nameUniqueCheck(*policy, policy->idPolicy);
        modificationLog(who);
        dsdmTransactionBegin(FALSE, h);
        auto* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                              psErrorPolicyVersion);
        if (stored.timLastUpdated != policy->timLastUpdated) overwriteLog(psrec::userGet(p + psrec::kPolicyUserAt));
        policy->timLastUpdated = uint32_t(now());
        psrec::policyPut(p + psrec::kPolicyAt, *policy);
        psrec::userPut(p + psrec::kPolicyUserAt, who);
        dsdmRecordRelease(h);
    });
    const std::u16string name(fieldText(policy->PolicyName));
    const uint32_t id = policy->idPolicy;
    if (name != fieldText(stored.PolicyName)) {
        print(u"Policy '%s' (id=%d), renamed to '%s'\n", fieldText(stored.PolicyName), id, name);
        gseaAttachText(KRgseaPolicyName, fieldText(stored.PolicyName), gseaAllowMultiple);
        gseaAttachText(KRgseaPolicyName, name, gseaAllowMultiple);
        statusQuietly(nullptr, psStatusPolicyRenamed);
    }
    gseaAttachText(KRgseaPolicyName, name);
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
    if (g().idJanitorPolicy != 0 && idPolicy == g().idJanitorPolicy) THROW(psErrorJanitorPolicy);
    const std::u16string who(user ? user : u"");
    KRpsPolicyStruct copy{};
    std::vector<uint32_t> restart;
    {
        Lock lock(g().MutexPol, psErrorPolicyNotFound);
        __dsdmDatasetHandle h = policies();
        RecordHold hold(h);
        bool located = false;
        TRY {
            dsdmRecordLocateByKey(h, 0, &idPolicy);
            located = true;
        } CATCH {
        } END
        if (!located) THROW(psErrorPolicyNotFound);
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
            TRY {
                restart = groupRenumberAfterDelete(copy);
            } CATCH {
                errorPrint(u"psPolicyDelete error reprioritizing", CATCH_CODE);
            } END
        }
    }
    if (!restart.empty())
        tellJS(u"psPolicyDelete error reprioritizing",
               [&] { jspmPolicyGroupRestart(uint32_t(restart.size()), restart.data()); });
    const std::u16string name(fieldText(copy.PolicyName));
    print(u"Deleted policy '%s' (id=%ld), PS='%s'\n", name, idPolicy, serverNameOf(copy.idPP, u""));
    gseaAttachText(KRgseaPolicyName, name);
    gseaAttachText(KRgseaServerName, serverNameOf(copy.idPP, nullptr));
    statusQuietly(nullptr, psStatusPolicyDeleted);
}

// --- Enumeration ------------------------------------------------------------------------

_psPolicyFindHandle psPolicyFindOpen(uint32_t idPP, uint32_t jobtype) {
    Lock enums(g().MutexListEnum, psErrorPolicyNotFound);
    Lock lock(g().MutexPol, psErrorPolicyNotFound);
    auto e = std::make_unique<__psPolEnum>();
    std::memcpy(e->signature, kPolSignature, 4);
    e->hdsPol = dsdmDatasetDup(policies());
    e->idPP = idPP;
    e->jobtype = jobtype;
    e->DetachRecordNumber = 0;
    g().ListEnumPol.push_back(std::move(e));
    return g().ListEnumPol.back().get();
}

BOOLEAN psPolicyFindFirst(_psPolicyFindHandle handle, KRpsPolicyStruct* policy) {
    __psPolEnum* e = enumCheck(handle);
    Lock lock(g().MutexPol, psErrorPolicyNotFound);
    if (e->hdsPol->CurrentLockStatus != Unlocked) dsdmRecordRelease(e->hdsPol);
    return enumMatch(e, dsdmRecordLocateFirst(e->hdsPol), policy);
}

BOOLEAN psPolicyFindNext(_psPolicyFindHandle handle, KRpsPolicyStruct* policy) {
    __psPolEnum* e = enumCheck(handle);
    Lock lock(g().MutexPol, psErrorPolicyNotFound);
    if (e->hdsPol->CurrentLockStatus == Unlocked) return FALSE;
    return enumMatch(e, dsdmRecordLocateNext(e->hdsPol), policy);
}

void psPolicyFindDetach(_psPolicyFindHandle handle) {
    __psPolEnum* e = enumCheck(handle);
    Lock lock(g().MutexPol, psErrorPolicyNotFound);
    if (e->hdsPol->CurrentLockStatus == Unlocked) return;
    e->DetachRecordNumber = dsdmRecordNumberGet(e->hdsPol);
    dsdmRecordRelease(e->hdsPol);
}

BOOLEAN psPolicyFindNextAttach(_psPolicyFindHandle handle, KRpsPolicyStruct* policy) {
    __psPolEnum* e = enumCheck(handle);
    Lock lock(g().MutexPol, psErrorPolicyNotFound);
    if (e->hdsPol->CurrentLockStatus != Unlocked) dsdmRecordRelease(e->hdsPol);
    return enumMatch(e, dsdmRecordLocateNextByRecordNumber(e->hdsPol, e->DetachRecordNumber), policy);
}

void psPolicyFindClose(_psPolicyFindHandle handle) {
    __psPolEnum* e = enumCheck(handle);
    Lock enums(g().MutexListEnum, psErrorPolicyNotFound);
    Lock lock(g().MutexPol, psErrorPolicyNotFound);
    auto& list = g().ListEnumPol;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == e; });
    std::unique_ptr<__psPolEnum> owned = std::move(*it);
    list.erase(it);
    if (owned->hdsPol->CurrentLockStatus != Unlocked) dsdmRecordRelease(owned->hdsPol);
    dsdmDatasetClose(owned->hdsPol);
}

namespace ps {

void enumerationsCloseAll() {
    for (auto& e : g().ListEnumPP) {
        TRY {
            if (e->hdsPP->CurrentLockStatus != Unlocked) dsdmRecordRelease(e->hdsPP);
            dsdmDatasetClose(e->hdsPP);
        } CATCH {
        } END
    }
    for (auto& e : g().ListEnumPol) {
        TRY {
            if (e->hdsPol->CurrentLockStatus != Unlocked) dsdmRecordRelease(e->hdsPol);
            dsdmDatasetClose(e->hdsPol);
        } CATCH {
        } END
    }
    g().ListEnumPP.clear();
    g().ListEnumPol.clear();
}

}  // namespace ps
