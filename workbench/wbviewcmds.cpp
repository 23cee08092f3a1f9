// The server window's own commands that stand on their own: the volume
// list, the server information, media compaction, the Holdfast recovery
// question, the cache's free space, the alerts, job logs and alert
// routing, the pair look-up, import, the catalog delete, the file scans,
// the directory tree and the restores. The commands that open other
// windows and dialogs are not part of this build: the view does not take
// them, so they stay disabled.
#include <QStringList>

#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbalertcfg.h"
#include "workbench/wbapp.h"
#include "workbench/wbids.h"
#include "workbench/wblogs.h"
#include "workbench/wbreport.h"
#include "workbench/wbreportcfg.h"
#include "workbench/wbrestoreparams.h"
#include "workbench/wbtrees.h"
#include "workbench/wbparams.h"
#include "workbench/wbscan.h"
#include "workbench/wbserver.h"
#include "workbench/wbwidgets.h"

namespace {

// The dataset is read only in state 7, where its time is written in hexadecimal: 255 appears as
// ff. Other values, 6 among them, reach the default and are shown as signed numbers, so 0xFFFFFFFF
// reads as -1.
QString drStateText(uint32_t state, const KRpmdrDatasetObjectStruct& dataset) {
    switch (state) {
    case 1: return QStringLiteral("Normal");
    case 2: return QStringLiteral("Waiting for administrator to start recovery");
    case 3: return QStringLiteral("Scanning fast");
    case 4: return QStringLiteral("Scanning slow");
    case 5: return QStringLiteral("Scanning exhaustive");
    case 7: return QStringLiteral("Restoring from tape %1 time %2").arg(dataset.TapeId).arg(dataset.Time, 0, 16);
    default: return QStringLiteral("?? Unknown: %1").arg(static_cast<int32_t>(state));
    }
}

}  // namespace

// Must list the same ids as the switch in OnCommand. An id found only there would stay disabled,
// and one found only here would be offered but fall into the default branch and do nothing.
bool CTView::Handles(int id) {
    switch (id) {
    case wb::ID_VOLUMES:
    case wb::ID_SERVER_INFO:
    case wb::ID_MEDIA_COMPACTION:
    case wb::ID_HOLDFAST_RECOVERY:
    case wb::ID_CACHE_PARAMETERS:
    case wb::ID_LOOKUP_PP:
    case wb::ID_NEW_SOURCE:
    case wb::ID_DELETE_SOURCE:
    case wb::ID_TARGET_SERVERS:
    case wb::ID_IMPORT:
    case wb::ID_ALERT_CONFIG:
    case wb::ID_JOB_LOGS:
    case wb::ID_ALERTS:
    case wb::ID_CATALOG_DELETE:
    case wb::ID_OPEN_SCAN:
    case wb::ID_FIND_NEXT:
    case wb::ID_CLOSE_SCAN:
    case wb::ID_TAPE_INVENTORY:
    case wb::ID_GET_REPORT:
    case wb::ID_CONFIGURE_REPORT:
    case wb::ID_DIR_TREE:
    case wb::ID_RESTORE:
    case wb::ID_RESTORE_REGISTRY: return true;
    default: return false;
    }
}

