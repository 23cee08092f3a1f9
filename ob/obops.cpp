// The workers of the remote operations and their table. A worker runs on
// a client RPC thread: it takes its words out of the slot and calls the
// call wrapper in a TRY frame (obWorkerRun).
#include "ob/obops.h"

#include <cstring>
#include <type_traits>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "ob/oblocal.h"
#include "service/store/sf/oq/oq.h"

namespace {

// Unpacks the argument words of an RPC slot, runs the matching call wrapper and stores its results
// through pointers that came in the slot. Operations whose words match the wrapper's parameters
// share the Plain template; the others have a worker that reorders, widens or post-processes
// values. The table built from ob/obops.def pairs each worker with its procedure name. On the
// sending side, obRulesetFlatten makes the buffer that a rule set jacket puts in its slot, and
// obRulesetBufferFree releases it after the call.
template <class T>
T unword(uintptr_t w) {
    // static_cast cannot make a pointer from an integer, hence two branches. The word 0x102 read
    // as uint8_t gives 2.
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(w);
    else
        return static_cast<T>(w);  // a narrow word: its low bits
}

// The worker of a row whose words are the wrapper's arguments.
template <class W, W wrapper>
struct Plain;
template <class R, class... P, R (*wrapper)(KRcsHandle, P...)>
struct Plain<R (*)(KRcsHandle, P...), wrapper> {
    static uint32_t worker(__obRpcSlotStruct* s) {
        return obWorkerRunF(s, [s] { call(s, std::index_sequence_for<P...>{}); });
    }
    template <std::size_t... I>
    static void call(__obRpcSlotStruct* s, std::index_sequence<I...>) {
        wrapper(s->csHandle, unword<P>(s->Args[I])...);
    }
};

template <class T>
T arg(__obRpcSlotStruct* s, std::size_t word) {
    return unword<T>(s->Args[word - 1]);
}

// A job descriptor whose server, time stamp and job number are all 0 is
// sent as none, whatever its role.
const KRecJobDescriptorStruct* descriptor(__obRpcSlotStruct* s) {
    auto* d = arg<const KRecJobDescriptorStruct*>(s, 1);
    // One non-zero field is enough to send the descriptor: server 0 and time 0 with job 5 still
    // goes out.
    if (d && d->serverID == 0 && d->serverTimeStamp == 0 && d->jobID == 0) return nullptr;
    return d;
}

// Stores a result through the word's pointer.
void put(__obRpcSlotStruct* s, std::size_t word, uint32_t value) {
    // A null pointer skips the store. Four bytes are written, so the caller's variable must be a
    // uint32_t even where the wrapper reports a single byte.
    if (auto* p = arg<uint32_t*>(s, word)) *p = value;
}

// A handle in and out at word 1: the wrapper gets its value and words 2
// to 4, and the server's next handle goes back.
template <class T, uint32_t (*wrapper)(KRcsHandle, uint32_t, uint32_t, uint32_t*, T*)>
uint32_t handleInOut(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        // The old handle is replaced only once the wrapper returns, so an exception raised in it
        // leaves the caller's value as it was. Unlike in put, the pointer must not be null.
        uint32_t* handle = arg<uint32_t*>(s, 1);
        *handle = wrapper(s->csHandle, *handle, arg<uint32_t>(s, 2), arg<uint32_t*>(s, 3), arg<T*>(s, 4));
    });
}

uint32_t objkRulesLookupWorker(__obRpcSlotStruct* s) {
    auto* received = static_cast<KRoqRulesetBufferStruct*>(pimMalloc(sizeof(KRoqRulesetBufferStruct)));
    if (received == nullptr) return 0x90000809;
    // Clearing the head is enough: it sets nBufferSize to 0 before the call.
    std::memset(received, 0, offsetof(KRoqRulesetBufferStruct, RuleData));
    KRoqRuleset relocated = nullptr;
    const uint32_t result = obWorkerRunF(s, [&] {
        // nBufferSize counts the rule data without the head, which is why the head's length is
        // added for the relocation.
        KRtiRulesLookup_c(s->csHandle, arg<uint32_t>(s, 1), arg<KRpsRulesStruct*>(s, 2), received);
        // An empty answer is no rule set.
        if (received->nBufferSize != 0)
            relocated = oqRulesetBufferRelocate(received, received->nBufferSize + offsetof(KRoqRulesetBufferStruct,
                                                                                             RuleData));
        *arg<KRoqRuleset*>(s, 3) = relocated;
    });
    // If the run fails after the relocation, nobody takes over the rule set, so it is freed here.
    if (result != 0 && relocated) objkRulesetFree(relocated, 1, nullptr);
    pimFree(received);
    return result;
}

