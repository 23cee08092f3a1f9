/*
 * Tests the host end to end through what a caller sees: the accessors, the text that commands
 * print, the registry and the configuration dataset. A test puts values under the service root
 * key, runs a command or calls an accessor, and compares the text, value or thrown code. The
 * fixture registers the host's commands after the base environment is up, so that tests can run
 * them by name. The record imGlobal and the stop flag belong to the process, not to the fixture.
 */
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/cp/cp_standin.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/im/imglobal.h"
#include "service/im/imver.h"
#include "service/ws/wsconfig.h"
#include "service/ws/wsreg.h"
#include "tests/support/krbase_env.h"

namespace {

std::string selfExe() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // returns -1 and gives an empty string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An ASSERT needs a function that returns void, and a failure leaves this helper alone: the
// calling test goes on.
void regSet(const char16_t* name, const kr::reg::Value& v) {
    ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine).setValue(imRegRootKeyNameGet(), name, v, true),
              kr::reg::Status::Ok);
}

// The capture has to exist before the command runs, and its text is taken before it goes out of
// scope. An error thrown by the command passes through to the test.
std::string run(const char16_t* command, const std::map<std::u16string, cpStandInValue>& args = {}) {
    krtest::ScreenCapture screen;
    cpStandInRun(command, args);
    return screen.text();
}

class ImHostTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        imCommandsRegister();
    }
};

TEST_F(ImHostTest, AccessorsGiveValueNamesAndTheRecordIsFindable) {
    EXPECT_EQ(std::u16string(imProtectedDatasetDirectoryGet()), u"ProtectedDatasetDirectory");
    EXPECT_EQ(std::u16string(imUnprotectedDatasetDirectoryGet()), u"UnprotectedDatasetDirectory");
    EXPECT_EQ(std::u16string(imJournalRootGet()), u"JournalRoot");
    EXPECT_EQ(std::u16string(imRegRootKeyNameGet()), u"Software\\Korrind Systems\\Quillbank\\2.0");
    // Read without running the row "im" in this test: the words come from the member initializers
    // of the record.
    EXPECT_EQ(imGlobal.FindThisPattern[0], 0x11224433u);
    EXPECT_EQ(imGlobal.FindThisPattern[3], 0xDDEEFF00u);

    char16_t text[256];
    EXPECT_EQ(std::u16string(imStringLoad(imProductNameResource, text)), u"Quillbank");
    EXPECT_EQ(std::u16string(imStringLoad(1, text)), u"");
    // The report's texts: one by number, a block's end, a gap in the table.
    EXPECT_EQ(std::u16string(imStringLoad(23011, text)), u"tape %d");
    EXPECT_EQ(std::u16string(imStringLoad(23072, text)), u"//endblock");
    EXPECT_EQ(std::u16string(imStringLoad(23013, text)), u"");
    EXPECT_EQ(std::u16string(imStringLoad(23156, text)), u"WARNING:\r\n");
}

TEST_F(ImHostTest, RowImFillsTheRecordAndShutdownRequestKeepsTheCode) {
    imInitialize();
    char host[256] = {};
    // One byte is held back in the zeroed buffer, so a host name that is cut off still ends in a
    // terminator.
    gethostname(host, sizeof host - 1);
    ASSERT_NE(imPSNameGet(), nullptr);
    EXPECT_EQ(kr::toOs(imPSNameGet()), host);
    EXPECT_EQ(std::u16string(imGlobal.szProductName), u"Quillbank");
    EXPECT_EQ(std::u16string(imGlobal.szVersion), u"" KR_PRODUCT_VERSION);
    EXPECT_NE(imGlobal.MutexGlobals, nullptr);
    imDeinitialize();
    // After the row is shut down the name is a null pointer, not an empty string, so late callers
    // have to check it before use.
    EXPECT_EQ(imPSNameGet(), nullptr);
    EXPECT_EQ(imGlobal.MutexGlobals, nullptr);

    imShutdownRequest(0x90291601);
    imShutdownRequest(0x90291602);  // the last request wins
    EXPECT_EQ(imShutdownErrorGet(), 0x90291602u);
    EXPECT_TRUE(imStopEventIsSet());
}

