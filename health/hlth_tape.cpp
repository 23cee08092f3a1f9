// The tape-library test run: on its own thread, load, label, write four
// numbered sessions, read them back and at random places, unload, and
// optionally test write protection and erasing.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/pi/pis.h"
#include "health/khlib_state.h"
#include "health/krhlth.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ms/fid/msfid.h"

namespace {

// One raw read or write moves at most this many bytes. The write loops turn it into blocks by
// dividing by the drive's unit size, so they rely on the unit size dividing 65536 evenly;
// 1024-byte units give 64 blocks per buffer.
constexpr uint32_t kBuffer = 65536;
// Bytes per session when the caller gives no megabyte count: exactly 400 buffers of 65536 bytes.
constexpr uint64_t kDefaultSession = 26214400;
constexpr uint64_t kDefaultFifth = 5242880;
// As a count for blocksRead, zero means no limit rather than nothing to read, so a computed count
// must not come out as zero. khlibReadPlanGet keeps h at 1 or more for that reason.
constexpr uint32_t kReadAll = 0;

// The interface's codes that end a read without an error.
constexpr uint32_t kReadEnds[] = {0xFFFCFFC5, 0xFFFCFFDD, smsResultFileMark, smsResultEndOfMedium};

// The one state shared by the test thread and the exported functions. Fields such as phase,
// cancel, answer and running are exchanged between them under its lock.
khlibTestState& S() { return khlibState(); }

using Clock = std::chrono::steady_clock;
// Whole seconds only, rounded down, on a clock that ignores changes of the system time. A session
// shorter than a second adds nothing to the totals, so testThread checks for zero before dividing
// by them.
uint64_t secondsSince(Clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Gives 0 while no drive is chosen, so callers that can run that early must test for it before
// dividing. It takes no lock and can be called with the state's lock held.
uint32_t blockSize() { return S().currentDrive ? S().currentDrive->info.unitSize : 0; }

// Takes the state's lock itself; code that already holds the lock, such as stepStart and
// readPhase, reads the flag directly.
bool cancelled() {
    std::lock_guard lock(S().lock);
    return S().cancel;
}

// Every step first checks the cancel flag and sets its phase.
int stepStart(int phase) {
    // The check and the phase change share one lock, so a cancel cannot slip in between and leave
    // a new phase showing for a step that never runs.
    std::lock_guard lock(S().lock);
    if (S().cancel) return khlibCancelled;
    S().phase = phase;
    // -1 stands for a step that has no percentage; steps that can measure themselves set 0 and
    // count up.
    S().progress = -1;
    return 0;
}

// Adds both texts to the message list and hands the code back, so that a failing step can report
// and return in one statement. The texts go in as arguments of %s, so a percent sign in them is
// not taken as a format.
int error(const char16_t* what, const char16_t* recommendation, int code) {
    khMessageAdd(u"%s", what);
    khMessageAdd(u"%s", recommendation);
    return code;
}

void noTapesLeft() {
    khMessageAdd(u"Error: There were no overwritable tapes to use for the test\n");
    khMessageAdd(u"Recommendation:  Either there were no tapes in the tape library, or\nyou did not want to overwrite "
                 u"those tapes that are in the library.\nGet a blank tape and place it into the first slot of the "
                 u"tape library \nand restart the test.\n\n");
}

// The test pattern: the block's number in its first and last word, four
// pseudo-random bytes in every other word.
void fillBlocks(uint8_t* buffer, uint32_t size, uint32_t firstBlock, uint32_t randMod) {
    // Keeps counting across buffers, sessions and runs, so the filler differs from block to block
    // instead of repeating with each call.
    static std::atomic<uint32_t> counter{0};
    const uint32_t bs = blockSize();
    for (uint32_t b = 0; b < size / bs; ++b) {
        uint8_t* block = buffer + uint64_t(b) * bs;
        // The number is the block's absolute position on the tape, not its index in the session.
        // With firstBlock 10 and 16384-byte units, one buffer carries 10, 11, 12 and 13, and
        // blocksRead later expects those same values.
        const uint32_t number = firstBlock + b;
        for (uint32_t w = 0; w < bs / 4; ++w) {
            uint8_t* word = block + uint64_t(w) * 4;
            if (w == 0 || w == bs / 4 - 1) {
                msfidPutLe(word, number, 4);
                continue;
            }
            uint8_t bytes[4];
            msfidPutLe(bytes, ++counter, 4);
            const uint32_t crc = pickGenCRC32(bytes, 4);
            // The remainder limits the range of the filler bytes: a randMod of 256 leaves the
            // checksum bytes as they are, 16 keeps them within 0 to 15. It must not be zero.
            for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(((crc >> (8 * i)) & 0xFF) % randMod);
        }
    }
}

bool isLabel(const uint8_t* b, uint32_t size) {
    // The size test comes first because the bytes up to b[9] are read without a further check.
    if (size < 10 || b[0] != 0x80 || b[1] != 0x80 || b[2] != 0x00 || b[6] != 1) return false;
    // The length is stored low byte first and places the closing marker. A length of 100 puts the
    // marker at bytes 110 to 113, so the header must have at least 114 bytes.
    const uint32_t l = b[8] | uint32_t(b[9]) << 8;
    if (uint64_t(l) + 14 > size) return false;
    const uint8_t* close = b + l + 10;
    return close[0] == 0x80 && close[1] == 0x80 && close[2] == 0x00 && close[3] == 0x00;
}

// Joins byte pairs, low byte first, up to the first zero unit or the end of the data. An odd last
// byte is ignored, and text that fills the whole field needs no terminator.
std::u16string utf16(const uint8_t* data, std::size_t bytes) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (!c) break;
        out += c;
    }
    return out;
}

