// Store scans: the files and folders of a store, read in batches of
// KRtiStoreEntry records (tiwire.h) under enumeration handles of type 0.
//
// An entry is written only when it fits the caller's buffer whole; a
// result that does not fit waits in the scan for the next call. The store
// is offered at most the scan's own result buffer.
#include <cstring>
#include <vector>

#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/store/sf/sf.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tistore.h"
#include "service/ti/tiwire.h"

namespace {

// Bytes offered to the store for one result, and so the most that pending_ can hold.
constexpr uint32_t kResultBuffer = 1024;
constexpr uint32_t kTimeLimit = 10000;

// These writers store the low byte first, one byte at a time, so neither the alignment of the
// target nor the byte order of the machine matters: put32 of 0x12345678 writes 78 56 34 12. Here
// put16 drops everything above the low 16 bits.
void put16(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v));
    put32(at + 4, static_cast<uint32_t>(v >> 32));
}

// Turns one find result of the store into one entry of the caller's buffer. It has no destructor
// that closes the find, so the owner must call close before it lets the scan go, as
// __tiClientStateDestroy does.
class StoreScan final : public tiStoreScan {
public:
    StoreScan(uint32_t store, bool timeLimit, sfStoreTable table, sfFindHandle find)
        : tiStoreScan(store, find), timeLimit_(timeLimit), table_(table) {}

    Fetch next(tiEnumOut& out) override {
        // The store is asked only when no earlier result is waiting; otherwise the waiting one is
        // written first, which keeps the entries in the store's order.
        if (pending_.empty()) {
            // The result buffer is 8-byte aligned for the store's record.
            std::vector<uint64_t> result(kResultBuffer / 8);
            auto* r = reinterpret_cast<sfFindResults*>(result.data());
            uint32_t used = 0;
            // Without a time limit the store gets no budget at all: a
            // budget of 0 would end every call before its first entry.
            uint32_t limit = kTimeLimit;
            uint32_t* budget = timeLimit_ ? &limit : nullptr;
            const BOOLEAN got = started_ ? table_->FindNext(FH, r, kResultBuffer, &used, budget)
                                         : table_->FindFirst(FH, r, kResultBuffer, &used, budget);
            // Set after the call returns, so a FindFirst that throws is not counted as a start. A
            // first call that brings no entry does count, and the next one goes to FindNext.
            started_ = true;
            if (!got) return End;
            // Too short to hold an entry: pending_ stays empty, so the next call asks the store
            // again. This also keeps the subtraction of the head from the size of pending_ from
            // wrapping below zero.
            if (used < sfFindResultsHead) return Later;
            const auto* bytes = reinterpret_cast<const uint8_t*>(result.data());
            // The store may report more bytes than it was offered; a used of 1100 keeps 1024.
            pending_.assign(bytes, bytes + std::min<uint32_t>(used, kResultBuffer));
        }
        const auto* r = reinterpret_cast<const sfFindResults*>(pending_.data());
        // The name as far as the result holds it.
        const uint32_t held = static_cast<uint32_t>((pending_.size() - sfFindResultsHead) / 2);
        // A result that claims 400 characters but holds 350 is written with 350, so the copy loop
        // stays inside pending_.
        const uint32_t nameLength = std::min<uint32_t>(r->LongName.NameLength, held);
        // Rounding up to 8 makes the next entry start at a multiple of 8 from this one. The size
        // goes into the entry's first field, which lets a reader step to the next entry.
        const uint32_t size = tiRound8(tiStoreEntryHead + 2 * nameLength);
        uint8_t* at = out.reserve(size);
        // The result stays in pending_ and is written by a later call with more room.
        if (!at) return Full;
        put32(at, size);
        put32(at + 4, r->Flags);
        put64(at + 8, r->Size);
        // The two halves become one 64-bit time: high 1 and low 2 give 0x100000002.
        put64(at + 16, uint64_t{r->LastWriteTime.dwHighDateTime} << 32 | r->LastWriteTime.dwLowDateTime);
        put32(at + 24, r->LongName.Type);
        put16(at + 28, nameLength);
        put16(at + 30, r->LongName.MaximumLength);
        // No terminator is written; the reader takes the length from the field at 28.
        for (uint32_t i = 0; i < nameLength; ++i) put16(at + tiStoreEntryHead + 2 * i, r->LongName.Name[i]);
        pending_.clear();
        return Record;
    }
    void detach() override { table_->FindDetach(FH); }
    // FH is cleared before the store is called, so a FindClose that throws is not repeated by a
    // second close.
    void close() override {
        sfFindHandle find = FH;
        FH = nullptr;
        if (find) table_->FindClose(find);
    }

private:
    bool timeLimit_;
    sfStoreTable table_;
    bool started_ = false;
    std::vector<uint8_t> pending_;  // a result that waits for room
};

