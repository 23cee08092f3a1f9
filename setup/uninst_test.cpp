/*
 * Runs the version checks against a described machine and compares their result code, the message
 * list and the growth of the two problem counters. The fixture puts its fake probe in place of the
 * machine's own, each test fills in a version and image versions, and the checks read them back
 * through the probe interface. Message list, counters and probe setting are process-wide, so the
 * fixture clears or restores the list and probe around each test and measures the counters from a
 * starting value. The last tests need no fake: they parse fixed texts and load the library by
 * name.
 */
#include <dlfcn.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "setup/kruninst.h"
#include "setup/uninst_probe.h"

namespace {

constexpr const char16_t* kDir = u"C:\\WINNT";

// A machine as the test describes it: its version and the versions of its
// system images (path -> four numbers).
class FakeProbe : public khProbe {
public:
    khOsVersion version;
    bool versionOk = true;
    bool dirOk = true;
    std::map<std::u16string, std::array<uint16_t, 4>> images;

    // The version is copied out even when versionOk is false, so a check that fails then does so
    // on the return value and not on an empty structure.
    bool osVersion(khOsVersion& out) override {
        out = version;
        return versionOk;
    }
    bool windowsDirectory(std::u16string& out) override {
        out = kDir;
        return dirOk;
    }
    // An image that no test installed answers -1, which the checks pass over as having no version.
    // A test therefore installs only the tables it is about, and the other images add no messages.
    int fileVersion(std::u16string_view path, std::u16string& text, uint16_t (&v)[4]) override {
        auto it = images.find(std::u16string(path));
        if (it == images.end()) return -1;
        std::copy(it->second.begin(), it->second.end(), v);
        text = kr::format(u"%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
        return 0;
    }

    // Installs every row of a table at exactly its version, or one step
    // older (delta -1) or newer (delta 1) in its last non-zero part.
    void install(khImageTable table, int delta = 0) {
        // A table is a run of NUL-terminated rows of the form file,a,b,c,d and ends at an empty
        // row. The step is the row's length plus one for its NUL, and each row must hold a comma.
        for (const char16_t* row = table; *row; row += kr::u16len(row) + 1) {
            std::u16string r(row);
            auto comma = r.find(u',');
            std::array<uint16_t, 4> v{};
            std::string nums = kr::toOs(r.substr(comma + 1));
            std::sscanf(nums.c_str(), "%hu,%hu,%hu,%hu", &v[0], &v[1], &v[2], &v[3]);
            if (delta > 0) v[3] = static_cast<uint16_t>(v[3] + 1);
            // The search runs from the last part backwards because a zero part cannot go lower:
            // 4,0,1381,4 becomes 4,0,1381,3, while 4,0,1381,0 becomes 4,0,1380,0. Decrementing a
            // zero would wrap to 65535 and make the image newer.
            if (delta < 0)
                for (int i = 3; i >= 0; --i)
                    if (v[i] != 0) {
                        --v[i];
                        break;
                    }
            // The key is the full path below kDir, because fileVersion looks up the path as the
            // check passes it, by exact text. A table installed later overwrites a file of the
            // same name.
            images[path(r.substr(0, comma))] = v;
        }
    }
    static std::u16string path(std::u16string_view file) {
        return std::u16string(kDir) + u"\\system32\\" + std::u16string(file);
    }
};

std::size_t rows(khImageTable table) {
    std::size_t n = 0;
    for (const char16_t* row = table; *row; row += kr::u16len(row) + 1) ++n;
    return n;
}

std::size_t countStarting(const std::vector<std::u16string>& list, std::u16string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        list.begin(), list.end(), [&](const std::u16string& m) { return m.starts_with(prefix); }));
}

// Counters are compared as differences, since they keep growing through the whole test program.
class UninstTest : public ::testing::Test {
protected:
    FakeProbe probe;
    int32_t serious0 = 0, potential0 = 0;

    void SetUp() override {
        khMessagesFree();
        khProbeSet(&probe);
        serious0 = khSeriousCount;
        potential0 = khPotentialCount;
    }
    void TearDown() override {
        // The probe is a member of the fixture and dies with it, so the global pointer must be
        // reset before that. Tests without the fixture also rely on this to reach the real
        // machine.
        khProbeSet(nullptr);
        khMessagesFree();
    }
    void windows(uint32_t major, uint32_t minor, std::u16string csd) {
        probe.version.Platform = khPlatform::WindowsNT;
        probe.version.Major = major;
        probe.version.Minor = minor;
        probe.version.Build = major == 4 ? 1381 : 1057;
        probe.version.CSDVersion = std::move(csd);
    }
    int serious() const { return khSeriousCount - serious0; }
    int potential() const { return khPotentialCount - potential0; }
};

