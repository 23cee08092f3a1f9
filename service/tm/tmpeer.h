// A replication task's other half as its components reach it: the
// partner session, self-replication, and the identity the partner knows
// the task by.
#pragma once

#include "base/pi/pie.h"
#include "service/tm/tm.h"

// The task's partner session, or null.
inline KRcsHandle tmpmPartnerGet(__tmpmPolicySpec spec) {
    KRcsHandle* partner = spec->TaskParams.U.Replication.PartnerHandle;
    return partner ? *partner : nullptr;
}
// Both halves run in this process and no session joins them.
inline bool tmpmLocalHalves(__tmpmPolicySpec spec) {
    return !tmpmPartnerGet(spec) && spec->TaskParams.U.Replication.SelfReplication;
}
// The identity with the job-role bit flipped: a partner's identity of a
// task turned into this server's. 0x90261B05 for a task that is not a
// replication task.
inline KRtmTaskIDStruct tmTaskIDFlipped(const KRtmTaskIDStruct& task) {
    if (task.TaskType != KRtmTaskTypeRS) THROW(tmErrorNotReplication);
    KRtmTaskIDStruct out = task;
    out.U.Replication.InstanceInfo ^= 1;
    return out;
}
