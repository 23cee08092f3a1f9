// Inside the counter block: the definition table, the block layout that
// writer and readers compute from it, the named block pair with its lock,
// and the registration of names and help texts.
//
// Shared by the writer (prf.cpp) and the readers (prfinfo/); not part of
// the modules' interface.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/shm/krshm.h"

// ---- the definition table ----

enum : int32_t { prfEntryEnd = 0, prfEntryObject = 1, prfEntryCounter = 2 };

inline constexpr uint32_t PERF_COUNTER_COUNTER = 0x10410400;   // a rate per second
inline constexpr uint32_t PERF_COUNTER_RAWCOUNT = 0x00010000;  // a plain value
inline constexpr uint32_t prfDetailNovice = 100;               // every entry's detail level

// One entry; a counter belongs to the object entry before it.
struct prfDataEntry {
    int32_t Kind;
    uint32_t Id;
    const char16_t* Name;
    const char16_t* Help;
    int32_t DefaultCounter;  // object: its default counter's ID, -1 for none
    int32_t MaxInstances;    // object: -1 for an object without instances
    uint32_t NameLength;     // object: characters of an instance name slot
    int32_t DefaultScale;    // counter: a power of ten
    uint32_t CounterType;    // counter
};

// The table, ended by an entry of kind prfEntryEnd.
extern const prfDataEntry _prfDataTable[];

// ---- the block layout ----

// Record sizes of the performance library's data format.
inline constexpr uint32_t _prfObjectTypeSize = 64;
inline constexpr uint32_t _prfCounterDefSize = 40;
inline constexpr uint32_t _prfInstanceDefSize = 24;

// Field offsets within the records (all 32-bit little-endian unless noted).
enum : uint32_t {
    _prfOtTotalByteLength = 0,
    _prfOtDefinitionLength = 4,
    _prfOtHeaderLength = 8,
    _prfOtObjectNameTitleIndex = 12,
    _prfOtObjectNameTitle = 16,
    _prfOtObjectHelpTitleIndex = 20,
    _prfOtObjectHelpTitle = 24,
    _prfOtDetailLevel = 28,
    _prfOtNumCounters = 32,
    _prfOtDefaultCounter = 36,
    _prfOtNumInstances = 40,
    _prfOtCodePage = 44,
    _prfOtPerfTime = 48,  // 64-bit
    _prfOtPerfFreq = 56,  // 64-bit

    _prfCdByteLength = 0,
    _prfCdCounterNameTitleIndex = 4,
    _prfCdCounterNameTitle = 8,
    _prfCdCounterHelpTitleIndex = 12,
    _prfCdCounterHelpTitle = 16,
    _prfCdDefaultScale = 20,
    _prfCdDetailLevel = 24,
    _prfCdCounterType = 28,
    _prfCdCounterSize = 32,
    _prfCdCounterOffset = 36,

    _prfIdByteLength = 0,
    _prfIdParentObjectTitleIndex = 4,
    _prfIdParentObjectInstance = 8,
    _prfIdUniqueID = 12,
    _prfIdNameOffset = 16,
    _prfIdNameLength = 20,
};

inline uint32_t _prfGet32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void _prfPut32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint64_t _prfGet64(const uint8_t* p) { return uint64_t(_prfGet32(p)) | uint64_t(_prfGet32(p + 4)) << 32; }
inline uint16_t _prfGet16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void _prfPut16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// One object's place in the block.
struct _prfObjectLayout {
    uint32_t Entry;          // table position of the object entry
    uint32_t Id;
    uint32_t FirstCounter;   // table position of its first counter entry
    uint32_t NumCounters;
    int32_t DefaultCounter;  // position of the default counter among its counters, -1 for none
    int32_t MaxInstances;    // -1 without instances
    uint32_t NameLength;     // characters of a name slot
    uint32_t Offset;         // start in the block
    uint32_t Size;           // bytes in the block

    uint32_t slots() const { return MaxInstances > 0 ? uint32_t(MaxInstances) : 0; }
    uint32_t definitionLength() const { return _prfObjectTypeSize + _prfCounterDefSize * NumCounters; }
    uint32_t counterBlockLength() const { return 4 + 8 * NumCounters; }
    // Offsets from the object's start.
    uint32_t instanceDefinition(uint32_t slot) const { return definitionLength() + _prfInstanceDefSize * slot; }
    uint32_t counterBlock(uint32_t slot) const {
        if (MaxInstances < 0) return definitionLength();
        return definitionLength() + _prfInstanceDefSize * slots() + counterBlockLength() * slot;
    }
    uint32_t nameSlot(uint32_t slot) const {
        return definitionLength() + slots() * (_prfInstanceDefSize + counterBlockLength()) + 2 * NameLength * slot;
    }
};

struct _prfLayout {
    const prfDataEntry* Table = nullptr;    // the table it was built from
    std::vector<_prfObjectLayout> Objects;  // in table order
    uint32_t Entries = 0;                   // table entries without the end entry
    uint32_t BlockSize = 0;

    const _prfObjectLayout* objectById(uint32_t id) const;
    // The counter's object and its position among the object's counters;
    // null for an unknown ID.
    const _prfObjectLayout* counterById(uint32_t id, uint32_t* position) const;
};

// The layout of _prfDataTable, computed once.
const _prfLayout& _prfLayoutGet();
// The layout of any table (tests).
_prfLayout _prfLayoutBuild(const prfDataEntry* table);

// Writes every object's definitions into a zeroed block of
// layout.BlockSize bytes: entry k has the name index firstCounter + 2k and
// the help index firstHelp + 2k.
void _prfBlockLayOut(const _prfLayout& layout, uint8_t* block, uint32_t firstCounter, uint32_t firstHelp);

