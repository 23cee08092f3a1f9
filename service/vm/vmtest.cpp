// The vm\ console commands: objects opened, reserved and closed by hand,
// the object list's dumps and counters, test object lists and the
// reservation loop. Addresses typed at the console (object handles, test
// lists and objects, catalog ids, task ids) are taken only when this
// module handed them out and has not taken them back, or when they lie in
// memory the command processor handed out.
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "platform/text/krfmt.h"
#include "service/dc/dc.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmop.h"
#include "service/vm/vmtest.h"
#include "service/vm/vmtest_internal.h"

using namespace vm;

// Lets an operator work the Active Object List from the console: open, reserve, close and dump
// objects, and put them under load with test lists and a reservation loop. A command reads its
// arguments through the cpArg helpers, leaves with 0 when a required one is missing or refused,
// and hands results back as an address or number. Addresses of test lists and objects are checked
// against testLists and testObjects, so an entry must be added there before its address is usable
// and removed before its memory goes. A __vmTestObjectList owns its __vmTestObjects, and each of
// these owns one open object handle and a semaphore that stands for "reserved by the test". The
// parked notification callback and the stop flag of the reservation loop are shared by all
// consoles, and vmCommandRegister makes the commands known.
struct __vmTestObject {
    std::u16string Path;
    __cmCatalogID CatalogID;
    // Opened with a count of 1. TestObjectReserve takes it and TestObjectRelease gives it back, so
    // a release request waits on it for as long as the test holds the object.
    __pismSemaphore BlockSem = nullptr;
    // The times are in seconds. OpenIterations counts down while TestObjectModify runs, so a list
    // dump from another console shows how many rounds are left.
    uint32_t OpenTime = 0, CloseTime = 0, OpenIterations = 0;
    // Stays null until the open has succeeded; testObjectFree relies on this to know whether there
    // is a handle to close.
    _vmObjectHandle ObjectHandle = nullptr;
    // Set between TestObjectReserve and TestObjectRelease and shown by the list dump; the blocking
    // itself is done by BlockSem.
    BOOLEAN Block = FALSE;
};

struct __vmTestObjectList {
    std::list<std::unique_ptr<__vmTestObject>> ObjectList;
    // Guards ObjectList. It is part of the list, so it has to be unlocked before the list is
    // deleted.
    std::mutex ListMutex;
};

namespace vm::cmd {

// Reads a text argument into a zero-filled buffer of `capacity` characters and cuts it at the
// first zero. A missing argument and an empty one both give an empty string; `given` tells them
// apart.
std::u16string argText(__cpHandle shell, const char16_t* name, uint32_t capacity, bool* given) {
    std::u16string buffer(capacity, u'\0');
    const bool ok = __cpasArgVGetCHARPZ(shell, name, 0, buffer.data(), capacity, KR_WFILE, __LINE__) != FALSE;
    if (given) *given = ok;
    if (!ok) return {};
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return buffer;
}

}  // namespace vm::cmd

using vm::cmd::argText;

namespace {

// The addresses handed out and not yet taken back. A typed address is looked up here before it is
// used as a pointer, so a destroyed list or closed object is refused without touching its memory.
cpHandleSet testLists, testObjects;

BOOLEAN testListLive(const void* a) { return testLists.has(a) ? TRUE : FALSE; }
BOOLEAN testObjectLive(const void* a) { return testObjects.has(a) ? TRUE : FALSE; }

// The parked notification callback of vm\NotifySet.
std::mutex notifyMutex;
// A non-null value means that a callback is parked and can be put back. It is used with
// notifyMutex held, together with savedContext.
vmaoObjectNotifyCB savedCB = nullptr;
void* savedContext = nullptr;

// One flag for all reservation loops: ReserveTestCancel sets it, and the start of a ReserveTest
// clears it.
std::atomic<bool> reserveTestStop{false};

// The size of 0 goes with a liveness test: the address must be a handle vmaoHandleLive knows, not
// a range of console memory. On failure `out` is left alone.
bool handleGet(__cpHandle shell, const char16_t* name, _vmObjectHandle* out) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, name, 0, vmaoHandleLive, u"an open Holdfast object handle", &p)) return false;
    *out = static_cast<_vmObjectHandle>(p);
    return true;
}

// A task id: 0 for none, else 20 bytes of memory the console holds.
bool taskGet(__cpHandle shell, const char16_t* name, KRtmTaskID* out) {
    // The raw value is read first because 0 is a valid answer meaning no task. A range check
    // straight away would have to treat that 0 as an address.
    void* raw = nullptr;
    if (!cpArgGetVOIDP(shell, name, &raw)) return false;
    *out = nullptr;
    if (!raw) return true;
    void* p = nullptr;
    // Reads the same argument again, now requiring that the whole structure lies in memory the
    // console holds.
    if (!cpArgGetAddress(shell, name, sizeof(KRtmTaskIDStruct), nullptr, u"a task id", &p)) return false;
    *out = static_cast<KRtmTaskID>(p);
    return true;
}

// The caller owns the path and frees it with sfspStorePathFree.
KRsfStorePath pathOf(const char16_t* text) { return sfspStorePathCreate(NTSystemRooted, text, nullptr, nullptr); }

// --- The object list's dumps ------------------------------------------------------------

const char16_t* typeText(uint32_t openType, bool container) {
    // Compares the type the object was opened as with what its current instance is. The "was"
    // forms mark a disagreement: opened as ordinary while the instance is a container gives
    // "Ordinary(was C)".
    switch (openType) {
        case vmObjectTypeNone: return container ? u"Container(N)" : u"Ordinary(N)";
        case vmObjectTypeUnknown: return container ? u"Container(U)" : u"Ordinary(U)";
        case vmObjectTypeOrdinary: return container ? u"Ordinary(was C)" : u"Ordinary";
        case vmObjectTypeContainer: return container ? u"Container" : u"Container(was O)";
        default: return u"*INVALID*";
    }
}

// The values have gaps: 3 and 5, like anything above 6, come out as *INVALID*.
const char16_t* cacheStatusText(uint32_t status) {
    switch (status) {
        case 0: return u"Unknown(modified)";
        case 1: return u"NotSafe";
        case 2: return u"PendingOffsite";
        case 4: return u"Safe";
        case 6: return u"Invalid(not known)";
        default: return u"*INVALID*";
    }
}

