// Extendible hash tables: hashing, addressing, locate, insert with split
// and rebuild, delete with merge, scans, and the memory handler.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pis.h"
#include "platform/text/krfmt.h"
#include "service/ds/fj/dsfj.h"
#include "service/gs/gsh_internal.h"

namespace {

// Finds fixed-size entries by extendible hashing: the hash of a key picks a directory cell, and
// the cell names the bucket to search. A full bucket is split, or the whole table is rebuilt with
// twice the keys per bucket; deletes merge buckets and halve the directory again. Buckets are
// reached through the handle's HashHandler, in memory or in a file, and stay pinned from read to
// release. Locate, find and scan leave one bucket pinned in LockedBucket, which keeps the returned
// pointer good until a later call on the table releases it.
std::atomic<uint32_t> hashMask{0xFFFFFFFFu};

constexpr size_t kFilenameMax = 259;

// An entry is the key part followed by the data. An index equal to KeyCount is allowed: in a
// bucket with room it is the free slot an insert fills.
uint8_t* entryAt(__gshHandle h, __gshBucketStruct* b, uint32_t i) {
    return b->StartOfKeys.data() + size_t{i} * __gshEntrySize(h->HashInfo);
}

// Characters of a string key held in an entry, never past the key part.
std::u16string storedString(const __gshHandle h, const uint8_t* entry) {
    // A key part of 8 bytes gives at most 4 characters, with or without a terminating zero.
    size_t chars = h->HashInfo.KeySize / 2, n = 0;
    std::u16string s;
    for (; n < chars; ++n) {
        char16_t c;
        // Copied because an entry may start at an address not aligned for the type; the same holds
        // for the other reads from entries.
        std::memcpy(&c, entry + 2 * n, 2);
        if (c == 0) break;
        s += c;
    }
    return s;
}

// The entry holds the address of the text and not its characters, so the text must stay in place
// and unchanged as long as the key is in the table.
const char16_t* refString(const uint8_t* entry) {
    const char16_t* p;
    std::memcpy(&p, entry, sizeof p);
    return p;
}

// Characters from 0x100 up are compared as they are, as toupper takes only values an unsigned char
// can hold. The hash and equalNoCase both use this function; if they folded differently, equal
// keys could land in different cells.
char16_t upper(char16_t c) { return c < 0x100 ? static_cast<char16_t>(std::toupper(c)) : c; }

bool equalNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

void keyValueAttach(__gshHandle h, const void* key) {
    uint32_t t = h->HashInfo.KeyType;
    if (t == TypeCHARPZ || t == TypeREFSTR || t == TypeREFSTREXACT) {
        gseaAttachText(KRgseaKeyValue, static_cast<const char16_t*>(key));
    } else {
        // Starts at zero so that a key of fewer than 4 bytes leaves no stray bytes in the number.
        // Of a longer key the first 4 bytes are shown.
        uint32_t v = 0;
        std::memcpy(&v, key, h->HashInfo.KeySize < 4 ? h->HashInfo.KeySize : 4);
        gseaAttachText(KRgseaKeyValue, kr::format(u"%u", v));
    }
}

[[noreturn]] void unknownKeyType(uint32_t type) {
    gseaAttachText(KRgseaDatasetText, kr::format(u"unknown key type %d", type));
    THROW(gshErrorInconsistent);
}

bool matches(__gshHandle h, const uint8_t* entry, const void* key) {
    switch (h->HashInfo.KeyType) {
    case TypeCHARPZ: {
        // Compared where it lies: a key index compares every key of a
        // bucket it reads.
        const auto* wanted = static_cast<const char16_t*>(key);
        const size_t chars = h->HashInfo.KeySize / 2;
        for (size_t n = 0; n < chars; ++n) {
            char16_t c;
            std::memcpy(&c, entry + 2 * n, 2);
            if (c != wanted[n]) return false;
            if (c == 0) return true;
        }
        // Reached when the stored key fills its part without a zero. With 4 stored characters
        // "ABCD", a wanted "ABCD" matches and "ABCDE" does not.
        return wanted[chars] == 0;
    }
    case TypeREFSTR:
        return equalNoCase(refString(entry), static_cast<const char16_t*>(key));
    case TypeREFSTREXACT:
        return std::u16string_view(refString(entry)) == static_cast<const char16_t*>(key);
    case TypeUINT32:
        return std::memcmp(entry, key, 4) == 0;
    case TypeUINT64:
        return std::memcmp(entry, key, 8) == 0;
    case TypeVOIDP:
        return std::memcmp(entry, key, h->HashInfo.KeySize) == 0;
    default:
        unknownKeyType(h->HashInfo.KeyType);
    }
}

[[noreturn]] void keyMissing(__gshHandle h, const void* key) {
    keyValueAttach(h, key);
    THROW(gshErrorKeyMissing);
}

void keyStore(__gshHandle h, uint8_t* entry, const void* key) {
    uint32_t size = h->HashInfo.KeySize;
    // Clears what an earlier entry left in the slot, so the bytes after a short string are zero.
    std::memset(entry, 0, size);
    if (h->HashInfo.KeyType == TypeCHARPZ) {
        std::u16string_view s(static_cast<const char16_t*>(key));
        // The terminating zero must fit too: a key size of 8 takes 3 characters, and 4 throw.
        // keyAdd counts the entry only after this call, so the half-made slot is not seen.
        if ((s.size() + 1) * 2 > size) {
            keyValueAttach(h, key);
            gseaAttachText(KRgseaDatasetText, kr::format(u"key longer than the key size %d", size));
            THROW(gshErrorKeyType);
        }
        std::memcpy(entry, s.data(), s.size() * 2);
    } else if (h->HashInfo.KeyType == TypeREFSTR || h->HashInfo.KeyType == TypeREFSTREXACT) {
        // Copies the pointer itself, the form in which refString reads it back.
        std::memcpy(entry, &key, sizeof key);
    } else {
        std::memcpy(entry, key, size);
    }
}

// The key of an entry, in the form the key functions take.
const void* entryKey(__gshHandle h, const uint8_t* entry) {
    const uint32_t t = h->HashInfo.KeyType;
    return t == TypeREFSTR || t == TypeREFSTREXACT ? static_cast<const void*>(refString(entry)) : entry;
}

// A directory cell holds an identifier that the handler understands; for a table in memory it is
// the bucket's address. The bucket comes back pinned, and each read needs one release, or a delete
// of the bucket.
__gshBucketStruct* bucketRead(__gshHandle h, uint32_t cell) {
    return reinterpret_cast<__gshBucketStruct*>(h->HashHandler(h, BucketRead, h->Directory[cell]));
}
void bucketRelease(__gshHandle h, __gshBucketStruct* b) {
    h->HashHandler(h, BucketRelease, reinterpret_cast<uintptr_t>(b));
}
void bucketDirty(__gshHandle h, __gshBucketStruct* b) {
    h->HashHandler(h, BucketDirty, reinterpret_cast<uintptr_t>(b));
}

void lockedRelease(__gshHandle h) {
    if (h->LockedBucket) {
        __gshBucketStruct* b = h->LockedBucket;
        // Cleared before the release, so that a release that throws is not tried a second time.
        h->LockedBucket = nullptr;
        bucketRelease(h, b);
    }
}

// Releases a pinned bucket however the scope ends.
struct Pin {
    __gshHandle h;
    __gshBucketStruct* b;
    ~Pin() {
        if (b) bucketRelease(h, b);
    }
    // Hands the pin on to the caller; the destructor then does nothing.
    __gshBucketStruct* keep() { return std::exchange(b, nullptr); }
};

// The bucket is pinned even when the key is missing, so the caller has to release it either way.
// The cell is kept for a split or merge that may follow.
struct Found {
    __gshBucketStruct* bucket;
    int64_t index;  // -1 when missing
    uint32_t cell;
};

// The index of a number key in the bucket, or -1. Lists and their
// indexes look keys up for every change: a loop of its own, without the
// key type's switch for every entry it passes.
template <class T>
int64_t numberFind(__gshHandle h, const __gshBucketStruct* b, const void* key) {
    T wanted;
    std::memcpy(&wanted, key, sizeof wanted);
    const size_t stride = __gshEntrySize(h->HashInfo);
    const uint8_t* entry = b->StartOfKeys.data();
    // The bucket's lines asked for at once rather than one after another.
    for (size_t at = 0; at < size_t{b->KeyCount} * stride; at += 64) __builtin_prefetch(entry + at);
    for (uint32_t i = 0; i < b->KeyCount; ++i, entry += stride) {
        T held;
        std::memcpy(&held, entry, sizeof held);
        if (held == wanted) return i;
    }
    return -1;
}

// The search covers one bucket, since the address leads to the one place where the key may be.
Found locate(__gshHandle h, const void* key) {
    uint32_t cell = __gshAddressGenerate(__gshHashGenerate(h, key), h->HashInfo.DirectoryDepth);
    __gshBucketStruct* b = bucketRead(h, cell);
    // Guards the comparisons below, one of which can throw on an unknown key type; each return
    // passes the pin on.
    Pin pin{h, b};
    if (h->HashInfo.KeyType == TypeUINT64) return {pin.keep(), numberFind<uint64_t>(h, b, key), cell};
    if (h->HashInfo.KeyType == TypeUINT32) return {pin.keep(), numberFind<uint32_t>(h, b, key), cell};
    for (uint32_t i = 0; i < b->KeyCount; ++i)
        if (matches(h, entryAt(h, b, i), key)) return {pin.keep(), i, cell};
    return {pin.keep(), -1, cell};
}

// The hash of an entry's key. A string key is read only within the key
// part: a table file may hold one without its terminating zero.
uint32_t entryHash(__gshHandle h, const uint8_t* entry) {
    if (h->HashInfo.KeyType == TypeCHARPZ) return __gshHashGenerate(h, storedString(h, entry).c_str());
    return __gshHashGenerate(h, entryKey(h, entry));
}

// `depth` may be the bucket's own, which gives the address shared by the bucket's keys, or the
// directory's, which gives the exact cell.
uint32_t entryAddress(__gshHandle h, const uint8_t* entry, uint32_t depth) {
    return __gshAddressGenerate(entryHash(h, entry), depth);
}

void directoryDouble(__gshHandle h) {
    std::vector<uintptr_t> bigger(h->Directory.size() * 2);
    // One more address bit is added at the low end, so cell i becomes cells 2i and 2i + 1: [A, B]
    // turns into [A, A, B, B]. Buckets and their depths stay as they are.
    for (size_t i = 0; i < h->Directory.size(); ++i) bigger[2 * i] = bigger[2 * i + 1] = h->Directory[i];
    h->Directory = std::move(bigger);
    ++h->HashInfo.DirectoryDepth;
}

// Splits the full bucket `b` of directory cell `cell`.
void split(__gshHandle h, __gshBucketStruct* b, uint32_t cell) {
    uint32_t d = b->BucketDepth;
    // Read before the directory can double, because `cell` is an index into the directory as it is
    // now.
    const uintptr_t id = h->Directory[cell];
    if (d == h->HashInfo.DirectoryDepth) directoryDouble(h);
    // Keys of a bucket agree in their first d address bits, so the first entry stands for the
    // rest. The bucket must hold at least one key, which a full one does.
    uint32_t a = entryAddress(h, entryAt(h, b, 0), d);
    // The new bucket takes the upper half of the cells. With bucket depth 1, directory depth 3 and
    // a = 1, the old bucket has cells 4 to 7; lo starts at 3 and ends at 6, hi at 7, so 6 and 7 go
    // over and 4 and 5 stay.
    uint64_t lo = 2 * uint64_t{a} + 1, hi = lo;
    for (uint32_t level = d + 1; level < h->HashInfo.DirectoryDepth; ++level) lo = 2 * lo, hi = 2 * hi + 1;
    // The cells taken over must be this bucket's; in a damaged file they
    // could be another bucket's, whose keys would be lost.
    for (uint64_t c = lo; c <= hi; ++c)
        if (h->Directory[c] != id)
            __gshInconsistent(kr::format(u"bad bucket depth %d or misplaced key in the bucket of cell %d", d, cell));
    // BucketNew gets the cell number and enters the new bucket there; the loop below copies it to
    // the other cells taken over.
    auto* nb = reinterpret_cast<__gshBucketStruct*>(h->HashHandler(h, BucketNew, lo));
    Pin pin{h, nb};
    ++h->HashInfo.BucketCount;
    for (uint64_t c = lo + 1; c <= hi; ++c) h->Directory[c] = h->Directory[lo];
    b->BucketDepth = nb->BucketDepth = d + 1;
    uint32_t size = __gshEntrySize(h->HashInfo), kept = 0;
    for (uint32_t i = 0; i < b->KeyCount; ++i) {
        uint8_t* e = entryAt(h, b, i);
        // Taken at the full directory depth, to be compared with lo and hi. The entries may go to
        // one side altogether, leaving the other bucket empty and the full one still full; keyAdd
        // then splits again.
        uint32_t addr = entryAddress(h, e, h->HashInfo.DirectoryDepth);
        if (addr >= lo && addr <= hi) {
            std::memcpy(entryAt(h, nb, nb->KeyCount++), e, size);
        } else {
            // Entries that stay close up over those that left, in their old order.
            if (kept != i) std::memmove(entryAt(h, b, kept), e, size);
            ++kept;
        }
    }
    b->KeyCount = kept;
    bucketDirty(h, b);
    bucketDirty(h, nb);
}

// Declared ahead because rebuild fills the new table with keyAdd, which may itself call rebuild.
void keyAdd(__gshHandle h, const void* key, const void* data);

// The table's file name cut at its last "." and followed by ".TMP".
std::u16string tempName(const std::u16string& path) {
    size_t dot = path.rfind(u'.');
    return (dot == std::u16string::npos ? path : path.substr(0, dot)) + u".TMP";
}

void rebuild(__gshHandle h) {
    const __gshHashInfoStruct info = h->HashInfo;
    // KeysPerBucket has 16 bits: 32767 can still be doubled to 65534, while 32768 cannot.
    if (uint32_t{info.KeysPerBucket} * 2 > 0xFFFF) THROW(gshErrorCannotGrow);
    // The limit gshNew sets, checked here before a table or temporary file is made.
    if (uint64_t{__gshEntrySize(info)} * info.KeysPerBucket * 2 + 24 > gshMaxBucketBytes) THROW(gshErrorCannotGrow);
    bool file = !h->Filename.empty();
    bool journal = info.StoreType == StoreTypeJOURNAL;
    std::u16string temp = file ? tempName(h->Filename) : u"";
    // The copy is made beside the old table, which stays whole until the copy is complete. While
    // the copy is filled, its DoublingKeysPerBucket is set, so that it grows by splits and does
    // not start a rebuild of its own.
    __gshHandle n = gshNew(info.KeyType, info.KeySize, info.DataSize, static_cast<uint16_t>(info.KeysPerBucket * 2),
                           file ? StoreTypeFILE : StoreTypeRAM, file ? temp.c_str() : nullptr);
    TRY {
        n->DoublingKeysPerBucket = TRUE;
        std::set<uintptr_t> seen;
        for (uint32_t cell = 0; cell < h->Directory.size(); ++cell) {
            // Several cells may name one bucket. Copying it again would add its keys twice and
            // fail with gshErrorKeyExists.
            if (!seen.insert(h->Directory[cell]).second) continue;
            Pin pin{h, bucketRead(h, cell)};
            for (uint32_t i = 0; i < pin.b->KeyCount; ++i) {
                uint8_t* e = entryAt(h, pin.b, i);
                // A string key may lack its terminating zero in the entry, so it is copied out;
                // other keys are passed where they lie.
                std::u16string text;
                if (info.KeyType == TypeCHARPZ) text = storedString(h, e);
                keyAdd(n, info.KeyType == TypeCHARPZ ? text.c_str() : entryKey(h, e), e + info.KeySize);
            }
        }
        n->DoublingKeysPerBucket = FALSE;
        // The copy goes over the table's own file: it carries the table's
        // own store type although it was written as a plain file.
        n->HashInfo.StoreType = info.StoreType;
    } CATCH {
        uint32_t code = CATCH_CODE;
        if (file) __gshCloseQuietly(n);
        else n->HashHandler(n, FileClose, 0);
        delete n;
        if (file) pifUnlink(temp.c_str());
        // A key twice in the old table: only a damaged file holds that.
        if (code == gshErrorKeyExists) __gshInconsistent(u"a key is held twice in the table");
        THROW_LAST;
    } END
    if (!file) {
        // Frees the old buckets through the old directory, so it has to come before the new
        // directory is moved in. After the move the new buckets belong to `h`, and deleting `n`
        // removes the emptied handle alone.
        h->HashHandler(h, FileClose, 0);
        h->HashInfo = n->HashInfo;
        h->Directory = std::move(n->Directory);
        n->Directory.clear();
        delete n;
    } else {
        TRY {
            gshFree(n);
        } CATCH {
            pifUnlink(temp.c_str());
            THROW_LAST;
        } END
        h->HashHandler(h, FileClose, 0);
        // The table's own file is closed here, and the handle can be used again only after a
        // FileOpen has succeeded.
        TRY {
            if (journal) {
                // Journalled, so that an undo brings the old table back. The
                // old file goes first: the layer copies only onto a free
                // name, and the table may have been created in this same
                // transaction.
                dsfjUnlink(h->Filename.c_str());
                dsfjCopy(temp.c_str(), h->Filename.c_str());
                dsfjUnlink(temp.c_str());
            } else {
                // The temporary file goes only after the copy, as until then it holds the rebuilt
                // table.
                pifCopy(temp.c_str(), h->Filename.c_str());
                pifUnlink(temp.c_str());
            }
            h->HashHandler(h, FileOpen, info.StoreType);
        } CATCH {
            // The handle stays usable when the old file is still there.
            if (h->LRUTable.empty()) {
                TRY {
                    h->HashHandler(h, FileOpen, info.StoreType);
                } CATCH {
                    piciPrintf(nullptr, u"gsh: eating error %08X reopening %s\n", CATCH_CODE, h->Filename.c_str());
                } END
            }
            THROW_LAST;
        } END
        if (h->HashInfo.StoreType != info.StoreType) {
            // The handle goes on with the store type it had before the rebuild, and HeaderStale is
            // set because the value differs from the one just loaded.
            h->HashInfo.StoreType = info.StoreType;
            h->HeaderStale = TRUE;
        }
    }
    // The count belonged to the old layout. With 0 the insert that led here may split again in the
    // table with wider buckets.
    h->SplitRecursionDepth = 0;
}

void keyAdd(__gshHandle h, const void* key, const void* data) {
    // The loop goes round again only after a rebuild, when the key has to be located anew; a split
    // instead goes on through a nested call.
    for (;;) {
        Found f = locate(h, key);
        Pin pin{h, f.bucket};
        __gshHashInfoStruct& info = h->HashInfo;
        // Checked before any growth, so a duplicate key changes nothing in the table.
        if (f.index >= 0) {
            keyValueAttach(h, key);
            THROW(gshErrorKeyExists);
        }
        __gshBucketStruct* b = f.bucket;
        if (b->KeyCount < info.KeysPerBucket) {
            uint8_t* e = entryAt(h, b, b->KeyCount);
            keyStore(h, e, key);
            if (info.DataSize) std::memcpy(e + info.KeySize, data, info.DataSize);  // no data: may be null
            bucketDirty(h, b);
            ++info.TotalKeys;
            ++b->KeyCount;
            return;
        }
        // Limits on the directory depth. With 20 keys per bucket, a table at depth 12 lies between
        // 10 and 14: the first split of an insert is allowed, a second one in the same insert
        // turns into a rebuild. From depth 14 on, or after four nested splits, it is a rebuild at
        // once.
        uint32_t hard = info.KeysPerBucket > 32 ? 16 : 14, soft = info.KeysPerBucket > 32 ? 14 : 10;
        uint32_t depth = info.DirectoryDepth, recursion = h->SplitRecursionDepth;
        if ((recursion <= 3 && depth < hard && (depth < soft || recursion == 0)) || h->DoublingKeysPerBucket) {
            // A table being filled by a rebuild may split past these limits but stops here, so
            // keys whose hashes agree cannot double the directory without end.
            if (depth > hard) THROW(gshErrorCannotGrow);
            ++h->SplitRecursionDepth;
            struct Unwind {
                __gshHandle h;
                ~Unwind() {
                    // A nested insert may have rebuilt the table and set the count to 0; without
                    // the test it would go below zero.
                    if (h->SplitRecursionDepth > 0) --h->SplitRecursionDepth;
                }
            } unwind{h};
            split(h, b, f.cell);
            // Released before the nested call, which locates the bucket again and may rebuild the
            // table, closing it and freeing its buckets.
            bucketRelease(h, pin.keep());
            keyAdd(h, key, data);
            return;
        }
        // The rebuild closes the old table, so no pin on one of its buckets may be left.
        bucketRelease(h, pin.keep());
        // Copied, because `info` refers to the handle's own fields, which the rebuild replaces.
        uint32_t before = info.KeysPerBucket;
        h->DoublingKeysPerBucket = TRUE;
        TRY {
            rebuild(h);
        } CATCH {
            h->DoublingKeysPerBucket = FALSE;
            THROW_LAST;
        } END
        h->DoublingKeysPerBucket = FALSE;
        // Going round with the old bucket size could repeat for ever, so a rebuild without the
        // expected doubling ends in an error.
        if (h->HashInfo.KeysPerBucket != before * 2) {
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
            THROW(gshErrorCannotGrow);
        }
    }
}

// Merges the buddy of a bucket that has one cell into it when their
// entries fit one bucket.
bool mergeCell(__gshHandle h, __gshBucketStruct* b, uint32_t cell) {
    __gshHashInfoStruct& info = h->HashInfo;
    // Buddies differ in the last address bit, the one the latest split added: cells 6 and 7 are a
    // pair. The caller makes sure that the bucket is as deep as the directory and that the
    // directory has more than one cell.
    uint32_t buddyCell = cell ^ 1;
    // A bucket as deep as the directory has one cell; a damaged file could
    // make it its own buddy.
    if (h->Directory[buddyCell] == h->Directory[cell])
        __gshInconsistent(kr::format(u"bad bucket depth in the bucket of cell %d", cell));
    auto* buddy = bucketRead(h, buddyCell);
    // A sum that just fills the bucket still merges. When it does not fit, both buckets are left
    // unchanged.
    if (b->KeyCount + buddy->KeyCount > info.KeysPerBucket) {
        bucketRelease(h, buddy);
        return false;
    }
    // The directory drops the buddy before it is deleted; a cell still naming it would lead to a
    // bucket that is gone.
    h->Directory[buddyCell] = h->Directory[cell];
    std::memcpy(entryAt(h, b, b->KeyCount), buddy->StartOfKeys.data(), size_t{buddy->KeyCount} * __gshEntrySize(info));
    b->KeyCount += buddy->KeyCount;
    --b->BucketDepth;
    --info.BucketCount;
    // The delete ends the pin along with the bucket, so no release follows.
    h->HashHandler(h, BucketDelete, reinterpret_cast<uintptr_t>(buddy));
    bucketDirty(h, b);
    return true;
}

// Halves the directory when every pair of cells shares a bucket.
bool halve(__gshHandle h) {
    if (h->HashInfo.DirectoryDepth == 0) return false;
    // One pair with two different buckets still needs the last address bit, and the directory
    // stays.
    for (size_t k = 0; k < h->Directory.size(); k += 2)
        if (h->Directory[k] != h->Directory[k + 1]) return false;
    std::vector<uintptr_t> half(h->Directory.size() / 2);
    // The reverse of directoryDouble: [A, A, B, B] becomes [A, B].
    for (size_t k = 0; k < half.size(); ++k) half[k] = h->Directory[2 * k];
    h->Directory = std::move(half);
    --h->HashInfo.DirectoryDepth;
    return true;
}

// After a delete: merges the (pinned, then released) bucket with its
// buddy. Each halving makes other buckets as deep as the directory, and
// those may be empty already with nothing left to delete in them, so
// every pair at the new depth is offered a merge too; otherwise a table
// emptied in an unlucky order would keep its grown directory for good.
void merge(__gshHandle h, __gshBucketStruct* b, uint32_t cell) {
    Pin pin{h, b};
    // A bucket less deep than the directory has several cells, and its buddy is not simply the
    // neighbouring cell.
    if (h->HashInfo.DirectoryDepth == 0 || b->BucketDepth != h->HashInfo.DirectoryDepth) return;
    if (!mergeCell(h, b, cell)) return;
    // The merged bucket is released first, as the passes below may read it again or delete it as a
    // buddy.
    bucketRelease(h, pin.keep());
    // Ends at the latest with one cell, since each round takes one from the depth.
    while (halve(h)) {
        for (uint32_t k = 0; k + 1 < h->Directory.size(); k += 2) {
            if (h->Directory[k] == h->Directory[k + 1]) continue;
            Pin p{h, bucketRead(h, k)};
            if (p.b->BucketDepth == h->HashInfo.DirectoryDepth) mergeCell(h, p.b, k);
        }
    }
}

}  // namespace

