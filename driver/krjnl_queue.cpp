// Queues: an operation travels through the journals of its mask, lowest
// first, and completes after the last one; the driver's own markers and
// requests travel the same way. Where a journal is idle the requester
// writes the entry itself, so an operation that meets no queue completes
// on its own thread before the post-operation callback returns.
#include <atomic>
#include <new>

#include "driver/krjnl_internal.h"

using namespace kr::nt;

namespace {

std::atomic<uint32_t> allocationFailures{0};

bool pseudo(const KR_JNL_IRP* irp) { return irp->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION; }

// Is `stream` the current file of a journal?
bool journalFile(KR_JNL_DEVICE_EXTENSION* d, const KR_JNL_STREAM_CONTEXT& stream) {
    if (!stream) return false;
    std::shared_lock lock(d->JournalStreamsLock);
    if (d->JournalFilesOpen == 0) return false;
    for (const KR_JNL_CONTEXT& c : d->Journals)
        if (c.JournalStream == stream) return true;
    return false;
}

// Whose name a current-name entry carries.
bool nameWanted(uint8_t major) {
    return major == IRP_MJ_CREATE || major == IRP_MJ_SET_INFORMATION || major == IRP_MJ_CLEANUP;
}

// The item of a real operation: what its writers need, taken now.
KR_JNL_QUEUE_ITEM* itemMake(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNL_FILE_RECORD* record) {
    if (_KrJnlAllocationFails()) throw std::bad_alloc();
    auto* item = new KR_JNL_QUEUE_ITEM;
    item->Irp = irp;
    if (!record) return item;
    auto lock = KrJnlFileRecordsLock(d);
    const KR_JNL_STREAM_RECORD* stream = record->Stream;
    const uint8_t major = irp->MajorFunction;
    item->FileID = stream ? stream->FileID : record->Saved;
    if (stream) item->StreamContext = stream->StreamContext;
    item->DeletePending = record->DeletePending;
    if (nameWanted(major)) item->Name = stream && !stream->Name.empty() ? stream->Name : record->Name;
    if (major == IRP_MJ_CLEANUP) {
        if (record->Flags & KR_JNL_FILE_NAME_WITH_CLEANUP) item->Flags |= KR_JNL_ITEM_NAME;
        if (stream && stream->OpenWriteCount == 0 && stream->RefCount == 1) item->Flags |= KR_JNL_ITEM_LAST_OPEN;
    }
    if (major != IRP_MJ_CREATE && major != IRP_MJ_CLOSE && major != IRP_MJ_CLEANUP) item->Record = record;
    return item;
}

void itemDone(KR_JNL_QUEUE_ITEM* item) {
    KR_JNL_IRP* irp = item->Irp;
    delete item;
    // The host may free its operation as soon as the completion signals.
    const bool own = pseudo(irp);
    if (irp->Completion) irp->Completion(*irp);
    if (own) delete irp;
}

}  // namespace

void _KrJnlAllocationFailuresSet(uint32_t count) { allocationFailures = count; }

bool _KrJnlAllocationFails() {
    uint32_t n = allocationFailures.load(std::memory_order_relaxed);
    while (n && !allocationFailures.compare_exchange_weak(n, n - 1)) {
    }
    return n != 0;
}

NTSTATUS KrJnlIrpQueue(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_IRP* irp, KR_JNLSET mask, KR_JNL_FILE_RECORD* record,
                       KR_JNL_QUEUE_ITEM* item) {
    // Not captured: the host completes a real operation itself.
    auto discard = [&] {
        delete item;
        if (pseudo(irp)) delete irp;
        return STATUS_SUCCESS;
    };
    const uint32_t refused = KR_JNL_FILE_NOT_CAPTURED | KR_JNL_FILE_SUSPECT;
    if (!mask || (record && (record->Flags & refused))) return discard();
    if (irp->Fill) {
        irp->Fill(*irp);
        irp->Fill = nullptr;
    }
    if (!item) {
        try {
            item = itemMake(d, irp, record);
        } catch (const std::bad_alloc&) {
            // The change is on disk already: the journals that should hold
            // it stop, and the service synchronises them again.
            KrJnlJournalsFail(d, mask);
            return STATUS_SUCCESS;
        }
    }
    item->Mask = mask;
    if (KrJnlIrpQueueNext(d, item, mask) == STATUS_MORE_PROCESSING_REQUIRED) return STATUS_MORE_PROCESSING_REQUIRED;
    return discard();  // no journal took it
}

