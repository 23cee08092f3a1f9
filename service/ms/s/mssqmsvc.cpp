// The queue manager's service of a tape queue's file queues on a drive: the
// queue's tape put into the drive (a new one labelled when the queue has
// none yet), the access engine run over it, and a tape that filled up
// handed over to the next one.
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/im/imglobal.h"
#include "service/ms/ae/msae.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mss_internal.h"

namespace {

constexpr uint32_t kStatusTapeFullEarly = 0x90092766;

void driveStop(_msDevHandle drive) {
    std::lock_guard l(drive->HandleAccess);
    if (drive->RunMode != _msDevRunModeShutDown) drive->RunMode = _msDevRunModeStopped;
}

bool mayGoOn(_msDevHandle drive) { return !__msaeDriveStopping(drive, FALSE); }

void unload(_msDevHandle drive, const char16_t* text) {
    TRY {
        if (drive->MediaInfo) _msjbMediaUnload(drive);
    } CATCH {
        ms::errorPrint(text);
    } END
}

// Runs a write engine's session; true when the tape ended inside it (the
// engine's pending answer), any other failure goes on up.
template <class Session>
bool endsTape(Session session) {
    bool full = false;
    TRY {
        session();
    } CATCH {
        if (CATCH_CODE != msaeErrorPending) THROW_LAST;
        full = true;
    } END
    return full;
}

// Whether the follow-up tape's queue has a tape this drive can take: its
// own, or a free one assigned from the drive's library (an assignment made
// here elsewhere is given back).
bool takenHere(msqTapeQueueHandle next, _msJBHandle jukebox) {
    if (next->TapeId != msTapeIdNone) return mssOLMJukeBoxFind(msGlobalGet(), next->TapeId) == jukebox;
    bool assigned = false;
    if (next->Undefined.Unassigned) {
        _msJBHandle j = nullptr;
        if (!mssQMFreeMediaAssign(&next->Undefined, &j)) return false;
        assigned = true;
    }
    _msOLMHandle olm = next->Undefined.FreeOLM;
    if (olm && olm->ParentJB == jukebox) return true;
    if (assigned && olm) {
        olm->ReservedForCreate = FALSE;
        next->Undefined.FreeOLM = nullptr;
        next->Undefined.Unassigned = TRUE;
    }
    return false;
}

// A tape that filled up during the server's datasets (written after every
// write) leaves a follow-up tape without writes, which no drive would load
// for their sake: the datasets go on to that tape in this drive, which the
// service still holds. A follow-up tape with writes gets the datasets
// after them from the drive that serves it. A copy that does not fit on
// the next tape either waits for the next write.
void datasetsCarry(msqTapeQueueHandle next, _msDevHandle drive) {
    _msMigrationHandle g = msGlobalGet();
    _msJBHandle jukebox = drive->ParentJB;
    TRY {
        const bool go = next->TotalElements == 0 && !g->ShutDown.load() && drive->RunMode != _msDevRunModeShutDown &&
                        !msq::changeWaiting(drive);
        if (go && takenHere(next, jukebox)) {
            ms::errorPrintAlways(u"The datasets go on to the next tape\n");
            __mssQMTapeLoad(jukebox, drive, next);
            mss::driveServe(drive, next);
            if (endsTape([&] { _msaeDatasetsWrite(drive); })) {
                ms::errorPrintAlways(u"The datasets did not fit on tape %u either\n", uint32_t(next->TapeId));
                __mssQMTapeFull(next->TapeId, next, drive);
            }
        }
    } CATCH {
        gseaErrorStringPrint(u"_mssQMFileServiceFunc carrying the datasets", CATCH_CODE, nullptr, g->ErrorScreen);
    } END
    msMutexGuard lock(g);
    next->BeingServiced = FALSE;
}

}  // namespace

