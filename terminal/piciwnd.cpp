/*
 * Draws a text screen on a fixed grid of character cells and turns keys, wheel and scroll bar into
 * key notifications and scroll requests. ApplyRecord feeds a record to model_, which collects the
 * changed cells as damage; they become update() calls, and paintEvent later reads the model
 * afresh. Scrolling changes only the model's position, so it throws the damage away and repaints
 * everything. The time of each line fills the first kTimeColumns cells, which is why text and
 * caret positions are shifted by that many. caretShown_ remembers the caret last painted, so that
 * it can be erased.
 */
#include "terminal/piciwnd.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

namespace {

QColor colour(int index) {
    pici::Rgb c = pici::ColourOf(index);
    return QColor(c.red, c.green, c.blue);
}

// A ctrlCode of 0 means that Ctrl makes no difference to the key.
struct KeyEntry {
    int key;
    uint8_t code;
    uint8_t ctrlCode;
};

constexpr KeyEntry kKeys[] = {
    {Qt::Key_Backspace, 0x08, 0}, {Qt::Key_Return, 0x0A, 0},   {Qt::Key_Enter, 0x0A, 0},
    {Qt::Key_Escape, 0x1B, 0},    {Qt::Key_Left, 0xCB, 0xF3},  {Qt::Key_Right, 0xCD, 0xF4},
    {Qt::Key_Up, 0xC8, 0},        {Qt::Key_Down, 0xD0, 0},     {Qt::Key_Insert, 0xD2, 0},
    {Qt::Key_Delete, 0xD3, 0},    {Qt::Key_Home, 0xC7, 0},     {Qt::Key_End, 0xCF, 0},
    {Qt::Key_PageUp, 0xC9, 0},    {Qt::Key_PageDown, 0xD1, 0},
};

// The 9-point face the control starts with; it asks for fixed pitch, so a
// system without it falls back to a monospaced face.
QFont initialFont() {
    QFont f(QStringLiteral("Terminal"), 9);
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    return f;
}

}  // namespace

CPiciWnd::CPiciWnd(QWidget* parent, int controlId) : QWidget(parent), controlId_(controlId) {
    setObjectName(QString::number(controlId));
    setFocusPolicy(Qt::StrongFocus);
    // Qt does not clear the widget before paintEvent, which therefore fills the background of the
    // cells it draws.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    SetTerminalFont(initialFont());
}

CPiciWnd::~CPiciWnd() = default;

// Gives 0 for a key outside the table, which sends keyPressEvent on to the typed text. Left is
// 0xCB and Ctrl+Left 0xF3, while Ctrl+Home stays 0xC7.
uint8_t CPiciWnd::KeyCode(int key, Qt::KeyboardModifiers modifiers) {
    for (const KeyEntry& k : kKeys)
        if (k.key == key) return k.ctrlCode && (modifiers & Qt::ControlModifier) ? k.ctrlCode : k.code;
    return 0;
}

void CPiciWnd::SetTerminalFont(const QFont& font) {
    font_ = font;
    QFontMetrics metrics(font_);
    // At least 1, because paintEvent divides by the cell size.
    charWidth_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('A')));
    charHeight_ = std::max(1, metrics.height());
    ascent_ = metrics.ascent();
    // The bar stands right of the last column, so a new cell width moves it. The handler does not
    // read its event, hence the null.
    if (scrollBar_) resizeEvent(nullptr);
    update();
}

QSize CPiciWnd::SizeQuery() const {
    // Room for the bar is counted even before it exists, so its later arrival covers no text.
    int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    return QSize((pici::kTimeColumns + pici::kColumns) * charWidth_ + bar, pici::kRows * charHeight_);
}

void CPiciWnd::SetLog(int fd, const QString& name) { model_.SetLog(fd, name.toStdString()); }

