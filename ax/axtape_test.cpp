// The tape, alert, mail-settings and report-settings objects, called by
// dispatch identity as the console calls them, over client-library
// objects filled in place; their texts by table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "axalert.h"
#include "axdispatch.h"
#include "axreportcfg.h"
#include "axtape.h"
#include "axtapetext.h"
#include "ob/obreport.h"
#include "ob/obtape.h"
#include "terminal/uiseam.h"

using namespace ax;

namespace {

// Times read in UTC with the C locale's formats, whatever the machine has.
[[maybe_unused]] const bool kUtc = [] {
    // Set during static initialisation, so both are in place before main runs a test that formats
    // a date. tzset makes the C library take up the new TZ.
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    tzset();
    return true;
}();

// Reads a property as text. A failed call is reported with its dispatch identity but does not stop
// the test. An invalid or null QVariant also turns into "", so a test that expects "" accepts
// those too.
QString get(QObject* o, int32_t dispid, const QVariantList& args = {}) {
    const AxResult r = axDispatch(o, dispid, AxGet, args);
    EXPECT_EQ(r.hr, kAxOk) << dispid;
    return r.value.toString();
}

// Fills a fixed UTF-16 field of a record in place. Clearing the whole field first supplies the
// terminating zero and removes an earlier, longer text. A text of N units or more fills the field
// to its end and leaves no terminator.
template <std::size_t N>
void put16(char16_t (&field)[N], const char16_t* text) {
    std::memset(field, 0, sizeof field);
    for (std::size_t i = 0; text[i] && i < N; ++i)
        field[i] = text[i];
}

// Message boxes land here instead of on a screen.
struct Seam : CUiSeam {
    // Texts in the order they were shown. Comparing the whole list catches an extra box as well as
    // a wrong one.
    QStringList boxes;
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons, QMessageBox::StandardButton) override {
        // The text is kept and Ok is returned at once, so code that asks through the seam goes on
        // without a user. The parent, icon, buttons and default button are ignored.
        boxes << text;
        return QMessageBox::Ok;
    }
};

