// The Holdfast store's handlers of a task's dynamic entries, and the
// routines they share (the store's synchronization support uses some).
#pragma once

#include <cstdint>

#include "base/krtypes.h"
#include "platform/fs/krnt.h"
#include "service/jm/jmfile.h"
#include "service/store/sc/sssc.h"

struct __tmpmPolicySpecStruct;

enum : uint32_t {
    hxdsErrorCacheFile = 0x90271916,  // FileName, NTError
    hxdsErrorWrite = 0x90271919,
    hxdsErrorDiskFull = 0x9027191A,
    hxdsErrorOrphanWrite = 0x9027191B,
    hxdsErrorOrphanSecurity = 0x9027191D,
    hxdsErrorSetInfo = 0x9027191F,
    hxdsErrorOrphanSetInfo = 0x90271920,
    hxdsErrorFlush = 0x90271921,
    hxdsErrorOrphanFlush = 0x90271922,
    hxdsErrorFsCtrl = 0x90271932,
    hxdsErrorOrphanFsCtrl = 0x90271933,
    hxdsErrorMismatch = 0x90271955,
    hxdsErrorEntry = 0x90281D08,  // an entry whose data does not hold together (the play's code)
    hxdsErrorEphemeral = 0x90271965,
};

// OFTState marks of the Holdfast play (beside the common ones: 0x40 the
// properties are loaded, 0x400 the cache file was closed before its
// cleanup, 0x1000000 the entry's share of the handle is given back).
inline constexpr uint32_t hxdsOFTCreated = 0x1;       // contents replaced, nothing written since
inline constexpr uint32_t hxdsOFTWriteAccess = 0x2;   // the cache file is open for writing
inline constexpr uint32_t hxdsOFTDeleteOnClose = 0x4;
inline constexpr uint32_t hxdsOFTSizeChanged = 0x800;  // the size goes into Holdfast at the next close
inline constexpr uint32_t hxdsOFTCounted = 0x800000;   // a create or record counted, not yet finished

// The entry's cache file opened (for a stream, its named stream): FALSE
// while the reservation is pending; `status` negative when the file
// cannot be had (its path is then fetched again next time).
BOOLEAN __hxdsFileHandleGet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry, kr::nt::NTSTATUS* status,
                            kr::nt::File** handle);
// Gives back the entry's share of its object handle and takes the entry
// out of the table (a held one only out of the identity table).
void __hxdsOFTVMClose(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry entry);
// The stream entries of a file entry take its Holdfast handle.
void __hxdsStreamVMHandlesUpdate(__ssscOpenFileTableEntry file);
void __hxdsPropertiesLoad(__ssscOpenFileTableEntry entry);
void __hxdsBasicInfoApply(__ssscOpenFileTableEntry entry, const uint8_t* basic, BOOLEAN merge, uint32_t stamp);
// The cache file's size into the object's properties, once it may have
// changed.
void _hxdsFileSizeUpdate(__ssscOpenFileTableEntry entry);
BOOLEAN _hxdsBasicInfoByPathSet(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, __ssscOpenFileTableEntry e);

BOOLEAN hxdsOFTEntryProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsCreateFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                  __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsCloseFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                 __ssscOpenFileTableEntry* worked);
BOOLEAN hxdsWriteFileIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                __ssscOpenFileTableEntry* worked);
// Two or more sequential writes of one object, each the entry after the one
// before in play order; FALSE (nothing written) while the reservation waits.
BOOLEAN hxdsWriteRunProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                            __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsSetFileInfoIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                   __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsFlushBuffersIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                    __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsFsCtrlIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                              __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsCleanupIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                               __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsSetSecurityIRPProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                   __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsPostRenameHelperProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked);
// A delete-object request (type 10): the named object is deleted at the
// request's time.
BOOLEAN _hxdsDelObjectRequestProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                     __ssscOpenFileTableEntry* worked);
BOOLEAN _hxdsCloseFileTimesProcess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry,
                                   __ssscOpenFileTableEntry* worked);
