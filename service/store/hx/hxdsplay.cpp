// The play of a Holdfast task's dynamic entries: a file the source opens
// is an open-file-table entry with a Holdfast object handle and a modify
// reservation; its data goes into the object's disk-cache file, opened
// when something must be written; sizes, times, attributes and security
// become the properties of the object's current instance; closes mark
// transaction-safe points.
//
// The table's mutex guards look-ups and table changes; it is released
// before a reservation is asked for where the entry may have to wait.
#include "service/store/hx/hxdsplay.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/fs/krnt.h"
#include "service/jm/jmfile.h"
#include "service/store/hx/hx.h"
#include "service/store/hx/hxds.h"
#include "service/store/hx/hxss.h"
#include "service/store/hx/hxxfer.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao.h"

using namespace kr::nt;

namespace {

// __hxdsFileHandleGet opens cache files with this access whatever access the source asked for; the
// entry's DesiredAccess is recorded and handed on by renames but does not decide the open.
constexpr uint32_t kCacheAccess = 0xC10C0000;

template <class... A>
void say(uint32_t level, std::u16string_view format, const A&... args) {
    // The level test spares the formatting, not the arguments: a caller's nameOf() or
    // cachePathOf() still builds its string when nothing is printed. A null screen, as after the
    // store's shutdown, prints nothing.
    if (__piciScreenHandle s = hxdsScreenGet(); s && piciVolumeLevelGet() >= level) piciPrintf(s, format, args...);
}
template <class... A>
void shout(std::u16string_view format, const A&... args) {
    if (__piciScreenHandle s = hxdsScreenGet()) piciPrintf(s, format, args...);
}

// Keeps the low 32 bits of the pointer, which is enough to tell entries apart in trace lines; it
// must not be turned back into a pointer.
uint32_t address(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

_ssscDestInfo& dest(__tmpmPolicySpecStruct* spec) { return ssscPolicyMemGet(spec)->Info.Dest; }

// The Holdfast time stamp of an entry's time.
uint32_t stampOf(__tmpmPolicySpecStruct* spec, uint64_t time) {
    // A time that converts to zero or below gives stamp 0 instead of wrapping into a huge unsigned
    // stamp far in the future.
    const pidtTime t = scEntryTimeToDateTime(time, dest(spec).dynContext);
    return t > 0 ? uint32_t(t) : 0;
}

// A stream entry points at its file through DefaultFile, and a file entry has none. The object
// handle, the reservation, the properties and the slot's path belong to the file entry, while the
// open cache file and the open counts belong to the entry itself, so handlers must pick the right
// one of the two.
__ssscOpenFileTableEntry fileOf(__ssscOpenFileTableEntry e) { return e->DefaultFile ? e->DefaultFile : e; }
bool isStream(__ssscOpenFileTableEntry e) { return (e->OFTState & ssscOFTStream) != 0; }
std::u16string nameOf(__ssscOpenFileTableEntry e) { return e->FileName ? e->FileName->Name : u""; }

void cachePathForget(__ssscOpenFileTableEntry file) {
    // Needed whenever the object may have moved to another slot (new contents, rename, delete):
    // with SecondName null, the next __hxdsFileHandleGet asks the catalog for the path again. Pass
    // the file entry, because a stream entry keeps its own stream name in SecondName.
    pimFree(file->SecondName);
    file->SecondName = nullptr;
}

BOOLEAN reserve(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    // FALSE means the entry has to wait and will be played again from its start, so a handler must
    // not have made a change that would count twice before it calls this.
    return _hxdsObjectReserve(spec, fileOf(e), FALSE, FALSE);
}

// A stream's name as the file layer keeps it: ":" and an attribute name of
// its namespaces (an optional ":$DATA" after it), nothing that could name
// anything but the slot's file.
bool streamNameSound(std::u16string_view name) {
    // Worked through: ":user.tag:$DATA" loses its first colon and the 6-character suffix, leaving
    // "user.tag", which passes. ":tag" fails for want of a namespace, and ":user.a:b" fails on the
    // colon left inside. The name is appended to a slot's path, hence the refusal of separators
    // and "..".
    if (name.size() < 2 || name[0] != u':') return false;
    std::u16string_view rest = name.substr(1);
    if (rest.ends_with(u":$DATA")) rest.remove_suffix(6);
    if (!rest.starts_with(u"user.") && !rest.starts_with(u"trusted.")) return false;
    if (rest.find(u"..") != std::u16string_view::npos) return false;
    for (char16_t c : rest)
        if (c == u'\\' || c == u'/' || c == u':' || c == 0) return false;
    return true;
}

// The cache file's path of an entry: the file's slot, or for a stream the
// slot followed by the stream's name.
std::u16string cachePathOf(__ssscOpenFileTableEntry e) {
    // While the file has no SecondName the result is empty, or a bare stream name, and must not be
    // opened; _hxdsCleanupIRPProcess tests SecondName for that reason.
    __ssscOpenFileTableEntry file = fileOf(e);
    std::u16string path = file->SecondName ? file->SecondName : u"";
    if (e != file && e->SecondName) path += e->SecondName;
    return path;
}

void cacheFileClose(__ssscOpenFileTableEntry e) {
    // Closes without recording a size or a transaction-safe point. Use cacheFileFinish where what
    // was written has to count, and this one where the contents are being replaced or dropped.
    if (e->DynamicFileHandle) close(e->DynamicFileHandle);
    e->DynamicFileHandle = nullptr;
}

[[noreturn]] void failOn(const std::u16string& path, NTSTATUS s, uint32_t code) {
    // The status and the path are attached before the throw so that they travel with the error to
    // whoever reports it.
    gseaAttachNumber(KRgseaNTError, uint32_t(s));
    gseaAttachText(KRgseaFileName, path);
    THROW(code);
}

}  // namespace

void __hxdsPropertiesLoad(__ssscOpenFileTableEntry e) {
    __ssscOpenFileTableEntry file = fileOf(e);
    // ssscOFTHoldfastDynamic says the copy in FileProperties is loaded. Handlers change that copy
    // and write it back whole, so it is read once and then carried along; entryDrop clears the
    // bit, and a rename that merges two entries does not pass it on.
    if (file->OFTState & ssscOFTHoldfastDynamic) return;
    vmaoObjectPropertiesGet(file->VMHandle, &file->FileProperties, nullptr);
    file->OFTState |= ssscOFTHoldfastDynamic;
}

BOOLEAN __hxdsFileHandleGet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, NTSTATUS* status,
                            File** handle) {
    // There are two separate results: FALSE means the reservation is pending and nothing was
    // tried, while TRUE means the attempt was made and *status tells how it went. A caller that
    // tests the return value alone would go on with a null handle after a failed open.
    __ssscOpenFileTableEntry file = fileOf(e);
    if (!file->VMHandle) pitBreakpoint(pitBreakpointNoStackTrace);
    if (!reserve(spec, e)) return FALSE;
    NTSTATUS s = STATUS_SUCCESS;
    // Errors thrown by the catalog while the slot is looked up become STATUS_UNSUCCESSFUL, so the
    // caller sees one kind of failure for both the slot and the file.
    TRY {
        if (!file->SecondName) {
            KRsfStorePath p = vmaoObjectDiskCachePathGet(file->VMHandle, nullptr);
            // The path is copied into pim memory because cachePathForget gives it back with
            // pimFree. The size is in bytes and includes the terminator: a path of 10 characters
            // takes (10 + 1) * 2 = 22 bytes.
            file->SecondName = static_cast<char16_t*>(pimMalloc((std::char_traits<char16_t>::length(p->Name) + 1) * 2));
            std::char_traits<char16_t>::copy(file->SecondName, p->Name, std::char_traits<char16_t>::length(p->Name) + 1);
            sfspStorePathFree(p);
        }
        if (!e->DynamicFileHandle) {
            const std::u16string path = cachePathOf(e);
            say(2, u"__hxdsFileHandleGet: %s\n", path);
            // ssscOFTHoldfastDynamicClosed is tested along with FILE_OPEN, ahead of the
            // overwriting cases: a file closed because the object's data was sent again must be
            // reopened with that data intact. Otherwise FILE_CREATE and FILE_OVERWRITE both become
            // FILE_OVERWRITE_IF, which neither fails on a file that exists nor on one that does
            // not.
            uint32_t disposition = e->CreateDisposition;
            // The cache file is the slot's, not the source's file: a create
            // that started the contents again has taken a fresh slot whose
            // file does not exist yet, so it is made whatever the source's
            // disposition required of the source's file.
            if (disposition == FILE_OPEN || (e->OFTState & ssscOFTHoldfastDynamicClosed)) disposition = FILE_OPEN_IF;
            else if (disposition == FILE_CREATE || disposition == FILE_OVERWRITE) disposition = FILE_OVERWRITE_IF;
            IoStatus io;
            File* h = nullptr;
            // The cache's files are the service's own: no other user reads them.
            s = createFile(&h, kCacheAccess, path, nullptr, FILE_ATTRIBUTE_NORMAL, 7, disposition,
                           FILE_NON_DIRECTORY_FILE, &io, 0600);
            if (!NT_SUCCESS(s)) {
                say(1, u"__hxdsFileHandleGet: NtCreateFile failed for %s; Status = %x.\n", path, uint32_t(s));
                // The next attempt asks the catalog for the slot afresh instead of trying the same
                // path again.
                cachePathForget(file);
            } else {
                e->DynamicFileHandle = h;
                // The open itself may have made or emptied the file, so the size counts as changed
                // even if no write follows; the next _hxdsFileSizeUpdate then records it.
                e->OFTState = (e->OFTState & ~(hxdsOFTCreated | ssscOFTHoldfastDynamicClosed)) | hxdsOFTWriteAccess |
                              hxdsOFTSizeChanged;
            }
        }
    } CATCH {
        say(1, u"__hxdsFileHandleGet: Caught VM error = %x\n", CATCH_CODE);
        s = STATUS_UNSUCCESSFUL;
    } END
    *status = s;
    if (handle) *handle = e->DynamicFileHandle;
    return TRUE;
}

