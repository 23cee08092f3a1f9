// The control library's string table: the texts that the controls and
// objects show, by their number.
#pragma once

#include <QString>

namespace ax {
// The text of `id`; empty for a number the table has not.
QString axString(int id);
} // namespace ax
