// Policy groups: the priorities of the rule-based replication policies of
// one pair and store, their renumbering and prioritizing, and the rule set
// of a group member.
#include <algorithm>
#include <memory>

#include "base/krle.h"
#include "service/store/sf/sfrec.h"
#include "base/pi/pim.h"
#include "service/js/jspm.h"
#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

// Place of the priority inside the policy package. priorityPut patches these four bytes alone, so
// the offset has to agree with the layout that psrec::policyGet reads.
constexpr uint32_t kPriorityAt = psrec::kPolicyAt + 1360;

// Stores a priority in the current (transaction) record of `h`.
void priorityPut(__dsdmDatasetHandle h, uint32_t priority) {
    // packageMain checks type, size and version before the raw write, so a record of another
    // layout throws psErrorPolicyVersion and stays as it was.
    uint8_t* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                             psErrorPolicyVersion);
    kr::le::put32(p + kPriorityAt, priority);
}

// A stored rules record relocated.
Ruleset rulesRead(uint32_t idRules) {
    KRoqRulesetBuffer buffer = psRulesLookup(idRules, nullptr);
    // The flat buffer is freed on return, so the relocated set must not point into it. nBufferSize
    // leaves out the head, hence the added head size.
    std::unique_ptr<KRoqRulesetBufferStruct, decltype(&pimFree)> owned(buffer, pimFree);
    return Ruleset(oqRulesetBufferRelocate(buffer, buffer->nBufferSize + oqRulesetBufferHeadSize));
}

}  // namespace

namespace ps {

// Members share pair and destination store and have a rule-based job type. Only `member` has its
// job type tested; psPolicyPrioritize and psPolicyGroupRulesetsGet test that of `policy`
// themselves beforehand.
bool inGroup(const KRpsPolicyStruct& member, const KRpsPolicyStruct& policy) {
    return grouped(member.JobParams.jobtype) && member.idPP == policy.idPP &&
           destStore(member.JobParams) == destStore(policy.JobParams);
}

// Reads through the whole policy dataset on a duplicate handle, which leaves the position of
// g().hdsPol alone. The result is in record order, not by priority, and includes `policy` itself
// when its stored record matches.
std::vector<GroupMember> groupMembers(const KRpsPolicyStruct& policy) {
    std::vector<GroupMember> out;
    Duplicate dup(g().hdsPol);
    __dsdmDatasetHandle h = dup.get();
    KRpsPolicyStruct member;
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
        policyRead(h, member);
        if (inGroup(member, policy))
            out.push_back({member.idPolicy, member.Priority, member.idRules, dsdmRecordNumberGet(h)});
    }
    return out;
}

// One above the highest number of the other members: 1 for an empty group, 5 after 1, 2 and 4, as
// gaps are not filled. The policy's own stored entry is skipped, so it cannot push its own number
// up.
uint32_t groupPriorityNew(const KRpsPolicyStruct& policy) {
    uint32_t highest = 0;
    for (const GroupMember& m : groupMembers(policy))
        if (m.idPolicy != policy.idPolicy) highest = std::max(highest, m.Priority);
    return highest + 1;
}

void prioritiesWrite(const std::vector<std::pair<uint32_t, uint32_t>>& changes) {
    if (changes.empty()) return;
    // The first record stays write-locked until all are written, so that
    // no commit falls between the members' new numbers.
    __dsdmDatasetHandle first = g().hdsPol;
    RecordHold hold(first);
    dsdmRecordLocateByKey(first, 0, &changes[0].first);
    dsdmTransactionBegin(FALSE, first);
    priorityPut(first, changes[0].second);
    if (changes.size() > 1) {
        Duplicate dup(first);
        __dsdmDatasetHandle h = dup.get();
        for (size_t i = 1; i < changes.size(); ++i) {
            dsdmRecordLocateByKey(h, 0, &changes[i].first);
            dsdmTransactionBegin(FALSE, h);
            priorityPut(h, changes[i].second);
            dsdmRecordRelease(h);
        }
    }
    dsdmRecordRelease(first);
}

// Call this once the record is gone, or the deleted policy would get a number too. Remaining
// priorities 1, 3, 4 become 1, 2, 3: two changes, and three ids returned, the deleted one first.
// If no number moves, as when the last member went, nothing is written and the result is empty.
std::vector<uint32_t> groupRenumberAfterDelete(const KRpsPolicyStruct& deleted) {
    std::vector<GroupMember> members = groupMembers(deleted);
    std::stable_sort(members.begin(), members.end(),
                     [](const GroupMember& a, const GroupMember& b) { return a.Priority < b.Priority; });
    std::vector<std::pair<uint32_t, uint32_t>> changes;
    for (uint32_t i = 0; i < members.size(); ++i)
        if (members[i].Priority != i + 1) changes.push_back({members[i].idPolicy, i + 1});
    if (changes.empty()) return {};
    print(u"Change priority of %d policies due to policy delete\n", uint32_t(changes.size()));
    prioritiesWrite(changes);
    std::vector<uint32_t> restart{deleted.idPolicy};
    for (const auto& c : changes) restart.push_back(c.first);
    return restart;
}

}  // namespace ps

