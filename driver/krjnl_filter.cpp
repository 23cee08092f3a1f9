// The callbacks the file-system filter calls before and after each
// operation, and their table: the file tracking of the create, cleanup and
// close (records, streams, share access), the volume callback and the
// query callback. What is captured is krjnl_capture.cpp.
#include <new>

#include "driver/krjnl_internal.h"
#include "platform/text/krtext.h"

using namespace kr::nt;

namespace {

// Follows each file object from create to close, so that the capture code knows its name, its
// journals and its stream. The pre-create callback makes a file record and hands it on in the irp;
// the post-create callback completes it and joins it to the stream record shared by the opens of
// that stream, or deletes it if the open fails. Cleanup gives back the share access and file
// locks, and close detaches the stream. Where both locks are needed, the file records lock is
// taken before the stream's lock.
constexpr uint32_t kChangeAccess =
    DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;

// One word carries both values, the disposition in the top 8 bits and the options in the low 24.
// 0x05000060 gives disposition 5 and options 0x60.
uint32_t dispositionOf(const KR_JNL_IRP* irp) { return irp->Parameters[1] >> 24; }
uint32_t optionsOf(const KR_JNL_IRP* irp) { return irp->Parameters[1] & 0xFFFFFF; }

// Opens of the service's own processes skip the share and lock checks
// unless they are marked.
bool exempt(KR_JNL_DEVICE_EXTENSION* d, const KR_JNL_IRP* irp, const KR_JNL_FILE_RECORD* r) {
    return KrJnlIsControlProcess(d, irp->RequestorProcessId) && !(r->Flags & KR_JNL_FILE_MARKED_OPEN);
}

// The creates that tracking leaves alone: paging files, target
// directories, folder listings, backup reads of security, attribute reads.
bool leftAlone(const KR_JNL_IRP* irp) {
    if (irp->Flags & (SL_OPEN_PAGING_FILE | SL_OPEN_TARGET_DIRECTORY)) return true;
    // SYNCHRONIZE is masked out because the tests below compare the whole access. An open for
    // FILE_READ_ATTRIBUTES | SYNCHRONIZE is left alone, but one more right, such as
    // FILE_READ_DATA, makes it tracked.
    const uint32_t access = irp->DesiredAccess & ~SYNCHRONIZE, options = optionsOf(irp),
                   disposition = dispositionOf(irp);
    return (access == FILE_LIST_DIRECTORY && (options & FILE_DIRECTORY_FILE) && disposition == FILE_OPEN) ||
           (access == (READ_CONTROL | ACCESS_SYSTEM_SECURITY) && (options & FILE_OPEN_FOR_BACKUP_INTENT)) ||
           (access == FILE_READ_ATTRIBUTES && disposition == FILE_OPEN);
}

// What a create's share check counts as its access: replacing a file
// deletes or writes it.
uint32_t shareCheckAccess(const KR_JNL_IRP* irp) {
    switch (dispositionOf(irp)) {
    case FILE_SUPERSEDE: return irp->DesiredAccess | DELETE;
    case FILE_OVERWRITE:
    case FILE_OVERWRITE_IF: return irp->DesiredAccess | FILE_WRITE_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
    default: return irp->DesiredAccess;
    }
}

// Supersede and overwrite would replace the file: refused before the file
// system sees them when the file's share state forbids it.
NTSTATUS replacedShareCheck(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, uint16_t share) {
    const uint32_t disposition = dispositionOf(irp);
    if (disposition != FILE_SUPERSEDE && disposition != FILE_OVERWRITE && disposition != FILE_OVERWRITE_IF)
        return STATUS_SUCCESS;
    // The stream can only be looked up by name here, as the file is not open yet.
    if (irp->FileName.empty()) return STATUS_INSUFFICIENT_RESOURCES;
    if (!d->Host.StreamContextGet) return STATUS_SUCCESS;
    KR_JNL_STREAM_CONTEXT stream;
    if (d->Host.StreamContextGet(irp->FileName, &stream) != STATUS_SUCCESS) return STATUS_SUCCESS;  // nothing to replace
    uint8_t bits[6];
    KrJnlShareBits(shareCheckAccess(irp), share, bits);
    auto files = KrJnlFileRecordsLock(d);
    KR_JNL_STREAM_RECORD* s = KrJnlStreamRecordLookup(d, stream);
    // Without a stream record there is no tracked share state to conflict with.
    if (!s) return STATUS_SUCCESS;
    std::shared_lock streamLock(s->Lock);
    // Checks without recording, for which the shared lock is enough. The access is recorded in
    // KrJnlPostCreate, once the open has succeeded.
    return KrJnlShareCheck(s->Share, bits, false);
}

}  // namespace

