// What the workbench shows for review without a person: the main window
// as a PNG (--screenshot) and its texts (--dump-widgets): the title, the
// menus with their items' states, the status panes, and each child
// window ("child \"TITLE\"") with its controls: "ctl ID KIND \"TEXT\""
// with " disabled" and " checked" as they hold, and after a list or
// combo box its entries, "item ID \"TEXT\"" with " selected". Only
// controls with a control id are listed.
#pragma once

#include <QStringList>

class CWorkbenchApp;
class CMainFrame;
class QDialog;
class QWidget;

// The "ctl" and "item" lines of the controls inside `root`.
QStringList DumpControls(const QWidget& root);
// "dialog \"CAPTION\" ID" (the template id) and its controls' lines.
QStringList DumpDialog(const QDialog& dialog);

// The lines --dump-widgets prints.
QStringList DumpWidgets(const CMainFrame& frame);
// Runs the review the options ask for; 0, or 1 when the picture could
// not be written.
int ReviewRun(CWorkbenchApp& app);
