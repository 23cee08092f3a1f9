// The vm\ console commands over instances: directory listings and object
// scans as of a view time, storage locations read, saved, removed and
// marked suspect in the catalog, instances recorded as stored, an object's
// instances in memory and in the catalog, the object list's memory.
//
// Scan handles typed at the console are taken only while the console's
// own set holds them (vm\ScanObjectOpen adds, vm\ScanClose removes), and
// storage locations and stamps only in memory the command processor
// handed out.
#include <cstring>
#include <set>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "service/cm/cmtest_internal.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmtest_internal.h"
#include "service/vm/vmvi.h"

using namespace vm;
using vm::cmd::argText;

namespace {

// Only vm\ScanObjectOpen puts handles in here. The scan that vm\Dir opens stays out, because it is
// closed before that command ends and its address is never returned. A closed scan has to leave
// the set, or its old address would still be accepted by the commands below.
cpHandleSet consoleScans;

// The check function given to cpArgGetAddress. The typed address is only looked up in the set and
// not read through here, so an arbitrary number can be tested. The answer holds for that moment
// only, which is why withScan asks the set again.
BOOLEAN scanLive(const void* a) { return consoleScans.has(a) ? TRUE : FALSE; }

// On failure `out` is left untouched. The handle is accepted by membership in the set, so the size
// is 0; locationGet does the opposite and passes a size with no check function.
bool scanGet(__cpHandle shell, __vmviScanHandle* out) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"ScanHandle", 0, scanLive, u"an open scan handle", &p)) return false;
    *out = static_cast<__vmviScanHandle>(p);
    return true;
}

// Copies the location out of the console's memory, so the command works on one fixed value even if
// that memory changes while it waits for a reservation. `out` is written only on success.
bool locationGet(__cpHandle shell, vmStorageLocation* out) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"StorageLocation", sizeof(vmStorageLocation), nullptr, u"a storage location", &p))
        return false;
    std::memcpy(out, p, sizeof *out);
    return true;
}

// Runs `f` on the scan while the console's set holds it.
template <class F>
uintptr_t withScan(__cpHandle shell, F f) {
    __vmviScanHandle h = nullptr;
    if (!scanGet(shell, &h)) return 0;
    uintptr_t result = 0;
    // Another command may close the scan after scanGet has accepted it, so `f` runs inside
    // whileHeld. A 0 from withScan can therefore mean a refused argument, a scan that has gone or
    // a 0 from `f` itself.
    if (!consoleScans.whileHeld(h, [&] { result = f(h); })) return 0;
    return result;
}

// Puts a result in memory from the command processor's allocator, because the callers' locals end
// with the command. The address can then be typed as the StorageLocation argument of a later
// command, which accepts only such memory.
void* consoleCopy(const void* data, std::size_t size) {
    void* copy = _cpvdMalloc(uint32_t(size));
    std::memcpy(copy, data, size);
    return copy;
}

// An unlisted type gives an empty string and not null, so the result can go straight to a %s.
const char16_t* locationTypeName(uint32_t type) {
    switch (type) {
        case vmStorageLocationNone: return u"vmStorageLocationNone";
        case vmStorageLocationEmpty: return u"vmStorageLocationEmpty";
        case vmStorageLocationDiskCache: return u"vmStorageLocationDiskCache";
        case vmStorageLocationOnlineTape: return u"vmStorageLocationOnlineTape";
        case vmStorageLocationOffSiteTape: return u"vmStorageLocationOffSiteTape";
        default: return u"";
    }
}

// The find options' lines of the long helps.
#define VM_FIND_OPTIONS(prefix)                                                                             \
    prefix u"GetContainersOnly        0x00000001\n", prefix u"GetNonContainersOnly     0x00000002\n",           \
        prefix u"GetAbsolutePathing       0x00000004\n", prefix u"GetContainerStatus       0x00000010\n",     \
        prefix u"GetSecurityInfo          0x00000040\n", prefix u"GetSubcontainers         0x00000100\n",     \
        prefix u"GetIncludeDeleted        0x00000200\n", prefix u"GetAllObjects            0x00000400\n",     \
        prefix u"GetFileProperties        0x00000800\n"