NTSTATUS KrJnlIrpQueueNext(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_QUEUE_ITEM* item, KR_JNLSET mask) {
    try {
        const bool real = !pseudo(item->Irp);
        if (real && journalFile(d, item->StreamContext)) return STATUS_SUCCESS;  // journals are never journalled
        bool written = false;
        for (uint32_t i = 0; i < KR_JNL_JOURNALS; ++i) {
            const KR_JNLSET bit = KrJnlSetOf(i);
            if (!(mask & bit)) continue;
            KR_JNL_CONTEXT* c = &d->Journals[i];
            // A free journal writes nothing, and may have no writer at all.
            if (!c->InUse) {
                mask &= ~bit;
                continue;
            }
            item->Mask = mask;
            if (real) KrJnlMultiplePolicyCheck(c, item);
            // A journal with work of its own takes the item in turn: its
            // writer hands it on from there.
            if (!KrJnlItemOffer(c, item)) return STATUS_MORE_PROCESSING_REQUIRED;
            KrJnlItemWriteHere(c, item);
            written = true;
            mask &= ~bit;
        }
        if (!written) return STATUS_SUCCESS;
        itemDone(item);
        return STATUS_MORE_PROCESSING_REQUIRED;
    } catch (...) {
        KrJnlStop(d, KR_JNL_STOP_HAND_OVER);
    }
}

void KrJnlIrpHandOver(KR_JNL_CONTEXT* c, KR_JNL_QUEUE_ITEM* item) {
    const KR_JNLSET remaining = item->Mask & ~c->OwnBit;
    if (remaining && KrJnlIrpQueueNext(c->Device, item, remaining) == STATUS_MORE_PROCESSING_REQUIRED) return;
    itemDone(item);
}

NTSTATUS KrJnlPseudoQueue(KR_JNL_DEVICE_EXTENSION* d, uint8_t major, KR_JNLSET mask, std::u16string_view name,
                          std::function<void()> done) {
    if (!mask) {
        if (done) done();
        return STATUS_SUCCESS;
    }
    KR_JNL_IRP* irp = nullptr;
    try {
        if (_KrJnlAllocationFails()) throw std::bad_alloc();
        irp = new KR_JNL_IRP;
        irp->MajorFunction = major;
        irp->MinorFunction = major == KR_JNL_MJ_REPROTECT_REQUEST ? 8 : major == KR_JNL_MJ_DELETE_REQUEST ? 10 : 0;
        auto* item = new KR_JNL_QUEUE_ITEM;
        item->Irp = irp;
        item->Name = name;
        if (done) irp->Completion = [done](KR_JNL_IRP&) { done(); };
        // Taken by no journal: the IRP is gone already.
        if (KrJnlIrpQueue(d, irp, mask, nullptr, item) != STATUS_MORE_PROCESSING_REQUIRED && done) done();
    } catch (const std::bad_alloc&) {
        delete irp;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void KrJnlJournalsFail(KR_JNL_DEVICE_EXTENSION* d, KR_JNLSET mask) {
    KrJnlEventPost(d, KR_EVENT_TYPE_JOURNAL_ERROR, {}, mask);
    for (uint32_t i = 0; i < KR_JNL_JOURNALS; ++i) {
        if (!(mask & KrJnlSetOf(i))) continue;
        KR_JNL_CONTEXT* c = &d->Journals[i];
        std::lock_guard sync(c->Sync);
        c->FailPending = true;
        c->Wake.notify_one();
    }
}
