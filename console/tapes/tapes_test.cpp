// The tape windows on the real forms, against storage servers faked
// behind frmHelper's lists (faketapes.h) whose rotation settings are the
// control library's own objects; the console's settings in a scratch
// profile.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTreeWidget>

#include <cstdlib>

#include "ax/axsys.h"
#include "console/consoletest.h"
#include "console/frmpausewait.h"
#include "console/printcontrols.h"
#include "console/tapes/faketapes.h"
#include "console/tapes/frmrotation.h"
#include "console/tapes/frmtapepolicy.h"
#include "console/tapes/frmtapeprops.h"
#include "console/tapes/frmtapewiz.h"
#include "console/tapes/tapeforms.h"

namespace {

// Pictures for review when KR_PNG_DIR names a folder.
void png(QWidget* window, const char* name) {
    const char* dir = std::getenv("KR_PNG_DIR");
    // An unset and an empty variable both mean no pictures. The result of save() is ignored, so a
    // folder that cannot be written does not fail a test.
    if (!dir || !*dir) return;
    window->grab().save(QString::fromLocal8Bit(dir) + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// The stored day that the forms show as the last day of a month, whatever the month's length.
constexpr uint16_t kLast = 65535;

// Sets the type, the three counts and the calendar ends of one bin, and leaves its other fields
// alone.
void rotating(KRpmmsRotationInfoStruct& bin, uint32_t type, uint32_t days, uint32_t months, uint32_t quarters) {
    bin.ExpireType = type;
    bin.Daily = days;
    bin.Monthly = months;
    bin.Quarterly = quarters;
    for (int m = 0; m < 12; ++m) bin.Month[m].Day = kLast;
    // The months come out as 3, 6, 9 and 12. Quarter[q].Month holds a calendar number from 1,
    // whereas Month[] is indexed from 0, so March is Month[2].
    for (int q = 0; q < 4; ++q) bin.Quarter[q] = {uint16_t(3 * q + 3), kLast, 0};
}

class TapesTest : public qbtest::ConsoleTest {
protected:
    // Every test starts with one server, kra, both of whose bins are rotating. The Holdfast
    // variables are shared by the whole program, so they are set here and let go again in
    // TearDown().
    void SetUp() override {
        ConsoleTest::SetUp();
        // The helper gets a raw pointer to a member of this fixture, which is why TearDown() has
        // to take it back.
        SetHelperLists(&lists_);
        world_.names = {"kra"};
        // The summaries in the tests follow from these numbers: 1 quarter onsite reads as 3
        // months, and 8 quarters offsite read as 2 years.
        rotating(state().legacy, 0, 7, 6, 1);
        rotating(state().offsiteBin, 0, 14, 12, 8);
        Holdfast::CurrentServer = std::make_shared<faketapes::Server>(world_, QStringLiteral("kra"));
        Holdfast::DialogOK = false;
        Holdfast::ShowServer = nullptr;
        Holdfast::gLibrariesArePaused = false;
        // The wait window ends as its timer would once the answer came.
        person_.onDialog = [](QDialog& d) {
            // Only the wait window is ended here; any other dialog just returns the result it
            // already has.
            if (qobject_cast<frmPauseWait*>(&d)) d.reject();
            return d.result();
        };
    }
    void TearDown() override {
        // The server was built on this fixture's world_, so the shared pointers are dropped while
        // that still exists.
        Holdfast::CurrentServer.reset();
        Holdfast::RotationSettings.reset();
        Holdfast::ShowServer = nullptr;
        SetHelperLists(nullptr);
        ConsoleTest::TearDown();
    }
    // Returns a reference, so the same call prepares what the server holds and reads what a form
    // wrote to it.
    faketapes::State& state(const QString& name = QStringLiteral("kra")) { return world_.servers[name]; }
    // setText() emits textChanged but not textEdited, so it drives only handlers that listen to
    // the former.
    static void type(QLineEdit* box, const QString& text) { box->setText(text); }
    // Setting the index from code does not emit activated, which Qt keeps for choices by the user,
    // so it is emitted by hand. It also fires when the index was already the chosen one.
    static void choose(QComboBox* list, int index) {
        list->setCurrentIndex(index);
        emit list->activated(index);
    }

    // Must stay above lists_, which is built from it: members are constructed in the order they
    // are declared.
    faketapes::World world_;
    faketapes::Lists lists_{world_};
};

// ---- Tape policy ----------------------------------------------------------

const QString kBoth = QStringLiteral(
    "Your current settings will retain historic onsite tapes and will create offsite tapes. The onsite tapes will be "
    "retained for 3 months. The offsite tapes will be retained for 2 years.");

// Index 1 of the control arrays is the onsite bin, called legacy in the server's state, and index
// 2 is the offsite bin. The test takes the onsite bin through cleared, ticked again and reuse,
// then saves it.
TEST_F(TapesTest, ThePolicyShowsBinsAndSummariesAsTheyAreEdited) {
    frmTapePolicy d;
    ASSERT_TRUE(d.Form_Load());
    d.show();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Tape Inventory Properties"));
    // The doubled ampersand is how a tab text shows a single one; a lone ampersand would mark a
    // shortcut key.
    EXPECT_EQ(d.TabStrip1->tabText(0), QStringLiteral("Tape Generation && Rotation"));
    // The period follows the quarterly count. Onsite keeps 6 monthly tapes, yet the text says 3
    // months, which is 1 quarter.
    EXPECT_EQ(d.lblSummary->text(), kBoth);
    EXPECT_FALSE(Holdfast::IsDirty(&d));
    EXPECT_TRUE(d.optExpireType[0]->isChecked());
    EXPECT_EQ(d.txtDays[1]->text(), QStringLiteral("7"));
    // Each unit list begins at its own row's unit, so the lists shrink from four entries for days
    // to two for quarters.
    EXPECT_EQ(d.cboDays[1]->count(), 4);
    EXPECT_EQ(d.cboMonths[1]->itemText(0), QStringLiteral("months"));
    EXPECT_EQ(d.cboQuarters[2]->count(), 2);
    png(&d, "tapepolicy_rotation");

    // Cleared: options off and disabled, boxes emptied and disabled.
    d.chkCreate[1]->click();
    EXPECT_FALSE(d.optExpireType[0]->isChecked() || d.optExpireType[1]->isChecked());
    EXPECT_FALSE(d.optExpireType[0]->isEnabled());
    EXPECT_TRUE(d.txtDays[1]->text().isEmpty());
    EXPECT_FALSE(d.txtQuarters[1]->isEnabled());
    EXPECT_EQ(d.lblSummary->text(),
              QStringLiteral("Your current settings will not retain historic onsite tapes and will create offsite tapes. "
                             "The offsite tapes will be retained for 2 years."));
    // Ticked again with no option: the last type, with the loaded numbers.
    d.chkCreate[1]->click();
    EXPECT_TRUE(d.optExpireType[0]->isChecked());
    EXPECT_EQ(d.txtQuarters[1]->text(), QStringLiteral("1"));
    EXPECT_EQ(d.lblSummary->text(), kBoth);

    // Reuse of the oldest: no numbers, no retention sentence, type 1 saved
    // without the numbers.
    type(d.txtDays[1], QStringLiteral("55"));
    // The 55 typed just before has to vanish from the box here and must not turn up on the server
    // below.
    d.optExpireType[1]->click();
    EXPECT_FALSE(d.optExpireType[0]->isChecked());
    EXPECT_TRUE(d.txtDays[1]->text().isEmpty());
    EXPECT_FALSE(d.cboDays[1]->isEnabled());
    EXPECT_EQ(d.lblSummary->text(), QStringLiteral("Your current settings will retain historic onsite tapes and will create "
                                                   "offsite tapes. The offsite tapes will be retained for 2 years."));
    d.cmdOk->click();
    EXPECT_FALSE(d.isVisible());
    // A single write carries both bins.
    EXPECT_EQ(state().rotationWrites, 1);
    EXPECT_EQ(state().legacy.ExpireType, 1u);
    // Still the loaded 7: with reuse chosen, neither the typed 55 nor the emptied box replaces the
    // stored number.
    EXPECT_EQ(state().legacy.Daily, 7u);
    EXPECT_EQ(state().offsiteBin.Quarterly, 8u);
}

TEST_F(TapesTest, ThePolicySavesInTheStoredUnits) {
    // unit is an index into the row's own list, which starts at that row's unit, so the unit code
    // in the log is row + unit. Monthly with index 2 gives code 3, years, and 2 years are stored
    // as 24 months. Daily with index 1 gives code 1, months, and 3 months of 30 days are stored as
    // 90.
    const struct {
        int row;  // 0 daily, 1 monthly, 2 quarterly
        const char* number;
        int unit;
        uint32_t stored;
        const char* log;
    } cases[] = {
        {0, "1", 2, 90, "Converting 1 from 2 to 0 produces 90"},
        {1, "2", 2, 24, "Converting 2 from 3 to 1 produces 24"},
        {2, "2", 1, 8, "Converting 2 from 3 to 2 produces 8"},
        {0, "3", 1, 90, "Converting 3 from 1 to 0 produces 90"},
    };
    for (const auto& c : cases) {
        frmTapePolicy d;
        ASSERT_TRUE(d.Form_Load());
        // The offsite bin is edited, hence index 2. Only the row under test is typed into; the
        // other rows keep their loaded numbers.
        QLineEdit* box = c.row == 0 ? d.txtDays[2] : c.row == 1 ? d.txtMonths[2] : d.txtQuarters[2];
        QComboBox* list = c.row == 0 ? d.cboDays[2] : c.row == 1 ? d.cboMonths[2] : d.cboQuarters[2];
        type(box, QString::fromLatin1(c.number));
        choose(list, c.unit);
        // The server keeps its state from case to case, so Daily is already 90 when the last case
        // starts. The log line is what ties the stored number to this case's conversion.
        const QStringList log = logOf([&] { d.cmdApply->click(); });
        EXPECT_TRUE(log.contains(QString::fromLatin1(c.log))) << c.log << log.join(u'\n').toStdString();
        const KRpmmsRotationInfoStruct& bin = state().offsiteBin;
        EXPECT_EQ(c.row == 0 ? bin.Daily : c.row == 1 ? bin.Monthly : bin.Quarterly, c.stored) << c.log;
        // A successful Apply makes the saved values the new starting point, so the dialog no
        // longer counts as changed.
        EXPECT_FALSE(Holdfast::IsDirty(&d));
    }
}

// Runs each text through the three ways of leaving an edit: Apply, OK and a change of page. All
// three have to refuse the same texts with the same message.
TEST_F(TapesTest, ThePolicyRefusesNumbersOutsideThreeDigits) {
    const struct {
        const char* text;
        // Blanks around a number are accepted, and so are zeros in any number up to three digits.
        // An empty box is refused and not taken as 0.
        bool refused;
    } numbers[] = {{"", true}, {"0", false}, {"000", false}, {"1000", true}, {" 12 ", false}, {"x", true}};
    enum How { Apply, Ok, Tab };
    for (const auto& n : numbers)
        for (How how : {Apply, Ok, Tab}) {
            SCOPED_TRACE(std::string(n.text) + " " + std::to_string(how));
            // An accepted number is saved, so it would be the next dialog's starting value. After
            // 0 was applied, typing 0 again would change nothing, and the one write expected from
            // OK would not happen.
            rotating(state().offsiteBin, 0, 14, 12, 8);
            state().rotationWrites = 0;
            person_.boxes.clear();
            frmTapePolicy d;
            ASSERT_TRUE(d.Form_Load());
            d.show();
            type(d.txtDays[2], QString::fromLatin1(n.text));
            if (how == Apply) d.cmdApply->click();
            else if (how == Ok) d.cmdOk->click();
            else d.TabStrip1->setCurrentIndex(1);
            const QStringList refusal{QStringLiteral("none Please enter a number between 0 and 999")};
            EXPECT_EQ(person_.boxes, n.refused ? refusal : QStringList());
            if (how == Tab) {
                // A refused number keeps the user on page 0, and the tab strip has to jump back as
                // well so that it agrees with CurPage.
                EXPECT_EQ(d.CurPage, n.refused ? 0 : 1);
                EXPECT_EQ(d.TabStrip1->currentIndex(), d.CurPage);
                // Changing page only checks the numbers; it never saves them.
                EXPECT_EQ(state().rotationWrites, 0);
            } else {
                EXPECT_EQ(state().rotationWrites, n.refused ? 0 : 1);
                // Apply leaves the dialog open in either case, whereas OK closes it only when the
                // number was accepted.
                EXPECT_EQ(d.isVisible(), how == Apply || n.refused);
                EXPECT_EQ(Holdfast::IsDirty(&d), n.refused);
            }
        }
}

TEST_F(TapesTest, ThePolicyWritesOnlyWhatChangedAndKeepsEditsAfterAFailedWrite) {
    {
        // Unchanged: OK closes without a write.
        frmTapePolicy d;
        // The blocks of this test share one server, so write counts and options carry over from
        // one block to the next.
        ASSERT_TRUE(d.Form_Load());
        d.show();
        d.cmdOk->click();
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(state().rotationWrites, 0);
    }
    {
        // The Overwrite page is never examined; page 0 was accepted when left.
        frmTapePolicy d;
        ASSERT_TRUE(d.Form_Load());
        d.show();
        d.TabStrip1->setCurrentIndex(1);
        ASSERT_EQ(d.CurPage, 1);
        // A page that is out of view is disabled too, which keeps its controls out of reach of the
        // keyboard.
        EXPECT_FALSE(d.fraArray[0]->isEnabled());
        png(&d, "tapepolicy_overwrite");
        d.chkUnknownHX->click();
        d.cmdApply->click();
        // The first block wrote nothing, so this is the first write on the count.
        EXPECT_EQ(state().rotationWrites, 1);
        EXPECT_EQ(state().options, 1u);
    }
    {
        // A refused write: still changed, OK stays open; a retry goes through.
        state().rotationWriteFails = true;
        frmTapePolicy d;
        ASSERT_TRUE(d.Form_Load());
        d.show();
        d.TabStrip1->setCurrentIndex(1);
        d.chkOtherVendors->click();
        d.cmdOk->click();
        EXPECT_TRUE(d.isVisible());
        EXPECT_TRUE(Holdfast::IsDirty(&d));
        // The change mark is also visible to the user, as a star at the end of the title.
        EXPECT_TRUE(d.windowTitle().endsWith(QStringLiteral(" *")));
        state().rotationWriteFails = false;
        d.cmdOk->click();
        EXPECT_FALSE(d.isVisible());
        // Bit 1 was saved by the block before and loaded again here; the other vendors box adds 2,
        // which makes 3.
        EXPECT_EQ(state().options, 3u);
    }
    {
        // No settings from the server: nothing shown, nothing kept, nothing written.
        state().rotationReadFails = true;
        // The blocks above have already written, so the count is compared with its value at this
        // point and not with 0.
        const int writes = state().rotationWrites;
        frmTapePolicy::Show(nullptr);
        EXPECT_TRUE(person_.dialogs.isEmpty());
        EXPECT_FALSE(Holdfast::RotationSettings);
        EXPECT_EQ(state().rotationWrites, writes);
    }
}

TEST_F(TapesTest, ThePolicyLoadsOddStoredTypes) {
    // The stored type and the type written back differ on purpose: 2 in the onsite bin comes back
    // as 1 after ticking again, and 1 in the offsite bin comes back as 0.
    const struct {
        int bin;
        uint32_t stored;
        bool ticked;
        bool reuse;        // after ticking again (legacy) / as loaded (offsite)
        bool boxesEnabled;
        const char* box;   // the quarterly box as loaded
        uint32_t saved;    // the type OK writes after the edit
    } cases[] = {
        // Legacy not used: ticked again it comes back as reuse of the oldest.
        {1, 2, false, true, false, "", 1},
        // Offsite reuse, never written by this dialog: rotating, its numbers shown.
        {2, 1, true, false, true, "8", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bin);
        // The case before has saved its own type and options, so both bins are set up afresh.
        rotating(state().legacy, 0, 7, 6, 1);
        rotating(state().offsiteBin, 0, 14, 12, 8);
        (c.bin == 1 ? state().legacy : state().offsiteBin).ExpireType = c.stored;
        frmTapePolicy d;
        ASSERT_TRUE(d.Form_Load());
        d.show();
        const size_t b = size_t(c.bin);
        EXPECT_EQ(d.chkCreate[b]->isChecked(), c.ticked);
        EXPECT_EQ(d.txtQuarters[b]->text(), QString::fromLatin1(c.box));
        EXPECT_EQ(d.txtQuarters[b]->isEnabled(), c.boxesEnabled);
        if (c.bin == 1) {
            d.chkCreate[1]->click();
            EXPECT_EQ(d.optExpireType[1]->isChecked(), c.reuse);
        }
        d.TabStrip1->setCurrentIndex(1);
        // Any change makes OK write, and a write sends the types as the dialog holds them. This
        // edit on the other page thus brings out the changed type without touching a number.
        d.chkUnknownHX->click();
        d.cmdOk->click();
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ((c.bin == 1 ? state().legacy : state().offsiteBin).ExpireType, c.saved);
    }
    // Drops earlier messages so that the comparison below sees only those of this load.
    person_.boxes.clear();
    // A type the dialog does not know: loading still succeeds, but the user is told and the
    // offsite boxes stay disabled.
    state().offsiteBin.ExpireType = 7;
    frmTapePolicy d;
    ASSERT_TRUE(d.Form_Load());
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("none Bogus ExpireType")});
    EXPECT_FALSE(d.cboDays[2]->isEnabled());
}

// ---- Rotation dates --------------------------------------------------------

class RotationTest : public TapesTest {
protected:
    void SetUp() override {
        TapesTest::SetUp();
        // Does what the policy dialog does when it loads, as the dates dialog works on this shared
        // object. The shared pointer takes ownership of the object that the property returns.
        Holdfast::RotationSettings.reset(Holdfast::CurrentServer->property("RotationInfo").value<QObject*>());
    }
    // Joins the three columns of each row as day text, month and quarter mark, for example "last
    // day of|March|Quarter". A month that ends no quarter leaves the last part empty.
    QStringList rows(const frmRotation& d) {
        QStringList texts;
        for (int i = 0; i < d.lvwDates->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* r = d.lvwDates->topLevelItem(i);
            texts << r->text(0) + u'|' + r->text(1) + u'|' + r->text(2);
        }
        return texts;
    }
    void open(frmRotation& d) {
        d.Form_Load();
        d.show();
    }
    // Calls the row handler directly. m is the calendar month from 1, not the row index, which
    // starts at 0.
    void month(frmRotation& d, int m) { d.lvwDates_ItemClick(m); }
};

TEST_F(RotationTest, TheDatesShowTheOffsiteEndsInCalendarOrder) {
    {
        frmRotation d;
        open(d);
        const QStringList shown = rows(d);
        ASSERT_EQ(shown.size(), 12);
        EXPECT_EQ(shown[0], QStringLiteral("last day of|January|"));
        EXPECT_EQ(shown[2], QStringLiteral("last day of|March|Quarter"));
        // One mark for each of the months 3, 6, 9 and 12 that rotating() stored.
        EXPECT_EQ(shown.filter(QStringLiteral("|Quarter")).size(), 4);
        EXPECT_EQ(shown[11], QStringLiteral("last day of|December|Quarter"));
        EXPECT_EQ(d.lvwDates->headerItem()->text(2), QStringLiteral("Col3"));
        EXPECT_EQ(d.updDay->maximum(), 31);
        png(&d, "rotation");
    }
    // Quarters stored out of calendar order: only December is found.
    const uint16_t order[] = {12, 3, 6, 9};
    // The result fits a single walk through the months that looks for the stored quarters in turn:
    // it waits for 12 until December, and then no month is left in which to find 3, 6 and 9.
    for (int q = 0; q < 4; ++q) state().offsiteBin.Quarter[q].Month = order[q];
    state().offsiteBin.Month[1].Day = 27;
    // Fetched again because the fixture's object was read before the server's state was changed.
    Holdfast::RotationSettings.reset(Holdfast::CurrentServer->property("RotationInfo").value<QObject*>());
    frmRotation d;
    open(d);
    const QStringList shown = rows(d);
    EXPECT_EQ(shown.filter(QStringLiteral("|Quarter")), QStringList{QStringLiteral("last day of|December|Quarter")});
    EXPECT_EQ(shown[1], QStringLiteral("27th day of|February|"));
}

TEST_F(RotationTest, DayTextsTakeTheirEndings) {
    frmRotation d;
    // DayText() needs no visible window, so the form is loaded but not shown.
    d.Form_Load();
    // The last digit picks the ending, except that 11, 12 and 13 take th. The last day of the
    // month wins over both: 31 in January and 30 in April read as last, while 30 in January is
    // still the 30th. February ends on the 28th.
    const struct {
        const char* day;
        int month;
        const char* text;
    } cases[] = {{"1", 1, "1st day of"},   {"21", 1, "21st day of"}, {"2", 1, "2nd day of"},  {"22", 1, "22nd day of"},
                 {"3", 1, "3rd day of"},   {"23", 1, "23rd day of"}, {"11", 1, "11th day of"}, {"12", 1, "12th day of"},
                 {"13", 1, "13th day of"}, {"30", 1, "30th day of"}, {"31", 1, "last day of"}, {"28", 2, "last day of"},
                 {"27", 2, "27th day of"}, {"30", 4, "last day of"}};
    for (const auto& c : cases) EXPECT_EQ(d.DayText(QString::fromLatin1(c.day), c.month), QString::fromLatin1(c.text)) << c.day;
}

TEST_F(RotationTest, OkWritesTheEndsToBothBins) {
    state().legacy.Month[4].Day = 9;  // whatever the legacy bin held
    frmRotation d;
    open(d);
    // February 27, January's last day typed, marks moved to 1, 4, 7, 10.
    month(d, 2);
    // The limit follows the chosen month, and February has 28 days with no regard to leap years.
    EXPECT_EQ(d.updDay->maximum(), 28);
    const QStringList log = logOf([&] { type(d.txtDay, QStringLiteral("27")); });
    // Setting the text once has to run the change handler once; a second line would mean that the
    // handler altered the box itself.
    EXPECT_EQ(log, QStringList{QStringLiteral("txtDay Change")});
    month(d, 1);
    type(d.txtDay, QStringLiteral("31"));
    // Not a day of the month: nothing is kept.
    month(d, 4);
    type(d.txtDay, QStringLiteral("31"));
    EXPECT_EQ(rows(d)[3], QStringLiteral("last day of|April|"));
    // MonthEnd is indexed by calendar month from 1 and holds real days, so April's last day is 30
    // here although the server stores kLast.
    EXPECT_EQ(d.MonthEnd[4], 30);
    // Each click flips the mark of the chosen month. The first four clicks clear the loaded marks
    // and the next four set the new ones, so the count passes through 0 on the way. That is
    // allowed, because the number of marks is checked only by OK.
    for (int m : {3, 6, 9, 12, 1, 4, 7, 10}) {
        month(d, m);
        d.chkQuarter->click();
    }
    // A fifth mark is refused; unmarked again, OK saves.
    month(d, 5);
    d.chkQuarter->click();
    d.cmdOk->click();
    // Five marks are set at this point: January, April, May, July and October.
    EXPECT_EQ(person_.boxes, QStringList{QStringLiteral("none You must specify exactly 4 quarter-ending months")});
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(state().rotationWrites, 0);
    d.chkQuarter->click();
    d.cmdOk->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(Holdfast::DialogOK);
    EXPECT_EQ(state().rotationWrites, 1);
    // Both bins get the same ends, so the 9 planted for May in the legacy bin has to be gone.
    for (const KRpmmsRotationInfoStruct* bin : {&state().legacy, &state().offsiteBin}) {
        // January's typed 31 is its last day and is stored as kLast, while February's 27 is stored
        // as the plain number.
        EXPECT_EQ(bin->Month[0].Day, kLast);
        EXPECT_EQ(bin->Month[1].Day, 27);
        EXPECT_EQ(bin->Month[4].Day, kLast);
        const uint16_t months[] = {1, 4, 7, 10};
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(bin->Quarter[q].Month, months[q]);
            // A quarter takes the end of its own month, and all four of these months end on their
            // last day.
            EXPECT_EQ(bin->Quarter[q].Day, kLast);
        }
    }
}

