/*
 * Sends a request chosen by Holdfast::PauseWaitMode as the dialog is constructed, then checks once
 * a second whether the matching flag has changed. The timer and the Cancel button both end in
 * reject(), which leads to done(), and done() runs the clean-up in Form_Unload a single time. The
 * mode is read again at each stage, so it must be set before construction and stay the same until
 * the dialog has closed.
 */
#include "console/frmpausewait.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "console/holdfast.h"
#include "console/shellimages.h"
#include "terminal/uiseam.h"

namespace {

bool isReport(const QString& mode) { return mode == QStringLiteral("report") || mode == QStringLiteral("report KR"); }

// The method is looked up by name at run time and must be invokable without arguments. With no
// current server nothing is sent, and the caller is not told.
void request(const char* method) {
    if (QObject* server = Holdfast::CurrentServer.get()) QMetaObject::invokeMethod(server, method);
}

QString yesNo(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

frmPauseWait::frmPauseWait(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmPauseWait"));
    auto* picture = new QLabel(this);
    picture->setPixmap(ShellImage(QStringLiteral("library")).pixmap(32, 32));
    picture->setFixedSize(45, 42);
    picture->setAlignment(Qt::AlignCenter);
    lblCaption = new QLabel(this);
    lblCaption->setObjectName(QStringLiteral("lblCaption"));
    lblCaption->setWordWrap(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    tmrPauseWait = new QTimer(this);
    tmrPauseWait->setObjectName(QStringLiteral("tmrPauseWait"));
    auto* row = new QHBoxLayout;
    row->addWidget(picture);
    row->addWidget(lblCaption, 1);
    auto* column = new QVBoxLayout(this);
    column->addLayout(row);
    column->addWidget(cmdCancel, 0, Qt::AlignHCenter);
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    connect(tmrPauseWait, &QTimer::timeout, this, [this] { tmrPauseWait_Timer(); });

    // Form_Load.
    const QString mode = Holdfast::PauseWaitMode;
    Holdfast::CenterOnScreen(this);
    if (isReport(mode)) {
        entry_ = QStringLiteral("Report wait window");
        setWindowTitle(QStringLiteral("Generating a Report"));
        lblCaption->setText(QStringLiteral("Please wait while the report is being generated..."));
    } else if (mode == QStringLiteral("tapes")) {
        entry_ = QStringLiteral("Pause wait window");
        setWindowTitle(QStringLiteral("Pausing Tape Library"));
        lblCaption->setText(QStringLiteral("Please wait while the tape library is being paused..."));
    } else if (mode == QStringLiteral("tapes resume")) {
        entry_ = QStringLiteral("Pause wait window");
        setWindowTitle(QStringLiteral("Activating Tape Library"));
        lblCaption->setText(QStringLiteral("Please wait while the tape library is being activated..."));
    }
    // An unknown mode leaves entry_ empty, so no placement is loaded here or saved in Form_Unload.
    if (!entry_.isEmpty()) Holdfast::LoadPlacement(this, entry_);
    // A true left from an earlier call would close the window at the first tick and make
    // Form_Unload skip its undo.
    Holdfast::RPCErrorSeen = false;
    // Each flag is reset before its request: an answer that comes while
    // the request is still being made is not lost.
    if (isReport(mode)) {
        Holdfast::gGotReport = 0;
        const bool mail = mode == QStringLiteral("report KR");
        Holdfast::LogMsg(mail ? QStringLiteral("Emailing the report") : QStringLiteral("Generating the report"));
        // Plain "report" passes 0 and an empty string; "report KR" passes 1 and DialogText.
        if (QObject* server = Holdfast::CurrentServer.get())
            QMetaObject::invokeMethod(server, "RunReport", Q_ARG(int, mail ? 1 : 0),
                                      Q_ARG(QString, mail ? Holdfast::DialogText : QString()));
    } else if (mode == QStringLiteral("tapes")) {
        // The flag starts as the opposite of the awaited state: a pause waits for true, a resume
        // for false.
        Holdfast::gLibrariesArePaused = false;
        Holdfast::LogMsg(QStringLiteral("Pausing the libraries"));
        request("PauseLibraries");
    } else if (mode == QStringLiteral("tapes resume")) {
        Holdfast::gLibrariesArePaused = true;
        Holdfast::LogMsg(QStringLiteral("Resuming the libraries"));
        request("ResumeLibraries");
    }
    tmrPauseWait->start(1000);
}

void frmPauseWait::Show(QWidget* owner) {
    frmPauseWait wait(owner);
    UiSeam().RunDialog(wait);
}

bool frmPauseWait::Answered() const {
    const QString& mode = Holdfast::PauseWaitMode;
    // Any nonzero value ends the wait, but Form_Unload accepts only positive ones: -1 closes the
    // window and then cancels the report, while 1 sets DialogOK.
    if (isReport(mode)) return Holdfast::gGotReport != 0;
    if (mode == QStringLiteral("tapes")) return Holdfast::gLibrariesArePaused;
    if (mode == QStringLiteral("tapes resume")) return !Holdfast::gLibrariesArePaused;
    return true;  // nothing was asked: nothing to wait for
}

void frmPauseWait::tmrPauseWait_Timer() {
    // Success also ends in reject(), so the dialog's result code does not tell an answer from a
    // cancel.
    if (Holdfast::RPCErrorSeen || Answered()) reject();
}

void frmPauseWait::cmdCancel_Click() {
    Holdfast::LogMsg(QStringLiteral("Cancel..."));
    tmrPauseWait->stop();
    reject();
}

void frmPauseWait::done(int result) {
    // However the window closes, it cleans up once.
    if (!closed_) {
        // Set before the clean-up, so a nested call to done() cannot run it again.
        closed_ = true;
        tmrPauseWait->stop();
        Form_Unload();
    }
    QDialog::done(result);
}

void frmPauseWait::Form_Unload() {
    if (!entry_.isEmpty()) Holdfast::SavePlacement(this, entry_);
    // After an RPC error no cancel or resume is sent and DialogOK is not set; only the placement
    // has been saved.
    if (Holdfast::RPCErrorSeen) return;
    const QString& mode = Holdfast::PauseWaitMode;
    if (isReport(mode)) {
        Holdfast::LogMsg(QStringLiteral("gGotReport = ") + QString::number(Holdfast::gGotReport));
        if (Holdfast::gGotReport <= 0) {
            Holdfast::LogMsg(QStringLiteral("Cancelling the report"));
            request("CancelReport");
        } else {
            Holdfast::DialogOK = true;
        }
    } else if (mode == QStringLiteral("tapes") || mode == QStringLiteral("tapes resume")) {
        Holdfast::LogMsg(QStringLiteral("gLibrariesArePaused = ") + yesNo(Holdfast::gLibrariesArePaused));
        // A pause the user gave up must not take effect afterwards.
        if (mode == QStringLiteral("tapes") && !Holdfast::gLibrariesArePaused) {
            Holdfast::LogMsg(QStringLiteral("Resuming the libraries"));
            request("ResumeLibraries");
        }
    }
}
