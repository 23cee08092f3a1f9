// The object workbench on a real pair: objbench (driven by obdrive, as
// root in the target's host) shows the target's pair with the source and
// follows its job and its state live, without a refresh, while the test
// runs the job, unschedules it and stops the source's service; the
// source's own account, stored as the workbench's "Default", logs it on.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/support/shell.h"

namespace {

using e2e::within;

class ObjbenchPair : public e2e::PairTest {
protected:
    // The run's pictures, copied for review when KR_REVIEW_DIR names a folder.
    static void keepPictures(const std::string& review) {
        const char* keep = std::getenv("KR_REVIEW_DIR");
        if (!keep) return;
        for (const auto& entry : std::filesystem::directory_iterator(review))
            std::filesystem::copy_file(entry.path(), std::string(keep) + "/objbench-e2e-" + entry.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
    }
    // obdrive in the target's host with a profile of its own; bounded.
    krtest::Shell drive(const std::vector<std::string>& steps) {
        const std::string user = pair_->dir() + "/wbuser";
        std::filesystem::create_directories(user + "/run");
        std::filesystem::permissions(user + "/run", std::filesystem::perms::owner_all);
        std::string command = "timeout 600 " + krtest::shellQuoted(KR_HOST_SCRIPT) + " exec " +
                              krtest::shellQuoted(pair_->dir() + "/hosts") + " " + pair_->env("DST_HOST") +
                              " env KR_ROOT=" + krtest::shellQuoted(pair_->env("DST_ROOT")) +
                              " XDG_CONFIG_HOME=" + krtest::shellQuoted(user) +
                              " XDG_RUNTIME_DIR=" + krtest::shellQuoted(user + "/run") +
                              " QT_QPA_PLATFORM=offscreen " + krtest::shellQuoted(OB_DRIVE);
        for (const std::string& step : steps) command += " " + krtest::shellQuoted(step);
        return krtest::shell(command);
    }
    // The source host's own account (krhost.sh account).
    void sourceAccount() {
        const krtest::Shell made = krtest::shell(krtest::shellQuoted(KR_HOST_SCRIPT) + " account " +
                                                 krtest::shellQuoted(pair_->dir() + "/hosts") + " " +
                                                 pair_->env("SRC_HOST") + " " + kAccount + " " +
                                                 krtest::shellQuoted(kPassword));
        ASSERT_EQ(made.status, 0) << made.out;
    }
    // The workbench's "Default" account: the source's, with `password`.
    void storeDefault(const std::string& password) {
        const char* krreg = std::getenv("KRREG");
        ASSERT_NE(krreg, nullptr);
        const std::vector<std::pair<std::string, std::string>> values{
            {"Username", kAccount}, {"Domain", pair_->env("SRC_HOST")}, {"Password", password}};
        for (const auto& [name, data] : values) {
            const krtest::Shell r = krtest::shell(
                "env XDG_CONFIG_HOME=" + krtest::shellQuoted(pair_->dir() + "/wbuser") + " " + krtest::shellQuoted(krreg) +
                " --user set " + krtest::shellQuoted("Software\\Korrind Systems\\OB\\Default") + " " + name + " sz " +
                krtest::shellQuoted(data));
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    static constexpr const char* kAccount = "krobuser";
    static constexpr const char* kPassword = "Kr-7pass#word";

    bool waitFile(const std::string& file) {
        return within(300, [&] { return std::filesystem::exists(file); }, 100);
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ObjbenchPair, TheTargetsWindowFollowsThePairAndItsJobLive) {
    pairUp("objbenche2e");
    if (!pairIsUp()) return;
    const uint32_t policy = pair_->protect("--schedule off");
    ASSERT_NE(policy, 0u);
    ASSERT_NO_FATAL_FAILURE(sourceAccount());
    ASSERT_NO_FATAL_FAILURE(storeDefault(kPassword));
    const std::string src = pair_->env("SRC_HOST"), dst = pair_->env("DST_HOST");
    const std::string dir = pair_->dir();
    const std::string shown = dir + "/shown", ran = dir + "/ran", opened = dir + "/opened",
                      unscheduled = dir + "/unscheduled", retitled = dir + "/retitled", stopped = dir + "/stopped";
    const std::string again = dir + "/again", ranAgain = dir + "/ranagain", closed = dir + "/closed",
                      settled = dir + "/settled";
    const std::string review = dir + "/review";
    std::filesystem::create_directories(review);
    auto run = std::async(std::launch::async, [&] {
        return drive({"list", dst + "," + src, "picture", "131", review + "/servers.png", "pick", dst, "command",
                      "32772", "waitrow", "1002", src, "select", "1002", src, "waittext", "1003", "Up: 2", "dump", "mark", shown,
                      "waitfile", ran, "waitrow", "1018", " protect ", "dump", "select", "1018", " protect ", "click", "1056",
                      "mark", opened, "waitfile", unscheduled, "activate", "Server: " + dst, "norow", "1018",
                      " protect ", "dump", "png", review + "/main.png", "mark", retitled, "waitfile", stopped,
                      "activate", "Server: " + dst, "select", "1002", src, "waittext", "1003", "Down: 3", "command", "32788", "preset", "140",
                      "1053", "1", "preset", "140", "1054", "1", "reply", "140", "1051", "C:\\replica\\", "1", "command",
                      "32778", "command", "32779", "command", "32780", "dump", "mark", again, "waitfile", ranAgain,
                      "activate", "Server: " + dst, "waitrow", "1018", " protect ", "select", "1018", " protect ",
                      "click", "1056", "close", "Job: protect", "close", "Server: " + dst, "mark", closed,
                      "waitfile", settled, "dump"});
    });
    ASSERT_TRUE(waitFile(shown));
    const std::string now = pair_->runNow(policy);
    std::ofstream(ran) << "x";
    ASSERT_TRUE(waitFile(opened)) << now;
    // The job's window has its status lines once the first notice came.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string unsched = pair_->unsched(policy);
    std::ofstream(unscheduled) << "x";
    ASSERT_TRUE(waitFile(retitled)) << unsched;
    ::kill(std::stoi(pair_->env("SRC_PID")), SIGTERM);
    std::ofstream(stopped) << "x";
    // The job runs again and its notices keep coming while its window and
    // the server's window are closed.
    ASSERT_TRUE(waitFile(again));
    const krtest::Shell restarted = pair_->restartSource();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    const std::string again2 = pair_->runNow(policy);
    std::ofstream(ranAgain) << "x";
    ASSERT_TRUE(waitFile(closed)) << again2;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pair_->unsched(policy);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::ofstream(settled) << "x";
    const krtest::Shell r = run.get();
    ASSERT_EQ(r.status, 0) << r.out;
    keepPictures(review);

    // "Target Servers" offered both; the target's window lists the source
    // as its pair, with its number and state.
    EXPECT_TRUE(has(r.out, "dialog Target Servers\n")) << r.out;
    EXPECT_TRUE(has(r.out, "child \"Server: " + dst + "\"\n")) << r.out;
    EXPECT_TRUE(has(r.out, "waitrow 1002 " + src + " found")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nctl 1006 static \"[0-9]+\"\nctl 1003 static \"Up: 2\"\n")))
        << r.out;
    // The run job came without a refresh; its window opened on it and was
    // retitled when it was unscheduled, which also took its line away.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("waitrow 1018  protect  found [0-9]+\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nitem 1018 \"(Running |Starting) protect \"( selected)?\n")))
        << r.out;
    EXPECT_TRUE(has(r.out, "norow 1018  protect  gone\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ctl 1070 static \"Dynamic Replication (2)\"\n")) << r.out;
    // The target lists the job, yet the window names the job's own ends.
    EXPECT_TRUE(has(r.out, "ctl 1059 static \"" + src + "\"\nctl 1060 static \"" + dst + "\"\n")) << r.out;
    EXPECT_TRUE(has(r.out, "child \"Job(x): protect\"\n")) << r.out;
    // The source's service stopped: the pair is down, live.
    EXPECT_TRUE(has(r.out, "waittext 1003 Down: 3 found\n")) << r.out;
    EXPECT_TRUE(has(r.out, "RPC Checksum: OK\n")) << r.out;
    EXPECT_TRUE(has(r.out, "DR State: Normal\n")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Open Scan\n")) << r.out;
    // Both windows closed while the job's notices came; the program went on.
    EXPECT_TRUE(has(r.out, "close Job: protect closed\nclose Server: " + dst + " closed\n")) << r.out;
    EXPECT_FALSE(has(r.out.substr(r.out.rfind("title objbench")), "child \"Server: ")) << r.out;
    EXPECT_FALSE(has(r.out.substr(r.out.rfind("title objbench")), "child \"Job: ")) << r.out;
    // A scan of the replica shows its first entry (or its end), then closes.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("command 32778 ran\nmsgbox [^\n]+\ncommand 32779 ran\n"
                                                    "command 32780 ran\n")))
        << r.out;
    // With an account stored, the job's window read the job's status lines
    // (none left once the job ended), not the want of credentials.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nctl 1057 static \"(?!Waiting for status update|No credentials are stored)[^\"\n]*")))
        << r.out;
    EXPECT_FALSE(has(r.out, "No credentials are stored for the server")) << r.out;

