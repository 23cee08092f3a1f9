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
#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/store/nt/ntdsfile.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntft.h"
#include "service/tm/tm.h"
#include "service/tm/tmpeer.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/sc/scplay.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntsm.h"
#include "service/store/nt/ntss.h"
#include "service/store/sc/ssscft.h"
#include "service/store/sf/sf.h"
#include "service/store/sf/sfsp.h"

namespace {

// A restore's redirection letter must name a volume of this server.
void redirectionCheck(__tmpmPolicySpecStruct* spec) {
    // The job type decides which parameter block holds the redirection: 7 reads the restore block
    // and 11 the regRestore block. For other types the pointer stays null, and a null or empty
    // path passes unchecked.
    const uint32_t jobType = spec->TaskParams.Parameters.jobtype;
    const char16_t* redirection = nullptr;
    if (jobType == 7) redirection = spec->TaskParams.Parameters.U.restore.RedirectionPath;
    if (jobType == 11) redirection = spec->TaskParams.Parameters.U.regRestore.RedirectionPath;
    if (!redirection || !redirection[0]) return;
    uint8_t table[wsVolumeCount] = {};
    wsFixedVolumesGet(table);
    // Only the first character is examined. For "d:\x" it is raised to D and looked up at index 3;
    // a first character outside A to Z fails the range test before it can index the table.
    const char16_t letter = kr::u16upper(redirection[0]);
    if (letter >= u'A' && letter <= u'Z' && table[letter - u'A'] != wsVolumeNone) return;
    // The task memory is already set up when this check runs, so it is released here before the
    // error leaves ntPolicyMemInit. The rejected path is attached so that the error can name it.
    ntPolicyMemDeinit(spec, FALSE);
    gseaAttachText(KRgseaFileName, redirection);
    THROW(ntmsErrorRedirection);
}

// A self-replicating task whose replica lies under its own rules would
// capture its own replica writes without end.
void selfCaptureCheck(__tmpmPolicySpecStruct* spec) {
    // Without a rules handle there is nothing to test the replica paths against, so the check
    // applies only to self-replication that has one.
    if (!spec->TaskParams.U.Replication.SelfReplication || !spec->QualHandle) return;
    const auto* m = ntmsTaskMappingGet(spec);
    if (!m) return;
    std::vector<std::u16string> roots;
    if (m->HasRoot) roots.push_back(m->Root);
    // The paths come in pairs and only the second of each is collected: with a PathCount of 4 the
    // loop takes entries 1 and 3.
    for (uint32_t i = 1; i < m->PathCount; i += 2) roots.push_back(m->Paths[i].Path);
    for (const auto& root : roots) {
        if (root.empty()) continue;
        const oqContainerState state = oqPathStateGet(spec->QualHandle, nullptr, root.c_str(), nullptr, nullptr);
        // Partial inclusion is refused as well, because a single replica folder under the rules is
        // enough to start the loop.
        if (state == oqStateFullyIncluded || state == oqStatePartiallyIncluded) {
            ntPolicyMemDeinit(spec, FALSE);
            gseaAttachText(KRgseaPathName, root);
            THROW(ntmsErrorPathCreate);
        }
    }
}

// The task of an object on the file-transfer channel, also while it stops.
__tmpmPolicySpecStruct* transferTask(__csObjectIDStruct* object) {
    // Callers use the result without testing it, so an unknown task ends in an exception that
    // carries the file's ID, never in a null return.
    __tmpmPolicySpecStruct* spec = tmPolicySpecGetRegardless(&object->Task);
    if (!spec) {
        gseaAttachNumber(KRgseaUINT32, object->FileID);
        THROW(0x90261B02);
    }
    return spec;
}


// Procedure 2129 between two servers: a target whose queue of received
// objects passes a water mark calls it on its task's partner session; the
// source's body holds or releases the objects queued on its channel.
void pauseResumeCall(__tmpmPolicySpecStruct* spec, KRtmTaskIDStruct* task, BOOLEAN pause) {
    // The request travels on the partner session; without one it fails with an error, so the
    // caller knows that the source was not told.
    KRcsHandle partner = tmpmPartnerGet(spec);
    if (!partner) THROW(csErrorInvalidSession);
    __ssscftPauseResume_c(partner, task, pause);
}

void pauseResumeServe(KRcsHandle, const KRtmTaskIDStruct* task, uint8_t pause) {
    // The incoming identity is const and is copied into a local that can be passed as a mutable
    // pointer. Any nonzero pause byte becomes TRUE.
    KRtmTaskIDStruct mine = *task;
    __ssscftPauseResume_s(&mine, pause ? TRUE : FALSE);
}

// Switches both directions together: the client hook through which this server asks its partner to
// pause, and the procedure entry that serves such a request from a partner. Off sets both to null.
void pauseResumeSet(bool on) {
    ssscftPauseResumeClientSet(on ? pauseResumeCall : nullptr);
    csModuleEntries.__ssscftPauseResume_s = on ? pauseResumeServe : nullptr;
}

}  // namespace

