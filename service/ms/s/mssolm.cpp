// On-line tapes: the copy of a tape's record that every tape in a library
// carries, kept in step with "Media"; label texts; whether a tape may be
// taken out or overwritten; the search for a tape to write a new tape on;
// and the lookups over libraries and their tapes.
#include <cstring>
#include <ctime>

#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss_internal.h"
#include "service/pm/ms/pmms.h"

using namespace mss;

namespace {

// Keeps the on-line copy of each tape's record in step with the "Media" dataset and answers
// questions about the tapes in the libraries. A copy and a record are generally taken for the same
// tape only if their creation times agree, because a tape number alone can turn up on a foreign
// tape. The search for a tape to write on builds on this: it checks each tape against its record,
// prefers certain libraries, and reserves the tape it picks. Searches over all libraries hold the
// global mutex, which is taken again in nested calls and so must allow that.
constexpr uint32_t kLastNamedType = msMediaDataTypeUnusable;

// Sets the tape's own name and the label in its record copy together, so that the two agree.
void labelSet(_msOLMHandle o, std::u16string_view text) {
    ms::fieldCopy(o->MediaName, std::size(o->MediaName), text);
    ms::fieldCopy(o->Public.Media.LabelName, std::size(o->Public.Media.LabelName), text);
}

// Used when the record does not belong to this tape: the label then shows the name found on the
// medium, not the record's.
void labelFromMediaName(_msOLMHandle o) {
    ms::fieldCopy(o->Public.Media.LabelName, std::size(o->Public.Media.LabelName),
                  ms::fieldText(o->MediaName, std::size(o->MediaName)));
}

// Blank and expired tapes may always be overwritten; unknown and other vendors' tapes only where
// the matching setting allows it.
bool overwritableType(_msMigrationHandle g, uint32_t type) {
    return type == msMediaDataTypeBlank || type == msMediaDataTypeExpired ||
           (type == msMediaDataTypeUnknown && g->OverwriteUnknownTapes) ||
           (type == msMediaDataTypeOtherVendor && g->OverwriteVendorTapes);
}

bool tapeQueued(uint16_t tape) { return msqTapeQueueFind(tape, msqAnyMediaSet, msqAnyOperation) != nullptr; }

}  // namespace

// Guards the record against a copy that has lost its write data. A zero in the copy is accepted
// only where the record has zero too: a copy with 0 KB against a record with 5000 is refused, 0
// against 0 is accepted. Both the last write time and the size must pass.
bool mss::writeBackAllowed(const KRmsMediaStruct& record, const KRmsMediaStruct& copy) {
    if ((copy.LastWriteDateTime != 0 || record.LastWriteDateTime == 0) &&
        (copy.KBytesWritten != 0 || record.KBytesWritten == 0))
        return true;
    // The level only controls the message; the write is refused either way.
    if (piciVolumeLevelGet() >= 3)
        ms::errorPrintAlways(u"Attempt to set tape %lu's info was rejected. LWD 0x%x KBW 0x%x\n", copy.Id,
                             copy.LastWriteDateTime, copy.KBytesWritten);
    return false;
}

// ---- On-line copies ----------------------------------------------------------------------

void mssOLMMediaRead(uint16_t tape, _msOLMHandle o) {
    KRmsMediaStruct& copy = o->Public.Media;
    // Without a number there is no record to look up, so the copy is labelled from its type alone.
    // Anything that is not another vendor's tape becomes blank.
    if (tape == msTapeIdNone) {
        if (copy.DataType == msMediaDataTypeOtherVendor) {
            labelSet(o, u"OTHER VENDOR TAPE");
        } else {
            copy.DataType = msMediaDataTypeBlank;
            labelSet(o, u"AN EMPTY TAPE");
        }
        return;
    }
    // Carries the no-record case out of the catch block, so that the copy is adjusted after it has
    // ended. Other errors are passed on.
    bool missing = false;
    TRY {
        KRmsMediaStruct record;
        mssMediaGet(tape, &record);
        const bool take = (record.DataType == msMediaDataTypeBlank && copy.DataType == msMediaDataTypeBlank) ||
                          (record.DataType == msMediaDataTypeCleaning && copy.DataType == msMediaDataTypeCleaning) ||
                          copy.DataType == msMediaDataTypeAll || record.CreationDateTime == copy.CreationDateTime;
        if (take) {
            // The whole copy is replaced, so nothing held only in it survives. This needs equal
            // creation times, or both sides blank, both cleaning, or a copy of type
            // msMediaDataTypeAll.
            copy = record;
        } else {
            // The number is known but the creation time differs, so this is a different tape with
            // the same number. It must not take over the record's data and becomes unknown, unless
            // it is already marked as another vendor's.
            if (copy.DataType != msMediaDataTypeOtherVendor) copy.DataType = msMediaDataTypeUnknown;
            labelFromMediaName(o);
        }
        o->Public.RemoveStatus = mssMediaRemoveStatusGet(&copy);
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
        missing = true;
    } END
    if (missing) {
        // The number is kept although no record exists, so the tape can still be shown with it.
        copy.Id = tape;
        if (copy.DataType != msMediaDataTypeOtherVendor) copy.DataType = msMediaDataTypeUnknown;
        labelFromMediaName(o);
    }
}

