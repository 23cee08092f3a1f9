// The message manager: per-task queues, the outbound threads that send
// them in batches, the body of procedure 2046, and the inbound threads
// that hand each message to its handler.
//
// Lock order: the inbound list mutex before the inbound policy mutex; the
// outbound list mutex before a task's outbound queue mutex; a task's
// inbound queue mutex alone.
#include <rpc/xdr.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/gs/gsl.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "service/cs/cs.h"
#include "service/cs/cscall.h"
#include "service/cs/csprocs.h"
#include "service/cs/csxdr.h"
#include "service/cs/tsxdr.h"
#include "service/ru/rumm_internal.h"
#include "service/sm/sm.h"
#include "service/tm/tmpeer.h"
#include "service/tm/tmpmfind.h"

namespace {

// The outbound pass hands this code to tmError as it stands; for other codes it first attaches the
// number to the thread's error information.
constexpr uint32_t kCommFailure = 0x90200E0C;
// Raised when a batch does not survive the encode and decode round trip, and when a received array
// has the wrong record type, the wrong record size, or a count without a buffer.
constexpr uint32_t kWrongArray = 0x90010C05;
// How long a pass started by a quiet pipeline gathers messages, ms: a few
// round trips between two servers, far below the pass time.
constexpr uint32_t kQuietGather = 20;

// State shared by the inbound threads, the outbound threads and the callers that queue or flush.
// OutboundPolicyList, ListEntry and Spare are changed with OutboundPolicyListMutex held while the
// threads run; a task's ProcessingInboundMessages flag is changed under InboundPolicyMutex.
struct Globals {
    uint32_t InitialQueueSize = 256;
    uint32_t QueueIncrementSize = 256;
    uint32_t InitialInboundThreadCount = 1;
    uint32_t InitialOutboundThreadCount = 1;
    // Each thread raises its count before it reports itself started and lowers it on leaving, so
    // teardown can poll for zero before it closes what the threads use.
    std::atomic<uint32_t> NumberInboundThreads{0};
    std::atomic<uint32_t> NumberOutboundThreads{0};
    __pismMutex InboundPolicyMutex = nullptr;
    __pismMutex InboundPolicyListMutex = nullptr;
    __gslListHandle InboundPolicyList = nullptr;  // task identities with new messages
    __pismMutex OutboundPolicyListMutex = nullptr;
    std::list<__rummPolicyInfo*> OutboundPolicyList;
    __rummPolicyInfo* ListEntry = nullptr;  // the record being flushed; cleared when it is removed
    __gsdaArrayHandle Spare = nullptr;      // null while a flush has it
    // Multiplied by 1000 for the outbound thread's wait, so a setting of 2 gives a timeout of
    // 2000.
    uint32_t MaxMessageTime = 1;
    // Set when the pipeline has gone quiet, so that what it queued leaves
    // at once instead of at the end of the pass's time.
    __pismEvent OutboundWake = nullptr;
    std::atomic<bool> Shutdown{false};
    __piciScreenHandle Screen = nullptr;
};
Globals g;

const __rummMessageHandlerFuncsStruct pipelineHandlers{smContainerUnchanged, smObjectUnchanged, smObjectDeleted,
                                                       smRequestObjectTransfer};
// Atomic because rummHandlersSet may swap the table while inbound threads run. The table is held
// by pointer, so it must outlive its use here.
std::atomic<const __rummMessageHandlerFuncsStruct*> handlers{&pipelineHandlers};
// While set, this takes the place of both the remote call and the local delivery in batchSend.
void (*sendHook)(__tmpmPolicySpecStruct*, const __gsdaArrayHeader*) = nullptr;

template <class... A>
void trace(uint32_t level, std::u16string_view format, const A&... args) {
    if (g.Screen && piciVolumeLevelGet() >= level) piciPrintf(g.Screen, format, args...);
}

// The inverse of memoryOf. The outbound list stores pointers to the record embedded in a
// specification, so stepping back by the member's offset gives the owner: with an offset of 512, a
// record at 4608 belongs to the specification at 4096. It holds only for a record that really is
// embedded this way.
__tmpmPolicySpec specOf(__rummPolicyInfo* memory) {
    constexpr std::size_t offset = offsetof(__tmpmPolicySpecStruct, ComponentMemory.Replication.MessageMemory);
    return reinterpret_cast<__tmpmPolicySpec>(reinterpret_cast<char*>(memory) - offset);
}
__rummPolicyInfo* memoryOf(__tmpmPolicySpec spec) { return &spec->ComponentMemory.Replication.MessageMemory; }
bool cancelling(__tmpmPolicySpec spec) {
    // The status is a plain field that may change on another thread during a pass or while
    // messages are served, hence the atomic read at each check.
    return std::atomic_ref(spec->CurrentStatus).load() == tmpmPolicyStatusCanceling;
}

__gsdaArrayHandle queueCreate() {
    // The sizes come from the settings, so rummInitialize reads those before it creates the first
    // queue. The record type and size given here are what __rummMessageQueueReceive_s demands of
    // an arriving batch.
    return gsdaArrayCreate(sizeof(__rummMessageQueueEntryStruct), g.InitialQueueSize, g.QueueIncrementSize,
                           gsdaMessageBuffer);
}

// The batch as the partner's decoder gives it, for a task whose partner is
// this process: encoded and decoded like a procedure argument.
__gsdaArrayHeader* decodedCopy(const __gsdaArrayHeader* queue) {
    // The XDR routine serves both directions and so takes a non-const pointer; encoding does not
    // change the queue.
    auto* source = const_cast<__gsdaArrayHeader*>(queue);
    // Room for 64 bytes of header and 64 per record: 256 records give 64 + 16384 = 16448 bytes.
    // Should the encoding not fit, the XDR memory stream reports failure instead of writing past
    // the end, and the function throws kWrongArray.
    std::vector<char> buffer(64 + size_t(gsdaRecordCountGet(source)) * 64);
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    const bool encoded = xdr___gsdaArrayHeader(&x, source, 0);
    xdr_destroy(&x);
    // Zeroed memory matters: an XDR decoder allocates where it finds a null pointer and would
    // otherwise write through whatever value was there. It also lets the failure path below free a
    // copy that was never or only partly filled.
    auto* copy = static_cast<__gsdaArrayHeader*>(std::calloc(1, sizeof(__gsdaArrayHeader)));
    if (!copy) THROW(0x90000809);
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_DECODE);
    // Decoding is skipped when encoding failed, since the buffer then holds no complete batch.
    const bool decoded = encoded && xdr___gsdaArrayHeader(&x, copy, 0);
    xdr_destroy(&x);
    if (!decoded) {
        tsxdrFree(&tsx::erasedRef<__gsdaArrayHeader>, &copy);
        THROW(kWrongArray);
    }
    return copy;
}

