// The system control in a process of its own: registration and the
// profile in scratch hives, the bridge's events from library threads, and
// the one-call guard with a remote call held on the client object
// library's transport seam.
#include "ob/obops.h"
#include "ob/obrpc.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <atomic>
#include <filesystem>
#include <thread>

#include "axapp.h"
#include "axbridge.h"
#include "axdispatch.h"
#include "axserver.h"
#include "axstate.h"
#include "axsys.h"
#include "axtypelib.h"
#include "ob/obiter.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "terminal/appprofile.h"
#include "terminal/singleinstance.h"
#include "terminal/uiseam.h"
#include "tests/support/scratch.h"
#include "tests/support/qtapp.h"

using namespace ax;
namespace reg = kr::reg;

namespace {

// Message boxes and beeps as lines.
struct ScriptedSeam : CUiSeam {
    QStringList boxes;
    int beeps = 0;
    std::function<void()> onBox;
    int lastErrorAtBox = 0;
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons,
                                           QMessageBox::StandardButton defaultButton) override {
        boxes << text;
        if (onBox)
            onBox();
        return defaultButton;
    }
    void Beep(int, int) override { ++beeps; }
};

// Every event of every control, as "Name arg arg".
struct Events {
    QStringList seen;
    std::function<void(const QString&)> onEvent;
    int id = axAddEventSink([this](QObject*, const AxMember& ev, const QVariantList& args) {
        QString line = QString::fromLatin1(ev.name);
        for (const QVariant& a : args)
            line += u' ' + a.toString();
        seen << line;
        if (onEvent)
            onEvent(line);
    });
    ~Events() { axRemoveEventSink(id); }
    int count(const QString& line) const { return int(seen.count(line)); }
};

