// The prescan of a transaction-safe task's dynamic journals: the store
// classifies each data entry, the prescan keeps one summary per object
// touched, links the entries of one object into a chain (file-close mode
// without grouping) and prepares the play range that ends at the next safe
// point. Only the process thread that services the task runs it, so the
// summaries and the links need no lock of their own; entries are read one
// at a time under their journal's FileViewMutex.
//
// A chain link names the object's next entry: the low 32 bits hold the
// per-task index of its journal, the high 32 bits its offset, 0 ends the
// chain. The links live in the journal's record, one per entry the prescan
// met, in offset order; the journal file stays as its sender wrote it.
#include <algorithm>
#include <cstring>

#include "base/pi/pie.h"
#include "service/jm/jm_internal.h"
#include "service/store/sc/sssc.h"

using namespace jmi;

namespace {

// The kind itself is the index into the names, so their order must follow the values of the
// jmPrescan kinds. With nine names, kinds 0 to 8 give a name and 9 or above gives "?".
const char16_t* kindName(uint32_t kind) {
    static const char16_t* names[] = {u"Other",     u"Open",   u"Close",      u"SoftClose", u"FileOp",
                                      u"Closing target of rename", u"OpenAndClose", u"TranMarker", u"SyncDone"};
    return kind < std::size(names) ? names[kind] : u"?";
}

// Callers do not rely on this to end their work. After a zero stamp, for example, entryTimeGet
// still goes on and yields the time 0.
void assertion() { pitBreakpoint(pitBreakpointNoStackTrace); }

bool hasAddress(const _jmEntryAddressAndTime& a) { return a.Address.Journal != nullptr; }

// The link of a prescanned entry, made (0) when the prescan meets it.
uint64_t* linkSlot(_jmInboundJournal j, uint32_t offset) {
    // The table is made on the first entry, so a journal without prescanned entries has none and
    // linkGet must allow for that.
    if (!j->Links) j->Links = new jmChainLinks;
    std::vector<std::pair<uint32_t, uint64_t>>& links = j->Links->Entries;
    // Pairs compare by offset and then by link. Searching with link 0 therefore lands on the entry
    // of this offset whatever link it holds, or on the place where the offset belongs.
    auto it = std::lower_bound(links.begin(), links.end(), std::pair<uint32_t, uint64_t>{offset, 0});
    if (it == links.end() || it->first != offset) it = links.insert(it, {offset, 0});
    // The pointer goes into the vector, so a later insert for the same journal may make it dangle.
    // Callers write through it at once and do not keep it.
    return &it->second;
}
void linkClear(_jmInboundJournal j, uint32_t offset) { *linkSlot(j, offset) = 0; }

// Makes an open summary whose oldest and last entry are both the one at hand. The index holds a
// pointer to the pool record, not the record itself, so both must be kept in step: summaryFind
// goes through the index, summaryNext through the pool.
_jmSummaryEntry* summaryAdd(_jmInboundMemory& m, uint32_t fileID, _jmInboundJournal j, uint32_t off, uint64_t t) {
    auto* s = static_cast<_jmSummaryEntry*>(gsfrNewRecordGet(m.SummaryPool));
    s->FileID = fileID;
    s->OpenEntry = s->LastEntry = {{j, off}, t};
    s->IsOpen = TRUE;
    trace(3, u"__jmSummaryEntryAdd: Adding EntryID=%x\n", fileID);
    TRY {
        gshKeyAdd(m.SummaryIndex, &fileID, &s);
    } CATCH {
        gsfrRecordFree(m.SummaryPool, s);
        THROW_LAST;
    } END
    return s;
}

// The key goes before the record, so that summaryFind cannot return a freed record. The two
// pointers in m that may name the summary are cleared as well. ObjectCursor is not, so a caller
// that walks with it must move it on first.
void summaryFree(_jmInboundMemory& m, _jmSummaryEntry* s) {
    const uint32_t id = s->FileID;
    if (gshKeyExists(m.SummaryIndex, &id)) gshKeyDelete(m.SummaryIndex, &id);
    if (m.SafeFileSummaryEntry == s) m.SafeFileSummaryEntry = nullptr;
    if (m.NextOldestSummaryEntry == s) m.NextOldestSummaryEntry = nullptr;
    gsfrRecordFree(m.SummaryPool, s);
}

_jmSummaryEntry* summaryNew(__tmpmPolicySpec spec, _jmInboundMemory& m, uint32_t fileID, _jmInboundJournal j,
                            uint32_t off, uint64_t t) {
    const Mode mode = modeOf(spec);
    if (mode == Mode::WriteOrder) assertion();
    _jmSummaryEntry* s = summaryAdd(m, fileID, j, off, t);
    // OpenCount is the number of objects GFC still waits for; closeProcess prepares a range when
    // it falls to zero.
    if (mode == Mode::GFC) ++m.OpenCount;
    // A new object's first entry is also the end of its chain until a later entry is linked to it.
    if (mode == Mode::UGFC) linkClear(j, off);
    return s;
}

void summaryReopen(__tmpmPolicySpec spec, _jmInboundMemory& m, _jmSummaryEntry* s) {
    if (s->IsOpen) assertion();
    s->IsOpen = TRUE;
    if (groupedOf(spec)) ++m.OpenCount;
}

// The bookkeeping of a summary's next entry at time t (the best point of
// UGFC acceleration).
void summaryTouch(__tmpmPolicySpec spec, _jmSummaryEntry* s, uint64_t t) {
    // Must run before __jmJournalEntryLink. It reads the previous entry's time and then replaces
    // the time alone, while LastEntry.Address goes on naming the previous entry, which the link
    // step needs. The callers set the address afterwards.
    trace(3, u"__jmSummaryEntryFind: Locating EntryID=%x\n", s->FileID);
    if (modeOf(spec) == Mode::UGFC) {
        if (hasAddress(s->LastEntry)) {
            // q is the gap between the object's previous entry and this one, and the best point is
            // the entry before the longest gap. With a best gap of 300, a previous entry at 1000
            // and this one at 1400, q is 400 and the entry at 1000 becomes the best. At 1200 q is
            // 200 and the old best stays, unless it has become older than the age limit.
            const uint64_t q = t - s->LastEntry.EntryTime;
            const bool longest = q >= s->BestEntryQTime;
            const bool tooOld = t - s->BestEntry.EntryTime > _jmGlobals.AcceleratedPlayJournalAgeInMs;
            if (longest || tooOld) {
                s->BestEntryQTime = q;
                s->BestEntry = s->LastEntry;
                trace(2, u"__jmSummaryEntryFind: Summary=%x new best %x:%x q=%I64d lmq=%d bto=%d\n", addr(s),
                      s->BestEntry.Address.Journal->JournalID.JournalNumber, s->BestEntry.Address.Offset, q,
                      longest ? 1 : 0, tooOld ? 1 : 0);
            }
        } else {
            trace(2, u"__jmSummaryEntryFind: Summary=%x only 1 outstanding entry\n", addr(s));
        }
    }
    s->LastEntry.EntryTime = t;
}

// Links the object's previous entry to this one, or makes this one its
// oldest unplayed entry when it has none.
void __jmJournalEntryLink(_jmInboundJournal j, uint32_t off, _jmSummaryEntry* s) {
    // A null journal here means that a soft close has emptied the summary. The object is still
    // known, but its earlier entries already belong to a prepared range, so a new chain starts at
    // this entry.
    _jmInboundJournal previous = s->LastEntry.Address.Journal;
    if (!previous) {
        trace(2, u"__jmJournalEntryLink: Summary=%x not current, re-writing open entry to %x:%x %I64d\n", addr(s),
              j->JournalID.JournalNumber, off, s->LastEntry.EntryTime);
        // The time was already set to this entry's by summaryTouch, so address and time belong
        // together.
        s->OpenEntry = {{j, off}, s->LastEntry.EntryTime};
        return;
    }
    const uint32_t at = s->LastEntry.Address.Offset;
    trace(3, u"__jmJournalEntryLink: Summary=%x link prev %x:%x to nx %x:%x\n", addr(s),
          previous->JournalID.JournalNumber, at, j->JournalID.JournalNumber, off);
    *linkSlot(previous, at) = linkMake(j, off);
}

// The close of an object: in GFC the last close prepares a range, in UGFC
// the object's chain up to this close is the range.
void closeProcess(__tmpmPolicySpec spec, _jmInboundMemory& m, _jmInboundJournal j, uint32_t off, _jmSummaryEntry* s) {
    trace(2, u"__jmPreScanCloseEntryProcess: jnl=%x off=%x ...\n", j->JournalID.JournalNumber, off);
    const Mode mode = modeOf(spec);
    if (mode == Mode::GFC) {
        // The test keeps the unsigned count from wrapping below zero when a close comes without a
        // counted open.
        if (m.OpenCount) --m.OpenCount;
        if (!m.OpenCount)
            __jmPrescanPrepareToPlay2(m, m.OldestUnplayedEntry.Address.Journal, m.OldestUnplayedEntry.Address.Offset, j,
                                      off, TRUE, nullptr);
    } else if (mode == Mode::UGFC) {
        // Finds the object, other than the one closing, with the oldest unplayed entry; its open
        // entry becomes OldestUnplayedEntry once this range is prepared. Summaries without an
        // address have nothing outstanding and are passed over. With open times of 500, 300 and
        // 900 the one at 300 is taken.
        _jmSummaryEntry* next = nullptr;
        for (_jmSummaryEntry* o = summaryNext(m, nullptr); o; o = summaryNext(m, o))
            if (o != s && hasAddress(o->OpenEntry) && (!next || o->OpenEntry.EntryTime < next->OpenEntry.EntryTime))
                next = o;
        if (next)
            trace(3, u"__jmPreScanCloseEntryProcess2: next oldest summary <- %x (open time %I64d)\n", addr(next),
                  next->OpenEntry.EntryTime);
        // Comes before the range is prepared because it may set OpenEntry, the start of that
        // range: when the object has no previous entry, the close itself becomes both start and
        // end.
        __jmJournalEntryLink(j, off, s);
        // Has to follow the link step. For an entry that both opens and closes, LastEntry already
        // names this same entry, so the link step makes it point to itself; clearing it turns that
        // loop back into the end of the chain.
        linkClear(j, off);
        __jmPrescanPrepareToPlay2(m, s->OpenEntry.Address.Journal, s->OpenEntry.Address.Offset, j, off, TRUE,
                                  next ? &next->OpenEntry : nullptr);
        // Names the object the prepared range belongs to, which jmJournalObjectFindFirst and
        // __jmSummaryListPurge take from here.
        m.SafeFileSummaryEntry = s;
        if (next)
            trace(2, u"__jmPreScanCloseEntryProcess2: next oldest summary = %x (jnl=%x off=%x open time %I64d)\n",
                  addr(next), next->OpenEntry.Address.Journal->JournalID.JournalNumber, next->OpenEntry.Address.Offset,
                  next->OpenEntry.EntryTime);
        else
            trace(2, u"__jmPreScanCloseEntryProcess2: next oldest summary = NULL\n");
    }
    s->LastEntry.Address = {j, off};
}

void fileOpProcess(__tmpmPolicySpec spec, _jmInboundJournal j, uint32_t off, _jmSummaryEntry* s) {
    // Chains exist in UGFC alone; in the other modes a file operation leaves the address of the
    // last entry as it was.
    if (modeOf(spec) != Mode::UGFC) return;
    __jmJournalEntryLink(j, off, s);
    linkClear(j, off);
    s->LastEntry.Address = {j, off};
}

// Whether the prescan may go on with the journal's next entry: a header of
// another version or a type the prescan does not know stops the task.
void prescanTypeCheck(_jmInboundJournal j, uint32_t type, const uint8_t* p) {
    // A header is judged by its version alone. The other known types are taken as one range of
    // values with jmEntryTypeNTSync left out, so a type added inside that range is accepted
    // without a change here.
    if (type == jmEntryTypeHeader) return journalVersionCheck(j, p, u"__jmInboundDynamicJournalPrescan");
    if (type >= jmEntryTypeSkip && type <= jmEntryTypeDeleteRequest && type != jmEntryTypeNTSync) return;
    trace(0, u"__jmInboundDynamicJournalPrescan: default (bad %d) (%x)\n", type, j->OffsetPreScanned);
    assertion();
    jmEntryRefuse(jmEntryView{j->OffsetPreScanned, type, 0, p}, j->FileName);
}

}  // namespace

