// PrintControls: prints what a console window shows (a list control's
// rows, a list view's rows, a text box's lines) as a plain-text table in
// a fixed-pitch font on the printer in use. One print run at a time, on
// the window thread.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

class CAxLvw;
class QPlainTextEdit;
class QPrinter;
class QTreeWidget;

// The printer object the module prints on. Positions and measures are in
// twips. Print writes a text at the current position and moves to the
// start of the next line; a text that passes the bottom of the page goes
// on a new page. Failures throw CPrintError.
class CPrinter {
public:
    virtual ~CPrinter() = default;
    virtual QString DeviceName() const = 0;
    virtual void SetFont(const QFont& font) = 0;
    virtual QFont Font() const = 0;
    virtual void SetBold(bool bold) = 0;
    virtual void SetOrientation(int16_t orientation) = 0;
    virtual double CurrentX() const = 0;
    virtual double CurrentY() const = 0;
    virtual void SetCurrentX(double x) = 0;
    virtual void SetCurrentY(double y) = 0;
    virtual double ScaleWidth() const = 0;
    virtual double ScaleHeight() const = 0;
    virtual double TextWidth(const QString& text) const = 0;
    virtual double TextHeight(const QString& text) const = 0;
    virtual void Print(const QString& text) = 0;
    virtual void NewPage() = 0;
    virtual void EndDoc() = 0;
};

struct CPrintError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The system's printer through Qt: the default printer, or a PDF file
// once one is named. Copies and the page set-up stay with the QPrinter.
class CQtPrinter : public CPrinter {
public:
    CQtPrinter();
    ~CQtPrinter() override;
    QPrinter& Device() { return *printer_; }
    // Later runs go to that PDF file ("" back to the default printer).
    void SetPdfFile(const QString& file);
    QString DeviceName() const override;
    void SetFont(const QFont& font) override;
    QFont Font() const override { return font_; }
    void SetBold(bool bold) override;
    void SetOrientation(int16_t orientation) override;
    double CurrentX() const override { return x_; }
    double CurrentY() const override { return y_; }
    void SetCurrentX(double x) override { x_ = x; }
    void SetCurrentY(double y) override { y_ = y; }
    double ScaleWidth() const override;
    double ScaleHeight() const override;
    double TextWidth(const QString& text) const override;
    double TextHeight(const QString& text) const override;
    void Print(const QString& text) override;
    void NewPage() override;
    void EndDoc() override;

private:
    struct Painting;
    void Begin();
    double PerTwip() const;
    std::unique_ptr<QPrinter> printer_;
    std::unique_ptr<Painting> painting_;
    QFont font_;
    double x_ = 0;
    double y_ = 0;
};

// A printer that keeps what it was given: one line per printed text
// ("page N x y [B] text"), "END" for the end of a document. A character
// is 108 twips wide and a line 216 high, the page 15120 by 11520 twips
// (landscape; portrait swaps them).
class CRecordingPrinter : public CPrinter {
public:
    QStringList lines;
    QString name = QStringLiteral("Recorder");
    // Set: the next Print fails as a printer would.
    bool fail = false;
    QString DeviceName() const override { return name; }
    void SetFont(const QFont& font) override { font_ = font; }
    QFont Font() const override { return font_; }
    void SetBold(bool bold) override { bold_ = bold; }
    void SetOrientation(int16_t orientation) override { landscape_ = orientation == 2; }
    double CurrentX() const override { return x_; }
    double CurrentY() const override { return y_; }
    void SetCurrentX(double x) override { x_ = x; }
    void SetCurrentY(double y) override { y_ = y; }
    double ScaleWidth() const override { return landscape_ ? 15120 : 11520; }
    double ScaleHeight() const override { return landscape_ ? 11520 : 15120; }
    double TextWidth(const QString& text) const override { return 108.0 * text.size(); }
    double TextHeight(const QString&) const override { return 216; }
    void Print(const QString& text) override;
    void NewPage() override;
    void EndDoc() override;

private:
    QFont font_;
    bool bold_ = false;
    bool landscape_ = true;
    double x_ = 0;
    double y_ = 0;
    int page_ = 1;
};

namespace PrintControls {

// The printer in use: the system's unless a test or the driver set
// another (the caller keeps ownership; nullptr goes back).
CPrinter& Printer();
CQtPrinter& SystemPrinter();
void SetPrinter(CPrinter* printer);

inline constexpr int kMaxColumns = 40;

// The module's state of the run in progress.
struct Table {
    std::array<int16_t, kMaxColumns + 1> ColumnWidths{};
    std::array<QString, kMaxColumns + 1> ColumnTitles;
    int16_t ColumnCount = 0;
    std::vector<std::vector<QString>> TableRows;
    int16_t RowCount = 0;
    std::array<QString, kMaxColumns + 1> Fields;
};
Table& State();

void PrepPrinter(int16_t orientation);
// Each prints the whole list; a failure ends the run with "Unable to
// print to " and the device name.
void PrintAxList(const CAxLvw& list);
void PrintListView(const QTreeWidget& view);
void PrintTextBox(const QPlainTextEdit& box);
// A list given as its header line and item lines (tab-separated, each
// ending in CR LF), as a list control hands them out.
void PrintLines(const QString& header, const QStringList& items);

void AddRow(const QString& line);
int16_t SplitFields(std::array<QString, kMaxColumns + 1>& fields, const QString& line, QChar separator);
void PrintTable();
QString HeaderLine();
double PrintPageHeader(const QString& title, int16_t page);
void PrintWrapped(double x, double y, double maxWidth, const QString& text);

}  // namespace PrintControls
