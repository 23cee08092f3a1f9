// Queue caches: the page pool, the QCaches made here and their entries,
// sorting, find handles, the pool's soft limit, and received QCaches.
//
// Lock order: the list mutex, then one QCache's lock, then the pool mutex.
// A QCache's cleanup routine and destruction run with none of them held.
#include "service/ru/ruqm.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/gs/gsda.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "service/cs/tsxdr.h"
#include "service/cs/csxdr.h"
#include "service/store/sf/sfrec.h"

// Keeps entries of varying size in pages and addresses each by its position in an index, the
// object ID. A QCache starts with one page, is filled by ruqmQCacheEntryAllocate, may be sorted,
// and is read by ID or through a find handle; deleting its last entry destroys it. Pages come from
// a shared pool whose limit is only advice, given by ruqmQCacheAvailable. A received QCache has
// the same handle but no Live around it: ruqmQCacheRPCAccept checks it once, and it is then read
// without locks and never changed. Dead ends the use of a QCache, while Holds keep its block
// allocated.
__ruqmGlobalsStruct __ruqmGlobals;

namespace {

constexpr uint32_t kDeleted = 0xFFFFFFFF;
constexpr uint32_t kSecurityHead = 28;  // the security blob's head (platform/fs/krnt.h)

// A page: its record first, so that a page list slot (the record's
// address) is the page's. Pool pages go back to the pool; a page made for
// an entry of PageSize bytes or more is freed.
struct Page {
    __ruqmPageStruct Record;
    bool InUse;
    bool Pooled;
};
static_assert(std::is_standard_layout_v<Page>);

// A QCache made here: the record that travels first, so that the handle
// is the QCache's address.
struct Live {
    KRruqmQCacheHandleStruct Handle;
    __tmpmPolicySpecStruct* Task;
    // Null until the first allocation, so that ruqmQCacheEntryShrink refuses a QCache without
    // entries.
    uint8_t* LastEntry;
    ruqmCleanupFunc Cleanup;
    std::mutex Lock;
    // One for each open find handle and each ruqmQCacheHold. A hold keeps the block readable, not
    // the QCache alive: its owner can still find Dead set and get ruqmErrorNoQCache.
    uint32_t Holds;  // under the list mutex
    bool Dead;       // under Lock: destroyed, or being destroyed
    bool Unlinked;   // under the list mutex
};
static_assert(std::is_standard_layout_v<Live>);

std::mutex listMutex;
std::map<uint32_t, Live*> qcaches;  // by container ID
std::mutex poolMutex;
std::vector<Page*> pool;      // every pool page
std::vector<Page*> freePool;  // pool pages not in use
// Has no place in the lock order because it is taken alone: the find functions leave the list
// mutex before they take it.
std::mutex findMutex;
std::set<__ruqmFindHandle> finds;
void (*rescheduleHook)() = nullptr;

Live* liveOf(KRruqmQCacheHandle q) { return reinterpret_cast<Live*>(q); }

// Operations that change a QCache are refused for a received one.
Live* changeable(KRruqmQCacheHandle q) {
    // A received handle is not the first member of a Live, so casting it with liveOf would read a
    // lock and flags that do not exist.
    if (q->IsRPCGenerated) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(ruqmErrorNoQCache);
    }
    return liveOf(q);
}

// Entries start on 8-byte boundaries: callers read them as find results.
constexpr uint32_t kAlignment = 8;
// Rounds up to the next multiple of 8: 13 becomes 16, and 16 stays 16. The mask works only while
// kAlignment is a power of two.
uint32_t aligned(uint32_t offset) { return (offset + kAlignment - 1) & ~(kAlignment - 1); }

Page* pageMake(uint32_t size, bool pooled) {
    auto* p = new Page{};
    p->Record.PageSize = size;
    p->Record.Page = new uint8_t[size];
    p->Pooled = pooled;
    return p;
}
void pageFree(Page* p) {
    delete[] p->Record.Page;
    delete p;
}