const char16_t* yesNo(bool b) { return b ? u"Yes" : u"No"; }

// One object (its mutex held).
void objectDump(__piciScreenHandle screen, _vmaoObject* o) {
    // A reference and not a copy, hence the need for the mutex. List dumps show this instance as
    // it stands in memory, whereas DumpObject calls currentInstanceValidate first.
    const __vmaoObjectInstance& ci = o->CurrentInstance;
    piciPrintf(screen, u"Object:0x%x  Type:%s  ID:%u/%u  Loc=", uint32_t(reinterpret_cast<uintptr_t>(o)),
               typeText(o->OpenType, ci.IsContainer), o->CatalogID.CatalogNumber, o->CatalogID.RecordNumber);
    const vmStorageLocation& l = o->StorageLocation;
    if (l.Type == vmStorageLocationDiskCache)
        piciPrintf(screen, u"DC:%u (%s) Flags %x\n", l.Value1, cacheStatusText(o->DiskCacheStatus), l.Flags);
    else if (l.Type == vmStorageLocationOnlineTape)
        piciPrintf(screen, u"OnlineTape:%u/%u/%u/%u\n", l.Value3, l.Value1, l.Value2, 0);
    else
        piciPrintf(screen, u"<none>\n");
    // An object can stay in the list without a path, so the pointer is tested before the name is
    // taken.
    piciPrintf(screen, u"    Path=%s\n", o->Path ? o->Path->Name : u"(removed)");
    uint32_t granted = 0, waiting = 0;
    // The conditional picks which counter to raise. Three entries of which one is granted are
    // shown as "1+2".
    for (const auto& e : o->ReserveQueue) ++(e.Granted ? granted : waiting);
    // Depends on the order of the reserve types: vmReserveTypeModify and whatever ranks above it
    // count as Modify, lower ones as Read.
    const char16_t* reserved = !o->GrantedReserveEntry                                    ? u"No"
                               : o->GrantedReserveEntry->Type >= vmReserveTypeModify ? u"Modify"
                                                                                       : u"Read";
    piciPrintf(screen, u"    Open:%u  Reserved:%s  ReserveQueue:%u+%u%s  CatObj:0x%x (Res:%u)\n", o->OpenHandleCount,
               reserved, granted, waiting, o->ReserveQueue.size() < 2 ? u"-" : u"", 0u, 0u);
    const pidtTime time = pidtTime(ci.InstanceStamp);
    const char16_t* text = pidtCTimeGet(&time);
    // The "+" tells that older instances are queued behind the current one. The time is cut to 19
    // characters, which in ctime's layout ends after the seconds and drops the year and the line
    // break.
    piciPrintf(screen, u"    Instance=>  ToBeStored:%s%s  Time=%.19s\n", yesNo(o->ToBeStored), o->Older.empty() ? u"" : u"+",
               text ? text : u"");
    piciPrintf(screen, u"    Modified:%s (Properties:%s  Security:%s  DiskCache:%s)\n", yesNo(ci.ModifiedFlags != 0),
               yesNo(ci.ModifiedFlags & vmModifiedProperties), yesNo(ci.ModifiedFlags & vmModifiedSecurity),
               yesNo(ci.ModifiedFlags & vmModifiedData));
    // The size is a 64-bit little-endian number at offset 48 of the properties, printed as high
    // and low halves: 0x100000005 appears as "1,5".
    const uint64_t size = kr::le::get64(ci.Properties + 48);
    piciPrintf(screen, u"    Size:%d,%d\n", uint32_t(size >> 32), uint32_t(size));
}

// Walks the list from its back, where the most recently used objects are, and stops after `count`
// objects have been printed. A count of 0 or less prints just the totals.
void aolDump(__piciScreenHandle screen, int32_t count, bool openOnly) {
    AoGlobals& g = ao();
    // Taken before any object's mutex and held for the whole walk, so the iterator stays valid
    // while objects are printed. Code that needs both locks has to keep this order to avoid a
    // deadlock.
    std::lock_guard list(g.ObjectListMutex);
    int32_t shown = 0;
    for (auto it = g.ObjectList.rbegin(); it != g.ObjectList.rend() && shown < count; ++it) {
        _vmaoObject* o = *it;
        std::lock_guard lock(o->Mutex);
        // Skipped objects do not use up the count: with a count of 5, the first five open objects
        // are shown however many closed ones lie between them.
        if (openOnly && o->OpenHandleCount == 0) continue;
        objectDump(screen, o);
        ++shown;
    }
    // These totals cover the whole list, not just the objects printed above.
    piciPrintf(screen, u"\n    Total objects = %d, open objects = %d\n", g.ObjectListTotalCount.load(),
               g.ObjectListOpenCount.load());
}

int32_t countArg(__cpHandle shell) {
    int32_t count = 999999;
    // The default is set again after a failed read, so a value the call may have left behind is
    // not used.
    if (!cpArgGetINT32(shell, u"Count", &count)) count = 999999;
    return count;
}

// --- Commands --------------------------------------------------------------------------------

CP_COMMAND(cmdNotifySet, u"vm\\NotifySet [<Enabled:BOOLEAN>]", u"NotifySet: Enables or disables notification\n",
           u"Enables or disables the Holdfast manager's object notification.\n") {
    BOOLEAN enabled = FALSE;
    const bool given = cpArgGetBOOLEAN(shell, u"Enabled", &enabled);
    AoGlobals& g = ao();
    std::lock_guard parked(notifyMutex);
    // The parked pair is locked first and the live pair second. Both locks are held to the end, so
    // callback and context change together and the message below reports the state this command
    // produced.
    std::lock_guard n(g.NotifyMutex);
    // Without an argument the command toggles: a parked callback is put back, otherwise the live
    // one is parked.
    const bool on = given ? enabled != FALSE : savedCB != nullptr;
    if (on) {
        // Enabling with nothing parked changes nothing, so a callback that is already live is
        // kept.
        if (savedCB) {
            g.ObjectNotifyCB = savedCB;
            g.ObjectNotifyContext = savedContext;
            savedCB = nullptr;
            savedContext = nullptr;
        }
    } else {
        // Parks the callback just once. A second disable would otherwise overwrite the parked
        // callback with null, and it could not be restored.
        if (!savedCB) {
            savedCB = g.ObjectNotifyCB;
            savedContext = g.ObjectNotifyContext;
        }
        g.ObjectNotifyCB = nullptr;
        g.ObjectNotifyContext = nullptr;
    }
    // Reports what is really set: if no callback was registered to begin with, the answer after
    // enabling is still "disabled".
    if (g.ObjectNotifyCB)
        piciPrintf(screen, u"Notification is enabled to callback at 0x%x.\n",
                   uint32_t(reinterpret_cast<uintptr_t>(g.ObjectNotifyCB)));
    else
        piciPrintf(screen, u"Notification is disabled.\n");
    return 0;
}

