// Job services, policy job manager: the atomic group restart (the jobs of
// a group of policies are cancelled and started again once all of them
// have stopped) and the restart check (jobs that should run but ended
// disconnected are started again).
#include <memory>
#include <utility>
#include <vector>

#include "base/pi/pit.h"
#include "service/cs/cs.h"
#include "service/cs/cscall.h"
#include "service/cs/csopen.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc.h"
#include "service/js/jspm_internal.h"
#include "service/ps/ps.h"

using namespace jspm;

namespace {

// Restarts policies' jobs in two ways that share the policy list and its mutex. A group restart
// hands a block of policy ids to a thread, which waits its turn on bAtomicRestartActive, cancels
// what runs, waits until the group is idle and then schedules the jobs again. The restart check
// collects ids, asks the remote sources how the last jobs ended and reschedules those that ended
// disconnected. The two meet in bAtomicRestartGroup and bAtomicRestartJob: for a policy in a
// group, the check records the wish and leaves the start to the group's thread.
constexpr uint32_t kMaxPolicies = 1024;
constexpr uint32_t kWaitsBeforeNotice = 301;

struct GroupBlock {
    std::vector<uint32_t> ids;  // 0 once a policy is out of the group
};

enum class Outcome { Done, Error, ShutDown };

// Waits (mutex released) while `busy` holds for the entry, giving up at
// shut-down; FALSE when the entry is gone meanwhile.
template <class Busy>
Outcome waitWhile(std::unique_lock<std::recursive_mutex>& lock, uint32_t& id, Busy busy, const char16_t* each,
                  const char16_t* notice) {
    // The caller must hold the mutex exactly one level deep: it is recursive, so one unlock would
    // otherwise leave it held and the awaited change could not happen. The entry is looked up
    // afresh after each wait, since it can be removed while the mutex is free.
    uint32_t waits = 0;
    for (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id); e && busy(e); e = __jspmPolicyInfoFind(id)) {
        verbose(each, id);
        if (!g().bInitialized) return Outcome::ShutDown;
        lock.unlock();
        pitDelay(1000);
        lock.lock();
        if (++waits % kWaitsBeforeNotice == 0) {
            if (__jspmPolicyInfoStruct* again = __jspmPolicyInfoFind(id)) print(notice, text(again->Pol.PolicyName));
        }
    }
    // A vanished entry is reported through the id, not the result: Done is returned with id set to
    // 0, so callers must test the id.
    if (!__jspmPolicyInfoFind(id)) id = 0;
    return Outcome::Done;
}

// Steps 3 to 5 with the mutex held; the waits release it.
Outcome restartGroup(std::unique_lock<std::recursive_mutex>& lock, GroupBlock& b) {
    // A start under way is waited out first, because __jspmStartJobDone stores the job's
    // descriptor only when it clears bStarting.
    for (uint32_t& id : b.ids) {
        if (!id) continue;
        if (waitWhile(lock, id, [](const __jspmPolicyInfoStruct* e) { return e->bStarting != FALSE; },
                      u"AtomicGroupRestart waiting for Policy %d to complete startup before canceling\n",
                      u"AtomicGroupRestart is waiting for %s to finish starting\n") == Outcome::ShutDown)
            return Outcome::ShutDown;
        if (!id) continue;
        __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
        // Copied because the entry may be gone by the time the handler prints the name.
        const std::u16string name = text(e->Pol.PolicyName);
        bool failed = false;
        TRY {
            if (!__jspmPolicyIsIdle(e)) {
                print(u"AtomicGroupRestart calling JobCancel for Policy %d\n", id);
                if (!e->bJobCancelThreadActive) __jspmJobCancel(e);
                if ((e = __jspmPolicyInfoFind(id)) && e->bAtomicRestartJob == 0xFF) e->bAtomicRestartJob = 1;
            } else {
                print(u"AtomicGroupRestart not canceling Policy %d\n", id);
                // 0xFF means undecided, and an idle policy normally turns to 0 and is not started
                // again. If _jspmNotifyRestartCheck has meanwhile written 1 because the job ended
                // disconnected, the 1 stays and the last pass starts it.
                if (e->bAtomicRestartJob == 0xFF) e->bAtomicRestartJob = 0;
            }
        } CATCH {
            print(u"AtomicGroupRestart recieved an error while canceling policy %s. Aborting!\n", name);
            failed = true;
        } END
        if (failed) return Outcome::Error;
    }
    print(u"AtomicGroupRestart waiting for all jobs to cancel\n");
    // Nothing is started until the whole group is idle; starting earlier would run new jobs beside
    // old ones of the same group.
    for (uint32_t& id : b.ids) {
        if (!id) continue;
        if (waitWhile(lock, id, [](const __jspmPolicyInfoStruct* e) { return !__jspmPolicyIsIdle(e); },
                      u"AtomicGroupRestart is waiting for Policy %d to complete canceling\n",
                      u"AtomicGroupRestart is waiting for policy %s to cancel\n") == Outcome::ShutDown)
            return Outcome::ShutDown;
    }
    print(u"AtomicGroupRestart ready to restart the jobs\n");
    for (uint32_t& id : b.ids) {
        __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
        if (!e) continue;
        const std::u16string name = text(e->Pol.PolicyName);
        bool failed = false;
        TRY {
            e->bAtomicRestartGroup = FALSE;
            if (e->bAtomicRestartJob == 1) {
                // Cleared before the run is scheduled, so a policy listed twice is started once:
                // the second visit finds 0.
                e->bAtomicRestartJob = 0;
                jspmScheduleRunNow(e);
            } else if (e->bPolicyCleanup) {
                e->bAtomicRestartJob = 0;
                print(u"AtomicGroupRestart calling CompletePolicyCleanup for Policy %d\n", id);
                jspmCompletePolicyCleanup(id);
            }
        } CATCH {
            print(u"AtomiGroupRestart received an error restarting policy %s.  Aborting!\n", name);
            failed = true;
        } END
        if (failed) return Outcome::Error;
    }
    return Outcome::Done;
}

