// The message manager: batches per pass, the early pass of a quiet
// pipeline, the spare queue, receiving for
// known, unknown and cancelling tasks, messages of another task, handler
// dispatch and invalid types, failed sends, and shutdown.
#include <gtest/gtest.h>

#include "service/sm/sm_test_env.h"

using namespace smtest;

namespace {

struct Call {
    uint32_t Type, Container, Object;
    bool operator==(const Call&) const = default;
};
std::mutex callsMutex;
std::vector<Call> handled;
std::vector<uint32_t> batches;  // records per batch sent
uint32_t sendFailure = 0;
std::function<void()> duringSend;

void record(uint32_t type, uint32_t c, uint32_t o) {
    std::lock_guard lock(callsMutex);
    handled.push_back({type, c, o});
}
void h0(const KRtmTaskIDStruct*, uint32_t c, uint32_t o) { record(0, c, o); }
void h1(const KRtmTaskIDStruct*, uint32_t c, uint32_t o) {
    record(1, c, o);
    if (duringSend) std::exchange(duringSend, nullptr)();
}
void h2(const KRtmTaskIDStruct*, uint32_t c, uint32_t o) { record(2, c, o); }
void h3(const KRtmTaskIDStruct*, uint32_t c, uint32_t o) { record(3, c, o); }
// The order matches the type numbers 0 to 3, so a recorded Type tells which handler ran, not what
// the queue entry said.
const __rummMessageHandlerFuncsStruct recorders{h0, h1, h2, h3};

void sendRecorded(__tmpmPolicySpecStruct*, const __gsdaArrayHeader* queue) {
    {
        std::lock_guard lock(callsMutex);
        batches.push_back(queue->Buffer.Generic.UsedRecords);
    }
    // The function is emptied before it runs, so an action that leads to another send does not
    // start itself again. The batch is already recorded, so a send that throws below still counts
    // in sent().
    if (duringSend) std::exchange(duringSend, nullptr)();
    if (sendFailure) THROW(sendFailure);
}

class Messages : public SyncTest {
protected:
    // The outbound thread sleeps; the tests make the passes.
    std::string messageSettings() override { return "Max Message Time=3600\n"; }
    void SetUp() override {
        SyncTest::SetUp();
        handled.clear();
        batches.clear();
        sendFailure = 0;
        duringSend = nullptr;
        rummHandlersSet(&recorders);
    }
    static std::vector<Call> calls() {
        std::lock_guard lock(callsMutex);
        return handled;
    }
    static std::vector<uint32_t> sent() {
        std::lock_guard lock(callsMutex);
        return batches;
    }
    // A batch as the partner of `spec` sends it: each message carries the
    // partner's identity of the task unless `other` says otherwise.
    static void receive(__tmpmPolicySpec spec, const std::vector<Call>& messages, const KRtmTaskIDStruct* other = nullptr) {
        const KRtmTaskIDStruct partner = tmTaskIDFlipped(spec->TaskParams.TaskID);
        __gsdaArrayHandle q = gsdaArrayCreate(sizeof(__rummMessageQueueEntryStruct), 4, 4, gsdaMessageBuffer);
        for (const Call& c : messages) {
            const __rummMessageQueueEntryStruct e{other ? *other : partner, c.Container, c.Object, c.Type};
            gsdaRecordAdd(q, gsdaAppend, &e);
        }
        // The procedure's body is called directly, without a session. The queue is destroyed right
        // afterwards, so the receiver cannot keep pointers into it.
        __rummMessageQueueReceive_s(nullptr, &partner, q);
        gsdaArrayDestroy(q);
    }
};

TEST_F(Messages, EachPassSendsWhatWasQueuedSinceTheLastOne) {
    rummSendHookSet(sendRecorded);
    __tmpmPolicySpec t = start(1, false);
    __rummOutboundPass();
    EXPECT_TRUE(sent().empty());  // an empty queue makes no call
    rummMessageSend(t, 5, 1, rummMessageObjectUnchanged);
    rummMessageSend(t, 5, 2, rummMessageObjectUnchanged);
    // Queued from inside the send of the first two messages, this one must neither join their
    // batch nor get lost: the passes record 2 and then 1.
    duringSend = [t] { rummMessageSend(t, 6, 0, rummMessageContainerUnchanged); };
    __rummOutboundPass();
    EXPECT_EQ(sent(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(gsdaRecordCountGet(rummSpareQueueGet()), 0u);
    __rummOutboundPass();
    EXPECT_EQ(sent(), (std::vector<uint32_t>{2, 1}));
}

// The pass time is an hour here: only the wake can send the message.
TEST_F(Messages, AQuietPipelineSendsWhatItQueuedWithoutWaitingForThePass) {
    rummSendHookSet(sendRecorded);
    __tmpmPolicySpec t = start(1, false);
    rummMessageSend(t, 5, 1, rummMessageObjectUnchanged);
    rummMessageSend(t, 5, 2, rummMessageObjectUnchanged);
    rummOutboundWake();
    ASSERT_TRUE(waitFor([] { return !sent().empty(); }));
    EXPECT_EQ(sent(), (std::vector<uint32_t>{2}));
}

TEST_F(Messages, HandlersGetEachMessageInOrderAndAnInvalidTypeIsSkipped) {
    __tmpmPolicySpec s = start(1, true);
    // Type 7 has no handler. It sits between valid messages to show that skipping it neither stops
    // the queue nor reorders the other three.
    receive(s, {{0, 10, 0}, {7, 11, 0}, {1, 12, 3}, {3, 13, 4}});
    ASSERT_TRUE(waitFor([] { return calls().size() == 3; }));
    EXPECT_EQ(calls(), (std::vector<Call>{{0, 10, 0}, {1, 12, 3}, {3, 13, 4}}));
    EXPECT_NE(screen("Message Manager").find("__rummInboundMessageThread: Invalid message type 7"), std::string::npos);
}

TEST_F(Messages, AMessageArrivingWhileTheTaskIsServedIsHandledWithoutAnotherBatch) {
    __tmpmPolicySpec s = start(1, true);
    // h1 runs this while message 20 is still being handled, so message 21 reaches the task's queue
    // in the middle of its service.
    duringSend = [s] { receive(s, {{2, 21, 1}}); };
    receive(s, {{1, 20, 0}});
    ASSERT_TRUE(waitFor([] { return calls().size() == 2; }));
    EXPECT_EQ(calls(), (std::vector<Call>{{1, 20, 0}, {2, 21, 1}}));
    EXPECT_FALSE(smMemoryOf(s) == nullptr);
    EXPECT_EQ(s->ComponentMemory.Replication.MessageMemory.ProcessingInboundMessages, FALSE);
}

TEST_F(Messages, ABatchForAnUnknownTaskIsAcceptedAndAMessageOfAnotherTaskIsDropped) {
    KRtmTaskIDStruct none{KRtmTaskTypeRS, {{1, 2, 3, 4}}};
    __gsdaArrayHandle q = gsdaArrayCreate(sizeof(__rummMessageQueueEntryStruct), 4, 4, gsdaMessageBuffer);
    const __rummMessageQueueEntryStruct e{none, 1, 1, 0};
    gsdaRecordAdd(q, gsdaAppend, &e);
    // Zero means that nothing was thrown: the sender gets no error for a task that is not here,
    // and the screen line checked below is the trace of it.
    EXPECT_EQ(thrownBy([&] { __rummMessageQueueReceive_s(nullptr, &none, q); }), 0u);
    gsdaArrayDestroy(q);
    EXPECT_NE(screen("Message Manager").find("__rummMessageQueueReceive_s: ignoring benign task-not-found error"),
              std::string::npos);

    __tmpmPolicySpec s = start(1, true);
    __tmpmPolicySpec other = start(2, false);
    receive(s, {{0, 30, 0}, {0, 31, 0}}, &other->TaskParams.TaskID);
    // The valid message comes last as a marker: had 30 and 31 been queued, they would have been
    // recorded before 32.
    receive(s, {{0, 32, 0}});
    ASSERT_TRUE(waitFor([] { return calls().size() == 1; }));
    EXPECT_EQ(calls(), (std::vector<Call>{{0, 32, 0}}));
    EXPECT_NE(screen("Message Manager").find("dropped 2 messages of another task"), std::string::npos);
}

TEST_F(Messages, ACancellingTaskGetsNoHandlerCallsAndSendsNothing) {
    rummSendHookSet(sendRecorded);
    __tmpmPolicySpec s = start(1, true);
    const uint32_t status = std::exchange(s->CurrentStatus, uint32_t{tmpmPolicyStatusCanceling});
    receive(s, {{0, 40, 0}});
    rummMessageSend(s, 41, 0, rummMessageObjectUnchanged);
    __rummOutboundPass();
    // There is no event to wait for when nothing should happen, so a wrong handler call gets 200
    // ms to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s->CurrentStatus = status;
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(Messages, AFailedSendIsReportedToTheTaskAndItsBatchDropped) {
    rummSendHookSet(sendRecorded);
    __tmpmPolicySpec t = start(1, false);
    for (uint32_t failure : {0x90200E29u, 0x90200E0Cu}) {
        reports.clear();
        sendFailure = failure;
        rummMessageSend(t, 50, 0, rummMessageObjectUnchanged);
        __rummOutboundPass();
        EXPECT_EQ(reports.errors(failure), 1u);
        // Both codes count as an error of the task, but 0x90200E0C comes with a KR error of 0,
        // while the other is passed on as it is.
        EXPECT_EQ(reports.krError(failure), failure == 0x90200E0C ? 0u : failure);
        EXPECT_EQ(gsdaRecordCountGet(rummSpareQueueGet()), 0u);
    }
    sendFailure = 0;
    __rummOutboundPass();
    EXPECT_EQ(sent().size(), 2u);  // the failed batches are not sent again
}

TEST_F(Messages, ShutdownWithNoTasksEndsBothThreadKinds) {
    EXPECT_EQ(threadsNamed(u"MM Inbound Processor"), 1u);
    EXPECT_EQ(threadsNamed(u"MM Outbound Processor"), 1u);
    // The time between passes is 3600 seconds here, so ending within 2.5 seconds shows that
    // shutdown interrupts that wait.
    const auto begin = std::chrono::steady_clock::now();
    rummDeinitialize();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
    EXPECT_TRUE(waitFor([] { return threadsNamed(u"MM Inbound Processor") + threadsNamed(u"MM Outbound Processor") == 0; }));
    rummInitialize();
}

}  // namespace