// Reads by the number the copy already carries, so a copy without one takes the blank or other
// vendor path.
void mssOLMMediaRefresh(_msOLMHandle o) { mssOLMMediaRead(o->Public.Media.Id, o); }

// Writes the on-line copy back into its record, after working out the expiration and, if asked
// for, a new label. A tape without a record is passed over quietly. `force` skips the creation
// time test but not writeBackAllowed.
void mssOLMMediaWrite(_msOLMHandle o, BOOLEAN force) {
    KRmsMediaStruct& copy = o->Public.Media;
    if (copy.Id == msTapeIdNone) return;
    _msMigrationHandle g = msGlobalGet();
    pmmsMediaExpirationSet(&copy);
    // Means that the record was accepted as this tape's, not that it was written. A copy refused
    // by writeBackAllowed still reaches the expired list step at the end.
    bool applied = false;
    TRY {
        DatasetAction action(g);
        char16_t label[64] = {};
        if (copy.NewLabelNeeded) mssMediaLabelBuild(&copy, label, FALSE);
        Dataset d(kMedia);
        mediaChange(d.get(), copy.Id, [&](KRmsMediaStruct& record) {
            // Without `force`, a record with another creation time belongs to another tape and
            // must not be overwritten.
            if (!force && record.CreationDateTime != copy.CreationDateTime) return false;
            applied = true;
            // Label and flag are changed in the copy before it is assigned to the record, so both
            // sides get the new label and it is not built again next time.
            if (copy.NewLabelNeeded) {
                std::memcpy(copy.LabelName, label, sizeof label);
                copy.NewLabelNeeded = FALSE;
            }
            copy.Unavailable = FALSE;
            if (!writeBackAllowed(record, copy)) return false;
            record = copy;
            return true;
        });
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
    } END
    if (!applied) return;
    msMutexGuard lock(g);
    tapeListFound(g->ExpiredTapesList, copy.Id);
}

// Builds the label text from type, number, set and date. `out` must have room for 64 characters.
void mssMediaLabelBuild(const KRmsMediaStruct* m, char16_t* out, BOOLEAN newTape) {
    // The tape's own number stands for "no set". Unless a lookup below replaces it, the label is
    // built without a set number.
    uint16_t first = m->Id, count = 0;
    if (m->DataType == msMediaDataTypeOffsite) {
        mssRotBinSetInfoGet(newTape ? msTapeIdNone : m->Id, msRotBinTapeTypeOffsite, &count, &first);
    } else if (m->DataType == msMediaDataTypeHistory) {
        KRpmmsRotationInfoStruct legacy{};
        pmmsRotationInfoGet(pmmsRotationLegacy, &legacy);
        // History tapes are looked up as a set only with this rotation setting; otherwise they are
        // labelled as single tapes.
        if (legacy.ExpireType == 0) mssRotBinSetInfoGet(m->Id, msRotBinTapeTypeHistory, &count, &first);
    }
    // The type names are consecutive texts starting at msTextTypeNames, so a type is used as an
    // offset. A type above the last named one is printed as its number instead of reading past the
    // names.
    const std::u16string type = m->DataType <= kLastNamedType ? gseaErrorFormatStringGet(msTextTypeNames + m->DataType)
                                                              : kr::format(u"%u", m->DataType);
    // A tape never written to is dated by its creation.
    const time_t when = m->LastWriteDateTime ? time_t(int32_t(m->LastWriteDateTime)) : time_t(int32_t(m->CreationDateTime));
    std::tm local{};
    localtime_r(&when, &local);
    const uint32_t month = uint32_t(local.tm_mon + 1), day = uint32_t(local.tm_mday);
    // `tm_year` counts from 1900, so this gives the year within the century: 99 stays 99 for 1999,
    // and 124 becomes 24 for 2024.
    const uint32_t year = uint32_t(local.tm_year < 100 ? local.tm_year : local.tm_year - 100);
    std::u16string text;
    switch (m->DataType) {
    case msMediaDataTypeBlank:
    case msMediaDataTypeOtherVendor:
    case msMediaDataTypeEmpty:
    case msMediaDataTypeUnusable:
    case msMediaDataTypeUnknown: text = kr::format(gseaErrorFormatStringGet(msTextLabelType), type); break;
    default:
        // The set form comes first, so it needs a set whose first tape is another one. The first
        // tape of a set therefore gets the plain dated label. Cleaning and expired tapes carry no
        // date.
        if (first != m->Id && first != msTapeIdNone)
            text = kr::format(gseaErrorFormatStringGet(msTextLabelSetDated), type, m->Id, first, month, day, year);
        else if (m->DataType == msMediaDataTypeCleaning || m->DataType == msMediaDataTypeExpired)
            text = kr::format(gseaErrorFormatStringGet(msTextLabelId), type, m->Id);
        else
            text = kr::format(gseaErrorFormatStringGet(msTextLabelDated), type, m->Id, month, day, year);
    }
    ms::fieldCopy(out, 64, text);
}

