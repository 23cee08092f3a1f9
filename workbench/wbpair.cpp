/*
 * Shows a pair's record, edits the list of targets a protected server may use, and waits for a
 * pair to reach a state. The record dialog copies the pair's fields once under the lock of the
 * target's info and hands the pair on to the drive mappings dialog. The target list keeps no model
 * of its own: after an add or a remove it is read from the server again. The wait dialog does not
 * poll; its opener forwards notices, and each one makes it read the state under that same lock.
 */
#include "workbench/wbpair.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <mutex>

#include "ob/obconfig.h"
#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbmappings.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

constexpr int IDD_PAIR_RECORD = 153;
constexpr int IDD_TARGET_SERVERS = 156;
constexpr int IDD_WAIT_REGISTER = 170;

// The pair's fields change under the notices' thread.
uint32_t stateOf(const CObPlatformPair* pair) {
    // The lock belongs to the target server's info, not to the pair, so code reading a pair's
    // changing fields has to go through m_pTarget to find it.
    std::lock_guard lock(pair->m_pTarget->m_pInfo->lock);
    return pair->m_State;
}

}  // namespace

// ---- Platform Pair Record (153) ----

QString CDlgPairRecord::ChangedText(std::time_t t) {
    // localtime_r fills a local struct, so a call from another thread cannot overwrite the result
    // as it could with the shared one of localtime.
    struct tm parts {};
    localtime_r(&t, &parts);
    char buffer[128];
    // strftime returns 0 when the text does not fit and leaves the buffer's content undefined.
    // Passing n as the length turns that case into an empty text.
    const size_t n = strftime(buffer, sizeof buffer, "%c", &parts);
    return QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n));
}

CDlgPairRecord::CDlgPairRecord(CWorkbenchApp* app, CObPlatformPair* pair, QWidget* parent)
    : QDialog(parent), app_(app), pair_(pair) {
    wb::SetTemplate(this, IDD_PAIR_RECORD, QStringLiteral("Platform Pair Record"));
    uint32_t id;
    std::time_t changed;
    {
        // Both values are copied under one lock, so they belong to the same state of the record.
        // The scope ends before the widgets are built, which keeps the lock short.
        std::lock_guard lock(pair->m_pTarget->m_pInfo->lock);
        id = pair->m_ID;
        changed = pair->m_LastUpdated;
    }
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    // The ID is shown as a signed number, so 4294967295 would appear as -1. Rows are laid out in
    // the order given here, label in column 0 and value in column 1.
    const std::pair<const char*, QLabel*> rows[] = {
        {"ID:", named(new QLabel(QString::number(static_cast<int32_t>(id)), this), 1006)},
        {"PS:", named(new QLabel(wb::ServerName(pair->m_pSource), this), 1097)},
        {"TS:", named(new QLabel(wb::ServerName(pair->m_pTarget), this), 1068)},
        {"This record last changed:", named(new QLabel(ChangedText(changed), this), 1102)}};
    int row = 0;
    for (const auto& [label, value] : rows) {
        grid->addWidget(new QLabel(QString::fromLatin1(label), this), row, 0);
        grid->addWidget(value, row++, 1);
    }
    layout->addLayout(grid);
    auto* mappings = named(new QPushButton(QStringLiteral("&Drive mappings..."), this), 1075);
    layout->addWidget(mappings);
    auto* box = new QDialogButtonBox(this);
    named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1)->setDefault(true);
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(mappings, &QPushButton::clicked, this, &CDlgPairRecord::OnDriveMappings);
}

