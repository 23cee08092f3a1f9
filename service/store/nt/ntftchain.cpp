// Objects sent one after another: the asynchronous send of one object, the
// contents of a folder, and the objects of a queue cache that the
// synchronization pipeline names one by one. Each object's end arrives in
// a completion routine (on the channel's transmit thread, or on the
// sender's own thread for a self-replicating task), which closes the
// object's group in the synchronization journal and sends the next one.
// The queue-cache chains of a task share a window of objects in the
// channel.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntft.h"
#include "service/store/nt/ntft_internal.h"
#include "service/store/nt/ntss.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"

using namespace ntinternal;
using namespace ntftinternal;

struct ssntftChainStruct {
    __tmpmPolicySpecStruct* Spec = nullptr;
    uint32_t FileID = 0;  // the object in flight
    std::u16string Source;  // its name
    uint32_t ErrorCode = 0;
    __gseaEAInfoStruct ErrorInformation{};
    // A folder's contents: its find, and the waiting sender's end.
    std::optional<FolderFind> Find;
    std::mutex Mutex;
    std::condition_variable Ended;
    bool Done = false;
    // A queue cache: the pipeline's routine that names the next object.
    sfTransferNextFunc Next = nullptr;
    void* NextContext = nullptr;
    // The object in flight as the pipeline named it (its buffer holds until
    // the next is asked for), and how often its read was tried again.
    KRsfStorePathStruct* Current = nullptr;
    uint32_t CurrentType = 0;
    uint32_t ReadRetries = 0;
};

