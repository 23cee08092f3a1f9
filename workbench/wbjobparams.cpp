/*
 * Builds the job parameter dialogs in code and moves values between their controls and the
 * caller's KRpsJobParamsStruct. Each constructor creates the controls, connects them and then
 * shows the stored values; OnOk does its refusing before it writes, and calls accept last, so a
 * refused entry leaves the dialog open and the record untouched. The two replication dialogs share
 * their store, throughput and interval controls through ReplicationControls: the build functions
 * fill in its pointers, showCommon displays a record, readCommon validates and storeCommon writes.
 * The build functions must run before showCommon, which uses those pointers unchecked.
 */
#include "workbench/wbjobparams.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include "terminal/uiseam.h"
#include "workbench/wblinks.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

constexpr int IDD_REPLICATION_PARAMS = 136;
constexpr int IDD_REGISTRY_REPLICATION_PARAMS = 177;
constexpr int IDD_SCRIPT_PARAMS = 157;
constexpr int IDD_TEST_PARAMS = 154;
// Stands in the interval field for "synchronize once, then stop"; other values there are minutes.
constexpr uint32_t kOnce = 0xFFFFFFFFu;
// Stored as the network capacity when no link speed is selected in the combo box.
constexpr uint32_t kDefaultCapacity = 10000;

// Flags of the common replication part.
constexpr uint32_t kAllowComplete = 1, kGrouped = 2, kQuickFirst = 4, kDistribution = 8;
// Stores.
constexpr uint32_t kReplicaStore = 1, kHoldfastStore = 2;

// One open-file method: the list text, and the setting and grouped flag that together are stored
// for it.
struct Method {
    const char* text;
    uint32_t setting;
    bool grouped;
};
// The row order matters. List rows are used directly as indexes into this table, and
// OnDataDistribution selects row 2 by number. Setting 3 exists only in its grouped form.
constexpr Method kMethods[] = {{"Monitor write activity, ungrouped", 2, false},
                               {"Monitor write activity, grouped", 2, true},
                               {"Write order, ungrouped", 1, false},
                               {"Write order, grouped", 1, true},
                               {"External transaction indicator, grouped", 3, true}};

// Only Cancel is wired here. The box's accepted signal stays unconnected, so the caller must
// connect the returned OK button to its own OnOk, which decides whether the dialog closes. The
// numbers 1 and 2 are the usual Windows identifiers for OK and Cancel.
QPushButton* paramsOkCancel(QDialog* dialog, QVBoxLayout* layout) {
    auto* box = new QDialogButtonBox(dialog);
    QPushButton* ok = named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    ok->setDefault(true);
    named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(box);
    return ok;
}

// Reads a number in [lo, hi] from `edit`; the class library's message and
// the focus on the edit otherwise.
bool readRange(QDialog* dialog, QLineEdit* edit, uint64_t lo, uint64_t hi, uint32_t& out) {
    const std::optional<uint64_t> n = wb::ReadUnsigned(edit->text());
    if (!n || *n < lo || *n > hi) {
        // Text that is no number and a number outside the range get different messages.
        UiSeam().MessageBox(dialog, n ? wb::RangeMessage(lo, hi) : wb::UnsignedMessage());
        edit->setFocus();
        return false;
    }
    // The narrowing loses nothing as long as hi fits 32 bits; the callers here pass at most 1440.
    // After a refusal, out keeps its old value.
    out = static_cast<uint32_t>(*n);
    return true;
}

// The two buttons exclude each other because they share a parent. No initial choice is made here;
// showCommon does that.
void buildStore(QDialog* d, QVBoxLayout* layout, ReplicationControls& c) {
    auto* group = new QGroupBox(QStringLiteral("Destination Store"), d);
    auto* g = new QVBoxLayout(group);
    c.holdfast = named(new QRadioButton(QStringLiteral("Holdfast (&Tape with disk cache)"), group), 1177);
    c.replica = named(new QRadioButton(QStringLiteral("Replica (&Disk only)"), group), 1178);
    g->addWidget(c.holdfast);
    g->addWidget(c.replica);
    layout->addWidget(group);
}

