// The script job type (row 4): one command line run by /bin/sh -c on the
// job's source server while journal play is paused, so that the command
// sees the replicas at rest. The command runs in a process group of its
// own with /dev/null as input and its output appended to a log of the
// job's own; it is asked to stop with SIGTERM to its group, never killed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>

#include "base/pi/pit.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ec/jf/ecjfrows.h"
#include "service/ec/jf/ecjfthread.h"
#include "service/ec/sm/ecsm.h"
#include "service/tm/tm.h"

// Runs one shell command for a job on a worker thread and turns the way it ended into job
// statuses. Start hangs a block on the record and launches the worker; work() pauses play, lets
// run() spawn the command and look at it about once a second, then resumes play. The Expire and
// Cancel slots only set events in the block, which the worker picks up between looks. The state
// that work() leaves in the record decides how the frame ends the job, so play is resumed, or its
// failure reported, before the final state is set.
extern char** environ;

using ecjc::print;
using ecjc::shortText;

namespace {

constexpr uint32_t kRunning = 0x98242122;
constexpr uint32_t kSpawnFailed = 0x90242127;
constexpr uint32_t kPlayPaused = 0x90242133;
constexpr uint32_t kPlayResumed = 0x90242134;
constexpr uint32_t kResumeFailed = 0x90242139;
constexpr uint32_t kNoProcess = 0x90242145;
constexpr uint32_t kStillRunning = 0x90242146;
constexpr uint32_t kPauseError = 0x9024214F;
constexpr uint32_t kExitCode = 0x90242152;
constexpr uint32_t kPauseReason = 0x90281D19;
// Together with the delay below this bounds the wait after SIGTERM: 50 looks of 100 ms, about 5
// seconds, then one last look.
constexpr int kStopLooks = 50;
constexpr uint32_t kStopLookMs = 100;

// The interpreter: the service runs every command through the POSIX shell.
constexpr const char16_t* kComSpec = u"/bin/sh";

// The frame owns this block and deletes it through Block*, which the virtual destructor of Block
// makes valid for the derived type.
struct ScriptBlock : ecjfthread::Block {
    using Block::Block;
    // Read only for the log line of run(); spawn() names /bin/sh itself, so another value here
    // does not change what is executed.
    char16_t ComSpec[260] = {};
};

// A child that outlives its job is still reaped when it ends.
void reapLater(pid_t pid) {
    // Detached, because the worker goes on to end the job and cannot wait. Without this waitpid
    // the ended child would stay a zombie for as long as the service runs. The pid is captured by
    // value, so the thread needs nothing from the job.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// The exit code of an ended child: its status, or 128 + the signal.
uint32_t exitCode(int status) {
    // The shell's own convention: a command that ends with `exit 3` gives 3, one ended by SIGTERM
    // (15) gives 128 + 15 = 143.
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 0;
}

// Starts `/bin/sh -c cmd` in a new process group; 0 and errno on failure.
// Only the three standard descriptors reach the child.
pid_t spawn(const std::string& cmd, const std::string& log, int* error) {
    // O_APPEND keeps the output of earlier runs of the same job, and O_NOFOLLOW makes the open
    // fail when the log's name is a symbolic link. O_CLOEXEC keeps this descriptor out of other
    // children the service may start meanwhile.
    const int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        *error = errno;
        return 0;
    }
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    // The child carries out the file actions in the order they are added. Both dup2 calls must
    // come before the closefrom, which closes `out` itself along with everything else from 3 up.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out, 1);
    posix_spawn_file_actions_adddup2(&files, out, 2);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // The service blocks its stop signals for sigwait: the child starts
    // with none blocked and every handler at its default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group whose id is the child's own pid; that is why stop() can signal the
    // whole group with kill(-pid).
    posix_spawnattr_setpgroup(&attr, 0);
    // The mask, default and group set above take effect only with their flags; a setter without
    // its flag here would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &files, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    // Only the parent's copy goes; the child writes through its own descriptors 1 and 2. It is
    // closed on the failure path too.
    close(out);
    // posix_spawn returns the error number instead of setting errno, so it is taken from rc.
    if (rc != 0) {
        *error = rc;
        return 0;
    }
    return pid;
}

// True once the child has ended (reaped), with its exit code.
bool ended(pid_t pid, uint32_t* code) {
    int status = 0;
    // WNOHANG makes this a look: 0 means still running and gives false. Once it returns the pid
    // the child is reaped and the number may be reused, so the pid must not be signalled after a
    // true result.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        *code = exitCode(status);
        return true;
    }
    // ECHILD means there is no such child left to wait for, which counts as ended. The code is
    // left untouched here, so callers set it to 0 first.
    return r < 0 && errno == ECHILD;
}

