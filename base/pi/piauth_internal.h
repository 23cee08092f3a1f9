// Console authorization, inside the library: the password check back end
// and what the commands share with the logon.
#pragma once

#include <string_view>

// Checks a user's password; returns PAM_SUCCESS or another PAM result
// (PAM_AUTH_ERR and PAM_USER_UNKNOWN mean refused credentials). Both
// texts are UTF-8. Runs on any thread.
typedef int (*_piAuthPasswordCheckFn)(const char* user, const char* password);

// Replaces the back end (tests); null restores PAM.
void _piAuthPasswordCheckSet(_piAuthPasswordCheckFn check);

// The PAM back end, and the PAM service it uses ("krsvc" or "other").
int _piAuthPamCheck(const char* user, const char* password);
const char* _piAuthPamServiceGet();

// The logon step with a clear password (piAuthorizeEx and the command
// pi\Authorize). The caller owns the password and wipes it.
void _piAuthLogon(std::u16string_view user, std::u16string_view domain, std::u16string_view password,
                  bool bypassAllowed);

// The bypass flag that piAuthLogonFailureOK sets.
bool _piAuthBypassGet();
