// Error information: the buffer, attaching, walking and the per-thread
// buffer. Texts are built in gsea_text.cpp.
#include "base/gs/gsea.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/gs/gsea_internal.h"
#include "base/gs/gsea_private.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"

namespace {

thread_local __gseaInfo* tlsBuffer = nullptr;
// What a thread without error information sees: a buffer that is not set
// up, so attaching reports the misuse and stores nothing.
thread_local __gseaInfo tlsUnset{};

// Cuts the stored count to the area, so that a header with a larger number cannot lead a walk
// beyond it.
uint32_t used(const __gseaInfo* b) { return std::min(b->AttachedInfoSize, GSEA_AREA_SIZE); }

// Closes the gap of `total` bytes at `pos`, which must lie inside the used area: with 30 bytes
// used, pos 10 and total 8, the 12 bytes from 18 on move down to 10 and 22 remain.
void removeField(__gseaInfo* b, uint32_t pos, uint32_t total) {
    uint32_t end = used(b);
    std::memmove(b->AttachedBuffer + pos, b->AttachedBuffer + pos + total, end - pos - total);
    b->AttachedInfoSize = end - total;
}

}  // namespace

// ---- field layout ----

uint32_t _gseaClassOf(KRgseaFieldID id) { return id >> 16; }

// Bytes of a value of this class, -1 for a text that carries its own end, -2 for a class whose
// length is not known, so that nothing behind such a field can be found.
int32_t _gseaFixedSize(uint32_t cls) {
    switch (cls) {
    case gseaClassNTError: return 4;
    case gseaClassPath:
    case gseaClassText: return -1;  // zero-terminated UTF-16
    case gseaClassBytes8: return 8;
    case gseaClassUINT64: return 8;
    case gseaClassINT32: return 4;
    case gseaClassUINT32: return 4;
    case gseaClassINT16: return 2;
    case gseaClassUINT16: return 2;
    case gseaClassINT8: return 1;
    case gseaClassUINT8: return 1;
    case gseaClassBOOLEAN: return 1;
    case gseaClassChar: return 2;
    case gseaClassTime: return 4;
    default: return -2;  // unknown
    }
}

// Reads one field, a 4-byte id and its value, without moving the buffer's position. The walks step
// to valuePos + valueSize while the state is Ok.
_gseaField _gseaFieldAt(const __gseaInfo* b, uint32_t pos) {
    _gseaField f;
    uint32_t end = used(b);
    // One to three leftover bytes also count as the end; gseaBufferWellFormed tells them from an
    // exact end by the position.
    if (pos + 4 > end) { f.state = _gseaField::End; return f; }
    std::memcpy(&f.id, b->AttachedBuffer + pos, 4);
    f.valuePos = pos + 4;
    int32_t fixed = _gseaFixedSize(_gseaClassOf(f.id));
    if (fixed == -2) { f.state = _gseaField::Unknown; return f; }
    if (fixed >= 0) {
        f.valueSize = static_cast<uint32_t>(fixed);
    } else {
        // A text ends at its terminator; one that does not end inside the
        // used area is malformed (a buffer from elsewhere).
        uint32_t p = f.valuePos;
        while (p + 1 < end && (b->AttachedBuffer[p] | b->AttachedBuffer[p + 1]) != 0) p += 2;
        if (p + 1 >= end) { f.state = _gseaField::Malformed; return f; }
        f.valueSize = p + 2 - f.valuePos;
    }
    if (f.valuePos + f.valueSize > end) { f.state = _gseaField::Malformed; return f; }
    f.state = _gseaField::Ok;
    return f;
}

// ---- buffers ----

void _gseaBufferInit(__gseaInfo* b) {
    std::memset(b, 0, sizeof *b);
    b->AttachedBufferSize = GSEA_AREA_SIZE;
    b->AllowClear = TRUE;
}

// Replaces the thread's earlier buffer, so pointers into that one end here. If memory runs out,
// null is returned and the thread is left with the unset buffer.
__gseaInfo* __gseaThreadBufferCreate() {
    __gseaThreadBufferFree();
    auto* b = new (std::nothrow) __gseaInfo;
    if (!b) return nullptr;
    _gseaBufferInit(b);
    tlsBuffer = b;
    return b;
}

void __gseaThreadBufferFree() {
    delete tlsBuffer;
    tlsBuffer = nullptr;
}

__gseaInfo* gseaThreadEASInfoGet() { return tlsBuffer ? tlsBuffer : &tlsUnset; }

__gseaInfo* _gseaBuffer(__gseaInfo* b) { return b ? b : gseaThreadEASInfoGet(); }

