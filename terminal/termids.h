// Command, control and string identifiers of the terminal, and the texts
// that more than one file shows.
#pragma once

namespace term {

// Commands (each menu and tool-bar action carries its number).
enum Command : int {
    ID_AUTHERROR = 8888,
    ID_AUTOCONNECT_FIRST = 8889,
    ID_AUTOCONNECT_RETRY = 8890,
    ID_CONNECT = 32772,
    ID_DISCONNECT = 32773,
    ID_SHOW_WINDOWS = 32774,
    ID_CLOCK_PANE = 32775,
    ID_CONNECTIONS_PANE = 32776,
    ID_SCREENS_PANE = 32777,
    ID_CLOSE_ALL = 32778,
    ID_TRACE_START = 32779,
    ID_TRACE_STOP = 32780,
    ID_PREFERENCES = 32781,
    ID_LOG_NEW_SCREENS = 32782,
    ID_MINIMIZE_ALL = 32784,
    ID_RESTORE_ALL = 32786,
    ID_EDIT_PASTE = 57637,
    ID_EDIT_COPY = 57634,
    ID_EDIT_CUT = 57635,
    ID_EDIT_UNDO = 57643,
    ID_WINDOW_ARRANGE = 57649,
    ID_WINDOW_CASCADE = 57650,
    ID_WINDOW_TILE = 57651,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_VIEW_STATUS_BAR = 59393,
};

// Strings of the string table.
inline constexpr char kAppTitle[] = "RI Devadir Oradiri";   // 128
inline constexpr char kProfileName[] = "srvterm";           // 57344
inline constexpr char kCompany[] = "Korrind Systems";
inline constexpr char kDefaultPort[] = "20480";             // 1002
inline constexpr char kListenerPort[] = "20483";            // 1003

inline constexpr int kControlId = 1006;  // the terminal control in its view

}  // namespace term