// Procedure 2046 for one batch: the partner's session, or this process's
// own body for a self-replicating task without one.
void batchSend(__tmpmPolicySpec spec, KRcsHandle session, bool local, const KRtmTaskIDStruct* task,
               const __gsdaArrayHeader* queue) {
    // The choice runs from hook to session to local body, and the first that applies takes the
    // batch. The hook sees the sender's own queue, not a decoded copy.
    if (sendHook) return sendHook(spec, queue);
    if (session) {
        __rummMessageQueueReceive_c(session, task, queue);
        return;
    }
    // Without a session, delivery is possible only if both halves of the task live in this
    // process; otherwise the batch fails here and the caller drops it.
    if (!local) THROW(csErrorInvalidSession);
    // The copy belongs to this function and is freed on both the normal and the error path; the
    // caller keeps ownership of the queue.
    __gsdaArrayHeader* copy = decodedCopy(queue);
    TRY {
        __rummMessageQueueReceive_s(nullptr, task, copy);
    } CATCH {
        tsxdrFree(&tsx::erasedRef<__gsdaArrayHeader>, &copy);
        THROW_LAST;
    } END
    tsxdrFree(&tsx::erasedRef<__gsdaArrayHeader>, &copy);
}

// A sent (or failed) batch is emptied and becomes the spare again.
void spareReturn(__gsdaArrayHandle queue) {
    // Only the count is reset, so the storage is kept for the next batch. The caller must hold the
    // outbound list mutex, which guards the spare.
    queue->Buffer.Generic.UsedRecords = 0;
    // Two batches can be on the way at once, the first having taken the spare and the second
    // having left a newly created queue with its task. The first to come back becomes the spare
    // and the other is destroyed, so at most one is kept.
    if (!g.Spare)
        g.Spare = queue;
    else
        gsdaArrayDestroy(queue);
}

