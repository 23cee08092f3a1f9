// The workbench's command, template and dialog identifiers, as designed.
#pragma once

namespace wb {

// Commands.
inline constexpr int ID_SETTINGS = 32771;
// Values from 32771 up are the workbench's own commands. Their numeric order carries no meaning,
// so a new command needs a number that is free in both command groups and among the status panes.
inline constexpr int ID_SERVER_LIST = 32772;
inline constexpr int ID_LIB_SETTINGS = 32824;
inline constexpr int ID_RESTORE_WIZARD = 32820;
inline constexpr int ID_TAPE_MANAGER = 32821;
// The 57600 and 59392 ranges, down to ID_WINDOW_ARRANGE, hold the numbers MFC gives its standard
// commands, for example 57600 (0xE100) for a new file. They have to keep those values to go on
// matching the class library.
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int ID_FILE_NEW = 57600;
inline constexpr int ID_FILE_OPEN = 57601;
inline constexpr int ID_FILE_SAVE = 57603;
inline constexpr int ID_APP_ABOUT = 57664;
inline constexpr int ID_VIEW_TOOLBAR = 59392;
inline constexpr int ID_VIEW_STATUS_BAR = 59393;
inline constexpr int ID_WINDOW_CASCADE = 57650;
inline constexpr int ID_WINDOW_TILE = 57651;
inline constexpr int ID_WINDOW_ARRANGE = 57649;
// The server window's commands that its view takes.
inline constexpr int ID_VOLUMES = 32774;
inline constexpr int ID_SERVER_INFO = 32788;
inline constexpr int ID_MEDIA_COMPACTION = 32798;
inline constexpr int ID_HOLDFAST_RECOVERY = 32797;
inline constexpr int ID_CACHE_PARAMETERS = 32813;
inline constexpr int ID_LOOKUP_PP = 32787;
inline constexpr int ID_NEW_SOURCE = 32794;
inline constexpr int ID_DELETE_SOURCE = 32781;
inline constexpr int ID_TARGET_SERVERS = 32804;
inline constexpr int ID_IMPORT = 32796;
inline constexpr int ID_ALERT_CONFIG = 32790;
inline constexpr int ID_JOB_LOGS = 32782;
inline constexpr int ID_ALERTS = 32785;
inline constexpr int ID_CATALOG_DELETE = 32815;
inline constexpr int ID_TAPE_INVENTORY = 32800;
inline constexpr int ID_GET_REPORT = 32816;
inline constexpr int ID_CONFIGURE_REPORT = 32817;
inline constexpr int ID_OPEN_SCAN = 32778;
inline constexpr int ID_FIND_NEXT = 32779;
inline constexpr int ID_CLOSE_SCAN = 32780;
inline constexpr int ID_DIR_TREE = 32776;
inline constexpr int ID_RESTORE = 32795;
inline constexpr int ID_RESTORE_REGISTRY = 32812;
// Status panes (their command-update identifiers).
inline constexpr int ID_PANE_RPC = 32793;
// Panes share the command number space, so 32792 and 32793 are taken for commands as well.
inline constexpr int ID_PANE_CLOCK = 32792;

// Document templates (menu, icon and document string of each).
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDR_SERVER = 129;

// Dialogs.
inline constexpr int IDD_SETTINGS = 130;
// Template numbers are separate from command numbers. The job parameter dialogs define theirs in
// workbench/wbjobparams.cpp, so 136, 154, 157 and 177 are in use too.
inline constexpr int IDD_SERVER_LIST = 131;
inline constexpr int IDD_CREDENTIALS = 160;
inline constexpr int IDD_SOURCE_SERVER = 169;
inline constexpr int IDD_CACHE_FREE = 179;
inline constexpr int IDD_LOOKUP_PP = 152;
inline constexpr int IDD_RULES = 134;
inline constexpr int IDD_QUALIFY = 147;
inline constexpr int IDD_LIB_SETTINGS = 223;
inline constexpr int IDD_ABOUT = 100;
// The class library's choice of a new document's type.
inline constexpr int IDD_NEW_TYPE = 30721;
// 140 and 141 are the workbench's own numbers again, unlike the class library's 30721 before them.
inline constexpr int IDD_OPEN_SCAN = 140;
inline constexpr int IDD_SELECT_SCAN = 141;

}  // namespace wb
