// The file-transfer channel: state, wire records, reads and writes.
#include "service/cs/csffx.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/csffx_internal.h"

using kr::le::get32;
using kr::le::get64;
using kr::le::put32;
using kr::le::put64;

namespace {

// The socket error the base library attached to a failed send or receive.
int32_t socketError() {
    int32_t e = 0;
    if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaSocketError)) std::memcpy(&e, v, sizeof e);
    return e;
}

// The 16 bytes of a GUID in its memory layout (Data1, Data2, Data3
// little-endian, then Data4).
void guidPut(uint8_t* p, const _csGUID& g) {
    put32(p, g.Data1);
    kr::le::put16(p + 4, g.Data2);
    kr::le::put16(p + 6, g.Data3);
    std::memcpy(p + 8, g.Data4, 8);
}
_csGUID guidGet(const uint8_t* p) {
    _csGUID g;
    g.Data1 = get32(p);
    g.Data2 = kr::le::get16(p + 4);
    g.Data3 = kr::le::get16(p + 6);
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}

// A file identity as it travels: the task's five words, then the number.
// A Holdfast store task's identity carries its policy alone.
void objectIdPut(uint8_t* p, const __csObjectID& id) {
    const auto& r = id.Task.U.Replication;
    const bool holdfast = id.Task.TaskType == KRtmTaskTypeDS;
    put32(p, id.Task.TaskType);
    put32(p + 4, r.ServerID);
    put32(p + 8, holdfast ? 0 : r.ServerTimeStamp);
    put32(p + 12, holdfast ? 0 : r.JobID);
    put32(p + 16, holdfast ? 0 : r.InstanceInfo);
    put32(p + 20, id.FileID);
}
__csObjectID objectIdGet(const uint8_t* p) {
    __csObjectID id{};
    id.Task.TaskType = get32(p);
    id.Task.U.Replication.ServerID = get32(p + 4);
    id.Task.U.Replication.ServerTimeStamp = get32(p + 8);
    id.Task.U.Replication.JobID = get32(p + 12);
    id.Task.U.Replication.InstanceInfo = get32(p + 16);
    id.FileID = get32(p + 20);
    return id;
}

// A NUL-terminated UTF-16 name of at most 259 characters inside the body;
// `used` gets its length in bytes with the terminator.
char16_t* nameGet(const uint8_t* p, size_t avail, size_t* used) {
    size_t units = 0;
    while (true) {
        if ((units + 1) * 2 > avail || units > csFFXMaxName) THROW(csErrorProtocol);
        if (kr::le::get16(p + 2 * units) == 0) break;
        ++units;
    }
    auto* out = static_cast<char16_t*>(std::malloc((units + 1) * sizeof(char16_t)));
    if (out == nullptr) {
        gseaAttachNumber(KRgseaMemoryRequest, (units + 1) * sizeof(char16_t));
        THROW(0x90000809);
    }
    for (size_t i = 0; i < units; ++i) out[i] = static_cast<char16_t>(kr::le::get16(p + 2 * i));
    out[units] = 0;
    *used = (units + 1) * 2;
    return out;
}

void namePut(std::vector<uint8_t>& out, const char16_t* name) {
    if (name != nullptr)
        for (const char16_t* c = name; *c; ++c) {
            out.push_back(static_cast<uint8_t>(*c));
            out.push_back(static_cast<uint8_t>(*c >> 8));
        }
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

void __csFFXCreate(__csServerComm* sc) {
    auto* f = new __csFastFile();
    TRY {
        f->fileTransmitEvent = pismEventOpen(nullptr, FALSE, FALSE);
        f->fileReceiveEvent = pismEventOpen(nullptr, TRUE, TRUE);
        f->syncSlotMutex = pismMutexOpen(nullptr, FALSE);
    } CATCH {
        if (f->fileReceiveEvent) pismEventClose(f->fileReceiveEvent);
        if (f->fileTransmitEvent) pismEventClose(f->fileTransmitEvent);
        delete f;
        THROW_LAST;
    } END
    sc->ffx = f;
}

void __csFFXDestroy(__csServerComm* sc) {
    __csFastFile* f = sc->ffx;
    if (f == nullptr) return;
    TRY {
        // A partner that goes without losing its connection (its last
        // session ended) still owes its queue an answer.
        __csFFXReqEventDrain(sc, csErrorDisconnected);
        for (__piscHandle* s : {&f->socketOutbound, &f->socketInbound}) {
            if (*s) piscClose(*s);
            *s = nullptr;
        }
        pismEventClose(f->fileTransmitEvent);
        pismEventClose(f->fileReceiveEvent);
        pismMutexClose(f->syncSlotMutex);
    } CATCH {
        csLog(1, u"__csFFXDestroy failed 0x%x", CATCH_CODE);
        pitBreakpoint(pitBreakpointStackTrace);
    } END
    delete f;
    sc->ffx = nullptr;
}

uint64_t csFileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    return static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL + nanoseconds / 100;
}

