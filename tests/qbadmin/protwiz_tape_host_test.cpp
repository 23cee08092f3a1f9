// The backup wizard to tape as root in test host kra against krsvc
// -noservice, a storage server with a simulated library that backs itself
// up: all files, half of a 1.544Mbps link, switched off, written to tape
// every 12 hours; Finish makes on the server's own pair the policy the
// service then reports, and the service killed afterwards still holds
// what it answered as made.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "tests/support/axhost.h"
#include "tests/support/medialib.h"
#include "tests/support/run.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr char16_t kSettings[] = u"Software\\Korrind Systems\\Management Console\\Settings";

class ProtWizTapeHost : public axtest::AxServiceHost {
protected:
    void SetUp() override {
        axtest::AxServiceOptions options;
        options.autoloaders = true;
        startService({"kra"}, "qbwiztape", KR_JNL_FAKE, options);
        if (IsSkipped() || HasFatalFailure()) return;
        user_ = dir_ + "/user";
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, user_ + "/korrind/registry");
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::CurrentUser).setValue(kSettings, u"TSList", kr::reg::Value::sz(u"kra"), true),
                  kr::reg::Status::Ok);
    }
    void TearDown() override {
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
        AxServiceHost::TearDown();
    }
    void prepareRoot() override {
        krtest::MediaLibrary library;
        library.slots = 4;
        library.drives = 1;
        library.tapes = {0, 1};
        std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << library.ini();
    }
    krtest::Output inKra(const std::string& program, const std::vector<std::string>& args, int seconds = 180) {
        std::vector<std::string> command{std::to_string(seconds)};
        for (const std::string& l : hosts_.launcher(host_)) command.push_back(l);
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + svc_.root_, "XDG_CONFIG_HOME=" + user_, "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                   "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8"});
    }
    std::string admin(const std::string& steps) {
        std::vector<std::string> args{"calls", "kra"};
        std::string word;
        for (char c : steps + " ") {
            if (c != ' ') word += c;
            else if (!word.empty()) args.push_back(std::move(word)), word.clear();
        }
        return inKra(CS_UICLIENT, args, 30).out;
    }
    static std::string find(const std::string& text, const std::string& pattern) {
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
    }
    std::string user_;
};

TEST_F(ProtWizTapeHost, AllFilesToTapeWithTheJobOptions) {
    const krtest::Output r = inKra(
        QB_DRIVE, {"--", "form", "frmProtWiz", "press", "cmdNav(2)", "select", "lstSource", "kra", "select", "lstTarget", "kra",
                   "press", "optBackup(0)", "press", "cmdNav(2)", "press", "optInfo(0)", "press", "cmdNav(2)", "press", "chkProtReg",
                   "press", "cmdNav(2)", "press", "cmdNav(2)", "press", "cmdJobOptions", "press", "optUtil(1)", "set", "txtPercent",
                   "50", "select", "cboLink", "1.544Mbps", "tab", "Enable/Disable", "press", "chkEnable", "tab", "Write to Tape",
                   "set", "txtWrite", "12", "press", "cmdOK", "wizopts", "press", "cmdNav(2)", "dump", "summary", "press",
                   "cmdNav(2)", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "wizopts JobType 2 Interval 0 Flags 0 NetCapacity 1544 NetPercent 50 HoursBetweenCommit 12 Disabled True"))
        << r.out;
    EXPECT_TRUE(has(r.out, "summary \u2022 Consume up to 50% of a 1.544Mbps network link\nsummary \u2022 Disable automatic execution"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Sorry, try again later.")) << r.out;

    // Answered as made: it survives the service's kill.
    svc_.stop(SIGKILL);
    svc_.start({"-noservice"});
    ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
    const std::string pairs = admin("ppenum");
    const std::string pair = find(pairs, "\npair ([0-9]+) source kra state [0-9]+ mappings");
    ASSERT_FALSE(pair.empty()) << pairs;
    const std::string policies = admin("policyenum " + pair);
    const std::string id = find(policies, "\npolicy ([0-9]+) Backup all files on kra pair ");
    ASSERT_FALSE(id.empty()) << policies;
    EXPECT_FALSE(has(policies, "Registry")) << policies;
    const std::string look = admin("policylookup " + id);
    EXPECT_TRUE(std::regex_search(look, std::regex("flags 0x0000000[13579bdf] .*jobtype 2 .*deststore 2 .*netcapacity 1544 "
                                                   "netpercent 50 hours 12 ")))
        << look;
    const std::string rules = admin("ruleslookup " + find(look, " rules ([0-9]+) "));
    EXPECT_TRUE(std::regex_search(rules, std::regex("\nrule 0x0000000[13579bdf] C:\\\\\\*\n"))) << rules;
}

}  // namespace
