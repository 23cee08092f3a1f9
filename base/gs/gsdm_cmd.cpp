// The disk monitor's console command "gsdm/ScanStateDump".
#include <string>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsdm.h"
#include "base/gs/gsdm_internal.h"
#include "base/pi/pici.h"

namespace {

// Takes a snapshot of the monitor under its lock and prints it afterwards, so console output does
// not hold up the scan thread or registrations.
CP_COMMAND(scanStateDump, u"gsdm/ScanStateDump", u"ScanStateDump: List current state of scanner on console.\n",
           u"This command lists the current state of the scanner on the console.\n",
           u"  The scanner state includes volume information and callback\n", u"  registrations.\n") {
    __gsdmGlobalStruct& g = _gsdmGlobal();
    // These values stand when the monitor was never started or has been released: the command then
    // prints "Stopped and Terminated" with 0 volumes and 0 registrations.
    BOOLEAN run = FALSE, alive = FALSE;
    uint32_t cycle = 0;
    int32_t volumes = 0, registrations = 0;
    // Built under the monitor's lock, printed after it.
    std::vector<std::u16string> lines;
    if (g.NewAccess) {
        pismMutexGuard guard(g.NewAccess);
        run = g.ScanRun;
        alive = g.ScanAlive;
        cycle = g.ScanCycle;
        // Walks only registrations already attached to a volume; those still waiting on the New
        // list are neither listed nor counted.
        for (void* v = gslListGetAbsolute(g.VolumeList, 0, 0); v;
             v = gslListGetRelative(g.VolumeList, v, gslListRecordNext)) {
            const auto* volume = static_cast<const __gsdmVolumeStruct*>(v);
            ++volumes;
            lines.push_back(kr::format(u"%s\n", kr::format(u"Volume: %s, sc %I64u sp %I64u BPC %lu TC %lu",
                                                           volume->Name, volume->ScanCurrent,
                                                           volume->ScanPrevious, volume->BytesPerCluster,
                                                           volume->TotalClusters)));
            for (void* r = gslListGetAbsolute(volume->Registrations, 0, 0); r;
                 r = gslListGetRelative(volume->Registrations, r, gslListRecordNext)) {
                const auto* registration = static_cast<const __gsdmRegistrationStruct*>(r);
                // Unregistered entries count as well, shown as Disabled, until the scan thread
                // frees them.
                ++registrations;
                lines.push_back(kr::format(
                    u"    %s\n",
                    kr::format(u"TH %I64u UD %x %s %s", registration->Threshold, registration->UserDefined,
                               registration->Enabled ? u"Enabled" : u"Disabled",
                               registration->InitialCall ? u"InitialCall" : u"NoInitialCall")));
            }
        }
    }
    // "Stopped and Alive" is the state between a stop request and the end of the thread.
    piciPrintf(screen, u"\nScanner %s and %s\n", run ? u"Running" : u"Stopped", alive ? u"Alive" : u"Terminated");
    // Otherwise the collected lines are dropped, but the totals below still include them.
    if (run && alive) {
        piciPrintf(screen, u"Scan cycle time is: %d seconds\n", cycle);
        for (const auto& line : lines) _piciWrite(screen, line);
    }
    piciPrintf(screen, u"%d volumes, %d registrations\n", volumes, registrations);
    return 0;
}

}  // namespace

// Called by gsdmInitialize inside its TRY block, so a failure here cancels the start.
void _gsdmCommandRegister() { cpCommandRegister(scanStateDump); }
