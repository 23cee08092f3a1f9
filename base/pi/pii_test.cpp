/*
 * Exercises the INI reads and writes and the library's text lookup against real files under the
 * current root. Text is followed both ways: written through the API and compared as raw bytes, or
 * laid down as raw bytes and read through the API. Failures are caught with TRY and CATCH, which
 * expose the thrown code and the attached error fields. Several cases need a root that has no
 * settings file yet when they start.
 */
#include "base/pi/pii.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;
using Settings = KrBaseTest;

// Asks for the root on each call, so the path follows a kr::rootSet made in between.
std::string settingsPath() { return kr::rootPath() + "/etc/QBSVC.INI"; }

// Binary mode keeps line ends comparable byte for byte; a file that cannot be opened gives an
// empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Checks on each read that the returned length leaves out the terminator and that the terminator
// stands right there.
std::u16string getString(const char16_t* section, const char16_t* key, const char16_t* def) {
    char16_t buffer[64];
    uint32_t n = piiProfileStringGet(section, key, def, buffer, 64);
    EXPECT_EQ(buffer[n], 0);
    return std::u16string(buffer, n);
}

// Value of a text field, which the buffer stores unaligned.
std::u16string fieldText(const void* value) {
    std::u16string s;
    auto* bytes = static_cast<const uint8_t*>(value);
    // Stops at the terminator or after 2048 characters (4096 bytes), whichever comes first.
    for (std::size_t i = 0; i < 4096; i += 2) {
        char16_t c;
        std::memcpy(&c, bytes + i, 2);
        if (!c) break;
        s += c;
    }
    return s;
}

