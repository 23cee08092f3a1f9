// An administrator's configuration change survives a crash right after it
// was answered: krsvc in a test host is killed with SIGKILL as soon as the
// console (csuiclient, or a command typed on the service's command screen)
// has its success, and the next start shows the change. The record
// database's own interval is set far beyond the test, so only the commit
// the change itself was answered after can keep it. Also: while a job
// runs, the record database still commits within its interval.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;
using krtest::canonical;

constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";
constexpr char kHost[] = "kcc";

class ConfigCrash : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({kHost});
        if (!why.empty()) GTEST_SKIP() << why;
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher(kHost);
        data_ = svc_.root_ + "/prot";
        fs::create_directories(data_ + "/sub");
        std::ofstream(data_ + "/a.txt") << "a";
        volume_ = svc_.root_ + "/vold";
        fs::create_directories(volume_);
        kr::reg::Hive hive(svc_.root_ + "/registry");
        ASSERT_EQ(hive.setValue(std::u16string(kRootKey) + u"\\Volumes", u"D", kr::reg::Value::sz(kr::u16(volume_)),
                                true),
                  kr::reg::Status::Ok);
        fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, svc_.root_);
    }

    void TearDown() override {
        console_.reset();
        if (svc_.pid_ > 0) {
            EXPECT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
        }
        if (fake_ > 0) {
            ::kill(fake_, SIGTERM);
            ::waitpid(fake_, nullptr, 0);
        }
    }

    // The settings, with the record database's commit interval in ms.
    void settings(int commitIntervalMs) {
        std::ofstream(svc_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << svc_.port_ << "\nDefaultScreenLogFilename=svc.log\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << krtest::journalDiskSettings("") << "[Dataset Manager]\nMaximumTimeBetweenTransactions="
            << commitIntervalMs << "\n";
    }

    void start() {
        console_.reset();
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
        hosts_.inHost(kHost, [&] { console_ = std::make_unique<krtest::Console>(svc_.port_); });
        ASSERT_TRUE(console_ && console_->open());
    }
    void kill() {
        console_.reset();
        const int status = svc_.stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // An administrator's session (root's) in the host to its own server,
    // making csuiclient's steps (bounded in time).
    krtest::Output calls(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"60"};
        for (const std::string& l : hosts_.launcher(kHost)) command.push_back(l);
        command.push_back(CS_UICLIENT);
        command.push_back("calls");
        command.push_back(kHost);
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
    std::unique_ptr<krtest::Console> console_;
    pid_t fake_ = -1;
    std::string data_, volume_;
};

// One kind of change: made by csuiclient's steps or by a command typed on
// the command screen (`console`), answered with `answered` (a pattern; its
// groups become the values named in `captures`, which later steps give as
// "{name}"), then looked for after the kill and the restart.
struct Change {
    const char* kind;
    bool console;
    std::vector<std::string> steps;
    std::string answered;
    std::vector<std::string> captures;
    bool checkConsole;
    std::vector<std::string> check;
    std::string found;
};

std::string filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        for (size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
            text.replace(at, name.size() + 2, value);
    return text;
}

TEST_F(ConfigCrash, EachKindOfChangeIsThereAfterAKillRightAfterItsSuccess) {
    // Ten minutes between the record database's own commits.
    settings(600000);
    const std::string protectedPath = canonical(data_) + "\\*";
    const std::vector<Change> changes = {
        // A schedule no policy uses is the janitor's at the next start.
        {"schedule", false, {"schedcreate", "schedmodify", "sched", "off", "policytest", "holder", "1", "sched", "600"},
         "schedcreate 0x00000000 id ([0-9]+)[\\s\\S]*policytest 0x00000000 id ([0-9]+)", {"sched", "holder"},
         false, {"schedlookup", "{sched}"}, "schedlookup 0x00000000 id {sched} first 0"},
        {"policy change", false, {"policyenable", "{holder}", "0"}, "policyenable 0x00000000", {},
         true, {"ps\\PolicyDisplay {holder}"}, "Flags:0x1  Updated"},
        {"schedule change", false, {"schedmodify", "{sched}", "on"}, "schedmodify 0x00000000", {},
         false, {"schedlookup", "{sched}"}, "schedlookup 0x00000000 id {sched} first 1"},
        {"drive mapping", false, {"mappingsset", "1", "C", "D:\\replica"}, "mappingsset 0x00000000", {},
         false, {"mappingsget", "1", "C"}, "mappingsget 0x00000000 [D:\\replica]"},
        {"policy", false,
         {"schedcreate", "schedmodify", "sched", "off", "policycreate", "guarded", "1", "sched", "2", protectedPath},
         "policycreate 0x00000000 id ([0-9]+) rules ([0-9]+)", {"policy", "rules"},
         false, {"policyenum", "1"}, "policy {policy} guarded pair 1 rules {rules}"},
        {"rules", false, {"exclude", canonical(data_) + "\\sub", "rulesmodify", "{policy}", "{rules}", protectedPath},
         "rulesmodify 0x00000000 bytes ([0-9]+)", {"bytes"},
         false, {"ruleslookup", "{rules}"}, "ruleslookup 0x00000000 id {rules} bytes {bytes}"},
        {"pair", false, {"ppcreate", "kcc-source", "C", "D:\\fromsource"}, "ppcreate 0x00000000 id ([0-9]+)", {"pp"},
         true, {"ps\\PPDisplayAll"}, "ID={pp}, name='kcc-source'"},
        {"target server", false, {"destadd", "kcc-target"}, "destadd 0x00000000", {},
         false, {"dests"}, "[kcc-target]"},
        {"target server at the console", true, {"im\\TSAdd \"kcc-typed\""}, "", {},
         true, {"im\\TSListDisplay"}, "kcc-typed"},
        {"alert routing", false, {"alertconfigset", "0x403", "9", "ann@example.com"}, "alertconfigset 0x00000000", {},
         false, {"alertconfig", "0x403"}, "alertconfig 0x00000000 flags 0x00000009 mail [ann@example.com]"},
        {"rotation settings", false, {"rotationset", "5", "1"}, "rotationset 0x00000000", {},
         false, {"rotation"}, "rotation 0x00000000 daily 5 overwrite 0x00000001"},
    };
    std::map<std::string, std::string> values;
    // Each step's output, or the console's, on one text.
    auto run = [&](bool console, const std::vector<std::string>& steps) {
        std::vector<std::string> given;
        for (const std::string& s : steps) given.push_back(filled(s, values));
        if (console) return console_->ok(given.at(0), 30000);
        const krtest::Output r = calls(given);
        return r.out + r.err;
    };
    start();
    for (const Change& c : changes) {
        SCOPED_TRACE(c.kind);
        const std::string answer = run(c.console, c.steps);
        std::smatch m;
        if (c.console) {
            ASSERT_FALSE(has(answer, "Error")) << answer;
        } else {
            ASSERT_TRUE(std::regex_search(answer, m, std::regex(c.answered))) << answer;
            for (size_t k = 0; k < c.captures.size(); ++k) values[c.captures[k]] = m[k + 1].str();
        }
        kill();
        start();
        const std::string shown = run(c.checkConsole, c.check);
        EXPECT_TRUE(has(shown, filled(c.found, values))) << filled(c.found, values) << "\n" << shown;
    }
}

// While a job runs, the record database still commits within its own
// interval: what the job wrote into its history when it started, and a
// record made on the command screen (whose commands commit nothing by
// themselves), are there after a kill a few intervals later.
TEST_F(ConfigCrash, TheRecordDatabaseCommitsWhileAJobRuns) {
    settings(1000);
    start();
    const krtest::Output made = calls({"schedcreate", "schedmodify", "sched", "off", "policytest", "long", "1",
                                       "sched", "600", "runnow", "policy", "jobenum", "active"});
    ASSERT_TRUE(has(made.out, "runnow 0x00000000")) << made.out << made.err;
    std::string active;
    for (int i = 0; i < 40 && !has(active, "name long"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        active = calls({"jobenum", "active"}).out;
    }
    ASSERT_TRUE(has(active, "name long")) << active;
    console_->ok("ds\\Create \"Mark\" 0 64 1 0");
    console_->ok("DECLARE m : __dsdmDatasetHandle");
    // One command a line: a line longer than the screen's width lost its
    // last keys now and then under a loaded machine.
    for (const char* line : {"m = ds\\Open \"Mark\" 0", "ds\\RecordNew m 7", "ds\\PackageAdd m 0 20 10", "ds\\RecordRelease m"})
        console_->ok(line);
    console_->ok("ds\\Close m");
    // Several commit intervals, the job running all the while.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_TRUE(has(calls({"jobenum", "active"}).out, "name long"));
    kill();
    start();
    const std::string history = calls({"jobenum", "history"}).out;
    EXPECT_TRUE(has(history, "name long")) << history;
    console_->ok("DECLARE m : __dsdmDatasetHandle");
    std::string found;
    for (const char* line : {"m = ds\\Open \"Mark\" 0", "ds\\RecordLocateByKey m 0 7", "ds\\RecordRelease m"})
        found += console_->type(line);
    EXPECT_FALSE(has(found, "code 0x")) << found;
    EXPECT_FALSE(has(found, "**")) << found;
}

}  // namespace