namespace {

// The cache file of a handler that needs it: FALSE while the reservation
// is pending; a file that cannot be had fails the entry.
BOOLEAN cacheFileNeed(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, const char16_t* who) {
    // The order of the outcomes matters to handlers: FALSE must be passed on so that the entry is
    // played again, TRUE guarantees an open DynamicFileHandle, and any failure leaves by a throw.
    NTSTATUS s = STATUS_SUCCESS;
    if (!__hxdsFileHandleGet(spec, e, &s, nullptr)) return FALSE;
    if (NT_SUCCESS(s)) return TRUE;
    if (!fileOf(e)->SecondName) {
        shout(u"%sCould not get cache slot for: %s\n", who, nameOf(e));
        failOn(nameOf(e), s, hxdsErrorCacheFile);
    }
    const std::u16string path = cachePathOf(e);
    shout(u"%sCould not open file: %s, error = %x\n", who, path, uint32_t(s));
    failOn(path, s, hxdsErrorCacheFile);
}

void propertiesSet(__ssscOpenFileTableEntry e) {
    // The whole package is written, so __hxdsPropertiesLoad or a full reset must have filled
    // FileProperties first; otherwise stale values would replace the object's own.
    __ssscOpenFileTableEntry file = fileOf(e);
    vmaoObjectDataSet(file->VMHandle, &file->FileProperties, nullptr, 0);
}

}  // namespace

void _hxdsFileSizeUpdate(__ssscOpenFileTableEntry e) {
    // DefaultStreamSize describes the file's unnamed data, so a stream's size is not recorded and
    // its flag is simply dropped.
    if (isStream(e) || !(e->OFTState & hxdsOFTSizeChanged)) {
        e->OFTState &= ~hxdsOFTSizeChanged;
        return;
    }
    uint8_t standard[kStandardInformationSize];
    IoStatus io;
    if (!e->DynamicFileHandle ||
        !NT_SUCCESS(queryInformation(e->DynamicFileHandle, standard, sizeof standard, FileStandardInformation, &io))) {
        say(1, u"_hxdsFileSizeUpdate: Unable to get file size for %s\n", cachePathOf(e));
        // The changed flag stays set here, so a later call can still record the size once the file
        // can be queried.
        return;
    }
    __hxdsPropertiesLoad(e);
    KRsfPropertiesPackage& p = e->FileProperties;
    // The standard information starts with the 8-byte allocation size; the end of file follows at
    // offset 8.
    p.DefaultStreamSize = int64_t(kr::le::get64(standard + 8));
    // The archive bit 0x20 marks the file as changed. FILE_ATTRIBUTE_NORMAL (0x80) is valid only
    // on its own, so it goes: 0x80 becomes 0xA0 and then 0x20.
    p.Attributes = (p.Attributes | 0x20) & ~uint32_t{FILE_ATTRIBUTE_NORMAL};
    if (e->OFTState & ssscOFTDirectory) p.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (e->OFTState & ssscOFTFile) p.Attributes &= ~FILE_ATTRIBUTE_DIRECTORY;
    propertiesSet(e);
    e->OFTState &= ~hxdsOFTSizeChanged;
}

void __hxdsBasicInfoApply(__ssscOpenFileTableEntry e, const uint8_t* basic, BOOLEAN merge, uint32_t stamp) {
    // The object must be reserved already. `basic` is laid out as four 64-bit times at offsets 0,
    // 8, 16 and 24 and the attributes at 32, and a zero field means "leave as it is". The result
    // goes to the object's current instance and closes with a transaction-safe point at the
    // entry's time.
    __hxdsPropertiesLoad(e);
    __ssscOpenFileTableEntry file = fileOf(e);
    KRsfPropertiesPackage& p = file->FileProperties;
    pidtFILETIME* times[] = {&p.CreationTime, &p.LastAccessedTime, &p.LastWrittenTime, &p.ChangedTime};
    for (int i = 0; i < 4; ++i) {
        const uint64_t t = kr::le::get64(basic + 8 * i);
        if (!t) continue;
        times[i]->dwLowDateTime = uint32_t(t);
        times[i]->dwHighDateTime = uint32_t(t >> 32);
    }
    if (const uint32_t attributes = kr::le::get32(basic + 32)) {
        // With merge the directory and compressed bits survive from the stored properties, since
        // setting basic information cannot change them on NT: stored 0x820 and incoming 0x1 give
        // 0x800 | 0x1 = 0x801. Without merge the incoming attributes stand alone.
        const uint32_t kept = merge ? p.Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED) : 0;
        p.Attributes = attributes | kept;
    }
    if (isStream(e)) p.StoreInfo |= 0x4;
    // The kind the table knows wins over the attribute bits in the entry; an entry with neither
    // kind bit keeps what the attributes say.
    if (file->OFTState & ssscOFTDirectory) p.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (file->OFTState & ssscOFTFile) p.Attributes &= ~FILE_ATTRIBUTE_DIRECTORY;
    // FILE_ATTRIBUTE_NORMAL stays only when it is the sole bit: 0x80 is kept, while 0x80 with the
    // directory bit, 0x90, becomes 0x10.
    if (p.Attributes != FILE_ATTRIBUTE_NORMAL) p.Attributes &= ~FILE_ATTRIBUTE_NORMAL;
    propertiesSet(e);
    vmaoObjectTransactionSafe(file->VMHandle, stamp);
}

void __hxdsOFTVMClose(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    e->EntryPlayedTime = 0;
    // ssscOFTHandleUncounted means the last cleanup has already given back this entry's share of
    // the object handle; counting it down again here would take away another entry's share.
    _ssscVMObjectHandleClose(e, (e->OFTState & ssscOFTHandleUncounted) ? FALSE : TRUE, FALSE);
    // A held entry keeps its place in the table for whoever holds it and loses only the source's
    // file ID. Otherwise the entry is removed below, and callers must not use it or report it as
    // worked afterwards.
    if (e->OFTState & ssscOFTHeld) {
        if (e->DynamicFileID) scOFTEntryIDClear(spec, e, e->DynamicFileID);
        return;
    }
    say(2,
        isStream(e) ? u"__hxdsOFTVMClose: Removing stream entry from OFT (0x%0X) for: %s (%x)\n"
                    : u"__hxdsOFTVMClose: Removing entry from OFT (0x%0X) for: %s (%x)\n",
        address(e), nameOf(e), e->DynamicFileID);
    _ssscOFTEntryRemove(spec, e->DynamicFileID, e);
}

namespace {

// Counts the entry's share of the object handle (the create's and the
// open-file-table record's step).
void handleCount(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    // Has to run before the caller raises ReferenceCount, since a count of 0 is how it sees that
    // the entry has no share yet. Without a handle it gets one with a share; with a handle and no
    // references it adds a share and clears the uncounted mark; with references it does nothing.
    __ssscOpenFileTableEntry file = fileOf(e);
    if (!e->VMHandle) {
        _ssscVMObjectHandleGet(spec, e, TRUE);
    } else if (e->ReferenceCount == 0) {
        ++file->VMReferenceCount;
        file->OFTState &= ~ssscOFTHandleUncounted;
    }
}

void kindSet(__ssscOpenFileTableEntry e, uint32_t options) {
    // The two kinds exclude each other, so setting one clears the other; options that name neither
    // leave the kind as it was.
    if (options & FILE_DIRECTORY_FILE) e->OFTState = (e->OFTState | ssscOFTDirectory) & ~ssscOFTFile;
    if (options & FILE_NON_DIRECTORY_FILE) e->OFTState = (e->OFTState | ssscOFTFile) & ~ssscOFTDirectory;
}

bool volumeRoot(const std::u16string& path) { return path.size() == 3 && path[1] == u':' && path[2] == u'\\'; }

// The entry's closing of its cache file at a last close or cleanup: its
// size recorded, a transaction-safe point at the entry's time.
void cacheFileFinish(__ssscOpenFileTableEntry e, uint32_t stamp, const char16_t* format) {
    if (!e->DynamicFileHandle) return;
    // The size is read through the open handle and the safe point should cover it, so both come
    // before the close. With no file open the function has returned already and no safe point is
    // made here.
    _hxdsFileSizeUpdate(e);
    vmaoObjectTransactionSafe(fileOf(e)->VMHandle, stamp);
    say(3, format, nameOf(e), e->DynamicFileID);
    cacheFileClose(e);
}

}  // namespace

