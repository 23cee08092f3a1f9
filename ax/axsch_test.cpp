// The schedule control through its dispatch identities, its drawing
// (pixel probes on the rendered grid), the mouse and the keyboard.
#include "axsch.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <memory>

#include "axdispatch.h"
#include "axtestkit.h"

using namespace ax;
using axtest::app;

namespace {

// These must equal the ids in the control's member table, since the tests address members by
// number; -501 is BackColor.
constexpr int kStyle = 1, kShowLabels = 2, kThreeD = 3, kIntervals = 4, kDaySchedule = 5, kBackColor = -501;

QString day(CAxSch& s, int index) { return axDispatch(&s, kDaySchedule, AxGet, {index}).value.toString(); }
// ASSERT_EQ returns from this helper alone: when a put fails, the calling test is marked failed
// but carries on with its next statement.
void putDay(CAxSch& s, int index, const QString& marks) {
    ASSERT_EQ(axDispatch(&s, kDaySchedule, AxPut, {index, marks}).hr, kAxOk);
}
short intervals(CAxSch& s) { return short(axDispatch(&s, kIntervals, AxGet).value.toInt()); }

// Builds the mark string of one day: marks(24, {5}) has a 1 at position 5, the cell from 05:00 to
// 06:00. Positions must be below length.
QString marks(int length, std::initializer_list<int> on) {
    QString m(length, '0');
    for (int c : on)
        m[c] = '1';
    return m;
}

void sendKey(QWidget& w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
}

// held is the button state after the event, so a release passes NoButton while a press and the
// moves of a drag pass LeftButton. sendEvent delivers at once, so the result can be checked in the
// next line.
void sendMouse(QWidget& w, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(type, at, w.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(&w, &e);
}

QPoint centre(const AxRect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

void focusIn(QWidget& w) {
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(&w, &in);
}

TEST(AxSch, NewControlAndDayAddressing) {
    app();
    CAxSch s;
    for (int i = 0; i <= 8; ++i)
        EXPECT_EQ(day(s, i), QString(24, '0')) << i;
    EXPECT_EQ(intervals(s), 0);
    EXPECT_TRUE(axDispatch(&s, kShowLabels, AxGet).value.toBool());
    EXPECT_TRUE(axDispatch(&s, kThreeD, AxGet).value.toBool());

    // Index 0 and 7 (and negatives) address Sunday; 8 wraps to Monday.
    putDay(s, 0, marks(24, {5}));
    EXPECT_EQ(day(s, 7), marks(24, {5}));
    EXPECT_EQ(day(s, -3), marks(24, {5}));
    putDay(s, 8, marks(24, {9}));
    EXPECT_EQ(day(s, 1), marks(24, {9}));
    EXPECT_EQ(day(s, 2), QString(24, '0'));
    EXPECT_TRUE(s.Modified());

    // A short put turns the rest of the day off; marks other than "1" are off.
    putDay(s, 1, QString(24, '1'));
    // The day is fully on before this put, so leftover cells would show. Cell 1 goes off for its
    // x, cells 4 to 23 because the string has ended, which leaves 0, 2 and 3.
    putDay(s, 1, "1x11");
    EXPECT_EQ(day(s, 1), marks(24, {0, 2, 3}));
    putDay(s, 1, "");
    EXPECT_EQ(day(s, 1), QString(24, '0'));
    EXPECT_EQ(axDispatch(&s, kIntervals, AxPut, {3}).hr, kAxSetNotSupported);
}

// A period is a run of on cells, so the expected value is the number of places around the ring
// where off turns to on. A fully on week has no such place, just like an empty one; -1 keeps it
// apart from the 0 of the empty week.
TEST(AxSch, IntervalsCountTheWeekAsARing) {
    app();
    struct Case {
        const char* what;
        std::vector<std::pair<int, QString>> days; // index, marks
        short expected;
    };
    const QString all(24, '1');
    // Tuesday 23:00 with Wednesday 00:00 to 02:00 is one run and Friday 04:00 the second, hence 2.
    // With Sunday's last cell off, the run starts on Monday and ends at Sunday 23:00, hence 1.
    const std::vector<Case> cases = {
        {"Sunday 23:00 through Monday 01:00", {{7, marks(24, {23})}, {1, marks(24, {0})}}, 1},
        {"two periods on one day", {{3, marks(24, {1, 2, 7})}}, 2},
        {"across midnight of Tuesday", {{2, marks(24, {23})}, {3, marks(24, {0, 1})}, {5, marks(24, {4})}}, 2},
        {"every cell on", {{1, all}, {2, all}, {3, all}, {4, all}, {5, all}, {6, all}, {7, all}}, -1},
        {"one cell off", {{1, all}, {2, all}, {3, all}, {4, all}, {5, all}, {6, all}, {7, QString(23, '1') + "0"}}, 1},
    };
    for (const Case& c : cases) {
        CAxSch s;
        for (const auto& [index, m] : c.days)
            putDay(s, index, m);
        EXPECT_EQ(intervals(s), c.expected) << c.what;
    }
}

// Styles 0, 1 and 2 give 24, 48 and 96 cells a day. A change keeps cells by position, not by time
// of day: cell 40 stands for 20:00 among 48 cells and for 10:00 among 96.
TEST(AxSch, StyleSetsTheIntervalCountAndKeepsTheCells) {
    app();
    CAxSch s;
    ASSERT_EQ(axDispatch(&s, kStyle, AxPut, {1}).hr, kAxOk);
    EXPECT_EQ(day(s, 1).size(), 48);
    putDay(s, 1, marks(48, {3, 40}));
    ASSERT_EQ(axDispatch(&s, kStyle, AxPut, {2}).hr, kAxOk);
    EXPECT_EQ(day(s, 1), marks(96, {3, 40}));
    ASSERT_EQ(axDispatch(&s, kStyle, AxPut, {7}).hr, kAxOk); // keeps the count
    EXPECT_EQ(day(s, 1).size(), 96);
    ASSERT_EQ(axDispatch(&s, kStyle, AxPut, {0}).hr, kAxOk);
    EXPECT_EQ(day(s, 1), marks(24, {3}));
    EXPECT_EQ(axDispatch(&s, kStyle, AxGet).value.toInt(), 0);
}

TEST(AxSch, DrawingInvertsTheCellsThatAreOn) {
    app();
    const QRgb back = qRgb(0xC0, 0xC0, 0xC0);
    for (int style : {0, 1, 2}) {
        // Each of the three cell rectangles: labels and 3-D, labels only, neither.
        for (int variant : {0, 1, 2}) {
            const bool labels = variant != 2, threeD = variant == 0;
            CAxSch s;
            s.resize(520, 170);
            axDispatch(&s, kBackColor, AxPut, {0xC0C0C0u});
            axDispatch(&s, kStyle, AxPut, {style});
            axDispatch(&s, kShowLabels, AxPut, {labels});
            axDispatch(&s, kThreeD, AxPut, {threeD});
            // Read after Style is put, because the put decides the count. n * 2 / 3 is then 16, 32
            // or 64, which is 16:00 in each style.
            const int n = s.IntervalCount();
            // An afternoon cell on Monday and the last cell of Sunday.
            putDay(s, 1, marks(n, {n * 2 / 3}));
            putDay(s, 7, marks(n, {n - 1}));
            // CellRect and GridRect report what the last drawing left, so the render has to come
            // before the probes.
            QImage img = axtest::render(s);
            if (variant == 0) {
                EXPECT_TRUE(axtest::savePng(img, qPrintable(QString("schedule-style%1.png").arg(style))));
            }
            auto at = [&](int c, int d) { return img.pixel(centre(s.CellRect(c, d))); };
            const std::string what = "style " + std::to_string(style) + " variant " + std::to_string(variant);
            EXPECT_EQ(at(n * 2 / 3, 0), axtest::inverted(back)) << what;
            EXPECT_EQ(at(n - 1, 6), axtest::inverted(back)) << what;
            EXPECT_EQ(at(n * 2 / 3 + 1, 0), back) << what;
            EXPECT_EQ(at(0, 0), back) << what;
            // Integer division makes this hold only for a multiple of 24, so that the hours share
            // the width evenly: a width of 490 would give 24 * 20 = 480 and fail.
            EXPECT_EQ(s.GridRect().width(), 24 * (s.GridRect().width() / 24)) << what;
        }
    }
}

TEST(AxSch, FocusRectangleAndNarrowControl) {
    app();
    CAxSch s;
    s.resize(520, 170);
    axDispatch(&s, kBackColor, AxPut, {0xC0C0C0u});
    const QImage before = axtest::render(s);
    focusIn(s);
    ASSERT_TRUE(s.FocusShown());
    const QImage after = axtest::render(s);
    const AxRect f = s.CellRect(0, 0);
    int changed = 0;
    // Counts changed pixels along the top edge of the focused cell. Asking for more than a third
    // lets a dotted line pass, where part of the edge keeps its colour.
    for (int x = f.left; x < f.right; ++x)
        changed += before.pixel(x, f.top) != after.pixel(x, f.top);
    EXPECT_GT(changed, f.width() / 3);
    EXPECT_EQ(before.pixel(centre(f)), after.pixel(centre(f)));

    // Narrower than 24 pixels after the labels: only the background, and a
    // click on it changes nothing.
    CAxSch narrow;
    narrow.resize(50, 170);
    axDispatch(&narrow, kBackColor, AxPut, {0x00FF00u});
    putDay(narrow, 1, QString(24, '1'));
    const QImage img = axtest::render(narrow);
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3)
            ASSERT_EQ(img.pixel(x, y), qRgb(0, 255, 0)) << x << "," << y;
    sendMouse(narrow, QEvent::MouseButtonPress, {40, 100}, Qt::LeftButton);
    sendMouse(narrow, QEvent::MouseButtonRelease, {40, 100}, Qt::NoButton);
    EXPECT_EQ(day(narrow, 1), QString(24, '1'));
}

TEST(AxSch, MouseDragPaintsWithTheFirstClicksValue) {
    app();
    CAxSch s;
    s.resize(520, 170);
    // Cells have no size until a drawing, and a press is matched against that size, so render
    // first.
    axtest::render(s);
    int clicks = 0;
    const int sink = axAddEventSink([&](QObject* src, const AxMember& ev, const QVariantList&) {
        clicks += src == &s && ev.dispid == -600;
    });
    // Day indexes start at 1 while CellRect rows start at 0, so index 2 here is row 1 below.
    putDay(s, 2, marks(24, {2, 4}));
    // Pressing an "on" cell turns it off, and the drag turns off what it enters.
    sendMouse(s, QEvent::MouseButtonPress, centre(s.CellRect(2, 1)), Qt::LeftButton);
    // Cell 3 was off before the drag and must stay off: the drag applies the value chosen by the
    // press and does not toggle what it enters.
    sendMouse(s, QEvent::MouseMove, centre(s.CellRect(3, 1)), Qt::LeftButton);
    sendMouse(s, QEvent::MouseMove, centre(s.CellRect(4, 1)), Qt::LeftButton);
    sendMouse(s, QEvent::MouseMove, centre(s.CellRect(4, 2)), Qt::LeftButton);
    sendMouse(s, QEvent::MouseButtonRelease, centre(s.CellRect(4, 2)), Qt::NoButton);
    EXPECT_EQ(day(s, 2), QString(24, '0'));
    EXPECT_EQ(day(s, 3), QString(24, '0'));
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(s.FocusShown());
    EXPECT_EQ(s.FocusColumn(), 4);
    EXPECT_EQ(s.FocusDay(), 2);

    // Pressing an "off" cell turns it and the dragged-over ones on.
    sendMouse(s, QEvent::MouseButtonPress, centre(s.CellRect(10, 4)), Qt::LeftButton);
    sendMouse(s, QEvent::MouseMove, centre(s.CellRect(11, 4)), Qt::LeftButton);
    sendMouse(s, QEvent::MouseButtonRelease, centre(s.CellRect(11, 4)), Qt::NoButton);
    EXPECT_EQ(day(s, 5), marks(24, {10, 11}));
    EXPECT_EQ(clicks, 2);
    // The lambda holds references to clicks and s, so the sink must go before these locals do.
    axRemoveEventSink(sink);
}

// Through the window system, inside a container: the control keeps the
// press, so the release (and with it Click) comes back to it.
TEST(AxSch, ClickInsideAContainer) {
    app();
    QWidget form;
    form.resize(560, 200);
    auto* s = new CAxSch(&form);
    s->setGeometry(10, 10, 520, 170);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // repaint draws at once, unlike update, so CellRect is valid for the click below.
    s->repaint();
    int clicks = 0;
    const int sink = axAddEventSink([&](QObject* src, const AxMember& ev, const QVariantList&) {
        clicks += src == s && ev.dispid == -600;
    });
    QTest::mouseClick(s, Qt::LeftButton, {}, centre(s->CellRect(6, 3)));
    EXPECT_EQ(day(*s, 4), marks(24, {6}));
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(s->FocusShown());
    axRemoveEventSink(sink);
}

TEST(AxSch, KeyboardMovesTogglesAndBeepsAtTheEdges) {
    app();
    axtest::BeepCounter seam;
    CAxSch s;
    s.resize(520, 170);
    axtest::render(s);
    int clicks = 0;
    const int sink = axAddEventSink([&](QObject* src, const AxMember& ev, const QVariantList&) {
        clicks += src == &s && ev.dispid == -600;
    });
    sendKey(s, Qt::Key_Space); // no focus rectangle: nothing
    EXPECT_EQ(day(s, 1), QString(24, '0'));
    // The focus rectangle starts at column 0, row 0, so the Left and the Up that follow both run
    // into an edge and beep without moving.
    focusIn(s);
    sendKey(s, Qt::Key_Left);
    EXPECT_EQ(seam.beeps, 1);
    EXPECT_EQ(s.FocusColumn(), 0);
    sendKey(s, Qt::Key_Up);
    EXPECT_EQ(seam.beeps, 2);
    sendKey(s, Qt::Key_Right);
    sendKey(s, Qt::Key_Down);
    EXPECT_EQ(s.FocusColumn(), 1);
    EXPECT_EQ(s.FocusDay(), 1);
    sendKey(s, Qt::Key_Space);
    EXPECT_EQ(day(s, 2), marks(24, {1}));
    EXPECT_EQ(clicks, 1);
    sendKey(s, Qt::Key_Space);
    EXPECT_EQ(day(s, 2), QString(24, '0'));
    // From column 1, 22 presses reach column 23 and the remaining 8 of the 30 beep; with the 2
    // earlier beeps that makes 10.
    for (int i = 0; i < 30; ++i)
        sendKey(s, Qt::Key_Right);
    EXPECT_EQ(s.FocusColumn(), 23);
    EXPECT_EQ(seam.beeps, 10);
    axRemoveEventSink(sink);
}

TEST(AxSch, HourLabelsOfThe12HourClock) {
    app();
    const std::vector<std::pair<int, const char*>> labels = {
        {0, "12a"}, {1, "1a"}, {11, "11a"}, {12, "12p"}, {13, "1p"}, {23, "11p"}, {24, "12a"}};
    for (const auto& [hour, text] : labels)
        EXPECT_EQ(CAxSch::HourLabel(hour), text) << hour;
}

// The clock format is read once per process, so this case runs in a
// process of its own with WIN.INI in place.
TEST(AxSchDeathTest, HourLabelsOfThe24HourClockWithLeadingZeros) {
    // The threadsafe style starts the test binary anew for the child, so a clock format cached by
    // an earlier test is not inherited as it would be with a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 2 means the setup failed and 1 a wrong label. The root must be set before the
    // first HourLabel call, as the format read then stays for the life of the process.
    EXPECT_EXIT(
        {
            char dir[] = "/tmp/axschini.XXXXXX";
            if (!mkdtemp(dir))
                std::exit(2);
            QDir().mkpath(QString("%1/etc").arg(dir));
            QFile ini(QString("%1/etc/WIN.INI").arg(dir));
            if (!ini.open(QIODevice::WriteOnly) || ini.write("[intl]\niTime=1\niTLZero=1\n") < 0)
                std::exit(2);
            ini.close();
            kr::rootSet(dir);
            const bool ok = CAxSch::HourLabel(0) == "00" && CAxSch::HourLabel(9) == "09" &&
                            CAxSch::HourLabel(13) == "13" && CAxSch::HourLabel(24) == "00";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AxSch, CreatedByProgId) {
    app();
    std::unique_ptr<QObject> made(createControl("KR.AxSchCtrl.1"));
    ASSERT_NE(qobject_cast<CAxSch*>(made.get()), nullptr);
    EXPECT_EQ(axInterfaceOf(made.get())->name, std::string("_DAxSch"));
}

} // namespace