// The creating system's name from the header's fields.
void labelRead(const uint8_t* header, uint32_t size, khlibTapeNode& tape) {
    uint8_t id[2] = {}, system[64] = {};
    NWSM_GET_FIELDS_TABLE table[] = {
        {msfidAppTapeId, id, sizeof id, 0},
        {0xC00D03, system, sizeof system, 0},
        {msfidTableEnd, nullptr, 0, 0},
    };
    // Works on copies of the pointer and the length, because the parser takes both by address. If
    // the field is missing, systemName keeps the value it had, which is empty after tapeLoad's
    // clearing.
    const uint8_t* p = header;
    uint32_t length = size;
    if (_msfidFieldsGet(msfidMediaLabel, table, &p, &length) == 0 && table[1].found) tape.systemName = utf16(system, 64);
}

int tapeLoad() {
    if (int rc = stepStart(khlibPhaseLoading)) return rc;
    auto& s = S();
    khlibTapeNode& tape = *s.currentTape;
    // Names from an earlier load must not survive: testOne decides by an empty labelName whether
    // to ask about a labelled tape or to look for unlabelled data.
    tape.labelName.clear();
    tape.systemName.clear();
    const NWSMSD_OBJECT_LOCATION drive{s.currentLibrary->info.objectInfo.uniqueID, smsObjectChanger, smsObjectDevice,
                                       s.currentDrive->info.objectInfo.location.elementNumber};
    uint32_t status = 0;
    bool ok = s.api.MoveObject(s.connection, tape.handle, 2, &drive, &status) == 0;
    if (ok) ok = s.api.MediaMount(s.connection, s.currentDrive->handle, tape.handle, &status) == 0;
    if (ok) {
        // Set as soon as the mount succeeds and before the header is read. If reading the header
        // then fails, testOne still knows that a tape sits in the drive and takes it out.
        s.loaded = true;
        std::vector<uint8_t> buffer(blockSize() + 16);
        NWSMSD_HEADER_BUFFER header{static_cast<uint32_t>(buffer.size()), 0, 0, buffer.data()};
        ok = s.api.MediaHeaderReturn(s.connection, tape.handle, 1, &header, &status) == 0;
        // The reported header size is capped at the buffer's size, so the label check cannot read
        // past what was allocated.
        const uint32_t size = std::min<uint32_t>(header.headerSize, static_cast<uint32_t>(buffer.size()));
        // A tape without a recognisable label is not an error: the load succeeds and the names
        // stay empty.
        if (ok && size && isLabel(buffer.data(), size)) {
            NWSM_MEDIA_INFO info{};
            if (_msfidMediaHeaderGetInfo(buffer.data(), size, &info) == 0) {
                tape.labelName = std::u16string(info.label, kr::u16nlen(info.label, 64));
                labelRead(buffer.data(), size, tape);
            }
        }
    }
    khlibTapeInfoUpdate();
    if (ok) return 0;
    return error(u"Error: The library failed to load the tape into the device.\n",
                 u"Recommendation: Check the library's connections and SCSI termination, look for\nobstructions in "
                 u"the library, and see the event log for errors of the device.\n\n",
                 khlibLoadFailed);
}

// The end of the recorded data in blocks; 0 when it cannot be read.
uint32_t dataEnd() {
    auto& s = S();
    NWSMSD_MEDIA_POSITION p{};
    uint32_t status = 0;
    if (s.api.MediaPosition(s.connection, s.currentTape->handle, &p, smsPositionEndOfData, &status) != 0) return 0;
    if (s.api.MediaPosition(s.connection, s.currentTape->handle, &p, smsPositionRead, &status) != 0) return 0;
    return p.sectorOrMark;
}

