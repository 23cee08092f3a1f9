// Status management, minimal form: the server's own status.
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/krtypes.h"

// Records `code` as the status of the job (16-byte identity) or, with
// none, of the server, together with a copy of the thread's error
// information, which it then clears. With raiseAlert TRUE the alert of the
// code is raised too (KRError = the code). The minimal form keeps the
// server's status and the last status of each job.
void ecsmStatusSet(const void* job, uint32_t code, BOOLEAN raiseAlert);
// The job's last status (0 = none) and its error information.
uint32_t ecsmJobStatusGet(const void* job, __gseaInfo* info);
// The server status last set (0 = none) and its error text.
uint32_t ecsmServerStatusGet();

// The same for a caller that holds the job half's active record (null:
// the server's status). The minimal form records it under the record's
// job identity.
struct ecjcActiveJobDescriptorStruct;
void ecsmStatusSetNoLookup(ecjcActiveJobDescriptorStruct* record, uint32_t code, BOOLEAN raiseAlert);
// The main type of the job's statuses; the half has stopped. The minimal
// form records both calls as a seam does (service/im/imseam.h).
void ecsmMainTypeSet(ecjcActiveJobDescriptorStruct* record, uint32_t code);
void ecsmJobStopNotify(ecjcActiveJobDescriptorStruct* record);
// How many times `code` was set for the job (null: the server) since the
// start of the module.
uint32_t ecsmStatusCountGet(const void* job, uint32_t code);

void ecsmInitialize();
void ecsmDeinitialize();

// Removes the job's (or, with none, the server's) running status of that
// code. The minimal form keeps no running statuses: it records the call
// as a seam does (service/im/imseam.h).
void ecsmRunningDelete(const void* job, uint32_t code);

// Copies the job's running status records (KRecsmStatusInfo with its error
// information, each record's size rounded to 8) into `buffer`, at most
// `size` bytes; with mainOnly only those of the job's main status code.
// `bytes` receives the bytes written. Not built yet: a seam
// (ecsm_seam.cpp) that writes the bytes a test set, 0 by default.
void ecsmRunningGet(const void* job, BOOLEAN mainOnly, uint32_t size, uint32_t* bytes, void* buffer);
