// A job's start between its halves (the source makes the identity and its
// record, starts the destination, starts its own work and confirms), the
// completion of both halves, the administrator's commit, and the end of a
// half. Every failure on the way is rolled back.
#include <cstring>
#include <vector>

#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/cs/cscall.h"
#include "service/cs/cssession.h"
#include "service/cs/csprocs.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/jc/ecjc_entry.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm.h"
#include "service/ti/ti.h"

using namespace ecjc;

namespace {

// Thrown by partnerAttach when the session can't be referenced or can't take job control's memory.
// Together with kUnknownSession it makes the rollback in __ecjcJobStart skip the start-failed
// status.
constexpr uint32_t kSessionInvalid = 0x90200E0D;
// After this code from a call to the destination nobody knows whether the call ran there. The
// start then sets destMaybe and rolls back as if the destination half existed.
constexpr uint32_t kRetriesFailed = 0x90200E29;
constexpr uint32_t kUnknownSession = 0x90200E23;

// Nulls the caller's handle, so a second call on the same handle does nothing. An error from the
// close is eaten, which lets the CATCH blocks call it and still rethrow the error they are
// handling.
void datasetClose(__dsdmDatasetHandle& h) {
    if (!h) return;
    eat(u"dsdmDatasetClose failed", [&] { dsdmDatasetClose(h); });
    h = nullptr;
}

// Copies the record's fields as they stand now, so the source name, destination name and
// parameters must be in the record before the call. Both start methods fill the names first and
// then set told, which later decides how a failed start is withdrawn.
void jobNewNotify(ecjcActiveJobDescriptor r) {
    KRecjcJobInfoStruct info{};
    info.jobID = r->jobHistDescriptor.jobDesc;
    info.jobState = r->jobState;
    kr::u16copy(info.jobName, 260, r->jobHistDescriptor.jobName);
    kr::u16copy(info.sourceName, 128, r->jobHistDescriptor.sourceName);
    kr::u16copy(info.destName, 128, r->jobHistDescriptor.destName);
    info.timeStarted = static_cast<uint32_t>(r->jobHistDescriptor.timeStarted);
    info.timeUpdated = static_cast<uint32_t>(r->jobHistDescriptor.timeUpdated);
    info.jobParams = r->jobHistDescriptor.jobParams;
    tiJobNewNotify(&info);
}

void typeLine(const __ecjcJobDescriptor& h) {
    char16_t type[32];
    print(u"Job type = %s - %s - '%s'\n", ecjcJobTypeNameGet(h.jobParams.jobtype, type), shortText(h.jobDesc),
          h.jobName);
}

// The job's rule set with the system exclude list appended, as a rule set
// of its own.
KRoqRuleset sourceRuleset(KRoqRuleset ruleset) {
    // A job without rules stays without them; the system excludes are not applied on their own.
    if (!ruleset) return nullptr;
    if (__ecjcGlobal.systemExcludes && __ecjcGlobal.systemExcludes->nRules)
        return oqRulesetExcludesAdd(ruleset, __ecjcGlobal.systemExcludes);
    // Even with no excludes to add, the caller's set isn't shared. It is flattened into one buffer
    // and rebuilt from that, so the record and the caller can each free their own set. The flat
    // buffer is only a step on the way and is freed on success and on failure.
    KRoqRulesetBuffer flat = oqRulesetBufferCreate(ruleset);
    KRoqRuleset copy = nullptr;
    TRY {
        copy = oqRulesetBufferRelocate(flat, flat->nBufferSize + oqRulesetBufferHeadSize);
    } CATCH {
        pimFree(flat);
        THROW_LAST;
    } END
    pimFree(flat);
    return copy;
}

// The session reference the record keeps, and job control's memory on
// the session with its reference on the record; 0x90200E0D when the
// session is gone.
void partnerAttach(ecjcActiveJobDescriptor r, KRcsHandle session, const char16_t* sessionRef, const char* recordRef,
                   const char* dropRef) {
    // If this reference fails, hcsPartner has not been set yet, so the record never names a
    // session it holds no reference on.
    if (!csHandleReference(session, sessionRef)) THROW(kSessionInvalid);
    r->hcsPartner = session;
    // The session is about to hold a pointer to the record, so the reference comes first. If the
    // memory can't be set, the reference is dropped again here, before the throw, because no one
    // else would drop it.
    ecjcActiveJobDescReference(r, recordRef);
    if (!csHandleMemorySet(session, __csCallerMemoryID_jc, __ecjcCSInvalid, r)) {
        ecjcActiveJobDescDereference(r, dropRef);
        THROW(kSessionInvalid);
    }
}

// Body of the thread that __ecjcDestJobStartConfirm_s starts. It runs the job type's
// ecjfJobLogReady under the record's lock; the inner CATCH unlocks and rethrows, the outer one
// logs and ends the error so that it doesn't leave the thread. The last line drops the reference
// taken before the thread was started, on success and failure alike.
void logReadyThread(ecjcActiveJobDescriptor r) {
    TRY {
        ecjcActiveJobDescLock(r, "__ecjcDestJobLogReadyThread", FALSE);
        TRY {
            rowOf(r)->ecjfJobLogReady(r);
        } CATCH {
            ecjcActiveJobDescUnlock(r, "__ecjcDestJobLogReadyThread err");
            THROW_LAST;
        } END
        ecjcActiveJobDescUnlock(r, "__ecjcDestJobLogReadyThread");
    } CATCH {
        printError(u"__ecjcDestJobLogReadyThread failed", CATCH_CODE);
    } END
    ecjcActiveJobDescDereference(r, "__ecjcDestJobStartLogReady");
}

}  // namespace

