// The XDR kit: extension items with bounded decoding.
#include "service/cs/tsxdr.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The operation tables of libtirpc's memory streams (aligned and unaligned
// buffers use two), learnt from streams of our own.
struct MemOps {
    const void* aligned = nullptr;
    const void* unaligned = nullptr;
    // Creates one stream on an 8-byte boundary and one a byte past it, so that libtirpc picks each
    // of its two tables; only the table addresses are kept and nothing is read from the buffer.
    MemOps() {
        alignas(8) static char buffer[16];
        XDR x;
        xdrmem_create(&x, buffer, 8, XDR_DECODE);
        aligned = x.x_ops;
        xdrmem_create(&x, buffer + 1, 8, XDR_DECODE);
        unaligned = x.x_ops;
    }
};

// The size is 64-bit so that callers can multiply a wire count without wrapping before the
// comparison.
bool fitsLeft(XDR* xdrs, uint64_t bytes) { return bytes <= tsxdrBytesLeft(xdrs); }

// A decoded count: its maximum, one unit per element at least, the cap.
bool countFits(XDR* xdrs, uint32_t count, uint32_t max, uint64_t elementSize) {
    // XDR items take at least 4 bytes, so a count of 1000 with 100 bytes left is refused here,
    // before anything is allocated for it. The last test bounds the memory size, which can be far
    // larger than the wire size.
    return count <= max && fitsLeft(xdrs, uint64_t{count} * 4) && uint64_t{count} * elementSize <= kTsxdrAllocCap;
}

// The stream is zeroed and has no operations behind it, so `proc` may only release memory when it
// sees XDR_FREE, not read or write through the stream.
void freeElements(uint8_t* base, uint32_t count, uint32_t elementSize, tsxdrproc_t proc, uint32_t disc) {
    XDR x{};
    x.x_op = XDR_FREE;
    for (uint32_t i = 0; i < count; ++i) proc(&x, base + uint64_t{i} * elementSize, disc);
}

// Elements in order; on a failed decode what the earlier ones hold is freed.
bool elements(XDR* xdrs, uint8_t* base, uint32_t count, uint32_t elementSize, tsxdrproc_t proc, uint32_t disc) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!proc(xdrs, base + uint64_t{i} * elementSize, disc)) {
            // i + 1 includes the element that failed, since it may already hold allocations from
            // its first fields. `proc` must therefore accept a half-decoded element when freeing.
            if (xdrs->x_op == XDR_DECODE) freeElements(base, i + 1, elementSize, proc, disc);
            return false;
        }
    }
    return true;
}

// Big-endian UTF-16 units, zero-padded to 4.
bool textEncode(XDR* xdrs, const char16_t* text, uint32_t n) {
    // The count on the wire is in units, not bytes, and carries no terminator: "AB" becomes 00 00
    // 00 02 00 41 00 42. With three units xdr_opaque adds two zero bytes after the six.
    uint32_t count = n;
    if (!xdr_uint32_t(xdrs, &count)) return false;
    if (n == 0) return true;
    std::vector<char> bytes(size_t{n} * 2);
    for (uint32_t i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<char>(text[i] >> 8);
        bytes[2 * i + 1] = static_cast<char>(text[i] & 0xFF);
    }
    return xdr_opaque(xdrs, bytes.data(), n * 2);
}

// Reads n units into `out` (room for n + 1) and terminates it.
bool textDecodeInto(XDR* xdrs, char16_t* out, uint32_t n) {
    if (n > 0) {
        if (!xdr_opaque(xdrs, reinterpret_cast<char*>(out), n * 2)) return false;
        // Converts in place: unit i overwrites just bytes 2i and 2i + 1, which have been read by
        // then, so later units are still intact.
        auto* b = reinterpret_cast<const uint8_t*>(out);
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t unit = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
            out[i] = unit;
        }
    }
    out[n] = 0;
    return true;
}

// A result equal to `limit` means no terminator was found within it; the encoders use this to
// refuse text that is too long without reading further.
uint32_t textLength(const char16_t* text, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

}  // namespace

uint32_t tsxdrBytesLeft(XDR* xdrs) {
    static const MemOps ops;
    // In a memory stream x_handy is the number of bytes left. Other stream kinds use it
    // differently, so they report UINT32_MAX and only the count and allocation caps bound their
    // decoding.
    if (xdrs->x_ops == ops.aligned || xdrs->x_ops == ops.unaligned) return xdrs->x_handy;
    return UINT32_MAX;
}

bool tsxdrU32(XDR* xdrs, uint32_t* value) { return xdr_uint32_t(xdrs, value); }
// The 16-bit and 8-bit items still occupy a full 4-byte unit on the wire.
bool tsxdrU16(XDR* xdrs, uint16_t* value) { return xdr_u_short(xdrs, value); }
bool tsxdrU8(XDR* xdrs, uint8_t* value) { return xdr_u_char(xdrs, value); }
bool tsxdrEnum(XDR* xdrs, uint32_t* value) { return xdr_uint32_t(xdrs, value); }

