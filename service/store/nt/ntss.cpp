// The NT store's synchronization support (this server's half): the
// synchronization journal and its entry writers, metadata, destinations.
#include "service/store/nt/ntss.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "platform/fs/krnt.h"
#include "service/jm/jm.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntdsfile.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntms.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/ssscnt.h"
#include "service/tm/tm.h"

namespace {

template <class... A>
void ssTrace(uint32_t level, std::u16string_view format, const A&... args) {
    if (__ntssGlobals.SyncScreen && piciVolumeLevelGet() >= level) piciPrintf(__ntssGlobals.SyncScreen, format, args...);
}

_ntSourceInfo& src(__tmpmPolicySpecStruct* spec) { return ntPolicyMemGet(spec)->Source; }

}  // namespace

// The ID ties the entries of one object together on the target, and the mutex keeps two threads
// from drawing the same number. After 0x7FFFFFFF the count starts again at 1: 0 is left out
// because entries that belong to no object, such as the synchronization complete entry, are
// written with it.
uint32_t ntssSyncFileIDNext(__tmpmPolicySpecStruct* spec) {
    auto& s = ssscPolicyMemGet(spec)->Info.Source;
    pismMutexGuard guard(s.NextSyncFileIDMutex);
    if (++s.NextSyncFileID > 0x7FFFFFFF || s.NextSyncFileID == 0) s.NextSyncFileID = 1;
    return s.NextSyncFileID;
}

namespace {

// The name as it goes into the journal: little-endian 16-bit units whatever the host's order, with
// a terminating zero. The name AB gives the 6 bytes 41 00 42 00 00 00, and 6 is also the size the
// entry's parameters state.
std::string nameBytes(const std::u16string& name) {
    std::string out((name.size() + 1) * 2, '\0');
    for (size_t i = 0; i < name.size(); ++i) kr::le::put16(reinterpret_cast<uint8_t*>(out.data()) + 2 * i, name[i]);
    return out;
}

// One entry: the 48-byte header with its parameters and the data behind it.
// `awaited`: the target waits for this entry (it completes an object's
// group), so it is handed over now rather than at the monitor's next pass.
struct EntryHead {
    // Laid out as the ID at 0, the time at 8, the type at 16 and the parameters at 24 to 47. The
    // bytes between, 4 to 7 and 20 to 23, stay zero through this initializer.
    uint8_t b[48] = {};
    EntryHead(uint32_t fileID, uint32_t type, const uint8_t parameters[24]) {
        kr::le::put32(b, fileID);
        kr::le::put64(b + 8, static_cast<uint64_t>(pidtClock64Get()) * 10);
        kr::le::put32(b + 16, type);
        // The parameters are copied, so a temporary may be passed; null leaves the 24 bytes zero.
        if (parameters) std::memcpy(b + 24, parameters, 24);
    }
};

void entryWrite(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t type, const uint8_t parameters[24],
                std::string_view data, bool awaited = false) {
    const EntryHead entry(fileID, type, parameters);
    const uint8_t* head = entry.b;
    auto& s = src(spec);
    pismMutexGuard guard(s.SyncJournalMutex);
    // Tested under the mutex that changeCallback and syncRelease take to replace or clear the
    // handle, so the journal seen here stays in place until the entry is written. With no journal
    // held the caller gets ntdsErrorNotActive and nothing is written.
    if (!s.SyncJournal) THROW(ntdsErrorNotActive);
    jmJournalEntryWrite(s.SyncJournal, 6, sizeof entry.b, static_cast<uint32_t>(data.size()), head,
                        data.empty() ? nullptr : data.data());
    if (awaited) jmJournalHandOverSoon(s.SyncJournal);
}

// Builds the 24 parameter bytes in one expression. Callers pass b of a temporary, which lives
// until the end of the full expression and so through the whole entryWrite call. The highest
// offset that fits is 20 for u32 and 16 for i64; the caller has to keep to it.
struct Params {
    uint8_t b[24] = {};
    Params& u32(int at, uint32_t v) {
        kr::le::put32(b + at, v);
        return *this;
    }
    Params& i64(int at, int64_t v) { kr::le::put64(b + at, static_cast<uint64_t>(v)); return *this; }
};

// Moves the task to the next journal. The new handle is fetched first and swapped in under the
// mutex, so a writer sees either the old one or the new one and no gap between them. The callback
// goes along with the new request and so serves the next change too. The old handle is released
// after the swap, when no writer can pick it up.
void changeCallback(__tmpmPolicySpecStruct* spec, __jmJournalHandleStruct*) {
    ssTrace(2, u"_ntssJournalChangeCallback called\n");
    __jmJournalHandleStruct* next = jmJournalFileGet(spec, jmSyncJournal, changeCallback);
    __jmJournalHandleStruct* previous;
    {
        pismMutexGuard guard(src(spec).SyncJournalMutex);
        previous = src(spec).SyncJournal;
        src(spec).SyncJournal = next;
    }
    if (previous) jmJournalFileRelease(previous, FALSE);
}

CP_COMMAND(cmdErrorInject, u"ntss\\ErrorInject <Source:UINT32>",
           u"ErrorInject: Inject an error into synchronization support\n",
           u"This function injects an error into synchronization support.  The\n",
           u"Source parameter idenitifes where the error will be injected.  These\n",
           u"vales are defined in the __ntssTestErrorSource enum.\n") {
    uint32_t source = 0;
    if (!cpArgGetUINT32(shell, u"Source", &source)) return 0;
    // A source beyond the table names nothing to arm.
    _ntssErrorArm(source, ntssErrorInjected);
    return 0;
}

}  // namespace

