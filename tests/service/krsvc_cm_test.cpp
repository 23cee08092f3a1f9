// The catalog and the volume map in the real service: the first start's
// datasets, the cm\ commands typed on the command screen, a restart, a
// start without the object dataset, and a kill in the middle of a fill.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "tests/support/console.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;
using krtest::Console;
using krtest::has;
using krtest::Svc;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class KrsvcCatalog : public Svc {
protected:
    std::string data() { return root_ + "/data"; }
    void startReady() {
        start({"-noservice"});
        ASSERT_TRUE(ready()) << err();
    }
};

// The commands of the issue's console walk-through; the same after a
// restart.
void walkThrough(Console& c) {
    std::string out = c.ok(R"(cm\FillCatalog 50 1 "\\\\SRV\\C:" 10 3)", 60000);
    EXPECT_TRUE(has(out, "FillCatalog: Objects added")) << out;
    out = c.ok(R"(cm\Dir "\\\\SRV\\C:" 256)");
    EXPECT_TRUE(has(out, "Number of containers: 5\n")) << out;
    EXPECT_TRUE(has(out, "Number of Files: 50\n")) << out;
    for (const char* line : {R"(cm\Dir "\\\\SRV\\C:" 0)", R"(cm\Dir "\\\\srv\\c:" 0)"}) {
        out = c.ok(line);
        EXPECT_TRUE(has(out, "Number of containers: 2\n")) << out;
        EXPECT_TRUE(has(out, "Number of Files: 0\n")) << out;
    }
    c.ok(R"(cm\FillCatalog 3 1 "\\\\SRV\\E:\\Ab")");
    c.ok(R"(cm\FillCatalog 3 1 "\\\\SRV\\E:\\ab")");
    out = c.ok(R"(cm\Dir "\\\\SRV\\E:" 0)");
    EXPECT_TRUE(has(out, "Number of containers: 2\n")) << out;
    out = c.ok(R"(cm\ValidateObjectDS 1)");
    EXPECT_TRUE(has(out, "Number of Corrupt Record = 0\n")) << out;
    out = c.ok(R"(vm\VolumeMapDump)");
    EXPECT_TRUE(has(out, "CDrive00001  CatID:{1, 2}")) << out;
    out = c.ok(R"(cm\DirStructCreate "\\\\SRV\\D:" 2 3 4 0xFFFFFFFF 1 1)");
    EXPECT_TRUE(has(out, "Created 6 Directories\n")) << out;
    EXPECT_TRUE(has(out, "Created 24 Files\n")) << out;
    out = c.ok(R"(cm\DirStructCreate "\\\\SRV\\D:" 2 3 4 0xFFFFFFFF 1 0 261)");
    EXPECT_TRUE(has(out, "NameLength must be between 1 and 260")) << out;
    out = c.ok(R"(cm\ReadDSObject 1 1 0)");
    EXPECT_TRUE(has(out, "ReadDSObject: Total number of Records = ")) << out;
    EXPECT_FALSE(has(out, "Record: ")) << out;
    out = c.ok(R"(cm\Dir "\\\\SRV\\C:" 256 0xFFFFFFFF "*" "*" 5)");
    EXPECT_TRUE(has(out, "cmErrorOperationCanceled Caught!")) << out;
}

TEST_F(KrsvcCatalog, FirstStartCommandsRestartAndAMissingObjectDataset) {
    startReady();
    EXPECT_TRUE(fs::exists(data() + "/CatOb0000.DSS"));
    EXPECT_TRUE(fs::exists(data() + "/CatPI0000.DSS"));
    EXPECT_TRUE(fs::exists(data() + "/protected/VolumeMap.DSS"));
    EXPECT_TRUE(has(krtest::screenShows(port_, "Catalog Management"), "__cmInitialize: Initializing CM..."));
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        walkThrough(c);
        const std::string dump = root_ + "/dump";
        c.ok("cm\\CatalogDump \"" + dump + "\"");
        EXPECT_TRUE(has(krtest::readAll(dump + ".Data"), "Catalog;Record;Time;Directory;Deleted;Size;Cache;Online;Offsite\n"));
        EXPECT_TRUE(has(krtest::readAll(dump + ".Path"), "1;2;\\\\SRV\\CDrive00001\n"));
    }
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();

    // A second start loads what the first made: the same again.
    startReady();
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        std::string out = c.ok(R"(cm\Dir "\\\\SRV\\C:" 256)");
        EXPECT_TRUE(has(out, "Number of Files: 50\n")) << out;
        walkThrough(c);
    }
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();

    // Without the object dataset of catalog 0 the start stops and creates
    // nothing.
    fs::remove(data() + "/CatOb0000.DSS");
    EXPECT_NE(krtest::exitStatus(run({"-noservice"})), 0);
    const std::string said = err() + krtest::readAll(root_ + "/log/EventLog.log") + log();
    EXPECT_TRUE(has(said, "The datasets of catalog 0 are inconsistent")) << said;
    EXPECT_FALSE(fs::exists(data() + "/CatOb0000.DSS"));
}

