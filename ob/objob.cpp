// Jobs: identity, the cached job's status and registrations, the status
// find, and the server's job finds.
#include "ob/objob.h"

#include <cstring>

#include "ob/obfind.h"
#include "ob/obiter.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

// Builds CObJob objects from the records a server sends and keeps cached ones in the servers' job
// lists. A CObJob in a caller's hands is a copy; statuses and callbacks belong to the cached job
// at its source server, which FindCached looks up by descriptor and returns with that server's
// info lock held. Server calls are made outside that lock, so the cached job is looked up again
// afterwards. The finds read batch by batch, carrying a scan word that is 0 when nothing is left;
// closing early makes one more call for an open scan.
uint32_t statusWord(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint32_t kJobsAsked = 10;
// Both the size asked for and the size of the find's buffer, which is why reported byte counts are
// cut down to it.
constexpr uint32_t kStatusBytes = 10000;

// A record's text field may fill its array without a terminator, so the length is bounded by the
// array.
std::u16string fieldOf(const char16_t* field, std::size_t size) { return {field, kr::u16nlen(field, size)}; }

}  // namespace

// ---- identity ----

KRecJobDescriptorStruct CObJob::Normalised(const KRecJobDescriptorStruct& descriptor) {
    // Roles 0 and 1 name the same job: a descriptor with role 0 compares equal to one with role 1
    // once both have passed through here.
    KRecJobDescriptorStruct d = descriptor;
    if (d.jobRole == 0) d.jobRole = 1;
    return d;
}

CObJob::CObJob(CObServer* server, const KRecjcJobInfoStruct& record)
    : m_pServer(server), m_Descriptor(record.jobID), m_Normalised(record.jobID), m_pLock(std::make_unique<std::mutex>()) {
    m_Name = fieldOf(record.jobName, std::size(record.jobName));
    m_JobParams = record.jobParams;
    // A record with both IDs zero loses its job type and keeps its role as sent; in others a role
    // of 0 becomes 1, as in Normalised.
    if (m_Descriptor.serverID == 0 && m_Descriptor.jobID == 0)
        m_JobParams.jobtype = 0;
    else if (m_Normalised.jobRole == 0)
        m_Normalised.jobRole = 1;
    CObServerIterator* owner = server->m_pOwner;
    // The servers a record names join the known set, which takes the iterator's lock. The found
    // mark keeps them there when the program's list changes.
    m_pSource = owner->NewCServer(fieldOf(record.sourceName, std::size(record.sourceName)), 0, 0, u"");
    m_pSource->m_bFound = true;
    const std::u16string dest = fieldOf(record.destName, std::size(record.destName));
    if (!dest.empty()) {
        m_pDestination = owner->NewCServer(dest, 0, 0, u"");
        m_pDestination->m_bFound = true;
    }
    m_Started = record.timeStarted;
    m_Updated = record.timeUpdated;
    m_State = record.jobState;
}

// Copies from other into this job, despite the name. The lock, the statuses and the callbacks of
// this job are left as they are.
void CObJob::CopyTo(const CObJob& other) {
    m_pServer = other.m_pServer;
    m_Descriptor = other.m_Descriptor;
    m_Normalised = other.m_Normalised;
    m_pSource = other.m_pSource;
    m_pDestination = other.m_pDestination;
    m_Name = other.m_Name;
    m_JobParams = other.m_JobParams;
    m_Started = other.m_Started;
    m_Updated = other.m_Updated;
    m_State = other.m_State;
}

int CObJob::IsSameJob(const KRecJobDescriptorStruct* descriptor) const {
    const KRecJobDescriptorStruct d = Normalised(*descriptor);
    // Compares the structures byte for byte, so apart from the role every field has to match
    // exactly.
    return std::memcmp(&d, &m_Normalised, sizeof d) == 0;
}

int CObJob::IsSameJob(const CObJob* other) const { return IsSameJob(&other->m_Descriptor); }

// Takes over only what changes while a job runs; statuses and callbacks survive a refresh.
void CObJob::Refresh(const KRecjcJobInfoStruct& record) {
    m_State = record.jobState;
    m_Updated = record.timeUpdated;
}

// ---- the cached job ----

struct CObJob::Cached {
    // Held for as long as this object lives. The job pointer leads into the server's list and must
    // not be used after that.
    std::unique_lock<std::recursive_mutex> lock;
    CObJob* job = nullptr;
};

CObJob::Cached CObJob::FindCached() {
    Cached c;
    if (!m_pSource) return c;
    c.lock = std::unique_lock(m_pSource->m_pInfo->lock);
    c.job = m_pSource->CachedJob(m_Normalised);
    // Without a job the lock is given back at once, so a null job also means that no lock is held.
    if (!c.job) c.lock.unlock();
    return c;
}