void ntssInitialize() {
    auto& g = __ntssGlobals;
    g.SyncScreen = piciScreenCreate(u"NT File Store Sync Support");
    g.OrdaAnalysisScreen = piciScreenCreate(u"ORDA Analysis Screen");
    constexpr const char16_t* section = u"NT Store Sync Support";
    g.OrdaReadWriteBufferSize = static_cast<uint32_t>(piiProfileIntGet(section, u"OrdaReadWriteBufferSize", 0x10000));
    g.OutboundJournalsHighWater = static_cast<uint32_t>(piiProfileIntGet(section, u"JournalsOutHighWater", 40));
    g.OutboundJournalsLowWater = static_cast<uint32_t>(piiProfileIntGet(section, u"JournalsOutLowWater", 10));
    g.OutboundJournalsDelay = static_cast<uint32_t>(piiProfileIntGet(section, u"JournalsOutDelay", 100));
    static std::once_flag registered;
    // The screens are made anew after ntssDeinitialize, but the command is registered just once in
    // the life of the process, however often this runs.
    std::call_once(registered, [] { cpCommandRegister(cmdErrorInject); });
}

void ntssDeinitialize() {
    auto& g = __ntssGlobals;
    for (__piciScreenHandle* screen : {&g.SyncScreen, &g.OrdaAnalysisScreen}) {
        if (*screen) piciScreenDestroy(*screen);
        *screen = nullptr;
    }
}

// Has to come before the first entry is written, as the writers throw without a journal.
// changeCallback goes along with the request and exchanges the stored handle when the journal
// changes. One of the two releases below ends it.
void ntssSyncJournalGet(__tmpmPolicySpecStruct* spec) {
    __jmJournalHandleStruct* j = jmJournalFileGet(spec, jmSyncJournal, changeCallback);
    pismMutexGuard guard(src(spec).SyncJournalMutex);
    src(spec).SyncJournal = j;
}

namespace {
// Takes the handle out under the mutex and releases it afterwards, so no writer can be in the
// middle of an entry. A second call finds null and does nothing, and writers that come later get
// ntdsErrorNotActive.
void syncRelease(__tmpmPolicySpecStruct* spec, BOOLEAN last) {
    __jmJournalHandleStruct* j;
    {
        pismMutexGuard guard(src(spec).SyncJournalMutex);
        j = src(spec).SyncJournal;
        src(spec).SyncJournal = nullptr;
    }
    if (j) jmJournalFileRelease(j, last);
}
}  // namespace

void ntssSyncJournalRelease(__tmpmPolicySpecStruct* spec) { syncRelease(spec, TRUE); }
void ntssSyncJournalCancelRelease(__tmpmPolicySpecStruct* spec) { syncRelease(spec, FALSE); }

