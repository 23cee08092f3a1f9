// Registry protection's shared pieces: the screen, the traces, the task
// memory of a specification and the conversions of registry statuses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/pi/pici.h"
#include "platform/registry/krregistry.h"
#include "service/rg/rg.h"

struct __tmpmPolicySpecStruct;

namespace rgi {

struct Globals {
    __piciScreenHandle Screen = nullptr;  // "Registry Service"
    std::string TempDir;                   // Linux paths
    std::string SaveDir;
};
extern Globals g;

// Every message of the module is a level-1 message.
template <class... A>
void trace(std::u16string_view format, const A&... args) {
    if (g.Screen && piciVolumeLevelGet() >= 1) piciPrintf(g.Screen, format, args...);
}
void errorPrint(const char16_t* prefix, uint32_t code);
inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

__rgTaskMemory& memoryOf(__tmpmPolicySpecStruct* spec);
inline std::atomic_ref<BOOLEAN> flag(BOOLEAN& field) { return std::atomic_ref<BOOLEAN>(field); }

// The Windows error that stands for a registry status (NTError).
uint32_t windowsError(kr::reg::Status status);
// The hive of a root key, and the key path in it: ".DEFAULT" (any case) on
// HKEY_USERS is the service user's whole hive; other user keys are none.
bool hiveOf(rgRootKey root, const std::u16string& keyName, kr::reg::Root& hive, std::u16string& path);
// TRUE for the machine keys that are never saved.
bool keyNeverSaved(std::u16string_view name);

// Creates the folder and its missing parents (mode 0700); throws 0x90352D05.
void folderMake(const std::string& dir);

// The neighbour's call when the program has one.
inline void hookCall(void (*hook)(__tmpmPolicySpecStruct*), __tmpmPolicySpecStruct* spec) {
    if (hook) hook(spec);
}

// The key a received hive file names, or 0x90352D04 (RegistryKey).
void receivedNameCheck(const std::u16string& fileName, rgRootKey& root, std::u16string& key);
}  // namespace rgi