// Opens the object of Path, reserves it for modify as long as it takes,
// runs `f` and closes it; an error is printed with `prefix`.
template <class F>
void withObject(__piciScreenHandle screen, const std::u16string& text, const char16_t* prefix, vmObjectType type, F f) {
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
    // Declared outside TRY, like the path, so that the success and the error route share the
    // cleanup below. An error ends here after it is printed: withObject returns normally, and a
    // caller that has a result must set it to its failure value beforehand.
    _vmObjectHandle h = nullptr;
    TRY {
        h = vmaoObjectOpenByPath(path, nullptr, type, FALSE, nullptr);
        vmaoReserve(h, vmReserveTypeModify, FALSE, 0x7FFFFFFF, nullptr, nullptr, nullptr, nullptr);
        f(h);
    } CATCH {
        gseaErrorStringPrint(prefix, CATCH_CODE, nullptr, screen);
    } END
    vmaoObjectCloseQuiet(h);
    sfspStorePathFree(path);
}

// The storage-location commands' arguments (Path, Instance, StorageLocation),
// then `f` on the object reserved for modify.
template <class F>
void withLocation(__cpHandle shell, __piciScreenHandle screen, const char16_t* prefix, vmObjectType type, F f) {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 300, &given);
    uint32_t instance = 0;
    vmStorageLocation l{};
    // The arguments are read in this order and the first one missing ends the command, before any
    // object is opened or reserved.
    if (!given || !cpArgGetUINT32(shell, u"Instance", &instance) || !locationGet(shell, &l)) return;
    // `f` runs inside withObject, so the object stays reserved for as long as it works, and
    // whatever it throws is printed with `prefix`.
    withObject(screen, text, prefix, type, [&](_vmObjectHandle h) { f(h, instance, l); });
}

}  // namespace

