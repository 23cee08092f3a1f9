// Job services in the real service: on a fresh server the Janitor's policy
// is scheduled and run at once, as the policy job manager's screen and its
// list show.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/console.h"
#include "tests/support/svc.h"
#include "tests/support/terminal.h"

namespace {

using krtest::Console;
using krtest::has;
using krtest::Svc;

TEST_F(Svc, AFreshServerSchedulesAndRunsTheJanitor) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    krtest::ScreenWatch jspm(port_);
    ASSERT_TRUE(jspm.open("JSPM"));
    for (const char* line : {"Initialized", "Scheduled Policy 'Janitor' (id=1), SchedID 1, PPid 0",
                             "Ran now: job 'Janitor' for '<TS>'"})
        EXPECT_TRUE(jspm.waitFor(line, 10000)) << line << "\n" << jspm.text();

    Console c(port_);
    ASSERT_TRUE(c.open());
    // Idle once its start has ended: a blank state.
    const std::string idle = std::string(8, ' ') + " 1 'Janitor', Sched 1";
    const std::string listed = krtest::typeUntil(c, "jspm\\PolicyListDisplay", idle, 20000);
    EXPECT_TRUE(has(listed, idle)) << listed;
    EXPECT_EQ(c.ok("jspm\\DirectJobListDisplay").find("Job"), std::string::npos);
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
}

}  // namespace