// ---- The source's start -----------------------------------------------------------------------

void ecjcJobStart(KRcsHandle session, const char16_t* sourceName, const char16_t* destName, const char16_t* targetName,
                  const char16_t* jobName, KRoqRuleset ruleset, KRpsStorepathMappingTable mappingTable,
                  const KRpsJobParamsStruct* params, uint32_t policyID, KRecJobDescriptorStruct* id) {
    // A start is accepted only on the server that sourceName names; any other gets
    // ecjcErrorNotSourceServer. On every failure the caller's id is zeroed before the error is
    // rethrown, so it can't be mistaken for a running job.
    TRY {
        if (!ecjcServerNameIsLocal(sourceName)) THROW(ecjcErrorNotSourceServer);
        __ecjcJobStart(session, destName, targetName, jobName, ruleset, mappingTable, params, policyID, FALSE, id);
    } CATCH {
        if (id) *id = {};
        printError(u"ecjcJobStart ERROR", CATCH_CODE);
        THROW_LAST;
    } END
}


// On success the mapping table belongs to the job's record, while the rule set remains the
// caller's because the record holds its own copy. On failure both remain the caller's: the
// rollback clears the record's pointer to the table without freeing it.
void __ecjcJobStart(KRcsHandle session, const char16_t* destName, const char16_t*, const char16_t* jobName,
                    KRoqRuleset ruleset, KRpsStorepathMappingTable mappingTable, const KRpsJobParamsStruct* params,
                    uint32_t policyID, BOOLEAN bRestart, KRecJobDescriptorStruct* id) {
    initCheck();
    if (__ecjcGlobal.bShutdown) THROW(ecjcErrorNotInitialized);
    // For a restart id is an input that names the existing job and must not be null. The other
    // arguments are not looked at, not even params.
    if (bRestart) {
        srcRestart(*id);
        return;
    }
    // The parameter check comes before any record, dataset handle or session reference exists, so
    // a refusal here needs no rollback. A job type with no check function is refused too, after
    // the breakpoint.
    _ecjfJobFunctionTable row = ecjfJobFunctionTableGet(params->jobtype);
    if (!row->ecjfJobCheckParams) pitBreakpoint(pitBreakpointStackTrace);
    KRpsJobParamsStruct checked = *params;
    if (!row->ecjfJobCheckParams || !row->ecjfJobCheckParams(&checked, ruleset)) {
        print(u"Invalid job parameters.  Unable to start job - %s\n", jobName ? jobName : u"");
        THROW(ecjcErrorStartRefused);
    }

    // A destination name decides whether there is a second half. Without one, no call goes to a
    // partner and the local start alone makes the job.
    const bool twoServers = destName && destName[0];
    ecjcActiveJobDescriptor r = nullptr;
    __dsdmDatasetHandle h = nullptr;
    KRoqRulesetBuffer wire = nullptr;
    // These flags record how far the start got, and the CATCH picks its rollback from them. told
    // means the job was announced, destStarted that the destination's start returned, destMaybe
    // that a call to it ended without a known result, and sourceStarted that the local job
    // function returned.
    bool told = false, destStarted = false, destMaybe = false, sourceStarted = false;
    KRecJobDescriptorStruct made{};
    TRY {
        h = dsdmDatasetDup(__ecjcGlobal.hJobHist);
        made = {__ecjcGlobal.serverID, static_cast<uint32_t>(__ecjcGlobal.serverTimeStamp), dsdmUniqueNumberGet(h), 1};
        r = __ecjcActiveJobCreate(&made, jobName, params, policyID);
        __ecjcJobDescriptor& hist = r->jobHistDescriptor;
        typeLine(hist);
        r->bSuppressDisplay = FALSE;
        r->jobRecID = made.jobID;
        r->jobInstance = 1;
        kr::u16copy(hist.sourceName, 128, hostName());
        if (twoServers) kr::u16copy(hist.destName, 128, destName);
        r->pMappingTable = mappingTable;
        r->Ruleset = sourceRuleset(ruleset);
        if (session)
            partnerAttach(r, session, u"__ecjcJobStart for AJD", "for CS handle", "because invalid CS handle");
        r->bSource = TRUE;
        jobNewNotify(r);
        told = true;
        r->TimeSourceStart = pidtTimeGet(nullptr);

        if (twoServers) {
            // The record has already been announced at this point, so this refusal goes through
            // the rollback, which sets the job to Aborted and destructs the record.
            if (!session) THROW(ecjcErrorStartRefused);
            // The caller's rules are sent, not r->Ruleset, so the system excludes of this server
            // stay out of what the destination receives.
            if (ruleset) wire = oqRulesetBufferCreate(ruleset);
            // The destination writes up to csOutTextMax + 1 characters, so the buffer has that
            // size. The text is copied into the record's own field afterwards.
            std::vector<char16_t> journalRoot(csOutTextMax + 1);
            uint8_t paused = FALSE;
            // The destination starts before the source because its answer, the journal root and
            // the paused flag, has to be in the record when the local job function runs. If this
            // call fails with kRetriesFailed the destination may have started all the same, and
            // destMaybe keeps the rollback from treating the job as purely local.
            TRY {
                __ecjcDestJobStart_c(session, &made, hist.sourceName, hist.jobName, policyID, wire, mappingTable, params,
                                     FALSE, 1, static_cast<uint32_t>(r->TimeSourceStart), journalRoot.data(), &paused);
            } CATCH {
                print(u"\t__ecjcJobStart ERROR returned from __ecjcDestJobStart RPC...\n");
                if (CATCH_CODE == kRetriesFailed) destMaybe = true;
                THROW_LAST;
            } END
            pimFree(std::exchange(wire, nullptr));
            destStarted = true;
            kr::u16copy(r->destJournalRoot, std::size(r->destJournalRoot), journalRoot.data());
            r->bIsDestPaused = paused;
            // When the local start fails, the destination is told so with Confirm(FALSE) and
            // cancels its half. If that call succeeds, destStarted goes back to false and only the
            // local record is left to remove. If it fails, destStarted stays true and the rollback
            // ends the other half by invalidating the session.
            TRY {
                row->ecjfJobStart(r);
            } CATCH {
                print(u"__ecjcJobStart ERROR returned from local job function\n");
                TRY {
                    __ecjcDestJobStartConfirm_c(session, &made, FALSE);
                    destStarted = false;
                } CATCH {
                    print(u"__ecjcJobStart ERROR returned from __ecjcDestJobStartConfirm(FALSE) RPC...\n");
                    if (CATCH_CODE == kRetriesFailed) destMaybe = true;
                } END
                THROW_LAST;
            } END
            sourceStarted = true;
            // Only this confirmation makes the destination set its half to Running or Paused and
            // write its history record. If it fails, the source is already at work, so the
            // rollback ends the job through the session and doesn't just destruct the record.
            TRY {
                __ecjcDestJobStartConfirm_c(session, &made, TRUE);
            } CATCH {
                print(u"__ecjcJobStart ERROR returned from __ecjcDestJobStartConfirm(TRUE) RPC...\n");
                if (CATCH_CODE == kRetriesFailed) destMaybe = true;
                THROW_LAST;
            } END
        } else {
            // With one server there is nothing to confirm; the job counts as started as soon as
            // the job function returns.
            row->ecjfJobStart(r);
            sourceStarted = true;
        }
        __ecjcJobRecordCreate(h, r->jobRecID, &hist);
        r->bRecordCreated = TRUE;
        if (id) *id = made;
        ecjcActiveJobDescUnlock(r, "__ecjcJobStart success");
        datasetClose(h);
        print(u"Leaving __ecjcJobStart - %s - '%s'\n", shortText(made), jobName ? jobName : u"");
    } CATCH {
        const uint32_t code = CATCH_CODE;
        printError(u"__ecjcJobStart ERROR", code);
        if (r) {
            // Covers the cleanup below, which clears and attaches error information of its own
            // while the original error has still to be rethrown.
            ErrorInfoKeep keep;
            // Reached when Confirm(TRUE) or the creation of the history record failed after the
            // source had started. The record is written here so that the job that did start has
            // its history entry before the failure status is set on it.
            if (sourceStarted && !r->bRecordCreated) {
                eat(u"__ecjcJobStart can't create jobhist record after jobstart,CATCH",
                    [&] { __ecjcJobRecordCreate(h, r->jobRecID, &r->jobHistDescriptor); });
                r->bRecordCreated = TRUE;
            }
            // The caller keeps the mapping table; the job type took what it
            // needs of both at its Start.
            r->pMappingTable = nullptr;
            // This is the copy sourceRuleset made, not the caller's set. The exchange leaves null
            // in the record, so later teardown can't meet the freed pointer.
            oqRulesetFree(std::exchange(r->Ruleset, nullptr), FALSE);
            // A half that runs, or may run, can't be removed by destructing the local record. For
            // example, when the destination's start ends with kRetriesFailed, destStarted and
            // sourceStarted are false but destMaybe is true, so the session is invalidated. When
            // that start is plainly refused, all three are false and the record is simply
            // destructed.
            if (sourceStarted || destStarted || destMaybe) {
                r->bAlerted = TRUE;
                // When the session itself was the cause, no start-failed status is set; the halves
                // are still ended below.
                if (code != kUnknownSession && code != kSessionInvalid) {
                    // Older information is cleared first, so that the status carries just the job
                    // name, this server's name and the error code attached here.
                    gseaInfoClearDammit(nullptr);
                    attachJobName(r);
                    gseaAttachText(KRgseaServerName, hostName());
                    gseaAttachNumber(KRgseaKRError, code);
                    // With the source half started the status is set on its record; otherwise it
                    // is set without one.
                    if (sourceStarted)
                        ecsmStatusSetNoLookup(r, ecjcStatusStartFailed, TRUE);
                    else
                        ecsmStatusSet(nullptr, ecjcStatusStartFailed, TRUE);
                }
                // Both halves end through partner loss, or the one half
                // through its Cancel.
                if (r->hcsPartner)
                    csHandleInvalidateEx(r->hcsPartner, FALSE, u"ecjcJobStart ERROR");
                else if (!twoServers)
                    eat(u"__ecjcJobCancel failed", [&] { __ecjcJobCancel(r); });
            } else {
                // Nothing runs on either side. A job that was announced needs a final state for
                // those who heard of it, so it becomes Aborted before the record goes.
                if (told)
                    eat(u"ecjcJobStateSet failed", [&] { ecjcJobStateSet(r, KRecjcJobStateAborted); });
                else
                    r->bSuppressDisplay = TRUE;  // nobody was told of it
                eat(u"__ecjcActiveJobDescriptorDestruct failed", [&] { __ecjcActiveJobDescriptorDestruct(r); });
            }
            ecjcActiveJobDescUnlock(r, "__ecjcJobStart err");
        }
        pimFree(std::exchange(wire, nullptr));
        datasetClose(h);
        if (id) *id = {};
        print(u"Leaving __ecjcJobStart via THROW - %s\n", jobName ? jobName : u"");
        THROW_LAST;
    } END
}

