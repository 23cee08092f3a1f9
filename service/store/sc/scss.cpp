// Synchronization entries: their codec, their play against the open file
// table, the stream processors that both store types share, and the time
// barrier of dynamic play.
#include "service/store/sc/scss.h"

#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "platform/text/krtext.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntssinject.h"
#include "service/store/sc/sc_internal.h"

using kr::le::get32;
using kr::le::get64;
using namespace sci;
using namespace kr::nt;

namespace {

// Plays synchronization entries: _scssSyncEntryPlay decodes a journal entry and hands it to the
// store type's handler or to a stream processor here. Opening an object puts its identity into the
// open file table, where the later entries look it up until the close takes it away. Opening a
// stream leaves a handle in SyncFileHandle, through which region and size entries work. Object
// opens and closes also set SyncDynamicTimeStamp, the time below which dynamic entries may play. A
// result of FALSE means the entry must be offered again.
constexpr uint32_t kErrorFileNotFound = 2;

// Synchronization identities run from 1 to 0x7FFFFFFF; 0 means none and bit 31 marks a dynamic
// one.
bool syncID(uint32_t id) { return id != 0 && id < scDynamicIDBit; }

// `bytes` of UTF-16 text with an optional final terminator and no other.
bool textTake(const uint8_t* p, uint32_t bytes, std::u16string* out) {
    // An odd byte count cannot be UTF-16 and is refused.
    if (bytes % 2) return false;
    std::u16string text;
    for (uint32_t i = 0; i < bytes; i += 2) text += static_cast<char16_t>(kr::le::get16(p + i));
    // Just one terminator is dropped: "ab" with one zero unit gives "ab", while a second zero, or
    // one between letters, refuses the text. Zero bytes give an empty text, which callers that
    // need a name reject themselves.
    if (!text.empty() && text.back() == 0) text.pop_back();
    if (text.find(u'\0') != std::u16string::npos) return false;
    *out = std::move(text);
    return true;
}

void put32(std::string& out, uint32_t v) {
    uint8_t b[4];
    kr::le::put32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
}
void put64(std::string& out, uint64_t v) {
    // The low half goes first, so the eight bytes read back as one little-endian value.
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}
// Writes the low byte of each unit first and adds a two-byte terminator: "ab" takes 6 bytes and an
// empty text 2. textTake drops the terminator again.
std::string textBytes(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    out.append(2, '\0');
    return out;
}

// The entry of an identity, under the table's mutex; 0x902F2503 when
// there is none.
__ssscOpenFileTableEntry entryOf(__tmpmPolicySpecStruct* spec, uint32_t id, const char16_t* text) {
    // The caller holds OpenFileListMutex. The result is not null, because a missing identity
    // throws with the number attached.
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, id);
    if (!e) {
        syn(0, u"%s", text);
        SC_FAULT();
        gseaAttachNumber(KRgseaUINT32, id);
        THROW(scssErrorNotInOFT);
    }
    return e;
}

std::u16string streamNameOf(__ssscOpenFileTableEntry e) {
    return (e->OFTState & ssscOFTStream) && e->SecondName ? std::u16string(e->SecondName) : std::u16string(u":");
}

std::u16string objectNameOf(__ssscOpenFileTableEntry e) {
    // The file entry's SecondName is the mapped name that the object open stored, and it comes
    // before the table name. A stream entry's SecondName is its stream name instead, so the lookup
    // has to start from the file.
    __ssscOpenFileTableEntry file = fileOf(e);
    if (file->SecondName) return file->SecondName;
    return file->FileName ? std::u16string(file->FileName->Name) : std::u16string();
}

// Attaches object and stream name to the error before throwing, so the processors add only their
// own number.
[[noreturn]] void streamFail(uint32_t code, __ssscOpenFileTableEntry e) {
    gseaAttachText(KRgseaFileName, objectNameOf(e));
    gseaAttachText(KRgseaStreamName, streamNameOf(e));
    THROW(code);
}

// The object's path split into the folder and its last component.
bool pathSplit(const std::u16string& path, std::u16string* folder, std::u16string* leaf) {
    const std::size_t slash = path.rfind(u'\\');
    // A path without a backslash, or ending in one, has no last component to open.
    if (slash == std::u16string::npos || slash + 1 >= path.size()) return false;
    *folder = path.substr(0, slash == 2 ? 3 : slash);
    *leaf = path.substr(slash + 1);
    return true;
}

