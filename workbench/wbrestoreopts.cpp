/*
 * Lets the user edit the options of a restore job on a property sheet with three pages:
 * overwriting, redirection and logging with network use. The pages share the sheet's jobParams,
 * whose starting values must be in place before OnInitDialog copies them into the controls.
 * OnKillActive goes the other way: it checks the input, returns false after a message if it is
 * unacceptable, and otherwise writes it back. Since the pages share one Flags word, each changes
 * only its own bits. The redirect page also works on the sheet's original and restoreTo servers.
 */
#include "workbench/wbrestoreopts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ob/obexception.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wblinks.h"
#include "workbench/wbrestoretext.h"
#include "workbench/wbwidgets.h"

using wb::named;

namespace wb {

// Collects the servers by walking the iterator until it yields null; a null iterator gives an
// empty result. The vector holds plain pointers and takes no ownership, so the servers must
// outlive its use.
std::vector<CObServer*> AllServers(CObServerIterator* servers) {
    std::vector<CObServer*> all;
    if (!servers) return all;
    void* handle = servers->SVFindOpen(0);
    try {
        while (CObServer* server = servers->SVFindNext(handle)) all.push_back(server);
    } catch (...) {
        // An exception from the walk or from growing the vector would otherwise skip the close
        // below and leave the search handle open. It is rethrown for the caller to report.
        servers->SVFindClose(handle);
        throw;
    }
    servers->SVFindClose(handle);
    return all;
}

}  // namespace wb

CPropsheetRestoreOptions::CPropsheetRestoreOptions(QWidget* parent)
    : CPropertySheet(0, QStringLiteral("Restore Options"), parent, false) {
    // The lambda captures the sheet and reads servers when called, so the iterator can be assigned
    // after construction.
    listServers = [this] { return wb::AllServers(servers); };
    AddPage(new CDlgPropROverwrite(this));
    AddPage(new CDlgPropRRedirect(this));
    AddPage(new CDlgPropRJob(this));
}

// ---- Overwrite ----

namespace {

// The choices in the page's order with the flag each sets.
constexpr uint32_t kChoiceFlags[5] = {wb::kRfAlways, wb::kRfIfNewer, wb::kRfRenameRestored, wb::kRfRenameExisting,
                                      wb::kRfNoOverwrite};

}  // namespace

CDlgPropROverwrite::CDlgPropROverwrite(CPropsheetRestoreOptions* sheet)
    : CPropertyPage(205, QStringLiteral("Overwrite")), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    auto* box = new QGroupBox(QStringLiteral("Ovewrite"), this);
    auto* inner = new QVBoxLayout(box);
    // The order must match kChoiceFlags, because the index links a button to its flag: row 2, for
    // example, is "Auto-rename the restored file" and stands for kRfRenameRestored. Rows 0 and 1
    // are also addressed by number elsewhere in this class.
    const std::pair<int, const char*> radios[5] = {
        {1277, "Always overwrite existing file with restore files"},
        {1199, "Ovewrite existing file only if restore file is newer"},
        {1197, "Auto-rename the restored file (add .001, .002,...)"},
        {1264, "Auto-rename the existing file (add .001, .002, ...)"},
        {1200, "Do not overwrite existing file"}};
    auto* group = new QButtonGroup(this);
    for (int i = 0; i < 5; ++i) {
        radios_[i] = named(new QRadioButton(QString::fromLatin1(radios[i].second), box), radios[i].first);
        group->addButton(radios_[i]);
        inner->addWidget(radios_[i]);
        connect(radios_[i], &QRadioButton::toggled, this, &CDlgPropROverwrite::Enable);
        if (i == 0 || i == 1) {
            // A reference to the member pointer, so the one creation below fills either
            // openAlways_ or openNewer_.
            QCheckBox*& check = i == 0 ? openAlways_ : openNewer_;
            check = named(new QCheckBox(QStringLiteral("Overwrite open files when system is restarted"), box),
                          i == 0 ? 1265 : 1266);
            check->setContentsMargins(20, 0, 0, 0);
            inner->addWidget(check);
        }
    }
    layout->addWidget(box);
    layout->addStretch();
}

// Each open-files box belongs to one radio button and is usable only while that button is checked.
// A disabled box keeps its tick, so OnKillActive has to look at the choice as well.
void CDlgPropROverwrite::Enable() {
    openAlways_->setEnabled(radios_[0]->isChecked());
    openNewer_->setEnabled(radios_[1]->isChecked());
}

void CDlgPropROverwrite::OnInitDialog() {
    const uint32_t flags = sheet_->jobParams.U.restore.Flags;
    const uint32_t choice = wb::OverwriteChoice(flags);
    // If OverwriteChoice yields 0, no button is checked here, and OnKillActive then insists on a
    // choice before the page can be left.
    for (int i = 0; i < 5; ++i)
        if (choice && kChoiceFlags[i] == choice) radios_[i]->setChecked(true);
    // One flag bit serves both boxes; which of them shows it depends on the overwrite choice. With
    // the other three choices neither box is ticked.
    if (flags & wb::kRfOpenFiles) {
        if (choice == wb::kRfAlways) openAlways_->setChecked(true);
        if (choice == wb::kRfIfNewer) openNewer_->setChecked(true);
    }
    Enable();
}

