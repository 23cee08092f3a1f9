// What the table core and its two storage handlers share.
#pragma once

#include <string_view>

#include "service/gs/gsh.h"

// A memory bucket: the bucket and its pin count.
struct __gshMemBucket : __gshBucketStruct {
    uint32_t Pins = 0;
};

uintptr_t __gshMemoryHandler(__gshHandle handle, __gshOperationEnum operation, uintptr_t argument);
uintptr_t __gshFileHandler(__gshHandle handle, __gshOperationEnum operation, uintptr_t argument);

// Bytes of one entry, of one memory bucket's entries, of one disk bucket.
inline uint32_t __gshEntrySize(const __gshHashInfoStruct& info) {
    return uint32_t{info.KeySize} + info.DataSize;
}
// 64 bits: header fields read from a file can ask for more than 4 GiB.
inline uint64_t __gshDiskBucketSize(const __gshHashInfoStruct& info) {
    return uint64_t{__gshEntrySize(info)} * info.KeysPerBucket + 24;
}

// Attaches `text` as DatasetText and throws 0x90010C0A.
[[noreturn]] void __gshInconsistent(std::u16string_view text);

// Closes a table's file, eating (and logging) a failure: for paths that
// are already failing.
void __gshCloseQuietly(__gshHandle handle);
