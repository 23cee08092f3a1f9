// The wizard's systems page: the two server lists, the source and backup
// systems resolved and connected, their pair found (a pair that is down
// or unregistered brought back), its policies examined, and the reset of
// every later choice when the systems change.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "console/frmhelper.h"
#include "console/helperlists.h"
#include "console/holdfast.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace {

// Destination stores as they appear in WizardOptions.DestStore and in a policy's destStore.
// kNTStore goes with replication to disk, kHXStore with the choice the code below calls tape.
constexpr int kNTStore = 1;
constexpr int kHXStore = 2;
constexpr int kRegistryJob = 10;
// A pair found in either of these two states is one FindPair tries to bring back.
constexpr int kStateUnregistered = 1;
constexpr int kStateDown = 3;

QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

// An object property of a krax object: a new object, ours.
std::unique_ptr<QObject> objectOf(const QObject* from, const char* property) {
    // A null object or a property without an object gives an empty pointer, so lookups can be
    // chained, as from policy to PP to TS, with one test at the end.
    return std::unique_ptr<QObject>(from ? from->property(property).value<QObject*>() : nullptr);
}

void stop(QWidget* parent, const QString& text) { UiSeam().MessageBox(parent, text, QMessageBox::Critical); }

void unselect(QListWidget* list) {
    // Qt keeps the current row and the selection apart. Both are cleared so that chosenText, which
    // reads the selection, returns an empty name afterwards.
    list->setCurrentRow(-1);
    list->clearSelection();
}

QString chosenText(const QListWidget* list) {
    const QList<QListWidgetItem*> chosen = list->selectedItems();
    return chosen.isEmpty() ? QString() : chosen.front()->text();
}

}  // namespace

void frmProtWiz::optBackup_Click(int index) { PolicyEditor::WizardOptions.DestStore = int16_t(index == 0 ? kHXStore : kNTStore); }

void frmProtWiz::FillSystemLists() {
    // Lists that both have entries are left alone, which keeps the user's selection when the page
    // is shown again. If either is empty, both are rebuilt together.
    if (lstSource->count() >= 1 && lstTarget->count() >= 1) return;
    lstSource->clear();
    lstTarget->clear();
    CHelperLists& lists = HelperLists();
    const int count = lists.ServerCount();
    for (int i = 0; i < count; ++i) {
        // The server object is needed only for this pass; the lists keep just its name. A null one
        // is skipped, so a row number need not equal the helper's index, and FindPair looks
        // systems up by name.
        std::unique_ptr<QObject> server(lists.Server(i));
        if (!server) continue;
        const QString name = nameOf(server.get());
        Holdfast::ConnectOnDemand(server.get());
        lstSource->addItem(name);
        lstTarget->addItem(name);
    }
    if (lstTarget->count() == 1) lstTarget->setCurrentRow(0);
    if (lstSource->count() == 1) lstSource->setCurrentRow(0);
}

// Returns the page to show next, where 1 means stay. Navigation is held busy for the whole check,
// and both outcomes reach the single release at the end.
int16_t frmProtWiz::LeaveSystemsPage() {
    Holdfast::SetBusyNav(this, true);
    // Read before PrevSource is updated below. It is null until a first pass succeeds, and with no
    // earlier choice there is nothing to reset.
    const bool hadChoice = !PrevSource.isNull();
    int16_t next = 1;
    if (!FindPair(chosenText(lstSource), chosenText(lstTarget)) || !SourceServer || !TargetServer) {
        unselect(lstTarget);
    } else {
        const bool tape = optBackup[0]->isChecked();
        PolicyEditor::WizardOptions.DestStore = int16_t(tape ? kHXStore : kNTStore);
        int replicas = 0;
        if (!tape) QMetaObject::invokeMethod(TargetServer.get(), "PolicyCount", Q_RETURN_ARG(int, replicas), Q_ARG(int, kNTStore));
        // Tape goes straight to page 4. For disk, a target without replica policies needs a
        // default path (2), a target that has some but none for this pair needs mappings (3), and
        // a pair with a replica goes to 4. With 5 policies on the target and none in this pair,
        // the result is 3.
        next = tape ? 4 : replicas == 0 ? 2 : !PairHasReplica ? 3 : 4;
        const QString source = nameOf(SourceServer.get());
        const QString target = nameOf(TargetServer.get());
        // Later choices are dropped only when a system really changed, so going back and forward
        // with the same two keeps them. Passing false leaves the destination just chosen on this
        // page alone.
        if (hadChoice && (PrevTarget != target || PrevSource != source)) ResetPolicySettings(false);
        PrevSource = source;
        PrevTarget = target;
    }
    Holdfast::SetBusyNav(this, false);
    return next;
}

