// The local call jackets: base-library, store-path and rule-set functions
// run inside a TRY frame, so that the library's classes receive error
// codes instead of throws. Each returns 0, or the code thrown inside with
// the error information copied into `pEASInfo` (the out-parameters are
// then left as they were).
#pragma once

#include <cstdint>
#include <string>

#include "base/gs/gsea.h"
#include "service/cs/cssession.h"

struct KRoqRulesetStruct;
struct KRpsPlatformPairStruct;

// The display text of a code with its fields filled from `info`.
uint32_t objkErrorStringGet(std::u16string& text, uint32_t code, const __gseaInfo* info, __gseaInfo* pEASInfo);
// The value of the occurrence-th field (1 = first) of identity `id` in
// `info`; null when there is no such occurrence.
uint32_t objkEASFieldFind(__gseaInfo* info, uint32_t id, int occurrence, const uint8_t** value,
                          __gseaInfo* pEASInfo);
// Flattens the rule set and refuses it (0x9023122E) when it does not fit
// a call (65000 bytes).
uint32_t objkRulesetSizeCheck(const KRoqRulesetStruct* ruleset, __gseaInfo* pEASInfo);
// Frees a rule set: one received from a server (`received`) with the
// memory it came in, another with the rule-set release.
uint32_t objkRulesetFree(KRoqRulesetStruct* ruleset, int received, __gseaInfo* pEASInfo);
// A name completed with this computer's domain suffix.
uint32_t objkFQDNGet(std::u16string_view name, std::u16string& fqdn, __gseaInfo* pEASInfo);
// The pair enumeration, on the caller's own thread.
uint32_t objkPPEnum(KRcsHandle csHandle, uint32_t* handle, uint32_t maximum, uint32_t* count,
                    KRpsPlatformPairStruct* pairs, __gseaInfo* pEASInfo);
// Enciphers a password (at most 15 characters) into a 32-byte block.
void objkPasswordEncipher(std::u16string_view password, uint8_t block[32]);

// Copies the thread's error information into `pEASInfo` and clears the
// thread's.
void obEASInfoTake(__gseaInfo* pEASInfo);

// The rule-set limit of a call.
inline constexpr uint32_t OB_RULESET_MAX = 65000;
inline constexpr uint32_t OB_ERROR_RULESET_TOO_LARGE = 0x9023122E;
