// The communications service: start-up and shutdown of the layer, this
// process's identity, and the bookkeeping around every incoming management
// call. The ONC RPC server is tsserver.h, its dispatch tsdispatch.h, the
// client layer tsclient.h, the records and their XDR csrecords.h and
// csxdr.h.
#pragma once

#include <cstdint>

#include "base/krtypes.h"

struct __rpc_svcxprt;

// Error codes of the layer.
enum : uint32_t {
    csErrorProtocol = 0x90200E05,          // a peer broke the file-transfer protocol
    csErrorPortMapper = 0x90200E0B,        // rpcbind or our own ONC RPC server cannot be reached
    csErrorCallFailed = 0x90200E0C,        // a call to a partner failed (ServerName)
    csErrorDisconnected = 0x90200E0D,      // the partner is disconnected or has no transport
    csErrorBatchTooLarge = 0x90200E12,     // a notification batch above what a console receives (Bytes)
    csErrorEngineNotify = 0x90200E14,      // notifications asked of a server-to-server session
    csErrorDecode = 0x90200E15,            // a peer could not decode, or negotiation failed
    csErrorUuid = 0x90200E19,              // no unique identifier could be made
    csErrorShutdown = 0x90200E1A,          // the layer is shutting down
    csErrorShutdownIncoming = 0x90200E1B,  // an incoming call during shutdown
    csErrorTokenOpen = 0x90200E1E,         // the process account cannot be read
    csErrorTokenInfo = 0x90200E1F,
    csErrorAccountLookup = 0x90200E20,
    csErrorNotAuthorized = 0x90200E21,     // a session's credentials were refused
    csErrorNoCredentials = 0x90200E22,     // the console's credentials callback supplied none
    csErrorInvalidSession = 0x90200E23,    // an unknown session or one no longer valid
    csErrorRetries = 0x90200E29,           // a call failed after every retry
    csErrorClientAuth = 0x90200E2B,        // the MS RPC authentication of a console failed
    csErrorNoSession = 0x90200E2E,         // an incoming call names no session
    csErrorThreadStart = 0x90200E2F,       // a session's subordinate thread did not come up
    csErrorNameTooLong = 0x90200E32,       // a name the file-transfer protocol cannot carry (FileName)
};

// Module-table entry points; failures are thrown.
void csInit1();
void csDeInit1();
void csInit2();
void csDeInit2();

// TRUE once the layer has begun to stop; never cleared.
BOOLEAN csShutdownGet();

// This computer's host name (at most 128 characters with the terminator).
void csHostNameGet(char16_t* buffer);
// This computer's IPv4 address, network byte order.
uint32_t csLocalAddressGet();

// The account this process runs under: its user name and, as the domain,
// this machine's short host name. Texts owned by the record.
struct __csLoginCredentials {
    char16_t* loginUserName;
    char16_t* loginDomainName;
};
void csLoginCredentialsGet(__csLoginCredentials* credentials);
void csLoginCredentialsFree(__csLoginCredentials* credentials);

// The frame of every server procedure: counts the call in and out.
void csIncomingRPCEnter();
void csIncomingRPCExit();
// Prints a caught error of a server procedure on the default screen.
void csRPCCatchBlock(uint32_t code);
// Puts the IPv4 address of the transport's caller into the calling
// thread's slot for the handshake (procedure 2000).
void ts_remote_addr_set(__rpc_svcxprt* transport);
// Takes the address that ts_remote_addr_set stored on this thread (0 when
// none) and empties the slot.
uint32_t csRemoteAddrTake();

// Settings of the "Communications" section, as read by csInit1.
struct csSettings {
    uint32_t rpcIdemTimeout;
    uint32_t rpcNonIdemTimeout;
    uint32_t rpcMaxRetries;
    uint32_t MaxPartialFileSendSize;
    char16_t FFXPort[16];
    char16_t AdminPort[16];
    char16_t MSRPCPort[16];
};
const csSettings& csSettingsGet();