TEST_F(RotationTest, AMonthChosenAloneMarksChangedAndOnlyAChangedOkWrites) {
    {
        frmRotation d;
        open(d);
        d.cmdOk->click();
        EXPECT_FALSE(d.isVisible());
        // Opening the form fills its boxes, and that alone must not count as a change.
        EXPECT_EQ(state().rotationWrites, 0);
    }
    frmRotation d;
    open(d);
    // Index 5 is June. Choosing it refills the day box, and the change handler of that box runs as
    // if the user had typed, which is why the form counts as changed below.
    const QStringList log = logOf([&] { choose(d.cboMonths, 5); });
    EXPECT_EQ(log, (QStringList{QStringLiteral("cboMonths Click"), QStringLiteral("txtDay Change")}));
    EXPECT_EQ(d.CurMonth, 6);
    EXPECT_TRUE(d.chkQuarter->isChecked());
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    // A write the server refused: open and changed, for another try.
    state().rotationWriteFails = true;
    d.cmdOk->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(Holdfast::IsDirty(&d));
    // DialogOK tells the opener that the dates were saved, so a refused write must leave it false.
    EXPECT_FALSE(Holdfast::DialogOK);
    state().rotationWriteFails = false;
    d.cmdOk->click();
    EXPECT_FALSE(d.isVisible());
    // The refused attempt is not counted, so this one is the retry.
    EXPECT_EQ(state().rotationWrites, 1);
    EXPECT_EQ(state().legacy.Quarter[1].Month, 6);
}

