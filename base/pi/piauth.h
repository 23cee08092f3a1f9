// Console authorization: may this user use the service's console and
// administration entry points?
//
// A user qualifies by membership of the group named by the setting
// NTGroup of section "Authentication" (read once by piAuthInitialize), or,
// with no group configured, by holding the backup privilege: being root or
// a member of the group "backup". Membership is the user's primary group,
// the groups of the group database that list the user (getgrouplist, so
// directory groups served through NSS count), and the group of the
// caller's token.
//
// Passwords are checked by PAM with the service "krsvc" when a file of
// that name exists in /etc/pam.d or /usr/lib/pam.d, otherwise with the
// stack "other" (on Debian the common-auth and common-account of
// pam_unix). Empty passwords are refused. A refused password costs the
// delay the PAM stack asks for (pam_unix: about two seconds) on the
// calling thread only.
//
// Accounts are local: the domain of a logon must be empty, ".", or this
// machine's host name (or its first label), in any case; any other domain
// is refused as an unknown user. Messages show an account as
// "domain\user"; those printed by piAuthToken use the host name.
//
// Failures throw:
//   0x9000083D  wrong user name or password, unknown domain
//   0x9000083E  the logon failed otherwise (NTError: the PAM result)
//   0x9000083F  the group list of the user cannot be read (NTError)
//   0x90000840  the group "backup" cannot be looked up (NTError)
//   0x90000841  the token's user is unknown, or (no group configured) the
//               user holds no backup privilege
//   0x90000848  the user is not a member of the configured group
//               (UserName: the account name)
#pragma once

#include <cstdint>

#include "base/krtypes.h"

// The identity of a caller as Linux gives it (for a local socket peer:
// SO_PEERCRED).
struct __piAuthTokenStruct {
    uint32_t uid;
    uint32_t gid;
};
typedef __piAuthTokenStruct __piAuthToken;

// Deciphers the 32-byte password block (UTF-16LE, at most 15 characters:
// the 16th unit always ends it) and logs the user on. Throws when the user
// is not authorized. With the bypass set (piAuthLogonFailureOK), any
// credentials are accepted.
void piAuthorize(const char16_t* userName, const char16_t* domainName, const uint8_t* passwordBlock);

// The same; the bypass is honoured only when `bypassAllowed` is TRUE. The
// console server passes FALSE for callers that are not on this machine.
void piAuthorizeEx(const char16_t* userName, const char16_t* domainName, const uint8_t* passwordBlock,
                   BOOLEAN bypassAllowed);

// Checks the token's user for the group or the privilege (never
// bypassed). Throws when the user is not authorized.
void piAuthToken(const __piAuthToken* token);

// The token of the process at the other end of a Unix-domain socket.
// Throws 0x90000841 when the socket has no peer credentials.
void piAuthTokenFromSocket(int socket, __piAuthToken* token);

// TRUE: every logon is accepted unchecked. The first call registers the
// command "pi\Authorize", and "pi\RealAuthorization" when it passes TRUE.
void piAuthLogonFailureOK(BOOLEAN flag);

// Library start-up: reads NTGroup.
void piAuthInitialize();
