// The Holdfast store's play of dynamic entries through the common play
// (store slot 21), over a scratch catalog and disk cache: a file's life
// from its create to its close as a Holdfast object with its cache file
// and properties, creates of existing and superseded files, an entry that
// waits for its reservation, paged writes at and past the end, set
// information on a closed cache file, compression of a folder, orphans,
// unknown control codes and refused stream names.
#include "service/store/hx/hxplay_test_env.h"

namespace {


TEST_F(HxPlay, AFileBecomesAnObjectWithItsCacheFileAndProperties) {
    const uint64_t written = nt::fileTimeFromUnix(1700000000, 0);
    playAll({J::create(kID, u"C:\\d\\a.txt", 2), J::write(kID, 0, "hello world"),
             J::write(kID, 20, "XY"),              // sequential: extends with a hole
             J::write(kID, 22, "PP", 0x2),         // paged at the end: nothing
             J::write(kID, 40, "QQ", 0x2),         // paged beyond it: skipped
             J::write(kID, 21, "ZZZ", 0x40),       // paged across the end: cut there
             J::setInfo(kID, nt::FileBasicInformation, J::basic(written) + J::text(u"C:\\d\\a.txt"))});
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, kID);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->OFTState & hxdsOFTWriteAccess);
    playAll({J::cleanup(kID), J::close(kID)});
    EXPECT_EQ(scOFTEntryByID(spec_, kID), nullptr);
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\d\\a.txt"), nullptr);

    const Stored s = stored(u"\\\\SRV\\C:\\d\\a.txt");
    EXPECT_EQ(s.Data, "hello world" + std::string(9, '\0') + "XZ");
    EXPECT_EQ(s.Mode, 0600u);  // the cache is the service's own: no one else reads it
    EXPECT_EQ(s.Properties.DefaultStreamSize, 22);
    EXPECT_EQ(s.Properties.Attributes, 0x20u);
    EXPECT_EQ(uint64_t(s.Properties.LastWrittenTime.dwHighDateTime) << 32 | s.Properties.LastWrittenTime.dwLowDateTime,
              written);
    // The times and the closing cleanup are transaction-safe points.
    EXPECT_GE(transactionSafePoints(), 2u);
}

TEST_F(HxPlay, CreatesOfExistingSupersededAndOverwrittenFiles) {
    struct Case {
        const char* name;
        uint32_t outcome;
        uint32_t disposition;
        const char* written;  // after the create
        int64_t size;         // of the object after the create, its cleanup and close
        uint32_t attributes;
        bool keepsData;
    } cases[] = {
        {"an existing file opened", 1, nt::FILE_OPEN_IF, "", 5, 0x20, true},
        {"superseded", 0, nt::FILE_OPEN_IF, "", 0, 0x21, false},
        {"overwritten", 3, nt::FILE_OPEN_IF, "", 0, 0x21, false},
        // An open with O_TRUNC of a file the store holds: the create
        // started the contents again, and its first write needs a cache
        // file that is not there yet.
        {"overwritten and written", 3, nt::FILE_OVERWRITE, "newer", 5, 0x21, false},
        {"superseded and written", 0, nt::FILE_SUPERSEDE, "newer", 5, 0x21, false},
    };
    uint32_t id = kID;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = u"C:\\e\\" + kr::fromOs(c.name);
        const std::u16string object = u"\\\\SRV\\" + name;
        playAll({J::create(++id, name, 2), J::write(id, 0, "older"), J::cleanup(id), J::close(id)});
        ASSERT_EQ(stored(object.c_str()).Data, "older");

        playAll({J::create(++id, name, c.outcome, nt::FILE_NON_DIRECTORY_FILE, c.disposition, 0x1, "SD!")});
        __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, id);
        ASSERT_NE(e, nullptr);
        // Only a create that replaced the contents reserves the object.
        EXPECT_EQ((e->OFTState & ssscOFTReservedForPlay) != 0, !c.keepsData);
        EXPECT_EQ(e->ReferenceCount, 1);
        EXPECT_EQ(e->OpenWriteCount, 1);
        if (*c.written) playAll({J::write(id, 0, c.written)});
        playAll({J::cleanup(id), J::close(id)});
        const Stored s = stored(object.c_str());
        EXPECT_EQ(s.Properties.DefaultStreamSize, c.size);
        EXPECT_EQ(s.Security, c.keepsData ? "" : "SD!");
        EXPECT_EQ(s.Properties.Attributes, c.attributes);
        EXPECT_EQ(s.Data, c.keepsData ? "older" : c.written);
    }
}

