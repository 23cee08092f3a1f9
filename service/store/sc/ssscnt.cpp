// The stores' native file interface over platform/fs.
#include "service/store/sc/ssscnt.h"

#include <iterator>

#include "base/krle.h"
#include "platform/text/krtext.h"

using namespace kr::nt;

namespace {

// One value per thread, so a failure elsewhere cannot overwrite it before the caller reads it. The
// calls that return an NTSTATUS leave it alone.
thread_local uint32_t lastError = 0;

// Returns FALSE so that a caller can record the error and leave in one statement.
BOOLEAN failed(NTSTATUS status) {
    lastError = statusToDosError(status);
    return FALSE;
}

// Splits a 64-bit time into halves, low first: 0x0000000200000005 becomes {5, 2}.
pidtFILETIME fileTime(uint64_t t) { return {static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)}; }

// Opens a path for one query or change and closes it again.
template <class F>
BOOLEAN byPath(const char16_t* path, uint32_t access, F use) {
    // `use` runs only if the open succeeded, and its status decides the result. FILE_OPEN means
    // that a missing path is an error and is never created; sharing everything keeps this brief
    // open from shutting out other users of the file.
    File* h = nullptr;
    NTSTATUS s = createFile(&h, access | ssscSynchronize, ssscNativePathMake(path), nullptr, 0, ssscShareAll,
                            FILE_OPEN, ssscBackupIntent, nullptr);
    if (s < 0) return failed(s);
    s = use(h);
    // Closes before the status is tested, so the handle is released on failure too. The status of
    // the close itself is not reported.
    close(h);
    if (s < 0) return failed(s);
    // Success resets the error, so a value from an earlier failure does not linger.
    lastError = 0;
    return TRUE;
}

// The position is the major function number, so the order must not change: entry 6 is "Set Info".
constexpr const char16_t* kIrpNames[] = {
    u"Create",        u"Create Named Pipe", u"Close",          u"Read",          u"Write",
    u"Query Info",    u"Set Info",          u"Query EA",       u"Set EA",        u"Flush Buffers",
    u"Query Vol Info", u"Set Vol Info",     u"Directory Ctrl", u"FS Ctrl",       u"Device Ctrl",
    u"Internal Device Ctrl", u"Shutdown",   u"Lock Ctrl",      u"Cleanup",       u"Create Mailslot",
    u"Query Security", u"Set Security",     u"Query Power",    u"Set Power",     u"Device Change",
    u"Query Quota",   u"Set Quota",         u"PNP Power"};

// Classes are numbered from 1, so class n is at position n - 1.
constexpr const char16_t* kClassNames[] = {
    u"FileDirectoryInformation",        u"FileFullDirectoryInformation",
    u"FileBothDirectoryInformation",    u"FileBasicInformation",
    u"FileStandardInformation",         u"FileInternalInformation",
    u"FileEaInformation",               u"FileAccessInformation",
    u"FileNameInformation",             u"FileRenameInformation",
    u"FileLinkInformation",             u"FileNamesInformation",
    u"FileDispositionInformation",      u"FilePositionInformation",
    u"FileFullEaInformation",           u"FileModeInformation",
    u"FileAlignmentInformation",        u"FileAllInformation",
    u"FileAllocationInformation",       u"FileEndOfFileInformation",
    u"FileAlternateNameInformation",    u"FileStreamInformation",
    u"FilePipeInformation",             u"FilePipeLocalInformation",
    u"FilePipeRemoteInformation",       u"FileMailslotQueryInformation",
    u"FileMailslotSetInformation",      u"FileCompressionInformation",
    u"FileCopyOnWriteInformation",      u"FileCompletionInformation",
    u"FileMoveClusterInformation",      u"FileOleClassIdInformation",
    u"FileOleStateBitsInformation",     u"FileApplicationExplorableInformation",
    u"FileApplicationExplorableChildrenInformation", u"FileObjectIdInformation",
    u"FileOleAllInformation",           u"FileOleDirectoryInformation",
    u"FileTransactionCommitInformation", u"FileContentIndexInformation",
    u"FileInheritContentIndexInformation", u"FileOleInformation",
    u"FileMaximumInformation"};
// A name dropped or added would shift all those after it; the counts catch that, but not two names
// swapped.
static_assert(std::size(kIrpNames) == 28 && std::size(kClassNames) == 43);

}  // namespace

// A null path gives the 12-character prefix alone.
std::u16string ssscNativePathMake(const char16_t* path) { return u"\\DosDevices\\" + std::u16string(path ? path : u""); }