BOOLEAN _hxdsCreateFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                  __ssscOpenFileTableEntry* worked) {
    // Finds or makes the table entry for the file ID, counts the open, then either restarts the
    // object's contents or, for a stream, opens its cache file. It can return FALSE after the
    // table has changed, so the entry is played again and the counting below must take place once.
    KR_CREATE_DATA_DESCRIPTION c{};
    std::u16string source;
    if (!jmCreateDataGet(*entry, c, &source)) scEntryBad(*entry);
    const scDynamicData d = scDynamicOf(*entry);
    uint32_t options = d.Area.Parameters[1] & 0xFFC7;
    // The second parameter packs two values: 0x05000040 gives disposition 5 (FILE_OVERWRITE_IF)
    // and options 0x40 (FILE_NON_DIRECTORY_FILE).
    const uint32_t disposition = d.Area.Parameters[1] >> 24, attributes = d.Area.Parameters[2] & 0xFFFF;
    if ((options & FILE_NON_DIRECTORY_FILE) && volumeRoot(source))
        options = (options & ~FILE_NON_DIRECTORY_FILE) | FILE_DIRECTORY_FILE;
    // The search starts at index 2 to step over the drive's colon: in C:\a:user.t it finds the
    // colon at index 4. The name is checked before the table is touched, so a refused create
    // leaves no entry behind.
    const std::size_t colon = source.find(u':', 2);
    if (colon != std::u16string::npos && !streamNameSound(std::u16string_view(source).substr(colon))) {
        shout(u"_hxdsCreateFileIRPProcess: stream name refused: %s\n", source);
        gseaAttachText(KRgseaFileName, source);
        THROW(hxdsErrorCacheFile);
    }
    _ssscDestInfo& dd = dest(spec);
    __ssscOpenFileTableEntry e = nullptr;
    bool fresh = false;
    {
        pismMutexGuard guard(dd.OpenFileListMutex);
        e = scOFTEntryByID(spec, d.Area.FileID);
        if (e) {
            // The ID is known under another name. An entry the synchronization is also working on
            // cannot be renamed under it and ends as an ephemeral file; a held one keeps its name;
            // any other takes the name the source uses now.
            if (nameOf(e) != source) {
                say(1, u"_hxdsCreateFileIRPProcess: *** Name mismatch ***\n    %s\n    %s\n", source, nameOf(e));
                if (e->SyncFileID) THROW(hxdsErrorEphemeral);
                if (e->OFTState & ssscOFTHeld) say(1, u"_hxdsCreateFileIRPProcess: *** Object already in transaction");
                else scOFTEntryRename(spec, e, source.c_str());
            }
        } else if ((e = scOFTEntryByName(spec, source.c_str()))) {
            if (e->DynamicFileID && e->DynamicFileID != d.Area.FileID) {
                // Worked out before the counts are zeroed, because they tell whether the earlier
                // open still owns a share of the handle. That open's ID is replaced by the new
                // one, so its share has to go too, and the test of VMReferenceCount keeps the
                // count from passing below zero.
                const bool counted = e->VMHandle && (e->ReferenceCount || e->OpenWriteCount);
                scOFTEntryIDClear(spec, e, e->DynamicFileID);
                e->ReferenceCount = e->OpenWriteCount = 0;
                if (counted && !(fileOf(e)->OFTState & ssscOFTHandleUncounted) && fileOf(e)->VMReferenceCount)
                    --fileOf(e)->VMReferenceCount;
            }
            scOFTEntryIDSet(spec, e, d.Area.FileID);
            // The source has the file open now, so the entry must outlive the single operation it
            // may have been made for.
            e->OFTState &= ~ssscOFTRemoveAtRelease;
        } else {
            const uint32_t kind = (options & FILE_NON_DIRECTORY_FILE) ? uint32_t{ssscOFTFile}
                                  : (options & FILE_DIRECTORY_FILE)   ? uint32_t{ssscOFTDirectory}
                                                                      : 0u;
            e = scOFTEntryCreate(spec, source.c_str(), kind, 0);
            fresh = true;
        }
        kindSet(e, options);
    }
    e->CreateOptions = options;
    e->CreateDisposition = uint16_t(disposition);
    e->DesiredAccess = c.DesiredAccess;
    if (options & FILE_DELETE_ON_CLOSE) e->OFTState |= hxdsOFTDeleteOnClose;
    if (fresh) {
        scOFTEntryInsert(spec, e, nullptr);
        scOFTEntryIDSet(spec, e, d.Area.FileID);
    }
    __ssscOpenFileTableEntry file = fileOf(e);
    // hxdsOFTCounted spans the passes of one create. The first pass raises the counts from 0 to 1
    // and may then return FALSE for a pending reservation; the second pass sees the bit and leaves
    // them at 1.
    if (!(file->OFTState & hxdsOFTCounted)) {
        handleCount(spec, e);
        ++e->OpenWriteCount;
        ++e->ReferenceCount;
        file->OFTState |= hxdsOFTCounted;
    }
    if (!isStream(e)) {
        if (d.Area.ContextArg != 1) {
            // The source superseded, created or overwrote the file: the
            // object's contents start again.
            if (!reserve(spec, e)) return FALSE;
            __hxdsPropertiesLoad(e);
            // The attributes are rebuilt from the create's: the archive bit is added,
            // FILE_ATTRIBUTE_NORMAL is dropped, and the directory bit follows the kind in the
            // table.
            uint32_t a = (attributes & ~FILE_ATTRIBUTE_NORMAL) | 0x20;
            if (e->OFTState & ssscOFTDirectory) a |= FILE_ATTRIBUTE_DIRECTORY;
            else if (e->OFTState & ssscOFTFile) a &= ~FILE_ATTRIBUTE_DIRECTORY;
            // ContextArg carries NT's result of the create: 0 is superseded, 2 is created. Both
            // make a new file, so all properties start from zero; for an overwrite the times and
            // other properties stay and the size alone goes back to 0.
            if (d.Area.ContextArg == 0 || d.Area.ContextArg == 2) {
                e->FileProperties = {};
                e->FileProperties.Attributes = a;
            } else {
                e->FileProperties.DefaultStreamSize = 0;
                e->FileProperties.Attributes |= a;
            }
            // The create's own descriptor (the codec checked that it lies
            // within the entry) goes with the new contents.
            vmaoObjectDataSet(e->VMHandle, &e->FileProperties, c.SecLength ? d.Data + c.SecOffset : nullptr,
                              c.SecLength);
            // The old handle is closed without recording its size, since that size belongs to the
            // contents just thrown away. The path is forgotten before the purge, so the next write
            // cannot land in the old slot.
            cacheFileClose(e);
            cachePathForget(e);
            e->OFTState &= ~hxdsOFTCreated;
            vmaoObjectCachePurge(e->VMHandle);
        }
    } else if (!cacheFileNeed(spec, e, u"_hxdsCreateFileIRPProcess: ")) {
        return FALSE;
    }
    // This pass is complete; clearing the bit lets the next create of the same file count its own
    // open.
    file->OFTState &= ~hxdsOFTCounted;
    say(2, u"Opening file %s (%x)\n    Ref count = %d, Write count = %d\n", source, d.Area.FileID,
        int32_t(e->ReferenceCount), int32_t(e->OpenWriteCount));
    *worked = e;
    return TRUE;
}

BOOLEAN _hxdsCloseFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                 __ssscOpenFileTableEntry* worked) {
    // A close ends one reference, and the last one ends the entry's play: the cache file is
    // finished and the entry leaves the table unless it is held. `worked` is left alone in that
    // last case because the entry may no longer exist.
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, d.Area.FileID);
    if (!e) {
        say(1, u"Got a close dynamic journal entry for a file (%x) we do not have open\n", d.Area.FileID);
        return TRUE;
    }
    say(2, u"Close for %s (%x)\n", nameOf(e), d.Area.FileID);
    // A close without a matching open must not count down from 0, which would wrap and keep the
    // entry open for good.
    if (!e->ReferenceCount) pitBreakpoint(pitBreakpointNoStackTrace);
    else --e->ReferenceCount;
    if (e->ReferenceCount) {
        *worked = e;
        return TRUE;
    }
    // A cleanup has usually finished the cache file by now; this catches one that was opened or
    // written after it, for instance by paged writes.
    cacheFileFinish(e, stampOf(spec, d.Area.Time), u"_hxdsCloseFileIRPProcess: Closing handle for: %s (%x)\n");
    e->OFTState &= ~(hxdsOFTCreated | hxdsOFTWriteAccess | hxdsOFTDeleteOnClose);
    __hxdsOFTVMClose(spec, e);
    return TRUE;
}

