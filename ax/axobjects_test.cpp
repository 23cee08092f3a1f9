// The job, job-parameter, policy, pair, rule-set and rule objects as the
// console calls them: by dispatch identity through the late-bound
// dispatcher, without a server.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>

#include <array>
#include <cstring>
#include <ctime>

#include "axdispatch.h"
#include "axjob.h"
#include "axjobparams.h"
#include "axpair.h"
#include "axpolicy.h"
#include "axruleset.h"
#include "terminal/uiseam.h"
#include "tests/support/axcalls.h"
#include "tests/support/krbase_env.h"

using namespace ax;
using namespace axtest;

namespace {


class AxObjects : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        SetUiSeam(&seam_);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    void TearDown() override {
        SetUiSeam(nullptr);
        KrBaseTest::TearDown();
    }
    Seam seam_;
};


// ---- job parameters ----

TEST_F(AxObjects, JobParametersByType) {
    // dispid, what a blank record reads as.
    const std::vector<std::pair<int, QVariant>> blank = {
        {2, 0}, {3, 0}, {4, QString()}, {5, 0}, {6, 0}, {7, 0}, {8, -1}, {9, -1}, {10, -1}, {11, 0.0},
        {12, QString()}, {13, QString()}, {14, 0}};
    CAxJobParams p;
    EXPECT_EQ(get(&p, 1).toInt(), 0);
    for (const auto& [dispid, value] : blank) {
        put(&p, dispid, dispid == 4 || dispid == 12 || dispid == 13 ? QVariant(QString("x")) : QVariant(7));
        EXPECT_EQ(get(&p, dispid), value) << dispid;
    }
    EXPECT_EQ(std::memcmp(&p.record(), &CAxJobParams().record(), sizeof(KRpsJobParamsStruct)), 0)
        << "puts of a blank record change nothing";

    // Registry replication: the common fields and the interval, but no
    // hours between commits.
    CAxJobParams reg;
    put(&reg, 1, 10);
    for (int dispid : {2, 3, 6, 8, 9, 10, 7})
        put(&reg, dispid, 100 + dispid);
    for (int dispid : {2, 3, 6, 8, 9, 10})
        EXPECT_EQ(get(&reg, dispid).toInt(), 100 + dispid) << dispid;
    EXPECT_EQ(get(&reg, 7).toInt(), 0);
    EXPECT_EQ(reg.record().U.regRep.interval, 103u);

    // The janitor has only its days.
    CAxJobParams janitor;
    put(&janitor, 1, 5);
    put(&janitor, 5, 30);
    put(&janitor, 2, 9);
    EXPECT_EQ(get(&janitor, 5).toInt(), 30);
    EXPECT_EQ(get(&janitor, 2).toInt(), 0);
    EXPECT_EQ(janitor.record().U.janitor.DaysToKeepStatus, 30u);

    // A restore's view time: -1.0 and 0.0 store -1 and 0; texts are cut to
    // their fields.
    CAxJobParams restore;
    put(&restore, 1, 7);
    put(&restore, 11, -1.0);
    EXPECT_EQ(int32_t(restore.record().U.restore.ViewTime), -1);
    EXPECT_EQ(get(&restore, 11).toDouble(), -1.0);
    put(&restore, 11, 0.0);
    EXPECT_EQ(restore.record().U.restore.ViewTime, 0u);
    EXPECT_EQ(get(&restore, 11).toDouble(), 0.0);
    put(&restore, 11, axDateFromTime(1700000000));
    EXPECT_EQ(restore.record().U.restore.ViewTime, 1700000000u);
    put(&restore, 12, QString(300, u'r'));
    put(&restore, 13, QString(200, u's'));
    EXPECT_EQ(get(&restore, 12).toString(), QString(259, u'r'));
    EXPECT_EQ(get(&restore, 13).toString(), QString(127, u's'));
    EXPECT_EQ(restore.record().U.restore.OriginalServer[127], u'\0');
    CAxJobParams script;
    put(&script, 1, 4);
    put(&script, 4, QString(400, u'c'));
    EXPECT_EQ(get(&script, 4).toString(), QString(259, u'c'));

    // A type change keeps the union's bytes: Flags 5 of a scan becomes a
    // view time 5 s after 1970, and Flags reads the old store word.
    CAxJobParams scan;
    put(&scan, 1, 1);
    put(&scan, 2, 5);
    put(&scan, 6, 2);
    put(&scan, 1, 7);
    EXPECT_EQ(get(&scan, 11).toDouble(), axDateFromTime(5));
    EXPECT_EQ(get(&scan, 2).toInt(), 2);

    // Type -1 is kept as its 32 bits; every member reads its default.
    CAxJobParams odd;
    put(&odd, 1, -1);
    EXPECT_EQ(odd.record().jobtype, 0xFFFFFFFFu);
    EXPECT_EQ(get(&odd, 1).toInt(), -1);
    EXPECT_EQ(get(&odd, 9).toInt(), -1);
}

