// The settings record "RotStngs": one record with the legacy and the
// offsite rotation (package 25 each, told apart by their Type) and the
// overwrite options (package 48), read at the start or created with the
// defaults of "Protection Management", and saved whole after a change.
#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "service/ds/dm/dsdm.h"
#include "service/im/imglobal.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms_internal.h"

namespace {

// Keeps two copies of the rotation and overwrite settings in step: the stored packages and the
// fields of __pmmsGlobal.MR, which are read and written here under SettingsMutex. At start,
// pmmsRotationInit moves the stored values into memory, or stores and takes over defaults when the
// record is empty, and then runs the steps that depend on them. __pmmsRotationSettingsSave goes
// the other way, from memory to the record. It only overwrites packages that exist, so
// pmmsRotationInit must have filled the record first.
constexpr char16_t kDataset[] = u"RotStngs";
constexpr char16_t kSection[] = u"Protection Management";
// The one open error that leads to creating the dataset; datasetOpenOrCreate passes other errors
// on.
constexpr uint32_t kDatasetMissing = 0x90000803;
// The sum of the offsets below: 5 * 4 bytes of numbers, 12 * 8 of months, 4 * 8 of quarters, 4 for
// LastRunDay and 7 * 4 reserved make 20 + 96 + 32 + 4 + 28 = 180.
constexpr uint32_t kInfoSize = 180;
constexpr uint32_t kOptionsSize = 4;
constexpr uint32_t kDay = 86400;

// ---- The 180 bytes of a rotation, field by field --------------------------------------------

void endDatePut(uint8_t* p, const KRpmmsRotationEndDateStruct& d) {
    // An end date takes 8 bytes (2 + 2 + 4), which is the stride infoPut and infoGet step by.
    kr::le::put16(p, d.Month);
    kr::le::put16(p + 2, d.Day);
    kr::le::put32(p + 4, d.Time);
}
KRpmmsRotationEndDateStruct endDateGet(const uint8_t* p) {
    return {kr::le::get16(p), kr::le::get16(p + 2), kr::le::get32(p + 4)};
}

// Writes at fixed little-endian offsets, so the stored form does not depend on the struct's
// padding or the machine's byte order. infoGet must mirror each offset, and p must have room for
// kInfoSize bytes.
void infoPut(uint8_t* p, const KRpmmsRotationInfoStruct& r) {
    kr::le::put32(p, r.Type);
    kr::le::put32(p + 4, r.ExpireType);
    kr::le::put32(p + 8, r.Daily);
    kr::le::put32(p + 12, r.Monthly);
    kr::le::put32(p + 16, r.Quarterly);
    for (int i = 0; i < 12; ++i) endDatePut(p + 20 + 8 * i, r.Month[i]);
    // The months end at 20 + 8 * 12 = 116, where the quarters start; these end at 116 + 8 * 4 =
    // 148.
    for (int i = 0; i < 4; ++i) endDatePut(p + 116 + 8 * i, r.Quarter[i]);
    kr::le::put32(p + 148, r.LastRunDay);
    for (int i = 0; i < 7; ++i) kr::le::put32(p + 152 + 4 * i, r.Reserved[i]);
}
// Reads without a length check of its own; packagesRead calls it only for packages of at least
// kInfoSize bytes.
KRpmmsRotationInfoStruct infoGet(const uint8_t* p) {
    KRpmmsRotationInfoStruct r{};
    r.Type = kr::le::get32(p);
    r.ExpireType = kr::le::get32(p + 4);
    r.Daily = kr::le::get32(p + 8);
    r.Monthly = kr::le::get32(p + 12);
    r.Quarterly = kr::le::get32(p + 16);
    for (int i = 0; i < 12; ++i) r.Month[i] = endDateGet(p + 20 + 8 * i);
    for (int i = 0; i < 4; ++i) r.Quarter[i] = endDateGet(p + 116 + 8 * i);
    r.LastRunDay = kr::le::get32(p + 148);
    // The reserved words are carried through memory, so a later save writes back what was read.
    for (int i = 0; i < 7; ++i) r.Reserved[i] = kr::le::get32(p + 152 + 4 * i);
    return r;
}

// ---- Defaults ---------------------------------------------------------------------------------

uint32_t setting(const char16_t* key, int32_t def) { return uint32_t(piiProfileIntGet(kSection, key, def)); }

// Builds a rotation from the profile, with the literals here as fallbacks for keys that are not
// set. The type picks both the key and the fallback: Monthly falls back to 3 for legacy and 6 for
// offsite.
KRpmmsRotationInfoStruct defaults(uint32_t type, uint32_t today) {
    const bool legacy = type == pmmsRotationLegacy;
    KRpmmsRotationInfoStruct r{};
    r.Type = type;
    // The evaluation set-up writes to no offsite tapes unless told to.
    r.ExpireType = legacy ? setting(u"LegacyExpireType", KRpmmsETUseGFS)
                          : setting(u"OffsiteExpireType", imEvalGet() ? KRpmmsETRetainNone : KRpmmsETUseGFS);
    r.Daily = setting(legacy ? u"LegacyDaily" : u"OffsiteDaily", 30);
    r.Monthly = setting(legacy ? u"LegacyMonthly" : u"OffsiteMonthly", legacy ? 3 : 6);
    r.Quarterly = setting(legacy ? u"LegacyQuarterly" : u"OffsiteQuarterly", legacy ? 1 : 8);
    for (uint16_t i = 0; i < 12; ++i) r.Month[i] = {uint16_t(i + 1), pmmsLastDayOfMonth, 0};
    // Quarters end in months 3, 6, 9 and 12: i = 1 gives 3 * (1 + 1) = 6.
    for (uint16_t i = 0; i < 4; ++i) r.Quarter[i] = {uint16_t(3 * (i + 1)), pmmsLastDayOfMonth, 0};
    r.LastRunDay = today;
    return r;
}

// ---- The dataset ------------------------------------------------------------------------------

class Dataset {
public:
    Dataset() : h_(dsdmDatasetOpen(kDataset, TRUE, 0)) {}
    // Takes over a handle that is already open; the destructor closes it, so the caller must not.
    explicit Dataset(__dsdmDatasetHandle h) : h_(h) {}
    ~Dataset() { dsdmDatasetClose(h_); }
    // A copy would close the same handle a second time.
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    __dsdmDatasetHandle get() const { return h_; }

private:
    __dsdmDatasetHandle h_;
};

// Opens the dataset, created with one empty record when it is missing.
__dsdmDatasetHandle datasetOpenOrCreate() {
    __dsdmDatasetHandle h = nullptr;
    TRY {
        h = dsdmDatasetOpen(kDataset, TRUE, 0);
    } CATCH {
        if (CATCH_CODE != kDatasetMissing) THROW_LAST;
    } END
    if (h) return h;
    // Reached only when the open failed with kDatasetMissing and h stayed null. The empty record
    // added below lets pmmsRotationInit locate a record, find no packages and go on to the
    // defaults.
    dsdmDatasetCreate(kDataset, TRUE, 512, 4096, {});
    h = dsdmDatasetOpen(kDataset, TRUE, 0);
    // No Dataset owns the handle yet, so a failure here has to close it by hand.
    TRY {
        dsdmRecordNew(h);
        dsdmRecordRelease(h);
    } CATCH {
        dsdmDatasetClose(h);
        THROW_LAST;
    } END
    return h;
}

// The packages of the current record: the settings found (a flag each).
struct Found {
    // The flags tell a missing package from one whose values are zero; options of 0 are a valid
    // setting.
    bool legacy = false, offsite = false, options = false;
    KRpmmsRotationInfoStruct Legacy{}, Offsite{};
    uint32_t Options = 0;
};
// Walks the packages of the record the caller has located and copies out what it knows. A package
// that is too short counts as not found, and of two packages of the same kind the later one wins.
Found packagesRead(__dsdmDatasetHandle h) {
    Found f;
    for (void* p = dsdmPackageDataPtrGet(h); p; p = dsdmPackageDataPtrGetNext(p)) {
        const auto* bytes = static_cast<const uint8_t*>(p);
        const uint32_t size = dsdmPackageDataSizeGet(p);
        const dsdmPackageType type = dsdmPackageTypeGet(p);
        if (type == dsdmPackageRotationInfo && size >= kInfoSize) {
            const KRpmmsRotationInfoStruct r = infoGet(bytes);
            // Any Type other than legacy is taken as the offsite rotation.
            if (r.Type == pmmsRotationLegacy) {
                f.Legacy = r;
                f.legacy = true;
            } else {
                f.Offsite = r;
                f.offsite = true;
            }
        } else if (type == dsdmPackageOverwriteOptions && size >= kOptionsSize) {
            f.Options = kr::le::get32(bytes);
            f.options = true;
        }
    }
    return f;
}

// Sets all three under one lock, so that a reader holding SettingsMutex cannot see a mix of old
// and new settings.
void settingsTake(const KRpmmsRotationInfoStruct& legacy, const KRpmmsRotationInfoStruct& offsite, uint32_t options) {
    std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
    __pmmsGlobal.MR.LegacyInfo = legacy;
    __pmmsGlobal.MR.OffsiteInfo = offsite;
    __pmmsGlobal.MR.OverWriteOps = options;
}

}  // namespace

