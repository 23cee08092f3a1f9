// The object workbench against the service in test hosts, driven by
// obdrive: the server list, the choice of a server, its log-on and its
// window, from the server's own host and from another one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"
#include "tests/workbench/wbhost.h"

namespace {

// The server behind the journal writer's stand-in, with a replica volume
// D: of its own, so that its own pair can run a scan policy.
class WbHostJobs : public WbJournalHost {
protected:
    void beforeStart() override {
        kr::reg::Hive hive(kra_.root_ + "/registry");
        const std::u16string root = u"Software\\Korrind Systems\\Quillbank\\2.0";
        ASSERT_EQ(hive.setValue(root, u"UseAutoloaders", kr::reg::Value::dword(0), true), kr::reg::Status::Ok);
        const std::string volume = kra_.root_ + "/vold";
        std::filesystem::create_directories(volume);
        ASSERT_EQ(hive.setValue(root + u"\\Volumes", u"D", kr::reg::Value::sz(kr::u16(volume)), true),
                  kr::reg::Status::Ok);
        data_ = kra_.root_ + "/prot/A";
        std::filesystem::create_directories(data_);
        std::ofstream(data_ + "/f.txt") << "A";
        journalStart(KR_JNL_FAKE);
    }

    std::string data_;
};


// The steps that act on dialogs run while the dialog shows, as a person
// would: a click on the toolbar, the server picked from the list by a
// click, the settings typed and stored, read back in the dialog.
TEST_F(WbHost, StepsRunInsideTheModalDialogs) {
    const std::string png = ns_ + "/settings-active.png";
    const auto r = drive("kra", {"list", "kra", "tool", "32772", "press", "1000:kra", "dump", "press", "1",
                                 "window", "Server: kra", "panes", "menu", "&File/&Settings...", "set", "1005",
                                 "kra,krb", "press", "1050", "png", "active", png, "press", "OK", "menu",
                                 "&File/&Settings...", "window", "objbench Settings", "dump", "cancel", "tool",
                                 "57664", "window", "About objbench", "dump", "press", "OK", "quit",
                                 "menu", "&File/&Settings..."});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "tool 32772 ran\ndialog Target Servers\ndialog \"Target Servers\" 131\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nitem 1000 \"kra\" selected\n")) << r.out;
    EXPECT_TRUE(has(r.out, "pane 0 Ready\npane 1 \npane 2 ")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog \"objbench Settings\" 130\nctl 1005 edit \"kra,krb\"\n"
                           "ctl 1050 check \"'&Running Jobs' initially unchecked\" checked\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "tool 57664 ran\ndialog About objbench\ndialog \"About objbench\" 100\n")) << r.out;
    EXPECT_FALSE(has(r.out, " none\n")) << r.out;
    EXPECT_EQ(r.out.find("menu &File/&Settings... ran", r.out.find("dialog \"objbench Settings\"")),
              std::string::npos)
        << r.out;
    EXPECT_GT(std::filesystem::file_size(png), 0u);
}

