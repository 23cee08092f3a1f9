// Helpers of the cluster and buffer managers: error reports, locks with a
// reason, record areas, cluster tables and the key area walk.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsbm_private.h"

// Keeps what a search needs to know about each buffer slot, and wraps the locks, error reports and
// memory behind it. _dsbmSearchSet takes a slot out of the hash chains, copies its record number
// and a digest of each key into the slot, and links it again under these values. The digests come
// from _dsbmKeyAtQuiet, which walks the packed key area; _dsbmKeyAt makes the same walk but
// throws. _dsbmIndexInit must size the chain heads first, as slots stay unindexed until then. The
// index functions take no lock themselves although they change state shared by all slots of the
// dataset.
std::u16string_view _dsbmName(const _dsdmDatasetSharedObject* shared) {
    return shared ? std::u16string_view(shared->DatasetFilename) : std::u16string_view(u"n/a");
}

// The caller always sees dsdmErrorCorrupt; failureCode goes only to dsdmFailureSet. That call
// comes before the throw, so it takes effect even if the error is caught further up.
void _dsbmCorrupt(const _dsdmDatasetSharedObject* shared, std::u16string_view text, uint32_t failureCode) {
    gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
    if (!text.empty()) gseaAttachText(KRgseaDatasetText, text);
    dsdmFailureSet(failureCode);
    THROW(dsdmErrorCorrupt);
}

void _dsbmLockTake(const _dsdmDatasetSharedObject* shared, __pismLock lock, pismLockType type, uint32_t ms,
                   const char16_t* what) {
    // 0x7FFFFFFF is the largest time passed on unchanged; 0x80000000 and 0xFFFFFFFF both become
    // -1, so that no other negative limit can come out of the cast.
    const pismTimeOut limit = ms > 0x7FFFFFFFu ? -1 : static_cast<pismTimeOut>(ms);
    // Taken for every record located: no error frame of its own, the
    // attachments ride with the travelling error.
    try {
        pismLockSet(limit, type, 1, lock);
    } catch (...) {
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        gseaAttachText(KRgseaDatasetText, what);
        throw;
    }
}

void _dsbmLockFree(__pismLock lock) { pismLockRelease(1, lock); }

// An existing table is emptied and kept for reuse, and `initial` then has no effect; it counts
// only when the array is first created.
void _dsbmClusterTableReset(_dsbmBufferInfo* buffer, uint32_t initial) {
    if (buffer->ClusterTable) {
        // Deleting from the end moves nothing.
        for (uint32_t n = gsdaRecordCountGet(buffer->ClusterTable); n > 0; --n)
            gsdaRecordDelete(buffer->ClusterTable, n - 1);
        return;
    }
    buffer->ClusterTable = gsdaArrayCreate(sizeof(uint32_t), initial, 16, gsdaGeneric);
}

uint32_t* _dsbmClusterTableAt(_dsbmBufferInfo* buffer, uint32_t index) {
    return static_cast<uint32_t*>(gsdaRecordPointerGet(buffer->ClusterTable, index));
}

// The full clock is read only when the coarse clock has ticked since the last look. Calls within
// one tick get the same value, so a difference of zero does not mean that no time has passed.
// coarseSeen starts at -1, which no reading equals, so the first call fills the cache.
pidtClock _dsbmClock() {
    static std::atomic<int64_t> coarseSeen{-1};
    static std::atomic<pidtClock> cached{0};
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t coarse = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (coarseSeen.load(std::memory_order_relaxed) != coarse) {
        cached.store(pidtClockGet(), std::memory_order_relaxed);
        coarseSeen.store(coarse, std::memory_order_relaxed);
    }
    return cached.load(std::memory_order_relaxed);
}

void _dsbmAreaFree(_dsbmBufferInfo* buffer) {
    if (buffer->KeyTable) pimFree(buffer->KeyTable);
    buffer->KeyTable = nullptr;
    buffer->DataArea = nullptr;
    buffer->BufferAllocatedSize = 0;
}

void _dsbmAreaAllocate(_dsbmBufferInfo* buffer, uint64_t bytes) {
    // BufferAllocatedSize has 32 bits: a request of 0x100000000 bytes would be recorded as 0. The
    // check stands before the reallocation, so a refused request leaves the area as it was.
    if (bytes > 0xFFFFFFFFull) {
        gseaAttachNumber(KRgseaMemoryRequest, bytes);
        THROW(0x90000809);
    }
    // The block may move, so key pointers obtained earlier from _dsbmKeyAt must be fetched again.
    // DataArea is not adjusted here.
    buffer->KeyTable = static_cast<uint8_t*>(pimRealloc(buffer->KeyTable, bytes));
    buffer->BufferAllocatedSize = static_cast<uint32_t>(bytes);
}

