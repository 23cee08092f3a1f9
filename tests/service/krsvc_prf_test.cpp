// The counter provider against the real service: krprfread --collect as a
// performance monitor would call it, the registration that names the
// provider, and a provider that is there before the service starts.
//
// Each test gives the service and the readers a counter service name of
// its own (KR_PRF_SERVICE), so that parallel runs use separate blocks.
#include <regex>
#include <string>
#include <vector>

#include "base/prf/prf_internal.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/shm/krshm.h"
#include "platform/text/krtext.h"
#include "prfinfo/prfdata.h"
#include "prfinfo/prfload.h"
#include "tests/support/child.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"

namespace {

const char* const kObjects[] = {"QB MemoryMgmt",         "QB Store",           "QB PI Counters",
                                "QB MS Counters",        "QB PM Counters",     "QB TM Counters",
                                "QB Holdfast Manager",   "QB Dataset Manager", "QB Communications Service",
                                "QB FOT Service",        "QB JM Service"};

class SvcPrf : public krtest::Svc {
protected:
    void SetUp() override {
        Svc::SetUp();
        std::ofstream(root_ + "/etc/QBSVC.INI", std::ios::app) << "[PerfMon]\nEnableCounters=1\n";
        service_ = "KRSvcTest-svc-" + std::to_string(getpid()) + "-" + std::to_string(counter_);
    }
    void TearDown() override {
        Svc::TearDown();
        removeBlock();
    }
    std::vector<std::string> env() const { return {"KR_ROOT=" + root_, "KR_PRF_SERVICE=" + service_}; }
    void startService() {
        start({"-noservice"}, env());
        ASSERT_TRUE(ready()) << err();
    }
    krtest::Output collect(const std::string& value) {
        return krtest::runProgram(KRPRFREAD_PATH, {"--collect", value}, env());
    }
    void removeBlock() {
        kr::shm::unlinkName(_prfDataBlockName(kr::u16(service_)));
        kr::shm::unlinkName(_prfLockBlockName(kr::u16(service_)));
    }
    std::string service_;
};

// The objects' names that the collect printed, in order.
std::vector<std::string> objectsIn(const std::string& text) {
    std::vector<std::string> names;
    const std::regex line("\n([^ \n][^\n]*) \\(name index ");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST_F(SvcPrf, CollectSelectsTheRunningServicesObjects) {
    startService();

    kr::reg::Hive hive(root_ + "/registry");
    kr::reg::Value library;
    ASSERT_EQ(hive.getValue(_prfServiceKey(kr::u16(service_)), u"Library", library), kr::reg::Status::Ok);
    EXPECT_EQ(access(kr::fs::toOs(library.text).c_str(), R_OK), 0) << kr::toOs(library.text);

    const std::vector<std::string> all(std::begin(kObjects), std::end(kObjects));
    struct Case {
        const char* value;
        const char* summary;
        std::vector<std::string> objects;
    } cases[] = {
        {"Global", "11 objects", all},
        {"global", "11 objects", all},
        {"14", "1 objects, 308 bytes", {"QB Store"}},
        {"14 154", "2 objects, 896 bytes", {"QB Store", "QB Dataset Manager"}},
        {"1", "0 objects, 0 bytes", {}},
        {"15", "0 objects, 0 bytes", {}},
        // Its definitions and three instances, "Default" and the catalog's
        // "CatalogPI" and "CatalogOB", with their names.
        {"154", "1 objects, 588 bytes", {"QB Dataset Manager"}},
    };
    for (const Case& c : cases) {
        const krtest::Output run = collect(c.value);
        ASSERT_EQ(run.status, 0) << c.value << ": " << run.err;
        EXPECT_EQ(run.out.rfind(std::string("Collect \"") + c.value + "\": " + c.summary, 0), 0u) << run.out;
        EXPECT_EQ(objectsIn(run.out), c.objects) << run.out;
    }
    EXPECT_NE(collect("154").out.find("(name index 154, 588 bytes, 3 instances)\n  \"Default\"\n"), std::string::npos);
}

TEST_F(SvcPrf, AProviderFirstMakesTheBlockThatTheServiceThenUses) {
    // A reader alone: the block is made and laid out, every value 0.
    const krtest::Output alone = collect("Global");
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.out.rfind("Collect \"Global\": 11 objects, ", 0), 0u) << alone.out;
    EXPECT_FALSE(std::regex_search(alone.out, std::regex(" = [1-9]"))) << alone.out;
    // Its maker has ended, so the service's start would (rightly) take
    // that block for stale; the next provider starts without it.
    removeBlock();

    // A provider process that holds the block while the service starts:
    // on each byte it collects and prints the value of "piciPrintf/sec"
    // (third object, first counter) and the dataset instances' names.
    krtest::Child provider([this](FILE* out, int in) {
        setenv("KR_ROOT", root_.c_str(), 1);
        setenv("KR_PRF_SERVICE", service_.c_str(), 1);
        kr::rootSet(root_);
        kr::prfread::LoadedProvider loaded;
        std::string detail;
        if (!loaded.load(kr::u16(service_), detail) || loaded.open() != 0) return krtest::say(out, "failed");
        char c;
        while (read(in, &c, 1) == 1) {
            std::vector<uint8_t> data;
            uint32_t objects = 0;
            std::vector<kr::prfread::CollectedObject> decoded;
            if (loaded.collect(u"Global", data, objects) != 0 ||
                !kr::prfread::decodeCollected(data, objects, decoded, detail) || decoded.size() != 11)
                return krtest::say(out, "failed");
            std::string names;
            for (const auto& instance : decoded[7].Instances) names += " " + kr::toOs(instance.Name);
            krtest::say(out, std::to_string(decoded[2].Values[0]) + names);
        }
    });
    provider.send('c');
    EXPECT_EQ(provider.line(20000), "0");

    startService();
    provider.send('c');
    const std::string seen = provider.line(20000);
    EXPECT_TRUE(std::regex_match(seen, std::regex("[1-9][0-9]* Default CatalogPI CatalogOB"))) << seen;
    provider.closeInput();
    EXPECT_TRUE(provider.wait());

    // Its maker gone, the block is still the running service's.
    const krtest::Output after = collect("Global");
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out.rfind("Collect \"Global\": 11 objects, ", 0), 0u) << after.out;
    EXPECT_NE(after.out.find("  \"Default\"\n"), std::string::npos) << after.out;
    EXPECT_TRUE(std::regex_search(after.out, std::regex(" = [1-9]"))) << after.out;
}

}  // namespace
