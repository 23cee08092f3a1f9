// Helpers of the record database's public layer: lock holders, handle
// checks, error attachments and dataset paths.
#include <string>

#include "base/gs/gsda.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm_local.h"

namespace dsdm {

// Lets go of whatever this holder already has before it waits, and sets lock_ only once
// pismLockSet has returned, so a failed wait leaves the holder without a lock. The failure keeps
// its own code and gains the dataset name and text.
void LockHold::take(__pismLock lock, pismLockType type, pismTimeOut ms, const char16_t* datasetName,
                    const char16_t* text) {
    release();
    TRY {
        pismLockSet(ms, type, 1, lock);
    } CATCH {
        attachDataset(datasetName);
        gseaAttachText(KRgseaDatasetText, text);
        THROW_LAST;
    } END
    lock_ = lock;
}

void fail(uint32_t code, const char16_t* datasetName, const std::u16string& text) {
    attachDataset(datasetName);
    if (!text.empty()) gseaAttachText(KRgseaDatasetText, text);
    THROW(code);
}

_dsdmDatasetSharedObject* sharedOf(__dsdmDatasetHandle handle) {
    // The cast picks the overload that takes a name. Since fail throws, the code below runs only
    // with a shared object present.
    if (!handle || !handle->SharedDatasetArea) fail(dsdmErrorHandle, static_cast<const char16_t*>(nullptr), u"invalid dataset handle");
    return handle->SharedDatasetArea;
}

_dsbmBufferInfo* currentRecord(__dsdmDatasetHandle handle, const char16_t* text) {
    _dsdmDatasetSharedObject* shared = sharedOf(handle);
    // Status and buffer must both say that a record is located; either one missing refuses the
    // call.
    if (handle->CurrentLockStatus == Unlocked || !handle->RecordBuffer) fail(dsdmErrorHandle, shared, text);
    return handle->RecordBuffer;
}

void requireUnlocked(__dsdmDatasetHandle handle) {
    _dsdmDatasetSharedObject* shared = sharedOf(handle);
    if (handle->CurrentLockStatus != Unlocked || handle->RecordBuffer)
        fail(dsdmErrorHandle, shared, u"dataset handle locked");
}

uint32_t recordNumberOf(const _dsbmBufferInfo* buffer) {
    if (!buffer->ClusterTable || gsdaRecordCountGet(buffer->ClusterTable) == 0) return 0;
    return *static_cast<const uint32_t*>(gsdaRecordPointerGet(buffer->ClusterTable, 0));
}

// Only notes the state: the caller must already hold the record's read lock.
void locatedSet(__dsdmDatasetHandle handle, _dsbmBufferInfo* buffer) {
    handle->RecordBuffer = buffer;
    handle->CurrentLockStatus = ReadLocked;
    counterAdd(handle->SharedDatasetArea->ReadRecordBytes, buffer->BufferDataSize);
}

// openFind compares this text, so every path has to be built here to match. A 259-character path
// still fits, 260 is refused.
std::u16string datasetPath(const char16_t* name, BOOLEAN isProtected) {
    if (!name || !*name) fail(dsdmErrorHandle, static_cast<const char16_t*>(nullptr), u"dataset name missing");
    const char16_t* dir = isProtected ? _dsdmGlobal.ProtectedDirectory : _dsdmGlobal.UnprotectedDirectory;
    std::u16string path = kr::format(u"%s\\%s.DSS", dir, name);
    // The shared object keeps the path in 260 characters with its zero.
    if (path.size() >= sizeof(_dsdmDatasetSharedObject::DatasetFilename) / sizeof(char16_t))
        fail(dsdmErrorHandle, name, u"dataset path too long");
    return path;
}

bool threadBlocksCommit() {
    // The thread's own counter is asked first, which spares the walk over the open datasets.
    if (threadSessions() > 0) return true;
    for (_dsdmDatasetSharedObject* shared : _dsdmGlobal.OpenDatasets)
        if (_dsbmThreadHoldsWriteLock(shared)) return true;
    return false;
}

int32_t& threadSessions() {
    // Returned by reference so that callers can change it; each thread counts its own sessions
    // from 0, without a lock.
    thread_local int32_t sessions = 0;
    return sessions;
}

}  // namespace dsdm
