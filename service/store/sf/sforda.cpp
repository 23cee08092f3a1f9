// Object region descriptor arrays and region buffers.
#include "service/store/sf/sforda.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/store/sf/sf.h"

namespace {

// Allocates, grows and frees the per-stream digest records and the region read buffers, all on the
// C heap. An ORDA owns its stream array, and each element owns a name and a StreamRDA that in turn
// owns its checksum array; new elements are zeroed before they are filled, so a half-built record
// can be freed by the normal path. Sizes come from sfGlobals, which must hold its settings before
// anything is allocated here. Failures throw, after the function has released what it was
// building.
template <class T>
T* zeroed(std::size_t count, uint32_t code) {
    // calloc may return null for a count of zero, which would look like a failure, so at least one
    // element is requested.
    void* p = std::calloc(count ? count : 1, sizeof(T));
    if (!p) THROW(code);
    return static_cast<T*>(p);
}

void elementFree(KRsfStreamInfoStruct& s) {
    // The checksum pointer is stored inside StreamRDA, so it has to be freed first. Members still
    // null are fine, since free ignores them.
    if (s.StreamRDA) std::free(s.StreamRDA->Checksum);
    std::free(s.StreamRDA);
    std::free(s.Name);
    s = KRsfStreamInfoStruct{};
}

// Expects a zeroed element. Each block is stored in the element as soon as it exists, so if a
// later allocation throws, elementFree still finds the earlier ones.
void elementMake(KRsfStreamInfoStruct& s) {
    s.NameLengthAllocated = sfORDANameCharacters;
    s.Name = zeroed<char16_t>(sfORDANameCharacters + 1, sfErrorORDAName);
    s.StreamRDA = zeroed<KRsfStreamRDAStruct>(1, sfErrorORDARDA);
    // With a setting of 0x10000 this is 65536 checksums of 4 bytes, 256 KiB for each stream.
    s.StreamRDA->Checksum = zeroed<uint32_t>(sfORDAChecksumRoom(), sfErrorORDAChecksums);
}

[[noreturn]] void commitFail(int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    THROW(sfErrorRegionCommit);
}

}  // namespace

uint32_t sfORDAChecksumRoom() { return sfGlobals.MaxStreamRegionDescriptorArraySize; }

KRsfORDA sfORDAAlloc() {
    // Declared outside the TRY so that the handler can free whatever was built; it is still null
    // if the first allocation fails, which sfORDAFree accepts.
    KRsfORDA o = nullptr;
    TRY {
        o = static_cast<KRsfORDA>(std::calloc(1, sizeof(KRsfORDAStruct)));
        if (!o) {
            piciPrintf(0, u"sfORDAAlloc: error allocating KRsfORDAStruct\n");
            THROW(sfErrorORDARecord);
        }
        o->Version = sfORDAVersion1;
        o->StreamInfo = zeroed<KRsfStreamInfoStruct>(sfGlobals.DefaultStreamCount, sfErrorORDAStreams);
        o->AllocatedStreams = sfGlobals.DefaultStreamCount;
        for (uint32_t i = 0; i < o->AllocatedStreams; ++i) elementMake(o->StreamInfo[i]);
    } CATCH {
        gseaErrorStringPrint(u"sfORDAAlloc: caught an error", CATCH_CODE, gseaThreadEASInfoGet(), 0);
        sfORDAFree(o);
        THROW_LAST;
    } END
    return o;
}

