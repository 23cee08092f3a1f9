// Console commands of the record pools, and the pool self-test.
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsfr.h"
#include "base/gs/gsfr_internal.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pis.h"

namespace {

// The error code that verifyOperation accepts as an expected end of its run: for this one the
// handler prints the pool's counts, for others only a general message. A pool throws it when no
// further buffer fits, and gsfrCreate throws it for sizes it refuses.
constexpr uint32_t kMaximumRecords = 0x90010C17;
// Checked before the slot table is allocated: 5000 is still accepted, 5001 is refused.
constexpr uint32_t kWorkingRecordsMaximum = 5000;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The pools that gsfr/Create handed out: a handle typed at the console is
// used only when it is one of them.
std::mutex poolsMutex;
// Returns a reference to the shared set, so a caller holds poolsMutex for as long as it uses the
// result. The set is built on the first call.
std::set<__gsfrHandle>& pools() {
    static std::set<__gsfrHandle> live;
    return live;
}

// Looks the typed address up by value alone and never reads through it. A null result means that
// the message is already on the screen, so the commands simply return 0.
__gsfrHandle poolGet(__piciScreenHandle screen, __cpHandle shell) {
    void* handle = nullptr;
    cpArgGetVOIDP(shell, u"Handle", &handle);
    {
        std::lock_guard lock(poolsMutex);
        if (pools().count(static_cast<__gsfrHandle>(handle))) return static_cast<__gsfrHandle>(handle);
    }
    piciPrintf(screen, u"%lx is not a record pool of gsfr/Create\n", address(handle));
    return nullptr;
}

// A record typed at the console: one of the pool's slots, or refused
// without touching the address.
bool slotCheck(__piciScreenHandle screen, __gsfrHandle pool, void* record) {
    if (_gsfrIsSlot(pool, record)) return true;
    piciPrintf(screen, u"%lx is not a record of pool %lx\n", address(record), address(pool));
    return false;
}

CP_COMMAND(create,
           u"gsfr/Create:__gsfrHandle <RecordSize:UINT32> <InitialRecords:UINT32> "
           u"<IncrementalRecords:UINT32> <MaxRecords:UINT32>",
           u"Create: Create a record pool\n",
           u"This test command creates a record pool of records of RecordSize bytes, with\n",
           u"InitialRecords records at first, growing by IncrementalRecords up to\n",
           u"MaxRecords records, and returns its handle. Destroy it with gsfr/Destroy.\n") {
    uint32_t size = 0, initial = 0, increment = 0, maximum = 0;
    cpArgGetUINT32(shell, u"RecordSize", &size);
    cpArgGetUINT32(shell, u"InitialRecords", &initial);
    cpArgGetUINT32(shell, u"IncrementalRecords", &increment);
    cpArgGetUINT32(shell, u"MaxRecords", &maximum);
    // Created before the lock is taken. If gsfrCreate throws, for instance with 11 initial records
    // and a maximum of 10, the insert is not reached and the set stays as it was.
    __gsfrHandle pool = gsfrCreate(size, initial, increment, maximum);
    std::lock_guard lock(poolsMutex);
    pools().insert(pool);
    return address(pool);
}

CP_COMMAND(destroy, u"gsfr/Destroy:void <Handle:__gsfrHandle>", u"Destroy: Destroy a record pool\n",
           u"This test command destroys a record pool made by gsfr/Create and all its records.\n") {
    __gsfrHandle pool = poolGet(screen, shell);
    if (!pool) return 0;
    {
        // The handle leaves the set before the pool is destroyed. In the other order, a pool
        // created meanwhile at the same address could lose its entry, and a command could still
        // find a pool that is already gone.
        std::lock_guard lock(poolsMutex);
        pools().erase(pool);
    }
    gsfrDestroy(pool, nullptr);
    return 0;
}

CP_COMMAND(newRecordGet, u"gsfr/NewRecordGet:VOIDP <Handle:__gsfrHandle>",
           u"NewRecordGet: Take a record from a record pool\n",
           u"This test command takes a zero-filled record from the pool and returns its address.\n") {
    __gsfrHandle pool = poolGet(screen, shell);
    // A refused handle gives 0. A pool that cannot grow throws from gsfrNewRecordGet instead.
    return pool ? address(gsfrNewRecordGet(pool)) : 0;
}

CP_COMMAND(recordFree, u"gsfr/RecordFree:void <Handle:__gsfrHandle> <Record:VOIDP>",
           u"RecordFree: Return a record to its record pool\n",
           u"This test command returns a record taken with gsfr/NewRecordGet to the pool.\n") {
    __gsfrHandle pool = poolGet(screen, shell);
    if (!pool) return 0;
    void* record = nullptr;
    cpArgGetVOIDP(shell, u"Record", &record);
    // slotCheck accepts free slots as well as used ones, so it only proves that the address lies
    // on a slot. Freeing a record twice passes it and is then refused by gsfrRecordFree itself.
    if (slotCheck(screen, pool, record)) gsfrRecordFree(pool, record);
    return 0;
}

CP_COMMAND(recordScan, u"gsfr/RecordScan:VOIDP <Handle:__gsfrHandle> <StartingRecord:VOIDP>",
           u"RecordScan: Return the next record in use of a record pool\n",
           u"This test command returns the record in use after StartingRecord, the first\n",
           u"one when StartingRecord is 0, or 0 after the last.\n") {
    __gsfrHandle pool = poolGet(screen, shell);
    if (!pool) return 0;
    void* record = nullptr;
    cpArgGetVOIDP(shell, u"StartingRecord", &record);
    // A null start skips the slot check because it asks for the first record in use. The result 0
    // therefore stands both for the end of the scan and for a refusal; only the refusal prints a
    // message.
    if (record && !slotCheck(screen, pool, record)) return 0;
    return address(gsfrRecordScan(pool, record));
}

CP_COMMAND(bufferDetails, u"gsfr/BufferDetails:void <Handle:__gsfrHandle>",
           u"BufferDetails: Display the sizes of a record pool\n",
           u"This test command displays the record size, the counts and the free and used\n",
           u"records of a record pool.\n") {
    __gsfrHandle pool = poolGet(screen, shell);
    if (!pool) return 0;
    uint32_t freeRecords = 0, usedRecords = 0;
    // These two counts come from walking the buffers' lists, while the other figures are read from
    // the pool's own fields. With 4 records allocated and 2 taken, the last line shows 2 free and
    // 2 used.
    _gsfrRecordsCount(pool, &freeRecords, &usedRecords);
    piciPrintf(screen, u"Bytes per record: %d\n", pool->BytesPerRecord);
    piciPrintf(screen, u"Allocate count: %d increment: %d maximum: %d\n", pool->AllocateCount,
               pool->AllocateIncrementCount, pool->AllocateMaximum);
    // CountOfRecords belongs to the list of buffers, so here it is the number of buffers, not of
    // pool records.
    piciPrintf(screen, u"Buffers %d, Records Free: %d Used: %d\n", pool->Buffers->CountOfRecords, freeRecords,
               usedRecords);
    return 0;
}

// ---- the self-test ----

struct WorkingSlot {
    // Chosen once per run and written over the whole record at each take, so that verifyScan can
    // tell whether the content survived.
    uint8_t Signature;
    // Null while the slot holds no record; otherwise the slot is the one that must free it.
    void* Record;
    // Valid for one scan only; verifyScan clears it at its start.
    bool Seen;
};

// Scans the pool and checks every record in use against the slots.
void verifyScan(__piciScreenHandle screen, __gsfrHandle pool, std::vector<WorkingSlot>& slots, uint32_t size) {
    // The scan yields addresses, the messages name slot numbers, so this maps one to the other. If
    // the pool had handed one address to two slots, the later slot would win and the earlier one
    // would be reported as not returned.
    std::unordered_map<void*, size_t> byAddress;
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].Seen = false;
        if (slots[i].Record) byAddress[slots[i].Record] = i;
    }
    // A scan that returns a record twice may be going round in circles, and
    // none can return more records than the pool holds.
    uint64_t steps = 0;
    for (void* record = gsfrRecordScan(pool, nullptr); record && steps++ <= pool->AllocateCount;
         record = gsfrRecordScan(pool, record)) {
        auto found = byAddress.find(record);
        if (found == byAddress.end()) {
            piciPrintf(screen, u"Record with address 0x%08x not found\n", address(record));
            // An unknown record has no slot to mark as seen, so a circle of such records is ended
            // by the step limit rather than by the check for repeats.
            continue;
        }
        WorkingSlot& slot = slots[found->second];
        if (slot.Seen) {
            piciPrintf(screen, u"Record %d address 0x%08x returned more than once\n",
                       static_cast<uint32_t>(found->second), address(record));
            // Ends the scan, so held records that had not been reached by then are listed as not
            // returned too.
            break;
        }
        slot.Seen = true;
        const auto* bytes = static_cast<const uint8_t*>(record);
        // Stops at the first wrong byte, giving at most one such message per record visited.
        for (uint32_t b = 0; b < size; ++b) {
            if (bytes[b] != slot.Signature) {
                piciPrintf(screen, u"Record %d address 0x%08x byte %d sig 0x%02x was 0x%02x\n",
                           static_cast<uint32_t>(found->second), address(record), b, slot.Signature, bytes[b]);
                break;
            }
        }
    }
    for (size_t i = 0; i < slots.size(); ++i)
        if (slots[i].Record && !slots[i].Seen)
            piciPrintf(screen, u"Record %d address 0x%08x not returned\n", static_cast<uint32_t>(i),
                       address(slots[i].Record));
}