tiEnumKind storeKind() {
    tiEnumKind kind;
    kind.Type = __tiHandleTypeScan;
    kind.RoomMin = tiStoreEntryRoom;
    return kind;
}

// Shared by the first batch and the later ones, so that a buffer with room for less than one full
// entry is refused before any session record or find is touched.
void scanChecks(uint32_t bufferSize) {
    if (bufferSize < tiStoreEntryRoom) THROW(tiErrorBufferSize);
}

// The NT store has no view time, so this passes the value for the latest state.
uint32_t KRtiStoreEnum_s(KRcsHandle session, const KRsfStorePathStruct* path, uint32_t flags, uint32_t count,
                         uint32_t bufferSize, uint8_t* option, uint32_t* bytes, uint32_t* entries, uint8_t* buffer) {
    return __tiStoreEnum(session, sfNTFileStore, path, flags, 0xFFFFFFFF, count, bufferSize, option, bytes, entries,
                         buffer);
}

uint32_t KRtiStoreEnumMore_s(KRcsHandle session, uint32_t handle, uint32_t count, uint32_t bufferSize,
                             uint32_t* bytes, uint32_t* entries, uint8_t* buffer) {
    *bytes = 0;
    *entries = 0;
    scanChecks(bufferSize);
    tiSessionRecord record(session);
    tiEnumOut out(buffer, bufferSize, 0);
    // Without a maker for a new scan this call can just continue one that __tiStoreEnum opened.
    // The counts were zeroed before the checks, so a throw leaves the caller with an empty batch.
    const uint32_t next = tiEnumerate(record.get(), handle, storeKind(), count, out, nullptr);
    *bytes = out.bytes();
    *entries = out.count();
    return next;
}

}  // namespace