void dispatch(const __rummMessageQueueEntryStruct& m) {
    // Loaded once per message, so a table swapped in meanwhile takes effect from the next message.
    const __rummMessageHandlerFuncsStruct* h = handlers.load();
    void (*handler)(const KRtmTaskIDStruct*, uint32_t, uint32_t) = nullptr;
    switch (m.Message) {
    case rummMessageContainerUnchanged: handler = h->ContainerUnchangedHandler; break;
    case rummMessageObjectUnchanged: handler = h->ObjectUnchangedHandler; break;
    case rummMessageObjectDeleted: handler = h->ObjectDeletedHandler; break;
    case rummMessageTransferObject: handler = h->TransferObjectHandler; break;
    default:
        trace(0, u"__rummInboundMessageThread: Invalid message type %d\n", m.Message);
        return;
    }
    // The entry still carries the ID the sending half stamped on it. Handlers work on this side's
    // half of the task, so they get the flipped ID.
    const KRtmTaskIDStruct task = tmTaskIDFlipped(m.TaskID);
    handler(&task, m.Container, m.Object);
}

// Takes the first message of the task's inbound queue; false when empty.
bool inboundTake(__rummPolicyInfo* m, __rummMessageQueueEntryStruct* out) {
    // The message is copied out and the mutex released before any handler runs, so receivers can
    // go on appending while a handler is busy.
    pismMutexGuard guard(m->InboundQueueMutex);
    if (gsdaRecordCountGet(m->InboundQueue) == 0) return false;
    std::memcpy(out, gsdaRecordPointerGet(m->InboundQueue, 0), sizeof *out);
    // Receivers append at the end and this removes the front, which keeps messages in order of
    // arrival.
    gsdaRecordDelete(m->InboundQueue, 0);
    return true;
}

// Hands the task's messages to their handlers while it is not cancelling.
// The queue is looked at once more under the inbound policy mutex before
// the flag is cleared: a receiver's wake-up that found the flag still set
// is never lost, and the memory is not touched after the flag is clear.
void serve(__tmpmPolicySpec spec, __rummPolicyInfo* m) {
    for (;;) {
        __rummMessageQueueEntryStruct message;
        while (!cancelling(spec) && inboundTake(m, &message)) {
            // The task may have begun cancelling between the check in the loop condition and the
            // take. The message just taken is then discarded.
            if (cancelling(spec)) break;
            dispatch(message);
        }
        pismMutexGuard guard(g.InboundPolicyMutex);
        bool more;
        {
            pismMutexGuard queue(m->InboundQueueMutex);
            more = gsdaRecordCountGet(m->InboundQueue) != 0;
        }
        // A cancelling task gives up the flag even with messages left in its queue; they go away
        // when the queue is destroyed. Otherwise a message that arrived after the last take sends
        // the loop round again.
        if (!more || cancelling(spec)) {
            m->ProcessingInboundMessages = FALSE;
            return;
        }
    }
}

