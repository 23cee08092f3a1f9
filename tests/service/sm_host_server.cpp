// One server of the synchronization tests between two test hosts: the
// communications layer with its ONC RPC server, the queue caches, the task
// manager, the message manager and the synchronization manager, with halves
// of replication jobs made by hand (as job control will make them). Each
// half has a session of its own to the partner, so its batches travel as
// procedure 2046. Stage 1 files one QCache per entry with the number of
// entries asked for; the other stages' work stays out.
//
//   sm_host_server ROOT PARTNER
//
// The test types one line per request on standard input and reads one
// line per answer:
//   source J | target J [nosession]  a half of job J         -> "half J"
//   walk J N E                    N QCaches of E entries, the last marked "last"
//                                 -> "filed J ID..."
//   mirror J E                    a QCache of E entries on a target half -> "mirror ID"
//   send J C O T                  queue one message           -> "queued"
//   batches J C N PER T           N messages of type T for entries 0..N-1 of C,
//                                 sent in batches of PER      -> "flushed"
//   foreign J K C                 a batch of J carrying a message of K's -> "foreign" | "failed CODE"
//   live ID                       -> "live ID 0|1"
//   state                         -> "state SYNCS NOTIFIED ERRORS" (ERRORS: CODE/KRERROR,...)
//   clear                         the figures of "state" back to none -> "clear"
//   quit                          everything down             -> "bye"
#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>

#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csopen.h"
#include "service/cs/csprocs.h"
#include "service/ps/ps.h"
#include "service/sm/sm_test_env.h"
#include "tests/support/hostprogram_main.h"

