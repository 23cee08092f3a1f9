// The protection manager's row in the service's start-up table and its
// part of a Holdfast store task's policy block.
#include "service/pm/pm.h"

#include "base/pi/pie.h"
#include "service/im/iminit_rows.h"
#include "service/pm/ms/pmms.h"
#include "service/pm/tp/pmtp.h"

void pmTaskMemoryInitialize(__pmmomTaskMemory* memory) { pmmomTaskMemoryInitialize(memory); }
void pmTaskMemoryDeinitialize(__pmmomTaskMemory* memory) { pmmomTaskMemoryDeinitialize(memory); }

void pmInitialize() {
    pmmomInitialize();
    TRY {
        pmtpInitialize();
        TRY {
            pmmsInit();
        } CATCH {
            pmtpDeinitialize();
            THROW_LAST;
        } END
    } CATCH {
        pmmomDeinitialize();
        THROW_LAST;
    } END
}

// The manager stops before tape protection: its thread must not queue into
// a tape protection that has stopped.
void pmDeinitialize() {
    pmmsDeinit();
    pmmomDeinitialize();
    pmtpDeinitialize();
}
