/*
 * Ties the name of each tape window to a function that shows it, and owns the server a window
 * hands back while the opener sees only a raw pointer.
 */
#include "console/tapes/tapeforms.h"

#include <QObject>

#include "console/consoleseam.h"
#include "console/holdfast.h"
#include "console/tapes/frmrotation.h"
#include "console/tapes/frmtapepolicy.h"
#include "console/tapes/frmtapeprops.h"
#include "console/tapes/frmtapewiz.h"

namespace TapeForms {

namespace {
std::shared_ptr<QObject> shown;
}  // namespace

void ShowMe(std::shared_ptr<QObject> server) {
    // A null server leaves the one handed back before in force.
    if (!server) return;
    // This may free the previous server, so ShowServer has to be repointed straight after it.
    shown = std::move(server);
    Holdfast::ShowServer = shown.get();
}

void RegisterForms() {
    Holdfast::RegisterForm(QStringLiteral("frmTapePolicy"), [](QWidget* owner) { frmTapePolicy::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmRotation"), [](QWidget* owner) { frmRotation::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmTapeProps"), [](QWidget* owner) { frmTapeProps::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmChangeTape"), [](QWidget* owner) { frmChangeTape::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmTapeWiz"), [](QWidget* owner) { frmTapeWiz::Show(owner); });
}

}  // namespace TapeForms
