// Recovery data of Holdfast objects in one process over a scratch catalog:
// the records of an instance, their way back into the catalog under
// another path, the refusal of malformed records before anything is
// written, and the tape state of an object's copies with media services'
// on-line media given by the test.
#include <cstring>
#include <map>
#include <utility>

#include "base/krle.h"
#include "service/cs/csrecords.h"
#include "service/ms/ms/ms.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_test_env.h"
#include "service/vm/vmvi.h"
#include "tests/support/commands.h"

namespace {

using cmtest::thrownBy;

// One record as it lies in the byte stream: a 32-bit type, a 32-bit size and then the payload. The
// size is not kept here because it equals payload.size().
struct Record {
    uint32_t type;
    std::vector<uint8_t> payload;
};

// The item array has no count; an item with a null Data pointer ends it. The bytes are copied, so
// the result stays usable after the items are freed. Record boundaries need not match item
// boundaries, since the pieces are simply strung together.
std::vector<uint8_t> joined(const vmCatalogRecoveryDataItem* items) {
    std::vector<uint8_t> out;
    for (const vmCatalogRecoveryDataItem* i = items; i->Data; ++i) {
        const auto* b = static_cast<const uint8_t*>(i->Data);
        out.insert(out.end(), b, b + i->Size);
    }
    return out;
}

// Splits a stream into its records without checking sizes, so it may only be given streams whose
// sizes stay inside the buffer, as recoveryData returns them. Fewer than 8 bytes at the end cannot
// hold a header and stop the loop.
std::vector<Record> records(const std::vector<uint8_t>& bytes) {
    std::vector<Record> out;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const uint32_t size = kr::le::get32(&bytes[at + 4]);
        out.push_back({kr::le::get32(&bytes[at]), {bytes.begin() + long(at + 8), bytes.begin() + long(at + 8 + size)}});
        // The size counts the payload alone, so the 8 header bytes are added: a first record with
        // a 12-byte payload puts the next one at offset 20.
        at += 8 + size;
    }
    return out;
}

// Appends one record. The default 0xFFFFFFFF stands for the payload's real size; any other value
// is written as given, which lets a test state a size that does not match the bytes that follow.
void put(std::vector<uint8_t>& out, uint32_t type, std::vector<uint8_t> payload, uint32_t size = 0xFFFFFFFF) {
    uint8_t h[8];
    kr::le::put32(h, type);
    kr::le::put32(h + 4, size == 0xFFFFFFFF ? uint32_t(payload.size()) : size);
    out.insert(out.end(), h, h + 8);
    out.insert(out.end(), payload.begin(), payload.end());
}

// A zero-filled payload that starts with its version. Below 4 bytes there is no room for the
// version and the payload stays all zero.
std::vector<uint8_t> versioned(uint32_t version, std::size_t size) {
    std::vector<uint8_t> p(size);
    if (size >= 4) kr::le::put32(p.data(), version);
    return p;
}

// The 12 bytes of an instance record: version at 0, stamp at 4, container flag at 8, deleted flag
// at 9, and two bytes left zero. Tests compare whole payloads with this, so the last two bytes are
// checked as well.
std::vector<uint8_t> instanceInfo(uint32_t stamp, uint8_t container, uint8_t deleted, uint32_t version = 1) {
    std::vector<uint8_t> p = versioned(version, 12);
    kr::le::put32(&p[4], stamp);
    p[8] = container;
    p[9] = deleted;
    return p;
}

// The caller owns the path and gives it back with sfspStorePathFree.
KRsfStorePath pathOf(const char16_t* text) { return sfspStorePathCreate(NTSystemRooted, text, nullptr, nullptr); }

