// The restore manager in one process over a scratch catalog and disk
// cache: the list's statistics and statuses, the transfer lists, the state
// machine, the place choice, and whole restores of cached objects through
// the store table's restore operation (here one that writes real files),
// with their destinations, cancels and the console commands.
#include <gtest/gtest.h>

#include "service/rm/rm_test_env.h"

namespace {

// What the restore reports to its job is shown to the administrator by
// its text: each code has one, and one with a path names it.
TEST_F(Restore, EveryCodeItReportsHasItsText) {
    for (uint32_t code : {rmErrorScanNotListed, rmErrorStateNone, rmErrorStateInvalid, rmErrorCancelled,
                          rmErrorNotComplete, rmErrorNothingToTransfer, rmErrorNotInCache, rmErrorBadLocation,
                          rmErrorTapeNotAvailable, rmErrorNoTapeLocation, rmErrorNotAdded, rmErrorNoLocation,
                          rmStatusProgress, rmStatusBytes, rmStatusBytesTapesNeeded, rmStatusTimeLeft, rmStatusRate,
                          rmStatusCurrent, rmErrorTapesNeeded, rmErrorTapesArrived, rmStatusTapeNeeded}) {
        const std::u16string text = gseaErrorFormatStringGet(code);
        EXPECT_EQ(text.find(u"Undocumented"), std::u16string::npos) << std::hex << code;
        EXPECT_EQ(text.find(u"cannot be translated"), std::u16string::npos) << std::hex << code;
    }
    gseaInfoClear();
    gseaAttachText(KRgseaFileName, u"C:\\prot\\a.txt");
    const std::u16string shown =
        gseaInfoFormat(gseaErrorFormatStringGet(rmErrorNotAdded), rmErrorNotAdded, gseaThreadEASInfoGet());
    EXPECT_NE(shown.find(u"C:\\prot\\a.txt"), std::u16string::npos) << kr::toOs(shown);
    gseaInfoClear();
}

TEST_F(Restore, StatisticsReportProgressBytesAndAnEmptyList) {
    rol_->PolicySpec = spec_;
    for (int i = 0; i < 7; ++i) _rmroStatsUpdate(rol_, rmStatTotal);
    for (int i = 0; i < 3; ++i) _rmroStatsUpdate(rol_, rmStatCompleted);
    const Report* progress = lastStatus(rmStatusProgress);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->numbers.at(KRgseaPercentComplete), 42u);
    EXPECT_EQ(progress->numbers.at(KRgseaRestoreCounter), 3u);
    EXPECT_EQ(progress->numbers.at(KRgseaRestoreTotal), 7u);

    // Bytes count up to the current object's size and no further; the byte
    // percent stops at 99.
    _rmroStatsUpdate(rol_, rmStatBytes, 100);
    const std::u16string name = u"D:\\x";
    _rmroStatsUpdate(rol_, rmStatCurrent, 100, &name);
    ASSERT_NE(lastStatus(rmStatusCurrent), nullptr);
    EXPECT_EQ(lastStatus(rmStatusCurrent)->text, name);
    EXPECT_EQ(lastStatus(rmStatusCurrent)->numbers.at(KRgseaRestoreBytes), 100u);
    rmroBytesAdd(rol_, 60);
    rmroBytesAdd(rol_, 90);
    EXPECT_EQ(stats().CurrentTransferBytes, 100u);
    EXPECT_EQ(stats().BytesTransferred, 100u);
    EXPECT_EQ(stats().NetUtilBytes, 150u);
    __rmroRestoreXferRateUpdate(rol_);
    ASSERT_NE(lastStatus(rmStatusBytes), nullptr);
    EXPECT_EQ(lastStatus(rmStatusBytes)->numbers.at(KRgseaPercentComplete), 99u);
    EXPECT_EQ(lastStatus(rmStatusBytes)->numbers.at(KRgseaRestoreBytesTotal), 100u);
    EXPECT_NE(lastStatus(rmStatusRate), nullptr);
    // Tapes waited for turn the byte status into its tape form.
    rol_->NeededTapeList.push_back(3);
    __rmroRestoreXferRateUpdate(rol_);
    EXPECT_NE(lastStatus(rmStatusBytesTapesNeeded), nullptr);
    rol_->NeededTapeList.clear();

