// The job error policy's scheme (ecjferr.h) and its replication member.
#include "service/ec/jf/ecjferr.h"

#include <chrono>
#include <cstring>

#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cscall.h"
#include "service/cs/cssession.h"
#include "service/ec/jf/ecjfrep.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/jf/ecjfhalf.h"
#include "service/store/sf/sfrec.h"

using ecjc::print;
using ecjc::shortText;

namespace {

constexpr uint32_t kStatusRestartError = 0x90242136;
constexpr int kMaxWaits = 1200;  // compared before the count rises: 1201 waits of 100 ms

void errorPrint(const char16_t* format, const KRecJobDescriptorStruct& id, uint32_t code, __gseaInfo* info) {
    if (__ecjcGlobal.screen)
        gseaErrorStringPrint(kr::format(format, shortText(id)).c_str(), code, info, __ecjcGlobal.screen);
}

// The status of an Abort or a Restart carries the task's error.
void errorStatus(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info, uint32_t status, BOOLEAN alert) {
    if (info) *gseaThreadEASInfoGet() = *info;
    gseaAttachNumber(KRgseaKRError, code, gseaAllowMultiple);
    ecjc::attachJobName(r);
    ecsmStatusSetNoLookup(r, status, alert);
}

// A Restart error of the run a source's restart has just begun, met
// before that restart is over: the restart under way cannot take it, so
// job control restarts the job again at its end (which counts against its
// limit) and the task stops as for any Restart error. False when the
// error is not that run's: one of the instance being replaced, or one
// already acted on.
bool restartedRunFailed(const ecjfErrorMember& m, ecjcActiveJobDescriptor r, KRtmTaskID task, uint32_t code,
                        __gseaInfo* info) {
    std::atomic<uint8_t>* inError = m.inErrorOf(r);
    if (!inError || *inError) return false;
    if (!ecjcJobRestartAgainAfter(r, task->U.Replication.InstanceInfo >> 1)) return false;
    if (inError->exchange(TRUE)) return true;
    ecjc::eat(u"", [&] { tmWillBeCanceled(task); });  // no task in test mode
    ecjc::eat(u"", [&] { errorStatus(r, code, info, kStatusRestartError, FALSE); });
    return true;
}

}  // namespace

const char16_t* ecjfErrorKindName(ecjfErrorKind kind) {
    switch (kind) {
        case ecjfErrorKind::Abort: return u"Abort";
        case ecjfErrorKind::ConnectionLoss: return u"Connection Loss";
        case ecjfErrorKind::Continue: return u"Continue";
        case ecjfErrorKind::Restart: return u"Restart";
    }
    return u"?";
}

namespace ecjferr {

void abortThread(ecjcActiveJobDescriptor r, const ecjfErrorTexts& t, bool clearRestart) {
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    print(t.abortStart, shortText(id));
    if (clearRestart) ecjc::eat(u"", [&] { ecjcJobRestartSet(r, FALSE, FALSE); });
    TRY {
        ecjcJobCancel(&id, FALSE);
    } CATCH {
        ecjc::printError(kr::format(t.abortFailed, shortText(id)).c_str(), CATCH_CODE);
    } END
    ecjcActiveJobDescDereference(r, t.abortThread);
}

void restartThread(ecjcActiveJobDescriptor r, const ecjfErrorTexts& t) {
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    print(t.restartStart, shortText(id));
    const bool source = r->bSource;
    if (source) ecjcActiveJobDescDereference(r, t.restartThread);
    TRY {
        ecjcJobRestart(&id);
    } CATCH {
        ecjc::printError(kr::format(t.restartFailed, shortText(id)).c_str(), CATCH_CODE);
    } END
    if (!source) ecjcActiveJobDescDereference(r, t.restartThread);
}

}  // namespace ecjferr

// ---- The replication member -------------------------------------------------------------

