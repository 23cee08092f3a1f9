// What the parts of the media database share inside media services: the
// dataset handle closed on every path, the dataset-action guard as a
// scope, the first package of a record, a record stored over its first
// package, the named operation that prints its errors, and the helpers of
// the "Media" dataset.
#pragma once

#include <cstdint>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ds/dm/dsdm.h"
#include "service/ms/ms/ms.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mssrec.h"

// The next id of a new tape of `type` from the media set's counter; an id
// outside the type's range is refused (0x900927C0, recorded with its
// alert). mssTapeIdAdvance moves the counter on.
uint16_t mssTapeIdTake(msMediaSetHandle set, uint32_t type);
void mssTapeIdAdvance(msMediaSetHandle set, uint32_t type);

namespace mss {

// The one home of a drive held by a thread of media services: from
// driveServe on the drive serves `tq` (null for work of no tape queue)
// from the calling thread, and Running; driveRelease lets it go again.
void driveServe(_msDevHandle drive, msqTapeQueueHandle tq);
void driveRelease(_msDevHandle drive);
// The MINWRITE check of a tape the drive filled up: too few blocks pause
// the drive's library (0x90092766), except in the evaluation set-up.
void minWriteCheck(_msDevHandle drive, bool evaluation);

inline constexpr BOOLEAN kProtected = TRUE;
inline constexpr uint32_t kSizeHint = 512;
inline constexpr char16_t kMedia[] = u"Media";
inline constexpr char16_t kMediaSet[] = u"MediaSet";
inline constexpr char16_t kJukeBox[] = u"JukeBox";
inline constexpr char16_t kDevice[] = u"Device";
inline constexpr char16_t kRotBin[] = u"RotBin";

// An open dataset handle closed on every path (a located record is
// released with it).
class Dataset {
public:
    explicit Dataset(const char16_t* name) : h_(dsdmDatasetOpen(name, kProtected, kSizeHint)) {}
    ~Dataset() { dsdmDatasetClose(h_); }
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    __dsdmDatasetHandle get() const { return h_; }
    operator __dsdmDatasetHandle() const { return h_; }

private:
    __dsdmDatasetHandle h_;
};

// The dataset-action guard as a scope.
class DatasetAction {
public:
    explicit DatasetAction(_msMigrationHandle g) : g_(g) { msDatasetActionBegin(g_, nullptr); }
    ~DatasetAction() { msDatasetActionEnd(g_); }
    DatasetAction(const DatasetAction&) = delete;
    DatasetAction& operator=(const DatasetAction&) = delete;

private:
    _msMigrationHandle g_;
};

// The dataset-action guard around `f`, ended on every path.
template <class F>
void datasetAction(_msMigrationHandle g, F f) {
    DatasetAction action(g);
    f();
}

// Prints "<operation>" with the error text on the error screen.
void errorShow(const char16_t* operation, uint32_t code);

// Runs `f`; an error is printed with the operation's name and rethrown.
template <class F>
void named(const char16_t* operation, F f) {
    TRY {
        f();
    } CATCH {
        errorShow(operation, CATCH_CODE);
        THROW_LAST;
    } END
}

// The first package of the located record when it is of `type` and holds
// the record; else null.
template <class R>
uint8_t* firstPackage(__dsdmDatasetHandle h, dsdmPackageType type) {
    auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
    if (!p || dsdmPackageTypeGet(p) != type || dsdmPackageDataSizeGet(p) < mssRecordSize<R>) return nullptr;
    return p;
}

// The first package after `after` (the first of the record for null) of
// `type`, or null.
uint8_t* packageFind(__dsdmDatasetHandle h, uint8_t* after, dsdmPackageType type);

template <class R>
R packageRead(const uint8_t* p) {
    R r{};
    mssRecordGet(p, mssRecordSize<R>, r);
    return r;
}

// Appends a package holding `record`.
template <class R>
void packageAppend(__dsdmDatasetHandle h, dsdmPackageType type, const R& record) {
    mssRecordPut(record, static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, type, mssRecordSize<R>)));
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

// Locates the record of a key (0x90060A07 when there is none).
inline void keyLocate(__dsdmDatasetHandle h, uint32_t key) { dsdmRecordLocateByKey(h, 0, &key); }
inline bool keyFind(__dsdmDatasetHandle h, uint32_t key) {
    if (!dsdmRecordKeyExists(h, 0, &key)) return false;
    dsdmRecordLocateByKey(h, 0, &key);
    return true;
}

// The located tape record's first package (0x90060A07 for a record
// without one).
uint8_t* mediaPackage(__dsdmDatasetHandle h);

// Changes a tape's record in one transaction: `change`(record) may
// modify it; it is written back unless `change` returns false.
template <class F>
void mediaChange(__dsdmDatasetHandle h, uint16_t tape, F change) {
    keyLocate(h, tape);
    dsdmTransactionBegin(TRUE, h);
    uint8_t* p = mediaPackage(h);
    KRmsMediaStruct m = packageRead<KRmsMediaStruct>(p);
    if (change(m)) mssRecordPut(m, p);
    dsdmRecordRelease(h);
}

// The on-line copy of a tape in any library (its Id, and a DataType other
// than Unknown and Empty), or null. Under the media-services mutex.
_msOLMHandle olmOfTape(_msMigrationHandle g, uint16_t tape);

// The reusable-tape table's entries.
struct TapeListElement {
    uint16_t Tape;
    uint32_t State;  // msTapeListEltState
    BOOLEAN Lost;
};
// The entry of a tape, or false.
bool tapeListGet(__gshHandleStruct* table, uint16_t tape, TapeListElement& out);
void tapeListPut(__gshHandleStruct* table, const TapeListElement& e);
void tapeListDelete(__gshHandleStruct* table, uint16_t tape);
// The tape is in hand again (found, or back in a library): an entry only
// for its loss goes, any other entry is no longer lost.
void tapeListFound(__gshHandleStruct* table, uint16_t tape);

// Seconds since 1970.
int32_t now();

}  // namespace mss

namespace mss {
// The rule of every write-back of an on-line copy: a copy that says
// "never written" (LastWriteDateTime or KBytesWritten 0) does not
// overwrite a record that was written; the refusal is logged at
// verbosity 3.
bool writeBackAllowed(const KRmsMediaStruct& record, const KRmsMediaStruct& copy);
}  // namespace mss
