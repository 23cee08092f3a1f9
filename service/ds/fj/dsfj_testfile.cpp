// Console commands over test files of a self-checking layout (every byte
// of a record equal), activity and stress against them, and grouped
// writes. Test file: record size R (4 bytes) and 28 zero bytes, then
// records of R bytes.
#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pis.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "service/ds/fj/dsfj_cmd_internal.h"
#include "service/ds/fj/dsfj_internal.h"

namespace {

using dsfjcmd::address;
using dsfjcmd::handleGet;
using dsfjcmd::kPathChars;
using dsfjcmd::pathGet;

// The first four header bytes hold the record size, and record i starts at 32 + i * R. With R =
// 64, record 2 starts at byte 160.
constexpr uint32_t kHeaderBytes = 32;
constexpr uint32_t kMinRecord = 16;
// Records are read into memory whole; a larger record size is refused.
constexpr uint32_t kMaxRecord = 1u << 20;
// Limit for Stress alone. An eleventh complete group refuses the whole command before any thread
// is started.
constexpr uint32_t kMaxGroups = 10;

// For error paths. A throw from CloseFile is swallowed here, so the caller still reaches its own
// THROW_LAST.
void closeQuietly(__dsfjHandle h) {
    TRY {
        CloseFile(h);
    } CATCH {
    } END
}

// Puts the size together byte by byte, lowest byte first, so the result does not depend on the
// host's byte order: 00 02 00 00 gives 512. The value is returned unchecked and may be 0 or huge,
// so a caller must test it before dividing by it or allocating that much. The handle's file
// position is moved.
uint32_t recordSizeRead(__dsfjHandle h) {
    uint8_t head[4] = {};
    dsfjPositionSet(h, 0);
    dsfjRead(h, head, 4);
    return uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
}

// Both tests guard the arithmetic: r = 0 would divide by zero, and a size below 32 would wrap in
// the unsigned subtraction. A partial record at the end is not counted: size 1000 with r = 100
// gives 968 / 100 = 9.
uint32_t recordCount(uint32_t size, uint32_t r) { return r && size > kHeaderBytes ? (size - kHeaderBytes) / r : 0; }

// Resizes the buffer itself, so callers can reuse one vector for all records. The offset is
// computed in 32 bits, so index must lie within a file of under 4 GB; callers get it from
// recordCount or from a count they keep themselves.
void recordRead(__dsfjHandle h, uint32_t r, uint32_t index, std::vector<uint8_t>* out) {
    out->resize(r);
    dsfjPositionSet(h, kHeaderBytes + index * r);
    dsfjRead(h, out->data(), r);
}

// Fills the whole record with one value, which keeps the layout that TestFileVerify checks. An
// index equal to the current record count extends the file. The offset is a 32-bit value, so
// callers that extend must check the 4 GB limit first.
void recordWrite(__dsfjHandle h, uint32_t r, uint32_t index, uint8_t fill) {
    std::vector<uint8_t> bytes(r, fill);
    dsfjPositionSet(h, kHeaderBytes + index * r);
    dsfjWrite(h, bytes.data(), r);
}

DSFJ_COMMAND(cmdTestFileDetails, u"dsfj/TestFileDetails <Handle:__dsfjHandle>",
             u"TestFileDetails: output information about a test file.\n",
             u"Prints the file's size, its record size and its number of records.\n") {
    __dsfjHandle h = handleGet(screen, shell, u"Handle");
    if (!h) return 0;
    const uint32_t r = recordSizeRead(h);
    const uint32_t size = dsfjFileSizeGet(h);
    piciPrintf(screen, u"Test file '%s'\n", h->FileName.c_str());
    // A record size of 0 gives no records.
    piciPrintf(screen, u"    File: %d bytes, Record: %d bytes, Records: %d\n", size, r, recordCount(size, r));
    return 0;
}

DSFJ_COMMAND(cmdTestFileCreate, u"dsfj/TestFileCreate <Name:CHARPZ> <RecordSize:UINT32> <InitialRecords:UINT32>",
             u"TestFileCreate: create a test file.\n",
             u"Replaces the file by a test file of InitialRecords records of RecordSize\n",
             u"   bytes; every byte of record i is i & 0xFF.\n") {
    char16_t name[kPathChars] = {};
    uint32_t r = 0, count = 0;
    if (!pathGet(shell, u"Name", name) || !cpArgGetUINT32(shell, u"RecordSize", &r) ||
        !cpArgGetUINT32(shell, u"InitialRecords", &count))
        return 0;
    if (r < kMinRecord) {
        piciPrintf(screen, u"Record size of %d is too small (must be >= %d)\n", r, kMinRecord);
        return 0;
    }
    // The sum is formed in 64 bits because the product can pass 32: 65536 records of 65536 bytes
    // would wrap to 0 and be accepted. Passing this test keeps each later offset in recordWrite
    // within range.
    if (r > kMaxRecord || kHeaderBytes + uint64_t(r) * count > 0xFFFFFFFFull) {
        piciPrintf(screen, u"Record size of %d is too large (must be <= %d) or the file would pass 4 GB\n", r,
                   kMaxRecord);
        return 0;
    }
    struct stat st;
    // lstat looks at a symbolic link itself, so a link whose target is gone still counts as
    // existing. The old file goes first, so that longer old contents can't remain behind the new
    // records.
    if (::lstat(kr::fs::toOs(kr::fs::canonical(name)).c_str(), &st) == 0) dsfjUnlink(name);
    // Opened outside the TRY: if this throws, there is no handle to close.
    __dsfjHandle h = dsfjOpen(name, TRUE);
    // The header is written at the start of the new file, its size bytes in the order that
    // recordSizeRead expects. Fill values repeat every 256 records, so record 300 holds 0x2C in
    // every byte. On an error the handle is closed and the error passed on.
    TRY {
        uint8_t head[kHeaderBytes] = {};
        for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(r >> (8 * i));
        dsfjWrite(h, head, kHeaderBytes);
        for (uint32_t i = 0; i < count; ++i) recordWrite(h, r, i, static_cast<uint8_t>(i));
    } CATCH {
        closeQuietly(h);
        THROW_LAST;
    } END
    CloseFile(h);
    return 0;
}

DSFJ_COMMAND(cmdTestFileVerify, u"dsfj/TestFileVerify <Handle:__dsfjHandle>", u"TestFileVerify: verify a test file.\n",
             u"Checks the header and that every byte of each record equals the record's first.\n") {
    __dsfjHandle h = handleGet(screen, shell, u"Handle");
    if (!h) return 0;
    // Printed without a line end; each outcome below completes this line.
    piciPrintf(screen, u"Verify '%s'", h->FileName.c_str());
    const uint32_t r = recordSizeRead(h);
    const uint32_t size = dsfjFileSizeGet(h);
    // Must come before the remainder is taken below, since a record size of 0 would divide by zero
    // there.
    if (r < kMinRecord) {
        piciPrintf(screen, u" - FAILS\nRecord size %d too small (< %d)\n", r, kMinRecord);
        return 0;
    }
    // Tested before any record is read, because recordRead allocates as many bytes as the header
    // claims.
    if (r > kMaxRecord) {
        piciPrintf(screen, u" - FAILS\nRecord size %d too large (> %d)\n", r, kMaxRecord);
        return 0;
    }
    // The size is compared with the header first, or the unsigned subtraction would wrap for a
    // shorter file. With R = 512, size 1056 passes (1024 is two records) and size 1000 fails (968
    // leaves 456).
    if (size < kHeaderBytes || (size - kHeaderBytes) % r != 0) {
        piciPrintf(screen, u" - FAILS\nRecords not integral (S %d H %d R %d)\n", size, kHeaderBytes, r);
        return 0;
    }
    const uint32_t count = recordCount(size, r);
    // Also steers the output: " - FAILS" is printed with the first bad record only.
    bool failed = false;
    std::vector<uint8_t> rec;
    for (uint32_t i = 0; i < count; ++i) {
        recordRead(h, r, i, &rec);
        // Byte 0 is the reference, so the loop starts at 1 and reports just the first differing
        // byte of a record. Which value fills the record is not tested, because activityRun
        // refills records with its cycle number and not with their index.
        for (uint32_t b = 1; b < r; ++b) {
            if (rec[b] == rec[0]) continue;
            piciPrintf(screen, u"%s\nRecord %d byte %d of %d (is 0x%02x not 0x%02x)", failed ? u"" : u" - FAILS", i,
                       b, r, rec[b], rec[0]);
            failed = true;
            break;
        }
    }
    piciPrintf(screen, u"%s(%d records)\n", failed ? u"\n" : u" - VERIFIED ", count);
    return 0;
}

DSFJ_COMMAND(cmdTestFileCompare,
             u"dsfj/TestFileCompare <Master:__dsfjHandle> <Compare:__dsfjHandle> [<Verbose:BOOLEAN>]",
             u"TestFileCompare: compare two test files.\n",
             u"Compares the two files record by record; Verbose (default FALSE) lists\n",
             u"   every differing byte.\n") {
    __dsfjHandle m = handleGet(screen, shell, u"Master");
    // Compare is looked up only once Master was found, so the one null test below covers both
    // handles.
    __dsfjHandle c = m ? handleGet(screen, shell, u"Compare") : nullptr;
    if (!c) return 0;
    BOOLEAN verbose = FALSE;
    // Verbose is optional: its value is fetched only if the argument is present, and a failed
    // fetch falls back to FALSE. The empty u"" literal joined to __FILE__ turns the file name into
    // a char16_t string.
    if (__cpasArgLastIndex(shell, u"Verbose", u"" __FILE__, __LINE__) >= 0 &&
        !cpArgGetBOOLEAN(shell, u"Verbose", &verbose))
        verbose = FALSE;
    piciPrintf(screen, u"Compare '%s' to '%s'", m->FileName.c_str(), c->FileName.c_str());
    const uint32_t ms = dsfjFileSizeGet(m), cs = dsfjFileSizeGet(c);
    // Equal sizes, together with equal record sizes below, allow one record count to serve both
    // files.
    if (ms != cs) {
        piciPrintf(screen, u" - NOT EQUAL\nMaster %d bytes Compare %d bytes\n", ms, cs);
        return 0;
    }
    // Two empty files have no header to read, so they are settled before recordSizeRead.
    if (ms == 0) {
        piciPrintf(screen, u" - EQUIVALENT\n");
        return 0;
    }
    const uint32_t mr = recordSizeRead(m), cr = recordSizeRead(c);
    if (mr != cr) {
        piciPrintf(screen, u" - NOT EQUAL\nMaster record %d bytes Compare record %d bytes\n", mr, cr);
        return 0;
    }
    if (mr > kMaxRecord) {
        piciPrintf(screen, u" - NOT COMPARED\nRecord size %d too large (> %d)\n", mr, kMaxRecord);
        return 0;
    }
    const uint32_t count = recordCount(ms, mr);
    bool differ = false;
    std::vector<uint8_t> a, b;
    for (uint32_t i = 0; i < count; ++i) {
        recordRead(m, mr, i, &a);
        recordRead(c, mr, i, &b);
        for (uint32_t k = 0; k < mr; ++k) {
            if (a[k] == b[k]) continue;
            if (verbose)
                piciPrintf(screen, u"%s\nRecord %d byte %d of %d (is 0x%02x not 0x%02x)", differ ? u"" : u" - NOT EQUAL",
                           i, k, mr, a[k], b[k]);
            differ = true;
            // Without Verbose one difference decides the record, so the rest of its bytes are
            // skipped.
            if (!verbose) break;
        }
    }
    // In verbose mode " - NOT EQUAL" was already printed with the first difference, so only the
    // count is left to print.
    if (verbose) piciPrintf(screen, u"%s(%d records)\n", differ ? u"\n" : u" - EQUIVALENT ", count);
    else piciPrintf(screen, u"%s(%d records)\n", differ ? u" - DIFFER " : u" - EQUIVALENT ", count);
    return 0;
}

// --- Activity -------------------------------------------------------------------

struct Activity {
    __dsfjHandle handle = nullptr;
    // modify and extend are chances in thousandths, compared with a draw that goes up to 999.
    uint32_t cycles = 0, modify = 0, extend = 0;
    __piciScreenHandle screen = nullptr;
    std::u16string label;
    // Results. The worker writes them and the command reads them after activityDrive has joined
    // the threads, so they need no lock. An extend counts in writes as well as in extends.
    uint32_t seconds = 0, reads = 0, writes = 0, extends = 0;
    // Set under DoneSignal's mutex by the worker, or by activityDrive itself when the thread could
    // not be started.
    bool done = false;
};

// Tells the command's thread that a worker ended.
struct DoneSignal {
    // Guards the done flag of all blocks in one run, not their counters.
    std::mutex mutex;
    std::condition_variable cv;
};

// Names the errors a worker may report; a code not listed here prints as plain "Error".
const char16_t* errorName(uint32_t code) {
    switch (code) {
        case dsErrorFJFailure: return u"dsErrorFJFailure";
        case dsErrorFJAccess: return u"dsErrorFJAccess";
        case dsErrorFJPrevious: return u"dsErrorFJPrevious";
        case dsErrorFJRead: return u"dsErrorFJRead";
        case dsErrorFJWrite: return u"dsErrorFJWrite";
        case dsErrorFJHandle: return u"dsErrorFJHandle";
        default: return u"Error";
    }
}

// Body of one worker thread. It catches its own errors and prints them, since they must not leave
// the thread function, and it sets done on the failing path too, because activityDrive waits for
// that flag.
void activityRun(Activity* a, DoneSignal* signal) {
    // Linux limits a thread name to 15 characters plus the terminating null; this one has exactly
    // 15.
    pthread_setname_np(pthread_self(), "Journal activit");
    // Created before the first journal call on this thread and destroyed after the last one, which
    // includes the clock reading at the end.
    __pitThreadDataArea context = pitThreadContextCreate();
    a->seconds = a->reads = a->writes = a->extends = 0;
    // Serves twice: for the elapsed time and as the starting seed of this worker's own random
    // draws.
    const pidtTime start = pidtTimeGet(nullptr);
    TRY {
        const uint32_t r = recordSizeRead(a->handle);
        const uint32_t size = dsfjFileSizeGet(a->handle);
        if (r < kMinRecord || r > kMaxRecord) {
            // Not a test file: reported like any other error of the worker.
            gseaAttachNumber(KRgseaBytes, r);
            // Goes to the CATCH of this same function, so the worker ends with all counters at 0.
            THROW(dsErrorFJFailure);
        }
        uint32_t n = recordCount(size, r);
        uint32_t seed = static_cast<uint32_t>(start);
        std::vector<uint8_t> rec;
        for (uint32_t c = 0; c < a->cycles; ++c) {
            // Low byte of the cycle number: cycle 258 writes 0x02 throughout the record. Records
            // stay uniform, so the file still verifies afterwards.
            const uint8_t fill = static_cast<uint8_t>(c);
            // The draw has a maximum of 999, so a factor of 1000 always extends and 0 never does.
            if (piRandomNumGetWithMax(&seed, 999) < a->extend) {
                // Ends the run early, and not as an error, when one more record would carry the
                // file past 32-bit offsets. The sum is formed in 64 bits so that it can't wrap
                // before the test.
                if (uint64_t(kHeaderBytes) + uint64_t(n + 1) * r > 0xFFFFFFFFull) break;
                // Record n is the one just past the end. n then grows here and is not read again
                // from the file size.
                recordWrite(a->handle, r, n, fill);
                ++n;
                ++a->extends;
                ++a->writes;
            } else if (n > 0) {
                // n is above 0 here, so n - 1 can't wrap. If the file has no records and the draw
                // is no extend, the cycle passes without any access.
                const uint32_t m = piRandomNumGetWithMax(&seed, n - 1);
                recordRead(a->handle, r, m, &rec);
                ++a->reads;
                // A second, separate draw. A modify rewrites the whole record that was just read,
                // so one cycle can add both a read and a write.
                if (piRandomNumGetWithMax(&seed, 999) < a->modify) {
                    recordWrite(a->handle, r, m, fill);
                    ++a->writes;
                }
            }
        }
    } CATCH {
        piciPrintf(a->screen, u"%s: %s on '%s'\n", errorName(CATCH_CODE), a->label.c_str(),
                   a->handle->FileName.c_str());
    } END
    a->seconds = static_cast<uint32_t>(pidtTimeGet(nullptr) - start);
    if (context) pitThreadContextDestroy(context);
    // Setting done under the mutex keeps the waiting thread from missing the notification between
    // its test and its sleep. The results must be complete by now, so this stays the last step.
    std::lock_guard<std::mutex> lock(signal->mutex);
    a->done = true;
    signal->cv.notify_all();
}

// Prints nothing for a run under one second, which also avoids dividing by zero. Rates are whole
// numbers, each cut off separately: 90 reads and 30 writes in 40 seconds give RPS 2, WPS 0 and OPS
// 3.
void rates(__piciScreenHandle screen, const char16_t* indent, uint32_t seconds, uint32_t reads, uint32_t writes) {
    if (seconds > 0)
        piciPrintf(screen, u"%s RPS: %d WPS: %d OPS: %d\n", indent, reads / seconds, writes / seconds,
                   (reads + writes) / seconds);
}

// Runs the workers and forces a commit whenever the transaction's
// entries pass `commitAt` entries; returns the number of commits.
uint32_t activityDrive(__piciScreenHandle screen, std::vector<std::unique_ptr<Activity>>& blocks, uint32_t commitAt,
                       bool numbered) {
    // Turns entries into a journal offset in bytes, multiplied in 64 bits and capped at the 32-bit
    // maximum. With an entry size of 512, a commitAt of 100 gives 51200. A commitAt of 0 gives the
    // maximum, which no 32-bit offset can exceed, so no commit is forced.
    const uint32_t threshold = static_cast<uint32_t>(
        commitAt ? std::min<uint64_t>(uint64_t(commitAt) * dsfjJournalEntrySizeGet(), 0xFFFFFFFFu) : 0xFFFFFFFFu);
    // Lives on this stack frame while the workers hold its address, so the function must not
    // return before they are joined.
    DoneSignal signal;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < blocks.size(); ++i) {
        Activity* a = blocks[i].get();
        try {
            threads.emplace_back(activityRun, a, &signal);
        } catch (const std::system_error&) {
            if (numbered) piciPrintf(screen, u"Can't start thread %d for activity\n", static_cast<uint32_t>(i));
            else piciPrintf(screen, u"Can't start thread for activity\n");
            // No worker will set this flag, and without it the loop below would never end. The
            // other workers carry on.
            a->done = true;
        }
    }
    uint32_t commits = 0;
    // Holds the code of a commit that threw. Once it is set, no further commit is tried and the
    // loop only waits.
    uint32_t failed = 0;
    for (;;) {
        // The journal check and the commit run without the mutex, so a worker that finishes
        // meanwhile is not held up by them.
        const uint32_t next = dsfjcmd::journalOffsetNextEntry();
        if (next > threshold && !failed) {
            piciPrintf(screen, u"Commit at 0x%x of 0x%x\n", next, threshold);
            TRY {
                dsfjCommit();
                ++commits;
            } CATCH {
                // The workers still have to be waited for.
                failed = CATCH_CODE;
                gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
            } END
        }
        // Held from here to the end of the pass, because allDone reads flags that workers set. The
        // wait releases it while sleeping.
        std::unique_lock<std::mutex> lock(signal.mutex);
        auto allDone = [&] {
            for (auto& b : blocks)
                if (!b->done) return false;
            return true;
        };
        if (allDone()) break;
        // Wakes early only when all workers are done; otherwise it times out after a second and
        // the loop looks at the journal offset again.
        signal.cv.wait_for(lock, std::chrono::milliseconds(1000), allDone);
        // Leaves before another journal check, so no commit is forced once the wait has seen the
        // last worker finish.
        if (allDone()) break;
    }
    // done is set shortly before a thread really ends. Destroying a std::thread that was not
    // joined would terminate the process.
    for (auto& t : threads) t.join();
    return commits;
}

