// The file handler of the hash tables: the header, buckets and directory
// of a table file in explicit little-endian form, and a 16-slot bucket
// cache with least-recently-used eviction and a free list of buckets.
// A journal table's file is read and written through the record
// database's file layer, a flush's writes as one write group.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pici.h"
#include "base/pi/pif.h"
#include "platform/text/krfmt.h"
#include "service/ds/fj/dsfj.h"
#include "service/gs/gsh_internal.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void headerEncode(const __gshHashInfoStruct& h, uint8_t* p) {
    put32(p + 0, h.Checkfield1);
    put32(p + 4, h.VersionNumber);
    put16(p + 8, h.KeySize);
    put16(p + 10, h.DataSize);
    put16(p + 12, h.KeysPerBucket);
    put16(p + 14, h.DirectoryDepth);
    put32(p + 16, h.BucketCount);
    put32(p + 20, h.TotalKeys);
    put32(p + 24, h.NextFreeBucket);
    put32(p + 28, h.LastUsedBucket);
    put32(p + 32, h.DirectoryOffset);
    put32(p + 36, h.KeyType);
    put32(p + 40, h.StoreType);
    put32(p + 44, h.Checkfield2);
}

void headerDecode(const uint8_t* p, __gshHashInfoStruct& h) {
    h.Checkfield1 = get32(p + 0);
    h.VersionNumber = get32(p + 4);
    h.KeySize = get16(p + 8);
    h.DataSize = get16(p + 10);
    h.KeysPerBucket = get16(p + 12);
    h.DirectoryDepth = get16(p + 14);
    h.BucketCount = get32(p + 16);
    h.TotalKeys = get32(p + 20);
    h.NextFreeBucket = get32(p + 24);
    h.LastUsedBucket = get32(p + 28);
    h.DirectoryOffset = get32(p + 32);
    h.KeyType = get32(p + 36);
    h.StoreType = get32(p + 40);
    h.Checkfield2 = get32(p + 44);
}

// A disk bucket: checkfield, used flag (3 bytes after it unused), next
// free bucket, depth and key count before its entries; 4 unused bytes
// after them.
constexpr size_t kBucketHeaderBytes = 20;

bool journalled(const __gshHandle h) { return h->FJFileHandle != nullptr; }

// Bytes of the table's file as its layer knows them.
uint64_t fileLength(__gshHandle h) {
    if (journalled(h)) return dsfjFileSizeGet(h->FJFileHandle);
    return static_cast<uint64_t>(pifFileLength(h->HashFileHandle));
}

// The file layer addresses its files with 32 bits.
uint32_t journalOffset(uint64_t offset, size_t count) {
    if (offset + count > 0xFFFFFFFFu) THROW(gshErrorCannotGrow);
    return static_cast<uint32_t>(offset);
}

// Reads `count` bytes at `offset`; false when the file ends before.
bool readAt(__gshHandle h, uint64_t offset, uint8_t* buffer, size_t count) {
    // The file layer fills a short read with zeros, the platform's reports
    // an empty one as an error: ask either only for what is there.
    if (offset + count > fileLength(h)) return false;
    if (journalled(h)) {
        dsfjReadAt(h->FJFileHandle, journalOffset(offset, count), buffer, static_cast<uint32_t>(count));
        return true;
    }
    pifLSeek(h->HashFileHandle, static_cast<int64_t>(offset), pifFileBeginning);
    while (count > 0) {
        uint32_t piece = count > pifMaxTransfer ? pifMaxTransfer : static_cast<uint32_t>(count);
        uint16_t got = pifReadUnderrun(h->HashFileHandle, buffer, piece);
        if (got != piece) return false;
        buffer += piece;
        count -= piece;
    }
    return true;
}