// Finds the record once and keeps it in the irp for later callers. The result is null for a file
// object that is not tracked, such as one whose create was left alone, so callers must test it.
KR_JNL_FILE_RECORD* KrJnlIrpRecord(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    if (!irp->FileRecord && irp->FileObject) {
        auto files = KrJnlFileRecordsLock(d);
        irp->FileRecord = KrJnlFileRecordLookup(d, irp->FileObject);
    }
    return irp->FileRecord;
}

NTSTATUS KrJnlPreCreate(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    bool marked = false;
    // The mark travels in AllocationSize and is cleared before anything else can return, so the
    // file system does not take it for a real size.
    if (KrJnlIsControlProcess(d, irp->RequestorProcessId) && irp->AllocationSize == KR_JNL_MARKED_OPEN) {
        irp->AllocationSize = 0;
        marked = true;
    }
    if (leftAlone(irp)) return STATUS_SUCCESS;
    KR_JNL_VOLUME_RECORD* volume = nullptr;
    {
        auto files = KrJnlFileRecordsLock(d);
        volume = KrJnlVolumeRecordLookup(d, irp->Volume);
    }
    // Opens on a volume without a record are not tracked, and keep the share access they asked
    // for.
    if (!volume) return STATUS_SUCCESS;
    const uint32_t options = optionsOf(irp);
    uint32_t flags = 0;
    // A disposition other than FILE_OPEN may create or replace the file, so it counts as a change
    // even with read access. For FILE_OPEN_IF this is provisional: KrJnlPostCreate takes it back
    // if the file was already there.
    if ((irp->DesiredAccess & kChangeAccess) || dispositionOf(irp) != FILE_OPEN || (options & FILE_DELETE_ON_CLOSE))
        flags |= KR_JNL_FILE_OPEN_FOR_CHANGE;
    if (options & FILE_DIRECTORY_FILE) flags |= KR_JNL_FILE_DIRECTORY;
    if (marked) flags |= KR_JNL_FILE_MARKED_OPEN;
    // The caller's share access is the high half and must be saved before the next statement
    // overwrites it. 0x00010080 gives share 1, and the low half 0x0080 is kept.
    const auto share = static_cast<uint16_t>(irp->Parameters[2] >> 16);
    // The file system never refuses an open for sharing: the emulation does.
    irp->Parameters[2] = (irp->Parameters[2] & 0xFFFF) | uint32_t{FILE_SHARE_ALL} << 16;
    // The same rule as exempt(), written out because there is no file record yet to hold the
    // marked flag.
    if (!(KrJnlIsControlProcess(d, irp->RequestorProcessId) && !marked)) {
        const NTSTATUS s = replacedShareCheck(d, irp, share);
        if (s != STATUS_SUCCESS) return s;
    }
    auto files = KrJnlFileRecordsLock(d);
    KR_JNL_FILE_RECORD* r = nullptr;
    try {
        r = KrJnlFileRecordInsert(d, irp->FileObject);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!r) return STATUS_INVALID_PARAMETER;  // a file object opened twice
    r->Flags = flags;
    r->ShareAccess = share;
    r->Volume = volume;
    irp->FileRecord = r;
    return STATUS_SUCCESS;
}