void KRecjcJobStart_s(KRcsHandle session, const char16_t* destName, const char16_t* targetName, const char16_t* jobName,
                      const KRoqRulesetBufferStruct* ruleset, const KRpsStorepathMappingTableStruct* mappingTable,
                      const KRpsJobParamsStruct* params, uint32_t policyID, KRecJobDescriptorStruct* id) {
    // The rule set and mapping table arrive in the caller's buffers, so they are copied before
    // __ecjcJobStart gets them. That method keeps the table in the job's record, and a record may
    // not point into a buffer that belongs to the call.
    entry(ecjcDelayJobStart, [&] {
        {
            // Guards the walk over activeJobs and is released at the end of this block, before the
            // start makes its calls to the partner.
            JobControlLock jc;
            for (const auto& r : *__ecjcGlobal.activeJobs) {
                // Two jobs are duplicates when they have the same non-zero policyID and the same
                // destination name, compared without regard to case. With policyID 7 running to
                // "srv2", a start of 7 to "SRV2" is refused and one of 7 to "srv3" goes ahead.
                // policyID 0 is never checked, and destination halves in the list are passed over.
                if (!r->bSource || policyID == 0 || r->PolicyID != policyID) continue;
                if (!kr::u16iequal(r->jobHistDescriptor.destName, destName ? destName : u"")) continue;
                print(u"--> Duplicate job for '%s' policyID=%d\n", jobName ? jobName : u"", policyID);
                gseaAttachText(KRgseaJobName, jobName ? jobName : u"");
                THROW(ecjcErrorDuplicateJob);
            }
        }
        // Declared outside the TRY so that the CATCH can release whatever was copied before the
        // error. On success only the rules are freed, with any error eaten because the job already
        // runs; on failure __ecjcJobStart has let go of the table, so both are freed here.
        KRoqRuleset rules = nullptr;
        KRpsStorepathMappingTable table = nullptr;
        TRY {
            rules = rulesetCopy(ruleset);
            table = mappingTableCopy(mappingTable);
            __ecjcJobStart(session, destName, targetName, jobName, rules, table, params, policyID, FALSE, id);
            // The mapping table now belongs to the job's record.
            eat(u"KRecjcJobStart.  Eating error from oqRulesetFree",
                [&] { oqRulesetFree(std::exchange(rules, nullptr), FALSE); });
        } CATCH {
            printError(u"KRecjcJobStart ERROR", CATCH_CODE);
            if (id) *id = {};
            psPPStorepathMappingTableFree(table);
            oqRulesetFree(rules, FALSE);
            print(u"Leaving KRecjcJobStart via THROW - %s\n", jobName ? jobName : u"");
            THROW_LAST;
        } END
    });
}