void verifyOperation(__piciScreenHandle screen, uint32_t size, uint32_t initial, uint32_t increment,
                     uint32_t maximum, uint32_t working, uint32_t cycles) {
    if (working > kWorkingRecordsMaximum) {
        piciPrintf(screen, u"%d is too many working records (maximum %d)\n", working, kWorkingRecordsMaximum);
        return;
    }
    piciPrintf(screen, u"Create the handle and allocate tracking values...\n");
    // The seed comes from the clock, so the same arguments can give another sequence of takes and
    // frees on the next run.
    auto seed = static_cast<uint32_t>(pidtTimeGet(nullptr));
    std::vector<WorkingSlot> slots(working);
    for (WorkingSlot& slot : slots) slot = {static_cast<uint8_t>(piRandomNumGetWithMax(&seed, 255)), nullptr, false};
    // The highest valid index, as the random bound is inclusive: 300 slots give 299. Without
    // slots, working - 1 would wrap around; the cycle loop is skipped in that case.
    const uint32_t lastSlot = working ? working - 1 : 0;

    // Stays null when gsfrCreate throws, which the handler below tests before it reads any counts.
    __gsfrHandle pool = nullptr;
    TRY {
        pool = gsfrCreate(size, initial, increment, maximum);
        for (uint32_t cycle = 1; cycle <= cycles && working; ++cycle) {
            uint32_t adds = 0, frees = 0;
            for (uint32_t n = piRandomNumGetWithMax(&seed, working); n > 0; --n) {
                WorkingSlot& slot = slots[piRandomNumGetWithMax(&seed, lastSlot)];
                // A draw that hits an occupied slot is dropped, not repeated, so fewer records may
                // be added than were drawn.
                if (slot.Record) continue;
                slot.Record = gsfrNewRecordGet(pool);
                // Fills exactly RecordSize bytes. If two records overlapped, the later fill would
                // damage the earlier record's signature and verifyScan would report it.
                std::memset(slot.Record, slot.Signature, size);
                ++adds;
            }
            for (uint32_t n = piRandomNumGetWithMax(&seed, working); n > 0; --n) {
                WorkingSlot& slot = slots[piRandomNumGetWithMax(&seed, lastSlot)];
                if (!slot.Record) continue;
                gsfrRecordFree(pool, slot.Record);
                // Marks the slot as empty, so a later cycle can fill it and verifyScan no longer
                // expects the address.
                slot.Record = nullptr;
                ++frees;
            }
            uint32_t used = 0;
            _gsfrRecordsCount(pool, nullptr, &used);
            piciPrintf(screen, u"<%02d> Add %4d Free %4d (Buffers %d, Records allocated %d inuse %d)\n", cycle, adds,
                       frees, pool->Buffers->CountOfRecords, pool->AllocateCount, used);
            verifyScan(screen, pool, slots, size);
        }
    } CATCH {
        if (CATCH_CODE == kMaximumRecords) {
            // The counts remain 0 if creation itself was refused. With 4 initial records, an
            // increment of 4 and a maximum of 8, the ninth take ends here with 2 buffers, 8 used
            // and 0 free.
            uint32_t freeRecords = 0, usedRecords = 0;
            if (pool) _gsfrRecordsCount(pool, &freeRecords, &usedRecords);
            piciPrintf(screen, u"Caught maximum records exceeded (Buffers %d Records used %d free %d)\n",
                       pool ? pool->Buffers->CountOfRecords : 0u, usedRecords, freeRecords);
        } else {
            piciPrintf(screen, u"Caught something other than maximum records exceeded\n");
        }
    } END
    piciPrintf(screen, u"Release resources...\n");
    // Reached after a full run and after a caught error alike, with a null pool if creation
    // failed. Records still held in the slots go with the pool.
    gsfrDestroy(pool, nullptr);
}

