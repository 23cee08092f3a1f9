// The Holdfast manager's row: its screen, counters 701-710, the data
// mutex, the Holdfast root container, the volume map, the pool of catalog
// handles, the object manager's start and stop, and its commands.
#include <sys/sysinfo.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/prf/prf.h"
#include "service/ds/dm/dsdm.h"
#include "service/vm/cu/vmcu.h"
#include "service/vm/vm.h"
#include "service/vm/vmao_internal.h"
#include "service/vm/vmop.h"

namespace {

struct Globals {
    __piciScreenHandle screen = nullptr;
    // Both halves sit in one atomic, so a reader without a lock never pairs the catalog number of
    // one id with the record number of another. {3, 7} is stored as 0x0000000300000007;
    // vmDeinitialize sets it back to 0.
    std::atomic<uint64_t> root{0};  // HoldfastRootID, catalog number in the high half
    std::recursive_mutex dataMutex;  // VMDataMutex
    std::mutex poolMutex;            // CatalogHandleMutex
    std::vector<__cmHandle> pool;    // CatalogHandles
    std::atomic<bool> shutdown{false};
};
Globals g;

constexpr char16_t kHoldfast[] = u"Holdfast";
constexpr char16_t kSection[] = u"Holdfast Manager";

// Until countersStart runs, the pointers lead to static dummy words, so code that bumps a counter
// early writes to real memory instead of through a null pointer.
vm::Counters700 counters700 = [] {
    vm::Counters700 c{};
    static uint32_t dummy[10] = {};
    uint32_t** slots[] = {&c.ObjectValidCount, &c.ObjectFromCatalogCount, &c.ObjectFromGroupStoreCount,
                          &c.ObjectListCount,  &c.GroupStoreCount,        &c.ValidateRate,
                          &c.GroupStoreLoadRate, &c.GroupStoreSaveRate,   &c.ModifyRequests,
                          &c.MigrateInRequired};
    for (int i = 0; i < 10; ++i) *slots[i] = &dummy[i];
    return c;
}();

void countersStart() {
    vm::Counters700& c = counters700;
    // The position decides the number: index 0, ObjectValidCount, becomes counter 701 and index 9,
    // MigrateInRequired, becomes 710. Reordering this list rebinds the counters without any error.
    uint32_t** slots[] = {&c.ObjectValidCount, &c.ObjectFromCatalogCount, &c.ObjectFromGroupStoreCount,
                          &c.ObjectListCount,  &c.GroupStoreCount,        &c.ValidateRate,
                          &c.GroupStoreLoadRate, &c.GroupStoreSaveRate,   &c.ModifyRequests,
                          &c.MigrateInRequired};
    for (uint32_t i = 0; i < 10; ++i) {
        *slots[i] = prfGetCtr32(701 + i, 0);
        // The rates are the counter block's own.
        if (i < 5 || i >= 8) **slots[i] = 0;
    }
}

uint32_t setting(const char16_t* key, uint32_t def) { return uint32_t(piiProfileIntGet(kSection, key, int32_t(def))); }

// The object manager's start: its settings, and no "GroupedStore" left
// from an earlier run.
void aoStart() {
    vm::AoGlobals& a = vm::ao();
    struct sysinfo info {};
    uint64_t memory = 0;
    // totalram counts units of mem_unit bytes, hence the 64-bit product. If the call fails, memory
    // stays 0 and the smallest default below is taken.
    if (::sysinfo(&info) == 0) memory = uint64_t(info.totalram) * info.mem_unit;
    // Below 256 MB gives 5000, below 512 MB 10000, anything larger 15000; a 384 MB machine gets
    // 10000. It is only the default for when the profile has no value.
    const uint32_t notOpenDefault = memory <= 0x0FFFFFFF ? 5000 : memory < 0x20000000 ? 10000 : 15000;
    a.ObjectListPurgeAddLimit = setting(u"ObjectListPurgeAddLimit", 1000);
    a.ObjectListPurgeAddCount = a.ObjectListPurgeAddLimit;
    a.ObjectListNotOpenLimit = setting(u"ObjectListNotOpenLimit", notOpenDefault);
    a.ValidateObjectContents = setting(u"ValidateObjectContents", 0) != 0;
    if (a.ValidateObjectContents) piciPrintf(g.screen, u"Validate Object Contents is enabled.\n");
    a.HsmPiciLevel = setting(u"HsmPiciLevel", 2);
    a.FixupEmptyBeforeDeleted = setting(u"FixupEmptyBeforeDeleted", 1) != 0;
    vm::groupedReset();
    // Set last, because vmDeinitialize calls aoStop only when it is set; a throw further up leaves
    // the stop out.
    a.Started = true;
}

void poolClose() {
    std::lock_guard lock(g.poolMutex);
    for (__cmHandle h : g.pool) cmCatalogHandleClose(h);
    g.pool.clear();
}

}  // namespace

