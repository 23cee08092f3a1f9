// Test support of the synchronization pipeline: the base library, the
// queue caches, the task manager, the message manager and the
// synchronization manager started under a fresh root; tasks made from job
// records (a job from SOURCE to SOURCE has both halves here); what the
// jobs heard; the screens' lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/pi/pici.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imseam.h"
#include "service/ru/rumm_internal.h"
#include "service/sm/sm_internal.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tm_test_env.h"
#include "service/tm/tmpeer.h"
#include "tests/support/krbase_env.h"

std::vector<std::pair<__pitThreadId, std::u16string>> _pitThreadListGet();

namespace smtest {

using tmtest::Job;

// What the jobs' callbacks received.
struct JobReports {
    std::mutex Mutex;
    std::vector<std::pair<uint32_t, uint32_t>> Errors;  // code, KRError
    uint32_t SyncCompleted = 0;

    uint32_t errors(uint32_t code) {
        std::lock_guard lock(Mutex);
        uint32_t n = 0;
        for (auto& e : Errors) n += e.first == code;
        return n;
    }
    uint32_t krError(uint32_t code) {
        std::lock_guard lock(Mutex);
        for (auto& e : Errors)
            if (e.first == code) return e.second;
        return 0;
    }
    uint32_t syncs() {
        std::lock_guard lock(Mutex);
        return SyncCompleted;
    }
    void clear() {
        std::lock_guard lock(Mutex);
        Errors.clear();
        SyncCompleted = 0;
    }
};
inline JobReports reports;

inline void jobError(KRtmTaskID, uint32_t code, __gseaInfo* info) {
    uint32_t kr = 0;
    if (const void* v = gseaInfoFieldIDGet(info, TRUE, KRgseaKRError)) std::memcpy(&kr, v, sizeof kr);
    std::lock_guard lock(reports.Mutex);
    reports.Errors.emplace_back(code, kr);
}
inline void jobComplete(KRtmTaskID) {}
inline void jobSync(KRtmTaskID, const uint8_t*) {
    std::lock_guard lock(reports.Mutex);
    ++reports.SyncCompleted;
}
inline const ecjfCallbackTable callbacks{jobComplete, jobSync, jobError};

// The store's SynchronizationCompleteNotify, counted.
inline std::atomic<uint32_t> syncCompleteNotified{0};
inline void syncCompleteNotify(sfPolicySpec) { ++syncCompleteNotified; }

template <class F>
bool waitFor(F condition, int milliseconds = 5000) {
    for (int i = 0; i < milliseconds / 10 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

using krtest::thrownBy;

// The store, the queue caches, the task manager, the message manager and
// the synchronization manager started in their order under the running
// base library, with the store's SynchronizationCompleteNotify counted
// (`table` holds the store table meanwhile). The stages' own work stays
// out unless a test puts it in: most tests queue bare entries to watch the
// lists and their threads.
inline void pipelineStart(sfStoreTableStruct& table) {
    reports.clear();
    syncCompleteNotified = 0;
    ssscInitialize();
    ruqmInitialize();
    imSeamReset();
    tmpmInitialize();
    rummInitialize();
    smInit();
    for (uint32_t s = 1; s < _smMaxStagePlusOne; ++s) _smStageWorkSet(s, nullptr);
    _smContainerWalkBodySet(nullptr);
    tmInitialize();
    table = *sfStoreTableGet(sfNTFileStore);
    table.SynchronizationCompleteNotify = syncCompleteNotify;
    sfStoreTableSet(sfNTFileStore, &table);
}

// Everything pipelineStart started, down in reverse, and the test hooks
// back to none.
inline void pipelineStop() {
    tmDeinitialize();
    smDeinit();
    rummDeinitialize();
    rummHandlersSet(nullptr);
    rummSendHookSet(nullptr);
    for (uint32_t s = 1; s < _smMaxStagePlusOne; ++s) _smStageWorkSet(s, nullptr);
    _smContainerWalkBodySet(nullptr);
    smCommHooksSet(nullptr);
    tmpmDeinitialize();
    ruqmDeinitialize();
    sfStoreTableSet(sfNTFileStore, nullptr);
    ssscDeinitialize();
}

// The QCaches filed in the task's list, in its order.
inline std::vector<KRruqmQCacheHandle> filed(__tmpmPolicySpec spec) {
    std::vector<KRruqmQCacheHandle> out;
    _smPolicySpecMemory* m = smMemoryOf(spec);
    pismMutexGuard guard(m->QCacheMutex);
    for (void* r = gslListGetAbsolute(m->QCacheList, 0, FALSE); r; r = gslListGetRelative(m->QCacheList, r, gslListRecordNext)) {
        KRruqmQCacheHandle q;
        std::memcpy(&q, r, sizeof q);
        out.push_back(q);
    }
    return out;
}

class SyncTest : public KrBaseTest {
protected:
    std::string settings() override {
        return "[Synchronization Management]\nThreadTestDelayTime=5\nContainerProcessorThreadsPerProcessor=0\n"
               "ContainerAnalysisThreadsPerProcessor=0\nObjectAnalysisThreadsPerProcessor=0\n"
               "ObjectToRegionThreadsPerProcessor=0\nRegionAnalysisThreadsPerProcessor=0\n" +
               syncSettings() + "[Message Manager]\nMax Message Time=1\n" + messageSettings() + "[QCache Management]\n" +
               qcacheSettings();
    }
    virtual std::string syncSettings() { return ""; }
    virtual std::string messageSettings() { return ""; }
    virtual std::string qcacheSettings() { return ""; }

    void SetUp() override {
        KrBaseTest::SetUp();
        // The jobs are made by job control, their statuses go to the log.
        jobControl_ = std::make_unique<ecjctest::JobControl>(root());
        pipelineStart(table_);
        for (const char16_t* name : {u"Synchronization Management", u"Message Manager"}) {
            __piciScreenHandle s = piciScreenCreate(name);
            piciLogStart(s, (std::u16string(name) + u".log").c_str(), FALSE);
            logged_.push_back(s);
        }
    }
    void TearDown() override {
        for (auto& id : tasks_) {
            TRY {
                tmCancel(&id);
            } CATCH {
            } END
        }
        tasks_.clear();
        for (__piciScreenHandle s : logged_) piciLogStop(s);
        logged_.clear();
        pipelineStop();
        jobs_.clear();
        jobControl_.reset();
        imSeamReset();
        piciVolumeLevelSet(1);
        KrBaseTest::TearDown();
    }

    // A started source half (tmSourceStart) or a prepared destination half
    // of job `jobID`; destName "SOURCE" makes a self-replicating job.
    __tmpmPolicySpec start(uint32_t jobID, bool source, const char16_t* destName = u"TARGET", uint32_t flags = 0) {
        jobs_.push_back(tmtest::jobCreate(KRecjcDynamicReplicationType, source ? TRUE : FALSE, jobID, 0, sfNTFileStore, flags, destName));
        ecjctest::Record& job = jobs_.back();
        KRtmTaskIDStruct id = tmtest::idOf(job);
        if (source)
            tmSourceStart(&id, job.get(), &callbacks);
        else
            tmDestinationPrepare(&id, job.get(), &callbacks);
        tasks_.push_back(id);
        return tmPolicySpecGet(&id);
    }

    // A screen's lines since the test began.
    std::string screen(const std::string& name) const {
        std::ifstream in(root() + "/log/" + name + ".log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    static size_t threadsNamed(const std::u16string& name) {
        size_t n = 0;
        for (auto& t : _pitThreadListGet()) n += t.second == name;
        return n;
    }
    // The screen of that name, or null.
    static __piciScreenHandle screenNamed(const char16_t* name) {
        __piciScreenHandle h = nullptr;
        thrownBy([&] { h = piciScreenGet(name); });
        return h;
    }
    // Runs a command on the "Default Output" screen; what it printed.
    static std::string command(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args = {}) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { cpStandInRun(name, args); }), 0u) << kr::toOs(std::u16string(name));
        return capture.text();
    }

private:
    std::vector<KRtmTaskIDStruct> tasks_;
    std::unique_ptr<ecjctest::JobControl> jobControl_;
    std::vector<ecjctest::Record> jobs_;
    std::vector<__piciScreenHandle> logged_;
    sfStoreTableStruct table_{};
};

// A find result with `name` as its long name, in a new QCache entry.
inline uint32_t entryAdd(KRruqmQCacheHandle q, const std::u16string& name, uint64_t size = 100) {
    const uint32_t id = gsdaRecordCountGet(q->Index);
    const uint16_t chars = static_cast<uint16_t>(name.size() + 1);
    auto* r = static_cast<sfFindResults*>(ruqmQCacheEntryAllocate(q, static_cast<uint32_t>(sfFindResultsSize(chars))));
    std::memset(r, 0, sfFindResultsSize(chars));
    r->Size = size;
    r->LongName.Type = NTLeafName;
    r->LongName.NameLength = chars;
    r->LongName.MaximumLength = chars;
    std::memcpy(r->LongName.Name, name.c_str(), 2 * chars);
    return id;
}

}  // namespace smtest
