// The tape rotation settings of a storage server. Applying a change
// re-plans the tape actions and may take long, so the entry queues it; one
// worker at a time applies the queue in arrival order, and until then a
// console reads back the newest change it queued. The entry answers once
// its own change is applied (and committed with the entry): a success
// answered before that was lost with a crash, and a failure to apply it
// was never answered at all.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/csprocs.h"
#include "service/pm/ms/pmms.h"
#include "service/ti/ti_internal.h"

namespace {

constexpr uint32_t kRotation = tiRoleStorageServer | tiRoleNotDRMode;  // 6

struct PendingChange {
    uint64_t serial;
    std::chrono::steady_clock::time_point added;
    KRpmmsRotationInfoStruct offsite;
    KRpmmsRotationInfoStruct legacy;
    uint32_t overwrite;
};

std::mutex rotationMutex;
std::deque<PendingChange> pending;
__pitThreadId worker = 0;  // the thread that applies the queue, 0 for none
// The serial of the last change queued and of the last one applied, and
// the outcome of each applied change whose entry has not taken it yet.
uint64_t queuedSerial = 0;
uint64_t appliedSerial = 0;
std::map<uint64_t, uint32_t> outcomes;
std::condition_variable applied;

void workerLeave() { --__tiGlobal.nWorkerThreads; }

void __tiSetRotationSettingsThread(void*) {
    std::unique_lock lock(rotationMutex);
    if (worker != 0) {
        tiPrint(1, u"__tiSetRotationSettingsThread: returning, letting thread %d do the work\n", worker);
        lock.unlock();
        workerLeave();
        return;
    }
    worker = pitThreadIdGet();
    while (!pending.empty()) {
        const PendingChange change = pending.front();
        lock.unlock();
        uint32_t outcome = 0;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - change.added);
        tiPrint(1, u"__tiSetRotationSettingsThread(tid %d): Processing item at T+%d\n", worker,
                static_cast<uint32_t>(age.count()));
        TRY {
            pmmsRotationInfoSet(pmmsRotationOffsite, &change.offsite);
            pmmsRotationInfoSet(pmmsRotationLegacy, &change.legacy);
            pmmsOverwriteOptionsSet(change.overwrite);
        } CATCH {
            tiErrorPrint(u"__tiSetRotationSettings error", CATCH_CODE);
            outcome = CATCH_CODE;
        } END
        lock.lock();
        pending.pop_front();
        appliedSerial = change.serial;
        outcomes[change.serial] = outcome;
        applied.notify_all();
    }
    worker = 0;
    lock.unlock();
    workerLeave();
}

void KRtiGetRotationSettings_s(KRcsHandle, KRpmmsRotationInfoStruct* offsite, KRpmmsRotationInfoStruct* legacy,
                               uint32_t* overwrite) {
    tiServerRoleCheck(kRotation);
    std::lock_guard lock(rotationMutex);
    if (!pending.empty()) {
        const PendingChange& newest = pending.back();
        *offsite = newest.offsite;
        *legacy = newest.legacy;
        *overwrite = newest.overwrite;
        return;
    }
    pmmsRotationInfoGet(pmmsRotationOffsite, offsite);
    pmmsRotationInfoGet(pmmsRotationLegacy, legacy);
    pmmsOverwriteOptionsGet(overwrite);
}

void KRtiSetRotationSettings_s(KRcsHandle session, const KRpmmsRotationInfoStruct* offsite,
                               const KRpmmsRotationInfoStruct* legacy, uint32_t overwrite) {
    tiServerRoleCheck(kRotation);
    const std::u16string user = tiUserName(session);
    tiPrint(1, u"User '%s' modified tape rotation properties\n", user);
    tiChangeRecord(user, tiStatusRotationSettings);
    uint64_t serial = 0;
    {
        std::lock_guard lock(rotationMutex);
        serial = ++queuedSerial;
        pending.push_back({serial, std::chrono::steady_clock::now(), *offsite, *legacy, overwrite});
    }
    ++__tiGlobal.nWorkerThreads;
    TRY {
        pitThreadBegin(__tiSetRotationSettingsThread, 0, nullptr, u"tiSetRotationSettings");
    } CATCH {
        // The change stays queued for a worker that runs or the next one.
        workerLeave();
        THROW_LAST;
    } END
    uint32_t outcome = 0;
    {
        std::unique_lock lock(rotationMutex);
        // The worker that runs applies every change queued; a start-up of
        // the storage-server parts that empties the queue ends the wait too.
        applied.wait(lock, [&] { return appliedSerial >= serial || queuedSerial < serial; });
        if (const auto it = outcomes.find(serial); it != outcomes.end()) {
            outcome = it->second;
            outcomes.erase(it);
        }
    }
    if (outcome != 0) THROW(outcome);
}

}  // namespace

void __tiRotationSettingsInit() {
    std::lock_guard lock(rotationMutex);
    pending.clear();
    queuedSerial = appliedSerial = 0;
    outcomes.clear();
    applied.notify_all();
}

void __tiRotationEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiGetRotationSettings_s, KRtiGetRotationSettings_s, on);
    tiEntrySet(t.KRtiSetRotationSettings_s, tiCommitted<KRtiSetRotationSettings_s>::call, on);
}
