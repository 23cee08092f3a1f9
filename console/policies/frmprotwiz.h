// frmProtWiz: the protection wizard. Twelve pages (fraStep(0) ...
// fraStep(11)) shown one at a time, Back and Next along the bottom; each
// page records the page it was entered from, so Back retraces the way
// Next took. Page 1 chooses the source and backup systems and finds their
// pair (frmprotwiz_systems.cpp); the other pages are filled in by their
// own units through EnterPage and LeavePage.
#pragma once

#include <QPointer>

#include <array>
#include <cstdint>
#include <memory>

#include "console/wizardframe.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;

class frmProtWiz : public CWizardFrame {
    Q_OBJECT
public:
    static constexpr int kPages = 12;
    static constexpr int kImages = 11;

    explicit frmProtWiz(QWidget* owner = nullptr);
    ~frmProtWiz() override;
    // Loads the wizard and shows it modally (the forms registry's entry).
    static void Show(QWidget* owner);
    // Where "wizard.bmp" is read from: the program's folder unless set.
    static QString PictureFolder;
    // The open wizard, or null.
    static frmProtWiz* Instance();

    void Form_Load();
    void Setup();
    Q_INVOKABLE void cmdNav_Click(int index);
    void UpdateNav(int16_t page);

    // Page 1.
    void FillSystemLists();
    void ResetPolicySettings(bool opening);
    bool FindPair(const QString& sourceName, const QString& targetName);
    bool CheckSystems();
    void ExaminePairPolicies();
    void CreatePair();
    void optBackup_Click(int index);

    // Pages 4, 5 and 9: what to protect, the Registry policy, the names.
    void EnterDataPage(int16_t page);
    void PrepareNamesPage();
    bool CheckNames();
    void optInfo_Click(int index);
    void txtPolicyName_GotFocus(int index);
    // Page 6: binds the selection window to the systems (once per reset).
    void PrepareFilesPage();
    // Rules in the rules dialog's set.
    int SelectionCount() const;
    // For a replica: whether every chosen rule falls on a mapped volume
    // (the pair's mappings, or page 3's for a pair without a replica);
    // the offenders are shown when not.
    bool FilesMapped();

    // Pages 2 and 3: the default replica path and the drive mappings.
    void ComputeMappingRoot();
    void cmdDefaultBrowse_Click();
    // Pages 7, 8 and 9's options, the priority page 10 and the summary.
    void MakeEmptyPolicy(int16_t jobType, const QString& name);
    int16_t PolicyGroupSize();
    void cmdSetSched_Click();
    void cmdSchedOpts_Click();
    void BuildSummary();
    // Finish: the pair, its mappings and the policies on the backup system.
    void CreatePolicies();

    int16_t CurPage = 0;
    QPointer<QWidget> FocusControl;
    std::unique_ptr<QObject> TargetServer, SourceServer, Pair, NewPolicy;
    QString DefMappingTemplate, MappingTemplate, PriorityTemplate, RegistryTemplate;
    bool FilesPrepared = false;
    int16_t PairPolicyCount = 0;
    bool RegistryAllowed = false;
    bool PairHasReplica = false;
    bool DataChosen = false;
    bool SchedPrepared = false;
    int16_t GroupSize = 0;
    QString MappingRoot;
    QString LastPolicyName;
    // The summary as built, its lines ending in CR LF.
    QString Summary;
    // The names with which Next last left page 1 (empty before).
    QString PrevSource, PrevTarget;
    // The selection window that stands in for the files page; none until
    // it is built.
    QPointer<QWidget> Sizer;

    std::array<QGroupBox*, kPages> fraStep{};
    std::array<QLabel*, kImages> imgStep{};
    QCheckBox* chkDontShowFirst = nullptr;
    QCheckBox* chkShowMe = nullptr;
    QListWidget* lstSource = nullptr;
    QListWidget* lstTarget = nullptr;
    std::array<QRadioButton*, 2> optBackup{};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPages();
    void buildDataPages();
    void buildOptionPages();
    void buildMappingPages();
    void buildFinishPage();
    void EnterOptionPage(int16_t page);
    void EnterMappingsPage();
    // Shows the selected mapping row for editing, the list focused.
    void ShowMappingRow();
    int16_t LeaveMappingsPage();
    int16_t LeaveSchedulePage();
    // The priority part of leaving the names page: 10 or 11.
    int16_t PriorityNext();
    void EnterPriorityPage();
    // The tape pair made at Finish gets its volumes, unmapped; a replica
    // pair without one its page-3 mappings and the target's default path.
    void StoreFinishMappings(bool pairIsNew);
    void GoToPage(int code);
    int16_t NextPage(int16_t page, int code);
    int16_t LeavePage(int16_t page);
    int16_t LeaveSystemsPage();
    void EnterPage(int16_t page);
    void SetWizardCaption(int16_t page);
    void FinishWizard();
    std::span<QGroupBox* const> Pages() const override { return fraStep; }
    bool Form_QueryUnload() override;
    void Form_Unload() override;
    void showPage(int16_t page, bool shown);

    bool loaded_ = false;
    bool closing_ = false;
};
