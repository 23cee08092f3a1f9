// Test builds of the service in place of registration control's row:
// krsvc_accepts accepts every registration (its targets need no platform
// pairs), krsvc_noreg (KR_REG_NONE) serves no registration at all.
#include "service/cs/csprocs.h"

#ifndef KR_REG_NONE
namespace {

void acceptRegistration(KRcsHandle, const char16_t*) {}

}  // namespace
#endif

void rcInitialize() {
#ifndef KR_REG_NONE
    csModuleEntries.KRrcPlatformRegister_s = acceptRegistration;
#endif
}

void rcDeinitialize() { csModuleEntries.KRrcPlatformRegister_s = nullptr; }