TEST_F(WbHost, TheServerListOpensTheWindowOfTheChosenServer) {
    const std::string png = ns_ + "/main.png";
    const auto r = drive("kra", {"list", " kra, nowhere", "pick", "kra", "picture", "131", ns_ + "/servers.png",
                                 "command", "32772", "dump", "png", png, "picture", "130", ns_ + "/settings.png",
                                 "command", "32771", "picture", "223", ns_ + "/library.png", "command", "32824",
                                 "picture", "100", ns_ + "/about.png", "command", "57664", "command", "32774",
                                 "command", "32788", "command", "32797", "command", "32798", "command", "32776"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    // First start: the welcome, then the list as the driver stored it.
    EXPECT_TRUE(has(r.out, "msgbox information \"objbench\" Welcome to OBJBENCH.  Click on the servers icon to "
                           "administer a server -> OK\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "dialog Target Servers\n")) << r.out;
    // The local endpoint knows root: no account is asked.
    EXPECT_FALSE(has(r.out, "dialog Specify account")) << r.out;
    EXPECT_TRUE(has(r.out, "command 32772 ran\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "child \"Server: kra\"\n")) << r.out << r.err;
    // The Janitor that the service runs is among the running jobs.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nitem 1018 \"[A-Za-z ]{8} Janitor "))) << r.out;
    // The service's own pair (kra replicating to itself) is listed and
    // selected, with its identifier and state (up once it registered).
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nitem 1002 \"kra\" selected\nctl 1006 static \"1\"\n"
                                                    "ctl 1003 static \"(Up: 2|Unregistered: 1)\"\n")))
        << r.out;
    // The server window's menus show with it; the remote-call pane is
    // empty again once the calls are done.
    EXPECT_TRUE(has(r.out, "menu &Holdfast: &Tape Inventory\n")) << r.out;
    EXPECT_TRUE(has(r.out, "menu &Holdfast: &Restore...\n")) << r.out;
    EXPECT_TRUE(has(r.out, "pane 1 \n")) << r.out;
    // The application's other commands open their dialogs.
    EXPECT_TRUE(has(r.out, "dialog objbench Settings\ncommand 32771 ran\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog OB Library Settings\ncommand 32824 ran\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog About objbench\ncommand 57664 ran\n")) << r.out;
    // The server window's own commands: the volumes, the server's facts,
    // the recovery question, and media compaction answered No; the ones
    // that open other windows are taken too.
    EXPECT_TRUE(has(r.out, "menu &Server: &Volumes...\n")) << r.out;
    EXPECT_TRUE(has(r.out, "menu &Server: &Dir Tree...\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("msgbox information \"objbench\" Volumes of kra\n\n"
                                                    "C:\\\\  (NTFS|not NTFS)(\n[D-Z]:[^\n]+)* -> OK\n"
                                                    "command 32774 ran\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("msgbox information \"objbench\" Server: kra\nVersion: V2.2.1 Build 1545-0\n"
                          "Alerts: [0-9]+\nRPC Checksum: OK\n"
                          "HostName: kra\nOS Version: NT Version [0-9]+\\.[0-9]+ Build [0-9]+ [^\n]*\n"
                          "DR State: Normal\nProtocols: UI=[0-9]+, CTL=[0-9]+, CSCM=[0-9]+, HXR=[0-9]+ -> OK\n"
                          "command 32788 ran\n")))
        << r.out;
    EXPECT_TRUE(has(r.out, "msgbox warning \"objbench\" Server 'kra' is not in Holdfast Recovery mode.  "
                           "Run SETUP first if you want to "
                           "recover the holdfast from information on your tapes -> OK\ncommand 32797 ran\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "Are you sure? -> No\ncommand 32798 ran\ndialog NT FileSystem Tree - kra\ncommand 32776 ran\n")) << r.out;
    for (const char* picture : {"main", "servers", "settings", "library", "about"})
        EXPECT_GT(std::filesystem::file_size(ns_ + "/" + picture + ".png"), 0u) << picture;
}

TEST_F(WbHost, ALogOnTheEngineerCancelsShowsTheFailureAndTheChoiceAgain) {
    // From krb, kra does not know root: the library asks for an account.
    const auto r = drive("krb", {"list", "kra", "pick", "kra", "picture", "160", ns_ + "/credentials.png", "noaccount",
                                 "command", "32772", "dump"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    const size_t asked = r.out.find("dialog Specify account for server 'kra'\n");
    ASSERT_NE(asked, std::string::npos) << r.out << r.err;
    // The failure of the connect is reported, then the choice shows again
    // (cancelled this time: no picks left) and no window opens.
    const size_t again = r.out.find("dialog Target Servers\n", asked);
    ASSERT_NE(again, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(asked, again - asked).find("\nmsgbox "), std::string::npos) << r.out;
    EXPECT_FALSE(has(r.out, "child \"Server:")) << r.out;

    // A refused account: the server's reason first, then the question
    // again, which the engineer cancels.
    const auto refused =
        drive("krb", {"pick", "kra", "account", "nosuchuser", "wrong", "noaccount", "command", "32772"});
    ASSERT_EQ(refused.status, 0) << refused.out << refused.err;
    EXPECT_TRUE(has(refused.out, "dialog Specify account for server 'kra'\n"
                                 "msgbox none \"objbench\" Server 'kra': The user name or "
                                 "password is incorrect -> OK\ndialog Specify account for server 'kra'\n"))
        << refused.out << refused.err;
    EXPECT_FALSE(has(refused.out, "child \"Server:")) << refused.out;
}

// The machine's own account files, to see that a host's account leaves
// them as they were.
std::string machineAccounts() {
    std::string all;
    for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group"}) {
        std::ifstream in(file, std::ios::binary);
        all += file + std::string("\n") + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// kra's own account: the workbench in krb logs on to kra's service with
// the account stored as "Default", through PAM in kra, without a question;
// with a wrong stored password the service refuses it and the engineer is
// asked. Only kra knows the account; the machine's files stay unchanged.
TEST_F(WbHost, AHostsOwnAccountLogsOnWithTheStoredDefault) {
    const std::string before = machineAccounts();
    const krtest::Shell made = hosts_.account("kra", "krwbuser", "Kr-7pass#word");
    if (made.status == 77) GTEST_SKIP() << made.out;
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(hosts_.exec("kra", "id -nG krwbuser").out, "backup\n");
    EXPECT_NE(hosts_.exec("krb", "getent passwd krwbuser").status, 0);
    EXPECT_NE(krtest::shell("getent passwd krwbuser").status, 0);

    struct Case {
        std::u16string password;
        bool logsOn;
    };
    for (const Case& c : {Case{u"Kr-7pass#word", true}, Case{u"Kr-7pass#worD", false}}) {
        kr::reg::Hive hive(ns_ + "/krb/korrind/registry");
        const std::u16string key = u"Software\\Korrind Systems\\OB\\Default";
        ASSERT_EQ(hive.setValue(key, u"Username", kr::reg::Value::sz(u"krwbuser"), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(key, u"Domain", kr::reg::Value::sz(u"kra"), true), kr::reg::Status::Ok);
        ASSERT_EQ(hive.setValue(key, u"Password", kr::reg::Value::sz(c.password), true), kr::reg::Status::Ok);
        const auto r = drive("krb", {"list", "kra", "pick", "kra", "noaccount", "command", "32772", "dump"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(has(r.out, "child \"Server: kra\"\n"), c.logsOn) << r.out;
        EXPECT_EQ(has(r.out, "dialog Specify account for server 'kra'\n"), !c.logsOn) << r.out;
        if (!c.logsOn) {
            EXPECT_TRUE(has(r.out, "msgbox none \"objbench\" Server 'kra': The user name or password is incorrect -> OK\n"))
                << r.out;
        }
    }
    EXPECT_EQ(machineAccounts(), before);
}

TEST_F(WbHost, TheSourceServerChoiceOfAServerWindow) {
    const auto r = drive("kra", {"list", "kra,nowhere", "pick", "kra", "command", "32772", "picture", "169",
                                 ns_ + "/source.png", "source", "1", "1", "source", "0", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    // The target itself is not offered (its own pair's source is itself);
    // a server that is not connected cannot be chosen to replicate from
    // until "&Connect" reaches it, which fails here with the library's
    // message and changes nothing.
    const std::string replicate = "source row [  nowhere]\nsource state Server is NOT connected ok 0 connect 1\n";
    const size_t at = r.out.find(replicate);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const size_t again = r.out.find(replicate, at + replicate.size());
    ASSERT_NE(again, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(at + replicate.size(), again - at - replicate.size()).find("msgbox "), std::string::npos)
        << r.out;
    // To stop replicating, a server that is not connected can be chosen.
    EXPECT_TRUE(has(r.out, "source row [  nowhere]\nsource state Server is NOT connected ok 1 connect 1\n")) << r.out;
}

// A job started while the window is open comes into the running jobs by
// its notice, is cancelled from the window, and goes by its notice.
TEST_F(WbHostJobs, AJobComesIsCancelledFromTheWindowAndGoes) {
    std::smatch m;
    const auto s = client({"mappings", "1", "C", "D:\\replica", "schedcreate", "off"});
    ASSERT_TRUE(std::regex_search(s.out, m, std::regex("schedcreate 0x00000000 id ([0-9]+) marks 0\n"))) << s.out << s.err;
    const auto p = client({"policycreate", "scan", "1", m[1].str(), "3:60", krtest::canonical(data_) + "\\*"});
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex("policycreate 0x00000000 id ([0-9]+) group"))) << p.out << p.err;
    const std::string policy = m[1].str();

    const std::string open = ns_ + "/open", ran = ns_ + "/ran";
    auto run = std::async(std::launch::async, [&] {
        return drive("kra", {"list", "kra", "pick", "kra", "command", "32772", "mark", open, "waitfile", ran, "waitrow",
                             "1018", " scan ", "select", "1018", " scan ", "click", "1056", "dump", "png",
                             ns_ + "/job.png", "activate", "Server: kra", "click", "1056", "activate", "Server: kra",
                             "click", "1017", "norow", "1018", " scan ", "dump", "picture", "148",
                             ns_ + "/joblogs.png", "command", "32782", "window", "Job Logs", "dump", "press", "2",
                             "picture", "151", ns_ + "/alerts.png", "command", "32785", "window", "Alerts", "dump",
                             "press", "2"});
    });
    for (int i = 0; i < 600 && !std::filesystem::exists(open); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto n = client({"runnow", policy});
    std::ofstream(ran) << "x";
    const auto r = run.get();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(n.out, "runnow 0x00000000\n")) << n.out << n.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("waitrow 1018  scan  found [0-9]+\n"))) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "norow 1018  scan  gone\n")) << r.out << r.err;
    keepPictures(ns_);
    // "&Job Status..." opened the job's window once (the second request
    // brought it forward), with the job's identity, type and servers; the
    // window is marked when the job ended.
    const size_t first = r.out.find("child \"Job: scan\"\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("child \"Job: scan\"\n"
                                                    "ctl 1006 static \"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\"\n"
                                                    "ctl 1070 static \"Synchronization \\(3\\)\"\n"
                                                    "ctl 1058 static \"[^\n]+\"\n"
                                                    "ctl 1059 static \"kra\"\nctl 1060 static \"[^\n]+\"\n"
                                                    "ctl 1057 static \"")))
        << r.out;
    const size_t ended = r.out.find("child \"Job(x): scan\"\n", first);
    ASSERT_NE(ended, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("child \"Job", ended + 1), std::string::npos) << r.out;
    EXPECT_FALSE(has(r.out.substr(r.out.find("command 32772 ran")), "msgbox ")) << r.out;
    // The server's job logs list it with its state; the alerts name
    // their server.
    EXPECT_TRUE(has(r.out, "dialog \"Job Logs\" 148\nctl 1084 static \"Logs for server 'kra'\"\n")) << r.out;
    EXPECT_TRUE(has(r.out, "item 1018 \"Canceled scan\"\n")) << r.out;
    // The alerts under their day, the newest alert selected.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("dialog \"Alerts\" 151\nctl 1084 static \"Alerts for server 'kra'\"\n"
                                                    "ctl 1094 list \"\"\nitem 1094 \"[A-Z][a-z]+day, [0-9]{2}-[A-Z][a-z]{2}-"
                                                    "[0-9]{4}\"\nitem 1094 \"[0-9:]+ [^\n]+\" selected\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("item 1094 \"[0-9:]+ The job scan started\"\n"))) << r.out;
    // It ended by the window's cancel.
    const auto h = client({"history"});
    EXPECT_TRUE(std::regex_search(h.out, std::regex("\nended scan state 4\n"))) << h.out << h.err;
}

