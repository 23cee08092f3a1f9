// krhealth: the health-check window.
//   krhealth [--batch] [--screenshot FILE] [--dump-widgets] [advanced]
//   krhealth -information|-warnings|-errors|-notape|-eventlogs|-out|-? ...
// The report switches as the first argument run the health report
// without a window and end with its result.
#include <QApplication>
#include <QTimer>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "health/khforms.h"
#include "health/khmain.h"
#include "health/khreview.h"
#include "health/krhlth.h"
#include "platform/text/krtext.h"

namespace {

// Chooses between two ways of running. When the first argument is a report switch, in any letter
// case, main hands the whole command line to report() and creates no QApplication. Otherwise it
// sorts out the window's own options, joins the remaining arguments into the line that
// khAdvancedMode reads, and runs the event loop. With a screenshot or a dump requested, the
// window's ReportShown signal produces the output and closes the window, which ends the loop.
bool reportSwitch(std::string arg) {
    for (char& c : arg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* s : {"-information", "-warnings", "-errors", "-notape", "-eventlogs", "-out", "-?", "/?"})
        if (arg == s) return true;
    return false;
}

int report(int argc, char** argv) {
    std::vector<std::u16string> owned;
    owned.emplace_back(u"krhealth");
    for (int i = 1; i < argc; ++i) owned.push_back(kr::fromOs(argv[i]));
    // The pointers are taken in a second pass because adding to owned can move its strings, which
    // would leave earlier pointers dangling.
    std::vector<const char16_t*> args;
    for (const auto& a : owned) args.push_back(a.c_str());
    const int result = khHealthReport(static_cast<int>(args.size()), args.data());
    std::fflush(stdout);
    // Keeps the low eight bits for the exit status, so a result of -1 ends the process with 255.
    return result & 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && reportSwitch(argv[1])) return report(argc, argv);

    QApplication qt(argc, argv);
    QApplication::setApplicationName(QStringLiteral("krhealth"));
    QApplication::setApplicationDisplayName(QLatin1String(khAppTitle));
    QString screenshot;
    bool batch = false, dump = false;
    QString commandLine;
    const QStringList given = QApplication::arguments();
    for (int i = 1; i < given.size(); ++i) {
        if (given[i] == QLatin1String("--batch")) {
            batch = true;
        } else if (given[i] == QLatin1String("--dump-widgets")) {
            dump = true;
        } else if (given[i] == QLatin1String("--screenshot")) {
            if (i + 1 >= given.size()) {
                std::fprintf(stderr, "krhealth: --screenshot needs a file name\n");
                return 64;
            }
            screenshot = given[++i];
        } else {
            commandLine += given[i] + u' ';
        }
    }
    // Declared before the window so that it outlives it; the seam is reset after the loop, before
    // this object goes away.
    KhBatchSeam batchSeam;
    if (batch) khSeamSet(&batchSeam);
    khProgram().advanced = khAdvancedMode(commandLine);

    int code = 0;
    frmLog window;
    QObject::connect(&qt, &QApplication::lastWindowClosed, &qt, &QApplication::quit);
    if (!screenshot.isEmpty() || dump)
        QObject::connect(&window, &frmLog::ReportShown, &window, [&] {
            // Handles the events still pending first, so that the dump and the picture show the
            // window as laid out.
            QApplication::processEvents();
            if (dump)
                for (const QString& line : khDumpShown()) std::printf("%s\n", line.toUtf8().constData());
            std::fflush(stdout);
            if (!screenshot.isEmpty() && !window.grab().save(screenshot, "PNG")) {
                std::fprintf(stderr, "krhealth: cannot write %s\n", screenshot.toLocal8Bit().constData());
                code = 1;
            }
            window.close();
        });
    window.show();
    const int loop = QApplication::exec();
    khSeamSet(nullptr);
    // A picture that could not be written wins over the loop's own result.
    return code ? code : loop;
}
