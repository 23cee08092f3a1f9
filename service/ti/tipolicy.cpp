// The entries of the target server's configuration: platform pairs,
// policies, schedules, rules, drive mappings and their default prefix.
// Most pass their arguments to policy services after the mode check,
// with the session's user first where the change is recorded.
#include <cstring>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/im/im.h"
#include "service/im/imglobal.h"
#include "service/js/jspm.h"
#include "service/ps/ps.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tifind.h"
#include "service/ws/wsconfig.h"
#include "service/ws/wsreg.h"

namespace {

// The most records one listing call returns, whatever the caller asks for.
constexpr uint32_t kBatchMax = 5;
// Buffers for such a text are declared one character longer, while the reads are told 260
// characters, or 520 bytes. The last element therefore stays zero, and even a value that fills the
// room is terminated.
constexpr uint32_t kPrefixChars = 260;
constexpr char16_t kPrefixValue[] = u"DriveMappingPrefix";

// Values 5 and 4: kPair carries the tiRoleAny bit in addition. Choosing between them decides on
// which servers an entry is let through.
constexpr uint32_t kPair = tiRoleAny | tiRoleNotDRMode;  // 5
constexpr uint32_t kPolicy = tiRoleNotDRMode;            // 4

const tiRecordFind<_psPPFindHandle, KRpsPlatformPairStruct> kPPFind{psPPFindFirst, psPPFindNext, psPPFindNextAttach,
                                                                    psPPFindDetach, psPPFindClose};
const tiRecordFind<_psPolicyFindHandle, KRpsPolicyStruct> kPolicyFind{
    psPolicyFindFirst, psPolicyFindNext, psPolicyFindNextAttach, psPolicyFindDetach, psPolicyFindClose};

// The record an entry acts on, which a caller may leave out of the call.
template <class R>
R* sent(R* record, const char16_t* entry) {
    // Returns the record itself, so the test can stand inside the argument list of the policy
    // services call and still stops the call before it starts. The error carries the entry's name,
    // since the code alone would not tell which call lacked its record.
    if (!record) {
        gseaAttachText(KRgseaSymbolName, entry);
        THROW(tiErrorNoRecord);
    }
    return record;
}

// Shared by both listings. The answer is the handle to pass with the next call, and `open` says
// how a new listing gets its scan.
template <class R>
uint32_t enumerate(KRcsHandle session, __tiHandleType type, uint32_t handle, uint32_t count, uint32_t* returned,
                   R* records, const tiEnumOpen& open) {
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = type;
    kind.BatchMax = kBatchMax;
    kind.NewZeroIsNothing = true;
    // Caps the size before it is multiplied. A count of 12 gives room for 5 records, and even the
    // largest 32-bit count cannot make the byte size overflow. The buffer a caller declares longer
    // than that is simply not used to its end.
    const uint32_t room = std::min(count, kBatchMax);
    tiEnumOut out(records, room * static_cast<uint32_t>(sizeof(R)), sizeof(R));
    const uint32_t next = tiEnumerate(record.get(), handle, kind, count, out, open);
    *returned = out.count();
    return next;
}

void KRtiPPEnum_s(KRcsHandle session, uint32_t* handle, uint32_t count, uint32_t* returned,
                  KRpsPlatformPairStruct* pairs) {
    *returned = 0;
    tiServerRoleCheck(kPair);
    // Asking for nothing with no listing open ends here: the handle stays 0 and no find is opened.
    if (*handle == 0 && count == 0) return;
    *handle = enumerate(session, __tiHandleTypePP, *handle, count, returned, pairs,
                        [](tiEnumOut&) { return tiRecordScanMake(psPPFindOpen(), kPPFind); });
    // A console that lists the pairs gets their events from now on.
    tiSessionRecord touch(session);
}

void KRtiPolicyEnum_s(KRcsHandle session, uint32_t idPP, uint32_t* handle, uint32_t count, uint32_t* returned,
                      KRpsPolicyStruct* policies) {
    *returned = 0;
    // A listing over all pairs needs only the policy role, one for a single pair needs the pair
    // role. A continued call is checked by the id it sends as well, so the caller has to repeat
    // it.
    tiServerRoleCheck(idPP == 0 || idPP == psEveryPP ? kPolicy : kPair);
    if (*handle == 0 && count == 0) return;
    *handle = enumerate(session, __tiHandleTypePolicy, *handle, count, returned, policies, [idPP](tiEnumOut&) {
        // Finds the policies of every job type; the pair is the only filter. Like the pairs'
        // listing, it hands an opened find and its table of functions to the common scan.
        return tiRecordScanMake(psPolicyFindOpen(idPP, psEveryJobType), kPolicyFind);
    });
}

void KRtiPPLookup_s(KRcsHandle, uint32_t idPP, KRpsPlatformPairStruct* pair) {
    tiServerRoleCheck(kPair);
    psPPLookupID(idPP, pair);
}
void KRtiPPDelete_s(KRcsHandle session, uint32_t idPP) {
    tiServerRoleCheck(kPair);
    // The user's name is a temporary that lives until the end of this statement, so its c_str() is
    // good for the whole call. Keeping that pointer in a variable of its own would leave it
    // dangling. The other changes here rely on the same rule.
    psPPDelete(tiUserName(session).c_str(), idPP);
}
void KRtiPPCreate_s(KRcsHandle session, KRpsPlatformPairStruct* pair, uint32_t length, const uint8_t* mappings) {
    tiServerRoleCheck(kPair);
    psPPAdd(tiUserName(session).c_str(), sent(pair, u"KRtiPPCreate_s"), length, mappings);
}
void __KRtiPPChange_s(KRcsHandle, const KRpsPlatformPairStruct*) {}

void KRtiPolicyLookup_s(KRcsHandle, uint32_t idPolicy, KRpsPolicyStruct* policy) {
    tiServerRoleCheck(kPolicy);
    psPolicyLookup(idPolicy, policy);
}
void KRtiPolicyModify_s(KRcsHandle session, KRpsPolicyStruct* policy) {
    tiServerRoleCheck(kPolicy);
    psPolicyModify(tiUserName(session).c_str(), sent(policy, u"KRtiPolicyModify_s"));
}
void KRtiPolicyCreate_s(KRcsHandle session, KRpsPolicyStruct* policy, const KRoqRulesetBufferStruct* rules) {
    tiServerRoleCheck(kPolicy);
    // Only the policy has to be there. The rules are handed on as they came, null included.
    psPolicyCreate(tiUserName(session).c_str(), sent(policy, u"KRtiPolicyCreate_s"), rules);
}
void KRtiPolicyDelete_s(KRcsHandle session, uint32_t idPolicy) {
    tiServerRoleCheck(kPolicy);
    psPolicyDelete(tiUserName(session).c_str(), idPolicy);
}
// Goes to the job side, not to policy services, and takes no user name along.
void KRtiPolicyRunNow_s(KRcsHandle, uint32_t idPolicy) {
    tiServerRoleCheck(kPolicy);
    jspmPolicyRunNow(idPolicy);
}
void KRtiPolicyPrioritize_s(KRcsHandle session, uint32_t count, const uint32_t* idPolicies) {
    // Checked like the pairs, with kPair, and not with kPolicy as creating, modifying and deleting
    // a policy are.
    tiServerRoleCheck(kPair);
    psPolicyPrioritize(tiUserName(session).c_str(), count, idPolicies);
}

void KRtiSchedLookup_s(KRcsHandle, uint32_t idSched, KRpsSchedStruct* sched) {
    tiServerRoleCheck(kPolicy);
    psSchedLookup(idSched, sched);
}
void KRtiSchedCreate_s(KRcsHandle session, KRpsSchedStruct* sched) {
    tiServerRoleCheck(kPolicy);
    psSchedCreate(tiUserName(session).c_str(), sent(sched, u"KRtiSchedCreate_s"));
}
void KRtiSchedModify_s(KRcsHandle session, KRpsSchedStruct* sched) {
    tiServerRoleCheck(kPolicy);
    psSchedModify(tiUserName(session).c_str(), sent(sched, u"KRtiSchedModify_s"));
}
void KRtiSchedDelete_s(KRcsHandle, uint32_t) { tiServerRoleCheck(kPolicy); }

// The rule set goes into the reply's own record, which the server frees
// once the reply is sent; the copy policy services made goes at once.
void KRtiRulesLookup_s(KRcsHandle, uint32_t idRules, KRpsRulesStruct* rules, KRoqRulesetBufferStruct* ruleset) {
    tiServerRoleCheck(kPair);
    // Handed to the guard below at once, so that the early return, the refusal for size and the
    // normal end all free it.
    KRoqRulesetBuffer found = psRulesLookup(idRules, rules);
    struct Free {
        KRoqRulesetBuffer p;
        ~Free() {
            if (p) pimFree(p);
        }
    } free{found};
    // Clears the whole record first: a lookup without a rule set answers all zeros, and the bytes
    // behind a short one do not carry old memory into the reply.
    std::memset(ruleset, 0, sizeof *ruleset);
    if (!found) return;
    // nBufferSize leaves out 20 bytes that have to be copied too: a size of 100 makes 120 bytes.
    const uint32_t bytes = found->nBufferSize + 20;
    // Both tests are needed. A size of 0xFFFFFFF0 plus 20 wraps to 4 in 32 bits and would pass the
    // second test alone.
    if (found->nBufferSize > KRoqRulesetMaxBytes || bytes > sizeof *ruleset) THROW(tiErrorBufferSize);
    std::memcpy(ruleset, found, bytes);
}
void KRtiPolicyRulesModify_s(KRcsHandle session, uint32_t idPolicy, KRpsRulesStruct* rules,
                             const KRoqRulesetBufferStruct* ruleset) {
    tiServerRoleCheck(kPair);
    psPolicyRulesModify(tiUserName(session).c_str(), idPolicy, sent(rules, u"KRtiPolicyRulesModify_s"), ruleset);
}

void KRtiDriveMappingsGet_s(KRcsHandle, uint32_t idPP, uint32_t size, uint32_t* length, uint8_t* buffer) {
    *length = 0;
    // The length was zeroed before this check, so a refused caller reads an empty answer. The
    // other entries with an output count do the same.
    tiServerRoleCheck(kPair);
    psPPDriveMappingsGet(idPP, size, length, buffer);
}
void KRtiDriveMappingsSet_s(KRcsHandle session, uint32_t idPP, uint32_t length, const uint8_t* buffer,
                            uint32_t* result) {
    *result = 0;
    tiServerRoleCheck(kPair);
    psPPDriveMappingsSet(tiUserName(session).c_str(), idPP, length, buffer);
}
void KRtiDriveMappingsCheck_s(KRcsHandle, uint32_t idPP, uint32_t length, const uint8_t* buffer, uint32_t reportSize,
                              uint32_t* reported, uint8_t* report) {
    *reported = 0;
    tiServerRoleCheck(kPair);
    psPPDriveMappingsCheck(idPP, length, buffer, reportSize, report);
    *reported = reportSize;
}

// Without a setting of its own, replicas go into the folder "Replicas"
// beside the journal root.
std::u16string defaultPrefix() {
    // With a journal root of "/data/journal/" the slash at the end goes, then the last name, which
    // leaves "/data/" and gives "/data/Replicas". Without a configured root the installation's own
    // "journal" folder takes its place.
    char16_t root[kPrefixChars + 1] = {};
    uint32_t size = kPrefixChars * sizeof(char16_t);
    const char16_t none[] = u"";
    std::u16string folder;
    // A failed read counts as no setting: `folder` stays empty, and the fallback below is used
    // instead of failing the caller.
    TRY {
        wsRegValueGetDefault(imRootKeyNameGet(), imValueJournalRoot, root, &size, none, sizeof none);
        folder = ti::fieldText(root, std::size(root));
    } CATCH {
    } END
    if (folder.empty()) folder = kr::fs::fromOs(kr::rootSub("journal"));
    while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    // The separator is kept with the part before it. A root without one, such as "journal", leaves
    // nothing, and the answer is the relative "Replicas".
    const size_t cut = folder.find_last_of(u"\\/");
    folder = cut == std::u16string::npos ? std::u16string() : folder.substr(0, cut + 1);
    return folder + u"Replicas";
}

// The default is worked out at each call and not stored, so it follows a later change of the
// journal root. The caller's buffer must have room for kPrefixChars characters.
void KRtiDefaultMappingPrefixGet_s(KRcsHandle, char16_t* prefix) {
    char16_t value[kPrefixChars + 1] = {};
    uint32_t size = kPrefixChars * sizeof(char16_t);
    const char16_t none[] = u"";
    wsConfigValueGet(kPrefixValue, value, &size, none, sizeof none);
    std::u16string text(ti::fieldText(value, std::size(value)));
    if (text.empty()) text = defaultPrefix();
    kr::u16copy(prefix, kPrefixChars, text);
}

void KRtiDefaultMappingPrefixSet_s(KRcsHandle session, const char16_t* prefix) {
    // A null prefix is taken as an empty one. Storing an empty text brings the default back, since
    // the read treats it as no setting.
    const std::u16string text(ti::fieldText(prefix ? prefix : u"", kPrefixChars));
    wsConfigValueSet(kPrefixValue, TypeString, text.c_str());
    // Recorded after the store, so a value that could not be written leaves no record of a change.
    tiChangeRecord(tiUserName(session), tiStatusMappingPrefix);
}

}  // namespace

