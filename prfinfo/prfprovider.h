// Inside the counter provider: its process-wide context and the copy of
// selected objects out of the counter block. Not part of the library's
// exports (krprfinfo.h); tests link these pieces directly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/prf/prf_internal.h"

// The provider's one context, made when the library is loaded and
// released (block unmapped, lock block closed, no name removed) when it is
// unloaded.
struct prfProvider {
    std::u16string ServiceName;  // the block, its lock block and the registry key derive from it
    _prfTitles Titles;           // as the last Open read them; defaults 0, 1, 0, 1
    const prfDataEntry* Table;   // the service's own table, _prfDataTable
    const _prfLayout* Layout;    // computed once from it
    uint32_t NumObjects;
    uint32_t NumEntries;
    // Open and Collect of this process one at a time, so that a collect
    // never meets a half-made mapping.
    std::mutex Guard;
    // The block pair once opened. Its lock block is prfOptex, the lock
    // that the service's instance changes take too.
    std::unique_ptr<_prfSharedBlock> Block;
};

prfProvider& prfProviderGet();

// Holds prfOptex, the block pair's shared lock, for a scope.
using prfOptex = _prfBlockLock;

// ---- test hooks ----

// Drops the mapping and takes another service name (null or empty: the
// default), as a fresh load under that name would.
void prfProviderServiceNameSet(const char16_t* name);
// Called by every collect while it holds prfOptex (null: none).
void prfProviderCollectHookSet(void (*hook)());

// ---- the copy (prfcollect.cpp) ----

struct _prfCollectResult {
    uint32_t Status;   // 0 or ERROR_MORE_DATA
    uint32_t Bytes;    // copied
    uint32_t Objects;  // copied
};

// Selects, sizes and copies objects of a mapped block of layout.BlockSize
// bytes to `out` (capacity bytes), the caller holding prfOptex. Every
// count, offset and size comes from the layout; of the block only
// definitions, instance slots and counter values are read, each within
// its place. Nothing is written when the copy would not fit.
_prfCollectResult _prfCollectCopy(const _prfLayout& layout, const uint8_t* block, uint32_t firstCounter,
                                  std::u16string_view valueName, uint8_t* out, uint64_t capacity);
