#include "base/tc/tc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pit.h"
#include "base/tc/tc_internal.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using Args = std::map<std::u16string, cpStandInValue>;

using krtest::thrownBy;

// 1980-01-02 02:03:55 UTC.
constexpr pidtTime kNow = 315626635;
// kNow as the log's 15-character time field; a one-digit day is padded with a blank, which gives
// the two spaces after "Jan".
const std::string kTimeField = "Jan  2 02:03:55";
// The thread field of a thread without a name: 18 blanks.
const std::string kUnnamed(18, ' ');

// Work handed to another thread, with a promise that brings its error code back. Both threads hold
// it through a shared_ptr, so it lives until the later of the two lets go.
struct Job {
    std::function<void()> body;
    std::promise<uint32_t> done;
};

// Thread entry. It copies the shared pointer out of its heap holder and deletes the holder at
// once; from then on the local copy keeps the job alive, even if onThread has given up waiting.
// thrownBy turns an error into a plain code, which becomes the promise's value.
void jobRun(void* argument) {
    auto job = *static_cast<std::shared_ptr<Job>*>(argument);
    delete static_cast<std::shared_ptr<Job>*>(argument);
    job->done.set_value(thrownBy(job->body));
}

// Runs `body` on a new thread of the thread registry named `name`;
// returns the error code it threw (0 for none).
uint32_t onThread(const char16_t* name, std::function<void()> body) {
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    auto result = job->done.get_future();
    // The thread routine takes only a void pointer, so the thread's share of the job travels in a
    // heap-allocated shared_ptr that jobRun deletes.
    pitThreadBegin(jobRun, 0, new std::shared_ptr<Job>(job), name);
    // The wait is bounded so that a stuck thread cannot hang the whole run. The 0 returned then
    // looks like success to the caller, but ADD_FAILURE has already failed the test.
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "thread did not finish";
        return 0;
    }
    return result.get();
}

// Fixture that makes log lines predictable and reads them back, whole with logLines or without
// their leading fields with logTexts.
class TestController : public KrBaseTest {
protected:
    void SetUp() override {
        // The log shows local time. With TZ set to UTC0, and tzset making the C library read it
        // again, kNow comes out as 02:03:55 on every machine.
        setenv("TZ", "UTC0", 1);
        tzset();
        KrBaseTest::SetUp();
        _tcTimeSourceSet([] { return kNow; });
    }
    void TearDown() override {
        // An empty function brings the real clock back, so the fixed time does not leak into later
        // tests.
        _tcTimeSourceSet({});
        KrBaseTest::TearDown();
    }

    // Built from the root path rather than taken from _tcLogPath, so the tests also check where
    // the log lies.
    static std::string logPath() { return kr::rootPath() + "/log/ISTC.LOG"; }

    // A missing log gives an empty vector, the same as an empty one; tests that care about the
    // difference ask the file system.
    static std::vector<std::string> logLines() {
        std::ifstream in(logPath(), std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The texts of the log's lines written on an unnamed thread.
    static std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        const std::string prefix = kUnnamed + " " + kTimeField + " ";
        // A line without the expected thread and time fields is kept in "<<" and ">>" instead of
        // being dropped, so it shows up in the comparison. An empty line, for example, becomes
        // "<<>>".
        for (const std::string& line : logLines())
            texts.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "<<" + line + ">>");
        return texts;
    }

    static uintptr_t run(std::u16string_view name, const Args& args = {}) { return cpStandInRun(name, args); }
};