void buildThroughput(QDialog* d, QVBoxLayout* layout, ReplicationControls& c) {
    auto* group = new QGroupBox(QStringLiteral("Network Throughput Limitation"), d);
    auto* g = new QGridLayout(group);
    c.fast = named(new QRadioButton(QStringLiteral("Send data as &Fast as possible"), group), 1036);
    c.limit = named(new QRadioButton(QStringLiteral("&Limit to"), group), 1037);
    c.percent = named(new QLineEdit(group), 1211);
    c.percentLabels[0] = named(new QLabel(QStringLiteral("percent of a"), group), 1333);
    c.links = named(new QComboBox(group), 1335);
    c.percentLabels[1] = named(new QLabel(QStringLiteral("network"), group), 1337);
    // Makes the two buttons an exclusive pair.
    auto* buttons = new QButtonGroup(group);
    buttons->addButton(c.fast);
    buttons->addButton(c.limit);
    g->addWidget(c.fast, 0, 0, 1, 5);
    g->addWidget(c.limit, 1, 0);
    g->addWidget(c.percent, 1, 1);
    g->addWidget(c.percentLabels[0], 1, 2);
    g->addWidget(c.links, 1, 3);
    g->addWidget(c.percentLabels[1], 1, 4);
    layout->addWidget(group);
    // The struct is captured by value, which copies the control pointers as they are now, so this
    // must come after the controls are created. The link speed box is not part of the switch and
    // stays usable in either mode.
    auto enable = [c](bool on) {
        c.percent->setEnabled(on);
        for (QLabel* l : c.percentLabels) l->setEnabled(on);
    };
    // clicked fires on user action, not on setChecked, so code that checks a button itself must
    // also set the enabled state, as showCommon does.
    QObject::connect(c.fast, &QRadioButton::clicked, d, [enable] { enable(false); });
    QObject::connect(c.limit, &QRadioButton::clicked, d, [enable] { enable(true); });
}

void buildInterval(QDialog* d, QVBoxLayout* layout, ReplicationControls& c) {
    auto* group = named(new QGroupBox(QStringLiteral("Interval"), d), 1135);
    auto* g = new QGridLayout(group);
    // Kept so that the replication dialog can hide the whole box for job types without an
    // interval.
    c.intervalGroup = group;
    c.once = named(new QRadioButton(QStringLiteral("Synchronize &Once, then stop"), group), 1132);
    c.restart = named(new QRadioButton(QStringLiteral("&Restart synchronization each"), group), 1133);
    c.interval = named(new QLineEdit(group), 1042);
    c.minutes = named(new QLabel(QStringLiteral("minutes"), group), 1134);
    g->addWidget(c.once, 0, 0, 1, 3);
    g->addWidget(c.restart, 1, 0);
    g->addWidget(c.interval, 1, 1);
    g->addWidget(c.minutes, 1, 2);
    layout->addWidget(group);
    // The pointer is copied into the handlers, so they do not depend on the lifetime of the
    // reference c.
    QLineEdit* edit = c.interval;
    QObject::connect(c.once, &QRadioButton::clicked, d, [edit] { edit->setEnabled(false); });
    QObject::connect(c.restart, &QRadioButton::clicked, d, [edit] { edit->setEnabled(true); });
}

