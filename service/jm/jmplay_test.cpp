// Play on the target, in one process (self-replication): the source's
// journals are written here, handed over by the monitor and played by the
// process threads into a recording store whose classification of a data
// entry is written in the entry itself (FileID: the object; MinorFunction:
// the prescan kind).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/cp/cp_standin.h"
#include "service/jm/jm_test_env.h"
#include "service/store/sf/sf.h"

using namespace jmtest;
using jmi::at;

namespace {

// One data entry as the store saw it.
struct Seen {
    // Read back from a dynamic entry's bytes: the object is the little-endian 32-bit value at byte
    // 16, the kind is the single byte at 33. Fixture method `entry` puts them there through FileID
    // and MinorFunction.
    uint32_t Object;
    uint32_t Kind;
    bool operator==(const Seen&) const = default;
};

// Everything is static because the store table takes plain function pointers, which carry no
// object. The process threads call in here while the test body reads, so the recorded state is
// guarded by Mutex, and `reset` must run before each test or the records of the previous one
// remain.
struct Store {
    static inline std::mutex Mutex;
    static inline std::vector<Seen> Played;
    static inline std::vector<uint32_t> Offsets;  // of each offer
    // Zero means that nothing is refused, so an entry of object 0 can't be refused. `play` clears
    // it on the refusal, which lets the next offer of the same entry succeed.
    static inline uint32_t RefuseObject = 0;      // refused once
    static inline uint32_t Calls = 0;
    static BOOLEAN play(sfPolicySpec, const jmEntryView* e, _jmInboundJournalStruct*) {
        std::lock_guard lock(Mutex);
        // Counted before the type check, so entries that leave no trace in Played, such as
        // synchronization entries and markers, still show up here.
        ++Calls;
        if (e->Type != jmEntryTypeNTDynamic) return TRUE;
        const uint32_t object = kr::le::get32(e->Bytes + 16);
        // Recorded before the refusal is decided: a refused entry that is offered again appears
        // twice in Offsets but once in Played.
        Offsets.push_back(e->Offset);
        if (object && object == RefuseObject) {
            RefuseObject = 0;
            return FALSE;
        }
        Played.push_back({object, e->Bytes[33]});
        return TRUE;
    }
    // Gives prescan the same object and kind that `play` records, so a test can compare what was
    // classified with what was played. Entries other than data have object 0 and a kind derived
    // from their type alone. It touches no shared state and needs no lock.
    static BOOLEAN prePlay(sfPolicySpec, const jmEntryView* e, uint32_t* kind, uint32_t* object) {
        if (e->Type == jmEntryTypeNTDynamic) {
            *object = kr::le::get32(e->Bytes + 16);
            *kind = e->Bytes[33];
        } else {
            *object = 0;
            *kind = e->Type == jmEntryTypeTransactionMarker ? jmPrescanTranMarker
                    : e->Type == jmEntryTypeSyncComplete    ? jmPrescanSyncDone
                                                            : jmPrescanOther;
        }
        return TRUE;
    }
    static void reset() {
        std::lock_guard lock(Mutex);
        Played.clear();
        Offsets.clear();
        RefuseObject = 0;
        Calls = 0;
    }
    // Returns a copy taken under the lock, so callers can compare it at leisure. Don't call it
    // with Mutex held: the mutex isn't recursive.
    static std::vector<Seen> played() {
        std::lock_guard lock(Mutex);
        return Played;
    }
};

std::atomic<uint32_t> remoteQueries{0};
std::atomic<uint64_t> remoteAhead{0};  // ms the source's clock is ahead of ours
// Stands in for asking the source for its time. The answer is our clock plus `remoteAhead`, and
// each query is counted so that a test can check how often the task asks.
void remoteClock(__tmpmPolicySpec, uint64_t* clock) {
    ++remoteQueries;
    *clock = jmi::clock64Get() + remoteAhead.load();
}

// Polls every 10 ms for about ten seconds, then evaluates the condition one last time. It reports
// a timeout as false and leaves it to the caller to assert.
template <class P>
bool waitFor(P p) {
    for (int i = 0; i < 1000; ++i) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p();
}

// Runs a source and a target of the same job in this process. A test writes entries through the
// source's journals, calls `deliver` to carry them to the target, waits with `waitFor` or `settle`
// for the process threads, and then compares Store's record with the target's inbound memory.
class Play : public JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        Store::reset();
        remoteQueries = 0;
        // Starts from the table already registered for the NT store, so entries the test doesn't
        // replace keep their normal functions.
        table_ = *sfStoreTableGet(sfNTFileStore);
        table_.JournalEntryPlay = Store::play;
        table_.JournalEntryPrePlay = Store::prePlay;
        table_.JournalEntryPreprocess = nullptr;
        sfStoreTableSet(sfNTFileStore, &table_);
        // Reset before the hook is installed, so a query can't see the clock difference left by an
        // earlier test.
        remoteAhead = 0;
        jmi::remoteClockQuerySet(remoteClock);
        piciVolumeLevelSet(2);
        hold();
    }
    void TearDown() override {
        // The hook goes first, so the base class tears down without the test's clock in place.
        jmi::remoteClockQuerySet(nullptr);
        JournalTest::TearDown();
    }
    // A self-replicating pair in `setting` (grouped when asked).
    void pair(uint32_t setting, bool grouped = false, uint32_t type = KRecjcDynamicReplicationType) {
        // (A registry job's source needs registry protection: a dynamic
        // job's source writes its journals.)
        source_ = start(1, true, u"SOURCE");
        // Both ends use job 1 and the source name, which makes them a pair. Only the target takes
        // `type`; the source stays a dynamic job.
        target_ = start(1, false, u"SOURCE", type);
        KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&target_->TaskParams.Parameters);
        if (common) {
            // The setting and the grouped flag are written to the target alone, since it is the
            // play side that acts on them.
            common->setting = setting;
            if (grouped) common->Flags |= psFlagGrouped;
        }
    }
    // Valid only while the target exists. Once its last journals are played the task is gone, so
    // checks on the inbound memory must come before that, and later checks use `completed` and
    // Store.
    _jmInboundMemory& in() { return jmi::memoryOf(target_)->In; }
    // A data entry of `object` of prescan kind `kind`, stamped `time` ms
    // after now.
    static uint32_t entry(Writer& w, uint32_t object, uint32_t kind, int64_t time = 0) {
        // Returns the value of Append, which the tests use as the entry's offset in the journal
        // file, both to compare with Store's offsets and to find the place to damage.
        KR_JNL_DATA_AREA area{};
        area.FileID = object;
        area.Time = jmi::clock64Get() + time;
        area.MajorFunction = jmMajorWrite;
        // Kept in one byte, so a kind must fit in 8 bits to come back unchanged in Seen.
        area.MinorFunction = static_cast<uint8_t>(kind);
        return w.codec().Append(jmEntryTypeNTDynamic, jmDynamicEntryData(area, "data"));
    }
    static void marker(Writer& w, uint32_t type) { w.codec().Append(type, jmTimeEntryData(jmi::clock64Get())); }
    // Hands what was written over; the notices queue the target for play.
    void deliver() {
        pass(source_);
        pass(source_);
    }
    bool idle() {
        // Both conditions are read under the list's mutex, because a task that has left the list
        // may still be in service. The list is shared by all tasks, so another task's record also
        // makes this false.
        pismMutexGuard guard(_jmGlobals.InboundPolicyListMutex);
        return !in().BeingServiced && _jmGlobals.InboundPolicyList->CountOfRecords == 0;
    }
    void settle() {
        // The short sleep gives a notice that is still on its way time to queue the task; without
        // it the task could look idle before its pass has begun. A failed assertion here leaves
        // only this helper, not the calling test.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(waitFor([&] { return idle(); }));
    }
    // The test serves the task itself: the process threads leave it.
    void serve(BOOLEAN mine) {
        pismMutexGuard guard(_jmGlobals.InboundPolicyListMutex);
        // Set under the mutex that `idle` also takes. While the test holds the service `idle`
        // stays false, so `settle` would run into its timeout.
        in().BeingServiced = mine;
        in().ServiceAgain = FALSE;
    }
    // The test serves the task while this lives; also when an assertion
    // ends the test early, since the task's cancel waits for its service.
    struct Served {
        // The destructor hands the service back on each way out of the test, before the fixture's
        // TearDown runs.
        explicit Served(Play& play) : play_(play) { play_.serve(TRUE); }
        ~Served() { play_.serve(FALSE); }
        Play& play_;
    };
    size_t completed() {
        // The process threads add to the reports, hence the lock.
        std::lock_guard lock(reports.Mutex);
        return reports.Completed.size();
    }

    sfStoreTableStruct table_{};
    // Raw pointers to tasks that the fixture doesn't delete. `target_` must not be followed after
    // the task has completed.
    __tmpmPolicySpec source_ = nullptr;
    __tmpmPolicySpec target_ = nullptr;
};

