// Path-index records: locating a container's base record, reading its
// name directory (split over extended records once it grew past the
// limit), adding and removing names, the flags of an entry, and the
// detach and re-attach of a scan's position.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/gs/gsea.h"
#include "platform/text/krfmt.h"
#include "service/cm/cm_internal.h"
#include "service/cm/cmnl.h"

using namespace cm;
using kr::le::get32;
using kr::le::put32;

namespace {

// 69633 bytes. Below this size pathNameAdd makes a full directory larger; from this size on it
// splits it.
constexpr uint32_t kSplitLimit = 0x11001;
// Bytes added at a time, so that not every new name needs a resize. It is also the first size of a
// new extended directory and of a new record list.
constexpr uint32_t kGrowth = 8192;

// As it never returns, the callers can use it as a guard and go on as if the test had passed.
[[noreturn]] void badRecord() { THROW(cmErrorPathRecord); }

// Locates `key`; false when there is no such record.
bool locateKey(Ds& h, std::u16string_view key) {
    // pathRecordCreate refuses such keys, so the answer is a plain "no record" and not an error.
    if (key.size() > kKeyCharacters) return false;
    // A string_view need not end in a null character, and the call below takes a bare pointer.
    const std::u16string k(key);
    bool found = true;
    TRY {
        dsdmRecordLocateByKey(h.get(), 0, k.c_str());
    } CATCH {
        if (!notFound(CATCH_CODE)) {
            // Only a missing record is an answer. Other errors are reported and passed on, so that
            // a failed read is not taken for an absent path.
            assertReport(__FILE__, __LINE__);
            THROW_LAST;
        }
        found = false;
    } END
    return found;
}

// The container id of a located base record's 40 package.
__cmCatalogID containerInfoGet(Ds& h) {
    // The package holds three 32-bit values, as pathRecordCreate writes them: the version at 0,
    // the catalog number at 4 and the record number at 8. An unknown version gets its own error,
    // apart from a damaged record.
    uint8_t* p = recordData(h.get());
    if (!p || dsdmPackageTypeGet(p) != dsdmPackageContainerInfo || dsdmPackageDataSizeGet(p) < 12) badRecord();
    if (get32(p) != kDataVersion) THROW(cmErrorVersion);
    return {get32(p + 4), get32(p + 8)};
}

// Blocks this thread found sound, by the stay in memory of the record
// they lie in and where they lie in it. A record read again has another
// serial, and a block that moved or changed its size is checked again;
// what changes a block in between is this module's own name-list code,
// which keeps it sound. Every lookup parses its folder's blocks several
// times, and the walk over all their entries was most of its cost.
struct CheckedBlock {
    uint64_t serial = 0;
    const void* block = nullptr;
    uint32_t size = 0;
};
// Unused slots hold a null block and so never match, since blockChecked refuses null first. Each
// thread has its own table, so no lock is needed.
thread_local std::array<CheckedBlock, 16> checkedBlocks{};
// Counts on without a reset; the remainder by 16 picks the slot, so the 17th block overwrites the
// first.
thread_local uint32_t checkedNext = 0;

// `checked`: the block is the one checked when it was last parsed (the
// record came back with its stamp unchanged), and the walk over its
// entries is not repeated: a scan reattaches its folder for every name.
uint8_t* blockChecked(__dsdmDatasetHandle h, void* p, bool checked = false) {
    // Tested even when the walk is skipped, because the callers use the result at once.
    if (!p) badRecord();
    if (!checked) {
        const CheckedBlock seen{dsdmRecordLoadSerialGet(h), p, dsdmPackageDataSizeGet(p)};
        const auto same = [&](const CheckedBlock& b) {
            return b.serial == seen.serial && b.block == seen.block && b.size == seen.size;
        };
        if (std::none_of(checkedBlocks.begin(), checkedBlocks.end(), same)) {
            // A block enters the table only after it has passed, so a bad one is walked, and
            // refused, every time.
            if (!__cmNameListCheck(p, seen.size)) badRecord();
            checkedBlocks[checkedNext++ % checkedBlocks.size()] = seen;
        }
    }
    return static_cast<uint8_t*>(p);
}

// Positions the extended handle on record `number` (or the base's own
// directory for 0) and makes its directory the one in use.
void recordUse(__cmDSPathContext& c, uint32_t number) {
    // Record number 0 in the record list stands for the directory in the base record itself. The
    // extended record is released, and pathParse takes the block from the base.
    if (number == 0) {
        c.ext.release();
        c.ExtendedOpenForWrite = false;
        c.nameListInExt = false;
        pathParse(c);
        return;
    }
    // The second handle is made at first need, so a directory that was never split does without
    // it.
    if (!c.ext) c.ext = Ds(dsdmDatasetDup(c.base.get()));
    // Another record is let go before the new one is located, and its write state goes with it. If
    // the wanted record is already held, it is kept together with its lock.
    if (c.ext.holds() && c.extRecord != number) {
        c.ext.release();
        c.ExtendedOpenForWrite = false;
    }
    if (!c.ext.holds()) {
        // The record list named this record, so failing to locate it for whatever reason means the
        // index is damaged.
        bool missing = false;
        TRY {
            dsdmRecordLocateByRecordNumber(c.ext.get(), number);
        } CATCH {
            missing = true;
        } END
        if (missing) badRecord();
        c.extRecord = number;
        c.ExtendedOpenForWrite = false;
    }
    // The address is fetched on each call, even for a record already held, as a resize may have
    // moved the block.
    void* p = dsdmPackageDataPtrGet(c.ext.get());
    if (!p || dsdmPackageTypeGet(p) != dsdmPackageNameIndex) badRecord();
    c.NameList = blockChecked(c.ext.get(), p);
    c.NameListSize = dsdmPackageDataSizeGet(p);
    c.nameListInExt = true;
}

// Compacts the block of package `p` in the record of `h`, gives it 8192
// spare bytes and lays it out again; returns the package's new address.
void* blockGrow(__dsdmDatasetHandle h, void* p) {
    // The compacted form can need more room than the block has now, so the package is enlarged
    // before __cmNameListCompact writes into it.
    const uint32_t needed = __cmNameListCompactSize(p, 1, 2);
    if (needed > dsdmPackageDataSizeGet(p)) p = dsdmPackageResize(h, p, needed);
    // The compacted size plus 8192, so a block that compacts to 20000 bytes becomes 28192. The
    // resize may move it, so pointers in the path context are stale until the caller runs
    // pathParse.
    const uint32_t size = __cmNameListCompact(p, 1, 2) + kGrowth;
    p = dsdmPackageResize(h, p, size);
    __cmNameListLayout(p, size);
    return p;
}

// Zero means that the base's own directory is the only one.
uint32_t recordListCount(const __cmDSPathContext& c) { return c.RecordList ? __cmNameListCountGet(c.RecordList) : 0; }

// Inserts {name, value} into the record list, growing it when needed.
void recordListInsert(__cmDSPathContext& c, std::u16string_view name, uint32_t value, uint8_t flags) {
    // A failed find leaves the place where the name belongs in `index`. A name that is already
    // there means two directories claim the same first name.
    uint32_t index = 0;
    if (__cmNameListFind(c.RecordList, name, nullptr, nullptr, &index)) badRecord();
    if (!__cmNameListRoomFor(c.RecordList, name.size())) {
        blockGrow(c.base.get(), c.RecordList);
        // Growing may move the list and the name list behind it, so both pointers are read again.
        // `index` is a position, not an address, and stays usable.
        pathParse(c);
    }
    __cmNameListInsert(c.RecordList, index, name, value, flags);
}

// Splits the directory in use: its upper third moves to a new extended
// record, which the record list then names.
void split(__cmDSPathContext& c, std::u16string_view leaf) {
    piciPrintf(globals().screen, u"__cmDSPathNameAdd: Spliting PI record on ID: %d, %d - leaf name: %s\n",
               c.containerID.CatalogNumber, c.containerID.RecordNumber, leaf);
    // A number unique to the dataset, written in hex behind the prefix, gives the new record a key
    // of its own.
    const uint32_t unique = dsdmUniqueNumberGet(c.base.get());
    const std::u16string key = std::u16string(kExtendedKeyPrefix) + kr::format(u"%x", unique);
    Ds fresh(dsdmDatasetDup(c.base.get()));
    dsdmRecordNew(fresh.get(), key.c_str());
    void* block = dsdmPackageAdd(fresh.get(), nullptr, dsdmPackageNameIndex, kGrowth);
    __cmNameListInit(block);
    __cmNameListLayout(block, kGrowth);
    const uint32_t fresher = dsdmRecordNumberGet(fresh.get());

    const uint32_t count = __cmNameListCountGet(c.NameList);
    // Integer division comes first: of 100 names, 33 * 2 = 66 stay and the 34 from index 66 on
    // move.
    const uint32_t from = count / 3 * 2;
    // Name and flags are read before the entries are deleted; the record list needs them at the
    // end.
    const std::u16string firstMoved = __cmNameListNameGet(c.NameList, from);
    uint8_t firstFlags = 0;
    __cmNameListValueGet(c.NameList, from, &firstFlags);
    for (uint32_t i = from; i < count; ++i) {
        uint8_t flags = 0;
        const uint32_t value = __cmNameListValueGet(c.NameList, i, &flags);
        const std::u16string name = __cmNameListNameGet(c.NameList, i);
        // The new block starts with 8192 bytes and grows in the same steps. `block` must take the
        // returned address, as the resize may move it.
        if (!__cmNameListRoomFor(block, name.size())) {
            const uint32_t size = dsdmPackageDataSizeGet(block) + kGrowth;
            block = dsdmPackageResize(fresh.get(), block, size);
            __cmNameListLayout(block, size);
        }
        __cmNameListInsert(block, i - from, name, value, flags);
    }
    // Deleting from the top down keeps the lower indexes valid: with 100 names it runs from 99 to
    // 66.
    for (uint32_t i = count; i-- > from;) __cmNameListDelete(c.NameList, i);

    // The block must be resized through the handle of the record it lies in.
    __dsdmDatasetHandle owner = c.nameListInExt ? c.ext.get() : c.base.get();
    void* old = c.NameList;
    const uint32_t needed = __cmNameListCompactSize(old, 400, kGrowth);
    // Same order as in blockGrow: make room for the compacted form, compact, then cut the package
    // to the size returned.
    if (needed > dsdmPackageDataSizeGet(old)) old = dsdmPackageResize(owner, old, needed);
    const uint32_t size = __cmNameListCompact(old, 400, kGrowth);
    old = dsdmPackageResize(owner, old, size);
    __cmNameListLayout(old, size);
    pathParse(c);

    if (!c.RecordList) {
        // The list goes before the name index because pathParse looks for it between the container
        // info and the name index. Only the base's own directory can be in use here, as an
        // extended one is reached through a record list.
        void* list = dsdmPackageAdd(c.base.get(), c.NameList, dsdmPackageExtendedPathIndex, kGrowth);
        __cmNameListInit(list);
        __cmNameListLayout(list, kGrowth);
        pathParse(c);
    }
    if (!c.nameListInExt) {
        // The base record's own directory keeps the lower names: the record
        // list names it by its first name.
        uint8_t flags = 0;
        // On the first split the list thus gets two entries: the base's first name with value 0
        // and, below, the first moved name with the new record's number.
        __cmNameListValueGet(c.NameList, 0, &flags);
        const std::u16string first = __cmNameListNameGet(c.NameList, 0);
        if (!__cmNameListFind(c.RecordList, first, nullptr, nullptr, nullptr)) recordListInsert(c, first, 0, flags);
    }
    recordListInsert(c, firstMoved, fresher, firstFlags);
    // Released before the search, which may locate this same record through the context's extended
    // handle.
    fresh.release();
    // The leaf now belongs to one of the two halves. The search makes that half the directory in
    // use and sets NameIndex to the place where pathNameAdd will insert.
    pathNameFind(c, leaf, nullptr, nullptr, nullptr);
    pathExtWriteLock(c);
}

}  // namespace

