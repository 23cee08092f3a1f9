// The tape, alert, mail-settings and report-settings objects, called by
// dispatch identity as the console calls them, over client-library
// objects filled in place; their texts by table.
#include <gtest/gtest.h>

#include <QMetaMethod>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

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
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    tzset();
    return true;
}();

QString get(QObject* o, int32_t dispid, const QVariantList& args = {}) {
    const AxResult r = axDispatch(o, dispid, AxGet, args);
    EXPECT_EQ(r.hr, kAxOk) << dispid;
    return r.value.toString();
}

template <std::size_t N>
void put16(char16_t (&field)[N], const char16_t* text) {
    std::memset(field, 0, sizeof field);
    for (std::size_t i = 0; text[i] && i < N; ++i)
        field[i] = text[i];
}

// Message boxes land here instead of on a screen.
struct Seam : CUiSeam {
    QStringList boxes;
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon,
                                           QMessageBox::StandardButtons, QMessageBox::StandardButton) override {
        boxes << text;
        return QMessageBox::Ok;
    }
};

TEST(AxTapeText, ActionTexts) {
    using P = AxTapeActionPart;
    struct Case {
        P part;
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
    for (const Case& c : cases)
        EXPECT_EQ(TapeActionText(c.part, c.f), QString::fromUtf8(c.text)) << c.text;
}

TEST(AxTapeText, CapacityMediaAndSeverity) {
    struct Cap { uint32_t kb; const char* text; } caps[] = {
        {0, "0.00KB"}, {999, "999.00KB"}, {1000, "1000.00KB"}, {1001, "1.00MB"}, {1500, "1.50MB"},
        {1000000, "1000.00MB"}, {1000001, "1.00GB"}, {2500000, "2.50GB"}, {4294967295u, "4294.97GB"},
    };
    for (const Cap& c : caps)
        EXPECT_EQ(axCapacityText(c.kb), c.text) << c.kb;
    const char* media[] = {"", "8mm", "DAT", "", "", "", "", "DLT", ""};
    for (uint32_t i = 0; i < std::size(media); ++i)
        EXPECT_EQ(axTapeMediaText(i), media[i]) << i;
    struct Sev { uint32_t code; const char* text; } sevs[] = {
        {0x00000001, "Information"}, {0x10000000, "Information"}, {0x20001234, "Warning"}, {0x30000000, "Error"},
        {0xC0000000, "Error"}, {0x50000000, ""}, {0x60000000, ""}, {0xF0000000, ""},
    };
    for (const Sev& s : sevs)
        EXPECT_EQ(axSeverityText(s.code), s.text) << std::hex << s.code;
    EXPECT_EQ(axDateText(-1), "n/a");
    // 2023-11-14 22:13:20 UTC: the time without its seconds.
    const QString when = axDateText(1700000000);
    EXPECT_TRUE(when.contains("22:13")) << when.toStdString();
    EXPECT_FALSE(when.contains("22:13:20")) << when.toStdString();
}

// A tape of a library, as a list row holds it.
struct TapeFixture {
    std::shared_ptr<CObLibrary> library;
    CObTape tape;
    TapeFixture() {
        KRmsJukeBoxStruct box{};
        put16(box.Name, u"Lib A");
        library = std::make_shared<CObLibrary>(nullptr, box);
        KRmsOLMStruct r{};
        r.HomeSlotNumber = 6;
        r.Media.Id = 42;
        r.Media.DataType = 5;
        r.Media.MediaType = 7;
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
    f.tape.m_Record.Media.RotBins = 2;
    EXPECT_EQ(axDispatch(&tape, 12, AxGet).value, true);
    EXPECT_EQ(axDispatch(&tape, 1, AxPut, {QString("x")}).hr, kAxSetNotSupported);
    // Without a tape the methods do nothing.
    for (int32_t m = 13; m <= 17; ++m)
        EXPECT_EQ(axDispatch(&none, m, AxMethod).hr, kAxOk) << m;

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
    action.m_Tape.m_Record.Media.DataType = 1;
    action.m_pLibrary = std::make_shared<CObLibrary>(nullptr, other);
    action.m_Type = 1;
    action.m_Slot = 9;
    action.m_InsertReason = 256;
    CAxTapeAction ax(&action), none;
    EXPECT_EQ(get(&ax, 1), "An onsite tape 42 is needed because it is the current onsite tape");
    EXPECT_EQ(get(&ax, 2), "- Insert onsite tape 42 into library Lib B - slot 9");
    EXPECT_EQ(get(&ax, 3), "TAPE-42");
    EXPECT_EQ(axDispatch(&ax, 4, AxGet).value, 1);
    EXPECT_EQ(axDispatch(&ax, 5, AxGet).value, 1);
    action.m_Type = 2;
    action.m_RemoveReason = 3;
    put16(action.m_Tape.m_Record.ServerName, u"kra");
    // The row text names where the tape sits: its home slot in its own library.
    EXPECT_EQ(get(&ax, 6), "Remove onsite tape 42 from library Lib A - slot 6");
    EXPECT_EQ(get(&ax, 3), "TAPE-42 from kra");
    EXPECT_EQ(get(&ax, 1), "Remove onsite tape 42 because blank tapes are needed");
    EXPECT_EQ(axDispatch(&ax, 7, AxGet).value, false);
    EXPECT_EQ(axDispatch(&ax, 7, AxPut, {true}).hr, kAxOk);
    EXPECT_EQ(action.m_Word2, 1u);
    EXPECT_EQ(axDispatch(&ax, 7, AxGet).value, true);

    for (int32_t d : {1, 2, 3, 6})
        EXPECT_EQ(get(&none, d), "") << d;
    EXPECT_EQ(axDispatch(&none, 4, AxGet).value, -1);
    EXPECT_EQ(axDispatch(&none, 5, AxGet).value, -1);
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
        EXPECT_EQ(axDispatch(&r, 3, AxPut, {bin, 2}).hr, kAxOk);
        EXPECT_EQ(axDispatch(&r, 2, AxMethod, {bin, 1, 3, 31}).hr, kAxOk);
    }
    EXPECT_EQ(r.legacy()->m_Info.ExpireType, 1u);
    EXPECT_EQ(r.offsite()->m_Info.ExpireType, 0u);

    EXPECT_EQ(axDispatch(&r, 2, AxMethod, {2, 1, 3, 31}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&r, 7, AxGet, {2, 1}).value.toInt(), 3);
    EXPECT_EQ(axDispatch(&r, 8, AxGet, {2, 1}).value.toInt(), 31);
    EXPECT_EQ(r.legacy()->m_Info.Quarter[0].Month, 0);
    EXPECT_EQ(axDispatch(&r, 7, AxPut, {2, 1, 4}).hr, kAxSetNotSupported);
    // The last day of a month is stored like any other day; months and
    // quarters outside their range select nothing.
    EXPECT_EQ(axDispatch(&r, 9, AxPut, {1, 12, 65535}).hr, kAxOk);
    EXPECT_EQ(r.legacy()->m_Info.Month[11].Day, 65535);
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
    std::vector<uint8_t> r(20, 0);
    auto le = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            r[at + std::size_t(i)] = uint8_t(v >> (8 * i));
    };
    le(0, 20);
    le(4, time);
    le(8, code);
    le(12, key);
    return r;
}

