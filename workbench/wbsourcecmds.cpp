// The server window's commands about replication from other servers to
// its server: a new source with its drive mappings, the end of a source
// with the wait for it to unregister, the protected server's target list,
// the pair record, the policy lists; and the import and catalog-delete
// jobs of the store.
#include <QListWidget>

#include <memory>
#include <mutex>

#include "ob/obconfig.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbdialogs.h"
#include "workbench/wbmappings.h"
#include "workbench/wbpair.h"
#include "workbench/wbpolicies.h"
#include "workbench/wbserver.h"
#include "workbench/wbsmall.h"

namespace {

// Compares the names as text, ignoring case, so "KRA" and "kra" match; a short name and a full
// domain name of one machine do not. OnNewSource and OnDeleteSource use it where one server may be
// represented by two objects.
bool sameHost(const std::u16string& a, const std::u16string& b) {
    return QString::fromStdU16String(a).compare(QString::fromStdU16String(b), Qt::CaseInsensitive) == 0;
}

// The pair of `target` that the predicate picks, or null.
template <class Pick>
CObPlatformPair* findPair(CObServer* target, Pick pick) {
    void* handle = target->PPFindOpen();
    // The destructor closes the search on each way out: a hit that returns early, the end of the
    // list, or an exception from the predicate. The search must stay open while PPFindNext runs.
    struct Closer {
        CObServer* server;
        void* handle;
        ~Closer() { server->PPFindClose(handle); }
    } closer{target, handle};
    while (CObPlatformPair* pair = target->PPFindNext(handle))
        if (pick(pair)) return pair;
    return nullptr;
}

// True when `source` lists a destination that the predicate picks.
template <class Pick>
bool listsDestination(CObServer* source, Pick pick) {
    void* handle = source->DSFindOpen();
    struct Closer {
        CObServer* server;
        void* handle;
        ~Closer() { server->DSFindClose(handle); }
    } closer{source, handle};
    // Stops at the first hit. A null from DSFindNext ends the list, so an empty list gives false.
    while (CObServer* destination = source->DSFindNext(handle))
        if (pick(destination)) return true;
    return false;
}

// Copies the state out under the target's info lock. The lock is released on return, so callers
// get a snapshot that may already be out of date.
uint32_t pairState(CObServer* target, const CObPlatformPair* pair) {
    std::lock_guard lock(target->m_pInfo->lock);
    return pair->m_State;
}

}  // namespace

// Runs the wait modally for registration or its end. The two wait members are set only while the
// dialog runs; the dialog is a local object, so they must be cleared before this returns. True
// means the dialog was accepted.
bool CTView::RegistrationWait(CObPlatformPair* pair, bool registering) {
    CDlgWaitRegister dialog(pair, registering, this);
    waitDialog_ = &dialog;
    waitPair_ = pair;
    const int result = UiSeam().RunDialog(dialog);
    waitDialog_ = nullptr;
    waitPair_ = nullptr;
    return result == QDialog::Accepted;
}

void CTView::OnNewSource() {
    CObServer* target = doc_->server();
    CObServer* source;
    {
        CDlgSourceServer dialog(app_, target, 1, this);
        if (UiSeam().RunDialog(dialog) != QDialog::Accepted || !dialog.selectedServer()) return;
        source = dialog.selectedServer();
    }
    // The current server is switched before each group of calls on a server's objects: the source
    // for its host name, the target for its pairs. Keep the switch with its calls when moving
    // them.
    app_->SetCurrentServer(source);
    const std::u16string host = source->GetHostName();
    app_->SetCurrentServer(target);
    // Pairs without a source are passed over before their host name is read. The match is by host
    // name, whereas OnDeleteSource compares the source pointers.
    CObPlatformPair* existing = findPair(target, [&](CObPlatformPair* pair) {
        return pair->m_pSource && sameHost(pair->m_pSource->GetHostName(), host);
    });
    app_->SetCurrentServer(source);
    const bool listed = listsDestination(source, [&](CObServer* d) { return d == target; });
    if (listed && existing) {
        UiSeam().MessageBox(this,
                            QStringLiteral("Already replicating source='%1', dest='%2'")
                                .arg(wb::ServerName(source), wb::ServerName(target)),
                            QMessageBox::Information);
        return;
    }
    // The target has the pair but the source does not list the target, so only the source's side
    // is added, with no mappings dialog. The wait's result is not used.
    if (existing) {
        app_->SetCurrentServer(source);
        source->DSAdd(target->m_DisplayName);
        RegistrationWait(existing, true);
        return;
    }
    // This pair is a local object for the mappings dialog and ends with this function. If the
    // source already lists the target, the dialog still runs but no second DSAdd follows.
    CObPlatformPair pair(target, source);
    CDlgDriveMappings dialog(&pair, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted || listed) return;
    app_->SetCurrentServer(source);
    source->DSAdd(target->m_DisplayName);
}

