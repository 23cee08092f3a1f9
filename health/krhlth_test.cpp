// The health report and the environment checks against machines a probe
// describes, with the registry store and event log of a fresh root.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "health/hlth_probe.h"
#include "health/krhlth.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/scratch.h"

namespace {

// The memory and drive figures in the probe structures are bytes, while the expected messages
// print them in MB, so a 100 * 1024 * MB drive shows as 102400.
constexpr uint64_t MB = 1048576;

// Stands in for the machine that the checks look at. Tests edit the public fields between runs to
// describe another machine, and the overrides answer from those fields or from fixed values, so
// results don't depend on the host's own drives, ports or network.
class FakeEnv : public khEnvProbe {
public:
    // The page file is twice the memory, the ratio that the warnings in MemoryAndPageFile ask for
    // (64 MB of memory gives 128 MB, 4096 MB gives 8192 MB).
    khMemoryInfo mem{1024 * MB, 512 * MB, 2048 * MB, 2048 * MB};
    std::vector<khDriveInfo> driveList{{u'C', true, true, true, "ext4", 100 * 1024 * MB, 50 * 1024 * MB}};
    // Addresses that answer a ping; one that is not in the set times out. The machine's own
    // address is in it by default, so the self ping works.
    std::set<std::string> answering{"127.0.0.1"};
    std::set<uint16_t> portsInUse;
    bool portmapper = true;
    // Every address asked for, in order, whether or not it answered. It grows until a test clears
    // it.
    std::vector<std::string> pinged;

    bool systemInfo(khSystemInfo& out) override {
        out = {"x86_64", 4, "Test CPU"};
        return true;
    }
    bool memory(khMemoryInfo& out) override {
        out = mem;
        return true;
    }
    // Gives the scratch folder set in SetUp, so the installation directory exists even when no
    // registry value names one.
    bool installRoot(std::string& out) override {
        out = kr::rootPath();
        return true;
    }
    bool drives(std::vector<khDriveInfo>& out) override {
        out = driveList;
        return true;
    }
    int ping(const std::string& address, khPingReply& reply) override {
        pinged.push_back(address);
        // Zero milliseconds is what leads to the "less than 1 ms" wording that NameServers looks
        // for.
        reply.milliseconds = 0;
        return answering.count(address) ? 0 : ETIMEDOUT;
    }
    bool hostName(std::string& out) override {
        out = "hosta";
        return true;
    }
    // Only "hosta", the name hostName returns, resolves. Its address is the one that answers pings
    // by default, and its canonical name is what the FQDN line of the report shows.
    int resolveName(const std::string& name, std::string& canonical, std::string& address) override {
        if (name != "hosta") return khWsaHostNotFound;
        canonical = "hosta.test.lan";
        address = "127.0.0.1";
        return 0;
    }
    int reverseName(const std::string& address, std::string& name) override {
        name = address == "127.0.0.1" ? "hosta.test.lan" : "ns-" + address;
        return 0;
    }
    // No servers come from the machine itself, so the name servers counted in the tests are
    // exactly those written to the registry.
    std::vector<std::string> nameServers() override { return {}; }
    bool portmapperRuns() override { return portmapper; }
    // A connection that succeeds (0) means something already listens on the port, which is the
    // conflict case; a refused one means the port is free.
    int portConnect(uint16_t port) override { return portsInUse.count(port) ? 0 : ECONNREFUSED; }
};

// Joins the messages without a separator, so an expected text may run across several of them and
// its line breaks must come from the messages themselves.
std::string joined() {
    std::string all;
    for (const auto& m : khMessages()) all += kr::toOs(m);
    return all;
}

// Gives each test its own root folder and fake machine. Tests write registry values or files, call
// a check through run(), then compare its result, the counter steps and the collected messages.
class HealthTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = krtest::freshDir("krhlth");
        setenv("KR_ROOT", root_.c_str(), 1);
        // The root has to be in place before a test writes its first registry value or log entry,
        // since both stores belong to it.
        kr::rootSet(root_);
        kr::fs::volumesReset();
        khEnvProbeSet(&env_);
        // The message list is shared by the whole process, so it is emptied here and again in
        // TearDown to keep one test's text out of the next.
        khMessagesFree();
    }
    void TearDown() override {
        // The probe pointer refers to a member of this fixture and must be withdrawn before the
        // fixture is destroyed.
        khEnvProbeSet(nullptr);
        khMessagesFree();
    }
    void setValue(std::u16string_view key, std::u16string_view name, const kr::reg::Value& v) {
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs
        // on.
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine).setValue(key, name, v, true), kr::reg::Status::Ok);
    }
    // Runs a check and returns its result with the counters' steps.
    template <class F>
    std::array<int, 3> run(F check) {
        // Messages are dropped before the check and not after it, so joined() called afterwards
        // holds the text of this one check.
        khMessagesFree();
        // The counters are running totals that are not reset here, so their differences are taken.
        // The array holds the check's result, then the serious step, then the potential step.
        int s = khSeriousCount, p = khPotentialCount;
        int r = check();
        return {r, khSeriousCount - s, khPotentialCount - p};
    }
    std::string root_;
    FakeEnv env_;
};