namespace jmi {

void summaryMemoryCreate(_jmInboundMemory& m) {
    _jmGlobalsStruct& g = _jmGlobals;
    m.SummaryPool = gsfrCreate(sizeof(_jmSummaryEntry), g.SummaryListInitRecordCount, g.SummaryListIncrementRecordCount,
                               gsfrNoMaximum);
    // Each key is a 4 byte file ID and its data is a pointer to the pool record. A bucket size
    // configured as 0 is replaced by 8.
    m.SummaryIndex = gshNew(TypeUINT32, 4, sizeof(_jmSummaryEntry*), g.SummaryListKeysPerBucket ? g.SummaryListKeysPerBucket : 8,
                            StoreTypeRAM, nullptr);
}

// The null tests and the resets allow a second call, and also a call after a create that got no
// further than the pool, provided the fields started as null.
void summaryMemoryDestroy(_jmInboundMemory& m) {
    if (m.SummaryIndex) gshFree(m.SummaryIndex);
    if (m.SummaryPool) gsfrDestroy(m.SummaryPool, nullptr);
    m.SummaryIndex = nullptr;
    m.SummaryPool = nullptr;
}

// The index gives the address of its stored data, which is itself a pointer, so one more copy is
// needed to reach the summary. An unknown ID gives null.
_jmSummaryEntry* summaryFind(_jmInboundMemory& m, uint32_t fileID) {
    void* data = gshKeyFind(m.SummaryIndex, &fileID);
    _jmSummaryEntry* s = nullptr;
    if (data) std::memcpy(&s, data, sizeof s);
    return s;
}

// A null previous starts the scan and a null result ends it. The scan goes on from the previous
// record, so the next one must be fetched before that record is freed.
_jmSummaryEntry* summaryNext(_jmInboundMemory& m, _jmSummaryEntry* previous) {
    return static_cast<_jmSummaryEntry*>(gsfrRecordScan(m.SummaryPool, previous));
}

// The offset is widened before the shift, or its bits would be lost. Offset 0x100 in the journal
// with index 2 gives 0x0000010000000002. The index is not the JournalNumber shown in traces.
uint64_t linkMake(_jmInboundJournal journal, uint32_t offset) { return uint64_t{offset} << 32 | journal->Index; }

// Unlike linkSlot this adds nothing for an unknown offset. The result 0 stands both for the end of
// a chain and for an entry the prescan has not met, and the caller cannot tell them apart.
uint64_t linkGet(_jmInboundJournal journal, uint32_t offset) {
    if (!journal->Links) return 0;
    const std::vector<std::pair<uint32_t, uint64_t>>& links = journal->Links->Entries;
    auto it = std::lower_bound(links.begin(), links.end(), std::pair<uint32_t, uint64_t>{offset, 0});
    return it != links.end() && it->first == offset ? it->second : 0;
}

void linkSplit(uint64_t link, uint32_t* index, uint32_t* offset) {
    *index = static_cast<uint32_t>(link);
    *offset = static_cast<uint32_t>(link >> 32);
}

// Shifts the entry's stamp by the task's Delta. The sum is unsigned and wraps, so a negative Delta
// still works: stamp 1000 with Delta -200 gives 800. A stamp of 0 stays 0 instead of turning into
// the bare Delta.
uint64_t entryTimeGet(__tmpmPolicySpec spec, _jmInboundMemory& m, const jmEntryView& entry) {
    uint64_t stamp = 0;
    if (!sfEntryTimeStampGet(&entry, &stamp)) {
        trace(1, u"__jmPreScanEntryProcess: task %x bad journal entry\n", addr(spec));
        THROW(jmErrorNoTimeStamp);
    }
    if (!stamp) assertion();
    const uint64_t t = stamp ? stamp + static_cast<uint64_t>(m.Delta) : 0;
    trace(3, u"__jmPreScanEntryProcess: JnlEntryTime(%I64d) = EntryTime(%I64d) + Delta(%I64d)\n", t, stamp, m.Delta);
    return t;
}

void __jmJournalEntryAndTimeStampGet(__tmpmPolicySpec spec, _jmInboundMemory& m, _jmInboundJournal j, uint32_t offset,
                                     uint8_t* header, uint64_t* time) {
    // The time is computed with Delta, so it must be known before this is called.
    if (!m.DeltaKnown) assertion();
    __jmInboundJournalOpen(j, &m);
    // Held to the end of the method, since the stamp and the header bytes are read from the
    // entry's view after entryAt returns.
    pismMutexGuard guard(j->FileViewMutex);
    jmEntryView e{};
    if (!entryAt(m, j, offset, j->FileSize, jmEntryHeaderSize, &e, [](uint32_t, const uint8_t*) {})) {
        trace(1, u"__jmJournalEntryAndTimeStampGet: task %x bad journal entry\n", addr(spec));
        THROW(jmErrorNoTimeStamp);
    }
    uint64_t stamp = 0;
    if (!sfEntryTimeStampGet(&e, &stamp)) {
        trace(1, u"__jmJournalEntryAndTimeStampGet: task %x bad journal entry\n", addr(spec));
        THROW(jmErrorNoTimeStamp);
    }
    // The caller's buffer must take 20 bytes; null means that just the time is wanted.
    if (header) std::memcpy(header, e.Bytes, 20);
    *time = stamp ? stamp + static_cast<uint64_t>(m.Delta) : 0;
}

// Both ends belong to the range, as SyncDone passes one entry for both. Setting ReadyToPlay also
// ends the prescan loop, so a prepared range is not overwritten by a later entry in the same pass.
void __jmPrescanPrepareToPlay2(_jmInboundMemory& m, _jmInboundJournal fromJ, uint32_t fromO, _jmInboundJournal toJ,
                               uint32_t toO, BOOLEAN update, const _jmEntryAddressAndTime* nextOldest) {
    m.PlayFrom = {fromJ, fromO};
    m.PlayTo = {toJ, toO};
    m.ReadyToPlay = TRUE;
    // Without update the oldest unplayed entry stays, for a range that leaves older entries of
    // other objects waiting.
    if (!update) return;
    if (nextOldest && nextOldest->Address.Journal) {
        m.OldestUnplayedEntry = *nextOldest;
        trace(2, u"__jmPrescanPrepareToPlay2: OldestUnplayedEntry <- jnl=%x off=%x time=%I64d\n",
              nextOldest->Address.Journal->JournalID.JournalNumber, nextOldest->Address.Offset, nextOldest->EntryTime);
    } else {
        // Once emptied, the next entry that __jmPreScanEntryProcess counts becomes the oldest.
        m.OldestUnplayedEntry = {};
        trace(2, u"__jmPrescanPrepareToPlay1: OldestUnplayedEntry <- jnl=0 off=0 time=0\n");
    }
}

void __jmPreScanEntryProcess(__tmpmPolicySpec spec, _jmInboundMemory& m, uint32_t kind, uint32_t fileID,
                             _jmInboundJournal j, const jmEntryView& view) {
    // The entry's place is taken from the journal and not from the view, so the prescan may
    // advance OffsetPreScanned only after this call.
    const uint32_t off = j->OffsetPreScanned;
    const uint64_t t = entryTimeGet(spec, m, view);
    if (kind > jmPrescanSyncDone) {
        assertion();
        gseaAttachNumber(KRgseaUINT32, kind);
        THROW(jmErrorPrescanKind);
    }
    const Mode mode = modeOf(spec);
    const uint32_t number = j->JournalID.JournalNumber;
    // Summaries the store's answer does not match: asserted, and the entry
    // is taken as one with nothing to track.
    _jmSummaryEntry* s = fileID ? summaryFind(m, fileID) : nullptr;
    const bool closing = kind == jmPrescanClose || kind == jmPrescanRenameClose || kind == jmPrescanSoftClose;
    // Turning the kind into Other here, before the counting below, also keeps such an entry out of
    // the UGFC counts. Past this point the close and file operation cases can use s without a null
    // test.
    if ((closing || kind == jmPrescanFileOp) && !s) {
        trace(1, u"__jmPreScanEntryProcess: no summary for %s, ID=%x\n", kindName(kind), fileID);
        assertion();
        kind = jmPrescanOther;
    } else if ((closing || (kind == jmPrescanFileOp && mode == Mode::UGFC)) && !s->IsOpen) {
        trace(1, u"__jmPreScanEntryProcess: %s of a closed object, ID=%x\n", kindName(kind), fileID);
        assertion();
        kind = jmPrescanOther;
    }
    // In UGFC these two kinds join no object's chain and so are not played. Counting them would
    // keep NumberOfPlayedJournalEntries below NumberOfJournalEntries, and the finished journal
    // would not be retired.
    if (mode == Mode::UGFC && (kind == jmPrescanOther || kind == jmPrescanTranMarker)) {
        trace(2, u"__jmPreScanEntryProcess: Not counting entry=%x (won't be played)\n", off);
    } else {
        // Done before the switch because the GFC and TM ranges start at this entry. A marker that
        // is the first counted entry since the last range thus gives a range from itself to
        // itself.
        if (!hasAddress(m.OldestUnplayedEntry)) {
            m.OldestUnplayedEntry = {{j, off}, t};
            trace(2, u"__jmPreScanEntryProcess: OldestUnplayedEntry <- jnl=%x off=%x tme=%I64d\n", number, off, t);
        }
        m.NewestUnplayedEntry = {{j, off}, t};
        ++j->NumberOfJournalEntries;
    }
    switch (kind) {
    case jmPrescanOther: trace(2, u"__jmPreScanEntryProcess: Other Journal=%x, Entry=%x\n", number, off); break;
    case jmPrescanOpen:
    case jmPrescanOpenAndClose:
        if (s) {
            // The order matters: the touch needs the previous time, the link needs the previous
            // address, and only then may LastEntry.Address move to this entry.
            summaryTouch(spec, s, t);
            trace(2, u"__jmPreScanEntryProcess: %s(old), ID=%x, Jnl=%x, Ent=%x, Sum=%x\n", kindName(kind), fileID, number,
                  off, addr(s));
            summaryReopen(spec, m, s);
            if (mode == Mode::UGFC) {
                __jmJournalEntryLink(j, off, s);
                linkClear(j, off);
                s->LastEntry.Address = {j, off};
            }
        } else {
            s = summaryNew(spec, m, fileID, j, off, t);
            trace(2, u"__jmPreScanEntryProcess: %s(new) ID=%x Jnl=%x Ent=%x Sum=%x\n", kindName(kind), fileID, number, off,
                  addr(s));
        }
        // The open half has just been done above, for a new or a known object, so the close half
        // finds an open summary and, in GFC, a count that includes it.
        if (kind == jmPrescanOpenAndClose) {
            if (!s->IsOpen) assertion();
            s->IsOpen = FALSE;
            closeProcess(spec, m, j, off, s);
        }
        break;
    case jmPrescanClose:
    case jmPrescanRenameClose:
        if (kind == jmPrescanRenameClose) trace(2, u"__jmPreScanEntryProcess: Closing target of rename\n");
        trace(2, u"__jmPreScanEntryProcess: Close, ID=%x, Journal=%x, Entry=%x\n", fileID, number, off);
        summaryTouch(spec, s, t);
        s->IsOpen = FALSE;
        closeProcess(spec, m, j, off, s);
        break;
    case jmPrescanSoftClose:
        summaryTouch(spec, s, t);
        if (mode == Mode::UGFC) {
            trace(2, u"__jmPreScanEntryProcess: SoftClose, ID=%x, Journal=%x, Entry=%x\n", fileID, number, off);
            closeProcess(spec, m, j, off, s);
            // closeProcess has just made this object the safe one. Its entries up to here are in
            // the prepared range, so they are wiped and its next entry starts a new chain. IsOpen
            // stays TRUE, as the object has not really closed.
            if (_jmSummaryEntry* safe = m.SafeFileSummaryEntry) {
                safe->OpenEntry = safe->LastEntry = safe->BestEntry = {};
                safe->BestEntryQTime = 0;
            }
            // Tells __jmSummaryListPurge to keep the summary: the object is still open and further
            // entries will look for it.
            m.SafeFileReleasable = FALSE;
        } else {
            trace(2, u"__jmPreScanEntryProcess: SoftClose(fileop), ID=%x, Jnl=%x, Ent=%x\n", fileID, number, off);
            fileOpProcess(spec, j, off, s);
        }
        break;
    case jmPrescanFileOp:
        trace(2, u"__jmPreScanEntryProcess: FileOp, ID=%x, Journal=%x, Entry=%x\n", fileID, number, off);
        summaryTouch(spec, s, t);
        fileOpProcess(spec, j, off, s);
        break;
    case jmPrescanTranMarker:
        // In TM the marker is what makes a safe point; opens and closes update their summaries but
        // prepare no range.
        if (mode == Mode::TM) {
            trace(2, u"__jmPreScanEntryProcess: TranMarker Journal=%x, Entry=%x\n", number, off);
            __jmPrescanPrepareToPlay2(m, m.OldestUnplayedEntry.Address.Journal, m.OldestUnplayedEntry.Address.Offset, j,
                                      off, TRUE, nullptr);
        } else {
            trace(2, u"__jmPreScanEntryProcess: TranMarker (ignored) Journal=%x, Entry=%x\n", number, off);
        }
        break;
    case jmPrescanSyncDone:
        m.SyncDonePrescanned = TRUE;
        if (mode == Mode::TM) {
            trace(2, u"__jmPreScanEntryProcess: SyncDone (TM) task=%x Jnl=%x Entry=%x\n", addr(spec), number, off);
        } else if (mode == Mode::GFC && m.OpenCount) {
            trace(2, u"__jmPreScanEntryProcess: SyncDone! task=%x Jnl=%x Ent=%x play later\n", addr(spec), number, off);
        } else {
            trace(2, u"__jmPreScanEntryProcess: SyncDone! task=%x Jnl=%x Entry=%x\n", addr(spec), number, off);
            BOOLEAN update = TRUE;
            if (mode == Mode::UGFC) {
                // UGFC may empty the oldest unplayed entry only if it is this SyncDone. If an open
                // object's entry at an earlier place is the oldest, it must survive the play of
                // this single entry.
                update = m.OldestUnplayedEntry.Address.Journal == j && m.OldestUnplayedEntry.Address.Offset == off;
                trace(2, update ? u"__jmPreScanEntryProcess: SyncDone - updating next oldest\n"
                                : u"__jmPreScanEntryProcess: SyncDone - no update of next oldest\n");
                linkClear(j, off);
            }
            __jmPrescanPrepareToPlay2(m, j, off, j, off, update, nullptr);
        }
        break;
    }
}

// Goes through one journal until a range is ready, the data received so far ends or the store
// refuses an entry. TRUE means that this pass met the trailer without finding a safe point, so the
// caller may go on.
BOOLEAN __jmInboundDynamicJournalPrescan(__tmpmPolicySpec spec, _jmInboundJournal j) {
    _jmGlobalsStruct& g = _jmGlobals;
    _jmInboundMemory& m = memoryOf(spec)->In;
    // Marks the journal as in use for the whole pass; both the normal end and the CATCH must take
    // the mark back.
    at(j->BeingServiced).store(TRUE);
    bool trailer = false;
    TRY {
        bool accepted = true;
        while (accepted && !m.ReadyToPlay) {
            // Taken anew for each entry, so other users of the file view get a turn between
            // entries.
            pismMutexGuard guard(j->FileViewMutex);
            if (j->OffsetPreScanned >= j->FileSize) break;
            jmEntryView view{};
            // When no entry can be had here, the pass ends with the offset unmoved and a later
            // pass tries the same place again.
            if (!entryAt(m, j, j->OffsetPreScanned, j->FileSize, 20, &view,
                         [&](uint32_t type, const uint8_t* p) { prescanTypeCheck(j, type, p); }))
                break;
            switch (view.Type) {
            case jmEntryTypeSkip: trace(2, u"__jmInboundDynamicJournalPrescan: jmEntryTypeSkip (%x)\n", j->OffsetPreScanned); break;
            case jmEntryTypeHeader:
                trace(2, u"__jmInboundDynamicJournalPrescan: jmEntryTypeHeader (%x)\n", j->OffsetPreScanned);
                journalHeaderNote(j, view);
                break;
            case jmEntryTypeTrailer:
                trace(2, u"__jmInboundDynamicJournalPrescan: jmEntryTypeTrailer (%x)\n", j->OffsetPreScanned);
                if (journalTrailerNote(j, view)) trace(2, u"__jmInboundDynamicJournalPrescan: Got last dynamic journal\n");
                trailer = true;
                break;
            default: {
                uint32_t kind = 0, fileID = 0;
                // With no store function to ask, the entry counts as accepted and kind and fileID
                // stay 0, the kind that kindName calls Other.
                const BOOLEAN ok = g.UseStorePrePlay
                                       ? (spec->StoreTable && spec->StoreTable->JournalEntryPrePlay
                                              ? spec->StoreTable->JournalEntryPrePlay(spec, &view, &kind, &fileID)
                                              : TRUE)
                                       : __jmTestJournalEntryGet(spec, &view, &kind, &fileID);
                count(g.pPrfJnlPrescanned, 1);
                if (ok) {
                    ++m.Statistics[jmStatPrescanned];
                    __jmPreScanEntryProcess(spec, m, kind, fileID, j, view);
                } else {
                    ++m.Statistics[jmStatPrescanRefused];
                    trace(2, u"__jmInboundDynamicJournalPrescan: prescan retnd FALSE off=%x type=%d ID=%x\n",
                          j->OffsetPreScanned, view.Type, fileID);
                    // A refused entry is not stepped over. The offset stays on it, so the next
                    // pass offers it to the store again.
                    accepted = false;
                }
            }
            }
            // Moves on only after the entry has been fully handled; an exception on the way leaves
            // the offset at this entry.
            if (accepted) j->OffsetPreScanned += jmRound8(view.Size);
        }
    } CATCH {
        at(j->BeingServiced).store(FALSE);
        THROW_LAST;
    } END
    at(j->BeingServiced).store(FALSE);
    return trailer && !m.ReadyToPlay ? TRUE : FALSE;
}

BOOLEAN __jmJournalListRegularPreScan(__tmpmPolicySpec spec) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    trace(3, u"__jmJournalListRegularPreScan: Entered ...\n");
    if (modeOf(spec) == Mode::WriteOrder) assertion();
    // A range prepared earlier has to be played before more is prescanned, as there is room for
    // one PlayFrom and PlayTo.
    if (m.ReadyToPlay) {
        trace(2, u"__jmJournalListRegularPreScan: task %x: already safe\n", addr(spec));
        return TRUE;
    }
    // The receive side sets PrescanJournal when it lists a journal while
    // there is none.
    auto prescanJournal = [&] {
        // The lock covers just the read of the pointer, so it is not held during the prescan of
        // the journal.
        pismMutexGuard guard(m.DynamicJournalListMutex);
        return m.PrescanJournal;
    };
    BOOLEAN more = TRUE;
    void* element;
    while ((element = prescanJournal()) && more) {
        if (__jmPlayStopCheck(spec, TRUE)) return FALSE;
        _jmInboundJournal j = *static_cast<_jmInboundJournal*>(element);
        __jmInboundJournalOpen(j, &m);
        trace(2, u"__jmJournalListRegularPreScan: task %x: prescanning journal %x\n", addr(spec), j->JournalID.JournalNumber);
        more = __jmInboundDynamicJournalPrescan(spec, j);
        // An incomplete journal keeps its turn. If its trailer was met but the end notice is still
        // due, more is TRUE and the loop takes it once more; that pass meets no trailer, returns
        // FALSE and ends the loop.
        if (!at(j->CloseReceived).load() || j->OffsetPreScanned < j->FileSize) continue;
        trace(2, u"__jmJournalListRegularPreScan: jnl=%x closed #played=%x #entries=%x preoff=%x size=%x\n",
              j->JournalID.JournalNumber, j->NumberOfPlayedJournalEntries, j->NumberOfJournalEntries, j->OffsetPreScanned,
              j->FileSize);
        // Whole and prescanned to its end: the next journal's turn, also
        // when its trailer was met by an earlier pass that came before its
        // end notice. That notice and the whole next journal may have come
        // before this pass, which is then the only one they queued.
        more = m.ReadyToPlay ? FALSE : TRUE;
        pismMutexGuard guard(m.DynamicJournalListMutex);
        // The successor is fetched while the element is still in the list, since journalRetire
        // below may take it out.
        m.PrescanJournal = gslListGetRelative(m.DynamicJournalList, element, gslListRecordNext);
        if (j->LastJournal && !m.LastDynamicEntryPrescanned) {
            trace(2, u"__jmJournalListRegularPreScan: task %x - last dynamic entry prescanned\n", addr(spec));
            m.LastDynamicEntryPrescanned = TRUE;
        }
        // Holds when the counted entries were all played earlier or when none were counted: a
        // journal with just a header and a trailer has 0 of each and is retired at once. If a
        // range was just prepared in it, entries are still to be played and it stays.
        if (j->NumberOfPlayedJournalEntries >= j->NumberOfJournalEntries) {
            if (j->LastJournal) m.LastDynamicJournalPlayed = TRUE;
            trace(1, u"__jmJournalListRegularPreScan: finished playing journal %d\n", j->JournalID.JournalNumber);
            TRY {
                journalRetire(m, m.DynamicJournalList, element, j);
            } CATCH {
                eat(u"__jmJournalListRegularPreScan", CATCH_CODE);
                THROW_LAST;
            } END
        }
    }
    // A stop request hides the safe point from this caller, but ReadyToPlay stays set, so a later
    // call finds it at once through the early return at the top.
    if (!m.ReadyToPlay || __jmPlayStopCheck(spec, TRUE)) {
        trace(2, u"__jmJournalListRegularPreScan: task %x: not currently playable\n", addr(spec));
        return FALSE;
    }
    trace(2, u"__jmJournalListRegularPreScan: task %x: found safe point\n", addr(spec));
    ++m.Statistics[jmStatSafePoints];
    return TRUE;
}

