// A stand-in for the SNMP agent, run by the alert tests as its own process:
// it creates the agent's three objects (the queue "KRSNMPShrMem", the lock
// "KRSNMPMutex" and the event "KRSNMPEvent", mode 0660), takes the queued
// alerts as the agent does, and prints what it took and what it sees.
//
// It reads one command a line on standard input and answers on standard
// output:
//   queue   "head H tail T free F count C", one "entry I next N value 0xV"
//           per entry in use, then "end"
//   take    the oldest queued alert under the lock: "alert 0xA" (the
//           entry's value plus 0x400) or "empty"
//   wait    one post of the event, waited for at most 10 s: "posted" or
//           "no post"
//   hold    takes the lock and keeps it: "held" (the test then kills the
//           agent, as an agent that died holding its lock)
// At the end of its input it removes the three objects and prints "gone".
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "base/krle.h"
#include "platform/shm/krshm.h"
#include "service/ec/am/ecamsnmpq.h"

namespace {

using namespace ecamsnmp;

constexpr uint32_t kNone = 0xFFFFFFFF;

class Agent {
public:
    // False (with the reason printed) when an object could not be made.
    bool create() {
        if (const int e = queue_.create(kQueue, kQueueBytes, 0660)) return failed("queue", e);
        made_ = true;
        if (const int e = queue_.map()) return failed("queue's mapping", e);
        q_ = static_cast<uint8_t*>(queue_.address());
        std::memset(q_, 0, kQueueBytes);
        kr::le::put32(q_ + 4, kNone);
        kr::le::put32(q_ + 8, kNone);
        lock_ = sem_open(kr::shm::objectName(kMutex).c_str(), O_CREAT | O_EXCL, 0660, 1);
        if (lock_ == SEM_FAILED) return failed("lock", errno);
        event_ = sem_open(kr::shm::objectName(kEvent).c_str(), O_CREAT | O_EXCL, 0660, 0);
        if (event_ == SEM_FAILED) return failed("event", errno);
        return true;
    }
    ~Agent() {
        if (made_) queue_.unlink();
        if (lock_ != SEM_FAILED) {
            sem_close(lock_);
            sem_unlink(kr::shm::objectName(kMutex).c_str());
        }
        if (event_ != SEM_FAILED) {
            sem_close(event_);
            sem_unlink(kr::shm::objectName(kEvent).c_str());
        }
    }

    void queue() {
        Locked l(*this);
        std::printf("head %d tail %d free %u count %u\n", at(4), at(8), kr::le::get32(q_ + 12),
                    kr::le::get32(q_ + 16));
        for (int i = 0; i < kEntries; ++i)
            if (entry(i)[4] != 0)
                std::printf("entry %d next %d value 0x%X\n", i, static_cast<int32_t>(kr::le::get32(entry(i))),
                            kr::le::get32(entry(i) + 8));
        std::printf("end\n");
    }

    void take() {
        Locked l(*this);
        const int32_t head = at(4);
        if (head < 0 || head >= kEntries) {
            std::printf("empty\n");
            return;
        }
        uint8_t* e = entry(head);
        const auto next = static_cast<int32_t>(kr::le::get32(e));
        std::printf("alert 0x%X\n", kr::le::get32(e + 8) + 0x400);
        e[4] = 0;
        kr::le::put32(q_ + 4, static_cast<uint32_t>(next));
        if (next == -1) kr::le::put32(q_ + 8, kNone);
        kr::le::put32(q_ + 16, kr::le::get32(q_ + 16) - 1);
    }

    void wait() {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 10;
        int r;
        while ((r = sem_timedwait(event_, &until)) != 0 && errno == EINTR) {
        }
        std::printf(r == 0 ? "posted\n" : "no post\n");
    }

    void hold() {
        while (sem_wait(lock_) != 0 && errno == EINTR) {
        }
        std::printf("held\n");
    }

private:
    struct Locked {
        explicit Locked(Agent& a) : agent(a) {
            while (sem_wait(agent.lock_) != 0 && errno == EINTR) {
            }
        }
        ~Locked() { sem_post(agent.lock_); }
        Agent& agent;
    };

    bool failed(const char* what, int error) {
        std::printf("cannot create the %s: %s\n", what, std::strerror(error));
        return false;
    }
    int32_t at(size_t offset) const { return static_cast<int32_t>(kr::le::get32(q_ + offset)); }
    uint8_t* entry(int i) const { return q_ + kHead + static_cast<size_t>(i) * kEntryBytes; }

    kr::shm::Region queue_;
    bool made_ = false;
    uint8_t* q_ = nullptr;
    sem_t* lock_ = SEM_FAILED;
    sem_t* event_ = SEM_FAILED;
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc = 0;
    {
        Agent agent;
        if (agent.create()) {
            std::printf("ready\n");
            std::string command;
            while (std::getline(std::cin, command)) {
                if (command == "queue") {
                    agent.queue();
                } else if (command == "take") {
                    agent.take();
                } else if (command == "wait") {
                    agent.wait();
                } else if (command == "hold") {
                    agent.hold();
                } else {
                    std::printf("unknown command '%s'\n", command.c_str());
                }
            }
        } else {
            rc = 1;
        }
    }
    std::printf("gone\n");
    return rc;
}
