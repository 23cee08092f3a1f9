// Alert management (row "ecam", screen "Alert Management"): alerts raised
// with statuses, delivered by event log, SNMP queue, Net Send program and
// mail as each alert number's routing says, and stored in "Alerts".
//
// An alert code is the code the message catalog ties to a status code;
// its low 14 bits are the alert number that keys its routing in "Config":
// "Alert\<n>\RedirectionFlags" (default 1: bit 0 event log, 1 SNMP, 2 Net
// Send, 3 mail), "Alert\<n>\EmailRecipients", "Alert\<n>\NetSendRecipients"
// (lists of strings each ended by a zero, the list by an empty one).
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "service/cs/csrecords.h"

enum : uint32_t {
    ecamErrorFindHandle = 0x90242108,     // the enumeration handle is not open
    ecamErrorBufferSmall = 0x90242109,    // the record does not fit the buffer
    ecamErrorEventSource = 0x9024210E,    // the event source cannot be registered
    ecamStatusStarted = 0x9024210F,
    ecamStatusStopped = 0x90242110,
    ecamErrorEventWrite = 0x90242111,     // an event-log write failed
    ecamErrorKeysMissing = 0x90242113,    // some alerts to delete were not there
    ecamStatusSnmpFailed = 0x90242121,
    ecamStatusAlertsDeleted = 0x90242126,
    ecamStatusStoppedError = 0x90242147,
    ecamErrorNoRecipients = 0x9024215C,   // no recipient, or one that is no address
    ecamErrorNoSmtpService = 0x90242163,  // "EMail\\SmtpService" is empty
    ecamErrorNoSmtpSender = 0x90242164,   // "EMail\\SmtpSender" is empty or is no address
    ecamErrorSmtpReply = 0x90242165,      // the server answered with another code
    ecamErrorSmtpNoReply = 0x90242166,    // no reply line after 21 receives
    ecamStatusSnmpRegistered = 0x90242167,
    ecamStatusSnmpNoSlot = 0x90242169,
    ecamErrorSnmpMapOpen = 0x9024216A,
    ecamErrorSnmpMapView = 0x9024216B,
    ecamErrorSnmpMutex = 0x9024216C,
    ecamErrorSnmpEventOpen = 0x9024216D,
    ecamErrorSnmpEventSet = 0x9024216E,
    ecamErrorSnmpNoQueue = 0x90242177,
    ecamAlertSnmpFailed = 0xB0A4840B,
    ecamAlertMailFailed = 0xB0A4840C,
    ecamAlertGeneric = 0xB0AC8406,
};

// Routing bits.
enum : uint32_t { ecamRouteEventLog = 1, ecamRouteSnmp = 2, ecamRouteNetSend = 4, ecamRouteMail = 8 };

// Delivers one alert (alert code, error information of its status) by
// every method its routing asks for. Fails when the event-log write fails;
// the other methods are tried first all the same.
void _ecamAlertRaise(uint32_t alert, __gseaInfo* info);
// Stores the alert record of a status (job null: the server's; key 0 for a
// running status).
void _ecamAlertStore(uint32_t code, __gseaInfo* info, const KRecJobDescriptorStruct* job, uint32_t statusKey);

// One stored alert as callers get it: 48 bytes, then the information, in
// `size` bytes (the rest zero).
struct KRecamAlertInfoStruct {
    uint32_t size;  // statusInfo.size + 32
    KRecJobDescriptorStruct jobDesc;
    uint32_t keyID;
    uint32_t Reserved;
    uint32_t statusSize;  // the embedded KRecsmStatusInfo: size, time, alert code, status key, length
    uint32_t syslogTime;
    uint32_t statusID;
    uint32_t statusKey;
    uint32_t easBufferSize;
};
static_assert(sizeof(KRecamAlertInfoStruct) == 48);
inline constexpr uint32_t ecamAlertInfoHead = 48;
typedef KRecamAlertInfoStruct* KRecamAlertInfo;

// The stored alerts, newest first, skipping deleted keys; the record size
// given is the record's `size`.
struct __ecamAlertFindInfoStruct;
typedef __ecamAlertFindInfoStruct* __ecamAlertFindHandle;
__ecamAlertFindHandle ecamAlertFindOpen();
BOOLEAN ecamAlertFindFirst(__ecamAlertFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer);
BOOLEAN ecamAlertFindNext(__ecamAlertFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer);
BOOLEAN ecamAlertFindNextAttach(__ecamAlertFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer);
void ecamAlertFindDetach(__ecamAlertFindHandle handle);
void ecamAlertFindClose(__ecamAlertFindHandle handle);
// Deletes alerts by key; keys that were not there fail with 0x90242113
// after the others are deleted.
void ecamAlertDelete(uint32_t count, const uint32_t* keys);
uint32_t ecamAlertCountGet();
// The lowest stored key (0: none).
uint32_t ecamAlertLowestKeyGet();
// Deletes the alerts older than `days` days (from local midnight).
void ecamJanitor(const KRecJobDescriptorStruct* janitorJob, uint32_t days);

// The routing of one alert number. The lists are new (pimFree) or null;
// flags exactly 1 read nothing more; the SNMP bit is cleared while SNMP
// is not usable here.
void ecamAlertConfigGet(uint32_t alert, uint32_t* flags, uint32_t* mailSize, char16_t** mailList,
                        uint32_t* netSendSize, char16_t** netSendList);
// Flags 0 are stored as 1; an empty (or null) list removes the value.
void ecamAlertConfigSet(uint32_t alert, uint32_t flags, uint32_t mailSize, const char16_t* mailList,
                        uint32_t netSendSize, const char16_t* netSendList);
// The methods usable on this server: 1 + 8, plus 2 with the SNMP agent's
// queue, plus 4 with the Net Send program.
uint32_t ecamAlertRedirectionGet();

// Mail. The settings are two values of "Config", "EMail\\SmtpService"
// (host, or host:port; port 25 without one) and "EMail\\SmtpSender", each
// of at most 64 characters; an empty text removes the value.
constexpr uint32_t ecamSmtpTextChars = 64;
void ecamSmtpConfigSet(const char16_t* sender, const char16_t* service);
// Both outputs hold ecamSmtpTextChars characters with the terminator.
void ecamSmtpConfigGet(char16_t* sender, char16_t* service);
// One SMTP conversation: the text to each recipient of the list (ended by
// a null or an empty string), one message with one "To:" line. An address
// or subject that would break its line (CR, LF, and for an address "<" or
// ">") is refused before connecting.
void ecamMailSend(const char16_t* const* recipients, const char16_t* subject, const char16_t* text);

// Writes the alert associated with `code` to the event log, with the
// thread's error information (KRError = the code) as its text; a code
// without an alert writes nothing (ecamErrorEventLog) or the generic alert
// 0xB0AC8406 (ecamErrorEventLogAlways).
void ecamErrorEventLogAlways(uint32_t code);
void ecamErrorEventLog(uint32_t code);

// What the service host tells alert management at its stop (tests leave
// it empty): a shut-down error (imShutdownErrorGet) or a panic shut-down.
struct ecamHostServices {
    uint32_t (*ShutdownError)() = nullptr;
    BOOLEAN (*PanicShutdown)() = nullptr;
};
void ecamHostServicesSet(const ecamHostServices& services);

// The screen "Alert Management" (null before the module's start).
__piciScreenHandle ecamScreen();

void ecamInitialize();
void ecamDeinitialize();