void CObJob::Lookup() {
    if (!m_pServer) throw CObLibException(40003);
    KRecjcJobInfoStruct record{};
    m_pServer->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkJobLookup(s, &m_Descriptor, &record, e); });
    // The record goes through a temporary job, so its servers are registered and its role
    // normalised the same way as for listed jobs.
    CopyTo(CObJob(m_pServer, record));
}

// Reads the cache only and asks no server; 0 also stands for a job that is not cached.
uint32_t CObJob::GetState() {
    if (!m_pServer) return 0;
    std::lock_guard lock(m_pServer->m_pInfo->lock);
    const CObJob* cached = m_pServer->CachedJob(m_Descriptor);
    return cached ? cached->m_State : 0;
}

void CObJob::GetMainStatus(CObKRStatus& status) {
    Cached c = FindCached();
    // Two different errors: 40003 when no cached job exists, 40002 when it exists but has no main
    // status yet.
    if (!c.job) throw CObLibException(40003);
    std::lock_guard lock(*c.job->m_pLock);
    if (!c.job->m_pMainStatus) throw CObLibException(40002);
    status = *c.job->m_pMainStatus;
}

void CObJob::GetAllRunningStatus(std::vector<CObKRStatus>& statuses) {
    // Cleared first, so an unknown job gives an empty list, not the caller's old entries.
    statuses.clear();
    Cached c = FindCached();
    if (!c.job) return;
    std::lock_guard lock(*c.job->m_pLock);
    statuses = c.job->m_RunningStatus;
}

void CObJob::LocalSetMainStatus(const uint8_t* block, uint32_t available) {
    // The length is tested first, so the size word is read only from a block of at least
    // OB_STATUS_HEAD bytes.
    if (available < OB_STATUS_HEAD || statusWord(block) > OB_STATUS_MAX) {
        kr::debugOutput("LocalSetMainStatus; bogus size, status ignored\n");
        return;
    }
    {
        std::lock_guard lock(*m_pLock);
        m_pMainStatus = std::make_unique<CObKRStatus>(block, available);
    }
    if (m_pfnMainStatus) {
        // The job's own lock is released before the callback, since it is not recursive and a
        // callback that reads the status takes it again. The copy lasts only for the call.
        CObJob copy(*this);
        m_pfnMainStatus(m_MainContext, &copy);
    }
}

// Replaces the whole list. A bad size ends the walk, but the records read before it stay and the
// callback still runs.
void CObJob::LocalSetRunningStatus(const uint8_t* records, int64_t size) {
    {
        std::lock_guard lock(*m_pLock);
        m_RunningStatus.clear();
        const uint8_t* at = records;
        while (size > 0) {
            if (size < OB_STATUS_HEAD) {
                kr::debugOutput("CObJob::LocalSetRunningStatus: got to negative size\n");
                break;
            }
            const uint32_t n = statusWord(at);
            // A size that does not move past the head would stay on the
            // record.
            if (n > OB_STATUS_MAX || n < OB_STATUS_HEAD) {
                kr::debugOutput("CObJob::LocalSetRunningStatus: pInfo size out of range, giving up\n");
                break;
            }
            if (n > size) {
                kr::debugOutput("CObJob::LocalSetRunningStatus: got to negative size\n");
                break;
            }
            m_RunningStatus.emplace_back(at, n);
            at += n;
            size -= n;
        }
    }
    if (m_pfnRunningStatus) {
        CObJob copy(*this);
        m_pfnRunningStatus(m_RunningContext, &copy);
    }
}

void CObJob::SetMainStatusNotify(ObJobStatusCallback callback, uintptr_t context) {
    bool had;
    {
        Cached c = FindCached();
        if (!c.job) return;
        had = c.job->m_pfnMainStatus != nullptr;
        c.job->m_pfnMainStatus = callback;
        c.job->m_MainContext = context;
    }
    // The server only knows whether reports are wanted. Replacing one callback by another, or
    // clearing none, changes nothing for it and needs no call.
    if (had == (callback != nullptr)) return;
    if (!callback && !m_pSource->IsConnected()) return;
    auto block = std::make_unique<KRecsmStatusInfoStruct>();
    // A size still 0 after the call means that no status came back.
    block->size = 0;
    m_pSource->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkStatusGetMain(s, &m_Normalised, callback ? 1 : 0, callback ? block.get() : nullptr, e);
    });
    if (!callback || block->size == 0) return;
    // The lock was free during the call, so the job may have left the cache meanwhile.
    Cached c = FindCached();
    if (!c.job) return;
    // The status there is now is no news: it is kept without a report.
    c.job->m_pfnMainStatus = nullptr;
    c.job->LocalSetMainStatus(reinterpret_cast<const uint8_t*>(block.get()), sizeof *block);
    // Put back under the same lock that covered its removal, so no other holder of that lock sees
    // it missing.
    c.job->m_pfnMainStatus = callback;
    c.job->m_MainContext = context;
}

