// The synchronization manager's batches between two test hosts: a server
// program (sm_host_server) in each, with its own root, rpcbind and address,
// holds halves of replication jobs; their messages travel as procedure 2046
// over real sessions, are decoded there and settle the partner's QCaches.
// Also what shows only with a real partner: many batches arriving while
// the source still serves the earlier ones, a batch that fails for one task
// and is never delivered as another's, and a message of another task
// dropped at receipt.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/scratch.h"
#include "tests/support/testhost.h"

namespace {

constexpr char kSettings[] =
    "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
    "[Synchronization Management]\nThreadTestDelayTime=5\nContainerProcessorThreadsPerProcessor=0\n"
    "ContainerAnalysisThreadsPerProcessor=0\nObjectAnalysisThreadsPerProcessor=0\n"
    "ObjectToRegionThreadsPerProcessor=0\nRegionAnalysisThreadsPerProcessor=0\n"
    "[Message Manager]\nMax Message Time=1\nInitial Inbound Thread Count=2\n";
constexpr char kKey[] = "the partnership key of these two hosts";

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One server program in a host, driven line by line.
class Server {
public:
    Server(krtest::TestHosts& hosts, const std::string& host, const std::string& partnerAddress)
        : root_(krtest::freshDir("sm-" + host)) {
        std::filesystem::create_directories(root_ + "/etc");
        krtest::writeFile(root_ + "/etc/QBSVC.INI", kSettings);
        krtest::writeFile(root_ + "/etc/partner.key", kKey);
        ::chmod((root_ + "/etc/partner.key").c_str(), 0600);
        std::vector<std::string> args = hosts.launcher(host);
        args.insert(args.end(), {SM_HOST_SERVER, root_, partnerAddress});
        const std::string err = root_ + "/stderr";
        child_ = std::make_unique<krtest::Child>([args, err](FILE* out, int in) {
            ::dup2(in, 0);
            ::dup2(fileno(out), 1);
            if (FILE* e = std::fopen(err.c_str(), "w")) ::dup2(fileno(e), 2);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        });
    }
    ~Server() {
        if (child_) child_->wait();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Sends a request; its answer ("" after `ms`).
    std::string ask(const std::string& line, int ms = 15000) {
        for (char c : line + "\n") child_->send(c);
        return child_->line(ms);
    }
    std::string next(int ms) { return child_->line(ms); }
    void wait() { child_->wait(); }
    // Asks until the answer is `expected` (bounded); the last answer.
    std::string until(const std::string& line, const std::string& expected, int ms = 10000) {
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while ((answer = ask(line)) != expected && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return answer;
    }
    // The container IDs a "walk" filed.
    std::vector<std::string> walk(uint32_t job, uint32_t count, uint32_t entries) {
        std::istringstream words(ask("walk " + std::to_string(job) + " " + std::to_string(count) + " " +
                                     std::to_string(entries)));
        std::string word, number;
        words >> word >> number;
        EXPECT_EQ(word, "filed");
        std::vector<std::string> ids;
        for (std::string id; words >> id;) ids.push_back(id);
        return ids;
    }
    std::string screen(const std::string& name) { return krtest::readFile(root_ + "/log/" + name + ".log"); }
    std::string err() { return krtest::readFile(root_ + "/stderr"); }

private:
    std::string root_;
    std::unique_ptr<krtest::Child> child_;
};

// Both hosts and their servers serve every test of the suite; each test
// has jobs of its own.
class SmHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hosts_ = new krtest::TestHosts;
        skipped_ = hosts_->up({"kra", "krb"});
        if (!skipped_.empty()) return;
        a_ = new Server(*hosts_, "kra", hosts_->address("krb"));
        b_ = new Server(*hosts_, "krb", hosts_->address("kra"));
        started_ = a_->next(30000) == "ready";
        started_ = b_->next(30000) == "ready" && started_;
    }
    static void TearDownTestSuite() {
        for (Server* s : {a_, b_}) {
            if (!s) continue;
            EXPECT_EQ(s->ask("quit", 20000), "bye") << s->err();
            s->wait();
            // The sanitizer builds report there, at the latest on exit.
            EXPECT_EQ(s->err().find("Sanitizer"), std::string::npos) << s->err();
        }
        delete std::exchange(a_, nullptr);
        delete std::exchange(b_, nullptr);
        delete std::exchange(hosts_, nullptr);
    }
    void SetUp() override {
        if (!skipped_.empty()) GTEST_SKIP() << skipped_;
        ASSERT_TRUE(started_) << a_->err() << b_->err();
        ASSERT_EQ(a_->ask("clear"), "clear");
        ASSERT_EQ(b_->ask("clear"), "clear");
    }
    // The source half on kra, then the target half on krb.
    static void halves(uint32_t job, const std::string& targetOption = "") {
        ASSERT_EQ(a_->ask("source " + std::to_string(job)), "half " + std::to_string(job));
        ASSERT_EQ(b_->ask("target " + std::to_string(job) + " " + targetOption), "half " + std::to_string(job));
    }

