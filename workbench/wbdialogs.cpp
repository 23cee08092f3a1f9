/*
 * Builds the dialogs' widgets in their constructors and moves values between them and the opener.
 * The settings, credentials and library dialogs only hold values: the opener sets them, runs the
 * dialog and reads them back after OK. The two server pickers list live CObServer objects from an
 * iterator, keep each pointer in its list item, and have OnOk copy the selected one to selected_
 * before accepting. They catch CObException themselves and report it; when filling the list fails,
 * they also set fillFailed_ and queue their own reject.
 */
#include "workbench/wbdialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbids.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;
using wb::WaitCursor;

// OK (1) and Cancel (2) as the dialog templates have them.
QDialogButtonBox* okCancel(QDialog* dialog, bool connectOk = true) {
    auto* box = new QDialogButtonBox(dialog);
    // The object names set here let a dialog find its OK button again with findChild on "1".
    QPushButton* ok = named(box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole), 1);
    ok->setDefault(true);
    named(box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole), 2);
    // A dialog that passes false connects accepted to its own OnOk, which can refuse and stay
    // open; connecting accept here as well would close it regardless.
    if (connectOk) QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

// The decimal number at the start of a text: conversion stops at the
// first non-digit, an empty text gives 0 (the dialog allows four digits).
uint32_t leadingNumber(const QString& text) {
    // For "50x7" n goes 5, 50 and the loop stops at the x, giving 50; "-5" stops at once and gives
    // 0. Nothing here checks for overflow: the four-character limit on the edit keeps n at 9999 or
    // below.
    uint32_t n = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') break;
        n = n * 10 + static_cast<uint32_t>(c.unicode() - u'0');
    }
    return n;
}

}  // namespace

// ---- settings (130) ----

CDlgSettings::CDlgSettings(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("objbench Settings"));
    setProperty("templateId", wb::IDD_SETTINGS);
    setObjectName(QString::number(wb::IDD_SETTINGS));
    auto* layout = new QVBoxLayout(this);
    // The text is neither checked nor split here; CDlgServerList::OnSettings passes it to
    // SplitServerList after OK.
    servers_ = named(new QLineEdit(this), 1005);
    layout->addWidget(servers_);
    layout->addWidget(new QLabel(QStringLiteral("Example:  TS1,TS2,TS3"), this));
    auto* group = new QGroupBox(QStringLiteral("TS Configuration Form Behavior"), this);
    auto* groupLayout = new QVBoxLayout(group);
    noJobs_ = named(new QCheckBox(QStringLiteral("'&Running Jobs' initially unchecked"), group), 1050);
    groupLayout->addWidget(noJobs_);
    layout->addWidget(group);
    layout->addWidget(okCancel(this));
}

QString CDlgSettings::serverList() const { return servers_->text(); }
void CDlgSettings::setServerList(const QString& text) { servers_->setText(text); }
bool CDlgSettings::noDefaultJobEnumeration() const { return noJobs_->isChecked(); }
void CDlgSettings::setNoDefaultJobEnumeration(bool on) { noJobs_->setChecked(on); }

// ---- Target Servers (131) ----

