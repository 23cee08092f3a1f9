// The entry writers: one per major function that leaves an entry, and the
// writers of the driver's markers and requests. Record layouts come from
// the journal file codec; the writers build them in the journal's batch
// and keep the statistics.
#include <cstring>

#include "driver/krjnl_internal.h"
#include "service/jm/jmfile.h"

using namespace kr::nt;

namespace {

constexpr uint32_t kSecurityMinimum = 20;
constexpr uint32_t kQualityOfService = 12;
constexpr uint32_t kBasicInformationSize = 40;

// One entry of `length` bytes begun with its header; false when no space
// could be had. The caller puts the rest, `length` bytes in all.
bool entryBegin(KR_JNL_CONTEXT* c, uint32_t length, uint32_t type) {
    if (!KrJnlEntryReserve(c, length)) return false;
    uint8_t head[jmEntryHeaderSize];
    jmEntryHeaderPut(head, length, type);
    KrJnlEntryPut(c, head);
    return true;
}

// After an entry: the statistics of dynamic entries.
void entryEnd(KR_JNL_CONTEXT* c, uint8_t major, uint32_t length) {
    if (major < KR_JNL_MAJORS) {
        c->BytesProcessed[major] += length;
        ++c->IrpsProcessed[major];
    }
}

struct Dynamic {
    uint8_t Major;
    uint8_t Minor;
    uint32_t ContextArg;
    uint32_t Parameters[4];
};

// A dynamic entry: the data area, then `parts` one after the other
// (`stable` when they stay as they are until the journal's batch is
// written: the operation's own data).
NTSTATUS dynamicWrite(KR_JNL_CONTEXT* c, const KR_JNL_QUEUE_ITEM* item, const Dynamic& e,
                      std::initializer_list<std::span<const uint8_t>> parts, uint8_t countAs, bool stable = false) {
    uint32_t length = jmDynamicDataOffset;
    for (auto part : parts) length += static_cast<uint32_t>(part.size());
    if (length > KR_JNL_BLOCK) return STATUS_INSUFFICIENT_RESOURCES;
    if (!entryBegin(c, length, jmEntryTypeNTDynamic)) return STATUS_INSUFFICIENT_RESOURCES;
    const KR_JNL_IRP* irp = item->Irp;
    KR_JNL_DATA_AREA area{};
    area.FileID = item->FileID;
    area.Time = KrJnlTimeStamp(c);
    area.MajorFunction = e.Major;
    area.MinorFunction = e.Minor;
    area.Debug[0] = irp->Flags;
    area.Debug[1] = irp->Control;
    area.ContextArg = e.ContextArg;
    std::memcpy(area.Parameters, e.Parameters, sizeof area.Parameters);
    const std::string head = jmDynamicEntryData(area, {});
    KrJnlEntryPut(c, {reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    for (auto part : parts) KrJnlEntryPut(c, part, stable);
    entryEnd(c, countAs, length);
    return STATUS_SUCCESS;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::span<const uint8_t> bytesOf(const std::vector<uint8_t>& v) { return v; }

// The operation's four words, the ones that held addresses zeroed.
Dynamic asPassed(const KR_JNL_IRP* irp, uint32_t contextArg = 0) {
    Dynamic e{irp->MajorFunction, irp->MinorFunction, contextArg, {}};
    std::memcpy(e.Parameters, irp->Parameters, sizeof e.Parameters);
    switch (irp->MajorFunction) {
    case IRP_MJ_CREATE: e.Parameters[0] = 0; break;
    case IRP_MJ_SET_INFORMATION: e.Parameters[2] = 0; break;
    case IRP_MJ_FILE_SYSTEM_CONTROL: e.Parameters[3] = 0; break;
    case IRP_MJ_SET_SECURITY: e.Parameters[1] = 0; break;
    default: break;
    }
    return e;
}

NTSTATUS writeNothing(KR_JNL_CONTEXT*, KR_JNL_QUEUE_ITEM*) { return STATUS_SUCCESS; }

NTSTATUS writeCreate(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const KR_JNL_IRP* irp = item->Irp;
    KR_CREATE_DATA_DESCRIPTION d{};
    d.IgnoreCase = (irp->Flags & SL_CASE_SENSITIVE) ? 0 : 1;
    d.AllocationSize = irp->AllocationSize;
    d.DesiredAccess = irp->DesiredAccess;
    auto view = [](std::span<const uint8_t> s) { return std::string_view(reinterpret_cast<const char*>(s.data()), s.size()); };
    const std::string_view security =
        irp->SecurityDescriptor.size() >= kSecurityMinimum ? view(irp->SecurityDescriptor) : std::string_view();
    const std::string_view qos = irp->QualityOfService.size() >= kQualityOfService
                                     ? view(irp->QualityOfService.first(kQualityOfService))
                                     : std::string_view();
    const std::string data = jmCreateData(d, security, qos, view(irp->ExtendedAttributes), item->Name);
    return dynamicWrite(c, item, asPassed(irp, static_cast<uint32_t>(irp->Information)), {bytesOf(data)},
                        IRP_MJ_CREATE);
}

NTSTATUS writeClose(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    return dynamicWrite(c, item, asPassed(item->Irp), {}, IRP_MJ_CLOSE);
}

// A write in chunks of at most 8128 bytes, so that no entry passes a block.
NTSTATUS writeWrite(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const KR_JNL_IRP* irp = item->Irp;
    const std::span<const uint8_t> data = irp->Data;
    const uint64_t offset = uint64_t{irp->Parameters[3]} << 32 | irp->Parameters[2];
    size_t done = 0;
    do {
        const auto chunk = static_cast<uint32_t>(std::min<size_t>(KR_JNL_WRITE_CHUNK, data.size() - done));
        const uint64_t at = offset + done;
        Dynamic e{IRP_MJ_WRITE, irp->MinorFunction, irp->IrpFlags & ~jmContextContinued,
                  {chunk, irp->Parameters[1], static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32)}};
        if (done + chunk < data.size()) e.ContextArg |= jmContextContinued;
        NTSTATUS s = STATUS_SUCCESS;
        try {
            s = dynamicWrite(c, item, e, {data.subspan(done, chunk)}, IRP_MJ_WRITE, true);
        } catch (...) {
            KrJnlStop(c->Device, KR_JNL_STOP_WRITE_FILL);
        }
        if (s != STATUS_SUCCESS) return s;
        done += chunk;
    } while (done < data.size());
    return STATUS_SUCCESS;
}

// A rename: in a journal that covered the old name, begin marker, rename
// and end marker; in one that covers only the new name, the rename alone.
NTSTATUS writeRename(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const std::vector<uint8_t> old = KrJnlTextBytes(item->Name), fresh = KrJnlTextBytes(item->NewName);
    Dynamic rename = asPassed(item->Irp);
    rename.Parameters[0] = static_cast<uint32_t>(old.size() + fresh.size());
    if (item->RenameInto & c->OwnBit) {
        rename.ContextArg = 1;
        return dynamicWrite(c, item, rename, {bytesOf(old), bytesOf(fresh)}, IRP_MJ_SET_INFORMATION);
    }
    Dynamic begin = rename, end = rename;
    begin.Major = end.Major = jmMajorRenameMarker;
    begin.Minor = 1;
    end.Minor = 2;
    NTSTATUS s = dynamicWrite(c, item, begin, {bytesOf(fresh)}, IRP_MJ_SET_INFORMATION);
    if (s == STATUS_SUCCESS) s = dynamicWrite(c, item, rename, {bytesOf(old), bytesOf(fresh)}, IRP_MJ_SET_INFORMATION);
    if (s == STATUS_SUCCESS) s = dynamicWrite(c, item, end, {}, IRP_MJ_SET_INFORMATION);
    return s;
}

NTSTATUS writeSetInformation(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const KR_JNL_IRP* irp = item->Irp;
    const uint32_t cls = irp->Parameters[1];
    if (cls == kr::nt::FileRenameInformation) return writeRename(c, item);
    std::vector<uint8_t> name;
    if (cls == kr::nt::FileBasicInformation) name = KrJnlTextBytes(item->Name);
    Dynamic e = asPassed(irp);
    e.Parameters[0] = static_cast<uint32_t>(irp->Data.size() + name.size());
    return dynamicWrite(c, item, e, {irp->Data, bytesOf(name)}, IRP_MJ_SET_INFORMATION);
}

NTSTATUS writeFsControl(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const KR_JNL_IRP* irp = item->Irp;
    Dynamic e = asPassed(irp);
    const auto input = std::span<const uint8_t>(irp->Data).first(std::min<size_t>(irp->Parameters[1], irp->Data.size()));
    e.Parameters[1] = static_cast<uint32_t>(input.size());
    return dynamicWrite(c, item, e, {input}, IRP_MJ_FILE_SYSTEM_CONTROL);
}

// A cleanup, then, when the last writer of a changed file leaves, the
// close-times entry with its name (not counted in the statistics). Its
// basic information is the closed file's own when the host passed it
// with the cleanup: by the time the service reads the file again, the
// name may be another file's or nobody's. Otherwise it stays empty.
NTSTATUS writeCleanup(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    uint32_t arg = item->DeletePending ? 1u : 0u;
    if (item->Flags & KR_JNL_ITEM_LAST_OPEN) arg |= jmContextLastOpen;
    if (item->Flags & KR_JNL_ITEM_NAME) arg |= jmContextNamed;
    NTSTATUS s = dynamicWrite(c, item, asPassed(item->Irp, arg), {}, IRP_MJ_CLEANUP);
    if (s != STATUS_SUCCESS || !(item->Flags & KR_JNL_ITEM_NAME)) return s;
    const std::vector<uint8_t> name = KrJnlTextBytes(item->Name);
    std::vector<uint8_t> basic(kBasicInformationSize, 0);
    if (item->Irp->Data.size() == kBasicInformationSize) basic.assign(item->Irp->Data.begin(), item->Irp->Data.end());
    const Dynamic times{jmMajorCloseTimes,
                        0,
                        0,
                        {kBasicInformationSize, static_cast<uint32_t>(name.size()), kr::nt::FileBasicInformation, 0}};
    return dynamicWrite(c, item, times, {bytesOf(basic), bytesOf(name)}, KR_JNL_MAJORS);
}

// The descriptor in its Linux form (the file layer's security blob); an
// operation without one cannot be replayed and counts as a failed write.
NTSTATUS writeSetSecurity(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const KR_JNL_IRP* irp = item->Irp;
    if (irp->Data.empty()) return STATUS_INSUFFICIENT_RESOURCES;
    return dynamicWrite(c, item, asPassed(irp), {irp->Data}, IRP_MJ_SET_SECURITY);
}

NTSTATUS fixedWrite(KR_JNL_CONTEXT* c, uint32_t type, const std::string& data) {
    const auto length = static_cast<uint32_t>(jmEntryHeaderSize + data.size());
    if (length > KR_JNL_BLOCK) return STATUS_INSUFFICIENT_RESOURCES;
    if (!entryBegin(c, length, type)) return STATUS_INSUFFICIENT_RESOURCES;
    KrJnlEntryPut(c, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    entryEnd(c, KR_JNL_MAJORS, length);
    return STATUS_SUCCESS;
}

NTSTATUS writeTransactionMarker(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM*) {
    return fixedWrite(c, jmEntryTypeTransactionMarker, jmTimeEntryData(KrJnlTimeStamp(c)));
}

NTSTATUS writeSyncComplete(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM*) {
    return fixedWrite(c, jmEntryTypeSyncComplete, jmTimeEntryData(KrJnlTimeStamp(c)));
}

NTSTATUS writeRequest(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const uint8_t major = item->Irp->MajorFunction;
    if (major != KR_JNL_MJ_REPROTECT_REQUEST && major != KR_JNL_MJ_DELETE_REQUEST)
        KrJnlStop(c->Device, KR_JNL_STOP_BAD_REQUEST);
    const uint32_t type = major == KR_JNL_MJ_REPROTECT_REQUEST ? jmEntryTypeReprotectRequest : jmEntryTypeDeleteRequest;
    return fixedWrite(c, type, jmRequestEntryData(KrJnlTimeStamp(c), item->Name));
}

// Writers write only into a journal that is in use and has a file.
template <KrJnlWriter W>
NTSTATUS guarded(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    if (!c->Device->Enabled || !c->InUse || !KrJnlHasFile(c)) return STATUS_SUCCESS;
    return W(c, item);
}

}  // namespace

void KrJnlWritersInit(KR_JNL_DEVICE_EXTENSION* d) {
    for (KrJnlWriter& w : d->Writers) w = writeNothing;
    d->Writers[IRP_MJ_CREATE] = guarded<writeCreate>;
    d->Writers[IRP_MJ_CLOSE] = guarded<writeClose>;
    d->Writers[IRP_MJ_WRITE] = guarded<writeWrite>;
    d->Writers[IRP_MJ_SET_INFORMATION] = guarded<writeSetInformation>;
    d->Writers[IRP_MJ_FILE_SYSTEM_CONTROL] = guarded<writeFsControl>;
    d->Writers[IRP_MJ_CLEANUP] = guarded<writeCleanup>;
    d->Writers[IRP_MJ_SET_SECURITY] = guarded<writeSetSecurity>;
}

KrJnlWriter KrJnlWriterFor(KR_JNL_DEVICE_EXTENSION* d, uint8_t major) {
    if (major < KR_JNL_MAJORS) return d->Writers[major];
    switch (major) {
    case KR_JNL_MJ_TRANSACTION_MARKER: return guarded<writeTransactionMarker>;
    case KR_JNL_MJ_REPROTECT_REQUEST:
    case KR_JNL_MJ_DELETE_REQUEST: return guarded<writeRequest>;
    case KR_JNL_MJ_SYNC_COMPLETE: return guarded<writeSyncComplete>;
    default: KrJnlStop(d, KR_JNL_STOP_BAD_MAJOR);
    }
}

NTSTATUS KrJnlOftEntryWrite(KR_JNL_CONTEXT* c, const KR_JNL_FILE_RECORD* f) {
    const KR_JNL_STREAM_RECORD* s = f->Stream;
    const std::u16string& name = !s->Name.empty() ? s->Name : f->Name;
    KR_JNL_OFT_ENTRY e{};
    e.FOFTTime = KrJnlTimeStamp(c);
    e.FileID = s->FileID;
    e.RefCount = static_cast<uint32_t>(s->RefCount.load());
    e.OpenWriteCount = static_cast<uint32_t>(s->OpenWriteCount.load());
    const bool deleteOnClose = s->Flags & KR_JNL_STREAM_DELETE_ON_CLOSE;
    e.DeletePending = f->DeletePending || deleteOnClose;
    e.IsDirectory = (f->Flags & KR_JNL_FILE_DIRECTORY) != 0;
    e.DeleteOnClose = deleteOnClose;
    return fixedWrite(c, jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(e, name));
}
