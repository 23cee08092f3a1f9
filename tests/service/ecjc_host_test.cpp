// Job control between two test hosts: a server program (ecjc_host_server)
// in each, with its own root, rpcbind and address, and the fixture row of
// job functions. "kra" is every job's source; "krb" starts them as the
// target's job services will and holds their destination halves. The
// procedures between the halves travel over the session krb opened.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/hostpair.h"

namespace {

constexpr char kSettings[] =
    "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=3\n"
    "[Execution Control]\nMaximumJobRestartAttempts=2\n"
    "[Dataset Manager]\nGarbageCollectionFrequency=20\nMaximumTimeBetweenTransactions=100\n"
    "MinimumAgeBeforePurge=200\n";

// The server program of one host.
class Server : public krtest::HostServer {
public:
    Server(krtest::TestHosts& hosts, const std::string& host, const std::string& partnerAddress)
        : HostServer(hosts, host, partnerAddress, {ECJC_HOST_SERVER, "ecjc", kSettings}) {}
    // The number J of "job J".
    std::string start(const std::string& args) {
        const std::string answer = ask("start " + args);
        EXPECT_EQ(answer.rfind("job ", 0), 0u) << answer << err();
        return answer.size() > 4 ? answer.substr(4) : "0";
    }
    // The job-control screen's log, written out first while the server runs.
    std::string screen(bool running = true) {
        if (running) {
            EXPECT_EQ(ask("logflush"), "ok");
        }
        return log("ecjc");
    }
};

class JobControlHosts : public krtest::HostPairTest<Server> {
protected:
    void SetUp() override {
        HostPairTest::SetUp();
        if (!pairReady()) return;
        for (Server* s : {a_, b_}) {
            for (const char* row : {"startfails 0", "deststartfails 0", "destpaused 0", "cancelkeeps 0",
                                    "checkexpire 2", "destexpirefails 0", "changerestarts 0", "cancelsleep 0"})
                ASSERT_EQ(s->ask(std::string("row ") + row), "ok");
            s->ask("calls");
        }
    }
    // Both halves of job J have gone.
    static void gone(const std::string& j) {
        EXPECT_EQ(a_->until("state " + j + " 1", "none"), "none");
        EXPECT_EQ(b_->until("state " + j + " 0", "none"), "none");
    }
    // Asks for the state of a half until it holds `part` (bounded).
    static std::string stateWith(Server* s, const std::string& j, int role, const std::string& part) {
        std::string answer;
        for (int i = 0; i < 300; ++i) {
            answer = s->ask("state " + j + " " + std::to_string(role));
            if (answer.find(part) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return answer;
    }
    // When the fixture's call `name` was made (waiting for it, bounded).
    static uint64_t callTime(Server* s, const std::string& name) {
        uint64_t at = 0;
        for (int i = 0; i < 200 && !at; ++i) {
            const std::string answer = s->ask("calltime " + name);
            at = answer.size() > 9 ? std::stoull(answer.substr(9)) : 0;
            if (!at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return at;
    }
    static std::string stateOf(Server* s, const std::string& j, int role) {
        std::istringstream words(s->ask("state " + j + " " + std::to_string(role)));
        std::string word, state;
        words >> word >> state;
        return word == "state" ? state : word;
    }
    static void restart(Server* s) { ASSERT_EQ(s->restart(), "ready") << s->err(); }
};

// The source stays Starting until its start is confirmed; the
// destination enters Running (or Paused) and writes its history then.
// Completion runs the destination's Complete first, and both halves end
// Completed.
TEST_F(JobControlHosts, StartConfirmAndCompletion) {
    ASSERT_EQ(b_->ask("delay 2 0 2"), "ok");  // before __ecjcDestJobStartConfirm
    b_->send("start 101");
    // The source's record while its start waits for the confirmation.
    const std::string seen = stateWith(a_, "0", 1, "state 1 inst 1 ");
    const std::string j = seen.substr(seen.rfind(' ') + 1);
    const std::string early = a_->ask("history " + j + " 1");
    const std::string answer = b_->next(20000);
    ASSERT_EQ(seen.rfind("state 1 inst 1 ", 0), 0u) << seen;
    EXPECT_EQ(early, "history none 0");  // written at the end of the start
    EXPECT_EQ(answer, "job " + j);
    EXPECT_EQ(stateOf(a_, j, 1), "1");
    EXPECT_EQ(stateOf(b_, j, 0), "2");
    EXPECT_EQ(a_->ask("history " + j + " 1"), "history 2 1");  // Starting, shown as Running
    EXPECT_EQ(b_->ask("history " + j + " 0"), "history 2 1");

    ASSERT_EQ(a_->ask("complete " + j), "ok");
    const uint64_t dest = callTime(b_, "Complete " + j + "-Dest"), source = callTime(a_, "Complete " + j + "-Src");
    EXPECT_NE(dest, 0u);
    EXPECT_LT(dest, source);
    gone(j);
    EXPECT_EQ(a_->ask("history " + j + " 1"), "history 12 1");
    EXPECT_EQ(b_->ask("history " + j + " 0"), "history 12 1");

    ASSERT_EQ(b_->ask("row destpaused 1"), "ok");
    const std::string paused = b_->start("102");
    EXPECT_EQ(stateOf(b_, paused, 0), "11");
    EXPECT_EQ(a_->ask("cancel " + paused + " 1"), "ok");
    gone(paused);
}

// A second start of the same policy to the same destination is refused;
// the running job stays as it was.
TEST_F(JobControlHosts, ASecondJobOfAPolicyIsRefused) {
    const std::string j = b_->start("103");
    EXPECT_EQ(b_->ask("start 103"), "failed 9024213b");
    EXPECT_EQ(stateOf(a_, j, 1), "1");
    EXPECT_EQ(stateOf(b_, j, 0), "2");
    EXPECT_EQ(a_->ask("jobs"), "jobs 1 workers 0");
    EXPECT_EQ(b_->ask("cancel " + j + " 0"), "ok");
    gone(j);
}

// A destination start slower than the call's time-out: the source records
// 0x90242148 and both halves end through the lost session.
TEST_F(JobControlHosts, ADestinationStartThatTimesOutEndsBothHalves) {
    const std::string before = a_->ask("status 0 0 90242148");
    ASSERT_EQ(b_->ask("delay 1 0 6"), "ok");  // before __ecjcDestJobStart, over the 3 s time-out
    EXPECT_EQ(b_->ask("start 104"), "failed 90200e29");
    EXPECT_EQ(a_->until("status 0 0 90242148", "status 1"), "status 1") << before;
    EXPECT_EQ(a_->until("jobs", "jobs 0 workers 0"), "jobs 0 workers 0");
    EXPECT_EQ(b_->until("jobs", "jobs 0 workers 0", 20000), "jobs 0 workers 0");
}

// A cancel given at the destination goes to the source, which cancels the
// destination first; a second cancel finds the destination done.
TEST_F(JobControlHosts, CancelAtTheDestination) {
    const std::string j = b_->start("105");
    ASSERT_EQ(a_->ask("row cancelkeeps 1"), "ok");
    ASSERT_EQ(b_->ask("cancel " + j + " 0"), "ok");
    EXPECT_EQ(a_->until("state " + j + " 1", "state 3 inst 1 deleted 0 disc 0 recid " + j + " nsecs 0 job " + j),
              "state 3 inst 1 deleted 0 disc 0 recid " + j + " nsecs 0 job " + j);  // Canceling, kept
    EXPECT_EQ(b_->until("history " + j + " 0", "history 4 1"), "history 4 1");
    const uint64_t dest = callTime(b_, "Cancel " + j + "-Dest"), source = callTime(a_, "Cancel " + j + "-Src");
    EXPECT_NE(dest, 0u);
    EXPECT_LT(dest, source);
    ASSERT_EQ(a_->ask("row cancelkeeps 0"), "ok");
    EXPECT_EQ(a_->ask("cancel " + j + " 1"), "ok");
    EXPECT_EQ(krtest::occurrences(a_->screen(), "ecjcJobCancel: dest has already canceled - " + j + "-Src"), 1u);
    EXPECT_EQ(a_->ask("history " + j + " 1"), "history 4 1");
    gone(j);
}

// A destination that cannot lock its half still answers the source's
// cancel, which then fails instead of waiting for ever.
TEST_F(JobControlHosts, ADestinationThatCannotLockItsHalfAnswers) {
    const std::string j = b_->start("106");
    ASSERT_EQ(b_->ask("end " + j + " 0 1000"), "ok");
    EXPECT_EQ(a_->ask("cancel " + j + " 1"), "failed 90242103");
    EXPECT_EQ(a_->ask("status " + j + " 1 90242149"), "status 1");
    EXPECT_EQ(a_->until("history " + j + " 1", "history 4 1"), "history 4 1");  // ended Canceled
    gone(j);
}

// A status set on the destination half travels to the source's server and
// lands in its log of the job, running or stored; the destination's server
// keeps no log of the job. Once the job has gone, a status of its
// destination half is dropped without a failure.
TEST_F(JobControlHosts, TheDestinationsStatusesAreLoggedAtTheSource) {
    const std::string j = b_->start("116");
    ASSERT_EQ(b_->ask("statusset " + j + " 0 9024210b"), "ok");  // stored
    ASSERT_EQ(b_->ask("statusset " + j + " 0 982e2402"), "ok");  // running
    const std::string stored = a_->ask("stored " + j + " 1");
    EXPECT_EQ(stored.rfind("stored 9024210b", 0), 0u) << stored;
    EXPECT_EQ(a_->ask("running " + j + " 1"), "running 982e2402");
    EXPECT_EQ(b_->ask("running " + j + " 0"), "running ");
    EXPECT_EQ(b_->ask("stored " + j + " 0").rfind("failed ", 0), 0u);

    EXPECT_EQ(a_->ask("cancel " + j + " 1"), "ok");
    gone(j);
    const std::string after = a_->ask("stored " + j + " 1");
    EXPECT_EQ(b_->ask("statusset " + j + " 0 9024210b"), "ok");
    EXPECT_EQ(a_->ask("stored " + j + " 1"), after);
}

// A job of this server to itself: its destination half has no history
// record and is not listed.
TEST_F(JobControlHosts, ALocalJobsDestinationHalfIsNotShown) {
    const std::string answer = a_->ask("startlocal 107");
    ASSERT_EQ(answer.rfind("job ", 0), 0u) << answer << a_->err();
    const std::string j = answer.substr(4);
    EXPECT_EQ(a_->ask("state " + j + " 0"), "state 2 inst 1 deleted 0 disc 0 recid 0 nsecs 0 job " + j);
    EXPECT_EQ(a_->ask("history " + j + " 0"), "history none 0");
    EXPECT_EQ(a_->ask("listed " + j + " 0"), "listed 0");
    EXPECT_EQ(a_->ask("listed " + j + " 1"), "listed 1");
    ASSERT_EQ(a_->ask("complete " + j), "ok");
    EXPECT_EQ(a_->until("jobs", "jobs 0 workers 0"), "jobs 0 workers 0");
}

// Expiry: a disconnected job expires only its source; a failing
// destination expiry leaves the source running and reports the error.
TEST_F(JobControlHosts, Expiry) {
    const std::string j = b_->start("108");
    ASSERT_EQ(b_->ask("row destexpirefails 0x902421f9"), "ok");
    EXPECT_EQ(a_->ask("expire " + j), "failed 902421f9");
    EXPECT_EQ(stateOf(a_, j, 1), "1");
    ASSERT_EQ(b_->ask("row destexpirefails 0"), "ok");
    EXPECT_EQ(b_->ask("rexpire " + j), "ok");  // the target's job services ask for it
    gone(j);
    EXPECT_EQ(a_->ask("history " + j + " 1"), "history 6 1");

    // A half whose partner is lost goes at its last release: the test
    // holds it, as a job type's thread would.
    const std::string k = b_->start("109");
    ASSERT_EQ(a_->ask("row cancelkeeps 1"), "ok");
    ASSERT_EQ(a_->ask("hold " + k + " 1"), "ok");
    a_->ask("calls");
    ASSERT_EQ(b_->ask("drop " + k), "ok");  // the target lets the session go
    EXPECT_EQ(a_->until("state " + k + " 1", "state 1 inst 1 deleted 0 disc 1 recid " + k + " nsecs 0 job " + k),
              "state 1 inst 1 deleted 0 disc 1 recid " + k + " nsecs 0 job " + k);
    b_->ask("calls");
    // The partner loss cancels the half from a thread of its own, which
    // may still be on its way once the record shows the loss.
    std::string calls = "calls ";
    for (int i = 0; i < 200 && calls.find("Cancel ") == std::string::npos; ++i) {
        const std::string more = a_->ask("calls").substr(6);
        calls += (more.empty() || calls == "calls " ? "" : ";") + more;
        if (calls.find("Cancel ") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(calls, "calls Cancel " + k + "-Src");
    EXPECT_EQ(a_->ask("expire " + k), "ok");
    EXPECT_EQ(a_->ask("calls"), "calls CheckExpire " + k + "-Src;Expire " + k + "-Src");
    // The expiry does not reach the target. Its own half's cancel after
    // the loss runs on a thread of its own too: under load it may come
    // after the calls were taken above.
    const std::string target = b_->ask("calls");
    EXPECT_TRUE(target == "calls " || target == "calls Cancel " + k + "-Dest") << target;
    ASSERT_EQ(a_->ask("release " + k + " 1"), "ok");
    gone(k);
}

// Restarts asked for by the destination count as error restarts: the
// third of MaximumJobRestartAttempts 2 fails and the job is cancelled.
TEST_F(JobControlHosts, RestartsAskedForByTheDestination) {
    const std::string j = b_->start("110");
    for (int n = 2; n <= 3; ++n) {
        ASSERT_EQ(b_->ask("restart " + j + " 0"), "ok");
        const std::string inst = " inst " + std::to_string(n) + " ";
        EXPECT_NE(stateWith(a_, j, 1, inst).find(inst), std::string::npos);
        EXPECT_NE(stateWith(b_, j, 0, "state 2" + inst).find("state 2" + inst), std::string::npos);
    }
    EXPECT_EQ(b_->ask("history " + j + " 0"), "history 2 1");  // written once
    ASSERT_EQ(b_->ask("restart " + j + " 0"), "ok");
    gone(j);
    EXPECT_EQ(a_->ask("history " + j + " 1"), "history 4 1");  // cancelled
    EXPECT_NE(a_->screen().find("__ecjcSrcRestartThread error: The job Policy 110 was restarted after errors 2 times"),
              std::string::npos);

    // Two requests in quick succession: one restart.
    const std::string k = b_->start("111");
    ASSERT_EQ(b_->ask("delay 6 1 2"), "ok");  // after __ecjcDestJobCancel: the restart takes a while
    ASSERT_EQ(b_->ask("restart " + k + " 0"), "ok");
    ASSERT_EQ(b_->ask("restart " + k + " 0"), "ok");
    EXPECT_NE(stateWith(b_, k, 0, "state 2 inst 2 ").find("state 2 inst 2 "), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(a_->ask("state " + k + " 1").find(" inst 2 "), std::string::npos);
    EXPECT_EQ(krtest::occurrences(a_->screen(), "KRecjcJobRestart_s noticed that job " + k + "-Src was already restarting; "
                                        "nothing to do"),
              1u);
    EXPECT_EQ(a_->ask("cancel " + k + " 1"), "ok");
    gone(k);

    // A request the destination makes once its new instance runs, while
    // the source still waits for the answer to its confirmation, is a new
    // one: the job restarts again.
    const std::string m = b_->start("117");
    ASSERT_EQ(b_->ask("delay 2 1 1"), "ok");  // the confirmation answered 1 s late
    ASSERT_EQ(b_->ask("restart " + m + " 0"), "ok");
    EXPECT_NE(stateWith(b_, m, 0, "state 2 inst 2 ").find("state 2 inst 2 "), std::string::npos);
    ASSERT_EQ(b_->ask("restart " + m + " 0"), "ok");
    EXPECT_NE(stateWith(b_, m, 0, "state 2 inst 3 ").find("state 2 inst 3 "), std::string::npos);
    EXPECT_NE(stateWith(a_, m, 1, " inst 3 ").find(" inst 3 "), std::string::npos) << a_->screen();
    EXPECT_EQ(a_->ask("cancel " + m + " 1"), "ok");
    gone(m);
}

// Parameter changes arriving together are applied once, with the latest;
// a change that a job type answers with TRUE restarts the job.
TEST_F(JobControlHosts, ParameterChanges) {
    const std::string j = b_->start("112");
    for (const char* n : {"10", "20", "30"}) ASSERT_EQ(b_->ask("change " + j + " " + n), "ok");
    a_->ask("calls");
    b_->ask("calls");
    EXPECT_EQ(stateWith(a_, j, 1, " nsecs 30 "), "state 1 inst 1 deleted 0 disc 0 recid " + j + " nsecs 30 job " + j);
    EXPECT_NE(b_->ask("state " + j + " 0").find("nsecs 30"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(a_->ask("calls"), "calls ParameterChange " + j + "-Src");
    EXPECT_EQ(b_->ask("calls"), "calls ParameterChange " + j + "-Dest");

    ASSERT_EQ(a_->ask("row changerestarts 1"), "ok");
    ASSERT_EQ(b_->ask("row changerestarts 1"), "ok");
    ASSERT_EQ(b_->ask("change " + j + " 40"), "ok");
    EXPECT_NE(stateWith(a_, j, 1, " inst 2 ").find(" nsecs 40 "), std::string::npos);
    EXPECT_NE(stateWith(b_, j, 0, "state 2 inst 2 ").find(" nsecs 40 "), std::string::npos);
    // Both halves restarted: the source's log holds the destination's too.
    EXPECT_EQ(a_->until("status " + j + " 1 90242156", "status 2"), "status 2");
    EXPECT_EQ(a_->ask("cancel " + j + " 1"), "ok");
    gone(j);
}

// A destination server killed under a running job: the source half ends
// Disconnected with 0x9024212F; the killed server's next start shows its
// half Crashed. A cancel under way when the session drops ends Canceled.
TEST_F(JobControlHosts, PartnerLoss) {
    const std::string j = b_->start("113");
    ASSERT_EQ(b_->ask("commit"), "ok");  // the destination's history is on disk
    b_->kill();
    EXPECT_EQ(a_->until("state " + j + " 1", "none"), "none");
    EXPECT_EQ(a_->ask("history " + j + " 1"), "history 14 1");
    EXPECT_EQ(a_->ask("status " + j + " 1 9024212f"), "status 1");
    restart(b_);
    EXPECT_EQ(b_->ask("history " + j + " 0"), "history 15 1");
    EXPECT_EQ(b_->ask("status 0 0 90242118"), "status 1");

    const std::string k = b_->start("114");
    ASSERT_EQ(b_->ask("row cancelsleep 3000"), "ok");  // the destination's cancel takes a while
    a_->send("cancel " + k + " 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    b_->kill();
    EXPECT_EQ(a_->next(20000), "ok");
    EXPECT_EQ(a_->until("history " + k + " 1", "history 4 1"), "history 4 1");
    EXPECT_EQ(a_->until("jobs", "jobs 0 workers 0"), "jobs 0 workers 0");
    restart(b_);
}

// A source server killed under a running job: the destination half ends
// Disconnected too, and with the source's job log out of reach the loss is
// the destination server's own status (0x9024212F, with its alert).
TEST_F(JobControlHosts, ASourceKilledIsTheDestinationsOwnStatus) {
    const std::string j = b_->start("116");
    const std::string before = b_->ask("status 0 0 9024212f");
    ASSERT_EQ(before.rfind("status ", 0), 0u) << before;
    a_->kill();
    EXPECT_EQ(b_->until("state " + j + " 0", "none"), "none");
    EXPECT_EQ(b_->ask("history " + j + " 0"), "history 14 1");
    EXPECT_EQ(b_->ask("status 0 0 9024212f"), "status " + std::to_string(std::stoi(before.substr(7)) + 1));
    restart(a_);
}

// The source's shut-down cancels each half once and ends with nothing
// left; the destination then ends through the lost partner.
TEST_F(JobControlHosts, ShutDownCancelsTheJob) {
    const std::string j = b_->start("115");
    EXPECT_EQ(a_->ask("quit", 30000), "bye");
    a_->wait();
    EXPECT_EQ(krtest::occurrences(a_->screen(false), "ecjcDeInitialize,  Canceling job " + j + "-Src"), 1u);
    EXPECT_EQ(b_->until("jobs", "jobs 0 workers 0", 20000), "jobs 0 workers 0");
    a_->launch();
    ASSERT_EQ(a_->next(30000), "ready") << a_->err();
}

}  // namespace
