/*
 * Edits a date and time, or a time of day alone, that is kept as text in the target box's Tag
 * property. The constructor copies that Tag into txtTime's own Tag, a working copy which GetTime
 * spreads over the calendar and the time field. Typing and stepping update the working copy, and
 * SendDateTime then writes the target, so the box changes while the picker is still open and
 * cmdCancel_Click has to put InitialTag back. Once shown, the picker also filters the whole
 * application's events to notice presses outside itself.
 */
#include "console/frmcalendar.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "ax/axcal.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

// Seconds in a day, the span by which step wraps a time of day.
constexpr int kDay = 86400;
const QString kStamp = QStringLiteral("yyyy-MM-dd hh:mm:ss");
// The field positions matter: in "02:30 PM" the hour starts at 0, the minutes at 3 and the AM/PM
// mark at 6. txtTime_Click and step rely on these offsets, so a change here must be made there
// too.
const QString kMedium = QStringLiteral("hh:mm AP");

// The time a person typed, in the forms the box shows or a plain
// 24-hour clock; invalid for anything else (25:99 among them).
QTime readTime(const QString& text) {
    const QString t = text.trimmed();
    for (const char* format : {"h:mm AP", "h:mm ap", "h:mm:ss AP", "h:mm:ss ap", "h:mm", "h:mm:ss"}) {
        const QTime time = QLocale::c().toTime(t, QString::fromLatin1(format));
        if (time.isValid()) return time;
    }
    return QTime();
}

QString medium(const QTime& time) { return QLocale::c().toString(time, kMedium); }

// Whole pixels, rounded towards zero: 300 twips at 15 per pixel give 20. A scale of zero or less
// falls back to 15, which avoids a division by zero.
int px(int twips, int perPixel) { return twips / (perPixel > 0 ? perPixel : 15); }

}  // namespace

