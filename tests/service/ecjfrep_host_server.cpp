// One server of the replication job type's tests: communications with its
// ONC RPC server, the record database, status management and job control
// with the designed rows, in test mode (the halves run test execution
// threads, driven by ec\TestJobInject). The policies' last-run data
// (procedures 2019 and 2020) is kept by a stand-in of this program.
//
//   ecjfrep_host_server ROOT PARTNER
//
// One line per request, one line per answer; job numbers J hexadecimal:
//   start TYPE POLICY [INTERVAL]      from the target (this host) -> "job J" | "failed CODE"
//   startlocal TYPE POLICY [INTERVAL] a job from this server to itself -> "job J"
//     (restore types 7 and 11 take FLAGS in place of INTERVAL, import 8 a TAPE)
//   startalone TYPE POLICY [ARG]      a job of this server without a destination half -> "job J"
//   inject J ROLE DIRECTIVE           ec\TestJobInject -> "said TEXT" (lines joined by '|')
//   expire J                          on the source -> "ok" | "failed CODE"
//   state J ROLE     -> "state S inst I disc D" | "none"
//   history J ROLE   -> "history S" (newest record of that half) | "history none"
//   status J ROLE CODE -> "status N" (stored and running, in this server's log)
//   lastrun POLICY   -> "lastrun W" (the first word stored)
//   protover J ROLE V  the half's partner session agreed version V of the job protocol -> "ok"
//   error J ROLE CODE  the half's task reports CODE (restore and import types) -> "ok" | "failed CODE"
//   sync J ROLE        the half's task reports its sync complete (replication types) -> "ok" | "failed CODE"
//   fields J ROLE CODE FIELD -> "fields N" (occurrences of FIELD in the newest stored status CODE)
//   counts           -> "jobs N workers W waits X"
//   quit             everything down -> "bye"
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "base/cp/cp_standin.h"
#include "base/gs/gswm.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/cs/csproto.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/jf/ecjfrep.h"
#include "service/ec/jf/ecjfrest.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/store/sf/sfrec.h"
#include "tests/support/hostprogram_main.h"
#include "tests/support/jobsessions.h"

namespace {

std::string partner;
krtest::JobSessions sessions;
__piciScreenHandle injectScreen = nullptr;
__piciScreenHandle jcScreen = nullptr;

const auto say = krtest::hostSay;
const auto hex = krtest::hostHex;

using krtest::historyOf;
using krtest::recordOf;

// The identity of a half, from the active list or the history.
KRecJobDescriptorStruct idOf(uint32_t job, uint32_t role) {
    if (ecjcActiveJobDescriptor r = recordOf(job, role)) return r->jobHistDescriptor.jobDesc;
    KRecJobDescriptorStruct id{0, 0, job, role};
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(TRUE);
    KRecjcJobInfoStruct info{};
    // A local job's destination half has no history: its source's tells.
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more; more = ecjcJobEnumNext(e, &info))
        if (info.jobID.jobID == job && (info.jobID.jobRole == role || info.jobID.jobRole == 1)) {
            id = info.jobID;
            id.jobRole = role;
            if (info.jobID.jobRole == role) break;
        }
    ecjcJobEnumClose(e);
    return id;
}

void start(std::istringstream& words, bool local, bool alone = false) {
    uint32_t type = 0, policy = 0, interval = 0xFFFFFFFF;
    words >> type >> policy >> interval;
    KRpsJobParamsStruct p{};
    p.jobtype = type;
    if (type == KRecjcRestoreType || type == KRecjcRegistryRestore) {
        p.U.restore.Flags = interval == 0xFFFFFFFF ? 0 : interval;
    } else if (type == KRecjcImportType) {
        p.U.import.TapeID = static_cast<uint16_t>(interval);
    } else {
        p.U.scanIntRep.common.DestStore = sfNTFileStore;
        p.U.scanIntRep.common.setting = KRpsXActionSettingExternal;
        p.U.scanIntRep.interval = interval;
    }
    KRecJobDescriptorStruct id{};
    if (alone)
        ecjcJobStart(nullptr, ecjc::hostName().c_str(), u"", u"", kr::u16("Policy " + std::to_string(policy)).c_str(),
                     nullptr, nullptr, &p, policy, &id);
    else
        id = sessions.start(local ? ecjc::hostName() : kr::u16(partner), kr::u16("Policy " + std::to_string(policy)),
                            nullptr, p, policy);
    say("job " + hex(id.jobID));
}

std::string injected(uint32_t job, uint32_t role, uint32_t directive) {
    const std::string path = kr::rootPath() + "/log/inject.log";
    std::error_code ec;
    const auto before = std::filesystem::exists(path, ec) ? std::filesystem::file_size(path, ec) : 0;
    cpStandInRun(u"ec\\TestJobInject", {{u"jobId", uint64_t{job}}, {u"jobRole", uint64_t{role}},
                                         {u"injectDirective", uint64_t{directive}}},
                 injectScreen);
    piciLogStop(injectScreen);
    piciLogStart(injectScreen, u"inject.log", TRUE);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(before));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\n') c = '|';
    return text;
}

