// Tape imports: an import job reads whole tapes through media services'
// tape streams and merges every object found behind its header into the
// catalog. An Individual import reads the tape an administrator chose; the
// Recovery import after a restore of the server's datasets reads the tapes
// written after the restored copy (the media set's recovery-tape members).
#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/im.h"
#include "service/ms/ms/ms.h"
#include "service/ms/s/mss.h"
#include "service/pm/dr/pmdr_internal.h"
#include "service/pm/dr/pmdrdss.h"
#include "service/pm/dr/pmdrimp.h"
#include "service/pm/ms/pmms.h"
#include "service/ps/ps.h"
#include "service/store/sc/ssscft.h"
#include "service/store/sf/sfsp.h"
#include "service/vm/vmao.h"

namespace {

// Both buffer sizes are in bytes. The name buffer holds UTF-16 units, so 8192 bytes are 4096
// characters, which is why tapeRecordMake halves the number.
constexpr uint32_t kNameBytes = 8192;
constexpr uint32_t kCatalogBufferBytes = 32768;
constexpr uint32_t kStartWaitMs = 100;
constexpr uint32_t kInventoryWaitMs = 1000;
constexpr uint32_t kCancelLongPolls = 1000;
constexpr size_t kShownNameChars = 100;

__pmdrGlobalsStruct& g = __pmdrGlobals;

// Tape streams of imports are owned by request ids of their own.
std::atomic<uint32_t> nextRequestId{0x494D0001};

void statusSet(const __pmdrImportJob* job, uint32_t code, KRgseaFieldID field, uint64_t value) {
    gseaAttachNumber(field, value);
    ecsmStatusSet(&job->Job, code, FALSE);
}

// The callback gets a copy of the thread's error info, so whatever belongs in the report must be
// attached with gseaAttachNumber before this call. A job without an error callback is passed over
// silently.
void errorReport(const __pmdrImportJob* job, uint32_t code) {
    if (!job->CallbackTable.ecjfJobErrorCallback) return;
    __gseaInfo info = *gseaThreadEASInfoGet();
    job->CallbackTable.ecjfJobErrorCallback(&job->Job, code, &info);
}

// The four fields together are a job's key: a start with an equal descriptor finds the running
// import, and a cancel waits until no entry matches it.
bool sameJob(const KRecJobDescriptorStruct& a, const KRecJobDescriptorStruct& b) {
    return a.serverID == b.serverID && a.serverTimeStamp == b.serverTimeStamp && a.jobID == b.jobID &&
           a.jobRole == b.jobRole;
}

// Caller holds the global ListMutex.
__pmdrImportJob* jobFind(const KRecJobDescriptorStruct& job) {
    for (__pmdrImportJob* j : g.ImportList)
        if (sameJob(j->Job, job)) return j;
    return nullptr;
}

// Caller holds the global ListMutex. The pointer leaves the list but the record stays allocated;
// from here on the tape callbacks no longer find the job, and the caller goes on to free it.
void jobUnlist(const __pmdrImportJob* job) {
    std::erase(g.ImportList, job);
}

// The import and the record of a tape it is reading.
struct TapeRef {
    __pmdrImportJob* Job;
    __pmdrImportTape* Tape;
};

// Where both locks are held, the global ListMutex is taken before the job's; keep that order. The
// pointers returned outlive the locks and are good until __pmdrImportStreamComplete erases the
// tape's record. A tape nobody reads throws pmdrErrorImportTapeUnknown, which the callbacks treat
// as "not ours".
TapeRef tapeFind(uint16_t tape) {
    std::lock_guard lock(g.ListMutex);
    for (__pmdrImportJob* j : g.ImportList) {
        std::lock_guard jobLock(j->ListMutex);
        for (const auto& t : j->TapeList)
            if (t->TapeId == tape) return {j, t.get()};
    }
    THROW(pmdrErrorImportTapeUnknown);
}

// Makes the record ready for the next object's header, after a merge as well as after a failure.
// Clearing ObjectHeader also clears its name pointer, so the pointer and the room must be set
// again afterwards. The data buffer keeps its present size and counts as entirely free.
void objectReset(__pmdrImportTape& t) {
    t.HeaderRead = FALSE;
    t.CatalogDataRead = FALSE;
    t.ObjectHeader = _pmdrObjectHeader{};
    t.ObjectHeader.Name = t.Name.data();
    // The field takes bytes despite its name: 8192 here for the 4096 characters of Name.
    t.ObjectHeader.NameCharsAvail = kNameBytes;
    t.BytesAvail = t.Data.Size;
}

std::unique_ptr<__pmdrImportTape> tapeRecordMake(uint16_t tape) {
    auto t = std::make_unique<__pmdrImportTape>();
    t->TapeId = tape;
    t->Name.assign(kNameBytes / 2, 0);
    t->Data.Buffer = static_cast<uint8_t*>(pimCalloc(1, kCatalogBufferBytes));
    t->Data.Size = kCatalogBufferBytes;
    // Comes last because it takes the address of Name's storage and copies Data.Size; Name must
    // not be resized after this.
    objectReset(*t);
    return t;
}

// Looks through the tapes of all imports, not just the caller's, because the stream callbacks
// identify a record by tape id alone and tapeFind answers with the first match.
bool anyoneReads(uint16_t tape) {
    std::lock_guard lock(g.ListMutex);
    for (__pmdrImportJob* j : g.ImportList) {
        std::lock_guard jobLock(j->ListMutex);
        for (const auto& t : j->TapeList)
            if (t->TapeId == tape) return true;
    }
    return false;
}

void recoveryMemberAdd(uint16_t tape) {
    const std::vector<uint16_t> members = mssMediaSetRecoveryTapesGet();
    if (std::find(members.begin(), members.end(), tape) == members.end()) mssMediaSetRecoveryTapeAdd(tape);
}

// Queues each available tape of the list and makes it a recovery-tape
// member; the number queued.
uint32_t recoveryTapesQueue(__pmdrImportJob* job, const msRotBinEltList& list) {
    uint32_t queued = 0;
    for (const KRmsRotationBinElementStruct& e : list) {
        if (e.Type != msRotBinEltTypeTape || !mssTapeAvailable(e.TapeId, TRUE)) continue;
        queued += __pmdrImportTapeQueue(job, e.TapeId) ? 1 : 0;
        // The tape becomes a member even if an import reads it already and nothing was queued. Of
        // three available tapes with one being read, the result is 2 and all three are members.
        recoveryMemberAdd(e.TapeId);
    }
    return queued;
}

// Scanning from nullptr gives the first entry, and passing the last one gives the next. One active
// tape in one library is enough for a TRUE.
bool anActiveTapeOnLine() {
    for (_msJBHandle j = mssJukeBoxScan(nullptr); j; j = mssJukeBoxScan(j))
        for (KRmsOLMStruct* m = mssOLMScan(j, nullptr); m; m = mssOLMScan(j, m))
            if (m->Media.DataType == msMediaDataTypeActive) return true;
    return false;
}

// Step 3 of the tape choice: the active tapes of the media set when a
// library holds one, else the offsite tapes the rotation bins list.
uint32_t recoveryTapesChoose(__pmdrImportJob* job) {
    // The inventory comes first because the choice below depends on which tapes the libraries are
    // known to hold. The wait polls once a second and is given up on a service stop or a cancel.
    __pmdrJukeBoxesInventory();
    while (mssInventoryNeeded() && !imStopEventIsSet() && !job->Canceled.load()) pitDelay(kInventoryWaitMs);
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    uint32_t queued = 0;
    if (anActiveTapeOnLine()) {
        uint16_t first = msTapeIdNone;
        uint32_t count = 0;
        mssMediaSetActiveTapeGet(set, &first, &count);
        // The active tapes have consecutive ids: first 12 and count 3 give 12, 13 and 14. With no
        // active tape, first stays msTapeIdNone and the loop does not run.
        for (uint32_t k = 0; first != msTapeIdNone && k < count; ++k) {
            const uint16_t tape = uint16_t(first + k);
            if (!mssTapeAvailable(tape, TRUE)) continue;
            queued += __pmdrImportTapeQueue(job, tape) ? 1 : 0;
            recoveryMemberAdd(tape);
        }
        // Returns even when nothing was queued. The offsite tapes are then not considered here;
        // for an active tape they come in later through __pmdrImportRecoveryTapesQueue, when its
        // stream reports an error.
        return queued;
    }
    msRotBinEltList list;
    mssRotBinTapesGet(set->CurOffsite, FALSE, msRotBinTapeTypeOffsite, &list);
    return recoveryTapesQueue(job, list);
}

uint32_t tapesQueue(__pmdrImportJob* job) {
    if (job->ImportType == pmdrImportTypeIndividual) {
        mssMediaPermanent(job->Params.TapeID, TRUE);
        return __pmdrImportTapeQueue(job, job->Params.TapeID) ? 1 : 0;
    }
    // A prepared RecoveryList takes precedence over choosing tapes. It is used up by this import,
    // so a later Recovery import chooses afresh. Unavailable tapes in it are passed over without
    // touching their membership, and so can be read after another restart.
    if (g.RecoveryList.empty()) return recoveryTapesChoose(job);
    const std::vector<uint16_t> list = std::move(g.RecoveryList);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly; the test above
    // relies on that.
    g.RecoveryList.clear();
    uint32_t queued = 0;
    for (uint16_t tape : list)
        if (mssTapeAvailable(tape, TRUE)) queued += __pmdrImportTapeQueue(job, tape) ? 1 : 0;
    return queued;
}

// The end of an import that has left ImportList: a whole read (or only
// unavailable tapes) tells the job; the end of a Recovery import, however
// it went, lets the disabled policies and media compaction go on.
void jobFinish(__pmdrImportJob* job, bool complete) {
    // Takes over the job: it must already be off ImportList, and the caller must not touch it
    // afterwards. An exception ends here so that the record is still freed, but the steps after
    // the one that threw are skipped.
    TRY {
        if (job->ImportType == pmdrImportTypeRecovery) {
            mssMediaSetScan(nullptr)->ImportTime = uint32_t(pidtTimeGet(nullptr));
            mssMediaSetWrite();
        }
        if (complete && job->CallbackTable.ecjfJobCompleteCallback) job->CallbackTable.ecjfJobCompleteCallback(&job->Job);
        if (job->ImportType == pmdrImportTypeRecovery) {
            psPolicyDatasetRecoveryNotify();
            pmmsMediaCompactRecoveryComplete();
        }
    } CATCH {
        piciPrintf(nullptr, u"pmdrImport: caught 0x%x ending the import\n", CATCH_CODE);
    } END
    delete job;
}

// An unavailable tape counts as done, so an import that found nothing but such tapes still
// completes.
bool readWhole(uint32_t status) { return status == 0 || status == mssErrorTapeUnavailable; }

using PathHeld = std::unique_ptr<KRsfStorePathStruct, void (*)(KRsfStorePath)>;
// Built from the name in the record, so it makes sense only once the header is read. The holder
// frees the path at the end of the full expression, also when the call using it throws.
PathHeld objectPath(const __pmdrImportTape& t) {
    return PathHeld(sfspStorePathCreate(NTSystemRooted, t.Name.data(), nullptr, nullptr), sfspStorePathFree);
}

// Steps 2 to 7 of the object processing; failures throw.
void objectProcess(msObjectData* d, uint32_t status, uint32_t* action, msTapeActionRunningStatus* running,
                   uint32_t readKB) {
    const TapeRef r = tapeFind(d->FileStamp.Tape);
    __pmdrImportTape& t = *r.Tape;
    if (running) running->TotalKBToBeProcessedForTape = t.TotalKBytes;
    // Tested ahead of the status, so a canceled import stops the tape at its next window whatever
    // that window brings.
    if (r.Job->Canceled.load()) {
        *action = msObjActionStop;
        return;
    }
    // The engine gave up on this object, so what was gathered of it is dropped. The action stays
    // at the Skip the caller preset.
    if (status != 0) {
        objectReset(t);
        return;
    }
    // A header may be spread over many windows, even of one byte each. ObjectHeader carries the
    // progress between calls, so it must not be reset until the object ends.
    if (!t.HeaderRead) {
        if (!pmdrObjectHeaderRead(&t.ObjectHeader, 0, d)) {
            *action = msObjActionMoreData;
            return;
        }
        t.HeaderRead = TRUE;
        // The header now tells how much catalog data follows. Growing can change Data.Size, so the
        // free count is taken again; nothing has been stored yet.
        pmdrCatalogBufferGrow(&t.Data, &t.ObjectHeader);
        t.BytesAvail = t.Data.Size;
        t.CatalogDataRead = FALSE;
    }
    // A name cut short names no object: nothing is merged under it.
    if (t.ObjectHeader.NameCut) THROW(pmdrErrorHeaderCorrupt);
    if (!t.CatalogDataRead) {
        // Continues behind the bytes already stored: with a Size of 32768 and 32000 bytes free,
        // the next goes to offset 768.
        uint8_t* at = t.Data.Buffer + (t.Data.Size - t.BytesAvail);
        if (!pmdrCatalogDataRead(&t.ObjectHeader, 0, at, &t.BytesAvail, d)) {
            *action = msObjActionMoreData;
            return;
        }
        t.CatalogDataRead = TRUE;
        if (running) {
            sfspStorePathAbbreviate(objectPath(t).get(), running->ProcessedObject, kShownNameChars);
            running->KBProcessedForObject = 0;
        }
    }
    // The window that ends the catalog data may have nothing left over, in which case the object
    // is merged with a later window. Until the scan accepts the data, the answer is MoreData.
    if (d->BytesAvail && ssscftFOTObjectScan(d->Buffer, d->BytesAvail)) {
        vmStorageLocation where{};
        where.Type = d->DataType == msMediaDataTypeActive ? vmStorageLocationOnlineTape : vmStorageLocationOffSiteTape;
        // The whole file stamp is copied as raw bytes starting at Value1; the assertion breaks the
        // build if its size changes.
        static_assert(sizeof(msFileStampStruct) == 12);
        std::memcpy(&where.Value1, &d->FileStamp, sizeof d->FileStamp);
        // Must precede the reset, which clears the header fields used here. If the merge throws,
        // __pmdrImportObjectProcess resets the record and skips the object.
        vmaoRecoveryDataMerge(objectPath(t).get(), t.Data.Buffer, t.ObjectHeader.CatalogDataLength, t.ObjectHeader.InstanceTime,
                              &where, t.ObjectHeader.ProcessInfo.OnTapeHeader.ObjectStatus);
        objectReset(t);
        *action = msObjActionComplete;
        __pmdrImportProgress(r.Job, &t, readKB);
        return;
    }
    *action = msObjActionMoreData;
    // Rounds up per window: 1 byte counts as 1 KB and 1025 bytes as 2.
    if (running) running->KBProcessedForObject += (d->BytesAvail + 1023) / 1024;
}

}  // namespace

