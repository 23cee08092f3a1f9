/*
 * Lists the policies of a server or of one platform pair and, for usage 4, also those that
 * destination servers keep for the server. Fill guards fillRows against exceptions; fillRows adds
 * the context's own policies and then calls fillForeign, which walks the destinations. The row's
 * image number tells what its object is: above 0 a policy the row owns, 0 a borrowed server, below
 * 0 a pair made for the row. ReleaseRows, addServerRow and MakeItemObject cast by this rule, so an
 * image must not be changed without its object.
 */
#include "axlvwpolicies.h"

#include <memory>

#include "axcatch.h"
#include "axjob.h"
#include "axlvw.h"
#include "axpair.h"
#include "axpolicy.h"
#include "axserver.h"
#include "axtext.h"
#include "ob/obconfig.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"

using namespace ax;

namespace {

constexpr uint32_t kJanitorType = 5, kTestType = 6, kScriptType = 4, kRegistryType = 10;
constexpr uint32_t kPolicyDisabled = 1;


// The client library's codes of a destination server that cannot be
// reached or read: its row says so and the next server is read.
bool policiesQuiet(uint32_t code) {
    for (uint32_t quiet : {0x90200E26u, 0x90200E29u, kAxNotAvailable, 0x90200E22u, 0x90200E25u, 0x9021100Eu})
        if (code == quiet)
            return true;
    return false;
}

// A policy find of a server (its own or all its policies) or of a pair,
// closed however the walk ends.
class PoliciesFind {
public:
    PoliciesFind(CObServer* server, bool all) : server_(server) {
        handle_ = all ? server->POFindAllOpen() : server->POFindOpen();
    }
    explicit PoliciesFind(CObPlatformPair* pair) : pair_(pair), handle_(pair->POFindOpen()) {}
    // Destructors are noexcept, so a CObException leaving this one would end the program; it is
    // logged and dropped instead. If opening the find throws, the object was never built and
    // nothing is closed.
    ~PoliciesFind() {
        try {
            if (pair_)
                pair_->POFindClose(handle_);
            else
                server_->POFindClose(handle_);
        } catch (const CObException& e) {
            kr::debugOutput(std::string("policy list: eating the error of closing a policy find: ") + e.what());
        }
    }
    // A copy would close the same handle a second time.
    PoliciesFind(const PoliciesFind&) = delete;
    PoliciesFind& operator=(const PoliciesFind&) = delete;
    // Overwrites the caller's policy with the next one and returns false at the end of the walk.
    bool next(CObPolicy& policy) {
        return (pair_ ? pair_->POFindNext(handle_, policy) : server_->POFindNext(handle_, policy)) != 0;
    }

private:
    CObServer* server_ = nullptr;
    CObPlatformPair* pair_ = nullptr;
    void* handle_ = nullptr;
};

// A server's pair or destination find, closed however the walk ends.
template <void (CObServer::*Close)(void*)>
struct PoliciesServerFind {
    CObServer* server;
    void* handle;
    ~PoliciesServerFind() { (server->*Close)(handle); }
};

// The schedule column: summary, suffix and the missing rules.
QString policiesSchedule(CObPolicy& policy) {
    // The policy's own server is preferred, then the target of its pair; with neither there is
    // nowhere to look up the schedule, and the column stays empty.
    CObServer* server = policy.m_pServer ? policy.m_pServer : policy.m_pPair ? policy.m_pPair->m_pTarget : nullptr;
    if (!server)
        return QString();
    CObTimeSchedule schedule;
    server->TSLookup(policy.m_SchedID, schedule);
    QString text = axScheduleSummary(schedule.m_Sched.aEnableTimes) + u' ' + axScheduleSuffix(policy.m_JobParams);
    const uint32_t type = policy.m_JobParams.jobtype;
    // Script and registry jobs get no note about missing rules, so their rulesets are not read at
    // all.
    if (type != kScriptType && type != kRegistryType) {
        CObRuleset rules;
        policy.GetRuleset(rules);
        if (rules.m_Rules.empty())
            text += axString(84);
    }
    return text;
}

const struct PoliciesRegistration {
    PoliciesRegistration() {
        for (int usage : {4, 23})
            AxLvwRegisterUsage(usage, [](CAxLvw* control, int) { return new CAxLvwPolicies(control); });
    }
} policiesRegistration;

} // namespace

