// Test support: rule sets built the way callers build them (separately
// allocated rules and arrays, freed part by part) and owning handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/pi/pim.h"
#include "service/store/sf/oq/oq.h"

namespace krtest {

// Turns lists of path and flag pairs into a heap-built rule set with one optional exclude array
// and one array per include list. rulesetBuild returns a raw pointer, so the caller has to wrap it
// in Ruleset, whose deleter passes the whole set to oqRulesetFree.
struct RuleSpec {
    const char16_t* path;
    uint32_t flags;
};

inline KRoqRuleset rulesetBuild(const std::vector<RuleSpec>& excludes,
                                const std::vector<std::vector<RuleSpec>>& includes) {
    auto array = [](const std::vector<RuleSpec>& specs) {
        // Room is requested for one rule more than nRules counts: two specs give three slots, and
        // an empty list still gets one.
        auto* a = static_cast<KRoqRuleArray>(
            pimCalloc(1, offsetof(KRoqRuleArrayStruct, RuleArray) + sizeof(KRoqRule) * (specs.size() + 1)));
        a->nRules = static_cast<uint32_t>(specs.size());
        for (std::size_t i = 0; i < specs.size(); ++i) a->RuleArray[i] = oqRuleCreate(specs[i].path, specs[i].flags);
        return a;
    };
    auto* rs = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
    // Without excludes no array is built for pExcludes, whereas an empty include list still gets
    // its own array with nRules 0.
    if (!excludes.empty()) rs->pExcludes = array(excludes);
    rs->nRuleArrays = static_cast<uint32_t>(includes.size());
    rs->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(includes.size() + 1, sizeof(KRoqRuleArray)));
    for (std::size_t i = 0; i < includes.size(); ++i) rs->ppRuleArrays[i] = array(includes[i]);
    return rs;
}

struct RulesetFree {
    void operator()(KRoqRuleset r) const { oqRulesetFree(r, FALSE); }
};
using Ruleset = std::unique_ptr<KRoqRulesetStruct, RulesetFree>;
struct QualHandleFree {
    void operator()(oqQualHandle h) const { oqQualHandleFree(h); }
};
using QualHandle = std::unique_ptr<__oqQualHandleStruct, QualHandleFree>;

}  // namespace krtest