// Types not named in the switch, such as blank and expired, count as removable. The result depends
// on the current settings and queues, so it has to be worked out again when those change.
uint32_t mssMediaRemoveStatusGet(const KRmsMediaStruct* m) {
    _msMigrationHandle g = msGlobalGet();
    uint32_t status = msOLMRemoveStatusRemovable;
    switch (m->DataType) {
    case msMediaDataTypeActive: status = msOLMRemoveStatusNonRemovable; break;
    case msMediaDataTypeHistory:
    case msMediaDataTypeUnusable: status = msOLMRemoveStatusRemove; break;
    case msMediaDataTypeOffsite:
        // The current offsite tape is still being filled, so removal is not asked for yet; the
        // other offsite tapes are due to go.
        status = g->MediaSetList && g->MediaSetList->Set.CurOffsite == m->Id ? msOLMRemoveStatusRemovable
                                                                              : msOLMRemoveStatusRemove;
        break;
    case msMediaDataTypeOtherVendor:
        status = g->OverwriteVendorTapes ? msOLMRemoveStatusRemovable : msOLMRemoveStatusRemove;
        break;
    case msMediaDataTypeUnknown:
        status = g->OverwriteUnknownTapes ? msOLMRemoveStatusRemovable : msOLMRemoveStatusRemove;
        break;
    case msMediaDataTypeEmpty: status = msOLMRemoveStatusEmpty; break;
    default: break;
    }
    // Work is still waiting for this tape, so asking for its removal is put off until its queue is
    // gone.
    if (status == msOLMRemoveStatusRemove && tapeQueued(m->Id)) status = msOLMRemoveStatusRemovable;
    return status;
}

// ---- Tapes for new tapes ------------------------------------------------------------------

BOOLEAN _mssDSSITapeCheckOverwrite(_msOLMHandle o) {
    KRmsMediaStruct& copy = o->Public.Media;
    if (copy.Id == msTapeIdNone) return TRUE;
    _msMigrationHandle g = msGlobalGet();
    bool overwritable = false, known = false;
    TRY {
        KRmsMediaStruct record;
        mssMediaGet(copy.Id, &record);
        if (record.CreationDateTime == copy.CreationDateTime) {
            // The record knows of changes such as expiry that the copy may have missed, so its
            // type replaces the copy's.
            copy.DataType = record.DataType;
            overwritable = overwritableType(g, record.DataType);
            known = true;
        } else {
            // The number belongs to a different tape, so this one is treated as unknown whatever
            // type its copy shows.
            overwritable = g->OverwriteUnknownTapes;
        }
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord) {
            errorShow(u"_mssDSSITapeCheckOverwrite", CATCH_CODE);
            THROW_LAST;
        }
        overwritable = (copy.DataType == msMediaDataTypeUnknown && g->OverwriteUnknownTapes) ||
                       (copy.DataType == msMediaDataTypeOtherVendor && g->OverwriteVendorTapes);
    } END
    if (overwritable && known && tapeQueued(copy.Id)) overwritable = false;
    return overwritable ? TRUE : FALSE;
}

// `best` is a tape that may be overwritten now; `fallback` is the first one not yet inventoried,
// whose content is still open. When `best` is found, `fallback` is set to the same tape, which
// mssFreeMediaFind relies on. A paused library yields neither.
void mssJukeBoxFreeMediaFind(_msJBHandle j, _msOLMHandle* best, _msOLMHandle* fallback) {
    *best = *fallback = nullptr;
    if (j->Public.Paused) return;
    for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
        // Empty entries, tapes already promised to another new tape and tapes barred from writing
        // are not offered.
        if (o->Public.Media.DataType == msMediaDataTypeEmpty || o->ReservedForCreate || o->DoNotUseForWrite) continue;
        if (_mssDSSITapeCheckOverwrite(o)) {
            *best = *fallback = o;
            return;
        }
        if (!*fallback && !o->Public.Inventoried) *fallback = o;
    }
}

