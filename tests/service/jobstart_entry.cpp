// A test build of the service (krsvc_jobs) that starts replication jobs
// from this server to itself through job control, with real tasks, as job
// services will once policies run end to end. Its commands take the place
// of registration control's row, which accepts every registration here:
//   jobtest\RepJobStart TYPE NAME SOURCEROOT REPLICAROOT POLICY [EXCLUDE]
//                        [SETTING] [TARGET]
//                              -> "job J" | the error; SETTING the
//                              transaction setting (1 write order, 3
//                              external), TARGET the destination's server
//                              (this one when absent or empty)
//   jobtest\RepJobShow J POLICY -> per half (1 source, 0 destination)
//                              "half R state S inst I" | "half R none",
//                              "history R S", "task R 0|1"; the source's
//                              statuses "status CODE N"; "lastrun N".
//                              A job started before the service's last
//                              start is found by its history.
//   jobtest\RepJobCancel J     the user's cancel of the source half
//   jobtest\RepJobCommit J     the user's commit of the source half
//   jobtest\RepJobReport J R CODE  half R's task reports CODE to the task
//                              manager as its components do: 0 its
//                              synchronization complete, else that error
//   jobtest\RepJobHold J MS    holds the source half's record locked on a
//                              thread of its own until job control's
//                              shut-down has begun, at most MS ms
//   jobtest\LastRunServe       serves the last-run data from the stand-in
//   jobtest\JobScreenLog       logs job control's screen from now on into
//                              ecjc.log of the root's log folder, a stop's
//                              lines included
// The jobs have no policy record: the policies' last-run data (procedures
// 2019 and 2020) is kept by a stand-in, set at the first start (or by
// LastRunServe on a target that starts none), after the policies module
// has set its own.
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/store/sf/sfrec.h"
#include "service/tm/tm.h"
#include "service/tm/tmpm.h"
#include "tests/service/jobstart_roots.h"
#include "tests/support/jobsessions.h"

namespace {

// The commands' state. A start does not hold the mutex while job control
// starts the job: its source half fetches the last-run data from this
// server meanwhile. Two consoles do not start jobs side by side in these
// tests.
std::mutex mutex;
krtest::JobSessions sessions;
std::map<uint32_t, KRecJobDescriptorStruct> jobs;  // by job number, the source half
std::thread holder;                                // RepJobHold's, joined at the end

void acceptRegistration(KRcsHandle, const char16_t*) {}

std::u16string textArg(__cpHandle shell, const char16_t* name) {
    char16_t text[261] = {};
    if (!cpArgGetCHARPZ(shell, name, text, 261)) return u"";
    return text;
}

// The source half of job `job`: as started here, or, for a job started
// before the service's last start, as its history holds it.
bool sourceOf(uint32_t job, KRecJobDescriptorStruct* id) {
    auto it = jobs.find(job);
    if (it != jobs.end()) {
        *id = it->second;
        return true;
    }
    bool found = false;
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(TRUE);
    KRecjcJobInfoStruct info{};
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more && !found; more = ecjcJobEnumNext(e, &info))
        if (info.jobID.jobID == job && info.jobID.jobRole == 1) {
            *id = info.jobID;
            found = true;
        }
    ecjcJobEnumClose(e);
    return found;
}

// The job's source half as the commands below name it, or "no job J"
// said.
bool sourceArg(__cpHandle shell, __piciScreenHandle screen, KRecJobDescriptorStruct* id) {
    uint32_t job = 0;
    if (!cpArgGetUINT32(shell, u"Job", &job)) return false;
    std::lock_guard lock(mutex);
    if (sourceOf(job, id)) return true;
    piciPrintf(screen, u"no job %u\n", job);
    return false;
}

