// The storage-device interface: the functions and records through which
// media services and the health check drive tape libraries. The library
// `libsdbridge.so` implements it over files; callers link it or load it by
// name and bind each function by its name with the dynamic loader.
//
// Conventions every function keeps:
//   - The result is 0 or a code 0xFFFCxxxx (smsResult... below). A function
//     with a status out-parameter stores the same value there, a function
//     with a control block stores it in the block's completionStatus, and
//     every operation is complete when the call returns.
//   - Objects (changers, drives, magazines, media) are named by their
//     unique identifier, 0 to 499; a reserved object's handle is that
//     identifier.
//   - The connection is the 32-bit word NWSMSDConnectToSDI hands out.
//
// The changer, device and medium records keep their designed sizes and
// offsets (checked below), so that a caller may hold them in byte arrays.
// Records that carry buffers or handles are in-memory records of this
// interface: their pointers and session handles are native width.
#pragma once

#include <cstddef>
#include <cstdint>

// Object types.
enum : uint32_t {
    smsObjectChanger = 1,
    smsObjectDevice = 2,
    smsObjectMagazine = 3,
    smsObjectMedium = 4,
};

// Results.
inline constexpr uint32_t smsResultOk = 0;
inline constexpr uint32_t smsResultChangerNotReserved = 0xFFFCFFBF;
inline constexpr uint32_t smsResultCannotOpen = 0xFFFCFFC1;     // image cannot be opened or created
inline constexpr uint32_t smsResultBadPositionMode = 0xFFFCFFD0;
inline constexpr uint32_t smsResultSeekFailed = 0xFFFCFFD7;
inline constexpr uint32_t smsResultSetMark = 0xFFFCFFE7;
inline constexpr uint32_t smsResultFileMark = 0xFFFCFFE8;
inline constexpr uint32_t smsResultNotMounted = 0xFFFCFFEB;     // not reserved, or not mounted
inline constexpr uint32_t smsResultIoError = 0xFFFCFFEC;
inline constexpr uint32_t smsResultUnknownObject = 0xFFFCFFF1;
inline constexpr uint32_t smsResultBadConnection = 0xFFFCFFF3;
inline constexpr uint32_t smsResultEndOfMedium = 0xFFFCFFF6;
inline constexpr uint32_t smsResultFirstNotReserved = 0xFFFCFFFB;
// A record or buffer the call cannot use: missing, or too small for what
// the call must put into it or take out of it.
inline constexpr uint32_t smsResultBadArgument = 0xFFFCFFFD;
// An injected failure is 0xFFFC0000 OR the injected low bits.
inline constexpr uint32_t smsResultBase = 0xFFFC0000;

// The connection word ("FAKE" read as a little-endian word).
inline constexpr uint32_t smsConnectionWord = 0x454B4146;

// Positioning modes of NWSMSDMediaPosition.
enum : uint32_t {
    smsPositionRead = 1,        // sectorOrMark = the current block
    smsPositionSeek = 9,        // to block sectorOrMark
    smsPositionSpaceMarks = 12, // over sectorOrMark file marks (negative: backwards)
    smsPositionRewind = 16,
    smsPositionNothing = 17,
    smsPositionEndOfData = 18,
};

// Session data types of a control block.
enum : uint32_t {
    smsSessionData = 1,
    smsSessionFinalData = 2,
    smsSessionRaw = 3,  // written as it is (the trailer block)
};

// Erase modes of NWSMSDMediaDelete.
enum : uint32_t { smsEraseShort = 1, smsEraseLong = 2 };

// Transfer-buffer state after a completed transfer.
inline constexpr uint32_t smsTransferDone = 4;

// A 16-byte date and time (ECMA-167 form). On tape it is written field by
// field, little-endian.
struct ECMATime {
    uint16_t typeAndTimeZone;
    int16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t centiSecond;
    uint8_t hundredsOfMicroseconds;
    uint8_t microSeconds;
    uint32_t reserved;
};

struct NWSM_NAME_LIST {
    NWSM_NAME_LIST* next;
    const char16_t* name;
    void* other_info;
};

struct NWSMSD_OBJECT_LOCATION {
    uint32_t parentUniqueID;
    uint32_t parentObjectType;
    uint32_t elementType;
    uint32_t elementNumber;
};