// ---- Wire -----------------------------------------------------------------------------------

std::vector<uint8_t> csFFXControlPacket(const KRcsServerCommID& id, BOOLEAN bIsOutbound) {
    std::vector<uint8_t> p(csFFXHeaderSize + csFFXControlBodySize, 0);
    put32(p.data(), csFFXSignature);
    put32(p.data() + 4, __csPacketTypeControl);
    put32(p.data() + 8, csFFXControlBodySize);
    guidPut(p.data() + 16, id);
    p[32] = bIsOutbound ? 1 : 0;
    return p;
}

std::vector<uint8_t> csFFXPreambleBuild(const __csFileDescriptor& d) {
    const __csFilePreamble& p = d.preamble;
    const bool restore = p.type == __csPacketTypeRestore;
    std::vector<uint8_t> out(csFFXHeaderSize + (restore ? csFFXRestoreNamesAt : csFFXCommonBodyFixed), 0);
    uint8_t* b = out.data() + csFFXHeaderSize;
    objectIdPut(b, p.fileID);
    if (restore) {
        put32(b + 24, p.sfType);
        put64(b + 28, d.LastWrittenTime);
    } else {
        put64(b + 24, static_cast<uint64_t>(p.noOfBytes));
        put32(b + 32, p.userUint);
        put32(b + 36, p.sfType);
        b[40] = p.IsRIP ? 1 : 0;
        put32(b + 44, p.ParentID);
    }
    namePut(out, p.srcName);
    namePut(out, p.destName);
    // The restore body is counted as the common one: 12 zero bytes follow
    // its names.
    if (restore) out.resize(out.size() + csFFXCommonBodyFixed - csFFXRestoreNamesAt, 0);
    put32(out.data(), csFFXSignature);
    put32(out.data() + 4, p.type);
    put32(out.data() + 8, static_cast<uint32_t>(out.size() - csFFXHeaderSize));
    if (get32(out.data()) != csFFXSignature) pitBreakpoint(pitBreakpointNoStackTrace);
    return out;
}

std::vector<uint8_t> __csFFXPostambleCreate(const __csObjectID& fileID, const KRcsSessionID& session) {
    std::vector<uint8_t> p(csFFXPostambleSize, 0);
    put32(p.data(), csFFXPostambleSignature);
    objectIdPut(p.data() + 4, fileID);
    guidPut(p.data() + 28, session);
    put32(p.data() + 44, 0);
    return p;
}

void __csFFXDataHeaderSet(uint32_t kind, uint32_t value, uint8_t out[csFFXDataHeaderSize]) {
    put32(out, kind);
    put32(out + 4, value);
}

__csFileDataHeader csFFXDataHeaderGet(const uint8_t in[csFFXDataHeaderSize]) { return {get32(in), get32(in + 4)}; }

// ---- Reads and writes -----------------------------------------------------------------------

namespace {

// A read of bytes that are due watches its connection this long before it
// sleeps: the partner's answer to what was just sent (a restore's reply)
// or the rest of a packet under way (the next block of an object) usually
// comes within it, and a thread put to sleep and woken for every packet
// costs more than the packet (most of all on a virtual machine, where a
// wake-up is an interrupt between processors). A read for the next packet
// sleeps at once: the partner may have nothing to send for a long time.
constexpr uint32_t kDueSpinMicroseconds = 400;

}  // namespace

