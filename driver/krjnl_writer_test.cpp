// Writer threads: when the pending journal-file request completes, time
// stamps across the tick count's wrap, and a journal whose file system
// runs full.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "base/pi/pidt_internal.h"
#include "driver/krjnl_test.h"

namespace {

constexpr uint32_t kForever = 0xFFFFFFFF;  // a timer of seven minutes, a mark never reached

class Writer : public KrJnlTest {
public:
    void TearDown() override {
        _pidtTickSourceSet(nullptr);
        KrJnlTest::TearDown();
    }
    NTSTATUS Marker(uint32_t journal) {
        std::vector<uint8_t> index(4);
        kr::le::put32(index.data(), journal);
        return host().Request(service_, IOCTL_KRJNL_TRANSACTION_MARKER, index, 8).Status;
    }
};

TEST_F(Writer, HighWaterMarkOneCompletesWithTheFirstEntry) {
    Start(1, kForever, 1);
    const uint32_t j = Set({u"C:\\data\\*"}, 1, 1, false);
    KrJnlTestHost::Call call = NewFile(j, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(call.Done());
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(call.Result().Information, 8u);
    EXPECT_EQ(Entries(j).size(), 1u);
    host().Release(f);
}

TEST_F(Writer, JournalTimerCompletesTheRequest) {
    Start(1, 300 * 10000, kForever);  // 300 ms
    const uint32_t j = Set({u"C:\\data\\*"}, 1, 1, false);
    const auto start = std::chrono::steady_clock::now();
    KrJnlTestHost::Call call = NewFile(j, false);
    EXPECT_FALSE(call.Done());
    ASSERT_TRUE(call.Wait());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(call.Result().Status, STATUS_SUCCESS);
}

TEST_F(Writer, NextFileCloseAndCancelComplete) {
    Start(1, kForever, kForever);
    const uint32_t j = Set({u"C:\\data\\*"}, 1, 1, false);
    KrJnlTestHost::Call first = NewFile(j, false);
    const std::string firstPath = JournalPath(j);
    // A second journal file completes the first request.
    KrJnlTestHost::Call second = NewFile(j, false);
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.Result().Status, STATUS_SUCCESS);
    EXPECT_EQ(first.Result().Information, 8u);
    EXPECT_FALSE(second.Done());
    // Cancelled, the request ends and the journal goes on in its file.
    EXPECT_EQ(host().Cancel(service_, second), STATUS_SUCCESS);
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(second.Result().Information, 0u);
    EXPECT_EQ(host().Cancel(service_, second), STATUS_NOT_FOUND);
    ASSERT_EQ(Marker(j), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Entries(j).size() == 1; }));
    EXPECT_TRUE(KrJnlEntriesRead(firstPath).empty());
    // Delete set closes the journal and completes its request.
    KrJnlTestHost::Call third = NewFile(j, false);
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_DELETE_SET, KrJnlRecordBytes(KR_JNL_SET_INFO{ids_[j], j}), 0).Status,
              STATUS_SUCCESS);
    ASSERT_TRUE(third.Wait());
    EXPECT_EQ(third.Result().Status, STATUS_SUCCESS);
}

std::atomic<uint32_t> tick{0};
uint32_t settableTick() { return tick; }

TEST_F(Writer, TimeStampsCarryTheWrap) {
    tick = 0xFFFFFFF0;
    _pidtTickSourceSet(settableTick);
    Start();
    KR_JNL_SET_INFO info{};
    ASSERT_EQ(host().SetCreate(service_, KrJnlRulesBytes({u"C:\\data\\*"}), &info, 1, 1, 7ull << 32 | 0xFFFFFF00),
              STATUS_SUCCESS);
    ids_[info.JournalIndex] = info.JournalSetId;
    NewFile(info.JournalIndex);
    ASSERT_EQ(Marker(info.JournalIndex), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Entries(info.JournalIndex).size() == 1; }));
    tick = 0x10;
    ASSERT_EQ(Marker(info.JournalIndex), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return Entries(info.JournalIndex).size() == 2; }));
    const std::vector<KrJnlEntry> e = Entries(info.JournalIndex);
    EXPECT_EQ(e[0].Time, 7ull << 32 | 0xFFFFFFF0);
    EXPECT_EQ(e[1].Time, 8ull << 32 | 0x10);
}

