// The main window and the wait window of the first health check.
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTextStream>
#include <QVBoxLayout>

#include <cmath>

#include "health/khctrl.h"
#include "health/khforms.h"
#include "health/khmain.h"

namespace {

// The hourglass for as long as the guard lives.
struct Hourglass {
    // Qt stacks override cursors, so each guard must restore exactly once; nested guards then
    // unwind correctly.
    Hourglass() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~Hourglass() { QApplication::restoreOverrideCursor(); }
};

QPushButton* button(QWidget* parent, const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

}  // namespace

KhAnimation::KhAnimation(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("aniPicture"));
    setMinimumSize(48, 48);
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Twelve frames of 30 degrees at 100 ms each make one full turn in 1.2 seconds.
        frame_ = (frame_ + 1) % 12;
        update();
    });
}

void KhAnimation::Play() {
    frame_ = 0;
    timer_.start();
    update();
}

void KhAnimation::Stop() { timer_.stop(); }

void KhAnimation::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height()) - 4;
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(frame_ * 30.0);
    p.setPen(QPen(palette().color(QPalette::WindowText), 2));
    const double h = side / 2.0;
    // The corners run top left, top right, bottom left, bottom right, so the polygon's sides cross
    // in the middle and form the two bulbs.
    const QPointF glass[] = {{-h * 0.6, -h}, {h * 0.6, -h}, {-h * 0.6, h}, {h * 0.6, h}};
    p.drawPolygon(glass, 4);
    p.setBrush(palette().color(QPalette::Highlight));
    // Shrinks from h to h/6 over six frames and then starts again, twice per turn. With h = 22,
    // frame 3 gives 11, a circle of radius 3.3 centred 16.5 above the middle.
    const double sand = h * (1.0 - (frame_ % 6) / 6.0);
    p.drawEllipse(QPointF(0, -h + sand / 2), sand * 0.3, sand * 0.3);
}

frmHelper::frmHelper() : control_(khCreateObject(QLatin1String(khctrlProgId))) {
    setObjectName(QStringLiteral("frmHelper"));
    setWindowTitle(QStringLiteral("Invisible Helper"));
    // The factory returns null for a ProgID it does not know, hence the test.
    if (control_) control_->setObjectName(QStringLiteral("krHealth"));
}

// Destroying the control here waits for a report that is still running.
frmHelper::~frmHelper() = default;

frmWait::frmWait(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmWait"));
    setWindowTitle(QStringLiteral("Running Health Check"));
    if (parent) setWindowIcon(parent->windowIcon());
    auto* label = new QLabel(QStringLiteral("Please wait until the initial health check is complete..."), this);
    label->setObjectName(QStringLiteral("Label1"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    adjustSize();
    CenterForm(this);
    tmrTimer_ = new QTimer(this);
    tmrTimer_->setObjectName(QStringLiteral("tmrTimer"));
    tmrTimer_->setInterval(500);
    connect(tmrTimer_, &QTimer::timeout, this, &frmWait::Tick);
    // The ticks arrive only once exec() runs the event loop, so the window has half a second to
    // appear before the report starts.
    tmrTimer_->start();
}

void frmWait::Tick() {
    if (first_) {
        first_ = false;
        // khctrlRun clears the old log name before it returns, so the check below cannot take an
        // earlier report's name for this one.
        khCall(khctrlRun, {-1});
    }
    if (khCall(khctrlLogFileName).toString().isEmpty()) return;
    tmrTimer_->stop();
    accept();
}

frmLog::frmLog() {
    setObjectName(QStringLiteral("frmLog"));
    setWindowTitle(QLatin1String(khAppTitle));
    txtLog_ = new QPlainTextEdit(this);
    txtLog_->setObjectName(QStringLiteral("txtLog"));
    txtLog_->setReadOnly(true);
    txtLog_->setLineWrapMode(QPlainTextEdit::NoWrap);
    cmdHelp_ = button(this, "cmdHelp", "&Help");
    cmdTapeTest_ = button(this, "cmdTapeTest", "&Library Test");
    cmdOK_ = button(this, "cmdOK", "&Close");
    status_ = new QStatusBar(this);
    status_->setObjectName(QStringLiteral("StatusBar1"));
    tmrTimer_ = new QTimer(this);
    tmrTimer_->setObjectName(QStringLiteral("tmrTimer"));
    connect(cmdHelp_, &QPushButton::clicked, this, [this] { ShowHelp(this); });
    connect(cmdTapeTest_, &QPushButton::clicked, this, &frmLog::LibraryTest);
    connect(cmdOK_, &QPushButton::clicked, this, &QWidget::close);

    // Stays disabled until FirstActivation has found at least one tape library.
    cmdTapeTest_->setEnabled(false);
    txtLog_->clear();
    const double twips = TwipsPerPixel(this);
    // At 15 twips per pixel, 4900 by 6500 twips round up to 327 by 434 pixels, and the extra 200
    // make the window 527 wide.
    resize(static_cast<int>(std::ceil(khMinWidthTwips / twips)) + 200,
           static_cast<int>(std::ceil(khMinHeightTwips / twips)));
    CenterForm(this);
}

void frmLog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window can be shown again after being hidden or minimised; the first health check must run
    // only once.
    if (activated_) return;
    activated_ = true;
    // Deferred to the event loop so that this show event ends before the modal wait window opens
    // its own loop.
    QTimer::singleShot(0, this, &frmLog::FirstActivation);
}

void frmLog::FirstActivation() {
    {
        Hourglass wait;
        // The inner scope destroys the wait window before the log is loaded. Its exec() returns
        // once the control reports a log name, so the name read below is that of a finished
        // report.
        frmWait dialog(this);
        dialog.exec();
    }
    Hourglass wait;
    logFile_ = khCall(khctrlLogFileName).toString();
    LoadLog();
    // This is the call that brings up the tape-library layer; an empty list leaves the test out of
    // reach.
    cmdTapeTest_->setEnabled(!khCall(khctrlLibraryList).toString().isEmpty());
    // Set even when the log could not be read, so it means that the first activation is over, not
    // that text is visible.
    reportShown_ = true;
    emit ReportShown();
}

bool frmLog::LoadLog() {
    QFile file(logFile_);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // The window keeps what it shows; the operator learns which file
        // could not be read and why.
        khSeam().Box(
            this, khNote(QMessageBox::Critical,
                         QStringLiteral("The log file \"%1\" cannot be read: %2").arg(logFile_, file.errorString())));
        return false;
    }
    // readLine drops the line ending, so each line gets one back, including a last line that had
    // none in the file.
    QTextStream in(&file);
    QString text;
    while (!in.atEnd()) text += in.readLine() + u'\n';
    txtLog_->setPlainText(text);
    return true;
}