TEST_F(HxPlay, ACreateWaitsForItsReservationAndCountsOnce) {
    _vmObjectHandle other = open(u"\\\\SRV\\C:\\w.txt");
    ASSERT_TRUE(vmaoReserve(other, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    const J::Entry create = J::create(kID, u"C:\\w.txt", 2);
    EXPECT_FALSE(play(create));
    EXPECT_FALSE(play(create));  // offered again: nothing counted twice
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, kID);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ReferenceCount, 1);
    EXPECT_EQ(e->OpenWriteCount, 1);
    EXPECT_EQ(e->VMReferenceCount, 1);
    EXPECT_TRUE(e->OFTState & hxdsOFTCounted);
    vmaoRelease(other);  // granted to the entry
    EXPECT_TRUE(play(create));
    EXPECT_EQ(e->ReferenceCount, 1);
    EXPECT_EQ(e->OpenWriteCount, 1);
    EXPECT_FALSE(e->OFTState & hxdsOFTCounted);
    playAll({J::write(kID, 0, "w"), J::cleanup(kID), J::close(kID)});
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\w.txt").Data, "w");
}

// Sequential writes that the play hands over as one run: the cache file
// holds the bytes the writes give it one by one; a run whose object is
// reserved by another user writes nothing until the reservation comes.
TEST_F(HxPlay, ARunOfWritesEndsAsItsWritesOneByOne) {
    struct Case {
        const char* name;
        std::vector<J::Entry> run;
        std::string expected;  // after "0123456789" at 0
        uint32_t thrown = 0;
    };
    const std::string kb(4096, 'k');
    const Case cases[] = {
        {"sequential writes", {J::write(kID, 8, "ab"), J::write(kID, 10, "cde"), J::write(kID, 13, kb)},
         "01234567abcde" + kb},
        // A paged write is cut at the end of file: past it, nothing.
        {"with a paged write", {J::write(kID, 8, "ab"), J::write(kID, 10, "cd", 0x40)}, "01234567ab"},
        {"writes that are not adjacent", {J::write(kID, 8, "ab"), J::write(kID, 11, "cd")}, "0123456789",
         hxdsErrorEntry},
    };
    ASSERT_NE(hxdsHandlersGet()->WriteRunProcess, nullptr);
    auto runPlay = [&](const std::vector<J::Entry>& run) {
        std::vector<jmEntryView> views;
        for (const J::Entry& e : run) views.push_back(e.view());
        return scdmJournalWriteRunPlay(spec_, views.data(), uint32_t(views.size()), nullptr);
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = u"C:\\run\\" + kr::u16(std::to_string(++n));
        playAll({J::create(kID, name, 2), J::write(kID, 0, "0123456789")});
        uint32_t played = 0;
        EXPECT_EQ(thrownBy([&] { played = runPlay(c.run); }), c.thrown);
        if (!c.thrown) {
            EXPECT_EQ(played, c.run.size());
        }
        playAll({J::cleanup(kID), J::close(kID)});
        const Stored s = stored((u"\\\\SRV\\" + name).c_str());
        EXPECT_TRUE(s.Data == c.expected);
        EXPECT_EQ(s.Properties.DefaultStreamSize, int64_t(c.expected.size()));
    }

    // An existing file opened reserves nothing; its run waits for the
    // reservation another user holds, and is played whole once granted.
    playAll({J::create(kID, u"C:\\run\\held", 2), J::write(kID, 0, "old"), J::cleanup(kID), J::close(kID)});
    _vmObjectHandle other = open(u"\\\\SRV\\C:\\run\\held");
    ASSERT_TRUE(vmaoReserve(other, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    playAll({J::create(kID, u"C:\\run\\held", 1)});
    const std::vector<J::Entry> run = {J::write(kID, 3, "new"), J::write(kID, 6, "er")};
    EXPECT_EQ(runPlay(run), 0u);
    EXPECT_EQ(runPlay(run), 0u);  // offered again: still waiting
    vmaoRelease(other);
    EXPECT_EQ(runPlay(run), 2u);
    playAll({J::cleanup(kID), J::close(kID)});
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\run\\held").Data, "oldnewer");

    // A file that is not open: the task restarts, as for one write.
    EXPECT_EQ(thrownBy([&] { runPlay({J::write(0x80000049, 0, "a"), J::write(0x80000049, 1, "b")}); }),
              hxdsErrorOrphanWrite);
}

TEST_F(HxPlay, DeletesAtTheLastCleanupByRequestAndBySynchronization) {
    const auto deleted = [&](const char16_t* path) {
        _vmObjectHandle h = open(path, vmObjectTypeUnknown);
        bool gone = false;
        {
            std::lock_guard lock(h->Object->Mutex);
            vm::currentInstanceValidate(h->Object);
            gone = h->Object->CurrentInstance.IsDeleted != 0;
        }
        vmaoObjectClose(h);
        open_.pop_back();
        return gone;
    };
    // Deleted by the source when it closed it; a delete-on-close open.
    playAll({J::create(kID, u"C:\\x.txt", 2), J::write(kID, 0, "x"), J::cleanup(kID, jmContextMarked),
             J::close(kID)});
    EXPECT_TRUE(deleted(u"\\\\SRV\\C:\\x.txt"));
    playAll({J::create(kID + 1, u"C:\\y.txt", 2, nt::FILE_NON_DIRECTORY_FILE | nt::FILE_DELETE_ON_CLOSE),
             J::write(kID + 1, 0, "y"), J::cleanup(kID + 1), J::close(kID + 1)});
    EXPECT_TRUE(deleted(u"\\\\SRV\\C:\\y.txt"));
    // A delete request for a file not open: the entry made for it goes.
    playAll({J::create(kID + 2, u"C:\\z.txt", 2), J::write(kID + 2, 0, "z"), J::cleanup(kID + 2), J::close(kID + 2)});
    EXPECT_FALSE(deleted(u"\\\\SRV\\C:\\z.txt"));
    playAll({J::make(jmEntryTypeDeleteRequest, jmRequestEntryData(1, u"C:\\z.txt"))});
    EXPECT_TRUE(deleted(u"\\\\SRV\\C:\\z.txt"));
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\z.txt"), nullptr);
    // The synchronization's delete of an object it never opened.
    playAll({J::create(kID + 3, u"C:\\s.txt", 2), J::cleanup(kID + 3), J::close(kID + 3)});
    scssSyncEntry del{};
    del.FileID = 7;
    del.EntryTime = 1;
    del.Name = u"C:\\s.txt";
    BOOLEAN done = FALSE;
    ASSERT_EQ(thrownBy([&] { done = _hxssObjectDeleteProcess(spec_, &del); }), 0u);
    EXPECT_TRUE(done);
    EXPECT_TRUE(deleted(u"\\\\SRV\\C:\\s.txt"));
    EXPECT_EQ(scOFTEntryByID(spec_, 7), nullptr);
}

TEST_F(HxPlay, ARenameMovesTheObjectWithItsOpenCacheFile) {
    const auto deleted = [&](const char16_t* path) {
        _vmObjectHandle h = open(path, vmObjectTypeUnknown);
        std::lock_guard lock(h->Object->Mutex);
        vm::currentInstanceValidate(h->Object);
        return h->Object->CurrentInstance.IsDeleted != 0;
    };
    playAll({J::create(kID, u"C:\\r\\old.txt", 2), J::write(kID, 0, "first "),
             J::setInfo(kID, nt::FileRenameInformation, J::text(u"C:\\r\\old.txt") + J::text(u"C:\\r\\new.txt")),
             J::write(kID, 6, "second")});
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, kID);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::u16string(e->FileName->Name), u"C:\\r\\new.txt");
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\r\\old.txt"), nullptr);
    playAll({J::cleanup(kID), J::close(kID)});
    const Stored s = stored(u"\\\\SRV\\C:\\r\\new.txt");
    EXPECT_EQ(s.Data, "first second");
    EXPECT_EQ(s.Properties.DefaultStreamSize, 12);
    EXPECT_TRUE(deleted(u"\\\\SRV\\C:\\r\\old.txt"));
    // A rename over a name the play had closed: that object is replaced.
    playAll({J::create(kID + 1, u"C:\\r\\b.txt", 2), J::write(kID + 1, 0, "bee"),
             J::setInfo(kID + 1, nt::FileRenameInformation, J::text(u"C:\\r\\b.txt") + J::text(u"C:\\r\\new.txt")),
             J::cleanup(kID + 1), J::close(kID + 1)});
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\r\\new.txt").Data, "bee");
    EXPECT_TRUE(deleted(u"\\\\SRV\\C:\\r\\b.txt"));
    // Out of the task's rules (C:\r and below): the object is deleted under
    // its old name and the entry goes.
    KRoqRuleArray array = static_cast<KRoqRuleArray>(pimCalloc(1, sizeof(KRoqRuleArrayStruct)));
    array->nRules = 1;
    array->RuleArray[0] = oqRuleCreate(u"C:\\r\\*", oqRuleSubdirectories);
    KRoqRuleset rules = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
    rules->nRuleArrays = 1;
    rules->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(1, sizeof(KRoqRuleArray)));
    rules->ppRuleArrays[0] = array;
    spec_->QualHandle = oqQualHandleCreate(rules, FALSE);
    oqRulesetFree(rules, FALSE);
    playAll({J::create(kID + 2, u"C:\\r\\c.txt", 2), J::write(kID + 2, 0, "c"),
             J::setInfo(kID + 2, nt::FileRenameInformation, J::text(u"C:\\r\\c.txt") + J::text(u"C:\\out\\c.txt"))});
    EXPECT_EQ(scOFTEntryByID(spec_, kID + 2), nullptr);
    EXPECT_TRUE(deleted(u"\\\\SRV\\C:\\r\\c.txt"));
    oqQualHandleFree(spec_->QualHandle);
    spec_->QualHandle = nullptr;
}