DSFJ_COMMAND(cmdTestFileActivity,
             u"dsfj/TestFileActivity <Handle:__dsfjHandle> <Cycles:UINT32> <ModifyFactor:UINT32> "
             u"<ExtendFactor:UINT32> <CommitAt:UINT32>",
             u"TestFileActivity: generate activity against a test file.\n",
             u"ModifyFactor is the n in 1000 chance that a read is followed\n",
             u"   by a modify write. 1000 all reads followed by modify write.\n", u"   0 never writes to test file.\n",
             u"ExtendFactor is the n in 1000 chance that a cycle is an extend\n",
             u"   rather than a read. 1000 extends test file by Cycles records.\n",
             u"   0 never adds records to test file. Extend consists of a write\n", u"   past end of file.\n",
             u"CommitAt is the number of journal entries after which a commit\n",
             u"   is forced. 0 never commits - journal grows to encompass all\n", u"   entries.\n") {
    auto a = std::make_unique<Activity>();
    uint32_t commitAt = 0;
    a->handle = handleGet(screen, shell, u"Handle");
    if (!a->handle || !cpArgGetUINT32(shell, u"Cycles", &a->cycles) ||
        !cpArgGetUINT32(shell, u"ModifyFactor", &a->modify) || !cpArgGetUINT32(shell, u"ExtendFactor", &a->extend) ||
        !cpArgGetUINT32(shell, u"CommitAt", &commitAt))
        return 0;
    a->screen = screen;
    a->label = u"TestFileActivity";
    std::vector<std::unique_ptr<Activity>> blocks;
    blocks.push_back(std::move(a));
    const uint32_t commits = activityDrive(screen, blocks, commitAt, false);
    // The pointer a was moved into blocks, so the results have to be read from there.
    const Activity& b = *blocks[0];
    piciPrintf(screen, u"In %d:%02d Reads: %d Writes: %d Extends: %d Commits: %d\n", b.seconds / 60, b.seconds % 60,
               b.reads, b.writes, b.extends, commits);
    rates(screen, u" ", b.seconds, b.reads, b.writes);
    return 0;
}

