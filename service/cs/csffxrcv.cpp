// The receive side's handlers, one per packet type. Each runs with the
// partner's SCMutex held (released for socket reads and for calls into the
// journal manager) and consumes its whole packet before it throws, so that
// the stream stays in step; a protocol error or a communications failure
// ends the connection.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/cs/cscall.h"
#include "service/cs/csffx_internal.h"
#include "service/store/sf/sf.h"

namespace {

constexpr uint32_t kMoreData = 1;  // sfFOTProcessingStatusMoreData
constexpr uint32_t kEnd = 2;       // sfFOTProcessingStatusEnd
constexpr uint32_t kRegistryRestore = 11;

bool benign(uint32_t code) { return code == csErrorTaskGone || code == csErrorTaskCanceling; }

// Runs a call into another module with the partner's lock released,
// unless the service shuts down.
template <class F>
void outside(__csServerComm* sc, F f) {
    if (!csShutdownGet()) csFFXUnlocked(sc, f);
}

uint8_t* buffer(__csServerComm* sc) { return sc->ffx->rcvBuffer.data(); }
__piscHandle inbound(__csServerComm* sc) { return sc->ffx->socketInbound; }

__csFileDataHeader blockHeaderRead(__csServerComm* sc) {
    uint8_t h[csFFXDataHeaderSize];
    uint32_t n = sizeof h;
    __csFFXSocketRead(sc, inbound(sc), h, &n, true);
    return csFFXDataHeaderGet(h);
}

void blockRead(__csServerComm* sc, uint8_t* to, uint32_t length) {
    uint32_t n = length;
    __csFFXSocketRead(sc, inbound(sc), to, &n, true);
}

void postambleRead(__csServerComm* sc) {
    uint8_t p[csFFXPostambleSize];
    uint32_t n = sizeof p;
    __csFFXSocketRead(sc, inbound(sc), p, &n, true);
    if (kr::le::get32(p) != csFFXPostambleSignature) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(csErrorProtocol);
    }
}

void replyWrite(__csServerComm* sc, uint32_t kind, uint32_t value) {
    uint8_t reply[csFFXDataHeaderSize];
    __csFFXDataHeaderSet(kind, value, reply);
    piscSend(inbound(sc), reply, sizeof reply);
}

__jmJournalID journalOf(const __csFilePreamble& p) { return csFFXJournalID(p.fileID); }

// The last component of a name, with either separator.
std::u16string_view leaf(std::u16string_view name) {
    const size_t cut = name.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? name : name.substr(cut + 1);
}

