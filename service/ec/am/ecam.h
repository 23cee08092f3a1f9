// Alert management, minimal form: the event-log entries of alerts that the
// host and the record database write before the full module exists.
#pragma once

#include <cstdint>

#include "base/pi/pici.h"

// Writes the alert associated with `code` (or the code itself when it has
// none) to the event log, with the thread's error information as its text.
void ecamErrorEventLogAlways(uint32_t code);
// Like ecamErrorEventLogAlways, but only for a code that has an alert; the
// code is attached to the thread's error information first.
void ecamErrorEventLog(uint32_t code);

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
enum : uint32_t {
    ecamErrorNoRecipients = 0x9024215C,   // no recipient, or one that is no address
    ecamErrorNoSmtpService = 0x90242163,  // "EMail\\SmtpService" is empty
    ecamErrorNoSmtpSender = 0x90242164,   // "EMail\\SmtpSender" is empty or is no address
    ecamErrorSmtpReply = 0x90242165,      // the server answered with another code
    ecamErrorSmtpNoReply = 0x90242166,    // no reply line after 21 receives
};

// The screen "Alert Management" (null before the module's start).
__piciScreenHandle ecamScreen();

void ecamInitialize();
void ecamDeinitialize();

// The number of stored alerts. Not built yet: a seam (ecam_seam.cpp)
// answering 0 unless a test set a value.
uint32_t ecamAlertCountGet();
