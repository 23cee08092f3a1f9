// Editing protection the way the console does it, through axcall in a
// test host against the service: a pair made by the server object, a
// policy of it edited and run, and the pair, policy and rule lists of the
// result rendered to PNGs. A second console reads the policy back by its
// identity and edits the server's exclusions. A destination server
// without a service shows as a row of its own in the policy list.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ax/axlvw.h"
#include "ax/axlvwpairs.h"
#include "ax/axlvwpolicies.h"
#include "ax/axpair.h"
#include "ax/axserver.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/axcalls.h"
#include "tests/support/axhost.h"
#include "tests/support/axinhost.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"
#include "terminal/uiseam.h"

namespace {

namespace fs = std::filesystem;
using namespace ax;
using namespace axtest;


// ---- inside the host ----

// Runs only inside the host, started by WhichPoliciesAreListed: the
// lookups the configuration export shares with the lists.
TEST(AxListsInHost, FindPolicyAndPairBySource) {
    if (!std::getenv("AX_LISTS_CHILD"))
        GTEST_SKIP() << "runs inside a test host only";
    Seam seam;
    axtest::InHostApp app("axlists_host_test", &seam);
    try {
        CObServerIterator it;
        CObServer* server = axtest::listServer(it, u"kra");
        ASSERT_NE(server, nullptr);
        server->Connect();
        // The server's own pair is the one whose source it is.
        CObPlatformPair* own = axFindPairBySource(server, server);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->m_ID, 1u);
        CAxLvw lvw;
        CAxServer context(server);
        lvw.setUsage(4);
        lvw.setContext(&context);
        auto* policies = dynamic_cast<CAxLvwPolicies*>(lvw.handler());
        ASSERT_NE(policies, nullptr);
        // All the server's policies; names as they are, case counting.
        const CObPolicy* found = policies->FindPolicy("n3");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->m_Name, u"n3");
        EXPECT_EQ(policies->FindPolicy("N3"), nullptr);
        EXPECT_NE(policies->FindPolicy("s4"), nullptr);
        EXPECT_EQ(policies->FindPolicy("nosuch"), nullptr);
        // A pair's own policies only.
        CAxPlatformPair pair(own);
        lvw.setContext(&pair);
        EXPECT_NE(policies->FindPolicy("n3"), nullptr);
        EXPECT_EQ(policies->FindPolicy("s4"), nullptr);
        EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
        it.RudelyDisconnect();
    } catch (const CObException& e) {
        ADD_FAILURE() << kr::toOs(e.GetErrorMessage());
    }
    SetUiSeam(nullptr);
}

// ---- the host ----

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The output without its event lines.
std::string results(const std::string& text) { return std::regex_replace(text, std::regex("event [^\n]*\n"), ""); }

class AxListsHost : public AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("AX_LISTS_CHILD"))
            GTEST_SKIP() << "inside the host";
        startService({"kra", "krb"}, "axlists", KR_JNL_FAKE);
    }

    krtest::Output calls(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"60"};
        for (const std::string& l : hosts_.launcher("kra"))
            command.push_back(l);
        command.insert(command.end(), {CS_UICLIENT, "calls", "kra"});
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }
    // The PNG `name` of this test's folder: there and of the size asked;
    // kept in $AX_LISTS_PNG (a folder) for review.
    void png(const std::string& name, QSize size) {
        const std::string file = dir_ + "/" + name;
        const QImage shot(QString::fromStdString(file));
        EXPECT_EQ(shot.size(), size) << name;
        if (const char* keep = std::getenv("AX_LISTS_PNG"))
            fs::copy_file(file, std::string(keep) + "/" + name, fs::copy_options::overwrite_existing);
    }

};

