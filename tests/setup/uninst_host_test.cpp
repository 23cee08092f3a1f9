// The uninstall library on real roots, through uninstcall (a program that
// loads it, as a package's maintainer script would): a running service
// stopped and its units deleted in silent mode, rpcbind untouched; the
// data folders deleted when the user says Yes, never a folder holding the
// root; the sister product; the registry keys; the network functions.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "setup/uninst.h"
#include "tests/support/scratch.h"
#include "tests/support/svc.h"

namespace {

namespace fs = std::filesystem;
namespace reg = kr::reg;
using krtest::shellQuoted;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char16_t* kRootKey = u"Software\\Korrind Systems\\Quillbank\\2.0";

// Gives each test a root of its own with two unit files, and runs the library in a separate
// process through call(). The test process and that child see the same files and registry, so a
// test can prepare values before the call and inspect them after it.
class Uninstall : public krtest::Svc {
protected:
    void SetUp() override {
        krtest::Svc::SetUp();
        // A skip in the base's SetUp only returns from there, so it has to be checked again before
        // the root is used.
        if (IsSkipped()) return;
        units_ = root_ + "/units";
        config_ = root_ + "/config";
        fs::create_directories(units_);
        for (const char* unit : {"/Quillbank.service", "/kr-jnl.service"}) krtest::writeFile(units_ + unit, "[Unit]\n");
        // Points this process's own registry access at the test's root, the one the child gets as
        // KR_ROOT. Without it, set() would write somewhere the child never looks.
        kr::rootSet(root_);
        // The user's keys lie below config_, which the child receives as XDG_CONFIG_HOME.
        reg::rootDirSet(reg::Root::CurrentUser, config_ + "/korrind/registry");
    }
    void TearDown() override {
        // This setting belongs to the process, not to the fixture, so it is undone before the next
        // test runs.
        reg::rootDirSet(reg::Root::CurrentUser, "");
        krtest::Svc::TearDown();
    }

    // The arguments go to the shell as they stand, because they are several words; a test that
    // passes a path has to quote it itself. The systemd folder named here does not exist, so no
    // running systemd is found through it.
    krtest::Shell call(const std::string& args) {
        return krtest::shell("KR_ROOT=" + shellQuoted(root_) + " KR_UNIT_DIR=" + shellQuoted(units_) +
                             " XDG_CONFIG_HOME=" + shellQuoted(config_) +
                             " KR_SYSTEMD_RUN_DIR=/nonexistent " + shellQuoted(KR_UNINSTCALL) + " " + args);
    }
    // Files in each data folder and the log folder (written after a start:
    // the service reads what it finds in its data folders).
    void markers() {
        for (const char* f : {"/data/protected/d1", "/data/u1", "/cache/c1", "/journal/j1", "/log/l1"}) {
            fs::create_directories(fs::path(root_ + f).parent_path());
            krtest::writeFile(root_ + f, "x");
        }
    }
    bool there(const std::string& path) { return fs::exists(root_ + path); }
    void set(const char16_t* key, const char16_t* value, const std::string& text) {
        // A fatal assertion in a helper leaves only the helper: the test is marked as failed but
        // goes on.
        ASSERT_EQ(reg::Hive(reg::Root::LocalMachine).setValue(key, value, reg::Value::sz(kr::fromOs(text)), true),
                  reg::Status::Ok);
    }

    std::string units_, config_;
};

TEST_F(Uninstall, SilentStopsTheServiceDeletesItsUnitsAndKeepsTheData) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    markers();
    // The commands run in order within one process, so the same question before and after init
    // shows the change: KRSvc reports 1, then 0.
    auto r = call("-a running KRSvc running kr-jnl init running KRSvc ensure KRSvc ensure nothing");
    EXPECT_EQ(r.status, 0);
    // The output is compared as a whole, which also proves that silent mode asked nothing.
    EXPECT_EQ(r.out, "running = 1\nrunning = 0\ninit = 0\nrunning = 0\nensure = 0\nensure = 0\n");
    // An exit status of 0 shows that the service ended in an orderly way and was not killed.
    EXPECT_EQ(krtest::exitStatus(stop(0)), 0) << "the service did not end by its stop: " << err();
    EXPECT_FALSE(there("/units/Quillbank.service"));
    EXPECT_FALSE(there("/units/kr-jnl.service"));
    // The log folder is left out of this list, so the test settles nothing about it.
    for (const char* kept : {"/data/u1", "/data/protected/d1", "/cache/c1", "/journal/j1"}) EXPECT_TRUE(there(kept)) << kept;
    // rpcbind is the system's: still answering.
    EXPECT_EQ(krtest::shell("rpcinfo -p 127.0.0.1 > /dev/null").status, 0);
}

