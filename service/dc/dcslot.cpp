// Cache slots: the slot records of "CacheSlt", their files below the cache
// path, owners, types, statuses and the paths of slot files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/dc/dc_internal.h"

using namespace dc;
using kr::le::get32;
using kr::le::get64;
using kr::le::put32;
using kr::le::put64;

namespace dc {

// Ties each cache slot number to a dataset record and to a file named by folder, index and FileID.
// Reads and changes of status, type and owner pass through withSlot, which locks the record on a
// pooled handle, lets a callback work on its package through slotRead and slotWrite, and releases
// it. Allocation, purge and the time setter share CacheDSHandle instead and so hold
// CacheDataMutex. Files are unlinked by slotFilesDelete after the record has been changed.
// folderOf and fileOf build the paths that dcCacheSlotFromPath turns back into slot numbers.
bool slotTake(__dsdmDatasetHandle h, Slot* out) {
    auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
    const bool whole = p && dsdmPackageDataSizeGet(p) >= kPackageSize;
    if (whole) *out = slotRead(p);
    dsdmRecordRelease(h);
    return whole;
}

// Decodes the little-endian package by fixed offsets and checks nothing, so the caller must have
// made sure that p holds at least kPackageSize bytes. The offsets must stay the same as in
// slotWrite.
Slot slotRead(const uint8_t* p) {
    Slot s;
    s.RecordVersion = get32(p);
    s.LastModified = get32(p + 4);
    s.Size = get64(p + 8);
    s.IntegrityNumber = get32(p + 16);
    s.CatalogID = {get32(p + 20), get32(p + 24)};
    s.SlotType = get32(p + 32);
    s.Status = get32(p + 40);
    s.FileID = get32(p + 44);
    return s;
}

void slotWrite(uint8_t* p, const Slot& s) {
    // The fields leave gaps at offsets 28 and 36. Clearing the package first makes these bytes
    // zero instead of whatever the buffer held before.
    std::memset(p, 0, kPackageSize);
    put32(p, s.RecordVersion);
    put32(p + 4, s.LastModified);
    put64(p + 8, s.Size);
    put32(p + 16, s.IntegrityNumber);
    put32(p + 20, s.CatalogID.CatalogNumber);
    put32(p + 24, s.CatalogID.RecordNumber);
    put32(p + 32, s.SlotType);
    put32(p + 40, s.Status);
    put32(p + 44, s.FileID);
}

std::string cacheRootOs() { return kr::fs::toOs(globals().CacheRoot); }

// Consecutive slots share a folder: with 1000 files per folder, slot 2345 lies in folder "2".
std::string folderOf(__dcCacheSlot slot) { return std::to_string(slot / globals().FilesPerCacheDir); }

// The path is relative to the cache root and in the Linux form. With 1000 files per folder, slot
// 2345 and FileID 7 give "2/345.7", so a slot that gets a new FileID also gets a new file name.
std::string fileOf(__dcCacheSlot slot, uint32_t fileID) {
    return folderOf(slot) + "/" + std::to_string(slot % globals().FilesPerCacheDir) + "." + std::to_string(fileID);
}

void folderMake(uint32_t folder) {
    const std::string path = cacheRootOs() + "/" + std::to_string(folder);
    // A folder that already exists is as good as a new one. Any other failure is thrown with the
    // path and errno attached.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        gseaAttachText(KRgseaPathName, kr::fromOs(path));
        gseaAttachNumber(KRgseaNTError, uint32_t(errno));
        THROW(0x90000822);
    }
}

namespace {

// A decimal number of the whole text, without overflow.
template <class Char>
bool decimal(std::basic_string_view<Char> text, uint64_t limit, uint64_t* out) {
    // Ten digits are enough for any 32-bit number, and the largest such text, 9999999999, still
    // fits in 64 bits, so the sum below can't wrap before it is compared with the limit. Leading
    // zeros are accepted.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (Char c : text) {
        if (c < Char('0') || c > Char('9')) return false;
        v = v * 10 + uint64_t(c - Char('0'));
    }
    if (v > limit) return false;
    *out = v;
    return true;
}

