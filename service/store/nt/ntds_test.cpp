// The NT data source against the journal writer core behind the device
// socket (the daemon's stand-in): start-up and shutdown requests, the
// settings that keep the device unused, object requests and the
// write-open question.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "driver/krjnl_client.h"
#include "driver/krjnl_fake.h"
#include "driver/krjnlio.h"
#include "platform/root/krroot.h"
#include "service/store/nt/ntds.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

class NtDataSource : public KrBaseTest {
protected:
    // The text ends inside the [NT File Store] section, so whatever ntSettings holds lands there.
    // A derived fixture fills the string in its constructor, before SetUp runs.
    std::string settings() override {
        return "[Console Interface]\nDefaultScreenLogFilename=nt.log\n[NT File Store]\n" + ntSettings;
    }
    // The base set-up runs first, then the screen is created with pausing off and its log started.
    // The tests read messages back through log(), so the log must be running before ntdsInitialize
    // prints anything.
    void SetUp() override {
        KrBaseTest::SetUp();
        __piciScreenHandle screen = piciScreenCreate(u"NT File Store Dynamic Support");
        piciPauseModeSet(screen, FALSE);
        piciLogStart(screen, u"nt.log", FALSE);
    }
    std::string log() const { return krtest::readFile(root() + "/log/nt.log"); }
    // The caller owns the server and keeps it in a local for the whole test. A test that never
    // calls this runs without a device.
    std::unique_ptr<KrJnlFakeServer> fake() { return std::make_unique<KrJnlFakeServer>(kr::rootPath()); }
    std::string ntSettings;
};

class NtDataSourceOff : public NtDataSource {
protected:
    NtDataSourceOff() { ntSettings = "ActivateFilter=0\n"; }
};

class NtDataSourceSecondary : public NtDataSource {
protected:
    NtDataSourceSecondary() { ntSettings = "FilterPrimaryControl=0\n"; }
};

TEST_F(NtDataSourceOff, WithoutTheFilterNothingReachesTheDevice) {
    auto device = fake();
    ntdsInitialize();
    EXPECT_NE(log().find("Filter driver override specified in INI file"), std::string::npos);
    EXPECT_EQ(thrownBy([] { ntdsReplicationStart(nullptr); }), ntdsErrorNotActive);
    // With the filter overridden, this request must come back without throwing, unlike
    // ntdsReplicationStart just above. The empty code list at the end proves that it sent nothing
    // either.
    _ntdsJournalObjectRequest(u"C:\\a", 0xFFFFFFFF, IOCTL_KRJNL_OBJECT_REQUEST);
    EXPECT_EQ(ntdsIsFileWriteOpenedBody(u"C:\\a"), FALSE);
    ntdsDeinitialize();
    EXPECT_TRUE(device->Codes().empty());
}

TEST_F(NtDataSource, AMissingDeviceFailsTheStart) {
    EXPECT_EQ(thrownBy([] { ntdsInitialize(); }), ntdsErrorNoDevice);
}

TEST_F(NtDataSource, StartAndShutdownSpeakToTheDevice) {
    auto device = fake();
    ntdsInitialize();
    // Waiting for the event request first makes sure the start-up requests have arrived before the
    // codes are copied. Only the first three are compared, because their order is the rule and
    // later requests may vary in number.
    ASSERT_TRUE(device->WaitFor(IOCTL_KRJNL_EVENT_NOTIFY));
    const auto codes = device->Codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 3),
              (std::vector<uint32_t>{IOCTL_KRJNL_LOCK_BYPASS, IOCTL_KRJNL_SUSPECTS_RELOAD, IOCTL_KRJNL_ENABLE}));
    // The start ran inside the test, so the test's own process id is the one the device must know
    // as a control process.
    EXPECT_TRUE(KrJnlIsControlProcess(device->Host().Device(), static_cast<uint32_t>(getpid())));
    EXPECT_NE(log().find("Journaling enabled"), std::string::npos);

    device->WriteOpenedSet({u"C:\\busy"});
    EXPECT_EQ(ntdsIsFileWriteOpenedBody(u"C:\\busy"), TRUE);
    EXPECT_EQ(ntdsIsFileWriteOpenedBody(u"C:\\idle"), FALSE);
    _ntdsJournalObjectRequest(u"C:\\x", KR_JNL_EVERY_JOURNAL, IOCTL_KRJNL_OBJECT_REQUEST);
    // Only the second request code is refused, so the plain object request above has to pass and
    // this one has to throw.
    device->Refuse(IOCTL_KRJNL_OBJECT_REQUEST2, static_cast<int32_t>(0xC0000022));
    EXPECT_EQ(thrownBy([] { _ntdsJournalObjectRequest(u"C:\\x", 0, IOCTL_KRJNL_OBJECT_REQUEST2); }), ntdsErrorRequest);

    ntdsDeinitialize();
    EXPECT_TRUE(device->WaitFor(IOCTL_KRJNL_DISABLE));
    EXPECT_NE(log().find("_ntdsEventNotifyThread: Thread exiting"), std::string::npos);
    EXPECT_NE(log().find("File system driver filter closed"), std::string::npos);
}

