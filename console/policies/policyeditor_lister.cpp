// The file lister shared by every window that picks files by browsing.
// A listing pumps the window thread's messages while it runs, so any
// handler of any form can run in the middle of it; the few that must not
// (another listing, a wizard button, a close) are recorded here and
// replayed once the listing has been cancelled. The recorded form and
// button are guarded: one that has gone by then is simply not replayed.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QPointer>

#include <memory>

#include "console/holdfast.h"
#include "console/policies/policyeditor.h"

namespace PolicyEditor {

namespace {

// Written by StopListing and read by SetListerPath once the stopped listing has returned. One slot
// is enough, as only the first refused action is kept.
QString PendingAction;
QPointer<QWidget> PendingForm;
QPointer<QObject> PendingTarget;
// Set by InitLister for all lister windows at once, so the last window bound decides which policy
// StoreRules writes to. Neither object is owned here, and a destroyed one reads as null.
QPointer<QObject> ListerServer;
QPointer<QObject> ListerPolicy;

QObject* tree(QWidget* form) { return Control(form, QStringLiteral("KRTree")); }
QObject* files(QWidget* form) { return Control(form, QStringLiteral("KRFiles")); }

// An object property of a control: a new object, ours.
std::unique_ptr<QObject> objectOf(const QObject* from, const char* name) {
    // Gives null when there is no source object or the property holds no object, so callers test
    // the result before using it.
    return std::unique_ptr<QObject>(from ? from->property(name).value<QObject*>() : nullptr);
}

void setObject(QObject* on, const char* name, QObject* value) { on->setProperty(name, QVariant::fromValue(value)); }

// Throws when the rules form has no KRRules; null when that list has no rule set yet.
std::unique_ptr<QObject> rulesOf(QWidget* rulesForm) {
    return objectOf(Control(rulesForm, QStringLiteral("KRRules")), "Context");
}

}  // namespace

void InitLister(QObject* server, QObject* policy, QWidget* listerForm, QWidget* rulesForm) {
    QObject* krTree = tree(listerForm);
    QObject* krFiles = files(listerForm);
    if (Holdfast::WideFontMode) {
        krTree->setProperty("Font", Holdfast::UnicodeFont);
        krFiles->setProperty("Font", Holdfast::UnicodeFont);
    }
    // Kept for StoreRules, which runs long after this call and gets only the two forms.
    ListerServer = server;
    ListerPolicy = policy;
    Holdfast::ShowBusy(true);
    if (!Holdfast::SwitchDemo) {
        setObject(krTree, "Server", server);
        // Without a policy the list still needs its server, or it lists
        // nothing; it then shows the marks of the rules list's set alone.
        krFiles->setProperty("ID", policy ? policy->property("ID").toInt() : 0);
        setObject(krFiles, "Server", server);
    } else {
        // Demo mode binds no server to either control and only refreshes the tree.
        QMetaObject::invokeMethod(krTree, "Refresh");
    }
    if (policy && rulesForm) {
        // Held until the end of this block, then destroyed with the pointer.
        const std::unique_ptr<QObject> rules = objectOf(policy, "Ruleset");
        setObject(Control(rulesForm, QStringLiteral("KRRules")), "Context", rules.get());
    }
    Holdfast::ShowBusy(false);
}

// Asked before an action that must not run inside a listing. The first one during a listing moves
// the state from 1 to 2 and is recorded; later ones find 2 and are refused without replacing it.
// In states 0 and -1 the action may go ahead.
bool StopListing(const QString& action, QWidget* form, QObject* target) {
    Holdfast::LogMsg(QStringLiteral("StopListing in ") + (form ? form->windowTitle() : QString()) + QStringLiteral("; listing is ") +
                     QString::number(ListingState) + QStringLiteral("; action is ") + action);
    if (ListingState == 1) {
        ListingState = 2;
        PendingAction = action;
        PendingForm = form;
        PendingTarget = target;
        return false;
    }
    return ListingState != 2;
}

// Lists a folder and returns only when the listing has ended or been cancelled. The replay at the
// end may itself click a button, close the form or start another listing, so callers should not
// count on the form being unchanged afterwards.
void SetListerPath(QWidget* form, const QString& path) {
    QObject* krFiles = files(form);
    if (krFiles->property("Path").toString() == path) return;
    Holdfast::LogMsg(QStringLiteral("Setting filelister path to: ") + path);
    // Must come before Path is set: the listing runs inside that call, and handlers entered from
    // it look at this state.
    ListingState = 1;
    Holdfast::ShowBusy(true);
    krFiles->setProperty("Path", path);
    Holdfast::ShowBusy(false);
    // Still 1 means nobody asked to stop, so there is nothing to replay.
    if (ListingState != 2) {
        ListingState = 0;
        return;
    }
    // Copied first, because a replayed Tree_Click can start a new listing that records its own
    // action.
    const QString action = PendingAction;
    // Leaves state 2 before the replay; otherwise StopListing would refuse the very action being
    // replayed. It stays -1 until the next listing starts.
    ListingState = -1;
    if (action == QStringLiteral("Tree_Click")) {
        // A rules form recorded as the target may have gone meanwhile;
        // the listing then only browses.
        if (PendingForm) Tree_Click(PendingForm, qobject_cast<QWidget*>(PendingTarget.data()));
    } else if (action == QStringLiteral("Button_Click")) {
        // Runs the button's normal click handler again, which this time gets true from
        // StopListing. A target that is gone or is no button is skipped.
        if (auto* button = qobject_cast<QAbstractButton*>(PendingTarget.data())) button->click();
    } else if (action == QStringLiteral("Form_Unload")) {
        if (PendingForm) PendingForm->close();
    }
}

// Shows the selected tree folder in the file list. Clicking the folder already shown does nothing.
void Tree_Click(QWidget* listerForm, QWidget* rulesForm) {
    const QString node = tree(listerForm)->property("NodePath").toString();
    if (node == files(listerForm)->property("Path").toString()) return;
    Holdfast::LogMsg(QStringLiteral("+++ Tree_Click ") + node);
    // Comes before the busy test because SetListerPath turns busy on while it lists: the other way
    // round, a click during a listing would be dropped instead of recorded for replay.
    if (!StopListing(QStringLiteral("Tree_Click"), listerForm, rulesForm)) return;
    if (Holdfast::IsBusy()) return;
    // Marks changed in the old folder go to the policy before the list moves on. No rebind is
    // needed, as the new path is set right after.
    if (rulesForm && Holdfast::IsDirty(listerForm)) StoreRules(listerForm, rulesForm, false);
    SetListerPath(listerForm, node);
}

void Tree_Expanding(QWidget* form, bool) {
    // Turned off again only by Tree_Expanded, so the two must run as a pair.
    Holdfast::ShowBusy(true);
    form->setCursor(Qt::WaitCursor);
}

void Tree_Expanded(QWidget* form, bool) {
    form->unsetCursor();
    Holdfast::ShowBusy(false);
}

void Files_QueryContinue(QWidget* form, short* cancel) {
    Holdfast::LogMsg(QStringLiteral("Files_QueryContinue ") + QString::number(QueryCount) + QStringLiteral(" in ") + form->windowTitle());
    // Wraps to 0 at the top of the range, as adding 1 there would overflow.
    QueryCount = QueryCount == INT32_MAX ? 0 : QueryCount + 1;
    // Lets waiting clicks and closes run now. One of them may call StopListing and set state 2, so
    // the state is tested only after this.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ListingState == 2) {
        Holdfast::LogMsg(QStringLiteral("CANCELLING Listing"));
        // A non-zero value tells the control to give up the listing; SetListerPath then gets
        // control back and replays the action.
        if (cancel) *cancel = 1;
    }
}

