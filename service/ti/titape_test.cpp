// The tape entries over a console's real UI session on loopback, against
// media services on the simulated library: the pending tape actions as
// 1032-byte records, the media set, the tape monitor's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "base/pi/pici.h"
#include "platform/text/krtext.h"
#include "sdbridge/sdbridge.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ae/msae.h"
#include "service/ms/s/mssrec.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti_internal.h"
#include "service/ti/ti_media_test_fixture.h"
#include "service/ti/tiwire.h"
#include "service/pm/dr/pmdrdss_test_env.h"
#include "tests/support/krbase_env.h"
#include "tests/support/medialib.h"

namespace {

using krtest::thrownBy;

// A change of field or packing in the record stops the build here, before a test reads records of
// another size out of a plain array.
static_assert(sizeof(KRtiTapeActionStruct) == 1032);

// The shared base of the fixtures below. Its tests call the _c entries as a console would, then
// look at the other side directly: the console's __tiClientState record and the media services'
// own structures. The helpers read the event list in place and take nothing from it, so an event
// stays visible to later checks until a test clears the list. In an event's buffer the type is at
// byte 4 and the values follow at bytes 8 and 12.
class TiTape : public TiMediaTest {
protected:
    // What the module's screen logged to log/tiscreen.log.
    static std::string screenText() {
        // A log that does not exist gives an empty string: the stream fails to open and both
        // iterators are equal at once.
        std::ifstream in(kr::rootSub("log") + "/tiscreen.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void entriesSet(bool on) override { __tiTapeEntriesSet(on); }
    // Null until the console has a record, so a test makes a tape entry first or checks the
    // pointer.
    __tiClientState* record() { return TiSessionTest::record(ui_); }
    // The statuses of the library-status events (16) queued for a console.
    std::vector<uint32_t> libraryStatuses(const csSessionPair& pair) {
        std::vector<uint32_t> out;
        __tiClientState* r = TiSessionTest::record(pair);
        if (!r) return out;
        // Held for the whole walk, so that the list cannot change under the iteration.
        std::lock_guard lock(r->MutexListEvents);
        for (const __tiEventHeader& e : r->ListEvents) {
            uint32_t type = 0, status = 0;
            // The status ends at byte 16; a shorter buffer would be read past its end.
            if (e.EventBuffer.size() < 16) continue;
            // Copied out because the buffer is plain bytes, with no promise of alignment for a
            // uint32_t.
            std::memcpy(&type, e.EventBuffer.data() + 4, 4);
            std::memcpy(&status, e.EventBuffer.data() + 12, 4);
            if (type == KRtiEventLibraryStatusUpdate) out.push_back(status);
        }
        return out;
    }
    bool libraryEventSeen(uint32_t status) {
        // Polls because the event may come some time after the call that causes it. A match
        // anywhere in the queue counts, also one queued before the wait began.
        return krtest::within(10000, [&] {
            const std::vector<uint32_t> s = libraryStatuses(ui_);
            return std::find(s.begin(), s.end(), status) != s.end();
        });
    }
    // The types and first values of the events queued for the console.
    std::vector<std::pair<uint32_t, uint32_t>> queued() { return queued(ui_); }
    std::vector<std::pair<uint32_t, uint32_t>> queued(const csSessionPair& pair) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        __tiClientState* r = TiSessionTest::record(pair);
        if (!r) return out;
        std::lock_guard lock(r->MutexListEvents);
        for (const __tiEventHeader& e : r->ListEvents) {
            // An entry that gathers its information later is listed by kind alone, with 0 for the
            // value; its buffer is not looked at.
            if (e.InfoGather) {
                out.emplace_back(KRtiEventTapeDetails, 0);
                continue;
            }
            uint32_t type = 0, value = 0;
            std::memcpy(&type, e.EventBuffer.data() + 4, 4);
            std::memcpy(&value, e.EventBuffer.data() + 8, 4);
            out.emplace_back(type, value);
        }
        return out;
    }
};

TEST_F(TiTape, TheTapeActionsAsRecords) {
    uint32_t status = 0;
    uint8_t paused = 1;
    // The 1 put in paused beforehand shows that the entry writes the flag: it must come back as 0.
    const uint32_t handle = KRtiTapeActionEnumOpen_c(ui_.client, 0, &status, &paused);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(status, msTapeSystemStatusAttentionRequiredNow);
    EXPECT_EQ(paused, 0);

    // One action (a blank for the active set): the first call fills its
    // count and keeps the handle, the next finds nothing and ends.
    std::vector<KRtiTapeActionStruct> out(4);
    // Filled with a pattern so that the zero checks below mean something: an empty JobName or a
    // RemoveReason of 0 can only come from the entry writing those fields.
    std::memset(out.data(), 0xEE, out.size() * sizeof(KRtiTapeActionStruct));
    uint32_t returned = 0;
    EXPECT_EQ(KRtiTapeActionEnum_c(ui_.client, handle, 1, &returned, out.data()), handle);
    ASSERT_EQ(returned, 1u);
    const KRtiTapeActionStruct& a = out[0];
    EXPECT_EQ(a.Type, uint32_t(mstmTapeActionTypeInsert));
    EXPECT_EQ(a.InsertReason, uint32_t(mstmInsertReasonActiveBlank));
    // Which of the ten slots is proposed is left open; only the range is fixed.
    EXPECT_GE(a.Slot, 1u);
    EXPECT_LE(a.Slot, 10u);
    EXPECT_EQ(a.TapeType, uint32_t(msMediaDataTypeBlank));
    // The expected id is taken from media services directly, whose scan from nullptr gives the
    // first library.
    EXPECT_EQ(a.idLibrary, msmsJukeBoxScan(msGlobalGet(), nullptr)->Public.ObjectId);
    EXPECT_EQ(a.JobName[0], u'\0');
    EXPECT_EQ(a.RemoveReason, 0u);  // zero-filled
    EXPECT_EQ(a.OLM.Media.Id, msTapeIdNone);
    EXPECT_EQ(a.OLM.Media.DataType, uint32_t(msMediaDataTypeBlank));
    EXPECT_EQ(a.OLM.HomeSlotNumber, 0u);

    EXPECT_EQ(KRtiTapeActionEnum_c(ui_.client, handle, 4, &returned, out.data()), 0u);
    EXPECT_EQ(returned, 0u);
    // The handle is gone; none comes from this entry itself.
    EXPECT_EQ(thrownBy([&] { KRtiTapeActionEnum_c(ui_.client, handle, 4, &returned, out.data()); }), tiErrorHandle);
    EXPECT_EQ(thrownBy([&] { KRtiTapeActionEnum_c(ui_.client, 0, 4, &returned, out.data()); }), tiErrorHandle);

    // A count of 0 closes an open list.
    const uint32_t again = KRtiTapeActionEnumOpen_c(ui_.client, 0, &status, &paused);
    EXPECT_EQ(KRtiTapeActionEnum_c(ui_.client, again, 0, &returned, out.data()), 0u);
    // Shows that the 0 returned above closed the list, since the same handle is now refused.
    EXPECT_EQ(thrownBy([&] { KRtiTapeActionEnum_c(ui_.client, again, 1, &returned, out.data()); }), tiErrorHandle);
}

TEST_F(TiTape, TheMediaSetAndItsTapesOnLine) {
    KRmsMediaSetStruct set{};
    KRmsOLMStruct olm{};
    uint32_t library = 7;
    // The library number starts at 7, so the 0 expected below must have been written by the entry
    // and not left over.
    KRtiMediasetGet_c(ui_.client, &set, &olm, &library);
    EXPECT_EQ(set.MediaSetId, mssMediaSetScan(nullptr)->MediaSetId);
    EXPECT_EQ(set.CurOffsite, msTapeIdNone);
    EXPECT_EQ(library, 0u);
    EXPECT_EQ(KRtiTapeUnmountedActiveCheck_c(ui_.client), 0);
}

TEST_F(TiTape, TheTapeMonitor) {
    // Monitor 3 is refused with an error; the calls below use 1 for the library status and 2 for
    // the tape details, with the last argument switching them on or off.
    EXPECT_EQ(thrownBy([&] { KRtiTapeMonitorNotify_c(ui_.client, 3, 1); }), 0x90211021u);
    // Media services announce tape details with each refresh of their
    // queue screen: without it, none were announced yet.
    msQueueScreenControl(FALSE, FALSE, FALSE);
    // Cleared only after the queue screen is off, because a refresh in between would set it again
    // and the case below would not be reached.
    __tiGlobal.bGotTapeDetails = false;
    // Switching off what was never on changes no setting; it gives the console its record before
    // record() is dereferenced below.
    KRtiTapeMonitorNotify_c(ui_.client, 2, 0);
    {
        // The block ends the lock before the next notify call, which may need the same mutex to
        // queue an event.
        std::lock_guard lock(record()->MutexListEvents);
        record()->ListEvents.clear();
    }
    // Details before any were announced: nothing queued, and the module's
    // screen says so (at verbosity 1).
    __piciScreenHandle screen = piciScreenCreate(u"Rumbold Interface");
    // The log is opened before the call and stopped before screenText reads the file, so the
    // message is looked for in a finished log.
    piciLogStart(screen, u"tiscreen.log", FALSE);
    const uint32_t volume = piciVolumeLevelGet();
    // The level is shared by the whole process, so the old one is kept and put back after the
    // single call that needs it.
    piciVolumeLevelSet(1);
    __tiGlobal.tiScreen = screen;
    KRtiTapeMonitorNotify_c(ui_.client, 2, 1);
    // Taken back before the screen is destroyed, so the module is not left with a pointer to a
    // screen that is gone.
    __tiGlobal.tiScreen = nullptr;
    piciVolumeLevelSet(volume);
    piciLogStop(screen);
    piciScreenDestroy(screen);
    EXPECT_NE(screenText().find("KRtiTapeMonitorNotify_s has not seen tape details yet"), std::string::npos)
        << screenText();
    // The wish for details is remembered although nothing could be queued for it.
    EXPECT_TRUE(record()->bTapeDetails);
    EXPECT_TRUE(queued().empty());
    // The library status: event 20 with the status at once.
    __tiGlobal.CachedLibMainStatus = 2;
    KRtiTapeMonitorNotify_c(ui_.client, 1, 1);
    EXPECT_TRUE(record()->bTapeSystemStatus);
    // Compares the whole list: the status set by hand, 2, arrives as the only event, so the
    // earlier request for details still has not produced one.
    EXPECT_EQ(queued(), (std::vector<std::pair<uint32_t, uint32_t>>{{KRtiEventLibMainStatus, 2}}));
    // Details once announced: a builder of event 21.
    __tiGlobal.bGotTapeDetails = true;
    KRtiTapeMonitorNotify_c(ui_.client, 2, 1);
    // Only the last entry is looked at, as the status event from before is still at the front of
    // the list.
    EXPECT_EQ(queued().back().first, uint32_t(KRtiEventTapeDetails));
    KRtiTapeMonitorNotify_c(ui_.client, 1, 0);
    KRtiTapeMonitorNotify_c(ui_.client, 2, 0);
    EXPECT_FALSE(record()->bTapeSystemStatus);
    EXPECT_FALSE(record()->bTapeDetails);
}

TEST_F(TiTape, TheLibrariesAndTheirMediaOnLine) {
    std::vector<KRmsJukeBoxStruct> libraries(2);
    uint32_t returned = 9;
    // A count of 0 opens no scan: the handle is 0 and the 9 in returned is overwritten with 0.
    EXPECT_EQ(KRtiLibraryEnum_c(ui_.client, 0, 0, &returned, libraries.data()), 0u);
    EXPECT_EQ(returned, 0u);
    // One library: a full batch of one looks ahead and ends.
    EXPECT_EQ(KRtiLibraryEnum_c(ui_.client, 0, 1, &returned, libraries.data()), 0u);
    ASSERT_EQ(returned, 1u);
    EXPECT_EQ(libraries[0].ObjectId, jukebox()->Public.ObjectId);
    EXPECT_EQ(libraries[0].Slots, 10u);
    EXPECT_EQ(std::u16string(libraries[0].Name), std::u16string(jukebox()->Public.Name));
    // Listing the libraries also marks the console for library updates, without a separate call.
    EXPECT_TRUE(record()->bLibraryUpdate);

    const uint32_t id = libraries[0].ObjectId;
    std::vector<KRmsOLMStruct> media(4);
    // An id that belongs to no library is an error, not an empty list.
    EXPECT_EQ(thrownBy([&] { KRtiOnlineEnum_c(ui_.client, id + 1000, 4, &returned, media.data()); }), 0x90092702u);
    // With a valid library a count of 0 again gives no handle, unlike a count of 0 on a listing
    // already open, tried further down.
    EXPECT_EQ(KRtiOnlineEnum_c(ui_.client, id, 0, &returned, media.data()), 0u);
    EXPECT_EQ(returned, 0u);
    // Ten slots in batches of four: 4, 4 and 2, the last ending.
    std::set<uint32_t> slots;
    const uint32_t handle = KRtiOnlineEnum_c(ui_.client, id, 4, &returned, media.data());
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(returned, 4u);
    // The slots are gathered in a set, where a repeated one would vanish. The batches add up to 4
    // + 4 + 2 = 10 records, so ten different slots at the end prove that none was skipped or given
    // twice.
    for (uint32_t i = 0; i < returned; ++i) slots.insert(media[i].HomeSlotNumber);
    EXPECT_EQ(KRtiOnlineEnumMore_c(ui_.client, handle, 4, &returned, media.data()), handle);
    EXPECT_EQ(returned, 4u);
    for (uint32_t i = 0; i < returned; ++i) slots.insert(media[i].HomeSlotNumber);
    // Asking for none keeps the place.
    EXPECT_EQ(KRtiOnlineEnumMore_c(ui_.client, handle, 0, &returned, media.data()), handle);
    EXPECT_EQ(KRtiOnlineEnumMore_c(ui_.client, handle, 4, &returned, media.data()), 0u);
    EXPECT_EQ(returned, 2u);
    for (uint32_t i = 0; i < returned; ++i) slots.insert(media[i].HomeSlotNumber);
    EXPECT_EQ(slots, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // The short last batch closed the scan, so its handle is refused even though that batch still
    // carried records.
    EXPECT_EQ(thrownBy([&] { KRtiOnlineEnumMore_c(ui_.client, handle, 4, &returned, media.data()); }), tiErrorHandle);
}

TEST_F(TiTape, TheMediaSetsTapesWhereverTheyAre) {
    uint32_t returned = 9;
    // One tape is put in slot 3 and the other in no slot, so the listing has to cover tapes inside
    // and outside the library.
    const uint16_t online = tape(msMediaDataTypeActive, 3);
    const uint16_t away = tape(msMediaDataTypeOffsite);
    // One record a call: the handle stays until a call finds none.
    std::vector<KRtiTapeStruct> out(1);
    std::vector<KRtiTapeStruct> all;
    uint32_t handle = 0;
    // Two tapes take three calls: the first two return one record and the handle, the third
    // returns none and 0. The limit of 10 makes a scan that never ends fail instead of hang.
    for (int call = 0; call < 10; ++call) {
        handle = KRtiTapeEnum_c(ui_.client, handle, 1, &returned, out.data());
        if (returned) all.push_back(out[0]);
        // Without this the 0 would be passed in again and start a new scan, listing the tapes a
        // second time.
        if (!handle) break;
    }
    EXPECT_EQ(handle, 0u);
    ASSERT_EQ(all.size(), 2u);
    // The order of the two is not assumed; each record is matched by its tape id.
    for (const KRtiTapeStruct& t : all) {
        if (t.OLM.Media.Id == online) {
            EXPECT_EQ(t.idLibrary, jukebox()->Public.ObjectId);
            EXPECT_EQ(t.OLM.HomeSlotNumber, 3u);
        } else {
            EXPECT_EQ(t.OLM.Media.Id, away);
            EXPECT_EQ(t.idLibrary, 0u);
            EXPECT_EQ(t.OLM.Media.DataType, uint32_t(msMediaDataTypeOffsite));
            EXPECT_EQ(t.OLM.HomeSlotNumber, 0u);
            // A tape outside the library has no place there, so library, home slot and object id
            // are all 0.
            EXPECT_EQ(t.OLM.ObjectId, 0u);
        }
    }
    // None asked: nothing without a handle; with one, the scan closes.
    EXPECT_EQ(KRtiTapeEnum_c(ui_.client, 0, 0, &returned, out.data()), 0u);
    handle = KRtiTapeEnum_c(ui_.client, 0, 1, &returned, out.data());
    // Must hold before going on: with a handle of 0 the closing call below would return 0 anyway
    // and prove nothing.
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(KRtiTapeEnum_c(ui_.client, handle, 0, &returned, out.data()), 0u);
    EXPECT_EQ(thrownBy([&] { KRtiTapeEnum_c(ui_.client, handle, 1, &returned, out.data()); }), tiErrorHandle);
}

TEST_F(TiTape, AnOperatorsConsoleHoldsTheLibrary) {
    const uint32_t id = jukebox()->Public.ObjectId;
    KRmsJukeBoxStruct library{};
    uint32_t returned = 0;
    // The listed library is not used. The call is made because it sets the console's
    // bLibraryUpdate, ahead of the library events awaited below.
    KRtiLibraryEnum_c(ui_.client, 0, 1, &returned, &library);
    uint32_t handle = 0;
    KRtiLibrariesOpen_c(ui_.client, 1, &id, &handle);
    ASSERT_NE(handle, 0u);

    // Another console is told who holds it.
    const KRcsHandle other = console(htonl(0x0A000002));
    uint32_t otherHandle = 0;
    {
        // Captures the screen only around the refused call, so other output cannot spoil the check
        // on the text.
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { KRtiLibrariesOpen_c(other, 1, &id, &otherHandle); }), 0x90211029u);
        // A refusal, not a fault of the error layer.
        EXPECT_EQ(capture.text().find("ATTEMPTING TO THROW"), std::string::npos) << capture.text();
    }

