// The restore transfer: one thread per restore takes the objects that
// reached Transfer and hands each to the Holdfast store's restore
// operation, which sends it to the server that asked.
#include <memory>
#include <thread>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/rm/rm_internal.h"
#include "service/store/sf/sfsp.h"

namespace {

constexpr uint32_t kStack = 8 * 1024;  // a minimum; the platform layer gives what it needs
constexpr auto kStep = std::chrono::milliseconds(250);

}  // namespace

// An object handed to the store, until the transfer thread has finished it.
struct rmrtSend {
    _rmroROLStruct* Rol;
    _rmroROLObjectStruct* Object;
    _vmObjectHandle Handle;
    uint32_t Code = 0;
    __gseaInfo Info{};
};

namespace {

void transferThread(void* argument) { rmrtRestoreTransferThread(static_cast<_rmroROLStruct*>(argument)); }

// Ends the transfer of a cache-list object; the last one of the cache
// phase lets the restore's processing go on.
void cacheTransferEnd(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    if (!object->bCacheTransferList) return;
    _rmroCacheTransferEnd(rol, object);
    if (rmroCacheTransferListEmpty(rol) && !rol->bCacheScanRunning) rol->CacheTransferDone.set();
}

// Waits for the read reservation in short steps, so that a cancel is seen
// soon; the wait is printed every ReserveTimeout minutes. FALSE when the
// restore is cancelled or shut down first.
bool reserve(_rmroROLStruct* rol, _vmObjectHandle handle) {
    uint32_t waited = 0;
    for (;;) {
        if (vmaoReserve(handle, vmReserveTypeRead, FALSE, 1000, nullptr, nullptr, nullptr, nullptr)) return true;
        if (rol->bShutdown || rmroCancelling(rol)) return false;
        const uint32_t minutes = std::max<uint32_t>(1, rmGlobals().ReserveTimeout);
        if (++waited % (minutes * 60) == 0) rmPrint(-1, u"Reserve Timeout - after %d minutes.\n", minutes);
    }
}

// An object's transfer has ended, here or with its send: a failure is
// reported (a tape copy needed after all is not a failure), then the
// object goes on through the state machine.
void transferEnded(_rmroROLStruct* rol, _rmroROLObjectStruct* object, uint32_t result, const __gseaInfo& info) {
    if (result != 0 && result != rmErrorNotInCache) {
        rmErrorPrint(u"RestoreTransfer", result);
        __gseaInfo thrower = info;  // the thrower's fields (FileName)
        if (result != rmTmCanceling) rmReportHooks.Error(&rol->TaskID, result, &thrower);
    }
    cacheTransferEnd(rol, object);  // also when the object could not even be opened
    rmroStateNext(rol, object, result);
}

// The sends the store has ended are finished on the transfer thread: the
// object's reservation and handle, held while its cache file was read,
// are let go, and the object is driven on.
void sendsEndedFinish(_rmroROLStruct* rol) {
    std::vector<rmrtSend*> ended;
    {
        std::lock_guard g(rol->SendsMutex);
        ended.swap(rol->SendsEnded);
        rol->SendsInFlight -= int32_t(ended.size());
    }
    for (rmrtSend* send : ended) {
        std::unique_ptr<rmrtSend> owned(send);
        uint32_t result = send->Code;
        __gseaInfo info = send->Info;
        TRY {
            vmaoRelease(send->Handle);
            vmaoObjectClose(send->Handle);
        } CATCH {
            if (result == 0) {
                result = CATCH_CODE;
                info = *gseaThreadEASInfoGet();
            }
        } END
        transferEnded(rol, send->Object, result, info);
    }
}

int32_t sendsInFlight(_rmroROLStruct* rol) {
    std::lock_guard g(rol->SendsMutex);
    return rol->SendsInFlight;
}

// The store's word that a send has ended, on the file-transfer layer's
// thread: the object waits for the transfer thread. Nothing of the list is
// touched after the lock, which the transfer thread needs before the list
// can go.
void sendEnded(void* context, uint32_t code, __gseaEAInfoStruct* information) {
    auto* send = static_cast<rmrtSend*>(context);
    _rmroROLStruct* rol = send->Rol;
    send->Code = code;
    if (code != 0 && information) send->Info = *information;
    rmroStatsSendEnd(rol, send);
    std::lock_guard g(rol->SendsMutex);
    rol->SendsEnded.push_back(send);
    // The thread is woken when half the window has ended, or the last send
    // in flight: a wake per object would cost more than the object.
    const size_t ended = rol->SendsEnded.size();
    if (ended >= size_t(rmrtSendWindow / 2) || ended == size_t(rol->SendsInFlight)) rol->TransferWake.set();
}

const KRpsRestoreParamsStruct& restoreParams(_rmroROLStruct* rol) {
    // Both restore kinds keep view time, flags and redirection in the same place.
    return rol->PolicySpec->TaskParams.Parameters.U.restore;
}

}  // namespace

