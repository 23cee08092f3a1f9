// The synchronization manager's batches between two test hosts: a server
// program (sm_host_server) in each, with its own root, rpcbind and address,
// holds halves of replication jobs; their messages travel as procedure 2046
// over real sessions, are decoded there and settle the partner's QCaches.
// Also what shows only with a real partner: many batches arriving while
// the source still serves the earlier ones, a batch that fails for one task
// and is never delivered as another's, and a message of another task
// dropped at receipt.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostpair.h"

namespace {

constexpr char kSettings[] =
    "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
    "[Synchronization Management]\nThreadTestDelayTime=5\nContainerProcessorThreadsPerProcessor=0\n"
    "ContainerAnalysisThreadsPerProcessor=0\nObjectAnalysisThreadsPerProcessor=0\n"
    "ObjectToRegionThreadsPerProcessor=0\nRegionAnalysisThreadsPerProcessor=0\n"
    "[Message Manager]\nMax Message Time=1\nInitial Inbound Thread Count=2\n";

// One server program in a host, driven line by line.
class Server : public krtest::HostServer {
public:
    Server(krtest::TestHosts& hosts, const std::string& host, const std::string& partnerAddress)
        : HostServer(hosts, host, partnerAddress, {SM_HOST_SERVER, "sm", kSettings}) {}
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
};

// Both hosts and their servers serve every test of the suite; each test
// has jobs of its own.
class SmHost : public krtest::HostPairTest<Server> {
protected:
    void SetUp() override {
        HostPairTest::SetUp();
        if (!pairReady()) return;
        ASSERT_EQ(a_->ask("clear"), "clear");
        ASSERT_EQ(b_->ask("clear"), "clear");
    }
    // The source half on kra, then the target half on krb.
    static void halves(uint32_t job, const std::string& targetOption = "") {
        ASSERT_EQ(a_->ask("source " + std::to_string(job)), "half " + std::to_string(job));
        ASSERT_EQ(b_->ask("target " + std::to_string(job) + " " + targetOption), "half " + std::to_string(job));
    }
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
    EXPECT_EQ(krtest::occurrences(a_->log("Synchronization Management"), "- source is done!"), 1u);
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
    EXPECT_EQ(a_->log("Message Manager").find("of another task"), std::string::npos);
    EXPECT_EQ(b_->ask("state"), "state 0 0 90200e23/90200e23");  // reported once

    EXPECT_EQ(b_->ask("foreign 3 4 " + four[0]), "foreign");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a_->ask("live " + four[0]), "live " + four[0] + " 1");
    EXPECT_NE(a_->log("Message Manager").find("__rummMessageQueueReceive_s: dropped 1 messages of another task"),
              std::string::npos);
}

}  // namespace