// Starts an object's group: draws its ID and returns it, and the caller hands that ID to the
// writers of the metadata, stream and close entries. The parameters are the directory flag at 0,
// the name's size in bytes with its terminator at 4 and the stream count at 8; the name is the
// data.
uint32_t _ntssJnlEntryOpenWrite(__tmpmPolicySpecStruct* spec, const std::u16string& path, BOOLEAN isDirectory,
                                uint32_t streamCount) {
    const uint32_t id = ntssSyncFileIDNext(spec);
    ssTrace(2, u"Writing file open entry (ID=%d)\n", id);
    const std::string name = nameBytes(path);
    entryWrite(spec, id, 0x80000000,
               Params().u32(0, isDirectory).u32(4, static_cast<uint32_t>(name.size())).u32(8, streamCount).b, name);
    return id;
}
void _ntssJnlEntryCloseWrite(__tmpmPolicySpecStruct* spec, uint32_t id, BOOLEAN notSent) {
    ssTrace(2, u"Writing file close entry (ID=%d)\n", id);
    entryWrite(spec, id, 0x80000001, Params().u32(0, notSent ? 1 : 0).b, {}, true);
}
void _ntssJnlEntryMetaDataWrite(__tmpmPolicySpecStruct* spec, uint32_t id, const uint8_t* block, uint32_t length) {
    ssTrace(2, u"Writing file metadata entry (ID=%d)\n", id);
    entryWrite(spec, id, 0x80000002, Params().u32(0, length).b,
               std::string_view(reinterpret_cast<const char*>(block), length));
}
void _ntssJnlEntryOpenStreamWrite(__tmpmPolicySpecStruct* spec, uint32_t id, uint32_t streamID,
                                  const std::u16string& name) {
    ssTrace(2, u"_ntssJnlEntryOpenStreamWrite\n");
    _ntssErrorInject(__ntssJnlEntryOpenStreamWriteErrorSrc1);
    const std::string n = nameBytes(name);
    entryWrite(spec, id, 0x80000003, Params().u32(0, streamID).u32(4, static_cast<uint32_t>(n.size())).b, n);
}
void _ntssJnlEntryStreamRegionWrite(__tmpmPolicySpecStruct* spec, uint32_t id, uint32_t streamID, int64_t offset,
                                    const uint8_t* bytes, uint32_t length) {
    ssTrace(2, u"_ntssJnlEntryStreamRegionWrite fID=%d sID=%d rOff=0x%I64x rLen=0x%x\n", id, streamID, offset, length);
    // The stream ID takes 0 to 3, and 4 to 7 stay zero so that the 64-bit offset stands at 8; the
    // length follows at 16. A region of 512 bytes at 0x10000 gives 0x10000 at 8 and 0x200 at 16.
    entryWrite(spec, id, 0x80000004, Params().u32(0, streamID).i64(8, offset).u32(16, length).b,
               std::string_view(reinterpret_cast<const char*>(bytes), length));
}
void _ntssJnlEntryStreamSizeWrite(__tmpmPolicySpecStruct* spec, uint32_t id, uint32_t streamID, int64_t length) {
    ssTrace(2, u"_ntssJnlEntryStreamSizeWrite\n");
    entryWrite(spec, id, 0x80000005, Params().u32(0, streamID).i64(8, length).b, {});
}
void _ntssJnlEntryCloseStreamWrite(__tmpmPolicySpecStruct* spec, uint32_t id, uint32_t streamID) {
    ssTrace(2, u"_ntssJnlEntryCloseStreamWrite\n");
    _ntssErrorInject(__ntssJnlEntryCloseStreamWriteErrorSrc1);
    entryWrite(spec, id, 0x80000006, Params().u32(0, streamID).b, {});
}
void _ntssJnlEntryDeleteStreamWrite(__tmpmPolicySpecStruct* spec, uint32_t id, const std::u16string& name) {
    ssTrace(2, u"_ntssJnlEntryDeleteStreamWrite\n");
    const std::string n = nameBytes(name);
    entryWrite(spec, id, 0x80000007, Params().u32(0, static_cast<uint32_t>(n.size())).b, n);
}
// Stands alone: no open entry comes before it, so it draws an ID of its own and names the object
// by its path.
uint32_t _ntssJnlEntryDeleteWrite(__tmpmPolicySpecStruct* spec, const std::u16string& path) {
    const uint32_t id = ntssSyncFileIDNext(spec);
    ssTrace(2, u"Writing delete file entry (ID=%d)\n", id);
    const std::string n = nameBytes(path);
    entryWrite(spec, id, 0x80000008, Params().u32(0, static_cast<uint32_t>(n.size())).b, n);
    return id;
}
void _ntssJnlEntryTransferredWrite(__tmpmPolicySpecStruct* spec, uint32_t id) {
    ssTrace(2, u"Writing file transfered entry (ID=%d)\n", id);
    entryWrite(spec, id, 0x80000009, nullptr, {});
}
// Writes what _ntssJnlEntryTransferredWrite and _ntssJnlEntryCloseWrite would write, but in one
// journal call under one hold of the mutex, so another entry of this task cannot come between
// them. The array gives the order, transferred before close.
void _ntssJnlEntryTransferredCloseWrite(__tmpmPolicySpecStruct* spec, uint32_t id) {
    ssTrace(2, u"Writing file transfered and close entries (ID=%d)\n", id);
    const EntryHead transferred(id, 0x80000009, nullptr);
    const EntryHead close(id, 0x80000001, Params().u32(0, 0).b);
    const jmEntryPiece entries[] = {{sizeof transferred.b, transferred.b}, {sizeof close.b, close.b}};
    auto& s = src(spec);
    pismMutexGuard guard(s.SyncJournalMutex);
    if (!s.SyncJournal) THROW(ntdsErrorNotActive);
    jmJournalEntriesWrite(s.SyncJournal, 6, entries);
    // The close completes the object's group: the target waits for it.
    jmJournalHandOverSoon(s.SyncJournal);
}
void _ntssJnlEntrySyncCompleteWrite(__tmpmPolicySpecStruct* spec) {
    ssTrace(2, u"Writing synchronization complete entry\n");
    entryWrite(spec, 0, 0x8000000A, nullptr, {});
}
void ntssNullEntryWrite(__tmpmPolicySpecStruct* spec) {
    ssTrace(2, u"Task %x writing NULL entry (%i64x)\n", reinterpret_cast<uintptr_t>(spec),
            static_cast<uint64_t>(pidtClock64Get()) * 10);
    // Only the latest time of a run of these counts on the target: one that
    // follows another still waiting to be handed over takes its place, so an
    // unchanged folder does not cost the wire an entry each.
    const EntryHead entry(0, 0x8000000B, nullptr);
    auto& s = src(spec);
    pismMutexGuard guard(s.SyncJournalMutex);
    if (!s.SyncJournal) THROW(ntdsErrorNotActive);
    jmJournalSupersedingEntryWrite(s.SyncJournal, 6, sizeof entry.b, entry.b);
}

