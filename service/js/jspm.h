// Job services, policy job manager: the entries that policy services call
// when a policy is scheduled, taken off, changed or run at once, and
// those that job control calls when a job ends.
//
// The module is not built yet: jspm_seam.cpp records each call
// (service/im/imseam.h).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "base/pi/pidt.h"
#include "service/cs/csrecords.h"

// The policy comes under job services; `lastJobTime` is the time of its
// last job event (0 = none). Errors are thrown.
void jspmPolicySched(const KRpsPolicyStruct* policy, pidtTime lastJobTime);
// The policy is taken off (its pair went down). Errors are thrown.
void jspmPolicyUnsched(uint32_t idPolicy);
// The policy was deleted.
void jspmPolicyDeleteNotify(uint32_t idPolicy);
// Policy services shut down: every policy without a pair is taken off.
void jspmPolicyCleanupAll();
// The stored record changed in a way other than the three below.
void jspmNotifyPolicyModify(const KRpsPolicyStruct* policy);
void jspmNotifyPolicyEnable(const KRpsPolicyStruct* policy);
void jspmNotifyPolicyJobTypeChange(const KRpsPolicyStruct* policy);
void jspmNotifyPolicyJobParameterChange(const KRpsPolicyStruct* policy);
// Restarts the policies together (their rules or priorities changed).
// Errors are thrown.
void jspmPolicyGroupRestart(uint32_t count, const uint32_t* idPolicies);
// The pair's drive mappings changed: its jobs into the NT store restart.
void jspmNotifyPPVolumeMappingsChange(uint32_t idPP);
// Starts the policy's job now. Errors are thrown (0x90251F02 while its job
// runs, 0x90251F03 while it starts).
void jspmPolicyRunNow(uint32_t idPolicy);

inline constexpr uint32_t jspmErrorNotScheduled = 0x90251F01;
inline constexpr uint32_t jspmErrorJobRunning = 0x90251F02;
inline constexpr uint32_t jspmErrorJobStarting = 0x90251F03;
// A job half ended (bCanceled: it ended Canceled or Disconnected).
void jspmNotifyJobComplete(const KRecJobDescriptorStruct* job, BOOLEAN bCanceled);
// On a target: the destination half of the policy's job completed, or was
// cancelled by a user.
void jspmNotifyDestJobCompleted(uint32_t idPolicy);
void jspmNotifyDestJobCanceled(uint32_t idPolicy);
