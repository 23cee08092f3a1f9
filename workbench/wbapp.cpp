/*
 * Runs the workbench's life from command line to shutdown and opens the child windows of its main
 * frame. The parsed options go to the application object, whose InitInstance claims the single
 * running copy, loads the stored server list, hooks the library's callbacks and only then builds
 * the frame. Menu commands pass through RunCommand to handlers that show a dialog or open a
 * document with its view. The document lists let a second request for the same job, tape, tape
 * details or report window reuse the open one. Library calls report back through static hooks that
 * get the application pointer as an integer, mark it busy and update the frame's status pane.
 * ExitInstance has to run before the frame, the servers and the hooks go, in that order.
 */
#include "workbench/wbapp.h"

#include <QApplication>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QThread>

#include <cstdio>

#include "ob/obiter.h"
#include "ob/objob.h"
#include "platform/text/krtext.h"
#include "terminal/aboutbox.h"
#include "terminal/singleinstance.h"
#include "terminal/uiseam.h"
#include "workbench/wbdialogs.h"
#include "workbench/wbrecovery.h"
#include "workbench/wbrestore.h"
#include "workbench/wbtapemgr.h"
#include "workbench/wbframe.h"
#include "workbench/wbhooks.h"
#include "workbench/wbids.h"
#include "workbench/wbjobwnd.h"
#include "workbench/wbwidgets.h"
#include "workbench/wbserver.h"
#include "workbench/wbreport.h"
#include "workbench/wbtapedetails.h"
#include "workbench/wbtapes.h"

namespace {

using wb::WaitCursor;

// Set by the constructor and cleared by the destructor, so TheWorkbench() gives null outside the
// application object's life.
CWorkbenchApp* theApp = nullptr;

const QString kSettings = QStringLiteral("Settings");
// Passed as the default when TSList is read, so that GetServerList can tell an entry that was
// never stored from one stored empty.
const QString kNothing = QStringLiteral("#nothing#");
// "%s version %d.%d.%d.%d%s" with "objbench_" as the first argument.
const QString kVersionFormat = QStringLiteral("objbench_ version %1.%2.%3.%4%5");

// The window thread's events while it waits inside the library; a quit
// request stays for the program's own loop.
void pumpEvents(void*) { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// Reads through the pointer without a test, so callers have to rule out null and kDiscoveryMarker
// first, as OnBeforeRpc does.
QString nameOf(const CObServer* server) { return QString::fromStdU16String(server->m_DisplayName); }

// Copies a text into a fixed field, cut to leave its terminating zero.
template <size_t N>
void copyField(char16_t (&field)[N], const QString& text) {
    // The limit counts UTF-16 units: a field of 16 takes at most 15 of them and keeps the last for
    // the zero.
    const std::u16string value = text.toStdU16String().substr(0, N - 1);
    // The whole field is cleared first, so a short text leaves no tail of a longer one that stood
    // there before.
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy(value.begin(), value.end(), field);
}

}  // namespace

CWorkbenchApp* TheWorkbench() { return theApp; }

// Expects the list without the program's own name, since the walk starts at index 0 and would
// report that name as an unknown option. The first error ends the walk; options read before it
// stay set, and InitInstance prints the error.
CWorkbenchOptions TakeWorkbenchOptions(const QStringList& arguments) {
    CWorkbenchOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QStringLiteral("--batch")) {
            options.batch = true;
        } else if (a == QStringLiteral("--dump-widgets")) {
            options.dumpWidgets = options.batch = true;
        } else if (a == QStringLiteral("--screenshot")) {
            // The option needs one more argument after it. With two arguments and "--screenshot"
            // at index 1, i + 1 is 2, which is not below the size, so the error is set.
            if (i + 1 >= arguments.size()) {
                options.error = QStringLiteral("--screenshot needs a file name");
                break;
            }
            // Stepping i here uses up the file name, so the loop does not read it as an option.
            // The name is taken as it stands, even when it begins with two dashes.
            options.screenshot = arguments[++i];
            options.batch = true;
        } else if (a == QStringLiteral("--help")) {
            options.help = true;
        } else if (a == QStringLiteral("--version")) {
            options.version = true;
        } else {
            options.error = QStringLiteral("unknown option %1").arg(a);
            break;
        }
    }
    return options;
}

