/*
 * Implements the root control and describes it to the dispatch layer through tables of numbered
 * members and events. Construction counts the control and runs Init, which makes it the current
 * one and installs the hooks around remote calls; the last destructor removes them. During a call,
 * beforeCall claims the one-call flag, pump keeps events moving and afterCall gives the flag back.
 * ConnectAll wires the bridge's callbacks into the server iterator before it starts looking for
 * servers. Settings go straight to the application's profile.
 */
#include "axsys.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPainter>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

#include "axapp.h"
#include "axbridge.h"
#include "axdispatch.h"
#include "axhooks.h"
#include "axjobparams.h"
#include "axruleset.h"
#include "axstate.h"
#include "ob/obiter.h"
#include "platform/registry/krregistry.h"
#include "terminal/appprofile.h"
#include "terminal/singleinstance.h"
#include "terminal/uiseam.h"

using namespace ax;

namespace {

// The first column is the number callers dispatch by, so a number must keep its meaning. Names and
// types have to match the properties and invokable methods of CAxSys.
const AxMember kSysMembers[] = {
    {1, "Command", AxKind::PropRW, AxType::String, {}},
    {2, "BuildNumber", AxKind::PropRO, AxType::I4, {}},
    {3, "VersionString", AxKind::PropRO, AxType::String, {}},
    {4, "BuildString", AxKind::PropRO, AxType::String, {}},
    {5, "JobParams", AxKind::PropRO, AxType::Object, {}},
    {6, "Ruleset", AxKind::PropRO, AxType::Object, {}},
    {7, "RegisteredInfo", AxKind::PropRO, AxType::String, {}},
    {8, "OkToExit", AxKind::PropRO, AxType::Bool, {}},
    {9, "ConnectAll", AxKind::Method, AxType::Bool, {{"Servers", AxType::String}}},
    {10, "Init", AxKind::Method, AxType::Void, {}},
    {11, "WideFont", AxKind::Method, AxType::Bool, {}},
    {12, "Attach", AxKind::Method, AxType::Void, {{"hWnd", AxType::I4}}},
    {13, "Detach", AxKind::Method, AxType::Void, {}},
    {14, "AppIsRunning", AxKind::Method, AxType::Bool, {{"IsVUR", AxType::Bool}}},
    {15, "IntegerSetting", AxKind::IndexedRW, AxType::I4, {{"Entry", AxType::String}}},
    {16, "StringSetting", AxKind::IndexedRW, AxType::String, {{"Entry", AxType::String}}},
};

// The numbers are what axFire is given: beforeCall fires 1, afterCall 2 and axReportError 16.
// Renumbering a row means changing those calls too.
const AxMember kSysEvents[] = {
    {1, "BeforeRPC", AxKind::Event, AxType::Void, {}},
    {2, "AfterRPC", AxKind::Event, AxType::Void, {}},
    {3, "Changed", AxKind::Event, AxType::Void, {{"Server", AxType::Object}}},
    {4, "AuthRequired", AxKind::Event, AxType::Void, {{"Server", AxType::Object}}},
    {5, "PPairChanged", AxKind::Event, AxType::Void, {{"PPair", AxType::Object}}},
    {6, "LibrariesArePaused", AxKind::Event, AxType::Void, {}},
    {7, "GotFiles", AxKind::Event, AxType::Void, {{"numFiles", AxType::I4}}},
    {8, "GotVersion", AxKind::Event, AxType::Void, {{"date", AxType::Date}}},
    {9, "GotReport", AxKind::Event, AxType::Void, {{"bDone", AxType::Bool}}},
    {10, "GotSlotScanned", AxKind::Event, AxType::Void, {{"NumScanned", AxType::I4}, {"NumTotal", AxType::I4}}},
    {11, "GotRecoveryState", AxKind::Event, AxType::Void, {{"State", AxType::I2}}},
    {12, "GotRestoreComplete", AxKind::Event, AxType::Void, {{"Success", AxType::Bool}}},
    {13, "GotRestoreProgress", AxKind::Event, AxType::Void, {{"TapeID", AxType::I4}, {"Stage", AxType::I2}}},
    {14, "LibrariesAreResumed", AxKind::Event, AxType::Void, {}},
    {15, "F1", AxKind::Event, AxType::Void, {{"Shifted", AxType::Bool}}},
    {16, "RPCError", AxKind::Event, AxType::Void, {{"Message", AxType::String}}},
    {17, "Progress", AxKind::Event, AxType::Void,
     {{"Msg", AxType::String}, {"Flags", AxType::String}, {"Reply", AxType::StringRef}}},
};

const AxInterface kDAxSys{"_DAxSys", "{94CB9F6B-3CC3-11D0-AE58-00A0249C52FC}", kSysMembers};
const AxInterface kDAxSysEvents{"_DAxSysEvents", "{94CB9F6C-3CC3-11D0-AE58-00A0249C52FC}", kSysEvents};
// Registered during static initialisation, which runs top to bottom within a file, so the tables
// and interfaces must stay above these objects.
const AxRegisterInterface regSys(kDAxSys), regSysEvents(kDAxSysEvents);

// Ties the control's ProgID to its two interfaces by name; the strings must equal those in kDAxSys
// and kDAxSysEvents. The factory passes no parent, so whoever creates the control owns it.
const AxControlClass kSysClass{"AxSys",
                               "{94CB9F6D-3CC3-11D0-AE58-00A0249C52FC}",
                               "KR.AxSysCtrl.1",
                               "Korrind Systems sys Control",
                               "_DAxSys",
                               "_DAxSysEvents",
                               [] { return static_cast<QObject*>(new CAxSys); }};
const AxRegisterControl regSysClass(kSysClass);

const char kVersion[] = "V2.2.1 Build 1545-0";
const QString kSettings = QStringLiteral("Settings");

// Process-wide: the hooks live while any AxSys lives; the flag is the
// window thread's one call at a time.
std::mutex countLock;
// Guarded by countLock.
int sysCount = 0;

// Runs on the window thread only: the hooks object answers for it alone.
int beforeCall(uintptr_t) {
    // The flag is claimed before BeforeRPC fires, so a handler that tries a remote call of its own
    // is refused as well. Returning 0 refuses the call, 1 lets it go ahead.
    if (!axCallBegin()) {
        UiSeam().Beep(0, 0); // the exclamation beep
        return 0;
    }
    if (QObject* sys = axCurrentSystemControl())
        axFire(sys, 1);
    return 1;
}

void afterCall(uintptr_t) {
    if (QObject* sys = axCurrentSystemControl())
        axFire(sys, 2);
    // Released last: while AfterRPC handlers run, the call still counts as in progress and a new
    // one is refused.
    axCallEnd();
}

// Every remote call of the window thread keeps the program's events
// running; a quit asked meanwhile stays for the program's own loop.
// Not while a window is being torn down (see axPumpHold).
void pump(void*) {
    // AllEvents includes user input, so a click can start a second call from in here; beforeCall
    // is what turns it away.
    if (!axPumpHeld())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace

AxTimeFormat axTimeFormat() {
    static const AxTimeFormat format = [] {
        const QString f = QLocale::system().timeFormat(QLocale::ShortFormat);
        // A pattern with an AM/PM marker contains an "a" in either case. "h:mm AP" gives 12-hour
        // without leading zero, "HH:mm" gives 24-hour with one.
        return AxTimeFormat{!f.contains(QLatin1Char('a'), Qt::CaseInsensitive),
                            f.startsWith(QLatin1String("HH")) || f.startsWith(QLatin1String("hh"))};
    }();
    return format;
}

CAxSys::CAxSys(QWidget* parent) : QWidget(parent), rules_(std::make_shared<AxRules>()) {
    setObjectName(QStringLiteral("AxSys"));
    {
        // Counted before Init installs the hooks, so another control's destructor finds the count
        // above zero and leaves them in place.
        std::lock_guard g(countLock);
        ++sysCount;
    }
    // Called for its side effect: the locale is read now, and later changes to it are not seen.
    axTimeFormat();
    Init();
}

QObject* CAxSys::JobParams() const { return new CAxJobParams(&jobParams_); }

QObject* CAxSys::Ruleset() const { return new CAxRuleset(rules_); }

CAxSys::~CAxSys() {
    attached_ = nullptr;
    // Library threads find no current control from here on; what they
    // posted to this one goes with it.
    axClearCurrentSystemControl(this);
    // Held across the count and the removal, so no new control can be counted between the two.
    std::lock_guard g(countLock);
    if (--sysCount < 1)
        axHooksRemove();
}

// May be called again at any time; it makes this control the current one in place of whichever ran
// Init last.
void CAxSys::Init() {
    axSetCurrentSystemControl(this);
    axHooksInstall(beforeCall, afterCall, pump);
}

// Lower-cased because axSwitch compares case-sensitively: "-NoDiscover -DEMO" is stored, and read
// back, as "-nodiscover -demo". The shared copy belongs to the process, so the last control
// written to wins. Write it before ConnectAll, which looks for its switch there.
void CAxSys::setCommand(const QString& command) {
    command_ = command.toLower();
    axSetCommandLine(command_);
}

QString CAxSys::VersionString() const { return QString::fromLatin1(kVersion); }

// Gives "owner;organisation", for example "Ann;Korrind". If either value can't be read, the text
// of the first failure is returned in its place, such as "key not found".
QString CAxSys::RegisteredInfo() const {
    namespace reg = kr::reg;
    const reg::Hive machine(reg::Root::LocalMachine);
    const std::u16string key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    reg::Value owner, organisation;
    reg::Status s = machine.getValue(key, u"RegisteredOwner", owner);
    if (s == reg::Status::Ok)
        s = machine.getValue(key, u"RegisteredOrganization", organisation);
    if (s != reg::Status::Ok)
        return QString::fromLatin1(reg::statusText(s));
    return QString::fromStdU16String(owner.text) + u';' + QString::fromStdU16String(organisation.text);
}

bool CAxSys::OkToExit() const {
    CObServerIterator* it = axApp().iterator();
    // Before the first ConnectAll there may be no iterator, and then nothing holds up the exit.
    return !it || it->GetDiscoverThreadCount() == 0;
}

// Cuts at commas and trims each name, keeping empty ones in the middle: "kra,,krb" gives "kra", ""
// and "krb". A trailing comma adds nothing, since "kra," leaves an empty rest that ends the loop,
// and an empty string gives no names.
std::vector<std::u16string> CAxSys::SplitServers(const QString& servers) {
    std::vector<std::u16string> names;
    names.reserve(8);
    QString rest = servers;
    while (!rest.isEmpty()) {
        const qsizetype comma = rest.indexOf(u',');
        const QString name = comma < 0 ? rest : rest.left(comma);
        names.push_back(name.trimmed().toStdU16String());
        rest = comma < 0 ? QString() : rest.mid(comma + 1);
    }
    return names;
}

bool CAxSys::ConnectAll(const QString& Servers) {
    try {
        const std::vector<std::u16string> names = SplitServers(Servers);
        // Must come before iterator(), which can be null until then.
        axApp().EnsureIterator();
        CObServerIterator* it = axApp().iterator();
        it->SetCredentialsCallback(axBridgeCredentials, 0);
        it->SetStateChangeCallback(axBridgeStateChange, 0);
        axSetPairChangedCallback(axBridgePairChanged);
        // The switch skips discovery only; the servers named by the caller are still handed to
        // Initialize.
        if (!axSwitch("-nodiscover"))
            it->Discover(5000);
        it->Initialize(names);
        // True says that no step threw, not that the servers have answered.
        return true;
    } catch (const CObException& e) {
        // There is no owning list here, so no LastError is set; the user gets the box and
        // RPCError. Other standard exceptions just give false.
        axReportError(nullptr, int32_t(e.GetErrorCode()), QString::fromStdU16String(e.GetErrorMessage()));
    } catch (const std::exception&) {
    }
    return false;
}

// Asks the application's default locale, whereas axTimeFormat asks the system's.
bool CAxSys::WideFont() const { return QLocale().language() == QLocale::Japanese; }

// Going through unsigned keeps a handle with its top bit set from being sign-extended to a wider
// WId. A handle that belongs to no widget of this process leaves attached_ null.
void CAxSys::Attach(int hWnd) { attached_ = QWidget::find(WId(unsigned(hWnd))); }

void CAxSys::Detach() { attached_ = nullptr; }

// Not a mere query: a console that is found is also asked to come forward. The title must be
// exactly the one that console claimed.
bool CAxSys::AppIsRunning(bool IsVUR) const {
    return CSingleInstance::AskToComeForward(IsVUR ? QStringLiteral("Syncrest Management Console")
                                                   : QStringLiteral("Quillbank Management Console"));
}

// An entry never written reads as 0. Numbers and strings share the one section, so they should not
// share entry names.
int CAxSys::IntegerSetting(const QString& Entry) const { return axApp().profile().GetProfileInt(kSettings, Entry, 0); }

void CAxSys::setIntegerSetting(const QString& Entry, int value) {
    axApp().profile().WriteProfileInt(kSettings, Entry, value);
}

QString CAxSys::StringSetting(const QString& Entry) const {
    return axApp().profile().GetProfileString(kSettings, Entry);
}

void CAxSys::setStringSetting(const QString& Entry, const QString& value) {
    axApp().profile().WriteProfileString(kSettings, Entry, value);
}

void CAxSys::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
}