// Six entries are written and the fourth is refused once. The test follows the refusal through the
// offers, the statistics and the second pass, then lets the task end.
TEST_F(Play, WriteOrderPlaysInFileOrderAndOffersARefusedEntryAgain) {
    remoteAhead = 3'600'000;  // Delta < 0
    // The source's clock has to be set ahead, here by 3,600,000 ms or one hour, before the target
    // asks for it. Ours is then behind, which gives the negative Delta checked below.
    pair(KRpsXActionSettingWriteOrder);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    // The task ends only when both kinds of journal have had their last one, so the
    // synchronization journal is opened too although nothing is written to it.
    __jmJournalHandle s = jmJournalFileGet(source_, jmSyncJournal, nullptr);
    ASSERT_TRUE(d && s);
    uint32_t refusedAt = 0;
    {
        Writer w(d);
        for (uint32_t i = 1; i <= 6; ++i) {
            const uint32_t at = entry(w, i, 0);
            if (i == 4) refusedAt = at;
        }
    }
    // Set before the delivery, because play may start as soon as the journal arrives.
    Store::RefuseObject = 4;
    deliver();
    // Objects 1 to 3 come before the refused one. Settling afterwards makes sure that the first
    // pass is over before another is queued by hand.
    ASSERT_TRUE(waitFor([] { return Store::played().size() >= 3; }));
    settle();
    // The refusal ends the pass; the next one offers it again, at the same
    // offset.
    jmInboundPlayMe(target_);
    ASSERT_TRUE(waitFor([] { return Store::played().size() == 6; }));
    {
        std::lock_guard lock(Store::Mutex);
        // The offers are 1, 2, 3, 4, 4, 5, 6: seven for six entries, with the refused entry at
        // indexes 3 and 4. The braces release the lock before `played` takes it again.
        ASSERT_EQ(Store::Offsets.size(), 7u);
        EXPECT_EQ(Store::Offsets[3], refusedAt);
        EXPECT_EQ(Store::Offsets[4], refusedAt);
    }
    EXPECT_EQ(Store::played(), (std::vector<Seen>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}));
    EXPECT_LT(in().Delta, 0);
    EXPECT_EQ(in().Statistics[jmStatDynamicPlayed], 6u);
    EXPECT_EQ(in().Statistics[jmStatDynamicFailed], 1u);

    // The last journals end the task (which then is gone): once.
    jmJournalFileRelease(d, TRUE);
    jmJournalFileRelease(s, TRUE);
    deliver();
    ASSERT_TRUE(waitFor([&] { return completed() == 1; }));
    // A completion reported twice would come shortly after the first, so the count is read again
    // after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(completed(), 1u);
    // Several passes ran, yet the source's clock was asked for once: the difference is kept for
    // the task's life.
    EXPECT_EQ(remoteQueries.load(), 1u);
}