// Creates (replacing) the inbound file of a journal. The file is this
// server's own: beneath its Inbound folder, named by the journal's
// identity; a name from the packet that says otherwise is refused.
int inboundCreate(const __csFilePreamble& p, __csPartialFile* r) {
    const __jmJournalID journal = journalOf(p);
    const std::u16string sent = p.destName ? p.destName : u"";
    int error = EINVAL;
    if (csHooks.jmInboundJournalPathGet) {
        const std::u16string own = csHooks.jmInboundJournalPathGet(&journal);
        const std::u16string_view name = leaf(own);
        const std::u16string_view folder(own.data(), own.size() - name.size());
        if (!name.empty() && leaf(sent) == name) {
            const kr::fs::OpenResult file = kr::fs::openBeneath(
                folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
            if (file) {
                kr::u16copy(r->destFile, 260, own);
                return file.fd;
            }
            error = file.error;
        }
    }
    csLog(1, u"__csFFXPartialBeginRcv: Error opening file %s, error code %d", sent, error);
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    csFFXAttachFile(sent.c_str());
    THROW(csErrorJournalFile);
}

void partialBeginRcv(__csServerComm* sc, __csFilePreamble* p) {
    __csFastFile* f = sc->ffx;
    csLog(3, u"__csFFXPartialBeginRcv: creating %s", p->destName ? p->destName : u"");
    ++f->fileStats.noOfPartialFileBegin;
    const __jmJournalID journal = journalOf(*p);
    __csPartialFile* r = nullptr;
    TRY {
        r = __csFFXPartialCreate(*p, f->destPartialList);
        r->hFile = inboundCreate(*p, r);
        TRY {
            outside(sc, [&] {
                if (csHooks.jmJournalInboundBeginRemote) csHooks.jmJournalInboundBeginRemote(p->destName, &journal);
            });
        } CATCH {
            ::unlink(kr::fs::toOs(r->destFile).c_str());
            THROW_LAST;
        } END
    } CATCH {
        if (CATCH_CODE != csErrorTaskCanceling) csLog(1, u"__csFFXPartialBeginRcv failed 0x%x", CATCH_CODE);
        __csFFXPartialDestroy(sc, r, f->destPartialList);
        THROW_LAST;
    } END
}

void partialSendRcv(__csServerComm* sc, __csFilePreamble* p) {
    __csFastFile* f = sc->ffx;
    csLog(3, u"__csFFXPartialSendRcv: entering");
    ++f->fileStats.noOfPartialFileSend;
    const __jmJournalID journal = journalOf(*p);
    __csPartialFile* r = __csFFXPartialFind(journal, f->destPartialList);
    bool discard = r == nullptr;
    if (discard)
        csLog(2, u"__csFFXPartialSendRcv: No matching partial file descriptor (continuing)");
    else
        r->actionPending = TRUE;
    const char16_t* name = r ? r->destFile : u"";
    const uint32_t wanted = static_cast<uint32_t>(p->noOfBytes);
    int writeError = 0;
    TRY {
        uint32_t received = 0;
        while (received < wanted) {
            const __csFileDataHeader h = blockHeaderRead(sc);
            if (h.type == __csHeaderCancel) {
                csFFXAttachFile(name);
                THROW(csErrorTransferCanceled);
            }
            if (h.type != __csHeaderData || h.length > csFFXMaxBlock || h.length > wanted - received) {
                csLog(1, u"__csFFXPartialSendRcv: Corrupt Header. type: %d, size: %d", h.type, h.length);
                THROW(csErrorProtocol);
            }
            blockRead(sc, buffer(sc), h.length);
            if (!discard) {
                // At the journal's own offset: the inbound view may have
                // extended the file ahead of the bytes received.
                const ssize_t n = ::pwrite(r->hFile, buffer(sc), h.length, static_cast<off_t>(r->prevOffset));
                if (n != static_cast<ssize_t>(h.length)) {
                    writeError = n < 0 ? errno : ENOSPC;
                    csLog(1, u"__csFFXPartialSendRcv: Error writing data, error code %d", writeError);
                    discard = true;
                } else {
                    r->prevOffset += h.length;
                    r->prevNoOfBytes += h.length;
                }
            }
            received += h.length;
        }
        if (r) r->actionPending = FALSE;
        postambleRead(sc);
        if (discard) {
            gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(writeError));
            csFFXAttachFile(name);
            csFFXTaskError(p->fileID.Task, csErrorJournalStore);
            THROW(csErrorJournalStore);
        }
        outside(sc, [&] {
            if (csHooks.jmJournalPartialReceiveNotify) csHooks.jmJournalPartialReceiveNotify(wanted, &journal);
        });
    } CATCH {
        if (r) r->actionPending = FALSE;
        if (CATCH_CODE == csErrorTransferCanceled)
            csLog(2, u"__csFFXPartialSendRcv: file canceled %s", name);
        else if (r)
            csLog(1, u"__csFFXPartialSendRcv failed 0x%x", CATCH_CODE);
        // Later packets of the journal find no record: read and reported.
        if (r) __csFFXPartialDestroy(sc, r, f->destPartialList);
        THROW_LAST;
    } END
}

void partialEndRcv(__csServerComm* sc, __csFilePreamble* p) {
    __csFastFile* f = sc->ffx;
    csLog(3, u"__csFFXPartialEndRcv: entering");
    ++f->fileStats.noOfPartialFileEnd;
    const __jmJournalID journal = journalOf(*p);
    TRY {
        __csPartialFile* r = __csFFXPartialFind(journal, f->destPartialList);
        if (r == nullptr) csLog(2, u"__csFFXPartialEndRcv: failed to find Partial File Descriptor");
        postambleRead(sc);
        __csFFXPartialDestroy(sc, r, f->destPartialList);
        outside(sc, [&] {
            if (csHooks.jmJournalEndNotify) csHooks.jmJournalEndNotify(&journal, 0);
        });
    } CATCH {
        csLog(1, u"__csFFXPartialEndRcv failed 0x%x", CATCH_CODE);
        __csFFXPartialDestroy(sc, __csFFXPartialFind(journal, f->destPartialList), f->destPartialList);
        THROW_LAST;
    } END
}

