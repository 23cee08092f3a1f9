// The policy properties dialog's page handlers, the check of a page, and
// Apply, OK and Cancel with the schedule and options they write back.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axsch.h"
#include "console/consoleseam.h"
#include "console/holdfast.h"
#include "console/policies/frmpolicy.h"
#include "console/policies/frmpolicyprops.h"
#include "console/policies/policyeditor.h"

namespace {

// Moves edits between the policy pages and the current policy with its working job parameters. The
// loaders fill the controls, the handlers mark the dialog dirty and mostly unsaved, and the page
// check vets one page before Apply stores anything. Apply writes the schedule first and goes on to
// the rules, options and job parameters only while Saved is false. A refused write shows up in
// RPCErrorSeen, which keeps the dialog dirty and ApplyOK false, so OK does not close it.
constexpr int kScriptJob = 4;
constexpr int kNTStore = 1;
constexpr int kHXStore = 2;
constexpr int32_t kRunToCompletion = 1;
constexpr int32_t kNoPrescan = 4;
constexpr int kDays = 7;
constexpr int kHours = 24;
constexpr int kExclamation = 48;

// Flags packs several switches into one number, so a writer changes its own bit and keeps the
// others: flags 5 with bit 4 turned off gives 1.
int32_t withBit(int32_t flags, int32_t bit, bool on) { return on ? flags | bit : flags & ~bit; }

// The hours box as stored: blank counts as 6, and 6 is the default 0.
int32_t commitHoursValue(const QString& text) {
    // The text 12 is stored as 12, while blank and 6 both become 0. LoadOptions shows a stored 0
    // as 6 again, so the default survives the round trip.
    const QString hours = text.trimmed();
    const int32_t value = hours.isEmpty() ? 6 : hours.toInt();
    return value == 6 ? 0 : value;
}

// Only a text of full length made of 0 and 1 can be merged cell by cell in StoreSchedule. An empty
// text fails on its length.
bool validSchedule(const QString& text) {
    if (text.size() != PolicyEditor::kScheduleLength) return false;
    for (QChar c : text)
        if (c != u'0' && c != u'1') return false;
    return true;
}

}  // namespace

// Saved decides whether cmdApply_Click writes the job parameters, and RulesChanged whether it
// stores the rules too. Grid edits set only the dirty mark, because StoreSchedule compares the
// schedule with the stored one by itself.
void frmPolicyProps::changed(bool rules) {
    Holdfast::SetDirty(this, true);
    Saved = false;
    if (rules) RulesChanged = true;
}

// ---- Selection ----

void frmPolicyProps::KRRules_Click() {
    // Picking a rule is no edit: a dialog that was clean before the call is marked clean again,
    // and one that was already dirty stays dirty.
    const bool wasDirty = Holdfast::IsDirty(this);
    PolicyEditor::RuleSelected(this);
    if (!wasDirty) Holdfast::SetDirty(this, false);
}

void frmPolicyProps::cmdFileBrowse_Click() {
    if (Holdfast::IsBusy()) return;
    frmPolicy* window = frmPolicy::Get(this);
    // This function owns the object read from PS and deletes it on return, so it lives until the
    // browse window has closed. Without a current pair the lister gets null.
    const std::unique_ptr<QObject> pair(Holdfast::CurrentPair ? Holdfast::CurrentPair->property("PS").value<QObject*>() : nullptr);
    PolicyEditor::InitLister(pair.get(), Holdfast::CurrentPolicy.get(), window, this);
    window->Setup(this);
    // Cleared before the window opens, so a true value left from an earlier dialog cannot pass for
    // an accepted choice.
    Holdfast::DialogOK = false;
    Holdfast::ShowForm(QStringLiteral("frmPolicy"), this);
    if (!Holdfast::DialogOK) return;
    PolicyEditor::EnableRuleButtons(this);
    changed(true);
}

// ---- Schedule ----

