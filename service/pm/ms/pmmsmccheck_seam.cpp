// The media compaction check, seam (for programs and tests that do not
// link krpmms): records the call; no job starts.
#include "service/im/imseam.h"
#include "service/pm/ms/pmms.h"

void pmmsMediaCompactCheck() { imSeamCall("pmmsMediaCompactCheck"); }