// The cache's free space set from the server window is the server's: read
// back by another client, also after the service was killed and started
// again. The pair look-up names the pair's source.
TEST_F(WbHost, TheCacheFreeSpaceAndThePairLookUp) {
    const auto r = drive("kra", {"list", "kra", "pick", "kra", "command", "32772", "picture", "179", ns_ + "/cache.png",
                                 "reply", "179", "1254", "9999999999", "1", "command", "32813", "reply", "179",
                                 "1254", " 250", "1", "command", "32813", "reply", "152", "1011", "1",
                                 "1010", "picture", "152", ns_ + "/lookup.png", "command", "32787"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    // A figure past 32 bits is refused, not wrapped into another one.
    EXPECT_TRUE(has(r.out, "dialog Free space to leave on cache volume\nmsgbox warning \"objbench\" Please enter an "
                           "integer between 0 and 4294967295. -> OK\ncommand 32813 ran\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "dialog Free space to leave on cache volume\ncommand 32813 ran\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Lookup Platform Pair\nmsgbox information \"objbench\" Found: kra -> OK\n"
                           "command 32787 ran\n"))
        << r.out;
    EXPECT_TRUE(has(client({"cachefree"}).out, "cachefree 250\n"));
    kra_.stop(SIGKILL);
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    const auto after = client({"cachefree"});
    EXPECT_TRUE(has(after.out, "cachefree 250\n")) << after.out << after.err;
}

// A pair's policy made from the server window's policy list: its type and
// name, rules, parameters and schedule; then disabled. What the list shows
// is the server's: enabling fails once the service is gone, and the list
// keeps "Disabled"; the policy is as it was after the service was killed
// and started again.
TEST_F(WbHostJobs, APairPolicyIsMadeAndDisabledFromThePolicyList) {
    const auto s = client({"mappings", "1", "C", "D:\\replica"});
    ASSERT_TRUE(has(s.out, "0x00000000")) << s.out << s.err;
    // Once the policy is disabled the server goes, so that enabling it
    // again fails.
    const std::string open = ns_ + "/open", gone = ns_ + "/gone";
    auto killer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 600 && !std::filesystem::exists(open); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kra_.stop(SIGKILL);
        std::ofstream(gone) << "x";
    });
    const auto r = drive("kra", {"list", "kra", "pick", "kra", "command", "32772", "reply", "134", "1025",
                                 "IS C:\\prot\\*", "1", "picture", "136", ns_ + "/replparams.png", "picture", "145",
                                 ns_ + "/schedule.png", "click", "1008", "press", "1026", "set", "1034", "wb1", "press",
                                 "1", "set", "1178", "1", "press", "1", "press", "1074", "press", "1", "dump", "policy",
                                 "rulesdump", "png", "active", ns_ + "/policies.png", "press", "1072", "dump", "mark",
                                 open, "waitfile", gone, "press", "1072", "dump", "press", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    EXPECT_TRUE(has(r.out, "dialog Policy Type and Name\ndialog Rules\ndialog Replication Policy Job Parameters\n"
                           "dialog Schedule\n"))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("item 1013 \"wb1\" selected\n(.*\n)*ctl 1071 static \"Enabled\"\n"
                                                    "(.*\n)*ctl 1072 button \"Disable\"\n")))
        << r.out;
    killer.get();
    // The replica store, the default method and throughput, the rule typed.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("policy [0-9]+ Enabled type 2\nparams Flags 1 DestStore 1 "
                                                    "setting 2 netCapacity 10000 netPercent 0 hoursBetweenCommit 0\n"
                                                    "rules 1\nrule 1 C:\\\\prot\\\\\\*\n")))
        << r.out;
    // Disabled; then the failed enabling is reported and the list still
    // shows what the server holds.
    const size_t disabled = r.out.find("ctl 1071 static \"Disabled\"\n");
    ASSERT_NE(disabled, std::string::npos) << r.out;
    const size_t failed = r.out.find("msgbox none", disabled);
    ASSERT_NE(failed, std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out.substr(failed), std::regex("ctl 1071 static \"Disabled\"\n(.*\n)*"
                                                                   "ctl 1072 button \"Enable\"\n")))
        << r.out;
    EXPECT_FALSE(has(r.out.substr(r.out.find("command 32772 ran"), failed - r.out.find("command 32772 ran")), "msgbox "))
        << r.out;
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    std::smatch m;
    const auto p = client({"policies"});
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex("policy ([0-9]+) name wb1 pair 1 type 2 sched [1-9][0-9]* flags 1 ")))
        << p.out << p.err;
    const std::string id = m[1].str();
    EXPECT_TRUE(has(client({"rules", id}).out, "rules 1 C:\\prot\\*\n"));
    kra_.stop(SIGKILL);
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    const auto after = client({"policies"});
    EXPECT_TRUE(std::regex_search(after.out, std::regex("policy " + id + " name wb1 pair 1 type 2 sched [1-9][0-9]* flags 1 ")))
        << after.out << after.err;
}

