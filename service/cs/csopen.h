// Opening sessions (the opener's side of the handshake) and what the
// recipient shares with it: names and addresses, and the credentials of a
// session.
#pragma once

#include <cstdint>

#include "service/cs/cssession.h"

// Opens a session to the named partner (at most 127 characters), with one
// reference for the caller: an engine session in the service, a UI session
// in the console build. Throws the connection or handshake error.
KRcsHandle csHandleOpen(const char16_t* partnerName);

// The console build (the client object library): the layer opens UI
// sessions with the offer given (the console's, csConsoleOffer, unless a
// test asks otherwise) and has no listeners of its own; the program calls
// this before its first open. The callback is the console's
// csCredentialsCallback: asked for the administrator's user name (at most
// csCredentialsUserUnits units with the terminator), domain (at most
// csCredentialsDomainUnits) and 32-byte enciphered password when the
// partner did not authorize the console's user over the MS RPC interface;
// FALSE (or no callback) fails the open with 0x90200E22.
constexpr uint32_t csCredentialsUserUnits = 257;   // 514 bytes
constexpr uint32_t csCredentialsDomainUnits = 16;  // 32 bytes
typedef BOOLEAN (*csCredentialsCallbackFn)(const char16_t* partnerName, char16_t* userName, char16_t* domainName,
                                          uint8_t* password);
void csConsoleBuildSet(csCredentialsCallbackFn callback, const KRcsProtocolInfoStruct* offer = nullptr,
                       uint32_t count = 0);
// TRUE in the console build.
BOOLEAN csConsoleBuildGet();

// The IPv4 address of a name: a dotted address as it stands, else the
// name's first address, else its short form's (before the first dot);
// 0x90200E25 with ServerName when none resolves. An empty name gives 0.
uint32_t __csAddressGet(const char16_t* name);
void csAddrToString(uint32_t address, char16_t* out, uint32_t* length);

// The credentials of a session: this process's account names; the texts
// are owned by the record.
void __csCredentialsFill(const char16_t* partnerName, KRcsCredentialsStruct* out);
void __csCredentialsCopy(KRcsCredentialsStruct* out, const KRcsCredentialsStruct* in);
void __csCredentialsFree(KRcsCredentialsStruct* credentials);

// The recipient's half (csrecip.cpp): the module entries of procedures
// 2000, 2002 and 2029, registered by the service's start of the layer.
void csSessionEntriesRegister();
