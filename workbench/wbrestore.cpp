/*
 * Runs a restore wizard that collects a job's source, scope, version, name and options page by
 * page, then submits the job from the last page. The sheet holds the state the pages share: each
 * step writes its choice there, and later steps build on it, so the original system must be known
 * before a Holdfast server is selected, and the server's volumes before rules are made. A page's
 * OnWizardNext returns the id of the page to show, or -1 to refuse the move, which lets the route
 * skip pages. Server calls go through the CRestoreRemote interface, and exceptions from them are
 * reported to the user and turned into a refusal or a partial result.
 */
#include "workbench/wbrestore.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

#include "ob/obexception.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbrestoreopts.h"
#include "workbench/wbrestorepages.h"
#include "workbench/wbrestoretext.h"
#include "workbench/wbroles.h"
#include "workbench/wbversionscan.h"
#include "workbench/wbwidgets.h"

using wb::named;

namespace {

QString text16(const std::u16string& s) { return QString::fromStdU16String(s); }

// Copies into a fixed array, cutting the text to N - 1 units so the terminator always fits:
// "abcde" into a char16_t[4] becomes "abc" plus the zero.
template <size_t N>
void copyText(char16_t (&to)[N], const std::u16string& from) {
    const size_t n = std::min(from.size(), N - 1);
    std::copy_n(from.data(), n, to);
    to[n] = 0;
}

// Only for items whose UserRole data was stored as a void* to a CObServer, as the Holdfast page's
// Fill does. The original system list keeps an integer index in the same role and must not be read
// this way. The item doesn't own the server.
CObServer* serverOf(const QListWidgetItem* item) {
    return static_cast<CObServer*>(item->data(Qt::UserRole).value<void*>());
}

// The implementation that talks to real servers and dialogs; the pages know only the base
// interface. It keeps a plain pointer to the application, which must outlive it.
class CWbRestoreRemote : public CRestoreRemote {
public:
    explicit CWbRestoreRemote(CWorkbenchApp* app) : app_(app) {}
    std::vector<CObServer*> KnownServers() override { return wb::AllServers(app_->servers()); }
    bool IsHoldfastServer(CObServer* server) override { return wb::IsHoldfastServer(server); }
    void CatalogServers(CObServer* server, std::vector<CObNormalizedString>& out) override {
        server->GetCatalogServers(out);
    }
    bool RegistryAvailable(CObServer* server, const std::u16string& system) override {
        return server->IsRegistryAvailableForRestore(system) != 0;
    }
    // Lists volumes by scanning the entries directly under the system's root path and keeping each
    // entry's file name. An exception from the scan reaches the caller, so a partial list is not
    // returned.
    std::vector<std::u16string> Volumes(CObServer* server, const std::u16string& system) override {
        CObHXStorePath root(SystemRootPath(system));
        std::vector<std::u16string> names;
        void* handle = server->HXScanOpen(&root, -1, 1, 0, 1);
        try {
            CObHXStorePath* entry = nullptr;
            while (server->HXScanNext(handle, &entry)) {
                // Takes ownership of the entry at once, so it is freed even when reading its name
                // or growing the vector throws.
                std::unique_ptr<CObHXStorePath> owned(entry);
                names.push_back(owned->GetFileName());
            }
        } catch (...) {
            // The scan handle has to be closed on the failing path as well as the normal one; the
            // rethrow leaves the reporting to the caller.
            server->HXScanClose(handle);
            throw;
        }
        server->HXScanClose(handle);
        return names;
    }
    void JobRun(CObServer* server, const std::u16string& name, const KRpsJobParamsStruct& params,
                CObServer* destination, const CObRuleset* rules) override {
        server->JobRun(name.c_str(), &params, destination, rules);
    }
    CObServer* NewCServer(const std::u16string& name) override {
        return app_->servers()->NewCServer(name, 0, 0, u"");
    }
    bool RunVersionScan(const CVersionScanParams& params, QWidget* parent) override {
        CDlgVersionScan dialog(params, parent);
        return UiSeam().RunDialog(dialog) == QDialog::Accepted;
    }
    void SetCurrentServer(CObServer* server) override { app_->SetCurrentServer(server); }

private:
    CWorkbenchApp* app_;
};

}  // namespace