// ---- The destination's start ------------------------------------------------------------------

void __ecjcDestJobStart_s(KRcsHandle session, const KRecJobDescriptorStruct* sourceID, const char16_t* sourceName,
                          const char16_t* jobName, uint32_t policyID, const KRoqRulesetBufferStruct* ruleset,
                          const KRpsStorepathMappingTableStruct* mappingTable, const KRpsJobParamsStruct* params,
                          uint8_t bRestart, uint32_t jobInstance, uint32_t sourceStartTime, char16_t* journalRoot,
                          uint8_t* bIsDestPaused) {
    initCheck();
    // This method calls the delay hook itself instead of going through entry. The matching end
    // call at the bottom is made only when a new start succeeds.
    ecjcTestRPCDelay(ecjcDelayDestJobStart, FALSE);
    // The wire carries the source's descriptor; this half is created and later found under the
    // partner descriptor derived from it. Confirm and Complete derive it the same way.
    const KRecJobDescriptorStruct destID = partnerOf(*sourceID);
    if (bRestart) {
        print(u"Entering __ecjcDestJobStart - %s - '%s'\n", shortText(destID), jobName ? jobName : u"");
        destRestart(destID, jobInstance, static_cast<pidtTime>(sourceStartTime));
        return;  // the restart made the hook's end call
    }
    // Checked after the restart branch, since a restart works from its existing record and needs
    // no parameters.
    if (!params) THROW(ecjcErrorStartRefused);
    // When source and destination are the same server, the source half already stands for the job.
    // This half then gets no dataset handle, a jobRecID of 0 and bSuppressDisplay, so it is
    // neither announced nor written to the history, and the job appears once.
    const bool local = ecjcServerNameIsLocal(sourceName);
    ecjcActiveJobDescriptor r = nullptr;
    __dsdmDatasetHandle h = nullptr;
    // Unlike sourceStarted, started is set before the job function is called. An error from inside
    // that function therefore leads to __ecjcJobCancel, which ends a half that may be partly at
    // work, and not to a bare destruct.
    bool told = false, started = false;
    TRY {
        if (!local) h = dsdmDatasetDup(__ecjcGlobal.hJobHist);
        r = __ecjcActiveJobCreate(&destID, jobName, params, policyID);
        __ecjcJobDescriptor& hist = r->jobHistDescriptor;
        typeLine(hist);
        r->TimeSourceStart = static_cast<pidtTime>(sourceStartTime);
        r->jobRecID = local ? 0 : dsdmUniqueNumberGet(h);
        r->bSuppressDisplay = local ? TRUE : FALSE;
        r->jobInstance = jobInstance;
        // Without the session there would be no half for the source to
        // confirm: the start fails, and the source's start rolls back.
        partnerAttach(r, session, u"__ecjcDestJobStart_s for AJD", "__ecjcDestJobStart for Partner CS",
                      "__ecjcDestJobStart no Partner CS");
        r->bSource = FALSE;
        kr::u16copy(r->destJournalRoot, std::size(r->destJournalRoot), __ecjcGlobal.journalRoot);
        if (journalRoot) kr::u16copy(journalRoot, csOutTextMax + 1, __ecjcGlobal.journalRoot);
        r->Ruleset = rulesetCopy(ruleset);
        r->pMappingTable = mappingTableCopy(mappingTable);
        kr::u16copy(hist.sourceName, 128, sourceName ? sourceName : u"");
        kr::u16copy(hist.destName, 128, hostName());
        if (!r->bSuppressDisplay) {
            jobNewNotify(r);
            told = true;
        }
        _ecjfJobFunctionTable row = rowOf(r);
        if (!row->ecjfJobStart) pitBreakpoint(pitBreakpointStackTrace);
        started = true;
        row->ecjfJobStart(r);
        if (bIsDestPaused) *bIsDestPaused = r->bIsDestPaused;
        ecjcActiveJobDescUnlock(r, "__ecjcDestJobStart");
        datasetClose(h);
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (r) {
            ErrorInfoKeep keep;
            // Both the rules and the mapping table were copied for this record, so this half frees
            // both; the source's rollback leaves the table to its caller. The exchange nulls each
            // pointer before Cancel or the destruct sees the record.
            eat(u"\t__ecjcDestJobStart Throw processing.  Eating error from oqRulesetFree",
                [&] { oqRulesetFree(std::exchange(r->Ruleset, nullptr), FALSE); });
            eat(u"\t__ecjcDestJobStart Throw processing.  Eating error from psPPStorepathMappingTableFree",
                [&] { psPPStorepathMappingTableFree(std::exchange(r->pMappingTable, nullptr)); });
            // The error is rethrown to the source, which rolls back its own half, so only this
            // server's half has to be undone here.
            if (started) {
                eat(u"\t__ecjcDestJobStart Throw processing.  Eating error from __ecjcJobCancel",
                    [&] { __ecjcJobCancel(r); });
            } else {
                if (told)
                    eat(u"\t__ecjcDestJobStart Throw processing.  Eating error from ecjcJobStateSet",
                        [&] { ecjcJobStateSet(r, KRecjcJobStateAborted); });
                else
                    r->bSuppressDisplay = TRUE;
                eat(u"\t__ecjcDestJobStart Throw processing.  Eating error from __ecjcActiveJobDescriptorDestruct",
                    [&] { __ecjcActiveJobDescriptorDestruct(r); });
            }
            ecjcActiveJobDescUnlock(r, "__ecjcDestJobStart err");
        }
        datasetClose(h);
        printError(u"\t__ecjcDestJobStart ERROR", code);
        THROW_LAST;
    } END
    ecjcTestRPCDelay(ecjcDelayDestJobStart, TRUE);
    print(u"Leaving __ecjcDestJobStart - %s - '%s'\n", shortText(destID), jobName ? jobName : u"");
}

