/*
 * Prints whichever result control is showing, testing KR first, then lvwInfo, and falling back to
 * txtInfo when neither is placed.
 */
#include <QPlainTextEdit>
#include <QTreeWidget>

#include "ax/axlvw.h"
#include "console/frmtree.h"
#include "console/printcontrols.h"

void frmTree::FormPrint() {
    constexpr int16_t kLandscape = 2;
    PrintControls::PrepPrinter(kLandscape);
    if (TopOf(KR) > 0) PrintControls::PrintAxList(*KR);
    else if (TopOf(lvwInfo) > 0) PrintControls::PrintListView(*lvwInfo);
    else PrintControls::PrintTextBox(*txtInfo);
}
