// The provider in-process, against a block that the base library's writer
// made under a test service name, with First Counter 1000 in a test
// registry: selection, sizes, instances and parents, the failure paths of
// Open and Collect, the shared lock against another process, and the
// library's exports.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/prf/prf.h"
#include "base/prf/prf_internal.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "prfinfo/krprfinfo.h"
#include "prfinfo/prfdata.h"
#include "prfinfo/prfprovider.h"
#include "tests/support/child.h"
#include "tests/support/krbase_env.h"

namespace {

using kr::prfread::CollectedObject;
using krtest::Child;
using krtest::say;

constexpr uint32_t kFirstCounter = 1000;
constexpr uint32_t kStore = kFirstCounter + 2 * 6;      // "QB Store"
constexpr uint32_t kDataset = kFirstCounter + 2 * 76;   // "QB Dataset Manager"
constexpr uint32_t kMemory = kFirstCounter;             // "QB MemoryMgmt"
constexpr uint32_t kDatasetBytes = 64 + 40 * 6;         // its definitions, no instance in use
constexpr uint32_t kInstanceBytes = 24 + 4 + 8 * 6;     // an instance without its name

std::u16string testService(const char* what) {
    return kr::u16(std::string("KRSvcTest-p") + what + "-" + std::to_string(getpid()));
}

struct Collected {
    uint32_t status = 0;
    uint32_t bytes = 0;
    uint32_t objects = 0;
    bool pointerMoved = false;  // by exactly the bytes copied
    std::vector<CollectedObject> decoded;
};

Collected collect(std::u16string_view value, uint32_t capacity = 1 << 16) {
    std::vector<uint8_t> buffer(capacity + 1);  // room for an overrun to show
    const std::u16string name(value);
    void* at = buffer.data();
    Collected c;
    c.bytes = capacity;
    c.objects = 77;
    c.status = PrfData_Collect(name.c_str(), &at, &c.bytes, &c.objects);
    c.pointerMoved = at == buffer.data() + c.bytes;
    std::string detail;
    if (c.status == 0) {
        EXPECT_TRUE(kr::prfread::decodeCollected({buffer.data(), c.bytes}, c.objects, c.decoded, detail)) << detail;
    }
    EXPECT_EQ(buffer[capacity], 0) << "written past the buffer";
    return c;
}

const CollectedObject* objectNamed(const Collected& c, uint32_t nameIndex) {
    for (const CollectedObject& o : c.decoded)
        if (o.NameIndex == nameIndex) return &o;
    return nullptr;
}

// The writer's block as a second mapping, for changing what another
// process could have written.
class BlockView {
public:
    explicit BlockView(const std::u16string& service) { EXPECT_EQ(block_.attach(service), 0); }
    uint8_t* object(uint32_t id) { return block_.data() + _prfLayoutGet().objectById(id)->Offset; }
    uint8_t* instanceDefinition(uint32_t slot) {
        return object(900) + _prfLayoutGet().objectById(900)->instanceDefinition(slot);
    }

private:
    _prfSharedBlock block_;
};

// The writer started with counters on under a test name, registered after
// a performance library whose last indices are 998 and 999, and the
// provider opened on its block.
class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = krtest::freshDir("prfprov");
        setenv("KR_ROOT", root.c_str(), 1);
        kr::rootSet(root);
        kr::reg::Hive hive(kr::reg::Root::LocalMachine);
        hive.setValue(_prfPerflibKey, u"Last Counter", kr::reg::Value::dword(kFirstCounter - 2), true);
        hive.setValue(_prfPerflibKey, u"Last Help", kr::reg::Value::dword(kFirstCounter - 1), true);
        prfServiceNameSet(service.c_str());
        ASSERT_EQ(prfStartup(), 0u);
        prfProviderServiceNameSet(service.c_str());
        ASSERT_EQ(PrfData_Open(nullptr), 0u);
    }
    void TearDown() override {
        prfProviderCollectHookSet(nullptr);
        prfProviderServiceNameSet(nullptr);
        prfShutdown();
    }
    const std::u16string service = testService("");
};