__pmdrImportTape::~__pmdrImportTape() { pimFree(Data.Buffer); }

BOOLEAN __pmdrImportTapeQueue(__pmdrImportJob* job, uint16_t tape) {
    if (anyoneReads(tape)) return FALSE;
    auto record = tapeRecordMake(tape);
    KRmsMediaStruct media{};
    mssMediaGet(tape, &media);
    // An empty tape counts as 1 KB, so the totals never start at zero for a queued tape. Reading
    // the media record before the job is changed also means that a tape without one fails here and
    // leaves the counters alone.
    record->TotalKBytes = std::max<uint32_t>(media.KBytesWritten, 1);
    {
        std::lock_guard lock(job->ListMutex);
        job->TotalKBytes += record->TotalKBytes;
        ++job->TapesToProcess;
        job->TapeList.push_back(std::move(record));
    }
    statusSet(job, pmdrStatusImportTapeQueued, KRgseaTapeId, tape);
    // The stream is requested after the record is listed, because its callbacks look the tape up
    // and would otherwise take it for unknown. All streams of a job carry its RequestId, which
    // lets a cancel remove them together.
    mssTapeStream(tape, mssTapeStreamOperationImportTape, __pmdrImportObjectProcess, __pmdrImportStreamError,
                  __pmdrImportStreamComplete, job->RequestId);
    return TRUE;
}