// One write of a flush: the bytes stay here until the write group ends.
struct Write {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

void writeAt(__gshHandle h, uint64_t offset, const uint8_t* buffer, size_t count) {
    if (journalled(h)) {
        dsfjPositionSet(h->FJFileHandle, journalOffset(offset, count));
        dsfjWrite(h->FJFileHandle, buffer, static_cast<uint32_t>(count));
        return;
    }
    pifLSeek(h->HashFileHandle, static_cast<int64_t>(offset), pifFileBeginning);
    while (count > 0) {
        uint32_t piece = count > pifMaxTransfer ? pifMaxTransfer : static_cast<uint32_t>(count);
        pifWrite(h->HashFileHandle, buffer, piece);
        buffer += piece;
        count -= piece;
    }
}

// Writes a flush's pieces; a journal table's as one write group, so that
// the layer journals their before-images together.
void writeAll(__gshHandle h, const std::vector<Write>& writes) {
    if (writes.empty()) return;
    if (!journalled(h)) {
        for (const Write& w : writes) writeAt(h, w.offset, w.bytes.data(), w.bytes.size());
        return;
    }
    __dsfjHandle f = h->FJFileHandle;
    dsfjGroupWriteBegin(f);
    TRY {
        for (const Write& w : writes) {
            dsfjPositionSet(f, journalOffset(w.offset, w.bytes.size()));
            dsfjGroupWriteAdd(f, w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), FALSE);
        }
        dsfjGroupWriteEnd(f);
    } CATCH {
        TRY {
            dsfjGroupWriteCancel(f);
        } CATCH {
            piciPrintf(nullptr, u"gsh: eating error %08X dropping a write group\n", CATCH_CODE);
        } END
        THROW_LAST;
    } END
}

uint64_t bucketOffset(const __gshHashInfoStruct& info, uint32_t b) {
    return gshHeaderSize + uint64_t{b - 1} * __gshDiskBucketSize(info);
}

uint64_t directoryOffset(const __gshHashInfoStruct& info) {
    return gshHeaderSize + __gshDiskBucketSize(info) * (uint64_t{info.LastUsedBucket} + 1);
}

__gshLRUTableStruct& slotOf(__gshHandle h, uintptr_t bucket) {
    for (auto& s : h->LRUTable)
        if (reinterpret_cast<uintptr_t>(&s.BucketData) == bucket) return s;
    __gshInconsistent(u"bucket not in the cache");
}

// A journal table's string keys are wide (a key index's hold a record
// key of up to 2048 bytes) and mostly short. A bucket read from the file
// brings each key's first bytes with the data before them (the previous
// entry's), all in one read of the file layer; only a key that runs on
// has the rest of its part read. What follows a key's terminating zero
// means nothing: in a slot it is left as it was, and it is written as
// zeros (see slotImage).
constexpr uint32_t kKeyFirstBytes = 64;

bool wideKeys(const __gshHandle h) {
    return journalled(h) && h->HashInfo.KeyType == TypeCHARPZ && h->HashInfo.KeySize > 2 * kKeyFirstBytes;
}

// Bytes of a string key before its terminating zero, looked for in the
// first `limit` bytes of its part (`limit` when not there).
uint32_t keyBytes(const uint8_t* entry, uint32_t limit) {
    uint32_t end = 0;
    while (end + 1 < limit && (entry[end] | entry[end + 1]) != 0) end += 2;
    return end;
}

// The disk image of a cached bucket.
Write slotImage(__gshHandle h, const __gshLRUTableStruct& s) {
    if (s.Checkfield != gshCheckfield)
        __gshInconsistent(kr::format(u"bad RAM checkfield before write (%x found; wanted %x)", s.Checkfield,
                                     gshCheckfield));
    const __gshHashInfoStruct& info = h->HashInfo;
    Write w{bucketOffset(info, s.DiskBucket), std::vector<uint8_t>(__gshDiskBucketSize(info), 0)};
    uint8_t* out = w.bytes.data();
    put32(out, s.Checkfield);
    out[4] = s.BucketUsed;
    put32(out + 8, s.NextFreeBucket);
    put32(out + 12, s.BucketData.BucketDepth);
    put32(out + 16, s.BucketData.KeyCount);
    // Entries past the count are free: zeros, whatever the slot held.
    const uint8_t* from = s.BucketData.StartOfKeys.data();
    const size_t size = __gshEntrySize(info), count = s.BucketData.KeyCount;
    if (!wideKeys(h)) {
        std::memcpy(out + kBucketHeaderBytes, from, size * count);
        return w;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = from + i * size;
        uint8_t* to = out + kBucketHeaderBytes + i * size;
        std::memcpy(to, e, keyBytes(e, info.KeySize));
        std::memcpy(to + info.KeySize, e + info.KeySize, info.DataSize);
    }
    return w;
}

