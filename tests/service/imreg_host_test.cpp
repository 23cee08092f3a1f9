// Registration with target servers between test hosts, each with its own
// service, rpcbind and address: the session it opens and keeps (the
// file-transfer connections in both directions), a target that does not
// serve registration, the partner proof, a lost target and the list's
// console commands.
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

// start() writes this text to a host's partner.key. Hosts given the same text are partners; the
// tests of a refusal use a different or an empty one.
constexpr char kKey[] = "a partnership key of this installation";

// A test calls up() first, then start() for a host, and only then console() or watch() on it, as
// both take the port from the started service's object. Members are destroyed in reverse order of
// declaration, so the service objects go before the hosts they run in.
class RegHosts : public ::testing::Test {
protected:
    // The hosts; false (and the reason in skipped_) when they cannot be made.
    bool up(const std::vector<std::string>& names) {
        const std::string why = hosts_.up(names);
        if (!why.empty()) {
            skipped_ = why;
            return false;
        }
        return true;
    }

    // Starts the service in a host: the product, or a test build whose
    // registration procedure accepts (or is not served); with the key
    // given, if any.
    enum Build { Product, Accepts, NoRegistration };
    // Shorthand for the two usual builds: true picks Accepts, false picks Product.
    void start(const std::string& host, bool accepts, const std::string& key) {
        start(host, accepts ? Accepts : Product, key);
    }
    void start(const std::string& host, Build build, const std::string& key) {
        // The first start of a host creates and prepares its process object. A later start reuses
        // that object and its root folder without preparing it again, so a restarted service finds
        // what its earlier run left there.
        auto& svc = svcs_[host];
        if (!svc) {
            svc = std::make_unique<krtest::SvcProcess>();
            svc->prepare();
        }
        svc->launcher_ = hosts_.launcher(host);
        svc->program_ = build == Accepts ? KR_SVC_ACCEPTS : build == NoRegistration ? KR_SVC_NOREG : KR_SVC;
        // The temporary stream is closed at the end of the statement, so the settings are written
        // out before the service starts.
        std::ofstream(svc->root_ + "/etc/QBSVC.INI")
            << "[NT File Store]\nActivateFilter=0\n[Console Interface]\nServiceName=" << svc->port_
            << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n";
        const std::string keyFile = svc->root_ + "/etc/partner.key";
        // The root outlives a restart, so the key of the earlier run has to go: otherwise a start
        // with an empty key would still find the old file.
        std::filesystem::remove(keyFile);
        if (!key.empty()) {
            std::ofstream(keyFile) << key;
            ::chmod(keyFile.c_str(), 0600);
        }
        svc->start({"-noservice"});
        // A failed ASSERT leaves only this function; the test that called it runs on.
        ASSERT_TRUE(svc->ready()) << host << ": " << svc->err() << svc->log();
    }
    // The host must have been started before: for an unknown name the map would add an empty
    // pointer and this call would go through it.
    int stop(const std::string& host, int sig) { return svcs_[host]->stop(sig); }

    std::unique_ptr<krtest::Console> console(const std::string& host) {
        std::unique_ptr<krtest::Console> c;
        // The object is constructed inside the host and handed out through c. A failed open is
        // reported, but the console is still returned.
        hosts_.inHost(host, [&] { c = std::make_unique<krtest::Console>(svcs_[host]->port_); });
        EXPECT_TRUE(c && c->open()) << host;
        return c;
    }
    std::unique_ptr<krtest::ScreenWatch> watch(const std::string& host) {
        std::unique_ptr<krtest::ScreenWatch> w;
        hosts_.inHost(host, [&] { w = std::make_unique<krtest::ScreenWatch>(svcs_[host]->port_); });
        EXPECT_TRUE(w && w->open("Communications Service")) << host;
        return w;
    }
    // Callers search the returned text again themselves, so a wait that ran out shows up as their
    // failed expectation.
    static std::string until(krtest::Console& c, const std::string& line, const std::string& part, int timeoutMs) {
        return krtest::typeUntil(c, line, part, timeoutMs);
    }
    // The established TCP connections of a host, one per line.
    std::string established(const std::string& host) {
        // Numeric output (-n) is needed because the tests search for address:port; -H drops the
        // header line.
        return hosts_.exec(host, "ss -tnH state established").out;
    }

    krtest::TestHosts hosts_;
    std::map<std::string, std::unique_ptr<krtest::SvcProcess>> svcs_;
    std::string skipped_;
};