namespace cm {

// Resetting the whole context also drops positions, pointers and detach flags, so pathLocate can
// start from a used one.
void pathClose(__cmDSPathContext& c) {
    c.ext.close();
    c.base.close();
    c = __cmDSPathContext{};
}

// Sets the block pointers anew from the records held. It must run after whatever may move a
// package: a resize, an added package or the start of a write. RecordIndex and NameIndex are left
// alone. `unchanged` spares the walk over the entries but not the tests of the package types.
void pathParse(__cmDSPathContext& c, bool unchanged) {
    c.RecordList = nullptr;
    c.RecordListSize = 0;
    uint8_t* p = recordData(c.base.get());
    if (!p || dsdmPackageTypeGet(p) != dsdmPackageContainerInfo) badRecord();
    void* next = dsdmPackageDataPtrGetNext(p);
    if (!next) badRecord();
    // The record list is optional and is there only once the directory has been split.
    if (dsdmPackageTypeGet(next) == dsdmPackageExtendedPathIndex) {
        c.RecordList = blockChecked(c.base.get(), next, unchanged);
        c.RecordListSize = dsdmPackageDataSizeGet(next);
        next = dsdmPackageDataPtrGetNext(next);
        if (!next) badRecord();
    }
    if (dsdmPackageTypeGet(next) != dsdmPackageNameIndex) badRecord();
    // While an extended record is in use its first package is the directory. The base is still
    // parsed above, because the record list lies there.
    if (c.nameListInExt && c.ext.holds()) {
        void* e = dsdmPackageDataPtrGet(c.ext.get());
        if (!e || dsdmPackageTypeGet(e) != dsdmPackageNameIndex) badRecord();
        c.NameList = blockChecked(c.ext.get(), e, unchanged);
        c.NameListSize = dsdmPackageDataSizeGet(e);
        return;
    }
    c.nameListInExt = false;
    c.NameList = blockChecked(c.base.get(), next, unchanged);
    c.NameListSize = dsdmPackageDataSizeGet(next);
}

bool pathLocate(__cmDSPathContext& c, uint32_t catalogNumber, std::u16string_view path, __cmCatalogID* container) {
    pathClose(c);
    c.base = piDup(catalogNumber);
    if (!locateKey(c.base, path)) {
        c.base.close();
        return false;
    }
    // A container may lie in another catalog. The base handle is then replaced by one for that
    // catalog, whose own record is located there; its container info is read only for the checks
    // it makes, and the id stays the one found first.
    __cmCatalogID id = containerInfoGet(c.base);
    if (id.CatalogNumber != catalogNumber) {
        c.base = piDup(id.CatalogNumber);
        if (!locateKey(c.base, u"")) badRecord();
        containerInfoGet(c.base);
    }
    c.CatalogNumber = id.CatalogNumber;
    c.containerID = id;
    pathParse(c);
    if (container) *container = id;
    return true;
}

// Picks the directory that can hold the leaf, then searches it. When the name is missing, the
// result is false, the outputs stay untouched and NameIndex is the place to insert it, which
// pathNameAdd relies on.
bool pathNameFind(__cmDSPathContext& c, std::u16string_view leaf, __cmCatalogID* id, bool* isContainer,
                  bool* isDeleted) {
    if (recordListCount(c) > 0) {
        uint32_t index = 0;
        // Each directory is listed by its first name, so a leaf between two entries belongs to the
        // earlier one. With first names b and m, leaf k gives index 1 and steps back to 0; leaf m
        // is an exact match at 1; leaf a stays at 0.
        if (!__cmNameListFind(c.RecordList, leaf, nullptr, nullptr, &index) && index > 0) --index;
        c.RecordIndex = index;
        recordUse(c, __cmNameListValueGet(c.RecordList, index, nullptr));
    }
    uint32_t value = 0;
    uint8_t flags = 0;
    const bool found = __cmNameListFind(c.NameList, leaf, &value, &flags, &c.NameIndex);
    if (found) {
        // With flag 4 the value is a catalog number and the entry means that catalog's root
        // record; otherwise it is a record number in this catalog.
        if (id) *id = flags & 4 ? __cmCatalogID{value, cmRootRecord} : __cmCatalogID{c.CatalogNumber, value};
        if (isContainer) *isContainer = (flags & 5) != 0;
        if (isDeleted) *isDeleted = (flags & 2) != 0;
    }
    return found;
}

// Must come before the first pathNameNext of a full scan: an earlier find may have left another
// directory in use.
void pathNameRewind(__cmDSPathContext& c) {
    c.RecordIndex = 0;
    c.NameIndex = 0;
    if (recordListCount(c) > 0) recordUse(c, __cmNameListValueGet(c.RecordList, 0, nullptr));
}

bool pathNameNext(__cmDSPathContext& c, std::u16string* name, __cmCatalogID* id, bool* isContainer,
                  bool* isDeleted, bool otherRecords) {
    for (;;) {
        // The current entry is returned and NameIndex moves on by one, so the next call, even
        // after a detach and attach, continues behind it.
        if (c.NameIndex < __cmNameListCountGet(c.NameList)) {
            uint8_t flags = 0;
            const uint32_t value = __cmNameListValueGet(c.NameList, c.NameIndex, &flags);
            if (name) *name = __cmNameListNameGet(c.NameList, c.NameIndex);
            if (id) *id = flags & 4 ? __cmCatalogID{value, cmRootRecord} : __cmCatalogID{c.CatalogNumber, value};
            if (isContainer) *isContainer = (flags & 5) != 0;
            if (isDeleted) *isDeleted = (flags & 2) != 0;
            ++c.NameIndex;
            return true;
        }
        // Without `otherRecords` the scan ends with the directory in use.
        if (!otherRecords || c.RecordIndex + 1 >= recordListCount(c)) return false;
        ++c.RecordIndex;
        recordUse(c, __cmNameListValueGet(c.RecordList, c.RecordIndex, nullptr));
        // The loop tests the count again, so an empty directory is passed over and does not end
        // the scan.
        c.NameIndex = 0;
    }
}

// Drops the extended record and falls back to the base's own directory. The caller has to run
// pathNameFind again before it uses NameIndex, then pathExtWriteLock for the record that the
// search picked.
void pathBaseWriteLock(__cmDSPathContext& c) {
    c.ext.release();
    c.ExtendedOpenForWrite = false;
    c.nameListInExt = false;
    if (!c.base.writeLocked()) dsdmTransactionBegin(TRUE, c.base.get());
    c.BaseOpenForWrite = true;
    pathParse(c);
}

void pathExtWriteLock(__cmDSPathContext& c) {
    // Nothing to do when the directory lies in the base, which has its own lock, or when the
    // record is locked already.
    if (!c.nameListInExt || !c.ext.holds() || c.ext.writeLocked()) return;
    dsdmTransactionBegin(TRUE, c.ext.get());
    c.ExtendedOpenForWrite = true;
    // The blocks may have another address once the transaction has begun. NameIndex is kept, so
    // the entry found before is still the current one.
    pathParse(c);
}

// Works on the entry at NameIndex, so a successful find and a write lock on the record that holds
// it must come first.
void pathEntryFlagsSet(__cmDSPathContext& c, uint8_t flags) { __cmNameListFlagsSet(c.NameList, c.NameIndex, flags); }

void pathEntryValueSet(__cmDSPathContext& c, uint32_t value) { __cmNameListValueSet(c.NameList, c.NameIndex, value); }

// Needs pathNameFind to have run for this leaf with the base already locked: the insertion uses
// the NameIndex and the directory that the search left. In a split directory a name that becomes
// the first of its record also changes the record list.
void pathNameAdd(__cmDSPathContext& c, std::u16string_view leaf, __cmCatalogID id, bool isContainer) {
    CM_ASSERT(c.base.writeLocked());
    pathExtWriteLock(c);
    // `splitting` divides the failures: before it is set the error is thrown to the caller;
    // afterwards records may disagree, and failure mode follows.
    bool splitting = false, failed = false;
    TRY {
        // A split leaves room in both halves, unless the half that takes
        // the name was filled exactly: one growth then gives it room.
        for (int round = 0; round < 3 && !__cmNameListRoomFor(c.NameList, leaf.size()); ++round) {
            // Below 69633 bytes the block grows by 8192 spare bytes; from there on the directory
            // is divided. Either way the loop then tests again whether the leaf fits.
            if (__cmNameListAddSize(c.NameList) < kSplitLimit) {
                blockGrow(c.nameListInExt ? c.ext.get() : c.base.get(), c.NameList);
                pathParse(c);
            } else {
                splitting = true;
                split(c, leaf);
            }
        }
        splitting = true;
        const bool otherCatalog = id.CatalogNumber != c.CatalogNumber;
        const uint8_t flags = otherCatalog ? 4 : isContainer ? 1 : 0;
        __cmNameListInsert(c.NameList, c.NameIndex, leaf, otherCatalog ? id.CatalogNumber : id.RecordNumber, flags);
        if (c.NameIndex == 0 && recordListCount(c) > 0 &&
            !__cmNameListFind(c.RecordList, leaf, nullptr, nullptr, nullptr)) {
            // The old first name, now at index 1, is what the list knows this record by, so it is
            // taken out before the new one goes in. With entries b for 0 and m for 7, adding a
            // gives a for 0 and m for 7. A directory that was empty has no old name to remove.
            if (__cmNameListCountGet(c.NameList) > 1) {
                uint32_t at = 0;
                if (__cmNameListFind(c.RecordList, __cmNameListNameGet(c.NameList, 1), nullptr, nullptr, &at))
                    __cmNameListDelete(c.RecordList, at);
                else
                    badRecord();
            }
            recordListInsert(c, leaf, c.nameListInExt ? c.extRecord : 0, flags);
        }
    } CATCH {
        if (!splitting) THROW_LAST;
        failed = true;
    } END
    if (failed) failureMode(cmErrorFailure, c.CatalogNumber);
}

void pathNameRemove(std::u16string_view path, uint32_t catalogNumber, uint32_t recordNumber) {
    auto [parent, leaf] = splitParent(path);
    __cmDSPathContext c;
    __cmCatalogID container;
    if (!pathLocate(c, catalogNumber, parent, &container)) THROW(cmErrorEntryMissing);
    // Locked before the search, because locking resets the directory in use.
    pathBaseWriteLock(c);
    __cmCatalogID id;
    // The entry must also name the expected record, so a path that now leads to another object is
    // not removed. For the root record the name alone decides.
    if (!pathNameFind(c, leaf, &id, nullptr, nullptr) ||
        (recordNumber != cmRootRecord && !(id == __cmCatalogID{catalogNumber, recordNumber})))
        THROW(cmErrorEntryMissing);
    pathExtWriteLock(c);
    bool failed = false;
    TRY {
        const bool wasFirst = c.NameIndex == 0;
        __cmNameListDelete(c.NameList, c.NameIndex);
        const bool empty = __cmNameListCountGet(c.NameList) == 0;
        bool extDeleted = false;
        if (empty && c.nameListInExt) {
            // An extended record is not kept without names. The base's own directory stays even
            // when empty, since pathParse demands a name index there.
            dsdmRecordDelete(c.ext.get());
            extDeleted = true;
            c.nameListInExt = false;
            c.ExtendedOpenForWrite = false;
            c.NameList = nullptr;
        }
        if (c.RecordList && wasFirst) {
            // The list knows this directory by the name just removed, so that entry has to go.
            uint32_t at = 0, value = 0;
            uint8_t flags = 0;
            if (!__cmNameListFind(c.RecordList, leaf, &value, &flags, &at)) badRecord();
            __cmNameListDelete(c.RecordList, at);
            if (__cmNameListCountGet(c.RecordList) == 0) {
                dsdmPackageDelete(c.base.get(), c.RecordList);
                c.RecordList = nullptr;
            } else if (!extDeleted && !empty) {
                // The directory is listed again under its new first name with the same record
                // number: if m stood for record 7 and p follows it, p now stands for 7.
                recordListInsert(c, __cmNameListNameGet(c.NameList, 0), value, flags);
            }
        }
    } CATCH {
        failed = true;
    } END
    if (failed) failureMode(cmErrorFailure, catalogNumber);
    pathClose(c);
}

// Returns false, with the existing record untouched, when the path already has one.
bool pathRecordCreate(uint32_t catalogNumber, std::u16string_view path, __cmCatalogID id) {
    if (path.size() > kKeyCharacters) throwPath(cmErrorKeyTooLong, path);
    Ds h = piDup(catalogNumber);
    const std::u16string key(path);
    bool created = true;
    TRY {
        dsdmRecordNew(h.get(), key.c_str());
    } CATCH {
        if (CATCH_CODE != dsdmErrorDuplicateKey) THROW_LAST;
        created = false;
    } END
    if (!created) return false;
    // pathParse expects the container info as the first package and the name index behind it, so
    // they are added in that order.
    auto* info = static_cast<uint8_t*>(dsdmPackageAdd(h.get(), nullptr, dsdmPackageContainerInfo, 12));
    put32(info, kDataVersion);
    put32(info + 4, id.CatalogNumber);
    put32(info + 8, id.RecordNumber);
    // Each character of the path takes two bytes off the first directory: 10 characters leave 4000
    // bytes and 986 leave 2048. From 987 on the rest is under 2048, and 4096 is used. The test
    // against 1000 also rules out a subtraction that wrapped.
    const uint32_t fitted = 4020 - 2 * uint32_t(path.size());
    const uint32_t size = path.size() < 1000 && fitted >= 2048 ? fitted : 4096;
    void* block = dsdmPackageAdd(h.get(), nullptr, dsdmPackageNameIndex, size);
    __cmNameListInit(block);
    __cmNameListLayout(block, size);
    h.release();
    return true;
}

bool pathRecordExists(uint32_t catalogNumber, std::u16string_view path) {
    if (path.size() > kKeyCharacters) return false;
    Ds h = piDup(catalogNumber);
    const std::u16string key(path);
    return dsdmRecordKeyExists(h.get(), 0, key.c_str()) != FALSE;
}

// A missing record is not an error. Names in the directory are not looked at here; cmObjectRemove
// makes sure there are none before it calls.
void pathRecordDelete(uint32_t catalogNumber, std::u16string_view path) {
    Ds h = piDup(catalogNumber);
    if (!locateKey(h, path)) return;
    dsdmRecordDelete(h.get());
}

// Lets go of both records between two steps of a scan. The indexes, extRecord and nameListInExt
// stay, so pathAttach can go on at the same entry.
void pathDetach(__cmDSPathContext& c) {
    if (c.ext.holds()) {
        dsdmRecordDetach(c.ext.get(), &c.extDetach, FALSE);
        c.extDetached = true;
    }
    if (c.base.holds()) {
        dsdmRecordDetach(c.base.get(), &c.baseDetach, FALSE);
        c.baseDetached = true;
    }
    // The addresses do not outlive the detach; pathAttach sets them again through pathParse.
    c.RecordList = c.NameList = nullptr;
    c.BaseOpenForWrite = c.ExtendedOpenForWrite = false;
}

bool pathAttach(__cmDSPathContext& c) {
    // Every record the blocks come from is attached again with its stamp
    // checked: they hold what was checked before the detach.
    const bool unchanged = c.baseDetached && (c.extDetached || !c.nameListInExt);
    // A changed stamp or a vanished record is an expected outcome and gives false; other errors
    // are thrown on.
    bool ok = true;
    TRY {
        if (c.baseDetached) dsdmRecordAttach(c.base.get(), &c.baseDetach);
        c.baseDetached = false;
        if (c.extDetached) dsdmRecordAttach(c.ext.get(), &c.extDetach);
        c.extDetached = false;
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code != dsdmErrorStamp && !notFound(code)) THROW_LAST;
        ok = false;
    } END
    if (!ok) {
        // If one of the two records is lost, the other is released as well, as half a position is
        // of no use. The caller has to locate the path again.
        c.base.release();
        c.ext.release();
        c.baseDetached = c.extDetached = false;
        return false;
    }
    if (!c.base.holds()) return false;
    pathParse(c, unchanged);
    return true;
}

