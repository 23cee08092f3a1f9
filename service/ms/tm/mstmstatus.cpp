// The running tape-action statuses as the administration sessions read
// them: media services' TapeActionsList, held for reading under its
// ScreenTextLock. The list and its lock live in media services' global
// state; media services hand them over at their start and take them back
// at their stop, so that a reader that does not link media services finds
// them here. While media services do not run the list is empty.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/pi/pie.h"
#include "service/ms/tm/mstm.h"

namespace {

constexpr uint32_t kErrorNotTheList = 0x900927B3;

std::mutex registration;
std::atomic<std::shared_mutex*> sourceLock{nullptr};
std::atomic<__msTapeActionsListStruct* const*> sourceList{nullptr};
// Taken while there is no source, so that every Lock has its Unlock.
std::shared_mutex idleLock;
const msTapeActionStatusList emptyList;

// What this thread holds: a shared_mutex cannot be taken twice by one
// thread for reading anyway.
thread_local std::shared_mutex* heldLock = nullptr;
thread_local const msTapeActionStatusList* heldList = nullptr;

}  // namespace

void mstmTapeRunningStatusSourceSet(std::shared_mutex* lock, __msTapeActionsListStruct* const* list) {
    std::shared_mutex* old = nullptr;
    {
        std::lock_guard r(registration);
        old = sourceLock.exchange(lock);
        sourceList.store(lock ? list : nullptr);
    }
    // Readers that took the old list finish before its owner may go.
    if (old && old != lock) {
        old->lock();
        old->unlock();
    }
}

const msTapeActionStatusList* mstmTapeRunningStatusListLock() {
    std::lock_guard r(registration);
    std::shared_mutex* lock = sourceLock.load();
    const msTapeActionStatusList* list = &emptyList;
    if (lock) {
        lock->lock_shared();
        if (__msTapeActionsListStruct* s = *sourceList.load()) list = &s->List;
    } else {
        lock = &idleLock;
        lock->lock_shared();
    }
    heldLock = lock;
    heldList = list;
    return list;
}

void mstmTapeRunningStatusListUnlock(const msTapeActionStatusList* list) {
    if (!heldLock || list != heldList) THROW(kErrorNotTheList);
    std::shared_mutex* lock = heldLock;
    heldLock = nullptr;
    heldList = nullptr;
    lock->unlock_shared();
}
