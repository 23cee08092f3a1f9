// The verification of a library after the operator has had it open: its
// slots listed again and compared with what they held before, a cleaning
// tape kept as such, the slots the operator changed inventoried again.
#include <atomic>
#include <memory>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/jb/msjb_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"

namespace {

// Checks a library's slots against a snapshot of them on a background thread.
// mstmJukeBoxVerifyStart checks the connection handle, copies the caller's argument and starts
// verifyThread. That thread takes the snapshot, reserves the library, runs verify, releases the
// reservation and only then reports through the completion callback. The count in verifyThreads
// lets mstmThreadsWait hold its caller until the threads are through.
constexpr uint32_t kThreadStack = 16 * 1024;
constexpr uint32_t kStatusSlotEmptied = 0x90092784;
// With this HeadCleanConstant, verify does not turn the last slot's tape into a cleaning tape.
constexpr uint32_t kNeverCleaned = 0xFFFFFFFF;

std::atomic<uint32_t> verifyThreads{0};

struct VerifyArgument {
    _msJBHandle JukeBox;
    mstmJukeBoxVerifyCompFunc CompFunc;
    std::vector<uint8_t> CompFuncArg;  // the caller's block, copied
};

void complete(const VerifyArgument& a, BOOLEAN result) {
    if (!a.CompFunc) return;
    void* arg = a.CompFuncArg.empty() ? nullptr : const_cast<uint8_t*>(a.CompFuncArg.data());
    a.CompFunc(a.JukeBox, result, uint32_t(a.CompFuncArg.size()), arg);
}

// What a slot held before the operator opened the library.
struct SlotBefore {
    // Stays false for a slot that no scanned record fell into, so verify has nothing to compare
    // there.
    bool Known = false;
    KRmsOLMStruct Public{};
    BOOLEAN Changed = FALSE;
};
typedef std::vector<SlotBefore> Snapshot;

// The devices' elements are counted before the slots: with two devices, element 5 is index 3. The
// result is signed, so an element number below the device count turns negative and fails the
// callers' range checks instead of wrapping.
int64_t slotIndex(_msJBHandle j, _msOLMHandle o) {
    return int64_t(o->ElementNumber) - (j->DeviceList ? int64_t(j->DeviceList->size()) : 0);
}

// By slot index; a tape the records place in no slot is left out.
Snapshot snapshot(_msJBHandle j) {
    Snapshot slots(j->Public.Slots);
    for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) {
        const int64_t i = slotIndex(j, o);
        if (i < 0 || i >= int64_t(slots.size())) continue;
        slots[std::size_t(i)] = {true, o->Public, o->Changed};
    }
    return slots;
}

const SlotBefore* before(const Snapshot& s, _msJBHandle j, _msOLMHandle o) {
    const int64_t i = slotIndex(j, o);
    return i >= 0 && i < int64_t(s.size()) && s[std::size_t(i)].Known ? &s[std::size_t(i)] : nullptr;
}

bool emptySlot(const KRmsOLMStruct& p) { return p.Media.DataType == msMediaDataTypeEmpty; }