// Clears out the rows that hold no policy before the rest are released. Pairs made by fillForeign
// are deleted here, while servers are merely forgotten. Both pointers are then set to null,
// because DeleteRowObject would treat them as a CObPolicy.
bool CAxLvwPolicies::ReleaseRows() {
    CAxLvw* lvw = control();
    for (int r = 0; r < lvw->ItemCount(); ++r) {
        const int image = lvw->RowImage(r);
        if (image < 0)
            delete static_cast<CObPlatformPair*>(lvw->RowObject(r));
        if (image < 1)
            lvw->SetRowObject(r, nullptr);
    }
    return true;
}

void CAxLvwPolicies::DeleteRowObject(void* object) { delete static_cast<CObPolicy*>(object); }

void CAxLvwPolicies::SetContext(QObject* context) {
    // Both are cleared first, so at most one of them is set afterwards, and an object of another
    // type leaves the list without a context.
    pair_ = nullptr;
    server_ = nullptr;
    if (auto* pair = qobject_cast<CAxPlatformPair*>(context))
        pair_ = pair->pair();
    else if (auto* server = qobject_cast<CAxServer*>(context))
        server_ = server->server();
}

QObject* CAxLvwPolicies::GetContext() {
    if (pair_)
        return new CAxPlatformPair(pair_);
    return server_ ? new CAxServer(server_, axServerName(server_)) : nullptr;
}

void CAxLvwPolicies::InsertColumns() {
    CAxLvw* lvw = control();
    lvw->SetListStyle((lvw->ListStyle() & ~uint32_t(CAxLvw::kViewMask)) | CAxLvw::kReport | CAxLvw::kSingleSel |
                      CAxLvw::kShowSelAlways);
    lvw->InsertColumn(0, axString(46), 225);
    lvw->InsertColumn(1, axString(209), 100);
    lvw->InsertColumn(2, axString(210), 100);
    lvw->InsertColumn(3, axString(40), 70);
    lvw->InsertColumn(4, axString(47), 65);
}

void CAxLvwPolicies::SetImageLists() { control()->SetImages(CAxLvw::kSmallImages, AxBitmapImages(216, 16)); }

void CAxLvwPolicies::Fill(int usage) {
    if (!pair_ && !server_)
        return;
    // Client library errors are reported to the control; other standard exceptions end the fill
    // silently. In both cases the rows added so far remain.
    try {
        fillRows(usage);
    } catch (const CObException& e) {
        axReportError(control(), int32_t(e.GetErrorCode()), axQ(e.GetErrorMessage()));
    } catch (const std::exception&) {
    }
}

void CAxLvwPolicies::fillRows(int usage) {
    const bool noForeign = axSwitch("-noforeign");
    int row = 0;
    {
        // The find is held by pointer because its kind is chosen at run time and it cannot be
        // copied. The enclosing block closes it before fillForeign opens finds of its own.
        std::unique_ptr<PoliciesFind> find;
        if (pair_)
            find = std::make_unique<PoliciesFind>(pair_);
        else
            find = std::make_unique<PoliciesFind>(server_, usage != 23);
        // Each round needs a new CObPolicy, since the row keeps the one it was given. A continue
        // also passes through the loop's last expression, which deletes the skipped policy.
        for (auto policy = std::make_unique<CObPolicy>(); find->next(*policy); policy = std::make_unique<CObPolicy>()) {
            const uint32_t type = policy->m_JobParams.jobtype;
            if (type == kJanitorType || type == kTestType)
                continue;
            QString from = axServerName(server_);
            if (policy->m_pPair) {
                const CObServer* source = policy->m_pPair->m_pSource;
                // With "-noforeign", policies whose source server is neither listed nor discovered
                // are left out.
                if (noForeign && source && !source->m_bListed && !source->m_bDiscovered)
                    continue;
                from = axServerName(source);
            }
            // A pair context has the last word on the source: its name replaces both the server's
            // and that of the policy's own pair.
            if (pair_)
                from = axServerName(pair_->m_pSource);
            const QString to = axServerName(pair_ ? pair_->m_pTarget : server_);
            if (!addPolicy(row, policy.release(), from, to))
                return;
        }
    }
    if (usage == 4 && server_)
        fillForeign(row);
}