void inboundThread(void* started) {
    ++g.NumberInboundThreads;
    // The flag lies on the stack of threadsStart, which may return as soon as it reads TRUE, so it
    // must not be touched after this store.
    std::atomic_ref(*static_cast<BOOLEAN*>(started)).store(TRUE);
    while (!g.Shutdown) {
        __rummPolicyInfo* serving = nullptr;
        // Together with serving, this tells the handler below what to undo: the list mutex to
        // release, or the task's flag to clear.
        bool listHeld = false;
        TRY {
            pismMutexWait(g.InboundPolicyListMutex);
            listHeld = true;
            __tmpmPolicySpec spec = nullptr;
            for (;;) {
                // The thread keeps the list mutex from here until it has deleted the record, so
                // two threads cannot pick up the same one. The record is deleted even when the
                // task lookup fails; left at the front, it would raise the same error on each
                // round.
                auto* record = static_cast<KRtmTaskIDStruct*>(gslListGetAbsolute(g.InboundPolicyList, 0, TRUE));
                // On shutdown the record that teardown added stays in the list, so the next
                // inbound thread to get the list mutex finds it too and leaves in its turn.
                if (g.Shutdown) break;
                // Held from the lookup until the flag is set. rummPolicyMemDeinitialize tests the
                // flag under the same mutex, so it cannot release the queue between the two steps.
                pismMutexGuard guard(g.InboundPolicyMutex);
                TRY {
                    spec = tmPolicySpecGet(record);
                } CATCH {
                    gslListDelete(g.InboundPolicyList, record);
                    THROW_LAST;
                } END
                gslListDelete(g.InboundPolicyList, record);
                __rummPolicyInfo* m = memoryOf(spec);
                // If the flag is already set, another thread is serving the task and this record
                // can be dropped, because serve looks at the queue again under this mutex before
                // it clears the flag. Three quick batches for one task may thus leave three
                // records but occupy one thread. The loop then tries the next record.
                if (!m->ProcessingInboundMessages) {
                    m->ProcessingInboundMessages = TRUE;
                    serving = m;
                    break;
                }
            }
            listHeld = false;
            pismMutexSignal(g.InboundPolicyListMutex);
            if (serving) {
                // Runs after the list mutex is released, so other inbound threads can take up
                // other tasks during a long handler.
                serve(spec, serving);
                serving = nullptr;
            }
        } CATCH {
            if (listHeld) pismMutexSignal(g.InboundPolicyListMutex);
            if (serving) {
                // A handler's error leaves serve with the flag still set. Uncleared, it would keep
                // every later record for the task from being served and rummPolicyMemDeinitialize
                // waiting without end.
                pismMutexGuard guard(g.InboundPolicyMutex);
                serving->ProcessingInboundMessages = FALSE;
            }
            trace(1, u"__rummInboundMessageThread: caught error %x, continuing ...\n", CATCH_CODE);
        } END
    }
    --g.NumberInboundThreads;
}

void outboundThread(void* started) {
    ++g.NumberOutboundThreads;
    std::atomic_ref(*static_cast<BOOLEAN*>(started)).store(TRUE);
    while (!g.Shutdown) {
        // A non-null result means the event was set; null means the time ran out. Either way a
        // pass follows unless shutdown has begun.
        const bool woken = pismEventWaitTimeout(pismEventWaitForOne, static_cast<pismTimeOut>(g.MaxMessageTime * 1000),
                                                1, g.OutboundWake) != nullptr;
        if (g.Shutdown) break;
        // A pipeline that went quiet often goes on a moment later: what it
        // adds meanwhile rides in the same call.
        if (woken) pitDelay(kQuietGather);
        __rummOutboundPass();
    }
    --g.NumberOutboundThreads;
}

void threadsStart(uint32_t count, void (*routine)(void*), const char16_t* name) {
    for (uint32_t n = 0; n < count; ++n) {
        // A local of this frame whose address goes to the new thread, so the loop below must see
        // it set before the variable goes out of scope. By then the thread is also counted, which
        // lets teardown rely on the counts.
        BOOLEAN started = FALSE;
        pitThreadBegin(routine, 0, &started, name);
        while (!std::atomic_ref(started).load()) pitDelay(1);
    }
}

// The policy argument of a command when it is a live specification.
template <class F>
uintptr_t withPolicyArg(__piciScreenHandle screen, __cpHandle shell, F f) {
    // The value typed by the operator may be any number, so the command body runs through
    // tmpmPolicyLiveDo, and a refusal is reported on the screen. The command returns 0 in every
    // case.
    void* policy = nullptr;
    if (!cpArgGetVOIDP(shell, u"Policy", &policy)) return 0;
    if (!tmpmPolicyLiveDo(policy, f))
        piciPrintf(screen, u"%lx is not a policy specification\n", reinterpret_cast<uintptr_t>(policy));
    return 0;
}

