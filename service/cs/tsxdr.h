// The XDR kit of the management RPC program: the five extension items over
// libtirpc's stream primitives, and the templates from which every record
// routine is written as one line of fields (csxdr.h).
//
// Every routine has the form (stream, object, discriminant) -> bool and
// serves the three operations of the stream: encode, decode, free.
//
// Byte forms, for anyone who builds requests outside this code base
// (all numbers are XDR unsigned integers: 4 bytes, most significant first):
//   u_long, u_int, enumeration  one 4-byte unit
//   u_short, u_char              one 4-byte unit each (the value widened)
//   u64                          two units: the low 32 bits, then the high 32 bits
//   reference                    RFC 1832 optional data: 0 for an empty
//                                pointer, or 1 followed by the object
//   counted array                the element count, then the elements
//   fixed vector                 the elements only
//   wide string                  the count of UTF-16 units without the
//                                terminator, then the units, each most
//                                significant byte first, zero-padded to a
//                                multiple of 4; an empty pointer travels as
//                                count 0 and arrives as an empty text
//   bytes                        RFC 1832 variable-length opaque
//
// Decoding is bounded before anything is allocated: a count must not exceed
// its maximum, must fit the bytes left in the record where the stream
// knows them (every element takes at least one unit), and the allocation
// must stay under kTsxdrAllocCap. A routine that fails leaves nothing
// allocated behind it; what the fields before it decoded is released by
// running the same routine in free mode. Freeing never fails on anything
// that decoding produced, and fixed fields inside a record are never freed.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The designed routine form; the discriminant selects a union's arm. The
// result is the run time's bool_t, so that libtirpc may call the routines
// of whole argument and result records (it passes no discriminant; those
// routines give their items 0 and ignore their own).
typedef bool_t (*tsxdrproc_t)(XDR* xdrs, void* object, uint32_t discriminant);

