// The "ectest" commands: one half of a dynamic replication job per
// command, with the active job record filled as job control fills it, so
// that two servers can be put to work from their consoles before job
// control exists. The halves' task callbacks print on the screen
// "Replication Test" (logged to "ectest.log").
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/cs/cscall.h"
#include "service/cs/csopen.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/jc/ectest.h"
#include "service/jm/jmrec.h"
#include "service/ps/ps.h"
#include "service/store/sf/oq/oq.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tm.h"
#include "service/tm/tmpm.h"

namespace {

constexpr uint32_t kRoleDest = 0;
constexpr uint32_t kRoleSource = 1;
constexpr uint32_t kPathChars = 260;
constexpr uint32_t kNameChars = 128;

// Frees a record with everything it owns. An error from closing the session is swallowed, because
// the rest must still be freed and this also runs as a deleter, where nothing may escape.
void recordFree(ecjcActiveJobDescriptor r) {
    if (!r) return;
    if (r->hcsPartner) {
        TRY {
            csHandleClose(r->hcsPartner, FALSE);
        } CATCH {
        } END
    }
    if (r->Ruleset) oqRulesetFree(r->Ruleset, FALSE);
    psPPStorepathMappingTableFree(r->pMappingTable);
    pimFree(r->pPrivateJobState);
    delete r;
}

struct RecordFree {
    void operator()(ecjcActiveJobDescriptor r) const { recordFree(r); }
};
using Record = std::unique_ptr<ecjcActiveJobDescriptorStruct, RecordFree>;

// A half owns its record; the task ID is the name under which the task manager is asked about it
// or told to cancel it.
struct Half {
    Record record;
    KRtmTaskIDStruct task{};
};

// Halves that run, and halves whose task has been cancelled: the task
// manager may still hold a reference to those until its threads are done.
struct State {
    // Guards the three lists below. It is not held across calls that cancel tasks, close sessions
    // or join threads.
    std::mutex mutex;
    std::vector<std::unique_ptr<Half>> halves;
    // Filled by RepCancel and by starts that failed while the record was still referenced; emptied
    // in ectestHalvesEnd.
    std::vector<std::unique_ptr<Half>> ended;
    // Threads begun by onTaskError. They have to be joined before they are destroyed, since
    // destroying a joinable std::thread terminates the process.
    std::vector<std::thread> cancels;
    __piciScreenHandle screen = nullptr;
};
State& state() {
    static State s;
    return s;
}

// Closes the partner session of a half whose task is cancelled, once the
// task manager has let go of the record: the session is the last hold on a
// lost partner's record, and until that goes a new job's session to the
// partner's restarted service waits for it and fails. The rest of the
// record stays with the half.
void partnerRelease(KRtmTaskIDStruct task) {
    State& s = state();
    KRcsHandle session = nullptr;
    {
        std::lock_guard guard(s.mutex);
        // Both lists are searched, as a half may have been moved to the ended ones before its
        // cancel. A reference count of 1 means that only the list's own hold is left; with a
        // higher count nothing is closed here and the session stays with the record. The swap
        // leaves hcsPartner null, so recordFree does not close the session a second time.
        for (auto* list : {&s.halves, &s.ended})
            for (auto& half : *list)
                if (std::memcmp(&half->task.U.Replication, &task.U.Replication, sizeof task.U.Replication) == 0 &&
                    half->record && half->record->descRefCount == 1 && half->record->hcsPartner)
                    std::swap(session, half->record->hcsPartner);
    }
    // The close runs after the mutex is released, so a slow partner does not block the commands or
    // the error callback.
    if (session == nullptr) return;
    TRY {
        csHandleClose(session, FALSE);
    } CATCH {
    } END
}

// Cancels a half's task and then lets its partner session go.
void halfCancel(KRtmTaskIDStruct task) {
    TRY {
        tmCancel(&task);
    } CATCH {
        partnerRelease(task);
        THROW_LAST;
    } END
    partnerRelease(task);
}

std::u16string shortOf(KRtmTaskID task) {
    KRecJobDescriptorStruct id{};
    tmTaskIDToJobDescriptor(task, &id);
    return ectestIdentityShort(id);
}

void onTaskComplete(KRtmTaskID task) { piciPrintf(state().screen, u"TaskComplete %s\n", shortOf(task)); }
void onSyncComplete(KRtmTaskID task, const uint8_t*) { piciPrintf(state().screen, u"SyncComplete %s\n", shortOf(task)); }

// A lost partner ends the half, and so does the failure of the other
// half, as job control's error policy ends a job whose connection is gone
// or whose half failed. The cancel cannot run on the task manager's own
// thread that reports the error.
void onTaskError(KRtmTaskID task, uint32_t code, __gseaInfo*) {
    const bool partners = tmErrorReportedByPartner() == TRUE;
    piciPrintf(state().screen, partners ? u"TaskError %s 0x%08x (the other half's)\n" : u"TaskError %s 0x%08x\n",
               shortOf(task), code);
    // Other errors are only printed, and the half goes on.
    if (!csErrorIsCommFailure(code) && !partners) return;
    State& s = state();
    std::lock_guard guard(s.mutex);
    // Copied, because the thread below runs on after this callback has returned and its pointer
    // may be gone.
    KRtmTaskIDStruct id = *task;
    // The errors are swallowed inside the thread: an exception leaving a std::thread would
    // terminate the process.
    s.cancels.emplace_back([id] {
        TRY {
            halfCancel(id);
        } CATCH {
        } END
    });
}

// Static, so the address given to the task manager stays good for as long as a task may call back.
const ecjfCallbackTable kCallbacks{onTaskComplete, onSyncComplete, onTaskError};

std::u16string hostName() {
    char16_t name[piscHostNameSize] = {};
    piscHostNameGet(name, piscHostNameSize);
    return name;
}

// "\\server\X:\folder\": the system-rooted form of the mapping table.
KRsfStorePath systemRooted(const std::u16string& server, const std::u16string& root) {
    std::u16string path = root;
    // The root gets exactly one closing backslash: server SRV with "C:\data" or "C:\data\" gives
    // "\\SRV\C:\data\".
    if (path.empty() || path.back() != u'\\') path += u'\\';
    return sfspStorePathCreate(NTSystemRooted, path.c_str(), server.c_str(), nullptr);
}

// A canonical root on a known volume, or an error.
std::u16string rootArg(__cpHandle shell, const char16_t* name) {
    char16_t text[kPathChars + 1] = {};
    // One more than kPathChars leaves room for the terminator. Here an argument that cannot be
    // read is an error, unlike in textArg.
    if (!cpArgGetCHARPZ(shell, name, text, kPathChars + 1)) THROW(ectestErrorJobIdentity);
    std::u16string root = kr::fs::canonical(text);
    if (!kr::fs::hasVolume(root)) {
        gseaAttachText(KRgseaPathName, root);
        THROW(ectestErrorJobIdentity);
    }
    while (root.size() > 3 && root.back() == u'\\') root.pop_back();
    // Trailing backslashes are gone by now, but never below three characters: "C:\data\" became
    // "C:\data" while "C:\" kept its own.
    return root;
}

// Gives "" when the argument cannot be read, so callers that need a value must check for it.
// `chars` does not count the terminator.
std::u16string textArg(__cpHandle shell, const char16_t* name, uint32_t chars) {
    std::vector<char16_t> text(chars + 1);
    if (!cpArgGetCHARPZ(shell, name, text.data(), chars + 1)) return u"";
    return text.data();
}

// What one start command was told. startArgs leaves destJournalRoot empty; startHalf fills it
// according to the role.
struct Start {
    KRecJobDescriptorStruct id{};
    std::u16string jobName, partner, sourceRoot, replicaRoot, destJournalRoot;
    std::u16string exclude;  // a folder below the source root, or ""
};

Start startArgs(__cpHandle shell, uint32_t role, const char16_t* partnerArg) {
    Start a;
    // A missing identity arrives as "" and fails like any malformed one, since the parser wants
    // exactly 26 characters. The 40 leave room for longer texts, which it refuses too.
    if (!ectestIdentityParse(textArg(shell, u"JobIdentity", 40), role, &a.id)) THROW(ectestErrorJobIdentity);
    a.jobName = textArg(shell, u"JobName", kPathChars - 1);
    a.partner = textArg(shell, partnerArg, kNameChars - 1);
    ectestRootsGet(shell, &a.sourceRoot, &a.replicaRoot, &a.exclude);
    return a;
}

}  // namespace

