// Job types between the two servers of tests/e2e/pair.sh in job control's
// test mode: a job's halves run no task, and the operator takes them
// through their steps with ec\TestJobInject on each console. And a
// policy's job with real tasks under a stop of its source.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "tests/e2e/pairtest.h"

namespace {

using e2e::within;
using krtest::has;

constexpr const char* kInjected = "Directive successfully injected for specified job.";

class TestModePair : public e2e::PairTest {
protected:
    void SetUp() override {
        pairUp("jobse2e", "[Execution Control]\nTestMode=1\n");
        if (!pairIsUp()) return;
        srcJobs_ = pair_->watch("SRC", "Execution Control - Job Control");
        dstJobs_ = pair_->watch("DST", "Execution Control - Job Control");
        ASSERT_TRUE(srcJobs_ && dstJobs_) << "the job-control screens cannot be watched";
    }
    std::string screens() {
        return "--- source:\n" + (srcJobs_ ? srcJobs_->text() : "") + "\n--- target:\n" +
               (dstJobs_ ? dstJobs_->text() : "");
    }
    // A directive to the half (role 1: source, 0: destination) of job
    // `job` (its number in hex) that the console's service holds.
    static std::string inject(krtest::Console& c, const std::string& job, int role, int directive) {
        return c.type("ec\\TestJobInject 0x" + job + " " + std::to_string(role) + " " + std::to_string(directive));
    }
    // Waits (60 s at most) until the side lists the half of job `job` in
    // `role` ("Src" or "Dest") named `name`, of `type`, in state Running.
    static bool running(krtest::Console& c, const std::string& job, const char* role, const std::string& name,
                        int type, std::string* listed) {
        const std::regex half(job + "-" + role + "\\s+" + name + "\\s+- Type:" + std::to_string(type) + "\\s+State:2\\s");
        return within(60, [&] { return std::regex_search(*listed = activeJobs(c), half); }, 500);
    }