    // The operator's hands only go in while it is paused.
    EXPECT_EQ(thrownBy([&] { KRtiTapeInsert_c(ui_.client, id, handle, msTapeIdNone, msMediaDataTypeBlank, 1); }),
              0x900927ACu);
    KRtiLibrariesPause_c(ui_.client, 1, &id, &handle);
    EXPECT_TRUE(libraryEventSeen(0x90092775));
    // The pause is also noted on the console's own record, beside the open library; at(0) throws
    // if that entry is absent.
    EXPECT_TRUE(record()->ListOpenLibs.at(0).bPaused);
    // The library is paused by now, so the error can only be about the handle, here one off from
    // the right one.
    EXPECT_EQ(thrownBy([&] { KRtiTapeInsert_c(ui_.client, id, handle + 1, msTapeIdNone, msMediaDataTypeBlank, 1); }),
              msjbErrorConHandle);
    KRtiTapeInsert_c(ui_.client, id, handle, msTapeIdNone, msMediaDataTypeBlank, 1);
    EXPECT_EQ(olmAt(1)->Public.Media.DataType, uint32_t(msMediaDataTypeBlank));
    // The same call as before, now refused because slot 1 already holds the blank.
    EXPECT_EQ(thrownBy([&] { KRtiTapeInsert_c(ui_.client, id, handle, msTapeIdNone, msMediaDataTypeBlank, 1); }),
              0x90092753u);
    // A tape is removed by its object id, not its slot number. An id the library does not know is
    // refused, and the real one is read from slot 1 for the call that follows.
    EXPECT_EQ(thrownBy([&] { KRtiTapeRemove_c(ui_.client, id, handle, 0xFFFFFF); }), 0x90092706u);
    KRtiTapeRemove_c(ui_.client, id, handle, olmAt(1)->Public.ObjectId);
    EXPECT_EQ(olmAt(1)->Public.Media.DataType, uint32_t(msMediaDataTypeEmpty));

