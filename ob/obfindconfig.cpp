// The server's pairs, policies, schedules and rules: their finds and
// lookups and the server-wide configuration calls.
#include <algorithm>

#include "ob/obconfig.h"
#include "ob/obfind.h"
#include "ob/obiter.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"
#include "service/store/sf/oq/oq.h"

namespace {

// Also the size of the record buffer, so the server is never asked for more than fits.
constexpr uint32_t kPairsAsked = 5;
constexpr uint32_t kPoliciesAsked = 10;
constexpr uint32_t kAllPolicies = 0xFFFFFFFF;


// A place in m_Pairs. Pairs are marked gone instead of being erased here, so an index stays good
// while a find is open.
struct ObCursor {
    std::size_t index = 0;
};

using ObPolicyBatch = ObBatch<KRpsPolicyStruct>;

}  // namespace

// ---- pairs ----

CObServer* CObServer::PairSourceFound(const KRpsPlatformPairStruct& r) {
    const std::u16string name(r.PSName, kr::u16nlen(r.PSName, 128));
    CObServer* source = m_pOwner->NewCServer(name, 0, 0, u"");
    source->m_bFound = true;
    // A host name that is already set is kept; the pair's name only fills an empty one.
    if (source->m_HostName.empty()) source->m_HostName = name;
    // An address of 0 in the record leaves the known address alone.
    if (r.IPAddr != 0) {
        std::lock_guard lock(source->m_pInfo->lock);
        source->m_pInfo->address = r.IPAddr;
    }
    return source;
}

// Reads the pairs from the server on the first open, and later opens walk the kept list. The lock
// is held for the flag and the list but not across the server calls.
void* CObServer::PPFindOpen() {
    bool loaded;
    {
        std::lock_guard lock(m_pInfo->lock);
        loaded = m_bPairsLoaded;
    }
    if (!loaded) {
        Connect();
        std::vector<KRpsPlatformPairStruct> batch(kPairsAsked);
        std::vector<uint32_t> seen;
        uint32_t handle = 0;
        for (int round = 0; round < OB_BATCH_BOUND; ++round) {
            uint32_t count = 0;
            Guarded([&](KRcsHandle s, __gseaInfo* e) {
                return objkPPEnum(s, &handle, kPairsAsked, &count, batch.data(), e);
            });
            for (uint32_t i = 0; i < std::min(count, kPairsAsked); ++i) {
                const KRpsPlatformPairStruct& r = batch[i];
                // Done before the lock is taken, because it may take the source server's own lock
                // and the two should not be held together.
                CObServer* source = PairSourceFound(r);
                std::lock_guard lock(m_pInfo->lock);
                seen.push_back(r.idPP);
                // A pair already known is updated in place, so pointers handed out earlier stay
                // valid and show the new values.
                auto known = std::find_if(m_Pairs.begin(), m_Pairs.end(),
                                          [&](const auto& p) { return p->m_ID == r.idPP; });
                if (known != m_Pairs.end()) {
                    (*known)->Take(r);
                    (*known)->m_bGone = 0;
                } else {
                    m_Pairs.push_back(std::make_unique<CObPlatformPair>(this, source, r));
                }
            }
            if (handle == 0) break;
        }
        // Loaded only once the last batch came: a failure midway reads
        // the pairs again next time. Pairs kept from an earlier read that
        // the server no longer lists are gone.
        std::lock_guard lock(m_pInfo->lock);
        // With pairs 1, 2 and 3 kept and 1 and 3 seen, pair 2 is marked gone. It is not erased,
        // since a caller may still hold its pointer.
        for (auto& p : m_Pairs)
            if (std::find(seen.begin(), seen.end(), p->m_ID) == seen.end()) p->m_bGone = 1;
        m_bPairsLoaded = true;
    }
    return new ObCursor;
}

// Passes over pairs marked gone. The pair returned still belongs to m_Pairs, so the caller must
// not delete it.
CObPlatformPair* CObServer::PPFindNext(void* handle) {
    auto* cursor = static_cast<ObCursor*>(handle);
    std::lock_guard lock(m_pInfo->lock);
    while (cursor->index < m_Pairs.size()) {
        CObPlatformPair* pair = m_Pairs[cursor->index++].get();
        if (!pair->m_bGone) return pair;
    }
    return nullptr;
}

void CObServer::PPFindClose(void* handle) { delete static_cast<ObCursor*>(handle); }

// Asks the server even for a pair already kept, then returns the kept object without applying the
// new record. A new object is made only when the id is not in the list, which avoids two objects
// for one pair.
CObPlatformPair* CObServer::PPLookupID(uint32_t id) {
    KRpsPlatformPairStruct r{};
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkPPLookup(s, id, &r, e); });
    {
        std::lock_guard lock(m_pInfo->lock);
        for (auto& p : m_Pairs)
            if (p->m_ID == id) return p.get();
    }
    CObServer* source = m_pOwner->NewCServer(std::u16string(r.PSName, kr::u16nlen(r.PSName, 128)), 0, 0, u"");
    std::lock_guard lock(m_pInfo->lock);
    m_Pairs.push_back(std::make_unique<CObPlatformPair>(this, source, r));
    return m_Pairs.back().get();
}