// ---- Tape properties and the guide ---------------------------------------

class Tape : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Label MEMBER label)
    Q_PROPERTY(QString TapeType MEMBER kind)
    Q_PROPERTY(bool IsLost MEMBER lost)
    Q_PROPERTY(bool IsPermanent MEMBER permanent)
    Q_PROPERTY(int LoadCount MEMBER loads)
    Q_PROPERTY(int ErrorCount MEMBER errors)
public:
    // The properties above are bound straight to these members, so a test sets a member and a
    // reader gets it through the property name.
    QString label, kind;
    bool lost = false, permanent = false;
    int loads = 0, errors = 0;
};

TEST_F(TapesTest, TapePropertiesShowTheCurrentTape) {
    auto first = std::make_shared<Tape>();
    first->label = QStringLiteral("Tape 0");
    first->kind = QStringLiteral("DLT");
    // The form takes its tape from this shared variable when it loads, so it has to be set before
    // Form_Load().
    Holdfast::CurrentTape = first;
    {
        frmTapeProps w;
        w.Form_Load();
        w.show();
        EXPECT_EQ(w.TabStrip1->tabText(0), QStringLiteral("Details"));
        EXPECT_EQ(w.txtDetails[0]->text(), QStringLiteral("Tape 0"));
        // The detail boxes go by fixed positions: 0 is the label, 6 the load count and 8 whether
        // the tape is lost. Numbers appear as digits and flags as yes or no, so a count of 0 is
        // shown and not left blank.
        EXPECT_EQ(w.txtDetails[6]->text(), QStringLiteral("0"));
        EXPECT_EQ(w.txtDetails[7]->text(), QStringLiteral("0"));
        EXPECT_EQ(w.txtDetails[8]->text(), QStringLiteral("no"));
        EXPECT_EQ(w.txtDetails[9]->text(), QStringLiteral("no"));
        EXPECT_EQ(w.lblDetails[8]->text(), QStringLiteral("Lost:"));
        EXPECT_TRUE(w.txtDetails[0]->isReadOnly());
        png(&w, "tapeprops");
    }
    auto second = std::make_shared<Tape>();
    second->label = QStringLiteral("Tape 2");
    second->lost = true;
    second->loads = 12;
    // Swapping the tape and loading a new form must show none of the first tape's values.
    Holdfast::CurrentTape = second;
    frmTapeProps w;
    w.Form_Load();
    EXPECT_EQ(w.txtDetails[0]->text(), QStringLiteral("Tape 2"));
    EXPECT_EQ(w.txtDetails[8]->text(), QStringLiteral("yes"));
    EXPECT_EQ(w.txtDetails[6]->text(), QStringLiteral("12"));
    // The variable outlives the test, and TearDown() does not clear it.
    Holdfast::CurrentTape.reset();
}

