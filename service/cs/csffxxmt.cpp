// The transmit side's entry points: each validates the session, queues a
// request for the partner's transmit thread under the partner's SCMutex,
// and the synchronous ones wait for its end.
#include <cstring>
#include <functional>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/cscall.h"
#include "service/cs/csffx_internal.h"

namespace {

// Runs `queue` under the partner's lock for a session that validated; a
// partner whose connection was lost in the meantime takes nothing more.
// The failure is logged with the operation's name and passed on.
void queued(KRcsHandle session, const char16_t* failed, bool logFailure, const std::function<void(__csServerComm*)>& queue) {
    // The disconnected flag is looked at with the lock held because the connection may go while
    // this thread waits for the mutex. If `queue` throws, the transmit event is not set and the
    // guard frees the lock on the way out.
    TRY {
        __csValidate(session);
        __csServerComm* sc = session->serverComm;
        if (sc->ffx == nullptr) THROW(csErrorDisconnected);
        pismMutexGuard guard(sc->SCMutex);
        if (sc->bIsDisconnected) THROW(csErrorDisconnected);
        queue(sc);
        pismEventSet(sc->ffx->fileTransmitEvent);
    } CATCH {
        if (logFailure) csLog(1, u"%s 0x%x", failed, CATCH_CODE);
        THROW_LAST;
    } END
}

// Queues a request whose caller waits for it, waits, and throws its error.
void synchronous(KRcsHandle session, const char16_t* failed, bool logFailure,
                 const std::function<__csFileDescriptor*(__csServerComm*)>& create) {
    // The event belongs to this call. It is closed after the wait, or in the handler when the
    // request could not be queued.
    __pismEvent done = pismEventOpen(nullptr, FALSE, TRUE);
    // Tells the two kinds of failure apart. Until it is true, queued() has done the logging and
    // the event is still to be closed; after that the error comes from the wait or from the
    // request's own result, and is logged here.
    bool waiting = false;
    TRY {
        queued(session, failed, logFailure, [&](__csServerComm* sc) {
            __csFileDescriptor* d = create(sc);
            // Set while queued() still holds the partner's lock: the transmit thread works under
            // that lock, so it cannot finish the request before the request knows which event to
            // signal.
            d->reqCompleteEvent = done;
        });
        waiting = true;
        pismEventWait(pismEventWaitForOne, 1, done);
        pismEventClose(done);
        done = nullptr;
        __csFFXSyncResultGet(session->serverComm);
    } CATCH {
        if (!waiting && done) pismEventClose(done);
        if (waiting && logFailure) csLog(1, u"%s 0x%x", failed, CATCH_CODE);
        THROW_LAST;
    } END
}

// The journal's number takes the place of an object's FileID, so the transmit thread can find the
// journal's record again from the request's preamble alone.
__csObjectID objectOf(const __jmJournalID* journal) { return {journal->Task, journal->JournalNumber}; }

// Finds the record that csFilePartialTransmitBegin made; throws instead of returning null. The
// pointer is good while the partner's lock is held, since an end or a cancel destroys the record
// under it.
__csPartialFile* partialOf(__csServerComm* sc, const __jmJournalID* journal, const char16_t* missing) {
    __csPartialFile* r = __csFFXPartialFind(*journal, sc->ffx->srcPartialList);
    if (r == nullptr) {
        csLog(1, u"%s: failed to find Partial File Descriptor", missing);
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(csErrorNoPartialFile);
    }
    return r;
}

std::vector<uint8_t> postambleOf(const __csObjectID& id, KRcsHandle session, const void* caller, uint32_t length) {
    std::vector<uint8_t> p = __csFFXPostambleCreate(id, session->sessionID);
    if (length != 0 && caller != nullptr) {
        // The caller's length goes into bytes 44 to 47 of the created block, which must therefore
        // hold at least 48 bytes. With 16 caller bytes the field reads 16 and the postamble grows
        // by 16; with none, the block stays as created.
        kr::le::put32(p.data() + 44, length);
        p.insert(p.end(), static_cast<const uint8_t*>(caller), static_cast<const uint8_t*>(caller) + length);
    }
    return p;
}

}  // namespace

