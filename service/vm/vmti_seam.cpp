// Administration procedures, seam: the catalog-system list is not built yet.
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/vm/vmti.h"

void tiCatalogServerAdd(const KRsfStorePathStruct* path) { imSeamCall("tiCatalogServerAdd " + kr::toOs(path->Name)); }