// Opens the object's file, or one of its streams, for writing: relative to
// the object's folder, so that a stream name that came from the source
// cannot lead anywhere else.
ssscFileHandle streamOpen(const std::u16string& object, const std::u16string& stream) {
    std::u16string folder, leaf;
    const std::u16string shown = object + (stream == u":" ? u"" : stream);
    auto fail = [&](NTSTATUS s) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(lastErrno()));
        (void)s;
        gseaAttachText(KRgseaFileName, shown);
        THROW(scssErrorStreamOpen);
    };
    if (!pathSplit(object, &folder, &leaf)) fail(STATUS_OBJECT_NAME_INVALID);
    ssscFileHandle root = nullptr, handle = nullptr;
    ssscIoStatus io;
    NTSTATUS s = ssscNtOpenFile(&root, 0, folder.c_str(), &io, FILE_DIRECTORY_FILE);
    if (s < 0) fail(s);
    if (stream != u":") leaf += stream;
    // FILE_OPEN_IF creates the file or stream when it is not there yet, so the same call serves
    // new and existing objects.
    s = ssscNtCreateFileRelative(&handle, FILE_WRITE_DATA | FILE_WRITE_EA, leaf.c_str(), root, &io, 0, ssscShareAll,
                                 FILE_OPEN_IF, 0);
    // The folder is needed only for the relative open; closing it before the status test covers
    // the failing path too.
    ssscNtClose(root);
    if (s < 0) fail(s);
    return handle;
}

// A failure of the file layer that only says the object vanished.
bool vanished(NTSTATUS s) { return ssscRtlNtStatusToDosError(s) == kErrorFileNotFound; }
// The Windows error of the file layer's last failing call on a handle.
uint32_t handleError() { return ssscRtlNtStatusToDosError(statusFromErrno(lastErrno())); }

BOOLEAN closeStreamProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
    _ntssErrorInject(__ntssObjectCloseStreamEntryProcessErrorSrc1);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e =
        entryOf(spec, s->StreamID, u"__scssObjectCloseStreamEntryProcess: Count not find stream in OFT");
    if (e->SyncFileHandle) ssscNtClose(e->SyncFileHandle);
    e->SyncFileHandle = nullptr;
    // The default stream shares the object's identity and entry, which must last until the object
    // is closed. Only a named stream, with an identity of its own, loses its entry here.
    if (s->StreamID != s->FileID) _ssscOFTEntryRemove(spec, s->StreamID, e);
    return TRUE;
}

BOOLEAN deleteStreamProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
    _ntssErrorInject(__ntssObjectDeleteStreamEntryProcessErrorSrc1);
    __ssscOpenFileTableEntry e;
    {
        // The lock covers the lookup alone; the file operations below run without it.
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = entryOf(spec, s->FileID, u"__scssObjectDeleteStreamEntryProcess: Count not find default stream in OFT");
    }
    // The name comes from the journal and is about to be appended to a path, so it is checked
    // first.
    if (s->Name != u":" && !scssStreamNameValid(s->Name)) {
        gseaAttachText(KRgseaFileName, objectNameOf(e) + s->Name);
        THROW(scssErrorStreamOpen);
    }
    // Nothing has been changed up to here, so the entry can be offered again from the start.
    if (!scOFTObjectTake(spec, e)) return FALSE;
    std::u16string path = objectNameOf(e);
    if (s->Name != u":") path += s->Name;
    // A stream that no longer exists counts as deleted.
    if (ssscNtGetFileAttributes(path.c_str()) != 0xFFFFFFFF)
        _ntdsFileDelete(path.c_str(), u"__scssObjectDeleteStreamEntryProcess");
    return TRUE;
}

BOOLEAN nullEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
    _ssscDestInfo& d = dest(spec);
    TRY {
        pismMutexGuard list(d.OpenFileListMutex);
        pismMutexGuard time(d.SyncDynamicTimeMutex);
        if (!scOFTSyncOpenOldest(spec)) {
            syn(2, u"_scssSyncEntryPlay: task %x NULL entry time %I64x\n", reinterpret_cast<uintptr_t>(spec),
                s->EntryTime);
            // With no object open for synchronization, nothing holds dynamic play back, so the
            // barrier moves up to this entry's time. While one is open the barrier stays where it
            // is.
            d.SyncDynamicTimeStamp = s->EntryTime;
        }
    } CATCH {
        gseaErrorStringPrint(u"_scssSyncEntryPlay", CATCH_CODE, gseaThreadEASInfoGet(), ssscGlobals.SyncScreen);
        THROW_LAST;
    } END
    return TRUE;
}