TEST_F(HxPlay, SetInformationReopensAClosedCacheFile) {
    playAll({J::create(kID, u"C:\\s.txt", 2), J::write(kID, 0, "0123456789")});
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, kID);
    ASSERT_NE(e, nullptr);
    // The cache file was closed early (its data moved): the next entry
    // opens it again, open-if, instead of reporting it closed.
    nt::close(e->DynamicFileHandle);
    e->DynamicFileHandle = nullptr;
    e->OFTState |= ssscOFTHoldfastDynamicClosed;
    playAll({J::setInfo(kID, nt::FileEndOfFileInformation, J::u64(4))});
    EXPECT_NE(e->DynamicFileHandle, nullptr);
    EXPECT_FALSE(e->OFTState & ssscOFTHoldfastDynamicClosed);
    playAll({J::cleanup(kID), J::close(kID)});
    const Stored s = stored(u"\\\\SRV\\C:\\s.txt");
    EXPECT_EQ(s.Data, "0123");
    EXPECT_EQ(s.Properties.DefaultStreamSize, 4);
}

TEST_F(HxPlay, CompressionOfAFolderChangesOnlyItsAttributes) {
    playAll({J::create(kID, u"C:\\f", 2, nt::FILE_DIRECTORY_FILE, nt::FILE_OPEN_IF, 0x10),
             J::fsctl(kID, 0x9C040, std::string("\x01\x00", 2))});
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, kID);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DynamicFileHandle, nullptr);
    EXPECT_EQ(e->SecondName, nullptr);  // no cache file was asked for
    playAll({J::cleanup(kID), J::close(kID)});
    const Stored s = stored(u"\\\\SRV\\C:\\f");
    EXPECT_EQ(s.Properties.Attributes & 0x810u, 0x810u);
    EXPECT_FALSE(s.HasCache);
}

