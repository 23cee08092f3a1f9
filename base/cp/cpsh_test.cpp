// Shells on the running library: launch shells with scripts and LOAD
// nesting, the statement loop's messages, and the main shell reading keys
// typed into the "Command" screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/cp/cpsh.h"
#include "base/cp/cptest_support.h"
#include "base/pi/pici_internal.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"


namespace {

// Commands add notes on shell threads while the test thread reads and clears them, so access to
// the vector goes through this lock.
std::mutex notesLock;
std::vector<std::string> notes;

// Returns a copy made under the lock, so a test can compare it while a shell is still adding
// notes.
std::vector<std::string> notesTaken() {
    std::lock_guard guard(notesLock);
    return notes;
}

// The processor calls this with an operation code. Syntax answers with the address of a literal,
// which stays valid after the return; Execute appends the Text argument to the notes, so their
// order shows the order of execution.
uintptr_t noteCommand(__piciScreenHandle, cpOperationEnum operation, __cpHandle shell) {
    if (operation == Syntax) return reinterpret_cast<uintptr_t>(u"cpshtest\\Note <Text#NBS>");
    if (operation == Execute) {
        char16_t text[128];
        if (cpArgGetCHARPZ(shell, u"Text", text, 128)) {
            std::lock_guard guard(notesLock);
            notes.push_back(kr::toOs(text));
        }
    }
    return 0;
}

// Feeds File to _cpLoadFile in the calling shell, so the script runs nested in that shell's input.
// The result is dropped because the tests read failures from the shell's output.
uintptr_t loadCommand(__piciScreenHandle, cpOperationEnum operation, __cpHandle shell) {
    if (operation == Syntax) return reinterpret_cast<uintptr_t>(u"cpshtest\\Load <File#NBS>");
    if (operation == Execute) {
        char16_t file[cpTextLength];
        if (cpArgGetCHARPZ(shell, u"File", file, cpTextLength)) _cpLoadFile(shell, file);
    }
    return 0;
}

using cptest::eventually;
using cptest::launch;
using cptest::logOf;

class CpShellTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        {
            // The notes are process-wide and would otherwise carry over from the test before.
            std::lock_guard guard(notesLock);
            notes.clear();
        }
        cpCommandRegister(noteCommand);
        cpCommandRegister(loadCommand);
        ASSERT_EQ(__cpGlobal.InitState, cpInitStateFull);
        // The main shell creates its screen on its own thread; until then the
        // lookup throws.
        ASSERT_TRUE(eventually([] { return krtest::thrownBy([] { piciScreenGet(u"Command"); }) == 0; }));
        dir_ = root() + "/scripts";
        std::filesystem::create_directories(dir_);
    }

    // Writes the text under the test's script directory and returns the full path, ready to be put
    // into a Load line.
    std::string script(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        krtest::writeFile(path, text);
        return path;
    }

    std::string dir_;
};

TEST_F(CpShellTest, LaunchLinesRunAndReportAsDesigned) {
    // A row pairs a launch line with the notes it must leave and a text its output must contain.
    // The last two rows show that a command still runs when its block is left open or a stray
    // character follows it.
    struct Case {
        const char16_t* line;
        std::vector<std::string> notes;
        const char* output;
    } cases[] = {
        {u"cpshtest\\Note a; cpshtest\\Note b", {"a", "b"}, "Quillbank Service Command Processor version 4.20"},
        {u"nosuchthing", {}, "**Unknown identifier \"nosuchthing\"**"},
        {u"}", {}, "**} does not have matching {**"},
        {u"{ cpshtest\\Note inner", {"inner"}, ">>1 {'s unmatched by }'s at end of source<<"},
        {u"cpshtest\\Note c )", {"c"}, ">>Extra statement characters \")\" - ignored<<"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(notesLock);
            notes.clear();
        }
        std::string out = launch(c.line);
        EXPECT_NE(out.find(c.output), std::string::npos) << kr::toOs(c.line) << "\n" << out;
        EXPECT_EQ(notesTaken(), c.notes) << kr::toOs(c.line);
    }
}

TEST_F(CpShellTest, LaunchRefusesOverlongLineAndStartsNothing) {
    krtest::ScreenCapture output;
    // 600 characters exceed the limit of 511, so the line is refused before a shell is created.
    std::u16string line(600, u'x');
    EXPECT_FALSE(cpCommandLaunch(line.c_str(), u"Long"));
    // The one shell counted is the main shell that SetUp waited for.
    EXPECT_EQ(__cpGlobal.ShellCount, 1);
    EXPECT_NE(output.text().find("**Launch command line longer than 511 characters refused**"), std::string::npos)
        << output.text();
}

TEST_F(CpShellTest, DefaultExtensionLooksAtTheFileNameOnly) {
    // The dot in the directory name is the point of the test: a search for a dot over the whole
    // path would take the name as having an extension and not add ".CPS".
    std::filesystem::create_directories(dir_ + "/with.dot");
    std::string base = script("with.dot/plain.CPS", "cpshtest\\Note dotted\n");
    // Cuts the four characters of ".CPS", which leaves a path ending in "with.dot/plain".
    base.resize(base.size() - 4);
    launch(u"cpshtest\\Load " + kr::fromOs(base));
    EXPECT_EQ(notesTaken(), (std::vector<std::string>{"dotted"}));
}