std::unique_ptr<CRestoreRemote> MakeRestoreRemote(CWorkbenchApp* app) { return std::make_unique<CWbRestoreRemote>(app); }

std::u16string SystemRootPath(const std::u16string& system) { return u"\\\\" + system + u"\\"; }

// ---- the sheet ----

CPropsheetRestore::CPropsheetRestore(CObServerIterator* servers, CRestoreRemote* remoteCalls, QWidget* parent)
    : CWizardSheet(parent), serverSet(servers), remote(remoteCalls) {
    setProperty("templateId", 0);
    // The order of these calls doesn't set the route: pages are reached by the ids that the
    // previous page returns. A new page therefore needs an id that some OnWizardNext gives back.
    AddPage(new CWizChooseOriginalSystem(this));
    AddPage(new CWizChooseHoldfastSystem(this));
    AddPage(new CWizWhatRestore(this));
    AddPage(new CWizWhatVersion(this));
    AddPage(new CWizSelectFilesRestore(this));
    AddPage(new CWizSearchHistoric(this));
    AddPage(new CWizSelectHistVersion(this));
    AddPage(new CWizChooseRestoreName(this));
    AddPage(new CWizRestoreFinished(this));
    setStartId(188);
}

CPropsheetRestore::~CPropsheetRestore() = default;

// Makes `server` the source of the restore and loads what it holds for originalSystem, which must
// be set already. The server is stored before the remote calls, so after a false result the sheet
// names a server that can't be used; callers must stay on their page.
bool CPropsheetRestore::SelectHoldfastServer(CObServer* server) {
    holdfastServer = server;
    // Cleared before the remote calls so that a failure can't leave the volumes of a previously
    // selected server behind.
    volumes.clear();
    remote->SetCurrentServer(server);
    try {
        registryAvailable = remote->RegistryAvailable(server, originalSystem);
        volumes = remote->Volumes(server, originalSystem);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return false;
    }
    // Either one is enough to go on: with no volumes but a registry, the next page offers just the
    // registry choice.
    if (volumes.empty() && !registryAvailable) {
        UiSeam().MessageBox(this, QStringLiteral("Nothing available to restore -- No volumes and no registry available!"),
                            QMessageBox::NoIcon);
        return false;
    }
    return true;
}

// Submits what the pages have gathered. The job name and destination are set when the name page is
// left, so this must not run earlier. A CObException is shown here, and the caller only needs the
// result.
bool CPropsheetRestore::RunRestoreJob() {
    try {
        remote->JobRun(holdfastServer, jobName, jobParams, destination, &rules);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return false;
    }
    return true;
}

// ---- pictures ----

QPixmap RestoreWizardPicture(int id) {
    // Drawn in code at a fixed 95 by 163 pixels. The shapes below use absolute coordinates, so
    // changing the size means moving them too.
    QPixmap picture(95, 163);
    picture.fill(QColor(0, 0, 128));
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 163);
    sky.setColorAt(0, QColor(0, 64, 160));
    sky.setColorAt(1, QColor(0, 16, 64));
    p.fillRect(picture.rect(), sky);
    // A stack of tapes and a server; the last page's shows a check mark.
    for (int i = 0; i < 3; ++i) {
        p.setBrush(QColor(200, 200, 210));
        p.setPen(QColor(40, 40, 40));
        // Each tape sits 18 pixels below the one before and is 14 high, giving tops at 92, 110 and
        // 128 with a gap of 4.
        p.drawRoundedRect(QRectF(18, 92 + i * 18, 58, 14), 3, 3);
        p.setBrush(QColor(60, 60, 70));
        p.drawEllipse(QRectF(28, 95 + i * 18, 8, 8));
        p.drawEllipse(QRectF(58, 95 + i * 18, 8, 8));
    }
    p.setBrush(QColor(230, 230, 235));
    p.drawRect(QRectF(30, 20, 36, 56));
    for (int i = 0; i < 4; ++i) p.drawLine(QPointF(34, 30 + i * 10), QPointF(62, 30 + i * 10));
    // The id here is a picture id, not a page id: 189 selects the green check mark and other
    // values the yellow arrow.
    QPen arrow(id == 189 ? QColor(60, 220, 90) : QColor(255, 210, 40), 4);
    p.setPen(arrow);
    if (id == 189) {
        p.drawLine(QPointF(36, 140), QPointF(46, 152));
        p.drawLine(QPointF(46, 152), QPointF(70, 124));
    } else {
        p.drawLine(QPointF(48, 88), QPointF(48, 80));
        p.drawLine(QPointF(42, 84), QPointF(48, 78));
        p.drawLine(QPointF(54, 84), QPointF(48, 78));
    }
    return picture;
}

