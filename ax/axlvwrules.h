// The rules list (usage 7): the include and exclude rules of one rule set,
// in the set's order. A rule set object the list hands out as its context
// is bound to it: every change made through that object shows in the rows.
#pragma once

#include <memory>

#include "axlvwusage.h"

struct AxRules;
class CObRule;

class CAxLvwRules : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;

    // The rules stay their set's: the rows only show them.
    bool ReleaseRows() override { return false; }
    // A rule set object: the list shows (and shares) its rules.
    void SetContext(QObject* context) override;
    // A rule set object bound to this list, over the list's rules (an
    // empty set of the list's own when none was given).
    QObject* GetContext() override;
    int GetColumnCount() override { return 2; }
    void InsertColumns() override;
    void SetImageLists() override;
    void Fill(int usage) override;
    QObject* MakeItemObject(const AxLvwRow& row) override;

    // Writes `rule` into `row`: a new row when `insert`, else the row is
    // rewritten.
    void ShowRule(int row, CObRule* rule, bool insert);
    const std::shared_ptr<AxRules>& rules() const { return rules_; }

private:
    std::shared_ptr<AxRules> rules_;
};
