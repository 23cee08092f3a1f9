// Putting a wanted tape into a drive: the slot the records name, the search
// of the library when another tape is found there, and the cleaning of a
// drive that has read enough since its last cleaning.
#include <ctime>

#include "base/pi/pie.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/jb/msjb_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti.h"

namespace {

// Brings the tape with a wanted id into a drive, and takes it out again. The load picks the medium
// whose record carries the id, has the drive cleaned if that is due, then reserves the medium,
// loads it and compares what was read with the record. On a mismatch it gives that slot back and
// searches the others, loading each candidate in turn. A medium stays reserved while it is being
// moved, and error paths release it before the error goes on.
constexpr uint32_t kLoadTries = 10;
// As HeadCleanConstant it switches cleaning off for the whole library.
constexpr uint32_t kNeverCleaned = 0xFFFFFFFF;
// A head usage count that asks for a cleaning whatever the drive's rate.
constexpr uint32_t kCleanAtOnce = 0xFFFFFFFF;
// Like kCleanAtOnce, this count gets past the zero-rate test; the limit is then 0, so a cleaning
// is due.
constexpr uint32_t kCleaningTapeLabelled = 0xFFFFFFFE;
constexpr uint32_t kStatusTapeMoved = 0x90092707;
constexpr uint32_t kStatusCleaningTapeWorn = 0x90092759;
constexpr uint32_t kStatusNoCleaningTape = 0x9009277D;

// The reservation waits end only with the media services' stop.
bool never() { return false; }

// Does not return: _msjbMediaLoad uses its medium pointer right after this check.
void notFound(uint16_t tape) {
    ms::errorPrint(u" The TapeId %x was not found in the juke box in _msjbMediaLoad\n", tape);
    THROW(msErrorNoOLM);
}

// A failed unload is dropped so that the search can go on to the next slot.
void unloadQuietly(_msDevHandle d) {
    TRY {
        _msmsDeviceUnloadMedia(d);
    } CATCH {
    } END
}

// One load of a cleaning tape; TRUE when the drive ejected it having
// cleaned itself.
bool cleaningLoad(_msDevHandle d, _msOLMHandle c) {
    // msErrorSlotEmpty is the sign of success here, and any other error goes to the caller. If the
    // sequence runs to its end, the tape has been unloaded without cleaning and the result stays
    // false.
    bool cleaned = false;
    TRY {
        _msmsDeviceLoadMedia(d, c);
        _msmsDeviceIdentifyMedia(d);
        mssOLMMediaRefresh(c);
        c->Public.Media.LoadCount += 1;
        mssOLMMediaWrite(c, FALSE);
        _msmsDeviceUnloadMedia(d);
    } CATCH {
        if (CATCH_CODE != msErrorSlotEmpty) THROW_LAST;
        cleaned = true;
    } END
    return cleaned;
}

}  // namespace

