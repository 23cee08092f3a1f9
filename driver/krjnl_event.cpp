// Events for the service: a bounded queue, and the notifier thread that
// pairs the next event with the pending event-notify request.
#include <pthread.h>

#include "driver/krjnl_internal.h"

using namespace kr::nt;
using kr::le::put16;
using kr::le::put32;
using kr::le::put64;

// Carries events from the code that posts them to the pended event-notify request, through a queue
// under EventLock. The notifier thread waits under DeviceLock for a request, lets that lock go,
// waits under EventLock for an event and copies it into the request's buffer. EventCount changes
// together with Events and bounds the queue. Setting Enabled or Cancelled must be followed by
// KrJnlNotifierWake, or a sleeping notifier may not see the change.
void KrJnlEventPost(KR_JNL_DEVICE_EXTENSION* d, uint32_t type, std::u16string_view name, KR_JNLSET mask) {
    {
        std::lock_guard lock(d->EventLock);
        if (d->EventCount <= static_cast<int32_t>(KR_JNL_EVENTS_WAITING)) {
            try {
                d->Events.push_back({type, mask, std::u16string(name)});
                ++d->EventCount;
            } catch (const std::bad_alloc&) {
                return;
            }
        } else if (type == KR_EVENT_TYPE_JOURNAL_ERROR) {
            // A journal error is never lost: it joins a waiting one, or takes
            // the place of the newest event of another kind.
            KR_JNL_EVENT_ITEM* merge = nullptr;
            for (KR_JNL_EVENT_ITEM& e : d->Events)
                if (e.Type == KR_EVENT_TYPE_JOURNAL_ERROR) merge = &e;
            if (merge) {
                // Sets 0x2 waiting and 0x4 posted leave one event with 0x6, and the count stays as
                // it is.
                merge->Sets |= mask;
            } else {
                KR_JNL_EVENT_ITEM& newest = d->Events.back();
                newest = {type, mask, {}};
            }
        } else {
            return;
        }
    }
    d->EventAvailable.notify_all();
}

NTSTATUS KrJnlEventGet(KR_JNL_DEVICE_EXTENSION* d, KR_JNL_PENDING_REQUEST* request, uint32_t* length) {
    if (d->Size != KR_JNL_DEVICE_EXTENSION_SIZE) KrJnlStop(d, KR_JNL_STOP_BAD_DEVICE);
    std::unique_lock lock(d->EventLock);
    while (d->Events.empty()) {
        // Tested only while the queue is empty, so a request cancelled during the wait can still
        // receive an event that has come in.
        if (!d->Enabled || request->Cancelled) return STATUS_CANCELLED;
        d->EventAvailable.wait(lock);
    }
    KR_JNL_EVENT_ITEM event = std::move(d->Events.front());
    d->Events.pop_front();
    if (!d->Enabled) {
        --d->EventCount;
        return STATUS_CANCELLED;
    }
    const auto bytes = static_cast<uint32_t>(2 * event.Name.size());
    uint8_t* out = request->SystemBuffer.data();
    put32(out + 16, bytes);
    *length = bytes;
    // Relies on OutputLength being no less than the minimum. With a minimum of 24, a 10-byte name
    // does not fit in 24 bytes but does in 36. Length is already written, so the caller can size
    // its next buffer.
    if (request->OutputLength - KR_NOTIFY_EVENT_MINIMUM < bytes) {
        d->Events.push_front(std::move(event));  // still first, still waiting
        return STATUS_BUFFER_TOO_SMALL;
    }
    --d->EventCount;
    put32(out, event.Type);
    put64(out + 8, event.Sets);
    for (size_t i = 0; i < event.Name.size(); ++i) put16(out + KR_NOTIFY_EVENT_NAME + 2 * i, event.Name[i]);
    put16(out + KR_NOTIFY_EVENT_NAME + bytes, 0);
    return STATUS_SUCCESS;
}

void KrJnlEventsDiscard(KR_JNL_DEVICE_EXTENSION* d) {
    std::lock_guard lock(d->EventLock);
    d->Events.clear();
    d->EventCount = 0;
}

void KrJnlNotifierWake(KR_JNL_DEVICE_EXTENSION* d) {
    {
        std::lock_guard lock(d->DeviceLock);
        d->NotifierWakeSignalled = true;
    }
    d->NotifierWake.notify_all();
    { std::lock_guard lock(d->EventLock); }
    // Taking and releasing EventLock first means a notifier that found the queue empty under the
    // old flags is by now inside its wait, so this notify reaches it.
    d->EventAvailable.notify_all();
}

void KrJnlEventThread(KR_JNL_DEVICE_EXTENSION* d) {
    pthread_setname_np(pthread_self(), "KrJnlNotifier");
    std::unique_lock device(d->DeviceLock);
    for (;;) {
        if (!d->Enabled) {
            // A request that was pended but never taken ends with the notifier.
            KrJnlPending left = std::move(d->EventRequest);
            d->NotifierRunning = false;
            d->NotifierStopped.notify_all();
            device.unlock();
            KrJnlPendingComplete(std::move(left), STATUS_CANCELLED, 0);
            return;
        }
        if (!d->EventRequest) {
            // The flag keeps a wake sent before this wait from being lost. Afterwards the loop
            // tests Enabled and EventRequest afresh.
            d->NotifierWake.wait(device, [d] { return d->NotifierWakeSignalled; });
            d->NotifierWakeSignalled = false;
            continue;
        }
        KR_JNL_PENDING_REQUEST* request = d->EventRequest.get();
        device.unlock();
        uint32_t length = 0;
        NTSTATUS status = request->Cancelled ? STATUS_CANCELLED : KrJnlEventGet(d, request, &length);
        uint32_t information = 0;
        if (status == STATUS_BUFFER_TOO_SMALL) {
            // The caller finds the needed Length and asks again.
            status = STATUS_SUCCESS;
            information = KR_NOTIFY_EVENT_MINIMUM;
        } else if (status == STATUS_SUCCESS) {
            information = KR_NOTIFY_EVENT_MINIMUM + length;
        }
        device.lock();
        // The slot is emptied under the lock but the request is completed outside it, so the
        // completion does not run with DeviceLock held.
        KrJnlPending done = std::move(d->EventRequest);
        device.unlock();
        KrJnlPendingComplete(std::move(done), status, information);
        device.lock();
    }
}
