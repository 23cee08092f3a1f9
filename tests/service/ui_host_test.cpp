// Administrator sessions against the service in a test host: the MS RPC
// interface and its name-service entry, the console's handshake and its
// authorization, the notification channel, and the console build of the
// session layer (csuiclient) from the server's own host and from another.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/msrpc/krmsrpc.h"
#include "tests/support/oncrpc.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace msrpc = kr::msrpc;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class UiHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"kra", "krb"});
        if (!why.empty()) GTEST_SKIP() << why;
        address_ = hosts_.address("kra");
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher("kra");
        svc_.program_ = KR_SVC_ADMIN;
        std::ofstream(svc_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << svc_.port_
            << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << "[NT File Store]\nActivateFilter=0\n";  // no journal writer daemon here
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
    }

    // The test client in a host, as root or (through setpriv) as nobody,
    // with the server's installation root; bounded in time.
    krtest::Output client(const std::string& host, std::vector<std::string> args, bool nobody = false) {
        std::vector<std::string> command{"30"};
        for (const std::string& l : hosts_.launcher(host)) command.push_back(l);
        if (nobody) {
            for (const char* p : {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"})
                command.push_back(p);
        }
        command.push_back(CS_UICLIENT);
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }
    std::string tcp() const { return "ncacn_ip_tcp:" + address_ + "[20484]"; }
    std::string udp() const { return "ncadg_ip_udp:" + address_ + "[20484]"; }

    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
    std::string address_;
};

TEST_F(UiHost, TheInterfaceAnswersOnItsThreeEndpoints) {
    struct stat s{};
    ASSERT_EQ(::stat((svc_.root_ + "/run/krsvc").c_str(), &s), 0);
    EXPECT_TRUE(S_ISSOCK(s.st_mode));

    // Procedure 0: only the local endpoint proves who calls.
    struct Auth {
        const char* what;
        std::string binding;
        bool nobody;
        const char* status;
    };
    const Auth auths[] = {
        {"root, local", "ncalrpc:localhost[krsvc]", false, "status 0"},
        {"nobody, local", "ncalrpc:localhost[krsvc]", true, "status 5"},
        {"root, TCP", tcp(), false, "status 5"},
    };
    for (const Auth& a : auths) {
        const auto r = client("kra", {"msrpc", a.binding, "0"}, a.nobody);
        EXPECT_TRUE(has(r.out, a.status)) << a.what << ": " << r.out << r.err;
    }
    const auto denied = client("kra", {"auth", "127.0.0.1"}, true);
    EXPECT_EQ(denied.status, 0) << denied.err;
    EXPECT_TRUE(has(denied.out, "clientauth 0")) << denied.out << denied.err;

    // Procedure 1: the status block, for the evaluation set-up's version
    // only, on every endpoint; it never overruns the caller's buffer. Its
    // head, then the host name at 72, then (none here) the system names.
    struct Block {
        std::string binding;
        const char* version;
        const char* size;
        const char* length;
    };
    const std::string local = "ncalrpc:localhost[krsvc]";
    const Block blocks[] = {
        {tcp(), "0x80000001", "100", "length 80"},  {udp(), "0x80000001", "100", "length 80"},
        {local, "0x80000001", "100", "length 80"},  {tcp(), "1", "100", "length 0"},
        {udp(), "2", "100", "length 0"},            {udp(), "0x80000001", "73", "length 0"},
        {udp(), "0x80000001", "79", "length 0"},    {udp(), "0x80000001", "80", "length 80"},
        {tcp(), "0x80000001", "0xFFFFFFFF", "length 80"},
    };
    for (const Block& b : blocks) {
        const auto r = client(b.binding == local ? "kra" : "krb", {"msrpc", b.binding, "1", b.version, b.size});
        EXPECT_TRUE(has(r.out, "status 0") && has(r.out, std::string(b.length) + "\n"))
            << b.binding << " " << b.version << " " << b.size << ": " << r.out << r.err;
        if (std::string(b.length) == "length 80") {
            EXPECT_TRUE(has(r.out, "discover version 0x80000001 hostoffset 72 items 0 returned 0 itemsoffset 80\n"
                                   "hostname kra\nsystems\n"))
                << r.out;
        }
    }

    // Another interface, and a request that announces 2^31-1 bytes.
    hosts_.inHost("krb", [&] {
        msrpc::InterfaceId other = msrpc::kServiceInterface;
        other.uuid.bytes[0] ^= 1;
        msrpc::Reply reply;
        EXPECT_EQ(msrpc::call(tcp(), other, 0, {}, reply, std::chrono::seconds(5)), 0);
        EXPECT_EQ(reply.status, 1717u);

        const int fd = krtest::oncConnect(20484, address_.c_str());
        ASSERT_GE(fd, 0);
        // The header of an empty request, its length word made 2^31-1.
        std::vector<uint8_t> header = msrpc::encodeRequest(msrpc::kServiceInterface, 1, {});
        header[24] = header[25] = header[26] = 0xFF;
        header[27] = 0x7F;
        krtest::oncSendAll(fd, header.data(), header.size());
        EXPECT_TRUE(krtest::oncClosedByPeer(fd, 5000));
        ::close(fd);
    });
    const auto after = client("krb", {"msrpc", tcp(), "1", "0x80000001", "100"});
    EXPECT_TRUE(has(after.out, "length 80")) << after.out << after.err;
}

TEST_F(UiHost, TheNameServiceHoldsTheServerWhileItRuns) {
    const std::string folder = svc_.root_ + "/run/ns";
    ::setenv("KR_MSRPC_NS", folder.c_str(), 1);
    msrpc::NsImport import;
    std::vector<std::string> found;
    msrpc::Binding b;
    // The server's own thread exports its bindings, which may come after the
    // start is reported complete.
    for (int i = 0; i < 100 && found.size() < 2; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found.clear();
        if (import.begin(msrpc::kEntryName, msrpc::kServiceInterface) != 0) continue;
        while (import.next(b)) found.push_back(msrpc::bindingText(b));
        import.done();
    }
    EXPECT_NE(std::find(found.begin(), found.end(), udp()), found.end()) << testing::PrintToString(found);
    EXPECT_NE(std::find(found.begin(), found.end(), tcp()), found.end()) << testing::PrintToString(found);

    EXPECT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
    ASSERT_EQ(import.begin(msrpc::kEntryName, msrpc::kServiceInterface), 0);
    EXPECT_FALSE(import.next(b));
    import.done();
    ::unsetenv("KR_MSRPC_NS");
}

TEST_F(UiHost, HandshakesByHandAndTheChannel) {
    // Root on the server's host, empty authentication fields: accepted; the
    // channel answers the id twice and its loss ends the session.
    const auto root = client("kra", {"raw", "127.0.0.1"});
    EXPECT_TRUE(has(root.out, "handshake 0x00000000 versions 2 1 4 1 1 adminport 20482")) << root.out << root.err;
    EXPECT_TRUE(has(root.out, "echo same\nid same\n")) << root.out;
    EXPECT_TRUE(has(root.out, "call 0x00000000 alerts 0x90200E12\ncall 0x90200E23")) << root.out;

    // Refused: nobody with empty fields, no credentials at all, and empty
    // fields from another host.
    struct Refused {
        const char* what;
        const char* host;
        std::vector<std::string> args;
        bool nobody;
    };
    const Refused refused[] = {
        {"nobody", "kra", {"raw", "127.0.0.1"}, true},
        {"no credentials", "kra", {"raw", "127.0.0.1", "--no-credentials"}, false},
        {"another host", "krb", {"raw", address_}, false},
    };
    for (const Refused& r : refused) {
        const auto out = client(r.host, r.args, r.nobody);
        EXPECT_TRUE(has(out.out, "handshake 0x90200E21")) << r.what << ": " << out.out << out.err;
    }

    // Sixteen bytes that name no partnership: the connection is closed.
    hosts_.inHost("krb", [&] {
        const int fd = krtest::oncConnect(20482, address_.c_str());
        ASSERT_GE(fd, 0);
        const uint8_t stranger[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        krtest::oncSendAll(fd, stranger, sizeof stranger);
        EXPECT_TRUE(krtest::oncClosedByPeer(fd, 5000));
        ::close(fd);
    });
}

TEST_F(UiHost, ConsoleSessions) {
    // On the server's host as root: the local endpoint proves the user,
    // no password is asked.
    const auto local = client("kra", {"open", "kra", "--batches", "2"});
    EXPECT_EQ(local.status, 0) << local.out << local.err;
    EXPECT_TRUE(has(local.out, "open 0x00000000\nversions UI-2 CTL-1 CSCM-4 CSN-1 HXR-1\nadminport 20482\n"))
        << local.out;
    EXPECT_TRUE(has(local.out, "batch 0\n")) << local.out;
    EXPECT_TRUE(has(local.out, "batch 16\n")) << local.out;
    EXPECT_FALSE(has(local.out, "batch 65537")) << local.out;
    EXPECT_TRUE(has(local.out, "call 0x00000000 alerts 0x90200E12")) << local.out;
    EXPECT_TRUE(has(local.out, "closed")) << local.out;

    // Agreed at CSCM 3: no echo, the channel comes up all the same.
    const auto old = client("kra", {"open", "kra", "--cscm3", "--batches", "2"});
    EXPECT_TRUE(has(old.out, "versions UI-2 CTL-1 CSCM-3 CSN-1 HXR-1")) << old.out << old.err;
    EXPECT_TRUE(has(old.out, "batch 16\n")) << old.out;
    EXPECT_TRUE(has(old.out, "call 0x00000000")) << old.out;

    // From another host: no credentials, a wrong password.
    const auto none = client("krb", {"open", "kra"});
    EXPECT_TRUE(has(none.out, "open 0x90200E22")) << none.out << none.err;
    const auto wrong = client("krb", {"open", "kra", "--user", "root", "--password", "not the password"});
    EXPECT_TRUE(has(wrong.out, "open 0x90200E21 krerror 0x9000083D")) << wrong.out << wrong.err;
}

TEST_F(UiHost, TwoConsolesFromOneAddressKeepTheirSessions) {
    krtest::Output first;
    std::thread holder([&] { first = client("kra", {"open", "kra", "--hold-ms", "3000"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto second = client("kra", {"open", "kra"});
    holder.join();
    EXPECT_TRUE(has(second.out, "call 0x00000000")) << second.out << second.err;
    EXPECT_TRUE(has(first.out, "call 0x00000000")) << first.out << first.err;
}

}  // namespace