// Tries the kept list first, loading it if needed, and turns to a lookup on the server only when
// the id is not in it.
CObPlatformPair* CObServer::PairOf(uint32_t id) {
    bool loaded;
    {
        std::lock_guard lock(m_pInfo->lock);
        loaded = m_bPairsLoaded;
    }
    if (!loaded) {
        // Opened for its side effect of filling m_Pairs; the cursor itself is not used.
        void* h = PPFindOpen();
        PPFindClose(h);
    }
    {
        std::lock_guard lock(m_pInfo->lock);
        for (auto& p : m_Pairs)
            if (p->m_ID == id) return p.get();
    }
    return PPLookupID(id);
}

void CObServer::PPDelete(uint32_t id) {
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkPPDelete(s, id, e); });
}

// ---- policies ----

void* CObServer::POFindOpenOf(uint32_t pair) {
    auto batch = std::make_unique<ObPolicyBatch>(kPoliciesAsked);
    batch->key = pair;
    // The first batch is read here, so POFindNext starts on records already held. The key is
    // stored above because later batches must name the same pair.
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkPolicyEnum(s, pair, &batch->scan, kPoliciesAsked, &batch->count, batch->records.data(), e);
    });
    return batch.release();
}

void* CObServer::POFindOpen() { return POFindOpenOf(0); }
void* CObServer::POFindAllOpen() { return POFindOpenOf(kAllPolicies); }

// A record that policy.Take refuses with a CObException is passed over, and the next one is tried.
// An error while fetching a batch is not skipped: it reaches the caller.
int CObServer::POFindNext(void* handle, CObPolicy& policy) {
    auto* batch = static_cast<ObPolicyBatch*>(handle);
    return batch->Next(
        [&](ObPolicyBatch& b) {
            Guarded([&](KRcsHandle s, __gseaInfo* e) {
                return objkPolicyEnum(s, b.key, &b.scan, kPoliciesAsked, &b.count, b.records.data(), e);
            }, false);
        },
        [&](const KRpsPolicyStruct& r) { policy.Take(this, r); }, true);
}

void CObServer::POFindClose(void* handle) {
    // Takes the handle back, so the batch is freed on each way out, even if the call below throws.
    std::unique_ptr<ObPolicyBatch> batch(static_cast<ObPolicyBatch*>(handle));
    if (batch->scan == 0) return;
    // A maximum of 0 ends the server's enumeration.
    uint32_t count = 0;
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkPolicyEnum(s, batch->key, &batch->scan, 0, &count, batch->records.data(), e);
    }, false);
}

void CObServer::POLookup(uint32_t id, CObPolicy& policy) {
    KRpsPolicyStruct r{};
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkPolicyLookup(s, id, &r, e); });
    policy.Take(this, r);
}

void CObServer::POPrioritize(const std::vector<CObPolicy*>& policies) {
    // Comes before the test for an empty list, so an empty call still connects.
    Connect();
    if (policies.empty()) return;
    std::vector<uint32_t> ids;
    // The ids go out in the order of the vector, which is what sets the priorities.
    for (const CObPolicy* p : policies) ids.push_back(p->m_ID);
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkPolicyPrioritize(s, static_cast<uint32_t>(ids.size()), ids.data(), e);
    });
}

void CObServer::TSLookup(uint32_t id, CObTimeSchedule& schedule) {
    schedule.m_pServer = this;
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkSchedLookup(s, id, &schedule.m_Sched, e); });
}

void CObServer::JobRun(const char16_t* name, const KRpsJobParamsStruct* params, CObServer* destination,
                       const CObRuleset* rules) {
    // Declared outside the test so that the wire form lives until the call below has returned.
    std::unique_ptr<ObWireRuleset> set;
    if (rules) set = std::make_unique<ObWireRuleset>(*rules, false);
    std::u16string host, address;
    if (destination) {
        destination->Connect();
        // Longer values are cut to 127 and 39 characters without an error.
        host = destination->GetHostName().substr(0, 127);
        address = destination->GetIPAddress().substr(0, 39);
    }
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkJobRun(s, name, params, host.c_str(), address.c_str(), set ? set->get() : nullptr, e);
    });
}

// ---- rules ----

uint32_t CObServer::ReadRules(uint32_t id, bool exclusions, CObRuleset& rules) {
    KRpsRulesStruct record{};
    KRoqRulesetStruct* set = nullptr;
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkRulesLookup(s, id, &record, &set, e); });
    try {
        obRulesetRead(set, exclusions, rules);
    } catch (...) {
        // The set is freed before the error goes on, and the result of freeing is ignored so that
        // the first error is the one reported.
        if (set) objkRulesetFree(set, 1, nullptr);
        throw;
    }
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (set)
        if (uint32_t code = objkRulesetFree(set, 1, &eas)) throw CObKRException(code, &eas);
    return record.timLastUpdated;
}

// The time is stored only after the read succeeds, and SetExclusions sends it back with the next
// change.
void CObServer::GetExclusions(CObRuleset& rules) { m_ExclusionsTime = ReadRules(0, true, rules); }

void CObServer::SetExclusions(const CObRuleset* rules) {
    std::unique_ptr<ObWireRuleset> set;
    // The wire form is built as exclusions; without rules a null set is sent.
    if (rules) set = std::make_unique<ObWireRuleset>(*rules, true);
    KRpsRulesStruct record{};
    record.timLastUpdated = m_ExclusionsTime;
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkPolicyRulesModify(s, 0, &record, set ? set->get() : nullptr, e);
    });
    // Keeps the time the call leaves in the record, so another change can follow without a new
    // read.
    m_ExclusionsTime = record.timLastUpdated;
}
