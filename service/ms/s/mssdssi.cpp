// The media database's start and stop: the five datasets created at the
// first start, the media set loaded into its working copy (or created) and
// written back, the drive records read into the drives and written back,
// the settings, and mss\SetScan.
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pie.h"
#include "service/ds/dm/dsdm.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mssrec.h"

namespace {

constexpr BOOLEAN kProtected = TRUE;
constexpr uint32_t kSizeHint = 512;
constexpr uint32_t kCriticalTimeDefault = 360;
constexpr uint32_t kDataWriteRateDefault = 300;
constexpr uint32_t kDatasetMissing = 0x90000803;
constexpr char16_t kMediaSet[] = u"MediaSet";
constexpr char16_t kDevice[] = u"Device";

struct DatasetRow {
    const char16_t* name;
    uint32_t cluster;
    bool keyed;  // one key: the 32-bit number of the tape, library or drive
};
const DatasetRow kDatasets[] = {
    {u"Media", 262, true}, {kMediaSet, 128, false}, {u"JukeBox", 330, true}, {kDevice, 230, true}, {u"RotBin", 100, false},
};

KRmsMediaSetStruct newMediaSet() {
    KRmsMediaSetStruct set{};
    set.CurActive = set.CurOffsite = set.LastActive = 0xFFFF;
    set.NextActive = mssMediaSetFirstActive;
    set.NextOffsite = mssMediaSetFirstOffsite;
    set.NextOther = mssMediaSetFirstOther;
    set.FixupLevel = 3;
    return set;
}

// An open dataset handle closed on every path.
class Dataset {
public:
    explicit Dataset(const char16_t* name) : h_(dsdmDatasetOpen(name, kProtected, kSizeHint)) {}
    ~Dataset() {
        if (h_->RecordBuffer) dsdmRecordRelease(h_);
        dsdmDatasetClose(h_);
    }
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    __dsdmDatasetHandle get() const { return h_; }

private:
    __dsdmDatasetHandle h_;
};

// The first package of the located record when it is of `type` and holds
// the record; else null.
template <class R>
uint8_t* firstPackage(__dsdmDatasetHandle h, dsdmPackageType type) {
    auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
    if (!p || dsdmPackageTypeGet(p) != type || dsdmPackageDataSizeGet(p) < mssRecordSize<R>) return nullptr;
    return p;
}

// Writes `record` over the first package of the located record in a
// transaction, or creates the record (`key` when the dataset is keyed).
template <class R>
void recordStore(__dsdmDatasetHandle h, bool found, dsdmPackageType type, const R& record, const uint32_t* key) {
    if (found) {
        dsdmTransactionBegin(TRUE, h);
        if (uint8_t* p = firstPackage<R>(h, type)) {
            mssRecordPut(record, p);
            dsdmRecordRelease(h);
            return;
        }
        // A record without the package: replaced by one that has it.
        dsdmRecordDelete(h);
    }
    if (key)
        dsdmRecordNew(h, key);
    else
        dsdmRecordNew(h);
    mssRecordPut(record, static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, type, mssRecordSize<R>)));
    dsdmRecordRelease(h);
}

bool deviceLocate(__dsdmDatasetHandle h, uint32_t uniqueId) {
    if (!dsdmRecordKeyExists(h, 0, &uniqueId)) return false;
    dsdmRecordLocateByKey(h, 0, &uniqueId);
    return true;
}

template <class F>
void everyDrive(_msMigrationHandle g, F f) {
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        for (_msDevHandle d = msmsDeviceScan(j, nullptr); d; d = msmsDeviceScan(j, d)) f(d);
}

// The dataset-action guard around `f`, ended on every path.
template <class F>
void datasetAction(_msMigrationHandle g, F f) {
    msDatasetActionBegin(g, nullptr);
    TRY {
        f();
    } CATCH {
        msDatasetActionEnd(g);
        THROW_LAST;
    } END
    msDatasetActionEnd(g);
}

CP_COMMAND(cmdSetScan, u"mss\\SetScan:msMediaSetHandle <LastMediaSet:msMediaSetHandle>",
           u"SetScan: Get the next media set\n",
           u"Returns the media set after LastMediaSet (the first for 0); 0 after the last.\n") {
    void* last = nullptr;
    if (!cpArgGetVOIDP(shell, u"LastMediaSet", &last)) return 0;
    return reinterpret_cast<uintptr_t>(mssMediaSetScan(static_cast<msMediaSetHandle>(last)));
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

void mssSettingsRead() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    g->Compare = 0;
    g->CriticalTime = ms::regU32(u"CriticalTime", kCriticalTimeDefault);
}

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
    datasetAction(g, [&] {
        Dataset d(kMediaSet);
        // A record lost while the service ran is recreated from the working
        // copy as it stands: its counters keep handing out new ids.
        recordStore(d.get(), dsdmRecordLocateFirst(d.get()) == TRUE, dmPackageMediaSet, *set, nullptr);
    });
}

void __mssDSSIDevicesRead(_msMigrationHandle g) {
    msMutexGuard lock(g);
    datasetAction(g, [&] {
        Dataset d(kDevice);
        everyDrive(g, [&](_msDevHandle drive) {
            if (deviceLocate(d.get(), drive->UniqueId)) {
                const uint8_t* p = firstPackage<KRmsDeviceStruct>(d.get(), dmPackageDevice);
                const bool read = p && mssRecordGet(p, mssRecordSize<KRmsDeviceStruct>, drive->Public);
                dsdmRecordRelease(d.get());
                if (read) return;
            }
            drive->Public.DeviceId = drive->UniqueId;
            drive->Public.NeedsCleaning = FALSE;
        });
    });
}

void __mssDSSIDevicesWrite(_msMigrationHandle g) {
    msMutexGuard lock(g);
    datasetAction(g, [&] {
        Dataset d(kDevice);
        everyDrive(g, [&](_msDevHandle drive) {
            const uint32_t key = drive->UniqueId;
            recordStore(d.get(), deviceLocate(d.get(), key), dmPackageDevice, drive->Public, &key);
        });
    });
}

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
            __mssDSSIDatasetsCreate();
            h = dsdmDatasetOpen(kMediaSet, kProtected, kSizeHint);
        }
        dsdmDatasetClose(h);
        datasetAction(g, [&] {
            Dataset d(kMediaSet);
            const uint8_t* p = dsdmRecordLocateFirst(d.get()) ? firstPackage<KRmsMediaSetStruct>(d.get(), dmPackageMediaSet)
                                                               : nullptr;
            if (p && mssRecordGet(p, mssRecordSize<KRmsMediaSetStruct>, g->MediaSetList->Set)) return;
            g->MediaSetList->Set = newMediaSet();
            recordStore(d.get(), d.get()->RecordBuffer != nullptr, dmPackageMediaSet, g->MediaSetList->Set, nullptr);
        });
        if (!msDRModeGet()) __mssDSSIDevicesRead(g);
        g->DataWriteRate = ms::regU32(u"DataWriteRate", kDataWriteRateDefault);
    } CATCH {
        delete g->MediaSetList;
        g->MediaSetList = nullptr;
        THROW_LAST;
    } END
}

void mssDSSIDeinitialize() {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    if (!g->MediaSetList) return;
    TRY {
        mssMediaSetWrite();
        if (!msDRModeGet()) __mssDSSIDevicesWrite(g);
    } CATCH {
        delete g->MediaSetList;
        g->MediaSetList = nullptr;
        THROW_LAST;
    } END
    delete g->MediaSetList;
    g->MediaSetList = nullptr;
}

void mssCommandRegister() { cpCommandRegister(cmdSetScan); }
