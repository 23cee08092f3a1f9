// The wizard's last page and Finish: the summary of what will be made, in
// plain sentences, and the making of it on the backup system (the pair
// when missing, its mappings, the file policy and the Registry policy).
// Nothing made is undone when a later step fails; the wizard closes in
// every case.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axsch.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/frmoptions.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/frmrules.h"
#include "console/policies/policyeditor.h"

namespace {

using PolicyEditor::Control;

constexpr int kLeft = 140;
constexpr int kWidth = 368;
// Values for the destStore property: kHXStore goes with backing up to tape, kNTStore with
// replicating to disk.
constexpr int kNTStore = 1;
constexpr int kHXStore = 2;
constexpr int16_t kContinuous = 2;
constexpr int16_t kRegistryJob = 10;
// Single bits for setFlag. kDisabled belongs to the Flags of the policy, the other three to the
// Flags of its JobParams; the two sets must not be mixed.
constexpr int32_t kDisabled = 1;
constexpr int32_t kGroup = 2;
constexpr int32_t kNoPrescan = 4;
constexpr int32_t kSyrFdDist = 8;
constexpr int kXAClose = 2;
constexpr int kStyleStop = 16;
const QString kSorry = QStringLiteral("Sorry, try again later.");
const QString kCrLf = QStringLiteral("\r\n");

QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

// Takes over the object read from the property and deletes it at the end of the caller's scope, so
// it fits just those properties that hand their object to the reader. A null source, or a value
// that is not a QObject pointer, gives null.
std::unique_ptr<QObject> objectOf(const QObject* from, const char* property) {
    return std::unique_ptr<QObject>(from ? from->property(property).value<QObject*>() : nullptr);
}

// The change-detection dialog the wizard keeps, holding its designed
// choice when it has never been shown.
frmAdvDBOpt* detection(QWidget* owner) {
    frmAdvDBOpt* form = frmAdvDBOpt::Get(owner);
    if (!form->optAutomatic->isChecked() && !form->optWriteOrder->isChecked() && !form->optManual->isChecked()) {
        // The guard is up exactly while setChecked runs, so whatever its signal reaches can see
        // that the change came from code.
        PolicyEditor::DetectionGuard = true;
        form->optAutomatic->setChecked(true);
        PolicyEditor::DetectionGuard = false;
    }
    return form;
}

// Reads, changes and writes back, so the other bits survive: with flags 5, setting kGroup gives 7
// and clearing kNoPrescan gives 1.
void setFlag(QObject* object, int32_t flag, bool on) {
    const int32_t flags = object->property("Flags").toInt();
    object->setProperty("Flags", on ? flags | flag : flags & ~flag);
}

// made starts as false, so a call that cannot be delivered counts as a policy not made. The
// argument types have to match the signature of Create, because the method is found by name at run
// time.
bool createPolicy(QObject* policy, QObject* rules, const QString& schedule) {
    bool made = false;
    QMetaObject::invokeMethod(policy, "Create", Q_RETURN_ARG(bool, made), Q_ARG(QObject*, rules), Q_ARG(QString, schedule));
    return made;
}

}  // namespace

// Needs chkShowMe from buildPages. The tip's frame starts at x = 230 and the check box is moved to
// its left, from 140 to 226.
void frmProtWiz::buildFinishPage() {
    QWidget* p11 = fraStep[11];
    FormBuild::label(p11, QStringLiteral("lblSummaryTitle"), QStringLiteral("Policy Summary"), QRect(kLeft, 24, kWidth, 18));
    auto* summary = FormBuild::named(new QPlainTextEdit(p11), QStringLiteral("txtSummary"));
    summary->setGeometry(kLeft, 44, kWidth, 150);
    summary->setReadOnly(true);
    FormBuild::label(p11, QStringLiteral("lblFinish"), QStringLiteral("Click Finish to save this policy."), QRect(kLeft, 198, kWidth, 18));
    auto* showMe = FormBuild::named(new QFrame(p11), QStringLiteral("fraShowMe"));
    showMe->setGeometry(kLeft + 90, 222, kWidth - 90, 70);
    FormBuild::label(showMe, QStringLiteral("lblShowMe"),
                     QStringLiteral("Tip: To see information about this policy, expand the system in the scope pane and choose the "
                                    "Policies object."),
                     QRect(0, 0, kWidth - 90, 70));
    chkShowMe->setGeometry(kLeft, 222, 86, 22);
}