// Releases the memory only. The slot's search values and chain links stay, so leaving the index
// takes a separate _dsbmIndexRemove.
void _dsbmSlotForget(_dsbmBufferInfo* buffer) {
    _dsbmAreaFree(buffer);
    if (buffer->ClusterTable) gsdaArrayDestroy(buffer->ClusterTable);
    buffer->ClusterTable = nullptr;
    buffer->BufferDataSize = 0;
}

// A number is its own digest, but two different strings can share one, so a string match must
// still be confirmed on the stored key. On false the digest is left unwritten.
bool _dsbmKeyDigest(uint32_t keyType, const void* value, uint32_t keySize, uint32_t* digest) {
    if (keyType == dsdmKeyUINT32) {
        std::memcpy(digest, value, sizeof *digest);
        return true;
    }
    // FNV-1a over the characters, no further than a stored key can reach.
    const char16_t* text = static_cast<const char16_t*>(value);
    uint32_t h = 2166136261u;
    // The size includes the terminating zero: with keySize 6 the characters 0, 1 and 2 are read,
    // and if none of them is zero the value is too long and the result is false.
    for (uint32_t i = 0; 2 * (i + 1) <= keySize; ++i) {
        if (text[i] == 0) {
            *digest = h;
            return true;
        }
        h = (h ^ text[i]) * 16777619u;
    }
    return false;
}

namespace {

uint32_t slotOf(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer) {
    return uint32_t(buffer - shared->LRUBuffers);
}

// Unlinks slot `slot` from the chain at `head` whose links `next` gives.
template <class Next>
void chainUnlink(uint32_t* head, uint32_t slot, Next next) {
    // Links hold slot + 1, so that 0 can end a chain. `at` is the address of a link, which makes
    // the head and a middle link the same case. With head 3 and slot 2 linking to 1, removing slot
    // 0 steps from the head to slot 2's link and overwrites that with slot 0's own link, 0. A slot
    // not in the chain changes nothing.
    for (uint32_t* at = head; *at != 0; at = next(*at - 1)) {
        if (*at - 1 == slot) {
            *at = *next(slot);
            *next(slot) = 0;
            return;
        }
    }
}

void indexAdd(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer) {
    _dsbmSlotIndex& x = shared->SlotIndex;
    // Without heads the slot stays out and Indexed stays false, which makes a later
    // _dsbmIndexRemove do nothing.
    if (x.NumberHeads.empty()) return;
    const uint32_t slot = slotOf(shared, buffer);
    uint32_t& head = x.NumberHeads[_dsbmIndexBucket(shared, buffer->SearchNumber)];
    buffer->NumberNext = head;
    head = slot + 1;
    // KeyCount comes from the dataset header and is capped because there are chains for
    // dsdmMaxKeys keys only.
    const uint32_t keys = std::min<uint32_t>(shared->DatasetHeader.KeyCount, dsdmMaxKeys);
    for (uint32_t k = 0; k < keys; ++k) {
        uint32_t& keyHead = x.KeyHeads[k][_dsbmIndexBucket(shared, buffer->SearchKey[k])];
        buffer->KeyNext[k] = keyHead;
        keyHead = slot + 1;
    }
    // Counts the indexed slots with a key that gave no digest. Such a slot hangs under digest 0
    // for that key, where a search for the key's real digest need not come by.
    if (!buffer->SearchSound) ++x.Unsound;
    buffer->Indexed = true;
}

}  // namespace

// Expects that no slot is still marked Indexed: the marks are not cleared here, and removing such
// a slot later would count Unsound down from 0.
void _dsbmIndexInit(_dsdmDatasetSharedObject* shared) {
    _dsbmSlotIndex& x = shared->SlotIndex;
    // The size is a power of two, at least twice the slot count, so that Mask is all ones. For 20
    // slots it grows from 16 through 32 to 64, and Mask is 63.
    uint32_t size = 16;
    while (size < 2u * shared->BufferSlots) size *= 2;
    x.Mask = size - 1;
    x.NumberHeads.assign(size, 0);
    for (uint32_t k = 0; k < dsdmMaxKeys; ++k) x.KeyHeads[k].assign(k < shared->DatasetHeader.KeyCount ? size : 0, 0);
    x.Unsound = 0;
}