// Finding no usable cleaning tape is not an error: an alert is raised and the caller's load goes
// on with the drive as it is.
void _msjbCleaningTapeLoad(_msJBHandle j, _msDevHandle d) {
    if (j->HeadCleanConstant == kNeverCleaned) return;
    const uint32_t rate = d->Public.AveXferRate;
    const uint32_t usage = d->Public.HeadUsageCount;
    // Without a measured rate the limit below would be 0 and any use at all would ask for a
    // cleaning.
    if (rate == 0 && usage != kCleanAtOnce && usage != kCleaningTapeLabelled) return;
    // A slow drive gets half the allowance. With a constant of 10 and a minimum rate of 400, rate
    // 500 gives 5000 but rate 300 gives 1500; a count of 1500 is still within that limit, 1501 is
    // not.
    const uint32_t limit = rate < j->CleanMinXferRate ? j->HeadCleanConstant * rate / 2 : j->HeadCleanConstant * rate;
    if (limit >= usage) return;

    // Set before the search and cleared only by a successful cleaning, so it stays TRUE when no
    // tape does the job.
    d->Public.NeedsCleaning = TRUE;
    bool cleaned = false;
    for (_msOLMHandle c = msmsOLMScan(j, nullptr); c && !cleaned; c = msmsOLMScan(j, c)) {
        if (c->Public.Media.DataType != msMediaDataTypeCleaning ||
            uint16_t(c->Public.Media.LoadCount) >= uint16_t(j->CleanLoadCount))
            continue;
        if (!msjb::olmReserve(c, _msResTypeQueueService, u"_msjbCleaningTapeLoad: Waiting for OLM in slot %u - %lu seconds\n",
                              never))
            THROW(msErrorNotInitialized);
        // Set just before the release, so that an error from there on does not release the medium
        // a second time.
        bool released = false;
        TRY {
            if (cleaningLoad(d, c)) {
                cleaned = true;
                ms::errorPrint(u"Device has been cleaned in _msjbCleaningTapeLoad\n");
                KRmsMediaStruct& media = c->Public.Media;
                media.LoadCount += 1;
                c->Public.Inventoried = TRUE;
                media.LastUsedDateTime = uint32_t(time(nullptr));
                mssOLMMediaWrite(c, FALSE);
                // With count and rate both 0, the next call returns at the rate test until a rate
                // is known again. Clearing CleanAlertInstance lets a later lack of cleaning tapes
                // be reported.
                d->Public.NeedsCleaning = FALSE;
                d->Public.HeadUsageCount = 0;
                d->Public.AveXferRate = 0;
                d->Public.AveTime = 0;
                d->CleanAlertInstance = 0;
                // With a limit of 20, the load that brings the count from 19 to 20 marks the tape
                // for removal, and the scan above passes it over from then on.
                if (uint16_t(media.LoadCount) >= uint16_t(j->CleanLoadCount)) {
                    msjb::attachJukeBox(j);
                    ecsmStatusSet(nullptr, kStatusCleaningTapeWorn, TRUE);
                    j->Public.UserActionNeeded = TRUE;
                    c->Public.RemoveStatus = msOLMRemoveStatusRemove;
                }
            }
            _msmsOLMPublicCopy(c);
            released = true;
            _msObjectRelease(c->ResHandle);
        } CATCH {
            if (!released) _msObjectRelease(c->ResHandle);
            THROW_LAST;
        } END
    }
    // One alert per drive until a cleaning succeeds, however many loads find no cleaning tape.
    if (!cleaned && !d->CleanAlertInstance) {
        j->Public.UserActionNeeded = TRUE;
        msjb::attachJukeBox(j);
        ecsmStatusSet(nullptr, kStatusNoCleaningTape, TRUE);
        d->CleanAlertInstance = 1;
        tiLibraryStatusNotify(&j->Public, kStatusNoCleaningTape);
    }
}

// Reserves each candidate itself, so the caller must not still hold a slot of this library.
BOOLEAN __msjbTapeFind(_msJBHandle j, _msDevHandle d, uint16_t tape) {
    for (_msOLMHandle m = msmsOLMScan(j, nullptr); m; m = msmsOLMScan(j, m)) {
        const KRmsMediaStruct& media = m->Public.Media;
        if (media.DataType == msMediaDataTypeEmpty) continue;
        // An inventoried record is believed, any other is not: in a search for tape 5, a slot
        // recorded as 7 is skipped only if it was inventoried.
        if (m->Public.Inventoried && media.Id != tape) continue;
        if (!msjb::olmReserve(m, _msResTypeBasic, u"__msjbTapeFind: Waiting for OLM in slot %u - %lu seconds\n", never))
            THROW(msErrorNotInitialized);
        bool identified = true;
        TRY {
            __msjbTapeIdentify(d, m, FALSE);
        } CATCH {
            if (CATCH_CODE != msErrorSlotEmpty) {
                _msObjectRelease(m->ResHandle);
                THROW_LAST;
            }
            m->Public.Inventoried = TRUE;
            identified = false;
        } END
        if (identified && media.Id == tape && media.DataType != msMediaDataTypeUnknown) {
            _msObjectRelease(m->ResHandle);
            return TRUE;  // the tape stays in the drive
        }
        // The wrong tape must leave the drive before the next candidate is loaded; after a
        // slot-empty error there is none to unload.
        if (identified) unloadQuietly(d);
        _msObjectRelease(m->ResHandle);
    }
    return FALSE;
}

