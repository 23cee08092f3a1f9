// The transmit thread's work on one request: journals straight from their
// files, whole objects and restores through the task's store, markers,
// and the pacing of the partner's throttle. The work runs with the
// partner's SCMutex held; socket writes, socket reads, sleeps, calls into
// the journal manager and the store's reads of an object release it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/cs/csffx_internal.h"
#include "service/store/sf/sf.h"

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

constexpr uint32_t kMoreData = 1;  // sfFOTProcessingStatusMoreData


// Throws `code` again with the error information saved when it was caught.
[[noreturn]] void rethrow(uint32_t code, const __gseaEAInfoStruct& information) {
    gseaBufferSet(gseaThreadEASInfoGet(), information.AttachedInfoSize, information.AttachedBuffer);
    THROW(code);
}

bool cancelCode(uint32_t code) {
    return code == csErrorTaskGone || code == csErrorTaskCanceling || code == csErrorTransferCanceled;
}

void headerWrite(__csServerComm* sc, uint32_t kind, uint32_t value) {
    uint8_t header[csFFXDataHeaderSize];
    __csFFXDataHeaderSet(kind, value, header);
    __csFFXSocketWrite(sc, header, sizeof header);
}

// The largest piece: the throttle's, never above what a block may carry.
uint32_t pieceLimit(__csFastFile* f) {
    const uint32_t m = f->maxBuffer;
    return m == 0 || m > csFFXMaxBlock ? csFFXMaxBlock : m;
}

// The throttle: while a limit is in force each piece takes the window,
// unless less than 5 percent of it is left.
void pace(__csServerComm* sc, uint32_t start) {
    __csFastFile* f = sc->ffx;
    if (f->timeDelay == 0) return;
    const uint32_t window = f->transmitWindow;
    const uint32_t elapsed = csFFXTick() - start;
    if (elapsed >= window) return;
    const uint32_t left = window - elapsed;
    if (uint64_t{left} * 20 > window) {
        csFFXXmtFlush(sc);
        csFFXUnlocked(sc, [&] { csFFXSleep(left); });
    }
}

// A journal's or a whole object's bytes are counted on its request and
// told to its task once the request is done (csFFXBytesReport), with the
// partner free: told piece by piece, each report let go of the partner's
// lock and took it back, and looked the task up and updated its
// statistics, for every small object and every block of a large one.
void bytesReport(__csFileDescriptor& d, uint32_t bytes) {
    switch (d.preamble.type) {
    case __csPacketTypePartialFileSend:
    case __csPacketTypeFileFull: d.bytesUnreported += bytes; break;
    case __csPacketTypeRestore:
        if (csShutdownGet()) return;
        if (csHooks.rmroTransferBytesAdd) {
            __csObjectID file = d.preamble.fileID;
            csHooks.rmroTransferBytesAdd(&file, bytes);
        }
        break;
    default: break;
    }
}

// One data block of an object under a throttle: `block` holds its 8-byte
// header and then its data; the header leaves with the first piece.
void objectDataSend(__csServerComm* sc, __csFileDescriptor& d, const uint8_t* block, uint32_t count) {
    __csFastFile* f = sc->ffx;
    uint32_t sent = 0;
    bool first = true;
    while (first || sent < count) {
        const uint32_t start = csFFXTick();
        const uint32_t piece = std::min(count - sent, pieceLimit(f));
        const uint32_t head = first ? csFFXDataHeaderSize : 0;
        __csFFXSocketWrite(sc, block + csFFXDataHeaderSize + sent - head, piece + head);
        bytesReport(d, piece);
        pace(sc, start);
        sent += piece;
        first = false;
    }
}

// Without a throttle an object's blocks leave in runs of up to
// csFFXRunBlocks, each run in one socket write: the same blocks and bytes,
// but in the platform's largest sends instead of a full send and a short
// tail for every 64 KiB block, which halves the packets and the
// connection's work for each on both ends.
bool runsAllowed(__csFastFile* f) { return f->timeDelay == 0 && pieceLimit(f) >= csFFXObjectChunk; }