namespace {

const ecjfErrorTexts repTexts = {
    "ecjfrepError",
    u"repError no AJD found - %s",
    u"repError - %s - Type='%s'",
    u"repError: Job in process of terminating. Ignoring error - %s\n",
    "repError Error after job completing",
    "repError ConnectionLoss within start/restart",
    "repError Continue within start/restart",
    "repError Restart within start/restart",
    u"repError: Waited too long - aborting job - %s\n",
    u"repError: Job already restarting or not yet started.  Waiting to report error - %s\n",
    "ecjfrepError Before delay",
    "ecjfrepError InError",
    "ecjfrepError Continuable",
    "ecjfrepError ConnectionLoss",
    u"rep: ErrAbort - %s\n",
    u"repErrAbort THROW - %s",
    "__ecjfrepErrAbort",
    u"rep: ErrRestart - %s\n",
    u"repErrRestartThread THROW - %s",
    "__ecjfrepErrRestartThread",
    u"ecjfrepError",
};

constexpr uint32_t kPauseCodes[] = {0x90281D0E, 0x90281D15, 0x90281D19, 0x90281D21, 0x90281D23, 0x90281D25, 0x90281D2A};
constexpr uint32_t kResumeCodes[] = {0x90281D16, 0x90281D22, 0x90281D24, 0x90281D26, 0x90281D2B};
constexpr uint32_t kSourceOnly[] = {0x90281D15, 0x90281D16, 0x90281D19};
constexpr uint32_t kNeverRecorded[] = {0x90261B04, 0x90281D0E, 0x90281D25, 0x90281D26, 0x90281D2A, 0x90281D2B};

template <size_t N>
bool among(const uint32_t (&set)[N], uint32_t code) {
    for (uint32_t c : set)
        if (c == code) return true;
    return false;
}

// The replication set R (0x90281D0E only on a destination half).
bool continuable(uint32_t code, BOOLEAN bSource) {
    static constexpr uint32_t kSet[] = {0x9024212A, 0x9024212E, 0x90261B04, 0x90281D15, 0x90281D16, 0x90281D19,
                                        0x90281D21, 0x90281D22, 0x90281D23, 0x90281D24, 0x90281D25, 0x90281D26,
                                        0x90281D2A, 0x90281D2B};
    return among(kSet, code) || (code == 0x90281D0E && !bSource);
}

ecjfErrorKind repClassify(uint32_t code, BOOLEAN bSource) {
    if (code == 0x9024212C || code == 0x90242130) return ecjfErrorKind::Abort;
    if (csErrorIsCommFailure(code) || code == 0x9024212D || code == 0x90242131) return ecjfErrorKind::ConnectionLoss;
    if (continuable(code, bSource)) return ecjfErrorKind::Continue;
    return ecjfErrorKind::Restart;
}

bool repWaits(ecjfErrorKind kind) { return kind == ecjfErrorKind::Abort; }

std::atomic<uint8_t>* repInError(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    return s ? &s->bInError : nullptr;
}

bool repLeftOut(ecjcActiveJobDescriptor r, uint32_t code);
void leftOutReport(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info);

void repContinue(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info) {
    if (repLeftOut(r, code)) return leftOutReport(r, code, info);
    if (among(kPauseCodes, code)) {
        ecjc::eat(u"", [&] { ecjcJobStateSet(r, KRecjcJobStatePaused); });
        r->bIsDestPaused = TRUE;
    } else if (among(kResumeCodes, code)) {
        ecjc::eat(u"", [&] { ecjcJobStateSet(r, KRecjcJobStateRunning); });
        r->bIsDestPaused = FALSE;
    }
    if (among(kNeverRecorded, code) || (among(kSourceOnly, code) && !r->bSource)) return;
    TRY {
        if (info) *gseaThreadEASInfoGet() = *info;
        ecsmStatusSetNoLookup(r, code, FALSE);
    } CATCH {
    } END
}

// ---- An object the replica has no room for --------------------------------------------------

// The file-system replica's store leaves such an object out, names it and
// goes on with the synchronization or the play (its staged or partial copy
// removed). A restart at once would meet the same full volume, fail the
// same object and restart again, without end and without the other
// objects: the job goes on, the object is reported once, and one later
// restart brings it over once there is room.
constexpr uint32_t kNoRoom = 0x9027191A;

bool repLeftOut(ecjcActiveJobDescriptor r, uint32_t code) {
    return code == kNoRoom && !r->bSource && ecjfrep::common(r).DestStore == sfNTFileStore;
}

uint64_t tickNow() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// How long the job goes on before it tries the object again: the interval
// at which job services restart the jobs that should run but do not.
uint32_t leftOutRestartDelay() {
    const int32_t ms = piiProfileIntGet(u"Job Services", u"MSBetweenRestartChecks", 120000);
    return ms > 0 ? uint32_t(ms) : 120000;
}

constexpr char kLeftOutRef[] = "ecjfrepLeftOutRestart";

// On a thread of its own with a reference of the record: waits out the
// delay and the half's synchronization (a restart in the middle of one
// would throw its work away), then restarts the job as a Restart error
// does. Nothing is done when the run ends, fails or restarts meanwhile:
// a new run that meets the full volume again waits anew.
void leftOutRestart(ecjcActiveJobDescriptor r) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    const KRecJobDescriptorStruct id = r->jobHistDescriptor.jobDesc;
    const uint32_t instance = r->jobInstance;
    const uint32_t delay = leftOutRestartDelay();
    const uint64_t due = tickNow() + delay;
    print(u"rep: the replica had no room for an object, the job restarts in %u s at the earliest - %s\n", delay / 1000,
          shortText(id));
    bool go = false;
    for (;;) {
        if (__ecjcGlobal.bShutdown || ecjfJobEnding(r->jobState) || r->bDisconnected || r->bRestart || s->bInError ||
            r->jobInstance != instance)
            break;
        if (s->bSyncDone && tickNow() >= due) {
            go = true;
            break;
        }
        pitDelay(200);
    }
    s->bLeftOutRestart = FALSE;
    if (go) {
        print(repTexts.restartStart, shortText(id));
        TRY {
            KRtmTaskIDStruct task = ecjfrep::taskOf(r);
            ecjc::eat(u"", [&] { tmWillBeCanceled(&task); });
            s->bInError = TRUE;
            ecjcJobRestartSet(r, TRUE, TRUE);
            ecjcJobRestart(&id);
        } CATCH {
            ecjc::printError(kr::format(repTexts.restartFailed, shortText(id)).c_str(), CATCH_CODE);
        } END
    }
    ecjcActiveJobDescDereference(r, kLeftOutRef);
}