void cancelRcv(__csServerComm* sc, __csFilePreamble* p) {
    __csFastFile* f = sc->ffx;
    csLog(3, u"__csFFXCancelRcv: entering");
    ++f->fileStats.noOfCancel;
    const __jmJournalID journal = journalOf(*p);
    __csPartialFile* r = __csFFXPartialFind(journal, f->destPartialList);
    if (r == nullptr) {
        csLog(2, u"__csFFXCancelRcv: failed to find Partial File Descriptor (continuing)");
        return;
    }
    __csFFXPartialDestroy(sc, r, f->destPartialList);
    outside(sc, [&] {
        if (csHooks.jmJournalCancelNotify) csHooks.jmJournalCancelNotify(&journal);
    });
}

// The destination of a restore must lie on a volume of ours (the form a
// fixed or removable drive takes here).
bool onVolume(const char16_t* destination) {
    if (destination == nullptr || destination[0] == 0) return false;
    const char16_t letter = static_cast<char16_t>(destination[0] >= u'a' && destination[0] <= u'z'
                                                      ? destination[0] - u'a' + u'A'
                                                      : destination[0]);
    for (const kr::fs::Volume& v : kr::fs::volumesGet())
        if (v.letter == letter) return true;
    return false;
}

// The store calls of a whole object run with the task marked as being
// serviced, so that the store's own thread sees the receiver at work. The
// marks of one task may overlap (a restore's next object is created while
// the put thread still writes the last one), so the store's flag is set by
// the first and cleared by the last of them.
class Serviced {
public:
    explicit Serviced(KRtmTaskIDStruct task) {
        TRY {
            spec_ = csFFXPolicySpecGet(task, false);
        } CATCH {
            spec_ = nullptr;
        } END
        set(TRUE);
    }
    ~Serviced() { set(FALSE); }
    Serviced(const Serviced&) = delete;
    Serviced& operator=(const Serviced&) = delete;
    void* spec() const { return spec_; }

private:
    void set(BOOLEAN on) {
        if (spec_ == nullptr || csHooks.ssscftPolicyServicedSet == nullptr) return;
        csPolicyMutexWait();
        int& marks = marks_[spec_];
        marks += on ? 1 : -1;
        if (marks == (on ? 1 : 0)) csHooks.ssscftPolicyServicedSet(spec_, on);
        if (marks == 0) marks_.erase(spec_);
        csPolicyMutexSignal();
    }
    void* spec_ = nullptr;
    // The marks held per task, under the policy mutex.
    static inline std::map<void*, int> marks_;
};

bool objectEndFound(const uint8_t* data, uint32_t length) {
    return csHooks.ssscftFOTObjectScan && csHooks.ssscftFOTObjectScan(data, length);
}

// Puts one block of an object into the store; TRUE when the object ended
// with it. A failed put is logged: the record stream itself tells where the
// object ends, so the connection stays in step, and at its end the store
// learns that nothing more of the failed object comes.
bool blockPut(sfStoreTableStruct* table, sfFOTEntry object, bool restore, const uint8_t* data, uint32_t length) {
    uint32_t state = kMoreData;
    TRY {
        if (table->ObjectDataPut == nullptr) THROW(csErrorObjectOpen);
        table->ObjectDataPut(object, data, length, &state);
        if (state == kEnd && !restore && csHooks.ssscftXfrCompletePlay) csHooks.ssscftXfrCompletePlay(object);
    } CATCH {
        if (benign(CATCH_CODE))
            csLog(1, u"__csFFXFullRcv: ObjectDataPut() failed because we are canceling (benign)");
        else
            csLog(1, u"__csFFXFullRcv: ObjectDataPut() Caught error 0x%x", CATCH_CODE);
        state = objectEndFound(data, length) ? kEnd : kMoreData;
        if (state == kEnd && !restore && csHooks.ssscftXfrCompletePlay) csHooks.ssscftXfrCompletePlay(object);
    } END
    return state == kEnd;
}

