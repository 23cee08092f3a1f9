// Administrator sessions against the real service in a test host: the
// server description, the volume types, store scans with their handles as
// the console commands show them, the destination servers, the retired
// procedures, the session records' lifetime and the shutdown with
// consoles connected. The console is the session layer's console build
// (csuiclient) as root on the service's own host.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgtext/krmsgtext.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"
#include "tests/service/uiclient.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;

constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

class TiHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"kra"});
        if (!why.empty()) GTEST_SKIP() << why;
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher("kra");
        std::ofstream(svc_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << svc_.port_ << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << "[NT File Store]\nActivateFilter=0\n";
        // Not a storage server: no media services here.
        ASSERT_EQ(kr::reg::Hive(svc_.root_ + "/registry")
                      .setValue(kRootKey, u"UseAutoloaders", kr::reg::Value::dword(0), true),
                  kr::reg::Status::Ok);
        scan_ = svc_.root_ + "/scan";
        fs::create_directories(scan_ + "/sub");
        for (auto [name, size] : {std::pair{"a.txt", 1}, {"b.txt", 10}, {"c.txt", 100}})
            std::ofstream(scan_ + "/" + name) << std::string(size, 'x');
        longName_ = std::string(255, 'L');
        fs::create_directories(svc_.root_ + "/long");
        std::ofstream(svc_.root_ + "/long/" + longName_) << "y";
        std::ofstream(svc_.root_ + "/long/s") << "z";
        fs::create_directories(svc_.root_ + "/longonly");
        std::ofstream(svc_.root_ + "/longonly/" + longName_) << "y";
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
        hosts_.inHost("kra", [&] { console_ = std::make_unique<krtest::Console>(svc_.port_); });
        ASSERT_TRUE(console_ && console_->open());
    }

    // A console's calls, as root in the service's host (bounded in time).
    krtest::Output calls(std::vector<std::string> steps) {
        steps.insert(steps.begin(), {"calls", "kra"});
        return client(steps);
    }
    krtest::Output client(std::vector<std::string> args) {
        std::vector<std::string> command{"60"};
        for (const std::string& l : hosts_.launcher("kra")) command.push_back(l);
        command.push_back(CS_UICLIENT);
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }
    std::future<krtest::Output> callsLater(std::vector<std::string> steps) {
        return std::async(std::launch::async, [this, steps] { return calls(steps); });
    }
    // Waits (bounded) for a file a console makes.
    static bool appears(const std::string& file) {
        for (int i = 0; i < 300; ++i) {
            if (fs::exists(file)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Types the command until its output holds `part` (bounded).
    std::string until(const std::string& command, const std::string& part) {
        std::string out;
        for (int i = 0; i < 40; ++i) {
            out = console_->type(command);
            if (has(out, part)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return out;
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
    std::unique_ptr<krtest::Console> console_;
    std::string scan_, longName_;
};

TEST_F(TiHost, DescriptionVolumesDestinationsAndRetiredProcedures) {
    const auto r = calls({"global", "volumes", "cachefree", "destadd", "tsone", "dests", "destadd", "tsone",
                          "dests2", "1", "destremove", "tsone", "dests", "retired", "2003", "retired", "2070",
                          "retired", "2075"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "global 0x00000000 version V2.2.1 Build 1545-0 server kra volumes 1 1 1 1 drstate 1 "))
        << r.out;
    // The volume table of the service: C: is "/", every other letter none.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("volumes 0x00000000 ([0-9]{26})\n"))) << r.out;
    EXPECT_EQ(m[1].str().substr(0, 2), "00");
    EXPECT_NE(m[1].str()[2], '0');
    EXPECT_EQ(m[1].str().substr(3), std::string(23, '0'));
    // Not a storage server: the cache setting is refused.
    EXPECT_TRUE(has(r.out, "cachefree 0x9021100D")) << r.out;
    EXPECT_TRUE(has(r.out, "destadd 0x00000000\ndests 0x00000000 count 1 [tsone]\ndestadd 0x902C2002 ")) << r.out;
    EXPECT_TRUE(has(r.out, "dests2 0x90211002")) << r.out;
    EXPECT_TRUE(has(r.out, "destremove 0x00000000\ndests 0x00000000 count 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "retired 2003 0x90211018 symbol KRtiPPModify_s")) << r.out;
    EXPECT_TRUE(has(r.out, "retired 2070 0x90211018 symbol KRtiMapiSenderConfigGet_s")) << r.out;
    EXPECT_TRUE(has(r.out, "retired 2075 0x90211018 symbol KRtiMapiProfileGet_s")) << r.out;
}

// Procedure 1 of the MS RPC interface over UDP and the local socket: the
// evaluation set-up's version gives the host name at 72; another version,
// or a buffer without room for the name, gives nothing.
TEST_F(TiHost, TheStatusBlock) {
    const std::string udp = "ncadg_ip_udp:" + hosts_.address("kra") + "[20484]";
    for (const std::string& binding : {udp, std::string("ncalrpc:localhost[krsvc]")}) {
        SCOPED_TRACE(binding);
        const auto r = client({"msrpc", binding, "1", "0x80000001", "1000"});
        EXPECT_TRUE(has(r.out, "status 0\nlength 80\n")) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "discover version 0x80000001 hostoffset 72 items 0 returned 0 itemsoffset 80\n"
                               "hostname kra\n"))
            << r.out;
        for (auto [version, size] : {std::pair{"2", "1000"}, {"0x80000001", "73"}}) {
            const auto n = client({"msrpc", binding, "1", version, size});
            EXPECT_TRUE(has(n.out, "status 0\nlength 0\n")) << version << " " << size << ": " << n.out << n.err;
        }
    }
}

TEST_F(TiHost, StoreScans) {
    const auto r = calls({"store", scan_, "1", "10", "4096", "store", scan_, "2", "10", "4096", "store", scan_, "0",
                          "10", "4096", "store", scan_, "1", "10", "299"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "store 0x00000000 handle 0 entries 3 bytes 144 parse ok\n")) << r.out;
    for (const char* file : {"entry 0x00000000 1 a.txt\n", "entry 0x00000000 10 b.txt\n", "entry 0x00000000 100 c.txt\n"})
        EXPECT_TRUE(has(r.out, file)) << r.out;
    EXPECT_TRUE(has(r.out, "store 0x00000000 handle 0 entries 1 bytes 40 parse ok\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("entry 0x[0-9A-F]{8} [0-9]+ sub\n"))) << r.out;
    EXPECT_TRUE(has(r.out, "store 0x90211003")) << r.out;
    EXPECT_TRUE(has(r.out, "store 0x90211002")) << r.out;

    // A 255-character name needs 544 bytes: in 560 it comes whole, in its
    // own call or after the short one; in a buffer too small for it alone
    // the call is refused and the scan keeps it.
    const std::string longDir = svc_.root_ + "/long";
    const auto l = calls({"store", longDir, "1", "10", "560", "more", "last", "10", "560", "more", "last", "10",
                          "560", "store", svc_.root_ + "/longonly", "1", "10", "300"});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_TRUE(has(l.out, "entry 0x00000000 1 " + longName_ + "\n")) << l.out;
    EXPECT_TRUE(has(l.out, "entry 0x00000000 1 s\n")) << l.out;
    EXPECT_FALSE(has(l.out, "parse bad")) << l.out;
    EXPECT_TRUE(has(l.out, "handle 0 entries")) << l.out;
    EXPECT_TRUE(has(l.out, "store 0x90211002")) << l.out;
}

// The scan handle as the console commands show it, a foreign session's
// use of it, and the session record's end with its console.
TEST_F(TiHost, HandlesSessionsAndTheirRecords) {
    EXPECT_TRUE(has(console_->ok("ti\\ClientDisplay"), "<No clients>")) << console_->ok("ti\\ClientDisplay");
    EXPECT_TRUE(has(console_->type("ti\\GlobalGet"), "return: 0x"));
    // An address that is no job identity the console holds is refused.
    const std::string refused = console_->type("ti\\JobNotify 0x1234 3");
    EXPECT_TRUE(has(refused, "JobID: 0x1234 is not 16 bytes of memory")) << refused;
    const std::string dir = svc_.root_;
    auto first = callsLater({"store", scan_, "3", "2", "4096", "mark", dir + "/f1", "wait", dir + "/g1", "more",
                             "last", "0", "4096", "mark", dir + "/f2", "wait", dir + "/g2"});
    ASSERT_TRUE(appears(dir + "/f1"));
    const std::string clients = console_->ok("ti\\ClientDisplay");
    EXPECT_EQ(std::regex_search(clients, std::regex("CliSta [0-9a-f]+, csHandle [0-9a-f]+\n")), true) << clients;
    const std::string scans = console_->ok("ti\\ClientScanDisplay");
    EXPECT_TRUE(has(scans, "Store='NT'")) << scans;
    EXPECT_TRUE(has(scans, "Client @ 0x")) << scans;
    EXPECT_TRUE(has(scans, "Total: 1 sfFindHandles are open")) << scans;

    // Another session cannot use the first session's handle.
    const auto other = calls({"more", "1", "10", "4096"});
    EXPECT_TRUE(has(other.out, "more 0x90211001")) << other.out << other.err;

    std::ofstream(dir + "/g1") << "go";
    ASSERT_TRUE(appears(dir + "/f2"));
    EXPECT_TRUE(has(console_->ok("ti\\ClientScanDisplay"), "No Scan handles are open"));
    std::ofstream(dir + "/g2") << "go";
    const krtest::Output done = first.get();
    EXPECT_TRUE(has(done.out, "store 0x00000000 handle 1 entries 2 ")) << done.out << done.err;
    EXPECT_TRUE(has(done.out, "more 0x00000000 handle 0 entries 0 bytes 0 parse ok")) << done.out;
    EXPECT_TRUE(has(until("ti\\ClientDisplay", "<No clients>"), "<No clients>"));
}

// What an administrator's console does to protect a folder, through the
// procedures one step each: a pair with its drive mapping (announced to the
// console as event 8), a weekly schedule, a policy with its rule set, read
// back; the job history starts with the server's status log; the alerts
// parse by their sizes.
TEST_F(TiHost, AConsoleProtectsAFolderThroughTheProcedures) {
    const auto r = calls({"jobnotify", "1", "ppcreate", "SRC", "C", "C:\\replica", "await", "8", "schedcreate",
                          "policycreate", "Prot", "pp", "sched", "2", "C:\\prot", "policyenum", "pp", "ruleslookup",
                          "rules", "jobenum", "history", "alertenum"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("policycreate 0x00000000 id ([0-9]+) rules ([0-9]+)\n")))
        << r.out;
    EXPECT_TRUE(has(r.out, "ppcreate 0x00000000 id ")) << r.out;
    EXPECT_TRUE(has(r.out, "await 8 seen")) << r.out;
    EXPECT_TRUE(has(r.out, "schedcreate 0x00000000 id ")) << r.out;
    EXPECT_TRUE(has(r.out, "policyenum 0x00000000 count 1\npolicy " + m[1].str() + " Prot ")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("ruleslookup 0x00000000 id " + m[2].str() + " bytes [1-9]")))
        << r.out;
    EXPECT_TRUE(has(r.out, "name <System Log - kra>")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("alertenum 0x00000000 records [0-9]+ calls [0-9]+ parse ok")))
        << r.out;
}

// The console's answers in words: a failure's code with the catalog's
// text, a job's state and kind by name and its times with their local
// dates.
TEST_F(TiHost, AnswersInWords) {
    const auto r = calls({"policycreate", "Lost", "999", "999", "2", "C:\\prot", "cachefree", "jobenum", "history"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto catalog = kr::msg::load("KRMSG");
    ASSERT_TRUE(catalog);
    // A failing step: its name, its code, the code's text (these have no
    // fields to fill).
    const std::pair<const char*, uint32_t> failures[] = {{"policycreate", 0x90231202}, {"cachefree", 0x9021100D}};
    for (const auto& [step, code] : failures) {
        std::u16string text;
        ASSERT_TRUE(kr::msg::text(*catalog, code & 0x3FFF, text)) << step;
        ASSERT_EQ(text.find(u'['), std::u16string::npos) << step;
        EXPECT_TRUE(has(r.out, std::string(step) + " " + uiclient::hex(code) + " " + kr::toOs(text) + "\n"))
            << step << "\n" << r.out;
    }
    // The job history: the server's status log (no times yet) and
    // the janitor job the service starts, its state and kind by name and
    // its times with their local dates.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\njob 0-0-0-0 state [0-9]+ [A-Za-z]+ type 5 Janitor started 0 none "
                                                    "updated 0 none name <System Log - kra>\n")))
        << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("\njob [0-9a-f-]+ state ([0-9]+) ([A-Za-z]+) type 5 Janitor started ([0-9]+) "
                                             "([^ ]+) updated ([0-9]+) ([^ ]+) name Janitor\n")))
        << r.out;
    const std::map<std::string, std::string> states{
        {"1", "Starting"}, {"2", "Running"}, {"17", "Completing"}, {"12", "Completed"}};
    ASSERT_TRUE(states.count(m[1].str())) << r.out;
    EXPECT_EQ(m[2].str(), states.at(m[1].str()));
    for (int at : {3, 5}) {
        const time_t t = std::stol(m[at].str());
        tm local{};
        char date[32];
        ASSERT_TRUE(localtime_r(&t, &local));
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        EXPECT_GT(t, 0);
        EXPECT_EQ(m[at + 1].str(), date);
    }
}

TEST_F(TiHost, AStopWithConsolesConnected) {
    const std::string dir = svc_.root_;
    auto one = callsLater({"store", scan_, "3", "1", "4096", "mark", dir + "/c1", "wait", dir + "/end"});
    auto two = callsLater({"store", scan_, "3", "1", "4096", "mark", dir + "/c2", "wait", dir + "/end"});
    ASSERT_TRUE(appears(dir + "/c1") && appears(dir + "/c2"));
    EXPECT_TRUE(has(console_->ok("ti\\ClientScanDisplay"), "Total: 2 sfFindHandles are open"));
    console_.reset();
    EXPECT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err() << svc_.log();
    std::ofstream(dir + "/end") << "go";
    one.get();
    two.get();
}

// --help names every mode and every step with its arguments, from the
// tables the program dispatches on; a wrong mode gets the usage on
// standard error.
TEST(CsuiclientUsage, HelpNamesEveryModeAndStep) {
    const auto help = krtest::runProgram(CS_UICLIENT, {"--help"}, {});
    ASSERT_EQ(help.status, 0) << help.err;
    for (const uiclient::Mode& mode : uiclient::modes())
        EXPECT_TRUE(has(help.out, std::string("\n  ") + mode.name + " " + mode.args + "\n")) << mode.name;
    for (auto table : {uiclient::sessionSteps(), uiclient::adminSteps(), uiclient::browseSteps(), uiclient::alertSteps()})
        for (const uiclient::Step& step : table)
            EXPECT_TRUE(has(help.out, std::string("\n  ") + step.name + (*step.args ? " " : "") + step.args + "\n"))
                << step.name;
    EXPECT_TRUE(has(help.out, "\n  calls SERVER STEP...\n")) << help.out;
    EXPECT_TRUE(has(help.out, "\n  jobenum history|active\n")) << help.out;
    const auto wrong = krtest::runProgram(CS_UICLIENT, {"nosuchmode", "x"}, {});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(has(wrong.err, "usage: csuiclient")) << wrong.err;
}

}  // namespace