// The low word goes first, the reverse of XDR's own hyper integer: 0x0000000100000002 is sent as
// 00000002 00000001. Swapping in xdr_uint64_t would change the wire format.
bool tsxdrU64(XDR* xdrs, uint64_t* value) {
    uint32_t low = static_cast<uint32_t>(*value), high = static_cast<uint32_t>(*value >> 32);
    if (!xdr_uint32_t(xdrs, &low) || !xdr_uint32_t(xdrs, &high)) return false;
    if (xdrs->x_op == XDR_DECODE) *value = uint64_t{high} << 32 | low;
    return true;
}

// An optional item: a presence word of 0 or 1, then the item if present. A null field is allocated
// on decode, while a non-null one is filled in place and stays with the caller if decoding fails.
bool tsxdrRef(XDR* xdrs, void** field, uint32_t size, tsxdrproc_t proc, uint32_t disc) {
    switch (xdrs->x_op) {
    case XDR_FREE:
        if (*field != nullptr) {
            proc(xdrs, *field, disc);
            std::free(*field);
            *field = nullptr;
        }
        return true;
    case XDR_ENCODE: {
        uint32_t present = *field != nullptr ? 1 : 0;
        if (!xdr_uint32_t(xdrs, &present)) return false;
        return present == 0 || proc(xdrs, *field, disc);
    }
    case XDR_DECODE: {
        uint32_t present = 0;
        if (!xdr_uint32_t(xdrs, &present)) return false;
        if (present == 0) {
            // An empty reference into a place we were given keeps the place.
            return true;
        }
        // Any presence word other than 0 and 1 is rejected rather than taken as true.
        if (present != 1 || size > kTsxdrAllocCap) return false;
        const bool allocated = *field == nullptr;
        if (allocated) {
            *field = std::calloc(1, size);
            if (*field == nullptr) return false;
        }
        if (proc(xdrs, *field, disc)) return true;
        if (allocated) {
            // The caller's stream is still in decode mode, so a separate one releases what the
            // partly decoded item holds. This relies on calloc having left its unread pointers
            // null.
            XDR f{};
            f.x_op = XDR_FREE;
            proc(&f, *field, disc);
            std::free(*field);
            *field = nullptr;
        }
        return false;
    }
    }
    return false;
}

bool tsxdrArray(XDR* xdrs, void** elementsPtr, uint32_t* count, uint32_t max, uint32_t elementSize,
                tsxdrproc_t proc, uint32_t disc) {
    switch (xdrs->x_op) {
    case XDR_FREE:
        // `*count` must still match the array here, as it decides how many elements are released;
        // it is left unchanged afterwards.
        if (*elementsPtr != nullptr) {
            freeElements(static_cast<uint8_t*>(*elementsPtr), *count, elementSize, proc, disc);
            std::free(*elementsPtr);
            *elementsPtr = nullptr;
        }
        return true;
    case XDR_ENCODE: {
        uint32_t n = *count;
        if (n > max || (n > 0 && *elementsPtr == nullptr)) return false;
        return xdr_uint32_t(xdrs, &n) && elements(xdrs, static_cast<uint8_t*>(*elementsPtr), n, elementSize, proc, disc);
    }
    case XDR_DECODE: {
        uint32_t n = 0;
        if (!xdr_uint32_t(xdrs, &n) || !countFits(xdrs, n, max, elementSize)) return false;
        const bool allocated = *elementsPtr == nullptr;
        if (allocated && n > 0) {
            *elementsPtr = std::calloc(n, elementSize);
            if (*elementsPtr == nullptr) return false;
        }
        *count = n;
        // On failure `elements` has already released what the elements hold, so only the block
        // itself remains to be freed.
        if (n == 0 || elements(xdrs, static_cast<uint8_t*>(*elementsPtr), n, elementSize, proc, disc)) return true;
        if (allocated) {
            std::free(*elementsPtr);
            *elementsPtr = nullptr;
        }
        *count = 0;
        return false;
    }
    }
    return false;
}

bool tsxdrArrayField(XDR* xdrs, void* field, uint32_t* count, uint32_t max, uint32_t elementSize,
                     tsxdrproc_t proc, uint32_t disc) {
    auto* base = static_cast<uint8_t*>(field);
    switch (xdrs->x_op) {
    case XDR_FREE:
        // The array lies inside its owner with room for `max` elements, so a larger count is
        // clamped to keep the walk within it.
        freeElements(base, *count <= max ? *count : max, elementSize, proc, disc);
        return true;
    case XDR_ENCODE: {
        uint32_t n = *count;
        return n <= max && xdr_uint32_t(xdrs, &n) && elements(xdrs, base, n, elementSize, proc, disc);
    }
    case XDR_DECODE: {
        uint32_t n = 0;
        if (!xdr_uint32_t(xdrs, &n) || !countFits(xdrs, n, max, elementSize)) return false;
        *count = n;
        if (elements(xdrs, base, n, elementSize, proc, disc)) return true;
        *count = 0;
        return false;
    }
    }
    return false;
}

