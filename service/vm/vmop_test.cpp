// The volume map: source volumes filed below the Holdfast root, the
// translation both ways, its records across restarts, and removal.
#include <filesystem>

#include "base/krle.h"
#include "service/cm/cm_test_env.h"

namespace {

namespace fs = std::filesystem;
using cmtest::pathText;
using cmtest::thrownBy;

// Drives the volume map through catalog start, translation, restart and removal, and compares what
// comes back as text or error codes. The fixture has two ways in: map(), removeFails() and dump()
// go through the service's own calls, while genericRecordAdd(), recordIDSet() and
// mapRecordsDelete() write the "VolumeMap" dataset directly. Records written directly are judged
// when the map is loaded, so the tests that plant them restart the services before they look. Many
// expected ids and names depend on the order of creation, since catalog and record numbers count
// up from 1 within a test.
class VolumeMap : public CmTest {
protected:
    bool withHoldfast() override { return true; }

    // Turns a thrown code into text such as "error 0x90322a03", so one comparison covers both the
    // translated path and the failure.
    std::u16string map(const char16_t* path, __cmCatalogID* id, bool lookupOnly = false) {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        KRsfStorePath out = nullptr;
        const uint32_t code = thrownBy([&] { out = vmopPathToCatalogPath(nullptr, p, lookupOnly, id); });
        sfspStorePathFree(p);
        if (code) return u"error " + kr::format(u"0x%x", code);
        return pathText(out);
    }
    // Returns 0 when the removal threw nothing, otherwise the thrown code.
    uint32_t removeFails(const char16_t* path) {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        const uint32_t code = thrownBy([&] { vmCatalogRemove(p); });
        sfspStorePathFree(p);
        return code;
    }
    std::string dump() {
        krtest::ScreenCapture capture;
        vmopVolumeMapDump(nullptr);
        return capture.text();
    }
    // Appends a record of package type 20 (an older map's) to the dataset;
    // returns its number.
    uint32_t genericRecordAdd(__cmCatalogID id, const std::u16string& source, uint32_t systemLength) {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"VolumeMap", TRUE, 512);
        dsdmRecordNew(h);
        // The number has to be known to the caller, because the container name of such a record is
        // built from it.
        const uint32_t number = dsdmRecordNumberGet(h);
        // Twelve bytes of header, then the source with room for a terminator: "OLD\E:" has 6
        // characters, which makes 12 + 14 = 26 bytes.
        auto* p = static_cast<uint8_t*>(
            dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, uint32_t(12 + 2 * (source.size() + 1))));
        kr::le::put32(p, id.CatalogNumber);
        kr::le::put32(p + 4, id.RecordNumber);
        // The length of the server part in characters, 3 for "OLD\E:"; it tells where the server
        // ends and the volume begins.
        kr::le::put32(p + 8, systemLength);
        for (size_t i = 0; i < source.size(); ++i) kr::le::put16(p + 12 + 2 * i, source[i]);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
        return number;
    }
    // Sets the catalog id of map record `number`.
    void recordIDSet(uint32_t number, __cmCatalogID id) {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"VolumeMap", TRUE, 512);
        dsdmRecordLocateByRecordNumber(h, number);
        dsdmTransactionBegin(TRUE, h);
        // Overwrites just the first 8 bytes, the catalog id; the length and the source text behind
        // it stay as they were.
        auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
        kr::le::put32(p, id.CatalogNumber);
        kr::le::put32(p + 4, id.RecordNumber);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    }
    // Locates the first record afresh after each deletion, until none is left.
    void mapRecordsDelete() {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"VolumeMap", TRUE, 512);
        while (dsdmRecordLocateFirst(h)) dsdmRecordDelete(h);
        dsdmDatasetClose(h);
    }
};