// The current files of the folder's slot records, as (slot number in the
// folder, FileID), sorted. The caller holds no record of the dataset locked.
std::vector<std::pair<uint32_t, uint32_t>> folderLiveFiles(uint32_t folder) {
    // The walk starts behind the last record of the folder before. With 1000 files per folder,
    // folder 2 has first 2000 and starts from 1999; folder 0 starts from 0, as there is no number
    // before it.
    const uint32_t perFolder = globals().FilesPerCacheDir, first = folder * perFolder;
    std::vector<std::pair<uint32_t, uint32_t>> live;
    PooledHandle h;
    uint32_t last = first == 0 ? 0 : first - 1;
    while (dsdmRecordLocateNextByRecordNumber(h.get(), last)) {
        last = dsdmRecordNumberGet(h.get());
        auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h.get()));
        // Record 2345 gives 345 and belongs to folder 2; record 3000 gives 1000, which is not
        // below 1000, and ends the walk.
        const bool inFolder = last - first < perFolder;
        if (inFolder && p && dsdmPackageDataSizeGet(p) >= kPackageSize)
            live.emplace_back(last - first, slotRead(p).FileID);
        // The record is released before the loop is left, so that the handle doesn't keep the next
        // folder's record locked.
        dsdmRecordRelease(h.get());
        if (!inFolder) break;
    }
    return live;
}

// The files of the folder that no slot record names: what an earlier run
// left. A slot's current file is not kept, so that what stays in memory for
// the run is the earlier runs' remains, not an entry per cached file.
std::vector<std::pair<uint32_t, uint32_t>> folderLeftovers(uint32_t folder) {
    std::vector<std::pair<uint32_t, uint32_t>> files;
    DIR* dir = opendir((cacheRootOs() + "/" + std::to_string(folder)).c_str());
    // A folder that can't be opened counts as having no leftovers, and slotFilesDelete remembers
    // that empty answer for the folder.
    if (!dir) return files;
    while (dirent* e = readdir(dir)) {
        uint32_t index = 0, fileID = 0;
        // Names that don't parse as a slot file are left out, which covers "." and ".." and keeps
        // foreign files from being deleted.
        if (slotFileNameParse(e->d_name, &index, &fileID)) files.emplace_back(index, fileID);
    }
    closedir(dir);
    if (files.empty()) return files;
    // The records are read after the directory. In the opposite order, a file made for a new slot
    // between the two steps would be in the listing but not in live, and would be taken for a
    // leftover.
    const auto live = folderLiveFiles(folder);
    std::erase_if(files, [&](const auto& f) { return std::binary_search(live.begin(), live.end(), f); });
    files.shrink_to_fit();
    return files;
}

}  // namespace

// Splits a name such as "345.7" into index 345 and FileID 7. The index must be below
// FilesPerCacheDir, and a second dot fails as a non-digit. The outputs are written only when both
// parts are valid.
bool slotFileNameParse(std::string_view name, uint32_t* index, uint32_t* fileID) {
    const std::size_t dot = name.find('.');
    uint64_t i = 0, id = 0;
    if (dot == std::string_view::npos || !decimal(name.substr(0, dot), globals().FilesPerCacheDir - 1ull, &i) ||
        !decimal(name.substr(dot + 1), 0xFFFFFFFF, &id))
        return false;
    *index = uint32_t(i);
    *fileID = uint32_t(id);
    return true;
}

bool slotFolderName(std::string_view name) {
    uint64_t folder = 0;
    return decimal(name, 0xFFFFFFFF, &folder);
}

// Unlinks the given file, if there is one, and the slot's leftovers. The first call for a folder
// may walk the slot dataset through folderLeftovers, so the caller must hold no slot record
// locked.
void slotFilesDelete(__dcCacheSlot slot, std::optional<uint32_t> fileID) {
    Globals& g = globals();
    const uint32_t folder = slot / g.FilesPerCacheDir, index = slot % g.FilesPerCacheDir;
    std::vector<uint32_t> ids;
    if (fileID) ids.push_back(*fileID);
    {
        // The lock covers the scan as well, so a folder is listed once even if two threads ask for
        // it together.
        std::lock_guard lock(g.LeftoverMutex);
        auto it = g.Leftovers.find(folder);
        if (it == g.Leftovers.end()) it = g.Leftovers.emplace(folder, folderLeftovers(folder)).first;
        std::erase_if(it->second, [&](const std::pair<uint32_t, uint32_t>& f) {
            if (f.first != index) return false;
            // The given file may also be among the leftovers, because its record no longer names
            // it by now. With leftovers 3 and 7 and FileID 7, ids becomes 7, 3 and not 7, 7, 3.
            if (!fileID || f.second != *fileID) ids.push_back(f.second);
            return true;
        });
    }
    // The files are unlinked outside the lock. A failure is ignored, since a slot may have no file
    // yet.
    for (uint32_t id : ids) ::unlink((cacheRootOs() + "/" + fileOf(slot, id)).c_str());
}

