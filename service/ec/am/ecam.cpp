// Alert management, minimal form. The event source is opened on first use
// so that the host can log a failed start before the row "ecam" has run.
#include "service/ec/am/ecam.h"

#include <mutex>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/eventlog/kreventlog.h"
#include "service/im/im.h"

namespace {

std::mutex sourceMutex;
kr::evl::Source source = nullptr;
__piciScreenHandle screen = nullptr;

void logEntry(uint32_t eventId, const std::u16string& text) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (!source) source = kr::evl::registerSource(imServiceNameGet());
    std::u16string_view strings[] = {text};
    // A lost entry is not worth failing the caller for: the event log is
    // the report of a failure, not part of it.
    if (source) kr::evl::report(source, kr::evl::Error, 0, eventId, strings);
}

}  // namespace

void ecamErrorEventLogAlways(uint32_t code) {
    uint32_t alert = gseaAssociatedAlertGet(code);
    uint32_t shown = alert ? alert : code;
    logEntry(shown, gseaErrorStringGet(shown, nullptr));
}

void ecamErrorEventLog(uint32_t code) {
    uint32_t alert = gseaAssociatedAlertGet(code);
    if (!alert) return;
    gseaAttachNumber(KRgseaKRError, code);
    logEntry(alert, gseaErrorStringGet(alert, nullptr));
}

__piciScreenHandle ecamScreen() { return screen; }

void ecamInitialize() {
    {
        std::lock_guard<std::mutex> lock(sourceMutex);
        if (!source) source = kr::evl::registerSource(imServiceNameGet());
        if (!source) THROW(0x902C2009);
    }
    screen = piciScreenCreate(u"Alert Management");
}

void ecamDeinitialize() {
    if (screen) piciScreenDestroy(screen);
    screen = nullptr;
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (source) kr::evl::deregisterSource(source);
    source = nullptr;
}