BOOLEAN phaseCompleteProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s, _jmInboundJournalStruct* journal) {
    _ssscDestInfo& d = dest(spec);
    const uintptr_t task = reinterpret_cast<uintptr_t>(spec);
    syn(1, u"Processing last synchronization entry (task %x)\n", task);
    d.EntryPlayedTime = static_cast<uint32_t>(scEntryTimeToDateTime(s->EntryTime, journal));
    // From here on _scssCanWePlayDynamicEntry lets every dynamic entry through, whatever its time.
    d.LastSyncEntryPlayed = TRUE;
    // A registry task is complete at this point and is marked so here. For other tasks this
    // function leaves SyncPhaseIsComplete alone; the store type's SyncPhaseCompleteProcess runs
    // next for all of them.
    if (spec->TaskParams.Parameters.jobtype == KRecjcRegistryReplication) {
        syn(1, u"Registry task: sync is complete (task %x)\n", task);
        if (spec->TaskSyncCompleteFunc) spec->TaskSyncCompleteFunc(&spec->TaskParams.TaskID);
        d.SyncPhaseIsComplete = TRUE;
    }
    return TRUE;
}

}  // namespace

// --- Codec ------------------------------------------------------------------------------

BOOLEAN scssSyncEntryDecode(const jmEntryView& e, scssSyncEntry* o) {
    // The size test comes first: it keeps the fixed offsets read below inside the entry and the
    // subtraction for dataLength from wrapping.
    if (e.Type != jmEntryTypeNTSync || e.Size < jmEntryHeaderSize + scssEntryHeadSize) return FALSE;
    const uint8_t* d = e.Bytes + jmEntryHeaderSize;
    const uint8_t* data = d + scssEntryHeadSize;
    const uint32_t dataLength = e.Size - jmEntryHeaderSize - scssEntryHeadSize;
    *o = scssSyncEntry{};
    // Offsets count from the start of the synchronization head: identity at 0, time at 8, type at
    // 16 and the type's own parameters from 24. scssSyncEntryData writes the same layout.
    o->FileID = get32(d);
    o->EntryTime = get64(d + 8);
    o->EntryType = get32(d + 16);
    auto name = [&](uint32_t bytes) { return bytes <= dataLength && textTake(data, bytes, &o->Name); };
    // Data points into the journal entry and is not copied, so the decoded entry must not outlive
    // the entry's bytes. Both helpers compare the stated length with what is really there.
    auto bytes = [&](uint32_t length) {
        o->Data = data;
        o->DataLength = length;
        return length <= dataLength;
    };
    const bool object = syncID(o->FileID);
    switch (o->EntryType) {
    case _scssObjectOpen:
        o->IsDirectory = d[24];
        o->StreamCount = get32(d + 32);
        return object && name(get32(d + 28)) && !o->Name.empty();
    case _scssObjectClose: o->NotSent = d[24]; return object;
    case _scssObjectMetaData: return object && bytes(get32(d + 24));
    case _scssObjectOpenStream:
        o->StreamID = get32(d + 24);
        // The object and the stream each need a valid identity; they are equal for the default
        // stream.
        return object && syncID(o->StreamID) && name(get32(d + 28)) && !o->Name.empty();
    case _scssObjectStreamRegion:
        o->StreamID = get32(d + 24);
        o->RegionOffset = static_cast<int64_t>(get64(d + 32));
        return object && syncID(o->StreamID) && bytes(get32(d + 40));
    case _scssObjectStreamSetSize:
        o->StreamID = get32(d + 24);
        o->Length = static_cast<int64_t>(get64(d + 32));
        return object && syncID(o->StreamID);
    case _scssObjectCloseStream: o->StreamID = get32(d + 24); return object && syncID(o->StreamID);
    case _scssObjectDeleteStream: return object && name(get32(d + 24)) && !o->Name.empty();
    case _scssObjectDelete: return object && name(get32(d + 24)) && !o->Name.empty();
    case _scssObjectTransfered: return object;
    // Types without parameters pass here, and so do unknown ones, which _scssSyncEntryPlay logs
    // and counts as played.
    default: return TRUE;
    }
}

