/*
 * Shows and edits the properties of the current server on five tab pages. Form_Load fills the
 * pages through the Load methods, and Apply runs the matching Save methods, most of which write
 * only when their page's change flag is set. Edits have to raise the dialog's dirty flag as well,
 * because Apply does nothing on a clean dialog. Write failures are collected in
 * Holdfast::RPCErrorSeen; one failure keeps the flags set and the dialog open. The dialog closes
 * itself when the server is found to be disconnected.
 */
#include "console/servers/frmserverprops.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "ax/axlvw.h"
#include "console/frmbrowse.h"
#include "console/frmpausewait.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"
#include "console/servers/proppages.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Server Properties window");
// Listed in the order of fraArray; kLogsPage and kBackupPage are positions in this list. Each
// string serves as the tab's label and as the key that ties the tab to its page, so the strings
// must differ.
const QString kTabs[] = {QStringLiteral("General"), QStringLiteral("Logs and Alerts"), QStringLiteral("Filters"),
                         QStringLiteral("Replica Service"), QStringLiteral("Backup Service")};
constexpr int kLogsPage = 1;
constexpr int kBackupPage = 4;
// Offered in the box when the stored number of days is 0, so that switching deletion on starts
// from a usable value.
constexpr int kJanitorDefaultDays = 90;

QObject* server() { return Holdfast::CurrentServer.get(); }

// The whole number a box holds: empty or blank is 0, anything else that
// is not a number is none.
bool wholeNumber(const QLineEdit* box, qlonglong& value) {
    // Examples: " 12 " gives 12, a blank box gives 0 and true, "abc" gives false with value set to
    // 0.
    const QString text = box->text().trimmed();
    if (text.isEmpty()) {
        value = 0;
        return true;
    }
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok;
}

void paintAsForm(QWidget* form, QLineEdit* box) {
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, form->palette().color(QPalette::Window));
    box->setPalette(palette);
}

}  // namespace

frmServerProps::frmServerProps(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmServerProps"));
    setProperty("HelpContextID", 525);
    build();
}

frmServerProps::~frmServerProps() = default;

void frmServerProps::Show(QWidget* owner) {
    frmServerProps dialog(owner);
    dialog.Form_Load();
    UiSeam().RunDialog(dialog);
}

// Loads under the busy flag, which makes Apply and OK return at once, and under loading_, which
// keeps chkSubs_Click from taking a programmed toggle for an edit. LoadJanitor runs the option's
// click handler, which marks the dialog changed, so the flags are reset after all the loading.
void frmServerProps::Form_Load() {
    loading_ = true;
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    Holdfast::SetBusy(this, true);
    CurrentTab = 0;
    {
        // Removing and adding tabs emits currentChanged; blocked, it cannot reach TabStrip1_Click
        // before the keys and pages agree.
        const QSignalBlocker quiet(TabStrip1);
        while (TabStrip1->count() > 0) TabStrip1->removeTab(0);
        for (size_t i = 0; i < fraArray.size(); ++i) {
            TabStrip1->addTab(kTabs[i]);
            TabStrip1->setTabData(int(i), kTabs[i]);
            fraArray[i]->setProperty("Tag", kTabs[i]);
        }
        TabStrip1->setCurrentIndex(0);
    }
    for (size_t i = 0; i < fraArray.size(); ++i) PropPages::Place(client, fraArray[i], i == 0);
    setWindowTitle(server() ? server()->property("Name").toString() + QStringLiteral(" Properties") : QString());
    LoadGeneral();
    LoadJanitor();
    // The remaining pages need a live connection. Both busy and loading_ must be released on this
    // way out too, or the dialog could not be closed.
    if (!server() || !server()->property("IsConnected").toBool()) {
        Holdfast::SetBusy(this, false);
        loading_ = false;
        return;
    }
    LoadExclusions();
    LoadReplica();
    LoadCacheSettings();
    ApplyOK = true;
    Cancelling = false;
    LogsChanged = ReplicaChanged = RulesChanged = false;
    Holdfast::SetDirty(this, false);
    Holdfast::SetBusy(this, false);
    loading_ = false;
}

void frmServerProps::LoadGeneral() {
    // Done before the server test, so the boxes look read-only even when there is nothing to show.
    for (QLineEdit* box : txtGeneral) paintAsForm(this, box);
    lblVersion->setText(QStringLiteral("Quillbank Software Version"));
    if (!server()) return;
    const QString address = server()->property("IPAddress").toString();
    // An empty address is shown in words, for example "alpha  (not connected)".
    txtGeneral[0]->setText(server()->property("HostName").toString() + QStringLiteral("  (") +
                           (address.isEmpty() ? QStringLiteral("not connected") : address) + u')');
    txtGeneral[1]->setText(server()->property("OSVersion").toString());
    txtGeneral[2]->setText(server()->property("VersionString").toString());
}