void CTView::OnDeleteSource() {
    CObServer* target = doc_->server();
    CObServer* source;
    {
        CDlgSourceServer dialog(app_, target, 0, this);
        if (UiSeam().RunDialog(dialog) != QDialog::Accepted || !dialog.selectedServer()) return;
        source = dialog.selectedServer();
    }
    app_->SetCurrentServer(target);
    CObPlatformPair* pair = findPair(target, [&](CObPlatformPair* p) { return p->m_pSource == source; });
    if (!pair) {
        ShowMessage(QStringLiteral("Configuration not found for server '%1'").arg(wb::ServerName(source)), this);
        return;
    }
    // Cancel is the default button, and any answer but Ok leaves everything as it was.
    if (UiSeam().MessageBox(this,
                            QStringLiteral("Confirm: Stop replicating '%1'?\n\nThis will delete all configuration for "
                                           "replicating the source to the target.")
                                .arg(wb::ServerName(source)),
                            QMessageBox::Question, QMessageBox::Ok | QMessageBox::Cancel,
                            QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    // Only a pair in state 2 goes through the removal at the source and the wait; in other states
    // the pair is deleted at once.
    if (pairState(target, pair) == 2) {
        app_->SetCurrentServer(source);
        bool listed = listsDestination(source, [&](CObServer* d) { return d == target; });
        // The source may hold another object for this target, so a failed pointer match is
        // followed by a search by host name.
        if (!listed) {
            const std::u16string host = target->GetHostName();
            listed = listsDestination(source, [&](CObServer* d) { return sameHost(d->GetHostName(), host); });
        }
        if (listed) {
            app_->SetCurrentServer(source);
            source->DSRemove(target->m_DisplayName);
        }
        // The wait runs even when the source did not list the target. Unless it is accepted, the
        // pair stays on the target.
        if (!RegistrationWait(pair, false)) return;
    }
    app_->SetCurrentServer(target);
    // The id is copied under the lock, and the block ends before PPDelete so that the call is made
    // without holding it.
    uint32_t id;
    {
        std::lock_guard lock(target->m_pInfo->lock);
        id = pair->m_ID;
    }
    target->PPDelete(id);
}

void CTView::OnTargetServers() {
    CDlgTargetServers dialog(app_, doc_->server(), this);
    UiSeam().RunDialog(dialog);
}

void CTView::OnConfigurePP() {
    QListWidgetItem* item = pairs_->currentItem();
    if (selectedPair_ < 0 || !item) {
        ShowMessage(QStringLiteral("Please select a protected server"), this);
        return;
    }
    // The list item carries the pair as a plain void pointer, so whatever fills the list must
    // store a CObPlatformPair there.
    auto* pair = static_cast<CObPlatformPair*>(item->data(Qt::UserRole).value<void*>());
    CDlgPairRecord dialog(app_, pair, this);
    UiSeam().RunDialog(dialog);
}

void CTView::OnPolicies(bool ofPair) {
    // Stays null for the server's own policy lists; with ofPair set, a protected server must be
    // selected first.
    CObPlatformPair* pair = nullptr;
    if (ofPair) {
        QListWidgetItem* item = pairs_->currentItem();
        if (selectedPair_ < 0 || !item) {
            ShowMessage(QStringLiteral("Please select a protected server"), this);
            return;
        }
        pair = static_cast<CObPlatformPair*>(item->data(Qt::UserRole).value<void*>());
    }
    CDlgPolicies dialog(app_, doc_->server(), pair, this);
    UiSeam().RunDialog(dialog);
}

void CTView::OnImport() {
    // The record starts zeroed, so fields that are not filled in go out as zero.
    KRpsJobParamsStruct params{};
    params.jobtype = 8;
    CDlgImportParams dialog(params.U.import, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    // The name is kept in a local string because c_str() points into it during JobRun.
    const std::u16string job = dialog.jobName().toStdU16String();
    doc_->server()->JobRun(job.c_str(), &params, nullptr, nullptr);
}

void CTView::OnCatalogDelete() {
    CDlgEnterStorePath dialog(this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    CObHXStorePath path(dialog.path().toStdU16String());
    doc_->server()->CatalogDelete(&path);
}
