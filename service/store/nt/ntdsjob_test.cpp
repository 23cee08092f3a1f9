// The data source with source tasks of the task manager, against the
// journal writer core behind the device socket: a start whose journal set
// cannot be completed, and the events the device posts about the tasks'
// journal sets; a journal writer that goes and comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "driver/krjnl_fake.h"
#include "driver/krjnlio.h"
#include "platform/root/krroot.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/jm/jm_test_env.h"
#include "service/store/nt/nt.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntrec.h"

namespace {

using krtest::thrownBy;

class NtDataSourceJobs : public jmtest::JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        screen_ = piciScreenCreate(u"NT File Store Dynamic Support");
        piciPauseModeSet(screen_, FALSE);
        piciLogStart(screen_, u"nt.log", FALSE);
        device_ = std::make_unique<KrJnlFakeServer>(kr::rootPath());
        ntdsInitialize();
        table_ = *sfStoreTableGet(sfNTFileStore);
        table_.PolicyMemInit = ntPolicyMemInit;
        table_.PolicyMemDeinit = ntPolicyMemDeinit;
        table_.ReplicationStart = ntdsReplicationStart;
        table_.ReplicationStop = ntdsReplicationStop;
        table_.ReplicationCancel = ntdsReplicationCancel;
        sfStoreTableSet(sfNTFileStore, &table_);
    }
    void TearDown() override {
        ntdsDeinitialize();
        device_.reset();
        JournalTest::TearDown();
    }
    std::string log() const { return krtest::readFile(root() + "/log/nt.log"); }
    size_t count(const std::string& what) const { return occurrences(log(), what); }
    // Waits (a few seconds at most) until the log holds `n` lines of `what`.
    bool logged(const std::string& what, size_t n = 1) const {
        for (int i = 0; i < 250 && count(what) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return count(what) >= n;
    }
    // The source half of a self-replicating job (its target half first).
    __tmpmPolicySpec job(uint32_t id) {
        start(id, false, u"SOURCE");
        return start(id, true, u"SOURCE");
    }
    static _ntSourceInfo& source(__tmpmPolicySpec spec) { return ntPolicyMemGet(spec)->Source; }
    static uint64_t setBit(__tmpmPolicySpec spec) { return uint64_t{1} << source(spec).DynamicJournalSetInfo.JournalIndex; }
    // The jobs' statuses are read from the status log.
    bool underJobControl() const override { return true; }
    // The newest stored status of the source half of job `jobID`, once it
    // is `code` or after a few seconds: the event thread records each
    // task's statuses after it counted the notice.
    static uint32_t lastStatus(uint32_t jobID, uint32_t code) {
        const KRecJobDescriptorStruct job{0x0A0B0C0D, 0x5F000000, jobID, 1};
        uint32_t last = 0;
        for (int i = 0; i < 250 && (last = ecsmtest::newestStored(&job).code) != code; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return last;
    }

    std::unique_ptr<KrJnlFakeServer> device_;
    sfStoreTableStruct table_{};
    __piciScreenHandle screen_ = nullptr;
};

TEST_F(NtDataSourceJobs, AStartThatCannotHandOverItsJournalDeletesItsSet) {
    device_->Refuse(IOCTL_KRJNL_JOURNAL_FILE, static_cast<int32_t>(0xC0000022));
    EXPECT_EQ(thrownBy([&] { job(1); }), ntdsErrorNoDevice);
    std::vector<uint32_t> codes = device_->Codes();
    const auto at = [&](uint32_t code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
    ASSERT_LT(at(IOCTL_KRJNL_DELETE_SET), static_cast<std::ptrdiff_t>(codes.size()));
    EXPECT_LT(at(IOCTL_KRJNL_CREATE_SET), at(IOCTL_KRJNL_JOURNAL_FILE));
    EXPECT_LT(at(IOCTL_KRJNL_JOURNAL_FILE), at(IOCTL_KRJNL_DELETE_SET));

    // A set that was never made is not deleted.
    device_->Refuse(IOCTL_KRJNL_JOURNAL_FILE, 0);
    device_->Refuse(IOCTL_KRJNL_CREATE_SET, static_cast<int32_t>(0xC0000022));
    const size_t deletes = std::count(codes.begin(), codes.end(), IOCTL_KRJNL_DELETE_SET);
    EXPECT_EQ(thrownBy([&] { job(2); }), ntdsErrorNoDevice);
    codes = device_->Codes();
    EXPECT_EQ(static_cast<size_t>(std::count(codes.begin(), codes.end(), IOCTL_KRJNL_DELETE_SET)), deletes);
    EXPECT_NE(log().find("Create new journal set FAILED ... error 5"), std::string::npos);
}

TEST_F(NtDataSourceJobs, EventsReachExactlyTheTasksOfTheirSets) {
    std::vector<__tmpmPolicySpec> tasks;
    for (uint32_t id = 1; id <= 3; ++id) tasks.push_back(job(id));
    uint64_t all = 0;
    for (auto* t : tasks) {
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(source(t).DynamicJournalSetInfoValid);
        all |= setBit(t);
    }

    // A path covered by all three: each task hears of it and of the two
    // others; the alert goes with the first notice, then every 101st.
    device_->EventPost(KR_EVENT_TYPE_MULTIPLE_POLICY, all, u"C:\\DATA\\x");
    ASSERT_TRUE(logged("_ntdsEventNotifyThread: Policy = ", 3)) << log();
    for (int i = 0; i < 250 && source(tasks[2]).NotifyMultiplePolicyCount != 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(source(tasks[id - 1]).NotifyMultiplePolicyCount, 100u);
        EXPECT_EQ(lastStatus(id, ntdsErrorOtherPolicy), ntdsErrorOtherPolicy);
    }
    device_->EventPost(KR_EVENT_TYPE_MULTIPLE_POLICY, all, u"C:\\DATA\\x");
    ASSERT_TRUE(logged("_ntdsEventNotifyThread: Policy = ", 6)) << log();
    for (int i = 0; i < 250 && source(tasks[2]).NotifyMultiplePolicyCount != 99; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto* t : tasks) EXPECT_EQ(source(t).NotifyMultiplePolicyCount, 99u);

    // A journal write error cancels the flagged task only.
    device_->EventPost(KR_EVENT_TYPE_JOURNAL_ERROR, setBit(tasks[1]), u"");
    ASSERT_TRUE(logged("_ntdsEventNotifyThread: Cancelling Policy - ")) << log();
    for (int i = 0; i < 250 && jmtest::reports.countOf(ntdsErrorJournalWrite) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lock(jmtest::reports.Mutex);
        EXPECT_EQ(jmtest::reports.Errors, (std::vector<std::pair<uint32_t, uint32_t>>{{2, ntdsErrorJournalWrite}}));
    }

    // A set index beyond the 64 the device knows is passed over.
    const uint32_t index = source(tasks[0]).DynamicJournalSetInfo.JournalIndex;
    source(tasks[0]).DynamicJournalSetInfo.JournalIndex = 64;
    device_->EventPost(KR_EVENT_TYPE_MULTIPLE_POLICY, 0, u"C:\\DATA\\y");
    EXPECT_TRUE(logged("Journal index 64 exceeds maximum of 63")) << log();
    ASSERT_TRUE(logged("C:\\DATA\\y is covered by multiple policies")) << log();
    source(tasks[0]).DynamicJournalSetInfo.JournalIndex = index;
}

// The journal writer goes and comes back: every task that journalled
// through it gets a journal error at once and forgets its set, a start
// meanwhile fails for want of the device, and once a writer listens again
// the data source takes control of it and jobs start again.
TEST_F(NtDataSourceJobs, AWriterThatComesBackIsControlledAgain) {
    std::vector<__tmpmPolicySpec> tasks;
    for (uint32_t id = 1; id <= 2; ++id) tasks.push_back(job(id));
    ASSERT_TRUE(device_->WaitFor(IOCTL_KRJNL_EVENT_NOTIFY));

    device_.reset();
    for (int i = 0; i < 250 && (ntdsDeviceGet() || jmtest::reports.countOf(ntdsErrorJournalWrite) < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ntdsDeviceGet(), nullptr);
    {
        std::lock_guard<std::mutex> lock(jmtest::reports.Mutex);
        auto errors = jmtest::reports.Errors;
        std::sort(errors.begin(), errors.end());
        EXPECT_EQ(errors, (std::vector<std::pair<uint32_t, uint32_t>>{{1, ntdsErrorJournalWrite},
                                                                      {2, ntdsErrorJournalWrite}}));
    }
    for (auto* t : tasks) {
        EXPECT_FALSE(source(t).DynamicJournalSetInfoValid);
        EXPECT_EQ(source(t).DynamicJournalSetInfo.JournalSetId, 0u);
    }
    EXPECT_TRUE(logged("The journal writer went away")) << log();
    EXPECT_EQ(thrownBy([&] { job(3); }), ntdsErrorNoDevice);

    device_ = std::make_unique<KrJnlFakeServer>(kr::rootPath());
    ASSERT_TRUE(device_->WaitFor(IOCTL_KRJNL_EVENT_NOTIFY));
    const auto codes = device_->Codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 3),
              (std::vector<uint32_t>{IOCTL_KRJNL_LOCK_BYPASS, IOCTL_KRJNL_SUSPECTS_RELOAD, IOCTL_KRJNL_ENABLE}));
    EXPECT_TRUE(logged("The journal writer is back")) << log();
    EXPECT_TRUE(source(job(4)).DynamicJournalSetInfoValid);
}

// A journal file handed to the writer is closed once, by whoever holds it:
// the synchronization's reads of other files go on in other threads, and a
// second close of the handed-over number closed one of them under its read
// (the file then never reached the replica).
TEST_F(NtDataSourceJobs, AJournalHandOverClosesNoOtherThreadsFile) {
    const std::string data = root() + "/handover.dat", journal = root() + "/handover.jnl";
    std::ofstream(data) << "the file's bytes";
    std::atomic<bool> done{false};
    std::atomic<int> failed{0}, lastError{0};
    std::thread reader([&] {
        char buffer[32];
        for (int i = 0; i < 2'000'000 && !done.load(); ++i) {
            const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const int copy = ::dup(fd);
            ::close(fd);
            if (::pread(copy, buffer, sizeof buffer, 0) != 16) {
                ++failed;
                lastError = errno;
            }
            ::close(copy);
        }
    });
    // Any answered request takes a descriptor sent with it; the state's
    // read is one that changes nothing in the writer.
    std::vector<uint8_t> state(14596);
    uint32_t refused = 0;
    for (int i = 0; i < 2000 && failed.load() == 0; ++i) {
        const int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << journal << ": " << std::strerror(errno);
        if (const uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_STATE_GET, nullptr, 0, state.data(),
                                                 static_cast<uint32_t>(state.size()), nullptr, fd))
            refused = e;
    }
    done = true;
    reader.join();
    EXPECT_EQ(refused, 0u) << "the writer refused a journal file";
    EXPECT_EQ(failed.load(), 0) << std::strerror(lastError.load());

    // A file the writer refused is still closed, once.
    device_->Refuse(IOCTL_KRJNL_STATE_GET, static_cast<int32_t>(0xC0000022));
    const int fd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_STATE_GET, nullptr, 0, state.data(),
                                static_cast<uint32_t>(state.size()), nullptr, fd),
              5u);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace

