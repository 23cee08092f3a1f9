// frmHelper's policy actions: a new script policy, and deleting,
// enabling or disabling, renaming, running and showing the properties of
// the policy selected in the active list.
#include <QVariant>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/helperlists.h"
#include "console/holdfast.h"

namespace {

// Works on the policy selected in the active list, or on a script policy it creates, by calling
// methods and reading properties by name. The selected object moves into Holdfast::CurrentPolicy;
// the forms opened by ShowForm get no policy argument, and their answer is read from
// Holdfast::DialogOK. The order is therefore fixed: set the current policy, ask or show the form,
// read the answer, call the policy's method, then refresh. Deleting a policy can go on to take
// apart the pair it belonged to, once no policy is left in it.
constexpr int kDisabled = 1;
constexpr int kScriptJob = 4;
constexpr int kJanitorJob = 5;

using Owned = std::unique_ptr<QObject>;

// The property holds a raw pointer that the reader must delete, so it is wrapped at once. A null
// object or an empty property gives an empty owner.
Owned owned(const QObject* from, const char* property) {
    return Owned(from ? from->property(property).value<QObject*>() : nullptr);
}

// A policy without JobParams gives 0, which is neither kScriptJob nor kJanitorJob, so it is
// handled like an ordinary policy.
int jobTypeOf(const QObject* policy) {
    const Owned params = owned(policy, "JobParams");
    return params ? params->property("jobType").toInt() : 0;
}

QString nameOf(const QObject* object) { return object ? object->property("Name").toString() : QString(); }

QString quoted(const QObject* policy) { return u'"' + nameOf(policy) + u'"'; }

void focusMain() {
    if (frmShell* shell = frmShell::Instance()) shell->activateWindow();
}

}  // namespace

// The caller owns the result and stores or deletes it, so each call has to hand over an object of
// its own.
QObject* frmHelper::SelectedObject() {
    if (SelectedItemSource) return SelectedItemSource();
    return ActiveList ? ActiveList->SelectedItem() : nullptr;
}

// The policy chosen in the list becomes the current one; false when the
// list has no policy selected.
static bool takeSelection(QObject* selected) {
    // A policy is owned by CurrentPolicy from here on. Any other object clears CurrentPolicy, and
    // is then deleted because nothing else owns it.
    Holdfast::CurrentPolicy.reset(Holdfast::AxIs(selected, "IAxPolicy") ? selected : nullptr);
    if (!Holdfast::CurrentPolicy) delete selected;
    return Holdfast::CurrentPolicy != nullptr;
}

void frmHelper::NewScriptPolicy() {
    QObject* server = Holdfast::CurrentServer.get();
    if (!server) return;
    CHelperLists& lists = HelperLists();
    lists.ListScripts(server);
    Holdfast::NewPolicyName = QStringLiteral("Script");
    // Counts up until the name is free: with "Script" and "Script (1)" taken, n reaches 2 and
    // "Script (2)" is proposed.
    for (int32_t n = 0; lists.FindPolicy(Holdfast::NewPolicyName) != -1;)
        Holdfast::NewPolicyName = QStringLiteral("Script (%1)").arg(++n);
    Holdfast::ShowBusy(false);
    Holdfast::ShowForm(QStringLiteral("frmNewPO"), this);
    focusMain();
    Holdfast::ShowBusy(true);
    // Comes before the answer is tested, so that a cancelled form ends the script list too.
    lists.EndScripts();
    if (!Holdfast::DialogOK) return;
    QObject* created = nullptr;
    QMetaObject::invokeMethod(server, "CreateScript", Q_RETURN_ARG(QObject*, created),
                              Q_ARG(QString, Holdfast::NewPolicyName), Q_ARG(QString, QString()));
    Holdfast::CurrentPolicy.reset(created);
    // An object with an ID below 1 counts as not created, so there is nothing to show or delete.
    if (!created || created->property("ID").toInt() < 1) return;
    ShowPolicyProperties(Holdfast::CurrentPolicy);
    if (!Holdfast::CurrentPolicy) return;
    if (Holdfast::DialogOK) {
        if (Holdfast::EnableNewPolicy) {
            // Clears the lowest bit only and keeps the others: flags 5 become 4.
            Holdfast::CurrentPolicy->setProperty("Flags", Holdfast::CurrentPolicy->property("Flags").toInt() & ~kDisabled);
            QMetaObject::invokeMethod(Holdfast::CurrentPolicy.get(), "Modify");
        }
        // ShowPolicyProperties has already refreshed after its OK, but that was before the flag
        // changed.
        RefreshView();
    } else {
        Holdfast::LogMsg(QStringLiteral("Deleting cancelled script policy creation"));
        QMetaObject::invokeMethod(Holdfast::CurrentPolicy.get(), "Delete");
    }
}

