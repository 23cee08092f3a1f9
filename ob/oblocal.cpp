// The local call jackets: the base library's throws become codes.
#include "ob/oblocal.h"

#include <cstring>

#include "base/gs/gsecipher.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "base/pi/piwipe.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sfsp.h"

// Turns throws from base-library, rule-set and store-path calls into return codes. Nearly every
// function hands its work as a lambda to local(), which runs it in a TRY frame and, on a throw,
// returns the code and calls this function to move the thread's error information to the caller.
// The thread's copy is cleared even when pEASInfo is null, so an old error does not linger there.
// What the create and open functions make goes back through the matching free or close function.
void obEASInfoTake(__gseaInfo* pEASInfo) {
    __gseaInfo* thread = gseaThreadEASInfoGet();
    if (pEASInfo) *pEASInfo = *thread;
    gseaInfoClearDammit(thread);
}

namespace {

// Runs `body` in a TRY frame: 0, or the thrown code with the thread's
// error information handed to the caller.
template <class F>
uint32_t local(__gseaInfo* pEASInfo, F body) {
    uint32_t result = 0;
    TRY {
        body();
    } CATCH {
        result = CATCH_CODE;
        obEASInfoTake(pEASInfo);
    } END
    return result;
}

}  // namespace

uint32_t objkErrorStringGet(std::u16string& text, uint32_t code, const __gseaInfo* info, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] {
        // Formatting marks the buffer it reads: it works on a copy.
        __gseaInfo copy = *info;
        text = gseaErrorStringGet(code, &copy);
    });
}

uint32_t objkEASFieldFind(__gseaInfo* info, uint32_t id, int occurrence, const uint8_t** value,
                          __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] {
        KRgseaFieldID found = 0;
        // Counts only fields whose identity matches, since ++seen runs after the id test. With
        // fields 5, 7, 5, id 5 and occurrence 2, seen becomes 1, stays 1 at the 7 and reaches 2 at
        // the third field. An occurrence of 0 matches nothing and gives null.
        int seen = 0;
        const uint8_t* at = nullptr;
        for (void* v = gseaInfoFieldGetFirst(info, &found); v; v = gseaInfoFieldGetNext(info, &found))
            if (found == id && ++seen == occurrence) {
                at = static_cast<const uint8_t*>(v);
                break;
            }
        *value = at;
    });
}

uint32_t objkRulesetSizeCheck(const KRoqRulesetStruct* ruleset, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] {
        // No rule set counts as one that fits.
        if (!ruleset) return;
        KRoqRulesetBuffer flat = oqRulesetBufferCreate(ruleset);
        // The size is read and the flat copy freed before the throw, which would otherwise leave
        // the copy allocated. A size equal to OB_RULESET_MAX still passes.
        const uint32_t size = flat->nBufferSize;
        pimFree(flat);
        if (size > OB_RULESET_MAX) THROW(OB_ERROR_RULESET_TOO_LARGE);
    });
}

uint32_t objkRulesetFree(KRoqRulesetStruct* ruleset, int received, __gseaInfo* pEASInfo) {
    // A received rule set is one block of its own.
    if (received) {
        pimFree(ruleset);
        return 0;
    }
    return local(pEASInfo, [&] { oqRulesetFree(ruleset, FALSE); });
}

uint32_t objkFQDNGet(std::u16string_view name, std::u16string& fqdn, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] {
        // The view may lack a terminating zero, so a terminated copy is passed on. The returned
        // name is copied into fqdn and then freed here.
        const std::u16string given(name);
        char16_t* full = piscFQDNGet(given.c_str());
        fqdn = full;
        pimFree(full);
    });
}

uint32_t objkPPEnum(KRcsHandle csHandle, uint32_t* handle, uint32_t maximum, uint32_t* count,
                    KRpsPlatformPairStruct* pairs, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { KRtiPPEnum_c(csHandle, handle, maximum, count, pairs); });
}

void objkPasswordEncipher(std::u16string_view password, uint8_t block[32]) {
    uint8_t clear[GSE_PASSWORD_BLOCK_SIZE] = {};
    piWiper wipe(clear, sizeof clear);
    // Stores each UTF-16 unit low byte first: 'A' (0x0041) at i = 1 puts 0x41 in clear[2] and 0 in
    // clear[3]. Fifteen characters fill bytes 0 to 29; further characters are dropped and unused
    // bytes stay zero.
    for (size_t i = 0; i < password.size() && i < 15; ++i) {
        clear[2 * i] = static_cast<uint8_t>(password[i]);
        clear[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
    }
    gsePasswordEnCipherJkt(clear, block);
}

uint32_t objkStorePathCreate(uint32_t type, const char16_t* path, KRsfStorePathStruct** out, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { *out = sfspStorePathCreate(type, path, nullptr, nullptr); });
}

uint32_t objkStorePathFree(KRsfStorePathStruct* path, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { sfspStorePathFree(path); });
}

uint32_t objkRuleCreate(const char16_t* path, uint32_t flags, KRoqRuleStruct** out, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { *out = oqRuleCreate(path, flags); });
}

// The two state queries below take the handle made here.
uint32_t objkQualHandleCreate(const KRoqRulesetStruct* ruleset, __oqQualHandleStruct** out, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { *out = oqQualHandleCreate(ruleset, FALSE); });
}

uint32_t objkQualHandleFree(__oqQualHandleStruct* handle, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { oqQualHandleFree(handle); });
}

uint32_t objkContainerStateGet(__oqQualHandleStruct* handle, KRsfStorePathStruct* path, uint32_t* state,
                               BOOLEAN* partial, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { *state = oqStorePathStateGetEx(handle, path, partial); });
}

uint32_t objkObjectStateGet(__oqQualHandleStruct* handle, KRsfStorePathStruct* path, uint32_t* included,
                            BOOLEAN* partial, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { *included = oqStorePathQualify(handle, path, nullptr, partial) ? 1u : 0u; });
}

uint32_t objkAlertEnumOpen(__gseaAlertEnum** handle, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { *handle = gseaAlertEnumOpen(); });
}

namespace {
// Takes one alert record: its number and text, then frees it.
void alertTake(gseaAlertInformationStruct* record, uint32_t* alert, std::u16string& text) {
    if (record == nullptr) {
        *alert = 0;
        text.clear();
        return;
    }
    *alert = record->AlertID;
    // The description may fill its array without a terminator, so the array size bounds the
    // length. The text is copied out before the record is freed.
    text.assign(record->Description, kr::u16nlen(record->Description, std::size(record->Description)));
    pimFree(record);
}
}  // namespace

// Called once after the open; objkAlertEnumNext then continues until the alert is 0.
uint32_t objkAlertEnumFirst(__gseaAlertEnum* handle, uint32_t* alert, std::u16string& text, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { alertTake(gseaAlertEnumFirst(handle), alert, text); });
}

uint32_t objkAlertEnumNext(__gseaAlertEnum* handle, uint32_t* alert, std::u16string& text, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { alertTake(gseaAlertEnumNext(handle), alert, text); });
}

uint32_t objkAlertEnumClose(__gseaAlertEnum* handle, __gseaInfo* pEASInfo) {
    return local(pEASInfo, [&] { gseaAlertEnumClose(handle); });
}