void __csFFXSocketRead(__csServerComm* sc, __piscHandle socket, void* buffer, uint32_t* length, bool due) {
    csLog(3, u"__csFFXSocketRead: Begin Receive of buffer, size = %d bytes", *length);
    if (*length > csFFXMaxBody) {
        csLog(1, u"__csFFXSocketRead: Packet size reported in header is bad 0x%x", *length);
        THROW(csErrorProtocol);
    }
    if (socket == nullptr) THROW(csErrorDisconnected);
    if (*length == 0) return;
    if (sc) pismMutexSignal(sc->SCMutex);
    TRY {
        // Bytes that are due have mostly arrived: a look before each
        // receive would cost a system call as dear as the receive.
        const uint32_t now = due ? piscRecvReady(socket, buffer, *length) : 0;
        if (now < *length) {
            if (due) piscRecvSpin(socket, kDueSpinMicroseconds);
            uint32_t rest = *length - now;
            piscRecv(socket, static_cast<uint8_t*>(buffer) + now, &rest, TRUE);
        }
    } CATCH {
        csLog(1, u"__csFFXSocketRead: Error reading socket, error code = %d", socketError());
        if (sc) pismMutexWait(sc->SCMutex);
        THROW_LAST;
    } END
    if (sc) pismMutexWait(sc->SCMutex);
    csLog(3, u"__csFFXSocketRead: End Receive of buffer, len = %d bytes", *length);
}

namespace {

// The transmit thread's writes gather in xmtPending and leave in one send
// once 64 KiB have gathered, before it waits for work or for its partner,
// and before the throttle's pause: a small object's preamble, data and the
// next object's, or a journal send's preamble, entries and postamble, each
// in a send of its own cost a packet and an acknowledgement apiece. The
// bytes and their order are the same.
constexpr size_t kGatherSend = 0x10000;
constexpr size_t kGatherMost = 2 * kGatherSend + 0x100;

void pendingSend(__csServerComm* sc) {
    __csFastFile* f = sc->ffx;
    std::vector<uint8_t>& out = f->xmtPending;
    csLog(3, u"__csFFXSocketWrite: Transmitting buffer, len = %d bytes", static_cast<uint32_t>(out.size()));
    TRY {
        if (f->socketOutbound == nullptr)
            csLog(1, u"__csFFXSocketWrite: Outbound Socket is 0. (continuing)");
        else
            piscSend(f->socketOutbound, out.data(), static_cast<uint32_t>(out.size()));
    } CATCH {
        out.clear();
        csLog(1, u"__csFFXSocketWrite: Error writing data to socket, error code = %d", socketError());
        THROW_LAST;
    } END
    out.clear();
}

}  // namespace

void csFFXXmtFlush(__csServerComm* sc) {
    if (sc->ffx->xmtPending.empty()) return;
    pismMutexSignal(sc->SCMutex);
    TRY {
        pendingSend(sc);
    } CATCH {
        pismMutexWait(sc->SCMutex);
        THROW_LAST;
    } END
    pismMutexWait(sc->SCMutex);
}

void __csFFXSocketWrite(__csServerComm* sc, const void* buffer, uint32_t length) {
    __csFastFile* f = sc->ffx;
    std::vector<uint8_t>& out = f->xmtPending;
    const auto* p = static_cast<const uint8_t*>(buffer);
    if (out.size() + length > kGatherMost) csFFXXmtFlush(sc);
    if (out.size() + length <= kGatherMost && (!out.empty() || length < kGatherSend)) {
        out.insert(out.end(), p, p + length);
        if (out.size() >= kGatherSend) csFFXXmtFlush(sc);
        return;
    }
    // A large write with nothing gathered goes as it stands, in pieces of
    // whole platform sends: a piece that ended in a short send would put a
    // short packet on the connection every piece.
    constexpr uint32_t most = csFFXSocketPiece / piscSendMost * piscSendMost;
    pismMutexSignal(sc->SCMutex);
    csLog(3, u"__csFFXSocketWrite: Transmitting buffer, len = %d bytes", length);
    TRY {
        uint32_t left = length;
        while (left > 0) {
            const uint32_t piece = left < most ? left : most;
            csLog(3, u"\t... sending %d bytes", piece);
            if (f->socketOutbound == nullptr)
                csLog(1, u"__csFFXSocketWrite: Outbound Socket is 0. (continuing)");
            else
                piscSend(f->socketOutbound, p, piece);
            p += piece;
            left -= piece;
        }
    } CATCH {
        csLog(1, u"__csFFXSocketWrite: Error writing data to socket, error code = %d", socketError());
        pismMutexWait(sc->SCMutex);
        THROW_LAST;
    } END
    csLog(3, u"__csFFXSocketWrite: Transmitted buffer, size = %d", length);
    pismMutexWait(sc->SCMutex);
}

