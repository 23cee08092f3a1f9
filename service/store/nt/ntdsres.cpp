// The NT store's reservation of an object for play: only state bits of its
// open-file-table entry, which the replay reads (an entry held for play is
// detached from its identity, never removed). An object that the play
// brings in whole (the prescan's 0x200000 mark) is held.
#include "service/store/nt/ntds.h"

BOOLEAN ntdsObjectReserve(__tmpmPolicySpecStruct*, __ssscOpenFileTableEntry e, BOOLEAN newObject, BOOLEAN) {
    e->OFTState |= ssscOFTReservedForPlay;
    if (newObject) e->OFTState |= ssscOFTHeld;
    return TRUE;
}

void ntdsObjectRelease(__tmpmPolicySpecStruct*, __ssscOpenFileTableEntry e) {
    e->OFTState &= ~(ssscOFTReservedForPlay | ssscOFTHeld);
}
