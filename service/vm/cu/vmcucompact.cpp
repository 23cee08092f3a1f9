// Catalog compaction: one pass over every catalog object drops the tape
// locations on tapes media services no longer keep, removes instances left
// with nothing (an item the newer instance inherits moves onto it first)
// and removes objects that only keep a deleted instance. The janitor runs
// it at most once per "CatalogCompactionInterval" days.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/vm/cu/vmcu.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/ws/wsreg.h"

// Prunes the catalog in a single pass on the caller's thread. A request comes through
// vmcu::compact, which checks the schedule, or straight to vmcuCatalogCompactRun, which claims the
// running flag, builds the tape table and scans the catalog. objectProcess then takes an object's
// instances from oldest to newest and leaves the deleting to itemsWalk, instanceRemove and
// objectRemove. Catalog calls report errors by throwing; caught turns them into codes, so one
// failing object is printed and the scan goes on. Pass, screen and cancel share one static State,
// and stop requests are looked at between objects and between instances.
vmcuHooksStruct vmcuHooks;

namespace {

// The two flags are atomic because console and cancelling threads read or set them without the
// lock that guards the start of a pass.
struct State {
    __piciScreenHandle screen = nullptr;  // CompactScreen
    std::atomic<bool> running{false};     // CompactionRunning
    std::atomic<bool> cancel{false};      // CompactionCancel
    const void* job = nullptr;            // CompactJob
};
State s;

// The error code of f, 0 when it returned.
template <class F>
uint32_t caught(F f) {
    uint32_t code = 0;
    TRY {
        f();
    } CATCH {
        code = CATCH_CODE;
    } END
    return code;
}

// The comparison is strict: at volume level 2 the removals under verbose(1) are printed, but the
// details under verbose(2) need level 3.
bool verbose(uint32_t above) { return piciVolumeLevelGet() > above; }

bool stopped() { return s.cancel || vmShutdownGet(); }

void printError(const char16_t* prefix, uint32_t code) { gseaErrorStringPrint(prefix, code, nullptr, s.screen); }

// The tapes whose copies go: media services' table of reusable tapes.
class TapeTable {
public:
    // Built once for a pass, so all its objects are judged by the same table. Without the hook the
    // table stays null and no tape counts as dropped.
    TapeTable() {
        if (vmcuHooks.mssMediaSetTapeIdTableBuild) table_ = vmcuHooks.mssMediaSetTapeIdTableBuild(FALSE);
    }
    ~TapeTable() {
        if (table_ && vmcuHooks.gshFree) vmcuHooks.gshFree(table_);
    }
    // A copy would free the same table a second time.
    TapeTable(const TapeTable&) = delete;
    TapeTable& operator=(const TapeTable&) = delete;
    // With no table or no lookup hook the answer is false, which keeps the tape's locations:
    // missing knowledge never deletes data.
    bool dropped(uint16_t tape) const {
        return table_ && vmcuHooks.mssTapeListEntryGet &&
               vmcuHooks.mssTapeListEntryGet(table_, tape, nullptr, nullptr);
    }

private:
    __gshHandleStruct* table_ = nullptr;
};

// The catalog object open for update; closed and opened again around the
// changes made through the catalog handle.
class Object {
public:
    Object(__cmHandle h, __cmCatalogID id) : h_(h), id_(id) { open(); }
    ~Object() { close(); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    // Does not close a handle already held, so close has to come first. The handle may differ
    // after each opening, which is why callers fetch it with get each time instead of keeping it.
    void open() { o_ = cmObjectOpen(h_, id_.CatalogNumber, id_.RecordNumber, TRUE); }
    // Clearing the handle makes a second close harmless, as when the destructor runs after
    // instanceRemove failed between close and open.
    void close() {
        if (o_) cmObjectClose(o_);
        o_ = nullptr;
    }
    __cmObjectHandle get() const { return o_; }

private:
    __cmHandle h_;
    __cmCatalogID id_;
    __cmObjectHandle o_ = nullptr;
};

// The stamp goes both ways in a select: the initial 0 asks for the oldest instance, and the stamp
// of the one found comes back in it.
struct Instance {
    cmInstanceStamp stamp = 0;
    BOOLEAN container = FALSE, deleted = FALSE;
};

// Walks the selected instance's items, deleting what is gone; TRUE when
// something still holds the instance's data.
bool itemsWalk(__cmObjectHandle o, __cmCatalogID id, cmInstanceStamp stamp, const TapeTable& tapes) {
    bool keep = false;
    cmObjectDataRewind(o);
    cmObjectDataItem item;
    while (cmObjectDataNext(o, &item, nullptr)) {
        // Leftovers of deleted data are dropped and do not count as something kept.
        if (item.Type == cmObjectDataTypeNone) {
            cmObjectDataDelete(o);
            piciPrintf(s.screen, u">> Object %d,%d; Instance 0x%x; Deleted data now completely removed\n",
                       id.CatalogNumber, id.RecordNumber, stamp);
            continue;
        }
        // Only storage locations can hold an instance; one with nothing but properties left is
        // still up for removal.
        if (item.Type != cmObjectDataTypeVmStorageLocation) continue;
        const vmStorageLocation l = vm::locationRead(item);
        switch (l.Type) {
        // An empty location stays in place but gives no reason to keep the instance.
        case vmStorageLocationEmpty:
            if (verbose(2)) piciPrintf(s.screen, u"   Empty Location\n");
            break;
        case vmStorageLocationDiskCache:
            if (verbose(2)) piciPrintf(s.screen, u"   Disk Cache Location\n");
            keep = true;
            break;
        case vmStorageLocationOnlineTape:
        case vmStorageLocationOffSiteTape: {
            // The tape ID is in Value3 and is narrowed to the 16 bits the table lookup takes.
            const uint16_t tape = uint16_t(l.Value3);
            if (tapes.dropped(tape)) {
                cmObjectDataDelete(o);
                if (verbose(1))
                    piciPrintf(s.screen, u">> Object %d,%d; Instance 0x%x; Tape ID %d removed\n", id.CatalogNumber,
                               id.RecordNumber, stamp, tape);
            } else {
                if (verbose(2)) piciPrintf(s.screen, u"   Tape ID %d\n", tape);
                keep = true;
            }
            break;
        }
        // A location of an unknown type keeps the instance, so data this code cannot judge is not
        // lost.
        default:
            keep = true;
        }
    }
    return keep;
}

// Removes instance `gone` (the newer one, `next`, selected): the persistent
// items the newer instance inherits from it are written onto the newer
// one first. The object is selected at `next` afterwards.
void instanceRemove(__cmHandle h, Object& object, __cmCatalogID id, cmInstanceStamp gone, const Instance& next) {
    vm::Items inherited;
    // Reading each type through the newer instance shows what it would inherit. With properties
    // only in instance 100 and 200 selected, the item comes back with from = 100 and is collected;
    // an item of 200's own comes back with from = 200 and needs no move.
    for (uint32_t type = cmObjectDataTypeVmStorageLocation; type < cmObjectDataTypeLast; ++type) {
        cmObjectDataItem item;
        cmInstanceStamp from = 0;
        if (caught([&] { cmObjectDataGet(object.get(), type, &item, &from); }) != 0 || from != gone) continue;
        inherited.add(item.Type, item.DataPtr, item.Size);
    }
    // The items are collected before this point because the lookup needs the open handle, and the
    // changes below go through the catalog handle.
    object.close();
    // Adding comes before removing: if the add throws, the old instance still holds its items.
    // With nothing inherited the add is left out.
    if (const cmObjectDataItem* items = inherited.get())
        cmObjectInstanceAdd(h, id.CatalogNumber, id.RecordNumber, next.stamp, next.container, items, nullptr, FALSE);
    cmObjectInstanceRemove(h, id.CatalogNumber, id.RecordNumber, gone);
    object.open();
    // The reopened handle needs its selection again, since the loop in objectProcess goes on from
    // the newer instance.
    cmInstanceStamp at = next.stamp;
    cmObjectInstanceSelect(object.get(), &at, FALSE, nullptr, nullptr);
}

// Removes the object from the catalog unless the object list holds it.
void objectRemove(__cmHandle h, __cmCatalogID id) {
    vm::AoGlobals& a = vm::ao();
    // Held over both the lookup and the removal, so that nobody taking this mutex can list the
    // object in between.
    std::lock_guard list(a.ObjectListMutex);
    if (a.ByID.count(vm::idKey(id))) return;
    const uint32_t code = caught([&] { cmObjectRemove(h, id.CatalogNumber, id.RecordNumber, FALSE); });
    if (code == 0) {
        // A non-empty container is an expected outcome, not an error: a deleted directory stays
        // while a child in it is kept.
        if (verbose(1)) piciPrintf(s.screen, u">> Object %d,%d removed\n", id.CatalogNumber, id.RecordNumber);
    } else if (code == cmErrorNotEmpty) {
        if (verbose(1))
            piciPrintf(s.screen, u">> Object %d,%d Candiate for removal, but is a non-empty container.\n",
                       id.CatalogNumber, id.RecordNumber);
    } else {
        printError(u"Object Remove", code);
    }
}

// Handles one object from opening to possible removal. Errors end the work on this object only and
// are not passed on to the scan.
void objectProcess(__cmHandle h, __cmCatalogID id, const TapeTable& tapes) {
    std::unique_ptr<Object> object;
    Instance at;
    bool onlyLatest = false;
    uint32_t code = caught([&] {
        object = std::make_unique<Object>(h, id);
        // The oldest instance is tried first. Only when there is none is the latest asked for, and
        // then onlyLatest keeps the loop from looking for a newer one. If that select finds
        // nothing either, the object has no instance data and is left alone.
        const uint32_t oldest =
            caught([&] { cmObjectInstanceSelect(object->get(), &at.stamp, FALSE, &at.container, &at.deleted); });
        if (oldest == 0) return;
        if (oldest != cmErrorNoInstance) THROW(oldest);
        at.stamp = cmStampLatest;
        onlyLatest = true;
        cmObjectInstanceSelect(object->get(), &at.stamp, FALSE, &at.container, &at.deleted);
    });
    if (code == cmErrorNoInstance) {
        if (verbose(1)) piciPrintf(s.screen, u"++ Object %d,%d has no instance data\n", id.CatalogNumber, id.RecordNumber);
        return;
    }
    if (code != 0) {
        printError(u"Initial access", code);
        return;
    }
    bool kept = false, newestDeleted = false, complete = false;
    code = caught([&] {
        while (!stopped()) {
            if (verbose(2))
                piciPrintf(s.screen, u"Object %d,%d; %sInstance 0x%x\n", id.CatalogNumber, id.RecordNumber,
                           at.deleted ? u"Deleted " : u"", at.stamp);
            const bool keep = itemsWalk(object->get(), id, at.stamp, tapes);
            // Gathered over all instances, because a single kept one is enough to keep the object.
            kept = kept || keep;
            newestDeleted = at.deleted != FALSE;
            Instance next = at;
            // Moves the selection to the newer instance, which instanceRemove relies on. The stamp
            // of the current one stays in at.
            const bool newer =
                !onlyLatest && cmObjectInstanceNextGet(object->get(), &next.stamp, &next.container, &next.deleted);
            if (!newer) {
                complete = true;
                return;
            }
            // Reached only when a newer instance exists, so the newest is never removed by itself.
            // For 100 on a dropped tape and 200 on a kept one, 100 goes here and 200 ends the loop
            // with kept set. Deleted instances stay until the whole object can go.
            if (!keep && !at.deleted) {
                if (verbose(1))
                    piciPrintf(s.screen, u">> Object %d,%d; Instance 0x%x removed\n", id.CatalogNumber,
                               id.RecordNumber, at.stamp);
                const uint32_t removed = caught([&] { instanceRemove(h, *object, id, at.stamp, next); });
                if (removed != 0) {
                    printError(u"Remove and next instance", removed);
                    // Thrown on to leave the loop, as the object may now be closed or without a
                    // selection.
                    THROW(removed);
                }
            }
            at = next;
        }
    });
    if (code != 0) {
        printError(u"Object Processing loop", code);
        return;
    }
    // The update handle is closed before the object itself is removed.
    object.reset();
    // The object goes only if every instance was seen, none kept data and the newest is a
    // deletion; a walk cut short by a stop proves none of this.
    if (complete && !kept && newestDeleted && !stopped()) objectRemove(h, id);
}

}  // namespace

namespace vmcu {

uint32_t now() {
    pidtTime t = 0;
    pidtTimeGet(&t);
    return uint32_t(t);
}

__piciScreenHandle screen() { return s.screen; }
bool running() { return s.running; }
bool cancelRequested() { return s.cancel; }

const char16_t* rootKey() {
    const dsdmHostServices& host = dsdmHostServicesGet();
    return host.RootKey ? host.RootKey : dsdmDefaultRootKey;
}

uint32_t valueRead(const char16_t* name, uint32_t* value) {
    uint32_t v = 0, size = sizeof v;
    const uint32_t code = caught([&] { wsRegValueGet(rootKey(), name, &v, &size); });
    // Without the key the value is not there either.
    if (code == wsErrorKeyOpen) return wsErrorValueRead;
    // A value of another size is reported as a wrong type, and the caller's variable is written
    // only on success.
    if (code == 0 && size != sizeof v) return wsErrorValueType;
    if (code == 0) *value = v;
    return code;
}

uint32_t valueWrite(const char16_t* name, uint32_t value) {
    return caught([&] { wsRegValueSet(rootKey(), name, TypeDWord, MultiUnused, &value, sizeof value); });
}

bool scheduleRead(__piciScreenHandle screen, uint32_t* lastRun, uint32_t* intervalDays) {
    *lastRun = 0;
    *intervalDays = kIntervalDefault;
    uint32_t code = valueRead(kLastRunValue, lastRun);
    if (code == wsErrorValueRead) {
        *lastRun = 0;
    } else if (code != 0) {
        gseaErrorStringPrint(u"Compaction date get", code, nullptr, screen);
        return false;
    }
    code = valueRead(kIntervalValue, intervalDays);
    if (code == wsErrorValueRead) {
        *intervalDays = kIntervalDefault;
    } else if (code != 0) {
        gseaErrorStringPrint(u"Compaction Interval get", code, nullptr, screen);
        return false;
    }
    return true;
}

bool due(uint32_t lastRun, uint32_t intervalDays, uint32_t at) {
    // The first test keeps the unsigned subtraction from wrapping when the date lies in the
    // future. The product is taken in 64 bits because 50000 days are 4320000000 seconds, more than
    // 32 bits hold. For a last run at 1000 and 15 days, the first due second is 1000 + 1296000 + 1
    // = 1297001.
    return lastRun < at && uint64_t(at - lastRun) > uint64_t(intervalDays) * kDay;
}

void start() {
    s.cancel = false;
    s.screen = piciScreenCreate(u"Catalog Compaction Monitor");
    commandsRegister();
}

void stop() {
    // Comes first because a running pass prints on the screen until it ends.
    cancel();
    if (s.screen) piciScreenDestroy(s.screen);
    s.screen = nullptr;
}

}  // namespace vmcu

void vmcu::compact(const void* job) {
    uint32_t last = 0, interval = 0;
    if (!vmcu::scheduleRead(s.screen, &last, &interval)) return;
    const uint32_t t = vmcu::now();
    // The first call only records the time: the first compaction comes
    // one interval later.
    if (last == 0) {
        if (const uint32_t code = vmcu::valueWrite(vmcu::kLastRunValue, t)) printError(u"Compaction date set", code);
        return;
    }
    if (vmcu::due(last, interval, t)) vmcuCatalogCompactRun(job);
}

void vmcuCatalogCompactRun(const void* job) {
    piciPrintf(s.screen, u"<><><>Compaction request<><><>\n");
    {
        // Testing and setting the flag under one lock lets a single caller in. Clearing cancel
        // here makes an earlier cancel end only the pass it was meant for.
        std::lock_guard lock(vm::dataMutex());
        if (s.running) {
            piciPrintf(s.screen, u"<><><>Compaction already running<><><>\n");
            return;
        }
        s.running = true;
        s.cancel = false;
        s.job = job;
    }
    __cmCatalogScanHandle scan = nullptr;
    __cmHandle h = nullptr;
    const uint32_t code = caught([&] {
        // Built inside the guarded part, so a failure is printed and running is still cleared
        // below.
        const TapeTable tapes;
        h = vmcuCatalogHandleGet();
        const __cmCatalogID root = vmHoldfastRootIDGet();
        scan = cmCatalogScanOpen(h, root.CatalogNumber, root.RecordNumber, nullptr, cmStampLatest, cmScanAllObjects);
        __cmCatalogID id;
        while (!s.cancel && !vmShutdownGet() && cmCatalogScanNext(scan, &id, nullptr, nullptr))
            objectProcess(h, id, tapes);
        // The date is written only after a full scan, and it is the time the pass ended. After a
        // shutdown, cancel or error the old date stays, so the next scheduled call is still due if
        // this one was.
        if (vmShutdownGet()) {
            piciPrintf(s.screen, u"---Terminated by shutdown: processing indeterminate---\n");
        } else if (!s.cancel) {
            if (const uint32_t set = vmcu::valueWrite(vmcu::kLastRunValue, vmcu::now())) THROW(set);
            piciPrintf(s.screen, u"---All objects processed---\n");
        } else {
            piciPrintf(s.screen, u"---Terminated by cancel: processing indeterminate---\n");
        }
    });
    if (code != 0) printError(u"Compaction Processing", code);
    // The scan was opened on the catalog handle, so it is closed before that is released.
    if (scan) cmCatalogScanClose(scan);
    vmcuCatalogHandleRelease(h);
    piciPrintf(s.screen, u"<><><>Compaction complete<><><>\n");
    s.job = nullptr;
    // Cleared last: cancel waits for this flag, and stop destroys the screen right after.
    s.running = false;
}

void vmcu::cancel() {
    // With no pass running this returns at once, and the flag stays set until the next pass or
    // start clears it. It must not be called from the thread running the pass, which would then
    // wait for itself.
    s.cancel = true;
    while (s.running) pitDelay(500);
}

BOOLEAN vmcuCatalogCompactRunningGet() { return s.running ? TRUE : FALSE; }