Page* pageTake(uint32_t entrySize) {
    // The same bound as in ruqmQCacheEntryAllocate: with a PageSize of 4096, an entry of 4095
    // bytes gets a pool page and one of 4096 a page of its own. Such a page is in neither pool
    // counter, so it does not count towards MaximumPages.
    if (entrySize >= __ruqmGlobals.PageSize) {
        Page* p = pageMake(entrySize, false);
        p->InUse = true;
        return p;
    }
    std::lock_guard lock(poolMutex);
    Page* p;
    if (!freePool.empty()) {
        p = freePool.back();
        freePool.pop_back();
        --__ruqmGlobals.FreePages;
    } else {
        p = pageMake(__ruqmGlobals.PageSize, true);
        pool.push_back(p);
        ++__ruqmGlobals.PoolPages;
    }
    p->InUse = true;
    return p;
}

void pageGiveBack(Page* p) {
    if (!p->Pooled) {
        pageFree(p);
        return;
    }
    bool below;
    {
        std::lock_guard lock(poolMutex);
        p->InUse = false;
        p->Record.Entries = 0;
        p->Record.WriteOffset = 0;
        freePool.push_back(p);
        ++__ruqmGlobals.FreePages;
        // Worked out under the mutex, while the hook is called after its release. The hook runs on
        // each return that leaves usage below the limit, not just on the one that crosses it.
        // ruqmQCacheEntryDelete gets here with the QCache's lock held, so the hook must take
        // neither that lock nor the list mutex.
        below = __ruqmGlobals.PoolPages - __ruqmGlobals.FreePages < __ruqmGlobals.MaximumPages;
    }
    if (below && rescheduleHook) rescheduleHook();
}

uint32_t pagesInUse() {
    std::lock_guard lock(poolMutex);
    return __ruqmGlobals.PoolPages - __ruqmGlobals.FreePages;
}

// In a received QCache the slot holds a bare __ruqmPageStruct, not a Page. Code that serves both
// kinds casts the result back and uses the record only; InUse and Pooled exist just for pages made
// here.
Page*& slotOf(__gsdaArrayHandle pages, uint32_t n) { return *static_cast<Page**>(gsdaRecordPointerGet(pages, n)); }
__ruqmQCacheIndexEntryStruct& indexOf(__gsdaArrayHandle index, uint32_t n) {
    return *static_cast<__ruqmQCacheIndexEntryStruct*>(gsdaRecordPointerGet(index, n));
}

// The entry's address; the QCache's lock is held for a QCache made here.
uint8_t* entryAt(KRruqmQCacheHandle q, uint32_t id) {
    if (!q->Index || id >= gsdaRecordCountGet(q->Index)) THROW(ruqmErrorBeyondIndex);
    const __ruqmQCacheIndexEntryStruct& e = indexOf(q->Index, id);
    if (e.PageNumber == kDeleted) THROW(ruqmErrorDeleted);
    return reinterpret_cast<__ruqmPageStruct*>(slotOf(q->PageList, e.PageNumber))->Page + e.Offset;
}

// Frees what a destroyed QCache held; the block itself goes when nobody
// holds it any more.
void destroyBody(Live* q) {
    // The caller has already set Dead under the lock, so other threads are turned away from the
    // entries. The cleanup routine runs first, while the QCache can still be found by its ID, and
    // its error is kept until everything is freed and then thrown on.
    uint32_t code = 0;
    if (q->Cleanup) {
        TRY {
            q->Cleanup(&q->Handle);
        } CATCH {
            code = CATCH_CODE;
        } END
    }
    bool freeBlock;
    {
        // Unlinking and looking at Holds belong under one lock. Afterwards no new hold can be
        // taken, because one way to get it searches the list and the other tests Unlinked. So
        // either this call or the last holdRelease deletes the block, not both.
        std::lock_guard lock(listMutex);
        qcaches.erase(q->Handle.ContainerID);
        q->Unlinked = true;
        freeBlock = q->Holds == 0;
    }
    __gsdaArrayHandle index = std::exchange(q->Handle.Index, nullptr);
    __gsdaArrayHandle pages = std::exchange(q->Handle.PageList, nullptr);
    for (uint32_t n = 0, count = gsdaRecordCountGet(pages); n < count; ++n)
        if (Page* p = slotOf(pages, n)) pageGiveBack(p);
    gsdaArrayDestroy(pages);
    gsdaArrayDestroy(index);
    if (q->Handle.ContainerInfo) sfspStorePathFree(std::exchange(q->Handle.ContainerInfo, nullptr));
    if (freeBlock) delete q;
    if (code) THROW(code);
}

