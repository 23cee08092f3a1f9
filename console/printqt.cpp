// The system's printer through Qt. A document begins with its first
// printed line and is sent by EndDoc; measures are converted between the
// device's pixels and twips.
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>

#include "console/printcontrols.h"

// Exists only while a document is open: the other methods take a set painting_ to mean that one is
// in progress.
struct CQtPrinter::Painting {
    QPainter painter;
};

CQtPrinter::CQtPrinter() : printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {}

CQtPrinter::~CQtPrinter() {
    if (painting_) painting_->painter.end();
}

void CQtPrinter::SetPdfFile(const QString& file) {
    printer_->setOutputFormat(file.isEmpty() ? QPrinter::NativeFormat : QPrinter::PdfFormat);
    printer_->setOutputFileName(file);
}

QString CQtPrinter::DeviceName() const {
    if (printer_->outputFormat() == QPrinter::PdfFormat) return printer_->outputFileName();
    return printer_->printerName();
}

// 1440 twips make an inch. At 600 dots per inch a twip is about 0.4167 pixels, so 4800 pixels come
// to 11520 twips.
double CQtPrinter::PerTwip() const { return printer_->resolution() / 1440.0; }

void CQtPrinter::SetFont(const QFont& font) {
    // Bold is switched by SetBold alone, so the new font takes over the flag of the old one.
    const bool bold = font_.bold();
    font_ = font;
    font_.setBold(bold);
    if (painting_) painting_->painter.setFont(QFont(font_, printer_.get()));
}

void CQtPrinter::SetBold(bool bold) {
    font_.setBold(bold);
    if (painting_) painting_->painter.setFont(QFont(font_, printer_.get()));
}

void CQtPrinter::SetOrientation(int16_t orientation) {
    // The orientation of an open document stays as it is; a change takes effect only between
    // documents.
    if (!painting_) printer_->setPageOrientation(orientation == 2 ? QPageLayout::Landscape : QPageLayout::Portrait);
}

double CQtPrinter::ScaleWidth() const {
    return printer_->pageLayout().paintRectPixels(printer_->resolution()).width() / PerTwip();
}

double CQtPrinter::ScaleHeight() const {
    return printer_->pageLayout().paintRectPixels(printer_->resolution()).height() / PerTwip();
}

double CQtPrinter::TextWidth(const QString& text) const {
    return QFontMetricsF(QFont(font_, printer_.get())).horizontalAdvance(text) / PerTwip();
}

double CQtPrinter::TextHeight(const QString&) const {
    return QFontMetricsF(QFont(font_, printer_.get())).height() / PerTwip();
}

void CQtPrinter::Begin() {
    if (painting_) return;
    // A PDF file needs no printer, so only the native format is refused here.
    if (printer_->outputFormat() == QPrinter::NativeFormat && QPrinterInfo::availablePrinters().isEmpty())
        throw CPrintError("no printer");
    painting_ = std::make_unique<Painting>();
    if (!painting_->painter.begin(printer_.get())) {
        // Back to "no document", so that a later run can try again.
        painting_.reset();
        throw CPrintError("the printer did not start the document");
    }
    painting_->painter.setFont(QFont(font_, printer_.get()));
    // Drops any position set before the document began, so its first line starts at the top left.
    x_ = y_ = 0;
}

void CQtPrinter::Print(const QString& text) {
    Begin();
    const double height = TextHeight(text);
    if (y_ + height > ScaleHeight()) NewPage();
    QPainter& painter = painting_->painter;
    painter.setFont(QFont(font_, printer_.get()));
    const QFontMetricsF metrics(painter.font());
    // y_ is the top of the line while drawText wants the baseline, so the ascent is added.
    painter.drawText(QPointF(x_ * PerTwip(), y_ * PerTwip() + metrics.ascent()), text);
    x_ = 0;
    y_ += height;
}

void CQtPrinter::NewPage() {
    Begin();
    if (!printer_->newPage()) throw CPrintError("the printer refused a new page");
    x_ = y_ = 0;
}

void CQtPrinter::EndDoc() {
    if (!painting_) {
        // An empty document still reaches the printer.
        Begin();
    }
    const bool ok = painting_->painter.end();
    // Cleared before the throw, so that a refused document does not count as still open in the
    // next run.
    painting_.reset();
    x_ = y_ = 0;
    if (!ok) throw CPrintError("the printer did not take the document");
}