// Second step of the destination's start: until it comes, the half exists but has no Running state
// and no history record. The record is returned locked by findOrThrow and each way out of the
// method unlocks it.
void __ecjcDestJobStartConfirm_s(KRcsHandle, const KRecJobDescriptorStruct* sourceID, uint8_t bConfirm) {
    entry(ecjcDelayDestJobStartConfirm, [&] {
        const KRecJobDescriptorStruct destID = partnerOf(*sourceID);
        print(u"__ecjcDestJobStartConfirm_s (%s) - %s\n", bConfirm ? u"OK" : u"ERR", shortText(destID));
        ecjcActiveJobDescriptor r =
            findOrThrow(destID, TRUE, "__ecjcDestJobStartConfirm_s",
                        u"\tERROR....unable to confirm start of job ID %s, active job descriptor not found\n");
        __dsdmDatasetHandle h = nullptr;
        TRY {
            if (!bConfirm) {
                // ecjcJobIsGone keeps a record whose bRestart is set, so the flags are cleared and
                // the state made final before the half is cancelled.
                if (r->bRestart) {
                    r->bRestart = r->bErrorRestart = FALSE;
                    ecjcJobStateSet(r, KRecjcJobStateAborted);
                }
                __ecjcJobCancel(r);
            } else {
                ecjcJobStateSet(r, r->bIsDestPaused ? KRecjcJobStatePaused : KRecjcJobStateRunning);
                // jobRecID is 0 when both halves are on one server; such a half writes no history
                // record and needs no handle.
                if (r->jobRecID) h = dsdmDatasetDup(__ecjcGlobal.hJobHist);
                // Only a first start of a displayed half writes the history record. Restarts and
                // suppressed halves take the other branch.
                if (!r->bRestart && !r->bSuppressDisplay) {
                    __ecjcJobRecordCreate(h, r->jobRecID, &r->jobHistDescriptor);
                    r->bRecordCreated = TRUE;
                } else {
                    r->bRestart = r->bErrorRestart = FALSE;  // the restart is over
                }
                if (rowOf(r)->ecjfJobLogReady) {
                    // Taken before the thread starts, so that the record can't go away between
                    // this method's unlock and the thread's own lock. logReadyThread drops it.
                    ecjcActiveJobDescReference(r, "__ecjcDestJobStartConfirm_s");
                    threadStart(u"DestJobLogReady " + shortText(r), r, logReadyThread, "__ecjcDestJobStartLogReady");
                }
            }
            datasetClose(h);
        } CATCH {
            printError(u"__ecjcDestJobStartConfirm_s failed", CATCH_CODE);
            ErrorInfoKeep keep;
            r->bRestart = r->bErrorRestart = FALSE;
            eat(u"ecjcJobStateSet failed", [&] { ecjcJobStateSet(r, KRecjcJobStateAborted); });
            eat(u"__ecjcJobCancel failed", [&] { __ecjcJobCancel(r); });
            datasetClose(h);
            ecjcActiveJobDescUnlock(r, "__ecjcDestJobStartConfirm_s err");
            THROW_LAST;
        } END
        ecjcActiveJobDescUnlock(r, "__ecjcDestJobStartConfirm_s");
    });
}

