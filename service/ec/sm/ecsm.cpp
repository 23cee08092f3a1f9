// Status management, minimal form: the server's status and its error
// information, and the alert raised with it.
#include "service/ec/sm/ecsm.h"

#include <mutex>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ec/am/ecam.h"
#include "service/im/imseam.h"

namespace {

std::mutex statusMutex;
uint32_t serverStatus = 0;
__gseaInfo serverInfo{};
__piciScreenHandle screen = nullptr;

}  // namespace

void ecsmStatusSet(const void* job, uint32_t code, BOOLEAN raiseAlert) {
    __gseaInfo* info = gseaThreadEASInfoGet();
    if (!job) {
        std::lock_guard<std::mutex> lock(statusMutex);
        serverStatus = code;
        if (info) serverInfo = *info;
    }
    if (raiseAlert) {
        gseaAttachNumber(KRgseaKRError, code);
        ecamErrorEventLogAlways(code);
    }
    gseaInfoClear();
}

uint32_t ecsmServerStatusGet() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return serverStatus;
}

void ecsmInitialize() {
    screen = piciScreenCreate(u"Status Management");
}

void ecsmDeinitialize() {
    if (screen) piciScreenDestroy(screen);
    screen = nullptr;
}

void ecsmRunningDelete(const void* job, uint32_t code) {
    imSeamCall(kr::toOs(kr::format(u"ecsmRunningDelete %s 0x%x", job ? u"job" : u"system", code)));
}