CP_COMMAND(cmdOpenByID, u"vm\\OpenByID:_vmObjectHandle <CatalogID:__cmCatalogID*>",
           u"OpenByID: Opens a VM object by Catalog ID\n", u"Opens a VM object by its catalog id.\n") {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"CatalogID", sizeof(__cmCatalogID), nullptr, u"a catalog id", &p)) return 0;
    __cmCatalogID id;
    std::memcpy(&id, p, sizeof id);
    // The handle stays open after the command and belongs to the operator, who gives it back with
    // vm\ObjectClose.
    return reinterpret_cast<uintptr_t>(vmaoObjectOpenByID(id));
}

CP_COMMAND(cmdOpenByPath, u"vm\\OpenByPath:_vmObjectHandle <PathString:CHARPZ> <TaskID:KRtmTaskID> [<Type:vmObjectType>]",
           u"OpenByPath: Opens a VM object by source path name\n",
           u"Opens a VM object by its system-rooted source path.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"PathString", 300, &given);
    KRtmTaskID task = nullptr;
    if (!given || !taskGet(shell, u"TaskID", &task)) return 0;
    uint32_t type = vmObjectTypeUnknown;
    if (!cpArgGetUINT32(shell, u"Type", &type)) type = vmObjectTypeUnknown;
    // Checked before anything is allocated, so this way out has nothing to free.
    if (text.size() < 2 || text[0] != u'\\' || text[1] != u'\\') {
        piciPrintf(screen, u"OpenByPath: Path must be system-rooted: %s\n", text);
        return 0;
    }
    KRsfStorePath path = sfspStorePathAlloc(300);
    sfspStorePathSet(path, NTSystemRooted, text.c_str());
    _vmObjectHandle h = nullptr;
    // The path is ours whether or not the open succeeds, so it is freed on both ways and the error
    // is then passed on to the console.
    TRY {
        h = vmaoObjectOpenByPath(path, task, vmObjectType(type), FALSE, nullptr);
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
    return reinterpret_cast<uintptr_t>(h);
}

CP_COMMAND(cmdAOLDump, u"vm\\AOLDump [<Count:INT32>]", u"AOLDump: Dump contents of Active Object List\n",
           u"Dumps the objects of the Active Object List, the most recently used first.\n") {
    aolDump(screen, countArg(shell), false);
    return 0;
}

CP_COMMAND(cmdAOLOpenDump, u"vm\\AOLOpenDump [<Count:INT32>]", u"AOLOpenDump: Dump open objects in Active Object List\n",
           u"Dumps the open objects of the Active Object List.\n") {
    aolDump(screen, countArg(shell), true);
    return 0;
}

CP_COMMAND(cmdCounters, u"vm\\Counters", u"Counters: Display VM counters\n", u"Displays the VM counters.\n") {
    // The values are read one after another without a common lock, so on a busy system they need
    // not fit together exactly.
    TestCounters& c = counters();
    AoGlobals& g = ao();
    piciPrintf(screen, u"Objects: %6d   open, current/max: %d/%d\n", g.ObjectListTotalCount.load(),
               g.ObjectListOpenCount.load(), c.ObjectListOpenCountMax.load());
    piciPrintf(screen, u"            with GSL, current/total: %d/%d\n", c.ReserveQueueAllocated.load(),
               c.ReserveQueueAllocatedTotal.load());
    piciPrintf(screen, u"        inserted: %6d\n", c.ObjectListInsert.load());
    piciPrintf(screen, u"         removed: %6d   when modified: %d  grouped: %d\n", c.ObjectListRemove.load(),
               c.ObjectListRemoveModified.load(), c.ObjectListRemoveGrouped.load());
    piciPrintf(screen, u"Instances stored: %6d   pushed: %d\n", c.InstanceStored.load(), c.InstancePushed.load());
    piciPrintf(screen, u"  Handles opened: %6d   max per object: %d\n", c.HandleOpened.load(), c.OpenHandleCountMax.load());
    piciPrintf(screen, u"    Reservations: %6d   by CB: %d   release CB: %d\n", c.ReservationGranted.load(),
               c.ReservationGrantedCB.load(), c.ReleaseRequestCB.load());
    piciPrintf(screen, u" In GroupedStore: %6d   max: %d   creates: %d\n", vmaoGroupedStoreCountGet(), c.GroupedStoreCountMax.load(),
               c.GroupedStoreCreateCount.load());
    piciPrintf(screen, u"Catalog Handles : %d\n", c.CatalogHandles.load());
    return 0;
}

CP_COMMAND(cmdCountersZero, u"vm\\CountersZero", u"CountersZero: Reset VM counters\n", u"Sets the VM counters to 0.\n") {
    TestCounters& c = counters();
    // Clears the entries of TestCounters listed here. The total and open counts of the object list
    // live in AoGlobals and describe real objects, so they are left alone.
    for (std::atomic<uint32_t>* v :
         {&c.ObjectListOpenCountMax, &c.ObjectListInsert, &c.ObjectListRemove, &c.ObjectListRemoveModified,
          &c.ObjectListRemoveGrouped, &c.InstanceStored, &c.InstancePushed, &c.HandleOpened, &c.OpenHandleCountMax,
          &c.ReservationGranted, &c.ReservationGrantedCB, &c.ReleaseRequestCB, &c.ReserveQueueAllocated,
          &c.ReserveQueueAllocatedTotal, &c.GroupedStoreCountMax, &c.GroupedStoreCreateCount, &c.CatalogHandles})
        *v = 0;
    return 0;
}

CP_COMMAND(cmdParams, u"vm\\Params [<ObjectListPurgeAddLimit:UINT32>] [<ObjectListNotOpenLimit:UINT32>]",
           u"Params : Set parameters for VM\n", u"Sets the object list's tuning values; 0 keeps a value.\n") {
    AoGlobals& g = ao();
    uint32_t add = 0, notOpen = 0;
    // The limits are changed under the list's mutex, and both are printed afterwards, so the
    // command without arguments simply shows them.
    std::lock_guard list(g.ObjectListMutex);
    // A missing argument and an explicit 0 both keep the old value.
    if (cpArgGetUINT32(shell, u"ObjectListPurgeAddLimit", &add) && add) g.ObjectListPurgeAddLimit = add;
    if (cpArgGetUINT32(shell, u"ObjectListNotOpenLimit", &notOpen) && notOpen) g.ObjectListNotOpenLimit = notOpen;
    piciPrintf(screen, u"ObjectListPurgeAddLimit = %d\n", g.ObjectListPurgeAddLimit);
    piciPrintf(screen, u"ObjectListNotOpenLimit = %d\n", g.ObjectListNotOpenLimit);
    return 0;
}

CP_COMMAND(cmdObjCatalogIDGet, u"vm\\ObjCatalogIDGet:__cmCatalogID* <ObjectHandle:_vmObjectHandle>",
           u"ObjCatalogIDGet: Get a catalog ID from an object handle\n", u"Returns a copy of the object's catalog id.\n") {
    _vmObjectHandle h = nullptr;
    if (!handleGet(shell, u"ObjectHandle", &h)) return 0;
    __cmCatalogID id;
    vmaoObjectCatalogIDGet(h, &id);
    // The copy is made in the console's own memory because `id` ends with this function, and
    // because commands such as vm\OpenByID accept an id's address only from such memory.
    void* copy = _cpvdMalloc(sizeof id);
    std::memcpy(copy, &id, sizeof id);
    return reinterpret_cast<uintptr_t>(copy);
}

CP_COMMAND(cmdObjectReserve, u"vm\\ObjectReserve <Object:_vmObjectHandle> [<ReserveType:vmReserveType> <CacheSlot:BOOLEAN>]",
           u"ObjectReserve: Reserves an object in the vm.\n", u"Reserves an object, waiting as long as it takes.\n") {
    _vmObjectHandle h = nullptr;
    if (!handleGet(shell, u"Object", &h)) return 0;
    // Defaults to a modify reservation without a cache slot; the values are set again when an
    // argument cannot be read.
    uint32_t type = vmReserveTypeModify;
    BOOLEAN slot = FALSE;
    if (!cpArgGetUINT32(shell, u"ReserveType", &type)) type = vmReserveTypeModify;
    if (!cpArgGetBOOLEAN(shell, u"CacheSlot", &slot)) slot = FALSE;
    // With no grant callback the call itself waits for the reservation. The reservation outlives
    // the command and is held until the handle is closed with vm\ObjectClose.
    vmaoReserve(h, vmReserveType(type), slot, 0x7FFFFFFF, nullptr, nullptr, nullptr, nullptr);
    return 0;
}

CP_COMMAND(cmdObjectClose, u"vm\\ObjectClose <Object:_vmObjectHandle>", u"ObjectClose: Closes an object in the vm.\n",
           u"Releases the object's reservation and closes the handle.\n") {
    _vmObjectHandle h = nullptr;
    if (!handleGet(shell, u"Object", &h)) return 0;
    vmaoObjectClose(h);
    return 0;
}

CP_COMMAND(cmdRemoveCatalog, u"vm\\RemoveCatalog <Path:CHARPZ>", u"RemoveCatalog: Removes a system or volume from the catalog\n",
           u"Removes a system or a volume, with its objects, from the catalog.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 300, &given);
    if (!given) return 0;
    KRsfStorePath path = pathOf(text.c_str());
    // Accepts a server ("\\SRV") or a volume ("\\SRV\C:"). A path below the volume throws
    // vmErrorBelowVolume, which reaches the console after the path has been freed; the success
    // message is then not printed.
    TRY {
        vmCatalogRemove(path);
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
    piciPrintf(screen, u"Removed %s from the catalog\n", text);
    return 0;
}

CP_COMMAND(cmdPolicyCancel, u"vm\\PolicyCancel <TaskID:KRtmTaskID>", u"PolicyCancel: Remove all AOL items for a given policy\n",
           u"Removes the objects of the task's policy from the Active Object List.\n") {
    KRtmTaskID task = nullptr;
    // taskGet accepts 0 as "no task", but there is no policy to cancel for it, so it is turned
    // away here.
    if (!taskGet(shell, u"TaskID", &task) || !task) return 0;
    // The typed task is first translated to its associated task, and that one is handed to the
    // cancellation.
    vmaoPolicyCancel(vmaoAssociatedTaskGet(task));
    return 0;
}

CP_COMMAND(cmdAccess, u"vm\\access <Path:CHARPZ>", u"access: Returns TRUE if the path exists\n",
           u"Tells whether the path maps to a catalog id.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 300, &given);
    if (!given) return 0;
    KRsfStorePath path = pathOf(text.c_str());
    const BOOLEAN exists = vmaoPathAccessCheck(path);
    sfspStorePathFree(path);
    piciPrintf(screen, u"Path %s\n", exists ? u"exists" : u"doesn't exist");
    // The result is returned as well as printed, so a console expression can use it.
    return exists;
}

CP_COMMAND(cmdGroupedDataGet, u"vm\\GroupedDataGet:_vmaoGroupedOverflowData <CatalogID:__cmCatalogID*>",
           u"GroupedDataGet: Returns information on a grouped object in the overflow dataset\n",
           u"Returns a copy of the object's grouped-store record, or nothing when it has none.\n") {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"CatalogID", sizeof(__cmCatalogID), nullptr, u"a catalog id", &p)) return 0;
    __cmCatalogID id;
    std::memcpy(&id, p, sizeof id);
    const std::optional<_vmaoGroupedOverflowData> d = vmaoGroupedDataGet(id);
    // No record is a normal answer and gives 0; it is not treated as an error.
    if (!d) return 0;
    void* copy = _cpvdMalloc(sizeof *d);
    // Copied byte by byte into console memory, which works as long as the record holds plain data
    // and owns nothing.
    std::memcpy(copy, &*d, sizeof *d);
    return reinterpret_cast<uintptr_t>(copy);
}

