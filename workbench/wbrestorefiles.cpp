// The restore wizard's pages that choose the files and the point in time:
// the file selection (192), the search for older versions (193) and the
// choice among the versions found (194).
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <ctime>

#include "terminal/uiseam.h"
#include "workbench/wbrestore.h"
#include "workbench/wbrestorepages.h"
#include "workbench/wbrestoretext.h"
#include "workbench/wbrules.h"
#include "workbench/wbsmall.h"
#include "workbench/wbwidgets.h"

using wb::named;

namespace {

// Pairs a unit's caption with its length in minutes, so a count typed by the user can be turned
// into minutes by multiplication.
struct Unit {
    const char* text;
    uint32_t minutes;
};
// Months and years are fixed lengths rather than calendar ones: 30 * 1440 = 43200 and 365 * 1440 =
// 525600. The order matters as well, because CWizSearchHistoric::OnSetActive picks its defaults by
// index, with 1 for hours and 2 for days.
constexpr Unit kUnits[] = {{"minutes", 1}, {"hours", 60}, {"days", 1440}, {"weeks", 10080}, {"months", 43200}, {"years", 525600}};

// Each entry carries its minutes as item data, which is what unitMinutes reads back; the caption
// is only for display.
QComboBox* unitList(QWidget* parent, int id) {
    auto* box = named(new QComboBox(parent), id);
    for (const Unit& unit : kUnits) box->addItem(QString::fromLatin1(unit.text), unit.minutes);
    return box;
}

// A combo box with nothing selected has index -1 and no current data, so that case gives 0
// minutes.
uint32_t unitMinutes(const QComboBox* box) {
    return box->currentIndex() < 0 ? 0 : box->currentData().toUInt();
}

// Only exactly one rule takes the singular; an empty set reads "0 rules".
QString rulesCountText(size_t n) {
    return n == 1 ? QStringLiteral("1 rule") : QStringLiteral("%1 rules").arg(n);
}

// Narrows the clock value to the 32-bit unsigned form in which these pages exchange times.
uint32_t now32() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

// ---- 192: the files ----

CWizSelectFilesRestore::CWizSelectFilesRestore(CPropsheetRestore* owner)
    : CRestorePage(owner, 192, QStringLiteral("Restore Wizard - Select files to restore")) {
    auto* layout = new QVBoxLayout(body());
    auto* intro = new QLabel(QStringLiteral("Locate the data you want to restore, and click the button next to the "
                                            "files and/or directories to select."),
                             body());
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* rulesRow = new QHBoxLayout;
    ruleCount_ = named(new QLabel(body()), 1321);
    rulesRow->addWidget(ruleCount_);
    rulesRow->addWidget(new QLabel(QStringLiteral("Click 'Advanced' to edit them --->"), body()));
    advanced_ = named(new QPushButton(QStringLiteral("&Advanced..."), body()), 1180);
    rulesRow->addWidget(advanced_);
    layout->addLayout(rulesRow);
    auto* asOfRow = new QHBoxLayout;
    viewAsOf_ = named(new QCheckBox(QStringLiteral("View files backed up as of"), body()), 1300);
    asOfText_ = named(new QLabel(body()), 1322);
    setAsOf_ = named(new QPushButton(QStringLiteral("Set \"As of\"..."), body()), 1301);
    asOfRow->addWidget(viewAsOf_);
    asOfRow->addWidget(asOfText_, 1);
    asOfRow->addWidget(setAsOf_);
    layout->addLayout(asOfRow);
    deleted_ = named(new QCheckBox(QStringLiteral("Restore deleted files"), body()), 1355);
    layout->addWidget(deleted_);
    layout->addStretch();
    connect(advanced_, &QPushButton::clicked, this, &CWizSelectFilesRestore::OnAdvanced);
    connect(setAsOf_, &QPushButton::clicked, this, &CWizSelectFilesRestore::OnSetAsOf);
}

// Next is offered only while at least one rule exists, since an empty rule set selects nothing to
// restore. Call this after each change to the rules.
void CWizSelectFilesRestore::UpdateButtons() {
    sheet()->SetWizardButtons(restore_->rules.m_Rules.empty() ? kBack : kBackNext);
}

void CWizSelectFilesRestore::ShowValues() {
    asOfText_->setText(wb::VersionTimeText(asOf));
    ruleCount_->setText(rulesCountText(restore_->rules.m_Rules.size()));
}

// The buttons and texts are refreshed on each activation, because the rules and the mode live in
// the shared restore_ object and not in this page. The as-of controls are shown only for a time
// slice restore; in the other mode OnWizardNext leaves viewTime alone, so a time set here would
// have no effect.
void CWizSelectFilesRestore::OnSetActive() {
    if (firstActivation()) TakeBackTarget();
    UpdateButtons();
    ShowValues();
    const bool slice = restore_->timeSlice;
    viewAsOf_->setVisible(slice);
    asOfText_->setVisible(slice);
    setAsOf_->setVisible(slice);
    if (!slice) advanced_->setFocus();
}

// The page's own asOf changes only when the dialog is accepted. It reaches restore_->viewTime
// later, in OnWizardNext.
void CWizSelectFilesRestore::OnSetAsOf() {
    CDlgAsOfTime dialog(asOf, true, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    asOf = dialog.result();
    ShowValues();
}

void CWizSelectFilesRestore::OnAdvanced() {
    CDlgRules dialog(QStringLiteral("Rules for Restore"), restore_->rules, nullptr, nullptr, this);
    if (UiSeam().RunDialog(dialog) == QDialog::Accepted) {
        CObRuleset& parsed = dialog.rules();
        // The old rules go first because the loop below appends; without this step, accepting the
        // dialog would add its rules to the existing ones.
        restore_->rules.DeleteAllRules();
        // Each rule is copied into a new object owned by restore_, so nothing in the shared set
        // depends on the dialog, which is destroyed when this method returns.
        for (const auto& rule : parsed.m_Rules) restore_->rules.m_Rules.push_back(std::make_unique<CObRule>(*rule));
        ShowValues();
    }
    UpdateButtons();
}

// The return value is the id of the page to show next. A time slice restore goes to the search
// page, 193, with asOf as its starting time; any other goes straight to 195. Recording
// previousPageId before leaving notes which page the user came from, as 195 can be reached from
// several pages.
int CWizSelectFilesRestore::OnWizardNext() {
    restore_->previousPageId = id();
    restore_->restoreDeleted = deleted_->isChecked();
    if (!restore_->timeSlice) return 195;
    restore_->viewTime = asOf;
    return 193;
}

// ---- 193: the search ----

CWizSearchHistoric::CWizSearchHistoric(CPropsheetRestore* owner)
    : CRestorePage(owner, 193, QStringLiteral("Restore Wizard - Search for historic versions?")) {
    auto* layout = new QVBoxLayout(body());
    auto* intro = new QLabel(QStringLiteral("The Holdfast can restore the files last backed up as of a date and time, or "
                                            "it can scan the backup catalog to locate all versions of the selected "
                                            "files allowing you to choose from a list of dates and times."),
                             body());
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* grid = new QGridLayout;
    radios_[0] = named(new QRadioButton(QStringLiteral("&Restore files as they were backed up on"), body()), 1302);
    radios_[1] = named(new QRadioButton(QStringLiteral("Locate all backups within"), body()), 1303);
    radios_[2] = named(new QRadioButton(QStringLiteral("Locate all backups available"), body()), 1304);
    asOfText_ = named(new QLabel(body()), 1308);
    asOfChange_ = named(new QPushButton(QStringLiteral("Change..."), body()), 1310);
    within_ = named(new QLineEdit(body()), 1306);
    withinUnit_ = unitList(body(), 1307);
    centreText_ = named(new QLabel(body()), 1309);
    centreChange_ = named(new QPushButton(QStringLiteral("Change..."), body()), 1311);
    every_ = named(new QCheckBox(QStringLiteral("&Show at most one copy every"), body()), 1305);
    everyCount_ = named(new QLineEdit(body()), 1312);
    everyUnit_ = unitList(body(), 1313);
    within_->setMaximumWidth(50);
    everyCount_->setMaximumWidth(50);
    grid->addWidget(radios_[0], 0, 0, 1, 4);
    grid->addWidget(asOfText_, 1, 1, 1, 2);
    grid->addWidget(asOfChange_, 1, 3);
    grid->addWidget(radios_[1], 2, 0);
    grid->addWidget(within_, 2, 1);
    grid->addWidget(withinUnit_, 2, 2);
    grid->addWidget(new QLabel(QStringLiteral("of"), body()), 2, 3);
    grid->addWidget(centreText_, 3, 1, 1, 2);
    grid->addWidget(centreChange_, 3, 3);
    grid->addWidget(radios_[2], 4, 0, 1, 4);
    grid->addWidget(every_, 5, 0);
    grid->addWidget(everyCount_, 5, 1);
    grid->addWidget(everyUnit_, 5, 2);
    layout->addLayout(grid);
    layout->addStretch();
    // The lambda takes i by value, so each radio button keeps its own index after the loop ends.
    // That index is the value of choice: 0 for a single time, 1 for a window around a centre, 2
    // for all backups.
    for (int i = 0; i < 3; ++i)
        connect(radios_[i], &QRadioButton::toggled, this, [this, i](bool on) {
            // Switching radio buttons emits toggled twice, once for the button going off and once
            // for the one coming on. Only the latter may set choice, or the result would depend on
            // the order of the two signals.
            if (!on) return;
            choice = i;
            Enable();
        });
    connect(every_, &QCheckBox::toggled, this, [this] { Enable(); });
    connect(asOfChange_, &QPushButton::clicked, this, [this] { OnChange(false); });
    connect(centreChange_, &QPushButton::clicked, this, [this] { OnChange(true); });
}

// Derives the enabled state from choice and the "at most one copy" box alone, so it can be called
// at any time. With choice 2 and the box ticked, for example, the spacing fields are enabled while
// the as-of and window fields are not.
void CWizSearchHistoric::Enable() {
    asOfText_->setEnabled(choice == 0);
    asOfChange_->setEnabled(choice == 0);
    for (QWidget* w : std::initializer_list<QWidget*>{within_, withinUnit_, centreText_, centreChange_})
        w->setEnabled(choice == 1);
    every_->setEnabled(choice != 0);
    everyCount_->setEnabled(choice != 0 && every_->isChecked());
    everyUnit_->setEnabled(choice != 0 && every_->isChecked());
}

void CWizSearchHistoric::ShowTimes() {
    asOfText_->setText(wb::VersionTimeText(asOf));
    centreText_->setText(wb::VersionTimeText(centre));
}

// Defaults are filled in only when firstActivation() is true; otherwise the page keeps the times,
// counts and choice it already holds.
void CWizSearchHistoric::OnSetActive() {
    sheet()->SetWizardButtons(kBackNext);
    if (!firstActivation()) return;
    TakeBackTarget();
    // Set directly as well as through the radio button, because setChecked emits no toggled signal
    // if the button is already checked. The explicit Enable() at the end covers the same case.
    choice = 0;
    radios_[0]->setChecked(true);
    within_->setText(QStringLiteral("2"));
    // Index 2 in kUnits is days and index 1 is hours, so the page starts with a window of 2 days
    // and a spacing of 2 hours.
    withinUnit_->setCurrentIndex(2);
    everyCount_->setText(QStringLiteral("2"));
    everyUnit_->setCurrentIndex(1);
    uint32_t base = now32();
    // kLatestTime is a marker and not a usable point in time, so the current clock time stands in
    // for it. A real time picked on page 192 is carried over and becomes both the as-of time and
    // the window's centre.
    if (restore_->timeSlice && restore_->viewTime != wb::kLatestTime) base = restore_->viewTime;
    asOf = centre = base;
    ShowTimes();
    Enable();
}

// One handler serves both Change buttons: the flag selects which member seeds the dialog and, on
// acceptance, which one receives the result. Cancelling leaves both untouched.
void CWizSearchHistoric::OnChange(bool centreTime) {
    CDlgAsOfTime dialog(centreTime ? centre : asOf, false, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    (centreTime ? centre : asOf) = dialog.result();
    ShowTimes();
}

// Validates, then stores the outcome in restore_ and names the next page: 195 for a single time,
// 194 when a search is needed. Nothing in restore_ is changed until both counts have passed.
int CWizSearchHistoric::OnWizardNext() {
    uint32_t counts[2] = {};
    QLineEdit* edits[2] = {within_, everyCount_};
    for (int i = 0; i < 2; ++i) {
        const auto n = wb::ReadUnsigned(edits[i]->text());
        // Both fields must hold 1 to 999, whatever the choice, so 0 or 1000 brings up the message.
        // The -1 is returned in place of a page id and keeps the user here, with the focus on the
        // field at fault.
        if (!n || *n < 1 || *n > 999) {
            UiSeam().MessageBox(this, wb::RangeMessage(1, 999), QMessageBox::Warning);
            edits[i]->setFocus();
            return -1;
        }
        counts[i] = static_cast<uint32_t>(*n);
    }
    restore_->previousPageId = id();
    if (choice == 0) {
        if (restore_->timeSlice) restore_->viewTime = asOf;
        // Zeroes the search window so that values from an earlier pass through this page with
        // another choice do not linger in restore_.
        restore_->historyMinutes = restore_->historyFrom = restore_->historyTo = 0;
        return 195;
    }
    // With the defaults and choice 1, this passes 2 and 1440 for the window and 2 and 60 for the
    // spacing. The tick box state goes along separately, because the spacing fields hold a number
    // even while the box is off.
    const wb::HistorySearch search =
        wb::ComputeHistorySearch(choice, centre, counts[0], unitMinutes(withinUnit_), every_->isChecked(), counts[1],
                                 unitMinutes(everyUnit_), everyUnit_->currentText());
    if (choice == 1) restore_->viewTime = asOf;
    restore_->historyMinutes = search.minutes;
    restore_->historyFrom = search.from;
    restore_->historyTo = search.to;
    restore_->historyDescription = search.description;
    return 194;
}

// ---- 194: the versions found ----

CWizSelectHistVersion::CWizSelectHistVersion(CPropsheetRestore* owner)
    : CRestorePage(owner, 194, QStringLiteral("Restore Wizard - Select historic version")) {
    auto* layout = new QVBoxLayout(body());
    message_ = named(new QLabel(body()), 1323);
    message_->setWordWrap(true);
    layout->addWidget(message_);
    auto* label = new QLabel(QStringLiteral("&Backup dates and times:"), body());
    list_ = named(new QListWidget(body()), 1317);
    list_->setSortingEnabled(true);
    label->setBuddy(list_);
    layout->addWidget(label);
    layout->addWidget(list_, 1);
    // Selecting a version is what unlocks Next. The signal also fires when a selection is cleared,
    // hence the test for a non-empty selection.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (!list_->selectedItems().isEmpty()) sheet()->SetWizardButtons(kBackNext);
    });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { PressNext(); });
}

