// Extendible hash tables: a directory of 2^depth cells pointing to
// buckets of fixed-size entries, kept in memory or in a table file.
//
// Keys are passed by address: a TypeCHARPZ, TypeREFSTR or TypeREFSTREXACT
// key is the string itself, a TypeUINT32 key points to a uint32_t, a
// TypeUINT64 key to a uint64_t, a TypeVOIDP key to KeySize bytes.
//
// TypeREFSTR and TypeREFSTREXACT tables keep a reference to the caller's
// string (which must outlive its entry) and exist in memory only;
// TypeREFSTR compares without case (names of servers, settings),
// TypeREFSTREXACT code unit by code unit (names of files).
//
// A table has no lock: its owner serialises every call on a handle. The
// data pointer returned by a locate, find or scan step stays valid until
// the next call on the same handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "base/pi/pici.h"

enum gshKeyTypeEnum : uint32_t {
    TypeCHARPZ = 0,
    TypeUINT32 = 1,
    TypeVOIDP = 2,
    TypeUINT64 = 3,
    TypeREFSTR = 4,
    TypeREFSTREXACT = 5,
};

enum gshStoreTypeEnum : uint32_t {
    StoreTypeRAM = 0,
    StoreTypeFILE = 1,
    StoreTypeJOURNAL = 2,
};

enum __gshOperationEnum : uint32_t {
    FileCreate = 0,
    FileOpen = 1,
    FileFlush = 2,
    FileClose = 3,
    BucketNew = 4,
    BucketRead = 5,
    BucketDirty = 6,
    BucketRelease = 7,
    BucketDelete = 8,
};

// Error codes.
enum : uint32_t {
    gshErrorKeyExists = 0x90010C07,
    gshErrorKeyMissing = 0x90010C08,
    gshErrorKeyType = 0x90010C09,
    gshErrorInconsistent = 0x90010C0A,
    gshErrorVersion = 0x90010C0B,
    gshErrorBucketRange = 0x90010C0C,
    gshErrorCannotGrow = 0x90010C0D,
};

constexpr uint32_t gshCheckfield = 0x48534148;  // "HASH"
constexpr uint32_t gshVersion = 2;
constexpr uint32_t gshHeaderSize = 48;
constexpr uint32_t gshDiskBucketHeaderSize = 20;
constexpr uint32_t gshLRUSlots = 16;
// The largest bucket (header and entries) a table may have: bounds what a
// table file can make the cache allocate, and how far rebuilds may double.
constexpr uint32_t gshMaxBucketBytes = 16u << 20;
// The deepest directory a table file may carry (splits stop at 17).
constexpr uint32_t gshMaxDirectoryDepth = 20;

// The table header; the first 48 bytes of a table file (little-endian).
struct __gshHashInfoStruct {
    uint32_t Checkfield1;
    uint32_t VersionNumber;
    uint16_t KeySize;
    uint16_t DataSize;
    uint16_t KeysPerBucket;
    uint16_t DirectoryDepth;
    uint32_t BucketCount;
    uint32_t TotalKeys;
    uint32_t NextFreeBucket;
    uint32_t LastUsedBucket;
    uint32_t DirectoryOffset;
    uint32_t KeyType;
    uint32_t StoreType;
    uint32_t Checkfield2;
};

// A bucket: entries 0 to KeyCount - 1 of StartOfKeys are in use.
struct __gshBucketStruct {
    uint32_t BucketDepth = 0;
    uint32_t KeyCount = 0;
    std::vector<uint8_t> StartOfKeys;  // KeysPerBucket x (KeySize + DataSize)
};

typedef gshKeyTypeEnum gshKeyType;

// An open file of the record database's file layer (service/ds/fj/dsfj.h),
// through which tables of StoreTypeJOURNAL are read and written.
struct __dsfjManagedListEntryStruct;

struct __gshHandleStruct;
typedef __gshHandleStruct* __gshHandle;