// Reads the next run of an open object into `r`: blocks of one
// ObjectDataGet each, up to csFFXRunBlocks of them (one when `whole` is
// false), until the object ends or a read fails. `state` carries the
// store's state from run to run. Runs with the partner free: on the
// connection's get pipe, or on the transmit thread with the lock released.
void runRead(csFFXRun& r, bool whole, sfStoreTableStruct* table, sfFOTEntry object, const char16_t* name,
             uint32_t& state) {
    r.blocks = 0;
    r.used = 0;
    r.failure = 0;
    TRY {
        do {
            csLog(3, u"__csFFXFullXmt: getting data for %s", name);
            uint32_t count = 0;
            if (table->ObjectDataGet == nullptr) THROW(csErrorObjectOpen);
            table->ObjectDataGet(object, r.data.data() + r.used + csFFXDataHeaderSize, csFFXObjectChunk, &count,
                                 &state);
            if (count > csFFXObjectChunk) THROW(csErrorProtocol);
            __csFFXDataHeaderSet(__csHeaderData, count, r.data.data() + r.used);
            r.counts[r.blocks++] = count;
            r.used += csFFXDataHeaderSize + count;
        } while (whole && state == kMoreData && r.blocks < csFFXRunBlocks);
    } CATCH {
        r.failure = CATCH_CODE;
        r.failureInfo = *gseaThreadEASInfoGet();
    } END
    r.last = r.failure != 0 || state != kMoreData;
}

// Sends a run read by runRead; then passes on the failure that ended it.
// Under a throttle its blocks leave one by one, paced.
void runSend(__csServerComm* sc, __csFileDescriptor& d, const csFFXRun& r, const char16_t* name) {
    if (r.blocks != 0) {
        csLog(3, u"__csFFXFullXmt: sending data for %s", name);
        if (runsAllowed(sc->ffx)) {
            __csFFXSocketWrite(sc, r.data.data(), static_cast<uint32_t>(r.used));
            for (uint32_t i = 0; i < r.blocks; ++i) bytesReport(d, r.counts[i]);
        } else {
            const uint8_t* block = r.data.data();
            for (uint32_t i = 0; i < r.blocks; ++i) {
                objectDataSend(sc, d, block, r.counts[i]);
                block += csFFXDataHeaderSize + r.counts[i];
            }
        }
        for (uint32_t i = 0; i < r.blocks; ++i) csCounterAdd(__csGlobal.FOTBytesTransferred, r.counts[i]);
    }
    if (r.failure != 0) rethrow(r.failure, r.failureInfo);
}

csFFXGetPipe* getPipe(__csFastFile* f) {
    return csFFXPipe(f->xmtPipe, u"__csFFXFullXmt: no get thread (0x%x), blocks are read in turn");
}

// An open object read ahead on the connection's get pipe, from before its
// preamble leaves: a restore's first runs are read while its answer is
// awaited, and the object's data leave at once when the answer comes. The
// pipe's object is stopped however the send ends, with the partner free: a
// read under way may take its time, and the object is closed only once no
// read of it runs. Nothing is counted as sent until it is.
class PipedGets {
public:
    PipedGets(__csServerComm* sc, csFFXGetPipe* pipe, sfStoreTableStruct* table, sfFOTEntry object,
              const char16_t* name)
        : sc_(sc), pipe_(pipe), name_(name) {
        pipe_->start([this, table, object](csFFXRun& r) { runRead(r, true, table, object, name_, state_); });
    }
    ~PipedGets() {
        pismMutexSignal(sc_->SCMutex);
        pipe_->stop();
        pismMutexWait(sc_->SCMutex);
    }
    PipedGets(const PipedGets&) = delete;
    PipedGets& operator=(const PipedGets&) = delete;

