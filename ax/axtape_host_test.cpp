// The tape, tape-action, rotation, alert, alert-routing, mail and
// report-settings objects against a storage server with a simulated
// library of 10 slots and 3 tapes in a test host, called by dispatch
// identity over the records the server gives; the alert log paged in by
// its scroll bar. The program runs itself inside the host for the part
// that talks to the server.

// The service host, the simulated library's settings and the service's
// command screen, made before Qt's keywords come in.
#include "tests/support/axhost.h"
#include "tests/support/console.h"
#include "tests/support/medialib.h"
namespace {
std::string libraryIni() {
    krtest::MediaLibrary library;
    library.slots = 10;
    library.tapes = {0, 4, 7};
    return library.ini();
}
} // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTreeView>
#include <QWidget>

#include "ax/axalert.h"
#include "ax/axdispatch.h"
#include "ax/axlvwalerts.h"
#include "ax/axreportcfg.h"
#include "ax/axserver.h"
#include "ax/axtape.h"
#include "ax/axtapetext.h"
#include "ob/obiter.h"
#include "ob/obreport.h"
#include "ob/observer.h"
#include "ob/obtape.h"
#include "platform/text/krtext.h"
#include "terminal/uiseam.h"
#include "tests/support/axinhost.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;
using namespace ax;

// ---- inside the host ----

using axtest::Seam;

QVariant get(QObject* o, int dispid, QVariantList args = {}) {
    const AxResult r = axDispatch(o, dispid, AxGet, args);
    EXPECT_EQ(r.hr, kAxOk) << dispid;
    return r.value;
}
void put(QObject* o, int dispid, QVariantList args) {
    EXPECT_EQ(axDispatch(o, dispid, AxPut, args).hr, kAxOk) << dispid;
}
QVariant call(QObject* o, int dispid, QVariantList args = {}) {
    const AxResult r = axDispatch(o, dispid, AxMethod, args);
    EXPECT_EQ(r.hr, kAxOk) << dispid;
    return r.value;
}
std::unique_ptr<QObject> object(const QVariant& v) { return std::unique_ptr<QObject>(v.value<QObject*>()); }

void alertRouting(CObServer* server, Seam& seam) {
    CAxAlertConfiguration routing(server->GetAlertConfiguration());
    EXPECT_GT(get(&routing, 1).toInt(), 0);
    ASSERT_GT(get(&routing, 3).toInt(), 0);
    auto item = object(get(&routing, 11, {0}));
    ASSERT_NE(item, nullptr);
    const int id = get(item.get(), 6).toInt();
    EXPECT_GT(id, 0);
    EXPECT_FALSE(get(item.get(), 1).toString().isEmpty());
    put(item.get(), 3, {QString("a;;b")});
    put(item.get(), 2, {get(item.get(), 2).toInt() | 8});
    EXPECT_EQ(get(item.get(), 5), true);
    call(&routing, 8);
    // Dropped and read again from the server: as saved.
    item.reset();
    call(&routing, 9);
    item = object(get(&routing, 11, {0}));
    EXPECT_EQ(get(item.get(), 6).toInt(), id);
    EXPECT_EQ(get(item.get(), 3).toString(), "a;b");
    EXPECT_EQ(get(item.get(), 2).toInt() & 8, 8);
    EXPECT_EQ(get(item.get(), 5), false);
    EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
    // The retired mail-profile settings: the server refuses them, each
    // member reports it by the error convention and returns nothing.
    EXPECT_EQ(get(&routing, 2).toString(), "");
    EXPECT_EQ(get(&routing, 4).toString(), "");
    EXPECT_EQ(call(&routing, 6).toString(), "");
    EXPECT_EQ(seam.shown.size(), 3) << seam.shown.join("\n").toStdString();
    seam.shown.clear();

    // The alerts the server holds: one made into an object shows its
    // record and its server, and goes when deleted.
    const auto alerts = [&] {
        std::vector<CObAlert> all;
        void* h = server->ALFindOpen();
        for (CObAlert a; server->ALFindNext(h, a);)
            all.push_back(a);
        server->ALFindClose(h);
        return all;
    };
    const std::vector<CObAlert> before = alerts();
    ASSERT_FALSE(before.empty());
    QObject list;
    CAxAlert alert(before.front(), server, &list);
    // A failed look-up of the alert's job is reported to the list, once.
    EXPECT_LE(seam.shown.size(), 1);
    EXPECT_EQ(seam.shown.isEmpty(), !list.property("LastError").isValid());
    seam.shown.clear();
    EXPECT_EQ(get(&alert, 3).toInt(), int(before.front().m_Key));
    EXPECT_EQ(uint32_t(get(&alert, 4).toInt()), before.front().m_Status.GetStatusCode());
    EXPECT_EQ(get(&alert, 6).toString(), QString::fromStdU16String(server->m_DisplayName));
    EXPECT_FALSE(get(&alert, 5).toString().isEmpty());
    const QString when = get(&alert, 7).toString();
    EXPECT_FALSE(when.isEmpty() || when == "n/a") << when.toStdString();
    EXPECT_EQ(get(&alert, 8).toString(), axSeverityText(before.front().m_Status.GetStatusCode()));
    call(&alert, 9);
    const std::vector<CObAlert> after = alerts();
    EXPECT_EQ(after.size() + 1, before.size());
    for (const CObAlert& a : after)
        EXPECT_NE(a.m_Key, before.front().m_Key);
    // The mail-server settings written from the object and read back.
    KRtiSMTPSettingsStruct record{};
    server->ReadSMTPSettings(&record);
    CAxSMTPConfig smtp(&record);
    put(&smtp, 1, {QString("mail.example.invalid:25")});
    put(&smtp, 2, {QString("backup@example.invalid")});
    server->WriteSMTPSettings(&smtp.record());
    KRtiSMTPSettingsStruct again{};
    server->ReadSMTPSettings(&again);
    CAxSMTPConfig back(&again);
    EXPECT_EQ(get(&back, 1).toString(), "mail.example.invalid:25");
    EXPECT_EQ(get(&back, 2).toString(), "backup@example.invalid");
}