TEST(AxTapeText, ActionTexts) {
    using P = AxTapeActionPart;
    struct Case {
        P part;
        // In order: action (1 insert, 2 remove), tape number, tape type, slot, library, job,
        // insert flags, remove reason. So {2, 12, 3, 4, "lib1", ...} reads as remove, tape 12,
        // type 3 offsite, from library lib1, slot 4. With an empty library the text names the slot
        // alone. The insert flags and the remove reason show up in the Details rows. There, 2 | 16
        // yields the text of 16 while 1 | 16 yields that of 1, so precedence does not follow the
        // size of the bit.
        AxTapeActionFacts f;
        const char* text;
    } cases[] = {
        {P::Short, {1, 12, 0, 4, "", "", 0, 0}, "Insert blank tape 12"},
        {P::Short, {2, 12, 3, 4, "lib1", "", 0, 0}, "Remove offsite tape 12 from library lib1 - slot 4"},
        {P::Short, {2, 12, 3, 4, "", "", 0, 0}, "Remove offsite tape 12 from slot 4"},
        // No number for tape 65535 or 0, nor for another product's or an unknown tape.
        {P::Short, {1, 65535, 1, 4, "", "", 0, 0}, "Insert onsite tape"},
        {P::Short, {1, 0, 1, 4, "", "", 0, 0}, "Insert onsite tape"},
        {P::Short, {1, 9, 6, 4, "", "", 0, 0}, "Insert other product's tape"},
        {P::Short, {1, 9, 7, 4, "", "", 0, 0}, "Insert unknown tape"},
        {P::Short, {1, 9, 8, 4, "", "", 0, 0}, "Insert ??? tape 9"},
        {P::Short, {1, 9, 10, 4, "", "", 0, 0}, "Insert ??? tape 9"},
        {P::Instruction, {1, 5, 4, 7, "L", "", 0, 0}, "- Insert cleaning tape 5 into library L - slot 7"},
        {P::Instruction, {1, 5, 5, 7, "", "", 0, 0}, "- Insert expired tape 5 into slot 7"},
        {P::Instruction, {2, 5, 9, 7, "L", "", 0, 0}, "- Remove tape from library L - slot 7, and label:"},
        {P::Instruction, {2, 5, 9, 7, "", "", 0, 0}, "- Remove tape from slot 7, and label:"},
        // Details of a removal by reason; 4 depends on the tape being onsite.
        {P::Details, {2, 3, 1, 1, "", "", 0, 1}, "Remove onsite tape 3 because it is full"},
        {P::Details, {2, 3, 1, 1, "", "", 0, 4}, "Remove onsite tape 3 because you requested to remove the onsite tape"},
        {P::Details, {2, 3, 3, 1, "", "", 0, 4}, "Remove offsite tape 3 because you requested to remove the offsite tape"},
        {P::Details, {2, 3, 9, 1, "", "", 0, 9}, "Remove unusable tape 3 because a slot is needed for a locked tape"},
        {P::Details, {2, 3, 2, 1, "", "", 0, 10}, "Remove onsite tape 3 because another tape is being imported"},
        {P::Details, {2, 3, 2, 1, "", "", 0, 11}, "Remove onsite tape 3 ???"},
        // Details of an insert: the first flag by the designed order wins; "An" or "A" by the tape type.
        {P::Details, {1, 3, 7, 1, "", "job7", 1 | 16, 0}, "An unknown tape is needed by Restore Job job7"},
        {P::Details, {1, 3, 0, 1, "", "", 2 | 16, 0}, "A blank tape 3 is needed to compact a tape set"},
        {P::Details, {1, 3, 0, 1, "", "", 2, 0}, "A blank tape 3 is needed to create a new onsite tape"},
        {P::Details, {1, 3, 0, 1, "", "", 4, 0}, "A blank tape 3 is needed to create a new offsite tape"},
        {P::Details, {1, 3, 0, 1, "", "", 8, 0}, "A blank tape 3 is needed to create a new tape"},
        {P::Details, {1, 3, 4, 1, "", "", 64, 0}, "A cleaning tape 3 is needed to compact a tape set"},
        {P::Details, {1, 3, 1, 1, "", "", 1024 | 2048, 0},
         "An onsite tape 3 is needed because it is an onsite tape with the latest versions of backed-up files"},
        {P::Details, {1, 3, 3, 1, "", "", 2048, 0}, "An offsite tape 3 is needed because its contents are being imported"},
        {P::Details, {1, 3, 0, 1, "", "", 0, 0}, "A blank tape 3 ???"},
        {P::Details, {1, 3, 7, 1, "", "", 0, 0}, "An unknown tape ???"},
    };
    // The expected text doubles as the failure message, since the rows have no other name.
    for (const Case& c : cases)
        EXPECT_EQ(TapeActionText(c.part, c.f), QString::fromUtf8(c.text)) << c.text;
}