void holdRelease(Live* q) {
    bool freeBlock;
    {
        std::lock_guard lock(listMutex);
        freeBlock = --q->Holds == 0 && q->Unlinked;
    }
    if (freeBlock) delete q;
}

// The sort of the index: median of three, the larger part on an explicit
// stack, insertion sort for parts of at most 8 entries.
struct IndexSort {
    __ruqmQCacheIndexEntryStruct* Entries;
    KRruqmQCacheHandle Q;
    int (*Compare)(const void*, const void*);

    const void* at(uint32_t i) const {
        return reinterpret_cast<__ruqmPageStruct*>(slotOf(Q->PageList, Entries[i].PageNumber))->Page + Entries[i].Offset;
    }
    int cmp(uint32_t a, uint32_t b) const { return Compare(at(a), at(b)); }
    void swap(uint32_t a, uint32_t b) const { std::swap(Entries[a], Entries[b]); }

    void insertion(uint32_t lo, uint32_t hi) const {
        for (uint32_t i = lo + 1; i <= hi; ++i)
            for (uint32_t j = i; j > lo && cmp(j - 1, j) > 0; --j) swap(j - 1, j);
    }
    void run(uint32_t count) const {
        // Needs at least one entry, since count - 1 would wrap at 0; ruqmQCacheSort returns early
        // for fewer than two.
        std::vector<std::pair<uint32_t, uint32_t>> stack{{0, count - 1}};
        while (!stack.empty()) {
            auto [lo, hi] = stack.back();
            stack.pop_back();
            while (hi - lo + 1 > 8) {
                const uint32_t mid = lo + (hi - lo) / 2;
                if (cmp(mid, lo) < 0) swap(mid, lo);
                if (cmp(hi, lo) < 0) swap(hi, lo);
                if (cmp(hi, mid) < 0) swap(hi, mid);
                // The median sits at hi - 1; lo and hi bound the scans.
                swap(mid, hi - 1);
                const uint32_t pivot = hi - 1;
                uint32_t i = lo, j = hi - 1;
                for (;;) {
                    // Neither scan needs a bounds test: i stops at the pivot itself at the latest,
                    // and j at lo, which is not above the pivot. Both also stop at equal entries,
                    // which keeps the two parts balanced when many entries compare equal.
                    while (cmp(++i, pivot) < 0) {}
                    while (cmp(--j, pivot) > 0) {}
                    if (i >= j) break;
                    swap(i, j);
                }
                // The pivot is now in its final place and belongs to neither part. With lo 0, hi
                // 19 and i 5, the parts have 5 and 14 entries: 6 to 19 is pushed, and 0 to 4 is
                // left for the insertion sort. Going on with the smaller part keeps the stack to
                // about log2 of the count.
                swap(i, hi - 1);
                // Push the larger part, go on with the smaller.
                if (i - lo > hi - i) {
                    stack.push_back({lo, i - 1});
                    lo = i + 1;
                } else {
                    stack.push_back({i + 1, hi});
                    hi = i - 1;
                }
            }
            if (hi > lo) insertion(lo, hi);
        }
    }
};