// ---- the named block pair ----
//
// The counter block has the service's name; its lock block is
// "KR_Optex_MMF_<service>". The lock block is this system's own record
// (native layout, this machine only): a robust, recursive, process-shared
// mutex in the place of the designed optex and its event, so that a reader
// or writer that dies holding the lock hands it to the next taker instead
// of stopping everybody; beside it, who made the pair and how large the
// counter block is. Both objects are mode 0600.
struct _prfLockState {
    uint32_t Magic;        // _prfLockMagic once the pair is ready
    uint32_t Version;
    uint32_t OwnerPid;     // the process that made the pair
    uint32_t DataSize;     // bytes of the counter block
    uint64_t OwnerStart;   // that process's start time (clock ticks after boot), 0 when unknown
    alignas(64) pthread_mutex_t Mutex;
};

std::string _prfDataBlockName(std::u16string_view service);
std::string _prfLockBlockName(std::u16string_view service);

// A process's start time as /proc tells it; 0 when unknown.
uint64_t _prfProcessStartTime(pid_t pid);

class _prfSharedBlock {
public:
    _prfSharedBlock() = default;
    ~_prfSharedBlock() = default;
    _prfSharedBlock(const _prfSharedBlock&) = delete;
    _prfSharedBlock& operator=(const _prfSharedBlock&) = delete;

    // The writer's open: makes a new pair of `size` bytes, laid out by
    // `layOut` on zeroed memory, or attaches to the pair of a running
    // process. A pair whose maker is gone (or never finished) is removed
    // first. 0 or an errno value (EPROTO: the running pair has another
    // size, that is another build's layout).
    int open(std::u16string_view service, uint32_t size, const std::function<void(uint8_t*)>& layOut);
    // A reader's attach to an existing pair: ENOENT when there is none,
    // EPROTO when its lock block is not one of ours. `lockFailed`, when
    // given, tells whether a failure was the lock block's.
    int attach(std::u16string_view service, bool* lockFailed = nullptr);
    // The provider's open: attaches to the pair that exists, whoever made
    // it and whether or not its maker still runs (a running service may
    // be writing into it); only when there is none makes a new one as
    // open() does. Never removes a pair. 0 or an errno value; `lockFailed`
    // tells whether a failure was the lock block's.
    int attachOrMake(std::u16string_view service, uint32_t size, const std::function<void(uint8_t*)>& layOut,
                     bool* lockFailed);

    // The shared lock; recursive for its owning thread. 0 or an errno value.
    int lock();
    void unlock();

    uint8_t* data() const { return static_cast<uint8_t*>(data_.address()); }
    std::size_t size() const { return data_.size(); }
    bool created() const { return created_; }
    uint32_t ownerPid() const;

    // Removes both names (the mappings stay usable).
    void removeNames();
    // Closes the lock block and keeps the counter block mapped.
    void closeLock();

private:
    _prfLockState* state() const { return static_cast<_prfLockState*>(lock_.address()); }
    // Makes a new pair; EEXIST when the lock block's name is taken.
    int make(std::u16string_view service, uint32_t size, const std::function<void(uint8_t*)>& layOut,
             bool* lockFailed);
    int attachLive(std::u16string_view service, uint32_t size);

    kr::shm::Region lock_;
    kr::shm::Region data_;
    std::u16string service_;
    bool created_ = false;
};

// Holds the shared lock for a scope; test with ok().
class _prfBlockLock {
public:
    explicit _prfBlockLock(_prfSharedBlock& block) : block_(block), err_(block.lock()) {}
    ~_prfBlockLock() {
        if (err_ == 0) block_.unlock();
    }
    _prfBlockLock(const _prfBlockLock&) = delete;
    _prfBlockLock& operator=(const _prfBlockLock&) = delete;
    bool ok() const { return err_ == 0; }
    int error() const { return err_; }

private:
    _prfSharedBlock& block_;
    int err_;
};

// ---- registration ----

// The service name that writer and provider use unless told otherwise:
// the environment's KR_PRF_SERVICE when it holds 1 to 200 bytes (tests and
// side-by-side installations keep their blocks and keys apart with it),
// else "KRSvc".
std::u16string _prfServiceNameDefault();

// The provider library this build makes, beside the base library:
// "<folder of libkrbase.so>/libkrprfinfo.so" (a Linux path).
std::string _prfProviderFile();

// The performance library's title values of the service.
struct _prfTitles {
    uint32_t FirstCounter = 0;
    uint32_t FirstHelp = 1;
    uint32_t LastCounter = 0;
    uint32_t LastHelp = 1;
};

inline constexpr std::u16string_view _prfPerflibKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
inline constexpr std::u16string_view _prfPerflibTextKey =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib\\009";
// "SYSTEM\CurrentControlSet\Services\<service>\Performance"
std::u16string _prfServiceKey(std::u16string_view service);

// The service's four values; a missing one keeps its default.
_prfTitles _prfTitlesRead(const kr::reg::Hive& hive, std::u16string_view service);
// Takes the service's entries out of "Counter" and "Help", gives their
// indices back when they were the last ones, and deletes the service key.
void _prfUnregister(const kr::reg::Hive& hive, std::u16string_view service);
// Appends the table's names and help texts after the performance
// library's "Last Counter"/"Last Help" and writes the service key. 0 or
// ERANGE (no room for the indices: nothing is written).
uint32_t _prfRegister(const kr::reg::Hive& hive, std::u16string_view service, const prfDataEntry* table,
                      std::u16string_view library, _prfTitles* titles);
