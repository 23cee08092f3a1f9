// Holdfast: the console's shared module. The start-up globals and tables,
// the debug log with the fatal-error trace, the busy state, the named
// window settings and the small routines every console form shares.
// Everything here runs on the one window thread.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QEvent;
class QLineEdit;
class QListWidget;
class QObject;
class QPlainTextEdit;
class QScreen;
class QTreeWidget;
class QWidget;
class CAxLvw;

namespace Holdfast {

inline const QString kAppTitle = QStringLiteral("Quillbank Management Console");

// Start-up values, written once by Main.
inline bool SwitchNoTrap = false;
inline bool SwitchDemo = false;
inline bool SwitchTSList = false;
inline bool SwitchNoSizer = false;
inline bool SwitchFastRestore = false;
inline bool WideFontMode = false;
inline QString SwitchImport = QStringLiteral("False");
inline int16_t TwipsPerPixelX = 15;
inline int16_t TwipsPerPixelY = 15;
inline QFont UnicodeFont;
struct LinkSpeed {
    QString name;
    int32_t kbps = 0;
};
inline std::array<LinkSpeed, 11> LinkSpeedTable{};

// Console-wide values the forms exchange.
inline bool ConsoleBusy = false;
inline bool DialogOK = false;
inline QString DialogText;
inline QObject* ShowServer = nullptr;
// The server the console works on: set by the tree windows' node clicks
// and read by every view and request.
using ServerRef = std::shared_ptr<QObject>;
inline ServerRef CurrentServer;
// The pair and the policy the policy dialogs work on.
inline std::shared_ptr<QObject> CurrentPair;
inline std::shared_ptr<QObject> CurrentPolicy;
// The server the server chooser picked (nothing when none), and the alert
// the alert properties window shows.
inline ServerRef ChosenServer;
inline std::shared_ptr<QObject> CurrentAlert;
// The tape whose properties dialog is shown.
inline std::shared_ptr<QObject> CurrentTape;
// The new script policy dialog's name and its "enable" choice.
inline QString NewPolicyName;
inline bool EnableNewPolicy = false;
// The path browser's start path and answer, and the mapping target it
// browses for (its mode is PauseWaitMode).
inline QString BrowsePath;
inline QString BrowseTarget;
// Set when a remote call failed; cleared by code that wants to notice.
inline bool RPCErrorSeen = false;
// What the root control's events report to the wait window: 0 no answer,
// 1 report done, -1 report failed; the libraries paused.
inline int16_t gGotReport = 0;
inline bool gLibrariesArePaused = false;
// Set while a backup, restore or recovery wizard takes the wizard events.
inline bool WizardEventsOn = false;
// The restore wizard's job parameters and the overwrite option its
// options dialog chose (0 to 4).
inline std::shared_ptr<QObject> RestoreJobParams;
inline int16_t RestoreOverwriteIndex = 0;
// The server whose log-on the log-on dialog shows.
inline QObject* AuthServer = nullptr;

// Lower-cases the command line, sets the switch globals from the texts
// it contains and answers the lower-cased line.
QString ParseSwitches(const QString& commandLine);
// Twips per pixel from the screen's logical DPI, and the link speeds.
void InitTables(const QScreen* screen);
// The faces of the design mapped to the fonts installed here.
void MapFonts();
// Discovers the servers and connects the listed target servers.
void DiscoverServers(bool showWait);

// The debug log (lvwTrace on frmHelper): time-stamped lines, 1000 at most.
void LogWrite(const QString& text, bool endLine);
inline void LogMsg(const QString& text) { LogWrite(text, true); }
inline void LogMsgNoEol(const QString& text) { LogWrite(text, false); }
QStringList LogLines();

// Fatal errors. WriteTrace writes krtrace.log in the current folder and
// says so, or says why it could not; FatalError then asks and ends the
// program. Trapped runs a designed main procedure with the trap armed:
// a failure ends in FatalError, or with "-notrap" on standard error.
void WriteTrace(const QString& reason);
void FatalError(const QString& reason);
void Trapped(const std::function<void()>& procedure);
// How the program ends after a fatal error (tests replace it; the
// default ends the process at once with the code).
void SetProgramEnd(std::function<void(int code)> end);

// The busy state.
void ShowBusy(bool busy);
bool IsBusy();
bool ClaimBusy();
bool SetBusy(QWidget* form, bool claim);
void SetBusyNav(QWidget* wizard, bool claim);
bool BusyCantUnload();

// Connecting servers on demand. ConnectServer connects the server of that
// name in frmHelper's KRTS (false for a name the list does not hold);
// a server that failed once is not tried again by ConnectOnDemand; the
// list and combo choices mark an entry " (not connected)" once.
bool ConnectServer(const QString& name);
bool ConnectOnDemand(QObject* server);
bool ConnectListChoice(QListWidget* list);
bool ConnectComboChoice(QComboBox* box);
// True when the server must not be used now (recovering, or unreachable).
bool IsRecovering(QObject* server, bool quiet);
// The answer to a server's request for credentials: the log-on dialog.
bool CheckConnection(QObject* server);

// Named window settings, through the root control.
int32_t ParsePlacement(const QString& text, int32_t& left, int32_t& top, int32_t& width, int32_t& height);
// The placement of a top-level window or an MDI child's frame.
QString PlacementText(const QWidget& window);
void LoadPlacement(QWidget* form, const QString& entry);
void SavePlacement(QWidget* form, const QString& entry);
void FullRowSelect(QTreeWidget* list);
void FlatHeader(QTreeWidget* list);
// The stored text of the widths `widthOf` answers (stops at the first
// negative one, ten at most), and the widths a stored text sets.
QString ColumnWidthsText(const std::function<int(int column)>& widthOf);
void ApplyColumnWidths(const QString& text, const std::function<void(int column, int width)>& set);
void SaveColumnWidths(CAxLvw& list, const QString& entry);
void LoadColumnWidths(CAxLvw& list, const QString& entry);
void LoadWidthArray(const QString& entry, std::array<int16_t, 11>& widths);
void WidthArrayFromText(const QString& text, std::array<int16_t, 11>& widths);
// The leading number of a text as a numeric conversion reads it.
double LeadingNumber(const QString& text);
// Nearest whole number, halves to the even neighbour.
int64_t RoundEven(double value);

// Shared form routines.
void SetDirty(QWidget* form, bool dirty);
bool IsDirty(const QWidget* form);
bool ValidPercent(QLineEdit* box);
void DigitsOnly(int& key);
// For a number box's event filter: true (swallow the event) for a key
// press that types anything but a digit or a control character, after
// DigitsOnly's beep.
bool RefuseNonDigit(QEvent* event);
int16_t ListIndexOf(const QListWidget* list, const QString& text);
QString ReplaceWord(const QString& text, const QString& value, const QString& word);
void CopyListView(const QTreeWidget* list, bool selectedOnly);
void CopyAxList(const CAxLvw& list, bool selectedOnly);
void CopyTextLines(const QPlainTextEdit* box);
void SelectAllText(QLineEdit* box);
void EnableTextBox(QWidget* form, QLineEdit* box, bool enable);
void CenterInShell(QWidget* form);
void CenterOnScreen(QWidget* form);
void ShowFormHelp(QWidget* form);
void OpenWebPage(QWidget* form);
bool KeepMinSize(QWidget* form, int minWidthTwips, int minHeightTwips);
void SplitToList(QListWidget* list, const QString& text, const QString& separator);
QString JoinList(const QListWidget* list, const QString& separator);
// The same over a one-column list view: one row per non-empty piece.
void SplitToList(QTreeWidget* list, const QString& text, const QString& separator);
QString JoinList(const QTreeWidget* list, const QString& separator);
void SplitToText(QPlainTextEdit* box, const QString& text, const QString& separator);
int16_t MinutesToUnits(int32_t& minutes);
// Nothing when the minutes do not fit 32 bits.
std::optional<int32_t> UnitsToMinutes(int32_t value, int16_t unit);
bool IsRestoreJob(const QObject* params);
// Whether an automation object answers to an interface ("IAxJob" ...).
bool AxIs(const QObject* object, const char* interfaceName);
void ShowDateTime(QLineEdit* box);
// A message box by its designed style (the buttons, 0 OK or 4 Yes and
// No; the icon, 16 stop, 32 question, 48 exclamation, 64 information;
// 256 for the second button as default) with its title (the
// application's when empty). The answer: 1 OK, 2 Cancel, 6 Yes, 7 No.
// Style 5 is Retry and Cancel, answered 4 for Retry.
inline constexpr int kAnswerOK = 1;
inline constexpr int kAnswerRetry = 4;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;
int MsgBox(QWidget* parent, const QString& text, int style, const QString& title = QString());
void ShowTreeNode(const QString& kind);

}  // namespace Holdfast
