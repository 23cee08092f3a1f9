/*
 * Drives an unattended run that ends in a picture of the main window. A timer looks at the
 * application ten times a second and moves from waiting for a connection, to opening a screen
 * window if there is none, to waiting for drawn output. Each path ends in Shoot or Fail, which set
 * the exit code and stop the timer.
 */
#include "terminal/screenshot.h"

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPixmap>

#include <cstdio>

#include "terminal/mainframe.h"
#include "terminal/piciwnd.h"
#include "terminal/pwdoc.h"
#include "terminal/termapp.h"

CScreenshot::CScreenshot(CTerminalApp* app, QString file) : app_(app), file_(std::move(file)) {
    since_.start();
    connect(&tick_, &QTimer::timeout, this, &CScreenshot::Tick);
    tick_.start(100);
}

void CScreenshot::Fail(const QString& reason) {
    // The first outcome stands; a later failure changes neither the message nor the exit code.
    if (done_) return;
    done_ = true;
    tick_.stop();
    std::fprintf(stderr, "srvterm: %s\n", reason.toLocal8Bit().constData());
    std::fflush(stderr);
    QApplication::exit(1);
}

void CScreenshot::Tick() {
    if (done_) return;
    const auto& live = app_->connections();
    // Tells a connection that was lost from one not made yet: the first fails at once, the second
    // may wait until the limit.
    if (!live.empty()) everLive_ = true;
    if (everLive_ && live.empty()) return Fail(QStringLiteral("the connection ended"));
    const bool late = since_.elapsed() >= kLimitMs;
    if (live.empty()) {
        if (late) Fail(QStringLiteral("no connection"));
        return;
    }
    CPiciSocket* connection = live.front();
    const auto windows = app_->mainFrame()->mdiArea()->subWindowList();
    const bool quiet = connection->MillisecondsSinceReceive() >= kQuietMs;
    if (windows.isEmpty()) {
        // The screen list has arrived once the service has been quiet.
        if (!opened_ && !connection->GetScreens().empty() && connection->MillisecondsSinceReceive() >= 300) {
            // Tried once only. If no window comes of it, later ticks wait for one until the limit.
            opened_ = true;
            const auto& screens = connection->GetScreens();
            auto it = std::find_if(screens.begin(), screens.end(),
                                   [](const auto& s) { return s->name == QStringLiteral("Default Output"); });
            const CScreenRecord& screen = it != screens.end() ? **it : *screens.front();
            app_->OpenScreenWindow({connection->GetDisplayName(), screen.name, screen.number});
            return;
        }
        if (late) Fail(QStringLiteral("the service showed no screen"));
        return;
    }
    bool drawn = false;
    for (QMdiSubWindow* w : windows)
        if (auto* frame = qobject_cast<CPWFrame*>(w); frame && frame->view()->control())
            drawn = drawn || frame->view()->control()->recordsApplied() > 0;
    // Output that never pauses is still taken at 20 seconds, provided at least one record was
    // drawn.
    if ((drawn && quiet) || (drawn && late)) return Shoot();
    if (late) Fail(QStringLiteral("the screen window showed nothing"));
}

void CScreenshot::Shoot() {
    // Set before processEvents below, which may run code that calls Fail.
    done_ = true;
    tick_.stop();
    CMainFrame* frame = app_->mainFrame();
    frame->UpdateUi();
    QApplication::processEvents();
    if (!frame->grab().save(file_, "PNG")) {
        std::fprintf(stderr, "srvterm: can't write '%s'\n", file_.toLocal8Bit().constData());
        QApplication::exit(1);
        return;
    }
    for (const QString& text : frame->PaneTexts()) std::printf("%s\n", text.toLocal8Bit().constData());
    for (QMdiSubWindow* w : frame->mdiArea()->subWindowList())
        std::printf("%s\n", w->windowTitle().toLocal8Bit().constData());
    std::fflush(stdout);
    QApplication::exit(0);
}
