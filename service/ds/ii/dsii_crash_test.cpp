// Key indexes after a crash: the file layer undoes every change of the
// unfinished transaction, in-process (the layer's state dropped) and in a
// worker process killed in the middle of the layer's I/O.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "service/ds/ii/dsii_test_support.h"

using krtest::thrownBy;
using namespace dsiitest;

namespace {

// What a transaction does to a committed index before the process dies.
struct CrashCase {
    const char* name;
    uint32_t hashMask;  // 3 leaves four hash values: the table rebuilds
    bool closeAndDelete;
};

const CrashCase kCrashes[] = {
    {"adds, deletes, splits and merges", 0xFFFFFFFFu, false},
    {"rebuild with doubled buckets", 3, false},
    {"index deleted", 0xFFFFFFFFu, true},
};

TEST_F(Dsii, CrashUndoesEveryChangeSinceTheCommit) {
    constexpr uint32_t committed = 200, later = 600;
    for (const CrashCase& c : kCrashes) {
        SCOPED_TRACE(c.name);
        gshHashMaskSet(c.hashMask);
        std::u16string file = path(std::string("crash") + std::to_string(&c - kCrashes) + ".DSS000");
        __dsiiHandle h = dsiiCreate(file.c_str(), dsiiKeyCHARPZ, 32);
        for (uint32_t i = 0; i < committed; ++i) dsiiKeyAdd(h, keyOf(dsiiKeyCHARPZ, i).address(), i + 1);
        dsiiFlush(h);
        dsfjCommit();
        const std::string before = slurp(kr::toOs(file));
        const uint16_t perBucket = h->HashHandle->HashInfo.KeysPerBucket;

        std::vector<__dsiiHandle> open;
        if (c.closeAndDelete) {
            dsiiClose(h);
            dsiiDelete(file.c_str());
            EXPECT_FALSE(exists(file));
        } else {
            for (uint32_t i = committed; i < committed + later; ++i)
                dsiiKeyAdd(h, keyOf(dsiiKeyCHARPZ, i).address(), i + 1);
            for (uint32_t i = 0; i < committed; i += 2) dsiiKeyDelete(h, keyOf(dsiiKeyCHARPZ, i).address());
            dsiiFlush(h);
            if (c.hashMask == 3) {
                EXPECT_GT(h->HashHandle->HashInfo.KeysPerBucket, perBucket);
            }
            // Closed, so that its writes, which wait for the journal's sync
            // until then, are in the file when the process dies.
            dsiiClose(h);
            EXPECT_NE(slurp(kr::toOs(file)), before) << "the changes reached the file";
        }
        // An index created in the same transaction is gone after the undo.
        std::u16string fresh = path("fresh.DSS001");
        open.push_back(dsiiCreate(fresh.c_str(), dsiiKeyUINT32, 4));
        crash(open);

        EXPECT_FALSE(exists(fresh));
        EXPECT_EQ(slurp(kr::toOs(file)), before);
        h = dsiiOpen(file.c_str());
        EXPECT_EQ(h->HashHandle->HashInfo.TotalKeys, committed);
        for (uint32_t i = 0; i < committed + later; ++i) {
            Key k = keyOf(dsiiKeyCHARPZ, i);
            if (i < committed) {
                ASSERT_EQ(dsiiKeyLocate(h, k.address()), i + 1) << i;
            } else {
                ASSERT_EQ(thrownBy([&] { dsiiKeyLocate(h, k.address()); }), dsiiErrorKeyMissing) << i;
            }
        }
        dsiiClose(h);
        dsfjCommit();
    }
    // Without the file layer an index cannot be opened.
    dsfjDeinitialize();
    EXPECT_EQ(thrownBy([&] { dsiiOpen(path("crash0.DSS000").c_str()); }), dsErrorFJFailure);
    layerStart();
}

struct WorkerRun {
    bool killed = false;
    int exitCode = -1;
    std::string out;
};

// Runs dsii_crashworker on `runRoot`; bounded: a worker that hangs is
// killed after two minutes.
WorkerRun workerRun(const std::string& runRoot, uint32_t mask, uint64_t killAt) {
    WorkerRun r;
    int fds[2];
    if (::pipe(fds) != 0) return r;
    const std::string maskText = std::to_string(mask), killText = std::to_string(killAt);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(DSII_CRASHWORKER_PATH, DSII_CRASHWORKER_PATH, runRoot.c_str(), maskText.c_str(), killText.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[256];
    bool ended = false;  // its output ended: it is exiting or dead
    for (int waited = 0; pid > 0 && waited < 120;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) {
            ++waited;
            continue;
        }
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        r.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (pid <= 0) return r;
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended) return r;
    r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The worker commits 200 keys, then changes the index and dies at one of
// the file layer's changing I/O calls (inside write groups, journal
// writes, the copy of a rebuild, syncs), or after its last flush. The
// next start must show the index exactly as committed.
TEST_F(Dsii, KilledProcessLeavesTheCommittedIndex) {
    dsfjDeinitialize();
    int run = 0;
    for (uint32_t mask : {0xFFFFFFFFu, 3u}) {
        SCOPED_TRACE(mask);
        auto fresh = [&] {
            std::string r = root() + "/run" + std::to_string(run++);
            std::filesystem::create_directories(r + "/etc");
            std::filesystem::create_directories(r + "/data");
            krtest::writeFile(r + "/etc/QBSVC.INI", settings());
            return r;
        };
        std::string first = fresh();
        WorkerRun whole = workerRun(first, mask, 0);
        ASSERT_EQ(whole.exitCode, 0) << whole.out;
        const size_t at = whole.out.rfind("io ");
        ASSERT_NE(at, std::string::npos) << whole.out;
        const uint64_t calls = std::stoull(whole.out.substr(at + 3));
        ASSERT_GT(calls, 3u);
        // 0: no kill, the process ends after its last flush. Sixteen points
        // spread over the calls, or every call when there are fewer.
        std::set<uint64_t> points = {0, 1, 2, 3, calls - 1};
        const uint64_t step = std::max<uint64_t>(1, calls / 16);
        for (uint64_t p = step; p < calls; p += step) points.insert(p);
        for (uint64_t point : points) {
            SCOPED_TRACE(point);
            std::string r = point == 0 ? first : fresh();
            if (point != 0) {
                // The bucket cache evicts by time, so the count of calls
                // may differ by a few between runs: a worker that ends
                // before its point has died after its last flush instead.
                WorkerRun killed = workerRun(r, mask, point);
                ASSERT_TRUE(killed.killed || killed.exitCode == 0) << killed.out;
            }
            dsfjInitializeAt({kr::fromOs(r + "/journal"), {kr::fromOs(r + "/data")}});
            gshHashMaskSet(mask);
            __dsiiHandle h = dsiiOpen(kr::fromOs(r + "/data/idx.DSS000").c_str());
            EXPECT_EQ(h->HashHandle->HashInfo.TotalKeys, 200u);
            for (uint32_t i = 0; i < 800; i += (i < 200 ? 1 : 37)) {
                Key k = keyOf(dsiiKeyCHARPZ, i);
                if (i < 200) {
                    EXPECT_EQ(dsiiKeyLocate(h, k.address()), i + 1) << i;
                } else {
                    EXPECT_EQ(thrownBy([&] { dsiiKeyLocate(h, k.address()); }), dsiiErrorKeyMissing) << i;
                }
            }
            dsiiClose(h);
            gshHashMaskSet(0xFFFFFFFFu);
            dsfjDeinitialize();
        }
    }
    layerStart();
}

}  // namespace
