// The checks and helpers shared by the "ds" console commands.
//
// A console user can type any number where a handle, a package pointer or
// a detach record is expected. The dataset manager trusts its callers, so
// the commands keep what they handed out and refuse everything else.
#include <cstring>
#include <mutex>
#include <set>

#include "base/gs/gsda.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm_cmd_internal.h"

namespace dsdmcmd {

namespace {

// Guards both sets below. It is not recursive, so nothing called while it is held may take it
// again; packageOf(), which packageCheckAny() calls under it, does not. Messages are printed after
// it is released.
std::mutex liveMutex;
// The handles the commands have given out and not yet closed, by address. A typed number is only
// compared with these entries and is not followed until it has been found.
std::set<__dsdmDatasetHandle>& handles() {
    static std::set<__dsdmDatasetHandle> live;
    return live;
}
std::set<_dsdmDetachInfo*>& detaches() {
    static std::set<_dsdmDetachInfo*> live;
    return live;
}

// Walks the package area of the handle's current record; `visit` gets each
// data address before the end package and stops the walk by returning true.
template <class F>
bool packagesWalk(__dsdmDatasetHandle handle, F visit) {
    if (handle->CurrentLockStatus == Unlocked || !handle->RecordBuffer) return false;
    const _dsbmBufferInfo& b = *handle->RecordBuffer;
    const uint8_t* area = b.DataArea;
    const uint32_t size = b.RecordHeader.ClusterSpecificData.Primary.PackageByteCount;
    if (!area) return false;
    // The test size >= 4 comes first because size - 4 is unsigned: a size of 3 would give
    // 4294967295 and let the walk run past the area. The second test stops it when fewer than 4
    // bytes are left for a header.
    for (uint32_t at = 0; size >= 4 && at <= size - 4;) {
        __dsdmPackageHeader h;
        // Packages follow each other without padding: one of 10 bytes at offset 0 puts the next
        // header at 14. The header is therefore copied out and not read in place.
        std::memcpy(&h, area + at, sizeof h);
        if (h.PackageType() == dsdmPackageLast) return false;
        if (visit(area + at + 4)) return true;
        at += 4 + h.PackageSize();
    }
    return false;
}

}  // namespace

bool argText(__cpHandle shell, const char16_t* name, int index, char16_t* out, uint32_t capacity) {
    // The empty u"" turns the __FILE__ literal next to it into UTF-16 text. The file and line
    // passed on are those of this helper, not of the command that calls it.
    return __cpasArgVGetCHARPZ(shell, name, index, out, capacity, u"" __FILE__, __LINE__) == TRUE;
}
bool argBool(__cpHandle shell, const char16_t* name, int index, BOOLEAN* out) {
    return __cpasArgVGetBOOLEAN(shell, name, index, out, u"" __FILE__, __LINE__) == TRUE;
}
bool argU16(__cpHandle shell, const char16_t* name, int index, uint16_t* out) {
    return __cpasArgVGetUINT16(shell, name, index, out, u"" __FILE__, __LINE__) == TRUE;
}
bool argU32(__cpHandle shell, const char16_t* name, int index, uint32_t* out) {
    return __cpasArgVGetUINT32(shell, name, index, out, u"" __FILE__, __LINE__) == TRUE;
}
bool argPointer(__cpHandle shell, const char16_t* name, int index, void** out) {
    return __cpasArgVGetVOIDP(shell, name, index, out, u"" __FILE__, __LINE__) == TRUE;
}
// Tells an argument that was left out from one that is there, without asking for its value. For a
// repeated argument whose last index is 3, the indexes 0 to 3 count as present.
bool argPresent(__cpHandle shell, const char16_t* name, int index) {
    return __cpasArgLastIndex(shell, name, u"" __FILE__, __LINE__) >= index;
}

bool clusterSizeCheck(__piciScreenHandle screen, uint32_t clusterSize) {
    // The size must be strictly above the header's, so that a cluster has at least one byte for
    // data.
    if (clusterSize > dsrmClusterHeaderBytes) return true;
    piciPrintf(screen, u"Cluster allocation size of %d is too small (must be above %d)\n", clusterSize,
               dsrmClusterHeaderBytes);
    return false;
}

void handleAdd(__dsdmDatasetHandle handle) {
    std::lock_guard lock(liveMutex);
    handles().insert(handle);
}

// Until this is called, handleGet() goes on accepting the address, so a close has to take the
// handle out.
void handleRemove(__dsdmDatasetHandle handle) {
    std::lock_guard lock(liveMutex);
    handles().erase(handle);
}

// Empties only the set of dataset handles; detach records stay known.
void handlesForget() {
    std::lock_guard lock(liveMutex);
    handles().clear();
}

// Gives null both when the argument cannot be read and when the address is not a known handle, and
// only the second case prints a message here. A caller has to stop on null.
__dsdmDatasetHandle handleGet(__piciScreenHandle screen, __cpHandle shell, const char16_t* name, int index) {
    void* p = nullptr;
    if (!argPointer(shell, name, index, &p)) return nullptr;
    auto h = static_cast<__dsdmDatasetHandle>(p);
    {
        std::lock_guard lock(liveMutex);
        if (handles().count(h)) return h;
    }
    piciPrintf(screen, u"%lx is not an open dataset handle of ds/Open or ds/Dup\n", address(p));
    return nullptr;
}

// Only the exact start of a package's data matches. Its header, an address inside the data and
// null do not, nor does anything while the handle has no locked record. The handle is followed, so
// it must already have passed handleGet().
bool packageOf(__dsdmDatasetHandle handle, const void* data) {
    return packagesWalk(handle, [data](const uint8_t* p) { return p == data; });
}

bool packageCheck(__piciScreenHandle screen, __dsdmDatasetHandle handle, const void* data) {
    if (packageOf(handle, data)) return true;
    piciPrintf(screen, u"%lx is not a package of the dataset handle's current record\n", address(data));
    return false;
}

bool packageCheckAny(__piciScreenHandle screen, const void* data) {
    {
        // Held during the whole walk, so that no handle can be taken out of the set while its
        // record is being searched.
        std::lock_guard lock(liveMutex);
        for (__dsdmDatasetHandle h : handles())
            if (packageOf(h, data)) return true;
    }
    piciPrintf(screen, u"%lx is not a package of a current record of an open dataset handle\n", address(data));
    return false;
}

void detachAdd(_dsdmDetachInfo* info) {
    std::lock_guard lock(liveMutex);
    detaches().insert(info);
}

_dsdmDetachInfo* detachGet(__piciScreenHandle screen, __cpHandle shell, const char16_t* name) {
    void* p = nullptr;
    if (!argPointer(shell, name, 0, &p)) return nullptr;
    auto info = static_cast<_dsdmDetachInfo*>(p);
    {
        std::lock_guard lock(liveMutex);
        if (detaches().count(info)) return info;
    }
    piciPrintf(screen, u"%lx is not a detach handle of ds/RecordDetach\n", address(p));
    return nullptr;
}

void detachFree(_dsdmDetachInfo* info) {
    {
        std::lock_guard lock(liveMutex);
        // Taken out before it is deleted, so that detachGet() can no longer hand out the address
        // once the memory is gone.
        detaches().erase(info);
    }
    delete info;
}

// True only when the keys fill `bytes` exactly. The text "abc" takes (3 + 1) × 2 = 8 bytes with
// its terminator and a UINT32 takes 4, so that pair needs 12. On false, `keys` holds the ones read
// up to that point.
bool keysRead(const _dsrmDatasetHeader& header, const uint8_t* area, uint32_t bytes, std::vector<KeyValue>& keys) {
    keys.clear();
    if (header.KeyCount > dsdmMaxKeys || (bytes && !area)) return false;
    uint32_t at = 0;
    for (uint32_t k = 0; k < header.KeyCount; ++k) {
        KeyValue v;
        v.type = header.KeySpecs[k].KeyType;
        if (v.type == dsdmKeyCHARPZ) {
            for (;;) {
                // `at` only moves on after a test like this one, so it never passes `bytes` and
                // the subtraction cannot wrap.
                if (bytes - at < 2) return false;
                char16_t c;
                std::memcpy(&c, area + at, 2);
                at += 2;
                if (!c) break;
                v.text += c;
            }
        } else if (v.type == dsdmKeyUINT32) {
            if (bytes - at < 4) return false;
            std::memcpy(&v.number, area + at, 4);
            at += 4;
        }
        // A key of another type ends the walk: its size is unknown.
        keys.push_back(v);
        // Tested after the key has been added, so the caller still sees its type.
        if (v.type != dsdmKeyCHARPZ && v.type != dsdmKeyUINT32) return false;
    }
    return at == bytes;
}

// Joins the numbers in chain order, so clusters 1, 4 and 5 give "1/4/5". A buffer without a table
// gives an empty text.
std::u16string clusterList(const _dsbmBufferInfo& buffer) {
    std::u16string out;
    const uint32_t n = buffer.ClusterTable ? gsdaRecordCountGet(buffer.ClusterTable) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t c = 0;
        std::memcpy(&c, gsdaRecordPointerGet(buffer.ClusterTable, i), 4);
        out += kr::format(i ? u"/%ld" : u"%ld", c);
    }
    return out;
}