// One request; false when unknown.
bool serve(const std::string& verb, std::istringstream& words) {
    auto hexNumber = [&words] { return krtest::hostHexRead(words); };
    sessions.endedClose();
    uint32_t job = 0, role = 0;
    if (verb == "start" || verb == "startlocal" || verb == "startalone") {
        start(words, verb == "startlocal", verb == "startalone");
    } else if (verb == "inject") {
        uint32_t directive = 0;
        job = hexNumber();
        words >> role >> directive;
        say("said " + injected(job, role, directive));
    } else if (verb == "expire") {
        job = hexNumber();
        const KRecJobDescriptorStruct id = idOf(job, 1);
        ecjcJobExpire(&id);
        say("ok");
    } else if (verb == "state") {
        job = hexNumber();
        words >> role;
        ecjcActiveJobDescriptor r = recordOf(job, role);
        say(r ? "state " + std::to_string(r->jobState) + " inst " + std::to_string(r->jobInstance) + " disc " +
                    std::to_string(r->bDisconnected.load())
              : "none");
    } else if (verb == "history") {
        job = hexNumber();
        words >> role;
        say(historyOf(job, role));
    } else if (verb == "status") {
        job = hexNumber();
        words >> role;
        const uint32_t code = hexNumber();
        const KRecJobDescriptorStruct id = idOf(job, role);
        say("status " + std::to_string(ecsmtest::statusCount(&id, code)));
    } else if (verb == "lastrun") {
        uint32_t policy = 0;
        words >> policy;
        say("lastrun " + std::to_string(krtest::LastRunStandIn::stores(policy)));
    } else if (verb == "protover") {
        uint32_t version = 0;
        job = hexNumber();
        words >> role >> version;
        ecjcActiveJobDescriptor r = recordOf(job, role);
        if (r && r->hcsPartner) r->hcsPartner->serverComm->protocolVersions[KRcsPROT_JOB] = version;
        say(r && r->hcsPartner ? "ok" : "none");
    } else if (verb == "error") {
        job = hexNumber();
        words >> role;
        const uint32_t code = hexNumber();
        ecjcActiveJobDescriptor r = recordOf(job, role);
        if (!r) return say("none"), true;
        const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
        const uint32_t type = r->jobHistDescriptor.jobParams.jobtype;
        KRtmTaskIDStruct task{};
        tmTaskIDFromJobDescriptor(&id, r->jobInstance, &task);
        __gseaInfo info{};
        uint32_t failed = 0;
        TRY {
            if (type == KRecjcImportType)
                ecjfimpJobErrorCallback(&id, code, &info);
            else if (type == KRecjcRegistryRestore)
                ecjfregrError(&task, code, &info);
            else
                ecjfrestError(&task, code, &info);
        } CATCH {
            failed = CATCH_CODE;
        } END
        say(failed ? "failed " + hex(failed) : "ok");
    } else if (verb == "sync") {
        // What a registry replication's task reports, which its test
        // directives cannot.
        job = hexNumber();
        words >> role;
        ecjcActiveJobDescriptor r = recordOf(job, role);
        if (!r) return say("none"), true;
        KRtmTaskIDStruct task{};
        tmTaskIDFromJobDescriptor(&r->jobHistDescriptor.jobDesc, r->jobInstance, &task);
        const ecjfCallbackTable& callbacks = ecjfrepCallbacksOf(r);
        uint32_t failed = 0;
        TRY {
            callbacks.ecjfSyncComplete(&task, nullptr);
        } CATCH {
            failed = CATCH_CODE;
        } END
        say(failed ? "failed " + hex(failed) : "ok");
    } else if (verb == "fields") {
        job = hexNumber();
        words >> role;
        const uint32_t code = hexNumber();
        const uint32_t field = hexNumber();
        const KRecJobDescriptorStruct id = idOf(job, role);
        ecsmtest::Status st = ecsmtest::newestStored(&id, code);
        int n = 0;
        KRgseaFieldID each = 0;
        for (void* f = gseaInfoFieldGetFirst(&st.info, &each); f; f = gseaInfoFieldGetNext(&st.info, &each))
            n += each == field;
        say("fields " + std::to_string(n));
    } else if (verb == "counts") {
        ecjc::JobControlLock jc;
        say("jobs " + std::to_string(__ecjcGlobal.activeJobs->size()) + " workers " +
            std::to_string(__ecjcGlobal.workerThreads.load()) + " waits " +
            std::to_string(__ecjcGlobal.waitThreads.load()));
    } else {
        return false;
    }
    return true;
}

void startAll() {
    jcScreen = krtest::jobHostStart([] {
        krtest::LastRunStandIn::install();
        // The status log finds the jobs' halves, as in the service: a
        // destination half's statuses go to its source's log.
        ecsmHostServicesSet({ecjcActiveJobLookup, nullptr});
        injectScreen = piciScreenCreate(u"TestJobInject");
        piciLogStart(injectScreen, u"inject.log", TRUE);
        ecjfInitialize();
        ecjcInitialize();
    });
}

void stopAll() {
    krtest::jobHostStop(jcScreen, sessions, [] {
        ecjcDeinitialize();
        ecjfDeinitialize();
    });
    piciLogStop(injectScreen);
    piciScreenDestroy(injectScreen);
    say("counts workers " + std::to_string(__ecjcGlobal.workerThreads.load()) + " waits " +
        std::to_string(__ecjcGlobal.waitThreads.load()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) partner = argv[2];
    return krtest::hostProgramMain(argc, argv, 1, "usage: ecjfrep_host_server ROOT PARTNER", startAll, serve, stopAll);
}
