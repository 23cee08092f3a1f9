// Browsing the Holdfast store over a console's UI session on loopback:
// the catalog-system list with its events, catalog deletes, historic
// version scans and the Holdfast store's scans, against the real catalog,
// Holdfast manager, disk cache and Holdfast store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsdm_internal.h"
#include "base/krle.h"
#include "platform/text/krtext.h"
#include "service/cm/cm.h"
#include "service/dc/dc.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imseam.h"
#include "service/store/hx/hx.h"
#include "service/store/sc/sssc.h"
#include "service/ti/ti_test_fixture.h"
#include "service/ti/tibrowse.h"
#include "service/ti/tistore.h"
#include "service/ti/tiwire.h"
#include "service/vm/vm.h"
#include "service/vm/vmao.h"
#include "service/vm/vmti.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

// Owns one store path for its scope: the destructor frees what the constructor created, and
// copying is deleted because two owners would free the same path twice.
struct Path {
    explicit Path(const std::u16string& name, uint32_t type = NTSystemRooted)
        : p(sfspStorePathCreate(type, name.c_str(), nullptr, nullptr)) {}
    ~Path() { sfspStorePathFree(p); }
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    KRsfStorePath p;
};

// Brings the real services up under the session fixture and hooks the entries under test into the
// module table. Its helpers store versions straight through the version manager and read the
// session's queued events directly, so a test can compare what was stored with what the console is
// told.
class TiBrowse : public TiSessionTest {
protected:
    // Appends a section to the base fixture's settings instead of replacing them, since the
    // session itself still needs those.
    std::string extraSettings() override {
        return TiSessionTest::extraSettings() + "[Catalog Manager]\nObjectDataSetClusterSize=1024\n";
    }
    // A failed ASSERT leaves this method at once, so each flag is set only after its service came
    // up; servicesStop goes by the flags.
    void servicesStart() override {
        // Gives every volume the same made-up space, 4096 * 2^20 bytes = 4 GiB with half of it
        // free, so that results don't depend on the disk of the machine running the tests.
        _gsdmSpaceSourceSet([](std::u16string_view, gsdmSpace& s) {
            s.BytesPerCluster = 4096;
            s.TotalClusters = 1u << 20;
            s.FreeClusters = 1u << 19;
            return 0;
        });
        ASSERT_EQ(thrownBy([] { cmInitialize(); }), 0u);
        cmUp_ = true;
        ASSERT_EQ(thrownBy([] { vmInitialize(); }), 0u);
        vmUp_ = true;
        ASSERT_EQ(thrownBy([] { dcInitialize(); }), 0u);
        dcUp_ = true;
        ssscInitialize();
        ASSERT_EQ(thrownBy([] { hxInitialize(); }), 0u);
        hxUp_ = true;
    }
    // Takes the services down in the reverse order of servicesStart, skipping those that never
    // came up.
    void servicesStop() override {
        if (hxUp_) {
            hxDeinitialize();
            ssscDeinitialize();
        }
        if (dcUp_) dcDeinitialize();
        if (vmUp_) vmDeinitialize();
        if (cmUp_) cmDeinitialize();
        _gsdmSpaceSourceSet({});
        // The list is global to the process: systems left in it would show up in the next test's
        // comparisons.
        std::lock_guard lock(__tiGlobal.MutexListSystems);
        __tiGlobal.ListSystems.clear();
    }
    void entriesSet(bool on) override {
        __tiCatalogEntriesSet(on);
        __tiBrowseEntriesSet(on);
        __tiStoreEntriesSet(on);
    }