TEST(AxAlertObjects, AlertFieldsAndTheJobLookUp) {
    Seam seam;
    SetUiSeam(&seam);
    const std::vector<uint8_t> rec = statusRecord(0x40001234, 1700000000, 77);
    CObAlert row;
    row.m_Status.Assign(rec.data(), uint32_t(rec.size()));
    row.m_Key = 5;
    QObject list;
    // The row's job has no server to read it from: the look-up fails by the
    // error convention and the alert keeps what the row had.
    CAxAlert alert(row, nullptr, &list);
    EXPECT_EQ(seam.boxes, QStringList{"Job not found"});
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
    EXPECT_TRUE(get(&empty, 7).endsWith(" 00:00")) << get(&empty, 7).toStdString();
    EXPECT_EQ(axDispatch(&empty, 9, AxMethod).hr, kAxOk);
    EXPECT_EQ(seam.boxes.size(), 1);
    SetUiSeam(nullptr);
}

TEST(AxAlertObjects, ItemsAndMailSettings) {
    CObAlertItem item(12, u"Tape needed", 1, {}, {});
    CAxAlertItem ax(&item), none;
    EXPECT_EQ(get(&ax, 1), "Tape needed");
    EXPECT_EQ(axDispatch(&ax, 5, AxGet).value, false);
    struct Names { const char* put; const char* get; } names[] = {
        {"a;;b", "a;b"}, {";a; b ;", "a; b "}, {"", ""}, {";;", ""}, {"one", "one"},
    };
    for (const Names& n : names) {
        for (int32_t d : {3, 4}) {
            EXPECT_EQ(axDispatch(&ax, d, AxPut, {QString(n.put)}).hr, kAxOk);
            EXPECT_EQ(get(&ax, d), n.get) << n.put;
        }
    }
    EXPECT_EQ(axDispatch(&ax, 5, AxGet).value, true);
    EXPECT_EQ(axDispatch(&ax, 2, AxPut, {8 | 4}).hr, kAxOk);
    EXPECT_EQ(axDispatch(&ax, 2, AxGet).value, 12);
    EXPECT_EQ(axDispatch(&ax, 6, AxGet).value, 12);
    EXPECT_EQ(axDispatch(&none, 6, AxGet).value, -1);
    EXPECT_EQ(axDispatch(&none, 3, AxPut, {QString("a")}).hr, kAxOk);
    EXPECT_EQ(get(&none, 3), "");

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
    EXPECT_EQ(smtp.record().ServiceName[127], 0);
    const QString pair = QString(126, 'f') + QString::fromUtf8("\xF0\x9F\x93\xBC");
    EXPECT_EQ(axDispatch(&smtp, 2, AxPut, {pair}).hr, kAxOk);
    EXPECT_EQ(get(&smtp, 2), QString(126, 'f'));
    EXPECT_EQ(axDispatch(&smtp, 1, AxPut, {QString("mail:25")}).hr, kAxOk);
    EXPECT_EQ(get(&smtp, 1), "mail:25");
    EXPECT_EQ(smtp.record().ServiceName[8], 0);
}