BOOLEAN _hxdsCleanupIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                               __ssscOpenFileTableEntry* worked) {
    // A cleanup means a user handle was closed, while references to the file object can last until
    // the close. OpenWriteCount therefore falls here and ReferenceCount in
    // _hxdsCloseFileIRPProcess, and the entry stays in the table in between.
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, d.Area.FileID);
    if (!e) {
        say(1, u"Got a cleanup dynamic journal entry for a file (%x) we do not have open\n", d.Area.FileID);
        return TRUE;
    }
    say(2, u"Cleanup for %s (%x)\n", nameOf(e), d.Area.FileID);
    // Asked for before OpenWriteCount is lowered: a pass that has to wait changes no count, so
    // playing the entry again does not count down twice.
    if (!reserve(spec, e)) return FALSE;
    e->OFTState &= ~hxdsOFTCreated;
    if (e->OpenWriteCount && --e->OpenWriteCount == 0) {
        const uint32_t stamp = stampOf(spec, d.Area.Time);
        cacheFileFinish(e, stamp, u"_hxdsCleanupIRPProcess: Closing handle for %s (%x)\n");
        // A deletion takes effect when the last handle goes, either because the source marked this
        // cleanup or because an earlier create or disposition request set the flag.
        if ((d.Area.ContextArg & jmContextMarked) || (e->OFTState & hxdsOFTDeleteOnClose)) {
            if (isStream(e)) {
                const std::u16string path = cachePathOf(e);
                if (fileOf(e)->SecondName) {
                    File* h = nullptr;
                    IoStatus io;
                    // Opening with FILE_DELETE_ON_CLOSE and closing at once deletes the stream's
                    // file alone; the object itself stays and gets a safe point. A failed open is
                    // passed over, as a stream that was never written has no file.
                    if (NT_SUCCESS(createFile(&h, 0x10000, path, nullptr, 0, 7, FILE_OPEN, FILE_DELETE_ON_CLOSE, &io)))
                        close(h);
                }
                vmaoObjectTransactionSafe(fileOf(e)->VMHandle, stamp);
            } else {
                cachePathForget(e);
                vmaoObjectDelete(e->VMHandle, stamp);
            }
            e->OFTState &= ~hxdsOFTDeleteOnClose;
        }
        e->OFTState &= ~hxdsOFTWriteAccess;
        // The share goes back at the last cleanup, and the mark set next stops the later close
        // from giving it back a second time.
        _ssscVMObjectHandleClose(e, TRUE, FALSE);
        e->OFTState |= ssscOFTHandleUncounted;
    }
    *worked = e;
    return TRUE;
}

namespace {

// The entry of a handler on an open file; null when the entry is done
// without one (an orphan, `OrphanIORestart` 0).
__ssscOpenFileTableEntry openEntry(__tmpmPolicySpecStruct* spec, uint32_t id, const char16_t* missing,
                                   uint32_t orphanCode) {
    __ssscOpenFileTableEntry e = scOFTEntryByID(spec, id);
    if (e) return e;
    // The setting is read again for each orphan. At its default of 1 the throw ends the entry with
    // the caller's own code; at 0 the null return lets the caller report the entry as done.
    say(1, missing);
    if (sshxOrphanIORestartGet()) THROW(orphanCode);
    return nullptr;
}

}  // namespace

namespace {

// The entry a write goes to with its cache file open (the table's mutex
// held): null when the write is done without one (an orphan skipped, or
// the object closed already); `pending` while the reservation waits.
__ssscOpenFileTableEntry writeTarget(__tmpmPolicySpecStruct* spec, uint32_t id, bool paged, bool* pending) {
    *pending = false;
    __ssscOpenFileTableEntry e = openEntry(
        spec, id, u"Got a write dynamic journal entry for a file we do not have open\n", hxdsErrorOrphanWrite);
    if (!e) return nullptr;
    // Tested before cacheFileNeed, which cannot work without an object handle. Paged writes may
    // well arrive after the user's handles are closed, so such a write is skipped and not treated
    // as an error.
    if (!fileOf(e)->VMHandle) {
        say(1, u"Got %s Write to closed file: %s\n", paged ? u"Paged" : u"Sequential", nameOf(e));
        return nullptr;
    }
    if (!cacheFileNeed(spec, e, u"hxdsWriteFileIRPProcess: ")) {
        *pending = true;
        return nullptr;
    }
    return e;
}

void writeEnd(__ssscOpenFileTableEntry e, NTSTATUS s) {
    if (!NT_SUCCESS(s)) {
        // A full disk gets its own code, so that it can be told apart from other write errors
        // further up.
        if (s == STATUS_DISK_FULL) {
            shout(u"Disk FULL error writing: %s\n", nameOf(e));
            failOn(nameOf(e), s, hxdsErrorDiskFull);
        }
        shout(u"Write FAILED! %s Error code %x\n", nameOf(e), uint32_t(s));
        failOn(nameOf(e), s, hxdsErrorWrite);
    }
    // The size is not looked up per write; the flag leaves that to the next _hxdsFileSizeUpdate,
    // once for a whole series of writes.
    e->OFTState = (e->OFTState & ~hxdsOFTCreated) | hxdsOFTSizeChanged;
}

}  // namespace

BOOLEAN hxdsWriteFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    const uint32_t length = d.Area.Parameters[0];
    // The offset comes in two halves, low first: 0x10 and 1 give 0x100000010.
    const uint64_t offset = d.Area.Parameters[2] | (uint64_t{d.Area.Parameters[3]} << 32);
    // The length named must not exceed the bytes the entry carries, or the write would read past
    // its data.
    if (length > d.Length) scEntryBad(*entry);
    const bool paged = (d.Area.ContextArg & jmContextPagingIO) != 0;
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    bool pending = false;
    __ssscOpenFileTableEntry e = writeTarget(spec, d.Area.FileID, paged, &pending);
    if (!e) return pending ? FALSE : TRUE;
    uint32_t count = length;
    // NT writes mapped and cached pages whole, and such a write never extends a file. It is cut at
    // the cache file's end here, since otherwise the padding of the last page would become part of
    // the file.
    if (paged) {
        uint8_t standard[kStandardInformationSize];
        IoStatus io;
        const NTSTATUS s =
            queryInformation(e->DynamicFileHandle, standard, sizeof standard, FileStandardInformation, &io);
        if (!NT_SUCCESS(s)) {
            say(1, u"Cannot GetFileSize in paged write, error = %x\n", uint32_t(s));
        } else {
            const uint64_t eof = kr::le::get64(standard + 8);
            if (offset >= eof) {
                say(2, u"Paged write beyond end-of-file. EOF = %I64d, Offset = %I64d, Len = %d\n", eof, offset,
                    length);
                return TRUE;
            }
            // With the end of file at 5000, a page of 4096 bytes at offset 4096 is cut to 5000 -
            // 4096 = 904 bytes.
            if (offset + length > eof) count = uint32_t(eof - offset);
        }
        say(3, u"Paged write to: FileID = %x, Length = %d(%x), Offset = %I64d(%I64x)\n", d.Area.FileID, count, count,
            offset, offset);
    } else {
        say(3, u"Write to: FileID = %x, Length = %d(%x), Offset = %I64d(%I64x)\n", d.Area.FileID, count, count, offset,
            offset);
    }
    IoStatus io;
    writeEnd(e, writeFile(e->DynamicFileHandle, d.Data, count, offset, &io));
    *worked = e;
    return TRUE;
}

// A run of sequential writes of one object goes to its cache file in one
// call: the file system then takes the data in large pieces instead of a
// page at a time.
BOOLEAN hxdsWriteRunProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                            __ssscOpenFileTableEntry* worked) {
    scWriteRun run;
    // Where the entries do not form one run, they are played one by one. Starting over after a
    // wait is harmless because a write names its own offset and puts the same bytes there again.
    if (!scWriteRunGet(entries, count, &run)) {
        // Played again from the first should one have to wait.
        for (uint32_t k = 0; k < count; ++k)
            if (!hxdsWriteFileIRPProcess(spec, &entries[k], worked)) return FALSE;
        return TRUE;
    }
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    bool pending = false;
    __ssscOpenFileTableEntry e = writeTarget(spec, run.FileID, false, &pending);
    // An orphan or an already closed object is skipped for the whole run, since a run has a single
    // file ID.
    if (!e) return pending ? FALSE : TRUE;
    say(3, u"Write run to: FileID = %x, Writes = %d, Offset = %I64d(%I64x)\n", run.FileID, count, run.Offset,
        run.Offset);
    IoStatus io;
    writeEnd(e, writeFileGather(e->DynamicFileHandle, run.Parts.data(), count, run.Offset, &io));
    *worked = e;
    return TRUE;
}

