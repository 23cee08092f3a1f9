// The layout of a printed list: a fixed-pitch table, every column as wide
// as its longest text plus three blanks, the header line in bold on every
// page, rows wrapped at blanks to the page width.
#include "console/printcontrols.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <cmath>

#include "ax/axlvw.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace PrintControls {
namespace {

// Null means the system printer. Printer() looks here at every call.
CPrinter* current = nullptr;
// One table shared by all runs and kept between them. Columns count from 1, and entries past the
// current counts may still hold texts of an earlier run.
Table state;

// Trims blanks only: the CR LF that ends a list control's line stays
// for SplitFields to take off.
QString trimBlanks(const QString& text) {
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && text[from] == u' ') ++from;
    while (to > from && text[to - 1] == u' ') --to;
    return text.mid(from, to - from);
}

// Never cuts: a text at or over the width comes back unchanged, with no gap after it. Callers
// therefore pass the column width plus three.
QString padded(const QString& text, int width) {
    return text.size() >= width ? text : text + QString(width - text.size(), u' ');
}

// Widths are kept as int16_t, so a longer text counts as 32767 instead of turning into a negative
// width.
int16_t narrow(qsizetype length) { return int16_t(std::min<qsizetype>(length, 32767)); }

// Prints one row and keeps the page: a row that leaves too little room
// below it sends the header to a new page.
void printRow(CPrinter& printer, const QString& title, int16_t& page, double& y, const QString& text) {
    PrintWrapped(0, y, std::round(printer.ScaleWidth()), text);
    // Read back from the printer rather than computed, since a wrapped row takes several lines and
    // may itself have run on to a new page. The 10 twips are the gap between rows.
    y = std::round(printer.CurrentY() + 10);
    // On the recording printer in landscape, with one-line rows, y is 11290 after row 49 and 11290
    // + 216 still fits in 11520. After row 50 it is 11516, so the header goes to a new page and y
    // starts again below it.
    if (printer.ScaleHeight() < printer.TextHeight(text) + y) {
        printer.NewPage();
        y = PrintPageHeader(title, page);
        ++page;
    }
}

void unable() {
    UiSeam().MessageBox(nullptr, QStringLiteral("Unable to print to ") + Printer().DeviceName(), QMessageBox::Warning);
}

// PrintLines, PrintAxList, PrintListView and PrintTextBox run their bodies in here, so a failure
// at any depth becomes a log line and a message box, and the caller sees no std::exception.
template <typename F>
void guarded(F&& run) {
    try {
        run();
    } catch (const std::exception& e) {
        Holdfast::LogMsg(QStringLiteral("*** ") + QString::fromUtf8(e.what()));
        unable();
    }
}

}  // namespace

CPrinter& Printer() { return current ? *current : SystemPrinter(); }

CQtPrinter& SystemPrinter() {
    static CQtPrinter printer;
    return printer;
}

void SetPrinter(CPrinter* printer) { current = printer; }

Table& State() { return state; }

// Call this before printing a table: padding with blanks lines up the columns only in a
// fixed-pitch font, and the page width used for wrapping follows the orientation (2 is landscape).
void PrepPrinter(int16_t orientation) {
    CPrinter& printer = Printer();
    Holdfast::LogMsg(QStringLiteral("Printing to ") + printer.DeviceName());
    QFont font = frmHelper::Get().lblCourierNew->font();
    font.setPointSizeF(9);
    printer.SetFont(font);
    printer.SetOrientation(orientation);
}

// Returns the number of fields, stored from index 1. An empty line still gives one empty field.
// Entries above the returned number keep what an earlier call left, so read no further than that.
int16_t SplitFields(std::array<QString, kMaxColumns + 1>& fields, const QString& line, QChar separator) {
    const QStringList parts = line.split(separator);
    if (parts.size() > kMaxColumns) throw CPrintError("more than 40 columns");
    int16_t n = 0;
    for (const QString& part : parts) fields[++n] = trimBlanks(part);
    if (n > 0 && fields[n].endsWith(QStringLiteral("\r\n"))) fields[n].chop(2);
    return n;
}

// RowCount decides what a line is: at 0 it is the header and starts the table anew, later it is a
// data row. A run must therefore set RowCount to 0 first.
void AddRow(const QString& line) {
    const int16_t n = SplitFields(state.Fields, line, u'\t');
    if (state.RowCount == 0) {
        for (int k = 1; k <= n; ++k) {
            state.ColumnTitles[k] = state.Fields[k];
            state.ColumnWidths[k] = narrow(state.Fields[k].size());
        }
        state.ColumnCount = n;
        // Row 0 stands for the header and stays empty, as the titles live in ColumnTitles. It
        // makes the data rows begin at index 1, where PrintTable starts.
        state.TableRows.assign(1, std::vector<QString>(kMaxColumns + 1));
        state.RowCount = 1;
        return;
    }
    // A shorter row is accepted and its missing cells stay empty. A longer one would have cells
    // without a title, so it ends the run.
    if (n > state.ColumnCount) throw CPrintError("a row with more fields than the header");
    if (state.RowCount == 32767) throw CPrintError("too many rows");
    state.TableRows.emplace_back(kMaxColumns + 1);
    std::vector<QString>& row = state.TableRows.back();
    for (int k = 1; k <= n; ++k) {
        row[k] = state.Fields[k];
        state.ColumnWidths[k] = std::max(state.ColumnWidths[k], narrow(state.Fields[k].size()));
    }
    ++state.RowCount;
}

QString HeaderLine() {
    QString text;
    for (int k = 1; k <= state.ColumnCount; ++k) {
        const QString& title = state.ColumnTitles[k];
        if (k == state.ColumnCount) text += title;
        else if (title.size() > state.ColumnWidths[k]) text += title + QStringLiteral("   ");
        else text += padded(title, state.ColumnWidths[k] + 3);
    }
    return trimBlanks(text);
}

