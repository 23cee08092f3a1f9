// The job kinds that move no data in the real service: the janitor that
// policy services run once at start-up, to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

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

}  // namespace