    // The last removal sets ROLEmpty, the next add clears it.
    EXPECT_TRUE(rol_->ROLEmpty.isSet());
    _rmroROLObjectStruct* o = _rmroROLAdd(rol_, 1, 2, {}, 0, true, nullptr, nullptr);
    EXPECT_FALSE(rol_->ROLEmpty.isSet());
    EXPECT_EQ(thrownBy([&] { _rmroROLAdd(rol_, 1, 2, {}, 0, true, nullptr, nullptr); }), rmErrorDuplicate);
    EXPECT_EQ(thrownBy([&] { _rmroROLRemove(rol_, o); }), rmErrorNotComplete);
    o->State = __rmroRestoreStateComplete;
    _rmroROLRemove(rol_, o);
    EXPECT_TRUE(rol_->ROLEmpty.isSet());
    o = _rmroROLAdd(rol_, 1, 2, {}, 0, true, nullptr, nullptr);
    EXPECT_FALSE(rol_->ROLEmpty.isSet());
    drop({o});
}

TEST_F(Restore, TheTapesARestoreWaitsForAreItsStatusesAndTheFirstTenComeAgainWhenOneArrives) {
    rol_->PolicySpec = spec_;
    static std::vector<uint32_t> deleted;
    deleted.clear();
    rmReportHooks.RunningDelete = [](KRtmTaskID, uint32_t code) { deleted.push_back(code); };
    auto tapeStatuses = [&] {
        std::lock_guard g(seen_.m);
        std::vector<uint64_t> out;
        for (const Report& r : seen_.statuses)
            if (r.code == rmStatusTapeNeeded) out.push_back(r.numbers.at(KRgseaTapeId) & 0xFFFF);  // a 2-byte field
        seen_.statuses.clear();
        return out;
    };
    auto errors = [&] {
        std::lock_guard g(seen_.m);
        std::vector<uint32_t> out;
        for (const Report& r : seen_.errors) out.push_back(r.code);
        seen_.errors.clear();
        return out;
    };
    auto range = [](uint64_t from, uint64_t to) {
        std::vector<uint64_t> out;
        for (uint64_t t = from; t <= to; ++t) out.push_back(t);
        return out;
    };
    for (uint16_t t = 1; t <= 12; ++t) rmtrNeededTapeAdd(rol_, t);
    rmtrNeededTapeAdd(rol_, 5);  // waited for already
    EXPECT_EQ(tapeStatuses(), range(1, 12));
    EXPECT_EQ(errors(), (std::vector<uint32_t>{rmErrorTapesNeeded}));
    EXPECT_EQ(deleted, (std::vector<uint32_t>{rmStatusBytes}));

    deleted.clear();
    rmtrNeededTapeRemove(rol_, 99);  // never waited for
    EXPECT_TRUE(deleted.empty());
    rmtrNeededTapeRemove(rol_, 1);
    EXPECT_EQ(tapeStatuses(), range(2, 11));
    EXPECT_EQ(deleted, (std::vector<uint32_t>{rmStatusTapeNeeded}));
    EXPECT_TRUE(errors().empty());

    for (uint16_t t = 2; t <= 12; ++t) rmtrNeededTapeRemove(rol_, t);
    EXPECT_TRUE(rol_->NeededTapeList.empty());
    EXPECT_EQ(errors(), (std::vector<uint32_t>{rmErrorTapesArrived}));
    EXPECT_EQ(deleted.back(), rmStatusBytesTapesNeeded);
    tapeStatuses();
    // Once none is waited for, a new one starts the wait again.
    rmtrNeededTapeAdd(rol_, 40);
    EXPECT_EQ(errors(), (std::vector<uint32_t>{rmErrorTapesNeeded}));
    EXPECT_EQ(tapeStatuses(), range(40, 40));
}