// ---- job display texts ----

std::vector<uint8_t> statusRecord(uint32_t code, uint32_t field, const void* value, uint32_t width) {
    __gseaInfo* t = gseaThreadEASInfoGet();
    gseaInfoClearDammit(t);
    if (value)
        gseaInfoAttach(field, value, gseaAllowMultiple);
    (void)width;
    std::vector<uint8_t> r(OB_STATUS_HEAD + t->AttachedInfoSize);
    const uint32_t head[5] = {uint32_t(r.size()), 0, code, 0, t->AttachedInfoSize};
    std::memcpy(r.data(), head, sizeof head);
    std::memcpy(r.data() + OB_STATUS_HEAD, t->AttachedBuffer, t->AttachedInfoSize);
    gseaInfoClearDammit(t);
    return r;
}

TEST_F(AxObjects, StatusTexts) {
    struct Case {
        uint32_t code;
        uint32_t field;
        int64_t value;
        const char* text;
    } cases[] = {
        {0x98281D0F, KRgseaBytes64, 9999, "9,999 B/s transmitted."},
        {0x98281D0F, KRgseaBytes64, 10000, "10 KB/s transmitted."},
        {0x98281D0F, KRgseaBytes64, 15999, "15 KB/s transmitted."},
        {0x98281D0F, KRgseaBytes64, 12345678, "12,345 KB/s transmitted."},
        {0x982E2401, KRgseaPercentComplete, -1, "sync is prescanning"},
        {0x982E2401, KRgseaPercentComplete, 0, "sync is 0% complete"},
        {0x982E2401, KRgseaPercentComplete, 42, "sync is 42% complete"},
        {0x982E2402, KRgseaTimeInSeconds, 59, "estimated time to sync completion: 00m 59s"},
        {0x982E2403, KRgseaTimeInSeconds, 3600, "sync time elapsed 01h 00m 00s"},
        {0x98332B11, KRgseaTimeInSeconds, 86400, "estimated time to restore completion: 1d 00h 00m 00s"},
        {0x98332B11, KRgseaTimeInSeconds, 2 * 86400 + 3 * 3600 + 4 * 60 + 5,
         "estimated time to restore completion: 2d 03h 04m 05s"},
        {0x982E2404, KRgseaObjectsScanned, 1234, "sync has scanned 1234 objects"},
    };
    for (const Case& c : cases) {
        const uint64_t wide = uint64_t(c.value);
        const uint32_t narrow = uint32_t(c.value);
        const bool is64 = c.field == KRgseaBytes64;
        const auto r = statusRecord(c.code, c.field, is64 ? static_cast<const void*>(&wide) : &narrow, is64 ? 8 : 4);
        const CObKRStatus s(r.data(), uint32_t(r.size()));
        EXPECT_EQ(CAxJob::StatusText(s, true).toStdString(), c.text) << c.value;
    }
    // Without the detail flag, and for any other code, the record's message;
    // a progress record that lacks its field shows its message too.
    const uint64_t rate = 9999;
    const auto r = statusRecord(0x98281D0F, KRgseaBytes64, &rate, 8);
    const CObKRStatus s(r.data(), uint32_t(r.size()));
    EXPECT_EQ(CAxJob::StatusText(s, false).toStdU16String(), s.GetMessageW());
    const auto bare = statusRecord(0x982E2401, 0, nullptr, 0);
    const CObKRStatus b(bare.data(), uint32_t(bare.size()));
    EXPECT_EQ(CAxJob::StatusText(b, true).toStdU16String(), b.GetMessageW());
}

