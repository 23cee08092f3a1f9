// Drawing helpers the self-drawn controls share: device-context style
// rectangles (right and bottom exclusive), the automation colour values,
// the system colours they draw their 3-D lines with, and the inverted and
// dotted marks of a selected cell and of the keyboard focus.
#pragma once

#include <QColor>
#include <QPainter>

namespace ax {

// A rectangle the way the drawing algorithms count: right and bottom lie
// just outside it.
struct AxRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    void offset(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
    QRect toQRect() const { return QRect(left, top, width(), height()); }
};

// OLE_COLOR values: 0x00BBGGRR, or 0x800000nn for system colour nn.
QColor axColour(unsigned int oleColour);
unsigned int axOleColour(const QColor& colour);

// System colours by their index (5 window, 8 window text, 15 button face,
// 16 button shadow, 18 button text, 20 button highlight, ...).
QColor axSystemColour(int index);

void axFill(QPainter& p, const AxRect& r, const QColor& colour);
// Inverts every pixel of the rectangle.
void axInvert(QPainter& p, const AxRect& r);
// The dotted focus rectangle, drawn inverting what lies under it.
void axFocusRect(QPainter& p, const AxRect& r);

} // namespace ax
