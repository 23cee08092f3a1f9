// Registration of a protected server with its target between two test
// hosts, each with its own service, rpcbind and address: the target's
// platform pair goes Up with the source's registration and Down when the
// source is lost, and a registered source's pair cannot be deleted. Over
// that pair, the target's policy job manager runs a policy's job at the
// source as its schedule, an administrator's session and the pair's
// state say.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/console.h"
#include "tests/support/run.h"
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
    void start(const std::string& host, const std::string& settings = "") {
        auto& svc = svcs_[host];
        if (!svc) {
            svc = std::make_unique<krtest::SvcProcess>();
            svc->prepare();
            // Each host has the ports to itself: the defaults, which its
            // partner expects.
            std::ofstream(svc->root_ + "/etc/QBSVC.INI")
                << "[NT File Store]\nActivateFilter=0\n[Console Interface]\nServiceName=" << svc->port_
                << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
                << settings;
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
    // An administrator's session (root's) in `host` to its own server,
    // making the steps of csuiclient's calls (bounded in time).
    krtest::Output admin(const std::string& host, std::vector<std::string> steps) {
        std::vector<std::string> command{"30"};
        for (const std::string& l : hosts_.launcher(host)) command.push_back(l);
        command.push_back(CS_UICLIENT);
        command.push_back("calls");
        command.push_back(host);
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svcs_[host]->root_});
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

// A number from a step's line "NAME 0x00000000 id N"; 0 when it failed.
uint32_t idOf(const std::string& out, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(name + " 0x00000000 id ([0-9]+)"))) return 0;
    return static_cast<uint32_t>(std::stoul(m[1].str()));
}

