#include "console/policies/policyeditor.h"

#include "console/consoleseam.h"
#include "console/policies/frmprotwiz.h"

namespace PolicyEditor {

QString ArrayName(const QString& name, int index) { return name + u'(' + QString::number(index) + u')'; }

void RegisterForms() {
    Holdfast::RegisterForm(QStringLiteral("frmProtWiz"), [](QWidget* owner) { frmProtWiz::Show(owner); });
}

}  // namespace PolicyEditor
