// The synchronization support's module state and its test hooks. They sit
// with the common store code because the play of stream entries and the
// region-descriptor build, which both store types share, raise them too.
#include "service/store/nt/ntssinject.h"

#include <atomic>

#include "base/pi/pie.h"
#include "service/store/nt/ntss.h"

__ntssGlobalsStruct __ntssGlobals{};

bool _ntssErrorArm(uint32_t source, uint32_t error) {
    if (source >= __ntssErrorSrcMax) return false;
    std::atomic_ref<uint32_t>(__ntssGlobals.ErrorToInject).store(error);
    std::atomic_ref<BOOLEAN>(__ntssGlobals.ErrorInjectArray[source]).store(TRUE);
    return true;
}

void _ntssErrorInject(__ntssTestErrorSource source) {
    if (source < __ntssErrorSrcMax && std::atomic_ref<BOOLEAN>(__ntssGlobals.ErrorInjectArray[source]).exchange(FALSE))
        THROW(std::atomic_ref<uint32_t>(__ntssGlobals.ErrorToInject).load());
}