TEST_F(Provider, TheValueNameSelectsObjectsByWholeNameIndices) {
    struct Case {
        const char16_t* value;
        std::vector<uint32_t> objects;  // name indices, in table order
    } cases[] = {
        {u"Global", {}},  // every object: checked below
        {u"GLOBAL", {}},
        {u"1012", {kStore}},
        {u"  1152 junk 1012 ", {kStore, kDataset}},
        {u"101", {}},
        {u"1013", {}},  // a help index
        {u"10120", {}},
        {u"Costly", {}},
        {u"", {}},
    };
    for (const Case& c : cases) {
        const Collected got = collect(c.value);
        ASSERT_EQ(got.status, 0u) << kr::toOs(c.value);
        EXPECT_TRUE(got.pointerMoved) << kr::toOs(c.value);
        if (kr::u16iequal(c.value, u"Global")) {
            EXPECT_EQ(got.objects, 11u);
            continue;
        }
        std::vector<uint32_t> indices;
        for (const CollectedObject& o : got.decoded) indices.push_back(o.NameIndex);
        EXPECT_EQ(indices, c.objects) << kr::toOs(c.value);
        EXPECT_EQ(got.objects, c.objects.size());
    }
}

TEST_F(Provider, ObjectsCarryTheirIndicesDefaultCountersAndSizes) {
    const Collected all = collect(u"global");
    ASSERT_EQ(all.objects, 11u);
    uint32_t sum = 0;
    for (const CollectedObject& o : all.decoded) sum += o.TotalBytes;
    EXPECT_EQ(sum, all.bytes);

    const CollectedObject* store = objectNamed(all, kStore);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->TotalBytes, 64u + 40 * 5 + 4 + 8 * 5);
    EXPECT_EQ(store->NumInstances, -1);
    EXPECT_EQ(store->DefaultCounter, 1);
    ASSERT_EQ(store->Counters.size(), 5u);
    EXPECT_EQ(store->Counters[0].NameIndex, 1014u);  // "Dynamic Pre-play/sec"
    struct Default {
        uint32_t nameIndex;
        int32_t position;
    } defaults[] = {{kFirstCounter + 2 * 58, 1}, {kFirstCounter + 2 * 92, 1}, {kMemory, 0}};
    for (const Default& d : defaults) {
        const CollectedObject* o = objectNamed(all, d.nameIndex);
        ASSERT_NE(o, nullptr) << d.nameIndex;
        EXPECT_EQ(o->DefaultCounter, d.position) << d.nameIndex;
    }

    *prfGetCtr32(201, 0) = 4711;  // "Dynamic/sec", the second counter
    const Collected again = collect(u"1012");
    ASSERT_EQ(again.decoded.size(), 1u);
    EXPECT_EQ(again.decoded[0].Values[1], 4711u);
}

TEST_F(Provider, ABufferOneByteShortIsMoreData) {
    const uint32_t needed = collect(u"Global").bytes;
    std::vector<uint8_t> buffer(needed);
    void* at = buffer.data();
    uint32_t bytes = needed - 1, objects = 5;
    EXPECT_EQ(PrfData_Collect(u"Global", &at, &bytes, &objects), ERROR_MORE_DATA);
    EXPECT_EQ(at, buffer.data());
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(objects, 0u);
    EXPECT_EQ(collect(u"Global", needed).objects, 11u);
}

