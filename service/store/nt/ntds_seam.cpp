// NT store data source and dynamic play, seam. The entry handlers are left
// empty (an entry is played with nothing to do) rather than recorded: the
// play calls them once per entry.
#include <string>

#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/nt/ntds.h"
#include "service/store/sc/scplay.h"

void _ntdsTransactionMarkerSet(__tmpmPolicySpecStruct*) { imSeamCall("_ntdsTransactionMarkerSet"); }

BOOLEAN _ntdsDynamicEntryPreprocess(__tmpmPolicySpecStruct*, const jmEntryView*) { return TRUE; }

const scStoreTypeOpsStruct* ntdsPlayHandlersGet() {
    static const scStoreTypeOpsStruct ops = [] {
        scStoreTypeOpsStruct o{};
        o.ObjectReserve = ntdsObjectReserve;
        o.ObjectRelease = ntdsObjectRelease;
        return o;
    }();
    return &ops;
}

void _ntdsFileDelete(const char16_t* path, const char16_t* label) {
    imSeamCall("_ntdsFileDelete " + kr::toOs(label ? label : u"") + " " + kr::toOs(path ? path : u""));
}

void ssntftRIPBegin(__csObjectIDStruct*, const char16_t*) { imSeamCall("ssntftRIPBegin"); }
void ssntftXfrCompleteNotify(__csObjectIDStruct*) { imSeamCall("ssntftXfrCompleteNotify"); }

// Records the path asked about; answers the seam's value (default FALSE).
BOOLEAN _ntdsIsFileWriteOpened(const char16_t* path) {
    imSeamCall("_ntdsIsFileWriteOpened " + kr::toOs(std::u16string_view(path)));
    return imSeamValueGet("_ntdsIsFileWriteOpened", 0) ? TRUE : FALSE;
}