// So few blocks on a full tape mean bad media or a library fault, and the
// library waits for the operator.
void mss::minWriteCheck(_msDevHandle drive, bool evaluation) {
    const uint32_t m = ms::regU32(u"MINWRITE", 0xC000);
    const uint32_t blockSize = drive->BlockSize ? drive->BlockSize : 4096;
    const uint64_t threshold = uint64_t(65536 / blockSize) * m;
    const uint32_t blocks = drive->AE->BlockNumber.load();
    if (blocks == 0 || blocks >= threshold || evaluation) return;
    ms::errorPrintAlways(u"Pausing the autoloaders because less than %lu blocks were written to the tape\n",
                         threshold);
    ms::errorPrintAlways(u"If you are testing add MINWRITE=1 to your registry.  Manage autoloader from UI to restart\n");
    if (drive->ParentJB)
        gseaAttachText(KRgseaJukeBoxName,
                       ms::fieldText(drive->ParentJB->Public.Name, std::size(drive->ParentJB->Public.Name)));
    ms::statusRaise(kStatusTapeFullEarly, 1180, u"ms\\s\\mssque", false);
    // Not this drive: the calling service thread holds it, and asking for
    // it would wait on itself for good; the service stops it after this.
    if (drive->ParentJB) _msjbJukeBoxPauseAllDevices(drive->ParentJB, drive);
}

void mss::driveServe(_msDevHandle drive, msqTapeQueueHandle tq) {
    std::lock_guard l(drive->HandleAccess);
    drive->ServiceThread = pitThreadIdGet();
    drive->CurQueue = tq;
    drive->RunMode = _msDevRunModeRunning;
}

void mss::driveRelease(_msDevHandle drive) {
    std::lock_guard l(drive->HandleAccess);
    drive->CurQueue = nullptr;
    drive->ServiceThread = 0;
}

void __mssQMTapeLoad(_msJBHandle jukebox, _msDevHandle drive, msqTapeQueueHandle tq) {
    TRY {
        if (tq->TapeId != msTapeIdNone) {
            _msjbMediaLoad(jukebox, drive, tq->TapeId);
        } else {
            if (drive->MediaInfo) _msmsDeviceUnloadMedia(drive);
            uint16_t tape = msTapeIdNone;
            __mssDSSITapeCreate(drive, tq->Undefined.FreeOLM, tq->Undefined.MediaSet, tq->Undefined.Operation, &tape);
            tq->TapeId = tape;
        }
    } CATCH {
        if (tq->Undefined.FreeOLM) tq->Undefined.FreeOLM->ReservedForCreate = FALSE;
        tq->Undefined.FreeOLM = nullptr;
        tq->Undefined.Unassigned = TRUE;
        THROW_LAST;
    } END
    if (tq->Undefined.FreeOLM) tq->Undefined.FreeOLM->ReservedForCreate = FALSE;
    tq->Undefined.FreeOLM = nullptr;
    tq->Undefined.Unassigned = FALSE;
}

msqTapeQueueHandle __mssQMTapeFull(uint16_t tape, msqTapeQueueHandle tq, _msDevHandle drive, BOOLEAN claim) {
    _msMigrationHandle g = msGlobalGet();
    const BOOLEAN counted = msDatasetActionBegin(g, drive);
    bool locked = false;
    msqTapeQueueHandle to = nullptr;
    TRY {
        msMutexWait(g);
        locked = true;
        // The on-line copy goes to the record first and is read back after
        // the mark: the unload writes the copy back and would drop it.
        _msOLMHandle olm = mssJukeBoxOLMFind(drive->ParentJB, tape);
        if (olm) mssOLMMediaWrite(olm, TRUE);
        _mssDSSITapeMarkUnwriteable(tape, drive->AE->PendingError.load());
        if (!olm) THROW(msErrorNoMedia);
        mssOLMMediaRefresh(olm);
        msMediaSetHandle set = mssMediaSetScan(nullptr);
        uint16_t next = msTapeIdNone;
        uint32_t operation = mssMigrationOperationMigrateOffsite;
        if (olm->Public.Media.DataType == msMediaDataTypeActive) {
            operation = mssMigrationOperationMigrateActive;
            if (set) {
                next = set->CurActive;
                set->LastActive = tape;
            }
            g->NewActiveRequest = FALSE;
        } else if (set) {
            next = set->CurOffsite;
        }
        to = msqTapeQueueCreate(msqJukeBoxQueueFind(nullptr), next, set ? set->MediaSetId : 0, operation);
        if (claim) to->BeingServiced = TRUE;
        msqTapeQueueWritesMove(tq, to);
        if (drive->ElementQueue) {
            drive->ElementQueue->BeingServiced = FALSE;
            drive->ElementQueue->ServiceDevice = nullptr;
        }
        drive->ElementQueue = nullptr;
        locked = false;
        msMutexSignal(g);
        if (counted) msDatasetActionEnd(g);
    } CATCH {
        gseaErrorStringPrint(u"__mssQMTapeFull", CATCH_CODE, nullptr, g->ErrorScreen);
        if (to && claim) to->BeingServiced = FALSE;
        if (locked) msMutexSignal(g);
        if (counted) msDatasetActionEnd(g);
        return nullptr;
    } END
    mss::minWriteCheck(drive, imEvalGet() != FALSE);
    return to;
}

