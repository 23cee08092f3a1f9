// The small parameter dialogs in the test's own process: the "as of"
// time parser and its dialog, the import and janitor parameters, the
// link speed list and the drive mappings' lines and checks. The clock's
// zone and the locale are pinned.
#include "workbench/wbsmall.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include <cstring>
#include <memory>
#include <optional>

#include "ob/obconfig.h"
#include "ob/objob.h"
#include "tests/support/scriptedseam.h"
#include "workbench/wbtest.h"
#include "workbench/wbalertcfg.h"
#include "workbench/wbjobparams.h"
#include "workbench/wblinks.h"
#include "workbench/wblogs.h"
#include "workbench/wbmappings.h"
#include "workbench/wbpair.h"
#include "workbench/wbpolicies.h"
#include "workbench/wbpolicytype.h"
#include "workbench/wbschedule.h"
#include "tests/support/qtapp.h"

namespace {

using krtest::control;

// Shared fixture of these tests. Message boxes go to `seam_`, which records their texts, so a
// refusal can be checked without a user closing a box. Controls are looked up by their numeric
// ids, with 1 as OK.
class SmallDialogs : public wbtest::UtcDialogs {
protected:
    SmallDialogs() : UtcDialogs("wbsmall_test") {}
};

// 15 June 1999, 12:00 UTC: a clock in the 1900s.
constexpr time_t kNow = 929448000;

// Each accepted text is compared with an exact second count in UTC. The refusals walk through
// ParseTime's checks from the empty text to the future time. "12:01" fails because the date
// defaults to today and the clock stands at 12:00, while "12/25/05" becomes 1905 under the 1999
// clock.
TEST_F(SmallDialogs, DateAndTimeTextsAreParsedAgainstTheClock) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted as `time`
        uint32_t time;
    };
    const Case cases[] = {
        {"12/25/98 10:30", "", 914581800},
        {"10:30", "", 929442600},  // today
        {"1/2 10:30", "", 915273000},
        {"1/2", "", 915235200},
        {" 1/ 2/ 99", "", 915235200},
        {"4/31/98", "", 893980800},  // carried over to 1 May
        {"", "Please enter a Date/time, or select 'The latest data protected'", 0},
        {"12/25/05", "year value too small", 0},
        {"12/25/1969", "year value too small", 0},
        {"12/25/2040", "year value too large", 0},
        {"13/01/99", "month must be 1 to 12", 0},
        {"12/32/98", "day must be 1 to 31", 0},
        {"12x25/98", "mm/dd/yy not parsed.", 0},
        {"12/25x98", "mm/dd/yy not parsed", 0},
        {"12/25/98x", "mm/dd/yy not parsed", 0},
        {"12-25-99", "Cannot parse time: Extra junk in string after time", 0},
        {"12/25/98 ", "Cannot parse time: Extra junk in string after time", 0},
        {"12/25/98 25:00", "hh:mm not parsed", 0},
        {"12/25/98 10:60", "hh:mm not parsed", 0},
        {"12/25/98 10:30 ", "hh:mm not parsed", 0},
        {"12/25/98 10:", "hh:mm not parsed", 0},
        {"12/25/99", "Cannot specify a time in the future", 0},
        {"12:01", "Cannot specify a time in the future", 0},
    };
    for (const Case& c : cases) {
        // The 7 is a marker: a refused text must leave the output alone, so it has to be found
        // there again afterwards.
        uint32_t t = 7;
        const QString error = CDlgAsOfTime::ParseTime(QString::fromLatin1(c.text), kNow, t);
        EXPECT_EQ(error, QString::fromLatin1(c.error)) << c.text;
        EXPECT_EQ(t, *c.error ? 7u : c.time) << c.text;
    }
    // The two texts show both forms: 10:30 keeps its time, while midnight of 2 January is shown as
    // the date only. The year has four digits even though the parser also takes two.
    EXPECT_EQ(CDlgAsOfTime::TimeText(914581800), QStringLiteral("12/25/1998 10:30"));
    EXPECT_EQ(CDlgAsOfTime::TimeText(915235200), QStringLiteral("01/02/1999"));
}

