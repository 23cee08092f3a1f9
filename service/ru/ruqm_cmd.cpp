// The "ruqm\" console commands: a task's pages, the self-test, and the
// QCache operations on handles. A handle typed at the console is used only
// when it names a live QCache made here or a live find handle, and a
// policy only when it is a live specification.
#include <cstddef>
#include <cstring>
#include <ctime>
#include <random>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/ru/ruqm.h"
#include "service/tm/tmpmfind.h"

namespace {

// Counted in char16_t units, not bytes; it sizes the name buffer of PageCount and is also passed
// as that buffer's capacity, so both must keep using it.
constexpr uint32_t kNameCharacters = 200;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The named handle argument when it is a live QCache; null otherwise.
KRruqmQCacheHandle qcacheArg(__piciScreenHandle screen, __cpHandle shell, const char16_t* name) {
    void* p = nullptr;
    if (!cpArgGetVOIDP(shell, name, &p)) return nullptr;
    // The cast waits for the liveness check, so a mistyped number ends as a message and a null
    // result. A received QCache is refused as well, because the check covers only those made here.
    if (ruqmQCacheIsLive(p)) return static_cast<KRruqmQCacheHandle>(p);
    piciPrintf(screen, u"%lx is not a QCache\n", addr(p));
    return nullptr;
}

__ruqmFindHandle findArg(__piciScreenHandle screen, __cpHandle shell) {
    void* p = nullptr;
    if (!cpArgGetVOIDP(shell, u"FindHandle", &p)) return nullptr;
    if (ruqmFindHandleIsLive(p)) return static_cast<__ruqmFindHandle>(p);
    piciPrintf(screen, u"%lx is not a QCache find handle\n", addr(p));
    return nullptr;
}

void noCleanup(KRruqmQCacheHandle) {}

// Sort order for the self-test: the larger number comes first. With 3 in a and 7 in b the result
// is 1, which puts 7 ahead. It compares instead of subtracting because an unsigned difference
// wraps, and it copies with memcpy because an entry is plain bytes to the QCache.
int descending(const void* a, const void* b) {
    uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? 1 : x > y ? -1 : 0;
}

// One pass of the self-test; true when every check held.
bool autoTestPass(__piciScreenHandle screen, uint32_t count, uint32_t maxSize, BOOLEAN verbose, std::mt19937& random) {
    bool ok = true;
    piciPrintf(screen, u"Creating Qcache\n");
    KRruqmQCacheHandle q = ruqmQCacheCreate(noCleanup, nullptr);
    KRsfStorePath empty = sfspStorePathAlloc(1);
    // The path is needed only for this call, so it is freed on both ways out. On an error the
    // QCache goes too, since the caller never learns its handle.
    TRY {
        ruqmQCacheContainerSet(q, empty);
    } CATCH {
        sfspStorePathFree(empty);
        ruqmQCacheDestroy(q);
        THROW_LAST;
    } END
    sfspStorePathFree(empty);
    TRY {
        piciPrintf(screen, u"Adding %d entries to the Qcache\n", count);
        for (uint32_t i = 1; i <= count; ++i) {
            // A maximum of 0 must not reach the remainder, which would divide by zero. Otherwise
            // the size runs from 0 to maxSize - 1, for example 0 to 299 for 300.
            uint32_t size = maxSize ? random() % maxSize : 0;
            // The entry is halved below and must still hold the four-byte number: 8 shrinks to 4
            // and 9 also to 4, while 7 would leave only 3.
            if (size < 8) size = 8;
            void* entry = ruqmQCacheEntryAllocate(q, size);
            std::memcpy(entry, &i, 4);
            // This has to come before the next allocation, because only the entry allocated last
            // can shrink. Half of at least 8 is always smaller than the size itself, so the call
            // never asks for an equal or larger size.
            ruqmQCacheEntryShrink(q, entry, size / 2);
            if (verbose) piciPrintf(screen, u"%d entries added\r", i);
        }
        piciPrintf(screen, u"%d pages allocated\nVerifying entries", gsdaRecordCountGet(q->PageList));
        piciPrintf(screen, u"\n");
        for (uint32_t j = 0; j < count; ++j) {
            uint32_t value;
            std::memcpy(&value, ruqmQCacheEntryGet(q, j), 4);
            // Numbers were written from 1 while object IDs count from 0, so object 0 holds 1 and
            // object 4 holds 5.
            if (value != j + 1) {
                piciPrintf(screen, u"ERROR Simple Add: Expected %d but got %d\n", j + 1, value);
                ok = false;
            }
            if (verbose) piciPrintf(screen, u"%d entries checked\r", j + 1);
        }
        piciPrintf(screen, u"Sorting entries in desending order\n");
        ruqmQCacheSort(q, descending);
        piciPrintf(screen, u"Verifying entries\n");
        for (uint32_t j = 0; j < count; ++j) {
            uint32_t value;
            std::memcpy(&value, ruqmQCacheEntryGet(q, j), 4);
            // After the sort, object IDs follow the new order. With a count of 5, object 0 must
            // hold 5 and object 4 must hold 1.
            if (value != count - j) {
                piciPrintf(screen, u"ERROR Sort:  Expected %d but got %d\n", count - j, value);
                ok = false;
            }
        }
        piciPrintf(screen, u"Freeing entries\n");
        bool alive = true;
        for (uint32_t j = 0; j < count && alive; ++j) {
            // FALSE means that this deletion destroyed the QCache. The loop condition then stops
            // the walk, since q must not be used again.
            alive = ruqmQCacheEntryDelete(q, j) != FALSE;
            if (verbose) piciPrintf(screen, u"%d entries freed\r", j + 1);
        }
        // Every entry deleted destroys the QCache with the last one.
        if (alive) {
            // With a count of 0 the loop deletes nothing, so the QCache is still there, is
            // destroyed here and the pass counts as failed.
            ok = false;
            ruqmQCacheDestroy(q);
        }
    } CATCH {
        if (ruqmQCacheIsLive(q)) ruqmQCacheDestroy(q);
        THROW_LAST;
    } END
    return ok;
}

CP_COMMAND(cmdPageCount, u"ruqm\\PageCount:UINT32 <PolicyName:CHARPZ>",
           u"PageCount: Displays and returns number of pages associated with a task\n",
           u"PageCount: Displays and returns number of pages associated with a task\n") {
    char16_t name[kNameCharacters] = {};
    if (!cpArgGetCHARPZ(shell, u"PolicyName", name, kNameCharacters)) return 0;
    uint32_t pages = 0;
    // The specification is used only inside the callback. The callback runs only when the name
    // matches a task, so a FALSE result leaves pages at 0.
    if (!tmpmPolicyNamedDo(name, tmpmSideAny, [&](__tmpmPolicySpec spec) { pages = ruqmQCachePagesOwned(spec); })) {
        piciPrintf(screen, u"Task not found\n");
        return 0;
    }
    piciPrintf(screen, u"%d QCaches\n", pages);
    return pages;
}

CP_COMMAND(cmdAutoTest,
           u"ruqm\\QCacheAutoTest:void <EntryCount:UINT32> <MaxEntrySize:UINT32> [<Iterations:UINT32> <Verbose:BOOLEAN>]",
           u"QCacheAutoTest: Auto tester for the QCache system\n",
           u"This function will perform randomized tests of the QCache system.  This function\n",
           u"should be used as a sanity check that the QCache system is fundamentally functional.\t\n") {
    uint32_t count = 0, maxSize = 0, iterations = 1;
    BOOLEAN verbose = FALSE;
    if (!cpArgGetUINT32(shell, u"EntryCount", &count) || !cpArgGetUINT32(shell, u"MaxEntrySize", &maxSize)) return 0;
    // The two optional arguments go together: once Iterations is given, Verbose is required too,
    // and Verbose without Iterations is not read. Without them there is one quiet pass.
    if (__cpasArgLastIndex(shell, u"Iterations", u"" __FILE__, __LINE__) >= 0) {
        if (!cpArgGetUINT32(shell, u"Iterations", &iterations) || !cpArgGetBOOLEAN(shell, u"Verbose", &verbose)) return 0;
    }
    for (uint32_t n = 0; n < iterations; ++n) {
        // Adding the pass number gives passes that start within the same second different seeds,
        // and so different entry sizes.
        std::mt19937 random(static_cast<uint32_t>(std::time(nullptr)) + n);
        // A failed check does not end the run; the remaining passes still take place. An error
        // thrown by a pass does end it.
        const bool ok = autoTestPass(screen, count, maxSize, verbose, random);
        piciPrintf(screen, u"Qcache auto test %s \n", ok ? u"succeeded" : u"failed");
    }
    return 0;
}

CP_COMMAND(cmdCreate, u"ruqm\\QCacheCreate:KRruqmQCacheHandle <Container:KRsfStorePath> <Policy:__tmpmPolicySpec> <CleanupFunc:VOIDP>",
           u"QCacheCreate: Creates a QCache for the specified container\n",
           u"QCacheCreate: Creates a QCache for the specified container\n") {
    void *container = nullptr, *policy = nullptr, *cleanup = nullptr;
    if (!cpArgGetVOIDP(shell, u"Container", &container) || !cpArgGetVOIDP(shell, u"Policy", &policy) ||
        !cpArgGetVOIDP(shell, u"CleanupFunc", &cleanup))
        return 0;
    // An address typed at the console is never called.
    if (cleanup) {
        piciPrintf(screen, u"Only a null CleanupFunc is accepted from the console\n");
        return 0;
    }
    // A store path is read as far as its name reaches, in memory the
    // command processor handed out.
    if (container) {
        // The argument is checked in two steps because the length lies inside the structure. The
        // first call covers the fields before Name, which makes NameLength readable; the second
        // covers the name too. A NameLength of 10 asks for the header plus 20 bytes. The 64-bit
        // product keeps a large length from wrapping to a small one.
        constexpr uint64_t header = offsetof(KRsfStorePathStruct, Name);
        if (!cpArgGetAddress(shell, u"Container", header, nullptr, nullptr, &container) ||
            !cpArgGetAddress(shell, u"Container",
                             header + uint64_t{static_cast<KRsfStorePathStruct*>(container)->NameLength} * 2, nullptr,
                             nullptr, &container))
            return 0;
    }
    KRruqmQCacheHandle q = nullptr;
    // Shared by both cases below: without a policy it runs directly with a null task, otherwise
    // inside the callback that vouches for the specification. If the policy is not live it never
    // runs, q stays null and the command returns 0.
    auto make = [&](__tmpmPolicySpec spec) {
        q = ruqmQCacheCreate(noCleanup, spec);
        if (container) ruqmQCacheContainerSet(q, static_cast<KRsfStorePathStruct*>(container));
    };
    if (!policy)
        make(nullptr);
    else if (!tmpmPolicyLiveDo(policy, make))
        piciPrintf(screen, u"%lx is not a policy specification\n", addr(policy));
    return addr(q);
}

CP_COMMAND(cmdDestroy, u"ruqm\\QCacheDestroy:void <Handle:KRruqmQCacheHandle>",
           u"QCacheDestroy: Destroys the specified QCache\n", u"QCacheDestroy: Destroys the specified QCache\n") {
    if (KRruqmQCacheHandle q = qcacheArg(screen, shell, u"Handle")) ruqmQCacheDestroy(q);
    return 0;
}

CP_COMMAND(cmdFindOpen, u"ruqm\\QCacheFindOpen:__ruqmFindHandle <QCache:KRruqmQCacheHandle>",
           u"QCacheFindOpen: Open a find handle for the specified QCache\n",
           u"QCacheFindOpen: Open a find handle for the specified QCache\n") {
    KRruqmQCacheHandle q = qcacheArg(screen, shell, u"QCache");
    // The returned handle stays open until QCacheFindClose is run on it.
    return q ? addr(ruqmQCacheFindOpen(q)) : 0;
}

CP_COMMAND(cmdFindFirst, u"ruqm\\QCacheFindFirst:VOIDP <FindHandle:__ruqmFindHandle>",
           u"QCacheFindFirst: Find the first entry for the specified QCache find handle\n",
           u"QCacheFindFirst: Find the first entry for the specified QCache find handle\n") {
    __ruqmFindHandle f = findArg(screen, shell);
    // The result is the first entry only on a freshly opened handle. The call is the same as in
    // QCacheFindNext, so a handle already in use moves on and does not start again.
    return f ? addr(ruqmQCacheFindNext(f)) : 0;
}

CP_COMMAND(cmdFindNext, u"ruqm\\QCacheFindNext:VOIDP <FindHandle:__ruqmFindHandle>",
           u"QCacheFindNext: Find the next entry for the specified QCache find handle\n",
           u"QCacheFindNext: Find the next entry for the specified QCache find handle\n") {
    __ruqmFindHandle f = findArg(screen, shell);
    // A result of 0 means either the end of the walk or a refused handle; only the refused handle
    // also prints a message.
    return f ? addr(ruqmQCacheFindNext(f)) : 0;
}

CP_COMMAND(cmdFindClose, u"ruqm\\QCacheFindClose:void <FindHandle:__ruqmFindHandle>",
           u"QCacheFindClose: Close the specified QCache find handle\n",
           u"QCacheFindClose: Close the specified QCache find handle\n") {
    if (__ruqmFindHandle f = findArg(screen, shell)) ruqmQCacheFindClose(f);
    return 0;
}

}  // namespace

// Defining a command with CP_COMMAND is not enough to register it here: its handler must also
// stand in this list.
void ruqmCommandRegister() {
    for (auto handler : {cmdPageCount, cmdAutoTest, cmdCreate, cmdDestroy, cmdFindOpen, cmdFindFirst, cmdFindNext,
                         cmdFindClose})
        cpCommandRegister(handler);
}
