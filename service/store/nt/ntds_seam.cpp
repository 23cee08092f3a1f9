// The NT store's entry points as the common store code calls them: the NT
// store's own once it has started, otherwise the answers of a store that
// has nothing to do. The play's handlers are left empty (an entry is
// played with nothing to do) rather than recorded: the play calls them
// once per entry.
#include <atomic>
#include <string>

#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/nt/ntds.h"
#include "service/store/sc/scplay.h"

namespace {
// Null until ntdsEntryPointsSet stores a table. Only the pointer is kept, so the table must stay
// valid for as long as it is registered. Each function below loads it once into a local, so that
// its null test and its call see the same table even if another thread changes the registration in
// between.
std::atomic<const ntdsEntryPointsStruct*> registered{nullptr};
}  // namespace

void ntdsEntryPointsSet(const ntdsEntryPointsStruct* entryPoints) { registered = entryPoints; }

// TRUE is the answer both with no table and with a table that leaves this handler empty, so the
// entry goes on as usual.
BOOLEAN _ntdsDynamicEntryPreprocess(__tmpmPolicySpecStruct* spec, const jmEntryView* entry) {
    const ntdsEntryPointsStruct* e = registered;
    return e && e->DynamicEntryPreprocess ? e->DynamicEntryPreprocess(spec, entry) : TRUE;
}

const scStoreTypeOpsStruct* ntdsPlayHandlersGet() {
    // Built by the lambda on the first call and shared by later ones. The value-initialised struct
    // leaves every handler but the two reservation ones null.
    static const scStoreTypeOpsStruct ops = [] {
        scStoreTypeOpsStruct o{};
        o.ObjectReserve = ntdsObjectReserve;
        o.ObjectRelease = ntdsObjectRelease;
        return o;
    }();
    return &ops;
}

void _ntdsFileDelete(const char16_t* path, const char16_t* label) {
    const ntdsEntryPointsStruct* e = registered;
    // The handler gets path and label exactly as passed, null included. Only the seam's text
    // replaces a null with an empty string.
    if (e && e->FileDelete) e->FileDelete(path, label);
    else imSeamCall("_ntdsFileDelete " + kr::toOs(label ? label : u"") + " " + kr::toOs(path ? path : u""));
}

void ssntftRIPBegin(__csObjectIDStruct* file, const char16_t* objectPath) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->RIPBegin) e->RIPBegin(file, objectPath);
    else imSeamCall("ssntftRIPBegin");
}
void ssntftXfrCompleteNotify(__csObjectIDStruct* file) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->XfrCompleteNotify) e->XfrCompleteNotify(file);
    else imSeamCall("ssntftXfrCompleteNotify");
}
void ssscftXfrCompletePlay(_ssscftFOTEntryStruct* entry) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->XfrCompletePlay) e->XfrCompletePlay(entry);
    else imSeamCall("ssscftXfrCompletePlay");
}

void ntdsTransferRelease(_ssscftFOTEntryStruct* entry) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->TransferRelease) return e->TransferRelease(entry);
    // Without a handler the entry still has to leave its policy's FOT. A null entry, or one with
    // no Policy to find the table by, is left alone.
    if (entry && entry->Policy) __ssscftEntryRemove(&ssscPolicyMemGet(entry->Policy)->FOT, entry);
}
BOOLEAN ntdsAbandonedRelease(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* path,
                             const char16_t* where) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->AbandonedRelease) return e->AbandonedRelease(spec, fileID, path, where);
    // Taking the entry makes this function responsible for it: received files of its branches are
    // dropped first, because the branch list is reached through the entry, and then the entry is
    // freed. FALSE means that no entry matched.
    ssscftEntry taken = ssscftAbandonedEntryTake(spec, fileID, path);
    if (!taken) return FALSE;
    for (ssscftEntry b : taken->BranchList)
        if (b->State != __ssscftStateInvalid) ssscftReceivedFileDrop(b);
    __ssscftEntryFree(taken);
    return TRUE;
}
void ntdsObjectAwaited(__tmpmPolicySpecStruct* spec, bool waiting) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->ObjectAwaited) e->ObjectAwaited(spec, waiting);
}

namespace {
const ntdsEntryPointsStruct& packaging() {
    const ntdsEntryPointsStruct* e = registered;
    // Packaging has no neutral answer, so the callers get an exception instead of a default. Only
    // PackagingOpen is tested here, so a table that fills it must fill PackagingDataGet and
    // PackagingDataPut as well.
    if (!e || !e->PackagingOpen) THROW(ssscftErrorNotAvailable);
    return *e;
}
}  // namespace

BOOLEAN ntdsPackagingOpen(_ssscftFOTEntryStruct* entry) { return packaging().PackagingOpen(entry); }
void ntdsPackagingDataGet(_ssscftFOTEntryStruct* entry, void* buffer, uint32_t size, uint32_t* packaged,
                          uint32_t* status) {
    packaging().PackagingDataGet(entry, buffer, size, packaged, status);
}
void ntdsPackagingDataPut(_ssscftFOTEntryStruct* entry, const void* buffer, uint32_t length, uint32_t* status) {
    packaging().PackagingDataPut(entry, buffer, length, status);
}

BOOLEAN _ntdsIsFileWriteOpened(const char16_t* path) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->IsFileWriteOpened) return e->IsFileWriteOpened(path);
    imSeamCall("_ntdsIsFileWriteOpened " + kr::toOs(std::u16string_view(path ? path : u"")));
    return imSeamValueGet("_ntdsIsFileWriteOpened", 0) ? TRUE : FALSE;
}
void _ntdsFilesWriteOpened(const std::u16string* paths, size_t count, uint8_t* opened) {
    const ntdsEntryPointsStruct* e = registered;
    if (e && e->FilesWriteOpened) return e->FilesWriteOpened(paths, count, opened);
    // One byte is written per path, 1 or 0, so opened needs room for count bytes. A count of zero
    // writes nothing.
    for (size_t i = 0; i < count; ++i) opened[i] = _ntdsIsFileWriteOpened(paths[i].c_str()) ? 1 : 0;
}