NTSTATUS ssscNtCreateFile(ssscFileHandle* handle, uint32_t access, const char16_t* path, ssscIoStatus* io,
                          uint32_t attributes, uint32_t share, uint32_t disposition, uint32_t options) {
    NTSTATUS s = createFile(handle, access | ssscSynchronize, ssscNativePathMake(path), nullptr, attributes, share,
                            disposition, options | ssscBackupIntent, io);
    // Statuses above zero are successes as well; folding them into STATUS_SUCCESS lets callers
    // compare with zero. What the call did, such as creating the file, is still in
    // io->Information.
    return s < 0 ? s : STATUS_SUCCESS;
}

NTSTATUS ssscNtCreateFileRelative(ssscFileHandle* handle, uint32_t access, const char16_t* name, ssscFileHandle root,
                                  ssscIoStatus* io, uint32_t attributes, uint32_t share, uint32_t disposition,
                                  uint32_t options) {
    // A null root is what the absolute opens pass to createFile, so it is refused here before the
    // name could be taken as a full path.
    if (!root) return STATUS_INVALID_HANDLE;
    return createFile(handle, access, name ? name : u"", root, attributes, share, disposition,
                      options | ssscBackupIntent, io);
}

// Opens only what exists: disposition, sharing and attributes are fixed, and the caller chooses
// just access and further options. Unlike ssscNtCreateFile it passes the status on unchanged.
NTSTATUS ssscNtOpenFile(ssscFileHandle* handle, uint32_t access, const char16_t* path, ssscIoStatus* io,
                        uint32_t options) {
    return createFile(handle, access | ssscSynchronize, ssscNativePathMake(path), nullptr, 0, ssscShareAll, FILE_OPEN,
                      options | ssscSynchronousIo | ssscBackupIntent, io);
}

NTSTATUS ssscNtWriteFile(ssscFileHandle handle, ssscIoStatus* io, const void* buffer, uint32_t length,
                         uint64_t offset) {
    NTSTATUS s = writeFile(handle, buffer, length, offset, io);
    // As in ssscNtCreateFile, any success becomes STATUS_SUCCESS; the caller finds the details in
    // `io`.
    return s < 0 ? s : STATUS_SUCCESS;
}

NTSTATUS ssscNtWriteFileGather(ssscFileHandle handle, ssscIoStatus* io, const iovec* parts, uint32_t count,
                               uint64_t offset) {
    NTSTATUS s = writeFileGather(handle, parts, count, offset, io);
    return s < 0 ? s : STATUS_SUCCESS;
}

NTSTATUS ssscNtClose(ssscFileHandle handle) { return close(handle); }

