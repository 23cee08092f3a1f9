// frmStatus: a job's progress reports turned into its read-outs, the
// transfer-rate graph and the watchdog that notices silence, the job's end
// and a job the server does not know.
#include <QApplication>
#include <QDateTime>
#include <QGroupBox>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ax/axlvw.h"
#include "console/frmstatus.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace {

// An inclusive box of pixels, clipped to the image.
void fillBox(QImage& image, int x1, int y1, int x2, int y2, QColor colour) {
    // The corners may come in either order. A box wholly outside the image becomes empty and the
    // loop does not run, so drawBar can pass an x below 0 or a y one past the last row.
    const QRect box = QRect(QPoint(std::min(x1, x2), std::min(y1, y2)), QPoint(std::max(x1, x2), std::max(y1, y2)))
                          .intersected(image.rect());
    const QRgb value = colour.rgb();
    for (int y = box.top(); y <= box.bottom(); ++y) {
        // Treating a row as QRgb values relies on Fit creating the image as Format_RGB32, with 32
        // bits per pixel.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::fill(row + box.left(), row + box.right() + 1, value);
    }
}

const QColor kGreen(0, 255, 0);

QString grouped(int64_t value) { return QLocale().toString(qlonglong(value)); }

// The "#,0," format: thousands, rounded, grouped.
QString thousands(int64_t value) { return grouped(int64_t(std::llround(double(value) / 1000.0))); }

// Frees a server object that has no parent, after taking its name; one with a parent stays with
// it.
QString sourceName(QObject* job) {
    QObject* server = job ? job->property("Source").value<QObject*>() : nullptr;
    if (!server) return {};
    const QString name = server->property("Name").toString();
    if (!server->parent()) delete server;
    return name;
}

void information(QWidget* parent, const QString& text) {
    UiSeam().MessageBox(parent, text, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
}

}  // namespace

// Clears three columns and fills two, leaving a gap between bars. RatePeak must not be 0, which
// both callers check. A sample of 500 against a peak of 2000 at height 48 gives 12 green rows, 36
// to 47.
void frmStatus::drawBar(int x, int height, int64_t sample) {
    QImage& image = picRate->Image();
    fillBox(image, x, 0, x + 2, height, picRate->BackColor);
    const double scaled = double(sample) * height / double(RatePeak);
    auto bar = int16_t(std::clamp<int64_t>(Holdfast::RoundEven(scaled), INT16_MIN, INT16_MAX));
    // A zero rate still leaves a one pixel mark, so time without transfer shows on the graph.
    if (bar == 0) bar = 1;
    fillBox(image, x, height, x + 1, height - bar, kGreen);
}

void frmStatus::AddRate(double rate) {
    RateCurrent = Holdfast::RoundEven(rate);
    // The samples form a ring of 600, with RateNext the slot to write next. The sample must be
    // stored before any redraw, because RedrawRates reads the newest one from the ring.
    RateSamples[size_t(RateNext)] = RateCurrent;
    RateNext = int16_t((RateNext + 1) % 600);
    // A new peak changes the scale of every bar, so the whole graph is redrawn; otherwise one new
    // bar is enough.
    if (RateCurrent > RatePeak) {
        RatePeak = RateCurrent;
        RedrawRates();
    } else {
        AddOneRate();
    }
    // The peak sets the unit for both figures: current 2600 and peak 12000 show as 3 KB/s and 12
    // KB/s.
    if (RatePeak >= 10000)
        picRate->setToolTip(QStringLiteral("current: ") + thousands(RateCurrent) + QStringLiteral(" KB/s; peak: ") +
                            thousands(RatePeak) + QStringLiteral(" KB/s"));
    else
        picRate->setToolTip(QStringLiteral("current: ") + grouped(RateCurrent) + QStringLiteral(" B/s; peak: ") +
                            grouped(RatePeak) + QStringLiteral(" B/s"));
}

void frmStatus::AddOneRate() {
    if (RatePeak == 0) return;
    // A hidden picture receives no resize event, so its image is matched to the widget before
    // drawing.
    picRate->Fit();
    QImage& image = picRate->Image();
    // The picture copied onto itself, 3 pixels to the left.
    if (image.width() > 3)
        for (int y = 0; y < image.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            // memmove, because source and target overlap within the row. The width test above
            // keeps the count from going below zero.
            std::memmove(row, row + 3, size_t(image.width() - 3) * sizeof(QRgb));
        }
    drawBar(image.width() - 3, image.height(), RateCurrent);
    picRate->update();
}

void frmStatus::RedrawRates() {
    if (RatePeak == 0) return;
    picRate->Fit();
    // RateNext - 1 is the newest sample; when RateNext is 0, that is slot 599.
    int i = RateNext - 1;
    if (i < 0) i += 600;
    const int height = picRate->Image().height();
    // Walks from the newest bar at the right edge back in time. Going down to -2 fills a partly
    // visible bar: at width 200 the last x is -1, covering columns 0 and 1.
    for (int x = picRate->Image().width() - 3; x >= -2; x -= 3) {
        drawBar(x, height, RateSamples[size_t(i)]);
        if (--i < 0) i += 600;
    }
    picRate->update();
}

// 90061 seconds leave 3661 after one whole day and give "1d 01:01:01"; below a day only the clock
// shows.
QString frmStatus::FormatTime(double seconds) {
    // Any double shows: below zero as zero, beyond 32 bits as the largest.
    const double whole = std::isfinite(seconds) ? std::clamp(seconds, 0.0, double(INT32_MAX)) : 0.0;
    const int64_t s = Holdfast::RoundEven(whole);
    const QString clock = QTime(0, 0).addSecs(int(s % 86400)).toString(QStringLiteral("HH:mm:ss"));
    const auto days = int32_t(std::trunc(whole / 86400.0));
    return days > 0 ? QString::number(days) + QStringLiteral("d ") + clock : clock;
}

