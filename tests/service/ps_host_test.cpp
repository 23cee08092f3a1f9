// Registration of a protected server with its target between two test
// hosts, each with its own service, rpcbind and address: the target's
// platform pair goes Up with the source's registration and Down when the
// source is lost, and a registered source's pair cannot be deleted.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

using krtest::has;

class PsHosts : public ::testing::Test {
protected:
    bool up(const std::vector<std::string>& names) {
        const std::string why = hosts_.up(names);
        if (!why.empty()) {
            skipped_ = why;
            return false;
        }
        return true;
    }
    // Starts (or starts again) the product in a host, with the
    // installation's partnership key.
    void start(const std::string& host) {
        auto& svc = svcs_[host];
        if (!svc) {
            svc = std::make_unique<krtest::SvcProcess>();
            svc->prepare();
            // Each host has the ports to itself: the defaults, which its
            // partner expects.
            std::ofstream(svc->root_ + "/etc/QBSVC.INI")
                << "[NT File Store]\nActivateFilter=0\n[Console Interface]\nServiceName=" << svc->port_
                << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n";
            const std::string key = svc->root_ + "/etc/partner.key";
            std::ofstream(key) << "a partnership key of this installation";
            ::chmod(key.c_str(), 0600);
        }
        svc->launcher_ = hosts_.launcher(host);
        svc->program_ = KR_SVC;
        svc->start({"-noservice"});
        ASSERT_TRUE(svc->ready()) << host << ": " << svc->err() << svc->log();
    }
    std::unique_ptr<krtest::Console> console(const std::string& host) {
        std::unique_ptr<krtest::Console> c;
        hosts_.inHost(host, [&] { c = std::make_unique<krtest::Console>(svcs_[host]->port_); });
        EXPECT_TRUE(c && c->open()) << host;
        return c;
    }
    std::unique_ptr<krtest::ScreenWatch> watch(const std::string& host, const std::string& screen) {
        std::unique_ptr<krtest::ScreenWatch> w;
        hosts_.inHost(host, [&] { w = std::make_unique<krtest::ScreenWatch>(svcs_[host]->port_); });
        EXPECT_TRUE(w && w->open(screen)) << host << " " << screen;
        return w;
    }
    static std::string until(krtest::Console& c, const std::string& line, const std::string& part, int timeoutMs) {
        return krtest::typeUntil(c, line, part, timeoutMs);
    }

    krtest::TestHosts hosts_;
    std::map<std::string, std::unique_ptr<krtest::SvcProcess>> svcs_;
    std::string skipped_;
};

TEST_F(PsHosts, ASourceRegistersWithItsPairAndIsDownOnceItIsLost) {
    if (!up({"kra", "krb"})) GTEST_SKIP() << skipped_;
    start("kra");
    start("krb");
    auto registration = watch("krb", "Registration Control");
    auto b = console("krb");
    b->ok("DECLARE p : VOIDP");
    b->ok("p = cp\\MALLOC 400");
    const std::string made = b->ok("ps\\PPCreate \"kra\" p");
    ASSERT_FALSE(has(made, "Error")) << made;
    auto a = console("kra");
    a->ok("im\\TSAdd \"krb\"");

    const std::string listed = until(*b, "ps\\PPDisplayAll", "name='kra', state=Up", 40000);
    EXPECT_TRUE(has(listed, "ID=2, name='kra', state=Up")) << listed;
    EXPECT_TRUE(has(listed, "ID=1, name='krb', state=Up")) << listed;
    EXPECT_TRUE(registration->waitFor("Registering Source server 'kra'", 5000)) << registration->text();
    EXPECT_TRUE(registration->waitFor("Found existing platform pair record for: 'kra'", 5000))
        << registration->text();

    // A registered source's pair cannot be deleted.
    EXPECT_TRUE(has(b->ok("ps\\PPDelete \"me\" 2"), "Error thrown"));

    // The source is lost: Down; started again, it registers again. Its
    // list of targets is committed first (a protect window opens right
    // after a commit), or the kill would undo it.
    const std::string window = a->ok("ds\\Protect 1", 20000);
    EXPECT_FALSE(has(window, "Error")) << window;
    a->ok("ds\\Protect 0");
    a.reset();
    svcs_["kra"]->stop(SIGKILL);
    const std::string down = until(*b, "ps\\PPDisplayAll", "name='kra', state=Down", 20000);
    EXPECT_TRUE(has(down, "name='kra', state=Down")) << down;
    start("kra");
    const std::string again = until(*b, "ps\\PPDisplayAll", "name='kra', state=Up", 60000);
    EXPECT_TRUE(has(again, "name='kra', state=Up")) << again << registration->text();
}

}  // namespace