// The helpers read results back through the catalog calls on h_ rather than through open objects,
// so the expectations test what was really stored.
class Recovery : public VmObjects, public krtest::CommandRunner {
protected:
    __cmCatalogID idOf(_vmObjectHandle h) {
        __cmCatalogID id;
        vmaoObjectCatalogIDGet(h, &id);
        return id;
    }
    // An object whose catalog holds instance 100, opened again.
    _vmObjectHandle stored(const char16_t* path) {
        // This first open serves to learn the catalog ID. It is closed before instance 100 is
        // added directly to the catalog, and the handle returned comes from a second open made
        // after that.
        _vmObjectHandle h = open(path);
        const __cmCatalogID id = idOf(h);
        vmaoObjectClose(h);
        cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, 100, FALSE, nullptr, nullptr, FALSE);
        vmaoCatalogObjectsRemove(id.CatalogNumber);
        return open(path);
    }
    // New properties (size 5) and security "SD" on top of instance 100.
    void changed(_vmObjectHandle h) {
        // With no wait and no granted callback the request is either granted at once or dropped
        // without being queued. On success the Modify reservation stays with the handle, and the
        // test has to call vmaoRelease. A failed assertion leaves only this helper, not the test.
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        KRsfPropertiesPackage p{};
        p.Attributes = 0x20;
        p.DefaultStreamSize = 5;
        p.LastWrittenTime.dwLowDateTime = 4321;
        // The length 2 leaves out the terminating zero, so the security record later holds exactly
        // these two characters after its version.
        vmaoObjectDataSet(h, &p, "SD", 2);
    }
    std::vector<uint8_t> recoveryData(_vmObjectHandle h) {
        vmCatalogRecoveryDataItem* items = vmaoRecoveryDataGet(h);
        std::vector<uint8_t> bytes = joined(items);
        // The items go back only after joined has copied them, and with the same handle they were
        // got from.
        vmaoRecoveryDataFree(h, items);
        return bytes;
    }
    uint32_t merge(const char16_t* path, const std::vector<uint8_t>& bytes, uint32_t stamp,
                   const vmStorageLocation* tape = nullptr, uint32_t quality = 0) {
        // The path is freed after thrownBy has caught any error, so a refused merge releases it
        // too. The result is the error code, or 0 when nothing was thrown.
        KRsfStorePath p = pathOf(path);
        const uint32_t code =
            thrownBy([&] { vmaoRecoveryDataMerge(p, bytes.data(), uint32_t(bytes.size()), stamp, tape, quality); });
        sfspStorePathFree(p);
        return code;
    }
    bool inCatalog(const char16_t* path) {
        KRsfStorePath p = pathOf(path);
        const BOOLEAN found = vmaoPathAccessCheck(p);
        sfspStorePathFree(p);
        return found;
    }
    // The catalog's instances of a path: stamp and deleted flag.
    std::vector<std::pair<uint32_t, bool>> instances(const char16_t* path) {
        KRsfStorePath p = pathOf(path);
        const __cmCatalogID id = vmviPathToCatalogID(p);
        sfspStorePathFree(p);
        std::vector<std::pair<uint32_t, bool>> out;
        // Selecting cmStampLatest writes the real stamp back into s. From there the walk goes to
        // older instances and puts each in front, so 801, 800, 100 comes out as 100, 800, 801. An
        // object without instances makes the select throw and gives an empty list.
        __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp s = cmStampLatest;
        BOOLEAN c = FALSE, d = FALSE;
        if (thrownBy([&] { cmObjectInstanceSelect(o, &s, FALSE, &c, &d); }) == 0) {
            out.push_back({s, d != 0});
            while (cmObjectInstancePreviousGet(o, &s, &c, &d)) out.insert(out.begin(), {s, d != 0});
        }
        cmObjectClose(o);
        return out;
    }
    // The items of one instance of a path: locations, qualities, properties.
    struct Items {
        std::vector<vmStorageLocation> locations;
        std::vector<uint32_t> qualities;
        std::vector<uint8_t> properties;
    };
    Items itemsOf(const char16_t* path, cmInstanceStamp stamp) {
        KRsfStorePath p = pathOf(path);
        const __cmCatalogID id = vmviPathToCatalogID(p);
        sfspStorePathFree(p);
        Items out;
        __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp s = stamp;
        BOOLEAN c = FALSE, d = FALSE;
        // The select may settle on another instance and reports it in s. Comparing s with the
        // stamp asked for keeps the items of a neighbouring instance from being taken for this
        // one's; on a mismatch the result stays empty.
        if (thrownBy([&] { cmObjectInstanceSelect(o, &s, FALSE, &c, &d); }) == 0 && s == stamp) {
            cmObjectDataItem item;
            cmInstanceStamp at = 0;
            while (cmObjectDataNext(o, &item, &at)) {
                const auto* b = static_cast<const uint8_t*>(item.DataPtr);
                // A stored location is 16 bytes, little endian: two 16-bit fields at 0 and 2, then
                // three 32-bit values at 4, 8 and 12.
                if (item.Type == cmObjectDataTypeVmStorageLocation)
                    out.locations.push_back({kr::le::get16(b), kr::le::get16(b + 2), kr::le::get32(b + 4),
                                             kr::le::get32(b + 8), kr::le::get32(b + 12)});
                if (item.Type == cmObjectDataTypeVmQualityInfo) out.qualities.push_back(kr::le::get32(b));
            }
            // An instance without properties makes this call throw, which leaves the properties
            // empty instead of ending the test.
            if (thrownBy([&] { cmObjectDataGet(o, cmObjectDataTypeVmProperties, &item, nullptr); }) == 0) {
                const auto* b = static_cast<const uint8_t*>(item.DataPtr);
                out.properties.assign(b, b + item.Size);
            }
        }
        cmObjectClose(o);
        return out;
    }
};

