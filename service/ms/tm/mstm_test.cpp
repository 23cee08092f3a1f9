// The tape manager on the simulated library: the insert and remove lists
// with their slots and reasons, the tape-system status, the simulated
// actions of the settings file, and what the operator puts into and takes
// out of a paused library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pi/pif.h"
#include "base/pi/pii.h"
#include "platform/fs/krfs.h"
#include "service/im/imseam.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;
using namespace mstest;

// Sets up a simulated library, puts tapes and queued work into it by writing the live state, and
// checks what the tape manager then asks of the operator or does for him. The fixture starts the
// services with the queues unserved, so queued work stays put while a test looks at it. Most tests
// follow one path: startWith, tape and restoreFor build the situation, scan collects the resulting
// actions, and the slots, reasons and status are compared. The later ones call the insert, remove
// and unavailable functions directly. The comparison function here orders queued objects by the 4
// bytes of their key.
int byKey(const void* a, const void* b) { return std::memcmp(a, b, 4); }

// The outcome of one scan, split by action type. The actions are copies, so they stay usable after
// the scan handle is closed.
struct Scan {
    uint32_t status = 0;
    BOOLEAN paused = FALSE;
    std::vector<KRmstmTapeAction> inserts, removes;
};

class Mstm : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
        // Queued requests live in virtual temp files.
        const std::string temp = root() + "/tmp";
        std::filesystem::create_directories(temp);
        pifTempNamePathSet(kr::fs::fromOs(temp).c_str());
    }
    // A library of `slots` slots with tapes at the given slot indices;
    // the queues are not served, offsite tapes are used or not.
    void startWith(uint32_t slots, std::vector<uint32_t> tapes, bool offsite) {
        // Tape indices count from 0 but home slots from 1: index 4 is the tape in slot 5.
        library(changer(slots, 2, std::move(tapes)));
        start();
        _msMigrationHandle g = msGlobalGet();
        msMutexGuard lock(g);
        g->NoArbitrate = TRUE;
        // Written into the running state after start(), because mstmRotationSettingsApply
        // otherwise derives this flag from the rotations.
        g->UseOffsiteTapes = offsite ? TRUE : FALSE;
    }
    // A tape record of the type; the slot's tape (home slot) becomes it.
    static uint16_t tape(uint32_t type, uint32_t slot = 0) {
        KRmsMediaStruct m{};
        m.DataType = type;
        m.CreationDateTime = 1000000000;
        // Creating the record gives the tape its id, so this must come before the copy into the
        // slot. With slot 0 the tape has a record but lies in no library.
        mssMediaCreate(&m);
        if (slot) {
            _msMigrationHandle g = msGlobalGet();
            msMutexGuard lock(g);
            for (_msOLMHandle o = msmsOLMScan(jukebox(), nullptr); o; o = msmsOLMScan(jukebox(), o))
                if (o->Public.HomeSlotNumber == slot) {
                    o->Public.Media = m;
                    // The slot's content counts as known, as it would after an inventory.
                    o->Public.Inventoried = TRUE;
                }
        }
        return m.Id;
    }
    // The first library, or null when the test set none up.
    static _msJBHandle jukebox() { return msmsJukeBoxScan(msGlobalGet(), nullptr); }
    // Null when no slot has that number; the callers use the result unchecked, so they must name a
    // slot that startWith made.
    static _msOLMHandle olmAt(uint32_t slot) {
        for (_msOLMHandle o = msmsOLMScan(jukebox(), nullptr); o; o = msmsOLMScan(jukebox(), o))
            if (o->Public.HomeSlotNumber == slot) return o;
        return nullptr;
    }
    // A user restore waiting for the tape (in the library's queue or in
    // the queue of the tapes in no library).
    static void restoreFor(uint16_t id, bool inLibrary) {
        _msMigrationHandle g = msGlobalGet();
        msMutexGuard lock(g);
        // A null library selects the queue of the tapes in no library, which is how a restore
        // comes to wait for a tape that has yet to be inserted.
        msqTapeQueueHandle tq = msqTapeQueueCreate(msqJukeBoxQueueFind(inLibrary ? jukebox() : nullptr), id, 0,
                                                   mssMigrationOperationUserRestore);
        // The key size of 4, the comparison function and the uint32_t key added below have to
        // agree.
        msqFileQueueCreate(tq, msqQueueTypeUserRestore, 4, byKey);
        msAFO r{};
        r.RequestId = 1;
        uint32_t key = 1;
        msqFileObjectAdd(tq, msqQueueTypeUserRestore, &r, &key);
    }
    static Scan scan(BOOLEAN removeOffsite = FALSE) {
        Scan out;
        mstmTapeActionsScanHandle h = nullptr;
        mstmTapeActionsScanOpen(removeOffsite, &h, &out.status, &out.paused);
        // Each action is copied before the handle is closed, as the pointers belong to the scan.
        while (const KRmstmTapeAction* a = mstmTapeActionsScanNext(h))
            (a->Type == mstmTapeActionTypeInsert ? out.inserts : out.removes).push_back(*a);
        EXPECT_EQ(mstmTapeActionsScanNext(h), nullptr);  // stays at the end
        mstmTapeActionsScanClose(h);
        return out;
    }
};

