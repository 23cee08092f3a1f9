// The journal monitor: the per-pass quota, preprocessing by the store,
// switching full journals, the last synchronization journal, malformed
// entries, and the transfer rate that the monitor thread reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/krle.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/jm/jm_test_env.h"

using krtest::thrownBy;
using namespace jmtest;

namespace {

// Atomic because the journals are processed on the monitor thread in some tests and on the test's
// own thread in others.
std::atomic<bool> storeAccepts{true};
// A FALSE makes __jmOutboundEntriesPreprocess stop before that entry and return only the bytes
// ahead of it, so nothing from the refused entry on is handed over in that pass.
BOOLEAN preprocess(sfPolicySpec, const jmEntryView*) { return storeAccepts ? TRUE : FALSE; }

std::vector<__jmJournalHandle> switched;
// The monitor calls this as the journal's CleanupFunc with FileMutex released, and locks again
// afterwards. The journal is recorded first, so a refused switch still shows in the list. The
// successor is fetched before the old journal is released: if jmJournalFileGet throws, the old one
// stays open and listed.
void journalChange(__tmpmPolicySpecStruct* spec, __jmJournalHandle h) {
    switched.push_back(h);
    jmJournalFileGet(spec, h->JournalType, journalChange);
    jmJournalFileRelease(h, FALSE);
}

class Monitor : public JournalTest {
protected:
    bool underJobControl() const override { return true; }
    // The quota is 1 MiB (1048576 bytes) per list and pass. The 8 MiB size limit keeps journals of
    // a few MiB from being switched, so a test of switching lowers it itself. With a time slot of
    // one second the reported rate equals the bytes counted in the slot.
    std::string journalSettings() override {
        return "MBytesPreProcessQuota=1\nMaxOutboundJournalFileSize=8388608\nBytesProcessedTimeSlotLength=1\n"
               "CheckInboundJournalsIntervalInSeconds=1\n";
    }
    void SetUp() override {
        JournalTest::SetUp();
        // A copy of the store's own table with one function replaced, so the store's other
        // functions stay as they were.
        table_ = *sfStoreTableGet(sfNTFileStore);
        table_.JournalEntryPreprocess = preprocess;
        sfStoreTableSet(sfNTFileStore, &table_);
        storeAccepts = true;
        switched.clear();
        Transfer::install();
    }
    // Keeps the order of the calls and drops the other kinds. A hand-over reads "send journal
    // offset length", an end "end journal", with the journal number in decimal.
    static std::vector<std::string> sends(const std::vector<std::string>& calls) {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind("send", 0) == 0 || c.rfind("end", 0) == 0) out.push_back(c);
        return out;
    }
    sfStoreTableStruct table_{};
};

TEST_F(Monitor, QuotaPerPass) {
    // The quota message is traced at level 2, and the test counts it on the screen.
    piciVolumeLevelSet(2);
    hold();
    __tmpmPolicySpec spec = start(1, true);
    __jmJournalHandle h = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    ASSERT_NE(h, nullptr);
    Writer(h).fill(3 * 1048576 - jmHeaderEntrySize, 8192);  // full blocks up to 3 MiB
    ASSERT_EQ(jmi::writePositionGet(h), 3u * 1048576);
    Transfer::take();
    const uint32_t before = jmtest::counter(1207);
    for (int i = 0; i < 3; ++i) pass(spec);
    EXPECT_EQ(sends(Transfer::take()), (std::vector<std::string>{"send 1 0 1048576", "send 1 1048576 1048576",
                                                                 "send 1 2097152 1048576"}));
    // The passes find 3, 2 and 1 MiB unsent. Only more than the quota counts as exceeded, so the
    // third pass, with exactly 1 MiB left, prints the other message.
    EXPECT_EQ(occurrences(screen(), "quota exceeded, process 1048576 bytes"), 2u) << screen();
    // Each entry is counted once, when the store has accepted it, however many passes the journal
    // takes: 385 in all.
    EXPECT_EQ(jmtest::counter(1207) - before, 2u + 383);  // header, skip and the write entries
    jmJournalFileRelease(h, TRUE);
    pass(spec);
    // The release leaves 40 more bytes behind the 3 MiB. One pass sends them and, with nothing
    // left unsent, ends the journal as well.
    EXPECT_EQ(sends(Transfer::take()), (std::vector<std::string>{"send 1 3145728 40", "end 1"}));
}

