// The windows that bring a storage server back and look after its catalog
// and configuration, registered by their names for the tree and the verb
// dispatcher: frmDRWizard, frmCatalog, frmExport and frmImport.
#pragma once

namespace RecoveryForms {
void RegisterForms();
}  // namespace RecoveryForms
