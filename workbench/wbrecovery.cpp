/*
 * Drives a server's recovery as a loop over a shared state number: each pass of RunRecovery picks
 * a step by that number, runs modal dialogs through UiSeam, sends the server a command and reads
 * the state back for the next pass. Notices from the callbacks update the same shared fields and
 * are posted to the dialog whose handle stands there, which is how a dialog closes when the
 * recovery moves on. A notice counts only while the server field names its sender, so that field
 * is set before the callbacks are registered and cleared before they are removed.
 */
#include "workbench/wbrecovery.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMessageBox>

#include "ob/obexception.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbhxr.h"
#include "workbench/wbrecoverydlg.h"

namespace wb {

RecoveryFields& Recovery() {
    static RecoveryFields fields;
    return fields;
}

namespace {

// Filters out late notices and those of another server: once the field is null or holds a
// different pointer, the comparison fails. The server is only compared here, not used.
bool drOurs(uintptr_t context, CObServer* server) {
    auto* fields = reinterpret_cast<RecoveryFields*>(context);
    return fields && server && fields->server.load() == server;
}

RecoveryFields& drOf(uintptr_t context) { return *reinterpret_cast<RecoveryFields*>(context); }

}  // namespace

void OnSlotScan(uintptr_t context, CObServer* server, uint32_t scanned, uint32_t total) {
    if (!drOurs(context, server)) return;
    // The handle is read once into a local, so the test and the post use the same value even if
    // the dialog clears the field in between. Zero means that no such dialog is open.
    if (WindowHandle h = drOf(context).scanWindow)
        PostTo<CDlgInventoryProgress>(h, [scanned, total](CDlgInventoryProgress* d) { d->OnSlotScan(scanned, total); });
}

void OnRestoreProgress(uintptr_t context, CObServer* server, uint16_t tape, uint32_t stage) {
    if (!drOurs(context, server)) return;
    if (WindowHandle h = drOf(context).restoreWindow)
        PostTo<CDlgDatabaseRestoreProgress>(h,
                                            [tape, stage](CDlgDatabaseRestoreProgress* d) { d->OnRestoreProgress(tape, stage); });
}

void OnRestoreComplete(uintptr_t context, CObServer* server, int success) {
    if (!drOurs(context, server)) return;
    // Recorded even with no window open, because a restore dialog opened later checks this flag
    // and closes itself.
    drOf(context).restoreComplete = true;
    if (WindowHandle h = drOf(context).restoreWindow)
        PostTo<CDlgDatabaseRestoreProgress>(h, [success](CDlgDatabaseRestoreProgress* d) { d->OnRestoreComplete(success != 0); });
}

void OnStateChange(uintptr_t context, CObServer* server, uint32_t state) {
    if (!drOurs(context, server)) return;
    RecoveryFields& f = drOf(context);
    // Stored before the posts, so that the driver finds the new state when a dialog closes because
    // of it.
    f.state = state;
    if (WindowHandle h = f.scanWindow)
        PostTo<CDlgInventoryProgress>(h, [state](CDlgInventoryProgress* d) { d->OnDRStateChange(state); });
    if (WindowHandle h = f.restoreWindow)
        PostTo<CDlgDatabaseRestoreProgress>(h, [state](CDlgDatabaseRestoreProgress* d) { d->OnDRStateChange(state); });
    if (WindowHandle h = f.versionWindow)
        PostTo<CDlgSelectDRVersion>(h, [state](CDlgSelectDRVersion* d) { d->OnDRStateChange(state); });
}

}  // namespace wb