frmCalendar::frmCalendar(QLineEdit* target, QWidget* parent) : QDialog(parent), TargetBox(target) {
    setObjectName(QStringLiteral("frmCalendar"));
    setWindowTitle(QStringLiteral("Date and Time"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    const int tx = Holdfast::TwipsPerPixelX;
    const int ty = Holdfast::TwipsPerPixelY;
    cmdBefore = new QPushButton(QStringLiteral("<"), this);
    cmdBefore->setObjectName(QStringLiteral("cmdBefore"));
    cmdBefore->setGeometry(px(60, tx), px(60, ty), px(300, tx), px(300, ty));
    lblMonth = new QLabel(this);
    lblMonth->setObjectName(QStringLiteral("lblMonth"));
    lblMonth->setAlignment(Qt::AlignCenter);
    lblMonth->setGeometry(px(420, tx), px(60, ty), px(2160, tx), px(300, ty));
    cmdAfter = new QPushButton(QStringLiteral(">"), this);
    cmdAfter->setObjectName(QStringLiteral("cmdAfter"));
    cmdAfter->setGeometry(px(2640, tx), px(60, ty), px(300, tx), px(300, ty));
    KRCal = new CAxCal(this);
    KRCal->setObjectName(QStringLiteral("KRCal"));
    KRCal->setGeometry(px(60, tx), px(420, ty), px(2880, tx), px(2100, ty));
    cmdNow = new QPushButton(QStringLiteral("now"), this);
    cmdNow->setObjectName(QStringLiteral("cmdNow"));
    txtTime = new QLineEdit(this);
    txtTime->setObjectName(QStringLiteral("txtTime"));
    updTime = new QWidget(this);
    updTime->setObjectName(QStringLiteral("updTime"));
    auto* updLayout = new QVBoxLayout(updTime);
    updLayout->setContentsMargins(0, 0, 0, 0);
    updLayout->setSpacing(0);
    updTimeUp = new QToolButton(updTime);
    updTimeUp->setArrowType(Qt::UpArrow);
    updTimeDown = new QToolButton(updTime);
    updTimeDown->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {updTimeUp, updTimeDown}) {
        b->setFixedSize(px(255, tx), px(150, ty));
        updLayout->addWidget(b);
    }
    const int row = px(2580, ty);
    txtTime->setGeometry(px(60, tx), row, px(1200, tx), px(300, ty));
    updTime->setGeometry(px(1260, tx), row, px(255, tx), px(300, ty));
    cmdNow->setGeometry(px(1620, tx), row, px(600, tx), px(300, ty));
    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdOK->setGeometry(px(60, tx), px(3000, ty), px(1200, tx), px(330, ty));
    cmdCancel->setGeometry(px(1740, tx), px(3000, ty), px(1200, tx), px(330, ty));
    setFixedSize(px(3000, tx), px(3400, ty));
    tmrTimer = new QTimer(this);
    tmrTimer->setInterval(500);

    connect(KRCal, &CAxCal::Click, this, &frmCalendar::KRCal_Click);
    connect(cmdBefore, &QPushButton::clicked, this, &frmCalendar::cmdBefore_Click);
    connect(cmdAfter, &QPushButton::clicked, this, &frmCalendar::cmdAfter_Click);
    connect(tmrTimer, &QTimer::timeout, this, &frmCalendar::tmrTimer_Timer);
    connect(cmdNow, &QPushButton::clicked, this, &frmCalendar::cmdNow_Click);
    // textChanged also fires for setText, so the picker's own updates raise the flag as typing
    // does. updTime_Change depends on that.
    connect(txtTime, &QLineEdit::textChanged, this, [this] { TimeChanged = true; });
    // The step must come first: it rewrites the text and so raises TimeChanged, without which
    // updTime_Change would return before sending anything.
    connect(updTimeUp, &QToolButton::clicked, this, [this] {
        updTime_UpClick();
        updTime_Change();
    });
    connect(updTimeDown, &QToolButton::clicked, this, [this] {
        updTime_DownClick();
        updTime_Change();
    });
    connect(cmdOK, &QPushButton::clicked, this, &frmCalendar::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmCalendar::cmdCancel_Click);
    for (QObject* watched : {static_cast<QObject*>(cmdBefore), static_cast<QObject*>(cmdAfter), static_cast<QObject*>(txtTime)})
        watched->installEventFilter(this);

    // Placed right below the target, one pixel to its left.
    if (TargetBox) move(TargetBox->mapToGlobal(QPoint(-1, TargetBox->height())));
    // Kept unchanged for the picker's life, as it serves both as the value Cancel restores and as
    // the text TimeOfDay judges the mode by. Without a target it is empty, which means time of
    // day, starting at midnight.
    InitialTag = TargetBox ? TargetBox->property("Tag").toString() : QString();
    txtTime->setProperty("Tag", InitialTag);
    PrepareTime();
    GetTime();
}

// Undoes the filter set in showEvent. Qt ignores the removal when the picker was never shown.
frmCalendar::~frmCalendar() { qApp->removeEventFilter(this); }

// DialogOK is cleared before the null check, so a missing target reads as not confirmed. The
// picker is a local and is gone on return; the result stays in the target's Tag.
void frmCalendar::Pick(QLineEdit* target) {
    Holdfast::DialogOK = false;
    if (!target) return;
    frmCalendar picker(target, target->window());
    UiSeam().RunDialog(picker);
}

// A kStamp text has 19 characters while seconds after midnight need at most five, so the length
// tells them apart. It looks at InitialTag and not at the working Tag, so the mode can't switch
// midway.
bool frmCalendar::TimeOfDay() const { return InitialTag.size() < 11; }

// In time mode the calendar's controls vanish and the rest moves up. At 15 twips per pixel the
// field is 20 high, so the buttons go to 20 + 10 = 30, and the height becomes 30 + 22 + 8 = 60.
void frmCalendar::PrepareTime() {
    if (!TimeOfDay()) return;
    const int ty = Holdfast::TwipsPerPixelY;
    for (QWidget* w : {static_cast<QWidget*>(KRCal), static_cast<QWidget*>(lblMonth), static_cast<QWidget*>(cmdBefore),
                       static_cast<QWidget*>(cmdAfter), static_cast<QWidget*>(cmdNow)})
        w->hide();
    txtTime->move(txtTime->x(), px(60, ty));
    updTime->move(updTime->x(), px(60, ty));
    cmdOK->move(cmdOK->x(), txtTime->height() + px(150, ty));
    cmdCancel->move(cmdCancel->x(), cmdOK->y());
    setFixedHeight(cmdCancel->y() + cmdCancel->height() + px(120, ty));
}

// Loads the working Tag into the controls: "52200" shows as "02:30 PM". In date mode KRCal_Click
// also sends the value to the target, and may do so before the text is set because SendDateTime
// then takes the time from the Tag.
void frmCalendar::GetTime() {
    const QString tag = txtTime->property("Tag").toString();
    if (TimeOfDay()) {
        txtTime->setText(medium(QTime(0, 0).addSecs(tag.toInt())));
    } else {
        const QDateTime when = QDateTime::fromString(tag, kStamp);
        KRCal->setYear(short(when.date().year()));
        KRCal->setMonth(short(when.date().month()));
        KRCal->setDay(short(when.date().day()));
        KRCal_Click();
        txtTime->setText(medium(when.time()));
    }
    txtTime->setCursorPosition(0);
    txtTime_Click();
}

void frmCalendar::KRCal_Click() {
    lblMonth->setText(QLocale::c().monthName(KRCal->Month(), QLocale::LongFormat) + u' ' + QString::number(KRCal->Year()));
    SendDateTime();
}

// In time mode the value comes from the visible text, and unreadable text keeps the target's Tag.
// In date mode the day comes from the calendar and the time from the working Tag, so typed text
// counts only after txtTime_LostFocus has stored it. Seconds are dropped either way: 14:30:45 goes
// out as 14:30:00.
void frmCalendar::SendDateTime() {
    if (!TargetBox) return;
    if (TimeOfDay()) {
        const QTime t = readTime(txtTime->text());
        if (t.isValid()) TargetBox->setProperty("Tag", QString::number(t.hour() * 3600 + t.minute() * 60));
    } else {
        const QDate day(KRCal->Year(), KRCal->Month(), KRCal->Day());
        const QDateTime t = QDateTime::fromString(txtTime->property("Tag").toString(), kStamp);
        // A day past the month's end or an unreadable time leaves the
        // target as it was.
        if (!day.isValid() || !t.isValid()) return;
        TargetBox->setProperty("Tag", QDateTime(day, QTime(t.time().hour(), t.time().minute())).toString(kStamp));
    }
    Holdfast::ShowDateTime(TargetBox);
}

// January hands 0 to setMonth, as no year is adjusted here; KRCal_Click then reads month and year
// back from the control for the caption and the target.
void frmCalendar::cmdBefore_Click() {
    KRCal->setMonth(short(KRCal->Month() - 1));
    KRCal_Click();
}

void frmCalendar::cmdAfter_Click() {
    KRCal->setMonth(short(KRCal->Month() + 1));
    KRCal_Click();
}

// Starts the repeat, whose first tick comes one interval later. A short press therefore moves one
// month through the button's own clicked signal alone. PressX is the origin that later drags are
// measured from.
void frmCalendar::MonthButton_MouseDown(QPushButton* button, double x, double y) {
    RepeatButton = button;
    tmrTimer->start();
    PressX = x;
    PressY = y;
}

void frmCalendar::MonthButton_MouseMove(QPushButton* button, double x) {
    // Dragging outwards speeds the repeat up by a millisecond a twip.
    double faster = 0;
    if (button == cmdBefore && x < PressX) faster = PressX - x;
    else if (button == cmdAfter && x > PressX) faster = x - PressX;
    else return;
    // A drag of 200 twips gives 300 ms; from 470 twips on, the floor of 30 ms holds and keeps the
    // interval from reaching zero or below.
    tmrTimer->setInterval(int(std::max(30.0, 500 - faster)));
}

void frmCalendar::MonthButton_MouseUp() {
    tmrTimer->stop();
    // Back to the resting pace, or the next press would start at the speed of the last drag.
    tmrTimer->setInterval(500);
}

void frmCalendar::tmrTimer_Timer() {
    if (RepeatButton == cmdBefore) cmdBefore_Click();
    else if (RepeatButton == cmdAfter) cmdAfter_Click();
}

void frmCalendar::cmdNow_Click() {
    // A full stamp can be read by GetTime in date mode only; in time mode PrepareTime has hidden
    // this button.
    txtTime->setProperty("Tag", QDateTime::currentDateTime().toString(kStamp));
    GetTime();
}

// Snaps the cursor or selection to the two-character field it is in: position 4 selects the
// minutes at 3. The selection start is what step later reads to choose its unit.
void frmCalendar::txtTime_Click() {
    int p = txtTime->cursorPosition();
    if (txtTime->hasSelectedText()) p = txtTime->selectionStart();
    if (p <= 2) p = 0;
    else if (p <= 5) p = 3;
    else if (p <= 8) p = 6;
    txtTime->setSelection(p, 2);
}

void frmCalendar::txtTime_GotFocus() { TimeChanged = false; }

// Takes over the typed time, then rewrites the text from the Tag, so unreadable input is replaced
// by the last good time. It returns at once if nothing changed since the focus came in. The arrow
// buttons and OK call it too.
void frmCalendar::txtTime_LostFocus() {
    if (!TimeChanged) return;
    const int p = txtTime->hasSelectedText() ? txtTime->selectionStart() : txtTime->cursorPosition();
    const QTime typed = readTime(txtTime->text());
    QString tag = txtTime->property("Tag").toString();
    if (TimeOfDay()) {
        if (typed.isValid()) tag = QString::number(typed.hour() * 3600 + typed.minute() * 60);
        const int seconds = tag.toInt();
        // Cuts the value to whole minutes: 52245 becomes 50400 + 1800 = 52200.
        tag = QString::number(seconds / 3600 * 3600 + seconds % 3600 / 60 * 60);
        txtTime->setProperty("Tag", tag);
        txtTime->setText(medium(QTime(0, 0).addSecs(tag.toInt())));
    } else {
        QDateTime when = QDateTime::fromString(tag, kStamp);
        if (typed.isValid() && when.isValid()) when.setTime(typed);
        txtTime->setProperty("Tag", when.toString(kStamp));
        txtTime->setText(medium(when.time()));
    }
    // setText has moved the cursor to the end, so the old position is put back before the field is
    // selected again.
    txtTime->setCursorPosition(p);
    txtTime_Click();
    SendDateTime();
}

void frmCalendar::step(int direction) {
    const int p = txtTime->hasSelectedText() ? txtTime->selectionStart() : txtTime->cursorPosition();
    // The selected field sets the step: an hour, a minute, or the 43200 seconds of half a day,
    // which swap AM and PM. At other positions nothing moves.
    const int seconds = p == 0 ? 3600 : p == 3 ? 60 : p == 6 ? 43200 : 0;
    if (seconds == 0) return;
    const QString tag = txtTime->property("Tag").toString();
    if (TimeOfDay()) {
        int value = tag.toInt() + direction * seconds;
        // 01:00 less half a day is -39600 and wraps to 46800, or 13:00. 23:00 plus an hour is
        // exactly 86400 and stays; addSecs shows it as 12:00 AM, and txtTime_LostFocus then reads
        // that text back and stores 0.
        if (value > kDay) value -= kDay;
        if (value < 0) value += kDay;
        txtTime->setProperty("Tag", QString::number(value));
        txtTime->setText(medium(QTime(0, 0).addSecs(value)));
    } else {
        // Passing midnight shifts the date in the working Tag, but SendDateTime uses the
        // calendar's day, so the target's day stays.
        const QDateTime when = QDateTime::fromString(tag, kStamp).addSecs(qint64(direction) * seconds);
        txtTime->setProperty("Tag", when.toString(kStamp));
        txtTime->setText(medium(when.time()));
    }
    txtTime->setCursorPosition(p);
    txtTime_Click();
}

void frmCalendar::updTime_UpClick() { step(1); }

void frmCalendar::updTime_DownClick() { step(-1); }

void frmCalendar::updTime_Change() { txtTime_LostFocus(); }

void frmCalendar::cmdOk_Click() {
    // Stores a typed time even if the focus is still in the field. The send after it is needed
    // because this call returns early when nothing was typed.
    txtTime_LostFocus();
    SendDateTime();
    Holdfast::DialogOK = true;
    accept();
}

void frmCalendar::cmdCancel_Click() {
    if (TargetBox) {
        TargetBox->setProperty("Tag", InitialTag);
        Holdfast::ShowDateTime(TargetBox);
    }
    Holdfast::DialogOK = false;
    reject();
}

// The picker's size is turned into twips to match x and y; points on the right and lower edges
// still count as inside.
void frmCalendar::Form_MouseDown(double x, double y) {
    const double w = width() * double(Holdfast::TwipsPerPixelX);
    const double h = height() * double(Holdfast::TwipsPerPixelY);
    if (x < 0 || x > w || y < 0 || y > h) cmdCancel_Click();
}

void frmCalendar::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Presses anywhere else in the program come here first.
    qApp->installEventFilter(this);
    // The focus event leads to txtTime_GotFocus, which clears the TimeChanged raised by the
    // constructor's own setText.
    txtTime->setFocus();
}