TEST_F(UninstTest, MessageListKeepsTheDesignedBlock) {
    EXPECT_EQ(khMessageList(), nullptr);
    khMessageAdd(u"a %d\n", 1);
    khMessageAdd(u"%s", u"bc");
    const char16_t* block = khMessageList();
    ASSERT_NE(block, nullptr);
    // Nine units are four for the first text, its NUL, two for the second, its NUL, and the
    // string's own terminator as the closing NUL. The pointer leads into the live list, so it is
    // read before the next change.
    EXPECT_EQ(std::u16string(block, 9), std::u16string(u"a 1\n\0bc\0\0", 9));
    khMessageDropLast();
    EXPECT_EQ(khMessages(), std::vector<std::u16string>{u"a 1\n"});
    khMessageDropLast();
    EXPECT_EQ(khMessageList(), nullptr);
    khMessageDropLast();  // nothing left: no effect

    khMessageAdd(u"%s", std::u16string(5000, u'x'));
    EXPECT_EQ(khMessages().at(0).size(), khMessageMax);
}

// One row of the Windows table test. The serious counts are written out instead of taken from
// rows(), so a critical table that gains or loses a row needs its case changed too.
struct WindowsCase {
    const char* name;
    uint32_t major, minor;
    const char16_t* csd;
    int delta;  // revision step of every critical image
    int expected;
    int seriousSteps;
    const char16_t* firstMessage;  // at level 2
    khImageTable critical;         // the table installed with delta
};

TEST_F(UninstTest, ValidateServicePackOnWindowsTables) {
    // Service Pack 5 and 6a pass even with the Service Pack 4 images one step older, so that table
    // is not applied to them. An unsupported system or service pack counts as one serious problem,
    // whatever the images are. For 3.51 the heading says Warning, although the result and the
    // count are those of an error.
    const WindowsCase cases[] = {
        {"sp3 current", 4, 0, u"Service Pack 3", 0, 0, 0, nullptr, khImageTableNt40Sp3Critical},
        {"sp3 newer", 4, 0, u"Service Pack 3", 1, 0, 0, nullptr, khImageTableNt40Sp3Critical},
        {"sp3 older", 4, 0, u"Service Pack 3", -1, 2, 35, u"Error: The locally installed", khImageTableNt40Sp3Critical},
        {"sp4 older", 4, 0, u"Service Pack 4", -1, 2, 45, u"Error: The locally installed", khImageTableNt40Sp4Critical},
        {"sp5 older", 4, 0, u"Service Pack 5", -1, 0, 0, nullptr, khImageTableNt40Sp4Critical},
        {"sp6a older", 4, 0, u"Service Pack 6a", -1, 0, 0, nullptr, khImageTableNt40Sp4Critical},
        {"sp2", 4, 0, u"Service Pack 2", 0, 2, 1, u"Error: This product requires Service Pack 3", khImageTableNt40Sp3Critical},
        {"no sp", 4, 0, u"", 0, 2, 1, u"Error: This product requires Service Pack 3", khImageTableNt40Sp3Critical},
        {"3.51 sp5 older", 3, 51, u"Service Pack 5", -1, 2, 53, u"Warning: The locally installed", khImageTableNt351Sp5Critical},
        {"3.51 sp4", 3, 51, u"Service Pack 4", 0, 2, 1, u"Error: This product requires Service Pack 5", khImageTableNt351Sp5Critical},
        {"3.50", 3, 50, u"Service Pack 5", 0, 2, 1, u"Error: This product requires Windows NT 3.51", khImageTableNt351Sp5Critical},
        {"nt5", 5, 0, u"", 0, 2, 1, u"Error: This product is not supported on Windows NT 5", khImageTableNt40Sp4Critical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once for the whole test, so each case calls it again for an
        // empty list and fresh counter baselines. It leaves the probe's images alone, hence the
        // separate clear.
        SetUp();
        probe.images.clear();
        windows(c.major, c.minor, c.csd);
        probe.install(c.critical, c.delta);

        EXPECT_EQ(__imValidateServicePack(), c.expected);
        EXPECT_EQ(khMessageList(), nullptr);  // freed unprinted
        EXPECT_EQ(serious(), c.seriousSteps);
        EXPECT_EQ(potential(), 0);

        // The first call has freed its messages, so their text is read from a second run through
        // khOsVersionCheck, which leaves the list in place.
        if (c.firstMessage) {
            SetUp();
            EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles, khReportErrors), c.expected);
            auto list = khMessages();
            ASSERT_FALSE(list.empty());
            EXPECT_TRUE(list[0].starts_with(c.firstMessage)) << kr::toOs(list[0]);
        }
    }
}

