// The media database in one process over the simulated storage device and
// the record database: tape records and the reusable-tape table, the media
// set, rotation bins, the slot maps with the cleaning tape, the periodic
// writer, and new tapes labelled in a drive.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/cs/cs.h"
#include "service/ec/sm/ecsm.h"
#include "service/gs/gsh.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"

namespace {

using krtest::thrownBy;
using namespace mstest;

// Fixture for the tests below. Its helpers mostly use the public calls; recordEdit, slotMap and
// slotMapEdit open the datasets directly, so a test can compare or disturb what is stored without
// the media database knowing. startWith has to run first, since the helpers work on a started
// database. A test restarts it with msDeinitialize and start(), and the stored records carry over.
class Mss : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
    }
    // The library is described before start(), so that the start-up already finds its slots and
    // tapes.
    void startWith(const MediaLibrary& l) {
        library(l);
        start();
    }
    // Gives the live media set and not a copy: the tests set counters through this handle and the
    // calls under test act on them.
    msMediaSetHandle set() { return mssMediaSetScan(nullptr); }
    // The Id stays 0 until mssMediaCreate fills it in. A lastWrite of 0 means the tape was never
    // written. The fixed creation time is even, as are those of tapes labelled in a drive.
    static KRmsMediaStruct tapeOf(uint32_t type, uint32_t lastWrite = 0) {
        KRmsMediaStruct m{};
        m.DataType = type;
        m.CreationDateTime = 1000000000;
        m.LastWriteDateTime = lastWrite;
        return m;
    }
    // A tape record created through the media set's counters.
    static uint16_t created(uint32_t type, uint32_t lastWrite = 0) {
        // mssMediaCreate takes the id from the counter of the tape's type and writes it back into
        // m. When the range is used up it throws, so no id is returned.
        KRmsMediaStruct m = tapeOf(type, lastWrite);
        mssMediaCreate(&m);
        return m.Id;
    }
    // Reads the stored record anew on each call. For a missing record the dsdmErrorNoRecord error
    // passes through to the caller, which the tests use to prove that a record is gone.
    static KRmsMediaStruct record(uint16_t id) {
        KRmsMediaStruct m{};
        mssMediaGet(id, &m);
        return m;
    }
    static KRmsRotationBinElementStruct tapeElt(uint16_t id) {
        KRmsRotationBinElementStruct e{};
        e.Type = msRotBinEltTypeTape;
        e.TapeId = id;
        return e;
    }
    // A compaction point carries a tape id just as a tape element does, so the Type tells them
    // apart. In a bin it follows the element of the tape it names.
    static KRmsRotationBinElementStruct compaction(uint16_t id, uint16_t active, bool damaged = false) {
        KRmsRotationBinElementStruct e{};
        e.Type = msRotBinEltTypeCompaction;
        e.TapeId = id;
        e.CurrentActiveTapes = active;
        e.Damaged = damaged;
        return e;
    }
    // Lists the tape ids of the current set in bin order. With the default 0xFFFF the set is not
    // cut off at a tape; any other id ends it there.
    static std::vector<uint16_t> currentSet(uint32_t tapeType, uint16_t tape = 0xFFFF) {
        msRotBinEltList list;
        std::vector<uint16_t> ids;
        // The result {0} stands for "no set". No type's range contains 0, so it cannot be mistaken
        // for a real set or for an empty list.
        if (!mssRotBinTapesGet(tape, FALSE, tapeType, &list)) return {0};
        for (const auto& e : list) ids.push_back(e.TapeId);
        return ids;
    }
    static std::vector<KRmsRotationBinStruct> bins(uint32_t tapeType, uint32_t type) {
        std::vector<KRmsRotationBinStruct> out;
        msRotBinScanHandle h = nullptr;
        for (auto* b = mssRotBinScanOpen(tapeType, type, &h); b; b = mssRotBinScanNext(h)) out.push_back(*b);
        // The scan is closed only if the open returned a bin; with no match there is no scan to
        // close. The bins were copied out, so the result outlives the scan and later changes to
        // the bins.
        if (!out.empty()) mssRotBinScanClose(h);
        return out;
    }
    static std::vector<KRmsRotationBinElementStruct> elements(const KRmsRotationBinStruct& bin) {
        std::vector<KRmsRotationBinElementStruct> out;
        msRotBinEltScanHandle h = nullptr;
        for (auto* e = mssRotBinEltScanOpen(&bin, &h); e; e = mssRotBinEltScanNext(h)) out.push_back(*e);
        return out;
    }
    // Changes a tape's record behind the media database's back; a null
    // change deletes it.
    template <class F>
    static void recordEdit(uint16_t id, F change) {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"Media", TRUE, 512);
        const uint32_t key = id;
        // The record has to be located first: the transaction, the delete and the package pointer
        // all work on the located record.
        dsdmRecordLocateByKey(h, 0, &key);
        dsdmTransactionBegin(TRUE, h);
        // Decided at compile time, because a null change cannot be called and the other branch
        // would not compile for it.
        if constexpr (std::is_same_v<F, std::nullptr_t>) {
            dsdmRecordDelete(h);
        } else {
            KRmsMediaStruct m{};
            auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
            mssRecordGet(p, 212, m);
            change(m);
            // Written back over the same package inside the transaction, so the record keeps its
            // size and place. The release that follows ends the work on the record, as in
            // mediaChange.
            mssRecordPut(m, p);
            dsdmRecordRelease(h);
        }
        dsdmDatasetClose(h);
    }
    // The slot map stored for the first library.
    msJukeBoxDataSet slotMap() {
        msJukeBoxDataSet map{};
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"JukeBox", TRUE, 512);
        // Slot maps are keyed by the library's UniqueId, so the library must be present in the
        // running database. The locate throws if no map has been stored for it yet.
        const uint32_t key = firstJukebox()->UniqueId;
        dsdmRecordLocateByKey(h, 0, &key);
        EXPECT_TRUE(mssRecordGet(static_cast<uint8_t*>(dsdmPackageDataPtrGet(h)), 280, map));
        dsdmDatasetClose(h);
        return map;
    }
    // Changes the stored slot map of the library `key` behind the media
    // database's back, as a crash before the map's write leaves it.
    template <class F>
    static void slotMapEdit(uint32_t key, F change) {
        // Takes the key and not a library handle, because it is used between msDeinitialize and
        // the next start, when there is no library to ask. The caller reads UniqueId while the
        // database still runs.
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"JukeBox", TRUE, 512);
        dsdmRecordLocateByKey(h, 0, &key);
        dsdmTransactionBegin(TRUE, h);
        msJukeBoxDataSet map{};
        auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
        EXPECT_TRUE(mssRecordGet(p, 280, map));
        change(map);
        mssRecordPut(map, p);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    }
};