// Owns the block from here on. Each way out lowers nThreads once, after releasing the mutex, so a
// thread no longer counted does not hold it.
void __jspmAtomicGroupRestartThread(void* parameter) {
    std::unique_ptr<GroupBlock> b(static_cast<GroupBlock*>(parameter));
    print(u"Enter AtomicGroupRestart for a group of %d policies\n", uint32_t(b->ids.size()));
    std::unique_lock lock(g().MutexListPolicies);
    // Acquire: one group restart acts at a time; the others shrink to the
    // policies not already being restarted and wait.
    while (g().bAtomicRestartActive) {
        bool left = false;
        for (uint32_t& id : b->ids) {
            const __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
            // Say group {5, 8} holds the turn and this one is {8, 9}: 8 becomes 0 because its
            // bAtomicRestartGroup is set, 9 remains, and the thread sleeps and tries again. Had
            // this group been {5, 8}, nothing would remain and it would exit.
            if (!e || e->bAtomicRestartGroup) id = 0;
            left = left || id != 0;
        }
        if (!left) {
            lock.unlock();
            print(u"AtomicGroupRestart is exiting because all of the jobs are already being restarted\n");
            --g().nThreads;
            return;
        }
        lock.unlock();
        pitDelay(5000);
        if (!g().bInitialized) {
            --g().nThreads;
            return;
        }
        lock.lock();
    }
    g().bAtomicRestartActive = TRUE;
    print(u"AtomicGroupRestart got the AtomicRestartActive semaphore\n");
    for (uint32_t& id : b->ids) {
        __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
        if (!e) {
            id = 0;
            continue;
        }
        // Set before restartGroup can release the mutex: from then on waiting groups drop these
        // policies, and the restart check marks them instead of starting them.
        e->bAtomicRestartGroup = TRUE;
        e->bAtomicRestartJob = 0xFF;
    }
    const Outcome outcome = restartGroup(lock, *b);
    if (outcome != Outcome::Done) {
        // An abandoned group must give its policies back, or the flag would keep waiting groups
        // and the restart check away from them.
        for (uint32_t id : b->ids)
            if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id)) e->bAtomicRestartGroup = FALSE;
        if (outcome == Outcome::Error) statusSet(jspmStatusGroupRestartAborted, TRUE);
    }
    if (outcome != Outcome::ShutDown) g().bAtomicRestartActive = FALSE;
    lock.unlock();
    if (outcome != Outcome::ShutDown) print(u"Exiting AtomicGroupRestart\n");
    --g().nThreads;
}