// Kept by hand beside TakeWorkbenchOptions: an option added there has to be described here as
// well.
QString WorkbenchUsageText() {
    return QStringLiteral(
        "usage: objbench [--batch] [--screenshot FILE] [--dump-widgets]\n"
        "  --batch            message boxes go to standard error with their default answer;\n"
        "                     dialogs that would wait for a person count as cancelled\n"
        "  --screenshot FILE  save the main window as a PNG file after start-up and end\n"
        "                     (implies --batch)\n"
        "  --dump-widgets     print the main window's title, menus and status panes and its\n"
        "                     child windows' controls after start-up and end (implies --batch)\n"
        "  --help             this text\n"
        "  --version          the program's version\n");
}

// Reads the version note out of the running executable, which Linux offers as /proc/self/exe, so
// the answer does not depend on the path or directory the program was started from.
QString WorkbenchVersionText() {
    CModuleVersion own;
    const auto block = ReadVersionNote("/proc/self/exe");
    if (!block) return QStringLiteral("** Version failure **");
    CAboutBox::ReadVersionBlock(*block, own);
    return kVersionFormat.arg(own.major)
        .arg(own.minor)
        .arg(own.build)
        .arg(own.revision)
        .arg(own.debugFlag & 1 ? QStringLiteral(" (Debug)") : QString());
}

// Creates the hooks before the server iterator, and the destructor releases them the other way
// round. No callback is registered yet; InitInstance does that.
CWorkbenchApp::CWorkbenchApp(CWorkbenchOptions options)
    : options_(std::move(options)), profile_(QStringLiteral("Korrind Systems"), QStringLiteral("objbench")) {
    theApp = this;
    QApplication::setApplicationDisplayName(QStringLiteral("objbench"));
    hooks_ = std::make_unique<CWbNetHooks>();
    servers_ = std::make_unique<CObServerIterator>();
}

// The frame is deleted while the iterator still exists, because documents in its windows hold raw
// server pointers. It is also deleted inside this body rather than after it, so the document lists
// are still alive when the destroyed handlers erase from them.
CWorkbenchApp::~CWorkbenchApp() {
    ExitInstance();
    delete mainFrame_;
    mainFrame_ = nullptr;
    servers_.reset();
    hooks_.reset();
    if (theApp == this) theApp = nullptr;
}

bool CWorkbenchApp::InitInstance() {
    // Failure is the starting assumption: a return before the end leaves exit code 1 unless that
    // path sets another, as the one for a second start does.
    exitCode_ = 1;
    if (!options_.error.isEmpty()) {
        std::fprintf(stderr, "objbench: %s\n", options_.error.toLocal8Bit().constData());
        return false;
    }
    // A running workbench comes forward and this start ends quietly; the
    // review runs (a picture, a dump) stand beside it.
    if (options_.screenshot.isEmpty() && !options_.dumpWidgets) {
        // The callback tests mainFrame_ because the claim is made well before the frame is built,
        // and another start may ask for the window in between.
        single_ = std::make_unique<CSingleInstance>(QStringLiteral("KorrindSystemsOBJBENCH_"), [this] {
            if (mainFrame_) mainFrame_->BringForward();
        });
        if (!single_->Claim()) {
            exitCode_ = 0;
            return false;
        }
    }
    noDefaultJobEnumeration_ = GetNoDefaultJobEnumeration();
    QString list;
    // False means that no list was ever stored, which is taken as a first start. Writing the empty
    // list afterwards creates the entry, so that an empty list and a missing one stay distinct.
    if (!GetServerList(list)) {
        UiSeam().MessageBox(nullptr,
                            QStringLiteral("Welcome to OBJBENCH.  Click on the servers icon to administer a server"),
                            QMessageBox::Information);
        SetServerList(QString());
    }
    // The application pointer travels as an integer context, and the static callbacks cast it
    // back. They are registered before the frame exists, which is why the two RPC hooks test
    // mainFrame_ before using it.
    hooks_->SetRpcCallbacks(OnBeforeRpc, OnAfterRpc, reinterpret_cast<uintptr_t>(this));
    CWbNetHooks::SetPump(pumpEvents, nullptr);
    servers_->SetCredentialsCallback(PromptCredentials, reinterpret_cast<uintptr_t>(this));
    servers_->SetStateChangeCallback(OnStateChange, reinterpret_cast<uintptr_t>(this));
    mainFrame_ = new CMainFrame(this);
    mainFrame_->InitialShowWindow(Qt::WindowMaximized);
    mainFrame_->SetRpcPaneText(nullptr);
    exitCode_ = 0;
    return true;
}

