// The object header on tape, written and read a window at a time. The
// writer and the skipper own their progress record (allocated, carried in
// the window's Context); the reader's lives in the caller's header record.
#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "service/pm/dr/pmdr.h"
#include "service/vm/vmao.h"

namespace {

using Info = __pmdrObjectHeaderProcessInfo;

constexpr uint32_t kLengthWord = 4;
// Catalog buffers are sized in multiples of this many bytes, so a run of slightly longer lengths
// does not reallocate each time.
constexpr uint32_t kCatalogBufferUnit = 32768;

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The fields are laid out byte by byte, low byte first, so the bytes on tape depend neither on the
// host's byte order nor on struct padding. The last field ends at byte 28, which is the fixed size
// the writer records.
void encode(Info* info) {
    const __pmdrCatalogHeader& h = info->OnTapeHeader;
    uint8_t* p = info->OnTapeBytes;
    put32(p, h.HeaderLength);
    put32(p + 4, h.CatalogId.CatalogNumber);
    put32(p + 8, h.CatalogId.RecordNumber);
    put32(p + 12, h.InstanceTime);
    put32(p + 16, h.ObjectStatus);
    put32(p + 20, h.FileNameLength);
    put32(p + 24, h.DataLength);
}

// HeaderLength is left out because fixedTake has already read and checked it from the first word.
void decode(Info* info) {
    __pmdrCatalogHeader& h = info->OnTapeHeader;
    const uint8_t* p = info->OnTapeBytes;
    h.CatalogId.CatalogNumber = get32(p + 4);
    h.CatalogId.RecordNumber = get32(p + 8);
    h.InstanceTime = get32(p + 12);
    h.ObjectStatus = get32(p + 16);
    h.FileNameLength = get32(p + 20);
    h.DataLength = get32(p + 24);
}

// The offending value is attached before the throw so that the error carries it.
[[noreturn]] void corrupt(uint32_t value) {
    gseaAttachNumber(KRgseaUINT32, value);
    THROW(pmdrErrorHeaderCorrupt);
}

// BytesUsed keeps adding up over the windows. Where one buffer holds them all, the caller only has
// to set BytesAvail again.
void advance(msObjectData* data, uint32_t n) {
    data->Buffer += n;
    data->BytesUsed += n;
    data->BytesAvail -= n;
}

// Counts up to `toProcess` bytes of the window as taken; the caller
// copies what it keeps and advances the window.
uint32_t take(msObjectData* data, uint32_t& toProcess, uint32_t& processed) {
    // Buffer is not moved here, so the bytes just counted still start at data->Buffer. Each caller
    // must copy first and then advance by the same n, or the counts and the window drift apart.
    const uint32_t n = std::min(toProcess, data->BytesAvail);
    toProcess -= n;
    processed += n;
    return n;
}

// Only the length word is expected at first. The other counts stay zero until the bytes that
// define them have been read.
void start(Info* info) {
    *info = Info{};
    info->LengthBytesToProcess = kLengthWord;
}

// The length word and the rest of the fixed part (further header bytes
// skipped): TRUE once they are taken. A fixed part out of range throws.
bool fixedTake(Info* info, msObjectData* data) {
    // Both blocks are skipped once their counts are zero, so a call made while the name or the
    // catalog data is in progress returns true at once and decodes nothing again.
    if (info->LengthBytesToProcess) {
        // The offset is saved before take raises the processed count; it is where this window's
        // bytes belong in OnTapeBytes.
        const uint32_t at = info->LengthBytesProcessed;
        const uint32_t n = take(data, info->LengthBytesToProcess, info->LengthBytesProcessed);
        std::memcpy(info->OnTapeBytes + at, data->Buffer, n);
        advance(data, n);
        if (info->LengthBytesToProcess) return false;
        // The length counts its own four bytes. The lower bound checked next keeps the subtraction
        // below from wrapping: the smallest header, 28, leaves 24 bytes to take.
        info->HeaderLength = info->OnTapeHeader.HeaderLength = get32(info->OnTapeBytes);
        if (info->HeaderLength < pmdrCatalogHeaderSize || info->HeaderLength > pmdrHeaderLengthMax)
            corrupt(info->HeaderLength);
        info->HeaderBytesToProcess = info->HeaderLength - kLengthWord;
    }
    if (info->HeaderBytesToProcess) {
        const uint32_t at = info->HeaderBytesProcessed;
        const uint32_t n = take(data, info->HeaderBytesToProcess, info->HeaderBytesProcessed);
        // Only the first 24 bytes after the length word have a place in OnTapeBytes. With a length
        // of 40, 36 bytes are taken, 24 are kept and 12 pass by. The test also keeps the unsigned
        // subtraction inside from wrapping.
        if (at < pmdrCatalogHeaderSize - kLengthWord) {
            const uint32_t kept = std::min(n, pmdrCatalogHeaderSize - kLengthWord - at);
            std::memcpy(info->OnTapeBytes + kLengthWord + at, data->Buffer, kept);
        }
        advance(data, n);
        if (info->HeaderBytesToProcess) return false;
        decode(info);
        const __pmdrCatalogHeader& h = info->OnTapeHeader;
        // The name is UTF-16, so its byte count must be even. It must not be zero either, because
        // the reader indexes the last character as length / 2 - 1.
        if (h.FileNameLength == 0 || h.FileNameLength % 2 || h.FileNameLength > pmdrFileNameLengthMax)
            corrupt(h.FileNameLength);
        if (h.DataLength > pmdrDataLengthMax) corrupt(h.DataLength);
        info->NameBytesToProcess = h.FileNameLength;
        info->CatalogDataToProcess = h.DataLength;
    }
    return true;
}

// The catalog data without keeping it: TRUE once it is all taken.
bool catalogSkip(Info* info, msObjectData* data) {
    advance(data, take(data, info->CatalogDataToProcess, info->CatalogDataProcessed));
    return info->CatalogDataToProcess == 0;
}

// Frees the record that Context owns. Context is cleared first, so a later call starts a new
// object instead of using freed memory. It must not be used on the reader's Context, which points
// into the caller's header.
void ownedDrop(msObjectData* data) {
    auto* info = reinterpret_cast<Info*>(data->Context);
    data->Context = 0;
    if (!info) return;
    pimFree(info->CatalogDataBuffer);
    pimFree(info);
}

// Emits one part of the writer's output: TRUE when the window is full.
bool emit(msObjectData* data, const void* part, uint32_t& toProcess, uint32_t& processed) {
    // A finished part reports "not full" without looking at the window. That lets a resumed writer
    // run through all the parts in order and pick up at the first one with bytes left.
    if (!toProcess) return false;
    uint32_t copied = 0;
    const BOOLEAN full = __pmdrBytesCopy(static_cast<const uint8_t*>(part) + processed, toProcess, &copied,
                                         data->Buffer, data->BytesAvail);
    advance(data, copied);
    toProcess -= copied;
    processed += copied;
    return full;
}

}  // namespace