void CTView::OnCommand(int id) {
    // The handlers called here have no try blocks of their own, so whatever a server call throws
    // leaves through Guarded. A new command belongs inside this call too.
    Guarded([&] {
        switch (id) {
        case wb::ID_VOLUMES: OnVolumes(); break;
        case wb::ID_SERVER_INFO: OnServerInfo(); break;
        case wb::ID_MEDIA_COMPACTION: OnMediaCompaction(); break;
        case wb::ID_HOLDFAST_RECOVERY: OnHoldfastRecovery(); break;
        // The braces give the dialog its own scope; without them the later case labels would jump
        // past its initialization, which does not compile. The dialog is destroyed at the end of
        // its case, after RunDialog has returned.
        case wb::ID_CACHE_PARAMETERS: {
            CDlgCacheFree dialog(app_, doc_->server(), this);
            UiSeam().RunDialog(dialog);
            break;
        }
        case wb::ID_LOOKUP_PP: {
            CDlgLookupPP dialog(app_, doc_->server(), this);
            UiSeam().RunDialog(dialog);
            break;
        }
        case wb::ID_TAPE_INVENTORY: app_->OpenTapeWindow(doc_->server()); break;
        case wb::ID_GET_REPORT: OnGetReport(); break;
        case wb::ID_CONFIGURE_REPORT: OnConfigureReport(); break;
        case wb::ID_DIR_TREE: {
            CDlgNTTree dialog(doc_->server(), app_, this);
            UiSeam().RunDialog(dialog);
            break;
        }
        case wb::ID_RESTORE:
        // Both restore commands share one handler, and the flag alone selects the kind of dialog.
        case wb::ID_RESTORE_REGISTRY: OnRestore(id == wb::ID_RESTORE_REGISTRY); break;
        case wb::ID_NEW_SOURCE: OnNewSource(); break;
        case wb::ID_DELETE_SOURCE: OnDeleteSource(); break;
        case wb::ID_TARGET_SERVERS: OnTargetServers(); break;
        case wb::ID_IMPORT: OnImport(); break;
        case wb::ID_JOB_LOGS: {
            CDlgJobLogs dialog(app_, doc_->server(), this);
            dialog.setHeadline(
                QStringLiteral("Logs for server '%1'").arg(QString::fromStdU16String(doc_->server()->m_DisplayName)));
            UiSeam().RunDialog(dialog);
            break;
        }
        case wb::ID_ALERTS: {
            CDlgAlerts dialog(app_, doc_->server(), this);
            dialog.setHeadline(
                QStringLiteral("Alerts for server '%1'").arg(QString::fromStdU16String(doc_->server()->m_DisplayName)));
            UiSeam().RunDialog(dialog);
            break;
        }
        case wb::ID_ALERT_CONFIG: {
            CDlgAlertConfig dialog(doc_->server(), this);
            UiSeam().RunDialog(dialog);
            break;
        }
        case wb::ID_CATALOG_DELETE: OnCatalogDelete(); break;
        case wb::ID_OPEN_SCAN: Scans().OnOpenScan(); break;
        case wb::ID_FIND_NEXT: Scans().OnFindNext(); break;
        case wb::ID_CLOSE_SCAN: Scans().OnCloseScan(); break;
        default: break;
        }
    });
}

// Opening a scan, finding the next entry and closing the scan all go through this one object, so
// what it holds carries over from one command to the next. It is given the server only when it is
// made; later calls return the same object without looking at the document again.
CMScan& CTView::Scans() {
    // Made once the document holds its server.
    if (!scans_) scans_ = std::make_unique<CMScan>(app_, doc_->server(), this);
    return *scans_;
}

QString CTView::VolumeListText(const QString& server, const uint8_t table[26]) {
    QString text = QStringLiteral("Volumes of ") + server + u'\n';
    for (int i = 0; i < 26; ++i)
        if (table[i])
            text += QStringLiteral("\n%1:\\  %2")
                        .arg(QChar(u'A' + i))
                        .arg(table[i] == 2 ? QStringLiteral("NTFS") : QStringLiteral("not NTFS"));
    return text;
}

void CTView::OnVolumes() {
    CObServer* server = doc_->server();
    app_->SetCurrentServer(server);
    // Zeroed first, so a drive that VolumeList does not fill in is left out of the text.
    uint8_t table[26] = {};
    server->VolumeList(table);
    UiSeam().MessageBox(this, VolumeListText(QString::fromStdU16String(server->m_DisplayName), table),
                        QMessageBox::Information);
}

// Every value is fetched before the text is built, so a call that throws shows no half-filled
// message box.
void CTView::OnServerInfo() {
    CObServer* server = doc_->server();
    app_->SetCurrentServer(server);
    const QString name = QString::fromStdU16String(server->m_DisplayName);
    const bool checksum = server->DoesRpcChecksumMatch() != 0;
    const uint32_t alerts = server->GetNumberAlerts();
    const QString version = QString::fromStdU16String(server->GetServerVersionString());
    const QString host = QString::fromStdU16String(server->GetHostName());
    uint32_t major = 0, minor = 0, build = 0;
    std::u16string servicePack;
    server->GetOSInformation(&major, &minor, &build, servicePack);
    // Zeroed because drStateText prints its tape and time in state 7, whatever the call filled in.
    KRpmdrDatasetObjectStruct dataset{};
    const uint32_t state = server->GetDatasetRecoveryState(&dataset);
    uint32_t protocols[4];
    // The order must match the labels of the Protocols line: the last id, 15, lands in
    // protocols[3] and is shown as HXR.
    const uint32_t ids[4] = {1, 2, 3, 15};
    for (int i = 0; i < 4; ++i) protocols[i] = server->GetProtocolVersion(ids[i]);
    // Numbers are shown as signed 32-bit values, so an alert count of 0xFFFFFFFF would read -1.
    // The service pack text is inserted last, so a percent sign followed by a digit in it cannot
    // be taken for a placeholder.
    const QStringList lines{
        QStringLiteral("Server: %1").arg(name),
        QStringLiteral("Version: %1").arg(version),
        QStringLiteral("Alerts: %1").arg(static_cast<int32_t>(alerts)),
        QStringLiteral("RPC Checksum: %1").arg(checksum ? QStringLiteral("OK") : QStringLiteral("** Mismatch! **")),
        QStringLiteral("HostName: %1").arg(host),
        QStringLiteral("OS Version: NT Version %1.%2 Build %3 %4")
            .arg(static_cast<int32_t>(major))
            .arg(static_cast<int32_t>(minor))
            .arg(static_cast<int32_t>(build))
            .arg(QString::fromStdU16String(servicePack)),
        QStringLiteral("DR State: %1").arg(drStateText(state, dataset)),
        QStringLiteral("Protocols: UI=%1, CTL=%2, CSCM=%3, HXR=%4")
            .arg(static_cast<int32_t>(protocols[0]))
            .arg(static_cast<int32_t>(protocols[1]))
            .arg(static_cast<int32_t>(protocols[2]))
            .arg(static_cast<int32_t>(protocols[3])),
    };
    UiSeam().MessageBox(this, lines.join(u'\n'), QMessageBox::Information);
}