void CWorkbenchApp::ExitInstance() {
    // The destructor calls this too, so it has to bear a second run: the initialised flag is
    // cleared after the disconnect, and the pump and the single-instance object can be reset again
    // without effect.
    if (!servers_) return;
    if (serverSetInitialised_) {
        servers_->RudelyDisconnect();
        serverSetInitialised_ = false;
    }
    CWbNetHooks::SetPump(nullptr, nullptr);
    single_.reset();
}

// ---- profile ----

bool CWorkbenchApp::GetServerList(QString& out) {
    bool set = true;
    // An empty cache sends the read to the profile, so the profile is asked again on each call
    // until a non-empty list is known. The result is false only when the entry is absent; a stored
    // empty list gives true and an empty text.
    if (serverList_.isEmpty()) {
        const QString stored = profile_.GetProfileString(kSettings, QStringLiteral("TSList"), kNothing);
        if (stored == kNothing)
            set = false;
        else
            serverList_ = stored;
    }
    out = serverList_;
    return set;
}

bool CWorkbenchApp::SetServerList(const QString& text) {
    // The profile is written first and the cached copy follows only on success, so after a failed
    // write GetServerList still returns the old list.
    if (!profile_.WriteProfileString(kSettings, QStringLiteral("TSList"), text)) return false;
    serverList_ = text;
    return true;
}

bool CWorkbenchApp::GetNoDefaultJobEnumeration() const {
    return profile_.GetProfileInt(kSettings, QStringLiteral("NoDefaultJobEnumeration"), 0) != 0;
}

void CWorkbenchApp::SetNoDefaultJobEnumeration(bool on) {
    profile_.WriteProfileInt(kSettings, QStringLiteral("NoDefaultJobEnumeration"), on ? 1 : 0);
    noDefaultJobEnumeration_ = on;
}

// Reads the same five keys that SetContactInfo writes. A key renamed in one of the two has to be
// renamed in the other, or stored values are no longer found.
void CWorkbenchApp::GetContactInfo(QString& name, QString& phone, QString& pager, QString& email,
                                   QString& company) const {
    name = profile_.GetProfileString(kSettings, QStringLiteral("ContactName"));
    phone = profile_.GetProfileString(kSettings, QStringLiteral("Phone"));
    pager = profile_.GetProfileString(kSettings, QStringLiteral("Pager"));
    email = profile_.GetProfileString(kSettings, QStringLiteral("Email"));
    company = profile_.GetProfileString(kSettings, QStringLiteral("Company"));
}

