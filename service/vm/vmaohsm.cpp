// Restores from tape of Holdfast objects: the request a Modify reservation
// makes for data that lies only on tape, its completion on the restore
// manager's thread (the slot attached to the object, or the failure kept
// for the holders), the cancel, the prefetch of the store's scan-ahead and
// the withdrawal of every pending restore at the stop.
//
// The request holds a handle of its own on the object (the object's
// TapeRequestObjectHandle) from the request until the completion, or the
// stop, closes it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/dc/dc.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmvi.h"

using namespace vm;

namespace {

// Media services' code for a tape transfer that was stopped: the object's
// contents are left as they are.
constexpr uint32_t kTransferStopped = 0x90092726;

std::mutex hooksMutex;
vmaoHSMHooksStruct hooks;

vmaoHSMHooksStruct hooksGet() {
    std::lock_guard g(hooksMutex);
    return hooks;
}

bool hsmLevel() { return piciVolumeLevelGet() >= ao().HsmPiciLevel; }

void syncQuiet(_vmObjectHandle h) {
    TRY {
        vmaoObjectSync(h, TRUE);
    } CATCH {
    } END
}

void releaseQuiet(_vmObjectHandle h) {
    TRY {
        vmaoRelease(h);
    } CATCH {
    } END
}

// A slot delivered for a restore nobody wants any more.
void slotFree(uint32_t slot) {
    if (!slot) return;
    TRY {
        const vmStorageLocation l{vmStorageLocationDiskCache, 0, slot, 0, 0};
        vmviDiskCacheLocationRemove(&l);
    } CATCH {
    } END
}

// What the completion's reservation finishes once it is granted.
struct Finish {
    _vmObjectHandle request;
    uint32_t slot, status;
};

// The reservation granted: the slot attached as the object's safe cache
// copy (status 0), or the failure left for the holders; the restore is no
// longer pending and the waiting Modify requests are granted by the release.
void finish(const Finish& f) {
    _vmObjectHandle h = f.request;
    _vmaoObject* o = h->Object;
    {
        std::lock_guard lock(o->Mutex);
        o->TapeRequestObjectHandle = nullptr;
        o->RestoreWanted = false;
    }
    if (f.status == 0) {
        uint32_t code = 0;
        TRY {
            const vmStorageLocation l{vmStorageLocationDiskCache, 0, f.slot, 0, 0};
            vmaoObjectStorageLocationAdd(h, &l, FALSE);
            vmaoObjectCacheStatusSet(h, dcStatusSafe);
        } CATCH {
            code = CATCH_CODE;
        } END
        if (code) {
            piciPrintf(vmScreenGet(), u"HSM Restore THROW for 0x%X/0x%X with Error=0x%08X\n",
                       o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber, code);
            breakSetting(u"BreakOnHsmFailure");
            syncQuiet(h);
        }
    }
    releaseQuiet(h);
}

void granted(void* context, _vmObjectHandle h) {
    auto* f = static_cast<Finish*>(context);
    finish(*f);
    delete f;
    // The close waits for this callback to return: the releasing thread
    // closes the handle after it.
    std::atomic_ref<uint8_t>(h->CloseAfterGrant).store(1);
}

// The restore manager's completion of a request: `context` is the
// request's handle.
void completion(void* context, uint32_t slot, uint32_t status) {
    auto* h = static_cast<_vmObjectHandle>(context);
    // The stop closed the handle of a request it withdrew.
    if (!vmaoHandleLive(h) || !h->Object) {
        if (status == 0) slotFree(slot);
        return;
    }
    _vmaoObject* o = h->Object;
    std::unique_lock lock(o->Mutex);
    o->HSMRequest = nullptr;
    o->HSMAnswered = true;
    const __cmCatalogID id = o->CatalogID;
    const bool mine = o->TapeRequestObjectHandle == h;
    if (!mine || !o->RestoreWanted || !o->Path) {
        // Withdrawn: a cancel leaves the handle to this completion, the
        // stop closes its own.
        if (mine) o->TapeRequestObjectHandle = nullptr;
        if (mine && !o->Path) o->RestoreWanted = false;
        lock.unlock();
        if (status == 0) {
            if (piciVolumeLevelGet() > 0)
                piciPrintf(vmScreenGet(), u"HSM Restore aborted for 0x%X/0x%X, purging cache slot 0x%X\n",
                           id.CatalogNumber, id.RecordNumber, slot);
            slotFree(slot);
        } else {
            piciPrintf(vmScreenGet(), u"HSM Restore aborted for 0x%X/0x%X with ignored Error=0x%08X\n",
                       id.CatalogNumber, id.RecordNumber, status);
        }
        if (mine) vmaoObjectCloseQuiet(h);
        return;
    }
    o->DiskCacheStatus = dcStatusInvalid;
    o->TapeRequestError = status;
    lock.unlock();
    vmReserveType type = vmReserveTypeModifyNew;
    if (status == 0) {
        if (hsmLevel())
            piciPrintf(vmScreenGet(), u"HSM Restore Complete for 0x%X/0x%X with DC=0x%X\n", id.CatalogNumber,
                       id.RecordNumber, slot);
        TRY {
            dcCacheSlotTypeSet(slot, dcProtectionSlot);
        } CATCH {
        } END
    } else {
        piciPrintf(vmScreenGet(), u"HSM Restore FAILED for 0x%X/0x%X with Error=0x%08X\n", id.CatalogNumber,
                   id.RecordNumber, status);
        if (status != kTransferStopped) {
            breakSetting(u"BreakOnHsmFailure");
            syncQuiet(h);
        }
        type = vmReserveTypeRead;
    }
    // This runs on the thread that completes tape requests. A holder whose
    // release waits for a later completion on this same thread would never
    // let go of a blocking wait here: the reservation is queued with a
    // granted callback instead, and finished by whoever releases.
    auto* f = new Finish{h, slot, status};
    BOOLEAN now = FALSE;
    uint32_t code = 0;
    TRY {
        now = vmaoReserve(h, type, FALSE, 0, granted, f, nullptr, nullptr);
    } CATCH {
        code = CATCH_CODE;
    } END
    if (code) {
        delete f;
        {
            std::lock_guard g(o->Mutex);
            o->TapeRequestObjectHandle = nullptr;
            o->RestoreWanted = false;
        }
        piciPrintf(vmScreenGet(), u"HSM Restore THROW for 0x%X/0x%X with Error=0x%08X\n", id.CatalogNumber,
                   id.RecordNumber, code);
        vmaoObjectCloseQuiet(h);
        return;
    }
    if (!now) return;  // queued: the granted callback finishes
    finish(*f);
    delete f;
    vmaoObjectCloseQuiet(h);
}

}  // namespace