// The entries wrapped in tiCommitted are exactly those that pass the session's user name on, that
// is, the recorded changes. A new entry of that sort belongs in the wrapper too; lookups and
// listings go in directly.
void __tiPolicyEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiPPEnum_s, KRtiPPEnum_s, on);
    tiEntrySet(t.KRtiPPLookup_s, KRtiPPLookup_s, on);
    tiEntrySet(t.KRtiPPDelete_s, tiCommitted<KRtiPPDelete_s>::call, on);
    tiEntrySet(t.KRtiPPCreate_s, tiCommitted<KRtiPPCreate_s>::call, on);
    tiEntrySet(t.__KRtiPPChange_s, __KRtiPPChange_s, on);
    tiEntrySet(t.KRtiPolicyEnum_s, KRtiPolicyEnum_s, on);
    tiEntrySet(t.KRtiPolicyLookup_s, KRtiPolicyLookup_s, on);
    tiEntrySet(t.KRtiPolicyModify_s, tiCommitted<KRtiPolicyModify_s>::call, on);
    tiEntrySet(t.KRtiPolicyCreate_s, tiCommitted<KRtiPolicyCreate_s>::call, on);
    tiEntrySet(t.KRtiPolicyDelete_s, tiCommitted<KRtiPolicyDelete_s>::call, on);
    tiEntrySet(t.KRtiPolicyRunNow_s, KRtiPolicyRunNow_s, on);
    tiEntrySet(t.KRtiPolicyPrioritize_s, tiCommitted<KRtiPolicyPrioritize_s>::call, on);
    tiEntrySet(t.KRtiSchedLookup_s, KRtiSchedLookup_s, on);
    tiEntrySet(t.KRtiSchedCreate_s, tiCommitted<KRtiSchedCreate_s>::call, on);
    tiEntrySet(t.KRtiSchedModify_s, tiCommitted<KRtiSchedModify_s>::call, on);
    tiEntrySet(t.KRtiSchedDelete_s, KRtiSchedDelete_s, on);
    tiEntrySet(t.KRtiRulesLookup_s, KRtiRulesLookup_s, on);
    tiEntrySet(t.KRtiPolicyRulesModify_s, tiCommitted<KRtiPolicyRulesModify_s>::call, on);
    tiEntrySet(t.KRtiDriveMappingsGet_s, KRtiDriveMappingsGet_s, on);
    tiEntrySet(t.KRtiDriveMappingsSet_s, tiCommitted<KRtiDriveMappingsSet_s>::call, on);
    tiEntrySet(t.KRtiDriveMappingsCheck_s, KRtiDriveMappingsCheck_s, on);
    tiEntrySet(t.KRtiDefaultMappingPrefixGet_s, KRtiDefaultMappingPrefixGet_s, on);
    tiEntrySet(t.KRtiDefaultMappingPrefixSet_s, tiCommitted<KRtiDefaultMappingPrefixSet_s>::call, on);
    // The rotation entries are switched along with these, so a caller has one switch for both
    // sets.
    __tiRotationEntriesSet(on);
}