TEST_F(VolumeMap, SourceVolumesBecomeCatalogsBelowTheirServer) {
    __cmCatalogID id, again, other;
    EXPECT_EQ(map(u"\\\\SRV\\C:\\a\\b", &id), u"a\\b");
    EXPECT_EQ(id, (__cmCatalogID{1, 2}));
    EXPECT_EQ(imSeamCallsGet(), (std::vector<std::string>{"tiCatalogServerAdd \\\\SRV\\C:\\a\\b"}));
    EXPECT_EQ(get(u"Holdfast\\SRV\\CDrive00001", cmIDGetTypeExistingObject), id);
    EXPECT_EQ(map(u"\\\\SRV\\C:\\x", &again), u"x");
    EXPECT_EQ(again, id);
    EXPECT_EQ(map(u"\\\\srv\\c:\\X", &again), u"X");  // other case: the same volume
    EXPECT_EQ(again, id);
    // A share is no drive letter, so its container takes the "Volume" kind; the 2 is the number of
    // the second map record.
    EXPECT_EQ(map(u"\\\\SRV\\SHARE\\x", &other), u"x");
    EXPECT_EQ(get(u"Holdfast\\SRV\\Volume00002", cmIDGetTypeExistingObject), other);
    // A lookup must not create the volume, so D: stays unknown here.
    EXPECT_EQ(map(u"\\\\SRV\\D:", &other, true), u"error 0x90322a03");
    EXPECT_EQ(map(u"\\\\SRV", &other, true), u"");  // the server alone
    EXPECT_EQ(other, get(u"Holdfast\\SRV", cmIDGetTypeExistingObject));

    // Back from catalog paths and ids to source paths.
    EXPECT_EQ(pathText(vmopCatalogPathToStorePath(u"SRV\\CDrive00001\\a\\b")), u"\\\\SRV\\C:\\a\\b");
    EXPECT_EQ(pathText(vmopCatalogPathToStorePath(u"\\\\SRV\\cdrive00001")), u"\\\\SRV\\C:");
    EXPECT_EQ(pathText(vmopCatalogPathToStorePath(u"SRV")), u"\\\\SRV");
    EXPECT_EQ(thrownBy([] { vmopCatalogPathToStorePath(u"SRV\\Volume00009\\a"); }), vmErrorUnknownVolume);
    const __cmCatalogID f = get(u"a\\b", cmIDGetTypeCreateObject, id);
    EXPECT_EQ(pathText(vmopCatalogIDToStorePath(f)), u"\\\\SRV\\C:\\a\\b");
    EXPECT_EQ(pathText(vmopCatalogIDToStorePath(id)), u"\\\\SRV\\C:");
    KRsfStorePath p = sfspStorePathAlloc(64);
    // An object inside the volume is not the volume's container, so the call declines; the
    // container itself is accepted next.
    EXPECT_EQ(vmopSourcePathSet(f, p), 0);
    EXPECT_EQ(vmopSourcePathSet(id, p), 1);
    EXPECT_EQ(pathText(p), u"\\\\SRV\\C:");

    EXPECT_NE(dump().find("CDrive00001  CatID:{1, 2}"), std::string::npos);
}

