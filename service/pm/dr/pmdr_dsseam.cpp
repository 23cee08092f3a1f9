// Dataset stream, seam (pmdr_dsseam.h). The stream is the files one after
// another: the name's length in UTF-16 units (2 bytes), the name, the
// size (4 bytes), the bytes; numbers little-endian.
#include "service/pm/dr/pmdr_dsseam.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "service/ms/ae/msae.h"
#include "service/pm/dr/pmdr.h"

namespace {

// A stream that claims more than this is not one of ours.
constexpr uint32_t kMaxFileBytes = 1u << 24;

std::mutex m;
std::vector<pmdrSeamFile> files = {{u"KRDSETS.DAT", std::vector<uint8_t>(1000, 0x44)}};
std::vector<pmdrSeamFile> restored;
std::vector<uint8_t> incoming;

void putLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

std::vector<uint8_t> stream() {
    std::vector<uint8_t> out;
    for (const pmdrSeamFile& f : files) {
        putLe(out, uint32_t(f.Name.size()), 2);
        for (char16_t c : f.Name) putLe(out, c, 2);
        putLe(out, uint32_t(f.Data.size()), 4);
        out.insert(out.end(), f.Data.begin(), f.Data.end());
    }
    return out;
}

uint32_t getLe(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// Takes the whole files at the front of `incoming`; FALSE for a stream that
// is not well formed.
bool parse(std::vector<pmdrSeamFile>& out) {
    size_t at = 0;
    while (incoming.size() - at >= 2) {
        const uint32_t nameUnits = getLe(&incoming[at], 2);
        if (incoming.size() - at < 2 + 2 * size_t(nameUnits) + 4) break;
        const uint32_t size = getLe(&incoming[at + 2 + 2 * nameUnits], 4);
        if (size > kMaxFileBytes) return false;
        const size_t whole = 2 + 2 * size_t(nameUnits) + 4 + size;
        if (incoming.size() - at < whole) break;
        pmdrSeamFile f;
        for (uint32_t i = 0; i < nameUnits; ++i) f.Name.push_back(char16_t(getLe(&incoming[at + 2 + 2 * i], 2)));
        const uint8_t* data = &incoming[at + 2 + 2 * nameUnits + 4];
        f.Data.assign(data, data + size);
        out.push_back(std::move(f));
        at += whole;
    }
    incoming.erase(incoming.begin(), incoming.begin() + at);
    return true;
}

}  // namespace

void pmdrSeamDatasetsSet(std::vector<pmdrSeamFile> set) {
    std::lock_guard l(m);
    files = std::move(set);
}

std::vector<pmdrSeamFile> pmdrSeamDatasetsRestored() {
    std::lock_guard l(m);
    return restored;
}

void __pmdrDatasetsProtectProcess(msAFOStruct*, void* data, uint32_t* status, uint32_t* action, void*) {
    if (*status) return;
    auto* d = static_cast<msObjectData*>(data);
    std::lock_guard l(m);
    const std::vector<uint8_t> s = stream();
    const size_t done = std::min<size_t>(d->Context, s.size());
    const uint32_t n = uint32_t(std::min<size_t>(s.size() - done, d->BytesAvail));
    std::memcpy(d->Buffer, s.data() + done, n);
    d->BytesUsed = n;
    d->Context = done + n;
    *action = done + n < s.size() ? msObjActionMoreData : msObjActionComplete;
}

void __pmdrDatasetsRestoreProcess(msAFOStruct*, void* data, uint32_t* status, uint32_t* action, void*) {
    if (*status) return;
    auto* d = static_cast<msObjectData*>(data);
    std::lock_guard l(m);
    if (d->Context == 0) {
        incoming.clear();
        restored.clear();
        d->Context = 1;
    }
    incoming.insert(incoming.end(), d->Buffer, d->Buffer + d->BytesAvail);
    d->BytesUsed = d->BytesAvail;
    std::vector<pmdrSeamFile> got;
    if (!parse(got)) {
        incoming.clear();
        *status = 0x9009274F;
        *action = msObjActionStop;
        return;
    }
    for (auto& f : got) restored.push_back(std::move(f));
    // Every piece may be followed by more; the engine tells the end.
    *action = msObjActionMoreData;
}