[[noreturn]] void __gshInconsistent(std::u16string_view text) {
    gseaAttachText(KRgseaDatasetText, text);
    THROW(gshErrorInconsistent);
}

uint32_t gshHashMaskGet() { return hashMask.load(); }
// Applies to hashes made from now on. Keys already stored under another mask may no longer be
// found. A mask of 0 sends each key to cell 0, so a table grows until it throws
// gshErrorCannotGrow.
void gshHashMaskSet(uint32_t mask) { hashMask.store(mask); }

// The hash's lowest `depth` bits in reverse order.
uint32_t __gshAddressGenerate(uint32_t hash, uint32_t depth) {
    // A shift by 32 bits below would be undefined, and a directory of depth 0 has just the one
    // cell.
    if (depth == 0) return 0;
    uint32_t r = hash;
    // Swaps neighbouring bits, then pairs, then groups of four; the byte swap completes the
    // reversal. Hash 6 (binary 110) gives address 1 at depth 2 and 3 at depth 3: a deeper address
    // is the shallower one with a bit added at its end, which doubling and splitting rely on.
    r = (r >> 1 & 0x55555555u) | (r & 0x55555555u) << 1;
    r = (r >> 2 & 0x33333333u) | (r & 0x33333333u) << 2;
    r = (r >> 4 & 0x0F0F0F0Fu) | (r & 0x0F0F0F0Fu) << 4;
    r = __builtin_bswap32(r);
    return depth >= 32 ? r : r >> (32 - depth);
}

