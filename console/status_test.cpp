// The job status window on its own: captions, which frames an
// announcement claims and where they go, the read-outs, the rate graph
// probed by pixel, the watchdog, the tape library pane, a close during
// the fill and the main window's menus around several status windows.
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ax/axlvw.h"
#include "console/consoletest.h"
#include "console/frmshell.h"
#include "console/frmstatus.h"
#include "console/printcontrols.h"
#include "console/frmtree.h"

namespace {

// A job as the window reads it: its members as properties.
std::shared_ptr<QObject> fakeJob(const QString& source, int id, int type = 1, int state = 2) {
    // These names are not declared on QObject, so setProperty adds them as dynamic properties,
    // which are then read by name.
    auto job = std::make_shared<QObject>();
    job->setProperty("Name", QStringLiteral("N"));
    job->setProperty("TypeName", QStringLiteral("T"));
    job->setProperty("Type", type);
    job->setProperty("JobID", id);
    job->setProperty("State", state);
    // The server is a child of the job, so the plain pointer kept in Source stays valid exactly as
    // long as the job does.
    auto* server = new QObject(job.get());
    server->setProperty("Name", source);
    job->setProperty("Source", QVariant::fromValue<QObject*>(server));
    return job;
}

// Builds status windows without a running console. A test may leave its windows open, since
// TearDown deletes those still listed.
class StatusTest : public qbtest::ConsoleTest {
protected:
    void TearDown() override {
        for (frmStatus* w : frmStatus::Windows()) delete w;
        ConsoleTest::TearDown();
    }
    // A detached job window of that size, shown.
    frmStatus* window(int width = 600, int height = 500, int16_t usage = 10) {
        // Usage 21 gets a bare server object, any other usage a job. The job's ID 1234567 is why
        // later texts speak of "BETA-4567": the last four digits are shown.
        auto* w = new frmStatus;
        w->resize(width, height);
        w->LoadDetached(usage, usage == 21 ? fakeServer() : fakeJob(QStringLiteral("BETA"), 1234567), QStringLiteral("ALPHA"));
        w->show();
        settle();
        return w;
    }
    static std::shared_ptr<QObject> fakeServer() {
        auto server = std::make_shared<QObject>();
        server->setProperty("Name", QStringLiteral("kra"));
        return server;
    }
};

// The type decides before the usage does: type 0 gives the system log caption for both 10 and 11,
// while type 1 tells "Detail" from "Log" by the usage. Only the last four digits of an ID appear,
// so 123456 and 3456 read the same.
TEST_F(StatusTest, Captions) {
    struct Case {
        int16_t usage, type;
        int32_t id;
        const char* caption;
    } cases[] = {
        {10, 1, 123456, "ALPHA Detail  - T job \"N\" - ID BETA-3456"},
        {11, 1, 3456, "ALPHA Log  - T job \"N\" - ID BETA-3456"},
        {10, 0, 7, "ALPHA System Log"},
        {11, 0, 7, "ALPHA System Log"},
        {10, 5, 7, "ALPHA Janitor job"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frmStatus::JobCaption(QStringLiteral("ALPHA"), c.usage, c.type, QStringLiteral("T"), QStringLiteral("N"),
                                        QStringLiteral("BETA"), c.id),
                  QString::fromLatin1(c.caption));
    frmStatus* w = window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("ALPHA Detail  - T job \"N\" - ID BETA-4567"));
    EXPECT_EQ(w->KRStatus->property("HelpContextID").toInt(), 10171);
    frmStatus* tape = window(600, 500, 21);
    EXPECT_EQ(tape->windowTitle(), QStringLiteral("ALPHA Tape Library Monitor"));
    EXPECT_EQ(tape->KRStatus->property("HelpContextID").toInt(), 20092);
}

// A call whose first argument is 0 announces counters, with the codes or-ed together in the
// second. A call with a nonzero first argument reports a value for one code.
TEST_F(StatusTest, AnnouncedCountersClaimFrames) {
    frmStatus* w = window();
    // An empty announcement claims no frame, so the window stays in the list view and has no
    // button to switch with.
    w->KRStatus_Changed(0, 0, 0, QString());
    EXPECT_EQ(w->VisibleMask(), 0);
    EXPECT_TRUE(w->cmdAdvanced->isHidden());
    EXPECT_FALSE(w->picStatus->isHidden());

    // Codes 512 and 2048 share the object frame, as 256 and 1024 share the rate frame. When both
    // of a pair come at once there is still one title, and these two checks fix which.
    w->KRStatus_Changed(0, 2048 | 512, 0, QString());
    EXPECT_EQ(w->fmeObject->title(), QStringLiteral("Replication Path"));
    w->KRStatus_Changed(0, 256 | 1024, 0, QString());
    EXPECT_EQ(w->fmeRate->title(), QStringLiteral("Transfer Rate"));
    EXPECT_FALSE(w->fmeObject->isHidden()) << "the object frame stays until its countdown releases it";
    EXPECT_FALSE(w->cmdAdvanced->isHidden());
    EXPECT_TRUE(w->picStatus->isHidden());

    // The rate frame takes the spare height: the button ends 4 px above the bottom.
    EXPECT_EQ(w->cmdAdvanced->geometry().bottom() + 1, w->height() - 4);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. The frame ends 8 px
    // above the button.
    EXPECT_EQ(w->fmeRate->geometry().bottom() + 1 + 4 + 4, w->cmdAdvanced->y());
    // A smaller window shrinks it, never below its design height.
    w->resize(600, 240);
    settle();
    // 1110 twips at 15 to the pixel make 74 px.
    EXPECT_GE(w->fmeRate->height(), 1110 / 15);

    // The list view: the list from 2 px, the button 6 px under it.
    w->cmdAdvanced_Click();
    EXPECT_EQ(w->cmdAdvanced->text(), QStringLiteral("<< Advanced"));
    EXPECT_FALSE(w->picStatus->isHidden());
    EXPECT_TRUE(w->fmeRate->isHidden());
    EXPECT_EQ(w->picStatus->y(), 2);
    EXPECT_EQ(w->cmdAdvanced->y(), w->picStatus->geometry().bottom() + 1 + 6);
}

// Code 6 is 2 | 4, so both time frames are claimed by one announcement and only the width decides
// how they are placed.
TEST_F(StatusTest, TimeFramesSideBySideWhenWide) {
    struct Case {
        int width;
        bool oneRow;
    } cases[] = {{600, true}, {300, false}};
    for (const Case& c : cases) {
        frmStatus* w = window(c.width, 500);
        w->KRStatus_Changed(0, 6, 0, QString());
        EXPECT_EQ(w->fmeTime->y() == w->fmeTime2->y(), c.oneRow) << c.width;
        if (c.oneRow) {
            // In one row fmeTime2 stands on the left and fmeTime ends 6 px from the right edge.
            // Stacked, fmeTime comes first and leaves 6 px on both sides, 12 in all.
            EXPECT_LT(w->fmeTime2->x(), w->fmeTime->x());
            EXPECT_EQ(w->fmeTime->geometry().right() + 1, w->width() - 6);
        } else {
            EXPECT_LT(w->fmeTime->y(), w->fmeTime2->y());
            EXPECT_EQ(w->fmeTime->width(), w->width() - 12);
        }
    }
}

TEST_F(StatusTest, ReadOuts) {
    frmStatus* w = window();
    // The frames are claimed first; the calls after this one carry the values.
    w->KRStatus_Changed(0, 1 | 4 | 512, 0, QString());
    // Codes 1 and 32 feed the same bar. Values are held to 0 through 100, so 120 reads 100% and -5
    // reads 0%, while a fraction such as 42.5 survives in the tool tip.
    w->KRStatus_Changed(1, 1, 120, QString());
    EXPECT_EQ(w->prgPercent->value(), 100);
    EXPECT_EQ(w->prgPercent->toolTip(), QStringLiteral("100%"));
    w->KRStatus_Changed(1, 32, -5, QString());
    EXPECT_EQ(w->prgPercent->value(), 0);
    EXPECT_EQ(w->prgPercent->toolTip(), QStringLiteral("0%"));
    w->KRStatus_Changed(1, 1, 42.5, QString());
    EXPECT_EQ(w->prgPercent->toolTip(), QStringLiteral("42.5%"));
    // 3725 seconds are 3600 + 2 * 60 + 5. The tool tip carries a space on either side of the same
    // text.
    w->KRStatus_Changed(1, 4, 3725, QString());
    EXPECT_EQ(w->txtTime2->text(), QStringLiteral("01:02:05"));
    EXPECT_EQ(w->txtTime2->toolTip(), QStringLiteral(" 01:02:05 "));

    // The day part appears from 86400 seconds on, and 90061 is one each of day, hour, minute and
    // second. Negative times read as zero. 1e12 is held to 2147483647 seconds, the largest 32-bit
    // int: 24855 days and 11647 seconds, or 03:14:07.
    struct Time {
        double seconds;
        const char* text;
    } times[] = {{86399, "23:59:59"}, {86400, "1d 00:00:00"}, {0, "00:00:00"}, {90061, "1d 01:01:01"},
                 {-5, "00:00:00"},    {1e12, "24855d 03:14:07"}};
    for (const Time& t : times) EXPECT_EQ(frmStatus::FormatTime(t.seconds), QString::fromLatin1(t.text)) << t.seconds;

    // A date counted in days, whose fraction .5 is midday.
    const double noon = 45000.5;
    const QStringList names{"a", "b", "c", "d"};
    w->KRStatus_Changed(noon, 512, 0, names[0]);
    QStringList lines = w->txtObject->toPlainText().split(u'\n');
    // The box holds three lines and fills from the bottom, so the first name has two empty lines
    // above it. After b, c and d the name a has scrolled out.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].isEmpty() && lines[1].isEmpty());
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("   a")));
    for (int i = 1; i < 4; ++i) w->KRStatus_Changed(noon, 2048, 0, names[i]);
    lines = w->txtObject->toPlainText().split(u'\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("   b")) && lines[2].endsWith(QStringLiteral("   d")));
    // The same object again (say as another code) changes nothing.
    const QString before = w->txtObject->toPlainText();
    w->KRStatus_Changed(noon, 4096, 0, names[3]);
    EXPECT_EQ(w->txtObject->toPlainText(), before);
    // AddObject returns its three lines joined by CR LF, so there are two separators; toPlainText
    // above gives plain line feeds.
    EXPECT_EQ(w->AddObject(noon, QStringLiteral("e")).count(QStringLiteral("\r\n")), 2);
}