TEST_F(AxObjects, JobTypeAndStateTexts) {
    struct Case {
        uint32_t type, flags, store;
        const char* text;
    } types[] = {
        {0, 0, 0, "system"},
        {1, 8, 1, "Distribute Files"},
        {2, 0, 1, "Backup Files (Replica Service)"},
        {3, 0, 2, "Backup Files (Backup Service)"},
        {4, 0, 0, "Script"},
        {5, 0, 0, "Janitor"},
        {10, 0, 1, "Backup Registry (Replica Service)"},
        {10, 0, 2, "Backup Registry (Backup Service)"},
        {11, 0, 0, "Restore Registry"},
        {12, 0, 0, ""},
    };
    for (const Case& c : types) {
        KRpsJobParamsStruct p{};
        p.jobtype = c.type;
        p.U.scanRep.common.Flags = c.flags;
        p.U.scanRep.common.DestStore = c.store;
        EXPECT_EQ(CAxJob::JobTypeText(p).toStdString(), c.text) << c.type;
    }
    // A historic row: the stored state, never the server's.
    CObJob stored;
    stored.m_JobParams.jobtype = 1;
    stored.m_State = 13;
    stored.m_Name = u"p1";
    CAxJob historic(&stored, CAxJob::kHistoric);
    EXPECT_EQ(get(&historic, 11).toString(), "completed with errors");
    EXPECT_EQ(CAxJob::JobStatusLine(historic, true), "completed with errors");
    stored.m_State = 18;
    CAxJob beyond(&stored, CAxJob::kHistoric);
    EXPECT_EQ(get(&beyond, 11).toString(), "");
    // Type 0: "system" and no state text.
    CAxJob blank;
    EXPECT_EQ(get(&blank, 10).toString(), "system");
    EXPECT_EQ(get(&blank, 11).toString(), "");
    // The name cannot be changed.
    put(&historic, 1, QString("other"));
    EXPECT_EQ(get(&historic, 1).toString(), "p1");
    // A job no server filled: its main status is "not found", reported.
    EXPECT_EQ(get(&blank, 6).toString(), "");
    ASSERT_EQ(seam_.shown.size(), 1);
    EXPECT_TRUE(seam_.shown[0].contains("not found", Qt::CaseInsensitive)) << seam_.shown[0].toStdString();
    // Objects over no server, and a copy of the parameters.
    auto dest = object(get(&historic, 2));
    ASSERT_NE(dest, nullptr);
    EXPECT_STREQ(dest->metaObject()->className(), "CAxServer");
    auto params = object(get(&historic, 12));
    EXPECT_EQ(get(params.get(), 1).toInt(), 1);
}

// ---- rule sets and rules ----

QStringList paths(QObject* set) {
    QStringList out;
    const int n = get(set, 1).toInt();
    for (int i = 0; i < n; ++i) {
        auto rule = object(call(set, 2, {i}));
        out << get(rule.get(), 2).toString() + "/" + QString::number(get(rule.get(), 1).toInt());
    }
    return out;
}

TEST_F(AxObjects, AddRuleFoldsCancelsAndAppends) {
    struct Case {
        QStringList before;  // path/flags
        QString path;
        int flags;
        QStringList after;
    } cases[] = {
        {{"C:\\Data\\a.txt/0", "C:\\Other\\*/1", "C:\\Data\\Sub\\*/1"}, "C:\\Data\\*", 1,
         {"C:\\Other\\*/1", "C:\\Data\\*/1"}},
        // Folding is exact in case.
        {{"C:\\data\\a.txt/0"}, "C:\\Data\\*", 1, {"C:\\data\\a.txt/0", "C:\\Data\\*/1"}},
        // Without subdirectories nothing folds.
        {{"C:\\Data\\a.txt/0"}, "C:\\Data\\*", 0, {"C:\\Data\\a.txt/0", "C:\\Data\\*/0"}},
        // The same path and flags: nothing; only the exclude mark toggled:
        // the two cancel; another difference: appended.
        {{"C:\\A\\x/0"}, "C:\\A\\x", 0, {"C:\\A\\x/0"}},
        {{"C:\\B\\x/0", "C:\\A\\x/0"}, "C:\\A\\x", 2, {"C:\\B\\x/0"}},
        {{"C:\\A\\x/0"}, "C:\\A\\x", 1, {"C:\\A\\x/0", "C:\\A\\x/1"}},
        // A subtree folds its own earlier rule before the comparison.
        {{"C:\\A\\*/1"}, "C:\\A\\*", 3, {"C:\\A\\*/3"}},
        {{}, "C:\\A\\*", 1, {"C:\\A\\*/1"}},
    };
    for (const Case& c : cases) {
        CAxRuleset set;
        for (const QString& r : c.before)
            call(&set, 5, {r.section('/', 0, 0), r.section('/', 1).toInt()});
        ASSERT_EQ(paths(&set), c.before);
        call(&set, 5, {c.path, c.flags});
        EXPECT_EQ(paths(&set), c.after) << c.path.toStdString() << " " << c.flags;
    }
}

