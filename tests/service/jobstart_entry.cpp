// A test build of the service (krsvc_jobs) that starts replication jobs
// from this server to itself through job control, with real tasks, as job
// services will once policies run end to end. Its commands take the place
// of registration control's row, which accepts every registration here:
//   jobtest\RepJobStart TYPE NAME SOURCEROOT REPLICAROOT POLICY [EXCLUDE]
//                              -> "job J" | the error
//   jobtest\RepJobShow J POLICY -> per half (1 source, 0 destination)
//                              "half R state S inst I" | "half R none",
//                              "history R S", "task R 0|1"; the source's
//                              statuses "status CODE N"; "lastrun N"
//   jobtest\RepJobCancel J     the user's cancel of the source half
// The jobs have no policy record: the policies' last-run data (procedures
// 2019 and 2020) is kept by a stand-in, set at the first start, after the
// policies module has set its own.
#include <map>
#include <mutex>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ectest.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/store/sf/sfrec.h"
#include "service/tm/tm.h"
#include "service/tm/tmpm.h"
#include "tests/support/jobsessions.h"

namespace {

// The commands' state. A start does not hold the mutex while job control
// starts the job: its source half fetches the last-run data from this
// server meanwhile. Two consoles do not start jobs side by side in these
// tests.
std::mutex mutex;
krtest::JobSessions sessions;
std::map<uint32_t, KRecJobDescriptorStruct> jobs;  // by job number, the source half

void acceptRegistration(KRcsHandle, const char16_t*) {}

std::u16string textArg(__cpHandle shell, const char16_t* name) {
    char16_t text[261] = {};
    if (!cpArgGetCHARPZ(shell, name, text, 261)) return u"";
    return text;
}

CP_COMMAND(cmdRepJobStart,
           u"jobtest\\RepJobStart:VOID <JobType:UINT32> <JobName:CHARPZ> <SourceRoot:CHARPZ> <ReplicaRoot:CHARPZ> "
           u"<Policy:UINT32> [<Exclude:CHARPZ>]",
           u"RepJobStart: Starts a replication job to this server through job control\n",
           u"SourceRoot is replicated into ReplicaRoot on this server, but for the\n",
           u"folder Exclude (relative to SourceRoot) when it is given.\n") {
    uint32_t type = 0, policy = 0;
    if (!cpArgGetUINT32(shell, u"JobType", &type) || !cpArgGetUINT32(shell, u"Policy", &policy)) return 0;
    KRoqRuleset rules = nullptr;
    KRpsStorepathMappingTable map = nullptr;
    TRY {
        if (type < KRecjcScanReplicationType || type > KRecjcScanWithIntervalType) THROW(ecjcErrorStartRefused);
        std::u16string sourceRoot, replicaRoot, exclude;
        ectestRootsGet(shell, &sourceRoot, &replicaRoot, &exclude);
        KRpsJobParamsStruct p{};
        p.jobtype = type;
        KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&p);
        common->DestStore = sfNTFileStore;
        common->setting = KRpsXActionSettingWriteOrder;
        p.U.scanIntRep.interval = 0xFFFFFFFF;
        const std::u16string self = ecjc::hostName();
        rules = ectestRulesetMake(sourceRoot, exclude);
        map = ectestMappingTableMake(self, sourceRoot, self, replicaRoot);
        krtest::LastRunStandIn::install();
        std::unique_lock lock(mutex);
        sessions.goneClose();
        lock.unlock();
        const KRecJobDescriptorStruct id = sessions.startHere(textArg(shell, u"JobName"), rules, map, p, policy);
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
    auto it = jobs.find(job);
    if (it == jobs.end()) {
        piciPrintf(screen, u"no job %u\n", job);
        return 0;
    }
    for (uint32_t role : {1u, 0u}) {
        KRecJobDescriptorStruct id = it->second;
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
    // cancelled.
    for (uint32_t code : {0x90242106u, 0x9024210Cu, 0x90242107u, 0x9024211Eu})
        piciPrintf(screen, u"status %08X %u\n", code, ecsmtest::storedCount(&it->second, code));
    piciPrintf(screen, u"lastrun %u\n", krtest::LastRunStandIn::stores(policy));
    return 0;
}

CP_COMMAND(cmdRepJobCancel, u"jobtest\\RepJobCancel:VOID <Job:UINT32>",
           u"RepJobCancel: Cancels a job started by RepJobStart\n", u"The user's cancel of its source half.\n") {
    uint32_t job = 0;
    if (!cpArgGetUINT32(shell, u"Job", &job)) return 0;
    KRecJobDescriptorStruct id{};
    {
        std::lock_guard lock(mutex);
        auto it = jobs.find(job);
        if (it == jobs.end()) {
            piciPrintf(screen, u"no job %u\n", job);
            return 0;
        }
        id = it->second;
    }
    TRY {
        ecjcJobCancel(&id, TRUE);
        piciPrintf(screen, u"cancelled %u\n", job);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

}  // namespace

void rcInitialize() {
    csModuleEntries.KRrcPlatformRegister_s = acceptRegistration;
    cpCommandRegister(cmdRepJobStart);
    cpCommandRegister(cmdRepJobShow);
    cpCommandRegister(cmdRepJobCancel);
}

void rcDeinitialize() { csModuleEntries.KRrcPlatformRegister_s = nullptr; }
