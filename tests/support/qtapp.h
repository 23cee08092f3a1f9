// Test support: the one application a test program's widgets need.
#pragma once

#include <QApplication>
#include <QByteArray>

#include <string>

namespace krtest {

// The process's application of kind `App`, named `name`, made on first use
// on the offscreen platform (unless QT_QPA_PLATFORM names another). An
// application of that kind made before (by another file of the same
// program) is the one returned. It is left to the process's end: Qt's own
// statics go first, and widgets still alive then would outlive it.
template <class App = QApplication>
App& qtApp(const char* name) {
    static App* app = [name] {
        if (auto* made = dynamic_cast<App*>(QCoreApplication::instance()))
            return made;
        if (qgetenv("QT_QPA_PLATFORM").isEmpty())
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt keeps argc and argv for the application's whole life.
        static int argc = 1;
        static std::string program = name;
        static char* argv[] = {program.data(), nullptr};
        return new App(argc, argv);
    }();
    return *app;
}

} // namespace krtest