// Describes what CreatePolicies would do, from the pages and WizardOptions, without changing those
// options. The result is kept in Summary as well as shown.
void frmProtWiz::BuildSummary() {
    auto chosen = [this](int i) { return Control<QRadioButton>(this, QStringLiteral("optInfo"), i)->isChecked(); };
    auto name = [this](int i) { return Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), i)->text(); };
    const auto& o = PolicyEditor::WizardOptions;
    // When the Registry is the chosen data there is no file policy, so the main sentence takes its
    // name from the second box.
    const QString policyName = chosen(2) ? name(1) : name(0);
    const QString data = chosen(0)   ? QStringLiteral("all files and directories")
                         : chosen(1) ? QStringLiteral("selected files and directories")
                                     : QStringLiteral("the Registry");
    const bool tape = optBackup[0]->isChecked();
    const QString verb = tape ? QStringLiteral("back up") : QStringLiteral("replicate");
    const QString destination = tape ? QStringLiteral("the Backup Service on ") : QStringLiteral("the Replica Service on ");
    // The order of the tests matters: a continuous job is called continuous whatever its interval.
    // For other jobs a negative interval means a single run, and zero or more means cyclic.
    const QString mode = o.JobType == kContinuous ? QStringLiteral("continuously")
                         : o.Interval < 0         ? QStringLiteral("once")
                                                  : QStringLiteral("cyclically");
    const QString schedule = PolicyEditor::IntervalsText(Control<CAxSch>(this, QStringLiteral("KRSched"))->Intervals()) +
                             QStringLiteral(", ") + mode;
    // A NetPercent of 0 stands for no limit and reads "100% of the network link". With 50 the
    // sentence says 50% and names the link from the speed table, where a capacity below 1 is
    // looked up as 1.
    int32_t percent = 100;
    QString link = QStringLiteral("the network link");
    if (o.NetPercent != 0) {
        percent = o.NetPercent;
        // A capacity beyond the table's fastest entry is named by it.
        link = QStringLiteral("a ") + Holdfast::LinkSpeedTable[size_t(PolicyEditor::SpeedToIndex(std::max(o.NetCapacity, 1)))].name +
               QStringLiteral(" network link");
    }
    const QString bullet = QStringLiteral("\u2022 ");
    QString text = QStringLiteral("The policy \"") + policyName + QStringLiteral("\" will ") + verb + u' ';
    text += data + QStringLiteral(" from ") + nameOf(SourceServer.get()) + QStringLiteral(" to ") + destination;
    text += nameOf(TargetServer.get()) + QStringLiteral(". ");
    if (Control<QCheckBox>(this, QStringLiteral("chkProtReg"))->checkState() == Qt::Checked)
        text += QStringLiteral("The policy \"") + name(1) + QStringLiteral("\" will backup the Registry.");
    text += kCrLf + kCrLf;
    text += QStringLiteral("Options:") + kCrLf;
    text += bullet + QStringLiteral("Backup jobs will run ") + schedule + kCrLf;
    // The database line is left out for a Registry job even when the box is checked.
    if (Control<QCheckBox>(this, QStringLiteral("chkGrouped"))->isChecked() && o.JobType != kRegistryJob) {
        frmAdvDBOpt* form = detection(this);
        const QString words = form->optAutomatic->isChecked()    ? QStringLiteral("automatic detection")
                              : form->optWriteOrder->isChecked() ? QStringLiteral("no detection")
                                                                 : QStringLiteral("manual and/or external detection");
        text += bullet + QStringLiteral("Database option is enabled using ") + words + kCrLf;
    }
    // The bit says no prescan, so the line appears when it is clear.
    if (!(o.Flags & kNoPrescan)) text += bullet + QStringLiteral("Prescan will run") + kCrLf;
    text += bullet + QStringLiteral("Consume up to ") + QString::number(percent) + QStringLiteral("% of ") + link + kCrLf;
    text += bullet + (o.Disabled ? QStringLiteral("Disable automatic execution") : QStringLiteral("Enable execution at the next opportunity"));
    Summary = text;
    // Summary keeps its \r\n line ends, while the text box gets plain \n. replace() works in
    // place, hence the copy.
    Control<QPlainTextEdit>(this, QStringLiteral("txtSummary"))->setPlainText(QString(text).replace(kCrLf, QStringLiteral("\n")));
    auto* tip = Control<QLabel>(this, QStringLiteral("lblShowMe"));
    tip->setText(QStringLiteral("Tip: To see information about this policy expand XXX in the scope pane and choose the Policies object."));
    // The sentence is first set again with its placeholder, so a change of target since the last
    // visit is picked up.
    tip->setText(Holdfast::ReplaceWord(tip->text(), nameOf(TargetServer.get()), QStringLiteral("XXX")));
}