// The stored throughput, store and interval shown.
void showCommon(ReplicationControls& c, const KRpsScanIntervalParamsStruct& p, bool withInterval) {
    // A stored percentage outside 1 to 99 means no limit and is shown as 100. So 0 gives 100 with
    // "as fast as possible" checked, while 40 gives 40 with "Limit to" checked.
    const uint32_t percent =
        p.common.netPercent == 0 || static_cast<int32_t>(p.common.netPercent) < 0 || p.common.netPercent > 99
            ? 100
            : p.common.netPercent;
    c.percent->setText(QString::number(percent));
    (percent != 100 ? c.limit : c.fast)->setChecked(true);
    // A store value other than these two leaves both buttons unchecked, and storeCommon would then
    // write the replica store.
    if (p.common.DestStore == kReplicaStore) c.replica->setChecked(true);
    if (p.common.DestStore == kHoldfastStore) c.holdfast->setChecked(true);
    FillLinkSpeedList(c.links, p.common.netCapacity);
    c.percent->setEnabled(c.limit->isChecked());
    for (QLabel* l : c.percentLabels) l->setEnabled(c.limit->isChecked());
    if (withInterval) {
        (p.interval == kOnce ? c.once : c.restart)->setChecked(true);
        // 15 is only a suggestion shown beside "once"; it is stored only if the user switches to
        // restart.
        c.interval->setText(QString::number(p.interval == kOnce ? 15 : p.interval));
    }
}

// Reads the throughput and interval back; false after a refusal.
bool readCommon(QDialog* d, ReplicationControls& c, uint32_t& percent, uint32_t& interval, bool withInterval) {
    // The percentage is checked even when "as fast as possible" is chosen, although storeCommon
    // then writes 0 in its place.
    if (!readRange(d, c.percent, 1, 100, percent)) return false;
    // The result stays kOnce unless the interval applies and restart is chosen; only then is the
    // edit read, and it must hold 1 to 1440.
    interval = kOnce;
    if (withInterval && c.restart->isChecked() && !readRange(d, c.interval, 1, 1440, interval)) return false;
    return true;
}

// Expects a percentage that readCommon has accepted. An unlimited transfer is stored as 0, which
// showCommon turns back into 100; a limit of 100 is stored as 100 and comes up as unlimited at the
// next opening.
void storeCommon(ReplicationControls& c, KRpsRepCommonParamsStruct& common, uint32_t percent) {
    common.netCapacity = c.links->currentIndex() >= 0 ? c.links->currentData().toUInt() : kDefaultCapacity;
    common.netPercent = c.fast->isChecked() ? 0 : percent;
    common.DestStore = c.holdfast->isChecked() ? kHoldfastStore : kReplicaStore;
}

}  // namespace

// ---- Replication Policy Job Parameters (136) ----

int CDlgReplicationParams::MethodRow(uint32_t setting, bool grouped) {
    // Both fields have to match: (1, true) gives row 3, while (3, false) has no row and gives -1.
    for (int row = 0; row < static_cast<int>(std::size(kMethods)); ++row)
        if (kMethods[row].setting == setting && kMethods[row].grouped == grouped) return row;
    return -1;
}

