// Browsing and restoring the target's Holdfast store as an administrator
// does, through the management program over a UI session to the target of
// tests/e2e/pair.sh, whose target has a tape library: a file written
// through the source's mount and protected into the Holdfast store is
// listed by a scan of the store; once tape protection has stored it, a
// historic-version scan of its folder reports its instance's time and
// ends with -1; its system is in the catalog-system list, and a restore
// job brings its bytes back into another folder of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/e2e/tapepair.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;
using e2e::within;
using krtest::has;

// The times of every "instances" line, in order.
std::vector<long> instanceTimes(const std::string& out) {
    std::vector<long> times;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("instances")) continue;
        // Each time is followed by its date; -1, the end, by none.
        std::istringstream words(line.substr(9));
        for (std::string w; words >> w;)
            if (w == "-1" || w.find_first_not_of("0123456789") == std::string::npos) times.push_back(std::stol(w));
    }
    return times;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

class BrowsePair : public e2e::PairTest {
protected:
    void SetUp() override {
        pairUp("browsee2e", e2e::kTapeSettings, e2e::tapeLibrary());
        if (!pairIsUp()) return;
        host_ = pair_->env("SRC_HOST");
        jobs_ = pair_->watch("SRC", "Execution Control - Job Control");
        ASSERT_TRUE(jobs_) << "the source's job-control screen cannot be watched";
    }
    // The store path of the protected folder as the target's catalog has it.
    std::string folder() const { return krtest::shellQuoted("\\\\" + host_ + "\\C:\\prot"); }

    std::string host_;
    std::unique_ptr<krtest::ScreenWatch> jobs_;
};

TEST_F(BrowsePair, TheStoreIsBrowsedAndAFileRestoredFromIt) {
    const std::string bytes = "kept in the Holdfast store\n" + std::string(5000, 'x');
    std::ofstream(prot_ + "/kept.txt", std::ios::binary) << bytes;
    std::string said;
    const uint32_t policy = pair_->protect("--store holdfast --schedule off", &said);
    ASSERT_NE(policy, 0u) << said;
    pair_->runNow(policy);
    ASSERT_TRUE(jobs_->waitFor("dest synch complete event set", 120000)) << jobs_->text();

    // The store at its latest point lists the file with its size.
    const std::string entry = "\nentry kept.txt size " + std::to_string(bytes.size()) + "\n";
    std::string listed;
    EXPECT_TRUE(within(60, [&] { return has(listed = admin("hxenum " + folder() + " latest"), entry); }, 1000))
        << listed;
    // The catalog-system list names the source.
    const std::string systems = admin("catalogservers");
    EXPECT_TRUE(has(upper(systems), "\nSYSTEM " + upper(host_) + "\n")) << systems;
    // The file's instance reaches the catalog when tape protection has
    // stored it; then the historic scan, asked for every version, reports
    // its own time, and ends with -1.
    std::string dump;
    std::vector<e2e::Instance> kept;
    ASSERT_TRUE(within(90, [&] { return e2e::onTape(kept = e2e::catalogDump(*pair_, &dump)["kept.txt"]) > 0; }, 1000))
        << dump;
    const std::string scan = admin("historicscan 2 " + folder() + " awaitscan");
    EXPECT_TRUE(has(scan, "awaitscan ended")) << scan;
    const std::vector<long> times = instanceTimes(scan);
    ASSERT_FALSE(times.empty()) << scan;
    EXPECT_EQ(times.back(), -1) << scan;
    for (size_t i = 0; i + 1 < times.size(); ++i) EXPECT_GT(times[i], 0) << scan;
    for (const e2e::Instance& i : kept)
        EXPECT_NE(std::find(times.begin(), times.end(), long{i.Stamp}), times.end()) << i.Stamp << "\n" << scan << dump;

    pair_->unsched(policy);
    // A restore of the folder into another folder of the source, the
    // objects keeping their whole path: the same bytes.
    ASSERT_NO_FATAL_FAILURE(restored("browse", "latest", "C:\\restored", "0x10"));
    EXPECT_EQ(e2e::readAll(pair_->dir() + "/src/restored/prot/kept.txt"), bytes);
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