uint32_t __gshHashGenerate(__gshHandle h, const void* key) {
    uint32_t crc;
    switch (h->HashInfo.KeyType) {
    case TypeCHARPZ:
    case TypeREFSTREXACT: {
        std::u16string_view s(static_cast<const char16_t*>(key));
        // The terminating zero is left out, so a stored key without one hashes like the string it
        // was added as.
        crc = pickGenCRC32(s.data(), static_cast<uint32_t>(s.size() * 2));
        break;
    }
    case TypeUINT32: crc = pickGenCRC32(key, 4); break;
    case TypeVOIDP: crc = pickGenCRC32(key, h->HashInfo.KeySize); break;
    case TypeUINT64: crc = pickGenCRC32(key, 8); break;
    // Hashes the upper-case form, low byte before high byte, so that keys differing only in case
    // reach the same bucket.
    case TypeREFSTR:
        crc = 0xFFFFFFFFu;
        for (const char16_t* p = static_cast<const char16_t*>(key); *p; ++p) {
            char16_t c = upper(*p);
            crc = __pickCr3tab[(crc ^ (c & 0xFF)) & 0xFF] ^ (crc >> 8);
            crc = __pickCr3tab[(crc ^ (c >> 8)) & 0xFF] ^ (crc >> 8);
        }
        break;
    default:
        THROW(gshErrorKeyType);
    }
    return crc & hashMask.load();
}

