// The console's own small pictures: the toolbar's images by their image
// keys, the window icon ("server") and the indicator ("bolt").
#pragma once

#include <QIcon>
#include <QString>

QIcon ShellImage(const QString& key);
