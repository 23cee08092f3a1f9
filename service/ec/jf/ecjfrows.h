// The functions of the eleven rows of job functions, one family per job
// kind: replication (types 1 to 3, "rep"), script ("scr"), janitor ("ja"),
// test ("tst"), restore ("rest"), import ("imp"), media compaction ("mc"),
// registry replication ("regp") and registry restore ("regr"). Each kind
// brings its own.
#pragma once

#include "service/ec/jf/ecjf.h"

#define ECJF_CHECKPARAMS(p) BOOLEAN p##JobCheckParams(KRpsJobParamsStruct* params, KRoqRuleset ruleset);
#define ECJF_START(p) void p##JobStart(ecjcActiveJobDescriptor record);
#define ECJF_CHECKEXPIRE(p) BOOLEAN p##JobCheckExpire(ecjcActiveJobDescriptor record);
#define ECJF_EXPIRE(p) void p##JobExpire(ecjcActiveJobDescriptor record);
#define ECJF_CANCEL(p) void p##JobCancel(ecjcActiveJobDescriptor record);
#define ECJF_PCHANGE(p) BOOLEAN p##JobParameterChange(ecjcActiveJobDescriptor record, KRpsJobParamsStruct* previous);
#define ECJF_PAUSE(p) void p##JobPause(ecjcActiveJobDescriptor record);
#define ECJF_RESUME(p) void p##JobResume(ecjcActiveJobDescriptor record);
#define ECJF_COMMIT(p) void p##JobCommit(ecjcActiveJobDescriptor record);
#define ECJF_COMPLETE(p) void p##JobComplete(ecjcActiveJobDescriptor record);
#define ECJF_LOGREADY(p) void p##JobLogReady(ecjcActiveJobDescriptor record);
#define ECJF_CANCELATDEINIT(p) void p##JobCancelAtDeinit(ecjcActiveJobDescriptor record);

// The slots each family fills (the rows of ecjf.cpp), for declarations
// and for the seam alike: X(slot macro, family).
#define ECJF_FAMILY_ALL(X, p)                                                                                 \
    X(CHECKPARAMS, p) X(START, p) X(CHECKEXPIRE, p) X(EXPIRE, p) X(CANCEL, p) X(PCHANGE, p) X(PAUSE, p)       \
    X(RESUME, p) X(COMMIT, p) X(COMPLETE, p) X(LOGREADY, p) X(CANCELATDEINIT, p)
#define ECJF_FAMILY_PLAIN(X, p) \
    X(CHECKPARAMS, p) X(START, p) X(EXPIRE, p) X(CANCEL, p) X(PCHANGE, p) X(PAUSE, p) X(RESUME, p)
#define ECJF_FAMILY_DIRECT(X, p) \
    X(CHECKPARAMS, p) X(START, p) X(CHECKEXPIRE, p) X(EXPIRE, p) X(CANCEL, p) X(PCHANGE, p) X(COMPLETE, p)
#define ECJF_FAMILY_REGP(X, p) ECJF_FAMILY_DIRECT(X, p) X(LOGREADY, p) X(CANCELATDEINIT, p)
#define ECJF_FAMILY_IMP(X, p) ECJF_FAMILY_DIRECT(X, p) X(LOGREADY, p)

// The families, each with the slots it fills.
#define ECJF_FAMILIES_BUILT(X)                                                                                \
    ECJF_FAMILY_ALL(X, ecjfrep) ECJF_FAMILY_PLAIN(X, ecjfscr) ECJF_FAMILY_PLAIN(X, ecjfja)                    \
    ECJF_FAMILY_PLAIN(X, ecjftst) ECJF_FAMILY_DIRECT(X, ecjfrest) ECJF_FAMILY_IMP(X, ecjfimp)              \
    ECJF_FAMILY_DIRECT(X, ecjfregr) ECJF_FAMILY_REGP(X, ecjfregp) ECJF_FAMILY_DIRECT(X, ecjfmc)
#define ECJF_FAMILIES(X) ECJF_FAMILIES_BUILT(X)

#define ECJF_DECLARE(slot, p) ECJF_##slot(p)
ECJF_FAMILIES(ECJF_DECLARE)
#undef ECJF_DECLARE