__gshHandle gshNew(uint32_t keyType, uint16_t keySize, uint16_t dataSize, uint16_t keysPerBucket,
                   uint32_t storeType, const char16_t* filename) {
    bool file = filename && *filename;
    const bool reference = keyType == TypeREFSTR || keyType == TypeREFSTREXACT;
    // A reference is an address in this process and would mean nothing in a file.
    if (keyType > TypeREFSTREXACT || (reference && file)) THROW(gshErrorKeyType);
    if (reference) keySize = sizeof(const char16_t*);  // the reference is a full address here
    // Indexed by key type, so its order has to follow the type values. The check above keeps the
    // index in range.
    const uint16_t least[] = {2, 4, 1, 8, sizeof(void*), sizeof(void*)};
    if (keySize < least[keyType] || keysPerBucket == 0 || storeType > StoreTypeJOURNAL) THROW(gshErrorKeyType);
    if ((uint64_t{keySize} + dataSize) * keysPerBucket + 24 > gshMaxBucketBytes) {
        gseaAttachText(KRgseaDatasetText, kr::format(u"buckets of more than %u bytes", gshMaxBucketBytes));
        THROW(gshErrorKeyType);
    }
    if (file && std::char_traits<char16_t>::length(filename) > kFilenameMax) {
        gseaAttachText(KRgseaFileName, filename);
        gseaAttachNumber(KRgseaNTError, ENAMETOOLONG);
        THROW(pifErrorCreate);
    }
    auto h = std::make_unique<__gshHandleStruct>();
    __gshHashInfoStruct& info = h->HashInfo;
    info.Checkfield1 = info.Checkfield2 = gshCheckfield;
    info.VersionNumber = gshVersion;
    info.KeySize = keySize;
    info.DataSize = dataSize;
    info.KeysPerBucket = keysPerBucket;
    info.KeyType = keyType;
    // A file name decides: with one, a RAM table becomes a FILE table; without one, the table is
    // RAM whatever was asked for.
    info.StoreType = file ? (storeType == StoreTypeRAM ? StoreTypeFILE : storeType) : StoreTypeRAM;
    // One cell must exist before the first bucket is made, as BucketNew enters the bucket in it.
    h->Directory.assign(1, 0);
    if (file) {
        h->Filename = filename;
        h->HashHandler = __gshFileHandler;
        h->HashHandler(h.get(), FileCreate, 0);
    } else {
        h->HashHandler = __gshMemoryHandler;
    }
    // A table has a bucket from the start, so locate finds one to read even when there are no
    // keys. If making it fails, the handler is closed before the handle is freed.
    TRY {
        auto* b = reinterpret_cast<__gshBucketStruct*>(h->HashHandler(h.get(), BucketNew, 0));
        info.BucketCount = 1;
        bucketRelease(h.get(), b);
    } CATCH {
        h->HashHandler(h.get(), FileClose, 0);
        THROW_LAST;
    } END
    return h.release();
}