// Covers the two ways to open the dialog: with a stored time and the latest on offer, and with the
// latest as the initial value but not allowed. The second must fall back to a specific time.
TEST_F(SmallDialogs, TheAsOfTimeDialogOffersTheLatestOnlyWhenAllowed) {
    {
        CDlgAsOfTime d(914581800, true);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Select \"As of\" time"));
        EXPECT_TRUE(control<QRadioButton>(d, 1269)->isChecked());
        EXPECT_EQ(control<QLineEdit>(d, 1204)->text(), QStringLiteral("12/25/1998 10:30"));
        // A real click is needed here, since the edit is switched by the clicked signal, which
        // setChecked would not send.
        control<QRadioButton>(d, 1268)->click();
        EXPECT_FALSE(control<QLineEdit>(d, 1204)->isEnabled());
        control<QPushButton>(d, 1)->click();
        EXPECT_EQ(d.result(), CDlgAsOfTime::kLatest);
        // The dialog's own result() hides the one of QDialog, so the accept code has to be asked
        // for by its qualified name.
        EXPECT_EQ(d.QDialog::result(), QDialog::Accepted);
    }
    {
        // The initial value means "latest", yet "Specify" must be checked and the edit enabled.
        // Both radios are hidden, so the test reads their state rather than clicking them.
        CDlgAsOfTime d(CDlgAsOfTime::kLatest, false);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Select Time"));
        EXPECT_TRUE(control<QRadioButton>(d, 1269)->isChecked());
        EXPECT_TRUE(control<QRadioButton>(d, 1268)->isHidden());
        EXPECT_TRUE(control<QLineEdit>(d, 1204)->isEnabled());
        // Year 2040 is beyond the fixed upper limit of 2038, so the refusal does not depend on
        // when the test runs. The same dialog is then used again, which shows that a refusal
        // leaves it open and usable.
        control<QLineEdit>(d, 1204)->setText(QStringLiteral("12/25/2040"));
        control<QPushButton>(d, 1)->click();
        EXPECT_TRUE(seam_.said(QStringLiteral("year value too large")));
        EXPECT_NE(d.QDialog::result(), QDialog::Accepted);
        // The real clock's century: a four-digit year stays in the past.
        control<QLineEdit>(d, 1204)->setText(QStringLiteral("12/25/1998 10:30"));
        control<QPushButton>(d, 1)->click();
        EXPECT_EQ(d.QDialog::result(), QDialog::Accepted);
        EXPECT_EQ(d.result(), 914581800u);
    }
}