// With a callback the call returns as soon as the request is queued, and only a failure to queue
// is thrown here. Without one it blocks until the transmit thread is done and throws the request's
// error.
void csFileTransmit2(KRcsHandle session, const char16_t* objectName, const __csObjectID* fileID, BOOLEAN rip,
                     uint32_t parentID, csFFXCompletionCallback callback, void* context) {
    csLog(3, u"csFileTranmsit2 enter");
    auto create = [&](__csServerComm* sc) {
        __csFileDescriptor* d = __csFileDescCreate(sc, __csPacketTypeFileFull, session, objectName, nullptr, fileID, 0);
        d->preamble.IsRIP = rip ? 1 : 0;
        d->preamble.ParentID = parentID;
        return d;
    };
    if (callback != nullptr) {
        queued(session, u"csFileTransmit2 failed", true, [&](__csServerComm* sc) {
            __csFileDescriptor* d = create(sc);
            d->xmtCallBack = callback;
            d->xmtCallBackContext = context;
        });
        return;
    }
    // synchronous() is told not to log, so that an unavailable object reaches the caller without a
    // line in the log while other errors are still logged here.
    TRY {
        synchronous(session, u"csFileTransmit2 failed", false, create);
    } CATCH {
        if (CATCH_CODE != csErrorObjectUnavailable) csLog(1, u"csFileTransmit2 error 0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

void csFilePartialTransmitBegin(KRcsHandle session, const char16_t* sourcePath, const char16_t* destinationPath,
                                const __jmJournalID* journal) {
    queued(session, u"csFilePartialTransmitBegin failed ", true, [&](__csServerComm* sc) {
        const __csObjectID id = objectOf(journal);
        __csFileDescriptor* d =
            __csFileDescCreate(sc, __csPacketTypePartialFileBegin, session, sourcePath, destinationPath, &id, 0);
        // The descriptor is already on the partner's list. If the record cannot be made, the
        // request must come off again, or the transmit thread would run a begin that finds no
        // record. It is unlinked before it is destroyed, so the list does not keep a dead pointer.
        try {
            __csFFXPartialCreate(d->preamble, sc->ffx->srcPartialList);
        } catch (...) {
            csFFXDescriptorUnlink(sc->ffx, d);
            __csFileDescDestroy(d);
            throw;
        }
    });
}

// Queues the range from `offset` to `offset + length` and returns without waiting. Ranges should
// follow each other without a gap: sendsMerge joins a queued send that starts where the last one
// ended. Offset 0 with length 4096, then offset 4096 with length 1024, can leave as one packet of
// 5120 bytes with the second postamble.
void csFilePartialTransmitSend(KRcsHandle session, const __jmJournalID* journal, const void* postamble,
                               uint32_t postambleLength, uint32_t offset, uint32_t length) {
    queued(session, u"csFilePartialTransmitSend failed ", true, [&](__csServerComm* sc) {
        __csPartialFile* r = partialOf(sc, journal, u"csFilePartialTransmitSend");
        const __csObjectID id = objectOf(journal);
        __csFileDescriptor* d =
            __csFileDescCreate(sc, __csPacketTypePartialFileSend, session, r->srcFile, r->destFile, &id, 0);
        d->offset = offset;
        d->noOfBytes = length;
        // Provisional: partialSendXmt replaces the preamble's count with the merged total before
        // the preamble is written.
        d->preamble.noOfBytes = length;
        d->postamble = postambleOf(id, session, postamble, postambleLength);
    });
}

// The journal's record is left in place here, because sends queued earlier still need its open
// file. partialEndXmt destroys it when the request's turn comes, and calls jmJournalSentNotify
// whether or not the end could be sent.
void csFilePartialTransmitEnd(KRcsHandle session, const __jmJournalID* journal, const void* postamble,
                              uint32_t postambleLength) {
    queued(session, u"csFilePartialTransmitEnd failed ", true, [&](__csServerComm* sc) {
        __csPartialFile* r = partialOf(sc, journal, u"csFilePartialTransmitEnd");
        const __csObjectID id = objectOf(journal);
        __csFileDescriptor* d =
            __csFileDescCreate(sc, __csPacketTypePartialFileEnd, session, r->srcFile, r->destFile, &id, 0);
        d->postamble = postambleOf(id, session, postamble, postambleLength);
    });
}

void csFileCancel(KRcsHandle session, const __jmJournalID* journal) {
    uint32_t invalid = 0;
    TRY {
        __csValidate(session);
    } CATCH {
        invalid = CATCH_CODE;
    } END
    if (invalid != 0) {
        // The journal is released at once: nothing will send it now.
        csLog(2, u"csFileCancel: calling jmJournalSentNotify. ID: 0x%x", journal->JournalNumber);
        // A null postamble is also what cancelXmt passes, so the hook gets the same call whether
        // or not the cancel could be queued.
        if (csHooks.jmJournalSentNotify) csHooks.jmJournalSentNotify(journal, nullptr);
        // With the connection lost and the journal released, the cancel counts as done; other
        // validation errors go to the caller.
        if (csErrorIsCommFailure(invalid)) return;
        THROW(invalid);
    }
    queued(session, u"csFileCancel failed ", true, [&](__csServerComm* sc) {
        csLog(2, u"csFileCancel: enter...");
        __csPartialFile* r = __csFFXPartialFind(*journal, sc->ffx->srcPartialList);
        if (r == nullptr) THROW(csErrorCancelNoPartial);
        const __csObjectID id = objectOf(journal);
        // The journal's other requests and its record stay for now: cancelXmt removes them on the
        // transmit thread, except requests already in process.
        __csFileDescCreate(sc, __csPacketTypeCancel, session, r->srcFile, r->destFile, &id, 0);
    });
}

// Holds are counted per task, bit 1 of `flags` for journals and bit 2 for objects, so each pause
// needs its own resume. Two pauses with flags 3 give 2 and 2; a resume with flags 1 then leaves 1
// and 2.
void csFileTaskPause(KRcsHandle session, const KRtmTaskIDStruct* task, uint32_t flags) {
    queued(session, u"csFileTaskPause failed ", true, [&](__csServerComm* sc) {
        auto& list = sc->ffx->pauseTaskList;
        __csPauseEntry* entry = nullptr;
        for (__csPauseEntry& e : list)
            if (csFFXTaskEqual(e.task, *task)) {
                entry = &e;
                break;
            }
        if (entry == nullptr) entry = &list.emplace_back(__csPauseEntry{*task, 0, 0});
        if (flags & 1) ++entry->journalHolds;
        if (flags & 2) ++entry->objectHolds;
    });
}

// Unlike a pause, this does not fail on a bad handle or a disconnected partner: the first is
// logged and ignored, and the second still has its holds lowered.
void csFileTaskResume(KRcsHandle session, const KRtmTaskIDStruct* task, uint32_t flags) {
    TRY {
        __csValidateForReferences(session);
    } CATCH {
        csLog(1, u"csFileTaskResume: Could not validate for references. csHandle: 0x%x",
              reinterpret_cast<uintptr_t>(session));
        pitBreakpoint(pitBreakpointNoStackTrace);
        return;
    } END
    TRY {
        __csServerComm* sc = session->serverComm;
        if (sc->ffx == nullptr) return;
        pismMutexGuard guard(sc->SCMutex);
        auto& list = sc->ffx->pauseTaskList;
        // Identities compare as holding compares them: a Holdfast store
        // task's identity carries undefined bytes beside its policy.
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!csFFXTaskEqual(it->task, *task)) continue;
            // A count stops at zero, so a surplus resume has no effect on a later pause.
            if ((flags & 1) && it->journalHolds > 0) --it->journalHolds;
            if ((flags & 2) && it->objectHolds > 0) --it->objectHolds;
            // The erase invalidates `it`; the break that follows keeps the loop from advancing it.
            if (it->journalHolds == 0 && it->objectHolds == 0) list.erase(it);
            break;
        }
        pismEventSet(sc->ffx->fileTransmitEvent);
    } CATCH {
        csLog(1, u"csFileTaskResume failed  0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

void csFileRestore(KRcsHandle session, const __csObjectID* fileID, const char16_t* sourceName,
                   const char16_t* destinationName, uint32_t lastWrittenLow, uint32_t lastWrittenHigh,
                   csFFXCompletionCallback callback, void* context) {
    auto create = [&](__csServerComm* sc) {
        __csFileDescriptor* d =
            __csFileDescCreate(sc, __csPacketTypeRestore, session, sourceName, destinationName, fileID, 0);
        // The high half is widened before the shift, as shifting a 32-bit value by 32 is
        // undefined. High 1 and low 2 give 0x100000002.
        d->LastWrittenTime = uint64_t{lastWrittenHigh} << 32 | lastWrittenLow;
        d->preamble.LastWrittenTime = d->LastWrittenTime;
        d->preamble.IsRestore = 1;
        return d;
    };
    TRY {
        if (callback != nullptr) {
            // Logging is off on both paths since the handler below does it, once per failure and
            // not for an unavailable object.
            queued(session, u"csFileRestore failed ", false, [&](__csServerComm* sc) {
                __csFileDescriptor* d = create(sc);
                d->xmtCallBack = callback;
                d->xmtCallBackContext = context;
            });
        } else {
            synchronous(session, u"csFileRestore failed ", false, create);
        }
    } CATCH {
        if (CATCH_CODE != csErrorObjectUnavailable) csLog(1, u"csFileRestore failed 0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

// Speaks for the whole task, hence FileID 0. The request ends after the partner's reply has been
// read, so TRUE, the sole return value, comes after that exchange; failures are thrown.
BOOLEAN csRestoreComplete(KRcsHandle session, const KRtmTaskIDStruct* task, BOOLEAN success) {
    synchronous(session, u"csRestoreComplete failed ", true, [&](__csServerComm* sc) {
        const __csObjectID id{*task, 0};
        return __csFileDescCreate(sc, __csPacketTypeRestoreComplete, session, nullptr, nullptr, &id, success ? 1 : 0);
    });
    return TRUE;
}

void csRIPBegin(KRcsHandle session, const char16_t* objectPath, const __csObjectID* fileID, uint32_t ripNumber) {
    csLog(2, u"csRIPBegin: ID = %d; Object = %s", fileID->FileID, objectPath ? objectPath : u"");
    synchronous(session, u"csRIPBegin failed ", true, [&](__csServerComm* sc) {
        __csFileDescriptor* d = __csFileDescCreate(sc, __csPacketTypeRIPBegin, session, objectPath, nullptr, fileID, 0);
        d->preamble.IsRIP = 1;
        // ParentID carries the RIP number here, where csFileTransmit2 puts its parent's ID.
        d->preamble.ParentID = ripNumber;
        return d;
    });
}

void csRIPEnd(KRcsHandle session, const __csObjectID* fileID) {
    csLog(2, u"csRIPEnd: ID = %d", fileID->FileID);
    synchronous(session, u"csRIPEnd failed ", true, [&](__csServerComm* sc) {
        __csFileDescriptor* d = __csFileDescCreate(sc, __csPacketTypeRIPEnd, session, nullptr, nullptr, fileID, 0);
        d->preamble.IsRIP = 1;
        return d;
    });
}

// Marks the task's whole objects, directories and restores as cancelled and wakes the transmit
// thread; no request is removed here. Journal requests and pause holds are untouched, which
// csFileTaskCancel covers.
void csFullFilesTaskCancel(KRcsHandle session, const KRtmTaskIDStruct* task) {
    TRY {
        __csValidateForReferences(session);
        __csServerComm* sc = session->serverComm;
        if (sc->ffx == nullptr) return;
        pismMutexGuard guard(sc->SCMutex);
        for (__csFileDescriptor* d : sc->ffx->fileList) {
            const uint32_t type = d->preamble.type;
            if ((type == __csPacketTypeFileFull || type == __csPacketTypeDirCreate || type == __csPacketTypeRestore) &&
                csFFXTaskEqual(d->preamble.fileID.Task, *task))
                d->cancelPending = TRUE;
        }
        pismEventSet(sc->ffx->fileTransmitEvent);
    } CATCH {
        csLog(1, u"csTaskCancel failed  0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

void csFileTaskCancel(KRcsHandle session, const KRtmTaskIDStruct* task) {
    queued(session, u"csTaskCancel failed ", true, [&](__csServerComm* sc) {
        __csFastFile* f = sc->ffx;
        auto& pauses = f->pauseTaskList;
        // Both kinds of hold go at once, whatever their counts. One match is enough, as
        // csFileTaskPause keeps a single entry per task.
        for (auto it = pauses.begin(); it != pauses.end(); ++it)
            if (csFFXTaskEqual(it->task, *task)) {
                pauses.erase(it);
                break;
            }
        // Cancel requests are spared: they still have to tell the partner and release their
        // journal through jmJournalSentNotify, and cancelXmt copes with a record that is already
        // gone.
        for (__csFileDescriptor* d : f->fileList)
            if (d->preamble.type != __csPacketTypeCancel && csFFXTaskEqual(d->preamble.fileID.Task, *task))
                d->cancelPending = TRUE;
        // Collected first, because __csFFXPartialDestroy takes the record out of the list that the
        // loop is walking.
        std::vector<__csPartialFile*> journals;
        for (__csPartialFile* r : f->srcPartialList)
            if (csFFXTaskEqual(r->fileID.Task, *task)) journals.push_back(r);
        for (__csPartialFile* r : journals) __csFFXPartialDestroy(sc, r, f->srcPartialList);
    });
}
