// Rules, rule sets, policies and schedules.
#include <algorithm>
#include <cstring>

#include "base/pi/pim.h"
#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/obiter.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"
#include "service/store/sf/oq/oq.h"

namespace {

// Turns rule sets, policies and schedules into the records of the remote operations and back. A
// CObRuleset is wrapped in an ObWireRuleset, which lays its compiled rules out for a call, and
// obRulesetRead does the reverse. CObPolicy keeps its fields apart and converts them with Record
// and Take. Policies and schedules reach the server through Guarded, while the session-less
// operations report failure by way of thrown. GetRuleset has to run before ModifyRuleset, since it
// supplies the rules' time stamp.
[[noreturn]] void thrown(uint32_t code, const __gseaInfo& eas) { throw CObKRException(code, &eas); }

KRoqRuleStruct* compile(std::u16string_view path, uint32_t flags) {
    // The copy gives the text a terminator, which a string_view need not have.
    const std::u16string text(path);
    KRoqRuleStruct* rule = nullptr;
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkRuleCreate(text.c_str(), flags, &rule, &eas)) thrown(code, eas);
    return rule;
}

// A policy's rule set is one include array; the exclusions' one exclude
// array. Another shape is a fault of the server's or the wire's.
[[noreturn]] void badShape(const char16_t* text) {
    obMessageBox(text);
    __gseaInfo eas;
    obEASInfoInit(eas);
    throw CObKRException(9999, &eas);
}

constexpr uint32_t kDisabled = 1;
constexpr uint32_t kDynamicReplication = 2, kScanWithInterval = 3;

}  // namespace

// ---- rules ----

CObRule::CObRule(std::u16string_view path, uint32_t flags) : m_pRule(compile(path, flags)) {}
// Compiles the rule again instead of sharing the pointer, because each destructor frees its own.
CObRule::CObRule(const CObRule& other) : m_pRule(compile(other.GetPath(), other.GetFlags())) {}
CObRule::~CObRule() { pimFree(m_pRule); }

void CObRule::ReplaceRule(std::u16string_view path, uint32_t flags) {
    // Compiled first: a refused path throws and the old rule stays in place.
    KRoqRuleStruct* rule = compile(path, flags);
    pimFree(m_pRule);
    m_pRule = rule;
}

std::u16string CObRule::GetPath() const {
    const KRsfStorePathStruct& p = m_pRule->StorePath;
    return std::u16string(p.Name, kr::u16nlen(p.Name, p.MaximumLength));
}

uint32_t CObRule::GetFlags() const { return m_pRule->Flags; }

// The block borrows the compiled rules, so the CObRuleset must outlive it and its rules must not
// be replaced meanwhile. Rules A, B, C go out as C, B, A.
std::vector<uint8_t> ObWireRuleset::array(const CObRuleset& rules) {
    const std::size_t n = rules.m_Rules.size();
    std::vector<uint8_t> block(offsetof(KRoqRuleArrayStruct, RuleArray) + sizeof(KRoqRule) * std::max<std::size_t>(n, 1));
    auto* a = reinterpret_cast<KRoqRuleArrayStruct*>(block.data());
    a->nRules = static_cast<uint32_t>(n);
    // The set's last rule first: reading walks back, so the order survives.
    for (std::size_t i = 0; i < n; ++i) a->RuleArray[i] = rules.m_Rules[n - 1 - i]->m_pRule;
    return block;
}

ObWireRuleset::ObWireRuleset(const CObRuleset& rules, bool exclusions, const CObRuleset* excludes)
    : m_Array(array(rules)), m_Set(std::make_unique<KRoqRulesetStruct>()) {
    m_pArray = reinterpret_cast<KRoqRuleArrayStruct*>(m_Array.data());
    *m_Set = {};
    // An exclusion set has no include array: nRuleArrays stays 0 and pExcludes holds the rules.
    // obRulesetRead checks for this same shape.
    if (exclusions) {
        m_Set->pExcludes = m_pArray;
        return;
    }
    m_Set->nRuleArrays = 1;
    // ppRuleArrays needs the address of a pointer, so m_pArray is a member that lives as long as
    // the set.
    m_Set->ppRuleArrays = &m_pArray;
    if (excludes) {
        m_Excludes = array(*excludes);
        m_Set->pExcludes = reinterpret_cast<KRoqRuleArrayStruct*>(m_Excludes.data());
    }
}

