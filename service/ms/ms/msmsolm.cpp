// On-line media: one record per slot of a jukebox, filled or empty, and per
// tape in one of its drives; built at discovery, rescanned after operator
// work, each medium's storage-device handle held while it is listed.
#include <algorithm>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"

namespace {

// Keeps OnlineMediaList in step with what the storage device reports for a jukebox and its drives.
// _msmsOLMListCreate builds the list and _msmsOLMRescan refreshes it; both go through mediaScan,
// which reserves each listed medium and fills its record, and then add records for the slots left
// over. Slot numbers are derived from element numbers and the drive count, so DeviceList must be
// complete first. On a rescan VerifyCount separates the records seen again from those to remove.
// No function here takes ListMutex itself.
constexpr uint32_t kMaxMedia = 100;
constexpr uint32_t kHeldElsewhere = 0xFFFCFFE5;
constexpr uint32_t kListings = 5;

uint32_t connection() { return msGlobalGet()->hSDIConnection; }

// Used as the element number of the first slot: with 2 drives, slots start at element 2.
uint32_t driveCount(_msJBHandle jukebox) { return jukebox->DeviceList ? uint32_t(jukebox->DeviceList->size()) : 0; }

// The storage device's media type in this system's terms; Unknown becomes
// the jukebox's own.
uint32_t mediaTypeOf(uint32_t sdiType, uint32_t jukeboxType) {
    switch (sdiType) {
    case 6: return msMediaTypeDLT;
    case 7: return msMediaTypeQIC;
    case 8: return msMediaTypeExabyte;
    case 9: return msMediaTypeDAT;
    default: return jukeboxType;
    }
}

// A new record with its identity, reservation and public copy.
_msOLMHandle olmAppend(_msJBHandle jukebox) {
    auto& owned = jukebox->OnlineMediaList->emplace_back(std::make_unique<_msOLMStruct>());
    _msOLMHandle olm = owned.get();
    // The id is registered for this address, so olmRelease has to forget it before the record is
    // destroyed.
    olm->Public.ObjectId = _msmsObjectIdNew(msObjectKindOLM, olm);
    olm->ParentJB = jukebox;
    olm->ResHandle = _msReservationCreate();
    olm->PublicCopy = std::make_unique<KRmsOLMStruct>();
    return olm;
}

// Releases what the record holds; the caller removes it.
void olmRelease(_msOLMHandle olm) {
    ms::objectRelease(connection(), olm->hMedia);
    olm->PublicCopy.reset();
    if (olm->ResHandle) _msReservationDestroy(olm->ResHandle);
    olm->ResHandle = nullptr;
    _msmsObjectIdForget(olm->Public.ObjectId);
}

void olmErase(_msJBHandle jukebox, _msOLMHandle olm) {
    std::erase_if(*jukebox->OnlineMediaList, [&](const auto& p) { return p.get() == olm; });
}

// Fills a listed medium's record (step 4 of the media scan).
void olmFill(_msJBHandle jukebox, _msOLMHandle olm, const NWSMSD_MEDIA_INFO& info, uint32_t handle, BOOLEAN rescan) {
    const NWSMSD_OBJECT_LOCATION& where = info.objectInfo.location;
    olm->UniqueId = info.objectInfo.uniqueID;
    olm->hMedia = handle;
    olm->ParentUniqueID = where.parentUniqueID;
    olm->ParentObjectType = where.parentObjectType;
    olm->ElementType = where.elementType;
    olm->ElementNumber = where.elementNumber;
    olm->ParentJB = jukebox;
    // With 2 drives, element 5 gives home slot 5 - 2 + 1 = 4; on a msJBTZ87X it gives 5 - 1 = 4,
    // whatever the drive count. __msmsOLMEmptySlotsAdd must number its slots to match.
    olm->Public.HomeSlotNumber = jukebox->Public.Model == msJBTZ87X ? where.elementNumber - 1
                                                                    : where.elementNumber - driveCount(jukebox) + 1;
    olm->Public.State = where.elementType == smsObjectDevice ? msOLMStateInDrive : msOLMStateInSlot;
    olm->Public.Media.MediaType = mediaTypeOf(info.mediaType, jukebox->Public.MediaType);
    olm->MediaNumber = 1;
    olm->BlockSize = info.unitSize ? info.unitSize : ms::regU32(u"BLOCKSIZE", 0x10000);
    olm->DoNotUseForWrite = FALSE;
    olm->Public.Inventoried = FALSE;
    // Marks the record as seen, which keeps _msmsOLMRescan from removing it.
    if (rescan) olm->VerifyCount = 1;
    // Comes after the last change to Public, since the copy is a snapshot and does not follow
    // later changes.
    _msmsOLMPublicCopy(olm);
    // Becomes the fallback for the next medium: after a tape of type 6 the jukebox is
    // msMediaTypeDLT, and a following tape of a type not in mediaTypeOf is taken as DLT too.
    jukebox->Public.MediaType = olm->Public.Media.MediaType;
}

// What the first scan and a rescan both do: a magazine is attached anew,
// the drives are emptied, then the jukebox's own media (waiting for a
// library that was just closed) and, for a changer, each drive's.
void mediaScan(_msJBHandle jukebox, BOOLEAN rescan) {
    // Has to precede the scan below, because reattaching can change jukebox->UniqueId, the parent
    // under which the media are listed.
    if (jukebox->Type == _msJBTypeMagazine) {
        _msmsJBChangerRelease(jukebox);
        __msmsJBMagazineReattach(jukebox);
    }
    _msmsDeviceRemoveTapes(jukebox);
    __msmsOLMScanSDIMedia(jukebox, rescan, jukebox->UniqueId, TRUE);
    if (jukebox->Type == _msJBTypeChanger)
        for (_msDevHandle d = msmsDeviceScan(jukebox, nullptr); d; d = msmsDeviceScan(jukebox, d))
            __msmsOLMScanSDIMedia(jukebox, FALSE, d->UniqueId, FALSE);
}

}  // namespace