// The host's values live in the configuration dataset and outlast a
// restart of the record database.
TEST_F(ImHostTest, SetCacheMBFreeShowsWithOneAndStoresOtherValues) {
    // The value name doubles as the folder name beneath the test root. Folders and values are in
    // place before the modules start.
    for (const char16_t* v : {imValueProtectedDatasetDirectory, imValueUnprotectedDatasetDirectory, imValueJournalRoot}) {
        std::string folder = root() + "/" + kr::toOs(v);
        std::filesystem::create_directories(folder);
        regSet(v, kr::reg::Value::sz(kr::fromOs(folder)));
    }
    // The dataset manager starts before the configuration that is stored through it, and stop
    // takes them down in reverse, as the rows "dsdm" and "wsConfig" do in the service.
    auto start = [] {
        dsdmInitialize();
        wsConfigInitialize();
    };
    auto stop = [] {
        wsConfigDeinitialize();
        dsdmDeinitialize();
    };
    start();
    EXPECT_EQ(imCacheVolumeFreeMBGet(), imCacheVolumeFreeMBDefault);
    // 1 is a query, not a size: it prints the current value and leaves 100 in place. 2 is stored
    // and prints nothing.
    EXPECT_EQ(run(u"im\\SetCacheMBFree", {{u"MB", uint64_t{1}}}), "Value = 100MB\n");
    EXPECT_EQ(imCacheVolumeFreeMBGet(), 100u);
    EXPECT_EQ(run(u"im\\SetCacheMBFree", {{u"MB", uint64_t{2}}}), "");
    EXPECT_EQ(imCacheVolumeFreeMBGet(), 2u);
    stop();
    // With the configuration stopped the accessor answers 100 although 2 is stored; the next start
    // brings the 2 back.
    EXPECT_EQ(imCacheVolumeFreeMBGet(), imCacheVolumeFreeMBDefault);
    start();
    EXPECT_EQ(run(u"im\\SetCacheMBFree", {{u"MB", uint64_t{1}}}), "Value = 2MB\n");
    imCacheVolumeFreeMBSet(300);
    stop();
    start();
    EXPECT_EQ(imCacheVolumeFreeMBGet(), 300u);
    stop();
}

TEST_F(ImHostTest, SupportEmailAddressFromRegistryOrDefault) {
    EXPECT_EQ(run(u"im\\SupportEmailAddress"), "Support email address = 'help@korrind.com'\n");
    regSet(imValueSupportEmailAddress, kr::reg::Value::sz(u"ops@example.org"));
    EXPECT_EQ(run(u"im\\SupportEmailAddress"), "Support email address = 'ops@example.org'\n");
    // Longer than the 512-byte buffer: the default, not a cut address.
    regSet(imValueSupportEmailAddress, kr::reg::Value::sz(std::u16string(300, u'a')));
    // 300 characters of two bytes take 600 bytes even before the terminator.
    EXPECT_EQ(run(u"im\\SupportEmailAddress"), "Support email address = 'help@korrind.com'\n");
}

TEST_F(ImHostTest, GlobalGetShutdownVersionAndHelp) {
    uintptr_t address = 0;
    // The command hands back the record's address as its result; a thrown code of 0 means that
    // nothing was thrown.
    EXPECT_EQ(krtest::thrownBy([&] { address = cpStandInRun(u"im\\GlobalGet", {}); }), 0u);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&imGlobal));
    EXPECT_EQ(run(u"im\\Shutdown"), "");
    EXPECT_TRUE(imStopEventIsSet());

    std::string expected = "Quillbank Version " KR_PRODUCT_VERSION ", running from '" +
                           kr::toOs(kr::fs::fromOs(selfExe())) + "'\n";
    EXPECT_EQ(run(u"im\\Version"), expected);

    krtest::ScreenCapture screen;
    cpStandInHelp(u"im\\SupportEmailAddress", HelpLong);
    EXPECT_EQ(screen.text(),
              "This command will display the configured email address of support\n"
              "This is normally configured by the registry value 'Support Email Address'\n"
              "and if not specified is defaulted.\n");
    EXPECT_EQ(cpStandInSyntaxGet(u"im\\SetCacheMBFree").value_or(u""), u"im\\SetCacheMBFree:VOID <MB:UINT32>");
}