TEST_F(AxObjects, RulesetMembers) {
    CAxRuleset set;
    for (const char* p : {"C:\\A\\*", "D:\\B\\*", "C:\\C\\x", "E:\\D\\*"})
        call(&set, 5, {QString(p), 1});
    // Out of range: nothing.
    EXPECT_EQ(call(&set, 2, {4}).value<QObject*>(), nullptr);
    call(&set, 4, {4});
    call(&set, 6, {0, 9});
    EXPECT_EQ(get(&set, 1).toInt(), 4);
    call(&set, 6, {0, 1});
    EXPECT_EQ(paths(&set).first(), "D:\\B\\*/1");

    // A rule object changes the rule in the set; it outlives its removal.
    auto rule = object(call(&set, 2, {3}));
    put(rule.get(), 1, 3);
    put(rule.get(), 2, QString("E:\\E\\*"));
    EXPECT_EQ(paths(&set).last(), "E:\\E\\*/3");
    call(&set, 4, {3});
    EXPECT_EQ(get(rule.get(), 2).toString(), "E:\\E\\*");
    call(&set, 7, {0, QString("F:\\F\\*"), 2});
    EXPECT_EQ(paths(&set), (QStringList{"F:\\F\\*/2", "C:\\A\\*/1", "C:\\C\\x/1"}));

    // Rules without a mapping, by index.
    EXPECT_EQ(call(&set, 10, {QString("C:\\>X:\\C|")}).toString(), "0");
    EXPECT_EQ(call(&set, 10, {QString("C:\\>X:\\C|F:\\>X:\\F")}).toString(), "");
    CAxRuleset eight;
    for (int i = 0; i < 8; ++i)
        call(&eight, 5, {QString("%1:\\r%2\\*").arg(i == 0 || i == 3 || i == 7 ? 'Q' : 'C').arg(i), 1});
    EXPECT_EQ(call(&eight, 10, {QString("C:\\>X:\\C|")}).toString(), "0;3;7");
    // A mapping text the parser refuses fails the call.
    EXPECT_EQ(axDispatch(&eight, 10, AxMethod, {QString("C:\\X:\\C|")}).hr, kAxException);
    EXPECT_EQ(call(&eight, 8).toBool(), true);
    call(&eight, 3);
    EXPECT_EQ(get(&eight, 1).toInt(), 0);
    // The rule code's refusal of a rule text fails the call: nothing added.
    EXPECT_EQ(axDispatch(&eight, 5, AxMethod, {QString(0x10000, u'n'), 0}).hr, kAxException);
    EXPECT_EQ(get(&eight, 1).toInt(), 0);
    // A pair object over no pair: no mappings to check.
    CAxPlatformPair none;
    EXPECT_EQ(call(&set, 9, {QVariant::fromValue<QObject*>(&none)}).toString(), "");
}

// A rules list's rows, as the list mirrors them.
class Rows : public AxRulesView {
public:
    void ShowRule(int index, CObRule* rule, bool insert) override {
        const QString text = QString::fromStdU16String(rule->GetPath());
        if (insert)
            rows.insert(index, text);
        else
            rows[index] = text;
        log << QString("%1 %2").arg(insert ? "insert" : "show").arg(index);
    }
    void DeleteRow(int index) override {
        rows.removeAt(index);
        log << QString("delete %1").arg(index);
    }
    void SwapRows(int index1, int index2) override {
        rows.swapItemsAt(index1, index2);
        log << QString("swap %1 %2").arg(index1).arg(index2);
    }
    QStringList rows, log;
};

