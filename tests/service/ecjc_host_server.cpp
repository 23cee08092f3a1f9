// One server of job control's tests between two test hosts: the
// communications layer with its ONC RPC server, the record database and
// job control, with the fixture row of job functions in place of every job
// kind's row. The program that holds a job's destination half starts it
// as the target's job services will: a session to the source and
// KRecjcJobStart.
//
//   ecjc_host_server ROOT PARTNER
//
// One line per request on standard input, one line per answer:
// Job numbers J are hexadecimal, as in the short identity "J-Src".
//   start POLICY [TYPE [map N]]         from the target -> "job J" | "failed CODE"
//   startlocal POLICY                   a job from this server to itself -> "job J"
//   complete J | expire J               on the source     -> "ok" | "failed CODE"
//   rexpire J | change J NSECS          from the target over the job's session
//   cancel J ROLE | usercancel J ROLE | restart J ROLE     (ROLE 1 source, 0 destination)
//   delay INDEX AFTER SECONDS           arms the test hook -> "ok"
//   row KEY VALUE                       the fixture row's behaviour -> "ok"
//   end J ROLE MS     a thread locks the half, holds it MS and ends it Aborted -> "ok"
//   hold J ROLE | release J ROLE        a reference on the half -> "ok"
//   logflush          the screen's log written out -> "ok"
//   commit            waits for a commit of the record database -> "ok"
//   state J ROLE      -> "state S inst I deleted D disc X recid R nsecs N job J" | "none"
//                        (J 0: the newest half of that role)
//   history J ROLE    -> "history S N" (N records of that half) | "history none 0"
//   listed J ROLE     -> "listed 0|1" (the active-job enumeration shows it)
//   status J ROLE CODE -> "status N" (J 0: the server's statuses)
//   statusset J ROLE CODE  a status of the half, set on this server -> "ok"
//   running J ROLE | stored J ROLE   the half's running or stored statuses
//                        in this server's status log -> "running CODE;..."
//                        | "stored CODE;..." (stored: newest first)
//   calls             -> "calls NAME;NAME;..." (emptied)
//   calltime NAME     -> "calltime NS"
//   jobs              -> "jobs N workers W"
//   drop J            the target closes the job's session -> "ok"
//   quit              everything down -> "bye"
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/jc/ecjc_test_row.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "tests/support/hostprogram_main.h"
#include "tests/support/jobsessions.h"

namespace {

using namespace ecjctest;

std::string partner;
// The target's side: each job's session to its source and its identity.
krtest::JobSessions sessions;
std::map<uint32_t, KRecJobDescriptorStruct> sourceIDs;
__piciScreenHandle screen = nullptr;

using krtest::hostSay;
const auto say = hostSay;
const auto hex = krtest::hostHex;

// The identity of the half of job J with that role on this server, from
// the active list, else from the history.
KRecJobDescriptorStruct idOf(uint32_t job, uint32_t role) {
    {
        ecjc::JobControlLock jc;
        for (const auto& r : *__ecjcGlobal.activeJobs) {
            const KRecJobDescriptorStruct& id = r->jobHistDescriptor.jobDesc;
            if (id.jobID == job && id.jobRole == role) return id;
        }
    }
    if (auto it = sourceIDs.find(job); it != sourceIDs.end()) {
        KRecJobDescriptorStruct id = it->second;
        id.jobRole = role;
        return id;
    }
    // A half that has gone: its history holds the identity.
    KRecJobDescriptorStruct id{0, 0, job, role};
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(TRUE);
    KRecjcJobInfoStruct info{};
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more; more = ecjcJobEnumNext(e, &info))
        if (info.jobID.jobID == job && info.jobID.jobRole == role) {
            id = info.jobID;
            break;
        }
    ecjcJobEnumClose(e);
    return id;
}

ecjcActiveJobDescriptor recordOf(uint32_t job, uint32_t role) {
    ecjc::JobControlLock jc;
    ecjcActiveJobDescriptor newest = nullptr;
    for (const auto& r : *__ecjcGlobal.activeJobs) {
        const KRecJobDescriptorStruct& id = r->jobHistDescriptor.jobDesc;
        if (id.jobRole != role) continue;
        if (id.jobID == job) return r.get();
        if (job == 0 && (!newest || id.jobID > newest->jobHistDescriptor.jobDesc.jobID)) newest = r.get();
    }
    return newest;
}

std::string historyOf(uint32_t job, uint32_t role) {
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(TRUE);
    KRecjcJobInfoStruct info{};
    std::string found = "none";
    uint32_t count = 0;
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more; more = ecjcJobEnumNext(e, &info))
        if (info.jobID.jobID == job && info.jobID.jobRole == role) {
            if (!count++) found = std::to_string(info.jobState);
        }
    ecjcJobEnumClose(e);
    return "history " + found + " " + std::to_string(count);
}

bool listed(uint32_t job, uint32_t role) {
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(FALSE);
    KRecjcJobInfoStruct info{};
    bool seen = false;
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more && !seen; more = ecjcJobEnumNext(e, &info))
        seen = info.jobID.jobID == job && info.jobID.jobRole == role;
    ecjcJobEnumClose(e);
    return seen;
}

