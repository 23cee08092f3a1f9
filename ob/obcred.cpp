// The stored console credentials over the registry store.
#include "ob/obcred.h"

#include <string.h>

#include <cerrno>
#include <vector>

#include "base/gs/gsecipher.h"
#include "base/pi/piwipe.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

namespace reg = kr::reg;

constexpr char16_t kRootPath[] = u"Software\\Korrind Systems\\OB";

// KeyNotFound shares the ValueNotFound result, so callers see one ENOENT whether the key or a
// value in it is absent.
uint32_t systemError(reg::Status status) {
    switch (status) {
    case reg::Status::Ok: return 0;
    case reg::Status::KeyNotFound:
    case reg::Status::ValueNotFound: return ENOENT;
    case reg::Status::InvalidArgument: return EINVAL;
    case reg::Status::HasSubkeys: return ENOTEMPTY;
    case reg::Status::Corrupt: return EBADMSG;
    // errno still has to be the one left by the failed store call, so nothing that may change it
    // should run in between. A zero errno becomes EIO, because 0 would read as success.
    case reg::Status::IoError: return errno ? static_cast<uint32_t>(errno) : EIO;
    }
    return EIO;
}

std::u16string join(const ObRegKey& parent, std::u16string_view name) {
    std::u16string path = parent.path;
    // An empty parent path stands for the top of the hive, where a leading backslash would not
    // belong; below it, "A" and "B" give "A\B".
    if (!path.empty()) path += u'\\';
    path += name;
    return path;
}

// A value counts only as an SZ of at most `max` UTF-16 units: with 256, a text of 256 passes and
// one of 257 is refused, not cut. `out` is assigned only on success.
bool readText(const ObRegKey& key, std::u16string_view name, std::size_t max, std::u16string& out) {
    reg::Value value;
    if (key.hive.getValue(key.path, name, value) != reg::Status::Ok || value.type != reg::Type::Sz) return false;
    if (value.text.size() > max) return false;
    out = value.text;
    return true;
}

}  // namespace

bool ObRegKeyOpen(const ObRegKey& parent, std::u16string_view name, ObRegKey& key) {
    std::u16string path = join(parent, name);
    if (parent.hive.openKey(path) != reg::Status::Ok) return false;
    // Set only after the open succeeded, so on failure the caller's `key` still names whatever it
    // named before.
    key.hive = parent.hive;
    key.path = std::move(path);
    return true;
}

uint32_t ObRegKeyCreate(const ObRegKey& parent, std::u16string_view name, ObRegKey& key) {
    std::u16string path = join(parent, name);
    reg::Status status = parent.hive.createKey(path);
    if (status != reg::Status::Ok) return systemError(status);
    key.hive = parent.hive;
    key.path = std::move(path);
    return 0;
}

std::u16string ObServerCredentialsKeyName(std::u16string_view server) {
    std::u16string name = u"S-";
    for (char16_t c : server) name += kr::u16lower(c);
    return name;
}

uint32_t CObServer::OpenCredentialsRootKey(ObRegKey& key) {
    // A default ObRegKey is the current user's hive with an empty path, so kRootPath is used from
    // the top of the hive. The key is created when absent, even if the caller only wants to read.
    ObRegKey root;
    return ObRegKeyCreate(root, kRootPath, key);
}

bool CObServer::ReadCredentialsValues(const ObRegKey& key, std::u16string& user, std::u16string& domain,
                                      uint8_t password[OB_PASSWORD_BLOCK]) {
    // Cleared before the first check, so each false return leaves zeros in the caller's block and
    // not old bytes. `user` and `domain` give no such promise: `user` may already be filled when
    // `domain` is refused.
    explicit_bzero(password, OB_PASSWORD_BLOCK);
    if (!readText(key, u"Username", OB_USER_MAX, user) || !readText(key, u"Domain", OB_DOMAIN_MAX, domain))
        return false;
    reg::Value value;
    if (key.hive.getValue(key.path, u"Password", value) != reg::Status::Ok) return false;
    if (value.type == reg::Type::Binary) {
        piWiper wipe(value.bytes.data(), value.bytes.size());
        if (value.bytes.size() != OB_PASSWORD_BLOCK) return false;
        memcpy(password, value.bytes.data(), OB_PASSWORD_BLOCK);
        return true;
    }
    if (value.type != reg::Type::Sz) return false;
    // The byte form counts the terminator: 15 characters make 32 bytes and fit, 16 make 34 and are
    // refused below.
    std::vector<uint8_t> clear = reg::toBytes(value);
    piWiper wipeClear(clear.data(), clear.size());
    piWiper wipeText(value.text.data(), value.text.size() * sizeof(char16_t));
    if (clear.size() > OB_PASSWORD_BLOCK) return false;
    // The zero fill matters because the cipher takes a whole block: a password of 6 characters
    // brings 14 bytes with its terminator, and the other 18 must be the same each time.
    uint8_t block[OB_PASSWORD_BLOCK] = {};
    piWiper wipeBlock(block, sizeof block);
    memcpy(block, clear.data(), clear.size());
    gsePasswordEnCipherJkt(block, password);
    return true;
}

uint32_t CObServer::WriteCredentialsValues(const ObRegKey& key, std::u16string_view user, std::u16string_view domain,
                                           const uint8_t password[OB_PASSWORD_BLOCK]) {
    // Each value is set only if the one before it succeeded, so `status` keeps the first failure.
    // The password is stored as given and must already be enciphered.
    reg::Status status = key.hive.setValue(key.path, u"Username", reg::Value::sz(user));
    if (status == reg::Status::Ok) status = key.hive.setValue(key.path, u"Domain", reg::Value::sz(domain));
    if (status == reg::Status::Ok)
        status = key.hive.setValue(key.path, u"Password",
                                   reg::Value::binary(std::vector<uint8_t>(password, password + OB_PASSWORD_BLOCK)));
    if (status != reg::Status::Ok) {
        // Taken before the message is formatted and sent, since an IoError is translated through
        // errno, which those calls could change.
        uint32_t error = systemError(status);
        kr::debugOutput(kr::format8("OB: credentials not written under %s: %s\n", kr::toOs(key.path),
                                    reg::lastDetail()));
        return error;
    }
    return 0;
}