// The drive mappings of an existing pair, opened from its record: a path
// on a drive that is not NTFS is refused, one on D: is stored, also after
// the service was killed and started again.
TEST_F(WbHostJobs, ThePairsDriveMappingsFromItsRecord) {
    const auto m = client({"mappings", "1", "C", "D:\\replica"});
    ASSERT_TRUE(has(m.out, "0x00000000")) << m.out << m.err;
    const std::vector<std::string> open{"list", "kra", "pick", "kra", "command", "32772", "click", "1105", "press",
                                        "1075", "window", "Drive mappings", "dump"};
    std::vector<std::string> steps = open;
    for (const char* s : {"select", "1076", "C:", "set", "1125", "Q:\\x", "press", "1078", "set", "1125",
                          "D:\\replica2", "press", "1078", "press", "1", "press", "1"})
        steps.push_back(s);
    const auto r = drive("kra", steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dialog Platform Pair Record\ndialog Drive mappings\n")) << r.out;
    EXPECT_TRUE(has(r.out, "item 1076 \"C: --> D:\\replica\"")) << r.out;
    EXPECT_FALSE(has(r.out, "msgbox none \"objbench\" The platform pair")) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox none \"objbench\" Drive is not an NTFS drive -> OK\n")) << r.out;
    kra_.stop(SIGKILL);
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    std::vector<std::string> again = open;
    for (const char* s : {"press", "2", "press", "1"}) again.push_back(s);
    const auto after = drive("kra", again);
    ASSERT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(has(after.out, "item 1076 \"C: --> D:\\replica2\"")) << after.out;
}