// ---- Tape records ----------------------------------------------------------------------------

TEST_F(Mss, TapeRecordsAreCreatedFromTheirRangeReadScannedAndDeleted) {
    // The first argument is the number of slots and the list names the filled ones, counted from
    // 0, while slot() and the tests' remarks count from 1. Here slot 1 holds a tape and slots 2
    // and 3 are empty.
    startWith(changer(3, 1, {0}));
    const uint16_t active = created(msMediaDataTypeActive);
    const uint16_t offsite = created(msMediaDataTypeOffsite);
    const uint16_t cleaning = created(msMediaDataTypeCleaning);
    // Each type draws from its own range and counter. The first active tape takes 10000 and moves
    // NextActive to 10001, while the offsite and cleaning tapes start at 20000 and 30000
    // unaffected.
    EXPECT_EQ(active, 10000);
    EXPECT_EQ(offsite, 20000);
    EXPECT_EQ(cleaning, 30000);
    EXPECT_EQ(set()->NextActive, 10001);
    EXPECT_EQ(record(offsite).DataType, msMediaDataTypeOffsite);
    // The counter already stands at 10001, but that only names the next id; no record exists for
    // it.
    EXPECT_EQ(thrownBy([] { record(10001); }), dsdmErrorNoRecord);

    mssMediaScanHandle h = 0;
    KRmsMediaStruct* m = mssMediaScanOpen(set(), msMediaDataTypeAll, &h);
    std::vector<uint16_t> all;
    for (; m; m = mssMediaScanNext(h)) all.push_back(m->Id);
    EXPECT_EQ(all.size(), 3u);
    mssMediaScanClose(h);  // ended: nothing left to free
    mssMediaScanClose(h);
    // A scan that matches nothing returns null from the open itself, so a caller has to check the
    // first result before using it.
    EXPECT_EQ(mssMediaScanOpen(set(), msMediaDataTypeHistory, &h), nullptr);
    m = mssMediaScanOpen(set(), msMediaDataTypeOffsite, &h);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Id, offsite);
    EXPECT_EQ(mssMediaScanFirst(h), nullptr);

    // A deleted record's id is Overwritten once the table knows it.
    mssMediaExpire(active);
    // The expiry before this put the tape into ExpiredTapesList. The delete removes the record and
    // turns that entry into Overwritten, so the id is not taken for a usable tape later.
    mssMediaDelete(active);
    EXPECT_EQ(thrownBy([&] { record(active); }), dsdmErrorNoRecord);
    uint32_t state = 0;
    ASSERT_TRUE(mssTapeListEntryGet(msGlobalGet()->ExpiredTapesList, active, &state, nullptr));
    EXPECT_EQ(state, msTapeListEltStateOverwritten);
    mssMediaDelete(active);  // a missing record is no error
}

TEST_F(Mss, AvailabilityOfExpiredLostFoundAndNeverIssuedTapes) {
    startWith(changer(3, 1, {0}));
    const uint16_t expired = created(msMediaDataTypeOffsite);
    const uint16_t lost = created(msMediaDataTypeOffsite);
    const uint16_t lostExpired = created(msMediaDataTypeOffsite);
    const uint16_t permanent = created(msMediaDataTypeOffsite);
    const uint16_t deleted = created(msMediaDataTypeOffsite);
    mssMediaExpire(expired);
    // Checked straight after the expiry, because the calls that follow can store newer events.
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, msStatusTapeExpired);
    _mssMediaMarkUnavailable(lost);
    mssMediaExpire(lostExpired);
    // This tape is both expired and lost. The two facts are kept apart in its table entry, so
    // finding it later clears the loss but not the expiry.
    _mssMediaMarkUnavailable(lostExpired);
    mssMediaPermanent(permanent, TRUE);
    // The refusal comes before any change: the record still says Offsite afterwards.
    EXPECT_EQ(thrownBy([&] { mssMediaExpire(permanent); }), msErrorPermanent);
    EXPECT_EQ(record(permanent).DataType, msMediaDataTypeOffsite);

    // expiredUsable is the expected answer when expired tapes may be used (TRUE), plain the one
    // when they may not (FALSE). A lost tape fails both. An id without an entry, such as 20999,
    // passes both.
    const struct {
        const char* what;
        uint16_t tape;
        bool expiredUsable, plain;
    } before[] = {
        {"expired", expired, true, false},
        {"lost", lost, false, false},
        {"expired and lost", lostExpired, false, false},
        {"permanent", permanent, true, true},
        {"never issued", 20999, true, true},
    };
    for (const auto& c : before) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mssTapeAvailable(c.tape, TRUE), c.expiredUsable ? TRUE : FALSE);
        EXPECT_EQ(mssTapeAvailable(c.tape, FALSE), c.plain ? TRUE : FALSE);
    }
    // Found again: the lost tape is a normal one, the expired one readable.
    mssMediaFound(lost);
    mssMediaFound(lostExpired);
    EXPECT_TRUE(mssTapeAvailable(lost, FALSE));
    EXPECT_TRUE(mssTapeAvailable(lostExpired, TRUE));
    EXPECT_FALSE(mssTapeAvailable(lostExpired, FALSE));

    // The table built at the next start says the same, and an id in range
    // without a record is Overwritten.
    recordEdit(deleted, nullptr);
    msDeinitialize();
    start();
    EXPECT_TRUE(mssTapeAvailable(expired, TRUE));
    EXPECT_FALSE(mssTapeAvailable(expired, FALSE));
    // The loss was cleared before the restart, so the rebuilt table has nothing against this tape.
    EXPECT_TRUE(mssTapeAvailable(lost, FALSE));
    EXPECT_FALSE(mssTapeAvailable(deleted, TRUE));
    // No cleaning tape was created, so 30000 has not been issued, and an unissued id counts as
    // available.
    EXPECT_TRUE(mssTapeAvailable(30000, FALSE));
}