void pmmsRotationInit() {
    {
        Dataset d(datasetOpenOrCreate());
        if (!dsdmRecordLocateFirst(d.get())) THROW(pmmsErrorRotationSettings);
        const Found f = packagesRead(d.get());
        if (f.legacy && f.offsite && f.options) {
            dsdmRecordRelease(d.get());
            settingsTake(f.Legacy, f.Offsite, f.Options);
        } else if (f.legacy || f.offsite || f.options) {
            // Some packages without the others are an error and are not topped up with defaults:
            // legacy and options without offsite ends here, with the record unchanged.
            dsdmRecordRelease(d.get());
            THROW(pmmsErrorRotationSettings);
        } else {
            // Integer division drops the time of day: 200000 / 86400 = 2, and 2 * 86400 = 172800.
            const uint32_t today = uint32_t(__pmmsNow()) / kDay * kDay;
            const KRpmmsRotationInfoStruct legacy = defaults(pmmsRotationLegacy, today);
            const KRpmmsRotationInfoStruct offsite = defaults(pmmsRotationOffsite, today);
            const uint32_t options = setting(u"TapeOverwrite", 0);
            dsdmTransactionBegin(TRUE, d.get());
            TRY {
                infoPut(static_cast<uint8_t*>(dsdmPackageAdd(d.get(), nullptr, dsdmPackageRotationInfo, kInfoSize)),
                        legacy);
                infoPut(static_cast<uint8_t*>(dsdmPackageAdd(d.get(), nullptr, dsdmPackageRotationInfo, kInfoSize)),
                        offsite);
                kr::le::put32(
                    static_cast<uint8_t*>(dsdmPackageAdd(d.get(), nullptr, dsdmPackageOverwriteOptions, kOptionsSize)),
                    options);
            } CATCH {
                dsdmRecordRelease(d.get());
                THROW_LAST;
            } END
            dsdmRecordRelease(d.get());
            // Memory takes the defaults only after all three packages were added; a failure above
            // leaves it as it was.
            settingsTake(legacy, offsite, options);
        }
    }
    // Runs after the inner block, so the dataset is closed and __pmmsGlobal.MR is filled before
    // the settings are applied and checked.
    mstmRotationSettingsApply();
    __pmmsRotationCheck(nullptr);
}

