// Test support: copies of the server's datasets put on a tape of the
// simulated library by the media services of this process, as the tape
// writer puts them at the end of each write session.
#pragma once

#include <cstdint>

#include "base/pi/pidt.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"

namespace krtest {

// Waits (bounded) until the clock shows the next second: copies written
// one after the other get distinct times.
inline void nextSecond() {
    const pidtTime now = pidtTimeGet(nullptr);
    for (int i = 0; i < 300 && pidtTimeGet(nullptr) == now; ++i) pitDelay(10);
}

// The tape in home slot `slot` of the first library labelled for
// `operation` (a new tape of the media set), then `copies` dataset
// sessions written to it, each in a later second, and the tape unloaded.
// Arbitration is held off meanwhile. The tape's id; 0xFFFF when the
// library or the slot is missing.
inline uint16_t datasetsToTape(uint32_t slot, uint32_t operation, int copies) {
    _msMigrationHandle g = msGlobalGet();
    _msJBHandle jukebox = msmsJukeBoxScan(g, nullptr);
    if (!jukebox) return msTapeIdNone;
    _msDevHandle drive = msmsDeviceScan(jukebox, nullptr);
    _msOLMHandle olm = nullptr;
    for (_msOLMHandle o = msmsOLMScan(jukebox, nullptr); o; o = msmsOLMScan(jukebox, o))
        if (o->Public.HomeSlotNumber == slot) olm = o;
    if (!drive || !olm) return msTapeIdNone;
    g->NoArbitrate = TRUE;
    _msmsDeviceReserve(drive);
    uint16_t id = 0;
    __mssDSSITapeCreate(drive, olm, 0, operation, &id);
    drive->RunMode = _msDevRunModeRunning;
    for (int i = 0; i < copies; ++i) {
        nextSecond();
        __msaeISDataSetsBackup(drive);
    }
    _msmsDeviceUnloadMedia(drive);
    _msmsDeviceRelease(drive);
    drive->RunMode = _msDevRunModeIdle;
    g->NoArbitrate = FALSE;
    return id;
}

}  // namespace krtest
