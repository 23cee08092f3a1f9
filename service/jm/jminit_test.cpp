// The journal manager's start-up: the water marks, the journal disk path,
// the folders emptied at every start (without following a link), the
// settings checked against their ranges, the threads and the codes of the
// module, shutdown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "service/cs/csprocs.h"
#include "service/jm/jm_test_env.h"
#include "service/ws/wsreg.h"

using krtest::thrownBy;
using namespace jmtest;
using jmi::at;

namespace {

constexpr uint64_t MiB = 1 << 20;

class JournalWaterMarks : public KrBaseTest {};

TEST_F(JournalWaterMarks, FromTheDiskSize) {
    struct Case {
        uint64_t total;
        uint64_t high;  // 0: too small
    } cases[] = {
        {4096 * MiB, 3846 * MiB},           // the 250 MiB rule beats 95 percent
        {100 * MiB, 95 * MiB},              // a small disk keeps 5 percent
        {295 * MiB, 295 * MiB * 95 / 100},  // not above reserve + 250 MiB: 95 percent
        {296 * MiB, 46 * MiB},              // above it: 250 MiB stay free
        {40 * MiB, 0},                      // 38 MiB of 95 percent is below the reserve
    };
    for (const Case& c : cases) {
        uint64_t high = 0, low = 0;
        Thrown t = thrown([&] { jmi::waterMarksCompute({c.total, c.total / 2}, 15, 0x300000, 95, 0xFA00000, &high, &low); });
        if (c.high == 0) {
            EXPECT_EQ(t.Code, uint32_t{jmErrorDiskTooSmall}) << c.total;
            EXPECT_EQ(t.number(KRgseaMegabytesRequired), 45u);
            EXPECT_EQ(t.number(KRgseaMegabytesFree), c.total / 2 / MiB);
            continue;
        }
        EXPECT_EQ(t.Code, 0u) << c.total;
        EXPECT_EQ(high, c.high) << c.total;
        EXPECT_EQ(low, c.high - 45 * MiB) << c.total;
    }
}

jmi::DiskSpace tinyDisk() { return {40 * MiB, 39 * MiB}; }

class JournalStart : public JournalTest {
protected:
    std::string journalSettings() override { return settings_; }
    std::string settings_;
};

TEST_F(JournalStart, FoldersThreadsAndShutdown) {
    // Start-up made both folders 0700 and printed the water marks.
    struct stat st {};
    ASSERT_EQ(::stat(folder("Outbound").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::u16string(_jmGlobals.JournalDiskPath), u"C:\\");
    EXPECT_EQ(_jmGlobals.JournalPath[kr::u16len(_jmGlobals.JournalPath) - 1], u'\\');
    EXPECT_EQ(at(_jmGlobals.JournalMonitorThreadsActive).load(), 1u);
    EXPECT_EQ(at(_jmGlobals.JournalProcessThreadsActive).load(), uint32_t(sysconf(_SC_NPROCESSORS_ONLN) + 1));
    EXPECT_GT(_jmGlobals.BuildNumber, 30000u);

    // What a second start finds: regular files go, a folder and a link
    // inside stay, and what a link points at is not touched.
    const std::string outside = root() + "/outside";
    std::filesystem::create_directories(outside);
    krtest::writeFile(outside + "/keep", "x");
    krtest::writeFile(folder("Outbound") + "/Journal1", "old");
    krtest::writeFile(folder("Inbound") + "/0000000100000002", "old");
    std::filesystem::create_directories(folder("Inbound") + "/sub");
    std::filesystem::create_symlink(outside + "/keep", folder("Outbound") + "/link");
    jmDeinitialize();
    EXPECT_EQ(at(_jmGlobals.JournalMonitorThreadsActive).load(), 0u);
    EXPECT_EQ(at(_jmGlobals.JournalProcessThreadsActive).load(), 0u);
    jmInitialize();
    EXPECT_FALSE(std::filesystem::exists(folder("Outbound") + "/Journal1"));
    EXPECT_FALSE(std::filesystem::exists(folder("Inbound") + "/0000000100000002"));
    EXPECT_TRUE(std::filesystem::is_directory(folder("Inbound") + "/sub"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder("Outbound") + "/link"));
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));

    // A link in the place of a folder is refused.
    jmDeinitialize();
    std::filesystem::remove_all(folder("Inbound"));
    std::filesystem::create_directory_symlink(outside, folder("Inbound"));
    Thrown t = thrown(jmInitialize);
    EXPECT_EQ(t.Code, uint32_t{jmErrorFolder});
    EXPECT_NE(t.text(KRgseaPathName).find(u"Inbound"), std::u16string::npos);
    EXPECT_EQ(_jmGlobals.JournalScreen, nullptr);  // the failed start released what it made
    std::filesystem::remove(folder("Inbound"));
    jmInitialize();
}

