// Restores from tape in one process: the object's tape request to media
// services (a double that keeps the requests), the read engine's calls
// played by the test, the recovery that marks a failed copy suspect, and
// the tapes a restore waits for; the HSM restore list.
#include "service/rm/rmtr_test_env.h"
#include "tests/support/commands.h"

namespace {

// What the console's vm\ScanNextSL prints for each storage location of
// the object's instance 100, one after the other.
std::string consoleLocations(const char16_t* path) {
    using krtest::CommandRunner;
    void* scan = reinterpret_cast<void*>(
        CommandRunner::run(u"vm/ScanObjectOpen", {{u"Path", std::u16string(path)}, {u"InstanceStamp", uint64_t(100)}}));
    EXPECT_NE(scan, nullptr);
    if (!scan) return "";
    CommandRunner::run(u"vm/ScanObjectDataGet", {{u"ScanHandle", scan}});
    std::string all;
    for (int i = 0; i < 10 && all.find("No more locations") == std::string::npos; ++i)
        all += CommandRunner::output(u"vm/ScanNextSL", {{u"ScanHandle", scan}});
    CommandRunner::run(u"vm/ScanClose", {{u"ScanHandle", scan}});
    return all;
}

}  // namespace

TEST_F(TapeRestore, AFailedReadMarksTheCopySuspectAndTheNextTapeIsReadWithTheHeaderInTwoPieces) {
    const __cmCatalogID id = onTapes(u"\\\\SRV\\C:\\two", {5, 6});
    HsmResult result;
    _rmroROLObjectStruct* o = hsmObject(id, 6, &result);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].request.FileStamp.Tape, 6);
    EXPECT_EQ(queued[0].request.Operation, uint32_t(mssMigrationOperationHSMRestore));
    EXPECT_EQ(queued[0].request.InstanceStamp, 100u);

    // The read of tape 6 fails: it is marked suspect and tape 5 is asked for.
    queued[0].request.CompFunc(&queued[0].request, kTapeUnavailable);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].request.FileStamp.Tape, 5);
    EXPECT_EQ(suspectFlags(id, 6), vmLocationSuspect);
    EXPECT_EQ(suspectFlags(id, 5), 0);
    const std::string shown = consoleLocations(u"\\\\SRV\\C:\\two");
    EXPECT_NE(shown.find("Flags:1\nTape: 6  "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Flags:0\nTape: 5  "), std::string::npos) << shown;
    EXPECT_EQ(result.calls, 0);

    // The header split over two pieces: no slot before it is whole.
    const std::vector<uint8_t> h = header(id);
    std::vector<uint8_t> rest(h.begin() + 10, h.end());
    const std::string data = "hello";
    rest.insert(rest.end(), data.begin(), data.end());
    msObjectData d{};
    uint32_t status = 0;
    EXPECT_EQ(piece(queued[1], d, h.data(), 10, &status), 2u);
    EXPECT_FALSE(o->bNewCacheLocation);
    EXPECT_EQ(packaged_.opened, 0);
    EXPECT_EQ(piece(queued[1], d, rest.data(), uint32_t(rest.size()), &status), 2u);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(o->bNewCacheLocation);
    EXPECT_EQ(packaged_.opened, 1);
    EXPECT_EQ(packaged_.bytes, data);
    // The engine's end of the object's data closes the store's file.
    status = 0x90092719;
    EXPECT_EQ(piece(queued[1], d, nullptr, 0, &status), 5u);
    EXPECT_EQ(packaged_.closed, 1);
    EXPECT_FALSE(packaged_.openedAs.empty());
    EXPECT_EQ(packaged_.closedAs, packaged_.openedAs);
    queued[1].request.CompFunc(&queued[1].request, 0);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, 0u);
    EXPECT_NE(result.slot, 0u);
    EXPECT_TRUE(errorCodes().empty());
}

TEST_F(TapeRestore, AnObjectWhoseOnlyTapeIsUnavailableEndsWithNoMoreLocations) {
    const __cmCatalogID id = onTapes(u"\\\\SRV\\C:\\one", {9});
    HsmResult result;
    hsmObject(id, 9, &result);
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, rmErrorTapeNotAvailable);
    ASSERT_EQ(errorCodes(), (std::vector<uint32_t>{rmErrorTapeNotAvailable}));
    EXPECT_EQ(seen_.errors[0].text, u"\\\\SRV\\C:\\one");
    EXPECT_NE(rmLog().find("NoMoreLocations for"), std::string::npos);
    EXPECT_TRUE(rol_->ROLEmpty.isSet());
}

TEST_F(TapeRestore, ARecoveryThatFailsOtherwiseStillEndsTheObjectWithItsCode) {
    const __cmCatalogID id = onTapes(u"\\\\SRV\\C:\\stuck", {5, 6});
    HsmResult result;
    hsmObject(id, 6, &result);
    ASSERT_EQ(queued.size(), 1u);
    queueThrows = 0x90092745;  // media services shutting down
    queued[0].request.CompFunc(&queued[0].request, kTapeUnavailable);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, 0x90092745u);
    EXPECT_EQ(errorCodes(), (std::vector<uint32_t>{0x90092745u}));
    EXPECT_TRUE(rol_->ROLEmpty.isSet());
}

