/*
 * Builds the file and registry restore dialogs from one shared constructor, checks what the user
 * entered and turns it into job parameters. The base constructor makes the controls and their
 * opening state, then each derived constructor calls Fill to load the server lists. OnOk validates
 * the input, copies it into the public result fields and accepts. FillJobParams reads only those
 * fields and the dialog kind, so it belongs after an accepted dialog. The file dialog also owns a
 * rule set, which OnEditRules replaces and CheckRules requires to be non-empty.
 */
#include "workbench/wbrestoreparams.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbrestoreopts.h"
#include "workbench/wbrestoretext.h"
#include "workbench/wbrules.h"
#include "workbench/wbtrees.h"
#include "workbench/wbwidgets.h"

using wb::named;

namespace {

void say(QWidget* parent, const QString& text) { UiSeam().MessageBox(parent, text, QMessageBox::NoIcon); }

// Cuts the text to the array rather than overrunning it, and always ends it with a zero. With an
// array of 4, "abcdef" becomes "abc" and the zero. Units after the zero keep their old content,
// which is why FillJobParams clears the whole structure first.
template <size_t N>
void copyText(char16_t (&to)[N], const std::u16string& from) {
    const size_t n = std::min(from.size(), N - 1);
    std::copy_n(from.data(), n, to);
    to[n] = 0;
}

}  // namespace

