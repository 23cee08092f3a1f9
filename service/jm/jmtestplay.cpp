// Journal test play mode: the diagnostic classifier and player that take
// the store's place when "UseStorePrePlay" or "UseStorePlay" is 0, so that
// the journal machinery runs without a store doing real work.
#include "base/pi/pit.h"
#include "service/jm/jm_internal.h"

namespace jmi {

// Objects B, B+3 and B+6 of each block of 256 are opened, changed once and
// closed, B+9 is opened and left open, then B gets 244 changes, a
// transaction marker and its close. The counter is shared by every task
// and read without a lock, as designed.
BOOLEAN __jmTestJournalEntryGet(__tmpmPolicySpec, const jmEntryView*, uint32_t* kind, uint32_t* object) {
    const uint32_t n = _jmGlobals.DebugJournalEntryNumber;
    const uint32_t low = n & 0xFF;
    switch (low) {
    case 0: case 3: case 6: case 9: *kind = jmPrescanOpen; *object = n; break;
    case 1: case 4: case 7: *kind = jmPrescanFileOp; *object = n - 1; break;
    case 2: case 5: case 8: *kind = jmPrescanClose; *object = n - 2; break;
    case 254: *kind = jmPrescanTranMarker; break;
    case 255: *kind = jmPrescanClose; *object = n - 255; break;
    default: *kind = jmPrescanFileOp; *object = n - low; break;
    }
    _jmGlobals.DebugJournalEntryNumber = n + 1;
    return TRUE;
}

BOOLEAN __jmTestJournalEntryPlay(__tmpmPolicySpec, const jmEntryView* entry, _jmInboundJournal) {
    _jmGlobalsStruct& g = _jmGlobals;
    if (const uint32_t delay = at(g.StorePlayDelay).load()) pitDelay(delay);
    static const char16_t* names[] = {nullptr,
                                      u"__jmTestJournalEntryPlay: jmEntryTypeSkip\n",
                                      u"__jmTestJournalEntryPlay: jmEntryTypeHeader\n",
                                      u"__jmTestJournalEntryPlay: jmEntryTypeDynamicOpenFileTable\n",
                                      u"__jmTestJournalEntryPlay: jmEntryTypeNTDynamic\n",
                                      u"__jmTestJournalEntryPlay: jmEntryTypeTrailer\n",
                                      u"__jmTestJournalEntryPlay: jmEntryTypeNTSync\n"};
    if (entry->Type < std::size(names) && names[entry->Type])
        trace(2, names[entry->Type]);
    else
        trace(2, u"__jmTestJournalEntryPlay: unknown type %d\n", entry->Type);
    if (entry->Type == jmEntryTypeNTDynamic) return g.DynPlayStatus;
    if (entry->Type == jmEntryTypeNTSync) return g.SyncPlayStatus;
    return TRUE;
}

}  // namespace jmi
