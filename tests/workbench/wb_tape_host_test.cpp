// The workbench's tape and report windows against a storage server in a
// test host (krsvc_direct -noservice, whose djtest\ commands label tapes
// as the tape writer does) with a simulated library of 4 slots, one
// drive and tapes in slots 0-2, driven by obdrive: the tape inventory
// and its commands, the rotation settings stored and read back after the
// server was killed, the tape details page the server keeps current, and
// the report window.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <sys/wait.h>

#include "tests/support/console.h"
#include "tests/support/medialib.h"
#include "tests/workbench/wbhost.h"

namespace {

class WbTapeHost : public WbJournalHost {
protected:
    void beforeStart() override {
        krtest::MediaLibrary library;
        library.slots = 4;
        library.drives = 1;
        library.tapes = tapes_;
        std::ofstream(kra_.root_ + "/etc/DUREDER.INI") << library.ini();
        journalStart(KR_JNL_FAKE);
    }
    // Two of the tapes labelled (written to) through the service's
    // command screen, so that the server lists them; their ids.
    void labelTapes(std::vector<std::string>& ids) {
        std::unique_ptr<krtest::Console> console;
        // The command screen may come up a moment after the service answers.
        bool open = false;
        for (int i = 0; i < 20 && !open; ++i) {
            hosts_.inHost("kra", [&] { console = std::make_unique<krtest::Console>(kra_.port_); });
            open = console && console->open();
            if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(open) << kra_.log();
        for (const char* slot : {"1", "2"}) {
            const std::string made = console->ok(std::string("djtest\\ActiveTapeNew ") + slot, 120000);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(made, m, std::regex("tape ([0-9]+)"))) << made;
            ids.push_back(m[1].str());
            const std::string put =
                console->ok(std::string(R"(djtest\HoldfastPut "\\\\KRA\\C:\\wb\\t)") + slot + "\" 2000 \"x\"", 120000);
            ASSERT_TRUE(has(put, "queued")) << put;
            const std::string written = console->ok("djtest\\ActiveTapeWrite", 120000);
            ASSERT_TRUE(has(written, "written")) << written;
        }
    }
    // The server window of kra, then `steps`.
    krtest::Output onServer(std::vector<std::string> steps) {
        std::vector<std::string> all{"list", "kra", "pick", "kra", "command", "32772"};
        all.insert(all.end(), steps.begin(), steps.end());
        return drive("kra", all);
    }

    std::vector<uint32_t> tapes_{0, 1, 2};
};

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The inventory lists what the server lists, a tape marked lost shows so
// after the re-read with its row still selected, and found again clears
// it; the sets view has its own columns. The rotation settings stored
// from the sheet survive a kill of the server.
TEST_F(WbTapeHost, TheInventoryItsCommandsAndTheRotationSettings) {
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(labelTapes(ids));
    // The second tape taken out of the library while the server is down:
    // only a tape outside the library can be lost.
    kra_.stop(SIGTERM);
    krtest::MediaLibrary library;
    library.slots = 4;
    library.drives = 1;
    library.tapes = {0};
    std::ofstream(kra_.root_ + "/etc/DUREDER.INI") << library.ini();
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();

    const std::string view = "59648";
    const auto r = onServer({"command", "32800", "rows", view, "png", "active", ns_ + "/tapes.png", "pickrow", view,
                             ids[1], "command", "32802", "rows", view, "command", "32805", "rows", view, "command",
                             "32810", "rows", view, "png", "active", ns_ + "/sets.png", "command", "32809", "command",
                             "32811", "window", "Tape Inventory Properties - kra", "set", "1222", "1", "set", "1224",
                             "9", "tab", "Overwrite", "set", "1232", "1", "press", "1", "dump"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "msgbox none")) << r.out;
    EXPECT_TRUE(has(r.out, "child \"Tape Inventory - kra\"\n")) << r.out;
    EXPECT_TRUE(has(r.out, "heads [Tape Id|Location|Capacity|Date|Expires|Errors]\n")) << r.out;
    EXPECT_TRUE(has(r.out, "heads [Set|Start Date|End Date|Set Type|Tape Type|Permanent?]\n")) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("rows " + view + " ([0-9]+) columns 6\n"))) << r.out;
    const int tapes = std::stoi(m[1].str());
    EXPECT_EQ(tapes, 2) << r.out;
    {
        EXPECT_TRUE(std::regex_search(r.out, std::regex("row [01] \\[" + ids[0] + "\\|Slot 1\\|"))) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("row [01] \\[" + ids[1] + "\\|(Offsite|Online)\\|"))) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("row [01] \\[" + ids[1] + "\\|[^\n]*\\|Lost\\|[^\n]*\\] selected\n")))
            << r.out;
        const size_t found = r.out.find("command 32805 ran\n");
        ASSERT_NE(found, std::string::npos) << r.out;
        EXPECT_FALSE(std::regex_search(r.out.substr(found, r.out.find("command 32810", found) - found),
                                       std::regex("\\|Lost\\|")))
            << r.out;
    }
    keepPictures(ns_);

    // Killed at once after the sheet's OK, the server still has the
    // settings when it is back.
    kra_.stop(SIGKILL);
    kra_.start({"-noservice"}, {"KR_MSRPC_NS=" + ns_});
    ASSERT_TRUE(kra_.ready()) << kra_.err() << kra_.log();
    const auto again = onServer({"command", "32800", "command", "32811", "window", "Tape Inventory Properties - kra",
                                 "dump", "tab", "Overwrite", "dump", "press", "2"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.out, "ctl 1224 edit \"9\"")) << again.out;
    EXPECT_TRUE(has(again.out, "ctl 1232 check \"Overwrite tapes from other Backup products\" checked")) << again.out;
}