// The record of a half, deleted or not (a test that holds a reference).
ecjcActiveJobDescriptor held(const KRecJobDescriptorStruct& id) {
    ecjc::JobControlLock jc;
    for (const auto& r : *__ecjcGlobal.activeJobs)
        if (ecjcJobDescriptorCompare(&r->jobHistDescriptor.jobDesc, &id) == 0) return r.get();
    return nullptr;
}

// Holds the half locked for a while, then ends it as its job type would.
// Returns once the thread holds the lock.
void endLater(ecjcActiveJobDescriptor r, uint32_t ms) {
    std::atomic<int> locked{0};
    std::thread([r, ms, &locked] {
        TRY {
            ecjcAJDReferenceToLock(r);
        } CATCH {
            locked = -1;
            ecjcActiveJobDescDereference(r, "test end");
            return;
        } END
        locked = 1;
        pitDelay(ms);
        TRY {
            r->FinalJobState = KRecjcJobStateAborted;
            ecjcJobIsGone(r);
        } CATCH {
        } END
        ecjcActiveJobDescUnlock(r, "test end");
    }).detach();
    while (!locked) pitDelay(1);
}

KRpsJobParamsStruct params(uint32_t type, uint32_t nSecs = 0) {
    KRpsJobParamsStruct p{};
    p.jobtype = type;
    if (type == KRecjcTestType) p.U.test.nSecs = nSecs;
    return p;
}

void start(std::istringstream& words, bool local) {
    uint32_t policy = 0, type = KRecjcTestType;
    std::string option, value;
    words >> policy >> type >> option >> value;
    if (local) type = KRecjcTestType;
    KRpsStorepathMappingTableStruct table{};
    const std::unique_ptr<KRsfStorePathStruct, decltype(&sfspStorePathFree)> path(
        sfspStorePathCreate(NTSystemRooted, u"\\\\S\\C:\\", nullptr, nullptr), sfspStorePathFree);
    const KRpsStorepathMappingTableStruct* map = nullptr;
    if (option == "map") {
        table.NumStorePaths = static_cast<uint32_t>(std::stoul(value));
        for (uint32_t i = 0; i < table.NumStorePaths && i < KRpsMaxStorePaths; ++i) table.StorePaths[i] = path.get();
        map = &table;
    }
    const std::u16string source = local ? ecjc::hostName() : kr::u16(partner);
    const KRecJobDescriptorStruct id =
        sessions.start(source, kr::u16("Policy " + std::to_string(policy)), map, params(type), policy);
    sourceIDs[id.jobID] = id;
    say("job " + hex(id.jobID));
}

template <class F>
void answer(F f) {
    f();
    say("ok");
}