void frmHelper::DeleteSelectedPolicy() {
    if (!takeSelection(SelectedObject())) return;
    // This second reference keeps the policy alive when CurrentPolicy is reset below, or replaced
    // meanwhile.
    const std::shared_ptr<QObject> policy = Holdfast::CurrentPolicy;
    const int type = jobTypeOf(policy.get());
    if (type == kJanitorJob) {
        Holdfast::MsgBox(this, QStringLiteral("Can't delete the Janitor job."), 48);
        return;
    }
    const QString kind = type == kScriptJob ? QStringLiteral("script") : QStringLiteral("policy");
    if (Holdfast::MsgBox(this, QStringLiteral("Delete ") + kind + u' ' + quoted(policy.get()) + u'?', 36,
                         QStringLiteral("Delete?")) != Holdfast::kAnswerYes)
        return;
    // Fetched before the delete, while the policy can still be asked for its pair.
    const Owned pair = owned(policy.get(), "PP");
    QMetaObject::invokeMethod(policy.get(), "Delete");
    RefreshView();
    Holdfast::CurrentPolicy.reset();
    if (type == kScriptJob || !pair) return;
    // A side the console does not know counts as different from the other.
    const Owned source = owned(pair.get(), "PS");
    const Owned target = owned(pair.get(), "TS");
    if (source && target && nameOf(source.get()) == nameOf(target.get())) return;
    // Cleared first, so that the test below sees only an error from SetPolicyContext. After such
    // an error the count proves nothing and the pair stays.
    Holdfast::RPCErrorSeen = false;
    CHelperLists& lists = HelperLists();
    lists.SetPolicyContext(pair.get());
    if (Holdfast::RPCErrorSeen) return;
    if (lists.PolicyCount() != 0) return;
    // The current server's own role in the pair, matched by name, decides which side's clean-up
    // runs. An unknown target leads to DeletePairAsSource, which returns without doing anything.
    if (target && Holdfast::CurrentServer && nameOf(Holdfast::CurrentServer.get()) == nameOf(target.get()))
        DeletePairAsTarget(pair.get());
    else
        DeletePairAsSource(pair.get());
}

void frmHelper::ToggleSelectedPolicy() {
    if (!takeSelection(SelectedObject())) return;
    QObject* policy = Holdfast::CurrentPolicy.get();
    if (jobTypeOf(policy) == kJanitorJob) {
        Holdfast::MsgBox(this, QStringLiteral("Can't disable the Janitor job."), 48);
        return;
    }
    const int flags = policy->property("Flags").toInt();
    const bool enable = (flags & kDisabled) != 0;
    const QString action = enable ? QStringLiteral("Enable policy") : QStringLiteral("Disable policy");
    if (Holdfast::MsgBox(this, action + u' ' + quoted(policy) + u'?', 36, action + u'?') != Holdfast::kAnswerYes) return;
    // Flips the lowest bit only: 4 becomes 5 when disabling, 5 becomes 4 when enabling. Modify
    // then submits the change.
    policy->setProperty("Flags", enable ? flags & ~kDisabled : flags | kDisabled);
    QMetaObject::invokeMethod(policy, "Modify");
    RefreshView();
}

void frmHelper::RenameSelectedPolicy() {
    if (!takeSelection(SelectedObject())) return;
    Holdfast::ShowForm(QStringLiteral("frmRenamePolicy"), this);
    if (Holdfast::DialogOK && Holdfast::CurrentPolicy) QMetaObject::invokeMethod(Holdfast::CurrentPolicy.get(), "Modify");
    focusMain();
    if (Holdfast::DialogOK) RefreshView();
}

void frmHelper::RunSelectedPolicy() {
    if (!takeSelection(SelectedObject())) return;
    QObject* policy = Holdfast::CurrentPolicy.get();
    const QString kind = jobTypeOf(policy) == kScriptJob ? QStringLiteral("script") : QStringLiteral("policy");
    if (Holdfast::MsgBox(this, QStringLiteral("Run ") + kind + u' ' + quoted(policy) + QStringLiteral(" now?"), 36,
                         QStringLiteral("Run Now?")) == Holdfast::kAnswerYes)
        QMetaObject::invokeMethod(policy, "RunNow");
}

void frmHelper::ShowPolicyProperties(const std::shared_ptr<QObject>& policy) {
    Holdfast::CurrentPolicy = policy;
    if (!policy) return;
    // Cleared so that a return for a missing pair does not leave the OK of an earlier form behind.
    // Scripts skip the pair and leave CurrentPair as it was.
    Holdfast::DialogOK = false;
    if (jobTypeOf(policy.get()) != kScriptJob) {
        Holdfast::CurrentPair.reset(owned(policy.get(), "PP").release());
        if (!Holdfast::CurrentPair) return;
    }
    Holdfast::ShowForm(QStringLiteral("frmPolicyProps"), this);
    focusMain();
    if (Holdfast::DialogOK) RefreshView();
}