TEST_F(Restore, TransferListsGiveCachedObjectsFirstAndTapeObjectsAfterTheScan) {
    EXPECT_EQ(thrownBy([&] { _rmroTransferListGet(rol_); }), rmErrorNothingToTransfer);
    _rmroROLObjectStruct* t = _rmroROLAdd(rol_, 1, 1, tape(vmStorageLocationOnlineTape, 1), 0, false, nullptr, nullptr);
    _rmroROLObjectStruct* c1 = _rmroROLAdd(rol_, 1, 2, {}, 0, true, nullptr, nullptr);
    _rmroROLObjectStruct* c2 = _rmroROLAdd(rol_, 1, 3, {}, 0, true, nullptr, nullptr);
    for (auto* o : {t, c1, c2}) _rmroTransferListAdd(rol_, o);
    rol_->bCacheScanRunning = true;
    EXPECT_EQ(_rmroTransferListGet(rol_), c1);
    EXPECT_EQ(_rmroTransferListGet(rol_), c2);
    EXPECT_EQ(thrownBy([&] { _rmroTransferListGet(rol_); }), rmErrorNothingToTransfer);
    rol_->bCacheScanRunning = false;
    EXPECT_EQ(_rmroTransferListGet(rol_), t);
    EXPECT_EQ(thrownBy([&] { _rmroTransferListGet(rol_); }), rmErrorNothingToTransfer);
    drop({t, c1, c2});
}

TEST_F(Restore, TheStateMachineMovesObjectsAndKeepsItsCounts) {
    rol_->TaskID = spec_->TaskParams.TaskID;
    rol_->PolicySpec = spec_;
    EXPECT_EQ(std::u16string(rmroStateTableFind(99)->StateName), u"None");

    // A cached object: None, New, Transfer (waiting on the list), Complete.
    _rmroROLObjectStruct* o = _rmroROLAdd(rol_, 1, 1, {}, 0, true, nullptr, nullptr);
    _rmroStatsUpdate(rol_, rmStatTotal);
    rmroStateNext(rol_, o, 0);
    EXPECT_EQ(o->State, __rmroRestoreStateTransfer);
    EXPECT_EQ(_rmroTransferListGet(rol_), o);
    rmroStateNext(rol_, o, 0);
    _rmroStatsStruct s = stats();
    EXPECT_EQ(s.StateNew, 0);
    EXPECT_EQ(s.StateTransfer, 0);
    EXPECT_EQ(s.StateDone, 0);
    EXPECT_EQ(s.ObjectsCompleted, 1);
    EXPECT_TRUE(rol_->ROLEmpty.isSet());
    EXPECT_TRUE(rol_->bAllObjects);
    EXPECT_NE(rmLog().find("State (OK): Transfer -> Complete"), std::string::npos);

    // A tape object ends in Tape Restore while tapes cannot be read, its
    // path reported.
    file(u"\\\\SRV\\C:\\t", "t");
    const __cmCatalogID id = idOf(u"\\\\SRV\\C:\\t");
    o = _rmroROLAdd(rol_, id.CatalogNumber, id.RecordNumber, tape(vmStorageLocationOnlineTape, 1), 0, false, nullptr,
                    nullptr);
    rmroStateNext(rol_, o, 0);
    ASSERT_EQ(errorCodes(), (std::vector<uint32_t>{rmErrorTapeNotAvailable}));
    EXPECT_EQ(seen_.errors[0].text, u"\\\\SRV\\C:\\t");
    EXPECT_FALSE(rol_->bAllObjects);
    EXPECT_EQ(stats().ObjectsCompleted, 2);
    EXPECT_EQ(stats().StateTapeRestore, 0);

    // Not in cache while in Tape Restore: Invalid, reported, completed.
    rol_->bAllObjects = true;
    o = _rmroROLAdd(rol_, 1, 5, {}, 0, false, nullptr, nullptr);
    o->State = __rmroRestoreStateTapeRestore;
    _rmroStatsUpdate(rol_, rmStatTapeIn);
    rmroStateNext(rol_, o, rmErrorNotInCache);
    EXPECT_EQ(errorCodes().back(), rmErrorStateInvalid);
    EXPECT_FALSE(rol_->bAllObjects);
    EXPECT_EQ(stats().ObjectsCompleted, 3);
    EXPECT_NE(rmLog().find("<><><><> ROM State Invalid <><><><>"), std::string::npos);

    // A cancelled object completes without counting.
    o = _rmroROLAdd(rol_, 1, 6, {}, 0, true, nullptr, nullptr);
    rmroStateNext(rol_, o, 0);
    ASSERT_EQ(_rmroTransferListGet(rol_), o);
    o->bCancelled = true;
    rmroStateNext(rol_, o, rmErrorCancelled);
    EXPECT_EQ(stats().ObjectsCompleted, 3);
    EXPECT_EQ(stats().ObjectsInROL, 0);
    EXPECT_NE(rmLog().find("State (CAN): Transfer -> Complete"), std::string::npos);
}

