// Events for the service: the too-small buffer rule, journal errors,
// cancel, disable while the notifier waits, and a full queue.
#include "driver/krjnl_test.h"

namespace {

// Drives the event queue through the service's own requests: each test posts events straight into
// the device and reads them back with event-notify calls that the notifier thread completes.
// Notify only starts a call, for tests that need it pending, while Next also waits for its end and
// returns the result. SetUp starts the journal writer first, since the requests need it enabled.
class Events : public KrJnlTest {
public:
    void SetUp() override {
        KrJnlTest::SetUp();
        Start();
    }
    KrJnlTestHost::Call Notify(uint32_t room) { return host().Start(service_, IOCTL_KRJNL_EVENT_NOTIFY, {}, room); }
    KR_JNL_IO_RESULT Next(uint32_t room) {
        KrJnlTestHost::Call call = Notify(room);
        EXPECT_TRUE(call.Wait());
        return call.Result();
    }
};

TEST_F(Events, TooSmallBufferKeepsTheEvent) {
    KrJnlEventPost(device(), KR_EVENT_TYPE_MULTIPLE_POLICY, u"C:\\ab", 0x24);
    // The name is 5 characters, 10 bytes. A room of 24 holds only the fixed part, so Length comes
    // back as 10 with no name, and the event stays queued for the call with room 36, which returns
    // 24 + 10 = 34 bytes.
    KR_JNL_IO_RESULT r = Next(24);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 24u);
    KrJnlNotifyEventDecoded e;
    ASSERT_TRUE(KrJnlNotifyEventDecode(r.Output, e));
    EXPECT_EQ(e.Head.Length, 10u);
    EXPECT_TRUE(e.Name.empty());
    r = Next(36);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 34u);
    ASSERT_TRUE(KrJnlNotifyEventDecode(r.Output, e));
    EXPECT_EQ(e.Head.Type, uint32_t{KR_EVENT_TYPE_MULTIPLE_POLICY});
    EXPECT_EQ(e.Head.Sets, 0x24u);
    EXPECT_EQ(e.Name, u"C:\\ab");
    EXPECT_EQ(kr::le::get16(r.Output.data() + 30), 0);  // the terminator
    EXPECT_EQ(device()->EventCount, 0);
}

TEST_F(Events, JournalErrorHasNoName) {
    KrJnlEventPost(device(), KR_EVENT_TYPE_JOURNAL_ERROR, {}, 0x8);
    const KR_JNL_IO_RESULT r = Next(24);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 24u);
    KrJnlNotifyEventDecoded e;
    ASSERT_TRUE(KrJnlNotifyEventDecode(r.Output, e));
    EXPECT_EQ(e.Head.Type, uint32_t{KR_EVENT_TYPE_JOURNAL_ERROR});
    EXPECT_EQ(e.Head.Length, 0u);
    EXPECT_EQ(e.Head.Sets, 0x8u);
}

TEST_F(Events, CancelAndDisableEndTheRequest) {
    KrJnlTestHost::Call waiting = Notify(100);
    // Gives the notifier time to take the request and fall asleep on the empty queue, so that the
    // cancel has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiting.Done());
    EXPECT_EQ(host().Cancel(service_, waiting), STATUS_SUCCESS);
    ASSERT_TRUE(waiting.Wait());
    EXPECT_EQ(static_cast<uint32_t>(waiting.Result().Status), 0xC0000120u);
    EXPECT_EQ(waiting.Result().Information, 0u);
    // An event posted after the cancel goes to the next request.
    KrJnlEventPost(device(), KR_EVENT_TYPE_VOLUME_MOUNT, u"C:", 1);
    // "C:" is 4 bytes, so 24 + 4 = 28.
    EXPECT_EQ(Next(100).Information, 28u);

    KrJnlTestHost::Call again = Notify(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_DISABLE, {}, 0).Status, STATUS_SUCCESS);
    ASSERT_TRUE(again.Wait());
    EXPECT_EQ(again.Result().Status, STATUS_CANCELLED);
    EXPECT_FALSE(device()->NotifierRunning);
    EXPECT_FALSE(device()->Notifier.joinable());
    // With the device disabled the call is refused at once, so the status is in First and there is
    // nothing to wait for.
    EXPECT_EQ(Notify(100).First.Status, STATUS_UNSUCCESSFUL);
}

TEST_F(Events, AJournalErrorIsNeverDropped) {
    for (int i = 0; i < 300; ++i) KrJnlEventPost(device(), KR_EVENT_TYPE_MULTIPLE_POLICY, u"C:\\f", 1);
    // Of the 300 posts 257 were queued. This error takes the place of the last of them, the next
    // one merges its set into it, and so 256 plain events come out before one error with 0x6.
    KrJnlEventPost(device(), KR_EVENT_TYPE_JOURNAL_ERROR, {}, 0x2);
    KrJnlEventPost(device(), KR_EVENT_TYPE_JOURNAL_ERROR, {}, 0x4);
    KrJnlEventPost(device(), KR_EVENT_TYPE_MULTIPLE_POLICY, u"C:\\g", 1);  // dropped
    EXPECT_EQ(device()->EventCount, 257);
    int multiple = 0;
    KR_JNLSET errors = 0;
    for (int i = 0; i < 257; ++i) {
        KrJnlNotifyEventDecoded e;
        ASSERT_TRUE(KrJnlNotifyEventDecode(Next(100).Output, e));
        if (e.Head.Type == KR_EVENT_TYPE_JOURNAL_ERROR) {
            errors |= e.Head.Sets;
            EXPECT_EQ(i, 256);
        } else {
            ++multiple;
            EXPECT_EQ(e.Name, u"C:\\f");
        }
    }
    EXPECT_EQ(multiple, 256);
    EXPECT_EQ(errors, 0x6u);
    // The queue is empty again, so this request must stay pending.
    KrJnlTestHost::Call none = Notify(100);
    EXPECT_FALSE(none.Wait(std::chrono::milliseconds(50)));
}

}  // namespace
