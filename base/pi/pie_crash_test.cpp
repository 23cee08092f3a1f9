// A program that faults leaves a readable crash report beside itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Looks for the child beside the running test binary, so the current directory does not matter: a
// test at /out/t gives /out/pie_crash_child. An unreadable link gives an empty string.
std::string childPath() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    // readlink adds no terminator; asking for one byte less than the array holds leaves room for
    // this one.
    self[n] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/pie_crash_child";
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Case {
    const char* mode;
    int signal;
    const char* name;
};

class CrashReport : public testing::TestWithParam<Case> {};

TEST_P(CrashReport, FaultWritesReportAndEndsTheProcess) {
    const Case& c = GetParam();
    std::string child = childPath();
    std::string report = child + ".RPT";
    // A report left by an earlier run would satisfy the text checks even if this child wrote
    // nothing.
    unlink(report.c_str());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Under the sanitizers the fault must reach our hook, not theirs.
        setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigfpe=0:handle_sigill=0:handle_sigbus=0", 1);
        execl(child.c_str(), child.c_str(), c.mode, static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the forked copy from running the parent's
        // exit handlers, and the normal exit with 127 then fails the WIFSIGNALED check as status
        // 32512.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Writing the report must not swallow the fault: a child that exits normally, even with 0,
    // fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string text = readAll(report);
    EXPECT_NE(text.find("//=============================================================="), std::string::npos);
    EXPECT_NE(text.find("Exception code: "), std::string::npos);
    EXPECT_NE(text.find(c.name), std::string::npos) << text;
    EXPECT_NE(text.find("Registers"), std::string::npos);
    EXPECT_NE(text.find("RIP"), std::string::npos);
    EXPECT_NE(text.find("Call stack:"), std::string::npos);
    EXPECT_NE(text.find("pie_crash_child"), std::string::npos);
    unlink(report.c_str());
}

// The mode doubles as the test name suffix, so it must stay unique and alphanumeric. The cases
// share one report path and must run one after another.
INSTANTIATE_TEST_SUITE_P(Faults, CrashReport,
                         testing::Values(Case{"segv", SIGSEGV, "C0000005 ACCESS_VIOLATION"},
                                         Case{"divide", SIGFPE, "C0000094 INT_DIVIDE_BY_ZERO"},
                                         Case{"break", SIGTRAP, "80000003 BREAKPOINT"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