__gshHandle gshOpen(const char16_t* filename) {
    if (std::char_traits<char16_t>::length(filename) > kFilenameMax) {
        gseaAttachText(KRgseaFileName, filename);
        gseaAttachNumber(KRgseaNTError, ENAMETOOLONG);
        THROW(pifErrorOpen);
    }
    auto h = std::make_unique<__gshHandleStruct>();
    h->Filename = filename;
    h->HashHandler = __gshFileHandler;
    h->HashHandler(h.get(), FileOpen, StoreTypeFILE);
    return h.release();
}

void gshFlush(__gshHandle h) {
    // Pointers from an earlier locate, find or scan step are no longer good after a flush.
    lockedRelease(h);
    h->HashHandler(h, FileFlush, 0);
}

void gshFree(__gshHandle h) {
    if (!h) return;
    // Frees the handle even when the flush throws, so the caller must not use it again after an
    // error. The table is closed in that case too.
    std::unique_ptr<__gshHandleStruct> owned(h);
    lockedRelease(h);
    TRY {
        h->HashHandler(h, FileFlush, 0);
    } CATCH {
        if (!h->Filename.empty()) __gshCloseQuietly(h);
        else h->HashHandler(h, FileClose, 0);
        THROW_LAST;
    } END
    h->HashHandler(h, FileClose, 0);
}