TEST_F(Play, ARegistryJobCompletesAfterItsSynchronizationJournals) {
    pair(KRpsXActionSettingWriteOrder, false, KRecjcRegistryReplication);
    // The only journal of this job is a synchronization journal. The task must complete without
    // ever seeing a dynamic one.
    __jmJournalHandle s = jmJournalFileGet(source_, jmSyncJournal, nullptr);
    {
        Writer w(s, false);
        w.codec().Append(jmEntryTypeNTSync, std::string(64, 's'));
    }
    jmJournalFileRelease(s, TRUE);
    deliver();
    ASSERT_TRUE(waitFor([&] { return completed() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(completed(), 1u);
    // The one call is for the synchronization entry. It isn't a dynamic entry, so it is counted in
    // Calls but not recorded in Played.
    EXPECT_EQ(Store::Calls, 1u);
}

// What a damaged journal does to its task: the journal is still arriving
// (not ended), so an entry whose size is garbage must not be waited for.
TEST_F(Play, ADamagedJournalFailsTheTask) {
    // Builds the four bytes as they lie in the file, lowest byte first, independent of the
    // machine's byte order.
    auto le32 = [](uint32_t v) {
        std::string bytes(4, '\0');
        kr::le::put32(reinterpret_cast<uint8_t*>(bytes.data()), v);
        return bytes;
    };
    // One kind of damage. The cases at the second entry leave the first one intact; there the size
    // lies at offset 0 and the type at offset 4.
    struct Case {
        const char* Name;
        bool AtHeader;      // at the header's version, else at the second entry
        uint32_t Within;    // the offset from there
        std::string Bytes;  // written there
        uint32_t Code;
    };
    const Case cases[] = {
        {"version 6", true, 0, le32(6), jmErrorVersion},
        {"version 8", true, 0, le32(8), jmErrorVersion},
        {"entry type 0", false, 4, le32(0), jmErrorBadEntry},
        {"entry type 11", false, 4, le32(11), jmErrorBadEntry},
        {"512 bytes of 0xFF", false, 0, std::string(512, '\xFF'), jmErrorBadEntry},
        {"512 bytes of zeros", false, 0, std::string(512, '\0'), jmErrorBadEntry},
        {"a size beyond the largest entry", false, 0, le32(jmEntryMaximum + 8), jmErrorBadEntry},
    };
    // Incremented before use, so the seven cases run as jobs 11 to 17. Each needs its own pair of
    // tasks, because the failure stays with the task.
    uint32_t job = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Without this the code of an earlier case would be counted again, as several cases share
        // one code.
        reports.clear();
        source_ = start(++job, true, u"SOURCE");
        target_ = start(job, false, u"SOURCE");
        __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
        uint32_t second = 0;
        {
            Writer w(d);
            entry(w, 1, 0);
            second = entry(w, 2, 0);
        }
        // Received whole, then damaged in place before it is played.
        at(in().PauseCount).store(1);
        deliver();
        // The journal must be in the target's list and no thread may be working on the task;
        // otherwise the entry could be read before or during the overwrite.
        ASSERT_TRUE(waitFor([&] { return in().DynamicJournalList->CountOfRecords == 1 && idle(); }));
        const std::u16string file = d->FileName;
        // Opened without truncation, so that pwrite replaces bytes in the middle and leaves the
        // rest of the file and its length as received.
        const int fd = ::open(kr::fs::toOs(file).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The version follows the header of the file's first entry. For the others the start is
        // the offset that `entry` returned: an entry type, for instance, is written at `second` +
        // 4.
        const off_t where = (c.AtHeader ? jmEntryHeaderSize : second) + c.Within;
        ASSERT_EQ(::pwrite(fd, c.Bytes.data(), c.Bytes.size(), where), static_cast<ssize_t>(c.Bytes.size()));
        ::close(fd);
        at(in().PauseCount).store(0);
        // Lowering the count directly queues nothing, so the task has to be queued by hand.
        jmInboundPlayMe(target_);
        ASSERT_TRUE(waitFor([&] { return reports.countOf(c.Code) == 1; })) << screen();
        settle();
        // Read again after settling: the failure must be reported once, not on each pass.
        EXPECT_EQ(reports.countOf(c.Code), 1u);
        EXPECT_TRUE(in().PlayError);
        // The damaged journal stays on disk although the task has failed.
        EXPECT_TRUE(std::filesystem::exists(kr::fs::toOs(file)));
        jmJournalFileRelease(d, TRUE);
    }
}

// UGFC: the chain of one object across three journals is the range; the
// other objects' entries, markers and untracked entries are not in it.
TEST_F(Play, UngroupedCloseModePlaysOneObjectsChain) {
    // Objects A and B are interleaved. A's open, file operation and close lie in one journal each,
    // and its close comes first, so A's chain becomes playable while B's is still open.
    pair(KRpsXActionSettingClose);
    __jmJournalHandle d1 = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d1); entry(w, 0xA, jmPrescanOpen); entry(w, 0xB, jmPrescanOpen); marker(w, jmEntryTypeTransactionMarker); }
    // More journals follow, so this one isn't the last.
    jmJournalFileRelease(d1, FALSE);
    __jmJournalHandle d2 = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d2); entry(w, 0xB, jmPrescanFileOp); entry(w, 0xA, jmPrescanFileOp); entry(w, 0xC, jmPrescanOther); }
    jmJournalFileRelease(d2, FALSE);
    __jmJournalHandle d3 = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d3); entry(w, 0xA, jmPrescanClose); }
    deliver();
    ASSERT_TRUE(waitFor([] { return Store::played().size() >= 3; }));
    // The exact comparison needs the pass to be over; an entry of B played by mistake could
    // otherwise arrive after the check.
    settle();
    EXPECT_EQ(Store::played(), (std::vector<Seen>{{0xA, jmPrescanOpen}, {0xA, jmPrescanFileOp}, {0xA, jmPrescanClose}}));

    // B closes: its chain plays; the marker and C's entry never do.
    { Writer w(d3); entry(w, 0xB, jmPrescanClose); }
    jmJournalFileRelease(d3, TRUE);
    __jmJournalHandle s = jmJournalFileGet(source_, jmSyncJournal, nullptr);
    // An empty last synchronization journal, needed along with the last dynamic one before the
    // task can complete.
    jmJournalFileRelease(s, TRUE);
    deliver();
    // The last journals end the task, which is gone then.
    ASSERT_TRUE(waitFor([&] { return completed() == 1; }));
    // B's three entries follow A's although two of them were written before A's close: the order
    // between chains is that of their closes, and within a chain that of the file.
    const std::vector<Seen> expected{{0xA, jmPrescanOpen}, {0xA, jmPrescanFileOp}, {0xA, jmPrescanClose},
                                     {0xB, jmPrescanOpen}, {0xB, jmPrescanFileOp}, {0xB, jmPrescanClose}};
    EXPECT_EQ(Store::played(), expected);
}

