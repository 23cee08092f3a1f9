// The tape image: medium contexts, the block primitives, mount and
// dismount with the label, positioning, erase and raw transfers.
//
// Block n of a tape occupies bytes n × block size to (n + 1) × block size
// − 1 of its image file. The end of data bounds reading and the tape
// length bounds writing; a block written at position p makes p + one
// block the end of data, as on a tape. The end of data is kept in the tape
// section as BytesWritten (whole KB, rounded up), saved once the image is
// synced after every file mark, label, erase and at dismount; a mount
// takes the whole blocks below it, which is exact for every block size of
// 1 KiB or more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "sdbridge/sdb_internal.h"
#include "service/ms/fid/msfid.h"

namespace sdb {
namespace {

constexpr std::u16string_view kFileMark = u"File Mark Block";
// Recognised when reading but not written here: writeMark uses the file mark text.
constexpr std::u16string_view kSetMark = u"Set Mark Block";
// The longer text has 15 characters, which with the terminator make 16 units or 32 bytes; the set
// mark needs 30. A longer mark text would need a larger value, as passBlock reads just this much.
constexpr uint32_t kMarkHead = 32;  // bytes that tell a mark block

// Whether the block begins with the UTF-16 text and its terminator.
bool beginsWith(const uint8_t* block, std::u16string_view text) {
    // The bound includes one step past the text, which compares the terminator, so a block whose
    // text merely continues after the same words is no mark.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char16_t c = i < text.size() ? text[i] : 0;
        if (block[2 * i] != (c & 0xFF) || block[2 * i + 1] != (c >> 8)) return false;
    }
    return true;
}

// Needs at least kMarkHead readable bytes; 0 means an ordinary block.
uint32_t markCode(const uint8_t* block) {
    if (beginsWith(block, kFileMark)) return smsResultFileMark;
    if (beginsWith(block, kSetMark)) return smsResultSetMark;
    return 0;
}

// pread/pwrite of the whole count unless the file ends or fails: the
// bytes done, or -1.
template <class Io, class Buffer>
ssize_t whole(Io io, int fd, Buffer buffer, std::size_t count, uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        // A partial transfer goes on where it stopped: if 3000 of 4096 bytes are done, the next
        // call asks for 1096 at offset + 3000.
        const ssize_t n = io(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        // An interrupted call moved nothing, so the same request is made again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

uint32_t readAt(const Medium& m, uint8_t* buffer, uint32_t count, uint64_t offset) {
    const ssize_t n = whole(::pread, m.fd, buffer, count, offset);
    if (n < 0) return smsResultIoError;
    // A short read means that the image file ends before the requested bytes do, and is reported
    // like the end of the tape.
    return static_cast<uint32_t>(n) < count ? smsResultEndOfMedium : 0;
}

// Passes one block forward, reading only what tells a mark.
uint32_t passBlock(Medium& m) {
    // The whole block must lie below the end of data. A seek does not check its target, so a
    // position beyond the data is caught here.
    if (m.endOfData < m.position + m.blockSize) return smsResultEndOfMedium;
    uint8_t head[kMarkHead];
    if (uint32_t rc = readAt(m, head, kMarkHead, m.position)) return rc;
    // Moved before the mark is looked at, so a mark code means that the block was passed and the
    // position is right behind it. Other codes leave the position alone.
    m.position += m.blockSize;
    return markCode(head);
}

// Rounds down to a multiple of the block size: 10240 bytes in blocks of 4096 give 8192.
uint64_t wholeBlocks(uint64_t bytes, uint32_t blockSize) { return bytes / blockSize * blockSize; }

// The caller holds the library lock. The shared pointer returned keeps the context alive after the
// lock is released.
std::shared_ptr<Medium> findLocked(uint32_t id) {
    for (const auto& m : lib().media)
        if (m->id == id) return m;
    return nullptr;
}

// Opens the image `fileName` beneath the tape folder, creating it when it
// is missing (`created`). The name must be a plain file name.
// A write-protected tape is an image without write permission bits: it is
// opened read-only and refuses label, writes and erase, for root too.
int openImage(const std::u16string& fileName, bool& created, bool& readOnly) {
    const std::string name = kr::toOs(fileName);
    // Refuses names that would lead out of the tape folder or into a folder below it; the
    // backslash is looked for in the name as configured.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        fileName.find(u'\\') != std::u16string::npos)
        return -1;
    // Both the permission check and the opens go through this one handle, so they work on the same
    // folder even if its path changes meanwhile.
    const int dir = ::open(tapeDir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    readOnly = false;
    struct stat mode {};
    // The bits are tested here because root could open the file for writing regardless of them.
    // 0444 makes a protected tape; one write bit, as in 0644, is enough for a writable one. A
    // symbolic link is not followed and doesn't count as a regular file.
    if (::fstatat(dir, name.c_str(), &mode, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(mode.st_mode) &&
        (mode.st_mode & 0222) == 0)
        readOnly = true;
    kr::fs::OpenResult r = kr::fs::openBeneath(dir, name, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    created = false;
    // Only a missing file is created; other errors of the first open are left to the caller as a
    // failure.
    if (!r && r.error == ENOENT) {
        r = kr::fs::openBeneath(dir, name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        created = true;
    }
    ::close(dir);
    struct stat st {};
    // Folders, devices and pipes are refused, since the block arithmetic needs a regular file.
    if (r && (::fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(r.fd);
        return -1;
    }
    return r.fd;
}

// Reads the label fields of block 0 (a block that begins with the media
// label section).
void parseLabel(Medium& m) {
    // Kept apart because m.blockSize is replaced below, while the header length must still be
    // bounded by what was really read.
    const uint32_t bytesRead = m.blockSize;
    // Zeroed, so a field missing from the label reads as zero or an empty name, and a number
    // shorter than its buffer has zeros above it.
    uint8_t labelTime[16] = {}, setTime[16] = {}, name[128] = {}, number[4] = {}, revision[8] = {},
            kind[4] = {}, blockSize[4] = {}, length[4] = {};
    // The order matters: the entries 2 (label text) and 5 (label kind) are addressed by index
    // below.
    NWSM_GET_FIELDS_TABLE table[] = {
        {msfidLabelTimeStamp, labelTime, 16, 0}, {msfidSetTimeStamp, setTime, 16, 0},
        {msfidLabelText, name, 128, 0},          {msfidMediaNumber, number, 4, 0},
        {msfidLabelRevision, revision, 8, 0},    {msfidLabelKind, kind, 4, 0},
        {msfidBlockSize, blockSize, 4, 0},       {msfidLength, length, 4, 0},
        {msfidTableEnd, nullptr, 0, 0},
    };
    const uint8_t* p = m.block0.data();
    // The fields are searched in the first 1024 bytes, or in the whole block when it is smaller.
    uint32_t left = std::min<uint32_t>(1024, bytesRead);
    const uint32_t rc = _msfidFieldsGet(msfidMediaLabel, table, &p, &left);
    std::copy(std::begin(labelTime), std::end(labelTime), m.labelTime.begin());
    std::copy(std::begin(setTime), std::end(setTime), m.setTime.begin());
    std::copy(std::begin(revision), std::end(revision), m.revision.begin());
    m.number = static_cast<uint32_t>(msfidGetLe(number, 4));
    m.kind = static_cast<uint16_t>(msfidGetLe(kind, 2));
    m.name.clear();
    // The buffer holds 64 units; the loop ends at a zero unit or after the 64th, so a name that
    // fills it needs no terminator.
    for (int i = 0; i < 64 && (name[2 * i] || name[2 * i + 1]); ++i)
        m.name += static_cast<char16_t>(msfidGetLe(&name[2 * i], 2));
    if (rc) {
        report("DUREDER: Error getting the media header fields = 0x%x\n", rc);
        // Only the kind and the name are replaced; the other values stay as far as they were read.
        m.kind = 1;
        m.name = u"UNKNOWN MEDIA";
    } else if (table[2].found && !table[5].found) {
        m.kind = 8;
    }
    uint32_t size = static_cast<uint32_t>(msfidGetLe(blockSize, 4));
    // 4096 is taken as it is, while 0, 1536 or a value above the maximum becomes the maximum.
    if (size == 0 || size > kMaxBlockSize || size % 1024) size = kMaxBlockSize;
    // The label's block size wins over the configured one. mountMedium therefore counts the end of
    // data again after the label is read.
    m.blockSize = size;
    m.block0.resize(size, 0);
    // The label handed out never reaches past what was read.
    m.headerLength = static_cast<uint32_t>(std::min<uint64_t>(msfidGetLe(length, 4) + 15, std::min(bytesRead, size)));
}

// The label as the medium holds it now. A block 0 that is not a media
// label section (data written without a label) leaves the tape unlabelled
// with its own block size.
void readLabel(Medium& m) {
    // The values of an unlabelled tape are set first, so each early return below leaves a complete
    // state.
    m.labelTime = {};
    m.setTime = {};
    m.name = u"Untitled";
    m.number = 0;
    m.revision = {};
    m.kind = 0;
    m.headerLength = 0;
    m.block0.assign(m.blockSize, 0);
    // The end of data decides, not the file: an erase leaves the old bytes in the image, and this
    // test keeps the old label from coming back.
    if (m.endOfData < m.blockSize || readAt(m, m.block0.data(), m.blockSize, 0) != 0) return;
    if (markCode(m.block0.data())) return;
    const uint8_t* b = m.block0.data();
    if (b[0] != 0x80 || b[1] != 0x80 || b[2] != 0x00) return;
    parseLabel(m);
}

// Replaces what the settings file cannot keep in a value.
std::u16string settingText(std::u16string text) {
    for (char16_t& c : text)
        if (c < 0x20) c = u' ';
    return text;
}

uint32_t finish(NWSMSD_CONTROL_BLOCK* control, uint32_t result) {
    if (control) control->completionStatus = result;
    return result;
}

// The start of the raw transfers: checks, and the medium of the block.
uint32_t rawEnter(const char16_t* name, uint32_t connection, NWSMSD_CONTROL_BLOCK* control,
                  std::shared_ptr<Medium>& m) {
    if (uint32_t code = enter(name, connection)) return code;
    if (!control) return smsResultBadArgument;
    // Raw transfers carry the medium's identifier in the handle, not a session handle. The range
    // is checked on the full value, since the cast below would cut off high bits and could name
    // another medium.
    if (control->handle >= kObjects) return smsResultUnknownObject;
    if (uint32_t code = mountedOrCode(static_cast<uint32_t>(control->handle), m)) return code;
    // A buffer is needed only if at least one block fits; a call without blocks may still write a
    // file mark.
    if (control->transferBufferSizeAllocated >= m->blockSize && !control->transferBuffer)
        return smsResultBadArgument;
    return 0;
}

uint32_t spaceMarks(Medium& m, int32_t n) {
    // File marks are counted, set marks are passed without counting, and other codes, such as the
    // end of the medium, go back to the caller.
    const auto counted = [](uint32_t rc, int64_t& found) {
        if (rc == smsResultFileMark) ++found;
        return rc == smsResultFileMark || rc == smsResultSetMark ? 0 : rc;
    };
    int64_t found = 0;
    // Forward, the position ends right behind the n-th file mark.
    if (n >= 1) {
        while (found < n)
            if (uint32_t rc = counted(passBlock(m), found)) return rc;
        return 0;
    }
    // Backward, the first block to look at is the one before the position, so there must be one.
    if (m.position < m.blockSize) return smsResultSeekFailed;
    m.position -= m.blockSize;
    if (n == 0) return 0;
    while (true) {
        // Reading moves forward, so each round passes one block and then steps back two. With
        // 4096-byte blocks, position 20480, n = -1 and a mark in block 3: block 4 is passed, the
        // position goes from 20480 to 12288, block 3 is passed, and the search ends at 16384,
        // behind the mark.
        if (uint32_t rc = counted(passBlock(m), found)) return rc;
        // Widened before the negation, because the smallest 32-bit value has no positive
        // counterpart.
        if (found >= -int64_t(n)) return 0;
        // Below two blocks, block 0 has just been looked at and there is nothing left before it.
        if (m.position < 2 * uint64_t(m.blockSize)) return smsResultSeekFailed;
        m.position -= 2 * uint64_t(m.blockSize);
    }
}

}  // namespace

Medium::~Medium() {
    // closeMedium sets fd to -1, so a dismounted medium is not closed a second time.
    if (fd >= 0) ::close(fd);
}

// The caller chooses the code for an object that isn't reserved: a mount reports a drive
// differently from a medium.
uint32_t reservedOrCode(uint32_t id, uint32_t notReserved) {
    if (id >= kObjects) return smsResultUnknownObject;
    std::lock_guard guard(lib().lock);
    return lib().table[id].reserved ? 0 : notReserved;
}

// On success medium is set and keeps the context alive after the lock is gone; an identifier
// without a reservation is refused even if a context exists.
uint32_t mountedOrCode(uint32_t id, std::shared_ptr<Medium>& medium) {
    if (id >= kObjects) return smsResultUnknownObject;
    std::lock_guard guard(lib().lock);
    if (!lib().table[id].reserved) return smsResultNotMounted;
    medium = findLocked(id);
    return medium ? 0 : smsResultNotMounted;
}

// The caller holds the lock. The medium is handed over still open, so that it can be synced and
// closed after the lock is released.
std::shared_ptr<Medium> unlinkLocked(uint32_t id) {
    auto& media = lib().media;
    for (auto it = media.begin(); it != media.end(); ++it) {
        if ((*it)->id != id) continue;
        std::shared_ptr<Medium> m = std::move(*it);
        media.erase(it);
        return m;
    }
    return nullptr;
}

uint32_t readBlock(Medium& m, uint8_t* buffer) {
    if (m.endOfData < m.position + m.blockSize) return smsResultEndOfMedium;
    // The buffer is filled before the mark code is returned, so on a mark it holds the mark block
    // and the position is behind it.
    if (uint32_t rc = readAt(m, buffer, m.blockSize, m.position)) return rc;
    m.position += m.blockSize;
    return markCode(buffer);
}

uint32_t writeBlock(Medium& m, const uint8_t* buffer) {
    if (m.readOnly) return smsResultIoError;
    // The block must fit completely: a length of 1048576 bytes takes 256 blocks of 4096, and the
    // next one is refused.
    if (m.tapeLength < m.position + m.blockSize) return smsResultEndOfMedium;
    // With the bit bucket nothing reaches the image, but the position and the end of data advance
    // as if it had.
    if (!m.bitBucket) {
        const ssize_t n = whole(::pwrite, m.fd, buffer, m.blockSize, m.position);
        if (n < 0) return smsResultIoError;
        if (static_cast<uint32_t>(n) < m.blockSize) return smsResultEndOfMedium;
    }
    m.position += m.blockSize;
    // The end of data follows the position downwards too: writing block 2 of a ten-block tape
    // leaves three blocks. The failures above return before either value changes.
    m.endOfData = m.position;
    return 0;
}

uint32_t writeMark(Medium& m) {
    // A mark takes a whole block, and the zeros behind the text supply the terminator that
    // beginsWith compares.
    std::vector<uint8_t> block(m.blockSize, 0);
    for (std::size_t i = 0; i < kFileMark.size(); ++i) {
        block[2 * i] = static_cast<uint8_t>(kFileMark[i]);
        block[2 * i + 1] = static_cast<uint8_t>(kFileMark[i] >> 8);
    }
    if (uint32_t rc = writeBlock(m, block.data())) return rc;
    return saveEndOfData(m);
}

uint32_t saveEndOfData(Medium& m) {
    // Synced before the count is saved; the other way round, a crash could leave a count that
    // covers data not yet in the image.
    if (!m.bitBucket && ::fdatasync(m.fd) != 0) return smsResultIoError;
    // Rounded up so that a started KB is counted: 12288 bytes are saved as 12 and 1025 as 2.
    const uint64_t kb = (m.endOfData + 1023) / 1024;
    return iniWrite(m.section, u"BytesWritten", kr::u16(std::to_string(kb))) ? 0 : smsResultIoError;
}

// Carries on after an error so that the file is closed in every case, and returns the first
// failure.
uint32_t closeMedium(Medium& m) {
    uint32_t rc = saveEndOfData(m);
    if (!iniWrite(m.section, u"Name", settingText(m.name)) && !rc) rc = smsResultIoError;
    ::close(m.fd);
    m.fd = -1;
    return rc;
}

uint32_t mountMedium(uint32_t drive, uint32_t id) {
    if (uint32_t rc = reservedOrCode(drive, smsResultFirstNotReserved)) return rc;
    std::shared_ptr<Medium> m;
    std::u16string section;
    {
        if (id >= kObjects) return smsResultUnknownObject;
        std::lock_guard guard(lib().lock);
        if (!lib().table[id].reserved) return smsResultNotMounted;
        section = lib().table[id].section;
        // A medium that is already open keeps its context: mounting it again rewinds it and
        // rereads the label, but does not open the image anew.
        m = findLocked(id);
    }
    // Waited for outside the lock, so calls for other media are not held up.
    delay(u"MountDelay", 10);
    // Stays -1 for a context that already exists, whose end of data in memory is then left as it
    // is.
    int64_t savedBytes = -1;  // the end of data kept in the settings, for a new context
    if (!m) {
        auto fresh = std::make_shared<Medium>();
        const int32_t blockSize = iniInt(section, u"BlkSize", 4096);
        // Compared as signed numbers, so a negative setting is refused instead of becoming a huge
        // size.
        if (blockSize < int32_t(kMinBlockSize) || blockSize > int32_t(kMaxBlockSize)) return smsResultCannotOpen;
        bool created = false;
        fresh->fd = openImage(iniString(section, u"FileName", section), created, fresh->readOnly);
        if (fresh->fd < 0) return smsResultCannotOpen;
        fresh->id = id;
        fresh->section = section;
        fresh->blockSize = static_cast<uint32_t>(blockSize);
        // The setting is in KB: the default of 1024 gives a tape of 1048576 bytes. Negative values
        // count as 0, and the product is formed in 64 bits.
        fresh->tapeLength = uint64_t(std::max(0, iniInt(section, u"TapeLength", 1024))) * 1024;
        // A missing image is an empty tape, whatever BytesWritten says.
        savedBytes = created ? 0 : int64_t(std::max(0, iniInt(section, u"BytesWritten", 0))) * 1024;
        // A first value in the configured block size, needed because readLabel reads block 0 only
        // if it lies below the end of data.
        fresh->endOfData = wholeBlocks(uint64_t(savedBytes), fresh->blockSize);
        fresh->bitBucket = bitBucket();
        std::lock_guard guard(lib().lock);
        lib().media.insert(lib().media.begin(), fresh);
        m = fresh;
    }
    m->drive = drive;
    m->position = 0;
    readLabel(*m);
    // Counted again from the saved bytes, as the label may have changed the block size. With 10 KB
    // saved, blocks of 4096 give 8192 at first; a label that says 1024 makes it the full 10240.
    if (savedBytes >= 0) m->endOfData = wholeBlocks(uint64_t(savedBytes), m->blockSize);
    m->sessionOpen = false;
    return 0;
}

}  // namespace sdb

using namespace sdb;

KRSMS_API uint32_t NWSMSDMediaMount(uint32_t connection, uint32_t device, uint32_t medium, uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDMediaMount", connection)) return done(status, code);
    return done(status, mountMedium(device, medium));
}

KRSMS_API uint32_t NWSMSDMediaDismount(uint32_t connection, uint32_t medium, uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDMediaDismount", connection)) return done(status, code);
    if (uint32_t code = reservedOrCode(medium, smsResultNotMounted)) return done(status, code);
    delay(u"DismountDelay", 10);
    std::shared_ptr<Medium> m;
    {
        std::lock_guard guard(lib().lock);
        // Taken off the list under the lock, so later calls don't find the medium; the slow sync
        // and close follow without the lock.
        m = unlinkLocked(medium);
    }
    // A reserved medium that isn't mounted is no error here.
    return done(status, m ? closeMedium(*m) : 0);
}

KRSMS_API uint32_t NWSMSDMediaHeaderReturn(uint32_t, uint32_t medium, uint32_t remount,
                                           NWSMSD_HEADER_BUFFER* header, uint32_t* status) {
    if (uint32_t code = inject(u"NWSMSDMediaHeaderReturn")) return done(status, code);
    std::shared_ptr<Medium> m;
    if (uint32_t code = mountedOrCode(medium, m)) return done(status, code);
    // Mounts on the drive it is in, which also rewinds it. The open context is reused, so m stays
    // the right one for the copy below.
    if (remount)
        if (uint32_t code = mountMedium(m->drive, medium)) return done(status, code);
    if (header) {
        const uint32_t n = std::min(header->bufferSize, m->headerLength);
        if (n && !header->headerBuffer) return done(status, smsResultBadArgument);
        std::memcpy(header->headerBuffer, m->block0.data(), n);
        header->headerSize = n;
        // What did not fit: a label of 700 bytes and a buffer of 512 give a header size of 512 and
        // an overflow of 188.
        header->overflowSize = m->headerLength - n;
    }
    return done(status, 0);
}

KRSMS_API uint32_t NWSMSDMediaLabel(uint32_t connection, uint32_t medium, const NWSMSD_HEADER_BUFFER* header,
                                    uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDMediaLabel", connection)) return done(status, code);
    std::shared_ptr<Medium> m;
    if (uint32_t code = mountedOrCode(medium, m)) return done(status, code);
    if (!header || header->headerSize > header->bufferSize || (header->headerSize && !header->headerBuffer))
        return done(status, smsResultBadArgument);
    // Refused before the position and the end of data are reset below, so a protected tape keeps
    // its contents in the context as well.
    if (m->readOnly) {
        report("DUREDER: Error writing the tape label.  Error = 0x%x\n", smsResultIoError);
        return done(status, smsResultIoError);
    }
    std::vector<uint8_t> block;
    // Built before anything is reset, so a header with bad fields leaves the tape untouched.
    if (uint32_t rc = labelBlockBuild(*m, *header, block)) return done(status, rc);
    m->position = 0;
    // Relabelling drops the old contents: after the write below, the label block is all that lies
    // before the end of data.
    m->endOfData = 0;
    uint32_t rc = writeBlock(*m, block.data());
    if (!rc) rc = saveEndOfData(*m);
    if (rc) {
        report("DUREDER: Error writing the tape label.  Error = 0x%x\n", rc);
        return done(status, rc);
    }
    // The new label's fields come into the context by reading the block back, not from the
    // caller's header.
    return done(status, mountMedium(m->drive, medium));
}

KRSMS_API uint32_t NWSMSDMediaPosition(uint32_t connection, uint32_t medium, NWSMSD_MEDIA_POSITION* position,
                                       uint32_t mode, uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDMediaPosition", connection)) return done(status, code);
    std::shared_ptr<Medium> m;
    if (uint32_t code = mountedOrCode(medium, m)) return done(status, code);
    // These three modes use the caller's record; the others accept a null one.
    const bool needsRecord = mode == smsPositionRead || mode == smsPositionSeek || mode == smsPositionSpaceMarks;
    if (needsRecord && !position) return done(status, smsResultBadArgument);
    switch (mode) {
    case smsPositionRead:
        position->sectorOrMark = static_cast<uint32_t>(m->position / m->blockSize);
        return done(status, 0);
    case smsPositionSeek:
        // Multiplied in 64 bits and not compared with the end of data; a later read beyond it
        // reports the end of the medium.
        m->position = uint64_t(position->sectorOrMark) * m->blockSize;
        return done(status, 0);
    case smsPositionSpaceMarks: {
        // The unsigned field carries a signed count: 0xFFFFFFFF is -1, one file mark backwards.
        const uint32_t rc = spaceMarks(*m, static_cast<int32_t>(position->sectorOrMark));
        if (rc == smsResultSeekFailed) report("DUREDER: Error setting the media position.  Error = 0x%x\n", rc);
        return done(status, rc);
    }
    case smsPositionRewind:
        m->position = 0;
        delay(u"RewindDelay", 15);
        return done(status, 0);
    case smsPositionNothing:
        return done(status, 0);
    case smsPositionEndOfData:
        m->position = m->endOfData;
        delay(u"SeekEOMDelay", 15);
        return done(status, 0);
    default:
        return done(status, smsResultBadPositionMode);
    }
}

KRSMS_API uint32_t NWSMSDMediaDelete(uint32_t connection, uint32_t medium, uint32_t mode, uint32_t* status) {
    if (uint32_t code = enter(u"NWSMSDMediaDelete", connection)) return done(status, code);
    std::shared_ptr<Medium> m;
    if (uint32_t code = mountedOrCode(medium, m)) return done(status, code);
    if (m->readOnly) return done(status, smsResultIoError);
    m->position = 0;
    // An erase only moves the end of data; the image is neither overwritten nor shortened.
    m->endOfData = 0;
    const uint32_t rc = saveEndOfData(*m);
    // The long erase differs by the wait alone, which doesn't depend on the UseDelays setting.
    if (mode == smsEraseLong) sleepSeconds(60);
    return done(status, rc);
}

KRSMS_API uint32_t NWSMSDReadRawData(uint32_t connection, NWSMSD_CONTROL_BLOCK* control) {
    std::shared_ptr<Medium> m;
    if (uint32_t code = rawEnter(u"NWSMSDReadRawData", connection, control, m)) return finish(control, code);
    const uint32_t blocks = control->transferBufferSizeAllocated / m->blockSize;
    // n counts the blocks read without a code; the first mark or error ends the loop.
    uint32_t n = 0, rc = 0;
    while (n < blocks && (rc = readBlock(*m, control->transferBuffer + uint64_t(n) * m->blockSize)) == 0) ++n;
    if (rc) report("DUREDER: Error reading the raw data.  Error = 0x%x\n", rc);
    control->transferBufferState = smsTransferDone;
    control->transferBufferDataOffset = 0;
    // The block that ended the loop is left out: if the third of four 4096-byte blocks is a mark,
    // the size is 8192, the mark code is returned and the position is behind the mark.
    control->transferBufferSizeData = n * m->blockSize;
    return finish(control, rc);
}

KRSMS_API uint32_t NWSMSDWriteRawData(uint32_t connection, uint32_t fileMark, NWSMSD_CONTROL_BLOCK* control) {
    std::shared_ptr<Medium> m;
    if (uint32_t code = rawEnter(u"NWSMSDWriteRawData", connection, control, m)) return finish(control, code);
    const uint32_t blocks = control->transferBufferSizeAllocated / m->blockSize;
    // If a block fails, those before it stay on tape and the requested file mark is not written.
    for (uint32_t n = 0; n < blocks; ++n) {
        if (uint32_t rc = writeBlock(*m, control->transferBuffer + uint64_t(n) * m->blockSize)) {
            report("DUREDER: Error writing the raw data.  Error = 0x%x\n", rc);
            return finish(control, rc);
        }
    }
    // Reached with no blocks as well, so a buffer smaller than a block, or a size of 0, can be
    // used to write just a mark.
    if (!fileMark) return finish(control, 0);
    const uint32_t rc = writeMark(*m);
    if (rc) report("DUREDER: Error writing the file mark.  Error = 0x%x\n", rc);
    return finish(control, rc);
}
