// The client object library's configuration records against the service
// in a test host, driven by obclient as an administrator on the server's
// own host: its own pair's drive mapping, a schedule, policies with their
// rules and groups, a job run now.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/medialib.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A server in a test host of its own, behind the journal writer's stand-in,
// and obclient run as root in that host (bounded in time).
class ObServerHost : public ::testing::Test {
protected:
    ObServerHost(const char* host, int seconds) : host_(host), seconds_(seconds) {}
    // The host up and the server's root prepared; false: skipped.
    bool hostUp() {
        const std::string why = hosts_.up({host_});
        if (!why.empty()) {
            skipped_ = why;
            return false;
        }
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher(host_);
        std::ofstream(svc_.root_ + "/etc/QBSVC.INI")
            << "[Console Interface]\nServiceName=" << svc_.port_ << "\nVolumeLevel=2\n"
            << "[Communications]\nRPCIdempotentTimeout=2\nRPCNonIdempotentTimeout=10\n"
            << krtest::journalDiskSettings("");
        return true;
    }
    void serverStart() {
        fake_ = krtest::jnlFakeStart(KR_JNL_FAKE, svc_.root_);
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
    }
    void TearDown() override {
        if (svc_.pid_ > 0) {
            EXPECT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
        }
        if (fake_ > 0) {
            ::kill(fake_, SIGTERM);
            ::waitpid(fake_, nullptr, 0);
        }
    }
    krtest::Output client(std::vector<std::string> args) {
        std::vector<std::string> command{std::to_string(seconds_)};
        for (const std::string& l : hosts_.launcher(host_)) command.push_back(l);
        command.push_back(OB_CLIENT);
        command.push_back(host_);
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command, {"KR_ROOT=" + svc_.root_});
    }

    const std::string host_;
    const int seconds_;
    std::string skipped_;
    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
    pid_t fake_ = -1;
};

class ObConfigHost : public ObServerHost {
protected:
    ObConfigHost() : ObServerHost("koa", 90) {}
    void SetUp() override {
        if (!hostUp()) GTEST_SKIP() << skipped_;
        kr::reg::Hive hive(svc_.root_ + "/registry");
        ASSERT_EQ(hive.setValue(kRootKey, u"UseAutoloaders", kr::reg::Value::dword(0), true), kr::reg::Status::Ok);
        // The replica's own volume D: (its staging folder then is its own).
        const std::string volume = svc_.root_ + "/vold";
        fs::create_directories(volume);
        ASSERT_EQ(hive.setValue(std::u16string(kRootKey) + u"\\Volumes", u"D", kr::reg::Value::sz(kr::u16(volume)),
                                true),
                  kr::reg::Status::Ok);
        data_ = svc_.root_ + "/prot";
        for (const char* d : {"A", "B", "C"}) {
            fs::create_directories(data_ + "/" + d);
            std::ofstream(data_ + "/" + d + "/f.txt") << d;
        }
        ASSERT_NO_FATAL_FAILURE(serverStart());
    }
    std::string rule(const char* folder) { return krtest::canonical(data_) + "\\" + folder + "\\*"; }

    std::string data_;
};

// The server's own pair gets a mapping of C:, schedules all on and all
// off, a scan policy with rules A, B, C: the policy is listed, its rules
// come back in their order. Rules sent unread are refused before anything
// goes out. Run now, its job is reported as the server reports it.
TEST_F(ObConfigHost, APolicyOfTheServersOwnPair) {
    const auto r = client({"pairs", "mappings", "1", "C", "D:\\replica", "schedcreate", "on", "schedcreate", "off"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("pairs [1-9][0-9]*\n(pair [0-9]+ state [0-9]+ source \\S+\n)*"
                                                    "pair 1 state [0-9]+ source \\S+\n")))
        << r.out << r.err;
    EXPECT_TRUE(has(r.out, "mappings 0x00000000 1\n")) << r.out;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("schedcreate 0x00000000 id [0-9]+ marks 336\n"))) << r.out;
    // The policy's schedule is all off: the job starts when run now.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("schedcreate 0x00000000 id ([0-9]+) marks 0\n"))) << r.out;
    const std::string sched = m[1].str();
    const auto p = client({"policycreate", "scan", "1", sched, "3:60", rule("A") + "," + rule("B") + "," + rule("C")});
    ASSERT_TRUE(std::regex_search(p.out, m, std::regex("policycreate 0x00000000 id ([0-9]+) group 1 flags 0\n")))
        << p.out << p.err;
    const std::string policy = m[1].str();

    const auto l = client({"policies", "rules", policy, "trace", "on", "modifyrules", policy, "trace", "off"});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_TRUE(has(l.out, "policy " + policy + " name scan pair 1 type 3 sched " + sched + " flags 0 priority")) << l.out;
    EXPECT_TRUE(has(l.out, "rules 3 " + rule("A") + " " + rule("B") + " " + rule("C") + "\n")) << l.out;
    EXPECT_TRUE(has(l.out, "modifyrules 0x00009C40 OB Calling error: Must Lookup Rules before modifying them\n"))
        << l.out;
    EXPECT_TRUE(has(l.err, "RPC: KRtiPolicyLookup\n")) << l.err;
    EXPECT_FALSE(has(l.err, "KRtiPolicyRulesModify")) << l.err;

    // Run now under watch: the job comes new, is listed running, and a
    // cancel ends it Canceled.
    const auto w = client({"watch", "runnow", policy, "waitjob", "scan", "jobs", "cancel", "scan", "jobwatch", "60", "history"});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_TRUE(has(w.out, "runnow 0x00000000\n")) << w.out << w.err;
    EXPECT_TRUE(std::regex_search(w.out, std::regex("job new scan [12]\n"))) << w.out;
    EXPECT_TRUE(std::regex_search(w.out, std::regex("jobs [1-9][0-9]*\n(job \\S+ state [0-9]+ type [0-9]+\n)*"
                                                    "job scan state [12] type 3\n")))
        << w.out;
    EXPECT_TRUE(has(w.out, "cancel 0x00000000\n")) << w.out;
    EXPECT_TRUE(std::regex_search(w.out, std::regex("job (state|gone) scan 4\n"))) << w.out << w.err;
    EXPECT_TRUE(std::regex_search(w.out, std::regex("job gone scan [0-9]+\n"))) << w.out;
    EXPECT_TRUE(has(w.out, "jobwatch end\n")) << w.out;
    // The ended jobs, read directly: the cancelled one among them.
    EXPECT_TRUE(std::regex_search(w.out, std::regex("history [1-9][0-9]*\n(ended [^\n]+ state [0-9]+\n)*ended scan state 4\n")))
        << w.out;
}