TEST(AxTapeText, CapacityMediaAndSeverity) {
    // The unit steps up above a limit, not at it: 1000 is still "1000.00KB", while 1001 / 1000 =
    // 1.001 is printed as "1.00MB". Gigabytes are the last unit, so the largest 32-bit count,
    // 4294967295, gives 4294.967295, rounded to "4294.97GB".
    struct Cap { uint32_t kb; const char* text; } caps[] = {
        {0, "0.00KB"}, {999, "999.00KB"}, {1000, "1000.00KB"}, {1001, "1.00MB"}, {1500, "1.50MB"},
        {1000000, "1000.00MB"}, {1000001, "1.00GB"}, {2500000, "2.50GB"}, {4294967295u, "4294.97GB"},
    };
    for (const Cap& c : caps)
        EXPECT_EQ(axCapacityText(c.kb), c.text) << c.kb;
    // The index is the media type code. Codes 1, 2 and 7 have a name; the others here, with 8 just
    // past the last name, give an empty text and not an error.
    const char* media[] = {"", "8mm", "DAT", "", "", "", "", "DLT", ""};
    for (uint32_t i = 0; i < std::size(media); ++i)
        EXPECT_EQ(axTapeMediaText(i), media[i]) << i;
    // In these rows the top four bits settle the text: 0x20001234 has 2 on top and is a Warning
    // whatever its low bits hold. 0 and 1 are both Information, 3 and 0xC both Error, and 5, 6 and
    // 0xF have no text.
    struct Sev { uint32_t code; const char* text; } sevs[] = {
        {0x00000001, "Information"}, {0x10000000, "Information"}, {0x20001234, "Warning"}, {0x30000000, "Error"},
        {0xC0000000, "Error"}, {0x50000000, ""}, {0x60000000, ""}, {0xF0000000, ""},
    };
    for (const Sev& s : sevs)
        EXPECT_EQ(axSeverityText(s.code), s.text) << std::hex << s.code;
    // A time of -1 stands for no date.
    EXPECT_EQ(axDateText(-1), "n/a");
    // 2023-11-14 22:13:20 UTC: the time without its seconds.
    const QString when = axDateText(1700000000);
    // Only the hour and minute are compared, which leaves the form of the date open. This check
    // would also pass on "22:13:20", so the next one is needed to show that the seconds are gone.
    EXPECT_TRUE(when.contains("22:13")) << when.toStdString();
    EXPECT_FALSE(when.contains("22:13:20")) << when.toStdString();
}

// The off-site sentence: an age up to 24 hours in hours, then days below
// a week, then whole weeks; under 1000 KB in kilobytes, then megabytes
// below a million, then gigabytes; the library named only among several.
TEST(AxTapeText, OffsiteTapeStatus) {
    constexpr int64_t H = 3600, D = 86400;
    // Amounts and ages are cut down, not rounded: 999999 KB / 1000 gives 999 megabytes, 1500000 KB
    // gives 1 gigabyte, and 20 days / 7 gives 2 weeks. Here exactly 1000 KB already counts as 1
    // megabyte, unlike in axCapacityText. The unit words stay plural after 1.
    struct Case { uint32_t kb; int64_t age; const char* amount; const char* since; } cases[] = {
        {999, 24 * H, "999 kilobytes", "24 hours"},   {1000, 25 * H, "1 megabytes", "1 days"},
        {999999, 6 * D, "999 megabytes", "6 days"},   {1000000, 7 * D, "1 gigabytes", "1 weeks"},
        {1500000, 20 * D, "1 gigabytes", "2 weeks"},  {0, 0, "0 kilobytes", "0 hours"},
    };
    for (const Case& c : cases) {
        // onlyLibrary is left at its default, which must be true: the first sentence leaves out
        // "Lib A" although library is set.
        AxOffsiteFacts f;
        f.tapeNumber = 7;
        f.slot = 3;
        f.library = "Lib A";
        f.kilobytes = c.kb;
        f.ageSeconds = c.age;
        EXPECT_EQ(axOffsiteTapeText(f).toStdString(), std::string("(Offsite tape 7 in slot 3 has about ") +
                                                          c.amount + " of data and has about the last " + c.since +
                                                          " of data)");
        // The same facts with several libraries: only the place changes, from "slot 3" to "library
        // Lib A - slot 3".
        f.onlyLibrary = false;
        EXPECT_EQ(axOffsiteTapeText(f).toStdString(), std::string("(Offsite tape 7 in library Lib A - slot 3 has "
                                                                  "about ") +
                                                          c.amount + " of data and has about the last " + c.since +
                                                          " of data)");
    }
}