// The cache path is set to the folder above the root, the worst case of a wrong setting: deleting
// it would take the root and its neighbours along. The same init is then run with different
// answers.
TEST_F(Uninstall, TheDataFoldersGoOnYesButNeverOneHoldingTheRoot) {
    const std::string parent = fs::path(root_).parent_path().string();
    // Placed beside the root, not in it, so it is lost as soon as the parent folder is emptied,
    // whether through the cache path or through the link in the data folder.
    const std::string sentinel = root_ + ".sentinel";
    krtest::writeFile(sentinel, "stays");
    markers();
    set(kRootKey, u"CachePath", parent);
    // A link to the folder above the root is removed as a name.
    fs::create_directory_symlink(parent, root_ + "/data/up");
    // Without a box of the caller's, the question's default is No.
    auto r = call("--nobox init");
    EXPECT_TRUE(has(r.out, "Quillbank UnInstallation: Do you want to delete")) << r.out;
    EXPECT_TRUE(has(r.out, "init = 0\n")) << r.out;
    EXPECT_TRUE(there("/data/u1"));

    r = call("--yes init");
    EXPECT_TRUE(has(r.out, "Do you want to delete the Quillbank Databases?")) << r.out;
    // The refused folder is reported and the question to continue gets a Yes as well, so init
    // still ends with 0.
    EXPECT_TRUE(has(r.out, "Error trying to delete the path\n" + parent + ".\n\\Do you wish to continue Uninstalling?")) << r.out;
    EXPECT_TRUE(has(r.out, "init = 0\n")) << r.out;
    // The cache folder is not checked, since the setting now points elsewhere.
    for (const char* gone : {"/data", "/journal"}) EXPECT_FALSE(there(gone)) << gone;
    EXPECT_EQ(krtest::readAll(sentinel), "stays");
    EXPECT_TRUE(there("/etc/QBSVC.INI"));
    // It lies outside the root and has to be removed by the test itself.
    fs::remove(sentinel);

    // No to the refused folder: the removal is aborted.
    r = call("--no init");
    EXPECT_TRUE(has(r.out, "init = 0\n")) << "No to the databases' question deletes nothing: " << r.out;
}

