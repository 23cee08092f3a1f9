/*
 * Edits an ordered rule list and checks it against its size limit and against drive mappings. Set
 * objects and the rule objects they hand out share one AxRules, so edits through either reach the
 * same rules. Index-based edits change the set first and then tell the bound list view, which
 * keeps row i equal to rule i. Rules leave the set through take, which parks them instead of
 * destroying them.
 */
#include "axruleset.h"

#include "axcatch.h"
#include "axpair.h"

using namespace ax;

namespace {

const AxMember kRulesetMembers[] = {
    {1, "Count", AxKind::PropRO, AxType::I4, {}},
    {2, "Item", AxKind::Method, AxType::Object, {{"Index", AxType::I4}}},
    {3, "Clear", AxKind::Method, AxType::Void, {}},
    {4, "Remove", AxKind::Method, AxType::Void, {{"Index", AxType::I4}}},
    {5, "AddRule", AxKind::Method, AxType::Void, {{"Path", AxType::String}, {"Flags", AxType::I4}}},
    {6, "SwitchRules", AxKind::Method, AxType::Void, {{"Index1", AxType::I4}, {"Index2", AxType::I4}}},
    {7, "ChangeRule", AxKind::Method, AxType::Void,
     {{"Index", AxType::I4}, {"Path", AxType::String}, {"Flags", AxType::I4}}},
    {8, "CheckSize", AxKind::Method, AxType::Bool, {}},
    {9, "CheckPPMappings", AxKind::Method, AxType::String, {{"PPair", AxType::Object}}},
    {10, "CheckStrMappings", AxKind::Method, AxType::String, {{"strMap", AxType::String}}},
};
const AxInterface kRuleset{"IAxRuleset", "{E01DEDA3-57A6-11D0-841E-C68DE0000000}", kRulesetMembers};
const AxMember kRuleMembers[] = {
    {1, "Flags", AxKind::PropRW, AxType::I4, {}},
    {2, "Path", AxKind::PropRW, AxType::String, {}},
};
const AxInterface kRule{"IAxRule", "{0C2FD570-7153-11D0-8445-B0CA22000000}", kRuleMembers};
const AxRegisterInterface kRegistered1(kRuleset), kRegistered2(kRule);

// Bits of a rule's flags, as AddRule tests them: 1 covers the subtree, 2 excludes, so 3 is a
// subtree exclusion.
constexpr uint32_t kRulesSubdirs = 1, kRulesExclude = 2;

// Gives the zero-based indexes of rules that no mapping covers, joined by ";": rules 0 and 3 give
// "0;3". Empty when all are covered.
QString unmapped(const CObRuleset& rules, const std::vector<CObDriveMapping>& mappings) {
    std::vector<uint16_t> missing;
    if (rules.DoAllRulesHaveMappings(mappings, missing))
        return QString();
    QStringList indexes;
    for (uint16_t i : missing)
        indexes << QString::number(i);
    return indexes.join(u';');
}

} // namespace

namespace ax {

// "C:>D:|" splits into "C:>D:" and an empty last entry, which ends the loop. An empty entry
// elsewhere, as in "C:>D:||", has no ">" and throws. Empty text gives no mappings.
std::vector<CObDriveMapping> axParseMappings(const QString& text) {
    std::vector<CObDriveMapping> mappings;
    const QStringList entries = text.split(u'|');
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QString& entry = entries[i];
        if (entry.isEmpty() && i == entries.size() - 1)
            break;
        const qsizetype arrow = entry.indexOf(u'>');
        if (arrow < 0)
            throw CObLibException(40005);
        mappings.emplace_back(axU(entry.left(arrow)), axU(entry.mid(arrow + 1)));
    }
    return mappings;
}

// Ends each mapping with "|", which axParseMappings accepts, so the text can be read back.
QString axMappingsText(const std::vector<CObDriveMapping>& mappings) {
    QString text;
    for (const CObDriveMapping& m : mappings)
        text += axQ(m.GetSourcePath()) + u'>' + axQ(m.GetDestPath()) + u'|';
    return text;
}

} // namespace ax

// A null argument is replaced by a fresh set, so rules_ is never null and the methods use it
// unchecked.
CAxRuleset::CAxRuleset(std::shared_ptr<AxRules> rules)
    : rules_(rules ? std::move(rules) : std::make_shared<AxRules>()) {}

CAxRuleset::CAxRuleset(AxRulesView* list, std::shared_ptr<AxRules> rules)
    : rules_(rules ? std::move(rules) : std::make_shared<AxRules>()), list_(list) {}

bool CAxRuleset::valid(int index) const { return index >= 0 && size_t(index) < rules_->set.m_Rules.size(); }

int CAxRuleset::Count() const { return int(rules_->set.m_Rules.size()); }

// Each call makes a new parentless object, but two calls for one index reach the same rule.
// Sharing rules_ keeps that rule alive after this set object is gone.
QObject* CAxRuleset::Item(int Index) {
    if (!valid(Index))
        return nullptr;
    auto* rule = new CAxRule(rules_, rules_->set.m_Rules[size_t(Index)].get());
    return rule;
}