// A tape of a library, as a list row holds it.
struct TapeFixture {
    std::shared_ptr<CObLibrary> library;
    // Tests hand the address of this tape to a CAxTape, so the fixture has to outlive that object.
    CObTape tape;
    TapeFixture() {
        KRmsJukeBoxStruct box{};
        put16(box.Name, u"Lib A");
        library = std::make_shared<CObLibrary>(nullptr, box);
        KRmsOLMStruct r{};
        // The home slot, read by the row text of a tape action. It differs from the action's own
        // slot 9, so a mix-up of the two would show.
        r.HomeSlotNumber = 6;
        r.Media.Id = 42;
        r.Media.DataType = 5;
        r.Media.MediaType = 7;
        // Kilobytes: 1500 is above 1000, so the capacity reads "1.50MB".
        r.Media.KBytesWritten = 1500;
        r.Media.LoadCount = 3;
        r.Media.ErrorCount = 2;
        r.Media.RotBins = 4;
        r.Media.Permanent = 1;
        r.Media.CreationDateTime = 0xFFFFFFFF;  // -1: no date
        r.Media.LastWriteDateTime = 1700000000;
        put16(r.Media.LabelName, u"TAPE-42");
        tape = CObTape(nullptr, library, r);
    }
};

TEST(AxTapeObjects, TapeReadsItsRecord) {
    TapeFixture f;
    // The second object is built without a tape; each property is read from both, against the
    // value and the empty column of the row.
    CAxTape tape(&f.tape), none;
    struct Row { int32_t dispid; QVariant value; QVariant empty; } rows[] = {
        {1, "TAPE-42", ""}, {2, "n/a", ""}, {5, "DLT", ""}, {6, "1.50MB", ""},
        {7, false, false}, {8, true, false}, {9, 3, 0}, {10, 2, 0}, {11, true, false},
        {12, false, false},  // only the quarterly bin: not in rotation
    };
    for (const Row& r : rows) {
        EXPECT_EQ(axDispatch(&tape, r.dispid, AxGet).value, r.value) << r.dispid;
        EXPECT_EQ(axDispatch(&none, r.dispid, AxGet).value, r.empty) << r.dispid;
    }
    EXPECT_TRUE(get(&tape, 3).contains("22:13"));
    // The record is changed after the CAxTape was built, and the next read must see it: the object
    // reads through its pointer and keeps no copy of the bins.
    f.tape.m_Record.Media.RotBins = 2;
    EXPECT_EQ(axDispatch(&tape, 12, AxGet).value, true);
    // The label can be read but not written, and the put has to say so instead of being dropped
    // silently.
    EXPECT_EQ(axDispatch(&tape, 1, AxPut, {QString("x")}).hr, kAxSetNotSupported);
    // Without a tape the methods do nothing.
    for (int32_t m = 13; m <= 17; ++m)
        EXPECT_EQ(axDispatch(&none, m, AxMethod).hr, kAxOk) << m;

    // The tape set follows the same pattern: one object over a record, and one without, which
    // answers false and accepts the method call.
    CObTapeSet set;
    set.m_Record.Bin.Permanent = 1;
    CAxTapeSet axSet(&set), noSet;
    EXPECT_EQ(axDispatch(&axSet, 1, AxGet).value, true);
    EXPECT_EQ(axDispatch(&noSet, 1, AxGet).value, false);
    EXPECT_EQ(axDispatch(&noSet, 3, AxMethod).hr, kAxOk);
}

