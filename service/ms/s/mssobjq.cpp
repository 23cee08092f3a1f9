// Object requests and whole-tape streams handed to media services: each
// checked, its tape and queue type decided, and inserted into the tape
// queues; refusals reach the requester through its completion callback.
#include "base/gs/gsea.h"
#include "service/gs/gsh.h"
#include "base/pi/pie.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mssrec.h"

namespace {

// Turns object requests and whole-tape streams into entries of the tape queues. An object request
// is checked first, then gets its tape, from its own stamp for a read or from the media set for a
// write, and is added to a queue that is created when needed. A stream skips the object checks but
// needs a known operation and an available tape, or it ends at once through its callbacks. The
// choice of tape and the insertion happen under the global mutex, so the current tape can't change
// between them. The remaining functions suspend and resume queues and tell whether a drive has
// passed a block.
bool readOperation(uint32_t op) { return op >= mssMigrationOperationHSMRestore && op <= mssMigrationOperationMigrateIn; }

bool offsiteOperation(uint32_t op) {
    return op == mssMigrationOperationMigrateOffsite || op == mssMigrationOperationMigrateHighOffsite ||
           op == mssMigrationOperationMigrateRecommitOffsite;
}

// The queue type of an object operation; 0x7FFF for an unknown one.
uint32_t queueTypeOf(uint32_t op) {
    switch (op) {
    case mssMigrationOperationHSMRestore: return msqQueueTypeHSM;
    case mssMigrationOperationUserRestore: return msqQueueTypeUserRestore;
    case mssMigrationOperationMigrateIn: return msqQueueTypeMigrateIn;
    case mssMigrationOperationMigrateActive: return msqQueueTypeActive;
    case mssMigrationOperationMigrateOffsite: return msqQueueTypeOffsite;
    case mssMigrationOperationMigrateHighActive: return msqQueueTypeHighActive;
    case mssMigrationOperationMigrateHighOffsite: return msqQueueTypeHighOffsite;
    case mssMigrationOperationMigrateRecommitActive: return msqQueueTypeRecommitActive;
    case mssMigrationOperationMigrateRecommitOffsite: return msqQueueTypeRecommitOffsite;
    default: return 0x7FFF;
    }
}

// Decides which key comparison a new element queue gets. The range test depends on the order of
// the queue type values, so a type added between its two ends would count as a write.
bool writeQueueType(uint32_t type) {
    return (type >= msqQueueTypeHighActive && type <= msqQueueTypeOffsite) || type == msqQueueTypeRecommitActive ||
           type == msqQueueTypeRecommitOffsite;
}

// The callback is optional; a requester without one is not told of the refusal.
void refuse(msAFO* r, uint32_t code) {
    if (r->CompFunc) r->CompFunc(r, code);
}

}  // namespace

// A read goes to the tape its stamp names and leaves `mediaSetId` untouched, so the caller must
// set it beforehand. A write goes to the set's current active or offsite tape, which may be
// msTapeIdNone when none is chosen yet.
uint16_t mssOperationTapeGet(msAFO* r, uint32_t op, uint32_t* mediaSetId) {
    if (readOperation(op)) return r->FileStamp.Tape;
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    if (!set) return msTapeIdNone;
    if (mediaSetId) *mediaSetId = set->MediaSetId;
    const bool active = op == mssMigrationOperationMigrateActive || op == mssMigrationOperationMigrateHighActive ||
                        op == mssMigrationOperationMigrateRecommitActive;
    return active ? set->CurActive : set->CurOffsite;
}