CP_COMMAND(cmdPruneObjects, u"vm\\PruneObjects <NotOpenLimit:UINT32>",
           u"PruneObjects: Prune AOL object down to specified not open limit\n",
           u"Drops records nobody holds down to the limit and waits for the prune to end.\n") {
    uint32_t limit = 0;
    // Has no default, because 0 is a meaningful limit; without the argument nothing is pruned.
    if (!cpArgGetUINT32(shell, u"NotOpenLimit", &limit)) return 0;
    vmaoObjectListPruneStart(limit);
    // Starting the prune does not wait for it, so the wait is needed before the message can say
    // that it has run.
    pruneWait();
    piciPrintf(screen, u"Pruner has run.\n");
    return 0;
}

CP_COMMAND(cmdValidateObjectContents, u"vm\\ValidateObjectContents <Enable>",
           u"ValidateObjectContents: Enable or Disable object contents validation after its modification is completed.\n",
           u"Sets the object-contents validation flag.\n") {
    uint32_t enable = 0;
    if (!cpArgGetUINT32(shell, u"Enable", &enable)) return 0;
    // Just the low byte decides: 1 and 257 switch validation on, 0 and 256 switch it off.
    ao().ValidateObjectContents = (enable & 0xFF) != 0;
    return 0;
}

CP_COMMAND(cmdHsmPiciLevel, u"vm\\HsmPiciLevel <Level>",
           u"HsmPiciLevel: Set the pici level at which HSM requests information will be displayed to 1, 2 or 3.\n",
           u"Sets the console level of restore-from-tape messages.\n") {
    uint32_t level = 0;
    if (!cpArgGetUINT32(shell, u"Level", &level)) return 0;
    ao().HsmPiciLevel = level;
    piciPrintf(screen, u"HSM request information is now displayed at pici level %d.\n", level);
    return 0;
}

