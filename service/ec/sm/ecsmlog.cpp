// Status management: the stored statuses (datasets "Status" and one per
// job), their enumeration and the janitor.
#include <algorithm>
#include <cstring>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/sm/ecsm_internal.h"

using namespace ecsm;

namespace {

// Keeps statuses that are to outlast their job as dataset records, reads them back newest first
// and purges old ones. A record's key is a number handed out by the dataset, and the enumeration
// counts down from the current number. The stored package and the record given to callers have
// different layouts, the second written by statusInfoCopy. An enumeration runs open, first, next,
// close; its calls take the global mutex, and its handle stays in a global list until closed. The
// janitor applies one cut-off to job log files and server records alike.
constexpr uint32_t kDatasetMissing = 0x90000803;
constexpr uint32_t kRecordSizeHint = 144;
constexpr uint32_t kHead = 16;  // key, time, code, length

// A record's package as a status: key, time, code, information.
struct Stored {
    uint32_t key = 0;
    int32_t time = 0;
    uint32_t code = 0;
    // Points into the record's package, so it has to be used before the record is released, as
    // copyKey does.
    const uint8_t* info = nullptr;
    uint32_t infoSize = 0;
};

// Reads the record the handle stands on. A record without a package, with another package type or
// with fewer than 16 bytes gives false, and `out` is then left as it was.
bool storedRead(__dsdmDatasetHandle h, Stored* out) {
    auto* data = static_cast<const uint8_t*>(dsdmPackageDataPtrGet(h));
    if (!data || dsdmPackageTypeGet(const_cast<uint8_t*>(data)) != dsdmPackageLogStatus) return false;
    const uint32_t size = dsdmPackageDataSizeGet(const_cast<uint8_t*>(data));
    if (size < kHead) return false;
    out->key = kr::le::get32(data);
    out->time = static_cast<int32_t>(kr::le::get32(data + 4));
    out->code = kr::le::get32(data + 8);
    // A stated length beyond the package is cut to what is there: a 50-byte package that claims
    // 100 gives 50 - 16 = 34 bytes, unless the area size is smaller still.
    out->infoSize = std::min({kr::le::get32(data + 12), size - kHead, GSEA_AREA_SIZE});
    out->info = data + kHead;
    return true;
}

__ecsmFindHandle checked(__ecsmFindHandle handle) {
    // The handle is compared by address before anything is read through it, so one that is closed
    // or unknown throws and is not dereferenced. The caller must hold the global mutex while the
    // list is walked.
    for (const auto& f : global().finds)
        if (f.get() == handle) return handle;
    THROW(ecsmErrorFindHandle);
}

// Copies the record of `key`; FALSE when it is not there.
BOOLEAN copyKey(__ecsmFindHandle f, uint32_t size, uint32_t* recordSize, void* buffer) {
    // Key 0 marks the end of the count-down; a dataset whose current number is 0 gives no record
    // at all.
    if (f->lastKey == 0) return FALSE;
    TRY {
        dsdmRecordLocateByKey(f->dataset, 0, &f->lastKey);
    } CATCH {
        if (CATCH_CODE == dsdmErrorNoRecord) return FALSE;
        THROW_LAST;
    } END
    TRY {
        Stored s;
        if (!storedRead(f->dataset, &s)) THROW(dsdmErrorNoRecord);
        *recordSize = statusInfoCopy(static_cast<uint8_t*>(buffer), size, s.key, s.time, s.code, s.info, s.infoSize);
    } CATCH {
        TRY {
            dsdmRecordRelease(f->dataset);
        } CATCH {
        } END
        THROW_LAST;
    } END
    dsdmRecordRelease(f->dataset);
    return TRUE;
}

// The job status logs of the dataset folder older than `limit`, except
// the open ones (a running job's log must keep its files). Returns the
// number of files deleted.
uint32_t jobLogsDelete(pidtTime limit) {
    const char16_t *protectedDir = nullptr, *unprotectedDir = nullptr;
    dsdmDirectoriesGet(&protectedDir, &unprotectedDir);
    std::u16string dir = unprotectedDir ? unprotectedDir : u"";
    if (!dir.empty() && dir.back() == u'\\') dir.pop_back();
    std::vector<std::u16string> open;
    {
        std::lock_guard lock(global().mutex);
        // The names are copied under the mutex, which is let go before the files are walked.
        for (const auto& d : global().jobs)
            if (d->dataset) open.push_back(d->datasetName);
    }
    uint32_t deleted = 0;
    __pifFindData data{};
    const std::u16string eight(8, u'?');
    // The name must have an S, three groups of eight characters parted by dashes, and an
    // extension, so the server's own dataset "Status" does not match.
    const int32_t search = pifFindFirst(kr::format(u"%s\\S%s-%s-%s.*", dir, eight, eight, eight).c_str(), &data);
    if (search < 0) return 0;
    TRY {
        for (int32_t more = 0; more == 0; more = pifFindNext(search, &data)) {
            // A file written exactly at the limit stays.
            if (data.time_write >= limit) continue;
            const std::u16string name = data.name;
            // The part before the first dot is compared with the dataset names, so the files of an
            // open log are kept whatever their extension.
            const std::u16string stem = name.substr(0, name.find(u'.'));
            if (std::find(open.begin(), open.end(), stem) != open.end()) continue;
            print(u"ecsmJanitor Deleting job status log dataset %s\n", name);
            if (pifUnlink(kr::format(u"%s\\%s", dir, name).c_str()) == 0) ++deleted;
        }
    } CATCH {
        pifFindClose(search);
        THROW_LAST;
    } END
    pifFindClose(search);
    return deleted;
}

// The server's statuses older than `limit`; returns how many.
uint32_t systemRecordsDelete(pidtTime limit) {
    uint32_t deleted = 0;
    TRY {
        deleted = ecsmRecordsDelete(global().system.dataset, [&](__dsdmDatasetHandle walker) {
            Stored s;
            // A record that does not read as a status is kept, and so is one stamped exactly at
            // the limit.
            if (!storedRead(walker, &s) || s.time >= limit) return false;
            print(u"ecsmJanitor Deleted system status log entry for key ID %d\n", s.key);
            return true;
        });
    } CATCH {
        printError(u"ecsmJanitor ERROR while trying to delete system status records", CATCH_CODE);
        THROW_LAST;
    } END
    return deleted;
}

}  // namespace

