// Threads and thread contexts.
#include "base/pi/pit.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pie_internal.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "platform/text/krtext.h"

// Starts and ends threads, and gives each one a context that is reached through a thread-local
// pointer and owns a chain of memory blocks with clean-up callbacks. pitThreadBegin hands a start
// block on its own stack to the new thread and waits until that thread has copied it and entered
// itself in the shared thread list. Each block from pitMalloc carries this header in front of the
// caller's bytes, which is how pitFree finds and unlinks it. pitInitialize must run before
// pitGlobalLock has any effect, and pitDeinitialize undoes it.
struct __pitThreadMallocStruct {
    char16_t Signature[8];
    __pitThreadMallocStruct* Previous;
    __pitThreadMallocStruct* Next;
    __pitMallocCallback CallBackFunc;
    __pitThreadId ThreadId;
};

namespace {

constexpr char16_t kPitSignature[8] = u"<<pit>>";

// Null until the thread gets a context. It may point to the heap, from pitThreadContextCreate, or
// into the thread's own stack, from threadStart; CreatedContext tells the two apart.
thread_local __pitThreadDataArea tlsContext = nullptr;

struct ThreadEntry {
    char16_t Name[40];
    __pitThreadId ThreadId;
    pthread_t Handle;
};

std::mutex threadListMutex;
// Being a local static, the list is built on first use and so is ready even for callers that run
// during static initialisation. Callers hold threadListMutex.
std::list<ThreadEntry>& threadList() {
    static std::list<ThreadEntry> list;
    return list;
}

__pismMutex globalMutex = nullptr;

struct __pitThreadArgsStruct {
    __pitThreadFunc ThreadFunc;
    void* ThreadFuncArgs;
    // The creator sleeps on this flag. Once it is true the creator may return, and the whole
    // structure is gone with its stack frame.
    std::atomic<bool> DoneWithStruct;
    char16_t ThreadName[50];
};

void listAdd(const char16_t* name) {
    ThreadEntry e{};
    // The list keeps at most 39 characters and the terminator, although a thread may be started
    // with a name of up to 49.
    kr::u16copy(e.Name, 40, std::u16string_view(name, kr::u16nlen(name, 39)));
    e.ThreadId = pitThreadIdGet();
    e.Handle = pthread_self();
    std::lock_guard lock(threadListMutex);
    threadList().push_back(e);
}

void listRemove(__pitThreadId id) {
    std::lock_guard lock(threadListMutex);
    threadList().remove_if([id](const ThreadEntry& e) { return e.ThreadId == id; });
}

// Copies the function, its argument and the name out of the start block before releasing it. A
// fault in the thread function is dumped and ends here, so the clean-up below still runs.
void* threadStart(void* raw) {
    auto* args = static_cast<__pitThreadArgsStruct*>(raw);
    __pitThreadFunc func = args->ThreadFunc;
    void* funcArgs = args->ThreadFuncArgs;
    char16_t name[50];
    kr::u16copy(name, 50, args->ThreadName);

    __pitThreadDataAreaStruct context;
    // FALSE marks a context that lives on this stack, which pitThreadContextDestroy refuses
    // instead of deleting.
    __pitThreadDataAreaInit(&context, FALSE);
    __pitThreadContextStackCreate(&context);
    _pieThreadFaultNameSet(name);
    _pieAltStackSetup();

    // Once released, the start block belongs to the creator's stack again
    // and must not be touched.
    bool released = false;
    TRY {
        listAdd(name);
        released = true;
        args->DoneWithStruct.store(true);
        args->DoneWithStruct.notify_all();
        func(funcArgs);
    } CATCH {
        gseaInfoDump(CATCH_CODE, nullptr, nullptr);
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    } END

    listRemove(pitThreadIdGet());
    // If the start block was never released (the list entry failed),
    // the creator is still waiting for it.
    if (!released) {
        args->DoneWithStruct.store(true);
        args->DoneWithStruct.notify_all();
    }
    __gseaThreadBufferFree();
    _pieThreadFaultNameSet(nullptr);
    // The context dies with this frame, so the pointer must not outlive it.
    tlsContext = nullptr;
    return nullptr;
}

}  // namespace

namespace {
// Every lock operation asks for the caller's id, so it is kept per thread
// instead of a system call each time. A forked child is a new thread with
// a copy of the parent's value: the fork handler forgets it there.
thread_local __pitThreadId cachedThreadId = 0;
void threadIdForget() { cachedThreadId = 0; }
}  // namespace

__pitThreadId pitThreadIdGet() {
    // Zero means not yet asked, as no Linux thread has id 0. The static makes the first caller
    // register the fork handler once for the process.
    if (cachedThreadId == 0) {
        static const int forkHandler = pthread_atfork(nullptr, nullptr, threadIdForget);
        (void)forkHandler;
        cachedThreadId = static_cast<__pitThreadId>(::syscall(SYS_gettid));
    }
    return cachedThreadId;
}

