// The console's own small pictures: the toolbar's images by their image
// keys, the window icon ("server"), the indicator ("bolt") and the
// tree's node kinds.
#pragma once

#include <QIcon>
#include <QString>

QIcon ShellImage(const QString& key);
// The server tree's and server list's small images by their keys.
QIcon TreeImage(const QString& key);