void ntssSynchronizationCompleteNotify(__tmpmPolicySpecStruct* spec) {
    // A rename journalled before this has its new name sent with it if the
    // synchronization listed neither name (the preprocessing's test).
    uint64_t now = 0;
    pidt64BitTimeGet(&now);
    std::atomic_ref<uint64_t>(src(spec).SyncCompleteTime).store(now);
    _ntssJnlEntrySyncCompleteWrite(spec);
    if (spec->TaskParams.Parameters.jobtype != 10) _ntdsSyncCompleteSet(spec);
}

std::vector<uint8_t> _ntssObjectMetaDataGet(const char16_t* path, uint64_t length, uint32_t* attributes) {
    uint32_t needed = 0;
    // Asks for the size alone, with no buffer to fill, so its result is not looked at. If needed
    // stays 0 the block is just the 52-byte header; 100 bytes of security make it 152.
    ssscNtGetFileSecurity(path, 7, nullptr, 0, &needed);
    std::vector<uint8_t> block(52 + needed);
    if (needed && !ssscNtGetFileSecurity(path, 7, block.data() + 52, needed, &needed)) {
        gseaAttachText(KRgseaFileName, path);
        THROW(ntssErrorSecurityRead);
    }
    uint32_t a = 0;
    uint64_t c = 0, r = 0, w = 0, ch = 0;
    if (!ssscNtGetFileInformation(path, &a, &c, &r, &w, &ch)) {
        gseaAttachText(KRgseaFileName, path);
        THROW(ntssErrorAttributes);
    }
    const std::u16string p(path);
    if (p.size() == 3 && p[1] == u':' && p[2] == u'\\') {
        a = kr::nt::FILE_ATTRIBUTE_DIRECTORY;
        c = r = w = ch = 0;
    }
    // The header has the attributes at 0, creation time at 4, size at 16, last access at 24, last
    // write at 32, last change at 40 and the security size at 48. Bytes 12 to 15 stay zero from
    // the vector. The target reads metadata with scssMetaDataDecode, so the two have to change
    // together.
    kr::le::put32(block.data(), a);
    kr::le::put64(block.data() + 4, c);
    kr::le::put64(block.data() + 16, length);
    kr::le::put64(block.data() + 24, r);
    kr::le::put64(block.data() + 32, w);
    kr::le::put64(block.data() + 40, ch);
    kr::le::put32(block.data() + 48, needed);
    if (attributes) *attributes = a;
    return block;
}