namespace ecsm {

// Opens first, and creates only when the dataset is missing and `create` is set; other errors go
// on to the caller. The enumeration passes false, so that asking for a job's statuses does not
// leave an empty dataset behind.
__dsdmDatasetHandle datasetOpen(const std::u16string& name, bool create) {
    TRY {
        return dsdmDatasetOpen(name.c_str(), FALSE, 512);
    } CATCH {
        if (CATCH_CODE != kDatasetMissing || !create) THROW_LAST;
    } END
    dsdmDatasetCreate(name.c_str(), FALSE, 512, dsdmRecordSizeCompute(kRecordSizeHint, 10), {{dsdmKeyUINT32, 10}});
    return dsdmDatasetOpen(name.c_str(), FALSE, 512);
}

uint32_t statusStore(LogDescriptor& log, uint32_t code, const __gseaInfo& info) {
    // Opened at the first status stored, so a job that logs nothing gets no dataset.
    // ecsmStatusFindOpen answers such a job with ecsmErrorNoJobLog.
    if (!log.dataset) log.dataset = datasetOpen(log.datasetName, true);
    // The number serves as the record's key and is also written into the package, where storedRead
    // finds it. Later records get later numbers, which the newest-first enumeration builds on.
    uint32_t key = dsdmUniqueNumberGet(log.dataset);
    dsdmRecordNew(log.dataset, &key);
    TRY {
        uint32_t used = 0;
        void* bytes = nullptr;
        gseaBufferGet(const_cast<__gseaInfo*>(&info), &used, &bytes);
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(log.dataset, nullptr, dsdmPackageLogStatus, kHead + used));
        kr::le::put32(p, key);
        kr::le::put32(p + 4, static_cast<uint32_t>(pidtTimeGet(nullptr)));
        kr::le::put32(p + 8, code);
        kr::le::put32(p + 12, used);
        if (used) std::memcpy(p + kHead, bytes, used);
    } CATCH {
        TRY {
            dsdmRecordRelease(log.dataset);
        } CATCH {
        } END
        THROW_LAST;
    } END
    dsdmRecordRelease(log.dataset);
    return key;
}