TEST_F(HealthTest, MemoryAndPageFile) {
    struct Case {
        uint64_t mem, swap;
        // 0 reports information, 1 warnings and 2 errors only, as the rows of Switches show for
        // the command line.
        int level;
        int result;
        const char* wanted;  // empty: no warning
    } cases[] = {
        {64 * MB, 36 * MB, 1, 1, "Increase the paging file size to at least 128 MB."},
        {64 * MB, 64 * MB, 1, 0, ""},
        {64 * MB, 36 * MB, 2, 0, ""},  // errors only: no warning
        {4096 * MB, 0, 0, 1, "at least 8192 MB"},
    };
    for (const auto& c : cases) {
        // Only the total memory and the page file vary by row; free memory is set to half, and the
        // free page file equals the whole.
        env_.mem = {c.mem, c.mem / 2, c.swap, c.swap};
        auto [r, s, p] = run([&] { return khSystemCheck(0, c.level); });
        std::string text = joined();
        EXPECT_EQ(r, c.result) << c.mem << " " << c.swap;
        // The result for a warning is 1 and for none 0, so the same number also serves as the
        // expected step of the potential counter.
        EXPECT_EQ(p, c.result) << "one potential problem per warning";
        if (*c.wanted) {
            EXPECT_NE(text.find(c.wanted), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
        }
    }
    // Level 0 adds the line describing the processors, built from the values of
    // FakeEnv::systemInfo.
    run([&] { return khSystemCheck(0, 0); });
    EXPECT_NE(joined().find("\tSystem - x86_64: 4 processor(s) of type Test CPU\n"), std::string::npos) << joined();
}

TEST_F(HealthTest, Drives) {
    // Drives of this size exceed 32 bits in bytes, and 3 TiB must still print as 3145728 MB.
    const uint64_t TiB = 1024 * 1024 * MB;
    // The rows fix how free space is judged. The nfs drive has 90 GB free, yet the message says 0
    // MB, so it doesn't count. 49 MB is just under the required 50 MB. In the last row C: has only
    // 10 MB but D: has 60 MB, so one drive with enough room is sufficient.
    struct Case {
        std::vector<khDriveInfo> drives;
        int result;
        const char* wanted;
    } cases[] = {
        {{{u'C', false, false, true, "nfs", 100 * 1024 * MB, 90 * 1024 * MB}}, 2,
         "The service requires 50 MB free disk space.\n\tThis system  has only 0 MB free."},
        {{{u'C', true, true, true, "ext4", 1024 * MB, 49 * MB}}, 2, "This system  has only 49 MB free."},
        {{{u'C', true, true, true, "ext4", 3 * TiB, 2 * TiB}}, 0, "\tC:\\\t3145728\t2097152\t$ext4\n"},
        {{{u'C', true, false, true, "vfat", 1024 * MB, 500 * MB}}, 0, "does not have an NTFS partition"},
        {{{u'C', true, true, true, "ext4", 1024 * MB, 10 * MB}, {u'D', true, false, true, "vfat", 1024 * MB, 60 * MB}},
         0, "\tD:\\\t1024\t60\t$vfat\n"},
    };
    for (const auto& c : cases) {
        env_.driveList = c.drives;
        auto [r, s, p] = run([&] { return khDriveCheck(0, 1); });
        EXPECT_EQ(r, c.result) << c.wanted;
        // Too little space counts as one serious problem; the missing NTFS partition is mentioned
        // without raising the serious counter.
        EXPECT_EQ(s, c.result == 2 ? 1 : 0);
        EXPECT_NE(joined().find(c.wanted), std::string::npos) << joined();
    }
}

TEST_F(HealthTest, ConflictingProducts) {
    const std::u16string services = u"SYSTEM\\CurrentControlSet\\Services\\";
    // A key without "Start" is not reported.
    setValue(services + u"OCADriver", u"Type", kr::reg::Value::dword(1));
    auto [r0, s0, p0] = run([] { return khConflictCheck(0); });
    EXPECT_EQ(r0, 0);
    EXPECT_TRUE(khMessages().empty());

    // The outcome depends on both the product and its Start value. OCADriver is a warning when
    // disabled (4) and an error when started automatically (2), MrvDisk with the same 2 is only a
    // warning, and tnw-jnl with 1 is an error.
    struct Case {
        const char16_t* key;
        uint32_t start;
        int result;
        const char* first;
    } cases[] = {
        {u"OCADriver", 4, 1, "Warning: A product called:\n\"Open Copy Agent Drivers\"\nis installed on this system, but is currently disabled."},
        {u"OCADriver", 2, 2, "Error: A product called:\n\"Open Copy Agent Drivers\""},
        {u"MrvDisk", 2, 1, "Warning: A product called:\n\"Mirrorvale StandbyDisk for Windows NT\""},
        {u"tnw-jnl", 1, 2, "Error: A product called:\n\"Tarnwell Replicator\""},
    };
    for (const auto& c : cases) {
        // Removes the key of the previous row; otherwise that product would be reported too and
        // the counters would step by more than 1.
        kr::reg::Hive(kr::reg::Root::LocalMachine).deleteKey(u"SYSTEM");
        setValue(services + c.key, u"Start", kr::reg::Value::dword(c.start));
        auto [r, s, p] = run([] { return khConflictCheck(0); });
        EXPECT_EQ(r, c.result) << c.first;
        // Exactly one problem is counted, whether serious or potential; the result already tells
        // which.
        EXPECT_EQ(s + p, 1);
        // rfind with position 0 matches only at the start of the text, so the product's message
        // must come first.
        EXPECT_EQ(joined().rfind(c.first, 0), 0u) << joined();
    }
    // Exact case: a key of another case is another service.
    kr::reg::Hive(kr::reg::Root::LocalMachine).deleteKey(u"SYSTEM");
    setValue(services + u"ocadriver", u"Start", kr::reg::Value::dword(2));
    // 259 is the answer when no service key has exactly this spelling, though one differing only
    // in case exists.
    EXPECT_EQ(khServiceKeyExists(u"OCADriver"), 259);
}

TEST_F(HealthTest, ConfiguredPaths) {
    // Without InstallationDirectory the programs' folder is checked.
    auto [r0, s0, p0] = run([] { return khPathsCheck(0); });
    EXPECT_EQ(r0, 0);
    EXPECT_NE(joined().find("\tThe configured installation directory exists.\n"), std::string::npos) << joined();

    // A plain file in the middle of a path makes it impossible to create a folder below it,
    // whatever rights the test runs with. The last row relies on this.
    krtest::writeFile(root_ + "/plainfile", "x");
    // Nothing in the test makes new/deeper/journal, yet the second row expects it to exist, so
    // missing levels of the journal path have to be created in the course of the check. Only a
    // path that can't be created gives the error.
    struct Case {
        std::string journal;
        int result;
        const char* wanted;
    } cases[] = {
        {root_ + "/journal", 0, "\tThe configured Journal root directory exists.\n"},         // made at start
        {root_ + "/new/deeper/journal", 0, "\tThe configured Journal root directory exists.\n"},
        {root_ + "/plainfile/journal", 2, "Error: The configured Journal root directory does not exist:\n"},
    };
    for (const auto& c : cases) {
        setValue(khRegRootKey, u"InstallationDirectory", kr::reg::Value::sz(kr::fromOs(root_)));
        setValue(khRegRootKey, u"JournalRoot", kr::reg::Value::sz(kr::fromOs(c.journal)));
        auto [r, s, p] = run([] { return khPathsCheck(0); });
        EXPECT_EQ(r, c.result) << c.journal;
        EXPECT_NE(joined().find(c.wanted), std::string::npos) << joined();
        if (c.result) {
            EXPECT_NE(joined().find("This will prevent the service from starting."), std::string::npos);
        }
    }
    // Unlike the journal folder, a missing installation folder is an error and is not made.
    // JournalRoot still holds the failing path of the last row, which gives 2 as well, so the
    // message is what proves this case.
    setValue(khRegRootKey, u"InstallationDirectory", kr::reg::Value::sz(kr::fromOs(root_ + "/gone")));
    auto [r, s, p] = run([] { return khPathsCheck(1); });
    EXPECT_EQ(r, 2);
    EXPECT_NE(joined().find("Error: The configured installation path does not exist:"), std::string::npos);
}

TEST_F(HealthTest, NameServers) {
    const std::u16string params = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    struct Case {
        const char16_t* servers;
        int result;
        int failed, total;
        std::vector<std::string> pinged;
    } cases[] = {
        {u"10.1.1", 1, 1, 1, {"127.0.0.1"}},                  // six characters: malformed, not pinged
        {u"10.0.0.1", 1, 1, 1, {"127.0.0.1", "10.0.0.1"}},    // eight: pinged (and silent)
        {u"127.0.0.1 1.2.3", 1, 1, 2, {"127.0.0.1", "127.0.0.1"}},
        {u"127.0.0.1", 0, 0, 1, {"127.0.0.1", "127.0.0.1"}},
    };
    for (const auto& c : cases) {
        setValue(params, u"NameServer", kr::reg::Value::sz(c.servers));
        // run() empties the messages but not this list, which would otherwise carry the pings of
        // earlier rows.
        env_.pinged.clear();
        auto [r, s, p] = run([] { return khNetworkCheck(0, 1); });
        std::string text = joined();
        EXPECT_EQ(r, c.result) << kr::toOs(c.servers) << text;
        EXPECT_EQ(env_.pinged, c.pinged);
        if (c.failed) {
            EXPECT_NE(text.find("Of the " + std::to_string(c.total) + " name servers \nconfigured, " +
                                std::to_string(c.failed) + " did not respond"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text, "") << "a healthy network says nothing at level 1";
        }
    }
    setValue(params, u"NameServer", kr::reg::Value::sz(u"127.0.0.1 1.2.3"));
    // At level 0 the same settings also show the successful pings and the name lookup, which level
    // 1 leaves out.
    run([] { return khNetworkCheck(0, 0); });
    std::string text = joined();
    for (const char* wanted : {"Pinging self...\n", " Got response in less than 1 ms.\n",
                               "Warning: The configured name server 1.2.3 has a malformed address format.",
                               "Computer name = hosta\n", "FQDN          = hosta.test.lan\n"})
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
}

TEST_F(HealthTest, Ports) {
    // With no roles a port in use is a conflict. With roles 0x1B the same port in use is expected
    // to pass.
    struct Case {
        uint32_t roles;
        std::set<uint16_t> inUse;
        int result;
        const char* wanted;
    } cases[] = {
        {0, {20481}, 1, "Warning: The default Korrind Systems TCP/IP port # 20481 is already\nbeing used"},
        {0x1B, {20481}, 0, "There were no TCP/IP port conflicts detected\n\n"},  // roles: ports not tested
        {0, {}, 0, "There were no TCP/IP port conflicts detected\n\n"},
    };
    for (const auto& c : cases) {
        env_.portsInUse = c.inUse;
        auto [r, s, p] = run([&] { return khPortCheck(c.roles, 0); });
        EXPECT_EQ(r, c.result);
        EXPECT_NE(joined().find(c.wanted), std::string::npos) << joined();
    }
    // The ports are cleared as well, so that nothing but the portmapper can cause a message.
    env_.portmapper = false;
    env_.portsInUse = {};
    run([] { return khPortCheck(0x1B, 1); });
    EXPECT_NE(joined().find("portmapper is not responding"), std::string::npos);
}

TEST_F(HealthTest, Switches) {
    // Switches match in any case, as "-INFORMATION" shows. "-eventlogs" takes the next argument as
    // its limit only if that is a number: followed by "-errors" it keeps 0, and "-errors" is still
    // read as a switch. In the rows with rc -1 the remaining columns are not compared.
    struct Case {
        std::vector<const char16_t*> args;
        int rc;
        int level;
        bool eventLogs;
        uint32_t limit;
        bool tape;
    } cases[] = {
        {{}, 0, 1, false, 0, true},
        {{u"-INFORMATION", u"-notape"}, 0, 0, false, 0, false},
        {{u"-eventlogs", u"5"}, 0, 1, true, 5, true},
        {{u"-eventlogs", u"-errors"}, 0, 2, true, 0, true},
        {{u"-errors", u"-eventlogs"}, 0, 2, true, 0, true},
        {{u"-out"}, -1, 1, false, 0, true},
        {{u"-bogus"}, -1, 1, false, 0, true},
    };
    for (const auto& c : cases) {
        std::vector<const char16_t*> argv{u"krhealth"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A fresh object for each row, so values that the arguments don't touch are the defaults.
        khReportOptions o;
        FILE* out = tmpfile();
        int rc = khReportArgsParse(static_cast<int>(argv.size()), argv.data(), o, out);
        // The stream was just written to and has to be repositioned before it may be read.
        rewind(out);
        std::string printed(4096, '\0');
        printed.resize(fread(printed.data(), 1, printed.size(), out));
        fclose(out);
        EXPECT_EQ(rc, c.rc) << argv.size();
        if (rc == 0) {
            EXPECT_EQ(o.level, c.level);
            EXPECT_EQ(o.eventLogs, c.eventLogs);
            EXPECT_EQ(o.eventLimit, c.limit);
            EXPECT_EQ(o.tape, c.tape);
        } else {
            EXPECT_NE(printed.find("krhealth [-warnings | -errors] [-eventlogs [X]] [-out filename] [-?]\n"),
                      std::string::npos);
        }
    }
    const char16_t* bad[] = {u"krhealth", u"-bogus"};
    EXPECT_EQ(khHealthReport(2, bad), -1);
    // "-out" is the last argument and has no file name, which is refused like an unknown switch.
    const char16_t* lastOut[] = {u"krhealth", u"-warnings", u"-out"};
    EXPECT_EQ(khHealthReport(3, lastOut), -1);
}

TEST_F(HealthTest, Summary) {
    // The result is 2 with at least one serious problem, 1 with potential ones only and 0 with
    // none, regardless of how many there are. The counts change only the wording.
    struct Case {
        int serious, potential, result;
        const char* text;
    } cases[] = {
        {0, 0, 0, "\nThere were no problem issues detected.\n"},
        {1, 2, 2, "\nThere were 1 serious problems and 2 potential problems detected.\n"},
        {0, 3, 1, "\nThere were no serious problems and 3 potential problems detected.\n"},
        {2, 0, 2, "\nThere were 2 serious problems.\n"},
    };
    for (const auto& c : cases) {
        FILE* out = tmpfile();
        EXPECT_EQ(khSummaryPrint(out, c.serious, c.potential), c.result);
        rewind(out);
        std::string printed(512, '\0');
        printed.resize(fread(printed.data(), 1, printed.size(), out));
        fclose(out);
        EXPECT_EQ(printed, c.text);
    }
}

// The event-log dump reads the sink from its end, newest first, across
// blocks, skipping other sources and lines that are no entries.
TEST_F(HealthTest, EventLogFromItsEnd) {
    char name[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if a long host name is
    // cut.
    gethostname(name, sizeof name - 1);
    const std::string host = name;
    std::string sink;
    // Multiples of 3 come from another source, leaving 2000 of the 3000 entries for the product.
    // Odd entries carry a +01:00 offset and so lie an hour before the even ones. The whole text
    // exceeds 200 KB, enough to span many small reads, and the stray line sits in its middle.
    for (int i = 0; i < 3000; ++i)
        sink += std::string("2026-12-18T04:") + (i % 2 ? "30:00+01:00" : "30:00Z") + "\t" +
                (i % 3 == 0 ? "Other" : "Quillbank") + "\tInformation\t0\t0x00000001\tentry number " +
                std::to_string(i) + " with a\\ttab\n" + (i == 1500 ? "not an entry at all\n" : "");
    krtest::writeFile(kr::evl::logFilePath(), sink);
    // A limit of 0 means no limit, so all 2000 entries of the product are expected.
    struct Case {
        uint32_t limit;
        std::size_t lines;
    } cases[] = {{0, 2000}, {5, 5}, {1, 1}};
    for (const auto& c : cases) {
        FILE* out = tmpfile();
        khEventLogDump(c.limit, out);
        rewind(out);
        std::string text(1 << 20, '\0');
        text.resize(fread(text.data(), 1, text.size(), out));
        fclose(out);
        ASSERT_EQ(text.rfind("\nKORRIND SYSTEMS EVENT LOG ENTRIES:\n\n", 0), 0u);
        // The title has three line breaks of its own; the rest is one line per entry.
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 3, c.lines);
        // The match must begin right after the title, its tab and a 24-character time, which
        // proves that the last entry in the sink is printed first. The escaped tab of the stored
        // text comes out as a real one.
        EXPECT_EQ(text.find(" Quillbank " + host + " - entry number 2999 with a\ttab\n"),
                  std::strlen("\nKORRIND SYSTEMS EVENT LOG ENTRIES:\n\n\t") + 24)
            << text.substr(0, 300);
        EXPECT_EQ(text.find("number 2997 "), std::string::npos) << "another source";
        if (c.limit != 1) {
            // Entry 2999 is the earlier in time because of its offset but stands later in the
            // sink, so the order follows position and not the time.
            EXPECT_LT(text.find("number 2999 "), text.find("number 2998 "));
        }
        if (c.limit == 0) {
            // Entry 0 belongs to the other source, so entry 1 is the oldest one to print; finding
            // it shows that the reading reaches the start of the sink.
            EXPECT_NE(text.find("entry number 1 with"), std::string::npos);
        }
    }
    // No entry of the product: not even the title.
    krtest::writeFile(kr::evl::logFilePath(), "2026-12-18T04:30:00Z\tOther\tError\t0\t0x1\tx\n");
    FILE* out = tmpfile();
    khEventLogDump(0, out);
    // A write position of 0 means not a single byte was written.
    EXPECT_EQ(ftell(out), 0);
    fclose(out);
}

// The whole report into a file, with registry values and event-log
// entries of the product and of another source.
TEST_F(HealthTest, FullReport) {
    // The subkey's values are expected before those of its parent in the report.
    setValue(u"Software\\Korrind Systems\\Quillbank\\2.0\\Sub", u"Answer", kr::reg::Value::dword(42));
    setValue(u"Software\\Korrind Systems\\Quillbank\\2.0", u"Name", kr::reg::Value::sz(u"qb"));
    setValue(u"Software\\Korrind Systems\\Quillbank\\2.0", u"List", kr::reg::Value::multiSz({u"a", u"b"}));
    for (const char16_t* source : {u"Quillbank", u"Other", u"Quillbank"}) {
        kr::evl::Source s = kr::evl::registerSource(source);
        ASSERT_TRUE(s);
        std::u16string text = std::u16string(u"entry of ") + source;
        std::u16string_view strings[] = {text};
        ASSERT_TRUE(kr::evl::report(s, kr::evl::Information, 0, 1, strings));
        kr::evl::deregisterSource(s);
    }
    const std::string file = root_ + "/report.txt";
    const char16_t* argv[] = {u"krhealth", u"-information", u"-eventlogs", u"1", u"-out", nullptr};
    // Holds the characters that argv[5] points to, so it has to outlive the call.
    std::u16string name = kr::fromOs(file);
    argv[5] = name.c_str();
    int rc = khHealthReport(6, argv);
    // Only the failure value -1 is excluded; which problems are found is left open here.
    EXPECT_GE(rc, 0);
    std::string text = krtest::readFile(file);
    const char* inOrder[] = {
        "Korrind Systems environment check.\nV2.2.1 Build 1545-0 - Current Time ",
        "\nSYSTEM INFORMATION:\n\n",
        "\tSystem - x86_64: ",
        "\nDRIVE INFORMATION:\n\n",
        "\tC:\\\t102400\t51200\t$ext4\n",
        "Pinging self...\n",
        "Computer name = hosta\n",
        "\nTCP/IP PORT ASSIGNMENTS:\n\n",
        "\nCHECKING TAPE LIBRARY CONFIGURATION:\n\n\nThere are no checks for libraries in the eval version\n\n",
        "\nBinary version information\n",
        "\nSELECTED CONFIGURATION REGISTRY INFORMATION:\n\n",
        "\n\tValues for key: Software\\Korrind Systems\\Quillbank\\2.0\\Sub\n\t\tAnswer:\t0x02a (42)\n",
        "\n\tValues for key: Software\\Korrind Systems\\Quillbank\\2.0\n\t\tName:\tqb\n\t\tList:\t a b\n",
        "\nKORRIND SYSTEMS EVENT LOG ENTRIES:\n\n",
        "Quillbank ",
        "\nThere were ",
    };
    // The search resumes behind each match, so the texts must appear in this order and none can be
    // matched twice.
    std::size_t at = 0;
    for (const char* wanted : inOrder) {
        std::size_t found = text.find(wanted, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << wanted << "\n" << text;
        at = found + std::strlen(wanted);
    }
    EXPECT_EQ(text.find("entry of Other"), std::string::npos);
    EXPECT_EQ(text.find("- entry of Quillbank"), text.rfind("- entry of Quillbank")) << "limit 1";
    EXPECT_EQ(text.back(), '\n');
    // Standard output was never touched.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
    // The report went to a file, and the process must still be able to print: the descriptor and
    // the stream on top of it both have to work.
    EXPECT_GE(std::fputs("", stdout), 0);

    // Level 1, a quiet machine: only the header, the eval tape text and
    // the summary.
    khReportOptions quiet;
    // The tape text is expected below even with this switch off.
    quiet.tape = false;
    FILE* out = tmpfile();
    // Starts below the argument parsing, with the default level 1 and a stream supplied by the
    // test.
    khReportRun(quiet, out);
    rewind(out);
    std::string short_(65536, '\0');
    short_.resize(fread(short_.data(), 1, short_.size(), out));
    fclose(out);
    EXPECT_EQ(short_.find("SYSTEM INFORMATION"), std::string::npos) << short_;
    EXPECT_NE(short_.find("There are no checks for libraries in the eval version"), std::string::npos);
}

}  // namespace