// Keeps two owned objects, the policy and its parameters, because SaveJanitor writes through both.
// If either is missing the page stays unfilled and SaveJanitor does nothing.
void frmServerProps::LoadJanitor() {
    JanitorPolicy.reset(server() ? server()->property("Janitor").value<QObject*>() : nullptr);
    if (!JanitorPolicy) return;
    JanitorParams.reset(JanitorPolicy->property("JobParams").value<QObject*>());
    if (!JanitorParams) return;
    const int days = JanitorParams->property("DaysToKeepStatus").toInt();
    // Zero stored days means the second option. A stored 30 selects option 0 with 30 in the box; a
    // stored 0 selects option 1 and shows 90 in a disabled box.
    const int index = days != 0 ? 0 : 1;
    txtKeep->setText(QString::number(days != 0 ? days : kJanitorDefaultDays));
    optDelete[size_t(index)]->setChecked(true);
    // Called directly because setChecked emits nothing for an option that is already checked, and
    // the box would keep its old enabled state.
    optDelete_Click(index);
}

// The order matters: the days go into the parameters, the parameters into the policy, and Modify
// is invoked last so that it works on the new values.
void frmServerProps::SaveJanitor() {
    if (!LogsChanged || !JanitorPolicy || !JanitorParams) return;
    Holdfast::LogMsg(QStringLiteral("Saving Janitor parameters"));
    qlonglong days = 0;
    if (optDelete[0]->isChecked() && !wholeNumber(txtKeep, days)) days = 0;
    // Option 1 is saved as 0, the value LoadJanitor reads back as that option.
    JanitorParams->setProperty("DaysToKeepStatus", optDelete[0]->isChecked() ? int(days) : 0);
    JanitorPolicy->setProperty("JobParams", QVariant::fromValue<QObject*>(JanitorParams.get()));
    QMetaObject::invokeMethod(JanitorPolicy.get(), "Modify");
}

void frmServerProps::LoadExclusions() {
    if (!server()->property("IsConnected").toBool()) return;
    // Owned here and freed on return; the rule list is filled from it in between.
    const std::unique_ptr<QObject> rules(server()->property("Exclusions").value<QObject*>());
    KRRules->setContext(rules.get());
    PolicyEditor::EnableRuleButtons(this);
}

void frmServerProps::SaveExclusions() {
    Holdfast::LogMsg(QStringLiteral("Saving exclusions"));
    if (!RulesChanged) {
        Holdfast::LogMsg(QStringLiteral("  NOT!"));
        return;
    }
    // Context hands out the edited rules as an object this method owns, so it is freed once the
    // property has been set.
    const std::unique_ptr<QObject> rules(KRRules->Context());
    server()->setProperty("Exclusions", QVariant::fromValue<QObject*>(rules.get()));
}

void frmServerProps::LoadReplica() {
    const QString prefix = server()->property("DriveMappingPrefix").toString();
    txtReplicaDefault->setText(prefix);
    txtReplicaDefault->setProperty("Tag", prefix);
    paintAsForm(this, txtReplicaDefault);
}

void frmServerProps::SaveReplica() {
    if (ReplicaChanged) server()->setProperty("DriveMappingPrefix", txtReplicaDefault->text());
}

void frmServerProps::LoadCacheSettings() {
    txtMBFree->setText(QString::number(server()->property("CacheFree").toInt()));
}

// Has no change flag of its own: an Apply that gets this far writes the value, whichever page was
// edited.
void frmServerProps::SaveCacheSettings() {
    Holdfast::LogMsg(QStringLiteral("Saving Holdfast parameters"));
    qlonglong megabytes = 0;
    wholeNumber(txtMBFree, megabytes);
    server()->setProperty("CacheFree", int(megabytes));
}

// Checks just the page given; the other three pages have no rules here. A blank box counts as 0
// and is refused by the same test as a typed 0. The days are checked only while deletion is
// switched on.
bool frmServerProps::ValidateTab(int index) {
    qlonglong value = 0;
    if (index == kLogsPage && optDelete[0]->isChecked()) {
        if (!wholeNumber(txtKeep, value) || value < 1) {
            Holdfast::MsgBox(this, QStringLiteral("Enter a number greater than zero."), 48);
            return false;
        }
    }
    if (index == kBackupPage && (!wholeNumber(txtMBFree, value) || value < 1)) {
        Holdfast::MsgBox(this, QStringLiteral("Enter a number greater than zero."), 48);
        txtMBFree->setFocus();
        return false;
    }
    return true;
}

// Finds the page by the tab's key, not its position. An unknown key or a tab number of -1 matches
// no page, so found stays at CurrentTab and nothing moves.
void frmServerProps::TabStrip1_Click(int tab) {
    const QString key = TabStrip1->tabData(tab).toString();
    int found = CurrentTab;
    for (size_t i = 0; i < fraArray.size(); ++i)
        if (fraArray[i]->property("Tag").toString() == key) {
            found = int(i);
            break;
        }
    if (found == CurrentTab) return;
    PropPages::Place(client, fraArray[size_t(CurrentTab)], false);
    PropPages::Place(client, fraArray[size_t(found)], true);
    CurrentTab = found;
}

