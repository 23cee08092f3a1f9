// What krhealth shows for review without a person: the lines of
// --dump-widgets for every shown window.
#pragma once

#include <QStringList>

class QWidget;

// `window "TITLE"`, then each control as `ctl NAME KIND "TEXT" [disabled]
// [checked]` and each list entry as `item NAME "TEXT" [selected]`.
QStringList khDumpWindow(const QWidget& window);
// Every shown top-level window, the main window first.
QStringList khDumpShown();