void ectestRootsGet(__cpHandle shell, std::u16string* sourceRoot, std::u16string* replicaRoot, std::u16string* exclude) {
    *sourceRoot = rootArg(shell, u"SourceRoot");
    *replicaRoot = rootArg(shell, u"ReplicaRoot");
    exclude->clear();
    // A negative index means that Exclude was not given; the result then stays "".
    if (__cpasArgLastIndex(shell, u"Exclude", u"" __FILE__, __LINE__) >= 0)
        *exclude = textArg(shell, u"Exclude", kPathChars - 1);
    // The folder is appended to the source root, so it must be relative and must not climb out:
    // "logs/old" passes, while "..\x", "\logs" and "C:\logs" are refused. Two dots anywhere are
    // refused, even inside a name such as "a..b".
    if (!exclude->empty() && (exclude->find(u"..") != std::u16string::npos || (*exclude)[0] == u'/' ||
                              (*exclude)[0] == u'\\' || exclude->find(u':') != std::u16string::npos)) {
        gseaAttachText(KRgseaPathName, *exclude);
        THROW(ectestErrorJobIdentity);
    }
    // Replica writes beneath the protected folder would be captured and
    // sent back to the replica without end.
    if (ectestPathWithin(*replicaRoot, *sourceRoot)) {
        gseaAttachText(KRgseaPathName, *replicaRoot);
        THROW(ectestErrorReplicaInside);
    }
}

