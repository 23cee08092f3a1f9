// Catalog compaction and its vmcu\ commands in one process over a scratch
// catalog, with media services' tape table given by the test.
#include <fstream>
#include <set>
#include <thread>

#include "service/vm/cu/vmcu.h"
#include "service/vm/vmao_test_env.h"
#include "service/ws/wsreg.h"
#include "tests/support/commands.h"
#include "tests/support/krbase_env.h"

namespace {

using cmtest::thrownBy;

// The tapes the test's media services no longer keep; the table handle is
// a token, the lookup reads the set.
std::set<uint16_t> droppedTapes;
std::atomic<bool> holdTable{false}, tableReached{false};
__gshHandleStruct* const kTable = reinterpret_cast<__gshHandleStruct*>(0x1000);

__gshHandleStruct* tableBuild(BOOLEAN) {
    tableReached = true;
    // A pass held here until the test has asked it to stop.
    krtest::within(20000, [] { return !holdTable.load(); });
    return kTable;
}
BOOLEAN tableEntry(__gshHandleStruct* table, uint16_t tape, uint32_t*, BOOLEAN*) {
    return table == kTable && droppedTapes.count(tape) ? TRUE : FALSE;
}
void tableFree(__gshHandleStruct*) {}

class Compaction : public VmObjects, public krtest::CommandRunner {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        droppedTapes.clear();
        holdTable = false;
        tableReached = false;
        vmcuHooks = {tableBuild, tableEntry, tableFree};
        level_ = piciVolumeLevelGet();
        piciVolumeLevelSet(2);
        piciLogStart(vmcu::screen(), kr::u16(logPath()).c_str(), FALSE);
    }
    void TearDown() override {
        piciLogStop(vmcu::screen());
        piciVolumeLevelSet(level_);
        vmcuHooks = {};
        VmObjects::TearDown();
    }
    std::string logPath() { return root() + "/log/vmcu.log"; }
    // What the compaction screen printed since the last call.
    std::string monitor() {
        std::ifstream in(logPath(), std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string out = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return out;
    }
    static uint32_t lastRun() {
        uint32_t v = 0;
        return vmcu::valueRead(vmcu::kLastRunValue, &v) == 0 ? v : 0xFFFFFFFF;
    }
    __cmCatalogID object(const char16_t* path, cmIDGetType type = cmIDGetTypeCreateObject) {
        return cmCatalogIDGet(h_, vmHoldfastRootIDGet(), path, type);
    }
    static std::vector<uint8_t> location(uint16_t type, uint32_t value) {
        vmStorageLocation l;
        l.Type = type;
        l.Value1 = 1;
        l.Value3 = value;
        std::vector<uint8_t> b(16);
        vm::locationWrite(l, b.data());
        return b;
    }
    void instance(__cmCatalogID id, cmInstanceStamp stamp, std::vector<uint8_t> loc, std::vector<uint8_t> props = {}) {
        cmObjectDataItem inst[] = {cmtest::item(cmObjectDataTypeVmStorageLocation, loc), {}};
        cmObjectDataItem pers[] = {cmtest::item(cmObjectDataTypeVmProperties, props), {}};
        cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, stamp, FALSE, props.empty() ? nullptr : pers,
                            loc.empty() ? nullptr : inst, FALSE);
    }
    bool exists(__cmCatalogID id) {
        return thrownBy([&] { cmObjectClose(cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE)); }) == 0;
    }
    // The instances' stamps, oldest first.
    std::vector<cmInstanceStamp> stamps(__cmCatalogID id) {
        std::vector<cmInstanceStamp> out;
        __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
        cmInstanceStamp s = 0;
        if (thrownBy([&] { cmObjectInstanceSelect(o, &s, FALSE, nullptr, nullptr); }) == 0) {
            out.push_back(s);
            while (cmObjectInstanceNextGet(o, &s, nullptr, nullptr)) out.push_back(s);
        }
        cmObjectClose(o);
        return out;
    }
    uint32_t level_ = 0;
    size_t seen_ = 0;
};

