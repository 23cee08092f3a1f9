// Rules records (a policy's rule set, and rules 0: the target server's
// exclusions) and schedule records.
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/js/jspm.h"
#include "service/js/jssm.h"
#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

// The type 8 package of the current rules record: the package after the
// first, and the last one; null when the record is not so.
uint8_t* rulesBuffer(__dsdmDatasetHandle h) {
    // The first package is stepped over without a look, since rulesHead checks that one. A lone
    // package, a second one of another type or a third package gives null, and the caller picks
    // the consequence: rulesOpen prints a warning, psRulesLookup throws psErrorRulesCorrupt.
    void* first = dsdmPackageDataPtrGet(h);
    void* second = first ? dsdmPackageDataPtrGetNext(first) : nullptr;
    if (!second || dsdmPackageTypeGet(second) != dsdmPackageRulesBuffer || dsdmPackageDataPtrGetNext(second))
        return nullptr;
    return static_cast<uint8_t*>(second);
}

// The pointer returned is the start of the info package: the version stands at offset 0, and
// callers add kRulesAt or kRulesUserAt to reach the rest.
uint8_t* rulesHead(__dsdmDatasetHandle h) {
    return packageMain(h, dsdmPackageRulesInfo, psrec::kRulesPackageBytes, psrec::kRulesVersion, psErrorRulesCorrupt);
}

// Appends the type 8 package holding `bytes`.
void rulesBufferAdd(__dsdmDatasetHandle h, const uint8_t* bytes, uint32_t length) {
    if (length > dsdmPackageSizeMaxGet()) THROW(psErrorRuleset);
    void* p = dsdmPackageAdd(h, nullptr, dsdmPackageRulesBuffer, length);
    std::memcpy(p, bytes, length);
}

// Stores a new rules record (under MutexRul).
void rulesStore(uint32_t idRules, std::u16string_view user, const uint8_t* buffer, uint32_t length) {
    __dsdmDatasetHandle h = datasetOf(kRules);
    RecordHold hold(h);
    // rulesBufferAdd makes the same test, but by then the record has been begun; here an oversized
    // rule set throws before dsdmRecordNew.
    if (length > dsdmPackageSizeMaxGet()) THROW(psErrorRuleset);
    KRpsRulesStruct rules{};
    rules.idRules = idRules;
    rules.timLastUpdated = uint32_t(now());
    dsdmRecordNew(h, &idRules);
    // The info package must go in before the rules, because rulesBuffer steps over the first
    // package and takes the second; the other order would make the record read as corrupt.
    auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageRulesInfo, psrec::kRulesPackageBytes));
    kr::le::put32(p, psrec::kRulesVersion);
    psrec::rulesPut(p + psrec::kRulesAt, rules);
    psrec::userPut(p + psrec::kRulesUserAt, user);
    rulesBufferAdd(h, buffer, length);
    dsdmRecordRelease(h);
}

// Called from the destructor of Close in restartSet, where an escaping throw would end the
// process.
void findCloseQuietly(_psPolicyFindHandle find) {
    quietly(u"closing a find handle", [&] { psPolicyFindClose(find); });
}

// Slots hold characters, so '1' is counted and not the number 1. The schedule that janitorCreate
// builds has one '1' in each of seven days, which counts 7 and gives "intervals".
const char16_t* scheduleKind(const KRpsSchedStruct& sched) {
    const auto* slots = sched.aEnableTimes;
    const auto ones = std::count(slots, slots + psrec::kScheduleSlots, uint8_t('1'));
    if (ones == psrec::kScheduleSlots) return u"24x7";
    return ones ? u"intervals" : u"empty";
}