// Builds one including rule and, if asked, one excluding rule. "C:\data" with "logs/old" gives
// "C:\data\*" and, as an exclusion, "C:\data\logs\old\*". The caller owns the result; recordFree
// returns it through oqRulesetFree.
KRoqRuleset ectestRulesetMake(const std::u16string& sourceRoot, const std::u16string& exclude) {
    auto* array = static_cast<KRoqRuleArray>(pimCalloc(1, sizeof(KRoqRuleArrayStruct)));
    array->nRules = 1;
    array->RuleArray[0] = oqRuleCreate((sourceRoot + u"\\*").c_str(), oqRuleSubdirectories);
    auto* rules = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
    rules->nRuleArrays = 1;
    rules->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(1, sizeof(KRoqRuleArray)));
    if (!exclude.empty()) {
        std::u16string folder = exclude;
        // ectestRootsGet lets inner forward slashes through, so they are turned here to match the
        // rest of the path.
        std::replace(folder.begin(), folder.end(), u'/', u'\\');
        auto* excludes = static_cast<KRoqRuleArray>(pimCalloc(1, sizeof(KRoqRuleArrayStruct)));
        excludes->nRules = 1;
        excludes->RuleArray[0] =
            oqRuleCreate((sourceRoot + u"\\" + folder + u"\\*").c_str(), oqRuleSubdirectories | oqRuleExclude);
        // Exclusions hang on their own pointer and not among ppRuleArrays. Without an exclusion it
        // stays null from pimCalloc.
        rules->pExcludes = excludes;
    }
    rules->ppRuleArrays[0] = array;
    return rules;
}

KRpsStorepathMappingTable ectestMappingTableMake(const std::u16string& source, const std::u16string& sourceRoot,
                                                 const std::u16string& dest, const std::u16string& replicaRoot) {
    auto* table = static_cast<KRpsStorepathMappingTable>(pimCalloc(1, sizeof(KRpsStorepathMappingTableStruct)));
    table->StorePaths[0] = systemRooted(source, sourceRoot);
    // The count goes up after each path is made, so it never covers an entry that is not there
    // yet. Source and destination form one pair, in that order.
    table->NumStorePaths = 1;
    table->StorePaths[1] = systemRooted(dest, replicaRoot);
    table->NumStorePaths = 2;
    return table;
}

namespace {

// The record of one half of dynamic job `a`, as job control makes it.
Record recordMake(const Start& a, bool source) {
    // Owned from the first moment: when a later step throws, recordFree runs on what has been set
    // so far and finds null in the rest.
    Record r(new ecjcActiveJobDescriptorStruct{});
    const std::u16string self = hostName();
    __ecjcJobDescriptor& h = r->jobHistDescriptor;
    h.jobDesc = a.id;
    h.jobParams.jobtype = KRecjcDynamicReplicationType;
    KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&h.jobParams);
    common->DestStore = sfNTFileStore;
    common->setting = KRpsXActionSettingWriteOrder;
    kr::u16copy(h.jobName, 260, a.jobName.c_str());
    // Both halves must name the same two servers whichever side they run on. With A as source and
    // B as destination, the command on A takes self as source and the one on B takes its partner,
    // and both records read A, B.
    kr::u16copy(h.sourceName, kNameChars, (source ? self : a.partner).c_str());
    kr::u16copy(h.destName, kNameChars, (source ? a.partner : self).c_str());
    r->bSource = source ? TRUE : FALSE;
    r->jobInstance = 1;
    // This command's own hold. Elsewhere in this file any other count is read as the task manager
    // still using the record.
    r->descRefCount = 1;
    r->pPrivateJobState = pimCalloc(1, 48);
    kr::u16copy(r->destJournalRoot, kPathChars, a.destJournalRoot.c_str());

