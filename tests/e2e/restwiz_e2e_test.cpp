// The console's restore wizard on a real pair whose target keeps the
// source's files in its Holdfast store and on tape: qbadmin's driver, as
// root in the target's host with both servers listed and the source's
// own account stored, takes the wizard through a Time-Slice search of a
// file's versions and restores the older one elsewhere on the source,
// byte for byte; a second run restores the most current copy of the
// volume into another folder, after the console was killed with the
// introduction skipped.
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/consolepair.h"
#include "tests/e2e/tapepair.h"
#include "tests/e2e/tree.h"
#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;
using e2e::within;
using krtest::has;

class RestWizPair : public e2e::ConsolePairTest {
protected:
    void SetUp() override {
        // The target with its library and the tape-commit settings.
        ::setenv("KR_PAIR_SETTINGS", e2e::kTapeSettings, 1);
        const std::string library = e2e::tapeLibrary();
        ::setenv("KR_PAIR_LIBRARY", library.c_str(), 1);
        consolePairUp("restwize2e");
        ::unsetenv("KR_PAIR_SETTINGS");
        ::unsetenv("KR_PAIR_LIBRARY");
        // The console knows the two servers only: one holds the source's
        // backups.
        if (pairIsUp()) set("Software\\Korrind Systems\\Management Console\\Settings", "TSList", dst_ + "," + src_);
    }
    // The driver in UTC, so the test can write the version it picks.
    krtest::Shell driveUtc(const std::vector<std::string>& steps) {
        std::string command = "timeout 600 " + krtest::shellQuoted(KR_HOST_SCRIPT) + " exec " +
                              krtest::shellQuoted(pair_->dir() + "/hosts") + " " + dst_ +
                              " env TZ=UTC KR_ROOT=" + krtest::shellQuoted(pair_->env("DST_ROOT")) +
                              " XDG_CONFIG_HOME=" + krtest::shellQuoted(user_) + " XDG_RUNTIME_DIR=" + krtest::shellQuoted(user_ + "/run") +
                              " QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 " + krtest::shellQuoted(QB_DRIVE) + " --";
        for (const std::string& step : steps) command += " " + krtest::shellQuoted(step);
        return krtest::shell(command);
    }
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
    // The restore job NAME ended in the target's history.
    bool ended(const std::string& name, std::string& history) {
        const std::regex done("\njob [0-9a-f-]+ state 12 Completed type 7 Restore started [^\n]* name " + name + "\n");
        return within(180, [&] { return std::regex_search(history = admin("jobenum history") + "\n", done); }, 1000);
    }
    static void review(const std::string& png) {
        if (const char* keep = std::getenv("KR_REVIEW_DIR"))
            fs::copy_file(png, std::string(keep) + "/restwiz-e2e-" + fs::path(png).filename().string(),
                          fs::copy_options::overwrite_existing);
    }
};

// A version's time as the wizard lists it in UTC and the C locale.
std::string versionText(uint32_t t) {
    const time_t when = t;
    struct tm parts {};
    gmtime_r(&when, &parts);
    char text[64];
    strftime(text, sizeof text, "%a %-d %b %Y %I:%M %p", &parts);
    return text;
}

