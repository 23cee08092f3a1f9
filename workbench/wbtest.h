// What the workbench's dialog tests share: the run's pictures kept for
// review, and the fixture of dialogs answered by the scripted seam, at
// UTC in the C.UTF-8 locale.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QString>
#include <QWidget>

#include <cstdlib>

#include "terminal/uiseam.h"
#include "tests/support/qtapp.h"
#include "tests/support/scriptedseam.h"

namespace wbtest {

// Saves `w` as objbench-NAME.png when KR_REVIEW_DIR names a folder.
inline void keepPicture(QWidget& w, const char* name) {
    const char* dir = std::getenv("KR_REVIEW_DIR");
    if (!dir) return;
    w.show();
    QApplication::processEvents();
    w.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/objbench-") + QString::fromLatin1(name) +
                      QStringLiteral(".png"),
                  "PNG");
}

class UtcDialogs : public ::testing::Test {
protected:
    // `app`: the test program's application, made on the first set-up.
    explicit UtcDialogs(const char* app) : app_(app) {}
    void SetUp() override {
        // The zone and locale are set before the application is made.
        setenv("TZ", "UTC", 1);
        setenv("LANG", "C.UTF-8", 1);
        tzset();
        krtest::qtApp(app_);
        SetUiSeam(&seam_);
    }
    void TearDown() override { SetUiSeam(nullptr); }

    krtest::ScriptedSeam seam_;

private:
    const char* app_;
};

}  // namespace wbtest
