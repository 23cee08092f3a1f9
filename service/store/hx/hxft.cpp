// The Holdfast store's transfer slots for restores: each object the
// restore manager sends back is a queued transfer entry the file-transfer
// layer is asked to send, and the restore's end is told to its
// destination. And its packaging for tape: a transfer entry of no task's
// queue, packaged and unpackaged by the common transfer code.
#include "service/store/hx/hx.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/fs/krnt.h"
#include "service/cs/cssession.h"
#include "service/cs/csffx.h"
#include "service/store/nt/ntds.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/ssscft.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tmpm.h"

namespace {

KRcsHandle partnerOf(sfPolicySpec spec) {
    KRcsHandle* h = spec->TaskParams.U.Replication.PartnerHandle;
    return h ? *h : nullptr;
}

// A security's length: this system's own blob (owner, group, mode and
// ACLs, as the journal brings it) by the lengths in its head; a
// self-relative descriptor by its header and the furthest of its owner,
// group and lists; 0 for anything that is neither.
uint32_t descriptorLength(const void* security) {
    const auto* b = static_cast<const uint8_t*>(security);
    constexpr uint32_t kHead = 20, kLimit = 64 * 1024;
    if (kr::le::get32(b) == kr::nt::kSecurityBlobVersion) {
        const uint64_t length =
            uint64_t{kr::nt::kSecurityBlobHead} + kr::le::get32(b + 20) + kr::le::get32(b + 24);
        return length <= kLimit ? uint32_t(length) : 0;
    }
    if (b[0] != 1 || !(kr::le::get16(b + 2) & 0x8000)) return 0;
    uint32_t end = kHead;
    for (int i = 0; i < 4; ++i) {
        const uint32_t at = kr::le::get32(b + 4 + 4 * i);
        if (!at) continue;
        if (at < kHead || at > kLimit) return 0;
        const uint32_t size = i < 2 ? 8 + 4 * uint32_t(b[at + 1]) : kr::le::get16(b + at + 2);
        if (at + size > kLimit) return 0;
        end = std::max(end, at + size);
    }
    return end;
}

// A restored object whose sender does not wait: a send that failed takes
// its entry off the queue (one that was opened is gone already), then the
// sender hears of the end.
struct RestoreSend {
    sfPolicySpec Spec;
    uint32_t FileID;
    sfRestoreDoneFunc Done;
    void* Context;
};

void restoreSent(void* context, uint32_t code, __gseaEAInfoStruct* information) {
    std::unique_ptr<RestoreSend> send(static_cast<RestoreSend*>(context));
    if (code != 0)
        if (ssscftEntry e = ssscftEntryByFileID(send->Spec, send->FileID))
            __ssscftEntryRemove(&ssscPolicyMemGet(send->Spec)->FOT, e);
    send->Done(send->Context, code, information);
}

}  // namespace

void sshxftRestoreObject(sfPolicySpec spec, KRsfStorePath source, KRsfStorePath destination, uint32_t transferType,
                         KRsfPropertiesPackage* properties, const void* security, sfRestoreDoneFunc done,
                         void* context) {
    if (spec->CurrentStatus == tmpmPolicyStatusCanceling) {
        if (done) done(context, 0, nullptr);
        return;
    }
    _ssscftTaskMemory* queue = &ssscPolicyMemGet(spec)->FOT;
    ssscftEntry e = __ssscftEntryCreate(queue);
    std::unique_ptr<RestoreSend> send;
    TRY {
        e->State = __ssscftStateXfrInProcess;
        e->StartTime = uint32_t(::time(nullptr));
        e->ObjectType = transferType;
        e->ObjectTask = spec->TaskParams.TaskID;
        ssscftEntryFileIDSet(queue, e, _scssNextSyncFileIDGet(spec));
        e->IsRestore = TRUE;
        e->Policy = spec;
        e->SrcPath = source ? source->Name : u"";
        e->DestPath = destination ? destination->Name : u"";
        if (properties) e->Properties = *properties;
        KRsfPropertiesPackage& p = e->Properties;
        if (transferType == sfTTypeDirectory) p.Attributes |= 0x10;
        if (p.Attributes & 0x800) e->Flags |= ssscftFlagCompressed;
        p.Attributes = (p.Attributes & ~0x80u) | 0x20;
        if (const uint32_t length = security ? descriptorLength(security) : 0) {
            const auto* s = static_cast<const uint8_t*>(security);
            e->Security.assign(s, s + length);
            e->HasSecurity = TRUE;
        }
        __csObjectID id{};
        csObjectIDMake(spec, e->ObjectFileID, &id);
        if (done) send.reset(new RestoreSend{spec, e->ObjectFileID, done, context});
        csFileRestore(partnerOf(spec), &id, e->SrcPath.c_str(), e->DestPath.c_str(), p.LastWrittenTime.dwLowDateTime,
                      p.LastWrittenTime.dwHighDateTime, send ? restoreSent : nullptr, send.get());
        send.release();  // the callback owns it now
    } CATCH {
        __ssscftEntryRemove(queue, e);
        THROW_LAST;
    } END
}

BOOLEAN sshxftRestoreComplete(sfPolicySpec spec, BOOLEAN success) {
    return csRestoreComplete(partnerOf(spec), &spec->TaskParams.TaskID, success);
}

// A packaging entry is a transfer entry that belongs to no queue.
struct sfPackagingEntryStruct {
    _ssscftFOTEntryStruct Entry;
    ~sfPackagingEntryStruct() {
        if (Entry.ObjectHandle >= 0) ::close(Entry.ObjectHandle);
        if (Entry.hExisting >= 0) ::close(Entry.hExisting);
    }
};

namespace {

sfPackagingEntry packagingEntry(uint32_t transferType) {
    auto* p = new sfPackagingEntryStruct;
    p->Entry.StartTime = uint32_t(::time(nullptr));
    p->Entry.ObjectType = transferType;
    return p;
}

}  // namespace

sfPackagingEntry sshxftObjectOpenForPackaging(uint32_t transferType, KRsfStorePath path) {
    if (!path) return nullptr;
    std::unique_ptr<sfPackagingEntryStruct> p(packagingEntry(transferType));
    p->Entry.SrcPath = path->Name;
    p->Entry.ForPackaging = TRUE;
    return ntdsPackagingOpen(&p->Entry) ? p.release() : nullptr;
}

sfPackagingEntry sshxftObjectCreateForPackaging(uint32_t transferType, KRsfStorePath path) {
    if (!path) THROW(ssscftErrorOpen);
    sfPackagingEntry p = packagingEntry(transferType);
    p->Entry.DestPath = path->Name;
    p->Entry.ForUnPackaging = TRUE;
    return p;
}

void sshxftObjectDataGetForPackaging(sfPackagingEntry entry, void* buffer, uint32_t size, uint32_t* bytes,
                                     uint32_t* status) {
    ntdsPackagingDataGet(&entry->Entry, buffer, size, bytes, status);
}

void sshxftObjectDataPutForPackaging(sfPackagingEntry entry, const void* buffer, uint32_t length, uint32_t* status) {
    ntdsPackagingDataPut(&entry->Entry, buffer, length, status);
    if (entry->Entry.ErrorCode) THROW(entry->Entry.ErrorCode);
}

void sshxftObjectCloseForPackaging(sfPackagingEntry entry) { delete entry; }
