/*
 * Shows the policies of a server, or of one platform pair, and carries each button's change
 * through to the server. FillList reads the policies into objects this dialog owns, and the list
 * items carry bare pointers to them, so a refill invalidates every policy pointer taken earlier.
 * The handlers start from selectedPolicy, run any further dialogs first, and make app_ point at
 * server_ before a server call. Edits are made on the policy object in memory and undone if the
 * user cancels or the server refuses. A null pair_ means the server's own policies, which changes
 * the calls used and the job types offered.
 */
#include "workbench/wbpolicies.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbjobparams.h"
#include "workbench/wbpolicytype.h"
#include "workbench/wbrules.h"
#include "workbench/wbschedule.h"
#include "workbench/wbsmall.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

// Dialog template number handed to SetTemplate in the constructor.
constexpr int IDD_POLICIES = 132;
// Bits of m_Flags. They are independent, so a policy can be disabled and canceled at once.
constexpr uint32_t kDisabled = 1, kCanceled = 2;

// Shared by the two places that meet a job type they have no case for: RunJobParams and
// OnNewPolicy.
QString notWritten() { return QStringLiteral("Sorry, objbench UI code not written yet for that case"); }

// The item's user data is a bare pointer into policies_, good only until the next FillList. A null
// item gives null.
CObPolicy* policyOf(const QListWidgetItem* item) {
    return item ? static_cast<CObPolicy*>(item->data(Qt::UserRole).value<void*>()) : nullptr;
}

}  // namespace

// Enabled is the absence of the disabled bit, so 0 gives "Enabled", 2 gives "Enabled, Canceled"
// and 3 gives "Disabled, Canceled".
QString CDlgPolicies::FlagsText(uint32_t flags) {
    QString text = flags & kDisabled ? QStringLiteral("Disabled") : QStringLiteral("Enabled");
    if (flags & kCanceled) text += QStringLiteral(", Canceled");
    return text;
}

// Writes only the union member that belongs to jobType; params.jobtype is left alone, so the
// caller must set it as well. Type 1 has no defaults here although RunJobParams has a dialog for
// it.
bool CDlgPolicies::FillDefaults(KRpsJobParamsStruct& params, uint32_t jobType) {
    // Common part of the three replication types 2, 3 and 10, which differ here only in their
    // flags. It must run after the memset, which would wipe these values again.
    auto repDefaults = [](KRpsRepCommonParamsStruct& c, uint32_t flags) {
        c.Flags = flags;
        c.DestStore = 2;
        c.setting = 2;
        c.netCapacity = 10000;
        c.netPercent = 0;
    };
    switch (jobType) {
        case 2:
            std::memset(&params.U.dynRep, 0, sizeof params.U.dynRep);
            repDefaults(params.U.dynRep.common, 1);
            return true;
        case 3:
            std::memset(&params.U.scanIntRep, 0, sizeof params.U.scanIntRep);
            repDefaults(params.U.scanIntRep.common, 1);
            params.U.scanIntRep.interval = 60;
            return true;
        case 4:
            std::memset(&params.U.script, 0, sizeof params.U.script);
            return true;
        case 5:
            std::memset(&params.U.janitor, 0, sizeof params.U.janitor);
            params.U.janitor.DaysToKeepStatus = 90;
            return true;
        case 6:
            std::memset(&params.U.test, 0, sizeof params.U.test);
            params.U.test.nSecs = 30;
            return true;
        case 10:
            std::memset(&params.U.regRep, 0, sizeof params.U.regRep);
            repDefaults(params.U.regRep.common, 3);
            params.U.regRep.interval = 60;
            return true;
        default:
            return false;
    }
}