CP_COMMAND(cmdMessageSend,
           u"rumm\\MessageSend:void <Policy:__tmpmPolicySpec> <Container:UINT32> <Object:UINT32> <Message:rummMessageType>",
           u"MessageSend: Queue a message for this policy specification\n",
           u"This function will add the specifid message into the outbound message queue for this\n",
           u"policy specification.\n", u"Valid Message types are:\n", u"   0   rummMessageContainerUnchanged\n",
           u"   1   rummMessageObjectUnchanged\n") {
    uint32_t container = 0, object = 0, type = 0;
    if (!cpArgGetUINT32(shell, u"Container", &container) || !cpArgGetUINT32(shell, u"Object", &object) ||
        !cpArgGetUINT32(shell, u"Message", &type))
        return 0;
    // This only queues the message; it leaves with the next outbound pass or an explicit flush.
    return withPolicyArg(screen, shell, [&](__tmpmPolicySpec spec) {
        rummMessageSend(spec, container, object, static_cast<rummMessageType>(type));
    });
}

CP_COMMAND(cmdMessageQueueFlush, u"rumm\\MessageQueueFlush:void <Policy:__tmpmPolicySpec>",
           u"MessageQueueFlush: Flush the message queue for this policy specification\n",
           u"This function will send the contents of the outbound message queue for the specified\n",
           u"policy specification.\n") {
    // The batch is sent on the command's own thread, so the command does not return before the
    // call to the partner has ended.
    return withPolicyArg(screen, shell, [&](__tmpmPolicySpec spec) { __rummMessageQueueFlushNow(spec); });
}

void teardown() {
    // Set before any wake-up, so that a thread released below sees it and leaves. Since
    // rummInitialize also comes here after a partial start, each resource is tested before it is
    // released.
    g.Shutdown = true;
    if (g.OutboundWake) pismEventSet(g.OutboundWake);
    if (g.InboundPolicyList) {
        const KRtmTaskIDStruct none{};
        // An inbound thread may be waiting for the list to get an entry. This record ends the wait
        // and is not looked up as a task, because the thread tests Shutdown first.
        gslListAdd(g.InboundPolicyList, gslPositionEnd, &none, sizeof none);
        while (g.NumberInboundThreads) pitDelay(250);
        gslListDestroy(std::exchange(g.InboundPolicyList, nullptr));
    }
    while (g.NumberOutboundThreads) pitDelay(250);
    if (g.OutboundWake) pismEventClose(std::exchange(g.OutboundWake, nullptr));
    for (__pismMutex* m : {&g.InboundPolicyMutex, &g.InboundPolicyListMutex, &g.OutboundPolicyListMutex})
        if (*m) pismMutexClose(std::exchange(*m, nullptr));
    g.OutboundPolicyList.clear();
    if (g.Spare) gsdaArrayDestroy(std::exchange(g.Spare, nullptr));
    csModuleEntries.__rummMessageQueueReceive_s = nullptr;
    if (g.Screen) piciScreenDestroy(std::exchange(g.Screen, nullptr));
}

}  // namespace

// A null argument brings back the pipeline's own handlers, so dispatch has a table at all times.
void rummHandlersSet(const __rummMessageHandlerFuncsStruct* h) { handlers = h ? h : &pipelineHandlers; }
void rummSendHookSet(void (*send)(__tmpmPolicySpecStruct*, const __gsdaArrayHeader*)) { sendHook = send; }
__gsdaArrayHandle rummSpareQueueGet() { return g.Spare; }
__piciScreenHandle rummScreenGet() { return g.Screen; }