    // Picking the source logs on with the stored account, no question
    // asked; with a wrong stored password the source's refusal shows, the
    // engineer is asked, and cancelling brings the choice back.
    struct Case {
        std::string password;
        bool logsOn;
    };
    for (const Case& c : {Case{kPassword, true}, Case{"Kr-7pass#worD", false}}) {
        ASSERT_NO_FATAL_FAILURE(storeDefault(c.password));
        const krtest::Shell p = drive({"pick", src, "noaccount", "command", "32772", "dump"});
        ASSERT_EQ(p.status, 0) << p.out;
        const std::string asked = "dialog Specify account for server '" + src + "'\n";
        EXPECT_EQ(has(p.out, "child \"Server: " + src + "\"\n"), c.logsOn) << p.out;
        EXPECT_EQ(has(p.out, asked), !c.logsOn) << p.out;
        if (c.logsOn) continue;
        const size_t refused = p.out.find("msgbox none \"objbench\" Server '" + src +
                                          "': The user name or password is incorrect -> OK\n" + asked);
        ASSERT_NE(refused, std::string::npos) << p.out;
        EXPECT_NE(p.out.find("dialog Target Servers\n", refused), std::string::npos) << p.out;
    }
}

// A source taken on from the target's window, with no pair made before:
// New Source connects to it and makes the pair with its drive mappings; a
// policy made through the policy dialogs replicates a file written on the
// source; the alerts and job logs show it; Delete Source waits for the
// source to unregister and the pair is gone from both servers.
TEST_F(ObjbenchPair, ASourceIsTakenOnReplicatedAndLetGo) {
    pairUp("objbenchsrc");
    if (!pairIsUp()) return;
    ASSERT_NO_FATAL_FAILURE(sourceAccount());
    ASSERT_NO_FATAL_FAILURE(storeDefault(kPassword));
    const std::string src = pair_->env("SRC_HOST"), dst = pair_->env("DST_HOST");
    const std::string dir = pair_->dir();
    const std::string paired = dir + "/paired", seen = dir + "/seen", made = dir + "/made", listed = dir + "/listed",
                      running = dir + "/running", replicated = dir + "/replicated", disabled = dir + "/disabled",
                      stopped = dir + "/stopped";
    const std::string review = dir + "/review";
    std::filesystem::create_directories(review);
    auto run = std::async(std::launch::async, [&] {
        return drive({"list", dst + "," + src, "pick", dst, "command", "32772", "command", "32794", "window",
                      "Source Server", "dump", "select", "1076", "  " + src, "press", "1175", "dump", "press", "1",
                      "window", "Drive mappings", "dump", "png", "active", review + "/mappings.png", "select", "1076",
                      "C:", "set", "1125", "C:\\replica", "press", "1078", "press", "1", "waitrow", "1002", src,
                      "select", "1002", src, "waittext", "1003", "Up: 2", "dump", "mark", paired, "waitfile", seen,
                      "reply", "134", "1025", "IS C:\\prot\\*", "1", "click", "1008", "press", "1026", "set", "1034",
                      "wb1", "press", "1", "set", "1178", "1", "press", "1", "press", "1074", "press", "1", "dump",
                      "policy", "png", "active", review + "/policies.png", "mark", made, "waitfile", listed, "press",
                      "1019", "waitrow", "1018", " wb1 ", "mark", running, "waitfile", replicated, "press", "1072",
                      "dump", "mark", disabled, "waitfile", stopped, "press", "2", "command", "32785", "window",
                      "Alerts", "dump", "press", "2", "command", "32782", "window", "Job Logs", "dump", "press", "2",
                      "answer", "OK", "command", "32781", "window", "Source Server", "select", "1076", src,
                      "press", "1", "window", "Waiting for source to unregister with destination", "dump",
                      "waitclose", "norow", "1002", src, "dump"});
    });
    auto fail = [&] {
        std::ofstream(seen) << "x";
        std::ofstream(listed) << "x";
        std::ofstream(replicated) << "x";
        std::ofstream(stopped) << "x";
        return run.get().out;
    };
    // The pair is the target's, and the source sends to the target.
    if (!waitFile(paired)) FAIL() << fail();
    const std::string pairs = admin("ppenum");
    const std::string dests = pair_->admin("src", "dests").out;
    std::ofstream(seen) << "x";
    std::smatch m;
    EXPECT_TRUE(std::regex_search(pairs, m, std::regex("\npair ([0-9]+) source " + src + " state 2 mappings "))) << pairs;
    const std::string pp = m.empty() ? "0" : m[1].str();
    EXPECT_TRUE(has(dests, "[" + dst + "]")) << dests;
    // The policy made in the dialogs is the server's, of job type 2.
    if (!waitFile(made)) FAIL() << fail();
    const std::string policies = admin("policyenum " + pp) + "\n";
    std::ofstream(listed) << "x";
    EXPECT_TRUE(std::regex_search(policies, m, std::regex("\npolicy ([0-9]+) wb1 pair " + pp +
                                                          " rules [1-9][0-9]* type 2 flags 0\n")))
        << policies;
    const uint32_t policy = m.empty() ? 0 : static_cast<uint32_t>(std::stoul(m[1].str()));
    // Run Now: a file written on the source reaches the replica as it is.
    if (!waitFile(running)) FAIL() << fail();
    const std::string bytes = "objbench replicated " + dir + "\n";
    std::ofstream(prot_ + "/wb.txt") << bytes;
    const std::string copy = dir + "/dst/replica/prot/wb.txt";
    const bool arrived = within(120, [&] { return e2e::readAll(copy) == bytes; }, 200);
    std::ofstream(replicated) << "x";
    EXPECT_TRUE(arrived) << e2e::readAll(copy);
    // Disabled in the dialog is disabled on the server; the job is then
    // stopped so that its log is complete and the pair can go.
    if (!waitFile(disabled)) FAIL() << fail();
    const std::string after = admin("policyenum " + pp) + "\n";
    EXPECT_TRUE(std::regex_search(after, std::regex("\npolicy [0-9]+ wb1 pair [0-9]+ rules [0-9]+ type 2 flags 1\n")))
        << after;
    if (policy != 0) pair_->unsched(policy);
    EXPECT_TRUE(noActiveJob(*pair_->dst)) << activeJobs(*pair_->dst);
    std::ofstream(stopped) << "x";
    const krtest::Shell r = run.get();
    ASSERT_EQ(r.status, 0) << r.out;
    keepPictures(review);
    // The choice of source, connected on request with the stored account.
    EXPECT_TRUE(has(r.out, "item 1076 \"  " + src + "\"")) << r.out;
    EXPECT_TRUE(has(r.out, "Server is connected")) << r.out;
    // A new pair's mappings: the drives by the default prefix, and the
    // registry.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("item 1076 \"C: --> [^\"\n]+\\\\" + src + "\\\\C\"")))
        << r.out;
    EXPECT_TRUE(has(r.out, "item 1076 \"Registry --> ")) << r.out;
    EXPECT_TRUE(has(r.out, "waittext 1003 Up: 2 found\n")) << r.out;
    const size_t listedAt = r.out.find("item 1013 \"wb1\" selected\n");
    ASSERT_NE(listedAt, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ctl 1071 static \"Enabled\"\n", listedAt), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\npolicy [0-9]+ Enabled type 2\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("waitrow 1018  wb1  found [0-9]+\n"))) << r.out;
    EXPECT_TRUE(has(r.out, "ctl 1071 static \"Disabled\"\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("dialog \"Alerts\" 151\nctl 1084 static \"[^\n]*\"\n"
                                                    "ctl 1094 list \"\"\nitem 1094 \"[A-Z][a-z]+day, [^\"\n]+\"\n"
                                                    "item 1094 \"[0-9:]+ [^\n]+\"")))
        << r.out;
    const size_t logs = r.out.find("dialog \"Job Logs\" 148\n");
    ASSERT_NE(logs, std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out.substr(logs), std::regex("\nitem 1018 \"[^\"\n]*wb1\""))) << r.out;
    // The source let go: the wait ended by the source's own notice.
    EXPECT_TRUE(has(r.out, "dialog \"Waiting for source to unregister with destination\" 170\n")) << r.out;
    EXPECT_TRUE(has(r.out, "waitclose accepted\n")) << r.out;
    EXPECT_TRUE(has(r.out, "norow 1002 " + src + " gone\n")) << r.out;
    // No failure shown; the schedule may have started the job before Run
    // Now asked, which then says so.
    EXPECT_FALSE(has(std::regex_replace(r.out, std::regex("msgbox none \"objbench\" The job of the policy wb1 is "
                                                          "running already -> OK\n"),
                                        ""),
                     "msgbox none"))
        << r.out;
    const std::string gone = admin("ppenum");
    EXPECT_TRUE(has(gone, "ppenum 0x00000000 count ")) << gone;
    EXPECT_FALSE(has(gone, " " + src + " ")) << gone;
    const std::string left = pair_->admin("src", "dests").out;
    EXPECT_TRUE(has(left, "dests 0x00000000 count ")) << left;
    EXPECT_FALSE(has(left, dst)) << left;
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
