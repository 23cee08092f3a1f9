// AxRuleset and AxRule: an ordered list of include and exclude rules that
// the console builds before it creates a policy or replaces a policy's
// rules, and one rule of it. A rule set may be bound to a rules list,
// which then mirrors every change in its rows.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include "ob/obconfig.h"

// The rules a rule set object works on. Rules taken out of the set stay
// here until the last object over the set is gone, so a rule object
// handed out earlier never points at a destroyed rule.
struct AxRules {
    CObRuleset set;
    std::vector<std::unique_ptr<CObRule>> removed;
};

// The rules list a rule set object can be bound to (its rows show the
// set's rules, row i the rule at index i; the rules stay the set's).
class AxRulesView {
public:
    virtual ~AxRulesView() = default;
    // Shows `rule` in row `index`: a new row when `insert`, else rewritten.
    virtual void ShowRule(int index, CObRule* rule, bool insert) = 0;
    virtual void DeleteRow(int index) = 0;
    // Swaps two rows over all columns and brings the second into view.
    virtual void SwapRows(int index1, int index2) = 0;
};

class CAxRuleset : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxRuleset")
    Q_PROPERTY(int Count READ Count)
public:
    // Over `rules` (a new, empty set when none), bound to no list.
    explicit CAxRuleset(std::shared_ptr<AxRules> rules = nullptr);
    // Bound to a rules list, over that list's rules.
    CAxRuleset(AxRulesView* list, std::shared_ptr<AxRules> rules);

    CObRuleset* ruleset() const { return &rules_->set; }
    const std::shared_ptr<AxRules>& rules() const { return rules_; }
    void setOwnerList(QObject* list) { owner_ = list; }

    int Count() const;
    Q_INVOKABLE QObject* Item(int Index);
    Q_INVOKABLE void Clear();
    Q_INVOKABLE void Remove(int Index);
    Q_INVOKABLE void AddRule(const QString& Path, int Flags);
    Q_INVOKABLE void SwitchRules(int Index1, int Index2);
    Q_INVOKABLE void ChangeRule(int Index, const QString& Path, int Flags);
    Q_INVOKABLE bool CheckSize();
    Q_INVOKABLE QString CheckPPMappings(QObject* PPair);
    Q_INVOKABLE QString CheckStrMappings(const QString& strMap);

private:
    bool valid(int index) const;
    // Takes the rule at `index` out of the set (kept in `removed`).
    void take(int index);

    std::shared_ptr<AxRules> rules_;
    AxRulesView* list_ = nullptr;
    QPointer<QObject> owner_;
};

class CAxRule : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxRule")
    Q_PROPERTY(int Flags READ Flags WRITE setFlags)
    Q_PROPERTY(QString Path READ Path WRITE setPath)
public:
    // A new rule with an empty path and flags 0.
    CAxRule();
    // The rule of a set (kept alive through `rules`).
    CAxRule(std::shared_ptr<AxRules> rules, CObRule* rule);

    CObRule* rule() const { return rule_; }
    void setOwnerList(QObject* list) { owner_ = list; }

    int Flags() const;
    void setFlags(int flags);
    QString Path() const;
    void setPath(const QString& path);

private:
    std::shared_ptr<AxRules> keep_;
    std::unique_ptr<CObRule> own_;
    CObRule* rule_ = nullptr;
    QPointer<QObject> owner_;
};

namespace ax {
// Drive mappings as text: source ">" destination "|" per mapping; the
// last "|" may be missing. An entry without ">" or with a source that is
// neither a drive nor "Registry" throws CObLibException 40005.
std::vector<CObDriveMapping> axParseMappings(const QString& text);
QString axMappingsText(const std::vector<CObDriveMapping>& mappings);
} // namespace ax
