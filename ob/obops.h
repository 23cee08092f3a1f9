// The remote operations: one jacket per row of the operation table, named
// objk and the procedure's name without KRti. A jacket takes the session,
// the operation's arguments and the caller's error-information record,
// and returns 0 or the error code (obrpc.h). Most jackets take exactly the
// call wrapper's arguments; the others are declared with their own below.
#pragma once

#include <cstdint>
#include <utility>

#include "ob/obrpc.h"
#include "service/cs/csprocs.h"

struct KRoqRulesetStruct;

// A jacket whose words are the given argument types.
template <uint32_t N, class... P>
struct ObJacketOf {
    static constexpr uint32_t Operation = N;
    uint32_t operator()(KRcsHandle csHandle, P... args, __gseaInfo* pEASInfo) const {
        return obRpcCall(N, csHandle, pEASInfo, args...);
    }
};
// A jacket that takes the wrapper's own arguments.
template <uint32_t N, class W>
struct ObJacket;
template <uint32_t N, class R, class... P>
struct ObJacket<N, R (*)(KRcsHandle, P...)> : ObJacketOf<N, P...> {};

// A rule set going to a server is flattened on the caller's thread and
// refused there (0x9023122E, nothing sent) above OB_RULESET_MAX (oblocal.h).
template <uint32_t N, std::size_t RulesetWord, class... P>
struct ObRulesetJacket {
    static constexpr uint32_t Operation = N;
    uint32_t operator()(KRcsHandle csHandle, P... args, __gseaInfo* pEASInfo) const;
};

#define OB_PLAIN(n, name, wrapper) inline constexpr ObJacket<n, decltype(&wrapper)> objk##name{};
#define OB_OWN(n, name, ...) inline constexpr ObJacketOf<n, __VA_ARGS__> objk##name{};
#define OB_RULES(n, name, wrapper, word, ...) inline constexpr ObRulesetJacket<n, word, __VA_ARGS__> objk##name{};
#include "ob/obops.def"
#undef OB_PLAIN
#undef OB_OWN
#undef OB_RULES

// Flattens a rule set (null gives null) for a call: 0 and the buffer
// (free it with obRulesetBufferFree), or 0x9023122E above OB_RULESET_MAX.
uint32_t obRulesetFlatten(const KRoqRulesetStruct* ruleset, KRoqRulesetBufferStruct** flat, __gseaInfo* pEASInfo);
void obRulesetBufferFree(KRoqRulesetBufferStruct* flat);

template <uint32_t N, std::size_t RulesetWord, class... P>
uint32_t ObRulesetJacket<N, RulesetWord, P...>::operator()(KRcsHandle csHandle, P... args,
                                                           __gseaInfo* pEASInfo) const {
    auto all = std::forward_as_tuple(args...);
    KRoqRulesetBufferStruct* flat = nullptr;
    if (uint32_t code = obRulesetFlatten(std::get<RulesetWord - 1>(all), &flat, pEASInfo)) return code;
    std::get<RulesetWord - 1>(all) = reinterpret_cast<const KRoqRulesetStruct*>(flat);
    const uint32_t result = std::apply(
        [&](auto... a) { return obRpcCall(N, csHandle, pEASInfo, a...); }, std::tuple<P...>(all));
    obRulesetBufferFree(flat);
    return result;
}
