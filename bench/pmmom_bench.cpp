// The modified-object manager against a plain ordered queue on one workload.
//
//   pmmom_bench [--objects N] [--smoke]
//
// The workload (default 100,000 objects): a change notification of each
// distinct object into one non-grouped Holdfast store task, then one aging
// scan (past the quiet time) that hands every object to a stub tape queue.
// The objects' transaction-safe points, which make them eligible, are
// reported between the two and not measured.
//
// The peer does the same adds, deletes and walk over a std::deque with a
// std::unordered_set beside it: per object a delete from the other queue
// (a miss) and an add, then a walk that queues and deletes every entry.
//
// Printed: both rates (objects per second of the thread's processor time)
// and, last, the ratio manager / peer with whether it meets the goal (at
// least 0.25). --smoke runs
// 2,000 objects.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/pi/pidt_internal.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/pm/mom/pmmom_internal.h"

namespace {

// The calling thread's processor time: both sides run on this thread, and on
// a loaded machine wall-clock time swings with the other work, this does not.
struct Clock {
    using time_point = double;
    static double now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }
};

std::atomic<uint32_t> ticks{1000};
uint32_t benchTicks() { return ticks.load(); }

std::vector<uint64_t> stubQueue;

double seconds(Clock::time_point since) { return Clock::now() - since; }

double managerRun(uint32_t objects, const std::string& dir) {
    std::filesystem::create_directories(dir + "/etc");
    setenv("KR_ROOT", dir.c_str(), 1);
    kr::rootSet(dir);
    // No terminal watches a run, and the default console port may be
    // another program's.
    piciServerWantedSet(FALSE);
    if (LIBBaseInit() != TRUE) throw std::runtime_error("LIBBaseInit failed");
    _pidtTickSourceSet(benchTicks);
    double elapsed = 0;
    uint32_t code = 0;
    TRY {
        __pmmomGlobal = {};
        __pmmomSettingsRead();
        tmpmInitialize();
        tmpmCreatePolicyParmsStruct parms{};
        parms.TaskID.TaskType = KRtmTaskTypeDS;
        parms.TaskID.U.Holdfast.PolicyID = 1;
        parms.Parameters.jobtype = KRecjcDynamicReplicationType;
        __tmpmPolicySpec spec = tmpmPolicyCreate(&parms, sfHXFileStore, nullptr, nullptr, nullptr, FALSE);
        KRtmTaskID task = &spec->TaskParams.TaskID;
        stubQueue.reserve(objects);
        Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < objects; ++i) __pmmomObjectNotify(nullptr, 1, i, task, vmObjectNotifyTypeDynamic);
        elapsed = seconds(start);
        // The safe points the version manager reports make the objects
        // eligible; they are not part of the measured work.
        for (uint32_t i = 0; i < objects; ++i) pmmomObjectXActionSafe(1, i, task, 1);
        ticks += uint32_t(__pmmomGlobal.DefaultCommitInterval + __pmmomGlobal.ModificationCheckInterval + 10);
        start = Clock::now();
        __pmmomTapeQueuePass(__pmmomNow());
        elapsed += seconds(start);
        if (stubQueue.size() != objects) throw std::runtime_error("not every object was queued");
        tmpmPolicyDestroy(spec, nullptr, nullptr);
        tmpmDeinitialize();
    } CATCH {
        code = CATCH_CODE;
    } END
    // The library's threads stop here: left running, the exit waited for
    // the console's key wait, seconds on end.
    LIBBaseDeinit();
    if (code) throw std::runtime_error("error " + std::to_string(code));
    return elapsed;
}

double peerRun(uint32_t objects) {
    std::deque<uint64_t> pending;
    std::unordered_set<uint64_t> inPending, inAccelerate;
    std::vector<uint64_t> queued;
    queued.reserve(objects);
    const Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < objects; ++i) {
        const uint64_t id = uint64_t(1) | uint64_t(i) << 32;
        inAccelerate.erase(id);
        if (inPending.insert(id).second) pending.push_back(id);
    }
    while (!pending.empty()) {
        queued.push_back(pending.front());
        inPending.erase(pending.front());
        pending.pop_front();
    }
    const double elapsed = seconds(start);
    if (queued.size() != objects) throw std::runtime_error("peer lost objects");
    return elapsed;
}

}  // namespace

// The stub tape queue, in place of tape protection.
void _pmtpObjectQueue(KRtmTaskID, __cmCatalogID id, BOOLEAN, uint32_t) { stubQueue.push_back(__pmmomKey(id)); }
void _pmtpGroupQueue(KRtmTaskID, BOOLEAN) {}
void _pmtpTaskRequestsRemove(KRtmTaskID) {}
void _pmmomSuspectSyncComplete(KRtmTaskID) {}

int main(int argc, char** argv) {
    uint32_t objects = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            objects = 2000;
        } else if (a == "--objects" && i + 1 < argc) {
            objects = uint32_t(std::stoul(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: pmmom_bench [--objects N] [--smoke]\n");
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/pmmom_bench-XXXXXX";
    if (!mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        std::printf("pmmom_bench: %u changed objects into one task, one aging scan\n", objects);
        const double peer = peerRun(objects);
        const double manager = managerRun(objects, base);
        std::filesystem::remove_all(base);
        std::printf("modified-object manager: %.0f objects/s\n", objects / manager);
        std::printf("deque + unordered_set:   %.0f objects/s\n", objects / peer);
        const double ratio = peer / manager;
        std::printf("ratio manager/peer: %.3f (goal at least 0.25): goal %s\n", ratio, ratio >= 0.25 ? "met" : "NOT met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pmmom_bench: %s\n", e.what());
        std::filesystem::remove_all(base);
        return 1;
    }
    return 0;
}
