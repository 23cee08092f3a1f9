// Two additions to the prescan. The accelerated prescan prepares a range
// on its own for a file-close task whose objects stay open so long that no
// close brings a safe point: at the quietest point of the unplayed entries
// once the oldest has waited longer than AcceleratedPlayJournalAgeInMs.
// The scan-ahead hands the data entries of journals not yet played to the
// store's scan-ahead hook, so that a Holdfast store can make their objects
// ready in advance. Times are the 64-bit millisecond clock (clock64Get).
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/jm/jm_internal.h"
#include "service/store/sc/scplay.h"

using namespace jmi;

namespace {

// Works on a task's _jmInboundMemory in two separate ways. __jmJournalListAcceleratedPreScan
// checks mode and age, then lets accelGFC or accelUGFC pick the last entry to play; both store the
// oldest entry that will remain in NextOldestEntry before they call __jmPrescanPrepareToPlay2,
// which is handed its address. The scan-ahead keeps its place in ScanAheadJournal and
// ScanAheadOffset from one call to the next, and jmScanAheadReset clears that place while it holds
// the task's BeingServiced flag.
void assertion() { pitBreakpoint(pitBreakpointNoStackTrace); }

// The end of a task: acceleration starts at once.
bool taskEnding(const _jmInboundMemory& m) { return m.LastSyncJournalPlayed && m.LastDynamicEntryPrescanned; }

// With 0 at the end of a task, an oldest entry just 1 ms old already passes the age check.
uint64_t accelerationAge(const _jmInboundMemory& m) {
    return taskEnding(m) ? 0 : _jmGlobals.AcceleratedPlayJournalAgeInMs;
}
// With 0 at the end of a task, the newest entry is never held back for being too recent, since no
// unsigned age is below 0.
uint64_t lastJournalInactivity(const _jmInboundMemory& m) {
    return taskEnding(m) ? 0 : _jmGlobals.MinimumLastJournalInactivityTimeInMs;
}

// The prescanned entry behind `a` (its size rounded up to 8), or the first
// entry of the next journal when `a` is the last one prescanned there.
_jmEntryAddress entryAfter(__tmpmPolicySpec spec, _jmInboundMemory& m, const _jmEntryAddress& a) {
    uint8_t header[20];
    uint64_t ignored;
    __jmJournalEntryAndTimeStampGet(spec, m, a.Journal, a.Offset, header, &ignored);
    // The first four bytes of the header are the entry's size, little-endian. An entry of 61 bytes
    // at offset 256 takes 64, so the next one begins at 320.
    const uint32_t next = a.Offset + jmRound8(kr::le::get32(header));
    if (next < a.Journal->OffsetPreScanned && next < a.Journal->FileSize) return {a.Journal, next};
    // The list lock covers both the search for this journal's element and the step to its
    // neighbour. Without a neighbour the address has a null journal, which callers must test.
    pismMutexGuard guard(m.DynamicJournalListMutex);
    void* element = __jmInboundJournalElementFind(m.DynamicJournalList, a.Journal);
    void* after = gslListGetRelative(m.DynamicJournalList, element, gslListRecordNext);
    return {after ? *static_cast<_jmInboundJournal*>(after) : nullptr, 0};
}

// The time of an entry; 0 is the time of the entry before it.
uint64_t timeOf(__tmpmPolicySpec spec, _jmInboundMemory& m, const _jmEntryAddress& a, uint64_t before) {
    uint64_t t = 0;
    __jmJournalEntryAndTimeStampGet(spec, m, a.Journal, a.Offset, nullptr, &t);
    // Taking over the time before it gives an unstamped entry a gap of 0, so it cannot look like a
    // quiet point.
    return t ? t : before;
}

bool same(const _jmEntryAddress& a, const _jmEntryAddress& b) { return a.Journal == b.Journal && a.Offset == b.Offset; }

// Grouped file-close tasks: the largest gap between two unplayed entries.
BOOLEAN accelGFC(__tmpmPolicySpec spec, _jmInboundMemory& m, uint64_t now) {
    const _jmEntryAddress first = m.OldestUnplayedEntry.Address, last = m.NewestUnplayedEntry.Address;
    _jmEntryAddress best = first, successor{};
    uint64_t bestGap = 0;
    if (same(first, last)) {
        trace(2, u"__jmAccelFCPreScan: only one journal entry %x\n", first.Offset);
        best = last;
        // A lone entry has no follower to measure against, so its own age serves as the gap.
        bestGap = now - m.OldestUnplayedEntry.EntryTime;
    } else {
        uint64_t previousTime = timeOf(spec, m, first, m.OldestUnplayedEntry.EntryTime);
        for (_jmEntryAddress p = first; !same(p, last);) {
            const _jmEntryAddress n = entryAfter(spec, m, p);
            if (!n.Journal) break;
            const uint64_t nextTime = timeOf(spec, m, n, previousTime);
            const uint64_t gap = nextTime - previousTime;
            // The strict comparison keeps the earlier of two equal gaps, which gives the shorter
            // range.
            if (gap > bestGap) {
                best = p;
                successor = n;
                bestGap = gap;
                trace(2, u"__jmAccelFCPreScan: %x best so far qage=%I64d age=%I64d\n", p.Offset, gap, now - nextTime);
            } else {
                trace(3, u"__jmAccelFCPreScan: %x not best so far\n", p.Offset);
            }
            p = n;
            previousTime = nextTime;
        }
        // Nothing follows the last entry yet, so its quiet time runs up to now. It wins only when
        // longer than every inner gap and not below the required inactivity; otherwise the best
        // inner point stands.
        const uint64_t q = now - timeOf(spec, m, last, previousTime);
        if (q > bestGap) {
            if (q < lastJournalInactivity(m)) {
                trace(2, u"__jmAccelFCPreScan: skipping last journal entry (q-age=%I64d < %I64d)\n", q,
                      lastJournalInactivity(m));
            } else {
                best = last;
                successor = {};
                bestGap = q;
                trace(2, u"__jmAccelFCPreScan: last == best=%x, q-age=%I64d\n", last.Offset, q);
            }
        }
    }
    const uint64_t threshold = _jmGlobals.MinimumWriteInactivityTimeInMs;
    // This return comes before any field of m is changed, so a later pass can judge the same
    // entries afresh.
    if (bestGap < threshold) {
        trace(2, u"__jmAccelFCPreScan: task %x best=%x q-age=%I64d < thresh q-age=%I64d, no play\n", addr(spec),
              best.Offset, bestGap, threshold);
        return FALSE;
    }
    // Playing up to the last entry leaves nothing unplayed, so both the newest and the next oldest
    // entry are emptied.
    if (same(best, last)) {
        trace(2, u"__jmAccelGFCPreScanSummaryFixUp: resetting oldest/newest unplayed info\n");
        m.NewestUnplayedEntry = {};
        m.NextOldestEntry = {};
    } else {
        const uint64_t t = timeOf(spec, m, successor, 0);
        m.NextOldestEntry = {successor, t};
        trace(2, u"__jmAccelGFCPreScanSummaryFixUp: oldest unplayed time <- %I64d\n", t);
        // Everything before the successor is about to be played, so no summary may keep an older
        // open time. Only the times move; the open addresses stay as they are.
        for (_jmSummaryEntry* s = summaryNext(m, nullptr); s; s = summaryNext(m, s)) {
            s->OpenEntry.EntryTime = t;
            trace(2, u"__jmAccelGFCPreScanSummaryFixUp: summary %x->OpenTime <- %I64d\n", addr(s), t);
        }
    }
    __jmPrescanPrepareToPlay2(m, first.Journal, first.Offset, best.Journal, best.Offset, TRUE, &m.NextOldestEntry);
    ++m.Statistics[jmStatAcceleratedRanges];
    trace(2, u"__jmAccelFCPreScan: task %x best q-age=%I64d > thresh q-age=%I64d, play %x to %x\n", addr(spec), bestGap,
          threshold, first.Offset, best.Offset);
    return TRUE;
}

// File-close tasks without grouping: the oldest open object's chain, up to
// its quietest point or whole.
BOOLEAN accelUGFC(__tmpmPolicySpec spec, _jmInboundMemory& m, uint64_t now) {
    _jmSummaryEntry *oldest = nullptr, *second = nullptr;
    for (_jmSummaryEntry* s = summaryNext(m, nullptr); s; s = summaryNext(m, s)) {
        // A summary without an open journal has no unplayed chain; a chain played whole is put
        // into this state further down.
        if (!s->OpenEntry.Address.Journal) {
            trace(3, u"__jmAccelUGFCPreScanLimitsGet: Summary %x invalid, skipping...\n", addr(s));
            continue;
        }
        trace(3, u"__jmAccelUGFCPreScanLimitsGet: Summary %x valid, checking...\n", addr(s));
        // One pass finds both places. Open times 50, 30, 40 make 50 the oldest, then 30 pushes it
        // to second, then 40 replaces 50 as second.
        if (!oldest || s->OpenEntry.EntryTime < oldest->OpenEntry.EntryTime) {
            second = oldest;
            oldest = s;
            trace(3, u"__jmAccelUGFCPreScanLimitsGet: OldestSummaryEntry (so far) <- %x\n", addr(s));
        } else if (!second || s->OpenEntry.EntryTime < second->OpenEntry.EntryTime) {
            second = s;
            trace(3, u"__jmAccelUGFCPreScanLimitsGet(2): NextOldestSummaryEntry <- %x\n", addr(s));
        }
    }
    // The caller has already seen an oldest unplayed entry, so finding no open summary means that
    // the two records disagree, and no range can be chosen.
    if (!oldest) {
        assertion();
        THROW(jmErrorNoOpenSummary);
    }
    if (oldest->OpenEntry.EntryTime != m.OldestUnplayedEntry.EntryTime) assertion();
    m.SafeFileSummaryEntry = oldest;
    m.NextOldestSummaryEntry = second;
    _jmSummaryEntry* s = oldest;
    const _jmEntryAddress first = s->OpenEntry.Address;
    trace(3, u"__jmAccelUGFCPreScanLimitsGet: OldestSummaryEntry=%x j=%x o=%x\n", addr(s),
          first.Journal->JournalID.JournalNumber, first.Offset);
    const uint64_t age = accelerationAge(m);
    // The whole chain is the default; the successor stays empty unless the best point is chosen
    // below.
    _jmEntryAddress to = s->LastEntry.Address, successor{};
    if (!s->BestEntry.Address.Journal) {
        trace(2, u"__jmUGFCAccel: task=%x using last=%x (no best)\n", addr(spec), to.Offset);
    } else if (now - s->BestEntry.EntryTime > age) {
        trace(2, u"__jmUGFCAccel: task=%x using last (best=%x too old)\n", addr(spec), s->BestEntry.Address.Offset);
    } else {
        const uint64_t q = now - s->LastEntry.EntryTime;
        // The best point wins when its gap is at least as long as the last entry's quiet time, or
        // when the last entry is too recent. With a best gap of 3000 and a last entry 1000 old,
        // play stops at the best point.
        if (q <= s->BestEntryQTime || q < lastJournalInactivity(m)) {
            to = s->BestEntry.Address;
            uint32_t index = 0, offset = 0;
            // The link kept at the best entry leads to the next entry of the same chain, as a
            // journal index and an offset; index 0 means there is none.
            linkSplit(linkGet(to.Journal, to.Offset), &index, &offset);
            successor = {index ? journalOfIndex(m, index) : nullptr, offset};
            trace(2, u"__jmUGFCAccel: task=%x using best=%x\n", addr(spec), to.Offset);
        } else {
            trace(2, u"__jmUGFCAccel: task=%x using last (most quiescent)\n", addr(spec));
        }
    }
    // A best point without a reachable successor is treated as the whole chain too, because the
    // summary could not be reopened behind it.
    const bool whole = same(to, s->LastEntry.Address) || !successor.Journal;
    if (whole) {
        to = s->LastEntry.Address;
        if (second) {
            m.NextOldestEntry = second->OpenEntry;
            trace(2, u"__jmUGFCSumryFix: no nxt for file, OldestUnplayedEntry <- next oldest summary (j=%x,o=%x)\n",
                  second->OpenEntry.Address.Journal->JournalID.JournalNumber, second->OpenEntry.Address.Offset);
        } else {
            m.NextOldestEntry = {};
            trace(2, u"__jmUGFCSumryFix: No more jnl entries, OldestUnplayedEntry <- NULL\n");
        }
        // Emptying both ends makes later searches skip this summary while it has no open entry.
        s->OpenEntry = s->LastEntry = {};
    } else {
        const uint64_t t = timeOf(spec, m, successor, 0);
        // The rest of this chain competes with the second summary for the oldest place. If the
        // second opened at 700 and the successor has 900, the second is next; had it opened at
        // 1000, the successor would be. A tie goes to the second.
        if (second && second->OpenEntry.EntryTime <= t) {
            m.NextOldestEntry = second->OpenEntry;
            trace(2, u"__jmUGFCSumryFix: oldest summary older than nxt file entry, OldestUnplayedEntry <- oldest summary (j=%x,o=%x)\n",
                  second->OpenEntry.Address.Journal->JournalID.JournalNumber, second->OpenEntry.Address.Offset);
        } else {
            m.NextOldestEntry = {successor, t};
            trace(2, second ? u"__jmUGFCSumryFix: nxt older than oldest summary, OldestUnplayedEntry <- next entry for file (j=%x,o=%x)\n"
                            : u"__jmUGFCSumryFix1: oldest summary NULL, OldestUnplayedEntry <- next entry for file (j=%x,o=%x)\n",
                  successor.Journal->JournalID.JournalNumber, successor.Offset);
        }
        // Whichever entry is the oldest overall, this chain now begins at its own successor.
        s->OpenEntry = {successor, t};
        trace(2, u"__jmUGFCSumryFix1: SafeFileSummaryEntry(%x) open <- (j=%x,o=%x)\n", addr(s),
              successor.Journal->JournalID.JournalNumber, successor.Offset);
    }
    // The best point was measured within the range now being played, so it must not influence the
    // next choice.
    s->BestEntry = {};
    s->BestEntryQTime = 0;
    __jmPrescanPrepareToPlay2(m, first.Journal, first.Offset, to.Journal, to.Offset, TRUE, &m.NextOldestEntry);
    ++m.Statistics[whole ? jmStatAcceleratedChains : jmStatAcceleratedRanges];
    trace(2, u"__jmUGFCAccel: task %x play %x to %x\n", addr(spec), first.Offset, to.Offset);
    return TRUE;
}

}  // namespace