// The alert routing edited from the server window: mail switched on for
// the first kind with one recipient is the server's once OK saved it, as
// the next opening and one after the service was killed and started
// again show; the Delete Source of a server without a pair here says so.
TEST_F(WbHost, AlertRoutingIsSavedOnOk) {
    const std::vector<std::string> reopen{"list", "kra,nowhere", "pick", "kra", "command", "32772", "picture", "162",
                                          ns_ + "/alertconfig.png", "command", "32790", "window",
                                          "Alert Configuration", "dump", "press", "2"};
    const std::vector<std::string> steps{"list", "kra,nowhere", "pick", "kra", "command", "32772", "reply", "166",
                                         "1167", "  ann@x \n\n", "1", "command", "32790", "press", "1150", "press",
                                         "1153", "press", "1", "command", "32790", "window", "Alert Configuration",
                                         "dump", "press", "2", "command", "32781", "window", "Source Server",
                                         "select", "1076", "  nowhere", "press", "1"};
    const auto r = drive("kra", steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::regex saved("ctl 1094 list \"\"\nitem 1094 \"x   o   o   [^\n]+\" selected\n(.*\n)*"
                           "ctl 1154 static \"ann@x\"\n");
    EXPECT_TRUE(std::regex_search(r.out, saved)) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox warning \"objbench\" Configuration not found for server 'nowhere' -> OK\n"))
        << r.out;
    kra_.stop(SIGKILL);
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    const auto after = drive("kra", reopen);
    ASSERT_EQ(after.status, 0) << after.out << after.err;
    keepPictures(ns_);
    EXPECT_TRUE(std::regex_search(after.out, saved)) << after.out;
}