// Adds, for each destination server, the policies of the pairs whose source is server_. Returns
// false as soon as a row cannot be added; row carries on from where fillRows stopped.
bool CAxLvwPolicies::fillForeign(int& row) {
    const bool noForeign = axSwitch("-noforeign");
    PoliciesServerFind<&CObServer::DSFindClose> dests{server_, server_->DSFindOpen()};
    while (CObServer* ds = server_->DSFindNext(dests.handle)) {
        if (noForeign) {
            if (!ds->m_bDiscovered && !ds->m_bListed)
                continue;
            if (!ds->IsConnected()) {
                // The row borrows the server itself, hence image 0: nobody deletes it with the
                // row.
                if (!addServerRow(row, ds, 253, 0, ds))
                    return false;
                continue;
            }
        }
        // The try is inside the loop, so one unreachable destination costs only its own remaining
        // policies. Its error becomes a row, and the walk goes on to the next server; codes that
        // policiesQuiet does not know go up to Fill and end the walk.
        try {
            PoliciesServerFind<&CObServer::PPFindClose> pairs{ds, ds->PPFindOpen()};
            while (CObPlatformPair* pair = ds->PPFindNext(pairs.handle)) {
                if (pair->m_pSource != server_)
                    continue;
                PoliciesFind find(pair);
                for (auto policy = std::make_unique<CObPolicy>(); find.next(*policy);
                     policy = std::make_unique<CObPolicy>())
                    if (!addPolicy(row, policy.release(), axServerName(server_),
                                   axServerName(pair->m_pTarget)))
                        return false;
            }
        } catch (const CObException& e) {
            if (!policiesQuiet(e.GetErrorCode()))
                throw;
            // This pair is created for the row alone, so that the row can still offer a pair
            // object. Image -1 marks it for deletion in ReleaseRows.
            if (!addServerRow(row, ds, 261, -1, new CObPlatformPair(ds, server_)))
                return false;
        }
    }
    return true;
}

// Takes `policy` into the row (deleted when the row cannot be added).
bool CAxLvwPolicies::addPolicy(int& row, CObPolicy* policy, const QString& from, const QString& to) {
    // Holds the policy until the row has it, so an exception while the texts are read deletes it
    // as well.
    std::unique_ptr<CObPolicy> owned(policy);
    // The texts first: a failure to read them leaves no half-filled row.
    const QString type = CAxJob::JobTypeText(policy->m_JobParams);
    const QString schedule = policiesSchedule(*policy);
    CAxLvw* lvw = control();
    // Image 1 is a disabled policy and 2 an enabled one; both must stay above 0 to mark the object
    // as a policy.
    const int at = lvw->InsertRow(row, axQ(policy->m_Name), (policy->m_Flags & kPolicyDisabled) ? 1 : 2, policy);
    if (at < 0)
        return false;
    // From here on the row is the owner; a second delete would follow if this were left out.
    owned.release();
    ++row;
    lvw->SetRowText(at, 1, from);
    lvw->SetRowText(at, 2, to);
    lvw->SetRowText(at, 3, type);
    lvw->SetRowText(at, 4, schedule);
    return true;
}

bool CAxLvwPolicies::addServerRow(int& row, CObServer* ds, int textId, int image, void* object) {
    CAxLvw* lvw = control();
    const int at = lvw->InsertRow(row, axFormat(textId, {axServerName(ds)}), image, object);
    if (at < 0) {
        // On failure only a pair made for the row is deleted; with image 0 the object is a server
        // that belongs elsewhere.
        if (image < 0)
            delete static_cast<CObPlatformPair*>(object);
        return false;
    }
    ++row;
    lvw->SetRowText(at, 1, axServerName(server_));
    lvw->SetRowText(at, 2, axServerName(ds));
    return true;
}

QObject* CAxLvwPolicies::MakeItemObject(const AxLvwRow& row) {
    if (!row.object)
        return nullptr;
    // The image has to be tested before the cast, as the stored pointer carries no type.
    if (row.image > 0) {
        auto* item = new CAxPolicy(static_cast<CObPolicy*>(row.object));
        item->setOwnerList(control());
        return item;
    }
    if (row.image == 0) {
        auto* server = static_cast<CObServer*>(row.object);
        auto* item = new CAxServer(server, axServerName(server));
        item->setOwnerList(control());
        return item;
    }
    auto* item = new CAxPlatformPair(static_cast<CObPlatformPair*>(row.object));
    item->setOwnerList(control());
    return item;
}

// Searches the context for a policy of exactly this name, case included, and returns null if there
// is none. It reads the server rather than the rows, so it can also find janitor and test
// policies, which the list leaves out.
CObPolicy* CAxLvwPolicies::FindPolicy(const QString& name) {
    // One object is shared by all lists: the result must not be deleted, and the next call
    // overwrites it, even one that finds nothing.
    static CObPolicy found;
    if (!pair_ && !server_)
        return nullptr;
    const std::u16string wanted = axU(name);
    // PoliciesFind cannot be copied; C++17 builds the chosen branch directly in find.
    PoliciesFind find = pair_ ? PoliciesFind(pair_) : PoliciesFind(server_, true);
    while (find.next(found))
        if (found.m_Name == wanted)
            return &found;
    return nullptr;
}
