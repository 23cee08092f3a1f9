// Threads, thread contexts, thread-owned allocations and thread-data slots.
#pragma once

#include "base/krtypes.h"

typedef void (*__pitThreadFunc)(void* argument);
typedef uint32_t __pitThreadDataHandle;

struct __pitThreadMallocStruct;
typedef __pitThreadMallocStruct* __pitMallocHandle;
typedef void (*__pitMallocCallback)(void* block);

struct __pitThreadDataAreaStruct {
    // Head of the thread's pitMalloc blocks; null again once the last of them is freed.
    __pitThreadMallocStruct* MallocChain;
    __pitThreadId ThreadID;
    // With FALSE here, pitThreadContextStackDestroy refuses the context and throws 0x90000828.
    BOOLEAN CreatedContext;
    uintptr_t CallStack[12];
};
typedef __pitThreadDataAreaStruct* __pitThreadDataArea;

// The calling thread's kernel thread id.
__pitThreadId pitThreadIdGet();

void pitThreadBegin(__pitThreadFunc function, uint32_t stackSize, void* argument, const char16_t* name);
[[noreturn]] void pitThreadExit();
__pitThreadDataArea pitThreadContextCreate();
// Null stands for the calling thread's own context, and pitThreadContextGet returns null there
// afterwards. Callbacks of blocks still held run newest first; one that throws does not stop the
// rest.
void pitThreadContextDestroy(__pitThreadDataArea context);
void __pitThreadDataAreaInit(__pitThreadDataArea context, BOOLEAN createdFlag);
void __pitThreadContextStackCreate(__pitThreadDataArea context);
void pitThreadContextStackDestroy();
__pitThreadDataArea pitThreadContextGet();
void* pitMalloc(uint16_t size, __pitMallocCallback callback);
void pitFree(void* block);
void pitThreadCallStackStore();
__pitThreadDataHandle pitThreadDataAlloc();
void pitThreadDataFree(__pitThreadDataHandle slot);
void pitThreadDataSet(__pitThreadDataHandle slot, void* value);
void* pitThreadDataGet(__pitThreadDataHandle slot);
// Writes at most 39 characters and the terminator. A thread that is not in the list leaves the
// buffer as it was, so fill it beforehand.
void pitThreadNameGet(__pitThreadId thread, char16_t* name /* 40 units */);
void pitGlobalLock();
void pitGlobalUnlock();
void pitDelay(uint32_t milliseconds);
void pitInitialize();
void pitDeinitialize();
void pitCommandRegister();
