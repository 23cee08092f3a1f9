// The host record's routines in their smallest form, compiled only while
// the host record (imglobal*.cpp) is not in the tree: the row "im", the
// shutdown request and the panic restart.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/pi/piauth.h"
#include "base/pi/pie.h"
#include "base/pi/pisr.h"
#include "service/im/im.h"

void imInitialize() {
    imOSVersionCheck();
    piAuthLogonFailureOK(imStandaloneGet());
}

void imDeinitialize() {}

void imCommandsRegister() {}

void imShutdownRequest(uint32_t) { imStopEventSet(); }

void imPanicRestart() {
    TRY {
        pisrServiceRestart();
        imStopEventSet();
    } CATCH {
    } END
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    _exit(1);
}