// Reuses the handle returned last, or opens a new one when the pool is empty. The open happens
// after the mutex is released, so other threads can use the pool meanwhile.
PooledHandle::PooledHandle() {
    Globals& g = globals();
    {
        std::lock_guard lock(g.PoolMutex);
        if (!g.Pool.empty()) {
            h_ = g.Pool.back();
            g.Pool.pop_back();
            return;
        }
    }
    if (piciVolumeLevelGet() > 0) piciPrintf(g.DebugScreen, u"__dcOpen: open new dataset handle\n");
    h_ = dsdmDatasetOpen(dcSlotDataset, FALSE, 512);
}

PooledHandle::~PooledHandle() {
    if (!h_) return;
    // A record still locked, for example after an exception, is released before the handle goes
    // back, so the next user starts without one.
    if (h_->RecordBuffer) dsdmRecordRelease(h_);
    Globals& g = globals();
    std::lock_guard lock(g.PoolMutex);
    g.Pool.push_back(h_);
}

}  // namespace dc

namespace {

uint32_t now() { return uint32_t(pidtTimeGet(nullptr)); }

// Runs `f` on the slot's package: read-locked, or write-locked in a
// transaction when `write`.
template <class F>
void withSlot(__dsdmDatasetHandle h, __dcCacheSlot slot, bool write, F f) {
    dsdmRecordLocateByRecordNumber(h, slot);
    TRY {
        auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
        if (!p || dsdmPackageTypeGet(p) != dmPackageCacheSlot || dsdmPackageDataSizeGet(p) < kPackageSize) {
            gseaAttachNumber(KRgseaSlotNumber, slot);
            THROW(dsdmErrorNoRecord);
        }
        if (write) {
            dsdmTransactionBegin(TRUE, h);
            // The pointer is fetched again once the transaction has begun, so that f doesn't write
            // through one obtained before it.
            p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
        }
        f(p);
    } CATCH {
        if (h->RecordBuffer) dsdmRecordRelease(h);
        THROW_LAST;
    } END
    dsdmRecordRelease(h);
}

// Takes its own handle from the pool, so callers need no CacheDataMutex and don't disturb the
// current record of CacheDSHandle.
template <class F>
void withSlot(__dcCacheSlot slot, bool write, F f) {
    PooledHandle h;
    withSlot(h.get(), slot, write, f);
}

// Returns a copy whose record is already released. Another thread may change the slot right
// afterwards, so a decision that leads to a write has to be checked again under the write lock.
Slot slotGet(__dcCacheSlot slot) {
    Slot s;
    withSlot(slot, false, [&](uint8_t* p) { s = slotRead(p); });
    return s;
}

bool isNull(__cmCatalogID id) { return id == __cmCatalogID{}; }

}  // namespace

const char16_t* dcSlotTypeName(uint32_t type) {
    static const char16_t* const kNames[] = {u"Unknown", u"Protection", u"Restore", u"Compaction"};
    return type < 4 ? kNames[type] : u"Unknown";
}

const char16_t* dcSlotStatusName(uint32_t status) {
    static const char16_t* const kNames[] = {u"Unknown", u"Not Safe", u"Pending offsite", u"Grouped Pending offsite",
                                             u"Safe",    u"Deleted",  u"Invalid"};
    return status < 7 ? kNames[status] : u"Unknown";
}

