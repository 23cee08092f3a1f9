// What the tabbed property dialogs of the server windows share: the tab
// bar that asks before it moves (console/pagetabs.h), and the frames that
// hold the pages, exactly one of them in view and enabled at a time.
#pragma once

#include "console/pagetabs.h"

class QDialog;
class QPushButton;
class QWidget;

namespace PropPages {
// Held out of sight to the left, as the designed forms do.
inline constexpr int kOutOfView = -10000;
// Puts a page frame into its client area (enabled) or out of view
// (disabled), at the client's size.
void Place(QWidget* client, QWidget* page, bool shown);

struct Buttons {
    QPushButton* ok;
    QPushButton* cancel;
    QPushButton* apply;
};
// The dialog's frame: the tab strip over the client area, then OK (the
// default), Cancel and Apply (off until a change) at the bottom right.
Buttons Frame(QDialog* dialog, QWidget* tabs, QWidget* client);
}  // namespace PropPages