CP_COMMAND(cmdDumpObject, u"vm\\DumpObject  <CatalogNumber:UINT32> <RecordNumber:UINT32> ",
           u"DumpObject: Dumps an object from the AOL\n", u"Dumps one object of the Active Object List.\n") {
    uint32_t n = 0, r = 1;
    if (!cpArgGetUINT32(shell, u"CatalogNumber", &n)) n = 0;
    // The record number defaults to 1 and the catalog number to 0 when they are not given.
    if (!cpArgGetUINT32(shell, u"RecordNumber", &r)) r = 1;
    _vmObjectHandle h = vmaoObjectOpenByID({n, r});
    // The object's mutex is held inside this block, so it is released again before vmaoObjectClose
    // is called, both after a normal dump and after an error.
    TRY {
        _vmaoObject* o = vmaoHandleValidate(h, FALSE);
        std::lock_guard lock(o->Mutex);
        currentInstanceValidate(o);
        objectDump(screen, o);
    } CATCH {
        vmaoObjectClose(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
    return 0;
}

// --- Test object lists -------------------------------------------------------------------

bool listGet(__cpHandle shell, __vmTestObjectList** out) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"ListHandle", 0, testListLive, u"a test object list", &p)) return false;
    *out = static_cast<__vmTestObjectList*>(p);
    return true;
}

bool testObjectGet(__cpHandle shell, const char16_t* name, __vmTestObject** out) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, name, 0, testObjectLive, u"a test object", &p)) return false;
    *out = static_cast<__vmTestObject*>(p);
    return true;
}

// Releases what a test object holds but not its memory, which stays with the unique_ptr of the
// caller. It also serves a failed TestObjectOpen, where the object was never registered and may
// have no handle.
void testObjectFree(__vmTestObject* t) {
    testObjects.remove(t);
    if (t->ObjectHandle) {
        // An error from the close is printed and not passed on, so that destroying a list
        // continues with its remaining objects.
        TRY {
            vmaoObjectClose(t->ObjectHandle);
        } CATCH {
            piciPrintf(nullptr, u"vmaoObjectClose threw %x\n", CATCH_CODE);
        } END
    }
    // Closed after the handle, because testReleaseRequest, which a reservation of this handle may
    // call, uses the semaphore.
    if (t->BlockSem) pismSemaphoreClose(t->BlockSem);
}

CP_COMMAND(cmdTestListHandleCreate, u"vm\\TestListHandleCreate:__vmTestObjectListHandle",
           u"TestListHandleCreate: Create a test object list handle\n",
           u"Allocate a test object list handle, and fill it with the a new gsl and a\n",
           u"mutex.  It must be removed with vm\\TestListHandleDestroy\n") {
    auto* list = new __vmTestObjectList;
    // From here on the address is accepted by the other test commands, until TestListHandleDestroy
    // takes it back.
    testLists.add(list);
    return reinterpret_cast<uintptr_t>(list);
}

CP_COMMAND(cmdTestListHandleDestroy, u"vm\\TestListHandleDestroy <ListHandle:__vmTestObjectListHandle>",
           u"TestListHandleDestroy: Destroy a test object list handle\n",
           u"Destroy a tape list handle that was allocated in vm\\TestListHandleCreate.\n",
           u"All objects that were currently reserved will be released, and their\n", u"memory will be freed.\n") {
    __vmTestObjectList* list = nullptr;
    // The removal also decides who may delete: if two consoles destroy the same list at once, just
    // one gets true and the other leaves here.
    if (!listGet(shell, &list) || !testLists.remove(list)) return 0;
    {
        std::lock_guard lock(list->ListMutex);
        while (!list->ObjectList.empty()) {
            // Releases the handle and semaphore while the object still exists; removing the front
            // entry then frees its memory.
            testObjectFree(list->ObjectList.front().get());
            list->ObjectList.pop_front();
        }
    }
    // The lock above has ended with its block, which it must, since the mutex is deleted along
    // with the list.
    delete list;
    return 0;
}

