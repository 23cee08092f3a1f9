// The NT store's start-up, task memory and operations table.
#include "service/store/nt/nt.h"

#include <atomic>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "service/im/imver.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntdsfile.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/sc/scplay.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntss.h"
#include "service/store/sf/sf.h"

namespace {

// A restore's redirection letter must name a volume of this server.
void redirectionCheck(__tmpmPolicySpecStruct* spec) {
    const uint32_t jobType = spec->TaskParams.Parameters.jobtype;
    const char16_t* redirection = nullptr;
    if (jobType == 7) redirection = spec->TaskParams.Parameters.U.restore.RedirectionPath;
    if (jobType == 11) redirection = spec->TaskParams.Parameters.U.regRestore.RedirectionPath;
    if (!redirection || !redirection[0]) return;
    uint8_t table[wsVolumeCount] = {};
    wsFixedVolumesGet(table);
    const char16_t letter = kr::u16upper(redirection[0]);
    if (letter >= u'A' && letter <= u'Z' && table[letter - u'A'] != wsVolumeNone) return;
    ntPolicyMemDeinit(spec, FALSE);
    gseaAttachText(KRgseaFileName, redirection);
    THROW(ntmsErrorRedirection);
}

// A self-replicating task whose replica lies under its own rules would
// capture its own replica writes without end.
void selfCaptureCheck(__tmpmPolicySpecStruct* spec) {
    if (!spec->TaskParams.U.Replication.SelfReplication || !spec->QualHandle) return;
    const auto* m = ntmsTaskMappingGet(spec);
    if (!m) return;
    std::vector<std::u16string> roots;
    if (m->HasRoot) roots.push_back(m->Root);
    for (uint32_t i = 1; i < m->PathCount; i += 2) roots.push_back(m->Paths[i].Path);
    for (const auto& root : roots) {
        if (root.empty()) continue;
        const oqContainerState state = oqPathStateGet(spec->QualHandle, nullptr, root.c_str(), nullptr, nullptr);
        if (state == oqStateFullyIncluded || state == oqStatePartiallyIncluded) {
            ntPolicyMemDeinit(spec, FALSE);
            gseaAttachText(KRgseaPathName, root);
            THROW(ntmsErrorPathCreate);
        }
    }
}

}  // namespace

void ntPolicyMemInit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    ssscPolicyMemInit(spec, sourceMachine);
    _ntPolicySpecificMem* m = ntPolicyMemGet(spec);
    *m = {};
    m->Initialized = TRUE;
    m->Source.SyncJournalMutex = pismMutexOpen(nullptr, FALSE);
    if (sourceMachine) return;
    redirectionCheck(spec);
    selfCaptureCheck(spec);
}

void ntPolicyMemDeinit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    _ntPolicySpecificMem* m = ntPolicyMemGet(spec);
    if (!m->Initialized) return;
    if (sourceMachine) {
        auto& s = m->Source;
        while (std::atomic_ref<BOOLEAN>(s.bTransferActive).load() && std::atomic_ref<uint32_t>(s.ErrorCode).load() == 0)
            pitDelay(50);
    }
    if (m->Source.EASInfo) pimFree(m->Source.EASInfo);
    pismMutexClose(m->Source.SyncJournalMutex);
    m->Initialized = FALSE;
    ssscPolicyMemDeinit(spec, sourceMachine);
}

void ntStoreInitialize() {
    sfStoreTable t = sfStoreTableGet(1);
    t->PolicyMemInit = ntPolicyMemInit;
    t->PolicyMemDeinit = ntPolicyMemDeinit;
    t->ReplicationStart = ntdsReplicationStart;
    t->ReplicationStop = ntdsReplicationStop;
    t->ReplicationCancel = ntdsReplicationCancel;
    t->SynchronizationCompleteNotify = ntssSynchronizationCompleteNotify;
    t->MappingObjectCreate = ntmsMappingObjectCreate;
    t->MappingObjectDestroy = ntmsMappingObjectDestroy;
    ntdsInitialize();
    TRY {
        ntssInitialize();
        ntmsStagingAreasRemove();
    }
    CATCH {
        ntdsDeinitialize();
        THROW_LAST;
    }
    END
    // The common code reaches the NT store from here on.
    sfTransactionMarkerHookSet(_ntdsTransactionMarkerSet);
    static const ntdsEntryPointsStruct entryPoints{
        ntdsDynamicEntryPreprocessBody,
        [](const char16_t* path, const char16_t* label) { ntdsStreamOrFileDelete(path, label); },
        nullptr,
        nullptr,
        nullptr,
        ntdsIsFileWriteOpenedBody,
    };
    ntdsEntryPointsSet(&entryPoints);
    scStoreTypeOpsSet(sfNTFileStore, ntdsReplayHandlersGet());
}

void ntStoreDeinitialize() {
    ntdsDeinitialize();
    scStoreTypeOpsSet(sfNTFileStore, nullptr);
    ntdsEntryPointsSet(nullptr);
    sfTransactionMarkerHookSet(nullptr);
}