// Takes the first library with a usable tape and no drive due for cleaning. Failing that, it takes
// the first tape kept along the way, and only then one from the library to avoid. Both outputs
// stay null when nothing is found.
void mssFreeMediaFind(const char16_t* name, _msJBHandle avoid, _msJBHandle* jukebox, _msOLMHandle* olm) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    *jukebox = nullptr;
    *olm = nullptr;
    _msJBHandle keptJB = nullptr;
    _msOLMHandle kept = nullptr;
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
        if (j == avoid) continue;
        // A null or empty name accepts every library.
        if (name && *name &&
            ms::fieldText(j->Public.Name, std::size(j->Public.Name)) != std::u16string_view(name))
            continue;
        _msOLMHandle best = nullptr, fallback = nullptr;
        mssJukeBoxFreeMediaFind(j, &best, &fallback);
        bool cleaningDue = false;
        for (_msDevHandle d = msmsDeviceScan(j, nullptr); d; d = msmsDeviceScan(j, d))
            cleaningDue |= d->Public.HeadUsageCount == 0xFFFFFFFF;
        // With cleaning due, the usable tape is not returned at once. It is kept below through
        // `fallback`, and a later library can still win.
        if (best && !cleaningDue) {
            *jukebox = j;
            *olm = best;
            return;
        }
        if (!kept && fallback) {
            kept = fallback;
            keptJB = j;
        }
    }
    if (kept) {
        *jukebox = keptJB;
        *olm = kept;
        return;
    }
    // The avoided library is better than no tape at all. Here neither its name nor its drives are
    // looked at.
    if (!avoid) return;
    _msOLMHandle best = nullptr, fallback = nullptr;
    mssJukeBoxFreeMediaFind(avoid, &best, &fallback);
    if (best || fallback) {
        *jukebox = avoid;
        *olm = best ? best : fallback;
    }
}

BOOLEAN mssQMFreeMediaAssign(mssUndefinedTapeInfo* q, _msJBHandle* jukebox) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    *jukebox = nullptr;
    if (!g->MediaSetList) return FALSE;
    const msMediaSetHandle set = &g->MediaSetList->Set;
    const char16_t* name = nullptr;
    _msJBHandle avoid = nullptr;
    // A configured library name decides alone. Without one, an offsite tape tries to stay out of
    // the library holding the current active tape, and a new active tape out of the one holding
    // the last active tape.
    if (mssOperationOffsite(q->Operation)) {
        if (g->OffsiteJuke[0])
            name = g->OffsiteJuke;
        else
            avoid = mssOLMJukeBoxFind(g, set->CurActive);
    } else {
        if (g->ActiveJuke[0])
            name = g->ActiveJuke;
        else
            avoid = mssOLMJukeBoxFind(g, set->LastActive);
    }
    _msOLMHandle olm = nullptr;
    mssFreeMediaFind(name, avoid, jukebox, &olm);
    // The search is repeated only if this check reports a change worth it; the same name and
    // avoided library apply.
    if (!olm && pmmsExpireWhenNeededTapeCheck()) mssFreeMediaFind(name, avoid, jukebox, &olm);
    if (!olm) {
        *jukebox = nullptr;
        return FALSE;
    }
    // Set under the same lock as the search, so a second request can't be given this tape: the
    // search skips reserved ones.
    olm->ReservedForCreate = TRUE;
    q->Unassigned = FALSE;
    q->FreeOLM = olm;
    *jukebox = olm->ParentJB;
    return TRUE;
}

// ---- Lookups ------------------------------------------------------------------------------------

_msJBHandle mssJukeBoxScan(_msJBHandle last) { return msmsJukeBoxScan(msGlobalGet(), last); }

// Steps through a library's tapes by handing out each tape's public copy. The caller passes the
// last pointer back to get the next one, and null to start.
KRmsOLMStruct* mssOLMScan(_msJBHandle j, KRmsOLMStruct* last) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    _msOLMHandle prev = nullptr;
    if (last) {
        // `last` points to a public copy, so the tape owning it has to be found first. If none
        // does, for instance because the tape has left the library, the scan ends instead of
        // starting over.
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o))
            if (o->PublicCopy.get() == last) prev = o;
        if (!prev) return nullptr;
    }
    _msOLMHandle o = msmsOLMScan(j, prev);
    if (!o) return nullptr;
    // Worked out on every step, before the public copy is made, so the caller sees the status
    // under the present settings and queues.
    if (!msDRModeGet()) o->Public.RemoveStatus = mssMediaRemoveStatusGet(&o->Public.Media);
    _msmsOLMPublicCopy(o);
    return o->PublicCopy.get();
}