    // A version of the file stored at `stamp`.
    static void version(const std::u16string& name, cmInstanceStamp stamp, int64_t size = 1) {
        Path path(name);
        _vmObjectHandle h = nullptr;
        // ASSERT in this helper ends only the helper, not the calling test; the failure is still
        // recorded. The same name may be passed again with another stamp, which adds a further
        // version of that object.
        ASSERT_EQ(thrownBy([&] { h = vmaoObjectOpenByPath(path.p, nullptr, vmObjectTypeOrdinary, FALSE, nullptr); }),
                  0u);
        // The reservation spans all the changes below and is released before the handle is closed.
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        KRsfPropertiesPackage p{};
        p.Attributes = 0x20;
        p.DefaultStreamSize = size;
        // The stamp also serves as the low half of the write time, so two versions of one name
        // differ in their properties as well.
        p.LastWrittenTime.dwLowDateTime = stamp;
        vmaoObjectDataSet(h, &p, nullptr, 0);
        // The version is first announced as to be stored, then reported as stored on tape; both
        // calls must carry the same stamp, as it identifies the version.
        vmaoObjectToBeStoredSet(h, stamp, vmQualityGood, FALSE);
        const vmStorageLocation tape{vmStorageLocationOnlineTape, 0, stamp, 0, 1};
        vmaoObjectInstanceStoredByHandle(h, stamp, &tape, dcStatusSafe, FALSE);
        vmaoRelease(h);
        vmaoObjectClose(h);
    }
    // Copies the list under its mutex, so a test compares a snapshot and holds no lock while it
    // calls the server. The list's own order is kept, and the tests rely on it.
    static std::vector<std::pair<std::u16string, bool>> systems() {
        std::vector<std::pair<std::u16string, bool>> out;
        std::lock_guard lock(__tiGlobal.MutexListSystems);
        for (const __tiHXProtectedSystem& s : __tiGlobal.ListSystems) out.emplace_back(s.SystemName, s.bHasRegistry);
        return out;
    }
    // The events of a type queued for the console, in order.
    std::vector<std::vector<uint8_t>> events(uint32_t type) {
        std::vector<std::vector<uint8_t>> out;
        __tiClientState* r = record(ui_);
        if (!r) return out;
        // Server threads may queue events while a test reads them, so the whole walk runs under
        // the session's event mutex.
        std::lock_guard lock(r->MutexListEvents);
        for (const __tiEventHeader& e : r->ListEvents)
            if (e.EventBuffer.size() >= tiEventHeaderSize && kr::le::get32(e.EventBuffer.data() + 4) == type)
                out.push_back(e.EventBuffer);
        return out;
    }
    // Decodes the system name that follows the event header: little-endian 16-bit units up to a
    // zero unit or the end of the buffer, whichever comes first.
    std::vector<std::u16string> catalogEvents(uint32_t type) {
        std::vector<std::u16string> out;
        for (const auto& e : events(type)) {
            std::u16string name;
            for (size_t at = tiEventHeaderSize; at + 1 < e.size() && (e[at] | e[at + 1]); at += 2)
                name += char16_t(e[at] | e[at + 1] << 8);
            out.push_back(name);
        }
        return out;
    }
    // Every instance time the console received, in order.
    std::vector<int32_t> instanceTimes() {
        std::vector<int32_t> out;
        for (const auto& e : events(KRtiEventInstanceReport)) {
            // One event can carry several times: their count stands at offset 8 and the times
            // follow from offset 12, 4 bytes each, so three times fill bytes 12 to 23. The end
            // mark 0xFFFFFFFF becomes -1 in the signed result.
            const uint32_t n = kr::le::get32(e.data() + 8);
            for (uint32_t i = 0; i < n; ++i) out.push_back(int32_t(kr::le::get32(e.data() + 12 + 4 * i)));
        }
        return out;
    }
    // Waits (bounded) until the console's scan reported its end.
    bool scanEnded(size_t ends = 1) {
        // Waits for the end mark and for the session's release. A session has one scan at most, so
        // the mark alone would not show that the next scan may start.
        return krtest::within(10000, [&] {
            const auto t = instanceTimes();
            return size_t(std::count(t.begin(), t.end(), -1)) >= ends && !__tiHistoricScanRunning(record(ui_));
        });
    }
    // Call it only while no scan runs: events queued after the clearing would be counted towards
    // the next scan.
    void clearEvents() {
        __tiClientState* r = record(ui_);
        if (!r) return;
        std::lock_guard lock(r->MutexListEvents);
        r->ListEvents.clear();
    }
    // Starts a scan and returns without waiting for its result; scanEnded does the waiting.
    void historic(uint32_t type, const std::u16string& path, const KRoqRulesetBufferStruct* rules, uint32_t start,
                  uint32_t minutes) {
        Path p(path);
        KRtiHistoricVersionScanRun_c(ui_.client, type, p.p, rules, start, 0xFFFFFFFF, minutes, 0);
    }