// Adds the changed item's path and flags as a rule to the set behind the rules list. Returns
// false, with nothing marked changed, when the item, the rules form or its rule set is missing.
bool Files_ItemChanged(QWidget* listerForm, QWidget* rulesForm, int index) {
    Holdfast::LogMsg(QStringLiteral("Files_ItemChanged(") + QString::number(index) + QStringLiteral(") in ") + listerForm->windowTitle());
    QObject* item = nullptr;
    QMetaObject::invokeMethod(files(listerForm), "Item", Q_RETURN_ARG(QObject*, item), Q_ARG(int, index));
    // Item hands over an object that is ours to destroy, on the early returns too.
    const std::unique_ptr<QObject> rule(item);
    if (!rule || !rulesForm) return false;
    const std::unique_ptr<QObject> rules = rulesOf(rulesForm);
    if (!rules) return false;
    QMetaObject::invokeMethod(rules.get(), "AddRule", Q_ARG(QString, rule->property("Path").toString()),
                              Q_ARG(int, rule->property("Flags").toInt()));
    // The lister form carries the mark, which is where Tree_Click looks before it stores the
    // rules.
    Holdfast::SetDirty(listerForm, true);
    return true;
}

namespace {
void setState(QWidget* form, short state) {
    // Drops the request while the console is busy, which includes a running listing.
    if (Holdfast::IsBusy()) return;
    Holdfast::ShowBusy(true);
    QMetaObject::invokeMethod(files(form), "SetState", Q_ARG(short, state));
    Holdfast::ShowBusy(false);
}
}  // namespace

// State 2 marks the selected files as included, 1 as excluded.
void IncludeFiles(QWidget* form) { setState(form, 2); }

void ExcludeFiles(QWidget* form) { setState(form, 1); }

void Files_Click(QWidget* form) {
    Holdfast::LogMsg(QStringLiteral("Files_Click in ") + form->windowTitle());
    if (auto* list = qobject_cast<QWidget*>(files(form))) list->setFocus();
}

void Files_ContextMenu(QWidget* form) {
    QObject* krFiles = files(form);
    Holdfast::LogMsg(QStringLiteral("Files_ContextMenu; index ") + QString::number(krFiles->property("SelectedItemIndex").toInt()));
    // Gives the list the focus before the menu opens.
    Files_Click(form);
    if (PrepListMenuHook) PrepListMenuHook(qobject_cast<QWidget*>(krFiles));
}

void Files_DblClick(QWidget*) {}

void Files_MouseDown(QWidget*, short, short, int, int) { Holdfast::LogMsg(QStringLiteral("Files_MouseDown")); }

void Files_MouseUp(QWidget*, short, short, int, int) { Holdfast::LogMsg(QStringLiteral("Files_MouseUp")); }

// Writes the rules list's set to the bound policy and saves it. Does nothing when the lister was
// bound without a policy, the policy has gone, or there is no rules form.
void StoreRules(QWidget* listerForm, QWidget* rulesForm, bool rebind) {
    if (!ListerPolicy || !rulesForm) return;
    const std::unique_ptr<QObject> rules = rulesOf(rulesForm);
    setObject(ListerPolicy, "Ruleset", rules.get());
    bool stored = false;
    QMetaObject::invokeMethod(ListerPolicy, "Modify", Q_RETURN_ARG(bool, stored));
    if (!rebind) return;
    QObject* krFiles = files(listerForm);
    // Rebinding gives the file list the policy's ID and the server again, for callers that stay on
    // the same folder.
    krFiles->setProperty("ID", ListerPolicy->property("ID").toInt());
    setObject(krFiles, "Context", ListerServer);
}

}  // namespace PolicyEditor
