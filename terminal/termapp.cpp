/*
 * Holds the application object: it reads options and settings, starts and ends the program, and
 * carries out the menu commands. InitInstance runs the start-up steps in order and ExitInstance
 * undoes them. Commands pass through RunCommand, which checks that they are enabled, calls
 * OnCommand and refreshes the main window; PostCommand does the same later from the event loop.
 * The connection list and each screen's document pointer are the shared state that decides which
 * commands are enabled and which screens still need a window.
 */
#include "terminal/termapp.h"

#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QMdiArea>
#include <QMdiSubWindow>

#include <cstdio>
#include <vector>

#include "base/gs/gsecipher.h"
#include "terminal/aboutbox.h"
#include "terminal/mainframe.h"
#include "terminal/piciwnd.h"
#include "terminal/pwdoc.h"
#include "terminal/screenshot.h"
#include "terminal/singleinstance.h"
#include "terminal/termdialogs.h"
#include "terminal/termids.h"
#include "terminal/uiseam.h"

using namespace term;

namespace {

CTerminalApp* theApp = nullptr;
const QString kSettings = QStringLiteral("Settings");
const QString kVersionFormat = QStringLiteral("srvterm version %1.%2.%3.%4%5");

QString withSlash(const QString& directory) {
    return directory.endsWith(u'/') || directory.endsWith(u'\\') ? directory : directory + u'/';
}

}  // namespace

CTerminalApp* TheApp() { return theApp; }

// explicit_bzero is used because the compiler may drop a plain memset on memory that is about to
// go away.
CCredentials::~CCredentials() { explicit_bzero(block.data(), block.size()); }

// Takes out the "--" options and joins the rest with blanks for ParseCommandLine: "--listen-port 0
// /A:srv01" gives port 0 and the command line "/A:srv01". An option that needs a value but comes
// last falls through to the unknown option error.
CTerminalOptions TakeOptions(const QStringList& arguments) {
    CTerminalOptions o;
    QStringList rest;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QStringLiteral("--batch")) {
            o.batch = true;
        } else if (a == QStringLiteral("--listen-port") && i + 1 < arguments.size()) {
            bool ok = false;
            o.listenPort = arguments[++i].toInt(&ok);
            // The flag is needed because toInt gives 0 for bad text, and 0 is itself a valid
            // choice here.
            if (!ok || o.listenPort < 0 || o.listenPort > 65535) o.error = QStringLiteral("--listen-port takes a port");
        } else if (a == QStringLiteral("--screenshot") && i + 1 < arguments.size()) {
            o.screenshot = arguments[++i];
            o.batch = true;
        } else if (a == QStringLiteral("--help")) {
            o.help = true;
        } else if (a == QStringLiteral("--version")) {
            o.version = true;
        } else if (a.startsWith(QStringLiteral("--"))) {
            o.error = QStringLiteral("unknown option %1").arg(a);
        } else {
            rest << a;
        }
    }
    o.commandLine = rest.join(u' ');
    return o;
}

QString UsageText() {
    return QStringLiteral(
        "usage: srvterm [--listen-port N] [--batch] [--screenshot FILE] [/A[UTOCONNECT]:<servername>[:port]]\n"
        "       srvterm --help | --version\n"
        "  --listen-port N    the port of the PICI listener (0: any free port)\n"
        "  --batch            message boxes go to standard error with their default answer,\n"
        "                     dialogs count as cancelled\n"
        "  --screenshot FILE  after connecting to the /A server, save the main window as a\n"
        "                     PNG file and end (implies --batch)\n"
        "  /A:<servername>    connect to the server (and its port) at start-up\n"
        "  --help             this text\n"
        "  --version          the program's version\n");
}