CP_COMMAND(cmdTestListHandleDump, u"vm\\TestListHandleDump <ListHandle:__vmTestObjectListHandle>",
           u"TestListHandleDump: Dump a list of test objects.\n",
           u"Dump a list of test objects.  Create the list with the call\n", u"vm\\TestListHandleCreate.\n") {
    __vmTestObjectList* list = nullptr;
    if (!listGet(shell, &list)) return 0;
    // Keeps objects from being added to or closed in this list while it is printed; the addresses
    // shown are the ones the TestObject commands take.
    std::lock_guard lock(list->ListMutex);
    for (const auto& t : list->ObjectList) {
        piciPrintf(screen, u"Object at 0x%x\n", uint32_t(reinterpret_cast<uintptr_t>(t.get())));
        piciPrintf(screen, u"    CatID: 0x%x/0x%x\n", t->CatalogID.CatalogNumber, t->CatalogID.RecordNumber);
        piciPrintf(screen, u"    Name: %s\n", t->Path);
        piciPrintf(screen, u"    OpenTime: %lu CloseTime %lu OpenCount: %lu\n", t->OpenTime, t->CloseTime,
                   t->OpenIterations);
        piciPrintf(screen, u"    Handle: 0x%x Should Block %d\n", uint32_t(reinterpret_cast<uintptr_t>(t->ObjectHandle)),
                   t->Block);
    }
    return 0;
}

CP_COMMAND(cmdTestObjectOpen,
           u"vm\\TestObjectOpen:__vmTestObjectHandle <ListHandle:__vmTestObjectListHandle> <FileName:CHARPZ> "
           u"<TaskID:KRtmTaskID>",
           u"TestObjectOpen: Open a __vmTestObjectHandle for a file protected in the catalog.\n",
           u"Open a __vmTestObjectHandle for a file protected in the catalog.  Use\n",
           u"vm\\TestObjectClose to close the object.  See also testobjectsignal,\n",
           u"testobjectblock, TestObjectModify.\n") {
    __vmTestObjectList* list = nullptr;
    bool given = false;
    if (!listGet(shell, &list)) return 0;
    const std::u16string name = argText(shell, u"FileName", 300, &given);
    KRtmTaskID task = nullptr;
    if (!given || !taskGet(shell, u"TaskID", &task)) return 0;
    // Held over the whole open, so a dump or close on the same list waits until the object has
    // been added or the open has failed.
    std::lock_guard lock(list->ListMutex);
    auto t = std::make_unique<__vmTestObject>();
    t->Path = name;
    // The count of 1 lets the first TestObjectReserve through at once.
    t->BlockSem = pismSemaphoreOpen(1);
    KRsfStorePath path = sfspStorePathAlloc(260);
    // On an error testObjectFree closes the handle if the open had already succeeded and the
    // catalog id was what failed. The object's memory goes with the unique_ptr as the error is
    // passed on.
    TRY {
        sfspStorePathSet(path, NTSystemRooted, name.c_str());
        t->ObjectHandle = vmaoObjectOpenByPath(path, task, vmObjectTypeOrdinary, FALSE, nullptr);
        vmaoObjectCatalogIDGet(t->ObjectHandle, &t->CatalogID);
    } CATCH {
        sfspStorePathFree(path);
        testObjectFree(t.get());
        THROW_LAST;
    } END
    sfspStorePathFree(path);
    // Taken before the move, which leaves `t` empty.
    __vmTestObject* raw = t.get();
    list->ObjectList.push_back(std::move(t));
    // Registered last, so the address is accepted only for an object that is fully built and owned
    // by the list.
    testObjects.add(raw);
    return reinterpret_cast<uintptr_t>(raw);
}

CP_COMMAND(cmdTestObjectClose, u"vm\\TestObjectClose <ListHandle:__vmTestObjectListHandle> <Object:__vmTestObjectHandle>",
           u"TestObjectClose: Close a __vmTestObjectHandle for a file protected in the catalog.\n",
           u"Close a __vmTestObjectHandle for a file protected in the catalog.  Use\n",
           u"vm\\TestObjectOpen to open the object.  See also testobjectsignal,\n",
           u"testobjectblock, TestObjectModify, TestObjectReserve, TestObjectRelease.\n") {
    __vmTestObjectList* list = nullptr;
    __vmTestObject* t = nullptr;
    if (!listGet(shell, &list) || !testObjectGet(shell, u"Object", &t)) return 0;
    std::lock_guard lock(list->ListMutex);
    // Looks in the named list alone. An object that is live but belongs to another list is left
    // open, and the command still returns 0.
    for (auto it = list->ObjectList.begin(); it != list->ObjectList.end(); ++it)
        if (it->get() == t) {
            // Must come before the erase, which deletes the object; the break then follows because
            // the iterator is no longer valid.
            testObjectFree(t);
            list->ObjectList.erase(it);
            break;
        }
    return 0;
}

// Called when the reservation is wanted by someone else. Between reserve and release the semaphore
// is at 0, so the caller is held here; the signal afterwards puts back the count that the wait
// took.
void testReleaseRequest(void* context, _vmObjectHandle) {
    auto* t = static_cast<__vmTestObject*>(context);
    // Returns once vm\TestObjectRelease has freed the semaphore.
    pismSemaphoreWait(t->BlockSem, 0x7FFFFFFF);
    pismSemaphoreSignal(t->BlockSem);
}

CP_COMMAND(cmdTestObjectReserve, u"vm\\TestObjectReserve <Object:__vmTestObjectHandle>",
           u"TestObjectReserve: Reserve a test object.\n",
           u"Reserve a test object.  It will block all access to the object until the\n",
           u"release is called.  The objects semaphore will be secured.\n") {
    __vmTestObject* t = nullptr;
    if (!testObjectGet(shell, u"Object", &t)) return 0;
    // Taken before the reservation, so that a release request arriving right after the grant
    // already finds it closed. A second reserve without a release waits on this line.
    pismSemaphoreWait(t->BlockSem, 0x7FFFFFFF);
    t->Block = TRUE;
    // The object passes itself as the context, so it has to stay alive for as long as the
    // reservation can call back.
    vmaoReserve(t->ObjectHandle, vmReserveTypeModify, TRUE, 0x7FFFFFFF, nullptr, nullptr, testReleaseRequest, t);
    return 0;
}