// Writes the changed cached buckets (only `only` when given); a full
// flush then writes the header and the directory when any bucket went to
// the file since they were last written.
void flush(__gshHandle h, __gshLRUTableStruct* only) {
    std::vector<Write> writes;
    std::vector<__gshLRUTableStruct*> written;
    for (auto& s : h->LRUTable) {
        if (only && &s != only) continue;
        if (s.DiskBucket && s.BucketUsed && s.Dirty) {
            writes.push_back(slotImage(h, s));
            written.push_back(&s);
        }
    }
    bool header = !only && (h->HeaderStale || !written.empty());
    __gshHashInfoStruct& info = h->HashInfo;
    if (header) {
        uint64_t where = directoryOffset(info);
        if (where + h->Directory.size() * 4 > 0xFFFFFFFFu) THROW(gshErrorCannotGrow);
        info.DirectoryOffset = static_cast<uint32_t>(where);
        Write head{0, std::vector<uint8_t>(gshHeaderSize)};
        headerEncode(info, head.bytes.data());
        writes.push_back(std::move(head));
        Write cells{where, std::vector<uint8_t>(h->Directory.size() * 4)};
        for (size_t i = 0; i < h->Directory.size(); ++i)
            put32(&cells.bytes[4 * i], static_cast<uint32_t>(h->Directory[i]));
        writes.push_back(std::move(cells));
    }
    writeAll(h, writes);
    for (auto* s : written) s->Dirty = FALSE;
    if (header) h->HeaderStale = FALSE;
    else if (!written.empty()) h->HeaderStale = TRUE;
}

__gshLRUTableStruct& slotTake(__gshHandle h) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        __gshLRUTableStruct *clean = nullptr, *dirty = nullptr;
        for (auto& s : h->LRUTable) {
            if (!s.DiskBucket || !s.BucketUsed) return s;
            if (s.LockCount) continue;
            auto& pick = s.Dirty ? dirty : clean;
            if (!pick || s.LastAccess < pick->LastAccess) pick = &s;
        }
        if (clean) return *clean;
        if (dirty) {
            flush(h, dirty);
            return *dirty;
        }
        if (attempt == 0) flush(h, nullptr);
    }
    THROW(gshErrorBucketRange);
}

void slotsAllocate(__gshHandle h) {
    h->LRUTable.assign(gshLRUSlots, __gshLRUTableStruct{});
}

[[noreturn]] void badRecord(uint32_t found) {
    __gshInconsistent(kr::format(u"bad record checkfield (%x found; requires %x)", found, gshCheckfield));
}

uintptr_t bucketNew(__gshHandle h, uintptr_t cell) {
    __gshHashInfoStruct& info = h->HashInfo;
    __gshLRUTableStruct& s = slotTake(h);
    uint32_t number;
    if (info.NextFreeBucket != 0) {
        number = info.NextFreeBucket;
        if (number > info.LastUsedBucket) THROW(gshErrorBucketRange);
        // A free list that runs into a bucket in use would hand it out twice.
        for (const auto& other : h->LRUTable)
            if (other.DiskBucket == number && other.BucketUsed)
                __gshInconsistent(u"bad free list; block used when should be free");
        uint8_t head[24];
        if (!readAt(h, bucketOffset(info, number), head, sizeof head)) badRecord(0);
        if (get32(head) != gshCheckfield) badRecord(get32(head));
        if (head[4] != 0) __gshInconsistent(u"bad free list; block used when should be free");
        info.NextFreeBucket = get32(head + 8);
    } else {
        // The buckets, one bucket's gap and a doubled directory must stay
        // addressable by the header's 32-bit directory offset.
        uint64_t end = gshHeaderSize + __gshDiskBucketSize(info) * (uint64_t{info.LastUsedBucket} + 2) +
                       uint64_t{h->Directory.size()} * 8;
        if (end > 0xFFFFFFFFu) THROW(gshErrorCannotGrow);
        number = ++info.LastUsedBucket;
    }
    s.DiskBucket = number;
    s.LockCount = 1;
    s.Checkfield = gshCheckfield;
    s.BucketUsed = 1;
    s.NextFreeBucket = 0;
    s.Dirty = TRUE;
    s.BucketData.BucketDepth = 0;
    s.BucketData.KeyCount = 0;
    s.BucketData.StartOfKeys.assign(size_t{__gshEntrySize(info)} * info.KeysPerBucket, 0);
    h->Directory[cell] = number;
    return reinterpret_cast<uintptr_t>(&s.BucketData);
}

