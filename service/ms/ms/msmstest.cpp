// The msms\ console commands: walks of the jukeboxes, their drives and
// their on-line media. Handles typed at the console are taken only when
// they name a live record.
#include <mutex>

#include "base/cp/cp.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"

namespace {

// Runs `f` on every jukebox while the media-services mutex is held; stops
// when it answers true.
template <class F>
bool anyJukeBox(F f) {
    // Null here means media services are not up. The answer is then false, so each liveness check
    // built on this walk refuses the handle without touching a record.
    _msMigrationHandle g = msGlobalFind();
    if (!g) return false;
    // Held until the function returns, so `f` runs under this mutex. Whatever else `f` locks is
    // therefore taken second, as olmIsLive does with ListMutex.
    msMutexGuard lock(g);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        if (f(j)) return true;
    return false;
}

BOOLEAN jukeboxIsLive(const void* p) { return msmsJukeBoxIsLive(p); }

// The typed number is only a search key here: each jukebox in turn is asked whether it has that
// device, and the walk ends at the first TRUE. The const_cast is there because the find takes a
// mutable handle.
BOOLEAN deviceIsLive(const void* p) {
    return anyJukeBox([&](_msJBHandle j) {
               _msDevHandle found = nullptr;
               return __msmsDeviceFind(j, static_cast<_msDevHandle>(const_cast<void*>(p)), 0, &found) == TRUE;
           })
               ? TRUE
               : FALSE;
}

BOOLEAN olmIsLive(const void* p) {
    return anyJukeBox([&](_msJBHandle j) {
               // ListMutex is taken inside the media-services mutex, one jukebox at a time. Code
               // that needs both must keep this order, or two threads could block each other.
               std::lock_guard lists(j->ListMutex);
               _msOLMHandle found = nullptr;
               return __msmsOLMFind(j, static_cast<_msOLMHandle>(const_cast<void*>(p)), 0, &found) == TRUE;
           })
               ? TRUE
               : FALSE;
}

// A handle argument where 0 starts a walk: FALSE when it is missing or
// names no live record of its kind.
template <class Handle>
bool walkArg(__cpHandle shell, const char16_t* name, cpLiveHandleCheck isLive, const char16_t* what, Handle& out) {
    // Cleared first, so a caller sees null both after a failure and for a typed 0; only the return
    // value tells the two apart.
    out = nullptr;
    void* raw = nullptr;
    // The argument is read twice. This raw read tells a missing argument (false) from a typed 0
    // (true, start of the walk). Only a non-zero value goes on to the checked read below, which
    // would otherwise have to accept 0 as a live record.
    if (!cpArgGetVOIDP(shell, name, &raw)) return false;
    if (!raw) return true;
    void* live = nullptr;
    if (!cpArgGetAddress(shell, name, 0, isLive, what, &live)) return false;
    out = static_cast<Handle>(live);
    return true;
}

CP_COMMAND(cmdJBScan, u"msms\\JBScan:_msJBHandle <LastJB:_msJBHandle>", u"JBScan: Get the next juke box\n",
           u"Returns the juke box after LastJB, the first for 0, and 0 after the last.\n") {
    _msJBHandle last = nullptr;
    // A missing or stale LastJB answers 0, the same value as the end of the walk.
    if (!walkArg(shell, u"LastJB", jukeboxIsLive, u"juke box of msms\\JBScan", last)) return 0;
    _msMigrationHandle g = msGlobalFind();
    return g ? reinterpret_cast<uintptr_t>(msmsJukeBoxScan(g, last)) : 0;
}

CP_COMMAND(cmdDevScan, u"msms\\DevScan:_msDevHandle <JBHandle:_msJBHandle> <LastDev:_msDevHandle>",
           u"DevScan: Get the next device of the juke box\n",
           u"Returns the device of the juke box after LastDev, the first for 0, and 0 after the last.\n") {
    void* jukebox = nullptr;
    _msDevHandle last = nullptr;
    // The order matters: LastDev is looked at only after JBHandle has passed its check, so a bad
    // jukebox ends the command first.
    if (!cpArgGetAddress(shell, u"JBHandle", 0, jukeboxIsLive, u"juke box of msms\\JBScan", &jukebox) ||
        !walkArg(shell, u"LastDev", deviceIsLive, u"device of msms\\DevScan", last))
        return 0;
    return reinterpret_cast<uintptr_t>(msmsDeviceScan(static_cast<_msJBHandle>(jukebox), last));
}

CP_COMMAND(cmdOLMScan,
           u"msms\\OLMScan:_msOLMHandle <JBHandle:_msJBHandle> <LastOLM:_msOLMHandle> [<RemoveType:UINT32>]",
           u"OLMScan: Get the next OLM of the juke box\n",
           u"Prints and returns the on-line medium of the juke box after LastOLM (the first for 0),\n",
           u"only those of RemoveType when it is given; 0 after the last.\n") {
    void* raw = nullptr;
    _msOLMHandle olm = nullptr;
    if (!cpArgGetAddress(shell, u"JBHandle", 0, jukeboxIsLive, u"juke box of msms\\JBScan", &raw) ||
        !walkArg(shell, u"LastOLM", olmIsLive, u"on-line medium of msms\\OLMScan", olm))
        return 0;
    auto* jukebox = static_cast<_msJBHandle>(raw);
    uint32_t removeType = 0;
    // Whether the argument was given is kept apart from its value, so a typed RemoveType of 0
    // selects the media whose RemoveStatus is 0 instead of turning the filter off.
    const bool filtered = cpArgGetUINT32(shell, u"RemoveType", &removeType);
    // Taken only after walkArg has returned, because olmIsLive locks the ListMutex of the
    // jukeboxes itself. It then stays held through the print, which reads the fields of the record
    // found.
    std::lock_guard lists(jukebox->ListMutex);
    // Steps before it tests, so LastOLM itself is not returned again. With RemoveStatus 1, 2, 1 in
    // the list and RemoveType 1, a call with the first medium skips the second and returns the
    // third. The null test comes first and guards the read of RemoveStatus at the end of the list.
    do {
        olm = msmsOLMScan(jukebox, olm);
    } while (olm && filtered && olm->Public.RemoveStatus != removeType);
    if (!olm) return 0;
    piciPrintf(screen, u"OLM Name = %s\n, Slot = %u, ID = %u, Inventoried = %u DataType = %lu\n",
               ms::fieldText(olm->Public.Media.LabelName, std::size(olm->Public.Media.LabelName)),
               olm->Public.HomeSlotNumber, olm->Public.Media.Id, olm->Public.Inventoried, olm->Public.Media.DataType);
    return reinterpret_cast<uintptr_t>(olm);
}

}  // namespace

// Compares addresses and does not dereference `p`, so any number typed at the console may be
// passed. Null gives FALSE, since the walk hands out only non-null handles.
BOOLEAN msmsJukeBoxIsLive(const void* p) {
    return anyJukeBox([&](_msJBHandle j) { return j == p; }) ? TRUE : FALSE;
}

void msmsCommandRegister() {
    cpCommandRegister(cmdJBScan);
    cpCommandRegister(cmdDevScan);
    cpCommandRegister(cmdOLMScan);
}