namespace jmi {

// TRUE means that a range is ready to play, whether found ready or prepared now. FALSE leaves the
// task to the ordinary prescan.
BOOLEAN __jmJournalListAcceleratedPreScan(__tmpmPolicySpec spec) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    trace(3, u"__jmJournalListAcceleratedPreScan: Entered...\n");
    const Mode mode = modeOf(spec);
    if (mode != Mode::UGFC && mode != Mode::GFC) {
        trace(2, u"__jmJournalListAcceleratedPreScan: task %x, not on-close task type; skip accelerated play...\n", addr(spec));
        return FALSE;
    }
    // A range already prepared must be played first; choosing another would overwrite its
    // NextOldestEntry.
    if (m.ReadyToPlay) {
        trace(2, u"__jmJournalListAcceleratedPreScan: task %x: already safe\n", addr(spec));
        return TRUE;
    }
    if (!m.OldestUnplayedEntry.Address.Journal) {
        trace(2, u"__jmJournalListAcceleratedPreScan: task %x, no entries; skip accel play...\n", addr(spec));
        return FALSE;
    }
    const uint64_t now = clock64Get();
    const uint64_t age = now - m.OldestUnplayedEntry.EntryTime;
    // The signed comparison handles entries stamped ahead of the clock. With now at 1000 and an
    // entry at 1005 the age is -5 and is skipped, whereas unsigned it would be enormous and start
    // acceleration.
    if (static_cast<int64_t>(age) <= static_cast<int64_t>(accelerationAge(m))) {
        trace(2, u"__jmJournalListAcceleratedPreScan: task %x: Jnl age=%I64dms skip accel play\n", addr(spec), age);
        return FALSE;
    }
    trace(3, u"__jmJournalListAcceleratedPreScan: task %x: jnl age = curtime:%I64d - oldesttime:%I64d\n", addr(spec), now,
          m.OldestUnplayedEntry.EntryTime);
    trace(2, u"__jmJournalListAcceleratedPreScan: task %x: jnl age = %I64d ms; accelerating play...\n", addr(spec), age);
    return mode == Mode::GFC ? accelGFC(spec, m, now) : accelUGFC(spec, m, now);
}