TEST(AxTapeObjects, TapeActionTexts) {
    TapeFixture f;
    KRmsJukeBoxStruct other{};
    put16(other.Name, u"Lib B");
    CObTapeAction action;
    action.m_Tape = f.tape;
    // Replaces the fixture's type 5, so that the texts below say "onsite".
    action.m_Tape.m_Record.Media.DataType = 1;
    // The action has its own library, Lib B, while the tape's is Lib A. Instructions take the
    // library and slot of the action; the row text takes those of the tape.
    action.m_pLibrary = std::make_shared<CObLibrary>(nullptr, other);
    action.m_Type = 1;
    action.m_Slot = 9;
    // Insert flag 256 selects "it is the current onsite tape" in the details.
    action.m_InsertReason = 256;
    CAxTapeAction ax(&action), none;
    EXPECT_EQ(get(&ax, 1), "An onsite tape 42 is needed because it is the current onsite tape");
    EXPECT_EQ(get(&ax, 2), "- Insert onsite tape 42 into library Lib B - slot 9");
    EXPECT_EQ(get(&ax, 3), "TAPE-42");
    EXPECT_EQ(axDispatch(&ax, 4, AxGet).value, 1);
    EXPECT_EQ(axDispatch(&ax, 5, AxGet).value, 1);
    // The same object now has to describe a removal, so its texts are made from the action at each
    // read. The insert reason is still set, but the details must use the remove reason.
    action.m_Type = 2;
    action.m_RemoveReason = 3;
    // Once the record names a server, the label text gains " from kra"; with the empty name above
    // it was the bare label.
    put16(action.m_Tape.m_Record.ServerName, u"kra");
    // The row text names where the tape sits: its home slot in its own library.
    EXPECT_EQ(get(&ax, 6), "Remove onsite tape 42 from library Lib A - slot 6");
    EXPECT_EQ(get(&ax, 3), "TAPE-42 from kra");
    EXPECT_EQ(get(&ax, 1), "Remove onsite tape 42 because blank tapes are needed");
    EXPECT_EQ(axDispatch(&ax, 7, AxGet).value, false);
    EXPECT_EQ(axDispatch(&ax, 7, AxPut, {true}).hr, kAxOk);
    // The put goes through to the action itself: true is stored as 1 in m_Word2.
    EXPECT_EQ(action.m_Word2, 1u);
    EXPECT_EQ(axDispatch(&ax, 7, AxGet).value, true);

    for (int32_t d : {1, 2, 3, 6})
        EXPECT_EQ(get(&none, d), "") << d;
    // Without an action the two numbers read -1, so they cannot be taken for a real value.
    EXPECT_EQ(axDispatch(&none, 4, AxGet).value, -1);
    EXPECT_EQ(axDispatch(&none, 5, AxGet).value, -1);
    // A put without an action reports success yet stores nothing: the read after it is still
    // false.
    EXPECT_EQ(axDispatch(&none, 7, AxPut, {true}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&none, 7, AxGet).value, false);
    EXPECT_EQ(axDispatch(&none, 8, AxMethod).hr, kAxOk);
}

TEST(AxTapeObjects, RotationBins) {
    auto offsite = std::make_unique<CObRotationInfo>();
    auto legacy = std::make_unique<CObRotationInfo>();
    offsite->m_Info.Type = 2;
    offsite->m_Info.Daily = 7;
    legacy->m_Info.Type = 1;
    legacy->m_Info.ExpireType = 1;
    // Both bins are moved in, so offsite and legacy are null from here on and the records are
    // reached through r. Bin 1 selects the legacy record and bin 2 the offsite one.
    CAxRotationInfo r(std::move(offsite), std::move(legacy), 3);
    EXPECT_EQ(axDispatch(&r, 1, AxGet).value, 3);
    EXPECT_EQ(axDispatch(&r, 1, AxPut, {2}).hr, kAxOk);
    EXPECT_EQ(r.options(), 2u);
    EXPECT_EQ(axDispatch(&r, 3, AxGet, {1}).value, 1);
    EXPECT_EQ(axDispatch(&r, 4, AxGet, {2}).value, 7);
    // Any bin but 1 and 2: a get is -1, a put changes nothing.
    for (int bin : {0, 3, -1}) {
        for (int32_t d : {3, 4, 5, 6})
            EXPECT_EQ(axDispatch(&r, d, AxGet, {bin}).value, -1) << d << " " << bin;
        // The new value follows the index: bin first, then 2 for the expire type. The method below
        // takes bin, quarter, month and day.
        EXPECT_EQ(axDispatch(&r, 3, AxPut, {bin, 2}).hr, kAxOk);
        EXPECT_EQ(axDispatch(&r, 2, AxMethod, {bin, 1, 3, 31}).hr, kAxOk);
    }
    // Both expire types still hold what they had before the loop, so a bad bin did not fall
    // through to one of the two records.
    EXPECT_EQ(r.legacy()->m_Info.ExpireType, 1u);
    EXPECT_EQ(r.offsite()->m_Info.ExpireType, 0u);

    // Sets quarter 1 of bin 2 to month 3, day 31. Properties 7 and 8 read the two parts back, by
    // bin and quarter.
    EXPECT_EQ(axDispatch(&r, 2, AxMethod, {2, 1, 3, 31}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&r, 7, AxGet, {2, 1}).value.toInt(), 3);
    EXPECT_EQ(axDispatch(&r, 8, AxGet, {2, 1}).value.toInt(), 31);
    // Quarters count from 1 and the array from 0, so quarter 1 is Quarter[0]. It is still 0 in the
    // legacy record because the call named bin 2.
    EXPECT_EQ(r.legacy()->m_Info.Quarter[0].Month, 0);
    // The month of a quarter has no put of its own; it is changed through method 2, together with
    // the day.
    EXPECT_EQ(axDispatch(&r, 7, AxPut, {2, 1, 4}).hr, kAxSetNotSupported);
    // The last day of a month is stored like any other day; months and
    // quarters outside their range select nothing.
    EXPECT_EQ(axDispatch(&r, 9, AxPut, {1, 12, 65535}).hr, kAxOk);
    // Month 12 lands in Month[11], the last entry, and 65535 is kept as it is.
    EXPECT_EQ(r.legacy()->m_Info.Month[11].Day, 65535);
    // One value on either side of the valid range: months run from 1 to 12, quarters from 1 to 4.
    for (int bad : {0, 13})
        EXPECT_EQ(axDispatch(&r, 9, AxGet, {1, bad}).value.toInt(), -1);
    for (int bad : {0, 5})
        EXPECT_EQ(axDispatch(&r, 8, AxGet, {1, bad}).value.toInt(), -1);

    CAxRotationInfo empty;
    EXPECT_EQ(axDispatch(&empty, 4, AxGet, {1}).value, -1);
    EXPECT_EQ(axDispatch(&empty, 9, AxPut, {1, 1, 5}).hr, kAxOk);
}