TEST_F(RestWizPair, AnOlderVersionThenTheCurrentCopyComeBack) {
    if (!pairIsUp()) return;
    const std::string versions[] = {e2etree::randomBytes(300000, 41), e2etree::randomBytes(200000, 42)};
    write("versioned", versions[0]);
    const uint32_t policy = pair_->protect("--store holdfast --schedule off");
    ASSERT_NE(policy, 0u);
    pair_->runNow(policy);
    storedOnTape("versioned", 1);
    // The second version in a later minute: the list shows minutes.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(62 - now % 60));
    write("versioned", versions[1]);
    const std::vector<e2e::Instance> stored = storedOnTape("versioned", 2);
    ASSERT_EQ(stored.size(), 2u);
    const std::string older = versionText(stored[1].Stamp);
    ASSERT_NE(older, versionText(stored[0].Stamp));

    const std::string dir = pair_->dir();
    const std::string pngs[] = {dir + "/page0.png", dir + "/page1.png", dir + "/page3.png", dir + "/page4.png", dir + "/sizer.png",
                                dir + "/page6.png", dir + "/page7.png", dir + "/page8.png", dir + "/overwrite.png",
                                dir + "/redirect.png", dir + "/job.png", dir + "/page9.png"};
    const krtest::Shell r = driveUtc(
        {"verb", "rwizard", "dump", "png", "active", pngs[0], "press", "chkDontShowFirst", "press", "cmdNav(2)", "dump", "png", "active", pngs[1], "select",
         "lstTargets", src_, "press", "cmdNav(2)", "dump", "png", "active", pngs[2], "press", "optFiles", "press", "cmdNav(2)",
         "press", "optTimeSlice", "dump", "png", "active", pngs[3], "press", "cmdNav(2)", "dump", "tree", "C:\\prot\\", "wait", "3",
         "filesdump", "files", "versioned", "press", "cmdInclude", "rulesdump", "png", "active", pngs[4], "press", "cmdNav(2)", "dump",
         "press", "optAll", "png", "active", pngs[5], "press", "cmdNav(2)", "wait", "10", "scanevents", "versions", "dump", "png",
         "active", pngs[6], "select", "lstVersions", older, "press", "cmdNav(2)", "dump", "png", "active", pngs[7], "press",
         "cmdOptions", "dump", "png", "active", pngs[8], "tab", "Redirect", "press", "chkRedirect", "select", "cboPath", src_, "set",
         "txtPath", "C:\\restored", "dump", "png", "active", pngs[9], "tab", "Job", "png", "active", pngs[10], "press", "cmdOK",
         "press", "cmdNav(2)", "dump", "restoresummary", "png", "active", pngs[11], "press", "cmdNav(2)", "wait", "2", "restoreparams", "dump", "log", "kill"});
    // The console is killed once the wizard has closed.
    ASSERT_TRUE(has(r.out, "restoreparams jobType 7 ")) << r.out;
    EXPECT_TRUE(has(r.out, "Restore Wizard - Choose the original system")) << r.out;
    EXPECT_TRUE(has(r.out, "What data from " + src_ + " do you want to restore from the Backup Service of " + dst_ + "?")) << r.out;
    EXPECT_TRUE(has(r.out, "dialog Restore Wizard - Select files to restore")) << r.out;
    EXPECT_TRUE(has(r.out, "versions [The Quillbank has found ")) << r.out;
    EXPECT_TRUE(has(r.out, "version 1 [" + older + "]")) << r.out;
    EXPECT_TRUE(has(r.out, "summary [The job \"Restore one or more files for " + src_ +
                               "\" will restore Selected files and directories as of " + older + " of " + src_ +
                               " from the Backup Service of " + dst_ + "]"))
        << r.out;
    EXPECT_TRUE(has(r.out, "summary [\u2022 Restore Selected files and directories as of " + older + " to \\\\" + src_ +
                               "\\C:\\restored]"))
        << r.out;
    EXPECT_TRUE(has(r.out, "RedirectionPath [C:\\restored] OriginalServer [" + src_ + "]")) << r.out;
    std::string history;
    ASSERT_TRUE(ended("\"?Restore one or more files for " + src_ + "\"?", history)) << history << r.out;
    EXPECT_TRUE(e2e::readAll(dir + "/src/restored/prot/versioned") == versions[0]) << history;
    EXPECT_TRUE(e2e::readAll(prot_ + "/versioned") == versions[1]);
    EXPECT_TRUE(has(r.out, "node " + dst_ + " Running Jobs image jobs selected")) << r.out;
    for (const std::string& png : pngs) review(png);

    // The most current copy of volume C: into another folder.
    // The skipped introduction survived the kill: page 1 comes first.
    const krtest::Shell c = driveUtc({"verb", "rwizard", "dump", "select", "lstTargets", src_, "press", "cmdNav(2)",
                                      "press", "optVolume", "press", "cmdNav(2)", "press", "optCurrent", "press", "cmdNav(2)",
                                      "press", "cmdOptions", "tab", "Redirect", "press", "chkRedirect", "select", "cboPath", src_,
                                      "set", "txtPath", "C:\\current", "press", "cmdOK", "press", "cmdNav(2)", "press", "cmdNav(2)",
                                      "restoreparams", "quit"});
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_TRUE(has(c.out, "dialog Restore Wizard - Choose the original system\n")) << c.out;
    EXPECT_TRUE(has(c.out, "ctl cmdNav(1) button \"< &Back\" disabled\n")) << c.out;
    EXPECT_TRUE(has(c.out, "restoreparams jobType 7 ")) << c.out;
    EXPECT_TRUE(has(c.out, " ViewTime -1.000000 ")) << c.out;
    ASSERT_TRUE(ended("\"?Restore volume C: for " + src_ + "\"?", history)) << history << c.out;
    EXPECT_TRUE(within(60, [&] { return e2e::readAll(dir + "/src/current/prot/versioned") == versions[1]; }, 1000)) << history;
    pair_->unsched(policy);
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
