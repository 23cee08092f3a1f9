/*
 * Converts colours between packed numbers and QColor, and paints filled, inverted and focus-marked
 * rectangles. The inverting and focus painters XOR with white, so repeating the same call on
 * unchanged content restores it. They save the painter's state first and put it back afterwards.
 */
#include "axdraw.h"

#include <QGuiApplication>
#include <QPalette>

namespace ax {

QColor axSystemColour(int index) {
    const QPalette pal = QGuiApplication::palette();
    switch (index) {
    case 5: return pal.color(QPalette::Base);
    case 8: return pal.color(QPalette::Text);
    case 15: return pal.color(QPalette::Button);
    case 16: return pal.color(QPalette::Dark);
    case 18: return pal.color(QPalette::ButtonText);
    case 20: return pal.color(QPalette::Light);
    case 13: return pal.color(QPalette::Highlight);
    case 14: return pal.color(QPalette::HighlightedText);
    default: return pal.color(QPalette::Window);
    }
}

QColor axColour(unsigned int ole) {
    // The top bit marks a palette index in the low byte: 0x8000000F is index 15, the Button
    // colour. Otherwise red is in the low byte, so 0x0000FF is pure red.
    if (ole & 0x80000000u)
        return axSystemColour(int(ole & 0xFF));
    return QColor(int(ole & 0xFF), int((ole >> 8) & 0xFF), int((ole >> 16) & 0xFF));
}

unsigned int axOleColour(const QColor& c) {
    // Alpha is dropped; QColor(1, 2, 3) gives 0x030201.
    return unsigned(c.red()) | (unsigned(c.green()) << 8) | (unsigned(c.blue()) << 16);
}

void axFill(QPainter& p, const AxRect& r, const QColor& colour) {
    if (r.width() > 0 && r.height() > 0)
        p.fillRect(r.toQRect(), colour);
}

void axInvert(QPainter& p, const AxRect& r) {
    if (r.width() <= 0 || r.height() <= 0)
        return;
    p.save();
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    p.fillRect(r.toQRect(), Qt::white);
    p.restore();
}

void axFocusRect(QPainter& p, const AxRect& r) {
    if (r.width() <= 0 || r.height() <= 0)
        return;
    p.save();
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    // Every other pixel of the border, as the platform's focus rectangle.
    for (int x = r.left; x < r.right; x += 2) {
        p.fillRect(x, r.top, 1, 1, Qt::white);
        p.fillRect(x, r.bottom - 1, 1, 1, Qt::white);
    }
    // Starts at top + 2 and stops short of the bottom row, because a second XOR on a corner pixel
    // already drawn would turn it back.
    for (int y = r.top + 2; y < r.bottom - 1; y += 2) {
        p.fillRect(r.left, y, 1, 1, Qt::white);
        p.fillRect(r.right - 1, y, 1, 1, Qt::white);
    }
    p.restore();
}

} // namespace ax
