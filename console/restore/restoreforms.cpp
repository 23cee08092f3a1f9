// The restore windows' shared date handling and registration.
#include "console/restore/restoreforms.h"

#include <QLocale>

#include "ax/axdispatch.h"
#include "ax/axsys.h"
#include "console/consoleseam.h"
#include "console/holdfast.h"
#include "console/restore/frmrestoreopt.h"
#include "console/restore/frmrestwiz.h"
#include "terminal/uiseam.h"

namespace RestoreForms {

// Converts between Tag texts, QDateTime values and automation dates, passing through whole epoch
// seconds, so fractions of a second are lost on the way. A Tag is tried in the kStamp form first
// and as ISO text second. The rest ties the two restore dialogs to the forms registry and relays
// the root control's scan signals to the open wizard.
QDateTime FromTag(const QString& tag) {
    QDateTime when = QDateTime::fromString(tag, kStamp);
    if (!when.isValid()) when = QDateTime::fromString(tag, Qt::ISODate);
    return when;
}

double ToDate(const QDateTime& when) { return ax::axDateFromTime(when.toSecsSinceEpoch()); }

QDateTime FromDate(double date) { return QDateTime::fromSecsSinceEpoch(ax::axTimeFromDate(date)); }

QString ShowDate(const QDateTime& when) {
    const QLocale locale;
    return locale.toString(when, QStringLiteral("ddd")) + u' ' + locale.toString(when.date(), QLocale::ShortFormat) + u' ' +
           QLocale::c().toString(when.time(), QStringLiteral("hh:mm AP"));
}

void RegisterForms() {
    Holdfast::RegisterForm(QStringLiteral("frmRestWiz"), [](QWidget* owner) { frmRestWiz::Show(owner); });
    // The options belong to an open wizard, which shows them itself.
    Holdfast::RegisterForm(QStringLiteral("frmRestoreOpt"), [](QWidget* owner) {
        // Cleared before the check, so a request made with no wizard open shows nothing and leaves
        // DialogOK false.
        Holdfast::DialogOK = false;
        if (frmRestWiz::Instance()) UiSeam().RunDialog(*frmRestoreOpt::Get(owner));
    });
}

void ForwardScanEvents(QObject* root) {
    auto* sys = qobject_cast<CAxSys*>(root);
    if (!sys) return;
    QObject::connect(sys, &CAxSys::GotFiles, sys, [](int numFiles) {
        // The flag and the instance are read at each signal, not when connecting, so one
        // connection serves successive wizards and a signal with no wizard open is dropped.
        if (!Holdfast::WizardEventsOn) return;
        if (frmRestWiz* wizard = frmRestWiz::Instance()) wizard->GotFiles(numFiles);
    });
    QObject::connect(sys, &CAxSys::GotVersion, sys, [](double date) {
        if (!Holdfast::WizardEventsOn) return;
        if (frmRestWiz* wizard = frmRestWiz::Instance()) wizard->GotVersion(date);
    });
}

}  // namespace RestoreForms
