// Job services, policy job manager: starting a policy's job, locally or at
// the pair's source server, and the end of a remote job's session.
#include <memory>
#include <utility>

#include "base/gs/gswm.h"
#include "base/pi/pim.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csopen.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc.h"
#include "service/im/imver.h"
#include "service/js/jspm_internal.h"
#include "service/ps/ps.h"

using namespace jspm;

namespace {

// Starts a policy's job on a thread of its own, either through job control here or over a session
// to the pair's source server. The entry is marked bStarting, its policy is copied for the thread,
// and the outcome is written back under the manager's mutex, where the group restart and the
// restart check read it. For a remote job a running-info record ties the entry to its session.
// When that session ends, the record is removed and the entry's job descriptor zeroed, away from
// the notifying thread.
constexpr uint32_t kErrorSessionRefused = 0x90200E0D;
constexpr uint32_t kErrorPartnerDisconnected = 0x90200E31;

// The thread works on this copy, so it can run without the mutex while the entry changes or
// disappears; it finds the entry again by idPolicy.
struct __jspmStartJobThreadInfoStruct {
    KRpsPolicyStruct Pol;
    char16_t Source[128] = {};
    char16_t Dest[128] = {};
    char16_t TSName[128] = {};
    BOOLEAN bMeSource = FALSE;
    BOOLEAN bPolicyCleanup = FALSE;
};

// Registry replication keeps the registry's transactions whole.
void __jspmJobParamsAdjust(KRpsJobParamsStruct* params) {
    if (params->jobtype != KRecjcRegistryReplication) return;
    params->U.scanRep.common.Flags |= psFlagGrouped;
    params->U.scanRep.common.setting = KRpsXActionSettingClose;
}

// The destination a mapping entry names, or empty.
std::u16string mappedPath(const void* mappings, uint32_t length, uint32_t entry) {
    const auto* b = static_cast<const uint8_t*>(mappings);
    if (!b || length < psMappingsHeadBytes) return {};
    // Little-endian offsets follow the first four bytes, one per entry: entry 2 has bytes 12 to
    // 15, and 90 00 00 00 there puts its path at byte 144. Offset 0 means no mapping and gives an
    // empty result. The path is UTF-16 and ends at a zero unit.
    const uint32_t at = uint32_t(b[4 + 4 * entry]) | uint32_t(b[5 + 4 * entry]) << 8 |
                        uint32_t(b[6 + 4 * entry]) << 16 | uint32_t(b[7 + 4 * entry]) << 24;
    std::u16string out;
    for (uint32_t i = at; at && i + 1 < length; i += 2) {
        const char16_t c = char16_t(b[i] | b[i + 1] << 8);
        if (!c) break;
        out.push_back(c);
    }
    return out;
}

[[noreturn]] void driveRefused(uint32_t code, char16_t drive, const char16_t* source) {
    gseaAttachText(KRgseaDriveName, kr::format(u"%c:", drive));
    gseaAttachText(KRgseaServerName, source);
    THROW(code);
    __builtin_unreachable();
}

// Every rule of every include array lies on a mapped source drive whose
// destination is a fixed volume here that keeps owners, modes and ACLs.
void rulesCheck(const KRoqRulesetStruct* rules, const void* mappings, uint32_t length, const uint8_t* drives,
                const char16_t* source) {
    for (uint32_t a = 0; a < rules->nRuleArrays; ++a) {
        const KRoqRuleArrayStruct* array = rules->ppRuleArrays[a];
        for (uint32_t r = 0; array && r < array->nRules; ++r) {
            const KRoqRuleStruct* rule = array->RuleArray[r];
            oqRuleValidate(rule);
            const char16_t drive = kr::u16upper(rule->StorePath.Name[0]);
            // A rule on m:\\data gives drive M and entry 12. A path that does not begin with a
            // letter gets an index past the volume entries, so it is refused as not mapped instead
            // of reading some other entry.
            const uint32_t entry = drive >= u'A' && drive <= u'Z' ? uint32_t(drive - u'A') : psMappingVolumeEntries;
            const std::u16string target = entry < psMappingVolumeEntries ? mappedPath(mappings, length, entry) : u"";
            if (target.empty()) driveRefused(jspmErrorDriveNotMapped, drive, source);
            const char16_t t = target[0];
            const uint32_t index = t >= u'a' && t <= u'z' ? uint32_t(t - u'a') : t >= u'A' && t <= u'Z' ? uint32_t(t - u'A') : 0;
            // If M maps to E:\\x, index is 4 and drives[4] decides: wsVolumeSecure passes,
            // wsVolumeNone is refused as not fixed, another value as not secure. The letter
            // reported is then the destination's E, whereas an unmapped drive is reported by its
            // source letter.
            if (drives[index] == wsVolumeSecure) continue;
            driveRefused(drives[index] == wsVolumeNone ? jspmErrorDriveNotFixed : jspmErrorDriveNotSecure,
                         char16_t(u'A' + index), source);
        }
    }
}

// The session of a remote job ended: its record is detached on a thread
// that may take the manager's mutex.
void __jspmCSInvalidNotifyThread(void* parameter) {
    // The argument points to a pointer to the record, the form in which __jspmCSInvalidNotify
    // queues it.
    __jspmPolicyRunningInfoStruct* ri = *static_cast<__jspmPolicyRunningInfoStruct**>(parameter);
    KRcsHandle session = nullptr;
    {
        Lock lock(g().MutexListPolicies);
        session = ri->csHandle;
        ri->csHandle = nullptr;
        // Job is zeroed but LastJob kept, which is what lets _jspmNotifyRestartCheck ask the
        // source how the job ended.
        if (ri->pPolicyInfo) {
            ri->pPolicyInfo->pRI = nullptr;
            ri->pPolicyInfo->Job = {};
        }
        // This destroys the record, so the session was taken out of it first and ri must not be
        // used below.
        g().ListRunningPolicies.remove_if([&](const __jspmPolicyRunningInfoStruct& r) { return &r == ri; });
    }
    if (session) csHandleDereference(session, u"__jspmStartJobThread");
    --g().nThreads;
}

void cleanupThread(void* parameter) {
    // A thread begun directly receives the record itself, so the parameter's address supplies the
    // extra level of pointer.
    __jspmCSInvalidNotifyThread(&parameter);
}


// The remote start: the session to the source stays attached to the
// entry (its running-info record) until it ends.
void remoteStart(const __jspmStartJobThreadInfoStruct& b, KRoqRuleset ruleset, KRpsStorepathMappingTable table,
                 KRecJobDescriptorStruct* job) {
    // Opened before the TRY: a failed open leaves nothing to undo.
    KRcsHandle session = csHandleOpen(b.Source);
    print(u"__jspmStartJobThread Opened csHandle %x for server '%s' policy '%s'\n", uint32_t(uintptr_t(session)),
          text(b.Source), text(b.Pol.PolicyName));
    KRoqRulesetBuffer flat = nullptr;
    __jspmPolicyRunningInfoStruct* ri = nullptr;
    // The entry is looked up afresh because the policy may have been removed while the session was
    // being opened. The record is linked before the remote call, which runs without the mutex, and
    // takes its own reference to the session. On success the session stays open, and closing it is
    // left to __jspmCSInvalidNotify.
    TRY {
        if (ruleset) flat = oqRulesetBufferCreate(ruleset);
        {
            Lock lock(g().MutexListPolicies);
            __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(b.Pol.idPolicy);
            if (!e) THROW(jspmErrorNotScheduled);
            ri = &g().ListRunningPolicies.emplace_back();
            ri->pPolicyInfo = e;
            e->pRI = ri;
            if (!csHandleReference(session, u"__jspmStartJobThread")) THROW(kErrorSessionRefused);
            ri->csHandle = session;
        }
        KRecjcJobStart_c(session, b.Dest, b.TSName, b.Pol.PolicyName, flat, table, &b.Pol.JobParams, b.Pol.idPolicy,
                         job);
        if (!csHandleMemorySet(session, __csCallerMemoryID_js, __jspmCSInvalidNotify, ri)) THROW(kErrorSessionRefused);
        pimFree(std::exchange(flat, nullptr));
    } CATCH {
        csHandleClose(session, FALSE);
        if (flat) pimFree(flat);
        Lock lock(g().MutexListPolicies);
        if (ri) {
            // csHandle is set only after the reference was granted, so null means there is none to
            // give back. The entry's pRI must be cleared before the record is erased, or it would
            // dangle.
            if (ri->csHandle) csHandleDereference(ri->csHandle, u"__jspmStartJobThread");
            if (ri->pPolicyInfo) ri->pPolicyInfo->pRI = nullptr;
            g().ListRunningPolicies.remove_if([&](const __jspmPolicyRunningInfoStruct& r) { return &r == ri; });
        }
        THROW_LAST;
    } END
}

bool cleanupFlagGet(uint32_t idPolicy) {
    Lock lock(g().MutexListPolicies);
    const __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy);
    return e && e->bPolicyCleanup;
}