namespace {

[[noreturn]] void metaDataFailed(const char16_t* path, uint32_t code, const char16_t* text, NTSTATUS st) {
    ssTrace(1, text, static_cast<uint32_t>(st));
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(st));
    gseaAttachText(KRgseaFileName, path);
    THROW(code);
}

// The basic information an object's metadata asks for; a folder keeps its
// times.
void metaDataBasic(uint8_t* basic, uint32_t attributes, uint64_t creation, uint64_t lastAccess, uint64_t lastWrite,
                   uint64_t lastChange) {
    using namespace kr::nt;
    // Zero in a time field stands for no change, which is how a folder keeps its times.
    std::memset(basic, 0, kBasicInformationSize);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        kr::le::put64(basic, creation);
        kr::le::put64(basic + 8, lastAccess);
        kr::le::put64(basic + 16, lastWrite);
        kr::le::put64(basic + 24, lastChange);
    }
    // Of the attributes just the compressed one is carried over: a file that is read-only and
    // hidden comes out as FILE_ATTRIBUTE_NORMAL, and so does a folder that is not compressed. The
    // value follows the four 8-byte times, at 32.
    kr::le::put32(basic + 32, attributes & FILE_ATTRIBUTE_COMPRESSED ? FILE_ATTRIBUTE_COMPRESSED : FILE_ATTRIBUTE_NORMAL);
}

constexpr const char16_t* kSecurityFailed = u"_ntssObjectMetaDataSet: ssscNtSetSecurityObject(), status = %x\n";
constexpr const char16_t* kEndOfFileFailed = u"_ntssObjectMetaDataSet: SetEndOfFile returned: %x\n";
constexpr const char16_t* kBasicFailed = u"_ntssObjectMetaDataSet: ssscNtSetInformationFile returned %x\n";

}  // namespace