void tapes(CObServer* server) {
    ASSERT_EQ(server->GetNumberOfLibraries(), 1);
    CObLibrary* library = server->GetLibraryAt(0);
    std::vector<CObTape> online;
    void* h = server->OnlineFindOpen(library);
    for (CObTape t; server->OnlineFindNext(h, t);)
        online.push_back(t);
    server->OnlineFindClose(h);
    ASSERT_EQ(online.size(), 10u);
    int present = 0;
    for (CObTape& t : online) {
        if (t.m_Record.Media.DataType == 8)
            continue;
        ++present;
        CAxTape tape(&t);
        const QString capacity = get(&tape, 6).toString();
        EXPECT_TRUE(capacity.endsWith("KB") || capacity.endsWith("MB") || capacity.endsWith("GB"))
            << capacity.toStdString();
        EXPECT_FALSE(get(&tape, 4).toString().isEmpty());
        // A tape taken out of its slot: the action names the slot and the
        // library the tape sits in.
        CObTapeAction remove(t);
        CAxTapeAction action(&remove, server);
        EXPECT_EQ(get(&action, 4).toInt(), 2);
        const QString slot = QString(" - slot %1").arg(t.m_Record.HomeSlotNumber);
        const QString item = get(&action, 6).toString();
        EXPECT_TRUE(item.startsWith("Remove ") && item.endsWith(slot)) << item.toStdString();
        EXPECT_TRUE(item.contains(" from library ")) << item.toStdString();
        EXPECT_TRUE(get(&action, 2).toString().endsWith(", and label:"));
    }
    EXPECT_EQ(present, 3);
}

