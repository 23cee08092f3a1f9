// The stored console credentials of the current user, shared by the
// client object library and the remote console terminal.
//
// Under HKEY_CURRENT_USER "Software\Korrind Systems\OB" (the registry
// store's user hive), one key per server named "S-" and the server's name
// in lower case, and the key "Default" for every server. Each holds
// `Username` and `Domain` (SZ) and `Password`: the 32-byte password block
// enciphered with the password cipher (BINARY). A `Password` stored as an
// SZ of at most 32 bytes (15 characters and the terminator) is accepted
// too and enciphered on reading.
//
// The functions never throw and never show anything: a failure is a
// result, and its detail goes to the debugger output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/krregistry.h"

inline constexpr std::size_t OB_USER_MAX = 256;    // characters, without the terminator
inline constexpr std::size_t OB_DOMAIN_MAX = 15;   // characters, without the terminator
inline constexpr std::size_t OB_PASSWORD_BLOCK = 32;

// An open key: its hive and its path there.
struct ObRegKey {
    kr::reg::Hive hive{kr::reg::Root::CurrentUser};
    std::u16string path;
};

// Opens an existing subkey; false when it does not exist or cannot be read.
bool ObRegKeyOpen(const ObRegKey& parent, std::u16string_view name, ObRegKey& key);
// Opens or creates a subkey; 0 or the system error (an errno value).
uint32_t ObRegKeyCreate(const ObRegKey& parent, std::u16string_view name, ObRegKey& key);

// The key name of a server's own credentials: "S-" and the lower-cased name.
std::u16string ObServerCredentialsKeyName(std::u16string_view server);
inline constexpr char16_t OB_DEFAULT_CREDENTIALS_KEY[] = u"Default";

// The credentials store's functions of the client's server object. The
// object's other members come with the client object library.
class CObServer {
public:
    // Opens or creates "Software\Korrind Systems\OB"; 0 or the system error.
    static uint32_t OpenCredentialsRootKey(ObRegKey& key);
    // Reads the three values of a credentials key. False when one is
    // missing, of another type or longer than its limit; the block is
    // then cleared.
    static bool ReadCredentialsValues(const ObRegKey& key, std::u16string& user, std::u16string& domain,
                                      uint8_t password[OB_PASSWORD_BLOCK]);
    // Writes them; 0 or the system error of the first write that failed.
    static uint32_t WriteCredentialsValues(const ObRegKey& key, std::u16string_view user, std::u16string_view domain,
                                           const uint8_t password[OB_PASSWORD_BLOCK]);
};
