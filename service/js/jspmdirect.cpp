// Job services: the jobs no policy schedules (restores, an administrator's
// job run, tape imports, media compaction), started on a thread of their
// own and listed while a session to their destination is attached; and
// whether a source volume is in use by a busy Holdfast-store policy job.
#include <memory>
#include <utility>

#include "base/gs/gswm.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csopen.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc.h"
#include "service/js/jspm_internal.h"
#include "service/ps/ps.h"
#include "service/store/sf/oq/oq.h"

using namespace jspm;

namespace {

// An entry is named by its address and its number: the address alone may
// be taken again by a later entry once this one is gone.
struct EntryRef {
    __jspmDirectJobInfoStruct* entry;
    uint32_t id;
};

// Mutex held.
__jspmDirectJobInfoStruct* find(const EntryRef& ref) {
    for (__jspmDirectJobInfoStruct& d : g().ListDirectJobs)
        if (&d == ref.entry && d.id == ref.id) return &d;
    return nullptr;
}

// Mutex held. The rule set is the start's alone: the entry has none by
// the time anyone else may delete it.
void erase(const EntryRef& ref) {
    g().ListDirectJobs.remove_if([&](const __jspmDirectJobInfoStruct& d) { return &d == ref.entry && d.id == ref.id; });
}

void rulesFree(__jspmDirectJobInfoStruct& d) {
    if (d.Rules) oqRulesetFree(std::exchange(d.Rules, nullptr), FALSE);
}

void __jspmDirectJobRemove(void* data) {
    const EntryRef ref = *static_cast<const EntryRef*>(data);
    {
        Lock lock(g().MutexListPolicies);
        erase(ref);
    }
    --g().nThreads;
}

// The destination's session ended (a communications thread, which must
// not take the manager's mutex): the entry goes on a work-manager thread.
void __jspmDirectJobInvalidNotify(void* memory) {
    auto* d = static_cast<__jspmDirectJobInfoStruct*>(memory);
    if (KRcsHandle session = std::exchange(d->csHandle, nullptr)) csHandleClose(session, FALSE);
    const EntryRef ref{d, d->id};
    ++g().nThreads;
    TRY {
        gswmWorkToDo(__jspmDirectJobRemove, &ref, sizeof ref, 0);
    } CATCH {
        --g().nThreads;
        errorPrint(u"__jspmDirectJobInvalidNotify: gswmWorkToDo threw", CATCH_CODE);
        ++g().nDirectNotifyThreadFailures;
    } END
}

// Whether the job has ended already (its end notice may have come before
// the entry knew its job).
bool jobOver(const KRecJobDescriptorStruct& job) {
    KRecjcJobInfoStruct info{};
    bool over = false;
    TRY {
        over = !ecjcJobHistoryLookup(&job, &info) ||
               ecjcJobStateIsFinal(static_cast<KRecjcJobState>(info.jobState)) == TRUE;
    } CATCH {
    } END
    return over;
}

void __jspmDirectJobThread(void* parameter) {
    const EntryRef ref = *static_cast<EntryRef*>(parameter);
    delete static_cast<EntryRef*>(parameter);
    // What the thread needs of the entry, copied: only it changes them.
    std::u16string dest, connect, name;
    KRpsJobParamsStruct params{};
    KRoqRuleset rules = nullptr;
    {
        Lock lock(g().MutexListPolicies);
        __jspmDirectJobInfoStruct* d = find(ref);
        dest = text(d->DestName);
        connect = text(d->ConnectString);
        name = text(d->Name);
        params = d->jobParams;
        rules = d->Rules;
    }
    const std::u16string host = hostName();
    KRcsHandle session = nullptr;
    bool attached = false;
    TRY {
        if (!dest.empty()) {
            session = csHandleOpen(connect.empty() ? dest.c_str() : connect.c_str());
            Lock lock(g().MutexListPolicies);
            find(ref)->csHandle = session;
        }
        KRecJobDescriptorStruct job{};
        ecjcJobStart(session, host.c_str(), dest.empty() ? nullptr : dest.c_str(), host.c_str(), name.c_str(), rules,
                     nullptr, &params, ref.id, &job);
        print(u"Direct job '%s' JobID is %s\n", name, jobText(job));
        {
            Lock lock(g().MutexListPolicies);
            __jspmDirectJobInfoStruct* d = find(ref);
            rulesFree(*d);
            d->Job = job;
            if (session) {
                if (csHandleMemorySet(session, __csCallerMemoryID_js, __jspmDirectJobInvalidNotify, d)) {
                    attached = true;
                } else {
                    d->csHandle = nullptr;
                    csHandleClose(std::exchange(session, nullptr), FALSE);
                }
            }
            if (!attached) erase(ref);
        }
        // A job that ended before its entry knew it was missed by the end
        // notice: its entry would stay listed with its session for ever.
        if (attached && jobOver(job)) {
            Lock lock(g().MutexListPolicies);
            if (__jspmDirectJobInfoStruct* d = find(ref); d && d->csHandle) {
                csHandleMemoryUnset(d->csHandle, __csCallerMemoryID_js);
                csHandleClose(std::exchange(d->csHandle, nullptr), FALSE);
                erase(ref);
            }
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        errorPrint(kr::format(u"Can't start job '%s'", name).c_str(), code);
        gseaAttachNumber(KRgseaKRError, code);
        gseaAttachText(KRgseaJobName, name);
        gseaAttachText(KRgseaServerName, dest.empty() ? host : dest);
        statusSet(jspmStatusStartFailed, TRUE);
        Lock lock(g().MutexListPolicies);
        if (__jspmDirectJobInfoStruct* d = find(ref)) {
            if (d->csHandle) d->csHandle = nullptr;
            rulesFree(*d);
            erase(ref);
        }
        if (session) csHandleClose(session, FALSE);
    } END
    --g().nThreads;
}

}  // namespace

void jspmDirectJobStart(const char16_t* destName, const char16_t* connectString, const char16_t* jobName,
                        const KRpsJobParamsStruct* params, const KRoqRulesetStruct* ruleset) {
    if (!g().bInitialized) return;
    Lock lock(g().MutexListPolicies);
    __jspmDirectJobInfoStruct& d = g().ListDirectJobs.emplace_back();
    TRY {
        d.jobParams = *params;
        textSet(d.DestName, destName ? destName : u"");
        textSet(d.Name, jobName ? jobName : u"");
        textSet(d.ConnectString, connectString ? connectString : u"");
        if (ruleset) {
            KRoqRulesetBuffer flat = oqRulesetBufferCreate(ruleset);
            std::unique_ptr<KRoqRulesetBufferStruct, decltype(&pimFree)> owned(flat, pimFree);
            d.Rules = oqRulesetBufferRelocate(flat, flat->nBufferSize + oqRulesetBufferHeadSize);
        }
        d.id = psPolicyUniqueNumberGet();
        auto ref = std::make_unique<EntryRef>(EntryRef{&d, d.id});
        threadBegin(__jspmDirectJobThread, ref.get(), u"jspmDirectStart");
        ref.release();
    } CATCH {
        rulesFree(d);
        g().ListDirectJobs.pop_back();
        THROW_LAST;
    } END
}

// Lives with the direct jobs: the job-services command that shows them
// references it, so every program with that command links the direct
// jobs' start too and not a stand-in of it.
void jspmDirectJobListDisplay(__piciScreenHandle screen) {
    Lock lock(g().MutexListPolicies);
    for (const __jspmDirectJobInfoStruct& d : g().ListDirectJobs) {
        const bool running = !jobIsZero(d.Job);
        std::u16string job;
        if (running)
            job = kr::format(u", Job %08x-%08x-%08x dest '%s'", d.Job.serverID, d.Job.serverTimeStamp, d.Job.jobID,
                             text(d.DestName));
        piciPrintf(screen, u"%s\n",
                   kr::format(u"%s %ld '%s',%s", running ? u"Running " : u"        ", d.id, text(d.Name), job));
    }
}

BOOLEAN jspmVolumeInUse(const char16_t* sourceName, const char16_t* volumeName) {
    KRpsPlatformPairStruct pp{};
    if (!psPPLookupName(sourceName, &pp)) return FALSE;
    const char16_t letter = volumeName && volumeName[0] ? kr::u16upper(volumeName[0]) : u'\0';
    // A rule of the first array that the compaction may not skip (bit 1
    // clear) on the volume, or on any volume for an empty name.
    const auto covers = [&](const KRoqRulesetStruct* rules) {
        const KRoqRuleArrayStruct* first = rules->nRuleArrays ? rules->ppRuleArrays[0] : nullptr;
        for (uint32_t i = 0; first && i < first->nRules; ++i) {
            const KRoqRuleStruct* rule = first->RuleArray[i];
            if (!(rule->Flags & 2) && (!letter || kr::u16upper(rule->StorePath.Name[0]) == letter)) return true;
        }
        return false;
    };
    bool inUse = false;
    KRoqRuleset rules = nullptr;
    TRY {
        Lock lock(g().MutexListPolicies);
        for (const __jspmPolicyInfoStruct& e : g().ListPolicies) {
            if (e.Pol.idPP != pp.idPP || !psJobParamsHXStoreCheck(&e.Pol.JobParams) || !e.Pol.idRules) continue;
            if (__jspmPolicyIsIdle(&e) && !e.bStarting && !e.bAtomicRestartGroup) continue;
            rules = psPolicyGroupRulesetsGet(e.Pol.idPolicy);
            inUse = covers(rules);
            psPolicyGroupRulesetsFree(std::exchange(rules, nullptr));
            if (inUse) break;
        }
    } CATCH {
        if (rules) psPolicyGroupRulesetsFree(rules);
        print(u"jspmVolumeInUse throwing an internal error\n");
        THROW_LAST;
    } END
    return inUse ? TRUE : FALSE;
}