TEST_F(UninstTest, OneOlderCriticalImageAtWarningLevel) {
    windows(4, 0, u"Service Pack 3");
    probe.install(khImageTableNt40Sp3Critical);
    // Everything else stays at exactly the table's version, so this one image, at revision 3
    // against 4, accounts for the whole list: heading, image and recommendation. Only the image
    // counts as serious, not the two texts around it.
    probe.images[FakeProbe::path(u"kernel32.dll")] = {4, 0, 1381, 3};

    EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles, khReportWarnings), khResultError);
    auto list = khMessages();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], u"Error: The locally installed versions of the following\nfiles are older "
                       u"than the versions contained in\nWindows NT 4.0 Service Pack 3\n\n");
    EXPECT_EQ(list[1], u"\tOlder version of C:\\WINNT\\system32\\kernel32.dll\n\tInstalled version "
                       u"is 4,0,1381,3\n\tShould be Service Pack version 4,0,1381,4\n");
    EXPECT_EQ(list[2], u"\nRecommendation: You need to reapply the Service Pack.\n\n");
    EXPECT_EQ(serious(), 1);
    EXPECT_EQ(khWindowsDirectory(), kDir);
}

TEST_F(UninstTest, NonCriticalImagesWarnOnlyBelowErrorLevel) {
    windows(4, 0, u"Service Pack 3");
    probe.install(khImageTableNt40Sp3NonCritical, -1);

    // At error level older non-critical images leave neither a message nor a count. That is why
    // the second check can follow in the same test without new baselines.
    EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles, khReportErrors), khResultOk);
    EXPECT_EQ(khMessageList(), nullptr);
    EXPECT_EQ(potential(), 0);

    EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles, khReportWarnings), khResultWarning);
    auto list = khMessages();
    EXPECT_TRUE(list.front().starts_with(u"Warning: The locally installed"));
    EXPECT_EQ(countStarting(list, u"\tOlder version of"), rows(khImageTableNt40Sp3NonCritical));
    EXPECT_EQ(potential(), static_cast<int>(rows(khImageTableNt40Sp3NonCritical)));
    EXPECT_EQ(serious(), 0);
}

TEST_F(UninstTest, WarningIsNotAnError) {
    windows(4, 0, u"Service Pack 3");
    // Without a Windows directory the result is a warning with one potential problem, and only an
    // error stops the startup.
    probe.dirOk = false;
    int result = __imValidateServicePack();
    EXPECT_EQ(result, khResultWarning);
    EXPECT_FALSE(khResultStopsStartup(result));
    EXPECT_TRUE(khResultStopsStartup(khResultError));
    EXPECT_EQ(serious(), 0);
    EXPECT_EQ(potential(), 1);
}

TEST_F(UninstTest, FlagsSelectTables) {
    windows(4, 0, u"Service Pack 4");
    probe.install(khImageTableNt40Sp4Critical, -1);
    probe.install(khImageTableNt40Sp4Extended, -1);
    // No service role: the critical table is not checked at all.
    EXPECT_EQ(khOsVersionCheck(0, khReportErrors), khResultOk);
    EXPECT_EQ(khMessageList(), nullptr);
    // Bit 31 adds the extended table; its rows count as critical.
    EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles | khCheckFlagExtendedImages, khReportErrors),
              khResultError);
    EXPECT_EQ(countStarting(khMessages(), u"\tOlder version of"),
              rows(khImageTableNt40Sp4Critical) + rows(khImageTableNt40Sp4Extended));
}