// Threads with requests out at once on one connection each get their own
// answer, whether the client's reader thread or a waiter watching the
// connection took it off; a request still unanswered when its waiter has
// watched long enough is waited for asleep.
TEST_F(NtDataSource, ManyWaitersOnOneConnectionEachGetTheirOwnAnswer) {
    auto device = fake();
    std::set<std::u16string> busy;
    // Even numbers from 0 to 14 are busy, so thread 6 must always read nonzero and thread 7 zero.
    // An answer delivered to a neighbouring thread therefore shows up as wrong.
    for (int i = 0; i < 16; i += 2) busy.insert(kr::format(u"C:\\f%d", i));
    device->WriteOpenedSet(busy);
    KRJNL_CLIENT* client = nullptr;
    ASSERT_EQ(KrJnlClientOpen(device->SocketPath(), &client), 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            const auto in = KrJnlTextBytes(kr::format(u"C:\\f%d", t), true);
            for (int round = 0; round < 200; ++round) {
                uint8_t out[4] = {};
                uint32_t returned = 0;
                const NTSTATUS s = KrJnlDeviceIoControl(client, IOCTL_KRJNL_IS_WRITE_OPENED, in.data(),
                                                        static_cast<uint32_t>(in.size()), out, 4, &returned);
                // A failed status, an empty answer and a wrong value all count. The threads add to
                // an atomic and the main thread checks it once after the joins, which covers 16
                // times 200, or 3200, answers.
                if (s != kr::nt::STATUS_SUCCESS || returned < 1 || (out[0] != 0) != (t % 2 == 0)) ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The threads share this client, so it may be closed only after all of them have been joined.
    KrJnlClientClose(client);
}

// A walk asks about many files at once: each gets its own answer, a file
// opened for writing since the last question is seen at the next, and a
// refused question is a clear "not known open" with the failure printed.
TEST_F(NtDataSource, ManyFilesAskedAtOnceEachGetTheirOwnAnswer) {
    auto device = fake();
    ntdsInitialize();
    std::vector<std::u16string> paths;
    std::set<std::u16string> busy;
    for (int i = 0; i < 300; ++i) {
        paths.push_back(kr::format(u"C:\\dir\\f%d", i));
        // Every third file is busy: f0, f3 and so on up to f297, which makes 100 of the 300.
        if (i % 3 == 0) busy.insert(paths.back());
    }
    device->WriteOpenedSet(busy);
    const auto ask = [&] {
        // The buffer starts at 2, which is neither answer, so a slot the call fails to write
        // cannot pass as open or idle.
        std::vector<uint8_t> opened(paths.size(), 2);
        ntdsFilesWriteOpenedBody(paths.data(), paths.size(), opened.data());
        return opened;
    };
    std::vector<uint8_t> opened = ask();
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(opened[i], busy.count(paths[i]) ? 1 : 0) << i;

    // f7 was idle in the first round. Afterwards it must read 1 while f8 stays 0 and f9 stays 1,
    // which shows both that the new state is seen and that the answers have not shifted.
    busy.insert(paths[7]);
    device->WriteOpenedSet(busy);
    opened = ask();
    EXPECT_EQ(opened[7], 1);
    EXPECT_EQ(opened[8], 0);
    EXPECT_EQ(opened[9], 1);

    device->Refuse(IOCTL_KRJNL_IS_WRITE_OPENED, static_cast<int32_t>(0xC0000022));
    opened = ask();
    // All 300 answers must be 0, including those for files such as f0 that are still in the busy
    // set. The refusal status appears in the log as error 5.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), 0), static_cast<long>(paths.size()));
    EXPECT_NE(log().find("_ntdsIsFileWriteOpened: Cannot check file C:\\dir\\f0, status = 5"), std::string::npos);
    // The status goes back to 0 before the shutdown, so the refusal does not last beyond the part
    // that tests it.
    device->Refuse(IOCTL_KRJNL_IS_WRITE_OPENED, 0);
    ntdsDeinitialize();
}

TEST_F(NtDataSource, ARefusedStartRequestFailsTheStart) {
    auto device = fake();
    // The device is present but turns down the enable request. The start must then fail with the
    // same error as a missing device, log the cause as error 5 and leave the global filter handle
    // null.
    device->Refuse(IOCTL_KRJNL_ENABLE, static_cast<int32_t>(0xC0000022));
    EXPECT_EQ(thrownBy([] { ntdsInitialize(); }), ntdsErrorNoDevice);
    EXPECT_NE(log().find("Enabling journaling FAILED ... error 5"), std::string::npos);
    EXPECT_EQ(__ntdsGlobals.FSDFilterHandle, nullptr);
}

TEST_F(NtDataSourceSecondary, ASecondaryProcessOnlyDeclaresItself) {
    auto device = fake();
    ntdsInitialize();
    ntdsDeinitialize();
    // The comparison is exact and comes after the shutdown, so a secondary process must send
    // neither an enable nor a disable request, which would change journaling for the primary one.
    EXPECT_EQ(device->Codes(), (std::vector<uint32_t>{IOCTL_KRJNL_LOCK_BYPASS}));
}

}  // namespace
