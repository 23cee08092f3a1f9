// Restoring from the object workbench on a real pair whose target keeps
// the source's files in its Holdfast store and on tape: objbench (driven
// by obdrive, as root in the target's host, the source's own account
// stored as its "Default") takes the restore wizard through a search of
// the older versions of a file and restores the older one elsewhere on
// the source, byte for byte; the server window's restore dialog restores
// the latest one; and the directory trees show the target's volumes and
// the servers its store holds.
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/e2e/tapepair.h"
#include "tests/e2e/tree.h"
#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;
using e2e::within;
using krtest::has;

class RestorePair : public e2e::PairTest {
protected:
    void SetUp() override { pairUp("wbrestore", e2e::kTapeSettings, e2e::tapeLibrary()); }

    // obdrive in the target's host with a profile of its own; bounded.
    krtest::Shell drive(const std::vector<std::string>& steps) {
        const std::string user = pair_->dir() + "/wbuser";
        fs::create_directories(user + "/run");
        fs::permissions(user + "/run", fs::perms::owner_all);
        std::string command = "timeout 600 " + krtest::shellQuoted(KR_HOST_SCRIPT) + " exec " +
                              krtest::shellQuoted(pair_->dir() + "/hosts") + " " + pair_->env("DST_HOST") +
                              " env TZ=UTC KR_ROOT=" + krtest::shellQuoted(pair_->env("DST_ROOT")) +
                              " XDG_CONFIG_HOME=" + krtest::shellQuoted(user) +
                              " XDG_RUNTIME_DIR=" + krtest::shellQuoted(user + "/run") +
                              " QT_QPA_PLATFORM=offscreen " + krtest::shellQuoted(OB_DRIVE);
        for (const std::string& step : steps) command += " " + krtest::shellQuoted(step);
        return krtest::shell(command);
    }
    // The source host's own account, stored as the workbench's "Default".
    void sourceAccountStored() {
        const krtest::Shell made = krtest::shell(krtest::shellQuoted(KR_HOST_SCRIPT) + " account " +
                                                 krtest::shellQuoted(pair_->dir() + "/hosts") + " " +
                                                 pair_->env("SRC_HOST") + " " + kAccount + " " +
                                                 krtest::shellQuoted(kPassword));
        ASSERT_EQ(made.status, 0) << made.out;
        const char* krreg = std::getenv("KRREG");
        ASSERT_NE(krreg, nullptr);
        const std::vector<std::pair<std::string, std::string>> values{
            {"Username", kAccount}, {"Domain", pair_->env("SRC_HOST")}, {"Password", kPassword}};
        for (const auto& [name, data] : values) {
            const krtest::Shell r = krtest::shell(
                "env XDG_CONFIG_HOME=" + krtest::shellQuoted(pair_->dir() + "/wbuser") + " " + krtest::shellQuoted(krreg) +
                " --user set " + krtest::shellQuoted("Software\\Korrind Systems\\OB\\Default") + " " + name + " sz " +
                krtest::shellQuoted(data));
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    static constexpr const char* kAccount = "krobuser";
    static constexpr const char* kPassword = "Kr-7pass#word";

    // Waits until the target's catalog has `n` instances of the file, each
    // with an on-line tape copy; gives them, newest first.
    std::vector<e2e::Instance> storedOnTape(const std::string& name, size_t n) {
        std::string dump;
        std::vector<e2e::Instance> instances;
        const bool stored = within(180, [&] {
            instances = e2e::catalogDump(*pair_, &dump)[name];
            return e2e::onTape(instances) >= n;
        }, 1000);
        EXPECT_TRUE(stored) << name << " " << n << "\n" << dump;
        return instances;
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(prot_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Once the target's history says the restore job `name` ended.
    bool restoreEnded(const std::string& name, std::string& history) {
        // The catalog may spell the system's name in its own case.
        const std::regex ended("\njob [0-9a-f-]+ state 12 Completed type 7 Restore started [^\n]* name " + name + "\n",
                               std::regex::icase);
        return within(180, [&] { return std::regex_search(history = admin("jobenum history") + "\n", ended); }, 1000);
    }
    bool waitFile(const std::string& file) {
        return within(300, [&] { return fs::exists(file); }, 100);
    }
    static void keepPictures(const std::string& review) {
        const char* keep = std::getenv("KR_REVIEW_DIR");
        if (!keep) return;
        for (const auto& entry : fs::directory_iterator(review))
            fs::copy_file(entry.path(), std::string(keep) + "/objbench-e2e-" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
    }
};

// A version time as the wizard's list shows it (the workbench runs in UTC).
std::string versionText(uint32_t t) {
    const time_t when = t;
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[64];
    strftime(text, sizeof text, parts.tm_hour == 0 && parts.tm_min == 0 ? "%m/%d/%Y  at midnight" : "%m/%d/%Y  at %H:%M",
             &parts);
    return text;
}

TEST_F(RestorePair, AnOlderVersionAndTheLatestComeBackThroughTheWorkbench) {
    if (!pairIsUp()) return;
    const std::string versions[] = {e2etree::randomBytes(300000, 31), e2etree::randomBytes(200000, 32)};
    write("versioned", versions[0]);
    const uint32_t policy = pair_->protect("--store holdfast --schedule off");
    ASSERT_NE(policy, 0u);
    pair_->runNow(policy);
    storedOnTape("versioned", 1);
    // The second version in a later minute, so that the two are told
    // apart in the wizard's list.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(62 - now % 60));
    write("versioned", versions[1]);
    const std::vector<e2e::Instance> stored = storedOnTape("versioned", 2);
    ASSERT_EQ(stored.size(), 2u);
    const std::string older = versionText(stored[1].Stamp);
    ASSERT_NE(older, versionText(stored[0].Stamp));
    ASSERT_NO_FATAL_FAILURE(sourceAccountStored());

    const std::string src = pair_->env("SRC_HOST"), dst = pair_->env("DST_HOST");
    const std::string dir = pair_->dir(), review = dir + "/review";
    fs::create_directories(review);
    const std::string started = dir + "/started", ended = dir + "/ended";
    const std::string job = "Restore files for " + src;
    auto run = std::async(std::launch::async, [&] {
        return drive({
            // Both servers connected first.
            "list", dst + "," + src, "pick", dst, "command", "32772", "pick", src, "command", "32772",
            "command", "32820", "wizard", "png", "active", review + "/188.png", "dump", "select", "1000", src,
            "wizard", "next", "wizard", "png", "active", review + "/190.png", "set", "1294", "1", "next",
            "set", "1298", "1", "png", "active", review + "/191.png", "next", "wizard", "press", "1180",
            "set", "1025", "I C:\\prot\\versioned", "press", "1", "png", "active", review + "/192.png", "next",
            "wizard", "png", "active", review + "/193.png", "set", "1304", "1", "next", "wizard", "dump",
            "png", "active", review + "/194.png", "select", "1317", older, "next", "wizard", "dump",
            "png", "active", review + "/195.png", "press", "1318", "tab", "Redirect", "set", "1201", "1",
            "select", "1212", src, "set", "1051", "C:\\restored", "set", "1202", "1",
            "png", "active", review + "/options-redirect.png", "tab", "Overwrite",
            "png", "active", review + "/options-overwrite.png", "tab", "Job",
            "png", "active", review + "/options-job.png", "press", "1", "next", "wizard", "dump",
            "png", "active", review + "/196.png", "finish", "mark", started, "waitfile", ended,
            // The latest version through the server window's restore.
            "activate", "Server: " + dst, "command", "32795", "window", "Restore parameters", "select", "1249", src, "press", "1027",
            "set", "1025", "IS C:\\prot\\*", "press", "1", "select", "1212", src, "set", "1201", "1",
            "set", "1051", "C:\\latest", "png", "active", review + "/restore-params.png", "press", "1",
            "command", "32812", "window", "Registry Restore Parameters", "png", "active", review + "/registry-restore-params.png", "cancel",
            // The trees.
            "command", "32776", "expand", "1047", "[Volumes]", "expand", "1047", "C:", "tree", "1047",
            "png", "active", review + "/nt-tree.png", "press", "1",
            "command", "32795", "press", "1196", "expand", "1047", "[Servers]", "expand", "1047", src, "tree", "1047",
            "png", "active", review + "/hx-tree.png", "press", "1", "cancel"});
    });
    ASSERT_TRUE(waitFile(started));
    std::string history;
    const bool wizardJobEnded = restoreEnded(job, history);
    std::ofstream(ended) << "x";
    const krtest::Shell r = run.get();
    ASSERT_EQ(r.status, 0) << r.out;
    keepPictures(review);
    ASSERT_TRUE(wizardJobEnded) << history << r.out;

    // The wizard: the source listed, one holder, the versions found, the
    // older chosen, redirected to the source.
    EXPECT_TRUE(has(r.out, "wizard 188 Restore Wizard - Choose Original System buttons 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 190 Restore Wizard - What do you want to restore? buttons 3\n")) << r.out;
    // The source's volume, as its Holdfast store names it.
    EXPECT_TRUE(has(r.out, "item 1296 \"C:\" selected\n")) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 192 Restore Wizard - Select files to restore")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("dialog Scanning Holdfast\\.\\.\\.\n([^\n]*\n)?scan ended \\[[0-9]+ files "
                                                    "located, total of [0-9]+ backup copies found\\]\n")))
        << r.out;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(r.out, found, std::regex("The Holdfast has found ([0-9]+) backups that contain")))
        << r.out;
    EXPECT_GE(std::stoi(found[1].str()), 2) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 195 Restore Wizard - Choose a name buttons 3\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\"" + job + "\"", std::regex::icase))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("The job '" + job + "' will restore selected files as of " + older + "\\.",
                                                    std::regex::icase)))
        << r.out;
    EXPECT_TRUE(has(r.out, "Restore files to 'C:\\restored'")) << r.out;

    // The older version in the redirection, the protected folder untouched.
    EXPECT_TRUE(e2e::readAll(dir + "/src/restored/prot/versioned") == versions[0]) << history;
    EXPECT_TRUE(e2e::readAll(prot_ + "/versioned") == versions[1]);
    // The latest version by the server window's restore.
    EXPECT_TRUE(restoreEnded("Restore", history)) << history << r.out;
    EXPECT_TRUE(within(120, [&] { return e2e::readAll(dir + "/src/latest/prot/versioned") == versions[1]; }, 1000))
        << history;

    // The trees: the target's volumes, and the source in its store.
    EXPECT_TRUE(has(r.out, "dialog NT FileSystem Tree - ")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("item 0 \\[\\[Volumes\\]\\] \\+\nitem 1 \\[C:\\] \\+\nitem 2 "))) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Holdfast Directory Tree - ")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("item 0 \\[\\[Servers\\]\\] \\+\n(item 1 [^\n]*\n)*item 1 \\[" + src + "\\] \\+\nitem 2 \\[C:",
                                                    std::regex::icase)))
        << r.out;
    pair_->unsched(policy);
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