bool frmCalendar::eventFilter(QObject* watched, QEvent* event) {
    const int tx = Holdfast::TwipsPerPixelX;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button && (button == cmdBefore || button == cmdAfter)) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (event->type() == QEvent::MouseButtonPress)
            MonthButton_MouseDown(button, mouse->position().x() * tx, mouse->position().y() * Holdfast::TwipsPerPixelY);
        else if (event->type() == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton))
            MonthButton_MouseMove(button, mouse->position().x() * tx);
        else if (event->type() == QEvent::MouseButtonRelease)
            MonthButton_MouseUp();
        return false;
    }
    // The filter runs before the field handles the release, so the selection is put off to the
    // next event loop pass; made now, the field's own handling could undo it.
    if (watched == txtTime) {
        if (event->type() == QEvent::FocusIn) txtTime_GotFocus();
        else if (event->type() == QEvent::FocusOut) txtTime_LostFocus();
        else if (event->type() == QEvent::MouseButtonRelease) QTimer::singleShot(0, this, &frmCalendar::txtTime_Click);
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress && isVisible()) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // Counts presses that arrive at another top-level widget; child widgets pass through. The
        // press is swallowed, so it does not also act on the window behind.
        if (widget && widget->window() != this && widget->isWindow()) {
            const QPointF at = mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition());
            Form_MouseDown(at.x() * tx, at.y() * Holdfast::TwipsPerPixelY);
            return true;
        }
    }
    return false;
}
