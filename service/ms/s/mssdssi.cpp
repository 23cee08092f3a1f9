// The media database's start and stop: the five datasets created at the
// first start, the media set loaded into its working copy (or created),
// the reusable-tape table, the libraries' slot maps and the drives'
// records read at the start and written back every DataWriteRate seconds
// and at the stop, the settings, and mss\SetScan.
#include <atomic>
#include <cstring>
#include <vector>

#include "base/gs/gswm.h"
#include "base/pi/pie.h"
#include "service/gs/gsh.h"
#include "service/im/imglobal.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss_internal.h"
#include "service/pm/ms/pmms.h"
#include "service/ws/wsreg.h"

using namespace mss;

namespace {

constexpr uint32_t kCriticalTimeDefault = 360;
constexpr uint32_t kDataWriteRateDefault = 300;
// The one failure of the first open in mssDSSIInitialize that is answered by creating the
// datasets; any other code is rethrown.
constexpr uint32_t kDatasetMissing = 0x90000803;
// A library whose HeadCleanConstant holds this value gets no cleaning tape made for its last slot.
constexpr uint32_t kNotCleaned = 0xFFFFFFFF;
constexpr uint32_t kCleaningTapeLabelled = 0xFFFFFFFE;

struct DatasetRow {
    const char16_t* name;
    uint32_t cluster;
    bool keyed;  // one key: the 32-bit number of the tape, library or drive
};
// Media, JukeBox and Device records are looked up by number through keyFind, so those rows need
// the key. MediaSet is read by locating its first record and needs none.
const DatasetRow kDatasets[] = {
    {kMedia, 262, true}, {kMediaSet, 128, false}, {kJukeBox, 330, true}, {kDevice, 230, true}, {kRotBin, 100, false},
};

// The periodic writer's pending work, cancelled at the stop.
std::atomic<__gswmHandle> writer{nullptr};

KRmsMediaSetStruct newMediaSet() {
    KRmsMediaSetStruct set{};
    // With no current tape and each counter at the first id of its range, the reusable-tape table
    // built from a new set comes out empty: its loops run from the first id up to, but not
    // including, the counter.
    set.CurActive = set.CurOffsite = set.LastActive = msTapeIdNone;
    set.NextActive = mssMediaSetFirstActive;
    set.NextOffsite = mssMediaSetFirstOffsite;
    set.NextOther = mssMediaSetFirstOther;
    set.FixupLevel = 3;
    return set;
}

template <class F>
void everyDrive(_msMigrationHandle g, F f) {
    // A scan given nullptr returns the first handle, and given a handle returns the one after it.
    // The callers hold the global lock for the whole walk.
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        for (_msDevHandle d = msmsDeviceScan(j, nullptr); d; d = msmsDeviceScan(j, d)) f(d);
}

// A medium's slot index: its element number past the library's drives
// (negative for a tape in a drive).
int64_t slotIndex(_msJBHandle j, _msOLMHandle o) {
    // With 2 drives, element 2 is slot 0 and element 1 is -1. A missing device list counts as no
    // drives, and the signed 64-bit arithmetic keeps the negative result from wrapping.
    const int64_t drives = j->DeviceList ? int64_t(j->DeviceList->size()) : 0;
    return int64_t(o->ElementNumber) - drives;
}
// Guards every access to IdList, which has room for msJukeBoxSlotsStored slots; a tape in a drive
// (negative index) or in a slot past that room is left out of the map.
bool stored(int64_t i) { return i >= 0 && i < int64_t(msJukeBoxSlotsStored); }

// A text value of at most 63 characters under the service's root key, or
// empty.
void regText(const char16_t* name, char16_t (&out)[64]) {
    char16_t buffer[64] = {};
    // The size is in bytes, 128 here, so it is halved below to get a count of characters, capped
    // at the buffer's 64.
    uint32_t size = sizeof buffer;
    const char16_t empty = 0;
    wsRegValueGetDefault(imRegRootKeyNameGet(), name, buffer, &size, &empty, sizeof empty);
    ms::fieldCopy(out, 64, ms::fieldText(buffer, std::min<uint32_t>(size / 2, 64)));
}

// A library seen first: its last slot's tape becomes the cleaning tape, and
// its drives are to be cleaned.
void cleaningTapeMake(_msJBHandle j, _msOLMHandle o) {
    mssCleaningTapeMake(j, o);
    for (_msDevHandle d = msmsDeviceScan(j, nullptr); d; d = msmsDeviceScan(j, d))
        d->Public.HeadUsageCount = kCleaningTapeLabelled;
}

}  // namespace