// Only page 196 gets picture 189, the check mark. Page 189 shares the number by coincidence and
// shows picture 188 like the rest.
CRestorePage::CRestorePage(CPropsheetRestore* sheet, int id, const QString& caption)
    : CWizardPage(id, caption, RestoreWizardPicture(id == 196 ? 189 : 188)), restore_(sheet) {}

// Records the page being left before handing back the destination. Pages such as 190 and 195 can
// be entered from more than one place, so the way back can't be fixed in advance.
int CRestorePage::MoveTo(int to) {
    restore_->previousPageId = id();
    return to;
}

namespace {

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

// A page's prompt over its sorted list of systems (1000) with the list's
// "Refresh" button (1016) under it; the list, and the button in `refresh`.
QListWidget* systemList(QWidget* body, const QString& prompt, QPushButton*& refresh) {
    auto* layout = new QVBoxLayout(body);
    layout->addWidget(wrapped(prompt, body));
    auto* list = named(new QListWidget(body), 1000);
    // Sorting moves rows away from their insertion order, so pages identify an item by its
    // UserRole data and not by its row.
    list->setSortingEnabled(true);
    layout->addWidget(list);
    refresh = named(new QPushButton(QStringLiteral("&Refresh"), body), 1016);
    layout->addWidget(refresh, 0, Qt::AlignRight);
    return list;
}

}  // namespace

// ---- 188: the original system ----

CWizChooseOriginalSystem::CWizChooseOriginalSystem(CPropsheetRestore* owner)
    : CRestorePage(owner, 188, QStringLiteral("Restore Wizard - Choose Original System")) {
    QPushButton* refresh = nullptr;
    list_ = systemList(body(),
                       QStringLiteral("Choose the system that originally had the data that you want to restore.  "
                                      "If the system name does not appear in the list, click on Refresh."),
                       refresh);
    // The button state is kept in buttonsValue as well as applied, because OnSetActive puts it
    // back when the user returns to this page with a selection still in place.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        buttonsValue = list_->selectedItems().isEmpty() ? kNone : kNext;
        sheet()->SetWizardButtons(buttonsValue);
    });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { PressNext(); });
    connect(refresh, &QPushButton::clicked, this, [this] {
        // Load comes first: clearing the list can itself trigger the selection handler, and the
        // reset below then leaves the page with no selection and no Next.
        Load();
        buttonsValue = kNone;
        sheet()->SetWizardButtons(buttonsValue);
    });
}

// Servers are queried on the first showing only; coming back keeps the list and its selection
// until Refresh is pressed.
void CWizChooseOriginalSystem::OnSetActive() {
    sheet()->SetWizardButtons(buttonsValue);
    if (!loaded) Load();
}