TEST_F(TapesTest, TheGuideOffersTheServersAndHandsBackOnlyWithShowMe) {
    world_.names = {"kra", "krb", "krc"};
    // With a current server on the list, that server is offered: krb is at index 1. With no
    // current server, or with one that is not on the list such as krz, the first entry is offered.
    const struct {
        const char* current;  // "" none
        bool showMe;
        int offered;
        const char* handed;   // "" nothing
    } cases[] = {{"krb", false, 1, ""}, {"krb", true, 1, "krb"}, {"", true, 0, "kra"}, {"krz", true, 0, "kra"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        // OK without the tick leaves this variable alone, so a server from the case before would
        // look like one handed back now.
        Holdfast::ShowServer = nullptr;
        const QString current = QString::fromLatin1(c.current);
        if (current.isEmpty()) Holdfast::CurrentServer.reset();
        else Holdfast::CurrentServer = std::make_shared<faketapes::Server>(world_, current);
        frmChangeTape w;
        w.Form_Load();
        w.show();
        EXPECT_EQ(w.cboServers->count(), 3);
        EXPECT_EQ(w.cboServers->currentIndex(), c.offered);
        if (c.showMe) w.chkShowMe->click();
        png(&w, "changetape");
        w.cmdOk->click();
        // Nothing handed back gives a null QString, which compares equal to the empty text in the
        // table.
        const QString handed = Holdfast::ShowServer ? Holdfast::ShowServer->property("Name").toString() : QString();
        EXPECT_EQ(handed, QString::fromLatin1(c.handed));
    }
    // Covers all the cases above: listing the servers and handing one back must not connect to any
    // of them.
    EXPECT_TRUE(world_.calls.filter(QStringLiteral("Connect")).isEmpty());
    // No server at all: nothing offered, nothing handed back.
    world_.names.clear();
    // The last case left kra here, which would hide whether the empty list hands back nothing.
    Holdfast::ShowServer = nullptr;
    frmChangeTape w;
    w.Form_Load();
    // The box is ticked so that only the lack of servers can keep the result empty.
    w.chkShowMe->click();
    w.cmdOk->click();
    EXPECT_EQ(Holdfast::ShowServer, nullptr);
}

}  // namespace

#include "tapes_test.moc"