TEST_F(TapeRestore, TheSuspectMarkingWaitsNoLongerThanTheShutdownAndTheNextCopyIsTried) {
    const __cmCatalogID id = onTapes(u"\\\\SRV\\C:\\busy", {5, 6});
    HsmResult result;
    _rmroROLObjectStruct* o = hsmObject(id, 6, &result);
    ASSERT_EQ(queued.size(), 1u);
    // A holder keeps the object while the service stops.
    _vmObjectHandle holder = vmaoObjectOpenByID(id);
    open_.push_back(holder);
    ASSERT_TRUE(vmaoReserve(holder, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    rol_->bShutdown = true;
    queued[0].request.CompFunc(&queued[0].request, kTapeUnavailable);
    rol_->bShutdown = false;
    vmaoRelease(holder);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].request.FileStamp.Tape, 5);
    EXPECT_EQ(suspectFlags(id, 6), 0);
    EXPECT_NE(rmLog().find("TapeErrorRecovery Reserve Timeout"), std::string::npos);
    queued[1].request.CompFunc(&queued[1].request, msqErrorRequestRemoved);
    EXPECT_EQ(result.calls, 1);
    (void)o;
}

// ---- HSM restores: the list that joins requests and keeps results ------------------------------------

TEST_F(HsmRestore, TwoRequestsMakeOneTapeRequestAndTheSecondCallbackReplacesTheFirst) {
    const __cmCatalogID id = onTapes(u"\\\\SRV\\C:\\joined", {5});
    HsmResult first, second;
    void* a = ask(id, &first);
    void* b = ask(id, &second);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    ASSERT_EQ(queued.size(), 1u);
    readBack(queued[0], id);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.status, 0u);
    EXPECT_NE(second.slot, 0u);
    EXPECT_TRUE(rol_->ROLEmpty.isSet());
}

TEST_F(HsmRestore, AKeptResultAnswersALaterRequestAtOnceFailedOrNot) {
    const __cmCatalogID done = onTapes(u"\\\\SRV\\C:\\kept", {5});
    const __cmCatalogID failed = onTapes(u"\\\\SRV\\C:\\lost", {9});
    // Nobody waits: the results are kept.
    EXPECT_NE(ask(done, nullptr), nullptr);
    ASSERT_EQ(queued.size(), 1u);
    readBack(queued[0], done);
    ask(failed, nullptr);  // tape 9 cannot be had: it ends at once
    EXPECT_EQ(queued.size(), 1u);
    HsmResult a, b;
    EXPECT_EQ(ask(done, &a), nullptr);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.status, 0u);
    EXPECT_NE(a.slot, 0u);
    EXPECT_EQ(dcCacheSlotTypeGet(a.slot), dcRestoreSlot);
    // A failed one too (slot 0): its caller is not left waiting.
    EXPECT_EQ(ask(failed, &b), nullptr);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.status, rmErrorTapeNotAvailable);
    EXPECT_EQ(b.slot, 0u);
    // Claimed, the entry is gone: the next request reads the tape again.
    HsmResult c;
    EXPECT_NE(ask(done, &c), nullptr);
    EXPECT_EQ(queued.size(), 2u);
    EXPECT_EQ(c.calls, 0);
    queued[1].request.CompFunc(&queued[1].request, msqErrorRequestRemoved);
}

TEST_F(HsmRestore, AnUnclaimedResultGivesItsSlotBackWhenTheTaskStops) {
    const __cmCatalogID id = onTapes(u"\\\\SRV\\C:\\left", {5});
    auto* o = static_cast<_rmroROLObjectStruct*>(ask(id, nullptr));
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(queued.size(), 1u);
    readBack(queued[0], id);
    const uint32_t slot = o->CacheLocation.Value1;  // the record stays in the pool
    ASSERT_NE(slot, 0u);
    EXPECT_TRUE(dcCacheSlotOwnerGet(slot, nullptr));
    rmroHSMRestoreListFlush(rol_);
    EXPECT_FALSE(dcCacheSlotOwnerGet(slot, nullptr));
    // Nothing is kept: a request with a callback starts a new read.
    HsmResult r;
    EXPECT_NE(ask(id, &r), nullptr);
    EXPECT_EQ(r.calls, 0);
    queued[1].request.CompFunc(&queued[1].request, msqErrorRequestRemoved);
}

// The object layer asks for the latest instance, which for a changed
// object is the one in memory with its cache slot. (An instance the
// object does not have is refused, and its scan closed once.)
TEST_F(HsmRestore, ACachedObjectOnlyGetsANewModificationTime) {
    const __dcCacheSlot slot = file(u"\\\\SRV\\C:\\cached", "data");
    const __cmCatalogID id = idOf(u"\\\\SRV\\C:\\cached");
    HsmResult r;
    EXPECT_EQ(thrownBy([&] { ask(id, &r); }), vmErrorNothingToShow);
    EXPECT_EQ(rmroHSMRestore(&spec_->TaskParams.TaskID, id.CatalogNumber, id.RecordNumber, cmStampLatest, &r, hsmDone),
              nullptr);
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(r.calls, 0);
    char line[64];
    std::snprintf(line, sizeof line, "rmroHSMRestore: updated CS %x", slot);
    EXPECT_NE(rmLog().find(line), std::string::npos) << rmLog();
}
