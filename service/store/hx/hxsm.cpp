// The Holdfast store's finds: a walk of the catalog (with the object list's
// newer state) below a system-rooted path as of a view time, each object as
// one find result; at the store's root, the protected systems.
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pis.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/store/hx/hx.h"
#include "service/vm/vmvi.h"

namespace {

// The catalog's "not there" errors, which a find reports as a folder that
// does not exist.
bool notInCatalog(uint32_t code) {
    return code == 0x90302801 || code == 0x9030280C || code == 0x9030280D || code == 0x90322A03;
}

constexpr uint32_t kDirectory = 0x10, kNormal = 0x80;

// One find's state, kept in the handle's StoreInfo from hxsmFindOpen to hxsmFindClose. ScanPath
// and QualHandle are borrowed: hxsmFindFirst reads them again at each restart, so they must
// outlive the find, and nothing here frees them.
struct FindState {
    KRsfStorePath ScanPath = nullptr;  // the caller's
    oqQualHandle QualHandle = nullptr;
    uint32_t ViewTime = cmStampLatest;
    sfFindOptions Options = 0;
    // Null until hxsmFindFirst opens the scan; hxsmFindNext then simply reports the end.
    __vmviScanHandle ScanHandle = nullptr;
    bool SystemScan = false;
};

// StoreInfo is untyped, so the store type is checked before the cast; a handle of another store's
// find throws instead of being read as a FindState.
FindState* stateOf(sfFindHandle find) {
    if (!find || find->StoreType != sfHXFileStore || !find->StoreInfo) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(hxErrorScanPathType);
    }
    return static_cast<FindState*>(find->StoreInfo);
}

template <class... A>
void say(uint32_t level, std::u16string_view format, const A&... args) {
    if (__piciScreenHandle s = hxssScreenGet(); s && piciVolumeLevelGet() >= level) piciPrintf(s, format, args...);
}

