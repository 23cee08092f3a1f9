/*
 * Delivers events through the toolkit but stops exceptions at that border: the details are logged,
 * the user sees a fixed text, and the event counts as not handled.
 */
#include "workbench/wbqtapp.h"

#include <exception>
#include <string>

#include "platform/text/krfmt.h"
#include "terminal/uiseam.h"

CWbApplication::CWbApplication(int& argc, char** argv) : QApplication(argc, argv) {}

QString CWbApplication::UncaughtFailureText() {
    return QStringLiteral("The operation failed because of an unexpected error.");
}

bool CWbApplication::notify(QObject* receiver, QEvent* event) {
    std::string what;
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        what = std::string("OBJBENCH: uncaught failure: ") + e.what() + '\n';
    } catch (...) {
        what = "OBJBENCH: uncaught failure\n";
    }
    kr::debugOutput(what);
    // Showing the message can itself throw, so it has its own guard; a second failure is only
    // logged.
    try {
        UiSeam().MessageBox(nullptr, UncaughtFailureText(), QMessageBox::Critical);
    } catch (...) {
        kr::debugOutput("OBJBENCH: the failure could not be shown\n");
    }
    return false;
}