// ---- Completion, commit and the end of a half -------------------------------------------------

void ecjcJobComplete(const KRecJobDescriptorStruct* id) {
    print(u"Entering ecjcJobComplete  - %s \n", shortText(*id));
    initCheck();
    ecjcActiveJobDescriptor r = findOrThrow(*id, TRUE, "ecjcJobComplete", u"");
    // Completion is driven from the source half; the destination half is reached only through the
    // call below.
    if (!r->bSource) pitBreakpoint(pitBreakpointStackTrace);
    TRY {
        if (!r->bDisconnected && hasDestination(r)) {
            // The destination completes first. If it fails, the source's job function isn't
            // called, the failure status is set and the session is invalidated, so that one half
            // isn't left completed and the other running. A disconnected or one-server job skips
            // this step.
            TRY {
                __ecjcDestJobComplete_c(r->hcsPartner, id);
            } CATCH {
                print(u"\tecjcJobComplete ERROR returned from __ecjcDestJobComplete RPC...\n");
                THROW_LAST;
            } END
        }
        _ecjfJobFunctionTable row = rowOf(r);
        if (!row->ecjfJobComplete) pitBreakpoint(pitBreakpointStackTrace);
        if (row->ecjfJobComplete) row->ecjfJobComplete(r);
    } CATCH {
        printError(u"ecjcJobComplete ERROR", CATCH_CODE);
        failureStatus(r, ecjcStatusCompleteFailed, CATCH_CODE, true);
        if (r->hcsPartner) {
            print(u"\tecjcJobComplete ERROR processing: closing connection...\n");
            csHandleInvalidateEx(r->hcsPartner, FALSE, u"ecjcJobComplete ERROR");
        }
        ecjcActiveJobDescUnlock(r, "ecjcJobComplete err");
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "ecjcJobComplete success");
}