// The server object's tape-action list: the pending actions joined by a
// removal candidate, not selected, for each tape in a slot; sorted.
void tapeActionList(CObServer* server) {
    CAxServer srv(server);
    const int pending = get(&srv, 87, {false}).toInt();
    const int count = get(&srv, 87, {true}).toInt();
    EXPECT_GE(count, 3);
    EXPECT_LE(count, pending + 3);
    std::vector<uint32_t> candidates;
    QString before;
    for (int i = 0; i < count; ++i) {
        auto action = object(get(&srv, 89, {i}));
        ASSERT_NE(action, nullptr) << i;
        const QString item = get(action.get(), 6).toString();
        const bool selected = get(action.get(), 7).toBool();
        if (!selected) {
            EXPECT_EQ(get(action.get(), 4).toInt(), 2) << item.toStdString();
            const qsizetype at = item.lastIndexOf(" - slot ");
            ASSERT_GT(at, 0) << item.toStdString();
            candidates.push_back(item.mid(at + 8).toUInt());
        }
    }
    EXPECT_EQ(candidates.size(), 3u);
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
    EXPECT_EQ(get(&srv, 89, {count}).value<QObject*>(), nullptr);
    call(&srv, 80);
    EXPECT_EQ(get(&srv, 87, {true}).toInt(), count);
    call(&srv, 75);
    EXPECT_EQ(get(&srv, 89, {0}).value<QObject*>(), nullptr);
}

// The state of the online record in home slot `slot` of the one library:
// its data type, 0 when there is no such slot.
uint32_t slotType(CObServer* server, uint32_t slot) {
    uint32_t type = 0;
    void* h = server->OnlineFindOpen(server->GetLibraryAt(0));
    for (CObTape t; server->OnlineFindNext(h, t);)
        if (t.m_Record.HomeSlotNumber == slot)
            type = t.m_Record.Media.DataType;
    server->OnlineFindClose(h);
    return type;
}

// Polls the server's pause state, at most 30 s.
bool pausedWithin(CAxServer& srv) {
    for (int i = 0; i < 300; ++i) {
        if (get(&srv, 35).toBool())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    }
    return false;
}

// An operator's removal carried out through the action object: refused
// and reported by the error convention while the library is not open and
// paused, done while it is (the slot reads empty at once).
void tapeActionExecute(CObServer* server, Seam& seam) {
    QObject list;
    CAxServer srv(server);
    srv.setOwnerList(&list);
    const int count = get(&srv, 87, {true}).toInt();
    std::unique_ptr<QObject> removal;
    uint32_t slot = 0;
    for (int i = 0; i < count && !removal; ++i) {
        auto action = object(get(&srv, 89, {i}));
        const QString item = get(action.get(), 6).toString();
        if (get(action.get(), 4).toInt() == 2 && !get(action.get(), 7).toBool()) {
            slot = item.mid(item.lastIndexOf(" - slot ") + 8).toUInt();
            removal = std::move(action);
        }
    }
    ASSERT_NE(removal, nullptr);
    ASSERT_NE(slotType(server, slot), 8u);

    struct Case {
        const char* when;
        bool open, pause, done;
    };
    bool opened = false;
    for (const Case& c : {Case{"closed", false, false, false}, Case{"open, running", true, false, false},
                          Case{"open, paused", true, true, true}}) {
        SCOPED_TRACE(c.when);
        seam.shown.clear();
        list.setProperty("LastError", 0);
        if (c.open && !opened) {
            ASSERT_TRUE(call(&srv, 62).toBool());
            opened = true;
        }
        if (c.pause) {
            call(&srv, 59);
            ASSERT_TRUE(pausedWithin(srv));
        }
        call(removal.get(), 8);
        EXPECT_EQ(slotType(server, slot) == 8u, c.done);
        EXPECT_EQ(seam.shown.size(), c.done ? 0 : 1) << seam.shown.join("\n").toStdString();
        EXPECT_EQ(list.property("LastError").toInt() != 0, !c.done);
    }
    // The session's end resumes and closes what it left open and paused.
}

// A list control of `usage` over the server, rendered for review
// into $AX_PNG_DIR when that is set.
std::unique_ptr<QWidget> listOf(CAxServer& server, int usage, const char* png) {
    std::unique_ptr<QWidget> list(qobject_cast<QWidget*>(createControl("KR.AxLvwCtrl.1")));
    EXPECT_NE(list, nullptr);
    if (!list)
        return list;
    put(list.get(), 1, {usage});
    put(list.get(), 9, {QVariant::fromValue<QObject*>(&server)});
    list->resize(720, 140);
    list->show();
    QCoreApplication::processEvents();
    if (const char* dir = std::getenv("AX_PNG_DIR")) {
        EXPECT_TRUE(list->grab().save(QString("%1/%2").arg(dir, png)));
    }
    return list;
}