// Brings the header into range but does not look at the fields, which is the job of
// gseaBufferWellFormed. The used size is cut before the position, because the position is limited
// by it.
void gseaBufferSanitize(__gseaInfo* b) {
    b->AttachedBufferSize = GSEA_AREA_SIZE;
    b->AttachedInfoSize = used(b);
    b->CurrentPosition = std::min(b->CurrentPosition, b->AttachedInfoSize);
    b->AllowClear = b->AllowClear ? TRUE : FALSE;
    b->BufferOverflow = b->BufferOverflow ? TRUE : FALSE;
    b->Reserved = 0;
}

// True if the fields follow each other without a gap up to exactly the used size. An empty buffer
// passes; two stray bytes at the end do not, as the walk stops before them.
BOOLEAN gseaBufferWellFormed(const __gseaInfo* b) {
    if (b->AttachedInfoSize > GSEA_AREA_SIZE) return FALSE;
    uint32_t pos = 0;
    for (;;) {
        const _gseaField f = _gseaFieldAt(b, pos);
        if (f.state == _gseaField::End) return pos == b->AttachedInfoSize ? TRUE : FALSE;
        if (f.state != _gseaField::Ok) return FALSE;
        pos = f.valuePos + f.valueSize;
    }
}

void gseaBufferGet(__gseaInfo* buffer, uint32_t* size, void** data) {
    __gseaInfo* b = _gseaBuffer(buffer);
    if (size) *size = used(b);
    if (data) *data = b->AttachedBuffer;
}

void gseaBufferSet(__gseaInfo* buffer, uint32_t size, const void* data) {
    __gseaInfo* b = _gseaBuffer(buffer);
    if (b->AttachedBufferSize == 0) return;
    // More than the area can hold is cut to the area.
    size = std::min(size, GSEA_AREA_SIZE);
    if (data && size) std::memcpy(b->AttachedBuffer, data, size);
    b->AttachedInfoSize = size;
    // Behind the last byte, so reading the new content has to begin with gseaInfoFieldGetFirst or
    // a search from the start.
    b->CurrentPosition = size;
}

// Clears even where gseaInfoClear would refuse. Resetting the overflow flag also lets the next
// overflow print its message again.
void gseaInfoClearDammit(__gseaInfo* buffer) {
    __gseaInfo* b = _gseaBuffer(buffer);
    b->AttachedInfoSize = 0;
    b->CurrentPosition = 0;
    b->BufferOverflow = FALSE;
}

void gseaInfoClear() {
    __gseaInfo* b = gseaThreadEASInfoGet();
    if (pieAllowEASAttach() && b->AllowClear) gseaInfoClearDammit(b);
}

// ---- attaching ----

void _gseaInfoAttachTo(__gseaInfo* b, KRgseaFieldID id, const void* value, gseaFlag flag) {
    // When pieAllowEASAttach refuses, a replacement becomes an addition, so that fields already in
    // the buffer are kept.
    if (!pieAllowEASAttach()) flag = gseaAllowMultiple;
    if (b->AttachedBufferSize == 0) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    // Removes the first field with this id; the new value goes to the end, so a replaced field
    // changes its place.
    if (flag == gseaReplace) {
        for (uint32_t pos = 0;;) {
            _gseaField f = _gseaFieldAt(b, pos);
            if (f.state != _gseaField::Ok) break;
            if (f.id == id) {
                removeField(b, pos, 4 + f.valueSize);
                break;
            }
            pos = f.valuePos + f.valueSize;
        }
    }
    uint32_t cls = _gseaClassOf(id);
    int32_t fixed = _gseaFixedSize(cls);
    uint32_t size;
    std::u16string_view text;
    if (fixed == -1) {
        auto s = static_cast<const char16_t*>(value);
        // Null is stored as an empty text. The length search is bounded by the area, since a
        // longer text fails the capacity check anyway.
        text = s ? std::u16string_view(s, kr::u16nlen(s, GSEA_AREA_SIZE)) : std::u16string_view();
        size = static_cast<uint32_t>((text.size() + 1) * 2);
    } else {
        size = fixed > 0 ? static_cast<uint32_t>(fixed) : 0;
    }
    uint32_t capacity = std::min(b->AttachedBufferSize, GSEA_AREA_SIZE);
    uint32_t end = used(b);
    // At least one byte stays free: a 4-byte value needs end + 8 < capacity. A buffer that is not
    // set up has capacity 0 and always ends here. The message appears once until the flag is
    // cleared.
    if (end + 4 + size >= capacity) {
        if (!b->BufferOverflow) piciPrintf(nullptr, u"gseaInfoAttach: EAS buffer overflow\n");
        b->BufferOverflow = TRUE;
        return;
    }
    std::memcpy(b->AttachedBuffer + end, &id, 4);
    end += 4;
    if (fixed == -2) {
        b->AttachedInfoSize = end;
        b->CurrentPosition = end;
        piciPrintf(nullptr, u"gseaInfoAttach: unknown type %d\n", cls);
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
        return;
    }
    if (fixed == -1) {
        for (char16_t c : text) {
            b->AttachedBuffer[end++] = static_cast<uint8_t>(c & 0xFF);
            b->AttachedBuffer[end++] = static_cast<uint8_t>(c >> 8);
        }
        b->AttachedBuffer[end++] = 0;
        b->AttachedBuffer[end++] = 0;
    } else if (size > 0) {
        if (value) std::memcpy(b->AttachedBuffer + end, value, size);
        else std::memset(b->AttachedBuffer + end, 0, size);
        end += size;
    }
    b->AttachedInfoSize = end;
    b->CurrentPosition = end;
}

