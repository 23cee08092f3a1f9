// objbench as a program of its own: usage and version, a faulty option,
// the review outputs, one workbench per session, the placement kept when
// SIGTERM closes it, and its stored settings across a SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/basehost.h"
#include "tests/support/guiprogram.h"

namespace {

using krtest::Outcome;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ObjbenchProgram : public krtest::GuiProgramTest {
protected:
    ObjbenchProgram() : GuiProgramTest(KR_OBJBENCH, "objbenchproc") {}

    kr::reg::Value setting(const std::u16string& section, std::u16string_view name) {
        kr::reg::Value v;
        kr::reg::Hive(dir_ + "/config/korrind/registry")
            .getValue(u"Software\\Korrind Systems\\objbench\\" + section, name, v);
        return v;
    }
};

// Usage and version answer without a display; a faulty option ends the
// program with its reason.
TEST_F(ObjbenchProgram, UsageVersionAndAFaultyOption) {
    for (std::string& e : env_)
        if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) e = "QT_QPA_PLATFORM=nosuchplatform";
    Outcome help = run({"--batch", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "usage: objbench ")) << help.out;
    Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_search(version.out, std::regex("^objbench_ version [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\\n")))
        << version.out;
    for (std::string& e : env_)
        if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) e = "QT_QPA_PLATFORM=offscreen";
    Outcome faulty = run({"--nosuchoption"});
    EXPECT_EQ(faulty.status, 1);
    EXPECT_TRUE(has(faulty.err, "objbench: unknown option --nosuchoption")) << faulty.err;
}

// The review run: the main window's texts and picture, the first start's
// welcome on standard error, and the empty server list stored.
TEST_F(ObjbenchProgram, DumpAndPicture) {
    const std::string png = dir_ + "/main.png";
    Outcome o = run({"--dump-widgets", "--screenshot", png});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "title objbench\nmenu &File: &Settings...\nmenu &File: Ser&ver List\n")) << o.out;
    EXPECT_TRUE(has(o.out, "pane 0 Ready\npane 1 \n")) << o.out;
    EXPECT_TRUE(has(o.err, "Welcome to OBJBENCH.  Click on the servers icon to administer a server\n")) << o.err;
    EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull());
    EXPECT_EQ(setting(u"Settings", u"TSList").type, kr::reg::Type::Sz);
    Outcome again = run({"--dump-widgets"});
    EXPECT_FALSE(has(again.err, "Welcome")) << again.err;
}

// A second start ends at once and leaves the first running; SIGTERM
// closes the first as a person would, so its placement is kept.
TEST_F(ObjbenchProgram, ASecondStartEndsAndTheFirstKeepsItsPlacement) {
    pid_t first = spawn({"--batch"}, dir_ + "/out1", dir_ + "/err1");
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
        for (const auto& e : std::filesystem::directory_iterator(dir_ + "/run"))
            listening = listening || e.path().filename().string().rfind("KorrindSystemsOBJBENCH_-", 0) == 0;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << krtest::readFileOf(dir_ + "/err1");
    Outcome second = run({"--batch"});
    EXPECT_EQ(second.status, 0);
    EXPECT_FALSE(has(second.err, "Welcome")) << second.err;
    EXPECT_EQ(wait(first, 300), -1) << "the first keeps running";
    kill(first, SIGTERM);
    EXPECT_EQ(wait(first), 0) << krtest::readFileOf(dir_ + "/err1");
    EXPECT_TRUE(std::regex_match(kr::toOs(setting(u"Window Size", u"Rect").text),
                                 std::regex("-?[0-9]{4} -?[0-9]{4} [0-9]{4} [0-9]{4}")))
        << kr::toOs(setting(u"Window Size", u"Rect").text);
    EXPECT_EQ(setting(u"Window Size", u"Maximized").number, 1u);
}

// What the first start stored survives a SIGKILL: the next start does
// not welcome again.
TEST_F(ObjbenchProgram, TheStoredServerListSurvivesAKill) {
    pid_t first = spawn({"--batch"}, dir_ + "/out1", dir_ + "/err1");
    bool stored = false;
    for (int i = 0; i < 200 && !(stored = setting(u"Settings", u"TSList").type == kr::reg::Type::Sz); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(stored) << krtest::readFileOf(dir_ + "/err1");
    kill(first, SIGKILL);
    EXPECT_EQ(wait(first), -1000 - SIGKILL);
    Outcome again = run({"--dump-widgets"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(has(again.err, "Welcome")) << again.err;
    EXPECT_EQ(setting(u"Settings", u"TSList").text, u"");
}

}  // namespace
