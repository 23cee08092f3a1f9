// The play of a task's inbound journals: the synchronization journals
// first, then the dynamic journals, entry by entry as they arrive (write
// order) or range by range between the safe points the prescan prepares;
// runs of adjacent writes of one object handed to the store at once; the
// transaction-safe and completion reports; entry times for the stores'
// players.
#include <algorithm>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/cs/csprocs.h"
#include "service/jm/jm_internal.h"
#include "service/store/sc/sssc.h"

using namespace jmi;

namespace {

// While this is null, clock64Get reads the platform clock. A function set through clockSet
// replaces it for every later call, so it must stay callable until the override is set back to
// null.
uint64_t (*clockOverride)() = nullptr;
// Setting this does more than replace the remote call in remoteClockGet: servicePass then asks for
// the remote clock even when both halves of the task are local, so a clock difference can be
// supplied on one machine.
void (*remoteQuery)(__tmpmPolicySpec, uint64_t*) = nullptr;

void assertion() { pitBreakpoint(pitBreakpointNoStackTrace); }

// A store with no table, or no JournalEntryPlay in it, counts as having played the entry, so the
// journal moves on past it. FALSE means the entry was not played, and the play stops there.
BOOLEAN entryPlay(__tmpmPolicySpec spec, const jmEntryView& e, _jmInboundJournal j) {
    if (!_jmGlobals.UseStorePlay) return __jmTestJournalEntryPlay(spec, &e, j);
    auto play = spec->StoreTable ? spec->StoreTable->JournalEntryPlay : nullptr;
    return play ? play(spec, &e, j) : TRUE;
}

// The most writes played as one run: a window's worth of 4 KiB writes.
constexpr uint32_t kRunMost = 256;

// A write of at least one byte: its object and the bytes it covers.
bool writeOf(const jmEntryView& e, uint32_t* file, uint64_t* offset, uint64_t* end) {
    KR_JNL_DATA_AREA a;
    uint32_t length = 0;
    // Parameters[0] is the write's byte count: zero is turned away, and so is a count above the
    // length the entry reports, which would cover bytes the entry does not hold. The outputs are
    // set only for an accepted write. The file offset joins two 32-bit halves, widened before the
    // shift: Parameters[3] = 1 and Parameters[2] = 0x1000 give 0x100001000.
    if (e.Type != jmEntryTypeNTDynamic || !jmDynamicEntryGet(e, a, nullptr, &length) ||
        a.MajorFunction != jmMajorWrite || !a.Parameters[0] || a.Parameters[0] > length)
        return false;
    *file = a.FileID;
    *offset = uint64_t{a.Parameters[3]} << 32 | a.Parameters[2];
    *end = *offset + a.Parameters[0];
    return true;
}

// The run of writes that begins with `first`: each following entry in play
// order (`next(entry)`: the offset of the entry played after it in this
// journal, 0 for none) while it writes the same object from the end of the
// one before, lies whole below `end` and is held in the journal's windows
// already (a read would let go of the bytes of those gathered). At least
// `first`; the number in `run`.
template <class Next>
uint32_t writeRunGather(_jmInboundJournal j, const jmEntryView& first, uint32_t end, Next next, jmEntryView* run) {
    // Filled in before the write test, so the caller has a usable run of one even when the first
    // entry is not a write.
    run[0] = first;
    uint32_t file = 0;
    uint64_t offset = 0, written = 0;
    if (!writeOf(first, &file, &offset, &written)) return 1;
    uint32_t n = 1;
    while (n < kRunMost) {
        // An offset of 0 ends the run. Testing at < end before the subtraction keeps end - at from
        // wrapping around. Eight bytes are enough to read the size and type.
        const uint32_t at = next(run[n - 1]);
        const uint8_t* p = at && at < end && end - at >= 8 ? __jmInboundJournalHeld(j, at, 8) : nullptr;
        if (!p) break;
        // The size is checked against the entry limits and the room left before it is used to ask
        // for the whole entry. The second lookup replaces p, since the first vouches for no more
        // than eight bytes.
        const uint32_t size = kr::le::get32(p);
        if (size < jmDynamicDataOffset || size > jmEntryMaximum || size > end - at ||
            !(p = __jmInboundJournalHeld(j, at, size)))
            break;
        // The view keeps a pointer into the journal's window, not a copy, so the window must stay
        // in place until the store has taken the run. __jmJournalPlay holds FileViewMutex over
        // both steps.
        const jmEntryView e{at, kr::le::get32(p + 4), size, p};
        uint32_t f = 0;
        uint64_t from = 0, to = 0;
        // Adjacent means exactly touching: after a write of 0x1000 bytes at 0x2000, one at 0x3000
        // to the same file joins the run, while one at 0x4000 or 0x2800 ends it.
        if (!writeOf(e, &f, &from, &to) || f != file || from != written) break;
        run[n++] = e;
        written = to;
    }
    return n;
}

// Handed to entryAt as its type check. A header has its version compared here, so a journal of
// another version throws before any of its later entries is played. Types from skip to delete
// request pass, and any other is refused along with the journal's file name.
void playTypeCheck(_jmInboundJournal j, uint32_t type, const uint8_t* p) {
    if (type == jmEntryTypeHeader) return journalVersionCheck(j, p, u"__jmJournalPlay");
    if (type >= jmEntryTypeSkip && type <= jmEntryTypeDeleteRequest) return;
    trace(1, u"__jmJournalPlay: default (bad %d) (%8x)\n", type, j->OffsetPlayed);
    assertion();
    jmEntryRefuse(jmEntryView{j->OffsetPlayed, type, 0, p}, j->FileName);
}

}  // namespace