// One request; false when unknown. Job numbers and codes are
// hexadecimal; counts, roles and times decimal.
bool serve(const std::string& verb, std::istringstream& words) {
    auto hexNumber = [&words] { return krtest::hostHexRead(words); };
    sessions.endedClose();
    uint32_t job = 0, role = 0;
    if (verb == "start" || verb == "startlocal") {
        start(words, verb == "startlocal");
    } else if (verb == "complete" || verb == "expire") {
        job = hexNumber();
        const KRecJobDescriptorStruct id = idOf(job, 1);
        answer([&] { verb == "complete" ? ecjcJobComplete(&id) : ecjcJobExpire(&id); });
    } else if (verb == "rexpire") {
        job = hexNumber();
        const KRecJobDescriptorStruct id = idOf(job, 1);
        answer([&] { KRecjcJobExpire_c(sessions.at(job), &id); });
    } else if (verb == "change") {
        uint32_t nSecs = 0;
        job = hexNumber();
        words >> nSecs;
        const KRecJobDescriptorStruct id = idOf(job, 1);
        const KRpsJobParamsStruct p = params(KRecjcTestType, nSecs);
        answer([&] { KRecjcJobParameterChange_c(sessions.at(job), &id, &p); });
    } else if (verb == "cancel" || verb == "usercancel") {
        job = hexNumber();
        words >> role;
        const KRecJobDescriptorStruct id = idOf(job, role);
        answer([&] { verb == "cancel" ? ecjcJobCancel(&id, FALSE) : ecjcJobUserCancel(&id); });
    } else if (verb == "restart") {
        job = hexNumber();
        words >> role;
        const KRecJobDescriptorStruct id = idOf(job, role);
        ecjcActiveJobDescriptor r = __ecjcFindActiveJobDesc(&id, TRUE, FALSE, "test restart");
        if (!r) THROW(ecjcErrorNoActiveJob);
        ecjcJobRestartSet(r, TRUE, TRUE);
        ecjcActiveJobDescUnlock(r, "test restart");
        answer([&] { ecjcJobRestart(&id); });
    } else if (verb == "delay") {
        uint32_t index = 0, after = 0, seconds = 0;
        words >> index >> after >> seconds;
        answer([&] { ecjcTestRPCDelaySet(index, after ? TRUE : FALSE, seconds); });
    } else if (verb == "row") {
        std::string key, text;
        words >> key >> text;
        const uint32_t value = static_cast<uint32_t>(std::stoul(text, nullptr, 0));
        RowBehaviour& b = rowBehaviour();
        if (key == "startfails") b.StartFails = value;
        else if (key == "deststartfails") b.DestStartFails = value;
        else if (key == "destpaused") b.DestPaused = value != 0;
        else if (key == "cancelkeeps") b.CancelKeeps = value != 0;
        else if (key == "checkexpire") b.CheckExpire = static_cast<int>(value) - 1;  // 0 none, 1 FALSE, 2 TRUE
        else if (key == "destexpirefails") b.DestExpireFails = value;
        else if (key == "changerestarts") b.ChangeRestarts = value != 0;
        else if (key == "cancelsleep") b.CancelSleep = value;
        fixtureRowsSet();
        say("ok");
    } else if (verb == "end") {
        uint32_t ms = 0;
        job = hexNumber();
        words >> role >> ms;
        const KRecJobDescriptorStruct id = idOf(job, role);
        ecjcActiveJobDescriptor r = __ecjcFindActiveJobDesc(&id, FALSE, FALSE, "test end");
        if (!r) THROW(ecjcErrorNoActiveJob);
        endLater(r, ms);
        say("ok");
    } else if (verb == "hold" || verb == "release") {
        job = hexNumber();
        words >> role;
        const KRecJobDescriptorStruct id = idOf(job, role);
        if (verb == "hold") {
            if (!__ecjcFindActiveJobDesc(&id, FALSE, FALSE, "test hold")) THROW(ecjcErrorNoActiveJob);
        } else {
            ecjcActiveJobDescriptor r = held(id);
            if (!r) THROW(ecjcErrorNoActiveJob);
            ecjcActiveJobDescDereference(r, "test hold");
        }
        say("ok");
    } else if (verb == "commit") {
        dsdmProtectStart();  // granted once every earlier change is committed
        dsdmProtectComplete();
        say("ok");
    } else if (verb == "logflush") {
        piciLogStop(screen);
        piciLogStart(screen, u"ecjc.log", TRUE);
        say("ok");
    } else if (verb == "listed") {
        job = hexNumber();
        words >> role;
        say(std::string("listed ") + (listed(job, role) ? "1" : "0"));
    } else if (verb == "state") {
        job = hexNumber();
        words >> role;
        ecjcActiveJobDescriptor r = recordOf(job, role);
        if (!r) {
            say("none");
        } else {
            say("state " + std::to_string(r->jobState) + " inst " + std::to_string(r->jobInstance) +
                " deleted " + std::to_string(r->bDescDeleted) + " disc " + std::to_string(r->bDisconnected.load()) +
                " recid " + hex(r->jobRecID) + " nsecs " +
                std::to_string(r->jobHistDescriptor.jobParams.U.test.nSecs) + " job " +
                hex(r->jobHistDescriptor.jobDesc.jobID));
        }
    } else if (verb == "history") {
        job = hexNumber();
        words >> role;
        say(historyOf(job, role));
    } else if (verb == "status") {
        job = hexNumber();
        words >> role;
        const uint32_t code = hexNumber();
        const KRecJobDescriptorStruct id = idOf(job, role);
        say("status " + std::to_string(ecsmtest::statusCount(job ? &id : nullptr, code)));
    } else if (verb == "statusset") {
        job = hexNumber();
        words >> role;
        const uint32_t code = hexNumber();
        const KRecJobDescriptorStruct id = idOf(job, role);
        ecsmStatusSet(&id, code, FALSE);
        say("ok");
    } else if (verb == "running" || verb == "stored") {
        job = hexNumber();
        words >> role;
        const KRecJobDescriptorStruct id = idOf(job, role);
        std::string all;
        for (uint32_t c : verb == "running" ? ecsmtest::runningCodes(&id) : ecsmtest::storedCodes(&id))
            all += (all.empty() ? "" : ";") + hex(c);
        say(verb + " " + all);
    } else if (verb == "calls") {
        std::string all;
        for (const std::string& c : rowCallsTake()) all += (all.empty() ? "" : ";") + c;
        say("calls " + all);
    } else if (verb == "calltime") {
        std::string a, b;
        words >> a >> b;
        say("calltime " + std::to_string(rowCallTime(a + " " + b)));
    } else if (verb == "jobs") {
        ecjc::JobControlLock jc;
        say("jobs " + std::to_string(__ecjcGlobal.activeJobs->size()) + " workers " +
            std::to_string(__ecjcGlobal.workerThreads.load()));
    } else if (verb == "drop") {
        job = hexNumber();
        csHandleClose(sessions.take(job), FALSE);
        say("ok");
    } else {
        return false;
    }
    return true;
}

void startAll() {
    screen = krtest::jobHostStart([] {
        ecsmHostServicesSet({ecjcActiveJobLookup, nullptr});
        fixtureRowsSet();
        ecjcInitialize();
    });
}

void stopAll() { krtest::jobHostStop(screen, sessions, ecjcDeinitialize); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) partner = argv[2];
    return krtest::hostProgramMain(argc, argv, 1, "usage: ecjc_host_server ROOT PARTNER", startAll, serve, stopAll);
}