// Asks each known Holdfast server for the systems in its catalog. It fills `records` with what
// each server has, for finding candidates later, and `names` with the distinct systems, for the
// list.
void CWizChooseOriginalSystem::Load() {
    list_->clear();
    loaded = false;
    records.clear();
    names.clear();
    QStringList unreachable;
    try {
        for (CObServer* server : restore_->remote->KnownServers()) {
            try {
                if (!restore_->remote->IsHoldfastServer(server)) continue;
                restore_->remote->SetCurrentServer(server);
                Record record{server, {}};
                restore_->remote->CatalogServers(server, record.catalogs);
                for (const CObNormalizedString& catalog : record.catalogs) {
                    const QString full = text16(catalog.GetFullString());
                    // Systems are compared without regard to case and the first spelling wins: if
                    // one server reports "Alpha" and another "ALPHA", the list gets a single row.
                    const bool known = std::any_of(names.begin(), names.end(), [&](const std::u16string& n) {
                        return text16(n).compare(full, Qt::CaseInsensitive) == 0;
                    });
                    if (!known) names.push_back(catalog.GetFullString());
                }
                // Reached only when the whole catalog was read, so a server that fails midway is
                // not offered as a candidate.
                records.push_back(std::move(record));
            } catch (const CObException&) {
                // One server's failure doesn't stop the loop; its name is collected for a single
                // warning at the end. The outer handler deals with failures outside this, such as
                // listing the servers.
                unreachable << wb::ServerName(server);
            }
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        auto* item = new QListWidgetItem(text16(CObNormalizedString(names[i]).GetNormString()));
        // The row shows the normalized name, while the index leads back to the full string in
        // `names`, which is what the wizard works with.
        item->setData(Qt::UserRole, static_cast<int>(i));
        list_->addItem(item);
    }
    // Set even after errors, so returning to the page doesn't repeat slow or failing queries;
    // Refresh is the way to try again.
    loaded = true;
    if (!unreachable.isEmpty())
        UiSeam().MessageBox(this,
                            QStringLiteral("Warning: Unable to communicate with ") + unreachable.join(QStringLiteral(", ")) +
                                QStringLiteral("; proceeding..."),
                            QMessageBox::NoIcon);
}

// Finds the servers that hold the chosen system. With exactly one, it is selected here and page
// 189 is skipped for 190; with two, for example, 189 asks which to use. If selecting the only one
// fails, the wizard stays here.
int CWizChooseOriginalSystem::OnWizardNext() {
    QListWidgetItem* item = list_->currentItem();
    // A list can have a current item that isn't selected, so both are checked.
    if (!item || !item->isSelected()) return -1;
    const size_t index = static_cast<size_t>(item->data(Qt::UserRole).toInt());
    if (index >= names.size()) return -1;
    restore_->originalSystem = names[index];
    restore_->previousPageId = id();
    restore_->candidates.clear();
    const QString chosen = text16(names[index]);
    // Matched without case, as in Load: `names` keeps one spelling, and a server that reported
    // another must still count.
    for (const Record& record : records)
        if (std::any_of(record.catalogs.begin(), record.catalogs.end(), [&](const CObNormalizedString& c) {
                return text16(c.GetFullString()).compare(chosen, Qt::CaseInsensitive) == 0;
            }))
            restore_->candidates.push_back(record.server);
    if (restore_->candidates.size() != 1) return 189;
    return restore_->SelectHoldfastServer(restore_->candidates.front()) ? 190 : -1;
}

// ---- 189: the Holdfast system ----

CWizChooseHoldfastSystem::CWizChooseHoldfastSystem(CPropsheetRestore* owner)
    : CRestorePage(owner, 189, QStringLiteral("Restore Wizard - Choose Holdfast System")) {
    QPushButton* refresh = nullptr;
    list_ = systemList(body(),
                       QStringLiteral("Choose the Holdfast system that you want to restore the data from.  If "
                                      "the Holdfast system does not appear in the list, click on Refresh."),
                       refresh);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        sheet()->SetWizardButtons(list_->selectedItems().isEmpty() ? kBack : kBackNext);
    });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { PressNext(); });
    connect(refresh, &QPushButton::clicked, this, [this] {
        Fill();
        sheet()->SetWizardButtons(kBack);
    });
}

void CWizChooseHoldfastSystem::Fill() {
    list_->clear();
    for (CObServer* server : restore_->candidates) {
        auto* item = new QListWidgetItem(wb::ServerName(server));
        item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(server)));
        list_->addItem(item);
    }
}