void rmrtTransferThreadStart(_rmroROLStruct* rol) {
    // Counted before it runs: a cancel may end the wait below before the
    // thread has begun, and the restore's end must still wait for it.
    rol->TransferEnded.reset();
    rol->TransferRunning.reset();
    rol->TransferThreads = 1;
    TRY {
        pitThreadBegin(transferThread, kStack, rol, u"Restore Transfer Thread");
    } CATCH {
        rol->TransferThreads = 0;
        rol->TransferEnded.set();
        THROW_LAST;
    } END
    // In steps, so that a cancel is seen; the thread's start ends the wait.
    while (!rol->bTransferThread && !rmroCancelling(rol)) rol->TransferRunning.waitFor(kStep);
}

void rmrtTransferThreadWait(_rmroROLStruct* rol) {
    // The thread's clearing of bTransferThread is its last touch of the
    // list; it says that it ends just before, so the wait is not a whole
    // step longer than the thread.
    while (rol->TransferThreads > 0 || rol->bTransferThread) rol->TransferEnded.waitFor(kStep);
}

void rmrtRestoreTransferThread(_rmroROLStruct* rol) {
    rol->bTransferThread = true;
    rol->TransferRunning.set();
    while (!rmroCancelling(rol) && !rol->bShutdown) {
        rol->TransferWake.reset();
        sendsEndedFinish(rol);
        if (sendsInFlight(rol) >= rmrtSendWindow) {
            rol->TransferWake.waitFor(kStep);
            continue;
        }
        _rmroROLObjectStruct* object = nullptr;
        TRY {
            object = _rmroTransferListGet(rol);
        } CATCH {
            if (CATCH_CODE == rmErrorNothingToTransfer) {
                rol->TransferWake.waitFor(kStep);
            } else {
                rmAssert();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        } END
        if (!object) continue;
        uint32_t result = 0;
        bool sending = false;
        __gseaInfo info{};
        TRY {
            sending = rmrtRestoreTransfer(rol, object);
        } CATCH {
            result = CATCH_CODE;
            info = *gseaThreadEASInfoGet();
        } END
        if (!sending) transferEnded(rol, object, result, info);
    }
    // The sends the store has taken end first: their objects were handed
    // over and are finished as their sends ended.
    for (;;) {
        rol->TransferWake.reset();
        sendsEndedFinish(rol);
        if (sendsInFlight(rol) == 0) break;
        rol->TransferWake.waitFor(kStep);
    }
    // The cache scan may still add the object it is at: the drain lasts
    // until the scan has ended too, or that object would wait for ever.
    while (rmroObjectsInROL(rol) != 0 || rol->bCacheScanRunning) {
        for (;;) {
            _rmroROLObjectStruct* object = nullptr;
            TRY {
                object = _rmroTransferListGet(rol);
            } CATCH {
                if (CATCH_CODE != rmErrorNothingToTransfer) {
                    rmPrint(1, u"CATCH during transfer cancel: %x (hROL)\n", rmAddress(rol));
                    rmErrorPrint(u"rmrtRestoreTransferThread TransferListGet", CATCH_CODE);
                }
            } END
            if (!object) break;
            rmPrint(1, u"Restore Cancel: %x/%x (hROL/hOBJ)\n", rmAddress(rol), rmAddress(object));
            object->bCancelled = true;
            _rmroCacheTransferEnd(rol, object);
            rmroStateNext(rol, object, rmErrorCancelled);
        }
        if (rmroObjectsInROL(rol) != 0 || rol->bCacheScanRunning)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    rol->CacheTransferDone.set();
    rol->TransferThreads = 0;
    rol->TransferEnded.set();
    rol->bTransferThread = false;
}

bool rmrtRestoreTransfer(_rmroROLStruct* rol, _rmroROLObjectStruct* object) {
    _vmObjectHandle handle = vmaoObjectOpenByID(object->CatalogID);
    bool reserved = false, handedOver = false;
    __vmviScanHandle scan = nullptr;
    KRsfStorePath cachePath = nullptr, objectPath = nullptr, destination = nullptr;
    // Whatever way the transfer ends; an object handed to the store keeps
    // its reservation and handle until its send ends.
    auto release = [&] {
        if (scan) vmviScanClose(scan);
        for (KRsfStorePath p : {cachePath, objectPath, destination})
            if (p) sfspStorePathFree(p);
        if (handedOver) return;
        if (reserved) vmaoRelease(handle);
        vmaoObjectClose(handle);
        cacheTransferEnd(rol, object);
    };
    TRY {
        reserved = reserve(rol, handle);
        if (reserved) {
            scan = vmviScanOpenByID(object->CatalogID, object->InstanceTime, rmTransferScanOptions);
            if (object->Location.Type == vmStorageLocationNone) {
                const vmStorageLocation best = rmroLocationBestFind(scan, false, nullptr);
                if (best.Type != vmStorageLocationDiskCache && best.Type != vmStorageLocationEmpty) {
                    cacheTransferEnd(rol, object);
                    object->bCacheTransferList = false;
                    if (best.Type == vmStorageLocationOnlineTape || best.Type == vmStorageLocationOffSiteTape) {
                        object->Location = best;
                        THROW(rmErrorNotInCache);
                    }
                    KRsfStorePath full = vmviObjectPathGet(object->CatalogID);
                    const std::u16string path = rmPathText(full);
                    sfspStorePathFree(full);
                    gseaInfoClear();
                    gseaAttachText(KRgseaFileName, path);
                    THROW(rmErrorNoLocation);
                }
                object->Location = best;
            }
            vmviScanObjectData* data = vmviScanObjectDataGet(scan);
            vmviScanDetach(scan);
            if (object->Location.Type == vmStorageLocationDiskCache) {
                BOOLEAN exists = FALSE;
                cachePath = vmviDiskCacheLocationPathGet(&object->Location, &exists);
                if (!exists && cachePath) {
                    sfspStorePathFree(cachePath);
                    cachePath = nullptr;
                }
            }
            objectPath = vmviObjectPathGet(object->CatalogID);
            destination = rmrtRestorePathBuild(rol, objectPath);
            const std::u16string name = rmPathText(destination);
            const uint64_t size =
                data && data->Properties ? uint64_t(std::max<int64_t>(0, data->Properties->DefaultStreamSize)) : 0;
            _rmroStatsUpdate(rol, rmStatCurrent, size, &name);
            if (rmGlobals().bUseFOT) {
                const uint32_t kind = data && data->IsContainer ? 1 : rol->JobType == KRecjcRegistryRestore ? 5 : 0;
                __tmpmPolicySpec associated = rmReportHooks.AssociatedSpecGet(&rol->TaskID);
                sfStoreTable table = rol->PolicySpec->StoreTable;
                if (!table || !table->RestoreObject) THROW(sfErrorStoreTag);  // a store type that cannot restore
                auto* send = new rmrtSend{rol, object, handle};
                rmroStatsSendBegin(rol, send, size);
                {
                    std::lock_guard g(rol->SendsMutex);
                    ++rol->SendsInFlight;
                }
                TRY {
                    table->RestoreObject(associated, cachePath, destination, kind, data ? data->Properties : nullptr,
                                         data ? data->Security : nullptr, sendEnded, send);
                    handedOver = true;
                } CATCH {
                    // Not taken: the store never calls back.
                    rmroStatsSendEnd(rol, send);
                    {
                        std::lock_guard g(rol->SendsMutex);
                        --rol->SendsInFlight;
                    }
                    delete send;
                    THROW_LAST;
                } END
            } else {
                const std::u16string from = cachePath ? rmPathText(cachePath) : std::u16string(u"-Empty Cache Slot-");
                rmPrint(-1, u"Restore %s to %s\n", from, name);
            }
        }
    } CATCH {
        release();
        THROW_LAST;
    } END
    release();
    return handedOver;
}

KRsfStorePath rmrtRestorePathBuild(_rmroROLStruct* rol, KRsfStorePath objectPath) {
    const KRpsRestoreParamsStruct& params = restoreParams(rol);
    const std::u16string redirection(params.RedirectionPath);
    const std::u16string object = rmPathText(objectPath);
    KRsfStorePath path = sfspStorePathAlloc(uint32_t(object.size() + redirection.size() + 6));
    TRY {
        sfspStorePathSet(path, NTVolumeRooted, redirection.c_str());
        if (redirection.empty()) {
            if (const char16_t* volume = sfspVolumePathGet(objectPath)) sfspStorePathAppend(path, volume);
        } else if (params.Flags & rmRestoreKeepStructure) {
            const char16_t* below = sfspVolumeRelativePathGet(objectPath);
            if (below && *below == u'\\') ++below;
            if (below && *below) sfspStorePathAppend(path, below);
        } else {
            const std::u16string leaf(sfspLeafNameGet(objectPath));
            if (leaf.empty() || leaf.back() != u':') sfspStorePathAppend(path, leaf.c_str());
        }
        const std::u16string text = rmPathText(path);
        if (text.size() < 2 || text.find(u'\\', 1) == std::u16string::npos) sfspStorePathAppend(path, u"");
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    return path;
}

void rmrtRestoreComplete(_rmroROLStruct* rol) {
    rmrtTransferThreadWait(rol);
    {
        std::lock_guard g(rol->ROLStatsMutex);
        if (rol->Stats.TotalObjects != rol->Stats.ObjectsCompleted) rol->bAllObjects = false;
    }
    if (rmGlobals().bUseFOT) {
        TRY {
            __tmpmPolicySpec associated = rmReportHooks.AssociatedSpecGet(&rol->TaskID);
            sfStoreTable table = rol->PolicySpec->StoreTable;
            if (table && table->RestoreComplete) table->RestoreComplete(associated, rol->bAllObjects ? TRUE : FALSE);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            rmErrorPrint(u"RestoreComplete", code);
            if (code != rmTmCanceling) {
                rmTaskError(rol, code);
                rmPrint(0, u"RTM Shutdown: FOT cancel error\n");
            }
        } END
    }
    _rmroStatsUpdate(rol, rmStatCurrent, 0, nullptr);
}