// Returns only after the new thread is in the thread list or has failed to get there, so the name
// can normally be looked up at once. A failed pthread_create throws 0x9000080C with the name and
// error number attached.
void pitThreadBegin(__pitThreadFunc function, uint32_t stackSize, void* argument, const char16_t* name) {
    __pitThreadArgsStruct args{function, argument, {false}, {}};
    std::u16string_view n = name ? std::u16string_view(name, kr::u16nlen(name, 49)) : std::u16string_view();
    kr::u16copy(args.ThreadName, 50, n);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        // The requested size is a minimum: the context lives on the new
        // thread's stack too, and tiny requests are raised to what the
        // C library needs.
        size_t size = std::max<size_t>(static_cast<size_t>(stackSize) + sizeof(__pitThreadDataAreaStruct),
                                       static_cast<size_t>(PTHREAD_STACK_MIN) + 65536);
        // If PTHREAD_STACK_MIN is 16384, the floor is 16384 + 65536 = 81920 bytes; a larger
        // request grows by the size of the context.
        pthread_attr_setstacksize(&attr, size);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, threadStart, &args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        gseaAttachText(KRgseaThreadName, n);
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(rc));
        THROW(0x9000080C);
    }
    std::string osName = kr::toOs(n);
    // Linux takes thread names of at most 15 bytes plus the terminator and rejects longer ones.
    if (osName.size() > 15) osName.resize(15);
    pthread_setname_np(thread, osName.c_str());
    // Returns at once if the thread has already set the flag. Without this wait, args could vanish
    // while the thread still reads it.
    args.DoneWithStruct.wait(false);
}

// Does not return to the thread function, so it takes over the list removal and the resets that
// threadStart does after a normal return.
void pitThreadExit() {
    listRemove(pitThreadIdGet());
    __gseaThreadBufferFree();
    _pieThreadFaultNameSet(nullptr);
    tlsContext = nullptr;
    pthread_exit(nullptr);
}

// Makes a heap context and installs it for the calling thread. When memory runs out it returns
// null and leaves the current pointer as it was.
__pitThreadDataArea pitThreadContextCreate() {
    auto* context = new (std::nothrow) __pitThreadDataAreaStruct;
    if (!context) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
        return nullptr;
    }
    __pitThreadDataAreaInit(context, TRUE);
    tlsContext = context;
    return context;
}

// Fills in the context but does not install it: the caller sets tlsContext afterwards. The id is
// that of the calling thread, so this must run on the thread that will own the context.
void __pitThreadDataAreaInit(__pitThreadDataArea context, BOOLEAN createdFlag) {
    context->MallocChain = nullptr;
    context->ThreadID = pitThreadIdGet();
    context->CreatedContext = createdFlag;
    std::fill(std::begin(context->CallStack), std::end(context->CallStack), 0);
    __gseaThreadBufferCreate();
}

void __pitThreadContextStackCreate(__pitThreadDataArea context) { tlsContext = context; }

__pitThreadDataArea pitThreadContextGet() { return tlsContext; }

namespace {

// Runs the clean-up callbacks of every thread-owned block, newest first.
void contextCleanUp(__pitThreadDataArea context) {
    // The head is read afresh each round because a callback normally calls pitFree, which moves
    // the chain on. A fault in a callback is swallowed so that the remaining blocks still get
    // their turn.
    while (context->MallocChain) {
        __pitThreadMallocStruct* head = context->MallocChain;
        TRY {
            head->CallBackFunc(reinterpret_cast<uint8_t*>(head) + sizeof(__pitThreadMallocStruct));
        } CATCH {
        } END
        // A callback that did not release its block would keep the loop
        // on it for ever: release it here.
        if (context->MallocChain == head) {
            context->MallocChain = head->Next;
            if (head->Next) head->Next->Previous = nullptr;
            pimFree(head);
        }
    }
}

}  // namespace

// Null stands for the caller's own context and is the normal use; an explicit context first raises
// a breakpoint. A missing or stack-based context throws 0x90000828.
void pitThreadContextDestroy(__pitThreadDataArea context) {
    if (context) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
    __pitThreadDataArea own = context ? context : tlsContext;
    if (!own || !own->CreatedContext) THROW(0x90000828);
    // Must come before tlsContext is cleared, since pitFree, when called from a callback, finds
    // the chain through it.
    contextCleanUp(own);
    __gseaThreadBufferFree();
    if (own == tlsContext) tlsContext = nullptr;
    delete own;
}

void pitThreadContextStackDestroy() {
    __pitThreadDataArea own = tlsContext;
    if (!own || !own->CreatedContext) THROW(0x90000828);
    contextCleanUp(own);
    __gseaThreadBufferFree();
    tlsContext = nullptr;
}

