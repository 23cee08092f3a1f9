#include "base/gs/gsecipher.h"

#include <gtest/gtest.h>
#include <nettle/blowfish.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pii.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using Block = std::array<uint8_t, GSE_PASSWORD_BLOCK_SIZE>;

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

Block blockOf(std::string_view bytes) {
    Block b{};
    std::memcpy(b.data(), bytes.data(), std::min(bytes.size(), b.size()));
    return b;
}

Block encipher(const Block& clear) {
    Block out{};
    gsePasswordEnCipherJkt(clear.data(), out.data());
    return out;
}

Block decipher(const Block& coded) {
    Block out{};
    gsePasswordDeCipherJkt(coded.data(), out.data());
    return out;
}

// The linked Blowfish is the published algorithm: Eric Young's vectors for
// 8-byte keys.
TEST(BlowfishLibrary, MatchesPublishedVectors) {
    struct Case {
        const char* key;
        const char* clear;
        const char* coded;
    };
    const Case cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    };
    for (const Case& c : cases) {
        blowfish_ctx ctx;
        auto key = hex(c.key);
        blowfish_set_key(&ctx, key.size(), key.data());
        auto clear = hex(c.clear);
        uint8_t out[8];
        blowfish_encrypt(&ctx, 8, out, clear.data());
        EXPECT_EQ(std::vector<uint8_t>(out, out + 8), hex(c.coded)) << c.key;
    }
}

// Library start-up prepares the cipher.
using CipherTest = KrBaseTest;

// The published CBC vector (key 0123456789ABCDEFF0E1D2C3B4A59687, initial
// vector FEDCBA9876543210, "7654321 Now is the time for " and its zero,
// padded with zeros). The cipher's initial vector is zero, so the first
// clear block is given already combined with the published vector.
class CipherPublishedKey : public KrBaseTest {
    std::string settings() override { return "[Password Cipher]\nPasswordKey=0123456789ABCDEFF0E1D2C3B4A59687\n"; }
};

TEST_F(CipherPublishedKey, BlockMatchesPublishedCbcVector) {
    Block clear = blockOf(std::string_view("7654321 Now is the time for \0\0\0\0", 32));
    const auto iv = hex("FEDCBA9876543210");
    for (std::size_t i = 0; i < iv.size(); ++i) clear[i] ^= iv[i];
    const Block coded = encipher(clear);
    EXPECT_EQ(std::vector<uint8_t>(coded.begin(), coded.end()),
              hex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC"));
    EXPECT_EQ(decipher(coded), clear);
}

TEST_F(CipherTest, RoundTripAndFixedInitialVector) {
    const Block clear = blockOf("s3cret password, thirty-two byte");
    const Block coded = encipher(clear);
    EXPECT_NE(coded, clear);
    EXPECT_EQ(decipher(coded), clear);
    // Every call starts afresh: the same block twice gives the same result.
    EXPECT_EQ(encipher(clear), coded);

    // Blocks chain forwards only: a change in the last byte leaves the
    // first three cipher blocks as they were.
    Block other = clear;
    other[31] ^= 1;
    const Block otherCoded = encipher(other);
    EXPECT_TRUE(std::equal(coded.begin(), coded.begin() + 24, otherCoded.begin()));
    EXPECT_FALSE(std::equal(coded.begin() + 24, coded.end(), otherCoded.begin() + 24));
}

TEST_F(CipherTest, InPlaceAndOverlappingBlocks) {
    const Block clear = blockOf("in place, in place, in place....");
    const Block coded = encipher(clear);
    Block b = clear;
    gsePasswordEnCipherJkt(b.data(), b.data());
    EXPECT_EQ(b, coded);
    gsePasswordDeCipherJkt(b.data(), b.data());
    EXPECT_EQ(b, clear);

    uint8_t buffer[40] = {};
    std::memcpy(buffer, clear.data(), 32);
    gsePasswordEnCipherJkt(buffer, buffer + 8);
    EXPECT_EQ(0, std::memcmp(buffer + 8, coded.data(), 32));

    gsePasswordEnCipherJkt(nullptr, b.data());  // nothing happens
    gsePasswordEnCipherJkt(clear.data(), nullptr);
    EXPECT_EQ(b, clear);
}

TEST_F(CipherTest, CopiesUnchangedWhileNotStarted) {
    const Block clear = blockOf("before start-up the block is cop");
    const Block coded = encipher(clear);
    gsePasswordCipherDeinit();
    EXPECT_EQ(encipher(clear), clear);
    EXPECT_EQ(decipher(coded), coded);
    gsePasswordCipherInit();
    EXPECT_EQ(encipher(clear), coded);
}

// The built-in key stands in for a missing or malformed setting; the
// malformed text is never shown.
TEST_F(CipherTest, MalformedKeySettingFallsBackToBuiltInKey) {
    const Block clear = blockOf("password");
    const Block builtIn = encipher(clear);
    const char* bad[] = {"0123456789ABCDEF", "0123456789ABCDEFF0E1D2C3B4A596870",
                         "0123456789ABCDEFF0E1D2C3B4A5968Z", "0x23456789ABCDEFF0E1D2C3B4A59687"};
    for (const char* value : bad) {
        piiProfileStringWrite(u"Password Cipher", u"PasswordKey", kr::u16(value).c_str());
        testing::internal::CaptureStderr();
        gsePasswordCipherInit();
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("PasswordKey is not 32 hexadecimal digits"), std::string::npos) << value;
        EXPECT_EQ(printed.find(value), std::string::npos) << value;
        EXPECT_EQ(encipher(clear), builtIn) << value;
    }
    piiProfileStringWrite(u"Password Cipher", u"PasswordKey", u"0123456789abcdeff0e1d2c3b4a59687");
    gsePasswordCipherInit();
    EXPECT_NE(encipher(clear), builtIn);
}

// Callers on many threads while the cipher is stopped and started again:
// each result is either the unchanged copy or the right cipher block.
TEST_F(CipherTest, ConcurrentCallsSeeWholeStates) {
    const Block clear = blockOf("shared by every connection threa");
    const Block coded = encipher(clear);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                Block out = encipher(clear);
                if (out != clear && out != coded) ++bad;
                Block back = decipher(coded);
                if (back != coded && back != clear) ++bad;
            }
        });
    for (int i = 0; i < 200; ++i) {
        gsePasswordCipherDeinit();
        gsePasswordCipherInit();
    }
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
