// Tape protection on the two servers of tests/e2e/pair.sh: the target is
// a storage server with a simulated tape library, and the source's folder
// is protected by a dynamic-replication policy into its Holdfast store.
// A file written through the source's mount reaches the store, then tape:
// its newest instance in the target's catalog gets an on-line tape
// location (vm\ScanObjectOpen and vm\ScanNextSL on the target's console)
// and the tape image's BytesWritten grows; the file changed again gets a
// second tape copy.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/e2e/tapepair.h"
#include "tests/e2e/tree.h"
#include "tests/support/krbase_env.h"

namespace {

using e2e::within;
using krtest::has;

using e2etree::randomBytes;

class TapePair : public e2e::PairTest {
protected:
    void SetUp() override {
        pairUp("tapee2e", e2e::kTapeSettings, e2e::tapeLibrary());
        if (!pairIsUp()) return;
        jobs_ = pair_->watch("SRC", "Execution Control - Job Control");
        ASSERT_TRUE(jobs_) << "the source's job-control screen cannot be watched";
        pair_->dst->ok("ms\\QueueScreen 1 0 1");
        for (const char* screen : {"pmmomDebugScreen", "pmTapeProtectionDebugScreen", "msErrorScreen", "msInfoScreen",
                                   "msQueueScreen"})
            screens_.emplace_back(screen, pair_->watch("DST", screen));
        pair_->dst->ok("DECLARE s : __vmviScanHandle");
    }

    // The policy into the Holdfast store, run now; returns once the
    // source has heard that the target's synchronization is complete.
    void protectedInStep() {
        std::string said;
        const uint32_t policy = pair_->protect("--store holdfast --schedule off", &said);
        ASSERT_NE(policy, 0u) << said;
        pair_->runNow(policy);
        ASSERT_TRUE(jobs_->waitFor("dest synch complete event set", 120000)) << jobs_->text();
    }

    // The on-line tape copies of each of the file's instances in the
    // target's catalog, newest first, as the console shows them; what it
    // showed in `shown`.
    std::vector<int> tapeCopies(const std::string& name, std::string* shown) {
        krtest::Console& dst = *pair_->dst;
        const std::string path = "\\\\\\\\" + pair_->env("SRC_HOST") + "\\\\C:\\\\prot\\\\" + name;
        std::vector<int> copies;
        *shown = dst.type("s = vm\\ScanObjectOpen \"" + path + "\"");
        if (has(*shown, "TESTvmScanObjectOpen")) return copies;
        // The scan takes its first instance when its data is first asked for.
        *shown += dst.type("vm\\ScanObjectDataGet s");
        for (int instance = 0; instance < 20; ++instance) {
            int n = 0;
            for (int l = 0; l < 20; ++l) {
                const std::string sl = dst.type("vm\\ScanNextSL s");
                *shown += sl;
                if (!has(sl, "Type: ")) break;
                if (has(sl, "Type: vmStorageLocationOnlineTape")) ++n;
            }
            copies.push_back(n);
            const std::string prior = dst.type("vm\\InstancePrior s");
            *shown += prior;
            if (has(prior, "Unused return: 0x0 (0)") || has(prior, "**")) break;
        }
        dst.type("vm\\ScanClose s");
        return copies;
    }
    // The newest instance has an on-line tape copy, and `instances`
    // instances have one.
    bool onTape(const std::string& name, int instances, std::string* shown) {
        const std::vector<int> copies = tapeCopies(name, shown);
        int taped = 0;
        for (int n : copies) taped += n > 0;
        return !copies.empty() && copies.front() > 0 && taped >= instances;
    }
    // The tape images' BytesWritten (KB) summed, as the simulated library
    // keeps them in the target's DUREDER.INI.
    long bytesWritten() {
        std::istringstream ini(e2e::readAll(pair_->env("DST_ROOT") + "/etc/DUREDER.INI"));
        long total = 0;
        for (std::string line; std::getline(ini, line);)
            if (line.starts_with("BytesWritten=")) total += std::strtol(line.c_str() + 13, nullptr, 10);
        return total;
    }

    // What the target's tape screens showed, for a failure's message.
    std::string shownOnTheTarget() {
        std::string out;
        for (auto& [name, watch] : screens_) out += "== " + name + "\n" + (watch ? watch->text() : "(not watched)\n");
        return out;
    }

    std::unique_ptr<krtest::ScreenWatch> jobs_;
    std::vector<std::pair<std::string, std::unique_ptr<krtest::ScreenWatch>>> screens_;
};

// The console's scan holds the instance's catalog record while the tape
// completion of the second copy writes it: the scan's step to the older
// instance must not wait behind that writer.
TEST_F(TapePair, AFileWrittenThroughTheMountReachesTapeAndAChangeGetsASecondCopy) {
    const std::string file = prot_ + "/taped.bin";
    std::ofstream(file, std::ios::binary) << randomBytes(300000, 59);
    ASSERT_NO_FATAL_FAILURE(protectedInStep());

    std::string shown;
    ASSERT_TRUE(within(60, [&] { return onTape("taped.bin", 1, &shown); }, 1000)) << shown << shownOnTheTarget();
    const long first = bytesWritten();
    EXPECT_GT(first, 300000 / 1024) << e2e::readAll(pair_->env("DST_ROOT") + "/etc/DUREDER.INI");

    std::ofstream(file, std::ios::binary) << randomBytes(200000, 60);
    EXPECT_TRUE(within(60, [&] { return onTape("taped.bin", 2, &shown); }, 1000)) << shown << shownOnTheTarget();
    EXPECT_TRUE(within(30, [&] { return bytesWritten() >= first + 200000 / 1024; }, 500))
        << e2e::readAll(pair_->env("DST_ROOT") + "/etc/DUREDER.INI");
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
