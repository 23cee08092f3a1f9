// Media services in one process over the simulated storage device: the
// rows and their settings, discovery of changers and magazine drives, the
// on-line media and the console walks, the device-type table, dates, the
// translation of storage-device results, reservations with real threads,
// and the drive operations on tape images.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/cp/cp_standin.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "sdbridge/sdbridge.h"
#include "service/cs/cs.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imglobal.h"
#include "service/im/imseam.h"
#include "service/ms/fid/msfid.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "service/ds/dm/dsdm_test_env.h"
#include "service/ms/s/mss.h"
#include "tests/support/krbase_env.h"
#include "tests/support/medialib.h"
#include "service/ms/ms/ms_test_env.h"

namespace {

using krtest::MediaLibrary;
using krtest::thrownBy;
using namespace mstest;

// ---- Rows and settings ----------------------------------------------------------------

TEST_F(MsTest, UseAutoloadersOffLeavesMediaServicesDownButTheCommandsAnswer) {
    // The last column follows the low byte of the value, whatever its type. DWORD 0x100 is not
    // zero, but its low byte is 00, so it counts as off, while DWORD 1 has the low byte 01 and
    // counts as on.
    const struct {
        const char* what;
        kr::reg::Value value;
        bool used;
    } cases[] = {
        {"one byte 00", kr::reg::Value::binary({0}), false},
        {"one byte 01", kr::reg::Value::binary({1}), true},
        {"DWORD 0", kr::reg::Value::dword(0), false},
        {"DWORD 0x100 (low byte 0)", kr::reg::Value::dword(0x100), false},
        {"DWORD 1", kr::reg::Value::dword(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No service runs yet, and the same value is overwritten on each pass. The answer must
        // therefore come from the registry at the time of the call, not from a copy taken earlier.
        regSet(u"UseAutoloaders", c.value);
        EXPECT_EQ(msAutoloadersUsed(), c.used ? TRUE : FALSE);
    }
    // The loop leaves DWORD 1 behind, which would bring the service up, so the value goes back to
    // off before the start.
    regSet(u"UseAutoloaders", kr::reg::Value::binary({0}));
    start();
    // With the service down the two lookups differ: msGlobalFind gives null, while msGlobalGet
    // throws. Callers that can run without the service, such as the print helpers, need the first.
    EXPECT_EQ(msGlobalFind(), nullptr);
    EXPECT_EQ(thrownBy([] { msGlobalGet(); }), msErrorNotInitialized);
    EXPECT_EQ(thrownBy([] { run(u"ms\\MigrationHandleGet"); }), msErrorNotInitialized);
    // The walk answers 0, the same value that ends a walk, so a console caller sees "no jukebox"
    // and not an error.
    EXPECT_EQ(run(u"msms\\JBScan", {{u"LastJB", uint64_t(0)}}), 0u);
}

// The status count goes 1, 1, 2: one from the first start, none from msInitialize on a running
// service, and one more from the start after a stop. Stored statuses outlive the stop, so the
// count adds up over both runs.
TEST_F(MsTest, NoLibraryRecordsItsStatusOnceAtEveryStartAndASecondStartDoesNothing) {
    start();
    _msMigrationHandle g = msGlobalGet();
    // The whole list is compared, so any further status recorded during the start fails here too.
    EXPECT_EQ(ecsmtest::storedCodes(nullptr), std::vector<uint32_t>{msStatusNoJukeBoxes});
    EXPECT_EQ(g->SystemStatus, msTapeSystemStatusAttentionRequiredNow);
    EXPECT_TRUE(g->RetryJukeInit);
    EXPECT_EQ(firstJukebox(), nullptr);
    msInitialize();
    // The same handle means that the second call kept the running state and did not build a new
    // one over it.
    EXPECT_EQ(msGlobalGet(), g);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, msStatusNoJukeBoxes), 1u);
    msDeinitialize();
    EXPECT_EQ(msGlobalFind(), nullptr);
    start();
    EXPECT_EQ(ecsmtest::storedCount(nullptr, msStatusNoJukeBoxes), 2u);
}

// ---- Discovery and the walks ---------------------------------------------------------------

TEST_F(MsTest, AChangerWithTapesIsFoundWithItsDrivesAndEverySlot) {
    // The tape positions given here count from 0 and the service's home slots from 1, so 0, 1 and
    // 7 turn up below as slots 1, 2 and 8.
    library(changer(10, 2, {0, 1, 7}));
    start();
    // A console walk starts with a last handle of 0. Each answer is the next handle as an integer
    // and is passed back in to go on; 0 ends the walk.
    auto* j = reinterpret_cast<_msJBHandle>(run(u"msms\\JBScan", {{u"LastJB", uint64_t(0)}}));
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(run(u"msms\\JBScan", {{u"LastJB", static_cast<void*>(j)}}), 0u);
    EXPECT_EQ(j->Public.Slots, 10u);
    EXPECT_EQ(msGlobalGet()->TotalSlots, 10u);
    EXPECT_EQ(j->Type, _msJBTypeChanger);
    EXPECT_EQ(std::u16string(j->Public.Name), u"Library");
    EXPECT_EQ(msjbJukeBoxValidate(j->Public.ObjectId), j);
    // An id that no jukebox has makes the validation throw; it does not hand back null.
    EXPECT_EQ(thrownBy([&] { msjbJukeBoxValidate(j->Public.ObjectId + 1000); }), msErrorNoJukeBox);

    int drives = 0;
    for (uintptr_t d = run(u"msms\\DevScan", {{u"JBHandle", static_cast<void*>(j)}, {u"LastDev", uint64_t(0)}}); d;
         d = run(u"msms\\DevScan", {{u"JBHandle", static_cast<void*>(j)}, {u"LastDev", reinterpret_cast<void*>(d)}})) {
        auto* drive = reinterpret_cast<_msDevHandle>(d);
        EXPECT_EQ(drive->BlockSize, 4096u);
        EXPECT_EQ(drive->ParentJB, j);
        ++drives;
    }
    EXPECT_EQ(drives, 2);

    // Keyed by home slot, so the comparison does not depend on the order in which the walk returns
    // the media.
    std::map<uint32_t, uint32_t> typeBySlot;
    // The capture has to stand before the walk, because OLMScan prints its line about a medium
    // while it runs and the text is checked afterwards.
    krtest::ScreenCapture screen;
    for (uintptr_t m = run(u"msms\\OLMScan", {{u"JBHandle", static_cast<void*>(j)}, {u"LastOLM", uint64_t(0)}}); m;
         m = run(u"msms\\OLMScan", {{u"JBHandle", static_cast<void*>(j)}, {u"LastOLM", reinterpret_cast<void*>(m)}})) {
        auto* olm = reinterpret_cast<_msOLMHandle>(m);
        typeBySlot[olm->Public.HomeSlotNumber] = olm->Public.Media.DataType;
        EXPECT_EQ(msjbOLMValidate(olm->Public.ObjectId), olm);
    }
    std::map<uint32_t, uint32_t> expected;
    // All ten slots are expected, not just the filled ones: an empty slot has a record of its own.
    // The next line then turns the three slots with tapes into blanks.
    for (uint32_t s = 1; s <= 10; ++s) expected[s] = msMediaDataTypeEmpty;
    for (uint32_t s : {1u, 2u, 8u}) expected[s] = msMediaDataTypeBlank;
    EXPECT_EQ(typeBySlot, expected);
    // Slot 8 holds the tape given as position 7. Its id prints as 65535, which is 0xFFFF, the id a
    // blank carries.
    EXPECT_NE(screen.text().find(", Slot = 8, ID = 65535, Inventoried = 0 DataType = 0\n"), std::string::npos)
        << screen.text();
    EXPECT_EQ(thrownBy([] { msjbOLMValidate(0); }), msErrorNoOLM);
    // No medium of a new library is NonRemovable.
    EXPECT_EQ(run(u"msms\\OLMScan", {{u"JBHandle", static_cast<void*>(j)},
                                     {u"LastOLM", uint64_t(0)},
                                     {u"RemoveType", uint64_t(msOLMRemoveStatusNonRemovable)}}),
              0u);
    // The media type of the tapes (TapeType 9) is DAT.
    EXPECT_EQ(slot(j, 1)->Public.Media.MediaType, msMediaTypeDAT);
}

TEST_F(MsTest, ARescanKeepsTapesStillThereAndFollowsTheOperatorsChanges) {
    library(changer(5, 1, {0, 2}));
    start();
    _msJBHandle j = firstJukebox();
    ASSERT_EQ(media(j).size(), 5u);
    _msOLMHandle kept = slot(j, 1);
    // These fields are set by hand to values a fresh record of a blank would not have, so the
    // checks below can tell a kept record from a rebuilt one.
    kept->Public.Media.Id = 10001;
    kept->Public.Media.DataType = msMediaDataTypeActive;
    kept->Public.Inventoried = TRUE;
    const uint32_t keptId = kept->Public.ObjectId;
    // The ids are noted before the rescan, because the record of slot 3 is replaced and its old id
    // can't be read from the list afterwards.
    const uint32_t goneId = slot(j, 3)->Public.ObjectId;
    const uint32_t filledId = slot(j, 4)->Public.ObjectId;
    // The operator took the tape of slot 3 out and put one into slot 4.
    library(changer(5, 1, {0, 3}));
    {
        // The caller of the rescan holds ListMutex while the list of media changes. The block ends
        // that hold before the checks walk the list.
        std::lock_guard lists(j->ListMutex);
        _msmsOLMRescan(j);
    }
    ASSERT_EQ(media(j).size(), 5u);
    // The same pointer is expected, not just equal contents: handles to a medium that stayed in
    // its slot must survive a rescan.
    EXPECT_EQ(slot(j, 1), kept);
    EXPECT_EQ(kept->Public.Media.Id, 10001);
    EXPECT_EQ(kept->Public.Media.DataType, msMediaDataTypeActive);
    // The identity is kept but no longer counts as confirmed. Identifying the tape in a drive sets
    // Inventoried again.
    EXPECT_FALSE(kept->Public.Inventoried);
    EXPECT_EQ(msjbOLMValidate(keptId), kept);
    // The slot recorded empty holds a blank now; the emptied slot has a
    // fresh record, and the old one's identity is no longer valid.
    EXPECT_EQ(slot(j, 4)->Public.ObjectId, filledId);
    // Position 3 of the new library is slot 4. Its record goes from empty to blank in place,
    // keeping its object id, and has the id 0xFFFF since no label has been read.
    EXPECT_EQ(slot(j, 4)->Public.Media.DataType, msMediaDataTypeBlank);
    EXPECT_EQ(slot(j, 4)->Public.Media.Id, 0xFFFF);
    EXPECT_EQ(slot(j, 3)->Public.Media.DataType, msMediaDataTypeEmpty);
    EXPECT_EQ(thrownBy([&] { msjbOLMValidate(goneId); }), msErrorNoOLM);
    // The public copy has to agree with the fresh record as well, or its readers would still see
    // the tape that was taken out.
    EXPECT_EQ(slot(j, 3)->PublicCopy->Media.DataType, msMediaDataTypeEmpty);
}

TEST_F(MsTest, MagazineDrivesAndAChangerHeldElsewhere) {
    // A magazine shows one slot fewer than its size: 5 gives 4. A size of 0 stays at 0 and does
    // not wrap below zero. The refused changer yields no jukebox at all, hence the empty list.
    const struct {
        const char* what;
        MediaLibrary library;
        std::vector<uint32_t> slots;  // of the jukeboxes found, in order
    } cases[] = {
        {"magazine of 5", magazine(5, {0, 2}), {4}},
        {"magazine of 0", magazine(0, {}), {0}},
        {"changer refused, discovery goes on", injected(changer(3, 1, {0}), "NWSMSDSubjugateObject", 0xFFF9), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is taken down and set up by hand so that each case starts on a fresh
        // environment; the framework does this only between tests.
        TearDown();
        SetUp();
        library(c.library);
        start();
        std::vector<uint32_t> slots;
        // This throws if the service is not up, so for the refused changer it also shows that the
        // start went through.
        _msMigrationHandle g = msGlobalGet();
        for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
            slots.push_back(j->Public.Slots);
            EXPECT_EQ(j->Type, _msJBTypeMagazine);
            EXPECT_EQ(msmsDeviceScan(j, nullptr)->ParentJB, j);
            // There is one medium record per slot, so the magazine of 0 must have an empty list.
            EXPECT_EQ(media(j).size(), j->Public.Slots);
        }
        EXPECT_EQ(slots, c.slots);
    }
}

// ---- Tables ---------------------------------------------------------------------------------

TEST_F(MsTest, DeviceTypeNamesAndTheirRegistryOverrides) {
    // A leading "[3] " is dropped from the name. "_A" at the end is dropped too, but "_Z" and
    // "_1F" stay. The row is then found without regard to case and by the beginning of the name:
    // "hp      c1553a rev 9" takes the row "HP      C1553A". Names without a row, the empty one
    // included, take DEFAULT.
    const struct {
        const char16_t* jukebox;
        const char16_t* type;  // the type name
        const char16_t* row;   // the table row it takes
    } cases[] = {
        {u"[3] HP      C1557A", u"HP      C1557A", u"HP      C1557A"},
        {u"hp      c1553a rev 9", u"hp      c1553a rev 9", u"HP      C1553A"},
        {u"ADIC    Scalar_1F", u"ADIC    Scalar_1F", u"ADIC    Scalar"},
        {u"Something_A", u"Something", u"DEFAULT"},
        {u"Something_Z", u"Something_Z", u"DEFAULT"},
        {u"EXABYTE_EXB-10e", u"EXABYTE_EXB-10e", u"EXABYTE_EXB-10e"},
        {u"", u"", u"DEFAULT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kr::toOs(c.jukebox));
        const std::u16string type = __msmsJBTypeNameGet(c.jukebox);
        EXPECT_EQ(type, c.type);
        // The lookup gets the name already stripped by the call above, not the raw jukebox name.
        EXPECT_EQ(std::u16string(__msmsJBTypeGet(type.c_str())->Name), c.row);
    }

    _msJukeBoxStruct jukebox;
    std::u16string name = u"[1] ADIC    VLS DAT";
    std::copy(name.begin(), name.end(), jukebox.Public.Name);
    // A model other than the expected one is set first, so the check shows that the row's model
    // replaced it.
    jukebox.Public.Model = msJBGeneric;
    __msmsJBTypeSet(&jukebox);
    EXPECT_EQ(jukebox.Public.Model, msJBAdic1);
    EXPECT_EQ(jukebox.LoadCount, 100u);
    EXPECT_EQ(jukebox.CleanLoadCount, 20u);
    EXPECT_EQ(jukebox.HeadCleanConstant, 896u);
    EXPECT_EQ(jukebox.CleanMinXferRate, 150u);
    EXPECT_EQ(jukebox.Public.MediaType, msMediaTypeDAT);

    // The registry names are built from the stripped type name, without "[1] ". The bare name
    // holds the model, and the other settings add a suffix to it.
    const std::u16string base = u"ADIC    VLS DAT";
    regSet(base, kr::reg::Value::dword(msJBHPDLT));
    // The four numbers 11 to 14 differ from each other and from the table's values, so a value
    // that lands in the wrong field shows up.
    regSet(base + u" Load Count", kr::reg::Value::dword(11));
    regSet(base + u" Clean Load Count", kr::reg::Value::dword(12));
    regSet(base + u" Clean Const", kr::reg::Value::dword(13));
    regSet(base + u" Min Xfer Rate", kr::reg::Value::dword(14));
    regSet(base + u" Media", kr::reg::Value::dword(msMediaTypeQIC));
    __msmsJBTypeSet(&jukebox);
    EXPECT_EQ(jukebox.Public.Model, msJBHPDLT);
    EXPECT_EQ(jukebox.LoadCount, 11u);
    EXPECT_EQ(jukebox.CleanLoadCount, 12u);
    EXPECT_EQ(jukebox.HeadCleanConstant, 13u);
    EXPECT_EQ(jukebox.CleanMinXferRate, 14u);
    EXPECT_EQ(jukebox.Public.MediaType, msMediaTypeQIC);
    // A model of 0 in the registry keeps the one the jukebox has.
    regSet(base, kr::reg::Value::dword(0));
    // The model in place is msJBHPDLT from the call before. It must stay, which also means that
    // the table row's msJBAdic1 is not put back.
    __msmsJBTypeSet(&jukebox);
    EXPECT_EQ(jukebox.Public.Model, msJBHPDLT);
}

TEST_F(MsTest, DatesOfMediaHeaders) {
    ECMATime date{};
    // 946684800 is 2000-01-01 00:00:00 UTC in seconds since 1970, which gives the fields checked
    // below.
    msmsTimeToDate(946684800, &date);
    // In an ECMA-167 timestamp the top four bits are the type and the low twelve the offset from
    // UTC in minutes: here type 1 with an offset of 0.
    EXPECT_EQ(date.typeAndTimeZone, 0x1000);
    EXPECT_EQ(date.year, 2000);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.day, 1);
    EXPECT_EQ(date.hour, 0);
    EXPECT_EQ(date.minute, 0);
    EXPECT_EQ(date.second, 0);
    EXPECT_EQ(msmsDateToTime(&date), 946684800u);
    // This second is 2009-02-13 23:31:30 UTC. Unlike the first date, it has hours, minutes and
    // seconds that are not zero, so the way back has to use them all.
    msmsTimeToDate(1234567890, &date);
    EXPECT_EQ(msmsDateToTime(&date), 1234567890u);
}

TEST_F(MsTest, StorageDeviceResultsTranslate) {
    // `raised` means that the code is also recorded as a status, `thrown` that it leaves as an
    // exception and not as the return value. The flag decides between two codes for 0xFFFCFFEC:
    // 0x90092732 when TRUE, 0x90092725 when FALSE. 0x80000000 passes through unchanged, and the
    // last row, a result without an entry of its own, becomes the generic 0x90092770.
    const struct {
        uint32_t result;
        BOOLEAN flag;
        uint32_t code;
        bool raised, thrown;
    } cases[] = {
        {0, FALSE, 0, false, false},
        {0x80000000, FALSE, 0x80000000, false, false},
        {0xFFFCFFBB, FALSE, 0x9009276F, true, false},
        {0xFFFCFFC1, FALSE, 0x90092768, false, false},
        {0xFFFCFFE5, FALSE, 0x90092768, false, false},
        {0xFFFCFFC5, FALSE, 0x9009276B, false, false},
        {0xFFFCFFDD, FALSE, 0x9009276B, false, false},
        {0xFFFCFFC9, FALSE, 0x9009276E, true, false},
        {0xFFFCFFD4, FALSE, 0x9009276D, true, false},
        {0xFFFCFFD7, FALSE, 0x9009272B, false, false},
        {0xFFFCFFD8, FALSE, 0x9009272B, false, false},
        {0xFFFCFFDA, FALSE, 0x9009276C, true, true},
        {0xFFFCFFE7, FALSE, 0x9009276A, false, false},
        {0xFFFCFFE8, FALSE, 0x90092769, false, false},
        {0xFFFCFFEB, FALSE, 0x90092706, false, false},
        {0xFFFCFFEC, TRUE, 0x90092732, false, false},
        {0xFFFCFFEC, FALSE, 0x90092725, false, false},
        {0xFFFCFFF5, FALSE, 0x90092768, true, true},
        {0xFFFCFFF6, TRUE, 0x9009274A, false, false},
        {0xFFFCFFF7, FALSE, 0x9009274B, false, false},
        {0xFFFCFFF9, FALSE, 0x90092709, true, false},
        {0xFFFCFFFB, FALSE, 0x90092703, false, false},
        {0xFFFC1234, FALSE, 0x90092770, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.result << " flag " << int(c.flag));
        // Statuses of earlier cases stay stored, so each case compares the list before and after
        // and expects it to grow by one or not at all.
        const std::vector<uint32_t> before = ecsmtest::storedCodes(nullptr);
        uint32_t code = 0;
        const uint32_t thrown = thrownBy([&] { code = msSDIErrorMap(c.result, c.flag, nullptr); });
        // When the call throws, `code` is never assigned and stays 0; the code to compare is then
        // the one thrownBy caught. thrownBy gives 0 when nothing was thrown.
        EXPECT_EQ(thrown ? thrown : code, c.code);
        EXPECT_EQ(thrown != 0, c.thrown);
        const std::vector<uint32_t> after = ecsmtest::storedCodes(nullptr);
        EXPECT_EQ(after.size(), before.size() + (c.raised ? 1 : 0));
        if (c.raised && !after.empty()) {
            // The newest status comes first in the list.
            EXPECT_EQ(after.front(), c.code);
        }
    }
}

// A status recorded with its alert but without one in the catalog is a
// caller error that writes an assertion into the event log.
TEST_F(MsTest, EveryStatusRaisedWithItsAlertHasOne) {
    // A new code that is raised with its alert belongs in this list, so that a missing catalog
    // entry is found here and not at run time.
    const uint32_t codes[] = {
        0x90092703, 0x90092706, 0x90092707, 0x90092709, 0x9009270A, 0x90092725, 0x9009272B, 0x90092732,
        0x90092743, 0x90092744, 0x9009274A, 0x9009274B, 0x90092755, 0x90092759, 0x90092763, 0x90092764,
        0x90092765, 0x90092766, 0x90092767, 0x90092768, 0x90092769, 0x9009276A, 0x9009276B, 0x9009276C,
        0x9009276D, 0x9009276E, 0x9009276F, 0x90092770, 0x9009277D, 0x90092780, 0x900927C0,
    };
    for (uint32_t code : codes) EXPECT_NE(gseaAssociatedAlertGet(code), 0u) << std::hex << code;
}

// ---- Reservations -----------------------------------------------------------------------

TEST_F(MsTest, AStrongerRequestReplacesAWaiterAndWaitsForSharedHolders) {
    // The reservation is used on its own; no service needs to run for it.
    _msReservation r = _msReservationCreate();
    // A QueueService holder; a second QueueService request waits, a
    // ShutDown request then takes its place.
    ASSERT_TRUE(_msObjectReserve(r, _msResTypeQueueService, TRUE));
    // The third argument asks for exclusive ownership. The call blocks while the object is held,
    // so it has to run on a thread of its own.
    auto queue = std::async(std::launch::async, [&] { return _msObjectReserve(r, _msResTypeQueueService, TRUE); });
    // WaitingType shows that the thread is really queued. Without this wait the ShutDown request
    // below could arrive first, and there would be no waiter to replace.
    ASSERT_TRUE(krtest::within(5000, [&] { return r->WaitingType == _msResTypeQueueService; }));
    EXPECT_EQ(queue.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The flag is up while a request waits, so the holder can notice that someone else wants the
    // object.
    EXPECT_TRUE(r->ReservationChange.load());
    // There is room for one waiter. ShutDown is stronger than QueueService and takes the place, so
    // the earlier request has to come back with FALSE.
    auto shutDown = std::async(std::launch::async, [&] { return _msObjectReserve(r, _msResTypeShutDown, TRUE); });
    ASSERT_TRUE(krtest::within(5000, [&] { return r->WaitingType == _msResTypeShutDown; }));
    // A weaker request than the waiter is refused at once.
    EXPECT_FALSE(_msObjectReserve(r, _msResTypeBasic, TRUE));
    // The first holder lets go, and ownership passes to the waiter in place, ShutDown. The
    // replaced QueueService request gets FALSE even though the object became free.
    _msObjectRelease(r);
    EXPECT_FALSE(queue.get());
    EXPECT_TRUE(shutDown.get());
    EXPECT_EQ(r->OwnerType, _msResTypeShutDown);
    _msObjectRelease(r);
    EXPECT_EQ(r->Owned, 0u);

    // Two shared grants; an exclusive stronger request waits for both.
    ASSERT_TRUE(_msObjectReserve(r, _msResTypeBasic, FALSE));
    ASSERT_TRUE(_msObjectReserve(r, _msResTypeBasic, FALSE));
    // Owned counts grants, so two shared holders make 2 and each needs a release of its own.
    EXPECT_EQ(r->Owned, 2u);
    auto strong = std::async(std::launch::async, [&] { return _msObjectReserve(r, _msResTypeUserAction, TRUE); });
    ASSERT_TRUE(krtest::within(5000, [&] { return r->WaitingType == _msResTypeUserAction; }));
    _msObjectRelease(r);
    // One release takes Owned from 2 to 1, which is not enough for an exclusive request; it is
    // granted after the second release brings the count to 0.
    EXPECT_EQ(strong.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    _msObjectRelease(r);
    EXPECT_TRUE(strong.get());
    EXPECT_TRUE(r->Exclusive);
    _msObjectRelease(r);
    _msReservationDestroy(r);
}

TEST_F(MsTest, DatasetActionGuardAndReportText) {
    library(changer(2, 1, {0}));
    start();
    _msMigrationHandle g = msGlobalGet();
    EXPECT_TRUE(msDatasetActionBegin(g, nullptr));
    EXPECT_EQ(g->DatasetActions, 1u);
    msDatasetActionEnd(g);
    // The second end has no matching begin. The count goes 1, 0, 0 and must not drop below zero,
    // or later checks for running actions would be wrong.
    msDatasetActionEnd(g);
    EXPECT_EQ(g->DatasetActions, 0u);
    g->DatasetsProtect = TRUE;
    // The device asking below is the one named here as the protecting device. Begin must answer
    // FALSE at once, as a wait would never end on this single thread.
    g->ProtectDevice = msmsDeviceScan(firstJukebox(), nullptr);
    EXPECT_FALSE(msDatasetActionBegin(g, g->ProtectDevice));
    // The protect flag was set by hand, so it is cleared by hand; while it stands, dataset actions
    // can be refused.
    g->DatasetsProtect = FALSE;

    // The queue screen's thread rewrites the text on every refresh; what
    // it wrote last stays before the pieces.
    msQueueScreenControl(FALSE, FALSE, FALSE);
    const std::u16string piece(10000, u'x');
    msReportTextAppend(g, piece.c_str());
    msReportTextAppend(g, piece.c_str());
    // The text is copied into a string of the test's own while the lock is held, so the comparison
    // can run after the unlock.
    const std::u16string text = msReportTextLock();
    msReportTextUnlock();
    ASSERT_GE(text.size(), 2 * piece.size());
    EXPECT_EQ(text.substr(text.size() - 2 * piece.size()), piece + piece);
    // Two pieces of 10000 units and a terminator need 20001 units, so the buffer must have grown
    // at least that far.
    EXPECT_GE(g->UserScreenSize, 20001u);
}

// ---- Drive operations -----------------------------------------------------------------------

class MsDrive : public MsTest {
protected:
    // The setting is written before any test calls startWith, because a start with autoloaders off
    // would leave the service down.
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
    }
    // The library has to be in place before the start, which is when changers and drives are
    // discovered. The function returns void because the ASSERT macros inside need that.
    void startWith(MediaLibrary l) {
        library(l);
        start();
        jukebox_ = firstJukebox();
        ASSERT_NE(jukebox_, nullptr);
        drive_ = msmsDeviceScan(jukebox_, nullptr);
        // The walk goes on from the first drive, so `other_` is null for a library with a single
        // drive.
        other_ = msmsDeviceScan(jukebox_, drive_);
        tape_ = slot(jukebox_, 1);
        ASSERT_NE(tape_, nullptr);
        // The drive operations of these tests run with the drive reserved, so the hold is taken
        // once here for the whole test.
        _msmsDeviceReserve(drive_);
    }
    void identify() {
        // The tape must be in the drive before it can be identified, since the label is read from
        // the medium that is loaded.
        _msmsDeviceLoadMedia(drive_, tape_);
        _msmsDeviceIdentifyMedia(drive_);
    }
    // Labels the tape in the drive as "T1" with tape id 10000.
    void label() {
        _msOLMStruct templ;
        ms_copy(templ.MediaName, u"T1");
        templ.Public.Media.Id = 10000;
        templ.Public.Media.CreationDateTime = 1000000000;
        _msmsDeviceCreateMedia(drive_, &templ);
    }
    // `field` must have room for the text and one more unit for the terminator.
    static void ms_copy(char16_t* field, std::u16string_view text) {
        std::copy(text.begin(), text.end(), field);
        field[text.size()] = 0;
    }
    // Changes bytes of the tape image's first block.
    void patch(std::size_t offset, std::vector<uint8_t> bytes) {
        // Opening for both reading and writing keeps the rest of the image; opening for output
        // alone would truncate it. Image 0 is the tape in slot 1.
        std::fstream f(kr::rootSub("tapes") + "/" + MediaLibrary::image(0), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(offset));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string errorLog() { return fileText(kr::rootSub("log") + "/MSERROR.LOG"); }

    _msJBHandle jukebox_ = nullptr;
    _msDevHandle drive_ = nullptr, other_ = nullptr;
    _msOLMHandle tape_ = nullptr;
};

TEST_F(MsDrive, ABlankTapeIsLabelledAndReadsItsLabelBack) {
    startWith(changer(4, 2, {0}));
    // 0xFFFFFFFF marks a drive that does not count its use. It must still be there after the load
    // and the reads, not wrapped to 0.
    drive_->Public.HeadUsageCount = 0xFFFFFFFF;
    identify();
    EXPECT_EQ(tape_->Public.Media.DataType, msMediaDataTypeBlank);
    EXPECT_EQ(tape_->Public.State, msOLMStateInDrive);
    EXPECT_EQ(drive_->MediaInfo, tape_);
    EXPECT_TRUE(tape_->Public.Inventoried);
    label();
    // The id in memory is wiped, so the 10000 checked below can only have come from the label on
    // the tape.
    tape_->Public.Media.Id = 0;
    _msmsDeviceIdentifyMedia(drive_);
    EXPECT_EQ(tape_->Public.Media.Id, 10000);
    EXPECT_EQ(std::u16string(tape_->MediaName), u"T1");
    EXPECT_EQ(tape_->Public.Media.CreationDateTime, 1000000000u);
    char16_t host[128] = {};
    csHostNameGet(host);
    // The template in label() names no server; the name read back is that of the host which wrote
    // the label.
    EXPECT_EQ(std::u16string(tape_->Public.ServerName), std::u16string(host));
    EXPECT_EQ(drive_->Public.HeadUsageCount, 0xFFFFFFFFu);
    _msmsDeviceUnloadMedia(drive_);
    EXPECT_EQ(drive_->MediaInfo, nullptr);
    EXPECT_EQ(tape_->Public.State, msOLMStateInSlot);
    // Counted when the drive counts.
    drive_->Public.HeadUsageCount = 0;
    // The tape goes in a second time, now with a count that starts at 0, so one load and
    // identification makes exactly 1.
    identify();
    EXPECT_EQ(drive_->Public.HeadUsageCount, 1u);
    EXPECT_EQ(tape_->Public.Media.Id, 10000);
}

TEST_F(MsDrive, ForeignAndDamagedLabels) {
    startWith(changer(4, 2, {0}));
    identify();
    label();
    // Error output goes to MSERROR.LOG from here on; the last check of this test reads that file.
    msErrorScreenControl(TRUE, FALSE, TRUE, u"MSERROR.LOG");
    // The offsets are bytes into the first block of the image. The pair F0 FF at offset 8 is a
    // little-endian 0xFFF0, or 65520, far more than a header holds.
    const struct {
        const char* what;
        std::size_t offset;
        std::vector<uint8_t> bytes;
        const char16_t* name;
    } cases[] = {
        {"another program's label (byte 6 = 2)", 6, {2}, u"UNKNOWN MEDIA"},
        // The section's length points far beyond the header read.
        {"L = 0xFFF0", 8, {0xF0, 0xFF}, u"UNKNOWN MEDIA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The original bytes are saved and written back after each case, so the next case starts
        // from a good label and has one fault alone.
        std::vector<uint8_t> saved(c.bytes.size());
        {
            std::ifstream f(kr::rootSub("tapes") + "/" + MediaLibrary::image(0), std::ios::binary);
            f.seekg(std::streamoff(c.offset));
            f.read(reinterpret_cast<char*>(saved.data()), std::streamsize(saved.size()));
        }
        patch(c.offset, c.bytes);
        // The id is set to something else first, so that 0xFFFF is known to come from the
        // identification.
        tape_->Public.Media.Id = 1;
        _msmsDeviceIdentifyMedia(drive_);
        EXPECT_EQ(std::u16string(tape_->MediaName), c.name);
        EXPECT_EQ(tape_->Public.Media.DataType, msMediaDataTypeOtherVendor);
        EXPECT_EQ(tape_->Public.Media.Id, 0xFFFF);
        patch(c.offset, saved);
    }

    // A label of the device's fields alone: no tape id, no host.
    NWSM_MEDIA_INFO info{};
    msmsTimeToDate(1000000000, &info.timeStamp);
    info.setTimeStamp = info.timeStamp;
    info.number = 1;
    std::vector<uint8_t> fields(512);
    uint8_t* p = fields.data();
    uint32_t room = 512;
    uint16_t total = 0;
    // The fill position and the room left are passed by address, so the label buffer below starts
    // at `fields.data()` and takes its length from `total`.
    ASSERT_EQ(_msfidMediaHeaderSetInfo(&info, &p, &room, &total), 0u);
    NWSMSD_HEADER_BUFFER h{512, total, 0, fields.data()};
    uint32_t status = 0;
    // The label is written straight through the storage-device call and not through label(), so
    // nothing but the device's fields gets onto the tape.
    ASSERT_EQ(NWSMSDMediaLabel(msGlobalGet()->hSDIConnection, drive_->hMedia, &h, &status), 0u);
    // Active is set beforehand to show that the identification itself turns the type into
    // OtherVendor.
    tape_->Public.Media.DataType = msMediaDataTypeActive;
    _msmsDeviceIdentifyMedia(drive_);
    EXPECT_EQ(tape_->Public.Media.DataType, msMediaDataTypeOtherVendor);
    EXPECT_EQ(tape_->Public.Media.Id, 0xFFFF);
    EXPECT_NE(errorLog().find("******* THE MEDIA HEADER INFO WASN'T FOUND ****"), std::string::npos) << errorLog();
}

// Both runs make the device fail the move. What differs is the code that is thrown and recorded: a
// tape with an id, here 10005, gives msErrorMoveLabelled, one without gives msErrorNoMedia.
TEST_F(MsDrive, AFailedMoveMarksTheTapeAndPausesTheOtherDrives) {
    for (const bool labelled : {true, false}) {
        SCOPED_TRACE(labelled ? "labelled" : "no id");
        // The labelled run leaves the jukebox paused and the tape marked, so the second run needs
        // a fresh environment.
        TearDown();
        SetUp();
        startWith(injected(changer(4, 2, {0}), "NWSMSDMoveObject", 0x1234));
        _msmsDeviceReserve(other_);
        if (labelled) tape_->Public.Media.Id = 10005;
        const uint32_t own = labelled ? msErrorMoveLabelled : msErrorNoMedia;
        EXPECT_EQ(thrownBy([&] { _msmsDeviceLoadMedia(drive_, tape_); }), own);
        // The failed load leaves its marks although it throws: the tape is barred from writing,
        // and the jukebox is paused and asks for the operator.
        EXPECT_TRUE(tape_->DoNotUseForWrite);
        EXPECT_EQ(ecsmtest::newestStored(nullptr).code, own);
        EXPECT_TRUE(jukebox_->Public.Paused);
        EXPECT_TRUE(jukebox_->Public.UserActionNeeded);
        EXPECT_FALSE(tape_->Public.Inventoried);
        // The seam keeps a list of calls as text. The one looked for carries the code and the
        // object id of this jukebox, so a notice about another library would not match.
        const std::vector<std::string> calls = imSeamCallsGet();
        EXPECT_NE(std::find(calls.begin(), calls.end(),
                            "tiLibraryStatusNotify 90092775 " + std::to_string(jukebox_->Public.ObjectId)),
                  calls.end());
        EXPECT_EQ(drive_->MediaInfo, nullptr);
    }
}

TEST_F(MsDrive, ShutDownStopsEveryDriveAndReleasesTheConnection) {
    startWith(changer(4, 2, {0}));
    identify();
    // The stop runs while a tape is still in the drive and the drive is reserved, so it has to
    // finish without either being given back first.
    msDeinitialize();
    EXPECT_EQ(msGlobalFind(), nullptr);
    // The connection is gone: the device answers every call with its
    // connection error.
    NWSMSD_OBJECT_LIST list{0, 0, 0, 0, nullptr};
    uint32_t status = 0;
    // The list has room for 0 records, as just the result matters: the connection word used by the
    // service must no longer be accepted.
    EXPECT_EQ(NWSMSDListObjects(smsConnectionWord, smsObjectChanger, 0, 0, 0, &list, &status),
              smsResultBadConnection);
}

}  // namespace

namespace {

// ---- The media database's start and stop ------------------------------------------------------

uint32_t fileCount(const std::string& dir, const std::string& name) {
    return std::filesystem::exists(dir + "/" + name) ? 1 : 0;
}

TEST_F(MsTest, FirstStartCreatesTheDatasetsAndTheMediaSetWhichSurvivesAndDrivesKeepTheirCounts) {
    library(changer(3, 2, {0}));
    start();
    for (const char* name : {"Media.DSS", "MediaSet.DSS", "JukeBox.DSS", "Device.DSS", "RotBin.DSS"})
        EXPECT_EQ(fileCount(protectedDir(), name), 1u) << name;
    msMediaSetHandle set = reinterpret_cast<msMediaSetHandle>(run(u"mss\\SetScan", {{u"LastMediaSet", uint64_t(0)}}));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(run(u"mss\\SetScan", {{u"LastMediaSet", static_cast<void*>(set)}}), 0u);
    // The three number ranges start 10000 apart, so ids of active, offsite and other media can be
    // told apart by their value.
    EXPECT_EQ(set->NextActive, 10000);
    EXPECT_EQ(set->NextOffsite, 20000);
    EXPECT_EQ(set->NextOther, 30000);
    EXPECT_EQ(set->FixupLevel, 3);
    // 0xFFFF stands for no medium, since nothing has been written into the set yet.
    EXPECT_EQ(set->CurActive, 0xFFFF);
    EXPECT_EQ(set->CurOffsite, 0xFFFF);
    EXPECT_EQ(set->LastActive, 0xFFFF);
    _msDevHandle drive = msmsDeviceScan(firstJukebox(), nullptr);
    const uint32_t driveId = drive->UniqueId;
    EXPECT_EQ(drive->Public.DeviceId, driveId);
    // The counter and the two set fields below are changed in memory alone, so they survive only
    // if the stop writes them out.
    drive->Public.HeadUsageCount = 17;
    set->NextActive = 10005;
    // 1 << 33 does not fit into 32 bits and would come back as 0 if the total were cut to that
    // size.
    set->TotalBytes = 1ull << 33;

    // The set's record is lost while the service runs: the stop writes
    // the working copy as it stands, counters included.
    {
        // The record is removed through a dataset handle of its own, behind the back of the
        // service, whose copy in memory stays as it was. The block closes the handle before the
        // stop.
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"MediaSet", TRUE, 512);
        ASSERT_TRUE(dsdmRecordLocateFirst(h));
        dsdmTransactionBegin(TRUE, h);
        dsdmRecordDelete(h);
        dsdmDatasetClose(h);
    }
    msDeinitialize();
    EXPECT_EQ(thrownBy([] { mssMediaSetScan(nullptr); }), msErrorNotInitialized);
    start();
    // Handles from before the stop belong to the old run, so the set is fetched again; the drive
    // below is looked up anew for the same reason.
    set = mssMediaSetScan(nullptr);
    EXPECT_EQ(set->NextActive, 10005);
    EXPECT_EQ(set->TotalBytes, 1ull << 33);
    // This field was never changed by the test. Its return shows that the whole record was written
    // back, not just the changed counters.
    EXPECT_EQ(set->NextOther, 30000);
    EXPECT_EQ(msmsDeviceScan(firstJukebox(), nullptr)->Public.HeadUsageCount, 17u);
    // The same id shows that the drive was matched to its stored record and not entered as a new
    // one, which would also have lost the count of 17.
    EXPECT_EQ(msmsDeviceScan(firstJukebox(), nullptr)->Public.DeviceId, driveId);
}

}  // namespace