TEST_F(UninstTest, InformationLevelShowsVersionAndNewerImages) {
    windows(4, 0, u"Service Pack 3");
    probe.version.ProductType = u"LanmanNT";
    // Revision 9 is newer than the table's, which is reported at this level but does not change
    // the result.
    probe.images[FakeProbe::path(u"ntdll.dll")] = {4, 0, 1381, 9};
    EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles, khReportInformation), khResultOk);
    auto list = khMessages();
    ASSERT_GE(list.size(), 4u);
    // The first two entries form one printed line: the first has no line end, and printing puts
    // nothing between entries.
    EXPECT_EQ(list[0], u"\tWindows NT Server version 4.0 (1381)");
    EXPECT_EQ(list[1], u" - CSD version Service Pack 3\n");
    EXPECT_EQ(countStarting(list, u"\t\tInformation only: Newer version of C:\\WINNT\\system32\\ntdll.dll"), 1u);
}

TEST_F(UninstTest, LinuxRow) {
    // This machine's own kernel passes.
    khProbeSet(nullptr);
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    uint32_t major = 0, minor = 0, patch = 0;
    ASSERT_TRUE(khKernelReleaseParse(name.release, major, minor, patch));
    // The skip leaves the whole test, so on such a kernel the fake 4.19 part below does not run
    // either.
    if (major < 5 || (major == 5 && minor < 6)) GTEST_SKIP() << "kernel older than 5.6";
    EXPECT_EQ(__imValidateServicePack(), khResultOk);
    EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles, khReportInformation), khResultOk);
    EXPECT_TRUE(khMessages().at(0).starts_with(u"\tLinux kernel version "));
    EXPECT_EQ(serious(), 0);

    // A 4.x kernel fails with the error.
    khMessagesFree();
    khProbeSet(&probe);
    probe.version = {};
    probe.version.Platform = khPlatform::Linux;
    probe.version.Major = 4;
    probe.version.Minor = 19;
    probe.version.KernelRelease = u"4.19.0-27-amd64";
    EXPECT_EQ(__imValidateServicePack(), khResultError);
    EXPECT_EQ(serious(), 1);
    EXPECT_EQ(khOsVersionCheck(khCheckFlagServiceRoles, khReportErrors), khResultError);
    EXPECT_EQ(khMessages().at(0),
              u"Error: This product requires Linux kernel 5.6 or greater\noperating system.\n\n");

    probe.versionOk = false;
    EXPECT_EQ(__imValidateServicePack(), khResultError);
}

TEST(UninstParse, KernelReleaseAndOsRelease) {
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_TRUE(khKernelReleaseParse("6.1.0-18-amd64", a, b, c));
    // Reading stops at the first character that fits no number, so the patch is 0 here and the
    // "-18" is ignored. A missing patch also reads as 0.
    EXPECT_EQ(std::tie(a, b, c), std::make_tuple(6u, 1u, 0u));
    EXPECT_TRUE(khKernelReleaseParse("5.6", a, b, c));
    EXPECT_EQ(std::tie(a, b, c), std::make_tuple(5u, 6u, 0u));
    // Major and minor are both required, and the last text fails because its major number does not
    // fit 32 bits.
    for (const char* bad : {"", "6", "6.", "x.1", ".1.2", "99999999999.1"})
        EXPECT_FALSE(khKernelReleaseParse(bad, a, b, c)) << bad;

    // PRETTY_NAME wins over NAME wherever it stands, NAME is the fallback, and a carriage return
    // at the line's end is dropped.
    EXPECT_EQ(khOsReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(khOsReleaseName("NAME=Arch\r\n"), "Arch");
    EXPECT_EQ(khOsReleaseName("garbage\n=\n"), "");
}

TEST(UninstLoad, LoadsByNameAndFindsTheExport) {
    for (std::string name : {std::string("libkruninst.so"), std::string(KRUNINST_DIR) + "/libkruninst.so"}) {
        SCOPED_TRACE(name);
        // RTLD_NOW resolves the library's symbols here, so an unresolved function fails the load
        // and not a later call.
        void* lib = dlopen(name.c_str(), RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto fn = reinterpret_cast<khValidateServicePackFn>(dlsym(lib, "__imValidateServicePack"));
        ASSERT_NE(fn, nullptr);
        // The same address means that both the bare name and the full path lead to the copy this
        // program already uses, not to a second one with its own message list and counters.
        EXPECT_EQ(fn, &__imValidateServicePack);
        EXPECT_NE(fn(), khResultError);  // this machine is supported
        EXPECT_EQ(dlclose(lib), 0);
    }
}

}  // namespace