// A journal that prescan and play have read and that is kept (B's chain
// still waits for its close) holds on disk the bytes it arrived with: the
// chain links live in memory.
TEST_F(Play, AKeptJournalHoldsTheBytesItArrivedWith) {
    // A's three entries form a closed chain and play. B has an open and a file operation but no
    // close, which keeps the journal in the list with some entries played and some not.
    pair(KRpsXActionSettingClose);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    {
        Writer w(d);
        entry(w, 0xA, jmPrescanOpen);
        entry(w, 0xB, jmPrescanOpen);
        entry(w, 0xA, jmPrescanFileOp);
        entry(w, 0xB, jmPrescanFileOp);
        entry(w, 0xA, jmPrescanClose);
    }
    at(in().PauseCount).store(1);
    deliver();
    ASSERT_TRUE(waitFor([&] { return in().DynamicJournalList->CountOfRecords == 1 && idle(); }));
    const std::string file = kr::fs::toOs(d->FileName);
    // Read while the task is paused and idle, before play has gone through the journal, so this is
    // the state on arrival.
    const std::string arrived = krtest::readFile(file);
    at(in().PauseCount).store(0);
    jmInboundPlayMe(target_);
    ASSERT_TRUE(waitFor([] { return Store::played().size() == 3; }));
    settle();
    // Shows that the comparison below is made on a kept journal and not on one already finished.
    EXPECT_EQ(in().DynamicJournalList->CountOfRecords, 1u);
    // Compared inside EXPECT_TRUE so that a failure prints the message rather than the raw bytes
    // of both files.
    EXPECT_TRUE(krtest::readFile(file) == arrived) << "the journal file changed under prescan and play";
    jmJournalFileRelease(d, TRUE);
}

TEST_F(Play, GroupedCloseModeWaitsUntilNoObjectIsOpen) {
    pair(KRpsXActionSettingClose, true);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    // The writer stays open over both deliveries, so the same journal grows while the target
    // already holds its first part.
    Writer w(d);
    entry(w, 1, jmPrescanOpen);
    entry(w, 2, jmPrescanOpen);
    entry(w, 1, jmPrescanClose);
    deliver();
    // Objects 1 and 2 opened and only 1 closed: one is still open, so nothing of the group may
    // play, not even object 1's complete chain.
    settle();
    EXPECT_TRUE(Store::played().empty());
    entry(w, 2, jmPrescanFileOp);
    entry(w, 2, jmPrescanClose);
    entry(w, 3, jmPrescanOpen);
    marker(w, jmEntryTypeSyncComplete);
    deliver();
    ASSERT_TRUE(waitFor([] { return Store::played().size() >= 5; }));
    settle();
    // After 2's close the open count is 0 and the five entries up to there play in file order. The
    // open of 3 raises it to 1 again, so that entry and the marker behind it stay unplayed.
    const std::vector<Seen> expected{{1, jmPrescanOpen}, {2, jmPrescanOpen}, {1, jmPrescanClose}, {2, jmPrescanFileOp},
                                     {2, jmPrescanClose}};
    EXPECT_EQ(Store::played(), expected);
    EXPECT_NE(screen().find("play later"), std::string::npos);
}

// Here only markers end a range. Object 1 is opened and never closed, which would block play in
// grouped close mode but has no effect in this one.
TEST_F(Play, TransactionMarkerModePlaysUpToEachMarker) {
    pair(KRpsXActionSettingExternal);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    Writer w(d);
    entry(w, 1, jmPrescanOpen);
    entry(w, 1, jmPrescanFileOp);
    deliver();
    settle();
    EXPECT_TRUE(Store::played().empty());
    marker(w, jmEntryTypeTransactionMarker);
    // Written behind the marker, so it belongs to the next range: two entries play now and the
    // third after the second marker.
    entry(w, 1, jmPrescanFileOp);
    deliver();
    ASSERT_TRUE(waitFor([] { return Store::played().size() >= 2; }));
    settle();
    EXPECT_EQ(Store::played().size(), 2u);
    marker(w, jmEntryTypeTransactionMarker);
    deliver();
    ASSERT_TRUE(waitFor([] { return Store::played().size() >= 3; }));
    settle();
    EXPECT_EQ(Store::played().size(), 3u);
}