int tapeCreate() {
    if (int rc = stepStart(khlibPhaseLabel)) return rc;
    auto& s = S();
    std::vector<uint8_t> buffer(blockSize() + 16);
    // p, room and total are passed by address through each call that adds to the header, so the
    // fields follow one another. The finished header is therefore handed over from buffer.data()
    // with total as its length, not from p.
    uint8_t* p = buffer.data();
    uint32_t room = static_cast<uint32_t>(buffer.size());
    uint16_t total = 0;
    NWSM_MEDIA_INFO info{};
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    // localtime_r counts years from 1900 and months from 0, so a tm_year of 124 and a tm_mon of 0
    // become 2024 and 1.
    info.timeStamp = {0x1000, static_cast<int16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
                      static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min),
                      static_cast<uint8_t>(t.tm_sec), 0, 0, 0, 0};
    info.setTimeStamp = info.timeStamp;
    kr::u16copy(info.label, 64, u"Test Tape");
    info.number = 1;
    if (_msfidMediaHeaderSetInfo(&info, &p, &room, &total) != 0) {
        khMessageAdd(u"Error: An internal error was detected while trying to set\ninformation to be used for creating "
                     u"a media header.  Contact \nKorrind Systems Technical Support to address the problem.\n\n");
        return khlibLabelFailed;
    }
    const uint8_t id[2] = {0xFF, 0xFF};
    std::vector<uint8_t> name;
    // Written low byte first and without a terminator, the order in which utf16 reads the name
    // back.
    for (char16_t c : s.hostName) {
        name.push_back(static_cast<uint8_t>(c));
        name.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (_msfidFieldPut(msfidAppTapeId, 2, id, &p, &room, &total) != 0 ||
        _msfidFieldPut(0xC00D03, static_cast<uint32_t>(name.size()), name.data(), &p, &room, &total) != 0) {
        khMessageAdd(u"Error: An internal error was detected while trying to\nformat the data to be written to tape. "
                     u"Inform Korrind Systems\nTechnical Support of the problem.\n\n");
        return khlibLabelFailed;
    }
    NWSMSD_HEADER_BUFFER header{static_cast<uint32_t>(buffer.size()), total, 0, buffer.data()};
    uint32_t status = 0;
    if (s.api.MediaLabel(s.connection, s.currentTape->handle, &header, &status) == 0) {
        s.currentTape->labelName = u"Test Tape";
        s.currentTape->systemName = s.hostName;
        khlibTapeInfoUpdate();
        return 0;
    }
    // While probe is set, testOne is trying a tape that should be write-protected. Failure is then
    // the wanted result, so no error text goes into the log.
    if (s.probe) return khlibLabelFailed;
    return error(u"Error: An attempt to create a new tape failed.\n\n",
                 u"Recommendation: Check that the tape's write-protect tab is not set, that the\nSCSI bus is "
                 u"terminated, and that the media type suits the drive.\n\n",
                 khlibLabelFailed);
}

// Moves to the end of the recorded data and asks the drive where that is. The position becomes the
// number of the next block written, so fillBlocks and blocksRead agree only if this runs before
// each session.
int sessionStart(int n) {
    auto& s = S();
    NWSMSD_MEDIA_POSITION p{};
    uint32_t status = 0;
    if (s.api.MediaPosition(s.connection, s.currentTape->handle, &p, smsPositionEndOfData, &status) != 0)
        return error(u"Error: An attempt to seek to the end of media failed.\n\n",
                     u"Recommendation: Check the drive and the tape; see the event log for\nerrors of the device.\n\n",
                     khlibSeekEndFailed);
    const char16_t* directBlocks =
        u"Recommendation: The tape drive must support direct block addressing\nto be used with Quillbank.\n\n";
    if (s.api.MediaPosition(s.connection, s.currentTape->handle, &p, smsPositionRead, &status) != 0)
        return error(u"Error: An attempt to get the current tape position failed.\n\n", directBlocks,
                     khlibPositionFailed);
    // The label has already been written, so a position of zero cannot be the end of the data;
    // block numbers based on it would be useless for seeking back.
    if (p.sectorOrMark == 0)
        return error(u"Error: An attempt to get the current tape position failed.\n\n", directBlocks,
                     khlibPositionZero);
    s.progress = 0;
    s.blockPosition = p.sectorOrMark;
    std::lock_guard lock(s.lock);
    if (s.cancel) return khlibCancelled;
    // Only the four numbered sessions have a start to remember and a write phase of their own. For
    // the fifth, which fills the tape, sessionsWrite sets the phase itself.
    if (n >= 1 && n <= 4) {
        s.phase = khlibPhaseWrite1 + n - 1;
        s.sessionFirst[n] = p.sectorOrMark;
    }
    return 0;
}