    std::unique_ptr<krtest::ScreenWatch> srcJobs_, dstJobs_;
};

// An import's two halves, started either way an import with a partner
// starts: by a policy of the target, whose job services ask the source to
// start the job with the target as its destination (the destination's
// start then runs while the target's own call to the source waits for
// it), or as an administrator's direct job on the target with its other
// half on the source host. The destination half's start answers; both
// halves run; the destination refuses what an import cannot take and
// records a continuable error; the source's completion ends both.
TEST_F(TestModePair, AnImportsTwoHalvesStartRunAndEndTogether) {
    struct Road {
        const char* what;
        bool policy;  // else a direct job
    };
    for (const Road road : {Road{"policy of the target", true}, Road{"direct job of the target", false}}) {
        SCOPED_TRACE(road.what);
        const std::string side = road.policy ? "src" : "dst";
        const std::string name = road.policy ? "protect" : "import";
        uint32_t policy = 0;
        if (road.policy) {
            std::string said;
            policy = pair_->protect("--type import --schedule off", &said);
            ASSERT_NE(policy, 0u) << said;
            pair_->runNow(policy);
        } else {
            const std::string run = admin("importrun import " + pair_->env("SRC_HOST") + " 9");
            ASSERT_TRUE(has(run, "importrun 0x00000000")) << run << screens();
        }
        // The consoles of the sides holding the source and the destination
        // half (the protect opens them again).
        krtest::Console& source = road.policy ? *pair_->src : *pair_->dst;
        krtest::Console& dest = road.policy ? *pair_->dst : *pair_->src;
        std::string listed;
        std::smatch m;
        ASSERT_TRUE(within(60, [&] {
            listed = activeJobs(source);
            return std::regex_search(listed, m,
                                     std::regex("([0-9a-f]+)-Src\\s+" + name + "\\s+- Type:8\\s+State:2\\s"));
        }, 500)) << listed << screens();
        const std::string job = m[1].str();
        ASSERT_TRUE(running(dest, job, "Dest", name, 8, &listed)) << listed << screens();
        // The start has ended once the source confirmed it (the destination
        // half says Running from its own start on).
        krtest::ScreenWatch& sourceJobs = road.policy ? *srcJobs_ : *dstJobs_;
        ASSERT_TRUE(sourceJobs.waitFor("Leaving __ecjcJobStart - " + job + "-Src", 60000)) << screens();

        EXPECT_TRUE(has(inject(dest, job, 0, 2), "*** Import jobs do not support connection lost conditions."));
        EXPECT_TRUE(has(inject(dest, job, 0, 5), "*** Directive not supported for import job type."));
        EXPECT_TRUE(has(inject(dest, job, 0, 1), kInjected));
        EXPECT_TRUE(has(inject(source, job, 1, 4), kInjected));
        EXPECT_TRUE(noActiveJob(source)) << activeJobs(source) << screens();
        EXPECT_TRUE(noActiveJob(dest)) << activeJobs(dest) << screens();
        if (policy) pair_->unsched(policy);

        // The source half's log: started, the destination's continuable
        // error, complete.
        std::string history;
        const std::regex ended("\njob ([0-9a-f]+-[0-9a-f]+-" + job + "-1) state 12 Completed type 8 Import started [^\n]* name " + name + "\n");
        ASSERT_TRUE(within(60, [&] {
            history = pair_->admin(side, "jobenum history").out + "\n";
            return std::regex_search(history, m, ended);
        }, 500)) << history << screens();
        const std::string codes = pair_->admin(side, "statuscodes " + m[1].str()).out;
        EXPECT_TRUE(has(codes, "status 0x90242106")) << codes;
        EXPECT_TRUE(has(codes, "status 0x9024212A")) << codes;
        EXPECT_TRUE(has(codes, "status 0x90242107")) << codes;
        EXPECT_FALSE(has(codes, "status 0x9024210D")) << codes;
    }
}

// A policy's dynamic job running with real tasks when the source's service
// is stopped (SIGTERM): the stop cancels the job across its session before
// any session goes (the source's registration with the target among
// them), so both halves end Canceled, the target's not Disconnected, and
// the source's event log tells of a cancel, not of a lost partner.
class PolicyJobPair : public e2e::PairTest {
protected:
    void SetUp() override { pairUp("jobstop"); }
};

TEST_F(PolicyJobPair, AStoppedSourceCancelsBothHalvesFirst) {
    for (int i = 0; i < 20; ++i) std::ofstream(prot_ + "/file" + std::to_string(i) + ".txt") << "contents " << i << "\n";
    std::string said;
    const uint32_t policy = pair_->protect("--schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    pair_->runNow(policy);
    std::string listed;
    std::smatch m;
    ASSERT_TRUE(within(60, [&] {
        listed = activeJobs(*pair_->src);
        return std::regex_search(listed, m, std::regex("([0-9a-f]+)-Src\\s+protect\\s+- Type:2\\s+State:2\\s"));
    }, 500)) << listed;
    const std::string job = m[1].str();

    const std::string pid = pair_->env("SRC_PID");
    pair_->src.reset();
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    ASSERT_TRUE(within(60, [&] { return e2e::processEnded(pid); })) << "the source did not end after SIGTERM";
    // 4 Canceled, 14 Disconnected.
    const std::regex ended("\njob [0-9a-f]+-[0-9a-f]+-" + job + "-0 state ([0-9]+) [A-Za-z]+ type 2 Dynamic started [^\n]* name protect\n");
    std::string history;
    within(60, [&] { return std::regex_search(history = admin("jobenum history") + "\n", m, ended); }, 500);
    EXPECT_EQ(m.size() > 1 ? m[1].str() : "", "4") << history;
    const std::string events = e2e::readAll(pair_->env("SRC_ROOT") + "/log/EventLog.log");
    // A cancel is no failure: an information entry, and no error of the job.
    EXPECT_TRUE(has(events, "\tInformation\t0\t0x40000402\tThe job protect failed or was cancelled : The job protect was "
                            "cancelled")) << events;
    EXPECT_FALSE(has(events, "\tError\t0\t0xC0000402\t")) << events;
    EXPECT_FALSE(has(events, "lost its partner")) << events;
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