// A pass can prescan a journal's trailer before the journal's end notice
// comes; that notice and the whole of the next journal may then arrive
// before the one pass they queue, which must go on into that journal: no
// later notice will come for it.
TEST_F(Play, APassGoesOnPastAJournalWhoseTrailerAnEarlierPassPrescanned) {
    pair(KRpsXActionSettingExternal);
    // The test runs each pass itself with `servicePass`. A process thread taking the task in
    // between would spoil the order of notices and passes that is set up here.
    Served served(*this);
    // The transmit side's end of a released journal, held back or let go.
    auto endHeld = [](__jmJournalHandle h, bool held) {
        // The field is changed under the journal's file mutex.
        pismMutexGuard guard(h->FileMutex);
        h->CloseFastFileXfer = held ? FALSE : TRUE;
    };
    __jmJournalHandle d1 = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d1); entry(w, 1, jmPrescanOpen); entry(w, 1, jmPrescanFileOp); }
    jmJournalFileRelease(d1, FALSE);
    // Must come before the delivery, or the end notice would go out with the data.
    endHeld(d1, true);
    deliver();
    // NothingToDo is how a pass ends when it has run out of work; it isn't a failure here. This
    // pass finds no marker and plays nothing.
    EXPECT_EQ(thrown([&] { jmi::servicePass(target_); }).Code, jmErrorNothingToDo);
    _jmInboundJournal first = *static_cast<_jmInboundJournal*>(gslListGetAbsolute(in().DynamicJournalList, 0, 0));
    // Prescan has reached the end of the file, trailer included, while the end notice is still
    // outstanding: the state that the next pass must get past.
    ASSERT_EQ(first->OffsetPreScanned, first->FileSize);
    ASSERT_FALSE(at(first->CloseReceived).load());

    endHeld(d1, false);
    __jmJournalHandle d2 = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d2); entry(w, 1, jmPrescanFileOp); marker(w, jmEntryTypeTransactionMarker); }
    jmJournalFileRelease(d2, FALSE);
    deliver();
    ASSERT_TRUE(at(first->CloseReceived).load());
    // A single pass covers both journals. It finds the marker in the second and plays the two
    // entries of the first and the one before the marker.
    EXPECT_EQ(thrown([&] { jmi::servicePass(target_); }).Code, jmErrorNothingToDo);
    const std::vector<Seen> expected{{1, jmPrescanOpen}, {1, jmPrescanFileOp}, {1, jmPrescanFileOp}};
    EXPECT_EQ(Store::played(), expected);
    // Both journals have left the list, so `first` must not be used after this pass.
    EXPECT_EQ(in().DynamicJournalList->CountOfRecords, 0u);
}

TEST_F(Play, AWholeJournalFullyPlayedIsDestroyed) {
    pair(KRpsXActionSettingClose);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d); entry(w, 1, jmPrescanOpen); entry(w, 1, jmPrescanClose); }
    const std::u16string file = d->FileName;
    jmJournalFileRelease(d, FALSE);
    // A second journal keeps the list from being empty, so the count of 1 below means that the
    // first was removed and this one remains.
    __jmJournalHandle next = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    deliver();
    ASSERT_TRUE(waitFor([] { return Store::played().size() >= 2; }));
    // Waited for separately, because the journal is removed after its last entry has been played.
    ASSERT_TRUE(waitFor([&] { return in().DynamicJournalList->CountOfRecords == 1; }));
    jmJournalFileRelease(next, TRUE);
}

// --- Pauses --------------------------------------------------------------------------------

struct Gate {
    // While Closed is set, each play call waits, for at most 1000 times 5 ms or about five
    // seconds, so a failing test can't hold a process thread forever. The wait is outside Store's
    // mutex, which leaves `played` usable meanwhile.
    static inline std::atomic<bool> Closed{false};
    static inline std::atomic<uint32_t> Reserves{0};
    static inline std::atomic<bool> ReserveAnswer{true};
    static BOOLEAN play(sfPolicySpec spec, const jmEntryView* e, _jmInboundJournalStruct* j) {
        for (int i = 0; i < 1000 && Closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Store::play(spec, e, j);
    }
    static BOOLEAN reserve(sfPolicySpec) {
        // Counts the attempts as well, so a test can tell a refusal from a reservation that was
        // never tried.
        ++Reserves;
        return ReserveAnswer.load() ? TRUE : FALSE;
    }
};

TEST_F(Play, ADynamicPauseWaitsForTheReservedRange) {
    // Changed after SetUp has registered the table; the test relies on the change reaching the
    // play.
    table_.JournalEntryPlay = Gate::play;
    Gate::Closed = true;
    pair(KRpsXActionSettingClose);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d); entry(w, 1, jmPrescanOpen); entry(w, 1, jmPrescanFileOp); entry(w, 1, jmPrescanClose); }
    deliver();
    // The range is reserved and its first entry is held at the gate, so the pause arrives in the
    // middle of a range.
    ASSERT_TRUE(waitFor([&] { return in().ObjectsReserved != FALSE; }));
    KRtmTaskIDStruct id = target_->TaskParams.TaskID;
    std::atomic<bool> returned{false};
    std::atomic<size_t> playedThen{0};
    std::atomic<bool> reservedThen{true};
    // The pause blocks until the range is through, so it needs its own thread. That thread notes
    // the state right after the call returns, before anything else can change it.
    std::thread pauser([&] {
        jmTransactionallySafeDynamicPause(&id);
        playedThen = Store::played().size();
        reservedThen = in().ObjectsReserved != FALSE;
        returned = true;
    });
    // Far shorter than the gate's own limit of about five seconds, so a return within this time
    // could only mean that the pause didn't wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load());
    Gate::Closed = false;
    pauser.join();
    // All three entries of the range were played and the reservation was released before the pause
    // returned.
    EXPECT_EQ(playedThen.load(), 3u);
    EXPECT_FALSE(reservedThen.load());
    EXPECT_EQ(at(in().PauseCount).load(), 1);
    jmTransactionallySafeResume(&id);
    EXPECT_EQ(at(in().PauseCount).load(), 0);
    jmJournalFileRelease(d, TRUE);
}

