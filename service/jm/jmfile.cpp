// The journal file format: names, placement, encoding, the checking
// reader and the entry writer.
#include "service/jm/jmfile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/text/krfmt.h"

using kr::le::get16;
using kr::le::get32;
using kr::le::get64;
using kr::le::put16;
using kr::le::put32;
using kr::le::put64;

namespace {

// An empty root stays empty, so the names built from it come out relative, and a root that already
// ends in a backslash doesn't get a second one.
std::u16string withBackslash(std::u16string_view root) {
    std::u16string out(root);
    if (!out.empty() && out.back() != u'\\') out += u'\\';
    return out;
}

// `characters` UTF-16 units at p (unaligned), without a final terminator.
std::u16string textAt(const uint8_t* p, uint32_t bytes) {
    // The length is in bytes. An odd last byte is ignored, and one closing null is dropped; nulls
    // further inside stay in the text.
    std::u16string out;
    for (uint32_t i = 0; i + 1 < bytes; i += 2) out += static_cast<char16_t>(get16(p + i));
    if (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

// Low byte first, so textAt reads it back on any host. The two zero bytes are the terminator,
// which is why callers store a length of 2 * size + 2.
void textPut(std::string& out, std::u16string_view text) {
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    out.append(2, '\0');
}

void u32Put(std::string& out, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
}
// The low word goes first, which gives the same eight bytes as one little-endian 64-bit store.
void u64Put(std::string& out, uint64_t v) {
    u32Put(out, static_cast<uint32_t>(v));
    u32Put(out, static_cast<uint32_t>(v >> 32));
}

// A region [offset, offset + length) inside `size` bytes (a zero length
// is always inside).
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return length == 0 || offset + length <= size; }

// Checks the lengths inside a type 4 entry against n, the bytes after entry offset 64. The first
// test must come first: it guarantees that the major function at 32 and the parameters at 48 to 63
// can be read.
bool dynamicCheck(const jmEntryView& e) {
    if (e.Size < jmDynamicDataOffset) return false;
    const uint8_t* d = e.Bytes + jmDynamicDataOffset;
    const uint32_t n = e.Size - jmDynamicDataOffset;
    const uint8_t major = e.Bytes[32];
    auto param = [&](int i) { return get32(e.Bytes + 48 + 4 * i); };
    switch (major) {
    case jmMajorCreate: {
        if (n < jmCreateDescriptionSize) return false;
        // These are the length fields of the security, QoS, EA and name parts; each one's offset
        // follows 4 bytes later. Offsets count from the description's start, so they are held
        // against n and not the entry's Size.
        for (uint32_t at : {20u, 28u, 36u, 44u})
            if (!inside(get32(d + at + 4), get32(d + at), n)) return false;
        // A create must carry a name of at least one UTF-16 unit, so a lone terminator passes and
        // a zero length is refused.
        const uint32_t nameLength = get32(d + 44);
        return nameLength >= 2 && nameLength % 2 == 0;
    }
    case jmMajorWrite:
    case jmMajorSetInformation: return param(0) <= n;
    case jmMajorFsControl: return param(1) <= n;
    // Two lengths share the data here, and the second must be even, as UTF-16 text is. The sum is
    // taken in 64 bits because two large 32-bit values could wrap and seem to fit.
    case jmMajorCloseTimes: return uint64_t{param(0)} + param(1) <= n && param(1) % 2 == 0;
    default: return true;
    }
}

}  // namespace

// --- Names ------------------------------------------------------------------

std::u16string jmOutboundFileName(std::u16string_view journalRoot, uint32_t number) {
    // The number isn't padded: 26 gives Outbound\Journal1a.
    return withBackslash(journalRoot) + kr::format(u"Outbound\\Journal%x", number);
}

// Each word is padded to eight digits, so two different identities can't run together into the
// same file name.
std::u16string jmInboundFileName(std::u16string_view journalRoot, const __jmJournalID& id) {
    const auto& r = id.Task.U.Replication;
    return withBackslash(journalRoot) + kr::format(u"Inbound\\%08x%08x%08x%08x%08x%08x", id.Task.TaskType,
                                                   r.ServerID, r.ServerTimeStamp, r.JobID, r.InstanceInfo,
                                                   id.JournalNumber);
}

// --- Placement -----------------------------------------------------------------

jmPlacement jmEntryPlace(uint32_t writePosition, uint32_t size, bool blocks) {
    // The fit is tested with the rounded size, since the padding belongs to the entry's space. For
    // example, 300 bytes at position 8000 reserve 304, but only 192 are left in the block: the
    // skip entry covers 8000 to 8191, the entry goes to 8192 and Next is 8496.
    const uint32_t reserved = jmRound8(size);
    if (blocks) {
        // At an exact block boundary this gives 8192, not 0. As positions are multiples of 8, the
        // rest is at least 8 bytes, just enough for the Size and Type of a skip entry.
        const uint32_t rest = jmBlockSize - writePosition % jmBlockSize;
        if (reserved > rest) return {writePosition, rest, writePosition + rest, writePosition + rest + reserved};
    }
    return {writePosition, 0, writePosition, writePosition + reserved};
}

// At 8152 the trailer's 40 bytes end exactly on the boundary and nothing is needed. At 8160 the
// result is 32, at 8184 it is 8.
uint32_t jmCloseSkipGet(uint32_t writePosition) {
    const uint32_t r = writePosition % jmBlockSize;
    return r > jmBlockSize - jmTrailerEntrySize ? jmBlockSize - r : 0;
}

// --- Encoding ---------------------------------------------------------------------

void jmEntryHeaderPut(uint8_t* at, uint32_t size, uint32_t type) {
    put32(at, size);
    put32(at + 4, type);
    put64(at + 8, 0);
}

// Fields go to fixed offsets one by one, so the struct's padding in memory never matters. Clearing
// the entry first leaves zeros behind a short file name.
void jmJournalHeaderEncode(const jmJournalHeader& h, uint8_t entry[jmHeaderEntrySize]) {
    std::memset(entry, 0, jmHeaderEntrySize);
    jmEntryHeaderPut(entry, jmHeaderEntrySize, jmEntryTypeHeader);
    put32(entry + 16, h.Version);
    put32(entry + 20, h.OSVersion);
    put32(entry + 24, h.MagicNumber);
    // A name that fills all 260 characters is stored without a terminator; it ends at offset 548,
    // where the next field begins.
    for (uint32_t i = 0; i < jmFileNameCharacters && h.FileName[i]; ++i) put16(entry + 28 + 2 * i, h.FileName[i]);
    put32(entry + 548, h.CreateDateTime);
    put64(entry + 552, h.StartTime);
    put32(entry + 560, h.OpenFileTableEntries);
    put32(entry + jmWritePositionOffset, h.WritePosition);
}

// The clearing also zeroes the reserved bytes 25 to 31, which are not written below.
void jmJournalTrailerEncode(const jmJournalTrailer& t, uint8_t entry[jmTrailerEntrySize]) {
    std::memset(entry, 0, jmTrailerEntrySize);
    jmEntryHeaderPut(entry, jmTrailerEntrySize, jmEntryTypeTrailer);
    put32(entry + 16, t.Signature);
    put32(entry + 20, t.MagicNumber);
    entry[24] = t.LastJournal;
    put64(entry + 32, t.StopTime);
}

// The field order here must match the offsets jmOFTEntryGet reads, less the 16-byte header.
// FileNameLength in the record is ignored; the length comes from the name.
std::string jmOFTEntryData(const KR_JNL_OFT_ENTRY& r, std::u16string_view name) {
    std::string out;
    u64Put(out, r.FOFTTime);
    u32Put(out, r.FileID);
    u32Put(out, r.RefCount);
    u32Put(out, r.OpenWriteCount);
    out += static_cast<char>(r.DeletePending);
    out += static_cast<char>(r.IsDirectory);
    out += static_cast<char>(r.DeleteOnClose);
    out += '\0';
    // For the name "ab" this stores 6, and the entry comes to 44 + 6 + 4 = 54 bytes.
    u32Put(out, static_cast<uint32_t>(2 * name.size() + 2));
    textPut(out, name);
    out.append(4, '\0');  // an entry is 50 bytes plus the name's characters
    return out;
}

// The fixed part is 48 bytes, so the operation data lands at entry offset 64. Parameters are
// copied as given: the caller must set those that dynamicCheck compares with the length of the
// operation data.
std::string jmDynamicEntryData(const KR_JNL_DATA_AREA& a, std::string_view operationData) {
    std::string out;
    u32Put(out, a.FileID);
    // Fills entry offset 20, so that Time starts at 24, where jmDynamicEntryGet reads it.
    u32Put(out, 0);
    u64Put(out, a.Time);
    out += static_cast<char>(a.MajorFunction);
    out += static_cast<char>(a.MinorFunction);
    out.append(2, '\0');
    u32Put(out, a.Debug[0]);
    u32Put(out, a.Debug[1]);
    u32Put(out, a.ContextArg);
    for (uint32_t p : a.Parameters) u32Put(out, p);
    out += operationData;
    return out;
}

// Lengths and offsets in the description passed in are ignored and worked out from the parts. With
// 20 bytes of security, no QoS or EA and the name "ab", SecOffset is 56, the QoS and EA offsets
// are 0, NameOffset is 76 and NameLength 6.
std::string jmCreateData(const KR_CREATE_DATA_DESCRIPTION& d, std::string_view security, std::string_view qos,
                         std::string_view ea, std::u16string_view name) {
    std::string parts;
    uint32_t at = jmCreateDescriptionSize;
    auto part = [&](std::string_view bytes, uint32_t& length, uint32_t& offset) {
        length = static_cast<uint32_t>(bytes.size());
        // The offset must be taken before the bytes are appended, while the size of parts still
        // marks where this part begins. An empty part gets offset 0.
        offset = bytes.empty() ? 0 : at + static_cast<uint32_t>(parts.size());
        parts += bytes;
    };
    KR_CREATE_DATA_DESCRIPTION out = d;
    part(security, out.SecLength, out.SecOffset);
    part(qos, out.QosLength, out.QosOffset);
    part(ea, out.EaLength, out.EaOffset);
    std::string nameBytes;
    textPut(nameBytes, name);
    part(nameBytes, out.NameLength, out.NameOffset);
    std::string bytes;
    u32Put(bytes, out.IgnoreCase);
    u32Put(bytes, 0);
    u64Put(bytes, static_cast<uint64_t>(out.AllocationSize));
    // The order fixes the offsets that dynamicCheck and jmCreateDataGet use, from DesiredAccess at
    // 16 to NameOffset at 48. The last zero brings the description to its full 56 bytes.
    for (uint32_t v : {out.DesiredAccess, out.SecLength, out.SecOffset, out.QosLength, out.QosOffset, out.EaLength,
                       out.EaOffset, out.NameLength, out.NameOffset, 0u})
        u32Put(bytes, v);
    return bytes + parts;
}

std::string jmTimeEntryData(uint64_t time) {
    std::string out;
    u64Put(out, time);
    return out;
}

// Time and length take 12 bytes after the header, which puts the name at entry offset 28, where
// jmRequestEntryGet looks for it.
std::string jmRequestEntryData(uint64_t time, std::u16string_view name) {
    std::string out;
    u64Put(out, time);
    u32Put(out, static_cast<uint32_t>(2 * name.size() + 2));
    textPut(out, name);
    out.append(4, '\0');  // 32 bytes plus the name with its terminator
    return out;
}

// --- Reading -----------------------------------------------------------------------

BOOLEAN jmEntryRecordCheck(const jmEntryView& e) {
    // Looks only at the entry's own Size and fields; whether Size fits the buffer is for
    // jmEntryReader::Next to settle beforehand.
    bool ok = true;
    switch (e.Type) {
    case jmEntryTypeSkip: ok = e.Size >= jmSkipEntryMinimum; break;
    case jmEntryTypeHeader: ok = e.Size == jmHeaderEntrySize; break;
    case jmEntryTypeTrailer: ok = e.Size == jmTrailerEntrySize; break;
    case jmEntryTypeDynamicOpenFileTable: {
        ok = e.Size >= jmOFTNameOffset;
        // The length is read only once the Size is known to cover it; otherwise 0 stands in and
        // the entry is refused by ok. A length of 0 is accepted as an empty name.
        const uint32_t n = ok ? get32(e.Bytes + 40) : 0;
        ok = ok && n % 2 == 0 && inside(jmOFTNameOffset, n, e.Size);
        break;
    }
    case jmEntryTypeNTDynamic: ok = dynamicCheck(e); break;
    case jmEntryTypeTransactionMarker:
    case jmEntryTypeSyncComplete: ok = e.Size >= 24; break;
    case jmEntryTypeReprotectRequest:
    case jmEntryTypeDeleteRequest: {
        ok = e.Size >= jmRequestNameOffset;
        const uint32_t n = ok ? get32(e.Bytes + 24) : 0;
        ok = ok && n % 2 == 0 && inside(jmRequestNameOffset, n, e.Size);
        break;
    }
    case jmEntryTypeNTSync: ok = e.Size >= jmEntryHeaderSize; break;
    default: ok = false;
    }
    return ok ? TRUE : FALSE;
}

// The bytes are not copied, so they must outlive the reader and every view it hands out. An end
// before the start is treated as an empty range, and Next then returns FALSE at once.
jmEntryReader::jmEntryReader(const uint8_t* bytes, uint64_t start, uint64_t end, std::u16string fileName)
    : bytes_(bytes), start_(start), end_(end < start ? start : end), position_(start), fileName_(std::move(fileName)) {}

void jmEntryReader::refuse(uint32_t type) const {
    gseaAttachNumber(KRgseaUINT32, type);
    gseaAttachText(KRgseaFileName, fileName_);
    THROW(jmErrorBadEntry);
}

// Skip entries are returned like the others, so callers must pass over them. The caller's view and
// the position change only after all checks, which is why a throw leaves both as they were.
BOOLEAN jmEntryReader::Next(jmEntryView& entry) {
    if (position_ >= end_) return FALSE;
    const uint64_t available = end_ - position_;
    // The buffer begins at file offset start_, not 0, so the position has to be made relative to
    // it.
    const uint8_t* p = bytes_ + (position_ - start_);
    // Size and Type can't both be read from fewer than 8 bytes, so there is no type to report and
    // 0 is given.
    if (available < jmSkipEntryMinimum) refuse(0);
    const uint32_t size = get32(p), type = get32(p + 4);
    // A skip entry may consist of Size and Type alone, when only 8 bytes of a block were left.
    const uint32_t least = type == jmEntryTypeSkip ? jmSkipEntryMinimum : jmEntryHeaderSize;
    // The lower limit on Size also refuses 0, which would otherwise keep the reader on the same
    // entry for ever.
    if (type < jmEntryTypeSkip || type > jmEntryTypeDeleteRequest || size < least || size > available) refuse(type);
    jmEntryView view{position_, type, size, p};
    if (!jmEntryRecordCheck(view)) refuse(type);
    // The version can be read here because the record check has already held a header entry to
    // exactly 568 bytes.
    if (type == jmEntryTypeHeader && get32(p + 16) != jmJournalVersion) {
        gseaAttachText(KRgseaFileName, fileName_);
        THROW(jmErrorVersion);
    }
    entry = view;
    // The rounding may carry the position past end_ when the last entry's padding lies outside the
    // range; the >= test at the top then ends the reading.
    position_ += jmRound8(size);
    return TRUE;
}

// FileName is copied at full length and has no terminator when all 260 characters are used, so
// don't treat it as a null-terminated string without a limit.
BOOLEAN jmJournalHeaderGet(const jmEntryView& e, jmJournalHeader& h) {
    if (e.Type != jmEntryTypeHeader || e.Size < jmHeaderEntrySize) return FALSE;
    h.Version = get32(e.Bytes + 16);
    h.OSVersion = get32(e.Bytes + 20);
    h.MagicNumber = get32(e.Bytes + 24);
    for (uint32_t i = 0; i < jmFileNameCharacters; ++i) h.FileName[i] = get16(e.Bytes + 28 + 2 * i);
    h.CreateDateTime = get32(e.Bytes + 548);
    h.StartTime = get64(e.Bytes + 552);
    h.OpenFileTableEntries = get32(e.Bytes + 560);
    h.WritePosition = get32(e.Bytes + jmWritePositionOffset);
    return TRUE;
}

BOOLEAN jmJournalTrailerGet(const jmEntryView& e, jmJournalTrailer& t) {
    if (e.Type != jmEntryTypeTrailer || e.Size < jmTrailerEntrySize) return FALSE;
    t = {};
    t.Signature = get32(e.Bytes + 16);
    t.MagicNumber = get32(e.Bytes + 20);
    t.LastJournal = e.Bytes[24];
    t.StopTime = get64(e.Bytes + 32);
    return TRUE;
}

// The record check runs again, so a view not obtained from Next is held to its Size too.
// FileNameLength counts the terminator, while the returned name leaves it out.
BOOLEAN jmOFTEntryGet(const jmEntryView& e, KR_JNL_OFT_ENTRY& r, std::u16string* name) {
    if (e.Type != jmEntryTypeDynamicOpenFileTable || !jmEntryRecordCheck(e)) return FALSE;
    r.FOFTTime = get64(e.Bytes + 16);
    r.FileID = get32(e.Bytes + 24);
    r.RefCount = get32(e.Bytes + 28);
    r.OpenWriteCount = get32(e.Bytes + 32);
    r.DeletePending = e.Bytes[36];
    r.IsDirectory = e.Bytes[37];
    r.DeleteOnClose = e.Bytes[38];
    r.FileNameLength = get32(e.Bytes + 40);
    if (name) *name = textAt(e.Bytes + jmOFTNameOffset, r.FileNameLength);
    return TRUE;
}

// The data pointer leads into the entry's own bytes and is valid only as long as they are. The
// length comes from Size and so leaves out the padding to a multiple of 8.
BOOLEAN jmDynamicEntryGet(const jmEntryView& e, KR_JNL_DATA_AREA& a, const uint8_t** data, uint32_t* dataLength) {
    if (e.Type != jmEntryTypeNTDynamic || !jmEntryRecordCheck(e)) return FALSE;
    a.FileID = get32(e.Bytes + 16);
    a.Time = get64(e.Bytes + 24);
    a.MajorFunction = e.Bytes[32];
    a.MinorFunction = e.Bytes[33];
    a.Debug[0] = get32(e.Bytes + 36);
    a.Debug[1] = get32(e.Bytes + 40);
    a.ContextArg = get32(e.Bytes + 44);
    for (int i = 0; i < 4; ++i) a.Parameters[i] = get32(e.Bytes + 48 + 4 * i);
    if (data) *data = e.Bytes + jmDynamicDataOffset;
    if (dataLength) *dataLength = e.Size - jmDynamicDataOffset;
    return TRUE;
}

// The fixed fields and the name need no further checks, as dynamicCheck has tested them for a
// create. The part offsets are handed on relative to the description: a SecOffset of 56 means
// entry offset 120.
BOOLEAN jmCreateDataGet(const jmEntryView& e, KR_CREATE_DATA_DESCRIPTION& d, std::u16string* name) {
    KR_JNL_DATA_AREA a;
    const uint8_t* p = nullptr;
    if (!jmDynamicEntryGet(e, a, &p, nullptr) || a.MajorFunction != jmMajorCreate) return FALSE;
    d.IgnoreCase = get32(p);
    d.AllocationSize = static_cast<int64_t>(get64(p + 8));
    d.DesiredAccess = get32(p + 16);
    d.SecLength = get32(p + 20);
    d.SecOffset = get32(p + 24);
    d.QosLength = get32(p + 28);
    d.QosOffset = get32(p + 32);
    d.EaLength = get32(p + 36);
    d.EaOffset = get32(p + 40);
    d.NameLength = get32(p + 44);
    d.NameOffset = get32(p + 48);
    if (name) *name = textAt(p + d.NameOffset, d.NameLength);
    return TRUE;
}

BOOLEAN jmTimeEntryGet(const jmEntryView& e, KR_JNL_TIME& r) {
    if ((e.Type != jmEntryTypeTransactionMarker && e.Type != jmEntryTypeSyncComplete) || e.Size < 24) return FALSE;
    r.Time = get64(e.Bytes + 16);
    return TRUE;
}

BOOLEAN jmRequestEntryGet(const jmEntryView& e, KR_JNL_REQUEST& r, std::u16string* name) {
    if ((e.Type != jmEntryTypeReprotectRequest && e.Type != jmEntryTypeDeleteRequest) || !jmEntryRecordCheck(e))
        return FALSE;
    r.RequestTime = get64(e.Bytes + 16);
    r.FileNameLength = get32(e.Bytes + 24);
    if (name) *name = textAt(e.Bytes + jmRequestNameOffset, r.FileNameLength);
    return TRUE;
}

// Text that starts with its terminator is found and empty. On FALSE neither output is touched; on
// TRUE, next can be passed back as the offset to read a string that follows.
BOOLEAN jmEntryTextGet(const jmEntryView& e, uint32_t offset, uint32_t end, std::u16string* text, uint32_t* next) {
    end = std::min(end, e.Size);
    if (offset % 2) return FALSE;
    std::u16string out;
    for (uint32_t at = offset; at + 1 < end; at += 2) {
        const char16_t c = static_cast<char16_t>(get16(e.Bytes + at));
        if (c == 0) {
            if (text) *text = std::move(out);
            if (next) *next = at + 2;
            return TRUE;
        }
        out += c;
    }
    return FALSE;
}

void jmEntryRefuse(const jmEntryView& e, std::u16string_view fileName) {
    gseaAttachNumber(KRgseaUINT32, e.Type);
    gseaAttachText(KRgseaFileName, fileName);
    THROW(jmErrorBadEntry);
}

// --- Writing -------------------------------------------------------------------------

void jmFileSink::Write(uint64_t offset, const void* bytes, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    // pwrite may take only part of the bytes, so the loop carries on from where it stopped. A call
    // interrupted by a signal is simply repeated.
    while (length) {
        ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A result of 0 sets no errno, so it is reported as a full disk.
            gseaAttachNumber(KRgseaNTError, n < 0 ? errno : ENOSPC);
            gseaAttachText(KRgseaFileName, fileName_);
            THROW(pifErrorWrite);
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint32_t>(n);
    }
}

// Overwrites the start of the sink, so it belongs before the first Append. Position 568 is a
// multiple of 8, as the first entry needs; a file name above 260 characters is cut.
void jmJournalHeaderWrite(jmJournalSink& sink, uint32_t magicNumber, std::u16string_view fileName,
                          uint32_t osVersion) {
    jmJournalHeader h{};
    h.Version = jmJournalVersion;
    h.OSVersion = osVersion;
    h.MagicNumber = magicNumber;
    std::copy_n(fileName.begin(), std::min<std::size_t>(fileName.size(), jmFileNameCharacters), h.FileName);
    h.CreateDateTime = static_cast<uint32_t>(pidtTimeGet(nullptr));
    pidt64BitTimeGet(&h.StartTime);
    h.WritePosition = jmHeaderEntrySize;
    uint8_t entry[jmHeaderEntrySize];
    jmJournalHeaderEncode(h, entry);
    sink.Write(0, entry, jmHeaderEntrySize);
}

// The length must be a multiple of 8 from 8 to 8192, as jmEntryPlace and jmCloseSkipGet give it.
// The whole gap is written, zeros after Size and Type.
void jmJournalWriter::skip(uint32_t offset, uint32_t length) {
    uint8_t block[jmBlockSize] = {};
    put32(block, length);
    put32(block + 4, jmEntryTypeSkip);
    sink_.Write(offset, block, length);
}

// Called after the entry's bytes are written, so the stored position never runs ahead of them. If
// the sink throws, position_ keeps its old value and the next Append uses the same place again.
void jmJournalWriter::positionStore(uint32_t next) {
    uint8_t bytes[4];
    put32(bytes, next);
    sink_.Write(jmWritePositionOffset, bytes, 4);
    position_ = next;
}

uint32_t jmJournalWriter::Append(uint32_t type, std::string_view data) {
    // Added in 64 bits, so huge data can't wrap to a small size and pass the limit.
    const uint64_t size = uint64_t{jmEntryHeaderSize} + data.size();
    if (size > jmEntryMaximum || (blocks_ && size > jmBlockSize)) {
        gseaAttachNumber(KRgseaBytes, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF)));
        THROW(jmErrorEntryTooLarge);
    }
    const jmPlacement at = jmEntryPlace(position_, static_cast<uint32_t>(size), blocks_);
    // The position isn't stored for the skip entry by itself; the store after the entry covers
    // both.
    if (at.SkipLength) skip(at.SkipOffset, at.SkipLength);
    // The zeroed buffer supplies the padding. Size in the header stays unrounded: an entry of 54
    // bytes says 54 but 56 are written.
    std::string bytes(jmRound8(static_cast<uint32_t>(size)), '\0');
    jmEntryHeaderPut(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(size), type);
    std::memcpy(bytes.data() + jmEntryHeaderSize, data.data(), data.size());
    sink_.Write(at.EntryOffset, bytes.data(), static_cast<uint32_t>(bytes.size()));
    positionStore(at.Next);
    return at.EntryOffset;
}

// The padding rule is applied whether or not the journal is written in blocks. From position 8160,
// a skip entry of 32 bytes goes in, the trailer lands at 8192 and WritePosition ends at 8232.
void jmJournalWriter::Release(uint32_t journalNumber, BOOLEAN lastJournal) {
    if (uint32_t pad = jmCloseSkipGet(position_)) {
        skip(position_, pad);
        // This also moves position_, which the trailer's write below relies on.
        positionStore(position_ + pad);
    }
    jmJournalTrailer t{};
    t.Signature = jmTrailerSignature;
    t.MagicNumber = journalNumber;
    t.LastJournal = lastJournal ? 1 : 0;
    uint8_t entry[jmTrailerEntrySize];
    jmJournalTrailerEncode(t, entry);
    sink_.Write(position_, entry, jmTrailerEntrySize);
    positionStore(position_ + jmTrailerEntrySize);
}
