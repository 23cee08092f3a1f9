// The notification dispatcher: each batch the session's notification
// thread receives is walked record by record, keeping the server
// object's pair and job caches and the cached jobs' status up to date
// and calling the application's callbacks. Lock order: the iterator,
// then the server object, then a job.
#include <algorithm>
#include <cstring>

#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/objob.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ti/tiwire.h"

namespace {

// Checks each record's length and type in Notify before Event reads it, so that Event can use
// fixed offsets: length at 0, type at 4, fields from 8. Event handles pair, job and job status
// records itself and hands tape and recovery records to TapeEvent and RecoveryEvent. Job new,
// state and gone records, and pair new and gone records, are dropped until the matching list has
// been loaded. Pair and job callbacks are called with the server object's lock held.
uint32_t eventWord(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The words fill the struct by position, so its member order has to match the record's.
KRecJobDescriptorStruct descriptorAt(const uint8_t* p) {
    return {eventWord(p), eventWord(p + 4), eventWord(p + 8), eventWord(p + 12)};
}

// The zero-terminated text at `at` of a record of `n` bytes into a field
// of `chars` characters (at most chars - 1 taken); the offset after its
// terminator.
uint32_t textAt(const uint8_t* record, uint32_t n, uint32_t at, char16_t* field, uint32_t chars) {
    // Characters beyond chars - 1 are dropped but still walked over, so the returned offset is
    // right even for a cut text. No terminator is written, so the field has to be zeroed
    // beforehand.
    uint32_t taken = 0;
    for (; at + 1 < n; at += 2) {
        const char16_t c = static_cast<char16_t>(record[at] | record[at + 1] << 8);
        if (c == 0) return at + 2;
        if (taken + 1 < chars) field[taken++] = c;
    }
    // With no terminator found, returning n leaves a following call nothing to read.
    return n;
}

// 10 becomes 16, and 16 stays 16.
uint32_t round8(uint32_t v) { return (v + 7) & ~7u; }

// The least length of each event type's fields (0: no fields read).
constexpr uint32_t kEventLeast[] = {0,  20, tiJobNewNames + 8, 28, 28, tiStatusEventHead, 0, tiStatusEventHead,
                                    8 + sizeof(KRpsPlatformPairStruct), 12, 9, 12, 12, 16, 16, 9, 16, 12,
                                    264, 264, 12, 16};

const char* libraryAttention(uint32_t status) {
    switch (status) {
        case 1: return "No attention required";
        case 2: return "Attention required";
        case 3: return "Attention required immediately";
        default: return "";
    }
}

}  // namespace

void CObServer::Notify(uint32_t length, const void* batch) {
    const auto* b = static_cast<const uint8_t*>(batch);
    uint32_t at = 0;
    // at never passes length, so the unsigned subtraction cannot wrap. A tail shorter than a
    // header is ignored.
    while (length - at >= tiEventHeaderSize) {
        const uint8_t* record = b + at;
        const uint32_t n = eventWord(record), type = eventWord(record + 4), unread = length - at;
        // A record shorter than its head would never move the walk on; one
        // longer than what is left would be read past the batch.
        if (n < tiEventHeaderSize || n > unread) {
            kr::debugOutput(kr::format8("OB: Bad event, type=%ld, nBytes=%ld\n", static_cast<int32_t>(type),
                                        static_cast<int32_t>(n)));
            return;
        }
        // This test also keeps type a valid index into kEventLeast, whose entries run from 0 to
        // 21. An unknown or short record is logged and the walk goes on behind it, since its
        // length is still usable.
        if (type < 1 || type > 21) {
            kr::debugOutput(kr::format8("OB: Unknown event, type=%ld, nBytes=%ld\n", static_cast<int32_t>(type),
                                        static_cast<int32_t>(n)));
        } else if (n < kEventLeast[type]) {
            kr::debugOutput(kr::format8("OB: Short event, type=%ld, nBytes=%ld\n", static_cast<int32_t>(type),
                                        static_cast<int32_t>(n)));
        } else {
            Event(type, record, n);
        }
        // Longer records were turned away above, so this one ends exactly where the batch does.
        if (n >= unread) return;
        at += n;
    }
}

void CObServer::Event(uint32_t type, const uint8_t* e, uint32_t n) {
    switch (type) {
        case KRtiEventPPState: {
            const uint32_t id = eventWord(e + 8), state = eventWord(e + 12), address = eventWord(e + 16);
            std::lock_guard lock(m_pInfo->lock);
            // Pairs marked gone are not left out here; they still take a new state and are
            // reported.
            for (auto& p : m_Pairs) {
                if (p->m_ID != id) continue;
                // An address of 0 keeps the one already known for the source. A new address alone
                // causes no callback.
                if (address != 0) {
                    std::lock_guard source(p->m_pSource->m_pInfo->lock);
                    p->m_pSource->m_pInfo->address = address;
                }
                if (p->m_State != state) {
                    p->m_State = state;
                    if (m_pfnPairNotify) m_pfnPairNotify(m_PairNotifyContext, p.get());
                }
            }
            return;
        }
        case KRtiEventJobNew: {
            // make_unique zeroes the struct, which is what terminates the names textAt fills in.
            auto info = std::make_unique<KRecjcJobInfoStruct>();
            info->jobID = descriptorAt(e + 8);
            info->jobState = eventWord(e + 24);
            std::memcpy(&info->jobParams, e + tiJobNewParams, tiJobParamsSize);
            info->timeStarted = info->timeUpdated = eventWord(e + tiJobNewTimeStarted);
            uint32_t next = textAt(e, n, 8 + tiJobNewNames, info->jobName, 260);
            // Each name starts at a multiple of 8 counted from offset 8. A name of one character
            // at 848 ends at 852; 844 rounds up to 848, so the source name is read at 856.
            next = textAt(e, n, 8 + round8(next - 8), info->sourceName, 128);
            textAt(e, n, 8 + round8(next - 8), info->destName, 128);
            {
                // Checked in a scope of its own, because this lock has to be released before the
                // iterator's can be taken in the right order.
                std::lock_guard lock(m_pInfo->lock);
                if (!m_bJobsLoaded) {
                    kr::debugOutput("OB: Ignored new job\n");
                    return;
                }
            }
            std::lock_guard outer(*m_pOwner);
            std::lock_guard lock(m_pInfo->lock);
            auto job = std::make_unique<CObJob>(this, *info);
            // A repeated announcement keeps the cached object, so pointers to it stay valid, and
            // the job just built is discarded. A different state is reported as a change, reason
            // 2, not as a new job, reason 0.
            if (CObJob* known = CachedJob(info->jobID)) {
                kr::debugOutput("OB: Already knew about new job\n");
                if (known->m_State != info->jobState) {
                    known->m_State = info->jobState;
                    if (m_pfnJobNotify) m_pfnJobNotify(m_JobNotifyContext, this, known, 2);
                }
                return;
            }
            // Both pointers are taken before the move, which leaves job null.
            CObJob* added = job.get();
            CObServer* source = job->m_pSource;
            m_Jobs.push_back(std::move(job));
            Mirror(*info, source, false);
            if (m_pfnJobNotify) m_pfnJobNotify(m_JobNotifyContext, this, added, 0);
            return;
        }
        case KRtiEventJobState: {
            const KRecJobDescriptorStruct d = descriptorAt(e + 8);
            std::lock_guard lock(m_pInfo->lock);
            if (!m_bJobsLoaded) {
                kr::debugOutput("OB: Ignored job state\n");
                return;
            }
            CObJob* job = CachedJob(d);
            const uint32_t state = eventWord(e + 24);
            // A job not in the cache and a state already known are passed over without a callback.
            if (job && job->m_State != state) {
                job->m_State = state;
                if (m_pfnJobNotify) m_pfnJobNotify(m_JobNotifyContext, this, job, 2);
            }
            return;
        }
        case KRtiEventJobGone: {
            const KRecJobDescriptorStruct d = descriptorAt(e + 8);
            {
                std::lock_guard lock(m_pInfo->lock);
                if (!m_bJobsLoaded) {
                    kr::debugOutput("OB: Ignored job gone\n");
                    return;
                }
            }
            std::lock_guard outer(*m_pOwner);
            std::lock_guard lock(m_pInfo->lock);
            auto it = std::find_if(m_Jobs.begin(), m_Jobs.end(), [&](const auto& j) { return j->IsSameJob(&d); });
            if (it == m_Jobs.end()) return;
            // Out of the cache but still owned here, so the callback, reason 1, and Mirror get a
            // live object. It is destroyed on return while both locks are still held, so the
            // application must not keep the pointer past the callback.
            std::unique_ptr<CObJob> job = std::move(*it);
            m_Jobs.erase(it);
            job->m_State = eventWord(e + 24);
            if (m_pfnJobNotify) m_pfnJobNotify(m_JobNotifyContext, this, job.get(), 1);
            KRecjcJobInfoStruct gone{};
            gone.jobID = d;
            Mirror(gone, job->m_pSource, true);
            return;
        }
        case KRtiEventMainStatus:
        case KRtiEventRunningStatus: {
            const KRecJobDescriptorStruct d = descriptorAt(e + 8);
            std::lock_guard lock(m_pInfo->lock);
            CObJob* job = CachedJob(d);
            // Status is taken for a cached job whose m_pLock is set; otherwise the record is
            // dropped.
            if (!job || !job->m_pLock) return;
            // Notify has made sure that n covers tiStatusEventHead, so neither subtraction can go
            // below zero.
            if (type == KRtiEventMainStatus)
                job->LocalSetMainStatus(e + tiStatusEventHead, n - tiStatusEventHead);
            else
                job->LocalSetRunningStatus(e + tiStatusEventHead, int64_t{n} - tiStatusEventHead);
            return;
        }
        case KRtiEventPPNew: {
            KRpsPlatformPairStruct r;
            // Copied out rather than read in place, as a record in the batch need not be aligned
            // for the struct.
            std::memcpy(&r, e + 8, sizeof r);
            {
                std::lock_guard lock(m_pInfo->lock);
                if (!m_bPairsLoaded) return;
            }
            // Runs with this server's lock released, which is why the loaded flag was checked in a
            // separate scope and the lock is taken again below.
            CObServer* source = PairSourceFound(r);
            std::lock_guard lock(m_pInfo->lock);
            CObPlatformPair* pair = nullptr;
            for (auto& p : m_Pairs)
                if (p->m_ID == r.idPP) pair = p.get();
            // A pair already listed is the same pair again.
            if (pair) {
                pair->Take(r);
                pair->m_bGone = 0;
            } else {
                // Held by unique_ptr, so pair pointers given to callbacks stay valid when the
                // vector grows.
                m_Pairs.push_back(std::make_unique<CObPlatformPair>(this, source, r));
                pair = m_Pairs.back().get();
            }
            if (m_pfnPairNotify) m_pfnPairNotify(m_PairNotifyContext, pair);
            return;
        }
        case KRtiEventPPGone: {
            const uint32_t id = eventWord(e + 8);
            std::lock_guard lock(m_pInfo->lock);
            if (!m_bPairsLoaded) return;
            for (auto& p : m_Pairs)
                if (p->m_ID == id) {
                    // The pair is marked, not erased, so pointers to it stay valid. A later
                    // KRtiEventPPNew with the same id clears the mark.
                    p->m_bGone = 1;
                    p->m_State = 1;
                    if (m_pfnPairNotify) m_pfnPairNotify(m_PairNotifyContext, p.get());
                }
            return;
        }
        case KRtiEventLibraryStatusUpdate:
            TapeEvent(type, e, n);
            return;
        case KRtiEventReportReady:
        case KRtiEventHistoricScanProgress:
        case KRtiEventInstanceReport:
        case KRtiEventDRScanProgress:
        case KRtiEventDRTapeProgress:
        case KRtiEventDRRestoreComplete:
        case KRtiEventDRStateChange:
        case KRtiEventCatalogAdd:
        case KRtiEventCatalogDelete:
            RecoveryEvent(type, e, n);
            return;
        case KRtiEventLibMainStatus: {
            const uint32_t status = eventWord(e + 8);
            kr::debugOutput(kr::format8("OB: LibMainStatus %d (%s)\n", static_cast<int32_t>(status),
                                        std::string(libraryAttention(status))));
            TapeEvent(type, e, n);
            return;
        }
        case KRtiEventTapeDetails:
            // n - 8 leaves the length and type words out of the logged size.
            kr::debugOutput(kr::format8("OB: Tape details, %d items, nBytes=%d\n",
                                        static_cast<int32_t>(eventWord(e + 12)), static_cast<int32_t>(n - 8)));
            TapeEvent(type, e, n);
            return;
        default:
            // Alerts are not followed.
            return;
    }
}