void CWorkbenchApp::SetContactInfo(const QString& name, const QString& phone, const QString& pager,
                                   const QString& email, const QString& company) {
    profile_.WriteProfileString(kSettings, QStringLiteral("ContactName"), name);
    profile_.WriteProfileString(kSettings, QStringLiteral("Phone"), phone);
    profile_.WriteProfileString(kSettings, QStringLiteral("Pager"), pager);
    profile_.WriteProfileString(kSettings, QStringLiteral("Email"), email);
    profile_.WriteProfileString(kSettings, QStringLiteral("Company"), company);
}

// Cuts the comma-separated list into names, dropping the spaces before each name but not those
// after it. "alpha, beta" gives "alpha" up to the comma at 5, goes on at 6, skips the space and
// takes "beta" to the end. An empty text gives no names, and a comma as the last character adds
// none.
std::vector<std::u16string> CWorkbenchApp::SplitServerList(const QString& text) {
    std::vector<std::u16string> names;
    const std::u16string s = text.toStdU16String();
    size_t at = 0;
    while (at < s.size()) {
        while (at < s.size() && s[at] == u' ') ++at;
        const size_t comma = s.find(u',', at);
        const size_t end = comma == std::u16string::npos ? s.size() : comma;
        // A name longer than kMaxServerName is cut, not refused; the next name still starts after
        // the comma because `at` is computed from the comma's position.
        names.push_back(s.substr(at, std::min<size_t>(end - at, kMaxServerName)));
        at = comma == std::u16string::npos ? s.size() : comma + 1;
    }
    return names;
}

// ---- commands ----

bool CWorkbenchApp::IsCommandEnabled(int id) const {
    // This list and the switch in RunCommand have to agree: a command missing here is turned away
    // before its handler is looked up.
    switch (id) {
    case wb::ID_SETTINGS:
    case wb::ID_SERVER_LIST:
    case wb::ID_LIB_SETTINGS:
    case wb::ID_APP_ABOUT:
    case wb::ID_RESTORE_WIZARD:
    case wb::ID_TAPE_MANAGER:
    case wb::ID_APP_EXIT: return true;
    default: return false;
    }
}

// True says that the command was passed on, not that it succeeded or that its dialog was accepted.
// Handlers deal with their own errors.
bool CWorkbenchApp::RunCommand(int id) {
    if (!IsCommandEnabled(id)) return false;
    switch (id) {
    case wb::ID_SETTINGS: OnSettings(); break;
    case wb::ID_SERVER_LIST: OnServerList(); break;
    case wb::ID_LIB_SETTINGS: OnLibrarySettings(); break;
    case wb::ID_APP_ABOUT: OnAbout(); break;
    case wb::ID_RESTORE_WIZARD: OnRestoreWizard(); break;
    case wb::ID_TAPE_MANAGER: OnTapeManager(); break;
    case wb::ID_APP_EXIT:
        if (mainFrame_) mainFrame_->close();
        break;
    default: break;
    }
    return true;
}

void CWorkbenchApp::ReportException(const CObException& e) {
    UiSeam().MessageBox(nullptr, QString::fromStdU16String(e.GetErrorMessage()), QMessageBox::NoIcon);
}

// Runs an action and turns a library exception into a message box and a false result. `failed`
// runs before the message, so the caller's state is already put back while the box is open and
// events are running. It may be left empty. Exceptions other than CObException pass through.
bool CWorkbenchApp::Reported(const std::function<void()>& action, const std::function<void()>& failed) {
    try {
        action();
    } catch (const CObException& e) {
        if (failed) failed();
        ReportException(e);
        return false;
    }
    return true;
}

void CWorkbenchApp::OnRestoreWizard() {
    // Declared before the sheet, because locals are destroyed in reverse order and the sheet works
    // with a raw pointer to this object. OnTapeManager follows the same order.
    std::unique_ptr<CRestoreRemote> remote = MakeRestoreRemote(this);
    CPropsheetRestore sheet(servers_.get(), remote.get(), nullptr);
    UiSeam().RunDialog(sheet);
}

