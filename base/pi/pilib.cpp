// Every family of the library is started in one fixed order: memory
// first, then the type dictionary, the mutex registry, the error model and
// threads, then everything that may throw.
#include "base/pi/pilib.h"

#include <cstdio>

#include "base/cp/cpsh.h"
#include "base/cp/tsxr_gen.h"
#include "base/gs/gsdm.h"
#include "base/gs/gsea.h"
#include "base/gs/gsecipher.h"
#include "base/gs/gsfr.h"
#include "base/gs/gswm.h"
#include "base/pi/piauth.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "base/tc/tc.h"
#include "platform/text/krfmt.h"

// Runs in two phases. The steps before TRY have no handler here, so a throw from them leaves the
// function; a throw from a guarded step skips those after it, logs the code and gives FALSE, with
// what has already started left running.
BOOLEAN LIBBaseInit() {
    kr::debugOutput("KRBASE.DLL: Initializing\n");
    // Counters come up before pimInitialize because the multi-thread heap fetches its counter
    // pointers while starting, and only if the counter block is mapped by then. This read can come
    // first: the allocator table in pim.cpp starts out on the C library's heap.
    if (piiProfileIntGet(u"PerfMon", u"EnableCounters", 0) != 0) {
        if (uint32_t error = prfStartup(); error != 0) {
            std::fputs(kr::format8("Perf counter initialization failed. Error = %d\n", error).c_str(), stdout);
            std::fflush(stdout);
            return FALSE;
        }
    }

    pimInitialize();
    tsxrGeneratedInstall();
    pismMutexInitialize();
    gseaInitialize();
    pieInitialize();
    pitInitialize();
    cpInitPartial();
    gsePasswordCipherInit();

    BOOLEAN result = TRUE;
    TRY {
        gseaErrorTextLoad();
        pidtInitialize();
        piscInitialize();
        piciInitialize();
        gswmInit();
        pismLockInitialize();
        gseaCommandRegister();
        cpInitFull();
        piAuthInitialize();
        gsdmInitialize();
        gsfrInitialize();
        pismMutexCommandRegister();
        pitCommandRegister();
        tcInitialize();
    } CATCH {
        kr::debugOutput(kr::format8("KRBASE.DLL: Error %x during initialization\n", CATCH_CODE));
        result = FALSE;
    } END
    return result;
}

// Mostly the start order backwards. A throw skips the rest of the guarded steps, yet the calls
// after END still run.
void LIBBaseDeinit() {
    kr::debugOutput("KRBASE.DLL: Deinitializing\n");
    TRY {
        tcDeinitialize();
        gsdmDeinitialize();
        gsfrDeinitialize();
        cpDeinitFull();
        pismLockDeinitialize();
        gswmDeinit();
        piciDeinitialize();
        piscDeinitialize();
        pidtDeinitialize();
        gseaErrorTextFree();
    } CATCH {
        kr::debugOutput(kr::format8("KRBASE.DLL: Error %x during deinitialization\n", CATCH_CODE));
    } END
    gsePasswordCipherDeinit();
    cpDeinitPartial();
    pitDeinitialize();
    gseaDeinitialize();
    pismMutexDeinitialize();
    tsxrReset();
    pimDeinitialize();
    // Comes last because the heap counts through pointers into the counter block; it is called
    // even when EnableCounters was 0.
    prfShutdown();
}
