// Alert management: the event log, the raise by the alert's routing, the
// start and stop of the module. The event source is also opened on first
// use, so that the host can log a failed start before the row "ecam" ran.
#include "service/ec/am/ecam.h"

#include <cerrno>

#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/am/ecam_internal.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/im.h"
#include "service/im/imver.h"

using namespace ecam;

namespace {

// Starts with empty hooks, because a namespace-level object is zeroed first; ecamDeinitialize
// therefore tests ShutdownError and PanicShutdown before it calls them.
ecamHostServices host;

// Severity sits in bits 28 to 30 and bit 31 is masked off: 0xA0001234 shifted gives 0xA, and 0xA &
// 7 is 2, a warning. Kinds 0 and 1 are information, 3 to 7 errors.
uint16_t eventType(uint32_t alert) {
    const uint32_t kind = alert >> 28 & 7;
    if (kind <= 1) return kr::evl::Information;
    return kind == 2 ? kr::evl::Warning : kr::evl::Error;
}

// Keeps the low 14 bits and puts the severity in the top two: 0x20005003 becomes 0x80001003.
// Alerts of one severity that differ only in bits 14 to 27 share an event id.
uint32_t eventId(uint32_t alert) {
    const uint16_t type = eventType(alert);
    const uint32_t high = type == kr::evl::Information ? 0x40000000u : type == kr::evl::Warning ? 0x80000000u : 0xC0000000u;
    return (alert & 0x3FFF) | high;
}

// The caller must hold sourceMutex, since the test and the assignment of g.source take no lock
// here. Once a source is open, further calls do nothing.
void sourceRegister() {
    Global& g = global();
    if (g.source) return;
    g.source = kr::evl::registerSource(imServiceNameGet());
    if (!g.source) {
        gseaAttachNumber(KRgseaNTError, errno);
        THROW(ecamErrorEventSource);
    }
}

// The routing's methods after the event log; none stops the others.
void methodsDeliver(uint32_t alert, uint32_t flags, const std::u16string& text) {
    Global& g = global();
    if (flags & ecamRouteSnmp) {
        // A failure is written straight to the event log, not raised as a new alert, so a broken
        // method cannot start another round of deliveries. The inner TRY drops a failure of that
        // write, and the status is still set.
        TRY {
            if (g.snmpUsable) snmpAlertQueue(alert);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            gseaAttachNumber(KRgseaKRError, code);
            TRY {
                eventLogWrite(ecamAlertSnmpFailed, nullptr);
            } CATCH {
            } END
            ecsmStatusSet(nullptr, ecamStatusSnmpFailed, FALSE);
        } END
    }
    // Unlike the other two methods, a failed net send leaves no log entry and no status.
    if (flags & ecamRouteNetSend) {
        TRY {
            if (g.netSendUsable) netSend(alert, text);
        } CATCH {
        } END
    }
    // Mail has no usable flag to test here, which matches ecamAlertRedirectionGet: it reports mail
    // unconditionally.
    if (flags & ecamRouteMail) {
        TRY {
            alertMail(alert, text);
        } CATCH {
            const uint32_t code = CATCH_CODE;
            gseaAttachNumber(KRgseaKRError, code);
            TRY {
                eventLogWrite(ecamAlertMailFailed, nullptr);
            } CATCH {
            } END
            ecsmStatusSet(nullptr, ecamAlertMailFailed, FALSE);
        } END
    }
}

}  // namespace

namespace ecam {

// Built on the first call, so the event log can be used before ecamInitialize has run.
Global& global() {
    static Global g;
    return g;
}

void printError(const char16_t* prefix, uint32_t code) { gseaErrorStringPrint(prefix, code, nullptr, global().screen); }

// A null text means the message is built from the alert itself, so callers attach their numbers
// and texts first.
void eventLogWrite(uint32_t alert, const std::u16string* text) {
    const std::u16string built = text ? *text : gseaErrorStringGet(alert, nullptr);
    Global& g = global();
    std::lock_guard lock(g.sourceMutex);
    sourceRegister();
    std::u16string_view strings[] = {built};
    // Cleared so that the ENOSPC test below cannot see a value left by an earlier call.
    errno = 0;
    if (kr::evl::report(g.source, eventType(alert), 0, eventId(alert), strings)) return;
    // A full log counts as success: the caller gets no error and _ecamAlertRaise does not fail.
    if (errno == ENOSPC) {
        print(u"Application Event Log File Full (continuing)\n");
        return;
    }
    print(u"Error writing to application event log\n");
    gseaAttachNumber(KRgseaNTError, errno);
    THROW(ecamErrorEventWrite);
}

}  // namespace ecam

