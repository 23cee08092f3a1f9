// The Holdfast store type's start-up, settings, task memory and table.
#include "service/store/hx/hx.h"

#include <atomic>
#include <utility>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "service/store/hx/hxds.h"
#include "service/store/hx/hxxfer.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tmpm.h"

namespace {

constexpr const char16_t* kSection = u"HX File Store";

sshxSettingsStruct settings{3600 * 1000, 10 * 1000};
std::atomic<__piciScreenHandle> dynamicScreen{nullptr}, syncScreen{nullptr};
// The table as the store front made it (the common slots), put back at
// shutdown.
sfStoreTableStruct frontTable{};

// Restores (job types 7, 11 and 13) send Holdfast objects back from the
// storage server; every other Holdfast task is a destination.
bool restoreKind(uint32_t jobType) { return jobType == 7 || jobType == 11 || jobType == 13; }

uint32_t secondsSetting(const char16_t* key, int32_t fallback) {
    const int32_t seconds = piiProfileIntGet(kSection, key, fallback);
    return seconds < 0 ? uint32_t(fallback) * 1000 : uint32_t(seconds) * 1000;
}

void nothing(sfPolicySpec) {}

}  // namespace

_sshxPolicySpecificMem* hxPolicyMemGet(__tmpmPolicySpecStruct* spec) {
    return &spec->ComponentMemory.Replication.StoreMemory.HX;
}

const sshxSettingsStruct& sshxSettingsGet() { return settings; }

BOOLEAN sshxOrphanIORestartGet() { return piiProfileIntGet(kSection, u"OrphanIORestart", 1) ? TRUE : FALSE; }

__piciScreenHandle hxdsScreenGet() { return dynamicScreen.load(); }
__piciScreenHandle hxssScreenGet() { return syncScreen.load(); }

void hxPolicyMemInit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    if (sourceMachine && !restoreKind(spec->TaskParams.Parameters.jobtype)) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(hxErrorSourceSide);
    }
    ssscPolicyMemInit(spec, sourceMachine);
    hxPolicyMemGet(spec)->DCVolumeRoot = nullptr;
}

void hxPolicyMemDeinit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    _sshxPolicySpecificMem* m = hxPolicyMemGet(spec);
    if (m->DCVolumeRoot) sfspStorePathFree(std::exchange(m->DCVolumeRoot, nullptr));
    ssscPolicyMemDeinit(spec, sourceMachine);
}

void hxInitialize() {
    settings.OLMWaitMaxTime = secondsSetting(u"OLMWaitMaxTime", 3600);
    settings.OLMReservationWaitTime = secondsSetting(u"OLMReservationWaitTime", 10);
    dynamicScreen = piciScreenCreate(u"HX File Store Dynamic Support");
    syncScreen = piciScreenCreate(u"HX File Store Sync Support");

    sfStoreTable t = sfStoreTableGet(sfHXFileStore);
    frontTable = *t;
    t->PolicyMemInit = hxPolicyMemInit;
    t->PolicyMemDeinit = hxPolicyMemDeinit;
    // Replication is started, stopped and completed by the source's store.
    t->ReplicationStart = nothing;
    t->ReplicationStop = nothing;
    t->ReplicationCancel = nothing;
    t->SynchronizationCompleteNotify = nothing;
    // Objects keep the paths the source names them by: no mapping.
    t->MappingObjectCreate = [](KRpsStorepathMappingTableStruct*) -> void* { return nullptr; };
    t->MappingObjectDestroy = [](void*) {};
    t->FindOpen = hxsmFindOpen;
    t->FindFirst = hxsmFindFirst;
    t->FindNext = hxsmFindNext;
    t->FindDetach = hxsmFindDetach;
    t->FindClose = hxsmFindClose;
    // The NT store's deletion and the common object transfer, whose slots
    // the NT store fills, serve both tables: without them the file-transfer
    // channel finds no way to create a received object in this store.
    const sfStoreTable nt = sfStoreTableGet(sfNTFileStore);
    t->ObjectDelete = nt->ObjectDelete;
    t->ObjectOpen = nt->ObjectOpen;
    t->ObjectCreate = nt->ObjectCreate;
    t->ObjectDataGet = nt->ObjectDataGet;
    t->ObjectDataPut = nt->ObjectDataPut;
    t->ObjectClose = nt->ObjectClose;
    t->RegistryProtectComplete = nt->RegistryProtectComplete;
    t->FOTObjectScan = nt->FOTObjectScan;
    // Journal entries are preprocessed where they are written, on a source.
    t->JournalEntryPreprocess = [](sfPolicySpec, const jmEntryView*) -> BOOLEAN { THROW(hxErrorSourceSide); };
    // A folder, a folder's contents or a volume root is an object of the
    // catalog already: its transfer creates nothing.
    t->DirectoryCreate = [](KRsfStorePath, uint32_t) {};
    t->RestoreObject = sshxftRestoreObject;
    t->RestoreComplete = sshxftRestoreComplete;
    t->ObjectOpenForPackaging = sshxftObjectOpenForPackaging;
    t->ObjectCreateForPackaging = sshxftObjectCreateForPackaging;
    t->ObjectDataGetForPackaging = sshxftObjectDataGetForPackaging;
    t->ObjectDataPutForPackaging = sshxftObjectDataPutForPackaging;
    t->ObjectCloseForPackaging = sshxftObjectCloseForPackaging;
    scStoreTypeOpsSet(sfHXFileStore, hxdsHandlersGet());
    hxxferInitialize();
}

void hxDeinitialize() {
    hxxferDeinitialize();
    scStoreTypeOpsSet(sfHXFileStore, nullptr);
    *sfStoreTableGet(sfHXFileStore) = frontTable;
    if (__piciScreenHandle s = dynamicScreen.exchange(nullptr)) piciScreenDestroy(s);
    if (__piciScreenHandle s = syncScreen.exchange(nullptr)) piciScreenDestroy(s);
}
