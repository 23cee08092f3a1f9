// The priority list: the policies of one pair's group, highest first, in
// which the edited policy moves up or down. Moves change only the order
// the policy object holds; the caller stores it with RePrioritize.
#include <QMetaObject>
#include <QPushButton>
#include <QTreeWidget>

#include "console/holdfast.h"
#include "console/policies/policyeditor.h"

namespace PolicyEditor {

namespace {

// Keeps the rows of lvwPolicies in step with the group order held by the policy object.
// FillPriorityList builds the rows from the policy's member names, and PolicyUp and PolicyDown
// both go through movePolicy, which swaps two neighbours in the policy and then in the list. Row
// position and member index must therefore agree, so rows may not be sorted or filtered
// separately. EnablePriorityButtons follows each completed move.
constexpr int kKeyRole = Qt::UserRole;

QTreeWidget* policiesOf(QWidget* form) { return Control<QTreeWidget>(form, QStringLiteral("lvwPolicies")); }

QString memberName(QObject* policy, int index) {
    QString name;
    QMetaObject::invokeMethod(policy, "GroupMemberName", Q_RETURN_ARG(QString, name), Q_ARG(int, index));
    return name;
}

// Moves the selected row by `step` (-1 up, +1 down), the policy's order
// with it.
void movePolicy(QWidget* form, QObject* policy, int step) {
    QTreeWidget* list = policiesOf(form);
    QTreeWidgetItem* row = list->currentItem();
    if (!row) return;
    const int n = list->topLevelItemCount();
    // Positions count from 1 here, while the policy and the tree count from 0, hence the "- 1" in
    // the calls below. Moving row 3 of 4 up gives k = 3 and to = 2, so members 2 and 1 are
    // switched.
    const int k = list->indexOfTopLevelItem(row) + 1;
    const int to = k + step;
    if (to < 1 || to > n) return;
    Holdfast::LogMsg(QStringLiteral("Policy(") + QString::number(k) + u'/' + QString::number(n) +
                     (step < 0 ? QStringLiteral(") Up") : QStringLiteral(") Down")));
    QMetaObject::invokeMethod(policy, "SwitchPolicies", Q_ARG(int, k - 1), Q_ARG(int, to - 1));
    // Taking the row out shifts the later ones up by one, yet to - 1 is still right for a
    // neighbour in both directions. Moving index 1 down takes it out and reinserts it at 2, behind
    // the row that slid to 1.
    QTreeWidgetItem* taken = list->takeTopLevelItem(k - 1);
    list->insertTopLevelItem(to - 1, taken);
    // The taken row lost its place as the current one, so it is selected again; repeated clicks
    // then keep moving the same policy.
    list->setCurrentItem(taken);
    EnablePriorityButtons(form);
}

}  // namespace

// A negative `count` asks the policy for the group size and hands it back through the reference;
// otherwise the caller's count is used and makeHighest has no effect. Zero or less leaves the list
// empty.
void FillPriorityList(QWidget* form, QObject* policy, bool makeHighest, int& count) {
    QTreeWidget* list = policiesOf(form);
    list->clear();
    if (count < 0) QMetaObject::invokeMethod(policy, "GroupSize", Q_RETURN_ARG(int, count), Q_ARG(bool, makeHighest));
    if (count <= 0) return;
    const QString own = policy->property("Name").toString();
    QTreeWidgetItem* mine = nullptr;
    for (int i = 0; i < count; ++i) {
        const QString name = memberName(policy, i);
        auto* row = new QTreeWidgetItem(list, QStringList{name});
        row->setData(0, kKeyRole, name);
        // Only the first row bearing the policy's own name is selected, should the name occur
        // twice.
        if (!mine && name == own) mine = row;
    }
    if (mine) list->setCurrentItem(mine);
    EnablePriorityButtons(form);
}

void EnablePriorityButtons(QWidget* form) {
    QTreeWidget* list = policiesOf(form);
    QTreeWidgetItem* row = list->currentItem();
    // Zero stands for no selection and fails both tests below. With three rows, k = 1 allows only
    // Down, 2 allows both and 3 only Up.
    const int k = row ? list->indexOfTopLevelItem(row) + 1 : 0;
    const int n = list->topLevelItemCount();
    auto* up = Control<QPushButton>(form, QStringLiteral("cmdPolicyUp"));
    auto* down = Control<QPushButton>(form, QStringLiteral("cmdPolicyDown"));
    up->setEnabled(k >= 2);
    // Nothing selected moves nowhere.
    down->setEnabled(k >= 1 && k < n);
    Holdfast::LogMsg(QStringLiteral("PolicyUp enabled is ") + (up->isEnabled() ? QStringLiteral("True") : QStringLiteral("False")));
    Holdfast::LogMsg(QStringLiteral("PolicyDown enabled is ") +
                     (down->isEnabled() ? QStringLiteral("True") : QStringLiteral("False")));
}

void PolicyUp(QWidget* form, QObject* policy) { movePolicy(form, policy, -1); }

void PolicyDown(QWidget* form, QObject* policy) { movePolicy(form, policy, +1); }

// Changes the shown text of the first match and nothing else: the name kept under kKeyRole stays
// as filled, and the policy is not told.
void RenamePriorityEntry(QWidget* form, const QString& oldName, const QString& newName) {
    QTreeWidget* list = policiesOf(form);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = list->topLevelItem(i);
        if (row->text(0) == oldName) {
            row->setText(0, newName);
            return;
        }
    }
}

}  // namespace PolicyEditor