void CObJob::SetRunningStatusNotify(ObJobStatusCallback callback, uintptr_t context) {
    {
        Cached c = FindCached();
        if (!c.job) return;
        if ((c.job->m_pfnRunningStatus != nullptr) == (callback != nullptr)) return;
    }
    // The server is asked first and the callback stored afterwards, so a call that throws leaves
    // the old registration in place.
    m_pSource->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkStatusNotify(s, &m_Normalised, callback ? 1 : 0, e);
    });
    Cached c = FindCached();
    if (!c.job) return;
    c.job->m_pfnRunningStatus = callback;
    c.job->m_RunningContext = context;
}

void CObJob::CancelJob() {
    if (!m_pSource) throw CObLibException(40003);
    m_pSource->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkJobCancel(s, &m_Normalised, e); });
}

void CObJob::CommitJob() {
    if (!m_pSource) throw CObLibException(40003);
    m_pSource->Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkJobCommit(s, &m_Normalised, e); });
}

// ---- the status find ----

namespace {
struct ObStatusFind {
    KRecJobDescriptorStruct descriptor;
    // bytes is the filled part of the buffer, offset the part already handed out, and scan the
    // server's place in its list.
    uint32_t scan = 0, bytes = 0, offset = 0;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kStatusBytes);
};
}  // namespace

void* CObJob::FindOpenStatus() {
    if (!m_pSource) throw CObLibException(40003);
    auto f = std::make_unique<ObStatusFind>();
    f->descriptor = m_Normalised;
    m_pSource->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkStatusEnum(s, &f->descriptor, &f->scan, 0, kStatusBytes, &f->bytes, f->buffer.data(), e);
    });
    f->bytes = std::min(f->bytes, kStatusBytes);
    // Ownership passes to the caller only here; if the call above throws, the find is freed.
    // FindCloseStatus takes it back.
    return f.release();
}

int CObJob::FindNextStatus(void* handle, CObKRStatus& status) {
    auto* f = static_cast<ObStatusFind*>(handle);
    // Bounded, so a server that keeps sending batches without a usable record cannot hold the
    // caller forever.
    for (int round = 0; round < OB_BATCH_BOUND; ++round) {
        if (f->offset < f->bytes) {
            const uint32_t left = f->bytes - f->offset;
            // With fewer than 4 bytes left there is no whole size word; the 0 used instead ends
            // the batch below.
            const uint32_t size = left >= 4 ? statusWord(f->buffer.data() + f->offset) : 0;
            // A record that does not move past its head, or runs past the
            // batch, ends it.
            if (size < OB_STATUS_HEAD || size > left) {
                // Counts the batch as used up, so the next round asks for another one, or ends if
                // the scan is 0.
                f->offset = f->bytes;
                continue;
            }
            status.Assign(f->buffer.data() + f->offset, size);
            f->offset += size;
            return 1;
        }
        if (f->offset > f->bytes) {
            kr::debugOutput("CObServer::StatusFindNext idx too large\n");
            return 0;
        }
        if (f->scan == 0) return 0;
        f->offset = f->bytes = 0;
        m_pSource->Guarded([&](KRcsHandle s, __gseaInfo* e) {
            return objkStatusEnum(s, &f->descriptor, &f->scan, 0, kStatusBytes, &f->bytes, f->buffer.data(), e);
        }, false);
        f->bytes = std::min(f->bytes, kStatusBytes);
        // An empty batch ends the find even with the scan still open; FindCloseStatus then finds
        // it non-zero and closes it.
        if (f->bytes == 0) return 0;
    }
    return 0;
}

void CObJob::FindCloseStatus(void* handle) {
    // Takes ownership first, so the find is freed on every way out, also when the call throws.
    std::unique_ptr<ObStatusFind> f(static_cast<ObStatusFind*>(handle));
    if (f->scan == 0) return;
    uint32_t bytes = 0;
    m_pSource->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkStatusEnum(s, &f->descriptor, &f->scan, 0, 0, &bytes, f->buffer.data(), e);
    }, false);
}

// ---- the server's jobs ----

namespace {
// A direct find reads the server's list batch by batch; a cached one
// walks the server's refreshed cache.
struct ObJobFind {
    explicit ObJobFind(bool d) : direct(d) {}
    bool direct;
    ObBatch<KRecjcJobInfoStruct> batch{kJobsAsked};
    // Position in the server's job list, used by cached finds only.
    std::size_t cursor = 0;
};
}  // namespace

// Call with this server's info lock held, and use the result only under it: the pointer leads into
// the job list.
CObJob* CObServer::CachedJob(const KRecJobDescriptorStruct& descriptor) {
    for (auto& j : m_Jobs)
        if (j->IsSameJob(&descriptor)) return j.get();
    return nullptr;
}