void frmPolicyProps::cmdSetSched_Click() {
    if (optRun[1]->isChecked()) {
        Holdfast::MsgBox(this, QStringLiteral("Not allowed with the Run Once schedule option"), 0);
        return;
    }
    PolicyEditor::FillSchedule(this);
    // Needed when the stored schedule is unreadable: StoreSchedule then writes the grid only if
    // this mark is set.
    gridTouched_ = true;
    Holdfast::SetDirty(this, true);
}

void frmPolicyProps::cmdClearSched_Click() {
    PolicyEditor::ClearSchedule(this);
    gridTouched_ = true;
    Holdfast::SetDirty(this, true);
}

void frmPolicyProps::KRSched_Click() {
    PolicyEditor::ShowIntervals(this);
    // gridTouched_ is not set here because LoadSchedule also calls this to show the intervals. The
    // handler wired to the grid sets it for a real click.
    Holdfast::SetDirty(this, true);
}

void frmPolicyProps::optRun_Click(int index) {
    PolicyEditor::SchedIntervals = KRSched->Intervals();
    // RunOption holds the last accepted choice. When the new one is refused, checking the old
    // button raises its toggled signal and runs this handler again for the old index.
    if (PolicyEditor::CheckRunOption(this, index)) {
        Holdfast::SetDirty(this, true);
        RunOption = index;
    } else {
        optRun[size_t(RunOption)]->setChecked(true);
    }
    Saved = false;
}

void frmPolicyProps::LoadSchedule() {
    if (Holdfast::WideFontMode) {
        QFont face = txtCommand->font();
        face.setFamily(Holdfast::UnicodeFont.family());
        txtCommand->setFont(face);
    }
    QObject* policy = Holdfast::CurrentPolicy.get();
    // This copy is the baseline StoreSchedule merges into, so it has to hold the text from the
    // policy and not one rebuilt from the grid.
    storedSchedule_ = policy ? policy->property("Schedule").toString() : QString();
    if (!PolicyEditor::GridFromSchedule(this, storedSchedule_))
        Holdfast::LogMsg(QStringLiteral("The policy's schedule is not a week of half hours; the grid shows none of it"));
    const int type = jobType();
    if (type == kScriptJob) {
        lblLegend[0]->setText(QStringLiteral("Run script job"));
        lblLegend[1]->setText(QStringLiteral("Do not run script job"));
        txtCommand->setText(WorkJobParams->property("cmd").toString());
        fraSched[0]->setEnabled(false);
        fraSched[0]->hide();
        chkComplete->setChecked(WorkJobParams->property("Flags").toInt() & kRunToCompletion);
    } else {
        lblLegend[0]->setText(QStringLiteral("Run job"));
        lblLegend[1]->setText(QStringLiteral("Do not run job"));
        fraSched[1]->setEnabled(false);
        fraSched[1]->hide();
    }
    // RunOption needs its starting value here, since optRun_Click falls back to it when the first
    // choice is refused.
    RunOption = PolicyEditor::LoadRunOption(this, int16_t(type), WorkJobParams ? WorkJobParams->property("interval").toInt() : 0,
                                            KRSched->Intervals());
    KRSched_Click();
}

