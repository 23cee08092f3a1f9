// The blocks of the tape format the device frames itself: the media label,
// the session header block and the transfer-buffer header it writes over
// the start of every data buffer of a write session.
#include <array>
#include <cstring>
#include <vector>

#include "platform/text/krtext.h"
#include "sdbridge/sdb_internal.h"
#include "service/ms/fid/msfid.h"

namespace sdb {
namespace {

// Returned by value, so a caller can pass le32(x).data() straight into a call: the temporary lives
// until that full expression ends. Don't keep the pointer beyond it.
std::array<uint8_t, 4> le32(uint32_t value) {
    std::array<uint8_t, 4> out;
    msfidPutLe(out.data(), value, 4);
    return out;
}

// A zeroed block being built field by field; the first failure is kept
// and every later step does nothing.
struct BlockWriter {
    // The members are initialised in declaration order, so block has to stay declared before p,
    // which points into it. Growing the vector during a build would leave p dangling.
    explicit BlockWriter(uint32_t size) : block(size, 0), p(block.data()), room(size) {}
    std::vector<uint8_t> block;
    uint8_t* p;
    uint32_t room;
    uint32_t rc = 0;

    uint32_t offset() const { return static_cast<uint32_t>(p - block.data()); }
    void put(uint32_t fid, uint32_t length, const void* data) {
        if (!rc) rc = _msfidFieldPut(fid, length, data, &p, &room, nullptr);
    }
    // Raw bytes (null: zeros).
    void bytes(const uint8_t* data, uint32_t n) {
        // After a failure p and room stay where they were, so the kept code describes the first
        // step that went wrong.
        if (rc) return;
        // Checked before the subtraction below, as room is unsigned and would wrap; a run that
        // exactly fills the block is accepted.
        if (n > room) {
            rc = msfidResultOverrun;
            return;
        }
        // Null data needs no copy: the block started out zeroed, so moving p past n bytes leaves n
        // zeros there.
        if (data && n) std::memcpy(p, data, n);
        p += n;
        room -= n;
    }
    // Returns null once a step has failed. That is harmless in close(), which doesn't use lengthAt
    // when rc is set.
    uint8_t* open(uint32_t fid) {
        uint8_t* lengthAt = nullptr;
        if (!rc) rc = msfidSectionOpen(fid, &p, &room, &lengthAt);
        return lengthAt;
    }
    void close(uint32_t fid, uint8_t* lengthAt) {
        // The length is set while p still stands at the end of the section's content, before the
        // closing step is handed p to move.
        if (!rc) rc = msfidSectionLength(lengthAt, p);
        if (!rc) rc = msfidSectionClose(fid, &p, &room);
    }
    void fill() {
        // Spends the remaining room, so the block keeps its full size; writeBlock takes blockSize
        // bytes from it.
        if (!rc) rc = msfidFillPut(p, room);
    }
};

// The header must hold the label fields of media services: two 16-byte
// time stamps, the variable label text and one more field.
uint32_t labelFieldsCheck(const NWSMSD_HEADER_BUFFER& header) {
    const uint8_t* p = header.headerBuffer;
    uint32_t left = header.headerSize;
    // The four fields are checked by place. The last one has only to parse, and bytes behind it
    // are not looked at.
    for (int i = 0; i < 4; ++i) {
        SMDF_FIELD_DATA field;
        if (uint32_t rc = _msfidFieldGetNext(p, left, &field)) return rc;
        // A time stamp takes 19 bytes of the header: 16 of data and 3 that come before them.
        if (i < 2 && (field.dataSize != 16 || field.bytesTransfered != 19)) return msfidResultBadField;
        // A result of 0 or more means a fixed size, which the label text must not have.
        if (i == 2 && msfidFixedSize(field.fid) >= 0) return msfidResultBadField;
        p += field.bytesTransfered;
        left -= field.bytesTransfered;
    }
    return 0;
}

// The transfer-buffer header template of a new session.
uint32_t templateBuild(const Medium& m, const NWSMSD_HEADER_BUFFER& header, Session& s) {
    // The room is one tape block, so the fields, the caller's header and the application area
    // together must fit in blockSize bytes or the build fails with an overrun.
    BlockWriter w(m.blockSize);
    uint8_t* length = w.open(msfidTransferBuffer);
    const uint8_t zero[4] = {};
    // Writes a zero value and remembers where it lies. After the put the offset is just behind the
    // value, so n is taken off: an offset of 40 after a 4-byte field gives 36.
    // NWSMSDSessionWriteData stores the real values at these places.
    const auto placeholder = [&](uint32_t fid, uint32_t n, uint32_t& at) {
        w.put(fid, n, zero);
        at = w.offset() - n;
    };
    placeholder(msfidTransferBufferSize, 4, s.atSize);
    placeholder(msfidUnusedBytes, 4, s.atUnused);
    placeholder(msfidTransferSequence, 4, s.atSequence);
    placeholder(msfidFinalBuffer, 1, s.atFinal);
    placeholder(msfidSessionSector, 4, s.atSector);
    w.put(msfidSetTimeStamp, 16, m.setTime.data());
    // The name is stored as two bytes per UTF-16 unit with no terminator, so a name of 5 units
    // makes a field of 10 bytes.
    std::vector<uint8_t> name(2 * m.name.size());
    for (std::size_t i = 0; i < m.name.size(); ++i) msfidPutLe(&name[2 * i], m.name[i], 2);
    w.put(msfidMediumName, static_cast<uint32_t>(name.size()), name.data());
    uint8_t number[2];
    msfidPutLe(number, m.number, 2);
    w.put(msfidMediaNumber, 2, number);
    w.put(msfidBlockSize, 4, le32(m.blockSize).data());
    w.put(msfidLabelRevision, 8, m.revision.data());
    w.bytes(header.headerBuffer, header.headerSize);
    // The area follows the caller's header inside the section. Its offset counts from the start of
    // the template, which is also the start of a transfer buffer, so it serves for both.
    if (s.applicationAreaSize) {
        s.applicationAreaOffset = w.offset();
        w.bytes(nullptr, s.applicationAreaSize);
    }
    w.close(msfidTransferBuffer, length);
    if (w.rc) return w.rc;
    // Cut to the bytes used: the size of the template is what the caller gets as the offset of its
    // data.
    w.block.resize(w.offset());
    s.header = std::move(w.block);
    return 0;
}

bool headerUsable(const NWSMSD_HEADER_BUFFER* header) {
    // An empty header may come with a null buffer; a size above bufferSize is refused.
    return header && header->headerSize <= header->bufferSize && (!header->headerSize || header->headerBuffer);
}

// The medium of an open session (reserved and mounted), or the code.
uint32_t sessionMedium(uint64_t handle, std::shared_ptr<Medium>& m, Session*& session) {
    {
        std::lock_guard guard(lib().lock);
        for (const auto& candidate : lib().media) {
            // A handle of 0 means no session, which is what a failed open and a close leave with
            // the caller. The session pointer belongs to the medium and is valid until its session
            // is reset.
            if (handle && candidate->session && candidate->session->handle == handle) {
                m = candidate;
                session = candidate->session.get();
                break;
            }
        }
    }
    // Called after the scope above has released the lock, because mountedOrCode takes the same
    // lock itself.
    return m ? mountedOrCode(m->id, m) : smsResultNotMounted;
}

}  // namespace

uint32_t labelBlockBuild(const Medium& m, const NWSMSD_HEADER_BUFFER& header, std::vector<uint8_t>& block) {
    // The check comes first, and block is assigned only at the end, so a failure leaves the
    // caller's vector as it was.
    if (uint32_t rc = labelFieldsCheck(header)) {
        report("DUREDER: Error getting fields in label media.  Error = 0x%x\n", rc);
        return rc;
    }
    BlockWriter w(m.blockSize);
    uint8_t* length = w.open(msfidMediaLabel);
    // The text is exactly 8 characters, so its terminator stays out of the field.
    w.put(msfidLabelRevision, 8, "REV 3.00");
    w.put(msfidBlockSize, 4, le32(m.blockSize).data());
    // Kind 8, low byte first; parseLabel assumes the same value for a label that has a text but no
    // kind.
    const uint8_t kind[2] = {8, 0};
    w.put(msfidLabelKind, 2, kind);
    w.bytes(header.headerBuffer, header.headerSize);
    w.close(msfidMediaLabel, length);
    w.fill();
    if (w.rc) {
        report("DUREDER: Error creating the media header = 0x%x\n", w.rc);
        return w.rc;
    }
    block = std::move(w.block);
    return 0;
}

}  // namespace sdb

