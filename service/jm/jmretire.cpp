// The retirer: played journals closed, unmapped and deleted by a thread of
// their own. Letting go of a large view and deleting its file take as long
// as playing many entries, and nothing of the play's order or its safe
// points waits for them: the play thread only takes the journal out of its
// list and its task's counts and queues it here.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/pi/pie.h"
#include "service/jm/jm_internal.h"

using namespace jmi;

namespace {

struct Retirer {
    std::mutex mutex;
    std::condition_variable wake;  // a journal queued, or the stop
    std::condition_variable idle;  // the queue emptied
    std::deque<std::pair<_jmInboundJournal, bool>> queue;
    bool working = false;
    bool stopping = false;
    bool ended = false;
};
Retirer* retirer = nullptr;

// Closes the journal and deletes its file (or, after a failed play, keeps
// the file and frees only the record).
void letGo(_jmInboundJournal j, bool destroy) {
    TRY {
        __jmInboundJournalShut(j);
        if (destroy) {
            __jmInboundJournalDestroy(j);
        } else {
            trace(1, u"journalRetire: journal %s kept, its play failed\n", j->FileName);
            __jmInboundJournalRecordFree(j);
        }
    } CATCH {
        eat(u"journalRetire", CATCH_CODE);
    } END
}

// The thread's body: until the stop, and then until the queue is empty.
void run(void* started) {
    Retirer* r = retirer;
    at(*static_cast<BOOLEAN*>(started)).store(TRUE);
    std::unique_lock lock(r->mutex);
    for (;;) {
        r->wake.wait(lock, [r] { return r->stopping || !r->queue.empty(); });
        if (r->queue.empty()) break;
        const auto [j, destroy] = r->queue.front();
        r->queue.pop_front();
        r->working = true;
        lock.unlock();
        letGo(j, destroy);
        lock.lock();
        r->working = false;
        if (r->queue.empty()) r->idle.notify_all();
    }
    r->ended = true;
    r->idle.notify_all();
}

}  // namespace

namespace jmi {

void retirerStart() {
    if (retirer) return;
    retirer = new Retirer;
    threadStart(run, u"Journal Retire Thread", 0, true);
}

void retirerStop() {
    if (!retirer) return;
    {
        std::lock_guard lock(retirer->mutex);
        retirer->stopping = true;
    }
    retirer->wake.notify_all();
    {
        // It empties the queue first.
        std::unique_lock lock(retirer->mutex);
        retirer->idle.wait(lock, [] { return retirer->ended; });
    }
    delete retirer;
    retirer = nullptr;
}

void retireQueue(_jmInboundJournal j, bool destroy) {
    if (!retirer) return letGo(j, destroy);
    {
        std::lock_guard lock(retirer->mutex);
        retirer->queue.emplace_back(j, destroy);
    }
    retirer->wake.notify_one();
}

void retireWait() {
    if (!retirer) return;
    std::unique_lock lock(retirer->mutex);
    retirer->idle.wait(lock, [] { return retirer->queue.empty() && !retirer->working; });
}

}  // namespace jmi