// Returns TRUE only when the journal is closed and scanned to its end, which lets the caller move
// on. An open journal gives FALSE even at its end, since more entries may arrive.
BOOLEAN __jmJournalScanAhead(__tmpmPolicySpec spec, _jmInboundJournal j) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    trace(2, u"__jmJournalScanAhead: task %x: scanning ahead journal %x\n", addr(spec), j->JournalID.JournalNumber);
    at(j->BeingServiced).store(TRUE);
    BOOLEAN more = FALSE;
    TRY {
        for (;;) {
            // The guard lives for one round, so the view stays locked while the store's hook reads
            // the entry, yet others can take the mutex between entries.
            pismMutexGuard guard(j->FileViewMutex);
            if (m.ScanAheadOffset >= j->FileSize) break;
            jmEntryView e{};
            // An entry that cannot be read yet leaves the offset where it is, and the next scan
            // tries it again.
            if (!entryAt(m, j, m.ScanAheadOffset, j->FileSize, 20, &e, [](uint32_t, const uint8_t*) {})) break;
            if (e.Type == jmEntryTypeNTDynamic) {
                trace(2, u"__jmJournalScanAhead: task %x jnl %x entry %x\n", addr(spec), j->JournalID.JournalNumber,
                      m.ScanAheadOffset);
                scdmScanAheadEntryProcess(spec, &e);
            } else {
                trace(2, u"__jmJournalScanAhead: task %x skipping jnl %x entry %x type %d\n", addr(spec),
                      j->JournalID.JournalNumber, m.ScanAheadOffset, e.Type);
            }
            ++m.Statistics[jmStatScanAheadEntries];
            count(_jmGlobals.pPrfJnlScanAhead, 1);
            // The offset moves only after the hook has returned, so an entry whose hook throws is
            // offered again.
            m.ScanAheadOffset += jmRound8(e.Size);
        }
        more = at(j->CloseReceived).load() && m.ScanAheadOffset >= j->FileSize ? TRUE : FALSE;
        trace(2, u"__jmJournalScanAhead - done: tsk %x jnl %x off %x sz %x %s continue %d\n", addr(spec),
              j->JournalID.JournalNumber, m.ScanAheadOffset, j->FileSize, at(j->CloseReceived).load() ? u"closed" : u"open",
              more);
    } CATCH {
        eat(u"__jmJournalScanAhead", CATCH_CODE);
        at(j->BeingServiced).store(FALSE);
        THROW_LAST;
    } END
    at(j->BeingServiced).store(FALSE);
    return more;
}

