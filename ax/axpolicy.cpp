#include "axpolicy.h"

#include <cstring>

#include "axcatch.h"
#include "axjobparams.h"
#include "axpair.h"
#include "axruleset.h"
#include "axserver.h"
#include "ob/obconfig.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"

using namespace ax;

namespace {

const AxMember kPolicyMembers[] = {
    {1, "ID", AxKind::PropRO, AxType::I4, {}},
    {2, "PP", AxKind::PropRO, AxType::Object, {}},
    {3, "Server", AxKind::PropRO, AxType::Object, {}},
    {4, "Name", AxKind::PropRW, AxType::String, {}},
    {5, "Flags", AxKind::PropRW, AxType::I4, {}},
    {6, "JobParams", AxKind::PropRW, AxType::Object, {}},
    {7, "Ruleset", AxKind::PropRW, AxType::Object, {}},
    {8, "ScheduleID", AxKind::PropRW, AxType::I4, {}},
    {9, "Schedule", AxKind::PropRW, AxType::String, {}},
    {10, "RunNow", AxKind::Method, AxType::Void, {}},
    {11, "Modify", AxKind::Method, AxType::Bool, {}},
    {12, "Delete", AxKind::Method, AxType::Bool, {}},
    {13, "SwitchPolicies", AxKind::Method, AxType::Void, {{"Index1", AxType::I4}, {"Index2", AxType::I4}}},
    {14, "RePrioritize", AxKind::Method, AxType::Void, {}},
    {15, "DestroyList", AxKind::Method, AxType::Void, {}},
    {16, "ProtectAll", AxKind::Method, AxType::Object, {}},
    {17, "Create", AxKind::Method, AxType::Bool, {{"Rules", AxType::Object}, {"Sched", AxType::String}}},
    {18, "Rule", AxKind::IndexedRW, AxType::Object, {{"Index", AxType::I2}}},
    {19, "GroupMemberName", AxKind::IndexedRO, AxType::String, {{"Index", AxType::I4}}},
    {20, "GroupSize", AxKind::IndexedRO, AxType::I4, {{"makeHighest", AxType::Bool}}},
};
const AxInterface kPolicyInterface{"IAxPolicy", "{6EDC88A0-5314-11D0-8417-586E96000000}", kPolicyMembers};
const AxRegisterInterface kPolicyRegistered(kPolicyInterface);

constexpr int kPolicyMarks = 336;
constexpr uint32_t kPolicySubdirs = 1;

// Ends a child scan however the walk ends.
struct ChildScan {
    CObServer* server;
    void* handle;
    ~ChildScan() {
        try {
            server->ChildScanClose(handle);
        } catch (const CObException& e) {
            kr::debugOutput(std::string("ProtectAll: eating the error of closing the volume scan: ") + e.what());
        }
    }
};

} // namespace

namespace ax {

void axScheduleMarks(const QString& text, uint8_t marks[336]) {
    for (int i = 0; i < kPolicyMarks; ++i)
        marks[i] = i < text.size() ? uint8_t(text[i].unicode() & 0xFF) : uint8_t('0');
}

} // namespace ax

CAxPolicy::CAxPolicy(CObPolicy* policy) : policy_(policy) {}
CAxPolicy::CAxPolicy(std::unique_ptr<CObPolicy> policy) : own_(std::move(policy)), policy_(own_.get()) {}
CAxPolicy::~CAxPolicy() = default;

CObServer* CAxPolicy::server() const {
    if (!policy_)
        return nullptr;
    if (policy_->m_pServer)
        return policy_->m_pServer;
    return policy_->m_pPair ? policy_->m_pPair->m_pTarget : nullptr;
}

int CAxPolicy::ID() const { return policy_ ? int(policy_->m_ID) : 0; }

QObject* CAxPolicy::PP() const { return policy_ ? new CAxPlatformPair(policy_->m_pPair) : nullptr; }
QObject* CAxPolicy::Server() const { return policy_ ? new CAxServer(server()) : nullptr; }

QString CAxPolicy::Name() const { return policy_ ? axQ(policy_->m_Name) : name_; }
void CAxPolicy::setName(const QString& name) {
    if (policy_)
        policy_->m_Name = axU(name);
}

int CAxPolicy::Flags() const { return policy_ ? int(policy_->m_Flags) : 0; }
void CAxPolicy::setFlags(int flags) {
    if (policy_)
        policy_->m_Flags = uint32_t(flags);
}

QObject* CAxPolicy::JobParams() const { return policy_ ? new CAxJobParams(&policy_->m_JobParams) : nullptr; }
void CAxPolicy::setJobParams(QObject* params) {
    auto* p = qobject_cast<CAxJobParams*>(params);
    if (policy_ && p)
        policy_->m_JobParams = p->record();
}

QObject* CAxPolicy::Ruleset() {
    if (!policy_)
        return nullptr;
    auto rules = std::make_shared<AxRules>();
    if (!axCatch(owner_, [&] { policy_->GetRuleset(rules->set); }))
        return nullptr;
    return new CAxRuleset(std::move(rules));
}

void CAxPolicy::setRuleset(QObject* rules) {
    auto* r = qobject_cast<CAxRuleset*>(rules);
    if (policy_ && r)
        axCatch(owner_, [&] { policy_->ModifyRuleset(r->ruleset()); });
}

int CAxPolicy::ScheduleID() const { return policy_ ? int(policy_->m_SchedID) : 0; }
void CAxPolicy::setScheduleID(int id) {
    if (policy_)
        policy_->m_SchedID = uint32_t(id);
}