TEST_F(StatusTest, RateGraph) {
    frmStatus* w = window();
    w->KRStatus_Changed(0, 256, 0, QString());
    // Held by reference, so the probes after each AddRate see what was drawn since.
    const QImage& image = w->picRate->Image();
    const int width = image.width(), height = image.height();
    ASSERT_GT(width, 30);
    const QColor green(0, 255, 0), black(0, 0, 0);

    w->AddRate(0);
    EXPECT_EQ(w->RatePeak, 0);
    EXPECT_EQ(w->picRate->toolTip(), QStringLiteral("current: 0 B/s; peak: 0 B/s"));
    EXPECT_EQ(image.pixelColor(width - 3, height - 1), black) << "nothing drawn while the peak is 0";

    // Each sample takes three columns, two of bar and one of gap. The newest bar is at width - 3
    // and width - 2, the one before it starts at width - 6. Now that the peak is above 0, the
    // earlier zero sample shows as a single green pixel row at the bottom.
    w->AddRate(9999);
    EXPECT_EQ(w->picRate->toolTip(),
              QStringLiteral("current: %1 B/s; peak: %1 B/s").arg(QLocale().toString(9999)));
    EXPECT_EQ(image.pixelColor(width - 3, 0), green) << "a new peak is a full-height bar";
    EXPECT_EQ(image.pixelColor(width - 2, height - 1), green);
    EXPECT_EQ(image.pixelColor(width - 1, height - 1), black) << "the gap";
    EXPECT_EQ(image.pixelColor(width - 6, height - 1), green) << "the zero sample's mark";
    EXPECT_EQ(image.pixelColor(width - 6, height - 2), black);

    // The unit changes at a peak of 10000 and is then used for both figures, so a current rate of
    // 400 reads 0 KB/s beside a peak of 10 KB/s.
    w->AddRate(10000);
    EXPECT_EQ(w->picRate->toolTip(), QStringLiteral("current: 10 KB/s; peak: 10 KB/s"));
    w->AddRate(400);
    EXPECT_EQ(w->picRate->toolTip(), QStringLiteral("current: 0 KB/s; peak: 10 KB/s"));
    // The new sample scrolled in: the old peak moved 3 px left, the new bar is short.
    EXPECT_EQ(image.pixelColor(width - 6, 0), green);
    EXPECT_EQ(image.pixelColor(width - 3, 0), black);
    EXPECT_EQ(image.pixelColor(width - 3, height - 1), green);

    // Halves round to the even neighbour: 2.5 becomes 2 but 3.5 becomes 4.
    w->AddRate(2.5);
    EXPECT_EQ(w->RateCurrent, 2);
    w->AddRate(3.5);
    EXPECT_EQ(w->RateCurrent, 4);
    while (w->RateNext != 0) w->AddRate(1);
    // The samples form a ring of 600 slots. The loop above stops when RateNext has wrapped to 0,
    // so this sample goes to slot 0 and RateNext moves on to 1.
    w->AddRate(77);
    EXPECT_EQ(w->RateSamples[0], 77) << "the 601st sample overwrites the oldest slot";
    EXPECT_EQ(w->RateNext, 1);

    // Byte counts past 2 GiB stay whole.
    w->KRStatus_Changed(0, 1024, 0, QString());
    // 3 GiB is 3221225472, above the 32-bit limit of 2147483647. The 3.0 keeps the product itself
    // from overflowing an int. The tool tip divides by 1000, not 1024, and so shows 3221225 KB.
    w->KRStatus_Changed(1, 1024, 3.0 * 1024 * 1024 * 1024, QString());
    EXPECT_EQ(w->RatePeak, 3221225472LL);
    EXPECT_EQ(w->picRate->toolTip(), QStringLiteral("current: %1 KB/s; peak: %1 KB/s").arg(QLocale().toString(3221225)));
    // A transfer rate while the frame reads "Byte Count" does not reach the graph.
    const int16_t next = w->RateNext;
    w->KRStatus_Changed(1, 256, 5, QString());
    EXPECT_EQ(w->RateNext, next);

    // The counter view with every read-out, for review.
    frmStatus* all = window(457, 476);
    all->KRStatus_Changed(0, 1 | 2 | 4 | 8 | 512 | 256, 0, QString());
    all->KRStatus_Changed(45000.5, 1, 42.5, QString());
    all->KRStatus_Changed(45000.5, 2, 3725, QString());
    all->KRStatus_Changed(45000.5, 4, 90061, QString());
    all->KRStatus_Changed(45000.5, 8, 1234567, QString());
    for (const char* name : {"C:\\data\\a.txt", "C:\\data\\b.txt", "C:\\data\\c.txt"})
        all->KRStatus_Changed(45000.5, 512, 0, QString::fromLatin1(name));
    // Rates swing between 10000 and 90000 in about three and a half waves, so the graph has both
    // tall and short bars.
    for (int i = 0; i < 200; ++i) all->KRStatus_Changed(45000.5, 256, 50000 + 40000 * std::sin(i / 9.0), QString());
    // The mask counts frames, not counter codes: the announced 1, 2, 4, 8, 256 and 512 come back
    // as the six lowest bits.
    EXPECT_EQ(all->VisibleMask(), 1 | 2 | 4 | 8 | 16 | 32);
    // The picture is written only when the environment variable is set; an ordinary run leaves no
    // file.
    if (const char* review = std::getenv("KR_REVIEW_DIR"))
        all->grab().save(QString::fromLocal8Bit(review) + QStringLiteral("/qbadmin-detail-rate.png"), "PNG");
}