// The tapes lists show the tapes of the server's media sets (the tapes in
// the library are not labelled yet: none), the tape sets list one row per
// set; each as the server's own enumerations give them.
void tapeLists(CObServer* server) {
    const auto count = [&](auto open, auto next, auto close, auto record) {
        int n = 0;
        void* h = (server->*open)();
        for (decltype(record) r; (server->*next)(h, r);)
            ++n;
        (server->*close)(h);
        return n;
    };
    const int tapes = count(&CObServer::TapeFindOpen, &CObServer::TapeFindNext, &CObServer::TapeFindClose, CObTape());
    const int sets = count(&CObServer::TapeSetFindOpen, &CObServer::TapeSetFindNext, &CObServer::TapeSetFindClose,
                           CObTapeSet());
    CAxServer srv(server);
    auto list = listOf(srv, 15, "tapes.png");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(get(list.get(), 11).toInt(), tapes);
    for (int row = 0; row < tapes; ++row) {
        EXPECT_FALSE(get(list.get(), 30, {row, 0}).toString().isEmpty());
        EXPECT_FALSE(get(list.get(), 30, {row, 1}).toString().isEmpty());
        EXPECT_FALSE(get(list.get(), 30, {row, 5}).toString().isEmpty());
    }
    auto unexpired = listOf(srv, 20, "unexpired.png");
    EXPECT_LE(get(unexpired.get(), 11).toInt(), tapes);
    // The pending actions marked, then a removal of each tape in a slot,
    // unmarked, naming its slot.
    auto actions = listOf(srv, 17, "tapeactions.png");
    const int pending = get(actions.get(), 11).toInt();
    auto online = listOf(srv, 18, "onlinetapes.png");
    ASSERT_EQ(get(online.get(), 11).toInt(), pending + 3);
    for (int row = 0; row < pending + 3; ++row) {
        const QString text = get(online.get(), 29, {row}).toString();
        // GetState counts from the state image before the first.
        EXPECT_EQ(call(online.get(), 19, {row}).toInt() + 1, row < pending ? 3 : 2) << text.toStdString();
        if (row >= pending) {
            EXPECT_TRUE(text.startsWith("Remove ") && text.contains(" - slot ")) << text.toStdString();
        }
    }
    auto tapeSets = listOf(srv, 16, "tapesets.png");
    EXPECT_EQ(get(tapeSets.get(), 11).toInt(), sets);
    for (int row = 0; row < sets; ++row)
        EXPECT_TRUE(get(tapeSets.get(), 30, {row, 0}).toString().contains(u'-'));
}