    KRtiLibrariesResume_c(ui_.client, 1, &id, &handle);
    EXPECT_TRUE(libraryEventSeen(0x90092778));
    // The flag is polled apart from the event, so the test does not rely on which of the two comes
    // first.
    EXPECT_TRUE(krtest::within(10000, [] { return !jukebox()->Public.Paused; }));
    KRtiLibrariesClose_c(ui_.client, 1, &id, &handle);
    EXPECT_TRUE(record()->ListOpenLibs.empty());

    // A console that goes while holding the library paused leaves it
    // resumed and closed, and the module's screen says both.
    KRtiLibrariesOpen_c(other, 1, &id, &otherHandle);
    KRtiLibrariesPause_c(other, 1, &id, &otherHandle);
    // The console must not go before the pause has taken effect, or there would be nothing to
    // resume when it does.
    ASSERT_TRUE(krtest::within(10000, [] { return jukebox()->Public.Paused != 0; }));
    __piciScreenHandle screen = piciScreenCreate(u"Rumbold Interface");
    piciLogStart(screen, u"tiscreen.log", FALSE);
    // Set only now, after the pause, so the log holds what the module says about the lost console.
    __tiGlobal.tiScreen = screen;
    consoleClose(other);
    // A ConHandle of 0 means that nobody holds the library.
    EXPECT_TRUE(krtest::within(15000, [] { return !jukebox()->Public.Paused && jukebox()->ConHandle == 0; }));
    EXPECT_TRUE(krtest::within(5000, [&] {
        // Each try stops the log to read the file and starts it again, so lines written between
        // two tries are still caught.
        piciLogStop(screen);
        const std::string text = screenText();
        piciLogStart(screen, u"tiscreen.log", TRUE);
        return text.find("Resuming Tape Library") != std::string::npos &&
               text.find("paused by disconnected client") != std::string::npos &&
               text.find("Closed Tape Library") != std::string::npos &&
               text.find("opened by disconnected client") != std::string::npos;
    })) << screenText();
    __tiGlobal.tiScreen = nullptr;
    piciLogStop(screen);
    piciScreenDestroy(screen);
    // The library can be opened by another console again, which shows that the cleanup really let
    // go of it.
    KRtiLibrariesOpen_c(ui_.client, 1, &id, &handle);
    KRtiLibrariesClose_c(ui_.client, 1, &id, &handle);
}

TEST_F(TiTape, WhatAnAdministratorDoesToATape) {
    const uint16_t t = tape(msMediaDataTypeActive);
    struct Case {
        uint32_t operation;
        uint32_t flag;
        uint32_t status;
    };
    // Each case has a status of its own, so a stored count of exactly 1 shows that the operation
    // was logged once and under the right one. Operation 4 runs with both flag values, giving two
    // different statuses. Operation 3 comes last because the tape is checked as expired right
    // after the loop.
    for (const Case& c : {Case{1, 0, 0x90211023}, Case{2, 0, 0x90211024}, Case{4, 1, 0x90211027},
                          Case{4, 0, 0x90211028}, Case{3, 0, 0x90211025}}) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(KRtiTapeFunction_c(ui_.client, c.operation, t, c.flag), 0u);
        EXPECT_EQ(ecsmtest::storedCount(nullptr, c.status), 1u);
    }
    KRmsMediaStruct m{};
    mssMediaGet(t, &m);
    EXPECT_EQ(m.DataType, uint32_t(msMediaDataTypeExpired));

