// krhealth inside a test host, as root, on a root with a simulated library
// of one changer, one drive and three 200 MB tapes: the report shown at
// start, the library test driven through the window (comprehensive, the
// overwrite prompt, advanced with erasing), the service on the root
// turning the test off, and the report mode without a window.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/root/krroot.h"
#include "tests/support/medialib.h"
#include "tests/support/scratch.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

// Runs the built krhealth and khdrive programs inside a test host and judges them by what they
// leave behind: exit status, printed dump, log file and the library's settings file. The fixture
// sets up a root with those settings, and run starts a program there with its environment set for
// that command alone. Within the library test the runs build on one another, since the tapes keep
// what an earlier run wrote, so their order matters. The second test needs only the text report
// and the argument handling.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies the run's pictures for review when KR_REVIEW_DIR names a folder.
void keepPictures(const std::string& dir) {
    const char* keep = std::getenv("KR_REVIEW_DIR");
    if (!keep) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".png")
            std::filesystem::copy_file(entry.path(),
                                       std::string(keep) + "/krhealth-" + entry.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
}

class HealthWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the host cannot be brought up, the test is skipped with the reason rather than
        // failed, and its body does not run.
        const std::string why = hosts_.up({"hosta"});
        if (!why.empty()) GTEST_SKIP() << why;
        svc_.prepare();
        svc_.launcher_ = hosts_.launcher("hosta");
        root_ = svc_.root_;
        kr::rootSet(root_);
        krtest::MediaLibrary lib;
        lib.slots = 4;
        lib.drives = 1;
        lib.tapes = {0, 1, 2};
        lib.tapeKB = 200 * 1024;
        lib.blockSize = 4096;
        krtest::writeFile(kr::rootSub("etc") + "/DUREDER.INI", lib.ini());
        kr::rootSub("tapes");
    }

    // A program of the build inside the host, on the root.
    krtest::Shell run(const std::string& program, const std::vector<std::string>& args) {
        // The words are quoted, so a step argument such as `Test Status` stays one argument.
        // Standard error is folded into the output, so khdrive's messages on failed steps show up
        // in r.out when a check fails.
        std::string command = "cd " + krtest::shellQuoted(root_) + " && KR_ROOT=" + krtest::shellQuoted(root_) +
                              " KR_UNIT_DIR=" + krtest::shellQuoted(root_) +
                              " QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=" + krtest::shellQuoted(root_) + " " +
                              krtest::shellQuoted(program);
        for (const auto& a : args) command += " " + krtest::shellQuoted(a);
        return hosts_.exec("hosta", command + " 2>&1");
    }
    std::string tapeSetting(const std::string& key, int k) {
        const std::string ini = krtest::readAll(kr::rootSub("etc") + "/DUREDER.INI");
        const auto at = ini.find("[TAPE" + std::to_string(k) + "]");
        // The leading newline keeps a longer key that ends in the same letters from matching. For
        // a line BytesWritten=0, v moves on by 12 + 2, past the newline, the key and the equals
        // sign, to the 0. If the section or the key is not found, the result is empty.
        auto v = ini.find("\n" + key + "=", at);
        if (at == std::string::npos || v == std::string::npos) return "";
        v += key.size() + 2;
        return ini.substr(v, ini.find('\n', v) - v);
    }
    std::string log() { return krtest::readAll(root_ + "/log/krhealth.log"); }

    // Declared before svc_, so it outlives the service process that is launched through it.
    krtest::TestHosts hosts_;
    krtest::SvcProcess svc_;
    std::string root_;
};