    r->Ruleset = ectestRulesetMake(a.sourceRoot, a.exclude);
    // Reads the server names back from the record, so it has to follow the two copies above.
    r->pMappingTable = ectestMappingTableMake(h.sourceName, a.sourceRoot, h.destName, a.replicaRoot);
    // A local job has no partner session; hcsPartner stays null, which recordFree and
    // partnerRelease both allow for.
    if (!ecjcJobIsLocal(r.get())) r->hcsPartner = csHandleOpen(a.partner.c_str());
    return r;
}

// Runs one start; a half the task manager took stays listed, a failed one
// is freed unless the task manager still holds it.
template <class Body>
uintptr_t startHalf(__piciScreenHandle screen, __cpHandle shell, uint32_t role, const char16_t* partnerArg,
                    Body body) {
    // Reads the arguments, makes the record and task ID, then lets the body start the task. The
    // half is listed only after the body succeeds, so RepCancel and RepList do not see it before.
    // The journal root is typed for a source half, but is this server's own JournalPath for a
    // destination half.
    State& s = state();
    // Made outside the TRY so that the CATCH can still decide what becomes of the record.
    auto half = std::make_unique<Half>();
    TRY {
        Start a = startArgs(shell, role, partnerArg);
        if (role == kRoleSource) a.destJournalRoot = textArg(shell, u"DestJournalRoot", kPathChars - 1);
        else a.destJournalRoot = _jmGlobals.JournalPath;
        half->record = recordMake(a, role == kRoleSource);
        tmTaskIDFromJobDescriptor(&a.id, half->record->jobInstance, &half->task);
        body(*half);
        std::lock_guard guard(s.mutex);
        s.halves.push_back(std::move(half));
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
        if (half->record && half->record->descRefCount != 1) {
            // The task manager took a reference before the start failed, so destroying the half
            // now would free a record in use. With a count of 1 the half is not kept, and its
            // record goes when this function returns.
            std::lock_guard guard(s.mutex);
            s.ended.push_back(std::move(half));
        }
    } END
    return 0;
}

CP_COMMAND(cmdRepDestPrepare,
           u"ectest\\RepDestPrepare:VOID <JobIdentity:CHARPZ> <JobName:CHARPZ> <Source:CHARPZ> <SourceRoot:CHARPZ> "
           u"<ReplicaRoot:CHARPZ> [<Exclude:CHARPZ>]",
           u"RepDestPrepare: Prepares the destination half of a replication job\n",
           u"Prepares this server as the target of a dynamic replication job whose\n",
           u"identity (three groups of eight hex digits) is typed on both servers.\n",
           u"SourceRoot on the source server is replicated into ReplicaRoot here,\n",
           u"but for the folder Exclude (relative to SourceRoot) when it is given.\n") {
    return startHalf(screen, shell, kRoleDest, u"Source", [screen](Half& half) {
        ecjcActiveJobDescriptor r = half.record.get();
        // Set before the record is handed over, so that the prepare already finds the pause state
        // in it.
        r->bIsDestPaused = tmJournalPauseActive(sfNTFileStore, r->jobHistDescriptor.sourceName);
        tmDestinationPrepare(&half.task, r, &kCallbacks);
        tmDestLogReady(&half.task);
        // The operator types this root as DestJournalRoot into RepSourceStart, which is why the
        // destination half comes first.
        piciPrintf(screen, u"Destination prepared, journal root %s\n", r->destJournalRoot);
    });
}

CP_COMMAND(cmdRepSourceStart,
           u"ectest\\RepSourceStart:VOID <JobIdentity:CHARPZ> <JobName:CHARPZ> <Dest:CHARPZ> <SourceRoot:CHARPZ> "
           u"<ReplicaRoot:CHARPZ> <DestJournalRoot:CHARPZ> [<Exclude:CHARPZ>]",
           u"RepSourceStart: Starts the source half of a replication job\n",
           u"Starts the source half of a dynamic replication job whose destination\n",
           u"half has been prepared on Dest (DestJournalRoot is what RepDestPrepare\n",
           u"printed there). Exclude: as for RepDestPrepare.\n") {
    return startHalf(screen, shell, kRoleSource, u"Dest", [screen](Half& half) {
        ecjcActiveJobDescriptor r = half.record.get();
        // Stamped before the record goes to the task manager with the start.
        pidtTimeGet(&r->TimeSourceStart);
        tmSourceStart(&half.task, r, &kCallbacks);
        piciPrintf(screen, u"Source started\n");
    });
}

