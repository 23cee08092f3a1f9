// The tape-action list: which on-line tapes join the pending actions, the
// order the console reads them in, the slots pending inserts get, and the
// marks clicks on the rows' state images toggle.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "axlvw.h"
#include "axserver.h"
#include "axtapeactions.h"
#include "ob/obtape.h"
#include "tests/support/qtapp.h"

namespace {

constexpr uint32_t I = 1, R = 2;

struct Libraries {
    std::map<std::u16string, std::shared_ptr<CObLibrary>> byName;
    std::shared_ptr<CObLibrary> operator()(const std::u16string& name) {
        auto& lib = byName[name];
        if (!lib) {
            KRmsJukeBoxStruct r{};
            std::memcpy(r.Name, name.data(), name.size() * sizeof(char16_t));
            lib = std::make_shared<CObLibrary>(nullptr, r);
        }
        return lib;
    }
};

// On-line records of one library: the slots named, empty ones among them.
std::vector<CObTape> online(Libraries& libs, const std::u16string& lib, std::initializer_list<uint32_t> places,
                            std::initializer_list<uint32_t> empty) {
    std::vector<CObTape> out;
    for (uint32_t slot : places) {
        KRmsOLMStruct r{};
        r.HomeSlotNumber = slot;
        r.Media.DataType = std::find(empty.begin(), empty.end(), slot) != empty.end() ? kAxEmptySlot : 1;
        out.emplace_back(nullptr, libs(lib), r);
    }
    return out;
}

// A pending action as the server hands it out (selected) or a console
// choice (not selected).
std::unique_ptr<CObTapeAction> action(Libraries& libs, const std::u16string& lib, uint32_t type, uint32_t slot,
                                      bool selected = true) {
    auto a = std::make_unique<CObTapeAction>();
    a->m_pLibrary = libs(lib);
    a->m_Type = type;
    a->m_Slot = slot;
    a->m_Word2 = selected ? 1 : 0;
    return a;
}

// "library:slot:type[*]" per entry, * for a selected one.
std::string shape(const AxTapeActionList& list) {
    std::string out;
    for (const auto& e : list) {
        for (char16_t c : axTapeActionLibrary(*e))
            out += char(c);
        out += ':' + std::to_string(e->m_Slot) + (e->m_Type == I ? "I" : "R") + (e->m_Word2 ? "*" : "") + ' ';
    }
    return out;
}

TEST(AxTapeActions, OnlineTapesJoinThePendingActionsSorted) {
    Libraries libs;
    // One library of 10 slots, 3 of them empty; the tape in slot 4 is
    // being removed and an insert waits for that slot too.
    AxTapeActionList list;
    list.push_back(action(libs, u"L", I, 4));
    list.push_back(action(libs, u"L", R, 4));
    const std::size_t count = 10 + list.size();
    axJoinOnlineTapes(list, online(libs, u"L", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 5, 9}), count);
    axSortTapeActions(list);
    ASSERT_EQ(list.size(), 10u + 2 - 3 - 1);
    EXPECT_EQ(shape(list), "L:1R L:3R L:4R* L:4I* L:6R L:7R L:8R L:10R ");
    // The candidates carry the tape they would remove.
    EXPECT_EQ(list[0]->m_Type, R);
    EXPECT_EQ(list[0]->m_Tape.m_Record.HomeSlotNumber, 1u);

    // No more entries than the count the server gave.
    AxTapeActionList small;
    axJoinOnlineTapes(small, online(libs, u"L", {1, 2, 3}, {}), 2);
    EXPECT_EQ(shape(small), "L:1R L:2R ");
}

TEST(AxTapeActions, OrderIsLibraryNameSlotThenRemovesFirst) {
    Libraries libs;
    AxTapeActionList list;
    list.push_back(action(libs, u"b", R, 1));
    list.push_back(action(libs, u"B", I, 3));
    list.push_back(action(libs, u"B", R, 3, false));
    list.push_back(action(libs, u"B", I, 2));
    list.push_back(action(libs, u"A", I, 20));
    list.push_back(action(libs, u"B", R, 10));
    axSortTapeActions(list);
    // Ordinal: upper case before lower case; slots as numbers.
    EXPECT_EQ(shape(list), "A:20I* B:2I* B:3R B:3I* B:10R* b:1R* ");
}