NTSTATUS KrJnlPostCreate(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = irp->FileRecord;
    if (!r) return STATUS_SUCCESS;
    // Clears the pointer in the irp as well, so that nothing later in this operation uses the
    // deleted record.
    auto forget = [&] {
        auto files = KrJnlFileRecordsLock(d);
        KrJnlFileRecordDelete(d, r->FileObject);
        irp->FileRecord = nullptr;
    };
    if (!NT_SUCCESS(irp->Status)) {
        forget();
        return STATUS_SUCCESS;
    }
    const uint32_t options = optionsOf(irp);
    // A read-only FILE_OPEN_IF that found an existing file changed nothing. If it made the file,
    // Information is FILE_CREATED and the flag stays.
    if (dispositionOf(irp) == FILE_OPEN_IF && !(irp->DesiredAccess & kChangeAccess) && irp->Information != FILE_CREATED)
        r->Flags &= ~KR_JNL_FILE_OPEN_FOR_CHANGE;
    const bool forChange = r->Flags & KR_JNL_FILE_OPEN_FOR_CHANGE;
    const bool directory = r->Flags & KR_JNL_FILE_DIRECTORY;
    std::u16string name;
    KR_JNLSET mask = 0;
    // An open by file id brings an id in place of a path, so the name stays empty and the mask 0.
    if (!(options & FILE_OPEN_BY_FILE_ID)) {
        // Names have no short form here: the long form is the name itself.
        name = irp->FileName;
        // For a marked open the mask stays 0 although its name is kept.
        if (forChange && !(r->Flags & KR_JNL_FILE_MARKED_OPEN)) KrJnlPathJournalsGet(d, name, directory, &mask);
    }
    if (forChange && KrJnlIsSuspectProcess(d, irp->RequestorProcessId)) r->Flags |= KR_JNL_FILE_SUSPECT;
    uint8_t bits[6];
    KrJnlShareBits(shareCheckAccess(irp), r->ShareAccess, bits);
    {
        auto files = KrJnlFileRecordsLock(d);
        r->Name = std::move(name);
        r->Mask = mask;
        // Saved so that cleanup removes exactly what was added here, even if the irp no longer
        // tells the access.
        std::copy(bits, bits + 6, r->SavedShare);
        KR_JNL_STREAM_RECORD* s = KrJnlStreamRecordGet(d, irp->StreamContext);
        if (!exempt(d, irp, r)) {
            std::unique_lock streamLock(s->Lock);
            // The real share check for an open by a process that is not exempt. The file system
            // was told to share everything, so a conflict shows only here, after it has opened the
            // file. The record is deleted before the violation is returned, so no half-made open
            // stays behind.
            if (KrJnlShareCheck(s->Share, bits, true) != STATUS_SUCCESS) {
                streamLock.unlock();
                KrJnlStreamRecordUnused(d, s);
                KrJnlFileRecordDelete(d, r->FileObject);
                irp->FileRecord = nullptr;
                return STATUS_SHARING_VIOLATION;
            }
            // Set only when the access was added to the stream. Exempt opens leave it unset, and
            // cleanup then has nothing to remove.
            r->ShareRecorded = true;
        }
        // Kept on the stream, not the file record, so that the cleanup of another open of the same
        // stream sees it too.
        if (options & FILE_DELETE_ON_CLOSE) s->Flags |= KR_JNL_STREAM_DELETE_ON_CLOSE;
        KrJnlStreamRecordJoin(r, s);
        // Any result but FILE_OPENED means that the create made or replaced the file, which is a
        // modification before the first write.
        if (forChange && irp->Information != FILE_OPENED) s->Flags |= KR_JNL_STREAM_MODIFIED;
    }
    return KrJnlPostOperation(d, irp);
}