// Neither server nor pair is owned, so both must outlive the dialog.
CDlgPolicies::CDlgPolicies(CWorkbenchApp* app, CObServer* server, CObPlatformPair* pair, QWidget* parent)
    : QDialog(parent), app_(app), server_(server), pair_(pair) {
    wb::SetTemplate(this, IDD_POLICIES, QStringLiteral("Policies"));
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    left->addWidget(named(new QLabel(this), 1014));
    list_ = named(new QListWidget(this), 1013);
    left->addWidget(list_);
    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel(QStringLiteral("ID:"), this), 0, 0);
    id_ = named(new QLabel(this), 1006);
    fields->addWidget(id_, 0, 1);
    fields->addWidget(new QLabel(QStringLiteral("Flags:"), this), 1, 0);
    flags_ = named(new QLabel(this), 1071);
    fields->addWidget(flags_, 1, 1);
    left->addLayout(fields);
    layout->addLayout(left, 1);
    auto* buttons = new QVBoxLayout;
    // Each button is wired to a member function and gets its numeric ID through named. The pointer
    // is returned so that buttons which depend on the selection can be kept.
    auto button = [&](const char* text, int id, void (CDlgPolicies::*slot)()) {
        auto* b = named(new QPushButton(QString::fromLatin1(text), this), id);
        buttons->addWidget(b);
        connect(b, &QPushButton::clicked, this, slot);
        return b;
    };
    // Not kept in a member, because creating a policy needs no selection and the button is never
    // disabled.
    button("&New Policy...", 1026, &CDlgPolicies::OnNewPolicy);
    delete_ = button("&Delete Policy", 1009, &CDlgPolicies::OnDelete);
    run_ = button("&Run Now", 1019, &CDlgPolicies::OnRunNow);
    enable_ = button("Enable", 1072, &CDlgPolicies::OnEnable);
    type_ = button("&Type...", 1147, &CDlgPolicies::OnType);
    rules_ = button("&Edit Rules...", 1027, &CDlgPolicies::OnEditRules);
    params_ = button("Job &Params...", 1045, &CDlgPolicies::OnJobParams);
    schedule_ = button("&Schedule...", 1069, &CDlgPolicies::OnSchedule);
    prioritize_ = button("Prioriti&ze", 1258, &CDlgPolicies::OnPrioritize);
    auto* close = named(new QPushButton(QStringLiteral("Close"), this), 2);
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(list_, &QListWidget::currentRowChanged, this, &CDlgPolicies::ShowSelection);
    // Has to come last: it ends in ShowSelection, which touches the labels and all the buttons
    // made above.
    FillList(0);
}

// Defined here because the header only forward-declares CObPolicy, and destroying the unique_ptrs
// in policies_ needs the complete type.
CDlgPolicies::~CDlgPolicies() = default;

void CDlgPolicies::Report(const CObException& e) { CWorkbenchApp::ReportException(e); }

// In Qt an item can be current without being selected, so both are checked. The handlers then
// treat a deselected row as no policy at all.
CObPolicy* CDlgPolicies::selectedPolicy() const {
    QListWidgetItem* item = list_->currentItem();
    return item && item->isSelected() ? policyOf(item) : nullptr;
}

// Rebuilds the list from the server. If reading fails halfway, the failure is reported and the
// policies read so far stay listed and usable.
void CDlgPolicies::FillList(uint32_t wanted) {
    {
        // Clearing moves the current row, and that signal would run ShowSelection in the middle of
        // the rebuild. The items also go before policies_, so none is left pointing at a destroyed
        // policy.
        const QSignalBlocker quiet(list_);
        list_->clear();
    }
    policies_.clear();
    all_.clear();
    try {
        app_->SetCurrentServer(server_);
        void* handle = pair_ ? pair_->POFindOpen() : server_->POFindOpen();
        // Closes the search on every way out of the block, including an exception from POFindNext.
        // It is created after the open succeeded, so a failed open closes nothing.
        struct Closer {
            CDlgPolicies* self;
            void* handle;
            // The destructor may run while another exception is unwinding, and one leaving it
            // would end the program, so a failing close is reported here instead.
            ~Closer() {
                try {
                    if (self->pair_)
                        self->pair_->POFindClose(handle);
                    else
                        self->server_->POFindClose(handle);
                } catch (const CObException& e) {
                    CWorkbenchApp::ReportException(e);
                }
            }
        } closer{this, handle};
        for (;;) {
            auto policy = std::make_unique<CObPolicy>();
            const int got = pair_ ? pair_->POFindNext(handle, *policy) : server_->POFindNext(handle, *policy);
            if (!got) break;
            // all_ is filled for a pair only. For a server it stays empty, which keeps Prioritize
            // disabled there.
            if (pair_) all_.push_back(policy.get());
            auto* item = new QListWidgetItem(QString::fromStdU16String(policy->m_Name));
            // Moving the unique_ptr into policies_ below does not move the policy itself, so this
            // pointer and the one in all_ stay valid.
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(policy.get())));
            list_->addItem(item);
            policies_.push_back(std::move(policy));
        }
    } catch (const CObException& e) {
        Report(e);
    }
    // Falls back to the first row when wanted is 0 or not found, and to -1 (no row) for an empty
    // list.
    int row = list_->count() > 0 ? 0 : -1;
    for (int i = 0; wanted != 0 && i < list_->count(); ++i)
        if (policyOf(list_->item(i))->m_ID == wanted) row = i;
    {
        // The signal is held back and ShowSelection called once by hand, since setting an
        // unchanged row, such as -1 on an empty list, would send no signal.
        const QSignalBlocker quiet(list_);
        list_->setCurrentRow(row);
    }
    ShowSelection();
}