    static inline krtest::TestHosts* hosts_ = nullptr;
    static inline std::string skipped_;
    static inline bool started_ = false;
    static inline Server* a_ = nullptr;
    static inline Server* b_ = nullptr;
};

// The source's QCaches are settled by the target's ContainerUnchanged and
// ObjectDeleted batches, the target's by the source's ObjectUnchanged batches, and the
// synchronization completes exactly once.
TEST_F(SmHost, BatchesSettleBothSidesAndTheSynchronizationCompletesOnce) {
    halves(1);
    const std::vector<std::string> sourceIDs = a_->walk(1, 3, 2);
    ASSERT_EQ(sourceIDs.size(), 3u);
    const std::string mirror = b_->ask("mirror 1 2").substr(7);
    // The first container's entries one by one (ObjectDeleted), the others whole.
    EXPECT_EQ(b_->ask("send 1 " + sourceIDs[0] + " 0 2"), "queued");
    EXPECT_EQ(b_->ask("send 1 " + sourceIDs[0] + " 1 2"), "queued");
    for (size_t n = 1; n < sourceIDs.size(); ++n) EXPECT_EQ(b_->ask("send 1 " + sourceIDs[n] + " 0 0"), "queued");
    EXPECT_EQ(a_->ask("send 1 " + mirror + " 0 1"), "queued");
    EXPECT_EQ(a_->ask("send 1 " + mirror + " 1 1"), "queued");

    EXPECT_EQ(a_->until("state", "state 1 1 -"), "state 1 1 -");
    EXPECT_EQ(b_->until("live " + mirror, "live " + mirror + " 0"), "live " + mirror + " 0");
    for (const std::string& id : sourceIDs) EXPECT_EQ(a_->ask("live " + id), "live " + id + " 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a_->ask("state"), "state 1 1 -");
    EXPECT_EQ(b_->ask("state"), "state 0 0 -");
    EXPECT_EQ(occurrences(a_->screen("Synchronization Management"), "- source is done!"), 1u);
}

// A hundred batches one after the other, served by two inbound threads while
// more arrive: every message is handled, none waits for a batch that never
// comes.
TEST_F(SmHost, BatchesArrivingWhileEarlierOnesAreServedAreAllHandled) {
    halves(2);
    const std::vector<std::string> ids = a_->walk(2, 1, 1000);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(b_->ask("batches 2 " + ids[0] + " 1000 10 1", 30000), "flushed");
    EXPECT_EQ(a_->until("live " + ids[0], "live " + ids[0] + " 0"), "live " + ids[0] + " 0");
    EXPECT_EQ(a_->until("state", "state 1 1 -"), "state 1 1 -");
}

// A batch that cannot be sent is reported to its task and dropped: the
// next task's batch carries only its own message. A message of another
// task in a batch is dropped by the receiver.
TEST_F(SmHost, AFailedBatchIsDroppedAndAnotherTasksMessageIsNotHandled) {
    halves(3);
    halves(4, "nosession");
    const std::vector<std::string> three = a_->walk(3, 1, 2), four = a_->walk(4, 1, 2);
    ASSERT_EQ(three.size(), 1u);
    ASSERT_EQ(four.size(), 1u);

    EXPECT_EQ(b_->ask("send 4 " + four[0] + " 0 0"), "queued");
    EXPECT_EQ(b_->until("state", "state 0 0 90200e23/90200e23"), "state 0 0 90200e23/90200e23");
    EXPECT_EQ(b_->ask("send 3 " + three[0] + " 0 0"), "queued");
    EXPECT_EQ(a_->until("live " + three[0], "live " + three[0] + " 0"), "live " + three[0] + " 0");
    EXPECT_EQ(a_->ask("live " + four[0]), "live " + four[0] + " 1");
    // Later passes send nothing more of either task.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(a_->ask("live " + four[0]), "live " + four[0] + " 1");
    EXPECT_EQ(a_->screen("Message Manager").find("of another task"), std::string::npos);
    EXPECT_EQ(b_->ask("state"), "state 0 0 90200e23/90200e23");  // reported once

    EXPECT_EQ(b_->ask("foreign 3 4 " + four[0]), "foreign");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a_->ask("live " + four[0]), "live " + four[0] + " 1");
    EXPECT_NE(a_->screen("Message Manager").find("__rummMessageQueueReceive_s: dropped 1 messages of another task"),
              std::string::npos);
}

}  // namespace