void __pmmsRotationSettingsSave() {
    KRpmmsRotationInfoStruct legacy{}, offsite{};
    uint32_t options = 0;
    {
        // The settings are copied out first, so the mutex is not held during the dataset work.
        std::lock_guard lock(__pmmsGlobal.MR.SettingsMutex);
        legacy = __pmmsGlobal.MR.LegacyInfo;
        offsite = __pmmsGlobal.MR.OffsiteInfo;
        options = __pmmsGlobal.MR.OverWriteOps;
    }
    Dataset d;
    if (!dsdmRecordLocateFirst(d.get())) THROW(pmmsErrorRotationSettings);
    dsdmTransactionBegin(TRUE, d.get());
    for (void* p = dsdmPackageDataPtrGet(d.get()); p; p = dsdmPackageDataPtrGetNext(p)) {
        auto* bytes = static_cast<uint8_t*>(p);
        const uint32_t size = dsdmPackageDataSizeGet(p);
        const dsdmPackageType type = dsdmPackageTypeGet(p);
        // The Type already stored in the package decides which rotation goes into it. The new Type
        // comes from memory, so LegacyInfo must keep pmmsRotationLegacy, or the next read would
        // sort it as offsite.
        if (type == dsdmPackageRotationInfo && size >= kInfoSize)
            infoPut(bytes, kr::le::get32(bytes) == pmmsRotationLegacy ? legacy : offsite);
        else if (type == dsdmPackageOverwriteOptions && size >= kOptionsSize)
            kr::le::put32(bytes, options);
    }
    dsdmRecordRelease(d.get());
}