// Creates the record first, as its number is the slot and decides folder and file name. The record
// is released before slotFilesDelete, which may walk the dataset, removes files that an earlier
// run left under the same slot number. The slot enters the statistics with size 0.
__dcCacheSlot dcCacheSlotAllocate(dcCacheSlotType type, uint32_t catalogNumber, uint32_t recordNumber,
                                  dcCacheSlotStatus status) {
    Globals& g = globals();
    // The shared handle has one current record, so the mutex must be held from the creation of the
    // record until its release.
    std::lock_guard lock(g.CacheDataMutex);
    __dsdmDatasetHandle h = g.CacheDSHandle;
    __dcCacheSlot slot = 0;
    TRY {
        dsdmRecordNew(h);
        slot = dsdmRecordNumberGet(h);
        Slot s;
        s.LastModified = now();
        s.IntegrityNumber = g.CurrentCacheIntegrityNumber;
        s.CatalogID = {catalogNumber, recordNumber};
        s.SlotType = type;
        s.Status = status;
        s.FileID = g.NextFileID++;
        slotWrite(static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dmPackageCacheSlot, kPackageSize)), s);
        dsdmRecordRelease(h);
        uint32_t reference = 0xFFFFFFFF;
        g.CacheAgeReference.compare_exchange_strong(reference, s.LastModified);
        const uint32_t folder = slot / g.FilesPerCacheDir;
        if (folder > g.LastCreatedPath) {
            folderMake(folder);
            if (piciVolumeLevelGet() > 1)
                piciPrintf(g.DebugScreen, u"dcCacheSlotPathGet: Created directory %s\n",
                           kr::fromOs(cacheRootOs() + "/" + std::to_string(folder)));
            // LastCreatedPath is the highest folder made so far, and folders up to it are taken as
            // present. It moves only after folderMake has returned, so a failed folder is tried
            // again by the next allocation in it.
            g.LastCreatedPath = folder;
        }
        slotFilesDelete(slot, std::nullopt);
        statsAdd(type, status, 0);
    } CATCH {
        if (piciVolumeLevelGet() > 0)
            piciPrintf(g.DebugScreen, u"dcCacheSlotAllocate: error adding new record %x\n", slot);
        if (h->RecordBuffer) dsdmRecordRelease(h);
        THROW_LAST;
    } END
    return slot;
}

void dcCacheSlotPurge(__dcCacheSlot slot, __cmCatalogID owner) {
    Globals& g = globals();
    std::lock_guard lock(g.CacheDataMutex);
    __dsdmDatasetHandle h = g.CacheDSHandle;
    TRY {
        dsdmRecordLocateByRecordNumber(h, slot);
        const auto* p = static_cast<const uint8_t*>(dsdmPackageDataPtrGet(h));
        if (!p || dsdmPackageDataSizeGet(const_cast<uint8_t*>(p)) < kPackageSize) THROW(dsdmErrorNoRecord);
        const Slot s = slotRead(p);
        if (!(s.CatalogID == owner)) {
            // A slot that now belongs to another owner is left alone and no error is raised, so a
            // stale slot number can't delete someone else's data.
            dsdmRecordRelease(h);
        } else {
            // The record goes first. From here on only the copy s is used for the file name and
            // the statistics, not the package pointer.
            dsdmRecordDelete(h);
            slotFilesDelete(slot, s.FileID);
            statsRemove(s.SlotType, s.Status, s.Size);
            if (piciVolumeLevelGet() > 1)
                piciPrintf(g.DebugScreen, u"Purged cache slot %x, %s\n", slot,
                           kr::fromOs(cacheRootOs() + "/" + fileOf(slot, s.FileID)));
        }
    } CATCH {
        piciPrintf(g.DebugScreen, u"Error purging cache slot %x\n", slot);
        if (h->RecordBuffer) dsdmRecordRelease(h);
        THROW_LAST;
    } END
}

// Empties a slot by giving it a new FileID and deleting the old file, not by truncating it.
// Whoever still has the old file open keeps its contents, since unlink removes only the name.
void dcCacheSlotContentsPurge(__dcCacheSlot slot) {
    TRY {
        uint32_t old = 0;
        withSlot(slot, true, [&](uint8_t* p) {
            Slot s = slotRead(p);
            // The old FileID is read under the write lock, so two purges at once each get a
            // different one to delete.
            old = s.FileID;
            s.LastModified = now();
            s.Size = 0;
            s.FileID = globals().NextFileID++;
            slotWrite(p, s);
        });
        slotFilesDelete(slot, old);
    } CATCH {
        piciPrintf(globals().DebugScreen, u"Error purging cache contents %x\n", slot);
        THROW_LAST;
    } END
}