// The head of every information record.
struct NWSMSD_OBJECT_INFO {
    uint32_t uniqueID;
    uint32_t objectType;
    NWSMSD_OBJECT_LOCATION location;
    char16_t name[64];
};

struct NWSMSD_OBJECT_STATUS {
    uint32_t object;
    uint32_t operation;
    uint32_t subjugateMode;
    uint32_t reservedStatus;
    uint32_t numberOfSharedApps;
};

struct NWSMSD_OBJECT_CAPACITY {
    uint32_t factor;
    uint32_t value;
};

struct NWSMSD_CHANGER_STATUS {
    NWSMSD_OBJECT_STATUS status;
    uint32_t objectBeingMoved;
};

struct NWSMSD_CHANGER_INFO {
    NWSMSD_OBJECT_INFO objectInfo;
    NWSMSD_CHANGER_STATUS changerStatus;
    uint32_t numberOfDevices;
    uint32_t numberOfSlots;
    uint32_t numberOfMailSlots;
    uint32_t SCSIID;
    uint32_t Port;
    uint32_t SCSIBus;
    uint32_t LUN;
};

struct NWSMSD_DEVICE_STATUS {
    NWSMSD_OBJECT_STATUS status;
    uint32_t magazineMountStatus;
    uint32_t mediaMountStatus;
};

struct NWSMSD_DEVICE_INFO {
    NWSMSD_OBJECT_INFO objectInfo;
    NWSMSD_DEVICE_STATUS deviceStatus;
    uint32_t deviceType;
    uint32_t relationship;
    uint32_t sequential;
    uint32_t removable;
    NWSMSD_OBJECT_CAPACITY capacity;
    uint32_t unitSize;
    uint32_t readAfterWrite;
    uint32_t compressionMethod;
    uint32_t encryptionMethod;
    uint32_t eccLevel;
    uint32_t SCSIID;
    uint32_t Port;
    uint32_t SCSIBus;
    uint32_t LUN;
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
    uint32_t reserved4;
};

struct NWSMSD_MAGAZINE_STATUS {
    NWSMSD_OBJECT_STATUS status;
    uint32_t magazineMountStatus;
};

struct NWSMSD_MAGAZINE_INFO {
    NWSMSD_OBJECT_INFO objectInfo;
    NWSMSD_MAGAZINE_STATUS magazineStatus;
    uint32_t numberOfSlots;
};

struct NWSMSD_MEDIA_STATUS {
    NWSMSD_OBJECT_STATUS status;
    uint32_t mediaMountStatus;
    uint32_t mediaState;
};

struct NWSMSD_MEDIA_INFO {
    NWSMSD_OBJECT_INFO objectInfo;
    NWSMSD_MEDIA_STATUS mediaStatus;
    ECMATime dateAndTime;
    ECMATime setDateAndTime;
    uint32_t number;
    uint32_t dataFormatType;
    uint32_t mediaType;
    uint32_t formatType;
    uint32_t unitSize;
    NWSMSD_OBJECT_CAPACITY totalCapacity;
    NWSMSD_OBJECT_CAPACITY capacityRemaining;
};

// A listing: the caller sets maxCount and points objectInfoStructArray at
// room for maxCount records of the listed type, laid out one after another
// at that type's record size.
struct NWSMSD_OBJECT_LIST {
    uint32_t totalCount;     // objects found
    uint32_t maxCount;       // records the array holds
    uint32_t responseCount;  // records written
    uint32_t uniqueID;
    void* objectInfoStructArray;
};

// A label or session header: bufferSize bytes of room at headerBuffer,
// headerSize bytes used; overflowSize counts what did not fit.
struct NWSMSD_HEADER_BUFFER {
    uint32_t bufferSize;
    uint32_t headerSize;
    uint32_t overflowSize;
    uint8_t* headerBuffer;
};

struct NWSMSD_TRANSFER_BUF_INFO {
    uint32_t sectorSize;
    uint32_t maxTransferBufferSize;
    uint32_t applicationAreaSize;
    uint32_t applicationAreaOffset;
    uint32_t transferBufferDataOffset;
};

struct NWSMSD_MEDIA_POSITION {
    uint32_t sectorOrMark;          // a block number, or a signed mark count
    uint32_t sessionSectorAddress;
};

