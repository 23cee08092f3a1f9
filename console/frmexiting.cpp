/*
 * Holds the exit behind a dialog that asks okToExit_ every half second, logs each answer and
 * accepts itself on the first true. The overridden reject does nothing, so Escape or closing the
 * window does not end the wait.
 */
#include "console/frmexiting.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"

frmExiting::frmExiting(QWidget* owner, std::function<bool()> okToExit)
    : QDialog(owner), okToExit_(std::move(okToExit)) {
    setObjectName(QStringLiteral("frmExiting"));
    setWindowTitle(QStringLiteral("Quillbank"));
    // An empty function can't be called, so the default is filled in before the timer can fire;
    // frmHelper::Get is reached only when that default is asked.
    if (!okToExit_) okToExit_ = [] { return frmHelper::Get().KRSys->OkToExit(); };
    imgLogo = new QLabel(this);
    imgLogo->setObjectName(QStringLiteral("imgLogo"));
    lblExiting = new QLabel(QStringLiteral("Please wait while the XXX exits."), this);
    lblExiting->setObjectName(QStringLiteral("lblExiting"));
    auto* row = new QHBoxLayout(this);
    row->addWidget(imgLogo);
    row->addWidget(lblExiting, 1);
    tmrTimer = new QTimer(this);
    tmrTimer->setObjectName(QStringLiteral("tmrTimer"));
    tmrTimer->setInterval(500);
    resize(5000 / Holdfast::TwipsPerPixelX, 1200 / Holdfast::TwipsPerPixelY);
    // Form_Load.
    Holdfast::CenterInShell(this);
    lblExiting->setText(Holdfast::ReplaceWord(lblExiting->text(), Holdfast::kAppTitle, QStringLiteral("XXX")));
    if (owner) imgLogo->setPixmap(owner->windowIcon().pixmap(32, 32));
    connect(tmrTimer, &QTimer::timeout, this, [this] {
        const bool ok = okToExit_();
        Holdfast::LogMsg(QStringLiteral("OkToExit = ") + (ok ? QStringLiteral("True") : QStringLiteral("False")));
        if (ok) {
            // Stopped before accept, so that no later tick asks again or accepts twice.
            tmrTimer->stop();
            accept();
        }
    });
    tmrTimer->start();
}