namespace jmi {

// The two values are one moment on two clocks, the calendar date and the entry clock.
// jmEntryTimeToDateTime measures from this pair, so both must come from the same header.
void journalHeaderNote(_jmInboundJournal j, const jmEntryView& e) {
    jmJournalHeader h;
    jmJournalHeaderGet(e, h);
    j->DateTime = static_cast<pidtTime>(h.CreateDateTime);
    j->TimeStamp = h.StartTime;
}

// Marks the journal as the last of its set, and never clears the mark. It takes effect when
// __jmJournalListPlay finds the journal fully played and sets the matching
// LastDynamicJournalPlayed or LastSyncJournalPlayed.
bool journalTrailerNote(_jmInboundJournal j, const jmEntryView& e) {
    jmJournalTrailer t;
    jmJournalTrailerGet(e, t);
    if (t.LastJournal != 1) return false;
    j->LastJournal = TRUE;
    return true;
}

void journalVersionCheck(_jmInboundJournal j, const uint8_t* p, const char16_t* who) {
    const uint32_t size = kr::le::get32(p);
    // An entry too short to hold the version field is let through unchecked, because reading the
    // field would run past the entry's end.
    if (size < jmEntryHeaderSize + 4 || kr::le::get32(p + jmEntryHeaderSize) == jmJournalVersion) return;
    trace(0, u"%s: Journal version mismatch: journal = %d; expected = %d\n", who, kr::le::get32(p + jmEntryHeaderSize),
          jmJournalVersion);
    assertion();
    gseaAttachText(KRgseaFileName, j->FileName);
    THROW(jmErrorVersion);
}

// Without common parameters, or with a setting other than close or external, the task plays in
// write order. The mode decides whether dynamic journals play by arrival or between prescanned
// points, so the play, list and pass functions each ask for it.
Mode modeOf(__tmpmPolicySpec spec) {
    const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&spec->TaskParams.Parameters);
    if (!common) return Mode::WriteOrder;
    if (common->setting == KRpsXActionSettingClose) return (common->Flags & psFlagGrouped) ? Mode::GFC : Mode::UGFC;
    if (common->setting == KRpsXActionSettingExternal) return Mode::TM;
    return Mode::WriteOrder;
}

// Looks at the grouped flag alone, whatever the setting, so a task can be grouped here without its
// mode being GFC.
bool groupedOf(__tmpmPolicySpec spec) {
    const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&spec->TaskParams.Parameters);
    return common && (common->Flags & psFlagGrouped);
}

const char16_t* modeName(Mode mode) {
    switch (mode) {
    case Mode::WriteOrder: return u"write order";
    case Mode::UGFC: return u"UGFC";
    case Mode::GFC: return u"GFC";
    case Mode::TM: return u"TM";
    }
    return u"";
}

uint64_t clock64Get() {
    if (clockOverride) return clockOverride();
    uint64_t now = 0;
    pidt64BitTimeGet(&now);
    return now;
}

void clockSet(uint64_t (*clock)()) { clockOverride = clock; }

void remoteClockQuerySet(void (*query)(__tmpmPolicySpec, uint64_t*)) { remoteQuery = query; }

uint64_t remoteClockGet(__tmpmPolicySpec spec) {
    uint64_t clock = 0;
    if (remoteQuery)
        remoteQuery(spec, &clock);
    else
        halfCall(spec, _jmRemoteUptimeGet_s, _jmRemoteUptimeGet_c, &clock);
    return clock;
}

