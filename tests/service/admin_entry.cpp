// A test build of the service with stand-ins for what the administration
// module provides in the product: a status block for the MS RPC
// interface's procedure 1, and a server-information call that pushes test
// batches down the caller's notification channel.
#include <cstring>
#include <vector>

#include "base/pi/pie.h"
#include "service/cs/csmsrpc.h"
#include "service/cs/csnotify.h"
#include "service/cs/csprocs.h"

namespace {

// The block answers only version 7 and needs 24 bytes: "status block" and
// the bytes 0 to 11.
constexpr uint32_t kBlockVersion = 7;
constexpr char kBlock[] = "status block";

uint32_t statusBlock(uint32_t version, uint32_t bufferSize, uint32_t* length, uint8_t* buffer) {
    constexpr uint32_t size = sizeof kBlock - 1 + 12;
    *length = 0;
    if (version != kBlockVersion || bufferSize < size) return 0;
    std::memcpy(buffer, kBlock, sizeof kBlock - 1);
    for (uint32_t i = 0; i < 12; ++i) buffer[sizeof kBlock - 1 + i] = static_cast<uint8_t>(i);
    *length = size;
    return 0;
}

// Sends an empty batch, tries one above what a console receives (its
// refusal goes back in nAlerts), then one event of 16 bytes.
void globalInfo(KRcsHandle session, KRtiGlobalInfoStruct* info) {
    std::memset(info, 0, sizeof *info);
    csAdminNotify(session, 0, nullptr);
    std::vector<uint8_t> large(csNotifyBatchMax + 1);
    TRY {
        csAdminNotify(session, static_cast<uint32_t>(large.size()), large.data());
    } CATCH {
        info->nAlerts = CATCH_CODE;
    } END
    const uint8_t event[16] = {16, 0, 0, 0, 1, 0, 0, 0};
    csAdminNotify(session, sizeof event, event);
}

const bool installed = [] {
    csDiscoverInfoGetSet(statusBlock);
    csModuleEntries.KRtiGlobalInfoGet_s = globalInfo;
    return true;
}();

}  // namespace