CP_COMMAND(cmdRepJobStart,
           u"jobtest\\RepJobStart:VOID <JobType:UINT32> <JobName:CHARPZ> <SourceRoot:CHARPZ> <ReplicaRoot:CHARPZ> "
           u"<Policy:UINT32> [<Exclude:CHARPZ>] [<Setting:UINT32>] [<Target:CHARPZ>]",
           u"RepJobStart: Starts a replication job through job control\n",
           u"SourceRoot is replicated into ReplicaRoot on Target (this server when\n",
           u"absent), but for the folder Exclude (relative to SourceRoot) when it\n",
           u"is given, with the transaction setting Setting (write order when absent).\n") {
    uint32_t type = 0, policy = 0, setting = KRpsXActionSettingWriteOrder;
    if (!cpArgGetUINT32(shell, u"JobType", &type) || !cpArgGetUINT32(shell, u"Policy", &policy)) return 0;
    cpArgGetUINT32(shell, u"Setting", &setting);
    KRoqRuleset rules = nullptr;
    KRpsStorepathMappingTable map = nullptr;
    TRY {
        if (type < KRecjcScanReplicationType || type > KRecjcScanWithIntervalType) THROW(ecjcErrorStartRefused);
        std::u16string sourceRoot, replicaRoot, exclude;
        jobstart::rootsGet(shell, &sourceRoot, &replicaRoot, &exclude);
        KRpsJobParamsStruct p{};
        p.jobtype = type;
        KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&p);
        common->DestStore = sfNTFileStore;
        if (setting < KRpsXActionSettingWriteOrder || setting > KRpsXActionSettingExternal)
            THROW(ecjcErrorStartRefused);
        common->setting = static_cast<KRpsXActionSetting>(setting);
        p.U.scanIntRep.interval = 0xFFFFFFFF;
        const std::u16string self = ecjc::hostName();
        std::u16string target = textArg(shell, u"Target");
        if (target.empty()) target = self;
        rules = jobstart::rulesetMake(sourceRoot, exclude);
        map = jobstart::mappingTableMake(self, sourceRoot, target, replicaRoot);
        krtest::LastRunStandIn::install();
        std::unique_lock lock(mutex);
        sessions.goneClose();
        lock.unlock();
        const KRecJobDescriptorStruct id =
            sessions.startHere(textArg(shell, u"JobName"), rules, map, p, policy, target);
        map = nullptr;  // the job's record keeps it
        lock.lock();
        jobs[id.jobID] = id;
        piciPrintf(screen, u"job %u\n", id.jobID);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    psPPStorepathMappingTableFree(map);
    oqRulesetFree(rules, FALSE);
    return 0;
}

CP_COMMAND(cmdRepJobShow, u"jobtest\\RepJobShow:VOID <Job:UINT32> <Policy:UINT32>",
           u"RepJobShow: Shows both halves of a job started by RepJobStart\n",
           u"Each half's active record, history and task, the source's statuses\n",
           u"and the policy's stored last-run data.\n") {
    uint32_t job = 0, policy = 0;
    if (!cpArgGetUINT32(shell, u"Job", &job) || !cpArgGetUINT32(shell, u"Policy", &policy)) return 0;
    std::lock_guard lock(mutex);
    sessions.goneClose();
    KRecJobDescriptorStruct source{};
    if (!sourceOf(job, &source)) {
        piciPrintf(screen, u"no job %u\n", job);
        return 0;
    }
    for (uint32_t role : {1u, 0u}) {
        KRecJobDescriptorStruct id = source;
        id.jobRole = role;
        uint32_t instance = 1;
        if (ecjcActiveJobDescriptor r = krtest::recordOf(job, role)) {
            instance = r->jobInstance;
            piciPrintf(screen, u"half %u state %u inst %u\n", role, r->jobState, instance);
        } else {
            piciPrintf(screen, u"half %u none\n", role);
        }
        piciPrintf(screen, u"%s %u %s\n", u"history", role, kr::u16(krtest::historyOf(job, role).substr(8)));
        KRtmTaskIDStruct task{};
        tmTaskIDFromJobDescriptor(&id, instance, &task);
        bool live = false;
        TRY {
            live = tmPolicySpecGet(&task) != nullptr;
        } CATCH {
        } END
        piciPrintf(screen, u"task %u %u\n", role, live ? 1u : 0u);
    }
    // Started, synchronization complete (last-run data stored), completed,
    // cancelled, restarted for an error, restarted, partner lost.
    for (uint32_t code : {0x90242106u, 0x9024210Cu, 0x90242107u, 0x9024211Eu, 0x90242136u, 0x90242135u, 0x9024212Fu})
        piciPrintf(screen, u"status %08X %u\n", code, ecsmtest::storedCount(&source, code));
    piciPrintf(screen, u"lastrun %u\n", krtest::LastRunStandIn::stores(policy));
    return 0;
}