// Security points into `p`, so the buffer must live as long as the result. Bytes 12 to 15 are not
// read; the encoder writes 0 there.
BOOLEAN scssMetaDataDecode(const uint8_t* p, uint32_t length, scssMetaData* o) {
    if (length < scssMetaDataHeadSize) return FALSE;
    o->Attributes = get32(p);
    o->CreationTime = get64(p + 4);
    o->FileSize = static_cast<int64_t>(get64(p + 16));
    o->LastAccessTime = get64(p + 24);
    o->LastModifiedTime = get64(p + 32);
    o->LastChangedTime = get64(p + 40);
    o->SecuritySize = get32(p + 48);
    o->Security = p + scssMetaDataHeadSize;
    // Comparing with the rest of the block avoids a sum that could overflow: a block of 60 bytes
    // with a 52-byte head allows a SecuritySize of up to 8.
    return o->SecuritySize <= length - scssMetaDataHeadSize ? TRUE : FALSE;
}

// The inverse of scssSyncEntryDecode: 24 bytes of common head, 24 bytes of parameters that stay
// zero where the type has none, then the name or data.
std::string scssSyncEntryData(const scssSyncEntry& e) {
    std::string head;
    put32(head, e.FileID);
    put32(head, 0);
    put64(head, e.EntryTime);
    put32(head, e.EntryType);
    put32(head, 0);
    std::string params(24, '\0'), data;
    // Callers give the decoder's offsets, and 24 is taken off because `params` begins there:
    // offset 28 writes at params[4].
    auto at32 = [&](uint32_t offset, uint32_t v) { kr::le::put32(reinterpret_cast<uint8_t*>(params.data()) + offset - 24, v); };
    auto at64 = [&](uint32_t offset, uint64_t v) { kr::le::put64(reinterpret_cast<uint8_t*>(params.data()) + offset - 24, v); };
    const std::string name = textBytes(e.Name);
    const uint32_t nameLength = static_cast<uint32_t>(name.size());
    // Without Data the payload is empty, and the length written from it is 0 whatever DataLength
    // says.
    const std::string payload(reinterpret_cast<const char*>(e.Data), e.Data ? e.DataLength : 0);
    switch (e.EntryType) {
    case _scssObjectOpen:
        params[0] = static_cast<char>(e.IsDirectory);
        // The stated length includes the terminator that textBytes adds, so "ab" is written as 6.
        at32(28, nameLength);
        at32(32, e.StreamCount);
        data = name;
        break;
    case _scssObjectClose: params[0] = static_cast<char>(e.NotSent); break;
    case _scssObjectMetaData: at32(24, static_cast<uint32_t>(payload.size())); data = payload; break;
    case _scssObjectOpenStream: at32(24, e.StreamID); at32(28, nameLength); data = name; break;
    case _scssObjectStreamRegion:
        at32(24, e.StreamID);
        at64(32, static_cast<uint64_t>(e.RegionOffset));
        at32(40, static_cast<uint32_t>(payload.size()));
        data = payload;
        break;
    case _scssObjectStreamSetSize: at32(24, e.StreamID); at64(32, static_cast<uint64_t>(e.Length)); break;
    case _scssObjectCloseStream: at32(24, e.StreamID); break;
    case _scssObjectDeleteStream:
    case _scssObjectDelete: at32(24, nameLength); data = name; break;
    default: break;
    }
    return head + params + data;
}

std::string scssMetaDataEncode(const scssMetaData& m) {
    std::string out;
    put32(out, m.Attributes);
    put64(out, m.CreationTime);
    put32(out, 0);
    put64(out, static_cast<uint64_t>(m.FileSize));
    put64(out, m.LastAccessTime);
    put64(out, m.LastModifiedTime);
    put64(out, m.LastChangedTime);
    // Without a descriptor the size is written as 0, so that the decoder does not look for bytes
    // that are not there.
    put32(out, m.Security ? m.SecuritySize : 0);
    if (m.Security) out.append(reinterpret_cast<const char*>(m.Security), m.SecuritySize);
    return out;
}

// --- Play ---------------------------------------------------------------------------------