csFFXPutPipe* putPipe(__csServerComm* sc) {
    return csFFXPipe(sc->ffx->rcvPipe, u"__csFFXFullRcv: no put thread (0x%x), blocks are put in turn");
}

// Waits until the connection's put pipe has put every block queued, with
// the partner free (`locked`: the caller holds it): a put may report to its
// task, and the task to the partner.
void putsDrain(__csServerComm* sc, bool locked) {
    csFFXPutPipe* pipe = sc->ffx->rcvPipe.get();
    if (pipe == nullptr || !pipe->busy()) return;
    if (locked)
        csFFXUnlocked(sc, [pipe] { pipe->drain(); });
    else
        pipe->drain();
}

// The blocks of a whole object after its first, and all of a restored
// one, put on the connection's put pipe while the next ones are read (a
// large file of a first copy went at the pace of one thread copying each
// byte twice). The puts keep the task marked as serviced until the last of
// them has returned (its memory, which holds the object, is not freed
// while it is). An object that ended may still be going into the store
// while the receiver reads on: the next restore's check, answer and
// creation need not wait for it (its blocks are put after the last one's),
// a whole object's creation and any other packet do (putsDrain), so the
// journal that places a whole object finds it complete. An object left
// before its end waits for its puts here. The waits leave the partner free.
class PipedPuts {
public:
    PipedPuts(__csServerComm* sc, csFFXPutPipe* pipe, std::shared_ptr<const csFFXPutPipe::Put> put)
        : sc_(sc), pipe_(pipe), put_(std::move(put)) {}
    ~PipedPuts() {
        if (!ended_) drain();
    }
    PipedPuts(const PipedPuts&) = delete;
    PipedPuts& operator=(const PipedPuts&) = delete;

    uint8_t* buffer() {
        if (pipe_->full()) unlocked([this] { pipe_->roomWait(); });
        return pipe_->buffer();
    }
    // `last`: the block ends the object.
    void queue(uint32_t length, bool last) {
        pipe_->queue(length, put_);
        ended_ = last;
    }
    void drain() {
        if (pipe_->busy()) unlocked([this] { pipe_->drain(); });
    }

private:
    template <class F>
    void unlocked(F wait) {
        pismMutexSignal(sc_->SCMutex);
        wait();
        pismMutexWait(sc_->SCMutex);
    }
    __csServerComm* sc_;
    csFFXPutPipe* pipe_;
    std::shared_ptr<const csFFXPutPipe::Put> put_;
    bool ended_ = false;
};

// Restore only: validates the destination and answers; FALSE when the
// store refused it (nothing follows the reply then).
bool restoreAccept(__csServerComm* sc, __csFilePreamble* p, char16_t* destination) {
    KRpsJobParamsStruct params{};
    TRY {
        void* spec = csFFXPolicySpecGet(p->fileID.Task, true);
        if (spec && csHooks.policyJobParams)
            if (const KRpsJobParamsStruct* given = csHooks.policyJobParams(spec)) params = *given;
    } CATCH {
    } END
    if (params.jobtype != kRegistryRestore && !onVolume(p->destName)) {
        csFFXAttachFile(p->destName);
        csFFXTaskError(p->fileID.Task, csErrorRestoreDrive);
    }
    kr::u16copy(destination, 260, p->destName ? p->destName : u"");
    BOOLEAN go = FALSE;
    TRY {
        sfStoreTableStruct* table = csFFXStoreTable(csFFXPolicySpecGet(p->fileID.Task, false));
        if (table && table->RestoreValidateAndRename)
            go = table->RestoreValidateAndRename(&p->fileID.Task, destination,
                                                 static_cast<uint32_t>(p->LastWrittenTime),
                                                 static_cast<uint32_t>(p->LastWrittenTime >> 32), &params);
    } CATCH {
        if (benign(CATCH_CODE))
            csLog(1, u"__csFFXFullRcv: Attempt to validate job parameters failed because we are canceling (benign)");
        else
            csLog(1, u"__csFFXFullRcv: Attempt to validate job parameters failed. Error Code: 0x%x", CATCH_CODE);
        go = FALSE;
    } END
    replyWrite(sc, __csHeaderRestoreReply, go ? 1 : 0);
    return go != FALSE;
}

