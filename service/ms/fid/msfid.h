// The tape field codec: every structure on a tape is a stream of
// self-describing fields (a field identifier, a data size and the data),
// grouped into sections that open and close with the same identifier.
// Media services, the storage device and the health check all build and
// read tapes with these functions.
//
// Field identifiers (FIDs) are one to four bytes, most significant first:
// a first byte below 0x80 is the whole FID; 10xxxxxx takes a second byte
// and a third when the second has bit 7 set; 11xxxxxx takes three bytes
// and a fourth when the third has bit 7 set (the forms reached through
// bit 7 are the long FIDs). Some FIDs have a fixed data size and no size
// byte (see msfidFixedSize); the others carry a size byte: below 0x80 the
// size itself, 10xxxxnn followed by 1, 2, 4 or 8 size bytes (least
// significant first), 11xxxxxx a single data byte that is the size byte
// itself.
//
// Sections open with their FID carrying the two bytes A5 5A and close with
// the same FID and size 0; most follow the opening with FID 0x01 carrying
// a 16-bit length: the bytes from the end of that field to the close.
//
// Every call returns 0 or one of the msfidResult codes. Buffers are never
// read or written outside the length or room the caller gives.
#pragma once

#include <cstdint>

#include "platform/sms/krsms.h"

// A field runs past the end of the buffer.
inline constexpr uint32_t msfidResultOverrun = 0xFFFBFFF0;
// A missing argument, a field that is not the expected one, or data that
// do not match their size.
inline constexpr uint32_t msfidResultBadField = 0xFFFBFFFD;
// No room for a record header.
inline constexpr uint32_t msfidResultNoRoom = 0xFFFBFFFA;

// Field identifiers of the tape format.
enum : uint32_t {
    msfidLength = 0x01,               // 16-bit section length (32-bit in a data section)
    msfidSourceName = 0x02,
    msfidSourceType = 0x03,
    msfidSourceVersion = 0x04,
    msfidTransferBuffer = 0x05,       // section: transfer-buffer header
    msfidTransferBufferSize = 0x06,
    msfidTransferSequence = 0x07,
    msfidSessionSector = 0x08,
    msfidRecord = 0x09,               // section: record header
    msfidRecordSize = 0x0B,
    msfidSessionSectorAlt = 0x2E,
    msfidFinalBuffer = 0x40,
    msfidArchiveTime = 0x54,
    msfidUnusedBytes = 0x8000,
    msfidSubRecord = 0x8001,          // section: sub-record header
    msfidMediaLabel = 0x808000,       // section: media label (block 0)
    msfidSessionHeader = 0x808004,    // section: session header block
    msfidDescription = 0x808005,
    msfidSoftwareName = 0x808006,
    msfidSoftwareType = 0x808007,
    msfidSoftwareVersion = 0x808008,
    msfidSessionTrailer = 0x808009,   // section: session trailer block
    msfidBlockSize = 0x80800E,
    msfidFill = 0x808019,             // section: fill to the end of a block
    msfidMediumName = 0x808030,
    msfidOneByte = 0x80802F,          // exactly one data byte, no size byte (read only)
    msfidMediaNumber = 0x80F100,
    msfidLabelKind = 0x80F101,
    msfidLabelRevision = 0x80F300,
    msfidSetTimeStamp = 0x80F400,
    msfidLabelTimeStamp = 0x80F401,
    msfidSessionTimeStamp = 0x80F403,
    msfidLabelText = 0x81EFFE,
    msfidLabelHost = 0xC00C03,
    msfidLabelTapeId = 0xC00C41,
    msfidDataSection = 0xC00D01,      // section: an object's first piece of data
    msfidDataContinued = 0xC00D02,    // section: a continuation
    msfidAppTapeId = 0xC00D41,
    msfidAppBlockNumber = 0xC00D52,
};

// The end marker of a field table.
inline constexpr uint32_t msfidTableEnd = 0x20000000;

// One field as the codec sees it.
struct SMDF_FIELD_DATA {
    uint32_t fid;
    uint64_t dataSize;
    const uint8_t* data;       // into the buffer (decoding) or the caller's data (encoding)
    uint32_t bytesTransfered;  // bytes of the buffer the field occupies
    uint64_t dataOverflow;     // data bytes that did not fit in the buffer
};

// One wanted field of _msfidFieldsGet; a table ends with fid msfidTableEnd.
struct NWSM_GET_FIELDS_TABLE {
    uint32_t fid;
    void* data;         // where the field's data go
    uint32_t dataSize;  // the room there
    uint16_t found;     // 1 when the field was copied
};

// The label fields media services write.
struct NWSM_MEDIA_INFO {
    ECMATime timeStamp;
    ECMATime setTimeStamp;
    char16_t label[64];
    uint32_t number;  // 2 bytes are stored
};