TEST_F(Monitor, TheStoreRefusesAnEntry) {
    hold();
    __tmpmPolicySpec spec = start(2, true);
    __jmJournalHandle h = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    Writer(h).fill(20000, 1000);
    jmJournalFileRelease(h, FALSE);
    Transfer::take();
    // The journal is already released, but a pass that hands over 0 of its bytes is not complete,
    // so the journal must neither be ended nor leave the list.
    storeAccepts = false;
    pass(spec);
    pass(spec);
    EXPECT_TRUE(sends(Transfer::take()).empty());
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 1u);
    storeAccepts = true;
    pass(spec);
    const std::vector<std::string> calls = sends(Transfer::take());
    // The whole journal is below the quota, so one accepting pass makes one send and the end.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], "end 1");
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 0u);
}

TEST_F(Monitor, SwitchingPastTheSizeLimit) {
    hold();
    _jmGlobals.MaxOutJournalFileSize = 0x200000;
    __tmpmPolicySpec spec = start(3, true);
    __jmJournalHandle h = jmJournalFileGet(spec, jmSyncJournal, journalChange);
    const std::string data(60000, 's');
    // These writes reach the limit exactly: 34 * 60000 + 56584 = 2096584 bytes, and the 568 bytes
    // at the start of the journal make 2097152, which is 0x200000. The 16 taken off each length is
    // the entry's own overhead.
    for (int i = 0; i < 34; ++i) jmJournalEntryWrite(h, jmEntryTypeNTSync, 60000 - 16, 0, data.data(), nullptr);
    jmJournalEntryWrite(h, jmEntryTypeNTSync, 56584 - 16, 0, data.data(), nullptr);
    ASSERT_EQ(jmi::writePositionGet(h), 0x200000u);
    pass(spec);
    // The limit is exceeded only by a position above it; one equal to it does not switch.
    EXPECT_TRUE(switched.empty());
    jmJournalEntryWrite(h, jmEntryTypeSkip, 0, 0, nullptr, nullptr);  // 8 bytes more
    pass(spec);
    // The pass read the closing flag before it called journalChange, so it does not end the
    // journal it has just switched. That is left to the next pass.
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0], h);
    Transfer::take();
    pass(spec);  // the released journal is handed over to its end
    const std::vector<std::string> calls = sends(Transfer::take());
    // 2147483648 is 0x80000000, the number of the task's first synchronization journal; its
    // successor has 0x80000001.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "end 2147483648"), calls.end());

    // A stopping task is streamed, but its journals are not switched.
    __jmJournalHandle next =
        *static_cast<__jmJournalHandle*>(gslListGetAbsolute(jmi::memoryOf(spec)->Out.SyncJournalList, 0, 0));
    EXPECT_EQ(next->DestJournalID.JournalNumber, 0x80000001u);
    // 36 * 60000 + 568 = 2160568 bytes, above the limit of 2097152, so only the task's status can
    // prevent a switch.
    for (int i = 0; i < 36; ++i) jmJournalEntryWrite(next, jmEntryTypeNTSync, 60000 - 16, 0, data.data(), nullptr);
    spec->CurrentStatus = tmpmPolicyStatusStopping;
    Transfer::take();
    pass(spec);
    EXPECT_EQ(switched.size(), 1u);
    // The first 568 bytes went out in the pass before. The other 2160000 go in a single send
    // although they exceed the 1 MiB quota, which applies to dynamic journals only.
    EXPECT_EQ(sends(Transfer::take()),
              (std::vector<std::string>{"send 2147483649 568 " + std::to_string(jmi::writePositionGet(next) - 568)}));
    jmJournalFileRelease(next, TRUE);
    pass(spec);
}