    // Empties the recorded calls, so the job found below was started by operation 5.
    imSeamCallsClear();
    KRtiTapeFunction_c(ui_.client, 5, t, 0);
    const std::vector<std::string> calls = imSeamCallsGet();
    // The text has to match to the last blank; for a tape id of 10000 it ends in "Import Tape
    // 10000 8".
    const std::string job = "jspmDirectJobStart   Import Tape " + std::to_string(t) + " 8";
    EXPECT_NE(std::find(calls.begin(), calls.end(), job), calls.end());
    EXPECT_EQ(ecsmtest::storedCount(nullptr, 0x90211026), 1u);

    // An unknown operation number throws and does not pass silently.
    EXPECT_EQ(thrownBy([&] { KRtiTapeFunction_c(ui_.client, 9, t, 0); }), 0x90211008u);
}

TEST_F(TiTape, RotationBinsAndTheirOperations) {
    std::vector<KRtiRotationBinStruct> bins(4);
    uint32_t returned = 0;
    uint32_t handle = 0;
    // A count of 0 is an error while there is no handle; with one, as further down, it closes the
    // listing.
    EXPECT_EQ(thrownBy([&] { KRtiRotationBinEnum_c(ui_.client, &handle, 0, &returned, bins.data()); }), tiErrorBufferSize);

    const uint16_t first = tape(msMediaDataTypeOffsite), second = tape(msMediaDataTypeOffsite);
    // Both tapes are added with the same bin type, and the listing then shows them as one bin.
    for (uint16_t t : {first, second}) {
        KRmsRotationBinElementStruct e{};
        e.Type = msRotBinEltTypeTape;
        e.TapeId = t;
        mssRotBinElementAdd(msRotBinTapeTypeOffsite, t, &e);
    }
    KRtiRotationBinEnum_c(ui_.client, &handle, 4, &returned, bins.data());
    ASSERT_NE(handle, 0u);  // kept for the operations, even at the end
    ASSERT_EQ(returned, 1u);
    // A copy, because the later listings write into the same array while the operations still need
    // this bin's handle.
    const KRtiRotationBinStruct bin = bins[0];
    // The bin gives the range of its tape ids, lowest and highest; min and max keep the test free
    // of the order in which the ids were handed out.
    EXPECT_EQ(bin.FirstTape, std::min(first, second));
    EXPECT_EQ(bin.LastTape, std::max(first, second));
    EXPECT_EQ(bin.StartDate, bin.Bin.CreationDateTime);

    // A bin is named only through the listing that returned it.
    uint32_t other = 0;
    // A second listing is opened and closed while the first stays in use, so closing one must not
    // end the other.
    KRtiRotationBinEnum_c(ui_.client, &other, 1, &returned, bins.data());
    ASSERT_NE(other, 0u);
    // The handle is passed by address so that closing can set it to 0.
    KRtiRotationBinEnum_c(ui_.client, &other, 0, &returned, bins.data());
    EXPECT_EQ(other, 0u);
    uint32_t on = 1;
    // Two separate refusals: first a bin handle that this listing never gave out, then an
    // operation number that does not exist.
    EXPECT_EQ(thrownBy([&] { KRtiRotBinDoOperation_c(ui_.client, handle, bin.Handle + 1, 2, &on); }), 0x9021100Au);
    EXPECT_EQ(thrownBy([&] { KRtiRotBinDoOperation_c(ui_.client, handle, bin.Handle, 3, &on); }), 0x9021100Bu);
    // Operation 2 with 1 makes the bin permanent, and operation 1, which expires it, is then
    // refused. Only after operation 2 with 0 does the same operation 1 go through.
    KRtiRotBinDoOperation_c(ui_.client, handle, bin.Handle, 2, &on);
    EXPECT_EQ(thrownBy([&] { KRtiRotBinDoOperation_c(ui_.client, handle, bin.Handle, 1, &on); }), msErrorPermanent);
    uint32_t off = 0;
    KRtiRotBinDoOperation_c(ui_.client, handle, bin.Handle, 2, &off);
    KRtiRotBinDoOperation_c(ui_.client, handle, bin.Handle, 1, &off);
    // Expired: a new listing has nothing.
    uint32_t again = 0;
    KRtiRotationBinEnum_c(ui_.client, &again, 4, &returned, bins.data());
    EXPECT_EQ(returned, 0u);
    // Both handles are closed, the one of the empty listing too, as a listing keeps its handle
    // after its end.
    KRtiRotationBinEnum_c(ui_.client, &again, 0, &returned, bins.data());
    KRtiRotationBinEnum_c(ui_.client, &handle, 0, &returned, bins.data());
    EXPECT_EQ(handle, 0u);
}