class AxSys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        krtest::qtApp("axsys_test");
    }
    void SetUp() override {
        dir_ = krtest::freshDir("axsys");
        setenv("KR_ROOT", (dir_ + "/root").c_str(), 1);
        kr::rootSet(dir_ + "/root");
        reg::rootDirSet(reg::Root::CurrentUser, dir_ + "/user");
        reg::rootDirSet(reg::Root::LocalMachine, dir_ + "/machine");
        SetUiSeam(&seam_);
    }
    void TearDown() override {
        SetUiSeam(nullptr);
        axApp().ExitInstance();
        reg::rootDirSet(reg::Root::CurrentUser, "");
        reg::rootDirSet(reg::Root::LocalMachine, "");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Runs the GUI's events until `done` (bounded).
    template <class F>
    bool pumpUntil(F done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    std::string dir_;
    ScriptedSeam seam_;
};

TEST_F(AxSys, RegistrationLeavesNothingBehind) {
    const reg::Hive user(reg::Root::CurrentUser);
    const std::u16string sys = u"Software\\Classes\\CLSID\\{94CB9F6D-3CC3-11D0-AE58-00A0249C52FC}";
    EXPECT_EQ(DllRegisterServer(), 0);
    EXPECT_EQ(DllRegisterServer(), 0);
    reg::Value v;
    ASSERT_EQ(user.getValue(u"Software\\Classes\\KR.AxCal.1\\CLSID", u"", v), reg::Status::Ok);
    EXPECT_EQ(v.text, u"{D527EC16-CB3A-11D1-BBB9-00AA003F5481}");
    ASSERT_EQ(user.getValue(sys + u"\\MiscStatus\\1", u"", v), reg::Status::Ok);
    EXPECT_EQ(v.text, u"131473");
    ASSERT_EQ(user.getValue(sys + u"\\ProgID", u"", v), reg::Status::Ok);
    EXPECT_EQ(v.text, u"KR.AxSysCtrl.1");
    ASSERT_EQ(user.getValue(u"Software\\Classes\\TypeLib\\{94CB9F6A-3CC3-11D0-AE58-00A0249C52FC}\\2.0", u"", v),
              reg::Status::Ok);
    EXPECT_EQ(v.text, u"Korrind Systems ActiveX Controls");
    // Objects have no factory: no class entry.
    EXPECT_EQ(user.openKey(u"Software\\Classes\\CLSID\\{48BCF9B5-3CC5-11D0-AE58-00A0249C52FC}"),
              reg::Status::KeyNotFound);
    // The control is made by its ProgID.
    std::unique_ptr<QObject> made(createControl("KR.AxSysCtrl.1"));
    EXPECT_NE(made, nullptr);

    EXPECT_EQ(DllUnregisterServer(), 0);
    std::vector<std::u16string> left;
    ASSERT_EQ(user.subkeys(u"Software\\Classes", left), reg::Status::Ok);
    for (const char16_t* k : {u"CLSID", u"Interface", u"TypeLib"}) {
        std::vector<std::u16string> under;
        if (user.subkeys(u"Software\\Classes\\" + std::u16string(k), under) == reg::Status::Ok) {
            EXPECT_TRUE(under.empty()) << QString::fromStdU16String(k).toStdString();
        }
    }
    for (const std::u16string& k : left)
        EXPECT_FALSE(QString::fromStdU16String(k).startsWith("KR.")) << QString::fromStdU16String(k).toStdString();
    EXPECT_EQ(DllUnregisterServer(), 0);
}

TEST_F(AxSys, ProfileVersionAndSettings) {
    const CAppProfile profile("Korrind Systems", "Management Console");
    ASSERT_TRUE(axApp().InitInstance());
    EXPECT_EQ(profile.GetProfileString("Settings", "Version"), "2.0");
    ASSERT_TRUE(profile.WriteProfileString("Settings", "Version", "1.5"));
    ASSERT_TRUE(axApp().InitInstance());
    EXPECT_EQ(profile.GetProfileString("Settings", "Version"), "1.5");
    ASSERT_TRUE(profile.WriteProfileString("Settings", "Version", ""));
    ASSERT_TRUE(axApp().InitInstance());
    EXPECT_EQ(profile.GetProfileString("Settings", "Version"), "2.0");

    CAxSys sys;
    EXPECT_EQ(axDispatch(&sys, 15, AxGet, {QString("Width")}).value.toInt(), 0);
    EXPECT_EQ(axDispatch(&sys, 16, AxGet, {QString("Last")}).value.toString(), "");
    EXPECT_EQ(axDispatch(&sys, 15, AxPut, {QString("Width"), 640}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&sys, 16, AxPut, {QString("Last"), QString("kra")}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&sys, 15, AxGet, {QString("WIDTH")}).value.toInt(), 640);
    EXPECT_EQ(axDispatch(&sys, 16, AxGet, {QString("last")}).value.toString(), "kra");
    // The designed key, where `krreg --user` shows it.
    reg::Value v;
    ASSERT_EQ(reg::Hive(reg::Root::CurrentUser)
                  .getValue(u"Software\\Korrind Systems\\Management Console\\Settings", u"Width", v),
              reg::Status::Ok);
    EXPECT_EQ(v.number, 640u);
}

TEST_F(AxSys, SmallQuestions) {
    CAxSys sys;
    EXPECT_EQ(axDispatch(&sys, 1, AxPut, {QString("-NoDiscover -DEMO")}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&sys, 1, AxGet).value.toString(), "-nodiscover -demo");
    EXPECT_TRUE(axSwitch("-demo"));
    EXPECT_TRUE(axDispatch(&sys, 8, AxGet).value.toBool()) << "OkToExit before ConnectAll";
    // The registered owner from the machine hive, or the failure's text.
    EXPECT_EQ(axDispatch(&sys, 7, AxGet).value.toString(), "key not found");
    const reg::Hive machine(reg::Root::LocalMachine);
    const std::u16string key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    ASSERT_EQ(machine.setValue(key, u"RegisteredOwner", reg::Value::sz(u"Ann"), true), reg::Status::Ok);
    ASSERT_EQ(machine.setValue(key, u"RegisteredOrganization", reg::Value::sz(u"Korrind"), true), reg::Status::Ok);
    EXPECT_EQ(axDispatch(&sys, 7, AxGet).value.toString(), "Ann;Korrind");
    // Attach wraps a window; Detach undoes it.
    QWidget window;
    EXPECT_EQ(axDispatch(&sys, 12, AxMethod, {int(window.winId())}).hr, kAxOk);
    EXPECT_EQ(sys.attached(), &window);
    EXPECT_EQ(axDispatch(&sys, 13, AxMethod).hr, kAxOk);
    EXPECT_EQ(sys.attached(), nullptr);
    EXPECT_FALSE(axDispatch(&sys, 14, AxMethod, {false}).value.toBool()) << "no console runs";
    // A running console is asked to come forward by its title.
    int forwarded = 0;
    CSingleInstance console("Quillbank Management Console", [&] { ++forwarded; });
    ASSERT_TRUE(console.Claim());
    EXPECT_FALSE(axDispatch(&sys, 14, AxMethod, {true}).value.toBool()) << "not the other product's";
    EXPECT_TRUE(axDispatch(&sys, 14, AxMethod, {false}).value.toBool());
    EXPECT_TRUE(pumpUntil([&] { return forwarded == 1; }));
    EXPECT_FALSE(axDispatch(&sys, 11, AxMethod).value.toBool());

    struct Case { const char* servers; std::vector<std::u16string> names; } cases[] = {
        {" kra , krb,\tkrc ", {u"kra", u"krb", u"krc"}},
        {"", {}},
        {"kra,,krb", {u"kra", u"", u"krb"}},
        {"kra,", {u"kra"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAxSys::SplitServers(c.servers), c.names) << c.servers;
}

// A server object known by name only asks no server: names are its own,
// counts 0, texts their defaults, methods do nothing.
TEST_F(AxSys, AServerKnownByNameOnly) {
    CAxServer byName(nullptr, "tsone");
    struct Case { int32_t dispid; unsigned kind; QVariantList args; QVariant want; } cases[] = {
        {1, AxGet, {}, QString("tsone")},
        {2, AxGet, {}, true},
        {3, AxGet, {}, false},
        {4, AxGet, {}, 0},
        {5, AxGet, {}, QString(26, u'0')},
        {7, AxGet, {}, QString()},
        {8, AxGet, {}, 0},
        {9, AxGet, {}, false},
        {10, AxGet, {}, 0},
        {22, AxGet, {}, QString("tsone")},
        {23, AxGet, {}, QString("tsone")},
        {24, AxGet, {}, 0},
        {25, AxGet, {}, QString("tsone")},
        {26, AxGet, {}, QString("tsone")},
        {43, AxGet, {}, false},
        {45, AxGet, {}, false},
        {78, AxMethod, {0}, QString()},
        {79, AxMethod, {QVariant::fromValue<QObject*>(&byName), QString("D:\\>E:\\x")}, QString()},
        {88, AxGet, {QString("tsone")}, false},
    };
    for (const Case& c : cases) {
        const AxResult r = axDispatch(&byName, c.dispid, c.kind, c.args);
        EXPECT_EQ(r.hr, kAxOk) << c.dispid;
        EXPECT_EQ(r.value, c.want) << c.dispid << " " << r.value.toString().toStdString();
    }
    for (int32_t method : {46, 47, 48, 50})
        EXPECT_EQ(axDispatch(&byName, method, AxMethod, method >= 48 ? QVariantList{7} : QVariantList{}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&byName, 25, AxPut, {QString("alias")}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&byName, 25, AxGet).value.toString(), "tsone");
    // Before the first ConnectAll there is no iterator to ask.
    EXPECT_EQ(axDispatch(&byName, 90, AxMethod, {QString("kra")}).value.value<QObject*>(), nullptr);
    EXPECT_TRUE(seam_.boxes.isEmpty());
}

TEST(AxCrash, KRCrashTraps) { EXPECT_EXIT(KRCrash(), ::testing::KilledBySignal(SIGTRAP), ""); }

// Library threads' callbacks become events on the GUI thread, each with
// its own numbers and in the order they came; none is dropped.
TEST_F(AxSys, BridgeTable) {
    Events events;
    {
        CAxSys sys;
        std::thread([] {
            axBridgeSlotScan(0, nullptr, 12, 345);
            axBridgeSlotScan(0, nullptr, 12, 100000); // beyond the old packing
            axBridgeRestoreProgress(0, nullptr, 7, 3);
            axBridgeRestoreProgress(0, nullptr, 65535, 5);
            const uint32_t times[] = {0xFFFFFFFFu, 0};
            axBridgeVersions(0, 2, times);
            axBridgeFiles(0, 0);
            axBridgeReport(0, nullptr, 1);
            axBridgeRestoreComplete(0, nullptr, 0);
            axBridgeRecoveryState(0, nullptr, 7);
            axBridgeLibrariesPaused(0);
            axBridgeLibrariesResumed(0);
        }).join();
        ASSERT_TRUE(pumpUntil([&] { return events.seen.size() >= 11; })) << events.seen.join('\n').toStdString();
        EXPECT_EQ(events.seen, QStringList({"GotSlotScanned 12 345", "GotSlotScanned 12 100000",
                                            "GotRestoreProgress 7 3", "GotRestoreProgress 65535 5",
                                            "GotVersion -1", "GotVersion 25569", "GotReport true",
                                            "GotRestoreComplete false", "GotRecoveryState 7", "LibrariesArePaused",
                                            "LibrariesAreResumed"}));

        // Events that come while the console's handler pumps all fire,
        // in order, whether inside the handler or after it.
        events.seen.clear();
        events.onEvent = [&](const QString& line) {
            if (line != "GotFiles 1")
                return;
            std::thread([] {
                axBridgeFiles(0, 2);
                axBridgeFiles(0, 3);
            }).join();
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
        };
        axBridgeFiles(0, 1);
        ASSERT_TRUE(pumpUntil([&] { return events.seen.size() >= 3; }));
        events.onEvent = nullptr;
        EXPECT_EQ(events.seen, QStringList({"GotFiles 1", "GotFiles 2", "GotFiles 3"}));
        events.seen.clear();
        axBridgeFiles(0, 4);
    }
    // What was queued for a control that went is dropped with it; with no
    // control nothing is queued.
    axBridgeFiles(0, 5);
    QCoreApplication::processEvents();
    EXPECT_TRUE(events.seen.isEmpty()) << events.seen.join('\n').toStdString();
}

// The log-on question from a library thread: AuthRequired runs on the GUI
// thread while the asking thread waits; an answer given there stands, a
// question left unanswered (or asked with no system control) is refused.
TEST_F(AxSys, LogOnQuestionFromAnotherThread) {
    Events events;
    auto sys = std::make_unique<CAxSys>();
    axApp().EnsureIterator();
    CObServer* server = axApp().iterator()->NewCServer(u"kra", 0, 0, u"");
    OBCredentialsInformationStruct* record = server->GetPtrCredentialsInformation();
    QThread* eventThread = nullptr;
    auto ask = [&](bool answer) {
        record->Waiting = 1;
        record->Result = 7;
        events.onEvent = [&, answer](const QString& line) {
            if (!line.startsWith("AuthRequired"))
                return;
            eventThread = QThread::currentThread();
            if (answer) {
                record->Result = 1;
                server->CredentialsGo();
            }
        };
        std::atomic<bool> done{false};
        std::thread asking([&] {
            axBridgeCredentials(0, server);
            done = true;
        });
        const bool returned = pumpUntil([&] { return done.load(); });
        asking.join();
        return returned;
    };
    ASSERT_TRUE(ask(false));
    EXPECT_EQ(eventThread, QThread::currentThread());
    EXPECT_EQ(record->Waiting, 0u);
    EXPECT_EQ(record->Result, 0u);
    ASSERT_TRUE(ask(true));
    EXPECT_EQ(record->Result, 1u);
    EXPECT_EQ(events.count("AuthRequired "), 2) << events.seen.join('|').toStdString();

    sys.reset();
    record->Waiting = 1;
    record->Result = 7;
    std::thread([&] { axBridgeCredentials(0, server); }).join();
    EXPECT_EQ(record->Waiting, 0u);
    EXPECT_EQ(record->Result, 0u);
    EXPECT_EQ(events.count("AuthRequired "), 2) << events.seen.join('|').toStdString();
}

// The window thread's call is held on the transport seam; an event
// handler meanwhile starts a second call: it is refused with one beep,
// the busy text in a message box and RPCError; the first call is framed
// once. A quit asked meanwhile ends the loop after the call.
std::atomic<bool> holding{false}, released{false};
bool holdGlobal(__obRpcSlotStruct* slot) {
    if (slot->Operation == 29) {
        holding = true;
        for (int i = 0; i < 20000 && !released; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(AxSys, OneCallAtATime) {
    Events events;
    CAxSys sys;
    axApp().EnsureIterator();
    obRpcTransportSeamSet(holdGlobal);
    CObServer* server = axApp().iterator()->NewCServer(u"kra", 0, 0, u"");
    ASSERT_NE(server, nullptr);
    CAxServer second(server);
    // A list row's server: the list's LastError has the code before the
    // message box shows.
    QWidget list;
    list.setProperty("LastError", 0);
    second.setOwnerList(&list);
    seam_.onBox = [&] { seam_.lastErrorAtBox = list.property("LastError").toInt(); };
    uint32_t firstCode = 1;
    bool secondDone = false;
    std::thread releaser;
    QTimer::singleShot(0, &sys, [&] {
        // A library thread's event arrives while the call is held.
        releaser = std::thread([&] {
            for (int i = 0; i < 10000 && !holding; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            axBridgeFiles(0, 1);
        });
        if (obNetCallsBefore()) {
            __gseaInfo eas;
            obEASInfoInit(eas);
            KRtiGlobalInfoStruct info{};
            firstCode = objkGlobalInfoGet(nullptr, &info, &eas);
            obNetCallsAfter();
        }
    });
    events.onEvent = [&](const QString& line) {
        if (line != "GotFiles 1")
            return;
        EXPECT_EQ(axDispatch(&second, 46, AxMethod).hr, kAxOk);
        secondDone = true;
        QCoreApplication::quit();
        released = true;
    };
    QTimer::singleShot(30000, [] { QCoreApplication::exit(2); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    releaser.join();
    obRpcTransportSeamSet(nullptr);
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(firstCode, 0u);
    EXPECT_EQ(seam_.beeps, 1);
    const QString busy = "Server is busy; please wait for the previous action to finish";
    EXPECT_EQ(seam_.boxes, QStringList{busy});
    EXPECT_EQ(seam_.lastErrorAtBox, 40010);
    EXPECT_EQ(events.count("RPCError " + busy), 1);
    EXPECT_EQ(events.count("BeforeRPC"), 1);
    EXPECT_EQ(events.count("AfterRPC"), 1);
    // The call ended after the second was refused.
    EXPECT_LT(events.seen.indexOf("RPCError " + busy), events.seen.indexOf("AfterRPC"));
}

} // namespace