QString CAxPolicy::Schedule() {
    CObServer* s = server();
    if (!s)
        return QString();
    QString text;
    axCatch(owner_, [&] {
        CObTimeSchedule schedule;
        s->TSLookup(policy_->m_SchedID, schedule);
        const uint8_t* marks = schedule.m_Sched.aEnableTimes;
        const size_t n = strnlen(reinterpret_cast<const char*>(marks), kPolicyMarks);
        text = QString::fromLatin1(reinterpret_cast<const char*>(marks), qsizetype(n));
    });
    return text;
}

void CAxPolicy::setSchedule(const QString& text) {
    CObServer* s = server();
    if (!s)
        return;
    axCatch(owner_, [&] {
        CObTimeSchedule schedule;
        if (policy_->m_SchedID != 0) {
            s->TSLookup(policy_->m_SchedID, schedule);
            axScheduleMarks(text, schedule.m_Sched.aEnableTimes);
            schedule.Modify();
            return;
        }
        schedule.m_pServer = s;
        axScheduleMarks(text, schedule.m_Sched.aEnableTimes);
        schedule.Create();
        policy_->m_SchedID = schedule.m_Sched.idSched;
    });
}

void CAxPolicy::RunNow() {
    if (policy_)
        axCatch(owner_, [&] { policy_->RunNow(); });
}

bool CAxPolicy::Modify() { return policy_ && axCatch(owner_, [&] { policy_->Modify(); }); }
bool CAxPolicy::Delete() { return policy_ && axCatch(owner_, [&] { policy_->Delete(); }); }

bool CAxPolicy::inGroup(int index) const { return groupLoaded_ && index >= 0 && size_t(index) < group_.size(); }

void CAxPolicy::SwitchPolicies(int Index1, int Index2) {
    if (policy_ && inGroup(Index1) && inGroup(Index2))
        std::swap(group_[size_t(Index1)], group_[size_t(Index2)]);
}

void CAxPolicy::RePrioritize() {
    CObServer* s = server();
    if (s)
        axCatch(owner_, [&] { s->POPrioritize(group_); });
}

void CAxPolicy::DestroyList() {
    group_.clear();
    read_.clear();
    groupLoaded_ = false;
}

QObject* CAxPolicy::ProtectAll() {
    if (!policy_ || !policy_->m_pPair)
        return nullptr;
    auto rules = std::make_shared<AxRules>();
    const bool done = axUncaught([&] {
        policy_->GetRuleset(rules->set);
        CObServer* source = policy_->m_pPair->m_pSource;
        std::unique_ptr<CObStorePath> root = source->GetServerStorePath();
        ChildScan scan{source, source->ChildScanOpen(root.get(), 1, 0)};
        CObStorePath* child = nullptr;
        while (source->ChildScanNext(scan.handle, &child)) {
            std::unique_ptr<CObStorePath> volume(child);
            rules->set.m_Rules.push_back(std::make_unique<CObRule>(volume->GetVolumeRootedPath() + u"*", kPolicySubdirs));
        }
    });
    return done ? new CAxRuleset(std::move(rules)) : nullptr;
}

bool CAxPolicy::Create(QObject* Rules, const QString& Sched) {
    CObServer* s = server();
    if (!s)
        return false;
    auto* rules = qobject_cast<CAxRuleset*>(Rules);
    return axCatch(owner_, [&] {
        CObTimeSchedule schedule;
        schedule.m_pServer = s;
        axScheduleMarks(Sched, schedule.m_Sched.aEnableTimes);
        schedule.Create();
        policy_->m_SchedID = schedule.m_Sched.idSched;
        if (rules && groupLoaded_)
            policy_->CreateAndPrioritize(rules->ruleset(), group_);
        else
            policy_->Create(rules ? rules->ruleset() : nullptr);
    });
}

QObject* CAxPolicy::Rule(short) { return nullptr; }
void CAxPolicy::setRule(short, QObject*) {}

QString CAxPolicy::GroupMemberName(int Index) {
    return policy_ && inGroup(Index) ? axQ(group_[size_t(Index)]->m_Name) : QString();
}

int CAxPolicy::GroupSize(bool makeHighest) {
    if (!policy_)
        return 0;
    if (groupLoaded_)
        return int(group_.size());
    CObPlatformPair* pair = policy_->m_pPair;
    if (!pair)
        return 0;
    // A read that failed before left its policies here; start afresh.
    group_.clear();
    read_.clear();
    bool named = false;
    const bool read = axCatch(owner_, [&] {
        void* handle = pair->POFindOpen();
        struct Close {
            CObPlatformPair* pair;
            void* handle;
            ~Close() {
                try {
                    pair->POFindClose(handle);
                } catch (const CObException& e) {
                    kr::debugOutput(std::string("GroupSize: eating the error of closing the policy find: ") +
                                    e.what());
                }
            }
        } close{pair, handle};
        for (;;) {
            auto next = std::make_unique<CObPolicy>();
            if (!pair->POFindNext(handle, *next))
                break;
            named = named || next->m_Name == policy_->m_Name;
            group_.push_back(next.get());
            read_.push_back(std::move(next));
        }
    });
    if (!read)
        return 0;
    policy_->GetPolicyGroup(group_);
    CObPolicy::SortPolicyGroup(group_);
    groupLoaded_ = true;
    // A policy not yet on the server takes its place at either end.
    if (!named) {
        if (makeHighest)
            group_.insert(group_.begin(), policy_);
        else
            group_.push_back(policy_);
    }
    return int(group_.size());
}
