/*
 * Runs the window of one server: its platform pairs, its jobs and its tape status.
 * `OnOpenDocument` must have stored the server before the view's `OnInitialUpdate`, which
 * registers for pair notices and then fills the list. Later changes arrive on the library's
 * thread, are posted by `pairCallback` and end in `OnPairChanged` on the window thread. List items
 * carry bare pointers to pairs they do not own, and the pair's id, state and gone flag are read
 * under the server's lock because the library's thread shares them.
 */
#include "workbench/wbserver.h"

#include <mutex>

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "ob/obconfig.h"
#include "ob/objob.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbhandles.h"
#include "workbench/wbpair.h"
#include "workbench/wbscan.h"
#include "workbench/wbrules.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;

// A pair without a source gets an empty name, so it still has a row in the list.
QString sourceName(const CObPlatformPair* pair) {
    return pair->m_pSource ? QString::fromStdU16String(pair->m_pSource->m_DisplayName) : QString();
}

// The value must have been stored as exactly `void*`; a variant holding another pointer type would
// give null here. That is why both places that create items cast before storing.
CObPlatformPair* pairOf(const QListWidgetItem* item) {
    return static_cast<CObPlatformPair*>(item->data(Qt::UserRole).value<void*>());
}

// Called on the library's notification thread with the server's lock
// held: only hands the pair to the window thread. The view takes its
// registration away under that lock before it goes.
void pairCallback(uintptr_t context, CObPlatformPair* pair) {
    // The context is the handle from `RegisterWindow`, not the view's address.
    wb::PostTo<CTView>(context, [pair](CTView* view) { view->OnPairChanged(pair); });
}

}  // namespace

bool CTDoc::OnOpenDocument(CObServer* server) {
    server_ = server;
    title_ = QStringLiteral("Server: ") + QString::fromStdU16String(server->m_DisplayName);
    return true;
}

CTView::CTView(CWorkbenchApp* app, CTDoc* doc, QWidget* parent)
    : QWidget(parent), app_(app), doc_(doc), handle_(wb::RegisterWindow(this)) {
    setObjectName(QString::number(kForm));
    auto* layout = new QGridLayout(this);
    runningJobsBox_ = named(new QCheckBox(QStringLiteral("Running jobs"), this), 1020);
    jobs_ = named(new QListWidget(this), 1018);
    layout->addWidget(runningJobsBox_, 0, 0);
    layout->addWidget(jobs_, 1, 0, 1, 2);
    auto* jobButtons = new QVBoxLayout;
    auto* refresh = named(new QPushButton(QStringLiteral("Refresh Job List"), this), 1023);
    cancelJob_ = named(new QPushButton(QStringLiteral("Cancel Job"), this), 1017);
    commit_ = named(new QPushButton(QStringLiteral("Co&mmit"), this), 1248);
    jobStatus_ = named(new QPushButton(QStringLiteral("&Job Status..."), this), 1056);
    for (QPushButton* b : {refresh, cancelJob_, commit_, jobStatus_}) jobButtons->addWidget(b);
    // No job is selected yet, so the buttons that act on one start disabled.
    cancelJob_->setEnabled(false);
    commit_->setEnabled(false);
    jobStatus_->setEnabled(false);
    jobButtons->addStretch();
    layout->addLayout(jobButtons, 1, 2);

    layout->addWidget(new QLabel(QStringLiteral("Platform Pairs:"), this), 2, 0);
    pairs_ = named(new QListWidget(this), 1002);
    // Rows are ordered by name, so a row number says nothing about the order in which the pairs
    // arrived.
    pairs_->setSortingEnabled(true);
    layout->addWidget(pairs_, 3, 0, 1, 2);
    auto* details = new QGridLayout;
    details->addWidget(new QLabel(QStringLiteral("PPID:"), this), 0, 0);
    pairId_ = named(new QLabel(this), 1006);
    details->addWidget(pairId_, 0, 1);
    details->addWidget(new QLabel(QStringLiteral("State:"), this), 1, 0);
    pairState_ = named(new QLabel(this), 1003);
    details->addWidget(pairState_, 1, 1);
    layout->addLayout(details, 4, 0, 1, 2);
    auto* pairButtons = new QVBoxLayout;
    auto* systemPolicies = named(new QPushButton(QStringLiteral("S&ystem Policies..."), this), 1012);
    // This button and the next need a selected pair, and `RefreshPairDetails` turns them on and
    // off. System policies and exclusions belong to the whole server and stay available.
    ppPolicies_ = named(new QPushButton(QStringLiteral("PP &Policies..."), this), 1008);
    configurePP_ = named(new QPushButton(QStringLiteral("&Configure PP..."), this), 1105);
    auto* exclusions = named(new QPushButton(QStringLiteral("Edit E&xclusions..."), this), 1024);
    for (QPushButton* b : {systemPolicies, ppPolicies_, configurePP_, exclusions}) pairButtons->addWidget(b);
    pairButtons->addStretch();
    layout->addLayout(pairButtons, 3, 2);

    monitorBox_ = named(new QCheckBox(QStringLiteral("Monitor tape status"), this), 1382);
    tapeStatus_ = named(new QLabel(this), 1327);
    auto* tapeDetails = named(new QPushButton(QStringLiteral("Tape Details"), this), 1383);
    layout->addWidget(monitorBox_, 5, 0);
    layout->addWidget(tapeStatus_, 5, 1);
    layout->addWidget(tapeDetails, 5, 2);
    connect(tapeDetails, &QPushButton::clicked, this, [this] { app_->OpenTapeDetailsWindow(doc_->server()); });
    connect(exclusions, &QPushButton::clicked, this, &CTView::OnEditExclusions);

    connect(pairs_, &QListWidget::itemSelectionChanged, this, &CTView::RefreshPairDetails);
    connect(ppPolicies_, &QPushButton::clicked, this, [this] { Guarded([this] { OnPolicies(true); }); });
    connect(systemPolicies, &QPushButton::clicked, this, [this] { Guarded([this] { OnPolicies(false); }); });
    connect(configurePP_, &QPushButton::clicked, this, [this] { Guarded([this] { OnConfigurePP(); }); });
    connect(jobs_, &QListWidget::itemSelectionChanged, this, &CTView::UpdateJobButtons);
    // `clicked` comes from the user only, not from `setChecked`, so setting the box in
    // `OnInitialUpdate` does not run this handler.
    connect(runningJobsBox_, &QCheckBox::clicked, this, &CTView::OnRunningJobsClicked);
    connect(refresh, &QPushButton::clicked, this, &CTView::OnRefreshJobList);
    connect(cancelJob_, &QPushButton::clicked, this, &CTView::OnCancelJob);
    connect(commit_, &QPushButton::clicked, this, &CTView::OnCommitJob);
    connect(jobStatus_, &QPushButton::clicked, this, &CTView::OnJobStatus);
    connect(monitorBox_, &QCheckBox::clicked, this, &CTView::OnMonitorTapeStatus);
}

