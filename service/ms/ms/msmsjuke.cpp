// The storage-device connection and the discovery of jukeboxes (changers
// and magazine drives) and their drives; the jukebox and drive walks; and
// the clean-up at shut-down.
#include <algorithm>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/im/imglobal.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"

namespace {

// Connects to the first storage-device interface listed, reserves the changers and magazines
// found, and builds a record for each one in g->HeadJBList. _msmsMediaSupportInit starts this
// through jukeboxesInit; each scan hands a reserved object to jukeboxAdd, which fills in its
// identity before it builds the drive list and then the media list. A disengaged HeadJBList stands
// for no libraries, and the walk and find functions test for it. The records hold the reserved
// handles, so tear-down must destroy the jukeboxes while hSDIConnection is still open.
constexpr uint32_t kMaxListed = 10;
constexpr uint32_t kHeldElsewhere = 0xFFFCFFF9;
using ms::failThrow;
using ms::listObjects;
using ms::objectRelease;
using ms::reserve;

uint32_t connection() { return msGlobalGet()->hSDIConnection; }

void nameCopy(char16_t (&field)[64], const char16_t (&name)[64]) {
    ms::fieldCopy(field, 64, ms::fieldText(name, 64));
}

template <class List, class Record>
void listErase(List& list, Record* record) {
    // Matches by address. The list owns its records through unique_ptr, so erasing one destroys it
    // and the caller's pointer is dead afterwards.
    std::erase_if(list, [&](const auto& p) { return p.get() == record; });
}

// The parts of a jukebox that its discovery builds, released in reverse;
// the record itself leaves the list last.
void jukeboxDestroy(_msMigrationHandle g, _msJBHandle jukebox) {
    {
        // ListMutex is a member of the record, so the lock must end with this block, before
        // listErase below destroys the record and the mutex with it.
        std::lock_guard lists(jukebox->ListMutex);
        if (jukebox->OnlineMediaList) _msmsOLMListDestroy(jukebox);
        if (jukebox->DeviceList) _msmsJBDeviceListDestroy(jukebox);
    }
    if (jukebox->ResHandle) _msReservationDestroy(jukebox->ResHandle);
    jukebox->ResHandle = nullptr;
    // hChanger may already be 0, for instance after _msmsJBChangerRelease; objectRelease then
    // makes no call.
    objectRelease(g->hSDIConnection, jukebox->hChanger);
    _msmsObjectIdForget(jukebox->Public.ObjectId);
    listErase(*g->HeadJBList, jukebox);
}

// Steps 3 to 5 of a scan: the new jukebox in the list, its type, its
// drives and its media.
template <class Fill>
void jukeboxAdd(_msMigrationHandle g, uint32_t handle, Fill fill) {
    auto& owned = g->HeadJBList->emplace_back(std::make_unique<_msJukeBoxStruct>());
    // The raw pointer stays valid while the list grows, because the list holds unique_ptrs and the
    // record itself does not move.
    _msJBHandle jukebox = owned.get();
    // From here on the record holds the reservation, so the failure path gives it back through
    // jukeboxDestroy and the callers have nothing to release.
    jukebox->hChanger = handle;
    jukebox->Public.ObjectId = _msmsObjectIdNew(msObjectKindJukeBox, jukebox);
    jukebox->Public.Model = msJBGeneric;
    jukebox->ResHandle = _msReservationCreate();
    // Must run before the lists are built: _msmsJBDeviceListCreate reads Type, UniqueId and
    // ParentUniqueID, and the media list needs Public.Slots to know how many empty slots to add.
    fill(*jukebox);
    g->TotalSlots += jukebox->Public.Slots;
    // The drive list comes before the media list because home slot numbers and empty slots are
    // worked out from the number of drives. A failure takes the half-built jukebox out of the list
    // again and passes the error on.
    TRY {
        __msmsJBTypeSet(jukebox);
        std::lock_guard lists(jukebox->ListMutex);
        _msmsJBDeviceListCreate(jukebox);
        _msmsOLMListCreate(jukebox);
    } CATCH {
        g->TotalSlots -= jukebox->Public.Slots;
        jukeboxDestroy(g, jukebox);
        THROW_LAST;
    } END
}

// Reserves a listed changer or magazine: FALSE when another program holds
// it (discovery passes it by); any other failure is printed with `message`
// and ends discovery.
bool reserveFound(_msMigrationHandle g, const NWSMSD_OBJECT_INFO& info, uint32_t& handle, const char16_t* message) {
    const uint32_t rc = reserve(g->hSDIConnection, info, handle);
    // Tested before the general failure check, since this code is also non-zero and would
    // otherwise end the whole discovery.
    if (rc == kHeldElsewhere) return false;
    if (rc) {
        ms::errorPrint(message, rc);
        failThrow(rc, msErrorJukeBoxList);
    }
    return true;
}

void changersScan(_msMigrationHandle g) {
    msMutexGuard lock(g);
    std::vector<NWSMSD_CHANGER_INFO> changers;
    uint32_t count = 0;
    if (uint32_t rc = listObjects(g->hSDIConnection, smsObjectChanger, 0, 0, kMaxListed, changers, count)) {
        ms::errorPrint(u"NWSMSDListObjects returned 0x%x in __msmsJBScanSDIJukes\n", rc);
        failThrow(rc, msErrorJukeBoxList);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const NWSMSD_CHANGER_INFO& info = changers[i];
        uint32_t handle = 0;
        // A changer that is passed by leaves no record at all; the scan goes on with the next one.
        if (!reserveFound(g, info.objectInfo, handle, u"NWSMSDReserveObject returned 0x%x in __msmsJBScanSDIJukes\n"))
            continue;
        jukeboxAdd(g, handle, [&](_msJukeBoxStruct& j) {
            j.UniqueId = info.objectInfo.uniqueID;
            j.Type = _msJBTypeChanger;
            j.Public.Slots = info.numberOfSlots;
            j.ElementType = info.objectInfo.location.elementType;
            j.ElementNumber = info.objectInfo.location.elementNumber;
            j.Public.PortNumber = info.Port;
            j.Public.BusNumber = info.SCSIBus;
            j.Public.SCSIID = info.SCSIID;
            j.Public.SCSILUN = info.LUN;
            nameCopy(j.Public.Name, info.objectInfo.name);
        });
    }
}

void magazinesScan(_msMigrationHandle g) {
    msMutexGuard lock(g);
    std::vector<NWSMSD_DEVICE_INFO> drives;
    uint32_t count = 0;
    if (uint32_t rc = listObjects(g->hSDIConnection, smsObjectDevice, 0, 1, kMaxListed, drives, count)) {
        ms::errorPrint(u"NWSMSDListObjects returned 0x%x in __msmsJBScanSDIMagazines\n", rc);
        failThrow(rc, msErrorDeviceList);
    }
    for (uint32_t d = 0; d < count; ++d) {
        const NWSMSD_DEVICE_INFO& drive = drives[d];
        if (drive.relationship != 1) continue;
        std::vector<NWSMSD_MAGAZINE_INFO> magazines;
        uint32_t found = 0;
        // Magazines are listed under the unique id of their drive, so each drive needs a listing
        // of its own.
        if (uint32_t rc = listObjects(g->hSDIConnection, smsObjectMagazine, drive.objectInfo.uniqueID, 0, kMaxListed,
                                      magazines, found)) {
            ms::errorPrint(u"NWSMSDListObjects(magazine) returned 0x%x in __msmsJBScanSDIMagazines\n", rc);
            failThrow(rc, msErrorJukeBoxList);
        }
        for (uint32_t m = 0; m < found; ++m) {
            const NWSMSD_MAGAZINE_INFO& info = magazines[m];
            uint32_t handle = 0;
            if (!reserveFound(g, info.objectInfo, handle,
                              u"NWSMSDReserveObject(mag) returned 0x%x in _msmsJukeBoxVerify\n"))
                continue;
            // A magazine has no bus address of its own here: port, bus, SCSI id and name are
            // copied from the drive that holds it. A count of 7 places gives 6 slots, and a count
            // of 0 stays 0 instead of wrapping round. ParentUniqueID is needed later, both to
            // build the drive list and to find the magazine again.
            jukeboxAdd(g, handle, [&](_msJukeBoxStruct& j) {
                j.UniqueId = info.objectInfo.uniqueID;
                // One place of the magazine is the drive's.
                j.Public.Slots = info.numberOfSlots ? info.numberOfSlots - 1 : 0;
                j.Type = _msJBTypeMagazine;
                j.Public.PortNumber = drive.Port;
                j.Public.BusNumber = drive.SCSIBus;
                j.Public.SCSIID = drive.SCSIID;
                j.Public.SCSILUN = 1;
                j.ParentUniqueID = info.objectInfo.location.parentUniqueID;
                j.ParentObjectType = info.objectInfo.location.parentObjectType;
                j.ElementType = info.objectInfo.location.elementType;
                j.ElementNumber = info.objectInfo.location.elementNumber;
                nameCopy(j.Public.Name, drive.objectInfo.name);
            });
        }
    }
}

// Discovery; an empty result leaves media services without libraries.
void jukeboxesInit(_msMigrationHandle g) {
    {
        // The guard covers only the creation of the empty list; the two scans and
        // _msmsJukeBoxesFree each take their own.
        msMutexGuard lock(g);
        g->HeadJBList.emplace();
    }
    // msErrorJukeBoxList from either scan ends discovery but keeps the jukeboxes already listed;
    // if changersScan throws it, magazinesScan does not run. Any other code, such as
    // msErrorDeviceList from a drive, frees the jukeboxes found so far and goes to the caller.
    TRY {
        changersScan(g);
        magazinesScan(g);
    } CATCH {
        if (CATCH_CODE != msErrorJukeBoxList) {
            _msmsJukeBoxesFree(g);
            THROW_LAST;
        }
    } END
    msMutexGuard lock(g);
    if (!g->HeadJBList->empty()) return;
    // NoJukesAlert keeps a repeated discovery from raising the same status again while the flag
    // stays set.
    if (!g->NoJukesAlert) {
        ms::statusRaise(msStatusNoJukeBoxes, 92, u"ms\\ms\\msmsjuke", false);
        g->SystemStatus = msTapeSystemStatusAttentionRequiredNow;
        g->NoJukesAlert = TRUE;
    }
    // Dropped rather than left empty, so that msmsJukeBoxScan and __msmsJukeBoxFind take their
    // early return.
    g->HeadJBList.reset();
    g->RetryJukeInit = TRUE;
}

// One drive of the list: reserved, built, its transfer state set up.
void driveAdd(_msMigrationHandle g, _msJBHandle jukebox, const NWSMSD_DEVICE_INFO& info) {
    uint32_t handle = 0;
    const uint32_t rc = reserve(g->hSDIConnection, info.objectInfo, handle);
    // The drive is simply not entered in DeviceList, and the remaining drives are still added.
    if (rc == kHeldElsewhere) return;
    if (rc) {
        ms::errorPrint(u"NWSMSDReserveObject returned 0x%x in _msmsDeviceVerify\n", rc);
        failThrow(rc, msErrorDeviceList);
    }
    auto& owned = jukebox->DeviceList->emplace_back(std::make_unique<_msDeviceStruct>());
    _msDevHandle drive = owned.get();
    drive->ParentJB = jukebox;
    drive->UniqueId = info.objectInfo.uniqueID;
    drive->hDevice = handle;
    drive->ResHandle = _msReservationCreate();
    // A drive that reports a unit size of 0 takes the BLOCKSIZE setting, for which 0x10000 (65536)
    // is passed along. olmFill applies the same rule to media.
    drive->BlockSize = info.unitSize ? info.unitSize : ms::regU32(u"BLOCKSIZE", 0x10000);
    nameCopy(drive->Public.Name, info.objectInfo.name);
    // A drive whose set-up fails has to be undone here and leave the list at once; otherwise
    // _msmsJBDeviceListDestroy, which the caller runs next, would also call _msaeDeviceDeinit on
    // it and release it a second time. The erase comes last because it destroys the record that
    // the other steps read.
    TRY {
        _msaeDeviceInit(drive);
    } CATCH {
        objectRelease(g->hSDIConnection, drive->hDevice);
        _msReservationDestroy(drive->ResHandle);
        listErase(*jukebox->DeviceList, drive);
        THROW_LAST;
    } END
    drive->ParentUniqueID = info.objectInfo.location.parentUniqueID;
    drive->ParentObjectType = info.objectInfo.location.parentObjectType;
    drive->ElementType = info.objectInfo.location.elementType;
    drive->ElementNumber = info.objectInfo.location.elementNumber;
}

}  // namespace