void frmServerProps::cmdApply_Click() {
    if (Holdfast::IsBusy()) return;
    if (!Holdfast::IsDirty(this)) return;
    if (!ValidateTab(CurrentTab)) {
        ApplyOK = false;
        return;
    }
    ApplyOK = true;
    Holdfast::SetBusy(this, true);
    // Each write reports its own failure; the dialog only needs to know
    // whether any failed, so that nothing unwritten is taken as stored.
    Holdfast::RPCErrorSeen = false;
    // All four run even if an earlier one fails. On failure the change flags stay set, so the next
    // Apply repeats the writes that had already succeeded as well.
    SaveJanitor();
    SaveExclusions();
    SaveReplica();
    SaveCacheSettings();
    if (Holdfast::RPCErrorSeen) {
        ApplyOK = false;
    } else {
        Holdfast::SetDirty(this, false);
        LogsChanged = ReplicaChanged = RulesChanged = false;
    }
    Holdfast::SetBusy(this, false);
}

void frmServerProps::cmdOk_Click() {
    // Tested here too, because Apply returns silently when busy and an older ApplyOK would then
    // close the dialog.
    if (Holdfast::IsBusy()) return;
    cmdApply_Click();
    if (ApplyOK) accept();
}

void frmServerProps::cmdCancel_Click() {
    Cancelling = true;
    reject();
}

// The close box, Esc, OK and Cancel all pass through here. Cancelling is reset before the refusal,
// so tabs are validated again if the dialog has to stay open.
void frmServerProps::done(int result) {
    const bool refused = Holdfast::BusyCantUnload();
    Cancelling = false;
    if (refused) return;
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}

void frmServerProps::optDelete_Click(int index) {
    Holdfast::EnableTextBox(this, txtKeep, index == 0);
    Holdfast::SetDirty(this, true);
    LogsChanged = true;
    // While Form_Load runs the box is not visible yet, so loading does not move the focus.
    if (index == 0 && txtKeep->isVisible()) txtKeep->setFocus();
}

// A cancelled rule dialog does not make the dialog dirty, so on its own it gives Apply nothing to
// do.
void frmServerProps::ruleEdited(bool accepted) {
    if (accepted) Holdfast::SetDirty(this, true);
    RulesChanged = true;
}

void frmServerProps::cmdAdd_Click() { ruleEdited(PolicyEditor::RuleAdd(this)); }

void frmServerProps::cmdChange_Click() { ruleEdited(PolicyEditor::RuleChange(this)); }

void frmServerProps::cmdRemove_Click() {
    PolicyEditor::RuleRemove(this);
    // RuleRemove's outcome is not asked for; a removal counts as an accepted edit.
    ruleEdited(true);
}

void frmServerProps::chkSubs_Click() {
    if (loading_) return;
    ruleEdited(true);
}

// Mode and starting value go in through the globals, and the result is read from BrowsePath. A
// cancelled browse leaves the box, its Tag and ReplicaChanged as they were.
void frmServerProps::cmdReplicaBrowse_Click() {
    Holdfast::DialogOK = false;
    Holdfast::BrowseTarget.clear();
    Holdfast::PauseWaitMode = QStringLiteral("map");
    Holdfast::BrowsePath = txtReplicaDefault->text();
    frmBrowse::Browse(this);
    if (!Holdfast::DialogOK) return;
    txtReplicaDefault->setText(Holdfast::BrowsePath);
    txtReplicaDefault->setProperty("Tag", Holdfast::BrowsePath);
    ReplicaChanged = true;
}

void frmServerProps::closeWhenNotConnected() {
    if (server() && !server()->property("IsConnected").toBool()) reject();
}

void frmServerProps::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    for (size_t i = 0; i < fraArray.size(); ++i) PropPages::Place(client, fraArray[i], int(i) == CurrentTab);
    // Deferred to the event loop so that the dialog is not rejected in the middle of being shown.
    QTimer::singleShot(0, this, &frmServerProps::closeWhenNotConnected);
}

void frmServerProps::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // ActivationChange arrives on losing activation as well as on gaining it. The test limits the
    // check to coming back, when the connection may have dropped in the meantime.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) closeWhenNotConnected();
}

bool frmServerProps::eventFilter(QObject* watched, QEvent* event) {
    if (watched == client && event->type() == QEvent::Resize && fraArray[0])
        for (size_t i = 0; i < fraArray.size(); ++i) PropPages::Place(client, fraArray[i], int(i) == CurrentTab);
    auto* box = qobject_cast<QLineEdit*>(watched);
    // The box is also the timer's context object, so the call is dropped if the box is destroyed
    // first.
    if (box && event->type() == QEvent::FocusIn) QTimer::singleShot(0, box, [box] { Holdfast::SelectAllText(box); });
    // txtFile takes free text and is exempt; the other watched line edits accept digits only.
    if (box && box != txtFile && Holdfast::RefuseNonDigit(event)) return true;
    return QDialog::eventFilter(watched, event);
}