void __pmdrImportProgress(__pmdrImportJob* job, __pmdrImportTape* t, uint32_t readKB) {
    // The first test also keeps the unsigned subtraction from wrapping when readKB is behind the
    // recorded value, as with 4000 after 10242. A step of exactly 5120 is held back; 5121 is
    // counted.
    if (readKB <= t->KBytesProcessed || readKB - t->KBytesProcessed <= pmdrImportProgressStepKB) return;
    const uint32_t step = readKB - t->KBytesProcessed;
    t->KBytesProcessed += step;
    // The product is formed in 64 bits because done * 100 would overflow 32 bits above 42949672
    // KB. The result is cut off and capped at 100: 5121 of 20000 gives 25, and of 40000 gives 12.
    const auto percent = [](uint32_t done, uint32_t total) {
        return uint32_t(std::min<uint64_t>(100, uint64_t(done) * 100 / std::max<uint32_t>(total, 1)));
    };
    const uint32_t tapePercent = percent(t->KBytesProcessed, t->TotalKBytes);
    if (tapePercent != t->PercentComplete) {
        t->PercentComplete = tapePercent;
        statusSet(job, pmdrStatusImportTapePercent, KRgseaPercentComplete, tapePercent);
    }
    uint32_t jobPercent = 0;
    bool changed = false;
    {
        // The job's counters are shared by all its tapes, hence the lock. The status is set after
        // the lock is released, using the copies taken here.
        std::lock_guard lock(job->ListMutex);
        job->KBytesProcessed += step;
        jobPercent = percent(job->KBytesProcessed, job->TotalKBytes);
        changed = jobPercent != job->PercentComplete;
        if (changed) job->PercentComplete = jobPercent;
    }
    if (changed) statusSet(job, pmdrStatusImportJobPercent, KRgseaPercentComplete, jobPercent);
}