// One transfer. `handle` is the session handle for session writes and the
// medium's identifier for raw reads and writes.
struct NWSMSD_CONTROL_BLOCK {
    uint8_t* transferBuffer;
    uint32_t transferBufferState;
    uint32_t finalTransferBuffer;
    uint32_t transferBufferSizeAllocated;
    uint32_t transferBufferSizeData;
    uint32_t transferBufferSequence;
    uint32_t sessionDataType;
    uint32_t transferBufferDataOffset;
    uint32_t completionStatus;
    uint64_t handle;
    NWSMSD_MEDIA_POSITION beginningPosition;
};

// The designed sizes and offsets of the records callers keep as bytes.
static_assert(sizeof(ECMATime) == 16);
static_assert(offsetof(NWSMSD_OBJECT_INFO, location.elementNumber) == 20);
static_assert(offsetof(NWSMSD_OBJECT_INFO, name) == 24);
static_assert(sizeof(NWSMSD_OBJECT_INFO) == 152);
static_assert(sizeof(NWSMSD_CHANGER_INFO) == 204);
static_assert(offsetof(NWSMSD_CHANGER_INFO, numberOfDevices) == 176);
static_assert(offsetof(NWSMSD_CHANGER_INFO, numberOfSlots) == 180);
static_assert(offsetof(NWSMSD_CHANGER_INFO, numberOfMailSlots) == 184);
static_assert(offsetof(NWSMSD_CHANGER_INFO, SCSIID) == 188);
static_assert(offsetof(NWSMSD_CHANGER_INFO, Port) == 192);
static_assert(offsetof(NWSMSD_CHANGER_INFO, SCSIBus) == 196);
static_assert(offsetof(NWSMSD_CHANGER_INFO, LUN) == 200);
static_assert(sizeof(NWSMSD_DEVICE_INFO) == 260);
static_assert(offsetof(NWSMSD_DEVICE_INFO, unitSize) == 204);
static_assert(offsetof(NWSMSD_DEVICE_INFO, SCSIID) == 224);
static_assert(offsetof(NWSMSD_DEVICE_INFO, Port) == 228);
static_assert(offsetof(NWSMSD_DEVICE_INFO, SCSIBus) == 232);
static_assert(offsetof(NWSMSD_DEVICE_INFO, LUN) == 236);
static_assert(sizeof(NWSMSD_MEDIA_INFO) == 248);
static_assert(offsetof(NWSMSD_MEDIA_INFO, dateAndTime) == 180);

#define KRSMS_API extern "C" __attribute__((visibility("default")))

// The functions, in their export order. Arguments named "ignored" are
// accepted and not looked at.

// The one interface instance: a static one-entry list.
KRSMS_API uint32_t NWSMListSDIs(const char* ignored, NWSM_NAME_LIST** list);
// Hands out the connection word and reads `LibraryReservation` under the
// machine registry key `registryKey` (missing: no error).
KRSMS_API uint32_t NWSMSDConnectToSDI(const char16_t* sdiName, uint32_t* connection,
                                      const char16_t* registryKey);
// Fills the information record of the object's type (up to 260 bytes).
KRSMS_API uint32_t NWSMSDGetObjectInfo(uint32_t ignoredConnection, uint32_t uniqueID,
                                       uint32_t ignoredSize, void* info);
// Lists the objects of a type: all of them (parent 0) or a parent's children.
KRSMS_API uint32_t NWSMSDListObjects(uint32_t connection, uint32_t objectType, uint32_t parentID,
                                     uint32_t ignoredRescan, uint32_t ignoredMode,
                                     NWSMSD_OBJECT_LIST* list, uint32_t* status);
KRSMS_API uint32_t NWSMSDMediaDelete(uint32_t connection, uint32_t medium, uint32_t mode,
                                     uint32_t* status);
KRSMS_API uint32_t NWSMSDMediaDismount(uint32_t connection, uint32_t medium, uint32_t* status);
// Copies the label block read at mount (remount first when asked). The
// connection word is not compared.
KRSMS_API uint32_t NWSMSDMediaHeaderReturn(uint32_t ignoredConnection, uint32_t medium,
                                           uint32_t remount, NWSMSD_HEADER_BUFFER* header,
                                           uint32_t* status);