uint32_t __tiStoreEnum(KRcsHandle session, uint32_t store, const KRsfStorePathStruct* path, uint32_t flags,
                       uint32_t viewTime, uint32_t count, uint32_t bufferSize, uint8_t* option, uint32_t* bytes,
                       uint32_t* entries, uint8_t* buffer) {
    *bytes = 0;
    *entries = 0;
    if (store == sfHXFileStore) tiServerRoleCheck(tiRoleStorageServer | tiRoleNotDRMode);
    if (!(flags & (tiStoreFiles | tiStoreDirectories))) THROW(tiErrorScanFlags);
    scanChecks(bufferSize);
    // Asked for nothing, it opens no find and returns 0 as for an ended scan. This comes before
    // the path check, so a null path with a count of 0 is no error.
    if (count == 0) return 0;
    if (!path) THROW(tiErrorScanPath);
    // At least one of the two kinds is set by now, so at most one of the restrictions applies.
    // Flags 1 give files alone, 2 folders alone, 3 no restriction, and 7 adds the deleted ones to
    // both.
    sfFindOptions options = 0;
    if (!(flags & tiStoreFiles)) options = sfGetContainersOnly;
    if (!(flags & tiStoreDirectories)) options = sfGetNonContainersOnly;
    if (flags & tiStoreDeleted) options |= sfGetIncludeDeleted;

    // The name as a text of its own field (the counts that came with it are
    // not trusted); a Linux path is taken in its canonical form.
    std::u16string name(ti::fieldText(path->Name, KRsfStorePathWireChars));
    if (!name.empty() && name.front() == u'/') name = kr::fs::canonical(name);
    KRsfStorePath scanPath = sfspStorePathCreate(path->Type, name.c_str(), nullptr, nullptr);
    // Frees the path on every way out from here, throws included. It is declared ahead of the
    // enumeration because the lambda below still reads scanPath.
    struct Free {
        KRsfStorePath p;
        ~Free() { sfspStorePathFree(p); }
    } freePath{scanPath};

    tiSessionRecord record(session);
    sfStoreTable table = sfStoreTableGet(store);
    if (!table->FindOpen) THROW(sfErrorStoreTag);
    // Only a scan of the Holdfast store at a given view time runs under kTimeLimit; a scan of the
    // latest state gets no budget.
    const bool timeLimit = store == sfHXFileStore && viewTime != 0xFFFFFFFF;
    tiEnumOut out(buffer, bufferSize, 0);
    const uint32_t handle = tiEnumerate(record.get(), 0, storeKind(), count, out, [&](tiEnumOut&) {
        BOOLEAN optionArgument = FALSE;
        // The configured excludes apply to the NT store alone.
        sfFindHandle find = table->FindOpen(scanPath, store == sfNTFileStore ? __tiGlobal.hOQIniExcludes : nullptr,
                                            options, viewTime, &optionArgument, nullptr);
        if (option) *option = optionArgument;
        return std::unique_ptr<tiEnumScan>(new StoreScan(store, timeLimit, table, find));
    });
    *bytes = out.bytes();
    *entries = out.count();
    return handle;
}

// An entry is filled only when it is empty and cleared only when it holds this module's own
// function, so a function set by someone else is neither replaced nor removed.
void __tiStoreEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    if (on && !t.KRtiStoreEnum_s) t.KRtiStoreEnum_s = KRtiStoreEnum_s;
    if (!on && t.KRtiStoreEnum_s == KRtiStoreEnum_s) t.KRtiStoreEnum_s = nullptr;
    if (on && !t.KRtiStoreEnumMore_s) t.KRtiStoreEnumMore_s = KRtiStoreEnumMore_s;
    if (!on && t.KRtiStoreEnumMore_s == KRtiStoreEnumMore_s) t.KRtiStoreEnumMore_s = nullptr;
}

// Returns the number of store scans printed. The handle list stays locked for the whole walk, so
// no handle can go away while its scan is being read.
uint32_t tiClientScanHandlesDisplay(__piciScreenHandle screen, __tiClientState* session) {
    std::lock_guard lock(session->MutexEnumHandles);
    uint32_t n = 0;
    for (const __tiEnumHandle& h : session->ListEnumHandles) {
        if (h.Type != __tiHandleTypeScan) continue;
        // Gives null for a handle that has no scan object yet as well as for one of another class;
        // both are passed over.
        const auto* scan = dynamic_cast<const tiStoreScan*>(h.Scan.get());
        if (!scan) continue;
        // The client's line is printed ahead of its first scan, so a session without store scans
        // prints nothing.
        if (n++ == 0) piciPrintf(screen, u"Client @ 0x%lx: %s\n", tiAddr(session), session->UserName);
        const char16_t* store = scan->Store == sfNTFileStore ? u"NT" : scan->Store == sfHXFileStore ? u"HX" : nullptr;
        if (store)
            piciPrintf(screen, u"  FH=0x%lx, Store='%s'\n", tiAddr(scan->FH), store);
        else
            piciPrintf(screen, u"  FH=0x%lx, Store='Store %d'\n", tiAddr(scan->FH), scan->Store);
    }
    return n;
}