// Resolves both systems, then looks for their pair. True does not promise a pair: when none exists
// yet, Pair is empty and the pair's fields are set as for one without policies.
bool frmProtWiz::FindPair(const QString& sourceName, const QString& targetName) {
    CHelperLists& lists = HelperLists();
    auto resolve = [&](const QString& name, std::unique_ptr<QObject>& server, QListWidget* list) {
        const int index = lists.FindServer(name);
        if (index < 0) {
            stop(this, QStringLiteral("Unable to connect to ") + name);
            return false;
        }
        server.reset();
        server.reset(lists.Server(index));
        if (!server) {
            stop(this, QStringLiteral("Can't connect to ") + name);
            unselect(list);
            return false;
        }
        // A system that cannot be connected or is still recovering is dropped again, so the member
        // never holds a server that failed this test.
        if (!Holdfast::ConnectListChoice(list) || Holdfast::IsRecovering(server.get(), false)) {
            server.reset();
            unselect(list);
            return false;
        }
        return true;
    };
    if (!resolve(sourceName, SourceServer, lstSource)) return false;
    if (!resolve(targetName, TargetServer, lstTarget)) return false;
    if (!CheckSystems()) {
        SourceServer.reset();
        TargetServer.reset();
        return false;
    }
    QString host = SourceServer->property("HostName").toString();
    // The pair context must be set before FindPP and lists.Pair, because neither call is told
    // which target it is about.
    lists.SetPairContext(TargetServer.get());
    frmHelper& helper = frmHelper::Get();
    const int16_t index = helper.FindPP(host);
    Pair.reset();
    if (index < 0) {
        PairHasReplica = false;
        PairPolicyCount = 0;
        RegistryAllowed = true;
        return true;
    }
    Pair.reset(lists.Pair(index));
    // ExaminePairPolicies counts and fetches policies without naming a pair, so this context has
    // to be in place before it runs.
    lists.SetPolicyContext(Pair.get());
    const int state = Pair ? Pair->property("State").toInt() : 0;
    const std::unique_ptr<QObject> pairSource = objectOf(Pair.get(), "PS");
    // Recovery is tried only while the pair's source is connected. The source is given the
    // target's name through DSAdd, and the host name is then read afresh for the wait.
    if ((state == kStateDown || state == kStateUnregistered) && pairSource && pairSource->property("IsConnected").toBool()) {
        bool added = false;
        QMetaObject::invokeMethod(SourceServer.get(), "DSAdd", Q_RETURN_ARG(bool, added), Q_ARG(QString, nameOf(TargetServer.get())));
        host = SourceServer->property("HostName").toString();
        // The found pair is examined whether or not it came back, so its
        // policies never count as those of an earlier pass.
        if (helper.WaitForPP(TargetServer.get(), host, true) == -1) stop(this, QStringLiteral("Problem Creating Pair?"));
    }
    ExaminePairPolicies();
    return true;
}

bool frmProtWiz::CheckSystems() {
    // Addresses are compared, not names, so one machine listed under two names is still caught.
    // The test applies only to disk; with the other option the same system may be chosen twice.
    if (optBackup[1]->isChecked() && SourceServer->property("IPAddress").toString() == TargetServer->property("IPAddress").toString()) {
        UiSeam().MessageBox(this, QStringLiteral("The source and backup systems cannot be the same when replicating to disk."),
                            QMessageBox::Warning);
        unselect(lstTarget);
        return false;
    }
    return true;
}