void vmaoHSMHooksSet(const vmaoHSMHooksStruct& h) {
    std::lock_guard g(hooksMutex);
    hooks = h;
}

namespace vm {

void hsmRestoreRequest(_vmaoObject* o, std::unique_lock<std::mutex>& lock) {
    const vmaoHSMHooksStruct hs = hooksGet();
    // Without the restore manager, or a policy to restore for, nothing is asked.
    if (!hs.Restore || !o->HasPolicy) return;
    o->RestoreWanted = true;
    if (o->TapeRequestObjectHandle || o->TapeRequestError) return;
    _vmObjectHandle request = handleOpen(o);
    o->TapeRequestObjectHandle = request;
    o->HSMAnswered = false;
    const __cmCatalogID id = o->CatalogID;
    KRtmTaskIDStruct policy = o->PolicyID;
    if (hsmLevel()) piciPrintf(vmScreenGet(), u"HSM Restore Request for 0x%X/0x%X.\n", id.CatalogNumber, id.RecordNumber);
    lock.unlock();
    void* asked = nullptr;
    uint32_t code = 0;
    TRY {
        asked = hs.Restore(&policy, id.CatalogNumber, id.RecordNumber, cmStampLatest, request, completion);
    } CATCH {
        code = CATCH_CODE;
    } END
    if (code) {
        gseaErrorStringPrint(kr::format(u"Object 0x%X/0x%X request From Tape THROW", id.CatalogNumber,
                                        id.RecordNumber).c_str(),
                             code, nullptr, vmScreenGet());
        if (code != kTransferStopped) syncQuiet(request);
    }
    lock.lock();
    // A completion that has begun owns the handle; a request that is not
    // pending (nothing to read, or it failed) gives it back here.
    if (!o->HSMAnswered) {
        o->HSMRequest = code ? nullptr : asked;
        if (code) o->RestoreWanted = false;
        if (!o->HSMRequest && o->TapeRequestObjectHandle == request) {
            o->TapeRequestObjectHandle = nullptr;
            lock.unlock();
            vmaoObjectCloseQuiet(request);
            lock.lock();
        }
    }
}

void hsmRestoresStop() {
    const vmaoHSMHooksStruct hs = hooksGet();
    std::vector<_vmObjectHandle> requests;
    std::vector<KRtmTaskIDStruct> policies;
    {
        AoGlobals& g = ao();
        std::lock_guard list(g.ObjectListMutex);
        for (_vmaoObject* o : g.ObjectList) {
            std::lock_guard lock(o->Mutex);
            if (!o->TapeRequestObjectHandle) continue;
            requests.push_back(std::exchange(o->TapeRequestObjectHandle, nullptr));
            o->HSMRequest = nullptr;
            const bool seen = std::any_of(policies.begin(), policies.end(), [&](const KRtmTaskIDStruct& p) {
                return std::memcmp(&p, &o->PolicyID, sizeof p) == 0;
            });
            if (!seen) policies.push_back(o->PolicyID);
        }
    }
    for (KRtmTaskIDStruct& p : policies) {
        if (!hs.PolicyCancel) break;
        TRY {
            hs.PolicyCancel(&p);
        } CATCH {
        } END
    }
    for (_vmObjectHandle h : requests) vmaoObjectCloseQuiet(h);
}

}  // namespace vm