void frmPolicyProps::StoreSchedule() {
    // A cell the administrator left alone keeps both of its stored half
    // hours (a schedule drawn in half hours elsewhere loses nothing); a
    // changed cell is written into both.
    const QString grid = PolicyEditor::ScheduleFromGrid(this);
    QString text;
    if (validSchedule(storedSchedule_)) {
        text = storedSchedule_;
        for (int day = 0; day < kDays; ++day)
            for (int hour = 0; hour < kHours; ++hour) {
                // A day takes 48 characters and an hour two of them. Day 1, hour 3 starts at 48 +
                // 6 = 54, with its second half hour at 55.
                const int at = 48 * day + 2 * hour;
                // The first half hour stands for the cell. A stored 10 stays 10 while the cell is
                // on, and becomes 00 once it is turned off.
                if (grid[at] == storedSchedule_[at]) continue;
                text[at] = grid[at];
                text[at + 1] = grid[at];
            }
    } else if (gridTouched_) {
        // Nothing readable was stored: only a grid the administrator drew
        // replaces it.
        text = grid;
    }
    if (!text.isEmpty() && text != storedSchedule_) {
        // The flag is cleared so that this write alone decides whether the baseline moves on. An
        // error seen earlier is merged back afterwards, so the caller still finds it.
        const bool seen = Holdfast::RPCErrorSeen;
        Holdfast::RPCErrorSeen = false;
        Holdfast::CurrentPolicy->setProperty("Schedule", text);
        if (!Holdfast::RPCErrorSeen) storedSchedule_ = text;
        Holdfast::RPCErrorSeen = Holdfast::RPCErrorSeen || seen;
    }
    const int type = jobType();
    if (type == kScriptJob) {
        // Script jobs have no run options, so they store the command and the completion bit and
        // return before jobType and interval are touched.
        WorkJobParams->setProperty("cmd", txtCommand->text());
        WorkJobParams->setProperty("Flags", withBit(WorkJobParams->property("Flags").toInt(), kRunToCompletion, chkComplete->isChecked()));
        return;
    }
    WorkJobParams->setProperty("jobType", PolicyEditor::RunJobType(this, int16_t(type)));
    // A period that is no number was refused by the page check; the
    // stored one stays then.
    if (const std::optional<int32_t> interval = PolicyEditor::RunInterval(this)) WorkJobParams->setProperty("interval", *interval);
}

// ---- Database Option ----

void frmPolicyProps::chkGrouped_Click() {
    changed();
    const bool grouped = chkGrouped->isChecked();
    if (!grouped) optAutomatic->setChecked(true);
    for (QRadioButton* b : {optAutomatic, optManual, optWriteOrder}) b->setEnabled(grouped);
}

void frmPolicyProps::detection_Click() {
    // A choice made from code (loading, a refused choice put back).
    if (PolicyEditor::DetectionGuard) return;
    // The dialog counts as changed only when the choice is confirmed.
    if (PolicyEditor::ConfirmDetection(this, destStore() == kHXStore)) changed();
}

// ---- Options ----

void frmPolicyProps::optSpecUtil_Click() {
    const bool limit = optSpecUtil->isChecked();
    Holdfast::EnableTextBox(this, txtPercent, limit);
    cboLink->setEnabled(limit);
    QPalette palette = cboLink->palette();
    const QColor back = limit ? QColor(255, 255, 255) : this->palette().color(QPalette::Window);
    palette.setColor(QPalette::Base, back);
    palette.setColor(QPalette::Button, back);
    cboLink->setPalette(palette);
    changed();
}

void frmPolicyProps::cboLink_Click() {
    Holdfast::LogMsg(QStringLiteral("cboLink_Click"));
    changed();
}

void frmPolicyProps::LoadOptions() {
    if (jobType() == kScriptJob) {
        for (QGroupBox* g : {fraNet, fraPerf, fraTape}) {
            g->setEnabled(false);
            g->hide();
        }
        return;
    }
    for (QGroupBox* g : {fraNet, fraPerf}) {
        g->setEnabled(true);
        g->show();
    }
    const bool tape = destStore() == kHXStore;
    fraTape->setVisible(tape);
    fraTape->setEnabled(tape);
    txtWrite->setEnabled(tape);
    if (tape) {
        const int hours = WorkJobParams->property("HoursBetweenCommit").toInt();
        // Hours outside 6 to 24 are shown as 6, which covers the 0 that commitHoursValue stores
        // for the default.
        txtWrite->setText(QString::number(hours < 6 || hours > 24 ? 6 : hours));
    }
    const int32_t flags = WorkJobParams->property("Flags").toInt();
    optPrescan[(flags & kNoPrescan) ? 1 : 0]->setChecked(true);
    int32_t capacity = WorkJobParams->property("NetCapacity").toInt();
    const int32_t percent = WorkJobParams->property("NetPercent").toInt();
    // A percent of 0 means no limit, so the stored capacity is ignored and -1 goes to SpeedToIndex
    // in its place.
    if (percent == 0) {
        txtPercent->clear();
        capacity = -1;
        optDefUtil->setChecked(true);
    } else {
        optSpecUtil->setChecked(true);
        txtPercent->setText(QString::number(percent));
    }
    // A button already chosen raises no click: the boxes follow it anyway.
    optSpecUtil_Click();
    // The list has to be filled before the index is set, because an empty combo box cannot hold a
    // selection.
    PolicyEditor::FillLinkList(cboLink);
    cboLink->setCurrentIndex(PolicyEditor::SpeedToIndex(capacity));
}

