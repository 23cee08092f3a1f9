// Inbound journals: the lists of each kind and the prescan journal, the
// view that grows with the bytes received, the limit of mapped journals,
// the play list, notices after the task has gone or while it is released,
// and the journal disk's high-water mark with the pause and resume of the
// sources.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/pi/pii.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/jm/jm_test_env.h"

using krtest::thrownBy;
using namespace jmtest;
using jmi::at;

namespace {

constexpr uint32_t kWindow = 0x300000;        // the view size a journal starts with
constexpr uint32_t kReadWindow = 2u << 20;    // the bytes a view holds (two windows)

class Inbound : public JournalTest {
protected:
    bool underJobControl() const override { return true; }
    static __jmJournalID journal(__tmpmPolicySpec spec, uint32_t number) { return {spec->TaskParams.TaskID, number}; }
    static _jmInboundMemory& memory(__tmpmPolicySpec spec) { return jmi::memoryOf(spec)->In; }
    static std::vector<uint32_t> numbers(__gslListHandle list) {
        std::vector<uint32_t> out;
        for (void* r = gslListGetAbsolute(list, 0, 0); r; r = gslListGetRelative(list, r, gslListRecordNext))
            out.push_back((*static_cast<_jmInboundJournal*>(r))->JournalID.JournalNumber);
        return out;
    }
    // The file the receiver made for a journal, with `bytes` received.
    static _jmInboundJournal begun(__tmpmPolicySpec spec, uint32_t number, uint32_t bytes = 4096) {
        const __jmJournalID id = journal(spec, number);
        const std::string path = kr::fs::toOs(jmInboundJournalPathGet(&id));
        krtest::writeFile(path, std::string(bytes, 'j'));
        jmJournalInboundBeginRemote(u"\\\\elsewhere\\Inbound\\sent-name", &id);
        return jmi::__jmInboundJournalInListFind(
            number >= jmSyncJournalFirst ? memory(spec).SyncJournalList : memory(spec).DynamicJournalList,
            number >= jmSyncJournalFirst ? memory(spec).SyncJournalListMutex : memory(spec).DynamicJournalListMutex,
            number);
    }
};

TEST_F(Inbound, KindsAndThePrescanJournal) {
    __tmpmPolicySpec spec = start(1, false);
    _jmInboundJournal first = begun(spec, 1);
    begun(spec, 0x80000000);
    begun(spec, 2);
    begun(spec, 0x80000001);
    EXPECT_EQ(numbers(memory(spec).DynamicJournalList), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(numbers(memory(spec).SyncJournalList), (std::vector<uint32_t>{0x80000000, 0x80000001}));
    EXPECT_EQ(memory(spec).PrescanJournal, first->ListRecord);
    EXPECT_EQ(first->ViewSize, kWindow);
    EXPECT_EQ(counter(1201), 4u);
    // The file is the one this server names, not the sent name.
    const __jmJournalID id = journal(spec, 1);
    EXPECT_EQ(std::u16string(first->FileName), jmInboundJournalPathGet(&id));
    EXPECT_NE(std::u16string(first->FileName).find(u"Inbound\\"), std::u16string::npos);

    // A write-order task has no prescan journal.
    __tmpmPolicySpec writeOrder = start(2, false);
    psRepCommonParamsGet(&writeOrder->TaskParams.Parameters)->setting = KRpsXActionSettingWriteOrder;
    begun(writeOrder, 1);
    EXPECT_EQ(memory(writeOrder).PrescanJournal, nullptr);

    // A journal of a task that does not exist is refused.
    __jmJournalID none = id;
    none.Task.U.Replication.JobID = 99;
    EXPECT_EQ(thrownBy([&] { jmJournalInboundBeginRemote(u"x", &none); }), uint32_t{tmErrorNoTask});
}

TEST_F(Inbound, TheViewGrowsWithTheBytes) {
    __tmpmPolicySpec spec = start(3, false);
    _jmInboundJournal open = begun(spec, 1, kWindow);
    jmi::__jmInboundJournalOpen(open, &memory(spec));
    EXPECT_EQ(counter(1202), 1u);
    EXPECT_EQ(counter(1203), kReadWindow / 1024);
    const __jmJournalID id1 = journal(spec, 1);
    jmJournalPartialReceiveNotify(kWindow - 8, &id1);
    EXPECT_EQ(open->ViewSize, kWindow);
    jmJournalPartialReceiveNotify(8, &id1);  // FileSize reaches ViewSize
    EXPECT_EQ(open->FileSize, kWindow);
    EXPECT_EQ(open->ViewSize, 2 * kWindow);
    {
        // The view reads the received bytes from the file, far ones too.
        pismMutexGuard guard(open->FileViewMutex);
        EXPECT_EQ(*jmi::__jmInboundJournalBytes(open, &memory(spec), kWindow - 1, 1), 'j');
        EXPECT_EQ(*jmi::__jmInboundJournalBytes(open, &memory(spec), 0, 1), 'j');
    }
    EXPECT_EQ(counter(1203), kReadWindow / 1024);

    // Not open: only the size it will be mapped with changes.
    _jmInboundJournal closed = begun(spec, 2);
    const __jmJournalID id2 = journal(spec, 2);
    jmJournalPartialReceiveNotify(7 * 1048576, &id2);
    EXPECT_EQ(closed->ViewSize, 3 * kWindow);
    EXPECT_EQ(closed->FileView, nullptr);

    const __jmJournalID id3 = journal(spec, 3);
    EXPECT_EQ(thrownBy([&] { jmJournalPartialReceiveNotify(10, &id3); }), uint32_t{jmErrorNotInList});
    jmJournalEndNotify(&id2, 0);
    EXPECT_TRUE(closed->CloseReceived);

    // Bytes counted as received that the file does not hold: refused.
    {
        pismMutexGuard guard(closed->FileViewMutex);
        jmi::__jmInboundJournalOpen(closed, &memory(spec));
        EXPECT_EQ(thrownBy([&] { jmi::__jmInboundJournalBytes(closed, &memory(spec), 8192, 16); }),
                  uint32_t{jmErrorBadEntry});
    }
}

TEST_F(Inbound, TheSixthMappedJournalUnmapsTheOldest) {
    __tmpmPolicySpec spec = start(4, false);
    std::vector<_jmInboundJournal> journals;
    for (uint32_t n = 1; n <= 6; ++n) {
        journals.push_back(begun(spec, n));
        jmi::__jmInboundJournalOpen(journals.back(), &memory(spec));
    }
    EXPECT_EQ(journals[0]->FileView, nullptr);
    for (size_t i = 1; i < journals.size(); ++i) EXPECT_NE(journals[i]->FileView, nullptr) << i;
    EXPECT_EQ(memory(spec).MappedInboundDynamicJournals, 5u);
    EXPECT_EQ(counter(1202), 6u);
    EXPECT_EQ(counter(1203), 5 * kReadWindow / 1024);

    // The task's end closes and deletes everything.
    KRtmTaskIDStruct id = spec->TaskParams.TaskID;
    tmCancel(&id);
    EXPECT_EQ(counter(1201), 0u);
    EXPECT_EQ(counter(1202), 0u);
    EXPECT_EQ(counter(1203), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(folder("Inbound")));
}

TEST_F(Inbound, APlayListEntryPerTask) {
    __tmpmPolicySpec spec = start(5, false);
    {
        pismMutexGuard hold(_jmGlobals.InboundPolicyListMutex);  // the process threads wait
        jmInboundPlayMe(spec);
        jmInboundPlayMe(spec);
        EXPECT_EQ(_jmGlobals.InboundPolicyList->CountOfRecords, 1u);
    }
    for (int i = 0; i < 100 && at(_jmGlobals.InboundPolicyList->CountOfRecords).load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(at(_jmGlobals.InboundPolicyList->CountOfRecords).load(), 0u);  // a process thread took it
}

// A target task's store memory is released after its journal memory, once
// the store's receivers are done; an object that ends in the store in
// between asks for play. The task is not queued again: a process thread
// would play its released journal lists (the target died of it when a job
// restarted during its synchronization).
namespace {

__tmpmPolicySpec releasing = nullptr;
uint32_t queuedLate = 0;
void (*storeRelease)(sfPolicySpec, BOOLEAN) = nullptr;
void objectEndsDuringTheRelease(sfPolicySpec spec, BOOLEAN source) {
    {
        pismMutexGuard hold(_jmGlobals.InboundPolicyListMutex);  // the process threads wait
        jmInboundPlayMe(releasing);
        for (void* r = gslListGetAbsolute(_jmGlobals.InboundPolicyList, 0, 0); r;) {
            void* next = gslListGetRelative(_jmGlobals.InboundPolicyList, r, gslListRecordNext);
            if (*static_cast<__tmpmPolicySpec*>(r) == releasing) {
                ++queuedLate;
                gslListDelete(_jmGlobals.InboundPolicyList, r);  // never played, whatever the outcome
            }
            r = next;
        }
    }
    if (storeRelease) storeRelease(spec, source);
}

}  // namespace

TEST_F(Inbound, AnObjectEndingWhileTheTaskIsReleasedDoesNotQueueItForPlay) {
    __tmpmPolicySpec spec = start(7, false);
    releasing = spec;
    queuedLate = 0;
    sfStoreTableStruct* table = spec->StoreTable;
    ASSERT_NE(table, nullptr);
    storeRelease = std::exchange(table->PolicyMemDeinit, objectEndsDuringTheRelease);
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    tmCancel(&task);
    table->PolicyMemDeinit = storeRelease;
    EXPECT_EQ(queuedLate, 0u);
}

TEST_F(Inbound, NoticesAfterTheTaskHasGone) {
    piiProfileStringWrite(u"Journal Management", u"RemoveJournals", u"0");
    __tmpmPolicySpec spec = start(6, false);
    const __jmJournalID id = journal(spec, 1);
    begun(spec, 1);
    const std::string path = kr::fs::toOs(jmInboundJournalPathGet(&id));
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    tmCancel(&task);
    EXPECT_TRUE(std::filesystem::exists(path));  // RemoveJournals=0 keeps it
    EXPECT_EQ(counter(1201), 1u);
    jmJournalPartialReceiveNotify(100, &id);
    jmJournalEndNotify(&id, 0);
    EXPECT_TRUE(std::filesystem::exists(path));

    piiProfileStringWrite(u"Journal Management", u"RemoveJournals", u"1");
    jmJournalEndNotify(&id, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(counter(1201), 0u);
    EXPECT_NE(screen().find("jmJournalEndNotify: Policy cancelled, deleting journal = 1"), std::string::npos);
}

std::atomic<uint64_t> used{0};
jmi::DiskSpace disk() { return {uint64_t{8} << 30, (uint64_t{8} << 30) - used.load()}; }

TEST_F(Inbound, TheHighWaterMarkPausesTheSourcesOnce) {
    __tmpmPolicySpec source = start(7, true, u"SOURCE");
    __tmpmPolicySpec target = start(7, false, u"SOURCE");
    _jmGlobals.DiskHighWaterBytes = uint64_t{4} << 30;
    _jmGlobals.DiskLowWaterBytes = uint64_t{3} << 30;
    used = uint64_t{5} << 30;
    jmi::diskQuerySet(disk);
    begun(target, 1);
    begun(target, 2);
    EXPECT_EQ(at(_jmGlobals.AboveHighWaterMark).load(), 1);
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, uint32_t{jmErrorDiskFull});
    EXPECT_EQ(reports.countOf(jmStatusDiskPaused), 1u);     // the target's job
    EXPECT_EQ(reports.countOf(jmStatusSourcePaused), 1u);   // the source's job
    EXPECT_TRUE(jmi::memoryOf(source)->Out.XmitPaused);
    EXPECT_TRUE(memory(target).DiskSpacePauseReported);
    EXPECT_TRUE(jmJournalPauseActive(sfHXFileStore, nullptr));

    // Below the low-water mark the monitor resumes them. It clears the
    // mark before it records and reports, so the wait is for all of it.
    used = uint64_t{1} << 30;
    auto resumed = [&] {
        return at(_jmGlobals.AboveHighWaterMark).load() == 0 &&
               ecsmtest::newestStored(nullptr).code == uint32_t{jmStatusBelowLowWater} &&
               reports.countOf(jmStatusDiskResumed) >= 1 && reports.countOf(jmStatusXmitResumed) >= 1 &&
               !jmi::memoryOf(source)->Out.XmitPaused;
    };
    for (int i = 0; i < 200 && !resumed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(at(_jmGlobals.AboveHighWaterMark).load(), 0);
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, uint32_t{jmStatusBelowLowWater});
    EXPECT_EQ(reports.countOf(jmStatusDiskResumed), 1u);
    EXPECT_EQ(reports.countOf(jmStatusXmitResumed), 1u);
    EXPECT_FALSE(jmi::memoryOf(source)->Out.XmitPaused);
}

}  // namespace
