// Sessions of the library's server objects: open and close through the
// console build of the session layer, the list of sessions being opened
// that the layer's credentials step reads (csCredentialsCallback), and the
// session's callbacks.
#pragma once

#include <cstdint>
#include <string>

#include "base/gs/gsea.h"
#include "base/krtypes.h"
#include "service/cs/cssession.h"

// What a session's opener answers: the server object (CObServer).
class ObSessionClient {
public:
    virtual ~ObSessionClient() = default;
    // The credentials for the session being opened; false: none.
    virtual bool GetCredentialsForCS(char16_t* user, char16_t* domain, uint8_t* password) = 0;
    // The server refused the credentials (`code`, the reason's text):
    // asks for new ones; 1 when there are, 0 to give up.
    virtual int ServerAuthError(uint32_t code, const std::u16string& prompt) = 0;
    // The session ended.
    virtual void SessionLost() = 0;
    // A batch of notification events arrived.
    virtual void Notify(uint32_t length, const void* batch) = 0;
};

void obSessionListInit();
void obSessionListDeinit();

// The session layer's credentials step: finds the opener by the exact name
// the session is opened with.
BOOLEAN csCredentialsCallback(const char16_t* name, char16_t* user, char16_t* domain, uint8_t* password);

// Opens a session to `name`, or to `address` (IPv4, network order) when it
// is not 0; 0 or the error code with its information in pEASInfo. A
// refusal of the credentials asks the opener again as long as it answers
// 1; then 0x90200E21.
uint32_t obSessionOpen(ObSessionClient* pServer, std::u16string_view name, uint32_t address, KRcsHandle* session,
                       __gseaInfo* pEASInfo);
// Detaches the opener from the session (its end and its notifications no
// longer reach it), before the opener goes away. Never throws.
void obSessionForget(KRcsHandle session);
// Ends the session on the server (rude 0) or only here (rude 1). Throws.
void obSessionClose(KRcsHandle session, BOOLEAN rude);
// The version of a protocol agreed for the session.
uint32_t obProtocolVersionGet(KRcsHandle session, uint32_t protocol, uint32_t* version, __gseaInfo* pEASInfo);
// The session's partner address as dotted text.
uint32_t obPartnerAddressGet(KRcsHandle session, std::u16string& text, __gseaInfo* pEASInfo);

// A stand-in for the session layer's open, for tests of refusals in a
// row that a real server does not give at will: it may throw, or call the
// real open. Null (the default): the layer opens.
typedef KRcsHandle (*obSessionOpenSeam)(const char16_t* name);
void obSessionOpenSeamSet(obSessionOpenSeam seam);

// Entries of the list now (for tests: one per open in progress).
uint32_t obSessionListCount();
