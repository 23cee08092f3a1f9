// Recovering a Holdfast server's own databases from the workbench: the
// real service (krsvc_direct) on a simulated changer in a test host, its
// datasets copied to the tape of slot 1 and then lost, started in the
// recovery mode; objbench, driven by obdrive in the same host, picks the
// server and runs the recovery wizard untouched. With the tape the
// databases come back and the server window opens; without it the
// recovery must be started again and the old files stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/drchanger.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;

class WbRecoveryHost : public krtest::DatasetsChanger {
protected:
    WbRecoveryHost() : DatasetsChanger("kwr", {0}) {}
    void SetUp() override {
        DatasetsChanger::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        user_ = svc_.root_ + "/wbuser";
        fs::create_directories(user_ + "/run");
        fs::permissions(user_ + "/run", fs::perms::owner_all);
    }

    // obdrive as root in the host, headless, with a profile of its own;
    // bounded.
    krtest::Output drive(std::vector<std::string> args) {
        std::vector<std::string> command{"240"};
        for (const std::string& l : hosts_.launcher(host_)) command.push_back(l);
        command.push_back(OB_DRIVE);
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + svc_.root_, "XDG_CONFIG_HOME=" + user_,
                                   "XDG_RUNTIME_DIR=" + user_ + "/run", "QT_QPA_PLATFORM=offscreen"});
    }
    void keepPictures() {
        const char* keep = std::getenv("KR_REVIEW_DIR");
        if (!keep) return;
        for (const auto& entry : fs::directory_iterator(user_))
            if (entry.path().extension() == ".png")
                fs::copy_file(entry.path(), std::string(keep) + "/objbench-" + entry.path().filename().string(),
                              fs::copy_options::overwrite_existing);
    }

    std::string user_;
};

TEST_F(WbRecoveryHost, TheWizardUntouchedRestoresTheDatabasesAndOpensTheServer) {
    ASSERT_NO_FATAL_FAILURE(copyOnTape());
    const std::vector<std::string> copied = datasetFiles();
    ASSERT_FALSE(copied.empty());
    for (const std::string& f : copied) fs::remove(datasets_ + "/" + f);
    ASSERT_NO_FATAL_FAILURE(runModeSet(1));
    ASSERT_NO_FATAL_FAILURE(start());

    const krtest::Output r =
        drive({"list", "kwr", "pick", "kwr", "command", "32772", "wizard", "png", "active", user_ + "/drwiz-intro.png",
               "next", "wizard", "next", "wizard", "finish", "dump"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "wizard 208 Holdfast Recovery Wizard - Introduction")) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 209 Holdfast Recovery Wizard - Resume backup?")) << r.out;
    EXPECT_TRUE(has(r.out, "wizard 210 Holdfast Recovery Wizard - Finish")) << r.out;
    EXPECT_TRUE(has(r.out, "selfclose Holdfast Recovery - Inventory Progress") ||
                has(r.out, "status [Restoring data from onsite tape 10000]"))
        << r.out;
    // The simulated changer restores so quickly that the restore may be
    // over before its progress shows; when it shows, its end is told.
    if (has(r.out, "dialog Holdfast Recovery - Database Restore Progress")) {
        EXPECT_TRUE(has(r.out, "msgbox information \"objbench\" Databases Restored -> OK")) << r.out;
    }
    EXPECT_FALSE(has(r.out, "msgbox none")) << r.out;
    EXPECT_TRUE(has(r.out, "child \"Server: kwr\"")) << r.out;
    EXPECT_EQ(markerRead(), "the copy");
    EXPECT_TRUE(within(60, [&] { return (runMode() & 1) == 0; })) << runMode();
    keepPictures();
}

TEST_F(WbRecoveryHost, WithoutTheTapeTheWizardShowsAgainAndTheOldFilesStay) {
    ASSERT_NO_FATAL_FAILURE(copyOnTape());
    marker("old");
    const std::vector<std::string> before = datasetFiles();
    fs::remove(svc_.root_ + "/tapes/" + krtest::MediaLibrary::image(0));
    ASSERT_NO_FATAL_FAILURE(runModeSet(1));
    ASSERT_NO_FATAL_FAILURE(start());

    const krtest::Output r = drive({"list", "kwr", "pick", "kwr", "command", "32772", "wizard", "next", "next",
                                    "finish", "wizard", "cancel", "dump"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The wizard shows again once the restore failed (told as such when
    // the restore's progress was still showing).
    if (has(r.out, "dialog Holdfast Recovery - Database Restore Progress")) {
        EXPECT_TRUE(
            has(r.out, "msgbox warning \"objbench\" Restore didn't work. You must start recovery again -> OK"))
            << r.out;
    }
    const size_t scanned = r.out.find("selfclose Holdfast Recovery - Inventory Progress");
    ASSERT_NE(scanned, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wizard 208 ", scanned), std::string::npos) << r.out;
    EXPECT_FALSE(has(r.out, "msgbox none")) << r.out;
    EXPECT_FALSE(has(r.out, "child \"Server: kwr\"")) << r.out;
    EXPECT_EQ(datasetFiles(), before);
    EXPECT_EQ(markerRead(), "old");
    EXPECT_EQ(runMode() & 1, 1u);
}

}  // namespace
