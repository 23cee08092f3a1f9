// Alert management: the alert records of "Alerts", their count, the
// enumeration, deletion and the janitor.
#include <algorithm>
#include <cstring>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/am/ecam_internal.h"
#include "service/ec/sm/ecsm.h"

using namespace ecam;

namespace {

// Both layouts begin with the key (4 bytes) and the job (16). Type 3 then has a reserved word,
// which makes its head four bytes longer and moves the fields behind it by four.
constexpr uint32_t kAlertHead = 40;   // package type 3
constexpr uint32_t kStatusHead = 36;  // package type 2: no reserved word

// One record read through either package type.
struct Alert {
    uint32_t key = 0;
    KRecJobDescriptorStruct job{};
    uint32_t statusKey = 0;
    int32_t time = 0;
    uint32_t code = 0;
    // Points into the located record's package and is no copy, so it must be used before that
    // record is released.
    const uint8_t* info = nullptr;
    uint32_t infoSize = 0;
};

// Returns false for a record without a package, of another type, or shorter than its head.
// alertGet skips such a record and ecamJanitor keeps it.
bool alertRead(__dsdmDatasetHandle h, Alert* out) {
    auto* data = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
    if (!data) return false;
    const uint32_t type = dsdmPackageTypeGet(data), size = dsdmPackageDataSizeGet(data);
    // An unknown type gets the shorter head here, but the next test refuses it whatever its size.
    const uint32_t head = type == dsdmPackageAlertStatus ? kAlertHead : kStatusHead;
    if ((type != dsdmPackageAlertStatus && type != dsdmPackageLogStatus) || size < head) return false;
    const uint8_t* p = data;
    out->key = kr::le::get32(p);
    std::memcpy(&out->job, p + 4, 16);
    p += type == dsdmPackageAlertStatus ? 24 : 20;
    out->statusKey = kr::le::get32(p);
    out->time = static_cast<int32_t>(kr::le::get32(p + 4));
    out->code = kr::le::get32(p + 8);
    // The stored size is not taken at its word: a type 3 package of 100 bytes that claims 200
    // yields at most 60, what lies behind the head. The subtraction cannot wrap, since size is at
    // least head here.
    out->infoSize = std::min({kr::le::get32(p + 12), size - head, GSEA_AREA_SIZE});
    out->info = data + head;
    return true;
}

// Compares pointer values without following the handle, so a closed one ends in
// ecamErrorFindHandle. The callers hold alertMutex, which ecamAlertFindClose also takes, so the
// find stays alive after findsMutex is let go. Lock order: alertMutex, then findsMutex.
__ecamAlertFindHandle checked(__ecamAlertFindHandle handle) {
    std::lock_guard lock(global().findsMutex);
    for (const auto& f : global().finds)
        if (f.get() == handle) return handle;
    THROW(ecamErrorFindHandle);
}

// The next record below the position, skipping deleted keys.
BOOLEAN alertGet(__ecamAlertFindHandle f, uint32_t size, uint32_t* recordSize, void* buffer) {
    // The test for 0 keeps the unsigned position from wrapping, and is what ends the loop when
    // lowestKey is 0.
    while (f->lastKey != 0 && f->lastKey >= global().lowestKey) {
        // The position moves before the lookup, so a deleted or unreadable key is passed over and
        // not tried again.
        const uint32_t key = f->lastKey--;
        bool found = true;
        // A missing key is an ordinary gap in the numbering; another error ends the search.
        TRY {
            dsdmRecordLocateByKey(f->dataset, 0, &key);
        } CATCH {
            if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
            found = false;
        } END
        if (!found) continue;
        Alert a;
        if (!alertRead(f->dataset, &a)) {
            dsdmRecordRelease(f->dataset);
            continue;
        }
        // The record takes the room its size field tells (the status part
        // behind a 28-byte head, plus 4), the rest zero: a caller that
        // steps through records by their sizes meets each one.
        const uint32_t statusSize = (a.infoSize + 27) & ~7u;
        // statusSize is infoSize plus 20, rounded up to a multiple of 8. With 5 bytes of info it
        // is 32 and the record takes 64; with 4 bytes it is 24 and 56.
        const uint32_t recordBytes = statusSize + 32;
        // Tested before the first write, so a buffer that is too small is left untouched, as is
        // *recordSize.
        if (recordBytes > size) {
            dsdmRecordRelease(f->dataset);
            THROW(ecamErrorBufferSmall);
        }
        auto* out = static_cast<uint8_t*>(buffer);
        kr::le::put32(out, recordBytes);
        std::memcpy(out + 4, &a.job, 16);
        kr::le::put32(out + 20, a.key);
        kr::le::put32(out + 24, 0);
        kr::le::put32(out + 28, statusSize);
        kr::le::put32(out + 32, static_cast<uint32_t>(a.time));
        kr::le::put32(out + 36, a.code);
        kr::le::put32(out + 40, a.statusKey);
        kr::le::put32(out + 44, a.infoSize);
        if (a.infoSize) std::memcpy(out + ecamAlertInfoHead, a.info, a.infoSize);
        std::memset(out + ecamAlertInfoHead + a.infoSize, 0, recordBytes - ecamAlertInfoHead - a.infoSize);
        *recordSize = recordBytes;
        // Released after the copy, because a.info points into the record.
        dsdmRecordRelease(f->dataset);
        return TRUE;
    }
    return FALSE;
}

// Runs f and hands back its result; an error is printed behind the text `what` and then goes on to
// the caller. Works for bodies that return nothing as well.
template <class F>
auto reported(const char16_t* what, F&& f) {
    TRY {
        return f();
    } CATCH {
        printError(what, CATCH_CODE);
        THROW_LAST;
    } END
    __builtin_unreachable();  // the body returned or the error went on
}

}  // namespace