// Holds back while a restore runs, then queues the tapes. An equal descriptor joins the job
// already listed. When nothing could be queued, say because another import reads the tape, 0 of 0
// tapes are outstanding and the job completes at once.
void pmdrImportStart(const KRecJobDescriptorStruct* job, const KRpsJobParamsStruct* params,
                     const ecjfJobCallbackTableStruct* callbacks) {
    while (g.RestoreRunning.load()) pitDelay(kStartWaitMs);
    __pmdrImportJob* j = nullptr;
    TRY {
        {
            std::lock_guard lock(g.ListMutex);
            j = jobFind(*job);
            if (!j) {
                j = new __pmdrImportJob;
                j->Job = *job;
                j->Params = params->U.import;
                j->CallbackTable = *callbacks;
                j->ImportType = params->U.import.Type;
                j->RequestId = nextRequestId++;
                // Listed before any tape is queued, since the callbacks reach a tape's record
                // through ImportList.
                g.ImportList.push_back(j);
            }
            std::lock_guard jobLock(j->ListMutex);
            j->Queueing = TRUE;
        }
        const uint32_t queued = tapesQueue(j);
        // Tapes that ended while the start queued others leave the end of
        // the job to it.
        bool finished = false;
        {
            std::lock_guard lock(g.ListMutex);
            std::lock_guard jobLock(j->ListMutex);
            j->Queueing = FALSE;
            finished = j->TapesProcessed == j->TapesToProcess;
            if (finished) jobUnlist(j);
        }
        if (finished) jobFinish(j, queued == 0 || readWhole(j->LastStatus));
    } CATCH {
        const uint32_t code = CATCH_CODE;
        piciPrintf(nullptr, u"pmdrImportStart: caught 0x%x\n", code);
        if (j) {
            // Reads already queued stop first: their callbacks look the
            // record up until it leaves the list.
            j->Canceled = TRUE;
            // A failure to remove the requests is swallowed so that the original error is the one
            // reported and thrown on.
            TRY { mssRequestRemove(j->RequestId, mssRequestStopTypeTapeStream); } CATCH {} END
            {
                std::lock_guard lock(g.ListMutex);
                jobUnlist(j);
            }
            // The callback is handed the address of the job's descriptor, so the report has to
            // come before the delete.
            errorReport(j, code);
            delete j;
        }
        THROW(code);
    } END
}