// A status record of the server's log: head only.
std::vector<uint8_t> statusRecord(uint32_t code, uint32_t time, uint32_t key) {
    // Twenty bytes, of which the last four stay zero.
    std::vector<uint8_t> r(20, 0);
    // Writes a 32-bit value with its low byte first, whatever the byte order of the machine: 77 at
    // offset 12 becomes 4D 00 00 00.
    auto le = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            r[at + std::size_t(i)] = uint8_t(v >> (8 * i));
    };
    // The first field is the length of the whole record and must agree with the size of the
    // vector. Time comes before code in the record, though the parameters are the other way round.
    le(0, 20);
    le(4, time);
    le(8, code);
    le(12, key);
    return r;
}

TEST(AxAlertObjects, AlertFieldsAndTheJobLookUp) {
    Seam seam;
    // Must come before the alert is built, because its constructor makes the look-up that raises
    // the box.
    SetUiSeam(&seam);
    const std::vector<uint8_t> rec = statusRecord(0x40001234, 1700000000, 77);
    CObAlert row;
    row.m_Status.Assign(rec.data(), uint32_t(rec.size()));
    // Differs from the 77 in the status record, so the checks can tell the two keys apart:
    // property 2 gives the record's and property 3 the row's.
    row.m_Key = 5;
    QObject list;
    // The row's job has no server to read it from: the look-up fails by the
    // error convention and the alert keeps what the row had.
    CAxAlert alert(row, nullptr, &list);
    EXPECT_EQ(seam.boxes, QStringList{"Job not found"});
    // The error code is left on the list object as a property. A plain QObject declares no
    // LastError, so Qt holds it as a dynamic property.
    EXPECT_EQ(list.property("LastError").toInt(), 40003);
    EXPECT_EQ(axDispatch(&alert, 2, AxGet).value, 77);
    EXPECT_EQ(axDispatch(&alert, 3, AxGet).value, 5);
    EXPECT_EQ(axDispatch(&alert, 4, AxGet).value, 0x40001234);
    EXPECT_EQ(get(&alert, 8), "Error");
    EXPECT_TRUE(get(&alert, 7).contains("22:13"));
    EXPECT_FALSE(get(&alert, 7).contains("22:13:20"));
    EXPECT_EQ(get(&alert, 6), "");
    // No server: Delete does nothing.
    EXPECT_EQ(axDispatch(&alert, 9, AxMethod).hr, kAxOk);

    CAxAlert empty;
    EXPECT_EQ(get(&empty, 8), "Information");
    // An alert without a record has time 0, which is midnight in UTC. Ending in " 00:00" also
    // shows that no seconds follow.
    EXPECT_TRUE(get(&empty, 7).endsWith(" 00:00")) << get(&empty, 7).toStdString();
    EXPECT_EQ(axDispatch(&empty, 9, AxMethod).hr, kAxOk);
    // Still the one box from the first alert: the empty alert and both Delete calls raised none.
    EXPECT_EQ(seam.boxes.size(), 1);
    // The seam is a local of this test; left in place, the pointer would dangle for the tests that
    // follow.
    SetUiSeam(nullptr);
}

