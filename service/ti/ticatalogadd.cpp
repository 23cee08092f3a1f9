// The catalog-system list as the Holdfast manager grows it: every path
// that enters the catalog names its system, and consoles that read the
// list hear of a new one (event 18). Apart from the entries, so that a
// program that links the Holdfast manager needs nothing more of this
// module than its state.
//
// The catalog keeps server names in upper case, so two spellings of one
// name are one system here too; the list keeps the first spelling it met.
#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tibrowse.h"
#include "service/ti/tiwire.h"
#include "service/vm/vmti.h"

namespace {

constexpr size_t kComponentMax = 9;
constexpr uint32_t kCatalogEventSize = tiEventHeaderSize + 2 * (tiCatalogServerMax + 1);

std::u16string folded(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out) c = kr::u16upper(c);
    return out;
}

}  // namespace

bool __tiCatalogSameSystem(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && folded(a) == folded(b);
}

bool __tiCatalogIsRegistry(std::u16string_view component) { return folded(component) == u"REGISTRY"; }

__tiHXProtectedSystem* __tiCatalogSystemFind(std::u16string_view server) {
    for (__tiHXProtectedSystem& s : __tiGlobal.ListSystems)
        if (__tiCatalogSameSystem(s.SystemName, server)) return &s;
    return nullptr;
}

void __tiCatalogEventQueue(KRtiEventType type, std::u16string_view server) {
    server = server.substr(0, tiCatalogServerMax);
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    for (__tiClientState* r : __tiGlobal.ListClientNotify) {
        if (!r->bCatalogNotify) continue;
        __tiEventHeader e;
        e.EventBuffer.assign(kCatalogEventSize, 0);
        kr::le::put32(e.EventBuffer.data(), kCatalogEventSize);
        kr::le::put32(e.EventBuffer.data() + 4, type);
        for (size_t i = 0; i < server.size(); ++i)
            kr::le::put16(e.EventBuffer.data() + tiEventHeaderSize + 2 * i, server[i]);
        std::lock_guard events(r->MutexListEvents);
        r->ListEvents.push_back(std::move(e));
    }
}

tiCatalogPath __tiStorePathSplit(const KRsfStorePathStruct* path) {
    if (!path) THROW(tiErrorCatalogPath);
    std::u16string_view name(path->Name, kr::u16nlen(path->Name, KRsfStorePathWireChars - 1));
    if (path->Type == NTSystemRooted) {
        if (name.substr(0, 2) != u"\\\\") THROW(tiErrorCatalogPath);
        name.remove_prefix(2);
    } else if (path->Type != NTRelative) {
        THROW(tiErrorCatalogPath);
    }
    tiCatalogPath out;
    const size_t end = name.find(u'\\');
    out.Server = name.substr(0, end);
    if (out.Server.size() > tiCatalogServerMax) THROW(tiErrorCatalogPath);
    if (end == std::u16string_view::npos || end + 1 == name.size()) return out;
    const std::u16string_view rest = name.substr(end + 1);
    out.Component = rest.substr(0, rest.find(u'\\'));
    if (out.Component.empty() || out.Component.size() > kComponentMax) THROW(tiErrorCatalogPath);
    return out;
}

void tiCatalogServerAdd(const KRsfStorePathStruct* path) {
    const tiCatalogPath split = __tiStorePathSplit(path);
    if (split.Server.empty()) return;
    std::lock_guard lock(__tiGlobal.MutexListSystems);
    __tiHXProtectedSystem* s = __tiCatalogSystemFind(split.Server);
    if (!s) {
        __tiGlobal.ListSystems.push_back({split.Server, false});
        s = &__tiGlobal.ListSystems.back();
        __tiCatalogEventQueue(KRtiEventCatalogAdd, split.Server);
    }
    if (__tiCatalogIsRegistry(split.Component)) s->bHasRegistry = true;
}
