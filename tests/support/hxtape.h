// Test support: Holdfast objects changed in a task and queued for tape by
// tape protection as its tape-queue thread queues them once they are aged,
// and the writer's session over what is queued for a tape.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/text/krtext.h"
#include "service/dc/dc.h"
#include "service/ec/jc/ecjc.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"
#include "service/pm/mom/pmmom.h"
#include "service/pm/mom/pmmom_internal.h"
#include "service/store/sf/sfrec.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao.h"

namespace krtest {

// The task of a dynamic replication policy into the Holdfast store.
inline __tmpmPolicySpec holdfastTask(uint32_t policy, bool grouped) {
    tmpmCreatePolicyParmsStruct parms{};
    parms.TaskID.TaskType = KRtmTaskTypeDS;
    parms.TaskID.U.Holdfast.PolicyID = policy;
    parms.Parameters.jobtype = KRecjcDynamicReplicationType;
    parms.Parameters.U.dynRep.common.Flags = grouped ? 2 : 0;
    kr::u16copy(parms.U.Holdfast.JobNameText, 260, u"Nightly");
    return tmpmPolicyCreate(&parms, sfHXFileStore, nullptr, nullptr, nullptr, FALSE);
}

// The object of the store at `path` (made when it is new) given `data` in
// its disk-cache slot: its slot.
inline __dcCacheSlot holdfastObjectWrite(const char16_t* path, const std::string& data) {
    KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
    _vmObjectHandle h = vmaoObjectOpenByPath(p, nullptr, vmObjectTypeOrdinary, FALSE, nullptr);
    sfspStorePathFree(p);
    __dcCacheSlot slot = 0;
    if (vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr)) {
        KRsfPropertiesPackage props{};
        props.Attributes = 0x20;
        props.DefaultStreamSize = int64_t(data.size());
        props.LastWrittenTime.dwLowDateTime = 1234;
        vmaoObjectDataSet(h, &props, "SD", 2);
        sfspStorePathFree(vmaoObjectDiskCachePathGet(h, nullptr));
        slot = vmaoObjectCacheSlotPathGet(h, nullptr);
        const int fd = dcCacheSlotFileOpen(slot, O_WRONLY | O_CREAT | O_TRUNC);
        bool written = fd >= 0 && ::write(fd, data.data(), data.size()) == ssize_t(data.size());
        if (fd >= 0) ::close(fd);
        if (!written) slot = 0;
        vmaoRelease(h);
    }
    vmaoObjectClose(h);
    return slot;
}

// The object's change in task `t` at the store's transaction-safe point
// `stamp` (which becomes its catalog instance once the copy is on tape),
// aged: the state in which the tape-queue thread queues it. The element's
// instance, 0 when the list has no element for it.
inline uint32_t holdfastObjectAged(KRtmTaskID t, __cmCatalogID id, uint32_t stamp, bool syncComplete) {
    if (syncComplete) pmmomTaskEventNotify(t, tmRTaskSyncComplete);
    __pmmomObjectNotify(nullptr, id.CatalogNumber, id.RecordNumber, t, vmObjectNotifyTypeDynamic);
    pmmomObjectXActionSafe(id.CatalogNumber, id.RecordNumber, t, stamp);
    __pmmomMOLElement* e = _pmmomObjectFind(t, id);
    if (!e) return 0;
    _pmmomObjectStatusUpdate(t, e, _pmmomEventObjectAged);
    const uint32_t instance = e->U.NonGrouped.InstanceNumber;
    _pmmomObjectUnlock(e);
    return instance;
}

// One write session of the drive over what is queued for `tape` under
// `operation` in element queue `type`; what the writer threw, 0 when
// nothing.
inline uint32_t queueWrite(_msDevHandle drive, uint16_t tape, uint32_t operation, uint32_t type) {
    msqTapeQueueHandle tq = msqTapeQueueFind(tape, mssMediaSetScan(nullptr)->MediaSetId, operation);
    if (!tq) return ~0u;
    msqElementQueueHandle q = msqFileQueueLock(tq, type);
    msqFileQueueUnlock(q);
    drive->ElementQueue = q;
    drive->CurQueueType = type;
    drive->RunMode = _msDevRunModeRunning;
    uint32_t code = 0;
    TRY {
        __msaeMigrateOut(drive);
    } CATCH {
        code = CATCH_CODE;
    } END
    // The queue lets the drive go, as its service thread does at its end.
    q->BeingServiced = FALSE;
    q->ServiceDevice = nullptr;
    drive->ElementQueue = nullptr;
    return code;
}

}  // namespace krtest
