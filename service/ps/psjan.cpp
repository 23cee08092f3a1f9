// The janitor (removal of configuration records nothing references) and
// the modification log.
#include <algorithm>
#include <mutex>

#include "base/krle.h"
#include "service/ps/ps_internal.h"
#include "service/rc/rc.h"
#include "service/ti/ti.h"

using namespace ps;

namespace {

// Deletes configuration records that no policy refers to, and logs whose changes reach the policy
// data. psJanitor takes the four dataset mutexes and runs one pass, which first copies the
// identities of all records into lists and then deletes from those lists. Policies go first,
// because rules, schedules and pairs are judged against the policies that remain. The identities
// of removed pairs leave the pass in a vector, so that their registrations can be dropped after
// the mutexes are released. The modification log shares no state with the pass: it remembers the
// last user under a mutex of its own.
std::mutex userMutex;  // guards __psGlobal.User

// In seconds, so one day, counted from the pair's last update. It spares a pair that was just set
// up and has no policy yet.
constexpr pidtTime kPairMinimumAge = 86400;

// The record number is what the deletion locates by once the walk is over; the name serves the log
// line alone.
struct __psPPRecSummary {
    uint32_t idPP;
    uint32_t recordNumber;
    pidtTime timUpdated;
    std::u16string Name;
};
// The last three fields are the references: a pair, rules or schedule record stays while some
// policy in the list holds its identity.
struct __psPolRecSummary {
    uint32_t idPolicy;
    uint32_t recordNumber;
    uint32_t idPP;
    uint32_t idRules;
    uint32_t idSched;
};
struct __psSchedRecSummary {
    uint32_t idSched;
    uint32_t recordNumber;
};
struct __psRulesRecSummary {
    uint32_t idRules;
    uint32_t recordNumber;
};

// Calls `f` for every record of the dataset, in record order; a record
// that cannot be read ends the summary with its error.
template <class F>
void walk(__dsdmDatasetHandle h, F&& f) {
    RecordHold hold(h);
    // `f` reads the current record through the same handle and must leave it there, since the next
    // step continues from that position.
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) f(dsdmRecordNumberGet(h));
}

void removeRecord(__dsdmDatasetHandle h, uint32_t recordNumber) {
    RecordHold hold(h);
    // The walks have moved the handle on, so the record is located afresh by the number noted in
    // its summary.
    dsdmRecordLocateByRecordNumber(h, recordNumber);
    dsdmRecordDelete(h);
}

// Removes the records of `list` whose identity no remaining policy holds
// in `field`; their count.
template <class S>
uint32_t removeUnused(const std::vector<S>& list, uint32_t S::*id, uint32_t __psPolRecSummary::*field,
                      const std::vector<__psPolRecSummary>& policies, __dsdmDatasetHandle h, const char16_t* format) {
    uint32_t removed = 0;
    for (const S& r : list) {
        // The two member pointers say which identity is compared with which reference: a rules
        // record 7 stays if any policy left in the list has idRules 7.
        if (std::any_of(policies.begin(), policies.end(), [&](const auto& p) { return p.*field == r.*id; })) continue;
        print(format, r.*id);
        removeRecord(h, r.recordNumber);
        ++removed;
    }
    return removed;
}

void countStatus(const void* job, uint32_t code, uint32_t count) {
    // A kind of which nothing was removed gets no status, so a pass without work leaves the job's
    // log as it was.
    if (!count) return;
    gseaAttachNumber(KRgseaUINT32, count);
    statusQuietly(job, code);
}

