// The Holdfast store type (store tag 2): on a storage server a policy's
// replica is a set of Holdfast objects with their versions, the data of
// each current instance in a disk-cache file. Its store table plays into
// that world through the same slots as the NT store; its finds walk the
// catalog as the synchronization and administrators see it.
//
// A Holdfast task runs only on the storage server as a destination, or as
// the source of a restore (job types 7, 11, 13) that sends objects back.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/store/sf/sf.h"
#include "service/store/hx/hxrec.h"
#include "service/store/sf/sfsp.h"

struct __tmpmPolicySpecStruct;

inline constexpr uint32_t hxErrorBufferSize = 0x9027190E;     // Bytes
inline constexpr uint32_t hxErrorScanPathType = 0x9027190F;
inline constexpr uint32_t hxErrorNotInCatalog = 0x90271912;
inline constexpr uint32_t hxErrorSourceSide = 0x902F2501;

_sshxPolicySpecificMem* hxPolicyMemGet(__tmpmPolicySpecStruct* spec);

// "HX File Store" settings, read at start (seconds in the file).
struct sshxSettingsStruct {
    uint32_t OLMWaitMaxTime;          // ms, 3600 s
    uint32_t OLMReservationWaitTime;  // ms, 10 s
};
const sshxSettingsStruct& sshxSettingsGet();
// Read at each use by the dynamic play (default 1).
BOOLEAN sshxOrphanIORestartGet();

__piciScreenHandle hxdsScreenGet();  // "HX File Store Dynamic Support"
__piciScreenHandle hxssScreenGet();  // "HX File Store Sync Support"

// Fills the Holdfast store table; run by the store front after the NT
// store's start.
void hxInitialize();
void hxDeinitialize();

void hxPolicyMemInit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine);
void hxPolicyMemDeinit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine);

// The finds (store slots 8 to 12): the objects below a system-rooted path
// as of a view time; the empty path is the store's root, the protected
// systems.
sfFindHandle hxsmFindOpen(KRsfStorePath scanPath, oqQualHandle qual, sfFindOptions options, uint32_t viewTime,
                          BOOLEAN* nameOrder, sfPolicySpec spec);
BOOLEAN hxsmFindFirst(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags);
BOOLEAN hxsmFindNext(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags);
void hxsmFindDetach(sfFindHandle find);

// Restores (slots 31 and 38): an object queued and asked of the
// file-transfer layer (nothing while the task is being cancelled; a
// failure takes the entry off the queue again), and the restore's end told
// to its destination. Without `done` the call waits for the object's send;
// with it the call returns once the object is queued and `done` hears of
// the send's end (exactly once, unless the call throws).
void sshxftRestoreObject(sfPolicySpec spec, KRsfStorePath source, KRsfStorePath destination, uint32_t transferType,
                         KRsfPropertiesPackage* properties, const void* security, sfRestoreDoneFunc done = nullptr,
                         void* context = nullptr);
BOOLEAN sshxftRestoreComplete(sfPolicySpec spec, BOOLEAN success);

// Packaging for tape (slots 32 to 36): an object of the store copied into
// transfer records holding its streams' data, and such records written
// back into a file, by the tape protection and the media compaction. The
// open gives null for an object that is not there; a record that could not
// be written throws its error after the data put; the close frees the
// entry and its handles.
sfPackagingEntry sshxftObjectOpenForPackaging(uint32_t transferType, KRsfStorePath path);
sfPackagingEntry sshxftObjectCreateForPackaging(uint32_t transferType, KRsfStorePath path);
void sshxftObjectDataGetForPackaging(sfPackagingEntry entry, void* buffer, uint32_t size, uint32_t* bytes,
                                     uint32_t* status);
void sshxftObjectDataPutForPackaging(sfPackagingEntry entry, const void* buffer, uint32_t length, uint32_t* status);
void sshxftObjectCloseForPackaging(sfPackagingEntry entry);
void hxsmFindClose(sfFindHandle find);
