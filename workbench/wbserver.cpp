#include "workbench/wbserver.h"

#include <mutex>

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ob/obconfig.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbwidgets.h"

namespace {

using wb::named;
using wb::WaitCursor;

QString sourceName(const CObPlatformPair* pair) {
    return pair->m_pSource ? QString::fromStdU16String(pair->m_pSource->m_DisplayName) : QString();
}

CObPlatformPair* pairOf(const QListWidgetItem* item) {
    return static_cast<CObPlatformPair*>(item->data(Qt::UserRole).value<void*>());
}

// Called on the library's notification thread with the server's lock
// held: only hands the pair to the window thread. The view takes its
// registration away under that lock before it goes.
void pairCallback(uintptr_t context, CObPlatformPair* pair) {
    QPointer<CTView> view(reinterpret_cast<CTView*>(context));
    QMetaObject::invokeMethod(
        qApp, [view, pair] {
            if (view) view->OnPairChanged(pair);
        },
        Qt::QueuedConnection);
}

}  // namespace

bool CTDoc::OnOpenDocument(CObServer* server) {
    server_ = server;
    title_ = QStringLiteral("Server: ") + QString::fromStdU16String(server->m_DisplayName);
    return true;
}

CTView::CTView(CWorkbenchApp* app, CTDoc* doc, QWidget* parent) : QWidget(parent), app_(app), doc_(doc) {
    setObjectName(QString::number(kForm));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Platform Pairs:"), this));
    pairs_ = named(new QListWidget(this), 1002);
    pairs_->setSortingEnabled(true);
    layout->addWidget(pairs_);
    auto* details = new QGridLayout;
    details->addWidget(new QLabel(QStringLiteral("PPID:"), this), 0, 0);
    pairId_ = named(new QLabel(this), 1006);
    details->addWidget(pairId_, 0, 1);
    details->addWidget(new QLabel(QStringLiteral("State:"), this), 1, 0);
    pairState_ = named(new QLabel(this), 1003);
    details->addWidget(pairState_, 1, 1);
    layout->addLayout(details);
    // The policy list and the pair record dialogs are not part of this
    // build: the buttons only ask for a selection.
    ppPolicies_ = named(new QPushButton(QStringLiteral("PP &Policies..."), this), 1008);
    configurePP_ = named(new QPushButton(QStringLiteral("&Configure PP..."), this), 1105);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ppPolicies_);
    buttons->addWidget(configurePP_);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(pairs_, &QListWidget::itemSelectionChanged, this, &CTView::RefreshPairDetails);
    for (QPushButton* button : {ppPolicies_, configurePP_})
        connect(button, &QPushButton::clicked, this, [this] {
            if (selectedPair_ < 0) ShowMessage(QStringLiteral("Please select a protected server"), this);
        });
}

CTView::~CTView() {
    if (!pairNotify_) return;
    CObServer* server = doc_->server();
    std::lock_guard lock(server->m_pInfo->lock);
    server->m_pfnPairNotify = nullptr;
    server->m_PairNotifyContext = 0;
}

void CTView::OnInitialUpdate() {
    CObServer* server = doc_->server();
    app_->SetCurrentServer(server);
    {
        std::lock_guard lock(server->m_pInfo->lock);
        server->m_pfnPairNotify = pairCallback;
        server->m_PairNotifyContext = reinterpret_cast<uintptr_t>(this);
    }
    pairNotify_ = true;
    void* handle = server->PPFindOpen();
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
}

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
    if (item && item->isSelected()) {
        const CObPlatformPair* pair = pairOf(item);
        uint32_t id, state;
        {
            std::lock_guard lock(doc_->server()->m_pInfo->lock);
            id = pair->m_ID;
            state = pair->m_State;
        }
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

void CTView::OnPairChanged(CObPlatformPair* pair) {
    bool gone;
    {
        std::lock_guard lock(doc_->server()->m_pInfo->lock);
        gone = pair->m_bGone != 0;
    }
    for (int i = 0; i < pairs_->count(); ++i) {
        QListWidgetItem* item = pairs_->item(i);
        if (pairOf(item) != pair) continue;
        const bool selected = i == selectedPair_;
        if (gone) delete pairs_->takeItem(i);
        if (selected) RefreshPairDetails();
        return;
    }
    if (gone) return;
    const bool wasEmpty = pairs_->count() == 0;
    auto* item = new QListWidgetItem(sourceName(pair));
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(pair)));
    pairs_->addItem(item);
    if (wasEmpty) {
        pairs_->setCurrentRow(0);
        RefreshPairDetails();
    }
}

QString CTView::pairIdText() const { return pairId_->text(); }
QString CTView::pairStateText() const { return pairState_->text(); }