void CTView::OnMediaCompaction() {
    // No is the default button, and any answer other than Yes returns before a job is built.
    if (UiSeam().MessageBox(this,
                            QStringLiteral("Warning: This should not normally be initiated by a person. Please do not "
                                           "do this unless you know what you are doing.  Are you sure?"),
                            QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
                            QMessageBox::No) != QMessageBox::Yes)
        return;
    // Apart from the job type every field stays zero. The two null pointers of JobRun stand where
    // OnRestore passes its target and its ruleset.
    KRpsJobParamsStruct params{};
    params.jobtype = 9;
    doc_->server()->JobRun(u"Media Compaction", &params, nullptr, nullptr);
}

void CTView::OnHoldfastRecovery() {
    CObServer* server = doc_->server();
    KRpmdrDatasetObjectStruct dataset{};
    // State 1 is the one drStateText calls Normal.
    if (server->GetDatasetRecoveryState(&dataset) == 1)
        ShowMessage(QStringLiteral("Server '%1' is not in Holdfast Recovery mode.  Run SETUP first if you want to "
                                   "recover the holdfast from information on your tapes")
                        .arg(QString::fromStdU16String(server->m_DisplayName)),
                    this);
    else
        ShowMessage(QStringLiteral("Not yet implemented"), this);
}

void CTView::OnGetReport() {
    QString text;
    // RunReport delivers the report through text, which is shown only when it returns true.
    if (CReportView::RunReport(app_, doc_->server(), 0, QString(), this, text)) app_->ShowReport(doc_->server(), text);
}

void CTView::OnConfigureReport() {
    CObServer* server = doc_->server();
    CPropsheetReport sheet(QStringLiteral("Report properties - %1").arg(wb::ServerName(server)), server, this, app_);
    app_->SetCurrentServer(server);
    // The configuration is read into the sheet before the sheet runs, so its pages can start from
    // the server's values. If this call throws, the sheet never opens.
    server->ReportConfigGet(sheet.config);
    // Accepting the sheet is not enough for a report to be run: sendToSupport must be set as well.
    // The contact text then goes along with the request.
    if (UiSeam().RunDialog(sheet) != QDialog::Accepted || !sheet.sendToSupport) return;
    QString text;
    if (CReportView::RunReport(app_, server, 1, sheet.contactText, this, text)) app_->ShowReport(server, text);
}

// Runs either restore dialog through their common base and starts the job from what was entered.
// Canceling returns before anything is sent to the server.
void CTView::OnRestore(bool registry) {
    CObServer* server = doc_->server();
    std::unique_ptr<CDlgRestoreParamsBase> dialog;
    if (registry) dialog = std::make_unique<CDlgRegistryRestoreParams>(server, this);
    else dialog = std::make_unique<CDlgRestoreParams>(server, app_, this);
    if (UiSeam().RunDialog(*dialog) != QDialog::Accepted) return;
    KRpsJobParamsStruct params;
    dialog->FillJobParams(params);
    // Only CDlgRestoreParams is asked for a ruleset, and the cast holds because registry == false
    // is exactly the case that created that type. The pointer refers to what rules() returns by
    // reference, so the dialog is kept alive until JobRun has returned.
    const CObRuleset* rules = registry ? nullptr : &static_cast<CDlgRestoreParams*>(dialog.get())->rules();
    // The temporary string behind c_str() lives until the end of this statement, so the name is
    // valid during the call but not after it.
    server->JobRun(dialog->jobName.toStdU16String().c_str(), &params, dialog->target, rules);
}
