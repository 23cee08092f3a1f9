// Media compaction, seam (for programs and tests that do not link
// krpmms): records the calls; no compaction runs.
#include <string>

#include "service/im/imseam.h"
#include "service/pm/ms/pmms.h"

// Each function hands its own name to imSeamCall and returns, so a caller sees success and no
// flag, event or thread is touched. Arguments are dropped, except for the two sizes of the byte
// update.
void pmmsMediaCompactInit() { imSeamCall("pmmsMediaCompactInit"); }
void pmmsMediaCompactDeinit() { imSeamCall("pmmsMediaCompactDeinit"); }
void pmmsMediaCompactStart(const KRecJobDescriptorStruct*, const ecjfJobCallbackTableStruct*) {
    imSeamCall("pmmsMediaCompactStart");
}
void pmmsMediaCompactCancel() { imSeamCall("pmmsMediaCompactCancel"); }
void pmmsMediaCompactWake() { imSeamCall("pmmsMediaCompactWake"); }
void pmmsMediaCompactRecoveryComplete() { imSeamCall("pmmsMediaCompactRecoveryComplete"); }
void pmmsMediaCompactCacheNotify() { imSeamCall("pmmsMediaCompactCacheNotify"); }
void pmmsMediaCompactSlotVerify(uint32_t, __cmCatalogID, uint32_t, uint32_t) {
    imSeamCall("pmmsMediaCompactSlotVerify");
}

// Both sizes go into the text in argument order: 30 and 50 are recorded as
// "pmmsMediaSetBytesUpdate 30 50".
void pmmsMediaSetBytesUpdate(uint64_t previousSize, uint64_t size) {
    imSeamCall("pmmsMediaSetBytesUpdate " + std::to_string(previousSize) + " " + std::to_string(size));
}
