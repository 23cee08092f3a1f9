// A direct job with a destination in a test build of the service
// (krsvc_direct) that starts one as the administrator's job run does: a
// test job from the service to itself, over a session to itself on
// loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

using krtest::Console;
using krtest::has;
using krtest::Svc;

class KrsvcDirect : public Svc {
protected:
    std::string jobControl() { return krtest::screenShows(port_, "Execution Control - Job Control"); }
    // The server's name, as its own platform pair (1) has it.
    static std::string hostOf(Console& c) {
        std::smatch m;
        const std::string pairs = c.ok("ps\\PPDisplayAll");
        return std::regex_search(pairs, m, std::regex("ID=1, name='([^']*)'")) ? m[1].str() : "";
    }
};

// Listed with its job and destination while the job runs, both halves
// started (the destination's over the session); off the list once job
// control tells job services that the job ended.
TEST_F(KrsvcDirect, AJobWithADestinationIsListedUntilItEnds) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    Console c(port_);
    ASSERT_TRUE(c.open());
    const std::string host = hostOf(c);
    ASSERT_NE(host, "");
    const std::string said = c.ok("djtest\\TestJobStart \"" + host + "\" \"Direct test\" 4");
    ASSERT_TRUE(has(said, "started")) << said;

    const std::string listed = krtest::typeUntil(c, "jspm\\DirectJobListDisplay", "dest '", 20000);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        listed, m,
        std::regex("Running  [0-9]+ 'Direct test',, Job ([0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}) dest '([^']*)'")))
        << listed << jobControl();
    const std::string job = m[1].str();
    EXPECT_EQ(m[2].str(), host);
    // Job control names a half by the job's number (in hex) and role.
    const std::string number = job.substr(18 + job.substr(18).find_first_not_of('0'));
    const std::string started = jobControl();
    EXPECT_TRUE(has(started, "Leaving __ecjcDestJobStart - " + number + "-Dest - 'Direct test'")) << started;
    EXPECT_TRUE(has(started, "Leaving __ecjcJobStart - " + number + "-Src - 'Direct test'")) << started;

    std::string after = listed;
    for (int i = 0; i < 60 && has(after, "Direct test"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        after = c.ok("jspm\\DirectJobListDisplay");
    }
    EXPECT_FALSE(has(after, "Direct test")) << after << jobControl();
    EXPECT_TRUE(has(jobControl(), "Test Job completed normally - " + number + "-Src")) << jobControl();
    // The destination's half counts on its own: it completes, or, when the
    // source's end closed the session first, ends with the partner lost.
    const std::string destEnded = "Job is gone - " + number + "-Dest";
    std::string ended = jobControl();
    for (int i = 0; i < 40 && !has(ended, destEnded); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ended = jobControl();
    }
    EXPECT_TRUE(has(ended, destEnded)) << ended;
    EXPECT_TRUE(has(krtest::screenShows(port_, "JSPM"), "Completed job " + job));
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

}  // namespace