TEST_F(KrsvcCatalog, AKillInTheMiddleOfAFillLeavesEveryCatalogValid) {
    // Commits every 200 ms, so that the kill lands between commits of the
    // fill.
    std::ofstream(root_ + "/etc/QBSVC.INI", std::ios::app) << "[Dataset Manager]\nMaximumTimeBetweenTransactions=200\n";
    startReady();
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        c.ok(R"(cm\FillCatalog 100 1 "\\\\SRV\\C:")");
        // A protect window waits for a commit: the first fill is durable.
        c.ok(R"(ds\Protect 1)");
        c.ok(R"(ds\Protect 0)");
        c.send(R"(cm\FillCatalog 20000 1 "\\\\SRV\\C:\\big" 100 10)");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop(SIGKILL);
    }
    startReady();
    Console c(port_);
    ASSERT_TRUE(c.open());
    std::string out = c.ok(R"(cm\Dir "\\\\SRV\\C:\\D0" 0 0xFFFFFFFF "*")");
    EXPECT_TRUE(has(out, "Number of Files: 100\n")) << out;
    out = c.ok(R"(cm\ValidateObjectDS 0 0)", 60000);
    EXPECT_TRUE(has(out, "Starting Catalog 1 Validation...")) << out;
    EXPECT_FALSE(has(out, "***")) << out;
    out = c.ok(R"(cm\FillCatalog 200 1 "\\\\SRV\\C:\\big" 100 10)", 60000);
    EXPECT_FALSE(has(out, "TESTcmFillCatalog")) << out;
    out = c.ok(R"(cm\Dir "\\\\SRV\\C:" 0)");
    EXPECT_TRUE(has(out, "Number of containers: 2\n")) << out;  // D0 and the catalog "big"
    out = c.ok(R"(cm\ValidateObjectDS 0 0)", 60000);
    EXPECT_FALSE(has(out, "***")) << out;
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

