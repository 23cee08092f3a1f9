// Console commands of the work manager and the work function of gswm\work.
#include <cstring>
#include <initializer_list>

#include "base/cp/cp.h"
#include "base/gs/gswm_internal.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"

namespace {

// Seven console commands let an operator exercise the work manager by hand: some store, remove and
// show parameter entries, the others queue, wait for, cancel and list work items. All but
// gswm\work first take a shared reference through manager(), which keeps the manager allocated
// until the command returns, even if it is stopped meanwhile. Commands that touch the table,
// buffer or console items directly hold the manager mutex; waiting, queuing and cancelling go
// through the public gswm calls without it. Addresses typed by the user are compared with known
// slots or entries before anything is read through them.
uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::shared_ptr<_gswmManager> manager() {
    auto m = _gswmCurrent();
    if (!m) THROW(gswmErrorNotRunning);
    return m;
}

// A handle typed at the console: a slot of the table, or refused.
__gswmHandle slotArg(__piciScreenHandle screen, __cpHandle shell, _gswmManager& m) {
    // The typed value is only an address until slotOf confirms it. On null the message is already
    // printed, so callers just skip their work.
    void* handle = nullptr;
    cpArgGetVOIDP(shell, u"Handle", &handle);
    if (__gswmHandle slot = m.slotOf(handle)) return slot;
    piciPrintf(screen, u"%x is not a work handle\n", address(handle));
    return nullptr;
}

// A released slot can be taken by another item, so the function address tells gswmWait and
// gswmCancel which work is meant.
gswmWorkFunction functionArg(__cpHandle shell) {
    void* function = nullptr;
    cpArgGetVOIDP(shell, u"FuncPtr", &function);
    // Only compared with the slot's function, never called.
    return reinterpret_cast<gswmWorkFunction>(function);
}

// Compares addresses only, so an owner that is a table slot can be passed too. The caller must
// hold the mutex, which guards ConsoleItems.
bool consoleItem(_gswmManager& m, const void* owner) {
    for (void* r = gslListGetAbsolute(m.ConsoleItems, 0, 0); r;
         r = gslListGetRelative(m.ConsoleItems, r, gslListRecordNext))
        if (r == owner) return true;
    return false;
}

CP_COMMAND(addParameter, u"gswm\\AddParameter <Size:UINT32>",
           u"gswm\\AddParameter: Add a parameter item to the GSWM parameter buffer\n",
           u"This test command stores a parameter of Size bytes in the parameter buffer,\n",
           u"owned by a work item that is never queued. Remove it with gswm\\RemoveParameter\n",
           u"and look at the buffer with gswm\\BufferDump.\n") {
    uint32_t size = 0;
    cpArgGetUINT32(shell, u"Size", &size);
    auto m = manager();
    pismMutexGuard lock(m->Mutex);
    // The owner must be a real item, not just a marker: the store writes its WorkParameter, and so
    // does every later move of the entry within the buffer.
    auto* owner = static_cast<__gswmHandle>(
        gslListAdd(m->ConsoleItems, gslPositionEnd, nullptr, sizeof(__gswmHandleStruct)));
    // The store throws when the padded entry would exceed 32 bits or the manager is stopping. The
    // new item is then deleted again, so no owner without a parameter stays in the list.
    TRY {
        _gswmParameterStore(*m, owner, nullptr, size);
    } CATCH {
        gslListDelete(m->ConsoleItems, owner);
        THROW_LAST;
    } END
    return 0;
}

CP_COMMAND(removeParameter, u"gswm\\RemoveParameter <Parameter:VOIDP>",
           u"gswm\\RemoveParameter: Removes a parameter from the parameter buffer\n",
           u"This test command removes a parameter stored by gswm\\AddParameter, given the\n",
           u"address that gswm\\BufferDump shows, and frees the item that owned it.\n") {
    void* parameter = nullptr;
    cpArgGetVOIDP(shell, u"Parameter", &parameter);
    auto m = manager();
    pismMutexGuard lock(m->Mutex);
    // Looking the address up first turns a mistyped one into a message; _gswmParameterRemove would
    // throw for it.
    __gswmParameterHeader* entry = _gswmParameterFind(*m, parameter);
    // Parameters of queued work belong to the work, not to the console.
    if (!entry || !consoleItem(*m, entry->Owner)) {
        piciPrintf(screen, u"%x is not a parameter of gswm\\AddParameter\n", address(parameter));
        return 0;
    }
    // Read before the removal, which may move later entries over this header or reallocate the
    // buffer, leaving `entry` stale.
    __gswmHandle owner = entry->Owner;
    // The entry goes before its owner, because relinking writes through the owner of each entry
    // and must not meet a freed item.
    _gswmParameterRemove(*m, parameter);
    gslListDelete(m->ConsoleItems, owner);
    return 0;
}

CP_COMMAND(bufferDump, u"gswm\\BufferDump", u"gswm\\BufferDump: Dumps the parameter buffer\n",
           u"This test command shows the parameter buffer's address, used and allocated\n",
           u"sizes and increment, then every entry with its signature, size, owner and next.\n") {
    auto m = manager();
    pismMutexGuard lock(m->Mutex);
    piciPrintf(screen, u"Buffer: Address: %x   Used: %d   Size: %d   Increment: %d\n\n", address(m->Buffer),
               m->BufferUsed, m->BufferSize, m->BufferIncrement);
    piciPrintf(screen, u"Address:     Signature:     Size:     Work Handle:    Next:\n");
    if (m->BufferUsed == 0) {
        piciPrintf(screen, u"Empty Buffer\n");
        return 0;
    }
    // Walked by size and bounded by the used part: an entry that is
    // not sound ends the walk after it is shown.
    for (uint64_t offset = 0; offset + sizeof(__gswmParameterHeader) <= m->BufferUsed;) {
        auto* h = reinterpret_cast<__gswmParameterHeader*>(m->Buffer + offset);
        const bool ok = h->Signature == gswmSignature;
        // The address shown is that of the data, just past the header, which is the form
        // gswm\RemoveParameter accepts.
        piciPrintf(screen, u"%-12x %-14s %-9d %-15x %-8x\n", address(h + 1), ok ? u"OK" : u"INVALID", h->Size,
                   address(h->Owner), address(h->Next));
        // A size below the header's, such as 0, could hold the walk at the same offset forever.
        if (!ok || h->Size < sizeof(__gswmParameterHeader)) break;
        offset += h->Size;
    }
    return 0;
}

CP_COMMAND(wait, u"gswm\\wait <Handle:VOIDP> <FuncPtr:VOIDP>", u"gswm\\wait: Wait on a work handle.\n",
           u"This test command waits until the work item Handle, queued with the work\n",
           u"function FuncPtr, has run or has been cancelled.\n") {
    auto m = manager();
    // The mutex is not held here: the table changes under it, so holding it would keep the awaited
    // item from finishing.
    if (__gswmHandle slot = slotArg(screen, shell, *m)) gswmWait(slot, functionArg(shell));
    return 0;
}

CP_COMMAND(work, u"gswm\\work:VOIDP <DelayInSeconds:UINT32>", u"gswm\\work: Submits work to be executed\n",
           u"This test command queues a work item that prints on this screen, waits 20\n",
           u"seconds and prints again, to start after DelayInSeconds. It returns the work\n",
           u"handle for gswm\\wait and gswm\\Cancel.\n") {
    uint32_t delay = 0;
    cpArgGetUINT32(shell, u"DelayInSeconds", &delay);
    // Copies the screen handle itself, not what it refers to, so the local `screen` may go out of
    // scope. No manager() call is needed, since gswmWorkToDo reports a stopped manager with the
    // same error.
    return address(gswmWorkToDo(__gswmTestWorkFunction, &screen, sizeof(screen), delay));
}

CP_COMMAND(cancel, u"gswm\\Cancel <Handle:VOIDP> <FuncPtr:VOIDP>", u"gswm\\Cancel: Cancel a work item.\n",
           u"This test command drops the work item Handle if it still holds the work\n",
           u"function FuncPtr and has not started; a running item cannot be cancelled.\n") {
    auto m = manager();
    if (__gswmHandle slot = slotArg(screen, shell, *m)) gswmCancel(slot, functionArg(shell));
    return 0;
}

const char16_t* statusText(__gswmStatus status) {
    switch (status) {
    case gswmPending: return u"Pending";
    case gswmRunning: return u"Running";
    case gswmComplete: return u"Complete";
    }
    // Reached only by a value outside the enum, so a damaged slot still gets a row in the dump.
    return u"Invalid";
}

CP_COMMAND(tableDump, u"gswm\\TableDump", u"gswm\\TableDump: Dumps the contents of the work handle table\n",
           u"This test command shows the work table's address, the number of worker\n",
           u"threads and the pool's limits, then every work item in use.\n") {
    auto m = manager();
    // Held for the whole listing, so the thread count and all rows belong to one moment.
    pismMutexGuard lock(m->Mutex);
    piciPrintf(screen, u"Global Info:\n");
    piciPrintf(screen, u"Table: %x   Threads: %d   Min: %d   Max: %d\n\n", address(m->Table), m->Threads,
               m->MinimumThreads, m->MaximumThreads);
    piciPrintf(screen, u"Handle:   Status:    Function:   Parameter:  Start:\n");
    bool any = false;
    for (uint32_t i = 0; i < m->MaximumWorkItems; ++i) {
        const __gswmHandleStruct& s = m->Table[i];
        if (!s.WorkFunc) continue;
        any = true;
        // The format has no newline because the time text ends with its own, as asctime's does.
        piciPrintf(screen, u"%-9x %-10s %-11x %-11x %-26s", address(&s), statusText(s.WorkStatus),
                   reinterpret_cast<uintptr_t>(s.WorkFunc), address(s.WorkParameter),
                   pidtCTimeGet(&s.StartTime));
    }
    if (!any) piciPrintf(screen, u"Empty Table\n");
    return 0;
}

}  // namespace

void __gswmTestWorkFunction(void* parameter) {
    __piciScreenHandle screen = nullptr;
    // The parameter is the worker's copy of the bytes queued by gswm\work, so the handle is copied
    // out of it rather than the pointer being cast to a handle.
    std::memcpy(&screen, parameter, sizeof(screen));
    piciPrintf(screen, u"\n\n__gswmTestWorkFunction: Started execution\nDelay 20 seconds\n");
    // A plain sleep would hold up a stop for the full 20 seconds; this wait ends early when the
    // manager stops, and the closing line is still printed.
    _gswmStopWait(20000);
    piciPrintf(screen, u"__gswmTestWorkFunction: Execution Complete\n\n");
}

void _gswmCommandRegister() {
    cpCommandRegister(addParameter);
    cpCommandRegister(removeParameter);
    cpCommandRegister(bufferDump);
    cpCommandRegister(wait);
    cpCommandRegister(work);
    cpCommandRegister(cancel);
    cpCommandRegister(tableDump);
}