// The target is made the current server before the mappings dialog is constructed, because that
// constructor already calls the pair and its target. Errors it catches itself are reported there;
// this handler takes what escapes from the switch, the constructor or the run.
void CDlgPairRecord::OnDriveMappings() {
    try {
        app_->SetCurrentServer(pair_->m_pTarget);
        CDlgDriveMappings dialog(pair_, this);
        UiSeam().RunDialog(dialog);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

// ---- Configure Target Servers (156) ----

QString CDlgTargetServers::RemoveQuestion(const QString& protectedServer, const QString& target, int count) {
    if (count == 1) {
        return QStringLiteral(
                   "Please confirm: This will remove ** THE LAST ** target server for protected server "
                   "'%1'.\n\nIf you do this, and exit from this dialog, you will have to uninstall and "
                   "reinstall the PS software to get it to replicate again")
            .arg(protectedServer);
    }
    return QStringLiteral(
               "Please confirm that you want to stop Protected Server '%1'\nfrom connecting and "
               "replicating to Target Server '%2'")
        .arg(protectedServer, target);
}

// The signals are connected before FillList, which also sets the first state of the Remove button.
// Add starts disabled because the name edit is empty.
CDlgTargetServers::CDlgTargetServers(CWorkbenchApp* app, CObServer* protectedServer, QWidget* parent)
    : QDialog(parent), app_(app), server_(protectedServer) {
    wb::SetTemplate(this, IDD_TARGET_SERVERS, QStringLiteral("Configure Target Servers"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Protected server:"), this));
    top->addWidget(named(new QLabel(wb::ServerName(server_), this), 1097));
    layout->addLayout(top);
    auto* why = new QLabel(QStringLiteral("A server must be in this list before it can be configured to receive "
                                          "replicated data from the protected server."),
                           this);
    why->setWordWrap(true);
    layout->addWidget(why);
    list_ = named(new QListWidget(this), 1000);
    layout->addWidget(list_);
    auto* addRow = new QHBoxLayout;
    auto* label = new QLabel(QStringLiteral("&Server to add:"), this);
    name_ = named(new QLineEdit(this), 1130);
    label->setBuddy(name_);
    add_ = named(new QPushButton(QStringLiteral("&Add"), this), 1129);
    add_->setEnabled(false);
    remove_ = named(new QPushButton(QStringLiteral("&Remove"), this), 1128);
    addRow->addWidget(label);
    addRow->addWidget(name_);
    addRow->addWidget(add_);
    addRow->addWidget(remove_);
    layout->addLayout(addRow);
    auto* box = new QDialogButtonBox(this);
    named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1)->setDefault(true);
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& t) { add_->setEnabled(!t.isEmpty()); });
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); });
    connect(add_, &QPushButton::clicked, this, &CDlgTargetServers::OnAdd);
    connect(remove_, &QPushButton::clicked, this, &CDlgTargetServers::OnRemove);
    FillList();
}

// Rebuilds the list from the server, so rows and selection from before are lost. If the
// enumeration fails part way, the error is reported and the rows read so far remain.
void CDlgTargetServers::FillList() {
    list_->clear();
    try {
        app_->SetCurrentServer(server_);
        void* handle = server_->DSFindOpen();
        // Closes the search when the block is left, also when DSFindNext throws. It is created
        // after DSFindOpen has returned, so a failed open closes nothing.
        struct Closer {
            CObServer* server;
            void* handle;
            ~Closer() { server->DSFindClose(handle); }
        } closer{server_, handle};
        // A null pointer ends the enumeration. The row's text is the server's name, and OnRemove
        // passes that text back to DSRemove.
        while (CObServer* target = server_->DSFindNext(handle)) {
            auto* item = new QListWidgetItem(wb::ServerName(target));
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(target)));
            list_->addItem(item);
        }
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    // Selecting the first row makes Remove usable straight away. The button is also set
    // explicitly, which covers an empty list, where no row can be selected.
    if (list_->count() > 0) list_->setCurrentRow(0);
    remove_->setEnabled(!list_->selectedItems().isEmpty());
}

// The list is read again even after a failed add, so it shows what the server holds rather than
// what was asked for.
void CDlgTargetServers::OnAdd() {
    try {
        server_->DSAdd(name_->text().toStdU16String());
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    FillList();
}

void CDlgTargetServers::OnRemove() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return;
    const QString target = selected.front()->text();
    // The count is taken before the removal, as RemoveQuestion expects. Cancel is the default
    // button, so pressing Enter by habit does not remove the target.
    if (UiSeam().MessageBox(this, RemoveQuestion(wb::ServerName(server_), target, list_->count()),
                            QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel,
                            QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    try {
        server_->DSRemove(target.toStdU16String());
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    FillList();
}

// ---- Waiting for source to register with destination (170) ----

bool CDlgWaitRegister::Reached(bool registering, uint32_t state) {
    return registering ? state == 2 : state == 1 || state == 3;
}

// Only builds the window; the pair's state is first looked at in OnPairNotice. Cancel ends the
// wait with a rejected result and makes no call on the pair, so whatever was started on the server
// goes on.
CDlgWaitRegister::CDlgWaitRegister(CObPlatformPair* pair, bool registering, QWidget* parent)
    : QDialog(parent), pair_(pair), registering_(registering) {
    wb::SetTemplate(this, IDD_WAIT_REGISTER,
                    registering ? QStringLiteral("Waiting for source to register with destination")
                                : QStringLiteral("Waiting for source to unregister with destination"));
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("Destination:"), this), 0, 0);
    grid->addWidget(named(new QLabel(wb::ServerName(pair->m_pTarget), this), 1060), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Source:"), this), 1, 0);
    grid->addWidget(named(new QLabel(wb::ServerName(pair->m_pSource), this), 1059), 1, 1);
    layout->addLayout(grid);
    auto* box = new QDialogButtonBox(this);
    named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// The notice carries no state, so the current one is read from the pair. A notice about some other
// change leaves the dialog open, and several notices may come before the wanted state is there.
void CDlgWaitRegister::OnPairNotice() {
    if (Reached(registering_, stateOf(pair_))) accept();
}