TEST_F(Mss, TypeChangeOfTheCurrentActiveTapeClosesItAndRebuildsTheLabel) {
    startWith(changer(3, 1, {0}));
    const uint16_t t = created(msMediaDataTypeActive);
    // Makes the tape a member of the set and, with the next two assignments, its current active
    // tape with bytes on it, so the type change has something to close.
    mssMediaSetActiveTapeAdd(t);
    set()->CurActive = t;
    set()->CurTapeBytes = 5000;
    EXPECT_EQ(set()->NumberActive, 1);
    mssMediaTypeChange(t, msMediaDataTypeHistory);
    // 0xFFFF means there is no current tape. The closed one is remembered in LastActive and leaves
    // the members, so NumberActive falls from 1 to 0.
    EXPECT_EQ(set()->CurActive, 0xFFFF);
    EXPECT_EQ(set()->LastActive, t);
    EXPECT_EQ(set()->NumberActive, 0);
    EXPECT_TRUE(mssMediaSetMembersGet().empty());
    const KRmsMediaStruct m = record(t);
    EXPECT_EQ(m.DataType, msMediaDataTypeHistory);
    EXPECT_TRUE(m.NewLabelNeeded);
    // Only the first 13 characters are compared, 7 for the type, a space and 5 for the id; what
    // follows in the label is left open.
    EXPECT_EQ(std::u16string(m.LabelName).substr(0, 13), u"HISTORY 10000");
    EXPECT_EQ(thrownBy([] { mssMediaTypeChange(12345, msMediaDataTypeExpired); }), dsdmErrorNoRecord);
}

TEST_F(Mss, LocationsAndUnreadableRegions) {
    startWith(changer(3, 1, {0}));
    // Set after the start, because the start-up applies the rotation settings to this same field.
    msGlobalGet()->UseOffsiteTapes = TRUE;
    const uint16_t t = created(msMediaDataTypeActive);
    EXPECT_EQ(mssTapeLocationGet(t), 0u);
    msTapeLocationObject l{};
    l.Operation = mssTapeStreamOperationCompact;
    l.Position = msTapeLocObjPosAbsolute;
    l.BlockNumber = 77;
    _mssDSSITapeLocationSet(t, &l);
    // A compaction's position is what mssTapeLocationGet reports: 0 for a new tape, then the
    // absolute block 77.
    EXPECT_EQ(mssTapeLocationGet(t), 77u);
    l.Operation = mssTapeStreamOperationImportTape;
    l.BlockNumber = 5;
    _mssDSSITapeLocationSet(t, &l);
    msTapeLocationObject read{};
    // Positions are kept per operation. Neither the compaction at 77 nor the import at 5 shows up
    // for the recovery, which has none stored and so starts at the beginning of the tape.
    _mssDSSITapeLocationGet(t, &read, mssTapeStreamOperationDSSRecover);
    EXPECT_EQ(read.ObjectType, msTapeLocObjTypeSetPosition);
    EXPECT_EQ(read.Position, msTapeLocObjPosBeginning);
    _mssDSSITapeLocationGet(t, &read, mssTapeStreamOperationImportTape);
    EXPECT_EQ(read.BlockNumber, 5u);

    // A whole compaction of a damaged tape: the offsite count restarts and
    // the first offsite bin gets a damaged compaction point.
    msTapeErrorLocationObject bad{100, 0xFFFFFFFF, t};
    mssTapeErrorLocationAdd(&bad);
    bad.StartingBlock = 7;
    // The second region starts before the first. The scan below returns 100 and then 7, so regions
    // come back in the order they were added and are not sorted by block.
    mssTapeErrorLocationAdd(&bad);
    recordEdit(t, [](KRmsMediaStruct& m) { m.ErrorCount = 2; });
    set()->OffsitesSinceLastCompact = 4;
    l.Operation = mssTapeStreamOperationCompact;
    // The position End marks the whole tape as compacted. The location then reads 0xFFFFFFFF, the
    // counter set to 4 above goes back to 0, and a compaction point is added to the bins.
    l.Position = msTapeLocObjPosEnd;
    _mssDSSITapeLocationSet(t, &l);
    EXPECT_EQ(mssTapeLocationGet(t), 0xFFFFFFFFu);
    EXPECT_EQ(set()->OffsitesSinceLastCompact, 0u);
    const auto first = bins(msRotBinTapeTypeOffsite, msRotBinTypeFirst);
    // No offsite tape was created here, so the bin did not exist before: the compaction created
    // it, and its point is the sole element.
    ASSERT_EQ(first.size(), 1u);
    const auto elts = elements(first[0]);
    ASSERT_EQ(elts.size(), 1u);
    EXPECT_EQ(elts[0].Type, msRotBinEltTypeCompaction);
    EXPECT_TRUE(elts[0].Damaged);

    _msTapeErrorLocationScanHandle s = mssTapeErrorLocationScanOpen(t);
    std::vector<uint32_t> starts;
    for (auto* e = mssTapeErrorLocationScanNext(s); e; e = mssTapeErrorLocationScanNext(s)) {
        starts.push_back(e->StartingBlock);
        EXPECT_EQ(e->TapeId, t);
    }
    mssTapeErrorLocationScanClose(s);
    EXPECT_EQ(starts, (std::vector<uint32_t>{100, 7}));
    EXPECT_EQ(thrownBy([] { mssTapeErrorLocationScanOpen(12345); }), dsdmErrorNoRecord);

    // Besides setting LSRecovered, this takes the compaction location from 0xFFFFFFFF back to 0,
    // so the tape counts as not yet compacted.
    mssMediaLSRecoveredSetAll();
    EXPECT_TRUE(record(t).LSRecovered);
    EXPECT_EQ(mssTapeLocationGet(t), 0u);
}

