// The Holdfast manager's row: its screen, the Holdfast root container and
// the volume map.
#include <atomic>
#include <utility>

#include "base/pi/pie.h"
#include "service/vm/vm.h"
#include "service/vm/vmop.h"

namespace {

struct Globals {
    __piciScreenHandle screen = nullptr;
    std::atomic<uint64_t> root{0};  // HoldfastRootID, catalog number in the high half
};
Globals g;

constexpr char16_t kHoldfast[] = u"Holdfast";

}  // namespace

__cmCatalogID vmHoldfastRootIDGet() {
    const uint64_t v = g.root.load();
    return {uint32_t(v >> 32), uint32_t(v)};
}

__piciScreenHandle vmScreenGet() { return g.screen; }

void vmInitialize() {
    g.screen = piciScreenCreate(u"Holdfast Manager");
    piciScreenAttributeSet(g.screen, 23, 16);
    __cmHandle handle = cmCatalogHandleOpen();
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
        vmCommandRegister();
    } CATCH {
        if (handle) cmCatalogHandleClose(handle);
        vmDeinitialize();
        THROW_LAST;
    } END
    if (piciVolumeLevelGet() > 0) piciPrintf(nullptr, u"Holdfast Manager Initialized ! \n");
}

void vmDeinitialize() {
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