// With no tape on line, each set in use needs a blank to write to: one insert without offsite
// tapes, two with them.
TEST_F(Mstm, AnEmptyLibraryWantsBlanksForTheActiveAndOffsiteSets) {
    struct Case {
        bool offsite;
        std::vector<uint32_t> reasons;
    };
    for (const Case& c : {Case{false, {mstmInsertReasonActiveBlank}},
                          Case{true, {mstmInsertReasonActiveBlank, mstmInsertReasonOffsiteBlank}}}) {
        SCOPED_TRACE(c.offsite);
        startWith(10, {}, c.offsite);
        // The start-up ran the status work once and told the consoles.
        EXPECT_EQ(mstmTapeSystemStatusGet(), msTapeSystemStatusAttentionRequiredNow);
        const std::vector<std::string> calls = imSeamCallsGet();
        // The call log holds the status as a number, so the notification is matched as text.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "tiTapeSystemStatusNotify 3"), calls.end());
        // Emptied so that the second round finds only the notification of its own start.
        imSeamCallsClear();
        Scan s = scan();
        EXPECT_EQ(s.status, msTapeSystemStatusAttentionRequiredNow);
        EXPECT_FALSE(s.paused);
        EXPECT_TRUE(s.removes.empty());
        ASSERT_EQ(s.inserts.size(), c.reasons.size());
        // Which slot is proposed is left open; it must lie in the library, and two inserts must
        // not share one.
        std::vector<uint32_t> slots;
        for (size_t i = 0; i < c.reasons.size(); ++i) {
            const KRmstmTapeActionInsert& in = s.inserts[i].Insert;
            EXPECT_EQ(in.Reason, c.reasons[i]);
            EXPECT_EQ(in.TapeId, msTapeIdNone);
            EXPECT_EQ(in.TapeType, msMediaDataTypeBlank);
            EXPECT_EQ(in.JukeBox, jukebox());
            EXPECT_GE(in.SlotNumber, 1u);
            EXPECT_LE(in.SlotNumber, 10u);
            slots.push_back(in.SlotNumber);
        }
        if (slots.size() == 2) {
            EXPECT_NE(slots[0], slots[1]);
        }
        // Shuts the services down so that the next case can start them with another library.
        msDeinitialize();
    }
}