BOOLEAN syncPhaseComplete(__tmpmPolicySpec spec) {
    return ssscPolicyMemGet(spec)->Info.Dest.SyncPhaseIsComplete;
}

// Each list record holds a journal handle, and handles are compared by identity. A journal that is
// not in the list throws instead of giving null. The callers here hold the list's mutex around the
// search.
void* __jmInboundJournalElementFind(__gslListHandle list, _jmInboundJournal journal) {
    for (void* r = gslListGetAbsolute(list, 0, 0); r; r = gslListGetRelative(list, r, gslListRecordNext))
        if (*static_cast<_jmInboundJournal*>(r) == journal) return r;
    assertion();
    THROW(jmErrorJournalNotInList);
}

// Takes the list mutex itself, unlike __jmInboundJournalElementFind. Null means no journal has the
// index; __jmJournalPlay turns that into a bad entry error.
_jmInboundJournal journalOfIndex(_jmInboundMemory& m, uint32_t index) {
    pismMutexGuard guard(m.DynamicJournalListMutex);
    for (void* r = gslListGetAbsolute(m.DynamicJournalList, 0, 0); r;
         r = gslListGetRelative(m.DynamicJournalList, r, gslListRecordNext))
        if ((*static_cast<_jmInboundJournal*>(r))->Index == index) return *static_cast<_jmInboundJournal*>(r);
    return nullptr;
}

// The caller holds the list mutex and must have fetched the element's successor already, since the
// element is gone after the delete. A journal whose play threw is queued with FALSE as the second
// argument.
void journalRetire(_jmInboundMemory& m, __gslListHandle list, void* element, _jmInboundJournal j) {
    __jmInboundJournalDetach(j, &m);
    gslListDelete(list, element);
    retireQueue(j, !j->ErrorWhilePlaying);
}

// A held write-order task can stop between any two entries. The other modes stop at once for
// synchronization play, but a dynamic range runs on to its end, since its safe point is reached
// only there; a play error still stops it.
BOOLEAN __jmPlayStopCheck(__tmpmPolicySpec spec, BOOLEAN synchronizationPlay) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    const bool held = at(m.PauseCount).load() != 0 || spec->CurrentStatus == tmpmPolicyStatusCanceling ||
                      (spec->StoreTag == 2 && !at(_jmGlobals.HXStorePlayEnabled).load());
    if (!held) return FALSE;
    if (modeOf(spec) == Mode::WriteOrder) return TRUE;
    return m.PlayError || synchronizationPlay ? TRUE : FALSE;
}

