// Small helpers of the workbench's windows.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

namespace wb {

// Names a control by its designed identifier, so tests and dumps find it.
template <class T>
T* named(T* widget, int id) {
    widget->setObjectName(QString::number(id));
    return widget;
}

// A dialog's caption and its designed template number.
inline void SetTemplate(QDialog* dialog, int id, const QString& title) {
    dialog->setWindowTitle(title);
    dialog->setProperty("templateId", id);
    dialog->setObjectName(QString::number(id));
}

// A server's name as the windows show it; empty for none.
template <class Server>
QString ServerName(const Server* server) {
    return server ? QString::fromStdU16String(server->m_DisplayName) : QString();
}

// A time in local time by a strftime format.
inline QString FormatLocal(std::time_t t, const char* format) {
    struct tm parts {};
    localtime_r(&t, &parts);
    char buffer[128];
    const size_t n = strftime(buffer, sizeof buffer, format, &parts);
    return QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n));
}

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace wb


namespace wb {

// The class library's texts for a number typed out of bounds, shown when
// a dialog's controls are read back.
inline QString RangeMessage(uint64_t lo, uint64_t hi) {
    return QStringLiteral("Please enter an integer between %1 and %2.").arg(lo).arg(hi);
}
inline QString UnsignedMessage() { return QStringLiteral("Please enter a positive integer."); }

// An unsigned decimal number filling the whole text (blanks around it
// allowed); nothing when the text holds anything else. Saturates far
// beyond 32 bits so a long run of digits stays out of any range.
inline std::optional<uint64_t> ReadUnsigned(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    uint64_t n = 0;
    for (QChar c : t) {
        if (c < u'0' || c > u'9') return std::nullopt;
        n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c.unicode() - u'0'), uint64_t{1} << 40);
    }
    return n;
}

}  // namespace wb
