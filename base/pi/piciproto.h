// The console screen protocol as it crosses the wire: the record kinds
// that the service and a terminal send each other and the record limits.
// Every record is a 4-byte header {kind, payload length, screen number, 0}
// followed by the payload; numbers are little-endian, texts UTF-16LE with
// a terminating 0.
#pragma once

#include <cstddef>
#include <cstdint>

// Screen record kinds sent by the service.
enum __piciTagsEnum : uint8_t {
    __piciTagOutputPositionSet = 0,
    __piciTagClearLine = 1,
    __piciTagScreenCreate = 2,
    __piciTagScreenDestroy = 3,
    __piciTagScreenAttributeSet = 4,
    __piciTagCharPut = 5,
    __piciTagTimeRecord = 6,
    __piciTagBellRing = 7,
    __piciTagAccessNextPage = 8,
    __piciTagInputCursorSet = 9,
    __piciTagFlush = 10,
};
typedef __piciTagsEnum __piciTags;
constexpr uint8_t __piciTagAuthError = 11;

// Kinds sent by a terminal.
enum : uint8_t {
    __piciTagAttach = 0x80,
    __piciTagDetach = 0x81,
    __piciTagKeyPut = 0x82,
    __piciTagCredentials = 0x83,
};

constexpr size_t PICI_HEADER_SIZE = 4;
// A record (header and payload) that either side accepts: the service's
// receive buffer holds 256 bytes.
constexpr size_t PICI_RECORD_MAX = 256;
constexpr size_t PICI_STRINGPUT_MAX = 121;
