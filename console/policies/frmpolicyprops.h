// frmPolicyProps, "NAME Properties": edits one existing policy on the
// pages its kind needs, under a tab strip whose change the page being
// left can refuse. The opener sets Holdfast::CurrentPolicy (and, for
// every policy but a script, Holdfast::CurrentPair) and reads
// Holdfast::DialogOK afterwards. Apply writes the schedule, then for a
// file policy the mappings, rules, Database Option and priority order,
// then the options and the job parameters. One instance per opening.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <memory>

class CAxLvw;
class CAxSch;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;
class QTreeWidget;

class frmPolicyProps : public QDialog {
    Q_OBJECT
public:
    explicit frmPolicyProps(QWidget* owner = nullptr);
    ~frmPolicyProps() override;
    // Loads, shows modally and unloads one instance.
    static void Show(QWidget* owner);

    void Form_Load();
    // Whether the strip may leave the page shown (checked unless Cancel
    // was pressed).
    bool TabStrip1_BeforeClick();
    void TabStrip1_Click();
    void Form_KeyUp(int keyCode);
    bool ValidatePage(int page);

    void cmdApply_Click();
    void cmdOk_Click();
    void cmdCancel_Click();

    // Page handlers.
    void KRRules_Click();
    void cmdFileBrowse_Click();
    void cmdSetSched_Click();
    void cmdClearSched_Click();
    void KRSched_Click();
    void optRun_Click(int index);
    void chkGrouped_Click();
    void detection_Click();
    void optSpecUtil_Click();
    void cboLink_Click();
    void cmdPolicyUp_Click();
    void cmdPolicyDown_Click();
    void lvwPolicies_Click();
    void lvwMappings_ItemClick();
    void txtMap_Change();
    void cmdMapBrowse_Click();
    void cmdMapDelete_Click();

    // The pages' loaders and the writers Apply uses.
    void LoadSelection();
    void LoadSchedule();
    void LoadOptions();
    void LoadMappings();
    void StoreSchedule();
    void StoreOptions();

    // The tab keys in page order.
    static const std::array<QString, 7> kPageKeys;

    QTabBar* TabStrip1 = nullptr;
    std::array<QFrame*, 7> fraArray{};
    // Selection.
    CAxLvw* KRRules = nullptr;
    QLineEdit* txtFile = nullptr;
    QRadioButton* optInclude = nullptr;
    QRadioButton* optExclude = nullptr;
    QCheckBox* chkSubs = nullptr;
    QPushButton* cmdAdd = nullptr;
    QPushButton* cmdChange = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdClear = nullptr;
    QPushButton* cmdUp = nullptr;
    QPushButton* cmdDown = nullptr;
    QPushButton* cmdFileBrowse = nullptr;
    // Schedule.
    CAxSch* KRSched = nullptr;
    QLabel* lblIntervals = nullptr;
    QPushButton* cmdSetSched = nullptr;
    QPushButton* cmdClearSched = nullptr;
    QLabel* picRun = nullptr;
    QLabel* picNoRun = nullptr;
    std::array<QLabel*, 2> lblLegend{};
    std::array<QGroupBox*, 2> fraSched{};
    std::array<QRadioButton*, 3> optRun{};
    QLineEdit* txtReschedule = nullptr;
    QComboBox* cboReschedule = nullptr;
    QCheckBox* chkComplete = nullptr;
    // Database Option.
    QCheckBox* chkGrouped = nullptr;
    QRadioButton* optWriteOrder = nullptr;
    QRadioButton* optAutomatic = nullptr;
    QRadioButton* optManual = nullptr;
    // Options.
    QGroupBox* fraTape = nullptr;
    QLineEdit* txtWrite = nullptr;
    QGroupBox* fraPerf = nullptr;
    std::array<QRadioButton*, 2> optPrescan{};
    QGroupBox* fraNet = nullptr;
    QRadioButton* optDefUtil = nullptr;
    QRadioButton* optSpecUtil = nullptr;
    QLineEdit* txtPercent = nullptr;
    QComboBox* cboLink = nullptr;
    // Priority.
    QLabel* lblPriority = nullptr;
    QTreeWidget* lvwPolicies = nullptr;
    QPushButton* cmdPolicyUp = nullptr;
    QPushButton* cmdPolicyDown = nullptr;
    // Mappings.
    QLabel* lblMapping = nullptr;
    QTreeWidget* lvwMappings = nullptr;
    QLineEdit* txtMap = nullptr;
    QLabel* lblMap = nullptr;
    QPushButton* cmdMapBrowse = nullptr;
    QPushButton* cmdMapDelete = nullptr;
    // Command.
    QLineEdit* txtCommand = nullptr;

    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;
    QPushButton* cmdApply = nullptr;

    int CurrentPage = 1;
    std::unique_ptr<QObject> WorkJobParams;
    bool ApplyOK = true;
    bool Cancelled = false;
    int RunOption = 0;
    bool RulesChanged = false;
    bool Saved = true;
    bool MappingsChanged = false;
    std::unique_ptr<QObject> SourceServer;
    int PairState = 0;
    QString MappingTemplate;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Every way out passes the busy check; Escape presses Cancel.
    void done(int result) override;
    void reject() override;

private:
    void build();
    void buildSelection(QFrame* page);
    void buildSchedule(QFrame* page);
    void buildDatabase(QFrame* page);
    void buildOptions(QFrame* page);
    void buildPriority(QFrame* page);
    void buildMappings(QFrame* page);
    void buildCommand(QFrame* page);
    void wire();
    void checkConnection();
    void addPage(int page);
    void showPage(int page);
    int jobType() const;
    int destStore() const;
    // A change of job data; rules edits also set RulesChanged.
    void changed(bool rules = false);
    // The pair's target and source names, for the mapping procedures.
    QString targetName() const;
    QString sourceName() const;
    void fillPriority();
    void showFirstMapping();
    bool validateMappings();
    bool validateSelectionMappings(QObject* rules);
    bool storeMappings();

    // The schedule as last read from or written to the server: the cells
    // the administrator leaves alone keep their two half hours from it.
    QString storedSchedule_;
    bool gridTouched_ = false;
    bool unloaded_ = false;
};
