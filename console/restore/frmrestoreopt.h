// frmRestoreOpt: "Restore Options", the restore wizard's options dialog.
// Three tabs (Overwrite, Redirect, Job) over the restore job's parameters
// and the server that receives the restored data. One instance for the
// life of a restore wizard: OK and Cancel only hide it, so its choices
// stay between openings; Cancel puts back what it showed when it was
// last activated.
#pragma once

#include <QDialog>

#include <array>
#include <cstdint>

#include "console/restore/guardedserver.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;

class frmRestoreOpt : public QDialog {
    Q_OBJECT
public:
    explicit frmRestoreOpt(QWidget* owner = nullptr);
    ~frmRestoreOpt() override;
    // The instance, made and loaded (owned by `owner`) on first use.
    static frmRestoreOpt* Get(QWidget* owner = nullptr);
    static frmRestoreOpt* Instance();
    static void Unload();

    void Form_Load();
    void Form_Activate();
    void GetServers();
    void SetFlag(int index, int32_t flags, int32_t bit);
    void GetInformation();
    void Putinformation();
    void SaveStuff();
    void RestoreStuff();
    bool ValidateTab(int page);
    void ShowTab(int page);
    void optOverwrite_Click(int index);
    void chkRedirect_Click();
    void RegistryRule();
    void cboPath_Click();
    void cmdBrowse_Click();
    void optNetUtil_Click();
    void cmdOK_Click();
    void cmdCancel_Click();
    // Puts a server name into cboPath: true when the list had it.
    bool SetPathText(const QString& name);

    // The server that receives the restored data.
    CGuardedServer RestoreServer;
    int CurrentTab = 0;
    int LinkIndex = -1;
    bool Cancelling = false;

    QTabBar* TabStrip1 = nullptr;
    std::array<QFrame*, 3> fraTab{};
    std::array<QRadioButton*, 5> optOverwrite{};
    std::array<QCheckBox*, 2> chkOverwrite{};
    QFrame* picHide = nullptr;
    QCheckBox* chkRedirect = nullptr;
    QComboBox* cboPath = nullptr;
    QLineEdit* txtPath = nullptr;
    QPushButton* cmdBrowse = nullptr;
    QRadioButton* optKeepDirs = nullptr;
    QRadioButton* optNoDirs = nullptr;
    QCheckBox* chkLogAll = nullptr;
    QRadioButton* optGlobalDefaults = nullptr;
    QRadioButton* optNetUtil = nullptr;
    QLineEdit* txtPercent = nullptr;
    QComboBox* cboLink = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void wire();
    struct Snapshot {
        int32_t flags = 0, netPercent = 0, netCapacity = 0;
        QString redirection;
        int overwrite = -1;
        bool overwrite0 = false, overwrite1 = false, redirect = false, keepDirs = true, logAll = false, globalDefaults = true;
        QString path, target, percent;
        int link = -1;
    } saved_;
    bool loaded_ = false;
    // Set while GetInformation or RestoreStuff set the controls.
    bool filling_ = false;
};