TEST_F(Mstm, NothingToDoUntilTheLibraryIsPaused) {
    startWith(10, {0}, false);
    const uint16_t active = tape(msMediaDataTypeActive, 1);
    {
        msMutexGuard lock(msGlobalGet());
        // With a current active tape on line the set needs no blank, so the list is empty and the
        // status is OK.
        mssMediaSetScan(nullptr)->CurActive = active;
    }
    Scan s = scan();
    EXPECT_EQ(s.status, msTapeSystemStatusOK);
    EXPECT_TRUE(s.inserts.empty());
    EXPECT_TRUE(s.removes.empty());
    // This returns what the last scan found, so it is read after the scan above.
    EXPECT_EQ(mstmTapeSystemStatusGet(), msTapeSystemStatusOK);

    // The pause alone raises the status; no tape or queue changed between the two scans.
    jukebox()->Public.Paused = TRUE;
    s = scan();
    EXPECT_TRUE(s.paused);
    EXPECT_EQ(s.status, msTapeSystemStatusAttentionRequiredNow);
    jukebox()->Public.Paused = FALSE;
}

// The same tape is judged twice, without and with a restore waiting for it, so the queued restore
// alone makes the difference.
TEST_F(Mstm, ARestoreTapeInTheLibraryNeedsNeitherInsertNorRemove) {
    startWith(10, {0, 1}, false);
    const uint16_t active = tape(msMediaDataTypeActive, 1);
    const uint16_t wanted = tape(msMediaDataTypeActive, 2);
    {
        msMutexGuard lock(msGlobalGet());
        // Only the tape in slot 1 is current. The one in slot 2 is an active tape that nothing
        // needs yet.
        mssMediaSetScan(nullptr)->CurActive = active;
    }
    // Without the restore the tape is not wanted: it makes room.
    Scan s = scan();
    ASSERT_EQ(s.removes.size(), 1u);
    EXPECT_EQ(s.removes[0].Remove.OLM.Media.Id, wanted);
    // A tape to take out without one to put in gives the milder status, not the urgent one.
    EXPECT_EQ(s.status, msTapeSystemStatusAttentionRequired);

    // The tape is on line, so its restore waits in the library's own queue. That makes it wanted,
    // and the removal disappears.
    restoreFor(wanted, true);
    s = scan();
    EXPECT_TRUE(s.inserts.empty());
    EXPECT_TRUE(s.removes.empty());
    EXPECT_EQ(s.status, msTapeSystemStatusOK);
}

TEST_F(Mstm, ARestoreTapeTakesTheSlotOfATapeThatMakesRoom) {
    // Nine offsite tapes and one free slot, which the new active tape
    // takes; the restore tape replaces one of the offsite tapes.
    startWith(10, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false);
    for (uint32_t slot = 1; slot <= 9; ++slot) tape(msMediaDataTypeOffsite, slot);
    // No slot is given, so this tape exists only as a record and must be asked for.
    const uint16_t wanted = tape(msMediaDataTypeActive);
    restoreFor(wanted, false);

    Scan s = scan();
    EXPECT_EQ(s.status, msTapeSystemStatusAttentionRequiredNow);
    // The new active tape, the restore tape, and a filler for each slot
    // whose offsite tape goes.
    ASSERT_EQ(s.inserts.size(), 10u);
    // Nine slots are emptied: one takes the restore tape and eight get fillers. With the active
    // blank in slot 10 that makes 1 + 1 + 8 = 10 inserts.
    ASSERT_EQ(s.removes.size(), 9u);
    EXPECT_EQ(s.inserts[0].Insert.Reason, mstmInsertReasonActiveBlank);
    EXPECT_EQ(s.inserts[0].Insert.SlotNumber, 10u);
    // The manager chooses which offsite tape gives way, so the slot is read from the insert and
    // the removals are checked against it.
    const KRmstmTapeActionInsert& restore = s.inserts[1].Insert;
    EXPECT_EQ(restore.TapeId, wanted);
    EXPECT_EQ(restore.Reason, mstmInsertReasonRestore);
    EXPECT_EQ(restore.TapeType, msMediaDataTypeActive);
    std::vector<uint32_t> fillSlots;
    for (size_t i = 2; i < s.inserts.size(); ++i) {
        EXPECT_EQ(s.inserts[i].Insert.Reason, mstmInsertReasonFill);
        fillSlots.push_back(s.inserts[i].Insert.SlotNumber);
    }
    for (const KRmstmTapeAction& r : s.removes) {
        const uint32_t slot = r.Remove.OLM.HomeSlotNumber;
        if (slot == restore.SlotNumber)
            EXPECT_EQ(r.Remove.Reason, mstmRemoveReasonRestoreSpace);
        else
            EXPECT_EQ(r.Remove.Reason, mstmRemoveReasonFull);  // offsite tapes go offsite
        // Exactly one side must be true: an emptied slot takes the restore tape or one filler,
        // never both and never neither. For the restore slot the left side is true and the filler
        // count is 0; for another slot it is the reverse.
        EXPECT_NE(slot == restore.SlotNumber, std::count(fillSlots.begin(), fillSlots.end(), slot) == 1);
        EXPECT_EQ(r.Remove.JukeBox, jukebox());
    }
}