CP_COMMAND(cmdTestObjectRelease, u"vm\\TestObjectRelease <Object:__vmTestObjectHandle>",
           u"TestObjectRelease: release a test object.\n",
           u"Release a test object.  It will unblock access to the object.  The objects\n", u"semaphore will be signaled.\n") {
    __vmTestObject* t = nullptr;
    if (!testObjectGet(shell, u"Object", &t)) return 0;
    // The reservation is given up first and the semaphore signalled last, so a waiting release
    // request returns when the object is already free. It expects an earlier TestObjectReserve,
    // whose semaphore count it gives back.
    vmaoRelease(t->ObjectHandle);
    t->Block = FALSE;
    pismSemaphoreSignal(t->BlockSem);
    return 0;
}

// Waits until `seconds` have passed by the seconds clock, looking once a second.
void secondsWait(uint32_t seconds) {
    // The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFFFE to 1 gives
    // 3 seconds. A wait of 0 returns at once.
    const uint32_t start = uint32_t(pidtTimeGet(nullptr));
    while (uint32_t(pidtTimeGet(nullptr)) - start < seconds) std::this_thread::sleep_for(std::chrono::seconds(1));
}

CP_COMMAND(cmdTestObjectModify,
           u"vm\\TestObjectModify <Object:__vmTestObjectHandle> <OpenCount:UINT32> <OpenTime:UINT32> <CloseTime:UINT32>",
           u"TestObjectModify: Mark the specified object as modified.\n",
           u"Mark the specified object as modified.  If the number of iterations is\n",
           u"greater than 1, then this function will block and do the modifications\n",
           u"until the iteration count has reached 0.\n") {
    __vmTestObject* t = nullptr;
    uint32_t count = 0, openTime = 0, closeTime = 0;
    if (!testObjectGet(shell, u"Object", &t) || !cpArgGetUINT32(shell, u"OpenCount", &count) ||
        !cpArgGetUINT32(shell, u"OpenTime", &openTime) || !cpArgGetUINT32(shell, u"CloseTime", &closeTime))
        return 0;
    piciPrintf(screen, u"File %s to be opened %lu times with times of (%lu/%lu)\n", t->Path, count, openTime, closeTime);
    // Kept in the object and not in local variables, so TestListHandleDump can show the progress
    // of a long run.
    t->OpenIterations = count;
    t->OpenTime = openTime;
    t->CloseTime = closeTime;
    // A count of 0 does no round at all.
    while (t->OpenIterations) {
        vmaoReserve(t->ObjectHandle, vmReserveTypeModify, FALSE, 0x7FFFFFFF, nullptr, nullptr, nullptr, nullptr);
        // The path is asked for under the modify reservation and dropped at once, as its text is
        // not needed. An error in here must still release the reservation, or the object would
        // stay locked for others.
        TRY {
            KRsfStorePath path = vmaoObjectDiskCachePathGet(t->ObjectHandle, nullptr);
            sfspStorePathFree(path);
            secondsWait(t->OpenTime);
        } CATCH {
            vmaoRelease(t->ObjectHandle);
            THROW_LAST;
        } END
        vmaoRelease(t->ObjectHandle);
        // This wait happens without the reservation, which gives others a chance at the object
        // between two rounds.
        secondsWait(t->CloseTime);
        --t->OpenIterations;
        // Prints the remaining count at multiples of 10 and a dot otherwise. A run of 25 shows
        // four dots, then 20; the last round ends with a dot, not with 0.
        if (t->OpenIterations % 10 == 0 && t->OpenIterations)
            piciPrintf(screen, u"%lu\n", t->OpenIterations);
        else
            piciPrintf(screen, u".");
    }
    return 0;
}

// --- The reservation loop ------------------------------------------------------------------

struct ReserveRun {
    // Set when an asynchronous reservation is granted; the loop waits on it.
    __pismEvent event = nullptr;
    // Atomic because the callback may come on another thread while the loop is polling it.
    std::atomic<bool> releaseRequested{false};
};

void reserveGranted(void* context, _vmObjectHandle) { pismEventSet(static_cast<ReserveRun*>(context)->event); }
// Just notes the request. The loop does the releasing, so that a reservation is given up in one
// place.
void reserveReleaseRequest(void* context, _vmObjectHandle) { static_cast<ReserveRun*>(context)->releaseRequested = true; }