BOOLEAN __pmdrBytesCopy(const void* source, uint32_t count, uint32_t* copied, void* destination, uint32_t space) {
    const uint32_t n = std::min(count, space);
    if (n) std::memcpy(destination, source, n);
    *copied = n;
    // Full means that the space is used up, not that source bytes remain: 10 bytes into 10 is
    // full, and so is 0 into 0. Callers must check separately whether anything is left.
    return n == space;
}

// Returns TRUE when the header is finished or dropped on an error, and FALSE when it needs another
// window. The pieces are read only on the first call, but the path is needed on each one, as the
// name is copied straight from it.
BOOLEAN __pmdrObjectHeaderWrite(const __cmCatalogID& catalogId, const KRsfStorePathStruct* path,
                                const pmdrRecoveryPiece* pieces, uint32_t instance, msObjectData* data, uint32_t error,
                                BOOLEAN suspect) {
    if (error) {
        ownedDrop(data);
        return TRUE;
    }
    auto* info = reinterpret_cast<Info*>(data->Context);
    bool direct = false;
    if (!info) {
        uint64_t dataLength = 0;
        // A null Data ends the list, not a zero Length, so empty pieces may stand in the middle.
        for (const pmdrRecoveryPiece* p = pieces; p && p->Data; ++p) dataLength += p->Length;
        const uint32_t nameBytes = uint32_t(path->NameLength) * 2;
        info = static_cast<Info*>(pimCalloc(1, sizeof(Info)));
        __pmdrCatalogHeader& h = info->OnTapeHeader;
        h.HeaderLength = pmdrCatalogHeaderSize;
        h.CatalogId = catalogId;
        h.InstanceTime = instance;
        h.ObjectStatus = suspect ? vmQualityDataSuspect : vmQualityGood;
        h.FileNameLength = nameBytes;
        h.DataLength = uint32_t(dataLength);
        encode(info);
        info->HeaderLength = pmdrCatalogHeaderSize;
        // Here the count covers all 28 bytes, length word included, unlike the reader's count,
        // which leaves that word out.
        info->HeaderBytesToProcess = pmdrCatalogHeaderSize;
        info->NameBytesToProcess = nameBytes;
        info->CatalogDataToProcess = h.DataLength;
        // The sum is made in 64 bits so that it cannot wrap and pass for something that fits. A
        // direct write finishes in this call, so the flag need not survive to a later one.
        direct = data->BytesAvail >= pmdrCatalogHeaderSize + uint64_t(nameBytes) + dataLength;
        // What may not fit this window is gathered, to be split across
        // the windows that follow.
        if (!direct && h.DataLength) {
            // The record is not in Context yet, so it has to be freed here if the allocation
            // throws.
            TRY {
                info->CatalogDataBuffer = static_cast<uint8_t*>(pimCalloc(1, h.DataLength));
            } CATCH {
                pimFree(info);
                THROW_LAST;
            } END
            uint8_t* at = info->CatalogDataBuffer;
            for (const pmdrRecoveryPiece* p = pieces; p->Data; ++p) {
                std::memcpy(at, p->Data, p->Length);
                at += p->Length;
            }
        }
    }
    const auto remaining = [info] {
        return info->HeaderBytesToProcess + info->NameBytesToProcess + info->CatalogDataToProcess;
    };
    // A full window is a reason to stop only if something is left. A header that ends exactly at
    // the window's end is thus finished in the same call, with no empty call after it.
    const auto pause = [&] {
        if (!remaining()) return false;
        data->Context = reinterpret_cast<uintptr_t>(info);
        return true;
    };
    if (emit(data, info->OnTapeBytes, info->HeaderBytesToProcess, info->HeaderBytesProcessed) && pause())
        return FALSE;
    if (emit(data, path->Name, info->NameBytesToProcess, info->NameBytesProcessed) && pause()) return FALSE;
    if (direct) {
        // The window was checked to hold everything.
        for (const pmdrRecoveryPiece* p = pieces; p && p->Data; ++p) {
            uint32_t toProcess = p->Length, processed = 0;
            emit(data, p->Data, toProcess, processed);
            info->CatalogDataToProcess -= processed;
            info->CatalogDataProcessed += processed;
        }
    } else if (emit(data, info->CatalogDataBuffer, info->CatalogDataToProcess, info->CatalogDataProcessed) &&
               pause()) {
        return FALSE;
    }
    // A header finished in its first call was never stored in Context. Storing it now lets
    // ownedDrop free the record and any gathered data in either case.
    data->Context = reinterpret_cast<uintptr_t>(info);
    ownedDrop(data);
    return TRUE;
}

