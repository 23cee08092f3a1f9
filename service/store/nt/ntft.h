// The NT store's transfer operations: whole objects sent by Fast Object
// Transfer with their synchronization-journal entries around them on the
// source; on the target the folders of received objects, the completion of
// a received object, grouped transfers and the checks before a restore
// overwrites an object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/krtypes.h"
#include "base/gs/gsea.h"
#include "service/cs/csffx.h"
#include "service/cs/csrecords.h"
#include "service/store/sf/sf.h"
#include "service/tm/tmid.h"

struct __tmpmPolicySpecStruct;
struct _ssscftFOTEntryStruct;
struct KRpsJobParamsStruct;

struct ssntftChainStruct;  // a chain of objects sent one after another (ntftchain.cpp)

inline constexpr uint32_t ntftErrorNotAvailable = 0x902F250D;

// Source side.
void ssntftTransferObject(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType,
                          uint32_t rip);
void ssntftObjectSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType, BOOLEAN rip,
                      BOOLEAN showStatus);
// Queues one object; `routine` hears of its end with the chain. FALSE when
// it could not be queued (the object's journal group closed as not sent),
// with the error and its information; FALSE with error 0 for a task being
// cancelled.
BOOLEAN ssntftObjectSendAsync(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType,
                              csFFXCompletionCallback routine, ssntftChainStruct* chain, uint32_t* error,
                              __gseaEAInfoStruct* information);
// Store slot 17: the first object, then each object `next` names, until it
// names none; `next` hears of every object's end.
void ssntftTransferQCache(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* first, uint32_t transferType,
                          sfTransferNextFunc next, void* context);
void ssntftBranchSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType);
void ssntftRIPBranchSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType);
void ssntftRIPOpen(__tmpmPolicySpecStruct* spec, const char16_t* path);
void ssntftRIPClose(__tmpmPolicySpecStruct* spec);
struct statx;
// An existing object opened for reading (O_NOATIME when allowed), or -1.
// Anything but a regular file or a folder is refused (-1, errno ENXIO).
// `facts` (may be null) gets its statx (basic facts and birth time).
int ssntftFileOpenExisting(const char16_t* path, struct statx* facts = nullptr);

// Target side.
BOOLEAN ntftDirectoryCreate(uint32_t ignored, const char16_t* path, _ssscftFOTEntryStruct* entry);
void ssntftXfrCompleteNotify(KRtmTaskIDStruct* task, uint32_t fileID);
void ssntftRIPBegin(KRtmTaskIDStruct* task, uint32_t fileID, const char16_t* path);
BOOLEAN __ssntftRename(const char16_t* oldPath, const char16_t* newPath);

// Restores (ntftrestore.cpp). The checks before a restore writes
// `destination` (a buffer of `size` characters that may get a numbered
// name), with the restore options 0x1, 0x2, 0x8 and 0x80 of `params`;
// every outcome is reported to the task. FALSE: the object is not restored.
BOOLEAN ssntftRestoreValidateAndRename(KRtmTaskIDStruct* task, char16_t* destination, uint32_t size,
                                       uint64_t writeTime, const KRpsJobParamsStruct* params);
// A restore's destination must be a volume path of this server without
// "." or ".." (beneath the redirection path when the job has one) whose
// existing folders do not lead off the volume; else 0x9027192B (PathName).
void ntftRestoreDestinationCheck(std::u16string_view path, const KRpsJobParamsStruct* params);
// The same check, left out when `path` is the destination this thread's
// last go-ahead (ssntftRestoreValidateAndRename) was given for; that
// go-ahead counts for one object only.
void ntftRestoreDestinationCheckOnce(std::u16string_view path, const KRpsJobParamsStruct* params);
// A new file for writing (0600), made with the retries of a receiving
// create: missing folders made, a folder or stale file in the way removed,
// a folder's immutable flags cleared for the create. -1 with errno.
int ntftFileCreate(const std::u16string& path);
// Moves a staged file onto `finalPath`, replacing a file or a folder there;
// across file systems through a temporary name beside it. 0 or errno.
int ntftStagedFileMove(const std::u16string& staged, const std::u16string& finalPath);
// A restore's default stream: a staged copy, or, when the destination is
// in use (EBUSY, ETXTBSY) and the job allows it, the first free numbered
// name. Sets the entry's ErrorCode and throws on failure.
int ntftRestoreFileCreate(_ssscftFOTEntryStruct* entry);
// The end of a restored object: its metadata set (on the copy's open
// descriptor, which it closes, before the copy is moved onto its
// destination), the journal writer asked to protect it again, the object
// reported to the task. Throws the designed code on failure.
void ntftRestoreObjectComplete(_ssscftFOTEntryStruct* entry);
// Whether a completed restore entry leaves the queue at once: in a restore
// job, and in a registry restore with a redirection path.
BOOLEAN ntftRestoreEntryDone(_ssscftFOTEntryStruct* entry);