void gshDelete(const char16_t* filename) { dsfjUnlink(filename); }

void gshKeyAdd(__gshHandle h, const void* key, const void* data) {
    lockedRelease(h);
    keyAdd(h, key, data);
}

void gshKeyDelete(__gshHandle h, const void* key) {
    lockedRelease(h);
    Found f = locate(h, key);
    Pin pin{h, f.bucket};
    if (f.index < 0) keyMissing(h, key);
    __gshBucketStruct* b = f.bucket;
    uint32_t size = __gshEntrySize(h->HashInfo), i = static_cast<uint32_t>(f.index);
    // Closes the gap and keeps the order: with 5 entries and index 1, entries 2 to 4 move down by
    // one. For the last entry nothing is moved.
    std::memmove(entryAt(h, b, i), entryAt(h, b, i + 1), size_t{b->KeyCount - i - 1} * size);
    bucketDirty(h, b);
    --b->KeyCount;
    --h->HashInfo.TotalKeys;
    // merge takes the pin over and releases the bucket itself.
    merge(h, pin.keep(), f.cell);
}

// Returns the entry's data part in place, and throws when the key is missing where gshKeyFind
// returns null. After writing through the pointer, gshKeyDirty has to be called before another
// call on the table lets the bucket go.
void* gshKeyLocate(__gshHandle h, const void* key) {
    lockedRelease(h);
    Found f = locate(h, key);
    Pin pin{h, f.bucket};
    if (f.index < 0) keyMissing(h, key);
    h->LockedBucket = pin.keep();
    return entryAt(h, f.bucket, static_cast<uint32_t>(f.index)) + h->HashInfo.KeySize;
}