CP_COMMAND(cmdRepJobCancel, u"jobtest\\RepJobCancel:VOID <Job:UINT32>",
           u"RepJobCancel: Cancels a job started by RepJobStart\n", u"The user's cancel of its source half.\n") {
    KRecJobDescriptorStruct id{};
    if (!sourceArg(shell, screen, &id)) return 0;
    TRY {
        ecjcJobCancel(&id, TRUE);
        piciPrintf(screen, u"cancelled %u\n", id.jobID);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(cmdRepJobCommit, u"jobtest\\RepJobCommit:VOID <Job:UINT32>",
           u"RepJobCommit: Commits a job started by RepJobStart\n", u"The user's commit of its source half.\n") {
    KRecJobDescriptorStruct id{};
    if (!sourceArg(shell, screen, &id)) return 0;
    TRY {
        ecjcJobCommit(&id);
        piciPrintf(screen, u"committed %u\n", id.jobID);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(cmdRepJobReport, u"jobtest\\RepJobReport:VOID <Job:UINT32> <Role:UINT32> <Code:UINT32>",
           u"RepJobReport: A half's task reports to the task manager\n",
           u"Code 0: its synchronization has completed; any other: that error.\n") {
    uint32_t role = 0, code = 0;
    KRecJobDescriptorStruct id{};
    if (!cpArgGetUINT32(shell, u"Role", &role) || !cpArgGetUINT32(shell, u"Code", &code) ||
        !sourceArg(shell, screen, &id))
        return 0;
    id.jobRole = role;
    TRY {
        ecjcActiveJobDescriptor r = __ecjcFindActiveJobDesc(&id, FALSE, FALSE, "jobtest RepJobReport");
        if (!r) THROW(ecjcErrorNoActiveJob);
        const uint32_t instance = r->jobInstance;
        ecjcActiveJobDescDereference(r, "jobtest RepJobReport");
        KRtmTaskIDStruct task{};
        tmTaskIDFromJobDescriptor(&id, instance, &task);
        if (code == 0)
            tmSyncComplete(&task);
        else
            tmError(&task, code, nullptr);
        piciPrintf(screen, u"reported %u\n", id.jobID);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(cmdRepJobHold, u"jobtest\\RepJobHold:VOID <Job:UINT32> <Ms:UINT32>",
           u"RepJobHold: Holds a job's source half locked until the shut-down\n",
           u"On a thread of its own, until job control's shut-down has begun, at most Ms ms.\n") {
    uint32_t ms = 0;
    KRecJobDescriptorStruct id{};
    if (!cpArgGetUINT32(shell, u"Ms", &ms) || !sourceArg(shell, screen, &id)) return 0;
    // A record's lock is its locking thread's: the holder takes it itself.
    std::promise<uint32_t> held;
    std::future<uint32_t> taken = held.get_future();
    std::lock_guard lock(mutex);
    if (holder.joinable()) holder.join();
    // The promise goes with the thread: its answer may still be settling
    // there when this command has read it and returned.
    holder = std::thread([id, ms, held = std::move(held)]() mutable {
        ecjcActiveJobDescriptor r = nullptr;
        TRY {
            r = __ecjcFindActiveJobDesc(&id, TRUE, FALSE, "jobtest RepJobHold");
        } CATCH {
        } END
        held.set_value(r ? 0u : static_cast<uint32_t>(ecjcErrorNoActiveJob));
        if (!r) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!__ecjcGlobal.bShutdown && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ecjcActiveJobDescUnlock(r, "jobtest RepJobHold");
    });
    if (uint32_t code = taken.get())
        gseaErrorStringPrint(u"Error thrown: ", code, nullptr, screen);
    else
        piciPrintf(screen, u"held %u\n", id.jobID);
    return 0;
}

CP_COMMAND(cmdLastRunServe, u"jobtest\\LastRunServe:VOID",
           u"LastRunServe: Serves the policies' last-run data from memory\n",
           u"For jobs without a policy record that this server is the target of.\n") {
    krtest::LastRunStandIn::install();
    piciPrintf(screen, u"serving\n");
    return 0;
}

CP_COMMAND(cmdJobScreenLog, u"jobtest\\JobScreenLog:VOID", u"JobScreenLog: Logs job control's screen to ecjc.log\n",
           u"From now on, until job control's end.\n") {
    __piciScreenHandle jobs = piciScreenGet(u"Execution Control - Job Control");
    if (!jobs) {
        piciPrintf(screen, u"no job-control screen\n");
        return 0;
    }
    piciLogStart(jobs, u"ecjc.log", FALSE);
    piciPrintf(screen, u"logging\n");
    return 0;
}

}  // namespace

void rcInitialize() {
    csModuleEntries.KRrcPlatformRegister_s = acceptRegistration;
    cpCommandRegister(cmdRepJobStart);
    cpCommandRegister(cmdRepJobShow);
    cpCommandRegister(cmdRepJobCancel);
    cpCommandRegister(cmdRepJobCommit);
    cpCommandRegister(cmdRepJobReport);
    cpCommandRegister(cmdRepJobHold);
    cpCommandRegister(cmdLastRunServe);
    cpCommandRegister(cmdJobScreenLog);
}

// After job control's end (its row comes later in the start-up table),
// before communications': the sessions of jobs that the shut-down ended
// are closed here, as no job's end will come to close them.
void rcDeinitialize() {
    csModuleEntries.KRrcPlatformRegister_s = nullptr;
    std::lock_guard lock(mutex);
    if (holder.joinable()) holder.join();
    sessions.closeAll();
}
