// The NT store's own part of a task's store memory. On a source it is the
// data source's per-task state; flags that the preprocessing, the transfer
// worker and the task manager's calls share are touched only through
// atomic operations (std::atomic_ref), so the record stays plain.
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "base/pi/pism.h"
#include "service/cs/csrecords.h"

struct __jmJournalHandleStruct;
struct ntUnsentNames;

struct KR_JNL_SET_INFO_REC {
    uint32_t JournalSetId;
    uint32_t JournalIndex;
};

struct _ntSourceInfo {
    __jmJournalHandleStruct* DynamicJournalFileHandle;
    KR_JNL_SET_INFO_REC DynamicJournalSetInfo;
    uint32_t FileInfoJournalSetId;
    uint32_t NotifyMultiplePolicyCount;
    BOOLEAN DynamicJournalSetInfoValid;
    BOOLEAN DynamicJournalFileInfoValid;
    BOOLEAN bUseTransferBranch;
    BOOLEAN bTransferActive;  // atomic
    uint32_t TransferType;
    KRsfStorePathStruct* TransferPath;
    uint32_t ErrorCode;       // atomic
    uint64_t SyncCompleteTime;  // atomic: when the synchronization completed (0: not yet)
    __gseaInfo* EASInfo;
    // The names under which the synchronization could not send an object
    // (nt_internal.h); its own lock.
    ntUnsentNames* Unsent;
    __jmJournalHandleStruct* SyncJournal;  // the synchronization journal
    __pismMutex SyncJournalMutex;
};

struct _ntPolicySpecificMem {
    BOOLEAN Initialized;
    _ntSourceInfo Source;
};