// A protected server's target list edited from its window: a server
// added is the server's, also after the service was killed and started
// again; removing the last one asks with the long warning, and Cancel
// keeps it.
TEST_F(WbHost, TheTargetServersOfAProtectedServer) {
    const auto r = drive("kra", {"list", "kra", "pick", "kra", "command", "32772", "picture", "156",
                                 ns_ + "/targets.png", "command", "32804", "set", "1130", "krb", "dump", "press",
                                 "1129", "answer", "Cancel", "press", "1128", "dump", "press", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    EXPECT_TRUE(has(r.out, "dialog Configure Target Servers\ndialog \"Configure Target Servers\" 156\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ctl 1128 button \"&Remove\" disabled\n")) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox question \"objbench\" Please confirm: This will remove ** THE LAST ** target server "
                           "for protected server 'kra'.\n\nIf you do this, and exit from this dialog, you will have to "
                           "uninstall and reinstall the PS software to get it to replicate again -> Cancel\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "item 1000 \"krb\" selected\n")) << r.out;
    EXPECT_TRUE(has(client({"dests"}).out, "dests 1 krb\n"));
    kra_.stop(SIGKILL);
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    const auto after = client({"dests"});
    EXPECT_TRUE(has(after.out, "dests 1 krb\n")) << after.out << after.err;
}