void __csFFXSocketFileWrite(__csServerComm* sc, const void* head, uint32_t headLength, int file, uint64_t offset,
                            uint32_t length) {
    __csFastFile* f = sc->ffx;
    std::vector<uint8_t>& out = f->xmtPending;
    if (out.size() + headLength + length > kGatherMost) csFFXXmtFlush(sc);
    // Copied out of the file now, not handed to the socket as the file's
    // pages (sendfile): a journal's file goes back to the free pool, and is
    // written again as another journal, once its end is sent, while its
    // bytes may still wait in the connection; the peer then got the next
    // journal's bytes as this one's.
    const size_t at = out.size();
    out.resize(at + headLength + length);
    std::memcpy(out.data() + at, head, headLength);
    pismMutexSignal(sc->SCMutex);
    bool read = false;
    TRY {
        for (uint32_t got = 0; got < length;) {
            const ssize_t n = ::pread(file, out.data() + at + headLength + got, length - got,
                                      static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(n < 0 ? errno : ENODATA));
                THROW(csErrorJournalWindow);
            }
            got += static_cast<uint32_t>(n);
        }
        read = true;
        if (out.size() >= kGatherSend) pendingSend(sc);
    } CATCH {
        if (!read) out.resize(at);
        pismMutexWait(sc->SCMutex);
        THROW_LAST;
    } END
    pismMutexWait(sc->SCMutex);
}

void __csFFXPreambleRead(__piscHandle socket, __csFilePreamble* out) {
    out->srcName = nullptr;
    out->destName = nullptr;
    uint8_t header[csFFXHeaderSize];
    uint32_t n = sizeof header;
    __csFFXSocketRead(nullptr, socket, header, &n);
    if (get32(header) != csFFXSignature) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(csErrorProtocol);
    }
    out->type = get32(header + 4);
    uint32_t bodyLength = get32(header + 8);
    // The length comes from the peer: a body above the limit is refused by
    // the read before anything is allocated for it.
    std::vector<uint8_t> body(bodyLength <= csFFXMaxBody ? bodyLength : 0);
    if (bodyLength != 0) __csFFXSocketRead(nullptr, socket, body.data(), &bodyLength);
    const uint8_t* b = body.data();
    if (out->type == __csPacketTypeControl) {
        if (bodyLength < csFFXControlBodySize) THROW(csErrorProtocol);
        out->sessionID = guidGet(b);
        out->bIsOutbound = b[16] ? 1 : 0;
        return;
    }
    const bool restore = out->type == __csPacketTypeRestore;
    const size_t namesAt = restore ? csFFXRestoreNamesAt : csFFXCommonBodyFixed;
    if (bodyLength < (out->type == __csPacketTypeRestoreComplete ? 36u : namesAt)) THROW(csErrorProtocol);
    out->fileID = objectIdGet(b);
    if (out->fileID.Task.TaskType != KRtmTaskTypeRS) THROW(csErrorNotReplicationTask);
    out->fileID.Task.U.Replication.InstanceInfo ^= 1;
    if (restore) {
        out->userUint = 0;
        out->IsRIP = 0;
        out->ParentID = 0;
        out->IsRestore = 1;
        out->sfType = get32(b + 24);
        out->LastWrittenTime = get64(b + 28);
    } else {
        out->userUint = get32(b + 32);
        if (out->type == __csPacketTypeRestoreComplete) return;
        out->noOfBytes = static_cast<int64_t>(get64(b + 24));
        out->sfType = get32(b + 36);
        out->IsRIP = b[40] ? 1 : 0;
        out->ParentID = get32(b + 44);
        out->IsRestore = 0;
    }
    size_t used = 0;
    TRY {
        out->srcName = nameGet(b + namesAt, bodyLength - namesAt, &used);
        const size_t second = namesAt + used;
        out->destName = nameGet(b + second, bodyLength - second, &used);
    } CATCH {
        csFFXPreambleFree(out);
        THROW_LAST;
    } END
}

void csFFXPreambleFree(__csFilePreamble* p) {
    std::free(p->srcName);
    std::free(p->destName);
    p->srcName = nullptr;
    p->destName = nullptr;
}