void __ecjcDestJobComplete_s(KRcsHandle, const KRecJobDescriptorStruct* sourceID) {
    // On failure this half only unlocks and passes the error back. The cleanup is the source's:
    // ecjcJobComplete sets the failure status and closes the session.
    entry(ecjcDelayDestJobComplete, [&] {
        const KRecJobDescriptorStruct destID = partnerOf(*sourceID);
        ecjcActiveJobDescriptor r =
            findOrThrow(destID, TRUE, "__ecjcDestJobComplete_s",
                        u"\tERROR....unable to complete job ID %s, active job descriptor not found\n");
        if (r->bSource) pitBreakpoint(pitBreakpointStackTrace);
        // A KRecjcScanWithIntervalType job whose interval is 0xFFFFFFFF is reported to jspm under
        // its PolicyID before the job type's own completion runs.
        TRY {
            const KRpsJobParamsStruct& p = r->jobHistDescriptor.jobParams;
            if (p.jobtype == KRecjcScanWithIntervalType && p.U.scanIntRep.interval == 0xFFFFFFFF)
                jspmNotifyDestJobCompleted(r->PolicyID);
            _ecjfJobFunctionTable row = rowOf(r);
            if (!row->ecjfJobComplete) pitBreakpoint(pitBreakpointStackTrace);
            if (row->ecjfJobComplete) row->ecjfJobComplete(r);
        } CATCH {
            ecjcActiveJobDescUnlock(r, "__ecjcDestJobComplete_s err");
            printError(u"\t__ecjcDestJobComplete ERROR...", CATCH_CODE);
            THROW_LAST;
        } END
        ecjcActiveJobDescUnlock(r, "__ecjcDestJobComplete_s");
    });
}