NTSTATUS KrJnlPreCleanup(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (!r || !r->Stream) return STATUS_SUCCESS;
    KR_JNL_STREAM_RECORD* s = r->Stream;
    // The last writer's cached changes reach the file system as writes
    // before its cleanup; this flush of the driver's own is not captured.
    const uint32_t sf = s->Flags;
    // The flush is worth making only for the last open for change of a journaled stream that will
    // still exist afterwards. With OpenWriteCount at 2 another writer remains, and its cleanup
    // does the work.
    if (irp->Lower && (r->Flags & KR_JNL_FILE_OPEN_FOR_CHANGE) && s->OpenWriteCount == 1 && !r->DeletePending &&
        !(sf & KR_JNL_STREAM_DELETE_ON_CLOSE) && !(r->Flags & KR_JNL_FILE_DIRECTORY) &&
        ((sf & KR_JNL_STREAM_MAPPED_WRITE) || r->SavedShare[0]) && s->Mask) {
        s->Flags |= KR_JNL_STREAM_FLUSHING;
        KR_JNL_IRP flush;
        flush.MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        flush.FileObject = irp->FileObject;
        flush.FileRecord = r;
        flush.RequestorProcessId = irp->RequestorProcessId;
        // Neither the records lock nor the stream lock is held across this call, since the writes
        // it causes pass through callbacks that may take them.
        irp->Lower(flush);
        // The cleanup itself starts as a success, whatever the flush came to.
        irp->Status = STATUS_SUCCESS;
        irp->Information = 0;
        s->Flags &= ~KR_JNL_STREAM_FLUSHING;
    }
    if (!r->ShareRecorded) return STATUS_SUCCESS;
    auto files = KrJnlFileRecordsLock(d);
    std::unique_lock streamLock(s->Lock);
    KrJnlShareRemove(s->Share, r->SavedShare);
    // Cleared so that the access is removed only once. A second removal would take away from what
    // other opens have recorded.
    r->ShareRecorded = false;
    return STATUS_SUCCESS;
}

NTSTATUS KrJnlPostCleanup(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (r && r->Stream) {
        std::vector<KR_JNL_IRP*> done;
        {
            auto files = KrJnlFileRecordsLock(d);
            std::unique_lock streamLock(r->Stream->Lock);
            done = KrJnlFileLockRelease(r->Stream, irp->FileObject, irp->RequestorProcessId);
        }
        // The requests that were waiting for a file lock are gathered under the locks but
        // completed after both are released, because a completion may lead back into code that
        // takes them.
        for (KR_JNL_IRP* waiting : done) KrJnlIrpComplete(waiting, waiting->Status);
    }
    return KrJnlPostOperation(d, irp);
}

NTSTATUS KrJnlPreClose(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (!r) return STATUS_SUCCESS;
    auto files = KrJnlFileRecordsLock(d);
    KrJnlStreamRecordDetach(d, r);
    return STATUS_SUCCESS;
}

BOOLEAN KrJnlVolumeNotify(KR_JNL_DEVICE_EXTENSION* d, uint64_t volume, uint8_t kind, std::u16string_view name) {
    // Only a name that begins with a letter and a colon counts: "c:" becomes drive C, while a
    // device path does not count.
    const bool lettered = name.size() >= 2 && name[1] == u':' && kr::u16upper(name[0]) >= u'A' &&
                          kr::u16upper(name[0]) <= u'Z';
    BOOLEAN valid = FALSE;
    {
        auto files = KrJnlFileRecordsLock(d);
        KR_JNL_VOLUME_RECORD* v = KrJnlVolumeRecordLookup(d, volume);
        // An unknown volume without a letter gets no record. A known one that loses its letter
        // keeps its record and Kind but becomes invalid, with drive letter 0.
        if (!v && !lettered) return FALSE;
        if (!v) v = KrJnlVolumeRecordInsert(d, volume);
        v->Valid = lettered;
        v->Kind = lettered ? kind : v->Kind;
        v->DriveLetter = lettered ? kr::u16upper(name[0]) : 0;
        // Counted in bytes: "C:" gives 4.
        v->NameLength = lettered ? static_cast<uint32_t>(2 * name.size()) : 0;
        valid = v->Valid;
    }
    KR_JNLSET mask = 0;
    // Runs after the records lock is released, and posts only when a journal covers a path on the
    // volume.
    if (lettered && KrJnlPathJournalsGet(d, name, TRUE, &mask)) KrJnlEventPost(d, KR_EVENT_TYPE_VOLUME_MOUNT, name, mask);
    return valid;
}

