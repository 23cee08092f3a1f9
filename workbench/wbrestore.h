// The restore wizard: nine pages from the system that had the data,
// through the Holdfast server that holds it, what and which version to
// restore, to the restore job's name; Finish starts the job. The sheet
// holds what the pages share and the two operations that talk to the
// Holdfast server. What the wizard asks of the servers goes through
// CRestoreRemote, so that its paths can be run against made-up servers.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ob/obconfig.h"
#include "ob/obpath.h"
#include "service/cs/csrecords.h"
#include "workbench/wbwizard.h"

class CObServer;
class CObServerIterator;
class CWorkbenchApp;
class QWidget;

// What a version search hands the scan: the arguments of the server's
// version scan, and where the versions go.
struct CVersionScanParams {
    CObServer* server = nullptr;
    std::vector<uint32_t>* versions = nullptr;
    int kind = 0;  // 1 for a registry
    std::u16string path;
    const CObRuleset* rules = nullptr;
    uint32_t minutes = 0;
    uint32_t from = 0;
    uint32_t to = 0;
    int deleted = 0;
};

class CRestoreRemote {
public:
    virtual ~CRestoreRemote() = default;
    // The known servers (unfiltered).
    virtual std::vector<CObServer*> KnownServers() = 0;
    virtual bool IsHoldfastServer(CObServer* server) = 0;
    virtual void CatalogServers(CObServer* server, std::vector<CObNormalizedString>& out) = 0;
    virtual bool RegistryAvailable(CObServer* server, const std::u16string& system) = 0;
    // The volumes of `system` in the server's Holdfast store.
    virtual std::vector<std::u16string> Volumes(CObServer* server, const std::u16string& system) = 0;
    virtual void JobRun(CObServer* server, const std::u16string& name, const KRpsJobParamsStruct& params,
                        CObServer* destination, const CObRuleset* rules) = 0;
    virtual CObServer* NewCServer(const std::u16string& name) = 0;
    // Runs the version scan dialog: true when the scan ended, false when
    // it was cancelled or failed.
    virtual bool RunVersionScan(const CVersionScanParams& params, QWidget* parent) = 0;
    virtual void SetCurrentServer(CObServer*) {}
};

// The workbench's own: the application's server set and current server.
std::unique_ptr<CRestoreRemote> MakeRestoreRemote(CWorkbenchApp* app);

class CPropsheetRestore : public CWizardSheet {
    Q_OBJECT
public:
    CPropsheetRestore(CObServerIterator* servers, CRestoreRemote* remote, QWidget* parent = nullptr);
    ~CPropsheetRestore() override;

    bool SelectHoldfastServer(CObServer* server);
    bool RunRestoreJob();

    CObServerIterator* serverSet;
    CRestoreRemote* remote;
    std::vector<CObServer*> candidates;
    CObServer* holdfastServer = nullptr;
    std::u16string originalSystem;
    QString chosenVolume;
    CObServer* destination = nullptr;
    CObRuleset rules;
    KRpsJobParamsStruct jobParams{};
    bool registryAvailable = false;
    std::vector<std::u16string> volumes;
    int kind = 2;
    uint32_t viewTime = 0xFFFFFFFFu;
    bool timeSlice = false;
    bool restoreDeleted = false;
    uint32_t historyMinutes = 0, historyFrom = 0, historyTo = 0xFFFFFFFFu;
    QString historyDescription;
    std::u16string jobName;
};

// The store path of a system's root in the Holdfast store.
std::u16string SystemRootPath(const std::u16string& system);
