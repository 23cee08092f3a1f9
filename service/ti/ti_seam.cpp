// Administration notices as seams that record their calls, for the tests
// of the modules that raise them (krtiseam); the program links the module.
#include <cstdio>
#include <string>

#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/ti/ti.h"

// Each notice turns its arguments into one line of text, its own name first and the values after
// it separated by spaces, and hands that line to imSeamCall, which is all it does. The job notices
// share jobText for naming the job. Number bases differ between notices, so a test's expected text
// must follow the notice it checks.
void tiPPNewNotify(const KRpsPlatformPairStruct* pair) { imSeamCall("tiPPNewNotify " + std::to_string(pair->idPP)); }

void tiPPGoneNotify(uint32_t idPP) { imSeamCall("tiPPGoneNotify " + std::to_string(idPP)); }

void tiPPStateNotify(uint32_t idPP, uint32_t state, uint32_t ipAddress) {
    char address[16];
    // The address is padded to eight hex digits: pair 3, state 1 and 0x0A000002 record
    // "tiPPStateNotify 3 1 0a000002".
    std::snprintf(address, sizeof address, "%08x", ipAddress);
    imSeamCall("tiPPStateNotify " + std::to_string(idPP) + " " + std::to_string(state) + " " + address);
}

void tiLibraryStatusNotify(const KRmsJukeBoxStruct* jukebox, uint32_t status) {
    // A null jukebox is accepted and recorded as object 0; the status is hex without padding.
    imSeamCall("tiLibraryStatusNotify " + kr::toOs(kr::format(u"%x %u", status, jukebox ? jukebox->ObjectId : 0)));
}

void tiInventoryAlertNotify(uint32_t code) { imSeamCall("tiInventoryAlertNotify " + kr::toOs(kr::format(u"%x", code))); }

void tiTapeActionsAvailableNotify() { imSeamCall("tiTapeActionsAvailableNotify"); }

// Decimal, unlike the library status: 16 is recorded as "16" here but as "10" there.
void tiTapeSystemStatusNotify(uint32_t status) { imSeamCall("tiTapeSystemStatusNotify " + std::to_string(status)); }

void tiTapeAlertNotify(uint32_t code, uint16_t tapeId) {
    imSeamCall("tiTapeAlertNotify " + kr::toOs(kr::format(u"%x %u", code, tapeId)));
}

void tiTapeQueueAlertNotify() { imSeamCall("tiTapeQueueAlertNotify"); }

void tiDRScanProgressNotify(uint32_t scanned, uint32_t total) {
    imSeamCall("tiDRScanProgressNotify " + std::to_string(scanned) + " " + std::to_string(total));
}

void tiDRTapeProgressNotify(uint16_t tapeId, uint32_t stage) {
    imSeamCall("tiDRTapeProgressNotify " + std::to_string(tapeId) + " " + std::to_string(stage));
}

void tiDRStateChangeNotify(uint32_t state) { imSeamCall("tiDRStateChangeNotify " + std::to_string(state)); }

void tiImportRecoveryJobStart() { imSeamCall("tiImportRecoveryJobStart"); }

namespace {
// "%x-Src" / "%x-Dest", as job control names a job half.
std::string jobText(const KRecJobDescriptorStruct* job) {
    char text[32];
    // Any nonzero role counts as the source: jobID 26 gives "1a-Src" with role 1 and "1a-Dest"
    // with role 0.
    std::snprintf(text, sizeof text, "%x-%s", job->jobID, job->jobRole ? "Src" : "Dest");
    return text;
}
}  // namespace

// The outer jobID is the whole descriptor, which holds the number of the same name.
void tiJobNewNotify(const KRecjcJobInfoStruct* job) { imSeamCall("tiJobNewNotify " + jobText(&job->jobID)); }

void tiJobStateNotify(const KRecJobDescriptorStruct* job, uint32_t state) {
    imSeamCall("tiJobStateNotify " + jobText(job) + " " + std::to_string(state));
}

void tiJobGoneNotify(const KRecJobDescriptorStruct* job, uint32_t state) {
    imSeamCall("tiJobGoneNotify " + jobText(job) + " " + std::to_string(state));
}