// The entries of one pair that match, up to the limit; FALSE at the limit.
template <class Match>
bool collect(std::vector<uint32_t>& ids, Match match) {
    for (const __jspmPolicyInfoStruct& e : g().ListPolicies) {
        if (!match(e)) continue;
        // With 1023 ids gathered, another match gives 1024 >= 1024 and FALSE, so at most 1023 are
        // accepted. The vector then holds a partial group, which the callers discard.
        if (ids.size() + 1 >= kMaxPolicies) return false;
        ids.push_back(e.Pol.idPolicy);
    }
    return true;
}

}  // namespace

void __jspmAtomicGroupRestartBegin(uint32_t count, const uint32_t* idPolicies) {
    auto b = std::make_unique<GroupBlock>();
    b->ids.assign(idPolicies, idPolicies + count);
    // The block changes hands once threadBegin returns; if it throws, the unique_ptr still frees
    // it. The thread may already have deleted the block when release() runs, which touches just
    // the pointer. The ids are copies, so the caller's array need not outlive the call.
    threadBegin(__jspmAtomicGroupRestartThread, b.get(), u"__jspmAtomicGroupRestartThread");
    b.release();
}

void jspmPolicyGroupRestart(uint32_t count, const uint32_t* idPolicies) {
    __jspmAtomicGroupRestartBegin(count, idPolicies);
}

void jspmNotifyPPVolumeMappingsChange(uint32_t idPP) {
    TRY {
        std::vector<uint32_t> ids;
        bool fits = false;
        {
            Lock lock(g().MutexListPolicies);
            fits = collect(ids, [&](const __jspmPolicyInfoStruct& e) {
                // For these two kinds the start thread fetches the pair's mappings, so a running
                // job must be started again to take up a change.
                return e.Pol.idPP == idPP && (psJobParamsNTStoreCheck(&e.Pol.JobParams) ||
                                              psJobParamsRegistryNTStoreCheck(&e.Pol.JobParams));
            });
        }
        if (!fits) {
            print(u"jspmNotifyPPVolumeMappingsChange found too many jobs\n");
        } else {
            __jspmAtomicGroupRestartBegin(uint32_t(ids.size()), ids.data());
        }
    } CATCH {
        errorPrint(u"jspmNotifyPPVolumeMappingsChange", CATCH_CODE);
    } END
}

// Takes the pair's policies whatever their job type. An unknown source name is passed over
// silently, and errors are printed here, not handed to the caller.
void jspmRestartAllProtects(const char16_t* sourceName) {
    TRY {
        KRpsPlatformPairStruct pp{};
        if (!psPPLookupName(sourceName, &pp)) return;
        print(u"Restarting all protection jobs from '%s'...\n", sourceName);
        std::vector<uint32_t> ids;
        bool fits = false;
        {
            Lock lock(g().MutexListPolicies);
            fits = collect(ids, [&](const __jspmPolicyInfoStruct& e) { return e.Pol.idPP == pp.idPP; });
        }
        if (!fits)
            print(u"jspmRestartAllProtects found too many jobs\n");
        else
            __jspmAtomicGroupRestartBegin(uint32_t(ids.size()), ids.data());
    } CATCH {
        errorPrint(u"jspmRestartAllProtects", CATCH_CODE);
    } END
}