void _ntssObjectMetaDataSet(const char16_t* path, uint32_t attributes, uint64_t creation, int64_t size,
                            uint64_t lastAccess, uint64_t lastWrite, uint64_t lastChange, uint32_t securitySize,
                            const void* security) {
    using namespace kr::nt;
    File* f = nullptr;
    IoStatus io;
    NTSTATUS s = createFile(&f, 0xC10C0000, path, nullptr, 0, 7, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, &io);
    // A folder is not opened for writing data: its metadata is set through
    // a folder handle.
    if (s == STATUS_FILE_IS_A_DIRECTORY)
        s = createFile(&f, 0xC10C0000, path, nullptr, 0, 7, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT | FILE_DIRECTORY_FILE,
                       &io);
    if (!NT_SUCCESS(s)) {
        // 2 and 3 are the Windows codes for a file and for a path not found. The function then
        // returns normally, so the caller cannot tell this from a success.
        const uint32_t e = statusToDosError(s);
        // A file that is gone changes nothing; access denied is a failure.
        if (e == 2 || e == 3) {
            ssTrace(3, u"_ntssObjectMetaDataSet: File gone - NtOpenFile() returned: %x\n", static_cast<uint32_t>(s));
            return;
        }
        ssTrace(1, u"_ntssObjectMetaDataSet: Error opening file %s, status =%x\n", path, static_cast<uint32_t>(s));
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(s));
        gseaAttachText(KRgseaFileName, path);
        THROW(ntssErrorMetaDataOpen);
    }
    // Closes the handle before metaDataFailed throws, as nothing else would close it on that way
    // out.
    auto fail = [&](uint32_t code, const char16_t* text, NTSTATUS st) {
        close(f);
        metaDataFailed(path, code, text, st);
    };
    if (security && securitySize) {
        s = setSecurity(f, ntSecurityInformationGet(security, securitySize), security, securitySize);
        if (!NT_SUCCESS(s)) fail(ntssErrorSecuritySet, kSecurityFailed, s);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        uint8_t eof[8];
        kr::le::put64(eof, static_cast<uint64_t>(size));
        s = setInformation(f, eof, 8, FileEndOfFileInformation, &io);
        if (!NT_SUCCESS(s)) fail(ntssErrorEndOfFile, kEndOfFileFailed, s);
    }
    const std::u16string p(path);
    // A volume root keeps its times and attributes; _ntssObjectMetaDataGet puts zeros in the times
    // for it.
    if (!(p.size() == 3 && p[1] == u':')) {
        uint8_t basic[kBasicInformationSize];
        metaDataBasic(basic, attributes, creation, lastAccess, lastWrite, lastChange);
        // Comes last because a change of size moves the write time, so the times have to be set
        // after it.
        s = setInformation(f, basic, sizeof basic, FileBasicInformation, &io);
        if (!NT_SUCCESS(s)) fail(ntssErrorBasicSet, kBasicFailed, s);
    }
    close(f);
}

// Does the steps of _ntssObjectMetaDataSet on a file the caller already has open. The descriptor
// stays the caller's, on failure too, and path is there for the error report alone.
void ntssFileMetaDataSet(int fd, const char16_t* path, int64_t currentSize, uint32_t attributes, uint64_t creation,
                         int64_t size, uint64_t lastAccess, uint64_t lastWrite, uint64_t lastChange,
                         uint32_t securitySize, const void* security) {
    using namespace kr::nt;
    if (security && securitySize) {
        const NTSTATUS s = securitySet(fd, ntSecurityInformationGet(security, securitySize), security, securitySize);
        if (!NT_SUCCESS(s)) metaDataFailed(path, ntssErrorSecuritySet, kSecurityFailed, s);
    }
    // Refused before the comparison with currentSize, so a negative length does not reach
    // ftruncate and fails with the same code as a failed cut.
    if (size < 0) metaDataFailed(path, ntssErrorEndOfFile, kEndOfFileFailed, STATUS_INVALID_PARAMETER);
    if (size != currentSize && ::ftruncate(fd, size) != 0)
        metaDataFailed(path, ntssErrorEndOfFile, kEndOfFileFailed, statusFromErrno(errno));
    uint8_t basic[kBasicInformationSize];
    // The object is handled as a file in any case, and a directory bit left in would make
    // metaDataBasic leave its times out.
    metaDataBasic(basic, attributes & ~FILE_ATTRIBUTE_DIRECTORY, creation, lastAccess, lastWrite, lastChange);
    const NTSTATUS s = basicInformationSet(fd, basic);
    if (!NT_SUCCESS(s)) metaDataFailed(path, ntssErrorBasicSet, kBasicFailed, s);
}

std::u16string ntssDestinationPathGet(__tmpmPolicySpecStruct* spec, const char16_t* source, BOOLEAN staging) {
    if (!staging) return ntmsReplicaPathGet(spec, source);
    // The replica path decides the volume; the staging name sits on it.
    const std::u16string mapped = ntmsReplicaPathGet(spec, source);
    // Room for 64 more characters than the replica path. The size goes in as bytes, two for a
    // character, while the returned n is used as a count of characters.
    std::u16string buffer(mapped.size() + 64, 0);
    const uint32_t n = ntmsStagingNameMake(buffer.data(), static_cast<uint32_t>(buffer.size() * 2), mapped.c_str(),
                                           nullptr);
    buffer.resize(n);
    return buffer;
}