// Plays one journal from o. TRUE tells __jmJournalListPlay to go on to another journal: the one in
// nextJ at nextO for a chain, else the next in the list. A refused entry sets failed and gives
// FALSE; an error marks the journal with ErrorWhilePlaying and is thrown on.
BOOLEAN __jmJournalPlay(__tmpmPolicySpec spec, BOOLEAN dynamic, _jmInboundJournal j, uint32_t o,
                        _jmInboundJournal* nextJ, uint32_t* nextO, BOOLEAN* failed) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmInboundMemory& m = memoryOf(spec)->In;
    const Mode mode = modeOf(spec);
    const bool ranged = dynamic && mode != Mode::WriteOrder;
    const bool chained = dynamic && mode == Mode::UGFC;
    trace(3, u"__jmJournalPlay: task %x...\n", addr(spec));
    j->OffsetPlayed = o;
    at(j->BeingServiced).store(TRUE);
    *failed = FALSE;
    *nextJ = nullptr;
    *nextO = 0;
    BOOLEAN cont = TRUE;
    TRY {
        bool inclusive = false;
        uint32_t limit;
        if (!ranged) {
            // The size is taken once, so entries that arrive during this call wait for a later
            // one. The fully played test at the end reads the size afresh and notices them.
            limit = j->FileSize;
            trace(2, u"__jmJournalPlay: task %x jnl %x playing to journal size\n", addr(spec), j->JournalID.JournalNumber);
        } else if (m.PlayTo.Journal == j) {
            // PlayTo.Offset is the start of the last entry to play, so the bound is inclusive:
            // with 0x400, the entry at 0x400 plays and one at 0x408 does not. Other journals in
            // the range use an exclusive bound.
            limit = m.PlayTo.Offset;
            inclusive = true;
            trace(2, u"__jmJournalPlay: task %x jnl %x xact safe play, last jnl, playing to entry\n", addr(spec),
                  j->JournalID.JournalNumber);
        } else {
            limit = j->OffsetPreScanned;
            trace(2, u"__jmJournalPlay: task %x jnl %x xact safe play, playing to jnl end\n", addr(spec),
                  j->JournalID.JournalNumber);
        }
        auto below = [&](uint32_t offset) { return inclusive ? offset <= limit : offset < limit; };
        auto within = [&] { return below(j->OffsetPlayed); };
        // The entry played after one: the next in the file past the skip
        // entries the writer leaves between entries (they play as nothing),
        // or the next in its object's chain when that goes on in this journal.
        auto after = [&](const jmEntryView& e) -> uint32_t {
            const uint32_t at = static_cast<uint32_t>(e.Offset);
            // Entries start on 8-byte boundaries: a 45-byte entry at 0x100 takes 48 bytes, so the
            // next starts at 0x130.
            uint32_t next = at + jmRound8(e.Size);
            if (chained) {
                uint32_t index = 0;
                linkSplit(linkGet(j, at), &index, &next);
                // A link that ends the chain, leaves this journal or is malformed simply ends the
                // run here. The main loop reads the same link again after the play and refuses the
                // entry if the link is bad.
                if (!index || index != j->Index || next % 8 || next <= at || next >= j->FileSize) return 0;
                return below(next) ? next : 0;
            }
            const uint32_t end = inclusive ? j->FileSize : limit;
            // Stepping over skips stops after eight, at a skip not yet held in a window, or at one
            // of impossible size. The offset reached is still returned; writeRunGather then makes
            // its own checks on the entry there.
            for (uint32_t skips = 0; skips < 8 && below(next) && next < end && end - next >= 8; ++skips) {
                const uint8_t* p = __jmInboundJournalHeld(j, next, 8);
                if (!p || kr::le::get32(p + 4) != jmEntryTypeSkip) break;
                const uint32_t size = kr::le::get32(p);
                if (size < jmSkipEntryMinimum || size > jmEntryMaximum || size > end - next) break;
                next += jmRound8(size);
            }
            return below(next) ? next : 0;
        };
        // Runs of adjacent writes go to the store at once where it takes them.
        const bool runs = dynamic && g.UseStorePlay && spec->StoreTable && spec->StoreTable->JournalWriteRunPlay;
        jmEntryView run[kRunMost];
        uint32_t linkIndex = 0;
        while (within() && cont) {
            // Asked before each entry or run. On a stop OffsetPlayed still names the first entry
            // not played, so a write-order play resumes there without loss or repeat.
            if (__jmPlayStopCheck(spec, !dynamic)) {
                at(j->BeingServiced).store(FALSE);
                return FALSE;
            }
            // Held for the whole turn of the loop, because e and the gathered run point into the
            // journal's view while the store reads them. It is let go between turns.
            pismMutexGuard guard(j->FileViewMutex);
            // An inclusive range ends at an entry the prescan saw whole.
            const uint32_t end = inclusive ? j->FileSize : limit;
            jmEntryView e{};
            if (!entryAt(m, j, j->OffsetPlayed, end, 8, &e, [&](uint32_t type, const uint8_t* p) { playTypeCheck(j, type, p); })) {
                trace(2, u"__jmJournalPlay: task %x jnl %x playable entries played(1)\n", addr(spec), j->JournalID.JournalNumber);
                break;
            }
            switch (e.Type) {
            case jmEntryTypeSkip: trace(2, u"__jmJournalPlay: jmEntryTypeSkip (%8x)\n", j->OffsetPlayed); break;
            case jmEntryTypeHeader:
                trace(2, u"__jmJournalPlay: jmEntryTypeHeader (%8x)\n", j->OffsetPlayed);
                journalHeaderNote(j, e);
                break;
            case jmEntryTypeTrailer:
                trace(2, u"__jmJournalPlay: jmEntryTypeTrailer (%8x)\n", j->OffsetPlayed);
                if (journalTrailerNote(j, e))
                    trace(2, u"__jmJournalPlay: Got last %s journal for this set.\n", dynamic ? u"dynamic" : u"synchronization");
                break;
            default: {
                const uint32_t gathered = runs ? writeRunGather(j, e, end, after, run) : 1;
                // The store may take just part of a run. Its answer is capped at the number
                // gathered because it indexes run below. With 5 gathered and 3 played, e becomes
                // run[2] and the next turn starts from the fourth write.
                const uint32_t played =
                    gathered > 1 ? std::min(spec->StoreTable->JournalWriteRunPlay(spec, run, gathered, j), gathered)
                                 : (entryPlay(spec, e, j) ? 1 : 0);
                cont = played ? TRUE : FALSE;
                *failed = cont ? FALSE : TRUE;
                if (cont) {
                    // Played on from the last of the run.
                    if (gathered > 1) e = run[played - 1];
                    // Must count entries, not runs: __jmJournalListPlay compares this total with
                    // NumberOfJournalEntries to decide whether a ranged journal is finished.
                    j->NumberOfPlayedJournalEntries += played;
                    if (dynamic) {
                        m.Statistics[jmStatDynamicPlayed] += played;
                        count(m.AcceleratedPlay ? g.pPrfJnlDynAccelPlays : g.pPrfJnlDynSafePlays,
                              static_cast<int32_t>(played));
                    } else {
                        ++m.Statistics[jmStatSyncPlayed];
                        count(g.pPrfJnlOutSynCount, 1);
                    }
                } else {
                    ++m.Statistics[dynamic ? jmStatDynamicFailed : jmStatSyncFailed];
                }
                if (dynamic)
                    trace(2, u"__jmJournalPlay: jnl %x (dyn %d) (%x) #played=%x #entries=%x cont=%d\n",
                          j->JournalID.JournalNumber, dynamic, j->OffsetPlayed, j->NumberOfPlayedJournalEntries,
                          j->NumberOfJournalEntries, cont);
                else
                    trace(2, u"__jmJournalPlay: jnl %x (syn) (%x) cont=%d\n", j->JournalID.JournalNumber, j->OffsetPlayed,
                          cont);
                break;
            }
            }
            // Skip, header and trailer entries belong to no object chain, so they take the other
            // branch and play moves on by their size.
            if (chained && e.Type != jmEntryTypeSkip && e.Type != jmEntryTypeHeader && e.Type != jmEntryTypeTrailer) {
                if (!cont) assertion();
                uint32_t index = 0, offset = 0;
                // After a run, e is the last write played, so the link followed is that one's and
                // not the first's.
                linkSplit(linkGet(j, static_cast<uint32_t>(e.Offset)), &index, &offset);
                if (index && (!offset || offset % 8)) jmEntryRefuse(e, j->FileName);
                if (index == j->Index && index) {
                    // A link within the journal must point forward. One to the same or an earlier
                    // offset would play entries again, possibly without end.
                    if (offset <= j->OffsetPlayed || offset >= j->FileSize) jmEntryRefuse(e, j->FileName);
                    j->OffsetPlayed = offset;
                } else {
                    // Another journal (found once this one's view is let go of), or the end.
                    linkIndex = index;
                    *nextO = offset;
                    break;
                }
            } else if (cont) {
                // Reached only after success, so an entry the store would not play keeps its place
                // and is the first one tried again.
                j->OffsetPlayed = static_cast<uint32_t>(e.Offset) + jmRound8(e.Size);
            }
            if (cont && !within()) {
                trace(2, u"__jmJournalPlay: task %x jnl %x playable entries played(3)\n", addr(spec), j->JournalID.JournalNumber);
                break;
            }
        }
        if (linkIndex) {
            *nextJ = journalOfIndex(m, linkIndex);
            // The link's offset can be checked against the other journal only now that the journal
            // is found. An unknown index or an offset at or past the end of its file is a bad
            // entry.
            if (!*nextJ || *nextO >= (*nextJ)->FileSize) {
                gseaAttachNumber(KRgseaUINT32, jmEntryTypeNTDynamic);
                gseaAttachText(KRgseaFileName, j->FileName);
                THROW(jmErrorBadEntry);
            }
        }
        if (cont) {
            if (ranged) {
                const bool last = m.PlayTo.Journal == j;
                trace(2, last ? u"__jmJournalPlay: jnl %x last in seq, ContPlaying <- 0\n"
                              : u"__jmJournalPlay: jnl %x NOT last in seq, ContPlaying == 1\n",
                      j->JournalID.JournalNumber);
                if (last) cont = FALSE;
            } else {
                // Both conditions are needed: without the close more entries may still arrive, and
                // going on to the next journal would play its entries ahead of them.
                const bool whole = at(j->CloseReceived).load() && j->OffsetPlayed >= j->FileSize;
                trace(2, whole ? u"__jmJournalPlay: jnl %x fully played %d,%d,%d, ContPlaying == 1\n"
                               : u"__jmJournalPlay: jnl %x not fully played %d,%d,%d, ContPlaying <- 0\n",
                      j->JournalID.JournalNumber, j->CloseReceived, j->OffsetPlayed, j->FileSize);
                if (!whole) cont = FALSE;
            }
        }
    } CATCH {
        trace(1, u"__jmJournalPlay: caught error %x\n", CATCH_CODE);
        at(j->BeingServiced).store(FALSE);
        j->ErrorWhilePlaying = TRUE;
        THROW_LAST;
    } END
    at(j->BeingServiced).store(FALSE);
    trace(3, u"__jmJournalPlay: task %x, returning %d\n", addr(spec), cont);
    return cont;
}