// Keeps a reference to the caller's record, which must therefore outlive the dialog. The server
// argument is not used.
CDlgReplicationParams::CDlgReplicationParams(CObServer*, KRpsJobParamsStruct& params, QWidget* parent)
    : QDialog(parent), params_(params) {
    wb::SetTemplate(this, IDD_REPLICATION_PARAMS, QStringLiteral("Replication Policy Job Parameters"));
    auto* layout = new QVBoxLayout(this);
    distribution_ = named(new QCheckBox(QStringLiteral("SYR Data Distribution"), this), 1385);
    quick_ =
        named(new QCheckBox(QStringLiteral("&Quick firsttime (percent done computation not available)"), this), 1040);
    complete_ =
        named(new QCheckBox(QStringLiteral("&Allow syncronization to complete even if time expired"), this), 1041);
    for (QCheckBox* b : {distribution_, quick_, complete_}) layout->addWidget(b);
    buildStore(this, layout, c_);
    layout->addWidget(new QLabel(QStringLiteral("Open File &Method:"), this));
    methods_ = named(new QListWidget(this), 1179);
    // Rows are added in table order and the list is not sorted, so a row number is also an index
    // into kMethods.
    for (int row = 0; row < static_cast<int>(std::size(kMethods)); ++row) {
        auto* item = new QListWidgetItem(QString::fromLatin1(kMethods[row].text));
        item->setData(Qt::UserRole, row);
        methods_->addItem(item);
    }
    layout->addWidget(methods_);
    auto* tape = named(new QGroupBox(QStringLiteral("Write Files To Tape"), this), 1217);
    auto* t = new QGridLayout(tape);
    automatic_ = named(new QRadioButton(QStringLiteral("Automatically"), tape), 1218);
    every_ = named(new QRadioButton(QStringLiteral("Every"), tape), 1219);
    hours_ = named(new QLineEdit(tape), 1220);
    t->addWidget(automatic_, 0, 0, 1, 3);
    t->addWidget(every_, 1, 0);
    t->addWidget(hours_, 1, 1);
    t->addWidget(named(new QLabel(QStringLiteral("hours"), tape), 1221), 1, 2);
    tapeGroup_ = tape;
    layout->addWidget(tape);
    buildThroughput(this, layout, c_);
    buildInterval(this, layout, c_);
    connect(paramsOkCancel(this, layout), &QPushButton::clicked, this, &CDlgReplicationParams::OnOk);
    // Only the holdfast store uses the tape settings, so the tape box follows the store choice.
    connect(c_.holdfast, &QRadioButton::clicked, this, [this] { enableTapeGroup(true); });
    connect(c_.replica, &QRadioButton::clicked, this, [this] { enableTapeGroup(false); });
    connect(distribution_, &QCheckBox::clicked, this, &CDlgReplicationParams::OnDataDistribution);

    const uint32_t type = params_.jobtype;
    // Only types 1 to 3 belong to this dialog. The rejection is queued because the dialog is not
    // yet running inside its constructor; it takes effect once events are processed. The controls
    // are left unfilled.
    if (type < 1 || type > 3) {
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
        return;
    }
    // Types 1 and 2 are read through the same structure as type 3, but only their common part is
    // used; the interval is touched for type 3 alone.
    const KRpsScanIntervalParamsStruct& p = params_.U.scanIntRep;
    const uint32_t flags = p.common.Flags;
    grouped_ = flags & kGrouped;
    quick_->setChecked(flags & kQuickFirst);
    complete_->setChecked(flags & kAllowComplete);
    distribution_->setChecked(flags & kDistribution);
    showCommon(c_, p, type == 3);
    (p.common.hoursBetweenCommit == 0 ? automatic_ : every_)->setChecked(true);
    // An unknown combination gives row -1, which leaves no method selected, and OnOk then asks for
    // one.
    methods_->setCurrentRow(MethodRow(p.common.setting, grouped_));
    // Checking the replica button from code fires no clicked signal, so the tape box is disabled
    // here explicitly.
    if (p.common.DestStore == kReplicaStore) enableTapeGroup(false);
    if (type != 3) {
        c_.intervalGroup->setEnabled(false);
        c_.intervalGroup->hide();
    } else {
        c_.interval->setEnabled(c_.restart->isChecked());
    }
    // Zero stored hours mean automatic writing. The 6 shown then is a suggestion and is saved only
    // if "Every" is chosen.
    hours_->setText(QString::number(p.common.hoursBetweenCommit == 0 ? 6 : p.common.hoursBetweenCommit));
}

void CDlgReplicationParams::enableTapeGroup(bool on) { tapeGroup_->setEnabled(on); }

// Ticking the box forces the replica store and the "Write order, ungrouped" method. Clearing it
// returns early and does not bring back the earlier choices.
void CDlgReplicationParams::OnDataDistribution() {
    if (!distribution_->isChecked()) return;
    grouped_ = false;
    c_.replica->setChecked(true);
    methods_->setCurrentRow(2);
    // setChecked above fires no clicked signal, so the tape box has to be switched off by hand.
    enableTapeGroup(false);
}

