// Memory of the C components: allocation that throws instead of
// returning null, named shared memory, and a pattern test.
#pragma once

#include "base/krtypes.h"

void* pimMalloc(size_t size);
void* pimCalloc(size_t count, size_t size);
// The owner tag (KR_TAG("gsl ")) is accepted and not stored. No assertion
// report on exhaustion.
void* pimMallocEx(size_t size, BOOLEAN zero, uint32_t ownerTag);
void* pimRealloc(void* block, size_t size);
void pimFree(void* block);
size_t pimHeapCompact();

// Named shared memory. The handle keeps the section and its mapped view
// together so that pimNamedFree can release both.
struct __pimNamedStruct;
typedef __pimNamedStruct* __pimNamedHandle;
__pimNamedHandle pimNamedAlloc(const char16_t* name, uint32_t size);
void* pimNamedGet(__pimNamedHandle section);
void pimNamedFree(__pimNamedHandle section);

uint32_t pimMemTest(const void* buffer, uint8_t byte, uint32_t length);

void pimInitialize();
void pimDeinitialize();