TEST_F(CpShellTest, ScriptRunsItsStatementsAndBlocks) {
    std::string base = script("s.CPS",
                              "// a comment line\n"
                              "cpshtest\\Note one\n"
                              "{\n"
                              "  cpshtest\\Note two\n"
                              "}\n"
                              "cpshtest\\Note three; cpshtest\\Note four\r\n"
                              "nosuchword\n");
    base.resize(base.size() - 4);  // without ".CPS": the default extension is added
    std::string out = launch(u"cpshtest\\Load " + kr::fromOs(base));
    EXPECT_EQ(notesTaken(), (std::vector<std::string>{"one", "two", "three", "four"}));
    // The failing line is shown once, after the prompt, before its error.
    std::size_t echo = out.find(":  7 (\\) > nosuchword");
    std::size_t error = out.find("**Unknown identifier \"nosuchword\"**");
    ASSERT_NE(echo, std::string::npos) << out;
    EXPECT_LT(echo, error) << out;
}

TEST_F(CpShellTest, MissingScriptIsReported) {
    std::string out = launch(u"cpshtest\\Load " + kr::fromOs(dir_) + u"/absent");
    // The message names the file with the default extension added, although the Load line gave
    // none.
    EXPECT_NE(out.find("**Unable to open \"" + dir_ + "/absent.CPS\"**"), std::string::npos) << out;
}

TEST_F(CpShellTest, LoadRecursionStopsAtFiveLevels) {
    std::string path = dir_ + "/r.CPS";
    // The script notes its level and then loads itself, so without a depth limit it would never
    // end.
    script("r.CPS", "cpshtest\\Note level\ncpshtest\\Load " + path + "\n");
    std::string out = launch(u"cpshtest\\Load " + kr::fromOs(path));
    // The launch line loads level 1 and the nested loads reach level 5, with one note per level.
    // The sixth load is refused before its note can run.
    EXPECT_EQ(notesTaken().size(), 5u);
    EXPECT_NE(out.find("**LOAD recurse depth of 5 exceeded**"), std::string::npos) << out;
    EXPECT_NE(out.find(">>Load of \"" + path + "\" ignored<<"), std::string::npos) << out;
}

TEST_F(CpShellTest, KeysTypedIntoCommandScreenRunInMainShell) {
    __piciScreenHandle screen = piciScreenGet(u"Command");
    ASSERT_NE(screen, nullptr);
    piciLogStart(screen, u"command.txt", FALSE);
    auto type = [&](const std::string& text) {
        // The lock is held over the whole line and its Enter, so the keys go in as one
        // uninterrupted sequence.
        pismMutexGuard lock(_piciMutex());
        for (char c : text) _piciKeyPut(screen, static_cast<uint8_t>(c));
        _piciKeyPut(screen, piciKeyEnter);
    };
    type("cpshtest\\Note typed");
    // The main shell runs the line on its own thread, so the test polls for the note instead of
    // expecting it at once.
    EXPECT_TRUE(eventually([] { return notesTaken() == std::vector<std::string>{"typed"}; }));
    type("nosuchword");
    EXPECT_TRUE(eventually([] { return logOf("command.txt").find("**Unknown identifier \"nosuchword\"**") !=
                                       std::string::npos; }))
        << logOf("command.txt");
    EXPECT_NE(logOf("command.txt").find("Command (\\) >"), std::string::npos) << logOf("command.txt");
    piciLogStop(screen);
}

// A dependent shell runs its forced line, then waits at its keyboard;
// library shutdown ends it and the main shell before it frees the tables.
TEST(CpShellShutdown, EndsWaitingShellsBeforeFreeing) {
    {
        // The inner scope is the library's lifetime: leaving it shuts the library down, and the
        // checks after it look at what shutdown left behind.
        krtest::BaseLibrary library;
        {
            std::lock_guard guard(notesLock);
            notes.clear();
        }
        cpCommandRegister(noteCommand);
        ASSERT_TRUE(_cpShellStart(u"Dependent", u"\\", u"cpshtest\\Note forced", cpShellDependent));
        EXPECT_TRUE(eventually([] { return notesTaken() == std::vector<std::string>{"forced"}; }));
        // The main shell and the dependent one are both still counted, so shutdown really has two
        // waiting shells to end.
        EXPECT_EQ(__cpGlobal.ShellCount, 2);
    }
    EXPECT_EQ(__cpGlobal.ShellCount, 0);
    EXPECT_EQ(__cpGlobal.InitState, cpInitStateNone);
    EXPECT_EQ(__cpGlobal.Protection, nullptr);
    EXPECT_EQ(__cpGlobal.SharedVariableStack, nullptr);
}

}  // namespace