void CDlgReplicationParams::OnOk() {
    uint32_t percent = 0, interval = kOnce;
    const bool withInterval = params_.jobtype == 3;
    // All refusals come before the first write to the record, so a failed check cannot leave it
    // half updated.
    if (!readCommon(this, c_, percent, interval, withInterval)) return;
    const int row = methods_->currentRow();
    // A list can have a current row that is not selected, so both are tested. The row test comes
    // first because currentItem is null when there is no row.
    if (row < 0 || !methods_->currentItem()->isSelected()) {
        UiSeam().MessageBox(this, QStringLiteral("Please choose an open file method"));
        methods_->setFocus();
        return;
    }
    KRpsScanIntervalParamsStruct& p = params_.U.scanIntRep;
    // For types 1 and 2 the interval field keeps whatever it held.
    if (withInterval) p.interval = interval;
    uint32_t flags = 0;
    if (grouped_) flags |= kGrouped;
    if (quick_->isChecked()) flags |= kQuickFirst;
    if (complete_->isChecked()) flags |= kAllowComplete;
    if (distribution_->isChecked()) flags |= kDistribution;
    storeCommon(c_, p.common, percent);
    p.common.setting = kMethods[row].setting;
    // The chosen row alone decides the grouped bit. With quick and complete ticked and a grouped
    // row, the result is 4 + 1 + 2 = 7. Bits outside the four known flags are not carried over.
    p.common.Flags = (flags & ~kGrouped) | (kMethods[row].grouped ? kGrouped : 0);
    p.common.hoursBetweenCommit = 0;
    if (every_->isChecked()) {
        // Unlike the other numbers, the hours are never refused: unreadable text is stored as 0,
        // meaning automatic, and a value beyond 32 bits is capped at the maximum.
        const std::optional<uint64_t> hours = wb::ReadUnsigned(hours_->text());
        p.common.hoursBetweenCommit = hours ? static_cast<uint32_t>(std::min<uint64_t>(*hours, UINT32_MAX)) : 0;
    }
    accept();
}

// ---- Registry Replication Job Parameters (177) ----

CDlgRegistryReplicationParams::CDlgRegistryReplicationParams(CObServer*, KRpsJobParamsStruct& params, QWidget* parent)
    : QDialog(parent), params_(params) {
    wb::SetTemplate(this, IDD_REGISTRY_REPLICATION_PARAMS, QStringLiteral("Registry Replication Job Parameters"));
    auto* layout = new QVBoxLayout(this);
    buildStore(this, layout, c_);
    buildThroughput(this, layout, c_);
    buildInterval(this, layout, c_);
    connect(paramsOkCancel(this, layout), &QPushButton::clicked, this, &CDlgRegistryReplicationParams::OnOk);
    // The interval is shown without a type check, since it always applies to registry replication.
    showCommon(c_, params_.U.regRep, true);
}

void CDlgRegistryReplicationParams::OnOk() {
    uint32_t percent = 0, interval = kOnce;
    // Validates before anything is written; a refusal leaves the record as it was.
    if (!readCommon(this, c_, percent, interval, true)) return;
    KRpsRegistryRepParamsStruct& p = params_.U.regRep;
    storeCommon(c_, p.common, percent);
    // This dialog offers no flag choices, so earlier flag bits are cleared.
    p.common.Flags = 0;
    p.interval = interval;
    accept();
}

// ---- Script Policy Job Parameters (157) ----

CDlgScriptParams::CDlgScriptParams(KRpsJobParamsStruct& params, QWidget* parent) : QDialog(parent), params_(params) {
    wb::SetTemplate(this, IDD_SCRIPT_PARAMS, QStringLiteral("Script Policy Job Parameters"));
    auto* layout = new QVBoxLayout(this);
    complete_ = named(new QCheckBox(QStringLiteral("&Allow script to complete even if time expired"), this), 1041);
    layout->addWidget(complete_);
    auto* label = new QLabel(QStringLiteral("&Command line:"), this);
    command_ = named(new QLineEdit(this), 1131);
    // The same limit of 259 UTF-16 units is applied again in OnOk before the copy into the fixed
    // array.
    command_->setMaxLength(259);
    label->setBuddy(command_);
    layout->addWidget(label);
    layout->addWidget(command_);
    ok_ = paramsOkCancel(this, layout);
    connect(ok_, &QPushButton::clicked, this, &CDlgScriptParams::OnOk);
    // OK is available only while the command line is not empty. Spaces count as text.
    auto update = [this] { ok_->setEnabled(!command_->text().isEmpty()); };
    connect(complete_, &QCheckBox::clicked, this, update);
    connect(command_, &QLineEdit::textChanged, this, update);
    const KRpsScriptParamsStruct& p = params_.U.script;
    complete_->setChecked(p.Flags & 1);
    // The search for the terminator is bounded by the array, so a command that fills it completely
    // is still read without running past its end.
    command_->setText(QString::fromUtf16(p.cmd, std::find(std::begin(p.cmd), std::end(p.cmd), u'\0') - p.cmd));
    // Needed although textChanged is connected: setting an empty text on an empty edit emits no
    // signal, and OK would stay enabled.
    update();
}