TEST_F(JournalStart, DiskTooSmallAndNoVolume) {
    tmDeinitialize();
    jmDeinitialize();
    jmi::diskQuerySet(tinyDisk);
    Thrown small = thrown(jmInitialize);
    EXPECT_EQ(small.Code, uint32_t{jmErrorDiskTooSmall});
    EXPECT_EQ(small.number(KRgseaMegabytesRequired), 45u);
    jmi::diskQuerySet(nullptr);

    // A root under no volume has no drive colon.
    ASSERT_TRUE(kr::fs::volumesSet({{u'D', "/nonexistent-volume"}}));
    Thrown noVolume = thrown(jmInitialize);
    kr::fs::volumesReset();
    const std::u16string path = noVolume.text(KRgseaPathName);
    EXPECT_EQ(noVolume.Code, uint32_t{jmErrorNoDrive});
    EXPECT_EQ(path.find(u':'), std::u16string::npos);
    EXPECT_NE(path.find(u"journal\\"), std::u16string::npos);
    jmInitialize();
    tmInitialize();
}

class JournalSettings : public JournalStart {
protected:
    std::string journalSettings() override {
        return "BytesProcessedTimeSlotLength=0\nOutboundMemoryMappedWindowSize=0\nOutboundMemoryMappedReadSize=3\n"
               "MaxInboundJournalBufferSize=70000\nMonitorThreadSleepTime=50\nMBytesPreProcessQuota=-1\n"
               "JournalProcessThreadsPerProcessor=0\nJournalProcessThreadsPerSystem=0\nMaxFreeJournals=3\n";
    }
};

TEST_F(JournalSettings, OutOfRangeValuesGetTheirDefaults) {
    const _jmGlobalsStruct& g = _jmGlobals;
    EXPECT_EQ(g.OutboundMemoryMappedWindowSize, 0x300000u);
    EXPECT_EQ(g.ReadViewMappedSectionSize, 256u * 1024);
    EXPECT_EQ(g.MaxInJournalBufferSize, 0x300000u);
    EXPECT_EQ(g.BytesPreProcessQuota, 9u << 20);
    EXPECT_EQ(g.MonitorThreadSleepTime, 50u);
    EXPECT_EQ(g.MaxFreeJournals, 3u);
    EXPECT_EQ(jmi::timeSlotLengthGet(), 5u);
    EXPECT_GE(at(_jmGlobals.JournalProcessThreadsActive).load(), 2u);
    const std::string shown = screen();
    EXPECT_NE(shown.find("jmInitialize: high water = "), std::string::npos) << shown;
    EXPECT_NE(shown.find("jmInitialize: Journal Management initialized"), std::string::npos) << shown;
    for (const char* key : {"BytesProcessedTimeSlotLength = 0 is out of range", "OutboundMemoryMappedWindowSize = 0",
                            "OutboundMemoryMappedReadSize = 3", "MaxInboundJournalBufferSize = 70000",
                            "MBytesPreProcessQuota = -1"})
        EXPECT_NE(shown.find(key), std::string::npos) << key << "\n" << shown;
}

TEST_F(JournalStart, IdentitiesAndTheRemoteClock) {
    KRtmTaskIDStruct task{KRtmTaskTypeRS, {}};
    task.U.Replication.JobID = 5;
    __jmJournalID a{task, 3}, b = a;
    EXPECT_TRUE(jmJournalIDCompare(&a, &b));
    EXPECT_TRUE(jmTaskIDMatches(&task, &b));
    b.JournalNumber = 4;
    EXPECT_FALSE(jmJournalIDCompare(&a, &b));
    b = jmi::flipped(a);
    EXPECT_FALSE(jmTaskIDMatches(&task, &b));
    EXPECT_EQ(b.Task.U.Replication.InstanceInfo, 1u);
    // The inbound name is the identity as the source sees it.
    const std::u16string name = jmInboundJournalPathGet(&b);
    EXPECT_EQ(name.substr(name.size() - 56), u"Inbound\\000000010000000000000000000000050000000000000003");
    KRtmTaskIDStruct holdfast{KRtmTaskTypeDS, {}};
    EXPECT_EQ(thrownBy([&] { jmi::flipped(holdfast); }), uint32_t{tmErrorNotReplication});

    uint64_t before = 0, remote = 0, after = 0;
    pidt64BitTimeGet(&before);
    _jmRemoteUptimeGet_s(nullptr, &remote);
    pidt64BitTimeGet(&after);
    EXPECT_LE(before, remote);
    EXPECT_LE(remote, after);

    // Start-up registered the procedures' bodies with the dispatcher.
    EXPECT_EQ(csModuleEntries._jmRemoteUptimeGet_s, &_jmRemoteUptimeGet_s);
    EXPECT_EQ(csModuleEntries._jmJournalXmitResume1_s, &_jmJournalXmitResume1_s);
}

}  // namespace
