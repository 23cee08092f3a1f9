// The disk cache's state and the pieces its files share. Nothing outside
// service/dc includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gs/gswm.h"
#include "service/dc/dc.h"
#include "service/ds/dm/dsdm.h"

namespace dc {

inline constexpr uint32_t kRecordVersion = 4096;
inline constexpr uint32_t kPackageSize = 64;

// The 64-byte slot package, decoded.
struct Slot {
    uint32_t RecordVersion = kRecordVersion;
    uint32_t LastModified = 0;
    uint64_t Size = 0;
    uint32_t IntegrityNumber = 0;
    __cmCatalogID CatalogID;
    uint32_t SlotType = 0;
    uint32_t Status = 0;
    uint32_t FileID = 0;
};
Slot slotRead(const uint8_t* p);
// The slot of the record `h` has located, and the record let go; false
// (nothing read) when its package is too short to hold one.
bool slotTake(__dsdmDatasetHandle h, Slot* out);
void slotWrite(uint8_t* p, const Slot& s);

struct TypeStat {
    uint32_t MaxPercent = 100;
    uint32_t Slots = 0;
    uint64_t Bytes = 0;
};
struct StatusStat {
    uint32_t Slots = 0;
    uint64_t Bytes = 0;
};

struct Globals {
    std::atomic<uint32_t> State{__dcCacheStateGood};
    __dsdmDatasetHandle CacheDSHandle = nullptr;
    std::recursive_mutex CacheDataMutex;
    __piciScreenHandle DebugScreen = nullptr;
    std::atomic<bool> Initialized{false}, VerifyRunning{false}, VerifyComplete{false}, VerifyCancel{false},
        CompactionRunning{false}, CompactionCancel{false};
    uint32_t CurrentCompactionType = 0;
    uint32_t CurrentCacheIntegrityNumber = 0;
    std::atomic<uint32_t> CacheAgeReference{0xFFFFFFFF};
    uint32_t LastCreatedPath = 0;
    gsdmHandle Trigger = nullptr, LowWater = nullptr, HighWater = nullptr;
    uint64_t TriggerLevel = 0, LowWaterLevel = 0, HighWaterLevel = 0;
    uint64_t CacheSize = 0;  // "HighWater Bytes"
    std::u16string CacheRoot;  // canonical
    uint32_t FilesPerCacheDir = 4000;
    std::atomic<uint32_t> NextFileID{0};
    uint32_t MinCacheAgeReference = 10;
    std::vector<uint32_t> DayCompactions;
    std::mutex StatsMutex;
    TypeStat Types[4];
    StatusStat Statuses[7];
    std::mutex PoolMutex;
    std::vector<__dsdmDatasetHandle> Pool;
    __gswmHandle DailyWork = nullptr;
    // The slot files found in each folder listed this run, as (slot number in
    // the folder, FileID): what an earlier run may have left under a slot
    // number that is free now. A folder is listed once a run.
    std::mutex LeftoverMutex;
    std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> Leftovers;
};
Globals& globals();

// A pooled "CacheSlt" handle, given back when it goes.
class PooledHandle {
public:
    PooledHandle();
    ~PooledHandle();
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    __dsdmDatasetHandle get() const { return h_; }

private:
    __dsdmDatasetHandle h_ = nullptr;
};

// The statistics of one slot, in or out.
void statsAdd(uint32_t type, uint32_t status, uint64_t bytes);
void statsRemove(uint32_t type, uint32_t status, uint64_t bytes);

// The folder and file of a slot, as Linux paths below the cache root.
std::string folderOf(__dcCacheSlot slot);
std::string fileOf(__dcCacheSlot slot, uint32_t fileID);
std::string cacheRootOs();
// Deletes every file of the slot's number: its file of `fileID` (none for a
// new record) and any an earlier run left, listing the folder at most once
// a run.
void slotFilesDelete(__dcCacheSlot slot, std::optional<uint32_t> fileID);
// Makes the folder of the slot (mode 0700) when it is new.
void folderMake(uint32_t folder);
// Whether a file name below a cache folder is a slot file's, "index.FileID"
// with the index inside a folder; then both numbers.
bool slotFileNameParse(std::string_view name, uint32_t* index, uint32_t* fileID);
// Whether a name below the cache path is a slot folder's (a decimal number).
bool slotFolderName(std::string_view name);

// The rating of the day counters (index 0 = today), and its update under
// the statistics mutex, counting a compaction for today first when asked.
__dcCacheState stateOf(const std::vector<uint32_t>& days);
void cacheStateUpdate(bool count);

}  // namespace dc