    bool cmUp_ = false, vmUp_ = false, dcUp_ = false, hxUp_ = false;
};

TEST(TiCatalogPath, SplitAndItsRefusals) {
    // The longest server name accepted and the first one refused, on either side of
    // tiCatalogServerMax.
    const std::u16string server127(127, u'S'), server128(128, u'S');
    struct Case {
        uint32_t type;
        std::u16string name;
        uint32_t error;
        std::u16string server, component;
    } cases[] = {
        {NTSystemRooted, u"\\\\SRV\\C:\\dir\\file", 0, u"SRV", u"C:"},
        {NTSystemRooted, u"\\\\SRV", 0, u"SRV", u""},
        {NTSystemRooted, u"\\\\SRV\\", 0, u"SRV", u""},
        {NTSystemRooted, u"\\\\SRV\\ABCDEFGHI", 0, u"SRV", u"ABCDEFGHI"},
        {NTSystemRooted, u"\\\\SRV\\ABCDEFGHIJ", tiErrorCatalogPath, u"", u""},
        {NTSystemRooted, u"\\\\SRV\\\\x", tiErrorCatalogPath, u"", u""},
        {NTSystemRooted, u"SRV\\C:", tiErrorCatalogPath, u"", u""},
        {NTSystemRooted, u"\\\\" + server127 + u"\\C:", 0, server127, u"C:"},
        {NTSystemRooted, u"\\\\" + server128, tiErrorCatalogPath, u"", u""},
        {NTRelative, u"SRV\\Registry\\x", 0, u"SRV", u"Registry"},
        {NTVolumeRooted, u"C:\\x", tiErrorCatalogPath, u"", u""},
    };
    // The path functions run here without the server fixture, so the base library has to be up for
    // the whole loop.
    krtest::BaseLibrary base;
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.name));
        Path p(c.name, c.type);
        // Fresh for each case: a refusal throws before the assignment, so both parts stay empty,
        // as the refused rows expect.
        tiCatalogPath split;
        EXPECT_EQ(thrownBy([&] { split = __tiStorePathSplit(p.p); }), c.error);
        EXPECT_EQ(split.Server, c.server);
        EXPECT_EQ(split.Component, c.component);
    }
    // With one minute, 1000 lies in the interval 960 to 1019 and becomes 1019; 1019 is already a
    // last second and stays. With 60 minutes the interval is 0 to 3599.
    EXPECT_EQ(__tiInstanceTimeRound(1000, 1), 1019);
    EXPECT_EQ(__tiInstanceTimeRound(1019, 1), 1019);
    EXPECT_EQ(__tiInstanceTimeRound(1020, 0), 1020);
    EXPECT_EQ(__tiInstanceTimeRound(1079, 0), 1079);
    EXPECT_EQ(__tiInstanceTimeRound(1000, 60), 3599);
}

