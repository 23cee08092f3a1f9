// The terminal application: start-up (single instance, account, settings,
// command line, main window, listener), the program's lists and
// preferences, connections, credentials, the message trace, the screen
// windows' document template, and the end of the program.
#pragma once

#include <QDialog>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "terminal/appprofile.h"
#include "terminal/picisocket.h"

class QFile;
class QDialog;
class CMainFrame;
class CListen;
class CSingleInstance;
class CScreenshot;

// A server of the saved connection list.
struct CConnectionEntry {
    QString server;  // as last typed
    uint32_t port = 0;
};

// Credentials as the terminal sends them.
struct CCredentials {
    QString user;
    QString domain;
    std::array<uint8_t, 32> block{};  // the enciphered password block
    bool saveForServer = false;
    bool saveAsDefault = false;
    ~CCredentials();
};

// Our own options (before the designed command line).
struct CTerminalOptions {
    int listenPort = -1;  // -1: string 1003; 0: any free port
    bool batch = false;
    QString screenshot;  // a PNG file; implies batch
    QString commandLine; // the rest, joined by blanks
    QString error;       // an option that could not be read
    bool help = false;   // --help: the usage, nothing else
    bool version = false;  // --version: the version line, nothing else
};
CTerminalOptions TakeOptions(const QStringList& arguments);
// What --help prints.
QString UsageText();
// The program's version line, as the About box shows it.
QString VersionText();

class CTerminalApp : public QObject {
    Q_OBJECT
public:
    static constexpr int kAutoConnectMs = 10000;

    explicit CTerminalApp(CTerminalOptions options);
    ~CTerminalApp() override;

    // Start-up; false when the program must end. exitCode() says how.
    bool InitInstance();
    void ExitInstance();
    int exitCode() const { return exitCode_; }

    // The designed parts of start-up, also run alone by tests.
    bool ParseCommandLine(const QString& commandLine);
    bool GetCurrentAccount();
    void ReadSettings();
    void WriteFlagsAndFont(bool fontChanged);
    void WriteLogDir(const QString& text);

    // Runs a command by its number when it is enabled; false otherwise.
    bool RunCommand(int id);
    bool IsCommandEnabled(int id) const;
    bool IsCommandChecked(int id) const;
    // Queues a command as a posted window message would.
    void PostCommand(int id);

    // Connections (termconnect.cpp).
    void ConnectionClosed(CPiciSocket* connection);
    void AcceptConnection(CListen* listener);
    bool StartListener();
    void RememberServer(const QString& server, uint32_t port);
    void WriteConnections();
    // Removes a live connection and destroys it; its windows close when
    // `closing` (the user's doing), else they stay as disconnected.
    void DropConnection(CPiciSocket* connection, bool closing);
    QString ShortServerName(const QString& typed) const;
    QString UniqueDisplayName(const QString& typed) const;

    // Credentials (termcred.cpp).
    bool GetCredentials(const QString& server, CCredentials& out);
    bool PromptCredentials(const QString& server, CCredentials& inOut);
    void SaveCredentials(CPiciSocket* connection);

    // The document template: opens a screen window for the request.
    void OpenScreenWindow(const CScreenOpenRequest& request);

    // What the other parts read.
    const std::vector<CPiciSocket*>& connections() const { return connections_; }
    const std::vector<CConnectionEntry>& savedConnections() const { return saved_; }
    const QString& logDir() const { return logDir_; }
    bool logNewScreens() const { return logNewScreens_; }
    bool openAllWindows() const { return openAllWindows_; }
    QFont ScreenFont() const;
    const QString& userName() const { return userName_; }
    const QString& domain() const { return domain_; }
    const QString& autoConnectServer() const { return autoServer_; }
    uint32_t autoConnectPort() const { return autoPort_; }
    CMainFrame* mainFrame() const { return mainFrame_; }
    CListen* listener() const { return listener_.get(); }
    QDialog* autoConnectDialog() const { return autoDialog_; }
    const CTerminalOptions& options() const { return options_; }
    CAppProfile& profile() { return profile_; }
    // The number of screens with a window and of all screens.
    std::pair<int, int> ScreenCounts() const;
    // Every screen without a window, over the live connections in order.
    std::vector<CScreenOpenRequest> ScreensWithoutWindow() const;

    // Tests shorten the auto-connect interval.
    void SetAutoConnectInterval(int ms) { autoInterval_ = ms; }

private:
    friend class CScreenshot;

    void OnCommand(int id);
    // Commands.
    void OnConnect();
    void OnDisconnect();
    void OnShowWindows();
    void OnAutoConnect(bool first);
    void OnAuthError();
    void OnPreferences();
    void OnAbout();
    void OnTraceStart();
    void OnTraceStop();
    void OnLogNewScreens();
    void OnCloseAll();
    void OnMinimizeAll(bool minimize);
    // Connect steps 5 to 9 once a socket is connected.
    void FinishConnect(CPiciSocket* connection, const QString& server, uint32_t port);
    void StopAutoConnect();
    void DestroyAutoConnectDialog();

    CTerminalOptions options_;
    CAppProfile profile_;
    int exitCode_ = 0;
    std::vector<CPiciSocket*> connections_;  // live, in creation order
    std::vector<QPointer<CPiciSocket>> connecting_;
    std::unique_ptr<CListen> listener_;
    std::unique_ptr<QFile> traceFile_;
    bool traceRunning_ = false;
    bool logNewScreens_ = true;
    std::vector<CConnectionEntry> saved_;
    bool openAllWindows_ = false;
    QString logDir_;
    QString fontFace_ = QStringLiteral("Terminal");
    int fontWeight_ = 0;
    int fontHeight_ = -12;
    uint8_t fontItalic_ = 0;
    uint8_t fontPitchFamily_ = 49;
    QString userName_;
    QString domain_;
    QString autoServer_;
    uint32_t autoPort_ = 0;
    int autoInterval_ = kAutoConnectMs;
    bool autoTimerRunning_ = false;
    QPointer<CPiciSocket> autoAttempt_;
    QPointer<QDialog> autoDialog_;
    CMainFrame* mainFrame_ = nullptr;
    std::unique_ptr<CSingleInstance> single_;
    std::unique_ptr<CScreenshot> screenshot_;
    bool cipherReady_ = false;
};

// The application object of the running program.
CTerminalApp* TheApp();