// A storage handler: (handle, operation, argument) -> result. BucketNew
// takes a directory cell index, BucketRead a directory cell's value, the
// bucket operations a __gshBucketStruct*; the bucket operations return it.
typedef uintptr_t (*__gshHandler)(__gshHandle handle, __gshOperationEnum operation, uintptr_t argument);

// One slot of a file table's bucket cache.
struct __gshLRUTableStruct {
    uint64_t LastAccess = 0;  // pidtClockGet of the last release
    uint32_t DiskBucket = 0;  // 0 = empty
    uint32_t LockCount = 0;
    BOOLEAN Dirty = FALSE;
    uint32_t Checkfield = 0;
    BOOLEAN BucketUsed = 0;
    uint32_t NextFreeBucket = 0;
    __gshBucketStruct BucketData;
};

struct __gshHandleStruct {
    __gshHashInfoStruct HashInfo{};
    std::vector<uintptr_t> Directory;  // bucket numbers, or bucket blocks in memory
    __gshHandler HashHandler = nullptr;
    __gshBucketStruct* LockedBucket = nullptr;
    std::u16string Filename;           // empty for memory tables
    uint32_t SplitRecursionDepth = 0;
    int32_t HashFileHandle = -1;                        // a plain table file
    __dsfjManagedListEntryStruct* FJFileHandle = nullptr;  // a journal table's file
    std::vector<__gshLRUTableStruct> LRUTable;
    BOOLEAN DoublingKeysPerBucket = FALSE;
    BOOLEAN HeaderStale = FALSE;       // a bucket went to the file since the header did
};

struct __gshScanHandleStruct {
    __gshHandle HashHandle;
    uint32_t DirectoryIndex;
    uint32_t KeyNumber;
};
typedef __gshScanHandleStruct* __gshScanHandle;

__gshHandle gshNew(uint32_t keyType, uint16_t keySize, uint16_t dataSize, uint16_t keysPerBucket,
                   uint32_t storeType, const char16_t* filename);
// Tables of StoreTypeJOURNAL (created so, or found so in the file's
// header) are read and written through the record database's file layer,
// which must be started: their changes belong to its transaction.
__gshHandle gshOpen(const char16_t* filename);
void gshFlush(__gshHandle handle);
void gshFree(__gshHandle handle);
// Deletes a closed table's file through the file layer (journalled when
// the layer manages the file).
void gshDelete(const char16_t* filename);

void gshKeyAdd(__gshHandle handle, const void* key, const void* data);
void gshKeyDelete(__gshHandle handle, const void* key);
void* gshKeyLocate(__gshHandle handle, const void* key);
void* gshKeyFind(__gshHandle handle, const void* key);
BOOLEAN gshKeyExists(__gshHandle handle, const void* key);
void gshKeyDirty(__gshHandle handle);

__gshScanHandle gshKeyScanNew(__gshHandle handle);
// `key`, when given, receives the entry's key address (for TypeREFSTR
// the referenced string).
void* gshKeyScanNext(__gshScanHandle scan, const void** key);
void gshKeyScanFree(__gshScanHandle scan);

typedef void (*gshPageCallback)(void* user, uintptr_t page);
void gshPagesNotify(__gshHandle handle, gshPageCallback callback, void* user);

uint32_t __gshHashGenerate(__gshHandle handle, const void* key);
// The directory cell of a hash at a depth: its `depth` lowest bits reversed.
uint32_t __gshAddressGenerate(uint32_t hash, uint32_t depth);

// The process-wide mask ANDed into every hash (test command only).
uint32_t gshHashMaskGet();
void gshHashMaskSet(uint32_t mask);

// The dumps of the commands gsh\DirectoryDump and gsh\BucketDump.
void __gshDirectoryDump(__piciScreenHandle screen, __gshHandle handle);
void __gshBucketDump(__piciScreenHandle screen, __gshHandle handle, uint32_t cell);

// Module row "gsh": registers the console commands.
void gshInitialize();
void gshDeinitialize();