void* gshKeyFind(__gshHandle h, const void* key) {
    lockedRelease(h);
    Found f = locate(h, key);
    Pin pin{h, f.bucket};
    if (f.index < 0) return nullptr;
    h->LockedBucket = pin.keep();
    return entryAt(h, f.bucket, static_cast<uint32_t>(f.index)) + h->HashInfo.KeySize;
}

BOOLEAN gshKeyExists(__gshHandle h, const void* key) {
    lockedRelease(h);
    Found f = locate(h, key);
    bucketRelease(h, f.bucket);
    return f.index >= 0 ? TRUE : FALSE;
}

// Marks the bucket of the latest locate, find or scan step; without one there is nothing to mark,
// and it throws.
void gshKeyDirty(__gshHandle h) {
    if (!h->LockedBucket) THROW(gshErrorKeyMissing);
    bucketDirty(h, h->LockedBucket);
}

// The caller frees the scan with gshKeyScanFree, and the table must outlive it.
__gshScanHandle gshKeyScanNew(__gshHandle h) { return new __gshScanHandleStruct{h, 0, 0}; }

void* gshKeyScanNext(__gshScanHandle scan, const void** key) {
    __gshHandle h = scan->HashHandle;
    // The scan shares the one locked bucket with locate and find, so the pointers of the previous
    // step end here. Adding or deleting keys between steps moves entries, and the scan may then
    // miss keys or return them twice.
    lockedRelease(h);
    while (scan->DirectoryIndex < h->Directory.size()) {
        Pin pin{h, bucketRead(h, scan->DirectoryIndex)};
        if (scan->KeyNumber < pin.b->KeyCount) {
            uint8_t* e = entryAt(h, pin.b, scan->KeyNumber++);
            if (key) *key = entryKey(h, e);
            h->LockedBucket = pin.keep();
            return e + h->HashInfo.KeySize;
        }
        uintptr_t current = h->Directory[scan->DirectoryIndex];
        // Cells that share a bucket lie next to each other, so stepping over equal cells visits
        // the bucket once.
        while (scan->DirectoryIndex < h->Directory.size() && h->Directory[scan->DirectoryIndex] == current)
            ++scan->DirectoryIndex;
        scan->KeyNumber = 0;
    }
    return nullptr;
}