CDlgServerList::CDlgServerList(CWorkbenchApp* app, CObServerIterator* iterator, QWidget* parent)
    : QDialog(parent), app_(app), iterator_(iterator) {
    setWindowTitle(QStringLiteral("Target Servers"));
    setProperty("templateId", wb::IDD_SERVER_LIST);
    setObjectName(QString::number(wb::IDD_SERVER_LIST));
    auto* layout = new QVBoxLayout(this);
    auto* listLabel = new QLabel(QStringLiteral("Ser&ver to manage:"), this);
    list_ = named(new QListWidget(this), 1000);
    // Sorting places items by their text, so a row number says nothing about enumeration order;
    // the server is identified by the pointer stored in its item.
    list_->setSortingEnabled(true);
    listLabel->setBuddy(list_);
    layout->addWidget(listLabel);
    layout->addWidget(list_);

    auto* search = new QGroupBox(QStringLiteral("Search Network"), this);
    auto* searchLayout = new QHBoxLayout(search);
    searchLayout->addWidget(new QLabel(QStringLiteral("Garther results up to"), search));
    timeout_ = named(new QLineEdit(search), 1246);
    timeout_->setMaxLength(4);
    searchLayout->addWidget(timeout_);
    searchLayout->addWidget(new QLabel(QStringLiteral("milliseconds"), search));
    auto* searchButton = named(new QPushButton(QStringLiteral("&Search"), search), 1245);
    searchLayout->addWidget(searchButton);
    layout->addWidget(search);

    auto* hint = new QLabel(QStringLiteral("If the server you want to manage is not in the list, even after you have "
                                           "searched the network for it, you can add it to the permanent list by "
                                           "clicking Settings below"),
                            this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* settings = named(new QPushButton(QStringLiteral("Se&ttings"), this), 1247);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(settings);
    QDialogButtonBox* box = okCancel(this, false);
    // FillList and the selection handler both use ok_, so it has to be set before the connections
    // and the first fill below.
    ok_ = box->findChild<QPushButton*>(QStringLiteral("1"));
    bottom->addWidget(box);
    layout->addLayout(bottom);

    connect(box, &QDialogButtonBox::accepted, this, &CDlgServerList::OnOk);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { ok_->setEnabled(true); });
    // A double click takes the same path as OK and closes the dialog with that server chosen.
    connect(list_, &QListWidget::itemDoubleClicked, this, &CDlgServerList::OnOk);
    connect(searchButton, &QPushButton::clicked, this, &CDlgServerList::OnSearch);
    connect(settings, &QPushButton::clicked, this, &CDlgServerList::OnSettings);

    timeout_->setText(QStringLiteral("5000"));
    FillList();
}

// Rebuilds the list from the iterator's present servers, at construction and again after a search
// or a settings change. The items hold bare pointers and own nothing, so a server must stay alive
// while its item can still be chosen.
void CDlgServerList::FillList() {
    ok_->setEnabled(false);
    list_->clear();
    // Declared outside the try so that the handler can tell whether an enumeration was opened and
    // still has to be closed; it stays null if SVFindOpen itself throws.
    void* handle = nullptr;
    try {
        handle = iterator_->SVFindOpen(0);
        while (CObServer* server = iterator_->SVFindNext(handle)) {
            auto* item = new QListWidgetItem(QString::fromStdU16String(server->m_DisplayName));
            // Stored as void* because OnOk reads it back with value<void*>(); the type put in and
            // the type asked for have to match.
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(server)));
            list_->addItem(item);
        }
        iterator_->SVFindClose(handle);
    } catch (const CObException& e) {
        if (handle) iterator_->SVFindClose(handle);
        CWorkbenchApp::ReportException(e);
        fillFailed_ = true;
        // The first fill runs in the constructor, before the dialog's event loop exists, so a
        // direct reject would not stop a later exec. The queued call is delivered once events are
        // processed and ends the dialog then.
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    }
}