TEST_F(Uninstall, AServiceThatKeepsRunning) {
    // A process that holds the service's lock and ignores the stop.
    fs::create_directories(root_ + "/run");
    const pid_t holder = fork();
    if (holder == 0) {
        // Set before the file appears, so the child already ignores the signal when the parent
        // goes on.
        signal(SIGTERM, SIG_IGN);
        const int fd = ::open((root_ + "/run/krsvc.pid").c_str(), O_RDWR | O_CREAT, 0600);
        const std::string pid = std::to_string(getpid()) + "\n";
        // The pid is written only once the lock is held, so a file with content tells the parent
        // that the lock is taken.
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || ::write(fd, pid.data(), pid.size()) < 0) _exit(1);
        ::pause();
        // _exit leaves at once, so the child never runs the test framework's code or the fixture's
        // TearDown on the shared root.
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    // Waits 2 s at most, 200 times 10 ms, for the child's pid to show up.
    for (int i = 0; i < 200 && krtest::readAll(root_ + "/run/krsvc.pid").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Built by hand and not through call(), because it needs one more variable: the short wait
    // keeps a stop that cannot succeed from holding up the test.
    auto r = krtest::shell("KR_UNINST_WAIT_MS=20 KR_ROOT=" + shellQuoted(root_) + " KR_UNIT_DIR=" + shellQuoted(units_) +
                           " KR_SYSTEMD_RUN_DIR=/nonexistent " + shellQuoted(KR_UNINSTCALL) + " --no ensure KRSvc init");
    EXPECT_TRUE(has(r.out, "ensure = -1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Error attempting to stop service KRSvc.\nDo you wish to continue Uninstalling?")) << r.out;
    // No to the question ends init with -1 before any unit is deleted, which the next check
    // confirms.
    EXPECT_TRUE(has(r.out, "init = -1\n")) << r.out;
    EXPECT_TRUE(there("/units/Quillbank.service"));
    // SIGTERM is ignored by the child, so only SIGKILL ends it. The checks above are EXPECTs,
    // which do not return, so this line is reached even when they fail; waitpid then collects the
    // child.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// The other product's InstalledVersion value is what makes the difference here. With it present,
// init asks no question even under --yes, and removes just the logs and the report files.
TEST_F(Uninstall, TheSisterProductKeepsAllButTheLogsAndReports) {
    markers();
    const std::string programs = root_ + "/programs";
    fs::create_directories(programs);
    // Two report files with the extension in different case, and two others that must stay: the
    // match is on the extension and ignores case.
    for (const char* f : {"/krsvc.RPT", "/qbadmin.rpt", "/krsvc", "/notes.txt"}) krtest::writeFile(programs + f, "x");
    set(kRootKey, u"InstallationDirectory", programs);
    set(u"SOFTWARE\\Korrind Systems\\Syncrest\\2.0", u"InstalledVersion", "2.0");
    auto r = call("--yes init uninit");
    EXPECT_EQ(r.out, "init = 0\nuninit = 0\n");
    EXPECT_FALSE(there("/log"));
    EXPECT_FALSE(there("/programs/krsvc.RPT"));
    EXPECT_FALSE(there("/programs/qbadmin.rpt"));
    for (const char* kept : {"/programs/krsvc", "/programs/notes.txt", "/units/Quillbank.service",
                             "/units/kr-jnl.service", "/data/u1"})
        EXPECT_TRUE(there(kept)) << kept;
    // The product's own key survives uninit too, in contrast to the test that follows.
    EXPECT_EQ(reg::Hive(reg::Root::LocalMachine).openKey(kRootKey), reg::Status::Ok);
}

// One value is written under each registry root, and uninit has to clear both. --no would refuse
// any question, so the bare "uninit = 0" shows that none was asked.
TEST_F(Uninstall, TheLastStepDeletesBothKeysAndAsksNothing) {
    set(kRootKey, u"JournalRoot", root_ + "/journal");
    ASSERT_EQ(reg::Hive(reg::Root::CurrentUser).setValue(u"SOFTWARE\\Korrind Systems\\srvterm", u"Setting",
                                                         reg::Value::sz(u"x"), true),
              reg::Status::Ok);
    auto r = call("--no uninit");
    EXPECT_EQ(r.out, "uninit = 0\n");
    for (reg::Root root : {reg::Root::LocalMachine, reg::Root::CurrentUser}) {
        // The company key goes with everything below it, while SOFTWARE above it, which other
        // programs share, must remain.
        EXPECT_EQ(reg::Hive(root).openKey(u"SOFTWARE\\Korrind Systems"), reg::Status::KeyNotFound);
        EXPECT_EQ(reg::Hive(root).openKey(u"SOFTWARE"), reg::Status::Ok);
    }
}

TEST_F(Uninstall, NoWindowsNetwork) {
    const std::string list = root_ + "/servers";
    // Old content makes the later check meaningful: an enumeration that finds nothing must still
    // empty the file, not leave the former list.
    krtest::writeFile(list, "old\n");
    auto r = call("netenum '' " + shellQuoted(list) + " netenum CORP '' connect disconnect");
    EXPECT_EQ(r.out, "netenum = 0\nnetenum = 0\nconnect = 50\ndisconnect = 50\n");
    EXPECT_EQ(krtest::readAll(list), "");
    EXPECT_FALSE(has(r.out, "secret"));
}

// The walk over a provider that has a network.
class FakeNetwork : public wnProvider {
public:
    std::vector<wnResource> top;   // the level below the start
    bool endless = false;          // every other level: 5,000 containers
    std::size_t handedOut = 0;
    int depth = 0, deepest = 0;

    // open and close keep count of the levels currently open, and deepest remembers the maximum.
    // That is how the tests see whether a container was entered.
    bool open(const wnResource*) override {
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool read(std::vector<wnResource>& out, std::size_t maxEntries, std::size_t) override {
        // The first level returns the prepared entries; deeper levels are filled only in endless
        // mode, with as many containers as the walk asked for.
        if (depth == 1) {
            out = top;
        } else if (endless) {
            out.assign(maxEntries, {wnDisplayGeneric, wnUsageContainer, "Node", "microsoft windows network"});
        }
        // Counts what was handed out, not what was listed, because the walk's limit applies to
        // entries read.
        handedOut += out.size();
        return !out.empty();
    }
    void close() override { --depth; }
};

TEST(WnNetEnum, TheDesignedWalk) {
    const std::string dir = krtest::freshDir("wnet");
    const std::string file = dir + "/list";
    FakeNetwork net;
    // Servers are containers that are not entered; an entry of another
    // usage is the level's last.
    net.top = {{wnDisplayServer, wnUsageContainer, "\\\\FS01", wnProviderName},
               {wnDisplayServer, wnUsageReserved, "\\\\SKIPPED", wnProviderName},
               {wnDisplayServer, wnUsageContainer, "\\\\MAILHOST", wnProviderName},
               {wnDisplayServer, wnUsageConnectable, "\\\\PRINTQ", wnProviderName},
               {wnDisplayServer, wnUsageContainer, "\\\\AFTER", wnProviderName}};
    wnProviderSet(&net);
    EXPECT_EQ(wnNetEnum("CORP", file.c_str()), 0);
    // Each name loses its leading backslashes and keeps only its first letter in upper case:
    // "\\FS01" becomes "Fs01". PRINTQ is still listed although its usage ends the level; AFTER is
    // not.
    EXPECT_EQ(krtest::readAll(file), "Fs01\nSkipped\nMailhost\nPrintq\n");
    EXPECT_EQ(net.deepest, 1);

    // Without a domain only the domains are listed, and not entered.
    net.top = {{wnDisplayDomain, wnUsageContainer, "CORP", wnProviderName},
               {wnDisplayServer, wnUsageContainer, "\\\\FS01", wnProviderName},
               {wnDisplayDomain, wnUsageContainer, "LAB", wnProviderName},
               {wnDisplayDomain, 0x4, "ENDS", wnProviderName},
               {wnDisplayDomain, wnUsageContainer, "NEVER", wnProviderName}};
    // deepest only grows, so it is reset to make the check below speak for this walk alone.
    net.deepest = 0;
    EXPECT_EQ(wnNetEnum(nullptr, file.c_str()), 0);
    // The server between the domains is passed over without ending the level, while ENDS is listed
    // and ends it by its usage.
    EXPECT_EQ(krtest::readAll(file), "Corp\nLab\nEnds\n");
    EXPECT_EQ(net.deepest, 1);

    // Containers without end: the descent stops at 480,000 entries read.
    net.top = {{wnDisplayGeneric, wnUsageContainer | wnUsageReserved, "Node", wnProviderName}};
    net.endless = true;
    net.handedOut = 0;
    EXPECT_EQ(wnNetEnum(nullptr, nullptr), 0);
    // The 1 is the start entry, the rest are full levels. With the 480,000 and 5,000 named above,
    // that is 96 levels of 5,000 and a total of 480,001.
    EXPECT_EQ(net.handedOut, 1 + (wnTotalEntries / wnLevelEntries) * wnLevelEntries);
    // net is a local object, so the library must let go of the pointer before the test returns.
    wnProviderSet(nullptr);
    fs::remove_all(dir);
}

}  // namespace
