// The one call every client stub makes.
#include "platform/text/krfmt.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csprocs_items.h"

// Forwards one remote call to tsCall and hands its status back unchanged. A null transport is
// logged and returns tsStatusFailed before any call is made; a non-zero status is logged under the
// name with _V2 appended.
int csStubCall(const char16_t* name, uint32_t procedure, tsTransport transport, tsxdrproc_t argsRoutine, void* args,
               tsxdrproc_t resultRoutine, void* result) {
    if (transport == 0) {
        csRPCErrorPrint(kr::format(u"%s:Client Handle=(nil)!", name).c_str());
        return tsStatusFailed;
    }
    const int status = tsCall(transport, procedure, argsRoutine, args, resultRoutine, result);
    if (status != 0) csRPCErrorPrint(kr::format(u"%s_V2", name).c_str());
    return status;
}