// Settles the summaries once a range is done with. In UGFC the safe object's summary is freed if
// it is releasable; otherwise, as after a soft close, it stays in the pool and index and just
// stops being the safe one. In GFC nothing is freed here, and a releasable state with summaries
// left is asserted.
void __jmSummaryListPurge(__tmpmPolicySpec spec, _jmInboundMemory& m) {
    const Mode mode = modeOf(spec);
    if (mode == Mode::GFC) {
        if (m.SafeFileReleasable && summaryNext(m, nullptr)) assertion();
        return;
    }
    if (mode != Mode::UGFC || !m.SafeFileSummaryEntry) return;
    if (m.SafeFileReleasable) {
        trace(2, u"__jmSummaryListPurge: task %x, freeing summary %x\n", addr(spec), addr(m.SafeFileSummaryEntry));
        TRY {
            summaryFree(m, m.SafeFileSummaryEntry);
        } CATCH {
            eat(u"__jmSummaryListPurge", CATCH_CODE);
            assertion();
            THROW_LAST;
        } END
    }
    // Needed for the kept summary, as summaryFree has already cleared the pointer for a freed one.
    m.SafeFileSummaryEntry = nullptr;
}

}  // namespace jmi

// Starts the walk over the objects of the prepared range and sets the cursor that
// jmJournalObjectFindNext needs. In UGFC a range belongs to one object, so that is the whole walk;
// in the other modes it covers the summaries in the pool. With no object, UGFC leaves *object
// unchanged and the others set it to 0.
BOOLEAN jmJournalObjectFindFirst(__tmpmPolicySpecStruct* spec, uint32_t* object) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    if (modeOf(spec) == Mode::UGFC) {
        m.ObjectCursor = m.SafeFileSummaryEntry;
        if (!m.ObjectCursor) {
            trace(2, u"jmJournalObjectFindFirst(UGFC): no object\n");
            return FALSE;
        }
        *object = m.ObjectCursor->FileID;
        trace(2, u"jmJournalObjectFindFirst(UGFC): object=%x\n", *object);
        return TRUE;
    }
    m.ObjectCursor = summaryNext(m, nullptr);
    if (!m.ObjectCursor) {
        *object = 0;
        trace(2, u"jmJournalObjectFindFirst(TM|GFC): list empty\n");
        return FALSE;
    }
    *object = m.ObjectCursor->FileID;
    trace(2, u"jmJournalObjectFindFirst(TM|GFC): summary=%x, object=%x\n", addr(m.ObjectCursor), *object);
    return TRUE;
}