// FALSE means the play was held by __jmPlayStopCheck. A refused entry still gives TRUE and is told
// through failed, so callers must look at both.
BOOLEAN __jmJournalListPlay(_jmInboundMemory& m, __tmpmPolicySpec spec, BOOLEAN dynamic, BOOLEAN* failed) {
    __gslListHandle list = dynamic ? m.DynamicJournalList : m.SyncJournalList;
    __pismMutex mutex = dynamic ? m.DynamicJournalListMutex : m.SyncJournalListMutex;
    const Mode mode = modeOf(spec);
    const bool ranged = dynamic && mode != Mode::WriteOrder;
    void* element;
    uint32_t offset = 0;
    {
        pismMutexGuard guard(mutex);
        // A range starts at the prescan's PlayFrom, and an empty PlayFrom plays nothing. Otherwise
        // play resumes in the first journal of the list, where it last left off.
        if (ranged) {
            element = m.PlayFrom.Journal ? __jmInboundJournalElementFind(list, m.PlayFrom.Journal) : nullptr;
            offset = m.PlayFrom.Offset;
        } else {
            element = gslListGetAbsolute(list, 0, 0);
            if (element) offset = (*static_cast<_jmInboundJournal*>(element))->OffsetPlayed;
        }
    }
    while (element) {
        _jmInboundJournal j = *static_cast<_jmInboundJournal*>(element);
        __jmInboundJournalOpen(j, &m);
        _jmInboundJournal linked = nullptr;
        uint32_t linkedOffset = 0;
        const BOOLEAN cont = __jmJournalPlay(spec, dynamic, j, offset, &linked, &linkedOffset, failed);
        if (__jmPlayStopCheck(spec, !dynamic)) return FALSE;
        void* next;
        {
            pismMutexGuard guard(mutex);
            // Fetched before the journal can be retired below, since retiring deletes the element
            // this step starts from.
            next = gslListGetRelative(list, element, gslListRecordNext);
        }
        const bool chainedNext = cont && dynamic && mode == Mode::UGFC;
        uint32_t nextOffset = 0;
        // A chain goes where its link points, which need not be the next journal in the list. No
        // linked journal means the chain has ended.
        if (chainedNext) {
            pismMutexGuard guard(mutex);
            next = linked ? __jmInboundJournalElementFind(list, linked) : nullptr;
            nextOffset = linkedOffset;
        } else if (next) {
            nextOffset = (*static_cast<_jmInboundJournal*>(next))->OffsetPlayed;
        }
        bool done = false;
        if (at(j->CloseReceived).load()) {
            if (ranged) {
                trace(2, u"__jmJournalListPlay: jnl closed #played=%x #entries=%x preoff=%x sz=%x\n",
                      j->NumberOfPlayedJournalEntries, j->NumberOfJournalEntries, j->OffsetPreScanned, j->FileSize);
                // Chained play jumps through the file, so a high OffsetPlayed does not show that
                // everything before it was played. The entry count does, provided the prescan has
                // also covered the whole file.
                done = j->NumberOfPlayedJournalEntries >= j->NumberOfJournalEntries && j->OffsetPreScanned >= j->FileSize;
            } else {
                done = j->OffsetPlayed >= j->FileSize;
            }
        }
        if (done) {
            if (j->LastJournal) (dynamic ? m.LastDynamicJournalPlayed : m.LastSyncJournalPlayed) = TRUE;
            TRY {
                pismMutexGuard guard(mutex);
                void* after = gslListGetRelative(list, element, gslListRecordNext);
                if (m.PrescanJournal == element) {
                    trace(1, u"__jmJournalListPlay: Changing prescan jnl from %x to %x (old sz=%x, old prescan offset=%x)\n",
                          addr(element), addr(after), j->FileSize, j->OffsetPreScanned);
                    // The prescan's position may rest on the element about to be deleted, so it
                    // moves to the successor, or to null at the end of the list.
                    m.PrescanJournal = after;
                }
                trace(1, u"__jmJournalListPlay: task %x finished playing journal %x\n", addr(spec), j->JournalID.JournalNumber);
                journalRetire(m, list, element, j);
            } CATCH {
                eat(u"__jmJournalListPlay", CATCH_CODE);
                THROW_LAST;
            } END
        }
        if (!cont) return TRUE;
        if (!next) {
            trace(2, u"__jmJournalListPlay: task %x - no more journals\n", addr(spec));
            return TRUE;
        }
        element = next;
        offset = nextOffset;
    }
    return TRUE;
}