TEST_F(Writer, AnEntryLargerThanABlockClosesTheJournal) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    KrJnlTestHost::Call events = host().Start(service_, IOCTL_KRJNL_EVENT_NOTIFY, {}, 100);
    // No entry may pass an 8 KiB block, and set-information data is not cut.
    KrJnlTestHost::Op op = host().SetInformation(f, FileAllocationInformation, std::vector<uint8_t>(8200));
    ASSERT_TRUE(op->Held());
    ASSERT_TRUE(op->Wait());
    ASSERT_TRUE(events.Wait());
    KrJnlNotifyEventDecoded e;
    KrJnlNotifyEventDecode(events.Result().Output, e);
    EXPECT_EQ(e.Head.Type, uint32_t{KR_EVENT_TYPE_JOURNAL_ERROR});
    EXPECT_EQ(e.Head.Sets, KrJnlSetOf(j));
    EXPECT_FALSE(device()->Journals[j].InUse);
    EXPECT_EQ(Dynamic(j).size(), 1u);  // the create only
    host().Release(f);
}

// A small tmpfs in a mount namespace of the test's own: the journal runs
// out of space when it grows.
bool smallFileSystem(const std::string& folder, const char* size) {
    std::filesystem::create_directories(folder);
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = std::string("size=") + size;
    return mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool smallFileSystemPossible(const std::string& folder) {
    const pid_t child = fork();
    if (child == 0) _exit(smallFileSystem(folder, "64k") ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using WriterDeathTest = Writer;

TEST_F(WriterDeathTest, FullFileSystemClosesTheJournal) {
    const std::string full = path("full");
    if (!smallFileSystemPossible(full)) GTEST_SKIP() << "skip: no mount namespace with a tmpfs here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [&]() -> std::string {
        if (!smallFileSystem(full, "320k")) return "no tmpfs";
        Start(1, 1, 1);
        const uint32_t a = Set({u"C:\\data\\*"}, 1, 1, false);
        const uint32_t b = Set({u"C:\\data\\*"}, 2, 2);
        KrJnlTestHost::Call call = host().JournalFile(service_, ids_[a], full + "/journal");
        if (call.First.Status != STATUS_PENDING || !call.Wait()) return "journal file refused";
        files_of_[a] = full + "/journal";
        // No room for a second file: the switch fails and the journal keeps its own.
        if (host().JournalFile(service_, ids_[b], full + "/second").First.Status != STATUS_DISK_FULL)
            return "a switch to a file without room";
        const uint64_t f = host().OpenFile(u"C:\\data\\f");
        KrJnlTestHost::Call events = host().Start(service_, IOCTL_KRJNL_EVENT_NOTIFY, {}, 100);
        for (int i = 0; i < 40 && device()->Journals[a].InUse; ++i) {
            KrJnlTestHost::Op w = host().Write(f, 8128ull * i, Pattern(8128));
            if (!w->Wait() || w->Completions() != 1) return "a write did not complete";
        }
        if (device()->Journals[a].InUse) return "the journal never ran out of space";
        if (!events.Wait()) return "no event";
        KrJnlNotifyEventDecoded e;
        KrJnlNotifyEventDecode(events.Result().Output, e);
        if (e.Head.Type != KR_EVENT_TYPE_JOURNAL_ERROR) return "not a journal error";
        if (e.Head.Sets != (KrJnlSetOf(a) | KrJnlSetOf(b))) return "not the item's mask";
        if (KrJnlHasFile(&device()->Journals[a])) return "the journal kept its file";
        // The other journal holds every write in the file it kept; the full
        // one all it could.
        size_t inB = 0;
        for (const KrJnlEntry& x : Dynamic(b)) inB += x.Major == IRP_MJ_WRITE;
        if (inB != 32) return "the other journal holds " + std::to_string(inB) + " writes";
        if (KrJnlEntriesRead(full + "/journal").size() < 30) return "the full journal lost its entries";
        host().Release(f);
        return {};
    };
    EXPECT_EXIT(
        {
            const std::string why = run();
            std::fprintf(stderr, "%s\n", why.empty() ? "journal closed" : why.c_str());
            std::fflush(stderr);
            _exit(why.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "journal closed");
}

}  // namespace