// The policies whose rules changed and that restart together: every
// policy with rules for the exclusions, else the group members from the
// policy's priority down. At most 4096.
std::vector<uint32_t> restartSet(uint32_t idRules, const KRpsPolicyStruct& policy) {
    constexpr size_t kLimit = 4096;
    std::vector<uint32_t> ids;
    // The 4096th id is still taken and prints the message; the next call finds the list full and
    // answers false, which ends the caller's loop. The message therefore appears at most once per
    // set.
    auto add = [&](uint32_t id) {
        if (ids.size() == kLimit) return false;
        ids.push_back(id);
        if (ids.size() == kLimit) print(u"*** psPolicyRulesModify will only restart %d policies\n", uint32_t(kLimit));
        return true;
    };
    if (idRules == psExclusionRules) {
        _psPolicyFindHandle find = psPolicyFindOpen(psEveryPP, psEveryJobType);
        // Closes the find handle on every way out of the loop: its normal end, the break at the
        // limit, and a throw from the find calls.
        struct Close {
            _psPolicyFindHandle f;
            ~Close() { findCloseQuietly(f); }
        } close{find};
        KRpsPolicyStruct p;
        // In a policy, idRules 0 means that it has no rules of its own, so such a policy is passed
        // over here.
        for (BOOLEAN more = psPolicyFindFirst(find, &p); more; more = psPolicyFindNext(find, &p))
            if (p.idRules != 0 && !add(p.idPolicy)) break;
    } else {
        KindLock lock(kPolicies);
        // A larger number is a lower priority, and equal ones are included: with members at 1, 2
        // and 3 and the changed policy at 2, those at 2 and 3 are taken. A member above the policy
        // is skipped without ending the loop.
        for (const GroupMember& m : groupMembers(policy))
            if (m.Priority >= policy.Priority && !add(m.idPolicy)) break;
    }
    return ids;
}

}  // namespace

namespace ps {

void rulesOpen() {
    bool created = false;
    __dsdmDatasetHandle h = datasetOpen(u"Rules", 3564, {{dsdmKeyUINT32, kIdKeyBytes}}, created);
    g().hdsRul = h;
    {
        RecordHold hold(h);
        // Start-up check of the stored records. One without a proper rules package is reported and
        // start-up goes on; the failure comes later, when psRulesLookup is asked for that record.
        for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
            const uint8_t* head = rulesHead(h);
            if (!rulesBuffer(h))
                print(u"** Corruption found in rules record %d, continuing...\n", kr::le::get32(head + psrec::kRulesAt));
        }
    }
    // A dataset without records counts as new, so a start that ended before rules 0 were stored is
    // made good by the next one.
    if (created || dsdmRecordCountGet(h) == 0) {
        KRoqRuleArrayStruct none{};
        KRoqRulesetStruct empty{};
        // An exclusion set has no rule arrays and a non-null pExcludes, here pointing to an array
        // of zero rules. psPolicyRulesModify demands the same shape when rules 0 are changed.
        empty.pExcludes = &none;
        KRoqRulesetBuffer flat = oqRulesetBufferCreate(&empty);
        std::unique_ptr<KRoqRulesetBufferStruct, decltype(&pimFree)> owned(flat, pimFree);
        KindLock lock(kRules);
        // nBufferSize leaves out the head, so the head size is added to get the whole length;
        // psRulesLookup checks the stored package against the same sum.
        rulesStore(psExclusionRules, psSystemUser, reinterpret_cast<const uint8_t*>(flat),
                   flat->nBufferSize + oqRulesetBufferHeadSize);
        print(u"Created TS Exclusion rules\n");
    }
}

uint32_t rulesCreate(std::u16string_view user, const uint8_t* buffer, uint32_t length) {
    uint32_t idRules = 0;
    {
        KindLock lock(kRules);
        // The number is drawn and the record stored under one lock. The bytes are stored as they
        // come, with no look at the rules themselves, so checking them is up to the caller.
        idRules = dsdmUniqueNumberGet(datasetOf(kRules));
        rulesStore(idRules, user, buffer, length);
    }
    modificationLog(user);
    print(u"Created Rules ID %d\n", idRules);
    return idRules;
}

// Throws at the first rule that fails. An array with no rules passes, and null `mappings` turns
// the drive test off.
void rulesCheck(const KRoqRuleArrayStruct* array, bool exclusions, const std::vector<uint8_t>* mappings) {
    if (!array) THROW(psErrorRuleset);
    for (uint32_t i = 0; i < array->nRules; ++i) {
        const KRoqRuleStruct* rule = array->RuleArray[i];
        if (!rule) THROW(psErrorRuleset);
        oqRuleValidate(rule);
        if (exclusions && !(rule->Flags & oqRuleExclude)) THROW(psErrorExclusionFlag);
        if (mappings) {
            const char16_t letter = kr::u16upper(rule->StorePath.Name[0]);
            // The unsigned result lets one comparison catch both sides: 'C' gives 2, while ':'
            // gives -7, which wraps to 4294967289 and is refused. An empty store path, whose first
            // character is 0, is refused the same way.
            const uint32_t entry = uint32_t(letter - u'A');
            if (entry >= psMappingVolumeEntries ||
                mappingEntry(mappings->data(), uint32_t(mappings->size()), entry).empty()) {
                // Attached before the throw so that the error can name the drive, such as "C:".
                gseaAttachText(KRgseaDriveName, std::u16string(1, letter) + u":");
                THROW(psErrorRuleDrive);
            }
        }
    }
}

}  // namespace ps