// The handler is called directly rather than waiting 5 seconds for each tick.
TEST_F(StatusTest, Watchdog) {
    frmStatus* w = window();
    QObject* job = w->ContextObject();
    w->KRStatus_Changed(0, 512, 0, QString());
    EXPECT_EQ(w->tmrTimeout->interval(), 5000);
    EXPECT_TRUE(w->tmrTimeout->isActive());
    // The frame's countdown is kept as text in its box's Tag. Each tick without a new report takes
    // one off, so ten ticks bring it from 10 to 0 and hide the frame. The job still runs in state
    // 2, so no completion panel appears.
    EXPECT_EQ(w->txtObject->property("Tag").toString(), QStringLiteral("10"));
    QStringList log = logOf([&] {
        for (int i = 0; i < 10; ++i) w->tmrTimeout_Timer();
    });
    EXPECT_EQ(log.filter(QStringLiteral("=== Job Status is 2")).size(), 10);
    EXPECT_EQ(log.filter(QStringLiteral("=== fmeObject decayed to ")).size(), 10);
    EXPECT_TRUE(log.contains(QStringLiteral("=== fmeObject decayed to 0")));
    EXPECT_TRUE(w->fmeObject->isHidden());
    EXPECT_TRUE(w->picDone->isHidden());

    // The job ends: the completion panel, the timer off; OK switches and locks.
    job->setProperty("State", 0);
    w->tmrTimeout_Timer();
    EXPECT_FALSE(w->picDone->isHidden());
    EXPECT_FALSE(w->tmrTimeout->isActive());
    EXPECT_TRUE(w->cmdOK->isDefault());
    // This brings the counter view forward after the job's end, so that OK has a view to switch
    // away from. It must return to the list and disable the button that leads back.
    w->KRStatus_Changed(0, 256, 0, QString());
    w->cmdOk_Click();
    EXPECT_TRUE(w->picDone->isHidden());
    EXPECT_FALSE(w->cmdAdvanced->isEnabled());
    EXPECT_FALSE(w->picStatus->isHidden());

    // No report ever: a single empty row means the job is not known.
    frmStatus* lost = window();
    // The window may delete itself once closed, and QPointer then turns null. Deleted or merely
    // hidden both count as closed.
    QPointer<frmStatus> alive(lost);
    lost->KRStatus->InsertColumn(0, QStringLiteral("Status"), 100);
    lost->KRStatus->InsertRow(0, QString(), 0, nullptr);
    lost->tmrTimeout_Timer();
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("information Job BETA-4567 not found - possibly terminated?")});
    settle();
    EXPECT_TRUE(!alive || alive->isHidden());

    // A tape library window without any status gives up on the server.
    person_.boxes.clear();
    // The box list was emptied just before, so the comparison sees this window's message alone.
    frmStatus* silent = window(600, 500, 21);
    QPointer<frmStatus> silentAlive(silent);
    silent->tmrTimeout_Timer();
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("information Problem receiving tape library status from server kra")});
    settle();
    EXPECT_TRUE(!silentAlive || silentAlive->isHidden());

    // A tape library status ends the watchdog for good.
    frmStatus* tape = window(600, 500, 21);
    // Started by hand, so that the stopped timer below is the work of SetTapeStatus and not of a
    // timer that never ran.
    tape->tmrTimeout->start();
    tape->SetTapeStatus(QStringLiteral("Ready"));
    EXPECT_FALSE(tape->tmrTimeout->isActive());
}

