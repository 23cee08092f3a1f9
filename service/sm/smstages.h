// The synchronization stages' procedure bodies and their calls to the
// partner. A self-replicating task without a partner session calls this
// process's own bodies with the argument as the decoder would leave it, so
// the whole pipeline runs in one process.
#pragma once

#include <cstdint>
#include <vector>

#include "base/krtypes.h"
#include "base/gs/gsea.h"
#include "service/cs/csrecords.h"
#include "service/cs/csxdr.h"
#include "service/cs/tsxdr.h"
#include "service/store/sf/sf.h"

struct __tmpmPolicySpecStruct;
struct KRcsHandleStruct;

// Procedure 2043 (target): queues an offered container for stage 2. FALSE
// when the task's stage-2 share is full; TRUE also for a task that is gone
// or cancelling.
BOOLEAN _smContainerToObject_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t sourceID,
                               const KRsfStorePathStruct* path, uint32_t checksum);
BOOLEAN _smContainerToObject_c(__tmpmPolicySpecStruct* spec, uint32_t sourceID, const KRsfStorePathStruct* path,
                               uint32_t checksum);
// Procedure 2047 (source): the target's QCache of a container whose
// checksums differed (destination 0 and none: the replica has no such
// container); takes the QCache out of `qcache`.
void _smObjectsAnalyze_s(KRcsHandleStruct* session, const KRtmTaskIDStruct* task, uint32_t sourceID, uint32_t destID,
                         KRruqmQCacheHandle* qcache);
void _smObjectsAnalyze_c(__tmpmPolicySpecStruct* spec, const KRtmTaskIDStruct* task, uint32_t sourceID,
                         uint32_t destID, KRruqmQCacheHandle qcache);
// The QCache checksum over its live entries in index order.
uint32_t __smQCacheChecksumGenerate(KRruqmQCacheHandle qcache);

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

// A record as the partner's decoder would give it: encoded and decoded
// like a procedure argument, freed by the XDR free routine.
template <class T>
T* smDecodedCopy(T* record) {
    std::vector<char> buffer(4096);
    for (int tries = 0;; ++tries) {
        XDR x;
        xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
        const bool encoded = tsx::erasedRef<T>(&x, &record, 0);
        xdr_destroy(&x);
        if (encoded) break;
        if (tries == 20) THROW(0x90000809);
        buffer.resize(buffer.size() * 2);
    }
    T* copy = nullptr;
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_DECODE);
    const bool decoded = tsx::erasedRef<T>(&x, &copy, 0);
    xdr_destroy(&x);
    if (!decoded) {
        tsxdrFree(&tsx::erasedRef<T>, &copy);
        THROW(0x90010C05);
    }
    return copy;
}
void sfORDARPCFree(KRsfORDA orda);

// Puts the work of stages 4 and 5 into the stage threads.
void smRegionStagesInstall();
void smContainerStageInstall();
void smObjectStageInstall();
void smContainerWalkStageInstall();
// All of the above: the container walk and the work of the five stages.
void smStagesInstall();

// The transfer of the objects left in a source QCache (missing: the
// target has no such container), and the routine that names each next
// object after one has been transferred (null: none left, or stopped).
void __smoaQCacheTransferStart(__tmpmPolicySpecStruct* spec, KRruqmQCacheHandle qcache, BOOLEAN missing);
KRsfStorePath __smoaXferQCacheCallback(void* context, BOOLEAN cont, uint32_t error, __gseaInfo* info, BOOLEAN* isDir);
