// CRC-32 of journal entries (zlib's: the bit-reflected polynomial
// 0xEDB88320). Every entry is checksummed whole, a few KiB each, so that
// a large transaction checksums as many bytes as it journals: where the
// processor multiplies without carries, whole 16-byte blocks are folded
// (the method of folding with carry-less multiplication), several times
// faster than zlib's tables; the rest goes through zlib.
#include <zlib.h>

#include "service/ds/fj/dsfj_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

__m128i load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// `x` carried forward by the distance whose constants `k` holds, added to
// `next`.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The running register `c` (not inverted) over `n` bytes, a multiple of 16
// and at least 64. The constants are x^d mod P, bit-reflected, for the
// distances of four blocks (512 +- 32 bits) and of one (128 +- 32), then
// for 64 bits, and Barrett's P and floor(x^64 / P).
__attribute__((target("pclmul,sse4.1"))) uint32_t foldBlocks(const uint8_t* p, size_t n, uint32_t c) {
    const __m128i byFour = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i byOne = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i to32 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, byFour, load(p));
        x2 = fold(x2, byFour, load(p + 16));
        x3 = fold(x3, byFour, load(p + 32));
        x4 = fold(x4, byFour, load(p + 48));
    }
    x1 = fold(fold(fold(x1, byOne, x2), byOne, x3), byOne, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, byOne, load(p));
    // 128 bits to 64, 64 to 32 above 32, then Barrett's reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, byOne, 0x10));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), to32, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool foldingAvailable() {
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return available;
}

}  // namespace
#endif

uint32_t _dsfjCrc32(uint32_t crc, const uint8_t* bytes, size_t count) {
#if defined(__x86_64__)
    if (count >= 64 && foldingAvailable()) {
        const size_t whole = count & ~size_t{15};
        crc = ~foldBlocks(bytes, whole, ~crc);
        bytes += whole;
        count -= whole;
    }
#endif
    return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(count)));
}