// ---- The media set -------------------------------------------------------------------------------

TEST_F(Mss, MediaSetCountersMembersAndRecoveryTapes) {
    startWith(changer(3, 1, {0}));
    // With no bytes on the tapes there is nothing to divide by, and the answer is 100 percent.
    EXPECT_EQ(mssMediaSetInUsePercentGet(), 100u);
    mssMediaSetBytesAdd(0, 0);
    EXPECT_EQ(set()->TotalBytes, 0u);
    mssMediaSetBytesAdd(1000, 250);
    EXPECT_EQ(set()->CurTapeBytes, 1000u);
    // 250 bytes in use out of 1000 written give 25 percent.
    EXPECT_EQ(mssMediaSetInUsePercentGet(), 25u);
    mssMediaSetBytesSet(0, 3000);
    // The total is still 1000, so 3000 bytes in use give 300: the percentage is not capped at 100.
    EXPECT_EQ(mssMediaSetInUsePercentGet(), 300u);

    mssMediaSetActiveTapeAdd(10000);
    mssMediaSetActiveTapeAdd(10001);
    // Setting the density ends the count for the current tape: CurTapeBytes drops from 1000 to 0
    // while TotalBytes stays. TotalBytes drops when tape 10000 is removed further down.
    mssMediaSetTapeDensitySet(10000);
    EXPECT_EQ(set()->CurTapeBytes, 0u);
    uint16_t tape = 0;
    uint32_t count = 0;
    mssMediaSetActiveTapeGet(set(), &tape, &count);
    EXPECT_EQ(tape, 10000);
    EXPECT_EQ(count, 2u);
    mssMediaSetActiveTapeRemove(10000);
    EXPECT_EQ(set()->TotalBytes, 0u);
    mssMediaSetActiveTapeRemove(12345);  // no member: nothing but the write
    EXPECT_EQ(set()->NumberActive, 1);

    mssMediaSetRecoveryTapeAdd(20001);
    mssMediaSetRecoveryTapeAdd(20002);
    // Adding 20001 a second time needs no second removal: one remove leaves 20002 alone.
    mssMediaSetRecoveryTapeAdd(20001);
    mssMediaSetRecoveryTapeRemove(20001);
    EXPECT_EQ(mssMediaSetRecoveryTapesGet(), (std::vector<uint16_t>{20002}));
    mssMediaSetRecoveryTapesRemove();
    EXPECT_TRUE(mssMediaSetRecoveryTapesGet().empty());
    // Dropping the recovery tapes does not touch the active members, so 10001 is still there.
    EXPECT_EQ(mssMediaSetMembersGet().size(), 1u);
    // The unmounted active tape 10001 is usable and in no library.
    EXPECT_TRUE(mssMediaSetTapeUnmountedCheck());

    // Closing the current tapes without a queue.
    set()->CurActive = 10001;
    set()->CurOffsite = 20002;
    // Closing moves the current active tape to LastActive and leaves 0xFFFF in its place. The
    // offsite tape is closed the same way by the next call.
    mssMediaSetCurrentTapeClose(msMediaDataTypeActive);
    mssMediaSetCurrentTapeClose(msMediaDataTypeOffsite);
    EXPECT_EQ(set()->CurActive, 0xFFFF);
    EXPECT_EQ(set()->LastActive, 10001);
    EXPECT_EQ(set()->CurOffsite, 0xFFFF);
}

// ---- Rotation bins -----------------------------------------------------------------------------