// The thread field has exactly 18 characters: "Cmd Processor" has 13 and gets 5 blanks, the 20
// letters up to T are cut after R, and a name of 18 fits unchanged.
TEST_F(TestController, LineHoldsThreadFieldTimeFieldAndText) {
    struct Row {
        const char16_t* thread;
        std::string field;
    };
    const Row rows[] = {
        {u"Cmd Processor", "Cmd Processor     "},
        {u"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQR"},
        {u"Exactly18CharsLong", "Exactly18CharsLong"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kr::toOs(row.thread));
        run(u"tc/Reset");
        EXPECT_EQ(onThread(row.thread, [] { run(u"tc/Message", {{u"FormatString", std::u16string(u"hello")}}); }),
                  0u);
        EXPECT_EQ(logLines(), std::vector<std::string>{row.field + " " + kTimeField + " hello"});
    }
    run(u"tc/Reset");
    run(u"tc/Message", {{u"FormatString", std::u16string(u"main")}});
    EXPECT_EQ(logLines(), std::vector<std::string>{kUnnamed + " " + kTimeField + " main"});
    struct stat info {};
    ASSERT_EQ(::stat(logPath().c_str(), &info), 0);
    // 077 covers the permission bits of group and others; none of them may be set.
    EXPECT_EQ(info.st_mode & 077, 0u) << "the log is private to the service";
}

// Follows the state through start, pass and failure, and checks the banner that goes with each.
TEST_F(TestController, BannersAndTestState) {
    EXPECT_EQ(run(u"tc/IsRunning"), FALSE);
    run(u"tc/Start", {{u"TestName", std::u16string(u"Copy")}, {u"TestDescription", std::u16string(u"Copies a file")}});
    EXPECT_EQ(logTexts(), (std::vector<std::string>{
                              "******************************",
                              "*                            *",
                              "* S T A R T   O F   T E S T  *",
                              "*                            *",
                              "******************************",
                              "Test name:          Copy",
                              "Test description:   Copies a file",
                              "Test started:       Wed Jan  2 02:03:55 1980",
                              "<<>>",  // the calendar text's own line end
                          }));
    EXPECT_EQ(run(u"tc/IsRunning"), TRUE);
    EXPECT_EQ(run(u"tc/IsFailure"), FALSE);

    // Clears the start banner, so the next comparison sees only the lines written by tc/Success.
    run(u"tc/Reset");
    run(u"tc/Success");
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"*************************", "*                       *",
                                                    "* T E S T   P A S S E D *", "*                       *",
                                                    "*************************", "", ""}));
    EXPECT_EQ(run(u"tc/IsRunning"), FALSE);
    EXPECT_EQ(run(u"tc/IsFailure"), FALSE);

    run(u"tc/Reset");
    run(u"tc/Failure");
    // Entry 2 is the middle row of the five-row banner, the one that carries the words.
    EXPECT_EQ(logTexts()[2], "* T E S T   F A I L E D *");
    EXPECT_EQ(run(u"tc/IsRunning"), FALSE);
    EXPECT_EQ(run(u"tc/IsFailure"), TRUE);

    // A start without its arguments does nothing.
    run(u"tc/Start", {{u"TestName", std::u16string(u"Copy")}});
    // Had the incomplete start been accepted, the state would now be running and this would give
    // FALSE.
    EXPECT_EQ(run(u"tc/IsFailure"), TRUE);
    run(u"tc/Working");
    // Five banner rows and two empty entries from tc/Failure. The count proves that neither the
    // incomplete tc/Start nor tc/Working added a line.
    EXPECT_EQ(logTexts().size(), 7u);
}

