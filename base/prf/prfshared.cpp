// The counter block and its lock block as named shared-memory objects.
//
// The maker of a pair creates the lock block exclusively first: holding
// that name is what entitles a process to (re)make the counter block. It
// records itself in the lock block and sets the magic last, once the
// counter block is laid out, so that anyone who sees the magic finds the
// pair complete. POSIX objects outlive their processes; a pair whose
// maker is gone (by pid and start time, so that a reused pid does not
// keep it alive) or whose maker never set the magic is stale and removed
// by the next writer that starts. A reader (the provider) makes a pair
// only where there is none and never removes one: the service may be
// writing into a pair whose maker has gone. Two writers starting at the
// very same moment on one stale pair may still remove each other's fresh
// pair; one service of a name per machine never meets that.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/krtypes.h"
#include "base/prf/prf_internal.h"
#include "platform/text/krtext.h"

namespace {

constexpr uint32_t kLockMagic = KR_TAG("KRpx");
constexpr uint32_t kLockVersion = 1;
// A maker is given this long between creating the lock block and setting
// its magic before its pair counts as abandoned.
constexpr int kReadyPolls = 200;
constexpr auto kReadyPoll = std::chrono::milliseconds(10);
// Rounds of "remove the stale pair, make a new one" before giving up.
constexpr int kOpenRounds = 4;

int initMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) return err;
    err = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (err == 0) err = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (err == 0) err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0) err = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return err;
}

// Waits (bounded) for a maker to finish; true when the magic is set.
bool waitReady(const _prfLockState* state) {
    for (int i = 0; i < kReadyPolls; ++i) {
        if (__atomic_load_n(&state->Magic, __ATOMIC_ACQUIRE) == kLockMagic) return true;
        std::this_thread::sleep_for(kReadyPoll);
    }
    return __atomic_load_n(&state->Magic, __ATOMIC_ACQUIRE) == kLockMagic;
}

bool makerAlive(const _prfLockState* state) {
    const auto pid = static_cast<pid_t>(state->OwnerPid);
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    if (state->OwnerStart == 0) return true;
    const uint64_t now = _prfProcessStartTime(pid);
    return now == 0 || now == state->OwnerStart;
}

// An opened block of another process is used only when its size is the
// one its layout needs.
int mapExact(kr::shm::Region& region, std::size_t size) {
    if (region.size() != size) return EPROTO;
    return region.map();
}

}  // namespace

std::string _prfDataBlockName(std::u16string_view service) { return kr::toOs(service); }

std::string _prfLockBlockName(std::u16string_view service) { return "KR_Optex_MMF_" + kr::toOs(service); }

uint64_t _prfProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'. The start time is field 22, the 20th after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return 0;
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return 0;
    }
}

int _prfSharedBlock::make(std::u16string_view service, uint32_t size,
                          const std::function<void(uint8_t*)>& layOut, bool* lockFailed) {
    const std::string dataName = _prfDataBlockName(service);
    *lockFailed = true;
    kr::shm::Region lock;
    int err = lock.create(_prfLockBlockName(service), sizeof(_prfLockState), 0600);
    if (err != 0) return err;

    kr::shm::Region data;
    auto fail = [&](int e) {
        data.close();
        kr::shm::unlinkName(dataName);
        lock.unlink();
        return e;
    };
    if ((err = lock.map()) != 0) return fail(err);
    auto* state = static_cast<_prfLockState*>(lock.address());  // zero-filled
    if ((err = initMutex(&state->Mutex)) != 0) return fail(err);
    state->Version = kLockVersion;
    state->OwnerPid = static_cast<uint32_t>(getpid());
    state->OwnerStart = _prfProcessStartTime(getpid());
    state->DataSize = size;
    *lockFailed = false;
    // A counter block without its lock block was left by a maker that
    // died between the two creations.
    kr::shm::unlinkName(dataName);
    if ((err = data.create(dataName, size, 0600)) != 0) return fail(err);
    if ((err = data.map()) != 0) return fail(err);
    layOut(static_cast<uint8_t*>(data.address()));
    __atomic_store_n(&state->Magic, kLockMagic, __ATOMIC_RELEASE);
    lock_ = std::move(lock);
    data_ = std::move(data);
    service_ = service;
    created_ = true;
    return 0;
}

