// The counter block without the library: its layout, the registration of
// names and help texts, and the named pair (modes, stale pairs, a live
// maker's pair, a lock holder that dies).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/prf/prf_internal.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using kr::reg::Hive;
using kr::reg::Status;
using kr::reg::Value;

// Tests the counter block at three levels, from plain memory up to memory shared between
// processes. The layout tests pin the byte offsets of the designed table and lay a block out in a
// vector. The registration tests write title indices and texts into a hive of their own and take
// them out again. The pair tests open the data and lock blocks by name, with forked children as
// the maker that lives, dies or keeps the lock. Counters are found through the same layout at each
// level, so counterIn can check a vector as well as a mapped block.
const _prfLayout& layout() { return _prfLayoutGet(); }

// Shared memory names are visible system-wide, so the pid keeps two runs of this program apart and
// `what` keeps the tests of one run apart.
std::u16string uniqueService(const char* what) {
    return kr::u16(std::string("KRSvcTest-") + what + "-" + std::to_string(getpid()));
}

// Gives 0 for a missing object, so a comparison with 0600 also proves that the object exists.
// Linux shows POSIX shared memory objects as files under /dev/shm.
mode_t shmMode(const std::string& name) {
    struct stat st {};
    if (stat(("/dev/shm" + kr::shm::objectName(name)).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool shmExists(const std::string& name) {
    struct stat st {};
    return stat(("/dev/shm" + kr::shm::objectName(name)).c_str(), &st) == 0;
}

// The value of a counter slot of the given instance in a mapped block.
uint64_t counterIn(const uint8_t* block, uint32_t counterId, uint32_t slot) {
    uint32_t position = 0;
    // A counter block starts with its own 32-bit length, hence the 4 below, and then holds 8 bytes
    // per counter. Counter 906 in slot 2 is at 3788 + 1608 + 4 + 8 * 5 = 5440. The id must be in
    // the table, because the result is used unchecked.
    const _prfObjectLayout* o = layout().counterById(counterId, &position);
    return _prfGet64(block + o->Offset + o->counterBlock(slot) + 4 + 8 * position);
}

// ---- layout ----

TEST(PrfLayout, SizesAndOffsetsOfTheDesignedTable) {
    const _prfLayout& l = layout();
    // One entry per object and per counter: 11 + 93 = 104. An entry takes two title indices, which
    // is where the 206 and 208 of the registration tests come from.
    EXPECT_EQ(l.Entries, 104u);
    ASSERT_EQ(l.Objects.size(), 11u);
    uint32_t counters = 0;
    for (const auto& o : l.Objects) counters += o.NumCounters;
    EXPECT_EQ(counters, 93u);
    EXPECT_EQ(l.BlockSize, 12160u);

    const _prfObjectLayout* ds = l.objectById(900);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->Offset, 3788u);
    EXPECT_EQ(ds->Size, 7304u);
    // The 64-byte header, six counter definitions of 40 bytes and fifty instance definitions of 24
    // bytes come before the first counter block.
    EXPECT_EQ(ds->counterBlock(0), 64u + 240u + 1200u);
    uint32_t position = 0;
    EXPECT_EQ(l.counterById(906, &position), ds);
    EXPECT_EQ(position, 5u);
    // Counter blocks of neighbouring slots are 4 + 8 * 6 = 52 bytes apart, so slot 2 starts at
    // 1504 + 104 = 1608 within the object.
    EXPECT_EQ(ds->Offset + ds->counterBlock(2) + 4 + 8 * position, 5440u);
    EXPECT_EQ(l.counterById(4242, &position), nullptr);
}

// Object 200 expects 1, its second counter, and not an id such as 203. The block stores this
// number as it is; the next test reads it back.
TEST(PrfLayout, DefaultCounterIsAPositionNotAnId) {
    struct Case {
        uint32_t object;
        int32_t position;
    } cases[] = {{100, 0}, {200, 1}, {300, 0}, {600, 1}, {700, 5}, {1200, 1}};
    for (const Case& c : cases) {
        const _prfObjectLayout* o = layout().objectById(c.object);
        ASSERT_NE(o, nullptr) << c.object;
        EXPECT_EQ(o->DefaultCounter, c.position) << c.object;
    }
}

TEST(PrfLayout, NewBlockHoldsDefinitionsAndZeroedCounters) {
    std::vector<uint8_t> block(layout().BlockSize, 0);
    // 1000 and 1001 are the first name and the first help index. Entry n gets 1000 + 2n and 1001 +
    // 2n, so names are even here and helps odd.
    _prfBlockLayOut(layout(), block.data(), 1000, 1001);

    const _prfObjectLayout* store = layout().objectById(200);
    const uint8_t* obj = block.data() + store->Offset;
    EXPECT_EQ(_prfGet32(obj + _prfOtTotalByteLength), 0u);
    EXPECT_EQ(_prfGet32(obj + _prfOtDefinitionLength), 64u + 40u * 5);
    EXPECT_EQ(_prfGet32(obj + _prfOtHeaderLength), 64u);
    // Object 100 and its five counters take entries 0 to 5, which makes object 200 entry 6: 1000 +
    // 2 * 6 = 1012.
    EXPECT_EQ(_prfGet32(obj + _prfOtObjectNameTitleIndex), 1012u);
    EXPECT_EQ(_prfGet32(obj + _prfOtObjectHelpTitleIndex), 1013u);
    EXPECT_EQ(_prfGet32(obj + _prfOtDetailLevel), 100u);
    EXPECT_EQ(_prfGet32(obj + _prfOtNumCounters), 5u);
    EXPECT_EQ(_prfGet32(obj + _prfOtDefaultCounter), 1u);
    // The performance data format marks an object without instances with -1; 0 would mean an
    // object that can have instances but has none at the moment.
    EXPECT_EQ(_prfGet32(obj + _prfOtNumInstances), UINT32_MAX);
    // "Dynamic Pre-play/sec" (203), the object's first counter, entry 7.
    const uint8_t* def = obj + 64;
    EXPECT_EQ(_prfGet32(def + _prfCdByteLength), 40u);
    EXPECT_EQ(_prfGet32(def + _prfCdCounterNameTitleIndex), 1014u);
    EXPECT_EQ(_prfGet32(def + _prfCdCounterHelpTitleIndex), 1015u);
    EXPECT_EQ(_prfGet32(def + _prfCdCounterType), PERF_COUNTER_COUNTER);
    EXPECT_EQ(_prfGet32(def + _prfCdCounterSize), 8u);
    // Offsets count from the start of the counter block, so the first counter lies behind the 4
    // bytes of the block's length.
    EXPECT_EQ(_prfGet32(def + _prfCdCounterOffset), 4u);
    // "OFT Entries" (204), the fourth: a raw count with scale -1.
    def = obj + 64 + 40 * 3;
    EXPECT_EQ(_prfGet32(def + _prfCdDefaultScale), uint32_t(-1));
    EXPECT_EQ(_prfGet32(def + _prfCdCounterType), PERF_COUNTER_RAWCOUNT);
    EXPECT_EQ(_prfGet32(def + _prfCdCounterOffset), 4u + 8 * 3);
    // The length counts itself: 4 + 8 * 5 = 44.
    EXPECT_EQ(_prfGet32(obj + store->counterBlock(0)), 4u + 8 * 5);

    const _prfObjectLayout* ds = layout().objectById(900);
    obj = block.data() + ds->Offset;
    // This is the capacity, not the number of slots in use. The fifty slots are laid out from the
    // start, with their lengths filled in, empty names and zeroed counters.
    EXPECT_EQ(_prfGet32(obj + _prfOtNumInstances), 50u);
    for (uint32_t k = 0; k < 50; ++k) {
        EXPECT_EQ(_prfGet32(obj + ds->counterBlock(k)), 52u) << k;
        EXPECT_EQ(_prfGet16(obj + ds->nameSlot(k)), 0u) << k;
        EXPECT_EQ(counterIn(block.data(), 906, k), 0u) << k;
    }
}

// ---- registration ----

class PrfRegistration : public ::testing::Test {
protected:
    // Keeps the tests off the machine's registration, so the service name need not be unique here
    // as it must be for the shared memory tests.
    Hive hive{krtest::freshDir("prfreg")};
    const std::u16string service = u"KRSvc";

    void perflib(uint32_t lastCounter, uint32_t lastHelp) {
        hive.setValue(_prfPerflibKey, u"Last Counter", Value::dword(lastCounter), true);
        hive.setValue(_prfPerflibKey, u"Last Help", Value::dword(lastHelp), true);
    }
    uint32_t dword(std::u16string_view key, std::u16string_view name) {
        Value v;
        EXPECT_EQ(hive.getValue(key, name, v), Status::Ok) << kr::toOs(name);
        return static_cast<uint32_t>(v.number);
    }
    // Ignores the status, so a missing value comes back as an empty list. Tests that expect no
    // texts rely on this.
    std::vector<std::u16string> list(std::u16string_view name) {
        Value v;
        hive.getValue(_prfPerflibTextKey, name, v);
        return v.strings;
    }
};

// Registration begins two above the last values: 1846 and 1847 give 1848 and 1849. The 104 entries
// then end 2 * 103 = 206 higher, at 2054 and 2055.
TEST_F(PrfRegistration, IndicesFollowThePerformanceLibrarysLastValues) {
    struct Case {
        bool preset;
        uint32_t lastCounter, lastHelp;
        uint32_t first, firstHelp;
    } cases[] = {
        {true, 1846, 1847, 1848, 1849},
        {false, 0, 0, 2, 3},  // nothing there yet: Last Counter 0, Last Help 1
    };
    for (const Case& c : cases) {
        // Takes away the last values the previous case left. Otherwise the second case would count
        // on from 2054 instead of starting at 2.
        hive.deleteKey(u"SOFTWARE");
        if (c.preset) perflib(c.lastCounter, c.lastHelp);
        _prfTitles t;
        ASSERT_EQ(_prfRegister(hive, service, _prfDataTable, u"C:\\opt\\kr\\libkrprfinfo.so", &t), 0u);
        EXPECT_EQ(t.FirstCounter, c.first);
        EXPECT_EQ(t.FirstHelp, c.firstHelp);
        EXPECT_EQ(t.LastCounter, c.first + 206);
        EXPECT_EQ(t.LastHelp, c.firstHelp + 206);
        EXPECT_EQ(dword(_prfPerflibKey, u"Last Counter"), c.first + 206);
        EXPECT_EQ(dword(_prfPerflibKey, u"Last Help"), c.firstHelp + 206);
        const std::u16string key = _prfServiceKey(service);
        EXPECT_EQ(dword(key, u"First Counter"), c.first);
        EXPECT_EQ(dword(key, u"First Help"), c.firstHelp);
        EXPECT_EQ(dword(key, u"Last Counter"), c.first + 206);
        EXPECT_EQ(dword(key, u"Last Help"), c.firstHelp + 206);
        const _prfTitles read = _prfTitlesRead(hive, service);
        EXPECT_EQ(read.FirstCounter, c.first);
        EXPECT_EQ(read.LastHelp, c.firstHelp + 206);

        const auto names = list(u"Counter");
        // The list alternates index and text, two strings for each of the 104 entries, so even
        // positions hold numbers and odd ones texts.
        ASSERT_EQ(names.size(), 208u);
        EXPECT_EQ(names[0], kr::u16(std::to_string(c.first)));
        EXPECT_EQ(names[1], u"QB MemoryMgmt");
        EXPECT_EQ(names[2], kr::u16(std::to_string(c.first + 2)));
        EXPECT_EQ(names[3], u"Total allocs/sec");
        EXPECT_EQ(names[207], u"Dynamic entries prescanned");
        const auto helps = list(u"Help");
        ASSERT_EQ(helps.size(), 208u);
        EXPECT_EQ(helps[0], kr::u16(std::to_string(c.firstHelp)));
        EXPECT_EQ(helps[1], u"Memory manager heap statistics");
    }
    Value v;
    ASSERT_EQ(hive.getValue(_prfServiceKey(service), u"Library", v), Status::Ok);
    EXPECT_EQ(v.text, u"C:\\opt\\kr\\libkrprfinfo.so");
    for (auto [name, text] : {std::pair{u"Open", u"PrfData_Open"}, std::pair{u"Close", u"PrfData_Close"},
                              std::pair{u"Collect", u"PrfData_Collect"}}) {
        ASSERT_EQ(hive.getValue(_prfServiceKey(service), name, v), Status::Ok);
        EXPECT_EQ(v.text, text);
    }
}

// While this service holds the highest indices, removing it moves the last values back to 1846 and
// 1847, so the next registration starts at 1848 again.
TEST_F(PrfRegistration, ReRegistrationGivesTheSameIndicesAndKeepsOtherEntries) {
    perflib(1846, 1847);
    const std::vector<std::u16string> others = {u"1", u"1847", u"2", u"System"};
    hive.setValue(_prfPerflibTextKey, u"Counter", Value::multiSz(others), true);
    ASSERT_EQ(_prfRegister(hive, service, _prfDataTable, u"lib", nullptr), 0u);
    const auto firstNames = list(u"Counter");

    _prfUnregister(hive, service);
    EXPECT_EQ(list(u"Counter"), others);
    // No foreign help texts were set, so nothing may remain here.
    EXPECT_TRUE(list(u"Help").empty());
    EXPECT_EQ(dword(_prfPerflibKey, u"Last Counter"), 1846u);
    EXPECT_EQ(dword(_prfPerflibKey, u"Last Help"), 1847u);
    EXPECT_EQ(hive.openKey(_prfServiceKey(service)), Status::KeyNotFound);

    _prfTitles t;
    ASSERT_EQ(_prfRegister(hive, service, _prfDataTable, u"lib", &t), 0u);
    EXPECT_EQ(t.FirstCounter, 1848u);
    EXPECT_EQ(list(u"Counter"), firstNames);
}

TEST_F(PrfRegistration, SomebodyRegisteringAfterUsKeepsTheirIndices) {
    perflib(1846, 1847);
    ASSERT_EQ(_prfRegister(hive, service, _prfDataTable, u"lib", nullptr), 0u);
    // Another provider takes the next two indices.
    auto names = list(u"Counter");
    names.insert(names.end(), {u"2056", u"Other"});
    hive.setValue(_prfPerflibTextKey, u"Counter", Value::multiSz(names));
    // The other provider now sits directly above this service's range of 1848 to 2054, and the
    // last values belong to it.
    perflib(2056, 2057);

    _prfUnregister(hive, service);
    EXPECT_EQ(list(u"Counter"), (std::vector<std::u16string>{u"2056", u"Other"}));
    // Moving the last value back would hand out 2056 a second time. The freed range below stays a
    // gap, and the new registration starts at 2058.
    EXPECT_EQ(dword(_prfPerflibKey, u"Last Counter"), 2056u);
    _prfTitles t;
    ASSERT_EQ(_prfRegister(hive, service, _prfDataTable, u"lib", &t), 0u);
    EXPECT_EQ(t.FirstCounter, 2058u);
    EXPECT_EQ(t.FirstHelp, 2059u);
}

TEST_F(PrfRegistration, NoRoomForTheIndicesIsRefusedUntouched) {
    // 4294967195 + 2 + 206 does not fit into 32 bits. The help indices alone would fit, so the
    // counter side has to be checked by itself.
    perflib(UINT32_MAX - 100, 1847);
    _prfTitles t;
    EXPECT_EQ(_prfRegister(hive, service, _prfDataTable, u"lib", &t), uint32_t(ERANGE));
    // The refusal must come before the first write: no service key, no texts, and the last value
    // as it was.
    EXPECT_EQ(hive.openKey(_prfServiceKey(service)), Status::KeyNotFound);
    EXPECT_TRUE(list(u"Counter").empty());
    EXPECT_EQ(dword(_prfPerflibKey, u"Last Counter"), UINT32_MAX - 100);
}

TEST_F(PrfRegistration, DamagedServiceValuesDoNotMoveThePerformanceLibrarysValues) {
    perflib(1846, 1847);
    ASSERT_EQ(_prfRegister(hive, service, _prfDataTable, u"lib", nullptr), 0u);
    hive.setValue(_prfServiceKey(service), u"First Counter", Value::dword(5000));  // above Last Counter
    _prfUnregister(hive, service);
    EXPECT_EQ(dword(_prfPerflibKey, u"Last Counter"), 2054u);
    EXPECT_EQ(list(u"Counter").size(), 208u);  // its first index is not there: left as it is
    EXPECT_EQ(hive.openKey(_prfServiceKey(service)), Status::KeyNotFound);
}

// ---- the named pair ----

void layOutDesigned(uint8_t* block) { _prfBlockLayOut(layout(), block, 2, 3); }

class PrfPair : public ::testing::Test {
protected:
    void TearDown() override {
        // Runs after a failed assertion too. Several tests end with the names still in place, and
        // the blocks would then outlive the program in /dev/shm.
        kr::shm::unlinkName(_prfDataBlockName(service));
        kr::shm::unlinkName(_prfLockBlockName(service));
    }
    std::u16string service = uniqueService(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(PrfPair, BothObjectsArePrivateToTheOwner) {
    _prfSharedBlock pair;
    ASSERT_EQ(pair.open(service, layout().BlockSize, layOutDesigned), 0);
    EXPECT_TRUE(pair.created());
    EXPECT_EQ(pair.size(), layout().BlockSize);
    EXPECT_EQ(pair.ownerPid(), uint32_t(getpid()));
    EXPECT_EQ(shmMode(_prfDataBlockName(service)), 0600u);
    EXPECT_EQ(shmMode(_prfLockBlockName(service)), 0600u);
    pair.removeNames();
    EXPECT_FALSE(shmExists(_prfDataBlockName(service)));
    EXPECT_FALSE(shmExists(_prfLockBlockName(service)));
}

// A child makes a pair, sets counter 301 to 77, tells the parent (one byte
// on `ready`), then waits for a byte on `go` (or exits at once without).
pid_t childWithPair(const std::u16string& service, int ready, int go) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // From here on this is the child. It leaves by _exit, so neither destructors nor the rest of
    // the test program run a second time in it.
    _prfSharedBlock pair;
    if (pair.open(service, layout().BlockSize, layOutDesigned) != 0) _exit(1);
    uint32_t position = 0;
    const _prfObjectLayout* o = layout().counterById(301, &position);
    _prfPut32(pair.data() + o->Offset + o->counterBlock(0) + 4 + 8 * position, 77);
    char c = 'r';
    // The byte goes out after the counter is set, so a parent that has read it finds 77 in the
    // block. Exit codes 1 to 3 tell which step failed.
    if (write(ready, &c, 1) != 1) _exit(2);
    // With `go` at -1 the read is skipped and the maker ends. Otherwise it blocks here, which
    // keeps its pid alive while the parent opens the pair.
    if (go >= 0 && read(go, &c, 1) != 1) _exit(3);
    _exit(0);  // never removes its names: as if it crashed
}

// A pair with counter 301 at 77, left by a child that has ended.
void leaveDeadMakersPair(const std::u16string& service) {
    // A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = childWithPair(service, ready[1], -1);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int status = 0;
    // Waiting also reaps the child. Until then its pid would still exist as a zombie, and the
    // maker could pass for alive.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(shmExists(_prfDataBlockName(service)));
}

TEST_F(PrfPair, APairLeftByADeadMakerIsMadeAnew) {
    ASSERT_NO_FATAL_FAILURE(leaveDeadMakersPair(service));

    _prfSharedBlock pair;
    ASSERT_EQ(pair.open(service, layout().BlockSize, layOutDesigned), 0);
    EXPECT_TRUE(pair.created());
    EXPECT_EQ(pair.ownerPid(), uint32_t(getpid()));
    // 77 here would mean that the old block had been taken over and not laid out anew.
    EXPECT_EQ(counterIn(pair.data(), 301, 0), 0u);
}

TEST_F(PrfPair, ALiveMakersPairIsUsedUnchanged) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = childWithPair(service, ready[1], go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    _prfSharedBlock pair;
    // Both opens happen while the child waits on `go`, so the maker is alive for each. Their
    // results are kept and judged further down.
    const int opened = pair.open(service, layout().BlockSize, layOutDesigned);
    _prfSharedBlock other;
    const int wrongSize = other.open(service, layout().BlockSize + 8, layOutDesigned);
    // The child is released and reaped before the results are asserted; an early return would
    // leave it waiting for its byte.
    c = 'g';
    EXPECT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    ASSERT_EQ(opened, 0);
    EXPECT_FALSE(pair.created());
    EXPECT_EQ(pair.ownerPid(), uint32_t(child));
    EXPECT_EQ(counterIn(pair.data(), 301, 0), 77u);
    // A request 8 bytes larger is refused. A live maker's pair is not replaced to fit the caller.
    EXPECT_EQ(wrongSize, EPROTO);
}

TEST_F(PrfPair, AProviderUsesADeadMakersPairAndRemovesNothing) {
    ASSERT_NO_FATAL_FAILURE(leaveDeadMakersPair(service));

    _prfSharedBlock provider;
    bool lockFailed = true;
    // open() would replace this pair, as the dead maker test shows. attachOrMake() keeps it, so
    // the last counts stay readable.
    ASSERT_EQ(provider.attachOrMake(service, layout().BlockSize, layOutDesigned, &lockFailed), 0);
    EXPECT_FALSE(provider.created());
    EXPECT_EQ(counterIn(provider.data(), 301, 0), 77u);
    EXPECT_TRUE(shmExists(_prfDataBlockName(service)));
    EXPECT_TRUE(shmExists(_prfLockBlockName(service)));
}

TEST_F(PrfPair, AProviderMakesThePairOnlyWhereNoneIs) {
    _prfSharedBlock provider;
    bool lockFailed = true;
    ASSERT_EQ(provider.attachOrMake(service, layout().BlockSize, layOutDesigned, &lockFailed), 0);
    EXPECT_TRUE(provider.created());
    EXPECT_EQ(_prfGet32(provider.data() + _prfOtHeaderLength), 64u);
    _prfSharedBlock second;
    // The first provider's pair is there now, so this call attaches to it and leaves its contents
    // alone.
    ASSERT_EQ(second.attachOrMake(service, layout().BlockSize, layOutDesigned, &lockFailed), 0);
    EXPECT_FALSE(second.created());
}

TEST_F(PrfPair, AMakerThatNeverFinishedIsTakenForStale) {
    kr::shm::Region lock;  // created, never made ready
    ASSERT_EQ(lock.create(_prfLockBlockName(service), sizeof(_prfLockState)), 0);
    _prfSharedBlock pair;
    ASSERT_EQ(pair.open(service, layout().BlockSize, layOutDesigned), 0);
    EXPECT_TRUE(pair.created());
}

TEST_F(PrfPair, ACounterBlockWithoutItsLockBlockIsReplaced) {
    kr::shm::Region left;  // its maker died before making the lock block
    // 64 bytes is far less than the designed 12160, so the size check below shows that the
    // leftover was replaced and not reused.
    ASSERT_EQ(left.create(_prfDataBlockName(service), 64), 0);
    _prfSharedBlock pair;
    ASSERT_EQ(pair.open(service, layout().BlockSize, layOutDesigned), 0);
    EXPECT_TRUE(pair.created());
    EXPECT_EQ(pair.size(), layout().BlockSize);
    EXPECT_EQ(_prfGet32(pair.data() + _prfOtHeaderLength), 64u);
}

TEST_F(PrfPair, ALockHolderThatDiesHandsTheLockOn) {
    _prfSharedBlock pair;
    ASSERT_EQ(pair.open(service, layout().BlockSize, layOutDesigned), 0);
    const pid_t child = fork();
    if (child == 0) {
        _prfSharedBlock mine;
        // attach() finds the pair by name, so the child takes the lock through a mapping of its
        // own, as an unrelated process would.
        if (mine.attach(service) != 0 || mine.lock() != 0) _exit(1);
        _exit(0);  // dies holding it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    {
        // The child ended without unlocking, so this must neither hang nor report an error.
        _prfBlockLock lock(pair);
        EXPECT_TRUE(lock.ok());
        _prfBlockLock again(pair);  // recursive for its owner
        EXPECT_TRUE(again.ok());
    }
    // Both guards are gone by now. The takeover has to leave the lock usable for later holders
    // too, not just for the first.
    _prfBlockLock after(pair);
    EXPECT_TRUE(after.ok());
}

TEST_F(PrfPair, AReaderFindsNothingWhereNoPairIs) {
    _prfSharedBlock reader;
    // attach() makes nothing, unlike open() and attachOrMake(); a missing pair comes back as an
    // error the reader can tell apart.
    EXPECT_EQ(reader.attach(service), ENOENT);
}

}  // namespace
