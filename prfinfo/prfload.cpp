// Loading and calling a counter provider; see prfload.h.
#include "prfinfo/prfload.h"

#include <dlfcn.h>

#include <cerrno>

#include "base/prf/prf_internal.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace kr::prfread {

namespace {

// Doubling from 2^12 to 2^26 tries 15 sizes and meets the largest exactly; the next, 2^27, still
// fits uint32_t and ends the loop.
constexpr uint32_t kFirstBuffer = 4096;
constexpr uint32_t kLargestBuffer = 64u << 20;

// A missing value, one of another type and an empty text all give the fallback.
std::u16string textOr(const kr::reg::Hive& hive, std::u16string_view key, std::u16string_view name,
                      std::u16string_view fallback) {
    kr::reg::Value v;
    if (hive.getValue(key, name, v) == kr::reg::Status::Ok &&
        (v.type == kr::reg::Type::Sz || v.type == kr::reg::Type::ExpandSz) && !v.text.empty())
        return v.text;
    return std::u16string(fallback);
}

}  // namespace

LoadedProvider::~LoadedProvider() {
    // Close is called only after an Open that returned 0, and before dlclose, since close_ points
    // into the library.
    if (opened_ && close_) close_();
    if (handle_) dlclose(handle_);
}

bool LoadedProvider::load(std::u16string_view service, std::string& detail) {
    const kr::reg::Hive hive(kr::reg::Root::LocalMachine);
    const std::u16string key = _prfServiceKey(service);
    const std::u16string library = textOr(hive, key, u"Library", kr::fs::fromOs(_prfProviderFile()));
    // Set before loading, so path() also tells which library failed.
    path_ = kr::fs::toOs(library);
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        detail = kr::format8("cannot load \"%s\": %s", path_, why ? why : "unknown error");
        return false;
    }
    auto entry = [&](std::u16string_view value, std::u16string_view designed) -> void* {
        const std::string name = kr::toOs(textOr(hive, key, value, designed));
        void* address = dlsym(handle_, name.c_str());
        if (!address) detail = kr::format8("\"%s\" has no entry point \"%s\"", path_, name);
        return address;
    };
    // Each lookup runs only when the one before succeeded, so `detail` names the first missing
    // entry point and a non-null close_ proves all three. After a failure the destructor still
    // unloads the library.
    open_ = reinterpret_cast<PrfDataOpenProc*>(entry(u"Open", u"PrfData_Open"));
    if (open_) collect_ = reinterpret_cast<PrfDataCollectProc*>(entry(u"Collect", u"PrfData_Collect"));
    if (collect_) close_ = reinterpret_cast<PrfDataCloseProc*>(entry(u"Close", u"PrfData_Close"));
    return close_ != nullptr;
}

// Needs a load() that returned true, as open_ is called unchecked.
uint32_t LoadedProvider::open() {
    const uint32_t result = open_(nullptr);
    opened_ = result == 0;
    return result;
}

uint32_t LoadedProvider::collect(std::u16string_view value, std::vector<uint8_t>& data, uint32_t& objects) {
    const std::u16string name(value);
    for (uint32_t size = kFirstBuffer; size <= kLargestBuffer; size *= 2) {
        // The pointer, size and count are set afresh each round, because assign may move the
        // buffer and Collect overwrites all three.
        data.assign(size, 0);
        void* at = data.data();
        uint32_t bytes = size;
        objects = 0;
        const uint32_t result = collect_(name.c_str(), &at, &bytes, &objects);
        if (result == ERROR_MORE_DATA) continue;
        // `data` keeps the size tried here, so it means something only after a result of 0.
        if (result != 0) return result;
        // Only what the provider says it wrote, and only inside the buffer.
        const uintptr_t moved = reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(data.data());
        // The pointer must have advanced by exactly the bytes reported: 300 bytes need a move of
        // 300. A pointer set before the buffer wraps to a huge unsigned value and fails too.
        if (bytes > size || moved != bytes) {
            data.clear();
            objects = 0;
            return EPROTO;
        }
        data.resize(bytes);
        return 0;
    }
    return ERROR_MORE_DATA;
}

}  // namespace kr::prfread
