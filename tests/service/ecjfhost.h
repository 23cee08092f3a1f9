// The job types' test programs on two test hosts (or one): a server of
// the test program ecjfrep_host_server, and a job's two halves with the
// questions the tests ask of each.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/hostpair.h"

namespace ecjfhost {

constexpr char kSettings[] =
    "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=3\n"
    "[Execution Control]\nTestMode=1\nMaximumJobRestartAttempts=2\n"
    "[Dataset Manager]\nGarbageCollectionFrequency=20\nMaximumTimeBetweenTransactions=100\n"
    "MinimumAgeBeforePurge=200\n";

class Server : public krtest::HostServer {
public:
    Server(krtest::TestHosts& hosts, const std::string& host, const std::string& partnerAddress)
        : HostServer(hosts, host, partnerAddress, {ECJFREP_HOST_SERVER, "ecjfrep", kSettings}) {}
};

// A job's two halves: where each runs.
struct Job {
    Server* src;
    Server* dst;
    std::string j;
    Server* of(int role) const { return role ? src : dst; }
    std::string inject(int role, int directive) const {
        return of(role)->ask("inject " + j + " " + std::to_string(role) + " " + std::to_string(directive));
    }
    std::string state(int role) const {
        std::istringstream words(of(role)->ask("state " + j + " " + std::to_string(role)));
        std::string word, state;
        words >> word >> state;
        return word == "state" ? state : word;
    }
    std::string instance(int role) const {
        std::istringstream words(of(role)->ask("state " + j + " " + std::to_string(role)));
        std::string w[4];
        words >> w[0] >> w[1] >> w[2] >> w[3];
        return w[3];
    }
    int status(int role, const std::string& code) const {
        const std::string answer = of(role)->ask("status " + j + " " + std::to_string(role) + " " + code);
        return answer.rfind("status ", 0) == 0 ? std::stoi(answer.substr(7)) : -1;
    }
    // Waits (bounded) until the half's status has been recorded `n` times.
    int statusAtLeast(int role, const std::string& code, int n = 1, int ms = 15000) const {
        int seen = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while ((seen = status(role, code)) < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return seen;
    }
    std::string stateUntil(int role, const std::string& want, int ms = 15000) const {
        std::string s;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while ((s = state(role)) != want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return s;
    }
    std::string instanceUntil(int role, const std::string& want) const {
        std::string s;
        for (int i = 0; i < 300 && (s = instance(role)) != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return s;
    }
    // Both halves have gone; the history state of each.
    // (A job of one server keeps no history of its destination half: the
    // source's stands for both.)
    std::pair<std::string, std::string> ended() const {
        src->until("state " + j + " 1", "none");
        dst->until("state " + j + " 0", "none");
        const std::string source = src->ask("history " + j + " 1");
        return {source, src == dst ? source : dst->ask("history " + j + " 0")};
    }
};

constexpr const char* kInjected = "said Directive successfully injected for specified job.|";


// The tests of one job type: each runs in one program and between the
// two hosts (the parameter).
class TestMode : public krtest::HostPairTest<Server, ::testing::TestWithParam<bool>> {
protected:
    // Shut-down ends every half and waits for their threads.
    static void TearDownTestSuite() { pairDown("counts workers 0 waits 0", 60000); }
    // A job of `type` started as the parameter says: in one program, or
    // by krb with its source on kra.
    Job start(int type, int policy, const std::string& interval = "") {
        const bool local = GetParam();
        Server* starter = local ? a_ : b_;
        const std::string answer = starter->ask(std::string(local ? "startlocal " : "start ") + std::to_string(type) +
                                                " " + std::to_string(policy) + (interval.empty() ? "" : " " + interval));
        EXPECT_EQ(answer.rfind("job ", 0), 0u) << answer << a_->err() << b_->err();
        Job job{a_, local ? a_ : b_, answer.size() > 4 ? answer.substr(4) : "0"};
        EXPECT_EQ(job.state(1), "2");
        // Started (an import's destination half says it too).
        EXPECT_GE(job.statusAtLeast(1, "90242106"), 1);
        return job;
    }
};

}  // namespace ecjfhost