TEST_F(Monitor, TheLastSyncJournalWaitsForTheDynamics) {
    hold();
    __tmpmPolicySpec spec = start(4, true);
    __jmJournalHandle sync = jmJournalFileGet(spec, jmSyncJournal, nullptr);
    __jmJournalHandle dynamic = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    jmJournalFileRelease(sync, TRUE);
    Transfer::take();
    pass(spec);
    pass(spec);
    // The sync journal is fully handed over and alone in its list, but the dynamic list is not
    // empty, so each pass prints the message and leaves it.
    EXPECT_EQ(occurrences(screen(), "Last sync journal, dynamics still pending..."), 2u);
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 2u);
    jmJournalFileRelease(dynamic, TRUE);
    pass(spec);  // the sync journal still waits; the dynamic one ends
    std::vector<std::string> calls = sends(Transfer::take());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "end 1");
    // A pass handles the sync list before the dynamic one. The previous pass therefore still saw
    // the dynamic journal when it looked at the sync journal, and only this one finds the dynamic
    // list empty.
    pass(spec);
    calls = sends(Transfer::take());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "end 2147483648");
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 0u);
}

TEST_F(Monitor, AMalformedEntryEndsThePass) {
    hold();
    struct Case {
        const char* what;
        std::function<void(__jmJournalHandle)> write;
    } cases[] = {
        {"an entry of size 0",
         [](__jmJournalHandle h) {
             // One good entry, then 16 bytes written straight to the file whose size field is 0
             // and whose type is valid. An entry of size 0 would never move the pass forward if it
             // were accepted.
             Writer w(h);
             w.write(1000);
             const uint32_t at = jmi::writePositionGet(h);
             uint8_t bad[16] = {};
             kr::le::put32(bad + 4, jmEntryTypeNTDynamic);
             const int fd = ::open(kr::fs::toOs(h->FileName).c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_EQ(::pwrite(fd, bad, sizeof bad, at), 16);
             uint8_t position[4];
             // The write position has to move past the bad entry, since the reader is not given
             // anything at or above it.
             kr::le::put32(position, at + 16);
             ASSERT_EQ(::pwrite(fd, position, 4, jmWritePositionOffset), 4);
             ::close(fd);
         }},
        {"an entry across the read window",
         [](__jmJournalHandle h) {
             // Entries are packed until the position is at least 262144 - 4000 = 258144. Another
             // 8000 bytes from there end at 266144 or later, beyond the 256 KiB read window.
             Writer w(h, false);  // no block placement
             while (jmi::writePositionGet(h) < 256 * 1024 - 4000) w.write(4000);
             w.write(8000);
         }},
    };
    uint32_t job = 50;
    for (const Case& c : cases) {
        __tmpmPolicySpec spec = start(job++, true);
        __jmJournalHandle h = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
        c.write(h);
        Thrown t = thrown([&] { pass(spec); });
        EXPECT_EQ(t.Code, uint32_t{jmErrorBadEntry}) << c.what;
        EXPECT_EQ(t.text(KRgseaFileName), std::u16string(h->FileName)) << c.what;
        // The error leaves the pass before the hand-over, so even the good entries in front of the
        // bad one stay unsent.
        EXPECT_LT(h->LastSentOffset, jmi::writePositionGet(h)) << c.what;
        jmJournalFileRelease(h, FALSE);
    }
}

TEST_F(Monitor, TheMonitorThreadReportsErrorsAndRates) {
    piciVolumeLevelSet(2);
    __tmpmPolicySpec target = start(7, false);
    __tmpmPolicySpec spec = start(6, true);
    const KRecJobDescriptorStruct job = spec->TaskParams.U.Replication.JobDescriptor;
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    // All ones means that no rate was reported yet, which keeps that case apart from a reported
    // rate of 0.
    auto rate = [&]() -> uint64_t {
        uint64_t value = ~uint64_t{0};
        for (ecsmtest::Status& s : ecsmtest::running(&job))
            if (s.code == jmStatusRate)
                if (void* v = gseaInfoFieldIDGet(&s.info, TRUE, KRgseaBytes64)) std::memcpy(&value, v, sizeof value);
        return value;
    };
    // Polls for about 5 s, then evaluates the condition once more for the result.
    auto waitFor = [](auto condition) {
        for (int i = 0; i < 100 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return condition();
    };
    // A rate is reported only when it differs from the last one, so an idle task reports its 0
    // once.
    EXPECT_TRUE(waitFor([&] { return rate() == 0; }));
    jmJournalBytesSentNotify(&task, 30000);
    // 30000 bytes in a slot of 1 s give 30000. The next idle slot reports 0 again, so the value is
    // visible for about a second, which the 50 ms polling catches.
    EXPECT_TRUE(waitFor([&] { return rate() == 30000; }));
    // Every second the destination tasks are queued for an inbound check.
    const std::string queued = kr::toOs(kr::format(u"Queueing task %x for inbound check", jmi::addr(target)));
    EXPECT_TRUE(waitFor([&] { return screen().find(queued) != std::string::npos; })) << queued;

    // A malformed entry: the thread reports it on the task and serves the
    // task no more.
    __jmJournalHandle h = jmJournalFileGet(spec, jmDynamicJournal, nullptr);
    {
        Writer w(h, false);
        while (jmi::writePositionGet(h) < 256 * 1024 - 4000) w.write(4000);
        w.write(8000);
    }
    // The count stays at one because the monitor skips a task whose ProcessingError is set. The
    // flag is set before the error is reported, so it can be checked right after.
    EXPECT_TRUE(waitFor([&] { return reports.countOf(jmErrorBadEntry) == 1; }));
    EXPECT_TRUE(jmi::at(jmi::memoryOf(spec)->Out.ProcessingError).load());
    jmJournalFileRelease(h, FALSE);
}

// A monitor whose passes are a minute apart.
class Sleepy : public Monitor {
protected:
    // A hand-over seen within the 10 s the test waits must come from a wake, not from the next
    // regular pass.
    std::string journalSettings() override { return Monitor::journalSettings() + "MonitorThreadSleepTime=60000\n"; }
};

// The target places a transferred object only once its group's entries
// have arrived: an entry the partner waits for goes at once, not at the
// next pass, in a new journal and again once the first was handed over.
TEST_F(Sleepy, AnAwaitedEntryIsHandedOverAtOnce) {
    __tmpmPolicySpec spec = start(9, true);
    __jmJournalHandle h = jmJournalFileGet(spec, jmSyncJournal, nullptr);
    ASSERT_NE(h, nullptr);
    Transfer::take();
    const std::string number = std::to_string(h->DestJournalID.JournalNumber);
    const std::vector<uint8_t> data(1000, 0x33);
    // The end of what was handed over once it reaches the write position,
    // within 10 s; 0 when it does not.
    auto sentUpTo = [&]() -> uint32_t {
        uint32_t end = 0;
        for (int i = 0; i < 200; ++i) {
            // Each take yields only the new calls, so the furthest end is kept across the polls.
            // Several sends may cover the entry.
            for (const std::string& c : sends(Transfer::take())) {
                std::istringstream in(c);
                std::string verb, journal;
                uint32_t offset = 0, length = 0;
                in >> verb >> journal >> offset >> length;
                if (verb == "send" && journal == number) end = std::max(end, offset + length);
            }
            if (end != 0 && end == jmi::writePositionGet(h)) return end;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    };
    // The hand-over clears HandOverWoken. The second round checks that a later entry in the same
    // journal wakes the thread again.
    for (int round = 0; round < 2; ++round) {
        jmJournalEntryWrite(h, jmEntryTypeNTSync, 1000, 0, data.data(), nullptr);
        jmJournalHandOverSoon(h);
        EXPECT_EQ(sentUpTo(), jmi::writePositionGet(h)) << "round " << round;
    }
    jmJournalFileRelease(h, FALSE);
}

// A journal root whose high-water mark is 1 % of its disk: any disk is
// above it, so every new journal is refused.
class Refused : public Monitor {
protected:
    std::string journalSettings() override { return Monitor::journalSettings() + "DiskHighWaterPercent=1\n"; }
};

TEST_F(Refused, ARefusedJournalIsAnErrorNeverANullHandle) {
    hold();
    __tmpmPolicySpec spec = start(1, true);
    // The caller's frame gets the catalog's message.
    Thrown t = thrown([&] { jmJournalFileGet(spec, jmDynamicJournal, nullptr); });
    EXPECT_EQ(t.Code, uint32_t{jmErrorDiskFull});
    EXPECT_EQ(t.text(KRgseaDriveName), u"C:");
    const std::string message = kr::toOs(gseaErrorStringGet(t.Code, &t.Info));
    EXPECT_NE(message.find("The journal disk C: of "), std::string::npos) << message;
    EXPECT_NE(message.find(" is full or above its high-water mark"), std::string::npos) << message;
    // A caller without a frame: the error is reported and no journal comes
    // back, nor one freed on the way (the transfer's begin refusing a
    // journal already made).
    for (uint32_t type : {jmDynamicJournal, jmSyncJournal}) EXPECT_EQ(jmJournalFileGet(spec, type, nullptr), nullptr);
    // The begin hook throws and the others are the usual test ones, so the failure comes from the
    // transfer layer and not from the disk check.
    static const jmFileTransferHooks refusing{
        [](KRcsHandle, const char16_t*, const char16_t*, const __jmJournalID*) { THROW(0x90211018); },
        Transfer::send, Transfer::end, Transfer::cancel, Transfer::pause, Transfer::resume};
    jmFileTransferHooksSet(&refusing);
    // With the mark out of reach the disk check passes, and the call gets as far as the refusing
    // hook. The journal made by then must not stay in the task's lists.
    _jmGlobals.DiskHighWaterBytes = ~uint64_t{0};
    EXPECT_EQ(jmJournalFileGet(spec, jmDynamicJournal, nullptr), nullptr);
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 0u);
    EXPECT_EQ(counter(1205), 0u);
}

TEST_F(Refused, ARefusedSwitchIsTheJobsJournalError) {
    // The first journal comes while the mark is out of reach; its switch is
    // refused on the monitor thread.
    const uint64_t low = _jmGlobals.DiskHighWaterBytes;
    _jmGlobals.DiskHighWaterBytes = ~uint64_t{0};
    _jmGlobals.MaxOutJournalFileSize = 0x200000;
    __tmpmPolicySpec spec = start(3, true);
    __jmJournalHandle h = jmJournalFileGet(spec, jmDynamicJournal, journalChange);
    ASSERT_NE(h, nullptr);
    // The mark has to be back before the journal grows past its limit; otherwise the monitor
    // thread could switch it successfully.
    _jmGlobals.DiskHighWaterBytes = low;
    {
        Writer w(h);
        // 0x200000 + 8000 is above the size limit. The switch depends on the write position, not
        // on what was sent, so the quota does not delay it.
        w.fill(0x200000 + 8000, 4000);
    }
    for (int i = 0; i < 100 && reports.countOf(jmErrorDiskFull) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reports.countOf(jmErrorDiskFull), 1u);
    EXPECT_TRUE(jmi::at(jmi::memoryOf(spec)->Out.ProcessingError).load());
    // The journal was recorded before the refused call, and the exception skipped its release. It
    // is therefore still the task's one outbound journal, and the test releases it itself.
    EXPECT_EQ(switched, std::vector<__jmJournalHandle>{h});
    EXPECT_EQ(jmOutboundJournalCountGet(spec), 1u);
    jmJournalFileRelease(h, FALSE);
}

}  // namespace