TEST_F(StatusTest, TapePane) {
    frmStatus* w = window(700, 500, 21);
    using Row = std::array<QString, 8>;
    // The last two cells of a row are notes, and each one that is filled becomes a line of its
    // own. Three rows with two notes on the last give the five lines expected below.
    std::vector<Row> rows{
        Row{"11", "LIB", "Load", "waiting", "1", "", "", ""},
        Row{"12", "LIB", "Write", "paused", "2", "", "", ""},
        Row{"(new)", "LIB", "Label", "running", "3", "", "first", "second"},
    };
    // The callback captures rows by reference and SetTapeStatus asks it again, which is why
    // clearing rows later changes what the next status shows.
    w->SetTapeRows([&] { return rows; });
    w->SetTapeStatus(QStringLiteral("Needs attention (manage)"));
    EXPECT_EQ(w->lblStatus->text(), QStringLiteral("Tape Library Status:  Needs attention (manage)"));
    EXPECT_FALSE(w->lblHey->isHidden());
    const std::vector<TapeLine>& lines = w->TapeLines();
    ASSERT_EQ(lines.size(), 5u);
    // A waiting row has no mark, a paused one a frowning face, and a running one a pointing hand
    // and bold type. Notes are never bold here, not even under a running row, and are indented by
    // 34 spaces.
    EXPECT_TRUE(lines[0].mark.isEmpty());
    EXPECT_FALSE(lines[0].bold);
    EXPECT_EQ(lines[1].mark, QString(QChar(0x2639)));
    EXPECT_FALSE(lines[1].bold);
    EXPECT_EQ(lines[2].mark, QString(QChar(0x261B)));
    EXPECT_TRUE(lines[2].bold);
    EXPECT_TRUE(lines[2].text.contains(QStringLiteral("Label")));
    EXPECT_EQ(lines[3].text, QString(34, u' ') + QStringLiteral("- first"));
    EXPECT_FALSE(lines[3].bold);
    EXPECT_EQ(lines[4].text, QString(34, u' ') + QStringLiteral("- second"));
    bool blue = false;
    const QImage& image = w->picDetail->Image();
    // Searches the left 40 columns for one pixel of exactly this colour. One is enough, since the
    // smoothed edges of a glyph are blended with the background.
    for (int y = 0; y < image.height() && !blue; ++y)
        for (int x = 0; x < 40 && !blue; ++x) blue = image.pixelColor(x, y) == QColor(0, 0, 128);
    EXPECT_TRUE(blue) << "the running mark is dark blue";
    const int tall = w->picDetail->height();

    rows.clear();
    w->SetTapeStatus(QStringLiteral("Ready"));
    EXPECT_TRUE(w->lblHey->isHidden());
    ASSERT_EQ(w->TapeLines().size(), 1u);
    EXPECT_EQ(w->TapeLines()[0].text, QString(34, u' ') + QStringLiteral("- no items in this view -"));
    EXPECT_EQ(w->picDetail->height(), tall) << "the picture never shrinks";
}