BOOLEAN _hxdsSetSecurityIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                   __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e =
        openEntry(spec, d.Area.FileID,
                  u"Got a set security information dynamic journal entry for a file we do not have open\n",
                  hxdsErrorOrphanSecurity);
    if (!e) return TRUE;
    if (!reserve(spec, e)) return FALSE;
    __ssscOpenFileTableEntry file = fileOf(e);
    // A descriptor belongs to the object, so one set through a stream goes to the stream's file.
    // No properties are passed with it, and the safe point after it makes the change part of a
    // consistent state at the entry's time.
    vmaoObjectDataSet(file->VMHandle, nullptr, d.Data, d.Length);
    vmaoObjectTransactionSafe(file->VMHandle, stampOf(spec, d.Area.Time));
    say(3, u"Set Security Info succeeded\n");
    *worked = e;
    return TRUE;
}

BOOLEAN _hxdsFlushBuffersIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                    __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e =
        openEntry(spec, d.Area.FileID, u"Got a flush buffers dynamic journal entry for a file we do not have open\n",
                  hxdsErrorOrphanFlush);
    if (!e) return TRUE;
    // The file is opened if it is not open yet, so a flush may itself have to wait for the
    // reservation.
    if (!cacheFileNeed(spec, e, u"_hxdsFlushBuffersIRPProcess: ")) return FALSE;
    IoStatus io;
    const NTSTATUS s = flushFile(e->DynamicFileHandle, &io);
    if (!NT_SUCCESS(s)) {
        shout(u"Flush buffers FAILED! %s Error code %x\n", nameOf(e), uint32_t(s));
        failOn(nameOf(e), s, hxdsErrorFlush);
    }
    say(3, u"Flush buffers succeeded\n");
    *worked = e;
    return TRUE;
}

BOOLEAN _hxdsFsCtrlIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                              __ssscOpenFileTableEntry* worked) {
    // Two control codes have an effect, compression and zeroing a range; the rest are reported as
    // done. Compression changes both the object's attributes and the cache file, and zeroing the
    // cache file alone.
    const scDynamicData d = scDynamicOf(*entry);
    const uint32_t code = d.Area.Parameters[2], inputLength = d.Area.Parameters[1];
    if (inputLength > d.Length) scEntryBad(*entry);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = openEntry(
        spec, d.Area.FileID, u"Got a FsCtrl dynamic journal entry for a file we do not have open\n", hxdsErrorOrphanFsCtrl);
    if (!e) return TRUE;
    const bool compression = code == 0x9C040 && inputLength >= 2;
    if (compression && !isStream(e)) {
        if (!reserve(spec, e)) return FALSE;
        __hxdsPropertiesLoad(e);
        // The input is a 16-bit format number, 0 meaning not compressed. The change is made in the
        // loaded properties first, so it is kept for a folder too, which has no cache file and
        // ends here.
        if (kr::le::get16(d.Data)) e->FileProperties.Attributes |= FILE_ATTRIBUTE_COMPRESSED;
        else e->FileProperties.Attributes &= ~FILE_ATTRIBUTE_COMPRESSED;
        propertiesSet(e);
        if (e->OFTState & ssscOFTDirectory) {
            *worked = e;
            return TRUE;
        }
    }
    // The input holds two 64-bit offsets, the start and the end of the range, hence the 16 bytes.
    const bool zero = code == 0x980C8 && inputLength >= 16;
    if (!compression && !zero) {
        // Only the codes above change a cache file; a peer names no other
        // (set sparse among them: nothing to do).
        if (code != 0x900C4) say(1, u"FSCTL 0x%x skipped: %s\n", code, nameOf(e));
        *worked = e;
        return TRUE;
    }
    if (!cacheFileNeed(spec, e, u"_hxdsFsCtrlIRPProcess: ")) return FALSE;
    NTSTATUS s = STATUS_SUCCESS;
    IoStatus io;
    if (compression) {
        uint8_t basic[kBasicInformationSize] = {};
        // Zero attributes would mean "no change" to the file system, so FILE_ATTRIBUTE_NORMAL
        // stands for "not compressed".
        kr::le::put32(basic + 32, kr::le::get16(d.Data) ? FILE_ATTRIBUTE_COMPRESSED : FILE_ATTRIBUTE_NORMAL);
        s = setInformation(e->DynamicFileHandle, basic, sizeof basic, FileBasicInformation, &io);
    } else {
        const uint64_t from = kr::le::get64(d.Data), to = kr::le::get64(d.Data + 8);
        s = scZeroDataWrite(e->DynamicFileHandle, from, to);
        if (to > from) e->OFTState |= hxdsOFTSizeChanged;
    }
    if (!NT_SUCCESS(s)) {
        shout(u"FSCTL FAILED! %s, Error code = %d\n", nameOf(e), statusToDosError(s));
        failOn(nameOf(e), s, hxdsErrorFsCtrl);
    }
    *worked = e;
    return TRUE;
}

BOOLEAN _hxdsBasicInfoByPathSet(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                __ssscOpenFileTableEntry e) {
    // Applies times and attributes without a cache file. Called with the entry when the source has
    // the file open, or with null when the file ID is unknown; then the path that follows the
    // basic information names the file, and an entry is found or made for it.
    const scDynamicData d = scDynamicOf(*entry);
    if (d.Area.Parameters[0] < kBasicInformationSize || d.Length < kBasicInformationSize) scEntryBad(*entry);
    bool unopened = false;
    if (!e) {
        const std::u16string source = scEntryTextAt(*entry, d, kBasicInformationSize);
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = scOFTEntryByName(spec, source.c_str());
        if (e) {
            if (e->DynamicFileID && e->DynamicFileID != d.Area.FileID) pitBreakpoint(pitBreakpointNoStackTrace);
            if (!e->DynamicFileID) scOFTEntryIDSet(spec, e, d.Area.FileID);
            e->OFTState &= ~ssscOFTRemoveAtRelease;
        } else {
            e = scOFTEntryCreate(spec, source.c_str(), ssscOFTRemoveAtRelease, 0);
            scOFTEntryInsert(spec, e, nullptr);
            scOFTEntryIDSet(spec, e, d.Area.FileID);
        }
        // An entry found by name has just lost this bit, so it is set only on one made here for
        // this single change; that one is taken out of the table again at the end.
        unopened = (e->OFTState & ssscOFTRemoveAtRelease) != 0;
    }
    if (!e->VMHandle) _ssscVMObjectHandleGet(spec, e, TRUE);
    // The table's mutex is not held here, as the reservation may have to wait.
    if (!reserve(spec, e)) return FALSE;
    __hxdsBasicInfoApply(e, d.Data, TRUE, stampOf(spec, d.Area.Time));
    if (unopened) {
        if (e->DynamicFileHandle) pitBreakpoint(pitBreakpointNoStackTrace);
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        __hxdsOFTVMClose(spec, e);
    }
    return TRUE;
}

void __hxdsStreamVMHandlesUpdate(__ssscOpenFileTableEntry file) {
    // Streams carry a copy of their file's handle, so this has to follow any change of the file
    // entry's VMHandle; a stream would otherwise go on with the handle from before the rename.
    for (__ssscOpenFileTableEntry s : scOFTStreams(file)) s->VMHandle = file->VMHandle;
}

namespace {

// Takes the entry out of the play: its reservation and handles given
// back, then out of the table (a held one keeps its place).
void entryDrop(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    // No size is recorded: the caller has finished the file beforehand, moved its handle away, or
    // the contents are being replaced. Afterwards the entry may be used only if it is held.
    cacheFileClose(e);
    cachePathForget(e);
    e->ReferenceCount = e->OpenWriteCount = 0;
    e->OFTState &= ~(hxdsOFTCreated | hxdsOFTWriteAccess | hxdsOFTDeleteOnClose | ssscOFTHoldfastDynamic);
    if (e->OFTState & ssscOFTHeld) {
        e->VMReferenceCount = 0;
        if (e->DynamicFileID) scOFTEntryIDClear(spec, e, e->DynamicFileID);
        return;
    }
    // The entry leaves the list of release requests before it leaves the table, so that
    // _hxdsObjectReleaseCheck does not meet an entry that is gone.
    _hxdsReleaseListRemove(spec, e);
    _ssscVMObjectHandleCloseAlways(e);
    say(2, u"hxdsSetFileInfoIRPProcess: Removing entry from OFT (0x%0X) for: %s\n", address(e), nameOf(e));
    _ssscOFTEntryRemove(spec, e->DynamicFileID, e);
}

// The Holdfast rename at the entry's time; a deleted source while the
// synchronization still runs is an ephemeral file.
_vmObjectHandle objectRenamed(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, const std::u16string& to,
                              uint32_t stamp) {
    // The path is freed on both ways out. The ephemeral case is noted in a flag and thrown after
    // END, because the new error must not be raised inside the catch; any other error, or a
    // deleted source once the synchronization has ended, is passed on as it came.
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, to.c_str(), ssscSystemNameGet(spec), nullptr);
    _vmObjectHandle renamed = nullptr;
    bool ephemeral = false;
    TRY {
        vmaoObjectRename(e->VMHandle, path, stamp, &renamed);
    } CATCH {
        sfspStorePathFree(path);
        if (CATCH_CODE != vmErrorRenameDeleted || dest(spec).LastSyncEntryPlayed) THROW_LAST;
        ephemeral = true;
    } END
    if (ephemeral) THROW(hxdsErrorEphemeral);
    sfspStorePathFree(path);
    return renamed;
}