namespace {

using namespace smtest;

std::string partnerAddress;
std::atomic<uint32_t> entriesPerQCache{2};
std::map<uint32_t, Job> jobs;                                // by job number
std::map<uint32_t, KRruqmQCacheHandle> qcaches;             // by container ID
sfStoreTableStruct storeTable{};

const auto say = krtest::hostSay;
const auto hex = krtest::hostHex;

// Stage 1 as the container processor leaves it.
void fileWithEntries(_smStagePass& pass) {
    for (uint32_t n = 0; n < entriesPerQCache; ++n) entryAdd(pass.QCache, u"f" + kr::u16(std::to_string(n)) + u".txt");
    smContainerQCacheFile(pass);
}

__tmpmPolicySpec specOf(uint32_t job) {
    KRtmTaskIDStruct id = tmtest::idOf(jobs.at(job));
    return tmPolicySpecGet(&id);
}

void start() {
    csInit1();
    pipelineStart(storeTable);
    _smStageWorkSet(_smContainerWalkStage, fileWithEntries);
    for (const char16_t* name : {u"Synchronization Management", u"Message Manager"})
        piciLogStart(piciScreenCreate(name), (std::u16string(name) + u".log").c_str(), FALSE);
    csInit2();
}

void stop() {
    for (auto& [number, job] : jobs) {
        KRtmTaskIDStruct id = tmtest::idOf(job);
        TRY {
            tmCancel(&id);
        } CATCH {
        } END
    }
    pipelineStop();
    // Each half's session, once its task is gone.
    for (auto& [number, job] : jobs) {
        if (job->hcsPartner) {
            TRY {
                csHandleClose(std::exchange(job->hcsPartner, nullptr), FALSE);
            } CATCH {
            } END
        }
    }
    jobs.clear();
    csDeInit2();
    csDeInit1();
}

// One request; false when unknown.
bool serve(const std::string& verb, std::istringstream& words) {
    if (verb == "source" || verb == "target") {
        uint32_t job = 0;
        std::string option;
        words >> job >> option;
        const bool source = verb == "source";
        Job& j = jobs[job] = tmtest::jobMake(KRecjcDynamicReplicationType, source ? TRUE : FALSE, job, 0, sfNTFileStore,
                                             0, kr::u16(partnerAddress).c_str());
        if (option != "nosession") j->hcsPartner = csHandleOpen(kr::u16(partnerAddress).c_str());
        KRtmTaskIDStruct id = tmtest::idOf(j);
        if (source)
            tmSourceStart(&id, j.get(), &callbacks);
        else
            tmDestinationPrepare(&id, j.get(), &callbacks);
        say("half " + std::to_string(job));
    } else if (verb == "walk") {
        uint32_t job = 0, count = 0, entries = 0;
        words >> job >> count >> entries;
        entriesPerQCache = entries;
        __tmpmPolicySpec spec = specOf(job);
        const size_t before = filed(spec).size();
        const uint32_t machine = inet_addr(partnerAddress.c_str());
        for (uint32_t n = 1; n <= count; ++n) {
            _smListEntry* e =
                smListEntryMake(_smContainerWalkStage, n == count ? _smListEntryLast : _smListEntryWork, spec, machine, nullptr, 0);
            gslListInsert(_smGlobals.Stages[_smContainerWalkStage].List, gslPositionEnd, e);
        }
        waitFor([&] { return filed(spec).size() == before + count; }, 10000);
        std::string out = "filed " + std::to_string(job);
        for (KRruqmQCacheHandle q : filed(spec)) {
            qcaches[q->ContainerID] = q;
            out += " " + std::to_string(q->ContainerID);
        }
        say(out);
    } else if (verb == "mirror") {
        uint32_t job = 0, entries = 0;
        words >> job >> entries;
        KRruqmQCacheHandle q = ruqmQCacheCreate(_smQCacheFreeFunc, specOf(job));
        for (uint32_t n = 0; n < entries; ++n) entryAdd(q, u"m" + kr::u16(std::to_string(n)) + u".txt");
        qcaches[q->ContainerID] = q;
        say("mirror " + std::to_string(q->ContainerID));
    } else if (verb == "send") {
        uint32_t job = 0, container = 0, object = 0, type = 0;
        words >> job >> container >> object >> type;
        rummMessageSend(specOf(job), container, object, static_cast<rummMessageType>(type));
        say("queued");
    } else if (verb == "batches") {
        uint32_t job = 0, container = 0, count = 0, per = 1, type = 0;
        words >> job >> container >> count >> per >> type;
        __tmpmPolicySpec spec = specOf(job);
        for (uint32_t object = 0; object < count; ++object) {
            rummMessageSend(spec, container, object, static_cast<rummMessageType>(type));
            if ((object + 1) % per && object + 1 < count) continue;
            __rummMessageQueueFlushNow(spec);
        }
        say("flushed");
    } else if (verb == "foreign") {
        uint32_t job = 0, other = 0, container = 0;
        words >> job >> other >> container;
        const KRtmTaskIDStruct id = tmtest::idOf(jobs.at(job)), otherID = tmtest::idOf(jobs.at(other));
        __gsdaArrayHandle q = gsdaArrayCreate(sizeof(__rummMessageQueueEntryStruct), 4, 4, gsdaMessageBuffer);
        const __rummMessageQueueEntryStruct e{otherID, container, 0, rummMessageContainerUnchanged};
        gsdaRecordAdd(q, gsdaAppend, &e);
        TRY {
            __rummMessageQueueReceive_c(jobs.at(job)->hcsPartner, &id, q);
        } CATCH {
            gsdaArrayDestroy(q);
            THROW_LAST;
        } END
        gsdaArrayDestroy(q);
        say("foreign");
    } else if (verb == "live") {
        uint32_t container = 0;
        words >> container;
        say("live " + std::to_string(container) + (ruqmQCacheIsLive(qcaches[container]) ? " 1" : " 0"));
    } else if (verb == "state") {
        std::string errors;
        {
            std::lock_guard lock(reports.Mutex);
            for (auto& [code, kr] : reports.Errors) errors += (errors.empty() ? "" : ",") + hex(code) + "/" + hex(kr);
        }
        say("state " + std::to_string(reports.syncs()) + " " + std::to_string(syncCompleteNotified.load()) + " " +
            (errors.empty() ? "-" : errors));
    } else if (verb == "clear") {
        reports.clear();
        syncCompleteNotified = 0;
        say("clear");
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) partnerAddress = argv[2];
    return krtest::hostProgramMain(argc, argv, 1, "usage: sm_host_server ROOT PARTNER", start, serve, stop);
}