TEST(AxReportSettings, MembersOverAConfiguration) {
    auto config = std::make_unique<CObReportConfig>();
    config->m_Recipients = {u"a", u"b", u"c"};
    CAxReportConfig rc(std::move(config));
    EXPECT_EQ(get(&rc, 5), "a;b;c");
    struct To { const char* put; const char* get; std::size_t count; } tos[] = {
        {";a;;b;", "a;b", 2}, {"", "", 0}, {" x ; y", " x ; y", 2},
    };
    for (const To& t : tos) {
        rc.config()->m_bRecipientsChanged = 0;
        EXPECT_EQ(axDispatch(&rc, 5, AxPut, {QString(t.put)}).hr, kAxOk);
        EXPECT_EQ(get(&rc, 5), t.get);
        EXPECT_EQ(rc.config()->m_Recipients.size(), t.count);
        EXPECT_EQ(rc.config()->m_bRecipientsChanged, 1u) << t.put;
    }
    EXPECT_EQ(axDispatch(&rc, 3, AxPut, {QString(300, 'p')}).hr, kAxOk);
    EXPECT_EQ(get(&rc, 3), QString(259, 'p'));
    for (int32_t d : {1, 2, 4}) {
        EXPECT_EQ(axDispatch(&rc, d, AxPut, {1439}).hr, kAxOk);
        EXPECT_EQ(axDispatch(&rc, d, AxGet).value, 1439) << d;
    }
    EXPECT_EQ(rc.config()->m_Parameters.RunMinute, 1439u);

    CAxReportConfig none;
    for (int32_t d : {1, 2, 4}) {
        EXPECT_EQ(axDispatch(&none, d, AxPut, {5}).hr, kAxOk);
        EXPECT_EQ(axDispatch(&none, d, AxGet).value, 0);
    }
    EXPECT_EQ(axDispatch(&none, 5, AxPut, {QString("a")}).hr, kAxOk);
    EXPECT_EQ(get(&none, 5), "");
    EXPECT_EQ(get(&none, 3), "");
}