QString VersionText() {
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

CTerminalApp::CTerminalApp(CTerminalOptions options)
    : options_(std::move(options)),
      profile_(QString::fromLatin1(kCompany), QString::fromLatin1(kProfileName)) {
    theApp = this;
    QApplication::setApplicationDisplayName(QString::fromLatin1(kAppTitle));
}

CTerminalApp::~CTerminalApp() {
    // Connections and the listener end while the main window still exists.
    ExitInstance();
    delete mainFrame_;
    if (theApp == this) theApp = nullptr;
}

bool CTerminalApp::InitInstance() {
    // Failure is the default, so each early return below ends with 1 unless it sets 0 itself.
    exitCode_ = 1;
    if (!options_.error.isEmpty()) {
        std::fprintf(stderr, "srvterm: %s\n", options_.error.toLocal8Bit().constData());
        return false;
    }
    // A screenshot run takes no part in the single instance check, so it works beside a program
    // that is already open.
    if (options_.screenshot.isEmpty()) {
        single_ = std::make_unique<CSingleInstance>(QStringLiteral("srvterm"), [this] {
            // The socket listens before the window is made, so a request may come while there is
            // no frame.
            if (mainFrame_) mainFrame_->BringForward();
        });
        if (!single_->Claim()) {
            // Handing over to the running copy counts as success.
            exitCode_ = 0;
            return false;
        }
    }
    if (!GetCurrentAccount()) return false;
    gsePasswordCipherInit();
    cipherReady_ = true;
    ReadSettings();
    if (!ParseCommandLine(options_.commandLine)) return false;
    mainFrame_ = new CMainFrame(this);
    if (!StartListener()) return false;
    mainFrame_->InitialShow();
    // Posted rather than called, so connecting begins from the event loop after start-up is done.
    if (!autoServer_.isEmpty()) PostCommand(ID_AUTOCONNECT_FIRST);
    if (!options_.screenshot.isEmpty()) {
        if (autoServer_.isEmpty()) {
            std::fprintf(stderr, "srvterm: --screenshot needs /A:<servername>[:port]\n");
            return false;
        }
        screenshot_ = std::make_unique<CScreenshot>(this, options_.screenshot);
    }
    exitCode_ = 0;
    return true;
}

void CTerminalApp::ExitInstance() {
    // Goes first, so that its timer can't take the connections ended below for a failure.
    screenshot_.reset();
    // Walks a copy, so the loop stays valid even if a connection takes itself off the list while
    // it is destroyed.
    for (CPiciSocket* c : std::vector<CPiciSocket*>(connections_)) c->Destroy();
    connections_.clear();
    for (auto& c : connecting_)
        if (c) c->Destroy();
    connecting_.clear();
    listener_.reset();
    saved_.clear();
    // The flag pairs this with the init in InitInstance: nothing is released when start-up stopped
    // before it, or when ExitInstance runs a second time from the destructor.
    if (cipherReady_) gsePasswordCipherDeinit();
    cipherReady_ = false;
    DestroyAutoConnectDialog();
    single_.reset();
}

bool CTerminalApp::GetCurrentAccount() {
    std::vector<char> buffer(1024);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    // ERANGE means the buffer is too small; it doubles from 1024 bytes up to 1 MiB, and after a
    // last try at that size the error is reported. The entry's strings point into this buffer, so
    // the name is copied out before it goes.
    while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An account that isn't found gives rc 0 with no entry, and is shown as ENOENT.
    if (rc != 0 || !found) {
        ShowMessage(QStringLiteral("Unexpected NT error getting current username and domain information: NT error %1")
                        .arg(rc ? rc : ENOENT));
        return false;
    }
    // Accounts belong to the server; an empty domain names the machine
    // the service runs on.
    userName_ = QString::fromLocal8Bit(found->pw_name);
    domain_.clear();
    return true;
}

// Scans for switches and skips text outside them. "/a:srv01:5000" gives the name "A" and the value
// "srv01:5000", hence server "srv01" and port 5000. Blanks may stand around the ":" or "=", the
// value runs to the next blank, and a repeated switch replaces the earlier one. The first error
// ends the scan.
bool CTerminalApp::ParseCommandLine(const QString& line) {
    QString error;
    int at = 0;
    const int n = static_cast<int>(line.size());
    auto isBlank = [&](int i) { return i < n && line[i] == u' '; };
    while (error.isEmpty()) {
        while (isBlank(at)) ++at;
        at = static_cast<int>(line.indexOf(u'/', at));
        if (at < 0) break;
        ++at;
        QString name;
        while (at < n && line[at] != u' ' && line[at] != u'/' && line[at] != u':' && line[at] != u'=' &&
               line[at] != QChar(0))
            name += line[at++].toUpper();
        // Must be caught here, since the prefix test below would accept an empty name.
        if (name.isEmpty()) {
            error = QStringLiteral("Null switch");
            break;
        }
        while (isBlank(at)) ++at;
        QString value;
        if (at < n && (line[at] == u':' || line[at] == u'=')) {
            ++at;
            while (isBlank(at)) ++at;
            while (at < n && line[at] != u' ') value += line[at++];
        }
        // Any leading part of the word will do, so "/A" and "/AUTO" mean the same.
        if (!QStringLiteral("AUTOCONNECT").startsWith(name)) {
            error = QStringLiteral("Unknown switch");
        } else if (value.isEmpty()) {
            error = QStringLiteral("/AUTOCONNECT did not specify a server");
        } else {
            const int colon = static_cast<int>(value.indexOf(u':'));
            autoServer_ = colon < 0 ? value : value.left(colon);
            autoPort_ = colon < 0 ? QString::fromLatin1(kDefaultPort).toUInt() : value.mid(colon + 1).toUInt();
        }
    }
    if (error.isEmpty()) return true;
    ShowMessage(QStringLiteral("Error parsing command line: %1\nCmdline: %2\n\nSwitches: /A[UTOCONNECT]:<servername>[:port]")
                    .arg(error, line));
    return false;
}

// The saved list is "name:port" entries parted by single blanks. For "srv01:5000 srv02:5001" the
// first colon is at 5 and the digits end at 10, so the next entry starts at 11. Reading stops at
// the first entry with no name, port 0 or other text after the port; entries before it are kept.
void CTerminalApp::ReadSettings() {
    saved_.clear();
    const QString list = profile_.GetProfileString(kSettings, QStringLiteral("Connections"));
    int at = 0;
    for (;;) {
        const int colon = static_cast<int>(list.indexOf(u':', at));
        if (colon < 0 || colon == at) break;
        int end = colon + 1;
        while (end < list.size() && list[end].isDigit()) ++end;
        const uint32_t port = list.mid(colon + 1, end - colon - 1).toUInt();
        if (port == 0 || (end < list.size() && list[end] != u' ')) break;
        saved_.push_back({list.mid(at, colon - at), port});
        if (end >= list.size()) break;
        at = end + 1;
    }
    // Bit 0 is "open all windows" and bit 1 is italic, so 3 means both. WriteFlagsAndFont must use
    // the same bits.
    const int flags = profile_.GetProfileInt(kSettings, QStringLiteral("flags"), 0);
    openAllWindows_ = flags & 1;
    fontItalic_ = flags & 2 ? 1 : 0;
    // The present font values are passed as defaults, so settings that were never saved leave them
    // as they are.
    fontFace_ = profile_.GetProfileString(kSettings, QStringLiteral("FontFaceName"), fontFace_);
    fontHeight_ = profile_.GetProfileInt(kSettings, QStringLiteral("FontHeight"), fontHeight_);
    fontWeight_ = profile_.GetProfileInt(kSettings, QStringLiteral("FontWeight"), fontWeight_);
    fontPitchFamily_ = static_cast<uint8_t>(profile_.GetProfileInt(kSettings, QStringLiteral("FontFamily"), fontPitchFamily_));
    logDir_ = withSlash(profile_.GetProfileString(kSettings, QStringLiteral("LogDir"), QDir::currentPath()));
}

void CTerminalApp::WriteFlagsAndFont(bool fontChanged) {
    profile_.WriteProfileInt(kSettings, QStringLiteral("flags"), (openAllWindows_ ? 1 : 0) | (fontItalic_ ? 2 : 0));
    if (!fontChanged) return;
    profile_.WriteProfileString(kSettings, QStringLiteral("FontFaceName"), fontFace_);
    profile_.WriteProfileInt(kSettings, QStringLiteral("FontHeight"), fontHeight_);
    profile_.WriteProfileInt(kSettings, QStringLiteral("FontWeight"), fontWeight_);
    profile_.WriteProfileInt(kSettings, QStringLiteral("FontFamily"), fontPitchFamily_);
}

// Stores the text as typed; the closing slash is added only to the copy in memory, here in
// OnPreferences and again by ReadSettings.
void CTerminalApp::WriteLogDir(const QString& text) { profile_.WriteProfileString(kSettings, QStringLiteral("LogDir"), text); }

// Builds a font from the stored values. The sign of the height is dropped, so -16 means 16 pixels,
// and 0 leaves the size to Qt. Weight 0 means normal; other weights are held within 100 to 900, so
// 950 becomes 900.
QFont CTerminalApp::ScreenFont() const {
    QFont f(fontFace_);
    if (fontHeight_ != 0) f.setPixelSize(std::abs(fontHeight_));
    f.setWeight(fontWeight_ == 0 ? QFont::Normal : static_cast<QFont::Weight>(std::clamp(fontWeight_, 100, 900)));
    f.setItalic(fontItalic_ != 0);
    // Fixed pitch (bit 0) or the modern family: a face that is missing
    // falls back to a monospaced one.
    if ((fontPitchFamily_ & 1) || (fontPitchFamily_ & 0xF0) == 0x30) {
        f.setFixedPitch(true);
        f.setStyleHint(QFont::TypeWriter);
    }
    return f;
}

// Commands not listed count as enabled. With one of three windows minimized, both minimize all and
// restore all are enabled, as each needs just one window it can change.
bool CTerminalApp::IsCommandEnabled(int id) const {
    const auto windows = mainFrame_ ? mainFrame_->mdiArea()->subWindowList() : QList<QMdiSubWindow*>();
    switch (id) {
    case ID_TRACE_START: return !traceRunning_ && !connections_.empty();
    case ID_TRACE_STOP: return traceRunning_;
    case ID_DISCONNECT: return !connections_.empty();
    case ID_SHOW_WINDOWS: return !ScreensWithoutWindow().empty();
    case ID_CLOSE_ALL: return !windows.isEmpty();
    case ID_MINIMIZE_ALL:
        return std::any_of(windows.begin(), windows.end(), [](QMdiSubWindow* w) { return !w->isMinimized(); });
    case ID_RESTORE_ALL:
        return std::any_of(windows.begin(), windows.end(), [](QMdiSubWindow* w) { return w->isMinimized(); });
    case ID_EDIT_UNDO:
    case ID_EDIT_CUT:
    case ID_EDIT_COPY:
    case ID_EDIT_PASTE: return false;
    default: return true;
    }
}

bool CTerminalApp::IsCommandChecked(int id) const { return id == ID_LOG_NEW_SCREENS && logNewScreens_; }

// Checks at the moment of running, so a posted command that has become disabled in the meantime is
// dropped. True means that the command was run, not that it succeeded.
bool CTerminalApp::RunCommand(int id) {
    if (!IsCommandEnabled(id)) return false;
    OnCommand(id);
    if (mainFrame_) mainFrame_->UpdateUi();
    return true;
}

void CTerminalApp::PostCommand(int id) {
    // With this object as context, a queued call is discarded if the object is destroyed first.
    QMetaObject::invokeMethod(this, [this, id] { RunCommand(id); }, Qt::QueuedConnection);
}

void CTerminalApp::OnCommand(int id) {
    switch (id) {
    case ID_AUTHERROR: OnAuthError(); break;
    case ID_AUTOCONNECT_FIRST: OnAutoConnect(true); break;
    case ID_AUTOCONNECT_RETRY: OnAutoConnect(false); break;
    case ID_CONNECT: OnConnect(); break;
    case ID_DISCONNECT: OnDisconnect(); break;
    case ID_SHOW_WINDOWS: OnShowWindows(); break;
    case ID_CLOSE_ALL: OnCloseAll(); break;
    case ID_TRACE_START: OnTraceStart(); break;
    case ID_TRACE_STOP: OnTraceStop(); break;
    case ID_PREFERENCES: OnPreferences(); break;
    case ID_LOG_NEW_SCREENS: OnLogNewScreens(); break;
    case ID_MINIMIZE_ALL: OnMinimizeAll(true); break;
    case ID_RESTORE_ALL: OnMinimizeAll(false); break;
    case ID_APP_ABOUT: OnAbout(); break;
    case ID_APP_EXIT:
        // Closes the window instead of quitting directly, so leaving by the menu takes the same
        // path as closing the window.
        if (mainFrame_) mainFrame_->close();
        break;
    default: break;
    }
}

// Cancelling changes nothing. A new font isn't applied to open windows here; views pick it up in
// OnInitialUpdate when they are created.
void CTerminalApp::OnPreferences() {
    CPrefsDlg dialog(openAllWindows_, logDir_, ScreenFont(), mainFrame_);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    openAllWindows_ = dialog.openAll();
    if (dialog.fontChanged()) {
        const QFont& f = dialog.font();
        fontFace_ = f.family();
        // QFontInfo gives the real pixel size even when the font was chosen in points, where
        // QFont's own pixel size is -1. It is stored as a negative number, which ScreenFont turns
        // back.
        fontHeight_ = -QFontInfo(f).pixelSize();
        fontWeight_ = f.weight();
        fontItalic_ = f.italic() ? 1 : 0;
        // 49 is 0x31, which meets both tests in ScreenFont, so a font chosen here asks for a
        // monospaced fallback.
        fontPitchFamily_ = 49;
    }
    WriteFlagsAndFont(dialog.fontChanged());
    const QString typed = dialog.logDirText();
    if (typed != logDir_) {
        WriteLogDir(typed);
        logDir_ = withSlash(typed);
    }
}

void CTerminalApp::OnAbout() {
    CAboutBuild build{QStringLiteral("About RI Devadir Oradiri"),
                      kVersionFormat,
                      {QStringLiteral("libkrbase.so"), QStringLiteral("libQt6Widgets.so.6"),
                       QStringLiteral("libQt6Gui.so.6"), QStringLiteral("libQt6Core.so.6"),
                       QStringLiteral("libstdc++.so.6")},
                      QStringLiteral("%1 bytes"),
                      QStringLiteral("Can't get version information!"),
                      {QStringLiteral("This program allows remote diagnosis and testing of KRSVC."),
                       QStringLiteral("** Version of 12/5/98**")}};
    CAboutBox box(build, mainFrame_);
    UiSeam().RunDialog(box);
}

void CTerminalApp::OnTraceStart() {
    if (connections_.empty()) return;
    const QString name = UiSeam().SaveFileName(mainFrame_, QStringLiteral("Save As"));
    if (name.isEmpty()) return;
    // Opened in a local first, so a failure leaves the trace state as it was.
    auto file = std::make_unique<QFile>(name);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ShowMessage(QStringLiteral("Can't open log"), mainFrame_);
        return;
    }
    traceFile_ = std::move(file);
    for (CPiciSocket* c : connections_) c->SetTrace(traceFile_.get());
    traceRunning_ = true;
}

