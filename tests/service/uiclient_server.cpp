// csuiclient's steps over a server's own settings as the console's server
// and report dialogs store them: the janitor policy's retention, the
// global exclusion rules, the default replica path and the daily report
// configuration. Lists print as the console keeps them: names joined by
// ";", "-" for none.
#include <memory>
#include <string>
#include <vector>

#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/store/sf/oq/oq.h"
#include "tests/service/uiclient.h"

namespace uiclient {

namespace {

constexpr uint32_t kRecipientRoom = 32000;

std::string fieldText(const char16_t* chars, size_t room) { return kr::toOs(std::u16string(chars, kr::u16nlen(chars, room))); }

}  // namespace

// The janitor policy is the one policy of no pair: its first.
void serverJanitor(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    KRpsPolicyStruct found{};
    bool any = false;
    failed = attempt(step, [&] {
        uint32_t handle = 0, n = 0;
        std::vector<KRpsPolicyStruct> out(1);
        KRtiPolicyEnum_c(s, 0, &handle, 1, &n, out.data());
        if (n > 0) found = out[0], any = true;
        // A maximum of 0 ends an enumeration left open.
        if (handle != 0) KRtiPolicyEnum_c(s, 0, &handle, 0, &n, out.data());
    });
    if (!failed.empty()) return;
    if (!any) {
        line("janitor 0x00000000 none");
        return;
    }
    line("janitor 0x00000000 id " + std::to_string(found.idPolicy) + " days " +
         std::to_string(found.JobParams.U.janitor.DaysToKeepStatus));
}

void serverExclusions(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    KRpsRulesStruct head{};
    auto flat = std::make_unique<KRoqRulesetBufferStruct>();
    failed = attempt(step, [&] { KRtiRulesLookup_c(s, 0, &head, flat.get()); });
    if (!failed.empty()) return;
    std::vector<std::string> rules;
    failed = attempt(step, [&] {
        if (flat->nBufferSize == 0) return;
        KRoqRuleset set = oqRulesetBufferRelocate(flat.get(), flat->nBufferSize + oqRulesetBufferHeadSize);
        const KRoqRuleArrayStruct* excludes = set ? set->pExcludes : nullptr;
        for (uint32_t i = 0; excludes && i < excludes->nRules; ++i) {
            const KRoqRuleStruct* rule = excludes->RuleArray[i];
            rules.push_back("rule " + hex(rule->Flags) + " " +
                            fieldText(rule->StorePath.Name, rule->StorePath.NameLength));
        }
        if (set) oqRulesetFree(set, FALSE);
    });
    if (!failed.empty()) return;
    line("exclusions 0x00000000 count " + std::to_string(rules.size()));
    for (const std::string& r : rules) line(r);
}

void serverPrefix(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    std::vector<char16_t> prefix(csOutTextMax + 1);
    failed = attempt(step, [&] { KRtiDefaultMappingPrefixGet_c(s, prefix.data()); });
    if (!failed.empty()) return;
    const std::string shown = fieldText(prefix.data(), prefix.size());
    line("prefix 0x00000000 " + (shown.empty() ? std::string("-") : shown));
}

void serverReportConfig(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    KRtiReportParametersStruct p{};
    std::vector<uint8_t> to(kRecipientRoom);
    uint32_t bytes = 0;
    failed = attempt(step, [&] { KRtiReportConfigGet_c(s, &p, kRecipientRoom, &bytes, to.data()); });
    if (!failed.empty()) return;
    const std::string path = fieldText(p.ReportPath, 260);
    line("reportcfg 0x00000000 flags " + hex(p.Flags) + " maxsize " + std::to_string(p.MaxKBSave) + " runtime " +
         std::to_string(p.RunMinute) + " path " + (path.empty() ? std::string("-") : path) + " to " + nameList(to, bytes));
}

}  // namespace uiclient