TEST_F(StatusTest, CloseDuringTheFillWaitsForIt) {
    // Form_Load takes its job, server and usage from these globals, so they are set before it
    // runs.
    Holdfast::CurrentJob = fakeJob(QStringLiteral("BETA"), 5);
    Holdfast::CurrentServer = fakeServer();
    Holdfast::StatusUsage = 10;
    auto* w = new frmStatus;
    QPointer<frmStatus> alive(w);
    w->setAttribute(Qt::WA_DeleteOnClose);
    short cancel = 0;
    bool openDuringFill = false;
    // The callback runs inside Form_Load. A close at that moment must leave the window standing,
    // because the fill still uses it. It turns into a request to cancel, which the next
    // QueryContinue passes on by setting cancel to 1.
    w->SetFill([&] {
        w->close();
        openDuringFill = w->isVisible();
        w->KRStatus_QueryContinue(&cancel);
    });
    // A cancelled fill makes Form_Load return false, and the window goes away only after that.
    const QStringList log = logOf([&] { EXPECT_FALSE(w->Form_Load()); });
    EXPECT_TRUE(openDuringFill);
    EXPECT_EQ(cancel, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("CANCELLING Listing")));
    settle();
    EXPECT_TRUE(!alive || alive->isHidden());
    // The globals outlast the test, so the fake objects are released here.
    Holdfast::CurrentJob.reset();
    Holdfast::CurrentServer.reset();
}