// Nothing is reported while objects are reserved or before the synchronization phase is complete,
// as the target is then between safe points. force repeats the store's report; without it a
// grouped task is reported once.
void __jmTranSafeCheck(__tmpmPolicySpec spec, BOOLEAN force, uint32_t where) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    if (m.ObjectsReserved || !syncPhaseComplete(spec)) return;
    if (groupedOf(spec) && (force || !m.XActionSafeReported)) {
        if (spec->StoreTable && spec->StoreTable->TaskXActionSafe) spec->StoreTable->TaskXActionSafe(spec);
        m.XActionSafeReported = TRUE;
    }
    pismMutexGuard guard(m.SafePauseMutex);
    if (!m.SafePauseCallback) return;
    // The pause is counted before the callback runs, so play is already held when the receiver
    // hears of it. The callback pointer is cleared first and therefore fires once per request,
    // even if it throws.
    at(m.PauseCount).fetch_add(1);
    trace(2, u"__jmTranSafeCheck(%d): calling task %x callback\n", where, addr(spec));
    jmSafePauseCallback callback = m.SafePauseCallback;
    KRtmTaskIDStruct task = m.SafePauseTaskID;
    m.SafePauseCallback = nullptr;
    TRY {
        callback(&task, TRUE);
    } CATCH {
        eat(u"__jmTranSafeCheck", CATCH_CODE);
    } END
}