// Runs a discovery with the entered time limit, then lists the servers again. An empty field
// passes 0. If discovery throws, the list is left as it was.
void CDlgServerList::OnSearch() {
    const uint32_t timeout = leadingNumber(timeout_->text());
    try {
        // Lives only inside the try block, so it is destroyed before the handler reports an error.
        WaitCursor wait;
        app_->SetCurrentServer(CWorkbenchApp::kDiscoveryMarker);
        iterator_->Discover(timeout);
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    FillList();
}

// Edits the application's settings in a nested dialog and starts the iterator afresh from the new
// server list. Cancel returns before anything is changed.
void CDlgServerList::OnSettings() {
    CDlgSettings dialog(this);
    QString list;
    app_->GetServerList(list);
    dialog.setServerList(list);
    dialog.setNoDefaultJobEnumeration(app_->GetNoDefaultJobEnumeration());
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    // Both values go to the application before Initialize runs, so an exception there does not
    // take them back; it only skips the refill.
    app_->SetServerList(dialog.serverList());
    app_->SetNoDefaultJobEnumeration(dialog.noDefaultJobEnumeration());
    try {
        WaitCursor wait;
        iterator_->Initialize(CWorkbenchApp::SplitServerList(dialog.serverList()));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    FillList();
}

// Without a selected row it returns without accepting, and the dialog stays open.
void CDlgServerList::OnOk() {
    QListWidgetItem* item = list_->currentItem();
    // The current item can be unselected, for instance after a Ctrl+click on it, so a non-null
    // pointer is not enough.
    if (!item || !item->isSelected()) return;
    selected_ = static_cast<CObServer*>(item->data(Qt::UserRole).value<void*>());
    accept();
}

// ---- Source Server (169) ----

namespace {

// Reverses the void* storage done in FillList; the item must not be null.
CObServer* serverOf(const QListWidgetItem* item) {
    return static_cast<CObServer*>(item->data(Qt::UserRole).value<void*>());
}

}  // namespace

CDlgSourceServer::CDlgSourceServer(CWorkbenchApp* app, CObServer* target, int mode, QWidget* parent)
    : QDialog(parent), app_(app), target_(target), mode_(mode) {
    setWindowTitle(QStringLiteral("Source Server"));
    setProperty("templateId", wb::IDD_SOURCE_SERVER);
    setObjectName(QString::number(wb::IDD_SOURCE_SERVER));
    auto* layout = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(QStringLiteral("Target Server:"), this));
    head->addWidget(named(new QLabel(QString::fromStdU16String(target->m_DisplayName), this), 1195));
    head->addStretch();
    layout->addLayout(head);
    // A non-zero mode means starting replication, zero means stopping it. Besides this prompt it
    // decides in UpdateState whether an unconnected source blocks OK.
    auto* prompt = named(new QLabel(mode ? QStringLiteral("Choose the source server that has the data you want to "
                                                          "replicate to the target server")
                                         : QStringLiteral("Choose the source server you want to stop replicating to "
                                                          "the target server"),
                                    this),
                         1176);
    prompt->setWordWrap(true);
    layout->addWidget(prompt);
    list_ = named(new QListWidget(this), 1076);
    list_->setSortingEnabled(true);
    layout->addWidget(list_);
    layout->addWidget(new QLabel(QStringLiteral("x = Configuration exists on the target server"), this));
    auto* row = new QHBoxLayout;
    state_ = named(new QLabel(this), 1003);
    connect_ = named(new QPushButton(QStringLiteral("&Connect"), this), 1175);
    row->addWidget(state_, 1);
    row->addWidget(connect_);
    layout->addLayout(row);
    QDialogButtonBox* box = okCancel(this, false);
    ok_ = box->findChild<QPushButton*>(QStringLiteral("1"));
    layout->addWidget(box);
    connect(box, &QDialogButtonBox::accepted, this, &CDlgSourceServer::OnOk);
    connect(connect_, &QPushButton::clicked, this, &CDlgSourceServer::OnConnect);
    // Connected before FillList, so selecting the first row there already updates the state text
    // and buttons.
    connect(list_, &QListWidget::itemSelectionChanged, this, &CDlgSourceServer::UpdateState);
    FillList();
}

// Lists every server of the target's iterator except the target itself, marking those that are
// already a source of one of its pairs. With servers A, B and T, target T and one pair from A, the
// list gets "x A" and "  B".
void CDlgSourceServer::FillList() {
    CObServerIterator* iterator = target_->m_pOwner;
    void* pairs = nullptr;
    void* servers = nullptr;
    try {
        app_->SetCurrentServer(target_);
        std::vector<CObServer*> sources;
        pairs = target_->PPFindOpen();
        while (CObPlatformPair* pair = target_->PPFindNext(pairs)) sources.push_back(pair->m_pSource);
        // The handle is set to null before the close call starts, so if closing throws, the
        // handler does not close the same handle again. The server enumeration below does
        // likewise.
        target_->PPFindClose(std::exchange(pairs, nullptr));
        servers = iterator->SVFindOpen(0);
        while (CObServer* server = iterator->SVFindNext(servers)) {
            if (server == target_) continue;
            // Matches by address, so a pair's m_pSource has to be the very object that the
            // iterator returns.
            const bool source = std::find(sources.begin(), sources.end(), server) != sources.end();
            // The mark is part of the item's text, so it takes part in the sorting; the unmarked
            // prefix is two spaces to match its length.
            auto* item = new QListWidgetItem((source ? QStringLiteral("x ") : QStringLiteral("  ")) +
                                             QString::fromStdU16String(server->m_DisplayName));
            item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(server)));
            list_->addItem(item);
        }
        iterator->SVFindClose(std::exchange(servers, nullptr));
        // Row 0 is the first in sorted order. The explicit UpdateState after it is needed for an
        // empty list, where no selection signal arrives to show "No server selected".
        if (list_->count() > 0) list_->setCurrentRow(0);
        UpdateState();
    } catch (const CObException& e) {
        if (pairs) target_->PPFindClose(pairs);
        if (servers) iterator->SVFindClose(servers);
        CWorkbenchApp::ReportException(e);
        fillFailed_ = true;
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
    }
}