TEST_F(RegHosts, ARegisteredTargetKeepsItsSessionAndTheListSurvivesARestart) {
    // The skip stands in the test body because GTEST_SKIP returns only from the function it is
    // written in.
    if (!up({"kra", "krb"})) GTEST_SKIP() << skipped_;
    start("kra", false, kKey);
    start("krb", true, kKey);
    // Both screens are watched before the target is added, since adding it causes the lines
    // awaited below.
    auto watchA = watch("kra");
    auto watchB = watch("krb");
    auto a = console("kra");
    auto b = console("krb");
    EXPECT_FALSE(has(a->ok("im\\TSAdd \"krb\""), "Error"));

    EXPECT_TRUE(watchB->waitFor("Session Indication from kra:1", 10000)) << watchB->text();
    EXPECT_TRUE(watchB->waitFor("Session Response to kra", 10000)) << watchB->text();
    EXPECT_TRUE(watchA->waitFor("Session Confirmation from krb", 10000)) << watchA->text();
    // Compared as one string, so the order and the version numbers count too: a protocol added or
    // raised in the service needs a change here.
    EXPECT_TRUE(watchA->waitFor(
        "Protocols: CTL-1 CSCM-4 RC-1 FFXJ-1 FFXF-1 SM-1 RUMM-1 JM-2 SSJ-2 SSS-1 JOB-3 ECSM-1 HXR-1 MARKER-0", 10000))
        << watchA->text();
    const std::string listed = until(*a, "im\\RegisterListDisplay", " csHandle=", 10000);
    EXPECT_TRUE(has(listed, "'krb' csHandle=")) << listed;
    EXPECT_FALSE(has(listed, "attempts=")) << listed;

    // One file-transfer connection each way.
    const std::string addrA = hosts_.address("kra"), addrB = hosts_.address("krb");
    // ss prints the local address, then the peer's. The peer's address with port 20481 in kra's
    // list is therefore a connection kra opened to krb; one that krb opened would show that port
    // beside kra's own address. The next line checks that other direction on krb.
    EXPECT_TRUE(has(established("kra"), addrB + ":20481")) << established("kra");
    EXPECT_TRUE(has(established("krb"), addrA + ":20481")) << established("krb");
    for (auto* c : {a.get(), b.get()}) {
        const std::string partners = c->ok("cs\\DumpSCList 0");
        EXPECT_TRUE(has(partners, "csList Count: 1")) << partners;
        // The session handle it prints is taken back whole.
        const std::string::size_type at = partners.find("csHandle[0]: ");
        ASSERT_NE(at, std::string::npos) << partners;
        // The label "csHandle[0]: " is 13 characters long, and the handle runs from there to the
        // end of the line. With the label at 40 and the line end at 61, 61 - 40 - 13 = 8
        // characters are taken from position 53.
        const std::string handle = partners.substr(at + 13, partners.find('\n', at) - at - 13);
        const std::string session = c->ok("cs\\DumpCSHandle " + handle);
        EXPECT_TRUE(has(session, "Session ID:")) << handle << "\n" << session;
    }

    // Close what is connected to kra before its service stops; krb runs on, so its console and
    // watch stay open.
    a.reset();
    watchA.reset();
    EXPECT_EQ(krtest::exitStatus(stop("kra", SIGTERM)), 0);
    start("kra", false, kKey);
    a = console("kra");
    EXPECT_TRUE(has(a->ok("im\\TSListDisplay"), "krb"));
    // The restarted source registers again while the target drops the
    // partnership of the old one.
    const std::string again = until(*a, "im\\RegisterListDisplay", " csHandle=", 45000);
    EXPECT_TRUE(has(again, "'krb' csHandle=")) << again;
}

TEST_F(RegHosts, ATargetThatDoesNotServeRegistrationIsCountedAndTriedLater) {
    if (!up({"kra", "krb"})) GTEST_SKIP() << skipped_;
    start("kra", false, kKey);
    // The keys match, so the failed attempt comes from the missing registration procedure and not
    // from the partner proof.
    start("krb", NoRegistration, kKey);
    auto a = console("kra");
    a->ok("im\\TSAdd \"krb\"");
    const std::string tried = until(*a, "im\\RegisterListDisplay", " attempts=1", 15000);
    EXPECT_TRUE(has(tried, "'krb' attempts=1")) << tried;
    // The registration thread looks every 5 seconds; the target is not tried
    // again within 30.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const std::string later = a->ok("im\\RegisterListDisplay");
    // The line end belongs to the search: without it, a count of 10 to 19 would match as well.
    EXPECT_TRUE(has(later, " attempts=1\n")) << later;

    // The list's own errors.
    struct Case {
        std::string line;
        const char* shown;
    };
    // "KRB" must collide with the "krb" added above, so names in the list are expected to match
    // regardless of case.
    const Case cases[] = {
        {"im\\TSAdd \"KRB\"", "is already in the list of target servers"},
        {"im\\TSDelete \"nosuch\"", "is not in the list of target servers"},
    };
    for (const Case& c : cases) {
        const std::string out = a->type(c.line);
        EXPECT_TRUE(has(out, "Error thrown: ")) << c.line << "\n" << out;
        EXPECT_TRUE(has(out, c.shown)) << c.line << "\n" << out;
    }
    a->ok("im\\TSDelete \"krb\"");
    EXPECT_TRUE(has(a->ok("im\\TSListDisplay"), "<There are no TS's in TSList>"));
}