// Calls the composer directly with argument lists that mix numbers and strings, including missing
// and mistyped ones.
TEST_F(TestController, MessageComposition) {
    using Value = std::variant<uint32_t, std::u16string>;
    struct Row {
        const char16_t* format;
        std::vector<Value> args;
        std::u16string expected;
    };
    // Longer than both limits: 100 characters for one argument and 119 for the whole message.
    const std::u16string longText(150, u'w');
    // Conversion letters work in either case, and 0xFFFFFFFF is -1 as a signed number. An unknown
    // letter, or a percent sign at the very end, gives "%?"; an argument that is missing or of the
    // wrong type gives "<?>". In the last row the first string is cut to 100 characters, which
    // leaves 119 - 100 = 19 for the second.
    const Row rows[] = {
        {u"%d of %s: %x%%", {5u, u"files", 255u}, u"5 of files: ff%"},
        {u"%D %U %X", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, u"-1 4294967295 ffffffff"},
        {u"%q%s", {}, u"%?<?>"},                     // no argument taken by %q
        {u"%q%d", {7u}, u"%?7"},
        {u"%d %s %u", {u"text", 9u, 4u}, u"<?> <?> 4"},  // wrong types still count
        {u"100%", {}, u"100%?"},
        {u"%s", {longText}, longText.substr(0, 100)},
        {u"%s%s", {longText, longText}, (longText.substr(0, 100) + longText.substr(0, 19))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kr::toOs(row.format));
        // The composer may ask for an index past the end, as "%q%s" does with no arguments, so the
        // range is checked before the vector is touched. get_if returns null when the value has
        // the other type.
        auto number = [&](int32_t i, uint32_t& v) {
            if (i < 0 || i >= static_cast<int32_t>(row.args.size())) return false;
            auto p = std::get_if<uint32_t>(&row.args[i]);
            if (p) v = *p;
            return p != nullptr;
        };
        // Hands over the full 150 characters, so the cut to 100 has to happen in the composer.
        auto text = [&](int32_t i, std::u16string& v) {
            if (i < 0 || i >= static_cast<int32_t>(row.args.size())) return false;
            auto p = std::get_if<std::u16string>(&row.args[i]);
            if (p) v = *p;
            return p != nullptr;
        };
        EXPECT_EQ(kr::toOs(_tcMessageCompose(row.format, number, text)), kr::toOs(row.expected));
    }
}

// The argument map holds one value per name, so only the first Argument exists: in "%d of %s" the
// number is found and the string is not, giving "5 of <?>". The call without a format still logs
// an entry with empty text.
TEST_F(TestController, MessageCommandTakesItsArguments) {
    run(u"tc/Message", {{u"FormatString", std::u16string(u"%d of %s")}, {u"Argument", uint64_t{5}}});
    run(u"tc/Message", {{u"FormatString", std::u16string(u"[%s]")}, {u"Argument", std::u16string(u"files")}});
    run(u"tc/Message", {});
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"5 of <?>", "[files]", ""}));
}

// Long lines are copied in pieces of up to 119 characters, each an entry with its own "** "
// prefix.
TEST_F(TestController, AttachCopiesAFileInPieces) {
    struct Row {
        std::string content;
        std::vector<std::string> pieces;
    };
    // 150 characters split into 119 and 31. A line of exactly 119 fills one piece before its line
    // end is reached, so the line end yields a second, empty piece. An empty file leaves just the
    // heading entry.
    const Row rows[] = {
        {"one\ntwo\nthree\n", {"one", "two", "three"}},
        {"no final line end", {"no final line end"}},
        {std::string(150, 'a'), {std::string(119, 'a'), std::string(31, 'a')}},
        {std::string(119, 'b') + "\n", {std::string(119, 'b'), ""}},
        {"", {}},
    };
    const std::string file = root() + "/attached.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.content);
        krtest::writeFile(file, row.content);
        run(u"tc/Reset");
        run(u"tc/Attach", {{u"FileName", kr::u16(file)}});
        std::vector<std::string> expected{"File attachment: " + file};
        for (const std::string& piece : row.pieces) expected.push_back("** " + piece);
        EXPECT_EQ(logTexts(), expected);
    }

    run(u"tc/Reset");
    const std::string missing = root() + "/missing.txt";
    // A file that cannot be opened is reported in the log entry itself; the command throws
    // nothing.
    EXPECT_EQ(thrownBy([&] { run(u"tc/Attach", {{u"FileName", kr::u16(missing)}}); }), 0u);
    EXPECT_EQ(logTexts(), std::vector<std::string>{"File attachment: " + missing + " *** UNABLE TO OPEN FILE ***"});
}

