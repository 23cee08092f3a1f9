// The workbench application: start-up and shut-down, the profile's
// settings, the commands the application handles (settings, server list,
// library settings, About), the remote-call hooks with the current server,
// the credentials question, and the server windows it opens.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "terminal/appprofile.h"

class CObServer;
class CObServerIterator;
class CObException;
class CWbNetHooks;
class CMainFrame;
class CSingleInstance;
class CTDoc;
class CJDoc;
class CObJob;
class CTapeDoc;
class CTDDoc;
class CReportDoc;
struct KRecJobDescriptorStruct;

// Our own options.
struct CWorkbenchOptions {
    bool batch = false;
    QString screenshot;   // a PNG of the main window at start-up; implies batch
    bool dumpWidgets = false;  // the windows' texts at start-up; implies batch
    QString error;        // an option that could not be read
    bool help = false;
    bool version = false;
};
CWorkbenchOptions TakeWorkbenchOptions(const QStringList& arguments);
QString WorkbenchUsageText();
QString WorkbenchVersionText();

class CWorkbenchApp : public QObject {
    Q_OBJECT
public:
    // The current server while discovery runs.
    static inline CObServer* const kDiscoveryMarker = reinterpret_cast<CObServer*>(uintptr_t{1});
    // The longest name the server list hands the library.
    static constexpr int kMaxServerName = 259;

    explicit CWorkbenchApp(CWorkbenchOptions options = {});
    ~CWorkbenchApp() override;

    // Start-up; false when the program must end (exitCode() says how).
    bool InitInstance();
    void ExitInstance();
    int exitCode() const { return exitCode_; }

    // The profile's settings.
    bool GetServerList(QString& out);
    bool SetServerList(const QString& text);
    bool GetNoDefaultJobEnumeration() const;
    void SetNoDefaultJobEnumeration(bool on);
    void GetContactInfo(QString& name, QString& phone, QString& pager, QString& email, QString& company) const;
    void SetContactInfo(const QString& name, const QString& phone, const QString& pager, const QString& email,
                        const QString& company);
    // The names of a server list text: blanks skipped before each name,
    // a name runs to the next comma; names longer than kMaxServerName are
    // cut to it.
    static std::vector<std::u16string> SplitServerList(const QString& text);

    void SetCurrentServer(CObServer* server) { currentServer_ = server; }
    CObServer* currentServer() const { return currentServer_; }
    bool IsIdle() const { return !busy_; }

    // Commands by identifier; false when the command is disabled.
    bool RunCommand(int id);
    bool IsCommandEnabled(int id) const;

    // The standard report of a library failure.
    static void ReportException(const CObException& e);
    // Runs `action`; a library failure is reported so and gives false,
    // `failed` (when given) run first, before the report's modal loop.
    static bool Reported(const std::function<void()>& action, const std::function<void()>& failed = {});
    // Opens a server window (template 129) on a connected server.
    CTDoc* OpenServerWindow(CObServer* server);
    // The job status window of a job: the open one is activated, else one
    // opens on a copy of the job (template 130).
    void OpenJobWindow(const CObJob& job);
    void AddJobDocument(CJDoc* doc);
    void RemoveJobDocument(CJDoc* doc);
    // The window of the job that ended is titled "Job(x): " and its name.
    void MarkJobWindowEnded(const KRecJobDescriptorStruct& descriptor);
    const std::vector<CJDoc*>& jobDocuments() const { return jobDocs_; }
    // The tape inventory, tape details and report windows, one of each
    // per server: an open one is activated, else one opens.
    CTapeDoc* OpenTapeWindow(CObServer* server);
    void AddTapeDocument(CTapeDoc* doc);
    void RemoveTapeDocument(CTapeDoc* doc);
    void CloseTapeWindow(CObServer* server);
    CTDDoc* OpenTapeDetailsWindow(CObServer* server);
    void AddTapeDetailsDocument(CTDDoc* doc);
    void RemoveTapeDetailsDocument(CTDDoc* doc);
    // The server's report window shows `text`: the open one has its text
    // replaced, else one opens.
    CReportDoc* ShowReport(CObServer* server, const QString& text);

    CObServerIterator* servers() const { return servers_.get(); }
    CMainFrame* mainFrame() const { return mainFrame_; }
    CAppProfile& profile() { return profile_; }
    const CWorkbenchOptions& options() const { return options_; }
    bool serverSetInitialised() const { return serverSetInitialised_; }

    // The hooks the library calls (registered at start-up).
    static int OnBeforeRpc(uintptr_t context);
    static void OnAfterRpc(uintptr_t context);
    static void PromptCredentials(uintptr_t context, CObServer* server);
    static void OnStateChange(uintptr_t context, CObServer* server);

private:
    void OnSettings();
    void OnServerList();
    void OnLibrarySettings();
    void OnAbout();
    void OnRestoreWizard();
    void OnTapeManager();
    // The credentials dialog on the window thread; answers the library.
    void AskCredentials(CObServer* server);

    CWorkbenchOptions options_;
    CAppProfile profile_;
    int exitCode_ = 0;
    // In the designed construction order: hooks, then the server set.
    std::unique_ptr<CWbNetHooks> hooks_;
    std::unique_ptr<CObServerIterator> servers_;
    QString serverList_;
    bool busy_ = false;
    CObServer* currentServer_ = nullptr;
    bool serverSetInitialised_ = false;
    bool noDefaultJobEnumeration_ = false;
    CMainFrame* mainFrame_ = nullptr;
    std::unique_ptr<CSingleInstance> single_;
    std::vector<CJDoc*> jobDocs_;  // the open job windows' documents
    std::vector<CTapeDoc*> tapeDocs_;
    std::vector<CTDDoc*> tapeDetailsDocs_;
    std::vector<CReportDoc*> reportDocs_;
};

// The application object of the running program.
CWorkbenchApp* TheWorkbench();