// KRecjcJobStateDisconnected makes the policy eligible for another try by _jspmNotifyRestartCheck;
// KRecjcJobStateCompletedErrors does not. An entry already gone is ignored.
void startFailed(uint32_t idPolicy, uint32_t state) {
    Lock lock(g().MutexListPolicies);
    if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy)) e->LastJobState = state;
}

// Returns whether the entry is being taken off.
bool __jspmStartJobDone(uint32_t idPolicy, const KRecJobDescriptorStruct& job) {
    bool cleanup = false;
    {
        Lock lock(g().MutexListPolicies);
        if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy)) {
            // This ends the group restart's wait for the start and lets a later start begin, so it
            // has to be reached after failures too.
            e->bStarting = FALSE;
            e->Job = job;
            // A zero descriptor means the start failed: the state from startFailed must survive,
            // and nRestartAttempts must keep its count or the attempt limit would never be
            // reached.
            if (!jobIsZero(job)) {
                e->LastJob = job;
                e->nRestartAttempts = 0;
                e->LastJobState = 0;
            }
            cleanup = e->bPolicyCleanup;
        }
    }
    // The job has already been started, so an error in recording its time is printed and does not
    // undo the start.
    if (!jobIsZero(job)) {
        TRY {
            psPolicyJobTimeSet(idPolicy, 0);
        } CATCH {
            errorPrint(u"jspmStartJobThread cleanup error", CATCH_CODE);
        } END
    }
    return cleanup;
}