void CWorkbenchApp::OnTapeManager() {
    std::unique_ptr<CTapeManagerRemote> remote = MakeTapeManagerRemote(this);
    CPropsheetTapeManager sheet(servers_.get(), remote.get(), nullptr);
    UiSeam().RunDialog(sheet);
}

void CWorkbenchApp::OnSettings() {
    CDlgSettings dialog(mainFrame_);
    QString list;
    // The result can be ignored: when nothing is stored the text comes back empty, which is what
    // the dialog should show. Nothing is written unless the dialog is accepted.
    GetServerList(list);
    dialog.setServerList(list);
    dialog.setNoDefaultJobEnumeration(GetNoDefaultJobEnumeration());
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    SetServerList(dialog.serverList());
    SetNoDefaultJobEnumeration(dialog.noDefaultJobEnumeration());
}

// Loads the server set, then offers the server list until a server has been opened or the person
// gives up. A failed or incomplete connection returns to the list; cancelling, or accepting with
// no server selected, ends the command.
void CWorkbenchApp::OnServerList() {
    try {
        // Lives only inside the try block, so the wait cursor is gone before the error message or
        // the server list appears.
        WaitCursor wait;
        // Uses the cached list directly, which InitInstance has filled through GetServerList or
        // SetServerList.
        servers_->Initialize(SplitServerList(serverList_));
        // Set only once Initialize has returned without an exception; ExitInstance disconnects the
        // servers only when it is set.
        serverSetInitialised_ = true;
    } catch (const CObException& e) {
        ReportException(e);
        return;
    }
    for (;;) {
        // Built anew on each round, so nothing selected in the previous round is carried over.
        CDlgServerList dialog(this, servers_.get(), nullptr);
        if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
        CObServer* server = dialog.selectedServer();
        if (!server) return;
        SetCurrentServer(server);
        try {
            server->Connect();
        } catch (const CObException& e) {
            ReportException(e);
            continue;
        }
        // Connect can come back without an exception and still leave no connection; no second
        // message is shown then, and the list opens again.
        if (!server->IsConnected()) continue;
        try {
            SetCurrentServer(server);
            KRpmdrDatasetObjectStruct dataset{};
            const uint32_t state = server->GetDatasetRecoveryState(&dataset);
            // State 1 leads straight to the server's window. Other values go to the recovery
            // dialogs together with the state; when those return normally the command ends without
            // opening a window here.
            if (state == 1) {
                OpenServerWindow(server);
            } else {
                std::unique_ptr<CRecoveryRemote> remote = MakeRecoveryRemote(this);
                RunRecovery(server, state, *remote);
            }
        } catch (const CObException& e) {
            // Catches failures of the state query, of opening the window and of the recovery
            // alike, and goes back to the server list.
            ReportException(e);
            continue;
        }
        return;
    }
}

void CWorkbenchApp::OnLibrarySettings() {
    CDlgLibrarySettings dialog(mainFrame_);
    dialog.setTracing(servers_->GetRpcTracing() != 0);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    servers_->SetRpcTracing(dialog.tracing() ? 1 : 0);
}

void CWorkbenchApp::OnAbout() {
    CAboutBuild build{QStringLiteral("About objbench"),
                      kVersionFormat,
                      {QStringLiteral("libkrob.so"), QStringLiteral("libkrbase.so"), QStringLiteral("libQt6Widgets.so.6"),
                       QStringLiteral("libQt6Gui.so.6"), QStringLiteral("libQt6Core.so.6"),
                       QStringLiteral("libstdc++.so.6")},
                      QStringLiteral("%1 bytes\n"),
                      QStringLiteral("Can't get version information!"),
                      {}};
    CAboutBox box(build, mainFrame_);
    UiSeam().RunDialog(box);
}

// ---- server windows ----