// The registry argument decides which controls exist. openAlways_, openNewer_ and ruleCount_ stay
// null in the registry dialog and reboot_ stays null in the file dialog, so code shared by both
// must test before using them. The lists are still empty when this returns.
CDlgRestoreParamsBase::CDlgRestoreParamsBase(CObServer* server, bool registry, Sources sources, QWidget* parent)
    : QDialog(parent), server_(server), registry_(registry), sources_(std::move(sources)),
      rules_(std::make_unique<CObRuleset>()) {
    wb::SetTemplate(this, registry ? 178 : 172,
                    registry ? QStringLiteral("Registry Restore Parameters") : QStringLiteral("Restore parameters"));
    // Only a source the caller left empty gets a default. The lambda looks up the workbench when
    // Fill calls it, not now, and passes a null iterator if there is no workbench.
    if (!sources_.servers) sources_.servers = [] { return wb::AllServers(TheWorkbench() ? TheWorkbench()->servers() : nullptr); };
    if (!sources_.catalogs)
        sources_.catalogs = [this](std::vector<CObNormalizedString>& out) { server_->GetCatalogServers(out); };
    auto* layout = new QGridLayout(this);
    int row = 0;
    auto* nameLabel = new QLabel(QStringLiteral("Job &name:"), this);
    layout->addWidget(nameLabel, row, 0);
    name_ = named(new QLineEdit(this), 1034);
    nameLabel->setBuddy(name_);
    name_->setMaxLength(128);
    layout->addWidget(name_, row++, 1, 1, 2);

    auto* originalLabel = new QLabel(QStringLiteral("&Original server:"), this);
    layout->addWidget(originalLabel, row, 0);
    original_ = named(new QListWidget(this), 1249);
    originalLabel->setBuddy(original_);
    original_->setMaximumHeight(70);
    layout->addWidget(original_, row++, 1);
    layout->addWidget(new QLabel(QStringLiteral("(for example SERVER1.DOMAIN.COM)"), this), row++, 1);
    auto* targetLabel = new QLabel(QStringLiteral("&Target server:"), this);
    layout->addWidget(targetLabel, row, 0);
    targets_ = named(new QListWidget(this), 1212);
    targetLabel->setBuddy(targets_);
    targets_->setMaximumHeight(70);
    layout->addWidget(targets_, row++, 1);

    auto* dates = new QGroupBox(QStringLiteral("Restore as of"), this);
    auto* datesLayout = new QGridLayout(dates);
    latest_ = named(new QRadioButton(QStringLiteral("The latest data protected"), dates), 1194);
    specify_ = named(new QRadioButton(QStringLiteral("Specify (mm/dd/yy hh:mm:ss):"), dates), 1195);
    asOf_ = named(new QLineEdit(dates), 1204);
    datesLayout->addWidget(latest_, 0, 0, 1, 2);
    datesLayout->addWidget(specify_, 1, 0);
    datesLayout->addWidget(asOf_, 1, 1);
    layout->addWidget(dates, row++, 0, 1, 3);

    auto* over = new QGroupBox(QStringLiteral("Overwrite"), this);
    auto* overLayout = new QVBoxLayout(over);
    auto* overGroup = new QButtonGroup(this);
    // Adds a radio and records it with its flag, so the order of the calls becomes the index order
    // of overwrite_. In the file dialog index 0 must stay "always" and index 1 "if newer", because
    // the handler below and OnOk pair those two indexes with openAlways_ and openNewer_.
    auto radio = [&](int id, const char* text, uint32_t value) {
        auto* r = named(new QRadioButton(QString::fromLatin1(text), over), id);
        overGroup->addButton(r);
        overLayout->addWidget(r);
        overwrite_.emplace_back(r, value);
        return r;
    };
    if (!registry) {
        radio(1198, "Always overwrite existing file with restored file", wb::kRfAlways);
        openAlways_ = named(new QCheckBox(QStringLiteral("Overwrite open files when system is restarted"), over), 1265);
        overLayout->addWidget(openAlways_);
        radio(1199, "Overwite existing file only if restored file is newer", wb::kRfIfNewer);
        openNewer_ = named(new QCheckBox(QStringLiteral("Overwrite open files when system is restarted"), over), 1266);
        overLayout->addWidget(openNewer_);
        radio(1264, "Auto-rename the restored file (add .001, ...)", wb::kRfRenameRestored);
        radio(1197, "Auto-rename the existing file (add .001, .002,)", wb::kRfRenameExisting);
        radio(1200, "Do not overwrite existing file", wb::kRfNoOverwrite);
        for (size_t i = 0; i < overwrite_.size(); ++i)
            connect(overwrite_[i].first, &QRadioButton::toggled, this, [this] {
                openAlways_->setEnabled(overwrite_[0].first->isChecked());
                openNewer_->setEnabled(overwrite_[1].first->isChecked());
            });
    } else {
        // The first entry is the one checked in the opening state, so the registry dialog starts
        // with renaming the existing file, where the file dialog starts with overwriting it.
        radio(1197, "Auto-rename if existing file", wb::kRfRenameExisting);
        radio(1198, "Overwrite existing file", wb::kRfAlways);
        radio(1199, "Overwite with newer file only", wb::kRfIfNewer);
        radio(1200, "Don't overwrite existing file", wb::kRfNoOverwrite);
    }
    layout->addWidget(over, row++, 0, 1, 3);

    auto* redirect = new QGroupBox(QStringLiteral("Redirection"), this);
    auto* redirectLayout = new QGridLayout(redirect);
    redirect_ = named(new QCheckBox(QStringLiteral("&Redirect"), redirect), 1201);
    pathLabel_ = named(new QLabel(QStringLiteral("Path:"), redirect), 1205);
    path_ = named(new QLineEdit(redirect), 1051);
    path_->setMaxLength(256);
    // These two share the group box as parent, which makes them exclude each other without
    // touching the radios of the other groups.
    preserve_ = named(new QRadioButton(QStringLiteral("Preserve directories"), redirect), 1202);
    flat_ = named(new QRadioButton(QStringLiteral("Don't preserve directories"), redirect), 1203);
    redirectLayout->addWidget(redirect_, 0, 0);
    redirectLayout->addWidget(pathLabel_, 1, 0);
    redirectLayout->addWidget(path_, 1, 1);
    redirectLayout->addWidget(preserve_, 2, 0);
    redirectLayout->addWidget(flat_, 2, 1);
    layout->addWidget(redirect, row++, 0, 1, 3);

    auto* checks = new QHBoxLayout;
    checks->addWidget(named(new QCheckBox(QStringLiteral("Skip prescan"), this), 1206));
    checks->addWidget(named(new QCheckBox(QStringLiteral("Log All Files"), this), 1207));
    if (registry) {
        reboot_ = named(new QCheckBox(QStringLiteral("Reboot target server when restore is complete"), this), 1252);
        checks->addWidget(reboot_);
    }
    layout->addLayout(checks, row++, 0, 1, 3);

    auto* net = new QGroupBox(QStringLiteral("Network Utilization"), this);
    auto* netLayout = new QGridLayout(net);
    auto* fast = named(new QRadioButton(QStringLiteral("As fast as possible (use all available bandwidth)"), net), 1251);
    auto* upTo = named(new QRadioButton(QStringLiteral("Restore using up to"), net), 1209);
    auto* percent = named(new QLineEdit(net), 1211);
    percent->setMaximumWidth(50);
    netLayout->addWidget(fast, 0, 0, 1, 4);
    netLayout->addWidget(upTo, 1, 0);
    netLayout->addWidget(percent, 1, 1);
    netLayout->addWidget(named(new QLabel(QStringLiteral("10MB"), net), 1210), 1, 2);
    netLayout->addWidget(new QLabel(QStringLiteral("network link"), net), 1, 3);
    layout->addWidget(net, row++, 0, 1, 3);

    if (!registry) {
        auto* rulesRow = new QHBoxLayout;
        ruleCount_ = named(new QLabel(this), 1193);
        auto* edit = named(new QPushButton(QStringLiteral("Edit Rules"), this), 1027);
        auto* view = named(new QPushButton(QStringLiteral("View file system"), this), 1196);
        rulesRow->addWidget(ruleCount_, 1);
        rulesRow->addWidget(edit);
        rulesRow->addWidget(view);
        layout->addLayout(rulesRow, row++, 0, 1, 3);
        connect(view, &QPushButton::clicked, this, [this] {
            CDlgHXTree tree(server_, TheWorkbench(), this);
            UiSeam().RunDialog(tree);
        });
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    // Goes to OnOk and not straight to accept, so a failed check can keep the dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, &CDlgRestoreParamsBase::OnOk);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons, row++, 0, 1, 3);

    // The two date radios exclude each other, so a change of one is a change of both and watching
    // latest_ is enough. The bandwidth pair below works the same way.
    connect(latest_, &QRadioButton::toggled, this, [this] { asOf_->setEnabled(specify_->isChecked()); });
    connect(fast, &QRadioButton::toggled, this, [upTo, percent] { percent->setEnabled(upTo->isChecked()); });
    connect(redirect_, &QCheckBox::toggled, this, &CDlgRestoreParamsBase::EnableRedirect);

    // The opening state.
    overwrite_.front().first->setChecked(true);
    preserve_->setChecked(true);
    latest_->setChecked(true);
    fast->setChecked(true);
    name_->setText(registry ? QStringLiteral("Restore Registry") : QStringLiteral("Restore"));
    asOf_->setEnabled(false);
    percent->setEnabled(false);
    // Has to be called by hand: redirect_ starts unticked and nothing changes it here, so its
    // toggled signal has not yet run this.
    EnableRedirect();
    percent->setText(QStringLiteral("100"));
    if (!registry) {
        openAlways_->setEnabled(true);
        openNewer_->setEnabled(false);
        ruleCount_->setText(QStringLiteral("0 Rules"));
    }
    // The default name is selected so that typing replaces it.
    name_->selectAll();
}

// Defined here because the header only forward-declares CObRuleset, and the unique_ptr member
// needs the complete type to destroy it.
CDlgRestoreParamsBase::~CDlgRestoreParamsBase() = default;

// Disabling leaves the checked state alone. In the registry dialog preserve_ therefore stays
// checked as the constructor set it, and OnOk still adds kRfPreserveDirs when a redirect path is
// given.
void CDlgRestoreParamsBase::EnableRedirect() {
    const bool on = redirect_->isChecked();
    pathLabel_->setEnabled(on);
    path_->setEnabled(on);
    // The registry restore always keeps the directories.
    preserve_->setEnabled(on && !registry_);
    flat_->setEnabled(on && !registry_);
}

// Loads the two lists in separate try blocks, so a failure in one is reported and the other is
// still filled.
void CDlgRestoreParamsBase::Fill() {
    try {
        for (CObServer* server : sources_.servers()) {
            auto* item = new QListWidgetItem(wb::ServerName(server), targets_);
            // The row carries the server pointer itself, which OnOk casts back. The servers must
            // therefore outlive the dialog's use of them.
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(server)));
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    // Selecting the first row lets OK work without a click in the list. An empty list has no
    // current row, and OnOk then refuses.
    if (targets_->count()) targets_->setCurrentRow(0);
    try {
        std::vector<CObNormalizedString> found;
        sources_.catalogs(found);
        for (const CObNormalizedString& name : found) {
            // The row shows the normalised name, but OnOk needs the full string, so the object is
            // kept and the row stores its index: the third name found gets index 2. catalogs_ must
            // not be reordered or shortened afterwards.
            catalogs_.push_back(name);
            auto* item = new QListWidgetItem(QString::fromStdU16String(name.GetNormString()), original_);
            item->setData(Qt::UserRole, static_cast<int>(catalogs_.size() - 1));
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    if (original_->count()) original_->setCurrentRow(0);
}

// Makes every check first and writes the result fields only when all have passed, so a refused OK
// leaves the earlier results as they were. Each refusal shows a message and returns with the
// dialog still open.
void CDlgRestoreParamsBase::OnOk() {
    if (name_->text().isEmpty()) {
        say(this, QStringLiteral("Please give the job a name"));
        name_->setFocus();
        return;
    }
    // The current item of a list widget is not necessarily selected, so both are tested.
    QListWidgetItem* original = original_->currentItem();
    if (!original || !original->isSelected()) {
        say(this, QStringLiteral("Please specify original server name"));
        original_->setFocus();
        return;
    }
    // The base version always passes; the file dialog's version shows its own message when there
    // are no rules.
    if (!CheckRules()) return;
    QListWidgetItem* target = targets_->currentItem();
    if (!target || !target->isSelected()) {
        say(this, QStringLiteral("Server not selected"));
        return;
    }
    // Stays 0 for the latest data. That is harmless because FillJobParams looks at time only when
    // specificTime is set.
    uint32_t when = 0;
    if (specify_->isChecked()) {
        // An empty string means success, and only then has the time been stored in when.
        const QString error = wb::ParseRestoreTime(asOf_->text(), std::time(nullptr), when);
        if (!error.isEmpty()) {
            say(this, error);
            asOf_->setFocus();
            return;
        }
    }
    // Combines the chosen radio's flag with its own open-files box. With "if newer" chosen and
    // openNewer_ ticked the result is kRfIfNewer | kRfOpenFiles. A box keeps its tick while
    // disabled, so it counts only for its own index. Testing registry_ first keeps the null boxes
    // of the registry dialog from being read.
    uint32_t f = 0;
    for (size_t i = 0; i < overwrite_.size(); ++i)
        if (overwrite_[i].first->isChecked()) {
            f = overwrite_[i].second;
            if (!registry_ && ((i == 0 && openAlways_->isChecked()) || (i == 1 && openNewer_->isChecked())))
                f |= wb::kRfOpenFiles;
        }
    QString path;
    // The path and the directory choice count only while redirection is ticked; text left in the
    // disabled field is ignored and the path stays empty.
    if (redirect_->isChecked()) {
        path = path_->text();
        if (path.isEmpty()) {
            say(this, QStringLiteral("Please specify the redirect path, e.g. C:\\DIR"));
            path_->setFocus();
            return;
        }
        if (preserve_->isChecked()) f |= wb::kRfPreserveDirs;
    }
    jobName = name_->text();
    originalServer = catalogs_[static_cast<size_t>(original->data(Qt::UserRole).toInt())].GetFullString();
    // The local list item hides the member of the same name, hence the explicit this.
    this->target = static_cast<CObServer*>(target->data(Qt::UserRole).value<void*>());
    specificTime = specify_->isChecked();
    time = when;
    flags = f;
    redirection = path;
    regFlags = reboot_ && reboot_->isChecked() ? 1 : 0;
    accept();
}

// Clears the structure first, so fields not set here are zero whatever the caller passed in.
// Without an accepted OK it would describe the default results: no target system name and no
// flags.
void CDlgRestoreParamsBase::FillJobParams(KRpsJobParamsStruct& params) const {
    std::memset(&params, 0, sizeof params);
    params.jobtype = registry_ ? 11 : 7;
    KRpsRestoreParamsStruct& r = params.U.restore;
    // A specified time goes in as it is; otherwise kLatestTime stands for the latest data.
    r.ViewTime = specificTime ? time : wb::kLatestTime;
    r.Flags = flags;
    copyText(r.RedirectionPath, redirection.toStdU16String());
    copyText(r.OriginalServer, originalServer);
    if (registry_) params.U.regRestore.RegFlags = regFlags;
}

CDlgRestoreParams::CDlgRestoreParams(CObServer* server, CWorkbenchApp* app, QWidget* parent, Sources sources)
    : CDlgRestoreParamsBase(server, false, std::move(sources), parent), app_(app) {
    // The base constructor has already made the button, and it is looked up by its object name.
    // Changing the id there would make this lookup fail.
    connect(findChild<QPushButton*>(QStringLiteral("1027")), &QPushButton::clicked, this, &CDlgRestoreParams::OnEditRules);
    Fill();
}

// Cancel returns before rules_ is touched, so the earlier rules and their count remain.
void CDlgRestoreParams::OnEditRules() {
    CDlgRules dialog(QStringLiteral("Rules for Restore"), *rules_, nullptr, nullptr, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    // The dialog's list is the complete new set, not an addition, so the old rules go first. Each
    // rule is then copied into a new object, because the dialog and its rules end with this
    // method.
    rules_->DeleteAllRules();
    for (const auto& rule : dialog.rules().m_Rules) rules_->m_Rules.push_back(std::make_unique<CObRule>(*rule));
    const size_t n = rules_->m_Rules.size();
    ruleCount_->setText(n == 1 ? QStringLiteral("1 rule") : QStringLiteral("%1 rules").arg(n));
}

// An empty set stops OnOk before it reads the target, time or flags.
bool CDlgRestoreParams::CheckRules() {
    if (!rules_->m_Rules.empty()) return true;
    say(this, QStringLiteral("Please specify what to restore (rules)"));
    return false;
}

// Leaves CheckRules as the base has it, since this dialog has no rules to ask for.
CDlgRegistryRestoreParams::CDlgRegistryRestoreParams(CObServer* server, QWidget* parent, Sources sources)
    : CDlgRestoreParamsBase(server, true, std::move(sources), parent) {
    Fill();
}