BOOLEAN renamePlay(__tmpmPolicySpecStruct* spec, const jmEntryView& entry, const scDynamicData& d,
                   __ssscOpenFileTableEntry e, __ssscOpenFileTableEntry* worked) {
    // The entry carries the old path and behind it the new one, whose position the first read
    // returns in `next`. The reservation is taken before anything changes, so a FALSE return
    // leaves nothing half done and the rename can be played again.
    uint32_t next = 0;
    const std::u16string oldPath = scEntryTextAt(entry, d, 0, &next);
    const std::u16string newPath = scEntryTextAt(entry, d, next);
    const uint32_t stamp = stampOf(spec, d.Area.Time);
    if (isStream(e)) {
        // A stream keeps its name within its file's slot.
        say(1, u"_hxdsSetFileInfoIRPProcess: rename of stream %s not played\n", oldPath);
        *worked = e;
        return TRUE;
    }
    if (!reserve(spec, e)) return FALSE;
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    // A file renamed to a path the policy does not cover no longer belongs to the replica, so the
    // rename is played as a deletion. The cache file is finished first, which records the last
    // size before the object's deletion at the same stamp.
    if (spec->QualHandle && !oqPathQualify(spec->QualHandle, nullptr, newPath.c_str(), nullptr, nullptr)) {
        say(2, u"hxdsSetFileInfoIRPProcess: Renamed %s out of policy, deleting %s\n", newPath, oldPath);
        cacheFileFinish(e, stamp, u"hxdsSetFileInfoIRPProcess: Closing handle for %s (%x)\n");
        cachePathForget(e);
        vmaoObjectDelete(e->VMHandle, stamp);
        entryDrop(spec, e);
        return TRUE;
    }
    if ((e->OFTState & hxdsOFTCreated) && (d.Area.ContextArg & jmContextScanned) && !dest(spec).LastSyncEntryPlayed) {
        shout(u"***Rename of ephemeral file: %s\n", oldPath);
        THROW(hxdsErrorEphemeral);
    }
    say(2, u"Renaming: %s --> %s\n", oldPath, newPath);
    __ssscOpenFileTableEntry target = scOFTEntryByName(spec, newPath.c_str());
    say(2, u"    OFT found = %x\n", address(target));
    // A new name that leads back to the same entry is no replacement; going on with it as a target
    // would merge the entry into itself and then drop it.
    if (target == e) target = nullptr;
    const uint32_t id = e->DynamicFileID;
    if (target && !target->ReferenceCount && !(target->OFTState & (ssscOFTHeld | ssscOFTPrescanOpen))) {
        // What the new name had is replaced: its entry goes.
        entryDrop(spec, target);
        target = nullptr;
    }
    // The new name's entry is still referenced, held or open for the prescan, so it cannot be
    // dropped. Its own cache file is finished and its ID removed, and further down it takes over
    // the renamed object.
    if (target) {
        cacheFileFinish(target, stamp, u"hxdsSetFileInfoIRPProcess: Closing handle for %s (%x)\n");
        if (target->DynamicFileID) scOFTEntryIDClear(spec, target, target->DynamicFileID);
    }
    // The ID is taken off before the catalog rename and set again on whichever entry survives, so
    // the source's following writes with that ID find the renamed object.
    if (id) scOFTEntryIDClear(spec, e, id);
    cachePathForget(e);
    _vmObjectHandle renamed = objectRenamed(spec, e, newPath, stamp);
    if (!target) {
        // The entry carries the new name and the renamed object's handle;
        // its share counts and its open cache file stay (the slot moved
        // with the object).
        const uint32_t shares = e->VMReferenceCount;
        const bool uncounted = (e->OFTState & ssscOFTHandleUncounted) != 0;
        _hxdsReleaseListRemove(spec, e);
        scOFTEntryRename(spec, e, newPath.c_str());
        e->VMHandle = renamed;
        e->VMReferenceCount = shares;
        if (uncounted) e->OFTState |= ssscOFTHandleUncounted;
        __hxdsStreamVMHandlesUpdate(e);
        if (id) scOFTEntryIDSet(spec, e, id);
        say(2, u"    New OFT created = %x\n", address(e));
        *worked = e;
        return TRUE;
    }
    // The entry the new name had takes over this one.
    if (!target->VMHandle) {
        // Without a handle the target adopts the renamed object's, with one share for the open it
        // takes over.
        target->VMHandle = renamed;
        target->VMReferenceCount = 1;
        target->OFTState &= ~ssscOFTHandleUncounted;
        if (e->NumStreams) __hxdsStreamVMHandlesUpdate(target);
    } else {
        // The target already has a handle, so the extra one is closed. If its share was given back
        // at a cleanup, it gets a new one for the open it now carries.
        vmaoObjectClose(renamed);
        if (target->OFTState & ssscOFTHandleUncounted) {
            ++target->VMReferenceCount;
            target->OFTState &= ~ssscOFTHandleUncounted;
        }
    }
    constexpr uint32_t kept = 0xFFFF0000u;
    // The upper 16 bits stay the target's own; the reservation bits 0x20000 and 0x40000 lie there
    // and belong to its own reservation. The lower bits come from the renamed entry, without the
    // loaded mark, so the properties are read afresh for the renamed object.
    target->OFTState = (target->OFTState & kept) | (e->OFTState & ~kept & ~ssscOFTHoldfastDynamic);
    target->ReferenceCount = e->ReferenceCount;
    target->OpenWriteCount = e->OpenWriteCount;
    target->DesiredAccess = e->DesiredAccess;
    target->CreateDisposition = e->CreateDisposition;
    target->CreateOptions = e->CreateOptions;
    target->DynamicFileHandle = e->DynamicFileHandle;
    // The open cache file has moved to the target; the null keeps entryDrop below from closing it.
    // The streams are moved before that drop for the same reason, as the old entry may then be
    // gone.
    e->DynamicFileHandle = nullptr;
    scOFTStreamsMove(spec, e, target);
    if (id) scOFTEntryIDSet(spec, target, id);
    entryDrop(spec, e);
    *worked = target;
    return TRUE;
}

// A rename into the policy: the object comes with its transfer, which the
// entry of the new name waits for.
BOOLEAN renameIntoPolicy(__tmpmPolicySpecStruct* spec, const jmEntryView& entry, const scDynamicData& d,
                         __ssscOpenFileTableEntry e, __ssscOpenFileTableEntry* worked) {
    uint32_t next = 0;
    // Read only for `next`, the position of the new path; the old path lies outside the policy and
    // has no entry here.
    scEntryTextAt(entry, d, 0, &next);
    const std::u16string newPath = scEntryTextAt(entry, d, next);
    if (e) {
        say(1, u"_hxdsSetFileInfoIRPProcess: Rename into policy of: %s\n", newPath);
    } else {
        say(1, u"__hxdsSetFileInfoIRPProcess: Rename into policy of: %s\n", newPath);
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = scOFTEntryByName(spec, newPath.c_str());
        if (e && e->DynamicFileID) pitBreakpoint(pitBreakpointNoStackTrace);
        if (e) {
            if (!e->DynamicFileID) scOFTEntryIDSet(spec, e, d.Area.FileID);
            e->OFTState &= ~ssscOFTRemoveAtRelease;
        } else {
            e = scOFTEntryCreate(spec, newPath.c_str(), 0, 0);
            scOFTEntryInsert(spec, e, nullptr);
            scOFTEntryIDSet(spec, e, d.Area.FileID);
        }
        // The entry stands for a file the source has open, so it starts with one reference.
        // FILE_OPEN makes a later open of the cache file keep what the transfer brought.
        e->ReferenceCount = 1;
        e->DesiredAccess = kCacheAccess;
        e->CreateDisposition = FILE_OPEN;
    }
    // When this has to wait, the entry is played again. The file ID is set by then, so
    // _hxdsSetFileInfoIRPProcess finds the entry and the set-up above is not repeated.
    const BOOLEAN done = _hxdsRenameIntoPolicyPlay(spec, e, newPath.c_str(), d.Area.Time);
    if (done) *worked = e;
    return done;
}