TEST(LibStrings, SettingsFileNameAndUnknownIds) {
    char16_t buffer[300];
    EXPECT_EQ(__libStringLoad(40000, buffer, 300), 9u);
    EXPECT_EQ(std::u16string(buffer), u"QBSVC.INI");
    // The size counts the terminator too: of 4 places, 3 hold text, so the name is cut to "QBS".
    EXPECT_EQ(__libStringLoad(40000, buffer, 4), 3u);
    EXPECT_EQ(std::u16string(buffer), u"QBS");
    // Planted so that the zero found afterwards proves an unknown identifier still writes a
    // terminator.
    buffer[0] = u'x';
    EXPECT_EQ(__libStringLoad(40001, buffer, 300), 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(__libStringLoad(40000, buffer, 0), 0u);
    EXPECT_EQ(__libStringLoad(40000, nullptr, 10), 0u);
}

TEST_F(Settings, WithoutAFileEveryReadGivesTheDefault) {
    EXPECT_FALSE(fs::exists(settingsPath()));
    EXPECT_EQ(piiProfileIntGet(u"Locking", u"AssertOnTimeout", 17), 17);
    EXPECT_EQ(getString(u"Error Attach", u"Filter", u"2051,2052"), u"2051,2052");
    // Checked again because the reads themselves must not create the file.
    EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(Settings, OnlyAWriteMakesTheSettingsFolder) {
    // A program run outside an installation reads its settings from a root
    // that does not exist: the reads leave no folder behind.
    const std::string saved = kr::rootPath();
    const std::string outside = root() + "/outside";
    kr::rootSet(outside);
    EXPECT_EQ(piiProfileIntGet(u"Password Cipher", u"PasswordKey", 3), 3);
    char16_t buffer[8];
    EXPECT_EQ(piiPrivateProfileStringGet(u"S", u"k", u"d", buffer, 8, u"OTHER.INI"), 1u);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_NE(piiProfileStringWrite(u"S", u"k", u"v"), 0);
    EXPECT_TRUE(fs::exists(outside + "/etc/QBSVC.INI"));
    // The checks above use EXPECT, not ASSERT, so a failed one still reaches this line and the old
    // root is restored.
    kr::rootSet(saved);
}

TEST_F(Settings, FirstWriteCreatesTheFileInTheSettingsFolder) {
    EXPECT_NE(piiProfileStringWrite(u"Service Restart", u"DisableRestart", u"1"), 0);
    EXPECT_EQ(readAll(settingsPath()), "[Service Restart]\nDisableRestart=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so this demands exactly read and write
    // for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Section and key are found regardless of case.
    EXPECT_EQ(piiProfileIntGet(u"service restart", u"disablerestart", 0), 1);
}

TEST_F(Settings, AChangedFileIsSeenByTheNextRead) {
    krtest::writeFile(settingsPath(), "[Disk Monitor]\nScanInterval=10\n");
    EXPECT_EQ(piiProfileIntGet(u"Disk Monitor", u"ScanInterval", 0), 10);
    // Same length as the first version, so comparing file sizes alone would miss the change.
    krtest::writeFile(settingsPath(), "[Disk Monitor]\nScanInterval=20\n");
    EXPECT_EQ(piiProfileIntGet(u"Disk Monitor", u"ScanInterval", 0), 20);
}

TEST_F(Settings, PrivateFilesByBareLinuxAndCanonicalName) {
    const std::string dir = root() + "/other";
    fs::create_directories(dir);
    std::u16string canonical = u"C:" + kr::fromOs(dir);
    for (auto& c : canonical) if (c == u'/') c = u'\\';
    // A bare name lands in the settings folder; the other three name the same folder with and
    // without a drive prefix, in either case and with either slash.
    struct Case { std::u16string name; std::string path; } cases[] = {
        {u"PRIVATE.INI", kr::rootSub("etc") + "/PRIVATE.INI"},
        {kr::fromOs(dir) + u"/linux.ini", dir + "/linux.ini"},
        {canonical + u"\\canon.ini", dir + "/canon.ini"},
        {u"c:" + kr::fromOs(dir) + u"/mixed.ini", dir + "/mixed.ini"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(piiPrivateProfileStringWrite(u"S", u"k", u"42", c.name.c_str()), 0) << c.path;
        EXPECT_EQ(readAll(c.path), "[S]\nk=42\n") << c.path;
        EXPECT_EQ(piiPrivateProfileIntGet(u"S", u"k", 0, c.name.c_str()), 42) << c.path;
        char16_t buffer[8];
        // A null key lists the section's key names, each with its terminator, and one more zero
        // ends the list. For "k" the count is 2, which leaves out that last zero.
        EXPECT_EQ(piiPrivateProfileStringGet(u"S", nullptr, u"", buffer, 8, c.name.c_str()), 2u);
        EXPECT_EQ(std::u16string(buffer, 3), std::u16string(u"k\0\0", 3));
    }
}

TEST_F(Settings, AFailedWriteThrowsWithFileNameAndErrno) {
    const std::string missing = root() + "/no/such/folder/x.ini";
    std::u16string name = kr::fromOs(missing);
    // Stays 0 if nothing is thrown, so the check after END also catches a write that went through.
    uint32_t caught = 0;
    TRY {
        piiPrivateProfileStringWrite(u"S", u"k", u"v", name.c_str());
    } CATCH {
        caught = CATCH_CODE;
        void* error = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaNTError);
        void* file = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaFileName);
        ASSERT_NE(error, nullptr);
        ASSERT_NE(file, nullptr);
        uint32_t errnoValue;
        std::memcpy(&errnoValue, error, 4);
        EXPECT_EQ(errnoValue, static_cast<uint32_t>(ENOENT));
        EXPECT_EQ(fieldText(file), name);
        std::u16string text = gseaErrorStringGet(CATCH_CODE, nullptr);
        EXPECT_NE(text.find(u"The file " + name + u" cannot be changed"), std::u16string::npos)
            << kr::toOs(text);
    } END
    EXPECT_EQ(caught, 0x90000805u);

    // A refused value (a line break would add a section) and a name whose
    // escapes would carry a "/" out of the settings folder throw the same.
    auto writeCode = [](const char16_t* value, const char16_t* file) {
        // A result of 0 means the write did not throw.
        uint32_t code = 0;
        TRY {
            if (file) piiPrivateProfileStringWrite(u"S", u"k", value, file);
            else piiProfileStringWrite(u"S", u"k", value);
        } CATCH {
            code = CATCH_CODE;
        } END
        return code;
    };
    EXPECT_EQ(writeCode(u"1\n[Evil]", nullptr), 0x90000805u);
    EXPECT_EQ(writeCode(u"1", u"\uF02E\uF02E\uF02Fescaped.ini"), 0x90000805u);
    // A refused value must not leave even an empty settings file behind.
    EXPECT_FALSE(fs::exists(settingsPath()));
    EXPECT_FALSE(fs::exists(root() + "/escaped.ini"));
}

}  // namespace