void __jmJournalListScanAhead(__tmpmPolicySpec spec) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmInboundMemory& m = memoryOf(spec)->In;
    if (spec->StoreTag == 1 || !g.ScanAheadEnabled) {
        trace(2, u"__jmJournalListScanAhead: no work (NT store or disabled)\n");
        return;
    }
    uint32_t journals = 0;
    {
        pismMutexGuard guard(m.DynamicJournalListMutex);
        // A null journal means there is no place to resume from. Write-order tasks then start at
        // the first journal's played offset, the other modes where the prescan stands.
        if (!m.ScanAheadJournal) {
            if (modeOf(spec) == Mode::WriteOrder) {
                m.ScanAheadJournal = gslListGetAbsolute(m.DynamicJournalList, 0, 0);
                if (m.ScanAheadJournal) m.ScanAheadOffset = (*static_cast<_jmInboundJournal*>(m.ScanAheadJournal))->OffsetPlayed;
            } else {
                m.ScanAheadJournal = m.PrescanJournal;
                if (m.ScanAheadJournal)
                    m.ScanAheadOffset = (*static_cast<_jmInboundJournal*>(m.ScanAheadJournal))->OffsetPreScanned;
            }
            if (m.ScanAheadJournal)
                trace(2, u"__jmJournalListScanAhead: task %x, starting at jnl %x entry %x\n", addr(spec),
                      (*static_cast<_jmInboundJournal*>(m.ScanAheadJournal))->JournalID.JournalNumber, m.ScanAheadOffset);
        }
        for (void* r = m.ScanAheadJournal; r; r = gslListGetRelative(m.DynamicJournalList, r, gslListRecordNext)) ++journals;
    }
    // The limit depends on the backlog, counted from the current journal. With a one-shot maximum
    // of 10 and a multiple maximum of 4, 12 journals are scanned 4 at a time, while 8 fit into a
    // single pass.
    const uint32_t limit =
        journals > g.ScanAheadOneShotMaxJournals ? g.ScanAheadMultipleMaxJournals : g.ScanAheadOneShotMaxJournals;
    uint32_t passed = 0;
    BOOLEAN more = TRUE;
    while (m.ScanAheadJournal && more) {
        if (__jmPlayStopCheck(spec, TRUE)) {
            trace(2, u"__jmJournalListScanAhead: task %x canceling\n", addr(spec));
            return;
        }
        _jmInboundJournal j = *static_cast<_jmInboundJournal*>(m.ScanAheadJournal);
        __jmInboundJournalOpen(j, &m);
        more = __jmJournalScanAhead(spec, j);
        if (!more) break;
        void* next;
        {
            pismMutexGuard guard(m.DynamicJournalListMutex);
            next = m.ScanAheadJournal ? gslListGetRelative(m.DynamicJournalList, m.ScanAheadJournal, gslListRecordNext) : nullptr;
        }
        // The place stays on the finished last journal, so that a journal added later is found as
        // its neighbour.
        if (!next) break;
        m.ScanAheadJournal = next;
        m.ScanAheadOffset = 0;
        ++m.Statistics[jmStatScanAheadJournals];
        if (++passed >= limit) {
            trace(1, u"__jmJournalListScanAhead: task %x max jnls scanned ahead (%d)\n", addr(spec), limit);
            {
                pismMutexGuard guard(g.InboundPolicyListMutex);
                // The place already points at the next journal, so the repeated service that this
                // flag asks for goes on from there. It is set before the throw, which ends this
                // pass.
                m.ServiceAgain = TRUE;
            }
            THROW(jmErrorNothingToDo);
        }
    }
}

}  // namespace jmi