// The object's report: its text (the object's name and the system's
// error) in the job's status log and, through the code's alert, in the
// event log, the first time this job meets it; then the restart to come.
void leftOutReport(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info) {
    ecjfrepPrivateJobState* s = ecjfrep::state(r);
    if (!s) return;
    __gseaInfo copy{};
    if (info) copy = *info;
    bool first = false;
    {
        std::lock_guard lock(s->leftOutMutex);
        first = s->leftOutReported.insert(gseaErrorStringGet(code, &copy)).second;
    }
    if (first) {
        TRY {
            if (info) *gseaThreadEASInfoGet() = *info;
            ecsmStatusSetNoLookup(r, code, gseaAssociatedAlertGet(code) ? TRUE : FALSE);
        } CATCH {
        } END
    }
    if (s->bLeftOutRestart.exchange(TRUE)) return;
    TRY {
        ecjcActiveJobDescReference(r, kLeftOutRef);
        ecjc::threadStart(shortText(r) + u" Restart", r, leftOutRestart, kLeftOutRef);
    } CATCH {
        s->bLeftOutRestart = FALSE;
        ecjc::printError(kr::format(repTexts.restartFailed, shortText(r)).c_str(), CATCH_CODE);
    } END
}

void repAbort(ecjcActiveJobDescriptor r);
void repRestart(ecjcActiveJobDescriptor r);
const ecjfErrorMember repMember = {&repTexts, repClassify, repWaits,   repInError, repContinue,
                                   false,     repAbort,    repRestart, repLeftOut};
