/*
 * Paints 16 by 16 icons in code rather than loading them from picture files. Both public functions
 * clear a pixmap to transparent, paint on it with antialiasing and wrap it in a QIcon. drawKey
 * holds the toolbar shapes, one branch per key, and TreeImage borrows its server shape before
 * adding a lamp. Nothing is cached, so each call paints its icon anew.
 */
#include "console/shellimages.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Works in the pixmap's own 16 by 16 coordinates and leaves its last pen and brush set on the
// painter. A key without a branch draws nothing, so ShellImage then returns a blank icon.
void drawKey(QPainter& p, const QString& key) {
    const QColor ink(40, 38, 96), accent(98, 94, 158), green(60, 150, 110);
    p.setPen(QPen(ink, 1.2));
    if (key == QStringLiteral("server")) {
        p.setBrush(QColor(210, 210, 225));
        p.drawRect(4, 1, 8, 14);
        p.setBrush(green);
        p.drawRect(6, 3, 4, 1);
        p.drawRect(6, 6, 4, 1);
    } else if (key == QStringLiteral("print")) {
        p.setBrush(Qt::white);
        p.drawRect(4, 1, 8, 6);
        p.setBrush(QColor(190, 190, 200));
        p.drawRect(1, 6, 14, 6);
        p.setBrush(Qt::white);
        p.drawRect(4, 10, 8, 5);
    } else if (key == QStringLiteral("help")) {
        p.setBrush(QColor(255, 235, 140));
        p.drawEllipse(1, 1, 14, 14);
        p.setFont(QFont(QStringLiteral("DejaVu Sans"), 7, QFont::Bold));
        p.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, QStringLiteral("?"));
    } else if (key == QStringLiteral("properties")) {
        p.setBrush(Qt::white);
        p.drawRect(2, 1, 11, 14);
        // Three text lines, at y 4, 7 and 10; the next step, 13, is past the limit.
        for (int y = 4; y <= 12; y += 3) p.drawLine(4, y, 11, y);
    } else if (key == QStringLiteral("upone")) {
        p.setBrush(QColor(250, 210, 100));
        p.drawRect(1, 5, 14, 9);
        p.setPen(QPen(ink, 2));
        p.drawLine(8, 12, 8, 3);
        p.drawLine(8, 3, 5, 6);
        p.drawLine(8, 3, 11, 6);
    } else if (key == QStringLiteral("backup") || key == QStringLiteral("restore")) {
        p.setBrush(accent);
        p.drawEllipse(2, 2, 12, 12);
        p.setPen(QPen(Qt::white, 2));
        // One arrow serves both keys: for backup the tip is at y 4 with its barbs down to 7, for
        // restore at y 12 with its barbs up to 9.
        const bool up = key == QStringLiteral("backup");
        p.drawLine(8, 4, 8, 12);
        p.drawLine(8, up ? 4 : 12, 5, up ? 7 : 9);
        p.drawLine(8, up ? 4 : 12, 11, up ? 7 : 9);
    } else if (key == QStringLiteral("library")) {
        p.setBrush(QColor(80, 80, 90));
        p.drawRect(1, 3, 14, 10);
        p.setBrush(Qt::white);
        p.drawEllipse(3, 5, 5, 5);
        p.drawEllipse(8, 5, 5, 5);
    } else if (key == QStringLiteral("bolt")) {
        QPainterPath bolt;
        bolt.moveTo(10, 0);
        bolt.lineTo(3, 9);
        bolt.lineTo(8, 9);
        bolt.lineTo(5, 16);
        bolt.lineTo(13, 6);
        bolt.lineTo(8, 6);
        bolt.closeSubpath();
        p.setBrush(QColor(250, 200, 40));
        p.drawPath(bolt);
    }
}

}  // namespace

QIcon ShellImage(const QString& key) {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    drawKey(p, key);
    p.end();
    return QIcon(picture);
}

QIcon TreeImage(const QString& key) {
    // Servers as the toolbar's server picture with a state lamp; views as a
    // tinted page with the view's initial.
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(40, 38, 96);
    if (key == QStringLiteral("server") || key == QStringLiteral("redserver") || key == QStringLiteral("noserver")) {
        // The pen and the green brush of the server shape stay set, so both are chosen again for
        // the lamp.
        drawKey(p, QStringLiteral("server"));
        const QColor lamp = key == QStringLiteral("server")      ? QColor(60, 170, 90)
                            : key == QStringLiteral("redserver") ? QColor(210, 50, 40)
                                                                 : QColor(160, 160, 160);
        p.setPen(QPen(ink, 1));
        p.setBrush(lamp);
        p.drawEllipse(9, 9, 6, 6);
    } else {
        static const QStringList tinted{"alerts", "messages", "jobs", "policies", "tapes", "report"};
        // An unlisted key gives -1 and a pale blue page. Listed keys step the hue by 55 degrees,
        // from 0 for "alerts" to 275 for "report"; the hue has to stay below 360, so an eighth
        // name (385) would not fit.
        const int n = int(tinted.indexOf(key));
        const QColor tint = QColor::fromHsv(n < 0 ? 240 : n * 55, n < 0 ? 30 : 110, 240);
        p.setPen(QPen(ink, 1.2));
        p.setBrush(tint);
        p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
        p.setFont(QFont(QStringLiteral("DejaVu Sans"), 6, QFont::Bold));
        p.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, key.left(1).toUpper());
    }
    p.end();
    return QIcon(picture);
}