void gseaInfoAttach(KRgseaFieldID id, const void* value, gseaFlag flag) {
    _gseaInfoAttachTo(gseaThreadEASInfoGet(), id, value, flag);
}

void gseaAttachText(KRgseaFieldID id, std::u16string_view text, gseaFlag flag) {
    std::u16string s(text);
    gseaInfoAttach(id, s.c_str(), flag);
}

// Needs an id of a numeric class; for a text class the address of the number would be read as
// characters.
void gseaAttachNumber(KRgseaFieldID id, uint64_t value, gseaFlag flag) {
    // Little-endian host: the low bytes of the value are the stored form of
    // every numeric class.
    gseaInfoAttach(id, &value, flag);
}

// ---- walking ----

void* gseaInfoFieldGetNext(__gseaInfo* buffer, KRgseaFieldID* id) {
    __gseaInfo* b = _gseaBuffer(buffer);
    if (b->CurrentPosition >= used(b)) return nullptr;
    _gseaField f = _gseaFieldAt(b, b->CurrentPosition);
    if (f.state == _gseaField::Unknown) {
        piciPrintf(nullptr, u"gseaInfoFieldGetNext: Unknown EAS info type %d\n", _gseaClassOf(f.id));
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
        return nullptr;
    }
    if (f.state != _gseaField::Ok) return nullptr;
    if (id) *id = f.id;
    b->CurrentPosition = f.valuePos + f.valueSize;
    return b->AttachedBuffer + f.valuePos;
}

void* gseaInfoFieldGetFirst(__gseaInfo* buffer, KRgseaFieldID* id) {
    __gseaInfo* b = _gseaBuffer(buffer);
    b->CurrentPosition = 0;
    return gseaInfoFieldGetNext(b, id);
}

// With fromStart FALSE the search goes on from the current position, so repeated calls deliver
// duplicates of an id one after the other. A failed search leaves the position unchanged.
void* gseaInfoFieldIDGet(__gseaInfo* buffer, BOOLEAN fromStart, KRgseaFieldID id) {
    __gseaInfo* b = _gseaBuffer(buffer);
    uint32_t pos = fromStart ? 0 : std::min(b->CurrentPosition, used(b));
    for (;;) {
        _gseaField f = _gseaFieldAt(b, pos);
        if (f.state == _gseaField::Unknown) {
            piciPrintf(nullptr, u"gseaInfoFieldIDGet: Unknown EAS type %d\n", _gseaClassOf(f.id));
            pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
            return nullptr;
        }
        if (f.state != _gseaField::Ok) return nullptr;
        pos = f.valuePos + f.valueSize;
        if (f.id == id) {
            b->CurrentPosition = pos;
            return b->AttachedBuffer + f.valuePos;
        }
    }
}

uint32_t gseaKRErrorLevelGet(__gseaInfo* buffer) {
    __gseaInfo* b = _gseaBuffer(buffer);
    uint32_t n = 0;
    for (uint32_t pos = 0;;) {
        _gseaField f = _gseaFieldAt(b, pos);
        if (f.state != _gseaField::Ok) return n;
        if (f.id == KRgseaKRError) ++n;
        pos = f.valuePos + f.valueSize;
    }
}

// `array` must have room for as many pointers as gseaKRErrorLevelGet counts; both walk the same
// way. The pointers lead into the buffer and hold as long as its content stays in place.
void gseaKRErrorPointers(__gseaInfo* buffer, void** array) {
    __gseaInfo* b = _gseaBuffer(buffer);
    uint32_t n = 0;
    for (uint32_t pos = 0;;) {
        _gseaField f = _gseaFieldAt(b, pos);
        if (f.state != _gseaField::Ok) return;
        if (f.id == KRgseaKRError) array[n++] = b->AttachedBuffer + f.valuePos;
        pos = f.valuePos + f.valueSize;
    }
}