CTView::~CTView() {
    // The handle is cleared first, while callbacks may still be registered with it as their
    // context.
    wb::ClearWindow(handle_);
    CObServer* server = doc_->server();
    // Unregistering must not stop the window from going.
    try {
        if (runningJobs_) {
            app_->SetCurrentServer(server);
            SetJobNotify(false);
            FreeJobList(false);
        }
        app_->SetCurrentServer(server);
        SetPairNotify(false);
        // Tape notices are withdrawn only if this view had turned them on.
        if (monitoring_) {
            app_->SetCurrentServer(server);
            server->LibSetNotifyMainStatus(nullptr, 0);
        }
    } catch (const CObException&) {
    }
}

void CTView::SetPairNotify(bool on) {
    CObServer* server = doc_->server();
    const uintptr_t self = handle_;
    std::lock_guard lock(server->m_pInfo->lock);
    // The server has one registration: a second window of the same server
    // took it over, and this one must not take it away from that one.
    if (on || server->m_PairNotifyContext == self) {
        // Callback and context change together under the lock, so a notice cannot see one without
        // the other. If window B registers after window A, turning A off finds B's handle and
        // changes nothing, while turning B off clears both.
        server->m_pfnPairNotify = on ? pairCallback : nullptr;
        server->m_PairNotifyContext = on ? self : 0;
    }
}

void CTView::OnInitialUpdate() {
    runningJobs_ = !app_->GetNoDefaultJobEnumeration();
    runningJobsBox_->setChecked(runningJobs_);
    CObServer* server = doc_->server();
    app_->SetCurrentServer(server);
    // Registering comes before the enumeration so that a pair appearing meanwhile is not missed.
    // If such a pair is also found by the loop, its notice does not add a second row, because
    // `OnPairChanged` looks for the pointer first.
    SetPairNotify(true);
    void* handle = server->PPFindOpen();
    // Closes the search on every way out of the function, including an exception from
    // `PPFindNext`. A null handle is left alone.
    struct Closer {
        CObServer* server;
        void* handle;
        ~Closer() {
            if (handle) server->PPFindClose(handle);
        }
    } closer{server, handle};
    while (CObPlatformPair* pair = server->PPFindNext(handle)) {
        auto* item = new QListWidgetItem(sourceName(pair));
        item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(pair)));
        pairs_->addItem(item);
    }
    if (pairs_->count() > 0) {
        pairs_->setCurrentRow(0);
        RefreshPairDetails();
    }
    if (runningJobs_) {
        app_->SetCurrentServer(server);
        // As with the pairs, notices are turned on before the list is loaded.
        SetJobNotify(true);
        LoadJobList();
    }
}