BOOLEAN KrJnlFileOfInterest(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    auto files = KrJnlFileRecordsLock(d);
    // The record found here is not stored in the irp, unlike in KrJnlIrpRecord.
    const KR_JNL_FILE_RECORD* r = irp->FileRecord ? irp->FileRecord : KrJnlFileRecordLookup(d, irp->FileObject);
    // The stream's mask decides, not the mask of this open, whose own may be 0 when it was opened
    // only for reading.
    return r && r->Stream && r->Stream->Mask != 0;
}

NTSTATUS KrJnlObjectRequestQueue(KR_JNL_DEVICE_EXTENSION* d, uint8_t major, std::u16string_view name,
                                 std::function<void()> done) {
    KR_JNLSET mask = 0;
    // The result is not looked at: with no journal the mask stays 0 and the request is still
    // queued, so that done goes along with it.
    KrJnlPathJournalsGet(d, name, FALSE, &mask);
    return KrJnlPseudoQueue(d, major, mask, name, std::move(done));
}

void KrJnlCaptureLost(KR_JNL_DEVICE_EXTENSION* d, std::u16string_view name, BOOLEAN directory) {
    KR_JNLSET mask = 0;
    // Lost changes leave a journal incomplete, so each journal covering the name is failed.
    // Without one there is nothing to do.
    if (KrJnlPathJournalsGet(d, name, directory, &mask)) KrJnlJournalsFail(d, mask);
}

void KrJnlCallbackTableFill(KR_JNL_CALLBACK_TABLE* t) {
    *t = KR_JNL_CALLBACK_TABLE{};
    // Both kinds share one array, with the post callbacks KR_JNL_POST_SLOT places after the pre
    // callbacks. Slots not set below keep the default of a fresh table: read and lock control have
    // no post callback.
    auto pre = [t](uint8_t major, KrJnlOperationCallback f) { t->Operation[major] = f; };
    auto post = [t](uint8_t major, KrJnlOperationCallback f) { t->Operation[KR_JNL_POST_SLOT + major] = f; };
    auto success = [](KR_JNL_DEVICE_EXTENSION*, KR_JNL_IRP*) { return STATUS_SUCCESS; };
    pre(IRP_MJ_CREATE, KrJnlPreCreate);
    post(IRP_MJ_CREATE, KrJnlPostCreate);
    pre(IRP_MJ_CLOSE, KrJnlPreClose);
    post(IRP_MJ_CLOSE, KrJnlPostOperation);
    pre(IRP_MJ_READ, KrJnlPreReadWrite);
    pre(IRP_MJ_WRITE, KrJnlPreReadWrite);
    post(IRP_MJ_WRITE, KrJnlPostOperation);
    pre(IRP_MJ_SET_INFORMATION, KrJnlPreSetInformation);
    post(IRP_MJ_SET_INFORMATION, KrJnlPostOperation);
    // Nothing has to be done before this operation, and the capture is left to the post callback.
    // Flush and set security work the same way.
    pre(IRP_MJ_SET_EA, success);
    post(IRP_MJ_SET_EA, KrJnlPostOperation);
    pre(IRP_MJ_FLUSH_BUFFERS, success);
    post(IRP_MJ_FLUSH_BUFFERS, KrJnlPostOperation);
    pre(IRP_MJ_FILE_SYSTEM_CONTROL, KrJnlPreFsControl);
    post(IRP_MJ_FILE_SYSTEM_CONTROL, KrJnlPostOperation);
    pre(IRP_MJ_LOCK_CONTROL, KrJnlPreLockControl);
    pre(IRP_MJ_CLEANUP, KrJnlPreCleanup);
    post(IRP_MJ_CLEANUP, KrJnlPostCleanup);
    pre(IRP_MJ_SET_SECURITY, success);
    post(IRP_MJ_SET_SECURITY, KrJnlPostOperation);
    t->VolumeNotify = KrJnlVolumeNotify;
    t->FileOfInterest = KrJnlFileOfInterest;
}