BOOLEAN _scssSyncEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, _jmInboundJournalStruct* journal) {
    _ssscDestInfo& d = dest(spec);
    d.JMPlayActive = TRUE;
    d.synContext = journal;
    scssSyncEntry s;
    // Decoding checks the lengths and identities that the processors below rely on without testing
    // them again.
    if (!scssSyncEntryDecode(*entry, &s)) refuse(entry, journal);
    scStoreTypeOps type = ops(spec);
    // A store type that leaves a handler empty has nothing to do for that entry, which then counts
    // as played.
    auto handler = [&](scStoreTypeOpsStruct::SyncHandler h) { return h ? h(spec, &s) : TRUE; };
    const std::u16string stream = s.Name;
    BOOLEAN result = TRUE;
    switch (s.EntryType) {
    case _scssObjectOpen:
        syn(2, u"_scssObjectOpen> fID=%d <%s> IsDir=%d nmLen=%d\n", s.FileID, s.Name, s.IsDirectory,
            static_cast<uint32_t>(s.Name.size()));
        result = handler(type->ObjectOpenProcess);
        break;
    case _scssObjectClose:
        syn(2, u"_scssObjectClose> fID=%d\n", s.FileID);
        result = handler(type->ObjectCloseProcess);
        break;
    case _scssObjectMetaData:
        syn(2, u"_scssObjectMetaData> fID=%d Len=%d\n", s.FileID, s.DataLength);
        result = handler(type->ObjectMetaDataProcess);
        break;
    case _scssObjectOpenStream:
        syn(2, u"_scssObjectOpenStream> fID=%d <%s> sID=%d nmLen=%d\n", s.FileID, stream, s.StreamID,
            static_cast<uint32_t>(stream.size()));
        result = _scssObjectOpenStreamEntryProcess(spec, &s);
        break;
    case _scssObjectStreamRegion:
        syn(2, u"_scssObjectStreamRegion> fID=%d sID=%d rOff=%I64x rLen=0x%x\n", s.FileID, s.StreamID,
            s.RegionOffset, s.DataLength);
        result = _scssObjectStreamRegionEntryProcess(spec, &s);
        break;
    case _scssObjectStreamSetSize:
        syn(2, u"_scssObjectStreamSetSize> fID=%d sID=%d Sz=0x%I64x\n", s.FileID, s.StreamID, s.Length);
        result = _scssObjectStreamSetSizeEntryProcess(spec, &s);
        break;
    case _scssObjectCloseStream:
        syn(2, u"_scssObjectCloseStream> fID=%d sID=%d\n", s.FileID, s.StreamID);
        result = closeStreamProcess(spec, &s);
        break;
    case _scssObjectDeleteStream:
        syn(2, u"_scssObjectDeleteStream> fID=%d <%s> nmLen=%d\n", s.FileID, stream, static_cast<uint32_t>(stream.size()));
        result = deleteStreamProcess(spec, &s);
        break;
    case _scssObjectDelete:
        syn(2, u"_scssObjectDelete> fID=%d <%s> nmLen=%d\n", s.FileID, s.Name, static_cast<uint32_t>(s.Name.size()));
        result = handler(type->ObjectDeleteProcess);
        break;
    case _scssObjectTransfered:
        syn(2, u"_scssObjectTransfered> fID=%d\n", s.FileID);
        result = handler(type->ObjectTransferredProcess);
        break;
    case _scssSyncPhaseComplete:
        result = phaseCompleteProcess(spec, &s, journal);
        // The store type's part waits until the common part is done.
        if (result) result = handler(type->SyncPhaseCompleteProcess);
        break;
    case _scssNULLEntry: result = nullEntryProcess(spec, &s); break;
    // The result stays TRUE, so an unknown type is skipped and does not hold up the journal.
    default: syn(1, u"Invalid synchronization entry type %x\n", s.EntryType); break;
    }
    // Runs after a FALSE result as well, but not when a processor throws.
    if (type->PlayEnd) type->PlayEnd(spec);
    return result;
}