// Brings labels and buttons in line with the selected policy. Handlers call it again after
// changing a policy, because the row then stays the same and no signal comes.
void CDlgPolicies::ShowSelection() {
    CObPolicy* policy = selectedPolicy();
    for (QPushButton* b : {rules_, schedule_, params_, type_, run_, delete_, enable_, prioritize_})
        b->setEnabled(policy != nullptr);
    if (!policy) {
        id_->clear();
        flags_->clear();
        enable_->setText(QStringLiteral("Enable"));
        return;
    }
    flags_->setText(FlagsText(policy->m_Flags));
    // Shown as a signed number, so an ID of 0xFFFFFFFF reads -1.
    id_->setText(QString::number(static_cast<int32_t>(policy->m_ID)));
    // These two narrow the general enabling above: with an ID of 0 there is no ruleset or schedule
    // to open.
    rules_->setEnabled(policy->m_RulesID != 0);
    schedule_->setEnabled(policy->m_SchedID != 0);
    // The button names the action, not the state: a disabled policy offers "Enable".
    enable_->setText(policy->m_Flags & kDisabled ? QStringLiteral("Enable") : QStringLiteral("Disable"));
    bool prioritize = false;
    if (all_.size() >= 2) {
        // GetPolicyGroup works on a copy so that all_ keeps the full list. Ordering makes sense
        // only if at least two policies are left in the group.
        std::vector<CObPolicy*> group = all_;
        policy->GetPolicyGroup(group);
        prioritize = group.size() >= 2;
    }
    prioritize_->setEnabled(prioritize);
}

// The caller has already changed the policy in memory and passes the copy it took before that. The
// three fields put back are the ones the callers change: flags in OnEnable, parameters in
// OnJobParams, and name and parameters in OnType. A handler that changes another field must add it
// here.
bool CDlgPolicies::ModifyOrRestore(CObPolicy* policy, const CObPolicy& before) {
    try {
        app_->SetCurrentServer(server_);
        policy->Modify();
        return true;
    } catch (const CObException& e) {
        // What the server refused is not shown as if it had taken it.
        policy->m_Flags = before.m_Flags;
        policy->m_JobParams = before.m_JobParams;
        policy->m_Name = before.m_Name;
        Report(e);
        ShowSelection();
        return false;
    }
}

void CDlgPolicies::OnRunNow() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) {
        UiSeam().MessageBox(this, QStringLiteral("Please select a policy to run"), QMessageBox::NoIcon);
        return;
    }
    try {
        app_->SetCurrentServer(server_);
        policy->RunNow();
    } catch (const CObException& e) {
        Report(e);
    }
}

void CDlgPolicies::OnDelete() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) {
        UiSeam().MessageBox(this, QStringLiteral("Please select a policy to delete"), QMessageBox::NoIcon);
        return;
    }
    // No is the default button, so pressing Enter by habit deletes nothing.
    if (UiSeam().MessageBox(
            this, QStringLiteral("Really delete policy '%1'?").arg(QString::fromStdU16String(policy->m_Name)),
            QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    try {
        app_->SetCurrentServer(server_);
        policy->Delete();
    } catch (const CObException& e) {
        Report(e);
        return;
    }
    // This destroys the object behind policy, which must not be used afterwards. When the delete
    // fails, the early return leaves the list as it was.
    FillList(0);
}

void CDlgPolicies::OnEnable() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) return;
    const CObPolicy before = *policy;
    // Flips the disabled bit alone: 3 becomes 2, so a canceled policy stays canceled.
    policy->m_Flags ^= kDisabled;
    ModifyOrRestore(policy, before);
    ShowSelection();
}

