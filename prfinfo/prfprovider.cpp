// The provider's context and the three entry points of libkrprfinfo.so.
//
// The provider reads the block that the service's base library writes. It
// attaches to the service's pair when one exists and makes one only where
// none is, so that a monitor started before the service sees the same
// counters once the service runs; it never removes a pair, since only the
// service knows whether a pair is still written. No exception leaves an
// entry point: the performance library is C.
#include <atomic>
#include <cerrno>
#include <exception>

#include "platform/registry/krregistry.h"
#include "prfinfo/krprfinfo.h"
#include "prfinfo/prfprovider.h"

namespace {

std::atomic<void (*)()> collectHook{nullptr};

// Made when the library is loaded rather than at the first call.
[[maybe_unused]] prfProvider& loaded = prfProviderGet();

}  // namespace

prfProvider& prfProviderGet() {
    static prfProvider provider{_prfServiceNameDefault(),
                                {},
                                _prfDataTable,
                                &_prfLayoutGet(),
                                static_cast<uint32_t>(_prfLayoutGet().Objects.size()),
                                _prfLayoutGet().Entries,
                                {},
                                nullptr};
    return provider;
}

void prfProviderServiceNameSet(const char16_t* name) {
    prfProvider& p = prfProviderGet();
    std::lock_guard guard(p.Guard);
    p.Block.reset();
    p.Titles = {};
    p.ServiceName = name && *name ? std::u16string(name) : _prfServiceNameDefault();
}

void prfProviderCollectHookSet(void (*hook)()) { collectHook.store(hook); }

extern "C" uint32_t PrfData_Open(const char16_t* /*deviceNames*/) {
    try {
        prfProvider& p = prfProviderGet();
        std::lock_guard guard(p.Guard);
        // The service's registry, in the root that KR_ROOT names.
        p.Titles = _prfTitlesRead(kr::reg::Hive(kr::reg::Root::LocalMachine), p.ServiceName);
        if (p.Block) return 0;
        auto block = std::make_unique<_prfSharedBlock>();
        const _prfTitles titles = p.Titles;
        bool lockFailed = false;
        const int err = block->attachOrMake(
            p.ServiceName, p.Layout->BlockSize,
            [&](uint8_t* data) { _prfBlockLayOut(*p.Layout, data, titles.FirstCounter, titles.FirstHelp); },
            &lockFailed);
        if (err != 0) return lockFailed ? ERROR_INVALID_HANDLE : static_cast<uint32_t>(err);
        p.Block = std::move(block);
        return 0;
    } catch (const std::exception&) {
        return ENOMEM;
    }
}

extern "C" uint32_t PrfData_Collect(const char16_t* valueName, void** data, uint32_t* totalBytes,
                                    uint32_t* numObjectTypes) {
    if (!data || !totalBytes || !numObjectTypes) {
        if (totalBytes) *totalBytes = 0;
        if (numObjectTypes) *numObjectTypes = 0;
        return 0;
    }
    void* const start = *data;
    const uint32_t capacity = *totalBytes;
    *numObjectTypes = 0;
    // What the performance library expects of a provider that cannot read
    // its data: nothing copied, and success.
    auto nothing = [&] {
        *data = start;
        *totalBytes = 0;
        *numObjectTypes = 0;
        return 0u;
    };
    try {
        prfProvider& p = prfProviderGet();
        std::lock_guard guard(p.Guard);
        if (!p.Block) return nothing();
        prfOptex optex(*p.Block);
        if (!optex.ok()) return nothing();
        if (auto hook = collectHook.load()) hook();
        // A block of another build's size is another layout.
        if (p.Block->size() != p.Layout->BlockSize || !start) return nothing();
        const _prfCollectResult r =
            _prfCollectCopy(*p.Layout, p.Block->data(), p.Titles.FirstCounter,
                            valueName ? std::u16string_view(valueName) : std::u16string_view(),
                            static_cast<uint8_t*>(start), capacity);
        *totalBytes = r.Bytes;
        *numObjectTypes = r.Objects;
        if (r.Status == 0) *data = static_cast<uint8_t*>(start) + r.Bytes;
        return r.Status;
    } catch (const std::exception&) {
        return nothing();
    }
}

extern "C" uint32_t PrfData_Close() { return 0; }