CTDoc* CWorkbenchApp::OpenServerWindow(CObServer* server) {
    // Makes a new window on each call, without looking for one already open for this server. The
    // document is opened before the window is made because its title is read right after, and the
    // view gets its first update once it is shown.
    auto* view = new CTView(this, new CTDoc, nullptr);
    view->document()->setParent(view);
    view->document()->OnOpenDocument(server);
    QMdiSubWindow* window = mainFrame_->mdiArea()->addSubWindow(view);
    // Closing the sub-window deletes it, with it the view it holds, and with the view the document
    // that was made its child above. The other child windows are owned in the same way, so a
    // document pointer is good only while its window is open.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(view->document()->title());
    window->show();
    view->OnInitialUpdate();
    return view->document();
}

// Keeps one window for a job: when a registered document already shows the same job, as IsSameJob
// decides, its window is brought to the front and nothing is created.
void CWorkbenchApp::OpenJobWindow(const CObJob& job) {
    for (CJDoc* doc : jobDocs_) {
        if (!doc->job()->IsSameJob(&job)) continue;
        for (QMdiSubWindow* window : mainFrame_->mdiArea()->subWindowList()) {
            auto* view = qobject_cast<CJView*>(window->widget());
            if (view && view->document() == doc) mainFrame_->mdiArea()->setActiveSubWindow(window);
        }
        return;
    }
    auto* view = new CJView(this, new CJDoc(this), nullptr);
    view->document()->setParent(view);
    // The document gets its own copy of the job, so the caller's reference need not outlive this
    // call.
    view->document()->OnOpenDocument(std::make_unique<CObJob>(job));
    QMdiSubWindow* window = mainFrame_->mdiArea()->addSubWindow(view);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(view->document()->title());
    // The title set above is only the first one; this keeps the window's caption in step when the
    // document changes its title later. The connection ends with either object.
    connect(view->document(), &CJDoc::titleChanged, window, &QMdiSubWindow::setWindowTitle);
    window->show();
    view->OnInitialUpdate();
}

namespace {

// Makes `view` the active child window of the frame; false when it is
// not in one.
bool activateWindowOf(QMdiArea* area, QWidget* view) {
    for (QMdiSubWindow* window : area->subWindowList())
        if (window->widget() == view) {
            area->setActiveSubWindow(window);
            return true;
        }
    return false;
}

// The shared last step for tape, tape details and report windows. The window is already shown on
// return, so callers run the view's first update after it.
QMdiSubWindow* addChild(QMdiArea* area, QWidget* view, const QString& title) {
    QMdiSubWindow* window = area->addSubWindow(view);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->resize(640, 360);
    window->show();
    return window;
}

// Finds the view that shows a document, by walking the sub-windows and skipping those whose widget
// is of another class. The caller names View and the compiler deduces Doc. Null means that no open
// window shows it.
template <class View, class Doc>
View* viewOf(QMdiArea* area, const Doc* doc) {
    for (QMdiSubWindow* window : area->subWindowList())
        if (auto* view = qobject_cast<View*>(window->widget()); view && view->document() == doc) return view;
    return nullptr;
}

}  // namespace

// Keeps one tape window per server, told apart by the server pointer. Callers get the document
// either way and cannot tell from the result whether it is new.
CTapeDoc* CWorkbenchApp::OpenTapeWindow(CObServer* server) {
    for (CTapeDoc* doc : tapeDocs_)
        if (doc->server() == server) {
            activateWindowOf(mainFrame_->mdiArea(), viewOf<CTapeView>(mainFrame_->mdiArea(), doc));
            return doc;
        }
    auto* doc = new CTapeDoc(this, server);
    auto* view = new CTapeView(this, doc, nullptr);
    doc->setParent(view);
    // Entered in the list before the window is shown and updated, so a further request for this
    // server made during those steps finds this document.
    AddTapeDocument(doc);
    addChild(mainFrame_->mdiArea(), view, doc->title());
    view->OnInitialUpdate();
    return doc;
}