void _mssQMFileServiceFunc(msqTapeQueueHandle tq, _msDevHandle drive) {
    _msMigrationHandle g = msGlobalGet();
    if (g->ShutDown.load()) return;
    const uint16_t tape = tq->TapeId;
    _msJBHandle jukebox = drive->ParentJB;
    if (tape != msTapeIdNone && mssOLMJukeBoxFind(g, tape) != jukebox) return;
    if (drive->RunMode != _msDevRunModeNewType) {
        bool failed = false;
        TRY {
            __mssQMTapeLoad(jukebox, drive, tq);
        } CATCH {
            failed = true;
            if (CATCH_CODE == msErrorOLMTaken)
                ms::errorPrintAlways(u"The assigned tape was not usaable in the service function in __msQMServiceFunc\n");
            else
                gseaErrorStringPrint(u"_mssQMFileServiceFunc when loading tape", CATCH_CODE, nullptr, g->ErrorScreen);
        } END
        if (failed) {
            driveStop(drive);
            return;
        }
    }
    TRY {
        if (mayGoOn(drive)) {
            mss::driveServe(drive, tq);
            if (endsTape([&] { _msaeQueueService(drive); })) {
                // The engine's data type tells which session the tape
                // ended: the objects' (their rest moved on) or the
                // datasets' (carried on here).
                const bool datasets = drive->AE->DataType == _msXferBuffDataTypeIS;
                msqTapeQueueHandle next = __mssQMTapeFull(tq->TapeId, tq, drive, datasets);
                if (datasets && next) datasetsCarry(next, drive);
                driveStop(drive);
            } else if (g->NewActiveRequest) {
                msMediaSetHandle set = mssMediaSetScan(nullptr);
                if (set && set->CurActive == tq->TapeId) mssActiveTapeUndefine(tq);
            }
        }
        if (drive->RunMode != _msDevRunModeNewType && !g->ShutDown.load()) _msjbMediaUnload(drive);
    } CATCH {
        gseaInfoDump(CATCH_CODE, nullptr, g->ErrorScreen);
        gseaErrorStringPrint(u"_mssQMFileServiceFunc", CATCH_CODE, nullptr, g->ErrorScreen);
        if (!g->ShutDown.load()) unload(drive, u"_msjbMediaUnload thrown in _mssQMFileServiceFunc");
        driveStop(drive);
    } END
    mss::driveRelease(drive);
}

