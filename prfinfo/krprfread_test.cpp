// krprfread against a library started with counters on, and the reader's
// refusal of blocks that do not match the definitions.
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/pi/pici.h"
#include "base/prf/prf.h"
#include "base/prf/prf_internal.h"
#include "base/prf/prf_test_env.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "prfinfo/prfreader.h"
#include "tests/support/krbase_env.h"
#include "tests/support/run.h"

namespace {

krtest::Output krprfread(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    return krtest::runProgram(KRPRFREAD_PATH, std::move(args), env);
}

// The value printed for a counter of the first object or instance that has it.
uint64_t printed(const std::string& text, const std::string& counter) {
    // The counter name goes into the pattern unescaped, so it must hold no regex operators. The
    // leading newline and blanks tie the match to the start of an indented line, so a longer name
    // that merely ends the same way does not match.
    const std::regex line("\n +" + counter + " = ([0-9]+)\n");
    std::smatch m;
    if (!std::regex_search(text, m, line)) {
        // Records the failure without ending the test; the caller goes on with 0.
        ADD_FAILURE() << counter << " not in\n" << text;
        return 0;
    }
    return std::stoull(m[1]);
}

// The process id keeps test processes that run at the same time off each other's blocks. Every
// call within one process gives the same name, which the tests rely on when they pass it to the
// program.
std::string testService() { return "KRSvcTest-r-" + std::to_string(getpid()); }

// The library with counters on.
class Reader : public PrfCountersOn {
protected:
    Reader() : PrfCountersOn(kr::u16(testService())) {}
};

// Takes one printout before and one after the counters change. The printf counter is compared by
// its growth, since its starting value is not known to be 0, and with "at least", so further calls
// between the two copies do no harm.
TEST_F(Reader, KrprfreadShowsPrintingAndInstances) {
    krtest::Output first = krprfread({"--service", testService()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("QB PI Counters (object 300"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("0 of 50 instances"), std::string::npos);

    for (int i = 0; i < 30; ++i) piciPrintf(nullptr, u"line %d\n", i);
    // The return value is the slot the instance got. The first one, 0, and the next, 1, reappear
    // as [0] and [1] in the second printout, and the 17 stored for instance 1 must show up under
    // [1].
    ASSERT_EQ(prfAddInstanceByName(900, u"C:\\data\\A.DSS"), 0);
    ASSERT_EQ(prfAddInstanceByID(900, 4711), 1);
    *prfGetCtr32(901, 1) = 17;

    krtest::Output second = krprfread({"--service", testService()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_GE(printed(second.out, "piciPrintf/sec"), printed(first.out, "piciPrintf/sec") + 30);
    EXPECT_NE(second.out.find("2 of 50 instances"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("  [0] \"C:\\data\\A.DSS\"\n"), std::string::npos);
    EXPECT_NE(second.out.find("  [1] unique ID 4711\n    Total Buffer Flushes = 17\n"), std::string::npos);
}

TEST_F(Reader, CommandLineErrors) {
    // Status 1 means that the arguments were fine but the service has no block; status 2 means
    // that they were refused before any block was looked for. The 300-byte name is over the
    // program's limit of 200.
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
        krtest::Output run = krprfread(c.args);
        EXPECT_EQ(run.status, c.status) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(Reader, CollectLoadsTheRegisteredProvider) {
    kr::reg::Hive hive(prfRoot() + "/registry");
    // Points the program at the same root whose registry is opened above, so that it loads the
    // provider named by the Library value checked here.
    const std::vector<std::string> registered{"KR_ROOT=" + prfRoot()};
    kr::reg::Value library;
    ASSERT_EQ(hive.getValue(_prfServiceKey(kr::u16(testService())), u"Library", library), kr::reg::Status::Ok);
    EXPECT_EQ(access(kr::fs::toOs(library.text).c_str(), R_OK), 0) << kr::toOs(library.text);

    ASSERT_EQ(prfAddInstanceByName(900, u"C:\\data\\B.DSS"), 0);
    krtest::Output all = krprfread({"--service", testService(), "--collect", "Global"}, registered);
    ASSERT_EQ(all.status, 0) << all.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The total
    // size that follows the object count is left open.
    EXPECT_EQ(all.out.rfind("Collect \"Global\": 11 objects, ", 0), 0u) << all.out;
    EXPECT_NE(all.out.find("\nQB PI Counters (name index 26, 116 bytes)\n  piciPrintf/sec = "), std::string::npos);
    // The 408 bytes include the instance name: 13 characters and the 0 make 14 units, or 28 bytes,
    // which already ends on a 4-byte boundary and needs no padding.
    EXPECT_NE(all.out.find("\nQB Dataset Manager (name index 154, 408 bytes, 1 instances)\n  \"C:\\data\\B.DSS\"\n"
                           "    Total Buffer Flushes = 0\n"),
              std::string::npos)
        << all.out;

    // The value is matched as a whole number between blanks, so "14" selects name index 14 but not
    // 154, although the data set added above is still in use.
    krtest::Output store = krprfread({"--service", testService(), "--collect", "14"}, registered);
    ASSERT_EQ(store.status, 0) << store.err;
    EXPECT_EQ(store.out.rfind("Collect \"14\": 1 objects, 308 bytes\nQB Store (name index 14, 308 bytes)\n", 0), 0u)
        << store.out;
}

// Each case stops the program at a different step or for a different registry setting. A missing
// library or entry point fails in load, before Open is called, so those messages appear even
// though the foreign lock block would make Open fail with code 6.
TEST_F(Reader, CollectFailures) {
    const std::string other = testService() + "-other";
    kr::reg::Hive hive(kr::reg::Root::LocalMachine);
    const std::u16string key = _prfServiceKey(kr::u16(other));
    kr::shm::Region foreign;  // a lock block that is not ours
    ASSERT_EQ(foreign.create(_prfLockBlockName(kr::u16(other)), 16), 0);
    struct Case {
        const char16_t* value;  // set under the other service's key, or none
        const char16_t* data;
        int status;
        const char* message;
    } cases[] = {
        {nullptr, nullptr, 1, "failed with code 6"},
        {u"Library", u"/nonexistent/libkrprfinfo.so", 1, "cannot load \"/nonexistent/libkrprfinfo.so\""},
        {u"Library", u"", 1, "failed with code 6"},  // an empty value: this build's provider
        {u"Collect", u"PrfData_Nothing", 1, "has no entry point \"PrfData_Nothing\""},
    };
    for (const Case& c : cases) {
        // Starts each case from an empty key; otherwise the Library value of one case would still
        // be there when a later one sets only Collect. The result is ignored because the key need
        // not exist yet.
        hive.deleteKey(key);
        if (c.value) {
            ASSERT_EQ(hive.setValue(key, c.value, kr::reg::Value::sz(c.data), true), kr::reg::Status::Ok);
        }
        krtest::Output run = krprfread({"--service", other, "--collect", "Global"});
        EXPECT_EQ(run.status, c.status) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    foreign.unlink();
    // With no value after it, --collect falls through to the unknown-argument branch, hence status
    // 2.
    EXPECT_EQ(krprfread({"--collect"}).status, 2);
}

// First shows that the untouched copy decodes, so that each later refusal can only come from the
// one field changed.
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
    // Each case overwrites one 32-bit field at its byte offset in the copy. The 64 steps over the
    // object header to the first counter definition, and 5000 instances are far more than the 50
    // slots of object 900.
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
        // A fresh copy for each case, so that damage does not add up and the message names the
        // field just changed.
        std::vector<uint8_t> bad = copy;
        _prfPut32(bad.data() + c.at, c.value);
        detail.clear();
        EXPECT_FALSE(kr::prfread::decode(bad, snapshot, detail)) << c.mentions;
        EXPECT_NE(detail.find(c.mentions), std::string::npos) << detail;
    }
    // The copy still has its original contents here, so the missing last byte is the only thing
    // wrong with it.
    copy.pop_back();
    EXPECT_FALSE(kr::prfread::decode(copy, snapshot, detail));
    EXPECT_NE(detail.find("bytes"), std::string::npos) << detail;
}

}  // namespace