void pmdrImportCancel(const KRecJobDescriptorStruct* job) {
    uint32_t requestId = 0;
    {
        std::lock_guard lock(g.ListMutex);
        __pmdrImportJob* j = jobFind(*job);
        if (!j) return;
        j->Canceled = TRUE;
        // Copied while the lock is held, because the tape threads may end and free the job once it
        // is released.
        requestId = j->RequestId;
    }
    // Called without the ListMutex: a removed stream ends through __pmdrImportStreamComplete,
    // which needs that mutex to take the job off the list.
    mssRequestRemove(requestId, mssRequestStopTypeTapeStream);
    uint32_t polls = 0;
    // Waits without a limit and searches by key each time instead of keeping the pointer, which
    // may be gone. With a delay of 1 ms per poll, the long wait is logged once, at poll 1000.
    for (;; ++polls) {
        {
            std::lock_guard lock(g.ListMutex);
            if (!jobFind(*job)) break;
        }
        if (polls == kCancelLongPolls) piciPrintf(nullptr, u"pmdrImportCancel: waiting a long time for job to stop\n");
        pitDelay(1);
    }
    if (polls >= kCancelLongPolls) piciPrintf(nullptr, u"pmdrImportCancel: job finally stopped\n");
}

void __pmdrImportObjectProcess(msObjectData* d, uint32_t* status, uint32_t* action, void*, void* runningStatus) {
    auto* running = static_cast<msTapeActionRunningStatus*>(runningStatus);
    *action = msObjActionSkip;
    // The position on the tape serves as the amount read: blocks of 65536 bytes are 64 KB, so
    // block 100 stands for 6400 KB.
    const uint32_t readKB = uint32_t(uint64_t(d->BlockSize / 1024) * d->FileStamp.BlockNumber);
    // The running status is optional and may be null.
    if (running) {
        running->Action = msProcessObjectActionSkip;
        running->Type = msTapeActionRunningStatusTypeStream;
        running->KBProcessedForTape = readKB;
    }
    TRY {
        objectProcess(d, *status, action, running, readKB);
    } CATCH {
        if (CATCH_CODE == pmdrErrorImportTapeUnknown) {
            *action = msObjActionStop;
        } else {
            piciPrintf(nullptr, u"__pmdrImportObjectProcess: caught 0x%x - will continue\n", CATCH_CODE);
            // Drops the half-read object so that the next one starts with its header. The tape is
            // looked up again and may have left the list meanwhile, hence the inner TRY.
            TRY {
                objectReset(*tapeFind(d->FileStamp.Tape).Tape);
            } CATCH {
            } END
            *action = msObjActionSkip;
        }
    } END
}