namespace {

// The journal group of an object that has gone through the channel (not
// for a task being cancelled): the transferred entry when it was sent,
// the close entry always. A failed object's group is closed as not sent
// too, so that the target is not left waiting for an object that will not
// come.
void groupClose(ssntftChainStruct* c, uint32_t code) {
    // A request the channel dropped (a cancel) never opened the entry.
    entryDrop(c->Spec, c->FileID);
    if (cancelling(c->Spec)) return;
    if (code == ssscftErrorNotAvailable) ntdsUnsentAdd(c->Spec, c->Source);
    if (code == 0) _ntssJnlEntryTransferredCloseWrite(c->Spec, c->FileID);
    else _ntssJnlEntryCloseWrite(c->Spec, c->FileID, TRUE);
}

void errorRecord(ssntftChainStruct* c, uint32_t code, const __gseaEAInfoStruct* information) {
    if (c->ErrorCode) return;
    c->ErrorCode = code;
    if (information) c->ErrorInformation = *information;
}

// The last touch of a contents chain: its sender may free it at once.
void contentsEnd(ssntftChainStruct* c) {
    std::lock_guard<std::mutex> lock(c->Mutex);
    c->Done = true;
    c->Ended.notify_all();
}

void contentsDone(void* context, uint32_t code, __gseaEAInfoStruct* information);

// Sends the next file of the folder; false when none is left or the chain
// has ended on an error.
bool contentsNext(ssntftChainStruct* c) {
    while (sfFindResults* r = c->Find->next()) {
        uint32_t error = 0;
        auto failure = std::make_unique<__gseaEAInfoStruct>();
        if (ssntftObjectSendAsync(c->Spec, &r->LongName, sfTTypeFile, contentsDone, c, &error, failure.get()))
            return true;
        if (error == 0) return false;  // the task is being cancelled
        if (error != ssscftErrorNotAvailable) {
            errorRecord(c, error, failure.get());
            return false;
        }
    }
    return false;
}

void contentsDone(void* context, uint32_t code, __gseaEAInfoStruct* information) {
    auto* c = static_cast<ssntftChainStruct*>(context);
    bool more = false;
    TRY {
        if (code && code != ssscftErrorNotAvailable) errorRecord(c, code, information);
        groupClose(c, code);
        more = !c->ErrorCode && !cancelling(c->Spec) && contentsNext(c);
    }
    CATCH {
        errorRecord(c, CATCH_CODE, gseaThreadEASInfoGet());
        more = false;
    }
    END
    if (!more) contentsEnd(c);
}

void qcacheDone(void* context, uint32_t code, __gseaEAInfoStruct* information);

// How many objects of a task's queue caches are in the channel at once.
// Every folder under way keeps an object queued, and with hundreds of
// folders under way the queue held hundreds of objects ahead of the
// synchronization journal, whose group closes the target needs before it
// places an object: the target's received objects reached its high-water
// mark (250 by default) again and again, and each time the source stopped
// until the target had placed all but its low-water mark. A bound well
// under that mark keeps the journal close behind its objects. A chain
// that finds the window full waits, in order, for a slot.
constexpr uint32_t windowObjects = 64;

struct TaskWindow {
    uint32_t InFlight = 0;
    std::deque<ssntftChainStruct*> Waiting;
};
std::mutex windowsMutex;
std::unordered_map<const __tmpmPolicySpecStruct*, TaskWindow> windows;

// A slot for `c`'s object, or `c` waits for one (false).
bool slotTake(ssntftChainStruct* c) {
    std::lock_guard<std::mutex> lock(windowsMutex);
    TaskWindow& w = windows[c->Spec];
    if (w.InFlight < windowObjects) {
        ++w.InFlight;
        return true;
    }
    w.Waiting.push_back(c);
    return false;
}

void slotGive(const __tmpmPolicySpecStruct* spec) {
    std::lock_guard<std::mutex> lock(windowsMutex);
    auto it = windows.find(spec);
    if (it == windows.end()) return;
    if (it->second.InFlight > 0) --it->second.InFlight;
    if (it->second.InFlight == 0 && it->second.Waiting.empty()) windows.erase(it);
}

// A waiting chain that has been given a slot, or null.
ssntftChainStruct* waiterTake(const __tmpmPolicySpecStruct* spec, bool all) {
    std::lock_guard<std::mutex> lock(windowsMutex);
    auto it = windows.find(spec);
    if (it == windows.end() || it->second.Waiting.empty()) return nullptr;
    if (!all && it->second.InFlight >= windowObjects) return nullptr;
    ssntftChainStruct* c = it->second.Waiting.front();
    it->second.Waiting.pop_front();
    ++it->second.InFlight;
    return c;
}

BOOLEAN qcacheSend(ssntftChainStruct* c, KRsfStorePathStruct* path, uint32_t type, uint32_t* failed,
                   __gseaEAInfoStruct* failure, bool slotHeld);
void qcacheStop(ssntftChainStruct* c, uint32_t failed, __gseaEAInfoStruct* failure);

// Sends the objects of the chains waiting for slots while slots are free;
// when the task is being cancelled every waiting chain stops instead (an
// object in flight always comes back through here, so none is left
// waiting).
void windowDrain(__tmpmPolicySpecStruct* spec) {
    while (ssntftChainStruct* c = waiterTake(spec, cancelling(spec))) {
        uint32_t failed = 0;
        auto failure = std::make_unique<__gseaEAInfoStruct>();
        TRY {
            if (qcacheSend(c, c->Current, c->CurrentType, &failed, failure.get(), true)) continue;
        }
        CATCH {
            failed = CATCH_CODE;
            *failure = *gseaThreadEASInfoGet();
        }
        END
        qcacheStop(c, failed, failure.get());
    }
}

// A read of the source that failed is tried again before the object is
// reported as failed: the pipeline takes a reported object as settled,
// so the synchronization would complete without it, and nothing sends an
// untouched file later.
constexpr uint32_t readRetries = 2;

// The pipeline's next object after the one in flight.
KRsfStorePathStruct* nextOf(ssntftChainStruct* c, uint32_t reported, __gseaEAInfoStruct* information,
                            BOOLEAN* isContainer) {
    c->ReadRetries = 0;
    return c->Next(c->NextContext, TRUE, reported, information, isContainer);
}

// Queues `path`, or, for a folder the task's mapping leaves out (one above
// a source root), which has no place on the replica, reports it done and
// takes the next. An object that cannot be queued (a name longer than the
// channel carries, say) is reported to the pipeline as failed and the
// next one goes: stopping would leave the rest of the queue cache unsent
// and the synchronization never complete. With the task's window full the
// chain waits for a slot (`slotHeld`: it has been given one). TRUE when an
// object was queued, the chain waits or ended; FALSE when the task is
// being cancelled.
BOOLEAN qcacheSend(ssntftChainStruct* c, KRsfStorePathStruct* path, uint32_t type, uint32_t* failed,
                   __gseaEAInfoStruct* failure, bool slotHeld) {
    // `c` is gone once its object is queued: its end may come first.
    __tmpmPolicySpecStruct* spec = c->Spec;
    for (;;) {
        uint32_t reported = 0;
        __gseaEAInfoStruct information{};
        c->Current = path;
        c->CurrentType = type;
        if (folderLeftOut(c->Spec, path, type)) {
            if (slotHeld) slotGive(spec);
            slotHeld = false;
        } else {
            if (!slotHeld && !slotTake(c)) return TRUE;
            slotHeld = false;
            bool queued = false;
            TRY {
                queued = ssntftObjectSendAsync(c->Spec, path, type, qcacheDone, c, failed, failure);
            }
            CATCH {
                slotGive(spec);
                THROW_LAST;
            }
            END
            if (queued) return TRUE;
            slotGive(spec);
            if (*failed == 0) return FALSE;
            // Its group is closed as not sent already.
            reported = *failed == ssscftErrorNotAvailable ? 0 : *failed;
            information = *failure;
            *failed = 0;
        }
        BOOLEAN isContainer = FALSE;
        path = nextOf(c, reported, &information, &isContainer);
        if (!path) {
            delete c;
            return TRUE;
        }
        type = isContainer ? sfTTypeDirectory : sfTTypeFile;
    }
}

// The transfer stops here (error 0: the task is being cancelled).
void qcacheStop(ssntftChainStruct* c, uint32_t failed, __gseaEAInfoStruct* failure) {
    BOOLEAN isContainer = FALSE;
    c->Next(c->NextContext, FALSE, failed, failure, &isContainer);
    delete c;
}

void qcacheDone(void* context, uint32_t code, __gseaEAInfoStruct* information) {
    auto* c = static_cast<ssntftChainStruct*>(context);
    __tmpmPolicySpecStruct* spec = c->Spec;
    uint32_t failed = 0;
    auto failure = std::make_unique<__gseaEAInfoStruct>();
    bool goesOn = false;
    TRY {
        groupClose(c, code);
        slotGive(spec);
        if (code == ssscftErrorRead && c->ReadRetries < readRetries && !cancelling(spec)) {
            ++c->ReadRetries;
            dsTrace(1, u"qcacheDone: sending %s again after its read failed\n", sfspVolumePathGet(c->Current));
            goesOn = qcacheSend(c, c->Current, c->CurrentType, &failed, failure.get(), false);
        } else {
            // An object that went before it could be sent is no error of
            // the transfer.
            const uint32_t reported = code == ssscftErrorNotAvailable ? 0 : code;
            BOOLEAN isContainer = FALSE;
            KRsfStorePathStruct* next = nextOf(c, reported, information, &isContainer);
            if (!next) {
                delete c;
                goesOn = true;
            } else {
                goesOn = qcacheSend(c, next, isContainer ? sfTTypeDirectory : sfTTypeFile, &failed, failure.get(),
                                    false);
            }
        }
    }
    CATCH {
        failed = CATCH_CODE;
        *failure = *gseaThreadEASInfoGet();
    }
    END
    if (!goesOn) qcacheStop(c, failed, failure.get());
    windowDrain(spec);
}

}  // namespace