// The session fields (texts without their terminator on tape).
struct NWSM_SESSION_INFO {
    ECMATime timeStamp;
    char16_t description[80];
    char16_t softwareName[80];
    char16_t softwareType[40];
    char16_t softwareVersion[10];
    char16_t sourceName[48];
    char16_t sourceType[40];
    char16_t sourceVersion[10];
};

struct NWSM_RECORD_HEADER_INFO {
    int32_t isSubRecord;
    uint32_t headerSize;
    uint32_t recordSize;
    uint8_t* addressOfRecordSize;  // the 4 record-size bytes in the buffer
    ECMATime archiveDateAndTime;
};

// The fixed data size of a FID, or -1 when it carries a size byte.
int64_t msfidFixedSize(uint32_t fid);

// Little-endian numbers of `bytes` bytes (1 to 8), as every number on tape.
void msfidPutLe(uint8_t* out, uint64_t value, int bytes);
uint64_t msfidGetLe(const uint8_t* in, int bytes);

// ECMATime as its 16 bytes on tape, and back.
void msfidTimeToBytes(const ECMATime& time, uint8_t (&bytes)[16]);
ECMATime msfidTimeFromBytes(const uint8_t* bytes);

// Decodes the field at the start of the buffer. A header byte is taken only
// while more than one byte remains; when one cannot be, or the data run
// past the end, the result is msfidResultOverrun with bytesTransfered the
// rest of the buffer and dataOverflow the data bytes missing.
uint32_t _msfidFieldGetNext(const uint8_t* buffer, uint32_t length, SMDF_FIELD_DATA* field);

// Writes field->fid, a size and dataLength bytes of field->data. The size
// format decides the size: ignored for a fixed-size FID (dataSize becomes
// the fixed size; the data must have it); below 0x80 the size itself (the
// data may not be longer); 11xxxxxx that byte alone (one data byte);
// 10xxxxxx the shortest counted form of field->dataSize. Data that do not
// fit in the room are counted in dataOverflow; a header that does not fit
// is msfidResultOverrun.
uint32_t _msfidFieldPutNext(uint8_t* buffer, uint32_t room, SMDF_FIELD_DATA* field,
                            uint8_t sizeFormat, uint64_t dataLength);

// Puts one field of `length` bytes (the one-byte size below 128, the
// counted form from 128) and advances position, room and total (total may
// be null). A field that does not fit whole is msfidResultOverrun and
// changes nothing.
uint32_t _msfidFieldPut(uint32_t fid, uint32_t length, const void* data, uint8_t** position,
                        uint32_t* room, uint16_t* total);

// Walks the fields from *position, skips to the first field `sectionFid`
// and copies each field of the table that follows (at most the entry's
// room) until `sectionFid` comes again or the length is used up. The
// position and length advance over what was walked.
uint32_t _msfidFieldsGet(uint32_t sectionFid, NWSM_GET_FIELDS_TABLE* table,
                         const uint8_t** position, uint32_t* length);

// Writes a record header (isSubRecord 0, 29 bytes) or a sub-record header
// (14 bytes) with its record size left for _msfidRecordInfoUpdate.
uint32_t _msfidRecordInfoSet(uint8_t** position, uint32_t* room, uint32_t* bytesWritten,
                             uint32_t flag, NWSM_RECORD_HEADER_INFO* info);
uint32_t _msfidRecordInfoUpdate(NWSM_RECORD_HEADER_INFO* info);
// Reads a record or sub-record header and advances past it.
uint32_t _msfidRecordInfoGet(uint8_t** position, uint32_t* length, NWSM_RECORD_HEADER_INFO* info);

// The eight session fields in their order; room must be at least 632 bytes
// and every text shorter than 64 characters.
uint32_t _msfidSessionHeaderSetInfo(const NWSM_SESSION_INFO* info, uint8_t* buffer, uint32_t room,
                                    uint32_t* length);

// The four label fields of media services; *total starts at 0.
uint32_t _msfidMediaHeaderSetInfo(const NWSM_MEDIA_INFO* info, uint8_t** position, uint32_t* room,
                                  uint16_t* total);
// Reads them back from a label block (the record is zeroed first).
uint32_t _msfidMediaHeaderGetInfo(const uint8_t* buffer, uint32_t length, NWSM_MEDIA_INFO* info);

// Section frames. msfidSectionOpen puts the FID with A5 5A and, when
// `lengthAt` is given, FID 0x01 with a 16-bit placeholder whose address it
// returns there; msfidSectionLength fills it with the bytes from its end
// to `end`. msfidSectionClose puts the FID with size 0.
uint32_t msfidSectionOpen(uint32_t fid, uint8_t** position, uint32_t* room, uint8_t** lengthAt);
uint32_t msfidSectionLength(uint8_t* lengthAt, const uint8_t* end);
uint32_t msfidSectionClose(uint32_t fid, uint8_t** position, uint32_t* room);

// Fills the rest of a block (room bytes from position, at least 14) with a
// fill section whose close is its last four bytes; the skipped bytes are
// zeroed.
uint32_t msfidFillPut(uint8_t* position, uint32_t room);
