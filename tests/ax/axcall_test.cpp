// axcall as a program of its own, without servers: the settings the
// system control writes survive a SIGKILL right after their call
// returned, failed calls print their codes, and a control renders as a
// PNG for review.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test works in a directory of its own, and the environment puts KR_ROOT and the XDG
// directories under it. Runs of axcall within one test therefore share their stored settings,
// while separate tests do not.
class AxCall : public ::testing::Test {
protected:
    void SetUp() override { dir_ = krtest::freshDir("axcall"); }
    void TearDown() override {
        // With an error_code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::vector<std::string> environment() const {
        return {"XDG_CONFIG_HOME=" + dir_ + "/user", "XDG_RUNTIME_DIR=" + dir_, "QT_QPA_PLATFORM=offscreen",
                "LC_ALL=C.UTF-8", "KR_ROOT=" + dir_ + "/root"};
    }
    // The timeout program ends a run that hangs after 60 seconds. --batch has to come before the
    // first step, since axcall would read it as a step after that.
    krtest::Output axcall(std::vector<std::string> steps) {
        std::vector<std::string> command{"60", AX_CALL, "--batch"};
        command.insert(command.end(), steps.begin(), steps.end());
        return krtest::runProgram("/usr/bin/timeout", command, environment());
    }
    std::string dir_;
};

TEST_F(AxCall, SettingsSurviveAKill) {
    const std::vector<std::string> env = environment();
    krtest::Child child([&](FILE* out, int) {
        // execve keeps descriptor 1, so what axcall prints goes to the stream the test reads its
        // lines from.
        dup2(fileno(out), 1);
        // The long wait keeps axcall in its event loop after the second put, so the kill hits a
        // running process and not one that has already left normally.
        std::vector<std::string> args{AX_CALL, "--batch", "new", "KR.AxSysCtrl.1", "put", "15", "Width", "640",
                                      "put", "16", "Last", "kra", "wait", "30"};
        // These arrays only point into args and e, which stay untouched until execve; each ends
        // with the null pointer it requires.
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        for (std::string& v : e) envp.push_back(v.data());
        envp.push_back(nullptr);
        execve(AX_CALL, argv.data(), envp.data());
    });
    std::string seen;
    // Reading stops once the second put is reported; the bound of 8 lines leaves room for others
    // printed before it.
    for (int i = 0; i < 8 && !has(seen, "put 16\n"); ++i) seen += child.line(5000) + "\n";
    ASSERT_TRUE(has(seen, "put 15\nput 16\n")) << seen;
    child.kill();

    // A new process reads the values back, with the keys in another case, and a key that was not
    // put.
    const auto r = axcall({"new", "KR.AxSysCtrl.1", "get", "15", "width", "get", "16", "LAST", "get", "15", "none",
                          "get", "16", "Version"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The library's load wrote the profile's version into the fresh hive.
    EXPECT_TRUE(has(r.out, "get 15 = 640\nget 16 = kra\nget 15 = 0\nget 16 = 2.0\n")) << r.out;
}

TEST_F(AxCall, FailedCallsAndTheReviewPicture) {
    const std::string png = dir_ + "/sys.png";
    // The two failed calls only print their codes and the run goes on, but "9x" ends it before the
    // png step is reached.
    const auto r = axcall({"new", "KR.AxSysCtrl.1", "get", "3", "put", "2", "5", "get", "99", "call", "9x", "png", png});
    EXPECT_TRUE(has(r.out, "get 3 = V2.2.1 Build 1545-0\nput 2 error 0x800A017F\nget 99 error 0x80020003\n"))
        << r.out << r.err;
    EXPECT_EQ(r.status, 2) << "a DISPID that is no number ends the run";
    EXPECT_TRUE(has(r.err, "\"9x\" is no DISPID")) << r.err;

    const auto pic = axcall({"new", "KR.AxSysCtrl.1", "png", png});
    ASSERT_EQ(pic.status, 0) << pic.out << pic.err;
    EXPECT_TRUE(has(pic.out, "png " + png + "\n")) << pic.out;
    std::ifstream file(png, std::ios::binary);
    char magic[8] = {};
    // The PNG signature has its letters in bytes 1 to 3, after a non-ASCII byte.
    file.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");

    const auto unknown = axcall({"new", "KR.NoSuch.1"});
    // Status 1 is an unknown ProgID, reported on stdout; a step that cannot be read gives 2.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(has(unknown.out, "new KR.NoSuch.1 error unknown ProgID\n")) << unknown.out;
}

// The schedule in each style and the calendar rendered for review at the
// size asked ($AX_CALL_PNG, a folder, keeps them).
TEST_F(AxCall, ScheduleAndCalendarPictures) {
    std::vector<std::string> steps;
    std::vector<std::string> files;
    for (const char* style : {"0", "1", "2"}) {
        files.push_back(dir_ + "/schedule-style" + style + ".png");
        steps.insert(steps.end(), {"new", "KR.AxSchCtrl.1", "put", "1", style, "put", "5", "1",
                                   std::string(24, '1'), "png", files.back(), "420x160"});
    }
    files.push_back(dir_ + "/calendar.png");
    steps.insert(steps.end(),
                 {"new", "KR.AxCal.1", "put", "5", "2", "put", "6", "2000", "png", files.back(), "420x160"});
    const auto r = axcall(steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& png : files) {
        EXPECT_TRUE(has(r.out, "png " + png + "\n")) << r.out;
        std::ifstream file(png, std::ios::binary);
        // 8 bytes of signature, 8 of chunk length and type, then 4 each for width and height. The
        // low two bytes are enough here: 420 is 1 * 256 + 164.
        unsigned char head[24] = {};
        file.read(reinterpret_cast<char*>(head), sizeof head);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG") << png;
        // The header's width and height, big-endian.
        EXPECT_EQ((head[18] << 8) | head[19], 420) << png;
        EXPECT_EQ((head[22] << 8) | head[23], 160) << png;
        // rfind keeps the slash, so the file name is appended straight to the folder, which must
        // already exist.
        if (const char* keep = std::getenv("AX_CALL_PNG"))
            std::filesystem::copy_file(png, std::string(keep) + png.substr(png.rfind('/')),
                                       std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
