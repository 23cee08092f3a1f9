// A folder of this server protected by a policy of its own pair (pair 1,
// the server itself) in the real service, as an administrator does it
// through the management procedures (csuiclient as root in the service's
// test host): the pair's drive mapping, a weekly schedule and a
// replication policy with its rules. Its jobs are followed on the screen
// "Execution Control - Job Control" and in ec\ecjcDumpAJDList.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/console.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;
using krtest::canonical;

constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";
constexpr char kJobControl[] = "Execution Control - Job Control";

// The differences of two trees' regular files, "" when they are alike.
std::string differences(const fs::path& a, const fs::path& b) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(a)) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), a);
        if (!fs::exists(b / rel)) out += "missing " + rel.string() + "\n";
        else if (krtest::readAll(e.path().string()) != krtest::readAll((b / rel).string()))
            out += "differs " + rel.string() + "\n";
    }
    return out;
}

// Whether ec\\ecjcDumpAJDList's lines list a half of the job `name`.
bool listed(const std::string& dump, const std::string& name) {
    return std::regex_search(dump, std::regex("-(Src|Dest)\\s+" + name + "\\s+- Type:"));
}

class KrsvcPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hosts_.up({"kpa"});
        if (!why.empty()) GTEST_SKIP() << why;
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher("kpa");
        std::ofstream(svc_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << svc_.port_ << "\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << krtest::journalDiskSettings("");
        kr::reg::Hive hive(svc_.root_ + "/registry");
        ASSERT_EQ(hive.setValue(kRootKey, u"UseAutoloaders", kr::reg::Value::dword(0), true), kr::reg::Status::Ok);
        // The replica gets a volume of its own (D:), and with it its own
        // staging folder: on C:, the machine's root, the staging folder
        // would be every service's on this machine, each one's start
        // removing it, and each one's staging names counting from 0.
        volume_ = svc_.root_ + "/vold";
        fs::create_directories(volume_);
        ASSERT_EQ(hive.setValue(std::u16string(kRootKey) + u"\\Volumes", u"D", kr::reg::Value::sz(kr::u16(volume_)),
                                true),
                  kr::reg::Status::Ok);
        data_ = svc_.root_ + "/prot";
        fs::create_directories(data_ + "/sub/deeper");
        for (auto [name, size] : {std::pair{"a.txt", 1}, {"sub/b.txt", 1000}, {"sub/deeper/c.bin", 70000}})
            std::ofstream(data_ + "/" + name) << std::string(size, name[0]);
        // The drive mapping puts this server's C:\ into D:\replica, so the
        // replica of C:\<root>\prot is <volume>/replica/<root>/prot.
        replica_ = volume_ + "/replica" + data_;
        // The journal writer's stand-in: the dynamic job's source half
        // opens the device; no change is made under the job here.
        fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, svc_.root_);
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
        hosts_.inHost("kpa", [&] { console_ = std::make_unique<krtest::Console>(svc_.port_); });
        ASSERT_TRUE(console_ && console_->open());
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

    // An administrator's session (root's) in the host to its own server,
    // making csuiclient's steps (bounded in time).
    krtest::Output calls(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"60"};
        for (const std::string& l : hosts_.launcher("kpa")) command.push_back(l);
        command.push_back(CS_UICLIENT);
        command.push_back("calls");
        command.push_back("kpa");
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }
    // Protects the data folder with a policy of pair 1 of job type `type`
    // on a schedule all on or all off; the policy's number, 0 (said why)
    // when a step failed.
    uint32_t protect(const std::string& name, int type, bool scheduled) {
        const krtest::Output r =
            calls({"mappingsset", "1", "C", "D:\\replica", "schedcreate", "schedmodify", "sched",
                   scheduled ? "on" : "off", "policycreate", name, "1", "sched", std::to_string(type),
                   canonical(data_) + "\\*"});
        std::smatch m, sched;
        if (r.status != 0 || !std::regex_search(r.out, m, std::regex("policycreate 0x00000000 id ([0-9]+)")) ||
            !std::regex_search(r.out, sched, std::regex("schedcreate 0x00000000 id ([0-9]+)"))) {
            ADD_FAILURE() << r.out << r.err;
            return 0;
        }
        sched_ = sched[1].str();
        return static_cast<uint32_t>(std::stoul(m[1].str()));
    }
    std::string jobControl() {
        std::string shown;
        hosts_.inHost("kpa", [&] { shown = krtest::screenShows(svc_.port_, kJobControl); });
        return shown;
    }
    // Waits (bounded) until a line of the job-control screen matches
    // `pattern` and gives the line's first group ("" when none came).
    std::string jobControlMatch(const std::regex& pattern, int seconds) {
        for (int i = 0; i < seconds; ++i) {
            const std::string shown = jobControl();
            std::smatch m;
            if (std::regex_search(shown, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return "";
    }
    // The statuses (csuiclient's statuscodes) of the job named `name`, the
    // newest of that name among the active and the ended ones; what the
    // listing said when there is none.
    std::string jobStatuses(const std::string& name) {
        const std::string jobs = calls({"jobenum", "active", "jobenum", "history"}).out;
        std::smatch m;
        const std::regex job("job ([0-9a-f]+-[0-9a-f]+-[0-9a-f]+-1) state [0-9]+ [^\n]* name " + name + "\n");
        if (!std::regex_search(jobs, m, job)) return jobs;
        return calls({"statuscodes", m[1].str()}).out;
    }
    // Waits (bounded) until ec\\ecjcDumpAJDList lists no half of the job.
    bool gone(const std::string& name) {
        for (int i = 0; i < 60; ++i) {
            if (!listed(console_->ok("ec\\ecjcDumpAJDList"), name)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }
    // Waits (bounded) until the replica holds the data folder's files.
    bool inStep(int seconds) {
        for (int i = 0; i < seconds * 4; ++i) {
            if (fs::exists(replica_) && differences(data_, replica_).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
    std::unique_ptr<krtest::Console> console_;
    pid_t fake_ = -1;
    std::string sched_;  // the schedule protect() made
    std::string data_, replica_, volume_;
};

// A dynamic policy on an all-week schedule: the schedule alone starts its
// job and the replica comes into step where the drive mapping puts it;
// jspm\\PolicyUnsched cancels the running job, both halves; scheduled
// again on a schedule all off and run now, a new job brings in what was
// written meanwhile.
TEST_F(KrsvcPolicy, TheScheduleStartsADynamicPolicyUnscheduleCancelsItRunNowStartsItAgain) {
    const uint32_t policy = protect("dynamic", 2, true);
    ASSERT_NE(policy, 0u);
    const std::string id = std::to_string(policy);
    EXPECT_FALSE(jobControlMatch(std::regex("-Src - 'dynamic'"), 60).empty()) << jobControl();
    // The job's number: the run-now's job is another one. (The screen keeps
    // its last lines only: an error restart of the second job can roll the
    // first job's lines out of it.)
    const std::string first =
        jobControlMatch(std::regex(R"(dest synch complete event set - ([0-9]+)-Src)"), 60);
    EXPECT_FALSE(first.empty()) << jobControl();
    EXPECT_TRUE(inStep(10)) << differences(data_, replica_);

    const std::string unscheduled = console_->ok("jspm\\PolicyUnsched " + id, 60000);
    ASSERT_FALSE(has(unscheduled, "Error")) << unscheduled;
    EXPECT_TRUE(gone("dynamic")) << console_->ok("ec\\ecjcDumpAJDList") << jobControl();

    // Scheduled again on a schedule all off, the policy waits for its
    // run-now.
    const krtest::Output off = calls({"schedmodify", sched_, "off"});
    ASSERT_TRUE(has(off.out, "schedmodify 0x00000000")) << off.out << off.err;
    std::ofstream(data_ + "/sub/while-unscheduled.txt") << "written with no job running";
    console_->ok("jspm\\PolicySched " + id);
    const std::string ran = console_->ok("jspm\\PolicyRunNow " + id);
    ASSERT_FALSE(has(ran, "Error")) << ran;
    const std::regex another("dest synch complete event set - (?!" + first + "-Src)([0-9]+)-Src");
    EXPECT_FALSE(jobControlMatch(another, 60).empty()) << jobControl();
    EXPECT_TRUE(inStep(10)) << differences(data_, replica_);
    // Every object the synchronizations sent went into place: none was
    // lost from its staging folder (an error restart of the job).
    const std::string shown = jobControl();
    EXPECT_FALSE(has(shown, "cannot be renamed")) << shown;
}

// Bad input is refused with words at once; input the server takes but
// cannot act on says why in a status log within seconds, not after a
// retry. Each row: what is given (a console line or csuiclient steps), the
// code, and its text: for a refusal the text the administrator is shown
// (the console prints a thrown code's text or, for a script error, the
// code, whose text is then read from the catalog); for what is taken, the
// status's display text in the server's log or the named job's.
TEST_F(KrsvcPolicy, BadInputIsRefusedOrItsStatusSaysWhyAtOnce) {
    // The restore row's: once the pair maps the volume, a Holdfast-store
    // policy brings a version of the data folder into the store, none of
    // them as old as the restore's time.
    const auto mappedAndHeld = [&] {
        const krtest::Output held =
            calls({"mappingsset", "1", "C", "D:\\replica", "schedcreate", "deststore", "2", "policycreate", "held",
                   "1", "sched", "2", canonical(data_) + "\\*"});
        ASSERT_TRUE(has(held.out, "policycreate 0x00000000")) << held.out << held.err;
        std::string log;
        for (int i = 0; i < 120 && !has(log, "status 0x9024210C"); ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            log = jobStatuses("held");
        }
        ASSERT_TRUE(has(log, "status 0x9024210C")) << log << jobControl();
    };

    // A line of `out` that begins with `head` and holds `text` (csuiclient
    // puts the catalog's text after a line's fields).
    const auto lineSays = [](const std::string& out, const std::string& head, const std::string& text) {
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind(head, 0) == 0 && l.find(text) != std::string::npos) return true;
        return false;
    };
    struct Case {
        const char* what;
        std::string console;             // a console line, or
        std::vector<std::string> steps;  // csuiclient's steps
        bool accepted;                   // taken; a status says why it cannot be done
        std::string job;                 // whose status log says it ("": the server's)
        std::string code, text;
        std::string shown;  // what the console line prints of a refusal
        std::function<void()> before = {};
    };
    const Case cases[] = {
        {"a target whose name does not translate", "im\\TSAdd \"nosuch.invalid\"", {}, true, "", "0x90200E25",
         "The server name nosuch.invalid cannot be translated to an address", ""},
        {"a policy on a schedule that does not exist", "", {"policycreate", "nosched", "1", "999", "2", "-"}, false,
         "", "0x90231204", "The schedule was not found", ""},
        {"a schedule create without its record", "", {"schedcreatenone"}, false, "", "0x9021102C",
         "The call KRtiSchedCreate_s carries no record to act on", ""},
        {"a Holdfast-store policy whose pair maps none of its volumes", "",
         {"schedcreate", "deststore", "2", "policycreate", "unmapped", "1", "sched", "2", canonical(data_) + "\\*"},
         true,
         "", "0x90242148",
         "The job unmapped could not be started on kpa: The platform pair kpa has no drive mappings for what is asked",
         ""},
        {"unscheduling a policy that does not exist", "jspm\\PolicyUnsched 99", {}, false, "", "0x90231203",
         "The policy was not found", "Error Thrown: The policy was not found"},
        {"a direct job to a server that does not translate", "",
         {"jobrun", "lost", "nosuch.invalid", "latest", "-", "-"}, true, "", "0x90242148",
         "The job lost could not be started on nosuch.invalid: The server name nosuch.invalid cannot be translated "
         "to an address",
         ""},
        {"a restore at a time before any version", "", {"jobrun", "early", "kpa", "1", "-", canonical(data_)}, true,
         "early", "0x9024210D",
         "The job early ended with a fatal error : No instance of the object carries that time, or the path is not "
         "in the catalog",
         "", mappedAndHeld},
        {"the statuses of a job that has no status log", "ecsm\\StatusFind 12345", {}, false, "", "0x9024210A",
         "The job has no status log on this server", "Script error (code 0x9024210a) uncaught"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        if (::testing::Test::HasFatalFailure()) return;
        if (!c.console.empty()) {
            const std::string said = console_->type(c.console);
            if (c.accepted) {
                EXPECT_FALSE(has(said, "Error") || has(said, "error")) << said;
            } else {
                EXPECT_TRUE(has(said, c.shown)) << said;
                const std::string catalog = calls({"codetext", c.code}).out;
                EXPECT_TRUE(has(catalog, "codetext " + c.code + " " + c.text)) << catalog;
            }
        } else {
            const krtest::Output r = calls(c.steps);
            // The row's own step is the last one given.
            const std::string& own = *std::find_if(c.steps.rbegin(), c.steps.rend(), [](const std::string& a) {
                return a == "policycreate" || a == "schedcreatenone" || a == "jobrun";
            });
            const std::string answer = own + " " + (c.accepted ? "0x00000000" : c.code);
            EXPECT_TRUE(has(r.out, answer)) << r.out << r.err;
            if (!c.accepted) {
                EXPECT_TRUE(lineSays(r.out, answer, c.text)) << r.out << r.err;
            }
        }
        if (!c.accepted) continue;
        // Taken: the status log says why within 5 s.
        std::string log;
        const std::string status = "status " + c.code;
        for (int i = 0; i < 10 && !lineSays(log, status, c.text); ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            log = c.job.empty() ? calls({"statuscodes", "0-0-0-0"}).out : jobStatuses(c.job);
        }
        EXPECT_TRUE(lineSays(log, status, c.text)) << log;
    }
}

}  // namespace