namespace ms {

// Turns a storage-device result into an error of this system. A specific mapping is thrown as it
// is; only the general msErrorSDI gives way to the caller's replacement, so a failed drive listing
// that maps to msErrorSDI leaves as msErrorDeviceList. jukeboxesInit relies on these codes to
// decide whether it can carry on.
[[noreturn]] void failThrow(uint32_t result, uint32_t replacement) {
    uint32_t code = msSDIErrorMap(result, FALSE, nullptr);
    if (code == msErrorSDI) code = replacement;
    THROW(code);
}

uint32_t reserve(uint32_t connection, const NWSMSD_OBJECT_INFO& info, uint32_t& handle) {
    // Cleared first, so that a caller does not carry over a handle from an earlier reservation.
    handle = 0;
    return sdiCall([&](uint32_t* c) { return NWSMSDReserveObject(connection, &info, &handle, c); });
}

// Can be repeated without harm: a handle of 0 is skipped, and the handle is 0 on return. The
// result of the release call is not looked at, so clean-up goes on whatever it was.
void objectRelease(uint32_t connection, uint32_t& handle) {
    if (handle) NWSMSDReleaseObject(connection, &handle);
    handle = 0;
}

}  // namespace ms

void _msmsMediaSupportInit(_msMigrationHandle g) {
    // Cleared before anything can fail, because _msmsMediaSupportEnd decides by this value whether
    // there is a connection to close.
    g->hSDIConnection = 0;
    NWSM_NAME_LIST* names = nullptr;
    // A successful call with an empty list is treated like a failure. When there are several
    // names, the first one is used.
    if (uint32_t rc = NWSMListSDIs("*", &names); rc || !names || !names->name) {
        ms::errorPrint(u"NWSMListSDIs returned 0x%x in _msmsMediaSupportInit\n", rc);
        THROW(msErrorNoSDI);
    }
    // A failed connection and a failed discovery share one way out: _msmsMediaSupportEnd copes
    // with either stage, as it tests the list and the connection separately.
    TRY {
        if (uint32_t rc = NWSMSDConnectToSDI(names->name, &g->hSDIConnection, imRegRootKeyNameGet())) {
            uint32_t code = msSDIErrorMap(rc, FALSE, nullptr);
            ms::errorPrint(u"NWSMSDConnectToSDI returned 0x%x in _msmsMediaSupportInit\n", rc);
            if (code == msErrorSDI) code = msErrorConnect;
            THROW(code);
        }
        jukeboxesInit(g);
    } CATCH {
        _msmsMediaSupportEnd(g);
        THROW_LAST;
    } END
}