void __jspmStartJobThread(void* parameter) {
    std::unique_ptr<__jspmStartJobThreadInfoStruct> b(static_cast<__jspmStartJobThreadInfoStruct*>(parameter));
    const uint32_t id = b->Pol.idPolicy;
    print(u"Enter StartJobThread for Policy %d\n", id);
    KRecJobDescriptorStruct job{};
    // Failures count as worth retrying unless the registry is not mapped or rulesCheck refuses the
    // rules, which trying again alone would not cure.
    bool restart = true;
    bool cleanupSeen = false;
    void* mappings = nullptr;
    uint32_t mappingsLength = 0;
    KRoqRuleset ruleset = nullptr;
    KRpsStorepathMappingTable table = nullptr;
    TRY {
        print(u"Start job '%s', source='%s'\n", text(b->Pol.PolicyName), text(b->Source));
        if (b->Pol.Flags & psPolicyFlagCancel) {
            psPolicyCancelBitSet(id, FALSE);
            b->Pol.Flags &= ~psPolicyFlagCancel;
        }
        __jspmJobParamsAdjust(&b->Pol.JobParams);
        uint8_t drives[wsVolumeCount] = {};
        wsFixedVolumesGet(drives);
        const bool ntStore = psJobParamsNTStoreCheck(&b->Pol.JobParams);
        const bool registry = psJobParamsRegistryNTStoreCheck(&b->Pol.JobParams);
        if (ntStore || registry) mappings = psPPMappingsGet(b->Pol.idPP, &mappingsLength);
        if (registry && mappedPath(mappings, mappingsLength, psMappingRegistryEntry).empty()) {
            restart = false;
            gseaAttachText(KRgseaServerName, b->Source);
            THROW(jspmErrorRegistryNotMapped);
        }
        if (b->Pol.idRules) {
            ruleset = psPolicyGroupRulesetsGet(id);
            if (ntStore) {
                TRY {
                    rulesCheck(ruleset, mappings, mappingsLength, drives, b->Source);
                } CATCH {
                    restart = false;
                    THROW_LAST;
                } END
            }
            table = psPPStorepathMappingTableBuild(b->Pol.idPP, FALSE);
        } else if (registry) {
            table = psPPStorepathMappingTableBuild(b->Pol.idPP, TRUE);
        }
        if (b->bMeSource) {
            ecjcJobStart(nullptr, b->Source, b->Dest, b->TSName, b->Pol.PolicyName, ruleset, table, &b->Pol.JobParams,
                         id, &job);
            table = nullptr;  // job control's now
        } else {
            // The remote start does not take over the table, so the pointer stays set and the
            // table is freed below.
            remoteStart(*b, ruleset, table, &job);
        }
        print(u"'%s' JobID is %s\n", text(b->Pol.PolicyName), jobText(job));
    } CATCH {
        const uint32_t code = CATCH_CODE;
        job = {};
        cleanupSeen = cleanupFlagGet(id);
        if (!cleanupSeen) {
            // A policy being taken off gets no failure status and no state for a retry; the zeroed
            // descriptor is enough for __jspmStartJobDone.
            errorPrint(kr::format(u"Can't start job '%s'", text(b->Pol.PolicyName)).c_str(), code);
            gseaAttachNumber(KRgseaKRError, code);
            gseaAttachText(KRgseaJobName, text(b->Pol.PolicyName));
            gseaAttachText(KRgseaServerName, text(b->Source));
            statusSet(jspmStatusStartFailed, TRUE);
            // A lost partner may come back, so this code overrides an earlier decision not to
            // retry.
            if (code == kErrorPartnerDisconnected) restart = true;
            startFailed(id, restart ? KRecjcJobStateDisconnected : KRecjcJobStateCompletedErrors);
        }
    } END
    if (mappings) pimFree(mappings);
    // Guarded on its own: a throw from here would skip __jspmStartJobDone and leave bStarting set,
    // so later starts would return at once and a group restart would keep waiting.
    TRY {
        if (ruleset) psPolicyGroupRulesetsFree(ruleset);
        if (table) psPPStorepathMappingTableFree(table);
    } CATCH {
        errorPrint(u"jspmStartJobThread cleanup error", CATCH_CODE);
    } END
    if (__jspmStartJobDone(id, job) || cleanupSeen) {
        // Removal comes after bStarting is cleared and applies whether the job was started or
        // failed.
        print(u"jspmStartJobThread is calling jspmPolicyUnsched to delete policy %d\n", id);
        TRY {
            jspmPolicyUnsched(id);
        } CATCH {
            print(u"jspmPolicyUnsched failed to delete policy %d, continuing...\n", id);
        } END
    }
    --g().nThreads;
}

}  // namespace