// Steps to the next object and can drop the one just left. The return value and *object speak of
// the next object, while deleteClosed concerns the previous one, so it also works on the last
// step, when the result is FALSE.
BOOLEAN jmJournalObjectFindNext(__tmpmPolicySpecStruct* spec, uint32_t* object, BOOLEAN deleteClosed) {
    _jmInboundMemory& m = memoryOf(spec)->In;
    _jmSummaryEntry* c = m.ObjectCursor;
    if (!c) {
        assertion();
        *object = 0;
        return FALSE;
    }
    BOOLEAN more = FALSE;
    if (modeOf(spec) == Mode::UGFC) {
        *object = 0;
        m.ObjectCursor = nullptr;
        trace(2, u"jmJournalObjectFindNext:(UGFC): no more objects\n");
    } else {
        // The cursor moves before c is freed, because the scan needs c to find its successor and
        // summaryFree does not reset the cursor.
        m.ObjectCursor = summaryNext(m, c);
        *object = m.ObjectCursor ? m.ObjectCursor->FileID : 0;
        more = m.ObjectCursor ? TRUE : FALSE;
        if (more)
            trace(2, u"jmJournalObjectFindNext:(GFC): summary=%x, object=%x\n", addr(m.ObjectCursor), *object);
        else
            trace(2, u"jmJournalObjectFindNext:(GFC): no more objects\n");
    }
    if (deleteClosed) {
        // An open object keeps its summary even when deletion is asked for, since its later
        // entries must still find it.
        if (c->IsOpen) {
            assertion();
            return more;
        }
        trace(2, u"jmJournalObjectFindNext: deleting %x summary entry (now closed)\n", addr(c));
        if (m.SafeFileSummaryEntry == c) trace(2, u"jmJournalObjectFindNext: safe file %x summary entry now closed\n", addr(c));
        TRY {
            summaryFree(m, c);
        } CATCH {
            eat(u"jmJournalObjectFindNext", CATCH_CODE);
            assertion();
            THROW_LAST;
        } END
    }
    return more;
}