// The dispatch identities the console is built against.
struct Row {
    int32_t dispid;
    const char* name;
    AxKind kind;
};
using K = AxKind;
const Row kTapeRows[] = {
    {1, "Label", K::PropRO}, {2, "CreationDate", K::PropRO}, {3, "LastWriteDate", K::PropRO},
    {4, "LastUsedDate", K::PropRO}, {5, "TapeType", K::PropRO}, {6, "Capacity", K::PropRO},
    {7, "IsLost", K::PropRO}, {8, "IsPermanent", K::PropRO}, {9, "LoadCount", K::PropRO},
    {10, "ErrorCount", K::PropRO}, {11, "IsExpired", K::PropRO}, {12, "IsInRotation", K::PropRO},
    {13, "Found", K::Method}, {14, "Import", K::Method}, {15, "Recycle", K::Method}, {16, "Lost", K::Method},
    {17, "Permanent", K::Method},
};
const Row kTapeSetRows[] = {{1, "IsPermanent", K::PropRO}, {2, "Recycle", K::Method}, {3, "Permanent", K::Method}};
const Row kTapeActionRows[] = {
    {1, "Details", K::PropRO}, {2, "SummaryInfo", K::PropRO}, {3, "Label", K::PropRO},
    {4, "ActionType", K::PropRO}, {5, "TapeType", K::PropRO}, {6, "Item", K::PropRO},
    {7, "Selected", K::PropRW}, {8, "Execute", K::Method},
};
const Row kRotationRows[] = {
    {1, "OverwriteOptions", K::PropRW}, {2, "SetQuarterEndDate", K::Method}, {3, "ExpireType", K::IndexedRW},
    {4, "NumDaysToKeep", K::IndexedRW}, {5, "NumMonthsToKeep", K::IndexedRW},
    {6, "NumQuartersToKeep", K::IndexedRW}, {7, "QuarterEndMonth", K::IndexedRO},
    {8, "QuarterEndDay", K::IndexedRO}, {9, "MonthEndDay", K::IndexedRW},
};
const Row kAlertRows[] = {
    {1, "Job", K::PropRO}, {2, "Key", K::PropRO}, {3, "RecID", K::PropRO}, {4, "Code", K::PropRO},
    {5, "Status", K::PropRO}, {6, "Source", K::PropRO}, {7, "Time", K::PropRO}, {8, "Severity", K::PropRO},
    {9, "Delete", K::Method},
};
const Row kAlertConfigurationRows[] = {
    {1, "PossibleRedirections", K::PropRO}, {2, "MAPIProfile", K::PropRW}, {3, "AlertItemCount", K::PropRO},
    {4, "MAPIUser", K::PropRO}, {5, "MAPIDomain", K::PropRO}, {6, "PossibleMAPIProfiles", K::Method},
    {7, "CopyFrom", K::Method}, {8, "Save", K::Method}, {9, "Forget", K::Method},
    {10, "SetMAPIUserCredentials", K::Method}, {11, "AlertItem", K::IndexedRO},
};
const Row kAlertItemRows[] = {
    {1, "Description", K::PropRO}, {2, "Redirections", K::PropRW}, {3, "MAPISendNames", K::PropRW},
    {4, "NetSendNames", K::PropRW}, {5, "Changed", K::PropRO}, {6, "ID", K::PropRO},
};
const Row kSMTPRows[] = {{1, "HostName", K::PropRW}, {2, "FromName", K::PropRW}};
const Row kReportRows[] = {
    {1, "Flags", K::PropRW}, {2, "MaxFileSize", K::PropRW}, {3, "Pathname", K::PropRW}, {4, "RunTime", K::PropRW},
    {5, "ToList", K::PropRW},
};