// The name is set before the choice counts: the first choice leaves OK
// off, a second one (or typing a name) turns it on.
TEST_F(SmallDialogs, ImportParametersFollowTheChoiceAndTheName) {
    KRpsImportParams params;
    // The record starts full of 0xAB bytes, so the zeros expected in TapeID and Reserved later
    // prove that OK clears the whole record and not just the fields it sets.
    std::memset(&params, 0xAB, sizeof params);
    CDlgImportParams d(params);
    auto* ok = control<QPushButton>(d, 1);
    auto* tape = control<QLineEdit>(d, 1262);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_FALSE(tape->isEnabled());
    // This click sets the name while no choice counts yet. The text changes to "Import Tape", but
    // OK stays off; only the tape field comes on at once.
    control<QRadioButton>(d, 1261)->click();
    EXPECT_EQ(control<QLineEdit>(d, 1263)->text(), QStringLiteral("Import Tape"));
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_TRUE(tape->isEnabled());
    // The second choice changes the name again, now with a choice on record, so the text change
    // itself turns OK on. The tape field goes off because a whole set needs no number.
    control<QRadioButton>(d, 1267)->click();
    EXPECT_EQ(control<QLineEdit>(d, 1263)->text(), QStringLiteral("Import for Dataset Recovery"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_FALSE(tape->isEnabled());
    // With a choice made, OK follows the name alone: clearing it turns OK off, and typing "whole"
    // below turns it on again and replaces the suggested name.
    control<QLineEdit>(d, 1263)->clear();
    EXPECT_FALSE(ok->isEnabled());
    control<QLineEdit>(d, 1263)->setText(QStringLiteral("whole"));
    ok->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(params.Type, 2u);
    EXPECT_EQ(params.TapeID, 0u);
    for (uint32_t r : params.Reserved) EXPECT_EQ(r, 0u);
    EXPECT_EQ(d.jobName(), QStringLiteral("whole"));

    // A tape number out of bounds keeps the dialog open.
    CDlgImportParams byTape(params);
    // Clicking the same radio twice sets the same name twice. The edit reports no change the
    // second time, so OK can come on only through the explicit step in choose().
    control<QRadioButton>(byTape, 1261)->click();
    EXPECT_FALSE(control<QPushButton>(byTape, 1)->isEnabled());
    control<QRadioButton>(byTape, 1261)->click();
    EXPECT_TRUE(control<QPushButton>(byTape, 1)->isEnabled());
    // The bounds fail one step outside on either side, with the range message. The "x" is no
    // number and gets the other message, so the two kinds of refusal are told apart.
    const std::pair<const char*, const char*> tapes[] = {{"0", "Please enter an integer between 1 and 65535."},
                                                         {"65536", "Please enter an integer between 1 and 65535."},
                                                         {"x", "Please enter a positive integer."}};
    for (const auto& [text, message] : tapes) {
        control<QLineEdit>(byTape, 1262)->setText(QString::fromLatin1(text));
        // Cleared before each click, so that the comparison below proves exactly one message per
        // refusal, not merely that the text appeared at some point.
        seam_.messages.clear();
        control<QPushButton>(byTape, 1)->click();
        EXPECT_EQ(seam_.messages, std::vector<QString>{QString::fromLatin1(message)}) << text;
        EXPECT_NE(byTape.result(), QDialog::Accepted) << text;
    }
    // The largest allowed number also fills the 16-bit TapeID completely, so this would show a
    // narrowing mistake.
    control<QLineEdit>(byTape, 1262)->setText(QStringLiteral("65535"));
    control<QPushButton>(byTape, 1)->click();
    EXPECT_EQ(byTape.result(), QDialog::Accepted);
    EXPECT_EQ(params.Type, 1u);
    EXPECT_EQ(params.TapeID, 65535u);
    EXPECT_EQ(byTape.jobName(), QStringLiteral("Import Tape"));
}

// Runs a stored value through opening, an optional click, optional typing and OK. A stored 0 opens
// with "Keep all" checked and 90 in the disabled edit: clicking 1138 stores 0 again, clicking 1137
// stores the 90 without typing.
TEST_F(SmallDialogs, JanitorDaysAreKeptOrNone) {
    struct Case {
        uint32_t stored;
        bool olderChecked;  // as opened
        const char* shown;
        int click;                     // the radio clicked, 0 for none
        const char* typed;             // null: left as shown
        std::optional<uint32_t> kept;  // nothing: refused
    };
    const Case cases[] = {
        {0, false, "90", 1138, nullptr, 0u},   // keeping all stays 0
        {0, false, "90", 1137, nullptr, 90u},  // the offered 90 days
        {30, true, "30", 0, "45", 45u},
        {30, true, "30", 0, "1001", std::nullopt},
        {30, true, "30", 1138, "0", std::nullopt},  // checked in either choice
    };
    for (const Case& c : cases) {
        KRpsJobParamsStruct params{};
        params.U.janitor.DaysToKeepStatus = c.stored;
        CDlgJanitorParams d(params);
        EXPECT_EQ(control<QRadioButton>(d, 1137)->isChecked(), c.olderChecked) << c.stored;
        EXPECT_EQ(control<QLineEdit>(d, 1136)->text(), QString::fromLatin1(c.shown));
        EXPECT_EQ(control<QLineEdit>(d, 1136)->isEnabled(), c.olderChecked);
        // Opening must not count as an edit, so OK is off here in each case.
        EXPECT_FALSE(control<QPushButton>(d, 1)->isEnabled());
        if (c.click) control<QRadioButton>(d, c.click)->click();
        if (c.typed) control<QLineEdit>(d, 1136)->setText(QString::fromLatin1(c.typed));
        // A click on a disabled button does nothing, so the test stops here rather than report a
        // misleading refusal below. Clicking the radio that is already checked is enough to enable
        // OK, as the first case does.
        ASSERT_TRUE(control<QPushButton>(d, 1)->isEnabled());
        control<QPushButton>(d, 1)->click();
        EXPECT_EQ(d.result() == QDialog::Accepted, c.kept.has_value()) << c.stored << " " << c.typed;
        // A refused case falls back to the stored value: 1001 days leaves the 30 in the record.
        EXPECT_EQ(params.U.janitor.DaysToKeepStatus, c.kept.value_or(c.stored)) << c.stored;
    }
    EXPECT_TRUE(seam_.said(QStringLiteral("Please enter an integer between 1 and 1000.")));
}

// The list picks the entry with the smallest distance, and a tie goes to the slower link. 92 lies
// 36 from both 56 and 128 and gives 56Kbps; 577500 is midway between 155000 and 1000000, and one
// more tips it to 1Gbps. Values beyond either end take the end entry.
TEST_F(SmallDialogs, TheLinkSpeedNearestAStoredOne) {
    const std::pair<uint32_t, const char*> cases[] = {{100, "128Kbps"},   {90, "56Kbps"},      {92, "56Kbps"},
                                                      {0, "56Kbps"},      {56, "56Kbps"},      {1544, "1.544Mbps"},
                                                      {2000000, "1Gbps"}, {577500, "155Mbps"}, {577501, "1Gbps"}};
    for (const auto& [speed, name] : cases) {
        QComboBox box;
        FillLinkSpeedList(&box, speed);
        EXPECT_EQ(box.count(), 10);
        EXPECT_EQ(box.currentText(), QString::fromLatin1(name)) << speed;
        // The item data carries the speed in Kbps, so 1.544Mbps is 1544 and 1Gbps is 1000000.
        // Checking two positions pins the order of the list as well.
        EXPECT_EQ(box.itemData(3).toUInt(), 1544u);
        EXPECT_EQ(box.itemData(9).toUInt(), 1000000u);
    }
}

// Covers which slots are listed, how their lines read, which destination paths are allowed and how
// conflicts are reported. Slots count from 0 for A, so slot 2 is C and slot 4 is E.
TEST_F(SmallDialogs, DriveMappingLinesForNewAndExistingPairs) {
    using D = CDlgDriveMappings;
    bool present[D::kSlots] = {};
    present[2] = present[3] = present[D::kRegistry] = true;  // C, D and the registry
    struct Case {
        const char* name;
        const bool* present;
        bool isNew;
        std::vector<std::pair<int, const char*>> stored;
        std::vector<const char*> lines;
        bool defaults;
    };
    const Case cases[] = {
        {"new pair",
         present,
         true,
         {},
         {"C: --> E:\\rep\\src\\C", "D: --> E:\\rep\\src\\D", "Registry --> E:\\rep\\src\\Registry"},
         true},
        {"up",
         present,
         false,
         {{2, "F:\\c"}, {27, "F:\\odd"}},
         {"C: --> F:\\c", "D: --> <none>", "Registry --> <none>", "\\: --> F:\\odd"},
         false},
        {"not up", nullptr, false, {{4, "F:\\e"}}, {"E: --> F:\\e"}, false},
        {"nothing known", nullptr, true, {}, {}, false},
    };
    for (const Case& c : cases) {
        // ListSlots may fill in defaults here, so the lines below are made from this same object
        // after the call and not from the stored paths.
        D::Paths paths;
        for (const auto& [slot, path] : c.stored) paths[slot] = QString::fromLatin1(path);
        std::vector<int> listed;
        EXPECT_EQ(D::ListSlots(paths, c.present, c.isNew, QStringLiteral("E:\\rep"), QStringLiteral("src"), listed),
                  c.defaults)
            << c.name;
        std::vector<QString> lines;
        for (int slot : listed) lines.push_back(D::LineText(slot, paths[slot]));
        std::vector<QString> want;
        for (const char* line : c.lines) want.push_back(QString::fromLatin1(line));
        EXPECT_EQ(lines, want) << c.name;
    }
    // An emptied path shows as "<none>", also off the source's volumes.
    EXPECT_EQ(D::LineText(7, QString()), QStringLiteral("H: --> <none>"));

    bool ntfs[26] = {};
    ntfs[4] = ntfs[23] = true;  // E and X
    // The drive letter is matched in either case. A lone letter and an empty path pass, a digit
    // fails on the form, and C fails because only E and X are marked in the table.
    const std::pair<const char*, const char*> paths[] = {{"e:\\data", ""},
                                                         {"E:\\data", ""},
                                                         {"x", ""},
                                                         {"", ""},
                                                         {"1:\\data", "Dest path must be of form d:\\path"},
                                                         {"c:\\data", "Drive is not an NTFS drive"}};
    for (const auto& [path, refusal] : paths) {
        EXPECT_EQ(D::CheckDestPath(QString::fromLatin1(path), ntfs), QString::fromLatin1(refusal)) << path;
    }

    D::Paths mapped;
    mapped[2] = QStringLiteral("E:\\c");
    mapped[3] = QStringLiteral("E:\\d");
    // Indexed by drive like the mappings: an empty entry means no conflict, otherwise it names the
    // other side. The lines are joined by a line break with none after the last.
    std::array<QString, 26> conflicts;
    EXPECT_EQ(D::ConflictsText(mapped, conflicts), QStringLiteral("No conflicts"));
    conflicts[2] = QStringLiteral("krb");
    conflicts[3] = QStringLiteral("krc");
    EXPECT_EQ(D::ConflictsText(mapped, conflicts),
              QStringLiteral(
                  "C --> E:\\c conflicts with a mapping for 'krb'\nD --> E:\\d conflicts with a mapping for 'krc'"));
}

// Registering ends only on up, while unregistering ends on unregistered or down. States 0 and 4
// end neither wait, so an unknown state keeps it going.
TEST_F(SmallDialogs, TheRegistrationWaitEndsOnTheWantedStateOnly) {
    // States: 1 unregistered, 2 up, 3 down, others unknown.
    const std::pair<uint32_t, bool> registering[] = {{1, false}, {2, true}, {3, false}, {0, false}, {4, false}};
    for (const auto& [state, ends] : registering) EXPECT_EQ(CDlgWaitRegister::Reached(true, state), ends) << state;
    const std::pair<uint32_t, bool> unregistering[] = {{1, true}, {2, false}, {3, true}, {0, false}, {4, false}};
    for (const auto& [state, ends] : unregistering) EXPECT_EQ(CDlgWaitRegister::Reached(false, state), ends) << state;
    EXPECT_EQ(CDlgTargetServers::RemoveQuestion(QStringLiteral("ps"), QStringLiteral("ts2"), 2),
              QStringLiteral("Please confirm that you want to stop Protected Server 'ps'\nfrom connecting and "
                             "replicating to Target Server 'ts2'"));
}

// Covers the marks of an alert's routes, the note on unavailable routes and the splitting of
// recipient texts, first through static functions and finally through a real edit dialog.
TEST_F(SmallDialogs, AlertRoutingLinesNotesAndRecipientTexts) {
    using A = CDlgAlertConfig;
    // The columns do not follow bit order: 8 marks the first, 2 the second and 4 the third. Bit 1
    // has no column, so mask 15 shows three marks and not four.
    const std::pair<uint32_t, const char*> lines[] = {{0, "o   o   o   Tape full"},
                                                      {8, "x   o   o   Tape full"},
                                                      {2, "o   x   o   Tape full"},
                                                      {4, "o   o   x   Tape full"},
                                                      {15, "x   x   x   Tape full"}};
    for (const auto& [mask, line] : lines)
        EXPECT_EQ(A::ItemLine(mask, QStringLiteral("Tape full")), QString::fromLatin1(line));
    // The note names the routes whose bits are missing. 7 lacks only 8, which is Email; 12 has 8
    // and 4, leaving SNMP and EventLog to the two low bits. A full mask of 15 gives no note at
    // all.
    const std::pair<uint32_t, const char*> notes[] = {{15, ""},
                                                      {12, "Redirection(s) not available: SNMP EventLog"},
                                                      {0, "Redirection(s) not available: SNMP NetSend Email EventLog"},
                                                      {7, "Redirection(s) not available: Email"}};
    for (const auto& [possible, note] : notes)
        EXPECT_EQ(A::AvailabilityNote(possible), QString::fromLatin1(note)) << possible;

    // Names are trimmed and blank lines dropped, so a text of blanks and line breaks yields an
    // empty list rather than empty names.
    const std::pair<const char*, std::vector<std::u16string>> texts[] = {
        {"", {}}, {"\r\n \r\n", {}}, {"  ann@x \r\n\r\nbob@y\r\n", {u"ann@x", u"bob@y"}}, {"/USERS", {u"/USERS"}}};
    for (const auto& [text, names] : texts)
        EXPECT_EQ(CDlgRecipientList::SplitNames(QString::fromLatin1(text)), names) << text;

    // The edit shows each name on a line of its own and gives them back.
    std::vector<std::u16string> names{u"ann@x", u"bob@y"};
    CDlgEmailList d(names);
    auto* edit = d.findChild<QPlainTextEdit*>(QStringLiteral("1167"));
    ASSERT_NE(edit, nullptr);
    // The added text has no leading line break, so "carl@z" can become a name of its own only if
    // the text shown ends with one. The blanks and the extra line must vanish again on OK.
    edit->setPlainText(edit->toPlainText() + QStringLiteral("  carl@z  \n\n"));
    d.OnOk();
    EXPECT_EQ(names, (std::vector<std::u16string>{u"ann@x", u"bob@y", u"carl@z"}));
}

// Covers the text helpers of the alert and job logs. 914581800 is 25 December 1998, 10:30 UTC, so
// the day, the time and the long start time can all be checked against one value.
TEST_F(SmallDialogs, AlertAndJobLogTexts) {
    EXPECT_EQ(DayLineText(914581800), QStringLiteral("Friday, 25-Dec-1998"));
    EXPECT_EQ(RecordLineText(914581800, QStringLiteral("Tape full")), QStringLiteral("10:30:00 Tape full"));
    const std::pair<int, const char*> deleted[] = {
        {0, "Deleted 0 alerts"}, {1, "Deleted 1 alert"}, {2, "Deleted 2 alerts"}};
    for (const auto& [n, text] : deleted) EXPECT_EQ(CDlgAlerts::DeletedText(n), QString::fromLatin1(text));
    CObAlert alert;
    alert.m_Key = 7;
    // An alert without a job number is shown as a system entry. Setting jobID to 26 replaces that
    // with the number in decimal and hex.
    EXPECT_EQ(CDlgAlerts::DetailsText(alert), QStringLiteral("Rec#: 7, System log"));
    alert.m_Job.m_Descriptor.jobID = 26;
    EXPECT_EQ(CDlgAlerts::DetailsText(alert), QStringLiteral("Rec#: 7, job 26 (0x1a)"));

    const std::pair<uint32_t, const char*> types[] = {
        {0, "System"}, {2, "Dynamic Replication"}, {13, "Active Dir Restore"}, {14, "14 (undefined)"}};
    for (const auto& [type, text] : types) EXPECT_EQ(CDlgJobLogs::JobTypeName(type), QString::fromLatin1(text));
    // No destination, no type and no times: only the identity and source.
    CObJob job;
    // The server id and time stamp print in hex without a prefix, so 0xab and 0x10 become "ab-10".
    // Source keeps its line even when empty, whereas the type and the start time get theirs only
    // once set, as the second check shows.
    job.m_Descriptor.serverID = 0xab;
    job.m_Descriptor.serverTimeStamp = 0x10;
    job.m_Descriptor.jobID = 3;
    EXPECT_EQ(CDlgJobLogs::DetailsText(job), QStringLiteral("Job ID: ab-10-3\nSource: \n"));
    job.m_JobParams.jobtype = 2;
    job.m_Started = 914581800;
    EXPECT_EQ(CDlgJobLogs::DetailsText(job),
              QStringLiteral(
                  "Job ID: ab-10-3\nSource: \nJob type: Dynamic Replication\nStart time: Fri Dec 25 10:30:00 1998\n"));
}

// A week is seven lines of 48 half-hour marks. The first part checks what OK accepts, the second
// the conversion to and from the flat array of 336 marks, the last the two buttons that fill the
// whole week.
TEST_F(SmallDialogs, TheWeeklyScheduleAsSevenDayLines) {
    const QString day(48, u'1');
    struct Case {
        const char* name;
        int shortenTo;  // the Monday line's length, -1 as is
        QChar odd;      // put into Tuesday's first half hour, or null
        bool accepted;
    };
    // Only a line that is too short is refused for its length: 49 characters pass, 47 do not. A
    // mark other than 0 or 1 inside the 48 is refused as well.
    const Case cases[] = {{"all ones", -1, QChar(), true},
                          {"49 characters", 49, QChar(), true},
                          {"47 characters", 47, QChar(), false},
                          {"another mark", -1, QChar(u'2'), false}};
    for (const Case& c : cases) {
        CDlgSchedule d;
        d.setLines(QStringList(7, day));
        QStringList lines = d.lines();
        if (c.shortenTo >= 0) lines[1] = QString(c.shortenTo, u'0');
        if (!c.odd.isNull()) lines[2][0] = c.odd;
        d.setLines(lines);
        seam_.messages.clear();
        d.findChild<QPushButton*>(QStringLiteral("1"))->click();
        EXPECT_EQ(d.result() == QDialog::Accepted, c.accepted) << c.name;
        EXPECT_EQ(seam_.said(QStringLiteral("Each time must have a '0' or a '1'")), !c.accepted) << c.name;
    }
    // Marks become lines and back; only the first 48 characters count.
    uint8_t marks[336];
    for (int i = 0; i < 336; ++i) marks[i] = (i % 3 == 0) ? '1' : '0';
    // Mark 50 is the third half hour of the second line, 50 being 48 + 2. The bad mark has to
    // survive the conversion so that LinesValid can find it; conversion itself does not check.
    marks[50] = '7';
    QStringList lines = CDlgSchedule::LinesFromMarks(marks);
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines[1][2], QChar(u'7'));
    EXPECT_FALSE(CDlgSchedule::LinesValid(lines));
    lines[1][2] = u'0';
    // Three extra characters on the last line must not be written, since `back` has room for
    // exactly 336 marks.
    lines[6] += QStringLiteral("111");
    uint8_t back[336];
    std::memset(back, 0, sizeof back);
    CDlgSchedule::MarksFromLines(lines, back);
    // The pattern had '0' at 50, because 50 is not a multiple of 3. Restoring it makes the array
    // match the corrected line, so all 336 bytes can be compared.
    marks[50] = '0';
    EXPECT_EQ(std::memcmp(marks, back, sizeof marks), 0);
    CDlgSchedule d;
    d.findChild<QPushButton*>(QStringLiteral("1074"))->click();
    EXPECT_EQ(d.lines(), QStringList(7, day));
    d.findChild<QPushButton*>(QStringLiteral("1073"))->click();
    EXPECT_EQ(d.lines(), QStringList(7, QString(48, u'0')));
}

// A preset the dialog does not offer falls back to its first kind: type 1 becomes 2 for a pair,
// and type 2 becomes 6 for a server. OK then stores the type of the checked radio, not the preset.
TEST_F(SmallDialogs, PolicyTypeRadiosFollowThePresetType) {
    struct Case {
        bool pair;
        uint32_t preset;
        int radio;  // the control checked on opening
        uint32_t confirmed;
    };
    const Case cases[] = {{true, 2, 1028, 2},  {true, 3, 1029, 3},  {true, 10, 1250, 10}, {true, 1, 1028, 2},
                          {false, 6, 1030, 6}, {false, 5, 1031, 5}, {false, 4, 1032, 4},  {false, 2, 1030, 6}};
    for (const Case& c : cases) {
        std::unique_ptr<CDlgPolicyType> d;
        if (c.pair)
            d = std::make_unique<CDlgPairPolicyType>();
        else
            d = std::make_unique<CDlgServerPolicyType>();
        // The fields are set before Load(), which moves them into the controls. Without a name OK
        // would stay off and the click below would do nothing.
        d->m_Name = QStringLiteral("p");
        d->m_JobType = c.preset;
        d->Load();
        EXPECT_TRUE(control<QRadioButton>(*d, c.radio)->isChecked()) << c.pair << " " << c.preset;
        control<QPushButton>(*d, 1)->click();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_EQ(d->m_JobType, c.confirmed) << c.pair << " " << c.preset;
    }
    // Only an empty name keeps OK off; blanks count as a name.
    CDlgPairPolicyType d;
    d.Load();
    EXPECT_FALSE(control<QPushButton>(d, 1)->isEnabled());
    control<QLineEdit>(d, 1034)->setText(QStringLiteral("  "));
    EXPECT_TRUE(control<QPushButton>(d, 1)->isEnabled());
    control<QLineEdit>(d, 1034)->clear();
    EXPECT_FALSE(control<QPushButton>(d, 1)->isEnabled());
}

// Button 1257 moves the selected policy down and 1256 moves it up. The caller's vector takes the
// new order on OK, and its pointers still refer to the policies declared here.
TEST_F(SmallDialogs, PolicyPriorityMovesAndTheChangedFlag) {
    CObPolicy a, b, c;
    a.m_Name = u"a";
    b.m_Name = u"b";
    c.m_Name = u"c";
    {
        // Down and back up: no change.
        std::vector<CObPolicy*> group{&a, &b, &c};
        // The flag compares the final order with the first one and does not count moves, so down
        // and up again reports no change.
        CDlgPolicyPriority d(group, &b);
        control<QPushButton>(d, 1257)->click();
        control<QPushButton>(d, 1256)->click();
        control<QPushButton>(d, 1)->click();
        EXPECT_FALSE(d.changed());
        EXPECT_EQ(group, (std::vector<CObPolicy*>{&a, &b, &c}));
    }
    {
        std::vector<CObPolicy*> group{&a, &b, &c};
        CDlgPolicyPriority d(group, &b);
        EXPECT_TRUE(control<QPushButton>(d, 1256)->isEnabled());
        control<QPushButton>(d, 1257)->click();
        EXPECT_FALSE(control<QPushButton>(d, 1257)->isEnabled());  // at the bottom
        auto* list = d.findChild<QListWidget*>(QStringLiteral("1013"));
        // Joining the three texts checks the whole order at once: b has passed c, giving "acb" in
        // the list before OK is pressed.
        EXPECT_EQ(list->item(0)->text() + list->item(1)->text() + list->item(2)->text(), QStringLiteral("acb"));
        control<QPushButton>(d, 1)->click();
        EXPECT_TRUE(d.changed());
        EXPECT_EQ(group, (std::vector<CObPolicy*>{&a, &c, &b}));
    }
    {
        // A single policy is at the top and the bottom at once, so neither direction is offered.
        std::vector<CObPolicy*> group{&a};
        CDlgPolicyPriority d(group, &a);
        EXPECT_FALSE(control<QPushButton>(d, 1256)->isEnabled());
        EXPECT_FALSE(control<QPushButton>(d, 1257)->isEnabled());
    }
}

// Opens on stored values that do not all fit the controls, then checks what is shown, what a
// refusal leaves alone and what OK writes back.
TEST_F(SmallDialogs, ReplicationParametersReadAndWritten) {
    KRpsJobParamsStruct params{};
    params.jobtype = 2;
    auto& common = params.U.scanIntRep.common;
    common.setting = 5;  // no open-file method has it
    common.netPercent = 100;
    common.netCapacity = 100;
    common.DestStore = 1;
    common.Flags = 4;
    CDlgReplicationParams d(nullptr, params);
    EXPECT_TRUE(control<QRadioButton>(d, 1036)->isChecked());  // 100 percent: as fast as possible
    EXPECT_EQ(control<QLineEdit>(d, 1211)->text(), QStringLiteral("100"));
    EXPECT_FALSE(control<QLineEdit>(d, 1211)->isEnabled());
    // The stored capacity of 100 is no list entry, so the nearest one, 128, is selected. OK writes
    // that entry, which is why netCapacity ends as 128 although nobody touched the list.
    EXPECT_EQ(control<QComboBox>(d, 1335)->currentText(), QStringLiteral("128Kbps"));
    EXPECT_TRUE(control<QRadioButton>(d, 1178)->isChecked());
    EXPECT_TRUE(control<QCheckBox>(d, 1040)->isChecked());
    EXPECT_TRUE(d.findChild<QWidget*>(QStringLiteral("1135"))->isHidden());
    auto* methods = d.findChild<QListWidget*>(QStringLiteral("1179"));
    // No row matches setting 5, so nothing is selected and OK must ask for a method instead of
    // picking one silently.
    EXPECT_TRUE(methods->selectedItems().isEmpty());
    control<QPushButton>(d, 1)->click();
    EXPECT_TRUE(seam_.said(QStringLiteral("Please choose an open file method")));
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(common.setting, 5u);  // nothing written yet
    // Row and stored value differ: choosing row 3 stores setting 1, so the row index must not be
    // written as the setting.
    methods->setCurrentRow(3);      // write order, grouped
    control<QRadioButton>(d, 1037)->click();
    control<QPushButton>(d, 1)->click();
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(common.setting, 1u);
    EXPECT_EQ(common.Flags, 4u | 2u);
    EXPECT_EQ(common.netPercent, 100u);
    EXPECT_EQ(common.netCapacity, 128u);
    EXPECT_EQ(common.DestStore, 1u);
    EXPECT_EQ(common.hoursBetweenCommit, 0u);

    // Registry replication: the stored flags are dropped, the interval kept.
    KRpsJobParamsStruct reg{};
    reg.jobtype = 10;
    reg.U.regRep.common.Flags = 3;
    reg.U.regRep.common.netPercent = 50;
    reg.U.regRep.common.DestStore = 2;
    // This interval is not shown as a number: radio 1132 is checked and the edit offers 15. OK
    // must write the special value back and not the 15.
    reg.U.regRep.interval = 0xFFFFFFFFu;
    CDlgRegistryReplicationParams r(nullptr, reg);
    EXPECT_TRUE(control<QRadioButton>(r, 1037)->isChecked());
    EXPECT_TRUE(control<QRadioButton>(r, 1132)->isChecked());
    EXPECT_EQ(control<QLineEdit>(r, 1042)->text(), QStringLiteral("15"));
    // Clicking 1036 replaces the stored 50 percent with 0. Together with the first dialog, where
    // 100 opened on the same radio, both 0 and 100 have to be read as full speed.
    control<QRadioButton>(r, 1036)->click();
    control<QPushButton>(r, 1)->click();
    EXPECT_EQ(r.result(), QDialog::Accepted);
    EXPECT_EQ(reg.U.regRep.common.Flags, 0u);
    EXPECT_EQ(reg.U.regRep.common.netPercent, 0u);
    EXPECT_EQ(reg.U.regRep.common.DestStore, 2u);
    EXPECT_EQ(reg.U.regRep.interval, 0xFFFFFFFFu);
}

TEST_F(SmallDialogs, ScriptAndTestParameters) {
    KRpsJobParamsStruct script{};
    script.jobtype = 4;
    CDlgScriptParams s(script);
    // Without a command OK is off; typing one enables it. The text is stored as a zero-terminated
    // 16-bit string in the record.
    EXPECT_FALSE(control<QPushButton>(s, 1)->isEnabled());
    control<QLineEdit>(s, 1131)->setText(QStringLiteral("run.cmd"));
    control<QCheckBox>(s, 1041)->click();
    control<QPushButton>(s, 1)->click();
    EXPECT_EQ(std::u16string(script.U.script.cmd), u"run.cmd");
    EXPECT_EQ(script.U.script.Flags, 1u);

    // The duration is read leniently: leading blanks and trailing text are ignored, and a text
    // without a number counts as 0. Only a negative value is refused.
    const std::pair<const char*, std::optional<uint32_t>> durations[] = {
        {"30", 30u}, {"abc", 0u}, {"0", 0u}, {"-5", std::nullopt}, {" 12x", 12u}};
    for (const auto& [text, stored] : durations) {
        KRpsJobParamsStruct test{};
        test.jobtype = 6;
        // Bit 8 has no check box and must survive OK. Bit 1 shows in box 1110, and clicking 1111
        // adds bit 2, giving 8 + 1 + 2.
        test.U.test.Flags = 8 | 1;  // a bit the dialog does not show is kept
        test.U.test.nSecs = 99;
        CDlgTestParams t(test);
        EXPECT_TRUE(control<QCheckBox>(t, 1110)->isChecked());
        control<QLineEdit>(t, 1109)->setText(QString::fromLatin1(text));
        control<QCheckBox>(t, 1111)->click();
        control<QPushButton>(t, 1)->click();
        EXPECT_EQ(t.result() == QDialog::Accepted, stored.has_value()) << text;
        EXPECT_EQ(test.U.test.nSecs, stored.value_or(99)) << text;
        // The condition asks whether a duration was accepted, not whether it is nonzero, so "abc"
        // with its 0 still expects the new flags. A refusal keeps both 99 and 9.
        EXPECT_EQ(test.U.test.Flags, stored ? 8u | 1u | 2u : 9u) << text;
    }
    EXPECT_TRUE(seam_.said(QStringLiteral("Job duration must be 0 or positive")));
}

// Bit 1 turns a policy off and bit 2 marks it canceled, independently of each other. The rest
// checks the parameters a new policy starts with for each job type.
TEST_F(SmallDialogs, PolicyFlagsAndTheDefaultsOfEachType) {
    const std::pair<uint32_t, const char*> flags[] = {
        {0, "Enabled"}, {1, "Disabled"}, {2, "Enabled, Canceled"}, {3, "Disabled, Canceled"}};
    for (const auto& [f, text] : flags) EXPECT_EQ(CDlgPolicies::FlagsText(f), QString::fromLatin1(text));

    for (uint32_t type : {2u, 3u, 10u}) {
        KRpsJobParamsStruct params;
        // The 0xAB fill means a field FillDefaults forgot would show up as garbage instead of a
        // lucky zero, which matters for netPercent and hoursBetweenCommit, both expected to be 0.
        std::memset(&params, 0xAB, sizeof params);
        ASSERT_TRUE(CDlgPolicies::FillDefaults(params, type));
        // Reading types 3 and 10 through this one union member works only while the replication
        // records share their layout. Type 10 differs in its flags, 3 instead of 1, and type 2 is
        // left out of the interval check.
        const auto& p = params.U.scanIntRep;  // every replication kind starts alike
        EXPECT_EQ(p.common.Flags, type == 10 ? 3u : 1u) << type;
        EXPECT_EQ(p.common.DestStore, 2u);
        EXPECT_EQ(p.common.setting, 2u);
        EXPECT_EQ(p.common.netCapacity, 10000u);
        EXPECT_EQ(p.common.netPercent, 0u);
        EXPECT_EQ(p.common.hoursBetweenCommit, 0u);
        if (type != 2) {
            EXPECT_EQ(p.interval, 60u) << type;
        }
    }
    KRpsJobParamsStruct params{};
    ASSERT_TRUE(CDlgPolicies::FillDefaults(params, 5));
    // The same 90 days that the janitor dialog offers when nothing is stored; a change to one
    // calls for a look at the other.
    EXPECT_EQ(params.U.janitor.DaysToKeepStatus, 90u);
    ASSERT_TRUE(CDlgPolicies::FillDefaults(params, 6));
    EXPECT_EQ(params.U.test.nSecs, 30u);
    EXPECT_EQ(params.U.test.Flags, 0u);
    // Types 1 and 7 have no defaults and return false, so a caller must check the result before
    // using the record.
    EXPECT_FALSE(CDlgPolicies::FillDefaults(params, 1));
    EXPECT_FALSE(CDlgPolicies::FillDefaults(params, 7));
}

}  // namespace
