// Internals of the common play shared by its sources.
#pragma once

#include <string_view>

#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/tm/tmpm.h"

namespace sci {

// A line on the dynamic or the synchronization screen at a verbosity level.
template <class... A>
void dyn(uint32_t level, std::u16string_view format, const A&... args) {
    if (ssscGlobals.DynamicScreen && piciVolumeLevelGet() >= level) piciPrintf(ssscGlobals.DynamicScreen, format, args...);
}
template <class... A>
void syn(uint32_t level, std::u16string_view format, const A&... args) {
    if (ssscGlobals.SyncScreen && piciVolumeLevelGet() >= level) piciPrintf(ssscGlobals.SyncScreen, format, args...);
}

inline _ssscDestInfo& dest(__tmpmPolicySpecStruct* spec) { return ssscPolicyMemGet(spec)->Info.Dest; }
inline scStoreTypeOps ops(__tmpmPolicySpecStruct* spec) { return scStoreTypeOpsGet(spec->StoreTag); }

// A fault that a correct caller never causes: the base library's
// non-fatal breakpoint.
inline void fault(const char* file, int line) { pitBreakpointNT(file, line, pitBreakpointNoStackTrace); }
#define SC_FAULT() sci::fault(__FILE__, __LINE__)

// The file entry of an entry (itself, or a stream's default file).
inline __ssscOpenFileTableEntry fileOf(__ssscOpenFileTableEntry e) {
    return (e->OFTState & ssscOFTStream) && e->DefaultFile ? e->DefaultFile : e;
}

// Refuses a journal entry: 0x90281D08 with UINT32 = its type.
[[noreturn]] void refuse(const jmEntryView* entry, void* journal);

}  // namespace sci
