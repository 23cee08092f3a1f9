// Version, volume and service helpers of the workstation layer.
//
// Modules are this program and the shared objects loaded into it; only
// this program and the system's own libraries (libkr*.so) carry version
// information, the product version of the build. Volumes are the letters
// of the file layer's volume table (platform/fs/krfs.h), judged by the
// file system mounted at each letter's folder. Services are systemd units.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

inline constexpr uint32_t wsErrorModuleNotLoaded = 0x90291606;
inline constexpr uint32_t wsErrorModuleFileName = 0x90291607;
inline constexpr uint32_t wsErrorNoVersion = 0x90291608;
inline constexpr uint32_t wsErrorVersionRead = 0x90291609;
inline constexpr uint32_t wsErrorNoTranslation = 0x9029160A;
inline constexpr uint32_t wsErrorDriveList = 0x9029160B;
inline constexpr uint32_t wsErrorVolumeQuery = 0x9029160C;
inline constexpr uint32_t wsErrorNoVolume = 0x9029160D;
inline constexpr uint32_t wsErrorServiceQuery = 0x9029160E;
inline constexpr uint32_t wsErrorServiceRestart = 0x9029160F;

inline constexpr uint32_t wsModuleFileNameChars = 259;
inline constexpr uint32_t wsModuleVersionChars = 64;
inline constexpr uint32_t wsVolumeCount = 26;

// Volume table entries.
inline constexpr uint8_t wsVolumeNone = 0;
inline constexpr uint8_t wsVolumeFixed = 1;      // other file systems
inline constexpr uint8_t wsVolumeSecure = 2;     // owners, modes, ACLs and extended attributes

// module null = this program. The name (canonical form) into `buffer`
// of 259 characters.
void wsModuleFileNameGet(const char16_t* module, char16_t* buffer);
// The product version text into `buffer` of 64 characters.
void wsModuleVersionGet(const char16_t* module, char16_t* buffer);
// One entry per letter A..Z.
void wsFixedVolumesGet(uint8_t table[wsVolumeCount]);
// The volume letter of a path as 0..25.
uint32_t wsVolumeIndexGet(const char16_t* path);
// Whether the unit "<service>.service" is active; FALSE when it does not
// exist or systemd does not run.
BOOLEAN wsServiceIsRunning(const char16_t* service);
// Stops and starts the unit.
void wsServiceRestart(const char16_t* service);
