// The automation objects for editing protection against the service in a
// test host, called by dispatch identity as the console calls them. The
// program runs itself inside the host (as root on the server's own host)
// for the part that talks to the server: one pass through a pair's drive
// mappings, policies with their parameters, rules and schedules, a run
// now, a policy group, a lookup that fails and a mapping conflict.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMetaMethod>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ax/axdispatch.h"
#include "ax/axjob.h"
#include "ax/axpair.h"
#include "ax/axpolicy.h"
#include "ax/axruleset.h"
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
using namespace axtest;


// ---- inside the host ----



// Runs only inside the host, started by the test below.
TEST(AxInHost, EditingProtection) {
    const char* host = std::getenv("AX_HOST");
    const char* data = std::getenv("AX_DATA");
    if (!host || !data)
        GTEST_SKIP() << "runs inside a test host only";
    Seam seam;
    axtest::InHostApp app("axobjects_host_test", &seam);
    const QString folder = QString::fromUtf8(data);
    auto rule = [&](const char* leaf) { return folder + "\\" + leaf + "\\*"; };
    try {
        CObServerIterator it;
        CObServer* server = axtest::listServer(it, kr::u16(host));
        ASSERT_NE(server, nullptr);
        // The server's own pair.
        CObPlatformPair* own = nullptr;
        void* h = server->PPFindOpen();
        while (CObPlatformPair* p = server->PPFindNext(h))
            if (!own || p->m_ID < own->m_ID)
                own = p;
        server->PPFindClose(h);
        ASSERT_NE(own, nullptr);
        CAxPlatformPair pair(own);
        EXPECT_GT(get(&pair, 1).toInt(), 0);

        // Drive mappings as text, written and read back.
        put(&pair, 5, QString("C:\\>D:\\replica\\C|"));
        EXPECT_EQ(get(&pair, 5).toString(), "C:\\>D:\\replica\\C|");

        // A new policy: disabled, never on, then edited and stored.
        auto policy = object(call(&pair, 7, {QString("p1"), short(3)}));
        ASSERT_NE(policy, nullptr) << seam.shown.join("\n").toStdString();
        EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
        const int id = get(policy.get(), 1).toInt();
        EXPECT_GT(id, 0);
        EXPECT_EQ(get(policy.get(), 5).toInt(), 1);
        EXPECT_EQ(get(policy.get(), 9).toString(), QString(336, u'0'));
        auto params = object(get(policy.get(), 6));
        put(params.get(), 6, 1);
        put(policy.get(), 6, arg(params.get()));
        auto rules = object(get(policy.get(), 7));
        ASSERT_NE(rules, nullptr);
        EXPECT_EQ(get(rules.get(), 1).toInt(), 0);
        call(rules.get(), 5, {rule("A"), 1});
        put(policy.get(), 7, arg(rules.get()));
        put(policy.get(), 9, QString(336, u'1'));
        put(policy.get(), 5, 0);
        EXPECT_EQ(call(policy.get(), 11).toBool(), true);
        call(policy.get(), 10);
        EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();

        // Read back through a lookup: as stored.
        auto back = object(call(&pair, 8, {id}));
        EXPECT_EQ(get(back.get(), 1).toInt(), id);
        EXPECT_EQ(get(back.get(), 4).toString(), "p1");
        EXPECT_EQ(get(back.get(), 5).toInt(), 0);
        EXPECT_EQ(get(back.get(), 9).toString(), QString(336, u'1'));
        auto backParams = object(get(back.get(), 6));
        EXPECT_EQ(get(backParams.get(), 6).toInt(), 1);
        auto backRules = object(get(back.get(), 7));
        ASSERT_EQ(get(backRules.get(), 1).toInt(), 1);
        auto first = object(call(backRules.get(), 2, {0}));
        EXPECT_EQ(get(first.get(), 2).toString(), rule("A"));
        EXPECT_EQ(get(first.get(), 1).toInt(), 1);

        // Schedule texts: the sixth mark alone is 02:30-03:00 of day 1; a
        // short text stores its marks and "0" for the rest.
        const QString sixth = QString(5, u'0') + "1" + QString(330, u'0');
        put(back.get(), 9, sixth);
        CObTimeSchedule stored;
        server->TSLookup(uint32_t(get(back.get(), 8).toInt()), stored);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.m_Sched.aEnableTimes), 336),
                  sixth.toStdString());
        put(back.get(), 9, QString(10, u'1'));
        EXPECT_EQ(get(policy.get(), 9).toString(), QString(10, u'1') + QString(326, u'0'));

        // The job that run now started.
        bool seen = false;
        for (int i = 0; i < 100 && !seen; ++i) {
            void* jobs = server->JFindOpen(0);
            CObJob job;
            while (!seen && server->JFindNext(jobs, job)) {
                if (job.m_Name != u"p1")
                    continue;
                seen = true;
                CAxJob ax(&job);
                EXPECT_EQ(get(&ax, 1).toString(), "p1");
                EXPECT_EQ(get(&ax, 10).toString(), "Backup Files (Replica Service)");
                EXPECT_EQ(get(&ax, 8).toInt(), 3);
                EXPECT_FALSE(get(&ax, 11).toString().isEmpty());
                // Its running status waits for the server's first word, then
                // shows one row per running status, a Changed per status the
                // code table knows and one closing Changed with all their
                // bits. Its log, while the server has none yet, is reported
                // as such.
                std::unique_ptr<QObject> running(createControl("KR.AxLvwCtrl.1"));
                ASSERT_NE(running, nullptr);
                std::vector<int> changed;
                const int sink = axAddEventSink([&](QObject* source, const AxMember& event, const QVariantList& args) {
                    if (source == running.get() && event.dispid == 3 && args.size() == 4)
                        changed.push_back(args[1].toInt());
                });
                put(running.get(), 1, 10);
                put(running.get(), 9, arg(&ax));
                ASSERT_EQ(get(running.get(), 11).toInt(), 1);
                EXPECT_EQ(get(running.get(), 30, {0, 1}).toString(), "... collecting information - please wait ...");
                EXPECT_TRUE(changed.empty());
                for (int wait = 0; wait < 300 && changed.empty(); ++wait) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    QCoreApplication::processEvents();
                }
                axRemoveEventSink(sink);
                ASSERT_FALSE(changed.empty()) << "no running status of p1 in 30 s";
                const int rows = get(running.get(), 11).toInt();
                EXPECT_GE(rows, 1);
                for (int row = 0; row < rows; ++row)
                    EXPECT_NE(get(running.get(), 30, {row, 1}).toString(),
                              "... collecting information - please wait ...");
                int bits = 0;
                for (size_t i = 0; i + 1 < changed.size(); ++i)
                    bits |= changed[i];
                EXPECT_EQ(changed.back(), bits);
                EXPECT_LE(changed.size(), size_t(rows) + 1);
                std::unique_ptr<QObject> log(createControl("KR.AxLvwCtrl.1"));
                put(log.get(), 1, 11);
                put(log.get(), 9, arg(&ax));
                if (get(log.get(), 11).toInt() == 0) {
                    EXPECT_EQ(seam.shown, QStringList{"The job has no status log"});
                    EXPECT_NE(get(log.get(), 4).toInt(), 0);
                    seam.shown.clear();
                }
                EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
            }
            server->JFindClose(jobs);
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(seen) << "the job of p1";

        // A scan with interval: replication flags 3, interval 60.
        auto scan = object(call(&pair, 7, {QString("s3"), short(3)}));
        ASSERT_NE(scan, nullptr);
        auto scanParams = object(get(scan.get(), 6));
        EXPECT_EQ(get(scanParams.get(), 2).toInt(), 3);
        EXPECT_EQ(get(scanParams.get(), 3).toInt(), 60);
        EXPECT_EQ(get(scan.get(), 9).toString(), QString(336, u'0'));

        // A group: a new member first, then created in that place.
        put(scanParams.get(), 6, 1);
        put(scan.get(), 6, arg(scanParams.get()));
        EXPECT_EQ(call(scan.get(), 11).toBool(), true);
        // The group: p1, s3 and the new s4 (scans with interval into the
        // replica store of this pair).
        auto member = object(call(&pair, 10, {QString("s4"), short(3), short(1)}));
        EXPECT_EQ(get(member.get(), 20, {true}).toInt(), 3);
        EXPECT_EQ(get(member.get(), 19, {0}).toString(), "s4");
        EXPECT_EQ(get(member.get(), 20, {false}).toInt(), 3);
        call(member.get(), 15);
        EXPECT_EQ(get(member.get(), 20, {false}).toInt(), 3);
        EXPECT_EQ(get(member.get(), 19, {2}).toString(), "s4");
        call(member.get(), 13, {0, 2});
        call(member.get(), 13, {0, 5});
        EXPECT_EQ(get(member.get(), 19, {0}).toString(), "s4");
        EXPECT_EQ(get(member.get(), 19, {3}).toString(), "");
        auto memberRules = std::make_unique<CAxRuleset>();
        call(memberRules.get(), 5, {rule("B"), 1});
        EXPECT_EQ(call(member.get(), 17, {arg(memberRules.get()), QString(336, u'0')}).toBool(), true);
        EXPECT_GT(get(member.get(), 1).toInt(), 0);
        // Created first in its group.
        auto reread = object(call(&pair, 8, {get(member.get(), 1)}));
        EXPECT_EQ(get(reread.get(), 20, {false}).toInt(), 3);
        EXPECT_EQ(get(reread.get(), 19, {0}).toString(), "s4");
        EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();

        // Every volume protected, after the rules the policy has.
        auto all = object(call(back.get(), 16));
        ASSERT_NE(all, nullptr);
        const int n = get(all.get(), 1).toInt();
        EXPECT_GE(n, 3);
        auto firstAll = object(call(all.get(), 2, {0}));
        EXPECT_EQ(get(firstAll.get(), 2).toString(), rule("A"));
        for (int i = 1; i < n; ++i) {
            auto r = object(call(all.get(), 2, {i}));
            EXPECT_TRUE(std::regex_match(get(r.get(), 2).toString().toStdString(), std::regex("[A-Z]:\\\\\\*")))
                << get(r.get(), 2).toString().toStdString();
            EXPECT_EQ(get(r.get(), 1).toInt(), 1);
        }

        // A lookup the server refuses is reported and still gives an
        // object, with identifier 0.
        auto unknown = object(call(&pair, 8, {999999}));
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(get(unknown.get(), 1).toInt(), 0);
        EXPECT_EQ(seam.shown.size(), 1);
        seam.shown.clear();

        // A second pair (made by the test) maps C into D:\otherpc: a mapping
        // into that folder conflicts with it.
        EXPECT_EQ(call(&pair, 11, {QString("C:\\>D:\\otherpc\\C|")}).toString().toLower(),
                  "c;d:\\otherpc\\c;otherpc;");
        EXPECT_EQ(call(&pair, 11, {QString("E:\\>D:\\x\\E|")}).toString(), "");
        // A check the server refuses fails the call with its message.
        const AxResult refused = axDispatch(&pair, 11, AxMethod, {QString("C:\\>X:\\C|")});
        EXPECT_EQ(refused.hr, kAxException);
        EXPECT_TRUE(refused.value.toString().contains("X:")) << refused.value.toString().toStdString();

        EXPECT_EQ(call(member.get(), 12).toBool(), true);
        EXPECT_EQ(call(scan.get(), 12).toBool(), true);
        EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
        it.RudelyDisconnect();
    } catch (const CObException& e) {
        ADD_FAILURE() << kr::toOs(e.GetErrorMessage());
    }
    SetUiSeam(nullptr);
}

