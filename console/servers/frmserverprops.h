// frmServerProps, "NAME Properties": the settings of CurrentServer as a
// whole. What it is (read only), how long its alerts and logs stay (the
// janitor policy's job parameters), the exclusion rules applied to
// everything replicated to it, its default replica path and the free
// space its disk cache leaves. Apply writes what changed; a failed write
// keeps the dialog changed so that OK stays open for a retry.
#pragma once

#include <QDialog>

#include <array>
#include <memory>

class CAxLvw;
class CPageTabs;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class frmServerProps : public QDialog {
    Q_OBJECT
public:
    explicit frmServerProps(QWidget* owner = nullptr);
    ~frmServerProps() override;
    static void Show(QWidget* owner);

    void Form_Load();
    bool ValidateTab(int index);
    void cmdApply_Click();
    void cmdOk_Click();
    void cmdCancel_Click();
    void optDelete_Click(int index);
    void cmdAdd_Click();
    void cmdChange_Click();
    void cmdRemove_Click();
    void chkSubs_Click();
    void cmdReplicaBrowse_Click();

    CPageTabs* TabStrip1 = nullptr;
    QWidget* client = nullptr;
    std::array<QWidget*, 5> fraArray{};
    std::array<QLineEdit*, 3> txtGeneral{};
    QLabel* lblVersion = nullptr;
    std::array<QRadioButton*, 2> optDelete{};
    QLineEdit* txtKeep = nullptr;
    QLabel* lblFilter = nullptr;
    CAxLvw* KRRules = nullptr;
    QLineEdit* txtFile = nullptr;
    QCheckBox* chkSubs = nullptr;
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdChange = nullptr;
    QPushButton* cmdRemove = nullptr;
    QRadioButton* optExclude = nullptr;
    QRadioButton* optInclude = nullptr;
    QLineEdit* txtReplicaDefault = nullptr;
    QPushButton* cmdReplicaBrowse = nullptr;
    QLineEdit* txtMBFree = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdApply = nullptr;

    int CurrentTab = 0;
    bool ApplyOK = true;
    bool Cancelling = false;
    bool LogsChanged = false;
    bool RulesChanged = false;
    bool ReplicaChanged = false;
    std::unique_ptr<QObject> JanitorPolicy;
    std::unique_ptr<QObject> JanitorParams;

protected:
    void done(int result) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    QWidget* buildGeneral();
    QWidget* buildLogs();
    QWidget* buildFilters();
    QWidget* buildReplica();
    QWidget* buildBackup();
    void TabStrip1_Click(int tab);
    void LoadGeneral();
    void LoadJanitor();
    void SaveJanitor();
    void LoadExclusions();
    void SaveExclusions();
    void LoadReplica();
    void SaveReplica();
    void LoadCacheSettings();
    void SaveCacheSettings();
    void ruleEdited(bool accepted);
    void closeWhenNotConnected();
    bool loading_ = false;
};