bool CPiciWnd::ApplyRecord(const pici::Record& record) {
    // The result is only returned at the end: what a failing record changed is still shown.
    const bool ok = model_.Apply(record);
    ++recordsApplied_;
    Repaint(model_.TakeDamage());
    SyncScrollBar();
    // The caret follows the cursor and its type.
    QRect caret = CaretRect();
    if (caret != caretShown_) {
        // Both places need painting, the old one to remove the caret and the new one to draw it.
        update(caretShown_);
        update(caret);
    }
    return ok;
}

void CPiciWnd::Repaint(const pici::Damage& damage) {
    if (damage.all) {
        update();
        return;
    }
    for (const pici::CellRect& c : damage.cells)
        update(QRect(c.left * charWidth_, c.top * charHeight_, (c.right - c.left) * charWidth_,
                     (c.bottom - c.top) * charHeight_));
}

void CPiciWnd::SyncScrollBar() {
    if (!model_.scrollBarExists()) return;
    if (!scrollBar_) {
        scrollBar_ = new QScrollBar(Qt::Vertical, this);
        scrollBar_->setObjectName(QStringLiteral("100"));
        scrollBar_->setFocusPolicy(Qt::NoFocus);
        scrollBar_->setPageStep(pici::kRows);
        connect(scrollBar_, &QScrollBar::actionTriggered, this, &CPiciWnd::OnScrollAction);
        // The new bar has no place yet, and a child added to a visible parent stays hidden until
        // show().
        resizeEvent(nullptr);
        scrollBar_->show();
    }
    QSignalBlocker quiet(scrollBar_);
    scrollBar_->setRange(0, model_.scrollMaximum());
    scrollBar_->setValue(model_.scrollPosition());
}

// Qt emits actionTriggered after moving the slider position but before it takes that over as the
// value. A value set during this call would be overwritten, so SyncScrollBar is queued to run
// afterwards.
void CPiciWnd::OnScrollAction(int action) {
    bool changed = false;
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub: changed = model_.Scroll(pici::ScrollRequest::LineUp); break;
    case QAbstractSlider::SliderSingleStepAdd: changed = model_.Scroll(pici::ScrollRequest::LineDown); break;
    case QAbstractSlider::SliderPageStepSub: changed = model_.Scroll(pici::ScrollRequest::PageUp); break;
    case QAbstractSlider::SliderPageStepAdd: changed = model_.Scroll(pici::ScrollRequest::PageDown); break;
    case QAbstractSlider::SliderMove:
        changed = model_.Scroll(pici::ScrollRequest::Thumb, scrollBar_->sliderPosition());
        break;
    default: break;
    }
    if (!changed) return;
    model_.TakeDamage();
    // The slider must show the model's position, not the one it proposed.
    QMetaObject::invokeMethod(this, [this] { SyncScrollBar(); }, Qt::QueuedConnection);
    update();
}

void CPiciWnd::wheelEvent(QWheelEvent* event) {
    // An ordinary wheel notch is 120, so it scrolls three lines; -120 gives -3 and scrolls down.
    const int steps = event->angleDelta().y() / 40;
    for (int i = 0; i < std::abs(steps); ++i)
        model_.Scroll(steps > 0 ? pici::ScrollRequest::LineUp : pici::ScrollRequest::LineDown);
    model_.TakeDamage();
    SyncScrollBar();
    update();
    event->accept();
}

void CPiciWnd::resizeEvent(QResizeEvent*) {
    if (scrollBar_) {
        int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        scrollBar_->setGeometry((pici::kTimeColumns + pici::kColumns) * charWidth_, 0, bar, height());
    }
    update();
}

QRect CPiciWnd::CaretRect() const {
    const int row = model_.CaretWindowRow();
    // A null rectangle stands for no caret: the model gives no row in the window, or the keyboard
    // focus is elsewhere.
    if (row < 0 || !hasFocus()) return QRect();
    const int width = model_.caretType() == 1 ? charWidth_ : 2;
    return QRect((model_.cursorColumn() + pici::kTimeColumns) * charWidth_, row * charHeight_, width, charHeight_);
}