// The list loaded from the catalog and grown by new systems, as consoles
// read it and hear of it.
TEST_F(TiBrowse, TheCatalogSystemList) {
    version(u"\\\\SRV\\C:\\d\\a", 100);
    version(u"\\\\SRV\\Registry\\HKLM", 100);
    version(u"\\\\OTHER\\C:\\f", 100);
    // The catalog keeps its systems' names in upper case; the load gives
    // one entry per system, whatever the spelling it was added with.
    {
        // Storing versions adds systems to the list by itself, so it is emptied to prove that the
        // load alone fills it. The braces release the mutex before the load is called.
        std::lock_guard lock(__tiGlobal.MutexListSystems);
        __tiGlobal.ListSystems.clear();
    }
    __tiProtectedSystemsLoad();
    // The load gives OTHER before SRV although SRV was stored first. In CatalogDeletes, where the
    // list grows as versions are stored, SRV stays first.
    const std::vector<std::pair<std::u16string, bool>> loaded{{u"OTHER", false}, {u"SRV", true}};
    EXPECT_EQ(systems(), loaded);
    version(u"\\\\srv\\D:\\x", 100);
    EXPECT_EQ(systems(), loaded);

    std::vector<uint8_t> buffer(64, 0xEE);
    uint32_t count = 0, bytes = 0;
    KRtiCatalogServersGet_c(ui_.client, uint32_t(buffer.size()), &count, &bytes, buffer.data());
    EXPECT_EQ(count, 2u);
    // In 16-bit units: OTHER and its zero are 6, SRV and its zero 4, the closing zero 1, which
    // makes 11 units or 22 bytes.
    ASSERT_EQ(bytes, 2u * (6 + 4 + 1));
    std::u16string text;
    for (uint32_t i = 0; i < bytes; i += 2) text += char16_t(buffer[i] | buffer[i + 1] << 8);
    // The length is given because the literal holds zeros: without it the string would end after
    // OTHER.
    EXPECT_EQ(text, std::u16string(u"OTHER\0SRV\0\0", 11));
    // Exactly the room for both names and the closing one, and one byte less.
    EXPECT_EQ(thrownBy([&] { KRtiCatalogServersGet_c(ui_.client, 22, &count, &bytes, buffer.data()); }), 0u);
    EXPECT_EQ(thrownBy([&] { KRtiCatalogServersGet_c(ui_.client, 21, &count, &bytes, buffer.data()); }),
              tiErrorBufferSize);

    // The console asked for the list: a new system is told, a known one not.
    version(u"\\\\NEW\\C:\\f", 100);
    // OTHER is already listed, so its registry path only sets the flag and queues no event.
    version(u"\\\\OTHER\\Registry\\HKLM", 100);
    EXPECT_EQ(catalogEvents(KRtiEventCatalogAdd), std::vector<std::u16string>{u"NEW"});
    // Starts as neither 0 nor 1, so the first call has to write its answer. An unknown system such
    // as NONE answers 0 and is no error.
    uint8_t flag = 7;
    for (const auto& [name, expected] : {std::pair{u"SRV", 1}, std::pair{u"OTHER", 1}, std::pair{u"NEW", 0},
                                         std::pair{u"NONE", 0}}) {
        KRtiIsRegistryAvailableForRestore_c(ui_.client, name, &flag);
        EXPECT_EQ(flag, expected) << kr::toOs(name);
    }
    // A path whose second component is too long enters no list.
    Path tooLong(u"\\\\LONG\\ABCDEFGHIJ\\x");
    EXPECT_EQ(thrownBy([&] { tiCatalogServerAdd(tooLong.p); }), tiErrorCatalogPath);
    EXPECT_EQ(systems().size(), 3u);
}