void frmProtWiz::ExaminePairPolicies() {
    CHelperLists& lists = HelperLists();
    // The cap keeps the count within 16 bits, and it also bounds the loop below.
    PairPolicyCount = int16_t(std::min(lists.PolicyCount(), 32767));
    RegistryAllowed = true;
    // Only this pair's policies count.
    PairHasReplica = false;
    const bool tape = optBackup[0]->isChecked();
    const QString target = nameOf(TargetServer.get());
    for (int i = 0; i < PairPolicyCount; ++i) {
        const std::unique_ptr<QObject> policy(lists.Policy(i));
        const std::unique_ptr<QObject> params = objectOf(policy.get(), "JobParams");
        if (!params) continue;
        const int jobType = params->property("jobType").toInt();
        const int destStore = params->property("destStore").toInt();
        // A registry policy blocks another only for the same target and the same kind of store.
        // With tape chosen, an existing one with kHXStore clears RegistryAllowed, while one with
        // kNTStore leaves it set but still counts as a replica.
        if (jobType == kRegistryJob) {
            const std::unique_ptr<QObject> pair = objectOf(policy.get(), "PP");
            const std::unique_ptr<QObject> pairTarget = objectOf(pair.get(), "TS");
            if (pairTarget && nameOf(pairTarget.get()) == target &&
                ((destStore == kHXStore && tape) || (destStore == kNTStore && !tape)))
                RegistryAllowed = false;
        }
        if (destStore == kNTStore) PairHasReplica = true;
    }
}

// Returns the wizard's later pages to their starting state. With opening true it also restores the
// destination and the backup options, which a mere change of systems must not touch.
void frmProtWiz::ResetPolicySettings(bool opening) {
    using PolicyEditor::Control;
    // DestroyList is called on the policy, so it has to come before the reset that deletes the
    // object.
    if (NewPolicy) QMetaObject::invokeMethod(NewPolicy.get(), "DestroyList");
    NewPolicy.reset();
    auto& options = PolicyEditor::WizardOptions;
    options.JobType = -1;
    options.Disabled = false;
    options.Flags = 0;
    options.NetCapacity = Holdfast::LinkSpeedTable.back().kbps;
    options.NetPercent = 0;
    options.Interval = 0;
    options.HoursBetweenCommit = 0;
    if (opening) {
        options.DestStore = kHXStore;
        for (QRadioButton* mode : optBackup) mode->setEnabled(true);
        optBackup[0]->setChecked(true);
    }
    Control(this, QStringLiteral("cmdAdvDBOpt"))->setEnabled(false);
    // Makes PolicyGroupSize work the size out again instead of returning the one cached for the
    // earlier systems.
    GroupSize = -1;
    Control<QCheckBox>(this, QStringLiteral("chkProtReg"))->setCheckState(Qt::PartiallyChecked);
    DataChosen = false;
    FilesPrepared = false;
    SchedPrepared = false;
    Control<QLineEdit>(this, QStringLiteral("txtDefaultPath"))->clear();
    // Cleared in its own right, since clearing a path that is already empty emits no textChanged
    // and would leave old mappings in the list.
    Control<QTreeWidget>(this, QStringLiteral("lvwMappings"))->clear();
    for (int i = 0; i < 2; ++i) Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), i)->clear();
}

void frmProtWiz::CreatePair() {
    QObject* made = nullptr;
    QMetaObject::invokeMethod(TargetServer.get(), "PPCreate", Q_RETURN_ARG(QObject*, made), Q_ARG(QObject*, SourceServer.get()));
    // The object PPCreate returns is not kept. Pair is taken from the helper's list once WaitForPP
    // reports an index, and stays empty with an error shown when it reports none.
    delete made;
    bool added = false;
    QMetaObject::invokeMethod(SourceServer.get(), "DSAdd", Q_RETURN_ARG(bool, added), Q_ARG(QString, nameOf(TargetServer.get())));
    const QString host = SourceServer->property("HostName").toString();
    const int16_t index = frmHelper::Get().WaitForPP(TargetServer.get(), host, true);
    Pair.reset(index >= 0 ? HelperLists().Pair(index) : nullptr);
    if (!Pair) stop(this, QStringLiteral("Platform pair doesn't exist?"));
}