bool hasMethod(const QMetaObject* mo, const QByteArray& name) {
    for (int i = 0; i < mo->methodCount(); ++i)
        if (mo->method(i).name() == name)
            return true;
    return false;
}

TEST(AxTapeAlertContract, DispatchIdentities) {
    struct Itf {
        const char* name;
        const char* iid;
        std::span<const Row> rows;
        QObject* object;
    };
    CAxTape tape;
    CAxTapeSet set;
    CAxTapeAction action;
    CAxRotationInfo rotation;
    CAxAlert alert;
    CAxAlertConfiguration routing;
    CAxAlertItem item;
    CAxSMTPConfig smtp;
    CAxReportConfig report;
    const Itf itfs[] = {
        {"IAxTape", "{4D9CA37C-E387-11D1-A3BA-00A0243D4EF5}", kTapeRows, &tape},
        {"IAxTapeSet", "{403E2DAF-E8F3-11D1-A3C0-00A0243D4EF5}", kTapeSetRows, &set},
        {"IAxTapeAction", "{EED5F857-0C33-11D2-A3F2-00A0243D4EF5}", kTapeActionRows, &action},
        {"IAxRotationInfo", "{E77365B4-E42B-11D1-A3BA-00A0243D4EF5}", kRotationRows, &rotation},
        {"IAxAlert", "{67DC5622-9B08-11D0-AEC7-00A0249C52FC}", kAlertRows, &alert},
        {"IAxAlertConfiguration", "{070C8E93-83E2-11D1-863A-204C4F4F5020}", kAlertConfigurationRows, &routing},
        {"IAxAlertItem", "{070C8E96-83E2-11D1-863A-204C4F4F5020}", kAlertItemRows, &item},
        {"IAxSMTPConfig", "{F8C97D56-5A12-11D2-BF54-00C04F794C68}", kSMTPRows, &smtp},
        {"IAxReportConfig", "{FFC0B19D-2261-11D2-BF2A-00C04F794C68}", kReportRows, &report},
    };
    for (const Itf& itf : itfs) {
        SCOPED_TRACE(itf.name);
        const AxInterface* table = axInterface(itf.name);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(axInterfaceOf(itf.object), table);
        EXPECT_STREQ(table->iid, itf.iid);
        ASSERT_EQ(table->members.size(), itf.rows.size());
        const QMetaObject* mo = itf.object->metaObject();
        for (std::size_t i = 0; i < itf.rows.size(); ++i) {
            const Row& want = itf.rows[i];
            const AxMember& got = table->members[i];
            EXPECT_EQ(got.dispid, want.dispid);
            EXPECT_STREQ(got.name, want.name);
            EXPECT_EQ(int(got.kind), int(want.kind)) << want.name;
            // Each member is there to be called on the implementing object.
            switch (want.kind) {
            case K::PropRO:
            case K::PropRW: {
                const int p = mo->indexOfProperty(want.name);
                ASSERT_GE(p, 0) << want.name;
                EXPECT_EQ(mo->property(p).isWritable(), want.kind == K::PropRW) << want.name;
                break;
            }
            case K::IndexedRW:
                EXPECT_TRUE(hasMethod(mo, QByteArray("set") + want.name)) << want.name;
                [[fallthrough]];
            default:
                EXPECT_TRUE(hasMethod(mo, want.name)) << want.name;
            }
        }
    }
}

} // namespace
