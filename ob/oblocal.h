// The local call jackets: base-library, store-path and rule-set functions
// run inside a TRY frame, so that the library's classes receive error
// codes instead of throws. Each returns 0, or the code thrown inside with
// the error information copied into `pEASInfo` (the out-parameters are
// then left as they were).
#pragma once

#include <cstdint>
#include <string>

#include "base/gs/gsea.h"
#include "service/cs/csrecords.h"
#include "service/cs/cssession.h"

struct KRoqRulesetStruct;
struct KRoqRuleStruct;
struct KRpsPlatformPairStruct;
struct KRsfStorePathStruct;
struct __oqQualHandleStruct;
struct __gseaAlertEnum;

// The display text of a code with its fields filled from `info`.
uint32_t objkErrorStringGet(std::u16string& text, uint32_t code, const __gseaInfo* info, __gseaInfo* pEASInfo);
// The value of the occurrence-th field (1 = first) of identity `id` in
// `info`; null when there is no such occurrence.
uint32_t objkEASFieldFind(__gseaInfo* info, uint32_t id, int occurrence, const uint8_t** value,
                          __gseaInfo* pEASInfo);
// Flattens the rule set and refuses it (0x9023122E) when it does not fit
// a call (OB_RULESET_MAX).
uint32_t objkRulesetSizeCheck(const KRoqRulesetStruct* ruleset, __gseaInfo* pEASInfo);
// Frees a rule set: one received from a server (`received`) with the
// memory it came in, another with the rule-set release.
uint32_t objkRulesetFree(KRoqRulesetStruct* ruleset, int received, __gseaInfo* pEASInfo);
// A name completed with this computer's domain suffix.
uint32_t objkFQDNGet(std::u16string_view name, std::u16string& fqdn, __gseaInfo* pEASInfo);
// The pair enumeration, on the caller's own thread.
uint32_t objkPPEnum(KRcsHandle csHandle, uint32_t* handle, uint32_t maximum, uint32_t* count,
                    KRpsPlatformPairStruct* pairs, __gseaInfo* pEASInfo);
// A new store path of `type` for a path text (sfspStorePathFree frees it).
uint32_t objkStorePathCreate(uint32_t type, const char16_t* path, KRsfStorePathStruct** out, __gseaInfo* pEASInfo);
uint32_t objkStorePathFree(KRsfStorePathStruct* path, __gseaInfo* pEASInfo);
// A new rule for a volume-rooted path.
uint32_t objkRuleCreate(const char16_t* path, uint32_t flags, KRoqRuleStruct** out, __gseaInfo* pEASInfo);
// The qualification handle of a rule set, and its release.
uint32_t objkQualHandleCreate(const KRoqRulesetStruct* ruleset, __oqQualHandleStruct** out, __gseaInfo* pEASInfo);
uint32_t objkQualHandleFree(__oqQualHandleStruct* handle, __gseaInfo* pEASInfo);
// A container's state under a handle (`partial` passed through), and
// whether an object is included (0 or 1).
uint32_t objkContainerStateGet(__oqQualHandleStruct* handle, KRsfStorePathStruct* path, uint32_t* state,
                               BOOLEAN* partial, __gseaInfo* pEASInfo);
uint32_t objkObjectStateGet(__oqQualHandleStruct* handle, KRsfStorePathStruct* path, uint32_t* included,
                            BOOLEAN* partial, __gseaInfo* pEASInfo);
// The alert kinds of the message texts: the number (0 at the end) and its
// description.
uint32_t objkAlertEnumOpen(__gseaAlertEnum** handle, __gseaInfo* pEASInfo);
uint32_t objkAlertEnumFirst(__gseaAlertEnum* handle, uint32_t* alert, std::u16string& text, __gseaInfo* pEASInfo);
uint32_t objkAlertEnumNext(__gseaAlertEnum* handle, uint32_t* alert, std::u16string& text, __gseaInfo* pEASInfo);
uint32_t objkAlertEnumClose(__gseaAlertEnum* handle, __gseaInfo* pEASInfo);
// Enciphers a password (at most 15 characters) into a 32-byte block.
void objkPasswordEncipher(std::u16string_view password, uint8_t block[32]);

// Copies the thread's error information into `pEASInfo` and clears the
// thread's.
void obEASInfoTake(__gseaInfo* pEASInfo);

// The rule-set limit of a call: 65000 bytes as the library was designed,
// but never more than the management program's record carries (63535
// bytes of rule data). A rule set between the two would pass the check
// and then fail to encode, and that failure ends the session.
inline constexpr uint32_t OB_RULESET_DESIGNED_MAX = 65000;
inline constexpr uint32_t OB_RULESET_MAX =
    OB_RULESET_DESIGNED_MAX < KRoqRulesetMaxBytes ? OB_RULESET_DESIGNED_MAX : KRoqRulesetMaxBytes;
inline constexpr uint32_t OB_ERROR_RULESET_TOO_LARGE = 0x9023122E;