// An object the synchronization could not send because it was away under
// another name may be back before its failure is marked, and the entry of
// the rename that brought it back looked at already: it is then journalled
// for a whole send at once. One still away waits for the rename that
// brings it back; both stay marked.
TEST_F(NtDataSourceJobs, AnObjectBackBeforeItsFailedSendIsMarkedIsRequestedWhole) {
    __tmpmPolicySpec task = job(1);
    ASSERT_NE(task, nullptr);
    const auto requests = [&] {
        const auto codes = device_->Codes();
        return std::count(codes.begin(), codes.end(), IOCTL_KRJNL_OBJECT_REQUEST);
    };
    const std::u16string away = std::u16string(_jmGlobals.JournalPath) + u"away";
    const std::u16string back = std::u16string(_jmGlobals.JournalPath) + u"back";
    std::ofstream(folder("back")) << "whole";

    ntinternal::ntdsUnsentAdd(task, away);
    EXPECT_EQ(requests(), 0);
    ntinternal::ntdsUnsentAdd(task, back);
    EXPECT_TRUE(device_->WaitFor(IOCTL_KRJNL_OBJECT_REQUEST));
    EXPECT_EQ(requests(), 1);
    EXPECT_TRUE(logged("back is back: sent by a reprotect request")) << log();
    EXPECT_TRUE(ntinternal::ntdsUnsentHas(task, away));
    EXPECT_TRUE(ntinternal::ntdsUnsentHas(task, back));
}