namespace ecam {

// Rebuilds count and lowestKey by walking the whole dataset. ecamJanitor calls this with
// alertMutex already held, so that mutex must let its owner take it again.
void alertCount() {
    Global& g = global();
    std::lock_guard lock(g.alertMutex);
    __dsdmDatasetHandle h = dsdmDatasetDup(g.alerts);
    uint32_t count = 0, lowest = 0;
    TRY {
        for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h)) {
            const uint32_t key = *static_cast<const uint32_t*>(dsdmRecordKeyValueGet(h, 0));
            ++count;
            // The walk is not relied on to come in key order. 0 stands for "none yet", and remains
            // the result for an empty dataset.
            if (lowest == 0 || key < lowest) lowest = key;
        }
    } CATCH {
        ecsmDatasetHandleClose(h);
        THROW_LAST;
    } END
    ecsmDatasetHandleClose(h);
    // Set after the walk has ended, so an error on the way leaves the former values in place.
    g.count = count;
    g.lowestKey = lowest;
}

}  // namespace ecam

// Writes the type 3 layout that alertRead takes apart. The code stored is the one
// gseaAssociatedAlertGet gives for `code`, and a null job becomes 16 zero bytes. If filling the
// new record fails, it is released, the counters stay as they were and the error goes on.
void _ecamAlertStore(uint32_t code, __gseaInfo* info, const KRecJobDescriptorStruct* job, uint32_t statusKey) {
    Global& g = global();
    std::lock_guard lock(g.alertMutex);
    reported(u"_ecamAlertStore failed ", [&] {
        uint32_t key = dsdmUniqueNumberGet(g.alerts);
        dsdmRecordNew(g.alerts, &key);
        TRY {
            uint32_t used = 0;
            void* bytes = nullptr;
            gseaBufferGet(info, &used, &bytes);
            auto* p = static_cast<uint8_t*>(dsdmPackageAdd(g.alerts, nullptr, dsdmPackageAlertStatus, kAlertHead + used));
            const KRecJobDescriptorStruct none{};
            kr::le::put32(p, key);
            std::memcpy(p + 4, job ? job : &none, 16);
            kr::le::put32(p + 20, 0);
            kr::le::put32(p + 24, statusKey);
            kr::le::put32(p + 28, static_cast<uint32_t>(pidtTimeGet(nullptr)));
            kr::le::put32(p + 32, gseaAssociatedAlertGet(code));
            kr::le::put32(p + 36, used);
            if (used) std::memcpy(p + kAlertHead, bytes, used);
        } CATCH {
            TRY {
                dsdmRecordRelease(g.alerts);
            } CATCH {
            } END
            THROW_LAST;
        } END
        dsdmRecordRelease(g.alerts);
        ++g.count;
        // Only a log that was empty needs this; otherwise a new key is taken to be above the
        // lowest, which relies on unique numbers growing.
        if (g.lowestKey == 0) g.lowestKey = key;
    });
}

__ecamAlertFindHandle ecamAlertFindOpen() {
    Global& g = global();
    std::lock_guard lock(g.alertMutex);
    return reported(u"ecamAlertFindOpen failed ", [&] {
        auto f = std::make_unique<__ecamAlertFindInfoStruct>();
        f->dataset = dsdmDatasetDup(g.alerts);
        std::lock_guard hold(g.findsMutex);
        // The list owns the find and the caller gets a bare pointer to it, good until
        // ecamAlertFindClose.
        g.finds.push_back(std::move(f));
        return g.finds.back().get();
    });
}

BOOLEAN ecamAlertFindFirst(__ecamAlertFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer) {
    std::lock_guard lock(global().alertMutex);
    return reported(u"ecamAlertFindFirst failed ", [&] {
        __ecamAlertFindHandle f = checked(handle);
        // Starts at the current unique number and goes down, so the newest alert comes first.
        // Alerts stored later lie above the position and are not met until the next
        // ecamAlertFindFirst.
        f->lastKey = dsdmUniqueNumberCurrentGet(f->dataset);
        return alertGet(f, size, recordSize, buffer);
    });
}

BOOLEAN ecamAlertFindNext(__ecamAlertFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer) {
    std::lock_guard lock(global().alertMutex);
    return reported(u"ecamAlertFindNext failed ", [&] { return alertGet(checked(handle), size, recordSize, buffer); });
}

