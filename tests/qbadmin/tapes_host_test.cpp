// The console's tape windows as root in test host kra against krsvc
// -noservice as a storage server whose simulated library has 4 slots, one
// drive and tapes in slots 0 to 2: the tape policy and its rotation dates
// read back by an administrator's session (csuiclient), the tape library
// manager's whole road with its pause, removal and resume, and its
// guide's "Show me". The console is killed after a setting it stores, the
// service after the settings it answered as written, and both hold.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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

class TapesHost : public qbtest::ConsoleFixture {
protected:
    TapesHost() : ConsoleFixture("qbtapes", 180) { giveLibrary({0, 1, 2}, 4, 1); }
    void SetUp() override {
        ConsoleFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pictures_ = std::getenv("KR_REVIEW_DIR") ? std::getenv("KR_REVIEW_DIR") : dir_;
    }
    std::string rotation() { return admin({"rotationlookup"}).out; }
    std::string png(const std::string& name) { return pictures_ + "/" + name + ".png"; }
    std::string pictures_;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void add(std::vector<std::string>& steps, std::initializer_list<std::string> more) {
    steps.insert(steps.end(), more.begin(), more.end());
}

// The line of `out` that starts with `head`, "" when none.
std::string lineOf(const std::string& out, const std::string& head) {
    const size_t at = out.find("\n" + head);
    if (at == std::string::npos) return out.rfind(head, 0) == 0 ? out.substr(0, out.find('\n')) : std::string();
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

TEST_F(TapesHost, TapePolicyAndRotationDatesReachTheServer) {
    const std::vector<std::string> open{"click", "kra", "click", "kra Tape Inventory", "verb", "properties"};
    std::vector<std::string> steps = open;
    add(steps, {"png", "active", png("tapepolicy_rotation")});
    // Both bins rotating: 1 quarter onsite, 8 offsite, and the other
    // systems' tapes may be overwritten.
    add(steps, {"press", "optExpireType(0)", "set", "txtQuarters(1)", "1", "press", "chkCreate(2)", "set", "txtQuarters(2)", "8", "tab", "Overwrite",
          "press", "chkUnknownHX", "png", "active", png("tapepolicy_overwrite"), "press", "cmdOk", "rotation", "kill"});
    krtest::Output r = drive(steps);
    EXPECT_TRUE(has(r.out, "dialog Tape Inventory Properties\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "rotation bin 1 type 0 ")) << r.out;
    // What the server answered as written survives its kill.
    ASSERT_NO_FATAL_FAILURE(killService());
    std::string stored = rotation();
    EXPECT_TRUE(has(stored, "rotationlookup 0x00000000 overwrite 1\n")) << stored;
    EXPECT_TRUE(std::regex_search(stored, std::regex("\nbin 1 type 0 days [0-9]+ months [0-9]+ quarters 1 "))) << stored;
    EXPECT_TRUE(std::regex_search(stored, std::regex("\nbin 2 type 0 days [0-9]+ months [0-9]+ quarters 8 "))) << stored;

    // The rotation dates: February ends on the 27th, quarters end in
    // January, April, July and October; they reach the server with the
    // dates' own OK, though the tape policy is cancelled afterwards.
    steps = open;
    add(steps, {"press", "cmdAdvanced", "png", "active", png("rotation"), "select", "cboMonths", "February",
                                 "set", "txtDay", "27"});
    for (const char* month : {"January", "March", "April", "June", "July", "September", "October", "December"})
        add(steps, {std::string("select"), std::string("cboMonths"), std::string(month), std::string("press"),
                                     std::string("chkQuarter")});
    add(steps, {"lines", "lvwDates", "press", "cmdOk", "press", "cmdCancel", "quit"});
    r = drive(steps);
    EXPECT_TRUE(has(r.out, "dialog Tape Rotation Schedule\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "line lvwDates 27th day of | February | \n")) << r.out;
    stored = rotation();
    for (const char* bin : {"bin 1 ", "bin 2 "}) {
        const std::string l = lineOf(stored, bin);
        EXPECT_TRUE(has(l, " monthends 65535,27,65535,")) << stored;
        EXPECT_TRUE(has(l, " quarterends 1:65535,4:65535,7:65535,10:65535")) << stored;
    }
    EXPECT_TRUE(has(stored, "overwrite 1\n")) << stored;
}

TEST_F(TapesHost, TheLibraryManagerRemovesATapeAndResumesTheLibrary) {
    const std::vector<std::string> toActions{"press", "cmdNav(2)", "lines", "lstServers", "select", "lstServers", "kra",
                                             "press", "cmdNav(2)", "press", "chkShowAllTapes", "lines", "lboTapeActions"};
    std::vector<std::string> steps{"verb", "twizard", "png", "active", png("tapewiz_page0")};
    steps.insert(steps.end(), toActions.begin(), toActions.end());
    add(steps, {"png", "active", png("tapewiz_page4"), "tickentry", "lboTapeActions", "1", "lines", "lboTapeActions", "boxpng",
          png("tapewiz_pause"), "answer", "Yes", "press", "cmdNav(2)", "wait", "10", "lines", "lvwActions", "press", "cmdCopy",
          "clipboard", "png", "active", png("tapewiz_page5"), "takeout", "1", "press", "cmdNav(2)", "png", "active", png("tapewiz_page6"),
          "dump", "press", "cmdNav(2)", "wait", "10", "log", "quit"});
    krtest::Output r = drive(steps);
    const std::string out = r.out;
    EXPECT_TRUE(has(out, "dialog Tape Library Manager - Introduction\n")) << out << r.err;
    EXPECT_TRUE(has(out, "line lstServers kra\n")) << out;
    EXPECT_TRUE(has(out, " - Opening libraries\n")) << out;
    const size_t first = out.find("line lboTapeActions");
    ASSERT_NE(first, std::string::npos) << out;
    // The tapes of slots 0 to 2, each offered for removal, none asked for.
    const std::string offered = out.substr(first, out.find("tickentry") - first);
    EXPECT_EQ(count("\n" + offered, "\nline lboTapeActions [ ] Remove "), 3) << offered;
    EXPECT_FALSE(has(offered, "[x]")) << offered;
    EXPECT_TRUE(has(out, "tickentry lboTapeActions 1 checked\n")) << out;
    EXPECT_TRUE(has(out, "msgbox question \"Pause library now?\" The tape library must be paused")) << out;
    EXPECT_TRUE(has(out, "dialog Pausing Tape Library\n")) << out;
    EXPECT_TRUE(has(out, "line lvwActions    \"")) << out;
    EXPECT_TRUE(has(out, "clipboard [Tape Actions\t\r\n")) << out;
    EXPECT_TRUE(has(out, "takeout 1 done\n")) << out;
    EXPECT_TRUE(has(out, " - Executing remove action ")) << out;
    EXPECT_FALSE(has(out, " - Executing insert action ")) << out;
    EXPECT_TRUE(has(out, " - Closing libraries\n")) << out;
    EXPECT_TRUE(has(out, "dialog Activating Tape Library\n")) << out;
    EXPECT_FALSE(has(out, "RPC ERROR!!!")) << out;

    // Again: the close-down resumed the libraries (no paused page).
    steps = {"verb", "twizard"};
    steps.insert(steps.end(), toActions.begin(), toActions.end());
    add(steps, {"dump", "press", "cmdNav(0)", "quit"});
    r = drive(steps);
    EXPECT_FALSE(has(r.out, "Tape Library Manager - Tape library is paused")) << r.out;
    EXPECT_TRUE(has(r.out, "window \"Tape Library Manager - Choose tapes to insert and remove\"")) << r.out;
    // The slot the tape was taken from (entry 1: home slot 2) stayed empty
    // through the resume's slot check: only the other two are offered.
    const size_t again = r.out.find("line lboTapeActions");
    ASSERT_NE(again, std::string::npos) << r.out;
    const std::string left = r.out.substr(again, r.out.find("\ndump") - again);
    EXPECT_EQ(count("\n" + left, "\nline lboTapeActions [ ] Remove "), 2) << left;
    EXPECT_FALSE(has(left, " - slot 2\n")) << left;
    // The server knew of the removal: its check of the slots on resuming
    // found no slot emptied behind its back.
    const std::string log = admin({"statuscodes", "0-0-0-0"}).out;
    EXPECT_TRUE(has(log, "\nstatus 0x90092778 ")) << log;
    EXPECT_FALSE(has(log, "\nstatus 0x90092784 ")) << log;
}

TEST_F(TapesHost, TheGuideShowsTheTapeInventoryAndTheSkippedIntroductionHolds) {
    krtest::Output r = drive({"verb", "twizard", "press", "cmdTellMeMore", "png", "active", png("changetape"), "press",
                              "chkShowMe", "press", "cmdOk", "dump", "quit"});
    EXPECT_TRUE(has(r.out, "dialog Tape Library Manager - Changing tape settings\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "node kra Tape Inventory image tapes selected")) << r.out;
    EXPECT_FALSE(has(r.out, "window \"Tape Library Manager")) << r.out;
    // The introduction skipped, then the console killed: the next manager
    // opens on the server list.
    r = drive({"verb", "twizard", "press", "chkDontShowFirst", "press", "cmdNav(0)", "kill"});
    EXPECT_TRUE(has(r.out, "press cmdNav(0) done\n")) << r.out;
    EXPECT_FALSE(has(r.out, "\nend")) << r.out;
    r = drive({"verb", "twizard", "dump", "press", "cmdNav(0)", "quit"});
    EXPECT_TRUE(has(r.out, "window \"Tape Library Manager - Choose the Backup Service\"")) << r.out << r.err;
}

}  // namespace
