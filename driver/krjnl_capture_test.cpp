// Capture: which operations are held and journalled, in which journals
// and in which order they complete; renames moving files between sets;
// sets created while files are open; the multiple-policy event; a queue
// item that cannot be had; and a stop code.
#include <sys/stat.h>

#include <atomic>

#include "base/pi/pidt_internal.h"
#include "driver/krjnl_test.h"

namespace {

// Each read gives a new, higher tick, so two entries never share a time and their order can be
// tested with a strict less-than.
std::atomic<uint32_t> ticks{1000};
uint32_t countingTick() { return ticks++; }

// Adds readers for records, events and entry counts to the driver fixture. The tick source and the
// allocation failures are global to the process, so TearDown resets them even after a test has
// failed halfway, before the base class takes the driver down.
class Capture : public KrJnlTest {
public:
    void TearDown() override {
        _pidtTickSourceSet(nullptr);
        _KrJnlAllocationFailuresSet(0);
        KrJnlTest::TearDown();
    }
    // The lock covers only the lookup. The pointer stays good as long as the test keeps the file
    // object open, because the close deletes the record.
    KR_JNL_FILE_RECORD* Record(uint64_t fo) {
        auto lock = KrJnlFileRecordsLock(device());
        return KrJnlFileRecordLookup(device(), fo);
    }
    // The events waiting now, fetched one by one.
    std::vector<KrJnlNotifyEventDecoded> Events() {
        std::vector<KrJnlNotifyEventDecoded> out;
        for (;;) {
            KrJnlTestHost::Call call = host().Start(service_, IOCTL_KRJNL_EVENT_NOTIFY, {}, 1000);
            if (!call.Wait(std::chrono::milliseconds(200))) {
                host().Cancel(service_, call);
                call.Wait();
                return out;
            }
            KrJnlNotifyEventDecoded e;
            KrJnlNotifyEventDecode(call.Result().Output, e);
            out.push_back(e);
        }
    }
    size_t Count(uint32_t journal, uint8_t major) {
        size_t n = 0;
        for (const KrJnlEntry& e : Dynamic(journal)) n += e.Major == major;
        return n;
    }
};

// Sets 2 and 5 cover the file and the other four do not. The request is built by hand so that its
// completion callback can look into both journals at the very moment it completes.
TEST_F(Capture, HeldUntilEveryJournalHoldsItLowestFirst) {
    _pidtTickSourceSet(countingTick);
    Start();
    for (uint32_t i = 0; i < 6; ++i) {
        const std::u16string folder = i == 2 || i == 5 ? u"C:\\data\\*" : u"C:\\other" + std::u16string(1, u'0' + i) + u"\\*";
        // The checks below use the journal numbers directly, so the sets must be numbered from 0
        // in the order they are made.
        ASSERT_EQ(Set({folder}), i);
    }
    const uint64_t fo = host().OpenFile(u"C:\\data\\f");
    std::vector<uint8_t> data = Pattern(300);
    KR_JNL_IRP irp;
    irp.MajorFunction = IRP_MJ_WRITE;
    irp.Data = data;
    irp.Parameters[0] = 300;
    irp.FileRecord = Record(fo);
    std::atomic<int> completions{0};
    std::atomic<bool> bothHeld{false};
    irp.Completion = [&](KR_JNL_IRP&) {
        // Stored before the counter goes up, so the waiting test cannot see the completion without
        // its result.
        bothHeld = Count(2, IRP_MJ_WRITE) == 1 && Count(5, IRP_MJ_WRITE) == 1;
        ++completions;
    };
    ASSERT_EQ(KrJnlPostOperation(device(), &irp), STATUS_MORE_PROCESSING_REQUIRED);
    // The request and its data live on this stack and are held by the driver, so the test must not
    // go on before the completion.
    ASSERT_TRUE(WaitFor([&] { return completions > 0; }));
    // Time for a wrong second completion, one per journal, to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(bothHeld);
    const std::vector<KrJnlEntry> two = Dynamic(2), five = Dynamic(5);
    ASSERT_EQ(two.back().Major, IRP_MJ_WRITE);
    ASSERT_EQ(five.back().Major, IRP_MJ_WRITE);
    // The lower journal number is written first, and the counting ticks make that visible.
    EXPECT_LT(two.back().Time, five.back().Time);
    for (uint32_t other : {0u, 1u, 3u, 4u}) EXPECT_TRUE(Dynamic(other).empty()) << other;
    host().Release(fo);
}

TEST_F(Capture, FlushCompletesAfterEveryEarlierEntry) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    const uint64_t fo = host().OpenFile(u"C:\\data\\f");
    std::vector<KrJnlTestHost::Op> writes;
    // Nobody waits for these 50 writes, so many can still be queued when the flush arrives.
    for (int i = 0; i < 50; ++i) writes.push_back(host().Write(fo, 8000 * i, Pattern(8000, static_cast<uint8_t>(i))));
    KrJnlTestHost::Op flush = host().Flush(fo);
    ASSERT_TRUE(flush->Held());
    ASSERT_TRUE(flush->Wait());
    // Checked without another wait: once the flush is done, each earlier write must already have
    // completed, and exactly once.
    for (const auto& w : writes) EXPECT_EQ(w->Completions(), 1);
    EXPECT_EQ(Count(j, IRP_MJ_WRITE), 50u);
    EXPECT_EQ(Count(j, IRP_MJ_FLUSH_BUFFERS), 0u);  // a barrier leaves no entry
    host().Release(fo);
}

