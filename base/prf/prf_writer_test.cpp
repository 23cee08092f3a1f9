// The counter block as the service's modules and a reader process use it:
// the library started with counters on, a separate reader process that
// attaches the block by name, instance slots, the dummy when counters are
// off, and shutdown.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "base/pi/pici.h"
#include "base/pi/pim.h"
#include "base/prf/prf.h"
#include "base/prf/prf_internal.h"
#include "base/prf/prf_test_env.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

// Runs the library with counters on and checks from a second process what it writes. ReaderProcess
// starts this same program again; a static initialiser there sees the environment variable and
// hands over to readerMain, which answers counter requests over two pipes. The PrfOn tests work on
// a mapped block, while PrfOff leaves the counters off and expects the dummy. Both use one service
// name per process, so names left behind by one test would disturb the next.
extern char** environ;

namespace {

const char* const kReaderVariable = "PRF_TEST_READER";

// ---- the reader process ----
//
// This test program started again with PRF_TEST_READER=<service>: for
// each line "<counter> <slot>" on its input it attaches the block anew,
// reads the counter under the shared lock and answers with its value, or
// with "error <errno>".
int readerMain(const char* service) {
    const _prfLayout& layout = _prfLayoutGet();
    uint32_t counter = 0, slot = 0;
    while (std::cin >> counter >> slot) {
        // Attaching for each request shows whether the names can be found at that moment, not
        // whether an old mapping still works.
        _prfSharedBlock block;
        int err = block.attach(kr::u16(service));
        uint32_t position = 0;
        const _prfObjectLayout* o = layout.counterById(counter, &position);
        // An attach error takes precedence; EINVAL is for a counter that the table does not know.
        if (err == 0 && !o) err = EINVAL;
        if (err == 0) {
            _prfBlockLock lock(block);
            if (!lock.ok()) {
                err = lock.error();
            } else {
                const uint8_t* at = block.data() + o->Offset + o->counterBlock(slot) + 4 + 8 * position;
                // std::endl flushes, which is needed twice over: the parent blocks until the line
                // arrives, and the process later ends by _Exit, which need not flush streams.
                std::cout << _prfGet64(at) << std::endl;
            }
        }
        if (err != 0) std::cout << "error " << err << std::endl;
    }
    return 0;
}

// Runs during static initialisation, before main, so the copy started as a reader runs no tests.
// The value itself is of no use; the initialiser is there for its effect.
[[maybe_unused]] const bool readerProcess = [] {
    if (const char* service = std::getenv(kReaderVariable)) std::_Exit(readerMain(service));
    return false;
}();

class ReaderProcess {
public:
    explicit ReaderProcess(const std::u16string& service) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the reader. If it inherited the write
        // end of its own input, it would not see end of input, and the destructor would wait
        // forever. The copies made by dup2 on 0 and 1 lose the flag and stay open.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string variable = std::string(kReaderVariable) + "=" + kr::toOs(service);
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        if (posix_spawn(&pid_, self, &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its copies of the reader's ends. With out[1] still open here, fgets
        // would not see end of file when the reader dies.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~ReaderProcess() {
        // The order matters: the reader's loop ends at end of input, so waiting before this close
        // would hang.
        if (to_) std::fclose(to_);  // end of input ends the reader
        if (from_) std::fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // The counter's value as the reader sees it; "error ..." or "" on failure.
    std::string read(uint32_t counter, uint32_t slot = 0) {
        // One request line brings one answer line, so the two sides stay in step. A constructor
        // that gave up leaves the streams null and ends here.
        if (!to_ || !from_ || pid_ <= 0) return "";
        std::fputs(kr::format8("%u %u\n", counter, slot).c_str(), to_);
        // The pipe is buffered; without the flush the reader would not get the request and both
        // sides would wait.
        std::fflush(to_);
        char line[64] = {};
        if (!std::fgets(line, sizeof line, from_)) return "";
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    uint64_t value(uint32_t counter, uint32_t slot = 0) {
        const std::string s = read(counter, slot);
        // Error answers start with 'e' and numbers do not. They fail the test and give 0, so
        // std::stoull is not called on text it would throw on.
        EXPECT_FALSE(s.empty() || s[0] == 'e') << "reader said \"" << s << "\"";
        return s.empty() || s[0] == 'e' ? 0 : std::stoull(s);
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

std::u16string testService() { return kr::u16("KRSvcTest-w-" + std::to_string(getpid())); }

bool shmExists(const std::string& name) {
    struct stat st {};
    return stat(("/dev/shm" + kr::shm::objectName(name)).c_str(), &st) == 0;
}

// The library with counters on.
class PrfOn : public PrfCountersOn {
protected:
    PrfOn() : PrfCountersOn(testService()) {}
};

// The block's start, from the first object's first counter.
uint8_t* blockStart() { return reinterpret_cast<uint8_t*>(prfGetCtr64(101, 0)) - (64 + 40 * 5 + 4); }

TEST_F(PrfOn, AReaderProcessSeesCountersChangeAsTheServiceWorks) {
    ASSERT_TRUE(prfIsMapped());
    ReaderProcess reader(testService());
    const uint64_t printsBefore = reader.value(301);
    const uint64_t allocsBefore = reader.value(101);
    for (int i = 0; i < 25; ++i) piciPrintf(nullptr, u"counting %d\n", i);
    for (int i = 0; i < 10; ++i) pimFree(pimMalloc(64));
    // At least, not exactly: the library may print or allocate on its own account between the two
    // readings.
    EXPECT_GE(reader.value(301), printsBefore + 25);
    EXPECT_GE(reader.value(101), allocsBefore + 10);

    // A 64-bit counter of an instance slot, as a module updates it.
    const int32_t slot = prfAddInstanceByName(900, u"C:\\data\\A.DSS");
    ASSERT_GE(slot, 0);
    uint64_t* written = prfGetCtr64(906, static_cast<uint32_t>(slot));
    // The sum needs both halves of the counter. An update or a reading of 32 bits would show 5.
    prfCtr64Add(written, 0x100000000ull + 5);
    EXPECT_EQ(reader.value(906, static_cast<uint32_t>(slot)), 0x100000005ull);
}

TEST_F(PrfOn, CounterAddressesFollowTheLayout) {
    uint8_t* block = blockStart();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(prfGetCtr64(906, 2)) - block, 5440);
    // Object 300 has no instances, so the slot is ignored and 7 leads to the same place as 0. The
    // 32-bit and 64-bit accessors give the same address.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(prfGetCtr32(301, 7)), reinterpret_cast<uint8_t*>(prfGetCtr64(301, 0)));
    EXPECT_NE(prfGetCtr32(101, 0), prfGetCtr32(102, 0));
    // Unknown counters and slots beyond the object's maximum get the dummy,
    // never another counter's slot.
    uint32_t* dummy = prfGetCtr32(4242, 0);
    // Slots run from 0 to 49, so 50 is the first one outside.
    EXPECT_EQ(prfGetCtr32(906, 50), dummy);
    EXPECT_EQ(prfGetCtr32(4243, 0), dummy);
    EXPECT_TRUE(dummy < reinterpret_cast<uint32_t*>(block) || dummy >= reinterpret_cast<uint32_t*>(block + 12160));
}

TEST_F(PrfOn, InstanceSlotsComeAndGoAndAReusedSlotStartsAtZero) {
    // Slots are handed out from the lowest free one. After fifty the object is full, for names and
    // for ids alike.
    for (int32_t k = 0; k < 50; ++k)
        ASSERT_EQ(prfAddInstanceByName(900, kr::u16("ds" + std::to_string(k)).c_str()), k);
    EXPECT_EQ(prfAddInstanceByName(900, u"one too many"), -1);
    EXPECT_EQ(prfAddInstanceByID(900, 7), -1);

    *prfGetCtr32(901, 3) = 1234;
    prfCtr64Set(prfGetCtr64(906, 3), 99);
    prfRemoveInstance(900, 3);
    // Slot 3 is the one free slot, so the new instance must land there, and the counts of the old
    // one must not show through.
    ASSERT_EQ(prfAddInstanceByID(900, 4711), 3);
    EXPECT_EQ(*prfGetCtr32(901, 3), 0u);
    EXPECT_EQ(prfCtr64Get(prfGetCtr64(906, 3)), 0u);

    const _prfObjectLayout* ds = _prfLayoutGet().objectById(900);
    const uint8_t* obj = blockStart() + ds->Offset;
    const uint8_t* def = obj + ds->instanceDefinition(3);
    // An instance added by id carries the id and no name. One added by name, as in slot 5 below,
    // carries -1 as its id.
    EXPECT_EQ(_prfGet32(def + _prfIdUniqueID), 4711u);
    EXPECT_EQ(_prfGet32(def + _prfIdNameOffset), 0u);
    EXPECT_EQ(_prfGet32(def + _prfIdNameLength), 0u);
    EXPECT_EQ(_prfGet32(obj + ds->counterBlock(3)), 52u);
    def = obj + ds->instanceDefinition(5);
    EXPECT_EQ(_prfGet32(def + _prfIdUniqueID), UINT32_MAX);
    EXPECT_EQ(_prfGet32(def + _prfIdNameOffset), 24u);
    EXPECT_EQ(_prfGet32(def + _prfIdNameLength), 8u);  // "ds5" and its terminator
    EXPECT_EQ(_prfGet16(obj + ds->nameSlot(5)), u'd');

    // Out-of-range removals change nothing.
    prfRemoveInstance(900, -1);
    prfRemoveInstance(900, 50);
    // The object is still full, which shows that the removals of -1 and 50 freed nothing.
    EXPECT_EQ(prfAddInstanceByName(900, u"x"), -1);
}

TEST_F(PrfOn, NamesAreCutToTheSlotAndEmptyNamesRefused) {
    const _prfObjectLayout* ds = _prfLayoutGet().objectById(900);
    const std::u16string longName(40, u'n');
    const int32_t slot = prfAddInstanceByName(900, longName.c_str());
    ASSERT_EQ(slot, 0);
    const uint8_t* name = blockStart() + ds->Offset + ds->nameSlot(0);
    // A name slot has 64 bytes, or 32 UTF-16 units: 31 of the name and a terminator. Of 40
    // letters, units 0 to 30 stay and unit 31 is zero.
    EXPECT_EQ(_prfGet16(name + 2 * 30), u'n');
    EXPECT_EQ(_prfGet16(name + 2 * 31), 0u);
    EXPECT_EQ(_prfGet32(blockStart() + ds->Offset + ds->instanceDefinition(0) + _prfIdNameLength), 64u);

    // A surrogate pair is not cut in two.
    std::u16string pair(30, u'p');
    pair += u"\U0001F600";
    ASSERT_EQ(prfAddInstanceByName(900, pair.c_str()), 1);
    // The emoji takes units 30 and 31, but 31 belongs to the terminator. The whole pair is
    // dropped, so the name ends after 30 letters.
    EXPECT_EQ(_prfGet16(blockStart() + ds->Offset + ds->nameSlot(1) + 2 * 30), 0u);

    struct Refused {
        uint32_t object;
        const char16_t* name;
    } refused[] = {{900, u""}, {900, nullptr}, {100, u"no instances"}, {4242, u"unknown object"}};
    for (const Refused& r : refused) EXPECT_EQ(prfAddInstanceByName(r.object, r.name), -1) << r.object;
    EXPECT_EQ(prfAddInstanceByID(4242, 1), -1);
    prfRemoveInstance(4242, 0);  // reported, nothing else
}

TEST_F(PrfOn, ShutdownRemovesTheNamesAndLeavesOldAddressesWritable) {
    const std::u16string service = testService();
    ASSERT_TRUE(shmExists(_prfDataBlockName(service)));
    uint32_t* old = prfGetCtr32(301, 0);
    prfShutdown();
    EXPECT_FALSE(prfIsMapped());
    EXPECT_FALSE(shmExists(_prfDataBlockName(service)));
    EXPECT_FALSE(shmExists(_prfLockBlockName(service)));
    ++*old;  // a late update lands in the detached copy
    EXPECT_NE(prfGetCtr32(301, 0), old);
    // Lookups after shutdown give the dummy, so two different counters now share one address.
    EXPECT_EQ(prfGetCtr32(301, 0), prfGetCtr32(101, 0));
    piciPrintf(nullptr, u"after shutdown\n");  // the console still holds the old address
    // A second shutdown must do no harm; TearDown calls it once more after this.
    prfShutdown();
}

// Counters off: no shared memory, no registration, one dummy for all.
class PrfOff : public KrBaseTest {
protected:
    // Does not call prfStartup and adds no counter settings. The service name is still set, so
    // that the checks for leftovers look for the right names.
    void SetUp() override {
        prfServiceNameSet(testService().c_str());
        KrBaseTest::SetUp();
    }
};

TEST_F(PrfOff, EveryCounterIsTheDummyAndNothingIsMade) {
    EXPECT_FALSE(prfIsMapped());
    EXPECT_EQ(prfGetCtr32(301, 0), prfGetCtr32(101, 0));
    EXPECT_EQ(reinterpret_cast<void*>(prfGetCtr64(906, 3)), reinterpret_cast<void*>(prfGetCtr32(101, 0)));
    // The same call gives slot 0 with counters on; without a block there is no slot to hand out.
    EXPECT_EQ(prfAddInstanceByName(900, u"A"), -1);
    EXPECT_EQ(prfAddInstanceByID(900, 1), -1);
    prfRemoveInstance(900, 0);
    piciPrintf(nullptr, u"still fine\n");

    const std::u16string service = testService();
    EXPECT_FALSE(shmExists(_prfDataBlockName(service)));
    EXPECT_FALSE(shmExists(_prfLockBlockName(service)));
    kr::reg::Hive hive(kr::reg::Root::LocalMachine);
    // Neither the service's key nor the performance library's may exist, so starting with counters
    // off has left the registry alone.
    EXPECT_EQ(hive.openKey(_prfServiceKey(service)), kr::reg::Status::KeyNotFound);
    EXPECT_EQ(hive.openKey(_prfPerflibKey), kr::reg::Status::KeyNotFound);
}

}  // namespace