void frmPolicyProps::StoreOptions() {
    WorkJobParams->setProperty("Flags", withBit(WorkJobParams->property("Flags").toInt(), kNoPrescan, optPrescan[1]->isChecked()));
    if (optDefUtil->isChecked()) {
        WorkJobParams->setProperty("NetPercent", 0);
        // Dropping the selection can raise cboLink_Click, which marks the dialog changed in the
        // middle of Apply. That is harmless only because cmdApply_Click resets the flags after
        // this call.
        cboLink->setCurrentIndex(-1);
    } else {
        // Three digits at most: always a number.
        WorkJobParams->setProperty("NetPercent", txtPercent->text().trimmed().toInt());
    }
    WorkJobParams->setProperty("NetCapacity", PolicyEditor::IndexToSpeed(cboLink->currentIndex()));
    if (destStore() == kHXStore) WorkJobParams->setProperty("HoursBetweenCommit", commitHoursValue(txtWrite->text()));
}

// ---- The page check ----

bool frmPolicyProps::ValidatePage(int page) {
    const int type = jobType();
    // A clean dialog passes unchecked, except for a script job, whose command may be blank
    // although nothing was edited.
    if (!Holdfast::IsDirty(this) && type != kScriptJob) return true;
    if (page < 0 || page > 6) return true;
    // Pages are told apart by their tag, not by their index. One whose tag matches no branch below
    // is accepted.
    const QString tag = fraArray[size_t(page)]->property("Tag").toString();
    const auto refuse = [this](const QString& text, int style, QWidget* focus) {
        Holdfast::MsgBox(this, text, style);
        if (focus) focus->setFocus();
        return false;
    };
    if (tag == kPageKeys[1]) {
        // Blank text converts to 0, so an empty period is refused together with a zero one.
        if (optRun[2]->isChecked() && txtReschedule->text().trimmed().toInt() <= 0)
            return refuse(QStringLiteral("Please enter a value greater than 0."), 0, txtReschedule);
        // Intervals() gives -1 for the full week, which neither Run Once nor a script job may use.
        if (optRun[1]->isChecked() && KRSched->Intervals() == -1)
            return refuse(QStringLiteral("A 7 x 24 schedule is not allowed with the Run Once schedule option."), kExclamation, nullptr);
        if (KRSched->Intervals() == -1 && type == kScriptJob)
            return refuse(QStringLiteral("A 7 x 24 schedule is not allowed for script jobs."), kExclamation, nullptr);
        return true;
    }
    if (tag == kPageKeys[3]) {
        // optSpecUtil_Click enables this box only for a limited network share, so its state tells
        // whether percent and link are required.
        if (txtPercent->isEnabled()) {
            if (!Holdfast::ValidPercent(txtPercent)) return false;
            if (cboLink->currentIndex() == -1)
                return refuse(QStringLiteral("Please select a capacity value for your network link."), kExclamation, cboLink);
        }
        if (destStore() == kHXStore) {
            if (txtWrite->text().trimmed().isEmpty()) txtWrite->setText(QStringLiteral("0"));
            const int hours = txtWrite->text().trimmed().toInt();
            if (hours < 6 || hours > 24)
                return refuse(QStringLiteral("Please select a value between 6 and 24 hours."), kExclamation, txtWrite);
        }
        return true;
    }
    if (tag == kPageKeys[6]) {
        // A command of blanks runs nothing either.
        if (txtCommand->text().trimmed().isEmpty()) return refuse(QStringLiteral("Please enter a command."), kExclamation, txtCommand);
        return true;
    }
    if (tag == kPageKeys[5]) return !MappingsChanged || validateMappings();
    if (tag == kPageKeys[0]) {
        // The caller owns the rules object, which is released when this branch returns. Without
        // one there is nothing to check.
        const std::unique_ptr<QObject> rules(KRRules->Context());
        if (!rules) return true;
        bool fits = false;
        // fits starts as false, so a call that cannot be made refuses the page.
        QMetaObject::invokeMethod(rules.get(), "CheckSize", Q_RETURN_ARG(bool, fits));
        if (fits && destStore() == kNTStore) return validateSelectionMappings(rules.get());
        return fits;
    }
    return true;
}