// The disk cache in the real service: its folder and dataset, its screen,
// the dc\ commands, and a start refused for a cache folder with a stray file
// and no slot dataset.
TEST_F(KrsvcCatalog, TheDiskCacheStartsAndAnswersItsCommands) {
    startReady();
    const std::string cache = root_ + "/cache";
    struct stat st {};
    ASSERT_EQ(stat((cache + "/0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(data() + "/CacheSlt.DSS"));
    EXPECT_NE(krtest::screenShows(port_, "Cache Debug"), "");
    EXPECT_NE(krtest::screenShows(port_, "Holdfast Manager"), "");
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        std::string out = c.ok(R"(dc\TypeCheck "restore")");
        EXPECT_TRUE(has(out, "Type: restore; Allowed? Yes; Limit 20%; Current 0%")) << out;
        out = c.ok(R"(dc\TypeCheck "bogus")");
        EXPECT_TRUE(has(out, "Invalid type. Must be one of the following words: Protection, Restore, Compaction, "
                             "ProtectionBeingCompacted")) << out;
        out = c.ok(R"(dc\CacheDump)");
        EXPECT_TRUE(has(out, "TESTdcCacheDump")) << out;
        out = c.ok(R"(dc\globalsdump)");
        EXPECT_TRUE(has(out, "FilesPerCacheDir: 4000\n")) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 20) << out;
        out = c.ok("dc\\PathToSlot \"" + cache + "/2/17.123456\"");
        EXPECT_TRUE(has(out, "CacheSlot 1f51 returned")) << out;
    }
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
    fs::remove(data() + "/CacheSlt.DSS");
    std::ofstream(cache + "/stray") << "x";
    EXPECT_NE(krtest::exitStatus(run({"-noservice"})), 0);
    const std::string said = err() + krtest::readAll(root_ + "/log/EventLog.log") + log();
    EXPECT_TRUE(has(said, "slot dataset is missing")) << said;
}

// Holdfast objects from the console: open, reserve, dump and close; the
// refusals; and two reservation loops competing for one object.
TEST_F(KrsvcCatalog, HoldfastObjectsFromTheConsole) {
    startReady();
    Console c(port_);
    ASSERT_TRUE(c.open());
    c.ok("DECLARE h : _vmObjectHandle");
    c.ok(R"(h = vm\OpenByPath "\\\\SRV\\C:\\a\\f.txt" 0 2)");
    c.ok(R"(vm\ObjectReserve h 2 0)");
    std::string out = c.ok(R"(vm\AOLDump)");
    EXPECT_TRUE(has(out, "Path=\\\\SRV\\C:\\a\\f.txt")) << out;
    EXPECT_TRUE(has(out, "Open:1  Reserved:Modify")) << out;
    c.ok(R"(vm\ObjectClose h)");
    out = c.ok(R"(vm\AOLOpenDump)");
    EXPECT_TRUE(has(out, "Total objects = 1, open objects = 0")) << out;
    // A handle closed, or typed by hand, is refused; the service goes on.
    out = c.type(R"(vm\ObjectClose h)");
    EXPECT_TRUE(has(out, "an open Holdfast object handle")) << out;
    out = c.type(R"(vm\ObjectReserve 0x12345678 2 0)");
    EXPECT_TRUE(has(out, "an open Holdfast object handle")) << out;
    out = c.ok(R"(vm\OpenByPath "C:\\x" 0)");
    EXPECT_TRUE(has(out, "OpenByPath: Path must be system-rooted: C:\\x")) << out;
    out = c.ok(R"(vm\Params 0 77)");
    EXPECT_TRUE(has(out, "ObjectListNotOpenLimit = 77")) << out;
    out = c.ok(R"(vm\NotifySet)");
    EXPECT_TRUE(has(out, "Notification is disabled.")) << out;
    out = c.ok(R"(vm\NotifySet)");
    // The modified-object manager's listener, parked by the first, is back.
    EXPECT_TRUE(has(out, "Notification is enabled to callback at 0x")) << out;
    out = c.ok(R"(vm\Counters)");
    EXPECT_TRUE(has(out, "Handles opened: ")) << out;

    // One loop holds the object; the other, without waiting, fails each pass.
    c.ok(R"(SHELL Holder vm\ReserveTest "\\\\SRV\\C:\\a\\g.txt" 0 0xFFFFFFFF 0xFFFFFFFF 1 0 0 0)");
    krtest::ScreenWatch holder(port_);
    ASSERT_TRUE(holder.open("Holder"));
    ASSERT_TRUE(holder.waitFor("Object reserved", 10000)) << holder.text();
    c.ok(R"(SHELL Tryer vm\ReserveTest "\\\\SRV\\C:\\a\\g.txt" 0 0 0 1 0 0 100)");
    krtest::ScreenWatch tryer(port_);
    ASSERT_TRUE(tryer.open("Tryer"));
    for (int i = 0; i < 100 && tryer.count("Object reservation failed") < 3; ++i) tryer.waitFor("\n", 100);
    EXPECT_GE(tryer.count("Object reservation failed"), 3u) << tryer.text();
    EXPECT_EQ(tryer.count("Object reserved"), 0u) << tryer.text();
    c.ok(R"(vm\ReserveTestCancel)");
    EXPECT_TRUE(holder.waitFor("Object released", 10000)) << holder.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t failed = tryer.count("Object reservation failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(tryer.count("Object reservation failed"), failed) << tryer.text();
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

// The rest of the walk-through: a multiple-object read refused, a listing
// with properties, a test object modified into a protection slot, the
// object count in the counter block, and a kill with objects open.
TEST_F(KrsvcCatalog, HoldfastObjectsModifiedCountedAndKilled) {
    std::ofstream(root_ + "/etc/QBSVC.INI", std::ios::app) << "[PerfMon]\nEnableCounters=1\n";
    const std::string service = "KRSvcTest-cm-" + std::to_string(getpid());
    const std::vector<std::string> env = {"KR_ROOT=" + root_, "KR_PRF_SERVICE=" + service};
    start({"-noservice"}, env);
    ASSERT_TRUE(ready()) << err();
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        std::string out = c.ok(R"(vm\ReadObject 0 1 2)");
        EXPECT_TRUE(has(out, "Cannot read multiple objects with this command!\n")) << out;
        EXPECT_FALSE(has(out, "Record")) << out;

        c.ok(R"(cm\FillCatalog 3 1 "\\\\SRV\\C:\\a")");
        out = c.ok(R"(vm\Dir "\\\\SRV\\C:\\a" 2048)");
        EXPECT_TRUE(has(out, "Directory \\\\SRV\\C:\\a\n")) << out;
        EXPECT_TRUE(has(out, "D0")) << out;  // the fill's folder, with its properties
        EXPECT_TRUE(has(out, "Attribs:")) << out;
        EXPECT_TRUE(has(out, "Done\n")) << out;

        c.ok("DECLARE l : __vmTestObjectListHandle");
        c.ok("DECLARE t : __vmTestObjectHandle");
        c.ok(R"(l = vm\TestListHandleCreate)");
        c.ok(R"(t = vm\TestObjectOpen l "\\\\SRV\\C:\\a\\g.txt" 0)");
        out = c.ok(R"(vm\TestObjectModify t 20 0 0)", 30000);
        EXPECT_TRUE(has(out, "File \\\\SRV\\C:\\a\\g.txt to be opened 20 times with times of (0/0)\n.........10\n"
                             "..........")) << out;
        out = c.ok(R"(dc\CacheDump)");
        EXPECT_EQ(occurrences(out, "Slot Type Protection; Status Not Safe"), 1u) << out;

        const krtest::Output counters = krtest::runProgram(KRPRFREAD_PATH, {}, env);
        const std::smatch m = [&] {
            std::smatch r;
            std::regex_search(counters.out, r, std::regex("\n  Objects in AOL = ([0-9]+)\n"));
            return r;
        }();
        ASSERT_FALSE(m.empty()) << counters.out << counters.err;
        EXPECT_GT(std::stoul(m[1]), 0u) << counters.out;

        // Commit what is there, then kill with the test object still open.
        c.ok(R"(ds\Protect 1)");
        c.ok(R"(ds\Protect 0)");
        stop(SIGKILL);
    }
    start({"-noservice"}, env);
    ASSERT_TRUE(ready()) << err();
    EXPECT_TRUE(fs::exists(data() + "/CacheSlt.DSS"));
    Console c(port_);
    ASSERT_TRUE(c.open());
    std::string out = c.ok(R"(cm\ValidateObjectDS 0 0)", 60000);
    EXPECT_FALSE(has(out, "***")) << out;
    out = c.ok(R"(dc\CacheDump)");
    EXPECT_EQ(occurrences(out, "Slot Type Protection"), 1u) << out;
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

}  // namespace

// Catalog compaction from the command screen: the schedule without and
// with registry values, and a forced pass shown on its monitor screen.
TEST_F(KrsvcCatalog, CatalogCompactionFromTheConsole) {
    startReady();
    Console c(port_);
    ASSERT_TRUE(c.open());
    std::string out = c.ok(R"(vmcu\CatalogCompactRegistry)");
    EXPECT_TRUE(has(out, "No registry entry for last compact (")) << out;
    EXPECT_TRUE(has(out, "No registry entry for compact interval (")) << out;
    out = c.ok(R"(OUTPUT vmcu\CatalogCompactWouldRun)");
    EXPECT_TRUE(has(out, "= TRUE (1)")) << out;
    out = c.ok(R"(vmcu\CatalogCompactRegistry 3 101)");
    EXPECT_TRUE(has(out, "Last compact date: 101")) << out;
    EXPECT_TRUE(has(out, "Interval between compactions: 3 days (259200 seconds)")) << out;
    c.ok(R"(cm\FillCatalog 5 1 "\\\\SRV\\C:")");
    c.ok(R"(vmcu\CatalogCompactStart)", 60000);
    const std::string monitor = krtest::screenShows(port_, "Catalog Compaction Monitor");
    for (const char* line : {"<><><>Compaction request<><><>", "---All objects processed---",
                             "<><><>Compaction complete<><><>"})
        EXPECT_TRUE(has(monitor, line)) << monitor;
    EXPECT_FALSE(has(monitor, "Compaction Processing")) << monitor;
    out = c.ok(R"(OUTPUT vmcu\CatalogCompactWouldRun)");
    EXPECT_TRUE(has(out, "= FALSE (0)")) << out;
    out = c.ok(R"(OUTPUT vmcu\CatalogCompactIsRunning)");
    EXPECT_TRUE(has(out, "= FALSE (0)")) << out;
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}
