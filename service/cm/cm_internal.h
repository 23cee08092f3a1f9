// The catalog's own state and the pieces its files share: the global
// state, root items, dataset handles, path contexts, object contexts and
// the record-layout helpers. Nothing outside service/cm includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "service/cm/cm.h"
#include "service/ds/dm/dsdm.h"

namespace cm {

// --- Record database handles ---------------------------------------------------------

// An open dataset handle, closed (with its current record released) when
// it goes.
class Ds {
public:
    Ds() = default;
    explicit Ds(__dsdmDatasetHandle h) : h_(h) {}
    ~Ds() { close(); }
    Ds(Ds&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Ds& operator=(Ds&& o) noexcept {
        if (this != &o) {
            close();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Ds(const Ds&) = delete;
    Ds& operator=(const Ds&) = delete;

    __dsdmDatasetHandle get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    bool holds() const { return h_ && h_->RecordBuffer; }
    bool writeLocked() const { return h_ && h_->CurrentLockStatus == WriteLocked; }
    void release() {
        if (holds()) dsdmRecordRelease(h_);
    }
    void close();

private:
    __dsdmDatasetHandle h_ = nullptr;
};

// True when the record database reports that a record is not there.
inline bool notFound(uint32_t code) {
    return code == dsdmErrorNoRecord || code == dsdmErrorSecondary || code == dsdmErrorFreeCluster;
}

// --- Global state --------------------------------------------------------------------

struct RootItem {
    __cmCatalogID id;
    __dsdmDatasetHandle pi = nullptr;
    __dsdmDatasetHandle ob = nullptr;
    std::u16string rootPath;
    __cmCatalogID parent;
};

enum : uint32_t { StateInitializing = 0x1, StateInitialized = 0x2, StateShuttingDown = 0x4 };

struct Globals {
    std::recursive_mutex mutex;  // cmGlobalMutex: handles, root items, deletion
    std::set<__cmContext*> handles;
    std::unordered_map<uint32_t, RootItem> roots;
    __piciScreenHandle screen = nullptr;
    __dsdmDatasetHandle pi0 = nullptr;
    __dsdmDatasetHandle ob0 = nullptr;
    uint32_t clusterSize = 1024;
    std::atomic<uint32_t> state{0};
    std::mutex undeleteMutex;
    std::set<uint64_t> undelete;
    int32_t counterPI = -1;
    int32_t counterOB = -1;
};
Globals& globals();

inline constexpr uint32_t kDataVersion = 2;
inline constexpr uint32_t kTransactionToken = 0x1234;
inline constexpr uint32_t kKeyBytes = 2048;
inline constexpr uint32_t kKeyCharacters = kKeyBytes / 2 - 1;
inline constexpr char16_t kPlaceholderPath[] = u"Internal use only: CatalogTransactionRecord";
inline constexpr char16_t kExtendedKeyPrefix[] = u"\\\\\\~$$Korrind$Systems$Extended$Path$";

// A dup of catalog N's path-index or object dataset handle (root item
// opened and cached when needed; cmErrorNotFound when the catalog is not
// there).
Ds piDup(uint32_t catalogNumber);
Ds obDup(uint32_t catalogNumber);
// A copy of catalog N's root item fields (handles left out).
RootItem rootInfo(uint32_t catalogNumber);
// Drops N's root item (closing its datasets).
void rootForget(uint32_t catalogNumber);

// --- Reports -----------------------------------------------------------------------

void assertReport(const char* file, int line);
#define CM_ASSERT(cond) ((cond) ? (void)0 : ::cm::assertReport(__FILE__, __LINE__))
bool level(uint32_t above);  // piciVolumeLevelGet() > above
void attachID(__cmCatalogID id);
// Attaches the catalog number (and record when given), enters the record
// database's failure mode with `code` and throws it.
[[noreturn]] void failureMode(uint32_t code, uint32_t catalogNumber);
[[noreturn]] void failureModeID(uint32_t code, __cmCatalogID id);
[[noreturn]] void throwPath(uint32_t code, std::u16string_view path);

// --- Paths ----------------------------------------------------------------------------

// Parent and leaf of a backslash path ("" parent when there is none).
std::pair<std::u16string, std::u16string> splitParent(std::u16string_view path);
std::u16string joinPath(std::u16string_view a, std::u16string_view b);
bool equalsNoCase(std::u16string_view a, std::u16string_view b);
std::u16string upper(std::u16string_view text);

// --- Record layout -------------------------------------------------------------------

// One package of a record: type, data offset from the first package's
// data, data size.
struct Pkg {
    uint32_t type;
    uint32_t off;
    uint32_t size;
};
// The packages of the current record of `h`.
std::vector<Pkg> packagesOf(__dsdmDatasetHandle h);
void packagesOf(__dsdmDatasetHandle h, std::vector<Pkg>& out);
inline uint8_t* recordData(__dsdmDatasetHandle h) { return static_cast<uint8_t*>(dsdmPackageDataPtrGet(h)); }
inline void* dataOf(__dsdmDatasetHandle h, uint32_t off) { return recordData(h) + off; }
std::u16string textAt(const uint8_t* p, uint32_t bytes);

// --- Path contexts (cmpath.cpp) ------------------------------------------------------

}  // namespace cm

struct __cmDSPathContext {
    cm::Ds base;
    _dsdmDetachInfo baseDetach{};
    cm::Ds ext;
    _dsdmDetachInfo extDetach{};
    uint32_t extRecord = 0;  // record the extended handle is (or was) on
    bool baseDetached = false;
    bool extDetached = false;
    uint32_t CatalogNumber = 0;
    __cmCatalogID containerID;
    uint8_t* RecordList = nullptr;
    uint32_t RecordListSize = 0;
    uint8_t* NameList = nullptr;
    uint32_t NameListSize = 0;
    bool nameListInExt = false;
    uint32_t RecordIndex = 0;
    uint32_t NameIndex = 0;
    bool BaseOpenForWrite = false;
    bool ExtendedOpenForWrite = false;
};

struct __cmContext {
    __cmDSPathContext path;
};

namespace cm {

void pathClose(__cmDSPathContext& c);
// Positions a fresh context on the base record of `path` in catalog N
// (following a catalog boundary to the child catalog's root).
bool pathLocate(__cmDSPathContext& c, uint32_t catalogNumber, std::u16string_view path, __cmCatalogID* container);
void pathParse(__cmDSPathContext& c, bool unchanged = false);
bool pathNameFind(__cmDSPathContext& c, std::u16string_view leaf, __cmCatalogID* id, bool* isContainer,
                  bool* isDeleted);
// Positions the walk of pathNameNext on the first child.
void pathNameRewind(__cmDSPathContext& c);
// The next child; without `otherRecords` false at the end of the current
// record's names, with the walk left there.
bool pathNameNext(__cmDSPathContext& c, std::u16string* name, __cmCatalogID* id, bool* isContainer,
                  bool* isDeleted, bool otherRecords = true);
// Write-locks the base record (closing the extended handle first) and
// parses it again.
void pathBaseWriteLock(__cmDSPathContext& c);
void pathExtWriteLock(__cmDSPathContext& c);
void pathNameAdd(__cmDSPathContext& c, std::u16string_view leaf, __cmCatalogID id, bool isContainer);
void pathNameRemove(std::u16string_view path, uint32_t catalogNumber, uint32_t recordNumber);
// Sets the flags of the entry the context's last find found.
void pathEntryFlagsSet(__cmDSPathContext& c, uint8_t flags);
void pathEntryValueSet(__cmDSPathContext& c, uint32_t value);
// Creates [40 {2, id}][41] keyed by `path`; false when the key exists.
bool pathRecordCreate(uint32_t catalogNumber, std::u16string_view path, __cmCatalogID id);
bool pathRecordExists(uint32_t catalogNumber, std::u16string_view path);
void pathRecordDelete(uint32_t catalogNumber, std::u16string_view path);
void pathDetach(__cmDSPathContext& c);
bool pathAttach(__cmDSPathContext& c);
// The flags of an object's entry in its parent's directory: with `update`
// set to (container, deleted), else queried. True when changed.
bool objectPathFlagsSet(__cmCatalogID id, std::u16string_view objectPath, bool update, bool* isContainer,
                        bool* isDeleted);

// --- Catalogs (cminit.cpp) -------------------------------------------------------------
__cmCatalogID datasetCreate(__cmCatalogID parentContainer, std::u16string_view rootPath);
void datasetRemove(uint32_t catalogNumber);
uint32_t highestCatalog();

// --- Objects (cmobj.cpp) -------------------------------------------------------------
// Reads the object path of a record's 44 package.
std::u16string objectPathRead(__dsdmDatasetHandle h);
// The path of object {N, R} inside its catalog.
std::u16string objectPathOfID(__cmCatalogID id);
// Creates an object record [44 version 2, path]; returns its number.
uint32_t objectRecordCreate(uint32_t catalogNumber, std::u16string_view path);

}  // namespace cm

// The catalog's own helpers of one object context (cmobj.cpp).
struct __cmObjectContext;