void CWorkbenchApp::AddTapeDocument(CTapeDoc* doc) { tapeDocs_.push_back(doc); }

void CWorkbenchApp::RemoveTapeDocument(CTapeDoc* doc) { std::erase(tapeDocs_, doc); }

void CWorkbenchApp::CloseTapeWindow(CObServer* server) {
    for (CTapeDoc* doc : tapeDocs_)
        if (doc->server() == server) {
            // The view's parent is the sub-window around it. Closing that one, not the view alone,
            // triggers the deletion on close and leaves no empty frame behind. A server without a
            // tape window is simply ignored.
            if (CTapeView* view = viewOf<CTapeView>(mainFrame_->mdiArea(), doc)) view->parentWidget()->close();
            return;
        }
}

CTDDoc* CWorkbenchApp::OpenTapeDetailsWindow(CObServer* server) {
    for (CTDDoc* doc : tapeDetailsDocs_)
        if (doc->server() == server) {
            activateWindowOf(mainFrame_->mdiArea(), viewOf<CTDView>(mainFrame_->mdiArea(), doc));
            return doc;
        }
    auto* doc = new CTDDoc(server);
    auto* view = new CTDView(this, doc, nullptr);
    doc->setParent(view);
    AddTapeDetailsDocument(doc);
    // The signal comes from the QObject destructor, when the derived part of the document is
    // already gone, so the captured pointer may only be compared and erased, not read through.
    // Without this the list would keep a dangling pointer that the next search would follow.
    connect(doc, &QObject::destroyed, this, [this, doc] { RemoveTapeDetailsDocument(doc); });
    addChild(mainFrame_->mdiArea(), view, doc->title());
    view->OnInitialUpdate();
    return doc;
}

void CWorkbenchApp::AddTapeDetailsDocument(CTDDoc* doc) { tapeDetailsDocs_.push_back(doc); }

void CWorkbenchApp::RemoveTapeDetailsDocument(CTDDoc* doc) { std::erase(tapeDetailsDocs_, doc); }

// Shows a report in the server's single report window: an open one is brought forward and its text
// replaced, else a new window is made with the text.
CReportDoc* CWorkbenchApp::ShowReport(CObServer* server, const QString& text) {
    for (CReportDoc* doc : reportDocs_)
        if (doc->server() == server) {
            activateWindowOf(mainFrame_->mdiArea(), viewOf<CReportView>(mainFrame_->mdiArea(), doc));
            doc->SetReport(text);
            return doc;
        }
    auto* doc = new CReportDoc(server, text);
    auto* view = new CReportView(this, doc, nullptr);
    doc->setParent(view);
    reportDocs_.push_back(doc);
    connect(doc, &QObject::destroyed, this, [this, doc] { std::erase(reportDocs_, doc); });
    addChild(mainFrame_->mdiArea(), view, doc->title());
    return doc;
}

void CWorkbenchApp::AddJobDocument(CJDoc* doc) { jobDocs_.push_back(doc); }

void CWorkbenchApp::RemoveJobDocument(CJDoc* doc) { std::erase(jobDocs_, doc); }

// Matches by descriptor, so the caller needs no CObJob. When no window shows the job nothing
// happens.
void CWorkbenchApp::MarkJobWindowEnded(const KRecJobDescriptorStruct& descriptor) {
    for (CJDoc* doc : jobDocs_)
        if (doc->job()->IsSameJob(&descriptor)) {
            doc->MarkEnded();
            return;
        }
}

// ---- hooks ----