void rummInitialize() {
    g.Screen = piciScreenCreate(u"Message Manager");
    // A value below the least one is replaced by the default, not raised to the minimum: an
    // Initial QueueSize of 0 gives 256, not 1.
    auto setting = [](const char16_t* key, int32_t fallback, int32_t least) {
        const int32_t v = piiProfileIntGet(u"Message Manager", key, fallback);
        return static_cast<uint32_t>(v < least ? fallback : v);
    };
    g.InitialQueueSize = setting(u"Initial QueueSize", 256, 1);
    g.QueueIncrementSize = setting(u"Queue Increment Size", 256, 1);
    g.InitialInboundThreadCount = setting(u"Initial Inbound Thread Count", 1, 1);
    g.InitialOutboundThreadCount = setting(u"Initial Outbound Thread Count", 1, 1);
    g.MaxMessageTime = setting(u"Max Message Time", 1, 1);
    // Cleared before the threads start; left set by an earlier teardown, it would make them leave
    // at once.
    g.Shutdown = false;
    g.ListEntry = nullptr;
    // The threads come after the mutexes, the list, the spare and the event, since they use these
    // from their first round. If a step throws, teardown releases what exists so far and the error
    // goes on to the caller.
    TRY {
        g.InboundPolicyMutex = pismMutexOpen(nullptr, FALSE);
        g.InboundPolicyListMutex = pismMutexOpen(nullptr, FALSE);
        g.InboundPolicyList = gslListCreate(u"MM Inbound Policy List", TRUE);
        g.OutboundPolicyListMutex = pismMutexOpen(nullptr, FALSE);
        g.Spare = queueCreate();
        g.OutboundWake = pismEventOpen(nullptr, FALSE, FALSE);
        csModuleEntries.__rummMessageQueueReceive_s = __rummMessageQueueReceive_s;
        threadsStart(g.InitialInboundThreadCount, inboundThread, u"MM Inbound Processor");
        threadsStart(g.InitialOutboundThreadCount, outboundThread, u"MM Outbound Processor");
        cpCommandRegister(cmdMessageSend);
        cpCommandRegister(cmdMessageQueueFlush);
    } CATCH {
        teardown();
        THROW_LAST;
    } END
}

void rummDeinitialize() { teardown(); }

void rummPolicyMemInitialize(__rummPolicyInfo* m, BOOLEAN) {
    *m = {};
    TRY {
        m->OutboundQueue = queueCreate();
        m->OutboundQueueMutex = pismMutexOpen(nullptr, FALSE);
        m->InboundQueue = queueCreate();
        m->InboundQueueMutex = pismMutexOpen(nullptr, FALSE);
        pismMutexGuard guard(g.OutboundPolicyListMutex);
        g.OutboundPolicyList.push_back(m);
    } CATCH {
        rummPolicyMemDeinitialize(m);
        THROW_LAST;
    } END
}

void rummPolicyMemDeinitialize(__rummPolicyInfo* m) {
    if (g.OutboundPolicyListMutex) {
        // Taking the record off the list under this mutex keeps later passes from reaching it. A
        // record whose initialisation failed before it was listed is simply not found.
        pismMutexGuard guard(g.OutboundPolicyListMutex);
        for (auto it = g.OutboundPolicyList.begin(); it != g.OutboundPolicyList.end(); ++it) {
            if (*it != m) continue;
            while (std::atomic_ref(m->ProcessingOutboundMessages).load()) pitDelay(100);
            g.OutboundPolicyList.erase(it);
            // A pass may be waiting for its batch with the mutex released and its iterator on this
            // very element. The null tells it that the iterator is no longer valid.
            if (g.ListEntry == m) g.ListEntry = nullptr;
            break;
        }
    }
    // Each handle is exchanged for null as it is released, so a repeated call finds nothing left
    // to release.
    if (m->OutboundQueue) gsdaArrayDestroy(std::exchange(m->OutboundQueue, nullptr));
    if (m->OutboundQueueMutex) pismMutexClose(std::exchange(m->OutboundQueueMutex, nullptr));
    auto inbound = [&] {
        // Entered with the inbound policy mutex held. The mutex is given up during each delay
        // because the serving thread needs it to clear the flag; holding on would block both. Once
        // the flag is seen clear under the mutex, no thread can claim the task before the queue is
        // gone.
        while (std::atomic_ref(m->ProcessingInboundMessages).load()) {
            pismMutexSignal(g.InboundPolicyMutex);
            pitDelay(100);
            pismMutexWait(g.InboundPolicyMutex);
        }
        if (m->InboundQueue) gsdaArrayDestroy(std::exchange(m->InboundQueue, nullptr));
        if (m->InboundQueueMutex) pismMutexClose(std::exchange(m->InboundQueueMutex, nullptr));
    };
    if (g.InboundPolicyMutex) {
        pismMutexWait(g.InboundPolicyMutex);
        inbound();
        pismMutexSignal(g.InboundPolicyMutex);
    } else {
        inbound();
    }
}

