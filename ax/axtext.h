// The control library's string table: the texts that the controls and
// objects show, by their number.
#pragma once

#include <QString>
#include <QStringList>

namespace ax {
// The text of `id`; empty for a number the table has not.
QString axString(int id);
// The text of `id` with its printf fields ("%u", "%s") filled in order.
QString axFormat(int id, const QStringList& values);
} // namespace ax