TEST_F(AxObjects, ABoundListMirrorsEveryChange) {
    Rows list;
    CAxRuleset set(&list, nullptr);
    for (const char* p : {"C:\\Data\\a.txt", "C:\\Other\\*", "C:\\Data\\Sub\\*"})
        call(&set, 5, {QString(p), 0});
    call(&set, 5, {QString("C:\\Data\\*"), 1});
    call(&set, 6, {0, 1});
    call(&set, 7, {0, QString("D:\\D\\*"), 1});
    call(&set, 4, {7});
    EXPECT_EQ(list.rows, (QStringList{"D:\\D\\*", "C:\\Other\\*"}));
    EXPECT_EQ(list.log, (QStringList{"insert 0", "insert 1", "insert 2", "delete 2", "delete 0", "insert 1",
                                     "swap 0 1", "show 0"}));
    list.log.clear();
    call(&set, 3);
    EXPECT_EQ(list.log, (QStringList{"delete 1", "delete 0"}));
    EXPECT_TRUE(list.rows.isEmpty());
}

// ---- schedules, policies and pairs without a server ----

TEST_F(AxObjects, ScheduleMarks) {
    struct Case {
        QString text;
        int on;    // the one mark on, or -1
        int marks; // marks taken from the text
    } cases[] = {
        {QString(5, u'0') + "1" + QString(330, u'0'), 5, 336},
        {QString(10, u'1'), -1, 10},
        {QString(400, u'1'), -1, 336},
        {QString(), -1, 0},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 340> marks{};
        axScheduleMarks(c.text, marks.data());
        for (int i = 0; i < 336; ++i) {
            const char want = i == c.on ? '1' : c.on >= 0 ? '0' : i < c.marks ? '1' : '0';
            ASSERT_EQ(char(marks[size_t(i)]), want) << i;
        }
        EXPECT_EQ(marks[336], 0) << "nothing written past the marks";
    }
}

TEST_F(AxObjects, ObjectsOverNothing) {
    CAxPolicy policy;
    EXPECT_EQ(get(&policy, 1).toInt(), 0);
    EXPECT_EQ(get(&policy, 2).value<QObject*>(), nullptr);
    EXPECT_EQ(get(&policy, 9).toString(), "");
    EXPECT_EQ(call(&policy, 11).toBool(), false);
    EXPECT_EQ(call(&policy, 16).value<QObject*>(), nullptr);
    EXPECT_EQ(call(&policy, 17, {QVariant(), QString(336, u'1')}).toBool(), false);
    EXPECT_EQ(get(&policy, 20, {true}).toInt(), 0);
    EXPECT_EQ(get(&policy, 18, {short(0)}).value<QObject*>(), nullptr);
    EXPECT_EQ(axDispatch(&policy, 18, AxPut, {short(0), QVariant::fromValue<QObject*>(&policy)}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&policy, 19, AxPut, {0, QString("x")}).hr, kAxSetNotSupported);
    CAxPlatformPair pair;
    EXPECT_EQ(call(&pair, 9).value<QObject*>(), nullptr);
    EXPECT_EQ(call(&pair, 11, {QString("C:\\>X:\\C|")}).toString(), "");
    EXPECT_TRUE(seam_.shown.isEmpty());
}

TEST_F(AxObjects, PoliciesMadeOnlyInTheConsole) {
    CObServer* target = nullptr;
    CObPlatformPair pp(target, target);
    pp.m_ID = 4;
    CAxPlatformPair pair(&pp, "src");
    EXPECT_EQ(get(&pair, 1).toInt(), 4);
    auto made = object(call(&pair, 10, {QString("p2"), short(3), short(2)}));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(get(made.get(), 4).toString(), "p2");
    EXPECT_EQ(get(made.get(), 5).toInt(), 1);
    auto params = object(get(made.get(), 6));
    EXPECT_EQ(get(params.get(), 1).toInt(), 3);
    EXPECT_EQ(get(params.get(), 6).toInt(), 2);
    // A script keeps no store; parameters put back reach the policy.
    auto script = object(call(&pair, 10, {QString("s"), short(4), short(2)}));
    auto sp = object(get(script.get(), 6));
    EXPECT_EQ(get(sp.get(), 6).toInt(), 0);
    put(sp.get(), 4, QString("echo hi"));
    put(script.get(), 6, QVariant::fromValue<QObject*>(sp.get()));
    auto back = object(get(script.get(), 6));
    EXPECT_EQ(get(back.get(), 4).toString(), "echo hi");
    put(script.get(), 6, QVariant());
    back = object(get(script.get(), 6));
    EXPECT_EQ(get(back.get(), 4).toString(), "echo hi") << "a null argument is ignored";
}

} // namespace
