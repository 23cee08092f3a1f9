// The console's tape actions against a storage server whose simulated
// library holds a tape the server has written (krsvc_direct writes it
// through its djtest\ commands), in test host kra as root: the tape
// menu's "Mark Tape as Lost" on the tape out of the library (then Found
// is offered), "Never Expire", then "Expire Now" on the permanent tape,
// each asked once; expired, the tape leaves the unexpired tapes' view.
#include "tests/qbadmin/consolehost.h"
#include "tests/support/console.h"
#include "tests/support/medialib.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace {

using qbtest::has;

class TapeHost : public qbtest::ConsoleFixture {
protected:
    TapeHost() : ConsoleFixture("qbadmin_tape") {
        tsList_.clear();
        giveLibrary({0, 1}, 4, 1);
    }
    // The service writes a tape of its own through its command screen.
    void writeTape() {
        std::unique_ptr<krtest::Console> console;
        bool open = false;
        for (int i = 0; i < 20 && !open; ++i) {
            hosts_.inHost(host_, [&] { console = std::make_unique<krtest::Console>(svc_.port_); });
            open = console && console->open();
            if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(open) << svc_.log();
        const std::string made = console->ok("djtest\\ActiveTapeNew 2", 120000);
        ASSERT_TRUE(std::regex_search(made, std::regex("tape [0-9]+"))) << made;
        ASSERT_TRUE(has(console->ok(R"(djtest\HoldfastPut "\\\\KRA\\C:\\qb\\t1" 2000 "x")", 120000), "queued"));
        ASSERT_TRUE(has(console->ok("djtest\\ActiveTapeWrite", 120000), "written"));
    }
};

TEST_F(TapeHost, LostThenNeverExpireThenExpireNowAskOnceEach) {
    ASSERT_NO_FATAL_FAILURE(writeTape());
    // Taken out of the library while the server is down: only a tape that
    // is not on line can be lost.
    svc_.stop(SIGTERM);
    krtest::MediaLibrary library;
    library.slots = 4;
    library.drives = 1;
    library.tapes = {0};
    std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << library.ini();
    svc_.start({"-noservice"});
    ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
    const krtest::Output r =
        drive({"click", "kra", "click", "kra Tape Inventory", "button", "Tapes ", "wait", "2", "dump",
               "answer", "Yes", "rclick-row", "0", "choose", "Mark Tape as &Lost", "wait", "2", "rclick-row", "0", "popup",
               "answer", "Yes", "rclick-row", "0", "choose", "&Never Expire", "wait", "2",
               "answer", "Yes", "rclick-row", "0", "choose", "&Expire Now", "wait", "2", "dump", "log", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    const size_t never = out.find("choose &Never Expire done"), expire = out.find("choose &Expire Now done");
    ASSERT_NE(never, std::string::npos) << out;
    ASSERT_NE(expire, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(never, expire - never),
                    "msgbox question \"Never Expire?\" This action prevents the tape from ever expiring"))
        << out;
    const std::string after = out.substr(expire);
    EXPECT_TRUE(has(after, "msgbox question \"Expire Now?\" Expiring a tape will allow it to be reused")) << after;
    // Expired, the tape is no longer among the unexpired ones.
    EXPECT_FALSE(has(after, "\nrow 0 ")) << after;
    EXPECT_EQ(after.find("msgbox", after.find("msgbox") + 1), std::string::npos) << after;
    // Lost, asked once; after the refresh the menu offers Found.
    const size_t lost = out.find("choose Mark Tape as &Lost done");
    ASSERT_NE(lost, std::string::npos) << out;
    const std::string marked = out.substr(lost, never - lost);
    EXPECT_TRUE(has(marked, "msgbox question \"Mark as Lost?\" Indicating that a tape is lost")) << marked;
    EXPECT_TRUE(has(marked, "popup Mark Tape as &Found shown enabled\n")) << marked;
    EXPECT_TRUE(has(marked, "popup Mark Tape as &Lost shown disabled\n")) << marked;
    EXPECT_EQ(marked.find("msgbox", marked.find("msgbox") + 1), std::string::npos) << marked;
    EXPECT_TRUE(has(out, "TapesAction(permanent)\n")) << out;
    EXPECT_TRUE(has(out, "TapesAction(recycle)\n")) << out;
    EXPECT_FALSE(has(out, "RPC ERROR!!!")) << out;
}

// A written tape's row of the inventory view, "properties": its details.
TEST_F(TapeHost, ATapeRowShowsItsProperties) {
    ASSERT_NO_FATAL_FAILURE(writeTape());
    std::string png = dir_ + "/tapeprops.png";
    if (const char* review = std::getenv("KR_REVIEW_DIR")) png = std::string(review) + "/tapeprops.png";
    const krtest::Output r = drive({"click", "kra", "click", "kra Tape Inventory", "button", "Tapes ", "wait", "2", "row",
                                    "0", "verb", "properties", "png", "active", png, "dump", "quit"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "dialog Tape Properties\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("edit txtDetails\\(0\\) \\[[^\\]\n]+\\]"))) << r.out;
    EXPECT_TRUE(has(r.out, "label \"Lost:\"")) << r.out;
    EXPECT_TRUE(has(r.out, "edit txtDetails(8) [no]")) << r.out;
    EXPECT_FALSE(has(r.out, "RPC ERROR!!!")) << r.out;
}

}  // namespace