bool ntinternal::folderKind(uint32_t type) {
    return type == sfTTypeDirectory || type == sfTTypeDirectoryContents || type == sfTTypeVolumeRoot;
}

// Finds out by asking for the replica path and discarding the answer. Only ntmsErrorPathCreate
// means "left out"; any other error is thrown on, so that a real failure is not mistaken for a
// folder to skip. Directory contents, which folderKind counts as a folder, are not tested here and
// give false.
bool ntinternal::folderLeftOut(__tmpmPolicySpecStruct* spec, KRsfStorePath object, uint32_t type) {
    if (type != sfTTypeVolumeRoot && type != sfTTypeDirectory) return false;
    TRY {
        ntmsReplicaPathGet(spec, sfspVolumePathGet(object));
    } CATCH {
        if (CATCH_CODE == ntmsErrorPathCreate) return true;
        THROW_LAST;
    } END
    return false;
}

// The common store memory comes first, then the NT part is cleared and marked. Initialized must be
// set before the two checks, since they undo the set-up through ntPolicyMemDeinit, which returns
// at once while the flag is clear. The checks concern the target only, so a source returns before
// them.
void ntPolicyMemInit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    ssscPolicyMemInit(spec, sourceMachine);
    _ntPolicySpecificMem* m = ntPolicyMemGet(spec);
    *m = {};
    m->Initialized = TRUE;
    m->Source.SyncJournalMutex = pismMutexOpen(nullptr, FALSE);
    if (sourceMachine) {
        ntinternal::ntdsUnsentMake(spec);
        return;
    }
    redirectionCheck(spec);
    selfCaptureCheck(spec);
}

// Does nothing unless the NT part is initialized, so a second call, such as one after a failed
// check already released the memory, is harmless. The common store memory goes last, mirroring
// ntPolicyMemInit.
void ntPolicyMemDeinit(__tmpmPolicySpecStruct* spec, BOOLEAN sourceMachine) {
    _ntPolicySpecificMem* m = ntPolicyMemGet(spec);
    if (!m->Initialized) return;
    if (sourceMachine) {
        auto& s = m->Source;
        // A source must not lose its memory under a running transfer, so this polls every 50 ms
        // until the transfer is no longer active or an error code is recorded. Both fields are
        // read atomically because another thread may change them meanwhile.
        while (std::atomic_ref<BOOLEAN>(s.bTransferActive).load() && std::atomic_ref<uint32_t>(s.ErrorCode).load() == 0)
            pitDelay(50);
    }
    if (m->Source.EASInfo) pimFree(m->Source.EASInfo);
    ntinternal::ntdsUnsentFree(spec);
    pismMutexClose(m->Source.SyncJournalMutex);
    m->Initialized = FALSE;
    ssscPolicyMemDeinit(spec, sourceMachine);
}