int CWorkbenchApp::OnBeforeRpc(uintptr_t context) {
    auto* app = reinterpret_cast<CWorkbenchApp*>(context);
    // pumpEvents lets the window thread handle events during a library call, so a command can lead
    // here again before the first call is over. The flag makes that nested entry return 0 and
    // leaves the pane text of the running call alone.
    if (app->busy_) return 0;
    app->busy_ = true;
    // The marker is tested first because it stands for discovery and must not reach nameOf, which
    // would read through it. With no current server the text is empty but its address is still
    // passed; a null pointer is what OnAfterRpc passes when the call is over.
    const QString text = app->currentServer_ == kDiscoveryMarker ? QStringLiteral("<Server Discovery>")
                         : app->currentServer_                   ? nameOf(app->currentServer_)
                                                                 : QString();
    if (app->mainFrame_) app->mainFrame_->SetRpcPaneText(&text);
    return 1;
}

void CWorkbenchApp::OnAfterRpc(uintptr_t context) {
    auto* app = reinterpret_cast<CWorkbenchApp*>(context);
    app->busy_ = false;
    if (app->mainFrame_) app->mainFrame_->SetRpcPaneText(nullptr);
}

void CWorkbenchApp::PromptCredentials(uintptr_t context, CObServer* server) {
    // The question is always asked on the window thread, which keeps
    // running its events while it waits inside the library: at once when
    // the library calls on that thread, else it is queued there and the
    // library's thread waits for the answer in the library, where the
    // library's stop can end the wait (a wait in the toolkit could not be
    // ended, and would hold a shut-down that joins that thread).
    auto* app = reinterpret_cast<CWorkbenchApp*>(context);
    // The queued call carries the bare server pointer, so the server has to live until the window
    // thread gets to it. With the application object as its context, the call is dropped if that
    // object is destroyed first.
    if (QThread::currentThread() == app->thread())
        app->AskCredentials(server);
    else
        QMetaObject::invokeMethod(app, [app, server] { app->AskCredentials(server); }, Qt::QueuedConnection);
}

void CWorkbenchApp::OnStateChange(uintptr_t, CObServer*) {}

// Fills the server's credentials record on the window thread. The two flags are tested separately:
// with both set, the person first sees why the last attempt was rejected and is then asked again.
void CWorkbenchApp::AskCredentials(CObServer* server) {
    OBCredentialsInformationStruct* info = server->GetPtrCredentialsInformation();
    const QString name = nameOf(server);
    if (info->AuthFlags & OB_AUTH_REJECTED)
        UiSeam().MessageBox(nullptr,
                            QStringLiteral("Server '%1': %2")
                                .arg(name, info->pPrompt ? QString::fromStdU16String(info->pPrompt) : QString()),
                            QMessageBox::NoIcon);
    if (info->AuthFlags & OB_AUTH_WAITING) {
        CDlgCredentials dialog(nullptr);
        dialog.setServerName(name);
        // The length is searched only within the field, so the read stays inside it even when no
        // terminating zero is found. The password is not put into the dialog.
        dialog.setUserName(QString::fromStdU16String(
            std::u16string(info->UserName, kr::u16nlen(info->UserName, std::size(info->UserName)))));
        dialog.setDomain(
            QString::fromStdU16String(std::u16string(info->Domain, kr::u16nlen(info->Domain, std::size(info->Domain)))));
        if (UiSeam().RunDialog(dialog) == QDialog::Accepted) {
            copyField(info->UserName, dialog.userName());
            copyField(info->Domain, dialog.domain());
            copyField(info->Password, dialog.password());
            // The record keeps the only copy, which the library wipes.
            dialog.clearPassword();
            // The save choices are added to the flags already in the record, so other bits stay as
            // they were.
            if (dialog.saveForServer()) info->SaveFlags |= OB_SAVE_SERVER;
            if (dialog.saveAsDefault()) info->SaveFlags |= OB_SAVE_DEFAULT;
            // Set only when the dialog was accepted. After a cancel the names, the password and
            // the result stay as the library left them.
            info->Result = 1;
        }
    }
    // Reached on each path, after a cancel too, because the library's thread may be waiting for
    // the answer. It has to come last: the record must be complete before that thread goes on to
    // read it.
    server->CredentialsGo();
}
