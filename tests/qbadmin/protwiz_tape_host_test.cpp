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
#include "tests/qbadmin/consolehost.h"
#include "tests/support/medialib.h"
#include "tests/support/run.h"

namespace {

using qbtest::has;

class ProtWizTapeHost : public qbtest::ConsoleFixture {
protected:
    ProtWizTapeHost() : ConsoleFixture("qbwiztape", 180) { giveLibrary({0, 1}, 4, 1); }
    static std::string find(const std::string& text, const std::string& pattern) {
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
    }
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
    ASSERT_NO_FATAL_FAILURE(killService());
    const std::string pairs = session("ppenum");
    const std::string pair = find(pairs, "\npair ([0-9]+) source kra state [0-9]+ mappings");
    ASSERT_FALSE(pair.empty()) << pairs;
    const std::string policies = session("policyenum " + pair);
    const std::string id = find(policies, "\npolicy ([0-9]+) Backup all files on kra pair ");
    ASSERT_FALSE(id.empty()) << policies;
    EXPECT_FALSE(has(policies, "Registry")) << policies;
    const std::string look = session("policylookup " + id);
    EXPECT_TRUE(std::regex_search(look, std::regex("flags 0x0000000[13579bdf] .*jobtype 2 .*deststore 2 .*netcapacity 1544 "
                                                   "netpercent 50 hours 12 ")))
        << look;
    const std::string rules = session("ruleslookup " + find(look, " rules ([0-9]+) "));
    EXPECT_TRUE(std::regex_search(rules, std::regex("\nrule 0x0000000[13579bdf] C:\\\\\\*\n"))) << rules;
}

}  // namespace
