// Test hooks of the synchronization support: "ntss\ErrorInject <Source>"
// arms one source, and the place the source names raises the armed error
// the next time it is reached. A raise disarms its source, so one command
// fails one step. With nothing armed the hooks never fire.
#pragma once

#include <cstdint>

enum __ntssTestErrorSource : uint32_t {
    // The target's play of stream entries.
    __ntssObjectOpenStreamEntryProcessErrorSrc1 = 0,
    __ntssObjectCloseStreamEntryProcessErrorSrc1 = 1,
    __ntssObjectStreamRegionEntryProcessErrorSrc1 = 2,
    __ntssObjectStreamSetSizeEntryProcessErrorSrc1 = 3,
    __ntssObjectDeleteStreamEntryProcessErrorSrc1 = 4,
    // The target's region-descriptor build: the object, each stream, each region.
    __ntssORDABuildErrorSrc1 = 5,
    __ntssORDABuildErrorSrc2 = 6,
    __ntssORDABuildErrorSrc3 = 7,
    // The source's comparison: before the open entry, after it, each
    // stream opened, each mismatched region.
    __ntssObjectSyncErrorSrc1 = 8,
    __ntssObjectSyncErrorSrc2 = 9,
    __ntssObjectSyncErrorSrc3 = 10,
    __ntssObjectSyncErrorSrc4 = 11,
    // The source's stream entry writers.
    __ntssJnlEntryOpenStreamWriteErrorSrc1 = 12,
    __ntssJnlEntryCloseStreamWriteErrorSrc1 = 13,
    __ntssErrorSrcMax = 14,
};

inline constexpr uint32_t ntssErrorInjected = 0x9027194D;

// Arms `source` with `error`; a source of __ntssErrorSrcMax or more names
// no place and is ignored (FALSE).
bool _ntssErrorArm(uint32_t source, uint32_t error);
// Throws the armed error once when `source` is armed.
void _ntssErrorInject(__ntssTestErrorSource source);