CP_COMMAND(verify,
           u"gsfr/VerifyOperation:void <RecordSize:UINT32> <InitialRecords:UINT32> <IncrementalSize:UINT32> "
           u"<MaxSize:UINT32> <WorkingRecords:UINT32> <Cycles:UINT32>",
           u"VerifyOperation: Exercise a record pool\n",
           u"This test command creates a record pool and, for Cycles cycles, takes and frees\n",
           u"random records among WorkingRecords slots, filling each with a signature byte,\n",
           u"then scans the pool and reports every record that is missing, returned twice\n", u"or changed.\n") {
    uint32_t size = 0, initial = 0, increment = 0, maximum = 0, working = 0, cycles = 0;
    cpArgGetUINT32(shell, u"RecordSize", &size);
    cpArgGetUINT32(shell, u"InitialRecords", &initial);
    // Despite their names, IncrementalSize and MaxSize are numbers of records, handed to
    // gsfrCreate as the increment and the maximum; only RecordSize is in bytes.
    cpArgGetUINT32(shell, u"IncrementalSize", &increment);
    cpArgGetUINT32(shell, u"MaxSize", &maximum);
    cpArgGetUINT32(shell, u"WorkingRecords", &working);
    cpArgGetUINT32(shell, u"Cycles", &cycles);
    verifyOperation(screen, size, initial, increment, maximum, working, cycles);
    return 0;
}

}  // namespace

void gsfrInitialize() {
    cpCommandRegister(create);
    cpCommandRegister(destroy);
    cpCommandRegister(newRecordGet);
    cpCommandRegister(recordFree);
    cpCommandRegister(recordScan);
    cpCommandRegister(bufferDetails);
    cpCommandRegister(verify);
}

void gsfrDeinitialize() {}