// The registry command shows and changes both values; the start command
// runs a whole pass on the caller's thread, after which none is due.
TEST_F(Compaction, CommandsShowChangeAndRunFromTheRegistry) {
    std::string out = output(u"vmcu\\CatalogCompactRegistry", {});
    EXPECT_NE(out.find("No registry entry for last compact ("), std::string::npos) << out;
    EXPECT_NE(out.find("\\CatalogCompactionLastRun)"), std::string::npos) << out;
    EXPECT_NE(out.find("No registry entry for compact interval ("), std::string::npos) << out;
    EXPECT_EQ(run(u"vmcu\\CatalogCompactWouldRun", {}), 1u);

    struct Case {
        const char* name;
        int32_t interval, last;
        uint32_t wantLast;  // 0xFFFFFFFF: 101 minus one day
        uint32_t wantDays;
    };
    const Case cases[] = {
        {"exact date", 3, 101, 101, 3},
        {"a day back, interval kept", 0, -1, 101 - vmcu::kDay, 3},
        {"cleared", 5, 0, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out = output(u"vmcu\\CatalogCompactRegistry",
                     {{u"Interval", uint64_t(uint32_t(c.interval))}, {u"Last", uint64_t(uint32_t(c.last))}});
        EXPECT_EQ(lastRun(), c.wantLast);
        EXPECT_NE(out.find("Last compact date: " + std::to_string(int32_t(c.wantLast)) + " >> "), std::string::npos)
            << out;
        EXPECT_NE(out.find("Interval between compactions: " + std::to_string(c.wantDays) + " days (" +
                           std::to_string(c.wantDays * vmcu::kDay) + " seconds)\n"),
                  std::string::npos)
            << out;
    }

    monitor();
    EXPECT_EQ(run(u"vmcu\\CatalogCompactStart", {}), 0u);
    const std::string pass = monitor();
    for (const char* line : {"<><><>Compaction request<><><>\n", "---All objects processed---\n",
                             "<><><>Compaction complete<><><>\n"})
        EXPECT_NE(pass.find(line), std::string::npos) << pass;
    EXPECT_GE(lastRun() + 5, vmcu::now());
    EXPECT_EQ(run(u"vmcu\\CatalogCompactWouldRun", {}), 0u);
    EXPECT_EQ(run(u"vmcu\\CatalogCompactIsRunning", {}), 0u);
}

// The janitor's call: the first only records the time; later ones compact
// once more than the interval has passed since the last run.
TEST_F(Compaction, TheJanitorsCallCompactsOnlyWhenDue) {
    vmcuCatalogCompact(nullptr);
    EXPECT_EQ(monitor().find("Compaction request"), std::string::npos);
    const uint32_t first = lastRun();
    EXPECT_GE(first + 5, vmcu::now());
    ASSERT_EQ(vmcu::valueWrite(vmcu::kLastRunValue, vmcu::now() - 2 * vmcu::kDay), 0u);
    ASSERT_EQ(vmcu::valueWrite(vmcu::kIntervalValue, 1), 0u);
    vmcuCatalogCompact(nullptr);
    EXPECT_NE(monitor().find("---All objects processed---"), std::string::npos);
    vmcuCatalogCompact(nullptr);
    EXPECT_EQ(monitor().find("Compaction request"), std::string::npos);
    // Exactly one interval is not enough; one second more is.
    EXPECT_FALSE(vmcu::due(1000, 15, 1000 + 15 * vmcu::kDay));
    EXPECT_TRUE(vmcu::due(1000, 15, 1000 + 15 * vmcu::kDay + 1));
    EXPECT_FALSE(vmcu::due(2000, 15, 1000));
}

// What one pass keeps and removes.
TEST_F(Compaction, APassDropsGoneTapesEmptyInstancesAndDeletedObjects) {
    droppedTapes = {7};
    // Only a deletion without locations: removed.
    const __cmCatalogID gone = object(u"SRV\\C:\\gone");
    cmObjectDelete(h_, gone.CatalogNumber, gone.RecordNumber, 100, nullptr, nullptr, FALSE);
    // A deleted container with a kept child: kept.
    const __cmCatalogID dir = object(u"SRV\\C:\\dir", cmIDGetTypeCreateContainer);
    const __cmCatalogID child = object(u"SRV\\C:\\dir\\kept");
    instance(child, 100, location(vmStorageLocationOnlineTape, 8));
    cmObjectDelete(h_, dir.CatalogNumber, dir.RecordNumber, 100, nullptr, nullptr, FALSE);
    // Two versions: the older only on dropped tape 7, its properties
    // inherited by the newer one on tape 8.
    const __cmCatalogID file = object(u"SRV\\C:\\file");
    std::vector<uint8_t> props(48, 0x5A);
    instance(file, 100, location(vmStorageLocationOnlineTape, 7), props);
    instance(file, 200, location(vmStorageLocationOffSiteTape, 8));
    // A cached version is kept even with its tape gone.
    const __cmCatalogID cached = object(u"SRV\\C:\\cached");
    instance(cached, 100, location(vmStorageLocationOnlineTape, 7));
    instance(cached, 100, location(vmStorageLocationDiskCache, 3));
    instance(cached, 200, location(vmStorageLocationOnlineTape, 8));

    vmcuCatalogCompactRun(nullptr);
    const std::string pass = monitor();
    EXPECT_NE(pass.find("---All objects processed---"), std::string::npos) << pass;

    EXPECT_FALSE(exists(gone));
    EXPECT_NE(pass.find(">> Object " + std::to_string(gone.CatalogNumber) + "," + std::to_string(gone.RecordNumber) +
                        " removed\n"),
              std::string::npos)
        << pass;
    EXPECT_TRUE(exists(dir));
    EXPECT_NE(pass.find(">> Object " + std::to_string(dir.CatalogNumber) + "," + std::to_string(dir.RecordNumber) +
                        " Candiate for removal, but is a non-empty container.\n"),
              std::string::npos)
        << pass;
    EXPECT_EQ(stamps(child), std::vector<cmInstanceStamp>{100});

    EXPECT_NE(pass.find("Instance 0x64; Tape ID 7 removed\n"), std::string::npos) << pass;
    EXPECT_EQ(stamps(file), std::vector<cmInstanceStamp>{200});
    __cmObjectHandle o = cmObjectOpen(h_, file.CatalogNumber, file.RecordNumber, FALSE);
    cmInstanceStamp at = cmStampLatest;
    cmObjectInstanceSelect(o, &at, FALSE, nullptr, nullptr);
    cmObjectDataItem item;
    cmInstanceStamp from = 0;
    ASSERT_EQ(thrownBy([&] { cmObjectDataGet(o, cmObjectDataTypeVmProperties, &item, &from); }), 0u);
    EXPECT_EQ(from, 200u);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(item.DataPtr), static_cast<uint8_t*>(item.DataPtr) + item.Size),
              props);
    ASSERT_TRUE(cmObjectDataNext(o, &item, nullptr));
    EXPECT_EQ(vm::locationRead(item).Value3, 8u);
    cmObjectClose(o);

    EXPECT_EQ(stamps(cached), (std::vector<cmInstanceStamp>{100, 200}));
}

