// Internals of the journal manager shared by its sources and its tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/jm/jmrec.h"
#include "service/tm/tm.h"

// The chain links of one inbound journal's prescanned entries (UGFC):
// {offset, link} in offset order.
struct jmChainLinks {
    std::vector<std::pair<uint32_t, uint64_t>> Entries;
};

namespace jmi {

// Traces on "Journal Management" at a verbosity level (0: always).
template <class... A>
void trace(uint32_t level, std::u16string_view format, const A&... args) {
    if (_jmGlobals.JournalScreen && piciVolumeLevelGet() >= level) piciPrintf(_jmGlobals.JournalScreen, format, args...);
}
// Prints a failure with the thread's error information.
void eat(const char16_t* text, uint32_t code);
// An address as the traces show a task or a journal.
inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Atomic access to a plain field that several threads change.
template <class T>
std::atomic_ref<T> at(T& field) {
    return std::atomic_ref<T>(field);
}
// Adds to a counter of the counter block (null when none is fetched).
inline void count(uint32_t* counter, int32_t delta) {
    if (counter) std::atomic_ref<uint32_t>(*counter).fetch_add(static_cast<uint32_t>(delta), std::memory_order_relaxed);
}

// The specification that holds a task memory, and the other way round.
__tmpmPolicySpec specOf(_jmPolicySpecMemory* memory);
_jmPolicySpecMemory* memoryOf(__tmpmPolicySpec spec);
// The task's partner session, or null.
KRcsHandle partnerOf(__tmpmPolicySpec spec);
BOOLEAN selfReplication(__tmpmPolicySpec spec);
// The identity with the job-role bit flipped; 0x90261B05 unless the task
// is a replication task.
KRtmTaskIDStruct flipped(const KRtmTaskIDStruct& task);
__jmJournalID flipped(const __jmJournalID& journal);

// Every "Journal Management" setting, read once by jmInitialize; a value
// outside its sane range is replaced by its default with a line on the
// screen.
void settingsRead();
// The one read at each outbound task memory's creation.
uint32_t timeSlotLengthGet();
// Read at each deletion of an inbound journal.
BOOLEAN removeJournalsGet();
uint32_t processThreadsGet();
uint32_t diskLowWaterJournalsGet();
uint32_t diskHighWaterPercentGet();

// --- Disk ----------------------------------------------------------------
struct DiskSpace {
    uint64_t Total;
    uint64_t Free;  // available to the service
};
// Measures the journal root folder (statvfs of the folder itself: a
// volume's folder and the journal folder may lie on different file
// systems). Failure: 0x90281D10 with KRError = errno.
DiskSpace diskSpaceGet();
// Tests: measure through `query` instead (null: the real folder again).
void diskQuerySet(DiskSpace (*query)());
// The water marks of a disk (reserve = DiskLowWaterJournals windows);
// throws 0x90281D12 with MegabytesFree and MegabytesRequired.
void waterMarksCompute(const DiskSpace& disk, uint32_t lowWaterJournals, uint32_t window, uint32_t highWaterPercent,
                       uint32_t maxInitialFreeSpace, uint64_t* highWater, uint64_t* lowWater);
BOOLEAN __jmDiskAboveHighWater();
BOOLEAN __jmDiskBelowLowWater();
void __jmDiskSpaceErrorInfoAttach();
// ServerName and DriveName of a full journal disk.
void diskFullInfoAttach();

// --- Outbound ---------------------------------------------------------------
void __jmJournalFileResize(__jmJournalHandle handle, uint32_t newSize, BOOLEAN truncate);
void __jmJournalFileClose(__jmJournalHandle handle, BOOLEAN closeMutex);
void __jmJournalFileFree(__jmJournalHandle handle, BOOLEAN fromSource);
// The handle of the identity, or null (under JournalListMutex).
__jmJournalHandle __jmOutboundJournalFind(const __jmJournalID* journal);
// WritePosition, read with acquire: another process may move it.
uint32_t writePositionGet(__jmJournalHandle handle);
// Destroys every free journal (the disk is above its high-water mark).
void freeJournalsDestroy();
// Frees every handle of JournalList at shutdown.
void journalListDestroy();

// --- Monitor ----------------------------------------------------------------------
void _jmJournalMonitorThread(void* startedFlag);
// Sleeps on the dynamic journals' write positions and wakes the monitor
// when one moves; journalWatchRenew has it look at the journal lists again
// (a journal listed, or shutdown).
void _jmJournalWatchThread(void* startedFlag);
void journalWatchRenew();
void __jmOutboundListProcess(__tmpmPolicySpec spec, __gslListHandle list);
uint32_t __jmOutboundEntriesPreprocess(__jmJournalHandle handle, __tmpmPolicySpec spec, uint32_t offset,
                                       uint32_t length);
uint8_t* __jmJournalEntryAddress(__jmJournalHandle handle, uint32_t offset);
void _jmJournalProcessThread(void* startedFlag);
// Starts a journal thread and waits until it reports that it runs.
void threadStart(void (*routine)(void*), const char16_t* name, uint32_t stackSize, bool wait);

// --- Inbound ------------------------------------------------------------------------
_jmInboundJournal __jmInboundJournalCreate(const char16_t* fileName, const __jmJournalID* journal,
                                           __jmJournalHandle outbound);
void __jmInboundJournalOpen(_jmInboundJournal journal, _jmInboundMemory* memory);
void __jmInboundJournalMap(_jmInboundJournal journal, _jmInboundMemory* memory);
void __jmInboundJournalUnmap(_jmInboundJournal journal, _jmInboundMemory* memory);
// The view of a journal whose FileViewMutex the caller holds, made again
// (its file opened again) when it was let go of since the caller's open:
// another mapping of the task unmapped it. Readers take every entry
// through it, never through a view they saw before they held the mutex.
uint8_t* __jmInboundJournalView(_jmInboundJournal journal, _jmInboundMemory* memory);
// The journal's bytes [offset, offset + length) (at most 64 KiB, all below
// FileSize), read into a window of its view when it holds them in none; valid until
// the next read of the journal. The caller holds FileViewMutex. A file cut
// short on disk below FileSize is refused with 0x90281D08.
const uint8_t* __jmInboundJournalBytes(_jmInboundJournal journal, _jmInboundMemory* memory, uint32_t offset,
                                       uint32_t length);
// The same bytes when a window holds them already, else null: nothing is
// read, so what earlier reads gave stays valid.
const uint8_t* __jmInboundJournalHeld(_jmInboundJournal journal, uint32_t offset, uint32_t length);
void __jmInboundJournalResize(_jmInboundJournal journal, uint32_t newSize);
// Close: the task lets go of the journal (Detach: its scan-ahead point and
// the count of its mapping), then its view and file are closed (Shut,
// which needs nothing of the task).
void __jmInboundJournalClose(_jmInboundJournal journal, _jmInboundMemory* memory);
void __jmInboundJournalDetach(_jmInboundJournal journal, _jmInboundMemory* memory);
void __jmInboundJournalShut(_jmInboundJournal journal);
void __jmInboundJournalDestroy(_jmInboundJournal journal);
// Frees the record alone (its file stays; the journal must be closed).
void __jmInboundJournalRecordFree(_jmInboundJournal journal);
_jmInboundJournal __jmInboundJournalInListFind(__gslListHandle list, __pismMutex listMutex, uint32_t journalNumber);
void __jmJournalInboundDelete(const __jmJournalID* journal);
// Closes and destroys every journal of a list (the task's release).
void __jmFilesInListDelete(__gslListHandle list, _jmInboundMemory* memory, __tmpmPolicySpec spec);

// --- Calls to a task's source -----------------------------------------------------
// The partner's version of the journal protocol (10); 2 for a
// self-replicating task without a partner session.
uint32_t journalProtocolGet(__tmpmPolicySpec spec);
// TRUE for a self-replicating task without a partner session: both
// halves are here.
bool localHalves(__tmpmPolicySpec spec);
// Throws 0x90200E23: a task that needs its partner has no session.
[[noreturn]] void noPartner();
// A procedure of the other half (2030, 2031, 2061, 2125, 2135, 2136): its
// client call on the task's partner session, or its body here for a task
// whose halves are both here.
template <class Body, class Client, class... A>
void halfCall(__tmpmPolicySpec spec, Body body, Client client, A... args) {
    if (localHalves(spec))
        body(nullptr, args...);
    else if (KRcsHandle partner = partnerOf(spec))
        client(partner, args...);
    else
        noPartner();
}
// A call to the source: a communications failure or 0x90261B03 is
// dropped, any other failure printed with `text`; never passed on.
template <class F>
void sourceCall(const char16_t* text, F call);
BOOLEAN sourceFailureIsQuiet(uint32_t code);
// The file-transfer hooks (their table, possibly empty).
const jmFileTransferHooks& transfer();
// The transmit side's hold of a task's journals and objects.
void fileTaskPause(__tmpmPolicySpec spec, const KRtmTaskIDStruct* task);
void fileTaskResume(__tmpmPolicySpec spec, const KRtmTaskIDStruct* task);

// Walks the destination halves of replication tasks (source flag clear).
template <class F>
void destinationsWalk(F f) {
    __tmpmFindHandle find = tmpmPolicyFindOpen(KRtmTaskTypeRS);
    TRY {
        for (__tmpmPolicySpec s = tmpmPolicyFindFirst(find); s; s = tmpmPolicyFindNext(find))
            if (!s->ComponentMemory.Replication.SourceMachine && !tmpmIsRestoreKind(s->TaskParams.Parameters.jobtype))
                f(s);
    } CATCH {
        tmpmPolicyFindClose(find);
        THROW_LAST;
    } END
    tmpmPolicyFindClose(find);
}

BOOLEAN __jmTaskVisiblyPaused(_jmInboundMemory* memory);

// --- Console commands -------------------------------------------------------------------
void jmCommandRegister();
inline constexpr uint32_t kNameCharacters = 200;  // a policy name: 199 and the terminator
// Runs `f` on the first task of that policy name (any case) on the wanted
// side, while a find handle holds it; false when there is none.
bool withTask(const char16_t* name, BOOLEAN source, const std::function<void(__tmpmPolicySpec)>& f);
// The specification a command's TaskMem names, when it is one of a live
// task (else a line says so and null).
__tmpmPolicySpec taskArgument(__piciScreenHandle screen, __cpHandle shell);
// The commands of play and its pauses (jmcmdplay.cpp).
uintptr_t cmdHoldfastPause(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdHoldfastResume(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdPlayToHxStorePause(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdPlayToHxStoreResume(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdStatsDisplay(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdStorePlayDelay(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdSummaryListDump(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdXactSafeGroupPause(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdXactSafeResume(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdXactSafeDynamicPause(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdScriptJobPause(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t cmdScriptJobResume(__piciScreenHandle, cpOperationEnum, __cpHandle);

// --- Play modes -----------------------------------------------------------------------
// The kind of safe point of a destination task: every entry (write order,
// and any setting that names no other), the close of one object (UGFC),
// the moment no object is open (GFC), a transaction marker (TM).
enum class Mode { WriteOrder, UGFC, GFC, TM };
Mode modeOf(__tmpmPolicySpec spec);
bool groupedOf(__tmpmPolicySpec spec);
const char16_t* modeName(Mode mode);

// The 64-bit millisecond clock (pidt64BitTimeGet); tests put another in
// its place (null: the real one again).
uint64_t clock64Get();
void clockSet(uint64_t (*clock)());
// The source's clock (procedure 2125); tests put another query in its
// place (null: the procedure again).
void remoteClockQuerySet(void (*query)(__tmpmPolicySpec spec, uint64_t* clock));
uint64_t remoteClockGet(__tmpmPolicySpec spec);

// --- Entries of inbound journals ------------------------------------------------------
// The entry at `offset` below `limit` (at most FileSize), read through the
// codec's checking reader from the task memory's view of the journal; the
// caller holds the journal's FileViewMutex.
// FALSE while it has not arrived whole: fewer than `least` bytes, or fewer
// than its Size. In a journal that has arrived whole such bytes are
// refused with 0x90281D08 instead, as is at once an entry whose type or
// Size no writer makes. `typeCheck(type, bytes)` sees the type
// and the raw bytes first (its own refusals and texts).
template <class Check>
BOOLEAN entryAt(_jmInboundMemory& m, _jmInboundJournal j, uint32_t offset, uint32_t limit, uint32_t least,
                jmEntryView* entry, Check typeCheck);
// What a journal's header and trailer tell its inbound record: the times
// of its source clock, and (TRUE) the last journal of its kind.
void journalHeaderNote(_jmInboundJournal journal, const jmEntryView& header);
bool journalTrailerNote(_jmInboundJournal journal, const jmEntryView& trailer);
// A header entry of another journal version: 0x90271930 (`who` prints).
void journalVersionCheck(_jmInboundJournal journal, const uint8_t* header, const char16_t* who);
// The chain link to an entry: {journal index, offset}.
uint64_t linkMake(_jmInboundJournal journal, uint32_t offset);
void linkSplit(uint64_t link, uint32_t* index, uint32_t* offset);
// The link the prescan gave the entry at `offset` of the journal (0: the
// chain ends there, or the prescan gave it none).
uint64_t linkGet(_jmInboundJournal journal, uint32_t offset);
// The element of the list that holds the journal; 0x90281D1C when none.
void* __jmInboundJournalElementFind(__gslListHandle list, _jmInboundJournal journal);
// The dynamic journal of a chain link's index, or null.
_jmInboundJournal journalOfIndex(_jmInboundMemory& m, uint32_t index);
// The entry time of an entry (the store's stamp plus Delta); 0x90281D2C
// when it has none.
uint64_t entryTimeGet(__tmpmPolicySpec spec, _jmInboundMemory& m, const jmEntryView& entry);

// --- Prescan (summaries, ranges) --------------------------------------------------------
void summaryMemoryCreate(_jmInboundMemory& m);
void summaryMemoryDestroy(_jmInboundMemory& m);
_jmSummaryEntry* summaryFind(_jmInboundMemory& m, uint32_t fileID);
_jmSummaryEntry* summaryNext(_jmInboundMemory& m, _jmSummaryEntry* previous);  // pool order
BOOLEAN __jmJournalListRegularPreScan(__tmpmPolicySpec spec);
BOOLEAN __jmInboundDynamicJournalPrescan(__tmpmPolicySpec spec, _jmInboundJournal journal);
void __jmPreScanEntryProcess(__tmpmPolicySpec spec, _jmInboundMemory& m, uint32_t kind, uint32_t fileID,
                             _jmInboundJournal journal, const jmEntryView& view);
void __jmPrescanPrepareToPlay2(_jmInboundMemory& m, _jmInboundJournal fromJ, uint32_t fromO, _jmInboundJournal toJ,
                               uint32_t toO, BOOLEAN update, const _jmEntryAddressAndTime* nextOldest);
void __jmSummaryListPurge(__tmpmPolicySpec spec, _jmInboundMemory& m);
// The local time of an entry; `header`, when given, receives its first 20
// bytes.
void __jmJournalEntryAndTimeStampGet(__tmpmPolicySpec spec, _jmInboundMemory& m, _jmInboundJournal journal,
                                     uint32_t offset, uint8_t* header, uint64_t* time);
// Retires a journal that play and prescan are done with (the list's mutex
// is held): it leaves its list and its task, and the retirer closes it and
// deletes its file (unless its play failed) off the calling thread.
void journalRetire(_jmInboundMemory& m, __gslListHandle list, void* element, _jmInboundJournal journal);
// The retirer: a thread of its own from jmInitialize to shutdown (without
// it, as in tests that run no journal manager, the caller does the work).
// A task's release and shutdown wait until every queued journal is gone.
void retirerStart();
void retirerStop();
void retireQueue(_jmInboundJournal journal, bool destroy);
void retireWait();

// --- Play -------------------------------------------------------------------------------
BOOLEAN __jmPlayStopCheck(__tmpmPolicySpec spec, BOOLEAN synchronizationPlay);
BOOLEAN __jmJournalListPlay(_jmInboundMemory& m, __tmpmPolicySpec spec, BOOLEAN dynamic, BOOLEAN* failed);
BOOLEAN __jmJournalPlay(__tmpmPolicySpec spec, BOOLEAN dynamic, _jmInboundJournal journal, uint32_t offset,
                        _jmInboundJournal* nextJournal, uint32_t* nextOffset, BOOLEAN* failed);
void __jmTranSafeCheck(__tmpmPolicySpec spec, BOOLEAN force, uint32_t where);
// Releases InboundPolicyListMutex when `holding`.
void __jmTaskCompleteCheck(__tmpmPolicySpec spec, _jmInboundMemory& m, uint32_t where, BOOLEAN holding);
// One service pass of a task (the process thread's step 2.4); throws
// 0x90281D0D when nothing more can be played now.
void servicePass(__tmpmPolicySpec spec);

// --- Acceleration and scan-ahead ----------------------------------------------------------
BOOLEAN __jmJournalListAcceleratedPreScan(__tmpmPolicySpec spec);
void __jmJournalListScanAhead(__tmpmPolicySpec spec);
BOOLEAN __jmJournalScanAhead(__tmpmPolicySpec spec, _jmInboundJournal journal);

// --- Test play mode ---------------------------------------------------------------------
BOOLEAN __jmTestJournalEntryGet(__tmpmPolicySpec spec, const jmEntryView* entry, uint32_t* kind, uint32_t* object);
BOOLEAN __jmTestJournalEntryPlay(__tmpmPolicySpec spec, const jmEntryView* entry, _jmInboundJournal journal);

// --- Pauses -------------------------------------------------------------------------------
BOOLEAN __jmTransactionallySafeDynamicPause(__tmpmPolicySpec spec);
void __jmTransactionallySafeResume(KRtmTaskID task, BOOLEAN report);
void __jmGroupedPlayToHxStorePause(__tmpmPolicySpec spec, uint32_t platformPairID, BOOLEAN fromInitialize);
BOOLEAN syncPhaseComplete(__tmpmPolicySpec spec);

}  // namespace jmi

template <class Check>
BOOLEAN jmi::entryAt(_jmInboundMemory& m, _jmInboundJournal j, uint32_t offset, uint32_t limit, uint32_t least,
                     jmEntryView* entry, Check typeCheck) {
    const bool whole = at(j->CloseReceived).load() && limit >= j->FileSize;
    const uint32_t available = limit > offset ? limit - offset : 0;
    if (available < 8) {
        if (!whole) return FALSE;
        jmEntryRefuse(jmEntryView{offset, 0, 0, nullptr}, j->FileName);
    }
    const uint8_t* p = __jmInboundJournalBytes(j, &m, offset, 8);
    const uint32_t size = kr::le::get32(p);
    const uint32_t type = kr::le::get32(p + 4);
    // A size that no writer makes, or an unknown type of an entry not yet
    // whole, is refused at once: waiting for the rest of such an entry
    // would wait for ever. (A whole entry's type is the reader's to judge,
    // with its own text.)
    const uint32_t smallest = type == jmEntryTypeSkip ? jmSkipEntryMinimum : jmEntryHeaderSize;
    const bool known = type >= jmEntryTypeSkip && type <= jmEntryTypeDeleteRequest;
    if (size < smallest || size > jmEntryMaximum || (size > available && !known))
        jmEntryRefuse(jmEntryView{offset, type, size, p}, j->FileName);
    if (available < least || size > available) {
        if (!whole) return FALSE;
        jmEntryRefuse(jmEntryView{offset, type, size, p}, j->FileName);
    }
    p = __jmInboundJournalBytes(j, &m, offset, size);
    typeCheck(type, p);
    jmEntryReader reader(p, offset, uint64_t{offset} + size, j->FileName);
    if (!reader.Next(*entry)) jmEntryRefuse(jmEntryView{offset, type, size, p}, j->FileName);
    return TRUE;
}

template <class F>
void jmi::sourceCall(const char16_t* text, F call) {
    TRY {
        call();
    } CATCH {
        if (!sourceFailureIsQuiet(CATCH_CODE)) eat(text, CATCH_CODE);
    } END
}
