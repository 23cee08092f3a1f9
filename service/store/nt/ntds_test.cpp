// The NT data source against the journal writer core behind the device
// socket (the daemon's stand-in): start-up and shutdown requests, the
// settings that keep the device unused, object requests and the
// write-open question.
#include <gtest/gtest.h>

#include <memory>

#include "driver/krjnl_fake.h"
#include "driver/krjnlio.h"
#include "platform/root/krroot.h"
#include "service/store/nt/ntds.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

class NtDataSource : public KrBaseTest {
protected:
    std::string settings() override {
        return "[Console Interface]\nDefaultScreenLogFilename=nt.log\n[NT File Store]\n" + ntSettings;
    }
    void SetUp() override {
        KrBaseTest::SetUp();
        __piciScreenHandle screen = piciScreenCreate(u"NT File Store Dynamic Support");
        piciPauseModeSet(screen, FALSE);
        piciLogStart(screen, u"nt.log", FALSE);
    }
    std::string log() const { return krtest::readFile(root() + "/log/nt.log"); }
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
    ASSERT_TRUE(device->WaitFor(IOCTL_KRJNL_EVENT_NOTIFY));
    const auto codes = device->Codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 3),
              (std::vector<uint32_t>{IOCTL_KRJNL_LOCK_BYPASS, IOCTL_KRJNL_SUSPECTS_RELOAD, IOCTL_KRJNL_ENABLE}));
    EXPECT_TRUE(KrJnlIsControlProcess(device->Host().Device(), static_cast<uint32_t>(getpid())));
    EXPECT_NE(log().find("Journaling enabled"), std::string::npos);

    device->WriteOpenedSet({u"C:\\busy"});
    EXPECT_EQ(ntdsIsFileWriteOpenedBody(u"C:\\busy"), TRUE);
    EXPECT_EQ(ntdsIsFileWriteOpenedBody(u"C:\\idle"), FALSE);
    _ntdsJournalObjectRequest(u"C:\\x", KR_JNL_EVERY_JOURNAL, IOCTL_KRJNL_OBJECT_REQUEST);
    device->Refuse(IOCTL_KRJNL_OBJECT_REQUEST2, static_cast<int32_t>(0xC0000022));
    EXPECT_EQ(thrownBy([] { _ntdsJournalObjectRequest(u"C:\\x", 0, IOCTL_KRJNL_OBJECT_REQUEST2); }), ntdsErrorRequest);

    ntdsDeinitialize();
    EXPECT_TRUE(device->WaitFor(IOCTL_KRJNL_DISABLE));
    EXPECT_NE(log().find("_ntdsEventNotifyThread: Thread exiting"), std::string::npos);
    EXPECT_NE(log().find("File system driver filter closed"), std::string::npos);
}

TEST_F(NtDataSource, ARefusedStartRequestFailsTheStart) {
    auto device = fake();
    device->Refuse(IOCTL_KRJNL_ENABLE, static_cast<int32_t>(0xC0000022));
    EXPECT_EQ(thrownBy([] { ntdsInitialize(); }), ntdsErrorNoDevice);
    EXPECT_NE(log().find("Enabling journaling FAILED ... error 5"), std::string::npos);
    EXPECT_EQ(__ntdsGlobals.FSDFilterHandle, nullptr);
}

TEST_F(NtDataSourceSecondary, ASecondaryProcessOnlyDeclaresItself) {
    auto device = fake();
    ntdsInitialize();
    ntdsDeinitialize();
    EXPECT_EQ(device->Codes(), (std::vector<uint32_t>{IOCTL_KRJNL_LOCK_BYPASS}));
}

}  // namespace