uint32_t objkStoreEnumWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        // The wrapper writes one byte, while word 5 points at a uint32_t; the local and put widen
        // it to all four bytes.
        uint8_t inOrder = 0;
        const uint32_t handle =
            KRtiStoreEnum_c(s->csHandle, arg<const KRsfStorePathStruct*>(s, 1), arg<uint32_t>(s, 2),
                            arg<uint32_t>(s, 3), arg<uint32_t>(s, 4), &inOrder, arg<uint32_t*>(s, 6),
                            arg<uint32_t*>(s, 7), arg<uint8_t*>(s, 8));
        put(s, 5, inOrder);
        put(s, 9, handle);
    });
}

uint32_t objkStoreEnumMoreWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        put(s, 7, KRtiStoreEnumMore_c(s->csHandle, arg<uint32_t>(s, 1), arg<uint32_t>(s, 2), arg<uint32_t>(s, 3),
                                      arg<uint32_t*>(s, 4), arg<uint32_t*>(s, 5), arg<uint8_t*>(s, 6)));
    });
}

uint32_t objkStatusNotifyWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] { KRtiStatusNotify_c(s->csHandle, descriptor(s), arg<uint8_t>(s, 2)); });
}

uint32_t objkStatusEnumWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        KRtiStatusEnum_c(s->csHandle, descriptor(s), arg<uint32_t*>(s, 2), arg<uint32_t>(s, 3), arg<uint32_t>(s, 4),
                         arg<uint32_t*>(s, 5), arg<uint8_t*>(s, 6));
    });
}

uint32_t objkJobLookupWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] { KRtiJobLookup_c(s->csHandle, descriptor(s), arg<KRecjcJobInfoStruct*>(s, 2)); });
}

uint32_t objkAlertRedirectionGetWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] { put(s, 1, KRtiAlertRedirectionGet_c(s->csHandle)); });
}

uint32_t objkHXStoreEnumWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        put(s, 9, KRtiHXStoreEnum_c(s->csHandle, arg<const KRsfStorePathStruct*>(s, 1), arg<uint32_t>(s, 2),
                                    arg<uint32_t>(s, 3), arg<uint32_t>(s, 4), arg<uint32_t>(s, 5),
                                    arg<uint32_t*>(s, 6), arg<uint32_t*>(s, 7), arg<uint8_t*>(s, 8)));
    });
}

// OB_OWN builds a worker's name as objk, the row's name and Worker, so these constants must keep
// that pattern for the table to find them.
constexpr auto objkTapeEnumWorker = handleInOut<KRtiTapeStruct, KRtiTapeEnum_c>;
constexpr auto objkLibraryEnumWorker = handleInOut<KRmsJukeBoxStruct, KRtiLibraryEnum_c>;
constexpr auto objkDRDatasetsEnumWorker = handleInOut<KRpmdrDatasetObjectStruct, KRtiDRDatasetsEnum_c>;
constexpr auto objkTapeActionEnumWorker = handleInOut<KRtiTapeActionStruct, KRtiTapeActionEnum_c>;

uint32_t objkReportReadWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        uint32_t* handle = arg<uint32_t*>(s, 1);
        *handle = KRtiReportRead_c(s->csHandle, *handle, arg<uint32_t>(s, 2), arg<uint32_t*>(s, 3),
                                   arg<uint8_t*>(s, 4));
    });
}

