// The pair, policy and rule lists without a server: schedule summaries
// and repeat suffixes of the policy rows, the rules list bound to the rule
// set object it hands out, and the lists' columns and sample rows.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>

#include "axdispatch.h"
#include "axlvw.h"
#include "axlvwpolicies.h"
#include "axruleset.h"
#include "axserver.h"
#include "axsys.h"
#include "axstate.h"
#include "tests/support/qtapp.h"

using namespace ax;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

class AxLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        krtest::qtApp("axlists_test");
    }
    void SetUp() override {
        axSetCommandLine(QString());
        lvw_.reset(static_cast<CAxLvw*>(createControl("KR.AxLvwCtrl.1")));
        ASSERT_TRUE(lvw_);
    }
    void TearDown() override { axSetCommandLine(QString()); }

    QVariant get(int32_t dispid, QVariantList args = {}) {
        const AxResult r = axDispatch(lvw_.get(), dispid, AxGet, args);
        EXPECT_EQ(r.hr, kAxOk) << dispid;
        return r.value;
    }
    void put(int32_t dispid, QVariant v) { EXPECT_EQ(axDispatch(lvw_.get(), dispid, AxPut, {v}).hr, kAxOk) << dispid; }
    // Each row as its text with the image index in front.
    QStringList rows() {
        QStringList out;
        for (int r = 0; r < get(11).toInt(); ++r)
            out << QString::number(lvw_->RowImage(r)) + " " +
                       (lvw_->ColumnCount() ? get(29, {r}).toString().chopped(2) : get(30, {r, 0}).toString());
        return out;
    }

    std::unique_ptr<CAxLvw> lvw_;
};

std::vector<uint8_t> marks(const QString& ones) {
    std::vector<uint8_t> m(336, '0');
    for (const QString& range : ones.split(u',', Qt::SkipEmptyParts)) {
        const QStringList ends = range.split(u'-');
        for (int i = ends[0].toInt(); i <= ends.value(1, ends[0]).toInt(); ++i)
            m[size_t(i)] = '1';
    }
    return m;
}