// A cancel ends the pass without moving the last-run date, and the next
// request runs normally; a second request during a pass only says so.
TEST_F(Compaction, ACancelLeavesTheLastRunDateAndTheNextPassRuns) {
    ASSERT_EQ(vmcu::valueWrite(vmcu::kLastRunValue, 101), 0u);
    holdTable = true;
    std::thread pass([] { vmcuCatalogCompactRun(nullptr); });
    ASSERT_TRUE(krtest::within(20000, [] { return tableReached.load(); }));
    EXPECT_TRUE(vmcuCatalogCompactRunningGet());
    EXPECT_EQ(run(u"vmcu\\CatalogCompactIsRunning", {}), 1u);
    EXPECT_NE(output(u"vmcu\\CatalogCompactStart", {}).find("==> Compaction currently running <==\n"),
              std::string::npos);
    vmcuCatalogCompactRun(nullptr);  // the janitor's way in: turned away too
    std::thread cancel([] { vmcuCatalogCompactCancel(nullptr); });
    ASSERT_TRUE(krtest::within(20000, [] { return vmcu::cancelRequested(); }));
    holdTable = false;
    cancel.join();
    pass.join();
    std::string out = monitor();
    EXPECT_NE(out.find("<><><>Compaction already running<><><>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("---Terminated by cancel: processing indeterminate---\n"), std::string::npos) << out;
    EXPECT_EQ(lastRun(), 101u);
    EXPECT_FALSE(vmcuCatalogCompactRunningGet());
    vmcuCatalogCompactRun(nullptr);
    EXPECT_NE(monitor().find("---All objects processed---\n"), std::string::npos);
    EXPECT_GE(lastRun() + 5, vmcu::now());
}

}  // namespace