namespace vm::cmd {

// The returned address is that of a console copy and fits the StorageLocation argument of
// vm\slsave and its relatives. The slot is printed in hexadecimal here but in decimal by
// vm\ScanNextSL: a Value1 of 26 shows as 1a here and as 26 there.
CP_COMMAND(cmdLocationGetFromPath, u"vm\\LocationGetFromPath:vmStorageLocation <CachePath:CHARPZ>",
           u"LocationGetFromPath: Returns a storage location for a path in the holdfast cache\n",
           u"Returns the disk-cache storage location of a slot file's path below the cache path.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"CachePath", 260, &given);
    if (!given) return 0;
    // Volume-rooted, because the argument is a path of the cache; the commands that take an
    // object's path build a system-rooted one. The path is freed on both routes, and an error is
    // thrown on to the command processor instead of being printed here.
    KRsfStorePath path = sfspStorePathCreate(NTVolumeRooted, text.c_str(), nullptr, nullptr);
    vmStorageLocation l{};
    TRY {
        l = vmviLocationGetFromPath(path);
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
    piciPrintf(screen, u"Location Type: %d\n", l.Type);
    piciPrintf(screen, u"Cache Slot: %x\n", l.Value1);
    return reinterpret_cast<uintptr_t>(consoleCopy(&l, sizeof l));
}

// Steps one scan from start to end and prints a line for each object delivered, with extra columns
// and lines chosen by the option bits. An error is printed, the scan and path are released, and
// the error is then thrown on, so the command itself fails, unlike those built on withObject.
CP_COMMAND(cmdDir, u"vm\\Dir <StartPath:CHARPZ> <Options:UINT32> [<ViewTime:UINT32>]",
           u"Dir: Provides a directory listing from the AOL and catalog\n",
           u"This command will provide a dump of all objects in a directory with a dump\n",
           u"of infomration about each object.  The options are sfFindOptions flags:\n", VM_FIND_OPTIONS(u""), u"\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"StartPath", 200, &given);
    uint32_t options = 0, viewTime = cmStampLatest;
    if (!given || !cpArgGetUINT32(shell, u"Options", &options)) return 0;
    // Set again on failure, so the default does not depend on what a failed read leaves in the
    // variable.
    if (!cpArgGetUINT32(shell, u"ViewTime", &viewTime)) viewTime = cmStampLatest;
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
    __vmviScanHandle scan = nullptr;
    TRY {
        scan = vmviScanOpen(path, options, nullptr, viewTime);
        piciPrintf(screen, u"Directory %s\n", text);
        bool dotted = false;
        for (;;) {
            // The scan gets the budget by address and may use it up, so each call starts with a
            // full 3000. A step that runs out comes back to this loop, which shows a sign of life
            // and calls again.
            uint32_t budget = 3000;
            vmviScanObjectData* d = nullptr;
            const vmviScanStatus status = vmviScanNext(scan, &d, nullptr, &budget);
            // This status is the only normal way out of the loop; other outcomes either print an
            // object or go round again.
            if (status == vmviScanStatusNoMoreObjects) break;
            // Success without data is treated like an unfinished step, so `d` can be used without
            // a check from here on.
            if (status != vmviScanStatusSuccess || !d) {
                piciPrintf(screen, u".");
                dotted = true;
                continue;
            }
            // Ends a pending row of dots before the object's own line. Two unfinished steps and
            // then an object print "..", a line break and the object; with no step unfinished, no
            // empty line appears.
            if (dotted) piciPrintf(screen, u"\n");
            dotted = false;
            piciPrintf(screen, u"\t%s  ", d->Path->Name);
            // 0x10 is the GetContainerStatus bit of the help. For an object that is no container
            // only the two spaces are printed.
            if (options & 0x10) piciPrintf(screen, u"%s  ", d->IsContainer ? u"[Dir]" : u"");
            if (options & vmviIncludeDeleted) piciPrintf(screen, u"%s", d->IsDeleted ? u"(Deleted)" : u"");
            piciPrintf(screen, u"\n");
            if (options & vmviProperties) {
                // Properties can be null even though they were asked for, so this is tested for
                // each object; the same goes for Security below.
                if (d->Properties)
                    piciPrintf(screen, u"\tAttribs:%x  StoreInfo:%x  Size:%d\n", d->Properties->Attributes,
                               d->Properties->StoreInfo, int32_t(d->Properties->DefaultStreamSize));
                else
                    piciPrintf(screen, u"\tNULL Attributes\n");
            }
            // Only the length of the security data is shown, not its content.
            if (options & vmviSecurity) {
                if (d->Security)
                    piciPrintf(screen, u"\tSecurityInfo size %d\n", d->SecurityLength);
                else
                    piciPrintf(screen, u"\tNULL Security\n");
            }
        }
        if (dotted) piciPrintf(screen, u"\n");
        piciPrintf(screen, u"Done\n");
    } CATCH {
        gseaErrorStringPrint(u"TESTvmDir", CATCH_CODE, nullptr, screen);
        vmviScanClose(scan);
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    vmviScanClose(scan);
    sfspStorePathFree(path);
    return 0;
}

// Turns the path into a catalog ID and opens the scan by that ID. The handle is returned as a
// number to be typed into the other scan commands, and it stays valid until vm\ScanClose; 0 means
// a missing path or an error, which is printed.
CP_COMMAND(cmdScanObjectOpen,
           u"vm\\ScanObjectOpen:__vmviScanHandle <Path:CHARPZ> [<FindOptions:UINT32>] [<InstanceStamp:cmInstanceStamp>]",
           u"ScanObjectOpen: Open an object for scanning\n",
           u"Opens a scan of one object's instances from the instance stamp back.  The\n",
           u"options are sfFindOptions flags:\n", VM_FIND_OPTIONS(u"sf"), u"\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 256, &given);
    if (!given) return 0;
    uint32_t options = 0, stamp = cmStampLatest;
    if (!cpArgGetUINT32(shell, u"FindOptions", &options)) options = 0;
    if (!cpArgGetUINT32(shell, u"InstanceStamp", &stamp)) stamp = cmStampLatest;
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
    // Opening the scan and adding it to the set share one TRY. If the add fails, the scan is
    // closed and the handle set back to null, so no handle is returned that the other commands
    // would refuse.
    __vmviScanHandle scan = nullptr;
    TRY {
        scan = vmviScanOpenByID(vmviPathToCatalogID(path), stamp, options);
        consoleScans.add(scan);
    } CATCH {
        gseaErrorStringPrint(u"TESTvmScanObjectOpen", CATCH_CODE, nullptr, screen);
        if (scan) vmviScanClose(scan);
        scan = nullptr;
    } END
    sfspStorePathFree(path);
    return reinterpret_cast<uintptr_t>(scan);
}

CP_COMMAND(cmdScanObjectDataGet, u"vm\\ScanObjectDataGet:vmviScanObjectData <ScanHandle:__vmviScanHandle>",
           u"ScanObjectDataGet: Get information about an object being scanned\n",
           u"Returns the data of the scan's current object at its instance.\n") {
    // Hands on the pointer that vmviScanObjectDataGet gives, without making a console copy as
    // vm\cachefind does.
    return withScan(shell, [](__vmviScanHandle h) { return reinterpret_cast<uintptr_t>(vmviScanObjectDataGet(h)); });
}

// Each call changes the scan's position, so vm\ScanObjectDataGet and vm\ScanNextSL then speak of
// the older instance. To get back to a newer one, open a new scan.
CP_COMMAND(cmdInstancePrior, u"vm\\InstancePrior:cmInstanceStamp <ScanHandle:__vmviScanHandle>",
           u"InstancePrior: Returns the next valid instance stamp for the current object\n",
           u"Moves the scan to the object's next older instance and returns its stamp, 0 when none.\n") {
    return withScan(shell, [](__vmviScanHandle h) -> uintptr_t {
        cmInstanceStamp stamp = 0;
        // The stamp counts only when the call reports success; otherwise 0 stands for the end of
        // the instances.
        return vmviInstancePrior(h, &stamp) ? stamp : 0;
    });
}

// Returns 1 when a location was printed and 0 when none is left, so a script can repeat the
// command until it gives 0.
CP_COMMAND(cmdScanNextSL, u"vm\\ScanNextSL <ScanHandle:__vmviScanHandle>",
           u"ScanNextSL: Return next storage location for the current object instance\n",
           u"Prints the next storage location of the scan's current instance.\n") {
    return withScan(shell, [&](__vmviScanHandle h) -> uintptr_t {
        vmStorageLocation l{};
        if (!vmviScanNextStorageLocation(h, &l)) {
            piciPrintf(screen, u"No more locations\n");
            return 0;
        }
        piciPrintf(screen, u"Type: %s  Flags:%x\n", locationTypeName(l.Type), l.Flags);
        // The type decides what the Value fields mean. A Value1 of 12 is cache slot 12 for a
        // disk-cache location, but transfer buffer 12 for a tape location, where Value3 is the
        // tape and Value2 the block. Both tape types share one layout.
        switch (l.Type) {
            case vmStorageLocationEmpty: piciPrintf(screen, u"Empty cache slot\n"); break;
            case vmStorageLocationDiskCache: piciPrintf(screen, u"Cache Slot %d\n", l.Value1); break;
            case vmStorageLocationOnlineTape:
            case vmStorageLocationOffSiteTape:
                piciPrintf(screen, u"Tape: %d  TransferBuffer: %d  BlockNumber: %d  Offset: %d\n", l.Value3, l.Value1,
                           l.Value2, 0);
                break;
            // vmStorageLocationNone ends up here too: it has a name in the line above but no
            // details to print.
            default: piciPrintf(screen, u"Unknown storage location type\n");
        }
        return 1;
    });
}

CP_COMMAND(cmdScanClose, u"vm\\ScanClose <ScanHandle:__vmviScanHandle>", u"ScanClose: Close an active scan\n",
           u"Closes a scan opened with vm\\ScanObjectOpen.\n") {
    __vmviScanHandle h = nullptr;
    if (!scanGet(shell, &h)) return 0;
    // The close is passed to remove instead of being called after it, which ties the end of the
    // scan to its leaving the set. From then on scanLive refuses the address.
    consoleScans.remove(h, [&] { vmviScanClose(h); });
    return 0;
}

// Detaching does not take the handle out of the console's set, so it is still accepted afterwards
// and still has to be closed with vm\ScanClose.
CP_COMMAND(cmdScanDetach, u"vm\\ScanDetach <ScanHandle:__vmviScanHandle>", u"ScanDetach: detaches from the current scan\n",
           u"Lets the scan go of its catalog object; its data stays readable.\n") {
    return withScan(shell, [&](__vmviScanHandle h) -> uintptr_t {
        vmviScanDetach(h);
        piciPrintf(screen, u"Detached from scan.\n");
        return 0;
    });
}

CP_COMMAND(cmdSLSave, u"vm\\slsave <Path:CHARPZ> <Instance:pidtTime> <StorageLocation:vmStorageLocation*>",
           u"SLSave: Save a storage location to the catalog\n",
           u"Adds the storage location to the object's instance in the catalog.\n") {
    // The object is opened to reserve it and to learn its catalog ID; the change itself goes to
    // the catalog by that ID while the reservation is held. The command returns 0 in either case,
    // so a failure shows only in the printed line.
    withLocation(shell, screen, u"TESTvmSLSave", vmObjectTypeUnknown,
                 [](_vmObjectHandle h, uint32_t instance, const vmStorageLocation& l) {
                     __cmCatalogID id;
                     vmaoObjectCatalogIDGet(h, &id);
                     vmcuStorageLocationAdd(id, instance, &l);
                 });
    return 0;
}

CP_COMMAND(cmdSLRemove, u"vm\\slremove <Path:CHARPZ> <Instance:pidtTime> <StorageLocation:vmStorageLocation*>",
           u"SLRemove: Save a storage location to the catalog\n",
           u"Removes the storage location from the object's instance in the catalog.\n") {
    // Takes the same route as vm\slsave, with the same three arguments naming the location to take
    // out.
    withLocation(shell, screen, u"TESTvmSLRemove", vmObjectTypeUnknown,
                 [](_vmObjectHandle h, uint32_t instance, const vmStorageLocation& l) {
                     __cmCatalogID id;
                     vmaoObjectCatalogIDGet(h, &id);
                     vmcuStorageLocationRemove(id, instance, &l);
                 });
    return 0;
}

// Instance is the address of a stamp, not a stamp: it is read before the search and written
// afterwards. The location found is the return value.
CP_COMMAND(cmdCacheFind, u"vm\\cachefind:vmStorageLocation* <Path:CHARPZ> <Instance:cmInstanceStamp*>",
           u"CacheFind: Locate the cache storage location for an object\n",
           u"Returns the disk-cache location of the object's instance; the instance is set.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 300, &given);
    void* stampAt = nullptr;
    if (!given || !cpArgGetAddress(shell, u"Instance", sizeof(cmInstanceStamp), nullptr, u"an instance stamp", &stampAt))
        return 0;
    // Stays null when no location is found and also when withObject has printed an error, so the
    // return value alone does not tell the two apart.
    void* result = nullptr;
    withObject(screen, text, u"TESTvmSLRemove", vmObjectTypeUnknown, [&](_vmObjectHandle h) {
        __cmCatalogID id;
        vmaoObjectCatalogIDGet(h, &id);
        cmInstanceStamp stamp;
        // The search works on a local stamp, and memcpy makes no demand on the alignment of the
        // typed address. The stamp is written back even if no location is found, but an error
        // thrown by the search skips that and leaves the caller's stamp as it was.
        std::memcpy(&stamp, stampAt, sizeof stamp);
        vmStorageLocation* l = vmcuDiskCacheLocationGet(id, 1, &stamp);
        std::memcpy(stampAt, &stamp, sizeof stamp);
        if (l) {
            // The location has to go back through its own free function, so the console gets a
            // copy, made before that call.
            result = consoleCopy(l, sizeof *l);
            vmcuDiskCacheLocationFree(l);
        }
    });
    return reinterpret_cast<uintptr_t>(result);
}

// Needs only the catalog ID, so it opens no object itself and takes no reservation, unlike the
// commands built on withLocation. Errors are printed and the command still returns 0.
CP_COMMAND(cmdInstanceStored,
           u"vm\\InstanceStored <Path:CHARPZ> <InstanceStamp:UINT32> <StorageLocation:vmStorageLocation*> "
           u"<NewCacheStatus:UINT32> <TypeToPurge:UINT32>",
           u"InstanceStored: Stores a new tape location in the catalog (usually called by media compaction)\n",
           u"Records the object's instance as stored with the storage location.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 300, &given);
    uint32_t stamp = 0, status = 0, purge = 0;
    vmStorageLocation l{};
    // The path, stamp, location and status are all required; one missing ends the command before
    // anything is recorded.
    if (!given || !cpArgGetUINT32(shell, u"InstanceStamp", &stamp) || !locationGet(shell, &l) ||
        !cpArgGetUINT32(shell, u"NewCacheStatus", &status))
        return 0;
    if (!cpArgGetUINT32(shell, u"TypeToPurge", &purge)) purge = 0;
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
    TRY {
        vmaoInstanceStored(vmviPathToCatalogID(path), stamp, &l, dcCacheSlotStatus(status));
    } CATCH {
        gseaErrorStringPrint(u"TESTvmInstanceStored", CATCH_CODE, nullptr, screen);
    } END
    sfspStorePathFree(path);
    return 0;
}

CP_COMMAND(cmdSLSuspect, u"vm\\SLSuspect <Path:CHARPZ> <Instance:UINT32> <StorageLocation:vmStorageLocation*>",
           u"SLSuspect: Mark a storage location as suspect\n",
           u"Marks the storage location of the object's instance as suspect.\n") {
    // Works through the open object's handle instead of the catalog ID, and opens the object as
    // vmObjectTypeOrdinary where the other location commands pass vmObjectTypeUnknown.
    withLocation(shell, screen, u"TESTvmInstanceStored", vmObjectTypeOrdinary,
                 [](_vmObjectHandle h, uint32_t instance, const vmStorageLocation& l) {
                     vmaoStorageLocationSuspect(h, instance, &l);
                 });
    return 0;
}

CP_COMMAND(cmdTapeStateGet, u"vm\\TapeStateGet <FullPath:CHARPZ>",
           u"TapeStateGet: Returns the state of best tape location for an object\n",
           u"Prints where the best tape copy of the object's latest instance is.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"FullPath", 300, &given);
    if (!given) return 0;
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, text.c_str(), nullptr, nullptr);
    // Stays null if the lookup throws, and the close below is skipped in that case.
    _vmObjectHandle h = nullptr;
    // The starting value is what the command returns when the lookup fails, the same number as for
    // a tape that cannot be mounted. States of 2 and above share the last word: 0 prints "In
    // Library", 1 "In Drive", and 7 would print "Not Mountable" while 7 is still returned.
    uint32_t state = 2;
    TRY {
        // Looked up, never created, and not reserved.
        h = vmaoObjectOpenByID(vmviPathToCatalogID(path));
        state = vmaoObjectTapeStateGet(h);
        static const char16_t* const words[] = {u"In Library", u"In Drive", u"Not Mountable"};
        piciPrintf(screen, u"Tape state is: %s\n", words[state < 2 ? state : 2]);
    } CATCH {
        gseaErrorStringPrint(u"TESTvmInstanceStored", CATCH_CODE, nullptr, screen);
    } END
    if (h) vmaoObjectClose(h);
    sfspStorePathFree(path);
    return state;
}

// Prints in two parts: first what the catalog holds, through the cm command, then the instances of
// the object in memory that carry changes. The second part runs under the object's mutex, so the
// chain cannot change while it is printed.
CP_COMMAND(cmdReadObject,
           u"vm\\ReadObject <CatalogNumber:UINT32> [<RecordNumber:UINT32>] [<Range:UINT32>] [<VolumeLevel:UINT32>]",
           u"ReadObject: Reads an object including its latest data from the catalog\n", u"Volume level:\n",
           u"\t0 = Just print the path names\n", u"\t1 = print 1 line per instance (Default)\n",
           u"\t2 = dump instance data\n", u"\n") {
    uint32_t n = 0, r = 1, range = 1, level = 1;
    if (!cpArgGetUINT32(shell, u"CatalogNumber", &n)) n = 0;
    if (!cpArgGetUINT32(shell, u"RecordNumber", &r)) r = 1;
    if (!cpArgGetUINT32(shell, u"Range", &range)) range = 1;
    if (!cpArgGetUINT32(shell, u"VolumeLevel", &level)) level = 1;
    // Checked before anything is read. A Range of 0 or 1 passes, as does leaving it out.
    if (range > 1) {
        piciPrintf(screen, u"Cannot read multiple objects with this command!\n");
        return 0;
    }
    // Gets the same shell and so reads its arguments from this command line itself.
    cmtest::cmdReadDSObject(screen, Execute, shell);
    // Opened before TRY: if this throws, there is no handle to close and the error goes straight
    // to the caller.
    _vmObjectHandle h = vmaoObjectOpenByID({n, r});
    TRY {
        _vmaoObject* o = vmaoHandleValidate(h, FALSE);
        std::lock_guard lock(o->Mutex);
        currentInstanceValidate(o);
        // From the last of the chain back to the current instance.
        std::vector<const __vmaoObjectInstance*> chain;
        for (auto it = o->Older.rbegin(); it != o->Older.rend(); ++it) chain.push_back(it->get());
        chain.push_back(&o->CurrentInstance);
        bool deletedBefore = o->CmObjectType == vmObjectTypeDeleted;
        for (const __vmaoObjectInstance* inst : chain) {
            const bool current = inst == &o->CurrentInstance;
            // Only the parts that the instance's flags mark as modified are printed. Level 1 gives
            // the heading with the size and level 2 adds the dump, so the size in the heading and
            // the size dumped must stay the same.
            if (inst->ModifiedFlags & vmModifiedProperties) {
                if (level >= 1) piciPrintf(screen, u"\tPersistent Data type 2, size %d\n", 56);
                if (level >= 2) cmTestHexDump(screen, inst->Properties, 56);
            }
            // The flag can be set while the security data is empty; there is nothing to dump then,
            // and the heading is left out as well.
            if ((inst->ModifiedFlags & vmModifiedSecurity) && !inst->Security.empty()) {
                if (level >= 1) piciPrintf(screen, u"\tPersistent Data type 3, size %d\n", int32_t(inst->Security.size()));
                if (level >= 2) cmTestHexDump(screen, inst->Security.data(), int32_t(inst->Security.size()));
            }
            // An instance gets a line if it has changes or if its deleted state differs from the
            // one before it. Starting from an object not deleted, with no flags set throughout: a
            // live instance is silent, a deleted one after it is printed, and a second deleted one
            // is silent again.
            if (inst->ModifiedFlags || (inst->IsDeleted != 0) != deletedBefore) {
                const pidtTime time = pidtTime(inst->InstanceStamp);
                // The format below has no line break of its own and relies on the time text to end
                // with one, as ctime's does. When there is no text, the bare line break takes its
                // place.
                const char16_t* when = pidtCTimeGet(&time);
                // Every older instance is labelled as to be stored; the current one only if the
                // object's ToBeStored says so.
                piciPrintf(screen, u"\t%s 0x%x, %s%s %s",
                           !current || o->ToBeStored ? u"ToBeStored Instance" : u"Current Instance",
                           inst->InstanceStamp, inst->IsContainer ? u"Directory" : u"File",
                           inst->IsDeleted ? u" *Deleted*" : u"", when ? when : u"\n");
            }
            // Updated for silent instances too, since the next one is compared with its direct
            // predecessor.
            deletedBefore = inst->IsDeleted != 0;
        }
    } CATCH {
        vmaoObjectClose(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
    return 0;
}

// The designed -1 stamp of these two commands is the current time: the
// operations refuse 0xFFFFFFFF.
CP_COMMAND(cmdObjectRename, u"vm\\ObjectRename:_vmObjectHandle <Source:CHARPZ> <Dest:CHARPZ> <TaskID:KRtmTaskID>",
           u"ObjectRename: Rename the object in the vm and cm.\n",
           u"Renames the object of the system-rooted Source to the system-rooted Dest; returns the renamed object's\n",
           u"handle.\n") {
    bool sourceGiven = false, destGiven = false;
    const std::u16string source = argText(shell, u"Source", 300, &sourceGiven);
    const std::u16string dest = argText(shell, u"Dest", 300, &destGiven);
    if (!sourceGiven || !destGiven) return 0;
    // The length is tested first, so an empty or one-character path is refused without reading
    // past its end. `\\a\b` passes; `\a` fails at the second character.
    const auto rooted = [](const std::u16string& p) { return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\'; };
    if (!rooted(source) || !rooted(dest)) {
        piciPrintf(screen, u"ObjectRename: Paths must be system-rooted\n");
        return 0;
    }
    // Still null if the rename fails, so the command then returns 0.
    _vmObjectHandle renamed = nullptr;
    // The lambda uses this path by reference, so it may be freed only after withObject has
    // returned.
    KRsfStorePath to = sfspStorePathCreate(NTSystemRooted, dest.c_str(), nullptr, nullptr);
    withObject(screen, source, u"TESTvmRename", vmObjectTypeUnknown, [&](_vmObjectHandle h) {
        vmaoObjectRename(h, to, uint32_t(pidtTimeGet(nullptr)), &renamed);
    });
    sfspStorePathFree(to);
    // withObject closes the handle it opened for Source, not this one, so the renamed object's
    // handle goes to the caller still open.
    return reinterpret_cast<uintptr_t>(renamed);
}

CP_COMMAND(cmdDelete, u"vm\\Delete <Path:CHARPZ> <TaskID:KRtmTaskID>",
           u"Delete: Marks an object in the catalog as deleted\n",
           u"Marks the object of the system-rooted Path deleted at the current time.\n") {
    bool given = false;
    const std::u16string text = argText(shell, u"Path", 300, &given);
    if (!given) return 0;
    withObject(screen, text, u"TESTvmDelete", vmObjectTypeUnknown, [&](_vmObjectHandle h) {
        vmaoObjectDelete(h, uint32_t(pidtTimeGet(nullptr)));
        // Reached only if the delete did not throw; otherwise withObject prints the error in place
        // of this line.
        piciPrintf(screen, u"Deleted %s\n", text);
    });
    return 0;
}

// Divides each address by 4096 and collects the page numbers in sets, so entries on one page count
// once: 0x5000 and 0x5FF0 are both page 5, while 0x6000 is page 6. Only the page where an entry
// starts is counted. The combined set is a union, so its size can be smaller than the sum of the
// three counts.
CP_COMMAND(cmdAOLMemory, u"vm\\AOLMemory", u"AOLMemory: Shows NT pages used by the AOL\n",
           u"Counts the 4 KiB pages the Active Object List's indexes and entries use.\n") {
    // The lists are walked under ObjectListMutex, so they hold still during the count. 256 pages
    // of 4 KiB make 1 MB, and the division rounds down: 700 pages are reported as over 2 MB.
    AoGlobals& g = ao();
    TRY {
        std::set<uintptr_t> byID, byPath, list, all;
        auto page = [](const void* p) { return reinterpret_cast<uintptr_t>(p) / 4096; };
        std::lock_guard lock(g.ObjectListMutex);
        for (const auto& e : g.ByID) byID.insert(page(&e));
        for (const auto& e : g.ByPath) byPath.insert(page(&e));
        for (const _vmaoObject* o : g.ObjectList) list.insert(page(o));
        for (const auto* s : {&byID, &byPath, &list}) all.insert(s->begin(), s->end());
        piciPrintf(screen, u"NT Pages used by: gsh ByID: %d, gsh ByPath: %d  AOLList: %d, Combined: %d\n",
                   int32_t(byID.size()), int32_t(byPath.size()), int32_t(list.size()), int32_t(all.size()));
        piciPrintf(screen, u" Objects: %d, Combined memory usage over %d MB\n", g.ObjectListTotalCount.load(),
                   int32_t(all.size() / 256));
    } CATCH {
        gseaErrorStringPrint(u"Error thrown", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

}  // namespace vm::cmd