uint32_t statusInfoCopy(uint8_t* out, uint32_t size, uint32_t key, int32_t time, uint32_t code, const uint8_t* info,
                        uint32_t infoSize) {
    // The size covers a 20-byte head and the information, rounded up to a multiple of 8: 10 bytes
    // of information make 30, rounded to 32, with 2 zero bytes at the end. It is checked before
    // the first byte is written, and a reader adds it to get to the next record.
    const uint32_t rounded = round8(infoSize + 20);
    if (size < rounded) THROW(ecsmErrorBufferSmall);
    kr::le::put32(out, rounded);
    kr::le::put32(out + 4, static_cast<uint32_t>(time));
    kr::le::put32(out + 8, code);
    kr::le::put32(out + 12, key);
    kr::le::put32(out + 16, infoSize);
    if (infoSize) std::memcpy(out + 20, info, infoSize);
    std::memset(out + 20 + infoSize, 0, rounded - 20 - infoSize);
    return rounded;
}

}  // namespace ecsm

// Today's local midnight less `days` times 86400 seconds. At 15:30 with 1 day the limit is
// yesterday's 00:00, if the clocks did not change in between; with 0 days it is today's 00:00.
pidtTime ecsmCutOff(uint32_t days) {
    pidtTime now = pidtTimeGet(nullptr);
    pidtTm midnight = *pidtLocalTime(&now);
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    return pidtMkTime(&midnight) - static_cast<pidtTime>(days) * 86400;
}

void ecsmDatasetHandleClose(__dsdmDatasetHandle handle) {
    // Lets a cleanup pass a handle that was never opened, as ecsmRecordsDelete does when its
    // second duplicate fails.
    if (!handle) return;
    TRY {
        dsdmRecordRelease(handle);
    } CATCH {
    } END
    dsdmDatasetClose(handle);
}

// Walks with one duplicate handle and deletes through another. `old` is called with the walker
// standing on the record it has to judge.
uint32_t ecsmRecordsDelete(__dsdmDatasetHandle dataset, const std::function<bool(__dsdmDatasetHandle)>& old) {
    __dsdmDatasetHandle walker = nullptr, deleter = nullptr;
    uint32_t deleted = 0;
    TRY {
        walker = dsdmDatasetDup(dataset);
        deleter = dsdmDatasetDup(dataset);
        BOOLEAN more = dsdmRecordLocateFirst(walker);
        while (more) {
            if (!old(walker)) {
                more = dsdmRecordLocateNext(walker);
                continue;
            }
            // The number is taken before the walker moves on, and the walker moves on before the
            // delete, so that it does not stand on a record that is gone. With records 1 to 3 of
            // which 2 is old, the walker is on 3 when the deleter removes 2.
            const uint32_t number = dsdmRecordNumberGet(walker);
            more = dsdmRecordLocateNext(walker);
            dsdmRecordLocateByRecordNumber(deleter, number);
            dsdmRecordDelete(deleter);
            ++deleted;
        }
    } CATCH {
        TRY {
            ecsmDatasetHandleClose(walker);
            ecsmDatasetHandleClose(deleter);
        } CATCH {
        } END
        THROW_LAST;
    } END
    ecsmDatasetHandleClose(walker);
    ecsmDatasetHandleClose(deleter);
    return deleted;
}