// A rename the synchronization never saw, sent again with its object: the
// entry waits for the object before it changes anything, plays the rename,
// then stores the object under the new name as a rename into the policy
// does. Offered again (a reservation was pending), it finds the entry
// already carrying the new name and only stores.
BOOLEAN renameResent(__tmpmPolicySpecStruct* spec, const jmEntryView& entry, const scDynamicData& d,
                     __ssscOpenFileTableEntry e, __ssscOpenFileTableEntry* worked) {
    uint32_t next = 0;
    scEntryTextAt(entry, d, 0, &next);
    const std::u16string newPath = scEntryTextAt(entry, d, next);
    if (!_hxdsResentObjectArrived(spec, newPath.c_str())) return FALSE;
    __ssscOpenFileTableEntry renamed = e;
    BOOLEAN keep = TRUE;
    // A second pass finds the entry under the new name and must not play the rename again, as the
    // old object no longer exists under its former name.
    if (e && nameOf(e) != newPath) {
        renamed = nullptr;
        if (!renamePlay(spec, entry, d, e, &renamed)) return FALSE;
        // Out of the policy, or a stream (kept in its file's slot): no
        // object has the new name here.
        keep = renamed && nameOf(renamed) == newPath;
        if (!keep) renamed = nullptr;
    }
    if (renamed && renamed->DynamicFileHandle) {
        // The object sent replaces what the open cache file holds: the file
        // is closed without recording its size, and opened again on the
        // object's new data if the source writes on.
        cacheFileClose(renamed);
        // The closed mark makes the next open use FILE_OPEN_IF, which keeps the newly stored data,
        // and clearing the size flag keeps the old file's size from being written over the new
        // object's.
        renamed->OFTState = (renamed->OFTState | ssscOFTHoldfastDynamicClosed) & ~hxdsOFTSizeChanged;
    }
    say(1, u"_hxdsSetFileInfoIRPProcess: Renamed during the synchronization, storing: %s\n", newPath);
    const BOOLEAN done = _hxdsRenameResentStore(spec, renamed, newPath.c_str(), d.Area.Time, keep);
    if (done && renamed) *worked = renamed;
    return done;
}

}  // namespace

BOOLEAN _hxdsSetFileInfoIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                   __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    const uint32_t cls = d.Area.Parameters[1], length = d.Area.Parameters[0];
    // The second lowest byte is the flag: 0x0100 sets it, 0x0001 does not.
    const bool advanceOnly = ((d.Area.Parameters[3] >> 8) & 0xFF) != 0;
    if (length > d.Length) scEntryBad(*entry);
    __ssscOpenFileTableEntry e = nullptr;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = scOFTEntryByID(spec, d.Area.FileID);
    }
    // Renames are sorted out before the test for a missing entry, because a rename into the policy
    // or one sent again may concern a file this side has never opened. A plain rename of an
    // unknown file is done with nothing changed.
    if (cls == FileRenameInformation) {
        if (d.Area.ContextArg & jmContextMarked) return renameIntoPolicy(spec, *entry, d, e, worked);
        if (d.Area.ContextArg & jmContextResent) return renameResent(spec, *entry, d, e, worked);
        if (!e) return TRUE;
        return renamePlay(spec, *entry, d, e, worked);
    }
    if (!e) {
        if (cls == FileBasicInformation) return _hxdsBasicInfoByPathSet(spec, entry, nullptr);
        say(1, u"Got SetFileInformation(%s) IRP for a file we do not have open\n", ssscSetInfoClassNameGet(cls));
        if (sshxOrphanIORestartGet()) THROW(hxdsErrorOrphanSetInfo);
        return TRUE;
    }
    // Times and attributes need no cache file, so none is opened for them. A new end of file with
    // no writer left is skipped: the last cleanup has finished the file and recorded its size.
    if (!e->DynamicFileHandle) {
        if (cls == FileBasicInformation) {
            const BOOLEAN done = _hxdsBasicInfoByPathSet(spec, entry, e);
            if (done) *worked = e;
            return done;
        }
        if (cls == FileEndOfFileInformation && e->OpenWriteCount == 0) return TRUE;
    }
    if (cls == FileDispositionInformation) {
        // The input is a single byte, and empty input counts as a reset. Nothing is deleted here;
        // _hxdsCleanupIRPProcess acts on the flag when the last handle goes, so a later reset can
        // still take it back.
        const bool del = length >= 1 && d.Data[0];
        if (del) e->OFTState |= hxdsOFTDeleteOnClose;
        else e->OFTState &= ~hxdsOFTDeleteOnClose;
        say(3, u"Got FileDispostion %s request for %s\n", del ? u"Delete" : u"Reset", nameOf(e));
        *worked = e;
        return TRUE;
    }
    if (cls != FileBasicInformation && cls != FileAllocationInformation && cls != FileEndOfFileInformation) {
        // Only the classes above reach a cache file.
        say(1, u"Set file information class %d skipped: %s\n", cls, nameOf(e));
        *worked = e;
        return TRUE;
    }
    if (!cacheFileNeed(spec, e, u"_hxdsSetFileInfoIRPProcess: ")) return FALSE;
    if (cls == FileBasicInformation) {
        if (length < kBasicInformationSize) scEntryBad(*entry);
        __hxdsBasicInfoApply(e, d.Data, TRUE, stampOf(spec, d.Area.Time));
        *worked = e;
        return TRUE;
    }
    e->OFTState |= hxdsOFTSizeChanged;
    // An advance-only request does not move the end of file, so it sets no size and just leaves
    // the size to be recorded again.
    if (cls == FileEndOfFileInformation && advanceOnly) {
        *worked = e;
        return TRUE;
    }
    if (length < 8) scEntryBad(*entry);
    IoStatus io;
    NTSTATUS s = setInformation(e->DynamicFileHandle, d.Data, 8, cls, &io);
    // An allocation size is a hint about space, and a file system that refuses the value has not
    // lost data, so the entry goes on.
    if (cls == FileAllocationInformation && s == STATUS_INVALID_PARAMETER) s = STATUS_SUCCESS;
    if (!NT_SUCCESS(s)) {
        shout(u"Set file information FAILED! %s Error code %x\n", nameOf(e), uint32_t(s));
        failOn(nameOf(e), s, hxdsErrorSetInfo);
    }
    say(3, u"Set file information succeeded\n");
    *worked = e;
    return TRUE;
}

BOOLEAN _hxdsCloseFileTimesProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                   __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    if (d.Area.Parameters[0] != kBasicInformationSize || d.Length < kBasicInformationSize) scEntryBad(*entry);
    const std::u16string source = scEntryTextAt(*entry, d, kBasicInformationSize);
    // The last write time at offset 16 decides: if it is zero, the entry is done without touching
    // the object.
    const bool set = kr::le::get64(d.Data + 16) != 0;
    say(2, u"_hxdsCloseFileTimesProcess: %s - %s\n", set ? u"Setting" : u"Skipping", source);
    if (!set) return TRUE;
    __ssscOpenFileTableEntry e = nullptr;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = scOFTEntryByID(spec, d.Area.FileID);
        // By the time these times arrive the file ID may have been taken off the entry, so its
        // name is tried next. If neither is known there is nothing to set.
        if (!e) e = scOFTEntryByName(spec, source.c_str());
    }
    if (!e) return TRUE;
    if (!e->VMHandle) _ssscVMObjectHandleGet(spec, e, TRUE);
    if (!reserve(spec, e)) return FALSE;
    // No merge: the attributes in the entry replace the stored ones, the compressed bit included,
    // and that bit decides whether the cache file is compressed below.
    __hxdsBasicInfoApply(e, d.Data, FALSE, stampOf(spec, d.Area.Time));
    // A compressed file's cache file is compressed too (where the file
    // system can).
    __ssscOpenFileTableEntry file = fileOf(e);
    if ((file->FileProperties.Attributes & FILE_ATTRIBUTE_COMPRESSED) && !(file->OFTState & ssscOFTDirectory)) {
        // Remembers whether the file was opened for this step alone. In that case it is closed
        // again below and the size flag is cleared, since nothing was written and the recorded
        // size still holds.
        const bool opened = !e->DynamicFileHandle;
        NTSTATUS s = STATUS_SUCCESS;
        TRY {
            if (!__hxdsFileHandleGet(spec, e, &s, nullptr)) s = STATUS_UNSUCCESSFUL;
        } CATCH {
            say(1, u"_hxdsCloseFileTimesProcess: Caught VM error = %x\n", CATCH_CODE);
            THROW_LAST;
        } END
        if (NT_SUCCESS(s)) {
            uint8_t basic[kBasicInformationSize] = {};
            kr::le::put32(basic + 32, FILE_ATTRIBUTE_COMPRESSED);
            IoStatus io;
            s = setInformation(e->DynamicFileHandle, basic, sizeof basic, FileBasicInformation, &io);
        }
        if (opened) {
            cacheFileClose(e);
            cachePathForget(file);
            e->OFTState &= ~(hxdsOFTWriteAccess | hxdsOFTSizeChanged);
        }
        if (!NT_SUCCESS(s)) {
            shout(u"FSCTL FAILED! %s, Error code = %d\n", source, statusToDosError(s));
            failOn(source, s, hxdsErrorFsCtrl);
        }
    }
    *worked = e;
    return TRUE;
}