// Does the same as ecamAlertFindNext except for the name in the error text: the position lives in
// the find itself, so there is nothing to attach.
BOOLEAN ecamAlertFindNextAttach(__ecamAlertFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer) {
    std::lock_guard lock(global().alertMutex);
    return reported(u"ecamAlertFindNextAttach failed ",
                    [&] { return alertGet(checked(handle), size, recordSize, buffer); });
}

// Checks the handle and changes nothing; the find keeps its dataset and position.
void ecamAlertFindDetach(__ecamAlertFindHandle handle) {
    std::lock_guard lock(global().alertMutex);
    reported(u"ecamAlertFindDetach failed ", [&] { checked(handle); });
}

void ecamAlertFindClose(__ecamAlertFindHandle handle) {
    Global& g = global();
    std::lock_guard lock(g.alertMutex);
    reported(u"ecamAlertFindClose failed ", [&] {
        // Must come before the handle is followed, and before findsMutex is taken below, since
        // checked() takes that mutex itself.
        checked(handle);
        ecsmDatasetHandleClose(handle->dataset);
        std::lock_guard hold(g.findsMutex);
        // Removing the list entry frees the find, so the handle is dead from here on.
        g.finds.remove_if([&](const auto& f) { return f.get() == handle; });
    });
}

// A key without a record does not stop the others. For keys 7, 9, 7 both records are deleted, the
// second 7 is not found, and the call ends in ecamErrorKeysMissing.
void ecamAlertDelete(uint32_t count, const uint32_t* keys) {
    Global& g = global();
    bool recount = false, missing = false;
    {
        std::lock_guard lock(g.alertMutex);
        __dsdmDatasetHandle h = dsdmDatasetDup(g.alerts);
        TRY {
            for (uint32_t i = 0; i < count; ++i) {
                bool found = true;
                TRY {
                    dsdmRecordLocateByKey(h, 0, &keys[i]);
                } CATCH {
                    if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
                    found = false;
                } END
                if (!found) {
                    missing = true;
                    continue;
                }
                // The next lowest key is not known without a walk, so losing the lowest calls for
                // a recount.
                if (keys[i] == g.lowestKey) recount = true;
                dsdmRecordDelete(h);
                // Counted down per record, so the count still fits if a later key throws.
                --g.count;
            }
        } CATCH {
            const uint32_t code = CATCH_CODE;
            ecsmDatasetHandleClose(h);
            printError(u"ecamAlertDelete failed ", code);
            THROW_LAST;
        } END
        ecsmDatasetHandleClose(h);
    }
    // A failed recount is printed and not passed on, as the deletions stand. lowestKey is then too
    // low, which costs alertGet some vain lookups but hides no record.
    if (recount) {
        TRY {
            alertCount();
        } CATCH {
            printError(u"ecamAlertDelete call to __ecamAlertCount failed ", CATCH_CODE);
        } END
    }
    // Thrown last, so that the deletions and the recount are done by then.
    if (missing) THROW(ecamErrorKeysMissing);
}

// Neither getter takes alertMutex, so a value may predate a store or deletion under way. A lowest
// key of 0 means no alerts.
uint32_t ecamAlertCountGet() { return global().count; }
uint32_t ecamAlertLowestKeyGet() { return global().lowestKey; }

void ecamJanitor(const KRecJobDescriptorStruct* janitorJob, uint32_t days) {
    Global& g = global();
    // Taken once, so the whole walk measures against the same limit.
    const pidtTime limit = ecsmCutOff(days);
    uint32_t deleted = 0;
    bool recount = false;
    {
        std::lock_guard lock(g.alertMutex);
        TRY {
            deleted = ecsmRecordsDelete(g.alerts, [&](__dsdmDatasetHandle walker) {
                Alert a;
                // A record dated exactly at the limit stays, as does one that cannot be read.
                if (!alertRead(walker, &a) || a.time >= limit) return false;
                print(u"ecamJanitor Deleted system alert log entry for key ID %d\n", a.key);
                if (a.key == g.lowestKey) recount = true;
                return true;
            });
        } CATCH {
            const uint32_t code = CATCH_CODE;
            printError(u"\tecamJanitor caught an error while trying to delete system alert records.  ERROR...", code);
            // Some may be gone: the count is taken again.
            TRY {
                alertCount();
            } CATCH {
            } END
            THROW_LAST;
        } END
        g.count -= deleted;
        // Needed when the lowest key went. alertCount then sets both values anew, replacing the
        // count just reduced.
        if (recount) alertCount();
    }
    // A run that deleted nothing leaves no status. The numbers are attached before the status is
    // set, the deleted count first and then the days.
    if (deleted) {
        gseaAttachNumber(KRgseaUINT32, deleted, gseaAllowMultiple);
        gseaAttachNumber(KRgseaUINT32, days, gseaAllowMultiple);
        ecsmStatusSet(janitorJob, ecamStatusAlertsDeleted, FALSE);
    }
}