bool CDlgPropROverwrite::OnKillActive() {
    int chosen = -1;
    for (int i = 0; i < 5; ++i)
        if (radios_[i]->isChecked()) chosen = i;
    if (chosen < 0) {
        UiSeam().MessageBox(this, QStringLiteral("Ovewrite option must be specified"), QMessageBox::NoIcon);
        return false;
    }
    uint32_t& flags = sheet_->jobParams.U.restore.Flags;
    // Clears the five choices and the open-files bit before setting the new ones, so exactly one
    // choice remains. Other bits, such as those for logging and preserved directories, pass
    // through unchanged.
    flags &= ~(wb::kRfIfNewer | wb::kRfNoOverwrite | wb::kRfAlways | wb::kRfRenameExisting | wb::kRfRenameRestored |
               wb::kRfOpenFiles);
    flags |= kChoiceFlags[chosen];
    // Only the box under the chosen button counts. With "Do not overwrite" chosen, a tick left in
    // either box does not set the bit.
    if ((chosen == 0 && openAlways_->isChecked()) || (chosen == 1 && openNewer_->isChecked())) flags |= wb::kRfOpenFiles;
    return true;
}

// ---- Redirect ----

CDlgPropRRedirect::CDlgPropRRedirect(CPropsheetRestoreOptions* sheet)
    : CPropertyPage(206, QStringLiteral("Redirect")), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    redirect_ = named(new QCheckBox(QStringLiteral("&Redirect files to a different location"), this), 1201);
    layout->addWidget(redirect_);
    auto* listLabel = new QLabel(QStringLiteral("&Server to restore to:"), this);
    servers_ = named(new QListWidget(this), 1212);
    listLabel->setBuddy(servers_);
    layout->addWidget(listLabel);
    layout->addWidget(servers_);
    auto* row = new QHBoxLayout;
    pathLabel_ = new QLabel(QStringLiteral("&Path to restore to:"), this);
    path_ = named(new QLineEdit(this), 1051);
    path_->setMaxLength(256);
    pathLabel_->setBuddy(path_);
    row->addWidget(pathLabel_);
    row->addWidget(path_, 1);
    row->addWidget(named(new QPushButton(QStringLiteral("&Browse..."), this), 1349));
    layout->addLayout(row);
    preserve_ = named(new QRadioButton(QStringLiteral("Preserve directories"), this), 1202);
    flat_ = named(new QRadioButton(QStringLiteral("Don't preserve directories"), this), 1203);
    layout->addWidget(preserve_);
    layout->addWidget(flat_);
    connect(redirect_, &QCheckBox::toggled, this, &CDlgPropRRedirect::Enable);
}

void CDlgPropRRedirect::Enable(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{servers_, path_, pathLabel_, preserve_, flat_}) w->setEnabled(on);
}

// Redirection has no flag of its own. It is inferred from a non-empty path or from a target server
// other than the original.
void CDlgPropRRedirect::OnInitDialog() {
    const KRpsRestoreParamsStruct& r = sheet_->jobParams.U.restore;
    (r.Flags & wb::kRfPreserveDirs ? preserve_ : flat_)->setChecked(true);
    path_->setText(QString::fromUtf16(r.RedirectionPath));
    servers_->clear();
    try {
        for (CObServer* server : sheet_->listServers()) {
            auto* item = new QListWidgetItem(wb::ServerName(server), servers_);
            // The server pointer is stored as void* and must be read back as void* before the cast
            // to CObServer*, as OnKillActive does.
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(server)));
        }
    } catch (const CObException& e) {
        // A failure while listing is reported but does not stop the page from opening; the rows
        // added so far remain, which may be none.
        CWorkbenchApp::ReportException(e);
    }
    // Row 0 is the fallback when restoreTo is not in the list.
    int row = 0;
    for (int i = 0; i < servers_->count(); ++i)
        if (servers_->item(i)->data(Qt::UserRole).value<void*>() == sheet_->restoreTo) row = i;
    if (servers_->count()) servers_->setCurrentRow(row);
    const bool on = !path_->text().isEmpty() || sheet_->restoreTo != sheet_->original;
    redirect_->setChecked(on);
    // Called explicitly because setChecked emits no signal when the box already has that state, as
    // with an unticked box set to off.
    Enable(on);
}