BOOLEAN dcCacheSlotValidate(__dcCacheSlot slot, __cmCatalogID owner) {
    const Slot s = slotGet(slot);
    // A null owner means that the caller doesn't ask about ownership.
    if (!isNull(owner) && !(owner == s.CatalogID)) return FALSE;
    struct stat st {};
    const std::string file = cacheRootOs() + "/" + fileOf(slot, s.FileID);
    // lstat doesn't follow links, so a symbolic link in place of the file fails the check, as does
    // a directory or a missing file.
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? TRUE : FALSE;
}

// Moves the slot from one statistics group to another while its record is locked. Going from Not
// Safe with 500 bytes to Safe with size 800 takes 500 from the first and adds 800 to the second;
// dcSizeKeep would carry the 500 over.
void dcCacheSlotStatusSet(__dcCacheSlot slot, dcCacheSlotStatus status, uint64_t size) {
    withSlot(slot, true, [&](uint8_t* p) {
        Slot s = slotRead(p);
        statsRemove(s.SlotType, s.Status, s.Size);
        s.Status = status;
        if (size != dcSizeKeep) s.Size = size;
        s.LastModified = now();
        slotWrite(p, s);
        statsAdd(s.SlotType, s.Status, s.Size);
    });
}

dcCacheSlotStatus dcCacheSlotStatusGet(__dcCacheSlot slot, BOOLEAN safeIfCurrent) {
    const Slot s = slotGet(slot);
    // Allocation stamps a slot with the current integrity number. With safeIfCurrent, such a slot
    // is reported as safe whatever its stored status.
    if (safeIfCurrent && s.IntegrityNumber == globals().CurrentCacheIntegrityNumber) return dcStatusSafe;
    return dcCacheSlotStatus(s.Status);
}

void dcCacheSlotTypeSet(__dcCacheSlot slot, dcCacheSlotType type, uint64_t size) {
    withSlot(slot, true, [&](uint8_t* p) {
        Slot s = slotRead(p);
        // The old values must be taken out before s is changed, or the wrong type and size would
        // be subtracted.
        statsRemove(s.SlotType, s.Status, s.Size);
        s.SlotType = type;
        if (size != dcSizeKeep) s.Size = size;
        s.LastModified = now();
        slotWrite(p, s);
        statsAdd(s.SlotType, s.Status, s.Size);
    });
}

dcCacheSlotType dcCacheSlotTypeGet(__dcCacheSlot slot) { return dcCacheSlotType(slotGet(slot).SlotType); }

// Answers FALSE for the three errors listed below and leaves owner untouched then; other errors
// reach the caller.
BOOLEAN dcCacheSlotOwnerGet(__dcCacheSlot slot, __cmCatalogID* owner) {
    BOOLEAN found = TRUE;
    TRY {
        const __cmCatalogID id = slotGet(slot).CatalogID;
        if (owner) *owner = id;
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord && CATCH_CODE != dsdmErrorFreeCluster && CATCH_CODE != dsdmErrorSecondary)
            THROW_LAST;
        found = FALSE;
    } END
    return found;
}

void dcCacheSlotModTimeSet(__dcCacheSlot slot, uint32_t time) {
    Globals& g = globals();
    // This setter works on the shared handle, so it needs the mutex that the pooled variant of
    // withSlot does without.
    std::lock_guard lock(g.CacheDataMutex);
    TRY {
        withSlot(g.CacheDSHandle, slot, true, [&](uint8_t* p) {
            Slot s = slotRead(p);
            s.LastModified = time;
            slotWrite(p, s);
        });
    } CATCH {
        gseaErrorStringPrint(u"dcCacheSlotModTimeSet", CATCH_CODE, nullptr, g.DebugScreen);
        THROW_LAST;
    } END
}

