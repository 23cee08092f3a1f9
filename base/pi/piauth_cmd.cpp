// Console authorization: the bypass and the console commands.
#include <string.h>

#include <atomic>
#include <mutex>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/piauth.h"
#include "base/pi/piauth_internal.h"
#include "base/pi/piwipe.h"

namespace {

std::atomic<bool> bypass{false};

std::mutex registerMutex;
bool registered = false;

constexpr uint32_t kArgumentUnits = 128;  // each argument up to 127 characters

CP_COMMAND(authorize, u"pi\\Authorize:BOOLEAN <User:CHARPZ> <Domain:CHARPZ> <Password:CHARPZ>",
           u"Authorize: Check if user can use service\n", u"This command will check the credentials and determine\n",
           u"if the user has the privilege required\n") {
    char16_t user[kArgumentUnits] = {};
    char16_t domain[kArgumentUnits] = {};
    char16_t password[kArgumentUnits] = {};
    piWiper wipe(password, sizeof password);
    cpArgGetCHARPZ(shell, u"User", user, kArgumentUnits);
    cpArgGetCHARPZ(shell, u"Domain", domain, kArgumentUnits);
    cpArgGetCHARPZ(shell, u"Password", password, kArgumentUnits);
    BOOLEAN authorized = FALSE;
    TRY {
        _piAuthLogon(user, domain, password, true);
        authorized = TRUE;
    } CATCH {
        gseaErrorStringPrint(u"Error thrown", CATCH_CODE, nullptr, screen);
    } END
    return authorized;
}

CP_COMMAND(realAuthorization, u"pi\\RealAuthorization:VOID", u"RealAuthorization: Enables authorization of users\n",
           u"This command enables authorization of users\n") {
    piAuthLogonFailureOK(FALSE);
    return 0;
}

}  // namespace

bool _piAuthBypassGet() { return bypass.load(); }

void piAuthLogonFailureOK(BOOLEAN flag) {
    {
        std::lock_guard lock(registerMutex);
        if (!registered) {
            cpCommandRegister(authorize);
            if (flag) cpCommandRegister(realAuthorization);
            registered = true;
        }
    }
    bypass.store(flag != FALSE);
}
