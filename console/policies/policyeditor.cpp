/*
 * Ties the policy windows into the console by name: each form name is registered with a callback
 * that opens the form for the owner it is given. Two callbacks run a shared instance as a modal
 * dialog, the others call the form's own Show. The same procedure sets the hook through which the
 * file lister asks for its context menu.
 */
#include "console/policies/policyeditor.h"

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/policies/frmnewpo.h"
#include "console/policies/frmpolicy.h"
#include "console/policies/frmpolicyprops.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/frmrenamepolicy.h"
#include "console/policies/frmrules.h"
#include "console/policies/frmsizer.h"
#include "terminal/uiseam.h"

namespace PolicyEditor {

// Control looks the result up as an exact object name, so a space or other bracket here would make
// every array lookup throw.
QString ArrayName(const QString& name, int index) { return name + u'(' + QString::number(index) + u')'; }

void RegisterForms() {
    Holdfast::RegisterForm(QStringLiteral("frmProtWiz"), [](QWidget* owner) { frmProtWiz::Show(owner); });
    // The selection window and the rules dialog serve the restore wizard
    // too: one instance each, shown modally.
    Holdfast::RegisterForm(QStringLiteral("frmSizer"), [](QWidget* owner) { UiSeam().RunDialog(*frmSizer::Get(owner)); });
    Holdfast::RegisterForm(QStringLiteral("frmRules"), [](QWidget* owner) { UiSeam().RunDialog(*frmRules::Get(owner)); });
    Holdfast::RegisterForm(QStringLiteral("frmPolicy"), [](QWidget* owner) { frmPolicy::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmNewPO"), [](QWidget* owner) { frmNewPO::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmRenamePolicy"), [](QWidget* owner) { frmRenamePolicy::Show(owner); });
    Holdfast::RegisterForm(QStringLiteral("frmPolicyProps"), [](QWidget* owner) { frmPolicyProps::Show(owner); });
    // Until this is set, Files_ContextMenu only moves the focus and shows no menu.
    PrepListMenuHook = [](QWidget* list) { frmHelper::Get().PrepListMenu(qobject_cast<CAxLvw*>(list)); };
}

}  // namespace PolicyEditor