// Media services' status work every 2 seconds.
class TiTapeStatusWork : public TiTape {
protected:
    void servicesStart() override {
        // Written before the base starts the services, so the interval is there from their start.
        // If the write fails, ASSERT_EQ leaves this method at once and the services are not
        // started.
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                      .setValue(imRegRootKeyNameGet(), u"SystemStatusRestartInterval", kr::reg::Value::dword(2), true),
                  kr::reg::Status::Ok);
        TiTape::servicesStart();
    }
    void eventsClear() {
        // Dereferences the record, so the console must have made a tape entry before.
        std::lock_guard lock(record()->MutexListEvents);
        record()->ListEvents.clear();
    }
    bool statusQueued() {
        for (const auto& [type, value] : queued())
            if (type == KRtiEventLibMainStatus) return true;
        return false;
    }
};

TEST_F(TiTapeStatusWork, TheLibraryStatusComesAgainAfterEachStatusWork) {
    KRtiTapeMonitorNotify_c(ui_.client, 1, 1);
    EXPECT_TRUE(statusQueued());
    // Each time the console has taken it, the next status work brings it
    // again.
    for (int round = 0; round < 2; ++round) {
        // Two rounds, because a single new event might be a late one from before; the list is
        // emptied each time so that only a fresh event counts.
        eventsClear();
        EXPECT_TRUE(krtest::within(10000, [&] { return statusQueued(); })) << round;
    }
    // Turned off: the work runs on without telling this console.
    KRtiTapeMonitorNotify_c(ui_.client, 1, 0);
    // Emptied after switching off, since an event queued just before would otherwise still be
    // found.
    eventsClear();
    // Long enough for two rounds of the 2-second work, so silence here is not just a matter of
    // asking too early.
    pitDelay(4500);
    EXPECT_FALSE(statusQueued());
}

