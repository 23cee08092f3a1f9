// frmRestWiz: the restore wizard. Ten pages (fraStep(0) ... fraStep(9))
// in one place, Back and Next along the bottom; a page's Tag names the
// page Next entered it from, so Back retraces the way taken. It chooses
// the system that had the data, the storage server holding its backups
// and what to restore; the selection window stands in for the files
// page; the Time-Slice pages scan the storage server for versions
// (frmrestwiz_scan.cpp); Finish hands one restore job to the storage
// server (frmrestwiz_job.cpp).
#pragma once

#include <QPointer>
#include <QStringList>

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "console/wizardframe.h"

#include "console/restore/guardedserver.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

class frmRestWiz : public CWizardFrame {
    Q_OBJECT
public:
    static constexpr int kPages = 10;

    explicit frmRestWiz(QWidget* owner = nullptr);
    ~frmRestWiz() override;
    // Loads the wizard and shows it modally (the forms registry's entry).
    static void Show(QWidget* owner);
    // The open wizard, or null.
    static frmRestWiz* Instance();

    void Form_Load();
    void Setup();
    void InitControls();
    Q_INVOKABLE void cmdNav_Click(int index);

    // Systems and storage servers (frmrestwiz_systems.cpp).
    void GetServers();
    bool EnsureConnected(QObject* server);
    bool FindStorageServers();
    bool CheckStorageServer();
    void SetupRegistryOpt();
    void SetupForScanning();
    // A new wrapper over the job's rule set (the caller's).
    std::unique_ptr<QObject> GetRuleset();
    void lstTargets_Click();
    void lstHoldfasts_Click();
    void optWhat_Click();
    void SetDefaultName();

    // Historic versions (frmrestwiz_scan.cpp).
    Q_INVOKABLE void UnifyDateTimes(bool current);
    void HistoricEnables(int which);
    void ComputeHistoricDates();
    Q_INVOKABLE void GotFiles(int numFiles);
    Q_INVOKABLE void GotVersion(double date);
    void cmdStop_Click();
    void lstVersions_Click();
    void PickDate(QLineEdit* box);

    // Summary and job (frmrestwiz_job.cpp).
    void cmdOptions_Click();
    bool CheckOptions();
    static QString DeCaption(const QString& text);

    // The chosen system: its short and full name.
    QString SystemName() const;
    QString SystemFullName() const;

    int16_t CurPage = 0;
    CGuardedServer StorageServer;
    bool FileViewPrepared = false;
    double WindowStart = 0, WindowEnd = 0;
    int32_t FilesFound = 0;
    // "GotFiles N" / "GotVersion D" as the wizard received them.
    QStringList ScanEvents;

    std::array<QGroupBox*, kPages> fraStep{};
    std::array<QLabel*, kPages> imgStep{};
    std::map<int, QLabel*> lblStep;
    QCheckBox* chkDontShowFirst = nullptr;
    QListWidget* lstTargets = nullptr;
    QListWidget* lstFullnames = nullptr;
    QListWidget* lstHoldfasts = nullptr;
    QLabel* lblWhatToRestore = nullptr;
    QRadioButton* optAllFiles = nullptr;
    QRadioButton* optVolume = nullptr;
    QComboBox* cboDrive = nullptr;
    QRadioButton* optFiles = nullptr;
    QRadioButton* optRegistry = nullptr;
    QLabel* lblNoRegistry = nullptr;
    QRadioButton* optCurrent = nullptr;
    QRadioButton* optTimeSlice = nullptr;
    QRadioButton* optLast = nullptr;
    QLineEdit* txtLastDateTime = nullptr;
    QPushButton* cmdLastDateTime = nullptr;
    QRadioButton* optWithin = nullptr;
    QLineEdit* txtWithinCount = nullptr;
    QComboBox* cboWithinCount = nullptr;
    QLineEdit* txtWithinDateTime = nullptr;
    QPushButton* cmdWithinDateTime = nullptr;
    QRadioButton* optAll = nullptr;
    QCheckBox* chkAtMost = nullptr;
    QLineEdit* txtAtMostCount = nullptr;
    QComboBox* cboAtMostCount = nullptr;
    QLabel* lblHistoricVersion = nullptr;
    QListWidget* lstVersions = nullptr;
    QListWidget* lstDates = nullptr;
    QPushButton* cmdStop = nullptr;
    QLineEdit* txtName = nullptr;
    QPushButton* cmdOptions = nullptr;
    QPlainTextEdit* txtSummary = nullptr;
    QCheckBox* chkShowMe = nullptr;
    QLabel* lblTip = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void buildHistoricPages();
    void wire();
    void ShowPage(int delta);
    int16_t NextPage(int16_t page, int delta);
    int16_t LeavePage(int16_t page);
    void SetNavButtons(int16_t page);
    void SetCaption(int16_t page);
    void PrepareSizer();
    void StartVersionScan();
    void UpdateVersionText();
    void BuildSummary();
    void DestinationPreset();
    void Finish();
    bool SubmitJob();
    std::span<QGroupBox* const> Pages() const override { return fraStep; }
    bool Form_QueryUnload() override;
    void Form_Unload() override;
    void navClick(int index);

    bool loaded_ = false;
    // Set while the default name is written, so it does not count as typed.
    bool namingGuard_ = false;
};
