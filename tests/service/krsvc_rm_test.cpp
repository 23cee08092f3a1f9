// The restore manager in the real service: the rm\ commands typed on the
// command screen, a list handle that is no list refused, and the service
// going on after it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/console.h"
#include "tests/support/svc.h"

namespace {

using krtest::Console;
using krtest::has;
using krtest::Svc;

class KrsvcRestoreManager : public Svc {};

TEST_F(KrsvcRestoreManager, CommandsShowAndChangeTheControls) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    Console c(port_);
    ASSERT_TRUE(c.open());
    std::string out = c.ok(R"(rm\Global)");
    for (const char* line : {"ROLList Init 1000 Inc 1000 Max -1 TapeObj 7000\n", "Reserve Timeout: 1 minutes\n",
                             "Use FOT: YES\n", "Tape before disk: NO\n", "Update cache slot mode time: TRUE\n"})
        EXPECT_TRUE(has(out, line)) << line << out;
    out = c.ok(R"(rm\Global UseFOT = y)");
    EXPECT_TRUE(has(out, "Use FOT: YES\n")) << out;
    out = c.ok(R"(rm\Global UseFOT = true)");
    EXPECT_TRUE(has(out, "Use FOT: NO\n")) << out;
    out = c.type(R"(rm\Global Foo = 1)");
    EXPECT_TRUE(has(out, " *** Control Foo is unknown ***\n")) << out;
    out = c.ok(R"(rm\ScanInfoDump)");
    EXPECT_TRUE(has(out, "0 scans in list\n")) << out;
    out = c.type(R"(rm\ROLHandleDump 1234)");
    EXPECT_FALSE(has(out, "Cache transfer head")) << out;
    // The service goes on.
    out = c.ok(R"(rm\Global)");
    EXPECT_TRUE(has(out, "Use FOT: NO\n")) << out;
}

}  // namespace
