// The store front: one table of 42 operations per store type, the
// start-up and shutdown of the store modules, the "Store Front" settings,
// the comparison of find results and the time stamp of journal entries.
//
// A task's policy specification holds its store tag and the table of that
// type; every caller reaches a store only through the table. A slot that a
// store type does not fill is null, and a caller that meets an empty slot
// treats the request as not supported by the store. Until the store types
// land, slots 0 and 1 of both tables are the store-common memory's, and
// the slots of the common store code arrive with that code.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "service/jm/jmfile.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sfrec.h"

struct __tmpmPolicySpecStruct;
struct KRpsStorepathMappingTableStruct;
struct KRpsJobParamsStruct;
struct __ssscOpenFileTableEntryStruct;
struct _jmInboundJournalStruct;  // an inbound journal being played
struct sfFindHandleStruct;
typedef sfFindHandleStruct* sfFindHandle;
struct KRsfORDAStruct;  // object region descriptor array
typedef KRsfORDAStruct* KRsfORDA;
struct sfRegionStruct;  // region buffer
struct _ssscftFOTEntryStruct;  // a Fast Object Transfer entry
typedef _ssscftFOTEntryStruct* sfFOTEntry;
struct __csObjectIDStruct;  // task identity and file identity of one object
struct sfPackagingEntryStruct;
typedef sfPackagingEntryStruct* sfPackagingEntry;

typedef __tmpmPolicySpecStruct* sfPolicySpec;

// A find handle: the store type, the task's specification (or none) and
// the store type's own find state.
struct sfFindHandleStruct {
    uint32_t StoreType;  // KRsfStoreTag
    sfPolicySpec PolicySpec;
    void* StoreInfo;
};
// Through which a queue-cache transfer reports each object's end (`cont`
// FALSE once when the transfer stops; `error` 0 on success) and asks for
// the next object: its path, `isContainer` set, or null for none.
struct __gseaEAInfoStruct;
typedef KRsfStorePathStruct* (*sfTransferNextFunc)(void* context, BOOLEAN cont, uint32_t error,
                                                   __gseaEAInfoStruct* information, BOOLEAN* isContainer);

// How the sender of a restored object hears of the end of its send when
// it does not wait for it (RestoreObject with `done`).
struct __gseaEAInfoStruct;
typedef void (*sfRestoreDoneFunc)(void* context, uint32_t code, __gseaEAInfoStruct* information);

struct sfStoreTableStruct {
    void (*PolicyMemInit)(sfPolicySpec spec, BOOLEAN sourceMachine);
    void (*PolicyMemDeinit)(sfPolicySpec spec, BOOLEAN sourceMachine);
    void (*ReplicationStart)(sfPolicySpec spec);
    void (*ReplicationStop)(sfPolicySpec spec);
    void (*ReplicationCancel)(sfPolicySpec spec);
    void (*SynchronizationCompleteNotify)(sfPolicySpec spec);
    void* (*MappingObjectCreate)(KRpsStorepathMappingTableStruct* table);
    void (*MappingObjectDestroy)(void* mappingObject);
    sfFindHandle (*FindOpen)(KRsfStorePath scanPath, oqQualHandle qual, sfFindOptions options, uint32_t viewTime,
                             BOOLEAN* nameOrder, sfPolicySpec spec);
    BOOLEAN (*FindFirst)(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags);
    BOOLEAN (*FindNext)(sfFindHandle find, sfFindResults* result, uint32_t size, uint32_t* used, uint32_t* flags);
    void (*FindDetach)(sfFindHandle find);
    void (*FindClose)(sfFindHandle find);
    KRsfORDA (*ORDABuild)(sfPolicySpec spec, KRsfStorePath container, sfFindResults* object, KRsfORDA orda,
                          sfRegionStruct* region);
    // `targetLength`: the target's data stream length as its listing gave
    // it, sfLengthUnknown when not known.
    void (*ObjectSync)(sfPolicySpec spec, KRsfStorePath container, sfFindResults* object, KRsfORDA target,
                       sfRegionStruct* region, uint64_t targetLength);
    void (*ObjectDelete)(sfPolicySpec spec, KRsfStorePath object);
    void (*TransferObject)(sfPolicySpec spec, KRsfStorePath object, uint32_t transferType, uint32_t flags);
    void (*TransferQCache)(sfPolicySpec spec, KRsfStorePath first, uint32_t transferType, sfTransferNextFunc next,
                           void* context);
    void (*FileCreate)();
    void (*DirectoryCreate)(KRsfStorePath path, uint32_t flags);
    BOOLEAN (*JournalEntryPreprocess)(sfPolicySpec spec, const jmEntryView* entry);
    BOOLEAN (*JournalEntryPlay)(sfPolicySpec spec, const jmEntryView* entry, _jmInboundJournalStruct* journal);
    // `object` receives the 32-bit handle of the entry's open-file-table
    // entry, which the journal manager keeps as the object's identity.
    BOOLEAN (*JournalEntryPrePlay)(sfPolicySpec spec, const jmEntryView* entry, uint32_t* classification,
                                   uint32_t* object);
    BOOLEAN (*ObjectsReserve)(sfPolicySpec spec);
    void (*ObjectsRelease)(sfPolicySpec spec);
    void (*TaskXActionSafe)(sfPolicySpec spec);
    sfFOTEntry (*ObjectOpen)(__csObjectIDStruct* object, uint32_t* flags, uint32_t* transferType);
    sfFOTEntry (*ObjectCreate)(__csObjectIDStruct* object, uint32_t transferType, const char16_t* source,
                               const char16_t* destination, uint32_t flags, BOOLEAN rip, BOOLEAN restore,
                               uint32_t ripParent);
    void (*ObjectDataGet)(sfFOTEntry entry, void* buffer, uint32_t size, uint32_t* packaged, uint32_t* status);
    void (*ObjectDataPut)(sfFOTEntry entry, const void* buffer, uint32_t length, uint32_t* status);
    void (*ObjectClose)(sfFOTEntry entry);
    void (*RestoreObject)(sfPolicySpec spec, KRsfStorePath source, KRsfStorePath destination, uint32_t transferType,
                          KRsfPropertiesPackage* properties, const void* security, sfRestoreDoneFunc done,
                          void* context);
    sfPackagingEntry (*ObjectOpenForPackaging)(uint32_t transferType, KRsfStorePath path);
    sfPackagingEntry (*ObjectCreateForPackaging)(uint32_t transferType, KRsfStorePath path);
    void (*ObjectDataGetForPackaging)(sfPackagingEntry entry, void* buffer, uint32_t size, uint32_t* bytes,
                                      uint32_t* status);
    void (*ObjectDataPutForPackaging)(sfPackagingEntry entry, const void* buffer, uint32_t length, uint32_t* status);
    void (*ObjectCloseForPackaging)(sfPackagingEntry entry);
    BOOLEAN (*RestoreValidateAndRename)(KRtmTaskID task, char16_t* destination, uint32_t writeTimeLow,
                                        uint32_t writeTimeHigh, KRpsJobParamsStruct* params);
    BOOLEAN (*RestoreComplete)(sfPolicySpec spec, BOOLEAN success);
    BOOLEAN (*RegistryProtectComplete)(sfPolicySpec spec);
    BOOLEAN (*FOTQIsIdle)(sfPolicySpec spec);
    BOOLEAN (*FOTObjectScan)(const void* buffer, uint32_t length);
    // After the 42 slots, the journal play's one addition: a run of writes
    // of one object at adjacent offsets, consecutive in play order, played
    // as one write. The number of its first entries played (0: not yet);
    // null: the journal manager plays each entry through JournalEntryPlay.
    uint32_t (*JournalWriteRunPlay)(sfPolicySpec spec, const jmEntryView* entries, uint32_t count,
                                    _jmInboundJournalStruct* journal);
};
typedef sfStoreTableStruct* sfStoreTable;
static_assert(sizeof(sfStoreTableStruct) == 43 * sizeof(void*));