BOOLEAN hxdsOFTEntryProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                            __ssscOpenFileTableEntry* worked) {
    // Rebuilds an entry from a record of a file the source already had open, taking the counts
    // from the record. An ID or a name that contradicts the table is thrown as a mismatch, because
    // later entries with that ID would otherwise change the wrong object.
    KR_JNL_OFT_ENTRY rec{};
    std::u16string source;
    if (!jmOFTEntryGet(*entry, rec, &source)) scEntryBad(*entry);
    say(2, u"hxdsOFTEntryProcess: %s (%x)\n", source, rec.FileID);
    const bool directory = rec.IsDirectory || volumeRoot(source);
    __ssscOpenFileTableEntry e = nullptr;
    bool fresh = false;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        if ((e = scOFTEntryByID(spec, rec.FileID))) {
            if (nameOf(e) != source) {
                say(1, u"hxdsOFTEntryProcess: *** FOFT Name mismatch ***\n    %s\n    %s\n", source, nameOf(e));
                gseaAttachText(KRgseaFileName, source);
                THROW(hxdsErrorMismatch);
            }
            // A record played again after a wait still has hxdsOFTCounted set, so its reference is
            // not added twice.
            if (!(fileOf(e)->OFTState & hxdsOFTCounted)) ++e->ReferenceCount;
        } else if ((e = scOFTEntryByName(spec, source.c_str()))) {
            if (e->DynamicFileID == rec.FileID) {
                ++e->ReferenceCount;
                *worked = e;
                return TRUE;
            }
            if (e->DynamicFileID) {
                shout(u"hxdsOFTEntryProcess: *** FOFT FileID mismatch ***\n    %s\n", source);
                gseaAttachText(KRgseaFileName, source);
                THROW(hxdsErrorMismatch);
            }
            scOFTEntryIDSet(spec, e, rec.FileID);
            e->OFTState &= ~ssscOFTRemoveAtRelease;
            e->ReferenceCount = 1;
            e->OpenWriteCount = uint16_t(rec.OpenWriteCount);
        } else {
            e = scOFTEntryCreate(spec, source.c_str(), directory ? ssscOFTDirectory : 0u, 0);
            e->ReferenceCount = 1;
            e->OpenWriteCount = uint16_t(rec.OpenWriteCount);
            fresh = true;
        }
    }
    if (fresh) {
        scOFTEntryInsert(spec, e, nullptr);
        scOFTEntryIDSet(spec, e, rec.FileID);
    }
    e->DesiredAccess = kCacheAccess;
    // FILE_OPEN_IF makes the first open of the cache file keep its data: the source had the file
    // open already and did not start its contents again.
    e->CreateDisposition = FILE_OPEN_IF;
    e->CreateOptions = directory ? FILE_DIRECTORY_FILE : 0;
    if (directory) kindSet(e, FILE_DIRECTORY_FILE);
    if (rec.DeletePending) e->OFTState |= hxdsOFTDeleteOnClose;
    __ssscOpenFileTableEntry file = fileOf(e);
    if (!(file->OFTState & hxdsOFTCounted)) {
        // The counts above are the record's own; only the handle's share.
        const uint16_t references = e->ReferenceCount;
        // handleCount takes a share only while the count is 0, so the reference is hidden from it
        // for the call: 1 becomes 0, the share is added, and 1 is put back.
        e->ReferenceCount = 0;
        handleCount(spec, e);
        e->ReferenceCount = references;
        file->OFTState |= hxdsOFTCounted;
    }
    // A cache file is opened ahead just for files with a writer; folders have none, and a file
    // open for reading gets one if a later entry needs it.
    if (rec.OpenWriteCount && !directory && !cacheFileNeed(spec, e, u"hxdsOFTEntryProcess: ")) return FALSE;
    file->OFTState &= ~hxdsOFTCounted;
    *worked = e;
    return TRUE;
}

BOOLEAN _hxdsPostRenameHelperProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked) {
    const scDynamicData d = scDynamicOf(*entry);
    say(2, u"Processing Post Rename Helper for %x\n", d.Area.FileID);
    __ssscOpenFileTableEntry e = nullptr;
    {
        pismMutexGuard guard(dest(spec).OpenFileListMutex);
        e = scOFTEntryByID(spec, d.Area.FileID);
    }
    // The helper changes neither the object nor the entry's counts; it just makes sure the object
    // is reserved for what follows. With no entry or no object handle there is nothing to reserve,
    // and it is done.
    if (!e) return TRUE;
    if (!fileOf(e)->VMHandle) pitBreakpoint(pitBreakpointNoStackTrace);
    if (!fileOf(e)->VMHandle) return TRUE;
    const BOOLEAN done = reserve(spec, e);
    if (done) *worked = e;
    return done;
}

BOOLEAN _hxdsDelObjectRequestProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked) {
    // Deletes the object a request names by path, whether or not the source has it open. `worked`
    // is null throughout, since the entry may be removed at the end.
    KR_JNL_REQUEST rec{};
    std::u16string source;
    if (!jmRequestEntryGet(*entry, rec, &source)) scEntryBad(*entry);
    *worked = nullptr;
    say(2, u"_hxdsDelObjectRequestProcess: %s\n", source);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    __ssscOpenFileTableEntry e = scOFTEntryByName(spec, source.c_str());
    if (!e) {
        e = scOFTEntryCreate(spec, source.c_str(), ssscOFTRemoveAtRelease, 0);
        scOFTEntryInsert(spec, e, nullptr);
    }
    // Tells an entry made for a single operation from one the source has open. The first is
    // removed after the deletion unless it is held; the second stays for the entries still to
    // come.
    const bool unopened = (e->OFTState & ssscOFTRemoveAtRelease) != 0;
    __ssscOpenFileTableEntry file = fileOf(e);
    if (!file->VMHandle) {
        // An entry the source has open keeps its own count of the handle.
        _ssscVMObjectHandleGet(spec, file, unopened ? TRUE : FALSE);
        if (!unopened) file->OFTState |= ssscOFTHandleUncounted;
    }
    if (!_hxdsObjectReserve(spec, file, TRUE, FALSE)) return FALSE;
    file->OFTState &= ~ssscOFTReservationPassed;
    vmaoObjectDelete(file->VMHandle, stampOf(spec, rec.RequestTime));
    if (unopened && !(e->OFTState & ssscOFTHeld)) {
        _hxdsReleaseListRemove(spec, file);
        __hxdsOFTVMClose(spec, e);
    }
    return TRUE;
}

const scStoreTypeOpsStruct* hxdsHandlersGet() {
    // Built once at the first call and kept for the life of the process, as the common play holds
    // a pointer to it. The braces start every slot at null, so a slot not filled below stays null.
    static const scStoreTypeOpsStruct ops = [] {
        scStoreTypeOpsStruct o{};
        o.ObjectReserve = _hxdsObjectReserve;
        o.ObjectRelease = _hxdsObjectRelease;
        o.PlayEnd = _hxdsObjectReleaseCheck;
        o.OFTEntryProcess = hxdsOFTEntryProcess;
        o.CreateFileIRPProcess = _hxdsCreateFileIRPProcess;
        o.CloseFileIRPProcess = _hxdsCloseFileIRPProcess;
        o.WriteIRPProcess = hxdsWriteFileIRPProcess;
        o.WriteRunProcess = hxdsWriteRunProcess;
        o.SetFileInfoIRPProcess = _hxdsSetFileInfoIRPProcess;
        o.FlushBuffersIRPProcess = _hxdsFlushBuffersIRPProcess;
        o.FsCtrlIRPProcess = _hxdsFsCtrlIRPProcess;
        o.CleanupIRPProcess = _hxdsCleanupIRPProcess;
        o.SetSecurityIRPProcess = _hxdsSetSecurityIRPProcess;
        o.PostRenameHelperProcess = _hxdsPostRenameHelperProcess;
        o.CloseFileTimesProcess = _hxdsCloseFileTimesProcess;
        o.DelObjectRequestProcess = _hxdsDelObjectRequestProcess;
        o.ReProtectRequestProcess = _hxdsReProtectRequestProcess;
        o.ObjectTransferredProcess = _hxssObjectTransferedProcess;
        o.ObjectDeleteProcess = _hxssObjectDeleteProcess;
        o.ObjectOpenProcess = _hxssObjectOpenProcess;
        o.ObjectCloseProcess = _hxssObjectCloseProcess;
        o.ObjectMetaDataProcess = _hxssObjectMetaDataProcess;
        o.ORDAObjectOpen = _hxssORDAObjectOpen;
        o.ORDAObjectPathGet = _hxssORDAObjectPathGet;
        o.ORDAObjectAttributesGet = _hxssORDAObjectAttributesGet;
        o.ORDAObjectMetaDataGet = _hxssORDAObjectMetaDataGet;
        o.ORDAObjectClose = _hxssORDAObjectClose;
        return o;
    }();
    return &ops;
}