TEST_F(RegHosts, OnlyPartnersWithTheInstallationsKeyOpenSessions) {
    if (!up({"kra", "krb", "krc"})) GTEST_SKIP() << skipped_;
    // krb runs the accepting build, so a refusal of krc comes from the key alone.
    start("krb", true, kKey);
    start("krc", false, "another installation's key");
    auto watchB = watch("krb");
    auto b = console("krb");
    auto c = console("krc");
    c->ok("im\\TSAdd \"krb\"");
    EXPECT_TRUE(has(until(*c, "im\\RegisterListDisplay", " attempts=1", 15000), "'krb' attempts=1"));
    EXPECT_TRUE(watchB->waitFor("the partner krc gave no valid partner proof", 5000)) << watchB->text();

    // Without any key the proof is missing.
    c.reset();
    stop("krc", SIGTERM);
    // krc keeps its root and thus its target list, so it tries krb again without a new TSAdd, and
    // its count is expected to start over at 1.
    start("krc", false, "");
    c = console("krc");
    EXPECT_TRUE(has(until(*c, "im\\RegisterListDisplay", " attempts=1", 15000), "'krb' attempts=1"));
    // One line for each run of krc: the wrong key, then no key. Another try by either run would
    // raise the count.
    EXPECT_EQ(watchB->count("the partner krc gave no valid partner proof"), 2u) << watchB->text();
    EXPECT_FALSE(has(b->ok("cs\\DumpSCList 0"), "ServerName:krc"));
}

TEST_F(RegHosts, WithoutAKeyOnlyThisMachineIsTrusted) {
    if (!up({"kra", "krb"})) GTEST_SKIP() << skipped_;
    start("kra", false, "");
    start("krb", true, "");
    auto watchB = watch("krb");
    auto a = console("kra");
    auto b = console("krb");
    a->ok("im\\TSAdd \"krb\"");
    EXPECT_TRUE(has(until(*a, "im\\RegisterListDisplay", " attempts=1", 15000), "'krb' attempts=1"));
    EXPECT_TRUE(watchB->waitFor("kra (" + hosts_.address("kra") + ") is not on this machine", 5000)) << watchB->text();
    // A server registers with itself.
    b->ok("im\\TSAdd \"krb\"");
    // Same build and still no key as when kra was refused; only the origin of the request differs.
    const std::string self = until(*b, "im\\RegisterListDisplay", " csHandle=", 15000);
    EXPECT_TRUE(has(self, "'krb' csHandle=")) << self;
}

TEST_F(RegHosts, ALostTargetIsRegisteredAgainOnceItIsBack) {
    if (!up({"kra", "krb"})) GTEST_SKIP() << skipped_;
    start("kra", false, kKey);
    start("krb", true, kKey);
    auto watchA = watch("kra");
    auto a = console("kra");
    a->ok("im\\TSAdd \"krb\"");
    ASSERT_TRUE(has(until(*a, "im\\RegisterListDisplay", " csHandle=", 15000), " csHandle="));

    // SIGKILL leaves krb no chance to sign off, so kra has to notice the broken connection itself.
    stop("krb", SIGKILL);
    EXPECT_TRUE(watchA->waitFor("Lost connection to krb", 10000)) << watchA->text();
    // The line end right after the name means that the entry shows neither a handle nor a count of
    // attempts.
    const std::string broken = until(*a, "im\\RegisterListDisplay", "'krb'\n", 10000);
    EXPECT_FALSE(has(broken, " csHandle=")) << broken;

    start("krb", true, kKey);
    // Leaves room for the 30 seconds a failed target may be left alone plus the 5 seconds between
    // two looks of the registration thread.
    const std::string back = until(*a, "im\\RegisterListDisplay", " csHandle=", 60000);
    EXPECT_TRUE(has(back, "'krb' csHandle=")) << back;
}

}  // namespace