TEST_F(HxPlay, OrphansUnknownControlCodesAndStreamNames) {
    // Entries of a file the table does not hold: with OrphanIORestart the
    // task restarts, without it they are skipped.
    struct Case {
        const char* name;
        J::Entry entry;
        uint32_t code;
    } orphans[] = {
        {"write", J::write(0x80000077, 0, "x"), hxdsErrorOrphanWrite},
        {"set information", J::setInfo(0x80000077, nt::FileEndOfFileInformation, J::u64(1)), hxdsErrorOrphanSetInfo},
        {"flush", J::op(0x80000077, 9, {}, ""), hxdsErrorOrphanFlush},
        {"control", J::fsctl(0x80000077, 0x900C4, ""), hxdsErrorOrphanFsCtrl},
    };
    for (const Case& c : orphans) {
        SCOPED_TRACE(c.name);
        piiProfileStringWrite(u"HX File Store", u"OrphanIORestart", u"1");
        EXPECT_EQ(failure(c.entry), c.code);
        piiProfileStringWrite(u"HX File Store", u"OrphanIORestart", u"0");
        EXPECT_TRUE(play(c.entry));
    }

    // A control code the store does not apply changes nothing; set zero
    // data writes zeros.
    playAll({J::create(kID, u"C:\\c.txt", 2), J::write(kID, 0, "abc"), J::fsctl(kID, 0x90028, "zzzz"),
             J::fsctl(kID, 0x980C8, J::u64(1) + J::u64(2)), J::cleanup(kID), J::close(kID)});
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\c.txt").Data, std::string("a\0c", 3));

    // A stream name that would leave the object's cache file.
    EXPECT_EQ(failure(J::create(0x80000010, u"C:\\c.txt:user.x/../y", 1)), hxdsErrorCacheFile);
    EXPECT_EQ(failure(J::create(0x80000011, u"C:\\c.txt::$DATA", 1)), hxdsErrorCacheFile);
    EXPECT_EQ(failure(J::create(0x80000012, u"C:\\c.txt:system.posix_acl_access", 1)), hxdsErrorCacheFile);
    EXPECT_EQ(scOFTEntryByID(spec_, 0x80000010), nullptr);
}

