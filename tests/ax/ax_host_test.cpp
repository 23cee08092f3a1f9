// The automation controls against the service in test hosts, driven by
// axcall as the console drives them: the system control connects, the
// server object reads the server's facts with each remote call framed by
// BeforeRPC and AfterRPC, and from another host the log-on question
// becomes AuthRequired on the GUI thread.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The output without its event lines.
std::string results(const std::string& text) { return std::regex_replace(text, std::regex("event [^\n]*\n"), ""); }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class AxHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"kra", "krb"});
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = krtest::freshDir("axns");
        kra_.prepare();
        kra_.launcher_ = hosts_.launcher("kra");
        std::ofstream(kra_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << kra_.port_
            << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << "[NT File Store]\nActivateFilter=0\n";
        kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
        ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    }
    void TearDown() override {
        if (kra_.pid_ > 0) {
            EXPECT_EQ(krtest::exitStatus(kra_.stop(SIGTERM)), 0) << kra_.err();
        }
        std::error_code ec;
        if (!ns_.empty()) std::filesystem::remove_all(ns_, ec);
    }

    // axcall in a host, headless and bounded; the user's hive is the
    // test's own (no stored credentials).
    krtest::Output axcall(const std::string& host, std::vector<std::string> steps) {
        std::vector<std::string> command{"90"};
        for (const std::string& l : hosts_.launcher(host)) command.push_back(l);
        command.push_back(AX_CALL);
        command.push_back("--batch");
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + kra_.root_, "KR_MSRPC_NS=" + ns_, "XDG_CONFIG_HOME=" + ns_ + "/user",
                                   "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8"});
    }
    // The console's start: the system control, no discovery, kra listed
    // and its server object current.
    static std::vector<std::string> connected(std::vector<std::string> more) {
        std::vector<std::string> steps{"new", "KR.AxSysCtrl.1", "put", "1", "-nodiscover", "call", "9", "kra",
                                       "new", "AxServer", "call", "90", "kra", "obj"};
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess kra_;
    std::string ns_;
};

TEST_F(AxHost, TheServersFactsFramedByTheGuard) {
    const auto r = axcall("kra", connected({"get", "7", "get", "5", "get", "24", "get", "2", "get", "1"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Every remote step of the version (the connection with its global
    // information, then the library's check of that information) is
    // framed by the guard, one at a time.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("call 9 = true\nnew AxServer\ncall 90 = \\[IAxServer kra\\]\n"
                                                    "obj \\[IAxServer kra\\]\n"
                                                    "(event BeforeRPC\\(1\\)\nevent AfterRPC\\(2\\)\n)+"
                                                    "get 7 = V2\\.2\\.1 Build 1545-0\n")))
        << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nget 5 = ([0-9]{26})\n"))) << r.out;
    EXPECT_NE(m[1].str()[2], '0') << "C: is a fixed volume";
    // The server's own pair is there from its start.
    EXPECT_TRUE(has(r.out, "get 24 = 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "get 2 = false\nget 1 = kra\n")) << r.out;
    EXPECT_EQ(count(r.out, "event BeforeRPC(1)"), count(r.out, "event AfterRPC(2)")) << r.out;
    EXPECT_FALSE(has(r.out, "msgbox")) << r.out;
    EXPECT_FALSE(has(r.out, "off the GUI thread")) << r.out;

    // An administrator's pair on kra: one more pair counted.
    std::vector<std::string> command{"60"};
    for (const std::string& l : hosts_.launcher("kra")) command.push_back(l);
    for (const char* a : {CS_UICLIENT, "calls", "kra", "ppcreate", "krb", "C", "C:\\replica"}) command.push_back(a);
    const auto made = krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + kra_.root_});
    ASSERT_TRUE(has(made.out, "ppcreate 0x00000000 id ")) << made.out << made.err;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(made.out, id, std::regex("ppcreate 0x00000000 id ([0-9]+)")));
    const auto after = axcall("kra", connected({"get", "24", "get", "3", "get", "9", "get", "22", "get", "23", "get",
                                               "4", "get", "88", "kra", "call", "78", "0", "get", "43", "call", "48",
                                               id[1].str(), "call", "47", "get", "3"}));
    ASSERT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_EQ(results(after.out).substr(results(after.out).find("get 24")),
              "get 24 = 2\nget 3 = true\nget 9 = true\nget 22 = kra\nget 23 = " + hosts_.address("kra") +
                  "\nget 4 = 0\nget 88 = false\ncall 78 = \nget 43 = false\ncall 48\ncall 47\nget 3 = false\nend\n")
        << after.out << after.err;
    // The pair was deleted by its identity.
    const auto deleted = axcall("kra", connected({"get", "24"}));
    EXPECT_TRUE(has(deleted.out, "get 24 = 1\n")) << deleted.out << deleted.err;
}

