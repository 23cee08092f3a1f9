// The proof that an engine partner belongs to this installation: every
// server of an installation holds the same key file, `partner.key` in
// `$KR_ROOT/etc` (at least 16 bytes, readable by its owner only), and the
// handshake of a new engine partnership carries, in the credentials'
// 32-byte password field, HMAC-SHA256 keyed by it over the caller's
// partner-record id (its 16 bytes in GUID memory layout: Data1, Data2,
// Data3 little-endian, then Data4) and the caller's host name as sent
// (UTF-16 code units, little-endian, without the terminator). The key is
// never logged or shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/cs/csrecords.h"

constexpr size_t csPartnerKeyMinimum = 16;

// The installation's key; none when the file is missing, too short, or
// readable by group or others (the last two are logged).
std::optional<std::array<uint8_t, 64>> csPartnerKeyLoad(size_t* length);

// The proof for an id and host name under the installation's key; false
// when there is no key.
bool csPartnerProofMake(const KRcsServerCommID& id, std::u16string_view hostName, uint8_t out[32]);
// TRUE when `proof` is the proof for the id and host name (compared in
// constant time).
bool csPartnerProofCheck(const KRcsServerCommID& id, std::u16string_view hostName, const uint8_t proof[32]);
// TRUE when the installation has a usable key.
bool csPartnerKeyPresent();

// TRUE for every IPv4 address of this machine's interfaces and every
// address in the network of a loopback interface (network byte order).
bool csAddressIsLocal(uint32_t address);
