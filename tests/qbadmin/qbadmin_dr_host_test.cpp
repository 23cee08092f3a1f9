// A storage server brought back from tape through the console: the real
// service (krsvc_direct, whose djtest\DatasetsToTape writes a copy of its
// datasets to the tape of slot 1) in test host kdq, its datasets lost and
// the service started in the recovery mode; qbadmin in the same host with
// "TSList" = the host. A click on the server's node opens the recovery
// wizard; Finish starts the recovery, the wizard follows it to its end and
// closes by itself, and the datasets are back. Without the tape image the
// old files stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "tests/support/drchanger.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;

constexpr char16_t kSettings[] = u"Software\\Korrind Systems\\Management Console\\Settings";

class ConsoleDR : public krtest::DatasetsChanger {
protected:
    ConsoleDR() : DatasetsChanger("kdq", {0}) {}
    void SetUp() override {
        DatasetsChanger::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        user_ = svc_.root_ + "/consoleuser";
        fs::create_directories(svc_.root_ + "/consolerun");
        fs::permissions(svc_.root_ + "/consolerun", fs::perms::owner_all);
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, user_ + "/korrind/registry");
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::CurrentUser).setValue(kSettings, u"TSList", kr::reg::Value::sz(u"kdq"), true),
                  kr::reg::Status::Ok);
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
    }
    // qbdrive in the host, as root, bounded in time.
    krtest::Output drive(const std::vector<std::string>& steps) {
        std::vector<std::string> command{"300"};
        for (const std::string& l : hosts_.launcher(host_)) command.push_back(l);
        command.push_back(QB_DRIVE);
        command.push_back("--");
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + svc_.root_, "XDG_CONFIG_HOME=" + user_,
                                   "XDG_RUNTIME_DIR=" + svc_.root_ + "/consolerun", "QT_QPA_PLATFORM=offscreen",
                                   "LC_ALL=C.UTF-8"});
    }
    // The steps of a recovery started with the wizard's defaults: the
    // pages, Finish, and waits inside the windows that follow it.
    static std::vector<std::string> recoverySteps(const std::string& pngDir) {
        std::vector<std::string> steps{"click", "kdq", "drdump", "press", "cmdNav(2)", "press", "cmdNav(2)", "drdump"};
        if (!pngDir.empty()) steps.insert(steps.end(), {"png", "active", pngDir + "/dr_finished.png"});
        steps.insert(steps.end(), {"press", "cmdNav(2)", "drdump"});
        for (int i = 0; i < 20; ++i) steps.insert(steps.end(), {"wait", "3", "drdump"});
        steps.insert(steps.end(), {"log", "quit"});
        return steps;
    }
    std::string user_;
};

std::string pngDir() {
    const char* dir = std::getenv("KR_PNG_DIR");
    return dir && *dir ? dir : "";
}

TEST_F(ConsoleDR, TheWizardRecoversTheServerAndClosesByItself) {
    ASSERT_NO_FATAL_FAILURE(copyOnTape());
    const std::vector<std::string> copied = datasetFiles();
    ASSERT_FALSE(copied.empty());
    for (const std::string& f : copied) fs::remove(datasets_ + "/" + f);
    ASSERT_NO_FATAL_FAILURE(runModeSet(1));
    ASSERT_NO_FATAL_FAILURE(start());

    const krtest::Output r = drive(recoverySteps(pngDir()));
    const std::string& out = r.out;
    EXPECT_TRUE(has(out, "drwindow Backup Service Recovery Wizard - Introduction\ndrpage Introduction\n")) << out << r.err;
    EXPECT_TRUE(has(out, "drsummary [\xE2\x80\xA2 Inventory the tape library and recover the databases from the most "
                         "recently created tape.||\xE2\x80\xA2 Enable all policies after file history is imported.]"))
        << out;
    EXPECT_TRUE(has(out, "*** Submitting Recovery Job ***")) << out;
    EXPECT_TRUE(has(out, "DR WIZ: Recovery state is")) << out;
    EXPECT_TRUE(has(out, "drlabel The inventory of server kdq is underway.") ||
                has(out, "drlabel The recovery of the database on server kdq is underway."))
        << out;
    // The wizard has closed by itself before the steps ran out: Finish
    // returns when the recovery has ended, and no window is left.
    const size_t finish = out.rfind("press cmdNav(2) done\n");
    ASSERT_NE(finish, std::string::npos) << out;
    EXPECT_TRUE(has(out.substr(finish), "drdump done")) << out;
    EXPECT_FALSE(has(out.substr(finish), "drwindow ")) << out;
    EXPECT_FALSE(has(out, "RPC ERROR!!!")) << out;
    EXPECT_TRUE(within(60, [&] { return datasetFiles() == copied; })) << out;
    EXPECT_EQ(markerRead(), "the copy");
    EXPECT_TRUE(within(60, [&] { return (runMode() & 1) == 0; })) << runMode();
    EXPECT_TRUE(within(60, [&] { return has(calls({"jobenum", "history"}).out, "name Import Recovery"); }))
        << calls({"jobenum", "history"}).out;
}

TEST_F(ConsoleDR, WithoutTheTapeImageTheOldFilesStay) {
    ASSERT_NO_FATAL_FAILURE(copyOnTape());
    marker("old");
    const std::vector<std::string> before = datasetFiles();
    fs::remove(svc_.root_ + "/tapes/" + krtest::MediaLibrary::image(0));
    ASSERT_NO_FATAL_FAILURE(runModeSet(1));
    ASSERT_NO_FATAL_FAILURE(start());

    const krtest::Output r = drive(recoverySteps(""));
    const std::string& out = r.out;
    EXPECT_TRUE(has(out, "*** Submitting Recovery Job ***")) << out << r.err;
    // Either the chooser found nothing usable, or the recovery ended in
    // state 2 with the failure's message.
    EXPECT_TRUE(has(out, "Unable to locate any usable databases on the selected tapes.") ||
                has(out, "Got RecoveryState krDRStateNotRestoring") ||
                has(out, "The recovery of the Backup Service has been cancelled as requested."))
        << out;
    EXPECT_EQ(datasetFiles(), before);
    EXPECT_EQ(markerRead(), "old");
    EXPECT_EQ(runMode() & 1, 1u);
}

}  // namespace