TEST_F(Play, OverlappingScriptJobPausesCountOnce) {
    pair(KRpsXActionSettingWriteOrder);
    jmScriptJobPause(nullptr);
    EXPECT_EQ(at(in().PauseCount).load(), 1);
    // The second pause leaves the count at 1, so the single resume below is enough to bring it to
    // 0.
    jmScriptJobPause(nullptr);
    EXPECT_EQ(at(in().PauseCount).load(), 1);
    EXPECT_TRUE(jmi::__jmTaskVisiblyPaused(&in()));
    jmScriptJobResume();
    EXPECT_EQ(at(in().PauseCount).load(), 0);
}

std::atomic<uint32_t> groupCalls{0};
// A call with `paused` false would add 100, so the expected totals of 1 and 2 check the argument
// as well as the number of calls.
void groupCallback(KRtmTaskID, BOOLEAN paused) { groupCalls += paused ? 1 : 100; }
// Only its address matters: it is a callback different from the pending one.
void otherCallback(KRtmTaskID, BOOLEAN) {}

TEST_F(Play, AGroupedPauseAtASafePointAndWhilePending) {
    groupCalls = 0;
    pair(KRpsXActionSettingClose, true);
    KRtmTaskIDStruct id = target_->TaskParams.TaskID;
    _ssscDestInfo& dest = ssscPolicyMemGet(target_)->Info.Dest;
    dest.SyncPhaseIsComplete = TRUE;
    // At a safe point the callback runs inside the call and the pause is counted at once. The
    // result is FALSE all the same; TRUE is for a request that is already pending.
    EXPECT_FALSE(jmTransactionallySafeGroupedPause(&id, groupCallback));
    EXPECT_EQ(groupCalls.load(), 1u);
    EXPECT_EQ(at(in().PauseCount).load(), 1);
    jmTransactionallySafeResume(&id);
    // Not yet safe: the callback waits for the process thread.
    dest.SyncPhaseIsComplete = FALSE;
    EXPECT_FALSE(jmTransactionallySafeGroupedPause(&id, groupCallback));
    // Repeating the same callback is accepted and answered with TRUE, while a different one is
    // rejected by an exception.
    EXPECT_TRUE(jmTransactionallySafeGroupedPause(&id, groupCallback));
    const Thrown t = thrown([&] { jmTransactionallySafeGroupedPause(&id, otherCallback); });
    EXPECT_EQ(t.Code, jmErrorCallbackPending);
    EXPECT_EQ(groupCalls.load(), 1u);
    // The next safe point calls it back.
    dest.SyncPhaseIsComplete = TRUE;
    jmInboundPlayMe(target_);
    // One more call in all, although the same callback was asked for twice while pending.
    ASSERT_TRUE(waitFor([] { return groupCalls.load() == 2; }));
    EXPECT_EQ(at(in().PauseCount).load(), 1);
}

TEST_F(Play, RefusedReservationsKeepTheRangeForTheNextPass) {
    table_.ObjectsReserve = Gate::reserve;
    Gate::Reserves = 0;
    Gate::ReserveAnswer = false;
    pair(KRpsXActionSettingClose);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d); entry(w, 1, jmPrescanOpen); entry(w, 1, jmPrescanClose); }
    deliver();
    // Entry 1 is opened and closed, so a range is ready, and the store then refuses to reserve its
    // objects.
    ASSERT_TRUE(waitFor([] { return Gate::Reserves.load() >= 1; }));
    settle();
    // Both flags stay set after the refusal. They let the next pass try the reservation again
    // instead of building the range anew.
    EXPECT_TRUE(in().ObjectsReserved);
    EXPECT_TRUE(in().ReadyToPlay);
    EXPECT_TRUE(Store::played().empty());
    const uint32_t prescanned = in().Statistics[jmStatPrescanned];
    Gate::ReserveAnswer = true;
    jmInboundPlayMe(target_);
    ASSERT_TRUE(waitFor([] { return Store::played().size() == 2; }));
    settle();
    // The unchanged count shows that the second pass played the kept range without prescanning its
    // entries again.
    EXPECT_EQ(in().Statistics[jmStatPrescanned], prescanned);
    EXPECT_FALSE(in().ObjectsReserved);
    jmJournalFileRelease(d, TRUE);
}

// --- Acceleration (an injected clock) ------------------------------------------------------

std::atomic<uint64_t> fakeNow{0};
// A plain function over an atomic, because the process threads read the clock while the test moves
// it.
uint64_t fakeClock() { return fakeNow.load(); }

// Replaces the clock with one that the test moves, so that gaps of minutes cost no time.
class Accelerated : public Play {
protected:
    void SetUp() override {
        Play::SetUp();
        // Given its start value before the clock is installed, so no thread can read a zero time.
        fakeNow = 50'000'000;
        jmi::clockSet(fakeClock);
    }
    void TearDown() override {
        // The real clock is put back before the tasks are torn down.
        jmi::clockSet(nullptr);
        Play::TearDown();
    }
    // Grouped file-close entries of one object that stays open, at these
    // times (seconds, or `unit_` ms); then the clock reads `now`.
    void run(std::initializer_list<uint64_t> seconds, uint64_t now) {
        // The times in the list are relative to this start. With the default unit of 1000, a value
        // of 891 becomes 891,000 ms after it.
        const uint64_t base = fakeNow.load();
        pair(KRpsXActionSettingClose, true);
        d_ = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
        {
            Writer w(d_);
            bool first = true;
            for (uint64_t t : seconds) {
                // The clock is moved before each write because `entry` stamps the entry with the
                // current time.
                fakeNow = base + t * unit_;
                // The object is opened and never closed, so the group has no normal end of range
                // and whatever plays does so through acceleration.
                entry(w, 1, first ? jmPrescanOpen : jmPrescanFileOp);
                first = false;
            }
        }
        base_ = base;
        deliver();
        settle();
        fakeNow = base + now * unit_;
        // Moving the clock queues nothing; a pass has to be asked for at the new time.
        jmInboundPlayMe(target_);
        settle();
    }
    // Called at the end of each test, while `d_` is still held from `run`.
    void TearDownJournal() { jmJournalFileRelease(d_, TRUE); }
    __jmJournalHandle d_ = nullptr;
    uint64_t base_ = 0;
    uint64_t unit_ = 1000;
};