void dcCatalogIDAssign(__dcCacheSlot slot, uint32_t catalogNumber, uint32_t recordNumber, BOOLEAN reassign,
                       uint32_t* fileID) {
    TRY {
        const __cmCatalogID id{catalogNumber, recordNumber};
        // The owner a new slot was allocated with is the usual case: a read
        // tells it without a write transaction (and its wait for a commit).
        const Slot current = slotGet(slot);
        if (current.CatalogID == id) {
            if (fileID) *fileID = current.FileID;
        } else {
            withSlot(slot, true, [&](uint8_t* p) {
                Slot s = slotRead(p);
                // The owner is checked again under the write lock, as it may have changed since
                // the read. A slot without an owner can be taken freely; one with another owner
                // needs reassign.
                if (!isNull(s.CatalogID) && !(s.CatalogID == id) && !reassign) {
                    gseaAttachNumber(KRgseaSlotNumber, slot);
                    THROW(dcErrorOwner);
                }
                s.CatalogID = id;
                slotWrite(p, s);
                if (fileID) *fileID = s.FileID;
            });
        }
    } CATCH {
        gseaErrorStringPrint(u"dcCatalogIDAssign", CATCH_CODE, nullptr, globals().DebugScreen);
        THROW_LAST;
    } END
}

// A caller that passes the FileID saves the record read. The file is looked up only when missing
// is given, and the path is returned even if there is no file. The caller frees it with
// sfspStorePathFree.
KRsfStorePath dcCacheSlotStorePathGet(__dcCacheSlot slot, BOOLEAN* missing, const uint32_t* fileID) {
    const uint32_t id = fileID ? *fileID : slotGet(slot).FileID;
    const std::string relative = fileOf(slot, id);
    if (missing) {
        struct stat st {};
        *missing = ::lstat((cacheRootOs() + "/" + relative).c_str(), &st) == 0 ? FALSE : TRUE;
    }
    const Globals& g = globals();
    const std::u16string text = g.CacheRoot + u"\\" + kr::fromOs(folderOf(slot)) + u"\\" +
                                kr::fromOs(std::to_string(slot % g.FilesPerCacheDir) + "." + std::to_string(id));
    return sfspStorePathCreate(NTVolumeRooted, text.c_str(), nullptr, nullptr);
}

// Works out the slot from the text alone: below the root, "2\345.7" gives 2 * 1000 + 345 = 2345
// with 1000 files per folder. The FileID must be a valid number but isn't compared with the slot's
// record.
__dcCacheSlot dcCacheSlotFromPath(const KRsfStorePathStruct* path) {
    const Globals& g = globals();
    const std::u16string_view text(path ? path->Name : u"");
    auto refuse = [&]() {
        gseaAttachText(KRgseaPathName, text);
        THROW(dcErrorNotCachePath);
    };
    const std::u16string& root = g.CacheRoot;
    // The backslash after the root is required so that a sibling folder whose name merely begins
    // like the root isn't accepted.
    if (root.empty() || text.size() <= root.size() + 1 || text.compare(0, root.size(), root) != 0 ||
        text[root.size()] != u'\\')
        refuse();
    const std::u16string_view rest = text.substr(root.size() + 1);
    const std::size_t slash = rest.find(u'\\');
    if (slash == std::u16string_view::npos) refuse();
    const std::u16string_view folder = rest.substr(0, slash), file = rest.substr(slash + 1);
    const std::size_t dot = file.find(u'.');
    uint64_t d = 0, f = 0, id = 0;
    if (dot == std::u16string_view::npos || !decimal(folder, 0xFFFFFFFF, &d) ||
        !decimal(file.substr(0, dot), g.FilesPerCacheDir - 1ull, &f) || !decimal(file.substr(dot + 1), 0xFFFFFFFF, &id))
        refuse();
    // Computed in 64 bits because a valid folder number can still lead too far: folder 4294968
    // with 1000 files gives 4294968000, which is above the 32-bit limit and is refused.
    const uint64_t slot = d * g.FilesPerCacheDir + f;
    if (slot > 0xFFFFFFFFull) refuse();
    return __dcCacheSlot(slot);
}

std::u16string dcCachePathGet() { return globals().CacheRoot; }

// Reports failure through -1 and errno instead of an exception. Any error in reading the slot
// becomes ENOENT. The caller owns the descriptor and closes it.
int dcCacheSlotFileOpen(__dcCacheSlot slot, int flags) {
    uint32_t fileID = 0;
    TRY {
        fileID = slotGet(slot).FileID;
    } CATCH {
        errno = ENOENT;
        return -1;
    } END
    const kr::fs::OpenResult r =
        kr::fs::openBeneath(globals().CacheRoot, kr::fromOs(fileOf(slot, fileID)), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!r) errno = r.error;
    return r.fd;
}
