// The scheduler's console command.
#include "base/cp/cp.h"
#include "service/js/jssm_internal.h"

namespace {

// Gives console users the address of the scheduler's globals, through a command that
// jssmCommandRegister registers.
CP_COMMAND(cmdGlobalGet, u"jssm\\GlobalGet:VOIDP", u"GlobalGet: Return ptr to jssm Globals (__jssmGlobal)\n",
           u"This command will return the pointer to the __jssmGlobal structure. \n") {
    // Only the address is taken, so no field is read.
    return reinterpret_cast<uintptr_t>(&__jssmGlobal);
}

}  // namespace

void jssmCommandRegister() {
    __cpcdCommandRegister(nullptr, cmdGlobalGet, CommandCallback, nullptr, u"js\\jssmtst", __LINE__);
}
