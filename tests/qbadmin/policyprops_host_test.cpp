// The policy properties dialog in the console as a program, as root in
// test host kra against krsvc -noservice: kra's own pair (registered) with
// policies p1 (continuous, replica, rule D:\data\*) and p2, each with a
// schedule of its own, and q1 of a pair from a source "other" that never
// registers. What the dialog writes is read back from the service with
// the management test client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "platform/registry/krregistry.h"
#include "tests/qbadmin/consolehost.h"
#include "tests/support/run.h"

namespace {

using qbtest::has;
using qbtest::keep;
using qbtest::kSettings;

// The first capture of `form` in `text`, or "".
std::string first(const std::string& text, const std::string& form) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(form)) ? m[1].str() : std::string();
}

class PolicyPropsHost : public qbtest::ConsoleFixture {
protected:
    PolicyPropsHost() : ConsoleFixture("policyprops") {}
    void SetUp() override {
        ConsoleFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::create_directories(svc_.root_ + "/vold/data/sub");
        std::ofstream(svc_.root_ + "/vold/data/f.txt") << "f";
        // Pair 1 is kra's own, registered by the service itself.
        const krtest::Output made = admin({"mappingsset", "1", "D", "D:\\replica",
                                           "schedcreate", "schedmodify", "sched", "off", "policycreate", "p1", "1", "sched", "2", "D:\\data\\*",
                                           "schedcreate", "schedmodify", "sched", "off", "policycreate", "p2", "1", "sched", "2", "-",
                                           "ppcreate", "other", "D", "D:\\other", "schedcreate", "policycreate", "q1", "pp", "sched", "3", "-"});
        const std::regex created("policycreate 0x00000000 id ([0-9]+)");
        for (auto i = std::sregex_iterator(made.out.begin(), made.out.end(), created); i != std::sregex_iterator(); ++i)
            ids_.push_back((*i)[1].str());
        ASSERT_EQ(ids_.size(), 3u) << made.out << made.err;
        // kra's registration with itself may reach its pair a moment later.
        bool up = false;
        std::string pairs;
        for (int tries = 0; tries < 60 && !up; ++tries) {
            pairs = admin({"ppenum"}).out;
            up = has(pairs, " source kra state 2 ");
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(up) << pairs;
        for (size_t i = 0; i < 2; ++i) {
            const std::string p = lookup(ids_[i]);
            scheds_.push_back(first(p, " sched ([0-9]+) "));
            priorities_.push_back(std::stol(first(p, " priority ([0-9]+) ")));
        }
    }
    std::string lookup(const std::string& id) { return admin({"policylookup", id}).out; }
    std::string marks(const std::string& sched) { return first(admin({"schedlookup", sched}).out, " marks ([01]{336})"); }
    // The row of each policy in the policies view.
    std::string row(const std::string& name) {
        if (view_.empty()) view_ = drive({"click", "kra", "click", "kra Policies", "wait", "3", "dump", "quit"}).out;
        const size_t at = view_.find(" " + name + "\t");
        EXPECT_NE(at, std::string::npos) << name << "\n" << view_;
        if (at == std::string::npos) return "0";
        const size_t start = view_.rfind("\nrow ", at) + 5;
        return view_.substr(start, at - start);
    }
    // The steps that open the policies view and the properties of `name`.
    std::vector<std::string> openProperties(const std::string& name) {
        return {"click", "kra", "click", "kra Policies", "wait", "3", "row", row(name), "verb", "properties"};
    }
    std::string png(const std::string& name) { return dir_ + "/" + name; }
    std::string view_;
    std::vector<std::string> ids_, scheds_;
    std::vector<long> priorities_;
};

// Every page of p1 edited and stored with one OK, read back afterwards.
TEST_F(PolicyPropsHost, EveryPageOfAFilePolicyIsStored) {
    std::vector<std::string> steps = openProperties("p1");
    const std::string selection = png("selection.png"), schedule = png("schedule.png"), database = png("database.png"),
                      options = png("options.png"), priority = png("priority.png"), mappings = png("mappings.png");
    const std::vector<std::string> inside{
        "dump", "png", "active", selection,
        "tab", "Schedule", "press", "cmdClearSched", "cells", "Monday", "9", "17", "press", "optRun(2)", "set", "txtReschedule", "3",
        "select", "cboReschedule", "hours", "png", "active", schedule,
        "tab", "Database Option", "png", "active", database,
        "tab", "Options", "press", "optSpecUtil", "set", "txtPercent", "50", "select", "cboLink", "1.544Mbps", "press", "optPrescan(1)",
        "png", "active", options,
        "tab", "Priority", "press", "lvwPolicies:p1", "press", "cmdPolicyDown", "dump", "png", "active", priority,
        "tab", "Mappings", "png", "active", mappings,
        "tab", "Selection", "set", "txtFile", "D:\\data\\sub\\*", "press", "cmdAdd", "rulesdump", "press", "cmdOK",
        "log", "kill"};
    steps.insert(steps.end(), inside.begin(), inside.end());
    // Killed as soon as OK has closed the dialog: what it answered as done
    // is the service's, and its window settings are kept.
    const krtest::Output r = drive(steps);
    const std::string& out = r.out;
    ASSERT_TRUE(has(out, "press cmdOK done\n")) << out << r.err;
    for (const char* shown : {"dialog p1 Properties\n",
                              "ctl TabStrip1 tabs \"Selection|Schedule|Database Option|Options|Priority|Mappings\"",
                              "row lvwPolicies [p2]\nrow lvwPolicies [p1]\n", "rule frmPolicyProps D:\\data\\sub\\* ",
                              " - Refresh frmTree\n"})
        EXPECT_TRUE(has(out, shown)) << shown << "\n" << out;
    EXPECT_FALSE(has(out, "msgbox")) << out;
    EXPECT_FALSE(has(out, "RPC ERROR!!!")) << out;

    const std::string p1 = lookup(ids_[0]), p2 = lookup(ids_[1]);
    EXPECT_TRUE(has(p1, " jobtype 3 ")) << p1;
    EXPECT_TRUE(has(p1, " interval 180 ")) << p1;
    EXPECT_TRUE(has(p1, " netcapacity 1544 netpercent 50 ")) << p1;
    EXPECT_EQ(std::stoul(first(p1, " jobflags 0x([0-9A-Fa-f]+) "), nullptr, 16) & 4, 4u) << p1;
    // p1 and p2 have changed places, whichever way the numbers rank.
    const long mine = std::stol(first(p1, " priority ([0-9]+) ")), other = std::stol(first(p2, " priority ([0-9]+) "));
    EXPECT_LT((mine - other) * (priorities_[0] - priorities_[1]), 0) << p1 << p2;
    std::string week(336, '0');
    for (int i = 66; i <= 81; ++i) week[size_t(i)] = '1';
    EXPECT_EQ(marks(scheds_[0]), week);
    // A changed rule set is a new record of its own.
    const std::string rules = admin({"ruleslookup", first(p1, " rules ([0-9]+) ")}).out;
    // The service keeps its rules in arrays of its own order: both there.
    EXPECT_TRUE(has(rules, " D:\\data\\*\n") && has(rules, " D:\\data\\sub\\*\n")) << rules;
    kr::reg::Value placement;
    EXPECT_EQ(kr::reg::Hive(kr::reg::Root::CurrentUser).getValue(kSettings, u"Policy Properties", placement), kr::reg::Status::Ok);
    // A console started again shows p1 as stored.
    steps = openProperties("p1");
    steps.insert(steps.end(), {"dump", "press", "cmdCancel", "quit"});
    const krtest::Output again = drive(steps);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    for (const char* shown : {"ctl txtReschedule edit \"3\"", "ctl cboReschedule combo \"hours\"", "ctl txtPercent edit \"50\"",
                              "ctl cboLink combo \"1.544Mbps\"", "row lvwPolicies [p2]\nrow lvwPolicies [p1]\n"})
        EXPECT_TRUE(has(again.out, shown)) << shown << "\n" << again.out;
    keep({{selection, "qbadmin-props-selection.png"}, {schedule, "qbadmin-props-schedule.png"},
          {database, "qbadmin-props-database.png"}, {options, "qbadmin-props-options.png"},
          {priority, "qbadmin-props-priority.png"}, {mappings, "qbadmin-props-mappings.png"}});
}

// p2's schedule drawn in half hours elsewhere: a change of the network
// share leaves it alone, a cell turned on writes both its halves. q1's
// source never registered: the warning, and no Selection page.
TEST_F(PolicyPropsHost, UntouchedHalfHoursStayAndAnUnregisteredSourceIsWarned) {
    std::string week(336, '0');
    week[5] = '1';  // Sunday 02:30-03:00
    ASSERT_TRUE(has(admin({"schedset", scheds_[1], week}).out, "schedset 0x00000000"));
    std::vector<std::string> steps = openProperties("p2");
    steps.insert(steps.end(), {"tab", "Options", "press", "optSpecUtil", "set", "txtPercent", "40", "select", "cboLink", "10Mbps",
                               "press", "cmdOK", "quit"});
    krtest::Output r = drive(steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "msgbox")) << r.out;
    EXPECT_TRUE(has(lookup(ids_[1]), " netcapacity 10000 netpercent 40 ")) << lookup(ids_[1]);
    EXPECT_EQ(marks(scheds_[1]), week);