// Other values, 0 among them, read "Unknown". The number is shown beside the name, so they can
// still be told apart: 2 gives "Up: 2" and 7 gives "Unknown: 7".
QString CTView::PairStateName(uint32_t state) {
    switch (state) {
    case 1: return QStringLiteral("Unregistered");
    case 2: return QStringLiteral("Up");
    case 3: return QStringLiteral("Down");
    default: return QStringLiteral("Unknown");
    }
}

void CTView::RefreshPairDetails() {
    QListWidgetItem* item = pairs_->currentItem();
    // A list can have a current item that is not selected, so both are tested before its pair is
    // used.
    if (item && item->isSelected()) {
        const CObPlatformPair* pair = pairOf(item);
        uint32_t id, state;
        {
            // Copies both values in one locked step so they belong to the same moment, and lets
            // the lock go before touching the widgets.
            std::lock_guard lock(doc_->server()->m_pInfo->lock);
            id = pair->m_ID;
            state = pair->m_State;
        }
        // Shown as signed, so an id of 0xFFFFFFFF reads -1.
        pairId_->setText(QString::number(static_cast<int32_t>(id)));
        pairState_->setText(QStringLiteral("%1: %2").arg(PairStateName(state)).arg(static_cast<int32_t>(state)));
        ppPolicies_->setEnabled(true);
        configurePP_->setEnabled(true);
        selectedPair_ = pairs_->row(item);
    } else {
        pairId_->clear();
        pairState_->clear();
        ppPolicies_->setEnabled(false);
        configurePP_->setEnabled(false);
        selectedPair_ = -1;
    }
}

// Handles a notice by whether the pair is listed and whether it is gone. A listed pair is
// refreshed or removed, an unlisted live one is added, and an unlisted gone one is ignored.
void CTView::OnPairChanged(CObPlatformPair* pair) {
    bool gone;
    {
        std::lock_guard lock(doc_->server()->m_pInfo->lock);
        gone = pair->m_bGone != 0;
    }
    for (int i = 0; i < pairs_->count(); ++i) {
        QListWidgetItem* item = pairs_->item(i);
        // Pairs are matched by address, not by name, so two with the same source name stay apart.
        if (pairOf(item) != pair) continue;
        // A dialog waiting on this pair is told before the row can be removed.
        if (waitDialog_ && pair == waitPair_) waitDialog_->OnPairNotice();
        const bool selected = i == selectedPair_;
        // `takeItem` only detaches the row, so the item has to be deleted here. The pair itself is
        // not touched.
        if (gone) delete pairs_->takeItem(i);
        if (selected) RefreshPairDetails();
        return;
    }
    if (gone) return;
    const bool wasEmpty = pairs_->count() == 0;
    auto* item = new QListWidgetItem(sourceName(pair));
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(pair)));
    pairs_->addItem(item);
    // The first pair in an empty list is selected, as at the initial fill; otherwise the user's
    // selection is left alone.
    if (wasEmpty) {
        pairs_->setCurrentRow(0);
        RefreshPairDetails();
    }
}

void CTView::OnEditExclusions() {
    Guarded([&] {
        CObServer* server = doc_->server();
        const QString title =
            QStringLiteral("Master exclusions for %1").arg(QString::fromStdU16String(server->m_DisplayName));
        app_->SetCurrentServer(server);
        CObRuleset rules;
        server->GetExclusions(rules);
        CDlgRules dialog(title, rules, nullptr, nullptr, this);
        if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
        // Made current again because another window may have changed it while the dialog was open.
        // Cancel returns before this, leaving the server's exclusions as they were.
        app_->SetCurrentServer(server);
        server->SetExclusions(&dialog.rules());
    });
}

// These return what the labels show; the id and state are empty while no pair is selected.
QString CTView::pairIdText() const { return pairId_->text(); }
QString CTView::pairStateText() const { return pairState_->text(); }
QString CTView::tapeStatusText() const { return tapeStatus_->text(); }
