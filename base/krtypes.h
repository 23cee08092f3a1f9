// Fixed-width types of the system's records and interfaces.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t BOOLEAN;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;

// Thread identities are the kernel's thread ids, which fit 32 bits.
typedef uint32_t __pitThreadId;

// Packs a four-character owner tag ("gsl ") into a 32-bit word.
constexpr uint32_t KR_TAG(const char (&t)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(t[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(t[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(t[3])) << 24;
}