// Growing from 4 to 6 keeps elements 0 to 3 with their blocks and makes 4 and 5. The array may
// move, so pointers to elements do not survive the call. A failure frees the whole ORDA before
// rethrowing, so the caller must not use or free it afterwards.
void sfORDAStreamRealloc(KRsfORDA o, uint32_t streams) {
    if (o->AllocatedStreams >= streams) return;
    TRY {
        auto* grown = static_cast<KRsfStreamInfoStruct*>(std::realloc(o->StreamInfo, sizeof(KRsfStreamInfoStruct) * streams));
        if (!grown) THROW(sfErrorORDARealloc);
        o->StreamInfo = grown;
        const uint32_t from = o->AllocatedStreams;
        std::memset(grown + from, 0, sizeof(KRsfStreamInfoStruct) * (streams - from));
        o->AllocatedStreams = streams;
        for (uint32_t i = from; i < streams; ++i) elementMake(grown[i]);
    } CATCH {
        gseaErrorStringPrint(u"sfORDAStreamRealloc: caught an error", CATCH_CODE, gseaThreadEASInfoGet(), 0);
        sfORDAFree(o);
        THROW_LAST;
    } END
}

void sfORDAFree(KRsfORDA o) {
    if (!o) return;
    if (o->StreamInfo)
        for (uint32_t i = 0; i < o->AllocatedStreams; ++i) elementFree(o->StreamInfo[i]);
    std::free(o->StreamInfo);
    std::free(o);
}

sfRegion sfRegionBufferAlloc() {
    // Done before the TRY because nothing needs releasing if it fails. Inside, only the buffer
    // allocation can throw, so the handler frees just the record.
    auto* r = static_cast<sfRegion>(std::calloc(1, sizeof(sfRegionStruct)));
    if (!r) THROW(sfErrorRegionRecord);
    TRY {
        r->Buffer = static_cast<uint8_t*>(std::malloc(sfGlobals.MinimumRegionSize));
        if (!r->Buffer) commitFail(ENOMEM);
        r->AllocatedSizeInBytes = sfGlobals.MinimumRegionSize;
    } CATCH {
        gseaErrorStringPrint(u"sfRegionBufferAlloc: caught an error", CATCH_CODE, gseaThreadEASInfoGet(), 0);
        std::free(r);
        THROW_LAST;
    } END
    return r;
}

// A failed resize leaves the record with no memory rather than freeing it:
// its owner still holds it and releases it later.
void __sfRegionBufferResize(sfRegion r, uint32_t size) {
    // The old memory goes before the new is requested: the contents are lost and pointers into the
    // buffer become invalid, but the two blocks are not held at the same time.
    std::free(r->Buffer);
    r->AllocatedSizeInBytes = 0;
    r->Buffer = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!r->Buffer) {
        piciPrintf(0, u"__sfRegionBufferResize: error %d reallocating region buffer\n", ENOMEM);
        commitFail(ENOMEM);
    }
    r->AllocatedSizeInBytes = size;
}

// The contents survive only if the buffer is already large enough. After a failed resize the size
// is 0, so the next call with a positive size tries again.
void sfRegionBufferGrow(sfRegion r, uint32_t size) {
    if (r->AllocatedSizeInBytes < size) __sfRegionBufferResize(r, size);
}

void sfRegionBufferTrim(sfRegion r) {
    if (r->AllocatedSizeInBytes > sfGlobals.MinimumRegionSize) __sfRegionBufferResize(r, sfGlobals.MinimumRegionSize);
}

void sfRegionBufferRelease(sfRegion r) {
    if (!r) return;
    // Buffer may be null here after a failed resize.
    std::free(r->Buffer);
    std::free(r);
}

// With an array size of 0x10000 and 4096 for both the minimum and the multiple, perArray is 16384.
// A stream of 100,000,000 bytes gives 6103, rounded up to 8192, so 12208 regions; one of 1 MiB
// gives 64, raised to 4096.
uint64_t sfRegionSizeCompute(uint64_t length) {
    const uint64_t perArray = sfGlobals.MaxStreamRegionDescriptorArraySize / 4;
    uint64_t q = perArray ? length / perArray : length;
    if (q < sfGlobals.MinimumRegionSize) q = sfGlobals.MinimumRegionSize;
    // A multiple of 0 would divide by zero below, so it counts as 1, which means no rounding.
    const uint64_t multiple = sfGlobals.RegionSizeMultiple ? sfGlobals.RegionSizeMultiple : 1;
    return (q + multiple - 1) / multiple * multiple;
}