TEST_F(StatusTest, MenusRestoredAfterAnotherStatusWindow) {
    // An empty server list keeps the demo start from bringing in servers of its own.
    frmTree::SetServerSource([] { return std::vector<Holdfast::ServerRef>{}; });
    ASSERT_TRUE(run_.Main(QStringLiteral("-demo")));
    settle();
    frmShell* shell = frmShell::Instance();
    auto item = [shell](const char* name) { return shell->findChild<QAction*>(QString::fromLatin1(name)); };
    ASSERT_NE(item("itmActionsCancel"), nullptr);
    // The three items start out opposite to what an active status window sets, so both the change
    // and the restore can be seen.
    item("itmActionsCancel")->setEnabled(true);
    item("itmEditCopy")->setEnabled(false);
    item("upone")->setEnabled(true);
    frmStatus* a = window();
    frmStatus* b = window();
    a->Form_Activate();
    EXPECT_FALSE(item("itmActionsCancel")->isEnabled());
    EXPECT_TRUE(item("itmEditCopy")->isEnabled());
    EXPECT_FALSE(item("upone")->isEnabled());
    // One window hands over to the other. The second must not take the first one's menu settings
    // for the original ones, or Cancel would stay disabled after both have been left.
    a->Form_Deactivate();
    b->Form_Activate();
    b->Form_Deactivate();
    EXPECT_TRUE(item("itmActionsCancel")->isEnabled());
    // Closing a window that is no longer active must not touch the menus again.
    a->close();
    EXPECT_TRUE(item("itmActionsCancel")->isEnabled());
    EXPECT_FALSE(item("itmEditCopy")->isEnabled());
    EXPECT_TRUE(item("upone")->isEnabled());
    for (frmStatus* w : frmStatus::Windows()) delete w;
    run_.End();
    // The source is set for the whole class, so it is taken back for the tests that follow.
    frmTree::SetServerSource(nullptr);
}

