// --screenshot FILE: after the auto-connect, shows "Default Output" (as
// Show Windows would, when no window opened by itself), waits until the
// replay is drawn and the output has been quiet for a second (20 seconds at
// most), writes the main window as a PNG, prints the status panes and the
// screen windows' titles one a line and ends the program with 0; with 1
// and the reason on standard error when the connection failed, ended or
// showed nothing.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class CTerminalApp;

class CScreenshot : public QObject {
    Q_OBJECT
public:
    static constexpr int kQuietMs = 1000;
    static constexpr int kLimitMs = 20000;

    CScreenshot(CTerminalApp* app, QString file);
    // The connection could not be made or logged on.
    void Fail(const QString& reason);

private:
    void Tick();
    void Shoot();

    CTerminalApp* app_;
    QString file_;
    QTimer tick_;
    QElapsedTimer since_;
    bool everLive_ = false;
    bool opened_ = false;
    bool done_ = false;
};
