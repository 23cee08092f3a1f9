/*
 * Ties six window names to small callbacks, each of which hands the owner widget it is given to
 * the static Show of one form class. RegisterForms opens no window itself. A lookup by one of
 * these names can succeed only after it has run, so it belongs before the first request.
 */
#include "console/servers/serverforms.h"

#include "console/consoleseam.h"
#include "console/servers/frmalertprops.h"
#include "console/servers/frmalertsprops.h"
#include "console/servers/frmreportprops.h"
#include "console/servers/frmserverprops.h"
#include "console/servers/frmsupport.h"
#include "console/servers/frmtslist.h"

namespace ServerForms {

void RegisterForms() {
    Holdfast::RegisterForm(QStringLiteral("frmTSList"), [](QWidget* owner) { frmTSList::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmAlertsProps"), [](QWidget* owner) { frmAlertsProps::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmAlertProps"), [](QWidget* owner) { frmAlertProps::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmServerProps"), [](QWidget* owner) { frmServerProps::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmReportProps"), [](QWidget* owner) { frmReportProps::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmTechSupportInfo"), [](QWidget* owner) { frmTechSupportInfo::Show(owner); });
}

}  // namespace ServerForms