// A fixed-length run: no count goes on the wire, so both sides must agree on `n`.
bool tsxdrVector(XDR* xdrs, void* first, uint32_t n, uint32_t elementSize, tsxdrproc_t proc, uint32_t disc) {
    return elements(xdrs, static_cast<uint8_t*>(first), n, elementSize, proc, disc);
}

bool tsxdrWStrField(XDR* xdrs, char16_t* field, uint32_t chars) {
    switch (xdrs->x_op) {
    case XDR_FREE: return true;
    case XDR_ENCODE: {
        const uint32_t n = textLength(field, chars);
        return n < chars && textEncode(xdrs, field, n);
    }
    case XDR_DECODE: {
        uint32_t n = 0;
        // n must stay below `chars` to leave room for the terminator: a field of 16 takes at most
        // 15 units.
        if (!xdr_uint32_t(xdrs, &n) || n >= chars || !fitsLeft(xdrs, uint64_t{n} * 2)) return false;
        return textDecodeInto(xdrs, field, n);
    }
    }
    return false;
}

bool tsxdrWStr(XDR* xdrs, char16_t** text, uint32_t maxChars) {
    // A maximum of 0 means no limit of its own, so the general text cap applies.
    const uint32_t limit = maxChars == 0 || maxChars > kTsxdrTextCap ? kTsxdrTextCap : maxChars;
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(*text);
        *text = nullptr;
        return true;
    case XDR_ENCODE: {
        // Null is sent as an empty string, so the receiver cannot tell the two apart.
        if (*text == nullptr) return textEncode(xdrs, u"", 0);
        // Looking one unit past the limit separates text of exactly `limit` units, which is
        // accepted, from longer text, which yields limit + 1 and is refused.
        const uint32_t n = textLength(*text, limit + 1);
        return n <= limit && textEncode(xdrs, *text, n);
    }
    case XDR_DECODE: {
        uint32_t n = 0;
        if (!xdr_uint32_t(xdrs, &n) || n > limit || !fitsLeft(xdrs, uint64_t{n} * 2)) return false;
        // A buffer supplied by the caller needs room for limit + 1 units, since its size is not
        // passed in.
        const bool allocated = *text == nullptr;
        if (allocated) {
            *text = static_cast<char16_t*>(std::malloc((size_t{n} + 1) * sizeof(char16_t)));
            if (*text == nullptr) return false;
        }
        if (textDecodeInto(xdrs, *text, n)) return true;
        if (allocated) {
            std::free(*text);
            *text = nullptr;
        }
        return false;
    }
    }
    return false;
}

bool tsxdrBytes(XDR* xdrs, uint8_t** data, uint32_t* count, uint32_t max) {
    switch (xdrs->x_op) {
    case XDR_FREE:
        std::free(*data);
        *data = nullptr;
        return true;
    case XDR_ENCODE: {
        uint32_t n = *count;
        if (n > max || (n > 0 && *data == nullptr)) return false;
        return xdr_uint32_t(xdrs, &n) && (n == 0 || xdr_opaque(xdrs, reinterpret_cast<char*>(*data), n));
    }
    case XDR_DECODE: {
        uint32_t n = 0;
        // All bounds are checked before malloc, so a large count in a short record costs no
        // memory.
        if (!xdr_uint32_t(xdrs, &n) || n > max || !fitsLeft(xdrs, n) || n > kTsxdrAllocCap) return false;
        const bool allocated = *data == nullptr;
        if (allocated && n > 0) {
            *data = static_cast<uint8_t*>(std::malloc(n));
            if (*data == nullptr) return false;
        }
        *count = n;
        if (n == 0 || xdr_opaque(xdrs, reinterpret_cast<char*>(*data), n)) return true;
        if (allocated) {
            std::free(*data);
            *data = nullptr;
        }
        *count = 0;
        return false;
    }
    }
    return false;
}

bool tsxdrBytesField(XDR* xdrs, uint8_t* field, uint32_t* count, uint32_t max) {
    // The field is part of its owner and not a heap block, so freeing must not reach the std::free
    // in tsxdrBytes.
    if (xdrs->x_op == XDR_FREE) return true;
    // Passing a non-null place makes tsxdrBytes decode into the field instead of allocating.
    uint8_t* place = field;
    return tsxdrBytes(xdrs, &place, count, max);
}

// Releases what the object holds, through the same procedure that decoded it, with a discriminant
// of 0; the object's own storage is not freed here.
void tsxdrFree(tsxdrproc_t proc, void* object) {
    XDR x{};
    x.x_op = XDR_FREE;
    proc(&x, object, 0);
}