TEST_F(Mss, CompactionPointsDecideTheCurrentSet) {
    startWith(changer(3, 1, {0}));
    std::vector<uint16_t> t;
    for (int i = 0; i < 4; ++i) t.push_back(created(msMediaDataTypeOffsite));
    // The set begins at the tape of the compaction point before the last one and runs to the
    // newest tape. In the first case that point is C1, so it starts at t[0]. The third point in
    // the second case moves the start to C2, and t[0] drops out.
    const struct {
        const char* what;
        std::vector<KRmsRotationBinElementStruct> elts;
        std::vector<uint16_t> set;
    } cases[] = {
        {"T1 C1 T2 C2 T3",
         {tapeElt(t[0]), compaction(t[0], 1), tapeElt(t[1]), compaction(t[1], 1), tapeElt(t[2])},
         {t[0], t[1], t[2]}},
        {"T1 C1 T2 C2 T3 C3 T4",
         {tapeElt(t[0]), compaction(t[0], 1), tapeElt(t[1]), compaction(t[1], 1), tapeElt(t[2]), compaction(t[2], 1),
          tapeElt(t[3])},
         {t[1], t[2], t[3]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& b : bins(msRotBinTapeTypeHistory, msRotBinTypeAll)) {
            // Clears the bins the case before left, so each case starts empty. A copy is passed
            // because the loop variable is const and the call takes a pointer it may write
            // through.
            KRmsRotationBinStruct copy = b;
            mssRotBinExpire(&copy, nullptr);
        }
        // Added one by one in the listed order, since the order of tapes and compaction points is
        // what decides the set.
        for (const auto& e : c.elts) mssRotBinElementAdd(msRotBinTapeTypeHistory, e.TapeId, &e);
        EXPECT_EQ(currentSet(msRotBinTapeTypeHistory), c.set);
        uint16_t count = 0, first = 0;
        mssRotBinSetInfoGet(0xFFFF, msRotBinTapeTypeHistory, &count, &first);
        // The count is one more than the tapes listed: three tapes give 4. The first id is the one
        // the set starts with.
        EXPECT_EQ(count, c.set.size() + 1);
        EXPECT_EQ(first, c.set[0]);
    }
    EXPECT_TRUE(mssRotBinTapeFind(t[3], msRotBinTapeTypeHistory, msRotBinTypeFirst));
    // Bins are looked up by the rotation they belong to and not by the type in the tape's record:
    // this tape's record says Offsite, yet it is in the History bin alone.
    EXPECT_FALSE(mssRotBinTapeFind(t[3], msRotBinTapeTypeOffsite, msRotBinTypeFirst));
    // The set up to a tape, and the set before it.
    EXPECT_EQ(currentSet(msRotBinTapeTypeHistory, t[2]), (std::vector<uint16_t>{t[1], t[2]}));
    msRotBinEltList before;
    ASSERT_TRUE(mssRotBinTapesGet(t[2], TRUE, msRotBinTapeTypeHistory, &before));
    EXPECT_EQ(before.back().TapeId, t[1]);
}

TEST_F(Mss, BinsReceiveCloseExpireAndStayWhenPermanent) {
    startWith(changer(3, 1, {0}));
    // The first offsite tape creates the First bin.
    const uint16_t a = created(msMediaDataTypeOffsite);
    KRmsRotationBinElementStruct e = tapeElt(a);
    mssRotBinElementAdd(msRotBinTapeTypeOffsite, a, &e);
    auto first = bins(msRotBinTapeTypeOffsite, msRotBinTypeFirst);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Signiture, 0u);
    EXPECT_TRUE(first[0].InProgress);
    // RotBins has one bit for each type of bin the tape is in: 0x01 for First, and 0x02 joins it
    // once the Second bin below holds the tape as well.
    EXPECT_EQ(record(a).RotBins, 0x01);

    // A Second bin copies the current set; once and for all per signature.
    EXPECT_EQ(mssRotBinFind(msRotBinTapeTypeHistory, msRotBinTypeSecond, 7), 0u);
    const uint32_t second = mssRotBinFind(msRotBinTapeTypeOffsite, msRotBinTypeSecond, 7);
    EXPECT_NE(second, 0u);
    EXPECT_EQ(mssRotBinFind(msRotBinTapeTypeOffsite, msRotBinTypeSecond, 7), second);
    EXPECT_EQ(record(a).RotBins, 0x03);

    // A tape written a day after the bin was created closes it, and is in it.
    const uint16_t b = created(msMediaDataTypeOffsite, uint32_t(std::time(nullptr)) + 2 * 86400);
    e = tapeElt(b);
    mssRotBinElementAdd(msRotBinTapeTypeOffsite, b, &e);
    auto seconds = bins(msRotBinTapeTypeOffsite, msRotBinTypeSecond);
    ASSERT_EQ(seconds.size(), 1u);
    EXPECT_FALSE(seconds[0].InProgress);
    EXPECT_EQ(elements(seconds[0]).size(), 2u);
    EXPECT_EQ(record(b).RotBins, 0x03);

    // Permanent: cannot expire, its tapes are SetPermanent.
    mssRotBinPermanentSet(&seconds[0], TRUE);
    EXPECT_TRUE(record(a).SetPermanent);
    // Read again, so that the copy handed to the expiry matches the stored bin with its permanent
    // mark.
    seconds = bins(msRotBinTapeTypeOffsite, msRotBinTypeSecond);
    EXPECT_EQ(thrownBy([&] { mssRotBinExpire(&seconds[0], nullptr); }), msErrorPermanent);
    mssRotBinPermanentSet(&seconds[0], FALSE);
    EXPECT_FALSE(record(a).SetPermanent);

    // Expiring the Second bin: the tapes stay in the First one.
    __gshHandleStruct* table = mssMediaSetTapeIdTableBuild(FALSE);
    mssRotBinExpire(&seconds[0], table);
    // Expiring the bin clears its bit, 0x03 to 0x01. One bit is left, so the tape keeps its type
    // and does not expire.
    EXPECT_EQ(record(a).RotBins, 0x01);
    EXPECT_EQ(record(a).DataType, msMediaDataTypeOffsite);
    // Removing a tape from the First bin leaves it in none: it expires.
    first = bins(msRotBinTapeTypeOffsite, msRotBinTypeFirst);
    msRotBinEltScanHandle h = nullptr;
    KRmsRotationBinElementStruct* z = mssRotBinEltScanOpen(&first[0], &h);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(z->TapeId, a);
    // The removal works through the open scan and its current element, and returns the element
    // that follows, so a caller can go on scanning after it.
    KRmsRotationBinElementStruct* next = mssRotBinElementRemove(h, z, table);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->TapeId, b);
    mssRotBinEltScanClose(h);
    mssRotBinEltScanClose(h);  // closed: nothing left to free
    EXPECT_EQ(record(a).DataType, msMediaDataTypeExpired);
    EXPECT_EQ(record(a).RotBins, 0);
    EXPECT_TRUE(mssTapeListEntryGet(table, a, nullptr, nullptr));
    gshFree(table);
    KRmsRotationBinStruct gone = first[0];
    // No bin has this number. The expiry reports the error and does not throw it, or the test
    // would end here.
    gone.RecordNo = 999;
    mssRotBinExpire(&gone, nullptr);  // printed, nothing else
}

TEST_F(Mss, NamedLibrariesCountOnlyWithUseSpecificAutoloaders) {
    regSet(u"ActiveJuke", kr::reg::Value::sz(u"Library"));
    regSet(u"OffsiteJuke", kr::reg::Value::sz(u"Vault"));
    const struct {
        uint32_t use;
        std::u16string active, offsite;
    } cases[] = {{0, u"", u""}, {1, u"Library", u"Vault"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use);
        // The two library names are set in both cases and this value alone changes. It is read at
        // start-up, so each case starts the database and stops it again at the end.
        regSet(u"UseSpecificAutoloaders", kr::reg::Value::dword(c.use));
        startWith(changer(3, 1, {0}));
        EXPECT_EQ(std::u16string(msGlobalGet()->ActiveJuke), c.active);
        EXPECT_EQ(std::u16string(msGlobalGet()->OffsiteJuke), c.offsite);
        // A new offsite tape is looked for only in the library named.
        mssUndefinedTapeInfo q{0, mssMigrationOperationMigrateOffsite, TRUE, nullptr};
        _msJBHandle j = nullptr;
        // With the names in use the search is confined to Vault, which this set-up does not have,
        // and fails. Without them any library serves, and the blank in slot 1 is found.
        EXPECT_EQ(mssQMFreeMediaAssign(&q, &j), c.use ? FALSE : TRUE);
        if (!c.use) {
            // The tape found is reserved for the coming label, so that another search does not
            // hand it out too. FreeOLM is looked at only in the case where the search succeeded.
            EXPECT_TRUE(q.FreeOLM->ReservedForCreate);
        }
        msDeinitialize();
    }
}

