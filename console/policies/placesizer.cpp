// The selection window standing in for a wizard's page.
#include "console/holdfast.h"
#include "console/policies/frmsizer.h"
#include "terminal/uiseam.h"

namespace Holdfast {

void PlaceSizer(QWidget* wizard, bool show) {
    if (SwitchNoSizer || !wizard) return;
    if (show) {
        frmSizer* sizer = frmSizer::Get(wizard);
        sizer->setWindowTitle(wizard->windowTitle());
        sizer->move(wizard->pos());
        sizer->resize(wizard->size());
        SizerOwner = wizard;
        sizer->Form_Resize();
        wizard->move(-2 * wizard->width(), wizard->y());
        QPointer<QWidget> guard = wizard;
        UiSeam().RunDialog(*sizer);
        // Still recorded: the window was closed by other means than the
        // wizard's buttons, which cancels the wizard.
        if (SizerOwner && guard) {
            SizerOwner = nullptr;
            guard->close();
        }
        SizerOwner = nullptr;
        return;
    }
    frmSizer* sizer = frmSizer::Instance();
    if (sizer && sizer->isVisible()) {
        wizard->move(sizer->pos());
        SizerOwner = nullptr;
        sizer->hide();
    }
}

}  // namespace Holdfast