void rummMessageSend(__tmpmPolicySpecStruct* task, uint32_t container, uint32_t object, rummMessageType type) {
    __rummPolicyInfo* m = memoryOf(task);
    // The entry carries this side's task ID, unflipped; the receiver compares it with the batch's
    // task ID and flips it when dispatching.
    const __rummMessageQueueEntryStruct entry{task->TaskParams.TaskID, container, object, type};
    // Only the task's own queue mutex is taken, so queueing a message does not wait for another
    // task's flush.
    pismMutexGuard guard(m->OutboundQueueMutex);
    gsdaRecordAdd(m->OutboundQueue, gsdaAppend, &entry);
}

void __rummMessageQueueFlushNow(__tmpmPolicySpecStruct* task) {
    // rummMessageQueueFlush expects the list mutex held and holds it again on return and on error
    // alike, so one unlock is right on either path.
    rummOutboundListLock();
    TRY {
        rummMessageQueueFlush(task);
    } CATCH {
        rummOutboundListUnlock();
        THROW_LAST;
    } END
    rummOutboundListUnlock();
}

void rummOutboundWake() {
    // There is no event before initialisation or after teardown, and the call then does nothing.
    if (g.OutboundWake) pismEventSet(g.OutboundWake);
}

void rummOutboundListLock() { pismMutexWait(g.OutboundPolicyListMutex); }
void rummOutboundListUnlock() { pismMutexSignal(g.OutboundPolicyListMutex); }

void rummMessageQueueFlush(__tmpmPolicySpecStruct* task) {
    __rummPolicyInfo* m = memoryOf(task);
    __gsdaArrayHandle full;
    {
        pismMutexGuard guard(m->OutboundQueueMutex);
        // The task's queue is already being exchanged, so this call leaves it alone.
        if (m->ProcessingOutboundMessages) return;
        // An empty queue costs no call to the partner and does not use up the spare.
        if (gsdaRecordCountGet(m->OutboundQueue) == 0) return;
        // The task goes on queueing into an empty queue while its batch is
        // on the way.
        __gsdaArrayHandle empty = g.Spare ? std::exchange(g.Spare, nullptr) : queueCreate();
        // The exchange hands the whole batch to this call, which owns it until spareReturn. With
        // 300 messages queued, full holds those 300 and the next one queued starts the following
        // batch.
        full = std::exchange(m->OutboundQueue, empty);
        std::atomic_ref(m->ProcessingOutboundMessages).store(TRUE);
    }
    // Nothing of the task is read once the list mutex is released: its
    // memory may be released meanwhile.
    const KRcsHandle session = tmpmPartnerGet(task);
    const bool local = tmpmLocalHalves(task);
    const KRtmTaskIDStruct id = task->TaskParams.TaskID;
    std::atomic_ref(m->ProcessingOutboundMessages).store(FALSE);
    // Released for the length of the call, so a slow partner does not hold up other flushes or
    // tasks being added and removed. The caller must therefore expect the list to have changed on
    // return.
    pismMutexSignal(g.OutboundPolicyListMutex);
    TRY {
        batchSend(task, session, local, &id, full);
    } CATCH {
        gseaErrorStringPrint(u"rummMessageQueueFlush: caught an error", CATCH_CODE, gseaThreadEASInfoGet(), g.Screen);
        pismMutexWait(g.OutboundPolicyListMutex);
        // A failed batch is dropped: it is never delivered for another task.
        spareReturn(full);
        THROW_LAST;
    } END
    pismMutexWait(g.OutboundPolicyListMutex);
    // The list mutex is taken again first, both because it guards the spare and because the caller
    // counts on holding it.
    spareReturn(full);
}