// An error ends the walk, so destinations not yet reached keep their scan-ahead place.
void jmScanAheadReset() {
    _jmGlobalsStruct& g = _jmGlobals;
    TRY {
        destinationsWalk([&](__tmpmPolicySpec spec) {
            if (spec->StoreTag != 2 || !psRepCommonParamsGet(&spec->TaskParams.Parameters)) return;
            _jmInboundMemory& m = memoryOf(spec)->In;
            {
                pismMutexGuard guard(g.InboundPolicyListMutex);
                if (m.BeingServiced) trace(2, u"jmScanAheadReset: task %x currently being serviced, waiting ...\n", addr(spec));
                while (m.BeingServiced) {
                    // The lock is released during the delay so that the servicing thread can clear
                    // the flag. It is held again at each test, which makes the last test and the
                    // claim below one step.
                    pismMutexSignal(g.InboundPolicyListMutex);
                    pitDelay(g.JournalTestThreadDelay);
                    pismMutexWait(g.InboundPolicyListMutex);
                }
                trace(2, u"jmScanAheadReset: task %x free\n", addr(spec));
                trace(1, u"jmScanAheadReset: task %x reset\n", addr(spec));
                m.BeingServiced = TRUE;
            }
            ++m.Statistics[jmStatScanAheadResets];
            // A null journal makes the next __jmJournalListScanAhead choose its starting point
            // anew.
            m.ScanAheadJournal = nullptr;
            m.ScanAheadOffset = 0;
            {
                pismMutexGuard guard(g.InboundPolicyListMutex);
                m.BeingServiced = FALSE;
            }
            // Called once BeingServiced is cleared and the lock released, so the task is free to
            // be serviced again.
            jmInboundPlayMe(spec);
        });
    } CATCH {
        eat(u"jmScanAheadReset", CATCH_CODE);
    } END
}