// A cleanup whose close follows at once waits in the batch: the journal
// file gets its entries with the close's. Meanwhile the journal is the
// closing file's: another file's write waits for the writer thread and
// comes after the close. A held cleanup whose close no journal takes is
// written by the release.
TEST_F(Capture, ACleanupReachesTheFileWithItsClose) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    const uint64_t fo = host().OpenFile(u"C:\\data\\f"), other = host().OpenFile(u"C:\\data\\g");
    ASSERT_TRUE(host().Write(fo, 0, Pattern(100))->Wait());
    // The position in the journal file itself, which shows whether entries were really written and
    // not just accepted.
    const uint32_t written = KrJnlWritePositionRead(JournalPath(j));
    ASSERT_TRUE(host().Cleanup(fo, true)->Wait());
    // The cleanup has completed for its caller, yet its entry is still in the batch.
    EXPECT_EQ(KrJnlWritePositionRead(JournalPath(j)), written);
    KrJnlTestHost::Op meanwhile = host().Write(other, 0, Pattern(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The write to g goes to the same journal, which f holds until its close.
    EXPECT_EQ(meanwhile->Completions(), 0);
    ASSERT_TRUE(host().CloseOp(fo)->Wait());
    ASSERT_TRUE(meanwhile->Wait());
    KrJnlBatchRelease(device(), fo);  // nothing left to write
    std::vector<std::pair<uint8_t, uint32_t>> order;
    for (const KrJnlEntry& e : Dynamic(j))
        if (e.Major != IRP_MJ_CREATE) order.emplace_back(e.Major, e.FileID);
    // The files were opened in the order f, g, so the first two entries are their creates.
    const uint32_t f = Dynamic(j)[0].FileID, g = Dynamic(j)[1].FileID;
    // f was modified and this was its last writer, so a close-times entry stands between its
    // cleanup and its close. The write to g comes last although it was issued before the close.
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {{IRP_MJ_WRITE, f},   {IRP_MJ_CLEANUP, f},
                                                                {jmMajorCloseTimes, f}, {IRP_MJ_CLOSE, f},
                                                                {IRP_MJ_WRITE, g}};
    EXPECT_EQ(order, expected);

    ASSERT_TRUE(host().Cleanup(other, true)->Wait());
    const uint32_t before = KrJnlWritePositionRead(JournalPath(j));
    // No close has come for this file, so the release has to write the held cleanup, and the
    // position moves.
    KrJnlBatchRelease(device(), other);
    EXPECT_GT(KrJnlWritePositionRead(JournalPath(j)), before);
    EXPECT_EQ(Count(j, IRP_MJ_CLEANUP), 2u);
    // The journal is free again: a write is in it when its call returns.
    const uint64_t next = host().OpenFile(u"C:\\data\\h");
    // No wait here: the write must have completed by the time the call returns, which it could not
    // do if the journal were still kept for the other file.
    EXPECT_EQ(host().Write(next, 0, Pattern(10))->Completions(), 1);
    host().Release(next);
    ASSERT_TRUE(host().CloseOp(other)->Wait());
}

TEST_F(Capture, WhatIsNotCaptured) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    struct stat st{};
    ASSERT_EQ(::stat(JournalPath(j).c_str(), &st), 0);
    KrJnlTestHost::OpenOptions journalFile;
    // The open file gets the device and inode of the real journal file, so the driver can tell by
    // identity that it is its own; the name alone would be covered by the set.
    journalFile.Stream = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    const uint64_t own = host().OpenFile(u"C:\\data\\journal", journalFile);
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    const uint64_t outside = host().OpenFile(u"C:\\other\\g");
    KrJnlTestHost::OpenOptions reading;
    reading.ForChange = false;
    const uint64_t reader = host().OpenFile(u"C:\\data\\r", reading);
    const size_t before = Dynamic(j).size();
    // At 40 bytes the buffer passes the size check, and only the eight bytes at offset 8 are
    // non-zero. It is therefore the last-access rule that turns it away.
    std::vector<uint8_t> lastAccess(40, 0);
    kr::le::put64(lastAccess.data() + 8, 0x01D0000000000000ull);
    std::vector<uint8_t> eof(8, 0);
    struct Case {
        const char* what;
        std::function<KrJnlTestHost::Op()> run;
    } cases[] = {
        {"uncovered write", [&] { return host().Write(outside, 0, Pattern(10)); }},
        {"the journal's own file", [&] { return host().Write(own, 0, Pattern(10)); }},
        {"last access only", [&] { return host().SetInformation(f, FileBasicInformation, lastAccess); }},
        {"end of file without an open for change", [&] { return host().SetInformation(reader, FileEndOfFileInformation, eof); }},
        {"paging write, not mapped", [&] { return host().Write(f, 0, Pattern(10), IRP_PAGING_IO); }},
        {"other file-system control", [&] { return host().FsControl(f, 0x90004, {}); }},
        {"rename to the same name", [&] { return host().Rename(f, u"C:\\data\\f"); }},
        {"failed rename", [&] { return host().Rename(f, u"C:\\data\\f2", STATUS_ACCESS_DENIED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KrJnlTestHost::Op op = c.run();
        EXPECT_FALSE(op->Held());
        // Zero and not one: a request that was never held is not completed by the driver, but
        // simply goes on its way.
        EXPECT_EQ(op->Completions(), 0);
    }
    // The flush is a barrier. Anything queued by mistake would be in the journal before the sizes
    // are compared.
    ASSERT_TRUE(host().Flush(f)->Wait());
    EXPECT_EQ(Dynamic(j).size(), before);
    // A failed rename left the name as it was.
    ASSERT_TRUE(host().Write(f, 0, Pattern(10))->Wait());
    host().Release(f);
    EXPECT_EQ(Dynamic(j).back().Major, IRP_MJ_CLOSE);
    // The entry before the close is the close-times entry, which carries the file's name. It must
    // be f, not the f2 of the failed rename.
    EXPECT_EQ(Dynamic(j)[Dynamic(j).size() - 2].Name, u"C:\\data\\f");
    for (uint64_t fo : {own, outside, reader}) host().Release(fo);
}

// The counterpart of the unmapped paging write in the test above. The normal write gives one
// entry, the MDL request only sets the mark, and the same kind of paging write then gives the
// second.
TEST_F(Capture, MdlWriteMarksTheStreamMappedForWrite) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    KrJnlTestHost::Op mdl = host().Write(f, 0, Pattern(10));
    EXPECT_TRUE(mdl->Wait());
    KR_JNL_IRP irp;
    irp.MajorFunction = IRP_MJ_WRITE;
    irp.MinorFunction = IRP_MN_MDL;
    irp.FileRecord = Record(f);
    EXPECT_EQ(KrJnlPostOperation(device(), &irp), STATUS_SUCCESS);
    EXPECT_TRUE(Record(f)->Stream->Flags & KR_JNL_STREAM_MAPPED_WRITE);
    // From now on its paging writes are the changes.
    EXPECT_TRUE(host().Write(f, 0, Pattern(10), IRP_PAGING_IO)->Wait());
    EXPECT_EQ(Count(j, IRP_MJ_WRITE), 2u);
    host().Release(f);
}

// None of the suspect's create, write, cleanup or close is journalled. The cleanup finds the mark
// left by the write and queues one request with the file's name instead.
TEST_F(Capture, SuspectWritesBecomeAReprotectRequest) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    KrJnlTestHost::OpenOptions suspect;
    suspect.Suspect = true;
    const uint64_t f = host().OpenFile(u"C:\\data\\s", suspect);
    EXPECT_FALSE(host().Write(f, 0, Pattern(10))->Held());
    KrJnlTestHost::Op cleanup = host().Cleanup(f);
    EXPECT_FALSE(cleanup->Held());
    host().CloseOp(f)->Wait();
    // The request is not tied to an operation the test could wait for, so the journal is polled.
    ASSERT_TRUE(WaitFor([&] { return !Entries(j).empty(); }));
    const std::vector<KrJnlEntry> e = Entries(j);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Type, uint32_t{jmEntryTypeReprotectRequest});
    EXPECT_EQ(e[0].Name, u"C:\\data\\s");
}