TEST_F(VolumeMap, TheMapSurvivesARestartAndDropsVanishedCatalogs) {
    __cmCatalogID c, d;
    map(u"\\\\SRV\\C:\\a", &c);
    map(u"\\\\SRV\\D:\\a", &d);
    genericRecordAdd({77, 2}, u"OLD\\E:", 3);  // a catalog that is not there
    restartAll();
    // The fragment was removed; the others load.
    const std::string shown = dump();
    EXPECT_NE(shown.find("CDrive00001  CatID:{1, 2}"), std::string::npos) << shown;
    EXPECT_NE(shown.find("DDrive00002  CatID:{2, 2}"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("00003"), std::string::npos) << shown;
    __cmCatalogID again;
    // Looking up without creating proves that the entry came from the loaded map and was not made
    // anew.
    EXPECT_EQ(map(u"\\\\srv\\d:\\b", &again, true), u"b");
    EXPECT_EQ(again, d);

    // A type-20 record of a container that exists is read with a rebuilt
    // name, "Volume" and its record number.
    const uint32_t number = genericRecordAdd({}, u"OLD\\E:", 3);
    const std::u16string name = kr::format(u"Volume%05u", number);
    const __cmCatalogID old = get((u"Holdfast\\OLD\\" + name).c_str(), cmIDGetTypeCreateDataset);
    recordIDSet(number, old);
    restartAll();
    EXPECT_NE(dump().find(kr::toOs(kr::format(u"%s  CatID:{%d, 2}", name, old.CatalogNumber))), std::string::npos);
    EXPECT_EQ(map(u"\\\\OLD\\E:\\z", &again, true), u"z");
    EXPECT_EQ(again, old);
}

TEST_F(VolumeMap, ARecordThatContradictsTheCatalogStopsTheStart) {
    get(u"Holdfast\\BAD\\Volume00001", cmIDGetTypeCreateDataset);  // catalog 1
    // Record 1 maps to the name "Volume00001", which exists as catalog 1. A record whose catalog
    // is merely gone is dropped at load; one that disagrees with an existing container stops the
    // start.
    genericRecordAdd({9, 2}, u"BAD\\X", 3);                       // says catalog 9
    catalogStop();
    // The two services are started one by one so that the failure can be pinned on the volume
    // map's start.
    ASSERT_EQ(thrownBy([] { cmInitialize(); }), 0u);
    EXPECT_EQ(thrownBy([] { vmInitialize(); }), vmErrorMismatch);
    cmDeinitialize();
    // The bad record must go before the next start, which would otherwise fail in the same way.
    mapRecordsDelete();
    catalogStart();
}

TEST_F(VolumeMap, ARecordThatIsNoMapRecordIsRemovedAtLoad) {
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"VolumeMap", TRUE, 512);
    dsdmRecordNew(h);
    // Lengths that run past the package.
    auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageVolumeMapping, 30));
    kr::le::put32(p, 1);
    // Claims a length of 400 in a package of 30 bytes.
    kr::le::put32(p + 12, 400);
    kr::le::put32(p + 20, 2);
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
    restartAll();
    EXPECT_EQ(dump(), "");
    __cmCatalogID id;
    EXPECT_EQ(map(u"\\\\SRV\\C:\\a", &id), u"a");
}

TEST_F(VolumeMap, RemovalTakesWholeVolumesAndServers) {
    __cmCatalogID c, d;
    map(u"\\\\SRV\\C:\\a", &c);
    map(u"\\\\SRV\\D:\\a", &d);
    get(u"x\\y", cmIDGetTypeCreateObject, c);
    // Removal works on whole volumes or servers, so a path below the volume is refused and nothing
    // is deleted.
    EXPECT_EQ(removeFails(u"\\\\SRV\\C:\\a"), vmErrorBelowVolume);
    EXPECT_EQ(removeFails(u"\\\\SRV\\C:"), 0u);
    EXPECT_FALSE(cmCatalogExists(c.CatalogNumber));
    EXPECT_TRUE(cmCatalogExists(d.CatalogNumber));
    __cmCatalogID id;
    EXPECT_EQ(map(u"\\\\SRV\\C:\\a", &id, true), u"error 0x90322a03");
    // D: still lies below the server, so its container has to stay.
    EXPECT_EQ(getFails(u"Holdfast\\SRV", cmIDGetTypeExistingObject), 0u);
    // The whole server: its last volume and then the server container.
    EXPECT_EQ(removeFails(u"\\\\SRV"), 0u);
    EXPECT_FALSE(cmCatalogExists(d.CatalogNumber));
    EXPECT_EQ(getFails(u"Holdfast\\SRV", cmIDGetTypeExistingObject), cmErrorNoInstance);
    EXPECT_EQ(dump(), "");
    // The volume comes back as a new catalog.
    EXPECT_EQ(map(u"\\\\SRV\\C:\\a", &id), u"a");
    // Catalogs 1 and 2 were used by C: and D:; the number of a removed catalog is not given out
    // again here.
    EXPECT_EQ(id, (__cmCatalogID{3, 2}));
    EXPECT_NE(dump().find("CatID:{3, 2}"), std::string::npos);
}

TEST_F(VolumeMap, AFirstStartMakesTheRootAndAFreshMap) {
    EXPECT_TRUE(fs::exists(protectedDir() + "/VolumeMap.DSS"));
    const __cmCatalogID root = vmHoldfastRootIDGet();
    EXPECT_EQ(get(u"Holdfast", cmIDGetTypeExistingObject), root);
    restartAll();
    // The second start must find the existing root, not make another one.
    EXPECT_EQ(vmHoldfastRootIDGet(), root);
}

}  // namespace
