// The mss\ console commands: the media sets, and the "test runs" of the
// tape stream engine's test harness (a hash table of test-file records)
// with scans over them. Handles typed at the console are used only when
// these commands handed them out and did not take them back.
#include <cstring>
#include <memory>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/gs/gsh.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/s/mss.h"

namespace {

// Commands that give the console raw pointers as numbers and take them back as arguments. Two
// process-wide sets, one of runs and one of scans, record what was handed out; the argument
// helpers pass the set's lookup as the check, so an address is followed only after it is found
// there. The usual path is RunHandleGet, RunHandleScanOpen, then RunHandleScan repeated, with
// FileStampDump after a step, because the dump prints the record that step copied into the scan. A
// scan holds only a pointer to its run, so each step asks the run set again before using it.
static_assert(sizeof(_mssTESTTableData) == 804, "the stored record of a test file");

// The count includes the terminator: a name of 255 characters is accepted, one of 256 is refused.
constexpr uint32_t kRunNameChars = 256;
constexpr uint32_t kNoSuchKey = 0x90010c08;
constexpr uint16_t kKeysPerBucket = 64;
// The one failure of gshOpen that RunHandleGet answers by creating the table; other codes are
// thrown on.
constexpr uint32_t kFileNotOpened = 0x90000803;

// A local static is built at the first call, so the set exists whenever a command first needs it,
// whatever the order of static initialisation.
cpHandleSet& runs() {
    static cpHandleSet set;
    return set;
}
cpHandleSet& scans() {
    static cpHandleSet set;
    return set;
}
BOOLEAN runIsLive(const void* p) { return runs().has(p) ? TRUE : FALSE; }
BOOLEAN scanIsLive(const void* p) { return scans().has(p) ? TRUE : FALSE; }

// Null stands for a missing argument as well as for an address not in the set, so callers test
// only the pointer.
__gshHandle runArg(__cpHandle shell) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"RunHandle", 0, runIsLive, u"run of mss\\RunHandleGet", &p)) return nullptr;
    return static_cast<__gshHandle>(p);
}
__mssTESTScanHandle* scanArg(__cpHandle shell) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"ScanHandle", 0, scanIsLive, u"scan of mss\\RunHandleScanOpen", &p)) return nullptr;
    return static_cast<__mssTESTScanHandle*>(p);
}

CP_COMMAND(cmdSetScan, u"mss\\SetScan:msMediaSetHandle <LastMediaSet:msMediaSetHandle>",
           u"mss\\SetScan: Scan the next media set in the data sets.\n",
           u"Returns the media set after LastMediaSet (the first for 0); 0 after the last.\n") {
    void* last = nullptr;
    if (!cpArgGetVOIDP(shell, u"LastMediaSet", &last)) return 0;
    return reinterpret_cast<uintptr_t>(mssMediaSetScan(static_cast<msMediaSetHandle>(last)));
}

CP_COMMAND(cmdRunHandleGet, u"mss\\RunHandleGet:__gshHandle <RunName:CHARPZ> [<UseDisk:BOOLEAN>]",
           u"mss\\RunHandleGet: Get the hash table handle for the specified test run\n",
           u"Opens the run's table file, or creates it (in memory when UseDisk is FALSE).\n") {
    // One place more than the limit lets a name of 256 characters arrive whole and be told from
    // one of 255.
    char16_t name[kRunNameChars + 1] = {};
    if (!cpArgGetCHARPZ(shell, u"RunName", name, kRunNameChars + 1) || !name[0]) return 0;
    // A cut name would be another file.
    if (std::char_traits<char16_t>::length(name) >= kRunNameChars) {
        piciPrintf(screen, u"Run name longer than %u characters\n", kRunNameChars - 1);
        return 0;
    }
    BOOLEAN useDisk = TRUE;
    // The default is set again when no value was read, so it holds whatever the call left in the
    // variable.
    if (!cpArgGetBOOLEAN(shell, u"UseDisk", &useDisk)) useDisk = TRUE;
    __gshHandle run = nullptr;
    bool missing = false;
    // The catch only notes that the file is missing. The table is created after END, so an error
    // from gshNew is not taken for a failed open. An existing file is opened even when UseDisk is
    // FALSE.
    TRY {
        run = gshOpen(name);
    } CATCH {
        if (CATCH_CODE != kFileNotOpened) THROW_LAST;
        missing = true;
    } END
    // The table layer keeps any table that has a file name in its file:
    // a run in memory is made without one.
    if (missing)
        run = gshNew(TypeUINT32, 4, uint16_t(sizeof(_mssTESTTableData)), kKeysPerBucket,
                     useDisk ? StoreTypeFILE : StoreTypeRAM, useDisk ? name : nullptr);
    runs().add(run);
    return reinterpret_cast<uintptr_t>(run);
}

CP_COMMAND(cmdRunHandleClose, u"mss\\RunHandleClose <RunHandle:__gshHandle>",
           u"mss\\RunHandleClose: Close the run handle for a test run.\n",
           u"Closes the table that mss\\RunHandleGet returned.\n") {
    __gshHandle run = runArg(shell);
    // The free is handed to remove instead of following it, which ties it to leaving the set. Open
    // scans of this run stay allocated and must still be closed.
    if (run) runs().remove(run, [&] { gshFree(run); });
    return 0;
}