// Two libraries of 10 empty slots.
class TiTapeTwoLibraries : public TiTape {
protected:
    krtest::MediaLibrary mediaLibrary() override {
        krtest::MediaLibrary l;
        l.libraries = 2;
        return l;
    }
};

TEST_F(TiTapeTwoLibraries, OpeningTwoLibrariesWhereTheSecondIsHeldClosesTheFirstAgain) {
    _msJBHandle first = jukebox();
    // The scan goes on from the library it is given, so passing the first yields the second.
    _msJBHandle second = msmsJukeBoxScan(msGlobalGet(), first);
    ASSERT_NE(second, nullptr);
    const uint32_t ids[2] = {first->Public.ObjectId, second->Public.ObjectId};
    const KRcsHandle other = console(htonl(0x0A000002));
    uint32_t held = 0;
    KRtiLibrariesOpen_c(other, 1, &ids[1], &held);
    ASSERT_NE(held, 0u);

    uint32_t handles[2] = {};
    // The free library stands first in the list and the held one second, so the refusal comes only
    // after the first has been opened. The call takes all or nothing and has to undo that open.
    EXPECT_EQ(thrownBy([&] { KRtiLibrariesOpen_c(ui_.client, 2, ids, handles); }), 0x90211029u);
    EXPECT_EQ(first->ConHandle, 0);
    // This was the console's first entry, so it may have no record at all; both outcomes mean that
    // it holds nothing.
    EXPECT_TRUE(record() == nullptr || record()->ListOpenLibs.empty());
    // The first is free for anyone again; the second still the other's.
    uint32_t handle = 0;
    KRtiLibrariesOpen_c(ui_.client, 1, &ids[0], &handle);
    EXPECT_NE(handle, 0u);
    // ConHandle carries the very handle the open returned, so equality shows that the other
    // console still owns the second library.
    EXPECT_EQ(second->ConHandle, int32_t(held));
    KRtiLibrariesClose_c(ui_.client, 1, &ids[0], &handle);
    KRtiLibrariesClose_c(other, 1, &ids[1], &held);
}

