/*
 * Hands Holdfast::RegisterForm four names, each paired with a captureless lambda that passes the
 * owner widget on to that form's static Show, so registering opens no window and a name must match
 * what callers ask for.
 */
#include "console/recovery/recoveryforms.h"

#include "console/consoleseam.h"
#include "console/recovery/frmdrwizard.h"
#include "console/servers/frmcatalog.h"
#include "console/servers/frmtransfer.h"

namespace RecoveryForms {

void RegisterForms() {
    Holdfast::RegisterForm(QStringLiteral("frmDRWizard"), [](QWidget* owner) { frmDRWizard::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmCatalog"), [](QWidget* owner) { frmCatalog::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmExport"), [](QWidget* owner) { frmExport::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmImport"), [](QWidget* owner) { frmImport::Show(owner); });
}

}  // namespace RecoveryForms