_msOLMHandle msmsOLMScan(_msJBHandle jukebox, _msOLMHandle last) {
    if (!jukebox->OnlineMediaList) return nullptr;
    auto& list = *jukebox->OnlineMediaList;
    if (!last) return list.empty() ? nullptr : list.front().get();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == last; });
    return it == list.end() || ++it == list.end() ? nullptr : it->get();
}

// Copies into the existing object when there is one, so its address stays the same from one
// refresh to the next.
void _msmsOLMPublicCopy(_msOLMHandle olm) {
    if (!olm->PublicCopy) olm->PublicCopy = std::make_unique<KRmsOLMStruct>();
    *olm->PublicCopy = olm->Public;
}

void _msmsOLMListCreate(_msJBHandle jukebox) {
    jukebox->OnlineMediaList.emplace();
    // Empty slots are added only after the scan, as they are whatever the listed media leave free.
    // A failure in either step releases the media already reserved and leaves no list.
    TRY {
        mediaScan(jukebox, FALSE);
        __msmsOLMEmptySlotsAdd(jukebox);
    } CATCH {
        _msmsOLMListDestroy(jukebox);
        THROW_LAST;
    } END
}

void _msmsOLMListDestroy(_msJBHandle jukebox) {
    if (!jukebox->OnlineMediaList) return;
    for (auto& olm : *jukebox->OnlineMediaList) olmRelease(olm.get());
    jukebox->OnlineMediaList.reset();
}

