// frmHelper: the console's hidden controller form. It owns the root
// control KRSys, the hidden work lists, the debug log lvwTrace and the
// labels that lend their fonts to the other forms; every menu, toolbar and
// context-menu choice reaches it as a verb.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class CAxLvw;
class QAction;
class QMenu;
class QTreeWidgetItem;
class CAxSys;
class QLabel;
class QListWidget;
class QTreeWidget;

class frmHelper : public QWidget {
    Q_OBJECT
public:
    // The one instance, made by the first use (the first log line).
    static frmHelper& Get();
    // Null before the first use and after Unload.
    static frmHelper* Existing();
    static void Unload();

    // The verb dispatcher's entry: applies a verb to the active view.
    void Tool(const QString& verb);
    // Records the main window's active child window; false when none.
    bool SetActiveForm();
    // The double click's verb for the active node.
    void SelectDefaultItem();
    // Context menus of a tree node or a result list: prepared and popped
    // up, or only prepared (the main window's items follow either way).
    void OpenTreeMenu(QTreeWidgetItem* node);
    void PrepTreeMenu(QTreeWidgetItem* node);
    void OpenListMenu(CAxLvw* list);
    void PrepListMenu(CAxLvw* list);
    void HandlePolicyMenu(CAxLvw* list, bool popUp);
    // The preparations of the eight menus.
    void PrepSysMenu();
    void PrepAlertMenu(int16_t selectedCount);
    void PrepLogMenu(bool anySelected);
    void PrepJobMenu(bool anySelected, QObject* job);
    void PrepPolicyMenu(bool anySelected, QObject* policy);
    void PrepPPMenu();
    void PrepReportMenu();
    void PrepTapeMenu(bool anySelected, bool list);
    // The tape menu's states for a selection already fetched: a tape in
    // the tapes view, a tape set otherwise.
    void SetTapeMenu(bool anySelected, bool list, bool tapesView, const QObject* selected);
    // The menus popped up at the pointer with their default items.
    void PopSysMenu();
    void PopAlertMenu();
    void PopLogMenu();
    void PopJobMenu();
    void PopPolicyMenu(bool anySelected);
    void PopPPMenu();
    void PopReportMenu();
    void PopTapeMenu(bool anySelected);
    // A context-menu item by its designed name (null when unknown).
    QAction* MenuItem(const QString& name) const;

    // The verb of the last Tool call; emptied when a menu is prepared.
    QString LastVerb;
    // The active child window and its result list as last recorded. They
    // read as null once that window is gone.
    QPointer<QWidget> ActiveView;
    QPointer<CAxLvw> ActiveList;
    // The eight popup menus.
    QMenu* mnuSysContext = nullptr;
    QMenu* mnuAlertContext = nullptr;
    QMenu* mnuLogContext = nullptr;
    QMenu* mnuJobContext = nullptr;
    QMenu* mnuPolicyContext = nullptr;
    QMenu* mnuPPair = nullptr;
    QMenu* mnuReport = nullptr;
    QMenu* mnuTapeContext = nullptr;
    // The root control's events.
    void KRSys_BeforeRPC();
    void KRSys_AfterRPC();
    void KRSys_Changed(QObject* server);
    void KRSys_PPairChanged(QObject* pair);
    void KRSys_AuthRequired(QObject* server);
    void KRSys_RPCError(const QString& message);
    // The main window's toolbar and action items back to rest, and its
    // Tape menu shown.
    void HideTools();
    void ShowTapeMenu();

    // The index in KRPP (whose context is the target) of the first pair
    // whose source has exactly that host name, or -1.
    int16_t FindPP(const QString& hostName);
    // Waits, at most WaitLimitMs of elapsed time, until KRPP lists a pair
    // of the target from that source host (with `lookup`); the index, or
    // -1 when the pair did not appear.
    int16_t WaitForPP(QObject* target, const QString& hostName, bool lookup);
    // Removing a pair: from the console's view of its source (asked
    // first), or as the source or the target of the current server.
    void DeletePlatformPair(QObject* pair);
    void DeletePairAsSource(QObject* pair);
    void DeletePairAsTarget(QObject* pair);

    // The policy actions on the active list's selection.
    void NewScriptPolicy();
    void DeleteSelectedPolicy();
    void ToggleSelectedPolicy();
    void RenameSelectedPolicy();
    void RunSelectedPolicy();
    void ShowPolicyProperties(const std::shared_ptr<QObject>& policy);
    // The tape verbs on the selected tape or tape set, and the two tape
    // dialogs.
    void TapesAction(const QString& verb);
    void OpenTapePolicy();
    void OpenTapeProperties();
    // Where the actions take the active list's selected item (a new
    // object, the caller's) and its usage from; tests hand in their own.
    std::function<QObject*()> SelectedItemSource;
    std::function<short()> UsageSource;

    // The server and configuration dialogs.
    void RediscoverServers(bool showList);
    void OpenCatalogManager();
    void OpenServerProperties();
    void ImportConfiguration();
    void ExportConfiguration();
    // The printer dialog (print mode) or the page set-up; true when
    // confirmed. PrintView prints the active view once per copy.
    bool ChoosePrinter(bool showPrintDialog);
    void PrintView();
    int16_t PrintCopies = 1;

    // Checks of a folder typed for a server; each problem is told in a
    // message box and answers false.
    bool Validate_Report_Dir(QObject* server, const QString& path);
    bool Validate_Dir(QObject* server, const QString& path, bool requireNTFS);
    int64_t WaitLimitMs = 30000;

    // Set while an import runs: pair changes are not reported meanwhile.
    bool Importing = false;
    // A pair wait's key: "pp;" and the target it waits for.
    QString WaitKey;

    CAxSys* KRSys = nullptr;
    CAxLvw* KRTS = nullptr;
    CAxLvw* KRPO = nullptr;
    CAxLvw* KRPP = nullptr;
    CAxLvw* KRPath = nullptr;
    QListWidget* lvwTrace = nullptr;
    QTreeWidget* lvwMappings = nullptr;
    QLabel* lblCourierNew = nullptr;
    QLabel* lblWingDings = nullptr;
    QLabel* lblTahoma = nullptr;
    QLabel* lblLucidaSansUnicode = nullptr;

private:
    frmHelper();
    void BuildMenus();
    void PrepTapeMenuOf(bool anySelected, bool list, CAxLvw* from);
    void Pop(QMenu* menu, QAction* defaultItem);
    bool EnsureConnected(QObject* server);
    bool NodeVerb(const QString& verb, const QString& image, bool& reactivate);
    bool InlineConnect();
    void RunWizard(const QString& form, const QString& shown, const QString& refreshed);
    void RefreshView();
    void RepopulateTrees();
    void GoUpOneLevel();
    QObject* SelectedObject();
    short ActiveUsage();
    bool TapeVerb(const QString& verb);
    void CopyView();
    // The job, alert and report actions.
    void OpenJobDetails();
    void OpenJobLog();
    void OpenAlertJobLog();
    void CancelSelectedJob();
    void CommitSelectedJob();
    void DeleteSelectedAlerts();
    void ExplainAlert();
    void OpenAlertProperties();
    void OpenAlertRouting();
    void OpenReportSettings();
};
