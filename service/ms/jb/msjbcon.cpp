// The operator's work on a library: the connection handle that every
// operation presents, the inventory of all slots (queued while the library
// runs, at once on a thread of its own when it is paused or forced), the
// pause that lets an operator open the library and the resume after it.
// Each request thread holds its own reservations; the stop waits for them.
#include <atomic>
#include <ctime>
#include <iterator>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/jb/msjb_internal.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti.h"

namespace {

constexpr uint32_t kThreadStack = 16 * 1024;
constexpr uint32_t kStatusInventoried = 0x90092776;
constexpr uint32_t kStatusResumed = 0x90092778;

std::atomic<uint32_t> requestThreads{0};

void conCheck(int32_t handle, _msJBHandle j) {
    if (handle == 0 || handle != j->ConHandle) THROW(msjbErrorConHandle);
}

void pausedSet(_msJBHandle j, const char16_t* message) {
    j->Public.Paused = TRUE;
    ms::infoPrint(0, message);
    __msmsOLMInventoriedClear(j);
    j->Public.UserActionNeeded = TRUE;
}

// Runs `body` on a request thread of its own; the caller waits 10 ms.
template <class Body>
void requestThread(const char16_t* name, Body body) {
    struct Start {
        Body body;
    };
    auto* start = new Start{std::move(body)};
    requestThreads.fetch_add(1);
    TRY {
        pitThreadBegin(
            [](void* p) {
                std::unique_ptr<Start> s(static_cast<Start*>(p));
                TRY {
                    s->body();
                } CATCH {
                    // Media-services errors end a request quietly.
                    if ((CATCH_CODE & 0x0FFF0000) != 0x00090000)
                        gseaErrorStringPrint(u"msjb request", CATCH_CODE, nullptr, msGlobalGet()->ErrorScreen);
                } END
                requestThreads.fetch_sub(1);
            },
            kThreadStack, start, name);
    } CATCH {
        delete start;
        requestThreads.fetch_sub(1);
        THROW_LAST;
    } END
    pitDelay(10);
}

bool driveMayRun(_msDevHandle d) {
    return d->RunMode != _msDevRunModeStopped && d->RunMode != _msDevRunModeShutDown &&
           !d->ResHandle->ReservationChange.load() && !d->ParentJB->ResHandle->ReservationChange.load();
}

// msjbMediaInventoryAll: the library held for a hardware check, its slots
// listed again and every tape identified on its first free drive.
void inventoryAll(_msJBHandle j, uint16_t slot) {
    if (!_msObjectReserve(j->ResHandle, _msResTypeHardwareCheck, TRUE)) {
        j->Public.UserReqPending = FALSE;
        return;
    }
    _msDevHandle d = nullptr;
    bool driveReserved = false;
    TRY {
        std::lock_guard lists(j->ListMutex);
        _msmsOLMRescan(j);
        d = mssJukeBoxFreeDeviceGet(j);
        if (!d) {
            ms::errorPrintAlways(u"There were no available devices for an inventory in msjbMediaInventoryAll\n");
            THROW(msErrorDeviceNotFree);
        }
        if (!_msObjectReserve(d->ResHandle, _msResTypeUserAction, TRUE)) {
            ms::errorPrintAlways(
                u"The reservation failed for the devices for an inventory in msjbMediaInventoryAll\n");
            THROW(msErrorDeviceNotFree);
        }
        driveReserved = true;
        {
            std::lock_guard access(d->HandleAccess);
            _msmsDeviceReserve(d);
            if (driveMayRun(d)) d->RunMode = _msDevRunModeRunning;
        }
        TRY {
            uint32_t result = 0;
            _msjbMediaInventory(j, d, slot, &result);
        } CATCH {
            gseaErrorStringPrint(u"_msjbMediaInventory threw in msjbMediaInventoryAll", CATCH_CODE, nullptr,
                                 msGlobalGet()->ErrorScreen);
        } END
        if (slot == 0xFFFF) tiLibraryStatusNotify(&j->Public, kStatusInventoried);
    } CATCH {
        if (driveReserved) {
            {
                std::lock_guard access(d->HandleAccess);
                if (d->Status == _msDevStatusReserved) _msmsDeviceRelease(d);
                if (d->RunMode != _msDevRunModeShutDown) d->RunMode = _msDevRunModeIdle;
            }
            _msObjectRelease(d->ResHandle);
        }
        j->Public.UserReqPending = FALSE;
        _msObjectRelease(j->ResHandle);
        THROW_LAST;
    } END
    {
        std::lock_guard access(d->HandleAccess);
        _msmsDeviceRelease(d);
        if (d->RunMode != _msDevRunModeShutDown) d->RunMode = _msDevRunModeIdle;
    }
    _msObjectRelease(d->ResHandle);
    j->Public.UserReqPending = FALSE;
    _msObjectRelease(j->ResHandle);
}

}  // namespace