double PrintPageHeader(const QString& title, int16_t) {
    CPrinter& printer = Printer();
    printer.SetBold(true);
    printer.Print(title);
    const double y = std::round(printer.CurrentY());
    printer.SetBold(false);
    return y;
}

// Each round prints the longest blank-ended prefix that fits and carries the rest, without its
// leading blanks, into the next round. Each round takes at least one character off the rest, so
// the loop ends.
void PrintWrapped(double x, double y, double maxWidth, const QString& text) {
    CPrinter& printer = Printer();
    printer.SetCurrentY(y);
    QString rest = text;
    while (!rest.isEmpty()) {
        qsizetype fitting = -1;  // the end of the longest blank-ended prefix that fits
        qsizetype first = -1;    // the end of the shortest one
        bool exceeded = false;
        for (qsizetype blank = rest.indexOf(u' '); blank >= 0; blank = rest.indexOf(u' ', blank + 1)) {
            if (first < 0) first = blank + 1;
            if (x + printer.TextWidth(rest.left(blank + 1)) <= maxWidth - 10) {
                fitting = blank + 1;
            } else {
                exceeded = true;
                break;
            }
        }
        QString line;
        if (!exceeded) {
            line = rest;
            rest.clear();
        } else {
            // No prefix fits when the first word alone is too wide. It is then printed whole on
            // its own line, not cut.
            const qsizetype cut = fitting > 0 ? fitting : first;
            line = rest.left(cut);
            rest = rest.mid(cut);
            while (rest.startsWith(u' ')) rest.remove(0, 1);
        }
        printer.SetCurrentX(x);
        printer.Print(trimBlanks(line));
    }
}

void PrintTable() {
    CPrinter& printer = Printer();
    const QString title = HeaderLine();
    int16_t page = 1;
    double y = PrintPageHeader(title, page);
    for (int r = 1; r < state.RowCount; ++r) {
        QString text;
        for (int k = 1; k <= state.ColumnCount; ++k) text += padded(state.TableRows[r][k], state.ColumnWidths[k] + 3);
        printRow(printer, title, page, y, trimBlanks(text));
    }
    printer.EndDoc();
}

void PrintLines(const QString& header, const QStringList& items) {
    guarded([&] {
        state.RowCount = 0;
        AddRow(header);
        for (const QString& item : items) AddRow(item);
        PrintTable();
    });
}

void PrintAxList(const CAxLvw& list) {
    guarded([&] {
        state.RowCount = 0;
        AddRow(list.Header());
        const int count = list.ItemCount();
        for (int i = 0; i < count; ++i) AddRow(list.ItemText(i));
        PrintTable();
    });
}

void PrintListView(const QTreeWidget& view) {
    guarded([&] {
        CPrinter& printer = Printer();
        // This run bypasses AddRow and reads the cells straight from the view, so the widths left
        // by an earlier table have to be cleared here.
        state.ColumnWidths.fill(0);
        const int columns = view.columnCount();
        if (columns > kMaxColumns) throw CPrintError("more than 40 columns");
        state.ColumnCount = int16_t(columns);
        for (int k = 1; k <= columns; ++k) state.ColumnTitles[k] = view.headerItem()->text(k - 1);
        // Only the cells widen the columns: a longer title stands out.
        const int count = view.topLevelItemCount();
        for (int i = 0; i < count; ++i)
            for (int k = 1; k <= columns; ++k)
                state.ColumnWidths[k] = std::max(state.ColumnWidths[k], narrow(trimBlanks(view.topLevelItem(i)->text(k - 1)).size()));
        const QString title = HeaderLine();
        Holdfast::LogMsg(QStringLiteral("Printing to ") + printer.DeviceName());
        int16_t page = 1;
        double y = PrintPageHeader(title, page);
        for (int i = 0; i < count; ++i) {
            QString text;
            for (int k = 1; k <= columns; ++k) text += padded(view.topLevelItem(i)->text(k - 1), state.ColumnWidths[k] + 3);
            printRow(printer, title, page, y, trimBlanks(text));
        }
        printer.EndDoc();
    });
}

void PrintTextBox(const QPlainTextEdit& box) {
    guarded([&] {
        CPrinter& printer = Printer();
        printer.SetFont(box.font());
        // Lines end in a line break; what follows the last one is an
        // unfinished line and stays unprinted.
        const QString text = box.toPlainText();
        qsizetype start = 0;
        // There is no wrapping and no page header here: a line that would pass the bottom is moved
        // to a new page by Print itself.
        for (qsizetype p = text.indexOf(u'\n', start); p >= 0; p = text.indexOf(u'\n', start)) {
            QString line = text.mid(start, p - start);
            if (line.endsWith(u'\r')) line.chop(1);
            printer.Print(line);
            start = p + 1;
        }
        printer.EndDoc();
    });
}

}  // namespace PrintControls

void CRecordingPrinter::Print(const QString& text) {
    if (fail) throw CPrintError("the printer is off line");
    if (y_ + TextHeight(text) > ScaleHeight()) NewPage();
    // The text goes in with the last arg call, so a "%1" inside it is not taken for a placeholder.
    lines << QStringLiteral("page %1 %2 %3 %4%5").arg(page_).arg(x_).arg(y_).arg(bold_ ? QStringLiteral("B ") : QString(), text);
    x_ = 0;
    y_ += TextHeight(text);
}

void CRecordingPrinter::NewPage() {
    ++page_;
    x_ = y_ = 0;
}

void CRecordingPrinter::EndDoc() {
    lines << QStringLiteral("END");
    page_ = 1;
    x_ = y_ = 0;
}
