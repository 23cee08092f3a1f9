// What the workbench shows for review without a person: the main window
// as a PNG (--screenshot) and its texts (--dump-widgets): the title, the
// menus with their items' states, the status panes, and each child
// window's title with its list rows.
#pragma once

#include <QStringList>

class CWorkbenchApp;
class CMainFrame;

// The lines --dump-widgets prints.
QStringList DumpWidgets(const CMainFrame& frame);
// Runs the review the options ask for; 0, or 1 when the picture could
// not be written.
int ReviewRun(CWorkbenchApp& app);
