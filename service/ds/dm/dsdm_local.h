// Helpers shared by the public layer of the record database (dsdm_*.cpp):
// lock holders, handle checks and error attachments. Not for other layers.
#pragma once

#include <cstdint>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "service/ds/dm/dsdm_internal.h"

namespace dsdm {

inline constexpr uint32_t kLockTimeout = 0x90000819;

// One reader/writer lock held for a scope. A failed take attaches the
// dataset name and the lock's text and rethrows.
class LockHold {
public:
    LockHold() = default;
    LockHold(__pismLock lock, pismLockType type, pismTimeOut ms, const char16_t* datasetName,
             const char16_t* text) {
        take(lock, type, ms, datasetName, text);
    }
    ~LockHold() { release(); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

    void take(__pismLock lock, pismLockType type, pismTimeOut ms, const char16_t* datasetName,
              const char16_t* text);
    void release() {
        if (lock_) pismLockRelease(1, lock_);
        lock_ = nullptr;
    }
    bool held() const { return lock_ != nullptr; }

private:
    __pismLock lock_ = nullptr;
};

inline void attachDataset(const char16_t* name) { gseaAttachText(KRgseaDatasetName, name ? name : u"(unknown)"); }
inline void attachDataset(const _dsdmDatasetSharedObject* shared) {
    attachDataset(shared ? shared->DatasetFilename : nullptr);
}

// Attaches the dataset and the text and throws `code`.
[[noreturn]] void fail(uint32_t code, const char16_t* datasetName, const std::u16string& text);
[[noreturn]] inline void fail(uint32_t code, const _dsdmDatasetSharedObject* shared, const std::u16string& text) {
    fail(code, shared ? shared->DatasetFilename : nullptr, text);
}

// A usable handle (not null, bound to a dataset), else 0x90060A11.
_dsdmDatasetSharedObject* sharedOf(__dsdmDatasetHandle handle);
// The handle's current record, else 0x90060A11 with `text`.
_dsbmBufferInfo* currentRecord(__dsdmDatasetHandle handle, const char16_t* text);
// 0x90060A11 "dataset handle locked" unless the handle has no record.
void requireUnlocked(__dsdmDatasetHandle handle);

uint32_t recordNumberOf(const _dsbmBufferInfo* buffer);
inline _dsrmPrimaryCluster& primaryOf(_dsbmBufferInfo* buffer) { return buffer->RecordHeader.ClusterSpecificData.Primary; }

// The counter is optional: a null address counts nothing.
inline void counterAdd(uint32_t* counter, uint32_t bytes) {
    if (counter) *counter += bytes;
}

// Binds the dataset's four byte counters to a counter instance.
void counterBind(_dsdmDatasetSharedObject* shared, int32_t instance);

// Sets the handle to its newly located, read-locked record.
void locatedSet(__dsdmDatasetHandle handle, _dsbmBufferInfo* buffer);

// The path "<directory>\<name>.DSS", validated.
std::u16string datasetPath(const char16_t* name, BOOLEAN isProtected);

// True when the calling thread holds a record write-locked in any open
// dataset or has a transaction session open; the caller holds
// DataProtection.
bool threadBlocksCommit();
// Transaction sessions opened by the calling thread.
int32_t& threadSessions();

// The protect window with a limit: 0x90000819 when it is not granted
// within `ms`.
const char16_t* protectStart(pismTimeOut ms);

// Set by the flush thread: whether its final commit was made.
bool finalCommitMade();
// Whether a required commit has been missed a few passes in a row: writers
// outside the open sessions then wait for it too, else a writer that keeps
// a record write-locked at every pass while other threads' sessions come
// and go holds it off for good.
bool commitStarved();

// For a thread that waits for the commit that is due: wakes the flush
// thread (which would otherwise sleep out its step first) and waits until
// the commit is made, at most `ms`.
void commitDueWake();
void commitDueWait(uint32_t ms);

}  // namespace dsdm
