// Test support, the program side of the job tests (between test hosts,
// tests/support/hostpair.h, and in test builds of the service): the
// sessions this program, as a job's target, opened to start jobs on their
// sources, and a half's record and history. A job's session is let
// go of when the job ends, as the target's job services do, so that the
// partner record is free for the next job's session. jobHostStart and
// jobHostStop bring up and down what job control runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "service/cs/cs.h"
#include "service/cs/csopen.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/am/ecam.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/sm/ecsm.h"

namespace krtest {

// The active record of half `role` of job `job` (null when gone).
inline ecjcActiveJobDescriptor recordOf(uint32_t job, uint32_t role) {
    ecjc::JobControlLock jc;
    for (const auto& r : *__ecjcGlobal.activeJobs) {
        const KRecJobDescriptorStruct& id = r->jobHistDescriptor.jobDesc;
        if (id.jobID == job && id.jobRole == role && !r->bDescDeleted) return r.get();
    }
    return nullptr;
}

// "history S": the state of the newest history record of that half, or
// "history none".
inline std::string historyOf(uint32_t job, uint32_t role) {
    __ecjcJobEnumHandle e = ecjcJobEnumOpen(TRUE);
    KRecjcJobInfoStruct info{};
    std::string found = "none";
    for (BOOLEAN more = ecjcJobEnumFirst(e, &info); more; more = ecjcJobEnumNext(e, &info))
        if (info.jobID.jobID == job && info.jobID.jobRole == role) {
            found = std::to_string(info.jobState);
            break;
        }
    ecjcJobEnumClose(e);
    return "history " + found;
}

// The policies' last-run data (procedures 2019 and 2020) kept in memory,
// for programs whose jobs have no policy record. What is stored shows the
// number of stores in its first word.
class LastRunStandIn {
public:
    static void install() {
        csModuleEntries.KRpsPolicyGetLastRunData_s = get;
        csModuleEntries.KRpsPolicySetLastRunData_s = set;
    }
    static uint32_t stores(uint32_t policy) {
        std::lock_guard lock(mutex());
        return kept()[policy].uint32Value[0];
    }

private:
    static void get(KRcsHandle, uint32_t policy, KRpsLastRunDataStruct* data) {
        std::lock_guard lock(mutex());
        *data = kept()[policy];
    }
    static void set(KRcsHandle, uint32_t policy, const KRpsLastRunDataStruct* data) {
        std::lock_guard lock(mutex());
        KRpsLastRunDataStruct stored = *data;
        stored.uint32Value[0] = kept()[policy].uint32Value[0] + 1;
        kept()[policy] = stored;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<uint32_t, KRpsLastRunDataStruct>& kept() {
        static std::map<uint32_t, KRpsLastRunDataStruct> k;
        return k;
    }
};

class JobSessions {
public:
    // Starts the job of `policy` on the source `source` (this host
    // itself for a job to itself) over a session of its own; its identity.
    KRecJobDescriptorStruct start(const std::u16string& source, const std::u16string& policyName,
                                  const KRpsStorepathMappingTableStruct* map, const KRpsJobParamsStruct& params,
                                  uint32_t policy) {
        const std::u16string self = ecjc::hostName();
        KRcsHandle session = csHandleOpen(source.c_str());
        KRecJobDescriptorStruct id{};
        TRY {
            KRecjcJobStart_c(session, self.c_str(), self.c_str(), policyName.c_str(), nullptr, map, &params, policy, &id);
        } CATCH {
            closeQuietly(session, FALSE);
            THROW_LAST;
        } END
        csHandleMemorySet(session, __csCallerMemoryID_js, ended, reinterpret_cast<void*>(uintptr_t{id.jobID}));
        sessions_[id.jobID] = session;
        return id;
    }
    // Starts a job from this server to `dest` (this server itself when
    // empty) through ecjcJobStart, over a session to it that stays here
    // until the job has ended.
    KRecJobDescriptorStruct startHere(const std::u16string& jobName, KRoqRuleset rules,
                                      KRpsStorepathMappingTable map, const KRpsJobParamsStruct& params,
                                      uint32_t policy, std::u16string dest = u"") {
        const std::u16string self = ecjc::hostName();
        if (dest.empty()) dest = self;
        KRcsHandle session = csHandleOpen(dest.c_str());
        KRecJobDescriptorStruct id{};
        TRY {
            ecjcJobStart(session, self.c_str(), dest.c_str(), dest.c_str(), jobName.c_str(), rules, map, &params, policy,
                         &id);
        } CATCH {
            closeQuietly(session, FALSE);
            THROW_LAST;
        } END
        sessions_[id.jobID] = session;
        return id;
    }
    // Closes the sessions of jobs of which job control holds no half.
    void goneClose() {
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (recordOf(it->first, 0) || recordOf(it->first, 1)) {
                ++it;
                continue;
            }
            closeQuietly(it->second, TRUE);
            it = sessions_.erase(it);
        }
    }
    KRcsHandle at(uint32_t job) const { return sessions_.at(job); }
    // The job's session, no longer kept here.
    KRcsHandle take(uint32_t job) {
        KRcsHandle session = sessions_.at(job);
        sessions_.erase(job);
        return session;
    }
    // Closes the sessions of the jobs that ended (before each request).
    void endedClose() {
        std::vector<uint32_t> jobs;
        {
            std::lock_guard lock(endedMutex());
            jobs.swap(endedJobs());
        }
        for (uint32_t job : jobs) {
            auto it = sessions_.find(job);
            if (it == sessions_.end()) continue;
            closeQuietly(it->second, TRUE);
            sessions_.erase(it);
        }
    }
    void closeAll() {
        for (auto& [job, session] : sessions_) closeQuietly(session, FALSE);
        sessions_.clear();
    }

private:
    static void ended(void* job) {
        std::lock_guard lock(endedMutex());
        endedJobs().push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(job)));
    }
    static std::mutex& endedMutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<uint32_t>& endedJobs() {
        static std::vector<uint32_t> jobs;
        return jobs;
    }
    static void closeQuietly(KRcsHandle session, BOOLEAN noSessionEnd) {
        TRY {
            csHandleClose(session, noSessionEnd);
        } CATCH {
        } END
    }
    std::map<uint32_t, KRcsHandle> sessions_;
};

// Communications with its server, the record database, status and alert
// management, and job control's screen (logged to ecjc.log), with
// `jobControl` (job control and the rows it runs) started last.
inline __piciScreenHandle jobHostStart(const std::function<void()>& jobControl) {
    csInit1();
    dsdmInitialize();
    ecsmInitialize();
    ecamInitialize();
    __piciScreenHandle screen = piciScreenCreate(u"Execution Control - Job Control");
    piciLogStart(screen, u"ecjc.log", TRUE);
    jobControl();
    csInit2();
    return screen;
}

// The reverse, `jobControl` ending job control first.
inline void jobHostStop(__piciScreenHandle screen, JobSessions& sessions, const std::function<void()>& jobControl) {
    jobControl();
    sessions.closeAll();
    csDeInit2();
    ecamDeinitialize();
    ecsmDeinitialize();
    dsdmDeinitialize();
    csDeInit1();
    piciLogStop(screen);
    piciScreenDestroy(screen);
}

}  // namespace krtest
