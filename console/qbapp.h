// The console's start and end: the program's own switches (--batch,
// --screenshot FILE, --dump-widgets), the application object whose
// notify keeps every failure away from the toolkit, and Main with its
// single-instance check. qbadmin and the test driver start alike.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>

#include <memory>

class CSingleInstance;

struct CConsoleOptions {
    bool batch = false;
    bool dumpWidgets = false;
    bool help = false;
    QString screenshot;
    // The rest of the command line, as one text with single blanks.
    QString commandLine;
};

// Takes the program's own switches out of the arguments.
CConsoleOptions TakeConsoleOptions(const QStringList& arguments);
QString ConsoleUsageText();

class CQbApplication : public QApplication {
    Q_OBJECT
public:
    CQbApplication(int& argc, char** argv);
    // Every event handler runs with the fatal-error trap armed.
    bool notify(QObject* receiver, QEvent* event) override;
};

class CConsoleRun {
public:
    CConsoleRun();
    ~CConsoleRun();
    // Main's steps up to the chooser; false when this start is to end at
    // once (another console runs), with the code in exitCode().
    bool Main(const QString& commandLine);
    int exitCode() const { return exitCode_; }
    // Closes what is left and lets the library go.
    void End();

    static constexpr const char* kAnotherRunning = "Another QBADMIN.EXE seems to be running already.";

private:
    bool CheckSingleInstance();

    std::unique_ptr<CSingleInstance> instance_;
    int lock_ = -1;  // held for the console's life
    int exitCode_ = 0;
};

// The review without a person: every window's title, the main window's
// menu items with their state, the toolbar keys, the status text and the
// rows of shown lists.
QStringList DumpWidgets();
// The main window as PNG; false when it could not be written.
bool SaveMainWindow(const QString& file);