// The listed policies take 1, 2, 3 and so on in the given order, and the group's other members
// follow in their old order. With A, B, C, D at 1 to 4 and the list C, A, the result is C 1, A 2,
// B 3, D 4, so only D keeps its number. The first id decides which group is meant.
void psPolicyPrioritize(const char16_t* user, uint32_t count, const uint32_t* idPolicies) {
    if (count == 0) return;
    const std::u16string who(user ? user : u"");
    std::vector<uint32_t> changed;
    {
        Lock lock(g().MutexPol, psErrorPolicyNotFound);
        TRY {
            KRpsPolicyStruct first;
            errorAs(psErrorPolicyNotFound, psErrorPrioritize, [&] { psPolicyLookup(idPolicies[0], &first); });
            if (!grouped(first.JobParams.jobtype)) THROW(psErrorPrioritize);
            std::vector<GroupMember> members = groupMembers(first);
            if (members.empty()) THROW(psErrorPrioritize);
            std::vector<bool> placed(members.size(), false);
            std::vector<std::pair<uint32_t, uint32_t>> changes;
            uint32_t next = 1;
            auto place = [&](size_t m) {
                placed[m] = true;
                if (members[m].Priority != next) changes.push_back({members[m].idPolicy, next});
                ++next;
            };
            for (uint32_t k = 0; k < count; ++k) {
                auto it = std::find_if(members.begin(), members.end(),
                                       [&](const GroupMember& m) { return m.idPolicy == idPolicies[k]; });
                // An id outside the group, or one listed twice, fails the whole call; as
                // prioritiesWrite comes later, no priority has changed by then.
                if (it == members.end() || placed[size_t(it - members.begin())]) {
                    gseaAttachNumber(KRgseaUINT32, idPolicies[k]);
                    THROW(psErrorPrioritize);
                }
                place(size_t(it - members.begin()));
            }
            for (;;) {
                // Picks the unplaced member with the lowest old number; the strict comparison lets
                // the earlier record win a tie. members.size() stands for none left.
                size_t lowest = members.size();
                for (size_t m = 0; m < members.size(); ++m)
                    if (!placed[m] && (lowest == members.size() || members[m].Priority < members[lowest].Priority))
                        lowest = m;
                if (lowest == members.size()) break;
                place(lowest);
            }
            prioritiesWrite(changes);
            for (const auto& c : changes) changed.push_back(c.first);
        } CATCH {
            print(u"psPolicyPrioritize: %d policies, user '%s'", count, who);
            errorPrint(u"", CATCH_CODE);
            THROW_LAST;
        } END
    }
    if (!changed.empty()) jspmPolicyGroupRestart(uint32_t(changed.size()), changed.data());
    print(u"psPrioritize: %d policies, %d changed priority, user '%s'\n", count, uint32_t(changed.size()), who);
}

// Collects the policy's own include rules, then those of members with a smaller number, which rank
// higher, and joins them with the rules of record psExclusionRules into one set. Release the
// result with psPolicyGroupRulesetsFree.
KRoqRuleset psPolicyGroupRulesetsGet(uint32_t idPolicy) {
    KRpsPolicyStruct policy;
    std::vector<uint32_t> rulesIds;
    uint32_t seen = 1;
    {
        Lock lock(g().MutexPol, psErrorPolicyNotFound);
        psPolicyLookup(idPolicy, &policy);
        if (!grouped(policy.JobParams.jobtype)) THROW(psErrorRulesJobType);
        rulesIds.push_back(policy.idRules);
        if (g().bPriority) {
            for (const GroupMember& m : groupMembers(policy)) {
                if (m.idPolicy == idPolicy) continue;
                ++seen;
                if (m.Priority >= policy.Priority) continue;
                if (m.idRules == 0) THROW(psErrorJobTypeChange);
                rulesIds.push_back(m.idRules);
            }
        }
    }
    // `arrays` only borrows pointers into these sets, so `read` has to live until the group has
    // been flattened.
    std::vector<Ruleset> read;
    std::vector<KRoqRuleArray> arrays;
    for (uint32_t id : rulesIds) {
        read.push_back(rulesRead(id));
        const KRoqRulesetStruct* rs = read.back().get();
        // A policy's rules record must carry exactly one include array and no excludes; the
        // exclusions record below must be the reverse.
        if (rs->nRuleArrays != 1 || rs->pExcludes || !rs->ppRuleArrays) THROW(psErrorRuleset);
        arrays.push_back(rs->ppRuleArrays[0]);
    }
    Ruleset exclusions = rulesRead(psExclusionRules);
    if (exclusions->nRuleArrays != 0 || !exclusions->pExcludes) THROW(psErrorRuleset);
    KRoqRulesetStruct group{};
    group.nRuleArrays = uint32_t(arrays.size());
    group.pExcludes = exclusions->pExcludes->nRules ? exclusions->pExcludes : nullptr;
    group.ppRuleArrays = arrays.data();
    KRoqRulesetBuffer flat = oqRulesetBufferCreate(&group);
    std::unique_ptr<KRoqRulesetBufferStruct, decltype(&pimFree)> owned(flat, pimFree);
    KRoqRuleset out = oqRulesetBufferRelocate(flat, flat->nBufferSize + oqRulesetBufferHeadSize);
    if (arrays.size() > 1)
        print(u"Added %d rulesets for higher priority policies than '%s' - total in policy group=%d\n",
              uint32_t(arrays.size() - 1), fieldText(policy.PolicyName), seen);
    return out;
}

void psPolicyGroupRulesetsFree(KRoqRuleset ruleset) { oqRulesetFree(ruleset, FALSE); }