void _msmsMediaSupportEnd(_msMigrationHandle g) {
    // Has to come before the connection is closed, since the handles of changers, drives and media
    // are released through hSDIConnection.
    if (g->HeadJBList) _msmsJukeBoxesFree(g);
    if (g->hSDIConnection) NWSMSDReleaseSDI(&g->hSDIConnection);
    g->hSDIConnection = 0;
}

void _msmsJukeBoxesFree(_msMigrationHandle g) {
    msMutexGuard lock(g);
    if (!g->HeadJBList) return;
    while (!g->HeadJBList->empty()) {
        // Takes the first record each time round, because jukeboxDestroy removes it from the list
        // and an iterator would not survive that.
        _msJBHandle jukebox = g->HeadJBList->front().get();
        // Repeats until the shut-down reservation is granted, so that the two flags below are set
        // while it is held.
        while (!_msObjectReserve(jukebox->ResHandle, _msResTypeShutDown, TRUE)) {
        }
        jukebox->ShutDown = TRUE;
        jukebox->Public.Paused = TRUE;
        // Given back before jukeboxDestroy, which destroys ResHandle itself.
        _msObjectRelease(jukebox->ResHandle);
        jukeboxDestroy(g, jukebox);
    }
    g->HeadJBList.reset();
}

// Pass nullptr to start, then the previous result, until nullptr comes back. With jukeboxes A and
// B the calls give A, B and nullptr; a `last` that is no longer listed also gives nullptr, so a
// walk ends early if its current record is removed. The lock is held only during the call, and the
// pointer is good only while the record stays listed.
_msJBHandle msmsJukeBoxScan(_msMigrationHandle g, _msJBHandle last) {
    msMutexGuard lock(g);
    if (!g->HeadJBList) return nullptr;
    auto& list = *g->HeadJBList;
    if (!last) return list.empty() ? nullptr : list.front().get();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == last; });
    return it == list.end() || ++it == list.end() ? nullptr : it->get();
}