// Works in a fixed order: pair, mappings, file policy, Registry policy, each resting on what came
// before. A failure returns at once, so the Registry policy is not attempted after the file policy
// has failed.
void frmProtWiz::CreatePolicies() {
    auto chosen = [this](int i) { return Control<QRadioButton>(this, QStringLiteral("optInfo"), i)->isChecked(); };
    auto name = [this](int i) { return Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), i)->text(); };
    bool pairIsNew = false;
    if (!Pair) {
        CreatePair();
        // A null Pair after CreatePair means it could not be made, and then there is nowhere to
        // store mappings or policies.
        if (!Pair) return;
        pairIsNew = true;
    }
    StoreFinishMappings(pairIsNew);
    // Read from the grid once and used for both policies.
    const QString schedule = PolicyEditor::ScheduleFromGrid(this);
    const int destStore = optBackup[0]->isChecked() ? kHXStore : kNTStore;
    auto& o = PolicyEditor::WizardOptions;

    if (!chosen(2)) {
        // An earlier page may have made the empty policy already, and it is then used as it is;
        // otherwise it is made now under the name from the first box.
        if (!NewPolicy) MakeEmptyPolicy(o.JobType, name(0));
        if (!NewPolicy) {
            Holdfast::MsgBox(this, kSorry, 0);
            return;
        }
        const std::unique_ptr<QObject> params = objectOf(NewPolicy.get(), "JobParams");
        if (!params) {
            Holdfast::MsgBox(this, kSorry, kStyleStop);
            return;
        }
        params->setProperty("Flags", o.Flags);
        // Has to follow the line above, which overwrites the whole Flags value and would bring the
        // bit back.
        setFlag(params.get(), kSyrFdDist, false);
        params->setProperty("destStore", destStore);
        // This writes to the shared options, so the Registry policy below sees it too: an interval
        // of 0 becomes 120 here and stays 120 there. A negative interval, for a single run, is
        // left alone.
        if (o.JobType != kContinuous && o.Interval == 0) o.Interval = 120;
        params->setProperty("interval", o.Interval);
        params->setProperty("NetCapacity", o.NetCapacity);
        params->setProperty("NetPercent", o.NetPercent);
        PolicyEditor::StoreDetection(detection(this), params.get(), Control<QCheckBox>(this, QStringLiteral("chkGrouped"))->isChecked());
        setFlag(NewPolicy.get(), kDisabled, o.Disabled);
        if (params->property("destStore").toInt() == kHXStore) {
            // Applies to tape alone. Values below 4 become 6, so 3 turns into 6 while 4 stays.
            if (o.HoursBetweenCommit < 4) o.HoursBetweenCommit = 6;
            params->setProperty("HoursBetweenCommit", o.HoursBetweenCommit);
        }
        // The changed parameters are put back into the policy before Create is called. params
        // stays alive to the end of this block, and so through that call.
        NewPolicy->setProperty("JobParams", QVariant::fromValue(params.get()));
        std::unique_ptr<QObject> rules;
        // ProtectAll returns the rules for all files; for selected files they come from the rules
        // form. Either way this block owns them and frees them after Create. Without a rules form
        // the policy is created with null rules.
        if (chosen(0)) {
            QObject* all = nullptr;
            QMetaObject::invokeMethod(NewPolicy.get(), "ProtectAll", Q_RETURN_ARG(QObject*, all));
            rules.reset(all);
        } else if (frmRules* form = frmRules::Instance()) {
            rules.reset(form->KRRules->Context());
        }
        if (!createPolicy(NewPolicy.get(), rules.get(), schedule)) {
            Holdfast::MsgBox(this, kSorry, kStyleStop);
            return;
        }
        // Empties NewPolicy for the Registry part, which fills it again and takes null as a
        // failure.
        QMetaObject::invokeMethod(NewPolicy.get(), "DestroyList");
        NewPolicy.reset();
    }

    // Goes on when the extra policy was asked for or the Registry is the chosen data itself.
    if (Control<QCheckBox>(this, QStringLiteral("chkProtReg"))->checkState() != Qt::Checked && !chosen(2)) return;
    // A continuous job has no interval that a Registry job could take over, so 240 is used, as it
    // is for 0. Other values, including negative ones, are kept. The line has to come before
    // JobType is overwritten.
    if (o.JobType == kContinuous || o.Interval == 0) o.Interval = 240;
    o.JobType = kRegistryJob;
    MakeEmptyPolicy(kRegistryJob, name(1));
    if (!NewPolicy) {
        Holdfast::MsgBox(this, kSorry, kStyleStop);
        return;
    }
    const std::unique_ptr<QObject> params = objectOf(NewPolicy.get(), "JobParams");
    if (!params) {
        Holdfast::MsgBox(this, kSorry, kStyleStop);
        return;
    }
    params->setProperty("interval", o.Interval);
    params->setProperty("Flags", o.Flags);
    params->setProperty("destStore", destStore);
    params->setProperty("NetCapacity", o.NetCapacity);
    params->setProperty("NetPercent", o.NetPercent);
    // Set after Flags has been copied from the options, since the copy replaces the whole value.
    setFlag(params.get(), kGroup, true);
    params->setProperty("XActionSetting", kXAClose);
    NewPolicy->setProperty("JobParams", QVariant::fromValue(params.get()));
    setFlag(NewPolicy.get(), kDisabled, o.Disabled);
    // The Registry policy is created without file rules, hence the null argument.
    if (!createPolicy(NewPolicy.get(), nullptr, schedule)) Holdfast::MsgBox(this, kSorry, kStyleStop);
}
