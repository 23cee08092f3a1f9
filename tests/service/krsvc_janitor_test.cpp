// The job kinds that move no data in the real service: the janitor that
// policy services run once at start-up, to its end; script and test
// policies made and run now from a console, with the statuses they left
// in the service's status log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "tests/support/console.h"
#include "tests/support/krbase_env.h"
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
    // The source half of the job whose start job control logged as
    // "<number>-Src - '<name>'", as job services named it at its end.
    KRecJobDescriptorStruct jobOf(const std::string& name) {
        std::smatch m;
        const std::string started = jobControl();
        if (!std::regex_search(started, m, std::regex("Leaving __ecjcJobStart - ([0-9a-f]+)-Src - '" + name + "'")))
            return {};
        const unsigned long number = std::stoul(m[1].str(), nullptr, 16);
        const std::string ended = krtest::screenShows(port_, "JSPM");
        const std::regex completed("Completed job ([0-9a-f]{8})-([0-9a-f]{8})-([0-9a-f]{8})");
        for (auto it = std::sregex_iterator(ended.begin(), ended.end(), completed); it != std::sregex_iterator(); ++it)
            if (std::stoul((*it)[3].str(), nullptr, 16) == number)
                return {uint32_t(std::stoul((*it)[1].str(), nullptr, 16)), uint32_t(std::stoul((*it)[2].str(), nullptr, 16)),
                        uint32_t(number), 1};
        return {};
    }
    // The codes of each job's stored statuses, read from the status log of
    // the stopped service with the status management of this process.
    std::vector<std::set<uint32_t>> storedOnceStopped(const std::vector<KRecJobDescriptorStruct>& jobs) {
        std::vector<std::set<uint32_t>> out(jobs.size());
        setenv("KR_ROOT", root_.c_str(), 1);
        kr::rootSet(root_);
        piciServerWantedSet(FALSE);
        if (LIBBaseInit() != TRUE) {
            ADD_FAILURE() << "LIBBaseInit failed";
            return out;
        }
        dsdmHostServicesSet({});
        dsdmInitialize();
        {
            ecsmtest::StatusLog log;
            for (size_t i = 0; i < jobs.size(); ++i) {
                std::vector<uint32_t> codes;
                EXPECT_EQ(krtest::thrownBy([&] { codes = ecsmtest::storedCodes(&jobs[i]); }), 0u) << i;
                out[i].insert(codes.begin(), codes.end());
            }
        }
        dsdmDeinitialize();
        LIBBaseDeinit();
        return out;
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
        std::set<uint32_t> stored;  // among the job's stored statuses
    } cases[] = {
        // Started, journal play paused and resumed around the command,
        // completed.
        {"Script",
         {"p->JobParams.jobtype = 4", "p->JobParams.U.script.cmd = \"echo ran > " + out + "\""},
         "Script Job completed normally - ",
         {0x90242106, 0x90242133, 0x90242134, 0x90242107}},
        {"Test",
         {"p->JobParams.jobtype = 6", "p->JobParams.U.test.nSecs = 1"},
         "Test Job completed normally - ",
         {0x90242106, 0x90242107}},
    };
    std::vector<KRecJobDescriptorStruct> jobs;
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
        jobs.push_back(jobOf(k.name));
        ASSERT_NE(jobs.back().jobID, 0u) << jobControl() << krtest::screenShows(port_, "JSPM");
    }
    EXPECT_EQ(krtest::readAll(out), "ran\n");
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
    const std::vector<std::set<uint32_t>> stored = storedOnceStopped(jobs);
    for (size_t i = 0; i < jobs.size(); ++i)
        for (uint32_t code : cases[i].stored)
            EXPECT_EQ(stored[i].count(code), 1u) << cases[i].name << " " << std::hex << code;
}

}  // namespace
