// The journal manager in the real service: its start (the journal folders
// emptied, its threads, its screen, its types known to the console), its
// jm\ commands, shutdown, and a journal disk too small to start on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/shell.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;
using krtest::Console;
using krtest::has;
using krtest::Svc;

// Drives a real service process through the Svc fixture and judges it from outside, by console
// replies, screen text, output files and exit status. Whatever a test plants under root_
// (left-over journals, registry values, a launcher that mounts a small disk) has to be in place
// before start(), because the start itself is under test. One test needs ready() to succeed and
// then works through a console; the others expect it to fail and read the reason from what the
// process left behind.
constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// in "aaa" is found at 0 and at 1, giving 2. It matches substrings, so a longer thread name that
// contains the wanted one would be counted as well.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class KrsvcJournals : public Svc {
protected:
    // The qualified call is required: inside the class the plain name finds this one-argument
    // member, which hides the namespace's function.
    std::string screenShows(const std::string& name) { return krtest::screenShows(port_, name); }
};

TEST_F(KrsvcJournals, StartCommandsAndShutdown) {
    fs::create_directories(root_ + "/journal/Outbound");
    fs::create_directories(root_ + "/journal/Inbound");
    // Without these files the emptiness checks below would pass even if the start cleared nothing.
    // Each stream is a temporary, closed at the end of its statement, so the file is complete
    // before the service starts.
    std::ofstream(root_ + "/journal/Outbound/Journal1a") << "left over";
    std::ofstream(root_ + "/journal/Inbound/000000010000000200000003000000040000000500000006") << "left over";
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    const std::string out = krtest::readAll(root_ + "/stdout");
    EXPECT_FALSE(has(out, "is unknown")) << out;
    EXPECT_FALSE(has(out, "registration ignored")) << out;
    // is_empty throws when the path does not exist, so this also requires that the start keeps the
    // folder itself and removes only its contents.
    EXPECT_TRUE(fs::is_empty(root_ + "/journal/Outbound"));
    EXPECT_TRUE(fs::is_empty(root_ + "/journal/Inbound"));

    Console c(port_);
    ASSERT_TRUE(c.open());
    const std::string threads = c.ok("pi\\ThreadDisplay");
    EXPECT_EQ(occurrences(threads, "Journal Monitor Thread"), 1u) << threads;
    // One thread per online processor and one more: a machine with 8 processors must show 9. The
    // expected count therefore has to be computed at run time.
    EXPECT_EQ(occurrences(threads, "Journal Process Thread"), size_t(sysconf(_SC_NPROCESSORS_ONLN) + 1)) << threads;
    // The message manager runs from the start; the pipeline's stage
    // threads only with the first task of their side.
    EXPECT_EQ(occurrences(threads, "MM Inbound Processor"), 1u) << threads;
    EXPECT_EQ(occurrences(threads, "MM Outbound Processor"), 1u) << threads;
    EXPECT_EQ(occurrences(threads, "Container Processor Thread"), 0u) << threads;
    EXPECT_EQ(occurrences(threads, "Object To Region Thread"), 0u) << threads;
    EXPECT_TRUE(has(c.ok("ruqm\\QCacheAutoTest 2000 300"), "Qcache auto test succeeded"));
    EXPECT_TRUE(has(c.ok("ruqm\\PageCount \"nosuch\""), "Task not found"));
    EXPECT_TRUE(has(c.ok("sm\\StatsStart \"nosuch\""), "Task not found"));

    const std::string help = c.ok("HELP jm\\");
    // The command name is part of each text because descriptions repeat: "Resume playing journal
    // entries" belongs to three commands, and without the name one of them would satisfy the check
    // for all three.
    for (const char* line : {"_JournalMonitorThreadStart: This function starts a journal monitor thread",
                             "_JournalProcessThreadStart: This function starts a journal process thread",
                             "GlobalAddressGet: return address of JM's globals",
                             "HighWaterSet: Set journal high water mark", "LowWaterSet: Set journal low water mark",
                             "InboundPlayMe: Play inbound journals for this task",
                             "WatermarkOverride: Override disk watermark",
                             "DiskSpacePause: Low journal space => pause journal transmission",
                             "DiskSpaceResume: Resume playing journal entries", "Monitor: Monitor a JM task",
                             "MonitorStop: Monitor a JM task", "ShowTaskStatus: Shows status of a JM task",
                             "HoldfastPause: Pause playing journal entries into HX store",
                             "HoldfastResume: Resume playing journal entries",
                             "ScriptJobPause: Pause playing journal entries while a script job runs",
                             "ScriptJobResume: Resume playing journal entries",
                             "XactSafeGroupPause: Pause a grouped task asynchronously",
                             "XactSafeDynamicPause: Pause a task synchronously", "XactSafeResume: Resume a task",
                             "PlayToHxStorePause: Pause grouped play to HX store",
                             "PlayToHxStoreResume: Resume grouped play to HX store",
                             "StorePlayDelay: determine play delay into store",
                             "SummaryListDump: Dump prescan journal summary list",
                             "StatsDisplay: Display statistics about a specified task"})
        EXPECT_TRUE(has(help, line)) << line << "\n" << help;
    EXPECT_TRUE(has(c.ok("jm\\InboundPlayMe \"nosuch\""), "Cannot find target policy: nosuch"));
    EXPECT_TRUE(has(c.ok("jm\\Monitor \"nosuch\""), "Cannot find target policy: nosuch"));
    // With a second argument the same unknown name is reported as the source policy, not as the
    // target.
    EXPECT_TRUE(has(c.ok("jm\\Monitor \"nosuch\" 1"), "Cannot find source policy: nosuch"));
    EXPECT_TRUE(has(c.ok("jm\\MonitorStop \"nosuch\""), "Task not found"));
    c.ok("DECLARE g : VOIDP");
    // The variable must be declared before it can take the result. Searching for "rror" catches
    // both "Error" and "error".
    EXPECT_FALSE(has(c.ok("g = jm\\GlobalAddressGet"), "rror"));
    c.ok("jm\\DiskSpacePause");
    c.ok("jm\\DiskSpaceResume");
    EXPECT_TRUE(has(c.ok("jm\\XactSafeDynamicPause \"nosuch\""), "Cannot find target policy: nosuch"));
    // The four expected replies fit a nesting count that a pause prints before raising it (0, then
    // 1) and a resume prints after lowering it (1, then 0). Reordering or dropping one of the
    // calls changes the levels expected here.
    EXPECT_TRUE(has(c.ok("jm\\ScriptJobPause"), "TESTScriptJobPause: 0 tasks, pause level 0"));
    EXPECT_TRUE(has(c.ok("jm\\ScriptJobPause"), "TESTScriptJobPause: 0 tasks, pause level 1"));
    EXPECT_TRUE(has(c.ok("jm\\ScriptJobResume"), "TESTScriptJobResume: 0 tasks, pause level 1"));
    EXPECT_TRUE(has(c.ok("jm\\ScriptJobResume"), "TESTScriptJobResume: 0 tasks, pause level 0"));
    c.ok("jm\\HoldfastPause");
    c.ok("jm\\HoldfastResume");
    // The pause is given twice before any resume: the first adds pair 7, the second finds it with
    // count 1, and the screen check below looks for both messages. Two resumes then balance them.
    c.ok("jm\\PlayToHxStorePause 7");
    c.ok("jm\\PlayToHxStorePause 7");
    c.ok("jm\\PlayToHxStoreResume 7");
    c.ok("jm\\PlayToHxStoreResume 7");

    // Read only after the commands, since the list mixes lines from the start with lines that the
    // pauses above wrote.
    const std::string screen = screenShows("Journal Management");
    for (const char* line : {"jmInitialize: high water = ", "jmInitialize: low water = ",
                             "jmInitialize: Journal Management initialized",
                             "__jmHoldfastOrScriptJobPause: not currently paused, script job pause requested",
                             "jmHoldfastPause2: Pausing",
                             "jmPlayToHxStorePause: platform-pair 7 not found, adding it",
                             "jmPlayToHxStorePause: platform-pair 7 found with pause count = 1"})
        EXPECT_TRUE(has(screen, line)) << line << "\n" << screen;
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

// Start settings of the wrong kind stop the start with a text that says
// so, and the exit line carries the text of its code: a JournalRoot that
// is a number, and a volume given as a number.
TEST_F(KrsvcJournals, SettingsOfTheWrongTypeSayWhatIsWrong) {
    struct Case {
        const char16_t* key;
        const char16_t* name;
        const char* shown;
    } cases[] = {
        {kRootKey, u"JournalRoot", "(exit status 3): The registry value JournalRoot has the wrong type"},
        {u"Software\\Korrind Systems\\Quillbank\\2.0\\Volumes", u"D",
         "ended with code 0x902A1812 (exit status 3): The registry key"},
    };
    // The cases share one registry, so each deletes its number at the end; otherwise the second
    // start could stop on the first case's JournalRoot and show the wrong text.
    for (const Case& c : cases) {
        kr::reg::Hive hive(root_ + "/registry");
        ASSERT_EQ(hive.setValue(c.key, c.name, kr::reg::Value::dword(7), true), kr::reg::Status::Ok);
        start({"-noservice"});
        EXPECT_FALSE(ready());
        EXPECT_EQ(krtest::exitStatus(stop(0)), 3);
        EXPECT_TRUE(has(err(), c.shown)) << err();
        // Both outputs are searched, as a value of the wrong type must not be reported as a path
        // without a volume in either.
        EXPECT_FALSE(has(err() + krtest::readAll(root_ + "/stdout"), "lies on no volume")) << err();
        ASSERT_EQ(hive.deleteValue(c.key, c.name), kr::reg::Status::Ok);
    }
}

TEST_F(KrsvcJournals, AJournalDiskTooSmallStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "skip: only root may mount a file system";
    // A trial run, because even root can be refused a mount namespace, for instance in a
    // container. Such a refusal becomes a skip instead of a failed start.
    if (krtest::shell("unshare -m --propagation private true 2>/dev/null").status != 0)
        GTEST_SKIP() << "skip: mount namespaces are refused here";
    const std::string journal = root_ + "/small";
    // The folder is the mount point, so it must exist before the launcher's mount runs.
    fs::create_directories(journal);
    ASSERT_EQ(kr::reg::Hive(root_ + "/registry").setValue(kRootKey, u"JournalRoot", kr::reg::Value::sz(kr::u16(journal)), true),
              kr::reg::Status::Ok);
    // A 40 MiB disk of the service's own, in a mount namespace of its own.
    launcher_ = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                 "mount -t tmpfs -o size=40m none \"$0\" && exec \"$@\"", journal};
    start({"-noservice"});
    EXPECT_FALSE(ready());
    // A non-zero status alone proves little, since the shell would also end that way if the mount
    // failed. The two log texts below show that the service ran and rejected the disk for its
    // size, 40 MiB being under the 45 MB it asks for.
    EXPECT_NE(krtest::exitStatus(stop(0)), 0);
    const std::string out = log();
    EXPECT_TRUE(has(out, "Initialization failed; ")) << out << err();
    EXPECT_TRUE(has(out, "at least 45 MB")) << out;
}

}  // namespace