void CDlgScriptParams::OnOk() {
    KRpsScriptParamsStruct& p = params_.U.script;
    const std::u16string command = command_->text().left(259).toStdU16String();
    // Clears the whole array first, so that a shorter command leaves no tail of a longer earlier
    // one.
    std::fill(std::begin(p.cmd), std::end(p.cmd), u'\0');
    std::copy(command.begin(), command.end(), p.cmd);
    p.Flags = complete_->isChecked() ? 1 : 0;
    accept();
}

// ---- Test Type Policy Parameters (154) ----

CDlgTestParams::CDlgTestParams(KRpsJobParamsStruct& params, QWidget* parent) : QDialog(parent), params_(params) {
    wb::SetTemplate(this, IDD_TEST_PARAMS, QStringLiteral("Test Type Policy Parameters"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Job &duration (secs, 0=no time limit):"), this));
    duration_ = named(new QLineEdit(this), 1109);
    layout->addWidget(duration_);
    status_ = named(new QCheckBox(QStringLiteral("Generate &status"), this), 1110);
    alert_ = named(new QCheckBox(QStringLiteral("Generate an &alert"), this), 1111);
    lastJob_ = named(new QCheckBox(QStringLiteral("Use &Last Job Info"), this), 1114);
    for (QCheckBox* b : {status_, alert_, lastJob_}) layout->addWidget(b);
    connect(paramsOkCancel(this, layout), &QPushButton::clicked, this, &CDlgTestParams::OnOk);
    const KRpsTestParamsStruct& p = params_.U.test;
    // The record is only read here; the three flag bits are 1 for status, 2 for alert and 4 for
    // last job.
    duration_->setText(QString::number(p.nSecs));
    status_->setChecked(p.Flags & 1);
    alert_->setChecked(p.Flags & 2);
    lastJob_->setChecked(p.Flags & 4);
}

void CDlgTestParams::OnOk() {
    // A signed decimal number at the start of the text; none counts as 0.
    const QString text = duration_->text().trimmed();
    // Reading stops at the first character that is not a digit: "12abc" gives 12 and "abc" gives
    // 0.
    int at = 0;
    const bool negative = at < text.size() && text[at] == u'-';
    if (negative || (at < text.size() && text[at] == u'+')) ++at;
    // The sum is 64 bits wide and capped at INT32_MAX after each digit, so even a very long number
    // cannot overflow the multiplication.
    int64_t n = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
        n = std::min<int64_t>(n * 10 + (text[at].unicode() - u'0'), INT32_MAX);
    // "-5" is refused, but "-0" passes as 0, which stands for no time limit.
    if (negative && n > 0) {
        UiSeam().MessageBox(this, QStringLiteral("Job duration must be 0 or positive"));
        duration_->setFocus();
        return;
    }
    KRpsTestParamsStruct& p = params_.U.test;
    p.nSecs = static_cast<uint32_t>(n);
    // Replaces only the low three bits and keeps the others. Flags of 13 with just the alert
    // ticked become 8 + 2 = 10.
    p.Flags = (p.Flags & ~7u) | (status_->isChecked() ? 1 : 0) | (alert_->isChecked() ? 2 : 0) |
              (lastJob_->isChecked() ? 4 : 0);
    accept();
}
