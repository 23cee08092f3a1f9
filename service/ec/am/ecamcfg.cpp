// Alert management: the routing of each alert number in "Config" and the
// check of which delivery methods this server has.
#include <cstring>
#include <unistd.h>

#include <filesystem>

#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "service/ec/am/ecam_internal.h"
#include "service/ws/wsconfig.h"

using namespace ecam;

namespace {

constexpr char16_t kFlags[] = u"RedirectionFlags";
// ecamsend.cpp passes this name and the next to routeList as literals of its own, so a change here
// must be made there too.
constexpr char16_t kMail[] = u"EmailRecipients";
constexpr char16_t kNetSend[] = u"NetSendRecipients";

// A list value in new memory (null when none) and its size in bytes.
char16_t* listGet(uint32_t alert, const char16_t* name, uint32_t* size) {
    void* out = nullptr;
    uint32_t bytes = 0;
    wsConfigValueGetAlloc(routeValue(alert, name).c_str(), &out, &bytes);
    *size = out ? bytes : 0;
    // The caller owns the memory and gives it back with pimFree, as routeList does.
    return static_cast<char16_t*>(out);
}

void listSet(uint32_t alert, const char16_t* name, const char16_t* list) {
    // A null list is written as an empty one, so an earlier list does not stay in force.
    static const char16_t empty[2] = {};
    wsConfigValueSet(routeValue(alert, name).c_str(), TypeMultiString, list ? list : empty);
}

}  // namespace

namespace ecam {

std::u16string routeValue(uint32_t alert, const char16_t* name) {
    // The low 14 bits pick the settings: 0x90A4840D gives 0x040D, so its flags are in
    // "Alert\1037\RedirectionFlags". Alerts that differ only in the higher bits share one routing.
    return kr::format(u"Alert\\%d\\%s", alert & 0x3FFF, name);
}

uint32_t routeFlags(uint32_t alert) {
    uint32_t flags = 0, size = sizeof flags;
    const uint32_t def = ecamRouteEventLog;
    // The event log is handed over as the default for an alert without stored flags.
    wsConfigValueGet(routeValue(alert, kFlags).c_str(), &flags, &size, &def, sizeof def);
    return flags;
}

std::vector<std::u16string> routeList(uint32_t alert, const char16_t* name) {
    std::vector<std::u16string> out;
    uint32_t size = 0;
    char16_t* list = listGet(alert, name, &size);
    if (!list) return out;
    // The memory ends in zeros that `size` does not count.
    for (const char16_t* p = list; *p && p < list + size / 2; p += std::char_traits<char16_t>::length(p) + 1)
        out.emplace_back(p);
    // The strings in `out` are copies, so the list can go.
    pimFree(list);
    return out;
}

// The Net Send program of "Alert Management" (empty: none).
std::string netSendProgram() {
    char16_t text[520] = {};
    piiProfileStringGet(u"Alert Management", u"NetSendProgram", u"", text, 520);
    if (!text[0]) return {};
    std::string path;
    // A name that cannot be converted counts as no program at all.
    TRY {
        path = kr::fs::toOs(text);
    } CATCH {
        path.clear();
    } END
    return path;
}

void deliveryServicesCheck() {
    Global& g = global();
    const std::string program = netSendProgram();
    // A directory can pass the X_OK test as well, hence the second look for a regular file.
    g.netSendUsable = !program.empty() && access(program.c_str(), X_OK) == 0 &&
                      std::filesystem::is_regular_file(program);
    // After a failed registration snmpRegister has cleared snmpUsable, and it stays so while this
    // flag is set.
    if (g.snmpRegistrationFailed) return;
    g.snmpUsable = snmpAgentRuns();
    if (!g.snmpUsable || g.snmpRegistered) return;
    snmpRegister();
}

}  // namespace ecam

void ecamAlertConfigGet(uint32_t alert, uint32_t* flags, uint32_t* mailSize, char16_t** mailList,
                        uint32_t* netSendSize, char16_t** netSendList) {
    *flags = *mailSize = *netSendSize = 0;
    *mailList = *netSendList = nullptr;
    *flags = routeFlags(alert);
    if (*flags == ecamRouteEventLog) return;
    // Only the caller's copy loses the bit; the stored flags keep it for when the agent runs.
    if (!global().snmpUsable) *flags &= ~ecamRouteSnmp;
    // A list is fetched only if its route is on, otherwise it stays null with size 0. The caller
    // frees what it gets.
    if (*flags & ecamRouteMail) *mailList = listGet(alert, kMail, mailSize);
    if (*flags & ecamRouteNetSend) *netSendList = listGet(alert, kNetSend, netSendSize);
}

// The two sizes are ignored: each list must carry its own end.
void ecamAlertConfigSet(uint32_t alert, uint32_t flags, uint32_t, const char16_t* mailList, uint32_t,
                        const char16_t* netSendList) {
    // Zero flags would route the alert nowhere, so the event log stands in.
    if (flags == 0) flags = ecamRouteEventLog;
    wsConfigValueSet(routeValue(alert, kFlags).c_str(), TypeDWord, &flags);
    listSet(alert, kMail, mailList);
    listSet(alert, kNetSend, netSendList);
}
