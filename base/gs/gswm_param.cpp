// The work manager's parameter buffer: the parameters of pending items,
// packed back to back in one block that grows and shrinks in whole
// increments. Every step runs under the manager mutex.
#include <cstring>

#include "base/gs/gsea.h"
#include "base/gs/gswm_internal.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"

namespace {

using Header = __gswmParameterHeader;

constexpr uint32_t kMemoryExhausted = 0x90000809;

uint64_t padded(uint32_t size) {
    constexpr uint64_t a = alignof(Header);
    return (static_cast<uint64_t>(size) + a - 1) / a * a;
}

Header* at(_gswmManager& m, uint64_t offset) { return reinterpret_cast<Header*>(m.Buffer + offset); }
void* dataOf(Header* h) { return reinterpret_cast<uint8_t*>(h) + sizeof(Header); }

[[noreturn]] void badEntry(uint32_t signature) {
    gseaAttachNumber(KRgseaWorkItemSignature, signature);
    THROW(gswmErrorBadSignature);
}

// The entry at `offset`, checked: a header that is not "GSWM", or whose
// size would leave the used part, is not an entry.
Header* entryAt(_gswmManager& m, uint64_t offset) {
    Header* h = at(m, offset);
    if (h->Signature != gswmSignature) badEntry(h->Signature);
    if (h->Size < sizeof(Header) || offset + h->Size > m.BufferUsed) badEntry(h->Signature);
    return h;
}

// After a move, every entry from `offset` on points its owner and its
// successor at its new place.
void relink(_gswmManager& m, uint64_t offset) {
    while (offset < m.BufferUsed) {
        Header* h = entryAt(m, offset);
        h->Owner->WorkParameter = dataOf(h);
        if (h->Next) h->Next = reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(h) + h->Size);
        offset += h->Size;
    }
}

void resize(_gswmManager& m, uint64_t size) {
    if (size > UINT32_MAX) {
        gseaAttachNumber(KRgseaMemoryRequest, UINT32_MAX);
        THROW(kMemoryExhausted);
    }
    m.Buffer = static_cast<uint8_t*>(pimRealloc(m.Buffer, static_cast<size_t>(size)));
    m.BufferSize = static_cast<uint32_t>(size);
    relink(m, 0);
}

// The space test for an entry of `n` bytes, applied until it fits. The
// repeated steps of one increment are taken in one reallocation; the
// resulting size is the same.
void makeRoom(_gswmManager& m, uint64_t n) {
    const uint64_t inc = m.BufferIncrement;
    const uint64_t need = m.BufferUsed + n;
    auto grown = [&](uint64_t from) { return need <= from ? from : from + (need - from + inc - 1) / inc * inc; };
    if (m.BufferSize < need) {
        resize(m, grown(m.BufferSize));
    } else if (m.BufferSize - need > inc && m.BufferSize > inc) {
        resize(m, grown((m.BufferUsed / inc + 1) * inc));
    }
}

}  // namespace

void* _gswmParameterStore(_gswmManager& m, __gswmHandle owner, const void* data, uint32_t size) {
    if (!m.Running) THROW(gswmErrorNotRunning);
    const uint64_t n = sizeof(Header) + padded(size);
    if (n > UINT32_MAX) {
        gseaAttachNumber(KRgseaMemoryRequest, size);
        THROW(kMemoryExhausted);
    }
    makeRoom(m, n);

    Header* last = nullptr;
    for (uint64_t offset = 0; offset < m.BufferUsed;) {
        last = entryAt(m, offset);
        offset += last->Size;
    }
    Header* h = at(m, m.BufferUsed);
    h->Signature = gswmSignature;
    h->Size = static_cast<uint32_t>(n);
    h->Next = nullptr;
    h->Owner = owner;
    h->DataSize = size;
    h->Reserved = 0;
    auto* bytes = static_cast<uint8_t*>(dataOf(h));
    if (data && size)
        std::memcpy(bytes, data, size);
    else
        std::memset(bytes, 0, size);
    std::memset(bytes + size, 0, n - sizeof(Header) - size);
    if (last) last->Next = h;
    m.BufferUsed += static_cast<uint32_t>(n);
    owner->WorkParameter = bytes;
    return bytes;
}

void _gswmParameterRemove(_gswmManager& m, void* data) {
    if (!m.Running) THROW(gswmErrorNotRunning);
    auto* p = static_cast<uint8_t*>(data);
    // Only an address whose header lies inside the used part can be an
    // entry's data (the data of an empty last entry is the used part's end).
    if (!m.Buffer || p < m.Buffer + sizeof(Header) || p > m.Buffer + m.BufferUsed) badEntry(0);
    Header* h = reinterpret_cast<Header*>(p) - 1;
    const uint64_t offset = reinterpret_cast<uint8_t*>(h) - m.Buffer;
    if (offset % alignof(Header) != 0) badEntry(0);
    entryAt(m, offset);
    h->Signature = 0;

    const uint32_t size = h->Size;
    const uint64_t following = m.BufferUsed - offset - size;
    if (following > 0) {
        std::memmove(h, reinterpret_cast<uint8_t*>(h) + size, following);
        m.BufferUsed -= size;
        relink(m, offset);
    } else {
        for (uint64_t o = 0; o < offset;) {
            Header* e = entryAt(m, o);
            if (o + e->Size == offset) e->Next = nullptr;
            o += e->Size;
        }
        m.BufferUsed -= size;
    }
    makeRoom(m, 0);
}

__gswmParameterHeader* _gswmParameterFind(_gswmManager& m, const void* data) {
    for (uint64_t offset = 0; offset < m.BufferUsed;) {
        Header* h = entryAt(m, offset);
        if (dataOf(h) == data) return h;
        offset += h->Size;
    }
    return nullptr;
}