// Covers both forms of the entry: the bare code, as the command writes it, and the full dump,
// reached by calling _tcEASLog with saved information.
TEST_F(TestController, ErrorInformation) {
    run(u"tc/EAS", {{u"ErrorCode", uint64_t{0x9000080B}}, {u"Description", std::u16string(u"copy failed")}});
    EXPECT_EQ(logTexts(), (std::vector<std::string>{"EAS information dump: copy failed", "Error code: 9000080b"}));

    // With saved error information the log gets its full dump.
    run(u"tc/Reset");
    gseaAttachText(KRgseaFileName, u"C:\\data\\x.txt");
    // The information is copied and the thread's own is then cleared, so the file name in the dump
    // can come only from the pointer passed in.
    __gseaInfo saved = *gseaThreadEASInfoGet();
    gseaInfoClear();
    _tcEASLog(u"saved", 0x90000803, &saved);
    std::string dump;
    {
        // The expected text comes from the same dump routine with the same code, written to a
        // temporary file. The unique_ptr closes that file on every way out, including a failed
        // assertion.
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::tmpfile(), std::fclose);
        ASSERT_TRUE(f);
        gseaFileInfoDump(0x90000803, &saved, f.get());
        // Moves back to the start; a stream just written to also needs repositioning before it may
        // be read.
        std::rewind(f.get());
        // `c` is an int so that EOF stays distinct from a byte of 0xFF.
        for (int c; (c = std::fgetc(f.get())) != EOF;) dump += static_cast<char>(c);
    }
    // Without this check, two dumps that both lacked the file name would still compare equal.
    ASSERT_NE(dump.find("C:\\data\\x.txt"), std::string::npos);
    std::ifstream in(logPath(), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string first = kUnnamed + " " + kTimeField + " EAS information dump: saved\n";
    // Compares raw bytes rather than logTexts: only the description line carries the thread and
    // time fields, and the dump follows exactly as the routine wrote it.
    EXPECT_EQ(log, first + dump);
}

// Puts a symbolic link where the log should be and checks that the write fails, the test state
// stays, and the link's target is not written to.
TEST_F(TestController, SymbolicLinkInPlaceOfTheLogIsRefused) {
    run(u"tc/Start", {{u"TestName", std::u16string(u"T")}, {u"TestDescription", std::u16string(u"D")}});
    ASSERT_EQ(run(u"tc/IsRunning"), TRUE);

    const std::string target = root() + "/elsewhere.txt";
    krtest::writeFile(target, "untouched\n");
    // tc/Start has created the log, and create_symlink fails on a path that already exists.
    std::filesystem::remove(logPath());
    std::filesystem::create_symlink(target, logPath());

    uint32_t code = 0, ntError = 0;
    std::u16string fileName;
    // Unlike thrownBy, which gives only the code, this block also reads the attached system error
    // and file name, and copies both out while still inside the handler.
    TRY {
        run(u"tc/Success");
    } CATCH {
        code = CATCH_CODE;
        if (void* n = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaNTError)) std::memcpy(&ntError, n, 4);
        if (void* p = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaFileName)) fileName = static_cast<const char16_t*>(p);
    } END
    EXPECT_EQ(code, pifErrorOpen);
    // ELOOP is what Linux reports when a file is opened with O_NOFOLLOW and the last path
    // component is a symbolic link.
    EXPECT_EQ(ntError, static_cast<uint32_t>(ELOOP));
    EXPECT_EQ(fileName, kr::fs::fromOs(logPath()));
    EXPECT_EQ(run(u"tc/IsRunning"), TRUE) << "a failed write leaves the state";
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "untouched\n");

    // Reset removes the link, not its target; the next entry starts anew.
    run(u"tc/Reset");
    // is_symlink looks at the path itself and does not follow it, so this holds only if the link
    // is gone.
    EXPECT_FALSE(std::filesystem::is_symlink(logPath()));
    EXPECT_TRUE(std::filesystem::exists(target));
    run(u"tc/Success");
    EXPECT_EQ(run(u"tc/IsRunning"), FALSE);
    // Exactly the seven entries of the passed banner: the log is a new file, with nothing left
    // from the start banner.
    EXPECT_EQ(logTexts().size(), 7u);
}

