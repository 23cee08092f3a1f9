// frmStatus: the tape library pane. The window prints the library's tape
// actions itself, a coloured state mark per row, into a picture that
// scrolls under a column header and above a legend.
#include <QFontMetrics>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

#include "ax/axlvw.h"
#include "console/frmhelper.h"
#include "console/frmstatus.h"
#include "console/holdfast.h"

namespace {

const QColor kDarkBlue(0, 0, 128);
const QColor kDarkRed(128, 0, 0);
// The symbol font's hand and frowning face.
const QString kRunningMark = QString(QChar(0x261B));
const QString kOtherMark = QString(QChar(0x2639));

QFont textFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(8.25);
    return font;
}

QFont markFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(12);
    return font;
}

// The print position of a picture, as the designed pictures keep one.
class PrintPen {
public:
    PrintPen(StatusPicture* pic, std::vector<TapeLine>* lines) : pic_(pic), lines_(lines), font_(textFont()) {}
    void Clear() {
        pic_->Image().fill(Qt::white);
        x_ = y_ = 0;
        lineHeight_ = 0;
        if (lines_) lines_->clear();
        current_ = {};
    }
    void SetFont(const QFont& font) { font_ = font; }
    void SetBold(bool bold) { font_.setBold(bold); }
    void SetColour(QColor colour) { colour_ = colour; }
    // Draws first, then records the same piece in current_. A state mark is kept apart from the
    // text, so it does not count towards the padding in PrintAt; one bold piece makes the whole
    // recorded line bold.
    void Print(const QString& text) {
        const QFontMetrics metrics(font_);
        draw(text, metrics);
        if (text == kRunningMark || text == kOtherMark) current_.mark = text;
        else current_.text += text;
        if (font_.bold()) current_.bold = true;
    }
    // Columns count from 1 in average character widths of the present font: at 7 pixels a
    // character, column 24 starts at x = 161. The recorded text is padded with blanks to the same
    // column, here to 23 characters.
    void PrintAt(int column, const QString& text) {
        const QFontMetrics metrics(font_);
        const int target = (column - 1) * metrics.averageCharWidth();
        // A field that ran past this column ends the line, so the next field starts below it
        // instead of printing over it; one row can therefore become several recorded lines.
        if (x_ > target) EndLine();
        x_ = target;
        while (current_.text.size() < column - 1) current_.text += u' ';
        Print(text);
    }
    void EndLine() {
        const QFontMetrics metrics(font_);
        // The tallest text drawn on the line sets the step, so a row with a 12 point mark takes
        // more room than plain text. An empty line takes the height of the present font.
        y_ += std::max(lineHeight_, metrics.height());
        x_ = 0;
        lineHeight_ = 0;
        if (lines_) lines_->push_back(current_);
        current_ = {};
    }
    int Y() const { return y_; }
    void SetY(int y) { y_ = y; }

private:
    void draw(const QString& text, const QFontMetrics& metrics) {
        QImage& image = pic_->Image();
        // The picture grows before the painter opens on its image. The 40 spare pixels leave room,
        // so that not each new line causes a resize.
        if (y_ + metrics.height() > image.height()) {
            pic_->resize(pic_->width(), y_ + metrics.height() + 40);
            pic_->Fit();
        }
        QPainter painter(&image);
        painter.setFont(font_);
        painter.setPen(colour_);
        painter.drawText(x_, y_ + metrics.ascent(), text);
        x_ += metrics.horizontalAdvance(text);
        lineHeight_ = std::max(lineHeight_, metrics.height());
        pic_->update();
    }
    StatusPicture* pic_;
    std::vector<TapeLine>* lines_;
    QFont font_;
    QColor colour_ = Qt::black;
    TapeLine current_;
    int x_ = 0;
    int y_ = 0;
    int lineHeight_ = 0;
};

// Sets the colour for the whole row, as later fields do not change it: dark blue for running,
// black for waiting, dark red for the rest. Waiting prints no mark.
void printStateMark(PrintPen& pen, const QString& state) {
    if (state != QStringLiteral("waiting")) {
        pen.SetFont(markFont());
        const bool running = state == QStringLiteral("running");
        pen.SetColour(running ? kDarkBlue : kDarkRed);
        pen.Print(running ? kRunningMark : kOtherMark);
        pen.SetFont(textFont());
    } else {
        pen.SetColour(Qt::black);
    }
}

