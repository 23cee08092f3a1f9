// The table of job functions: eleven constant rows, row n for job type n.
#include "service/ec/jf/ecjf.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/jf/ecjfhalf.h"
#include "service/ec/sm/ecsm.h"

namespace {

// The entries are positional and must follow the member order of _ecjfJobFunctionTableStruct. A
// null entry means that the job type has no such function.
#define ECJF_ROW_ALL(p)                                                                                         \
    {p##JobCheckParams, p##JobStart, p##JobCheckExpire, p##JobExpire, p##JobCancel, p##JobParameterChange,       \
     p##JobPause, p##JobResume, p##JobCommit, p##JobComplete, p##JobLogReady, p##JobCancelAtDeinit}
// For types without expiry check, commit, complete, log-ready or a cancel at deinitialisation.
#define ECJF_ROW_PLAIN(p)                                                                                       \
    {p##JobCheckParams, p##JobStart, nullptr, p##JobExpire, p##JobCancel, p##JobParameterChange, p##JobPause,  \
     p##JobResume, nullptr, nullptr, nullptr, nullptr}
// Has the expiry check and complete, but cannot be paused, resumed or committed.
#define ECJF_ROW_DIRECT(p)                                                                                      \
    {p##JobCheckParams, p##JobStart, p##JobCheckExpire, p##JobExpire, p##JobCancel, p##JobParameterChange,       \
     nullptr, nullptr, nullptr, p##JobComplete, nullptr, nullptr}

// The position is the job type less one, so a row inserted in the middle would shift the types
// after it. The three replication types share one set of functions.
const _ecjfJobFunctionTableStruct rows[] = {
    ECJF_ROW_ALL(ecjfrep),     // 1 scan replication
    ECJF_ROW_ALL(ecjfrep),     // 2 dynamic replication
    ECJF_ROW_ALL(ecjfrep),     // 3 scan with interval
    ECJF_ROW_PLAIN(ecjfscr),   // 4 script
    ECJF_ROW_PLAIN(ecjfja),    // 5 janitor
    ECJF_ROW_PLAIN(ecjftst),   // 6 test
    ECJF_ROW_DIRECT(ecjfrest), // 7 restore
    {ecjfimpJobCheckParams, ecjfimpJobStart, ecjfimpJobCheckExpire, ecjfimpJobExpire, ecjfimpJobCancel,
     ecjfimpJobParameterChange, nullptr, nullptr, nullptr, ecjfimpJobComplete, ecjfimpJobLogReady,
     nullptr},  // 8 import
    ECJF_ROW_DIRECT(ecjfmc),   // 9 media compaction
    {ecjfregpJobCheckParams, ecjfregpJobStart, ecjfregpJobCheckExpire, ecjfregpJobExpire, ecjfregpJobCancel,
     ecjfregpJobParameterChange, nullptr, nullptr, nullptr, ecjfregpJobComplete, ecjfregpJobLogReady,
     ecjfregpJobCancelAtDeinit},  // 10 registry replication
    ECJF_ROW_DIRECT(ecjfregr), // 11 registry restore
};
constexpr uint32_t kRows = std::size(rows);
// Catches a row added or lost, but not two rows exchanged.
static_assert(kRows == 11);

// Rows that tests put in place of the designed ones.
std::array<std::atomic<_ecjfJobFunctionTable>, kRows + 1> testRows{};

}  // namespace

_ecjfJobFunctionTable ecjfJobFunctionTableGet(uint32_t jobType) {
    // Type 0 must be refused before the subtraction below, which would wrap round to a huge index.
    // testRows has one slot more than `rows`, so that it can be indexed by the type itself.
    if (jobType < 1 || jobType > kRows) THROW(ecjcErrorNoJobType);
    if (_ecjfJobFunctionTable row = testRows[jobType].load()) return row;
    return &rows[jobType - 1];
}

void ecjfJobFunctionTableTestSet(uint32_t jobType, _ecjfJobFunctionTable row) {
    // A null row brings the designed one back; types out of range are ignored.
    if (jobType >= 1 && jobType <= kRows) testRows[jobType] = row;
}


// Starts `body` on a counted thread with its own reference on the record. Once the thread runs,
// the argument, the reference and the count are the body's to give back, while the info stays
// reachable through `slot`. If it cannot be started, everything is undone here and the error goes
// on to the caller.
void ecjfTestExecStart(ecjcActiveJobDescriptor r, ecjfTestExecInfo*& slot, const std::u16string& name,
                       void (*body)(void*), const std::function<void*(ecjfTestExecInfo*)>& makeArg,
                       const std::function<void(void*)>& freeArg, const char* refText, const char* failText) {
    auto* info = new ecjfTestExecInfo;
    info->pJobDesc = &r->jobHistDescriptor.jobDesc;
    // Opened before anything is published, so a failure here leaves slot, reference and count
    // untouched.
    TRY {
        info->hEvent = pismEventOpen(nullptr, FALSE, TRUE);
    } CATCH {
        delete info;
        THROW_LAST;
    } END
    slot = info;
    // Taken before the thread starts, so the record cannot go away before the thread first uses
    // it.
    ecjcActiveJobDescReference(r, refText);
    // Counted, so that the shut-down waits for it.
    __ecjcWorkerThreadAdd();
    void* arg = makeArg(info);
    TRY {
        pitThreadBegin(body, 0, arg, name.c_str());
    } CATCH {
        freeArg(arg);
        __ecjcWorkerThreadRemove();
        slot = nullptr;
        pismEventClose(info->hEvent);
        delete info;
        ecjc::ErrorInfoKeep keep;
        ecjcActiveJobDescDereference(r, failText);
        THROW_LAST;
    } END
}

namespace {

constexpr uint32_t kTestBenign = 0x9024212A;
constexpr uint32_t kTestFatal = 0x9024212C;

// Holds `play` by value, since the caller's copy may be gone before the thread reads it.
struct PlayArg {
    ecjcActiveJobDescriptor record;
    ecjfTestExecInfo* info;
    ecjfTestExecPlay play;
};

// Sleeps on the info's event and, at each wake, handles one flag with the record locked: complete
// before fatal before benign. Complete and fatal end the loop; benign is cleared and the wait
// resumes. If complete and benign are both set, only complete is played.
void playThread(void* raw) {
    // Frees the argument when the thread returns; `play` below refers into it until then.
    const std::unique_ptr<PlayArg> a(static_cast<PlayArg*>(raw));
    ecjcActiveJobDescriptor r = a->record;
    ecjfTestExecInfo* info = a->info;
    const ecjfTestExecPlay& play = a->play;
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    const std::u16string me = ecjc::shortText(r);
    const std::u16string tag = play.tag;
    const std::string note = kr::toOs(tag);
    ecjc::print(u"%s: starting for job - %s \n", tag, me);
    bool locked = false, end = false;
    TRY {
        while (!end) {
            pismEventWait(pismEventWaitForOne, 1, info->hEvent);
            ecjcActiveJobDescLock(r, note.c_str(), FALSE);
            locked = true;
            __gseaInfo copy = *gseaThreadEASInfoGet();
            if (info->bComplete) {
                ecjc::print(u"%s: job complete event set - %s \n", tag, me);
                play.complete(&id);
                end = true;
            } else if (info->bFatalError) {
                ecjc::print(u"%s: fatal error event set - %s \n", tag, me);
                play.error(&id, kTestFatal, &copy);
                end = true;
            } else if (info->bBenignError) {
                ecjc::print(u"%s: benign error event - %s \n", tag, me);
                play.error(&id, kTestBenign, &copy);
                info->bBenignError = FALSE;
            }
            // The state is looked at only after a wake, so whoever ends the job must also set the
            // event for the thread to notice.
            if (play.endOnCancel && ecjfJobEnding(r->jobState)) end = true;
            // Cleared while the record is still locked, so a setter that holds the same lock
            // cannot have its wake-up wiped out unseen.
            pismEventClear(info->hEvent);
            // Goes down before the unlock, so that an unlock that throws is not repeated in the
            // CATCH.
            locked = false;
            ecjcActiveJobDescUnlock(r, (note + " end of while loop").c_str());
        }
        ecjc::print(u"%s: out of while loop - %s \n", tag, me);
    } CATCH {
        if (locked) ecjcActiveJobDescUnlock(r, (note + " catch processing").c_str());
    } END
    ecjc::print(u"%s: exiting - %s \n", tag, me);
    // The reference goes before the count, so the shut-down still waits while the record may be
    // freed.
    ecjcActiveJobDescDereference(r, (note + " success").c_str());
    __ecjcWorkerThreadRemove();
}

}  // namespace

// Completes the job with its record locked and sets the matching status; on failure it sets the
// failed status and calls `cancel` under that same lock. The caller passes in a reference on the
// record, which is dropped here on success and failure alike.
void ecjfCompleteThreadRun(ecjcActiveJobDescriptor r, const char16_t* tag, bool completing,
                           void (*cancel)(ecjcActiveJobDescriptor)) {
    const std::u16string me = ecjc::shortText(r);
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    const std::u16string name = tag;
    const std::string note = kr::toOs(name);
    // The tag without its leading underscores, as the thread's notes name it.
    const std::string bare = note.substr(note.find_first_not_of('_'));
    ecjc::print(u"%s: starting for job - %s\n", name, me);
    // Tells the CATCH whether the lock is held, as the lock call itself may be what failed.
    bool locked = false;
    TRY {
        ecjcActiveJobDescLock(r, note.c_str(), FALSE);
        locked = true;
        if (completing) ecjcJobStateSet(r, KRecjcJobStateCompleting);
        TRY {
            ecjcJobComplete(&id);
        } CATCH {
            ecjc::printError((u"\t" + kr::fromOs(bare) + u" THROW processing.  Eating error from ecjcJobComplete").c_str(),
                             CATCH_CODE);
            THROW_LAST;
        } END
        ecjc::attachJobName(r);
        ecsmStatusSetNoLookup(r, ecjcStatusJobComplete, TRUE);
        locked = false;
        ecjcActiveJobDescUnlock(r, (bare + " end of while loop").c_str());
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (locked) {
            // An error while reporting or cancelling is eaten, so that the unlock below is still
            // reached.
            ecjc::eat(u"", [&] {
                ecjc::attachJobName(r);
                // The failure may have attached an error number already, hence the permission for
                // a second one.
                gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
                ecsmStatusSetNoLookup(r, ecjcStatusCompleteFailed, TRUE);
                cancel(r);
            });
            ecjcActiveJobDescUnlock(r, (bare + " catch processing, with AJD locked").c_str());
        } else {
            ecjc::print(u"%s: unable to lock AJD, attempting cancel and dereference of job - %s \n", name, me);
        }
    } END
    ecjcActiveJobDescDereference(r, (note + " success").c_str());
    ecjc::print(u"%s: exiting - %s \n", name, me);
}

void ecjfTestExecPlayStart(ecjcActiveJobDescriptor r, ecjfTestExecInfo*& slot, const std::u16string& name,
                           const ecjfTestExecPlay& play, const char* refText, const char* failText) {
    // The thread deletes the PlayArg itself; the second lambda is used only when the thread could
    // not be started.
    ecjfTestExecStart(
        r, slot, name, playThread, [&](ecjfTestExecInfo* info) -> void* { return new PlayArg{r, info, play}; },
        [](void* arg) { delete static_cast<PlayArg*>(arg); }, refText, failText);
}

// Completing and completed count as ending as well, so a play with endOnCancel also stops when the
// job finishes normally. Unlisted states count as still running.
bool ecjfJobEnding(uint32_t s) {
    switch (s) {
        case KRecjcJobStateCanceling:
        case KRecjcJobStateCanceled:
        case KRecjcJobStateExpiring:
        case KRecjcJobStateExpired:
        case KRecjcJobStateAborting:
        case KRecjcJobStateAborted:
        case KRecjcJobStateCompleted:
        case KRecjcJobStateDisconnected:
        case KRecjcJobStateCompleting:
            return true;
        default:
            return false;
    }
}