KRSMS_API uint32_t NWSMSDMediaLabel(uint32_t connection, uint32_t medium,
                                    const NWSMSD_HEADER_BUFFER* header, uint32_t* status);
KRSMS_API uint32_t NWSMSDMediaMount(uint32_t connection, uint32_t device, uint32_t medium,
                                    uint32_t* status);
KRSMS_API uint32_t NWSMSDMediaPosition(uint32_t connection, uint32_t medium,
                                       NWSMSD_MEDIA_POSITION* position, uint32_t mode,
                                       uint32_t* status);
KRSMS_API uint32_t NWSMSDMoveObject(uint32_t connection, uint32_t object, uint32_t ignoredMode,
                                    const NWSMSD_OBJECT_LOCATION* destination, uint32_t* status);
KRSMS_API uint32_t NWSMSDReadRawData(uint32_t connection, NWSMSD_CONTROL_BLOCK* control);
KRSMS_API uint32_t NWSMSDReleaseObject(uint32_t connection, const uint32_t* handle);
// Ends the connection: clears the word; later calls answer smsResultBadConnection.
KRSMS_API uint32_t NWSMSDReleaseSDI(uint32_t* connection);
// Reserves the object whose information record is given (its uniqueID).
KRSMS_API uint32_t NWSMSDReserveObject(uint32_t connection, const NWSMSD_OBJECT_INFO* object,
                                       uint32_t* handle, uint32_t* status);
KRSMS_API uint32_t NWSMSDSessionClose(uint32_t connection, uint64_t* session, uint32_t* status);
KRSMS_API uint32_t NWSMSDSessionOpenForWriting(uint32_t connection, uint32_t medium,
                                               const NWSMSD_HEADER_BUFFER* header,
                                               NWSMSD_TRANSFER_BUF_INFO* transfer,
                                               uint64_t* session, uint32_t* status);
KRSMS_API uint32_t NWSMSDSessionWriteData(uint32_t connection, NWSMSD_CONTROL_BLOCK* control);
KRSMS_API uint32_t NWSMSDTapeAlertsGet(uint32_t connection, uint32_t changer,
                                       uint64_t* changerAlerts, uint32_t device,
                                       uint64_t* deviceAlerts);
KRSMS_API uint32_t NWSMSDWriteRawData(uint32_t connection, uint32_t fileMark,
                                      NWSMSD_CONTROL_BLOCK* control);

// The function types, for callers that bind the names at run time.
using NWSMListSDIsFn = decltype(&NWSMListSDIs);
using NWSMSDConnectToSDIFn = decltype(&NWSMSDConnectToSDI);
using NWSMSDGetObjectInfoFn = decltype(&NWSMSDGetObjectInfo);
using NWSMSDListObjectsFn = decltype(&NWSMSDListObjects);
using NWSMSDMediaDeleteFn = decltype(&NWSMSDMediaDelete);
using NWSMSDMediaDismountFn = decltype(&NWSMSDMediaDismount);
using NWSMSDMediaHeaderReturnFn = decltype(&NWSMSDMediaHeaderReturn);
using NWSMSDMediaLabelFn = decltype(&NWSMSDMediaLabel);
using NWSMSDMediaMountFn = decltype(&NWSMSDMediaMount);
using NWSMSDMediaPositionFn = decltype(&NWSMSDMediaPosition);
using NWSMSDMoveObjectFn = decltype(&NWSMSDMoveObject);
using NWSMSDReadRawDataFn = decltype(&NWSMSDReadRawData);
using NWSMSDReleaseObjectFn = decltype(&NWSMSDReleaseObject);
using NWSMSDReleaseSDIFn = decltype(&NWSMSDReleaseSDI);
using NWSMSDReserveObjectFn = decltype(&NWSMSDReserveObject);
using NWSMSDSessionCloseFn = decltype(&NWSMSDSessionClose);
using NWSMSDSessionOpenForWritingFn = decltype(&NWSMSDSessionOpenForWriting);
using NWSMSDSessionWriteDataFn = decltype(&NWSMSDSessionWriteData);
using NWSMSDTapeAlertsGetFn = decltype(&NWSMSDTapeAlertsGet);
using NWSMSDWriteRawDataFn = decltype(&NWSMSDWriteRawData);

// The library's file name for the dynamic loader.
inline constexpr const char* smsLibraryName = "libsdbridge.so";