using namespace sdb;

KRSMS_API uint32_t NWSMSDSessionOpenForWriting(uint32_t connection, uint32_t medium,
                                               const NWSMSD_HEADER_BUFFER* header,
                                               NWSMSD_TRANSFER_BUF_INFO* transfer, uint64_t* session,
                                               uint32_t* status) {
    // Cleared before the first check, so a caller that ignores an error holds 0, which
    // sessionMedium does not match.
    if (session) *session = 0;
    if (uint32_t code = enter(u"NWSMSDSessionOpenForWriting", connection)) return done(status, code);
    std::shared_ptr<Medium> m;
    if (uint32_t code = mountedOrCode(medium, m)) return done(status, code);
    if (!headerUsable(header) || !transfer || !session) return done(status, smsResultBadArgument);

    BlockWriter w(m->blockSize);
    uint8_t* length = w.open(msfidSessionHeader);
    w.put(msfidTransferBufferSize, 4, le32(transfer->maxTransferBufferSize).data());
    w.bytes(header->headerBuffer, header->headerSize);
    w.close(msfidSessionHeader, length);
    w.fill();
    if (w.rc) {
        report("DUREDER: Error creating the session header = 0x%x\n", w.rc);
        return done(status, w.rc);
    }
    // A session is appended. writeBlock makes the end of the written block the end of data, so
    // starting earlier would cut off what follows. With 4096-byte blocks and an end of data at
    // 8192, the header takes 8192 to 12287 and the data blocks begin at 12288.
    m->position = m->endOfData;
    if (uint32_t rc = writeBlock(*m, w.block.data())) {
        report("DUREDER: Error writing the session header. Error = 0x%x\n", rc);
        return done(status, rc);
    }

    auto s = std::make_unique<Session>();
    s->sectorSize = transfer->sectorSize;
    s->maxTransferBufferSize = transfer->maxTransferBufferSize;
    s->applicationAreaSize = transfer->applicationAreaSize;
    s->applicationAreaOffset = transfer->applicationAreaOffset;
    const uint32_t rc = templateBuild(*m, *header, *s);
    // Taken only now, so the tape is written without the lock; it covers the exchange of sessions
    // and the handle counter.
    std::lock_guard guard(lib().lock);
    m->session.reset();  // a new session replaces one left from before
    if (rc) return done(status, rc);
    if (s->applicationAreaSize) transfer->applicationAreaOffset = s->applicationAreaOffset;
    // The caller must place its data from here on, since the template is copied over the bytes
    // before it.
    transfer->transferBufferDataOffset = static_cast<uint32_t>(s->header.size());
    s->handle = lib().nextSession++;
    *session = s->handle;
    m->session = std::move(s);
    // Tells NWSMSDSessionClose that a mark is still to be written; a mount clears it.
    m->sessionOpen = true;
    return done(status, 0);
}