TEST_F(HealthWindow, TheReportAndTheLibraryTests) {
    const std::string png = root_ + "/main.png";
    auto r = run(KR_KRHEALTH, {"--batch", "--screenshot", png, "--dump-widgets"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_GT(std::filesystem::file_size(png), 0u);
    EXPECT_TRUE(has(r.out, "window \"Korrind Systems Health Check\"\n")) << r.out;
    // The dump writes a line end in the text as a backslash and an n, so a control stays on one
    // line; hence the doubled backslashes in these patterns.
    EXPECT_TRUE(has(r.out, "ctl txtLog plaintextedit \"Korrind Systems environment check.\\n")) << r.out;
    EXPECT_TRUE(has(r.out, "problems detected.\\n\"")) << r.out;
    // The line end right after the caption matters: a disabled button has ` disabled` there, as
    // the last run of this test expects.
    EXPECT_TRUE(has(r.out, "ctl cmdTapeTest pushbutton \"&Library Test\"\n")) << "enabled: " << r.out;
    EXPECT_TRUE(has(r.out, "msgbox information \"Korrind Systems Health Check\" This log was saved as " + root_ +
                               "/log/krhealth.log -> OK"))
        << r.out;
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/log/krhealth.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The comprehensive test: its phases, its result and the log reloaded.
    r = run(KR_KHDRIVE, {"press", "cmdTapeTest", "until",  "Test Status",           "10",    "wait",      "0.3",
                         "dump",  "png",         "active", root_ + "/status.png",   "until", "Complete!", "240",
                         "dump",  "png",         "active", root_ + "/complete.png", "press", "cmdOK",     "wait",
                         "1",     "dump",        "quit"});
    // khdrive exits with 1 if a step failed, so a 0 here also says that the controls were found
    // and that no `until` ran out of its seconds.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "window \"Test Status\"\nctl fraPhase groupbox \"Test Phase\"\n")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "window \"Complete!\"\nctl fraResult groupbox \"Test Result\"\nctl lblResult label \"Test "
                    "Passed\"\n"))
        << r.out;
    // Three dumps are in the output; the last one, taken after cmdOK, holds the reloaded log. If
    // no dump lists the control, substr throws and the test fails.
    const std::string shown = r.out.substr(r.out.rfind("ctl txtLog "));
    const std::string last = shown.substr(0, shown.find('\n'));
    EXPECT_TRUE(std::regex_search(last, std::regex(R"(The tape library passed all tests\.(\\n)+"$)")))
        << "reloaded: " << last;
    EXPECT_TRUE(has(log(), "Executing comprehensive tests on the tape library\n"));

    // The tape now carries this host's test label: asked about, refused,
    // and the next slot passes.
    r = run(KR_KHDRIVE, {"answer", "No", "press", "cmdTapeTest", "until", "Complete!", "240", "dump", "press", "cmdOK",
                         "wait", "0.5", "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "msgbox exclamation \"Overwrite Tape\" The tape labeled Test Tape from hosta")) << r.out;
    // Unlike the dumped text, a box's text is printed with its real line ends, so this pattern
    // spans two lines.
    EXPECT_TRUE(
        has(r.out, " will now be overwritten.\nAll data on the tape will be lost. Do you want to proceed? -> No"))
        << r.out;
    EXPECT_TRUE(has(r.out, "ctl lblResult label \"Test Passed\"")) << r.out;
    EXPECT_TRUE(has(log(), "Slot: 2\n")) << log();

    // Advanced: 2 megabytes and a short erase leave the tape erased.
    r = run(KR_KHDRIVE, {"--command-line",
                         "advanced",
                         "answer",
                         "Yes",
                         "press",
                         "cmdTapeTest",
                         "until",
                         "Advanced Test Parameters",
                         "10",
                         "set",
                         "txtMBtoWrite",
                         "2",
                         "check",
                         "chkErase",
                         "on",
                         "check",
                         "optShort",
                         "on",
                         "dump",
                         "png",
                         "active",
                         root_ + "/advanced.png",
                         "press",
                         "cmdOK",
                         "until",
                         "Complete!",
                         "240",
                         "dump",
                         "press",
                         "cmdOK",
                         "wait",
                         "0.5",
                         "quit"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "item cboSlot \"1\" selected\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ctl optShort radiobutton \"Shor&t\" checked\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ctl lblResult label \"Test Passed\"")) << r.out;
    EXPECT_TRUE(has(log(), "Executing advanced tests on the tape library\n")) << log();
    // The run wrote 2 megabytes to the tape before erasing it, so a count of 0 shows that the
    // erase took effect and came last.
    EXPECT_EQ(tapeSetting("BytesWritten", 0), "0");
    keepPictures(root_);

    // With the service running on the root there is no library test.
    svc_.start({"-noservice"});
    ASSERT_TRUE(svc_.ready()) << svc_.err();
    r = run(KR_KRHEALTH, {"--batch", "--dump-widgets"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "ctl cmdTapeTest pushbutton \"&Library Test\" disabled\n")) << r.out;
    EXPECT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
}

TEST_F(HealthWindow, TheReportModeNeedsNoWindow) {
    const std::string out = root_ + "/errors.txt";
    // Not started through run, which would set the offscreen platform. With both variables removed
    // a window would have no display to open on, so a finished report shows that none was needed.
    auto r =
        hosts_.exec("hosta", "cd " + krtest::shellQuoted(root_) +
                                 " && env -u DISPLAY -u QT_QPA_PLATFORM KR_ROOT=" + krtest::shellQuoted(root_) + " " +
                                 krtest::shellQuoted(KR_KRHEALTH) + " -ERRORS -out " + krtest::shellQuoted(out));
    // What the check finds depends on the machine, so the three report results are all accepted; a
    // crash or a failed start is not.
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status << r.out;
    const std::string report = krtest::readAll(out);
    EXPECT_TRUE(has(report, "Korrind Systems environment check.\n")) << report;
    EXPECT_FALSE(has(report, "Warning:")) << "errors only: " << report;

    r = run(KR_KRHEALTH, {"-?"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "-Information\t")) << r.out;

    // 255 lies outside the report results 0 to 2, so a caller can tell a bad argument from a
    // finding. The option is in lower case here and in upper case above, and both are accepted.
    r = run(KR_KRHEALTH, {"-errors", "-bogus"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(has(r.out, "Argument \"-bogus\" not known...")) << r.out;
    EXPECT_TRUE(has(r.out, "-eventlogs")) << "the usage follows: " << r.out;
}

}  // namespace
