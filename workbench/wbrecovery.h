// Recovering a Holdfast server's own databases: the driver that follows
// the server's recovery state through the wizard, the inventory, the
// version choice and the restore, and the fields it shares with its
// dialogs. What the driver and its dialogs ask of the server goes through
// CRecoveryRemote, so that its roads can be run against made-up servers.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "service/cs/csrecords.h"
#include "workbench/wbhandles.h"

class CObException;
class CObServer;
class CWorkbenchApp;
class QWidget;

namespace wb {

// Window messages the recovery notices become.
inline constexpr int kMsgSlotScan = 1185;
inline constexpr int kMsgRestoreProgress = 1195;
inline constexpr int kMsgRestoreComplete = 1196;
inline constexpr int kMsgStateChange = 1174;

// The recovery fields of the application: one recovery is driven at a
// time. The window handles are set by the dialogs while they are open;
// the library's threads read them.
struct RecoveryFields {
    std::atomic<CObServer*> server{nullptr};
    std::atomic<uint32_t> state{0};
    std::atomic<WindowHandle> scanWindow{0};
    std::atomic<WindowHandle> restoreWindow{0};
    std::atomic<WindowHandle> versionWindow{0};
    std::atomic<bool> restoreComplete{false};
};
RecoveryFields& Recovery();

// The four notices as the library delivers them (any thread).
void OnSlotScan(uintptr_t context, CObServer* server, uint32_t scanned, uint32_t total);
void OnRestoreProgress(uintptr_t context, CObServer* server, uint16_t tape, uint32_t stage);
void OnRestoreComplete(uintptr_t context, CObServer* server, int success);
void OnStateChange(uintptr_t context, CObServer* server, uint32_t state);

}  // namespace wb

class CRecoveryRemote {
public:
    virtual ~CRecoveryRemote() = default;
    virtual uint32_t GetState(CObServer* server) = 0;
    virtual void Start(CObServer* server, uint32_t type, uint32_t enablePolicies) = 0;
    virtual void Cancel(CObServer* server) = 0;
    virtual void GetDatasets(CObServer* server, std::vector<KRpmdrDatasetObjectStruct>& out) = 0;
    virtual void RestoreSpecific(CObServer* server, const KRpmdrDatasetObjectStruct& dataset) = 0;
    virtual void ScanProgress(CObServer* server, uint32_t* scanned, uint32_t* total, int* done) = 0;
    virtual void RestoreProgress(CObServer* server, uint16_t* tape, uint32_t* stage) = 0;
    // Registers the four notices with the fields as context; unregisters
    // them when `on` is false.
    virtual void Register(CObServer* server, bool on) = 0;
    virtual void OpenServerWindow(CObServer* server) = 0;
    // Waits, keeping the windows drawn.
    virtual void Wait(int milliseconds) = 0;
};

std::unique_ptr<CRecoveryRemote> MakeRecoveryRemote(CWorkbenchApp* app);

// The recovery scan type of the wizard's scan choice.
uint32_t RecoveryScanType(int scanChoice);

// Drives the server's recovery from `state` until it is back in normal
// operation (its window then opens) or the engineer leaves a step. The
// notices are unregistered when the driver ends.
void RunRecovery(CObServer* server, uint32_t state, CRecoveryRemote& remote);

// A failure of a recovery step: the recovery server is forgotten, its
// notices unregistered and the failure's text shown.
void ReportRecoveryError(const CObException& e, CRecoveryRemote& remote);