void repAbort(ecjcActiveJobDescriptor r) { ecjferr::abortThread(r, repTexts, false); }
void repRestart(ecjcActiveJobDescriptor r) { ecjferr::restartThread(r, repTexts); }

}  // namespace

void ecjfrepError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo) {
    ecjfErrorPolicy(repMember, task, code, errorInfo);
}

// ---- The registry replication member: the replication's, with 0x902F2505 a Continue --------

namespace {

const ecjfErrorTexts regpTexts = {
    "ecjfregpError",
    u"regpError no AJD found - %s",
    u"regpError - %s - Type='%s'",
    u"regpError: Job in process of terminating. Ignoring error - %s\n",
    "regpError Error after job completing",
    "regpError ConnectionLoss within start/restart",
    "regpError Continue within start/restart",
    "regpError Restart within start/restart",
    u"regpError: Waited too long - aborting job - %s\n",
    u"regpError: Job already restarting or not yet started.  Waiting to report error - %s\n",
    "ecjfregpError Before delay",
    "ecjfregpError InError",
    "ecjfregpError Continuable",
    "ecjfregpError ConnectionLoss",
    u"regp: ErrAbort - %s\n",
    u"regpErrAbort THROW - %s",
    "__ecjfregpErrAbort",
    u"regp: ErrRestart - %s\n",
    u"regpErrRestart THROW - %s",
    "__ecjfregpErrRestart",
    u"ecjfregpError",
};

constexpr uint32_t kRegistryContinue = 0x902F2505;

ecjfErrorKind regpClassify(uint32_t code, BOOLEAN bSource) {
    const ecjfErrorKind kind = repClassify(code, bSource);
    return kind == ecjfErrorKind::Restart && code == kRegistryContinue ? ecjfErrorKind::Continue : kind;
}

// Recorded on either half, as the replication's recorded Continue codes.
void regpContinue(ecjcActiveJobDescriptor r, uint32_t code, __gseaInfo* info) {
    if (code != kRegistryContinue) return repContinue(r, code, info);
    TRY {
        if (info) *gseaThreadEASInfoGet() = *info;
        ecsmStatusSetNoLookup(r, code, FALSE);
    } CATCH {
    } END
}

void regpAbort(ecjcActiveJobDescriptor r) { ecjferr::abortThread(r, regpTexts, false); }
void regpRestart(ecjcActiveJobDescriptor r) { ecjferr::restartThread(r, regpTexts); }
const ecjfErrorMember regpMember = {&regpTexts, regpClassify, repWaits, repInError, regpContinue, false, regpAbort,
                                    regpRestart, nullptr};

}  // namespace

void ecjfregpError(KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo) {
    ecjfErrorPolicy(regpMember, task, code, errorInfo);
}

// ---- The scheme ---------------------------------------------------------------------------

