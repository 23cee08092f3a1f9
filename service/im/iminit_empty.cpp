// Empty routines of the module rows whose modules are not built yet. Each
// module replaces its pair here when it lands; until then its row starts
// and stops without doing anything.
#include "service/im/iminit_rows.h"

void pmInitialize2() {}
void pmdrInitialize() {}
void pmdrDeinitialize() {}