TEST_F(TiBrowse, CatalogDeletes) {
    version(u"\\\\SRV\\C:\\d\\a", 100);
    version(u"\\\\SRV\\Registry\\HKLM", 100);
    version(u"\\\\OTHER\\C:\\f", 100);
    uint32_t count = 0, bytes = 0;
    std::vector<uint8_t> buffer(256);
    // Delete events go only to sessions that have read the list; without this call the console
    // would not be told about OTHER below.
    KRtiCatalogServersGet_c(ui_.client, uint32_t(buffer.size()), &count, &bytes, buffer.data());

    // A volume a policy's job uses stays.
    imSeamValueSet("jspmVolumeInUse", 1);
    Path otherC(u"\\\\OTHER\\C:");
    EXPECT_EQ(thrownBy([&] { KRtiCatalogDelete_c(ui_.client, otherC.p); }), tiErrorVolumeInUse);
    // Put back at once, as the delete of this same volume has to succeed further down.
    imSeamValueSet("jspmVolumeInUse", 0);
    // No server, or a second component that is too long.
    for (const auto& [name, error] : {std::pair{u"\\\\", tiErrorNoServerName}, std::pair{u"\\\\\\C:", tiErrorNoServerName},
                                      std::pair{u"\\\\OTHER\\ABCDEFGHIJ", tiErrorCatalogPath}}) {
        Path p(name);
        EXPECT_EQ(thrownBy([&] { KRtiCatalogDelete_c(ui_.client, p.p); }), error) << kr::toOs(name);
    }
    EXPECT_EQ(systems().size(), 2u);

    // The registry of a system that keeps a volume: only its flag goes.
    Path registry(u"\\\\SRV\\Registry");
    KRtiCatalogDelete_c(ui_.client, registry.p);
    // SRV still has C:, so it stays listed without its registry flag, and no delete event is
    // queued.
    EXPECT_EQ(systems(), (std::vector<std::pair<std::u16string, bool>>{{u"SRV", false}, {u"OTHER", false}}));
    EXPECT_TRUE(catalogEvents(KRtiEventCatalogDelete).empty());
    // A system's last volume: the system goes, and the console is told.
    KRtiCatalogDelete_c(ui_.client, otherC.p);
    EXPECT_EQ(systems(), (std::vector<std::pair<std::u16string, bool>>{{u"SRV", false}}));
    EXPECT_EQ(catalogEvents(KRtiEventCatalogDelete), std::vector<std::u16string>{u"OTHER"});
    // One record for each delete carried out, SRV's registry and OTHER's C:; the refused ones
    // leave none.
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusCatalogDelete), 2u);
    Path gone(u"\\\\OTHER\\C:\\f");
    EXPECT_FALSE(vmaoPathAccessCheck(gone.p));
}