void ecjfErrorPolicy(const ecjfErrorMember& m, KRtmTaskID task, uint32_t code, __gseaInfo* errorInfo) {
    const ecjfErrorTexts& t = *m.texts;
    KRecJobDescriptorStruct id{};
    tmTaskIDToJobDescriptor(task, &id);
    ecjfErrorKind kind = m.classify(code, id.jobRole == 1 ? TRUE : FALSE);
    int waits = 0;
    bool first = true, waitedTooLong = false, leftOut = false;
    ecjcActiveJobDescriptor r = nullptr;
    for (;;) {
        r = ecjc::findActive(id, FALSE, t.find);
        if (!r) {
            errorPrint(t.noRecord, id, code, errorInfo);
            THROW(ecjcErrorNoActiveJob);
        }
        if (first) {
            first = false;
            if (m.leftOut && m.leftOut(r, code)) {
                kind = ecjfErrorKind::Continue;
                leftOut = true;
            }
            if (__ecjcGlobal.screen)
                gseaErrorStringPrint(kr::format(t.type, shortText(id), ecjfErrorKindName(kind)).c_str(), code, errorInfo,
                                     __ecjcGlobal.screen);
        }
        if (!r->bRestart && r->jobState != KRecjcJobStateStarting) {
            if (ecjfJobEnding(r->jobState)) {
                print(t.terminating, shortText(id));
                ecjcActiveJobDescDereference(r, t.afterCompleting);
                return;
            }
            break;
        }
        if (!m.waitsWhileStarting(kind) && !leftOut) {
            if (kind == ecjfErrorKind::Restart) {
                if (restartedRunFailed(m, r, task, code, errorInfo)) {
                    ecjcActiveJobDescDereference(r, t.withinRestart);
                    return;
                }
                // The restart ended between the look and the request:
                // the error is one of the running job's after all.
                if (!r->bRestart && r->jobState != KRecjcJobStateStarting && waits++ <= kMaxWaits) {
                    ecjcActiveJobDescDereference(r, t.beforeDelay);
                    continue;
                }
            }
            ecjcActiveJobDescDereference(r, kind == ecjfErrorKind::ConnectionLoss ? t.withinConnectionLoss
                                            : kind == ecjfErrorKind::Continue     ? t.withinContinue
                                                                                  : t.withinRestart);
            return;
        }
        if (waits > kMaxWaits) {
            print(t.waitedTooLong, shortText(id));
            waitedTooLong = true;
            break;
        }
        if (waits++ == 0) print(t.waiting, shortText(id));
        ecjcActiveJobDescDereference(r, t.beforeDelay);
        pitDelay(100);
    }
    std::atomic<uint8_t>* inError = m.inErrorOf(r);
    if (!inError || *inError) {
        if (kind == ecjfErrorKind::Abort || (waitedTooLong && m.abortThreadClearsRestart))
            ecjc::eat(u"", [&] { ecjcJobRestartSet(r, FALSE, FALSE); });
        ecjcActiveJobDescDereference(r, t.inError);
        return;
    }
    if (kind == ecjfErrorKind::Continue) {
        m.onContinue(r, code, errorInfo);
        ecjcActiveJobDescDereference(r, t.continuable);
        return;
    }
    ecjc::eat(u"", [&] { tmWillBeCanceled(task); });  // no task in test mode
    *inError = TRUE;
    if (kind == ecjfErrorKind::ConnectionLoss) {
        r->bDisconnected = TRUE;
        if (!m.abortThreadClearsRestart) r->bRestart = FALSE;
        if (r->hcsPartner) csHandleInvalidateEx(r->hcsPartner, FALSE, t.invalidateCaller);
        ecjcActiveJobDescDereference(r, t.connectionLoss);
        return;
    }
    TRY {
        if (kind == ecjfErrorKind::Abort) {
            errorStatus(r, code, errorInfo, ecjcStatusJobFatal, TRUE);
            if (!m.abortThreadClearsRestart) ecjcJobRestartSet(r, FALSE, FALSE);
        } else {
            errorStatus(r, code, errorInfo, kStatusRestartError, FALSE);
            ecjcJobRestartSet(r, TRUE, TRUE);
        }
    } CATCH {
        ecjcActiveJobDescDereference(r, t.find);
        THROW_LAST;
    } END
    // A thread that cannot be started gives back its count and the
    // reference before the failure goes to the task manager.
    ecjc::threadStart(shortText(id) + (kind == ecjfErrorKind::Abort ? u" Abort" : u" Restart"), r,
                      kind == ecjfErrorKind::Abort ? m.abortBody : m.restartBody,
                      kind == ecjfErrorKind::Abort ? t.abortThread : t.restartThread);
}