void fullRcv(__csServerComm* sc, __csFilePreamble* p) {
    __csFastFile* f = sc->ffx;
    const bool restore = p->type == __csPacketTypeRestore;
    if (restore)
        ++f->fileStats.noOfRestores;
    else
        ++f->fileStats.noOfFull;
    csLog(3, u"__csFFXFullRcv: Receiving file %s ", p->srcName ? p->srcName : u"");
    char16_t destination[260] = {};
    if (restore && !restoreAccept(sc, p, destination)) return;
    // A restored object is created while the put thread may still write the
    // last one, and all its blocks follow those on the pipe: the receiver no
    // longer waits for the store at every object, nor the put thread for the
    // receiver's creation and first block. Nothing reads a restored object
    // before the restore's end, which waits for every put.
    if (!restore) putsDrain(sc, true);
    const char16_t* source = restore ? destination : p->srcName;
    const char16_t* target = restore ? destination : p->destName;
    sfFOTEntry object = nullptr;
    uint32_t state = kEnd;
    // One mark for the whole object, from its creation until its last put
    // has returned (the receiver's or the put thread's): the store frees a
    // task's objects once the task is no longer marked, and a task whose
    // cancel has begun is no longer found to be marked again. Marked block
    // by block, the puts after a cancel began went on into an object the
    // store had freed.
    const auto held = std::make_shared<Serviced>(p->fileID.Task);
    TRY {
        sfStoreTableStruct* table = csFFXStoreTable(held->spec());
        TRY {
            if (table == nullptr || table->ObjectCreate == nullptr) THROW(csErrorObjectOpen);
            object = table->ObjectCreate(&p->fileID, p->sfType, source, target, p->userUint, p->IsRIP,
                                         p->IsRestore, p->ParentID);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            if (benign(code)) {
                csLog(1, u"__csFFXFullRcv: ObjectCreate failed because we are canceling (benign)");
            } else {
                gseaErrorStringPrint(u"__csFFXFullRcv: call to ObjectCreate() failed", code, nullptr,
                                     __csGlobal.csScreen);
                // The sender counts the object as sent: only the task
                // can learn that it never arrived.
                csFFXAttachFile(source);
                outside(sc, [&] { csFFXTaskError(p->fileID.Task, code); });
            }
            object = nullptr;
        } END
        std::optional<PipedPuts> piped;
        for (uint32_t blocks = 0; blocks == 0 || state == kMoreData; ++blocks) {
            const __csFileDataHeader h = blockHeaderRead(sc);
            csCounterAdd(__csGlobal.FOTBytesReceived, csFFXDataHeaderSize);
            if (!piped && object && (blocks > 0 || restore))
                if (csFFXPutPipe* pipe = putPipe(sc))
                    piped.emplace(sc, pipe,
                                  std::make_shared<const csFFXPutPipe::Put>(
                                      [table, object, restore, held](const uint8_t* data, uint32_t length) {
                                          (void)held;
                                          blockPut(table, object, restore, data, length);
                                      }));
            if (h.type == __csHeaderCancel) {
                csFFXAttachFile(u"");
                if (piped) piped->drain();
                if (object) {
                    TRY {
                        if (table->ObjectClose) table->ObjectClose(object);
                    } CATCH {
                        csLog(1, u"__csFFXFullRcv: ObjectClose after receiving cancel packet failed 0x%x", CATCH_CODE);
                    } END
                    csFFXAttachFile(target ? target : u"");
                }
                THROW(csErrorTransferCanceled);
            }
            if (h.type != __csHeaderData || h.length > csFFXMaxBlock) {
                csLog(1, u"__csFFXFullRcv: Corrupt Header. type: %d, size: %d", h.type, h.length);
                THROW(csErrorProtocol);
            }
            uint8_t* data = piped ? piped->buffer() : buffer(sc);
            blockRead(sc, data, h.length);
            csCounterAdd(__csGlobal.FOTBytesReceived, h.length);
            if (object == nullptr) {
                state = objectEndFound(data, h.length) ? kEnd : kMoreData;
            } else if (piped) {
                // The store's put tells the same from the same records.
                state = objectEndFound(data, h.length) ? kEnd : kMoreData;
                piped->queue(h.length, state == kEnd);
            } else {
                state = blockPut(table, object, restore, data, h.length) ? kEnd : kMoreData;
            }
        }
    } CATCH {
        if (CATCH_CODE == csErrorTransferCanceled) return;
        csLog(1, u"__csFFXFullRcv failed 0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

void dirRcv(__csServerComm* sc, __csFilePreamble* p) {
    ++sc->ffx->fileStats.noOfDir;
    csLog(3, u"__csFFXDirRcv: creating %s", p->destName ? p->destName : u"");
    TRY {
        uint8_t fixed[csFFXPostambleSize];
        uint32_t n = sizeof fixed;
        __csFFXSocketRead(sc, inbound(sc), fixed, &n);
        if (kr::le::get32(fixed) != csFFXPostambleSignature) {
            pitBreakpoint(pitBreakpointNoStackTrace);
            THROW(csErrorProtocol);
        }
        uint32_t caller = kr::le::get32(fixed + 44);
        if (caller != 0) __csFFXSocketRead(sc, inbound(sc), buffer(sc), &caller);
    } CATCH {
        csLog(1, u"__csFFXDirRcv failed");
        THROW_LAST;
    } END
}

void restoreCompleteRcv(__csServerComm* sc, __csFilePreamble* p) {
    TRY {
        void* spec = csFFXPolicySpecGet(p->fileID.Task, false);
        const KRpsJobParamsStruct* params = csHooks.policyJobParams ? csHooks.policyJobParams(spec) : nullptr;
        if (params && params->jobtype == kRegistryRestore && p->userUint == 1 &&
            params->U.regRestore.RedirectionPath[0] == 0 && csHooks.rgLoadKeys)
            csHooks.rgLoadKeys(spec);
        if (csHooks.policyTaskComplete) csHooks.policyTaskComplete(spec);
    } CATCH {
        csLog(1, u"__csFFXRestoreCompleteRcv: failed while getting task memory or loading registry keys! 0x%x",
              CATCH_CODE);
    } END
    replyWrite(sc, __csHeaderRestoreCompleteReply, 0);
}

void ripBeginRcv(__csServerComm*, __csFilePreamble* p) {
    if (csHooks.ssntftRIPBegin) csHooks.ssntftRIPBegin(&p->fileID, p->srcName);
}

void ripEndRcv(__csServerComm*, __csFilePreamble* p) {
    if (csHooks.ssntftXfrCompleteNotify) csHooks.ssntftXfrCompleteNotify(&p->fileID);
}

typedef void (*Handler)(__csServerComm* partner, __csFilePreamble* preamble);
const Handler kHandlers[12] = {
    nullptr,         partialBeginRcv, partialSendRcv,     partialEndRcv, fullRcv,     dirRcv,
    cancelRcv,       fullRcv,         restoreCompleteRcv, nullptr,       ripBeginRcv, ripEndRcv,
};

}  // namespace

uint32_t csFFXPacketReceive(__csServerComm* sc, __piscHandle socket) {
    __csFastFile* f = sc->ffx;
    uint32_t code = 0;
    __csFilePreamble preamble;
    TRY {
        pismEventWait(pismEventWaitForOne, 1, f->fileReceiveEvent);
        if (csShutdownGet()) {
            csLog(1, u"__csFileReceiveThread: exiting %s because of shutdown", sc->partnerName);
            THROW(csErrorShutdown);
        }
        __csFFXPreambleRead(socket, &preamble);
        const uint32_t type = preamble.type;
        if (type != __csPacketTypeRestore) putsDrain(sc, false);
        if (type == __csPacketTypeControl) {
            pismMutexGuard guard(sc->SCMutex);
            ++f->fileStats.noOfControl;
            csLog(1, u"__csFileReceiveThread: Ignoring Control Packet.  None expected");
        } else if (type < 12 && kHandlers[type] != nullptr) {
            pismMutexGuard guard(sc->SCMutex);
            kHandlers[type](sc, &preamble);
        } else {
            // Nothing follows a packet of a type without data.
            csLog(1, u"__csFileReceiveThread: Unknown Packet Type");
        }
        csFFXPreambleFree(&preamble);
    } CATCH {
        csFFXPreambleFree(&preamble);
        putsDrain(sc, false);
        if (csErrorIsCommFailure(CATCH_CODE) || CATCH_CODE == csErrorProtocol) code = CATCH_CODE;
    } END
    return code;
}
