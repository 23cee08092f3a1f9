#include "console/servers/proppages.h"

#include <QWidget>

namespace PropPages {

void Place(QWidget* client, QWidget* page, bool shown) {
    page->resize(client->size());
    page->move(shown ? 0 : kOutOfView, 0);
    page->setEnabled(shown);
}

}  // namespace PropPages