// The two cases sit on both sides of the limit: 19 loads keep the tape, 20 reach CleanLoadCount
// and replace it.
TEST_F(Mstm, ACleaningTapeIsReplacedAtItsCleanLoadCount) {
    struct Case {
        uint32_t loads;
        bool replaced;
    };
    for (const Case& c : {Case{19, false}, Case{20, true}}) {
        SCOPED_TRACE(c.loads);
        startWith(10, {4}, false);
        _msJBHandle j = jukebox();
        {
            msMutexGuard lock(msGlobalGet());
            j->HeadCleanConstant = 500;  // its drives are cleaned
            j->CleanLoadCount = 20;
            // The slot's tape is turned into a cleaning tape in place, without a media record.
            // Index 4 above is slot 5 here.
            _msOLMHandle o = olmAt(5);
            o->Public.Media.DataType = msMediaDataTypeCleaning;
            o->Public.Media.LoadCount = c.loads;
        }
        Scan s = scan();
        // The library may ask for blanks as well, so only inserts with the cleaning reason are
        // counted.
        uint32_t cleaningInserts = 0;
        for (const KRmstmTapeAction& a : s.inserts)
            if (a.Insert.Reason == mstmInsertReasonCleaning) {
                ++cleaningInserts;
                // The new cleaning tape goes into the slot the worn one leaves, so the insert and
                // the removal below name the same slot.
                EXPECT_EQ(a.Insert.SlotNumber, 5u);
                EXPECT_EQ(a.Insert.TapeType, msMediaDataTypeCleaning);
            }
        EXPECT_EQ(cleaningInserts, c.replaced ? 1u : 0u);
        ASSERT_EQ(s.removes.size(), c.replaced ? 1u : 0u);
        if (c.replaced) {
            EXPECT_EQ(s.removes[0].Remove.Reason, mstmRemoveReasonDeadClean);
            EXPECT_EQ(s.removes[0].Remove.OLM.HomeSlotNumber, 5u);
        }
        msDeinitialize();
    }
}