void _dsbmIndexRemove(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer) {
    if (!buffer->Indexed) return;
    _dsbmSlotIndex& x = shared->SlotIndex;
    _dsbmBufferInfo* slots = shared->LRUBuffers;
    const uint32_t slot = slotOf(shared, buffer);
    // The bucket is computed from the stored search values, so these must still be the ones the
    // slot was linked under.
    chainUnlink(&x.NumberHeads[_dsbmIndexBucket(shared, buffer->SearchNumber)], slot,
                [slots](uint32_t s) { return &slots[s].NumberNext; });
    const uint32_t keys = std::min<uint32_t>(shared->DatasetHeader.KeyCount, dsdmMaxKeys);
    for (uint32_t k = 0; k < keys; ++k)
        chainUnlink(&x.KeyHeads[k][_dsbmIndexBucket(shared, buffer->SearchKey[k])], slot,
                    [slots, k](uint32_t s) { return &slots[s].KeyNext[k]; });
    if (!buffer->SearchSound) --x.Unsound;
    buffer->Indexed = false;
}

void _dsbmSearchSet(_dsdmDatasetSharedObject* shared, _dsbmBufferInfo* buffer) {
    // Out of the chains of what the slot held before its values change.
    _dsbmIndexRemove(shared, buffer);
    buffer->SearchNumber = _dsbmRecordNumber(buffer);
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    bool sound = true;
    for (uint16_t k = 0; k < h.KeyCount && k < dsdmMaxKeys; ++k) {
        const uint8_t* at = _dsbmKeyAtQuiet(shared, buffer, k);
        uint32_t digest = 0;
        // After the first key that fails, the later ones are not tried and keep digest 0, since
        // finding them means walking over the broken one.
        sound = sound && at && _dsbmKeyDigest(h.KeySpecs[k].KeyType, at, h.KeySpecs[k].KeySize, &digest);
        buffer->SearchKey[k] = digest;
    }
    buffer->SearchSound = sound;
    buffer->SearchKeyBytes = buffer->RecordHeader.ClusterSpecificData.Primary.KeyByteCount;
    indexAdd(shared, buffer);
}

// Returns the size including the zero character, or 0 for a string that does not fit. With limit
// 8, "abc" gives 8 and "abcd" gives 0. A number gives 4 whatever the limit.
uint32_t _dsbmKeyBytes(uint32_t keyType, const void* value, uint32_t limit) {
    if (keyType == dsdmKeyUINT32) return 4;
    // Scan no further than the key may reach: a longer value is refused
    // without reading beyond what a legal one would occupy.
    const char16_t* text = static_cast<const char16_t*>(value);
    for (uint32_t i = 0; 2 * (i + 1) <= limit; ++i)
        if (text[i] == 0) return 2 * (i + 1);
    return 0;
}

namespace {

// Bytes of the key stored at `at` with `left` bytes of area behind it;
// 0 when it does not fit.
uint32_t storedKeyBytes(uint32_t keyType, const uint8_t* at, uint32_t left) {
    if (keyType == dsdmKeyUINT32) return left >= 4 ? 4 : 0;
    // Only even offsets are tested, since the zero bytes of two neighbouring characters can meet:
    // 41 00 00 41 holds two characters and no end.
    for (uint32_t o = 0; o + 2 <= left; o += 2)
        if (at[o] == 0 && at[o + 1] == 0) return o + 2;
    return 0;
}

}  // namespace

// Keys lie back to back without an offset table, so every key before the wanted one has to be
// measured. With a number and then "Key-7", key 0 takes bytes 0 to 3 and key 1 starts at 4 and
// takes 12. Any fault gives null instead of an error.
const uint8_t* _dsbmKeyAtQuiet(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer,
                               uint16_t keyNumber) {
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    if (keyNumber >= h.KeyCount || keyNumber >= dsdmMaxKeys || !buffer->KeyTable) return nullptr;
    const uint32_t area = buffer->RecordHeader.ClusterSpecificData.Primary.KeyByteCount;
    uint32_t offset = 0;
    for (uint16_t k = 0;; ++k) {
        const uint32_t type = h.KeySpecs[k].KeyType;
        if (type != dsdmKeyCHARPZ && type != dsdmKeyUINT32) return nullptr;
        // A measured key is never longer than what is left, so offset cannot pass area and the
        // subtraction cannot wrap.
        const uint32_t bytes = storedKeyBytes(type, buffer->KeyTable + offset, area - offset);
        if (bytes == 0) return nullptr;
        if (k == keyNumber) return buffer->KeyTable + offset;
        offset += bytes;
    }
}