// Fills the operations table first, then starts the data source and the synchronization support,
// and registers the hooks and entry points last. A start that throws therefore never reaches those
// registrations.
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
    // Fast Object Transfer as the file-transfer channel calls it.
    t->ObjectOpen = [](__csObjectIDStruct* object, uint32_t* flags, uint32_t* type) -> sfFOTEntry {
        // The channel identifies an object by task and file ID; the transfer code wants the task's
        // specification, so the lookup happens here and throws for an unknown task.
        return ssscftObjectOpen(transferTask(object), object->FileID, flags, type);
    };
    t->ObjectCreate = [](__csObjectIDStruct* object, uint32_t type, const char16_t* source, const char16_t* destination,
                         uint32_t flags, BOOLEAN rip, BOOLEAN restore, uint32_t ripParent) -> sfFOTEntry {
        return ssscftObjectCreate(transferTask(object), object->FileID, type, source, destination, flags, rip, restore,
                                  ripParent);
    };
    t->ObjectDataGet = ssscftObjectDataGet;
    t->ObjectDataPut = ssscftObjectDataPut;
    t->ObjectClose = ssscftObjectClose;
    t->RestoreValidateAndRename = [](KRtmTaskID task, char16_t* destination, uint32_t low, uint32_t high,
                                     KRpsJobParamsStruct* params) -> BOOLEAN {
        // The file-transfer receive side's destination holds 260 characters.
        return ssntftRestoreValidateAndRename(task, destination, 260, uint64_t{high} << 32 | low, params);
    };
    t->RegistryProtectComplete = [](sfPolicySpec) -> BOOLEAN { return TRUE; };
    t->FOTObjectScan = ssscftFOTObjectScan;
    // The synchronization stages' finds, comparison, deletion and whole
    // transfers.
    ntsmFindSlotsSet(t);
    t->ObjectSync = ntssObjectSync;
    t->ObjectDelete = ntssObjectDelete;
    t->TransferObject = [](sfPolicySpec spec, KRsfStorePath object, uint32_t type, uint32_t flags) {
        // A folder that the task's mapping leaves out (a volume root, a
        // folder above a source root) has no place on the replica: its
        // metadata is not sent.
        if (ntinternal::folderLeftOut(spec, object, type)) return;
        ssntftTransferObject(spec, object, type, flags);
    };
    t->TransferQCache = ssntftTransferQCache;
    ntdsInitialize();
    // ntdsInitialize stands outside this block because it ends its own connections when it throws.
    // A failure from here on has to shut the data source down, with its event thread and device
    // connection, before the error is passed to the caller.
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
    // The hook can be called for a task whose NT memory is not set up or already released; the
    // flag keeps the null entry from being written for it.
    sfNullEntryWriteHookSet([](sfPolicySpec spec) {
        if (ntPolicyMemGet(spec)->Initialized) ntssNullEntryWrite(spec);
    });
    // Static, so that the address handed over below stays valid after this function returns. The
    // entries are matched by position, so their order must follow the members of
    // ntdsEntryPointsStruct.
    static const ntdsEntryPointsStruct entryPoints{
        ntdsDynamicEntryPreprocessBody,
        [](const char16_t* path, const char16_t* label) { ntdsStreamOrFileDelete(path, label); },
        [](__csObjectIDStruct* file, const char16_t* path) { ssntftRIPBegin(&file->Task, file->FileID, path); },
        [](__csObjectIDStruct* file) { ssntftXfrCompleteNotify(&file->Task, file->FileID); },
        ntfotXfrCompletePlay,
        ntdsIsFileWriteOpenedBody,
        ssscftObjectClose,
        ntfotAbandonedRelease,
        ntfotObjectAwaited,
        ssscftPackagingOpen,
        ssscftObjectDataGet,
        ssscftObjectDataPut,
        ntdsFilesWriteOpenedBody,
    };
    ntdsEntryPointsSet(&entryPoints);
    scStoreTypeOpsSet(sfNTFileStore, ntdsReplayHandlersGet());
    // Comes last, so a partner's pause request is served only once the rest of the store has
    // started; ntStoreDeinitialize withdraws it first for the same reason.
    pauseResumeSet(true);
}

void ntStoreDeinitialize() {
    pauseResumeSet(false);
    // The synchronization support ends before the data source, the reverse of the start, while the
    // journal device is still open.
    ntssDeinitialize();
    ntdsDeinitialize();
    // Passing null withdraws what the start registered: the replay handlers, the entry points and
    // both hooks. The operations table itself keeps its entries.
    scStoreTypeOpsSet(sfNTFileStore, nullptr);
    ntdsEntryPointsSet(nullptr);
    sfTransactionMarkerHookSet(nullptr);
    sfNullEntryWriteHookSet(nullptr);
}
