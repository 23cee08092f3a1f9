// The module entries of job control's server-to-server procedures in the
// communications layer's table, and their test hook: a one-shot delay
// per procedure and moment, armed from the console.
#include <array>
#include <atomic>

#include "base/pi/pit.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/sm/ecsm.h"

namespace {

// Index * 2 + bAfter.
std::array<std::atomic<uint32_t>, ecjcDelayCount * 2> delays{};

}  // namespace

void ecjcTestRPCDelay(uint32_t index, BOOLEAN bAfter) {
    if (index >= ecjcDelayCount) return;
    const uint32_t seconds = delays[index * 2 + (bAfter ? 1 : 0)].exchange(0);
    // The designed 32-bit product: a huge value wraps.
    if (seconds) pitDelay(static_cast<uint32_t>(seconds * 1000u));
}

void ecjcTestRPCDelaySet(uint32_t index, BOOLEAN bAfter, uint32_t seconds) {
    if (index < ecjcDelayCount) delays[index * 2 + (bAfter ? 1 : 0)] = seconds;
}

uint32_t ecjcTestRPCDelayTake(uint32_t index, BOOLEAN bAfter) {
    return index < ecjcDelayCount ? delays[index * 2 + (bAfter ? 1 : 0)].exchange(0) : 0;
}

uint32_t ecjcTestRPCDelayPeek(uint32_t index, BOOLEAN bAfter) {
    return index < ecjcDelayCount ? delays[index * 2 + (bAfter ? 1 : 0)].load() : 0;
}

void ecjc::entriesSet(bool on) {
    csModuleEntryTable& e = csModuleEntries;
    e.KRecjcJobStart_s = on ? KRecjcJobStart_s : nullptr;
    e.__ecjcDestJobStart_s = on ? __ecjcDestJobStart_s : nullptr;
    e.__ecjcDestJobStartConfirm_s = on ? __ecjcDestJobStartConfirm_s : nullptr;
    e.__ecjcDestJobComplete_s = on ? __ecjcDestJobComplete_s : nullptr;
    e.KRecjcJobCancel_s = on ? KRecjcJobCancel_s : nullptr;
    e.__ecjcDestJobCancel_s = on ? __ecjcDestJobCancel_s : nullptr;
    e.__ecjcDestCancelResult_s = on ? __ecjcDestCancelResult_s : nullptr;
    e.KRecjcJobExpire_s = on ? KRecjcJobExpire_s : nullptr;
    e.__ecjcDestJobExpire_s = on ? __ecjcDestJobExpire_s : nullptr;
    e.KRecjcJobRestart_s = on ? KRecjcJobRestart_s : nullptr;
    e.KRecjcJobParameterChange_s = on ? KRecjcJobParameterChange_s : nullptr;
    e.__ecjcDestJobParameterChange_s = on ? __ecjcDestJobParameterChange_s : nullptr;
}
