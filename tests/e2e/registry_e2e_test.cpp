// The registry's roads between the two servers of tests/e2e/pair.sh.
// Through the Holdfast store: a registry policy of the target sends the
// source's hives into the target's Holdfast store; the source's key then
// changes; a registry restore started as an administrator does
// (KRtiJobRun, job type 11) brings the stored hives back to the source,
// which schedules them to replace their keys at its next start
// ("hive.krreg.pending" beside the machine hive); and the next start puts
// the stored key back. In test mode: a registry replication's halves
// take the operator's directives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;
using e2e::within;
using krtest::has;

// One pending replacement of the list beside a hive.
struct Pending {
    std::string key, newFile, oldFile;
};

// The list's entries; empty when there is no list or it is not one.
std::vector<Pending> pendingList(const std::string& file) {
    std::istringstream in(e2e::readAll(file));
    std::string magic;
    std::vector<Pending> list;
    if (!std::getline(in, magic) || magic != "KRREG-PENDING 1") return list;
    for (Pending p; std::getline(in, p.key) && std::getline(in, p.newFile) && std::getline(in, p.oldFile);)
        list.push_back(p);
    return list;
}

class RegistryPair : public e2e::PairTest {
protected:
    // Settings both services add to their own.
    virtual std::string settings() { return ""; }
    void SetUp() override {
        pairUp("registrye2e", settings());
        if (!pairIsUp()) return;
        srcJobs_ = pair_->watch("SRC", "Execution Control - Job Control");
        dstJobs_ = pair_->watch("DST", "Execution Control - Job Control");
        restores_ = pair_->watch("DST", "Restore Manager");
        ASSERT_TRUE(srcJobs_ && dstJobs_ && restores_) << "the screens cannot be watched";
    }
    // The job-control screens of both services and the target's restore
    // manager since the test began.
    std::string screens() {
        return "--- source:\n" + (srcJobs_ ? srcJobs_->text() : "") + "\n--- target:\n" +
               (dstJobs_ ? dstJobs_->text() : "") + "\n--- target's restores:\n" + (restores_ ? restores_->text() : "");
    }
    // krreg on the source's root: its output and exit status.
    krtest::Shell krreg(const std::string& arguments) {
        return krtest::shell(krtest::shellQuoted(KR_KRREG) + " --root " +
                             krtest::shellQuoted(pair_->env("SRC_ROOT")) + " " + arguments);
    }

    std::unique_ptr<krtest::ScreenWatch> srcJobs_, dstJobs_, restores_;
};

TEST_F(RegistryPair, ARegistryRestoreFromTheHoldfastStoreReplacesTheKeysAtTheNextStart) {
    const std::string key = krtest::shellQuoted("Software\\Vendor");
    ASSERT_EQ(krreg("set " + key + " Colour sz blue").status, 0);
    std::string said;
    const uint32_t policy = pair_->protect("--type registry --store holdfast --schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    pair_->runNow(policy);
    ASSERT_TRUE(srcJobs_->waitFor("regp: Job has completed", 120000)) << screens();
    pair_->unsched(policy);

    // The key changes after its hive was stored.
    ASSERT_EQ(krreg("set " + key + " Colour sz red").status, 0);
    const std::string pending = pair_->env("SRC_ROOT") + "/registry/hive.krreg.pending";
    ASSERT_FALSE(fs::exists(pending));

    const std::string run = admin("regjobrun regrestore " + pair_->env("SRC_HOST") + " latest -");
    ASSERT_TRUE(has(run, "regjobrun 0x00000000")) << run;
    // The answer to the run can come before the job is listed; its history
    // entry says when it has ended.
    const std::regex ended("\njob [0-9a-f-]+ state 12 Completed type 11 RegistryRestore started [^\n]* name regrestore\n");
    std::string history;
    ASSERT_TRUE(within(120, [&] { return std::regex_search(history = admin("jobenum history") + "\n", ended); }, 500))
        << history << screens();

    // Every machine key the policy saved waits for the next start, in a
    // restored file that holds the key as it was stored.
    const std::vector<Pending> list = pendingList(pending);
    ASSERT_FALSE(list.empty()) << e2e::readAll(pending) << screens();
    const Pending* software = nullptr;
    for (const Pending& p : list)
        if (p.key == "Software") software = &p;
    ASSERT_NE(software, nullptr) << e2e::readAll(pending);
    EXPECT_TRUE(has(e2e::readAll(software->newFile), "blue")) << software->newFile;
    // Not before the next start.
    EXPECT_TRUE(has(krreg("get " + key + " Colour").out, "red"));

    srcJobs_.reset();
    dstJobs_.reset();
    restores_.reset();
    const krtest::Shell restarted = pair_->restartSource();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    EXPECT_TRUE(has(krreg("get " + key + " Colour").out, "blue")) << krreg("get " + key + " Colour").out;
    EXPECT_TRUE(pendingList(pending).empty()) << e2e::readAll(pending);
}

// Both services in test mode: a job's halves run no task, and an operator
// takes the job through its steps with ec\TestJobInject on each console.
class RegistryTestModePair : public RegistryPair {
protected:
    std::string settings() override { return "[Execution Control]\nTestMode=1\n"; }
};

// A registry replication refuses the sync directive on either half and
// takes the destination's completion before any sync; the completion is
// held until the sync comes, so the job runs on until its policy is
// unscheduled.
TEST_F(RegistryTestModePair, ARegistryReplicationRefusesTheSyncAndTakesAnEarlyCompletion) {
    std::string said;
    const uint32_t policy = pair_->protect("--type registry --schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    pair_->runNow(policy);
    krtest::Console& src = *pair_->src;
    krtest::Console& dst = *pair_->dst;
    std::smatch half;
    std::string halves;
    ASSERT_TRUE(within(60, [&] {
        halves = activeJobs(src);
        return std::regex_search(halves, half, std::regex("([0-9]+)-Src\\s+protect\\s"));
    }, 500)) << halves << screens();
    const std::string job = half[1].str();
    ASSERT_TRUE(within(60, [&] { return has(activeJobs(dst), job + "-Dest"); }, 500)) << activeJobs(dst);
    for (auto [console, role] : {std::pair{&src, "1"}, std::pair{&dst, "0"}}) {
        const std::string refused = console->type("ec\\TestJobInject " + job + " " + role + " 5");
        EXPECT_TRUE(has(refused, "*** Directive not supported for replication job type.")) << role << "\n" << refused;
    }
    const std::string early = dst.type("ec\\TestJobInject " + job + " 0 4");
    EXPECT_TRUE(has(early, "Directive successfully injected for specified job.")) << early;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(has(srcJobs_->text(), "regp: Job has completed")) << srcJobs_->text();
    EXPECT_TRUE(has(activeJobs(src), job + "-Src")) << activeJobs(src);
    pair_->unsched(policy);
    EXPECT_TRUE(noActiveJob(src)) << activeJobs(src);
    EXPECT_TRUE(noActiveJob(dst)) << activeJobs(dst);
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
