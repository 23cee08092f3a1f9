// The tape rotation settings of a storage server. Applying a change
// re-plans the tape actions and may take long, so the entry only queues
// it; one worker at a time applies the queue in arrival order, and until
// then a console reads back the newest change it queued. The newest change
// not yet applied is also kept in "Config" (committed with the entry, so
// that the success it answers survives a crash) and applied again when the
// storage-server parts start.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/csprocs.h"
#include "service/cs/csxdr.h"
#include "service/pm/ms/pmms.h"
#include "service/ti/ti_internal.h"
#include "service/ws/wsconfig.h"

namespace {

constexpr uint32_t kRotation = tiRoleStorageServer | tiRoleNotDRMode;  // 6

struct PendingChange {
    std::chrono::steady_clock::time_point added;
    KRpmmsRotationInfoStruct offsite;
    KRpmmsRotationInfoStruct legacy;
    uint32_t overwrite;
};

std::mutex rotationMutex;
std::deque<PendingChange> pending;
__pitThreadId worker = 0;  // the thread that applies the queue, 0 for none

void workerLeave() { --__tiGlobal.nWorkerThreads; }

constexpr char16_t kPendingValue[] = u"RotationSettingsPending";
constexpr uint32_t kPendingBytes = 1024;

// A change in the wire's encoding (XDR), as hex digits.
std::u16string pendingText(const PendingChange& change) {
    std::vector<char> bytes(kPendingBytes);
    XDR x;
    xdrmem_create(&x, bytes.data(), kPendingBytes, XDR_ENCODE);
    KRpmmsRotationInfoStruct offsite = change.offsite, legacy = change.legacy;
    u_int overwrite = change.overwrite;
    const bool ok = xdr_KRpmmsRotationInfoStruct(&x, &offsite, 0) && xdr_KRpmmsRotationInfoStruct(&x, &legacy, 0) &&
                    xdr_u_int(&x, &overwrite);
    const u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok) THROW(tiErrorBufferSize);
    static constexpr char16_t digits[] = u"0123456789abcdef";
    std::u16string text;
    for (u_int i = 0; i < used; ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The stored change, when there is a sound one.
bool pendingRead(PendingChange& change) {
    char16_t text[2 * kPendingBytes + 1] = {};
    uint32_t size = sizeof text - sizeof(char16_t);
    const char16_t none[] = u"";
    wsConfigValueGet(kPendingValue, text, &size, none, sizeof none);
    std::vector<char> bytes;
    for (uint32_t i = 0; i + 1 < size / 2 && text[i] && text[i + 1]; i += 2) {
        auto nibble = [](char16_t c) { return c <= u'9' ? c - u'0' : c - u'a' + 10; };
        bytes.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    if (bytes.empty()) return false;
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    u_int overwrite = 0;
    const bool ok = xdr_KRpmmsRotationInfoStruct(&x, &change.offsite, 0) &&
                    xdr_KRpmmsRotationInfoStruct(&x, &change.legacy, 0) && xdr_u_int(&x, &overwrite);
    xdr_destroy(&x);
    change.overwrite = overwrite;
    change.added = std::chrono::steady_clock::now();
    return ok;
}

// Keeps the newest change not yet applied (null: none); under the
// rotation-settings mutex.
void pendingStore(const PendingChange* change) {
    const std::u16string text = change ? pendingText(*change) : std::u16string();
    wsConfigValueSet(kPendingValue, TypeString, text.c_str());
}

void workerStart();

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
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - change.added);
        tiPrint(1, u"__tiSetRotationSettingsThread(tid %d): Processing item at T+%d\n", worker,
                static_cast<uint32_t>(age.count()));
        TRY {
            pmmsRotationInfoSet(pmmsRotationOffsite, &change.offsite);
            pmmsRotationInfoSet(pmmsRotationLegacy, &change.legacy);
            pmmsOverwriteOptionsSet(change.overwrite);
        } CATCH {
            tiErrorPrint(u"__tiSetRotationSettings error", CATCH_CODE);
        } END
        lock.lock();
        pending.pop_front();
    }
    TRY {
        pendingStore(nullptr);
    } CATCH {
        tiErrorPrint(u"__tiSetRotationSettings error", CATCH_CODE);
    } END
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
    {
        std::lock_guard lock(rotationMutex);
        const PendingChange change{std::chrono::steady_clock::now(), *offsite, *legacy, overwrite};
        pendingStore(&change);
        pending.push_back(change);
    }
    workerStart();
}

void workerStart() {
    ++__tiGlobal.nWorkerThreads;
    TRY {
        pitThreadBegin(__tiSetRotationSettingsThread, 0, nullptr, u"tiSetRotationSettings");
    } CATCH {
        // The change stays queued for a worker that runs or the next one.
        workerLeave();
        THROW_LAST;
    } END
}

}  // namespace

void __tiRotationSettingsInit() {
    PendingChange stored{};
    {
        std::lock_guard lock(rotationMutex);
        pending.clear();
        if (!pendingRead(stored)) return;
        pending.push_back(stored);
    }
    tiPrint(1, u"__tiRotationSettingsInit: applying the rotation settings changed before the last stop\n");
    TRY {
        workerStart();
    } CATCH {
        tiErrorPrint(u"__tiRotationSettingsInit error", CATCH_CODE);
    } END
}

void __tiRotationEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiGetRotationSettings_s, KRtiGetRotationSettings_s, on);
    tiEntrySet(t.KRtiSetRotationSettings_s, tiCommitted<KRtiSetRotationSettings_s>::call, on);
}
