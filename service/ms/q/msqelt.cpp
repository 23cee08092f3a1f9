// Element queues: the work of one kind and one queue type that waits for
// one tape or one library, and the suspend count that keeps a queue from
// its drive while a caller works on it.
#include "base/pi/pie.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"

msqElementQueueList msqElementQueueListCreate() { return new __msqElementQueueListStruct(); }

msqElementQueueHandle msqElementQueueCreate(msqElementQueueList list, uint32_t type, uint32_t kind) {
    auto q = std::make_unique<__msqElementQueueInfoStruct>();
    q->Type = type;
    q->EltType = kind;
    q->OldestElement = INT_MAX;
    if (kind == _msqEltQueueTypeFileQueue) {
        q->VirtEntries = TRUE;
        q->OpType = msqQueueTypeIsWrite(type) ? __msqRWOpTypeWrite : __msqRWOpTypeRead;
    }
    list->Queues.push_back(std::move(q));
    return list->Queues.back().get();
}

msqElementQueueHandle msqElementQueueFind(msqElementQueueList list, uint32_t type) {
    if (!list) return nullptr;
    for (auto& q : list->Queues)
        if (q->Type == type) return q.get();
    return nullptr;
}

void msqElementQueuesDestroy(msqElementQueueList list) { delete list; }

void msqElementQueueSuspendCountAdjust(msqElementQueueHandle queue, uint32_t control) {
    queue->SuspendCount += control == _msqElementProcessControlSuspend ? 1 : -1;
    // Suspends and resumes come in pairs: two in a row mean a caller lost
    // track. The count stays, so the queue waits for as many resumes.
    if (queue->SuspendCount >= 2 || queue->SuspendCount <= -2) {
        ms::errorPrintAlways(u"msqElementQueueSuspendCountAdjust: suspend count of a %s queue is %d\n",
                             msqQueueTypeName(queue->Type) ? msqQueueTypeName(queue->Type) : u"", queue->SuspendCount);
        pitBreakpoint(pitBreakpointStackTrace);
    }
}

int32_t msqElementQueueSuspendCountGet(msqElementQueueHandle queue) { return queue->SuspendCount; }
