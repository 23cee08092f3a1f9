// The road of a disaster recovery in the real service (krsvc_direct, whose
// djtest\DatasetsToTape writes the datasets to a new active tape as the
// tape writer does after a write session) on an sdbridge changer in a test
// host: the datasets lost with the service stopped, RunMode bit 0 set, the
// service started in the recovery mode, and an administrator's session
// (csuiclient as root in the host) starting a Fast restore: the states and
// the end as its events, the datasets back, the normal mode with the
// recovery import; and without the tape, the old files kept and the
// recovery mode kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/drchanger.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;

class KrsvcDR : public krtest::DatasetsChanger {
protected:
    KrsvcDR() : DatasetsChanger("kdr", {0}) {}
    // The recovery's states and end in the session's lines.
    static std::vector<std::string> states(const std::string& out) {
        std::vector<std::string> s;
        const std::regex state("drstate ([0-9]+)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), state); it != std::sregex_iterator(); ++it)
            s.push_back((*it)[1].str());
        return s;
    }
    // Whether `seen` is `all` with some left out, in its order.
    static bool inOrder(const std::vector<std::string>& seen, const std::vector<std::string>& all) {
        size_t at = 0;
        for (const std::string& s : seen) {
            while (at < all.size() && all[at] != s) ++at;
            if (at++ == all.size()) return false;
        }
        return true;
    }
};

TEST_F(KrsvcDR, AFastRestoreBringsTheDatasetsBackAndTheNormalModeWithTheRecoveryImport) {
    ASSERT_NO_FATAL_FAILURE(copyOnTape());
    const std::vector<std::string> copied = datasetFiles();
    ASSERT_FALSE(copied.empty());
    // The datasets are lost; the service is told to start for a recovery.
    for (const std::string& f : copied) fs::remove(datasets_ + "/" + f);
    ASSERT_NO_FATAL_FAILURE(runModeSet(1));
    ASSERT_NO_FATAL_FAILURE(start());

    const krtest::Output r = calls({"drstart", "1", "1", "await", "15", "awaitstate", "1"});
    EXPECT_TRUE(has(r.out, "drstart 0x00000000")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "drcomplete 1")) << r.out << svc_.log();
    // A state change not yet sent gives way to the next one: the session
    // sees the first and the last (after the end's event 15), the others
    // only when it was quick.
    const std::vector<std::string> seen = states(r.out);
    EXPECT_TRUE(inOrder(seen, {"3", "6", "7", "1"})) << r.out;
    ASSERT_FALSE(seen.empty()) << r.out;
    EXPECT_EQ(seen.front(), "3") << r.out;
    EXPECT_EQ(seen.back(), "1") << r.out;
    // The dataset restore from tape is told as its stages (14) and its
    // slots (13).
    EXPECT_TRUE(has(r.out, "event 14")) << r.out;
    EXPECT_TRUE(has(r.out, "event 13")) << r.out;
    EXPECT_EQ(datasetFiles(), copied);
    EXPECT_EQ(markerRead(), "the copy");
    // The normal mode: bit 0 clear, the remaining rows started, and the
    // import of what the tapes hold after the copy ran as a job.
    EXPECT_TRUE(within(60, [&] { return (runMode() & 1) == 0; })) << runMode();
    EXPECT_TRUE(within(60, [&] {
        const std::string log = svc_.log();
        return has(log, "tipostdr Init") && has(log, "ti2 Init");
    })) << svc_.log();
    EXPECT_TRUE(within(60, [&] {
        const krtest::Output jobs = calls({"jobenum", "history"});
        return has(jobs.out, "name Import Recovery");
    })) << calls({"jobenum", "history"}).out << svc_.log();
}

TEST_F(KrsvcDR, WithoutTheTapeTheRecoveryEndsIn2AndTheOldFilesStay) {
    ASSERT_NO_FATAL_FAILURE(copyOnTape());
    marker("old");
    const std::vector<std::string> before = datasetFiles();
    fs::remove(svc_.root_ + "/tapes/" + krtest::MediaLibrary::image(0));
    ASSERT_NO_FATAL_FAILURE(runModeSet(1));
    ASSERT_NO_FATAL_FAILURE(start());

    const krtest::Output r = calls({"drstart", "1", "1", "await", "15", "awaitstate", "2"});
    EXPECT_TRUE(has(r.out, "drstart 0x00000000")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "drcomplete 0")) << r.out;
    const std::vector<std::string> seen = states(r.out);
    EXPECT_TRUE(inOrder(seen, {"3", "6", "7", "2"})) << r.out;
    ASSERT_FALSE(seen.empty()) << r.out;
    EXPECT_EQ(seen.back(), "2") << r.out;
    EXPECT_EQ(datasetFiles(), before);
    EXPECT_EQ(markerRead(), "old");
    EXPECT_EQ(runMode() & 1, 1u);
}

}  // namespace