void __mssDSSIDatasetsCreate() {
    for (const DatasetRow& d : kDatasets) {
        if (d.keyed)
            dsdmDatasetCreate(d.name, kProtected, kSizeHint, d.cluster, {dsdmKeySpec{dsdmKeyUINT32, 10}});
        else
            dsdmDatasetCreate(d.name, kProtected, kSizeHint, d.cluster, {});
    }
}

// mssDSSIInitialize calls this with the lock already held, so the mutex has to let the same thread
// enter again.
void mssSettingsRead() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    g->Compare = 0;
    uint32_t options = 0;
    pmmsOverwriteOptionsGet(&options);
    // Bit 0 stands for unknown tapes and bit 1 for vendor tapes: options of 3 sets both flags, 2
    // only the second.
    g->OverwriteUnknownTapes = (options & 1) ? TRUE : FALSE;
    g->OverwriteVendorTapes = (options & 2) ? TRUE : FALSE;
    // Both names are emptied first, so that a library named by an earlier read does not stay in
    // force once UseSpecificAutoloaders is no longer 1.
    g->OffsiteJuke[0] = g->ActiveJuke[0] = 0;
    if (ms::regU32(u"UseSpecificAutoloaders", 0) == 1) {
        regText(u"OffsiteJuke", g->OffsiteJuke);
        regText(u"ActiveJuke", g->ActiveJuke);
    }
    g->CriticalTime = ms::regU32(u"CriticalTime", kCriticalTimeDefault);
}

// There is one media set, so the scan yields it once: nullptr gives the set, and the set gives
// nullptr. The handle points at the shared working copy itself, so a change made through it is
// kept on disk only after mssMediaSetWrite. Throws while no set is loaded, that is before the
// start and after the stop.
msMediaSetHandle mssMediaSetScan(msMediaSetHandle last) {
    _msMigrationHandle g = msGlobalGet();
    if (!g->MediaSetList) THROW(msErrorNotInitialized);
    msMediaSetHandle set = &g->MediaSetList->Set;
    return last == set ? nullptr : set;
}

void mssMediaSetWrite() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    const msMediaSetHandle set = mssMediaSetScan(nullptr);
    DatasetAction action(g);
    Dataset d(kMediaSet);
    // A record lost while the service ran is recreated from the working
    // copy as it stands: its counters keep handing out new ids.
    recordStore(d.get(), dsdmRecordLocateFirst(d.get()) == TRUE, dmPackageMediaSet, *set, nullptr);
}

// Rebuilds what each slot holds from two sources: the library's stored map gives the tape id per
// slot, and the tape's own Media record gives the rest. A library without a readable map is
// treated as seen for the first time.
void __mssDSSIJukeBoxesRead(_msMigrationHandle g) {
    DatasetAction action(g);
    msMutexGuard lock(g);
    Dataset d(kJukeBox);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
        msJukeBoxDataSet map{};
        bool known = false;
        if (keyFind(d.get(), j->UniqueId)) {
            const uint8_t* p = firstPackage<msJukeBoxDataSet>(d.get(), dmPackageJukeBox);
            known = p && mssRecordGet(p, mssRecordSize<msJukeBoxDataSet>, map);
            dsdmRecordRelease(d.get());
        }
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
            KRmsMediaStruct& m = o->Public.Media;
            if (m.DataType == msMediaDataTypeEmpty) continue;
            // Each occupied slot starts as a blank, untitled tape without an id. It stays so when
            // the map has no tape for it or the tape's record is gone.
            m.DataType = msMediaDataTypeBlank;
            m.Id = msTapeIdNone;
            ms::fieldCopy(o->MediaName, std::size(o->MediaName), u"Untitled");
            ms::fieldCopy(m.LabelName, std::size(m.LabelName), u"Untitled");
            const int64_t i = slotIndex(j, o);
            if (known) {
                // The slot must fit the stored array, lie below the slot count saved with the map,
                // and hold an id. If the map was saved with 10 slots and the library now has 20,
                // slot 12 stays blank.
                if (stored(i) && i < int64_t(map.Slots) && map.IdList[i] != msTapeIdNone) {
                    // Only a missing record is tolerated, and it leaves the blank tape set above,
                    // because mssMediaGet fills its output only after finding the record. Any
                    // other error ends the read.
                    TRY {
                        mssMediaGet(map.IdList[i], &m);
                    } CATCH {
                        if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
                        ms::errorPrintAlways(u"__mssDSSIJukeBoxesRead: Tape not found tape is %lu\n", map.IdList[i]);
                    } END
                }
            } else if (i + 1 == int64_t(j->Public.Slots) && j->Public.Slots > 1 && j->HeadCleanConstant != kNotCleaned) {
                // Reached for the last slot of a library without a map: with 10 slots that is
                // index 9. A library with a single slot is passed over.
                cleaningTapeMake(j, o);
            }
            // Worked out last, since it depends on the medium settled on by the steps above.
            o->Public.RemoveStatus = mssMediaRemoveStatusGet(&m);
        }
    }
}

