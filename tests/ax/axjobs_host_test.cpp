// The current-jobs list against the service in a test host: a policy run
// now shows as a row by the server's notification, two lists of the server
// both follow it, closing one leaves the other's events flowing and
// closing both clears the server's job callback; the historic list reads
// the ended jobs a page at a time. The program runs itself inside the host
// for the part that talks to the server.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ax/axdispatch.h"
#include "ax/axlvw.h"
#include "ax/axlvwjobs.h"
#include "ax/axlvwusage.h"
#include "ax/axpair.h"
#include "ax/axserver.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/objob.h"
#include "ob/observer.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "terminal/uiseam.h"
#include "tests/support/axcalls.h"
#include "tests/support/axhost.h"
#include "tests/support/axinhost.h"
#include "tests/support/run.h"
#include "tests/support/svc.h"
#include "tests/support/testhost.h"

namespace {

namespace fs = std::filesystem;
using namespace ax;
using axtest::AxServiceHost;
using axtest::Seam;


// Images by job state (states without a designed image are grey) and
// the hidden ID column.
TEST(AxJobsText, ImagesAndIds) {
    const int images[] = {1, 0, 0, 0, 3, 0, 1, 0, 2, 0, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1};
    for (uint32_t state = 0; state < std::size(images); ++state)
        EXPECT_EQ(axJobImage(state), images[state]) << state;
    EXPECT_EQ(axJobImage(0xFFFFFFFF), 1);
    EXPECT_EQ(axJobIdText("S", 123456), "S-3456");
    EXPECT_EQ(axJobIdText("kra", 7), "kra-7");
    EXPECT_EQ(axJobIdText("", 10000), "-0");
}

// ---- inside the host ----


QVariant call(QObject* o, int dispid, QVariantList args = {}, unsigned kind = AxMethod) {
    const AxResult r = axDispatch(o, dispid, kind, args);
    EXPECT_EQ(r.hr, kAxOk) << dispid << " " << r.value.toString().toStdString();
    return r.value;
}
std::unique_ptr<QObject> object(const QVariant& v) { return std::unique_ptr<QObject>(v.value<QObject*>()); }

// Runs the events until `done` holds, for at most `seconds`.
template <class F>
bool within(int seconds, F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

std::unique_ptr<CAxLvw> jobsList(CAxServer* server, short usage) {
    auto list = std::make_unique<CAxLvw>();
    list->setUsage(usage);
    list->setContext(server);
    list->resize(640, 200);
    return list;
}

TEST(AxJobsInHost, CurrentJobsFollowTheServer) {
    const char* host = std::getenv("AX_HOST");
    const char* data = std::getenv("AX_DATA");
    if (!host || !data)
        GTEST_SKIP() << "runs inside a test host only";
    Seam seam;
    axtest::InHostApp app("axjobs_host_test", &seam);
    CObServerIterator it;
    CObServer* server = axtest::listServer(it, kr::u16(host));
    ASSERT_NE(server, nullptr);
    server->Connect();
    CAxServer context(server, "kra");

    auto a = jobsList(&context, 5);
    auto b = jobsList(&context, 5);
    // The library row first, the jobs after it: this server has no
    // library, so its row waits.
    const int library = a->FindItem("Tape Library Monitor");
    ASSERT_EQ(library, 0);
    EXPECT_GE(a->ItemCount(), 1);
    EXPECT_EQ(a->ItemField(library, 4), "Tape Library");
    EXPECT_EQ(a->ItemField(library, 5), "... please wait ...");
    EXPECT_EQ(a->GetIcon(library), 1);
    EXPECT_EQ(b->ItemCount(), a->ItemCount());
    EXPECT_EQ(server->m_pfnJobNotify != nullptr, true);

    // Policies of the server's own pair, each run now when asked.
    CObPlatformPair* own = nullptr;
    void* h = server->PPFindOpen();
    while (CObPlatformPair* p = server->PPFindNext(h))
        if (!own || p->m_ID < own->m_ID)
            own = p;
    server->PPFindClose(h);
    ASSERT_NE(own, nullptr);
    CAxPlatformPair pair(own);
    call(&pair, 5, {QString("C:\\>D:\\replica\\C|")}, AxPut);
    const auto runNow = [&](const QString& name) {
        auto policy = object(call(&pair, 7, {name, short(3)}));
        ASSERT_NE(policy, nullptr) << seam.shown.join("\n").toStdString();
        auto params = object(call(policy.get(), 6, {}, AxGet));
        call(params.get(), 6, {1}, AxPut);
        call(policy.get(), 6, {QVariant::fromValue<QObject*>(params.get())}, AxPut);
        auto rules = object(call(policy.get(), 7, {}, AxGet));
        call(rules.get(), 5, {QString::fromUtf8(data) + "\\A\\*", 1});
        call(policy.get(), 7, {QVariant::fromValue<QObject*>(rules.get())}, AxPut);
        call(policy.get(), 9, {QString(336, u'1')}, AxPut);
        call(policy.get(), 5, {0}, AxPut);
        EXPECT_EQ(call(policy.get(), 11).toBool(), true);
        call(policy.get(), 10);
    };
    runNow("p1");

    const auto rowOf = [](CAxLvw* list) { return list->FindItem("p1"); };
    ASSERT_TRUE(within(10, [&] { return rowOf(a.get()) >= 0 && rowOf(b.get()) >= 0; }))
        << seam.shown.join("\n").toStdString();
    for (CAxLvw* list : {a.get(), b.get()}) {
        const int row = rowOf(list);
        EXPECT_EQ(list->ItemField(row, 2), "kra");
        EXPECT_EQ(list->ItemField(row, 3), "kra");
        EXPECT_EQ(list->ItemField(row, 4), "Backup Files (Replica Service)");
        EXPECT_FALSE(list->ItemField(row, 5).isEmpty());
        EXPECT_TRUE(list->ItemField(row, 1).startsWith("kra-"));
        // Sorted by name either way, the library row stays first.
        for (int column : {0, 0}) {
            list->handler()->OnColumnClick(column);
            EXPECT_EQ(list->ItemField(0, 0), "Tape Library Monitor");
        }
    }
    a->show();
    QCoreApplication::processEvents();
    const QImage shot = a->grab().toImage();
    EXPECT_EQ(shot.size(), QSize(640, 200));
    if (const char* keep = std::getenv("AX_JOBS_PNG"))
        shot.save(QString::fromUtf8(keep) + "/jobs.png", "PNG");

    // Closing one list while notifications arrive (a change of p1 posted
    // over and over from another thread, as the notification thread
    // does): the calls already posted to it are dropped with their job
    // copies, nothing reaches it afterwards, and the other list keeps
    // following.
    const CObJob p1(*static_cast<CObJob*>(b->RowObject(rowOf(b.get()))));
    CObServer::JobNotify notify = nullptr;
    {
        std::lock_guard lock(server->m_pInfo->lock);
        notify = server->m_pfnJobNotify;
    }
    ASSERT_NE(notify, nullptr);
    std::atomic<bool> stop{false};
    std::thread storm([&] {
        for (int i = 0; i < 5000 && !stop; ++i) {
            CObJob changed(p1);
            notify(0, server, &changed, 2);
        }
    });
    QCoreApplication::processEvents();
    a.reset();
    stop = true;
    storm.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(b->FindItem("p1"), rowOf(b.get()));
    EXPECT_TRUE(b->ItemField(rowOf(b.get()), 1).startsWith("kra-"));
    EXPECT_NE(server->m_pfnJobNotify, nullptr);
    runNow("p2");
    EXPECT_TRUE(within(10, [&] { return b->FindItem("p2") >= 0; }));

    // A notification arriving while another is being handled (as when the
    // handling pumps messages inside a remote call) is posted again and
    // handled after it; the eleventh within one handling runs at once, here
    // replacing the row the outer handling is writing.
    {
        auto* view = b->findChild<QAbstractItemView*>();
        ASSERT_NE(view, nullptr);
        const int library = b->FindItem("Tape Library Monitor");
        bool inside = false;
        std::vector<intptr_t> nested;
        QStringList written;  // the names written to p1's row, in order
        const auto renamed = [&](const char* name) {
            auto copy = new CObJob(p1);
            copy->m_Name = kr::u16(name);
            return copy;
        };
        const QMetaObject::Connection watching = QObject::connect(
            view->model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex&) {
                if (from.column() != 0 || from.row() == library)
                    return;
                // The name and the image each tell of a write.
                const QString name = b->ItemField(from.row(), 0);
                if (written.isEmpty() || written.back() != name)
                    written << name;
                if (inside || name != "outer")
                    return;
                inside = true;
                for (int i = 1; i <= 10; ++i)
                    nested.push_back(b->handler()->OnNotify(2, renamed(("r" + std::to_string(i)).c_str())));
                // Of the same job: its row is replaced under the handling.
                nested.push_back(b->handler()->OnNotify(2, renamed("now")));
                EXPECT_GE(b->FindItem("now"), 0);
            });
        EXPECT_EQ(b->handler()->OnNotify(2, renamed("outer")), 1);
        EXPECT_EQ(nested, (std::vector<intptr_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
        EXPECT_TRUE(written.filter(QRegularExpression("^r")).isEmpty()) << written.join(" ").toStdString();
        EXPECT_TRUE(written.contains("now")) << written.join(" ").toStdString();
        EXPECT_TRUE(within(10, [&] { return written.contains("r10"); })) << written.join(" ").toStdString();
        QObject::disconnect(watching);
        written.removeIf([](const QString& n) { return !n.startsWith(u'r'); });
        EXPECT_EQ(written, QStringList({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}));
    }
    b.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(server->m_pfnJobNotify, nullptr);

    // The history: more than a page of ended jobs (short scripts run
    // directly). At most a page shows first; End reads the rest.
    KRpsJobParamsStruct script{};
    script.jobtype = 4;
    script.U.script.Flags = 1;
    std::copy_n(u"true", 4, script.U.script.cmd);
    constexpr int kRuns = 120;
    const auto ended_ = [](uint32_t state) {
        for (uint32_t final : {4, 6, 8, 12, 13, 14, 15})
            if (state == final)
                return true;
        return false;
    };
    for (int i = 0; i < kRuns; ++i)
        server->JobRun(kr::u16("h" + std::to_string(1000 + i)).c_str(), &script, nullptr, nullptr);
    const auto historic = [&] {
        int all = 0, ended = 0;
        void* find = server->JFindOpen(1);
        for (CObJob job; all < 10000 && server->JFindNext(find, job); ++all)
            if (job.m_Name.starts_with(u'h') && ended_(job.m_State))
                ++ended;
        server->JFindClose(find);
        return std::pair(all, ended);
    };
    ASSERT_TRUE(within(120, [&] { return historic().second >= kRuns; })) << historic().second;
    const int total = historic().first;
    const auto jobRows = [](CAxLvw* list) {
        int n = 0;
        for (int row = 0; row < list->ItemCount(); ++row)
            n += list->RowObject(row) != nullptr;
        return n;
    };
    auto history = jobsList(&context, 6);
    EXPECT_EQ(jobRows(history.get()), 100);
    history->handler()->OnKeyDown(0x23, 1, 0);
    EXPECT_EQ(jobRows(history.get()), total);
    // Read to the end by paging, scrolling and keys find nothing more.
    history = jobsList(&context, 6);
    history->handler()->OnKeyDown(0x28, 10000, 0);
    EXPECT_EQ(jobRows(history.get()), total);
    history->handler()->OnKeyDown(0x28, 3, 0);
    history->handler()->OnKeyDown(0x23, 1, 0);
    history->handler()->OnVScroll(7, 0);
    history->handler()->OnVScroll(8, 0);
    EXPECT_EQ(jobRows(history.get()), total);
    // A column click while the enumeration is open reads all first, then
    // sorts with the library rows leading.
    history = jobsList(&context, 6);
    EXPECT_EQ(jobRows(history.get()), 100);
    history->handler()->OnColumnClick(0);
    ASSERT_EQ(jobRows(history.get()), total);
    bool jobsBegun = false;
    QString last;
    for (int row = 0; row < history->ItemCount(); ++row) {
        const auto* job = static_cast<const CObJob*>(history->RowObject(row));
        const bool library = !job || job->m_JobParams.jobtype == 0;
        EXPECT_FALSE(library && jobsBegun) << row;
        if (library)
            continue;
        jobsBegun = true;
        const QString name = history->ItemField(row, 0);
        EXPECT_LE(last.compare(name, Qt::CaseInsensitive), 0) << row;
        last = name;
    }
    EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
    history.reset();
    it.RudelyDisconnect();
    SetUiSeam(nullptr);
}

// ---- the host ----

class AxJobsHost : public AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("AX_HOST"))
            GTEST_SKIP() << "inside the host";
        startService({"kra"}, "axjobs", KR_JNL_FAKE);
    }
};