// Rebuilds the list from versions. Each item keeps its raw time under Qt::UserRole, so
// OnWizardNext depends neither on the row's position nor on parsing the displayed text.
void CWizSelectHistVersion::Fill() {
    wb::SortVersionsDescending(versions);
    list_->clear();
    for (uint32_t v : versions) {
        auto* item = new QListWidgetItem(wb::VersionTimeText(v));
        item->setData(Qt::UserRole, v);
        list_->addItem(item);
    }
}

// Runs the search as part of showing the page and then sets message, list and buttons by the
// outcome: canceled, none, one or several versions. When firstActivation() is false the earlier
// results stay and no new scan is made.
void CWizSelectHistVersion::OnSetActive() {
    sheet()->SetWizardButtons(kBack);
    if (!firstActivation()) {
        sheet()->SetWizardButtons(kBackNext);
        return;
    }
    TakeBackTarget();
    const QString description = restore_->historyDescription;
    message_->setText(QStringLiteral("Searching for historic versions ") + description + QStringLiteral("..."));
    list_->clear();
    // The scan reports through this vector and its size decides the outcome below, so results of
    // an earlier search must be gone first.
    versions.clear();
    CVersionScanParams params;
    params.server = restore_->holdfastServer;
    // The parameters hold pointers to this page's versions and to the shared rules, not copies;
    // neither may be replaced or destroyed while the scan runs.
    params.versions = &versions;
    params.kind = restore_->kind == wb::kRestoreRegistry ? 1 : 0;
    params.path = SystemRootPath(restore_->originalSystem);
    params.rules = &restore_->rules;
    params.minutes = restore_->historyMinutes;
    params.from = restore_->historyFrom;
    params.to = restore_->historyTo;
    params.deleted = restore_->restoreDeleted ? 1 : 0;
    if (!restore_->remote->RunVersionScan(params, this)) {
        message_->setText(QStringLiteral("Search canceled. Click NEXT to restore files as of the time specified, BACK "
                                         "to change parameters."));
        // A canceled scan may have left some versions behind. They are replaced by the single time
        // already in viewTime, which is then preselected so that Next works at once.
        versions.assign(1, restore_->viewTime);
        Fill();
        list_->setCurrentRow(0);
        sheet()->SetWizardButtons(kBackNext);
        return;
    }
    const size_t n = versions.size();
    if (n == 0) {
        message_->setText(QStringLiteral("The Holdfast has found no backups of the files you have selected ") + description);
        UiSeam().MessageBox(this, QStringLiteral("No versions found!"), QMessageBox::NoIcon);
        sheet()->SetWizardButtons(kBack);
    } else if (n == 1) {
        message_->setText(QStringLiteral("The Holdfast has found just one version of the files you have selected ") +
                          description + QStringLiteral(" Press NEXT if this is what you wish to restore."));
        Fill();
        list_->setCurrentRow(0);
        sheet()->SetWizardButtons(kBackNext);
    } else {
        // The arg call applies to this literal alone, before description is appended, so a percent
        // sign in the description cannot be mistaken for a placeholder.
        message_->setText(QStringLiteral("The Holdfast has found %1 backups that contain different versions of the "
                                         "files that you have selected ")
                              .arg(n) +
                          description + QStringLiteral(". Please choose which backed up copy to use for the restore."));
        Fill();
        list_->clearSelection();
        // With several versions there is no default: both the selection and the current row are
        // cleared and Next stays off until the user picks one.
        list_->setCurrentRow(-1);
        sheet()->SetWizardButtons(kBack);
    }
}

int CWizSelectHistVersion::OnWizardNext() {
    QListWidgetItem* item = list_->currentItem();
    // An item can be current without being selected, so both are tested. Returning -1 keeps the
    // page open, which also covers a Next enabled on a return visit with nothing chosen.
    if (!item || !item->isSelected()) return -1;
    restore_->previousPageId = id();
    // Overwrites the time set by the earlier pages with that of the chosen version. After a
    // canceled search the only row holds viewTime itself, so the value stays the same.
    restore_->viewTime = item->data(Qt::UserRole).toUInt();
    return 195;
}
