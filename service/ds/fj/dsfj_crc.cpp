// CRC-32 of journal entries (zlib's: the bit-reflected polynomial
// 0xEDB88320). Every entry is checksummed whole, so a large transaction
// checksums as many bytes as it journals; ISA-L's reflected CRC-32 gives
// zlib's value and folds with carry-less multiplication where the
// processor has it, several times faster than zlib's tables.
#include <isa-l/crc.h>

#include "service/ds/fj/dsfj_internal.h"

uint32_t _dsfjCrc32(uint32_t crc, const uint8_t* bytes, size_t count) {
    return crc32_gzip_refl(crc, bytes, count);
}