TEST_F(Mstm, TheSimulatedActionsComeFromTheSettingsFile) {
    // The section replaces the list and the status, but a library is still needed: the simulated
    // insert points to it.
    piiProfileStringWrite(u"MS TAPE ACTIONS", u"UseFake", u"1");
    piiProfileStringWrite(u"MS TAPE ACTIONS", u"Status", u"2");
    startWith(10, {}, false);
    Scan s = scan();
    EXPECT_EQ(s.status, 2u);
    EXPECT_FALSE(s.paused);
    ASSERT_EQ(s.inserts.size(), 1u);
    const KRmstmTapeActionInsert& in = s.inserts[0].Insert;
    // The test sets no tape ids, so these are the values the simulated list uses when the section
    // leaves them out.
    EXPECT_EQ(in.TapeId, 10022);
    EXPECT_EQ(in.Reason, mstmInsertReasonRestore);
    EXPECT_EQ(in.SlotNumber, 1u);
    EXPECT_EQ(in.TapeType, msMediaDataTypeHistory);
    EXPECT_EQ(in.JukeBox, jukebox());
    ASSERT_EQ(in.JobNames.size(), 1u);
    EXPECT_EQ(in.JobNames[0].TaskID.U.Replication.JobID, 1234u);
    EXPECT_EQ(std::u16string(in.JobNames[0].JobName), u"Simulated restore job");
    ASSERT_EQ(s.removes.size(), 1u);
    const KRmstmTapeActionRemove& out = s.removes[0].Remove;
    EXPECT_EQ(out.Reason, mstmRemoveReasonFull);
    EXPECT_EQ(out.OLM.Media.Id, 20027);
    EXPECT_EQ(out.OLM.Media.DataType, msMediaDataTypeOffsite);
    // 0x3800000 is 56 x 2^20, so the tape shows 56 GB written, counted in KB.
    EXPECT_EQ(out.OLM.Media.KBytesWritten, 0x3800000u);
    // Only the distance between the two times is checked, which holds whatever the clock says:
    // 432000 - 86400 = 345600 seconds, or four days.
    EXPECT_EQ(out.OLM.Media.LastWriteDateTime - out.OLM.Media.CreationDateTime, 432000u - 86400u);
    EXPECT_EQ(std::u16string(out.OLM.Media.LabelName), u"Offsite 20027 (set starts 20026) 4/07/98");

    // Tape id 0: no action of that kind.
    piiProfileStringWrite(u"MS TAPE ACTIONS", u"Insert Tape ID", u"0");
    piiProfileStringWrite(u"MS TAPE ACTIONS", u"Remove Tape ID", u"0");
    s = scan();
    EXPECT_TRUE(s.inserts.empty());
    EXPECT_TRUE(s.removes.empty());
}

TEST_F(Mstm, NoLibraryNoActions) {
    // Started without library(), so there is no library to scan.
    start();
    mstmTapeActionsScanHandle h = nullptr;
    // Status and paused may be null. The handle must stay null after the throw, so there is
    // nothing to close.
    EXPECT_EQ(thrownBy([&] { mstmTapeActionsScanOpen(FALSE, &h, nullptr, nullptr); }), msStatusNoJukeBoxes);
    EXPECT_EQ(h, nullptr);
}

TEST_F(Mstm, TheOperatorInsertsAndRemovesInAPausedLibrary) {
    startWith(10, {0}, false);
    // One tape lies outside the library, to be inserted; the other fills slot 1, to be in the way
    // and later removed.
    const uint16_t known = tape(msMediaDataTypeActive);
    const uint16_t inSlot = tape(msMediaDataTypeActive, 1);
    _msJBHandle j = jukebox();
    j->Public.Paused = TRUE;
    // Stands for an open connection to the library; the calls must present the same number.
    j->ConHandle = 77;
    // Starts as TRUE, so the FALSE expected after the first insert must have been written by the
    // call.
    BOOLEAN label = TRUE;
    KRmsMediaStruct t{};
    t.Id = known;
    t.DataType = msMediaDataTypeAll;
    // Each refused call breaks one rule only: here the slot is free but the connection is wrong,
    // next the connection is right but slot 1 is taken.
    EXPECT_EQ(thrownBy([&] { mstmTapeInsert(78, j, &t, 2, &label); }), mstmErrorWrongConnection);
    EXPECT_EQ(thrownBy([&] { mstmTapeInsert(77, j, &t, 1, &label); }), mstmErrorSlotNotEmpty);

    // Only the id given: the record tells the rest, no new label.
    EXPECT_TRUE(mstmTapeInsert(77, j, &t, 2, &label));
    EXPECT_FALSE(label);
    EXPECT_EQ(olmAt(2)->Public.Media.Id, known);
    EXPECT_EQ(olmAt(2)->Public.Media.DataType, msMediaDataTypeActive);
    // Marks the slot as touched by the operator; the verification after the pause inventories
    // slots changed this way.
    EXPECT_TRUE(olmAt(2)->Changed);
    // The public copy has to follow the slot at once, or its readers would still see it empty.
    EXPECT_EQ(olmAt(2)->PublicCopy->Media.Id, known);

    // A new blank: a label is to be printed.
    KRmsMediaStruct blank{};
    // A blank has no id yet, so no record can tell about it and it needs a label of its own.
    blank.Id = msTapeIdNone;
    blank.DataType = msMediaDataTypeBlank;
    EXPECT_TRUE(mstmTapeInsert(77, j, &blank, 3, &label));
    EXPECT_TRUE(label);
    EXPECT_TRUE(olmAt(3)->Public.Media.NewLabelNeeded);

    EXPECT_TRUE(mstmTapeRemove(77, j, olmAt(1), &label));
    EXPECT_TRUE(label);
    // The slot's entry stays and is only emptied, so olmAt(1) still finds it and a tape can go in
    // again.
    EXPECT_EQ(olmAt(1)->Public.Media.Id, msTapeIdNone);
    EXPECT_EQ(olmAt(1)->Public.Media.DataType, msMediaDataTypeEmpty);
    EXPECT_EQ(olmAt(1)->Public.State, msOLMStateUnmountable);
    EXPECT_EQ(olmAt(1)->Public.RemoveStatus, msOLMRemoveStatusRemove);
    // The slot is free again for the removed tape.
    t.Id = inSlot;
    EXPECT_TRUE(mstmTapeInsert(77, j, &t, 1, &label));
    // The pause and the connection are undone by hand, since they were set by hand, before the
    // fixture shuts down.
    j->Public.Paused = FALSE;
    j->ConHandle = 0;
}