inline constexpr uint32_t sfErrorStoreTag = 0x902A1810;
inline constexpr uint32_t sfErrorVolumes = 0x902A1812;

// "Store Front" settings (defaults in brackets).
struct sfGlobalsStruct {
    uint32_t MaxStreamRegionDescriptorArraySize;  // 0x10000
    uint32_t RegionSizeMultiple;                  // 0x1000
    uint32_t MinimumRegionSize;                   // 0x1000
    uint32_t DefaultStreamCount;                  // 4
};
extern sfGlobalsStruct sfGlobals;

// The table of a store tag (1 NT file store, 2 Holdfast store); any other
// tag throws sfErrorStoreTag.
sfStoreTable sfStoreTableGet(uint32_t storeTag);
// Puts another table in the place of a tag's (tests); returns the one it
// replaces. A null table puts the store type's own back.
sfStoreTable sfStoreTableSet(uint32_t storeTag, sfStoreTable table);

// TRUE when the two results show the same object state; each difference
// is written to `screen` (when given and the verbosity is not 0).
BOOLEAN sfFindResultsCompare(const sfFindResults* a, const sfFindResults* b, BOOLEAN compareChangeTime,
                             __piciScreenHandle screen);
// The time stamp of a journal entry; FALSE for a type without one.
BOOLEAN sfEntryTimeStampGet(const jmEntryView* entry, uint64_t* timeStamp);
// Asks the NT store's data source for a transaction marker of the task.
void sfTransactionMarkerSet(sfPolicySpec spec);
// The NT store's marker request, set at its start (null: none).
void sfTransactionMarkerHookSet(void (*hook)(sfPolicySpec spec));
// Writes a null entry into the task's synchronization journal (the NT
// store's, set at its start; without it nothing is written).
void sfNullEntryWrite(sfPolicySpec spec);
void sfNullEntryWriteHookSet(void (*hook)(sfPolicySpec spec));
// A copy of the file name of the open-file-table entry with this handle
// (sfspStorePathFree), or null when there is none.
KRsfStorePath sfOFTEntryNameGet(uint32_t handle);

// Loads the volume table of the file layer from the registry key
// "Volumes" under the service's root key: one text value per letter
// ("D" = "/srv/replica"); without a "C" value C: stays "/". A value that is
// not a letter A to Z with an absolute folder throws sfErrorVolumes with
// RegistryKey and RegistryValue.
void sfVolumesLoad();

// Row "sf" of the module table: the volume table, the settings, the
// store-common code, then the store types and the queue caches as they
// arrive; shutdown in the reverse order.
void sfInitialize();
void sfDeinitialize();