// Enters the object under its synchronization identity and returns its entry, reusing one already
// in the table under that name. `name` is the table's key and `mappedName` the path on this
// server, which objectNameOf prefers.
__ssscOpenFileTableEntry _scssObjectOpenEntryProcess(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* name,
                                                     BOOLEAN isDirectory, uint64_t entryTime, const char16_t* mappedName) {
    _ssscDestInfo& d = dest(spec);
    const uint32_t kind = isDirectory ? ssscOFTDirectory : ssscOFTFile;
    __ssscOpenFileTableEntry e;
    {
        pismMutexGuard guard(d.OpenFileListMutex);
        e = scOFTEntryByName(spec, name);
        if (e) {
            if (e->SyncFileID) SC_FAULT();
            // A mapped name already present is kept; otherwise the entry gets its own copy, sized
            // with one extra unit for the terminator.
            if (!e->SecondName && mappedName) {
                const std::u16string_view text(mappedName);
                e->SecondName = static_cast<char16_t*>(pimMalloc((text.size() + 1) * sizeof(char16_t)));
                std::copy(text.begin(), text.end(), e->SecondName);
                e->SecondName[text.size()] = 0;
            }
            // Only the kind bits are replaced; marks such as ssscOFTHeld survive.
            e->OFTState = (e->OFTState & ~ssscOFTKindMask) | kind;
            scOFTEntryIDSet(spec, e, fileID);
        } else {
            e = scOFTEntryCreate(spec, name, kind, static_cast<int32_t>(fileID));
            scOFTEntryInsert(spec, e, mappedName);
        }
        // Set under the same lock as the identity, so a search for the oldest open object finds
        // both or neither.
        scOFTSyncOpenTimeSet(spec, e, entryTime);
    }
    pismMutexGuard time(d.SyncDynamicTimeMutex);
    // Only the first open starts the barrier, since 0 means not yet set. Later opens leave it, and
    // closes move it on.
    if (d.SyncDynamicTimeStamp == 0) d.SyncDynamicTimeStamp = entryTime;
    return e;
}

void _scssObjectCloseEntryProcess(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint64_t entryTime) {
    _ssscDestInfo& d = dest(spec);
    pismMutexGuard guard(d.OpenFileListMutex);
    __ssscOpenFileTableEntry e = entryOf(spec, fileID, u"_scssObjectCloseEntryProcess: entry not in OFT\n");
    if (e->SyncFileHandle) ssscNtClose(e->SyncFileHandle);
    e->SyncFileHandle = nullptr;
    // Marked closed before the oldest open time is looked up; otherwise this object's own time
    // would go on holding the barrier back.
    scOFTSyncOpenTimeSet(spec, e, ssscSyncOpenClosed);
    // An entry still held or open in the prescan is needed by dynamic play, so it loses only its
    // synchronization identity. Otherwise the whole entry goes, and `e` must not be used after
    // that.
    if (e->OFTState & (ssscOFTHeld | ssscOFTPrescanOpen))
        scOFTEntryIDClear(spec, e, fileID);
    else
        _ssscOFTEntryRemove(spec, fileID, e);
    // Dynamic entries may play up to the oldest read still open, or up to
    // this close when none is.
    const std::optional<uint64_t> oldest = scOFTSyncOpenOldest(spec);
    pismMutexGuard time(d.SyncDynamicTimeMutex);
    // With A opened at 100 and B at 140, closing A at 200 sets the barrier to 140, because B is
    // still open. Closing B at 230 then sets it to 230.
    d.SyncDynamicTimeStamp = oldest.value_or(entryTime);
}

// Accepts a colon and at least one more character: ":x" passes, while ":", ":a:b", ":a\b" and
// names containing ".." do not.
BOOLEAN scssStreamNameValid(std::u16string_view name) {
    if (name.size() < 2 || name[0] != u':') return false;
    const std::u16string_view attribute = name.substr(1);
    if (attribute.find_first_of(u"\\/:") != std::u16string_view::npos) return false;
    if (attribute.find(u"..") != std::u16string_view::npos) return false;
    // The limit applies to the converted text, not to the UTF-16 units, so the name has to be
    // converted before it is measured.
    return kr::toOs(attribute).size() <= 255;
}