TEST_F(Mstm, RemovingTheOffsiteTapeHandsItsWritesToTheNextOne) {
    startWith(10, {0}, true);
    const uint16_t offsite = tape(msMediaDataTypeOffsite, 1);
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    {
        msMutexGuard lock(msGlobalGet());
        set->CurOffsite = offsite;
        // Stands for offsite writes waiting for this tape: the queue is bound to the tape's id and
        // to its media set.
        msqTapeQueueCreate(msqJukeBoxQueueFind(jukebox()), offsite, set->MediaSetId,
                           mssMigrationOperationMigrateOffsite);
    }
    _msJBHandle j = jukebox();
    j->Public.Paused = TRUE;
    j->ConHandle = 5;
    BOOLEAN label = FALSE;
    EXPECT_TRUE(mstmTapeRemove(5, j, olmAt(1), &label));
    EXPECT_EQ(set->CurOffsite, msTapeIdNone);
    // The queue is now found under no tape id, with the same set and operation, so the writes wait
    // for whichever offsite tape comes next.
    EXPECT_NE(msqTapeQueueFind(msTapeIdNone, set->MediaSetId, mssMigrationOperationMigrateOffsite), nullptr);
    j->Public.Paused = FALSE;
    j->ConHandle = 0;
}

TEST_F(Mstm, AMissingTapeFailsItsQueuedWork) {
    startWith(10, {0}, false);
    // One tape is on line and one is only a record, since the call accepts only a tape that is
    // really absent.
    const uint16_t inLibrary = tape(msMediaDataTypeActive, 1);
    const uint16_t missing = tape(msMediaDataTypeActive);
    // Refused before anything is queued, so this first call cannot affect the checks below.
    EXPECT_EQ(thrownBy([&] { mstmTapeUnavailableSet(inLibrary); }), mstmErrorTapeOnline);
    restoreFor(missing, false);
    mstmTapeUnavailableSet(missing);
    KRmsMediaStruct m{};
    mssMediaGet(missing, &m);
    // The record itself survives; it is only marked.
    EXPECT_TRUE(m.Unavailable);
    // The search covers every media set and operation, so null means that no queue for this tape
    // is left to wait for it.
    EXPECT_EQ(msqTapeQueueFind(missing, msqAnyMediaSet, msqAnyOperation), nullptr);
}

}  // namespace