// Picks the dialog by params.jobtype and hands it the record itself. A caller that must survive a
// cancel keeps its own copy and puts it back when this returns false.
bool CDlgPolicies::RunJobParams(KRpsJobParamsStruct& params) {
    std::unique_ptr<QDialog> dialog;
    switch (params.jobtype) {
        case 1:
        case 2:
        case 3:
            dialog = std::make_unique<CDlgReplicationParams>(server_, params, this);
            break;
        case 4:
            dialog = std::make_unique<CDlgScriptParams>(params, this);
            break;
        case 5:
            dialog = std::make_unique<CDlgJanitorParams>(params, this);
            break;
        case 6:
            dialog = std::make_unique<CDlgTestParams>(params, this);
            break;
        case 10:
            dialog = std::make_unique<CDlgRegistryReplicationParams>(server_, params, this);
            break;
        default:
            UiSeam().MessageBox(this, notWritten(), QMessageBox::NoIcon);
            return false;
    }
    return UiSeam().RunDialog(*dialog) == QDialog::Accepted;
}

void CDlgPolicies::OnJobParams() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) {
        UiSeam().MessageBox(this, QStringLiteral("Please select a policy to update"), QMessageBox::NoIcon);
        return;
    }
    // Taken before the dialog gets the live record, and used both for a cancel and for a refusal
    // by the server.
    const CObPolicy before = *policy;
    if (!RunJobParams(policy->m_JobParams)) {
        policy->m_JobParams = before.m_JobParams;
        return;
    }
    ModifyOrRestore(policy, before);
}

void CDlgPolicies::OnSchedule() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) return;
    try {
        app_->SetCurrentServer(server_);
        CObTimeSchedule schedule;
        // The schedule is read afresh each time. Only its enable times are replaced below, and the
        // rest of the record goes back as it was looked up.
        server_->TSLookup(policy->m_SchedID, schedule);
        CDlgSchedule dialog(this);
        dialog.setPolicyName(QString::fromStdU16String(policy->m_Name));
        dialog.setLines(CDlgSchedule::LinesFromMarks(schedule.m_Sched.aEnableTimes));
        if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
        CDlgSchedule::MarksFromLines(dialog.lines(), schedule.m_Sched.aEnableTimes);
        // The current server is state of the whole application, and other windows may have changed
        // it while the dialog ran, so it is set again.
        app_->SetCurrentServer(server_);
        schedule.Modify();
    } catch (const CObException& e) {
        Report(e);
    }
}

void CDlgPolicies::OnEditRules() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) return;
    try {
        app_->SetCurrentServer(server_);
        CObRuleset rules, exclusions;
        std::vector<CObDriveMapping> mappings;
        policy->GetRuleset(rules);
        // Exclusions and drive mappings exist for a pair only; for a server the dialog gets null
        // pointers in their place.
        if (pair_) {
            pair_->m_pTarget->GetExclusions(exclusions);
            pair_->GetDriveMappings(mappings);
        }
        CDlgRules dialog(QStringLiteral("Rules for %1").arg(QString::fromStdU16String(policy->m_Name)), rules,
                         pair_ ? &exclusions : nullptr, pair_ ? &mappings : nullptr, this);
        if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
        app_->SetCurrentServer(server_);
        policy->ModifyRuleset(&dialog.rules());
    } catch (const CObException& e) {
        Report(e);
    }
}

void CDlgPolicies::OnType() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) {
        UiSeam().MessageBox(this, QStringLiteral("Please select a policy to update"), QMessageBox::NoIcon);
        return;
    }
    std::unique_ptr<CDlgPolicyType> dialog;
    if (pair_)
        dialog = std::make_unique<CDlgPairPolicyType>(this);
    else
        dialog = std::make_unique<CDlgServerPolicyType>(this);
    dialog->m_Name = QString::fromStdU16String(policy->m_Name);
    dialog->m_JobType = policy->m_JobParams.jobtype;
    // Load copies the two fields preset above into the controls, so it must follow them.
    dialog->Load();
    if (UiSeam().RunDialog(*dialog) != QDialog::Accepted) return;
    const CObPolicy before = *policy;
    // With the type unchanged the existing parameters are kept. A new type, say 2 changed to 10,
    // starts from defaults and must be confirmed in its own dialog; cancelling that drops the new
    // type and name together.
    if (dialog->m_JobType != policy->m_JobParams.jobtype) {
        policy->m_JobParams.jobtype = dialog->m_JobType;
        // The result needs no check: each type the two type dialogs offer has defaults.
        FillDefaults(policy->m_JobParams, dialog->m_JobType);
        if (!RunJobParams(policy->m_JobParams)) {
            policy->m_JobParams = before.m_JobParams;
            return;
        }
    }
    // Set only after the parameter dialog, so a cancel there leaves the name untouched.
    policy->m_Name = dialog->m_Name.toStdU16String();
    if (!ModifyOrRestore(policy, before)) return;
    if (policy->m_Name != before.m_Name) {
        // Only the row's text is changed; without a refill the selection and all policy pointers
        // stay valid.
        if (QListWidgetItem* item = list_->currentItem()) item->setText(dialog->m_Name);
    }
    ShowSelection();
}