// --- The target's steps of the synchronization play ---------------------------------

BOOLEAN ntssOpenEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    const std::u16string mapped = ntmsReplicaPathGet(spec, entry->Name);
    _scssObjectOpenEntryProcess(spec, entry->FileID, entry->Name.c_str(), entry->IsDirectory, entry->EntryTime,
                                mapped.c_str());
    return TRUE;
}

BOOLEAN ntssCloseEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    _scssObjectCloseEntryProcess(spec, entry->FileID, entry->EntryTime);
    return TRUE;
}

BOOLEAN _ntssObjectMetaDataProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, entry->FileID);
    // The entry is tied to its object by the ID alone, so without a named table entry there is
    // nothing to set, and the step counts as done.
    if (!e || !e->FileName) return TRUE;
    scssMetaData m{};
    if (!scssMetaDataDecode(entry->Data, entry->DataLength, &m)) {
        gseaAttachNumber(KRgseaUINT32, 6);
        THROW(jmErrorBadEntry);
    }
    const std::u16string path = ntmsReplicaPathGet(spec, e->FileName->Name);
    ssTrace(2, u"_ntssObjectMetaDataProcess: %s\n", path);
    _ntssObjectMetaDataSet(path.c_str(), m.Attributes, m.CreationTime, m.FileSize, m.LastAccessTime,
                           m.LastModifiedTime, m.LastChangedTime, m.SecuritySize, m.Security);
    ntdsStandInSynchronized(spec, path);
    return TRUE;
}

BOOLEAN _ntssObjectDeleteEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    const std::u16string path = ntmsReplicaPathGet(spec, entry->Name);
    ssTrace(2, u"Deleting %s\n", path);
    const uint32_t attributes = ssscNtGetFileAttributes(path.c_str());
    // 0xFFFFFFFF says there is nothing at that path, so a delete played a second time does
    // nothing.
    if (attributes == 0xFFFFFFFF) return TRUE;
    if (attributes & kr::nt::FILE_ATTRIBUTE_DIRECTORY) _ntssBranchDelete(path.c_str());
    else _ntdsFileDelete(path.c_str(), __ntssGlobals.SyncScreen, u"_ntssObjectDeleteEntryProcess");
    return TRUE;
}

BOOLEAN ntssTransferredEntryProcess(__tmpmPolicySpecStruct* spec, const scssSyncEntry* entry) {
    ssscftEntry t = ssscftCompletedEntryFind(spec, entry->FileID);
    // An object that failed on the way was reported to the task when it
    // failed; the replica keeps its last good copy and the play goes on.
    if (!t) return ntfotAbandonedRelease(spec, entry->FileID, nullptr, u"ntssTransferredEntryProcess");
    // A file renamed on the source while it was read went on the replica
    // too, and its table entry with it: the object goes under the name it
    // has now, over what the play made there, not back under the old one.
    std::u16string source = t->SrcPath;
    uint64_t readFrom = entry->EntryTime;
    {
        // Covers the lookup and the copying of name and time, so a thread that takes the same
        // mutex cannot change the table entry meanwhile. The placing works on the copies after the
        // mutex is free.
        pismMutexGuard guard(ssscPolicyMemGet(spec)->Info.Dest.OpenFileListMutex);
        const __ssscOpenFileTableEntry e = scOFTEntryByID(spec, entry->FileID);
        // A table entry that no longer carries this ID does not count; the path from the transfer
        // and the time of this entry then stand.
        if (e && e->FileName && e->SyncFileID == entry->FileID) {
            source = e->FileName->Name;
            readFrom = e->SyncOpenTimeStamp;
        }
    }
    if (source != t->SrcPath) ssTrace(2, u"ntssTransferredEntryProcess: %s was renamed to %s\n", t->SrcPath, source);
    ntdsStagedObjectPlace(spec, t, source, TRUE);
    ntdsSyncPlacedRecord(spec, ntmsReplicaPathGet(spec, source), readFrom);
    // The completed entry is closed last, as the placing still works with it.
    ssscftObjectClose(t);
    return TRUE;
}
