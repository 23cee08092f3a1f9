// srvfinder over the name-service folder two services in test hosts
// share: a line per running server from its UDP binding, and entries
// written by hand for the cases a service does not make.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "platform/msrpc/krmsrpc.h"
#include "tests/support/scratch.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace msrpc = kr::msrpc;

krtest::Shell finder(const std::string& folder) {
    return krtest::shell("KR_MSRPC_NS=" + krtest::shellQuoted(folder) + " " + krtest::shellQuoted(KR_SRVFINDER));
}

// The lines srvfinder prints, each checked for its form.
std::vector<std::string> servers(const std::string& folder) {
    const krtest::Shell r = finder(folder);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> out;
    static const std::regex line(R"((\S+), RPChandle=0x[0-9a-f]+)");
    std::size_t at = 0;
    for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string l = r.out.substr(at, end - at);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        out.push_back(m.size() > 1 ? m[1].str() : l);
    }
    EXPECT_EQ(at, r.out.size()) << "unterminated output: " << r.out;
    std::sort(out.begin(), out.end());
    return out;
}

// An entry file as another server would have exported it.
void entryWrite(const std::string& folder, const std::string& file, const std::vector<msrpc::Binding>& bindings) {
    std::filesystem::create_directories(folder + "/Quillbank");
    const std::string text = msrpc::nsEntryText(msrpc::kServiceInterface, bindings);
    ASSERT_FALSE(text.empty());
    krtest::writeFile(folder + "/Quillbank/" + file, text);
}

TEST(SrvFinder, TwoServersInTestHostsThenOne) {
    krtest::TestHosts hosts;
    const std::string why = hosts.up({"hosta", "hostb"});
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string ns = krtest::freshDir("srvfinder-ns");
    krtest::SvcProcess a, b;
    for (krtest::SvcProcess* s : {&a, &b}) s->prepare();
    a.launcher_ = hosts.launcher("hosta");
    b.launcher_ = hosts.launcher("hostb");
    for (krtest::SvcProcess* s : {&a, &b}) {
        s->start({"-noservice"}, {"KR_MSRPC_NS=" + ns});
        ASSERT_TRUE(s->ready()) << s->err();
    }
    std::vector<std::string> expected{hosts.address("hosta"), hosts.address("hostb")};
    std::sort(expected.begin(), expected.end());
    // The export follows the start by a moment.
    std::vector<std::string> seen;
    for (int i = 0; i < 200 && (seen = servers(ns)) != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, expected);

    // A clean stop withdraws the export.
    EXPECT_EQ(krtest::exitStatus(b.stop(SIGTERM)), 0) << b.err();
    EXPECT_EQ(servers(ns), std::vector<std::string>{hosts.address("hosta")});
    a.stop(SIGTERM);
    std::filesystem::remove_all(ns);
}

TEST(SrvFinder, EntriesWrittenByHand) {
    const std::string ns = krtest::freshDir("srvfinder-ns");
    // No folder, and an empty entry: nothing, and success.
    for (const std::string& folder : {ns + "/missing", ns}) {
        const krtest::Shell r = finder(folder);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
    }
    std::filesystem::create_directories(ns + "/Quillbank");
    EXPECT_EQ(finder(ns).out, "");

    using T = msrpc::Transport;
    // TCP and UDP of one server: the UDP binding only. A host name gives
    // its address; a name that does not resolve is printed as it stands.
    entryWrite(ns, "a", {{T::Tcp, "192.0.2.7", "20484"}, {T::Udp, "192.0.2.7", "20484"}});
    entryWrite(ns, "b", {{T::Local, "", "krsvc"}, {T::Udp, "localhost", "20484"}});
    entryWrite(ns, "c", {{T::Udp, "nosuchhost.invalid", "20484"}});
    EXPECT_EQ(servers(ns), (std::vector<std::string>{"127.0.0.1", "192.0.2.7", "nosuchhost.invalid"}));
    std::filesystem::remove_all(ns);
}

}  // namespace
