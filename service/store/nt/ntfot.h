// Fast Object Transfer as the NT store runs it: entries created for the
// objects a task sends or receives, their packaging from source files and
// their unpackaging into staged files on the target, the water marks that
// pause and resume the sender, and the placing of a received object.
#pragma once

#include <cstdint>
#include <string>

#include "base/krtypes.h"
#include "service/store/sc/ssscft.h"

struct __tmpmPolicySpecStruct;

// Receiving side: a new entry for a file identity (the first of a grouped
// transfer reuses its RIP entry). A folder kind makes its folder now. Past
// the high-water mark the source is asked to pause; the entry is made even
// when it cannot be.
ssscftEntry ssscftObjectCreate(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t transferType,
                               const char16_t* source, const char16_t* destination, uint32_t flags, BOOLEAN rip,
                               BOOLEAN restore, uint32_t ripParent);
// A received object's destination made to start at its drive letter: one
// character before the first ':', or, without one, the system drive in
// place of the end of "Registry" (a hive's name). Neither: 0x902F250C.
void ntfotDestinationFromDrive(std::u16string& destination);
// Sending side: the queued entry of a file identity, its source opened.
// A source that is not there, or not a regular file (or folder for the
// folder kinds), throws 0x902F250D and the entry is removed.
ssscftEntry ssscftObjectOpen(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t* flags, uint32_t* transferType);
// Packaging for tape: the source of an entry of no queue opened as
// ssscftObjectOpen opens it; FALSE when it is not there (or not the kind the
// entry says). With ForPackaging the packages hold the streams' data only.
BOOLEAN ssscftPackagingOpen(ssscftEntry entry);
// A sending entry for `source` (the source task's queue).
ssscftEntry ssscftObjectSendEntryCreate(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t transferType,
                                        const char16_t* source, BOOLEAN showStatus);
void ssscftObjectDataGet(ssscftEntry entry, void* buffer, uint32_t size, uint32_t* packaged, uint32_t* status);
void ssscftObjectDataPut(ssscftEntry entry, const void* buffer, uint32_t length, uint32_t* status);
// Removes the entry; on a target below the low-water mark the paused
// source resumes.
void ssscftObjectClose(ssscftEntry entry);
// The receiver is done with the entry (behind ssscftXfrCompletePlay): the
// play may find it from here, so the caller touches it no more. Queues the
// task for play when the entry is complete, or hands a failed object to the
// play that waits for it.
void ntfotXfrCompletePlay(ssscftEntry entry);
// A grouped transfer has ended (behind ssntftXfrCompleteNotify): its
// parent entry is complete, or, when it failed, handed to the play that
// waits for it.
void ntfotGroupEnd(__tmpmPolicySpecStruct* spec, uint32_t fileID);
// The play takes the abandoned entry of a file identity (or, with `path`,
// of that source path): logged under `where` (null: silently), its staged
// copies deleted, released. FALSE when there is none. The failure was
// reported to the task when it happened; the replica keeps its last good
// copy.
BOOLEAN ntfotAbandonedRelease(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* path,
                              const char16_t* where);

// The play waits (`waiting`) for an object the source sends with a journal
// entry, or no longer waits. While it waits the source is not held by the
// high-water mark (resumed if it was): the objects that fill the queue are
// placed by entries behind the one that waits, and would never drain.
void ntfotObjectAwaited(__tmpmPolicySpecStruct* spec, bool waiting);

// One object that stays off the replica ends neither the play nor the
// synchronization: it is named on the service's screen ("<replica> <what>
// the replica: <system error>") and reported to the task with `code`, the
// system's error and the name attached; the task decides.
void ntfotObjectLeftOut(__tmpmPolicySpecStruct* spec, uint32_t code, int error, const std::u16string& replica,
                        const char16_t* what);

// Moves a completed, received file from its staging name to `finalPath`
// (replacing what is there; across file systems through a temporary name in
// the destination folder) and sets its metadata from the entry. A folder
// gets its metadata only. A file that cannot be moved (a replica volume
// too full for it, say) is reported to its task with the system's error,
// its staged copy is removed and the replica keeps its last good copy:
// FALSE, and the play goes on with the next object.
BOOLEAN ssscftStagedObjectPlace(ssscftEntry entry, const std::u16string& finalPath);

// The pause/resume procedure's body: the partner half of `task` stops or
// resumes sending whole objects.
void __ssscftPauseResume_s(KRtmTaskIDStruct* task, BOOLEAN pause);
// How the target reaches its source: the procedure's client call for a task
// with a partner session (set by the NT store's start-up). A
// self-replicating task calls the body directly.
typedef void (*ssscftPauseResumeClient)(__tmpmPolicySpecStruct* spec, KRtmTaskIDStruct* task, BOOLEAN pause);
void ssscftPauseResumeClientSet(ssscftPauseResumeClient client);