// Bold goes on before PrintAt, so the column is measured in the bold font too, and off again so
// that it does not reach the next field.
void printField(PrintPen& pen, int column, bool bold, const QString& text) {
    pen.SetBold(bold);
    pen.PrintAt(column, text);
    pen.SetBold(false);
}

StatusPicture* picture(QWidget* parent, const char* name) {
    auto* pic = new StatusPicture(parent);
    pic->setObjectName(QString::fromLatin1(name));
    pic->BackColor = Qt::white;
    pic->KeepLarger = true;
    pic->Image().fill(Qt::white);
    pic->hide();
    return pic;
}

}  // namespace

void frmStatus::buildTapePane() {
    lblStatus = new QLabel(QStringLiteral("Tape Library Status: "), this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblHey = new QLabel(QStringLiteral("The tape library needs to be managed.  Run the Tape Library Manager."), this);
    lblHey->setObjectName(QStringLiteral("lblHey"));
    lblHey->setCursor(Qt::PointingHandCursor);
    lblHey->installEventFilter(this);
    for (QLabel* label : {lblStatus, lblHey}) {
        label->setFont(textFont());
        label->adjustSize();
        label->resize(label->width() + 200, label->height());
        label->hide();
    }
    picHeader = picture(this, "picHeader");
    picLegend = picture(this, "picLegend");
    const int line = QFontMetrics(markFont()).height() + 2;
    picHeader->resize(100, line);
    picLegend->resize(100, line);
    picPanel = new QWidget(this);
    picPanel->setObjectName(QStringLiteral("picPanel"));
    picPanel->setAutoFillBackground(true);
    picPanel->setPalette(QPalette(Qt::white));
    picPanel->hide();
    // picDetail is a child of picPanel, which clips it; scrolling moves the tall picture up behind
    // the panel.
    picDetail = picture(picPanel, "picDetail");
    vsDetail = new QScrollBar(Qt::Vertical, this);
    vsDetail->setObjectName(QStringLiteral("vsDetail"));
    vsDetail->resize(vsDetail->sizeHint().width(), 100);
    vsDetail->hide();
    connect(vsDetail, &QScrollBar::valueChanged, this, [this](int value) {
        picDetail->move(picDetail->x(), -value);
        picDetail->setFocus();
    });
}

// Fields as PaintTapeRows uses them: 0 is the tape ID, 2 the action, 3 the state, 4 the objects, 1
// the text at column 6, and 6 and 7 optional detail lines. A tapeRows_ function, when set, takes
// the place of the list.
std::vector<std::array<QString, 8>> frmStatus::tapeRows() const {
    if (tapeRows_) return tapeRows_();
    std::vector<std::array<QString, 8>> rows;
    const int n = KRStatus->ItemCount();
    for (int i = 0; i < n; ++i) {
        std::array<QString, 8> row;
        for (int k = 0; k < 8; ++k) row[size_t(k)] = KRStatus->ItemField(i, k);
        rows.push_back(row);
    }
    return rows;
}

void frmStatus::ShowTapePane() {
    KRStatus->hide();
    picStatus->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{lblStatus, picDetail, vsDetail, picHeader, picPanel, picLegend}) w->show();
    // The header and the legend are printed once, as wide as a screen.
    for (StatusPicture* pic : {picHeader, picLegend}) {
        pic->Image() = QImage(2000, pic->height(), QImage::Format_RGB32);
        pic->Image().fill(Qt::white);
    }
    PrintPen header(picHeader, nullptr);
    header.Clear();
    header.PrintAt(24, QStringLiteral("Tape ID"));
    header.PrintAt(35, QStringLiteral("Action"));
    header.PrintAt(70, QStringLiteral("Object(s)"));
    header.EndLine();
    PrintPen legend(picLegend, nullptr);
    legend.Clear();
    printStateMark(legend, QStringLiteral("running"));
    legend.Print(QStringLiteral(" = running    "));
    printStateMark(legend, QStringLiteral("paused"));
    legend.Print(QStringLiteral(" = paused"));
    legend.EndLine();
    LayoutTapePane();
}

