// The wizard's use of the shared mapping and priority logic: the mapping
// page proposed under the default path once and checked against the
// target's other pairs, the priority page ranking the new policy among
// its group, and the mappings stored into the pair at Finish.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

#include "console/holdfast.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/policyeditor.h"

namespace {

using PolicyEditor::Control;

// Gives an empty string for a null server, so the handlers below can pass the result on unchecked.
QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

QTreeWidget* mappingsOf(QWidget* form) { return Control<QTreeWidget>(form, QStringLiteral("lvwMappings")); }

}  // namespace

// Joins the controls of the mapping and priority pages to the shared logic in PolicyEditor. The
// controls are looked up by name and must exist by now. Servers and NewPolicy are read inside the
// lambdas, at the time of the click, because they can change after the pages are built.
void frmProtWiz::buildMappingPages() {
    auto* list = mappingsOf(this);
    connect(list, &QTreeWidget::itemClicked, this,
            [this] { PolicyEditor::ShowMapping(nameOf(TargetServer.get()), nameOf(SourceServer.get()), this); });
    // Setting the text from code fires this too, not just typing.
    connect(Control<QLineEdit>(this, QStringLiteral("txtMap")), &QLineEdit::textChanged, this, [this] { PolicyEditor::StoreMapping(this); });
    connect(Control<QPushButton>(this, QStringLiteral("cmdMapBrowse")), &QPushButton::clicked, this, [this] {
        const Holdfast::ServerRef kept = Holdfast::CurrentServer;
        // BrowseMapping runs with the target as the current server. The empty deleter makes this a
        // borrowed reference: TargetServer still owns the object, and a normal second owner would
        // delete it twice. The former server is put back afterwards.
        Holdfast::CurrentServer = Holdfast::ServerRef(TargetServer.get(), [](QObject*) {});
        PolicyEditor::BrowseMapping(this);
        Holdfast::CurrentServer = kept;
    });
    connect(Control<QPushButton>(this, QStringLiteral("cmdMapDelete")), &QPushButton::clicked, this,
            [this] { PolicyEditor::DeleteMapping(this, nameOf(TargetServer.get()), nameOf(SourceServer.get())); });
    connect(Control<QTreeWidget>(this, QStringLiteral("lvwPolicies")), &QTreeWidget::itemClicked, this,
            [this] { PolicyEditor::EnablePriorityButtons(this); });
    connect(Control<QPushButton>(this, QStringLiteral("cmdPolicyUp")), &QPushButton::clicked, this,
            [this] { PolicyEditor::PolicyUp(this, NewPolicy.get()); });
    connect(Control<QPushButton>(this, QStringLiteral("cmdPolicyDown")), &QPushButton::clicked, this,
            [this] { PolicyEditor::PolicyDown(this, NewPolicy.get()); });
}

void frmProtWiz::EnterMappingsPage() {
    QTreeWidget* list = mappingsOf(this);
    // A filled list is left as it is, so mappings the user has edited survive a return to this
    // page.
    if (list->topLevelItemCount() > 0) return;
    Holdfast::SetBusyNav(this, true);
    auto* path = Control<QLineEdit>(this, QStringLiteral("txtDefaultPath"));
    // The target's own prefix is proposed just when no path was entered before. TargetServer is
    // used without a test, so a target must have been chosen by then.
    if (path->text().isEmpty()) path->setText(TargetServer->property("DriveMappingPrefix").toString());
    ComputeMappingRoot();
    PolicyEditor::FillDefaultMappings(path->text(), TargetServer.get(), SourceServer.get(), list);
    Control<QPushButton>(this, QStringLiteral("cmdMapBrowse"))->setEnabled(false);
    Control<QPushButton>(this, QStringLiteral("cmdMapDelete"))->setEnabled(false);
    const QString target = nameOf(TargetServer.get()), source = nameOf(SourceServer.get());
    // With source ALPHA and target BETA the text reads "from ALPHA to BETA" and then "data from
    // ALPHA is stored on BETA".
    QString text = Holdfast::ReplaceWord(MappingTemplate, target, QStringLiteral("YYY"));
    text = Holdfast::ReplaceWord(text, target, QStringLiteral("BBB"));
    text = Holdfast::ReplaceWord(text, source, QStringLiteral("XXX"));
    text = Holdfast::ReplaceWord(text, source, QStringLiteral("AAA"));
    Control<QLabel>(this, QStringLiteral("lblMapping"))->setText(text);
    Holdfast::SetBusyNav(this, false);
}