// A received find result at `offset` of a page holding `used` bytes.
bool resultFits(const uint8_t* page, uint32_t used, uint32_t offset) {
    // The first test has to come first: with offset above used, the subtraction would wrap to a
    // huge remainder and let the result pass.
    if (offset > used || used - offset < sfFindResultsHead) return false;
    const auto* r = reinterpret_cast<const sfFindResults*>(page + offset);
    uint16_t nameLength;
    std::memcpy(&nameLength, &r->LongName.NameLength, sizeof nameLength);
    const uint64_t size = sfFindResultsSize(nameLength);
    if (size > used - offset) return false;
    uint32_t flags;
    std::memcpy(&flags, &r->Flags, sizeof flags);
    if (!(flags & sfFindSecurityInfo)) return true;
    uint16_t sec;
    std::memcpy(&sec, &r->SecInfoOfs, sizeof sec);
    // The security blob must start behind the result and have room for its head. With 200 bytes
    // left, a result of 100 and sec 104, the head ends at 132, so the two lengths read below may
    // add up to 68 at most. The sums are 64 bits wide so that large lengths cannot wrap.
    if (sec < size || uint64_t(sec) + kSecurityHead > used - offset) return false;
    uint32_t acls[2];
    std::memcpy(acls, page + offset + sec + 20, sizeof acls);
    return uint64_t(sec) + kSecurityHead + acls[0] + acls[1] <= used - offset;
}

}  // namespace

void ruqmRescheduleHookSet(void (*hook)()) { rescheduleHook = hook; }

void ruqmInitialize() {
    __ruqmGlobalsStruct& g = __ruqmGlobals;
    g = {};
    // A value below the least one is replaced by the default, not raised to the least:
    // PageSize=100 gives 4096, not 256.
    auto setting = [](const char16_t* key, int32_t fallback, int32_t least) {
        const int32_t v = piiProfileIntGet(u"QCache Management", key, fallback);
        return static_cast<uint32_t>(v < least ? fallback : v);
    };
    g.PageSize = setting(u"PageSize", 4096, 256);
    g.InitialPages = setting(u"InitialPages", 256, 0);
    g.MaximumPages = setting(u"MaximumPages", 1024, 1);
    g.MaxQCachesPerTask = setting(u"MaxQCachesPerTask", 3, 0);
    TRY {
        std::lock_guard lock(poolMutex);
        for (uint32_t n = 0; n < g.InitialPages; ++n) {
            Page* p = pageMake(g.PageSize, true);
            pool.push_back(p);
            freePool.push_back(p);
        }
        g.PoolPages = g.FreePages = g.InitialPages;
    } CATCH {
        ruqmDeinitialize();
        THROW_LAST;
    } END
    ruqmCommandRegister();
}

void ruqmDeinitialize() {
    std::vector<Live*> left;
    {
        std::lock_guard lock(listMutex);
        // Collected first because ruqmQCacheDestroy takes the list mutex itself and erases from
        // the map this loop walks.
        for (auto& [id, q] : qcaches) left.push_back(q);
    }
    // A task's QCaches are gone before the stores stop; what is left here
    // has no task to tell.
    for (Live* q : left) {
        q->Cleanup = nullptr;
        ruqmQCacheDestroy(&q->Handle);
    }
    {
        std::lock_guard lock(findMutex);
        for (__ruqmFindHandle f : finds) delete f;
        finds.clear();
    }
    // The QCaches had to go first, as destroying them puts their pages back into freePool. That
    // list holds the same pointers as pool, so the pages are freed through pool alone.
    std::lock_guard lock(poolMutex);
    for (Page* p : pool) pageFree(p);
    pool.clear();
    freePool.clear();
    __ruqmGlobals.PoolPages = __ruqmGlobals.FreePages = 0;
}

