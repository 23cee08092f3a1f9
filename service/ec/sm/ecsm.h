// Status management (row "ecsm", screen "Status Management"): the status
// log of jobs and of the server.
//
// A status is an error code with the calling thread's error information.
// Bit 31 clear: a private status, only printed. Bits 31 and 27 set: a
// running status, kept in memory per job half (or for the server), the
// latest `keep count` per status ID (the low 14 bits). Bit 31 set, bit 27
// clear: a stored status, appended to the job's dataset "S<identity>" or
// to the server's "Status". A job's statuses live on its source half: a
// destination half sends them there (procedure 2035 `_ecsmStatusSet`).
#pragma once

#include <cstdint>
#include <functional>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "service/cs/csrecords.h"

struct KRcsHandleStruct;
typedef KRcsHandleStruct* KRcsHandle;
struct __dsdmDatasetObject;
typedef __dsdmDatasetObject* __dsdmDatasetHandle;
struct ecjcActiveJobDescriptorStruct;

enum : uint32_t {
    ecsmErrorFindHandle = 0x90242108,   // the enumeration handle is not open
    ecsmErrorBufferSmall = 0x90242109,  // the next record does not fit the buffer
    ecsmErrorNoJobLog = 0x9024210A,     // the job's status dataset could not be opened
    ecsmStatusTest = 0x9024210B,        // the status of the command ecsm\StatusSet
    ecsmStatusJobLogsDeleted = 0x90242124,
    ecsmStatusRecordsDeleted = 0x90242125,
    ecsmStatusTestRunning = 0x982E2402,  // the status of ecsm\NonPersistentSet
};

// Job control and the administration module lie above status management
// in the link order; the program (and a test) hands in what it calls of
// them. Without a lookup every job counts as not active.
struct ecsmHostServices {
    // ecjcActiveJobLookup: the half's bSource, its partner session with a
    // reference of its own (or null); throws when the job is not active.
    BOOLEAN (*JobLookup)(const KRecJobDescriptorStruct* job, KRcsHandle* partner) = nullptr;
    // tiJobStatusChangeNotify.
    void (*StatusChangeNotify)(const KRecJobDescriptorStruct* job, BOOLEAN mainStatusChanged) = nullptr;
};
void ecsmHostServicesSet(const ecsmHostServices& services);

// Records a status of the job (null: of the server) with the thread's
// error information, which it then empties. `job` points to a
// KRecJobDescriptorStruct (16 bytes). With bIsAlert the code's
// alert is raised and an alert record stored. Never fails.
void ecsmStatusSet(const void* job, uint32_t code, BOOLEAN bIsAlert);
// The same for a caller holding the job half's active record (null: the
// server): the half and the partner session come from the record.
void ecsmStatusSetNoLookup(ecjcActiveJobDescriptorStruct* record, uint32_t code, BOOLEAN bIsAlert);
// Module entry of procedure 2035: a status the destination half sent.
void _ecsmStatusSet_s(KRcsHandle session, const KRecJobDescriptorStruct* job, uint32_t code, uint8_t bIsAlert,
                      const __gseaInfo* info);

void ecsmMainTypeSet(ecjcActiveJobDescriptorStruct* record, uint32_t code);
// Copies the running statuses of the job (null: the server) as packed
// KRecsmStatusInfo records (each rounded to 8 bytes), oldest first per
// status ID; with bMainTypeOnly only those of the main type. A record that
// does not fit fails with 0x90242109, `bytes` holding what was copied.
void ecsmRunningGet(const void* job, BOOLEAN bMainTypeOnly, uint32_t size, uint32_t* bytes,
                    void* buffer);
void ecsmRunningDelete(const void* job, uint32_t code);

// The stored statuses of the job (null: the server), newest first.
struct __ecsmFindInfoStruct;
typedef __ecsmFindInfoStruct* __ecsmFindHandle;
__ecsmFindHandle ecsmStatusFindOpen(const void* job);
BOOLEAN ecsmStatusFindFirst(__ecsmFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer);
BOOLEAN ecsmStatusFindNext(__ecsmFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer);
BOOLEAN ecsmStatusFindNextAttach(__ecsmFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer);
void ecsmStatusFindDetach(__ecsmFindHandle handle);
void ecsmStatusFindClose(__ecsmFindHandle handle);

// Deletes job status logs and server statuses older than `days` days
// (counted from local midnight); records what it deleted for the job.
void ecsmJanitor(const void* janitorJob, uint32_t days);
// The job half stopped: its running statuses go, its dataset is closed on
// a thread of its own.
void ecsmJobStopNotify(ecjcActiveJobDescriptorStruct* record);
// The janitors' cut-off: local midnight at the start of today, `days`
// days back.
pidtTime ecsmCutOff(uint32_t days);
// Walks the dataset in record order with a handle of its own and deletes,
// through a second one, each record `old` picks (it sees the walker on
// the record); returns how many. The handles are closed on failure too.
uint32_t ecsmRecordsDelete(__dsdmDatasetHandle dataset, const std::function<bool(__dsdmDatasetHandle)>& old);
// Releases the handle's record, if it holds one, and closes it (nullptr:
// nothing). The stores' finds and walks end their handles through it.
void ecsmDatasetHandleClose(__dsdmDatasetHandle handle);
__dsdmDatasetHandle ecsmAlertDatasetGet();
void __ecsmStatusDump(__piciScreenHandle screen);

void ecsmInitialize();
void ecsmDeinitialize();