// Enters a job this server reported into the list of its source server, where FindCached looks for
// it. Once the source has loaded its own list, that list counts and is left alone.
void CObServer::Mirror(const KRecjcJobInfoStruct& record, CObServer* source, bool gone) {
    if (source == this) return;
    std::lock_guard lock(source->m_pInfo->lock);
    if (source->m_bJobsLoaded) return;
    auto& jobs = source->m_Jobs;
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
        if ((*it)->IsSameJob(&record.jobID)) {
            if (gone)
                jobs.erase(it);
            else
                (*it)->Refresh(record);
            return;
        }
    if (!gone) jobs.push_back(std::make_unique<CObJob>(this, record));
}

void* CObServer::JFindOpen(int direct) {
    Connect();
    auto find = std::make_unique<ObJobFind>(direct != 0);
    ObBatch<KRecjcJobInfoStruct>& b = find->batch;
    if (direct) {
        Guarded([&](KRcsHandle s, __gseaInfo* e) {
            return objkJobEnum(s, 1, &b.scan, kJobsAsked, &b.count, b.records.data(), e);
        });
        return find.release();
    }
    std::vector<std::unique_ptr<CObJob>> old;
    {
        std::lock_guard lock(m_pInfo->lock);
        // The old list is set aside to be matched against the new records. Jobs the server no
        // longer reports are destroyed with it.
        old.swap(m_Jobs);
    }
    // If the server fills each batch, 23 jobs arrive as 10, 10 and 3, and a scan of 0 ends the
    // loop.
    for (int round = 0; round < OB_BATCH_BOUND; ++round) {
        b.count = 0;
        Guarded([&](KRcsHandle s, __gseaInfo* e) {
            return objkJobEnum(s, 0, &b.scan, kJobsAsked, &b.count, b.records.data(), e);
        });
        // Creating a job calls NewCServer, which takes the iterator's lock. Taking that one first
        // keeps the order iterator, then server; the other way round, a thread in IsNewAddress
        // could wait for this one and this one for it.
        std::lock_guard outer(*m_pOwner);
        std::lock_guard lock(m_pInfo->lock);
        for (uint32_t i = 0; i < std::min(b.count, kJobsAsked); ++i) {
            const KRecjcJobInfoStruct& r = b.records[i];
            std::unique_ptr<CObJob> job;
            for (auto it = old.begin(); it != old.end(); ++it)
                if ((*it)->IsSameJob(&r.jobID)) {
                    // The old object is moved over instead of being rebuilt, so its statuses and
                    // callbacks stay with the job.
                    job = std::move(*it);
                    old.erase(it);
                    job->Refresh(r);
                    break;
                }
            if (!job) job = std::make_unique<CObJob>(this, r);
            // Read before the move below, after which job is null.
            CObServer* source = job->m_pSource;
            m_Jobs.push_back(std::move(job));
            Mirror(r, source, false);
        }
        if (b.scan == 0) break;
    }
    std::lock_guard lock(m_pInfo->lock);
    m_bJobsLoaded = true;
    return find.release();
}

int CObServer::JFindNext(void* handle, CObJob& job) {
    auto* find = static_cast<ObJobFind*>(handle);
    if (!find->direct) {
        std::lock_guard lock(m_pInfo->lock);
        if (find->cursor >= m_Jobs.size()) return 0;
        job.CopyTo(*m_Jobs[find->cursor++]);
        return 1;
    }
    ObBatch<KRecjcJobInfoStruct>& b = find->batch;
    // Records already fetched are still handed out after the connection is lost; only a further
    // batch needs it, so the find ends here instead.
    if (b.next >= b.count && (b.scan == 0 || !IsConnected())) return 0;
    return b.Next(
        [&](ObBatch<KRecjcJobInfoStruct>& batch) {
            Guarded([&](KRcsHandle s, __gseaInfo* e) {
                return objkJobEnum(s, 1, &batch.scan, kJobsAsked, &batch.count, batch.records.data(), e);
            }, false);
        },
        [&](const KRecjcJobInfoStruct& r) { job.CopyTo(CObJob(this, r)); }, false);
}

void CObServer::JFindClose(void* handle) {
    std::unique_ptr<ObJobFind> find(static_cast<ObJobFind*>(handle));
    ObBatch<KRecjcJobInfoStruct>& b = find->batch;
    // Only a direct find can leave a scan open, and only a live connection can carry the call that
    // ends it. The find itself is freed either way.
    if (!find->direct || b.scan == 0 || !IsConnected()) return;
    uint32_t count = 0;
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkJobEnum(s, 1, &b.scan, 0, &count, b.records.data(), e);
    }, false);
}