// The list is refilled at each showing because a different original system may have been chosen
// since, which changes the candidates. Refilling drops the selection, so Next stays off until a
// row is picked.
void CWizChooseHoldfastSystem::OnSetActive() {
    if (firstActivation()) TakeBackTarget();
    Fill();
    sheet()->SetWizardButtons(kBack);
}

int CWizChooseHoldfastSystem::OnWizardNext() {
    QListWidgetItem* item = list_->currentItem();
    if (!item || !item->isSelected()) return -1;
    if (!restore_->SelectHoldfastServer(serverOf(item))) return -1;
    return MoveTo(190);
}

// ---- 190: what to restore ----

CWizWhatRestore::CWizWhatRestore(CPropsheetRestore* owner)
    : CRestorePage(owner, 190, QStringLiteral("Restore Wizard - What do you want to restore?")) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(named(new QLabel(QString(), body()), 1176));
    auto* group = new QButtonGroup(this);
    // The position in radios_ is also the restore kind that OnWizardNext stores and compares with
    // the wb::kRestore constants, so the order here must match their values.
    radios_[0] = named(new QRadioButton(QStringLiteral("&All files and directories"), body()), 1292);
    radios_[1] = named(new QRadioButton(QStringLiteral("A &volume:"), body()), 1293);
    radios_[2] = named(new QRadioButton(QStringLiteral("&One or more files"), body()), 1294);
    radios_[3] = named(new QRadioButton(QStringLiteral("The &Registry"), body()), 1295);
    volumes_ = named(new QComboBox(body()), 1296);
    auto* all = new QHBoxLayout;
    all->addWidget(radios_[0]);
    all->addWidget(new QLabel(QStringLiteral("(not including the registry)"), body()));
    all->addStretch();
    layout->addLayout(all);
    auto* volume = new QHBoxLayout;
    volume->addWidget(radios_[1]);
    volume->addWidget(volumes_, 1);
    layout->addLayout(volume);
    layout->addWidget(radios_[2]);
    layout->addWidget(radios_[3]);
    layout->addStretch();
    for (int i = 0; i < 4; ++i) {
        group->addButton(radios_[i], i);
        // Connected to all four, so the volume box follows the volume choice whichever button
        // changes.
        connect(radios_[i], &QRadioButton::toggled, this, [this] { volumes_->setEnabled(radios_[1]->isChecked()); });
    }
    radios_[2]->setChecked(true);
    radios_[3]->setEnabled(false);
}

// Resets the choices on first activation only; a later return keeps what the user picked. The
// volume-based choices need at least one volume, and the registry depends on its own flag.
void CWizWhatRestore::OnSetActive() {
    sheet()->SetWizardButtons(kBackNext);
    if (!firstActivation()) return;
    TakeBackTarget();
    const bool any = !restore_->volumes.empty();
    for (int i = 0; i < 3; ++i) radios_[i]->setEnabled(any);
    // With nothing chosen the group must let go of its choice.
    radios_[0]->group()->setExclusive(false);
    for (QRadioButton* radio : radios_) radio->setChecked(false);
    radios_[0]->group()->setExclusive(true);
    // With only a registry available nothing is preselected, and OnWizardNext refuses until the
    // user chooses it.
    if (any) radios_[2]->setChecked(true);
    radios_[3]->setEnabled(restore_->registryAvailable);
    volumes_->clear();
    QStringList sorted;
    for (const std::u16string& v : restore_->volumes) sorted << text16(v);
    sorted.sort(Qt::CaseInsensitive);
    volumes_->addItems(sorted);
    volumes_->setCurrentIndex(sorted.isEmpty() ? -1 : 0);
    volumes_->setEnabled(radios_[1]->isChecked());
}