void CTerminalApp::OnTraceStop() {
    if (!traceRunning_) return;
    // The connections hold a plain pointer to the file, so it is taken from them before the file
    // is destroyed.
    for (CPiciSocket* c : connections_) c->SetTrace(nullptr);
    traceFile_.reset();
    traceRunning_ = false;
}

void CTerminalApp::OnLogNewScreens() {
    // Read when a document opens, so windows already open keep the logging they started with.
    logNewScreens_ = !logNewScreens_;
    if (!logNewScreens_) return;
    ShowInformation(QStringLiteral("All string output of newly created screens will now be written to files under "
                                   "the log directory '%1'; for example, the screen \"Default Output\" of a "
                                   "connection to srv01 is logged to '%2srv01/Default Output.log'.")
                        .arg(logDir_, logDir_),
                    mainFrame_);
}

void CTerminalApp::OnCloseAll() {
    if (mainFrame_) mainFrame_->mdiArea()->closeAllSubWindows();
}

void CTerminalApp::OnMinimizeAll(bool minimize) {
    if (!mainFrame_) return;
    for (QMdiSubWindow* w : mainFrame_->mdiArea()->subWindowList()) {
        if (minimize && !w->isMinimized()) w->showMinimized();
        if (!minimize && w->isMinimized()) w->showNormal();
    }
}