// Reports, report settings, the recovery state, the catalog and a
// version scan through the server object; the long operations answer as
// events of the system control, on the GUI thread.
TEST_F(AxHost, ReportsRecoveryCatalogAndVersions) {
    const auto r = axcall("kra", connected({"get", "39", "get", "38", "get", "84", "kra", "get", "85", "kra",
                                            "call", "77", "0", "from the test", "until", "GotReport", "60",
                                            "call", "65", "new", "KR.AxLvwCtrl.1", "put", "1", "19", "put", "9",
                                            "@1", "get", "11", "get", "29", "4", "obj", "@1",
                                            "get", "34", "obj", "put", "5", ";a;;b;", "obj", "@1", "put", "34", "@2",
                                            "get", "34", "obj", "get", "5", "obj", "@1",
                                            "call", "74", "false", "kra", "null", "-1.0", "0.0", "0", "false",
                                            "call", "74", "true", "kra", "null", "0.0", "-1.0", "1", "false",
                                            "until", "GotVersion", "30"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string steps = results(r.out);
    // Not in recovery; an empty catalog answers without a word.
    EXPECT_TRUE(has(steps, "get 39 = 1\nget 38 = 0\nget 84 = false\nget 85 = false\ncall 77\n")) << r.out;
    EXPECT_TRUE(has(r.out, "event GotReport(9) true\n")) << r.out;
    EXPECT_TRUE(std::regex_search(steps, std::regex("until GotReport\ncall 65 = [^\n]*Report[^\n]*\n"))) << r.out;
    // The report list: five lines once the report is there.
    EXPECT_TRUE(has(steps, "put 9\nget 11 = 5\nget 29 = Line 4\n")) << r.out;
    // The recipients as stored: empty names dropped.
    EXPECT_TRUE(has(steps, "obj [IAxReportConfig]\nget 5 = a;b\n")) << r.out;
    // A scan of files without rules is refused by the convention; a
    // registry scan of a server the catalog does not hold ends at once,
    // its end mark (time -1) the date -1.
    EXPECT_TRUE(has(r.out, "msgbox A historic version scan of files needs rules\n")) << r.out;
    EXPECT_EQ(count(r.out, "msgbox"), 1u) << r.out;
    EXPECT_TRUE(has(r.out, "event GotVersion(8) -1\n")) << r.out;
    EXPECT_TRUE(has(steps, "until GotVersion\nend\n")) << r.out;
    EXPECT_FALSE(has(r.out, "off the GUI thread")) << r.out;
}

// A name no server answers to: the iterator still makes a server object
// for it, so the object wraps one (IsTS false), under the name given.
TEST_F(AxHost, ServerByNameOnly) {
    const auto r = axcall("kra", connected({"call", "90", "nosuch", "obj", "get", "2", "get", "26", "get", "3"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "call 90 = [IAxServer nosuch]\nobj [IAxServer nosuch]\nget 2 = false\nget 26 = nosuch"))
        << r.out << r.err;
    EXPECT_TRUE(has(r.out, "get 3 = false\n")) << r.out;
}

// From krb the console's user is not known to kra and nothing is stored:
// the log-on question is AuthRequired on the GUI thread with the server;
// the handler does not answer, so the open is refused and reported, and
// the call returns.
TEST_F(AxHost, AnUnansweredLogOnIsRefused) {
    const auto r = axcall("krb", connected({"call", "46", "get", "3"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "event AuthRequired(4) [IAxServer kra]\n")) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "off the GUI thread")) << r.out;
    std::smatch box, error;
    ASSERT_TRUE(std::regex_search(r.out, box, std::regex("\nmsgbox ([^\n]+)\n"))) << r.out;
    ASSERT_TRUE(std::regex_search(r.out, error, std::regex("\nevent RPCError\\(16\\) ([^\n]+)\n"))) << r.out;
    EXPECT_EQ(box[1].str(), error[1].str());
    EXPECT_TRUE(has(r.out, "call 46\nget 3 = false\nend\n")) << r.out;
    EXPECT_EQ(count(r.out, "event BeforeRPC(1)"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "event AfterRPC(2)"), 1u) << r.out;
}

}  // namespace
