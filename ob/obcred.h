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

// The credentials store's functions are static members of the server
// object (CObServer::OpenCredentialsRootKey, ReadCredentialsValues and
// WriteCredentialsValues).
#include "ob/observer.h"