TEST_F(Provider, InstancesInUseAreCopiedWithTheirNames) {
    const Collected none = collect(u"1152");
    ASSERT_EQ(none.decoded.size(), 1u);
    EXPECT_EQ(none.decoded[0].NumInstances, 0);
    EXPECT_EQ(none.bytes, kDatasetBytes);

    ASSERT_EQ(prfAddInstanceByName(900, u"Config"), 0);
    *prfGetCtr32(903, 0) = 12;
    const Collected one = collect(u"1152");
    EXPECT_EQ(one.bytes, kDatasetBytes + 24 + 52 + 16);
    ASSERT_EQ(one.decoded.size(), 1u);
    ASSERT_EQ(one.decoded[0].Instances.size(), 1u);
    EXPECT_EQ(one.decoded[0].Instances[0].Name, u"Config");
    EXPECT_EQ(one.decoded[0].Instances[0].Values[2], 12u);

    // An odd length needs no padding after its 0; an instance known by its
    // ID has no name bytes, and the object's length says so.
    ASSERT_EQ(prfAddInstanceByName(900, u"Odd"), 1);
    ASSERT_EQ(prfAddInstanceByID(900, 4711), 2);
    const Collected three = collect(u"1152 1012");
    EXPECT_EQ(three.bytes, kDatasetBytes + 3 * kInstanceBytes + 16 + 8 + (64 + 40 * 5 + 44));
    const CollectedObject* ds = objectNamed(three, kDataset);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->Instances.size(), 3u);
    EXPECT_EQ(ds->Instances[1].Name, u"Odd");
    EXPECT_EQ(ds->Instances[2].UniqueId, 4711u);
    EXPECT_TRUE(ds->Instances[2].Name.empty());
    EXPECT_NE(objectNamed(three, kStore), nullptr);

    prfRemoveInstance(900, 0);
    EXPECT_EQ(collect(u"1152").decoded[0].Instances.size(), 2u);
}

TEST_F(Provider, ParentsOfInstancesAreSelectedOnceAndRenamed) {
    BlockView view(service);
    ASSERT_EQ(prfAddInstanceByName(900, u"A"), 0);
    ASSERT_EQ(prfAddInstanceByName(900, u"B"), 1);
    ASSERT_EQ(prfAddInstanceByName(900, u"C"), 2);
    ASSERT_EQ(prfAddInstanceByName(900, u"D"), 3);
    struct Parent {
        uint32_t slot, object, instance;
    } parents[] = {{0, 100, 0}, {1, 100, 3}, {2, 900, 2}, {3, 4242, 1}};
    for (const Parent& p : parents) {
        _prfPut32(view.instanceDefinition(p.slot) + _prfIdParentObjectTitleIndex, p.object);
        _prfPut32(view.instanceDefinition(p.slot) + _prfIdParentObjectInstance, p.instance);
    }
    const Collected got = collect(u"1152");
    ASSERT_EQ(got.objects, 2u);
    EXPECT_EQ(got.decoded[0].NameIndex, kMemory);
    const CollectedObject* ds = objectNamed(got, kDataset);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->Instances.size(), 4u);
    struct Want {
        uint32_t index, instance;
    } want[] = {
        {kMemory, 0},   // an object without instances has none to count
        {kMemory, 0},
        {kDataset, 2},  // slots 1 and 2 of the dataset object are in use
        {0, 0},         // no such object
    };
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(ds->Instances[k].ParentIndex, want[k].index) << k;
        EXPECT_EQ(ds->Instances[k].ParentInstance, want[k].instance) << k;
    }
}

TEST_F(Provider, WhatAnotherProcessWroteStaysInsideItsPlace) {
    BlockView view(service);
    ASSERT_EQ(prfAddInstanceByName(900, u"x"), 0);
    // A name slot without its 0, and lengths and counts that do not match
    // this build's layout.
    const _prfObjectLayout* ds = _prfLayoutGet().objectById(900);
    for (uint32_t i = 0; i < ds->NameLength; ++i) _prfPut16(view.object(900) + ds->nameSlot(0) + 2 * i, u'n');
    _prfPut32(view.instanceDefinition(0) + _prfIdNameLength, 4000);
    _prfPut32(view.instanceDefinition(0) + _prfIdNameOffset, 9000);
    _prfPut32(view.object(900) + _prfOtNumCounters, 5000);
    _prfPut32(view.object(900) + _prfOtDefinitionLength, 1);
    _prfPut32(view.object(900) + ds->counterBlock(0), 0xFFFF);
    _prfPut32(view.object(900) + _prfObjectTypeSize + _prfCdCounterOffset, 1 << 20);

    const Collected got = collect(u"1152");
    ASSERT_EQ(got.decoded.size(), 1u);
    EXPECT_EQ(got.bytes, kDatasetBytes + kInstanceBytes + 64);
    ASSERT_EQ(got.decoded[0].Instances.size(), 1u);
    EXPECT_EQ(got.decoded[0].Instances[0].Name, std::u16string(31, u'n'));
    EXPECT_EQ(got.decoded[0].Counters.size(), 6u);
}

