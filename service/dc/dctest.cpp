// The dc\ console commands.
#include <algorithm>
#include <cstring>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/dc/dc_internal.h"

using namespace dc;

namespace {

// Lets an operator inspect and drive the disk cache from the command console. Each command reads
// its arguments from the shell, calls the cache's own functions or reads its globals, and prints
// to the screen; a missing required argument ends it with 0. Commands that use the shared dataset
// handle or the globals hold CacheDataMutex meanwhile, and the type check holds StatsMutex for its
// figures. The value returned is the command's result for a script, such as a path or a slot
// number. dcCommandRegister makes the commands known to the command processor.
const char16_t* flag(bool b) { return b ? u"TRUE" : u"FALSE"; }

// The fallback is a bare newline because the callers' formats end in %s without one, so the output
// line is ended even when no time text is available.
std::u16string timeText(uint32_t t) {
    const pidtTime time = pidtTime(t);
    const char16_t* text = pidtCTimeGet(&time);
    return text ? text : u"\n";
}

CP_COMMAND(cmdHighWater, u"dc\\highwater <DiskUseIncreasing:BOOLEAN>",
           u"highwater: Calls the highwater notification function\n",
           u"Tells DC cache compaction logic that the highwater point has been crossed.\n") {
    BOOLEAN increasing = FALSE;
    if (!cpArgGetBOOLEAN(shell, u"DiskUseIncreasing", &increasing)) return 0;
    dcHighWaterNotify(increasing ? gsdmTransitionABOVE : gsdmTransitionBELOW, 0, 0, 0, 0);
    return 0;
}

CP_COMMAND(cmdLowWater, u"dc\\lowwater <DiskUseIncreasing:BOOLEAN>",
           u"lowwater: Calls the lowwater notification function\n",
           u"Tells DC cache compaction logic that the low water point has been crossed.\n") {
    BOOLEAN increasing = FALSE;
    if (!cpArgGetBOOLEAN(shell, u"DiskUseIncreasing", &increasing)) return 0;
    dcLowWaterNotify(increasing ? gsdmTransitionABOVE : gsdmTransitionBELOW, 0, 0, 0, 0);
    return 0;
}

// Prints the record on which the caller has placed the handle, and leaves its release to the
// caller. A record without a complete package is thrown as dsdmErrorNoRecord before anything is
// printed.
void slotDump(__piciScreenHandle screen, __dsdmDatasetHandle h) {
    const uint32_t number = dsdmRecordNumberGet(h);
    auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
    if (!p || dsdmPackageDataSizeGet(p) < kPackageSize) THROW(dsdmErrorNoRecord);
    const Slot s = slotRead(p);
    piciPrintf(screen, u"CacheSlot %x\n", number);
    piciPrintf(screen, u"CatalogID %x %x; Slot Type %s; Status %s\n", s.CatalogID.CatalogNumber,
               s.CatalogID.RecordNumber, dcSlotTypeName(s.SlotType), dcSlotStatusName(s.Status));
    piciPrintf(screen, u"Integrity Number %d; Size %I64d\n", s.IntegrityNumber, s.Size);
    piciPrintf(screen, u"Last Modified %s", timeText(s.LastModified));
}

CP_COMMAND(cmdCacheDump, u"dc\\CacheDump [<CacheSlot:UINT32>]",
           u"CacheDump: Dumps the contents of the Cache Dataset\n",
           u"Will display records from the cache slot dataset.  Optionally dump a\n", u"specific record..\n") {
    Globals& g = globals();
    uint32_t slot = 0;
    // Without the argument the whole dataset is dumped.
    const bool one = cpArgGetUINT32(shell, u"CacheSlot", &slot);
    // Held for the whole dump, because allocation and purge move the same handle to other records.
    // They wait until the last line is printed.
    std::lock_guard lock(g.CacheDataMutex);
    // Without an open dataset the command ends and prints nothing.
    if (!g.CacheDSHandle) return 0;
    __dsdmDatasetHandle h = g.CacheDSHandle;
    TRY {
        if (one) {
            dsdmRecordLocateByRecordNumber(h, slot);
            slotDump(screen, h);
        } else {
            // An empty dataset: no current record to dump.
            if (!dsdmRecordLocateFirst(h)) THROW(dsdmErrorHandle);
            // The loop dumps before it moves on, so it needs the current record that
            // dsdmRecordLocateFirst has just found. An incomplete record throws and ends the dump
            // there, with the error printed to the screen.
            do {
                slotDump(screen, h);
            } while (dsdmRecordLocateNext(h));
        }
    } CATCH {
        gseaErrorStringPrint(u"TESTdcCacheDump", CATCH_CODE, nullptr, screen);
    } END
    if (h->RecordBuffer) dsdmRecordRelease(h);
    return 0;
}

// Returns the address of a copy of the path for use in a script. A slot without a file still gets
// its path, with a note that the file doesn't exist.
CP_COMMAND(cmdGetPath, u"dc\\GetPath:KRsfStorePath <CacheSlot:UINT32>", u"GetPath: Converts a cache slot to a path\n",
           u"Returns the KRsfStorePath for a cache slot\n") {
    uint32_t slot = 0;
    if (!cpArgGetUINT32(shell, u"CacheSlot", &slot)) return 0;
    BOOLEAN missing = FALSE;
    // With no FileID passed in, the slot's record is read for it, so an unknown slot ends the
    // command with an exception.
    KRsfStorePath path = dcCacheSlotStorePathGet(slot, &missing, nullptr);
    piciPrintf(screen, u"%s\nFile %s\n", path->Name, missing ? u"does not exist" : u"exists");
    // The script keeps the path: a copy in memory the command processor
    // manages.
    const uint32_t bytes = uint32_t(sfspRecordSize(path->MaximumLength));
    void* kept = _cpvdMalloc(bytes);
    std::memcpy(kept, path, bytes);
    // Only the copy is handed on; the original was created for this call and is freed here.
    sfspStorePathFree(path);
    return reinterpret_cast<uintptr_t>(kept);
}

CP_COMMAND(cmdStatsDump, u"dc\\StatsDump", u"StatsDump: Dump statistics data\n",
           u"This will dump to the command screen all statistical information about the\n", u"cache.\n") {
    dcStatsDump(screen, u"");
    return 0;
}

CP_COMMAND(cmdTypeCheck, u"dc\\TypeCheck <Type:CHARPZ>",
           u"TypeCheck: Checks if a slot of the specified type can be allocated\n",
           u"Displays a message which contains the type, its cache limit, its current\n",
           u"cache usage and if another slot of this type can be allocated.\n") {
    char16_t word[50] = {};
    if (!cpArgGetCHARPZ(shell, u"Type", word, 50)) return 0;
    // The words accepted on the command line and the type that each stands for. A word added here
    // belongs in the error text below too.
    static const struct {
        const char16_t* name;
        dcCacheSlotType type;
    } kTypes[] = {{u"Protection", dcProtectionSlot},
                  {u"Restore", dcRestoreSlot},
                  {u"Compaction", dcCompactionSlot},
                  {u"ProtectionBeingCompacted", dcProtectionBeingCompactedSlot}};
    // Compares whole words without regard to case: "restore" is found, "Rest" is not. The sizes
    // are compared first, which also keeps std::equal from reading past the end of the typed word.
    const auto* found = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const auto& t) {
        const std::u16string_view a(t.name), b(word);
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return kr::u16upper(x) == kr::u16upper(y); });
    });
    if (found == std::end(kTypes)) {
        piciPrintf(screen,
                   u"Invalid type. Must be one of the following words: Protection, Restore, Compaction, "
                   u"ProtectionBeingCompacted\n");
        return 0;
    }
    // dcCacheTypeCheck answers by exception. Only dcErrorQuota means that the type is over its
    // limit; another error is no answer and is passed on.
    bool allowed = true;
    TRY {
        dcCacheTypeCheck(found->type);
    } CATCH {
        if (CATCH_CODE != dcErrorQuota) THROW_LAST;
        allowed = false;
    } END
    Globals& g = globals();
    // Locked after the check has finished, so the figures printed may be a little newer than the
    // verdict.
    std::lock_guard lock(g.StatsMutex);
    // Protection slots being compacted have no entry of their own here and are shown with the
    // figures of Protection.
    const TypeStat& t = g.Types[found->type == dcProtectionBeingCompactedSlot ? uint32_t(dcProtectionSlot) : uint32_t(found->type)];
    // Multiplying before dividing keeps the percentage: 150 bytes of 400 give 15000 / 400 = 37,
    // rounded down, while 150 / 400 alone would be 0. An unset cache size shows 0 instead of
    // dividing by zero.
    const uint64_t current = g.CacheSize ? t.Bytes * 100 / g.CacheSize : 0;
    piciPrintf(screen, u"Type: %s; Allowed? %s; Limit %d%%; Current %d%%\n", word, allowed ? u"Yes" : u"No",
               t.MaxPercent, uint32_t(current));
    return 0;
}