void frmStatus::LayoutTapePane() {
    if (isMinimized() || (SubWindow() && SubWindow()->isMinimized())) return;
    const int w = width() - 8;
    lblStatus->move(4, 4);
    lblHey->move(lblStatus->x(), lblStatus->y() + lblStatus->height() + 2);
    // Room for lblHey is kept even while it is hidden, so the rows do not jump when it appears.
    const int top = lblHey->y() + lblHey->height() + picHeader->height() + 8;
    const int h = height() - top - 2;
    // With a height of 400, top at 70 and a legend of 22, h is 328 and the panel 302 high. It ends
    // at 372 and the legend runs from 374 to 396. The lower bound of 1 keeps a tiny window from
    // giving a zero or negative size.
    picPanel->setGeometry(4, top, std::max(w - vsDetail->width(), 1), std::max(h - picLegend->height() - 4, 1));
    vsDetail->setGeometry(picPanel->x() + picPanel->width(), picPanel->y(), vsDetail->width(), picPanel->height());
    picDetail->resize(picPanel->width(), std::max(picDetail->height(), picPanel->height()));
    picHeader->setGeometry(picPanel->x(), picPanel->y() - picHeader->height(), picPanel->width(), picHeader->height());
    picLegend->setGeometry(picPanel->x(), picPanel->y() + picPanel->height() + 2, picPanel->width(), picLegend->height());
    // The header and legend keep what was printed into them.
    RefreshTapePane();
}

void frmStatus::RefreshTapePane() {
    PaintTapeRows(picDetail);
    // PaintTapeRows must run first, as it sets lastPrintY_. Rows ending at 500 in a panel of 302
    // give a scroll range of 198; rows that fit give 0. When the range shrinks below the present
    // value, the scroll bar lowers the value and its signal moves picDetail back.
    const int m = std::max(lastPrintY_ - picPanel->height(), 0);
    vsDetail->setMaximum(m);
    vsDetail->setSingleStep(16);
    vsDetail->setPageStep(std::max(picPanel->height() - 16, 1));
}

void frmStatus::PaintTapeRows(StatusPicture* pic) {
    pic->Fit();
    PrintPen pen(pic, &tapeLines_);
    pen.Clear();
    auto grow = [&] {
        if (pic->height() < pen.Y() + 34) {
            pic->resize(pic->width(), pen.Y() + 34);
            pic->Fit();
        }
    };
    for (const auto& row : tapeRows()) {
        const QString& state = row[3];
        const bool bold = state == QStringLiteral("running");
        printStateMark(pen, state);
        printField(pen, 6, bold, row[1]);
        printField(pen, 24, bold, row[0]);
        printField(pen, 35, bold, row[2]);
        printField(pen, 70, bold, row[4]);
        // Each detail that is not empty gets its own line under the action column, not bold but
        // still in the colour of the row.
        for (const QString& detail : {row[6], row[7]}) {
            if (detail.isEmpty()) continue;
            pen.EndLine();
            printField(pen, 35, false, QStringLiteral("- ") + detail);
        }
        pen.EndLine();
        pen.SetY(pen.Y() + 1);
        grow();
    }
    pen.SetColour(Qt::black);
    // A row moves the pen down by at least one line, so 0 means there were none.
    if (pen.Y() == 0) {
        printField(pen, 35, false, QStringLiteral("- no items in this view -"));
        pen.EndLine();
    }
    grow();
    lastPrintY_ = pen.Y();
}

void frmStatus::SetTapeStatus(const QString& text) {
    tmrTimeout->stop();
    lblStatus->setText(QStringLiteral("Tape Library Status:  ") + text);
    lblStatus->adjustSize();
    // An opening parenthesis in the text is the signal to show the reminder: "Ready (2)" shows it,
    // "Ready" hides it.
    lblHey->setVisible(text.contains(u'('));
    RefreshTapePane();
}

void frmStatus::lblHey_Click() { frmHelper::Get().Tool(QStringLiteral("twizard")); }