// Times rounded to their interval and reported once each, ending with -1;
// without an interval each version has its own time, also two made within
// one minute; the start time leaves out older ones.
TEST_F(TiBrowse, HistoricScansReportEachIntervalOrVersionOnce) {
    // Three versions of a, one of b, and c outside the scanned directory. By the minute 1000 and
    // 1010 share 1019, 2000 gives 2039 and 5000 gives 5039; c would give 7019, which no case
    // expects. By the hour the first three share 3599 and 5000 gives 7199.
    version(u"\\\\SRV\\C:\\d\\a", 1000);
    version(u"\\\\SRV\\C:\\d\\a", 1010);
    version(u"\\\\SRV\\C:\\d\\a", 2000);
    version(u"\\\\SRV\\C:\\d\\b", 5000);
    version(u"\\\\SRV\\C:\\e\\c", 7000);
    struct Case {
        const char* what;
        uint32_t type;
        bool rules;
        uint32_t start;
        uint32_t minutes;
        std::set<int32_t> times;
    } cases[] = {
        {"registry type, everything", KRtiHistoricScanRegistry, false, 0, 1, {1019, 2039, 5039}},
        {"from 1500", KRtiHistoricScanRegistry, false, 1500, 1, {2039, 5039}},
        {"files under the rules", KRtiHistoricScanFiles, true, 0, 1, {1019, 2039, 5039}},
        {"by the hour", KRtiHistoricScanRegistry, false, 0, 60, {3599, 7199}},
        {"no interval", KRtiHistoricScanRegistry, false, 0, 0, {1000, 1010, 2000, 5000}},
        {"no interval, files from 1005", KRtiHistoricScanFiles, true, 1005, 0, {1010, 2000, 5000}},
    };
    const pstest::Rules rules = pstest::rulesOf({u"C:\\d\\*"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearEvents();
        historic(c.type, u"\\\\SRV\\C:\\d", c.rules ? rules.get() : nullptr, c.start, c.minutes);
        ASSERT_TRUE(scanEnded());
        std::vector<int32_t> times = instanceTimes();
        // The end mark must come last; it is taken off so that only real times are compared.
        EXPECT_EQ(times.back(), -1);
        times.pop_back();
        // The set ignores order and hides duplicates, so the size is compared separately to catch
        // a time reported twice.
        EXPECT_EQ(std::set<int32_t>(times.begin(), times.end()), c.times);
        EXPECT_EQ(times.size(), c.times.size()) << "a time reported twice";
        const auto progress = events(KRtiEventHistoricScanProgress);
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_GE(kr::le::get32(progress[0].data() + 8), 2u);
    }
    // A scan that fails still ends with -1.
    clearEvents();
    // Nothing is stored under Q:, yet the call itself succeeds: the failure shows only in the
    // events, where the end mark stands alone.
    historic(KRtiHistoricScanRegistry, u"\\\\SRV\\Q:\\none", nullptr, 0, 1);
    ASSERT_TRUE(scanEnded());
    EXPECT_EQ(instanceTimes(), std::vector<int32_t>{-1});
}

TEST_F(TiBrowse, HistoricScanRefusalsAndCancel) {
    version(u"\\\\SRV\\C:\\d\\a", 1000);
    Path p(u"\\\\SRV\\C:\\d");
    EXPECT_EQ(thrownBy([&] { KRtiHistoricVersionScanRun_c(ui_.client, 1, p.p, nullptr, 0, ~0u, 1, 0); }),
              tiErrorHistoricNoRules);
    // 4 is the first value past KRtiHistoricScanCancel.
    EXPECT_EQ(thrownBy([&] { KRtiHistoricVersionScanRun_c(ui_.client, 4, p.p, nullptr, 0, ~0u, 1, 0); }),
              tiErrorHistoricType);
    // Offsets outside the block: the rule layer's refusal, and the server
    // goes on serving.
    pstest::Rules bad = pstest::rulesOf({u"C:\\d"});
    kr::le::put32(bad.block.data() + 12, 0x7FFFFFF0);
    EXPECT_EQ(thrownBy([&] { KRtiHistoricVersionScanRun_c(ui_.client, 1, p.p, bad.get(), 0, ~0u, 1, 0); }),
              oqErrorBufferSize);
    pstest::Rules inside = pstest::rulesOf({u"C:\\d"});
    // This offset starts inside the block but leaves only 2 bytes behind it, so a check of the
    // start alone would let it pass.
    kr::le::put32(inside.block.data() + 8, uint32_t(inside.block.size()) - 2);
    EXPECT_EQ(thrownBy([&] { KRtiHistoricVersionScanRun_c(ui_.client, 1, p.p, inside.get(), 0, ~0u, 1, 0); }),
              oqErrorBufferSize);
    EXPECT_TRUE(events(KRtiEventInstanceReport).empty()) << "a refused request started a scan";

    // A cancel stops the running scan and starts none.
    for (int i = 0; i < 200; ++i) version(u"\\\\SRV\\C:\\d\\f" + kr::fromOs(std::to_string(i)), 1000 + 60 * i);
    clearEvents();
    // The 200 files lie 60 seconds apart, so each falls into a minute of its own, from 1019 to
    // 12959, which gives the scan work to do when the cancel arrives.
    KRtiHistoricVersionScanRun_c(ui_.client, KRtiHistoricScanRegistry, p.p, nullptr, 0, ~0u, 1, 0);
    KRtiHistoricVersionScanRun_c(ui_.client, KRtiHistoricScanCancel, p.p, nullptr, 0, ~0u, 1, 0);
    // Holds without waiting, because stopping a scan returns only after the scan has let the
    // session go.
    EXPECT_FALSE(__tiHistoricScanRunning(record(ui_)));
    // Leaves time for stray events, so that a scan still going or a second end mark would be seen
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<int32_t> times = instanceTimes();
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(std::count(times.begin(), times.end(), -1), 1);
    EXPECT_EQ(times.back(), -1);
    // Cancel without a running scan does nothing.
    KRtiHistoricVersionScanRun_c(ui_.client, KRtiHistoricScanCancel, p.p, nullptr, 0, ~0u, 1, 0);
    EXPECT_EQ(instanceTimes(), times);
}

// Entries of 255-character names (544 bytes each) come whole, one per
// call into 600 bytes; a buffer that holds none is refused.
TEST_F(TiBrowse, HoldfastScansWithLongNames) {
    // An entry is 32 bytes of fixed part plus 256 units of name with its zero, 32 + 512 = 544
    // bytes; two would need 1088, so 600 bytes hold just one.
    const std::u16string a(255, u'a'), b(255, u'b');
    version(u"\\\\SRV\\C:\\long\\" + a, 1000, 11);
    version(u"\\\\SRV\\C:\\long\\" + b, 3000, 22);
    Path dir(u"\\\\SRV\\C:\\long");
    std::vector<uint8_t> buffer(600, 0xEE);
    uint32_t bytes = 0, entries = 0;
    uint32_t handle = KRtiHXStoreEnum_c(ui_.client, dir.p, tiStoreFiles, ~0u, 10, 600, &bytes, &entries, buffer.data());
    std::vector<std::u16string> names;
    // Two calls should do; the bound keeps a scan that never ends from hanging the test.
    for (int call = 0; call < 4; ++call) {
        ASSERT_EQ(entries, 1u);
        ASSERT_EQ(bytes, 544u);
        EXPECT_EQ(kr::le::get32(buffer.data()), 544u);
        // The store's length counts the terminator, which the entry holds.
        const uint32_t length = kr::le::get16(buffer.data() + 28);
        ASSERT_EQ(length, 256u);
        EXPECT_EQ(kr::le::get16(buffer.data() + 32 + 2 * 255), 0u);
        std::u16string name;
        for (uint32_t i = 0; i < 255; ++i) name += char16_t(kr::le::get16(buffer.data() + 32 + 2 * i));
        names.push_back(name);
        // The first byte behind the entry must still hold the fill value.
        EXPECT_EQ(buffer[544], 0xEE) << "written beyond the entry";
        if (handle == 0) break;
        handle = KRtiStoreEnumMore_c(ui_.client, handle, 10, 600, &bytes, &entries, buffer.data());
        if (entries == 0) break;
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{a, b}));
    if (handle) KRtiStoreEnumMore_c(ui_.client, handle, 0, 600, &bytes, &entries, buffer.data());

    // At a point in time before the second name existed. A find within
    // its time limit may come back without an entry: the scan goes on.
    handle = KRtiHXStoreEnum_c(ui_.client, dir.p, tiStoreFiles, 2000, 10, 600, &bytes, &entries, buffer.data());
    uint32_t seen = entries, calls = 1;
    // Bounded as well: a scan that doesn't finish leaves the handle nonzero and fails the check
    // after the loop.
    while (handle && calls++ < 50) {
        handle = KRtiStoreEnumMore_c(ui_.client, handle, 10, 600, &bytes, &entries, buffer.data());
        seen += entries;
    }
    EXPECT_EQ(handle, 0u);
    // Only a, stored at 1000, existed at 2000; b came at 3000.
    EXPECT_EQ(seen, 1u);

    // Both sizes are too small for the first entry's 544 bytes, so the call is refused instead of
    // returning an empty result.
    for (uint32_t size : {299u, 300u}) {
        EXPECT_EQ(thrownBy([&] {
                      KRtiHXStoreEnum_c(ui_.client, dir.p, tiStoreFiles, ~0u, 10, size, &bytes, &entries,
                                        buffer.data());
                  }),
                  tiErrorBufferSize)
            << size;
    }
    EXPECT_EQ(thrownBy([&] { KRtiHXStoreEnum_c(ui_.client, dir.p, 4, ~0u, 10, 600, &bytes, &entries, buffer.data()); }),
              tiErrorScanFlags);
}

}  // namespace