// Reads the first `count` entries of the bucket whose entries start at
// `at` (all within the file) into `keys`.
void entriesRead(__gshHandle h, uint64_t at, uint8_t* keys, uint32_t count) {
    const __gshHashInfoStruct& info = h->HashInfo;
    const uint32_t size = __gshEntrySize(info);
    if (!wideKeys(h) || count == 0) {
        if (!readAt(h, at, keys, size_t{size} * count)) badRecord(0);
        return;
    }
    thread_local std::vector<dsfjReadPiece> pieces;
    pieces.resize(size_t{count} + 1);
    const uint32_t data = info.DataSize;
    auto piece = [&](uint32_t within, uint32_t bytes) {
        return dsfjReadPiece{journalOffset(at + within, bytes), keys + within, bytes};
    };
    pieces[0] = piece(0, kKeyFirstBytes);
    for (uint32_t i = 1; i < count; ++i) pieces[i] = piece(i * size - data, data + kKeyFirstBytes);
    pieces[count] = piece(count * size - data, data);
    dsfjReadPieces(h->FJFileHandle, pieces.data(), pieces.size());
    size_t more = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t within = i * size + kKeyFirstBytes;
        if (keyBytes(keys + i * size, kKeyFirstBytes) == kKeyFirstBytes)
            pieces[more++] = piece(within, info.KeySize - kKeyFirstBytes);
    }
    if (more) dsfjReadPieces(h->FJFileHandle, pieces.data(), more);
}

uintptr_t bucketRead(__gshHandle h, uint32_t number) {
    const __gshHashInfoStruct& info = h->HashInfo;
    if (number < 1 || number > info.LastUsedBucket) THROW(gshErrorBucketRange);
    for (auto& s : h->LRUTable)
        if (s.DiskBucket == number && s.BucketUsed) {
            ++s.LockCount;
            return reinterpret_cast<uintptr_t>(&s.BucketData);
        }
    __gshLRUTableStruct& s = slotTake(h);
    s.DiskBucket = 0;
    // A bucket is read on every miss of the cache, and a key index's
    // entries are wide: only the entries in use are read, straight into
    // the slot (the others are never looked at, and written as zeros).
    const uint64_t at = bucketOffset(info, number);
    uint8_t in[kBucketHeaderBytes];
    if (!readAt(h, at, in, sizeof in)) badRecord(0);
    if (get32(&in[0]) != gshCheckfield) badRecord(get32(&in[0]));
    if (in[4] != 1) __gshInconsistent(u"bad free list; block free when should be used");
    uint32_t depth = get32(&in[12]), count = get32(&in[16]);
    if (depth > info.DirectoryDepth || count > info.KeysPerBucket)
        __gshInconsistent(kr::format(u"bad bucket %d (depth %d, key count %d)", number, depth, count));
    // The whole bucket must be in the file, as its writer left it.
    if (at + __gshDiskBucketSize(info) > fileLength(h)) badRecord(0);
    std::vector<uint8_t>& keys = s.BucketData.StartOfKeys;
    keys.resize(size_t{__gshEntrySize(info)} * info.KeysPerBucket);
    entriesRead(h, at + sizeof in, keys.data(), count);
    s.Checkfield = gshCheckfield;
    s.BucketUsed = 1;
    s.NextFreeBucket = get32(&in[8]);
    s.BucketData.BucketDepth = depth;
    s.BucketData.KeyCount = count;
    s.DiskBucket = number;
    s.LockCount = 1;
    s.Dirty = FALSE;
    return reinterpret_cast<uintptr_t>(&s.BucketData);
}

