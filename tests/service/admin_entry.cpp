// A test build of the service with a stand-in for what the administration
// module provides in the product: a server-information call that pushes
// test batches down the caller's notification channel. The module leaves
// an entry that is set before it starts as it is.
#include <cstring>
#include <vector>

#include "base/pi/pie.h"
#include "service/cs/csnotify.h"
#include "service/cs/csprocs.h"

namespace {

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
    csModuleEntries.KRtiGlobalInfoGet_s = globalInfo;
    return true;
}();

}  // namespace