// A second member of a replication group is created disabled, the group's
// order stored, and then enabled; a lone one is neither held nor modified.
TEST_F(ObConfigHost, ANewGroupMemberWaitsForTheGroupsOrder) {
    const auto r = client({"mappings", "1", "C", "D:\\replica", "trace", "on", "policycreate", "first", "1", "0", "2", rule("A"), "policycreate",
                           "second", "1", "0", "2", rule("B"), "trace", "off", "policies"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("policycreate 0x00000000 id [0-9]+ group 1 flags 0\n"
                                                    "policycreate 0x00000000 id [0-9]+ group 2 flags 0\n")))
        << r.out << r.err;
    EXPECT_EQ(occurrences(r.err, "RPC: KRtiPolicyCreate\n"), 2u) << r.err;
    EXPECT_EQ(occurrences(r.err, "RPC: KRtiPolicyPrioritize\n"), 2u) << r.err;
    EXPECT_EQ(occurrences(r.err, "RPC: KRtiPolicyModify\n"), 1u) << r.err;
    const size_t create = r.err.rfind("RPC: KRtiPolicyCreate\n");
    const size_t order = r.err.rfind("RPC: KRtiPolicyPrioritize\n");
    const size_t modify = r.err.rfind("RPC: KRtiPolicyModify\n");
    EXPECT_TRUE(create < order && order < modify) << r.err;
    // Both end enabled.
    EXPECT_EQ(occurrences(r.out, " type 2 sched 0 flags 0 priority"), 2u) << r.out;
}

// The alert routing of every kind the message texts define, saved and
// read back; the alerts the server holds; the SMTP settings.
TEST_F(ObConfigHost, AlertsAndMail) {
    const auto r = client({"alerts", "alertlist", "smtp", "mail.example.invalid"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("alerts [1-9][0-9]* first 1024 possible [1-9][0-9]*\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("alerts saved [0-9]+ names a,bc changed 0\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("alertlist [0-9]+\n"))) << r.out;
    EXPECT_TRUE(has(r.out, "smtp mail.example.invalid\n")) << r.out;
}

// A storage server with a simulated library of 10 slots and 3 tapes.
class ObTapeHost : public ObServerHost {
protected:
    ObTapeHost() : ObServerHost("kta", 120) {}
    void SetUp() override {
        if (!hostUp()) GTEST_SKIP() << skipped_;
        krtest::MediaLibrary library;
        library.slots = 10;
        library.tapes = {0, 4, 7};
        std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << library.ini();
        ASSERT_NO_FATAL_FAILURE(serverStart());
    }
};

// One library (no location text), opened once; its media by home slot;
// the rotation settings written and read back whole; a report run and
// read; the catalog servers; a server name too long is refused unsent.
TEST_F(ObTapeHost, LibrariesTapesAndRotation) {
    const auto r = client({"libraries", "libopen", "libopen", "tapes", "online", "tapesets", "tapeactions",
                           "rotation", "libclose", "report", "reportconfig", "catalog", "registry", std::string(128, 'x')});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("libraries 1 slots 10\nlibrary [0-9]+ slots 10 location \\[\\]\n")))
        << r.out << r.err;
    EXPECT_TRUE(has(r.out, "libopen 0x00000000\nlibopen 0x00009C55 Internal app error: Tape library is already open\n"))
        << r.out;
    // The library's media by home slot; tapes not yet labelled are no
    // tapes of the server's list.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nonline 10\n(online ([1-9]|10) [0-9]+\n){10}"))) << r.out;
    for (int slot = 1; slot < 10; ++slot)
        EXPECT_LT(r.out.find("\nonline " + std::to_string(slot) + " "), r.out.find("\nonline " + std::to_string(slot + 1) + " "))
            << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\ntapes [0-9]+\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("rotation options [0-9]+ daily [0-9]+ same 1\n"))) << r.out;
    EXPECT_TRUE(has(r.out, "libclose 0x00000000\n")) << r.out;
    // A report: its completion comes as an event, then its text is read.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("report ready 1\nreport text [1-9][0-9]*\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("reportconfig minute [0-9]+ recipients [0-9]+\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\ncatalog [0-9]+"))) << r.out;
    EXPECT_TRUE(has(r.out, "registry 0x00009C52 Specified server name is too long\n")) << r.out;
}

}  // namespace