void _mssQMTapeServiceFunc(msqTapeQueueHandle tq, _msDevHandle drive) {
    _msMigrationHandle g = msGlobalGet();
    if (g->ShutDown.load()) return;
    const uint16_t tape = tq->TapeId;
    _msJBHandle jukebox = drive->ParentJB;
    if (mssOLMJukeBoxFind(g, tape) != jukebox) {
        driveStop(drive);
        return;
    }
    if (msDRModeGet()) {
        gseaAttachNumber(KRgseaTapeId, tape);
        ms::infoPrint(1, u"%s\n", gseaErrorStringGet(0x90092774, nullptr).c_str());
    }
    bool locked = false;
    TRY {
        if (drive->RunMode != _msDevRunModeNewType) __mssQMTapeLoad(jukebox, drive, tq);
        if (mayGoOn(drive)) {
            mss::driveServe(drive, tq);
            msqTapeActionHandle action = nullptr;
            // The last action passed over: actions this function does not
            // serve stay queued, and the walk goes on behind them instead of
            // meeting the same one again (one of a high priority would hide
            // every stream of the tape).
            msqTapeActionHandle passed = nullptr;
            while (!g->ShutDown.load()) {
                uint32_t type = 0;
                action = msqTapeActionNext(tq, passed, &type);
                if (!action) break;
                if (type == msqQueueTypeCatalogRecovery || type == msqQueueTypeCompaction) {
                    const uint32_t op =
                        type == msqQueueTypeCatalogRecovery ? mssTapeStreamOperationImportTape : mssTapeStreamOperationCompact;
                    msTapeLocationObject location{};
                    _mssDSSITapeLocationGet(tape, &location, op);
                    // An import that reached the end before starts again.
                    if (op == mssTapeStreamOperationImportTape && location.Position == msTapeLocObjPosEnd) {
                        location.Position = msTapeLocObjPosBeginning;
                        _mssDSSITapeLocationSet(tape, &location);
                    }
                    location.Operation = op;
                    location.TapeId = tape;
                    uint32_t result = 0;
                    using Plain = void (*)();
                    TRY {
                        _msaeTapeStream(drive, &location,
                                        reinterpret_cast<msObjActionFunc>(reinterpret_cast<Plain>(action->ObjActionFunc)),
                                        reinterpret_cast<void*>(uintptr_t(action->RequestId)), action->ReadErrorFunc,
                                        &result);
                    } CATCH {
                        if (CATCH_CODE != msErrorIoTapeId) THROW_LAST;
                        gseaErrorStringPrint(u"_mssQMTapeServiceFunc caught a read error for _msaeTapeStream",
                                             CATCH_CODE, nullptr, g->ErrorScreen);
                        result = msErrorIoTapeId;
                    } END
                    _mssDSSITapeLocationSet(tape, &location);
                    if (result != 0 || location.Position == msTapeLocObjPosEnd) {
                        msMutexWait(g);
                        locked = true;
                        msqTapeActionComplete(action, result);
                        locked = false;
                        msMutexSignal(g);
                    }
                } else if (type == msqQueueTypeDSSRecovery) {
                    // A whole-tape stream passes dataset sessions over, so
                    // such a stream has nothing to read: left queued, its
                    // requester would never hear and the tape would stay
                    // loaded for it. It ends at once as an operation the
                    // streams do not serve.
                    msMutexWait(g);
                    locked = true;
                    msqTapeActionComplete(action, mssErrorStreamOperation);
                    locked = false;
                    msMutexSignal(g);
                    continue;
                } else {
                    passed = action;
                    continue;
                }
                msqDeviceQueueSelect(drive);
                std::lock_guard l(drive->HandleAccess);
                const uint32_t mode = drive->RunMode;
                if (mode == _msDevRunModeStopped || mode == _msDevRunModeShutDown || mode == _msDevRunModeNewType ||
                    (drive->ResHandle && drive->ResHandle->ReservationChange.load()))
                    break;
            }
        }
        if (drive->RunMode != _msDevRunModeNewType && !g->ShutDown.load()) _msjbMediaUnload(drive);
    } CATCH {
        if (locked) msMutexSignal(g);
        gseaInfoDump(CATCH_CODE, nullptr, g->ErrorScreen);
        gseaErrorStringPrint(u"_mssQMTapeServiceFunc", CATCH_CODE, nullptr, g->ErrorScreen);
        if (!g->ShutDown.load()) unload(drive, u"_msjbMediaUnload thrown in _mssQMTapeServiceFunc");
        driveStop(drive);
    } END
    mss::driveRelease(drive);
}
