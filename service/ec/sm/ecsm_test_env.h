// Test support of status management: the status log started on the record
// database a test runs, and what a job's (or the server's) running and
// stored statuses in it are.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "service/ec/sm/ecsm.h"

namespace ecsmtest {

// The status log for the scope of the object, on the record database the
// test has started; `lookup` (ecjcActiveJobLookup where job control runs)
// tells which jobs are active, without it only the server's statuses are
// kept.
class StatusLog {
public:
    explicit StatusLog(BOOLEAN (*lookup)(const KRecJobDescriptorStruct*, KRcsHandle*) = nullptr) {
        ecsmInitialize();
        ecsmHostServicesSet({lookup, nullptr});
    }
    ~StatusLog() {
        ecsmHostServicesSet({});
        ecsmDeinitialize();
    }
    StatusLog(const StatusLog&) = delete;
    StatusLog& operator=(const StatusLog&) = delete;
};

// A status as the log gives it back: its code and error information.
struct Status {
    uint32_t code = 0;
    __gseaInfo info{};
};

namespace detail {

// What the enumeration's open throws for a job without a status dataset.
inline bool noLog(uint32_t code) { return code == 0x90000803 || code == ecsmErrorNoJobLog; }

// The packed records of ecsmRunningGet and the enumeration: size, time,
// code, key, information size, information.
inline void recordsAppend(const uint8_t* at, uint32_t bytes, std::vector<Status>& out) {
    for (uint32_t size = 0; bytes >= 20 && (size = kr::le::get32(at)) >= 20 && size <= bytes;
         at += size, bytes -= size) {
        Status s;
        s.code = kr::le::get32(at + 8);
        const uint32_t infoSize = kr::le::get32(at + 16);
        gseaBufferSanitize(&s.info);  // a buffer set up, so that it takes the bytes
        if (infoSize <= size - 20) gseaBufferSet(&s.info, infoSize, at + 20);
        out.push_back(s);
    }
}

}  // namespace detail

// The running statuses of the job (null: the server), oldest first per
// status ID.
inline std::vector<Status> running(const KRecJobDescriptorStruct* job) {
    std::vector<uint8_t> buffer(16384);
    uint32_t bytes = 0;
    ecsmRunningGet(job, FALSE, static_cast<uint32_t>(buffer.size()), &bytes, buffer.data());
    std::vector<Status> out;
    detail::recordsAppend(buffer.data(), bytes, out);
    return out;
}

// The stored statuses of the job (null: the server), newest first; throws
// as the enumeration does (no log of the job: 0x9024210A).
inline std::vector<Status> stored(const KRecJobDescriptorStruct* job) {
    std::vector<Status> out;
    __ecsmFindHandle f = ecsmStatusFindOpen(job);
    std::vector<uint8_t> buffer(4096);
    uint32_t size = 0;
    TRY {
        for (BOOLEAN more = ecsmStatusFindFirst(f, 4096, &size, buffer.data()); more;
             more = ecsmStatusFindNext(f, 4096, &size, buffer.data()))
            detail::recordsAppend(buffer.data(), size, out);
    } CATCH {
        ecsmStatusFindClose(f);
        THROW_LAST;
    } END
    ecsmStatusFindClose(f);
    return out;
}

inline std::vector<uint32_t> codesOf(const std::vector<Status>& statuses) {
    std::vector<uint32_t> codes;
    for (const Status& s : statuses) codes.push_back(s.code);
    return codes;
}

inline std::vector<uint32_t> runningCodes(const KRecJobDescriptorStruct* job) { return codesOf(running(job)); }
inline std::vector<uint32_t> storedCodes(const KRecJobDescriptorStruct* job) { return codesOf(stored(job)); }

// Running statuses go with their job. A test that looks after the end
// installs runningSeenNotify as the status change notice (where the
// administration module reads them) and asks runningSeen what the job
// showed.
struct RunningSeenLog {
    std::mutex mutex;
    std::map<std::array<uint8_t, 16>, std::set<uint32_t>> codes;
    static RunningSeenLog& get() {
        static RunningSeenLog log;
        return log;
    }
    static std::array<uint8_t, 16> key(const KRecJobDescriptorStruct* job) {
        std::array<uint8_t, 16> k{};
        std::memcpy(k.data(), job, k.size());
        return k;
    }
};
inline void runningSeenNotify(const KRecJobDescriptorStruct* job, BOOLEAN) {
    std::vector<uint32_t> now;
    TRY {
        now = runningCodes(job);
    } CATCH {
        now.clear();  // the job has gone meanwhile
    } END
    RunningSeenLog& log = RunningSeenLog::get();
    std::lock_guard lock(log.mutex);
    log.codes[RunningSeenLog::key(job)].insert(now.begin(), now.end());
}
inline bool runningSeen(const KRecJobDescriptorStruct* job, uint32_t code) {
    RunningSeenLog& log = RunningSeenLog::get();
    std::lock_guard lock(log.mutex);
    auto it = log.codes.find(RunningSeenLog::key(job));
    return it != log.codes.end() && it->second.count(code) > 0;
}

// The stored statuses, where a job without a log has none.
inline std::vector<Status> storedOrNone(const void* job) {
    std::vector<Status> all;
    TRY {
        all = stored(static_cast<const KRecJobDescriptorStruct*>(job));
    } CATCH {
        if (!detail::noLog(CATCH_CODE)) THROW_LAST;
    } END
    return all;
}
inline std::vector<uint32_t> storedCodesOrNone(const void* job) { return codesOf(storedOrNone(job)); }

// The stored statuses of the job (null: the server) that hold `code`.
inline uint32_t storedCount(const void* job, uint32_t code) {
    const std::vector<uint32_t> codes = storedCodesOrNone(job);
    uint32_t n = 0;
    for (uint32_t c : codes) n += c == code;
    return n;
}

// The statuses of the job (null: the server) that hold `code`: stored,
// and running while the job is active.
inline uint32_t statusCount(const void* job, uint32_t code) {
    uint32_t n = storedCount(job, code);
    TRY {
        for (uint32_t c : runningCodes(static_cast<const KRecJobDescriptorStruct*>(job))) n += c == code;
    } CATCH {
    } END
    return n;
}

// The newest stored status of the job (null: the server), of any code or
// of `code`; code 0 when there is none.
inline Status newestStored(const void* job, uint32_t code = 0) {
    for (const Status& s : storedOrNone(job))
        if (code == 0 || s.code == code) return s;
    return {};
}

}  // namespace ecsmtest
