// A server window: its document (`CTDoc`), which holds the connected
// server it shows, and its view (`CTView`, form 101): the server's running
// jobs and platform pairs, kept current from the library's notifications,
// and the status of its tape system while "Monitor tape status" is on.
// The server belongs to the application's server set; closing the window
// leaves it connected.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/cs/csrecords.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class CObServer;
class CObJob;
class CObPlatformPair;
class CWorkbenchApp;
class CMScan;
class CDlgWaitRegister;

class CTDoc : public QObject {
    Q_OBJECT
public:
    CTDoc() = default;

    // Keeps the server in place of a path; true.
    bool OnOpenDocument(CObServer* server);
    // The window's title: "Server: " and the server's name.
    QString title() const { return title_; }
    CObServer* server() const { return server_; }
    // No empty server window can be made.
    static bool OnNewDocument() { return false; }

private:
    CObServer* server_ = nullptr;
    QString title_;
};

class CTView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kForm = 101;
    // The main status of a Janitor job that counts down.
    static constexpr uint32_t kJanitorWaitCode = 0x982E2402;
    static constexpr uint32_t kTimeInSecondsField = 0x01000070;

    CTView(CWorkbenchApp* app, CTDoc* doc, QWidget* parent = nullptr);
    ~CTView() override;

    // Lists the pairs (and the running jobs unless the settings leave
    // them off). A failure is the library's exception, for the caller.
    void OnInitialUpdate();
    void RefreshPairDetails();
    void UpdateJobButtons();
    void LoadJobList();
    // Lists jobs as a load finished at `loadTime` found them, which is how
    // the notices that follow are ordered against it (tests build the
    // records without a server).
    void ShowLoadedJobs(std::vector<std::unique_ptr<CObJob>> jobs, uint64_t loadTime);
    void FreeJobList(bool clearList);

    // The notices, on the window thread, with the tick of the callback.
    void OnPairChanged(CObPlatformPair* pair);
    void OnNewJob(std::unique_ptr<CObJob> job, uint64_t tick);
    void OnJobState(const KRecJobDescriptorStruct& descriptor, uint64_t tick, uint32_t state);
    void OnJobGone(const KRecJobDescriptorStruct& descriptor);
    void OnJobMainStatus(const KRecJobDescriptorStruct& descriptor);
    void OnTapeStatus(uint32_t status);

    // The buttons and check boxes of the form.
    void OnRunningJobsClicked();
    void OnRefreshJobList();
    void OnCancelJob();
    void OnCommitJob();
    void OnJobStatus();
    void OnMonitorTapeStatus();
    // The server's global exclusion rules, edited as text.
    void OnEditExclusions();
    // The selected pair's record.
    void OnConfigurePP();
    // The policy list of the selected pair (`ofPair`) or of the server.
    void OnPolicies(bool ofPair);

    // Replication from another server to this one, begun and ended.
    void OnNewSource();
    void OnDeleteSource();
    void OnTargetServers();
    void OnImport();
    void OnCatalogDelete();
    // Waits for `pair` to register (`registering` set) or unregister,
    // with the pair's notices forwarded to the wait; true on OK.
    bool RegistrationWait(CObPlatformPair* pair, bool registering);

    // The commands of the server window's own menus that this view
    // takes; the others stay disabled.
    static bool Handles(int id);
    void OnCommand(int id);
    // The file or registry restore from the server's Holdfast.
    void OnRestore(bool registry);
    void OnVolumes();
    void OnServerInfo();
    void OnMediaCompaction();
    void OnHoldfastRecovery();
    // The server's report, shown in its report window; its settings.
    void OnGetReport();
    void OnConfigureReport();
    // "Volumes of NAME" and a line per volume letter of the table.
    static QString VolumeListText(const QString& server, const uint8_t table[26]);

    CTDoc* document() const { return doc_; }
    // The window's file scans.
    CMScan& Scans();
    QListWidget* pairList() const { return pairs_; }
    QListWidget* jobList() const { return jobs_; }
    QString pairIdText() const;
    QString pairStateText() const;
    QString tapeStatusText() const;
    bool runningJobs() const { return runningJobs_; }

    // "Unregistered", "Up", "Down", else "Unknown".
    static QString PairStateName(uint32_t state);
    // The eight-character abbreviation of a job state, or "??0x%lx".
    static QString JobStateText(uint32_t state);
    // The tape system's status as the form shows it.
    static QString TapeStatusText(uint32_t status);
    // The monotonic millisecond tick that orders notices against a reload.
    static uint64_t Tick();

private:
    // "%s %s %s": state, name and, for a Janitor job, its countdown.
    QString JobLine(CObJob* job);
    void AddJobLine(std::unique_ptr<CObJob> job);
    void RebuildJobLine(int row, CObJob* job);
    CObJob* SelectedJob() const;
    void SetJobNotify(bool on);
    void SetPairNotify(bool on);
    // Runs a button's or command's work; a library failure is reported.
    void Guarded(const std::function<void()>& work);

    CWorkbenchApp* app_;
    CTDoc* doc_;
    // What the library's notices are addressed to.
    uintptr_t handle_;
    // The window's open file scans (closed when the window goes).
    std::unique_ptr<CMScan> scans_;
    QCheckBox* runningJobsBox_;
    QListWidget* jobs_;
    QListWidget* pairs_;
    QLabel* pairId_;
    QLabel* pairState_;
    QPushButton* cancelJob_;
    QPushButton* commit_;
    QPushButton* jobStatus_;
    QPushButton* ppPolicies_;
    QPushButton* configurePP_;
    QCheckBox* monitorBox_;
    QLabel* tapeStatus_;
    std::vector<std::unique_ptr<CObJob>> jobList_;
    uint64_t loadTime_ = 0;
    int selectedPair_ = -1;
    bool runningJobs_ = false;
    bool monitoring_ = false;
    // The registration wait in progress and its pair.
    CDlgWaitRegister* waitDialog_ = nullptr;
    CObPlatformPair* waitPair_ = nullptr;
};