TEST_F(AxJobsHost, CurrentJobsFollowTheServer) {
    std::vector<std::string> command{"180"};
    for (const std::string& l : hosts_.launcher("kra"))
        command.push_back(l);
    command.push_back(fs::read_symlink("/proc/self/exe"));
    command.push_back("--gtest_filter=AxJobsInHost.*");
    std::vector<std::string> env{"KR_ROOT=" + svc_.root_, "AX_HOST=kra", "AX_DATA=" + krtest::canonical(data_),
                                 "QT_QPA_PLATFORM=offscreen"};
    if (const char* keep = std::getenv("AX_JOBS_PNG"))
        env.push_back(std::string("AX_JOBS_PNG=") + keep);
    const auto r = krtest::runProgram("/usr/bin/timeout", command, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;

    // The console's way: the list made and rendered by axcall, with the
    // job p1 still running.
    const std::string png = svc_.root_ + "/jobs.png";
    const auto console = [&](const std::string& line) {
        std::vector<std::string> command{"120"};
        for (const std::string& l : hosts_.launcher("kra"))
            command.push_back(l);
        for (const std::string& s :
             std::vector<std::string>{AX_CALL, "--batch", "new", "KR.AxSysCtrl.1", "put", "1", line, "call", "9", "kra",
                                      "new", "AxServer", "call", "90", "kra", "new", "KR.AxLvwCtrl.1", "put", "1", "5",
                                      "put", "9", "@1", "get", "21", "p1", "get", "21", "Tape Library Monitor", "get",
                                      "14", "png", png, "640x160"})
            command.push_back(s);
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + svc_.root_, "XDG_CONFIG_HOME=" + svc_.root_ + "/user",
                                   "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8"});
    };
    const auto shown = console("-nodiscover");
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_EQ(shown.out.find("msgbox"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("get 21 = "), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("get 21 = -1"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("get 21 = 0\nget 14 = Name ID From To Type Status"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("png " + png + "\n"), std::string::npos) << shown.out;
    EXPECT_EQ(QImage(QString::fromStdString(png)).size(), QSize(640, 160));
    if (const char* keep = std::getenv("AX_JOBS_PNG"))
        fs::copy_file(png, std::string(keep) + "/jobs-axcall.png", fs::copy_options::overwrite_existing);
    // A console of the storage product without tape libraries: no library
    // row.
    const auto issyr = console("-nodiscover -issyr");
    EXPECT_EQ(issyr.status, 0) << issyr.out << issyr.err;
    EXPECT_NE(issyr.out.find("get 21 = -1\nget 14 = "), std::string::npos) << issyr.out;
    EXPECT_EQ(issyr.out.find("get 21 = -1\nget 21 = -1"), std::string::npos) << issyr.out;
}

} // namespace
