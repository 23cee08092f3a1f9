// A job on a server as the console sees it: identity, kind, state, times,
// the servers at both ends and the status records the server keeps for
// it. Each server object caches its jobs; the cached job is the one the
// notifications keep up to date, and the one whose registrations count.
// Objects the application holds are copies, reached back through the
// cached job with the same descriptor.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "ob/obexception.h"
#include "service/cs/csrecords.h"

class CObServer;
class CObJob;

typedef void (*ObJobStatusCallback)(uintptr_t context, CObJob* job);

// The largest status record a job keeps: a bigger size word is a fault.
inline constexpr uint32_t OB_STATUS_MAX = 2076;

class CObJob {
public:
    CObJob() = default;
    // Filled from a server's job record.
    CObJob(CObServer* server, const KRecjcJobInfoStruct& record);
    virtual ~CObJob() = default;
    CObJob(const CObJob& other) { CopyTo(other); }
    CObJob& operator=(const CObJob& other) {
        if (this != &other) CopyTo(other);
        return *this;
    }
    // Copies identity, kind, times and state from `other` (not the
    // callbacks, status records or lock).
    void CopyTo(const CObJob& other);

    int IsSameJob(const CObJob* other) const;
    int IsSameJob(const KRecJobDescriptorStruct* descriptor) const;

    // A job no server filled is not found (40003) by the members that
    // reach a server, and has state 0.
    void Lookup();
    uint32_t GetState();
    void GetMainStatus(CObKRStatus& status);
    void GetAllRunningStatus(std::vector<CObKRStatus>& statuses);
    void* FindOpenStatus();
    int FindNextStatus(void* handle, CObKRStatus& status);
    void FindCloseStatus(void* handle);
    void CancelJob();
    void CommitJob();
    void SetMainStatusNotify(ObJobStatusCallback callback, uintptr_t context);
    void SetRunningStatusNotify(ObJobStatusCallback callback, uintptr_t context);

    // ---- library-internal ----
    // A newer record of the same job: its state and updated time.
    void Refresh(const KRecjcJobInfoStruct& record);
    // Keeps a main-status block (ignored from OB_STATUS_MAX + 1 bytes on)
    // and reports it.
    void LocalSetMainStatus(const uint8_t* block, uint32_t available);
    // Keeps a list of status records of `size` bytes (up to a record too
    // large, too short to move on or running past the list) and reports it.
    void LocalSetRunningStatus(const uint8_t* records, int64_t size);
    // The descriptor with a role of 0 read as 1.
    static KRecJobDescriptorStruct Normalised(const KRecJobDescriptorStruct& descriptor);

    CObServer* m_pDestination = nullptr;
    CObServer* m_pSource = nullptr;
    CObServer* m_pServer = nullptr;
    std::u16string m_Name;
    KRpsJobParamsStruct m_JobParams{};
    std::time_t m_Started = 0, m_Updated = 0;
    KRecJobDescriptorStruct m_Descriptor{};
    KRecJobDescriptorStruct m_Normalised{};
    uint32_t m_State = 0;
    ObJobStatusCallback m_pfnMainStatus = nullptr, m_pfnRunningStatus = nullptr;
    uintptr_t m_MainContext = 0, m_RunningContext = 0;
    std::vector<CObKRStatus> m_RunningStatus;
    std::unique_ptr<CObKRStatus> m_pMainStatus;
    std::unique_ptr<std::mutex> m_pLock;

private:
    // The source server's cached job of this descriptor, its server's lock
    // held while the result lives.
    struct Cached;
    Cached FindCached();
};