    // The object's data blocks, run after run in the order read.
    void send(__csFileDescriptor& d) {
        for (bool last = false; !last;) {
            const csFFXRun* r = nullptr;
            csFFXUnlocked(sc_, [&] { r = &pipe_->next(); });
            last = r->last;
            runSend(sc_, d, *r, name_);
            pipe_->release();
        }
    }

private:
    __csServerComm* sc_;
    csFFXGetPipe* pipe_;
    const char16_t* name_;
    uint32_t state_ = kMoreData;  // the store's, from run to run; the pipe's thread's alone
};

// The data blocks of an open object, one ObjectDataGet each: from the get
// pipe's read-ahead when there is one (no throttle), else read and sent in
// turn. Blocks read before a failure are sent before it is passed on, so
// the cancel block still follows the last good one.
void objectDataXmt(__csServerComm* sc, __csFileDescriptor& d, sfStoreTableStruct* table, sfFOTEntry object,
                   const char16_t* name, PipedGets* gets) {
    if (gets != nullptr) {
        gets->send(d);
        return;
    }
    __csFastFile* f = sc->ffx;
    uint32_t state = kMoreData;
    csFFXRun& r = f->xmtRun;
    do {
        const bool whole = runsAllowed(f);
        // The store reads the object with the partner free for the
        // threads that queue to it and for its receive side.
        csFFXUnlocked(sc, [&] { runRead(r, whole, table, object, name, state); });
        runSend(sc, d, r, name);
    } while (!r.last);
}

// The window [offset, offset + count) of a journal, in blocks straight
// from the file; a task being cancelled ends it with the cancel block.
void journalDataSend(__csServerComm* sc, __csFileDescriptor& d, __csPartialFile* r, uint64_t offset,
                     uint32_t count) {
    __csFastFile* f = sc->ffx;
    uint32_t sent = 0;
    while (sent < count) {
        const uint32_t start = csFFXTick();
        const uint32_t piece = std::min(count - sent, pieceLimit(f));
        if (__csFFXTaskCanceled(sc, d.preamble.fileID)) {
            headerWrite(sc, __csHeaderCancel, 0);
            csFFXAttachFile(d.preamble.srcName);
            THROW(csErrorTransferCanceled);
        }
        uint8_t header[csFFXDataHeaderSize];
        __csFFXDataHeaderSet(__csHeaderData, piece, header);
        __csFFXSocketFileWrite(sc, header, sizeof header, r->hFile, offset + sent, piece);
        bytesReport(d, piece);
        pace(sc, start);
        sent += piece;
    }
}

// The journal window in flight: counted in "Mapped size of journal files
// (KB)" while it is sent. Nothing past the file's end is read.
// The journal must hold [offset, offset + length).
void journalRangeCheck(__csPartialFile* r, uint64_t offset, uint64_t length) {
    struct stat st {};
    int error = 0;
    if (r->hFile < 0)
        error = EBADF;
    else if (::fstat(r->hFile, &st) != 0)
        error = errno;
    else if (static_cast<uint64_t>(st.st_size) < offset + length)
        error = ENODATA;
    if (error != 0) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
        csFFXAttachFile(r->srcFile);
        THROW(csErrorJournalWindow);
    }
}

class JournalWindow {
public:
    JournalWindow(__csPartialFile* r, uint64_t offset, uint32_t length) : r_(r) {
        csLog(3, u"__csFFXPartialFileMap: offset: 0x%x length: 0x%x", offset, length);
        journalRangeCheck(r, offset, length);
        r->fileViewSize = (length + 1023) / 1024;
        csCounterAdd(__csGlobal.JournalMemSize, r->fileViewSize);
    }
    ~JournalWindow() {
        csCounterAdd(__csGlobal.JournalMemSize, 0u - r_->fileViewSize);
        r_->fileViewSize = 0;
    }
    JournalWindow(const JournalWindow&) = delete;
    JournalWindow& operator=(const JournalWindow&) = delete;

private:
    __csPartialFile* r_;
};

