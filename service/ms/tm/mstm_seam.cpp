// Media services' tape manager, seam: a list of running statuses that a
// test may set.
#include <mutex>
#include <shared_mutex>

#include "base/pi/pie.h"
#include "service/im/imseam.h"
#include "service/ms/tm/mstm.h"

namespace {
std::shared_mutex listLock;
msTapeActionStatusList& list() {
    static msTapeActionStatusList all;
    return all;
}
}  // namespace

const msTapeActionStatusList* mstmTapeRunningStatusListLock() {
    imSeamCall("mstmTapeRunningStatusListLock");
    listLock.lock_shared();
    return &list();
}

void mstmTapeRunningStatusListUnlock(const msTapeActionStatusList* l) {
    imSeamCall("mstmTapeRunningStatusListUnlock");
    if (l != &list()) THROW(0x900927B3);
    listLock.unlock_shared();
}

void mstmTapeRunningStatusListSeamSet(msTapeActionStatusList l) {
    std::unique_lock lock(listLock);
    list() = std::move(l);
}
