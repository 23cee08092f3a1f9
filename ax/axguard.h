// Fixed record fields of the client object library as QStrings, and name
// lists as one ";"-separated text.
#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <exception>
#include <string>
#include <vector>
#include <string_view>

#include "axcatch.h"

namespace ax {

// A fixed record field: up to its first zero character or its end.
template <std::size_t N>
QString axField(const char16_t (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n])
        ++n;
    return QString::fromUtf16(field, qsizetype(n));
}

// Copies `text` into a fixed record field, cut to `limit` characters (at
// most N - 1) and zero-filled after it.
template <std::size_t N>
void axFieldSet(char16_t (&field)[N], const QString& text, std::size_t limit = N - 1) {
    static_assert(N > 0);
    if (limit > N - 1)
        limit = N - 1;
    const std::u16string u = text.toStdU16String();
    std::size_t i = 0;
    for (; i < u.size() && i < limit; ++i)
        field[i] = u[i];
    // Never keep half of a surrogate pair.
    if (i > 0 && i < u.size() && QChar::isHighSurrogate(field[i - 1]))
        --i;
    for (; i < N; ++i)
        field[i] = 0;
}

// Names joined with ";" between two of them.
inline QString axJoinNames(const std::vector<std::u16string>& names) {
    QString text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            text += u';';
        text += axQ(names[i]);
    }
    return text;
}

// The pieces of `text` between ";" characters, in order; empty pieces are
// dropped, blanks are kept.
inline std::vector<std::u16string> axSplitNames(const QString& text) {
    std::vector<std::u16string> names;
    for (const QString& piece : text.split(u';', Qt::SkipEmptyParts))
        names.push_back(piece.toStdU16String());
    return names;
}

} // namespace ax
