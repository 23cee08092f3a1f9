// What the NT store's transfer files share: the hand-over of one object to
// the file-transfer channel, or to the target half of a self-replicating
// task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/krtypes.h"
#include "service/cs/csffx.h"
#include "service/store/sf/sf.h"

struct __tmpmPolicySpecStruct;

namespace ntftinternal {

// Hands the object of the queued source entry `fileID` over. Without
// `done` the call returns once the object has gone (and throws its
// error). With `done` it only queues the object, and `done` hears of its
// end: on the channel's transmit thread, or, for a self-replicating task,
// on this thread once the objects queued before it on this thread have
// gone (never inside another object's `done`, so chains do not nest).
void transmit(__tmpmPolicySpecStruct* spec, const std::u16string& source, uint32_t fileID, BOOLEAN rip,
              csFFXCompletionCallback done, void* context);
// Removes the source entry of `fileID` when a failed hand-over left it
// queued.
void entryDrop(__tmpmPolicySpecStruct* spec, uint32_t fileID);
bool cancelling(__tmpmPolicySpecStruct* spec);

// The results of a find on one folder of the source (the task's rules,
// absolute paths), the find closed with it.
class FolderFind {
public:
    FolderFind(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* folder, uint32_t options);
    ~FolderFind();
    FolderFind(const FolderFind&) = delete;
    FolderFind& operator=(const FolderFind&) = delete;
    // The next result (the first at the first call), or null.
    sfFindResults* next();

private:
    sfFindHandle find_ = nullptr;
    std::vector<uint64_t> buffer_;  // 8-byte aligned results
    bool started_ = false;
};

// The contents of a folder (sfTTypeDirectoryContents: the folder first;
// sfTTypeContentsOnly: its files only), one object after another; the
// first error of the chain is thrown with its information.
void contentsSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType);

}  // namespace ntftinternal
