// The vm\ console commands.
#include "base/cp/cp.h"
#include "service/vm/vm.h"
#include "service/vm/vmop.h"

namespace {

CP_COMMAND(cmdVolumeMapDump, u"vm\\VolumeMapDump", u"VolumeMapDump: displays the contents of the VolumeMap dataset\n") {
    vmopVolumeMapDump(screen);
    return 0;
}

}  // namespace

void vmCommandRegister() { cpCommandRegister(cmdVolumeMapDump); }