void __jspmCSInvalidNotify(void* memory) {
    auto* ri = static_cast<__jspmPolicyRunningInfoStruct*>(memory);
    // Closes the handle opened by remoteStart; the record's separate reference remains until
    // __jspmCSInvalidNotifyThread gives it back.
    csHandleClose(ri->csHandle, FALSE);
    print(u"__jspmCSInvalidNotify called for invalid csHandle %x, it's closed\n", uint32_t(uintptr_t(ri->csHandle)));
    // Counted before the work is queued, because the work lowers the count itself and may finish
    // before this thread goes on.
    ++g().nThreads;
    TRY {
        gswmWorkToDo(__jspmCSInvalidNotifyThread, &ri, sizeof ri, 0);
    } CATCH {
        errorPrint(u"__jspmCSInvalidNotify can't spawn work to do thread", CATCH_CODE);
        --g().nThreads;
        // Never left attached for ever: a thread of its own, else shut-down
        // removes it (this thread must not take the manager's mutex).
        TRY {
            threadBegin(cleanupThread, ri, u"__jspmCSInvalidNotifyThread");
        } CATCH {
            ri->bOrphaned = true;
        } END
    } END
}

void __jspmStartJob(const KRpsPlatformPairStruct* pair, __jspmPolicyInfoStruct* e) {
    if (e->bStarting) {
        print(u"Enter StartJob for Policy %d, but already starting\n", e->Pol.idPolicy);
        return;
    }
    print(u"Enter StartJob for Policy %d\n", e->Pol.idPolicy);
    e->bStarting = TRUE;
    const std::u16string host = hostName();
    auto b = std::make_unique<__jspmStartJobThreadInfoStruct>();
    b->Pol = e->Pol;
    textSet(b->TSName, host);
    // With this host BETA and a pair whose PSName is ALPHA, Source is ALPHA while Dest and TSName
    // are BETA, and the thread starts the job remotely. Without a pair, Source and TSName are
    // BETA, Dest stays empty and the job starts here.
    if (!pair) {
        e->bMeSource = TRUE;
        textSet(e->SourceName, host);
    } else {
        e->bMeSource = FALSE;
        textSet(e->SourceName, text(pair->PSName));
        textSet(b->Dest, host);
    }
    textSet(b->Source, text(e->SourceName));
    b->bMeSource = e->bMeSource;
    b->bPolicyCleanup = e->bPolicyCleanup;
    // Without a thread nobody would clear bStarting, and the check at the top would turn away
    // later starts, so the handler clears it.
    TRY {
        threadBegin(__jspmStartJobThread, b.get(), u"jspmStartJobThread");
        b.release();
    } CATCH {
        e->bStarting = FALSE;
        THROW_LAST;
    } END
}

void __jspmOrphansRemove() {
    std::vector<__jspmPolicyRunningInfoStruct*> orphans;
    {
        Lock lock(g().MutexListPolicies);
        for (__jspmPolicyRunningInfoStruct& r : g().ListRunningPolicies)
            if (r.bOrphaned) orphans.push_back(&r);
    }
    // Done after the walk and without the mutex, because __jspmCSInvalidNotifyThread locks it and
    // erases from the same list. That function also lowers nThreads, hence the increment before
    // each call.
    for (__jspmPolicyRunningInfoStruct* r : orphans) {
        ++g().nThreads;
        __jspmCSInvalidNotifyThread(&r);
    }
}
