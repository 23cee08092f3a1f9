// Administration interface: what other modules call of it.
//
// The module is not built yet: ti_seam.cpp records each call
// (service/im/imseam.h).
#pragma once

#include <cstdint>

#include "service/cs/csrecords.h"

// Platform pair events for the administration sessions.
void tiPPNewNotify(const KRpsPlatformPairStruct* pair);
void tiPPGoneNotify(uint32_t idPP);
void tiPPStateNotify(uint32_t idPP, uint32_t state, uint32_t ipAddress);

// Masks of tiServerRoleCheck.
inline constexpr uint32_t tiRoleAny = 1;
inline constexpr uint32_t tiRoleStorageServer = 2;
inline constexpr uint32_t tiRoleNotDRMode = 4;
inline constexpr uint32_t tiRoleDRMode = 8;

inline constexpr uint32_t tiErrorNotStorageServer = 0x9021100D;
inline constexpr uint32_t tiErrorDRMode = 0x9021100E;
inline constexpr uint32_t tiErrorNotDRMode = 0x9021100F;

// Throws unless the server runs in the role and mode that the mask asks
// for.
void tiServerRoleCheck(uint32_t mask);