KRoqRulesetBuffer psRulesLookup(uint32_t idRules, KRpsRulesStruct* rules) {
    KRoqRulesetBuffer out = nullptr;
    onRecord(kRules, idRules, [&](__dsdmDatasetHandle h) {
        const uint8_t* head = rulesHead(h);
        const uint8_t* buffer = rulesBuffer(h);
        if (!buffer) THROW(psErrorRulesCorrupt);
        const uint32_t size = dsdmPackageDataSizeGet(const_cast<uint8_t*>(buffer));
        // The head size is tested first, so the length word at offset 16 is read only from a
        // package at least as long as the head. A length word of 100 needs a package of exactly
        // 100 bytes more than the head.
        if (size < oqRulesetBufferHeadSize || kr::le::get32(buffer + 16) + oqRulesetBufferHeadSize != size) {
            print(u"__psAllocRulesFromRecord packageRules is the wrong size\n");
            THROW(psErrorRulesCorrupt);
        }
        if (rules) psrec::rulesGet(head + psrec::kRulesAt, *rules);
        // Allocated after the checks, so the corruption throws leave nothing to free. The copy
        // outlives the hold on the record and belongs to the caller, who releases it with pimFree.
        out = static_cast<KRoqRulesetBuffer>(pimMalloc(size));
        std::memcpy(out, buffer, size);
    });
    return out;
}

// Ownership, shape and the rules themselves are checked before the transaction begins, so a
// refused rule set leaves the stored one as it was. Only after the record is written are the
// last-run data reset and the policies restarted.
void psPolicyRulesModify(const char16_t* user, uint32_t idPolicy, KRpsRulesStruct* rules,
                         const KRoqRulesetBufferStruct* buffer) {
    const std::u16string who(user ? user : u"");
    const uint32_t idRules = rules->idRules;
    const bool exclusions = idRules == psExclusionRules;
    KRpsPolicyStruct policy{};
    if (!exclusions) {
        psPolicyLookup(idPolicy, &policy);
        if (policy.idRules != idRules) THROW(psErrorRulesNotPolicy);
    } else if (idPolicy != 0) {
        THROW(psErrorRulesNotPolicy);
    }
    if (!buffer) THROW(psErrorRuleset);
    Ruleset rs = relocate(buffer);
    // Exclusions come as an exclude list without rule arrays, a policy's rules as exactly one
    // array without an exclude list.
    if (exclusions ? (rs->nRuleArrays != 0 || !rs->pExcludes)
                   : (rs->nRuleArrays != 1 || rs->pExcludes || !rs->ppRuleArrays))
        THROW(psErrorRuleset);
    std::vector<uint8_t> mappings;
    const bool ntStore = !exclusions && psJobParamsNTStoreCheck(&policy.JobParams);
    if (ntStore) mappings = mappingsOf(policy.idPP);
    rulesCheck(exclusions ? rs->pExcludes : rs->ppRuleArrays[0], exclusions, ntStore ? &mappings : nullptr);
    // What gets stored is flattened anew from the checked rules, not copied from the caller's
    // buffer.
    KRoqRulesetBuffer flat = oqRulesetBufferCreate(rs.get());
    std::unique_ptr<KRoqRulesetBufferStruct, decltype(&pimFree)> owned(flat, pimFree);
    const uint32_t length = flat->nBufferSize + oqRulesetBufferHeadSize;
    onRecord(kRules, idRules, [&](__dsdmDatasetHandle h) {
        if (length > dsdmPackageSizeMaxGet()) THROW(psErrorRuleset);
        modificationLog(who);
        dsdmTransactionBegin(FALSE, h);
        uint8_t* head = rulesHead(h);
        KRpsRulesStruct stored;
        psrec::rulesGet(head + psrec::kRulesAt, stored);
        // A differing stamp means that the record was written since the caller read it. This is
        // logged with the previous user's name but not refused: the later change wins.
        if (stored.timLastUpdated != rules->timLastUpdated) overwriteLog(psrec::userGet(head + psrec::kRulesUserAt));
        // dsdmPackageDelete answers the package that follows, so the loop removes everything after
        // the info package. A record with a missing or surplus package thus returns to the
        // two-package form.
        for (void* next = dsdmPackageDataPtrGetNext(head); next;) next = dsdmPackageDelete(h, next);
        rulesBufferAdd(h, reinterpret_cast<const uint8_t*>(flat), length);
        // Fetched again because packages have been deleted and added since the first pointer was
        // taken.
        head = rulesHead(h);
        // The caller's struct gets the new stamp too, so a second change made with it does not
        // count as overwriting someone else's.
        stored.timLastUpdated = rules->timLastUpdated = uint32_t(now());
        psrec::rulesPut(head + psrec::kRulesAt, stored);
        psrec::userPut(head + psrec::kRulesUserAt, who);
    });
    const std::vector<uint32_t> restart = restartSet(idRules, policy);
    // All zeros is the state of a policy that has never run. A policy whose reset fails is still
    // restarted with the others.
    static const KRpsLastRunDataStruct never{};
    for (uint32_t id : restart) {
        TRY {
            psPolicySetLastRunData(id, &never);
        } CATCH {
            print(u"*** psPolicyRulesModify ignoring throw from psPolicySetLastRunData\n");
        } END
    }
    jspmPolicyGroupRestart(uint32_t(restart.size()), restart.data());
}