// ---- Mends ----------------------------------------------------------------------------------------

TEST_F(Mss, TheRotationSettingsSayWhichTapesAreUsedAndWhichOverwritten) {
    startWith(changer(4, 1, {0}));
    _msMigrationHandle g = msGlobalGet();
    // The start-up applied them: both rotations used, nothing overwritten.
    EXPECT_TRUE(g->UseOffsiteTapes);
    EXPECT_TRUE(g->UseHistoryTapes);
    EXPECT_FALSE(g->OverwriteUnknownTapes);
    EXPECT_FALSE(g->OverwriteVendorTapes);
    imSeamValueSet("pmmsRotationInfoGet", 2);  // the expire type of both rotations
    // The overwrite options are bits: 1 allows unknown tapes and 2 vendor tapes. The value 3
    // therefore turns both on, and the 2 set further down leaves vendor tapes alone.
    imSeamValueSet("pmmsOverwriteOptionsGet", 3);
    // Applies the settings to the running database, with no restart. Options that are no longer
    // set are turned off again, as the second round shows.
    mstmRotationSettingsApply();
    EXPECT_FALSE(g->UseOffsiteTapes);
    EXPECT_FALSE(g->UseHistoryTapes);
    EXPECT_TRUE(g->OverwriteUnknownTapes);
    EXPECT_TRUE(g->OverwriteVendorTapes);
    EXPECT_FALSE(g->InAlertHandler.load());
    imSeamValueSet("pmmsRotationInfoGet", 1);
    imSeamValueSet("pmmsOverwriteOptionsGet", 2);
    mstmRotationSettingsApply();
    EXPECT_TRUE(g->UseOffsiteTapes);
    EXPECT_TRUE(g->UseHistoryTapes);
    EXPECT_FALSE(g->OverwriteUnknownTapes);
    EXPECT_TRUE(g->OverwriteVendorTapes);
}

TEST_F(Mss, AnIdPastItsRangeIsRefused) {
    startWith(changer(3, 1, {0}));
    set()->NextActive = 19999;
    // 19999 is the last id of the active range and is still given out. The counter then stands at
    // 20000, where the offsite range begins.
    EXPECT_EQ(created(msMediaDataTypeActive), 19999);
    EXPECT_EQ(thrownBy([] { created(msMediaDataTypeActive); }), msErrorTapeIdsExhausted);
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, msErrorTapeIdsExhausted);
    // The refusal leaves the counter where it was and creates no record, so an active tape cannot
    // take an offsite id.
    EXPECT_EQ(set()->NextActive, 20000);
    EXPECT_EQ(thrownBy([] { record(20000); }), dsdmErrorNoRecord);
}

// ---- Slot maps, the cleaning tape and the writer -------------------------------------------------

TEST_F(Mss, ALibrarySeenFirstGetsACleaningTapeAndItsSlotMapSurvives) {
    regSet(u"Library Clean Const", kr::reg::Value::dword(896));
    // Of the four slots 1, 2 and 4 are filled and slot 3 is empty. The cleaning tape goes to the
    // last slot.
    startWith(changer(4, 2, {0, 1, 3}));
    _msJBHandle j = firstJukebox();
    _msOLMHandle last = slot(j, 4);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Public.Media.Id, 30000);
    EXPECT_EQ(last->Public.Media.DataType, msMediaDataTypeCleaning);
    EXPECT_EQ(record(30000).DataType, msMediaDataTypeCleaning);
    for (_msDevHandle d = msmsDeviceScan(j, nullptr); d; d = msmsDeviceScan(j, d))
        EXPECT_EQ(d->Public.HeadUsageCount, 0xFFFFFFFEu);
    // Slot 1 holds a tape whose record belongs to another tape; slot 2's
    // tape has its record.
    const uint16_t mine = created(msMediaDataTypeActive);
    const uint16_t other = created(msMediaDataTypeActive);
    slot(j, 1)->Public.Media = record(mine);
    KRmsMediaStruct stranger = record(other);
    // The id stays and only the creation time differs. Creation times of labelled tapes are even,
    // so 2 is the smallest difference there can be between two tapes, and it has to be enough to
    // reject the match.
    stranger.CreationDateTime += 2;
    slot(j, 2)->Public.Media = stranger;
    msDeinitialize();

    start();
    j = firstJukebox();
    const msJukeBoxDataSet map = slotMap();
    EXPECT_EQ(map.Slots, 4u);
    // IdList counts from 0: entry 0 is slot 1. The stranger in slot 2 has an id with a record, but
    // the creation times differ, so its entry is 0xFFFF like that of the empty slot.
    EXPECT_EQ(map.IdList[0], mine);
    EXPECT_EQ(map.IdList[1], 0xFFFF);
    EXPECT_EQ(map.IdList[2], 0xFFFF);  // empty slot
    EXPECT_EQ(map.IdList[3], 30000);
    EXPECT_EQ(slot(j, 1)->Public.Media.Id, mine);
    EXPECT_EQ(slot(j, 1)->Public.Media.DataType, msMediaDataTypeActive);
    EXPECT_EQ(slot(j, 2)->Public.Media.Id, 0xFFFF);
    EXPECT_EQ(std::u16string(slot(j, 2)->Public.Media.LabelName), u"Untitled");
    EXPECT_EQ(slot(j, 4)->Public.Media.Id, 30000);
    // The setting is still on at the second start, but the map already names 30000 for slot 4, so
    // no further id is taken.
    EXPECT_EQ(set()->NextOther, 30001);  // no second cleaning tape
}

