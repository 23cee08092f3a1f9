// objbench: the object workbench.
//   objbench [--batch] [--screenshot FILE] [--dump-widgets]
//   objbench --help | --version
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "terminal/stopsignals.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbframe.h"
#include "workbench/wbqtapp.h"
#include "workbench/wbreview.h"

int main(int argc, char** argv) {
    // Usage and version need no display: answered before Qt starts.
    QStringList given;
    for (int i = 1; i < argc; ++i) given << QString::fromLocal8Bit(argv[i]);
    const CWorkbenchOptions early = TakeWorkbenchOptions(given);
    if (early.help || early.version) {
        std::fputs((early.help ? WorkbenchUsageText() : WorkbenchVersionText() + u'\n').toLocal8Bit().constData(),
                   stdout);
        return 0;
    }

    CWbApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("objbench"));
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    CWorkbenchOptions options = TakeWorkbenchOptions(arguments);
    CBatchSeam batch;
    if (options.batch) SetUiSeam(&batch);

    int code = 0;
    {
        CWorkbenchApp app(std::move(options));
        if (!app.InitInstance()) {
            SetUiSeam(nullptr);
            return app.exitCode();
        }
        // SIGTERM and SIGINT close the main window as a person would, so
        // that its placement is kept.
        CStopSignals stop([&app] {
            if (app.mainFrame() && app.mainFrame()->close()) QApplication::quit();
        });
        QObject::connect(&qt, &QApplication::lastWindowClosed, &qt, &QApplication::quit);
        if (!app.options().screenshot.isEmpty() || app.options().dumpWidgets)
            QTimer::singleShot(0, &app, [&app, &code] {
                code = ReviewRun(app);
                app.mainFrame()->close();
                QApplication::quit();
            });
        const int loop = QApplication::exec();
        if (code == 0) code = loop;
        app.ExitInstance();
    }
    SetUiSeam(nullptr);
    return code;
}