namespace {

class CWbRecoveryRemote : public CRecoveryRemote {
public:
    explicit CWbRecoveryRemote(CWorkbenchApp* app) : app_(app) {}
    uint32_t GetState(CObServer* server) override {
        KRpmdrDatasetObjectStruct dataset{};
        return server->GetDatasetRecoveryState(&dataset);
    }
    void Start(CObServer* server, uint32_t type, uint32_t policies) override { server->DRStart(type, policies); }
    void Cancel(CObServer* server) override { server->DRCancel(); }
    void GetDatasets(CObServer* server, std::vector<KRpmdrDatasetObjectStruct>& out) override {
        server->DRGetDatasets(out);
    }
    void RestoreSpecific(CObServer* server, const KRpmdrDatasetObjectStruct& dataset) override {
        server->DRRestoreSpecific(&dataset);
    }
    void ScanProgress(CObServer* server, uint32_t* scanned, uint32_t* total, int* done) override {
        server->DRScanProgressGet(scanned, total, done);
    }
    void RestoreProgress(CObServer* server, uint16_t* tape, uint32_t* stage) override {
        server->DRRestoreProgressGet(tape, stage);
    }
    void Register(CObServer* server, bool on) override {
        const auto context = reinterpret_cast<uintptr_t>(&wb::Recovery());
        server->DRSetSlotScanCallback(on ? wb::OnSlotScan : nullptr, context);
        server->DRSetRestoreProgressCallback(on ? wb::OnRestoreProgress : nullptr, context);
        server->DRSetRestoreCompleteCallback(on ? wb::OnRestoreComplete : nullptr, context);
        server->DRSetStateChangeCallback(on ? wb::OnStateChange : nullptr, context);
    }
    void OpenServerWindow(CObServer* server) override { app_->OpenServerWindow(server); }
    void Wait(int milliseconds) override {
        // Handles pending events until the deadline, so repaints and posted notices still get
        // through during the pause.
        QDeadlineTimer until(milliseconds);
        while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

private:
    CWorkbenchApp* app_;
};

// State 3 is left out on purpose: it shows the inventory dialog too, but the list of copies is
// fetched only in 4 or 5.
bool drScanning(uint32_t state) { return state == 4 || state == 5; }

enum class DrStep { Next, End };

// Rejecting any dialog of this step ends the driver and sends no cancel, so the recovery on the
// server is left as it is.
DrStep drInventory(CObServer* server, CRecoveryRemote& remote) {
    wb::RecoveryFields& f = wb::Recovery();
    CDlgInventoryProgress dialog(server, &remote, nullptr);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return DrStep::End;
    if (dialog.stopRequested) {
        remote.Cancel(server);
        f.state = remote.GetState(server);
        return DrStep::Next;
    }
    // The dialog can close on matching slot counts without a state notice, which leaves 3 standing
    // here. If the server still says 3, the next pass shows the inventory again.
    if (f.state == 3) f.state = remote.GetState(server);
    if (!drScanning(f.state)) return DrStep::Next;
    std::vector<KRpmdrDatasetObjectStruct> datasets;
    remote.GetDatasets(server, datasets);
    if (datasets.empty()) {
        CDlgNoDatabases notice(nullptr);
        if (UiSeam().RunDialog(notice) != QDialog::Accepted) return DrStep::End;
        remote.Cancel(server);
        f.state = remote.GetState(server);
        return DrStep::Next;
    }
    CDlgSelectDRVersion versions(&datasets, nullptr);
    if (UiSeam().RunDialog(versions) != QDialog::Accepted) return DrStep::End;
    // A list closed because the recovery moved on sends nothing.
    if (!drScanning(f.state)) return DrStep::Next;
    // A stop wins over a row that was already chosen.
    if (versions.stopRequested) remote.Cancel(server);
    else if (versions.chosen) remote.RestoreSpecific(server, *versions.chosen);
    f.state = remote.GetState(server);
    return DrStep::Next;
}

DrStep drRestore(CObServer* server, CRecoveryRemote& remote) {
    wb::RecoveryFields& f = wb::Recovery();
    CDlgDatabaseRestoreProgress dialog(server, &remote, nullptr);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return DrStep::End;
    if (dialog.stopRequested) {
        remote.Cancel(server);
        f.state = remote.GetState(server);
    }
    // The completion notice sets only its own flag and not the state, so 6 or 7 may be out of date
    // here and the server is asked before the outcome is judged.
    if (f.state == 6 || f.state == 7) f.state = remote.GetState(server);
    // State 7 waits a second before the next pass: once the completion flag is set the dialog
    // closes by itself at once, and without the pause the loop would spin.
    if (f.state == 1)
        UiSeam().MessageBox(nullptr, QStringLiteral("Databases Restored"), QMessageBox::Information);
    else if (f.state == 2)
        UiSeam().MessageBox(nullptr, QStringLiteral("Restore didn't work. You must start recovery again"),
                            QMessageBox::Warning);
    else if (f.state == 7)
        remote.Wait(1000);
    return DrStep::Next;
}

}  // namespace

std::unique_ptr<CRecoveryRemote> MakeRecoveryRemote(CWorkbenchApp* app) {
    return std::make_unique<CWbRecoveryRemote>(app);
}

// The wizard counts its choices from 0 and the scan types start at 1, so 2 gives 3; a value
// outside the choices, such as 5, falls back to 1.
uint32_t RecoveryScanType(int scanChoice) {
    switch (scanChoice) {
    case 1: return 2;
    case 2: return 3;
    default: return 1;
    }
}

void ReportRecoveryError(const CObException& e, CRecoveryRemote& remote) {
    // Taking the server out in one step makes further notices fail drOurs, and leaves null for the
    // Unregister destructor, which then doesn't unregister a second time.
    CObServer* server = wb::Recovery().server.exchange(nullptr);
    if (server) remote.Register(server, false);
    CWorkbenchApp::ReportException(e);
}

void RunRecovery(CObServer* server, uint32_t state, CRecoveryRemote& remote) {
    wb::RecoveryFields& f = wb::Recovery();
    // The flag, server and state are set before registering. Set afterwards, they could overwrite
    // what an early notice had just stored.
    f.restoreComplete = false;
    f.server = server;
    f.state = state;
    remote.Register(server, true);
    // The notices go with the driver, so a later run on another server
    // never hears from this one.
    struct Unregister {
        CRecoveryRemote& remote;
        CObServer* server;
        ~Unregister() {
            // A failed exchange writes the value it found into its first argument, so a copy is
            // handed over.
            CObServer* expected = server;
            if (wb::Recovery().server.compare_exchange_strong(expected, nullptr)) remote.Register(server, false);
        }
    } unregister{remote, server};
    for (;;) {
        DrStep step = DrStep::End;
        try {
            switch (f.state.load()) {
            // The early return still runs the Unregister destructor.
            case 1: remote.OpenServerWindow(server); return;
            case 2: {
                CPropsheetHXR sheet(server, nullptr);
                if (UiSeam().RunDialog(sheet) != QDialog::Accepted) return;
                remote.Start(server, RecoveryScanType(sheet.scanChoice), sheet.policyChoice);
                f.state = remote.GetState(server);
                step = DrStep::Next;
                break;
            }
            case 3:
            case 4:
            case 5: step = drInventory(server, remote); break;
            case 6:
            case 7: step = drRestore(server, remote); break;
            default: return;
            }
        } catch (const CObException& e) {
            // Only library failures are reported here; any other exception leaves the function,
            // and the destructor then takes the notices off.
            ReportRecoveryError(e, remote);
            return;
        }
        if (step == DrStep::End) return;
    }
}