void bucketDelete(__gshHandle h, __gshLRUTableStruct& s) {
    if (s.Checkfield != gshCheckfield)
        __gshInconsistent(
            kr::format(u"bad RAM record checkfield (%x found; requires %x)", s.Checkfield, gshCheckfield));
    __gshHashInfoStruct& info = h->HashInfo;
    uint8_t head[24] = {};
    put32(head, s.Checkfield);
    put32(head + 8, info.NextFreeBucket);
    put32(head + 12, s.BucketData.BucketDepth);
    put32(head + 16, s.BucketData.KeyCount);
    writeAt(h, bucketOffset(info, s.DiskBucket), head, sizeof head);
    s.BucketUsed = 0;
    s.NextFreeBucket = info.NextFreeBucket;
    info.NextFreeBucket = s.DiskBucket;
    s.Dirty = FALSE;
    s.LockCount = 0;
    h->HeaderStale = TRUE;
}

[[noreturn]] void badHeader(std::u16string_view what) {
    __gshInconsistent(kr::format(u"bad header fields (%s)", std::u16string(what)));
}

// Reads and checks the header and the directory of an open table file.
// Every field is checked before it sizes an allocation or a read.
void tableLoad(__gshHandle h) {
    uint8_t raw[gshHeaderSize];
    __gshHashInfoStruct& info = h->HashInfo;
    if (!readAt(h, 0, raw, sizeof raw))
        __gshInconsistent(kr::format(u"bad header checkfield (%x,%x; requires %x)", 0, 0, gshCheckfield));
    headerDecode(raw, info);
    if (info.Checkfield1 != gshCheckfield || info.Checkfield2 != gshCheckfield)
        __gshInconsistent(kr::format(u"bad header checkfield (%x,%x; requires %x)", info.Checkfield1,
                                     info.Checkfield2, gshCheckfield));
    if (info.VersionNumber != gshVersion) THROW(gshErrorVersion);
    if (info.KeyType >= TypeREFSTR) __gshInconsistent(kr::format(u"unknown key type %d", info.KeyType));
    const uint16_t least[] = {2, 4, 1, 8};
    if (info.KeySize < least[info.KeyType]) badHeader(u"key size");
    if (info.KeysPerBucket == 0 || __gshDiskBucketSize(info) > gshMaxBucketBytes) badHeader(u"bucket size");
    if (info.DirectoryDepth > gshMaxDirectoryDepth) badHeader(u"directory depth");
    if (info.StoreType < StoreTypeFILE || info.StoreType > StoreTypeJOURNAL) badHeader(u"store type");
    if (info.LastUsedBucket == 0 || info.BucketCount == 0 || info.BucketCount > info.LastUsedBucket ||
        info.NextFreeBucket > info.LastUsedBucket)
        badHeader(u"bucket numbers");
    const uint64_t cells = uint64_t{1} << info.DirectoryDepth;
    if (info.DirectoryOffset != directoryOffset(info) || info.DirectoryOffset + cells * 4 > fileLength(h))
        badHeader(u"directory offset");
    std::vector<uint8_t> raw2(cells * 4);
    if (!readAt(h, info.DirectoryOffset, raw2.data(), raw2.size())) badHeader(u"directory offset");
    h->Directory.resize(cells);
    for (size_t i = 0; i < cells; ++i) {
        uint32_t b = get32(&raw2[4 * i]);
        if (b < 1 || b > info.LastUsedBucket) THROW(gshErrorBucketRange);
        h->Directory[i] = b;
    }
    // The cells of a bucket are one aligned run of a power-of-two length,
    // and the runs are as many as the live buckets: splits and merges
    // rely on both.
    std::set<uintptr_t> seen;
    for (size_t c = 0; c < cells;) {
        size_t end = c + 1;
        while (end < cells && h->Directory[end] == h->Directory[c]) ++end;
        size_t run = end - c;
        if ((run & (run - 1)) != 0 || c % run != 0 || !seen.insert(h->Directory[c]).second)
            __gshInconsistent(kr::format(u"bad directory (bucket %d at cells %d-%d)",
                                         static_cast<uint32_t>(h->Directory[c]), static_cast<uint32_t>(c),
                                         static_cast<uint32_t>(end - 1)));
        c = end;
    }
    if (seen.size() != info.BucketCount) badHeader(u"bucket count");
    slotsAllocate(h);
    h->HeaderStale = FALSE;
}