// The server's global exclusions edited as text from its window: a line
// that does not parse is refused with its reason, an include rule is
// refused by the library, and neither stores anything; good ones are
// stored on the server and read back, also after the service was killed
// and started again.
TEST_F(WbHost, TheGlobalExclusionsEditedAsText) {
    const auto r = drive("kra", {"list", "kra", "pick", "kra", "command", "32772", "peek", "134", "1025", "click", "1024",
                                 "reply", "134", "1025", "X C:\\a", "1", "click", "1024", "reply", "134", "1025",
                                 "I D:\\keep", "1", "click", "1024", "peek", "134", "1025", "click", "1024", "picture",
                                 "134", ns_ + "/rules.png", "reply", "134", "1025", "es c:\\tmp\\*.bak\nE D:\\keep",
                                 "1", "click", "1024", "peek", "134", "1025", "click", "1024"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    EXPECT_TRUE(has(r.out, "dialog Master exclusions for kra\npeek 134 []\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Master exclusions for kra\nmsgbox warning \"objbench\" --> Each rule line must "
                           "start with 'E' or 'I' -> OK\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "dialog Master exclusions for kra\n"
                           "msgbox none \"objbench\" A rule of the target server's exclusions lacks "
                           "the exclude flag -> OK\ndialog Master exclusions for kra\npeek 134 []\n"))
        << r.out;
    // Stored as typed, with the flags in their designed form.
    EXPECT_TRUE(has(r.out, "peek 134 [ES c:\\tmp\\*.bak\nE D:\\keep\n]\n")) << r.out << r.err;

    kra_.stop(SIGKILL);
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    const auto again = drive("kra", {"pick", "kra", "command", "32772", "peek", "134", "1025", "click", "1024"});
    EXPECT_TRUE(has(again.out, "peek 134 [ES c:\\tmp\\*.bak\nE D:\\keep\n]\n")) << again.out << again.err;
}

}  // namespace

// A file scan of a folder of the server steps through its entries one by
// one, then reports its end until it is closed.
TEST_F(WbHost, AFileScanStepsThroughAFolder) {
    const std::string prot = kra_.root_ + "/prot";
    std::filesystem::create_directories(prot + "/A");
    std::ofstream(prot + "/g.txt") << "g";
    const std::string path = krtest::canonical(prot) + "\\";
    const auto r = drive("kra", {"list", "kra", "pick", "kra", "command", "32772", "command", "32779", "preset", "140",
                                 "1053", "1", "preset", "140", "1054", "1", "picture", "140", ns_ + "/openscan.png",
                                 "reply", "140", "1051", path, "1", "menu", "&Micro/&Open Scan...", "command", "32779",
                                 "key", "F3", "command", "32779", "command", "32780", "command", "32779"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    keepPictures(ns_);
    EXPECT_TRUE(has(r.out, "msgbox warning \"objbench\" No scans are open -> OK\ncommand 32779 ran\n"
                           "menu &Micro/&Open Scan... ran\n"
                           "dialog Open Scan\n"))
        << r.out;
    // The two entries, one by the command and one by its key, in either order.
    EXPECT_TRUE(has(r.out, "msgbox information \"objbench\" A d (" + path + "A\\) -> OK\n")) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox information \"objbench\" g.txt   (" + path + "g.txt) -> OK\n")) << r.out;
    EXPECT_TRUE(has(r.out, "key F3\n")) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox information \"objbench\" << Finished with Scan >> -> OK\n"
                           "command 32779 ran\ncommand 32780 ran\n"
                           "msgbox warning \"objbench\" No scans are open -> OK\ncommand 32779 ran\n"))
        << r.out;
}