// The tape details page gathers until the server's first report, then
// shows the library's requests; a report opens its window, and a second
// one replaces its text in the same window.
TEST_F(WbTapeHost, TapeDetailsAndTheReportWindow) {
    const auto r = onServer({"click", "1383", "page", "waitpage", "Tape Library Status: ", "page", "png", "active",
                             ns_ + "/tapedetails.png", "activate", "Server: kra", "command", "32816", "window",
                             "Running Report for", "waitclose", "page", "png", "active", ns_ + "/report.png",
                             "activate", "Server: kra", "command", "32816", "window", "Running Report for",
                             "waitclose", "dump"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "page 1\npage [ Gathering tape detail information...]\n")) << r.out;
    EXPECT_TRUE(has(r.out, "waitpage Tape Library Status:  found\n")) << r.out;
    EXPECT_TRUE(has(r.out, "page [BTape Library Status: ")) << r.out;
    EXPECT_TRUE(has(r.out, "page [        ** Requests for Library Library **]\n")) << r.out;
    EXPECT_TRUE(has(r.out, "child \"Tape Details - kra\"\n")) << r.out;
    EXPECT_EQ(count(r.out, "waitclose accepted\n"), 2) << r.out;
    // The window shows the server's text, without the terminator it ends in.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("waitclose accepted\ncommand 32816 ran\npage [1-9][0-9]*\n"
                                                    "page \\[[^\n]*Report From[^\n]*\\]\n")))
        << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("page [")) {
            EXPECT_TRUE(line.ends_with("]")) << line;
        }
    EXPECT_EQ(count(r.out, "child \"Report - kra\"\n"), 1) << r.out;
    EXPECT_FALSE(has(r.out, "msgbox none")) << r.out;
    keepPictures(ns_);
}

}  // namespace

namespace {

// The tape library manager over a library with tapes in slots 0 and 1.
class WbTapeManagerHost : public WbTapeHost {
protected:
    WbTapeManagerHost() { tapes_ = {0, 1}; }
};

// Every on-line tape can be taken out at the operator's request: the
// libraries are paused while the door is open, the moves are reported,
// and the libraries run again afterwards, so a second run finds nothing
// paused; the inventory no longer has the tapes in their slots.
TEST_F(WbTapeManagerHost, ShowAllTapesRemovesThemAndReturnsTheLibrary) {
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(labelTapes(ids));
    const std::string view = "59648";
    const auto r = drive("kra", {"list", "kra", "pick", "kra", "command", "32772", "command", "32800", "rows", view,
                                 "command", "32821", "wizard", "png", "active", ns_ + "/tapemgr-select.png", "select",
                                 "1000", "kra", "next", "wizard", "set", "1328", "1", "press", "1326:from slot 1",
                                 "dump", "png", "active", ns_ + "/tapemgr-choose.png", "next", "wizard", "dump", "png",
                                 "active", ns_ + "/tapemgr-instructions.png", "next", "wizard", "finish", "wait", "3",
                                 "command", "32821", "wizard", "select", "1000", "kra", "next", "wizard", "cancel",
                                 "close", "Tape Inventory - kra", "activate", "Server: kra", "command", "32800",
                                 "rows", view});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "wizard 198 Tape Library Manager - Select Holdfast system")) << r.out;
    EXPECT_TRUE(has(r.out, "item 1000 \"kra\"")) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 201 Tape Library Manager - Choose tapes to insert & remove")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("item 1326 \"Remove [^\"]* tape[^\"]* from slot 2\"")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("item 1326 \"Remove [^\"]* tape[^\"]* from slot 1\" selected")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("ctl 1327 static \"[^\"]* may be removed at user's request\"")))
        << r.out;
    EXPECT_TRUE(has(r.out, "selfclose Dismounting Tape Library accepted")) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 202 Tape Library Manager - Insert and Remove Tapes")) << r.out;
    EXPECT_TRUE(has(r.out, "Slot 1:\n- Remove tape from slot 1, and label:")) << r.out;
    EXPECT_TRUE(has(r.out, "Slot 2:\n- Remove tape from slot 2, and label:")) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 203 Tape Library Manager - Finished!")) << r.out;
    // The second run goes straight to the choice: nothing is paused.
    EXPECT_EQ(count(r.out, "wizard 201 "), 2) << r.out;
    EXPECT_EQ(count(r.out, "wizard 199 "), 0) << r.out;
    EXPECT_FALSE(has(r.out, "msgbox none")) << r.out;
    // The inventory had the tapes in their slots, and has them no more.
    const size_t first = r.out.find("command 32800 ran");
    const size_t wizard = r.out.find("command 32821 ran");
    const size_t after = r.out.rfind("command 32800 ran");
    ASSERT_NE(after, std::string::npos) << r.out;
    ASSERT_LT(first, wizard);
    EXPECT_TRUE(std::regex_search(r.out.substr(first, wizard - first), std::regex("\\|Slot [12]\\|"))) << r.out;
    EXPECT_FALSE(std::regex_search(r.out.substr(after), std::regex("\\|Slot [12]\\|"))) << r.out;
    keepPictures(ns_);
}

}  // namespace