int _prfSharedBlock::open(std::u16string_view service, uint32_t size,
                          const std::function<void(uint8_t*)>& layOut) {
    if (size == 0) return EINVAL;
    for (int round = 0; round < kOpenRounds; ++round) {
        bool lockFailed = false;
        int err = make(service, size, layOut, &lockFailed);
        if (err != EEXIST) return err;
        err = attachLive(service, size);
        if (err != EAGAIN) return err;
        // the stale pair is gone: make a new one
    }
    return EAGAIN;
}

int _prfSharedBlock::attachOrMake(std::u16string_view service, uint32_t size,
                                  const std::function<void(uint8_t*)>& layOut, bool* lockFailed) {
    *lockFailed = true;
    if (size == 0) return EINVAL;
    int err = EAGAIN;
    for (int round = 0; round < kOpenRounds; ++round) {
        err = attach(service, lockFailed);
        // A pair is there, or was there and is being remade by a starting
        // service: either way it is not ours to make.
        if (err != ENOENT || !*lockFailed) return err;
        err = make(service, size, layOut, lockFailed);
        if (err != EEXIST) return err;
    }
    return err;
}

// Attaches to the pair whose lock block exists; EAGAIN after removing it
// when it is stale.
int _prfSharedBlock::attachLive(std::u16string_view service, uint32_t size) {
    const std::string dataName = _prfDataBlockName(service);
    kr::shm::Region lock;
    int err = lock.open(_prfLockBlockName(service));
    if (err == ENOENT) return EAGAIN;  // removed meanwhile
    if (err != 0) return err;
    if ((err = mapExact(lock, sizeof(_prfLockState))) != 0) return err;
    const auto* state = static_cast<const _prfLockState*>(lock.address());
    if (!waitReady(state) || !makerAlive(state)) {
        kr::shm::unlinkName(dataName);
        lock.unlink();
        return EAGAIN;
    }
    if (state->Version != kLockVersion || state->DataSize != size) return EPROTO;
    kr::shm::Region data;
    if ((err = data.open(dataName)) != 0) return err;
    if ((err = mapExact(data, size)) != 0) return err;
    lock_ = std::move(lock);
    data_ = std::move(data);
    service_ = service;
    created_ = false;
    return 0;
}

int _prfSharedBlock::attach(std::u16string_view service, bool* lockFailed) {
    bool ignored = false;
    if (!lockFailed) lockFailed = &ignored;
    *lockFailed = true;
    kr::shm::Region lock;
    int err = lock.open(_prfLockBlockName(service));
    if (err != 0) return err;
    if ((err = mapExact(lock, sizeof(_prfLockState))) != 0) return err;
    const auto* state = static_cast<const _prfLockState*>(lock.address());
    if (!waitReady(state)) return EAGAIN;
    if (state->Version != kLockVersion) return EPROTO;
    *lockFailed = false;
    kr::shm::Region data;
    if ((err = data.open(_prfDataBlockName(service))) != 0) return err;
    if ((err = mapExact(data, state->DataSize)) != 0) return err;
    lock_ = std::move(lock);
    data_ = std::move(data);
    service_ = service;
    created_ = false;
    return 0;
}

int _prfSharedBlock::lock() {
    if (!state()) return EBADF;
    int err = pthread_mutex_lock(&state()->Mutex);
    // A holder died: its claim or copy may be half done, which costs one
    // instance slot at worst; the lock itself goes on.
    if (err == EOWNERDEAD) err = pthread_mutex_consistent(&state()->Mutex);
    return err;
}

void _prfSharedBlock::unlock() {
    if (state()) pthread_mutex_unlock(&state()->Mutex);
}

uint32_t _prfSharedBlock::ownerPid() const { return state() ? state()->OwnerPid : 0; }

void _prfSharedBlock::removeNames() {
    // Only while the names are still this pair's: a writer that took our
    // pair for stale may have made its own under them.
    if (!state()) return;
    kr::shm::Region current;
    if (current.open(_prfLockBlockName(service_)) != 0 || current.size() != sizeof(_prfLockState) || current.map() != 0) return;
    const auto* now = static_cast<const _prfLockState*>(current.address());
    if (now->OwnerPid != state()->OwnerPid || now->OwnerStart != state()->OwnerStart) return;
    data_.unlink();
    lock_.unlink();
}

void _prfSharedBlock::closeLock() { lock_.close(); }