ObWireRuleset::ObWireRuleset(ObWireRuleset&& other) noexcept
    : m_Array(std::move(other.m_Array)), m_Excludes(std::move(other.m_Excludes)), m_Set(std::move(other.m_Set)),
      m_pArray(other.m_pArray) {
    // The set points at the array's block, which moved along; the slot of
    // the array pointer is this object's own.
    if (m_Set && m_Set->nRuleArrays == 1) m_Set->ppRuleArrays = &m_pArray;
}

ObWireRuleset::~ObWireRuleset() = default;

const KRoqRulesetStruct* ObWireRuleset::get() const { return m_Set.get(); }

// Appends to rules without clearing them first; a null set adds nothing.
void obRulesetRead(const KRoqRulesetStruct* set, bool exclusions, CObRuleset& rules) {
    if (!set) return;  // the server keeps no rules under the identifier
    const KRoqRuleArrayStruct* a;
    if (exclusions) {
        if (set->nRuleArrays != 0) badShape(u"nRuleArrays != 0, bug");
        if (set->pExcludes == nullptr) badShape(u"pExcludes == NULL, bug");
        a = set->pExcludes;
    } else {
        if (set->nRuleArrays != 1) badShape(u"nRuleArrays != 1, bug");
        if (set->pExcludes != nullptr) badShape(u"pExcludes != NULL, bug");
        a = set->ppRuleArrays[0];
    }
    // Undoes the reversal made by ObWireRuleset::array: with nRules 3 the entries are read as 2,
    // 1, 0. Each rule is compiled anew, so the set may be freed afterwards.
    for (uint32_t i = a->nRules; i > 0; --i) {
        const KRoqRuleStruct* r = a->RuleArray[i - 1];
        const KRsfStorePathStruct& p = r->StorePath;
        rules.m_Rules.push_back(
            std::make_unique<CObRule>(std::u16string_view(p.Name, kr::u16nlen(p.Name, p.MaximumLength)), r->Flags));
    }
}

namespace {
struct ObQualHandle {
    ObWireRuleset set;
    __oqQualHandleStruct* compiled = nullptr;
};
}  // namespace

void* CObRuleset::GetQualHandle(const CObRuleset* exclusions) const {
    // make_unique moves the struct to the heap, which is where the move constructor of
    // ObWireRuleset has to re-aim ppRuleArrays.
    auto handle = std::make_unique<ObQualHandle>(ObQualHandle{ObWireRuleset(*this, false, exclusions)});
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkQualHandleCreate(handle->set.get(), &handle->compiled, &eas)) thrown(code, eas);
    // The caller now owns the object and must give it to FreeQualHandle. On a throw above, the
    // unique_ptr deletes it.
    return handle.release();
}

uint32_t CObRuleset::QualifyContainer(void* handle, CObStorePath* path, int* partial) const {
    uint32_t state = 0;
    BOOLEAN second = FALSE;
    __gseaInfo eas;
    obEASInfoInit(eas);
    // GetStorePath(1) completes a leaf path first, so the rules see the full text; the path object
    // stays completed.
    if (uint32_t code = objkContainerStateGet(static_cast<ObQualHandle*>(handle)->compiled, path->GetStorePath(1),
                                              &state, &second, &eas))
        thrown(code, eas);
    if (partial) *partial = second ? 1 : 0;
    return state;
}

int CObRuleset::QualifyObject(void* handle, CObStorePath* path, int* partial) const {
    uint32_t included = 0;
    BOOLEAN second = FALSE;
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkObjectStateGet(static_cast<ObQualHandle*>(handle)->compiled, path->GetStorePath(1),
                                           &included, &second, &eas))
        thrown(code, eas);
    if (partial) *partial = second ? 1 : 0;
    return static_cast<int>(included);
}