void frmLog::LibraryTest() {
    if (khProgram().advanced) {
        // Created on first use and kept as a child of this window, so later tests open the same
        // dialog again.
        if (!advanced_) advanced_ = new frmAdvanced(this);
        // The dialog outlives each run, so an OK from an earlier test must be cleared before it is
        // asked again.
        advanced_->ClearAccepted();
        advanced_->exec();
        if (!advanced_->accepted()) return;
    }
    {
        frmStatus status(this);
        // Load starts the test before exec() opens the modal loop in which the timer follows its
        // phases.
        status.Load();
        status.exec();
    }
    {
        // Reads the phase after the status window has closed, so the result shown is the one the
        // test ended with.
        frmDone done(this, khProgram().phase);
        done.exec();
    }
    Hourglass wait;
    // The test appends to the same log file, so the text is read again under the unchanged name.
    LoadLog();
}

void frmLog::closeEvent(QCloseEvent* event) {
    if (!closing_) {
        // Set before the box opens, because its event loop could deliver another close; the notice
        // appears once.
        closing_ = true;
        khSeam().Box(this, khNote(QMessageBox::Information, QStringLiteral("This log was saved as ") + logFile_));
    }
    event->accept();
}

void frmLog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The controls are placed only when KeepMinSize returns true.
    if (KeepMinSize(this, khMinWidthTwips, khMinHeightTwips)) LayOut();
}

void frmLog::LayOut() {
    constexpr int margin = 10;
    const int statusHeight = status_->sizeHint().height();
    status_->setGeometry(0, height() - statusHeight, width(), statusHeight);
    const QSize b = cmdTapeTest_->sizeHint().expandedTo(QSize(100, 0));
    // Positions are worked out from the bottom up. With a height of 434, a status bar of 22 and
    // buttons of 26, the buttons start at 376 and the text is 356 high, leaving a gap of 10 above
    // them.
    const int buttonsTop = height() - statusHeight - margin - b.height();
    txtLog_->setGeometry(margin, margin, width() - 2 * margin, buttonsTop - 2 * margin);
    // Help on the left, the test in the middle, Close on the right.
    cmdHelp_->setGeometry(margin, buttonsTop, b.width(), b.height());
    cmdTapeTest_->setGeometry((width() - b.width()) / 2, buttonsTop, b.width(), b.height());
    cmdOK_->setGeometry(width() - margin - b.width(), buttonsTop, b.width(), b.height());
}