DSFJ_COMMAND(cmdStress,
             u"dsfj/Stress <CommitAt:UINT32> %[<Handle:__dsfjHandle> <Cycles:UINT32> <ModifyFactor:UINT32> "
             u"<ExtendFactor:UINT32>]%",
             u"Stress: generate journal file stress.\n", u"* Up to 10 files may be specified.\n",
             u"ModifyFactor is the n in 1000 chance that a read is followed\n",
             u"   by a modify write. 1000 all reads followed by modify write.\n", u"   0 never writes to test file.\n",
             u"ExtendFactor is the n in 1000 chance that a cycle is an extend\n",
             u"   rather than a read. 1000 extends test file by Cycles records.\n",
             u"   0 never adds records to test file. Extend consists of a write\n", u"   past end of file.\n",
             u"CommitAt is the number of journal entries after which a commit\n",
             u"   is forced. 0 never commits - journal grows to encompass all\n", u"   entries.\n") {
    uint32_t commitAt = 0;
    if (!cpArgGetUINT32(shell, u"CommitAt", &commitAt)) return 0;
    std::vector<std::unique_ptr<Activity>> blocks;
    for (int i = 0;; ++i) {
        // A group counts only when all four of its arguments are there.
        void* p = nullptr;
        uint32_t cycles = 0, modify = 0, extend = 0;
        const char16_t* f = u"" __FILE__;
        // This fetch of Handle only tests that the argument is present; the handle that is used
        // comes from handleGet below. The first index without a complete group ends the list.
        if (!__cpasArgVGetVOIDP(shell, u"Handle", i, &p, f, __LINE__) ||
            !__cpasArgVGetUINT32(shell, u"Cycles", i, &cycles, f, __LINE__) ||
            !__cpasArgVGetUINT32(shell, u"ModifyFactor", i, &modify, f, __LINE__) ||
            !__cpasArgVGetUINT32(shell, u"ExtendFactor", i, &extend, f, __LINE__))
            break;
        if (blocks.size() == kMaxGroups) {
            piciPrintf(screen, u"Too many files specified (%d maximum)\n", kMaxGroups);
            return 0;
        }
        auto a = std::make_unique<Activity>();
        a->handle = handleGet(screen, shell, u"Handle", i);
        // One bad handle drops the whole command. Nothing has to be undone, as threads start only
        // in activityDrive.
        if (!a->handle) return 0;
        a->cycles = cycles;
        a->modify = modify;
        a->extend = extend;
        a->screen = screen;
        a->label = kr::format(u"Stress thread %d", i);
        blocks.push_back(std::move(a));
    }
    // Zero groups are accepted: activityDrive then finds all workers done on its first pass,
    // though it may still commit first if the journal is already past the threshold.
    piciPrintf(screen, u"Start %d activity threads\n", static_cast<uint32_t>(blocks.size()));
    const pidtTime start = pidtTimeGet(nullptr);
    const uint32_t commits = activityDrive(screen, blocks, commitAt, true);
    // Elapsed time of the whole run, not the sum of the workers' times. Two workers that each do
    // 100 reads in the same 10 seconds give a total of 20 RPS.
    const uint32_t seconds = static_cast<uint32_t>(pidtTimeGet(nullptr) - start);
    uint32_t reads = 0, writes = 0, extends = 0;
    for (const auto& b : blocks) {
        piciPrintf(screen, u"In %d:%02d Reads: %d Writes: %d Extends: %d\n", b->seconds / 60, b->seconds % 60,
                   b->reads, b->writes, b->extends);
        rates(screen, u" ", b->seconds, b->reads, b->writes);
        reads += b->reads;
        writes += b->writes;
        extends += b->extends;
    }
    piciPrintf(screen, u"In %d:%02d Reads: %d Writes: %d Extends: %d Commits: %d\n", seconds / 60, seconds % 60, reads,
               writes, extends, commits);
    rates(screen, u"  ", seconds, reads, writes);
    return 0;
}