// Follows two files through the mask changes of a rename: f loses its only set, g starts with none
// and gains one, then changes name within it.
TEST_F(Capture, RenamesMoveFilesBetweenSets) {
    Start();
    const uint32_t data = Set({u"C:\\data\\*"});
    const uint32_t inbox = Set({u"C:\\inbox\\*"});
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    const uint64_t g = host().OpenFile(u"C:\\elsewhere\\g");
    // Out of every set: captured in the old journal, which then lets go.
    ASSERT_TRUE(host().Rename(f, u"C:\\gone\\f")->Wait());
    // The rename took the set out of the stream's mask, so the write finds no journal to wait for.
    EXPECT_FALSE(host().Write(f, 0, Pattern(10))->Held());
    // Into a set: captured there, and the file's later changes too.
    ASSERT_TRUE(host().Rename(g, u"C:\\inbox\\g")->Wait());
    EXPECT_TRUE(host().Write(g, 0, Pattern(10))->Wait());
    // Names are case-sensitive: another case is another name.
    ASSERT_TRUE(host().Rename(g, u"C:\\inbox\\G")->Wait());
    host().Release(f);
    host().Release(g);
    std::vector<uint8_t> majors;
    for (const KrJnlEntry& e : Dynamic(data)) majors.push_back(e.Major);
    // f's list ends with its rename: the later write, cleanup and close are missing.
    EXPECT_EQ(majors, (std::vector<uint8_t>{IRP_MJ_CREATE, 254, IRP_MJ_SET_INFORMATION, 254}));
    majors.clear();
    for (const KrJnlEntry& e : Dynamic(inbox)) majors.push_back(e.Major);
    // g was opened outside the set, so there is no create and the entering rename comes first.
    // Only the second rename, within the set, has a 254 on each side.
    EXPECT_EQ(majors, (std::vector<uint8_t>{IRP_MJ_SET_INFORMATION, IRP_MJ_WRITE, 254, IRP_MJ_SET_INFORMATION, 254,
                                            IRP_MJ_CLEANUP, 255, IRP_MJ_CLOSE}));
    // Index 6 is the 255 entry just before the close, and it carries the name in its last
    // spelling.
    EXPECT_EQ(Dynamic(inbox)[6].Name, u"C:\\inbox\\G");
}