// Prepares one stream for writing and leaves its handle in the entry that the later region and
// size entries find by StreamID. For the default stream that is the object's own entry, for a
// named one a new entry created here. When a step fails after the object was taken, the object is
// released before the error goes on.
BOOLEAN _scssObjectOpenStreamEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
    _ntssErrorInject(__ntssObjectOpenStreamEntryProcessErrorSrc1);
    _ssscDestInfo& d = dest(spec);
    __ssscOpenFileTableEntry e;
    {
        pismMutexGuard guard(d.OpenFileListMutex);
        e = entryOf(spec, s->FileID, u"__scssObjectOpenStreamEntryProcess: Count not find default stream in OFT");
    }
    const bool named = s->StreamID != s->FileID;
    if (named && !scssStreamNameValid(s->Name)) {
        gseaAttachText(KRgseaFileName, objectNameOf(e) + s->Name);
        THROW(scssErrorStreamOpen);
    }
    // Taken before anything on disk is touched; FALSE leaves the table and the file as they were.
    if (!scOFTObjectTake(spec, e)) return FALSE;
    TRY {
        const std::u16string path = objectNameOf(e);
        if (!(e->OFTState & ssscOFTAttributesNormal)) {
            uint8_t basic[kBasicInformationSize] = {};
            // The times stay zero, which leaves them unchanged in a basic information block; only
            // the attributes at offset 32 are set. FILE_ATTRIBUTE_NORMAL clears read-only, which
            // could refuse the opening for writing below.
            kr::le::put32(basic + 32, FILE_ATTRIBUTE_NORMAL);
            ssscFileHandle h = nullptr;
            ssscIoStatus io;
            NTSTATUS st = ssscNtOpenFile(&h, 0x100, path.c_str(), &io, 0);
            if (st >= 0) st = ssscNtSetInformationFile(h, &io, basic, sizeof basic, FileBasicInformation);
            if (h) ssscNtClose(h);
            if (st < 0) {
                gseaAttachNumber(KRgseaNTError, ssscRtlNtStatusToDosError(st));
                gseaAttachText(KRgseaFileName, path);
                THROW(scssErrorAttributes);
            }
            // Remembered on the object's entry, so its further streams skip this step.
            e->OFTState |= ssscOFTAttributesNormal;
        }
        __ssscOpenFileTableEntry target = e;
        if (named) {
            target = scOFTStreamEntryCreate(spec, fileOf(e)->FileName->Name, s->Name.c_str(),
                                            e->OFTState & ssscOFTKindMask, static_cast<int32_t>(s->StreamID));
            // Entered before the stream is opened, so its identity is in the table by the time a
            // handle is stored in it.
            scOFTEntryInsert(spec, target, nullptr);
        }
        ssscFileHandle handle = streamOpen(path, named ? s->Name : u":");
        if (target->SyncFileHandle) ssscNtClose(target->SyncFileHandle);
        target->SyncFileHandle = handle;
    } CATCH {
        gseaErrorStringPrint(u"_scssObjectOpenStreamEntryProcess: caught an error", CATCH_CODE, gseaThreadEASInfoGet(),
                             ssscGlobals.SyncScreen);
        scOFTObjectRelease(spec, e);
        THROW_LAST;
    } END
    return TRUE;
}

// Writes one piece of a stream at its own offset, so no file position carries over from one region
// to the next.
BOOLEAN _scssObjectStreamRegionEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
    _ntssErrorInject(__ntssObjectStreamRegionEntryProcessErrorSrc1);
    __ssscOpenFileTableEntry e;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = entryOf(spec, s->StreamID, u"__scssObjectStreamRegionEntryProcess: Count not find stream in OFT");
    }
    // The stream's open entry must have been played before; without its handle there is nothing to
    // write to.
    if (!e->SyncFileHandle) {
        syn(0, u"_scssObjectStreamRegionEntryProcess: stream not opened error\n");
        streamFail(scssErrorStreamNotOpen, e);
    }
    if (!scOFTObjectTake(spec, fileOf(e))) return FALSE;
    // Tested while the offset is still signed: the cast in the write call would turn -1 into a
    // huge offset.
    if (s->RegionOffset < 0) {
        syn(0, u"_scssObjectStreamRegionEntryProcess: seek in stream failed (error %d)\n", 131);
        gseaAttachNumber(KRgseaNTError, 131);
        streamFail(scssErrorSeek, e);
    }
    uint32_t done = 0;
    if (!__scssWriteFile(e->SyncFileHandle, s->Data, s->DataLength, static_cast<uint64_t>(s->RegionOffset), &done)) {
        const uint32_t error = handleError();
        // The object has vanished meanwhile, so the region has nowhere to go and counts as played.
        if (error == kErrorFileNotFound) return TRUE;
        syn(0, u"_scssObjectStreamRegionEntryProcess: write to stream failed (error %d)\n", error);
        gseaAttachNumber(KRgseaNTError, error);
        streamFail(scssErrorWrite, e);
    }
    return TRUE;
}