void gshKeyScanFree(__gshScanHandle scan) { delete scan; }

void gshPagesNotify(__gshHandle h, gshPageCallback callback, void* user) {
    // In a file table the cells are not known to be addresses, so there is nothing to report.
    if (!h->Filename.empty()) return;
    for (uintptr_t cell : h->Directory) {
        auto* b = reinterpret_cast<const __gshBucketStruct*>(cell);
        uintptr_t first = reinterpret_cast<uintptr_t>(b->StartOfKeys.data());
        // The last byte and not the end, so a bucket ending at a page border does not report the
        // next page. From 0x1FF0 with 32 bytes the last byte is 0x200F, giving pages 1 and 2. A
        // bucket with several cells is reported for each of them.
        uintptr_t last = first + (b->StartOfKeys.empty() ? 0 : b->StartOfKeys.size() - 1);
        for (uintptr_t page = first / 4096; page <= last / 4096; ++page) callback(user, page);
    }
}

// ---- memory handler ----

uintptr_t __gshMemoryHandler(__gshHandle h, __gshOperationEnum operation, uintptr_t argument) {
    // For BucketNew the argument is a cell number and not an address; `b` is not used there.
    auto* b = static_cast<__gshMemBucket*>(reinterpret_cast<__gshBucketStruct*>(argument));
    switch (operation) {
    case BucketNew: {
        auto* n = new __gshMemBucket;
        // A new bucket comes pinned like one that was read, and its maker has to release it.
        n->Pins = 1;
        // Room for the full number of entries is made at once, so pointers into the bucket are not
        // moved by later inserts.
        n->StartOfKeys.assign(size_t{__gshEntrySize(h->HashInfo)} * h->HashInfo.KeysPerBucket, 0);
        h->Directory[argument] = reinterpret_cast<uintptr_t>(static_cast<__gshBucketStruct*>(n));
        return h->Directory[argument];
    }
    case BucketRead:
        ++b->Pins;
        return argument;
    case BucketRelease:
        --b->Pins;
        return argument;
    case BucketDelete:
        delete b;
        return 0;
    case FileClose: {
        // Cells may share a bucket, and the set makes sure it is deleted once. The directory is
        // cleared afterwards, so a second close finds nothing to free.
        std::set<uintptr_t> distinct(h->Directory.begin(), h->Directory.end());
        for (uintptr_t p : distinct)
            delete static_cast<__gshMemBucket*>(reinterpret_cast<__gshBucketStruct*>(p));
        h->Directory.clear();
        return 0;
    }
    // Nothing is left to do in memory for the others, such as a dirty mark or a flush.
    default:
        return argument;
    }
}