// Opens a table file: a journal table through the file layer. A plain
// open (gshOpen) looks at the header first and moves to the file layer
// when the table is a journal table.
void fileOpen(__gshHandle h, uint32_t storeType) {
    if (storeType == StoreTypeJOURNAL) {
        h->FJFileHandle = dsfjOpen(h->Filename.c_str(), FALSE);
    } else {
        h->HashFileHandle = pifOpen(h->Filename.c_str(), pifFileModeReadWrite | pifFileModeBinary, 0);
        uint8_t raw[gshHeaderSize];
        __gshHashInfoStruct peek{};
        bool read = false;
        TRY {
            read = readAt(h, 0, raw, sizeof raw);
        } CATCH {
            __gshCloseQuietly(h);
            THROW_LAST;
        } END
        if (read) headerDecode(raw, peek);
        if (read && peek.Checkfield1 == gshCheckfield && peek.Checkfield2 == gshCheckfield &&
            peek.StoreType == StoreTypeJOURNAL) {
            int32_t fd = std::exchange(h->HashFileHandle, -1);
            pifClose(fd);
            h->FJFileHandle = dsfjOpen(h->Filename.c_str(), FALSE);
        }
    }
    TRY {
        tableLoad(h);
    } CATCH {
        __gshCloseQuietly(h);
        THROW_LAST;
    } END
}

void fileCreate(__gshHandle h) {
    if (h->HashInfo.StoreType == StoreTypeJOURNAL) {
        h->FJFileHandle = dsfjOpen(h->Filename.c_str(), TRUE);
    } else {
        h->HashFileHandle = pifSOpen(h->Filename.c_str(),
                                     pifFileModeReadWrite | pifFileModeCreate | pifFileModeTruncate |
                                         pifFileModeBinary,
                                     pifShareDenyNone, pifReadAccess | pifWriteAccess);
    }
    uint8_t raw[gshHeaderSize];
    headerEncode(h->HashInfo, raw);
    TRY {
        writeAt(h, 0, raw, sizeof raw);
    } CATCH {
        __gshCloseQuietly(h);
        THROW_LAST;
    } END
    slotsAllocate(h);
    h->HeaderStale = TRUE;
}

void fileClose(__gshHandle h) {
    h->LRUTable.clear();
    if (__dsfjHandle f = std::exchange(h->FJFileHandle, nullptr)) CloseFile(f);
    if (h->HashFileHandle >= 0) pifClose(std::exchange(h->HashFileHandle, -1));
}

}  // namespace

uintptr_t __gshFileHandler(__gshHandle h, __gshOperationEnum operation, uintptr_t argument) {
    switch (operation) {
    case FileCreate:
        fileCreate(h);
        return 0;
    case FileOpen:
        fileOpen(h, static_cast<uint32_t>(argument));
        return 0;
    case FileFlush:
        flush(h, nullptr);
        return 0;
    case FileClose:
        fileClose(h);
        return 0;
    case BucketNew:
        return bucketNew(h, argument);
    case BucketRead:
        return bucketRead(h, static_cast<uint32_t>(argument));
    case BucketDirty:
        slotOf(h, argument).Dirty = TRUE;
        return argument;
    case BucketRelease: {
        auto& s = slotOf(h, argument);
        s.LastAccess = pidtClockGet();
        if (s.LockCount) --s.LockCount;
        return argument;
    }
    case BucketDelete:
        bucketDelete(h, slotOf(h, argument));
        return 0;
    }
    return 0;
}

void __gshCloseQuietly(__gshHandle h) {
    TRY {
        fileClose(h);
    } CATCH {
        piciPrintf(nullptr, u"gsh: eating error %08X closing %s\n", CATCH_CODE, h->Filename.c_str());
    } END
}