__ecsmFindHandle ecsmStatusFindOpen(const void* job) {
    std::lock_guard lock(global().mutex);
    auto f = std::make_unique<__ecsmFindInfoStruct>();
    if (!job) {
        f->dataType = DatasetSystem;
        f->dataset = dsdmDatasetDup(global().system.dataset);
    } else {
        f->dataType = DatasetJob;
        // A job that never logged a status has no dataset: that is the
        // job's answer, not a file fault of the server's.
        TRY {
            f->dataset = datasetOpen(u"S" + longText(jobOf(job)), false);
        } CATCH {
            if (CATCH_CODE != kDatasetMissing) THROW_LAST;
        } END
        if (!f->dataset) THROW(ecsmErrorNoJobLog);
    }
    // Listed only once its dataset is open, so a throw above leaves no entry behind. The list owns
    // the find, and the pointer returned is good until ecsmStatusFindClose.
    global().finds.push_back(std::move(f));
    return global().finds.back().get();
}

BOOLEAN ecsmStatusFindFirst(__ecsmFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer) {
    std::lock_guard lock(global().mutex);
    __ecsmFindHandle f = checked(handle);
    // Starting at the current number brings the newest status first; a further call starts the
    // enumeration over.
    f->lastKey = dsdmUniqueNumberCurrentGet(f->dataset);
    return copyKey(f, size, recordSize, buffer);
}

BOOLEAN ecsmStatusFindNext(__ecsmFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer) {
    std::lock_guard lock(global().mutex);
    __ecsmFindHandle f = checked(handle);
    if (f->lastKey == 0) return FALSE;
    // Counts down by one key. A key without a record makes copyKey return FALSE, so the
    // enumeration ends at the first gap, such as the one that purging the oldest records leaves.
    --f->lastKey;
    return copyKey(f, size, recordSize, buffer);
}

BOOLEAN ecsmStatusFindNextAttach(__ecsmFindHandle handle, uint32_t size, uint32_t* recordSize, void* buffer) {
    return ecsmStatusFindNext(handle, size, recordSize, buffer);
}

void ecsmStatusFindDetach(__ecsmFindHandle handle) {
    std::lock_guard lock(global().mutex);
    // Checks the handle and leaves the enumeration open; it still has to be closed.
    checked(handle);
}

void ecsmStatusFindClose(__ecsmFindHandle handle) {
    std::lock_guard lock(global().mutex);
    checked(handle);
    ecsmDatasetHandleClose(handle->dataset);
    global().finds.remove_if([&](const auto& f) { return f.get() == handle; });
}

void ecsmJanitor(const void* janitorJob, uint32_t days) {
    // Computed once, so both purges use the same limit. An error in the first is printed and the
    // second still runs; an error in the second goes to the caller.
    const pidtTime limit = ecsmCutOff(days);
    TRY {
        const uint32_t files = jobLogsDelete(limit);
        if (files) {
            // Two numbers of the same kind are attached, hence gseaAllowMultiple. The files are
            // counted in pairs: 6 deleted files are reported as 3 logs.
            gseaAttachNumber(KRgseaUINT32, files / 2, gseaAllowMultiple);
            gseaAttachNumber(KRgseaUINT32, days, gseaAllowMultiple);
            ecsmStatusSet(janitorJob, ecsmStatusJobLogsDeleted, FALSE);
        }
    } CATCH {
        printError(u"\tecsmJanitor caught an error while trying to delete job status dataset files.  ERROR...",
                   CATCH_CODE);
        print(u"\tecsmJanitor (ecsm.c) continuing on.  Attempting to purge old system status records.\n\n");
    } END
    const uint32_t records = systemRecordsDelete(limit);
    if (records) {
        gseaAttachNumber(KRgseaUINT32, records, gseaAllowMultiple);
        gseaAttachNumber(KRgseaUINT32, days, gseaAllowMultiple);
        ecsmStatusSet(janitorJob, ecsmStatusRecordsDeleted, FALSE);
    }
}
