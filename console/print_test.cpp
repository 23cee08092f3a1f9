// Printing of lists on a recording printer: the fields of a line, the
// header line, wrapping at blanks, page headers, and the runs that end
// with "Unable to print to".
#include <QPlainTextEdit>
#include <QTreeWidget>

#include "console/consoletest.h"
#include "console/printcontrols.h"

namespace {

class PrintTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        PrintControls::SetPrinter(&printer_);
        PrintControls::PrepPrinter(2);
    }
    void TearDown() override {
        PrintControls::SetPrinter(nullptr);
        ConsoleTest::TearDown();
    }
    // Only the texts, "B " before the bold ones, "|" for a new page.
    QStringList printed() const {
        QStringList out;
        QString page = QStringLiteral("1");
        for (const QString& line : printer_.lines) {
            if (line == QStringLiteral("END")) {
                out << line;
                continue;
            }
            const QStringList parts = line.split(u' ');
            if (parts[1] != page) out << QStringLiteral("|");
            page = parts[1];
            out << line.section(u' ', 4);
        }
        return out;
    }
    CRecordingPrinter printer_;
};

TEST_F(PrintTest, SplitFieldsTrimsAndTakesTheLineEndOffTheLastField) {
    struct Case {
        const char* line;
        QStringList fields;
    } const cases[] = {
        {"Name\tState \t  Last run\r\n", {"Name", "State", "Last run"}},
        {"one\r\n", {"one"}},
        {"a\t\tc\r\n", {"a", "", "c"}},
        {"no line end", {"no line end"}},
    };
    for (const Case& c : cases) {
        std::array<QString, PrintControls::kMaxColumns + 1> fields;
        const int16_t n = PrintControls::SplitFields(fields, QString::fromLatin1(c.line), u'\t');
        QStringList got;
        for (int k = 1; k <= n; ++k) got << fields[k];
        EXPECT_EQ(got, c.fields) << c.line;
    }
    std::array<QString, PrintControls::kMaxColumns + 1> fields;
    EXPECT_THROW(PrintControls::SplitFields(fields, QStringList(41, QStringLiteral("x")).join(u'\t'), u'\t'), CPrintError);
}

TEST_F(PrintTest, TableColumnsHeaderAndEmptyList) {
    PrintControls::PrintLines(QStringLiteral("Name\tType\tSchedule\r\n"),
                              {QStringLiteral("p1\tBackup\tDaily\r\n"), QStringLiteral("nightly copy\tReplica\t\r\n")});
    // A title longer than its column gets exactly three blanks; the last
    // title none; every row padded to the longest cell plus three.
    EXPECT_EQ(printed(), (QStringList{"B Name           Type      Schedule", "p1             Backup    Daily",
                                      "nightly copy   Replica", "END"}));
    printer_.lines.clear();
    PrintControls::PrintLines(QStringLiteral("Name\tState\r\n"), {});
    EXPECT_EQ(printed(), (QStringList{"B Name   State", "END"}));
    EXPECT_TRUE(person_.boxes.isEmpty());
    // The header's line: a long title pushes the next one right.
    PrintControls::State().RowCount = 0;
    PrintControls::AddRow(QStringLiteral("A very long title\tB\tC\r\n"));
    PrintControls::AddRow(QStringLiteral("x\ty\tz\r\n"));
    EXPECT_EQ(PrintControls::HeaderLine(), QStringLiteral("A very long title   B   C"));
}

TEST_F(PrintTest, WrapsAtBlanksAndPutsATooWideWordOnItsOwnLine) {
    // 108 twips a character: 1010 twips less 10 hold nine characters.
    PrintControls::PrintWrapped(0, 500, 1010, QStringLiteral("aaa bbb cc dddddddddddddd e f"));
    EXPECT_EQ(printer_.lines, (QStringList{"page 1 0 500 aaa bbb", "page 1 0 716 cc", "page 1 0 932 dddddddddddddd",
                                           "page 1 0 1148 e f"}));
}

TEST_F(PrintTest, EveryPageBeginsWithTheBoldHeader) {
    QStringList items;
    for (int i = 0; i < 60; ++i) items << QStringLiteral("row%1\tx\r\n").arg(i);
    PrintControls::PrintLines(QStringLiteral("Name\tKind\r\n"), items);
    const QStringList out = printed();
    ASSERT_TRUE(out.contains(QStringLiteral("|")));
    EXPECT_EQ(out[out.indexOf(QStringLiteral("|")) + 1], QStringLiteral("B Name    Kind"));
    EXPECT_EQ(out.filter(QStringLiteral("row")).size(), 60);
    EXPECT_EQ(out.filter(QStringLiteral("B ")).size(), out.count(QStringLiteral("|")) + 1);
}

TEST_F(PrintTest, FailedRunsEndWithUnableToPrint) {
    // 41 columns, a row wider than the header, a printer that fails.
    PrintControls::PrintLines(QStringList(41, QStringLiteral("c")).join(u'\t') + QStringLiteral("\r\n"), {});
    PrintControls::PrintLines(QStringLiteral("a\tb\r\n"), {QStringLiteral("1\t2\t3\r\n")});
    printer_.fail = true;
    PrintControls::PrintLines(QStringLiteral("a\tb\r\n"), {});
    EXPECT_EQ(person_.boxes, QStringList(3, QStringLiteral("warning Unable to print to Recorder")));
}

TEST_F(PrintTest, ListViewAndTextBox) {
    QTreeWidget view;
    view.setHeaderLabels({QStringLiteral("Server name"), QStringLiteral("State")});
    new QTreeWidgetItem(&view, QStringList{QStringLiteral("kra"), QStringLiteral("Connected")});
    PrintControls::PrintListView(view);
    // Only the cells widen a column here.
    EXPECT_EQ(printed(), (QStringList{"B Server name   State", "kra   Connected", "END"}));
    printer_.lines.clear();
    QPlainTextEdit box;
    box.setPlainText(QStringLiteral("first\nsecond\nunfinished"));
    PrintControls::PrintTextBox(box);
    EXPECT_EQ(printed(), (QStringList{"first", "second", "END"}));
}

}  // namespace