// The second reset finds no file and must still succeed.
TEST_F(TestController, ResetDeletesTheLog) {
    run(u"tc/Message", {{u"FormatString", std::u16string(u"x")}});
    ASSERT_TRUE(std::filesystem::exists(logPath()));
    run(u"tc/Reset");
    EXPECT_FALSE(std::filesystem::exists(logPath()));
    EXPECT_EQ(thrownBy([] { run(u"tc/Reset"); }), 0u);
}

// Two named threads write 100 messages each at the same time; no line may be lost or mixed with
// another.
TEST_F(TestController, ConcurrentWritersKeepLinesWhole) {
    constexpr int kLines = 100;
    auto writer = [] {
        for (int i = 0; i < kLines; ++i)
            run(u"tc/Message", {{u"FormatString", std::u16string(u"line %d")}, {u"Argument", uint64_t(i)}});
    };
    // onThread blocks until its thread ends, so one call runs inside std::async to let both
    // writers overlap.
    auto other = std::async(std::launch::async, [&] { return onThread(u"cp dependent", writer); });
    EXPECT_EQ(onThread(u"Cmd Processor", writer), 0u);
    EXPECT_EQ(other.get(), 0u);
    // Both names are padded to 18 characters, with 5 and 6 blanks. regex_match must cover the
    // entire line, so two entries run together would not match. The order of the lines is left
    // open.
    const std::regex whole("(Cmd Processor     |cp dependent      ) " + kTimeField + " line [0-9]+");
    std::vector<std::string> lines = logLines();
    EXPECT_EQ(lines.size(), 2u * kLines);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// Checks each command's declared syntax and short help literally, and only the shape of its long
// help.
TEST_F(TestController, DeclarationsAndHelp) {
    struct Row {
        const char16_t* name;
        const char16_t* syntax;
        const char* help;
    };
    // The lookup name has no result type, while the syntax of the two queries ends in ":BOOLEAN".
    const Row rows[] = {
        {u"tc/Start", u"tc/Start <TestName:CHARPZ> <TestDescription:CHARPZ>", "Start: Defines the start of a test\n"},
        {u"tc/Success", u"tc/Success", "Success: Defines a test as having completed successfully\n"},
        {u"tc/Failure", u"tc/Failure", "Failure: Defines a test as having completed with a failure (test failed)\n"},
        {u"tc/Reset", u"tc/Reset", "Reset: Reset the current test log file\n"},
        {u"tc/Message", u"tc/Message <FormatString:CHARPZ> %[<Argument>]%",
         "Message: Log a message into the test log file\n"},
        {u"tc/Attach", u"tc/Attach <FileName:CHARPZ>", "Attach: Attaches a disk file to the test log file\n"},
        {u"tc/EAS", u"tc/EAS <ErrorCode:UINT32> <Description:CHARPZ>",
         "EAS: Attaches the EAS data from the last error to the test log file\n"},
        {u"tc/Working", u"tc/Working",
         "Working: Identifies the current test as still execution to avoid automatic test failure\n"},
        {u"tc/IsFailure", u"tc/IsFailure:BOOLEAN", "IsFailure: Returns TRUE if the test has failed\n"},
        {u"tc/IsRunning", u"tc/IsRunning:BOOLEAN", "IsRunning: Returns TRUE if the test is still running\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kr::toOs(row.name));
        EXPECT_EQ(cpStandInSyntaxGet(row.name), std::u16string(row.syntax));
        krtest::ScreenCapture shortHelp;
        cpStandInHelp(row.name, HelpShort);
        EXPECT_EQ(shortHelp.text(), row.help);
        krtest::ScreenCapture longHelp;
        cpStandInHelp(row.name, HelpLong);
        std::string text = longHelp.text();
        auto lines = std::count(text.begin(), text.end(), '\n');
        // The line count is tested first; on an empty text the condition ends there, and back(),
        // which is undefined for an empty string, is not reached.
        EXPECT_TRUE(lines >= 1 && lines <= 3 && text.back() == '\n') << text;
    }
}

}  // namespace
