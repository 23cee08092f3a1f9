// PolicyEditor: what the policy windows share. Its procedures take the
// host window and reach the host's controls by their names (a member of
// a control array by its name and index, "cmdNav(2)"), so that every host
// behaves alike; a control the host lacks is an error the caller sees.
// Also the console-wide job settings the protection wizard collects.
#pragma once

#include <QString>
#include <QLineEdit>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <optional>

#include <cstdint>
#include <stdexcept>

namespace PolicyEditor {

// The job settings of the policy the wizard builds.
struct CWizardOptions {
    int16_t JobType = 0;
    int32_t Interval = 0;  // minutes
    int32_t Flags = 0;
    int32_t NetCapacity = 0;  // kbps
    int32_t NetPercent = 0;
    int32_t HoursBetweenCommit = 0;
    bool Disabled = false;
    int16_t DestStore = 0;
};
inline CWizardOptions WizardOptions;
// A schedule grid's interval count (-1: every hour of the week), the
// change-detection choice last accepted and the guard that keeps option
// clicks made from code from asking the user.
inline int16_t SchedIntervals = 0;
inline int16_t LastDetection = 0;
inline bool DetectionGuard = false;

// "NAME(INDEX)": the object name of a control array's member.
QString ArrayName(const QString& name, int index);

// The host's control of that name and kind; throws when there is none.
template <class T = QWidget>
T* Control(QWidget* host, const QString& name) {
    T* found = nullptr;
    if (host) {
        if (host->objectName() == name) found = qobject_cast<T*>(host);
        if (!found) found = host->findChild<T*>(name);
    }
    if (!found)
        throw std::runtime_error(("Control " + name + " not found on " + (host ? host->objectName() : QStringLiteral("(none)")))
                                     .toStdString());
    return found;
}
template <class T = QWidget>
T* Control(QWidget* host, const QString& name, int index) {
    return Control<T>(host, ArrayName(name, index));
}

// The file lister: a folder tree (KRTree) beside a file list (KRFiles)
// on the lister form, the rules list (KRRules) on the rules form (none:
// clicks only browse). Setting KRFiles' Path lists a folder and pumps
// the window thread's messages meanwhile; a click that must not run in
// the middle of a listing stops it and is replayed once it has returned.
// Listing: 0 idle, 1 listing, 2 stop requested with an action pending,
// -1 a stopped listing returned and its action was replayed.
inline int16_t ListingState = 0;
// Only feeds the log.
inline int32_t QueryCount = 0;
// Binds the lister to a server and, when given, a policy (whose rules
// the rules form's KRRules then edits). The server stays the caller's.
void InitLister(QObject* server, QObject* policy, QWidget* listerForm, QWidget* rulesForm);
// Whether the action ("Tree_Click", "Button_Click", "Form_Unload") may
// run now; false while a listing runs, the first such action recorded
// for replay (target: the rules form or the clicked button).
bool StopListing(const QString& action, QWidget* form, QObject* target);
void SetListerPath(QWidget* form, const QString& path);
void Tree_Click(QWidget* listerForm, QWidget* rulesForm);
void Tree_Expanding(QWidget* form, bool expand);
void Tree_Expanded(QWidget* form, bool expand);
void Files_QueryContinue(QWidget* form, short* cancel);
bool Files_ItemChanged(QWidget* listerForm, QWidget* rulesForm, int index);
void IncludeFiles(QWidget* form);
void ExcludeFiles(QWidget* form);
void Files_Click(QWidget* form);
void Files_ContextMenu(QWidget* form);
void Files_DblClick(QWidget* form);
void Files_MouseDown(QWidget* form, short button, short shift, int x, int y);
void Files_MouseUp(QWidget* form, short button, short shift, int x, int y);
void StoreRules(QWidget* listerForm, QWidget* rulesForm, bool rebind);
// The console's list context menu for a list (RegisterForms hooks the
// console's own; tests hook theirs).
inline std::function<void(QWidget* list)> PrepListMenuHook;

// The rule editor: works on any form carrying KRRules, txtFile,
// optInclude, optExclude, chkSubs and cmdAdd ... cmdDown.
bool ValidateRulePath(QLineEdit* box);
void EnableRuleButtons(QWidget* form);
bool RuleAdd(QWidget* form);
bool RuleChange(QWidget* form);
void RuleRemove(QWidget* form);
void RuleClear(QWidget* form);
void RuleUp(QWidget* form);
void RuleDown(QWidget* form);
void RuleSelected(QWidget* form);
void RuleTextChanged(QWidget* form);
bool RuleKeyUp(QWidget* form, int keyCode);

// The splitter between the tree pane (picTree) and the file pane
// (picFiles): imgSplitter's left is the split, picSplitter the bar shown
// while it is dragged. Positions and widths are twips; the setting holds
// pixels.
void LoadSplitter(QWidget* form, const QString& setting);
void SaveSplitter(QWidget* form, const QString& setting);
void LayoutSplitter(QWidget* form, int32_t width);
void SplitterDown(QWidget* form, int32_t x, int32_t y);
void SplitterMove(QWidget* form, int32_t width, int32_t x, int32_t y);
void SplitterUp(QWidget* form, int32_t x, int32_t y);

// ---- Schedule grid, run options, change detection, link speeds ----
// The host carries KRSched (a CAxSch at Style 0) and lblIntervals; the
// run-option procedures need optRun(0..2) (Continuous, Once, Cyclic),
// txtReschedule and cboReschedule (minutes, hours, days); the detection
// procedures chkGrouped, optAutomatic, optWriteOrder and optManual.
// A policy's schedule text: seven blocks of 48 half-hour marks.
inline constexpr int kScheduleLength = 336;
void ClearSchedule(QWidget* form);
void FillSchedule(QWidget* form);
void ShowIntervals(QWidget* form);
QString IntervalsText(int n);
bool CheckRunOption(QWidget* form, int index);
int LoadRunOption(QWidget* form, int16_t jobType, int32_t interval, int16_t intervals);
// Nothing when the period box holds no number above 0 or its minutes
// do not fit 32 bits (the caller refuses to store).
std::optional<int32_t> RunInterval(QWidget* form);
int16_t RunJobType(QWidget* form, int16_t jobType);
// The grid's hours as a policy's schedule text (each hour's mark in both
// of its half hours), and a schedule text shown on the grid by the
// first half hour of each hour. A text that is not 336 marks of "0" and
// "1" is refused (false) and the grid left alone.
QString ScheduleFromGrid(QWidget* form);
bool GridFromSchedule(QWidget* form, const QString& schedule);
// Detection: LastDetection holds the accepted button as 0 optAutomatic,
// 1 optWriteOrder, 2 optManual.
void LoadDetection(QWidget* form, QObject* jobParams);
bool ConfirmDetection(QWidget* form, bool warnWriteOrder);
void DefaultDetection(QWidget* form, const CWizardOptions& options);
void StoreDetection(QWidget* form, QObject* jobParams, bool grouped);
// A capacity above the fastest entry selects the fastest entry.
int16_t SpeedToIndex(int32_t kbps);
int32_t IndexToSpeed(int index);
// Fills a link list with the table's names, capacity as item data.
void FillLinkList(QWidget* combo);
// Registers the schedule options, job options and advanced database
// option dialogs in the console's forms registry.
void RegisterOptionForms();

// Drive mappings. A mappings list (lvwMappings) is a two-column list
// view: the source as shown ("C: (NTFS)", "F: (offline)", "Registry"),
// then its destination, empty when unmapped. A mapping text is
// "C:\>DEST|Registry>DEST|", one entry per mapped row in row order; a
// volume list is 26 characters A..Z, "0" none, "1" FAT, "2" NTFS. The
// servers, pairs and rule sets are the automation objects, late bound.
// Messages go to `parent` (the active window when none).
void FillMappings(const QString& targetVolumes, const QString& sourceVolumes, const QString& defaultPath,
                  const QString& mappings, QTreeWidget* list);
void FillDefaultMappings(const QString& base, QObject* target, QObject* source, QTreeWidget* list);
void FillPairVolumes(QObject* pair, QTreeWidget* list);
// A pair not up shows its stored entries as stored, appended to the list.
void LoadPairMappings(QTreeWidget* list, QObject* pair);
QString MappingsText(const QTreeWidget* list);
QString RegistryMapping(const QTreeWidget* list);
bool StoreMappings(QWidget* form, QObject* pair);
// True when conflicts were found and shown.
bool CheckPairMappings(QObject* pair, const QTreeWidget* list, QWidget* parent = nullptr);
bool CheckNewPairMappings(QObject* source, QObject* target, const QTreeWidget* list, QWidget* parent = nullptr);
bool ShowConflicts(const QString& conflicts, QWidget* parent = nullptr);
// One line per conflict, from either answer form ("L>dest|system;" or
// "L;dest;system;").
QStringList ParseConflicts(const QString& conflicts);
// True when every rule falls on a mapped volume; otherwise the offenders
// are shown. Mode 1 adds the wizard's advice, 2 the properties dialog's.
bool CheckRulesForPair(QObject* rules, QObject* pair, int mode, QWidget* parent = nullptr);
bool CheckRulesForList(QObject* rules, const QTreeWidget* list, int mode, QWidget* parent = nullptr);
void ShowMissingMappings(QObject* rules, const QString& missing, int mode, QWidget* parent = nullptr);
// Editing one row on a form carrying lvwMappings, txtMap, lblMap,
// cmdMapBrowse (a Tag keeps it as the host set it) and cmdMapDelete.
void MappingsClick(const QString& targetName, const QString& sourceName, QWidget* form);
void ShowMapping(const QString& targetName, const QString& sourceName, QWidget* form);
void BrowseMapping(QWidget* form);
void StoreMapping(QWidget* form);
bool DeleteMapping(QWidget* form, const QString& targetName, const QString& sourceName);

// The priority list: lvwPolicies (top row highest), cmdPolicyUp and
// cmdPolicyDown. A count below 0 asks the policy (GroupSize) and is
// answered through `count`. Moves reorder only the policy object's group;
// the caller stores it with RePrioritize.
void FillPriorityList(QWidget* form, QObject* policy, bool makeHighest, int& count);
void EnablePriorityButtons(QWidget* form);
void PolicyUp(QWidget* form, QObject* policy);
void PolicyDown(QWidget* form, QObject* policy);
void RenamePriorityEntry(QWidget* form, const QString& oldName, const QString& newName);

// Registers the policy windows in the console's forms registry.
void RegisterForms();

}  // namespace PolicyEditor
