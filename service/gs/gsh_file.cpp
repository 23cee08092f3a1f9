// The file handler of the hash tables: the header, buckets and directory
// of a table file in explicit little-endian form, and a 16-slot bucket
// cache with least-recently-used eviction and a free list of buckets.
#include <cerrno>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/text/krfmt.h"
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

// Reads or writes `count` bytes at `offset`, in pieces the file family takes.
// A read that meets the end of the file returns false.
bool readAt(__gshHandle h, uint64_t offset, uint8_t* buffer, size_t count) {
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

void writeAt(__gshHandle h, uint64_t offset, const uint8_t* buffer, size_t count) {
    pifLSeek(h->HashFileHandle, static_cast<int64_t>(offset), pifFileBeginning);
    while (count > 0) {
        uint32_t piece = count > pifMaxTransfer ? pifMaxTransfer : static_cast<uint32_t>(count);
        pifWrite(h->HashFileHandle, buffer, piece);
        buffer += piece;
        count -= piece;
    }
}

uint64_t bucketOffset(const __gshHashInfoStruct& info, uint32_t b) {
    return gshHeaderSize + uint64_t{b - 1} * __gshDiskBucketSize(info);
}

uint64_t directoryOffset(const __gshHashInfoStruct& info) {
    return gshHeaderSize + uint64_t{__gshDiskBucketSize(info)} * (uint64_t{info.LastUsedBucket} + 1);
}

__gshLRUTableStruct& slotOf(__gshHandle h, uintptr_t bucket) {
    for (auto& s : h->LRUTable)
        if (reinterpret_cast<uintptr_t>(&s.BucketData) == bucket) return s;
    __gshInconsistent(u"bucket not in the cache");
}

void slotWrite(__gshHandle h, __gshLRUTableStruct& s) {
    if (s.Checkfield != gshCheckfield)
        __gshInconsistent(kr::format(u"bad RAM checkfield before write (%x found; wanted %x)", s.Checkfield,
                                     gshCheckfield));
    const __gshHashInfoStruct& info = h->HashInfo;
    std::vector<uint8_t> out(__gshDiskBucketSize(info), 0);
    put32(&out[0], s.Checkfield);
    out[4] = s.BucketUsed;
    put32(&out[8], s.NextFreeBucket);
    put32(&out[12], s.BucketData.BucketDepth);
    put32(&out[16], s.BucketData.KeyCount);
    std::memcpy(&out[20], s.BucketData.StartOfKeys.data(), s.BucketData.StartOfKeys.size());
    writeAt(h, bucketOffset(info, s.DiskBucket), out.data(), out.size());
    s.Dirty = FALSE;
    h->HeaderStale = TRUE;
}

void flush(__gshHandle h, __gshLRUTableStruct* only) {
    if (only) {
        if (only->BucketUsed && only->Dirty) slotWrite(h, *only);
        return;
    }
    for (auto& s : h->LRUTable)
        if (s.DiskBucket && s.BucketUsed && s.Dirty) slotWrite(h, s);
    if (!h->HeaderStale) return;
    __gshHashInfoStruct& info = h->HashInfo;
    uint64_t where = directoryOffset(info);
    if (where > 0xFFFFFFFFu) THROW(gshErrorCannotGrow);
    info.DirectoryOffset = static_cast<uint32_t>(where);
    uint8_t header[gshHeaderSize];
    headerEncode(info, header);
    writeAt(h, 0, header, sizeof header);
    std::vector<uint8_t> cells(h->Directory.size() * 4);
    for (size_t i = 0; i < h->Directory.size(); ++i) put32(&cells[4 * i], static_cast<uint32_t>(h->Directory[i]));
    writeAt(h, where, cells.data(), cells.size());
    h->HeaderStale = FALSE;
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

void badRecord(uint32_t found) {
    __gshInconsistent(kr::format(u"bad record checkfield (%x found; requires %x)", found, gshCheckfield));
}

uintptr_t bucketNew(__gshHandle h, uintptr_t cell) {
    __gshHashInfoStruct& info = h->HashInfo;
    __gshLRUTableStruct& s = slotTake(h);
    uint32_t number;
    if (info.NextFreeBucket != 0) {
        number = info.NextFreeBucket;
        if (number > info.LastUsedBucket) THROW(gshErrorBucketRange);
        uint8_t head[24];
        if (!readAt(h, bucketOffset(info, number), head, sizeof head)) badRecord(0);
        if (get32(head) != gshCheckfield) badRecord(get32(head));
        if (head[4] != 0) __gshInconsistent(u"bad free list; block used when should be free");
        info.NextFreeBucket = get32(head + 8);
    } else {
        if (info.LastUsedBucket == 0xFFFFFFFEu) THROW(gshErrorCannotGrow);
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

uintptr_t bucketRead(__gshHandle h, uint32_t number) {
    const __gshHashInfoStruct& info = h->HashInfo;
    if (number < 1 || number > info.LastUsedBucket) THROW(gshErrorBucketRange);
    for (auto& s : h->LRUTable)
        if (s.DiskBucket == number && s.BucketUsed) {
            ++s.LockCount;
            return reinterpret_cast<uintptr_t>(&s.BucketData);
        }
    __gshLRUTableStruct& s = slotTake(h);
    std::vector<uint8_t> in(__gshDiskBucketSize(info));
    s.DiskBucket = 0;
    if (!readAt(h, bucketOffset(info, number), in.data(), in.size())) badRecord(0);
    if (get32(&in[0]) != gshCheckfield) badRecord(get32(&in[0]));
    if (in[4] != 1) __gshInconsistent(u"bad free list; block free when should be used");
    uint32_t depth = get32(&in[12]), count = get32(&in[16]);
    if (depth > info.DirectoryDepth || count > info.KeysPerBucket)
        __gshInconsistent(kr::format(u"bad bucket %d (depth %d, key count %d)", number, depth, count));
    s.Checkfield = gshCheckfield;
    s.BucketUsed = 1;
    s.NextFreeBucket = get32(&in[8]);
    s.BucketData.BucketDepth = depth;
    s.BucketData.KeyCount = count;
    s.BucketData.StartOfKeys.assign(in.begin() + 20, in.end() - 4);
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
    s.BucketUsed = 0;
    s.NextFreeBucket = info.NextFreeBucket;
    info.NextFreeBucket = s.DiskBucket;
    uint8_t head[24] = {};
    put32(head, s.Checkfield);
    put32(head + 8, s.NextFreeBucket);
    put32(head + 12, s.BucketData.BucketDepth);
    put32(head + 16, s.BucketData.KeyCount);
    writeAt(h, bucketOffset(info, s.DiskBucket), head, sizeof head);
    s.Dirty = FALSE;
    s.LockCount = 0;
    h->HeaderStale = TRUE;
}

// Opens a table file and checks its header and directory before use.
void fileOpen(__gshHandle h) {
    h->HashFileHandle = pifOpen(h->Filename.c_str(), pifFileModeReadWrite | pifFileModeBinary, 0);
    TRY {
        uint8_t raw[gshHeaderSize];
        __gshHashInfoStruct& info = h->HashInfo;
        if (!readAt(h, 0, raw, sizeof raw))
            __gshInconsistent(kr::format(u"bad header checkfield (%x,%x; requires %x)", 0, 0, gshCheckfield));
        headerDecode(raw, info);
        if (info.Checkfield1 != gshCheckfield || info.Checkfield2 != gshCheckfield)
            __gshInconsistent(kr::format(u"bad header checkfield (%x,%x; requires %x)", info.Checkfield1,
                                         info.Checkfield2, gshCheckfield));
        if (info.VersionNumber != gshVersion) THROW(gshErrorVersion);
        if (info.KeyType >= TypeREFSTR)
            __gshInconsistent(kr::format(u"unknown key type %d", info.KeyType));
        const uint16_t least[] = {2, 4, 1, 8};
        uint64_t fileLength = static_cast<uint64_t>(pifFileLength(h->HashFileHandle));
        uint64_t cells = uint64_t{1} << (info.DirectoryDepth > 24 ? 24 : info.DirectoryDepth);
        if (info.KeySize < least[info.KeyType] || info.KeysPerBucket == 0 || info.DirectoryDepth > 20 ||
            info.StoreType < StoreTypeFILE || info.StoreType > StoreTypeJOURNAL || info.LastUsedBucket == 0 ||
            info.BucketCount > info.LastUsedBucket || info.NextFreeBucket > info.LastUsedBucket ||
            info.DirectoryOffset != directoryOffset(info) || info.DirectoryOffset + cells * 4 > fileLength)
            __gshInconsistent(u"bad header fields");
        std::vector<uint8_t> raw2(cells * 4);
        readAt(h, info.DirectoryOffset, raw2.data(), raw2.size());
        h->Directory.resize(cells);
        for (size_t i = 0; i < cells; ++i) {
            uint32_t b = get32(&raw2[4 * i]);
            if (b < 1 || b > info.LastUsedBucket) THROW(gshErrorBucketRange);
            h->Directory[i] = b;
        }
        slotsAllocate(h);
        h->HeaderStale = FALSE;
    } CATCH {
        pifClose(h->HashFileHandle);
        h->HashFileHandle = -1;
        THROW_LAST;
    } END
}

}  // namespace

uintptr_t __gshFileHandler(__gshHandle h, __gshOperationEnum operation, uintptr_t argument) {
    switch (operation) {
    case FileCreate: {
        h->HashFileHandle = pifSOpen(h->Filename.c_str(),
                                     pifFileModeReadWrite | pifFileModeCreate | pifFileModeTruncate |
                                         pifFileModeBinary,
                                     pifShareDenyNone, pifReadAccess | pifWriteAccess);
        uint8_t raw[gshHeaderSize];
        headerEncode(h->HashInfo, raw);
        TRY {
            writeAt(h, 0, raw, sizeof raw);
        } CATCH {
            pifClose(h->HashFileHandle);
            h->HashFileHandle = -1;
            THROW_LAST;
        } END
        slotsAllocate(h);
        h->HeaderStale = TRUE;
        return 0;
    }
    case FileOpen:
        fileOpen(h);
        return 0;
    case FileFlush:
        flush(h, nullptr);
        return 0;
    case FileClose:
        if (h->HashFileHandle >= 0) {
            int32_t fd = h->HashFileHandle;
            h->HashFileHandle = -1;
            h->LRUTable.clear();
            pifClose(fd);
        }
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