// Puts the new block at the head of the caller's chain and returns the address just past the
// header. A thread without a context gets 0x90000828.
void* pitMalloc(uint16_t size, __pitMallocCallback callback) {
    __pitThreadDataArea context = tlsContext;
    if (!context) THROW(0x90000828);
    auto* header = static_cast<__pitThreadMallocStruct*>(pimMalloc(sizeof(__pitThreadMallocStruct) + size));
    std::copy(std::begin(kPitSignature), std::end(kPitSignature), header->Signature);
    header->Previous = nullptr;
    header->Next = context->MallocChain;
    header->CallBackFunc = callback;
    header->ThreadId = context->ThreadID;
    if (header->Next) header->Next->Previous = header;
    context->MallocChain = header;
    return reinterpret_cast<uint8_t*>(header) + sizeof(__pitThreadMallocStruct);
}

// Takes only a pointer that pitMalloc returned, as it steps back by the header size and checks the
// signature there before it changes any link.
void pitFree(void* block) {
    auto* header = reinterpret_cast<__pitThreadMallocStruct*>(static_cast<uint8_t*>(block) -
                                                             sizeof(__pitThreadMallocStruct));
    __pitThreadDataArea context = tlsContext;
    if (!std::equal(std::begin(kPitSignature), std::end(kPitSignature), header->Signature)) THROW(0x90000829);
    if (!context || header->ThreadId != context->ThreadID) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointStackTrace);
        if (!context) THROW(0x90000829);
    }
    // A block without a predecessor is the head. Freeing B in the chain C, B, A links C to A;
    // freeing C makes B the head.
    if (header->Previous) header->Previous->Next = header->Next;
    else context->MallocChain = header->Next;
    if (header->Next) header->Next->Previous = header->Previous;
    // Spoils the signature so that the released header no longer passes as a live block.
    header->Signature[0] = 0;
    pimFree(header);
}

void pitThreadCallStackStore() {
    __pitThreadDataArea context = tlsContext;
    if (!context) return;
    // The walk may find fewer than 12 frames; clearing first keeps entries of an earlier, deeper
    // stack from showing up behind them.
    std::fill(std::begin(context->CallStack), std::end(context->CallStack), 0);
    _pieFrameWalk(__builtin_frame_address(0), context->CallStack, 12);
}

__pitThreadDataHandle pitThreadDataAlloc() {
    pthread_key_t key;
    // No destructor is registered, so whatever a thread stored in the slot is not released when
    // the thread ends.
    if (pthread_key_create(&key, nullptr) != 0) THROW(0x90000812);
    return static_cast<__pitThreadDataHandle>(key);
}

void pitThreadDataFree(__pitThreadDataHandle slot) { pthread_key_delete(static_cast<pthread_key_t>(slot)); }

void pitThreadDataSet(__pitThreadDataHandle slot, void* value) {
    int rc = pthread_setspecific(static_cast<pthread_key_t>(slot), value);
    if (rc != 0) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(rc));
        THROW(0x90000811);
    }
}

void* pitThreadDataGet(__pitThreadDataHandle slot) {
    return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

// The buffer must hold 40 characters. It stays unchanged when the id is not in the list, so
// callers should preset it.
void pitThreadNameGet(__pitThreadId thread, char16_t* name) {
    if (!name) return;
    std::lock_guard lock(threadListMutex);
    for (const auto& e : threadList())
        if (e.ThreadId == thread) {
            kr::u16copy(name, 40, e.Name);
            return;
        }
}

// Does nothing before pitInitialize and after pitDeinitialize, when there is no mutex.
void pitGlobalLock() {
    if (globalMutex) pismMutexWait(globalMutex);
}

void pitGlobalUnlock() {
    if (globalMutex) pismMutexSignal(globalMutex);
}

void pitDelay(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void pitInitialize() {
    pitThreadContextCreate();
    globalMutex = pismMutexOpen(nullptr, FALSE);
    _pieBreakpointSettingsRead();
}

void pitDeinitialize() {
    pitDelay(10);
    // The context is thread-local, so this must run on the thread that called pitInitialize to
    // release that one. The global mutex is closed later, so clean-up callbacks can still lock it.
    if (tlsContext && tlsContext->CreatedContext) pitThreadContextDestroy(nullptr);
    {
        std::lock_guard lock(threadListMutex);
        threadList().clear();
    }
    if (globalMutex) {
        pismMutexClose(globalMutex);
        globalMutex = nullptr;
    }
}

// ---- listing for the console commands ----

std::vector<std::pair<__pitThreadId, std::u16string>> _pitThreadListGet() {
    std::vector<std::pair<__pitThreadId, std::u16string>> out;
    std::lock_guard lock(threadListMutex);
    // Copies the entries under the lock, so the caller can walk the result while threads come and
    // go.
    for (const auto& e : threadList()) out.emplace_back(e.ThreadId, std::u16string(e.Name));
    return out;
}

// Leaves *handle untouched when it returns false.
bool _pitThreadHandleGet(__pitThreadId thread, pthread_t* handle) {
    std::lock_guard lock(threadListMutex);
    for (const auto& e : threadList())
        if (e.ThreadId == thread) {
            *handle = e.Handle;
            return true;
        }
    return false;
}