KRruqmQCacheHandle ruqmQCacheCreate(ruqmCleanupFunc cleanup, __tmpmPolicySpecStruct* task) {
    // Size 0 always asks for a pool page. Each QCache made here thus has at least one slot, which
    // ruqmQCacheEntryAllocate relies on when it takes the count less one.
    Page* first = pageTake(0);
    auto* q = new Live{};
    TRY {
        q->Handle.Index = gsdaArrayCreate(sizeof(__ruqmQCacheIndexEntryStruct), 256, 1024, gsdaQCacheIndex);
        q->Handle.PageList = gsdaArrayCreate(sizeof(Page*), 10, 10, gsdaQCachePageList);
        gsdaRecordAdd(q->Handle.PageList, gsdaAppend, &first);
    } CATCH {
        if (q->Handle.Index) gsdaArrayDestroy(q->Handle.Index);
        if (q->Handle.PageList) gsdaArrayDestroy(q->Handle.PageList);
        delete q;
        pageGiveBack(first);
        THROW_LAST;
    } END
    q->Task = task;
    q->Cleanup = cleanup;
    // Listed last, once all fields are set, because other threads can find the QCache by its ID
    // from here on.
    std::lock_guard lock(listMutex);
    q->Handle.ContainerID = std::atomic_ref(__ruqmGlobals.NextContainerID).fetch_add(1);
    qcaches[q->Handle.ContainerID] = q;
    return &q->Handle;
}

void ruqmQCacheContainerSet(KRruqmQCacheHandle qcache, const KRsfStorePathStruct* container) {
    Live* q = changeable(qcache);
    // Copied before the old path is freed, so a copy that throws leaves the QCache as it was. A
    // null container clears the path.
    KRsfStorePath copy = container ? sfspStorePathDup(container) : nullptr;
    std::lock_guard lock(q->Lock);
    if (q->Handle.ContainerInfo) sfspStorePathFree(q->Handle.ContainerInfo);
    q->Handle.ContainerInfo = copy;
}

// The handle comes back without a hold, so it is good only while the caller knows that nobody
// destroys the QCache; ruqmQCacheHold is the way to keep the block otherwise.
KRruqmQCacheHandle ruqmQCacheFind(uint32_t containerID) {
    std::lock_guard lock(listMutex);
    auto it = qcaches.find(containerID);
    if (it == qcaches.end()) THROW(ruqmErrorNoQCache);
    return &it->second->Handle;
}

void ruqmQCacheDestroy(KRruqmQCacheHandle qcache) {
    Live* q = changeable(qcache);
    {
        std::lock_guard lock(q->Lock);
        // Dead is set once under the lock, here or by the deletion of the last entry, so the
        // cleanup routine runs at most once.
        if (q->Dead) return;
        q->Dead = true;
    }
    destroyBody(q);
}

__tmpmPolicySpecStruct* ruqmQCacheTaskGet(KRruqmQCacheHandle qcache) {
    return qcache->IsRPCGenerated ? nullptr : liveOf(qcache)->Task;
}