// Waits (bounded) until the screen has shown `part` n times.
bool shown(krtest::ScreenWatch& w, const std::string& part, size_t n, int timeoutMs) {
    for (int waited = 0; w.count(part) < n && waited < timeoutMs; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return w.count(part) >= n;
}

// The target's policy of the pair runs its job at the source: started by
// its schedule, expired when the schedule turns off, run now, cancelled
// by a disable, unscheduled with the pair Down and run again once the
// source is back; a job that ended is not restarted by the restart check
// once the source says it completed.
TEST_F(PsHosts, APolicysJobRunsAtItsSourceAsTheScheduleAndThePairSay) {
    if (!up({"kra", "krb"})) GTEST_SKIP() << skipped_;
    start("kra");
    start("krb", "[Job Services]\nMSBetweenRestartChecks=1000\n");
    auto jspm = watch("krb", "JSPM");
    auto jobs = watch("kra", "Execution Control - Job Control");
    auto b = console("krb");
    b->ok("DECLARE p : VOIDP");
    b->ok("p = cp\\MALLOC 400");
    ASSERT_FALSE(has(b->ok("ps\\PPCreate \"kra\" p"), "Error"));
    auto a = console("kra");
    a->ok("im\\TSAdd \"krb\"");
    const std::string listed = until(*b, "ps\\PPDisplayAll", "name='kra', state=Up", 40000);
    ASSERT_TRUE(has(listed, "ID=2, name='kra', state=Up")) << listed;

    // A 24x7 schedule and a policy of the pair, through the session.
    const krtest::Output made = admin("krb", {"schedcreate"});
    const uint32_t sched = idOf(made.out, "schedcreate");
    ASSERT_NE(sched, 0u) << made.out << made.err;
    const krtest::Output created = admin("krb", {"policytest", "road", "2", std::to_string(sched), "600"});
    const uint32_t id = idOf(created.out, "policytest");
    ASSERT_NE(id, 0u) << created.out << created.err;
    const std::string ids = std::to_string(id), scheds = std::to_string(sched);
    const std::string running = "Running  " + ids + " 'road', Sched " + scheds + ", Job ";
    const std::string idle = std::string(8, ' ') + " " + ids + " 'road', Sched " + scheds + "\n";
    EXPECT_TRUE(jspm->waitFor("Scheduled Policy 'road' (id=" + ids + "), SchedID " + scheds + ", PPid 2", 10000))
        << jspm->text();
    EXPECT_TRUE(shown(*jspm, "'road' JobID is", 1, 10000)) << jspm->text();
    EXPECT_TRUE(shown(*jobs, "Entering __ecjftstTestThread", 1, 10000)) << jobs->text();
    EXPECT_TRUE(has(until(*b, "jspm\\PolicyListDisplay", running, 5000), "on 'kra'"));

    // The schedule off: the next pass expires the job at the source.
    const krtest::Output off = admin("krb", {"schedmodify", scheds, "off"});
    EXPECT_TRUE(has(off.out, "schedmodify 0x00000000\n")) << off.out << off.err;
    EXPECT_TRUE(jspm->waitFor("Expiring: Job 'road'", 10000)) << jspm->text();
    EXPECT_TRUE(jobs->waitFor("Test Job - expired", 10000)) << jobs->text();
    EXPECT_TRUE(has(until(*b, "jspm\\PolicyListDisplay", idle, 10000), idle));

    // Run now, then a disable cancels it.
    const krtest::Output now = admin("krb", {"runnow", ids});
    EXPECT_TRUE(has(now.out, "runnow 0x00000000\n")) << now.out << now.err;
    EXPECT_TRUE(jspm->waitFor("Ran now: job 'road' for 'kra'", 10000)) << jspm->text();
    EXPECT_TRUE(shown(*jspm, "'road' JobID is", 2, 10000)) << jspm->text();
    EXPECT_TRUE(has(until(*b, "jspm\\PolicyListDisplay", running, 5000), running));
    const krtest::Output disabled = admin("krb", {"policyenable", ids, "0"});
    EXPECT_TRUE(has(disabled.out, "policyenable 0x00000000\n")) << disabled.out << disabled.err;
    EXPECT_TRUE(jspm->waitFor("JobCancelThread calling KRecjcJobCancel for Policy " + ids, 10000)) << jspm->text();
    EXPECT_TRUE(jobs->waitFor("Test Job - canceled", 10000)) << jobs->text();
    EXPECT_TRUE(has(until(*b, "jspm\\PolicyListDisplay", idle, 10000), idle));

    // Enabled with its schedule on: it runs again.
    // (The session's event lines may come between the steps' lines.)
    const krtest::Output again = admin("krb", {"schedmodify", scheds, "on", "policyenable", ids, "1"});
    EXPECT_TRUE(std::regex_search(again.out, std::regex("(^|\n)schedmodify 0x00000000\n(event [0-9]+\n)*"
                                                        "policyenable 0x00000000\n")))
        << again.out << again.err;
    EXPECT_TRUE(shown(*jspm, "'road' JobID is", 3, 10000)) << jspm->text();

    // A short job that ended at the source while its schedule is on: the
    // restart check (every pass here) asks the source how it ended, which
    // answers Completed, and it is not started again.
    const krtest::Output brief = admin("krb", {"policytest", "brief", "2", scheds, "1"});
    ASSERT_NE(idOf(brief.out, "policytest"), 0u) << brief.out << brief.err;
    ASSERT_TRUE(jspm->waitFor("'brief' JobID is ", 10000)) << jspm->text();
    std::smatch job;
    ASSERT_TRUE(std::regex_search(jspm->text(), job, std::regex("'brief' JobID is ([0-9a-f-]+)")));
    EXPECT_TRUE(jspm->waitFor("NotifyRestartCheck - KRtiJobLookup " + job[1].str() + " returned state 12", 20000))
        << jspm->text();
    EXPECT_FALSE(has(jspm->text(), "Hey! Job 'brief'")) << jspm->text();
    EXPECT_EQ(jspm->count("'brief' JobID is"), 1u);

    // The source lost: its pair Down, the policy unscheduled; back, it is
    // scheduled and its job runs again. The source's list of targets is
    // committed first, or the kill would undo the registration.
    // (The cancel that the unscheduling makes calls the dead source: the
    // target must live on, its console answering.)
    EXPECT_FALSE(has(a->ok("ds\\Protect 1", 20000), "Error"));
    a->ok("ds\\Protect 0");
    a.reset();
    jobs.reset();
    svcs_["kra"]->stop(SIGKILL);
    EXPECT_TRUE(jspm->waitFor("Entering jspmPolicyUnsched for PolicyId=" + ids, 20000)) << jspm->text();
    EXPECT_TRUE(has(until(*b, "ps\\PPDisplayAll", "name='kra', state=Down", 20000), "name='kra', state=Down"));
    start("kra");
    EXPECT_TRUE(has(until(*b, "ps\\PPDisplayAll", "name='kra', state=Up", 30000), "name='kra', state=Up"));
    EXPECT_TRUE(shown(*jspm, "Scheduled Policy 'road'", 2, 10000)) << jspm->text();
    EXPECT_TRUE(shown(*jspm, "'road' JobID is", 4, 10000)) << jspm->text();
    EXPECT_TRUE(has(until(*b, "jspm\\PolicyListDisplay", running, 5000), "on 'kra'"));
}

}  // namespace
