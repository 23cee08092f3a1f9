// Named objects in shared memory for the mutexes and events that other
// processes share.
//
// The object's first bytes are a header; its payload (the kind's shared
// record) starts at a cache-line boundary. Every process that opens the
// object takes an exclusive flock on it while it looks at the header, so
// whoever comes first extends the object with real blocks and initialises
// it, even when the process that created the name died before doing so.
// The header counts the handles of all processes; the last close removes
// the name, so the next open starts afresh as a named kernel object would.
#include "base/pi/pism_named.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "base/krtypes.h"
#include "platform/shm/krshm.h"
#include "platform/text/krtext.h"

struct __pismNamedObjectStruct {
    int fd;
    void* base;
    std::size_t size;
    std::string objectName;
    dev_t device;  // the object's identity, whatever its mapping
    ino_t inode;
};

namespace {

struct SharedHeader {
    uint32_t Magic;  // kMagic once the payload is initialised
    uint32_t Kind;
    uint32_t PayloadSize;
    uint32_t OpenCount;  // handles of all processes; guarded by the flock
};

constexpr uint32_t kMagic = KR_TAG("KRsm");
constexpr std::size_t kPayloadOffset = 64;
static_assert(sizeof(SharedHeader) <= kPayloadOffset);

// Attempts at opening a name that its last user is removing at that moment.
constexpr int kOpenAttempts = 16;

int lockFile(int fd, int operation) {
    while (flock(fd, operation) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Opens the object of the name, creating it when missing; `made` tells
// whether this call created the name.
int openOrCreate(const std::string& object, int* fd, bool* made) {
    *made = false;
    *fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (*fd >= 0) {
        *made = true;
        // The umask must not narrow the mode, and nothing may widen it.
        if (fchmod(*fd, 0600) != 0) {
            int err = errno;
            close(*fd);
            shm_unlink(object.c_str());
            return err;
        }
        return 0;
    }
    if (errno != EEXIST) return errno;
    *fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    return *fd >= 0 ? 0 : errno;
}

}  // namespace

int _pismNamedOpen(std::u16string_view name, pismNamedKind kind, std::size_t payloadSize,
                   const std::function<int(void*)>& init, __pismNamedObject* object, bool* created) {
    *object = nullptr;
    *created = false;
    if (name.empty() || payloadSize == 0 || payloadSize > UINT32_MAX) return EINVAL;
    std::string objectName = kr::shm::objectName(kr::toOs(name));
    if (objectName.size() > NAME_MAX) return ENAMETOOLONG;
    const std::size_t size = kPayloadOffset + payloadSize;

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = -1;
        bool made = false;
        int err = openOrCreate(objectName, &fd, &made);
        if (err == ENOENT) continue;  // removed between the two opens
        if (err != 0) return err;
        auto fail = [&](int e) {
            if (made) shm_unlink(objectName.c_str());
            close(fd);
            return e;
        };
        if ((err = lockFile(fd, LOCK_EX)) != 0) return fail(err);
        struct stat st {};
        if (fstat(fd, &st) != 0) return fail(errno);
        if (st.st_nlink == 0) {  // its last user removed the name meanwhile
            close(fd);
            continue;
        }
        if (st.st_size == 0) {
            // posix_fallocate returns the error instead of setting errno.
            if ((err = posix_fallocate(fd, 0, static_cast<off_t>(size))) != 0) return fail(err);
        } else if (static_cast<std::size_t>(st.st_size) != size) {
            return fail(EINVAL);  // another kind of object under that name
        }
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) return fail(errno);
        auto* header = static_cast<SharedHeader*>(base);
        void* payload = static_cast<char*>(base) + kPayloadOffset;
        if (__atomic_load_n(&header->Magic, __ATOMIC_ACQUIRE) != kMagic) {
            std::memset(payload, 0, payloadSize);
            if ((err = init(payload)) != 0) {
                munmap(base, size);
                return fail(err);
            }
            header->Kind = static_cast<uint32_t>(kind);
            header->PayloadSize = static_cast<uint32_t>(payloadSize);
            header->OpenCount = 0;
            __atomic_store_n(&header->Magic, kMagic, __ATOMIC_RELEASE);
            *created = true;
        } else if (header->Kind != static_cast<uint32_t>(kind) || header->PayloadSize != payloadSize) {
            munmap(base, size);
            close(fd);  // the name belongs to its other users: never remove it here
            return EINVAL;
        }
        ++header->OpenCount;
        lockFile(fd, LOCK_UN);
        auto* handle = new (std::nothrow) __pismNamedObjectStruct{fd, base, size, std::move(objectName), st.st_dev, st.st_ino};
        if (!handle) {
            lockFile(fd, LOCK_EX);
            --header->OpenCount;
            lockFile(fd, LOCK_UN);
            munmap(base, size);
            close(fd);
            return ENOMEM;
        }
        *object = handle;
        return 0;
    }
    return EAGAIN;
}

void* _pismNamedPayload(__pismNamedObject object) {
    return object ? static_cast<char*>(object->base) + kPayloadOffset : nullptr;
}

bool _pismNamedSame(__pismNamedObject a, __pismNamedObject b) {
    return a && b && a->device == b->device && a->inode == b->inode;
}

void _pismNamedClose(__pismNamedObject object) {
    if (!object) return;
    auto* header = static_cast<SharedHeader*>(object->base);
    if (lockFile(object->fd, LOCK_EX) == 0) {
        if (header->OpenCount > 0) --header->OpenCount;
        struct stat st {};
        if (header->OpenCount == 0 && fstat(object->fd, &st) == 0 && st.st_nlink > 0)
            shm_unlink(object->objectName.c_str());
        lockFile(object->fd, LOCK_UN);
    }
    munmap(object->base, object->size);
    close(object->fd);
    delete object;
}

int _pismSharedMutexInit(pthread_mutex_t* mutex, bool recursive) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) return err;
    err = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (err == 0) err = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (err == 0 && recursive) err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0) err = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return err;
}

int _pismRobustLock(pthread_mutex_t* mutex) {
    int err = pthread_mutex_lock(mutex);
    if (err == EOWNERDEAD) err = pthread_mutex_consistent(mutex);
    return err;
}

int _pismRobustTryLock(pthread_mutex_t* mutex) {
    int err = pthread_mutex_trylock(mutex);
    if (err == EOWNERDEAD) err = pthread_mutex_consistent(mutex);
    return err;
}