TEST(AxTapeActions, FixGivesInsertsTheSlotsThatWillBeFree) {
    struct Case {
        const char* what;
        std::function<void(Libraries&, AxTapeActionList&, std::vector<CObTape>&)> setUp;
        std::string after;
    };
    const Case cases[] = {
        {"an insert into a slot being emptied keeps it",
         [](Libraries& l, AxTapeActionList& list, std::vector<CObTape>& on) {
             list.push_back(action(l, u"L", I, 4));
             list.push_back(action(l, u"L", R, 4));
             on = online(l, u"L", {3, 4}, {3});
         },
         "L:4R* L:4I* "},
        {"else the first empty slot of its library",
         [](Libraries& l, AxTapeActionList& list, std::vector<CObTape>& on) {
             list.push_back(action(l, u"M", I, 0));
             on = online(l, u"L", {1, 2}, {1});
             auto more = online(l, u"M", {5, 6, 7}, {6, 7});
             on.insert(on.end(), more.begin(), more.end());
         },
         "M:6I* "},
        {"else the first free slot of another library, keeping its own",
         [](Libraries& l, AxTapeActionList& list, std::vector<CObTape>& on) {
             list.push_back(action(l, u"M", I, 0));
             on = online(l, u"L", {1, 2, 3}, {2, 3});
             auto more = online(l, u"M", {5}, {});
             on.insert(on.end(), more.begin(), more.end());
         },
         "M:2I* "},
        {"a slot with a remove pending is not empty; a selected remove frees its slot",
         [](Libraries& l, AxTapeActionList& list, std::vector<CObTape>& on) {
             list.push_back(action(l, u"L", R, 2, false));
             list.push_back(action(l, u"L", R, 7));
             list.push_back(action(l, u"L", I, 0));
             on = online(l, u"L", {2, 7}, {2});
         },
         "L:2R L:7R* L:7I* "},
        {"each free slot goes to one insert; the rest and unselected ones stay",
         [](Libraries& l, AxTapeActionList& list, std::vector<CObTape>& on) {
             list.push_back(action(l, u"L", I, 0));
             list.push_back(action(l, u"L", I, 0));
             list.push_back(action(l, u"L", I, 0, false));
             on = online(l, u"L", {1, 2, 3}, {3});
         },
         "L:0I* L:0I L:3I* "},
    };
    for (const Case& c : cases) {
        Libraries libs;
        AxTapeActionList list;
        std::vector<CObTape> on;
        c.setUp(libs, list, on);
        axFixTapeActions(list, on);
        EXPECT_EQ(shape(list), c.after) << c.what;
    }
}

TEST(AxTapeActions, ServerObjectWithoutServerOrList) {
    CAxServer server(nullptr, QStringLiteral("nowhere"));
    EXPECT_EQ(server.NumTapeActions(true), 0);
    EXPECT_EQ(server.TapeAction(0), nullptr);
    server.FixTapeActions();
    server.DeleteTapeActions();
    EXPECT_EQ(server.TapeAction(-1), nullptr);
}

// Only a single click on a row's state image toggles its mark (3 marked,
// 2 not), selects the row and tells the container; a click on the text, a
// double click or a right click leave the mark as it was.
TEST(AxTapeActions, StateImageClicksToggleTheMark) {
    krtest::qtApp("axtapeactions_test");
    CAxLvw lvw;
    lvw.setUsage(17);
    lvw.resize(400, 300);
    lvw.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(lvw.ItemCount(), 0);
    // The rows a server's fill would add: its pending action marked, an
    // on-line tape unmarked (without a server the list stays empty).
    ASSERT_EQ(lvw.InsertRow(0, QStringLiteral("Insert tape 1"), 0, nullptr, 3), 0);
    ASSERT_EQ(lvw.InsertRow(1, QStringLiteral("Remove tape 2"), 0, nullptr, 2), 1);
    auto* report = lvw.findChild<QTreeView*>("report");
    ASSERT_NE(report, nullptr);
    QSignalSpy changed(&lvw, &CAxLvw::ItemChanged);
    auto at = [&](int row, int x) {
        const QRect rect = report->visualRect(report->model()->index(row, 0));
        return QPoint(rect.left() + x, rect.center().y());
    };
    enum How { Click, Double, Right };
    const struct {
        const char* what;
        int row, x;
        How how;
        int marks[2];
        int selected;
    } steps[] = {
        {"text of the marked row", 0, 80, Click, {3, 2}, -1},
        {"double click on the text", 1, 80, Double, {3, 2}, -1},
        {"right click on the state image", 1, 6, Right, {3, 2}, -1},
        {"state image of the unmarked row", 1, 6, Click, {3, 3}, 1},
        {"state image of the marked row", 0, 6, Click, {2, 3}, 0},
        {"same image again", 0, 6, Click, {3, 3}, 0},
    };
    int fired = 0;
    for (const auto& s : steps) {
        const QPoint p = at(s.row, s.x);
        if (s.how == Double)
            QTest::mouseDClick(report->viewport(), Qt::LeftButton, {}, p);
        else
            QTest::mouseClick(report->viewport(), s.how == Right ? Qt::RightButton : Qt::LeftButton, {}, p);
        QCoreApplication::processEvents();
        EXPECT_EQ(lvw.RowState(0), s.marks[0]) << s.what;
        EXPECT_EQ(lvw.RowState(1), s.marks[1]) << s.what;
        if (s.selected >= 0) {
            EXPECT_TRUE(lvw.Selected(s.selected)) << s.what;
            ASSERT_EQ(changed.count(), ++fired) << s.what;
            EXPECT_EQ(changed.last().at(0).toInt(), s.row) << s.what;
        } else {
            EXPECT_EQ(changed.count(), fired) << s.what;
        }
    }
}

} // namespace