// The same header must be passed until this returns TRUE, since Context serves only as a mark that
// a read is in progress. The caller sets Name and NameCharsAvail before each object; they are not
// reset here. The catalog data is left in the window for pmdrCatalogDataRead.
BOOLEAN pmdrObjectHeaderRead(_pmdrObjectHeader* header, uint32_t error, msObjectData* data) {
    Info* info = &header->ProcessInfo;
    if (error) {
        data->Context = 0;
        return TRUE;
    }
    if (!data->Context) {
        start(info);
        header->NameCut = FALSE;
    }
    // The progress stays put whatever happens; a corrupt header ends it.
    data->Context = 0;
    if (!fixedTake(info, data)) {
        data->Context = reinterpret_cast<uintptr_t>(info);
        return FALSE;
    }
    if (info->NameBytesToProcess) {
        const uint32_t at = info->NameBytesProcessed;
        const uint32_t n = take(data, info->NameBytesToProcess, info->NameBytesProcessed);
        // NameCharsAvail is used as a count of bytes, not characters.
        const uint32_t kept = std::min(n, header->NameCharsAvail);
        if (kept) std::memcpy(reinterpret_cast<uint8_t*>(header->Name) + at, data->Buffer, kept);
        header->NameCharsAvail -= kept;
        // The buffer is full: what it keeps ends with a terminator.
        if (kept < n && !header->NameCut) {
            // The flag limits this to the first window that overflows; later ones have `at` beyond
            // the buffer. With 8192 bytes of room, character 4095 becomes the terminator and 4095
            // characters remain.
            header->NameCut = TRUE;
            if (at + kept >= 2) header->Name[(at + kept) / 2 - 1] = 0;
        }
        advance(data, n);
        if (info->NameBytesToProcess) {
            data->Context = reinterpret_cast<uintptr_t>(info);
            return FALSE;
        }
    }
    // A whole name that does not end with its terminator names nothing.
    const uint32_t nameLength = info->OnTapeHeader.FileNameLength;
    // An uncut name fits the buffer whole, so this index lies within it.
    if (!header->NameCut && header->Name[nameLength / 2 - 1] != 0) {
        header->Name[nameLength / 2 - 1] = 0;
        header->NameCut = TRUE;
    }
    header->CatalogID = info->OnTapeHeader.CatalogId;
    header->InstanceTime = info->OnTapeHeader.InstanceTime;
    // This is the length on tape, even for a cut name: 10000 may be reported where 8192 bytes were
    // kept.
    header->NameLength = nameLength;
    header->CatalogDataLength = info->OnTapeHeader.DataLength;
    return TRUE;
}

