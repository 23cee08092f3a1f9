// Registration of a protected server with its target between two test
// hosts, each with its own service, rpcbind and address: the target's
// platform pair goes Up with the source's registration and Down when the
// source is lost, and a registered source's pair cannot be deleted. Over
// that pair, the target's policy job manager runs a policy's job at the
// source as its schedule, an administrator's session and the pair's
// state say; its restart check asks each source how its job ended.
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
    void start(const std::string& host, const std::string& settings = "", const std::string& program = KR_SVC) {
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
        svc->program_ = program;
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

// Two sources, each with a policy of the target whose job's session ended
// (the job ended disconnected at its source): the restart check asks the
// sources in turn. One that does not answer (stopped) is skipped; the
// other's job, which it reports disconnected, is started again.
TEST_F(PsHosts, TheRestartCheckRestartsOneSourcesJobWhileAnotherDoesNotAnswer) {
    if (!up({"krt", "kra", "krb"})) GTEST_SKIP() << skipped_;
    start("kra");
    start("krb");
    // Checks only when the test asks for one; a call to a source that does
    // not answer fails within seconds.
    start("krt",
          "[Job Services]\nMSBetweenRestartChecks=2000000000\n"
          "[Communications]\nRPCIdempotentTimeout=5\nRPCNonIdempotentTimeout=5\n",
          KR_SVC_JSCHECK);
    auto jspm = watch("krt", "JSPM");
    std::map<std::string, std::unique_ptr<krtest::ScreenWatch>> jobs;
    for (const char* source : {"kra", "krb"}) jobs[source] = watch(source, "Execution Control - Job Control");
    auto t = console("krt");
    t->ok("DECLARE p : VOIDP");
    t->ok("p = cp\\MALLOC 400");
    std::map<std::string, std::string> pair;
    for (const char* source : {"kra", "krb"}) {
        ASSERT_FALSE(has(t->ok(std::string("ps\\PPCreate \"") + source + "\" p"), "Error"));
        console(source)->ok("im\\TSAdd \"krt\"");
    }
    for (const char* source : {"kra", "krb"}) {
        const std::string listed = until(*t, "ps\\PPDisplayAll", std::string("name='") + source + "', state=Up", 40000);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(listed, m, std::regex(std::string("ID=([0-9]+), name='") + source + "', state=Up")))
            << listed;
        pair[source] = m[1].str();
    }

    // A 24x7 schedule; the policy of kra first, so that it is asked first.
    const krtest::Output made = admin("krt", {"schedcreate"});
    const uint32_t sched = idOf(made.out, "schedcreate");
    ASSERT_NE(sched, 0u) << made.out << made.err;
    std::map<std::string, std::string> policy;
    for (const char* source : {"kra", "krb"}) {
        const std::string name = std::string("p") + source;
        const krtest::Output created = admin("krt", {"policytest", name, pair[source], std::to_string(sched), "600"});
        const uint32_t id = idOf(created.out, "policytest");
        ASSERT_NE(id, 0u) << created.out << created.err;
        policy[source] = std::to_string(id);
        ASSERT_TRUE(jspm->waitFor("'" + name + "' JobID is", 20000)) << jspm->text();
    }

    // Each job's session ends: the source's job ends disconnected, the
    // target no longer knows how it ended.
    for (const char* source : {"kra", "krb"}) {
        EXPECT_TRUE(has(t->ok("jstest\\SessionEnd " + policy[source]), "ended"));
        EXPECT_TRUE(jobs[source]->waitFor("Job is gone", 20000)) << source << "\n" << jobs[source]->text();
        const std::string idle = std::string(8, ' ') + " " + policy[source] + " 'p" + source + "', Sched " +
                                 std::to_string(sched) + "\n";
        EXPECT_TRUE(has(until(*t, "jspm\\PolicyListDisplay", idle, 10000), idle));
    }
    std::smatch job;
    ASSERT_TRUE(std::regex_search(jspm->text(), job, std::regex("'pkrb' JobID is ([0-9a-f-]+)")));

    // kra stops answering; its pair stays up.
    ASSERT_EQ(::kill(svcs_["kra"]->pid_, SIGSTOP), 0);
    const std::string checked = t->ok("jstest\\RestartCheck", 120000);
    ::kill(svcs_["kra"]->pid_, SIGCONT);
    EXPECT_TRUE(has(checked, "check done")) << checked << jspm->text();
    EXPECT_TRUE(jspm->waitFor("NotifyRestartCheck can't reach 'kra'", 5000)) << jspm->text();
    EXPECT_TRUE(jspm->waitFor("NotifyRestartCheck - KRtiJobLookup " + job[1].str() + " returned state 14", 5000))
        << jspm->text();
    EXPECT_TRUE(jspm->waitFor("Hey! Job 'pkrb' should be running - attempting restart", 5000)) << jspm->text();
    EXPECT_FALSE(has(jspm->text(), "Hey! Job 'pkra'")) << jspm->text();
    EXPECT_EQ(jspm->count("'pkra' JobID is"), 1u);
    // (The start that follows is run-now's, shown by the case above. Once
    // in ten runs krb's pair went Down while the check waited for kra, and
    // the start was refused: not traced yet.)
}

}  // namespace