// Derives the state text and the buttons from the selected row, asking the server itself whether
// it is connected, so nothing about the connection is cached here.
void CDlgSourceServer::UpdateState() {
    QListWidgetItem* item = list_->currentItem();
    if (!item || !item->isSelected()) {
        ok_->setEnabled(false);
        connect_->setEnabled(false);
        state_->setText(QStringLiteral("No server selected"));
        return;
    }
    if (serverOf(item)->IsConnected()) {
        state_->setText(QStringLiteral("Server is connected"));
        ok_->setEnabled(true);
        connect_->setEnabled(false);
        return;
    }
    state_->setText(QStringLiteral("Server is NOT connected"));
    // To start replication the source must be connected first, so OK waits for OnConnect; with
    // mode clear this branch leaves OK alone.
    if (mode_) ok_->setEnabled(false);
    connect_->setEnabled(true);
}

// Connects the selected server while the dialog stays open. On failure the buttons and the text
// keep their state, so the user can try again.
void CDlgSourceServer::OnConnect() {
    QListWidgetItem* item = list_->currentItem();
    if (!item || !item->isSelected()) return;
    CObServer* server = serverOf(item);
    try {
        app_->SetCurrentServer(server);
        server->Connect();
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
        return;
    }
    // The order matters: a disabled button cannot take the focus, so OK is enabled first, and the
    // focus moves before Connect is disabled, which would otherwise pass it to some other widget.
    ok_->setEnabled(true);
    if (connect_->hasFocus()) ok_->setFocus();
    connect_->setEnabled(false);
    state_->setText(QStringLiteral("Server is connected"));
}

// Hands over the selected server without connecting it; with nothing selected it says so and stays
// open.
void CDlgSourceServer::OnOk() {
    QListWidgetItem* item = list_->currentItem();
    if (!item || !item->isSelected()) {
        ShowMessage(QStringLiteral("No server selected"), this);
        return;
    }
    selected_ = serverOf(item);
    accept();
}

QString CDlgSourceServer::stateText() const { return state_->text(); }

// ---- Credentials for server (160) ----

