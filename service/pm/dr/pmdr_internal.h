// Inside the recovery: the thread "Datasets Restore", its callback for the
// copies media services find and the choice of the Fast restore's tapes.
#pragma once

#include "service/ms/ms/ms.h"
#include "service/ms/s/mssrec.h"

void __pmdrDatasetsRestoreThread(void* unused);
// Media services offer every copy found: the Fast restore accepts one
// newer than all accepted before; a scan records it (newest first, equal
// times in their order of arrival) and accepts none.
BOOLEAN __pmdrDatasetValidate(const msTapeLocationObject* location);
// Starts an inventory of every library (the scan progress reset first).
void __pmdrJukeBoxesInventory();
// Back to the state of a service that has just started.
void __pmdrGlobalsClear();

// One tape the Fast restore reads: the newest active (10000-19999) and the
// newest offsite (20000-29999) on-line tape.
struct __pmdrCandidate {
    _msJBHandle JukeBox = nullptr;
    KRmsOLMStruct Medium{};
    bool Found = false;
};
// Takes `medium` as the active or offsite candidate when its id is in that
// range and strictly higher than the candidate's; other ids are ignored.
void __pmdrCandidateOffer(__pmdrCandidate& active, __pmdrCandidate& offsite, _msJBHandle jukebox,
                          const KRmsOLMStruct& medium);
