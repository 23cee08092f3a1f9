// Browsing what the Holdfast store keeps: the systems with data in its
// catalog (the catalog-system list), the deletion of a system's catalog,
// and the points in time at which versions of a set of objects exist
// (historic-version scans, one per session at most).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/store/sf/sfsp.h"
#include "service/ti/tiwire.h"

struct __tiClientStateStruct;
struct __tiHXProtectedSystem;

inline constexpr uint32_t tiErrorHistoricNoRules = 0x90211010;  // a file scan without rules
inline constexpr uint32_t tiErrorHistoricType = 0x90211011;     // none of the three scan types
inline constexpr uint32_t tiErrorCatalogPath = 0x90211012;      // not a server-rooted catalog path
inline constexpr uint32_t tiErrorVolumeInUse = 0x9021101f;      // a policy's job uses the volume
inline constexpr uint32_t tiErrorNoServerName = 0x90211020;
// Recorded in the server's status log with UserName, ServerName and
// VolumeName ("*" for a whole system).
inline constexpr uint32_t tiStatusCatalogDelete = 0x90211019;

enum KRtiHistoricScanType : uint32_t {
    KRtiHistoricScanFiles = 1,
    KRtiHistoricScanRegistry = 2,
    KRtiHistoricScanCancel = 3,
};

// A catalog path as a server name (under 128 characters) and its second
// component (empty, or 1 to 9 characters). A system-rooted path starts
// with two backslashes; a relative one starts with the server name; any
// other type is refused. Every refusal is 0x90211012.
struct tiCatalogPath {
    std::u16string Server;
    std::u16string Component;
};
tiCatalogPath __tiStorePathSplit(const KRsfStorePathStruct* path);
inline constexpr size_t tiCatalogServerMax = 127;

// The list's rules (ticatalogadd.cpp): names compare as the catalog keeps
// them (case folded); "Registry" in any case is a registry path. The
// caller of the find holds MutexListSystems; the event goes to every
// session that read the list, the caller holding MutexListSystems.
bool __tiCatalogSameSystem(std::u16string_view a, std::u16string_view b);
bool __tiCatalogIsRegistry(std::u16string_view component);
__tiHXProtectedSystem* __tiCatalogSystemFind(std::u16string_view server);
void __tiCatalogEventQueue(KRtiEventType type, std::u16string_view server);

// Fills the catalog-system list from the catalog's top level (storage
// servers only); an error ends the load quietly.
void __tiProtectedSystemsLoad();
// The module entries of the catalog-system list and of the Holdfast
// store's browsing, into csModuleEntries or out again.
void __tiCatalogEntriesSet(bool on);
void __tiBrowseEntriesSet(bool on);

// t rounded up to the last second of its interval of `minutes` minutes;
// t itself for 0 (no interval: the time the version's records carry).
int32_t __tiInstanceTimeRound(int32_t t, uint32_t minutes);
// Stops the session's running historic scan and waits until it has let
// the session go; nothing when none runs.
void __tiHistoricScanStop(__tiClientStateStruct* session);
bool __tiHistoricScanRunning(const __tiClientStateStruct* session);