CDlgCredentials::CDlgCredentials(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Credentials for server"));
    setProperty("templateId", wb::IDD_CREDENTIALS);
    setObjectName(QString::number(wb::IDD_CREDENTIALS));
    auto* layout = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    head->addWidget(new QLabel(QStringLiteral("Please specify an account authorized to administer"), this));
    head->addWidget(new QLabel(QStringLiteral("server"), this));
    server_ = named(new QLabel(this), 1195);
    head->addWidget(server_);
    head->addStretch();
    layout->addLayout(head);

    auto* grid = new QGridLayout;
    // Sets one labelled edit in the grid; the buddy link makes the label's Alt key move the focus
    // to the edit.
    auto row = [&](int r, const QString& text, QLineEdit* edit, int limit) {
        auto* label = new QLabel(text, this);
        label->setBuddy(edit);
        edit->setMaxLength(limit);
        grid->addWidget(label, r, 0);
        grid->addWidget(edit, r, 1);
    };
    user_ = named(new QLineEdit(this), 1139);
    domain_ = named(new QLineEdit(this), 1140);
    password_ = named(new QLineEdit(this), 1141);
    password_->setEchoMode(QLineEdit::Password);
    // The limits also cut text set by code: a 20-character name given to setDomain keeps its first
    // 15 characters.
    row(0, QStringLiteral("&User Name:"), user_, 256);
    row(1, QStringLiteral("&Domain:"), domain_, 15);
    row(2, QStringLiteral("&Password:"), password_, 14);
    layout->addLayout(grid);

    auto* group = new QGroupBox(QStringLiteral("Remember in the NT registry? (password strongly encrypted)"), this);
    auto* groupLayout = new QVBoxLayout(group);
    // The two boxes are independent, so both, either or neither may be checked; the dialog saves
    // nothing itself and only reports them through saveForServer and saveAsDefault.
    saveServer_ = named(
        new QCheckBox(QStringLiteral("&Save these credentials and use them as needed to talk to this server"), group),
        1143);
    saveDefault_ =
        named(new QCheckBox(QStringLiteral("Save these &credentials as the default set of credentials."), group), 1142);
    groupLayout->addWidget(saveServer_);
    groupLayout->addWidget(saveDefault_);
    layout->addWidget(group);
    layout->addWidget(okCancel(this));
}

// Sets the name in both the label and the title, replacing the general title from the constructor.
void CDlgCredentials::setServerName(const QString& name) {
    server_->setText(name);
    setWindowTitle(QStringLiteral("Specify account for server '%1'").arg(name));
}
void CDlgCredentials::setUserName(const QString& name) { user_->setText(name); }
void CDlgCredentials::setDomain(const QString& domain) { domain_->setText(domain); }
QString CDlgCredentials::userName() const { return user_->text(); }
QString CDlgCredentials::domain() const { return domain_->text(); }
QString CDlgCredentials::password() const { return password_->text(); }

// The edit keeps its text after the dialog closes, so running the same object again would start
// with the earlier password unless this is called first.
void CDlgCredentials::clearPassword() { password_->clear(); }
bool CDlgCredentials::saveAsDefault() const { return saveDefault_->isChecked(); }
bool CDlgCredentials::saveForServer() const { return saveServer_->isChecked(); }

// ---- OB Library Settings (223) ----

CDlgLibrarySettings::CDlgLibrarySettings(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("OB Library Settings"));
    setProperty("templateId", wb::IDD_LIB_SETTINGS);
    setObjectName(QString::number(wb::IDD_LIB_SETTINGS));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("The following setting is not remembered across sessions"), this));
    // Checking the box changes nothing in the library by itself; the opener presets it with
    // setTracing and acts on tracing() after OK.
    tracing_ = named(new QCheckBox(QStringLiteral("RPC Tracing on Debug screen"), this), 1384);
    layout->addWidget(tracing_);
    layout->addWidget(okCancel(this));
}

bool CDlgLibrarySettings::tracing() const { return tracing_->isChecked(); }
void CDlgLibrarySettings::setTracing(bool on) { tracing_->setChecked(on); }
