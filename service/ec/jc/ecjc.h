// Job control: the active job record of a job half and its reference, as
// far as the task manager reads them. The job control module is not
// built yet: its routines are seams (ecjc_seam.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "base/pi/pism.h"
#include "service/ps/ps.h"
#include "service/store/sf/oq/oq.h"

struct KRcsHandleStruct;
typedef KRcsHandleStruct* KRcsHandle;

// Job types (KRecjcJobType).
enum : uint32_t {
    ecjcScanReplication = 1,
    ecjcDynamicReplication = 2,
    ecjcScanIntervalReplication = 3,
    ecjcScript = 4,
    ecjcJanitor = 5,
    ecjcTest = 6,
    ecjcRestore = 7,
    ecjcImport = 8,
    ecjcMediaCompaction = 9,
    ecjcRegistryReplication = 10,
    ecjcRegistryRestore = 11,
    ecjcDirectoryReplication = 12,
    ecjcDirectoryRestore = 13,
};
typedef uint32_t KRecjcJobType;
typedef uint32_t KRecjcJobState;

// The job identity (KRecJobDescriptorStruct, printed "%08x-%08x-%08x")
// and the job information and history record (KRecjcJobInfoStruct, 1876
// bytes) are the management program's records (csrecords.h).
typedef KRecjcJobInfoStruct __ecjcJobDescriptor;

// The configured source exclude paths of replication jobs: TRUE with a
// count and an array of rules when there are any.
BOOLEAN ecjcExcludePathsGet(uint32_t* count, KRoqRule** rules);
static_assert(sizeof(KRecjcJobInfoStruct) == 1876);

struct ecjcActiveJobDescriptorStruct {
    __pismMutex mutexActiveJobInfo;
    BOOLEAN bDescDeleted;
    // Taken and dropped by the task manager's threads while job control
    // reads it.
    std::atomic<int32_t> descRefCount;
    int32_t ExtraRefs;
    uint32_t jobRecID;
    uint32_t jobInstance;
    __ecjcJobDescriptor jobHistDescriptor;
    KRcsHandle hcsPartner;
    BOOLEAN bSource;
    BOOLEAN bDisconnected;
    BOOLEAN bRecordCreated;
    BOOLEAN bRestart;
    BOOLEAN bErrorRestart;
    BOOLEAN bAlerted;
    BOOLEAN bRestartPending;
    BOOLEAN bSuppressDisplay;
    BOOLEAN bDestCancelDone;
    uint32_t DestCancelErrorCode;
    void* pDestCancelEAS;
    uint32_t numErrorRestarts;
    uint32_t PolicyID;
    char16_t destJournalRoot[260];
    KRpsStorepathMappingTable pMappingTable;
    KRoqRuleset Ruleset;
    KRecjcJobState jobState;
    KRecjcJobState FinalJobState;
    void* pPrivateJobState;  // of dynamic and scan-with-interval sources: 48 bytes first
    BOOLEAN bIsDestPaused;
    void* pPrivateJobCleanup;
    KRpsJobParams pNewParams;
    pidtTime TimeSourceStart;
};
typedef ecjcActiveJobDescriptorStruct* ecjcActiveJobDescriptor;

// Drops one reference; the last one destroys the record (the seam drops
// the count only).
void ecjcActiveJobDescDereference(ecjcActiveJobDescriptor record, const char* caller);
// TRUE when the source and destination server names are equal (compared
// without regard to case).
BOOLEAN ecjcJobIsLocal(ecjcActiveJobDescriptor record);