TEST_F(Restore, ThePlaceChoicePrefersCacheOnlineUnsuspectAndHigherTapes) {
    rmTapeOnlineCheck = [](uint16_t id) -> BOOLEAN { return id >= 10; };  // tapes 10 and up are on line
    const vmStorageLocation none{}, cache{vmStorageLocationDiskCache, 0, 5, 0, 0};
    struct Case {
        const char* what;
        bool tapeFirst;
        vmStorageLocation current, candidate;
        BOOLEAN better;
    };
    const std::vector<Case> cases = {
        {"anything beats nothing", false, none, cache, TRUE},
        {"nothing beats nothing", false, none, none, FALSE},
        {"cache stays before tape", false, cache, tape(vmStorageLocationOnlineTape, 10), FALSE},
        {"tape before disk", true, cache, tape(vmStorageLocationOnlineTape, 10), TRUE},
        {"cache beats tape", false, tape(vmStorageLocationOnlineTape, 10), cache, TRUE},
        {"higher on-line tape", false, tape(vmStorageLocationOnlineTape, 10), tape(vmStorageLocationOnlineTape, 11), TRUE},
        {"lower on-line tape", false, tape(vmStorageLocationOnlineTape, 11), tape(vmStorageLocationOnlineTape, 10), FALSE},
        {"unsuspect on-line beats suspect", false, tape(vmStorageLocationOnlineTape, 12, true),
         tape(vmStorageLocationOnlineTape, 11), TRUE},
        {"suspect never beats unsuspect", false, tape(vmStorageLocationOnlineTape, 11),
         tape(vmStorageLocationOnlineTape, 10, true), FALSE},
        {"on line beats off line", false, tape(vmStorageLocationOnlineTape, 3), tape(vmStorageLocationOnlineTape, 2) , FALSE},
        {"on-line tape beats off-site", false, tape(vmStorageLocationOffSiteTape, 3), tape(vmStorageLocationOnlineTape, 10), TRUE},
        {"off-site stays before off-line", false, tape(vmStorageLocationOffSiteTape, 12), tape(vmStorageLocationOnlineTape, 2), FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rmGlobals().bTapeBeforeDisk = c.tapeFirst;
        EXPECT_EQ(rmroLocationIsBetter(&c.current, c.candidate), c.better);
    }
}

TEST_F(Restore, CachedObjectsGoToTheirRedirectedOrOwnPaths) {
    file(u"\\\\SRV\\C:\\Data\\a.txt", "alpha");
    file(u"\\\\SRV\\C:\\Data\\sub\\b.txt", "bravo!");
    struct Case {
        const char16_t* redirection;
        uint32_t flags;
        std::set<std::u16string> destinations;
    };
    const std::vector<Case> cases = {
        {u"D:\\Restored", 0, {u"D:\\Restored\\a.txt", u"D:\\Restored\\b.txt"}},
        {u"D:\\Restored", 0x10, {u"D:\\Restored\\Data\\a.txt", u"D:\\Restored\\Data\\sub\\b.txt"}},
        {u"", 0, {u"C:\\Data\\a.txt", u"C:\\Data\\sub\\b.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.redirection) + " " + std::to_string(c.flags));
        seen_.sent.clear();
        seen_.completes.clear();
        redirect(c.redirection, c.flags);
        ASSERT_TRUE(run());
        std::set<std::u16string> files;
        for (const Sent& s : sent())
            if (s.kind == 0) files.insert(s.destination);
        EXPECT_EQ(files, c.destinations);
        for (const Sent& s : sent()) {
            if (s.kind != 0) continue;
            const bool isA = s.destination.ends_with(u"a.txt");
            EXPECT_EQ(s.size, isA ? 5u : 6u);
            // The store is given the object's own cache file.
            const __dcCacheSlot slot = slots_[isA ? u"\\\\SRV\\C:\\Data\\a.txt" : u"\\\\SRV\\C:\\Data\\sub\\b.txt"];
            KRsfStorePath expected = dcCacheSlotStorePathGet(slot, nullptr, nullptr);
            EXPECT_EQ(s.source, rmPathText(expected));
            sfspStorePathFree(expected);
        }
        EXPECT_EQ(seen_.completes, (std::vector<BOOLEAN>{TRUE}));
        EXPECT_EQ(stats().ObjectsInROL, 0);
        // A new restore task starts its list over.
        rmroTaskMemoryFree(memory());
        rmroTaskMemoryInit(memory());
        rol_ = memory()->ROLHandle;
    }
    EXPECT_EQ(completedTasks(3), 3);
    EXPECT_TRUE(errorCodes().empty());
}

TEST_F(Restore, WithoutTheStoreEachObjectPrintsItsRestoreLine) {
    const __dcCacheSlot slot = file(u"\\\\SRV\\C:\\Data\\a.txt", "alpha");
    rmGlobals().bUseFOT = false;
    redirect(u"D:\\R", 0);
    ASSERT_TRUE(run());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(seen_.completes.empty());
    KRsfStorePath cache = dcCacheSlotStorePathGet(slot, nullptr, nullptr);
    EXPECT_NE(rmLog().find("Restore " + kr::toOs(rmPathText(cache)) + " to D:\\R\\a.txt\n"), std::string::npos);
    sfspStorePathFree(cache);
    EXPECT_EQ(completedTasks(1), 1);
    EXPECT_TRUE(rol_->bAllObjects);
}

TEST_F(Restore, AnObjectWhoseCacheCopyWentEndsWithItsErrorReported) {
    file(u"\\\\SRV\\C:\\Data\\a.txt", "alpha");
    const __dcCacheSlot gone = file(u"\\\\SRV\\C:\\Data\\b.txt", "bravo");
    // When a.txt is sent, and the scan has listed b.txt, b.txt's slot is
    // purged behind the restore's back.
    seen_.onSend = [&](const Sent& s) {
        if (!s.destination.ends_with(u"a.txt")) return;
        for (int i = 0; i < 500 && rol_->bCacheScanRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dcCacheSlotPurge(gone, idOf(u"\\\\SRV\\C:\\Data\\b.txt"));
    };
    redirect(u"D:\\R", 0);
    ASSERT_TRUE(run());
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_EQ(errorCodes(), (std::vector<uint32_t>{rmErrorNoLocation}));
    EXPECT_EQ(seen_.errors[0].text, u"\\\\SRV\\C:\\Data\\b.txt");
    EXPECT_EQ(seen_.completes, (std::vector<BOOLEAN>{FALSE}));
    EXPECT_FALSE(rol_->bAllObjects);
}

// An object that cannot even be opened in the catalog when its turn comes
// (here: its record number made one the catalog does not have) ends with
// its error, and the cache phase still ends: the restore does not hang.
TEST_F(Restore, AnObjectThatCannotBeOpenedEndsWithItsErrorAndTheRestoreGoesOn) {
    file(u"\\\\SRV\\C:\\Data\\a.txt", "alpha");
    file(u"\\\\SRV\\C:\\Data\\b.txt", "bravo");
    const __cmCatalogID b = idOf(u"\\\\SRV\\C:\\Data\\b.txt");
    seen_.onSend = [&](const Sent& s) {
        if (!s.destination.ends_with(u"a.txt")) return;
        for (int i = 0; i < 500 && rol_->bCacheScanRunning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard g(rol_->ROLMutex);
        for (auto& [k, o] : rol_->ByCatalogID)
            if (o->CatalogID.CatalogNumber == b.CatalogNumber && o->CatalogID.RecordNumber == b.RecordNumber)
                o->CatalogID.RecordNumber = 0x7FFFFF00;
    };
    redirect(u"D:\\R", 0);
    ASSERT_TRUE(run());
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(errorCodes().size(), 1u);
    EXPECT_EQ(stats().ObjectsInROL, 0);
    EXPECT_EQ(seen_.completes, (std::vector<BOOLEAN>{FALSE}));
}

TEST_F(Restore, AScanThatFailsEndsTheRestoreAsFailedWithItsError) {
    file(u"\\\\SRV\\C:\\Data\\a.txt", "alpha");
    // The catalog has nothing of this server: the walk fails at its start.
    kr::u16copy(spec_->TaskParams.Parameters.U.restore.OriginalServer, 128, u"ELSEWHERE");
    ASSERT_TRUE(run());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(errorCodes().size(), 1u);
    EXPECT_EQ(seen_.completes, (std::vector<BOOLEAN>{FALSE}));
    EXPECT_FALSE(rol_->bAllObjects);
}

// The store sends objects while the transfer thread hands it the next
// ones, up to a window; an object keeps its read reservation (its cache
// file cannot change) until its send ends, its bytes count towards it, and
// a send that failed ends its object with the error reported.
TEST_F(Restore, SendsEndAfterTheirObjectsWereHandedOverWithinAWindow) {
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) file(kr::format(u"\\\\SRV\\C:\\Data\\f%02d", i).c_str(), "abcde");
    seen_.holdSends = true;
    auto held = [&] {
        std::lock_guard g(seen_.m);
        return seen_.held.size();
    };
    rmroRestoreProcessingStart(spec_);
    for (int i = 0; i < 500 && held() < size_t(rmrtSendWindow); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(held(), size_t(rmrtSendWindow));  // no more than the window
    EXPECT_EQ(stats().ObjectsCompleted, 0);
    // The first object handed over is still reserved for reading.
    _vmObjectHandle first = vmaoObjectOpenByID(idOf(u"\\\\SRV\\C:\\Data\\f00"));
    EXPECT_FALSE(vmaoReserve(first, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    // Bytes count towards the oldest send, up to its size.
    rmroBytesAdd(rol_, 1000);
    EXPECT_EQ(stats().BytesTransferred, 5u);

    // The sends end in turn; the fourth failed.
    constexpr uint32_t kFailed = 0x902F2512;
    int ended = 0;
    for (int i = 0; i < 1000 && !rol_->ProcessingDone.isSet(); ++i) {
        std::pair<sfRestoreDoneFunc, void*> end{};
        {
            std::lock_guard g(seen_.m);
            if (!seen_.held.empty()) {
                end = seen_.held.front();
                seen_.held.pop_front();
            }
        }
        if (!end.first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        end.first(end.second, ++ended == 4 ? kFailed : 0, nullptr);
    }
    ASSERT_TRUE(rol_->ProcessingDone.isSet());
    EXPECT_EQ(ended, kFiles);
    EXPECT_EQ(errorCodes(), (std::vector<uint32_t>{kFailed}));
    EXPECT_EQ(stats().ObjectsCompleted, kFiles);
    EXPECT_EQ(stats().ObjectsInROL, 0);
    EXPECT_FALSE(rol_->bAllObjects);
    EXPECT_EQ(seen_.completes, (std::vector<BOOLEAN>{FALSE}));  // after every send had ended
    EXPECT_TRUE(vmaoReserve(first, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    vmaoRelease(first);
    vmaoObjectClose(first);
}

TEST_F(Restore, ACancelCompletesTheListedObjectsWithoutCountingThem) {
    for (int i = 0; i < 20; ++i) file(kr::format(u"\\\\SRV\\C:\\Data\\f%02d", i).c_str(), "x");
    // The first send cancels the restore; the rest stay on the list.
    seen_.onSend = [&](const Sent&) {
        if (!std::atomic_ref<BOOLEAN>(memory()->ScanCancelInProgress).load()) {
            std::thread([this] { rmroRestoreCancel(spec_); }).detach();
            for (int i = 0; i < 400 && !std::atomic_ref<BOOLEAN>(memory()->ScanCancelInProgress).load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    ASSERT_TRUE(run());
    for (int i = 0; i < 400 && !std::atomic_ref<BOOLEAN>(memory()->vmScanCancelled).load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::atomic_ref<BOOLEAN>(memory()->vmScanCancelled).load());
    // Only what was sent counts as completed.
    EXPECT_LT(sent().size(), 20u);
    EXPECT_EQ(stats().ObjectsInROL, 0);
    EXPECT_EQ(stats().ObjectsCompleted, int32_t(sent().size()));
    EXPECT_FALSE(rol_->bAllObjects);
    EXPECT_EQ(seen_.taskCompleted, 0);
    EXPECT_NE(rmLog().find("Restore cancelled: "), std::string::npos);
}

TEST_F(Restore, TheCommandsShowScansAListAndTheControls) {
    using Args = std::map<std::u16string, cpStandInValue>;
    auto run = [](const char16_t* command, const Args& args) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { cpStandInRun(command, args); }), 0u);
        return capture.text();
    };
    std::string out = run(u"rm\\Global", {});
    for (const char* line : {"ROLList Init 1000 Inc 1000 Max -1 TapeObj 7000\n", "Reserve Timeout: 1 minutes\n",
                             "Use FOT: YES\n", "Tape before disk: NO\n", "Update cache slot mode time: TRUE\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    out = run(u"rm\\Global", {{u"Control", u"usefot"}, {u"Value", u"y"}});
    EXPECT_NE(out.find("Use FOT: YES\n"), std::string::npos);
    out = run(u"rm\\Global", {{u"Control", u"UseFOT"}, {u"Value", u"true"}});
    EXPECT_NE(out.find("Use FOT: NO\n"), std::string::npos);
    out = run(u"rm\\Global", {{u"Control", u"TapeObjLimit"}, {u"Value", u"5"}});
    EXPECT_NE(out.find(" *** Control TapeObjLimit is unknown ***\n"), std::string::npos);
    out = run(u"rm\\Global", {{u"Control", u"ROLTapeObjLimit"}, {u"Value", u"5"}});
    EXPECT_NE(out.find("TapeObj 5\n"), std::string::npos);

    EXPECT_NE(run(u"rm\\ScanInfoDump", {}).find("0 scans in list\n"), std::string::npos);
    // A live list is dumped; any other number is refused, never read.
    out = run(u"rm\\ROLHandleDump", {{u"ROLHandle", static_cast<void*>(rol_)}});
    EXPECT_NE(out.find("    Cache scan NOT running\n"), std::string::npos);
    EXPECT_NE(out.find("    All completed transfer successful\n"), std::string::npos);
    out = run(u"rm\\ROLHandleDump", {{u"ROLHandle", uint64_t(1234)}});
    EXPECT_EQ(out.find("Cache transfer head"), std::string::npos) << out;
}

}  // namespace