int CWizWhatRestore::OnWizardNext() {
    int kind = -1;
    for (int i = 0; i < 4; ++i)
        if (radios_[i]->isChecked()) kind = i;
    if (kind < 0) return -1;
    if (kind == wb::kRestoreVolume && volumes_->currentIndex() < 0) return -1;
    restore_->kind = kind;
    // Old rules go first, or returning to this page and pressing Next again would add to the
    // earlier choice. "All" adds one rule per volume and "volume" just one, so a volume named DATA
    // gives DATA\*. The other two kinds leave the set empty here.
    restore_->rules.DeleteAllRules();
    try {
        if (kind == wb::kRestoreAll)
            for (const std::u16string& v : restore_->volumes)
                restore_->rules.m_Rules.push_back(std::make_unique<CObRule>(v + u"\\*", 1));
        if (kind == wb::kRestoreVolume) {
            restore_->chosenVolume = volumes_->currentText();
            restore_->rules.m_Rules.push_back(
                std::make_unique<CObRule>(restore_->chosenVolume.toStdU16String() + u"\\*", 1));
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return -1;
    }
    return MoveTo(191);
}

// ---- 191: which version ----

CWizWhatVersion::CWizWhatVersion(CPropsheetRestore* owner)
    : CRestorePage(owner, 191, QStringLiteral("Restore Wizard - What version do you want to restore?")) {
    auto* layout = new QVBoxLayout(body());
    current_ = named(new QRadioButton(QStringLiteral("&Restore the most current copy in the Holdfast"), body()), 1297);
    slice_ = named(new QRadioButton(QStringLiteral("&Use Time Slice Recovery to restore older"), body()), 1298);
    layout->addWidget(current_);
    layout->addWidget(wrapped(QStringLiteral("The latest backed up copy of each file is restored."), body()));
    layout->addWidget(slice_);
    layout->addWidget(new QLabel(QStringLiteral("versions of files"), body()));
    layout->addWidget(wrapped(QStringLiteral("Choose the date and time the files are restored as of, or search the "
                                             "backups for every version of them."),
                              body()));
    layout->addWidget(wrapped(QStringLiteral("Tip: Time Slice Recovery brings back files as they were before they "
                                             "were damaged or deleted."),
                              body()));
    layout->addStretch();
}

void CWizWhatVersion::OnSetActive() {
    if (firstActivation()) {
        TakeBackTarget();
        current_->setChecked(true);
    }
    sheet()->SetWizardButtons(kBackNext);
}

// Restoring chosen files goes to 192 whether or not time slice is on. Other kinds go to 193 with
// time slice and straight to the name page, 195, without it.
int CWizWhatVersion::OnWizardNext() {
    restore_->previousPageId = id();
    restore_->timeSlice = slice_->isChecked();
    if (restore_->kind == wb::kRestoreFiles) return 192;
    return restore_->timeSlice ? 193 : 195;
}

// ---- 195: the name ----

CWizChooseRestoreName::CWizChooseRestoreName(CPropsheetRestore* owner)
    : CRestorePage(owner, 195, QStringLiteral("Restore Wizard - Choose a name")) {
    auto* layout = new QVBoxLayout(body());
    layout->addWidget(new QLabel(QStringLiteral("What would you like to call the restore job?"), body()));
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("&Name:"), body());
    name_ = named(new QLineEdit(body()), 1034);
    name_->setMaxLength(255);
    label->setBuddy(name_);
    row->addWidget(label);
    row->addWidget(name_, 1);
    layout->addLayout(row);
    auto* options = named(new QPushButton(QStringLiteral("&Options..."), body()), 1318);
    layout->addWidget(options, 0, Qt::AlignRight);
    layout->addStretch();
    // textEdited fires for typing but not for setText, which is why OnSetActive calls
    // UpdateButtons itself after filling in the default name.
    connect(name_, &QLineEdit::textEdited, this, [this] { UpdateButtons(); });
    connect(options, &QPushButton::clicked, this, &CWizChooseRestoreName::OnOptions);
}

void CWizChooseRestoreName::UpdateButtons() { sheet()->SetWizardButtons(name_->text().isEmpty() ? kBack : kBackNext); }