// A file opened before its set exists has no create entry there. The table takes that place, and
// the open file's mask must pick up the new set for the next write to be held.
TEST_F(Capture, SetCreatedWhileAFileIsOpen) {
    Start();
    Set({u"C:\\other\\*"});
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    EXPECT_FALSE(host().Write(f, 0, Pattern(10))->Held());
    const uint32_t late = Set({u"C:\\data\\*"});
    // Its first journal file opens with the open-file table.
    const std::vector<KrJnlEntry> table = Entries(late);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].Type, uint32_t{jmEntryTypeDynamicOpenFileTable});
    EXPECT_EQ(table[0].Name, u"C:\\data\\f");
    KrJnlTestHost::Op write = host().Write(f, 0, Pattern(10));
    EXPECT_TRUE(write->Held());
    EXPECT_TRUE(write->Wait());
    EXPECT_EQ(Count(late, IRP_MJ_WRITE), 1u);
    // The write is the first dynamic entry, and its FileID must match the table's, as nothing else
    // links it to a name.
    EXPECT_EQ(Dynamic(late)[0].FileID, table[0].FileID);
    host().Release(f);
}

// Two sets with the same destination cover both files. Three writes to f and one to g must give
// one event for each stream, not one for each write, and the third set must not appear in the
// mask.
TEST_F(Capture, OneMultiplePolicyEventPerStream) {
    Start();
    const uint32_t a = Set({u"C:\\data\\*"}, 0x0A000001, 3);
    const uint32_t b = Set({u"C:\\data\\*"}, 0x0A000001, 3);
    Set({u"C:\\data\\*"}, 0x0A000002, 3);  // another destination: no sibling
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    const uint64_t g = host().OpenFile(u"C:\\data\\g");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host().Write(f, 0, Pattern(10))->Wait());
    ASSERT_TRUE(host().Write(g, 0, Pattern(10))->Wait());
    const std::vector<KrJnlNotifyEventDecoded> events = Events();
    ASSERT_EQ(events.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].Head.Type, uint32_t{KR_EVENT_TYPE_MULTIPLE_POLICY});
        EXPECT_EQ(events[i].Head.Sets, KrJnlSetOf(a) | KrJnlSetOf(b));
    }
    EXPECT_EQ(events[0].Name, u"C:\\data\\f");
    EXPECT_EQ(events[1].Name, u"C:\\data\\g");
    host().Release(f);
    host().Release(g);
}