void CDlgPolicies::OnPrioritize() {
    CObPolicy* policy = selectedPolicy();
    if (!policy) return;
    std::vector<CObPolicy*> group = all_;
    policy->GetPolicyGroup(group);
    // The dialog shows the group in the order it receives, so it is sorted first. On OK the dialog
    // rewrites this same vector, which is then sent to the server.
    CObPolicy::SortPolicyGroup(group);
    CDlgPolicyPriority dialog(group, policy, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted || !dialog.changed()) return;
    // Kept as a number because FillList destroys the policy object, and used to select the same
    // policy again.
    const uint32_t current = policy->m_ID;
    try {
        app_->SetCurrentServer(server_);
        server_->POPrioritize(group);
    } catch (const CObException& e) {
        Report(e);
        return;
    }
    FillList(current);
}

// Asks for type and name, rules, parameters and schedule in turn. Nothing is sent to the server
// until the last dialog is accepted, so cancelling any of them leaves no trace.
void CDlgPolicies::OnNewPolicy() {
    CObPolicy policy;
    policy.m_pPair = pair_;
    policy.m_pServer = server_;
    policy.m_Flags = 0;
    std::unique_ptr<CDlgPolicyType> type;
    if (pair_)
        type = std::make_unique<CDlgPairPolicyType>(this);
    else
        type = std::make_unique<CDlgServerPolicyType>(this);
    // Opens on the first choice of either dialog: 2 for a pair, 6 for a server.
    type->m_JobType = pair_ ? 2 : 6;
    type->Load();
    if (UiSeam().RunDialog(*type) != QDialog::Accepted) return;
    policy.m_JobParams.jobtype = type->m_JobType;
    policy.m_Name = type->m_Name.toStdU16String();
    if (!FillDefaults(policy.m_JobParams, type->m_JobType)) {
        UiSeam().MessageBox(this, notWritten(), QMessageBox::NoIcon);
        return;
    }
    CObRuleset empty;
    std::unique_ptr<CDlgRules> rules;
    const uint32_t jobType = type->m_JobType;
    // Only types 2 and 3 are asked for rules. For the others rules stays null, and Create below
    // receives a null pointer.
    if (jobType == 2 || jobType == 3) {
        rules = std::make_unique<CDlgRules>(QStringLiteral("Rules"), empty, nullptr, nullptr, this);
        if (UiSeam().RunDialog(*rules) != QDialog::Accepted) return;
    }
    if (!RunJobParams(policy.m_JobParams)) return;
    CDlgSchedule schedule(this);
    schedule.setPolicyName(type->m_Name);
    // One string of '0' marks for each day, so a new schedule opens with no half hour marked.
    schedule.setLines(QStringList(CDlgSchedule::kDays, QString(CDlgSchedule::kHalfHours, u'0')));
    if (UiSeam().RunDialog(schedule) != QDialog::Accepted) return;
    try {
        CObTimeSchedule times;
        times.m_pServer = server_;
        times.m_Sched.idSched = 0;
        CDlgSchedule::MarksFromLines(schedule.lines(), times.m_Sched.aEnableTimes);
        app_->SetCurrentServer(server_);
        // The schedule is created first because the policy has to carry its ID, read back from the
        // record in the next line.
        times.Create();
        policy.m_SchedID = times.m_Sched.idSched;
        policy.Create(rules ? &rules->rules() : nullptr);
    } catch (const CObException& e) {
        Report(e);
        return;
    }
    FillList(policy.m_ID);
}
