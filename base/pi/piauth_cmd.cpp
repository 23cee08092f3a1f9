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

uintptr_t text(const char16_t* declaration) { return reinterpret_cast<uintptr_t>(declaration); }

uintptr_t authorize(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell) {
    switch (operation) {
    case Syntax:
        return text(u"pi\\Authorize:BOOLEAN <User:CHARPZ> <Domain:CHARPZ> <Password:CHARPZ>");
    case HelpShort:
        _piciWrite(screen, u"Authorize: Check if user can use service\n");
        return 0;
    case HelpLong:
        _piciWrite(screen, u"This command will check the credentials and determine\n");
        _piciWrite(screen, u"if the user has the privilege required\n");
        return 0;
    case Execute: {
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
    default:
        return 0;
    }
}

uintptr_t realAuthorization(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle) {
    switch (operation) {
    case Syntax:
        return text(u"pi\\RealAuthorization:VOID");
    case HelpShort:
        _piciWrite(screen, u"RealAuthorization: Enables authorization of users\n");
        return 0;
    case HelpLong:
        _piciWrite(screen, u"This command enables authorization of users\n");
        return 0;
    case Execute:
        piAuthLogonFailureOK(FALSE);
        return 0;
    default:
        return 0;
    }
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