TEST(AxAlertObjects, ItemsAndMailSettings) {
    CObAlertItem item(12, u"Tape needed", 1, {}, {});
    CAxAlertItem ax(&item), none;
    EXPECT_EQ(get(&ax, 1), "Tape needed");
    EXPECT_EQ(axDispatch(&ax, 5, AxGet).value, false);
    // A put splits the text at semicolons and drops empty parts, but leaves spaces alone: ";a; b
    // ;" keeps "a" and " b " and reads back as "a; b ". Text of separators alone leaves no name.
    struct Names { const char* put; const char* get; } names[] = {
        {"a;;b", "a;b"}, {";a; b ;", "a; b "}, {"", ""}, {";;", ""}, {"one", "one"},
    };
    for (const Names& n : names) {
        for (int32_t d : {3, 4}) {
            EXPECT_EQ(axDispatch(&ax, d, AxPut, {QString(n.put)}).hr, kAxOk);
            EXPECT_EQ(get(&ax, d), n.get) << n.put;
        }
    }
    // False on the fresh item, true after the writes to properties 3 and 4.
    EXPECT_EQ(axDispatch(&ax, 5, AxGet).value, true);
    EXPECT_EQ(axDispatch(&ax, 2, AxPut, {8 | 4}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&ax, 2, AxGet).value, 12);
    EXPECT_EQ(axDispatch(&ax, 6, AxGet).value, 12);
    EXPECT_EQ(axDispatch(&none, 6, AxGet).value, -1);
    EXPECT_EQ(axDispatch(&none, 3, AxPut, {QString("a")}).hr, kAxOk);
    EXPECT_EQ(get(&none, 3), "");

    // The current profile goes first and the others follow in their order: index 2 of A, B, C
    // gives "C;A;B". With no current one, by -1 or an index past the end, the first place stays
    // empty, hence the leading semicolon. An empty list gives an empty text, without a separator.
    struct Profiles { std::vector<std::u16string> names; int current; const char* text; } profiles[] = {
        {{u"A", u"B", u"C"}, 2, "C;A;B"}, {{u"A", u"B", u"C"}, -1, ";A;B;C"}, {{u"A", u"B", u"C"}, 0, "A;B;C"},
        {{u"A"}, 3, ";A"}, {{}, -1, ""}, {{}, 0, ""},
    };
    for (const Profiles& p : profiles)
        EXPECT_EQ(CAxAlertConfiguration::ProfilesText(p.names, p.current), p.text) << p.text;

    // Without a routing every member is empty and does nothing.
    CAxAlertConfiguration noRouting;
    EXPECT_EQ(axDispatch(&noRouting, 1, AxGet).value, 0);
    EXPECT_EQ(axDispatch(&noRouting, 2, AxPut, {QString("p")}).hr, kAxOk);
    EXPECT_EQ(get(&noRouting, 2), "");
    EXPECT_EQ(axDispatch(&noRouting, 6, AxMethod).value, "");
    EXPECT_EQ(axDispatch(&noRouting, 11, AxGet, {0}).value.value<QObject*>(), nullptr);
    EXPECT_EQ(axDispatch(&noRouting, 7, AxMethod, {QVariant::fromValue<QObject*>(&noRouting)}).hr, kAxOk);

    // Names are cut to 127 characters, never inside a surrogate pair.
    CAxSMTPConfig smtp;
    const QString longName(200, 'h');
    EXPECT_EQ(axDispatch(&smtp, 1, AxPut, {longName}).hr, kAxOk);
    EXPECT_EQ(get(&smtp, 1), longName.left(127));
    // The last unit of the field is kept for the terminator, which is why 200 characters are cut
    // to 127.
    EXPECT_EQ(smtp.record().ServiceName[127], 0);
    // The four UTF-8 bytes make one character of two UTF-16 units, so the text is 128 units long.
    // A plain cut at 127 would keep half of the pair; the whole character goes and 126 remain.
    const QString pair = QString(126, 'f') + QString::fromUtf8("\xF0\x9F\x93\xBC");
    EXPECT_EQ(axDispatch(&smtp, 2, AxPut, {pair}).hr, kAxOk);
    EXPECT_EQ(get(&smtp, 2), QString(126, 'f'));
    EXPECT_EQ(axDispatch(&smtp, 1, AxPut, {QString("mail:25")}).hr, kAxOk);
    EXPECT_EQ(get(&smtp, 1), "mail:25");
    // "mail:25" fills units 0 to 6 and its terminator is unit 7. Unit 8 held an "h" of the long
    // name, so a zero here shows that the rest of the field was cleared too.
    EXPECT_EQ(smtp.record().ServiceName[8], 0);
}

