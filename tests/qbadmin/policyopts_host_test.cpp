// The schedule grid and the wizard's option dialogs in the console as a
// program: a grid drawn in the test host window is stored as a policy's
// schedule on krsvc -noservice in host kra and read back by the
// administrator's client; the option dialogs opened as the wizard opens
// them, with their texts, their warnings and pictures for review.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "tests/qbadmin/consolehost.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace {

using qbtest::has;

class ScheduleHost : public qbtest::ConsoleFixture {
protected:
    ScheduleHost() : ConsoleFixture("qbschedule") {}
};

// The grid is drawn and stored in the console, then read back through the admin client, so the
// check rests on what the service holds and not on what the dialog shows.
TEST_F(ScheduleHost, AGridDrawnOnMondayIsStoredAsThatDaysHalfHours) {
    // p1 starts from a schedule set to off, so the marks expected further down can come only from
    // the cells drawn here.
    const krtest::Output made = admin({"ppcreate", "kra", "C", "C:\\replica", "schedcreate", "schedmodify", "sched", "off",
                                       "policycreate", "p1", "pp", "sched", "1", "-"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made.out, m, std::regex("schedcreate 0x00000000 id ([0-9]+)"))) << made.out << made.err;
    const std::string sched = m[1];

    krtest::Output r = drive({"click", "kra", "click", "kra Policies", "wait", "3", "dump", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A dump line starts with "row " and the row's position, then the name and a tab. From the
    // name the search goes back to the nearest "\nrow ", and 5 skips those five characters,
    // leaving the position for the row step of the second run.
    const size_t at = r.out.find(" p1\t");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t start = r.out.rfind("\nrow ", at) + 5;
    const std::string row = r.out.substr(start, at - start);

    // storesched needs a visible window that holds the grid, so it comes before the press of
    // cmdOK.
    r = drive({"click", "kra", "click", "kra Policies", "wait", "3", "row", row, "open", "policyhost", "cells",
                "Monday", "9", "17", "storesched", "press", "cmdOK", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "cells Monday 9 17 done\nstoresched done\n")) << r.out;

    // A week is 7 days of 48 half hours, 336 marks from Sunday 00:00. Monday starts at 48, so
    // 09:00 is 48 + 18 = 66, and the last mark, 16:30 to 17:00, is 48 + 33 = 81. The end hour 17
    // itself stays off.
    std::string expected(336, '0');
    for (int i = 66; i <= 81; ++i) expected[size_t(i)] = '1';
    const krtest::Output back = admin({"schedlookup", sched});
    EXPECT_TRUE(has(back.out, "schedlookup 0x00000000 id " + sched + " first 0 marks " + expected + "\n")) << back.out << back.err;

    // The client's own check of what it stores.
    const krtest::Output bad = admin({"schedset", sched, "0101"});
    EXPECT_TRUE(has(bad.out + bad.err, "schedset: the schedule is 336 marks of 0 and 1")) << bad.out << bad.err;
}

// On this machine: no server is asked with -demo.
class OptionDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = krtest::freshDir("qbadmin_options");
        std::filesystem::create_directories(dir_ + "/run");
        // The XDG runtime directory has to belong to its user alone, with no access for others.
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
        const char* review = std::getenv("KR_PNG_DIR");
        // An unset or empty KR_PNG_DIR puts the pictures in the scratch directory, which TearDown
        // removes; they outlast the test only when the variable names another place.
        png_ = review && *review ? std::string(review) : dir_;
    }
    void TearDown() override {
        // With an error code the removal doesn't throw, so a leftover file can't fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    krtest::Output drive(std::vector<std::string> steps) {
        // The 60 is the limit in seconds for timeout, which ends a hung dialog with a nonzero
        // status that the test's status check catches.
        steps.insert(steps.begin(), {"60", QB_DRIVE, "-demo", "--"});
        return krtest::runProgram("/usr/bin/timeout", steps,
                                  {"KR_ROOT=" + dir_ + "/root", "XDG_CONFIG_HOME=" + dir_ + "/user",
                                   "XDG_RUNTIME_DIR=" + dir_ + "/run", "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8"});
    }
    std::string png(const char* name) const { return png_ + "/" + name + ".png"; }
    std::string dir_, png_;
};

TEST_F(OptionDialogs, TheJobOptionsTheirTapePageAndTheDatabaseWarnings) {
    // Each wizopt stands before the open of the dialog that shows its value. The boxpng and answer
    // steps likewise precede the press that raises the warning, because the box has to be answered
    // before that press can finish.
    const krtest::Output r = drive(
        {"wizopt", "DestStore", "2", "wizopt", "NetPercent", "50", "wizopt", "NetCapacity", "1544", "open", "frmJobOptions",
         "dump", "png", "active", png("joboptions-network"), "tab", "Enable/Disable", "png", "active", png("joboptions-enable"),
         "tab", "Performance", "png", "active", png("joboptions-performance"), "tab", "Write to Tape", "png", "active",
         png("joboptions-tape"), "set", "txtWrite", "12", "press", "cmdOK", "wizopts",
         "open", "frmAdvDBOpt", "dump", "png", "active", png("advdbopt"), "boxpng", png("warning-manual"), "answer", "No",
         "press", "optManual", "boxpng", png("warning-nodetection"), "answer", "No", "press", "optWriteOrder", "press", "cmdOK",
         "wizopt", "JobType", "3", "wizopt", "Interval", "2880", "wizopt", "SchedIntervals", "4", "open", "frmSchedOptions",
         "dump", "png", "active", png("schedoptions"), "press", "cmdCancel", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Each text is looked for anywhere in the output, in no order. "HoursBetweenCommit 12 " proves
    // that the tape page's value reached the wizard's options, and its final space keeps 120 from
    // matching. The interval of 2880 minutes appears in txtReschedule as 2, being two days of 1440
    // minutes.
    for (const char* shown :
         {"window \"Job Options\"", "By default the backup will happen as fast as the changed data can be sent over the network.",
          "maximum amount of the network that Quillbank will use.", "ctl optUtil(1) option \"Use &up to\" value 1", "ctl cboLink combo \"1.544Mbps\"",
          "edit txtPercent [50]", "Tell Me More...", "&Write to onsite tape at least every",
          "open frmJobOptions closed", "HoursBetweenCommit 12 ", "window \"Advanced Database Option",
          "Choose the method that the Database Option should use to determine when to back up the files to ensure consistency.",
          "msgbox warning \"Manual and/or External Detection\" Warning: This method will not backup any data",
          "msgbox warning \"No Detection\" Warning: This method should only be used",
          "window \"Schedule Options\"", "Choose the frequency within a backup job with which Quillbank synchronizes the files.",
          "edit txtReschedule [2]", "then wait until the next synchronization period begins."})
        EXPECT_TRUE(has(r.out, shown)) << shown << "\n" << r.out;
    // Only the presence of the pictures is tested; their content is left to the eye.
    for (const char* name : {"joboptions-network", "joboptions-enable", "joboptions-performance", "joboptions-tape", "advdbopt",
                             "warning-manual", "warning-nodetection", "schedoptions"})
        EXPECT_TRUE(std::filesystem::exists(png(name))) << name;
}

}  // namespace