// Passes a block size of 1 because the byte count does not depend on it, while a zero would make
// khlibReadPlanGet return an empty plan.
uint64_t sessionBytes() { return khlibReadPlanGet(S().params.megabytes, 1).sessionBytes; }

int writeFailed(int code) {
    return error(u"Error: An attempt to write to tape failed.\n\n",
                 u"Recommendation: Check the SCSI termination and the media type, and see\nthe event log for errors of "
                 u"the device.\n\n",
                 code);
}

// A nonzero mark writes that many marks and no data, so both sizes are zero; with mark 0 the whole
// buffer is written. The device's result is returned unchanged, since the caller must tell the end
// of the medium from a failure.
uint32_t writeBuffer(std::vector<uint8_t>& buffer, uint32_t mark) {
    auto& s = S();
    NWSMSD_CONTROL_BLOCK c{};
    c.transferBuffer = buffer.data();
    c.transferBufferSizeAllocated = mark ? 0 : kBuffer;
    c.transferBufferSizeData = c.transferBufferSizeAllocated;
    c.handle = s.currentTape->handle;
    return s.api.WriteRawData(s.connection, mark, &c);
}

int sessionsWrite() {
    auto& s = S();
    const uint64_t bytes = sessionBytes();
    const uint32_t bs = blockSize();
    std::vector<uint8_t> buffer(kBuffer);
    for (int n = 1; n <= 4 && !cancelled(); ++n) {
        if (int rc = sessionStart(n)) return rc;
        const auto start = Clock::now();
        // A cancel ends this loop, but the mark is still written and the function can return 0.
        // The next step, sessionsRead or sessionStart(5), finds the flag and returns
        // khlibCancelled.
        for (uint64_t done = 0; done < bytes && !cancelled(); done += kBuffer) {
            fillBlocks(buffer.data(), kBuffer, s.blockPosition, s.randMod);
            if (writeBuffer(buffer, 0) != 0) return writeFailed(khlibWriteFailed);
            s.blockPosition += kBuffer / bs;
            // Uses the bytes done before this buffer, so with 400 buffers the last value shown is
            // 99.
            s.progress = static_cast<int>(done * 100 / bytes);
        }
        // The mark closes the session; it is what later stops a kReadAll read of it.
        if (writeBuffer(buffer, 1) != 0) return writeFailed(khlibMarkFailed);
        s.writeSeconds += secondsSince(start);
    }
    if (!(s.params.flags & khlibFlagToEnd)) return 0;
    if (int rc = sessionStart(5)) return rc;
    {
        std::lock_guard lock(s.lock);
        if (s.cancel) return khlibCancelled;
        s.phase = khlibPhaseToEnd;
        s.progress = -1;
    }
    const auto start = Clock::now();
    while (!cancelled()) {
        fillBlocks(buffer.data(), kBuffer, s.blockPosition, s.randMod);
        const uint32_t rc = writeBuffer(buffer, 0);
        // Reaching the end of the medium is the goal here and not an error. The refused buffer is
        // not added to blockPosition, which therefore stays just behind the last full buffer
        // accepted.
        if (rc == smsResultEndOfMedium) {
            khMessageAdd(u"The tape library testing reached EOM after writing %lu MB to tape.\n",
                         static_cast<uint32_t>(uint64_t(s.blockPosition) * bs / 1048576));
            // Values above 100 are no percentage but 101 plus the kilobytes up to this position:
            // 2048 blocks of 65536 bytes give 131072 + 101 = 131173. The cap keeps the result
            // within an int.
            s.progress = static_cast<int>(std::min<uint64_t>(101 + uint64_t(s.blockPosition) * bs / 1024, INT32_MAX));
            break;
        }
        if (rc != 0) return writeFailed(khlibToEndFailed);
        s.blockPosition += kBuffer / bs;
    }
    s.writeSeconds += secondsSince(start);
    return 0;
}

int readFailed(int code) {
    return error(u"Error: An attempt to read from tape failed.\n\n",
                 u"Recommendation: Clean the drive's heads, check the SCSI termination and\nthe media type, and see "
                 u"the event log for errors of the device.\n\n",
                 code);
}