void __pmdrImportRecoveryTapesQueue(uint16_t tape) {
    const TapeRef r = tapeFind(tape);
    if (r.Job->ImportType != pmdrImportTypeRecovery) return;
    KRmsMediaStruct media{};
    mssMediaGet(tape, &media);
    msRotBinEltList list;
    // After an active tape the list comes from the current offsite tape, after any other from the
    // tape itself. Tapes still being read, this one included, are turned down by
    // __pmdrImportTapeQueue.
    if (media.DataType == msMediaDataTypeActive)
        mssRotBinTapesGet(mssMediaSetScan(nullptr)->CurOffsite, FALSE, msRotBinTapeTypeOffsite, &list);
    else
        mssRotBinTapesGet(tape, TRUE, msRotBinTapeTypeOffsite, &list);
    recoveryTapesQueue(r.Job, list);
}

// Works only while the tape's record is listed, thus before __pmdrImportStreamComplete for the
// same tape. Tapes queued here raise TapesToProcess, which keeps the job from ending with this
// one. An unavailable tape is not reported as an error, since its completion sets a skipped
// status.
void __pmdrImportStreamError(uint16_t tape, uint32_t, uint32_t, uint32_t code) {
    TRY {
        __pmdrImportRecoveryTapesQueue(tape);
        if (code != mssErrorTapeUnavailable) {
            const TapeRef r = tapeFind(tape);
            // Attached before the report because errorReport copies the thread's info at that
            // moment.
            gseaAttachNumber(KRgseaTapeId, tape);
            errorReport(r.Job, msErrorIoTapeId);
        }
    } CATCH {
    } END
}