TEST_F(StatusTest, SisterProductJobsAreRefusedAndPrintingGoesToThePrintModule) {
    // Only type 1 with flag 8 is refused. Types 4, 7 and 11 pass with the same flag, and type 1
    // passes without it. The usage selects the wording: 10 is about details, 11 about the log.
    struct Case {
        int type, flags;
        int16_t usage;
        const char* refusal;
    } cases[] = {
        {1, 8, 10, "view the details"}, {1, 8, 11, "open the log"}, {7, 8, 10, nullptr}, {11, 8, 11, nullptr},
        {4, 8, 10, nullptr},          {1, 0, 10, nullptr},
    };
    for (const Case& c : cases) {
        person_.boxes.clear();
        auto job = fakeJob(QStringLiteral("BETA"), 9);
        auto* params = new QObject(job.get());
        params->setProperty("jobType", c.type);
        params->setProperty("Flags", c.flags);
        job->setProperty("JobParams", QVariant::fromValue<QObject*>(params));
        QWidget* opened = Holdfast::OpenStatusWindow(job, c.usage, 0);
        // Only boxes with this word are kept, so an unrelated message does not fail a case.
        const QStringList refused = person_.boxes.filter(QStringLiteral("Syncrest"));
        if (c.refusal) {
            EXPECT_EQ(opened, nullptr) << c.type;
            EXPECT_EQ(refused, QStringList{QStringLiteral("warning You must use the Syncrest Management Console to ") +
                                           QString::fromLatin1(c.refusal) + QStringLiteral(" of this job.")});
        } else {
            // Checks only that no refusal came, not that a window opened.
            EXPECT_TRUE(refused.isEmpty()) << c.type << " " << c.flags;
        }
        for (frmStatus* w : frmStatus::Windows()) delete w;
    }
    Holdfast::CurrentJob.reset();

    frmStatus* w = window();
    CRecordingPrinter printer;
    // The printer lives on this test's stack, so the pointer is set back to null before the
    // function ends.
    PrintControls::SetPrinter(&printer);
    w->FormPrint();
    PrintControls::SetPrinter(nullptr);
    // Landscape (15120 twips wide), the list's header first, in bold.
    ASSERT_FALSE(printer.lines.isEmpty());
    EXPECT_TRUE(printer.lines.filter(QStringLiteral(" B ")).size() >= 1) << printer.lines.join(u'\n').toStdString();
    EXPECT_EQ(printer.lines.last(), QStringLiteral("END"));
}

}  // namespace