BOOLEAN verify(_msJBHandle j, const Snapshot& slots) {
    {
        std::lock_guard lists(j->ListMutex);
        _msmsOLMRescan(j);
    }
    if (msDRModeGet()) return TRUE;
    BOOLEAN result = TRUE;
    bool cleaningKept = false;
    // The first slot found to have lost its tape ends the scan, so the slots after it are neither
    // compared nor queued for inventory.
    for (_msOLMHandle c = msmsOLMScan(j, nullptr); c && result; c = msmsOLMScan(j, c)) {
        const SlotBefore* was = before(slots, j, c);
        if (emptySlot(c->Public)) {
            c->Changed = FALSE;
            if (was && !emptySlot(was->Public)) {
                result = FALSE;
                ms::errorPrint(u"_mstmJukeBoxVerify reporting a failure due to a slot being empty. Slot = %u\n",
                               c->Public.HomeSlotNumber);
                msjb::attachJukeBox(j);
                gseaAttachNumber(KRgseaSlotNumber, c->Public.HomeSlotNumber);
                ecsmStatusSet(nullptr, kStatusSlotEmptied, FALSE);
            }
            continue;
        }
        if (!was) continue;
        // The rescan's media record is replaced by the earlier one, and the pass below then looks
        // for no other cleaning tape.
        if (was->Public.Media.DataType == msMediaDataTypeCleaning) {
            c->Public.Media = was->Public.Media;
            cleaningKept = true;
        }
        // The snapshot's flag decides here, not the one the record carries after the rescan.
        if (was->Changed) {
            c->Changed = FALSE;
            msqJukeBoxActionAdd(msqJukeBoxQueueCreate(j->Public.Name, j), msqQueueTypeUserInventory,
                                uint16_t(c->Public.HomeSlotNumber), nullptr, 0, nullptr);
        }
        _msmsOLMPublicCopy(c);
    }
    // Without a known cleaning tape, the last slot is the candidate: slot 8 in a library of 8.
    if (!cleaningKept && j->Public.Slots > 1 && j->HeadCleanConstant != kNeverCleaned) {
        for (_msOLMHandle c = msmsOLMScan(j, nullptr); c; c = msmsOLMScan(j, c)) {
            if (c->Public.HomeSlotNumber != j->Public.Slots || emptySlot(c->Public)) continue;
            const SlotBefore* was = before(slots, j, c);
            // A tape that had an identity before is left alone; only one with id 0 or msTapeIdNone
            // becomes a cleaning tape.
            if (!was || (was->Public.Media.Id != 0 && was->Public.Media.Id != msTapeIdNone)) continue;
            mssCleaningTapeMake(j, c);
            _msmsOLMPublicCopy(c);
        }
    }
    return result;
}

void verifyThread(void* p) {
    std::unique_ptr<VerifyArgument> a(static_cast<VerifyArgument*>(p));
    _msJBHandle j = a->JukeBox;
    bool reserved = false;
    TRY {
        const Snapshot slots = snapshot(j);
        if (!_msObjectReserve(j->ResHandle, _msResTypeHardwareCheck, TRUE)) {
            complete(*a, FALSE);
        } else {
            reserved = true;
            const BOOLEAN result = verify(j, slots);
            // Cleared ahead of the release, so that an error thrown by the release does not make
            // the handler release a second time.
            reserved = false;
            _msObjectRelease(j->ResHandle);
            ms::infoPrint(0, u"Final status of tm juke verify = %u\n", uint32_t(result));
            complete(*a, result);
        }
    } CATCH {
        if (reserved) _msObjectRelease(j->ResHandle);
        complete(*a, FALSE);
        // Media-services errors end the verification quietly.
        if ((CATCH_CODE & 0x0FFF0000) != 0x00090000)
            gseaErrorStringPrint(u"mstm check slots", CATCH_CODE, nullptr, msGlobalGet()->ErrorScreen);
    } END
    verifyThreads.fetch_sub(1);
}

}  // namespace

void mstmJukeBoxVerifyStart(int32_t handle, _msJBHandle j, mstmJukeBoxVerifyCompFunc comp, uint32_t argumentSize,
                            const void* argument) {
    // Zero is refused by itself, as it would otherwise match a library whose ConHandle is 0.
    if (handle == 0 || handle != j->ConHandle) THROW(msjbErrorConHandle);
    auto a = std::make_unique<VerifyArgument>();
    a->JukeBox = j;
    a->CompFunc = comp;
    if (argument && argumentSize) {
        const auto* bytes = static_cast<const uint8_t*>(argument);
        a->CompFuncArg.assign(bytes, bytes + argumentSize);
    }
    // Counted before the thread exists, so that a wait beginning at once cannot miss it; a failed
    // start takes the count back.
    verifyThreads.fetch_add(1);
    TRY {
        pitThreadBegin(verifyThread, kThreadStack, a.get(), u"mstm check slots");
    } CATCH {
        verifyThreads.fetch_sub(1);
        THROW_LAST;
    } END
    (void)a.release();  // the thread owns it now
}

void mstmThreadsWait() {
    while (verifyThreads.load() != 0) pitDelay(10);
}