// Takes one byte at a time through the table, starting from all ones and inverting at the end. For
// a length of 0 the two cancel out and the result is 0.
uint32_t crc32(const void* bytes, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ __pickCr3tab[(crc ^ p[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

// Whether the folder holds at least one object now.
bool hasContents(__cmCatalogID id) {
    // Both start as null so that the CATCH block releases just what was obtained before the error.
    KRsfStorePath path = nullptr;
    __vmviScanHandle scan = nullptr;
    bool found = false;
    // Continue statuses are stepped over, and the first other status decides: NoMoreObjects means
    // empty, anything else means an object was found. A folder the catalog does not have counts as
    // empty, while other errors go on to the caller.
    TRY {
        path = vmviObjectPathGet(id);
        scan = vmviScanOpen(path, sfGetContainersOnly, nullptr, cmStampLatest);
        vmviScanObjectData* d = nullptr;
        vmviScanStatus status;
        while ((status = vmviScanNext(scan, &d, nullptr)) == vmviScanStatusContinue) {
        }
        found = status != vmviScanStatusNoMoreObjects;
    } CATCH {
        if (scan) vmviScanClose(scan);
        if (path) sfspStorePathFree(path);
        if (!notInCatalog(CATCH_CODE)) THROW_LAST;
        return false;
    } END
    vmviScanClose(scan);
    sfspStorePathFree(path);
    return found;
}

void fileTimeSet(pidtFILETIME& to, const pidtFILETIME& from) { to = from; }

}  // namespace

// Only records the request. The scan is opened by hxsmFindFirst, so a path that is not in the
// catalog is reported there and not here.
sfFindHandle hxsmFindOpen(KRsfStorePath scanPath, oqQualHandle qual, sfFindOptions options, uint32_t viewTime,
                          BOOLEAN* nameOrder, sfPolicySpec spec) {
    if (!scanPath || scanPath->Type != NTSystemRooted) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(hxErrorScanPathType);
    }
    auto s = std::make_unique<FindState>();
    s->ScanPath = scanPath;
    s->QualHandle = qual;
    s->ViewTime = viewTime;
    s->Options = options;
    // NameLength counts the terminator, so 1 is an empty name and means the store's root. Below
    // the root the file properties are always requested, because hxsmFindNext drops objects that
    // have none and are not containers.
    if (scanPath->NameLength > 1 && scanPath->Name[0]) {
        s->Options |= sfGetFileProperties;
    } else {
        // The store's root lists the protected systems: nothing of theirs
        // but the names.
        s->Options &= ~uint32_t(sfGetSecurityInfo | 0x80 | sfGetFileProperties);
        s->SystemScan = true;
    }
    if (nameOrder) *nameOrder = TRUE;
    // The handle comes from pimMalloc but its state from new, so hxsmFindClose must release them
    // with pimFree and delete respectively.
    auto* find = static_cast<sfFindHandle>(pimMalloc(sizeof(sfFindHandleStruct)));
    find->StoreType = sfHXFileStore;
    find->PolicySpec = spec;
    find->StoreInfo = s.release();
    return find;
}

BOOLEAN hxsmFindFirst(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags) {
    FindState* s = stateOf(find);
    // A second call restarts the find. The handle is nulled as it is closed, so that a failing
    // open below leaves no closed scan behind for hxsmFindClose to close again.
    if (s->ScanHandle) vmviScanClose(std::exchange(s->ScanHandle, nullptr));
    // The security checksum needs the descriptor.
    const uint32_t options = (s->Options & 0x80) ? s->Options | sfGetSecurityInfo : s->Options;
    // A new error is thrown once out of the CATCH block: a THROW inside it
    // is an assertion of the error layer.
    bool missing = false;
    TRY {
        s->ScanHandle = vmviScanOpen(s->ScanPath, options, s->QualHandle, s->ViewTime);
    } CATCH {
        if (!notInCatalog(CATCH_CODE)) THROW_LAST;
        say(1, u"hxsmFindFirst: %s is not in the catalog (%x)\n", s->ScanPath->Name, CATCH_CODE);
        missing = true;
    } END
    if (missing) THROW(hxErrorNotInCatalog);
    return hxsmFindNext(find, result, size, used, flags);
}

// Returns FALSE at the end of the scan. TRUE with *used at 0 means that no object was produced yet
// and the caller must call again; this happens only when it passed flags.
BOOLEAN hxsmFindNext(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags) {
    FindState* s = stateOf(find);
    if (used) *used = 0;
    if (!s->ScanHandle) return FALSE;
    vmviScanObjectData* d = nullptr;
    for (;;) {
        const vmviScanStatus status = vmviScanNext(s->ScanHandle, &d, nullptr, flags);
        if (status == vmviScanStatusNoMoreObjects) return FALSE;
        if (status == vmviScanStatusContinue || !d) {
            if (!flags) continue;  // nobody to call again: go on here
            return TRUE;
        }
        // At the root, properties were never requested, so their absence says nothing about a
        // system.
        if (!s->SystemScan && !d->Properties && !d->IsContainer) continue;
        break;
    }
    const uint32_t nameLength = d->Path->NameLength;
    // Tests the find's own options: a descriptor fetched only for the checksum is not copied into
    // the result.
    const bool withSecurity = d->Security && (s->Options & sfGetSecurityInfo);
    // Rounded up to a multiple of 4 so that the descriptor behind the name starts aligned: 61
    // becomes 64, and 64 stays 64.
    uint32_t head = (uint32_t(sfFindResultsSize(uint16_t(nameLength))) + 3) & ~3u;
    const uint32_t needed = head + (withSecurity ? d->SecurityLength : 0);
    // The size needed travels with the error, and the result buffer is still untouched.
    if (size < needed) {
        gseaAttachNumber(KRgseaBytes, needed);
        THROW(hxErrorBufferSize);
    }
    std::memset(result, 0, sfFindResultsHead);
    result->LongName.Type = d->Path->Type;
    result->LongName.NameLength = result->LongName.MaximumLength = nameLength;
    std::memcpy(result->LongName.Name, d->Path->Name, 2u * nameLength);

    const bool directory = d->IsContainer != 0;
    if (s->SystemScan) result->Flags = sfFindRootEntry | sfFindContainer;
    if (const KRsfPropertiesPackage* p = d->Properties) {
        result->Attributes = p->Attributes;
        fileTimeSet(result->LastAccessTime, p->LastAccessedTime);
        fileTimeSet(result->LastWriteTime, p->LastWrittenTime);
        fileTimeSet(result->ChangeTime, p->ChangedTime);
        result->Size = uint64_t(p->DefaultStreamSize);
        // The catalog's IsContainer fills in a missing directory bit: 0x20 on a container becomes
        // 0x30. In the opposite mismatch the stored attributes stay as they are.
        if (((p->Attributes & kDirectory) != 0) != directory) {
            say(1, u"***%s; FILE_ATTRIBUTE_DIRECTORY and ObjectData(IsContainer) mismatch\n", d->Path->Name);
            if (directory) result->Attributes |= kDirectory;
        }
        if (p->StoreInfo & 1) result->Flags |= sfFindStoreInfo;
    } else if (directory) {
        result->Attributes = kDirectory;
    }
    if (directory) result->Flags |= sfFindContainer;
    if (result->Attributes == 0) result->Attributes = kNormal;
    if (d->IsDeleted) result->Flags |= sfFindDeleted;

    if (d->Security) {
        if (s->Options & 0x80) {
            result->SecInfoChecksum = crc32(d->Security, d->SecurityLength);
            result->Flags |= sfFindChecksumValid;
        }
        if (withSecurity) {
            std::memcpy(reinterpret_cast<uint8_t*>(result) + head, d->Security, d->SecurityLength);
            // An offset from the start of the result, which stays valid when the buffer is copied.
            result->SecInfoOfs = uint16_t(head);
            result->Flags |= sfFindSecurityInfo;
        }
    } else if (s->Options & 0x80) {
        // An object without a descriptor gets this fixed value, still flagged as valid.
        result->SecInfoChecksum = 0xFFFFFFFFu;
        result->Flags |= sfFindChecksumValid;
    }
    // The test opens another scan for each folder, so it runs only on request; a protected system
    // is reported as having contents without a look.
    if (s->Options & sfGetContainerStatus) {
        if (s->SystemScan || (directory && hasContents(d->CatalogID))) result->Flags |= sfFindHasContents;
    }
    if (used) *used = needed;
    return TRUE;
}

void hxsmFindDetach(sfFindHandle find) {
    FindState* s = stateOf(find);
    if (s->ScanHandle) vmviScanDetach(s->ScanHandle);
}

// Ends the scan, the state and the handle together; the path and the qualifier remain the
// caller's.
void hxsmFindClose(sfFindHandle find) {
    FindState* s = stateOf(find);
    if (s->ScanHandle) vmviScanClose(s->ScanHandle);
    delete s;
    pimFree(find);
}