    const std::string warning = png("warning.png");
    steps = openProperties("p2");
    steps.insert(steps.end(), {"tab", "Schedule", "cells", "Sunday", "2", "3", "press", "cmdOK",
                               "row", row("q1"), "boxpng", warning, "verb", "properties", "dump", "press", "cmdCancel", "quit"});
    r = drive(steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    week[4] = '1';
    EXPECT_EQ(marks(scheds_[1]), week);
    EXPECT_TRUE(has(r.out, "msgbox warning \"Quillbank Management Console\" Unable to fully manage the policies of other at this "
                           "time.\r\n\r\nYou cannot browse its file system or create new drive mappings\r\nuntil its Quillbank service "
                           "registers with kra. -> OK\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "ctl TabStrip1 tabs \"Schedule|Database Option|Options|Priority|Mappings\"")) << r.out;
    keep({{warning, "qbadmin-props-warning.png"}});
}

// The selection window on p1's Selection page: an included file marks
// the dialog changed and joins its rules, and Apply stores it.
TEST_F(PolicyPropsHost, BrowsedSelectionsAreStoredByApply) {
    const std::string window = png("window.png");
    std::vector<std::string> steps = openProperties("p1");
    steps.insert(steps.end(), {"press", "cmdFileBrowse", "dump", "tree", "D:\\data\\", "wait", "2", "files", "f.txt",
                               "press", "cmdInclude", "png", "active", window, "press", "cmdOK", "dump", "rulesdump",
                               "press", "cmdApply", "press", "cmdCancel", "quit"});
    const krtest::Output r = drive(steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* shown : {"window \"Browse file selections for p1\"\n", "dialog \"p1 Properties *\"\n",
                              "rule frmPolicyProps D:\\data\\f.txt "})
        EXPECT_TRUE(has(r.out, shown)) << shown << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "msgbox")) << r.out;
    const std::string rules = admin({"ruleslookup", first(lookup(ids_[0]), " rules ([0-9]+) ")}).out;
    EXPECT_TRUE(has(rules, " D:\\data\\f.txt\n")) << rules;
    keep({{window, "qbadmin-props-selection-window.png"}});
}

}  // namespace