// Asks the command's process group to stop and looks for its end.
// Returns true when it ended.
bool stop(ecjcActiveJobDescriptor r, pid_t pid) {
    // The negative pid addresses the group, so programs started by the shell get the signal as
    // well unless they moved to another group. An error other than ESRCH is only logged, and the
    // looks below still follow.
    if (kill(-pid, SIGTERM) != 0) {
        if (errno == ESRCH) {
            print(u"Can't find the window, so I can't cancel this job - %s\n", shortText(r));
            ecjc::attachJobName(r);
            ecsmStatusSetNoLookup(r, kNoProcess, TRUE);
            uint32_t code = 0;
            return ended(pid, &code);
        }
        print(u"__ecjfscrRun PostMessage failed, NTError=%d\n", errno);
    }
    uint32_t code = 0;
    for (int look = 0; look < kStopLooks; ++look) {
        if (ended(pid, &code)) return true;
        pitDelay(kStopLookMs);
    }
    if (ended(pid, &code)) return true;
    ecjc::attachJobName(r);
    ecsmStatusSetNoLookup(r, kStillRunning, TRUE);
    return false;
}

// Called with play paused and the job in Running. A return without a state change leaves Running,
// which the frame ends as completed; only an expiry or a cancel moves the state on.
void run(ecjcActiveJobDescriptor r, ScriptBlock& b) {
    const std::u16string me = shortText(r);
    const KRpsScriptParamsStruct& p = r->jobHistDescriptor.jobParams.U.script;
    const std::u16string cmd(p.cmd, kr::u16nlen(p.cmd, std::size(p.cmd)));
    print(u"__ecjfscrRun: Running %s, arg='%s'\n", b.ComSpec, u"-c " + cmd);
    const std::string log = kr::rootSub("log") + "/" +
                            kr::format8("KRSvc - Script Job %x.log", r->jobHistDescriptor.jobDesc.jobID);
    int error = 0;
    const pid_t pid = spawn(kr::toOs(cmd), log, &error);
    if (!pid) {
        print(u"__ecjfscrRun: Failed to create process, NT error %ld - %s\n", error, me);
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
        ecjc::attachJobName(r);
        gseaAttachText(KRgseaServerName, r->jobHistDescriptor.sourceName);
        ecsmStatusSetNoLookup(r, kSpawnFailed, TRUE);
        return;
    }
    time_t start = time(nullptr);
    bool expirySeen = false;
    for (;;) {
        // The wait doubles as the pace of the loop: up to 1000 ms per turn, cut short by an event.
        // Once an expiry has been let pass, only the cancel is waited for.
        const ecjfthread::Signal s = ecjfthread::wait(b, 1000, !expirySeen);
        uint32_t code = 0;
        // Looked at before the signal is acted on, so a command that ended by itself just as a
        // cancel came in still counts as finished. A non-zero code adds a status but does not
        // change the state.
        if (ended(pid, &code)) {
            print(u"__ecjfscrRun: Process has exited with return code 0x%x - %s\n", code, me);
            if (code) {
                gseaAttachNumber(KRgseaUINT32, code);
                ecsmStatusSetNoLookup(r, kExitCode, FALSE);
            }
            return;
        }
        // With bit 0 of Flags set the command may run past its expiry: the signal is remembered,
        // this turn reports the running time like a quiet one, and a later cancel still works.
        if (s == ecjfthread::Signal::Expire && (p.Flags & 1)) expirySeen = true;
        if (s == ecjfthread::Signal::None || (s == ecjfthread::Signal::Expire && expirySeen)) {
            time_t now = time(nullptr);
            // Keeps the difference from going negative before the unsigned cast. With start 1000
            // and now 990, start becomes 990 and 0 is reported instead of a huge number.
            if (now < start) start = now;  // the clock went back
            ecjfthread::runningStatus(r, kRunning, KRgseaTimeInSeconds, static_cast<uint64_t>(now - start));
            continue;
        }
        if (s == ecjfthread::Signal::Expire) {
            ecjfthread::stateSet(r, KRecjcJobStateExpiring);
            print(u"__ecjfscrRun Got Expire Event - %s \n", me);
        } else {
            ecjfthread::stateSet(r, KRecjcJobStateCanceling);
            print(u"__ecjfscrRun: Got Cancel Event - %s\n", me);
        }
        // The job ends here even when the command does not; its pid is then handed over so that it
        // is still reaped.
        if (!stop(r, pid)) reapLater(pid);
        return;
    }
}