int32_t msjbJukeBoxOpen(_msJBHandle j, uint32_t console) {
    msMutexGuard lock(msGlobalGet());
    if (j->ConHandle != 0) {
        msjb::attachJukeBox(j);
        THROW(msjbErrorConOpen);
    }
    const int32_t handle = int32_t(std::time(nullptr));
    // A console that is gone already was not told by its end: the
    // connection ends here, as it would have a moment later.
    if (console != 0 && !piciConnectionLive(console)) return handle;
    j->ConHandle = handle;
    j->ConConsole = console;
    return handle;
}

void msjbJukeBoxClose(int32_t handle, _msJBHandle j) {
    msMutexGuard lock(msGlobalGet());
    if (handle == 0 || handle != j->ConHandle) THROW(msjbErrorConHandle);
    j->ConHandle = 0;
    j->ConConsole = 0;
}

void msjbJukeBoxConsoleEnded(uint32_t console) {
    _msMigrationHandle g = msGlobalFind();
    if (!g || console == 0) return;
    msMutexGuard lock(g);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
        if (j->ConHandle == 0 || j->ConConsole != console) continue;
        j->ConHandle = 0;
        j->ConConsole = 0;
        ms::infoPrint(0, u"Closed Tape Library %s opened by disconnected client %x\n",
                      ms::fieldText(j->Public.Name, std::size(j->Public.Name)), console);
    }
}

static void resumeComplete(_msJBHandle j, BOOLEAN, uint32_t, void*) {
    j->Public.Paused = FALSE;
    msqJukeBoxActionAdd(msqJukeBoxQueueCreate(j->Public.Name, j), msqQueueTypeIntInventory, 0xFFFF, nullptr, 0,
                        nullptr);
    msjb::attachJukeBox(j);
    ecsmStatusSet(nullptr, kStatusResumed, FALSE);
    tiLibraryStatusNotify(&j->Public, kStatusResumed);
    j->Public.UserReqPending = FALSE;
}

BOOLEAN msjbJukeBoxInventoryStart(int32_t handle, _msJBHandle j, BOOLEAN force) {
    conCheck(handle, j);
    if (!j->Public.Paused && !force) {
        msqJukeBoxActionAdd(msqJukeBoxQueueCreate(j->Public.Name, j), msqQueueTypeUserInventory, 0xFFFF, nullptr, 0,
                            nullptr);
        return FALSE;
    }
    j->Public.UserReqPending = TRUE;
    requestThread(u"msjb inv all", [j] { inventoryAll(j, 0xFFFF); });
    return FALSE;
}

BOOLEAN msjbJukeBoxPause(int32_t handle, _msJBHandle j) {
    conCheck(handle, j);
    if (_msObjectReserve(j->ResHandle, _msResTypeBasic, TRUE)) {
        pausedSet(j, u"msjbJukeBoxPause: Set the juke paused state to TRUE\n");
        _msObjectRelease(j->ResHandle);
        return TRUE;
    }
    // A queue service holds the library: a stronger request makes it let go.
    requestThread(u"msjb pause", [j] {
        if (!_msObjectReserve(j->ResHandle, _msResTypeUserAction, TRUE)) {
            ms::infoPrint(0, u"__msjbPauseThreadFunc: Could not get the reservation on the device\n");
            return;
        }
        pausedSet(j, u"__msjbPauseThreadFunc: Set the juke paused state to TRUE\n");
        msjb::attachJukeBox(j);
        ecsmStatusSet(nullptr, msStatusJukeBoxPaused, FALSE);
        tiLibraryStatusNotify(&j->Public, msStatusJukeBoxPaused);
        _msObjectRelease(j->ResHandle);
    });
    return FALSE;
}

void msjbJukeBoxResume(int32_t handle, _msJBHandle j) {
    conCheck(handle, j);
    requestThread(u"msjb resume", [j, handle] {
        while (j->Public.UserReqPending && !j->ShutDown && !msGlobalGet()->ShutDown.load()) pitDelay(100);
        j->Public.UserReqPending = TRUE;
        // What the operator changed is seen by the verification of the
        // slots; the library is back in service whatever it found.
        TRY {
            mstmJukeBoxVerifyStart(handle, j, resumeComplete, 0, nullptr);
        } CATCH {
            j->Public.UserReqPending = FALSE;
            THROW_LAST;
        } END
    });
}

void msjbThreadsWait() {
    while (requestThreads.load() != 0) pitDelay(10);
}
