// What the generated procedure layers (csprocs.h) are written with: the
// items of argument and result records beyond the record kit, the stub's
// call, and the guard that releases a wrapper's result record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "service/cs/cscall.h"
#include "service/cs/cssession.h"
#include "service/cs/csxdr.h"
#include "service/cs/tsclient.h"
#include "service/cs/tsdispatch.h"
#include "service/cs/tsserver.h"

// The limit agreed for unbounded texts that servers return (a 16380-byte
// text buffer): 8190 characters and the terminator. Callers' buffers for
// such texts hold csOutTextMax + 1 characters.
constexpr uint32_t csOutTextMax = 8190;

namespace tsx {

// The leading flag: one u_char unit that must be 0.
inline auto csFlag(uint32_t& flag) {
    return make([&flag](XDR* x, uint32_t) {
        uint8_t v = static_cast<uint8_t>(flag);
        if (!tsxdrU8(x, &v)) return false;
        if (x->x_op == XDR_DECODE) {
            flag = v;
            return v == 0;
        }
        return true;
    });
}

// The caller's maximum of an out array: the server will allocate that many
// elements, so a maximum whose buffer would not fit a record is refused.
inline auto csBound(const uint32_t& maximum, uint32_t elementSize) {
    return make([&maximum, elementSize](XDR* x, uint32_t) {
        return x->x_op != XDR_DECODE || uint64_t{maximum} * elementSize <= tsRecordCap;
    });
}

inline auto csText(char16_t*& text, uint32_t maxChars) {
    return make([&text, maxChars](XDR* x, uint32_t) { return tsxdrWStr(x, &text, maxChars); });
}

// A pointer to a record that travels as a reference to a reference.
template <class T>
auto csRefRef(T*& p) {
    return make([&p](XDR* x, uint32_t d) {
        uint32_t outer = p != nullptr ? 1 : 0;
        if (x->x_op == XDR_FREE) return tsxdrRef(x, reinterpret_cast<void**>(&p), sizeof(T), &erased<T>, d);
        if (x->x_op == XDR_ENCODE && outer == 0) return static_cast<bool>(tsxdrU32(x, &outer));
        if (x->x_op == XDR_ENCODE) return tsxdrU32(x, &outer) && tsxdrRef(x, reinterpret_cast<void**>(&p), sizeof(T), &erased<T>, d);
        if (!tsxdrU32(x, &outer) || outer > 1) return false;
        return outer == 0 || tsxdrRef(x, reinterpret_cast<void**>(&p), sizeof(T), &erased<T>, d);
    });
}

// The count of an out array must be the count parameter's value (a number
// decoded before it, or a pointer to one). A reply refused before the entry
// ran has no count to point to: it may carry no elements.
inline bool csCountMatches(uint32_t count, const uint32_t& parameter) { return count == parameter; }
inline bool csCountMatches(uint32_t count, uint32_t* const& parameter) {
    return parameter != nullptr ? *parameter == count : count == 0;
}

// The maximum an out array decodes with: the reply's own, and never more
// than the caller's (limit; 0 on the server, which encodes only).
inline uint32_t csDecodeMax(XDR* x, uint32_t maximum, uint32_t limit) {
    return x->x_op == XDR_DECODE && limit != 0 ? std::min(maximum, limit) : maximum;
}

template <class T, class C>
auto csOutArray(T*& elements, uint32_t& count, const uint32_t& maximum, const uint32_t& limit, const C& countParameter) {
    return make([&elements, &count, &maximum, &limit, &countParameter](XDR* x, uint32_t d) {
        if (!tsxdrArray(x, reinterpret_cast<void**>(&elements), &count, csDecodeMax(x, maximum, limit), sizeof(T),
                        &erased<T>, d))
            return false;
        return x->x_op == XDR_FREE || csCountMatches(count, countParameter);
    });
}

template <class C>
auto csOutBytes(uint8_t*& data, uint32_t& count, const uint32_t& maximum, const uint32_t& limit,
                const C& countParameter) {
    return make([&data, &count, &maximum, &limit, &countParameter](XDR* x, uint32_t) {
        if (!tsxdrBytes(x, &data, &count, csDecodeMax(x, maximum, limit))) return false;
        return x->x_op == XDR_FREE || csCountMatches(count, countParameter);
    });
}

template <size_t N>
auto csOutNames(csName128 (&names)[N], uint32_t& count, uint32_t* const& countParameter) {
    return make([&names, &count, &countParameter](XDR* x, uint32_t d) {
        if (!tsxdrArrayField(x, names, &count, N, sizeof(csName128), &erased<csName128>, d)) return false;
        return x->x_op == XDR_FREE || csCountMatches(count, countParameter);
    });
}

}  // namespace tsx

// One call of a procedure on a transport: "<name>:Client Handle=(nil)!" and
// 16 without a transport, "<name>_V2" printed for any other failure.
int csStubCall(const char16_t* name, uint32_t procedure, tsTransport transport, tsxdrproc_t argsRoutine, void* args,
               tsxdrproc_t resultRoutine, void* result);

// Releases what decoding put into a wrapper's result record: the caller's
// buffers (attached for decoding in place) are detached first, so that the
// release never touches them. release() runs between attempts and at the
// end; the destructor runs it when an error routine throws (which may have
// freed the session, so the guard never reads it).
template <class R, class Attach, class Detach>
class csResultGuard {
public:
    csResultGuard(R& result, tsxdrproc_t routine, Attach attach, Detach detach)
        : result_(result), routine_(routine), attach_(attach), detach_(detach) {}
    ~csResultGuard() { release(); }
    csResultGuard(const csResultGuard&) = delete;
    csResultGuard& operator=(const csResultGuard&) = delete;

    void attach() { attach_(result_); }
    void release() {
        detach_(result_);
        tsxdrFree(routine_, &result_);
        result_ = R{};
    }

private:
    R& result_;
    tsxdrproc_t routine_;
    Attach attach_;
    Detach detach_;
};
