// Alert management: the SNMP agent's alert queue and the agent's
// registration.
//
// The agent (outside the system) creates the queue (ecamsnmpq.h) and two
// named semaphores, "KRSNMPMutex" (a lock of value 1) and "KRSNMPEvent"
// (posted once per queued alert); the service only opens them. The agent reads its registration at its own start, so nothing is
// restarted here.
#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/shm/krshm.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ec/am/ecam_internal.h"
#include "service/ec/am/ecamsnmpq.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/im.h"
#include "service/im/imrun.h"
#include "service/ws/wsreg.h"

using namespace ecam;

namespace {

using namespace ecamsnmp;

constexpr uint32_t kLockWaitSeconds = 5;
constexpr char16_t kAgents[] = u"SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";

[[noreturn]] void fail(uint32_t code, int error) {
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    THROW(code);
}

std::u16string agentKeyPath() { return kr::format(u"SOFTWARE\\Korrind Systems\\%s\\2.0", imServiceNameGet()); }

// The value to write (1 to 98), or 0 when registered already or no value
// is free.
uint32_t agentSlotFind() {
    const std::u16string path = agentKeyPath();
    for (uint32_t i = 1; i <= 98; ++i) {
        char16_t text[260] = {};
        uint32_t size = sizeof text - sizeof(char16_t);
        uint32_t code = 0;
        TRY {
            wsRegValueGet(kAgents, kr::format(u"%d", i).c_str(), text, &size);
        } CATCH {
            code = CATCH_CODE;
        } END
        if (code == wsErrorValueRead) return i;
        if (code) return 0;
        if (kr::u16iequal(text, path)) return 0;
    }
    return 0;
}

// The queue's lock, taken for at most 5 s: an agent that died holding it
// must not stop every later alert.
class QueueLock {
public:
    QueueLock() {
        lock_ = sem_open(kr::shm::objectName(kMutex).c_str(), 0);
        if (lock_ == SEM_FAILED) fail(ecamErrorSnmpMutex, errno);
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += kLockWaitSeconds;
        int r;
        while ((r = sem_timedwait(lock_, &until)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            const int error = errno;
            sem_close(lock_);
            fail(ecamErrorSnmpMutex, error);
        }
    }
    ~QueueLock() {
        sem_post(lock_);
        sem_close(lock_);
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    sem_t* lock_;
};

uint8_t* entry(uint8_t* base, int32_t i) { return base + kHead + static_cast<size_t>(i) * kEntryBytes; }
bool inRange(int32_t i) { return i >= 0 && i < kEntries; }

// Links one entry; the queue is another process's memory, so its indices
// are checked first, and a full queue is left as it is.
void link(uint8_t* q, uint32_t alert) {
    const auto head = static_cast<int32_t>(kr::le::get32(q + 4));
    const auto tail = static_cast<int32_t>(kr::le::get32(q + 8));
    if ((head != -1 && !inRange(head)) || (tail != -1 && !inRange(tail))) fail(ecamErrorSnmpMapView, EINVAL);
    auto slot = static_cast<int32_t>(kr::le::get32(q + 12));
    if (!inRange(slot) || entry(q, slot)[4] != 0) {
        slot = -1;
        for (int32_t i = 0; i < kEntries && slot < 0; ++i)
            if (entry(q, i)[4] == 0) slot = i;
        if (slot < 0) fail(ecamErrorSnmpMapView, ENOSPC);
    }
    uint8_t* e = entry(q, slot);
    e[4] = 1;
    kr::le::put32(e, 0xFFFFFFFFu);
    kr::le::put32(e + 8, alert - 0x400);
    if (head == -1) kr::le::put32(q + 4, static_cast<uint32_t>(slot));
    if (tail != -1) kr::le::put32(entry(q, tail), static_cast<uint32_t>(slot));
    kr::le::put32(q + 16, kr::le::get32(q + 16) + 1);
    kr::le::put32(q + 8, static_cast<uint32_t>(slot));
    for (int32_t i = 0; i < kEntries; ++i)
        if (entry(q, i)[4] == 0) {
            kr::le::put32(q + 12, static_cast<uint32_t>(i));
            break;
        }
}

}  // namespace

namespace ecam {

bool snmpAgentRuns() {
    kr::shm::Region queue;
    return queue.open(kQueue) == 0;
}

void snmpRegistrationFind() {
    if (agentSlotFind() == 0) global().snmpRegistered = true;
}

void snmpRegister() {
    Global& g = global();
    if (!imInitializedFlagGet()) {
        g.snmpUsable = false;
        return;
    }
    const uint32_t slot = agentSlotFind();
    bool written = false;
    if (slot) {
        TRY {
            const std::u16string path = agentKeyPath();
            const char16_t* text = path.c_str();
            wsRegValueSet(kAgents, kr::format(u"%d", slot).c_str(), TypeString, MultiUnused, &text, 0);
            written = true;
        } CATCH {
        } END
    }
    if (!written) {
        g.snmpUsable = false;
        g.snmpRegistrationFailed = true;
        gseaInfoClearDammit(nullptr);
        ecsmStatusSet(nullptr, ecamStatusSnmpNoSlot, TRUE);
        return;
    }
    g.snmpRegistered = true;
    ecsmStatusSet(nullptr, ecamStatusSnmpRegistered, FALSE);
}

void snmpAlertQueue(uint32_t alert) {
    {
        kr::shm::Region queue;
        if (const int e = queue.open(kQueue)) fail(e == ENOENT ? ecamErrorSnmpNoQueue : ecamErrorSnmpMapOpen, e);
        if (queue.size() < kQueueBytes) fail(ecamErrorSnmpMapView, EINVAL);
        if (const int e = queue.map()) fail(ecamErrorSnmpMapView, e);
        QueueLock lock;
        link(static_cast<uint8_t*>(queue.address()), alert);
    }
    sem_t* event = sem_open(kr::shm::objectName(kEvent).c_str(), 0);
    if (event == SEM_FAILED) fail(ecamErrorSnmpEventOpen, errno);
    if (sem_post(event) != 0) {
        const int error = errno;
        sem_close(event);
        fail(ecamErrorSnmpEventSet, error);
    }
    sem_close(event);
}

}  // namespace ecam
