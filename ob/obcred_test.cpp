/*
 * Checks the credentials store against a registry hive redirected into a directory of the test's
 * own, so the user's real hive is not touched. The fixture sets up the directories and the
 * password cipher before each test and undoes both afterwards. One test follows a single server's
 * credentials from writing through reopening to reading, then looks at the stored value's type and
 * the file modes. The other writes values straight into the hive, bypassing
 * WriteCredentialsValues, so that it can store forms the writer would not produce, and checks
 * which of them ReadCredentialsValues accepts.
 */
#include "ob/obcred.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/gs/gsecipher.h"
#include "platform/root/krroot.h"
#include "tests/support/krbase_env.h"

namespace {

namespace reg = kr::reg;

class ObCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = krtest::freshDir("obcred");
        kr::rootSet(dir_ + "/root");
        reg::rootDirSet(reg::Root::CurrentUser, dir_ + "/user");
        gsePasswordCipherInit();
    }
    // The hive is pointed away from the directory before the directory is removed.
    void TearDown() override {
        gsePasswordCipherDeinit();
        reg::rootDirSet(reg::Root::CurrentUser, "");
        std::filesystem::remove_all(dir_);
    }
    // Builds the expected block as the reader does for an SZ password: clear text, zero-filled to
    // 32 bytes, then enciphered. The copy has no length check, so `password` may hold at most 16
    // characters.
    static void blockOf(std::u16string_view password, uint8_t out[32]) {
        uint8_t clear[32] = {};
        std::memcpy(clear, password.data(), password.size() * 2);
        gsePasswordEnCipherJkt(clear, out);
    }
    std::string dir_;
};

TEST_F(ObCredentials, WrittenValuesReadBackAndTheHiveIsPrivate) {
    ObRegKey root, server;
    ASSERT_EQ(CObServer::OpenCredentialsRootKey(root), 0u);
    EXPECT_EQ(ObServerCredentialsKeyName(u"SRV01.Corp"), u"S-srv01.corp");
    ASSERT_EQ(ObRegKeyCreate(root, ObServerCredentialsKeyName(u"SRV01"), server), 0u);
    uint8_t block[32];
    blockOf(u"secret", block);
    // The empty domain is deliberate: readText sets no lower limit, so an empty SZ must read back
    // as a valid value.
    ASSERT_EQ(CObServer::WriteCredentialsValues(server, u"ann", u"", block), 0u);

    ObRegKey again;
    // Opened with a small "s-" although the key was created as "S-srv01", which shows that key
    // names are matched without regard to case.
    ASSERT_TRUE(ObRegKeyOpen(root, u"s-srv01", again));
    std::u16string user, domain;
    uint8_t read[32];
    ASSERT_TRUE(CObServer::ReadCredentialsValues(again, user, domain, read));
    EXPECT_EQ(user, u"ann");
    EXPECT_EQ(domain, u"");
    EXPECT_EQ(std::memcmp(read, block, 32), 0);

    reg::Value v;
    // Reads by the full path from the top of the hive, so the location is checked too and not only
    // the round trip. The type matters because an SZ would be enciphered again on reading.
    ASSERT_EQ(root.hive.getValue(u"Software\\Korrind Systems\\OB\\S-srv01", u"Password", v), reg::Status::Ok);
    EXPECT_EQ(v.type, reg::Type::Binary);
    struct stat file {}, folder {};
    ASSERT_EQ(stat(root.hive.filePath().c_str(), &file), 0);
    ASSERT_EQ(stat(root.hive.dir().c_str(), &folder), 0);
    // The mask drops the file type bits and leaves the permissions: owner only, for the file and
    // its folder.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Nothing has created "Default" here, so this also shows that opening does not create a key.
    EXPECT_FALSE(ObRegKeyOpen(root, u"Default", again));
}

// What a key must hold to count.
TEST_F(ObCredentials, KeysThatDoNotCount) {
    ObRegKey root;
    ASSERT_EQ(CObServer::OpenCredentialsRootKey(root), 0u);
    struct Case {
        const char* what;
        reg::Value user, domain, password;
        bool counts;
    };
    // The cases sit on both sides of the limits, such as 256 and 257 characters for the user or 32
    // and 31 bytes for a binary block. Each refused case has one bad value and two good ones, so
    // the refusal can only come from that value.
    const Case cases[] = {
        {"binary block", reg::Value::sz(u"u"), reg::Value::sz(u"d"), reg::Value::binary(std::vector<uint8_t>(32, 7)),
         true},
        {"sz password of 15 characters", reg::Value::sz(u"u"), reg::Value::sz(u"d"),
         reg::Value::sz(u"123456789012345"), true},
        {"sz password of 16 characters", reg::Value::sz(u"u"), reg::Value::sz(u"d"),
         reg::Value::sz(u"1234567890123456"), false},
        {"short binary", reg::Value::sz(u"u"), reg::Value::sz(u"d"), reg::Value::binary(std::vector<uint8_t>(31, 7)),
         false},
        {"user of 257 characters", reg::Value::sz(std::u16string(257, u'x')), reg::Value::sz(u"d"),
         reg::Value::binary(std::vector<uint8_t>(32, 7)), false},
        {"user of 256 characters", reg::Value::sz(std::u16string(256, u'x')), reg::Value::sz(u"d"),
         reg::Value::binary(std::vector<uint8_t>(32, 7)), true},
        {"domain of 16 characters", reg::Value::sz(u"u"), reg::Value::sz(std::u16string(16, u'd')),
         reg::Value::binary(std::vector<uint8_t>(32, 7)), false},
        {"dword user", reg::Value::dword(1), reg::Value::sz(u"d"), reg::Value::binary(std::vector<uint8_t>(32, 7)),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObRegKey key;
        ASSERT_EQ(ObRegKeyCreate(root, u"Default", key), 0u);
        ASSERT_EQ(key.hive.setValue(key.path, u"Username", c.user), reg::Status::Ok);
        ASSERT_EQ(key.hive.setValue(key.path, u"Domain", c.domain), reg::Status::Ok);
        ASSERT_EQ(key.hive.setValue(key.path, u"Password", c.password), reg::Status::Ok);
        std::u16string user, domain;
        uint8_t block[32];
        EXPECT_EQ(CObServer::ReadCredentialsValues(key, user, domain, block), c.counts);
        // Only an accepted SZ password is compared with a computed block; for a binary one the
        // result alone is checked.
        if (c.counts && c.password.type == reg::Type::Sz) {
            uint8_t expected[32];
            blockOf(c.password.text, expected);
            EXPECT_EQ(std::memcmp(block, expected, 32), 0) << "an sz password is enciphered on reading";
        }
        // All cases use the same key, so it goes after each one and no value carries over into the
        // next.
        ASSERT_EQ(key.hive.deleteKey(key.path), reg::Status::Ok);
    }
    ObRegKey missing;
    // Created again after the last delete, the key exists but holds no values, so the read fails
    // at the missing `Username`.
    ASSERT_EQ(ObRegKeyCreate(root, u"Default", missing), 0u);
    std::u16string user, domain;
    uint8_t block[32];
    EXPECT_FALSE(CObServer::ReadCredentialsValues(missing, user, domain, block));
}

}  // namespace