// The tape details list waits with one row until the server first tells
// of the details, then shows them and names the tape system's state in
// one Changed event.
void tapeDetails(CObServer* server) {
    CAxServer srv(server);
    QStringList changed;
    QObject* list = nullptr;
    const int sink = axAddEventSink([&](QObject* source, const AxMember& event, const QVariantList& args) {
        if (source == list && event.dispid == 3 && args.size() == 4)
            changed << args[3].toString();
    });
    std::unique_ptr<QWidget> details(qobject_cast<QWidget*>(createControl("KR.AxLvwCtrl.1")));
    ASSERT_NE(details, nullptr);
    list = details.get();
    put(list, 1, {21});
    put(list, 9, {QVariant::fromValue<QObject*>(&srv)});
    ASSERT_EQ(get(list, 11).toInt(), 1);
    EXPECT_EQ(get(list, 30, {0, 6}).toString(), "... collecting information - please wait ...");
    EXPECT_EQ(get(list, 30, {0, 0}).toString(), "");
    details->resize(900, 140);
    details->show();
    if (const char* dir = std::getenv("AX_PNG_DIR")) {
        EXPECT_TRUE(details->grab().save(QString("%1/tapedetails-wait.png").arg(dir)));
    }
    QElapsedTimer clock;
    clock.start();
    while (changed.isEmpty() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    axRemoveEventSink(sink);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_TRUE(changed[0] == "No Attention Required" || changed[0].startsWith("Attention Re"))
        << changed[0].toStdString();
    for (int row = 0; row < get(list, 11).toInt(); ++row)
        EXPECT_NE(get(list, 30, {row, 6}).toString(), "... collecting information - please wait ...");
    if (const char* dir = std::getenv("AX_PNG_DIR")) {
        EXPECT_TRUE(details->grab().save(QString("%1/tapedetails.png").arg(dir)));
    }
}

std::vector<CObAlert> serverAlerts(CObServer* server) {
    std::vector<CObAlert> alerts;
    void* h = server->ALFindOpen();
    for (CObAlert a; server->ALFindNext(h, a);)
        alerts.push_back(a);
    server->ALFindClose(h);
    return alerts;
}

// More alerts than the alert log's first page: the service's test status
// raised as an alert from its command screen, as often as needed.
void raiseAlerts(CObServer* server, size_t atLeast) {
    const char* port = std::getenv("AX_CONSOLE_PORT");
    ASSERT_NE(port, nullptr);
    krtest::Console console(uint16_t(std::atoi(port)));
    ASSERT_TRUE(console.open());
    for (size_t have = serverAlerts(server).size(); have < atLeast; ++have)
        console.ok("ecsm\\StatusSet 0 1");
    QElapsedTimer clock;
    clock.start();
    while (serverAlerts(server).size() < atLeast && clock.elapsed() < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(serverAlerts(server).size(), atLeast);
}

// The alert log pages in by its scroll bar: a line down reads one alert
// more, a page down a page more, a thumb let go more than 100 rows before
// the end nothing, one let go within 100 rows the rest; the rows come in
// the server's order after the ones already shown.
void alertPaging(CAxServer& srv, const std::vector<CObAlert>& alerts) {
    auto list = listOf(srv, 14, "alertlog.png");
    ASSERT_NE(list, nullptr);
    auto* view = list->findChild<QTreeView*>("report");
    ASSERT_NE(view, nullptr);
    QScrollBar* bar = view->verticalScrollBar();
    const auto rows = [&] { return get(list.get(), 11).toInt(); };
    const auto drag = [&](int position) {
        bar->setSliderDown(true);
        bar->setSliderPosition(position);
        bar->setSliderDown(false);
        QCoreApplication::processEvents();
    };
    ASSERT_EQ(rows(), 100);
    bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    ASSERT_EQ(rows(), 101);
    bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    const int paged = rows();
    EXPECT_GT(paged, 101);
    EXPECT_LT(paged, 101 + 40) << "a page of a list 140 pixels high";
    ASSERT_LT(paged, int(alerts.size()));
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    drag(paged - 101);
    EXPECT_EQ(rows(), paged);
    drag(paged - 100);
    ASSERT_EQ(rows(), int(alerts.size()));
    for (int row = 0; row < rows(); ++row) {
        auto alert = object(get(list.get(), 26, {row}));
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(get(alert.get(), 3).toInt(), int(alerts[size_t(row)].m_Key)) << row;
    }
    if (const char* dir = std::getenv("AX_PNG_DIR")) {
        EXPECT_TRUE(list->grab().save(QString("%1/alertlog-all.png").arg(dir)));
    }
}

// The alert lists show the server's alerts in the order the server gives
// them, each with its server, its message up to " : " and its severity
// image: the whole list (9) at once, the alert log (14) a first page.
void alertLists(CObServer* server) {
    ASSERT_NO_FATAL_FAILURE(raiseAlerts(server, 130));
    const std::vector<CObAlert> alerts = serverAlerts(server);
    CAxServer srv(server);
    for (int usage : {9, 14}) {
        auto list = listOf(srv, usage, usage == 9 ? "alerts.png" : "simplealerts.png");
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(get(list.get(), 11).toInt(), usage == 9 ? int(alerts.size()) : 100) << usage;
        for (int row = 0; row < get(list.get(), 11).toInt(); ++row) {
            const CObKRStatus& status = alerts[size_t(row)].m_Status;
            EXPECT_EQ(get(list.get(), 30, {row, 1}).toString(), QString::fromStdU16String(server->m_DisplayName));
            EXPECT_EQ(get(list.get(), 30, {row, 2}).toString(), axAlertMessageColumn(status.GetMessageW()));
            EXPECT_EQ(call(list.get(), 20, {row}).toInt(), axAlertImage(status.GetStatusCode()));
            auto alert = object(get(list.get(), 26, {row}));
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(get(alert.get(), 3).toInt(), int(alerts[size_t(row)].m_Key));
        }
    }
    alertPaging(srv, alerts);
}

void rotationAndReports(CObServer* server) {
    auto offsite = std::make_unique<CObRotationInfo>();
    auto legacy = std::make_unique<CObRotationInfo>();
    unsigned long options = 0;
    server->GetRotationInfo(*offsite, *legacy, &options);
    CAxRotationInfo rotation(std::move(offsite), std::move(legacy), uint32_t(options));
    const int days = get(&rotation, 4, {2}).toInt();
    put(&rotation, 4, {2, days + 1});
    call(&rotation, 2, {1, 2, 6, 30});
    server->SetRotationInfo(rotation.offsite(), rotation.legacy(), rotation.options());
    auto offsite2 = std::make_unique<CObRotationInfo>();
    auto legacy2 = std::make_unique<CObRotationInfo>();
    server->GetRotationInfo(*offsite2, *legacy2, &options);
    CAxRotationInfo back(std::move(offsite2), std::move(legacy2), uint32_t(options));
    EXPECT_EQ(get(&back, 4, {2}).toInt(), days + 1);
    EXPECT_EQ(get(&back, 7, {1, 2}).toInt(), 6);
    EXPECT_EQ(get(&back, 8, {1, 2}).toInt(), 30);

    auto config = std::make_unique<CObReportConfig>();
    server->ReportConfigGet(*config);
    CAxReportConfig report(std::move(config));
    put(&report, 5, {QString(";a;;b;")});
    server->ReportConfigSet(*report.config());
    auto config2 = std::make_unique<CObReportConfig>();
    server->ReportConfigGet(*config2);
    CAxReportConfig reread(std::move(config2));
    EXPECT_EQ(get(&reread, 5).toString(), "a;b");
}

// Runs only inside the host, started by the test below.
TEST(AxInHost, TapesRotationAlertsAndMail) {
    const char* host = std::getenv("AX_HOST");
    if (!host)
        GTEST_SKIP() << "runs inside a test host only";
    Seam seam;
    axtest::InHostApp app("axtape_host_test", &seam);
    try {
        CObServerIterator it;
        CObServer* server = axtest::listServer(it, kr::u16(host));
        ASSERT_NE(server, nullptr);
        const auto step = [](const char* name, auto f) {
            try {
                f();
            } catch (const CObException& e) {
                ADD_FAILURE() << name << ": " << kr::toOs(e.GetErrorMessage());
            }
        };
        step("alerts", [&] { alertRouting(server, seam); });
        step("tapes", [&] { tapes(server); });
        step("tape actions", [&] { tapeActionList(server); });
        step("tape lists", [&] { tapeLists(server); });
        step("tape details", [&] { tapeDetails(server); });
        step("alert lists", [&] { alertLists(server); });
        step("rotation", [&] { rotationAndReports(server); });
        step("tape action", [&] { tapeActionExecute(server, seam); });
        EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
        it.RudelyDisconnect();
    } catch (const CObException& e) {
        ADD_FAILURE() << kr::toOs(e.GetErrorMessage());
    }
    SetUiSeam(nullptr);
}

// ---- the host ----

class AxTapeHost : public axtest::AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("AX_HOST"))
            GTEST_SKIP() << "inside the host";
        startService({"kta"}, "axtape", KR_JNL_FAKE, {.autoloaders = true});
    }
    void prepareRoot() override { std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << libraryIni(); }
};

TEST_F(AxTapeHost, ObjectsOverTheServersRecords) {
    std::vector<std::string> command{"180"};
    for (const std::string& l : hosts_.launcher("kta"))
        command.push_back(l);
    command.push_back(fs::read_symlink("/proc/self/exe"));
    command.push_back("--gtest_filter=AxInHost.*");
    const auto r = krtest::runProgram("/usr/bin/timeout", command,
                                      {"KR_ROOT=" + svc_.root_, "AX_HOST=kta", "QT_QPA_PLATFORM=offscreen",
                                       "AX_CONSOLE_PORT=" + std::to_string(svc_.port_)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

} // namespace