// ---- Apply, OK, Cancel ----

void frmPolicyProps::cmdApply_Click() {
    if (Holdfast::IsBusy()) return;
    const int type = jobType();
    // A clean dialog has nothing to write. The exception is a script job with a blank command,
    // which goes on so that the page check can refuse it.
    if (!Holdfast::IsDirty(this) && !(type == kScriptJob && txtCommand->text().trimmed().isEmpty())) return;
    // Only the page shown is checked here, since the tab strip checks a page when it is left.
    if (!ValidatePage(CurrentPage)) {
        ApplyOK = false;
        return;
    }
    ApplyOK = true;
    // A write the server refuses is seen here: the dialog then stays
    // changed, so OK keeps it open for another try or Cancel.
    Holdfast::RPCErrorSeen = false;
    Holdfast::SetBusy(this, true);
    // Runs outside the Saved test because drawing on the grid leaves Saved true.
    StoreSchedule();
    QObject* policy = Holdfast::CurrentPolicy.get();
    if (!Saved) {
        if (type == 2 || type == 3) {
            if (destStore() == kNTStore && MappingsChanged) {
                Holdfast::DialogOK = true;
                // A failure here ends Apply before rules and job parameters are written, though
                // the schedule has already gone out. The dirty mark stays, so a later Apply tries
                // again.
                if (!storeMappings()) {
                    Holdfast::SetBusy(this, false);
                    ApplyOK = false;
                    return;
                }
            }
            if (RulesChanged) PolicyEditor::StoreRules(frmPolicy::Get(this), this, false);
            PolicyEditor::StoreDetection(this, WorkJobParams.get(), chkGrouped->isChecked());
            QMetaObject::invokeMethod(policy, "RePrioritize");
        }
        if (type != kScriptJob) StoreOptions();
        // The run settings and options above went only into WorkJobParams. They reach the policy
        // here, so this and Modify come after every other step.
        policy->setProperty("JobParams", QVariant::fromValue(WorkJobParams.get()));
        bool modified = false;
        QMetaObject::invokeMethod(policy, "Modify", Q_RETURN_ARG(bool, modified));
    }
    if (Holdfast::RPCErrorSeen) {
        Holdfast::SetDirty(this, true);
        ApplyOK = false;
        Holdfast::SetBusy(this, false);
        return;
    }
    // Reached only when no write reported an error, so the change marks are never dropped for data
    // that was refused.
    Holdfast::SetDirty(this, false);
    RulesChanged = false;
    MappingsChanged = false;
    Saved = true;
    gridTouched_ = false;
    Holdfast::SetBusy(this, false);
}

void frmPolicyProps::cmdOk_Click() {
    if (Holdfast::IsBusy()) return;
    // With nothing to write, Apply returns early and leaves ApplyOK as it was, initially true, so
    // OK simply closes the dialog.
    cmdApply_Click();
    if (!ApplyOK) return;
    Holdfast::DialogOK = true;
    done(QDialog::Accepted);
}

void frmPolicyProps::cmdCancel_Click() {
    // Set before done() so that code running during the close can tell a cancel. Nothing here
    // undoes what an earlier Apply wrote.
    Cancelled = true;
    Holdfast::DialogOK = false;
    done(QDialog::Rejected);
}