// --- Schedules ----------------------------------------------------------------------------

void psSchedLookup(uint32_t idSched, KRpsSchedStruct* sched) {
    onRecord(kSchedules, idSched, [&](__dsdmDatasetHandle h) {
        schedRead(h, *sched);
    });
}

// The new number and stamp are written into the caller's struct; janitorCreate reads idSched from
// there to link its policy.
void psSchedCreate(const char16_t* user, KRpsSchedStruct* sched) {
    const std::u16string who(user ? user : u"");
    {
        KindLock lock(kSchedules);
        __dsdmDatasetHandle h = datasetOf(kSchedules);
        RecordHold hold(h);
        sched->idSched = dsdmUniqueNumberGet(h);
        sched->timLastUpdated = uint32_t(now());
        dsdmRecordNew(h, &sched->idSched);
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageSchedule, psrec::kSchedPackageBytes));
        kr::le::put32(p, psrec::kSchedVersion);
        psrec::schedPut(p + psrec::kSchedAt, *sched);
        psrec::userPut(p + psrec::kSchedUserAt, who);
        dsdmRecordRelease(h);
    }
    if (!g().bInitializing) modificationLog(who);
    print(u"Created Schedule %ld (data: %s)\n", sched->idSched, scheduleKind(*sched));
}

void psSchedModify(const char16_t* user, KRpsSchedStruct* sched) {
    const std::u16string who(user ? user : u"");
    onRecord(kSchedules, sched->idSched, [&](__dsdmDatasetHandle h) {
        modificationLog(who);
        dsdmTransactionBegin(FALSE, h);
        uint8_t* p = packageMain(h, dsdmPackageSchedule, psrec::kSchedPackageBytes, psrec::kSchedVersion,
                                 psErrorSchedVersion);
        KRpsSchedStruct stored;
        psrec::schedGet(p + psrec::kSchedAt, stored);
        if (stored.timLastUpdated != sched->timLastUpdated) overwriteLog(psrec::userGet(p + psrec::kSchedUserAt));
        sched->timLastUpdated = uint32_t(now());
        // The caller's struct replaces the stored schedule whole, unlike a rules change, which
        // keeps the stored struct and renews its stamp.
        psrec::schedPut(p + psrec::kSchedAt, *sched);
        psrec::userPut(p + psrec::kSchedUserAt, who);
    });
    print(u"Modified Schedule %ld (data: %s)\n", sched->idSched, scheduleKind(*sched));
    // The record is already written, so a failure to tell job services is printed and the change
    // stands.
    TRY {
        jssmScheduleChangeNotify(sched->idSched);
    } CATCH {
        errorPrint(u"psSchedModify can't inform JS", CATCH_CODE);
    } END
}
