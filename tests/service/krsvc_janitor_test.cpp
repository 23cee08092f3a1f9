// The job kinds that move no data in the real service: the janitor that
// policy services run once at start-up, to its end; script and test
// policies made and run now from a console.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

using krtest::Console;
using krtest::has;
using krtest::Svc;

class KrsvcJanitor : public Svc {
protected:
    std::string jobControl() { return krtest::screenShows(port_, "Execution Control - Job Control"); }
    // Waits (bounded) until the job-control screen shows the text.
    bool jobControlShows(const std::string& text, int seconds) {
        for (int i = 0; i < seconds * 2; ++i) {
            if (has(jobControl(), text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }
};

TEST_F(KrsvcJanitor, TheStartUpJanitorRunsItsStepsToTheEnd) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_TRUE(jobControlShows("ja: job completed - ", 60)) << jobControl();
    const std::string shown = jobControl();
    EXPECT_TRUE(has(shown, "ja: JobStart - ")) << shown;
    EXPECT_TRUE(has(shown, "ja: Entering __ecjfjaJanitorThread - ")) << shown;
    EXPECT_TRUE(has(shown, "ja: Leaving __ecjfjaJanitorThread - ")) << shown;
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

// A policy of this server alone on the Janitor's schedule, made with
// ps\PolicyCreate from the console's own record and run at once; ends with
// its kind's completion text and its completion alert in the event log.
TEST_F(KrsvcJanitor, ScriptAndTestPoliciesRunNowToTheirEnd) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_TRUE(jobControlShows("ja: job completed - ", 60)) << jobControl();
    Console c(port_);
    ASSERT_TRUE(c.open());
    const std::string out = root_ + "/out";
    c.ok("DECLARE p : KRpsPolicy");
    c.ok("p = cp\\MALLOC 2048");
    struct Case {
        const char* name;
        std::vector<std::string> fields;  // console statements filling the job's parameters
        const char* completed;
    } cases[] = {
        {"Script",
         {"p->JobParams.jobtype = 4", "p->JobParams.U.script.cmd = \"echo ran > " + out + "\""},
         "Script Job completed normally - "},
        {"Test", {"p->JobParams.jobtype = 6", "p->JobParams.U.test.nSecs = 5"}, "Test Job completed normally - "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // One short statement a line: the line editor echoes every key.
        c.ok("clib\\MemSet p 0 sizeof(*p)");
        c.ok(std::string("p->PolicyName = \"") + k.name + "\"");
        c.ok("p->idSched = 1");
        for (const std::string& field : k.fields) c.ok(field);
        const std::string made = c.ok("ps\\PolicyCreate \"admin\" p 0");
        ASSERT_FALSE(has(made, "Error")) << made;
        std::smatch m;
        const std::string id = c.ok("OUTPUT p->idPolicy");
        ASSERT_TRUE(std::regex_search(id, m, std::regex("= ([0-9]+)"))) << id;
        const std::string ran = c.ok("jspm\\PolicyRunNow " + m[1].str());
        ASSERT_FALSE(has(ran, "Error")) << ran;
        EXPECT_TRUE(jobControlShows(k.completed, 30)) << jobControl();
    }
    EXPECT_EQ(krtest::readAll(out), "ran\n");
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

}  // namespace