// Keeps the last three objects, oldest first; unused slots give empty lines at the top.
QString frmStatus::AddObject(double when, const QString& name) {
    RecentObjects[0] = RecentObjects[1];
    RecentObjects[1] = RecentObjects[2];
    const double day = std::isfinite(when) ? when - std::floor(when) : 0.0;
    // The fraction of when is the time of day: 0.75 is 64800 seconds, or 18:00. The upper limit of
    // 86399 keeps a value just before midnight from rounding up to 86400, past the end of the day.
    const QTime time = QTime(0, 0).addSecs(int(std::clamp<int64_t>(Holdfast::RoundEven(day * 86400.0), 0, 86399)));
    RecentObjects[2] = QLocale().toString(time, QLocale::LongFormat) + QStringLiteral("   ") + name;
    return RecentObjects[0] + QStringLiteral("\r\n") + RecentObjects[1] + QStringLiteral("\r\n") + RecentObjects[2];
}

void frmStatus::KRStatus_Changed(double when, int32_t code, double number, const QString& text) {
    if (usage_ == 21) {
        SetTapeStatus(text);
        return;
    }
    // Each job report restarts the timer, so it fires only after 5000 ms of silence. The interval
    // itself also records that the job has been heard from.
    tmrTimeout->setInterval(5000);
    tmrTimeout->start();
    // With a zero time, code is a set of flags announcing which counters will come; otherwise it
    // is a single code naming the counter being reported.
    if (when == 0) {
        SetVisibles(code);
        return;
    }
    switch (code) {
        case 1:
        case 32: {
            const double v = std::isfinite(number) ? std::clamp(number, 0.0, 100.0) : 0.0;
            prgPercent->setValue(int(Holdfast::RoundEven(v)));
            // The bar takes whole numbers only, so the property and the tooltip keep the fraction:
            // for 42.3 the bar stands at 42.
            prgPercent->setProperty("Value", float(v));
            prgPercent->setToolTip(QLocale().toString(v, 'g', 15) + u'%');
            break;
        }
        case 2:
        case 128:
        case 4: {
            QLineEdit* box = code == 4 ? txtTime2 : txtTime;
            box->setText(FormatTime(number));
            box->setToolTip(u' ' + box->text() + u' ');
            break;
        }
        case 8:
            txtScanned->setText(grouped(Holdfast::RoundEven(number)));
            break;
        case 256:
            // The frame's caption decides which of the two rate reports feeds the graph, so both
            // never mix under one peak.
            if (fmeRate->title() != QStringLiteral("Byte Count")) AddRate(number);
            break;
        case 1024:
            if (fmeRate->title() != QStringLiteral("Transfer Rate")) AddRate(number);
            break;
        case 512:
        case 2048:
        case 4096:
        case 8192:
            // The tooltip holds the last name shown, so repeated reports of one object do not push
            // the others out of the three lines.
            if (text != txtObject->toolTip()) {
                txtObject->setPlainText(AddObject(when, text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
                txtObject->setToolTip(text);
            }
            break;
        default:
            break;
    }
}

void frmStatus::KRStatus_QueryContinue(short* cancel) {
    // Lets a click on the close button be handled in the middle of the fill; OkToUnload then sets
    // loadState_ to 2, which is tested next.
    QApplication::processEvents();
    if (loadState_ == 2) {
        Holdfast::LogMsg(QStringLiteral("CANCELLING Listing"));
        *cancel = 1;
    }
}

void frmStatus::tmrTimeout_Timer() {
    if (usage_ == 21) {
        // Stopped before the message, so the timer cannot fire again while it is up.
        tmrTimeout->stop();
        information(this, QStringLiteral("Problem receiving tape library status from server ") +
                              (context_ ? context_->property("Name").toString() : QString()));
        Unload();
        return;
    }
    QObject* job = context_.get();
    if (!job) return;
    // An interval of 5000 means reports have come and then paused, so the job is asked for its
    // state. Unless that is 0, the timer runs on and asks again at the next tick.
    if (tmrTimeout->interval() == 5000) {
        const int state = job->property("State").toInt();
        Holdfast::LogMsg(QStringLiteral("=== Job Status is ") + QString::number(state));
        if (state == 0) {
            // Centred here because Form_Resize places the panel only while it is showing.
            picDone->move((width() - picDone->width()) / 2, (height() - picDone->height()) / 2);
            picDone->show();
            picDone->raise();
            cmdOK->setDefault(true);
            tmrTimeout->stop();
        }
        if (!fmeObject->isHidden()) {
            // SetVisibles sets the count to 10, so the tenth silent tick since then reaches 0 and
            // releases the frame.
            const int count = txtObject->property("Tag").toString().toInt() - 1;
            txtObject->setProperty("Tag", QString::number(count));
            if (count == 0) {
                fmeObject->setProperty("Tag", QString());
                // A released frame is no longer placed: it leaves the
                // window rather than stand stale where it was.
                fmeObject->hide();
                Form_Resize();
            }
            Holdfast::LogMsg(QStringLiteral("=== fmeObject decayed to ") + QString::number(count));
        }
        return;
    }
    // Reached only while nothing has been reported yet. A single row with an empty first field is
    // taken as the answer for an unknown job; with other contents the timer goes on waiting.
    if (KRStatus->ItemCount() == 1 && KRStatus->ItemField(0, 0).isEmpty()) {
        tmrTimeout->stop();
        information(this, QStringLiteral("Job ") + sourceName(job) + u'-' +
                              QString::number(job->property("JobID").toInt() % 10000) +
                              QStringLiteral(" not found - possibly terminated?"));
        Unload();
    }
}
