#include "axpair.h"

#include <cstring>
#include <memory>

#include "axcatch.h"
#include "axpolicy.h"
#include "axruleset.h"
#include "axserver.h"
#include "ob/obconfig.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"

using namespace ax;

namespace {

const AxMember kPairMembers[] = {
    {1, "ID", AxKind::PropRO, AxType::I4, {}},
    {2, "PS", AxKind::PropRO, AxType::Object, {}},
    {3, "TS", AxKind::PropRO, AxType::Object, {}},
    {4, "State", AxKind::PropRO, AxType::I4, {}},
    {5, "DriveMappings", AxKind::PropRW, AxType::String, {}},
    {6, "IsDeleted", AxKind::PropRO, AxType::Bool, {}},
    {7, "CreatePolicy", AxKind::Method, AxType::Object, {{"Name", AxType::String}, {"pType", AxType::I2}}},
    {8, "POLookup", AxKind::Method, AxType::Object, {{"ID", AxType::I4}}},
    {9, "MakePolicy", AxKind::Method, AxType::Object, {}},
    {10, "CreateEmptyPolicy", AxKind::Method, AxType::Object,
     {{"Name", AxType::String}, {"jobType", AxType::I2}, {"destStore", AxType::I2}}},
    {11, "PPMappingCheck", AxKind::Method, AxType::String, {{"mappings", AxType::String}}},
};
const AxInterface kPairInterface{"IAxPlatformPair", "{78A22C30-4669-11D0-8400-42B8AB000000}", kPairMembers};
const AxRegisterInterface kPairRegistered(kPairInterface);

constexpr uint32_t kPairDisabled = 1;
constexpr uint32_t kRunToCompletionAndGroup = 3;
constexpr uint32_t kPairDynamic = 2, kPairInterval = 3, kPairRegistry = 10;

} // namespace

CAxPlatformPair::CAxPlatformPair(CObPlatformPair* pair, const QString& name) : name_(name), pair_(pair) {}

int CAxPlatformPair::ID() const { return pair_ ? int(pair_->m_ID) : 0; }
QObject* CAxPlatformPair::PS() const { return pair_ ? new CAxServer(pair_->m_pSource, name_) : nullptr; }
QObject* CAxPlatformPair::TS() const { return pair_ ? new CAxServer(pair_->m_pTarget) : nullptr; }
int CAxPlatformPair::State() const { return pair_ ? int(pair_->m_State) : 0; }
bool CAxPlatformPair::IsDeleted() const { return pair_ && pair_->m_bGone; }

QString CAxPlatformPair::DriveMappings() {
    QString text;
    if (pair_)
        axCatch(owner_, [&] {
            std::vector<CObDriveMapping> mappings;
            pair_->GetDriveMappings(mappings);
            text = axMappingsText(mappings);
        });
    return text;
}

void CAxPlatformPair::setDriveMappings(const QString& text) {
    if (pair_)
        axUncaught([&] { pair_->SetDriveMappings(axParseMappings(text)); });
}

QObject* CAxPlatformPair::CreatePolicy(const QString& Name, short pType) {
    if (!pair_)
        return nullptr;
    std::unique_ptr<CObPolicy> policy;
    axCatch(owner_, [&] {
        // A schedule that is never on.
        CObTimeSchedule schedule;
        schedule.m_pServer = pair_->m_pTarget;
        std::memset(schedule.m_Sched.aEnableTimes, '0', sizeof schedule.m_Sched.aEnableTimes);
        schedule.Create();
        auto made = std::make_unique<CObPolicy>();
        made->m_Name = axU(Name);
        made->m_JobParams.jobtype = uint32_t(int32_t(pType));
        made->m_pPair = pair_;
        made->m_pServer = pair_->m_pTarget;
        made->m_Flags = kPairDisabled;
        made->m_SchedID = schedule.m_Sched.idSched;
        const uint32_t type = made->m_JobParams.jobtype;
        if (type == kPairDynamic || type == kPairInterval || type == kPairRegistry)
            made->m_JobParams.U.scanIntRep.common.Flags = kRunToCompletionAndGroup;
        if (type == kPairInterval)
            made->m_JobParams.U.scanIntRep.interval = 60;
        if (type == kPairRegistry)
            made->m_JobParams.U.regRep.interval = 240;
        // Only the grouped replications own rules; the server refuses a rule
        // set, even an empty one, for every other type.
        const CObRuleset empty;
        made->Create(type == kPairDynamic || type == kPairInterval ? &empty : nullptr);
        policy = std::move(made);
    });
    if (!policy)
        return nullptr;
    return new CAxPolicy(std::move(policy));
}

QObject* CAxPlatformPair::POLookup(int ID) {
    if (!pair_)
        return nullptr;
    // After a failure the object still comes back, over an unfilled policy
    // (identifier 0): the console looks at its ID.
    auto policy = std::make_unique<CObPolicy>();
    axCatch(owner_, [&] { pair_->POLookup(uint32_t(ID), *policy); });
    return new CAxPolicy(std::move(policy));
}

QObject* CAxPlatformPair::MakePolicy() { return CreateEmptyPolicy(QString(), 0, 0); }

QObject* CAxPlatformPair::CreateEmptyPolicy(const QString& Name, short jobType, short destStore) {
    if (!pair_)
        return nullptr;
    auto policy = std::make_unique<CObPolicy>();
    policy->m_Name = axU(Name);
    policy->m_JobParams.jobtype = uint32_t(int32_t(jobType));
    policy->m_pPair = pair_;
    policy->m_pServer = pair_->m_pTarget;
    policy->m_Flags = kPairDisabled;
    const uint32_t type = policy->m_JobParams.jobtype;
    if (type == kPairDynamic || type == kPairInterval || type == kPairRegistry)
        policy->m_JobParams.U.scanIntRep.common.DestStore = uint32_t(int32_t(destStore));
    return new CAxPolicy(std::move(policy));
}

QString CAxPlatformPair::PPMappingCheck(const QString& mappings) {
    QString result;
    if (!pair_)
        return result;
    axUncaught([&] {
        const std::vector<CObDriveMapping> parsed = axParseMappings(mappings);
        std::vector<CObServer*> conflicts;
        if (pair_->CheckDriveMappings(parsed, conflicts))
            return;
        const CObDriveMapping* byDrive[OB_DRIVE_REGISTRY + 1] = {};
        for (const CObDriveMapping& m : parsed)
            if (m.GetSourceDriveNumber() <= OB_DRIVE_REGISTRY)
                byDrive[m.GetSourceDriveNumber()] = &m;
        for (uint32_t i = 0; i <= OB_DRIVE_REGISTRY && i < conflicts.size(); ++i) {
            if (!conflicts[i])
                continue;
            const std::u16string dest = byDrive[i] ? byDrive[i]->GetDestPath() : std::u16string();
            const std::u16string& server = conflicts[i]->m_DisplayName;
            if (i == OB_DRIVE_REGISTRY)
                result += axQ(kr::format(u"%s;%s;%s;", u"Registry", dest, server));
            else
                result += axQ(kr::format(u"%c;%s;%s;", char16_t(u'A' + i), dest, server));
        }
    });
    return result;
}
