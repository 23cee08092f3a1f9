// The workbench's toolkit application object. Every command reports the
// library's failures itself; a failure that a handler lets through ends
// here, where the person sees a failure text of our own (the failure's own
// text goes to the debug output only) and the program carries on, so that
// nothing is thrown into the toolkit.
#pragma once

#include <QApplication>

class CWbApplication : public QApplication {
    Q_OBJECT
public:
    CWbApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // What the person is shown for a failure no handler caught.
    static QString UncaughtFailureText();
};