// The library's tape list: a new scan (handle 0) or the next batch.
uint32_t objkOnlineEnumWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        uint32_t* handle = arg<uint32_t*>(s, 1);
        // The handle left by one call steers the next: 0 opens a scan with words 2 to 5, and a
        // returned 7 makes the following call continue scan 7, where word 2 is ignored. After a
        // returned 0 the next call starts afresh.
        if (*handle == 0)
            *handle = KRtiOnlineEnum_c(s->csHandle, arg<uint32_t>(s, 2), arg<uint32_t>(s, 3), arg<uint32_t*>(s, 4),
                                       arg<KRmsOLMStruct*>(s, 5));
        else
            *handle = KRtiOnlineEnumMore_c(s->csHandle, *handle, arg<uint32_t>(s, 3), arg<uint32_t*>(s, 4),
                                           arg<KRmsOLMStruct*>(s, 5));
    });
}

uint32_t objkDRScanProgressGetWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        uint8_t done = 0;
        KRtiDRScanProgressGet_c(s->csHandle, arg<uint32_t*>(s, 1), arg<uint32_t*>(s, 2), &done);
        put(s, 3, done);
    });
}

uint32_t objkIsRegistryAvailableForRestoreWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        uint8_t available = 0;
        KRtiIsRegistryAvailableForRestore_c(s->csHandle, arg<const char16_t*>(s, 1), &available);
        put(s, 2, available);
    });
}

uint32_t objkTapeActionEnumOpenWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] {
        uint8_t paused = 0;
        put(s, 1, KRtiTapeActionEnumOpen_c(s->csHandle, arg<uint8_t>(s, 2), arg<uint32_t*>(s, 3), &paused));
        put(s, 4, paused);
    });
}

uint32_t objkDRPrevResultsWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] { put(s, 1, KRtiDRPrevResults_c(s->csHandle, arg<uint32_t*>(s, 2))); });
}

uint32_t objkTapeUnmountedActiveCheckWorker(__obRpcSlotStruct* s) {
    return obWorkerRunF(s, [s] { put(s, 1, KRtiTapeUnmountedActiveCheck_c(s->csHandle)); });
}

}  // namespace

// The number n is unused here: a row's index is its position in ob/obops.def.
#define OB_PLAIN(n, name, wrapper) {&Plain<decltype(&wrapper), &wrapper>::worker, u"KRti" #name},
#define OB_RULES(n, name, wrapper, word, ...) {&Plain<decltype(&wrapper), &wrapper>::worker, u"KRti" #name},
#define OB_OWN(n, name, ...) {objk##name##Worker, u"KRti" #name},
// More rows than OB_RPC_OPERATIONS do not compile; fewer would leave entries with a null worker
// and name.
const __obRpcOperationStruct obRpcOperationTable[OB_RPC_OPERATIONS] = {
#include "ob/obops.def"
};
#undef OB_PLAIN
#undef OB_RULES
#undef OB_OWN

uint32_t obRulesetFlatten(const KRoqRulesetStruct* ruleset, KRoqRulesetBufferStruct** flat, __gseaInfo* pEASInfo) {
    *flat = nullptr;
    if (ruleset == nullptr) return 0;
    uint32_t result = 0;
    // A failed create and the size limit both end in the CATCH, which saves the code and the error
    // information, then frees the buffer and nulls *flat, so the caller gets either a buffer or an
    // error.
    TRY {
        *flat = oqRulesetBufferCreate(ruleset);
        if ((*flat)->nBufferSize > OB_RULESET_MAX) {
            // The size has to be attached before THROW so that it travels with the error.
            gseaAttachNumber(KRgseaBytes, (*flat)->nBufferSize);
            THROW(OB_ERROR_RULESET_TOO_LARGE);
        }
    } CATCH {
        result = CATCH_CODE;
        obEASInfoTake(pEASInfo);
        obRulesetBufferFree(*flat);
        *flat = nullptr;
    } END
    return result;
}

void obRulesetBufferFree(KRoqRulesetBufferStruct* flat) { pimFree(flat); }