// Reads `count` blocks (kReadAll: up to the next mark or the end) from
// `first` and checks their numbers.
int blocksRead(uint32_t first, uint64_t count) {
    auto& s = S();
    const uint32_t bs = blockSize();
    NWSMSD_MEDIA_POSITION p{first, 0};
    uint32_t status = 0;
    if (s.api.MediaPosition(s.connection, s.currentTape->handle, &p, smsPositionSeek, &status) != 0)
        return error(u"Error: An attempt to seek to a specific tape position failed.\n\n",
                     u"Recommendation: The tape drive must support direct block addressing\nto be used with "
                     u"Quillbank.\n\n",
                     khlibSeekFailed);
    const auto start = Clock::now();
    std::vector<uint8_t> buffer(kBuffer);
    uint64_t got = 0;
    uint32_t expected = first;
    int result = 0;
    // A cancel leaves the loop with result 0; the caller's next readPhase or stepStart turns it
    // into khlibCancelled.
    while ((count == kReadAll || got < count) && !cancelled()) {
        NWSMSD_CONTROL_BLOCK c{};
        c.transferBuffer = buffer.data();
        c.transferBufferSizeAllocated = kBuffer;
        c.handle = s.currentTape->handle;
        const uint32_t rc = s.api.ReadRawData(s.connection, &c);
        // Only whole blocks count, and the cap keeps a wrong size from the device from leading
        // past the buffer.
        uint64_t n = std::min<uint64_t>(c.transferBufferSizeData, kBuffer) / bs;
        // A read may bring more than was asked for. For 80 blocks of 1024 bytes, the first read
        // gives 64 and only 16 of the second are checked.
        if (count != kReadAll) n = std::min(n, count - got);
        // The blocks are checked before the result code is looked at, because a read that ends at
        // a mark can still have delivered data.
        for (uint64_t b = 0; b < n; ++b, ++expected) {
            const uint8_t* block = buffer.data() + b * bs;
            // The first word shows that this is the right block, the last word that it is there up
            // to its end.
            if (msfidGetLe(block, 4) != expected || msfidGetLe(block + bs - 4, 4) != expected) {
                s.readSeconds += secondsSince(start);
                return readFailed(khlibMismatch);
            }
        }
        got += n;
        s.phaseCount += n;
        s.blocksRead += n;
        if (s.phaseTarget) s.progress = static_cast<int>(std::min<uint64_t>(s.phaseCount * 100 / s.phaseTarget, 100));
        if (rc == 0) continue;
        const bool ends = std::find(std::begin(kReadEnds), std::end(kReadEnds), rc) != std::end(kReadEnds);
        // An end code is accepted for a kReadAll read or once the full count has arrived. Any
        // other code is an error, and so is an end that comes too early.
        if (!ends || (count != kReadAll && got < count)) result = readFailed(khlibReadFailed);
        break;
    }
    s.readSeconds += secondsSince(start);
    return result;
}

// Starts a measured read phase, or returns false if the run was cancelled. The count and the
// target belong to the phase, not to one blocksRead call, so several reads can share one
// percentage.
bool readPhase(int phase, uint64_t target) {
    auto& s = S();
    std::lock_guard lock(s.lock);
    if (s.cancel) return false;
    s.phase = phase;
    s.progress = 0;
    s.phaseCount = 0;
    s.phaseTarget = target;
    return true;
}

int sessionsRead(bool full) {
    auto& s = S();
    const uint32_t bs = blockSize();
    const khlibReadPlan plan = khlibReadPlanGet(s.params.megabytes, bs);
    const uint64_t f = plan.f, g = plan.g, h = plan.h, perSession = plan.perSession;
    // The short form, used after the tape has been to its slot and back, reads only the third
    // session, at the start that sessionsWrite remembered.
    if (!full) {
        if (!readPhase(khlibPhaseRead1 + 2, perSession)) return khlibCancelled;
        return blocksRead(s.sessionFirst[3], kReadAll);
    }
    for (int n = 1; n <= 4; ++n) {
        if (!readPhase(khlibPhaseRead1 + n - 1, perSession)) return khlibCancelled;
        if (int rc = blocksRead(s.sessionFirst[n], kReadAll)) return rc;
    }
    const bool toEnd = s.params.flags & khlibFlagToEnd;
    // The number of blocks in one mebibyte, 16 for 65536-byte units.
    const uint64_t lastMb = 1048576 / bs;
    if (!readPhase(khlibPhaseRandom, 4 * h + (toEnd ? lastMb : 0))) return khlibCancelled;
    // Two places each in sessions 2 and 4, so each read follows a long seek. With the default size
    // and 65536-byte units, a session that starts at 10 is read from 90 and from 250, 80 blocks
    // each time.
    const uint64_t starts[] = {s.sessionFirst[2] + f, s.sessionFirst[2] + g, s.sessionFirst[4] + f,
                               s.sessionFirst[4] + g};
    for (uint64_t at : starts)
        if (int rc = blocksRead(static_cast<uint32_t>(at), h)) return rc;
    if (toEnd) {
        // blockPosition still stands where the run to the end of the tape stopped, so this reads
        // the last mebibyte before it, or from 0 if there is less.
        const uint64_t from = s.blockPosition > lastMb ? s.blockPosition - lastMb : 0;
        return blocksRead(static_cast<uint32_t>(from), kReadAll);
    }
    return 0;
}