void frmProtWiz::ShowMappingRow() {
    PolicyEditor::MappingsClick(nameOf(TargetServer.get()), nameOf(SourceServer.get()), this);
}

// Returns the page to show next: 3 stays on the mappings, 4 goes on to the kind of data. The error
// flag is cleared first so that an older RPC error is not taken for one raised by this check.
int16_t frmProtWiz::LeaveMappingsPage() {
    Holdfast::RPCErrorSeen = false;
    QTreeWidget* list = mappingsOf(this);
    if (PolicyEditor::CheckNewPairMappings(SourceServer.get(), TargetServer.get(), list, this) || Holdfast::RPCErrorSeen) return 3;
    // A replica of the Registry needs a place on the target.
    if (RegistryAllowed && optBackup[1]->isChecked()) RegistryAllowed = !PolicyEditor::RegistryMapping(list).isEmpty();
    return 4;
}

// Returns 11 to skip the priority page when the Registry is chosen or the group has at most one
// policy, and 10 otherwise. The Registry test comes first, so PolicyGroupSize is not called in
// that case.
int16_t frmProtWiz::PriorityNext() {
    const QString name = Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), 0)->text();
    int16_t next = 10;
    if (Control<QRadioButton>(this, QStringLiteral("optInfo"), 2)->isChecked() || PolicyGroupSize() <= 1) {
        next = 11;
    } else if (name != LastPolicyName) {
        // The policy and its entry in the priority list are renamed together. The entry is found
        // by its old name, so LastPolicyName may be updated only after this.
        if (NewPolicy) NewPolicy->setProperty("Name", name);
        PolicyEditor::RenamePriorityEntry(this, LastPolicyName, name);
    }
    LastPolicyName = name;
    return next;
}

void frmProtWiz::EnterPriorityPage() {
    Holdfast::SetBusyNav(this, true);
    QString text = Holdfast::ReplaceWord(PriorityTemplate, nameOf(SourceServer.get()), QStringLiteral("XXX"));
    text = Holdfast::ReplaceWord(text, optBackup[0]->isChecked() ? QStringLiteral("Backup Service") : QStringLiteral("Replica Service"),
                                 QStringLiteral("YYY"));
    text = Holdfast::ReplaceWord(text, nameOf(TargetServer.get()), QStringLiteral("ZZZ"));
    Control<QLabel>(this, QStringLiteral("lblPriority"), 0)->setText(text);
    if (NewPolicy) {
        // The count passes through an int and is clamped before it is stored in 16 bits: 40000
        // becomes 32767 and a negative count becomes 0.
        int count = GroupSize;
        PolicyEditor::FillPriorityList(this, NewPolicy.get(), Control<QRadioButton>(this, QStringLiteral("optInfo"), 1)->isChecked(), count);
        GroupSize = int16_t(std::clamp(count, 0, 32767));
    }
    Holdfast::SetBusyNav(this, false);
}

// For tape, mappings are stored just for a pair made in this run, and its volumes are filled in
// before them. For replication they are stored when the pair has no replica yet, new or not, and
// the default path becomes the target's prefix. A pair that already replicates keeps what it has.
void frmProtWiz::StoreFinishMappings(bool pairIsNew) {
    QTreeWidget* list = mappingsOf(this);
    if (optBackup[0]->isChecked()) {
        if (!pairIsNew) return;
        PolicyEditor::FillPairVolumes(Pair.get(), list);
        PolicyEditor::StoreMappings(this, Pair.get());
    } else if (!PairHasReplica) {
        TargetServer->setProperty("DriveMappingPrefix", Control<QLineEdit>(this, QStringLiteral("txtDefaultPath"))->text());
        PolicyEditor::StoreMappings(this, Pair.get());
    }
}