TEST_F(Mss, OneSlotLibrariesGetNoCleaningTapeAndTheWriterKeepsTheMap) {
    regSet(u"Library Clean Const", kr::reg::Value::dword(896));
    regSet(u"DataWriteRate", kr::reg::Value::dword(1));
    startWith(changer(1, 1, {0}));
    _msJBHandle j = firstJukebox();
    EXPECT_EQ(slot(j, 1)->Public.Media.Id, 0xFFFF);
    // The counter has not moved: no cleaning tape was made, and the one slot stays free for data
    // tapes.
    EXPECT_EQ(set()->NextOther, 30000);
    const uint16_t t = created(msMediaDataTypeActive);
    // Changes the copy in memory only. The stored map can learn of the tape through a later write
    // alone.
    slot(j, 1)->Public.Media = record(t);
    // The periodic writer stores the map without a stop.
    bool written = false;
    // Looks up to 50 times at intervals of 100 ms, about five seconds, and stops at the first map
    // that names the tape.
    for (int i = 0; i < 50 && !written; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Keeps the writer out while the map is read. It is taken after the sleep and let go at
        // the end of each round, so the writer gets its turn in between.
        msMutexGuard lock(msGlobalGet());
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"JukeBox", TRUE, 512);
        const uint32_t key = j->UniqueId;
        // Until the writer has run there may be no record for the library, and locating a missing
        // key throws.
        if (dsdmRecordKeyExists(h, 0, &key)) {
            dsdmRecordLocateByKey(h, 0, &key);
            msJukeBoxDataSet map{};
            mssRecordGet(static_cast<uint8_t*>(dsdmPackageDataPtrGet(h)), 280, map);
            written = map.IdList[0] == t;
        }
        dsdmDatasetClose(h);
    }
    EXPECT_TRUE(written);
}

// ---- New tapes ---------------------------------------------------------------------------------------

class MssTapes : public Mss {
protected:
    // Hides the base version, so that tests of this fixture also get a library and a reserved
    // drive. The handles are valid from here until the database is stopped.
    void startWith(const MediaLibrary& l) {
        Mss::startWith(l);
        jukebox_ = firstJukebox();
        drive_ = msmsDeviceScan(jukebox_, nullptr);
        _msmsDeviceReserve(drive_);
    }
    uint16_t create(_msOLMHandle olm, uint32_t operation) {
        uint16_t id = 0;
        __mssDSSITapeCreate(drive_, olm, 0, operation, &id);
        // Puts the tape back in its slot, so that the drive is empty for the next one and searches
        // see the tape in its library again.
        _msmsDeviceUnloadMedia(drive_);
        return id;
    }
    _msJBHandle jukebox_ = nullptr;
    _msDevHandle drive_ = nullptr;
};

TEST_F(MssTapes, BlankTapesBecomeActiveAndOffsiteTapes) {
    startWith(changer(4, 1, {0, 1, 2}));
    _msOLMHandle a = slot(jukebox_, 1), b = slot(jukebox_, 2), c = slot(jukebox_, 3);
    _msJBHandle j = nullptr;
    _msOLMHandle free = nullptr;
    mssFreeMediaFind(nullptr, nullptr, &j, &free);
    // Slot 1 comes first among the three blanks, so it is the one chosen.
    EXPECT_EQ(free, a);
    // The avoided library still serves when no other has a tape.
    mssFreeMediaFind(nullptr, jukebox_, &j, &free);
    EXPECT_EQ(free, a);
    EXPECT_EQ(j, jukebox_);
    // A library name that matches nothing finds no tape, even though blanks are free elsewhere.
    mssFreeMediaFind(u"Elsewhere", nullptr, &j, &free);
    EXPECT_EQ(free, nullptr);
    EXPECT_EQ(create(a, 4), 10000);
    const KRmsMediaStruct m = record(10000);
    EXPECT_EQ(m.DataType, msMediaDataTypeActive);
    EXPECT_EQ(m.CreationDateTime % 2, 0u);
    EXPECT_EQ(std::u16string(m.LabelName).substr(0, 13), u"ACTIVE 10000 ");
    // Labelling does the bookkeeping as well: the tape becomes the current one, joins the members
    // and moves the counter on.
    EXPECT_EQ(set()->CurActive, 10000);
    EXPECT_EQ(set()->NumberActive, 1);
    EXPECT_EQ(set()->NextActive, 10001);
    // Identified again, the tape reads its id and this host.
    a->Public.Media.Id = 0;
    // The id was cleared just before, so the 10000 checked below can only have come from the tape.
    // It has to be in the drive before it can be identified.
    _msmsDeviceLoadMedia(drive_, a);
    _msmsDeviceIdentifyMedia(drive_);
    EXPECT_EQ(a->Public.Media.Id, 10000);
    EXPECT_EQ(a->Public.Media.CreationDateTime, m.CreationDateTime);
    char16_t host[128] = {};
    csHostNameGet(host);
    EXPECT_EQ(std::u16string(a->Public.ServerName), std::u16string(host));
    // The label on the tape gives the id and the creation time. The refresh takes the rest, such
    // as the DataType, from the tape's record.
    mssOLMMediaRefresh(a);
    EXPECT_EQ(a->Public.Media.DataType, msMediaDataTypeActive);
    _msmsDeviceUnloadMedia(drive_);
    EXPECT_FALSE(_mssDSSITapeCheckOverwrite(a));

    EXPECT_EQ(create(b, 5), 20000);
    EXPECT_EQ(set()->CurOffsite, 20000);
    // Offsite tapes are counted since the last whole compaction, which sets the count back to 0.
    // This is the first one.
    EXPECT_EQ(set()->OffsitesSinceLastCompact, 1u);
    EXPECT_EQ(record(20000).RotBins, 0x01);
    EXPECT_EQ(std::u16string(record(20000).LabelName).substr(0, 14), u"OFFSITE 20000 ");
    ASSERT_EQ(bins(msRotBinTapeTypeOffsite, msRotBinTypeFirst).size(), 1u);
    EXPECT_EQ(mssOLMFind(20000, nullptr, &j), msOLMStateInSlot);
    EXPECT_EQ(j, jukebox_);
    // No tape 20001 exists yet, so it cannot be mounted. The library result may be left out.
    EXPECT_EQ(mssOLMFind(20001, nullptr, nullptr), msOLMStateUnmountable);
    // The next offsite tape's label names the first tape of its set.
    EXPECT_EQ(create(c, 9), 20001);
    // The first tape of the set is 20000. The comparison stops after 25 characters, one digit
    // short of that id.
    EXPECT_EQ(std::u16string(record(20001).LabelName).substr(0, 25), u"OFFSITE 20001 of set 2000");
    EXPECT_EQ(record(20001).RotBins, 0x01);
    // No free tape is left.
    mssFreeMediaFind(nullptr, nullptr, &j, &free);
    // The three blanks have become 10000, 20000 and 20001, and slot 4 is empty.
    EXPECT_EQ(free, nullptr);
}

