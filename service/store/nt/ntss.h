// The NT store's synchronization support: the task's synchronization
// journal and the writers of its entries, the completion of a task's
// synchronization, an object's metadata read on the source and set on the
// target, and the target's steps of the synchronization-journal play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/store/nt/ntssinject.h"
#include "service/store/sf/sf.h"

struct __tmpmPolicySpecStruct;

inline constexpr uint32_t ntssErrorMetaDataOpen = 0x90271916;
inline constexpr uint32_t ntssErrorAttributes = 0x90271901;
inline constexpr uint32_t ntssErrorSecurityRead = 0x90271904;
inline constexpr uint32_t ntssErrorSecuritySet = 0x90271905;
inline constexpr uint32_t ntssErrorBasicSet = 0x90271908;
inline constexpr uint32_t ntssErrorEndOfFile = 0x90271915;
inline constexpr uint32_t ntssErrorCompression = 0x90271951;

struct __ntssGlobalsStruct {
    __piciScreenHandle SyncScreen;          // "NT File Store Sync Support"
    __piciScreenHandle OrdaAnalysisScreen;  // "ORDA Analysis Screen"
    BOOLEAN ErrorInjectArray[__ntssErrorSrcMax];  // atomic, by __ntssTestErrorSource
    uint32_t ErrorToInject;
    uint32_t OrdaReadWriteBufferSize;
    uint32_t OutboundJournalsHighWater;
    uint32_t OutboundJournalsLowWater;
    uint32_t OutboundJournalsDelay;
};
extern __ntssGlobalsStruct __ntssGlobals;

void ntssInitialize();
// Lets go of the screens ntssInitialize made.
void ntssDeinitialize();

void ntssSyncJournalGet(__tmpmPolicySpecStruct* spec);
void ntssSyncJournalRelease(__tmpmPolicySpecStruct* spec);
void ntssSyncJournalCancelRelease(__tmpmPolicySpecStruct* spec);

// The entry writers (entry type 6 into the synchronization journal).
uint32_t _ntssJnlEntryOpenWrite(__tmpmPolicySpecStruct* spec, const std::u16string& path, BOOLEAN isDirectory,
                                uint32_t streamCount);
void _ntssJnlEntryCloseWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, BOOLEAN notSent);
void _ntssJnlEntryMetaDataWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, const uint8_t* block, uint32_t length);
void _ntssJnlEntryOpenStreamWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t streamID,
                                  const std::u16string& name);
void _ntssJnlEntryStreamRegionWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t streamID, int64_t offset,
                                    const uint8_t* bytes, uint32_t length);
void _ntssJnlEntryStreamSizeWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t streamID, int64_t length);
void _ntssJnlEntryCloseStreamWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t streamID);
void _ntssJnlEntryDeleteStreamWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, const std::u16string& name);
uint32_t _ntssJnlEntryDeleteWrite(__tmpmPolicySpecStruct* spec, const std::u16string& path);
void _ntssJnlEntryTransferredWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID);
// The transferred entry and the close entry of an object that was sent,
// one after the other in one write of the journal.
void _ntssJnlEntryTransferredCloseWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID);
void _ntssJnlEntrySyncCompleteWrite(__tmpmPolicySpecStruct* spec);
void ntssNullEntryWrite(__tmpmPolicySpecStruct* spec);
// The task's next synchronization file identity (1 to 0x7FFFFFFF).
uint32_t ntssSyncFileIDNext(__tmpmPolicySpecStruct* spec);

// Store slot 14: the object compared region by region with the target's
// descriptors, what differs written as one group of entries; `targetLength`
// is the target's data stream length as its listing gave it (or
// sfLengthUnknown).
void ntssObjectSync(__tmpmPolicySpecStruct* spec, KRsfStorePath container, sfFindResults* object, KRsfORDA target,
                    sfRegionStruct* region, uint64_t targetLength);
// The region-descriptor build's object operations on the target: the
// replica of a source path, its attributes and metadata block.
void* ntssORDAObjectOpen(__tmpmPolicySpecStruct* spec, KRsfStorePath container, const sfFindResults* object);
BOOLEAN ntssORDAObjectPathGet(void* handle, std::u16string* path);
uint32_t ntssORDAObjectAttributesGet(void* handle);
uint8_t* ntssORDAObjectMetaDataGet(void* handle, uint64_t streamLength, uint32_t* size);
void ntssORDAObjectClose(void* handle);
// Store slot 15: an object only the target has, unless it is back on the
// source: a delete-object request in the task's dynamic journal for a
// partner whose synchronization-journal protocol is above version 1 (or
// when both halves run here), otherwise a delete entry.
void ntssObjectDelete(__tmpmPolicySpecStruct* spec, KRsfStorePath object);

// Store slot 5.
void ntssSynchronizationCompleteNotify(__tmpmPolicySpecStruct* spec);

// The metadata block (52 bytes and the security blob) of an object.
std::vector<uint8_t> _ntssObjectMetaDataGet(const char16_t* path, uint64_t length, uint32_t* attributes);
// Sets an object's metadata on the target. A path that is not there (2, 3)
// changes nothing; other failures throw.
void _ntssObjectMetaDataSet(const char16_t* path, uint32_t attributes, uint64_t creation, int64_t size,
                            uint64_t lastAccess, uint64_t lastWrite, uint64_t lastChange, uint32_t securitySize,
                            const void* security);
// The same for a file that the caller holds open for writing and that is
// `currentSize` bytes long (`path` names it in the reports): nothing is
// opened, and the end of file is set only when it moves.
void ntssFileMetaDataSet(int fd, const char16_t* path, int64_t currentSize, uint32_t attributes, uint64_t creation,
                         int64_t size, uint64_t lastAccess, uint64_t lastWrite, uint64_t lastChange,
                         uint32_t securitySize, const void* security);

// The target's steps of the synchronization play (scplay.h).
struct scssSyncEntry;
BOOLEAN ntssOpenEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
BOOLEAN ntssCloseEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
BOOLEAN _ntssObjectMetaDataProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
BOOLEAN _ntssObjectDeleteEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);
BOOLEAN ntssTransferredEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry);

// The destination of a received object: a staging name, or the mapped path.
std::u16string ntssDestinationPathGet(__tmpmPolicySpecStruct* spec, const char16_t* source, BOOLEAN staging);