TEST_F(Recovery, AChangedInstanceGoesToTapeAndComesBackUnderAnotherPathWithItsTapeCopy) {
    _vmObjectHandle h = stored(u"\\\\SRV\\C:\\r\\file");
    changed(h);
    // Read before the release, while the reservation still keeps the changed instance as the
    // current one.
    const uint32_t stamp = h->Object->CurrentInstance.InstanceStamp;
    const std::vector<uint8_t> bytes = recoveryData(h);
    const std::vector<Record> r = records(bytes);
    // An assertion that ends the test, because the lines below index r up to 3.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].type, uint32_t(_vmRecoveryDataTypeInstanceInfo));
    EXPECT_EQ(r[0].payload, instanceInfo(stamp, 0, 0));
    EXPECT_EQ(r[1].type, uint32_t(_vmRecoveryDataTypeProperties));
    EXPECT_EQ(r[1].payload.size(), 56u);
    EXPECT_EQ(r[2].type, uint32_t(_vmRecoveryDataTypeSecurityData));
    // The first 4 bytes of the payload are the version; the security data follows.
    EXPECT_EQ(std::string(r[2].payload.begin() + 4, r[2].payload.end()), "SD");
    EXPECT_EQ(r[3].type, uint32_t(_vmRecoveryDataTypeRecordData));
    vmaoRelease(h);

    const vmStorageLocation tape{vmStorageLocationOnlineTape, 0, 11, 12, 13};
    // The stamp 600 given here replaces the one in the instance record, and the tape location and
    // quality come from the arguments, not from the stream.
    ASSERT_EQ(merge(u"\\\\SRV\\D:\\imported\\file", bytes, 600, &tape, vmQualityDataSuspect), 0u);
    // The catalog record brought instance 100 along; the group is 600.
    EXPECT_EQ(instances(u"\\\\SRV\\D:\\imported\\file"),
              (std::vector<std::pair<uint32_t, bool>>{{100, false}, {600, false}}));
    const Items at600 = itemsOf(u"\\\\SRV\\D:\\imported\\file", 600);
    ASSERT_EQ(at600.locations.size(), 1u);
    EXPECT_EQ(at600.locations[0].Type, vmStorageLocationOnlineTape);
    EXPECT_EQ(at600.locations[0].Value3, 13u);
    EXPECT_EQ(at600.qualities, (std::vector<uint32_t>{vmQualityDataSuspect}));
    // The properties record is stored byte for byte, version included.
    EXPECT_EQ(at600.properties, r[1].payload);

    // Merged onto a listed object, the object reads its properties again.
    _vmObjectHandle other = stored(u"\\\\SRV\\C:\\r\\other");
    // The handle stays open across this merge, so the reservation below works on an object that
    // existed before its catalog data changed.
    ASSERT_EQ(merge(u"\\\\SRV\\C:\\r\\other", bytes, 700), 0u);
    ASSERT_TRUE(vmaoReserve(other, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    KRsfPropertiesPackage p{};
    vmaoObjectPropertiesGet(other, &p, nullptr);
    EXPECT_EQ(p.DefaultStreamSize, 5);
    EXPECT_EQ(p.LastWrittenTime.dwLowDateTime, 4321u);
    vmaoRelease(other);
}

TEST_F(Recovery, ADeletedModifiedInstanceOfAGroupedObjectCarriesTwoInstanceRecords) {
    _vmObjectHandle h = stored(u"\\\\SRV\\C:\\g\\file");
    changed(h);
    uint32_t stamp = 0;
    {
        // The fields are set directly, so the object's mutex is held for it. The block ends before
        // recoveryData is called, which gets the same object and may need that mutex.
        std::lock_guard lock(h->Object->Mutex);
        h->Object->IsGrouped = true;
        h->Object->CurrentInstance.IsDeleted = 1;
        stamp = h->Object->CurrentInstance.InstanceStamp;
    }
    const std::vector<uint8_t> bytes = recoveryData(h);
    vmaoRelease(h);
    const std::vector<Record> r = records(bytes);
    // The five are the instance as it was before the delete, its properties, security and catalog
    // record, and last a second instance record for the delete.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].payload, instanceInfo(stamp, 0, 0));
    EXPECT_EQ(r[1].type, uint32_t(_vmRecoveryDataTypeProperties));
    EXPECT_EQ(r[3].type, uint32_t(_vmRecoveryDataTypeRecordData));
    EXPECT_EQ(r[4].type, uint32_t(_vmRecoveryDataTypeInstanceInfo));
    // The delete takes the next stamp, since the modified contents already use the first one and
    // both must remain separate instances.
    EXPECT_EQ(r[4].payload, instanceInfo(stamp + 1, 0, 1));

    ASSERT_EQ(merge(u"\\\\SRV\\D:\\g\\file", bytes, 800), 0u);
    // The merge keeps that distance of one: the first group gets the given 800 and the delete gets
    // 801. Instance 100 comes from the catalog record.
    EXPECT_EQ(instances(u"\\\\SRV\\D:\\g\\file"),
              (std::vector<std::pair<uint32_t, bool>>{{100, false}, {800, false}, {801, true}}));
    EXPECT_EQ(itemsOf(u"\\\\SRV\\D:\\g\\file", 800).properties, r[1].payload);

    // Not grouped, and the slot its own: the delete is one record.
    _vmObjectHandle plain = stored(u"\\\\SRV\\C:\\g\\plain");
    // No reservation is taken here; the current instance is made directly so that only its deleted
    // flag has to be set.
    vmaoObjectCurrentInstanceEnsure(plain);
    {
        std::lock_guard lock(plain->Object->Mutex);
        plain->Object->CurrentInstance.IsDeleted = 1;
    }
    const std::vector<Record> one = records(recoveryData(plain));
    // With no contents to keep there are no properties or security records, just the instance
    // record and the catalog record.
    ASSERT_EQ(one.size(), 2u);
    // Byte 9 of the instance payload is the deleted flag.
    EXPECT_EQ(one[0].payload[9], 1);
    EXPECT_EQ(one[1].type, uint32_t(_vmRecoveryDataTypeRecordData));
}

TEST_F(Recovery, MalformedRecordsAreRefusedBeforeAnythingIsWritten) {
    auto good = [] {
        std::vector<uint8_t> b;
        put(b, _vmRecoveryDataTypeInstanceInfo, instanceInfo(5, 0, 0));
        put(b, _vmRecoveryDataTypeProperties, versioned(1, 56));
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Each bad record is placed behind a complete good group. A merge that wrote while it parsed
    // would store that group before reaching the error, and the inCatalog check would find it.
    auto with = [&](const char* what, auto edit) {
        std::vector<uint8_t> b = good();
        edit(b);
        cases.push_back({what, b});
    };
    with("a record of type 6", [](auto& b) { put(b, 6, versioned(1, 16)); });
    // The record states 17 bytes but only 16 follow, so it ends one byte past the buffer.
    with("a size past the buffer", [](auto& b) { put(b, _vmRecoveryDataTypeRecordData, versioned(1, 16), 17); });
    // In 32-bit arithmetic 8 + 0xFFFFFFF8 wraps to 0, so a bounds check that adds header and size
    // that way would accept this record.
    with("a huge size", [](auto& b) { put(b, _vmRecoveryDataTypeRecordData, versioned(1, 16), 0xFFFFFFF8); });
    // One byte less than the 56 a properties record needs.
    with("short properties", [](auto& b) { put(b, _vmRecoveryDataTypeProperties, versioned(1, 55)); });
    with("properties of version 2", [](auto& b) { put(b, _vmRecoveryDataTypeProperties, versioned(2, 56)); });
    with("security of version 0", [](auto& b) { put(b, _vmRecoveryDataTypeSecurityData, versioned(0, 10)); });
    // The two payload bytes are followed by another record, so reading a 4-byte version would stay
    // inside the buffer and pick up part of the next header. The refusal has to come from this
    // record's own size.
    with("security without a version", [](auto& b) {
        put(b, _vmRecoveryDataTypeSecurityData, {1, 0});
        put(b, _vmRecoveryDataTypeProperties, versioned(1, 56));
    });
    with("a short location", [](auto& b) { put(b, _vmRecoveryDataTypeStorageLocation, versioned(1, 15)); });
    // The first group is valid and only the second has a wrong version, so every group has to be
    // checked before the first is written.
    with("a second group of version 2", [](auto& b) { put(b, 1, instanceInfo(6, 0, 1, 2)); });
    with("a short second instance record", [](auto& b) { put(b, 1, versioned(1, 11)); });
    // Built by hand because good() always begins with an instance record, and here there is none
    // for the properties to belong to.
    cases.push_back({"properties before any instance record", [] {
                         std::vector<uint8_t> b;
                         put(b, _vmRecoveryDataTypeProperties, versioned(1, 56));
                         return b;
                     }()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one path, which must stay out of the catalog throughout; the successful
        // merge on it comes after the loop.
        EXPECT_EQ(merge(u"\\\\SRV\\C:\\bad\\file", c.bytes, 900), vmErrorRecoveryData);
        EXPECT_FALSE(inCatalog(u"\\\\SRV\\C:\\bad\\file"));
    }
    // The good group alone merges; fewer than 12 bytes after it are ignored.
    std::vector<uint8_t> b = good();
    // Eleven bytes would be enough for an 8-byte header, with type and size both 0xEEEEEEEE, yet
    // they are too few for a record and must not be read as one.
    b.insert(b.end(), 11, 0xEE);
    EXPECT_EQ(merge(u"\\\\SRV\\C:\\bad\\file", b, 900), 0u);
    // The stamp 5 in the record gives way to 900, and with no catalog record in the stream no
    // older instance comes along.
    EXPECT_EQ(instances(u"\\\\SRV\\C:\\bad\\file"), (std::vector<std::pair<uint32_t, bool>>{{900, false}}));
}

// Media services' on-line media as the test gives them: tape -> state and
// removal status; a tape not listed is not on line.
std::map<uint16_t, std::pair<uint32_t, uint32_t>> onLine;

// Takes the place of media services' lookup. It returns the state it also writes to out, or 2 for
// a tape that is not listed, in which case out is left untouched.
uint32_t olmFind(uint16_t tape, KRmsOLMStruct* out, _msJukeBoxStruct** jukebox) {
    // The jukebox pointer only tells found from not found. It is the address of the map in
    // disguise and must not be followed.
    auto found = onLine.find(tape);
    *jukebox = found == onLine.end() ? nullptr : reinterpret_cast<_msJukeBoxStruct*>(&onLine);
    if (found == onLine.end()) return 2;
    out->State = found->second.first;
    out->RemoveStatus = found->second.second;
    return found->second.first;
}

TEST_F(Recovery, TheTapeStateIsTheBestOfTheLatestInstancesTapeCopies) {
    // An active tape is non-removable; one to be taken out is flagged Remove
    // (0), and only that one does not count.
    onLine = {{5, {msOLMStateInSlot, msOLMRemoveStatusNonRemovable}},
              {6, {msOLMStateInDrive, msOLMRemoveStatusRemovable}},
              {8, {msOLMStateInDrive, msOLMRemoveStatusRemove}}};
    // The hook stays set for the loop and for the console commands below, which depend on the same
    // media table.
    vmcuHooks.mssOLMFind = olmFind;
    struct Case {
        const char16_t* path;
        std::vector<uint16_t> tapes;
        uint32_t state;
    };
    // The expected state is 0 for a tape in the library, 1 for one in a drive and 2 for none that
    // counts. A drive beats the library, so tapes 5 and 6 give 1. Tape 8 is in a drive but
    // leaving, so alone it gives 2, and together with 5 it gives 0.
    const Case cases[] = {
        {u"\\\\SRV\\C:\\t\\none", {}, 2},         {u"\\\\SRV\\C:\\t\\library", {5}, 0},
        {u"\\\\SRV\\C:\\t\\drive", {5, 6}, 1},    {u"\\\\SRV\\C:\\t\\gone", {7}, 2},
        {u"\\\\SRV\\C:\\t\\leaving", {8}, 2},     {u"\\\\SRV\\C:\\t\\leavingToo", {8, 5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.path));
        _vmObjectHandle h = stored(c.path);
        for (uint16_t tape : c.tapes) {
            // The tape number goes into the last value of the location, which is what the lookup
            // is asked for.
            const vmStorageLocation l{vmStorageLocationOnlineTape, 0, 1, 2, tape};
            // The copy is attached to instance 100, the only and therefore latest instance of the
            // object.
            vmcuStorageLocationAdd(idOf(h), 100, &l);
        }
        EXPECT_EQ(vmaoObjectTapeStateGet(h), c.state);
    }
    // The console's word for it; an object the catalog does not have is
    // not made by asking.
    EXPECT_NE(output(u"vm/TapeStateGet", {{u"FullPath", u"\\\\SRV\\C:\\t\\library"}}).find("Tape state is: In Library"),
              std::string::npos);
    EXPECT_NE(output(u"vm/TapeStateGet", {{u"FullPath", u"\\\\SRV\\C:\\t\\drive"}}).find("Tape state is: In Drive"),
              std::string::npos);
    // The command may print something else for an unknown path, so only the absence of the state
    // line is required.
    EXPECT_EQ(output(u"vm/TapeStateGet", {{u"FullPath", u"\\\\SRV\\C:\\t\\missing"}}).find("Tape state is"),
              std::string::npos);
    EXPECT_FALSE(inCatalog(u"\\\\SRV\\C:\\t\\missing"));
    // An offsite copy counts as well; without media services none does.
    _vmObjectHandle h = stored(u"\\\\SRV\\C:\\t\\offsite");
    // Tape 6 is in a drive and not leaving, so the expected state is 1 as for an on-line copy.
    const vmStorageLocation offsite{vmStorageLocationOffSiteTape, 0, 1, 2, 6};
    vmcuStorageLocationAdd(idOf(h), 100, &offsite);
    EXPECT_EQ(vmaoObjectTapeStateGet(h), 1u);
    // Object and location stay the same, so the change from 1 to 2 comes from the missing hook
    // alone.
    vmcuHooks.mssOLMFind = nullptr;
    EXPECT_EQ(vmaoObjectTapeStateGet(h), 2u);
}

}  // namespace
