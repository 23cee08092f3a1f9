// A counter provider loaded as the performance library loads one: the
// library and the names of its three entry points from the service's
// "Performance" key, Open once, Collect with a buffer that grows until the
// data fits, Close and unload at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prfinfo/krprfinfo.h"

namespace kr::prfread {

class LoadedProvider {
public:
    LoadedProvider() = default;
    ~LoadedProvider();
    LoadedProvider(const LoadedProvider&) = delete;
    LoadedProvider& operator=(const LoadedProvider&) = delete;

    // Loads what the service's key names: the values "Library", "Open",
    // "Collect" and "Close" under HKLM
    // "SYSTEM\CurrentControlSet\Services\<service>\Performance"; a
    // missing value names this build's provider and its designed entry
    // points. false with `detail` when the library or an
    // entry point cannot be had.
    bool load(std::u16string_view service, std::string& detail);
    // The Linux path of the library loaded (or tried).
    const std::string& path() const { return path_; }

    uint32_t open();
    // 0 with `data` holding exactly what Collect returned; another result
    // of Collect; ERROR_MORE_DATA when even the largest buffer tried is
    // too small; EPROTO when the provider's counts and pointer disagree.
    uint32_t collect(std::u16string_view value, std::vector<uint8_t>& data, uint32_t& objects);

private:
    std::string path_;
    void* handle_ = nullptr;
    PrfDataOpenProc* open_ = nullptr;
    PrfDataCollectProc* collect_ = nullptr;
    PrfDataCloseProc* close_ = nullptr;
    bool opened_ = false;
};

}  // namespace kr::prfread
