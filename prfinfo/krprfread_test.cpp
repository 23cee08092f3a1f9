// krprfread against a library started with counters on, and the reader's
// refusal of blocks that do not match the definitions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/pi/pici.h"
#include "base/prf/prf.h"
#include "base/prf/prf_internal.h"
#include "base/prf/prf_test_env.h"
#include "platform/text/krtext.h"
#include "prfinfo/prfreader.h"
#include "tests/support/krbase_env.h"

extern char** environ;

namespace {

struct Output {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

Output krprfread(std::vector<std::string> args) {
    Output run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), KRPRFREAD_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, KRPRFREAD_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    run.out = drain(out[0]);  // the error text is short: it fits the pipe meanwhile
    run.err = drain(err[0]);
    if (spawned == 0 && waitpid(pid, &run.status, 0) == pid && WIFEXITED(run.status))
        run.status = WEXITSTATUS(run.status);
    return run;
}

// The value printed for a counter of the first object or instance that has it.
uint64_t printed(const std::string& text, const std::string& counter) {
    const std::regex line("\n +" + counter + " = ([0-9]+)\n");
    std::smatch m;
    if (!std::regex_search(text, m, line)) {
        ADD_FAILURE() << counter << " not in\n" << text;
        return 0;
    }
    return std::stoull(m[1]);
}

std::string testService() { return "KRSvcTest-r-" + std::to_string(getpid()); }

// The library with counters on.
class Reader : public PrfCountersOn {
protected:
    Reader() : PrfCountersOn(kr::u16(testService())) {}
};

TEST_F(Reader, KrprfreadShowsPrintingAndInstances) {
    Output first = krprfread({"--service", testService()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("QB PI Counters (object 300"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("0 of 50 instances"), std::string::npos);

    for (int i = 0; i < 30; ++i) piciPrintf(nullptr, u"line %d\n", i);
    ASSERT_EQ(prfAddInstanceByName(900, u"C:\\data\\A.DSS"), 0);
    ASSERT_EQ(prfAddInstanceByID(900, 4711), 1);
    *prfGetCtr32(901, 1) = 17;

    Output second = krprfread({"--service", testService()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_GE(printed(second.out, "piciPrintf/sec"), printed(first.out, "piciPrintf/sec") + 30);
    EXPECT_NE(second.out.find("2 of 50 instances"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("  [0] \"C:\\data\\A.DSS\"\n"), std::string::npos);
    EXPECT_NE(second.out.find("  [1] unique ID 4711\n    Total Buffer Flushes = 17\n"), std::string::npos);
}

TEST_F(Reader, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--service", "KRSvcTest-nobody"}, 1, "has no counter block"},
        {{"--bogus"}, 2, "unknown argument"},
        {{"--service", ""}, 2, "1 to 200 bytes"},
        {{"--service", std::string(300, 'x')}, 2, "1 to 200 bytes"},
    };
    for (const Case& c : cases) {
        Output run = krprfread(c.args);
        EXPECT_EQ(run.status, c.status) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(Reader, ACopyThatDoesNotMatchTheDefinitionsIsRefused) {
    std::vector<uint8_t> copy;
    ASSERT_EQ(kr::prfread::take(kr::u16(testService()), copy, nullptr), 0);
    kr::prfread::Snapshot snapshot;
    std::string detail;
    ASSERT_TRUE(kr::prfread::decode(copy, snapshot, detail)) << detail;
    EXPECT_EQ(snapshot.Objects.size(), 11u);

    const _prfLayout& layout = _prfLayoutGet();
    const uint32_t pi = layout.objectById(300)->Offset;
    const uint32_t ds = layout.objectById(900)->Offset;
    struct Case {
        uint32_t at;
        uint32_t value;
        const char* mentions;
    } cases[] = {
        {pi + _prfOtNumCounters, 7, "object 300: NumCounters"},
        {pi + _prfOtHeaderLength, 0, "object 300: HeaderLength"},
        {pi + 64 + _prfCdCounterOffset, 400, "object 300: CounterOffset of 0"},
        {ds + _prfOtNumInstances, 5000, "object 900: NumInstances"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = copy;
        _prfPut32(bad.data() + c.at, c.value);
        detail.clear();
        EXPECT_FALSE(kr::prfread::decode(bad, snapshot, detail)) << c.mentions;
        EXPECT_NE(detail.find(c.mentions), std::string::npos) << detail;
    }
    copy.pop_back();
    EXPECT_FALSE(kr::prfread::decode(copy, snapshot, detail));
    EXPECT_NE(detail.find("bytes"), std::string::npos) << detail;
}

}  // namespace
