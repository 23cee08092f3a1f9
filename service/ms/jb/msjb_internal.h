// What the library operations of service/ms/jb share: the library's name
// on a status, and the wait for a tape's slot.
#pragma once

#include <iterator>

#include "base/gs/gsea.h"
#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"

namespace msjb {

inline void attachJukeBox(_msJBHandle j) {
    gseaAttachText(KRgseaJukeBoxName, ms::fieldText(j->Public.Name, std::size(j->Public.Name)));
}

// Reserves a tape's slot (exclusive, of the given strength) once a second
// until it is granted or `done` says the wait is over; every 60th try
// prints `format` with the slot and the seconds waited. FALSE: not
// reserved. The media-services stop always ends the wait.
template <class Done>
bool olmReserve(_msOLMHandle m, _msResType type, const char16_t* format, Done done) {
    for (uint32_t tries = 1;; ++tries) {
        if (_msObjectReserve(m->ResHandle, type, TRUE)) return true;
        if (done() || msGlobalGet()->ShutDown.load()) return false;
        if (tries % 60 == 0) ms::infoPrint(0, format, m->Public.HomeSlotNumber, tries);
        pitDelay(1000);
    }
}

}  // namespace msjb