// checkCancel is false for the clean-up in testOne: with the cancel flag set, stepStart would
// refuse and the tape would stay in the drive.
int tapeUnload(bool checkCancel = true) {
    if (checkCancel) {
        if (int rc = stepStart(khlibPhaseUnloading)) return rc;
    } else {
        S().phase = khlibPhaseUnloading;
        S().progress = -1;
    }
    auto& s = S();
    NWSMSD_MEDIA_POSITION p{};
    uint32_t status = 0;
    const NWSMSD_OBJECT_LOCATION slot{s.currentLibrary->info.objectInfo.uniqueID, smsObjectChanger, smsObjectMedium,
                                      s.currentTape->info.objectInfo.location.elementNumber};
    bool ok = s.api.MediaPosition(s.connection, s.currentTape->handle, &p, smsPositionRewind, &status) == 0;
    // The call stands before "&& ok", so dismount and move are tried even when an earlier step
    // failed.
    ok = s.api.MediaDismount(s.connection, s.currentTape->handle, &status) == 0 && ok;
    ok = s.api.MoveObject(s.connection, s.currentTape->handle, 2, &slot, &status) == 0 && ok;
    // Cleared on failure too, so testOne does not try to unload the same tape a second time.
    s.loaded = false;
    if (ok) return 0;
    return error(u"Error: An attempt to unload a tape from a drive failed.\n\n",
                 u"Recommendation: Check the library for obstructions and see the event log\nfor errors of the "
                 u"device.\n\n",
                 khlibUnloadFailed);
}

int tapeErase() {
    if (int rc = stepStart(khlibPhaseErasing)) return rc;
    auto& s = S();
    uint32_t status = 0;
    // The short erase wins if both flags are set.
    const uint32_t mode = (s.params.flags & khlibFlagEraseShort) ? smsEraseShort : smsEraseLong;
    if (s.api.MediaDelete(s.connection, s.currentTape->handle, mode, &status) == 0) return 0;
    return error(u"Error: An attempt to erase a tape failed.\n\n",
                 u"Recommendation: The drive may support only one of the two erase types;\ntry the test with the "
                 u"other one.\n\n",
                 khlibEraseFailed);
}

int userWait(int phase, const std::u16string& label, const std::u16string& system) {
    auto& s = S();
    {
        std::lock_guard lock(s.lock);
        if (s.cancel) return khlibCancelled;
        // Cleared under the same lock that shows the question's phase, so an answer left from an
        // earlier question cannot be taken for this one.
        s.answered = false;
        s.phase = phase;
        s.progress = -1;
    }
    int answer = 0;
    for (;;) {
        // The sleep comes before the lock is taken, and the lock is released on each pass;
        // otherwise khlibUserChoiceSet could not deliver the answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(s.lock);
        if (!s.answered) continue;
        answer = s.answer;
        if (answer == 2) s.cancel = true;
        break;
    }
    if (answer == 2) return khlibCancelled;
    if (answer != 0) {
        if (phase == khlibPhaseAskOverwrite)
            khMessageAdd(u"Confirmation of overwrite of tape %s created on system %s\n", label, system);
        return 0;
    }
    if (phase == khlibPhaseAskOverwrite)
        khMessageAdd(u"Overwrite of tape %s created on system %s was denied\n", label, system);
    // An answer of 0. For the overwrite question this code makes testAll go on to the next tape of
    // the library.
    return khlibNotUsable;
}

// Runs the whole test on the current library, drive and tape. Each step runs only while rc is 0,
// so the first failure skips the rest and its code is the one returned.
int testOne() {
    auto& s = S();
    const uint32_t flags = s.params.flags;
    const bool protect = flags & khlibFlagWriteProtect;
    khMessageAdd(u"Library: %s\n", s.currentLibrary->displayName);
    khMessageAdd(u"Device: %s\n", s.currentDrive->displayName);
    khMessageAdd(u"Slot: %s\n\n", s.currentTape->slotText);
    int rc = tapeLoad();
    if (!rc) {
        // A tape with data but no label is asked about as well: it is
        // somebody's data.
        if (!s.currentTape->labelName.empty())
            rc = userWait(khlibPhaseAskOverwrite, s.currentTape->labelName, s.currentTape->systemName);
        else if (dataEnd() > 0)
            rc = userWait(khlibPhaseAskOverwrite, u"(no label)", u"");
    }
    if (!rc) rc = tapeCreate();
    if (!rc) rc = sessionsWrite();
    if (!rc) rc = sessionsRead(true);
    if (!rc) rc = tapeUnload();
    // Asked after the unload, when the tape is out of the drive and its protection can be changed.
    if (!rc && protect) rc = userWait(khlibPhaseAskProtect, u"", u"");
    if (!rc) rc = tapeLoad();
    if (!rc) rc = sessionsRead(false);
    if (!rc && protect) {
        s.probe = true;
        // Here success is the failure: the label must be refused. A cancel also makes tapeCreate
        // return nonzero, but the unload that follows checks the flag and ends the run.
        if (tapeCreate() == 0) {
            khMessageAdd(u"Error: A tape that was supposed to be write protected\nwas written to without receiving an "
                         u"error.\n\n");
            khMessageAdd(u"Recommendation: Check the tape's write-protect tab and the device;\nthe device may ignore "
                         u"the write protection of its tapes.\n\n");
            rc = khlibProtectNotEffective;
        }
        s.probe = false;
    }
    const bool erase = flags & (khlibFlagEraseShort | khlibFlagEraseLong);
    // The tape stays in the drive only if it is to be erased and was not protected. After a
    // protection test it must come out first, so that the user can unprotect it.
    if (!rc && (!erase || protect)) rc = tapeUnload();
    if (!rc && protect) rc = userWait(khlibPhaseAskUnprotect, u"", u"");
    if (!rc && erase) {
        if (!s.loaded) rc = tapeLoad();
        if (!rc) rc = tapeErase();
        if (!rc) rc = tapeUnload();
    }
    // Puts the tape back after a failure, a refusal or a cancel. The result of this unload is
    // dropped so that the first error stays the one reported.
    if (rc && s.loaded) tapeUnload(false);
    return rc;
}