// A tape in no library gives msOLMStateUnmountable with a null library, and `out` is left
// untouched, so callers must check the result before using it.
uint32_t mssOLMFind(uint16_t tape, KRmsOLMStruct* out, _msJBHandle* jukebox) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    _msJBHandle j = mssOLMJukeBoxFind(g, tape);
    if (jukebox) *jukebox = j;
    if (!j) return msOLMStateUnmountable;
    // Can't be null: the library was chosen by this same search, and the lock is still held.
    _msOLMHandle o = mssJukeBoxOLMFind(j, tape);
    if (out) *out = o->Public;
    return o->Public.State;
}

_msJBHandle mssOLMJukeBoxFind(_msMigrationHandle g, uint16_t tape) {
    msMutexGuard lock(g);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        if (mssJukeBoxOLMFind(j, tape)) return j;
    return nullptr;
}

_msOLMHandle mssJukeBoxOLMFind(_msJBHandle j, uint16_t tape) {
    for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
        const KRmsMediaStruct& m = o->Public.Media;
        // Unknown and empty entries are skipped even if the number fits, since their number does
        // not show that they are the tape asked for.
        if (m.Id == tape && m.DataType != msMediaDataTypeUnknown && m.DataType != msMediaDataTypeEmpty) return o;
    }
    return nullptr;
}

// Returns the first free drive without reserving it, so the answer holds only as long as the
// caller keeps others from taking it.
_msDevHandle mssJukeBoxFreeDeviceGet(_msJBHandle j) {
    msMutexGuard lock(msGlobalGet());
    for (_msDevHandle d = msmsDeviceScan(j, nullptr); d; d = msmsDeviceScan(j, d))
        if (d->Status == _msDevStatusFree) return d;
    return nullptr;
}

namespace {
// Takes no lock itself; the caller must hold the global mutex for the whole walk.
template <class F>
void everyMedium(_msMigrationHandle g, F f) {
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) f(j, o);
}
}  // namespace

BOOLEAN mssInventoryNeeded() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    bool needed = false;
    everyMedium(g, [&](_msJBHandle, _msOLMHandle o) { needed |= !o->Public.Inventoried; });
    return needed ? TRUE : FALSE;
}

void mssInventoryAllRequest() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
        bool needed = false;
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) needed |= !o->Public.Inventoried;
        // One request covers a whole library, however many of its tapes are not inventoried, and
        // libraries fully inventoried are left alone.
        if (needed)
            msqJukeBoxActionAdd(msqJukeBoxQueueCreate(j->Public.Name, j), msqJukeBoxActionIntInventory, 0xFFFF,
                                nullptr, 0, nullptr);
    }
}

void mssJukeBoxFreeTapesCount(_msJBHandle j, uint32_t* free, uint32_t* history) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    *free = *history = 0;
    for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
        if (!o->Public.Inventoried) continue;
        const uint32_t type = o->Public.Media.DataType;
        // Judged by the type in the copy and the overwrite settings only. Reservations and queued
        // work are not considered, so the number is an estimate of what a search would find.
        if (overwritableType(g, type)) ++*free;
        if (type == msMediaDataTypeHistory) ++*history;
    }
}

void mssFreeTapesCount(uint32_t mediaType, uint32_t* free, uint32_t* history) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    *free = *history = 0;
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
        if (mediaType != msMediaTypeAll && j->Public.MediaType != mediaType) continue;
        // The count per library clears its outputs first, so it needs its own variables; passing
        // the totals would keep only the last library's numbers.
        uint32_t f = 0, h = 0;
        mssJukeBoxFreeTapesCount(j, &f, &h);
        *free += f;
        *history += h;
    }
}

uint16_t mssOnlineTapesCount(uint32_t type) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    uint16_t count = 0;
    everyMedium(g, [&](_msJBHandle, _msOLMHandle o) {
        // Tapes not yet inventoried are counted here too, by the type in their copy, unlike in the
        // free tape counts.
        if (type == msMediaDataTypeAll || o->Public.Media.DataType == type) ++count;
    });
    return count;
}

_msDevHandle mssDeviceScan(_msJBHandle j, _msDevHandle last) { return msmsDeviceScan(j, last); }