void CPiciWnd::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setFont(font_);
    const QRect area = event->rect();
    const int firstRow = std::max(0, area.top() / charHeight_);
    // Exclusive, unlike lastColumn. With cells 16 high, an area from pixel 16 to 31 gives firstRow
    // 1 and lastRow 47 / 16 = 2, so only row 1 is drawn.
    const int lastRow = std::min(pici::kRows, (area.bottom() + charHeight_) / charHeight_);
    const int firstColumn = std::max(0, area.left() / charWidth_ - pici::kTimeColumns);
    const int lastColumn =
        std::min(pici::kColumns - 1, (area.right() + charWidth_) / charWidth_ - pici::kTimeColumns);
    // Right of the text the control shows its background.
    const int textRight = (pici::kTimeColumns + pici::kColumns) * charWidth_;
    if (area.right() >= textRight) p.fillRect(QRect(textRight, 0, width() - textRight, height()), palette().window());
    for (int r = firstRow; r < lastRow; ++r) {
        const int ring = model_.RingLineOfWindowRow(r);
        const uint8_t attribute = model_.LineAttribute(ring);
        // The high four bits choose the background and the low four the text: 0x1F is colour 15 on
        // colour 1.
        const QColor back = colour(attribute >> 4);
        const QColor text = colour(attribute & 0x0F);
        const int y = r * charHeight_;
        p.fillRect(QRect(0, y, pici::kTimeColumns * charWidth_, charHeight_), back);
        p.setPen(text);
        const std::u16string time = pici::TimeColumn(model_.LineTime(ring));
        for (int c = 0; c < pici::kTimeColumns; ++c)
            p.drawText(c * charWidth_, y + ascent_, QString(QChar(time[static_cast<std::size_t>(c)])));
        // When the area ends well inside the time columns, lastColumn is negative and there is no
        // text to draw.
        if (firstColumn > lastColumn) continue;
        const int x = (firstColumn + pici::kTimeColumns) * charWidth_;
        p.fillRect(QRect(x, y, (lastColumn - firstColumn + 1) * charWidth_, charHeight_), back);
        const std::u16string_view line = model_.LineText(ring);
        // Cell by cell, so that a face with other widths keeps the grid.
        for (int c = firstColumn; c <= lastColumn; ++c) {
            const char16_t ch = line[static_cast<std::size_t>(c)];
            if (ch != u' ') p.drawText((c + pici::kTimeColumns) * charWidth_, y + ascent_, QString(QChar(ch)));
        }
    }
    caretShown_ = CaretRect();
    if (!caretShown_.isNull()) {
        // Exclusive-or with white inverts the freshly drawn cell, so the character under a
        // full-cell caret stays readable.
        p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        p.fillRect(caretShown_, Qt::white);
    }
}

void CPiciWnd::keyPressEvent(QKeyEvent* event) {
    // The table comes first, because Return, Backspace and Escape also carry a text, a control
    // character that the range check below would reject.
    if (uint8_t code = KeyCode(event->key(), event->modifiers())) {
        emit KeyNotify(controlId_, code);
        event->accept();
        return;
    }
    const QString text = event->text();
    if (text.size() == 1 && text[0].unicode() >= 32 && text[0].unicode() <= 126) {
        emit KeyNotify(controlId_, static_cast<uint8_t>(text[0].unicode()));
        event->accept();
        return;
    }
    // What is neither in the table nor a single printable ASCII character is left to Qt's default
    // handling.
    QWidget::keyPressEvent(event);
}

void CPiciWnd::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // CaretRect gives a rectangle only with the focus, which the widget has by now.
    update(CaretRect());
}

void CPiciWnd::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // CaretRect is already null here, so the remembered rectangle tells what to erase.
    update(caretShown_);
}

// Tab is a key of the screen, not a way out of it.
bool CPiciWnd::focusNextPrevChild(bool) { return false; }