bool CDlgPropRRedirect::OnKillActive() {
    // The original server is the default; a selected row replaces it only while redirection is on.
    // Likewise the path counts as empty when the box is off, whatever the field still shows.
    CObServer* to = sheet_->original;
    QListWidgetItem* item = servers_->currentItem();
    const bool redirect = redirect_->isChecked();
    if (redirect && item && item->isSelected()) to = static_cast<CObServer*>(item->data(Qt::UserRole).value<void*>());
    const QString path = redirect ? path_->text() : QString();
    sheet_->restoreTo = to;
    KRpsRestoreParamsStruct& r = sheet_->jobParams.U.restore;
    // Another server needs a path, except for jobtype 7. Without redirection, to equals original,
    // so this test cannot fail then.
    if (sheet_->jobParams.jobtype != 7 && to != sheet_->original && path.isEmpty()) {
        UiSeam().MessageBox(this,
                            QStringLiteral("You have specified a different server than the original, so you must "
                                           "also specify a redirection path"),
                            QMessageBox::NoIcon);
        path_->setFocus();
        return false;
    }
    if (redirect) {
        if (path.isEmpty() && flat_->isChecked()) {
            UiSeam().MessageBox(this, QStringLiteral("Directories must be preserved if no redirected path is specified"),
                                QMessageBox::NoIcon);
            return false;
        }
        const std::u16string text = path.toStdU16String();
        // Leaves room for the terminating zero: an array of N units takes at most N - 1 units of
        // the path, and anything longer is cut off. An empty path gives n = 0 and so an empty
        // string.
        const size_t n = std::min<size_t>(text.size(), std::size(r.RedirectionPath) - 1);
        std::copy_n(text.data(), n, r.RedirectionPath);
        r.RedirectionPath[n] = 0;
        if (flat_->isChecked()) r.Flags &= ~wb::kRfPreserveDirs;
    } else {
        r.RedirectionPath[0] = 0;
    }
    // Together with the clearing above, this settles the bit in every case: off only for a
    // redirected restore with "Don't preserve directories", on otherwise.
    if (!redirect || preserve_->isChecked()) r.Flags |= wb::kRfPreserveDirs;
    return true;
}

// ---- Job ----

CDlgPropRJob::CDlgPropRJob(CPropsheetRestoreOptions* sheet) : CPropertyPage(207, QStringLiteral("Job")), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    log_ = named(new QCheckBox(QStringLiteral("Log all files"), this), 1207);
    layout->addWidget(log_);
    all_ = named(new QRadioButton(QStringLiteral("Use as much of the network as needed to perform the restore"), this),
                 1036);
    upTo_ = named(new QRadioButton(QStringLiteral("Use up to"), this), 1037);
    layout->addWidget(all_);
    auto* row = new QHBoxLayout;
    percent_ = named(new QLineEdit(this), 1211);
    percent_->setMaximumWidth(50);
    link_ = named(new QComboBox(this), 1335);
    row->addWidget(upTo_);
    row->addWidget(percent_);
    row->addWidget(new QLabel(QStringLiteral("% of a"), this));
    row->addWidget(link_);
    row->addWidget(new QLabel(QStringLiteral("network link"), this));
    row->addStretch();
    layout->addLayout(row);
    layout->addStretch();
    // The percentage and link speed matter only for "Use up to", so both follow that button. Both
    // radio buttons call this, whichever one changes.
    auto enable = [this] {
        percent_->setEnabled(upTo_->isChecked());
        link_->setEnabled(upTo_->isChecked());
    };
    connect(all_, &QRadioButton::toggled, this, enable);
    connect(upTo_, &QRadioButton::toggled, this, enable);
}

void CDlgPropRJob::OnInitDialog() {
    const KRpsRestoreParamsStruct& r = sheet_->jobParams.U.restore;
    log_->setChecked(r.Flags & wb::kRfLogAll);
    percent_->setText(QString::number(r.netPercent));
    (r.netPercent != 100 ? upTo_ : all_)->setChecked(true);
    FillLinkSpeedList(link_, r.netCapacity);
    percent_->setEnabled(upTo_->isChecked());
    link_->setEnabled(upTo_->isChecked());
}

bool CDlgPropRJob::OnKillActive() {
    const auto n = wb::ReadUnsigned(percent_->text());
    // The field must hold 1 to 100 even when "Use as much of the network as needed" is selected,
    // although the number is used only with "Use up to".
    if (!n || *n < 1 || *n > 100) {
        UiSeam().MessageBox(this, wb::RangeMessage(1, 100), QMessageBox::Warning);
        percent_->setFocus();
        return false;
    }
    KRpsRestoreParamsStruct& r = sheet_->jobParams.U.restore;
    if (log_->isChecked()) r.Flags |= wb::kRfLogAll;
    else r.Flags &= ~wb::kRfLogAll;
    if (upTo_->isChecked()) {
        r.netPercent = static_cast<uint32_t>(*n);
        // Without a current entry that carries data, the stored netCapacity is kept instead of
        // being overwritten with 0.
        if (link_->currentIndex() >= 0 && link_->currentData().isValid()) r.netCapacity = link_->currentData().toUInt();
    } else {
        // Writing 100 is what records the unrestricted choice, matching the test in OnInitDialog.
        // netCapacity keeps its value, so the link speed is still there if a limit is set later.
        r.netPercent = 100;
    }
    return true;
}