TEST_F(Accelerated, TheLongestQuietGapEndsTheRange) {
    // The gaps are 5, 1 and 885 s, and the last entry has been quiet for 10 s. The longest lies
    // between 6 and 891, so the three entries before it play and the one at 891 becomes the oldest
    // unplayed.
    run({0, 5, 6, 891}, 901);
    EXPECT_EQ(Store::played().size(), 3u);
    EXPECT_EQ(in().OldestUnplayedEntry.EntryTime, base_ + 891'000);
    EXPECT_EQ(in().Statistics[jmStatAcceleratedRanges], 1u);
    TearDownJournal();
}

TEST_F(Accelerated, AQuietLastEntryTakesEverything) {
    // The gaps are 100 s four times and then 101 s, but the last entry has been quiet for 501 s.
    // That is the longest, so the range includes it and nothing is left unplayed.
    run({0, 100, 200, 300, 400, 501}, 1002);
    EXPECT_EQ(Store::played().size(), 6u);
    EXPECT_EQ(in().OldestUnplayedEntry.Address.Journal, nullptr);
    EXPECT_EQ(in().NewestUnplayedEntry.Address.Journal, nullptr);
    TearDownJournal();
}

TEST_F(Accelerated, NothingBeforeTheAge) {
    // The same entries as in the first test, with the clock 2 s earlier. The oldest is 899 s old
    // instead of 901, which isn't yet enough to accelerate.
    run({0, 5, 6, 891}, 899);
    EXPECT_TRUE(Store::played().empty());
    TearDownJournal();
}

// Acceleration at once (no age, no quiet time for the last entry): only
// the best gap decides, against MinimumWriteInactivityTimeInMilliseconds
// (10 ms).
class QuietGaps : public Accelerated {
protected:
    std::string journalSettings() override {
        return "AcceleratedPlayJournalAgeInSeconds=0\nMinimumLastJournalInactivityTimeInSeconds=0\n";
    }
};

TEST_F(QuietGaps, ABestGapUnderTheInactivityTimePreparesNothing) {
    // The list is now in milliseconds, to place the gaps on both sides of the 10 ms limit.
    unit_ = 1;
    run({0, 3, 8}, 12);  // gaps of 3 and 5 ms, the last entry quiet for 4
    EXPECT_TRUE(Store::played().empty());
    EXPECT_EQ(in().Statistics[jmStatAcceleratedRanges], 0u);
    // The last entry was written at 8, so at 20 its quiet time of 12 ms is the best gap and
    // exceeds 10 ms. All three entries then play.
    fakeNow = base_ + 20;  // quiet for 12 ms
    jmInboundPlayMe(target_);
    settle();
    EXPECT_EQ(Store::played().size(), 3u);
    TearDownJournal();
}

// --- Scan-ahead ----------------------------------------------------------------------------

class ScanAhead : public Play {
protected:
    std::string journalSettings() override { return "MaxOutboundJournalFileSize=65536\n"; }
};

TEST_F(ScanAhead, AHoldfastTaskScansTwentyFiveOfFiftyWaitingJournals) {
    pair(KRpsXActionSettingWriteOrder);
    // Keeps the process threads from playing the journals while they pile up and while the scan is
    // counted.
    serve(TRUE);
    for (uint32_t i = 1; i <= 50; ++i) {
        __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
        { Writer w(d); entry(w, i, 0); }
        jmJournalFileRelease(d, FALSE);
    }
    // Every journal received whole.
    auto received = [&] {
        // The list is walked under its mutex because journals are still being added as they
        // arrive.
        pismMutexGuard guard(in().DynamicJournalListMutex);
        uint32_t n = 0;
        for (void* r = gslListGetAbsolute(in().DynamicJournalList, 0, 0); r;
             r = gslListGetRelative(in().DynamicJournalList, r, gslListRecordNext))
            n += at((*static_cast<_jmInboundJournal*>(r))->CloseReceived).load() ? 1 : 0;
        return n;
    };
    // Each poll delivers again, since one delivery need not bring all fifty journals over.
    ASSERT_TRUE(waitFor([&] {
        deliver();
        return received() == 50;
    }));
    // More than ScanAheadOneShotMaxJournals (40) wait: at most
    // ScanAheadMultipleMaxJournals (25), then back to the play list.
    target_->StoreTag = sfHXFileStore;
    // The store tag is changed for this call alone. The recording functions are registered for the
    // NT store, so it must be back before anything plays.
    const Thrown t = thrown([&] { jmi::__jmJournalListScanAhead(target_); });
    target_->StoreTag = sfNTFileStore;
    // The scan stops at 25 of 50 and leaves by exception; ServiceAgain is set so that the task
    // gets another turn for the rest.
    EXPECT_EQ(t.Code, jmErrorNothingToDo);
    EXPECT_EQ(in().Statistics[jmStatScanAheadJournals], 25u);
    EXPECT_GE(in().Statistics[jmStatScanAheadEntries], 25u);
    EXPECT_TRUE(in().ServiceAgain);
    // An NT-store task scans nothing.
    in().ScanAheadJournal = nullptr;
    const uint32_t entries = in().Statistics[jmStatScanAheadEntries];
    // This time the call returns without an exception, and the unchanged entry count and null
    // journal show that no scan was started.
    EXPECT_EQ(thrown([&] { jmi::__jmJournalListScanAhead(target_); }).Code, 0u);
    EXPECT_EQ(in().Statistics[jmStatScanAheadEntries], entries);
    EXPECT_EQ(in().ScanAheadJournal, nullptr);
    EXPECT_TRUE(Store::played().empty());
    serve(FALSE);
    jmInboundPlayMe(target_);
    // Scanning ahead has consumed nothing: once the threads may serve the task, all fifty entries
    // play.
    ASSERT_TRUE(waitFor([] { return Store::played().size() == 50; }));
}

// --- The play's console lines --------------------------------------------------------------

TEST_F(Play, SummariesStatisticsAndStatusLines) {
    __piciScreenHandle screen = piciScreenCreate(u"jm play command test");
    piciLogStart(screen, u"playcommand.log", FALSE);
    // Reads the screen's log file from the start each time, so it can be polled while the display
    // is still writing.
    auto shown = [&] {
        std::ifstream file(root() + "/log/playcommand.log");
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    pair(KRpsXActionSettingClose, true);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d); entry(w, 1, jmPrescanOpen); entry(w, 2, jmPrescanOpen); entry(w, 1, jmPrescanFileOp); }
    deliver();
    // Two objects opened and three entries prescanned. These give the open file count of 2, the 2
    // summary entries and the 3 prescanned in the expected text, and the open files keep the range
    // from playing.
    ASSERT_TRUE(waitFor([&] { return in().Statistics[jmStatPrescanned] >= 3; }));
    settle();
    const std::map<std::u16string, cpStandInValue> task{{u"TaskMem", static_cast<void*>(target_)}};
    cpStandInRun(u"jm\\SummaryListDump", task, screen);
    cpStandInRun(u"jm\\StatsDisplay", task, screen);
    _jmPolicySpecMemory* memory = jmi::memoryOf(target_);
    at(memory->DebugMonitorActive).store(TRUE);
    // The status display keeps running until it is told to shut down, so it needs its own thread.
    // The active flag is set before it starts.
    std::thread display([&] {
        cpStandInRun(u"jm\\ShowTaskStatus", {{u"TaskMem", static_cast<void*>(target_)}, {u"DelayInSeconds", uint64_t{0}}},
                     screen);
    });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that hasn't been joined,
    // which ends the whole program.
    EXPECT_TRUE(waitFor([&] { return shown().find("sync done not yet prescanned") != std::string::npos; }));
    at(memory->DebugMonitorShuttingDown).store(TRUE);
    display.join();
    const std::string text = shown();
    for (const char* line : {"SummaryListDump: 2 entries found", " OPEN\n", "ID=1 Name=", "ID=2 Name=",
                             "task sync in progress, so task has not been transactionally safe",
                             " Task type = GFC, task = ", " Prescan open file count =    2 / is not playable",
                             " TranSafe pause count    =    0, Objects not reserved",
                             "      3 prescanned,             0 prescanned denied",
                             "      0 dynamic played,         0 dynamic play denied",
                             " sync done not yet prescanned, sync done not yet played"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    piciLogStop(screen);
    piciScreenDestroy(screen);
    jmJournalFileRelease(d, TRUE);
}

class TestPlayMode : public Play {
protected:
    // Turns off both calls into the store, so the built-in classifier and player take over.
    std::string journalSettings() override { return "UseStorePrePlay=0\nUseStorePlay=0\n"; }
};

TEST_F(TestPlayMode, TheDiagnosticClassifierAndPlayer) {
    // Sets the counter that the classifier works from and notes its start, 0, as the first object.
    const uint32_t first = _jmGlobals.DebugJournalEntryNumber = 0;
    uint32_t kind = 0, object = 99;
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (int i = 0; i < 5; ++i) {
        jmi::__jmTestJournalEntryGet(nullptr, nullptr, &kind, &object);
        got.emplace_back(kind, object);
    }
    // Each three calls make up one object with an open, a file operation and a close. The object
    // is the counter's value at the start of its three: 0 for calls 0 to 2, then 3 for calls 3 and
    // 4.
    const std::vector<std::pair<uint32_t, uint32_t>> expected{
        {jmPrescanOpen, first}, {jmPrescanFileOp, first}, {jmPrescanClose, first}, {jmPrescanOpen, 3}, {jmPrescanFileOp, 3}};
    EXPECT_EQ(got, expected);

    // The store is never called, and every entry counts as played.
    _jmGlobals.DebugJournalEntryNumber = 0;
    pair(KRpsXActionSettingWriteOrder);
    __jmJournalHandle d = jmJournalFileGet(source_, jmDynamicJournal, nullptr);
    { Writer w(d); for (int i = 0; i < 4; ++i) entry(w, 1, 0); }
    deliver();
    // The count comes from the target's statistics, as Store records nothing in this mode.
    ASSERT_TRUE(waitFor([&] { return in().Statistics[jmStatDynamicPlayed] == 4; }));
    EXPECT_EQ(Store::Calls, 0u);
    jmJournalFileRelease(d, TRUE);
}

}  // namespace

namespace {

// An open-file-table entry is older than its journal's start: the
// difference is signed, not a wrap to the far future.
TEST(EntryTime, OlderThanTheJournalStart) {
    _jmInboundJournalStruct j{};
    // The journal's start in two units: DateTime in seconds, TimeStamp in milliseconds like the
    // entry times.
    j.DateTime = 1'000'000;
    j.TimeStamp = 500'000;
    // 400,000 - 500,000 is -100,000 ms or -100 s, which gives 999,900. The entry in the next line
    // is 3,000 ms after the start and gives 3 s more.
    EXPECT_EQ(jmEntryTimeToDateTime(400'000, &j), 999'900);
    EXPECT_EQ(jmEntryTimeToDateTime(503'000, &j), 1'000'003);
}

}  // namespace