// ---- the host ----

class AxObjectsHost : public AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("AX_HOST"))
            GTEST_SKIP() << "inside the host";
        startService({"kra"}, "axobjects", KR_JNL_FAKE, {.folders = {"A", "B"}});
    }

};

TEST_F(AxObjectsHost, EditingProtectionThroughTheObjects) {
    // A pair of another source that maps C, made by an administrator's
    // session of root's.
    std::vector<std::string> admin{"60"};
    for (const std::string& l : hosts_.launcher("kra"))
        admin.push_back(l);
    for (const char* a : {CS_UICLIENT, "calls", "kra", "ppcreate", "otherpc", "C", "D:\\otherpc"})
        admin.push_back(a);
    const auto made = krtest::runProgram("/usr/bin/timeout", admin, {"KR_ROOT=" + svc_.root_});
    ASSERT_NE(made.out.find("ppcreate 0x00000000 id "), std::string::npos) << made.out << made.err;

    std::vector<std::string> command{"180"};
    for (const std::string& l : hosts_.launcher("kra"))
        command.push_back(l);
    command.push_back(fs::read_symlink("/proc/self/exe"));
    command.push_back("--gtest_filter=AxInHost.*");
    const auto r = krtest::runProgram("/usr/bin/timeout", command,
                                      {"KR_ROOT=" + svc_.root_, "AX_HOST=kra", "AX_DATA=" + krtest::canonical(data_),
                                       "QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

} // namespace