void CObRuleset::FreeQualHandle(void* handle) const {
    auto* h = static_cast<ObQualHandle*>(handle);
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkQualHandleFree(h->compiled, &eas)) thrown(code, eas);
    delete h;
}

void CObRuleset::CheckTooManyRules() const {
    // Runs the size check without a session, so too large a set is found before a server is
    // involved.
    ObWireRuleset set(*this, false);
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkRulesetSizeCheck(set.get(), &eas)) thrown(code, eas);
}

int CObRuleset::DoAllRulesHaveMappings(const std::vector<CObDriveMapping>& mappings,
                                       std::vector<uint16_t>& missing) const {
    missing.clear();
    for (std::size_t i = 0; i < m_Rules.size(); ++i) {
        std::u16string path = m_Rules[i]->GetPath().substr(0, 259);
        // The part after the last backslash is dropped: C:\dir\*.txt is tested as C:\dir\. A path
        // without a backslash throws 40005.
        const std::size_t cut = path.rfind(u'\\');
        if (cut == std::u16string::npos) throw CObLibException(40005);
        path.resize(cut + 1);
        bool mapped = false;
        for (const CObDriveMapping& m : mappings) {
            std::u16string source = m.GetSourcePath();
            if (source.empty() || source.back() != u'\\') source += u'\\';
            if (path.size() >= source.size() && kr::u16iequal(std::u16string_view(path).substr(0, source.size()), source))
                mapped = true;
        }
        if (!mapped) missing.push_back(static_cast<uint16_t>(i));
    }
    return missing.empty() ? 1 : 0;
}

// ---- policies ----

CObServer* CObPolicy::Server() const {
    // The policy's own server wins; a policy that has only a pair uses the pair's target, and with
    // neither it throws.
    if (m_pServer) return m_pServer;
    if (m_pPair) return m_pPair->m_pTarget;
    throw obConnectionException(OB_TEXT_NOT_CONNECTED, u"");
}

KRpsPolicyStruct CObPolicy::Record() const {
    KRpsPolicyStruct r{};
    r.idPolicy = m_ID;
    r.idPP = m_pPair ? m_pPair->m_ID : 0;
    kr::u16copy(r.PolicyName, 260, std::u16string_view(m_Name).substr(0, 259));
    r.idSched = m_SchedID;
    r.idRules = m_RulesID;
    r.Flags = m_Flags;
    r.JobParams = m_JobParams;
    r.timLastUpdated = static_cast<uint32_t>(m_LastUpdated);
    r.Priority = m_Priority;
    return r;
}

void CObPolicy::Take(CObServer* server, const KRpsPolicyStruct& record) {
    // Looked up before any member changes, so a throw here leaves the policy as it was.
    CObPlatformPair* pair = record.idPP ? server->PairOf(record.idPP) : nullptr;
    m_pServer = server;
    m_ID = record.idPolicy;
    m_pPair = pair;
    m_Name.assign(record.PolicyName, kr::u16nlen(record.PolicyName, 260));
    m_SchedID = record.idSched;
    m_Flags = record.Flags;
    m_RulesID = record.idRules;
    m_LastUpdated = record.timLastUpdated;
    m_Priority = record.Priority;
    m_JobParams = record.JobParams;
    // The rules' time is not taken from this record; 0 makes ModifyRuleset refuse until GetRuleset
    // has run.
    m_RulesTime = 0;
}

void CObPolicy::Create(const CObRuleset* rules) {
    CObServer* server = Server();
    KRpsPolicyStruct r = Record();
    // These four are cleared for the call and read back from r after it.
    r.idPolicy = r.idRules = r.timLastUpdated = r.Priority = 0;
    std::unique_ptr<ObWireRuleset> set;
    if (rules) set = std::make_unique<ObWireRuleset>(*rules, false);
    server->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkPolicyCreate(s, &r, set ? set->get() : nullptr, e); });
    m_pServer = server;
    m_ID = r.idPolicy;
    m_LastUpdated = r.timLastUpdated;
    m_RulesID = r.idRules;
    m_Priority = r.Priority;
}