void ecamHostServicesSet(const ecamHostServices& services) { host = services; }

// alertMutex is held through the whole delivery, so alerts go out one at a time. It is taken
// before sourceMutex, which eventLogWrite locks inside; keep that order.
void _ecamAlertRaise(uint32_t alert, __gseaInfo* info) {
    Global& g = global();
    std::lock_guard lock(g.alertMutex);
    const std::u16string text = gseaErrorStringGet(alert, info);
    deliveryServicesCheck();
    const uint32_t flags = routeFlags(alert);
    uint32_t failed = 0;
    if (flags & ecamRouteEventLog) {
        TRY {
            eventLogWrite(alert, &text);
        } CATCH {
            failed = CATCH_CODE;
            printError(u"_ecamAlertRaise failed ", failed);
        } END
    }
    // Mended: a failed event-log entry does not keep the alert from the
    // other methods; the raise still fails with it.
    methodsDeliver(alert, flags, text);
    if (failed) THROW(failed);
}

uint32_t ecamAlertRedirectionGet() {
    deliveryServicesCheck();
    const Global& g = global();
    uint32_t mask = ecamRouteEventLog | ecamRouteMail;
    if (g.snmpUsable) mask |= ecamRouteSnmp;
    if (g.netSendUsable) mask |= ecamRouteNetSend;
    return mask;
}

void ecamErrorEventLog(uint32_t code) {
    const uint32_t alert = gseaAssociatedAlertGet(code);
    if (!alert) return;
    gseaAttachNumber(KRgseaKRError, code);
    eventLogWrite(alert, nullptr);
}

// Unlike ecamErrorEventLog, which ignores a code without an associated alert, this logs such a
// code under ecamAlertGeneric.
void ecamErrorEventLogAlways(uint32_t code) {
    const uint32_t alert = gseaAssociatedAlertGet(code);
    gseaAttachNumber(KRgseaKRError, code);
    eventLogWrite(alert ? alert : ecamAlertGeneric, nullptr);
}

__piciScreenHandle ecamScreen() { return global().screen; }

void ecamInitialize() {
    Global& g = global();
    g.screen = piciScreenCreate(u"Alert Management");
    print(u"Alert Management Initializing...\n");
    {
        std::lock_guard lock(g.sourceMutex);
        sourceRegister();
    }
    g.alerts = ecsmAlertDatasetGet();
    alertCount();
    snmpRegistrationFind();
    // Zeroed so that both hold terminated strings for the attachments below even if a lookup
    // throws.
    char16_t path[wsModuleFileNameChars + 1] = {}, version[wsModuleVersionChars + 1] = {};
    TRY {
        wsModuleFileNameGet(nullptr, path);
        wsModuleVersionGet(nullptr, version);
    } CATCH {
    } END
    gseaAttachText(KRgseaPathName, path);
    gseaAttachText(KRgseaVersionString, version);
    ecsmStatusSet(nullptr, ecamStatusStarted, TRUE);
}

// Reports the stop status first, while the screen and event source still exist. A failure there is
// dropped so that the cleanup goes on.
void ecamDeinitialize() {
    Global& g = global();
    TRY {
        const uint32_t error = host.ShutdownError ? host.ShutdownError() : 0;
        const bool panic = host.PanicShutdown && host.PanicShutdown();
        if (error) gseaAttachNumber(KRgseaKRError, error);
        ecsmStatusSet(nullptr, error || panic ? ecamStatusStoppedError : ecamStatusStopped, TRUE);
    } CATCH {
    } END
    print(u"Alert Management De-Initializing...\n");
    {
        std::lock_guard lock(g.findsMutex);
        // Enumerations left open hold handles of their own.
        for (const auto& f : g.finds) {
            // Guarded per entry, so one failed close does not keep the remaining datasets open.
            TRY {
                if (f->dataset) dsdmDatasetClose(f->dataset);
            } CATCH {
            } END
        }
        g.finds.clear();
    }
    g.alerts = nullptr;
    {
        std::lock_guard lock(g.sourceMutex);
        if (g.source) kr::evl::deregisterSource(g.source);
        // Cleared so that a later eventLogWrite registers a new source instead of using the closed
        // one.
        g.source = nullptr;
    }
    if (g.screen) piciScreenDestroy(g.screen);
    g.screen = nullptr;
}
