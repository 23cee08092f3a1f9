// What the tests of the self-drawn controls share: the application, a
// seam that counts beeps, drawing into an image, and the PNG folder.
#pragma once

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <string>

#include "platform/root/krroot.h"
#include "terminal/uiseam.h"
#include "tests/support/qtapp.h"

namespace axtest {

// A root without a WIN.INI, so the clock format is the default one.
inline QApplication& app() {
    static const std::string root = [] {
        char dir[] = "/tmp/axtest.XXXXXX";
        return std::string(mkdtemp(dir) ? dir : "/tmp");
    }();
    kr::rootSet(root);
    QApplication& a = krtest::qtApp("ax_test");
    a.setFont(QFont("DejaVu Sans", 8));
    return a;
}

struct BeepCounter : CUiSeam {
    int beeps = 0;
    void Beep(int, int) override { ++beeps; }
    BeepCounter() { SetUiSeam(this); }
    ~BeepCounter() override { SetUiSeam(nullptr); }
};

template <class Control>
QImage render(Control& control) {
    QImage image(control.size(), QImage::Format_RGB32);
    QPainter p(&image);
    control.Draw(p, QRect(QPoint(0, 0), control.size()));
    return image;
}

// PNGs go to $AX_PNG_DIR when it is set (for review), else nowhere.
inline bool savePng(const QImage& image, const char* name) {
    const char* dir = std::getenv("AX_PNG_DIR");
    if (!dir)
        return true;
    QDir().mkpath(dir);
    return image.save(QString("%1/%2").arg(dir, name));
}

inline QRgb inverted(QRgb c) { return qRgb(255 - qRed(c), 255 - qGreen(c), 255 - qBlue(c)); }

} // namespace axtest