// One failed allocation costs just the journals that needed it, while the write itself goes
// through.
TEST_F(Capture, AnItemThatCannotBeHadStopsItsJournals) {
    Start();
    const uint32_t a = Set({u"C:\\data\\*"});
    const uint32_t b = Set({u"C:\\other\\*"});
    const uint64_t f = host().OpenFile(u"C:\\data\\f");
    _KrJnlAllocationFailuresSet(1);
    KrJnlTestHost::Op write = host().Write(f, 0, Pattern(10));
    EXPECT_FALSE(write->Held());  // completes with its own status
    std::vector<KrJnlNotifyEventDecoded> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Head.Type, uint32_t{KR_EVENT_TYPE_JOURNAL_ERROR});
    EXPECT_EQ(events[0].Head.Sets, KrJnlSetOf(a));
    // InUse goes down some time after the event, so it is waited for. The second half needs it
    // too: with a already stopped, only b is left to be named in the next event.
    ASSERT_TRUE(WaitFor([&] { return !device()->Journals[a].InUse; }));
    EXPECT_TRUE(device()->Journals[b].InUse);
    // A path whose mask cannot be worked out stops every set with rules.
    _KrJnlAllocationFailuresSet(1);
    const uint64_t g = host().OpenFile(u"C:\\other\\g");
    events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Head.Sets, KrJnlSetOf(b));
    ASSERT_TRUE(WaitFor([&] { return !device()->Journals[b].InUse; }));
    host().Release(f);
    host().Release(g);
}

using CaptureDeathTest = Capture;

// Calls the queue directly, since KrJnlPostOperation lets a major without a capture row pass and
// would never bring it this far.
TEST_F(CaptureDeathTest, UnknownMajorStops) {
    // The driver runs threads, and a plain fork would copy only the calling one. This style starts
    // the test program anew for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Start();
    Set({u"C:\\data\\*"});
    // The request is on the heap so that it outlives the call. The sleep keeps the child alive for
    // a stop raised on another thread; if none comes, the statement ends normally and the test
    // fails.
    EXPECT_DEATH(
        {
            auto* irp = new KR_JNL_IRP;
            irp->MajorFunction = 30;
            KrJnlIrpQueue(device(), irp, 1, nullptr);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "stop 0xA0130197");
}

}  // namespace