// ---- Dataset recovery's progress at the console -----------------------------------------------------

std::function<void()> onValidate;
// Takes the first dataset location offered. The hook runs before the answer, while the restore is
// still in progress, which lets a test look at the event queue at that moment.
BOOLEAN acceptFirst(const msTapeLocationObject*) {
    if (onValidate) onValidate();
    return TRUE;
}
// Turns down each location, so a scan has no reason to stop early and goes through all slots.
BOOLEAN acceptNone(const msTapeLocationObject*) { return FALSE; }

// A library of four slots whose first holds a tape, and one drive.
class TiTapeDatasets : public TiTape {
protected:
    krtest::MediaLibrary mediaLibrary() override {
        krtest::MediaLibrary l;
        l.slots = 4;
        l.drives = 1;
        // Counted from 0, so this is the tape of slot 1, the one olmAt(1) gives.
        l.tapes = {0};
        return l;
    }
    void TearDown() override {
        // The hook captures locals of the test by reference and must not outlive it, also when an
        // assertion ends the test early.
        onValidate = nullptr;
        TiTape::TearDown();
    }
    // The two values of each queued event of the type.
    std::vector<std::pair<uint32_t, uint32_t>> progress(uint32_t type) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        std::lock_guard lock(record()->MutexListEvents);
        for (const __tiEventHeader& e : record()->ListEvents) {
            uint32_t t = 0, a = 0, b = 0;
            // Skips entries without a finished buffer and those too short to hold both values.
            if (e.InfoGather || e.EventBuffer.size() < 16) continue;
            std::memcpy(&t, e.EventBuffer.data() + 4, 4);
            std::memcpy(&a, e.EventBuffer.data() + 8, 4);
            std::memcpy(&b, e.EventBuffer.data() + 12, 4);
            if (t == type) out.emplace_back(a, b);
        }
        return out;
    }
    void eventsClear() {
        std::lock_guard lock(record()->MutexListEvents);
        record()->ListEvents.clear();
    }
    // A dataset session written for real to the tape of slot 1; the drive
    // is free again afterwards. The tape's id.
    uint16_t datasetsOnTape(const std::vector<pmdrtest::DatasetFile>& set) {
        msGlobalGet()->NoArbitrate = TRUE;
        _msDevHandle drive = msmsDeviceScan(jukebox(), nullptr);
        // The drive is reserved before the tape is created on it, and released only once the
        // medium is unloaded.
        _msmsDeviceReserve(drive);
        uint16_t id = 0;
        __mssDSSITapeCreate(drive, olmAt(1), 0, mssMigrationOperationMigrateActive, &id);
        // Running only around the backup; it is set back to idle below so that the restore or scan
        // that follows finds the drive free.
        drive->RunMode = _msDevRunModeRunning;
        pmdrtest::datasetsPut(set);
        __msaeISDataSetsBackup(drive);
        // The files are taken away once they are on tape, so what the restore brings back has to
        // come from there.
        pmdrtest::datasetsRemove(set);
        _msmsDeviceUnloadMedia(drive);
        _msmsDeviceRelease(drive);
        drive->RunMode = _msDevRunModeIdle;
        return id;
    }
};

