// srvterm: the remote console terminal.
//   srvterm [--listen-port N] [--batch] [--screenshot FILE] [/A[UTOCONNECT]:<servername>[:port]]
//   srvterm --help | --version
#include <QApplication>

#include <cstdio>

#include "terminal/mainframe.h"
#include "terminal/stopsignals.h"
#include "terminal/termapp.h"
#include "terminal/uiseam.h"

int main(int argc, char** argv) {
    // Usage and version need no display: answered before Qt starts.
    QStringList given;
    for (int i = 1; i < argc; ++i) given << QString::fromLocal8Bit(argv[i]);
    const CTerminalOptions early = TakeOptions(given);
    if (early.help || early.version) {
        std::fputs((early.help ? UsageText() : VersionText() + u'\n').toLocal8Bit().constData(), stdout);
        return 0;
    }

    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("srvterm"));
    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();
    CTerminalOptions options = TakeOptions(arguments);
    CBatchSeam batch;
    if (options.batch) SetUiSeam(&batch);

    CTerminalApp app(std::move(options));
    if (!app.InitInstance()) return app.exitCode();

    // SIGTERM and SIGINT close the main window as a person would, so that
    // its placement is kept and the connections end in order.
    CStopSignals stop([&app] {
        if (app.mainFrame()) app.mainFrame()->close();
        QApplication::quit();
    });
    const int code = QApplication::exec();
    app.ExitInstance();
    SetUiSeam(nullptr);
    return code;
}
