// Shared pieces of the "ds" console commands: the handler frame, the
// argument getters, and the checks that keep a typed-in handle, package
// pointer or detach record from reaching the dataset manager unless the
// commands themselves handed it out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_internal.h"

namespace dsdmcmd {

// Handlers are written with CP_COMMAND (base/cp/cp.h).
inline uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Argument getters with an occurrence index; TRUE when the argument was given.
bool argText(__cpHandle shell, const char16_t* name, int index, char16_t* out, uint32_t capacity);
bool argBool(__cpHandle shell, const char16_t* name, int index, BOOLEAN* out);
bool argU16(__cpHandle shell, const char16_t* name, int index, uint16_t* out);
bool argU32(__cpHandle shell, const char16_t* name, int index, uint32_t* out);
bool argPointer(__cpHandle shell, const char16_t* name, int index, void** out);
// TRUE when the argument occurs with this index (no report when it does not).
bool argPresent(__cpHandle shell, const char16_t* name, int index);
// The cluster size of a new dataset must leave payload room beside the
// cluster header; prints why not.
bool clusterSizeCheck(__piciScreenHandle screen, uint32_t clusterSize);

// --- Handles of ds/Open and ds/Dup ---------------------------------------------------
void handleAdd(__dsdmDatasetHandle handle);
void handleRemove(__dsdmDatasetHandle handle);
void handlesForget();  // every handle is gone (restore)
// The handle argument when it is a live one; otherwise prints why and
// gives null (also when the argument is missing).
__dsdmDatasetHandle handleGet(__piciScreenHandle screen, __cpHandle shell,
                              const char16_t* name = u"DatasetHandle", int index = 0);

// --- Package pointers ----------------------------------------------------------------
// TRUE when `data` is the data address of a package (not the end package)
// of the handle's current record.
bool packageOf(__dsdmDatasetHandle handle, const void* data);
// Checks `data` against the handle's current record, printing why not.
bool packageCheck(__piciScreenHandle screen, __dsdmDatasetHandle handle, const void* data);
// Checks `data` against the current record of every live handle.
bool packageCheckAny(__piciScreenHandle screen, const void* data);

// --- Detach records of ds/RecordDetach -----------------------------------------------
void detachAdd(_dsdmDetachInfo* info);
// Takes the detach argument when it is a live one, else prints why and gives null.
_dsdmDetachInfo* detachGet(__piciScreenHandle screen, __cpHandle shell, const char16_t* name);
void detachFree(_dsdmDetachInfo* info);

// --- Records ---------------------------------------------------------------------------
// One key value of a record's key area.
struct KeyValue {
    uint32_t type = 0;
    std::u16string text;
    uint32_t number = 0;
};
// Reads the key area of `bytes` bytes by the dataset's key specifications;
// false when the area does not hold them.
bool keysRead(const _dsrmDatasetHeader& header, const uint8_t* area, uint32_t bytes, std::vector<KeyValue>& keys);
// The cluster numbers of a buffer ("%ld" joined by "/").
std::u16string clusterList(const _dsbmBufferInfo& buffer);
// The "Record ..." lines of the handle's locked current record.
void recordPrint(__piciScreenHandle screen, __dsdmDatasetHandle handle);

inline constexpr uint32_t dsVersion = 512;
inline constexpr uint32_t nameCapacity = 20;

// --- The handlers, in dsdm_cmd_*.cpp -----------------------------------------------------
#define DSDM_DECLARE(fn) uintptr_t fn(__piciScreenHandle, cpOperationEnum, __cpHandle)
DSDM_DECLARE(cmdCreate); DSDM_DECLARE(cmdDelete); DSDM_DECLARE(cmdOpen); DSDM_DECLARE(cmdDup);
DSDM_DECLARE(cmdClose); DSDM_DECLARE(cmdUniqueNumberGet); DSDM_DECLARE(cmdRecordNew);
DSDM_DECLARE(cmdDatasetBuffers); DSDM_DECLARE(cmdPackageAdd); DSDM_DECLARE(cmdPackageCountGet);
DSDM_DECLARE(cmdPackageDataPtrGet); DSDM_DECLARE(cmdPackageDataPtrGetNext); DSDM_DECLARE(cmdPackageDataSizeGet);
DSDM_DECLARE(cmdPackageDelete); DSDM_DECLARE(cmdPackageResize); DSDM_DECLARE(cmdPackageTypeGet);
DSDM_DECLARE(cmdRecordDump); DSDM_DECLARE(cmdRecordLocateByKey); DSDM_DECLARE(cmdRecordLocateByRecordNumber);
DSDM_DECLARE(cmdRecordLocateFirst); DSDM_DECLARE(cmdRecordLocateNext);
DSDM_DECLARE(cmdRecordLocateNextByRecordNumber); DSDM_DECLARE(cmdRecordKeyValueGet);
DSDM_DECLARE(cmdRecordNumberGet); DSDM_DECLARE(cmdRecordDelete); DSDM_DECLARE(cmdRecordRelease);
DSDM_DECLARE(cmdTransactionBegin); DSDM_DECLARE(cmdRecordDetach); DSDM_DECLARE(cmdRecordAttach);
DSDM_DECLARE(cmdDatasetDumpAll); DSDM_DECLARE(cmdPerfTest); DSDM_DECLARE(cmdLRUScreen); DSDM_DECLARE(cmdProtect);
DSDM_DECLARE(cmdRestore); DSDM_DECLARE(cmdFail); DSDM_DECLARE(cmdCheck);
#undef DSDM_DECLARE

}  // namespace dsdmcmd
