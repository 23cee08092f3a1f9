// What the volume map tells the administration procedures: a path entered
// the catalog (tiCatalogServerAdd, the administration module's; a recorded
// seam until that module lands, vmti_seam.cpp).
#pragma once

#include "service/store/sf/sfsp.h"

void tiCatalogServerAdd(const KRsfStorePathStruct* path);