// Pass holding as TRUE only when InboundPolicyListMutex is held: this function releases it.
// CompleteReported is set before the release and the task's function called after it, so
// completion is reported once and without that lock.
void __jmTaskCompleteCheck(__tmpmPolicySpec spec, _jmInboundMemory& m, uint32_t where, BOOLEAN holding) {
    const bool registry = spec->TaskParams.Parameters.jobtype == KRecjcRegistryReplication;
    // A registry replication task does not wait for a last dynamic journal; other tasks need the
    // last of both sets played.
    const bool complete = (registry || m.LastDynamicJournalPlayed) && m.LastSyncJournalPlayed && !m.CompleteReported;
    if (complete) {
        trace(2, u"__jmTaskCompleteCheck%d: task %x complete\n", where, addr(spec));
        m.CompleteReported = TRUE;
    }
    if (holding) pismMutexSignal(_jmGlobals.InboundPolicyListMutex);
    if (!complete) return;
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    TRY {
        if (spec->TaskCompleteFunc) spec->TaskCompleteFunc(&task);
    } CATCH {
        eat(u"__jmTaskCompleteCheck: caught an error .. calling tmError ...", CATCH_CODE);
        tmError(&task, CATCH_CODE, gseaThreadEASInfoGet());
    } END
}

// One pass: cycles of play until one throws 0x90281D0D (nothing more to
// play now) or, for a write-order task, the dynamic list is played out.
void servicePass(__tmpmPolicySpec spec) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmInboundMemory& m = memoryOf(spec)->In;
    if ((m.LastDynamicJournalPlayed && m.LastSyncJournalPlayed) || m.PlayError || m.CompleteReported) {
        trace(1, u"_jmJournalProcessThread: task %x (%d,%d,%d,%d) already completing - baling\n", addr(spec),
              m.LastDynamicJournalPlayed, m.LastSyncJournalPlayed, m.PlayError, m.CompleteReported);
        THROW(jmErrorNothingToDo);
    }
    if (!m.DeltaKnown) {
        // A task whose halves are both here shares the clock.
        const uint64_t local = clock64Get();
        const uint64_t remote = localHalves(spec) && !remoteQuery ? local : remoteClockGet(spec);
        // Worked out once per task and kept signed: local 5000 and remote 8000 give -3000.
        m.Delta = static_cast<int64_t>(local - remote);
        m.DeltaKnown = TRUE;
        trace(0, u"_jmJnlProcThread: Task=%x Delta=%I64d (loc:%I64d - rem:%I64d)\n", addr(spec), m.Delta, local, remote);
    }
    const Mode mode = modeOf(spec);
    for (uint32_t cycle = 0;; ++cycle) {
        // With objects already reserved the range must be finished, so FALSE lets a ranged task
        // carry on through a pause. With none reserved, this is a point where it can stop.
        if (__jmPlayStopCheck(spec, m.ObjectsReserved ? FALSE : TRUE)) {
            trace(2, u"_jmJournalProcessThread: task %x cancelling/paused - bail out for now\n", addr(spec));
            THROW(jmErrorNothingToDo);
        }
        if (cycle && g.InboundPolicyRetryDelay) pitDelay(g.InboundPolicyRetryDelay);
        BOOLEAN failed = FALSE;
        bool end = false;
        if (mode == Mode::WriteOrder) {
            // Synchronization journals come first in every cycle, so the dynamic changes land on
            // objects already written.
            __jmJournalListPlay(m, spec, FALSE, &failed);
            end = __jmJournalListPlay(m, spec, TRUE, &failed);
            if (failed) {
                __jmJournalListScanAhead(spec);
                THROW(jmErrorNothingToDo);
            }
        } else {
            // ReadyToPlay survives a pass that ended without its reservations, so the same range
            // is tried again without another prescan.
            if (m.ReadyToPlay) {
                trace(2, u"_jmJournalProcessThread: task %x using existing point to play to\n", addr(spec));
            } else if (__jmJournalListAcceleratedPreScan(spec)) {
                trace(2, u"_jmJournalProcessThread: task %x playing accelerated dynamic entries\n", addr(spec));
                m.AcceleratedPlay = TRUE;
                m.SafeFileReleasable = FALSE;
            } else {
                m.AcceleratedPlay = FALSE;
                __jmJournalListPlay(m, spec, FALSE, &failed);
                if (!__jmJournalListRegularPreScan(spec)) {
                    trace(2, u"_jmJournalProcessThread: task %x nothing to play after regular prescan\n", addr(spec));
                    THROW(jmErrorNothingToDo);
                }
                trace(2, u"_jmJournalProcessThread: task %x playing dynamic entries\n", addr(spec));
            }
            if (!m.ObjectsReserved) {
                pismMutexGuard guard(m.SafePauseMutex);
                // Checked again under SafePauseMutex, the lock under which __jmTranSafeCheck
                // raises PauseCount, so its pause cannot slip in between this check and the
                // setting of ObjectsReserved.
                if (__jmPlayStopCheck(spec, TRUE)) {
                    trace(2, u"_jmJournalProcessThread: task %x cancelling/paused(2) - bail out for now\n", addr(spec));
                    THROW(jmErrorNothingToDo);
                }
                m.ObjectsReserved = TRUE;
            }
            trace(2, u"_jmJournalProcessThread: task %x requesting object reservations ...\n", addr(spec));
            if (spec->StoreTable && spec->StoreTable->ObjectsReserve && !spec->StoreTable->ObjectsReserve(spec)) {
                trace(2, u"_jmJournalProcessThread: task %x reservations unavailable, scanning ahead...\n", addr(spec));
                // ObjectsReserved and ReadyToPlay stay set when this throws, so the next pass
                // comes straight back to asking for the reservations.
                __jmJournalListScanAhead(spec);
                THROW(jmErrorNothingToDo);
            }
            __jmJournalListPlay(m, spec, TRUE, &failed);
            trace(2, u"_jmJournalProcessThread: task %x releasing object reservations...\n", addr(spec));
            if (spec->StoreTable && spec->StoreTable->ObjectsRelease) spec->StoreTable->ObjectsRelease(spec);
            // Must be cleared before __jmTranSafeCheck below, which returns without reporting
            // while it is set.
            m.ObjectsReserved = FALSE;
            __jmSummaryListPurge(spec, m);
            m.PlayFrom = m.PlayTo = {};
            m.ReadyToPlay = FALSE;
            m.SafeFileReleasable = TRUE;
        }
        __jmTranSafeCheck(spec, TRUE, 0);
        m.LastPlayTime = pidtTimeGet(nullptr);
        if (end) return;
    }
}

}  // namespace jmi

pidtTime jmEntryTimeToDateTime(uint64_t entryTime, _jmInboundJournalStruct* journal) {
    // Signed: an open-file-table entry is older than its journal's start.
    const int64_t difference = static_cast<int64_t>(entryTime - journal->TimeStamp);
    return static_cast<pidtTime>(journal->DateTime + difference / 1000);
}
