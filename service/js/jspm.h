// Job services, policy job manager: one entry per scheduled policy, with
// the state of its current and last job. Policy services put policies
// under it and take them off and tell it of every change; the scheduler
// tells it when a schedule turns on or off; job control tells it when a
// job ends. From these notices it starts jobs (locally, or at the pair's
// source server through the procedures of job control), cancels, expires
// or changes them, restarts groups of policies together and retries
// starts that failed on the network. Traces go to the screen "JSPM".
//
// Lock order: the manager's mutex before the scheduler's; remote calls
// and calls into job control are made by the module's own threads with
// the mutex released.
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "service/cs/csrecords.h"

struct KRoqRulesetStruct;

// The policy comes under job services; `lastJobTime` is the time of its
// last job event (0 = none). Errors are thrown.
void jspmPolicySched(const KRpsPolicyStruct* policy, pidtTime lastJobTime);
// The policy is taken off (its pair went down); a running job is
// cancelled first. Errors are thrown.
void jspmPolicyUnsched(uint32_t idPolicy);
// Removes the entry whatever its state (after its job was cancelled).
void jspmCompletePolicyCleanup(uint32_t idPolicy);
// The policy was deleted.
void jspmPolicyDeleteNotify(uint32_t idPolicy);
// Policy services shut down: every policy without a pair is taken off.
void jspmPolicyCleanupAll();
// The stored record changed in a way other than the three below.
void jspmNotifyPolicyModify(const KRpsPolicyStruct* policy);
void jspmNotifyPolicyEnable(const KRpsPolicyStruct* policy);
void jspmNotifyPolicyJobTypeChange(const KRpsPolicyStruct* policy);
void jspmNotifyPolicyJobParameterChange(const KRpsPolicyStruct* policy);
// Restarts the policies together (their rules or priorities changed):
// their jobs are cancelled and started again once all have stopped.
// Errors are thrown.
void jspmPolicyGroupRestart(uint32_t count, const uint32_t* idPolicies);
// The pair's drive mappings changed: its jobs into the NT store restart.
void jspmNotifyPPVolumeMappingsChange(uint32_t idPP);
// Restarts every job of the policies of that source server.
void jspmRestartAllProtects(const char16_t* sourceName);
// Starts the policy's job now, also for a disabled policy. Errors are
// thrown (0x90251F02 while its job runs, 0x90251F03 while it starts).
void jspmPolicyRunNow(uint32_t idPolicy);

// --- Errors and statuses (facility 0x025) -------------------------------------------
inline constexpr uint32_t jspmErrorNotScheduled = 0x90251F01;
inline constexpr uint32_t jspmErrorJobRunning = 0x90251F02;
inline constexpr uint32_t jspmErrorJobStarting = 0x90251F03;
inline constexpr uint32_t jspmStatusCancelFailed = 0x90251F04;
inline constexpr uint32_t jspmStatusExpireFailed = 0x90251F05;
inline constexpr uint32_t jspmStatusChangeFailed = 0x90251F06;
inline constexpr uint32_t jspmErrorPPNotUp = 0x90251F07;
inline constexpr uint32_t jspmErrorDriveNotMapped = 0x90251F09;
inline constexpr uint32_t jspmErrorDriveNotFixed = 0x90251F0A;
inline constexpr uint32_t jspmErrorDriveNotSecure = 0x90251F0B;
inline constexpr uint32_t jspmErrorRegistryNotMapped = 0x90251F0C;
inline constexpr uint32_t jspmStatusGroupRestartAborted = 0x90251F0D;
inline constexpr uint32_t jspmStatusStartFailed = 0x90242148;

// A job half ended (bCanceled: it ended Canceled or Disconnected).
void jspmNotifyJobComplete(const KRecJobDescriptorStruct* job, BOOLEAN bCanceled);
// On a target: the destination half of the policy's job completed, or was
// cancelled by a user.
void jspmNotifyDestJobCompleted(uint32_t idPolicy);
void jspmNotifyDestJobCanceled(uint32_t idPolicy);
// The scheduler: a schedule turned on or off. Errors are dropped.
void jspmNotifyScheduleTransition(uint32_t idSched, BOOLEAN on);
// The scheduler, every MSBetweenRestartChecks milliseconds: restart the
// jobs that should run but do not. Errors are thrown.
void _jspmNotifyRestartCheck();

// A job no policy schedules (a restore, a job run, an import, media
// compaction), started on a thread of its own; an empty destination runs it
// on this server alone. Nothing is done before the module is initialized.
// The rule set is copied. Errors of the start are thrown.
void jspmDirectJobStart(const char16_t* destName, const char16_t* connectString, const char16_t* jobName,
                        const KRpsJobParamsStruct* params, const KRoqRulesetStruct* ruleset);
// Whether a busy Holdfast-store policy job of the source covers the volume
// (an empty name: any volume). An unknown source is FALSE.
BOOLEAN jspmVolumeInUse(const char16_t* sourceName, const char16_t* volumeName);

// Console: one line per scheduled policy, per direct job; the cleared
// jobs' listing prints nothing.
void jspmPolicyListDisplay(__piciScreenHandle screen);
void jspmDirectJobListDisplay(__piciScreenHandle screen);
void jspmClearedJobsDisplay(__piciScreenHandle screen);

// Module row "jspm" (before job control and the scheduler).
void jspmInitialize();
void jspmDeinitialize();
void jspmCommandRegister();