// One pass under the four mutexes. The pairs removed are returned: their
// registrations are dropped once the mutexes are released.
void __psJanitorLocked(const void* job, std::vector<uint32_t>& removedPairs) {
    __psGlobalStruct& s = g();
    // Checked before anything is read: with one dataset not open, a missing reference could not be
    // told from an unread one.
    if (!s.hdsPP || !s.hdsPol || !s.hdsSch || !s.hdsRul) THROW(psErrorPolicyNotFound);
    const pidtTime current = now();
    std::vector<__psPPRecSummary> pairs;
    std::vector<__psPolRecSummary> policies;
    std::vector<__psSchedRecSummary> schedules;
    std::vector<__psRulesRecSummary> rules;
    // All four summaries are complete before the first deletion. A read error leaves the pass
    // here, with every record still in place.
    walk(s.hdsPP, [&](uint32_t number) {
        KRpsPlatformPairStruct pp;
        ppRead(s.hdsPP, pp);
        pairs.push_back({pp.idPP, number, pidtTime(pp.timLastUpdated), std::u16string(fieldText(pp.PSName))});
    });
    walk(s.hdsPol, [&](uint32_t number) {
        KRpsPolicyStruct p;
        policyRead(s.hdsPol, p);
        policies.push_back({p.idPolicy, number, p.idPP, p.idRules, p.idSched});
    });
    walk(s.hdsSch, [&](uint32_t number) {
        KRpsSchedStruct sched;
        schedRead(s.hdsSch, sched);
        schedules.push_back({sched.idSched, number});
    });
    walk(s.hdsRul, [&](uint32_t number) {
        const uint32_t id = *static_cast<const uint32_t*>(dsdmRecordKeyValueGet(s.hdsRul, 0));
        // The exclusion rules need no policy to refer to them. Left out of the list, they can be
        // neither removed nor counted.
        if (id != psExclusionRules) rules.push_back({id, number});
    });
    print(u"psJanitor: Starting record counts: PP: %ld, Pol: %ld, Sch: %ld, Rul: %ld\n", uint32_t(pairs.size()),
          uint32_t(policies.size()), uint32_t(schedules.size()), uint32_t(rules.size()));

    uint32_t nPolicies = 0, nRules = 0, nSchedules = 0, nPairs = 0;
    for (auto it = policies.begin(); it != policies.end();) {
        const bool paired = it->idPP != psNoPP;
        // A policy without a pair has nothing to lose and stays. Any other needs its pair among
        // those just read.
        if (!paired || std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.idPP == it->idPP; })) {
            ++it;
            continue;
        }
        print(u"psJanitor: Remove unreferenced policy %ld\n", it->idPolicy);
        removeRecord(s.hdsPol, it->recordNumber);
        // Erased from the list as well as the dataset, or its rules and schedule would still look
        // referenced below.
        it = policies.erase(it);
        ++nPolicies;
    }
    nRules = removeUnused(rules, &__psRulesRecSummary::idRules, &__psPolRecSummary::idRules, policies, s.hdsRul,
                          u"psJanitor: Remove unreferenced rules %ld\n");
    nSchedules = removeUnused(schedules, &__psSchedRecSummary::idSched, &__psPolRecSummary::idSched, policies,
                              s.hdsSch, u"psJanitor: Remove unreferenced schedule %ld\n");
    for (const auto& pp : pairs) {
        // Any one of three reasons keeps a pair. By age, a pair updated at 1000 is kept up to and
        // including 87400 and can go from 87401.
        if (pp.idPP == psLocalSystemPP || pp.timUpdated + kPairMinimumAge >= current ||
            std::any_of(policies.begin(), policies.end(), [&](const auto& p) { return p.idPP == pp.idPP; }))
            continue;
        print(u"psJanitor: Remove unreferenced platform pair '%s' (id=%ld)\n", pp.Name, pp.idPP);
        removeRecord(s.hdsPP, pp.recordNumber);
        // Noted before the notification, so that a failure there does not lose the registration
        // cleanup.
        removedPairs.push_back(pp.idPP);
        ++nPairs;
        // Caught for each pair, so that one failed notification does not stop the removal of the
        // rest.
        TRY {
            tiPPGoneNotify(pp.idPP);
        } CATCH {
            errorPrint(u"psJanitor: tiPPGoneNotify failed", CATCH_CODE);
        } END
    }
    countStatus(job, psStatusJanitorPolicies, nPolicies);
    countStatus(job, psStatusJanitorSchedules, nSchedules);
    countStatus(job, psStatusJanitorRules, nRules);
    countStatus(job, psStatusJanitorPairs, nPairs);
}

}  // namespace

namespace ps {

void modificationLog(std::u16string_view user) {
    {
        std::lock_guard lock(userMutex);
        // Compares with the last user only: A, A gives one entry, but A, B, A gives three.
        if (fieldText(g().User) == user) return;
        fieldSet(g().User, user);
    }
    // Printed after the mutex is released; it covers the comparison and the update, which must
    // happen as one step.
    print(u"Modification(s) to policy data by User '%s'\n", user);
    gseaAttachText(KRgseaUserName, user);
    statusQuietly(nullptr, psStatusModification);
}

// Unlike modificationLog this keeps no memory, so every call is logged, even for the same user.
void overwriteLog(std::u16string_view user) {
    print(u"Overwriting changes made by User '%s'\n", user);
    gseaAttachText(KRgseaUserName, user);
    statusQuietly(nullptr, psStatusOverwrite);
}

}  // namespace ps

void psJanitor(const void* job) {
    __psGlobalStruct& s = g();
    print(u"psJanitor: Start\n");
    std::vector<uint32_t> removedPairs;
    {
        // The mutexes nest in the order schedules, pairs, policies, rules. Code that holds several
        // of them at once has to keep to this order, or two threads can block each other.
        Lock schedules(s.MutexSch, psErrorSchedNotFound);
        Lock pairs(s.MutexPP, psErrorPPNotFound);
        Lock policies(s.MutexPol, psErrorPolicyNotFound);
        Lock rules(s.MutexRul, psErrorRulesNotFound);
        // An error ends the pass but not the function. Pairs removed before it are already in
        // removedPairs and still lose their registrations below.
        TRY {
            __psJanitorLocked(job, removedPairs);
        } CATCH {
            errorPrint(u"__psJanitorLocked error", CATCH_CODE);
        } END
    }
    // Registration control takes its list's mutex before MutexPP: its
    // registrations are dropped only now.
    for (uint32_t idPP : removedPairs) rcRegistrationRemove(idPP);
    print(u"psJanitor: End\n");
}