namespace {

// Pass 1: the policies whose remote job's end is not known yet.
std::vector<uint32_t> restartCandidates() {
    std::vector<uint32_t> ids;
    Lock lock(g().MutexListPolicies);
    for (const __jspmPolicyInfoStruct& e : g().ListPolicies) {
        // A candidate has no current job but had an earlier one, and LastJobState 0 says that its
        // outcome is unknown. Policies in the middle of a start, cancel, cleanup or group restart
        // are left to that work.
        if (!e.bShouldBeRunning || e.bMeSource || e.bStarting || e.bJobCancelThreadActive || e.bPolicyCleanup ||
            e.bAtomicRestartGroup || (e.Pol.Flags & psPolicyFlagDisabled) || !jobIsZero(e.Job) ||
            jobIsZero(e.LastJob) || e.LastJobState != 0)
            continue;
        ids.push_back(e.Pol.idPolicy);
        // Here the full 1024 ids are kept. Policies beyond them keep LastJobState 0 and can
        // qualify again at the next check.
        if (ids.size() == kMaxPolicies) {
            print(u"WARNING, NotifyRestartCheck found %d jobs to test\n", kMaxPolicies);
            break;
        }
    }
    return ids;
}

// Pass 2: each source is asked how its job ended. A source that cannot be
// reached, or does not answer, is skipped with its remaining policies; the
// others are asked.
void askSources(const std::vector<uint32_t>& ids) {
    KRcsHandle session = nullptr;
    std::u16string source;
    bool sourceDown = false;
    TRY {
        for (uint32_t id : ids) {
            KRecJobDescriptorStruct last{};
            bool newSource = false;
            {
                Lock lock(g().MutexListPolicies);
                const __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
                if (!e) continue;
                // One session serves consecutive policies of the same source. For the order A, A,
                // B, A it is opened for A, then B, then A again, and a source found down is
                // likewise tried again when it comes back in the list.
                if (text(e->SourceName) != source) {
                    newSource = true;
                    source = text(e->SourceName);
                }
                last = e->LastJob;
            }
            if (newSource) {
                // The variable is emptied before the close, so a throw from the close does not
                // make the outer handler close the session twice.
                if (session) csHandleClose(std::exchange(session, nullptr), FALSE);
                sourceDown = false;
            }
            if (sourceDown) continue;
            KRecjcJobInfoStruct info{};
            bool asked = false;
            TRY {
                if (!session) session = csHandleOpen(source.c_str());
                KRtiJobLookup_c(session, &last, &info);
                asked = true;
            } CATCH {
                // A source that stopped answering fails its calls after every
                // retry (0x90200E29): as unreachable as one that refuses.
                if (!csErrorIsCommFailure(CATCH_CODE) && CATCH_CODE != csErrorRetries) THROW_LAST;
                errorPrint(kr::format(u"NotifyRestartCheck can't reach '%s'", source).c_str(), CATCH_CODE);
                sourceDown = true;
                if (session) csHandleClose(std::exchange(session, nullptr), FALSE);
            } END
            if (!asked) continue;
            print(u"NotifyRestartCheck - KRtiJobLookup %s returned state %d\n", jobText(last), info.jobState);
            Lock lock(g().MutexListPolicies);
            __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
            // Only a state still unknown is filled in, so one recorded during the call, by
            // startFailed for instance, is not overwritten.
            if (e && e->LastJobState == 0) e->LastJobState = info.jobState;
        }
    } CATCH {
        print(u"--> Error thrown from _jspmNotifyRestartCheck second loop\n");
        if (session) csHandleClose(session, FALSE);
        THROW_LAST;
    } END
    if (session) csHandleClose(session, FALSE);
}

}  // namespace

void _jspmNotifyRestartCheck() {
    std::vector<uint32_t> ids;
    TRY {
        ids = restartCandidates();
    } CATCH {
        print(u"--> Error thrown from _jspmNotifyRestartCheck first loop\n");
        THROW_LAST;
    } END
    askSources(ids);
    TRY {
        Lock lock(g().MutexListPolicies);
        std::vector<uint32_t> restart;
        for (__jspmPolicyInfoStruct& e : g().ListPolicies) {
            // The whole list is examined, not just the policies asked about: a failed start that
            // startFailed recorded as disconnected is picked up here too.
            if (e.LastJobState != KRecjcJobStateDisconnected || !e.bShouldBeRunning || e.bStarting) continue;
            if (e.bAtomicRestartGroup) {
                e.bAtomicRestartJob = 1;
                print(u"NotifyRestartCheck set bAtomicRestartJob for Policy %d\n", e.Pol.idPolicy);
            } else if (e.nRestartAttempts < g().MaxRestartAttempts) {
                // Runs are scheduled after the walk, so jspmScheduleRunNow cannot change the list
                // under the loop. With MaxRestartAttempts 3, counts 0, 1 and 2 qualify; at 3 the
                // policy is passed over until a successful start resets the count.
                restart.push_back(e.Pol.idPolicy);
            }
        }
        for (uint32_t id : restart) {
            __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
            if (!e) continue;
            print(u"Hey! Job '%s' should be running - attempting restart\n", text(e->Pol.PolicyName));
            ++e->nRestartAttempts;
            jspmScheduleRunNow(e);
        }
    } CATCH {
        print(u"--> Error thrown from _jspmNotifyRestartCheck third loop\n");
        THROW_LAST;
    } END
}
