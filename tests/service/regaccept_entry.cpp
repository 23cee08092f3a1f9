// A test build of the service whose registration procedure accepts every
// caller, in place of the policies module that serves it in the product.
#include "service/cs/csprocs.h"

namespace {

void acceptRegistration(KRcsHandle, const char16_t*) {}

const bool installed = [] {
    csModuleEntries.KRrcPlatformRegister_s = acceptRegistration;
    return true;
}();

}  // namespace