bool _dsbmKeyEqualsAt(uint32_t keyType, const uint8_t* at, const void* value) {
    if (keyType == dsdmKeyUINT32) {
        uint32_t stored;
        // Copied because a number may follow a string of any even length and so lie unaligned;
        // "AB" takes 6 bytes. The caller's value is read directly and must be aligned.
        std::memcpy(&stored, at, 4);
        return stored == *static_cast<const uint32_t*>(value);
    }
    // The stored key ends inside the area (checked by the walk); compare
    // up to and including its zero character.
    const char16_t* wanted = static_cast<const char16_t*>(value);
    // A shorter wanted value ends the loop too, as its zero differs from the stored character, so
    // neither string is read past its end.
    for (uint32_t i = 0;; ++i) {
        char16_t c;
        std::memcpy(&c, at + 2 * i, 2);
        if (c != wanted[i]) return false;
        if (c == 0) return true;
    }
}

const uint8_t* _dsbmKeyAt(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer,
                          uint16_t keyNumber) {
    if (const uint8_t* at = _dsbmKeyAtQuiet(shared, buffer, keyNumber)) return at;
    // The area is not sound: the same walk again, naming the fault.
    const _dsrmDatasetHeader& h = shared->DatasetHeader;
    const uint32_t area = buffer->RecordHeader.ClusterSpecificData.Primary.KeyByteCount;
    // Only the error texts name the record: this runs for every slot of
    // every search by key.
    auto recordOf = [buffer]() -> uint32_t {
        return buffer->ClusterTable && gsdaRecordCountGet(buffer->ClusterTable) != 0
                   ? *static_cast<uint32_t*>(gsdaRecordPointerGet(buffer->ClusterTable, 0))
                   : 0;
    };
    // A wrong key number or a slot without a key area is reported as a handle error and does not
    // call dsdmFailureSet, unlike the corrupt areas below.
    if (keyNumber >= h.KeyCount || keyNumber >= dsdmMaxKeys || !buffer->KeyTable) {
        gseaAttachNumber(KRgseaKeyNumber, keyNumber);
        gseaAttachText(KRgseaDatasetName, _dsbmName(shared));
        gseaAttachText(KRgseaDatasetText, u"unknown key number");
        THROW(dsdmErrorHandle);
    }
    uint32_t offset = 0;
    // Checks the keys in front of the wanted one, so the error names the first broken key rather
    // than the one asked for.
    for (uint16_t k = 0; k < keyNumber; ++k) {
        const uint32_t type = h.KeySpecs[k].KeyType;
        if (type != dsdmKeyCHARPZ && type != dsdmKeyUINT32)
            _dsbmCorrupt(shared, kr::format(u"invalid key type %d, key %d, record %d", type, k, recordOf()));
        const uint32_t bytes = storedKeyBytes(type, buffer->KeyTable + offset, area - offset);
        if (bytes == 0)
            _dsbmCorrupt(shared, kr::format(u"key area too short, key %d, record %d", k, recordOf()));
        offset += bytes;
    }
    const uint32_t type = h.KeySpecs[keyNumber].KeyType;
    if (type != dsdmKeyCHARPZ && type != dsdmKeyUINT32)
        _dsbmCorrupt(shared, kr::format(u"invalid key type %d, key %d, record %d", type, keyNumber, recordOf()));
    if (storedKeyBytes(type, buffer->KeyTable + offset, area - offset) == 0)
        _dsbmCorrupt(shared, kr::format(u"key area too short, key %d, record %d", keyNumber, recordOf()));
    return buffer->KeyTable + offset;
}

bool _dsbmKeyEquals(const _dsdmDatasetSharedObject* shared, const _dsbmBufferInfo* buffer, uint16_t keyNumber,
                    const void* value) {
    // Throws for an unknown key number, so the KeySpecs access after it stays within range.
    const uint8_t* at = _dsbmKeyAt(shared, buffer, keyNumber);
    return _dsbmKeyEqualsAt(shared->DatasetHeader.KeySpecs[keyNumber].KeyType, at, value);
}