TEST_F(TiTapeDatasets, ARestoreAndAScanReachTheConsoleAsEvents14And13) {
    // The console's session record, from its first tape entry on.
    KRtiTapeMonitorNotify_c(ui_.client, 2, 0);
    ASSERT_NE(record(), nullptr);
    // One file larger than 64 KiB and one of three bytes, to cover both a long and a very short
    // dataset.
    const std::vector<pmdrtest::DatasetFile> set{{"A.DAT", std::vector<uint8_t>(70000, 0x41)}, {"B", {1, 2, 3}}};
    const uint16_t tapeId = datasetsOnTape(set);
    ASSERT_EQ(tapeId, 10000);
    const std::string restored = kr::rootSub("restored");
    pmdrtest::restoreFolderSet(restored);
    // Drops whatever the backup queued, leaving only the restore's events.
    eventsClear();

    // While the tape is searched the console has the search's stage; a
    // stage not yet sent is replaced by the next, so at the end one event
    // holds the last.
    std::vector<std::pair<uint32_t, uint32_t>> whileSearching;
    // Reading the progress leaves the event in the queue, so the later stages can still replace
    // it.
    onValidate = [&] { whileSearching = progress(KRtiEventDRTapeProgress); };
    mssDatasetsRestore(jukebox(), &olmAt(1)->Public, acceptFirst);
    // For tape 10000 the queue holds exactly one pair, the tape id and the seeking stage, at the
    // moment a location is offered.
    EXPECT_EQ(whileSearching,
              (std::vector<std::pair<uint32_t, uint32_t>>{{tapeId, msDatasetsRestoreStageSeekingToDataset}}));
    EXPECT_EQ(progress(KRtiEventDRTapeProgress),
              (std::vector<std::pair<uint32_t, uint32_t>>{{tapeId, msDatasetsRestoreStageComplete}}));
    EXPECT_TRUE(pmdrtest::datasetsIn(restored, set));

    // A scan of every slot: event 13 with the slots done of all.
    eventsClear();
    msGlobalGet()->InventoriedSlots = 0;
    mssDatasetsScan(acceptNone, 0);
    // The library has four slots, so the last event reads 4 of 4, and the earlier counts are no
    // longer queued.
    EXPECT_EQ(progress(KRtiEventDRScanProgress), (std::vector<std::pair<uint32_t, uint32_t>>{{4, 4}}));
    // With no location accepted there is no restore, and so no event of the restore kind.
    EXPECT_TRUE(progress(KRtiEventDRTapeProgress).empty());
}

}  // namespace
