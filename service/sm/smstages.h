// The synchronization stages' procedure bodies and their calls to the
// partner. A self-replicating task without a partner session calls this
// process's own bodies with the argument as the decoder would leave it, so
// the whole pipeline runs in one process.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/store/sf/sf.h"

struct __tmpmPolicySpecStruct;
struct KRcsHandleStruct;

// Procedure 2081 (target): queues a pair for stage 4. FALSE when stage 4's
// list is full; TRUE also for a task that is gone or cancelling.
BOOLEAN _smObjectToRegion_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t srcContainer,
                            uint32_t srcObject, uint32_t destContainer, uint32_t destObject);
BOOLEAN _smObjectToRegion_c(__tmpmPolicySpecStruct* spec, uint32_t srcContainer, uint32_t srcObject,
                            uint32_t destContainer, uint32_t destObject);

// Procedure 2080 (source): queues the target's descriptors of one object
// for stage 5 and takes the ORDA out of `orda`.
void _smRegionsAnalyze_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t container, uint32_t object,
                         KRsfORDA* orda);
void _smRegionsAnalyze_c(__tmpmPolicySpecStruct* spec, const KRtmTaskIDStruct* task, uint32_t container,
                         uint32_t object, KRsfORDA orda);

// A copy of an ORDA as the decoder gives it (marked IsRPCGenerated),
// freed by sfORDARPCFree.
KRsfORDA smORDADecodedCopy(KRsfORDA orda);
void sfORDARPCFree(KRsfORDA orda);

// Puts the work of stages 4 and 5 into the stage threads.
void smRegionStagesInstall();