TEST_F(AxListsHost, APolicyMadeThroughTheControlsAndItsLists) {
    const std::string ones(336, '1');
    const std::string rule = krtest::canonical(data_) + "\\A\\*";
    const auto r = axcall({
        // PPCreate with kra as its own source gives pair @2.
        "call", "57", "@1", "obj", "get", "1",
        // The pairs list of kra: its own pair, which is up, and the new one,
        // which no source registered. The own pair @3 maps C.
        "new", "KR.AxLvwCtrl.1", "put", "1", "3", "put", "9", "@1", "get", "11", "get", "30", "0", "0", "get",
        "30", "1", "0", "png", dir_ + "/pairs.png", "300x120", "get", "26", "0", "obj", "get", "1", "put", "5",
        "C:\\>D:\\copy\\C|",
        // A new policy @4 of the pair: disabled, never on.
        "call", "7", "p1", "3", "obj", "get", "5", "get", "9",
        // Its job parameters @5 into the replica store, its rules @6.
        "get", "6", "obj", "put", "6", "1", "obj", "@4", "put", "6", "@5", "get", "7", "obj", "call", "5",
        rule, "1", "obj", "@4", "put", "7", "@6",
        // All week, enabled, stored and run.
        "put", "9", ones, "put", "5", "0", "call", "11", "call", "10", "get", "1", "get", "9",
        // The policies of kra, and the rules of p1.
        "new", "KR.AxLvwCtrl.1", "put", "1", "4", "put", "9", "@1", "get", "11", "get", "14", "get", "29", "0",
        "png", dir_ + "/policies.png", "640x160",
        "new", "KR.AxLvwCtrl.1", "put", "1", "7", "put", "9", "@6", "get", "11", "get", "29", "0", "png",
        dir_ + "/rules.png", "400x120",
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = results(r.out);
    EXPECT_FALSE(has(out, "msgbox")) << out;
    EXPECT_FALSE(has(out, " error ")) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("call 57 = \\[IAxPlatformPair\\]\nobj \\[IAxPlatformPair\\]\n"
                                                     "get 1 = ([0-9]+)\n")))
        << out;
    EXPECT_GT(std::stoul(m[1].str()), 1u);
    // The server's pairs: its own (1) and the new one, both of kra.
    EXPECT_TRUE(has(out, "get 11 = 2\nget 30 = kra\nget 30 = kra\npng " + dir_ +
                             "/pairs.png\nget 26 = [IAxPlatformPair]\nobj [IAxPlatformPair]\nget 1 = 1\n"))
        << out;
    EXPECT_TRUE(has(out, "call 7 = [IAxPolicy p1]\nobj [IAxPolicy p1]\nget 5 = 1\nget 9 = " + std::string(336, '0')))
        << out;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("call 11 = true\ncall 10\nget 1 = ([0-9]+)\nget 9 = " + ones)))
        << out;
    const std::string id = m[1].str();

    // The policy list: p1 from kra to kra, backing up files into the
    // replica store all week every hour; it has a rule. (Columns print
    // as blanks.)
    EXPECT_TRUE(has(out, "get 11 = 1\nget 14 = Policy Name From To Type Schedule\nget 29 = "
                         "p1 kra kra Backup Files (Replica Service) 7 x 24 (cyclic, 1 hours)\npng "))
        << out;
    EXPECT_TRUE(has(out, "get 11 = 1\nget 29 = " + rule + " yes\npng ")) << out;
    png("pairs.png", QSize(300, 120));
    png("policies.png", QSize(640, 160));
    png("rules.png", QSize(400, 120));

    // The job p1's run started is the server's.
    bool listed = false;
    for (int i = 0; i < 50 && !listed; ++i) {
        listed = has(calls({"jobenum", "active", "jobenum", "history"}).out, " name p1\n");
        if (!listed)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(listed) << calls({"jobenum", "active", "jobenum", "history"}).out;

    // Another console: p1 by its identity as stored; an identity the server
    // does not know is reported and gives nothing; the exclusions edited.
    const auto back = axcall({"call", "51", id, "obj", "get", "4", "get", "5", "get", "9", "obj", "@1", "call", "51",
                              "999999", "get", "6", "obj", "get", "1", "call", "5", "C:\\tmp\\*", "3", "obj", "@1",
                              "put", "6", "@3", "get", "6", "obj", "get", "1"});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    const std::string again = results(back.out);
    EXPECT_TRUE(has(again, "call 51 = [IAxPolicy p1]\nobj [IAxPolicy p1]\nget 4 = p1\nget 5 = 0\nget 9 = " + ones))
        << again;
    EXPECT_TRUE(std::regex_search(again, std::regex("obj \\[IAxServer kra\\]\nmsgbox [^\n]+\ncall 51 = \\[null\\]\n")))
        << again;
    // One more exclusion, read back from the server.
    std::smatch count;
    ASSERT_TRUE(std::regex_search(again, count,
                                  std::regex("get 6 = \\[IAxRuleset\\]\nobj \\[IAxRuleset\\]\nget 1 = ([0-9]+)\n"
                                             "call 5\nobj \\[IAxServer kra\\]\nput 6\nget 6 = \\[IAxRuleset\\]\n"
                                             "obj \\[IAxRuleset\\]\nget 1 = ([0-9]+)\nend\n")))
        << again;
    EXPECT_EQ(std::stoi(count[2].str()), std::stoi(count[1].str()) + 1) << again;
}

