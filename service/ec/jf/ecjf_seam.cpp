// Job functions, seam: the job kinds are not built yet. Each function
// records its call (service/im/imseam.h); a Start refuses the job as a
// kind without a row would, so nothing starts work that is not there.
#include <string>

#include "base/pi/pie.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/im/imseam.h"

#define ECJF_SEAM_CHECKPARAMS(p) \
    BOOLEAN p##JobCheckParams(KRpsJobParamsStruct*, KRoqRuleset) { return imSeamCall(#p "JobCheckParams"), TRUE; }
#define ECJF_SEAM_START(p)                        \
    void p##JobStart(ecjcActiveJobDescriptor) {  \
        imSeamCall(#p "JobStart");               \
        THROW(ecjcErrorNoJobType);               \
    }
#define ECJF_SEAM_CHECKEXPIRE(p) \
    BOOLEAN p##JobCheckExpire(ecjcActiveJobDescriptor) { return imSeamCall(#p "JobCheckExpire"), TRUE; }
#define ECJF_SEAM_VOID(p, name) \
    void p##name(ecjcActiveJobDescriptor) { imSeamCall(#p #name); }
#define ECJF_SEAM_EXPIRE(p) ECJF_SEAM_VOID(p, JobExpire)
#define ECJF_SEAM_CANCEL(p) ECJF_SEAM_VOID(p, JobCancel)
#define ECJF_SEAM_PCHANGE(p)                                                       \
    BOOLEAN p##JobParameterChange(ecjcActiveJobDescriptor, KRpsJobParamsStruct*) { \
        return imSeamCall(#p "JobParameterChange"), FALSE;                         \
    }
#define ECJF_SEAM_PAUSE(p) ECJF_SEAM_VOID(p, JobPause)
#define ECJF_SEAM_RESUME(p) ECJF_SEAM_VOID(p, JobResume)
#define ECJF_SEAM_COMMIT(p) ECJF_SEAM_VOID(p, JobCommit)
#define ECJF_SEAM_COMPLETE(p) ECJF_SEAM_VOID(p, JobComplete)
#define ECJF_SEAM_LOGREADY(p) ECJF_SEAM_VOID(p, JobLogReady)
#define ECJF_SEAM_CANCELATDEINIT(p) ECJF_SEAM_VOID(p, JobCancelAtDeinit)

#define ECJF_SEAM(slot, p) ECJF_SEAM_##slot(p)
ECJF_FAMILIES_UNBUILT(ECJF_SEAM)
