// Alert management inside: the module state and what its files share.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "platform/eventlog/kreventlog.h"
#include "service/ec/am/ecam.h"

struct __dsdmDatasetObject;
typedef __dsdmDatasetObject* __dsdmDatasetHandle;

// One open enumeration: its own handle on "Alerts" and the key read last.
struct __ecamAlertFindInfoStruct {
    __dsdmDatasetHandle dataset = nullptr;
    uint32_t lastKey = 0;
};

namespace ecam {

struct Global {
    __piciScreenHandle screen = nullptr;
    // The alert mutex: raising, storing, counting, enumerating, deleting.
    // A raise may record a status with an alert of its own, which raises
    // again on the same thread.
    std::recursive_mutex alertMutex;
    std::mutex sourceMutex;
    kr::evl::Source source = nullptr;
    __dsdmDatasetHandle alerts = nullptr;
    uint32_t count = 0;
    uint32_t lowestKey = 0;
    std::mutex findsMutex;
    std::list<std::unique_ptr<__ecamAlertFindInfoStruct>> finds;
    // The delivery state, refreshed before every raise.
    std::atomic<bool> netSendUsable{false};
    std::atomic<bool> snmpUsable{false};
    std::atomic<bool> snmpRegistered{false};
    std::atomic<bool> snmpRegistrationFailed{false};
};
Global& global();

template <class... A>
void print(std::u16string_view format, const A&... args) {
    piciPrintf(global().screen, format, args...);
}
void printError(const char16_t* prefix, uint32_t code);

// One event-log entry of the alert; a null text is built from the code
// and the thread's error information.
void eventLogWrite(uint32_t alert, const std::u16string* text);

// "Alert\<n>\<name>" of "Config".
std::u16string routeValue(uint32_t alert, const char16_t* name);
uint32_t routeFlags(uint32_t alert);
// A recipient list of "Config" (empty when none).
std::vector<std::u16string> routeList(uint32_t alert, const char16_t* name);

// The delivery state: refreshed before every raise.
void deliveryServicesCheck();
// The SNMP agent "runs" while its queue exists; it reads its registration
// (a value of the SNMP extension agents' key) at its own start.
bool snmpAgentRuns();
void snmpRegistrationFind();  // at start-up
void snmpRegister();
// The delivery methods; each may throw.
void snmpAlertQueue(uint32_t alert);
std::string netSendProgram();
void netSend(uint32_t alert, const std::u16string& text);
void alertMail(uint32_t alert, const std::u16string& text);

// Recounts the alerts and the lowest key.
void alertCount();

}  // namespace ecam