// With `update` false the entry's flags are copied to the two pointers; with it true the pointers
// supply the new flags. The result is true only when the entry was rewritten.
bool objectPathFlagsSet(__cmCatalogID id, std::u16string_view objectPath, bool update, bool* isContainer,
                        bool* isDeleted) {
    auto [parent, leaf] = splitParent(objectPath);
    __cmDSPathContext c;
    __cmCatalogID container, found;
    bool cur = false, del = false;
    // The entry must exist and name this very object, otherwise the flags of another object
    // sharing the path would be read or changed.
    if (!pathLocate(c, id.CatalogNumber, parent, &container) || !pathNameFind(c, leaf, &found, &cur, &del) ||
        !(found == id)) {
        attachID(id);
        THROW(cmErrorEntryMissing);
    }
    // An update that would change nothing returns before a write lock is taken.
    if (!update || (cur == *isContainer && del == *isDeleted)) {
        if (!update) {
            *isContainer = cur;
            *isDeleted = del;
        }
        return false;
    }
    pathBaseWriteLock(c);
    // Taking the lock reset the directory in use, so the entry is looked up a second time.
    if (!pathNameFind(c, leaf, &found, nullptr, nullptr)) return false;
    pathExtWriteLock(c);
    // The flags are written as a whole: 1 for a container, 2 for deleted, 3 for both.
    pathEntryFlagsSet(c, uint8_t((*isContainer ? 1 : 0) | (*isDeleted ? 2 : 0)));
    pathClose(c);
    // An object that is now a container needs a path record to hold its names. An existing record
    // is kept, and none is deleted when the object stops being a container.
    if (*isContainer && !pathRecordExists(id.CatalogNumber, objectPath))
        pathRecordCreate(id.CatalogNumber, objectPath, id);
    return true;
}

}  // namespace cm