CP_COMMAND(cmdGlobalsDump, u"dc\\globalsdump", u"globalsdump: Displays global memory information\n", u"\n") {
    static const char16_t* const kStates[] = {u"Good", u"Borderline", u"Bad"};
    Globals& g = globals();
    std::lock_guard lock(g.CacheDataMutex);
    // Copied once so that the range check and the table index use the same value even if the state
    // changes in between.
    const uint32_t state = g.State;
    piciPrintf(screen, u"State: %s\n", state < 3 ? kStates[state] : u"Unknown");
    piciPrintf(screen, u"CacheDSHandle: %p\n", static_cast<void*>(g.CacheDSHandle));
    piciPrintf(screen, u"CacheDataMutex: %p\n", static_cast<void*>(&g.CacheDataMutex));
    piciPrintf(screen, u"DebugScreen: %p\n", static_cast<void*>(g.DebugScreen));
    piciPrintf(screen, u"Initialized: %s\n", flag(g.Initialized));
    piciPrintf(screen, u"VerifyRunning: %s\n", flag(g.VerifyRunning));
    piciPrintf(screen, u"VerifyComplete: %s\n", flag(g.VerifyComplete));
    piciPrintf(screen, u"VerifyCancel: %s\n", flag(g.VerifyCancel));
    piciPrintf(screen, u"CompactionRunning: %s\n", flag(g.CompactionRunning));
    piciPrintf(screen, u"CompactionCancel: %s\n", flag(g.CompactionCancel));
    // Every value other than 2 prints as Pro-Active, also when no compaction is running; the
    // CompactionRunning line tells which is the case.
    piciPrintf(screen, u"CurrentCompactionType: %s\n", g.CurrentCompactionType == 2 ? u"Aggressive" : u"Pro-Active");
    piciPrintf(screen, u"CurrentCacheIntegrityNumber: %d\n", g.CurrentCacheIntegrityNumber);
    // No newline in the format, as timeText supplies the end of the line. The value 0xFFFFFFFF,
    // which dcCacheSlotAllocate treats as not yet set, is printed as a time like any other.
    piciPrintf(screen, u"CacheAgeReference: %s", timeText(g.CacheAgeReference));
    piciPrintf(screen, u"LastCreatedPath: %x\n", g.LastCreatedPath);
    piciPrintf(screen, u"Trigger: %I64x\n", g.TriggerLevel);
    piciPrintf(screen, u"LowWater: %I64x\n", g.LowWaterLevel);
    piciPrintf(screen, u"HighWater: %I64x\n", g.HighWaterLevel);
    // The number shown is CacheSize, the same one that TypeCheck uses as its 100 percent.
    piciPrintf(screen, u"HighWater Bytes: %I64d\n", g.CacheSize);
    piciPrintf(screen, u"CacheRoot: %s\n", g.CacheRoot);
    piciPrintf(screen, u"FilesPerCacheDir: %d\n", g.FilesPerCacheDir);
    return 0;
}