TEST_F(AxLists, ScheduleSummaries) {
    const struct {
        QString on;
        const char* summary;
    } cases[] = {
        {"0-335", "7 x 24"},
        {"", " (empty schedule)"},
        // The last mark and the first two are one run over the week's end.
        {"335,0-1", "1 intervals"},
        {"5", "1 intervals"},
        {"0-9,20,334", "3 intervals"},
        {"1-335", "1 intervals"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(axScheduleSummary(marks(c.on).data()), c.summary) << c.on.toStdString();
    // Only '1' is on.
    std::vector<uint8_t> odd(336, '2');
    EXPECT_EQ(axScheduleSummary(odd.data()), " (empty schedule)");
}

TEST_F(AxLists, ScheduleSuffixes) {
    const struct {
        uint32_t type, interval;
        const char* suffix;
    } cases[] = {
        {2, 0, "(continuous)"},
        {3, 90, "(cyclic, 90 minutes)"},
        {3, 120, "(cyclic, 2 hours)"},
        {3, 2880, "(cyclic, 2 days)"},
        {3, 0, "(cyclic, 0 days)"},
        {3, 0xFFFFFFFFu, "(run once)"},
        {10, 240, "(cyclic, 4 hours)"},
        {10, 61, "(cyclic, 61 minutes)"},
        {1, 60, ""},
        {4, 60, ""},
    };
    for (const auto& c : cases) {
        KRpsJobParamsStruct params{};
        params.jobtype = c.type;
        params.U.scanIntRep.interval = c.interval;
        EXPECT_EQ(axScheduleSuffix(params), c.suffix) << c.type << " " << c.interval;
    }
}

// The columns, and a list without context or in design mode empty.
TEST_F(AxLists, ColumnsOfThePolicyAndRuleLists) {
    const struct {
        int usage;
        const char* header;
    } cases[] = {
        {4, "Policy Name\tFrom\tTo\tType\tSchedule\r\n"},
        {23, "Policy Name\tFrom\tTo\tType\tSchedule\r\n"},
        {7, "Path\tSubdirectories?\r\n"},
    };
    for (const auto& c : cases) {
        put(1, c.usage);
        EXPECT_EQ(get(14).toString(), c.header) << c.usage;
        EXPECT_EQ(get(15).toInt(), 1) << "report view";
        EXPECT_EQ(get(11).toInt(), 0);
        std::unique_ptr<QObject> context(get(9).value<QObject*>());
        EXPECT_EQ(context != nullptr, c.usage == 7) << c.usage;
    }
}

TEST_F(AxLists, PairSamplesInDesignModeAndDemo) {
    for (int usage : {3, 13}) {
        put(1, usage);
        EXPECT_EQ(rows(), QStringList()) << "no context";
        axSetCommandLine("qbadmin -demo");
        lvw_->Refresh();
        EXPECT_EQ(rows(), QStringList({"1 Corporate1", "1 Corporate2", "1 Engineering1"})) << usage;
        EXPECT_EQ(get(26, {0}).value<QObject*>(), nullptr);
        EXPECT_EQ(get(15).toInt(), 2) << "small icons";
        axSetCommandLine(QString());
        lvw_->SetUserMode(false);
        lvw_->Refresh();
        EXPECT_EQ(rows().size(), 3);
        lvw_->SetUserMode(true);
    }
}

// The rule set object the list hands out is bound to it: every change
// shows in the rows; a set given as context is shown and shared.
TEST_F(AxLists, TheRulesListMirrorsItsRuleSet) {
    CAxRuleset given;
    given.AddRule("C:\\Data\\*", 3);
    given.AddRule("C:\\Data\\a.txt", 0);
    put(1, 7);
    put(9, QVariant::fromValue<QObject*>(&given));
    EXPECT_EQ(rows(), QStringList({"1 C:\\Data\\*\tyes", "2 C:\\Data\\a.txt\t"}));
    std::unique_ptr<QObject> rule(get(26, {1}).value<QObject*>());
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(axDispatch(rule.get(), 2, AxGet).value.toString(), "C:\\Data\\a.txt");

    std::unique_ptr<QObject> bound(get(9).value<QObject*>());
    ASSERT_NE(bound, nullptr);
    auto method = [&](int dispid, QVariantList args) {
        EXPECT_EQ(axDispatch(bound.get(), dispid, AxMethod, args).hr, kAxOk) << dispid;
    };
    EXPECT_EQ(axDispatch(bound.get(), 1, AxGet).value.toInt(), 2);
    method(5, {"C:\\Other\\*", 1});
    method(7, {0, "D:\\x", 2});
    method(6, {0, 2});
    EXPECT_EQ(rows(), QStringList({"2 C:\\Other\\*\tyes", "2 C:\\Data\\a.txt\t", "1 D:\\x\t"}));
    method(4, {1});
    EXPECT_EQ(rows(), QStringList({"2 C:\\Other\\*\tyes", "1 D:\\x\t"}));
    // The set given is the same set.
    EXPECT_EQ(given.Count(), 2);
    // A subtree rule folds the rules beneath it, in the set and the rows.
    method(5, {"C:\\*", 1});
    EXPECT_EQ(rows(), QStringList({"1 D:\\x\t", "2 C:\\*\tyes"}));
    method(3, {});
    EXPECT_EQ(rows(), QStringList());
    EXPECT_EQ(given.Count(), 0);

    // Once the list shows something else, the object changes the set only.
    method(5, {"E:\\*", 1});
    put(1, 4);
    method(5, {"F:\\*", 1});
    EXPECT_EQ(rows(), QStringList());
    EXPECT_EQ(given.Count(), 2);
    // Nor after the list is gone.
    lvw_.reset();
    method(5, {"G:\\*", 0});
    method(3, {});
    EXPECT_EQ(given.Count(), 0);
}

// Without a set given, the list makes an empty one of its own that every
// context read shares.
TEST_F(AxLists, TheRulesListsOwnSet) {
    put(1, 7);
    std::unique_ptr<QObject> first(get(9).value<QObject*>());
    ASSERT_EQ(axDispatch(first.get(), 5, AxMethod, {"C:\\a\\*", 1}).hr, kAxOk);
    std::unique_ptr<QObject> second(get(9).value<QObject*>());
    EXPECT_EQ(axDispatch(second.get(), 1, AxGet).value.toInt(), 1);
    EXPECT_EQ(rows(), QStringList({"2 C:\\a\\*\tyes"}));
    lvw_->Refresh();
    EXPECT_EQ(rows(), QStringList({"2 C:\\a\\*\tyes"}));
    // In design mode and with "-demo" the rules are not shown.
    axSetCommandLine("qbadmin -demo");
    lvw_->Refresh();
    EXPECT_EQ(rows(), QStringList());
}

// The system control hands out a fresh blank job-parameter record each
// read and one rule set every read shares; a server object over no server
// hands out none of its objects.
TEST_F(AxLists, ObjectsHandedOutByTheControls) {
    CAxSys sys;
    auto obj = [](QObject* o, int dispid, unsigned kind, QVariantList args = {}) {
        const AxResult r = axDispatch(o, dispid, kind, args);
        EXPECT_EQ(r.hr, kAxOk) << dispid;
        return std::unique_ptr<QObject>(r.value.value<QObject*>());
    };
    auto params = obj(&sys, 5, AxGet);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(axDispatch(params.get(), 1, AxGet).value.toInt(), 0);
    ASSERT_EQ(axDispatch(params.get(), 1, AxPut, {short(3)}).hr, kAxOk);
    ASSERT_EQ(axDispatch(params.get(), 3, AxPut, {90}).hr, kAxOk);
    EXPECT_EQ(axDispatch(params.get(), 3, AxGet).value.toInt(), 90);
    auto again = obj(&sys, 5, AxGet);
    EXPECT_EQ(axDispatch(again.get(), 1, AxGet).value.toInt(), 0);
    EXPECT_EQ(axDispatch(again.get(), 3, AxGet).value.toInt(), 0);

    auto rules = obj(&sys, 6, AxGet);
    ASSERT_NE(rules, nullptr);
    ASSERT_EQ(axDispatch(rules.get(), 5, AxMethod, {"C:\\a\\*", 1}).hr, kAxOk);
    auto shared = obj(&sys, 6, AxGet);
    EXPECT_EQ(axDispatch(shared.get(), 1, AxGet).value.toInt(), 1);

    CAxServer none(nullptr, "x");
    EXPECT_EQ(obj(&none, 6, AxGet), nullptr);
    EXPECT_EQ(axDispatch(&none, 6, AxPut, {QVariant::fromValue<QObject*>(rules.get())}).hr, kAxOk);
    EXPECT_EQ(obj(&none, 51, AxMethod, {1}), nullptr);
    EXPECT_EQ(obj(&none, 57, AxMethod, {QVariant::fromValue<QObject*>(&none)}), nullptr);
}

} // namespace