__csPartialFile* journalRecord(__csServerComm* sc, const __csFileDescriptor& d, const char16_t* who, bool breakpoint) {
    __csPartialFile* r = __csFFXPartialFind(csFFXJournalID(d.preamble.fileID), sc->ffx->srcPartialList);
    if (r == nullptr) {
        csLog(1, u"%s: failed to find Partial File Descriptor", who);
        if (breakpoint) pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(csErrorNoPartialFile);
    }
    return r;
}

void journalSent(__csServerComm* sc, const __csFileDescriptor& d, const void* postamble) {
    const __jmJournalID journal = csFFXJournalID(d.preamble.fileID);
    if (csHooks.jmJournalSentNotify) csFFXUnlocked(sc, [&] { csHooks.jmJournalSentNotify(&journal, postamble); });
}

void partialBeginXmt(__csServerComm* sc, __csFileDescriptor* d) {
    csLog(3, u"__csFFXPartialBeginXmt: entering...");
    TRY {
        __csPartialFile* r = journalRecord(sc, *d, u"__csFFXPartialBeginXmt", true);
        if (r->hFile >= 0) {
            ::close(r->hFile);
            r->hFile = -1;
            csCounterAdd(__csGlobal.JournalOpenCount, static_cast<uint32_t>(-1));
        }
        const std::string path = kr::fs::toOs(r->srcFile);
        r->hFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (r->hFile < 0) {
            gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(errno));
            csFFXAttachFile(r->srcFile);
            THROW(csErrorJournalFile);
        }
        csCounterAdd(__csGlobal.JournalOpenCount, 1);
        __csFFXPreambleWrite(sc, *d);
    } CATCH {
        csLog(1, u"__csFFXPartialBeginXmt: Error transmitting file %s", d->preamble.srcName ? d->preamble.srcName : u"");
        csLog(1, u"__csFFXPartialBeginXmt failed 0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

// Every send request of the journal still queued behind this one, from
// its end on, joins it; the newest joined gives the postamble.
std::vector<uint8_t> sendsMerge(__csServerComm* sc, __csFileDescriptor* d, uint64_t* total) {
    __csFastFile* f = sc->ffx;
    csLog(3, u"__csFFXPartialSendXmt: # of requests - %d", static_cast<uint32_t>(f->fileList.size()));
    std::vector<uint8_t> postamble = d->postamble;
    uint64_t end = uint64_t{d->offset} + static_cast<uint64_t>(d->noOfBytes);
    *total = static_cast<uint64_t>(d->noOfBytes);
    auto it = std::find(f->fileList.begin(), f->fileList.end(), d);
    if (it == f->fileList.end()) return postamble;
    for (++it; it != f->fileList.end();) {
        __csFileDescriptor* e = *it;
        if (e->preamble.type != __csPacketTypePartialFileSend) {
            csLog(3, u"__csFFXPartialSendXmt: request type not the same");
            csLog(3, u"__csFFXPartialSendXmt: \t %d", e->preamble.type);
            ++it;
            continue;
        }
        if (!csObjectIDEqual(&e->preamble.fileID, &d->preamble.fileID) || e->cancelPending || e->inProcess ||
            e->offset != end) {
            ++it;
            continue;
        }
        csLog(3, u"__csFFXPartialSendXmt: found same journal ID");
        *total += static_cast<uint64_t>(e->noOfBytes);
        end += static_cast<uint64_t>(e->noOfBytes);
        postamble = e->postamble;
        csLog(3, u"__csFFXPartialSendXmt: Destroying descriptor");
        it = f->fileList.erase(it);
        __csFileDescDestroy(e);
    }
    return postamble;
}

void partialSendXmt(__csServerComm* sc, __csFileDescriptor* d) {
    csLog(3, u"__csFFXPartialSendXmt: entering...");
    __csPartialFile* r = journalRecord(sc, *d, u"__csFFXPartialSendXmt", false);
    r->actionPending = TRUE;
    TRY {
        uint64_t total = 0;
        const std::vector<uint8_t> postamble = sendsMerge(sc, d, &total);
        d->preamble.noOfBytes = static_cast<int64_t>(total);
        // Checked before the first byte leaves: a packet that announced
        // bytes it cannot carry would put the receiver out of step.
        journalRangeCheck(r, d->offset, total);
        __csFFXPreambleWrite(sc, *d);
        uint32_t window = __csGlobal.settings.MaxPartialFileSendSize;
        if (window == 0) window = 0x40000;
        for (uint64_t done = 0; done < total;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(total - done, window));
            JournalWindow mapped(r, d->offset + done, n);
            journalDataSend(sc, *d, r, d->offset + done, n);
            done += n;
        }
        __csFFXSocketWrite(sc, postamble.data(), static_cast<uint32_t>(postamble.size()));
        if (d->offset != r->prevOffset) pitBreakpoint(pitBreakpointNoStackTrace);
        r->prevOffset += total;
        r->prevNoOfBytes += total;
        r->actionPending = FALSE;
    } CATCH {
        r->actionPending = FALSE;
        if (CATCH_CODE == csErrorTransferCanceled) return;
        csLog(1, u"__csFFXPartialSendXmt failed 0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

void partialEndXmt(__csServerComm* sc, __csFileDescriptor* d) {
    csLog(3, u"__csFFXPartialEndXmt: entering...");
    const uint32_t number = d->preamble.fileID.FileID;
    TRY {
        __csPartialFile* r = journalRecord(sc, *d, u"__csFFXPartialEndXmt", true);
        __csFFXPartialDestroy(sc, r, sc->ffx->srcPartialList);
        __csFFXPreambleWrite(sc, *d);
        __csFFXSocketWrite(sc, d->postamble.data(), static_cast<uint32_t>(d->postamble.size()));
        csLog(2, u"__csFFXPartialEndXmt: calling jmJournalSentNotify. ID: 0x%x", number);
        journalSent(sc, *d, d->postamble.data());
        csLog(3, u"__csFFXPartialEndXmt: exiting...");
    } CATCH {
        const uint32_t code = CATCH_CODE;
        const __gseaEAInfoStruct information = *gseaThreadEASInfoGet();
        csLog(1, u"__csFFXPartialEndXmt failed 0x%x", code);
        __csFFXPartialDestroy(sc, __csFFXPartialFind(csFFXJournalID(d->preamble.fileID), sc->ffx->srcPartialList),
                              sc->ffx->srcPartialList);
        csLog(2, u"__csFFXPartialEndXmt: calling jmJournalSentNotify. (error) ID: 0x%x", number);
        TRY {
            journalSent(sc, *d, d->postamble.data());
        } CATCH {
        } END
        rethrow(code, information);
    } END
}

void cancelXmt(__csServerComm* sc, __csFileDescriptor* d) {
    __csFastFile* f = sc->ffx;
    const __jmJournalID journal = csFFXJournalID(d->preamble.fileID);
    TRY {
        while (__csPartialFile* r = __csFFXPartialFind(journal, f->srcPartialList))
            __csFFXPartialDestroy(sc, r, f->srcPartialList);
        TRY {
            __csFFXPreambleWrite(sc, *d);
        } CATCH {
            csLog(1, u"__csFFXCancelXmt Write to Socket failed 0x%x", CATCH_CODE);
        } END
        csLog(2, u"__csFFXCancelXmt: calling jmJournalSentNotify. ID = 0x%x", journal.JournalNumber);
        journalSent(sc, *d, nullptr);
        // The journal's other requests go with it.
        for (auto it = f->fileList.begin(); it != f->fileList.end();) {
            __csFileDescriptor* e = *it;
            const uint32_t type = e->preamble.type;
            const bool journalRequest = type <= __csPacketTypePartialFileEnd || type == __csPacketTypeCancel;
            if (e != d && !e->inProcess && journalRequest && csObjectIDEqual(&e->preamble.fileID, &d->preamble.fileID)) {
                it = f->fileList.erase(it);
                __csFileDescDestroy(e);
            } else {
                ++it;
            }
        }
    } CATCH {
        csLog(1, u"__csFFXCancelXmt failed 0x%x", CATCH_CODE);
        THROW_LAST;
    } END
}

// Whole objects (type 4) and restores (type 7): the object opened through
// the task's store, its data in blocks of one ObjectDataGet each, a cancel
// block when the data cannot go on; the object is closed in every case.
void objectXmt(__csServerComm* sc, __csFileDescriptor* d) {
    __csFastFile* f = sc->ffx;
    __csFilePreamble& p = d->preamble;
    const bool restore = p.type == __csPacketTypeRestore;
    const char16_t* who = restore ? u"__csFFXRestoreXmt" : u"__csFFXFullXmt";
    const char16_t* name = p.srcName ? p.srcName : u"";
    csLog(3, u"__csFFXFullXmt: calling ObjectOpen for %s", name);
    sfStoreTableStruct* table = csFFXStoreTable(csFFXPolicySpecGet(p.fileID.Task, false));
    sfFOTEntry object = nullptr;
    TRY {
        if (table && table->ObjectOpen)
            csFFXUnlocked(sc, [&] { object = table->ObjectOpen(&p.fileID, &p.userUint, &p.sfType); });
    } CATCH {
        if (CATCH_CODE != csErrorObjectUnavailable) csLog(1, u"%s: ObjectOpen failed 0x%x", who, CATCH_CODE);
        THROW_LAST;
    } END
    if (object == nullptr) {
        // Nothing is sent; the caller learns that the object could not be had.
        if (restore) csLog(1, u"__csFFXRestoreXmt: Attempt to Open Object %s failed", name);
        csFFXAttachFile(name);
        THROW(csErrorObjectOpen);
    }
    uint32_t failure = 0;
    __gseaEAInfoStruct failureInfo{};
    TRY {
        csLog(3, u"__csFFXFullXmt: sending preamble for %s", name);
        if (!restore) p.IsRestore = 0;
        std::optional<PipedGets> gets;
        if (csFFXGetPipe* pipe = runsAllowed(f) ? getPipe(f) : nullptr) gets.emplace(sc, pipe, table, object, name);
        __csFFXPreambleWrite(sc, *d);
        bool go = true;
        if (restore) {
            uint8_t reply[csFFXDataHeaderSize];
            uint32_t n = sizeof reply;
            csFFXXmtFlush(sc);
            __csFFXSocketRead(sc, f->socketOutbound, reply, &n, true);
            const __csFileDataHeader h = csFFXDataHeaderGet(reply);
            if (h.type != __csHeaderRestoreReply) pitBreakpoint(pitBreakpointNoStackTrace);
            go = h.type == __csHeaderRestoreReply && h.length != 0;
        }
        if (go) {
            TRY {
                objectDataXmt(sc, *d, table, object, name, gets ? &*gets : nullptr);
            } CATCH {
                const uint32_t code = CATCH_CODE;
                const __gseaEAInfoStruct information = *gseaThreadEASInfoGet();
                TRY {
                    headerWrite(sc, __csHeaderCancel, 0);
                    csCounterAdd(__csGlobal.FOTBytesTransferred, csFFXDataHeaderSize);
                } CATCH {
                    csLog(2, u"%s: Attempt to send cancel message failed!!!", who);
                } END
                if (cancelCode(code)) {
                    csLog(2, u"%s: Detected canceled task (processing data) - %s", who, name);
                } else {
                    csLog(1, u"%s: failed (processing data) 0x%x", who, code);
                    rethrow(code, information);
                }
            } END
        }
    } CATCH {
        failure = CATCH_CODE;
        failureInfo = *gseaThreadEASInfoGet();
    } END
    TRY {
        if (table->ObjectClose) csFFXUnlocked(sc, [&] { table->ObjectClose(object); });
    } CATCH {
        if (cancelCode(CATCH_CODE)) {
            csLog(2, u"%s: Detected canceled task while closing object - %s", who, name);
        } else {
            csLog(1, u"%s: ObjectClose failed 0x%x", who, CATCH_CODE);
            if (failure == 0) THROW_LAST;
        }
    } END
    if (failure != 0) rethrow(failure, failureInfo);
}

void restoreCompleteXmt(__csServerComm* sc, __csFileDescriptor* d) {
    // A restore that cannot say it is complete is not complete: the failure
    // goes to the caller.
    __csFFXPreambleWrite(sc, *d);
    uint8_t reply[csFFXDataHeaderSize];
    uint32_t n = sizeof reply;
    csFFXXmtFlush(sc);
    __csFFXSocketRead(sc, sc->ffx->socketOutbound, reply, &n, true);
    if (csFFXDataHeaderGet(reply).type != __csHeaderRestoreCompleteReply) pitBreakpoint(pitBreakpointNoStackTrace);
}

}  // namespace

void csFFXBytesReport(__csFileDescriptor* d) {
    const uint64_t bytes = std::exchange(d->bytesUnreported, 0);
    if (bytes == 0 || csShutdownGet()) return;
    KRtmTaskIDStruct task = d->preamble.fileID.Task;
    // A report that fails costs the task its figures, never the request's
    // completion.
    TRY {
        for (uint64_t left = bytes; left > 0;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
            if (d->preamble.type == __csPacketTypePartialFileSend) {
                if (csHooks.jmJournalBytesSentNotify) csHooks.jmJournalBytesSentNotify(&task, n);
            } else if (csHooks.jmSyncBytesSentNotify) {
                csHooks.jmSyncBytesSentNotify(&task, n);
            }
            left -= n;
        }
    } CATCH {
        csLog(1, u"csFFXBytesReport failed 0x%x", CATCH_CODE);
    } END
}

void __csFFXPreambleWrite(__csServerComm* sc, const __csFileDescriptor& d) {
    const std::vector<uint8_t> bytes = csFFXPreambleBuild(d);
    __csFFXSocketWrite(sc, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void csFFXTransmitWork(__csServerComm* sc, __csFileDescriptor* d) {
    __csFileStats& s = sc->ffx->fileStats;
    switch (d->preamble.type) {
    case __csPacketTypeControl: ++s.noOfControl; break;
    case __csPacketTypePartialFileBegin:
        ++s.noOfPartialFileBegin;
        partialBeginXmt(sc, d);
        break;
    case __csPacketTypePartialFileSend:
        ++s.noOfPartialFileSend;
        partialSendXmt(sc, d);
        break;
    case __csPacketTypePartialFileEnd:
        ++s.noOfPartialFileEnd;
        partialEndXmt(sc, d);
        break;
    case __csPacketTypeFileFull:
        ++s.noOfFull;
        objectXmt(sc, d);
        break;
    case __csPacketTypeDirCreate: {
        ++s.noOfDir;
        __csFFXPreambleWrite(sc, *d);
        const std::vector<uint8_t> postamble = __csFFXPostambleCreate(d->preamble.fileID, d->preamble.sessionID);
        __csFFXSocketWrite(sc, postamble.data(), static_cast<uint32_t>(postamble.size()));
        break;
    }
    case __csPacketTypeCancel:
        ++s.noOfCancel;
        cancelXmt(sc, d);
        break;
    case __csPacketTypeRestore:
        ++s.noOfRestores;
        objectXmt(sc, d);
        break;
    case __csPacketTypeRestoreComplete: restoreCompleteXmt(sc, d); break;
    case __csPacketTypeRIPBegin:
    case __csPacketTypeRIPEnd: __csFFXPreambleWrite(sc, *d); break;
    default:
        pitBreakpoint(pitBreakpointNoStackTrace);
        csLog(1, u"csFileTransmitThread: Unknown file descriptor type in list (%x)", addr(d));
        break;
    }
}