// Builds the job parameters from the earlier pages' choices on first activation only; rebuilding
// them on each return would discard what was set under Options.
void CWizChooseRestoreName::OnSetActive() {
    sheet()->SetWizardButtons(kBackNext);
    if (!firstActivation()) return;
    TakeBackTarget();
    KRpsJobParamsStruct& params = restore_->jobParams;
    // Zeroes the whole structure, union included, so fields not assigned below start at zero. It
    // must come before the assignments.
    std::memset(&params, 0, sizeof params);
    params.jobtype = restore_->kind == wb::kRestoreRegistry ? 11 : 7;
    KRpsRestoreParamsStruct& r = params.U.restore;
    r.ViewTime = restore_->viewTime;
    r.Flags = wb::kRfAlways | wb::kRfPreserveDirs | (restore_->restoreDeleted ? wb::kRfDeleted : 0);
    r.netCapacity = 10000;
    r.netPercent = 100;
    copyText(r.OriginalServer, restore_->originalSystem);
    name_->setText(wb::RestoreJobName(restore_->kind, text16(restore_->originalSystem)));
    try {
        // The default destination is the original system itself. If that fails, destination stays
        // null and the user has to choose one under Options before going on.
        destination = restore_->remote->NewCServer(restore_->originalSystem);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        destination = nullptr;
    }
    UpdateButtons();
}

// The dialog edits a copy of the parameters, and the copy and destination are taken back only on
// acceptance, so Cancel changes nothing.
void CWizChooseRestoreName::OnOptions() {
    CPropsheetRestoreOptions options(this);
    options.jobParams = restore_->jobParams;
    options.restoreTo = destination;
    options.original = nullptr;
    options.servers = restore_->serverSet;
    options.listServers = [this] { return restore_->remote->KnownServers(); };
    if (UiSeam().RunDialog(options) != QDialog::Accepted) return;
    restore_->jobParams = options.jobParams;
    destination = options.restoreTo;
}

// The destination is kept on this page until now; the sheet gets it together with the name, once
// both have passed their checks.
int CWizChooseRestoreName::OnWizardNext() {
    if (name_->text().isEmpty()) return -1;
    if (!destination) {
        UiSeam().MessageBox(this, QStringLiteral("You must redirect to a valid destination server"), QMessageBox::NoIcon);
        return -1;
    }
    restore_->jobName = name_->text().toStdU16String();
    restore_->destination = destination;
    return MoveTo(196);
}

// ---- 196: finished ----

CWizRestoreFinished::CWizRestoreFinished(CPropsheetRestore* owner)
    : CRestorePage(owner, 196, QStringLiteral("Restore Wizard - Finished")) {
    auto* layout = new QVBoxLayout(body());
    auto* group = new QGroupBox(QStringLiteral("Restore Summary"), body());
    auto* inner = new QVBoxLayout(group);
    summary_ = named(wrapped(QString(), group), 1354);
    options_ = named(wrapped(QString(), group), 1319);
    notice_ = named(wrapped(QString(), group), 1320);
    inner->addWidget(summary_);
    inner->addWidget(options_);
    inner->addWidget(notice_);
    layout->addWidget(group);
    layout->addWidget(new QLabel(QStringLiteral("Click Finish to start this restore job."), body()));
    layout->addStretch();
}

// The texts are rebuilt from the sheet at each showing, since the user may have gone back and
// changed the name or options.
void CWizRestoreFinished::OnSetActive() {
    if (firstActivation()) TakeBackTarget();
    sheet()->SetWizardButtons(kBackFinish);
    const KRpsRestoreParamsStruct& r = restore_->jobParams.U.restore;
    summary_->setText(wb::RestoreSummaryText(text16(restore_->jobName), restore_->kind, restore_->chosenVolume,
                                             r.ViewTime));
    options_->setText(wb::RestoreOptionsText(r.Flags, QString::fromUtf16(r.RedirectionPath)));
    if (r.Flags & wb::kRfOpenFiles) notice_->setText(wb::RestartNoticeText(wb::ServerName(restore_->destination)));
}

// False means starting the job failed and the error has already been shown, so nothing more is
// reported here.
bool CWizRestoreFinished::OnWizardFinish() { return restore_->RunRestoreJob(); }
