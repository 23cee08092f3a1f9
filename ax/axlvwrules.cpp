/*
 * Shows the rules of a shared rule set as rows and keeps the rows in step with changes made
 * through the rule set objects it hands out. GetContext ties each such object to a RulesMirror,
 * which passes a change on only while the list's handler still holds the same set. The rows carry
 * bare pointers to rules that the set owns.
 */
#include "axlvwrules.h"

#include <QPointer>

#include "axcatch.h"
#include "axlvw.h"
#include "axruleset.h"
#include "axtext.h"
#include "ob/obconfig.h"

using namespace ax;

namespace {

// Binds a rule set object to a rules list. It lives as long as that
// object (its child) and passes each change on only while the list still
// shows that set, so an object kept after the list changed its usage or
// went away changes no rows.
class RulesMirror : public QObject, public AxRulesView {
public:
    RulesMirror(CAxLvw* list, const AxRules* set) : list_(list), set_(set) {}
    void ShowRule(int index, CObRule* rule, bool insert) override {
        if (CAxLvwRules* rules = showing())
            rules->ShowRule(index, rule, insert);
    }
    void DeleteRow(int index) override {
        if (showing())
            list_->DeleteRow(index);
    }
    void SwapRows(int index1, int index2) override {
        if (showing())
            list_->SwapRows(index1, index2);
    }

private:
    CAxLvwRules* showing() const {
        // The QPointer becomes null once the control is destroyed, and the cast fails once the
        // control has a handler of another class. The comparison below then catches a rules list
        // that was given a different set.
        auto* rules = list_ ? dynamic_cast<CAxLvwRules*>(list_->handler()) : nullptr;
        return rules && rules->rules().get() == set_ ? rules : nullptr;
    }
    QPointer<CAxLvw> list_;
    const AxRules* set_;
};

const struct RulesRegistration {
    RulesRegistration() {
        AxLvwRegisterUsage(7, [](CAxLvw* control, int) { return new CAxLvwRules(control); });
    }
} rulesRegistration;

} // namespace

void CAxLvwRules::SetContext(QObject* context) {
    auto* set = qobject_cast<CAxRuleset*>(context);
    rules_ = set ? set->rules() : nullptr;
}

QObject* CAxLvwRules::GetContext() {
    // The new empty set is kept in rules_, so rules added through the returned object go into the
    // set this list shows.
    if (!rules_)
        rules_ = std::make_shared<AxRules>();
    // The mirror comes first because the rule set object needs it on construction; only then can
    // it become that object's child and be deleted with it.
    auto* mirror = new RulesMirror(control(), rules_.get());
    auto* set = new CAxRuleset(mirror, rules_);
    mirror->setParent(set);
    set->setOwnerList(control());
    return set;
}

void CAxLvwRules::InsertColumns() {
    CAxLvw* lvw = control();
    lvw->SetListStyle((lvw->ListStyle() & ~uint32_t(CAxLvw::kViewMask)) | CAxLvw::kReport | CAxLvw::kSingleSel |
                      CAxLvw::kShowSelAlways);
    lvw->InsertColumn(0, axString(44), 270);
    lvw->InsertColumn(1, axString(45), 85, Qt::AlignHCenter);
}

void CAxLvwRules::SetImageLists() { control()->SetImages(CAxLvw::kSmallImages, AxBitmapImages(216, 16)); }

void CAxLvwRules::Fill(int) {
    if (!rules_ || !control()->UserMode() || axSwitch("-demo"))
        return;
    const auto& rules = rules_->set.m_Rules;
    // Row i shows rule i. The mirror's changes address rows by rule index, so this match must
    // hold.
    for (size_t i = 0; i < rules.size(); ++i)
        ShowRule(int(i), rules[i].get(), true);
}

void CAxLvwRules::ShowRule(int row, CObRule* rule, bool insert) {
    CAxLvw* lvw = control();
    const uint32_t flags = rule->GetFlags();
    const QString path = axQ(rule->GetPath());
    const int image = (flags & OB_RULE_EXCLUDE) ? 1 : 2;
    if (insert) {
        row = lvw->InsertRow(row, path, image, rule);
        if (row < 0)
            return;
    } else {
        if (row < 0 || row >= lvw->ItemCount())
            return;
        lvw->SetRowText(row, 0, path);
        lvw->SetRowImage(row, image);
        // The row's object is replaced along with its text, so that MakeItemObject wraps the rule
        // now shown and not the one before it.
        lvw->SetRowObject(row, rule);
    }
    lvw->SetRowText(row, 1, (flags & OB_RULE_SUBDIRECTORIES) ? axString(97) : QString());
    lvw->update();
}

QObject* CAxLvwRules::MakeItemObject(const AxLvwRow& row) {
    if (!row.object || !rules_)
        return nullptr;
    auto* item = new CAxRule(rules_, static_cast<CObRule*>(row.object));
    item->setOwnerList(control());
    return item;
}