void* ruqmQCacheEntryAllocate(KRruqmQCacheHandle qcache, uint32_t size) {
    Live* q = changeable(qcache);
    std::lock_guard lock(q->Lock);
    if (q->Dead) THROW(ruqmErrorNoQCache);
    __gsdaArrayHandle pages = q->Handle.PageList;
    const uint32_t last = gsdaRecordCountGet(pages) - 1;
    Page* page = slotOf(pages, last);
    uint32_t slot = last;
    // Only the last page is tried; room left in earlier pages stays unused. An entry that would
    // fill the page exactly also moves on: at WriteOffset 100 the entry starts at 104, so in a
    // page of 4096 bytes 3991 fit and 3992 do not. The slot is null when the last page's entries
    // have all been deleted.
    if (!page || uint64_t(aligned(page->Record.WriteOffset)) + size >= page->Record.PageSize) {
        Page* fresh = pageTake(size);
        if (page && page->Record.Entries == 0) {
            // The QCache's first page, never used: the new page takes its
            // slot, so that the last deletion still frees every slot.
            pageGiveBack(page);
            slotOf(pages, last) = fresh;
        } else {
            TRY {
                gsdaRecordAdd(pages, gsdaAppend, &fresh);
            } CATCH {
                pageGiveBack(fresh);
                THROW_LAST;
            } END
            slot = last + 1;
        }
        page = fresh;
    }
    // With WriteOffset 13 and size 20 the entry starts at 16 and WriteOffset becomes 36; the next
    // entry starts at 40. The entry's position in the index is its object ID.
    const __ruqmQCacheIndexEntryStruct entry{slot, aligned(page->Record.WriteOffset)};
    gsdaRecordAdd(q->Handle.Index, gsdaAppend, &entry);
    uint8_t* address = page->Record.Page + entry.Offset;
    page->Record.WriteOffset = entry.Offset + size;
    ++page->Record.Entries;
    q->LastEntry = address;
    q->Handle.LastEntryAllocated = entry.Offset;
    q->Handle.LastEntrySize = size;
    return address;
}

void ruqmQCacheEntryShrink(KRruqmQCacheHandle qcache, void* entry, uint32_t newSize) {
    Live* q = changeable(qcache);
    std::lock_guard lock(q->Lock);
    if (q->Dead) THROW(ruqmErrorNoQCache);
    if (!entry || entry != q->LastEntry) THROW(ruqmErrorNotLastEntry);
    if (newSize >= q->Handle.LastEntrySize) THROW(ruqmErrorNotSmaller);
    Page* page = slotOf(q->Handle.PageList, gsdaRecordCountGet(q->Handle.PageList) - 1);
    if (!page) THROW(ruqmErrorNotLastEntry);
    // The freed tail goes to the next entry: with WriteOffset 1000, shrinking 600 bytes to 200
    // gives 600. The test above keeps the difference positive.
    page->Record.WriteOffset -= q->Handle.LastEntrySize - newSize;
    q->Handle.LastEntrySize = newSize;
}

// The lock is released on return, so the address is good only until the entry's page is given
// back. ruqmQCacheEntryVisit is for callers that need the entry to stay during their work.
void* ruqmQCacheEntryGet(KRruqmQCacheHandle qcache, uint32_t objectID) {
    if (qcache->IsRPCGenerated) return entryAt(qcache, objectID);
    Live* q = liveOf(qcache);
    std::lock_guard lock(q->Lock);
    if (q->Dead) THROW(ruqmErrorNoQCache);
    return entryAt(qcache, objectID);
}

void ruqmQCacheEntryVisit(KRruqmQCacheHandle qcache, uint32_t objectID, const std::function<void(void*)>& f) {
    if (qcache->IsRPCGenerated) return f(entryAt(qcache, objectID));
    Live* q = liveOf(qcache);
    std::lock_guard lock(q->Lock);
    if (q->Dead) THROW(ruqmErrorNoQCache);
    // Runs with the QCache's lock held, so f must not call a function here that locks the same
    // QCache, nor one that takes the list mutex.
    f(entryAt(qcache, objectID));
}

BOOLEAN ruqmQCacheEntryDelete(KRruqmQCacheHandle qcache, uint32_t objectID) {
    Live* q = changeable(qcache);
    {
        std::lock_guard lock(q->Lock);
        if (q->Dead) THROW(ruqmErrorNoQCache);
        entryAt(qcache, objectID);  // the two checks
        __ruqmQCacheIndexEntryStruct& e = indexOf(q->Handle.Index, objectID);
        Page*& slot = slotOf(q->Handle.PageList, e.PageNumber);
        e.PageNumber = kDeleted;
        if (--slot->Record.Entries != 0) return TRUE;
        pageGiveBack(std::exchange(slot, nullptr));
        // FreedPages counts the null slots. When it reaches the number of slots no entry is left,
        // and the QCache is destroyed after the lock is released. FALSE tells the caller that the
        // handle is gone.
        if (++q->Handle.FreedPages != gsdaRecordCountGet(q->Handle.PageList)) return TRUE;
        q->Dead = true;
    }
    destroyBody(q);
    return FALSE;
}