namespace vm {

Counters700& perf() { return counters700; }
std::recursive_mutex& dataMutex() { return g.dataMutex; }

}  // namespace vm

__cmCatalogID vmHoldfastRootIDGet() {
    const uint64_t v = g.root.load();
    return {uint32_t(v >> 32), uint32_t(v)};
}

__piciScreenHandle vmScreenGet() { return g.screen; }

BOOLEAN vmShutdownGet() { return g.shutdown ? TRUE : FALSE; }

__cmHandle vmcuCatalogHandleGet() {
    {
        std::lock_guard lock(g.poolMutex);
        if (!g.pool.empty()) {
            // The oldest idle handle is taken first. Opening a new one happens after the lock
            // scope, so a slow open does not hold up other threads using the pool.
            __cmHandle h = g.pool.front();
            g.pool.erase(g.pool.begin());
            return h;
        }
    }
    ++vm::counters().CatalogHandles;
    return cmCatalogHandleOpen();
}

void vmcuCatalogHandleRelease(__cmHandle handle) {
    if (!handle) return;
    std::lock_guard lock(g.poolMutex);
    g.pool.push_back(handle);
}

uint32_t vmCatalogTransactionBegin() {
    __cmHandle h = vmcuCatalogHandleGet();
    uint32_t token = 0;
    TRY {
        token = cmCatalogTransactionBegin();
    } CATCH {
        vmcuCatalogHandleRelease(h);
        THROW_LAST;
    } END
    vmcuCatalogHandleRelease(h);
    return token;
}

void vmCatalogTransactionEnd(uint32_t token) { cmCatalogTransactionEnd(token); }

namespace vm {

CatalogHandle::CatalogHandle() : h_(vmcuCatalogHandleGet()) {}
CatalogHandle::~CatalogHandle() { vmcuCatalogHandleRelease(h_); }

}  // namespace vm

void vmInitialize() {
    g.shutdown = false;
    g.screen = piciScreenCreate(u"Holdfast Manager");
    piciScreenAttributeSet(g.screen, 23, 16);
    countersStart();
    // Held through the whole start and released by hand on both ways out: before vmDeinitialize on
    // failure and before the message on success.
    std::unique_lock data(g.dataMutex);
    __cmHandle handle = cmCatalogHandleOpen();
    // The root id must be in g.root before __vmopInitialize, whose load looks up containers below
    // it. Only cmErrorNoInstance leads to creating the root; other errors end the start. The
    // handle is set to null as it is closed, so the outer CATCH does not close it twice.
    TRY {
        bool existed = true;
        __cmCatalogID root;
        TRY {
            root = cmCatalogIDGet(handle, {}, kHoldfast, cmIDGetTypeExistingObject);
        } CATCH {
            if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
            existed = false;
        } END
        if (!existed) root = cmCatalogIDGet(handle, {}, kHoldfast, cmIDGetTypeCreateContainer);
        g.root = uint64_t(root.CatalogNumber) << 32 | root.RecordNumber;
        cmCatalogHandleClose(std::exchange(handle, nullptr));
        __vmopInitialize(existed ? TRUE : FALSE);
        aoStart();
        vmCommandRegister();
        vmcu::start();
    } CATCH {
        if (handle) cmCatalogHandleClose(handle);
        data.unlock();
        vmDeinitialize();
        THROW_LAST;
    } END
    data.unlock();
    if (piciVolumeLevelGet() > 0) piciPrintf(nullptr, u"Holdfast Manager Initialized ! \n");
}

void vmDeinitialize() {
    // Raised first so that code asking vmShutdownGet sees it before the parts below are stopped.
    // This also runs after a start that failed halfway, hence the tests on Started and the screen.
    g.shutdown = true;
    vmcu::stop();
    if (vm::ao().Started) vm::aoStop();
    poolClose();
    __vmopDeinitialize();
    g.root = 0;
    if (g.screen) piciScreenDestroy(std::exchange(g.screen, nullptr));
}

void vmCatalogRemove(const KRsfStorePathStruct* path) {
    if (!path) {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return;
    }
    vmopCatalogDelete(path);
}