TEST_F(Provider, CollectFailuresGiveNothingAndSuccess) {
    // No block mapped: the provider not opened since its last load.
    prfProviderServiceNameSet(service.c_str());
    std::vector<uint8_t> buffer(1 << 16);
    void* at = buffer.data();
    uint32_t bytes = static_cast<uint32_t>(buffer.size()), objects = 9;
    EXPECT_EQ(PrfData_Collect(u"Global", &at, &bytes, &objects), 0u);
    EXPECT_EQ(at, buffer.data());
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(objects, 0u);

    // A block of another build's size.
    const std::u16string other = testService("size");
    _prfSharedBlock pair;
    ASSERT_EQ(pair.open(other, _prfLayoutGet().BlockSize + 8, [](uint8_t*) {}), 0);
    prfProviderServiceNameSet(other.c_str());
    ASSERT_EQ(PrfData_Open(nullptr), 0u);
    bytes = static_cast<uint32_t>(buffer.size());
    objects = 9;
    EXPECT_EQ(PrfData_Collect(u"Global", &at, &bytes, &objects), 0u);
    EXPECT_EQ(at, buffer.data());
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(objects, 0u);
    pair.removeNames();
    EXPECT_EQ(PrfData_Close(), 0u);
}

TEST_F(Provider, OpenReusesItsMappingAndReportsWhatItCannotHave) {
    const _prfSharedBlock* first = prfProviderGet().Block.get();
    ASSERT_EQ(PrfData_Open(nullptr), 0u);
    EXPECT_EQ(prfProviderGet().Block.get(), first);
    EXPECT_EQ(prfProviderGet().Titles.FirstCounter, kFirstCounter);

    // A lock block that is not ours: 6. A lock block without its counter
    // block: the system's error, and nothing is removed or made.
    const std::u16string other = testService("open");
    kr::shm::Region foreign;
    ASSERT_EQ(foreign.create(_prfLockBlockName(other), 16), 0);
    prfProviderServiceNameSet(other.c_str());
    EXPECT_EQ(PrfData_Open(nullptr), ERROR_INVALID_HANDLE);
    foreign.unlink();

    _prfSharedBlock pair;
    ASSERT_EQ(pair.open(other, _prfLayoutGet().BlockSize, [](uint8_t*) {}), 0);
    kr::shm::unlinkName(_prfDataBlockName(other));
    EXPECT_EQ(PrfData_Open(nullptr), uint32_t(ENOENT));
    kr::shm::Region lock;
    EXPECT_EQ(lock.open(_prfLockBlockName(other)), 0);
    pair.removeNames();
}

TEST_F(Provider, WithoutAServiceItMakesAndLaysOutTheBlock) {
    const std::u16string other = testService("first");
    prfProviderServiceNameSet(other.c_str());
    ASSERT_EQ(PrfData_Open(nullptr), 0u);
    EXPECT_TRUE(prfProviderGet().Block->created());
    const Collected got = collect(u"Global");
    ASSERT_EQ(got.objects, 11u);
    // No registration in this root for that service: indices from 0.
    EXPECT_EQ(got.decoded[0].NameIndex, 0u);
    EXPECT_EQ(got.decoded[1].NameIndex, 12u);
    for (const CollectedObject& o : got.decoded)
        for (uint64_t v : o.Values) EXPECT_EQ(v, 0u);
    // Unloading removes no name.
    prfProviderServiceNameSet(service.c_str());
    _prfSharedBlock still;
    EXPECT_EQ(still.attach(other), 0);
    still.removeNames();
}