BOOLEAN ssntftObjectSendAsync(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType,
                              csFFXCompletionCallback routine, ssntftChainStruct* chain, uint32_t* error,
                              __gseaEAInfoStruct* information) {
    *error = 0;
    if (cancelling(spec)) return FALSE;
    const std::u16string source = sfspVolumePathGet(path);
    const uint32_t fileID = _ntssJnlEntryOpenWrite(spec, source, transferType == sfTTypeDirectory, 0);
    ssscftObjectSendEntryCreate(spec, fileID, transferType, source.c_str(), TRUE);
    chain->FileID = fileID;
    chain->Source = source;
    TRY {
        transmit(spec, source, fileID, FALSE, routine, chain);
    }
    CATCH {
        *error = CATCH_CODE;
        if (information) *information = *gseaThreadEASInfoGet();
        dsTrace(1, u"ssntftObjectSendAsync: Cannot queue %s, error = 0x%x\n", source, *error);
        entryDrop(spec, fileID);
        if (*error == ssscftErrorNotAvailable) ntdsUnsentAdd(spec, source);
        _ntssJnlEntryCloseWrite(spec, fileID, TRUE);
        return FALSE;
    }
    END
    return TRUE;
}

void ntftinternal::contentsSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType) {
    auto c = std::make_unique<ssntftChainStruct>();
    c->Spec = spec;
    c->Find.emplace(spec, path, sfGetNonContainersOnly | sfGetAbsolutePathing);
    bool queued = false;
    if (transferType == sfTTypeDirectoryContents) {
        uint32_t error = 0;
        if (ssntftObjectSendAsync(spec, path, sfTTypeDirectory, contentsDone, c.get(), &error, &c->ErrorInformation))
            queued = true;
        else if (error && error != ssscftErrorNotAvailable)
            c->ErrorCode = error;
    } else {
        queued = contentsNext(c.get());
    }
    if (queued) {
        std::unique_lock<std::mutex> lock(c->Mutex);
        c->Ended.wait(lock, [&] { return c->Done; });
    }
    c->Find.reset();
    if (c->ErrorCode) {
        *gseaThreadEASInfoGet() = c->ErrorInformation;
        THROW(c->ErrorCode);
    }
}

void ssntftTransferQCache(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* first, uint32_t transferType,
                          sfTransferNextFunc next, void* context) {
    auto* c = new ssntftChainStruct;
    c->Spec = spec;
    c->Next = next;
    c->NextContext = context;
    uint32_t error = 0;
    auto failure = std::make_unique<__gseaEAInfoStruct>();
    bool goesOn = false;
    TRY {
        goesOn = qcacheSend(c, first, transferType, &error, failure.get(), false);
    }
    CATCH {
        error = CATCH_CODE;
        *failure = *gseaThreadEASInfoGet();
    }
    END
    if (!goesOn) qcacheStop(c, error, failure.get());
    // A cancel that came while this chain took its place in the window
    // may have found nothing in flight to end the waiting chains.
    if (cancelling(spec)) windowDrain(spec);
}