void __msmsOLMScanSDIMedia(_msJBHandle jukebox, BOOLEAN rescan, uint32_t parent, BOOLEAN retryWhenEmpty) {
    const uint32_t h = connection();
    std::vector<NWSMSD_MEDIA_INFO> media;
    uint32_t count = 0;
    // With retryWhenEmpty, an empty result is listed again up to 5 times in all, with 4 waits
    // between; the fifth is accepted even if empty. A msJBTypeHuman jukebox or a scan without
    // retryWhenEmpty takes the first answer.
    for (uint32_t listing = 1;; ++listing) {
        if (uint32_t rc = ms::listObjects(h, smsObjectMedium, parent, 1, kMaxMedia, media, count)) {
            ms::errorPrint(u"NWSMSDListObject returned 0x%x in __msmsOLMScanSDIMedia\n", rc);
            ms::failThrow(rc, msErrorMediaList);
        }
        // A library that was just closed may need a moment to report its
        // tapes.
        if (!retryWhenEmpty || count || listing >= kListings || jukebox->Type == _msJBTypeHuman) break;
        pitDelay(1000);
        if (jukebox->Type == _msJBTypeMagazine) {
            // Must be worked out before the release, which sets UniqueId to 0. If the scan was of
            // the magazine's own media, `parent` then follows the id found by the reattachment.
            const bool own = parent == jukebox->UniqueId;
            _msmsJBChangerRelease(jukebox);
            __msmsJBMagazineReattach(jukebox);
            if (own) parent = jukebox->UniqueId;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const NWSMSD_MEDIA_INFO& info = media[i];
        _msOLMHandle olm = nullptr;
        // Matches by element number, the one identity that __msmsOLMHandlesRelease leaves in
        // place. `olm` stays null when the slot has no record yet.
        if (rescan) __msmsOLMFind(jukebox, nullptr, info.objectInfo.location.elementNumber, &olm);
        uint32_t handle = 0;
        const uint32_t rc = ms::reserve(h, info.objectInfo, handle);
        // No record is added or refreshed. On a rescan an existing record thus keeps VerifyCount 0
        // and is removed at the end.
        if (rc == kHeldElsewhere) continue;
        if (rc) {
            ms::errorPrint(u"NWSMSDReserveObject returned 0x%x in __msmsOLMScanSDIMedia\n", rc);
            ms::failThrow(rc, msErrorMediaList);
        }
        // An existing record is reused, so it keeps its object id and, unless the slot was empty,
        // its media Id and DataType.
        if (olm) {
            // A tape where the slot was recorded empty starts as a blank.
            if (olm->Public.Media.DataType == msMediaDataTypeEmpty) {
                olm->Public.Media.Id = 0xFFFF;
                olm->Public.Media.DataType = msMediaDataTypeBlank;
            }
            olmFill(jukebox, olm, info, handle, rescan);
            continue;
        }
        // Two cases of undoing: if olmAppend gave no record, the handle is released directly;
        // otherwise olmFill has stored it in hMedia early on, and olmRelease gives it back.
        TRY {
            olm = olmAppend(jukebox);
            olm->Public.Media.Id = 0xFFFF;
            olm->Public.Media.DataType = msMediaDataTypeBlank;
            olmFill(jukebox, olm, info, handle, rescan);
        } CATCH {
            if (olm) {
                olmRelease(olm);
                olmErase(jukebox, olm);
            } else {
                ms::objectRelease(h, handle);
            }
            THROW_LAST;
        } END
    }
}

BOOLEAN __msmsOLMFind(_msJBHandle jukebox, _msOLMHandle olm, uint32_t elementNumber, _msOLMHandle* out) {
    *out = nullptr;
    if (!jukebox->OnlineMediaList) return FALSE;
    for (auto& m : *jukebox->OnlineMediaList) {
        // A given record is matched by address; the element number counts only when `olm` is null.
        if (olm ? m.get() == olm : m->ElementNumber == elementNumber) {
            *out = m.get();
            return TRUE;
        }
    }
    return FALSE;
}

// OnlineMediaList must exist. Example with 2 drives and 4 slots: media at elements 1, 2 and 4 give
// indexes -1, 0 and 2, so slots 1 and 3 are free and get elements 3 and 5, with home slots 2 and
// 4, or 1 and 3 on a msJBTZ87X.
void __msmsOLMEmptySlotsAdd(_msJBHandle jukebox) {
    const uint32_t drives = driveCount(jukebox);
    const uint32_t slots = jukebox->Public.Slots;
    std::vector<bool> occupied(slots, false);
    for (auto& m : *jukebox->OnlineMediaList) {
        // Signed 64-bit, so that an element below the drive count turns negative and is skipped
        // instead of wrapping to a huge index.
        const int64_t index = int64_t(m->ElementNumber) - int64_t(drives);
        if (index >= 0 && index < int64_t(slots)) occupied[std::size_t(index)] = true;
    }
    for (uint32_t i = 0; i < slots; ++i) {
        if (occupied[i]) continue;
        _msOLMHandle olm = olmAppend(jukebox);
        olm->Public.HomeSlotNumber = jukebox->Public.Model == msJBTZ87X ? i : i + 1;
        olm->ElementNumber = drives + i;
        olm->Public.Media.Id = 0xFFFF;
        olm->Public.Media.DataType = msMediaDataTypeEmpty;
        olm->Public.Inventoried = TRUE;
        olm->VerifyCount = 1;
        _msmsOLMPublicCopy(olm);
    }
}

// The records stay listed without a handle. ElementNumber is kept, because a rescan finds its
// records by it.
void __msmsOLMHandlesRelease(_msJBHandle jukebox) {
    if (!jukebox->OnlineMediaList) return;
    const uint32_t h = connection();
    for (auto& m : *jukebox->OnlineMediaList) {
        ms::objectRelease(h, m->hMedia);
        m->UniqueId = 0;
        m->ElementType = 0;
    }
}

void __msmsOLMInventoriedClear(_msJBHandle jukebox) {
    if (!jukebox->OnlineMediaList) return;
    for (auto& m : *jukebox->OnlineMediaList) m->Public.Inventoried = FALSE;
}

void __msmsOLMRemove(_msJBHandle jukebox, _msOLMHandle olm) {
    // The release comes first, as the erase destroys the record; `olm` must not be used after this
    // call.
    olmRelease(olm);
    olmErase(jukebox, olm);
}

// OnlineMediaList must exist. The old handles are released before the scan, which reserves the
// media afresh.
void _msmsOLMRescan(_msJBHandle jukebox) {
    for (auto& m : *jukebox->OnlineMediaList) m->VerifyCount = 0;
    __msmsOLMHandlesRelease(jukebox);
    mediaScan(jukebox, TRUE);
    // Tapes taken out, and the old records of empty slots.
    std::vector<_msOLMHandle> gone;
    // Collected first and removed afterwards, since removing the current record inside the walk
    // would invalidate its iterator. Old empty-slot records go too, unless a tape has taken them
    // over, and the last step builds new ones.
    for (auto& m : *jukebox->OnlineMediaList)
        if (m->VerifyCount == 0) gone.push_back(m.get());
    for (_msOLMHandle m : gone) __msmsOLMRemove(jukebox, m);
    __msmsOLMEmptySlotsAdd(jukebox);
}

// Asks the device afresh and returns its answer unchanged, so the result can be 0; the BLOCKSIZE
// fallback of olmFill does not apply. UniqueId must be set, which it is not after
// __msmsOLMHandlesRelease.
uint32_t _msmsOLMSDIBlockSizeGet(_msOLMHandle olm) {
    NWSMSD_MEDIA_INFO info{};
    if (uint32_t rc = NWSMSDGetObjectInfo(connection(), olm->UniqueId, sizeof info, &info)) {
        ms::errorPrint(u"NWSMSDGetObjectInfo returned 0x%x in _msmsOLMSDIBlockSizeGet\n", rc);
        ms::failThrow(rc, msErrorBlockSize);
    }
    return info.unitSize;
}
