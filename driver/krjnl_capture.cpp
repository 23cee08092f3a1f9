// What the post-operation callbacks capture, and the naming of a rename
// before the file system sees it.
#include <new>

#include "driver/krjnl_internal.h"
#include "platform/text/krtext.h"

using namespace kr::nt;
using kr::le::get32;
using kr::le::get64;

namespace {

constexpr uint32_t kFileBasicInformation = 4, kFileRenameInformation = 10, kFileEndOfFileInformation = 20;
constexpr uint32_t kBasicAttributes = 32;  // FILE_BASIC_INFORMATION: four times, then the attributes
// The fixed part of FILE_RENAME_INFORMATION as read below: the root at byte 4, the name's length
// in bytes at 8, the name itself from 12 on.
constexpr uint32_t kRenameHead = 12;

bool succeeded(const KR_JNL_IRP* irp) { return NT_SUCCESS(irp->Status); }
uint32_t infoClass(const KR_JNL_IRP* irp) { return irp->Parameters[1]; }
bool paging(const KR_JNL_IRP* irp) { return irp->IrpFlags & IRP_PAGING_IO; }

// The name the file has now (the caller holds the file-record lock).
const std::u16string& currentName(const KR_JNL_FILE_RECORD* r) {
    // A rename stores the new name in the stream and leaves the record's own name alone, so the
    // stream's name wins once it is set. The result is a reference into the record or stream: copy
    // it before letting go of the lock.
    return r->Stream && !r->Stream->Name.empty() ? r->Stream->Name : r->Name;
}

// The new full name of a rename, from FILE_RENAME_INFORMATION; empty when
// none can be built. Parameters[2] non-zero: the request names the target
// directory (a full path, or one relative to RootDirectoryName).
std::u16string renameTarget(const KR_JNL_IRP* irp, std::u16string_view old) {
    const std::span<uint8_t> d = irp->Data;
    if (d.size() < kRenameHead) return {};
    const uint32_t root = get32(d.data() + 4), length = get32(d.data() + 8);
    // The size check above keeps this subtraction from wrapping. A length of 40 in a 50-byte
    // buffer is refused, because only 38 bytes follow the head.
    if (length > d.size() - kRenameHead) return {};
    // The length counts bytes, so 6 gives three characters; an odd last byte is dropped.
    std::u16string name(length / 2, u'\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = kr::le::get16(d.data() + kRenameHead + 2 * i);
    if (!irp->Parameters[2]) {
        // A bare name stays in the old directory: C:\data\f renamed to g keeps the first 8
        // characters, C:\data\, and becomes C:\data\g.
        const size_t slash = old.rfind(u'\\');
        return slash == std::u16string_view::npos ? std::u16string() : std::u16string(old.substr(0, slash + 1)) + name;
    }
    if (root) {
        std::u16string base = irp->RootDirectoryName;
        if (base.empty()) return {};
        if (base.back() != u'\\') base += u'\\';
        return base + name;
    }
    if (name.empty() || name[0] != u'\\') return {};
    std::u16string full;
    if (kr::u16iequal(std::u16string_view(name).substr(0, 12), u"\\DosDevices\\"))
        full = name.substr(12);
    else if (name.starts_with(u"\\??\\"))
        full = name.substr(4);
    else if (old.size() >= 2)
        full = std::u16string(old.substr(0, 2)) + name;
    return full.size() < 4 ? std::u16string() : full;
}

using Capture = NTSTATUS (*)(KR_JNL_DEVICE_EXTENSION*, KR_JNL_IRP*, KR_JNL_FILE_RECORD*, KR_JNL_STREAM_RECORD*);

NTSTATUS create(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    if (!succeeded(irp) || !(r->Flags & KR_JNL_FILE_OPEN_FOR_CHANGE)) return STATUS_SUCCESS;
    return KrJnlIrpQueue(d, irp, s->Mask, r);
}

// The cleanup's bookkeeping and capture: the last writer's cleanup of a
// changed file sends its name along for the close-times entry.
NTSTATUS cleanup(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    bool counted = false;
    KR_JNLSET mask = 0;
    {
        auto lock = KrJnlFileRecordsLock(d);
        // During the queue call below, this flag tells whether the cleanup brings its name along,
        // so it starts clear and is set only for the last writer.
        r->Flags &= ~KR_JNL_FILE_NAME_WITH_CLEANUP;
        if ((r->Flags & KR_JNL_FILE_OPEN_FOR_CHANGE) && s->OpenWriteCount > 0) {
            counted = true;
            // With two writers, the first cleanup takes the count from 2 to 1 and is queued
            // without a name; the second reaches 0 and carries it if the stream was modified and
            // is not being deleted. MODIFIED is then cleared, so a later round of writers starts
            // afresh.
            if (--s->OpenWriteCount == 0) {
                const uint32_t f = s->Flags;
                if (!r->DeletePending && !(f & KR_JNL_STREAM_DELETE_ON_CLOSE) && (f & KR_JNL_STREAM_MODIFIED))
                    r->Flags |= KR_JNL_FILE_NAME_WITH_CLEANUP;
                s->Flags &= ~KR_JNL_STREAM_MODIFIED;
            }
        }
        // Taken under the lock together with the count, so the queue call works on one consistent
        // state.
        mask = s->Mask;
    }
    // The reprotect request of a suspect's writes comes right after the
    // cleanup: its entries wait for no close.
    if (s->Flags & KR_JNL_STREAM_SUSPECT_WRITE) irp->CloseFollows = false;
    const NTSTATUS status = counted ? KrJnlIrpQueue(d, irp, mask, r) : STATUS_SUCCESS;
    r->Flags |= KR_JNL_FILE_NAME_WITH_CLEANUP;  // now: cleanup done
    r->CleanupComplete = true;
    // What a suspect process wrote was not journalled: the target fetches
    // the file whole.
    if (s->Flags.fetch_and(~KR_JNL_STREAM_SUSPECT_WRITE) & KR_JNL_STREAM_SUSPECT_WRITE) {
        std::u16string name;
        KR_JNLSET covering = 0;
        {
            // The name and the mask are copied under the lock; the queue call is made after it is
            // released.
            auto lock = KrJnlFileRecordsLock(d);
            name = currentName(r);
            covering = s->Mask;
        }
        KrJnlPseudoQueue(d, KR_JNL_MJ_REPROTECT_REQUEST, covering, name);
    }
    return status;
}

NTSTATUS write(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    if (!succeeded(irp)) return STATUS_SUCCESS;
    // Without a writer counted on the stream, a write is neither marked as a change nor
    // journalled.
    const bool changing = s->OpenWriteCount > 0;
    if (changing) s->Flags |= KR_JNL_STREAM_MODIFIED | (r->Flags & KR_JNL_FILE_SUSPECT ? KR_JNL_STREAM_SUSPECT_WRITE : 0);
    const KR_JNLSET mask = s->Mask;
    // An MDL write only hands out cache pages, so there is no data to journal yet. The mark makes
    // the later paging writes count as the change.
    if (irp->MinorFunction == IRP_MN_MDL) {
        if (mask) s->Flags |= KR_JNL_STREAM_MAPPED_WRITE;
        return STATUS_SUCCESS;
    }
    if (irp->MinorFunction == IRP_MN_COMPLETE_MDL || !changing || !mask) return STATUS_SUCCESS;
    // A paging write normally puts on disk what a cached write already brought here, and
    // journalling it would record the data twice. For a stream marked as mapped it is the first
    // sight of the data.
    if (paging(irp) && !(s->Flags & KR_JNL_STREAM_MAPPED_WRITE)) return STATUS_SUCCESS;
    return KrJnlIrpQueue(d, irp, mask, r);
}

NTSTATUS rename(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    KR_JNL_QUEUE_ITEM* item = nullptr;
    KR_JNLSET mask = 0;
    {
        auto lock = KrJnlFileRecordsLock(d);
        // Moving the name out uses it up, whether the rename worked or not, so a later operation
        // cannot pick it up again.
        std::u16string target = std::move(r->RenameName);
        r->RenameName.clear();
        if (!succeeded(irp)) {
            r->RenameMask = 0;
            return STATUS_SUCCESS;
        }
        // Names are case-sensitive: only the very same name is no change.
        if (target.empty() || target == currentName(r)) return STATUS_SUCCESS;
        const KR_JNLSET recordMask = r->Mask, renameMask = r->RenameMask;
        // Worked out before the masks change below, so that both the sets being left and the sets
        // being entered get the rename. From set 0 to set 1 the mask is binary 01 | 10 = 11, and
        // RenameInto is 10.
        mask = s->Mask | renameMask;
        try {
            if (_KrJnlAllocationFails()) throw std::bad_alloc();
            item = new KR_JNL_QUEUE_ITEM;
            item->Irp = irp;
            item->FileID = s->FileID;
            item->StreamContext = s->StreamContext;
            item->Name = currentName(r);
            item->NewName = target;
            item->RenameInto = renameMask & ~recordMask;
        } catch (const std::bad_alloc&) {
            // The name copies can throw as well, after the item exists; deleting a null pointer
            // does nothing. The file really has been renamed by now, so the name and masks below
            // are updated even without an item.
            delete item;
            item = nullptr;
        }
        s->Name = std::move(target);
        if (r->Flags & KR_JNL_FILE_RENAME_ADDS) {
            r->Mask |= renameMask;
            // The stream's mask grows with the record's, because the other captures choose their
            // journals by the stream's.
            s->Mask |= r->Mask.load();
        }
        if (r->Flags & KR_JNL_FILE_RENAME_REMOVES) {
            // The sets that covered the old name but not the new one. Going from binary 01 to 10
            // gives 01, which is then cleared from both masks.
            const KR_JNLSET gone = recordMask & ~renameMask;
            r->Mask &= ~gone;
            s->Mask &= ~gone;
        }
    }
    if (!item) {
        // The rename cannot be recorded, so its journals are failed rather than left with a gap.
        // The lock is already released here, and the request completes with its own status.
        KrJnlJournalsFail(d, mask);
        return STATUS_SUCCESS;
    }
    return KrJnlIrpQueue(d, irp, mask, r, item);
}

// A change of times or attributes; the last-access time alone is none.
NTSTATUS basicInformation(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r,
                          KR_JNL_STREAM_RECORD* s) {
    const std::span<uint8_t> b = irp->Data;
    if (!succeeded(irp) || b.size() < kBasicAttributes + 4) return STATUS_SUCCESS;
    // Offsets 0, 16 and 24 are the creation, last-write and change times. Offset 8, the
    // last-access time, is left out of the test on purpose.
    if (!get64(b.data()) && !get64(b.data() + 16) && !get64(b.data() + 24) && !get32(b.data() + kBasicAttributes))
        return STATUS_SUCCESS;
    kr::le::put32(b.data() + kBasicAttributes, r->Saved);
    KR_JNLSET mask = 0;
    // Attributes can be set through a handle that was not opened for change, whose stream may have
    // no mask. The journals are then found from the path instead.
    if (s->OpenWriteCount <= 0 && !s->Mask) {
        std::u16string name;
        {
            auto lock = KrJnlFileRecordsLock(d);
            name = currentName(r);
        }
        KrJnlPathJournalsGet(d, name, (r->Flags & KR_JNL_FILE_DIRECTORY) != 0, &mask);
    } else {
        s->Flags |= KR_JNL_STREAM_MODIFIED;
        mask = s->Mask | r->RenameMask;
    }
    return KrJnlIrpQueue(d, irp, mask, r);
}

NTSTATUS setInformation(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r,
                        KR_JNL_STREAM_RECORD* s) {
    const uint32_t cls = infoClass(irp);
    // Rename goes before the success check, because it must drop its pending name and mask on
    // failure too.
    if (cls == kFileRenameInformation) return rename(d, irp, r, s);
    if (cls == kFileBasicInformation) return basicInformation(d, irp, r, s);
    // An end-of-file request with no writer counted is no change by a user of the file.
    if (!succeeded(irp) || (cls == kFileEndOfFileInformation && s->OpenWriteCount <= 0)) return STATUS_SUCCESS;
    if (paging(irp) && !(s->Flags & KR_JNL_STREAM_MAPPED_WRITE)) return STATUS_SUCCESS;
    s->Flags |= KR_JNL_STREAM_MODIFIED;
    return KrJnlIrpQueue(d, irp, s->Mask | r->RenameMask, r);
}

// Set EA passes the journals without an entry.
NTSTATUS setEa(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    if (!succeeded(irp)) return STATUS_SUCCESS;
    s->Flags |= KR_JNL_STREAM_MODIFIED;
    return KrJnlIrpQueue(d, irp, s->Mask, r);
}

// A flush completes after every change queued before it in its journals;
// the driver's own flush before the last cleanup is no barrier.
NTSTATUS flush(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    if (!succeeded(irp) || !s->Mask || (s->Flags & KR_JNL_STREAM_FLUSHING)) return STATUS_SUCCESS;
    return KrJnlIrpQueue(d, irp, s->Mask, r);
}

NTSTATUS fsControl(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    if (!succeeded(irp) || irp->Parameters[2] != FSCTL_SET_COMPRESSION) return STATUS_SUCCESS;
    s->Flags |= KR_JNL_STREAM_MODIFIED;
    return KrJnlIrpQueue(d, irp, s->Mask, r);
}

NTSTATUS setSecurity(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* r, KR_JNL_STREAM_RECORD* s) {
    if (!succeeded(irp)) return STATUS_SUCCESS;
    // Unlike the captures above, this leaves MODIFIED alone, so a change of security by itself
    // does not make the last cleanup carry a name.
    return KrJnlIrpQueue(d, irp, s->Mask, r);
}

// Close has no row, since KrJnlPostOperation handles it before looking at the stream. A major
// without a row completes at once.
struct CaptureRow {
    uint8_t Major;
    Capture Run;
};
constexpr CaptureRow kCaptures[] = {
    {IRP_MJ_CREATE, create},        {IRP_MJ_WRITE, write},
    {IRP_MJ_SET_INFORMATION, setInformation}, {IRP_MJ_SET_EA, setEa},
    {IRP_MJ_FLUSH_BUFFERS, flush},  {IRP_MJ_FILE_SYSTEM_CONTROL, fsControl},
    {IRP_MJ_CLEANUP, cleanup},      {IRP_MJ_SET_SECURITY, setSecurity},
};

}  // namespace

// Runs after the file system is done. STATUS_SUCCESS lets the request complete now; otherwise the
// queue's status is passed up, which is STATUS_MORE_PROCESSING_REQUIRED while the request is held
// for its journals.
NTSTATUS KrJnlPostOperation(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (!r) return STATUS_SUCCESS;
    // Tested before the stream check, so a record without a stream is deleted too. The entry is
    // queued first because that call still reads the record.
    if (irp->MajorFunction == IRP_MJ_CLOSE) {
        // The record goes now; its item keeps what the close entry needs.
        const NTSTATUS status =
            (r->Flags & KR_JNL_FILE_OPEN_FOR_CHANGE) ? KrJnlIrpQueue(d, irp, r->Mask, r) : STATUS_SUCCESS;
        auto lock = KrJnlFileRecordsLock(d);
        KrJnlFileRecordDelete(d, r->FileObject);
        irp->FileRecord = nullptr;
        return status;
    }
    if (!r->Stream) return STATUS_SUCCESS;
    for (const CaptureRow& row : kCaptures)
        if (row.Major == irp->MajorFunction) return row.Run(d, irp, r, r->Stream);
    return STATUS_SUCCESS;
}

// Leaves in the record what the post-operation needs: the attributes as requested, and for a
// rename the new name, its journals and how the masks must change.
NTSTATUS KrJnlPreSetInformation(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp) {
    KR_JNL_FILE_RECORD* r = KrJnlIrpRecord(d, irp);
    if (!r || irp->MajorFunction != IRP_MJ_SET_INFORMATION) return STATUS_SUCCESS;
    auto lock = KrJnlFileRecordsLock(d);
    // Cleared for each set-information request, so nothing stays behind from an earlier one.
    r->Flags &= ~(KR_JNL_FILE_RENAME_ADDS | KR_JNL_FILE_RENAME_REMOVES);
    r->RenameMask = 0;
    r->RenameName.clear();
    const uint32_t cls = infoClass(irp);
    if (cls == kFileBasicInformation && irp->Data.size() >= kBasicAttributes + 4)
        r->Saved = get32(irp->Data.data() + kBasicAttributes);
    if (cls != kFileRenameInformation || irp->Data.size() <= 1) return STATUS_SUCCESS;
    try {
        if (_KrJnlAllocationFails()) throw std::bad_alloc();
        std::u16string target = renameTarget(irp, currentName(r));
        if (target.empty()) return STATUS_SUCCESS;
        KR_JNLSET renameMask = 0;
        KrJnlPathJournalsGet(d, target, (r->Flags & KR_JNL_FILE_DIRECTORY) != 0, &renameMask);
        // Stored only after the lookup. If something above throws, the name is still empty and the
        // mask 0, and rename() would take that as nothing to do.
        r->RenameName = std::move(target);
        r->RenameMask = renameMask;
        const KR_JNLSET mask = r->Mask;
        if (mask || renameMask) {
            // Both flags can be set at once: binary 01 to 10 adds one set and removes another.
            // Equal masks set neither.
            if (renameMask & ~mask) r->Flags |= KR_JNL_FILE_RENAME_ADDS;
            if (mask & ~renameMask) r->Flags |= KR_JNL_FILE_RENAME_REMOVES;
        }
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}
