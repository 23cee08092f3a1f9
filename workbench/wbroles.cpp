/*
 * Answers from a map that lives as long as the process, asking the server only while it has no
 * entry there.
 */
#include "workbench/wbroles.h"

#include <map>

#include "ob/obexception.h"
#include "ob/observer.h"

namespace wb {

namespace {

constexpr uint32_t kNotStorageServer = 0x9021100D;

std::map<const CObServer*, bool>& answers() {
    static std::map<const CObServer*, bool> kept;
    return kept;
}

}  // namespace

bool IsHoldfastServer(CObServer* server) {
    if (!server || !server->HasConnectBeenDone() || !server->m_bGlobalInfoValid) return false;
    if (auto it = answers().find(server); it != answers().end()) return it->second;
    bool holdfast = true;
    try {
        server->GetHXCacheFree();
    } catch (const CObException& e) {
        // Other errors leave before the map is written, so a later call asks again.
        if (e.m_ErrorCode != kNotStorageServer) throw;
        holdfast = false;
    }
    answers()[server] = holdfast;
    return holdfast;
}

}  // namespace wb
