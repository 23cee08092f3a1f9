// What the files of the file-transfer channel share: the queue's
// descriptors, the journal records, completion, holding and cancel checks,
// the task's store as the channel reaches it, and the release of the
// partner's lock around calls that may block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/pi/pie.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csffx.h"

struct sfStoreTableStruct;

// Runs `f` with the partner's lock released (the caller holds it); the
// lock is taken again however `f` ends.
template <class F>
void csFFXUnlocked(__csServerComm* partner, F f) {
    pismMutexSignal(partner->SCMutex);
    TRY {
        f();
    } CATCH {
        pismMutexWait(partner->SCMutex);
        THROW_LAST;
    } END
    pismMutexWait(partner->SCMutex);
}

// The connection's put or get pipe, made on first use; null when no thread
// can be had, and the caller then does the pipe's work in turn. `refused`
// is logged with the error code.
template <class Pipe>
Pipe* csFFXPipe(std::unique_ptr<Pipe>& slot, std::u16string_view refused) {
    if (!slot) {
        TRY {
            slot = std::make_unique<Pipe>();
        } CATCH {
            csLog(1, refused, CATCH_CODE);
        } END
    }
    return slot.get();
}

// ---- Descriptors (caller holds SCMutex) ----------------------------------------------------
// Appends a request to the queue, or puts it first for a cancel (type 6).
__csFileDescriptor* __csFileDescCreate(__csServerComm* partner, uint32_t type, KRcsHandle session,
                                       const char16_t* sourceName, const char16_t* destinationName,
                                       const __csObjectID* fileID, uint32_t userValue);
void __csFileDescDestroy(__csFileDescriptor* descriptor);
// Takes a descriptor off the queue (nothing when it is not on it).
void csFFXDescriptorUnlink(__csFastFile* f, __csFileDescriptor* descriptor);
__csFileDescriptor* __csFFXFileDescFind(const __csObjectID& fileID, __csFastFile* f);

// ---- Journal records (caller holds SCMutex) ------------------------------------------------
__csPartialFile* __csFFXPartialCreate(const __csFilePreamble& preamble, std::list<__csPartialFile*>& list);
__csPartialFile* __csFFXPartialFind(const __jmJournalID& journal, std::list<__csPartialFile*>& list);
// Unlinks the record, waits (SCMutex released in 50 ms steps) until no
// send uses it, closes its file and frees it.
void __csFFXPartialDestroy(__csServerComm* partner, __csPartialFile* record, std::list<__csPartialFile*>& list);
__jmJournalID csFFXJournalID(const __csObjectID& fileID);

// ---- Completion ----------------------------------------------------------------------------
// Reports the end of a request to its caller (types 4, 5, 7, 8, 10, 11)
// and destroys the descriptor. Called without SCMutex held.
void __csFFXSyncComplete(__csServerComm* partner, __csFileDescriptor* descriptor, uint32_t code,
                         const __gseaEAInfoStruct* information);
// The waiting caller's side: empties the slot and throws a failure.
void __csFFXSyncResultGet(__csServerComm* partner);

// ---- Holding and cancel checks (caller holds SCMutex) --------------------------------------
BOOLEAN __csFFXTaskIsPaused(__csFastFile* f, const __csFilePreamble& preamble);
// TRUE when the task is being cancelled; otherwise, at most every 10
// seconds, completes the queued requests marked to be cancelled.
BOOLEAN __csFFXTaskCanceled(__csServerComm* partner, const __csObjectID& fileID);
bool csFFXTaskEqual(const KRtmTaskIDStruct& a, const KRtmTaskIDStruct& b);

// ---- Transmit work (transmit thread; SCMutex held) -----------------------------------------
void csFFXTransmitWork(__csServerComm* partner, __csFileDescriptor* descriptor);
// Tells the request's task the bytes its work sent (the caller does not
// hold the partner's SCMutex).
void csFFXBytesReport(__csFileDescriptor* descriptor);
void __csFFXPreambleWrite(__csServerComm* partner, const __csFileDescriptor& descriptor);

// ---- The task's store ----------------------------------------------------------------------
// The specification of a task (hook); throws what the task manager throws,
// 0x90261B03 when there is no task manager.
void* csFFXPolicySpecGet(KRtmTaskIDStruct task, bool regardless);
// The task's store table; null when the task has none.
sfStoreTableStruct* csFFXStoreTable(void* spec);
// Reports an error to a task with the thread's error information.
void csFFXTaskError(KRtmTaskIDStruct task, uint32_t code);

// Tick and sleep of the pacing.
uint32_t csFFXTick();
void csFFXSleep(uint32_t ms);

// Error information the handlers attach.
void csFFXAttachFile(const char16_t* name);