DSFJ_COMMAND(cmdTestGroupWrites, u"dsfj/TestGroupWrites <Path:CHARPZ> <Loops:UINT32>",
             u"TestGroupWrites: test group writes.\n",
             u"Creates the file (it must not exist) and writes twenty 4096-byte blocks as\n",
             u"   grouped writes, forwards and backwards, Loops times with commits.\n") {
    char16_t path[kPathChars] = {};
    uint32_t loops = 0;
    if (!pathGet(shell, u"Path", path) || !cpArgGetUINT32(shell, u"Loops", &loops)) return 0;
    constexpr uint32_t kBuffers = 20, kBytes = 4096;
    std::vector<std::vector<uint8_t>> buffers;
    // Block k holds the byte k throughout. The buffers stay unchanged for all loops, so the
    // pointers given to dsfjGroupWriteAdd remain valid until each group ends.
    for (uint32_t k = 0; k < kBuffers; ++k) buffers.emplace_back(kBytes, static_cast<uint8_t>(k));
    struct stat st;
    // Unlike TestFileCreate, an existing file is not replaced: the command throws, with EEXIST and
    // the path attached to the error.
    if (::lstat(kr::fs::toOs(kr::fs::canonical(path)).c_str(), &st) == 0) {
        gseaAttachNumber(KRgseaNTError, EEXIST);
        gseaAttachText(KRgseaFileName, path);
        THROW(dsfjErrorOpen);
    }
    __dsfjHandle h = dsfjOpen(path, TRUE);
    // With Loops = 0 the file is still created and this first commit made, but no block is
    // written.
    TRY {
        dsfjCommit();
        for (uint32_t left = loops; left > 0; --left) {
            piciPrintf(screen, u"%4.4d loops to complete test ...\r", left);
            dsfjGroupWriteBegin(h);
            for (uint32_t k = 0; k < kBuffers; ++k) {
                // Each block has its own position, so the order of adding doesn't change where it
                // lands: block 19 goes to byte 77824 in both directions.
                dsfjPositionSet(h, k * kBytes);
                dsfjGroupWriteAdd(h, buffers[k].data(), kBytes, FALSE);
            }
            dsfjGroupWriteEnd(h);
            dsfjCommit();
            // The backward group writes the same bytes to the same places as the forward one. It
            // has no commit of its own within the pass; the next one comes after the following
            // pass's forward group.
            dsfjGroupWriteBegin(h);
            // Counts from 19 down to 0. The decrement sits in the test because k is unsigned, and
            // a condition k >= 0 would never fail.
            for (uint32_t k = kBuffers; k-- > 0;) {
                dsfjPositionSet(h, k * kBytes);
                dsfjGroupWriteAdd(h, buffers[k].data(), kBytes, FALSE);
            }
            dsfjGroupWriteEnd(h);
        }
    } CATCH {
        if (h->GroupWriteStarted) {
            // A group still open after an error is cancelled before the file is closed. A throw
            // from the cancel is swallowed, so the close and the rethrow still follow.
            TRY {
                dsfjGroupWriteCancel(h);
            } CATCH {
            } END
        }
        closeQuietly(h);
        THROW_LAST;
    } END
    CloseFile(h);
    return 0;
}

}  // namespace

// The commands are local to this file, so a new one can be reached from the console only if it is
// added to this list.
void dsfjcmd::testFileCommandsRegister() {
    for (cpCallback c : {cmdStress, cmdTestFileDetails, cmdTestFileCreate, cmdTestFileVerify, cmdTestFileCompare,
                         cmdTestFileActivity, cmdTestGroupWrites})
        cpCommandRegister(c);
}
