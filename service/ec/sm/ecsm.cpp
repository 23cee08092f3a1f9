// Status management, minimal form: the server's status and its error
// information, and the alert raised with it.
#include "service/ec/sm/ecsm.h"

#include <array>
#include <cstring>
#include <map>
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
using JobKey = std::array<uint8_t, 16>;
struct JobStatus {
    uint32_t Code;
    __gseaInfo Info;
};
std::map<JobKey, JobStatus> jobStatuses;

JobKey keyOf(const void* job) {
    JobKey key;
    std::memcpy(key.data(), job, key.size());
    return key;
}
__piciScreenHandle screen = nullptr;

}  // namespace

void ecsmStatusSet(const void* job, uint32_t code, BOOLEAN raiseAlert) {
    __gseaInfo* info = gseaThreadEASInfoGet();
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        if (!job) {
            serverStatus = code;
            if (info) serverInfo = *info;
        } else {
            JobStatus& status = jobStatuses[keyOf(job)];
            status.Code = code;
            status.Info = info ? *info : __gseaInfo{};
        }
    }
    if (raiseAlert) {
        gseaAttachNumber(KRgseaKRError, code);
        ecamErrorEventLogAlways(code);
    }
    gseaInfoClear();
}

uint32_t ecsmJobStatusGet(const void* job, __gseaInfo* info) {
    std::lock_guard<std::mutex> lock(statusMutex);
    auto it = jobStatuses.find(keyOf(job));
    if (it == jobStatuses.end()) return 0;
    if (info) *info = it->second.Info;
    return it->second.Code;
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
