// The sending side of the notification events: the builders of the
// events made at send time, the batches, and the thread "Client
// Notification" of each session record.
//
// A console reads one batch of at most 65536 bytes at a time and the
// channel refuses a longer one, so a session's pending events go out as
// as many batches of at most that size as they need, in list order, in
// the same interval.
#include <chrono>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/csnotify.h"
#include "service/ec/sm/ecsm.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tiwire.h"

static_assert(tiBatchMax == csNotifyBatchMax);

using namespace ti;

namespace {

// A job-status event: the job at 8, the statuses at 24.
void statusBuild(__tiEventHeader& entry, uint32_t type, uint32_t size, BOOLEAN mainOnly, bool dropEmpty) {
    std::vector<uint8_t> r = eventRecord(type, size);
    putJob(r, 8, entry.Job);
    uint32_t bytes = 0;
    // Statuses that do not all fit still go out as far as they fit; any
    // other failure (the job no longer active) drops the event.
    TRY {
        ecsmRunningGet(&entry.Job, mainOnly, size - tiStatusEventHead, &bytes, r.data() + tiStatusEventHead);
    } CATCH {
        if (CATCH_CODE != ecsmErrorBufferSmall) THROW_LAST;
    } END
    if (bytes == 0 && dropEmpty) return;
    bytes = std::min(bytes, size - tiStatusEventHead);
    r.resize(tiStatusEventHead + bytes);
    put32(r, 0, static_cast<uint32_t>(r.size()));
    entry.EventBuffer = std::move(r);
}

// The bytes of one tape detail item.
uint32_t itemSize(const msTapeActionStatus& s) {
    const msTapeActionRunningStatus* rs = s.Status;
    if (!rs) return tiTapeItemHead;
    const auto name = static_cast<uint32_t>(fieldText(rs->ProcessedObject, std::size(rs->ProcessedObject)).size());
    if (rs->Type == msTapeActionRunningStatusTypeStream) return tiRound8(tiTapeItemRunning + 2 * (name + 1));
    if (rs->Type == msTapeActionRunningStatusTypeFile) {
        const auto policy = static_cast<uint32_t>(fieldText(rs->PolicyName, std::size(rs->PolicyName)).size());
        return tiRound8(tiRound8(tiTapeItemRunning + 2 * (name + 1)) + 2 * (policy + 1));
    }
    return tiTapeItemHead;
}

void itemWrite(std::vector<uint8_t>& r, uint32_t at, const msTapeActionStatus& s, uint32_t size) {
    put32(r, at, size);
    put16(r, at + 4, s.TapeId);
    put32(r, at + 8, s.JukeBox ? s.JukeBox->ObjectId : 0);
    put32(r, at + 12, s.Type);
    put32(r, at + 16, s.DriveStatus);
    put32(r, at + 20, s.Objects);
    put32(r, at + 24, static_cast<uint32_t>(s.OldestElement));
    const msTapeActionRunningStatus* rs = s.Status;
    if (!rs || size == tiTapeItemHead) return;
    const std::u16string_view name = fieldText(rs->ProcessedObject, std::size(rs->ProcessedObject));
    put32(r, at + 28, tiTapeItemHead);
    put32(r, at + 32, tiTapeItemRunning);
    put32(r, at + 36, rs->KBProcessedForObject);
    put32(r, at + 40, rs->Action);
    put32(r, at + 44, rs->Type);
    putText(r, at + tiTapeItemRunning, name);
    if (rs->Type == msTapeActionRunningStatusTypeStream) {
        put32(r, at + 48, rs->KBProcessedForTape);
        put32(r, at + 52, rs->TotalKBToBeProcessedForTape);
        return;
    }
    const uint32_t policyAt = tiRound8(tiTapeItemRunning + 2 * static_cast<uint32_t>(name.size() + 1));
    r[at + 48] = rs->Grouped ? 1 : 0;
    put32(r, at + 52, policyAt);
    put32(r, at + 56, rs->SubObjectsProcessed);
    put32(r, at + 60, rs->TotalSubObjectsToProcess);
    putText(r, at + policyAt, fieldText(rs->PolicyName, std::size(rs->PolicyName)));
}

}  // namespace

void __tiMainStatusBuild(__tiEventHeader& entry) {
    statusBuild(entry, KRtiEventMainStatus, tiMainStatusEventSize, TRUE, true);
}

