// The media compaction check: whether the media set is sparse, has had
// too many offsite tapes written since the last compaction, or holds an
// unfinished one; then the compaction runs as a direct job of its own type.
#include <algorithm>
#include <cstring>

#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "service/ec/jc/ecjc.h"
#include "service/im/imglobal.h"
#include "service/js/jspm.h"
#include "service/pm/ms/pmms_internal.h"

namespace {

constexpr char16_t kSection[] = u"MediaSetManager";
constexpr uint32_t kJobNameResource = 24000;
constexpr char16_t kJobNameDefault[] = u"Tape Compaction";

}  // namespace

// Read once; the name then stays for the module's life.
const char16_t* __pmmsMediaCompactJobName() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    std::lock_guard lock(mc.CompactionControl);
    if (!mc.MediaCompactionJobName[0]) {
        char16_t text[imStringChars] = {};
        imStringLoad(kJobNameResource, text);
        const char16_t* name = text[0] ? text : kJobNameDefault;
        const size_t n = std::min(std::char_traits<char16_t>::length(name), std::size(mc.MediaCompactionJobName) - 1);
        std::copy(name, name + n, mc.MediaCompactionJobName);
        mc.MediaCompactionJobName[n] = 0;
    }
    return mc.MediaCompactionJobName;
}

void pmmsMediaCompactCheck() {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    {
        std::lock_guard lock(mc.CompactionControl);
        if (mc.ShutDown || mc.CompactionRunning || mc.CompactionStarted) return;
    }
    const uint32_t ratio = uint32_t(piiProfileIntGet(kSection, u"OffsiteToActiveRatio", 3));
    const uint32_t density = uint32_t(piiProfileIntGet(kSection, u"TapeDensity", 70));
    const uint32_t activeForDensity = uint32_t(piiProfileIntGet(kSection, u"NumberActiveForDensity", 2));
    const msMediaSetHandle set = mssMediaSetScan(nullptr);
    const uint32_t inUse = mssMediaSetInUsePercentGet();
    bool needed = false;
    uint32_t reason = __pmmsMediaCompactReasonDensity;
    if (inUse < density && set->NumberActive > activeForDensity) needed = true;
    // With one active tape the tape to compact is the one being written:
    // the next write takes a new tape.
    if (set->CompactionInProgess) {
        if (set->NumberActive == 1) mssMediaSetCurrentTapeClose(msMediaDataTypeActive);
        reason = __pmmsMediaCompactReasonPrevious;
        needed = true;
    }
    if (set->OffsitesSinceLastCompact > ratio) {
        if (set->NumberActive == 1) mssMediaSetCurrentTapeClose(msMediaDataTypeActive);
        reason = __pmmsMediaCompactReasonOffsiteRatio;
        needed = true;
    }
    if (!needed) return;
    mc.Reason = reason;
    KRpsJobParamsStruct params{};
    params.jobtype = KRecjcMediaCompactType;
    jspmDirectJobStart(u"", u"", __pmmsMediaCompactJobName(), &params, nullptr);
}
