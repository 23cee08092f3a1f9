/*
 * Positions the pages of a tabbed dialog and builds the layout and buttons around them; connecting
 * the buttons is left to the caller.
 */
#include "console/servers/proppages.h"

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>
#include <QWidget>

namespace PropPages {

// The page is moved, not hidden; disabling it keeps its controls out of the Tab key's reach while
// it is parked off screen.
void Place(QWidget* client, QWidget* page, bool shown) {
    page->resize(client->size());
    page->move(shown ? 0 : kOutOfView, 0);
    page->setEnabled(shown);
}

Buttons Frame(QDialog* dialog, QWidget* tabs, QWidget* client) {
    auto button = [dialog](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromLatin1(text), dialog);
        b->setObjectName(QString::fromLatin1(name));
        b->setAutoDefault(false);
        return b;
    };
    const Buttons made{button("cmdOk", "OK"), button("cmdCancel", "Cancel"), button("cmdApply", "Apply")};
    made.ok->setDefault(true);
    made.apply->setEnabled(false);
    auto* column = new QVBoxLayout(dialog);
    column->setSpacing(0);
    column->addWidget(tabs);
    // Stretch 1 gives the client area the height gained when the dialog grows.
    column->addWidget(client, 1);
    column->addSpacing(10);
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QPushButton* b : {made.ok, made.cancel, made.apply}) row->addWidget(b);
    column->addLayout(row);
    return made;
}

}  // namespace PropPages