// Only index entries are swapped; the data stays in its pages, so entry addresses remain good.
// Object IDs are index positions, however, so an ID taken before the sort may name another entry
// afterwards. The compare function runs under the QCache's lock.
void ruqmQCacheSort(KRruqmQCacheHandle qcache, int (*compare)(const void*, const void*)) {
    Live* q = changeable(qcache);
    std::lock_guard lock(q->Lock);
    if (q->Dead) THROW(ruqmErrorNoQCache);
    const uint32_t count = gsdaRecordCountGet(q->Handle.Index);
    if (count < 2) return;
    IndexSort{&indexOf(q->Handle.Index, 0), qcache, compare}.run(count);
}

__ruqmFindHandle ruqmQCacheFindOpen(KRruqmQCacheHandle qcache) {
    // A received QCache gets no hold, so it must not be freed before its find handles are closed.
    if (!qcache->IsRPCGenerated) {
        std::lock_guard lock(listMutex);
        Live* q = liveOf(qcache);
        if (q->Unlinked) THROW(ruqmErrorNoQCache);
        ++q->Holds;  // the walk keeps the QCache's memory
    }
    auto* f = new __ruqmFindHandleStruct{qcache, 0};
    std::lock_guard lock(findMutex);
    finds.insert(f);
    return f;
}

void* ruqmQCacheFindNext(__ruqmFindHandle find) {
    KRruqmQCacheHandle qcache = find->QCache;
    auto walk = [&]() -> void* {
        const uint32_t count = qcache->Index ? gsdaRecordCountGet(qcache->Index) : 0;
        // With entries 0 to 4 and 1 deleted, the call after entry 0 returns entry 2 and stores 3,
        // from which ruqmQCacheFindObjectIDGet gives 2. At the end the count is stored, so a later
        // call picks up entries added since.
        for (uint32_t id = find->NextObjectID; id < count; ++id) {
            if (indexOf(qcache->Index, id).PageNumber == kDeleted) continue;
            find->NextObjectID = id + 1;
            return entryAt(qcache, id);
        }
        find->NextObjectID = count;
        return nullptr;
    };
    if (qcache->IsRPCGenerated) return walk();
    Live* q = liveOf(qcache);
    std::lock_guard lock(q->Lock);
    if (q->Dead) THROW(ruqmErrorNoQCache);
    return walk();
}

uint32_t ruqmQCacheFindObjectIDGet(__ruqmFindHandle find) {
    if (find->NextObjectID == 0) THROW(ruqmErrorNoEntryYet);
    return find->NextObjectID - 1;
}

void ruqmQCacheFindClose(__ruqmFindHandle find) {
    {
        std::lock_guard lock(findMutex);
        finds.erase(find);
    }
    // Must come before the find handle is deleted, which holds the pointer, and may itself delete
    // the block if the QCache was destroyed during the walk.
    if (!find->QCache->IsRPCGenerated) holdRelease(liveOf(find->QCache));
    delete find;
}

uint32_t ruqmQCachePagesOwned(__tmpmPolicySpecStruct* task) {
    std::lock_guard lock(listMutex);
    uint32_t pages = 0;
    for (auto& [id, q] : qcaches) {
        if (q->Task != task) continue;
        std::lock_guard qlock(q->Lock);
        // A QCache stays listed while its cleanup routine runs. Its pages no longer count here,
        // though ruqmQCacheHandlesOwned still counts its handle.
        if (q->Dead) continue;
        for (uint32_t n = 0, count = gsdaRecordCountGet(q->Handle.PageList); n < count; ++n)
            pages += slotOf(q->Handle.PageList, n) != nullptr;
    }
    return pages;
}