// A screen counts as shown while a document is bound to it: three screens with one window give {1,
// 3}.
std::pair<int, int> CTerminalApp::ScreenCounts() const {
    int shown = 0, all = 0;
    for (CPiciSocket* c : connections_)
        for (const auto& s : c->GetScreens()) {
            ++all;
            if (s->document) ++shown;
        }
    return {shown, all};
}

// Returns names and numbers instead of pointers. OnOpenDocument looks the screen up again, so one
// that has gone by then is simply not opened.
std::vector<CScreenOpenRequest> CTerminalApp::ScreensWithoutWindow() const {
    std::vector<CScreenOpenRequest> requests;
    for (CPiciSocket* c : connections_)
        for (const auto& s : c->GetScreens())
            if (!s->document) requests.push_back({c->GetDisplayName(), s->name, s->number});
    return requests;
}

void CTerminalApp::OpenScreenWindow(const CScreenOpenRequest& request) {
    if (!mainFrame_) return;
    auto doc = std::make_unique<CPWDoc>(this);
    if (!doc->OnOpenDocument(request)) return;
    // The title must be set before the frame is made, as the frame's constructor reads it.
    doc->SetPathName(request);
    auto* frame = new CPWFrame(std::move(doc));
    mainFrame_->mdiArea()->addSubWindow(frame);
    // Creates the control, so it has to come before adjustSize, which needs the view's size, and
    // before the focus call below.
    frame->view()->OnInitialUpdate();
    frame->adjustSize();
    frame->show();
    frame->view()->control()->setFocus();
    mainFrame_->UpdateUi();
}