TEST_F(ImHostTest, UnprotectedDatasetFolderIsAbsoluteUnderTheRoot) {
    std::u16string folder = imUnprotectedDatasetFolderGet();
    EXPECT_EQ(folder, kr::fs::fromOs(root() + "/data"));
    EXPECT_TRUE(kr::fs::hasVolume(folder));
    // An OS path comes back in canonical form: C: stands for "/", the slashes turn round and the
    // trailing one goes.
    regSet(imValueUnprotectedDatasetDirectory, kr::reg::Value::sz(u"/srv/datasets/"));
    EXPECT_EQ(imUnprotectedDatasetFolderGet(), u"C:\\srv\\datasets");
}

TEST_F(ImHostTest, ModuleNamesAndVersions) {
    char16_t name[wsModuleFileNameChars];
    char16_t version[wsModuleVersionChars];
    // A null module name means the running program itself.
    wsModuleFileNameGet(nullptr, name);
    EXPECT_EQ(kr::fs::toOs(name), selfExe());
    wsModuleVersionGet(nullptr, version);
    EXPECT_EQ(std::u16string(version), u"" KR_PRODUCT_VERSION);

    // Module names compare without case and need neither the "lib" prefix nor the ".so" suffix.
    wsModuleFileNameGet(u"KRBASE", name);
    EXPECT_TRUE(std::u16string_view(name).ends_with(u"libkrbase.so")) << kr::toOs(name);
    wsModuleVersionGet(u"krbase", version);
    EXPECT_EQ(std::u16string(version), u"" KR_PRODUCT_VERSION);

    EXPECT_EQ(krtest::thrownBy([&] { wsModuleFileNameGet(u"NoSuchModule", name); }), wsErrorModuleNotLoaded);
    // The C library is loaded but carries no product version, which gives a different error from a
    // module that is not loaded.
    EXPECT_EQ(krtest::thrownBy([&] { wsModuleVersionGet(u"c", version); }), wsErrorNoVersion);
}

TEST_F(ImHostTest, VolumeIndexAndFixedVolumes) {
    // The index counts from A = 0, so C is 2 and z is 25, in either case. A path without a letter
    // and colon in front throws.
    struct Case {
        const char16_t* path;
        uint32_t index;
        uint32_t code;
    } cases[] = {
        {u"C:\\data", 2, 0}, {u"a:", 0, 0}, {u"z:\\x", 25, 0},
        {u"\\srv", 0, wsErrorNoVolume}, {u"1:\\", 0, wsErrorNoVolume}, {u"", 0, wsErrorNoVolume},
    };
    for (const auto& c : cases) {
        // 99 lies outside 0 to 25, so an index that was not assigned cannot pass for the 0 of
        // "a:".
        uint32_t index = 99;
        EXPECT_EQ(krtest::thrownBy([&] { index = wsVolumeIndexGet(c.path); }), c.code) << kr::toOs(c.path);
        if (!c.code) {
            EXPECT_EQ(index, c.index);
        }
    }

    ASSERT_TRUE(kr::fs::volumeSet(u'D', root()));
    ASSERT_TRUE(kr::fs::volumeSet(u'E', "/proc"));
    ASSERT_TRUE(kr::fs::volumeSet(u'F', root() + "/missing"));
    uint8_t table[wsVolumeCount];
    wsFixedVolumesGet(table);
    // The mappings are dropped as soon as the table is filled; the checks below read the copy.
    kr::fs::volumesReset();
    EXPECT_NE(table[2], wsVolumeNone);  // C: is "/"
    EXPECT_NE(table[3], wsVolumeNone);
    EXPECT_EQ(table[4], wsVolumeNone);  // no volume behind /proc
    // F: is mapped to a folder that does not exist, while A: and Z: are not mapped here; they read
    // the same in the table.
    EXPECT_EQ(table[5], wsVolumeNone);
    EXPECT_EQ(table[0], wsVolumeNone);
    EXPECT_EQ(table[25], wsVolumeNone);
}

TEST_F(ImHostTest, ServiceQueries) {
    EXPECT_EQ(wsServiceIsRunning(u"kr-no-such-unit-0815"), FALSE);
    // An unknown unit is a plain FALSE, but a name that would read as an option, or one with a
    // space in it, is an error.
    EXPECT_EQ(krtest::thrownBy([] { wsServiceIsRunning(u"--all"); }), wsErrorServiceQuery);
    EXPECT_EQ(krtest::thrownBy([] { wsServiceRestart(u"a b"); }), wsErrorServiceRestart);
}

}  // namespace