TEST(AxReportSettings, MembersOverAConfiguration) {
    auto config = std::make_unique<CObReportConfig>();
    config->m_Recipients = {u"a", u"b", u"c"};
    CAxReportConfig rc(std::move(config));
    EXPECT_EQ(get(&rc, 5), "a;b;c");
    // The same splitting rule as for the mail names, with the number of stored recipients checked
    // as well: " x ; y" gives two, spaces included.
    struct To { const char* put; const char* get; std::size_t count; } tos[] = {
        {";a;;b;", "a;b", 2}, {"", "", 0}, {" x ; y", " x ; y", 2},
    };
    for (const To& t : tos) {
        // Reset before each put, so that each must set the flag itself. An empty list counts as a
        // change too.
        rc.config()->m_bRecipientsChanged = 0;
        EXPECT_EQ(axDispatch(&rc, 5, AxPut, {QString(t.put)}).hr, kAxOk);
        EXPECT_EQ(get(&rc, 5), t.get);
        EXPECT_EQ(rc.config()->m_Recipients.size(), t.count);
        EXPECT_EQ(rc.config()->m_bRecipientsChanged, 1u) << t.put;
    }
    EXPECT_EQ(axDispatch(&rc, 3, AxPut, {QString(300, 'p')}).hr, kAxOk);
    // Cut to 259 characters, not to the 127 of the mail settings.
    EXPECT_EQ(get(&rc, 3), QString(259, 'p'));
    for (int32_t d : {1, 2, 4}) {
        EXPECT_EQ(axDispatch(&rc, d, AxPut, {1439}).hr, kAxOk);
        EXPECT_EQ(axDispatch(&rc, d, AxGet).value, 1439) << d;
    }
    EXPECT_EQ(rc.config()->m_Parameters.RunMinute, 1439u);

    // Without a configuration the numbers read 0, not the -1 of the tape and rotation objects, and
    // the puts succeed without storing anything.
    CAxReportConfig none;
    for (int32_t d : {1, 2, 4}) {
        EXPECT_EQ(axDispatch(&none, d, AxPut, {5}).hr, kAxOk);
        EXPECT_EQ(axDispatch(&none, d, AxGet).value, 0);
    }
    EXPECT_EQ(axDispatch(&none, 5, AxPut, {QString("a")}).hr, kAxOk);
    EXPECT_EQ(get(&none, 5), "");
    EXPECT_EQ(get(&none, 3), "");
}

} // namespace