uint32_t ruqmQCacheHandlesOwned(__tmpmPolicySpecStruct* task) {
    std::lock_guard lock(listMutex);
    uint32_t handles = 0;
    for (auto& [id, q] : qcaches) handles += q->Task == task;
    return handles;
}

BOOLEAN ruqmQCacheAvailable(__tmpmPolicySpecStruct* task) {
    if (pagesInUse() < __ruqmGlobals.MaximumPages) return TRUE;
    // Reached only at the page limit. With MaxQCachesPerTask at 3, a task with 3 listed QCaches
    // still gets TRUE and one with 4 gets FALSE. Nothing is reserved, and pageTake does not look
    // at the limit.
    return ruqmQCacheHandlesOwned(task) <= __ruqmGlobals.MaxQCachesPerTask ? TRUE : FALSE;
}

uint32_t ruqmMaxQCachesPerTaskGet() { return __ruqmGlobals.MaxQCachesPerTask; }
uint32_t ruqmMaximumPagesGet() { return __ruqmGlobals.MaximumPages; }

void ruqmQCacheRPCAccept(KRruqmQCacheHandle qcache) {
    // Marked before the checks can throw, because ruqmQCacheRPCFree refuses a handle without the
    // mark and a rejected QCache has to be freed as well.
    qcache->IsRPCGenerated = TRUE;
    __gsdaArrayHandle index = qcache->Index, pages = qcache->PageList;
    if (!index || !pages || index->RecordType != gsdaQCacheIndex || pages->RecordType != gsdaQCachePageList)
        THROW(ruqmErrorBeyondIndex);
    const uint32_t pageCount = gsdaRecordCountGet(pages);
    for (uint32_t id = 0, count = gsdaRecordCountGet(index); id < count; ++id) {
        const __ruqmQCacheIndexEntryStruct& e = indexOf(index, id);
        if (e.PageNumber == kDeleted) continue;
        // entryAt later tests only the ID and the deletion mark, so page number, offset and size
        // have to be settled here for each entry that is not deleted.
        if (e.PageNumber >= pageCount || e.Offset % kAlignment) THROW(ruqmErrorBeyondIndex);
        auto* page = reinterpret_cast<__ruqmPageStruct*>(slotOf(pages, e.PageNumber));
        if (!page || !page->Page || !resultFits(page->Page, page->WriteOffset, e.Offset)) THROW(ruqmErrorBeyondIndex);
    }
}

void ruqmQCacheRPCFree(KRruqmQCacheHandle qcache) {
    if (!qcache) return;
    if (!qcache->IsRPCGenerated) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        return;
    }
    tsxdrFree(&tsx::erasedRef<KRruqmQCacheHandleStruct>, &qcache);
}

// Compares addresses without reading through the argument, so it can be asked about a pointer
// whose QCache is already gone.
BOOLEAN ruqmQCacheIsLive(const void* qcache) {
    std::lock_guard lock(listMutex);
    for (auto& [id, q] : qcaches)
        if (&q->Handle == qcache) return TRUE;
    return FALSE;
}

BOOLEAN ruqmFindHandleIsLive(const void* find) {
    std::lock_guard lock(findMutex);
    return finds.count(static_cast<__ruqmFindHandle>(const_cast<void*>(find))) ? TRUE : FALSE;
}

ruqmQCacheHold::ruqmQCacheHold(uint32_t containerID, const __tmpmPolicySpecStruct* task) {
    std::lock_guard lock(listMutex);
    auto it = qcaches.find(containerID);
    // An ID that belongs to another task gives the same error as an unknown one. Search and count
    // share one lock, so the QCache cannot be unlinked between them.
    if (it == qcaches.end() || it->second->Task != task) THROW(ruqmErrorNoQCache);
    ++it->second->Holds;
    qcache_ = &it->second->Handle;
}

ruqmQCacheHold::~ruqmQCacheHold() { holdRelease(liveOf(qcache_)); }