// The run time's untyped routine type for any routine of ours or its own
// (through the generic function pointer, as the run time's callers do).
template <class F>
xdrproc_t tsxdrRunTime(F routine) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}
template <class F>
tsxdrproc_t tsxdrFromRunTime(F routine) {
    return reinterpret_cast<tsxdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

// Largest single block that decoding allocates (an array, a text, bytes).
constexpr size_t kTsxdrAllocCap = 16u << 20;
// Longest unbounded wide text that decodes (far above any real one).
constexpr uint32_t kTsxdrTextCap = 32767;

// Bytes left in the record when the stream knows them (memory streams),
// otherwise UINT32_MAX.
uint32_t tsxdrBytesLeft(XDR* xdrs);

// ---- The extension items --------------------------------------------------------------

// Reference to one object of `size` bytes: decoding into an empty pointer
// allocates the object (zeroed); freeing releases it and empties the pointer.
bool tsxdrRef(XDR* xdrs, void** field, uint32_t size, tsxdrproc_t proc, uint32_t disc);

// Counted array: `count` is the place of the count (written on decode),
// `max` its maximum. With `*elements` empty, decoding allocates the
// elements and freeing releases them; with `*elements` set (a caller's
// buffer of `max` elements) decoding writes in place.
bool tsxdrArray(XDR* xdrs, void** elements, uint32_t* count, uint32_t max, uint32_t elementSize,
                tsxdrproc_t proc, uint32_t disc);
// A counted array held in a fixed field of the record: decoded in place;
// freeing releases what the elements hold, never the field.
bool tsxdrArrayField(XDR* xdrs, void* field, uint32_t* count, uint32_t max, uint32_t elementSize,
                     tsxdrproc_t proc, uint32_t disc);
// Fixed vector of n elements, no count.
bool tsxdrVector(XDR* xdrs, void* first, uint32_t n, uint32_t elementSize, tsxdrproc_t proc, uint32_t disc);

// Wide text in a field of `chars` characters (the terminator included).
bool tsxdrWStrField(XDR* xdrs, char16_t* field, uint32_t chars);
// Wide text by pointer; decoding allocates it (or writes into `*text` when
// set, which must hold `maxChars` + 1 characters). maxChars 0: kTsxdrTextCap.
bool tsxdrWStr(XDR* xdrs, char16_t** text, uint32_t maxChars);

bool tsxdrEnum(XDR* xdrs, uint32_t* value);

// Opaque bytes: `*count` is the place of the length. Allocated on decode
// when `*data` is empty, otherwise written into the caller's buffer of
// `max` bytes.
bool tsxdrBytes(XDR* xdrs, uint8_t** data, uint32_t* count, uint32_t max);
// Bytes held in a fixed field of the record.
bool tsxdrBytesField(XDR* xdrs, uint8_t* field, uint32_t* count, uint32_t max);

bool tsxdrU32(XDR* xdrs, uint32_t* value);
bool tsxdrU16(XDR* xdrs, uint16_t* value);
bool tsxdrU8(XDR* xdrs, uint8_t* value);
bool tsxdrU64(XDR* xdrs, uint64_t* value);

// Runs `proc` on `object` in free mode (the run time's free routine).
void tsxdrFree(tsxdrproc_t proc, void* object);

// ---- Templates for record routines --------------------------------------------------
// Items refer to the record's fields (and to a maximum that is itself a
// field, read when the item runs: a count that bounds itself is checked
// against the value decoded just before it). They live for the one call of
// fields() they are written in.
// A record routine is written
//     TSXDR_RECORD(T, u32(p->a), wstr(p->name), rec(p->inner), ...)
// which defines xdr_T and the overload tsxdrOf(XDR*, T*, disc) through which
// the templates find it by type.

namespace tsx {

inline bool item(XDR* x, uint32_t& v, uint32_t) { return tsxdrU32(x, &v); }
inline bool item(XDR* x, uint16_t& v, uint32_t) { return tsxdrU16(x, &v); }
inline bool item(XDR* x, uint8_t& v, uint32_t) { return tsxdrU8(x, &v); }
inline bool item(XDR* x, uint64_t& v, uint32_t) { return tsxdrU64(x, &v); }
template <class T>
auto item(XDR* x, T& v, uint32_t d) -> decltype(tsxdrOf(x, &v, d)) {
    return tsxdrOf(x, &v, d);
}

// The designed routine of a type, with the object untyped.
template <class T>
bool_t erased(XDR* x, void* p, uint32_t d) {
    return item(x, *static_cast<T*>(p), d);
}
// A reference to a T, as an element routine (arrays of references).
template <class T>
bool_t erasedRef(XDR* x, void* p, uint32_t d) {
    return tsxdrRef(x, static_cast<void**>(p), sizeof(T), &erased<T>, d);
}

template <class F>
struct Item {
    F f;
    bool operator()(XDR* x, uint32_t d) const { return f(x, d); }
};
template <class F>
Item<F> make(F f) {
    return {f};
}

template <class T>
auto field(T& v) {
    return make([&v](XDR* x, uint32_t d) { return item(x, v, d); });
}
inline auto u32(uint32_t& v) { return field(v); }
inline auto u16(uint16_t& v) { return field(v); }
inline auto u8(uint8_t& v) { return field(v); }
inline auto u64(uint64_t& v) { return field(v); }
inline auto enm(uint32_t& v) {
    return make([&v](XDR* x, uint32_t) { return tsxdrEnum(x, &v); });
}
// A field of an enumeration type (one unit).
template <class E>
    requires std::is_enum_v<E>
auto enm(E& v) {
    return make([&v](XDR* x, uint32_t) {
        uint32_t t = static_cast<uint32_t>(v);
        if (!tsxdrEnum(x, &t)) return false;
        if (x->x_op == XDR_DECODE) v = static_cast<E>(t);
        return true;
    });
}
template <class T>
auto rec(T& v) {
    return field(v);
}
// A union, given the value of its discriminant field.
template <class U, class D>
auto uni(U& u, const D& disc) {
    return make([&u, &disc](XDR* x, uint32_t) { return tsxdrOf(x, &u, static_cast<uint32_t>(disc)); });
}
template <size_t N>
auto wstr(char16_t (&f)[N]) {
    return make([&f](XDR* x, uint32_t) { return tsxdrWStrField(x, f, N); });
}
inline auto wstrp(char16_t*& p) {
    return make([&p](XDR* x, uint32_t) { return tsxdrWStr(x, &p, 0); });
}
template <class T>
auto ref(T*& p) {
    return make([&p](XDR* x, uint32_t d) {
        return tsxdrRef(x, reinterpret_cast<void**>(&p), sizeof(T), &erased<T>, d);
    });
}
template <class T, size_t N>
auto vec(T (&f)[N]) {
    return make([&f](XDR* x, uint32_t d) { return tsxdrVector(x, f, N, sizeof(T), &erased<T>, d); });
}
// Counted array by pointer, with its count place and maximum.
template <class T>
auto arr(T*& p, uint32_t& count, const uint32_t& max) {
    return make([&p, &count, &max](XDR* x, uint32_t d) {
        return tsxdrArray(x, reinterpret_cast<void**>(&p), &count, max, sizeof(T), &erased<T>, d);
    });
}
// Counted array of references by pointer.
template <class T>
auto arrRefs(T**& p, uint32_t& count, const uint32_t& max) {
    return make([&p, &count, &max](XDR* x, uint32_t d) {
        return tsxdrArray(x, reinterpret_cast<void**>(&p), &count, max, sizeof(T*), &erasedRef<T>, d);
    });
}
// Counted array of references held in a fixed field.
template <class T, size_t N>
auto arrRefsField(T* (&f)[N], uint32_t& count) {
    return make([&f, &count](XDR* x, uint32_t d) {
        return tsxdrArrayField(x, f, &count, N, sizeof(T*), &erasedRef<T>, d);
    });
}
template <size_t N>
auto bytesField(uint8_t (&f)[N], uint32_t& count, uint32_t max) {
    return make([&f, &count, max](XDR* x, uint32_t) { return tsxdrBytesField(x, f, &count, max); });
}
inline auto bytes(uint8_t*& p, uint32_t& count, const uint32_t& max) {
    return make([&p, &count, &max](XDR* x, uint32_t) { return tsxdrBytes(x, &p, &count, max); });
}

template <class... I>
bool fields(XDR* x, uint32_t d, const I&... items) {
    return (items(x, d) && ...);
}

}  // namespace tsx

#define TSXDR_RECORD_DECLARE(T)                        \
    bool_t xdr_##T(XDR* xdrs, T* p, uint32_t disc);    \
    inline bool_t tsxdrOf(XDR* xdrs, T* p, uint32_t disc) { return xdr_##T(xdrs, p, disc); }

#define TSXDR_RECORD(T, ...)                                   \
    bool_t xdr_##T(XDR* xdrs, [[maybe_unused]] T* p, uint32_t disc) { \
        using namespace tsx;                                   \
        return fields(xdrs, disc, __VA_ARGS__);                \
    }