// The caller must have checked the index. The rule is moved out before the erase, which would
// otherwise destroy it under a rule object still pointing at it.
void CAxRuleset::take(int index) {
    auto& v = rules_->set.m_Rules;
    rules_->removed.push_back(std::move(v[size_t(index)]));
    v.erase(v.begin() + index);
    if (list_)
        list_->DeleteRow(index);
}

// Runs from the back so that removing a rule does not shift those still to be taken.
void CAxRuleset::Clear() {
    for (int i = Count() - 1; i >= 0; --i)
        take(i);
}

void CAxRuleset::Remove(int Index) {
    if (valid(Index))
        take(Index);
}

void CAxRuleset::AddRule(const QString& Path, int Flags) {
    auto& v = rules_->set.m_Rules;
    const std::u16string path = axU(Path);
    const uint32_t flags = uint32_t(Flags);
    // A rule for a whole subtree replaces every rule beneath it.
    if (!v.empty() && (flags & kRulesSubdirs) && Path.endsWith(QStringLiteral("\\*"))) {
        // Only the "*" is cut: "C:\Docs\*" gives "C:\Docs\", which matches "C:\Docs\a" but not
        // "C:\Docs2\a". An earlier "C:\Docs\*" matches too and is replaced.
        const std::u16string prefix = path.substr(0, path.size() - 1);
        for (int i = Count() - 1; i >= 0; --i)
            if (v[size_t(i)]->GetPath().starts_with(prefix))
                take(i);
    }
    // The same path again: the same rule adds nothing; its include or
    // exclude twin cancels it.
    if (!v.empty() && v.back()->GetPath() == path) {
        // Compared with the last rule only, since order matters. Last 1 and new 3 differ in just
        // the exclude bit, so both vanish; last 1 and new 0 differ in another bit, so the new rule
        // is added.
        const uint32_t last = v.back()->GetFlags();
        if (last == flags)
            return;
        if ((last ^ flags) == kRulesExclude)
            return take(Count() - 1);
    }
    // Made before the set is touched, so a refused path leaves both set and list as they were.
    std::unique_ptr<CObRule> rule;
    if (!axUncaught([&] { rule = std::make_unique<CObRule>(path, flags); }))
        return;
    v.push_back(std::move(rule));
    if (list_)
        list_->ShowRule(Count() - 1, v.back().get(), true);
}

// Swaps the pointers, not the contents, so a rule object handed out earlier follows its rule to
// the new index.
void CAxRuleset::SwitchRules(int Index1, int Index2) {
    if (!valid(Index1) || !valid(Index2))
        return;
    auto& v = rules_->set.m_Rules;
    std::swap(v[size_t(Index1)], v[size_t(Index2)]);
    if (list_)
        list_->SwapRows(Index1, Index2);
}

// Rewrites the rule in place, so rule objects over it see the new values. The row is redrawn only
// if the rule accepted them.
void CAxRuleset::ChangeRule(int Index, const QString& Path, int Flags) {
    if (!valid(Index))
        return;
    CObRule* rule = rules_->set.m_Rules[size_t(Index)].get();
    if (axUncaught([&] { rule->ReplaceRule(axU(Path), uint32_t(Flags)); }) && list_)
        list_->ShowRule(Index, rule, false);
}

// The check reports an excess by throwing; axCatch turns that into the returned bool.
bool CAxRuleset::CheckSize() {
    return axCatch(owner_, [&] { rules_->set.CheckTooManyRules(); });
}

// An empty result means that no rule lacks a mapping, but also that there was no pair or that the
// check failed.
QString CAxRuleset::CheckPPMappings(QObject* PPair) {
    auto* pair = qobject_cast<CAxPlatformPair*>(PPair);
    if (!pair || !pair->pair())
        return QString();
    QString result;
    axCatch(owner_, [&] {
        std::vector<CObDriveMapping> mappings;
        pair->pair()->GetDriveMappings(mappings);
        result = unmapped(rules_->set, mappings);
    });
    return result;
}

QString CAxRuleset::CheckStrMappings(const QString& strMap) {
    std::vector<CObDriveMapping> mappings;
    if (!axUncaught([&] { mappings = axParseMappings(strMap); }))
        return QString();
    QString result;
    axCatch(owner_, [&] { result = unmapped(rules_->set, mappings); });
    return result;
}

// Owns its rule, while the other constructor borrows one from a set and holds keep_ so that it
// stays alive.
CAxRule::CAxRule() {
    // A rule the rule code refuses to make leaves the object over none.
    try {
        own_ = std::make_unique<CObRule>(u"", 0);
        rule_ = own_.get();
    } catch (const CObException&) {
    }
}

CAxRule::CAxRule(std::shared_ptr<AxRules> rules, CObRule* rule) : keep_(std::move(rules)), rule_(rule) {}

int CAxRule::Flags() const { return rule_ ? int(rule_->GetFlags()) : 0; }
// ReplaceRule takes path and flags together, so each setter passes the current value of the other.
void CAxRule::setFlags(int flags) {
    if (rule_)
        axUncaught([&] { rule_->ReplaceRule(rule_->GetPath(), uint32_t(flags)); });
}

QString CAxRule::Path() const { return rule_ ? axQ(rule_->GetPath()) : QString(); }
void CAxRule::setPath(const QString& path) {
    if (rule_)
        axUncaught([&] { rule_->ReplaceRule(axU(path), rule_->GetFlags()); });
}
