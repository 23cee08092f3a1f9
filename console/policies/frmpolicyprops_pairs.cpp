// The policy properties dialog's pages that belong to the pair: the
// source's selection, the priority among the pair's policies and the
// drive mappings, through the shared mapping and priority procedures.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>

#include "ax/axlvw.h"
#include "console/holdfast.h"
#include "console/policies/frmpolicy.h"
#include "console/policies/frmpolicyprops.h"
#include "console/policies/policyeditor.h"

namespace {

// The returned pointer owns the object, so whatever the property yields is deleted when the
// caller's variable goes out of scope. A null from, or a property without a QObject in it, gives
// an empty pointer, which nameOf turns into an empty string.
std::unique_ptr<QObject> objectOf(const QObject* from, const char* property) {
    return std::unique_ptr<QObject>(from ? from->property(property).value<QObject*>() : nullptr);
}

QString nameOf(const QObject* object) { return object ? object->property("Name").toString() : QString(); }

}  // namespace

// The temporary owner lives to the end of the full expression, so the name is copied out before
// the object is deleted.
QString frmPolicyProps::targetName() const { return nameOf(objectOf(Holdfast::CurrentPair.get(), "TS").get()); }

QString frmPolicyProps::sourceName() const { return nameOf(objectOf(Holdfast::CurrentPair.get(), "PS").get()); }

void frmPolicyProps::LoadSelection() {
    const std::unique_ptr<QObject> source = objectOf(Holdfast::CurrentPair.get(), "PS");
    PolicyEditor::InitLister(source.get(), Holdfast::CurrentPolicy.get(), frmPolicy::Get(this), this);
    PolicyEditor::EnableRuleButtons(this);
}

// ---- Priority ----

void frmPolicyProps::fillPriority() {
    // The call needs a count argument, but nothing here reads it afterwards.
    int count = -1;
    PolicyEditor::FillPriorityList(this, Holdfast::CurrentPolicy.get(), false, count);
}

void frmPolicyProps::lvwPolicies_Click() { PolicyEditor::EnablePriorityButtons(this); }

void frmPolicyProps::cmdPolicyUp_Click() {
    PolicyEditor::PolicyUp(this, Holdfast::CurrentPolicy.get());
    changed();
}

void frmPolicyProps::cmdPolicyDown_Click() {
    PolicyEditor::PolicyDown(this, Holdfast::CurrentPolicy.get());
    changed();
}

// ---- Mappings ----

void frmPolicyProps::LoadMappings() {
    lblMap->clear();
    cmdMapBrowse->setEnabled(false);
    cmdMapDelete->setEnabled(false);
    QPalette palette = txtMap->palette();
    // The box takes the window's background colour, so that it looks like plain text and not like
    // a field to fill in.
    palette.setColor(QPalette::Base, this->palette().color(QPalette::Window));
    txtMap->setPalette(palette);
    PolicyEditor::LoadPairMappings(lvwMappings, Holdfast::CurrentPair.get());
}

void frmPolicyProps::showFirstMapping() { PolicyEditor::MappingsClick(targetName(), sourceName(), this); }

void frmPolicyProps::lvwMappings_ItemClick() { PolicyEditor::ShowMapping(targetName(), sourceName(), this); }

void frmPolicyProps::txtMap_Change() { PolicyEditor::StoreMapping(this); }

void frmPolicyProps::cmdMapBrowse_Click() {
    // Browsing runs with the backup system of the policy's own pair as the current server. The
    // previous one is kept here and put back at the end, whether or not the browse was accepted.
    const Holdfast::ServerRef kept = Holdfast::CurrentServer;
    const std::unique_ptr<QObject> pair = objectOf(Holdfast::CurrentPolicy.get(), "PP");
    Holdfast::CurrentServer.reset(objectOf(pair.get(), "TS").release());
    // DialogOK is shared state, so it is cleared first; otherwise a true left by an earlier dialog
    // would count as acceptance here.
    Holdfast::DialogOK = false;
    PolicyEditor::BrowseMapping(this);
    if (Holdfast::DialogOK) {
        changed();
        MappingsChanged = true;
    }
    Holdfast::CurrentServer = kept;
}

void frmPolicyProps::cmdMapDelete_Click() {
    if (!PolicyEditor::DeleteMapping(this, targetName(), sourceName())) return;
    changed();
    MappingsChanged = true;
}

bool frmPolicyProps::validateMappings() {
    // The two checks have opposite senses: true from CheckPairMappings stops the validation, while
    // true from CheckRulesForList lets it pass.
    if (PolicyEditor::CheckPairMappings(Holdfast::CurrentPair.get(), lvwMappings, this)) return false;
    const std::unique_ptr<QObject> rules(KRRules->Context());
    // Without a Selection page (the source cannot be browsed) there are
    // no edited rules to hold against the mappings.
    return !rules || PolicyEditor::CheckRulesForList(rules.get(), lvwMappings, 3, this);
}

bool frmPolicyProps::validateSelectionMappings(QObject* rules) { return PolicyEditor::CheckRulesForList(rules, lvwMappings, 2, this); }

bool frmPolicyProps::storeMappings() {
    const bool stored = PolicyEditor::StoreMappings(this, Holdfast::CurrentPair.get());
    // The error flag is read after the store, so an RPC error seen during it makes the result
    // false even if StoreMappings returned true.
    return stored && !Holdfast::RPCErrorSeen;
}
