// Restores from tape: the tapes a restore job waits for. While a tape is
// in no library the job's status names it; the list shrinks as requests
// for a tape start to be read.
#include <algorithm>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/rm/rm_internal.h"

namespace {

void tapeStatus(_rmroROLStruct* rol, uint16_t tape) {
    TRY {
        gseaInfoClear();
        gseaAttachNumber(KRgseaTapeId, tape);
        rmReportHooks.StatusSet(&rol->TaskID, rmStatusTapeNeeded, FALSE);
    } CATCH {
        rmErrorPrint(u"rmStatusSet", CATCH_CODE);
    } END
}

void runningDelete(_rmroROLStruct* rol, uint32_t code) {
    if (!rmReportHooks.RunningDelete) return;
    TRY {
        rmReportHooks.RunningDelete(&rol->TaskID, code);
    } CATCH {
        rmErrorPrint(u"rmRunningDelete", CATCH_CODE);
    } END
}

}  // namespace

void rmtrNeededTapeAdd(_rmroROLStruct* rol, uint16_t tape) {
    std::lock_guard lock(rol->ROLMutex);
    std::vector<uint16_t>& tapes = rol->NeededTapeList;
    if (std::find(tapes.begin(), tapes.end(), tape) != tapes.end()) return;
    if (tapes.empty()) {
        rmTaskError(rol, rmErrorTapesNeeded);
        runningDelete(rol, rmStatusBytes);
    }
    tapes.push_back(tape);
    tapeStatus(rol, tape);
    _rmroStatsUpdate(rol, rmStatReport);
}

void rmtrNeededTapeRemove(_rmroROLStruct* rol, uint16_t tape) {
    std::lock_guard lock(rol->ROLMutex);
    std::vector<uint16_t>& tapes = rol->NeededTapeList;
    auto found = std::find(tapes.begin(), tapes.end(), tape);
    if (found == tapes.end()) return;
    tapes.erase(found);
    runningDelete(rol, rmStatusTapeNeeded);
    if (!tapes.empty()) {
        // The job's screen holds only so many lines: the first ten again.
        for (std::size_t i = 0; i < tapes.size() && i < 10; ++i) tapeStatus(rol, tapes[i]);
        return;
    }
    rmTaskError(rol, rmErrorTapesArrived);
    runningDelete(rol, rmStatusBytesTapesNeeded);
    _rmroStatsUpdate(rol, rmStatReport);
}