void __mssQMObjectInsert(msAFO* r, uint32_t op, uint32_t mediaSetId, uint16_t tape) {
    const uint32_t type = queueTypeOf(op);
    // Tested before any queue is looked up, so an unknown operation does not leave an empty tape
    // queue behind.
    if (type == 0x7FFF) {
        ms::infoPrint(0, u"Got an unknown operation %x in __mssQMObjectInsert\n", op);
        THROW(mssErrorUnknownOperation);
    }
    msqTapeQueueHandle tq = msqTapeQueueFind(tape, mediaSetId, op);
    if (!tq) tq = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), tape, mediaSetId, op);
    // Reads follow the tape (block, then offset); writes are keyed by the
    // catalog id.
    uint8_t key[8] = {};
    if (readOperation(op)) {
        // The block fills bytes 0 to 3 and the offset bytes 4 and 5; bytes 6 and 7 stay zero, so
        // they never decide between two reads.
        msfidPutLe(key, r->FileStamp.BlockNumber, 4);
        msfidPutLe(key + 4, r->FileStamp.BufferOffset, 2);
    } else {
        msfidPutLe(key, r->CatalogId.CatalogNumber, 4);
        msfidPutLe(key + 4, r->CatalogId.RecordNumber, 4);
    }
    // Element queues are made on demand. The first add of a type to this tape queue fails with
    // msqErrorNoElementQueue, the queue is created with 8-byte keys, and the add is repeated once.
    // Other errors go on to the caller.
    TRY {
        msqFileObjectAdd(tq, type, r, key);
    } CATCH {
        if (CATCH_CODE != msqErrorNoElementQueue) THROW_LAST;
        msqFileQueueCreate(tq, type, 8, writeQueueType(type) ? __msaeMigrateOutKeyCompare : __msaeMigrateInKeyCompare);
        msqFileObjectAdd(tq, type, r, key);
    } END
}

// Two kinds of failure leave here: shutdown and an unknown operation throw, while a bad stamp,
// disabled offsites or an unavailable tape are reported through the completion callback and the
// function returns normally.
void mssObjectQueue(msAFO* r) {
    _msMigrationHandle g = msGlobalGet();
    if (g->ShutDown.load()) THROW(msErrorNotInitialized);
    r->BeingProcessed = FALSE;
    const uint32_t op = r->Operation;
    // Only a read needs a tape in its stamp. A write may arrive with 0, as its tape is taken from
    // the media set.
    if (r->FileStamp.Tape == 0 && readOperation(op)) {
        gseaAttachNumber(KRgseaTapeId, r->FileStamp.Tape);
        gseaAttachNumber(KRgseaLineNumber, 72);
        gseaAttachText(KRgseaModuleName, u"ms\\s\\mssopr");
        ecsmStatusSet(nullptr, mssErrorInvalidStamp, FALSE);
        ms::errorPrint(u"Invalid file stamp for ID %lu:%lu\n", r->CatalogId.CatalogNumber, r->CatalogId.RecordNumber);
        refuse(r, mssErrorInvalidStamp);
        return;
    }
    if (offsiteOperation(op) && !g->UseOffsiteTapes) {
        ms::errorPrint(u"Request to queue an object for offsite when offsites are disabled ID %lu:%lu\n",
                       r->CatalogId.CatalogNumber, r->CatalogId.RecordNumber);
        refuse(r, mssErrorOffsitesDisabled);
        return;
    }
    if (r->FileStamp.Tape != 0 && readOperation(op) && !mssTapeAvailable(r->FileStamp.Tape, TRUE)) {
        ms::errorPrint(u"Request to queue an object for restore but the tape is unavailable ID %lu:%lu\n",
                       r->CatalogId.CatalogNumber, r->CatalogId.RecordNumber);
        refuse(r, mssErrorTapeUnavailable);
        return;
    }
    // Only writes have these two fields reset; a read keeps the values it came with.
    if (!readOperation(op)) {
        r->FileStamp.StartingTransferBuffer = 0xFFFFFFFF;
        r->Internal.EndingTransferBuffer = 0xFFFFFFFF;
    }
    // Held from choosing the tape until the request is queued. Otherwise the current tape could be
    // closed in between and the write would land in the queue of a closed tape.
    msMutexGuard guard(g);
    // Stays 0 for reads, so their tape queues are looked up and created under media set 0.
    uint32_t mediaSet = 0;
    const uint16_t tape = mssOperationTapeGet(r, op, &mediaSet);
    __mssQMObjectInsert(r, op, mediaSet, tape);
}

