// Media support: the one connection to the storage device, the discovery
// of jukeboxes (changers and magazine drives), their drives and on-line
// media, the device-type table, the operations on one drive, and the
// identities of jukeboxes and on-line media that travel to consoles.
//
// Every storage-device call sets its completion to msSDIPending, calls and
// polls every 10 ms while it stays so; a failing completion goes through
// msSDIErrorMap.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "platform/sms/krsms.h"
#include "service/ms/ms/ms.h"

// ---- Connection and discovery ---------------------------------------------------------

// Connects and discovers; called by the row "ms". Throws 0x9009270D,
// 0x9009270F or a discovery error, leaving nothing behind.
void _msmsMediaSupportInit(_msMigrationHandle state);
// Frees every jukebox and releases the connection.
void _msmsMediaSupportEnd(_msMigrationHandle state);
void _msmsJukeBoxesFree(_msMigrationHandle state);

// The next jukebox (the first for none; none at the end), under the
// media-services mutex.
_msJBHandle msmsJukeBoxScan(_msMigrationHandle state, _msJBHandle last);
// The next drive of the jukebox (the first for none). No lock.
_msDevHandle msmsDeviceScan(_msJBHandle jukebox, _msDevHandle last);
// A jukebox by record (when given), else by its storage-device id (or,
// byParent, the id of its parent).
BOOLEAN __msmsJukeBoxFind(_msMigrationHandle state, _msJBHandle jukebox, uint32_t uniqueId, BOOLEAN byParent,
                          _msJBHandle* out);
BOOLEAN __msmsDeviceFind(_msJBHandle jukebox, _msDevHandle drive, uint32_t uniqueId, _msDevHandle* out);

void _msmsJBDeviceListCreate(_msJBHandle jukebox);
void _msmsJBDeviceListDestroy(_msJBHandle jukebox);
void _msmsJBChangerRelease(_msJBHandle jukebox);
// After a magazine was taken out and put back (a new storage-device id).
void __msmsJBMagazineReattach(_msJBHandle jukebox);

// ---- The device-type table ---------------------------------------------------------------

struct __msmsJBTypeStruct {
    char16_t Name[64];
    uint32_t Model;  // KRmsJBModels
    uint32_t LoadCount;
    uint32_t CleanLoadCount;
    uint32_t CleanConstant;
    uint32_t MinXferRate;
    uint32_t MediaType;  // KRmsMediaType
};
// The first row whose name is a case-insensitive prefix of `name`, else
// "DEFAULT".
const __msmsJBTypeStruct* __msmsJBTypeGet(const char16_t* name);
// The type name of a jukebox's name (the "]" and "_"+hex rules).
std::u16string __msmsJBTypeNameGet(const char16_t* jukeboxName);
// Applies the row of the jukebox's type name and its registry overrides.
void __msmsJBTypeSet(_msJBHandle jukebox);

// ---- Date records ---------------------------------------------------------------------------

// The 16-byte date and time of a media header: UTC fields, type and time
// zone 0x1000.
void msmsTimeToDate(uint32_t seconds, ECMATime* date);
uint32_t msmsDateToTime(const ECMATime* date);

// ---- On-line media ------------------------------------------------------------------------------

_msOLMHandle msmsOLMScan(_msJBHandle jukebox, _msOLMHandle last);
void _msmsOLMListCreate(_msJBHandle jukebox);
void _msmsOLMListDestroy(_msJBHandle jukebox);
// Rescan after operator work; the caller holds the jukebox's ListMutex.
void _msmsOLMRescan(_msJBHandle jukebox);
void __msmsOLMScanSDIMedia(_msJBHandle jukebox, BOOLEAN rescan, uint32_t parent, BOOLEAN retryWhenEmpty);
BOOLEAN __msmsOLMFind(_msJBHandle jukebox, _msOLMHandle olm, uint32_t elementNumber, _msOLMHandle* out);
void __msmsOLMEmptySlotsAdd(_msJBHandle jukebox);
void __msmsOLMHandlesRelease(_msJBHandle jukebox);
void __msmsOLMInventoriedClear(_msJBHandle jukebox);
void __msmsOLMRemove(_msJBHandle jukebox, _msOLMHandle olm);
// The medium's block size as the storage device reports it; 0x9009273C.
uint32_t _msmsOLMSDIBlockSizeGet(_msOLMHandle olm);
// Copies Public into PublicCopy.
void _msmsOLMPublicCopy(_msOLMHandle olm);

// ---- Drive operations ---------------------------------------------------------------------------

_msDevHandle _msmsDeviceReserve(_msDevHandle drive);
void _msmsDeviceRelease(_msDevHandle drive);
void _msmsDeviceLoadMedia(_msDevHandle drive, _msOLMHandle olm);
void _msmsDeviceUnloadMedia(_msDevHandle drive);
void _msmsDeviceIdentifyMedia(_msDevHandle drive);
// Labels the tape in the drive with the template's MediaName,
// CreationDateTime and tape id (and this server's name).
void _msmsDeviceCreateMedia(_msDevHandle drive, _msOLMHandle templ);
// Moves every tape out of the jukebox's drives into free slots.
void _msmsDeviceRemoveTapes(_msJBHandle jukebox);
void _msmsDeviceRateUpdate(_msDevHandle drive);

// Whether a label block looks like this system's: bytes 0-2 are 80 80 00,
// byte 6 is 1, and the section's close lies inside the header read.
BOOLEAN __msmsHeaderLooksGood(const uint8_t* header, uint32_t headerSize);

// ---- Identities -----------------------------------------------------------------------------

// The ObjectId of a jukebox or an on-line medium: an opaque 32-bit number
// (never 0, never an address) that consoles hold and hand back, mapped to
// the live record of its kind.
enum msObjectKind : uint32_t { msObjectKindJukeBox = 1, msObjectKindOLM = 2 };
uint32_t _msmsObjectIdNew(msObjectKind kind, void* record);
void _msmsObjectIdForget(uint32_t id);
// The record, or null for an id that is not a live one of that kind.
void* _msmsObjectIdFind(msObjectKind kind, uint32_t id);

// The commands msms\JBScan, msms\DevScan and msms\OLMScan.
void msmsCommandRegister();
// Whether a handle typed at the console names a live jukebox.
BOOLEAN msmsJukeBoxIsLive(const void* handle);
