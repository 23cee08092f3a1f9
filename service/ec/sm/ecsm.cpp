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
#include "service/ec/jc/ecjc.h"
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
// Every code set, by job (the server's under the all-zero key).
std::map<JobKey, std::map<uint32_t, uint32_t>> counts;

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
        ++counts[job ? keyOf(job) : JobKey{}][code];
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

void ecsmStatusSetNoLookup(ecjcActiveJobDescriptorStruct* record, uint32_t code, BOOLEAN raiseAlert) {
    ecsmStatusSet(record ? &record->jobHistDescriptor.jobDesc : nullptr, code, raiseAlert);
}

void ecsmMainTypeSet(ecjcActiveJobDescriptorStruct*, uint32_t code) {
    imSeamCall(kr::toOs(kr::format(u"ecsmMainTypeSet 0x%x", code)));
}

void ecsmJobStopNotify(ecjcActiveJobDescriptorStruct* record) {
    const KRecJobDescriptorStruct& id = record->jobHistDescriptor.jobDesc;
    imSeamCall(kr::toOs(kr::format(u"ecsmJobStopNotify %x-%s", id.jobID, id.jobRole ? u"Src" : u"Dest")));
}

uint32_t ecsmStatusCountGet(const void* job, uint32_t code) {
    std::lock_guard<std::mutex> lock(statusMutex);
    auto it = counts.find(job ? keyOf(job) : JobKey{});
    if (it == counts.end()) return 0;
    auto c = it->second.find(code);
    return c == it->second.end() ? 0 : c->second;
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
