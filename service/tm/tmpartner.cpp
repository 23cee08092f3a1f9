// A task's error told to the other half of its job. The half that failed
// reports to its own job; without this the other half went on as if
// nothing had happened (a source sending into a target whose play had
// stopped, or a target waiting for a source that no longer captured).
// The note travels on the job's partner session (procedure 2140), or
// straight to the other half when both run here, from a thread of its
// own: the reporter may hold its own locks, and a partner that does not
// answer must not hold it for the session's time-out.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/cscall.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/tm/tm_internal.h"
#include "service/tm/tmpeer.h"

using namespace tmi;

namespace {

constexpr size_t kQueueMax = 64;  // notes beyond it are dropped, with a trace

using Note = PartnerNote;

struct Teller {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Note> notes;
    bool running = false;
    bool stop = false;
    bool ended = false;
};
Teller& teller() {
    static Teller t;
    return t;
}

thread_local bool reportingPartners = false;

void release(Note& n) {
    if (n.session) csHandleDereference(n.session, u"tmPartnerError");
    n.session = nullptr;
}

void tell(Note& n) {
    trace(2, u"tmError: telling the other half of Job 0x%x (0x%x)\n", n.task.U.Replication.JobID, n.code);
    TRY {
        if (n.session) {
            _tmPartnerError_c(n.session, &n.task, n.code, &n.info);
        } else {
            KRtmTaskIDStruct other = tmTaskIDFlipped(n.task);
            errorReport(&other, n.code, &n.info, true);
        }
    } CATCH {
        // A partner that is gone hears of nothing; its loss reaches both
        // halves on its own.
        eat(kr::format(u"tmError: the other half of Job 0x%x was not told", n.task.U.Replication.JobID).c_str(),
            CATCH_CODE);
    } END
    release(n);
}

void tellerThread(void*) {
    Teller& t = teller();
    std::unique_lock lock(t.mutex);
    for (;;) {
        t.wake.wait(lock, [&] { return t.stop || !t.notes.empty(); });
        if (t.stop) break;
        Note n = t.notes.front();
        t.notes.pop_front();
        lock.unlock();
        tell(n);
        lock.lock();
    }
    t.ended = true;
    t.wake.notify_all();
}

void serve(KRcsHandle, const KRtmTaskIDStruct* task, uint32_t code, const __gseaEAInfoStruct* info) {
    KRtmTaskIDStruct mine = tmTaskIDFlipped(*task);
    __gseaInfo copy{};
    if (info) copy = *info;
    errorReport(&mine, code, &copy, true);
}

}  // namespace

namespace tmi {

bool partnerToldOf(uint32_t code) {
    switch (code) {
    // The statuses of a running job (pause, resume, running) and the
    // job's own codes: each half hears of those by its own road.
    case 0x9024212A: case 0x9024212C: case 0x9024212D: case 0x9024212E: case 0x90242130: case 0x90242131:
    case 0x90281D0E: case 0x90281D15: case 0x90281D16: case 0x90281D19: case 0x90281D21: case 0x90281D22:
    case 0x90281D23: case 0x90281D24: case 0x90281D25: case 0x90281D26: case 0x90281D2A: case 0x90281D2B:
    case tmErrorNoTask: case tmErrorCanceling:
    // An object left out of the replica (no room for it, not placed, not
    // read for its transfer): reported, and the job goes on without it.
    case 0x9027191A: case 0x9027191E: case 0x902E241A:
        return false;
    default:
        // A lost connection ends the other half's session too.
        return !csErrorIsCommFailure(code);
    }
}

bool partnerNoteTake(__tmDescriptor d, uint32_t code, const __gseaInfo& info, PartnerNote* out) {
    __tmpmPolicySpec spec = d->policySpec;
    if (!spec || d->taskID.TaskType != KRtmTaskTypeRS || !partnerToldOf(code)) return false;
    KRcsHandle session = nullptr;
    if (!tmpmLocalHalves(spec)) {
        // The session lives while the task is listed; the reference keeps
        // it for the note once the mutex is released.
        session = tmpmPartnerGet(spec);
        bool held = false;
        TRY {
            held = session && csHandleReference(session, u"tmPartnerError");
        } CATCH {
        } END
        if (!held) return false;
    }
    out->task = d->taskID;
    out->code = code;
    out->session = session;
    out->info = info;
    return true;
}

void partnerNoteSend(PartnerNote& n) {
    Teller& t = teller();
    {
        std::lock_guard guard(t.mutex);
        if (t.running && !t.stop && t.notes.size() < kQueueMax) {
            t.notes.push_back(n);
            t.wake.notify_one();
            return;
        }
    }
    trace(0, u"tmError: the other half of Job 0x%x is not told (0x%x): too many notes wait\n",
          n.task.U.Replication.JobID, n.code);
    release(n);
}

PartnersReport::PartnersReport() : was_(reportingPartners) { reportingPartners = true; }
PartnersReport::~PartnersReport() { reportingPartners = was_; }

void partnerTellerStart() {
    Teller& t = teller();
    {
        std::lock_guard guard(t.mutex);
        t.stop = false;
        t.ended = false;
        t.running = true;
    }
    TRY {
        pitThreadBegin(tellerThread, 0, nullptr, u"TM Partner Errors");
    } CATCH {
        std::lock_guard guard(t.mutex);
        t.running = false;
        THROW_LAST;
    } END
    csModuleEntries._tmPartnerError_s = serve;
}

void partnerTellerStop() {
    csModuleEntries._tmPartnerError_s = nullptr;
    Teller& t = teller();
    std::deque<Note> left;
    {
        std::unique_lock lock(t.mutex);
        if (!t.running) return;
        t.stop = true;
        t.wake.notify_all();
        t.wake.wait(lock, [&] { return t.ended; });
        t.running = false;
        left.swap(t.notes);
    }
    for (Note& n : left) release(n);
}

}  // namespace tmi

BOOLEAN tmErrorReportedByPartner() { return reportingPartners ? TRUE : FALSE; }