// Works like msmsJukeBoxScan but takes no lock itself; during discovery jukeboxAdd holds ListMutex
// around its use. `jukebox` must not be null.
_msDevHandle msmsDeviceScan(_msJBHandle jukebox, _msDevHandle last) {
    if (!jukebox->DeviceList) return nullptr;
    auto& list = *jukebox->DeviceList;
    if (!last) return list.empty() ? nullptr : list.front().get();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == last; });
    return it == list.end() || ++it == list.end() ? nullptr : it->get();
}

BOOLEAN __msmsJukeBoxFind(_msMigrationHandle g, _msJBHandle jukebox, uint32_t uniqueId, BOOLEAN byParent,
                          _msJBHandle* out) {
    msMutexGuard lock(g);
    *out = nullptr;
    if (!g->HeadJBList) return FALSE;
    for (auto& j : *g->HeadJBList) {
        // A given jukebox is looked up by address, to check that it is still listed, and uniqueId
        // and byParent are then ignored. Otherwise byParent picks the field compared: for a
        // magazine, the id of its drive instead of its own.
        const bool match = jukebox ? j.get() == jukebox
                                   : (byParent ? j->ParentUniqueID == uniqueId : j->UniqueId == uniqueId);
        if (match) {
            *out = j.get();
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN __msmsDeviceFind(_msJBHandle jukebox, _msDevHandle drive, uint32_t uniqueId, _msDevHandle* out) {
    *out = nullptr;
    if (!jukebox->DeviceList) return FALSE;
    for (auto& d : *jukebox->DeviceList) {
        // As in __msmsJukeBoxFind, a given drive is matched by address and the id counts only when
        // `drive` is null.
        if (drive ? d.get() == drive : d->UniqueId == uniqueId) {
            *out = d.get();
            return TRUE;
        }
    }
    return FALSE;
}

void _msmsJBDeviceListCreate(_msJBHandle jukebox) {
    _msMigrationHandle g = msGlobalGet();
    jukebox->DeviceList.emplace();
    // A failure at any drive undoes the ones before it and leaves DeviceList disengaged, so the
    // jukeboxDestroy that follows in jukeboxAdd finds no drives to take down.
    TRY {
        std::vector<NWSMSD_DEVICE_INFO> drives;
        uint32_t count = 0;
        if (jukebox->Type == _msJBTypeMagazine) {
            // A magazine has exactly one drive, its parent, so the parent's data is fetched
            // directly into a one-element list.
            drives.assign(1, NWSMSD_DEVICE_INFO{});
            count = 1;
            if (uint32_t rc = NWSMSDGetObjectInfo(g->hSDIConnection, jukebox->ParentUniqueID,
                                                  sizeof(NWSMSD_DEVICE_INFO), drives.data())) {
                ms::errorPrint(u"NWSMSDGetObjectInfo(mag) returned 0x%x in __msmsDevInfoListGet\n", rc);
                failThrow(rc, msErrorDeviceList);
            }
        } else if (uint32_t rc = listObjects(g->hSDIConnection, smsObjectDevice, jukebox->UniqueId, 1, kMaxListed, drives, count)) {
            ms::errorPrint(u"NWSMSDListObjects returned 0x%x in _msmsDevInfoListGet\n", rc);
            failThrow(rc, msErrorDeviceList);
        }
        for (uint32_t i = 0; i < count; ++i) driveAdd(g, jukebox, drives[i]);
    } CATCH {
        _msmsJBDeviceListDestroy(jukebox);
        THROW_LAST;
    } END
}

void _msmsJBDeviceListDestroy(_msJBHandle jukebox) {
    if (!jukebox->DeviceList) return;
    _msMigrationHandle g = msGlobalGet();
    for (auto& owned : *jukebox->DeviceList) {
        _msDevHandle drive = owned.get();
        // Only a drive with this status is waited for and switched to shut-down mode; the others
        // go straight to the release below.
        if (drive->Status == _msDevStatusReserved) {
            while (!_msObjectReserve(drive->ResHandle, _msResTypeShutDown, TRUE)) {
            }
            {
                // RunMode and StopItems change together under HandleAccess, and the inner block
                // drops that lock before the reservation is given back.
                std::lock_guard access(drive->HandleAccess);
                drive->RunMode = _msDevRunModeShutDown;
                drive->StopItems = 0;
            }
            _msObjectRelease(drive->ResHandle);
        }
        // Runs while the drive's handle and reservation still exist; both go in the lines that
        // follow.
        _msaeDeviceDeinit(drive);
        objectRelease(g->hSDIConnection, drive->hDevice);
        _msReservationDestroy(drive->ResHandle);
        drive->ResHandle = nullptr;
    }
    jukebox->DeviceList.reset();
}

// ParentUniqueID is left alone on purpose of use: __msmsJBMagazineReattach needs it to find the
// magazine under its drive again.
void _msmsJBChangerRelease(_msJBHandle jukebox) {
    objectRelease(connection(), jukebox->hChanger);
    jukebox->UniqueId = 0;
    jukebox->ElementType = 0;
    jukebox->ElementNumber = 0;
}

// Call _msmsJBChangerRelease first, as hChanger is overwritten here without being released. The
// magazine is looked up under its parent drive, which must list exactly one, and its id, slot
// count and element are read afresh, so a copy of UniqueId taken earlier may be out of date
// afterwards.
void __msmsJBMagazineReattach(_msJBHandle jukebox) {
    const uint32_t h = connection();
    TRY {
        std::vector<NWSMSD_MAGAZINE_INFO> magazines;
        uint32_t count = 0;
        if (uint32_t rc = listObjects(h, smsObjectMagazine, jukebox->ParentUniqueID, 1, kMaxListed, magazines, count)) {
            ms::errorPrint(u"NWSMSDListObjects(magazine reattach) returned 0x%x in __msmsJBMagazineReattach\n", rc);
            failThrow(rc, msErrorJukeBoxList);
        }
        if (count != 1) {
            ms::errorPrint(u"Wrong count for juke boxes in __msmsJBMagazineReattach count = %u\n", count);
            THROW(msErrorJukeBoxList);
        }
        const NWSMSD_MAGAZINE_INFO& info = magazines[0];
        uint32_t handle = 0;
        const uint32_t rc = reserve(h, info.objectInfo, handle);
        if (rc && rc != kHeldElsewhere) {
            // Reached for real failures only; kHeldElsewhere does not stop the reattachment, and
            // the record is still brought up to date.
            ms::errorPrint(u"NWSMSDReserveObject(mag) returned 0x%x in __msmsJBMagazineReattach\n", rc);
            failThrow(rc, msErrorJukeBoxList);
        }
        jukebox->hChanger = handle;
        jukebox->UniqueId = info.objectInfo.uniqueID;
        jukebox->Public.Slots = info.numberOfSlots ? info.numberOfSlots - 1 : 0;
        jukebox->ElementType = info.objectInfo.location.elementType;
        jukebox->ElementNumber = info.objectInfo.location.elementNumber;
    } CATCH {
        objectRelease(h, jukebox->hChanger);
        THROW_LAST;
    } END
}