// 0xffffffff means until the test is cancelled, looking every 100 ms. Any other time is slept in
// full, so a cancellation is noticed after it has passed.
void sleepMs(uint32_t ms) {
    if (ms == 0xFFFFFFFF) {
        while (!reserveTestStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CP_COMMAND(cmdReserveTest,
           u"vm\\ReserveTest <Path:CHARPZ> <TaskID:KRtmTaskID> <WaitTime:UINT32> <HoldTime:UINT32> "
           u"<WriteAccess:BOOLEAN> <Async:BOOLEAN> <AllowRelease:BOOLEAN> <Delay:UINT32>",
           u"ReserveTest: Starts a loop which repeatedly reserves an object\n",
           u"This test will loop until ReserveTestStop is run.  It is recommended that\n",
           u"this test be run from a separate command shell.\n", u"Path - is the path of the object to reserve\n",
           u"TaskID - task being processed\n", u"WaitTime is the number of milliseconds to wait for a reservation\n",
           u"(0xffffffff = wait forever)\n",
           u"HoldTime is the number of milliseconds to hold the reservation (0xffffffff\n", u"- hold forever)\n",
           u"Set Async to 1 if the reservation should be made via an asynchronous\n", u"callback\n",
           u"AllowRelease set to 1 indicates that a release request should be honored\n",
           u"Delay is the number of milliseconds before attempting the next reservation\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 260, &given);
    KRtmTaskID task = nullptr;
    uint32_t wait = 0, hold = 0, delay = 0;
    BOOLEAN write = FALSE, async = FALSE, allowRelease = FALSE;
    // All eight arguments are required, though TaskID may be 0 for no task.
    if (!given || !taskGet(shell, u"TaskID", &task) || !cpArgGetUINT32(shell, u"WaitTime", &wait) ||
        !cpArgGetUINT32(shell, u"HoldTime", &hold) || !cpArgGetBOOLEAN(shell, u"WriteAccess", &write) ||
        !cpArgGetBOOLEAN(shell, u"Async", &async) || !cpArgGetBOOLEAN(shell, u"AllowRelease", &allowRelease) ||
        !cpArgGetUINT32(shell, u"Delay", &delay))
        return 0;
    ReserveRun run;
    run.event = pismEventOpen(nullptr, FALSE, FALSE);
    // Cleared before the loop, since a flag left from an earlier cancellation would end this run
    // before its first round.
    reserveTestStop = false;
    KRsfStorePath path = pathOf(text.c_str());
    // Errors end the loop and are printed on this console instead of being passed on, so the path
    // and the event are closed in either case.
    TRY {
        _vmObjectHandle h = vmaoObjectOpenByPath(path, task, vmObjectTypeUnknown, FALSE, nullptr);
        piciPrintf(screen, u"Opened Object handle=%x\n", uint32_t(reinterpret_cast<uintptr_t>(h)));
        while (!reserveTestStop) {
            // Reset before reserving, because a request can arrive as soon as the reservation is
            // granted; resetting it later could lose one.
            run.releaseRequested = false;
            // Without Async the call waits up to `wait` milliseconds and its result is final. With
            // Async a false result means that the grant will be reported through reserveGranted.
            BOOLEAN granted = vmaoReserve(h, write ? vmReserveTypeModify : vmReserveTypeRead, TRUE, wait,
                                          async ? reserveGranted : nullptr, &run,
                                          allowRelease ? reserveReleaseRequest : nullptr, &run);
            if (!granted) {
                if (async) {
                    piciPrintf(screen, u"Waiting for async object reservation\n");
                    pismEventWait(pismEventWaitForOne, 1, run.event);
                    // Cleared so that the next round waits for its own grant and not for this one.
                    pismEventClear(run.event);
                    granted = TRUE;
                } else {
                    // A timed-out reservation is not an error here: the round skips the release
                    // and tries again after the delay.
                    piciPrintf(screen, u"Object reservation failed\n");
                }
            }
            if (granted) {
                piciPrintf(screen, u"Object reserved\n");
                // With release requests not honoured the hold time is simply slept; otherwise it
                // is polled below. A hold of 0 releases at once in both cases.
                if (!allowRelease) {
                    sleepMs(hold);
                } else if (hold != 0) {
                    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
                    // For 0xffffffff the end time is ignored, and a request or a cancellation ends
                    // the hold.
                    while ((hold == 0xFFFFFFFF || std::chrono::steady_clock::now() < end) && !reserveTestStop) {
                        if (run.releaseRequested) {
                            piciPrintf(screen, u"Object release request received\n");
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
                // Reached for granted reservations only, so each grant is matched by one release.
                vmaoRelease(h);
                piciPrintf(screen, u"Object released\n");
            }
            piciPrintf(screen, u"Sleeping before next attempt\n");
            // A delay of 0xffffffff also waits for the cancellation, so the loop then makes a
            // single attempt.
            sleepMs(delay);
        }
    } CATCH {
        gseaErrorStringPrint(u"TESTvmDir", CATCH_CODE, nullptr, screen);
    } END
    sfspStorePathFree(path);
    pismEventClose(run.event);
    return 0;
}

CP_COMMAND(cmdReserveTestCancel, u"vm\\ReserveTestCancel", u"ReserveTestCancel: Stops a multi-threaded reservation test\n",
           u"Sets a global flag that will stop all reservation test threads.\n") {
    // Returns at once without waiting for the loops, which stop when they next look at the flag.
    reserveTestStop = true;
    return 0;
}

CP_COMMAND(cmdVolumeMapDump, u"vm\\VolumeMapDump", u"VolumeMapDump: displays the contents of the VolumeMap dataset\n",
           u"Displays each record of the VolumeMap dataset, checked against the catalog.\n") {
    vmopVolumeMapDump(screen);
    return 0;
}

}  // namespace

namespace vm::cmd {
// Declared so that vmCommandRegister can list these commands beside the ones above. They share one
// list of cpCallback, so they must keep exactly this signature.
uintptr_t cmdLocationGetFromPath(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdDir(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdScanObjectOpen(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdScanObjectDataGet(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdInstancePrior(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdScanNextSL(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdScanClose(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdScanDetach(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdSLSave(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdSLRemove(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdCacheFind(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdInstanceStored(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdSLSuspect(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdReadObject(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdTapeStateGet(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdAOLMemory(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdObjectRename(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdDelete(__piciScreenHandle, cpOperationEnum, __cpHandle);
}  // namespace vm::cmd

// A command becomes known to the console through its entry in this list, and the entries are
// registered from left to right. A new command therefore needs an entry here as well as its
// definition.
void vmCommandRegister() {
    using namespace vm::cmd;
    // In the designed order.
    for (cpCallback c :
         {cmdNotifySet, cmdOpenByID, cmdOpenByPath, cmdAOLDump, cmdAOLOpenDump, cmdCounters, cmdCountersZero, cmdParams,
          cmdLocationGetFromPath, cmdTestListHandleCreate, cmdTestListHandleDestroy, cmdTestListHandleDump,
          cmdTestObjectOpen, cmdTestObjectClose, cmdTestObjectReserve, cmdTestObjectRelease, cmdTestObjectModify,
          cmdObjCatalogIDGet, cmdDir, cmdScanObjectOpen, cmdScanObjectDataGet, cmdReserveTest, cmdVolumeMapDump,
          cmdInstancePrior, cmdScanNextSL, cmdScanClose, cmdReserveTestCancel, cmdObjectRename, cmdObjectReserve,
          cmdObjectClose, cmdDelete, cmdSLSave, cmdSLRemove, cmdCacheFind, cmdInstanceStored, cmdSLSuspect,
          cmdGroupedDataGet, cmdRemoveCatalog, cmdPolicyCancel, cmdTapeStateGet, cmdAccess, cmdScanDetach, cmdPruneObjects, cmdValidateObjectContents, cmdReadObject,
          cmdDumpObject, cmdHsmPiciLevel, cmdAOLMemory})
        __cpcdCommandRegister(nullptr, c, CommandCallback, nullptr, KR_WFILE, __LINE__);
}