// ---- the lock against other processes ----

// Runs `f` on a thread of its own; a call that never returns fails the
// test program rather than hanging it.
void bounded(const std::function<void()>& f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([f, done] {
        f();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return: the lock was not handed on";
        std::_Exit(1);
    }
}

std::function<void()> insideCollect;
void callInsideCollect() { insideCollect(); }

TEST_F(Provider, ACollectHoldingTheLockMakesAnotherProcessesAddWait) {
    Child adder([](FILE* out, int in) {
        say(out, "ready");
        char c;
        if (read(in, &c, 1) != 1) return;
        say(out, "adding");
        say(out, "added " + std::to_string(prfAddInstanceByName(900, u"Late")));
    });
    ASSERT_EQ(adder.line(20000), "ready");
    std::string adding, whileHeld;
    insideCollect = [&] {
        adder.send('g');
        adding = adder.line(20000);
        whileHeld = adder.line(300);
    };
    prfProviderCollectHookSet(callInsideCollect);
    const Collected held = collect(u"1152");
    prfProviderCollectHookSet(nullptr);
    EXPECT_EQ(adding, "adding");
    EXPECT_EQ(whileHeld, "");
    EXPECT_EQ(adder.line(20000), "added 0");
    ASSERT_EQ(held.decoded.size(), 1u);
    EXPECT_TRUE(held.decoded[0].Instances.empty());
    const Collected after = collect(u"1152");
    ASSERT_EQ(after.decoded.size(), 1u);
    ASSERT_EQ(after.decoded[0].Instances.size(), 1u);
    EXPECT_EQ(after.decoded[0].Instances[0].Name, u"Late");
}

TEST_F(Provider, AProcessKilledInsideTheLockStopsNeitherCollectNorAdd) {
    Child holder([](FILE* out, int) {
        static FILE* channel = out;
        insideCollect = [] {
            say(channel, "inside");
            for (;;) pause();
        };
        prfProviderCollectHookSet(callInsideCollect);
        collect(u"Global");
    });
    ASSERT_EQ(holder.line(20000), "inside");
    holder.kill();
    Collected got;
    bounded([&] { got = collect(u"Global"); });
    EXPECT_EQ(got.objects, 11u);
    int32_t slot = -1;
    bounded([&] { slot = prfAddInstanceByName(900, u"After"); });
    EXPECT_EQ(slot, 0);
}

// ---- the library ----

TEST(ProviderLibrary, ExportsTheThreeEntryPointsAndNothingElse) {
    FILE* nm = popen((std::string("nm -D --defined-only '") + KRPRFINFO_PATH + "' 2>&1").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        const auto blank = l.rfind(' ');
        names.insert(blank == std::string::npos ? l : l.substr(blank + 1));
    }
    EXPECT_EQ(pclose(nm), 0);
    EXPECT_EQ(names, (std::set<std::string>{"PrfData_Close", "PrfData_Collect", "PrfData_Open"}));
}

}  // namespace

// A monitor that links nothing of ours loads the provider with dlopen: the
// base library it pulls in must fit a process that was not started with it
// (no static TLS block to spare), and the three calls work there.
TEST_F(Provider, AMonitorThatLinksNothingOfOursLoadsAndCalls) {
    const std::string shown = kr::toOs(service);
    const std::string command = "KR_PRF_SERVICE='" + shown + "' '" + PRFMONITOR_PROBE_PATH + "' '" + KRPRFINFO_PATH + "' 2>&1";
    FILE* probe = popen(command.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, probe)) out += line;
    EXPECT_EQ(pclose(probe), 0) << out;
    EXPECT_EQ(out.rfind("open 0 collect 0 bytes ", 0), 0u) << out;
    EXPECT_NE(out.find(" objects 11 close 0\n"), std::string::npos) << out;
}