CP_COMMAND(cmdRepCancel, u"ectest\\RepCancel:VOID <JobIdentity:CHARPZ> <Role:UINT32>",
           u"RepCancel: Cancels one half of a replication job\n",
           u"Cancels the task of the job half (Role 1: source, 0: destination).\n") {
    uint32_t role = 0;
    if (!cpArgGetUINT32(shell, u"Role", &role)) return 0;
    // The half moves from the running to the ended list before its cancel, so that partnerRelease
    // can still find it by its task ID. The cancel itself runs without the mutex, since
    // partnerRelease and onTaskError both lock it.
    State& s = state();
    TRY {
        KRecJobDescriptorStruct id{};
        if (role > kRoleSource || !ectestIdentityParse(textArg(shell, u"JobIdentity", 40), role, &id))
            THROW(ectestErrorJobIdentity);
        std::unique_ptr<Half> half;
        {
            std::lock_guard guard(s.mutex);
            for (auto it = s.halves.begin(); it != s.halves.end(); ++it) {
                const KRecJobDescriptorStruct& j = (*it)->record->jobHistDescriptor.jobDesc;
                // The role is part of the match, as both halves of a local job can be listed here
                // under the same three numbers.
                if (j.serverID == id.serverID && j.serverTimeStamp == id.serverTimeStamp && j.jobID == id.jobID &&
                    j.jobRole == id.jobRole) {
                    // Ownership is taken before the erase, which would otherwise destroy the half
                    // with its slot. The loop must then stop, because the erase invalidates the
                    // iterator.
                    half = std::move(*it);
                    s.halves.erase(it);
                    break;
                }
            }
        }
        if (!half) THROW(ectestErrorNoHalf);
        KRtmTaskIDStruct task = half->task;
        {
            std::lock_guard guard(s.mutex);
            s.ended.push_back(std::move(half));
        }
        halfCancel(task);
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(cmdRepList, u"ectest\\RepList:VOID", u"RepList: Lists the replication job halves started here\n",
           u"One line per half: its identity, the job name and the status of its\n",
           u"task (-1 when the task has ended).\n") {
    State& s = state();
    // Held for the whole listing, so that RepCancel cannot take a half away while it is being
    // printed.
    std::lock_guard guard(s.mutex);
    for (const auto& half : s.halves) {
        // Stays -1 when the task manager has no policy for the task or the lookup throws.
        int32_t status = -1;
        TRY {
            if (__tmpmPolicySpec spec = tmPolicySpecGet(&half->task)) status = static_cast<int32_t>(spec->CurrentStatus);
        } CATCH {
        } END
        const __ecjcJobDescriptor& h = half->record->jobHistDescriptor;
        piciPrintf(screen, u"%s\t%s\tstatus %d\n", ectestIdentityShort(h.jobDesc), h.jobName, status);
    }
    return 0;
}

}  // namespace

void ectestCommandsRegister() {
    State& s = state();
    // Made before the commands are registered, as a task's callbacks print on it.
    s.screen = piciScreenCreate(u"Replication Test");
    piciLogStart(s.screen, u"ectest.log", TRUE);
    cpCommandRegister(cmdRepDestPrepare);
    cpCommandRegister(cmdRepSourceStart);
    cpCommandRegister(cmdRepCancel);
    cpCommandRegister(cmdRepList);
}

void ectestHalvesEnd() {
    State& s = state();
    std::vector<std::unique_ptr<Half>> halves;
    {
        std::lock_guard guard(s.mutex);
        // Emptied under the lock, but cancelled without it: an error callback arriving during
        // tmCancel needs the same mutex.
        halves.swap(s.halves);
    }
    for (auto& half : halves) {
        TRY {
            tmCancel(&half->task);
        } CATCH {
        } END
    }
    std::vector<std::thread> cancels;
    {
        std::lock_guard guard(s.mutex);
        cancels.swap(s.cancels);
    }
    // Joined without the mutex, because these threads lock it in partnerRelease and would
    // otherwise never finish.
    for (auto& t : cancels) t.join();
    // A record the task manager still holds is left to the process's end.
    std::lock_guard guard(s.mutex);
    // release() parts a held record from its deleter, so the two clears below free just the
    // records with no other holder.
    for (auto* list : {&s.ended, &halves})
        for (auto& half : *list)
            if (half->record && half->record->descRefCount != 1) (void)half->record.release();
    s.ended.clear();
    halves.clear();
    // Last, after the cancels and joins, since callbacks may print until then. The null pointer
    // makes a second call skip this.
    if (s.screen) {
        piciLogStop(s.screen);
        piciScreenDestroy(s.screen);
        s.screen = nullptr;
    }
}
