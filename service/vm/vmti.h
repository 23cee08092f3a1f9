// What the volume map tells the administration procedures: a path entered
// the catalog (tiCatalogServerAdd, the administration module's; a recorded
// seam where that module is not linked, vmti_seam.cpp). Throws 0x90211012
// for a path that names no server in the catalog's form.
#pragma once

#include "service/store/sf/sfsp.h"

void tiCatalogServerAdd(const KRsfStorePathStruct* path);
