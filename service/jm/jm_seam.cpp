// Journal manager, seam.
#include "service/im/imseam.h"
#include "service/jm/jm.h"

// Records each journal-manager call by name through imSeamCall and does no journal work. Setting
// up and tearing down policy memory also switch Initialized, and two of the pause queries take
// their answer from imSeamValueGet under their own names.
void _jmPolicyMemInitialize(_jmPolicySpecMemory* memory, BOOLEAN sourceMachine) {
    imSeamCall("_jmPolicyMemInitialize");
    memory->Initialized = TRUE;
    memory->SourceMachine = sourceMachine;
}
void _jmPolicyMemDeinitialize(_jmPolicySpecMemory* memory, BOOLEAN) {
    imSeamCall("_jmPolicyMemDeinitialize");
    // SourceMachine keeps its earlier value; Initialized alone marks the end of use.
    memory->Initialized = FALSE;
}
void jmStop(__tmpmPolicySpecStruct*) { imSeamCall("jmStop"); }
void jmCancel(__tmpmPolicySpecStruct*) { imSeamCall("jmCancel"); }
BOOLEAN jmJournalLocalPause(KRtmTaskID) {
    imSeamCall("jmJournalLocalPause");
    return FALSE;
}
void jmDestLogReady(__tmpmPolicySpecStruct*) { imSeamCall("jmDestLogReady"); }
BOOLEAN jmJournalPauseActive(uint32_t, const char16_t*) {
    imSeamCall("jmJournalPauseActive");
    // The conditional turns any nonzero seam value, such as 5, into exactly TRUE.
    return imSeamValueGet("jmJournalPauseActive", FALSE) ? TRUE : FALSE;
}
void jmScriptJobPause(__gseaInfo*) { imSeamCall("jmScriptJobPause"); }
void jmScriptJobResume() { imSeamCall("jmScriptJobResume"); }
BOOLEAN jmTransactionallySafeDynamicPause(KRtmTaskID) {
    imSeamCall("jmTransactionallySafeDynamicPause");
    return imSeamValueGet("jmTransactionallySafeDynamicPause", TRUE) ? TRUE : FALSE;
}
void jmTransactionallySafeResume(KRtmTaskID) { imSeamCall("jmTransactionallySafeResume"); }