TEST_F(HxPlay, ANamedStreamIsTheCacheFilesStream) {
    constexpr uint32_t kStream = 0x80000002;
    playAll({J::create(kID, u"C:\\t.txt", 2), J::write(kID, 0, "data"), J::create(kStream, u"C:\\t.txt:user.s", 2),
             J::write(kStream, 0, "stream")});
    __ssscOpenFileTableEntry file = scOFTEntryByID(spec_, kID);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->SecondName, nullptr);
    const std::u16string streamPath = std::u16string(file->SecondName) + u":user.s";
    playAll({J::cleanup(kStream), J::close(kStream)});
    nt::File* h = nullptr;
    nt::IoStatus io;
    ASSERT_EQ(nt::createFile(&h, 0x80000000, streamPath, nullptr, 0, 7, nt::FILE_OPEN, 0, &io), nt::STATUS_SUCCESS);
    char buffer[16] = {};
    nt::readFile(h, buffer, sizeof buffer, 0, &io);
    nt::close(h);
    EXPECT_EQ(std::string(buffer, io.Information), "stream");
    playAll({J::cleanup(kID), J::close(kID)});
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\t.txt").Data, "data");
}

// The synchronization's entries of an object: its open (a registry
// backup's name without the six characters its source adds), its metadata
// as the object's properties, its close; and the region analysis's view
// of an object: its slot file, attributes and metadata.
TEST_F(HxPlay, SynchronizationEntriesAndRegionAnalysis) {
    const auto sync = [](uint32_t type, uint32_t id, std::u16string name, const std::string& data = {}) {
        scssSyncEntry e{};
        e.FileID = id;
        e.EntryTime = 5;
        e.EntryType = type;
        e.Name = std::move(name);
        e.Data = reinterpret_cast<const uint8_t*>(data.data());
        e.DataLength = uint32_t(data.size());
        return J::make(jmEntryTypeNTSync, scssSyncEntryData(e));
    };
    scssMetaData m{};
    m.Attributes = 0x20;
    m.FileSize = 1234;
    m.LastModifiedTime = nt::fileTimeFromUnix(1600000000, 0);
    const std::string meta = scssMetaDataEncode(m);
    playAll({sync(_scssObjectOpen, 7, u"Registry\\$KRRegistryBackup$\\SYSTEM.abcde"),
             sync(_scssObjectMetaData, 7, u"", meta)});
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec_, 7);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::u16string(e->FileName->Name), u"Registry\\$KRRegistryBackup$\\SYSTEM");
    EXPECT_EQ(e->VMReferenceCount, 1);
    playAll({sync(_scssObjectClose, 7, u"")});
    EXPECT_EQ(scOFTEntryByID(spec_, 7), nullptr);
    const Stored s = stored(u"\\\\SRV\\Registry\\$KRRegistryBackup$\\SYSTEM");
    EXPECT_EQ(s.Properties.DefaultStreamSize, 1234);
    EXPECT_EQ(s.Properties.Attributes, 0x20u);
    EXPECT_EQ(s.Properties.LastWrittenTime.dwLowDateTime, uint32_t(m.LastModifiedTime));

    // A close of an object the table does not hold is a fault.
    EXPECT_EQ(failure(sync(_scssObjectClose, 8, u"")), hxssErrorNotInTable);

    // The region analysis of a played object.
    playAll({J::create(kID, u"C:\\r\\f.txt", 2), J::write(kID, 0, "region"), J::cleanup(kID), J::close(kID)});
    auto result = std::make_unique<sfFindResults>();
    const std::u16string leaf = u"f.txt";
    std::char_traits<char16_t>::copy(result->LongName.Name, leaf.c_str(), leaf.size() + 1);
    result->LongName.NameLength = uint16_t(leaf.size() + 1);
    KRsfStorePath container = sfspStorePathCreate(NTVolumeRooted, u"C:\\r", nullptr, nullptr);
    void* object = _hxssORDAObjectOpen(spec_, container, result.get());
    sfspStorePathFree(container);
    ASSERT_NE(object, nullptr);
    std::u16string slotFile;
    ASSERT_TRUE(_hxssORDAObjectPathGet(object, &slotFile));
    std::ifstream in(kr::fs::toOs(slotFile), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "region");
    EXPECT_EQ(_hxssORDAObjectAttributesGet(object), 0x20u);
    uint32_t size = 0;
    uint8_t* block = _hxssORDAObjectMetaDataGet(object, 0, &size);
    scssMetaData read{};
    ASSERT_TRUE(scssMetaDataDecode(block, size, &read));
    EXPECT_EQ(read.FileSize, 6);
    EXPECT_EQ(size, 52u);
    pimFree(block);
    _hxssORDAObjectClose(object);

    // A received object's new slot file; a buffer too small for its path.
    char16_t path[512];
    _hxssCacheSlotPathGet(u"ignored", 512, path);
    EXPECT_TRUE(std::u16string(path).starts_with(dcCachePathGet()));
    EXPECT_EQ(thrownBy([&] { _hxssCacheSlotPathGet(u"ignored", 4, path); }), hxssErrorPathBuffer);
}

}  // namespace
