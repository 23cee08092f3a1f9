// CRC-32 of journal entries (zlib's: the bit-reflected polynomial
// 0xEDB88320). Every entry is checksummed whole, so a large transaction
// checksums as many bytes as it journals; ISA-L's reflected CRC-32 gives
// zlib's value and folds with carry-less multiplication where the
// processor has it, several times faster than zlib's tables.
#include <isa-l/crc.h>

#include "service/ds/fj/dsfj_internal.h"

#if defined(__x86_64__)
// ISA-L's routine returns with the upper halves of the vector registers
// in use, and every SSE instruction of the process (the rest of it is
// built for SSE) then pays for mixing the two: the catalog's look-ups ran
// a fifth slower and its scans half as fast, long after the last
// checksum. They are cleared after each call, as code built for AVX does;
// a processor without AVX has no upper halves (and no such instruction).
__attribute__((target("avx"))) static void upperClear() { __builtin_ia32_vzeroupper(); }
static bool upperHalves() {
    static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
    return avx;
}
#endif

uint32_t _dsfjCrc32(uint32_t crc, const uint8_t* bytes, size_t count) {
    const uint32_t result = crc32_gzip_refl(crc, bytes, count);
#if defined(__x86_64__)
    if (upperHalves()) upperClear();
#endif
    return result;
}
