// qbadmin: the administrator's console.
//   qbadmin [--batch] [--screenshot FILE] [--dump-widgets] [SWITCHES]
#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "console/frmshell.h"
#include "console/holdfast.h"
#include "console/qbapp.h"
#include "terminal/stopsignals.h"
#include "terminal/uiseam.h"

// Starts the console, keeps it running until the event loop ends and returns the exit code. The
// arguments are read first, so a request for help ends before a run is set up. The run is started,
// looped and ended inside its own block, and only then is the batch seam withdrawn.
int main(int argc, char** argv) {
    CQbApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qbadmin"));
    QApplication::setApplicationDisplayName(Holdfast::kAppTitle);
    QStringList arguments = QApplication::arguments();
    // The first argument is the program's own name.
    arguments.removeFirst();
    const CConsoleOptions options = TakeConsoleOptions(arguments);
    if (options.help) {
        std::fputs(ConsoleUsageText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    // Declared outside the block, so it outlives the run that may still call it.
    CBatchSeam batch;
    if (options.batch) SetUiSeam(&batch);
    int code = 0;
    {
        CConsoleRun run;
        if (!run.Main(options.commandLine)) {
            run.End();
            // This return skips the reset at the end, so the pointer to batch is cleared here.
            SetUiSeam(nullptr);
            return run.exitCode();
        }
        // SIGTERM and SIGINT close the main window as a person would.
        CStopSignals stop([] {
            if (frmShell* shell = frmShell::Instance()) shell->close();
        });
        if (!options.screenshot.isEmpty() || options.dumpWidgets)
            // Once the start has settled for a second.
            QTimer::singleShot(1000, &qt, [&] {
                if (!options.screenshot.isEmpty() && !SaveMainWindow(options.screenshot)) {
                    std::fprintf(stderr, "qbadmin: cannot write %s\n", options.screenshot.toLocal8Bit().constData());
                    code = 1;
                }
                if (options.dumpWidgets)
                    for (const QString& line : DumpWidgets()) std::printf("%s\n", line.toUtf8().constData());
                std::fflush(stdout);
                if (frmShell* shell = frmShell::Instance()) shell->close();
            });
        const int loop = QApplication::exec();
        // A failed screenshot keeps its code 1, even when the loop ends with 0.
        if (code == 0) code = loop;
        run.End();
    }
    SetUiSeam(nullptr);
    return code;
}