// Continues from the counts that pmdrObjectHeaderRead left in the header. A null destination skips
// the data. Otherwise the caller moves the destination along itself, and must provide free space
// while data remains, as a call without any takes nothing and returns FALSE.
BOOLEAN pmdrCatalogDataRead(_pmdrObjectHeader* header, uint32_t error, uint8_t* destination,
                            uint32_t* destinationFree, msObjectData* data) {
    Info* info = &header->ProcessInfo;
    if (error) {
        data->Context = 0;
        return TRUE;
    }
    uint32_t n = std::min(info->CatalogDataToProcess, data->BytesAvail);
    if (destination) {
        n = std::min(n, destinationFree ? *destinationFree : 0);
        if (n) std::memcpy(destination, data->Buffer, n);
        if (destinationFree) *destinationFree -= n;
    }
    info->CatalogDataToProcess -= n;
    info->CatalogDataProcessed += n;
    advance(data, n);
    return info->CatalogDataToProcess == 0 ? TRUE : FALSE;
}

BOOLEAN pmdrObjectHeaderProcess(uint32_t error, msObjectData* data) {
    if (error) {
        ownedDrop(data);
        return TRUE;
    }
    auto* info = reinterpret_cast<Info*>(data->Context);
    if (!info) {
        info = static_cast<Info*>(pimCalloc(1, sizeof(Info)));
        start(info);
        // Stored before any byte is read, so the handler below can find the record and free it.
        data->Context = reinterpret_cast<uintptr_t>(info);
    }
    bool done = false;
    TRY {
        done = fixedTake(info, data);
        if (done) {
            // The name must be gone before the catalog data is counted, so catalogSkip runs only
            // once no name bytes remain.
            advance(data, take(data, info->NameBytesToProcess, info->NameBytesProcessed));
            done = info->NameBytesToProcess == 0 && catalogSkip(info, data);
        }
    } CATCH {
        ownedDrop(data);
        THROW_LAST;
    } END
    if (!done) return FALSE;
    ownedDrop(data);
    return TRUE;
}

void pmdrCatalogBufferGrow(__pmdrBufferDescriptor* buffer, const _pmdrObjectHeader* header) {
    const uint32_t wanted = header->CatalogDataLength;
    if (buffer->Size >= wanted) return;
    // Lengths come from tape: the rounding is done wide so that it cannot
    // wrap to a small buffer.
    const uint64_t size = (uint64_t(wanted) + kCatalogBufferUnit - 1) / kCatalogBufferUnit * kCatalogBufferUnit;
    // For example, 40000 rounds up to 65536, while 0xFFFFFFFF rounds to 2^32 and is refused. The
    // old buffer has not been touched at this point.
    if (size > UINT32_MAX) corrupt(wanted);
    // The new buffer is obtained before the old one is freed, so a throw here leaves the
    // descriptor as it was.
    auto* grown = static_cast<uint8_t*>(pimCalloc(1, size_t(size)));
    if (buffer->Buffer && buffer->Size) std::memcpy(grown, buffer->Buffer, buffer->Size);
    pimFree(buffer->Buffer);
    buffer->Buffer = grown;
    buffer->Size = uint32_t(size);
}