void CObPolicy::CreateAndPrioritize(const CObRuleset* rules, const std::vector<CObPolicy*>& group) {
    // With a group of two or more, an enabled policy is created disabled, placed by POPrioritize
    // and then enabled with Modify, so the server does not hold it enabled before it has its
    // place. Flags 0 go out as 1 and then as 0; a policy already disabled stays so.
    const bool hold = group.size() > 1 && !(m_Flags & kDisabled);
    if (hold) m_Flags |= kDisabled;
    try {
        Create(rules);
        Server()->POPrioritize(group);
    } catch (...) {
        if (hold) m_Flags &= ~kDisabled;
        throw;
    }
    if (hold) {
        m_Flags &= ~kDisabled;
        Modify();
    }
}

void CObPolicy::Modify() {
    KRpsPolicyStruct r = Record();
    Server()->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkPolicyModify(s, &r, e); });
    m_LastUpdated = r.timLastUpdated;
    m_Priority = r.Priority;
}

void CObPolicy::ModifyRuleset(const CObRuleset* rules) {
    if (m_RulesTime == 0) throw CObLibException(40000);
    std::unique_ptr<ObWireRuleset> set;
    if (rules) set = std::make_unique<ObWireRuleset>(*rules, false);
    KRpsRulesStruct record{};
    record.idRules = m_RulesID;
    // The call carries the time of the rules last read or written here; the new time is kept
    // afterwards, so another change needs no fresh read.
    record.timLastUpdated = static_cast<uint32_t>(m_RulesTime);
    Server()->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkPolicyRulesModify(s, m_ID, &record, set ? set->get() : nullptr, e);
    });
    m_RulesTime = record.timLastUpdated;
}

int CObPolicy::GetRuleset(CObRuleset& rules) {
    // Returning 0 tells the caller there are no rules, and the argument is left untouched.
    if (m_RulesID == 0) return 0;
    m_RulesTime = Server()->ReadRules(m_RulesID, false, rules);
    return 1;
}

void CObPolicy::Delete() {
    Server()->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkPolicyDelete(s, m_ID, e); });
}

void CObPolicy::RunNow() {
    Server()->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkPolicyRunNow(s, m_ID, e); });
}

void CObPolicy::GetPolicyGroup(std::vector<CObPolicy*>& group) const {
    auto grouped = [](uint32_t type) { return type == kDynamicReplication || type == kScanWithInterval; };
    if (!grouped(m_JobParams.jobtype)) {
        group.clear();
        return;
    }
    const uint32_t key = m_JobParams.U.scanRep.common.DestStore;
    // The job type is tested before DestStore, so scanRep is read only for the two grouped types.
    // A policy that is itself in the group stays in it, as it matches its own values.
    std::erase_if(group, [&](const CObPolicy* p) {
        return p->m_pPair != m_pPair || !grouped(p->m_JobParams.jobtype) ||
               p->m_JobParams.U.scanRep.common.DestStore != key;
    });
}

void CObPolicy::SortPolicyGroup(std::vector<CObPolicy*>& group) {
    // Ascending by priority; equal priorities keep their order.
    std::stable_sort(group.begin(), group.end(),
                     [](const CObPolicy* a, const CObPolicy* b) { return a->m_Priority < b->m_Priority; });
}

// ---- schedules ----

void CObTimeSchedule::Create() {
    if (!m_pServer) throw obConnectionException(OB_TEXT_NOT_CONNECTED, u"");
    // The object's own record is passed, so whatever the call writes into it stays in the
    // schedule.
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkSchedCreate(s, &m_Sched, e); });
}

void CObTimeSchedule::Modify() {
    if (!m_pServer) throw obConnectionException(OB_TEXT_NOT_CONNECTED, u"");
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkSchedModify(s, &m_Sched, e); });
}

void CObTimeSchedule::Delete() {
    if (!m_pServer) throw obConnectionException(OB_TEXT_NOT_CONNECTED, u"");
    // Only the identifier is sent; the record here keeps it after the delete.
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkSchedDelete(s, m_Sched.idSched, e); });
}