void vmaoObjectHSMRestoreCancel(_vmObjectHandle handle) {
    _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
    void* request = nullptr;
    KRtmTaskIDStruct policy{};
    {
        std::lock_guard lock(o->Mutex);
        if (!o->TapeRequestObjectHandle) return;
        if (hsmLevel())
            piciPrintf(vmScreenGet(), u"HSM Restore cancelled for 0x%X/0x%X\n", o->CatalogID.CatalogNumber,
                       o->CatalogID.RecordNumber);
        o->RestoreWanted = false;
        request = o->HSMRequest;
        policy = o->PolicyID;
    }
    const vmaoHSMHooksStruct hs = hooksGet();
    if (request && hs.Cancel) hs.Cancel(&policy, request);
}

void vmaoObjectHSMRestore(const KRsfStorePathStruct* path, KRtmTaskID task, _vmObjectHandle handle) {
    const vmaoHSMHooksStruct hs = hooksGet();
    if (!hs.Restore) return;
    TRY {
        __cmCatalogID id{};
        KRtmTaskIDStruct policy{};
        bool have = false;
        if (handle) {
            _vmaoObject* o = vmaoHandleValidate(handle, FALSE);
            std::lock_guard lock(o->Mutex);
            id = o->CatalogID;
            policy = o->PolicyID;
            have = o->HasPolicy;
        } else if (path && task) {
            std::u16string name(path->Name);
            if (!name.empty() && name.back() == u'\\') name.pop_back();
            KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, name.c_str(), nullptr, nullptr);
            TRY {
                id = vmviPathToCatalogID(p);
            } CATCH {
                sfspStorePathFree(p);
                THROW_LAST;
            } END
            sfspStorePathFree(p);
            KRtmTaskID destination = task->TaskType == KRtmTaskTypeDS ? task : vmaoAssociatedTaskGet(task);
            if (destination) {
                policy = *destination;
                have = true;
            }
        }
        if (have) hs.Restore(&policy, id.CatalogNumber, id.RecordNumber, cmStampLatest, nullptr, nullptr);
    } CATCH {
    } END
}