// The caller must make sure that the handle has a current record, as its buffer is used here
// without a test.
void recordPrint(__piciScreenHandle screen, __dsdmDatasetHandle handle) {
    const _dsbmBufferInfo& b = *handle->RecordBuffer;
    const _dsrmPrimaryCluster& p = b.RecordHeader.ClusterSpecificData.Primary;
    uint32_t count = 0;
    std::vector<std::pair<const uint8_t*, __dsdmPackageHeader>> packages;
    // The packages are collected first because their count belongs in the line printed before
    // them. The visitor returns false so that the walk reaches the end, and data - 4 leads back to
    // the header that the walk stepped over.
    packagesWalk(handle, [&](const uint8_t* data) {
        __dsdmPackageHeader h;
        std::memcpy(&h, data - 4, sizeof h);
        packages.emplace_back(data, h);
        ++count;
        return false;
    });
    // The part after "c" is the size of the cluster numbers at 4 bytes each: a record of 3
    // clusters shows c12.
    piciPrintf(screen, u"Record %s has %d pkgs in %d bytes (c%d/k%d/p%d); %s locked, and %s.\n", clusterList(b),
               count, b.BufferDataSize, 4 * p.ClusterCount, p.KeyByteCount, p.PackageByteCount,
               handle->CurrentLockStatus == ReadLocked ? u"read" : u"write",
               b.WriteBackRequired.load() ? u"dirty" : u"clean");
    for (const auto& [data, h] : packages)
        piciPrintf(screen, u"  Package %lx of type %d contains %d bytes\n", address(data), h.PackageType(),
                   h.PackageSize());
}

}  // namespace dsdmcmd