// The caller owns the event and closes it with pismEventClose.
NTSTATUS ssscNtCreateEvent(__pismEvent* event) {
    *event = pismEventOpen(nullptr, FALSE, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS ssscNtQueryInformationFile(ssscFileHandle handle, ssscIoStatus* io, void* buffer, uint32_t length,
                                    uint32_t cls) {
    return queryInformation(handle, buffer, length, cls, io);
}

NTSTATUS ssscNtSetInformationFile(ssscFileHandle handle, ssscIoStatus* io, const void* buffer, uint32_t length,
                                  uint32_t cls) {
    return setInformation(handle, buffer, length, cls, io);
}

NTSTATUS ssscNtQuerySecurityObject(ssscFileHandle handle, uint32_t parts, void* descriptor, uint32_t length,
                                   uint32_t* needed) {
    return querySecurity(handle, parts, descriptor, length, needed);
}

NTSTATUS ssscNtSetSecurityObject(ssscFileHandle handle, uint32_t parts, const void* descriptor, uint32_t length) {
    return setSecurity(handle, parts, descriptor, length);
}

NTSTATUS ssscNtFlushBuffersFile(ssscFileHandle handle, ssscIoStatus* io) { return flushFile(handle, io); }

NTSTATUS ssscNtQueryDirectoryFile(ssscFileHandle handle, ssscIoStatus* io, void* buffer, uint32_t length,
                                  uint32_t cls, BOOLEAN single, const char16_t* pattern) {
    return queryDirectory(handle, buffer, length, cls, single, pattern ? pattern : u"", io);
}

BOOLEAN ssscNtGetFileSecurity(const char16_t* path, uint32_t parts, void* descriptor, uint32_t length,
                              uint32_t* needed) {
    // If the open fails, querySecurity never runs and *needed keeps the caller's value.
    return byPath(path, 0x1020000, [&](File* h) { return querySecurity(h, parts, descriptor, length, needed); });
}

BOOLEAN ssscNtSetFileSecurity(const char16_t* path, uint32_t parts, const void* descriptor, uint32_t length) {
    // The length must cover the whole descriptor: one byte less and the call fails with error
    // 1338.
    return byPath(path, 0x10C0000, [&](File* h) { return setSecurity(h, parts, descriptor, length); });
}

uint32_t ssscNtGetFileAttributes(const char16_t* path) {
    uint32_t attributes = 0xFFFFFFFF;
    // All ones stands for failure; ssscLastErrorGet then tells a missing file (2) from a missing
    // folder (3).
    if (!ssscNtGetFileInformation(path, &attributes, nullptr, nullptr, nullptr, nullptr)) return 0xFFFFFFFF;
    return attributes;
}

// One query serves all the values, and null ones are skipped. On failure none is written, so the
// caller's variables keep what they held.
BOOLEAN ssscNtGetFileInformation(const char16_t* path, uint32_t* attributes, uint64_t* creation, uint64_t* access,
                                 uint64_t* write, uint64_t* change) {
    return byPath(path, 0x80, [&](File* h) {
        uint8_t basic[kBasicInformationSize];
        NTSTATUS s = queryInformation(h, basic, sizeof basic, FileBasicInformation, nullptr);
        if (s < 0) return s;
        // The fields are read by offset in little-endian order: four 8-byte times at 0, 8, 16 and
        // 24, then the attributes at 32.
        if (creation) *creation = kr::le::get64(basic);
        if (access) *access = kr::le::get64(basic + 8);
        if (write) *write = kr::le::get64(basic + 16);
        if (change) *change = kr::le::get64(basic + 24);
        if (attributes) *attributes = kr::le::get32(basic + 32);
        return s;
    });
}

// Works on an open handle but reports like the by-path calls, with FALSE and the thread's last
// error. The package is filled only after both queries succeed, so a failure leaves it untouched.
BOOLEAN ssscNtGetFileProperties(ssscFileHandle handle, KRsfPropertiesPackage* p) {
    uint8_t basic[kBasicInformationSize], standard[kStandardInformationSize];
    NTSTATUS s = queryInformation(handle, basic, sizeof basic, FileBasicInformation, nullptr);
    if (s >= 0) s = queryInformation(handle, standard, sizeof standard, FileStandardInformation, nullptr);
    if (s < 0) return failed(s);
    p->Attributes = kr::le::get32(basic + 32);
    p->StoreInfo = 0;
    p->CreationTime = fileTime(kr::le::get64(basic));
    p->LastAccessedTime = fileTime(kr::le::get64(basic + 8));
    p->LastWrittenTime = fileTime(kr::le::get64(basic + 16));
    p->ChangedTime = fileTime(kr::le::get64(basic + 24));
    // Offset 8 of the standard information is the end of file, the length of the data; the
    // allocated size comes before it at offset 0.
    p->DefaultStreamSize = static_cast<int64_t>(kr::le::get64(standard + 8));
    lastError = 0;
    return TRUE;
}

uint32_t ssscRtlNtStatusToDosError(NTSTATUS status) { return statusToDosError(status); }

// Worth reading only straight after one of the calls that set it, on the same thread, since the
// next such call replaces it, with 0 if it succeeds.
uint32_t ssscLastErrorGet() { return lastError; }

const char16_t* ssscIrpNameGet(uint32_t major) {
    if (major < std::size(kIrpNames)) return kIrpNames[major];
    // 254 and 255 lie far beyond the table and are named apart; 28 to 253 fall through to the
    // invalid text.
    if (major == 254) return u"Rename Helper";
    if (major == 255) return u"Close Times";
    return u"Invalid IRP function code";
}

const char16_t* ssscSetInfoClassNameGet(uint32_t cls) {
    // Zero has to be ruled out first, as cls - 1 would wrap round. Class 10 reads position 9,
    // FileRenameInformation.
    if (cls >= 1 && cls <= std::size(kClassNames)) return kClassNames[cls - 1];
    return u"Bogus Setinfo Class";
}

// Writes into the caller's buffer, which must be modifiable. With "a\bc", the first call cuts at
// 1, returns "a" and sets Next to 2; the second restores the backslash and returns "bc"; the third
// returns null. A caller that stops early leaves the path cut at the last component, and a
// component must be used before the next call restores its backslash.
char16_t* ssscPathComponentNext(ssscPathCursor* c) {
    if (c->Cut) {
        *c->Cut = u'\\';
        c->Cut = nullptr;
    }
    while (c->Next && *c->Next == u'\\') ++c->Next;
    if (!c->Next || !*c->Next) {
        // Keeps the walk ended: further calls return null again.
        c->Next = nullptr;
        return nullptr;
    }
    char16_t* component = c->Next;
    char16_t* end = component;
    while (*end && *end != u'\\') ++end;
    if (*end) {
        *end = 0;
        // Only a real backslash is remembered. The last component ends at the path's own
        // terminator, where a restored backslash would overrun the string.
        c->Cut = end;
        c->Next = end + 1;
    } else {
        // Points at the terminator, so the next call finds nothing left.
        c->Next = end;
    }
    return component;
}