void ecjcJobCommit(const KRecJobDescriptorStruct* id) {
    initCheck();
    ecjcActiveJobDescriptor r = findOrThrow(*id, TRUE, "ecjcJobCommit", u"");
    TRY {
        _ecjfJobFunctionTable row = rowOf(r);
        if (!row->ecjfJobCommit) {
            // Commit is optional for a job type. The job name is attached before the throw so that
            // the error tells which job could not be committed.
            print(u"ecjfJobCommit function is NULL - %s \n", r->jobHistDescriptor.jobName);
            attachJobName(r);
            THROW(ecjcErrorNoCommit);
        }
        row->ecjfJobCommit(r);
        ecsmStatusSetNoLookup(r, ecjcStatusCommitted, FALSE);
    } CATCH {
        printError(u"ecjcJobCommit ERROR", CATCH_CODE);
        ecjcActiveJobDescUnlock(r, "ecjcJobCommit err");
        THROW_LAST;
    } END
    ecjcActiveJobDescUnlock(r, "ecjcJobCommit");
}

// Ends one half, or keeps its record when a restart is under way, in which case bRestart must
// already be set.
void ecjcJobIsGone(ecjcActiveJobDescriptor r) {
    print(u"Job is gone - %s\n", shortText(r));
    initCheck();
    // Applied first, because the canceled flag and the notifications below read r->jobState. With
    // FinalJobState set to KRecjcJobStateCanceled, for instance, the job is reported as canceled
    // whatever state it was in before.
    if (r->FinalJobState) ecjcJobStateSet(r, r->FinalJobState);
    if (!r->bRestart) {
        // A lost partner counts as canceled here just like a real cancel; any other state, Aborted
        // included, is reported with FALSE.
        const BOOLEAN canceled =
            r->jobState == KRecjcJobStateDisconnected || r->jobState == KRecjcJobStateCanceled ? TRUE : FALSE;
        // Must come before the destruct, since it passes a pointer into the record. Its error is
        // eaten so that the record is destructed in any case.
        eat(u"jspmNotifyJobComplete failed!", [&] { jspmNotifyJobComplete(&r->jobHistDescriptor.jobDesc, canceled); });
        print(u"Destructing AJD - %s\n", shortText(r));
        eat(u"__ecjcActiveJobDescriptorDestruct failed", [&] { __ecjcActiveJobDescriptorDestruct(r); });
    } else {
        // The record stays for the restart, so only the state is reported, and not for a
        // disconnected or suppressed half.
        if (!r->bDisconnected && !r->bSuppressDisplay) tiJobStateNotify(&r->jobHistDescriptor.jobDesc, r->jobState);
        print(u"Restart so not destructing AJD - %s\n", shortText(r));
    }
}