void __rummOutboundPass() {
    pismMutexWait(g.OutboundPolicyListMutex);
    // A copy, because tmError is called after the mutex is released, when the specification may
    // already be gone.
    KRtmTaskIDStruct id{};
    // Tells the error path whether a flush failed, which is reported against the task, or
    // something else in the pass, which is only traced.
    bool flushing = false;
    TRY {
        for (auto it = g.OutboundPolicyList.begin(); it != g.OutboundPolicyList.end();) {
            // Set before the flush gives up the mutex, so that removal of this record meanwhile
            // can be noticed afterwards.
            __rummPolicyInfo* m = g.ListEntry = *it;
            __tmpmPolicySpec spec = specOf(m);
            id = spec->TaskParams.TaskID;
            if (!cancelling(spec)) {
                flushing = true;
                rummMessageQueueFlush(spec);
                flushing = false;
            }
            // Stepping on from an erased element would be invalid, so the pass ends here and the
            // tasks behind it wait for the next one. Other records may come and go meanwhile,
            // since std::list keeps iterators to the remaining elements valid.
            if (!g.ListEntry) break;  // removed while the batch was on the way
            ++it;
        }
        g.ListEntry = nullptr;
    } CATCH {
        g.ListEntry = nullptr;
        pismMutexSignal(g.OutboundPolicyListMutex);
        const uint32_t code = CATCH_CODE;
        if (!flushing) {
            trace(1, u"__rummOutboundMessageThread: caught error %x\n", code);
            return;
        }
        trace(1, u"__rummOutboundMessageThread: caught error %x, calling tmError() ...\n", code);
        if (code != kCommFailure) gseaAttachNumber(KRgseaKRError, code);
        TRY {
            tmError(&id, code, gseaThreadEASInfoGet());
        } CATCH {
            gseaErrorStringPrint(u"__rummOutboundMessageThread: tmError failed", CATCH_CODE, gseaThreadEASInfoGet(),
                                 g.Screen);
        } END
        return;
    } END
    pismMutexSignal(g.OutboundPolicyListMutex);
}

// The caller's task ID is flipped to find this side's half. Messages are queued first and one
// record is then added to the inbound list, however many were taken: a batch of five with two of
// another task queues three and adds one record. A batch for a task no longer known is ignored,
// while other errors go back to the caller.
void __rummMessageQueueReceive_s(KRcsHandle, const KRtmTaskIDStruct* task, const __gsdaArrayHeader* queue) {
    TRY {
        const KRtmTaskIDStruct id = tmTaskIDFlipped(*task);
        __tmpmPolicySpec spec = tmPolicySpecGet(const_cast<KRtmTaskIDStruct*>(&id));
        if (!queue || queue->RecordType != gsdaMessageBuffer ||
            queue->RecordSize != sizeof(__rummMessageQueueEntryStruct))
            THROW(kWrongArray);
        const uint32_t count = queue->Buffer.MessageBuffer.UsedRecords;
        const __rummMessageQueueEntryStruct* messages = queue->Buffer.MessageBuffer.MessageBuffer;
        if (count && !messages) THROW(kWrongArray);
        __rummPolicyInfo* m = memoryOf(spec);
        uint32_t taken = 0, dropped = 0;
        {
            pismMutexGuard guard(m->InboundQueueMutex);
            for (uint32_t n = 0; n < count; ++n) {
                // Container IDs are the whole process's: a message of
                // another task could settle that task's QCache.
                if (!tmTaskIDCompare(const_cast<KRtmTaskIDStruct*>(&messages[n].TaskID),
                                     const_cast<KRtmTaskIDStruct*>(task))) {
                    // A foreign message is skipped on its own; the rest of the batch is still
                    // taken.
                    ++dropped;
                    continue;
                }
                // Queued with the sender's ID unchanged, since dispatch does the flipping.
                gsdaRecordAdd(m->InboundQueue, gsdaAppend, &messages[n]);
                ++taken;
            }
        }
        if (dropped) trace(0, u"__rummMessageQueueReceive_s: dropped %d messages of another task\n", dropped);
        if (taken) gslListAdd(g.InboundPolicyList, gslPositionEnd, &id, sizeof id);
    } CATCH {
        if (CATCH_CODE != tmErrorNoTask) THROW_LAST;
        trace(0, u"__rummMessageQueueReceive_s: ignoring benign task-not-found error\n");
    } END
}