void _msjbMediaLoad(_msJBHandle j, _msDevHandle d, uint16_t tape) {
    _msOLMHandle m = nullptr;
    // The scan stops at the first match, so of two records with the same id the earlier one is
    // used.
    for (_msOLMHandle o = msmsOLMScan(j, nullptr); o && !m; o = msmsOLMScan(j, o)) {
        const uint32_t type = o->Public.Media.DataType;
        if (o->Public.Media.Id == tape && type != msMediaDataTypeUnknown && type != msMediaDataTypeEmpty) m = o;
    }
    if (!m) notFound(tape);
    // Type and inventory state are kept from before the load, because the refresh below works on
    // the same record.
    const uint32_t type = m->Public.Media.DataType;
    const bool wasInventoried = m->Public.Inventoried;
    // Done before the wanted tape is reserved, so the cleaning tape's reservation is never waited
    // for while holding another.
    _msjbCleaningTapeLoad(j, d);

    if (!msjb::olmReserve(m, _msResTypeQueueService, u"_msjbMediaLoad: Waiting for OLM in slot %u - %lu seconds\n",
                          never))
        THROW(msErrorNotInitialized);
    // Tells the error path whether the reservation is still ours; it is cleared before each
    // release.
    bool held = true;
    TRY {
        const KRmsMediaStruct& media = m->Public.Media;
        for (uint32_t tries = 0; tries < kLoadTries; ++tries) {
            _msmsDeviceLoadMedia(d, m);
            _msmsDeviceIdentifyMedia(d);
            mssOLMMediaRefresh(m);
            // Only an inventoried record that disagrees with the reading causes another load, up
            // to ten in all. If only the type still differs after that, the tape is accepted,
            // since the test below looks at id and unknown type.
            if (!wasInventoried || (media.Id == tape && media.DataType == type)) break;
        }
        m->Public.Media.LoadCount += 1;
        if (media.Id != tape || media.DataType == msMediaDataTypeUnknown) {
            // Uses the type recorded before the load; other tapes go to the search without this
            // status.
            if (type == msMediaDataTypeActive) {
                gseaAttachNumber(KRgseaSlotNumber, m->Public.HomeSlotNumber);
                gseaAttachNumber(KRgseaTapeId, tape);
                msjb::attachJukeBox(j);
                ecsmStatusSet(nullptr, kStatusTapeMoved, TRUE);
            }
            m->Public.Media.NewLabelNeeded = TRUE;
            mssOLMMediaWrite(m, FALSE);
            _msmsOLMPublicCopy(m);
            _msmsDeviceUnloadMedia(d);
            // The slot is released before the search, which may reserve this same slot and would
            // otherwise wait on our own hold.
            held = false;
            _msObjectRelease(m->ResHandle);
            if (!__msjbTapeFind(j, d, tape)) notFound(tape);
        }
        if (held) {
            _msmsOLMPublicCopy(m);
            held = false;
            _msObjectRelease(m->ResHandle);
        }
        mstmFreeTapesCheck();
    } CATCH {
        if (held) _msObjectRelease(m->ResHandle);
        THROW_LAST;
    } END
}

void _msjbMediaUnload(_msDevHandle d) {
    // A drive without a medium is left alone. The time of use is written before the unload, while
    // the tape is still in the drive.
    _msOLMHandle m = d->MediaInfo;
    if (!m) return;
    m->Public.Media.LastUsedDateTime = uint32_t(time(nullptr));
    mssOLMMediaWrite(m, FALSE);
    _msmsDeviceUnloadMedia(d);
}
