// Job functions: what depends on the kind of a job. One row of twelve
// functions per job type, reached by job control through
// ecjfJobFunctionTableGet; and the task callbacks of a job half, which the
// task manager calls (their failures are swallowed there).
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "base/pi/pism.h"
#include "service/cs/csrecords.h"
#include "service/tm/tmid.h"

struct ecjcActiveJobDescriptorStruct;
typedef ecjcActiveJobDescriptorStruct* ecjcActiveJobDescriptor;
struct KRoqRulesetStruct;
typedef KRoqRulesetStruct* KRoqRuleset;

// ---- The row of a job type -------------------------------------------------------------
// Every slot but CheckParams gets the half's active record, locked by the
// calling thread. Failures are thrown and fail the calling step.
typedef BOOLEAN (*ecjfJobCheckParamsFunc)(KRpsJobParamsStruct* params, KRoqRuleset ruleset);
typedef void (*ecjfJobStartFunc)(ecjcActiveJobDescriptor record);
typedef BOOLEAN (*ecjfJobCheckExpireFunc)(ecjcActiveJobDescriptor record);
typedef void (*ecjfJobExpireFunc)(ecjcActiveJobDescriptor record);
typedef void (*ecjfJobCancelFunc)(ecjcActiveJobDescriptor record);
// TRUE when the new parameters (already in the record) need a restart.
typedef BOOLEAN (*ecjfJobParameterChangeFunc)(ecjcActiveJobDescriptor record, KRpsJobParamsStruct* previous);
typedef void (*ecjfJobPauseFunc)(ecjcActiveJobDescriptor record);
typedef void (*ecjfJobResumeFunc)(ecjcActiveJobDescriptor record);
typedef void (*ecjfJobCommitFunc)(ecjcActiveJobDescriptor record);
typedef void (*ecjfJobCompleteFunc)(ecjcActiveJobDescriptor record);
typedef void (*ecjfJobLogReadyFunc)(ecjcActiveJobDescriptor record);
typedef void (*ecjfJobCancelAtDeinitFunc)(ecjcActiveJobDescriptor record);

struct _ecjfJobFunctionTableStruct {
    ecjfJobCheckParamsFunc ecjfJobCheckParams;
    ecjfJobStartFunc ecjfJobStart;
    ecjfJobCheckExpireFunc ecjfJobCheckExpire;
    ecjfJobExpireFunc ecjfJobExpire;
    ecjfJobCancelFunc ecjfJobCancel;
    ecjfJobParameterChangeFunc ecjfJobParameterChange;
    ecjfJobPauseFunc ecjfJobPause;
    ecjfJobResumeFunc ecjfJobResume;
    ecjfJobCommitFunc ecjfJobCommit;
    ecjfJobCompleteFunc ecjfJobComplete;
    ecjfJobLogReadyFunc ecjfJobLogReady;
    ecjfJobCancelAtDeinitFunc ecjfJobCancelAtDeinit;
};
typedef const _ecjfJobFunctionTableStruct* _ecjfJobFunctionTable;

// The row of job types 1 to 11; any other type throws 0x90242104.
_ecjfJobFunctionTable ecjfJobFunctionTableGet(uint32_t jobType);
// Tests only: puts `row` in place of a type's row (null gives the
// designed row back).
void ecjfJobFunctionTableTestSet(uint32_t jobType, _ecjfJobFunctionTable row);
// Tests only: `hook` runs on the worker of a thread-based job type before
// the job's own work (null: nothing).
void ecjfthreadTestHookSet(void (*hook)(ecjcActiveJobDescriptor record));
// Tests only: the janitor's catalog compaction thread is refused its
// start, and the pause after each of its steps (1000 ms) is set.
void ecjfjaTestSet(bool refuseCompaction, uint32_t stepPauseMs);

// The TestMode setting, and TRUE once job control's shut-down has begun
// (both kept by job control).
BOOLEAN ecjfTestModeGet();
BOOLEAN ecjfShutdownPendingGet();

// Row "ecjf": the module entries of the job types' notices to their
// sources (the table itself is constant).
void ecjfInitialize();
void ecjfDeinitialize();

// ---- Task callbacks --------------------------------------------------------------------
typedef void (*ecjfTaskCompleteFunc)(KRtmTaskID task);
typedef void (*ecjfSyncCompleteFunc)(KRtmTaskID task, const uint8_t* syncData /* 48 bytes */);
typedef void (*ecjfTaskErrorFunc)(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo);

struct ecjfCallbackTableStruct {
    ecjfTaskCompleteFunc ecjfTaskComplete;
    ecjfSyncCompleteFunc ecjfSyncComplete;
    ecjfTaskErrorFunc ecjfTaskError;
};
typedef ecjfCallbackTableStruct ecjfCallbackTable;

// The callbacks of a job whose work runs on another module's threads (the
// tape import): the work has ended, or reports an error (the code and a
// copy of the thread's error information).
typedef void (*ecjfJobCompleteCallbackFunc)(const KRecJobDescriptorStruct* job);
typedef void (*ecjfJobErrorCallbackFunc)(const KRecJobDescriptorStruct* job, uint32_t code, __gseaInfo* errorInfo);
struct ecjfJobCallbackTableStruct {
    ecjfJobCompleteCallbackFunc ecjfJobCompleteCallback;
    ecjfJobErrorCallbackFunc ecjfJobErrorCallback;
};
typedef ecjfJobCallbackTableStruct ecjfJobCallbackTable;
void ecjfimpJobCompleteCallback(const KRecJobDescriptorStruct* job);
void ecjfimpJobErrorCallback(const KRecJobDescriptorStruct* job, uint32_t code, __gseaInfo* errorInfo);
// The same of the media compaction job, handed to the media-set manager.
void ecjfmcJobCompleteCallback(const KRecJobDescriptorStruct* job);
void ecjfmcJobErrorCallback(const KRecJobDescriptorStruct* job, uint32_t code, __gseaInfo* errorInfo);

// ---- Test mode -------------------------------------------------------------------------
// The block of a half's test execution thread (a job type that runs on a
// task starts one instead of its task while TestMode is set). The
// diagnostic command ec\TestJobInject sets one flag under the record's
// lock and signals the event; the thread acts on it. Which flags a job
// type takes is its own.
struct ecjfTestExecInfo {
    const KRecJobDescriptorStruct* pJobDesc = nullptr;
    __pismEvent hEvent = nullptr;
    BOOLEAN bBenignError = FALSE;
    BOOLEAN bFatalError = FALSE;
    BOOLEAN bConnectionLost = FALSE;
    BOOLEAN bRestartError = FALSE;
    BOOLEAN bComplete = FALSE;
    BOOLEAN bSyncComplete = FALSE;
};
// The test block of the replication half, reached through its private
// state (null: not in test mode), and whether its sync is done.
ecjfTestExecInfo* ecjfrepTestExecGet(ecjcActiveJobDescriptor record);
// The test blocks of the other families that run in test mode: restore
// and registry restore, import, media compaction, registry replication.
ecjfTestExecInfo* ecjfrestTestExecGet(ecjcActiveJobDescriptor record);
ecjfTestExecInfo* ecjfimpTestExecGet(ecjcActiveJobDescriptor record);
ecjfTestExecInfo* ecjfmcTestExecGet(ecjcActiveJobDescriptor record);
BOOLEAN ecjfrepSyncDoneGet(ecjcActiveJobDescriptor record);