// Queues one action for a whole tape. Shutdown, a missing tape id and an unknown operation throw;
// an unavailable tape is reported through the callbacks instead.
void mssTapeStream(uint16_t tape, uint32_t op, msObjActionFunc action, msReadErrorFunc readError,
                   msqTapeActionCompFunc completion, uint32_t context) {
    _msMigrationHandle g = msGlobalGet();
    if (g->ShutDown.load()) THROW(msErrorNotInitialized);
    if (tape == msTapeIdNone) THROW(mssErrorStreamTape);
    uint32_t type = 0x7FFF;
    if (op == mssTapeStreamOperationCompact) type = msqQueueTypeCompaction;
    if (op == mssTapeStreamOperationImportTape) type = msqQueueTypeCatalogRecovery;
    if (op == mssTapeStreamOperationDSSRecover) type = msqQueueTypeDSSRecovery;
    if (type == 0x7FFF) THROW(mssErrorStreamOperation);
    if (!mssTapeAvailable(tape, TRUE)) {
        // Nothing of it can be read: the rest of the tape is one read error
        // and the stream ends at once.
        msTapeLocationObject l{};
        _mssDSSITapeLocationGet(tape, &l, mssTapeStreamOperationCompact);
        // A tape whose stored position is already the end has nothing left to report, so only the
        // completion runs.
        if (l.Position != msTapeLocObjPosEnd) {
            // The error covers everything from the stored position on: a stream that stopped at
            // block 500 reports from 500, one still at the beginning reports from 0.
            if (readError)
                readError(tape, l.Position == msTapeLocObjPosBeginning ? 0 : l.BlockNumber, 0xFFFFFFFF,
                          mssErrorTapeUnavailable);
            // Stored so that another attempt on this tape does not report the same loss again.
            l.Position = msTapeLocObjPosEnd;
            _mssDSSITapeLocationSet(tape, &l);
        }
        if (completion) completion(tape, mssErrorTapeUnavailable);
        return;
    }
    if (op == mssTapeStreamOperationImportTape) {
        msTapeLocationObject l{};
        _mssDSSITapeLocationGet(tape, &l, mssTapeStreamOperationCompact);
        // Done only when the import starts from the beginning; one that resumes further on skips
        // it.
        if (l.Position == msTapeLocObjPosBeginning) {
            {
                // This inner scope lets the mutex go before mssMediaPermanent is called.
                msMutexGuard guard(g);
                const uint32_t key = tape;
                if (g->ExpiredTapesList && gshKeyExists(g->ExpiredTapesList, &key))
                    gshKeyDelete(g->ExpiredTapesList, &key);
            }
            mssMediaPermanent(tape, TRUE);
        }
    }
    msMutexGuard guard(g);
    // Streams use media set 0 and operation 0x7FFF for both lookup and creation, so later streams
    // of the tape find the same queue.
    msqTapeQueueHandle tq = msqTapeQueueFind(tape, 0, 0x7FFF);
    if (!tq) tq = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), tape, 0, 0x7FFF);
    // The tape action keeps the callbacks in the queue layer's own forms;
    // the tape-stream service function turns them back.
    using Plain = void (*)();
    msqTapeActionAdd(tq, type, reinterpret_cast<msqTapeObjActionFunc>(reinterpret_cast<Plain>(action)), readError,
                     completion, context);
}

void mssRequestRemove(uint32_t requestId, uint32_t kind) { _msqRequestRemove(requestId, kind); }

void mssTapeQueuesResume(_msJBHandle jukebox) {
    // The queues not tied to a library are resumed on every call, the library's own only when one
    // is given.
    for (msqJukeBoxQueueHandle set : {msqJukeBoxQueueFind(nullptr), jukebox ? msqJukeBoxQueueFind(jukebox) : nullptr}) {
        if (!set) continue;
        for (msqTapeQueueHandle q = msqTapeQueueSuspendedNext(set, nullptr); q;
             q = msqTapeQueueSuspendedNext(set, q))
            msqTapeQueueResume(q);
    }
}

BOOLEAN mssObjectTapePositionCheck(const msFileStampStruct* stamp, uint32_t block, _msDevHandle drive) {
    // The drive's block count says something only about the tape it holds. With another tape or
    // none in it, the count can't hold the object back and the answer is TRUE.
    if (!drive->MediaInfo || drive->MediaInfo->Public.Media.Id != stamp->Tape) return TRUE;
    // `block` is where the buffer holding the object's end starts (the
    // producer's block when it filled it), and the tape thread counts a
    // buffer only once it is written whole: the drive standing at that
    // block has not written that buffer yet (at the end of the medium it
    // stays there for good).
    return drive->AE && drive->AE->BlockNumber.load() > block ? TRUE : FALSE;
}

void mssQueueSuspend(msqElementQueueHandle queue) {
    msqElementQueueSuspendCountAdjust(queue, _msqElementProcessControlSuspend);
}

void mssQueueResume(msqElementQueueHandle queue) {
    msqElementQueueSuspendCountAdjust(queue, _msqElementProcessControlResume);
}