BOOLEAN _scssObjectStreamSetSizeEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* s) {
    _ntssErrorInject(__ntssObjectStreamSetSizeEntryProcessErrorSrc1);
    __ssscOpenFileTableEntry e;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = entryOf(spec, s->StreamID, u"_scssObjectStreamSetSizeEntryProcess: Count not find stream in OFT");
    }
    if (!e->SyncFileHandle) {
        syn(0, u"_scssObjectStreamSetSizeEntryProcess: stream not opened error\n");
        streamFail(scssErrorStreamNotOpen, e);
    }
    if (s->Length < 0) {
        syn(0, u"_scssObjectStreamSetSizeEntryProcess: error %d seeking in file\n", 131);
        gseaAttachNumber(KRgseaNTError, 131);
        streamFail(scssErrorSeek, e);
    }
    uint8_t length[8];
    // FileEndOfFileInformation takes the new length as one 64-bit value. It can cut the stream as
    // well as extend it.
    kr::le::put64(length, static_cast<uint64_t>(s->Length));
    ssscIoStatus io;
    const NTSTATUS st = ssscNtSetInformationFile(e->SyncFileHandle, &io, length, sizeof length, FileEndOfFileInformation);
    // A vanished object passes as played here too; other failures throw with the error number
    // attached.
    if (st < 0 && !vanished(st)) {
        syn(0, u"_scssObjectStreamSetSizeEntryProcess: error %d from SetEnfOfFile\n", ssscRtlNtStatusToDosError(st));
        gseaAttachNumber(KRgseaNTError, ssscRtlNtStatusToDosError(st));
        streamFail(scssErrorSetSize, e);
    }
    return TRUE;
}

BOOLEAN _scssCanWePlayDynamicEntry(__tmpmPolicySpecStruct* spec, uint64_t entryTime) {
    _ssscDestInfo& d = dest(spec);
    if (d.LastSyncEntryPlayed) return TRUE;
    pismMutexGuard guard(d.SyncDynamicTimeMutex);
    // Strictly less: with the barrier at 140 an entry of time 139 plays and one of 140 waits.
    // Before the first object open the barrier is 0, so nothing passes.
    return entryTime < d.SyncDynamicTimeStamp ? TRUE : FALSE;
}

uint32_t _scssNextSyncFileIDGet(__tmpmPolicySpecStruct* spec) {
    _ssscSourceInfo& s = ssscPolicyMemGet(spec)->Info.Source;
    pismMutexGuard guard(s.NextSyncFileIDMutex);
    // Stepping past 0x7FFFFFFF would set bit 31 and look like a dynamic identity, so counting
    // starts again at 1. 0 is not given out, since it means no identity.
    if (++s.NextSyncFileID & scDynamicIDBit) s.NextSyncFileID = 1;
    return s.NextSyncFileID;
}

namespace {

// A size of 0 must not get through: the loops below would move pieces of 0 bytes and never end.
uint32_t pieceSize() { return ssscGlobals.OrdaReadWriteBufferSize ? ssscGlobals.OrdaReadWriteBufferSize : 0x10000; }

}  // namespace

// Reads up to `count` bytes in pieces. TRUE does not mean all were read: at the end of the file
// `done` is smaller, and callers must look at it.
BOOLEAN __scssReadFile(ssscFileHandle h, void* buffer, uint32_t count, uint64_t offset, uint32_t* done) {
    *done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (*done < count) {
        // With pieces of 0x10000, a count of 150000 is read as 65536, 65536 and 18928 bytes.
        const uint32_t piece = std::min(count - *done, pieceSize());
        ssscIoStatus io;
        const NTSTATUS st = readFile(h, p + *done, piece, offset + *done, &io);
        // Reaching the end of the file is no failure; it counts as 0 bytes and ends the loop
        // below.
        if (st < 0 && st != STATUS_END_OF_FILE) {
            syn(1, u"__scssReadFile: Error reading file (BytesToReadThisTime = %d) (BytesRead = %d)\n", piece, *done);
            return FALSE;
        }
        const auto got = static_cast<uint32_t>(st < 0 ? 0 : io.Information);
        *done += got;
        if (got < piece) break;
    }
    return TRUE;
}

// Writes all of `count` or returns FALSE, with `done` telling how much the finished pieces cover.
// A count of 0 succeeds without touching the file.
BOOLEAN __scssWriteFile(ssscFileHandle h, const void* buffer, uint32_t count, uint64_t offset, uint32_t* done) {
    *done = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (*done < count) {
        const uint32_t piece = std::min(count - *done, pieceSize());
        ssscIoStatus io;
        if (ssscNtWriteFile(h, &io, p + *done, piece, offset + *done) < 0) return FALSE;
        *done += piece;
    }
    return TRUE;
}