KRSMS_API uint32_t NWSMSDSessionWriteData(uint32_t connection, NWSMSD_CONTROL_BLOCK* control) {
    // The result goes both to the return value and to the control block, if there is one.
    const auto finish = [control](uint32_t result) {
        if (control) control->completionStatus = result;
        return result;
    };
    if (uint32_t code = enter(u"NWSMSDSessionWriteData", connection)) return finish(code);
    if (!control) return smsResultBadArgument;
    std::shared_ptr<Medium> m;
    Session* s = nullptr;
    if (uint32_t code = sessionMedium(control->handle, m, s)) return finish(code);

    uint8_t* buffer = control->transferBuffer;
    const uint32_t allocated = control->transferBufferSizeAllocated;
    // Only whole blocks go to tape: 8192 allocated bytes make two blocks of 4096, and a remainder
    // smaller than a block is not written.
    const uint32_t blocks = allocated / m->blockSize;
    const uint32_t type = control->sessionDataType;
    const bool data = type == smsSessionData || type == smsSessionFinalData;
    // Data types need room for the complete template, which also keeps the application area and
    // the stamped fields below inside the buffer.
    if ((blocks && !buffer) || (data && (!buffer || allocated < s->header.size())))
        return finish(smsResultBadArgument);
    if (data) {
        // The caller's application area is saved into the template first. The copy below
        // overwrites the start of the buffer, so the other order would lose it.
        if (s->applicationAreaSize)
            std::memcpy(s->header.data() + s->applicationAreaOffset, buffer + s->applicationAreaOffset,
                        s->applicationAreaSize);
        std::memcpy(buffer, s->header.data(), s->header.size());
        // The values are stamped into the buffer, not the template, which keeps its zero
        // placeholders for the next buffer.
        msfidPutLe(buffer + s->atSize, allocated, 4);
        // The minimum keeps the difference from wrapping: 32768 allocated with 30000 used gives
        // 2768, and a used size above 32768 gives 0.
        msfidPutLe(buffer + s->atUnused, allocated - std::min(control->transferBufferSizeData, allocated), 4);
        msfidPutLe(buffer + s->atSequence, control->transferBufferSequence, 4);
        buffer[s->atFinal] = static_cast<uint8_t>(control->finalTransferBuffer);
        msfidPutLe(buffer + s->atSector, control->beginningPosition.sessionSectorAddress, 4);
    }
    for (uint32_t n = 0; n < blocks; ++n) {
        // A failure stops here with the earlier blocks already on tape and the end of data behind
        // them.
        if (uint32_t rc = writeBlock(*m, buffer + uint64_t(n) * m->blockSize)) {
            report("DUREDER: Error writing the session data.  Error = 0x%x\n", rc);
            return finish(rc);
        }
    }
    if (type == smsSessionFinalData) {
        if (uint32_t rc = writeMark(*m)) {
            report("DUREDER: Error writing the file mark.  Error = 0x%x\n", rc);
            return finish(rc);
        }
    }
    control->transferBufferState = smsTransferDone;
    return finish(0);
}

KRSMS_API uint32_t NWSMSDSessionClose(uint32_t connection, uint64_t* session, uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDSessionClose", connection)) return done(status, code);
    if (!session) return done(status, smsResultBadArgument);
    std::shared_ptr<Medium> m;
    Session* s = nullptr;
    if (uint32_t code = sessionMedium(*session, m, s)) return done(status, code);
    // False after a remount, which clears the flag without dropping the session; the close then
    // writes no mark.
    if (m->sessionOpen) {
        // A failed mark only goes to the log: the session's data are written.
        if (uint32_t rc = writeMark(*m)) report("DUREDER: Error writing the set mark. Error = 0x%x\n", rc);
        m->sessionOpen = false;
    }
    {
        std::lock_guard guard(lib().lock);
        // Frees the session that s points to, so s must not be used from here on.
        m->session.reset();
    }
    *session = 0;
    return done(status, 0);
}