int testAll() {
    auto& s = S();
    int rc = 0;
    khlibLibraryNode* library = khlibLibraryScan(nullptr);
    if (!library) {
        noTapesLeft();
        return khlibNotUsable;
    }
    for (; library; library = library->next) {
        s.currentLibrary = library;
        s.currentDrive = khlibDeviceScan(library, nullptr);
        khlibTapeNode* tape = khlibTapeScan(library, nullptr);
        // A library without a drive is treated like one without tapes.
        if (!s.currentDrive) tape = nullptr;
        for (;;) {
            if (!tape) {
                noTapesLeft();
                return khlibNotUsable;
            }
            s.currentTape = tape;
            rc = testOne();
            // Only khlibNotUsable moves on to the next tape of the same library; any other result
            // finishes this library. Running out of tapes ends the whole run.
            if (rc != khlibNotUsable) break;
            tape = tape->next;
        }
    }
    return rc;
}

void testThread() {
    pthread_setname_np(pthread_self(), "khlib test");
    auto& s = S();
    {
        std::lock_guard lock(s.lock);
        // Releases khlibTestRun, which waits for this flag before it returns.
        s.started = true;
        s.blockPosition = 0;
        s.readSeconds = s.writeSeconds = s.blocksRead = 0;
    }
    khMessageAdd(u"\n\n");
    khMessageAdd(s.params.advanced ? u"Executing advanced tests on the tape library\n"
                                   : u"Executing comprehensive tests on the tape library\n");
    int rc = 0;
    if (s.params.advanced) {
        khlibLibraryNode* library = nullptr;
        khlibDriveNode* drive = nullptr;
        khlibTapeNode* tape = nullptr;
        rc = khlibLibraryFind(s.params.library, &library);
        // Drive and tape are looked up within the library just found, so the order matters and
        // each lookup needs the one before it to succeed.
        if (!rc) rc = khlibDriveFind(s.params.drive, library, &drive);
        if (!rc) rc = khlibTapeFind(s.params.slot, library, &tape);
        if (rc) {
            khMessageAdd(u"Error: An internal error was deleted while trying to set\nthe parameters for the testing.  "
                         u"Contact Korrind Systems\nTechnical Support to address the problem.\n\n");
        } else {
            s.currentLibrary = library;
            s.currentDrive = drive;
            s.currentTape = tape;
            rc = testOne();
        }
    } else {
        rc = testAll();
    }
    const uint64_t bs = blockSize();
    // 64-bit products: a long run's bytes pass 4 GiB.
    if (s.writeSeconds && s.blockPosition)
        khMessageAdd(u"The write transfer rate was %lu KB/s \n",
                     static_cast<uint32_t>(uint64_t(s.blockPosition) * bs / 1024 / s.writeSeconds));
    if (s.readSeconds && s.blocksRead)
        khMessageAdd(u"The read transfer rate was %lu KB/s \n",
                     static_cast<uint32_t>(s.blocksRead * bs / 1024 / s.readSeconds));
    int final = khlibPhaseFailed;
    // The result is tested before the cancel flag, so a cancel that arrives after the last step
    // has succeeded still counts as passed.
    if (rc == 0) {
        final = khlibPhasePassed;
        khMessageAdd(u"The tape library passed all tests.\n\n");
    } else if (cancelled()) {
        final = khlibPhaseCancelled;
        khMessageAdd(u"The tape library tests were canceled.  See above for details.\n\n");
    } else {
        khMessageAdd(u"The tape library tests failed.  See above for details.\n\n");
    }
    // The final phase appears together with the log and the end of the
    // run, so that a caller who sees it may read the log and start again.
    std::lock_guard lock(s.lock);
    khMessagesPrint(s.log ? s.log : stdout);
    khMessagesFree();
    // Only a log file is closed; without one the messages went to stdout, which stays open.
    if (s.log) std::fclose(s.log);
    s.log = nullptr;
    s.running = false;
    s.progress = -1;
    s.phase = final;
}

}  // namespace

