// The catalog-system list and the server status block that procedure 1 of
// the MS RPC interface returns to clients that discover servers.
//
// KRtiDiscoverInfo: Version at 0, 52 reserved bytes at 4 (zero),
// OffsetHostname (72) at 56, nCatalogItems at 60, nCatalogReturned at 64,
// OffsetCatalogItems at 68, the host name at 72, then the system names
// that fit, each with its terminator; an empty name ends a list cut short.
#include <cstring>

#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/im/imglobal.h"
#include "service/ti/ti_internal.h"

namespace {

constexpr uint32_t kHead = 72;
constexpr uint32_t kEvalVersion = 0x80000001;

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes a text with its terminator; the bytes written.
uint32_t putText(uint8_t* at, std::u16string_view text) {
    for (char16_t c : text) {
        at[0] = static_cast<uint8_t>(c);
        at[1] = static_cast<uint8_t>(c >> 8);
        at += 2;
    }
    at[0] = at[1] = 0;
    return 2 * static_cast<uint32_t>(text.size() + 1);
}

}  // namespace

void __tiScanInit() {
    std::lock_guard lock(__tiGlobal.MutexListSystems);
    __tiGlobal.ListSystems.clear();
}

void __tiScanDeinit() {
    std::lock_guard lock(__tiGlobal.MutexListSystems);
    __tiGlobal.ListSystems.clear();
}

uint32_t tiDiscoverInfoGet(uint32_t version, uint32_t bufferSize, uint32_t* length, uint8_t* buffer) {
    *length = 0;
    if (version != (imEvalGet() ? kEvalVersion : 1u)) return 0;
    char16_t host[129] = {};
    csHostNameGet(host);
    const std::u16string_view hostName(host, kr::u16nlen(host, 128));
    const uint32_t items = kHead + 2 * static_cast<uint32_t>(hostName.size() + 1);
    if (bufferSize < items) return 0;
    TRY {
        std::memset(buffer, 0, kHead);
        put32(buffer, version);
        put32(buffer + 56, kHead);
        putText(buffer + kHead, hostName);
        put32(buffer + 68, items);
        uint32_t at = items;
        uint32_t returned = 0;
        std::lock_guard lock(__tiGlobal.MutexListSystems);
        put32(buffer + 60, static_cast<uint32_t>(__tiGlobal.ListSystems.size()));
        for (const __tiHXProtectedSystem& s : __tiGlobal.ListSystems) {
            // A name goes only with room for a closing empty name after it.
            const uint32_t need = 2 * static_cast<uint32_t>(s.SystemName.size() + 1);
            if (bufferSize - at < need + 2) {
                if (bufferSize - at >= 2) at += putText(buffer + at, u"");
                break;
            }
            at += putText(buffer + at, s.SystemName);
            ++returned;
        }
        put32(buffer + 64, returned);
        *length = at;
    } CATCH {
        *length = 0;
    } END
    return 0;
}
