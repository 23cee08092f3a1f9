// The client object library against the service in test hosts, driven by
// obclient: a connection from the server's own host, the remote-call
// trace, discovery over a shared name service, and a service killed and
// started again under a connected client.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ObHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"kra", "krb"});
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = krtest::freshDir("obns");
        for (auto& [host, svc] : {std::pair{"kra", &kra_}, {"krb", &krb_}}) {
            svc->prepare();
            svc->launcher_ = hosts_.launcher(host);
            std::ofstream(svc->root_ + "/etc/QBSVC.INI")
                << "[Console Interface]\nServiceName=" << svc->port_
                << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
                << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
                << "[NT File Store]\nActivateFilter=0\n";
        }
    }
    void TearDown() override {
        std::error_code ec;
        if (!ns_.empty()) std::filesystem::remove_all(ns_, ec);
    }
    void start(krtest::SvcProcess& svc) {
        svc.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
        ASSERT_TRUE(svc.ready()) << svc.err() << svc.log();
    }

    // obclient as root in a host, with the kra service's root; bounded.
    // The user's stored credentials live under XDG_CONFIG_HOME.
    krtest::Output client(const std::string& host, std::vector<std::string> args) {
        std::vector<std::string> command{"90"};
        for (const std::string& l : hosts_.launcher(host)) command.push_back(l);
        command.push_back(OB_CLIENT);
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + kra_.root_, "KR_MSRPC_NS=" + ns_, "XDG_CONFIG_HOME=" + ns_ + "/user"});
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess kra_, krb_;
    std::string ns_;
};