CP_COMMAND(cmdPathToSlot, u"dc\\PathToSlot:__dcCacheSlot <Path:CHARPZ>",
           u"PathToSlot: Converts a cache path to a cacheslot value\n", u"\n") {
    char16_t text[100] = {};
    if (!cpArgGetCHARPZ(shell, u"Path", text, 100)) return 0;
    // A path typed in the Linux form is taken too.
    const std::u16string canonical = kr::fs::canonical(text);
    // The path object is needed only for the conversion and is freed on both ways out, since a
    // path outside the cache makes dcCacheSlotFromPath throw.
    KRsfStorePath path = sfspStorePathCreate(NTVolumeRooted, canonical.c_str(), nullptr, nullptr);
    __dcCacheSlot slot = 0;
    TRY {
        slot = dcCacheSlotFromPath(path);
    } CATCH {
        sfspStorePathFree(path);
        THROW_LAST;
    } END
    sfspStorePathFree(path);
    piciPrintf(screen, u"CacheSlot %x returned\n", slot);
    return slot;
}

// Begin and end are separate calls of the command. A session begun with TRUE stays open after the
// command returns, until it is called again with FALSE.
CP_COMMAND(cmdBeginTransaction, u"dc\\begintransaction <Begin:BOOLEAN>",
           u"begintransaction: begin or end a DS transaction\n", u"Simulates the start or end of a DS transaction.\n") {
    BOOLEAN begin = FALSE;
    if (!cpArgGetBOOLEAN(shell, u"Begin", &begin)) return 0;
    if (begin)
        dsdmTransactionSessionBegin();
    else
        dsdmTransactionSessionEnd();
    return 0;
}

}  // namespace

// A command defined above also needs its line here to be registered.
void dcCommandRegister() {
    cpCommandRegister(cmdHighWater);
    cpCommandRegister(cmdLowWater);
    cpCommandRegister(cmdCacheDump);
    cpCommandRegister(cmdGetPath);
    cpCommandRegister(cmdStatsDump);
    cpCommandRegister(cmdTypeCheck);
    cpCommandRegister(cmdGlobalsDump);
    cpCommandRegister(cmdPathToSlot);
    cpCommandRegister(cmdBeginTransaction);
}