// Does two jobs in one pass: it writes the on-line copies back to their Media records where that
// is allowed, and builds each library's slot map afresh from what its slots hold now.
void __mssDSSIJukeBoxesWrite(_msMigrationHandle g) {
    DatasetAction action(g);
    msMutexGuard lock(g);
    TRY {
        Dataset jb(kJukeBox);
        Dataset media(kMedia);
        for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
            msJukeBoxDataSet map{};
            map.JukeBoxId = j->UniqueId;
            map.Slots = j->Public.Slots;
            for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
                const KRmsMediaStruct& copy = o->Public.Media;
                const int64_t i = slotIndex(j, o);
                // An empty slot and a tape without an id are stored alike, as msTapeIdNone.
                uint16_t id = copy.DataType == msMediaDataTypeEmpty ? msTapeIdNone : copy.Id;
                if (id != msTapeIdNone) {
                    if (keyFind(media.get(), id)) {
                        dsdmTransactionBegin(TRUE, media.get());
                        uint8_t* p = firstPackage<KRmsMediaStruct>(media.get(), dmPackageMedia);
                        // The id alone does not prove that the record belongs to this tape. If the
                        // creation times differ, the record is another tape's: it is left
                        // untouched and the slot is stored without a tape.
                        const KRmsMediaStruct record = p ? packageRead<KRmsMediaStruct>(p) : KRmsMediaStruct{};
                        if (!p || record.CreationDateTime != copy.CreationDateTime)
                            id = msTapeIdNone;
                        else if (writeBackAllowed(record, copy))
                            mssRecordPut(copy, p);
                        dsdmRecordRelease(media.get());
                    } else {
                        // An id without a record is not put into the map, so the next start finds
                        // no tape to look up for this slot.
                        id = msTapeIdNone;
                    }
                }
                // A tape in a drive has a negative index: its record was written back above, but
                // it takes no place in the map.
                if (stored(i)) map.IdList[i] = id;
            }
            const uint32_t key = j->UniqueId;
            recordStore(jb.get(), keyFind(jb.get(), key), dmPackageJukeBox, map, &key);
        }
    } CATCH {
        pitBreakpoint(pitBreakpointStackTrace);
        THROW_LAST;
    } END
}

void __mssDSSIDevicesRead(_msMigrationHandle g) {
    DatasetAction action(g);
    msMutexGuard lock(g);
    Dataset d(kDevice);
    everyDrive(g, [&](_msDevHandle drive) {
        if (keyFind(d.get(), drive->UniqueId)) {
            const uint8_t* p = firstPackage<KRmsDeviceStruct>(d.get(), dmPackageDevice);
            // A record that can be read replaces the drive's whole Public part, and the return
            // below ends the work for this drive only.
            const bool read = p && mssRecordGet(p, mssRecordSize<KRmsDeviceStruct>, drive->Public);
            dsdmRecordRelease(d.get());
            if (read) return;
        }
        // Reached when the drive has no record or an unreadable one: it gets its own number and
        // counts as not needing cleaning.
        drive->Public.DeviceId = drive->UniqueId;
        drive->Public.NeedsCleaning = FALSE;
    });
}

void __mssDSSIDevicesWrite(_msMigrationHandle g) {
    DatasetAction action(g);
    msMutexGuard lock(g);
    TRY {
        Dataset d(kDevice);
        everyDrive(g, [&](_msDevHandle drive) {
            const uint32_t key = drive->UniqueId;
            recordStore(d.get(), keyFind(d.get(), key), dmPackageDevice, drive->Public, &key);
        });
    } CATCH {
        pitBreakpoint(pitBreakpointStackTrace);
        THROW_LAST;
    } END
}

// Takes the place of the slot maps in DR mode, refreshing each occupied slot through
// mssOLMMediaRefresh.
void __mssDSSIOLMsRefresh(_msMigrationHandle g) {
    msMutexGuard lock(g);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o))
            if (o->Public.Media.DataType != msMediaDataTypeEmpty) mssOLMMediaRefresh(o);
}

void __mssDSSIWriteWork(void*) {
    _msMigrationHandle g = msGlobalFind();
    if (!g) return;
    // Raised before the look at ShutDown: the stop waits for it.
    g->InAlertHandler = TRUE;
    // Every way out lowers InAlertHandler again, this one and the failure path included; left
    // raised, it would hold up the stop.
    if (g->ShutDown) {
        g->InAlertHandler = FALSE;
        return;
    }
    TRY {
        DatasetAction action(g);
        msMutexGuard lock(g);
        if (g->MediaSetList) {
            mssMediaSetWrite();
            __mssDSSIJukeBoxesWrite(g);
            __mssDSSIDevicesWrite(g);
            // Each run queues the next one after its writes, so the interval counts from the end
            // of the writing. Once the media set is unloaded nothing is written and the chain
            // ends.
            writer = gswmWorkToDo(__mssDSSIWriteWork, nullptr, 0, g->DataWriteRate);
        }
    } CATCH {
        g->InAlertHandler = FALSE;
        THROW_LAST;
    } END
    g->InAlertHandler = FALSE;
}

