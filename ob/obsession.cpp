// Session open and close for the server objects, and the list of
// sessions being opened that the credentials step reads.
#include "ob/obsession.h"

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>

#include "base/pi/pie.h"
#include "ob/oblocal.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csnotify.h"
#include "service/cs/csopen.h"

namespace {

// Opens, detaches and closes sessions for server objects and turns the session layer's exceptions
// into returned codes. An open enters its name and its opener in a shared list, and the
// credentials callback searches that list to reach the opener. When the credentials are refused,
// the opener is asked again and the open repeated until it succeeds, fails otherwise or the opener
// gives up. Once open, the session carries the opener's pointer, through which its end and its
// notifications come back.
struct __obServerNameEntryStruct {
    std::u16string ServerName;  // at most 255 characters
    ObSessionClient* pServer;
    uint32_t Reserved;
};

// Guards the list only for the moment of a lookup or change; it is not held while an opener is
// called.
std::mutex listMutex;
std::list<__obServerNameEntryStruct> obServerNameList;

void obSessionGone(void* server) { static_cast<ObSessionClient*>(server)->SessionLost(); }

void obSessionNotify(void* server, uint32_t length, const void* batch) {
    static_cast<ObSessionClient*>(server)->Notify(length, batch);
}

// The reason passed on when the error information holds no KRgseaKRError field.
constexpr uint32_t kDefaultRefusal = 0x9000083D;

std::atomic<obSessionOpenSeam> openSeam{nullptr};

}  // namespace

void obSessionListInit() {
    std::lock_guard lock(listMutex);
    obServerNameList.clear();
}

// No open may be in progress here: obSessionOpen keeps an iterator to its entry and erases it at
// the end, and clearing the list would invalidate that iterator.
void obSessionListDeinit() {
    std::lock_guard lock(listMutex);
    obServerNameList.clear();
}

uint32_t obSessionListCount() {
    std::lock_guard lock(listMutex);
    return static_cast<uint32_t>(obServerNameList.size());
}

BOOLEAN csCredentialsCallback(const char16_t* name, char16_t* user, char16_t* domain, uint8_t* password) {
    ObSessionClient* server = nullptr;
    {
        std::lock_guard lock(listMutex);
        for (const auto& e : obServerNameList)
            if (e.ServerName == name) {
                server = e.pServer;
                break;
            }
    }
    if (server == nullptr) {
        kr::debugOutput("csCredentialsCallback server name not found\n");
        return FALSE;
    }
    // Called after the lock is released, so an opener that takes long to answer does not hold up
    // other opens.
    return server->GetCredentialsForCS(user, domain, password) ? TRUE : FALSE;
}

uint32_t obSessionOpen(ObSessionClient* pServer, std::u16string_view serverName, uint32_t address,
                       KRcsHandle* session, __gseaInfo* pEASInfo) {
    std::u16string name;
    // With a non-zero address serverName is not used: the address text becomes both the name
    // opened and the list key.
    if (address == 0) {
        name = serverName.substr(0, 511);
    } else {
        uint32_t code = 0;
        TRY {
            char16_t text[512] = {};
            uint32_t size = 512;
            csAddrToString(address, text, &size);
            name = text;
        } CATCH {
            code = CATCH_CODE;
            obEASInfoTake(pEASInfo);
        } END
        if (code) return code;
    }
    // A std::list iterator stays valid while other threads add or erase their own entries, so it
    // can be kept across the whole open.
    std::list<__obServerNameEntryStruct>::iterator entry;
    {
        std::lock_guard lock(listMutex);
        entry = obServerNameList.insert(obServerNameList.end(), {name.substr(0, 255), pServer, 0});
    }
    uint32_t result = 0;
    // One round per attempt. If the first is refused and ServerAuthError returns 1, a second runs;
    // if that succeeds, code and result are 0. Had it returned 0, result would be
    // csErrorNotAuthorized.
    for (bool again = true; again;) {
        again = false;
        uint32_t code = 0;
        uint32_t refusal = 0;
        std::u16string prompt;
        TRY {
            const obSessionOpenSeam seam = openSeam.load();
            *session = seam ? seam(name.c_str()) : csHandleOpen(name.c_str());
            if (!csHandleMemorySet(*session, __csCallerMemoryID_ob, obSessionGone, pServer)) {
                kr::debugOutput("OB: csHandleMemorySet returned FALSE right after csHandleOpen!\n");
                THROW(csErrorDisconnected);
            }
            csAdminNotifySet(*session, pServer, obSessionNotify);
        } CATCH {
            code = CATCH_CODE;
            if (code == csErrorNotAuthorized) {
                refusal = kDefaultRefusal;
                if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaKRError)) std::memcpy(&refusal, v, 4);
                // A failure while making the text leaves the prompt empty and the refusal still
                // reaches the opener.
                TRY {
                    __gseaInfo copy = *gseaThreadEASInfoGet();
                    prompt = gseaErrorStringGet(refusal, &copy);
                } CATCH {
                } END
            }
            obEASInfoTake(pEASInfo);
        } END
        if (code == csErrorNotAuthorized) {
            // The entry is still listed here, so the next attempt's credentials step finds the
            // same opener.
            if (pServer->ServerAuthError(refusal, prompt) != 0)
                again = true;
            else
                result = code;
        } else {
            result = code;
        }
    }
    {
        std::lock_guard lock(listMutex);
        obServerNameList.erase(entry);
    }
    return result;
}

void obSessionForget(KRcsHandle session) {
    TRY {
        csAdminNotifySet(session, nullptr, nullptr);
        csHandleMemoryUnset(session, __csCallerMemoryID_ob);
    } CATCH {
    } END
}

void obSessionOpenSeamSet(obSessionOpenSeam seam) { openSeam.store(seam); }

void obSessionClose(KRcsHandle session, BOOLEAN rude) { csHandleClose(session, rude); }

uint32_t obProtocolVersionGet(KRcsHandle session, uint32_t protocol, uint32_t* version, __gseaInfo* pEASInfo) {
    uint32_t code = 0;
    TRY {
        *version = csHandleProtocolVersionGet(session, protocol);
    } CATCH {
        code = CATCH_CODE;
        obEASInfoTake(pEASInfo);
    } END
    return code;
}

// The text is assigned only after the conversion succeeds, so on an error the caller's string
// keeps its old value.
uint32_t obPartnerAddressGet(KRcsHandle session, std::u16string& text, __gseaInfo* pEASInfo) {
    uint32_t code = 0;
    TRY {
        char16_t buffer[512] = {};
        uint32_t size = 512;
        csAddrToString(csHandlePartnerAddrGet(session), buffer, &size);
        text = buffer;
    } CATCH {
        code = CATCH_CODE;
        obEASInfoTake(pEASInfo);
    } END
    return code;
}