// A start whose slot map knows the media set's current tape leaves the
// slots to the inventories that follow. A crash can leave the map behind
// the tape records: the active tape labelled since the map's last write
// reads as a blank of no id, and the start identifies at once each slot
// the map names no tape for.
TEST_F(MssTapes, AStartFindsTheActiveTapeItsSlotMapDoesNotKnow) {
    startWith(changer(4, 1, {0, 1}));
    EXPECT_EQ(create(slot(jukebox_, 1), 4), 10000);
    // Read while the library handle is valid; after msDeinitialize it can no longer be used.
    const uint32_t key = jukebox_->UniqueId;
    msDeinitialize();

    start();
    _msJBHandle j = firstJukebox();
    EXPECT_EQ(slot(j, 1)->Public.Media.Id, 10000);
    // The map names the current tape, so the start queues nothing. Slot 2, which still holds a
    // blank, is left unidentified.
    EXPECT_EQ(msqJukeBoxActionNext(msqJukeBoxQueueFind(j), nullptr, nullptr, nullptr), nullptr);
    EXPECT_FALSE(slot(j, 2)->Public.Inventoried);
    msDeinitialize();

    // Edited while the database is stopped, so that the periodic writer cannot put the right map
    // back.
    slotMapEdit(key, [](msJukeBoxDataSet& map) { map.IdList[0] = 0xFFFF; });
    start();
    j = firstJukebox();
    // Takes the mutex for each look, because the slots are identified by other threads. The lock
    // ends with the call, so those threads can work during the sleep.
    const auto identified = [&](uint32_t home) {
        msMutexGuard lock(msGlobalGet());
        return slot(j, home)->Public.Inventoried != FALSE;
    };
    // Waits up to ten seconds for both slots: the map names no tape for either, so both have to be
    // identified.
    for (int i = 0; i < 100 && !(identified(1) && identified(2)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(identified(1) && identified(2));
    EXPECT_EQ(slot(j, 1)->Public.Media.Id, 10000);
    EXPECT_EQ(slot(j, 1)->Public.Media.DataType, msMediaDataTypeActive);
    EXPECT_EQ(slot(j, 2)->Public.Media.DataType, msMediaDataTypeBlank);
    EXPECT_EQ(mssOLMJukeBoxFind(msGlobalGet(), 10000), j);
}

TEST_F(MssTapes, ExpiredAndUnknownTapesAndWriteBacks) {
    startWith(changer(4, 1, {0}));
    _msOLMHandle a = slot(jukebox_, 1);
    EXPECT_EQ(create(a, 4), 10000);
    mssMediaExpire(10000);
    // The expiry reaches the copy in the slot as well as the record, so the overwrite check that
    // follows sees it.
    EXPECT_EQ(a->Public.Media.DataType, msMediaDataTypeExpired);
    EXPECT_TRUE(_mssDSSITapeCheckOverwrite(a));
    imSeamCallsClear();
    // The same tape gets a new label and a new id. The record of 10000 goes, and that id stays
    // unusable even where expired tapes are allowed.
    EXPECT_EQ(create(a, 4), 10001);
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, msStatusTapeOverwritten);
    EXPECT_EQ(thrownBy([] { record(10000); }), dsdmErrorNoRecord);
    EXPECT_FALSE(mssTapeAvailable(10000, TRUE));

    // The record belongs to another tape: Unknown, overwritable only with
    // the option.
    KRmsMediaStruct r = record(10001);
    a->Public.Media = r;
    a->Public.Media.CreationDateTime += 2;
    mssOLMMediaRefresh(a);
    EXPECT_EQ(a->Public.Media.DataType, msMediaDataTypeUnknown);
    EXPECT_FALSE(_mssDSSITapeCheckOverwrite(a));
    msGlobalGet()->OverwriteUnknownTapes = TRUE;
    EXPECT_TRUE(_mssDSSITapeCheckOverwrite(a));
    // Turned off again, so that the steps below run with the default.
    msGlobalGet()->OverwriteUnknownTapes = FALSE;

    // A write-back that says "never written" over a written record is
    // refused, and the new label is taken all the same.
    recordEdit(10001, [&](KRmsMediaStruct& m) {
        m.KBytesWritten = 64;
        r = m;
    });
    a->Public.Media = r;
    a->Public.Media.KBytesWritten = 0;
    // A mark to see whether the copy was stored. The record's LoadCount stays 0, so the refusal
    // covers the whole copy and not the one field.
    a->Public.Media.LoadCount = 9;
    a->Public.Media.NewLabelNeeded = TRUE;
    mssOLMMediaWrite(a, FALSE);
    EXPECT_FALSE(a->Public.Media.NewLabelNeeded);
    EXPECT_EQ(record(10001).KBytesWritten, 64u);
    EXPECT_EQ(record(10001).LoadCount, 0u);

    // The free-tape check asks for inventories while too few tapes are free.
    for (_msOLMHandle o : media(jukebox_)) o->Public.Inventoried = FALSE;
    mstmFreeTapesCheck();
    mstmFreeTapesCheck();  // queued once
    uint32_t type = 0;
    uint16_t slot = 0;
    msqJukeBoxQueueHandle queue = msqJukeBoxQueueFind(jukebox_);
    ASSERT_NE(queue, nullptr);
    msqJukeBoxActionHandle action = msqJukeBoxActionNext(queue, nullptr, &type, &slot);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(type, msqQueueTypeIntInventory);
    // 0xFFFF names no single slot: the inventory is for the library as a whole.
    EXPECT_EQ(slot, 0xFFFF);
    // Two checks ran but one action is queued: the second found the first still waiting and added
    // nothing.
    EXPECT_EQ(msqJukeBoxActionNext(queue, action, nullptr, nullptr), nullptr);
}

}  // namespace