void __tiRunningStatusBuild(__tiEventHeader& entry) {
    statusBuild(entry, KRtiEventRunningStatus, tiRunningStatusEventSize, FALSE, false);
}

std::vector<uint8_t> __tiTapeDetailsRecord(uint32_t status, const std::vector<msTapeActionStatus>& items) {
    // Only the items that fit into one batch: a longer record could never
    // be sent.
    std::vector<uint32_t> sizes;
    uint32_t total = tiTapeDetailsHead;
    for (const msTapeActionStatus& s : items) {
        const bool known = !s.Status || s.Status->Type == msTapeActionRunningStatusTypeFile ||
                           s.Status->Type == msTapeActionRunningStatusTypeStream;
        if (!known) pitBreakpoint(pitBreakpointNoStackTrace);
        const uint32_t n = itemSize(s);
        if (total + n > tiBatchMax) break;
        sizes.push_back(n);
        total += n;
    }
    std::vector<uint8_t> r = eventRecord(KRtiEventTapeDetails, total);
    put32(r, 8, status);
    put32(r, 12, static_cast<uint32_t>(sizes.size()));
    uint32_t at = tiTapeDetailsHead;
    for (size_t i = 0; i < sizes.size(); ++i) {
        itemWrite(r, at, items[i], sizes[i]);
        at += sizes[i];
    }
    return r;
}

void __tiTapeDetailsBuild(__tiEventHeader& entry) {
    const msTapeActionStatusList* list = mstmTapeRunningStatusListLock();
    std::vector<uint8_t> record;
    TRY {
        record = __tiTapeDetailsRecord(__tiGlobal.CachedLibMainStatus.load(), *list);
    } CATCH {
        mstmTapeRunningStatusListUnlock(list);
        THROW_LAST;
    } END
    mstmTapeRunningStatusListUnlock(list);
    entry.EventBuffer = std::move(record);
}

std::vector<tiBatch> __tiEventBatchesTake(__tiClientState* record) {
    std::lock_guard events(record->MutexListEvents);
    std::vector<tiBatch> batches;
    for (__tiEventHeader& e : record->ListEvents) {
        if (e.InfoGather) {
            TRY {
                e.InfoGather(e);
            } CATCH {
                e.EventBuffer.clear();
            } END
        }
        if (e.EventBuffer.empty()) continue;
        if (batches.empty() || batches.back().Bytes.size() + e.EventBuffer.size() > tiBatchMax)
            batches.emplace_back();
        tiBatch& b = batches.back();
        b.Bytes.insert(b.Bytes.end(), e.EventBuffer.begin(), e.EventBuffer.end());
        ++b.Events;
    }
    record->ListEvents.clear();
    return batches;
}

void __tiClientNotifyThreadFunc(void* argument) {
    auto* record = static_cast<__tiClientState*>(argument);
    for (;;) {
        {
            std::unique_lock lock(record->DieMutex);
            const auto interval = std::chrono::milliseconds(__tiGlobal.dwClientNotifyMS.load());
            if (record->DieCondition.wait_for(lock, interval, [record] { return record->bDie; })) break;
        }
        KRcsHandle session = nullptr;
        std::vector<tiBatch> batches;
        {
            std::lock_guard lock(__tiGlobal.MutexClientNotify);
            session = record->csHandle;
            if (!session) break;
            batches = __tiEventBatchesTake(record);
        }
        for (const tiBatch& b : batches) {
            TRY {
                csAdminNotify(session, static_cast<uint32_t>(b.Bytes.size()), b.Bytes.data());
                tiPrint(2, u"CliSta %lx notify %ld events, %ld bytes\n", tiAddr(record), b.Events, b.Bytes.size());
            } CATCH {
                tiErrorPrint(u"csAdminNotify error", CATCH_CODE);
            } END
        }
    }
    {
        // Under the client mutex, so that a walk of the records never meets
        // a session that this let go.
        std::lock_guard lock(__tiGlobal.MutexClientNotify);
        if (KRcsHandle session = record->csHandle) {
            record->csHandle = nullptr;
            csHandleDereference(session, u"__tiClientNotifyThreadFunc");
        }
    }
    __tiCSMemPtrRelease(record);
}