// A server that is not connected lists no pairs and asks nothing; its
// destinations list is empty too.
TEST_F(AxListsHost, APairsListOfAServerNotConnected) {
    const auto r = axcall({"call", "90", "nosuch", "new", "KR.AxLvwCtrl.1", "put", "1", "3", "put", "9", "@2", "get",
                           "11", "put", "1", "13", "put", "9", "@2", "get", "11", "put", "2", "special", "get", "11"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "put 9\nget 11 = 0\nput 1\nput 9\nget 11 = 0\nput 2\nget 11 = 0\nend\n")) << r.out;
    const size_t lists = r.out.find("new KR.AxLvwCtrl.1");
    ASSERT_NE(lists, std::string::npos);
    EXPECT_FALSE(has(r.out.substr(lists), "BeforeRPC")) << r.out;
    EXPECT_FALSE(has(r.out, "msgbox")) << r.out;
}

// kra sends to krb, where no service runs: kra's policy list says that
// krb cannot be read; with "-noforeign" krb is passed over unless it is
// listed, and then shown as not connected without being asked.
TEST_F(AxListsHost, DestinationsThatCannotBeRead) {
    const auto added = calls({"destadd", "krb", "dests"});
    ASSERT_TRUE(has(added.out, "dests 0x00000000 count 1")) << added.out << added.err;
    const std::vector<std::string> list{"new", "KR.AxLvwCtrl.1", "put", "1", "4", "put", "9", "@1", "get", "11",
                                        "get", "29", "0", "get", "26", "0"};
    std::vector<std::string> rendered = list;
    rendered.insert(rendered.end(), {"png", dir_ + "/unreadable.png", "640x100"});
    const auto r = axcall(rendered);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(results(r.out), "get 11 = 1\nget 29 = (unable to connect to krb) kra krb\n"
                                    "get 26 = [IAxPlatformPair]\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "msgbox")) << r.out;
    png("unreadable.png", QSize(640, 100));

    const auto foreign = axcall(list, "-nodiscover -noforeign");
    ASSERT_EQ(foreign.status, 0) << foreign.out << foreign.err;
    EXPECT_TRUE(has(results(foreign.out), "put 9\nget 11 = 0\n")) << foreign.out;

    const auto listed = axcall(list, "-nodiscover -noforeign", "kra,krb");
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    EXPECT_TRUE(has(results(listed.out), "get 11 = 1\nget 29 = (select OPEN for policies on backup service krb) "
                                         "kra krb\nget 26 = [IAxServer krb]\n"))
        << listed.out;
    EXPECT_FALSE(has(listed.out, "msgbox")) << listed.out;
}

// Janitor and test policies are not listed; a script (the server's own
// policy) is, in both lists, and never lacks rules; a scan without rules
// is marked.
TEST_F(AxListsHost, WhichPoliciesAreListed) {
    const auto made = calls({"schedcreate", "schedmodify", "sched", "on", "policytest", "t6", "1", "sched", "5",
                             "policycreate", "j5", "0", "sched", "5", "-", "policycreate", "s4", "0", "sched", "4", "-",
                             "policycreate", "n3", "1", "sched", "3:90", "-"});
    ASSERT_TRUE(has(made.out, "policytest 0x00000000 id ")) << made.out << made.err;
    ASSERT_TRUE(has(made.out, "policycreate 0x00000000 id ")) << made.out << made.err;
    const auto r = axcall({"new", "KR.AxLvwCtrl.1", "put", "1", "4", "put", "9", "@1", "get", "11", "get", "29", "0",
                           "get", "29", "1", "put", "1", "23", "put", "9", "@1", "get", "11", "get", "29", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string script = "get 29 = s4 kra kra Script 7 x 24\n";
    const std::string out = results(r.out);
    EXPECT_TRUE(has(out, "put 9\nget 11 = 2\n" + script +
                             "get 29 = n3 kra kra Backup Files (Replica Service) 7 x 24 (cyclic, 90 minutes) (no rules)\n"
                             "put 1\nput 9\nget 11 = 1\n" + script + "end\n"))
        << out;

    std::vector<std::string> command{"120"};
    for (const std::string& l : hosts_.launcher("kra"))
        command.push_back(l);
    command.push_back(fs::read_symlink("/proc/self/exe"));
    command.push_back("--gtest_filter=AxListsInHost.*");
    const auto child = krtest::runProgram("/usr/bin/timeout", command,
                                          {"KR_ROOT=" + svc_.root_, "AX_LISTS_CHILD=1", "QT_QPA_PLATFORM=offscreen",
                                           "XDG_CONFIG_HOME=" + dir_ + "/user"});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_TRUE(has(child.out, "[  PASSED  ] 1 test")) << child.out << child.err;
}

} // namespace
