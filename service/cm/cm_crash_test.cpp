// A process killed (SIGKILL) in the middle of catalog work: after a new
// start every committed object resolves, every object record is reached by
// its own path, cm\ValidateObjectDS finds nothing, and the catalog takes
// new work.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "service/cm/cm_test_env.h"

namespace {

using namespace dsdmtest;
using Args = std::map<std::u16string, cpStandInValue>;

constexpr char kChildRoot[] = "CM_CRASH_CHILD_ROOT";

// Run in a process of its own, then killed: a committed first fill, then
// a fill on another thread far too large to end before the kill. The child
// never returns on its own: leaving main with the record database up would
// free its buffers under its still running threads, which no service does.
TEST(CmCrashChild, DISABLED_FillUntilKilled) {
    const std::string root = childStart(kChildRoot);
    if (root.empty()) GTEST_SKIP();
    cmInitialize();
    vmInitialize();
    cpStandInRun(u"cm\\FillCatalog", Args{{u"NumberOfObjects", 200ull}, {u"RootPath", u"\\\\SRV\\C:"}});
    commitWait();
    std::thread filler([] {
        cpStandInRun(u"cm\\FillCatalog", Args{{u"NumberOfObjects", 1000000ull}, {u"RootPath", u"\\\\SRV\\C:\\big"},
                                              {u"FilesPerDir", 50ull}, {u"Dirwidth", 100ull}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    krtest::writeFile(root + "/ready", "1");
    filler.join();
    // Killed long before this; the parent sees that the fill had ended.
    krtest::writeFile(root + "/finished", "1");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ::_exit(1);
}

class CmCrash : public CmTest {
protected:
    bool startDatabase() override { return false; }
    bool withHoldfast() override { return true; }
    void SetUp() override {
        DsdmTest::SetUp();
        imSeamReset();
    }
    std::string run(const char16_t* command, const Args& args) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(cmtest::thrownBy([&] { cpStandInRun(command, args); }), 0u);
        return capture.text();
    }
};

TEST_F(CmCrash, AKilledFillLeavesAConsistentCatalog) {
    ASSERT_TRUE(childRunAndKill(root(), kChildRoot, "CmCrashChild.*")) << "the child did not get going";
    ASSERT_FALSE(std::filesystem::exists(root() + "/finished")) << "the fill ended before the kill";
    start();
    catalogStart();
    // What the first fill committed is there.
    EXPECT_EQ(getFails(u"D100\\199", cmIDGetTypeExistingObject, {1, 2}), 0u);
    // Every catalog validates.
    const std::string validation = run(u"cm\\ValidateObjectDS", {{u"CatalogNumber", 0ull}, {u"Range", 0ull}});
    EXPECT_EQ(validation.find("***"), std::string::npos) << validation;
    EXPECT_NE(validation.find("Starting Catalog 2 Validation"), std::string::npos) << validation;
    // Every object record is reached by its own path.
    __cmCatalogScanHandle s = cmCatalogScanOpen(h_, 0, 2, nullptr, cmStampLatest, cmScanAllObjects);
    __cmCatalogID id;
    uint32_t objects = 0;
    while (cmCatalogScanNext(s, &id, nullptr, nullptr)) {
        ++objects;
        KRsfStorePath p = __cmObjectPathGet(id.CatalogNumber, id.RecordNumber);
        const std::u16string path = cmtest::pathText(p);
        const __cmCatalogID base = id.CatalogNumber == 0 ? __cmCatalogID{} : __cmCatalogID{id.CatalogNumber, 2};
        __cmCatalogID found;
        ASSERT_EQ(cmtest::thrownBy([&] { found = cmCatalogIDGet(h_, base, path.c_str(), cmIDGetTypeExistingObject); }),
                  0u)
            << kr::toOs(path);
        EXPECT_EQ(found, id) << kr::toOs(path);
    }
    cmCatalogScanClose(s);
    EXPECT_GT(objects, 200u);
    // And the volume takes new work.
    const std::string more =
        run(u"cm\\FillCatalog", {{u"NumberOfObjects", 300ull}, {u"RootPath", u"\\\\SRV\\C:\\big"}, {u"FilesPerDir", 50ull}});
    EXPECT_EQ(more.find("TESTcmFillCatalog"), std::string::npos) << more;
    const std::string after = run(u"cm\\ValidateObjectDS", {{u"CatalogNumber", 0ull}, {u"Range", 0ull}});
    EXPECT_EQ(after.find("***"), std::string::npos) << after;
}

}  // namespace