// Takes the tape off its job and ends the job after the last one: with two tapes, the first end
// leaves 1 of 2 and the second finishes. A Recovery import's tape stops being a member when read,
// unavailable or unreadable; after another status, such as a removed request, it stays one and can
// be read again later.
void __pmdrImportStreamComplete(uint16_t tape, uint32_t status) {
    TRY {
        __pmdrImportJob* job = nullptr;
        {
            std::lock_guard lock(g.ListMutex);
            for (__pmdrImportJob* j : g.ImportList) {
                std::lock_guard jobLock(j->ListMutex);
                const auto at = std::find_if(j->TapeList.begin(), j->TapeList.end(),
                                             [tape](const auto& t) { return t->TapeId == tape; });
                if (at == j->TapeList.end()) continue;
                // Destroys the record and its buffer, so pointers obtained from tapeFind for this
                // tape end here.
                j->TapeList.erase(at);
                ++j->TapesProcessed;
                // Kept for pmdrImportStart, which judges the outcome by it when the tapes end
                // before it has finished queueing.
                j->LastStatus = status;
                job = j;
                break;
            }
        }
        if (!job) THROW(pmdrErrorImportTapeUnknown);
        if (job->ImportType == pmdrImportTypeRecovery &&
            (status == 0 || status == mssErrorTapeUnavailable || status == msErrorIoTapeId))
            mssMediaSetRecoveryTapeRemove(tape);
        bool finished = false;
        {
            std::lock_guard lock(g.ListMutex);
            std::lock_guard jobLock(job->ListMutex);
            finished = !job->Queueing && job->TapesProcessed == job->TapesToProcess;
            if (finished) jobUnlist(job);
        }
        if (status == 0)
            statusSet(job, pmdrStatusImportTapeDone, KRgseaTapeId, tape);
        else if (status == mssErrorTapeUnavailable)
            statusSet(job, pmdrStatusImportTapeSkipped, KRgseaTapeId, tape);
        else
            errorReport(job, status);
        if (finished) jobFinish(job, readWhole(status));
    } CATCH {
        if (CATCH_CODE != pmdrErrorImportTapeUnknown)
            piciPrintf(nullptr, u"__pmdrImportStreamComplete: caught 0x%x\n", CATCH_CODE);
    } END
}
