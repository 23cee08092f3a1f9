// ec\TestJobInject: drives a job half that runs in test mode by setting one
// flag of its test block, as the half's task would report it. The job
// types reach their block through their private state; each family says
// which directives it takes.
#include "base/cp/cp.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/jf/ecjf.h"
#include "service/ec/jf/ecjftst.h"

namespace {

enum Directive : uint32_t { Benign = 1, ConnectionLost = 2, Fatal = 3, Complete = 4, SyncComplete = 5, Restart = 6 };

// One job-type family: its block (null when the half is not in test mode)
// and the refusal of a directive it does not take (null: taken).
struct Family {
    uint32_t firstType, lastType;
    ecjfTestExecInfo* (*block)(ecjcActiveJobDescriptor);
    const char16_t* (*refuse)(ecjcActiveJobDescriptor, uint32_t directive);
};

const char16_t* repRefuse(ecjcActiveJobDescriptor r, uint32_t directive) {
    if (directive == Complete && !ecjfrepSyncDoneGet(r)) return u"*** Cannot complete a job until sync has completed!!!!\n";
    return nullptr;
}

// A restore takes complete and errors; it has no sync and no restart.
const char16_t* restRefuse(ecjcActiveJobDescriptor, uint32_t directive) {
    return directive == SyncComplete || directive == Restart ? u"*** Directive not supported for restore job type.\n"
                                                             : nullptr;
}

const char16_t* impRefuse(ecjcActiveJobDescriptor, uint32_t directive) {
    if (directive == ConnectionLost) return u"*** Import jobs do not support connection lost conditions.\n";
    if (directive == SyncComplete || directive == Restart) return u"*** Directive not supported for import job type.\n";
    return nullptr;
}

// A media compaction runs on no connection; it ignores sync and restart.
const char16_t* mcRefuse(ecjcActiveJobDescriptor, uint32_t directive) {
    return directive == ConnectionLost ? u"*** Media compaction jobs do not support connection lost conditions.\n"
                                       : nullptr;
}

// A registry replication has no sync directive: its complete is taken
// before any sync.
const char16_t* regpRefuse(ecjcActiveJobDescriptor, uint32_t directive) {
    return directive == SyncComplete ? u"*** Directive not supported for replication job type.\n" : nullptr;
}

// The registry restore answers in the replication's words.
const char16_t* regrRefuse(ecjcActiveJobDescriptor, uint32_t directive) {
    return directive == SyncComplete || directive == Restart
               ? u"*** Directive not supported for replication job type.\n"
               : nullptr;
}

const Family families[] = {
    {KRecjcScanReplicationType, KRecjcScanWithIntervalType, ecjfrepTestExecGet, repRefuse},
    {KRecjcRestoreType, KRecjcRestoreType, ecjfrestTestExecGet, restRefuse},
    {KRecjcImportType, KRecjcImportType, ecjfimpTestExecGet, impRefuse},
    {KRecjcMediaCompactType, KRecjcMediaCompactType, ecjfmcTestExecGet, mcRefuse},
    {KRecjcRegistryReplication, KRecjcRegistryReplication, ecjfrepTestExecGet, regpRefuse},
    {KRecjcRegistryRestore, KRecjcRegistryRestore, ecjfrestTestExecGet, regrRefuse},
};

// Types whose rows run no task: nothing to inject.
bool unsupported(uint32_t type) {
    return type == 0 || type == KRecjcScriptType || type == KRecjcJanitorType || type == KRecjcTestType ||
           type >= KRecjcActiveDirReplication;
}

void inject(ecjfTestExecInfo* b, uint32_t directive) {
    switch (directive) {
        case Benign: b->bBenignError = TRUE; break;
        case ConnectionLost: b->bConnectionLost = TRUE; break;
        case Fatal: b->bFatalError = TRUE; break;
        case Complete: b->bComplete = TRUE; break;
        case SyncComplete: b->bSyncComplete = TRUE; break;
        case Restart: b->bRestartError = TRUE; break;
    }
    pismEventSet(b->hEvent);
}

}  // namespace

CP_COMMAND(ecjfTestJobInjectCommand, u"ec\\TestJobInject:VOIDP <jobId:UINT32><jobRole:UINT32><injectDirective:UINT32>",
           u"TestJobInject: Simulate an error or completion in a test job.\n",
           u"This command will simulate an error or completion of a test job.\n",
           u"Enter a valid job id, job Role (0-Dest, 1-Src), and directive.\n",
           u"Valid directive values are: 1-benign, 2-CNLost, 3-Fatal, 4-Complete, 5-SyncComplete, 6-Restart.\n") {
    uint32_t jobId = 0, role = 0, directive = 0;
    if (!cpArgGetUINT32(shell, u"jobId", &jobId) || !cpArgGetUINT32(shell, u"jobRole", &role) ||
        !cpArgGetUINT32(shell, u"injectDirective", &directive))
        return 0;
    if (role > 1) {
        piciPrintf(screen, u"*** Job role must be 0 (Dest) or 1 (Src).\n");
        return 0;
    }
    if (directive < Benign || directive > Restart) {
        piciPrintf(screen, u"*** Invalid inject directive.\n");
        return 0;
    }
    ecjc::initCheck();
    KRecJobDescriptorStruct id{};
    bool found = false;
    {
        ecjc::JobControlLock jc;
        for (const auto& r : *__ecjcGlobal.activeJobs) {
            const KRecJobDescriptorStruct& each = r->jobHistDescriptor.jobDesc;
            if (each.jobID == jobId && each.jobRole == role && !r->bDescDeleted) {
                id = each;
                found = true;
                break;
            }
        }
    }
    // The record is locked outside the job-control mutex: a holder of its
    // lock may be waiting for that mutex.
    ecjcActiveJobDescriptor r = nullptr;
    if (found) {
        TRY {
            r = __ecjcFindActiveJobDesc(&id, TRUE, FALSE, "ecjcTest - lock to inject directive");
        } CATCH {
            if (CATCH_CODE != ecjcErrorNoActiveJob) {
                piciPrintf(screen, u"***\tecjcTest ERROR attempting to lock AJD.\n");
                THROW_LAST;
            }
        } END
    }
    if (!r) {
        piciPrintf(screen, u"*** Job not found.\n");
        return 0;
    }
    const char16_t* message = nullptr;
    TRY {
        const uint32_t type = r->jobHistDescriptor.jobParams.jobtype;
        const Family* family = nullptr;
        for (const Family& f : families)
            if (type >= f.firstType && type <= f.lastType) family = &f;
        ecjfTestExecInfo* block = family ? family->block(r) : nullptr;
        if (unsupported(type))
            message = u"*** Unsupported job type.\n";
        else if (!block)
            message = u"*** Job must be running in test mode.\n";
        else if (!(message = family->refuse(r, directive)))
            inject(block, directive);
    } CATCH {
        ecjcActiveJobDescUnlock(r, "ecjcTest catch processing for TestJobInject");
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "ecjcTest finished TestJobInject");
    piciPrintf(screen, message ? message : u"Directive successfully injected for specified job.\n");
    return 0;
}