// The order matters: the list must exist before mssMediaSetScan can be used, and the media set
// must be loaded before the tape table is built, since its counters bound the ids looked at. A
// failure frees both again, so the service is left as not started.
void mssDSSIInitialize() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    mssSettingsRead();
    if (!g->MediaSetList) g->MediaSetList = new __msMediaSetListStruct();
    TRY {
        __dsdmDatasetHandle h = nullptr;
        TRY {
            h = dsdmDatasetOpen(kMediaSet, kProtected, kSizeHint);
        } CATCH {
            if (CATCH_CODE != kDatasetMissing) THROW_LAST;
        } END
        if (!h) {
            // A missing media set is taken as the sign of a first start, and all five datasets are
            // created then.
            __mssDSSIDatasetsCreate();
            h = dsdmDatasetOpen(kMediaSet, kProtected, kSizeHint);
        }
        dsdmDatasetClose(h);
        datasetAction(g, [&] {
            Dataset d(kMediaSet);
            const uint8_t* p = dsdmRecordLocateFirst(d.get()) ? firstPackage<KRmsMediaSetStruct>(d.get(), dmPackageMediaSet)
                                                               : nullptr;
            // The return leaves only the lambda: the stored set is loaded and no new one is
            // needed.
            if (p && mssRecordGet(p, mssRecordSize<KRmsMediaSetStruct>, g->MediaSetList->Set)) return;
            g->MediaSetList->Set = newMediaSet();
            // A record buffer means that a record was located but could not be read; it is then
            // overwritten, not joined by a second one.
            recordStore(d.get(), d.get()->RecordBuffer != nullptr, dmPackageMediaSet, g->MediaSetList->Set, nullptr);
        });
        g->ExpiredTapesList = mssMediaSetTapeIdTableBuild(TRUE);
        if (msDRModeGet()) {
            // In DR mode the stored maps and drive records are not read, and neither the periodic
            // writer nor the stop writes them.
            __mssDSSIOLMsRefresh(g);
        } else {
            __mssDSSIJukeBoxesRead(g);
            __mssDSSIDevicesRead(g);
        }
        g->DataWriteRate = ms::regU32(u"DataWriteRate", kDataWriteRateDefault);
        if (!msDRModeGet()) writer = gswmWorkToDo(__mssDSSIWriteWork, nullptr, 0, g->DataWriteRate);
    } CATCH {
        if (g->ExpiredTapesList) gshFree(g->ExpiredTapesList);
        g->ExpiredTapesList = nullptr;
        delete g->MediaSetList;
        g->MediaSetList = nullptr;
        THROW_LAST;
    } END
}

void mssDSSIDeinitialize() {
    _msMigrationHandle g = msGlobalGet();
    // The exchange hands the pending work to one caller only, so a second stop does not cancel it
    // again.
    if (__gswmHandle w = writer.exchange(nullptr)) gswmCancel(w, __mssDSSIWriteWork);
    msMutexGuard lock(g);
    // Without a list the start failed or the stop has already run, and there is nothing to save.
    if (!g->MediaSetList) return;
    if (g->ExpiredTapesList) gshFree(g->ExpiredTapesList);
    g->ExpiredTapesList = nullptr;
    TRY {
        mssMediaSetWrite();
        if (!msDRModeGet()) {
            __mssDSSIJukeBoxesWrite(g);
            __mssDSSIDevicesWrite(g);
        }
    } CATCH {
        delete g->MediaSetList;
        g->MediaSetList = nullptr;
        THROW_LAST;
    } END
    delete g->MediaSetList;
    g->MediaSetList = nullptr;
}

// DataType is set before mssMediaCreate because it picks the id range: a cleaning tape is neither
// active nor offsite, so it draws on NextOther. The label is built once the id is known, and the
// slot is written last, when id, label and flag are all in place.
void mssCleaningTapeMake(_msJBHandle j, _msOLMHandle o) {
    KRmsMediaStruct& m = o->Public.Media;
    m.CreationDateTime = uint32_t(mss::now());
    m.MediaType = j->Public.MediaType;
    m.DataType = msMediaDataTypeCleaning;
    mssMediaCreate(&m);
    mssMediaLabelBuild(&m, m.LabelName, TRUE);
    m.NewLabelNeeded = TRUE;
    mssOLMMediaWrite(o, FALSE);
}
