/*
 * Swaps the library's session opener for one that runs a stored callback and throws 0x90200E0C.
 */
#include "workbench/wbapp_test_seam.h"

#include "base/pi/pie.h"
#include "ob/obsession.h"

namespace {

void (*held)() = nullptr;

KRcsHandle heldOpen(const char16_t*) {
    if (held) held();
    THROW(0x90200E0C);
}

}  // namespace

void WbTestHoldSessionOpens(void (*during)()) {
    held = during;
    obSessionOpenSeamSet(during ? heldOpen : nullptr);
}
