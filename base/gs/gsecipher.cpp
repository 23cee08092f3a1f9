// The password cipher over the Blowfish block cipher of nettle.
#include "base/gs/gsecipher.h"

#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <string.h>

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/pi/pii.h"
#include "base/pi/piwipe.h"
#include "platform/text/krfmt.h"

static_assert(GSE_PASSWORD_BLOCK_SIZE % BLOWFISH_BLOCK_SIZE == 0);

namespace {

constexpr std::size_t kKeySize = 16;
using Key = std::array<uint8_t, kKeySize>;

// The built-in key. Programs that read blocks written by this library
// must carry the same value unless the setting overrides it everywhere.
constexpr Key kBuiltInKey = {0x3E, 0x88, 0xAB, 0x13, 0x31, 0x2B, 0x7B, 0x65,
                             0xA9, 0xF9, 0xC1, 0x56, 0x2E, 0x63, 0x0F, 0x21};

// One schedule per process with its ready flag, both changed under the
// mutex: a concurrent call sees either the unchanged copy or the finished
// cipher, never a half-built schedule.
std::mutex cipherMutex;
bool ready = false;
blowfish_ctx schedule;

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The setting's key, or nothing when the text is not exactly 32
// hexadecimal digits (blanks around them allowed).
std::optional<Key> keyParse(std::u16string_view text) {
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
    if (text.size() != 2 * kKeySize) return std::nullopt;
    Key key{};
    for (std::size_t i = 0; i < kKeySize; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            explicit_bzero(key.data(), key.size());
            return std::nullopt;
        }
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return key;
}

Key keyBuild() {
    char16_t text[64] = {};
    piWiper wipeText(text, sizeof text);
    piiProfileStringGet(u"Password Cipher", u"PasswordKey", u"", text, 64);
    if (text[0] == 0) return kBuiltInKey;
    if (std::optional<Key> key = keyParse(text)) return *key;
    // Start-up runs before the console screens exist: standard error (the
    // journal under systemd) is where this is seen.
    kr::debugOutput("Password Cipher: PasswordKey is not 32 hexadecimal digits; the built-in key is used\n");
    return kBuiltInKey;
}

// nettle's CBC drivers take a cipher of this exact type.
void blockEncipher(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
    blowfish_encrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}
void blockDecipher(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
    blowfish_decrypt(static_cast<const blowfish_ctx*>(ctx), length, dst, src);
}

void cipherRun(const uint8_t* source, uint8_t* destination, bool encipher) {
    if (!source || !destination) return;
    // A private copy lets source and destination overlap in any way.
    uint8_t work[GSE_PASSWORD_BLOCK_SIZE];
    uint8_t iv[BLOWFISH_BLOCK_SIZE] = {};
    piWiper wipeWork(work, sizeof work);
    piWiper wipeIv(iv, sizeof iv);
    memcpy(work, source, sizeof work);
    {
        std::lock_guard lock(cipherMutex);
        if (ready) {
            if (encipher)
                cbc_encrypt(&schedule, blockEncipher, BLOWFISH_BLOCK_SIZE, iv, sizeof work, work, work);
            else
                cbc_decrypt(&schedule, blockDecipher, BLOWFISH_BLOCK_SIZE, iv, sizeof work, work, work);
        }
    }
    memcpy(destination, work, sizeof work);
}

}  // namespace

void gsePasswordEnCipherJkt(const uint8_t* source, uint8_t* destination) { cipherRun(source, destination, true); }

void gsePasswordDeCipherJkt(const uint8_t* source, uint8_t* destination) { cipherRun(source, destination, false); }

void gsePasswordCipherInit() {
    Key key = keyBuild();
    piWiper wipeKey(key.data(), key.size());
    std::lock_guard lock(cipherMutex);
    // blowfish_set_key reports the rare weak keys (S-box entries that
    // collide) but builds the schedule all the same; the published
    // algorithm has no notion of them, so the schedule is used as built.
    blowfish128_set_key(&schedule, key.data());
    ready = true;
}

void gsePasswordCipherDeinit() {
    std::lock_guard lock(cipherMutex);
    ready = false;
    explicit_bzero(&schedule, sizeof schedule);
}