// `paused` is set only after the pause call returned, so a pause that throws is not followed by a
// resume. Pause and resume sit in separate TRY blocks: whatever run() throws, play is still
// resumed.
void work(ecjcActiveJobDescriptor r, ecjfthread::Block& base) {
    auto& b = static_cast<ScriptBlock&>(base);
    print(u"Entering __ecjfscrThreadFunc (ecjfscr.c) - %s \n", shortText(r));
    bool paused = false;
    TRY {
        ecjfthread::stateSet(r, KRecjcJobStateRunning);
        ecjfthread::runningStatus(r, kRunning, KRgseaTimeInSeconds, 0, true);
        ecjfthread::startedStatus(r);
        ecjc::attachJobName(r);
        gseaAttachNumber(KRgseaKRError, kPauseError);
        uint32_t count = 0, level = 0;
        tmScriptJobPause(&count, &level, kPauseReason, gseaThreadEASInfoGet());
        paused = true;
        print(u"Replication paused, currently %d tasks running, level=%d\n", count, level);
        gseaAttachNumber(KRgseaUINT32, count);
        ecsmStatusSetNoLookup(r, kPlayPaused, FALSE);
        switch (ecjfthread::wait(b, 0)) {
        case ecjfthread::Signal::Expire: ecjfthread::stateSet(r, KRecjcJobStateExpiring); break;
        case ecjfthread::Signal::Cancel: ecjfthread::stateSet(r, KRecjcJobStateCanceling); break;
        case ecjfthread::Signal::None: run(r, b); break;
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        ecjc::eat(u"__ecjfscrThreadFunc", [&] {
            ecsmStatusSetNoLookup(r, code, FALSE);
            ecjfthread::stateSet(r, KRecjcJobStateAborting);
        });
    } END
    if (!paused) return;
    // A failure here is reported as a status of its own and leaves the job's state as the first
    // block set it.
    TRY {
        uint32_t count = 0, level = 0;
        tmScriptJobResume(&count, &level);
        print(u"Replication resumed, currently %d tasks running, level=%d\n", count, level);
        gseaAttachNumber(KRgseaUINT32, count);
        ecsmStatusSetNoLookup(r, kPlayResumed, FALSE);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        ecjc::eat(u"__ecjfscrThreadFunc resume", [&] {
            gseaAttachNumber(KRgseaKRError, code);
            ecsmStatusSetNoLookup(r, kResumeFailed, TRUE);
        });
    } END
}

// The values are matched to the fields of Kind by position, so a new field there must be placed
// here in the same order. The last null means nothing runs after the final state is set.
const ecjfthread::Kind kind{
    u"ecjfScript",
    u"Attempting to restart script job - %s, but must wait for previous thread to finish\n",
    u"Restart of script job - %s, may proceed, previous thread finished\n",
    "ecjfscrJobStart",
    "ecjfscrJobStart err",
    "__ecjfscrThreadFunc done",
    u"Script Job completed normally - %s\n",
    u"Script Job - canceled - %s\n",
    u"Script Job - canceled for restart - %s\n",
    u"Script Job - expired - %s\n",
    u"Script Job aborted - %s\n",
    work,
    nullptr,
};

}  // namespace

BOOLEAN ecjfscrJobCheckParams(KRpsJobParamsStruct* params, KRoqRuleset) {
    if (params->jobtype != KRecjcScriptType) pitBreakpoint(pitBreakpointStackTrace);
    if (params->U.script.cmd[0] == 0) {
        print(u"ecjfscrJobCheckParams returned FALSE because cmd was blank\n");
        return FALSE;
    }
    return TRUE;
}

// The wait comes first: on a restart launch() would throw ecjcErrorDuplicateJob while the old
// worker still runs. launch() owns the new block from the call on and deletes it when it fails.
void ecjfscrJobStart(ecjcActiveJobDescriptor r) {
    const std::u16string me = shortText(r);
    print(u"Entering ecjftstStartJob (ecjftst.c) - %s\n", me);
    ecjfthread::restartWait(r, kind);
    auto* b = new ScriptBlock(kind, true);
    kr::u16copy(b->ComSpec, std::size(b->ComSpec), kComSpec);
    print(u"ecjfscrJobStart - job ID = %s starting. (ecjfscr.c)\n", me);
    ecjfthread::launch(r, b);
    print(u"Leaving ecjftstStartJob (ecjftst.c) - %s\n", me);
}

// Returns at once; the worker sees the event at its next wait and decides by Flags whether to
// stop.
void ecjfscrJobExpire(ecjcActiveJobDescriptor r) {
    print(u"ecjfscrJobExpire - %s\n", shortText(r));
    ecjfthread::expireSet(r);
}

void ecjfscrJobCancel(ecjcActiveJobDescriptor r) {
    print(u"ecjfscrJobCancel - %s\n", shortText(r));
    ecjfthread::cancelSet(r);
}

BOOLEAN ecjfscrJobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {
    print(u"Entering ecjfscrJobParameterChange - %s \n", shortText(r));
    BOOLEAN restart = FALSE;
    // Only the source half compares; for the other half the answer is FALSE whatever changed.
    if (r->bSource) {
        const KRpsScriptParamsStruct& now = r->jobHistDescriptor.jobParams.U.script;
        const KRpsScriptParamsStruct& was = previous->U.script;
        const std::u16string_view a(now.cmd, kr::u16nlen(now.cmd, std::size(now.cmd)));
        const std::u16string_view b(was.cmd, kr::u16nlen(was.cmd, std::size(was.cmd)));
        // The conditional applies to the whole `||` expression, so a change of Flags alone is
        // enough for TRUE.
        restart = now.Flags != was.Flags || !kr::u16iequal(a, b) ? TRUE : FALSE;
    }
    print(u"Leaving ecjfscrJobParameterChange - %s \n", shortText(r));
    return restart;
}

void ecjfscrJobPause(ecjcActiveJobDescriptor) { print(u"ecjfscrJobPause: (not implemented)\n"); }
void ecjfscrJobResume(ecjcActiveJobDescriptor) { print(u"ecjfscrJobResume: (not implemented)\n"); }