TEST_F(ObHost, ConnectFromTheServersOwnHostAndTheTrace) {
    start(kra_);
    const auto r = client("kra", {"kra", "address", "protocol", "1", "trace", "on", "connect", "hooks", "trace", "off",
                                  "global", "hooks", "volumes", "address", "protocol", "1", "trace", "on", "drstate",
                                  "drstate", "hooks"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "connect 0x00000000\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "global version V2.2.1 Build 1545-0 server kra checksum 1\n")) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("volumes ([0-9]{26})\n"))) << r.out;
    EXPECT_NE(m[1].str()[2], '0');
    // The local endpoint knows root: nothing is asked.
    EXPECT_FALSE(has(r.out, "credentials")) << r.out;
    // Without a session: no address and no protocol; with one, both.
    EXPECT_TRUE(has(r.out, "address \nprotocol 0x00009C41 Unable to connect to server 'kra'\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\naddress [0-9.]+\nprotocol 1 [1-9][0-9]*\n"))) << r.out;
    // The program's guard frames each remote step once (the global
    // information once for its three facts); cached facts do not ask it.
    EXPECT_TRUE(has(r.out, "connect 0x00000000\nhooks before 1 after 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nhooks before 2 after 2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "drstate 1\nhooks before 3 after 3\n")) << r.out;
    // Not in recovery: the state comes from the cache.
    EXPECT_TRUE(has(r.out, "drstate 1\ndrstate 1\n")) << r.out;
    // One trace line for the connection's call, none once it is off, and
    // none for cached facts.
    EXPECT_EQ(count(r.err, " RPC: "), 1u) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} RPC: KRtiGlobalInfoGet\n")))
        << r.err;
}

TEST_F(ObHost, DiscoveryOverTheSharedNameService) {
    start(kra_);
    start(krb_);
    // Both servers export their bindings from a thread of their own.
    for (int i = 0; i < 100 && std::distance(std::filesystem::directory_iterator(ns_ + "/Quillbank"),
                                             std::filesystem::directory_iterator{}) < 2;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto r = client("kra", {"kra", "--refuse", "discover", "5000", "use", "krb", "connect"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "discover 5000 2 kra krb\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "server krb listed 0 found 1 discovered 1 address " + hosts_.address("krb") + " host krb\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "server kra listed 1 found 1 discovered 1 address " + hosts_.address("kra") + " host kra\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "threads 0\n")) << r.out;
    // A discovered server is opened by its address, and the log-on
    // question finds it under that name: krb does not know root of kra.
    EXPECT_TRUE(has(r.out, "use krb\ncredentials flags 2 prompt none\nconnect 0x90200E22 ")) << r.out << r.err;
}

TEST_F(ObHost, AServiceKilledUnderAConnectedClient) {
    start(kra_);
    const std::string dir = kra_.root_;
    auto run = std::async(std::launch::async, [&] {
        return client("kra", {"kra", "connect", "described", "mark", dir + "/connected", "wait", dir + "/killed",
                              "volumes", "described", "mark", dir + "/failed", "wait", dir + "/restarted", "connect",
                              "volumes", "described"});
    });
    for (int i = 0; i < 600 && !std::filesystem::exists(dir + "/connected"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kra_.stop(SIGKILL);
    std::ofstream(dir + "/killed") << "x";
    for (int i = 0; i < 600 && !std::filesystem::exists(dir + "/failed"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start(kra_);
    std::ofstream(dir + "/restarted") << "x";
    const auto r = run.get();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "connect 0x00000000\ndescribed 1 connected 1\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("wait [^\n]*killed\nvolumes 0x9020[0-9A-F]{4} [^\n]*\n"
                                                    "described 0 connected 0\n")))
        << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("restarted\nconnect 0x00000000\nvolumes [0-9]{26}\n"
                                                    "described 1 connected 1\n")))
        << r.out << r.err;
}

// From another host the console's user is not known to the server: the
// credentials are asked, or taken from the store.
TEST_F(ObHost, CredentialsAskedRefusedAndStored) {
    start(kra_);
    const auto refused = client("krb", {"kra", "--refuse", "connect", "opens"});
    EXPECT_TRUE(has(refused.out, "credentials flags 2 prompt none\nconnect 0x90200E22 ")) << refused.out << refused.err;

    // A wrong password under "Default": refused by the server, asked again
    // with the reason, refused by the user; nothing saved.
    const auto wrong = client("krb", {"kra", "--refuse", "credstore", "Default", "nosuchuser", "krb", "wrong", "connect",
                                      "stored", "S-kra"});
    EXPECT_TRUE(std::regex_search(wrong.out, std::regex("credstore Default 0\ncredentials flags 11 prompt [^\n]+\n"
                                                        "connect 0x90200E21 ")))
        << wrong.out << wrong.err;
    EXPECT_FALSE(has(wrong.out, "prompt none")) << wrong.out;
    EXPECT_TRUE(has(wrong.out, "stored S-kra none\n")) << wrong.out;
}

// Refused twice, then accepted (the open's seam refuses; the third open is
// the real one, as root on the server's host): three opens with one entry
// each, and the answer saved under both keys.
TEST_F(ObHost, AnAcceptedLogOnIsSaved) {
    start(kra_);
    const auto r = client("kra", {"kra", "--refusals", "2", "--user", "ann", "--domain", "kra", "--password", "pw",
                                  "--save", "3", "connect", "opens", "stored", "S-kra", "stored", "Default"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("credentials flags 2 prompt none\n"
                                                    "credentials flags 3 prompt [^\n]+\n"
                                                    "credentials flags 3 prompt [^\n]+\n"
                                                    "connect 0x00000000\n")))
        << r.out << r.err;
    EXPECT_TRUE(has(r.out, "opens 3 entries 1 1 1 now 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "stored S-kra ann kra\nstored Default ann kra\n")) << r.out;

    // Saved means on disk: a client killed right after its log-on leaves
    // them for the next one.
    std::filesystem::remove_all(ns_ + "/user");
    const auto killed = client("kra", {"kra", "--refusals", "1", "--user", "bob", "--domain", "kra", "--password", "pw",
                                       "--save", "1", "connect", "die"});
    EXPECT_TRUE(has(killed.out, "connect 0x00000000\n")) << killed.out << killed.err;
    EXPECT_FALSE(has(killed.out, "end\n")) << killed.out;
    const auto after = client("kra", {"kra", "stored", "S-kra", "stored", "Default"});
    EXPECT_TRUE(has(after.out, "stored S-kra bob kra\nstored Default none\n")) << after.out << after.err;
}

// The session codes per member: the query is repeated once on a new
// session; when that fails the same way, a getter answers quietly and a
// setter reports the lost communication.
TEST_F(ObHost, SessionLossPerMember) {
    start(kra_);
    struct Case {
        const char* lose;
        const char* operation;
        std::vector<std::string> steps;
        std::string expect;
    };
    for (const char* code : {"0x90200E2E", "0x90200E23"}) {
        const Case cases[] = {
            {"1", "KRtiGlobalInfoGet", {"global"}, "global version V2.2.1 Build 1545-0 server kra checksum 1\nopens 2 "},
            {"1", "KRtiDefaultMappingPrefixGet", {"prefix"}, "prefix C:\\"},
            {"2", "KRtiDefaultMappingPrefixGet", {"prefix"}, "prefix \nopens 2 "},
            {"2", "KRtiDefaultMappingPrefixSet", {"setprefix", "C:\\x"},
             "setprefix 0x00009C5A Communication to server 'kra' has been lost\nopens 2 "},
            {"2", "KRtiHXCacheFreeGet", {"cachefree"}, "cachefree 0\nopens 2 "},
            {"2", "KRtiHXCacheFreeSet", {"setcachefree", "5"},
             "setcachefree 0x00009C5A Communication to server 'kra' has been lost\nopens 2 "},
        };
        for (const Case& c : cases) {
            std::vector<std::string> args{"kra", "connect", "lose", c.lose, code, c.operation};
            args.insert(args.end(), c.steps.begin(), c.steps.end());
            args.push_back("opens");
            const auto r = client("kra", args);
            EXPECT_TRUE(has(r.out, c.expect)) << code << " " << c.steps[0] << " " << c.lose << ": " << r.out << r.err;
        }
    }
}

// The call benchmark's three ways run on one session (its numbers are
// the benchmark's to print, not this test's to judge).
TEST_F(ObHost, TheCallBenchmarkRuns) {
    start(kra_);
    std::vector<std::string> command{"120"};
    for (const std::string& l : hosts_.launcher("kra")) command.push_back(l);
    for (const char* a : {OB_CALL_BENCH, "kra", "--calls", "300"}) command.push_back(a);
    const auto r = krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + kra_.root_});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("window +[0-9]+ calls/s  ratio [0-9.]+")) &&
                std::regex_search(r.out, std::regex("background +[0-9]+ calls/s  ratio [0-9.]+")))
        << r.out;
    std::printf("%s", r.out.c_str());
}

// Operations whose words differ from the wrapper's arguments: a result
// through a word, a byte widened into one, a scan handle carried on.
TEST_F(ObHost, ResultsThroughWords) {
    start(kra_);
    const std::string dir = kra_.root_ + "/scan";
    std::filesystem::create_directories(dir);
    for (const char* name : {"a", "b", "c"}) std::ofstream(dir + "/" + name) << name;
    const auto r = client("kra", {"kra", "redirections", "store", dir, "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("redirections [1-9][0-9]*\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("store handle H entries 2 inorder [01]\nmore handle 0 entries 1\n")))
        << r.out << r.err;
}

// A browse whose server sends the children unsorted hands them out in
// name order without case; destination servers are listed, added and
// removed.
TEST_F(ObHost, BrowseAndDestinations) {
    start(kra_);
    const std::string dir = kra_.root_ + "/browse";
    std::filesystem::create_directories(dir + "/sub");
    for (const char* name : {"B.txt", "a.txt", "c.txt"}) std::ofstream(dir + "/" + name) << name;
    const auto r = client("kra", {"kra", "browse", dir, "dests", "destadd", "tsone", "dests", "destremove", "nosuch",
                                  "destremove", "tsone", "dests"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "browse 4\nchild a.txt 0 5\nchild B.txt 0 5\nchild c.txt 0 5\nchild sub 4 "))
        << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dests 0\ndestadd 0x00000000\ndests 1 tsone\ndestremove 0x902C2001 ")) << r.out;
    EXPECT_TRUE(has(r.out, "destremove 0x00000000\ndests 0\n")) << r.out;
}

}  // namespace
