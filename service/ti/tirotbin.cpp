// The rotation bins of a storage server's tapes as a console lists them,
// and the operations on a listed bin. A console names a bin only by what
// its listing returned, so the listing's handle keeps every bin it gave
// out until the console closes it.
#include <algorithm>
#include <memory>
#include <vector>

#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mssrec.h"
#include "service/ti/ti_internal.h"

namespace {

constexpr uint32_t kTape = tiRoleStorageServer | tiRoleNotDRMode;  // 6
constexpr uint32_t kErrorBinUnknown = 0x9021100A;
constexpr uint32_t kErrorBinOperation = 0x9021100B;
constexpr uint32_t kAllTapeTypes = 2;
constexpr uint32_t kBinListGrowth = 10;
enum : uint32_t { kBinExpire = 1, kBinPermanent = 2 };

// Handle type 9: the scan over every bin, and the bins given out.
class RotBinScan final : public tiEnumScan {
public:
    RotBinScan() {
        Bins.reserve(kBinListGrowth);
        pending_ = mssRotBinScanOpen(kAllTapeTypes, msRotBinTypeAll, &scan_);
    }
    ~RotBinScan() override { close(); }
    // Passing over an empty bin goes through the loop's own step. A bin that finds no slot leaves
    // pending_ where it is, so the next call describes it again and no bin is lost between two
    // batches.
    Fetch next(tiEnumOut& out) override {
        for (; pending_; pending_ = mssRotBinScanNext(scan_)) {
            KRtiRotationBinStruct r{};
            if (!describe(*pending_, r)) continue;  // a bin without tapes is not shown
            auto* slot = out.slot<KRtiRotationBinStruct>();
            if (!slot) return Full;
            *slot = r;
            // Room grows by at least ten bins at a time: the eleventh bin finds size and capacity
            // equal at 10 and asks for 20.
            if (Bins.size() == Bins.capacity()) Bins.reserve(Bins.size() + kBinListGrowth);
            Bins.push_back(*pending_);
            pending_ = mssRotBinScanNext(scan_);
            return Record;
        }
        return End;
    }
    // Clearing scan_ makes a second close harmless, which the destructor relies on after an
    // explicit close. With pending_ null, next answers End. Bins stays as it is.
    void close() override {
        if (scan_) mssRotBinScanClose(scan_);
        scan_ = nullptr;
        pending_ = nullptr;
    }

    std::vector<KRmsRotationBinStruct> Bins;

private:
    // The bin's record with its tapes' range and dates; false when it
    // holds no tape.
    static bool describe(const KRmsRotationBinStruct& bin, KRtiRotationBinStruct& r) {
        r.Bin = bin;
        // The record number is what a console sends back as binHandle, and KRtiRotBinDoOperation_s
        // compares it with RecordNo.
        r.Handle = bin.RecordNo;
        r.StartDate = bin.CreationDateTime;
        bool any = false;
        msRotBinEltScanHandle elts = nullptr;
        for (KRmsRotationBinElementStruct* e = mssRotBinEltScanOpen(&bin, &elts); e; e = mssRotBinEltScanNext(elts)) {
            if (e->Type != msRotBinEltTypeTape) continue;
            KRmsMediaStruct m{};
            mssMediaGet(e->TapeId, &m);
            // The first tape sets both ends, because a minimum against the zeroed FirstTape would
            // stay 0. Tapes 12, 7 and 9 give FirstTape 12, 7, 7 and LastTape 12 throughout.
            r.FirstTape = any ? std::min(r.FirstTape, e->TapeId) : e->TapeId;
            r.LastTape = any ? std::max(r.LastTape, e->TapeId) : e->TapeId;
            r.EndDate = std::max(r.EndDate, m.LastWriteDateTime);
            any = true;
        }
        return any;
    }

    msRotBinScanHandle scan_ = nullptr;
    // The next bin to report, not yet in Bins; null once the scan has ended or was closed.
    KRmsRotationBinStruct* pending_ = nullptr;
};

void KRtiRotationBinEnum_s(KRcsHandle session, uint32_t* handle, uint32_t count, uint32_t* returned,
                           KRtiRotationBinStruct* bins) {
    *returned = 0;
    tiServerRoleCheck(kTape);
    // A new listing must ask for at least one bin; a count of 0 is let through here when a handle
    // is given.
    if (*handle == 0 && count == 0) THROW(tiErrorBufferSize);
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeRotbin;
    // The handle has to outlive the end of the listing, since operations on the listed bins look
    // them up through it.
    kind.EndKeepsHandle = true;
    tiEnumOut out(bins, count * uint32_t(sizeof(KRtiRotationBinStruct)), sizeof(KRtiRotationBinStruct));
    *handle = tiEnumerate(record.get(), *handle, kind, count, out,
                          [](tiEnumOut&) { return std::make_unique<RotBinScan>(); });
    *returned = out.count();
}

void KRtiRotBinDoOperation_s(KRcsHandle session, uint32_t handle, uint32_t binHandle, uint32_t operation,
                             uint32_t* permanent) {
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    __tiEnumHandle* h = __tiEnumHandleCheck(handle, record.get(), __tiHandleTypeRotbin);
    // Both ways out call tiEnumHandleDone once: a throw, including those for an unknown bin or
    // operation, passes through the CATCH, and success reaches the call after it. For
    // kBinPermanent just the low byte of the value counts, so 0x100 or a null pointer turns the
    // setting off.
    TRY {
        const auto* scan = static_cast<const RotBinScan*>(h->Scan.get());
        const auto bin = std::find_if(scan->Bins.begin(), scan->Bins.end(),
                                      [&](const KRmsRotationBinStruct& b) { return b.RecordNo == binHandle; });
        if (bin == scan->Bins.end()) THROW(kErrorBinUnknown);
        if (operation == kBinExpire)
            mssRotBinExpire(&*bin, nullptr);
        else if (operation == kBinPermanent)
            mssRotBinPermanentSet(&*bin, (permanent && (*permanent & 0xFF)) ? TRUE : FALSE);
        else
            THROW(kErrorBinOperation);
    } CATCH {
        tiEnumHandleDone(record.get(), h, false);
        THROW_LAST;
    } END
    tiEnumHandleDone(record.get(), h, false);
}

}  // namespace

void __tiRotBinEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiRotationBinEnum_s, KRtiRotationBinEnum_s, on);
    tiEntrySet(t.KRtiRotBinDoOperation_s, tiCommitted<KRtiRotBinDoOperation_s>::call, on);
}
