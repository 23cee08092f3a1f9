// Inside the tape import: the record of a running import and of each tape
// it reads, and the three callbacks media services' tape threads call for
// a tape stream (pmdrimp.cpp). The job type sees pmdrImportStart and
// pmdrImportCancel of pmdr.h only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/krtypes.h"
#include "service/cs/csrecords.h"
#include "service/ec/jf/ecjf.h"
#include "service/ms/ae/msae.h"
#include "service/pm/dr/pmdr.h"

inline constexpr uint32_t pmdrImportTypeIndividual = 1;
inline constexpr uint32_t pmdrImportTypeRecovery = 2;

inline constexpr uint32_t pmdrErrorImportTapeUnknown = 0x90342C0D;
inline constexpr uint32_t pmdrStatusImportTapeQueued = 0x90342C12;
inline constexpr uint32_t pmdrStatusImportTapeDone = 0x90342C13;
inline constexpr uint32_t pmdrStatusImportTapeSkipped = 0x90342C14;
inline constexpr uint32_t pmdrStatusImportTapePercent = 0x98342C10;
inline constexpr uint32_t pmdrStatusImportJobPercent = 0x98342C11;
// Progress is reported after more than this many KiB read on a tape.
inline constexpr uint32_t pmdrImportProgressStepKB = 5120;

// One tape being read.
struct __pmdrImportTape {
    ~__pmdrImportTape();
    __pmdrBufferDescriptor Data{};  // the object's catalog data (32 KiB at first)
    uint32_t BytesAvail = 0;        // free bytes of Data for the object
    uint32_t TotalKBytes = 1;         // the tape's KBytesWritten, at least 1
    uint32_t KBytesProcessed = 0;
    uint32_t PercentComplete = 0;
    uint16_t TapeId = 0;
    BOOLEAN HeaderRead = FALSE;
    BOOLEAN CatalogDataRead = FALSE;
    std::vector<char16_t> Name;  // 8192 bytes
    _pmdrObjectHeader ObjectHeader{};
};

// One running import, kept in the ImportList of __pmdrGlobals.
struct __pmdrImportJob {
    KRecJobDescriptorStruct Job{};  // the key
    KRpsImportParams Params{};
    ecjfJobCallbackTable CallbackTable{};
    uint32_t RequestId = 0;  // owner of its tape streams at media services
    uint32_t TotalKBytes = 0;
    uint32_t KBytesProcessed = 0;
    uint32_t PercentComplete = 0;
    uint32_t TapesToProcess = 0;
    uint32_t TapesProcessed = 0;
    uint32_t ImportType = 0;
    std::vector<std::unique_ptr<__pmdrImportTape>> TapeList;
    std::mutex ListMutex;  // guards TapeList and the counters
    std::atomic<BOOLEAN> Canceled{FALSE};
    // The start is still queueing: a tape that ends meanwhile does not end
    // the job (the start does, once it has queued everything).
    BOOLEAN Queueing = TRUE;
    uint32_t LastStatus = 0;  // the status of the tape that ended last
};

// The tape-stream callbacks (media services' forms).
void __pmdrImportObjectProcess(msObjectData* data, uint32_t* status, uint32_t* action, void* owner,
                               void* runningStatus);
void __pmdrImportStreamError(uint16_t tape, uint32_t first, uint32_t last, uint32_t code);
void __pmdrImportStreamComplete(uint16_t tape, uint32_t status);

// Queues the read of one tape for the import: FALSE (nothing done) when
// some import reads it already.
BOOLEAN __pmdrImportTapeQueue(__pmdrImportJob* job, uint16_t tape);
// After a whole object: `readKB` of the tape read so far. The tape's and
// the job's percentages move only in steps of more than 5120 KiB.
void __pmdrImportProgress(__pmdrImportJob* job, __pmdrImportTape* tape, uint32_t readKB);
// A Recovery import goes on with the tapes before this one.
void __pmdrImportRecoveryTapesQueue(uint16_t tape);