CP_COMMAND(cmdRunHandleScanOpen, u"mss\\RunHandleScanOpen:__mssTESTScanHandle * <RunHandle:__gshHandle>",
           u"mss\\RunHandleScanOpen: Open a new scan handle for the test files.\n",
           u"Returns a scan that mss\\RunHandleScan moves through the run's records, from key 1 on.\n") {
    __gshHandle run = runArg(shell);
    if (!run) return 0;
    // The unique_ptr frees the scan if adding it throws; release then leaves it to the set's users
    // until RunHandleScanClose deletes it.
    auto scan = std::make_unique<__mssTESTScanHandle>();
    scan->RunHandle = run;
    scans().add(scan.get());
    return reinterpret_cast<uintptr_t>(scan.release());
}

CP_COMMAND(cmdRunHandleScan, u"mss\\RunHandleScan:BOOLEAN <ScanHandle:__mssTESTScanHandle *> [<Verbose:BOOLEAN>]",
           u"mss\\RunHandleScan: Scan the next file in the run handle.\n",
           u"TRUE while the run has a next key; its record is kept for mss\\FileStampDump.\n") {
    __mssTESTScanHandle* scan = scanArg(shell);
    if (!scan) return 0;
    BOOLEAN verbose = TRUE;
    if (!cpArgGetBOOLEAN(shell, u"Verbose", &verbose)) verbose = TRUE;
    _msMigrationHandle g = msGlobalGet();
    // The key moves on before any check. With three records, calls one to three read keys 1 to 3
    // and return TRUE; the fourth has key 4 and returns FALSE.
    scan->LastKey += 1;
    uintptr_t result = FALSE;
    // The run may have been closed under the scan: then it is over.
    runs().whileHeld(scan->RunHandle, [&] {
        // Held over the count, the lookup and the copy, because found points to data that is not
        // the scan's own.
        std::lock_guard lock(g->TestDataMutex);
        __gshHandle run = scan->RunHandle;
        if (scan->LastKey > run->HashInfo.TotalKeys) return;
        const void* found = nullptr;
        TRY {
            found = gshKeyFind(run, &scan->LastKey);
        } CATCH {
            piciPrintf(screen, u"gsh threw %x in TESTmssRunHandleScan for key %lu\n", CATCH_CODE, scan->LastKey);
            if (CATCH_CODE == kNoSuchKey) THROW_LAST;
            found = nullptr;
        } END
        if (found) {
            std::memcpy(&scan->LastRecord, found, sizeof scan->LastRecord);
            if (verbose) {
                // A stored name may fill its field without a terminator; the zeroed extra
                // character supplies one for the printing.
                char16_t fileName[301] = {};
                std::memcpy(fileName, scan->LastRecord.FileName, sizeof scan->LastRecord.FileName);
                piciPrintf(screen, u"Key %lu Protected %u FileName %s\n", scan->LastKey,
                           scan->LastRecord.NumberProtected, fileName);
            }
        } else {
            piciPrintf(screen, u"No record was found with key value %lu\n", scan->LastKey);
        }
        // A key without a record still counts as a step, so a gap does not end a caller's loop.
        result = TRUE;
    });
    return result;
}

CP_COMMAND(cmdRunHandleScanClose, u"mss\\RunHandleScanClose <ScanHandle:__mssTESTScanHandle *>",
           u"mss\\RunHandleScanClose: Close the scan handle for a test run.\n",
           u"Frees the scan that mss\\RunHandleScanOpen returned.\n") {
    __mssTESTScanHandle* scan = scanArg(shell);
    // Only the call that took the scan out of the set deletes it, so two closes cannot free it
    // twice.
    if (scan && scans().remove(scan)) delete scan;
    return 0;
}

CP_COMMAND(cmdFileStampDump, u"mss\\FileStampDump <ScanHandle:__mssTESTScanHandle *>",
           u"mss\\FileStampDump: Dump the file stamp information for a protected object\n",
           u"Prints the stamps of the record the scan read last.\n") {
    __mssTESTScanHandle* scan = scanArg(shell);
    uint32_t printed = 0;
    if (scan) {
        // The check in scanArg is over by now, so the record is read only while the set still
        // holds the scan.
        scans().whileHeld(scan, [&] {
            const _mssTESTTableData& r = scan->LastRecord;
            // The count comes from stored data, so the array's size limits the loop too.
            for (uint32_t i = 0; i < r.NumberProtected && i < mssTESTStampsPerRecord; ++i) {
                const msFileStampStruct& s = r.StampArray[i];
                piciPrintf(screen, u"Stamp %u: Tape %lu, XferBuff %lu, Block %lu, Offset %lu\n", i + 1,
                           uint32_t(s.Tape), s.StartingTransferBuffer, s.BlockNumber, uint32_t(s.BufferOffset));
                ++printed;
            }
        });
    }
    // Also reached with a refused handle, or a record whose count is 0.
    if (printed == 0) piciPrintf(screen, u"No stamps found for this key\n");
    return 0;
}

}  // namespace

void mssCommandRegister() {
    cpCommandRegister(cmdSetScan);
    cpCommandRegister(cmdRunHandleGet);
    cpCommandRegister(cmdRunHandleClose);
    cpCommandRegister(cmdRunHandleScanOpen);
    cpCommandRegister(cmdRunHandleScan);
    cpCommandRegister(cmdRunHandleScanClose);
    cpCommandRegister(cmdFileStampDump);
}
