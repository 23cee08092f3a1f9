// The health report written by krHealthLog inside a test host (its own
// host name, addresses, rpcbind and /etc/hosts), as root: the sections
// read from the real machine, a name server that answers and one that is
// malformed, a port taken while the service is stopped, and the service
// running on the root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HealthHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"hosta"});
        if (!why.empty()) GTEST_SKIP() << why;
        // A name server that answers on the host, by address and by name.
        auto r = hosts_.exec("hosta", "ip addr add 127.0.10.1/32 dev lo && echo '127.0.10.1 ns1.test.lan' >> /etc/hosts");
        ASSERT_EQ(r.status, 0) << r.out;
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher("hosta");
        kr::rootSet(svc_.root_);
        kr::reg::Hive hklm(kr::reg::Root::LocalMachine);
        ASSERT_EQ(hklm.setValue(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"NameServer",
                                kr::reg::Value::sz(u"127.0.10.1 1.2.3"), true),
                  kr::reg::Status::Ok);
        ASSERT_EQ(hklm.setValue(u"Software\\Korrind Systems\\Quillbank\\2.0\\Health", u"Marker",
                                kr::reg::Value::sz(u"set for the report"), true),
                  kr::reg::Status::Ok);
    }

    // The report of the root, written inside the host.
    std::string report(std::string& printed) {
        const std::string file = svc_.root_ + "/report.txt";
        std::filesystem::remove(file);
        auto r = hosts_.exec("hosta", "KR_ROOT=" + krtest::shellQuoted(svc_.root_) + " KR_UNIT_DIR=" +
                                          krtest::shellQuoted(svc_.root_) + " " + krtest::shellQuoted(KR_KHLOG) +
                                          " " + krtest::shellQuoted(file));
        printed = r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        return krtest::readAll(file);
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
};

TEST_F(HealthHost, TheReportOfATestHost) {
    // A listener on the first default port, the service stopped.
    int listener = -1;
    ASSERT_TRUE(hosts_.inHost("hosta", [&] {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(20481);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
            ::close(listener);
            listener = -1;
        }
    }));
    ASSERT_GE(listener, 0);

    std::string printed;
    std::string text = report(printed);
    EXPECT_TRUE(has(printed, "report result ")) << "standard output still works: " << printed;
    const char* inOrder[] = {
        "Korrind Systems environment check.\n",
        "\tLinux kernel version ",
        "\tC:\\\t",
        "Pinging self...\n",
        " Got response in",
        "Warning: The configured name server 1.2.3 has a malformed address format.",
        "Of the 2 name servers \nconfigured, 1 did not respond",
        "Computer name = hosta\n",
        "FQDN          = hosta",
        "Warning: The default Korrind Systems TCP/IP port # 20481 is already\nbeing used on this system.",
        "There are no checks for libraries in the eval version",
        "\tValues for key: Software\\Korrind Systems\\Quillbank\\2.0\\Health\n\t\tMarker:\tset for the report\n",
        "\nThere were ",
    };
    std::size_t at = 0;
    for (const char* wanted : inOrder) {
        std::size_t found = text.find(wanted, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << wanted << "\n" << text;
        at = found + std::strlen(wanted);
    }
    EXPECT_FALSE(has(text, "Problem pinging name server: 127.0.10.1")) << text;
    EXPECT_EQ(text.find('\n', text.rfind("\nThere were ") + 1), text.size() - 1) << "the summary comes last";

    // The service running on the root: its ports are its own.
    svc_.start({"-noservice"});
    ASSERT_TRUE(svc_.ready()) << svc_.err();
    text = report(printed);
    EXPECT_FALSE(has(text, "port # 20481")) << text;
    EXPECT_TRUE(has(text, "There were no TCP/IP port conflicts detected")) << text;
    EXPECT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
    ::close(listener);
}

}  // namespace
