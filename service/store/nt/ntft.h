// The NT store's transfer operations: whole objects sent by Fast Object
// Transfer with their synchronization-journal entries around them on the
// source; on the target the folders of received objects, the completion of
// a received object, grouped transfers and the checks before a restore
// overwrites an object.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;
struct _ssscftFOTEntryStruct;

inline constexpr uint32_t ntftErrorNotAvailable = 0x902F250D;

// Source side.
void ssntftTransferObject(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType,
                          uint32_t rip);
void ssntftObjectSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType, BOOLEAN rip,
                      BOOLEAN showStatus);
void ssntftBranchSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType);
void ssntftRIPBranchSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType);
void ssntftRIPOpen(__tmpmPolicySpecStruct* spec, const char16_t* path);
void ssntftRIPClose(__tmpmPolicySpecStruct* spec);
// An existing object opened for reading (O_NOATIME when allowed), or -1.
// Anything but a regular file or a folder is refused (-1, errno ENXIO).
int ssntftFileOpenExisting(const char16_t* path);

// Target side.
BOOLEAN ntftDirectoryCreate(uint32_t ignored, const char16_t* path, _ssscftFOTEntryStruct* entry);
void ssntftXfrCompleteNotify(KRtmTaskIDStruct* task, uint32_t fileID);
void ssntftRIPBegin(KRtmTaskIDStruct* task, uint32_t fileID, const char16_t* path);
BOOLEAN __ssntftRename(const char16_t* oldPath, const char16_t* newPath);