// Splits the test size into four sessions and picks the places for the random reads, at one fifth
// and three fifths of a session. By default, with 65536-byte blocks: perSession 400, f 80, g 240,
// h 80. A block size of 0 returns the plan as constructed.
khlibReadPlan khlibReadPlanGet(uint32_t megabytes, uint32_t blockSize) {
    khlibReadPlan p;
    if (!blockSize) return p;
    p.sessionBytes = megabytes ? uint64_t(megabytes) * 1048576 / 4 : kDefaultSession;
    const uint64_t fifth = megabytes ? p.sessionBytes / 5 : kDefaultFifth;
    p.perSession = p.sessionBytes / blockSize;
    p.f = fifth / blockSize;
    p.g = 3 * fifth / blockSize;
    p.h = p.f;
    // With few large blocks a fifth rounds down to nothing. One megabyte in 65536-byte blocks
    // gives 4 blocks a session and a fifth of 52428 bytes, so f is 0; the reads then take one
    // block each, at 0 and 3.
    if (p.f == 0) {
        p.g = 3;
        p.h = 1;
    }
    return p;
}

extern "C" {

// Any of the pointers may be null if the value is not wanted. The kilobytes come from the block
// position and are 0 while no drive is chosen.
int khlibTestStatusGet(int* phase, int* progress, uint32_t* kilobytes) {
    auto& s = S();
    std::lock_guard lock(s.lock);
    if (phase) *phase = s.phase;
    if (progress) *progress = s.progress;
    const uint32_t bs = blockSize();
    if (kilobytes) *kilobytes = bs ? static_cast<uint32_t>(uint64_t(s.blockPosition) * (bs / 1024)) : 0;
    return 0;
}

void khlibUserChoiceSet(int answer) {
    auto& s = S();
    std::lock_guard lock(s.lock);
    s.answer = answer;
    s.answered = true;
    // 2 cancels at once, whether or not a question is waiting; userWait takes 0 as no and other
    // values as yes.
    if (answer == 2) {
        khMessageAdd(u"The tape library testing has been canceled.\n");
        s.cancel = true;
    }
}

int khlibTestRun(const khlibTestParams* params, const char16_t* logFile) {
    auto& s = S();
    {
        std::lock_guard lock(s.lock);
        // The check and the claim of running happen under one lock, so of two callers at the same
        // time only one starts a run.
        if (s.running) return khlibAlreadyRunning;
        s.started = s.cancel = false;
        s.running = true;
        // Set before the thread exists, so that a status call made right away does not see the
        // final phase of the run before.
        s.phase = khlibPhaseLoading;
        // Copied into the state because the detached thread may outlive the caller's structure;
        // null selects the defaults.
        s.params = params ? *params : khlibTestParams{};
        // The log is kept open for appending and written at the end; the
        // process's standard output is left alone.
        s.log = logFile && *logFile ? std::fopen(kr::toOs(logFile).c_str(), "a+") : nullptr;
    }
    try {
        std::thread(testThread).detach();
    } catch (const std::system_error&) {
        // No thread will do the closing work, so it is done here: running is cleared so that a
        // later call can start, and the messages are printed and freed.
        std::lock_guard lock(s.lock);
        s.running = false;
        s.phase = khlibPhaseFailed;
        khMessageAdd(u"\n\n");
        khMessageAdd(s.params.advanced ? u"Executing advanced tests on the tape library\n"
                                       : u"Executing comprehensive tests on the tape library\n");
        khMessageAdd(u"Error: An internal error was deleted while trying to start\nthe thread for testing.  Contact "
                     u"Korrind Systems\nTechnical Support to address the problem.\n\n");
        khMessageAdd(u"The tape library tests failed.  See above for details.\n\n");
        khMessagesPrint(s.log ? s.log : stdout);
        khMessagesFree();
        if (s.log) std::fclose(s.log);
        s.log = nullptr;
        return khlibThreadNotStarted;
    }
    for (;;) {
        {
            std::lock_guard lock(s.lock);
            // 0 means that the thread has begun, not that the test passed; the outcome shows in
            // the phase from khlibTestStatusGet.
            if (s.started) return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // extern "C"
