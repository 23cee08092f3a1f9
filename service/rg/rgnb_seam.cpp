// Seams of the NT store's synchronization journal and of the
// synchronization manager's registry completion.
#include "service/im/imseam.h"
#include "service/rg/rg_internal.h"

void ntssSyncJournalGet(__tmpmPolicySpecStruct*) { imSeamCall("ntssSyncJournalGet"); }
void ntssSyncJournalRelease(__tmpmPolicySpecStruct*) { imSeamCall("ntssSyncJournalRelease"); }
void ntssSynchronizationCompleteNotify(__tmpmPolicySpecStruct*) { imSeamCall("ntssSynchronizationCompleteNotify"); }
void smRegProtectSyncDone(__tmpmPolicySpecStruct*) { imSeamCall("smRegProtectSyncDone"); }
