// The tape-action list: the tapes the operator should insert (the insert
// list, one entry per slot of every library) matched against what the
// slots hold, which gives each wanted tape its slot and turns every tape
// that has to make room into a remove with its reason.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>

#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/q/msq.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/pm/ms/pmms.h"

namespace {

// Holds the keys of the simulated scan, including the UseFake switch that mstmTapeActionsScanOpen
// tests before it chooses fakeBuild over realBuild.
constexpr char16_t kFakeSection[] = u"MS TAPE ACTIONS";
// 0xA00000 KB is 10,485,760 KB, or 10 GB. A current tape with more than this written makes
// insertListBuild ask for a spare blank.
constexpr uint32_t kSpareBlankKB = 0xA00000;
// An expire type of 1 for the legacy rotation: its history tapes may be
// written over.
constexpr uint32_t kLegacyExpireOverwrite = 1;
// Reasons that make an action urgent: the active or offsite set has no
// tape to write to, or HSM restores wait.
constexpr uint32_t kUrgentReasons =
    mstmInsertReasonActiveBlank | mstmInsertReasonOffsiteBlank | mstmInsertReasonHSMRestore;

void reportAssertion() { pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace); }

// The insert list: TotalSlots entries, filled from the front; the rest
// stay fillers.
class InsertList {
public:
    // Fillers carry the blank type on purpose: when the real blank requests are used up, the first
    // pass of Reconciler::run can still cancel a filler against an overwritable tape.
    InsertList(uint32_t size) : entries_(size) {
        for (KRmstmTapeActionInsert& e : entries_) {
            e.Reason = mstmInsertReasonFill;
            e.TapeType = msMediaDataTypeBlank;
        }
    }
    bool full() const { return next_ >= entries_.size(); }
    // The order of the calls is the priority, because a full list turns later tapes away with
    // null. The vector keeps the size it was built with, so a returned pointer stays good while
    // more entries are added.
    KRmstmTapeActionInsert* add(uint16_t tape, uint32_t reason, uint32_t type, const char16_t* text) {
        if (full()) return nullptr;
        KRmstmTapeActionInsert& e = entries_[next_++];
        e.TapeId = tape;
        e.Reason = reason;
        e.TapeType = type;
        ms::infoPrint(1, text, uint32_t(tape), reason, type);
        return &e;
    }
    KRmstmTapeActionInsert* add(uint16_t tape, uint32_t reason, uint32_t type) {
        return add(tape, reason, type, u"Adding Insert action for tape %lu reason is %x tape type is %d\n");
    }
    // The entry of a tape with the reason ORed in, or null.
    KRmstmTapeActionInsert* find(uint16_t tape, uint32_t reason) {
        // A tape wanted twice keeps one entry and so costs one slot. The reasons add up, but the
        // TapeType of the first add stays.
        KRmstmTapeActionInsert* e = contains(tape);
        if (!e) return nullptr;
        e->Reason |= reason;
        ms::infoPrint(1, u"Adding insert reason %x for tape %lu\n", reason, uint32_t(tape));
        return e;
    }
    // Blank and cleaning requests all carry msTapeIdNone, so that id must not match, or separate
    // requests would merge into one. The search stops at next_ and leaves the fillers out.
    KRmstmTapeActionInsert* contains(uint16_t tape) {
        if (tape == msTapeIdNone) return nullptr;
        for (size_t i = 0; i < next_; ++i)
            if (entries_[i].TapeId == tape) return &entries_[i];
        return nullptr;
    }
    std::vector<KRmstmTapeActionInsert>& entries() { return entries_; }

private:
    std::vector<KRmstmTapeActionInsert> entries_;
    size_t next_ = 0;
};

// The media set as it was when the scan began, with the two offsite switches. Building the inserts
// and choosing the remove reasons both read it, so they judge by the same state.
struct SetState {
    KRmsMediaSetStruct set{};
    bool offsiteUsed = false;
    bool removeOffsite = false;
};

// In both helpers the test for msTapeIdNone comes first, so an unset field of the media set counts
// as absent without a lookup.
bool onLine(_msMigrationHandle g, uint16_t tape) { return tape != msTapeIdNone && mssOLMJukeBoxFind(g, tape); }
bool available(uint16_t tape) { return tape != msTapeIdNone && mssTapeAvailable(tape, TRUE); }

// Takes entries off the restore and import lists of the tape queues.
class QueueLists {
public:
    // Both lists are copied once, so taking elements off the front shortens just these deques.
    QueueLists() {
        for (const msqTapeListElement& e : msqRestoreTapeListCreate()) restores_.push_back(e);
        for (const msqTapeListElement& e : msqImportTapeListCreate()) imports_.push_back(e);
    }
    // Takes one restore. With a full list the element stays queued; a tape that is already listed
    // uses up the element but no further entry.
    void restore(InsertList& list) {
        if (restores_.empty() || list.full()) return;
        const msqTapeListElement e = restores_.front();
        restores_.pop_front();
        const uint32_t reason = e.UserRestore ? mstmInsertReasonRestore : mstmInsertReasonHSMRestore;
        KRmstmTapeActionInsert* a = list.find(e.TapeId, reason);
        if (!a)
            a = list.add(e.TapeId, reason, typeOf(e.TapeId, msMediaDataTypeHistory),
                         u"Adding Restore Insert action for tape %lu reason is %x tape type is %d\n");
        // Job names are gathered for user restores alone, and once per entry: a second element for
        // the same tape finds JobNames filled and leaves them. A tape merged into an entry added
        // for another reason still gets its names here.
        if (a && e.UserRestore && a->JobNames.empty() && e.TapeQueue)
            for (const msqTaskListElement& t : msqUserRestoreTaskListCreate(e.TapeQueue)) {
                KRmstmJobInfo job{};
                job.TaskID = t.TaskID;
                // The length is that of the destination, so PolicyName has to be at least as large
                // as JobName.
                std::memcpy(job.JobName, t.PolicyName, sizeof(job.JobName));
                a->JobNames.push_back(job);
            }
    }
    // Works like restore, but a tape whose record can't be read is taken as expired instead of
    // history.
    void import(InsertList& list) {
        if (imports_.empty() || list.full()) return;
        const msqTapeListElement e = imports_.front();
        imports_.pop_front();
        if (!list.find(e.TapeId, mstmInsertReasonImport))
            list.add(e.TapeId, mstmInsertReasonImport, typeOf(e.TapeId, msMediaDataTypeExpired),
                     u"Adding Import Insert action for tape %lu reason is %x tape type is %d\n");
    }
    // Called between the steps of insertListBuild, so that waiting restores and imports get a
    // share of a short list before lower-priority tapes fill it.
    void one(InsertList& list) {
        restore(list);
        import(list);
    }
    // All remaining restores go before the first remaining import. Each round takes one element
    // off, so the loops end even when the tapes merge into existing entries.
    void rest(InsertList& list) {
        while (!restores_.empty() && !list.full()) restore(list);
        while (!imports_.empty() && !list.full()) import(list);
    }

private:
    // A failed read of the media record is swallowed and leaves the caller's default type, so one
    // unreadable record doesn't end the whole scan.
    static uint32_t typeOf(uint16_t tape, uint32_t unreadable) {
        uint32_t type = unreadable;
        TRY {
            KRmsMediaStruct m{};
            mssMediaGet(tape, &m);
            type = m.DataType;
        } CATCH {
        } END
        return type;
    }
    std::deque<msqTapeListElement> restores_;
    std::deque<msqTapeListElement> imports_;
};

// Adds in falling priority, since the list has one entry per slot and refuses the rest. With two
// slots, no active tape and offsite tapes in use but none current, the two blank requests fill the
// list and every later add returns null.
void insertListBuild(_msMigrationHandle g, const SetState& s, InsertList& list) {
    const KRmsMediaSetStruct& m = s.set;
    const bool offsiteOnLine = onLine(g, m.CurOffsite);
    if (m.CurActive == msTapeIdNone) list.add(msTapeIdNone, mstmInsertReasonActiveBlank, msMediaDataTypeBlank);
    if (s.offsiteUsed && (m.CurOffsite == msTapeIdNone || s.removeOffsite || !offsiteOnLine))
        list.add(msTapeIdNone, mstmInsertReasonOffsiteBlank, msMediaDataTypeBlank);
    // The current tapes are listed even when they already sit in a library. Reconciler::run then
    // cancels the entry against the tape's own slot, which keeps that slot from being given to
    // another insert.
    if (available(m.CurActive)) list.add(m.CurActive, mstmInsertReasonCurrentActive, msMediaDataTypeActive);
    if (!s.removeOffsite && offsiteOnLine && s.offsiteUsed)
        list.add(m.CurOffsite, mstmInsertReasonCurrentOffsite, msMediaDataTypeOffsite);
    // One cleaning request for each library whose HeadCleanConstant is not 0xFFFFFFFF. It has no
    // tape id, as it is matched by type later.
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        if (j->HeadCleanConstant != 0xFFFFFFFF)
            list.add(msTapeIdNone, mstmInsertReasonCleaning, msMediaDataTypeCleaning);

    uint16_t first = msTapeIdNone;
    mssMediaSetActiveTapeGet(mssMediaSetScan(nullptr), &first, nullptr);
    const bool firstWanted = available(first) && !list.contains(first);
    bool compaction = false;
    // A waiting compaction moves the first active tape ahead of the queued restores and imports.
    // Without one, the same tape is considered again after the second round of the queues.
    if (firstWanted && msqTapeQueueTypeFind(first, msqQueueTypeCompaction)) {
        compaction = list.add(first, mstmInsertReasonCompaction, msMediaDataTypeActive) != nullptr;
    }
    QueueLists queues;
    queues.one(list);
    // At most one spare blank is added, even if both current tapes are over the limit. The amount
    // is read from the slot, so a tape outside the libraries doesn't count.
    for (uint16_t t : {m.CurActive, m.CurOffsite}) {
        if (t == msTapeIdNone) continue;
        _msJBHandle j = mssOLMJukeBoxFind(g, t);
        _msOLMHandle o = j ? mssJukeBoxOLMFind(j, t) : nullptr;
        if (o && o->Public.Media.KBytesWritten > kSpareBlankKB) {
            list.add(msTapeIdNone, mstmInsertReasonSpareBlank, msMediaDataTypeBlank);
            break;
        }
    }
    queues.one(list);
    // Looks in the list again instead of using firstWanted, because the queue rounds in between
    // may have added this very tape.
    if (!compaction && available(first) && !list.contains(first))
        list.add(first, mstmInsertReasonActiveSet, msMediaDataTypeActive);
    queues.one(list);
    // The other tapes of the media set take what room is left, skipping those already listed for a
    // stronger reason.
    for (const KRmsMediaSetMembersStruct& member : mssMediaSetMembersGet()) {
        const uint16_t t = uint16_t(member.Id);
        if (member.Type == msMediaSetMemberTypeTape && available(t) && !list.contains(t))
            list.add(t, mstmInsertReasonActiveSet, msMediaDataTypeActive);
    }
    queues.rest(list);
}

// Tells why tape c must leave, from its own type and from f, the reason bits of the insert that
// takes its slot. Restore is tested before import, so a tape wanted for both gives
// mstmRemoveReasonRestoreSpace.
uint32_t removeReason(_msMigrationHandle g, const SetState& s, const KRmsOLMStruct& c, uint32_t f) {
    if (f & (mstmInsertReasonRestore | mstmInsertReasonHSMRestore)) return mstmRemoveReasonRestoreSpace;
    if (f & mstmInsertReasonImport) return mstmRemoveReasonImportSpace;
    // Whatever is neither cleaning nor compaction counts as active space, so a filler that
    // displaces an active tape yields mstmRemoveReasonActiveSpace.
    const auto asBlank = [&] {
        if (f & mstmInsertReasonCleaning) return mstmRemoveReasonCleaningNeeded;
        if (f & mstmInsertReasonCompaction) return mstmRemoveReasonCompactionSpace;
        return mstmRemoveReasonActiveSpace;
    };
    // Stricter than asBlank: reasons outside the listed ones, such as mstmInsertReasonActiveBlank,
    // are reported and give mstmRemoveReasonFull.
    const auto asExpired = [&] {
        if (f & mstmInsertReasonCleaning) return mstmRemoveReasonCleaningNeeded;
        if (f & mstmInsertReasonCompaction) return mstmRemoveReasonCompactionSpace;
        if (f & (mstmInsertReasonFill | mstmInsertReasonCurrentActive | mstmInsertReasonCurrentOffsite |
                 mstmInsertReasonActiveSet))
            return mstmRemoveReasonActiveSpace;
        reportAssertion();
        return mstmRemoveReasonFull;
    };
    switch (c.Media.DataType) {
    case msMediaDataTypeActive:
        if (f & (mstmInsertReasonActiveBlank | mstmInsertReasonOffsiteBlank | mstmInsertReasonSpareBlank))
            return mstmRemoveReasonBlanksNeeded;
        return asBlank();
    case msMediaDataTypeBlank: return asBlank();
    case msMediaDataTypeOffsite:
        // Just the current offsite tape can be a removal the user asked for; other offsite tapes
        // are reported as full.
        return c.Media.Id == s.set.CurOffsite && s.removeOffsite ? mstmRemoveReasonUserRequested
                                                                  : mstmRemoveReasonFull;
    case msMediaDataTypeHistory: return mstmRemoveReasonFull;
    case msMediaDataTypeCleaning: return mstmRemoveReasonDeadClean;
    case msMediaDataTypeExpired: return asExpired();
    // The overwrite switch decides whether a foreign tape is handled as expired or reported as not
    // writeable. Unknown tapes follow the same pattern with their own switch.
    case msMediaDataTypeOtherVendor: return g->OverwriteVendorTapes ? asExpired() : mstmRemoveReasonNonWriteable;
    case msMediaDataTypeUnknown: return g->OverwriteUnknownTapes ? asExpired() : mstmRemoveReasonNonWriteable;
    default: reportAssertion(); return mstmRemoveReasonFull;
    }
}

// One slot of the walk: an empty one or a tape.
bool isEmpty(_msOLMHandle c) { return c->Public.Media.DataType == msMediaDataTypeEmpty; }

// Pairs inserts with slots in two passes and collects the removes on the way. It keeps references
// to the set state and the scan, so both must outlive it, and one object serves one run because
// removes_ is moved out at the end.
class Reconciler {
public:
    Reconciler(_msMigrationHandle g, const SetState& s, __mstmTapeActionsScanStruct& scan)
        : g_(g), s_(s), scan_(scan) {}

    // The first pass settles what the libraries already hold; the second hands the remaining slots
    // to the remaining inserts. Both arguments are used up: the entries are moved from and the
    // slots are taken off the deque.
    void run(std::vector<KRmstmTapeActionInsert>& inserts, std::deque<_msOLMHandle>& olms) {
        struct Entry {
            KRmstmTapeActionInsert insert;
            bool placed = false;
            bool dropped = false;  // a filler that met an empty slot
        };
        std::vector<Entry> list;
        for (KRmstmTapeActionInsert& e : inserts) list.push_back({std::move(e)});
        // Returns the earliest unplaced entry, so with blanks the real requests are met before the
        // fillers, which stand at the end of the list.
        const auto firstOfType = [&](uint32_t type) -> Entry* {
            for (Entry& e : list)
                if (!e.placed && e.insert.TapeType == type) return &e;
            return nullptr;
        };
        // Erasing shifts the entries behind, so an Entry pointer must not be used after it was
        // passed here.
        const auto drop = [&](Entry* e) { list.erase(list.begin() + (e - list.data())); };
        const bool legacyOverwrite = [] {
            KRpmmsRotationInfoStruct legacy{};
            pmmsRotationInfoGet(pmmsRotationLegacy, &legacy);
            return legacy.ExpireType == kLegacyExpireOverwrite;
        }();

        // When a slot is taken out in this pass, one entry is dropped or placed with it, so slots
        // and open entries shrink together. Slots that match nothing stay for the second pass.
        for (auto it = olms.begin(); it != olms.end();) {
            _msOLMHandle c = *it;
            const KRmsMediaStruct& m = c->Public.Media;
            bool dropC = false;
            if (isEmpty(c)) {
            } else if (m.DataType == msMediaDataTypeCleaning) {
                // A cleaning tape below the load limit meets the request, and both disappear. One
                // at the limit is replaced in its own slot: with a CleanLoadCount of 20, a
                // LoadCount of 19 cancels the request, while 20 gives an insert and a remove. With
                // no open request the tape stays available for displacement.
                if (Entry* e = firstOfType(msMediaDataTypeCleaning)) {
                    if (m.LoadCount < c->ParentJB->CleanLoadCount) {
                        drop(e);
                        ms::infoPrint(1, u"Removing a cleaning tape from insert and current list\n");
                    } else {
                        e->insert.SlotNumber = c->Public.HomeSlotNumber;
                        e->insert.JukeBox = c->ParentJB;
                        e->placed = true;
                        removeAdd(c, mstmInsertReasonCleaning);
                        ms::infoPrint(1, u"Using slot %d for cleaning tape \n", c->Public.HomeSlotNumber);
                    }
                    dropC = true;
                }
            } else if (Entry* e = m.Id != msTapeIdNone && m.DataType != msMediaDataTypeUnknown
                                      ? findTape(list, m.Id)
                                      : nullptr) {
                // The wanted tape is in place, so there is nothing to ask for. Taking its slot off
                // the deque also protects it from the second pass.
                drop(e);
                dropC = true;
                ms::infoPrint(1, u"Removing tape %lu from both lists since it is in the autoloader already\n",
                              uint32_t(m.Id));
            } else if (_mssDSSITapeCheckOverwrite(c) || (m.DataType == msMediaDataTypeHistory && legacyOverwrite)) {
                // An overwritable tape can stand in for a blank. If no blank entry is open, it
                // stays in the deque and may be displaced later.
                if (Entry* e = firstOfType(msMediaDataTypeBlank)) {
                    drop(e);
                    dropC = true;
                    ms::infoPrint(1, u"Removing tape %lu ( slot %u ) from both lists to be used as a blank\n",
                                  uint32_t(m.Id), c->Public.HomeSlotNumber);
                }
            }
            // The erase returns the position after the removed slot, so the walk goes on without
            // skipping one.
            it = dropC ? olms.erase(it) : it + 1;
        }

        // Slots are taken from the front, where realBuild put the empty ones. The highest-priority
        // inserts therefore use up the empty slots before a tape has to be displaced.
        for (Entry& entry : list) {
            if (entry.placed) continue;
            if (olms.empty()) break;
            _msOLMHandle c = olms.front();
            olms.pop_front();
            KRmstmTapeActionInsert& e = entry.insert;
            // Tested for equality, not as a bit, so that just an untouched filler takes this
            // branch.
            if (e.Reason == mstmInsertReasonFill) {
                // Leaving an empty slot empty needs no action, so the status is not raised either.
                // The slot still counts as used.
                if (isEmpty(c)) {
                    entry.dropped = true;
                    ms::infoPrint(1, u"Removing an insert action for filling because it matches an empty slot\n");
                    continue;
                }
                // Raises the status from OK alone, so an earlier
                // msTapeSystemStatusAttentionRequiredNow is not lowered by a later filler.
                if (scan_.Status == msTapeSystemStatusOK) scan_.Status = msTapeSystemStatusAttentionRequired;
                e.SlotNumber = c->Public.HomeSlotNumber;
                e.JukeBox = c->ParentJB;
                removeAdd(c, mstmInsertReasonFill);
                ms::infoPrint(1, u"Added a remove for tape %lu in slot %d replacing with a fill action\n",
                              uint32_t(c->Public.Media.Id), c->Public.HomeSlotNumber);
            } else {
                e.SlotNumber = c->Public.HomeSlotNumber;
                e.JukeBox = c->ParentJB;
                if (scan_.Status == msTapeSystemStatusOK) scan_.Status = msTapeSystemStatusAttentionRequired;
                // Urgency overrides the milder status just set, even when the slot is empty. An
                // entry for an import that was merged with an HSM restore counts as urgent, since
                // one matching bit is enough.
                if (e.Reason & kUrgentReasons) scan_.Status = msTapeSystemStatusAttentionRequiredNow;
                if (!isEmpty(c)) {
                    removeAdd(c, e.Reason);
                    ms::infoPrint(1, u"Added a remove for tape %lu in slot %d replacing with tape %lu for action %d\n",
                                  uint32_t(c->Public.Media.Id), c->Public.HomeSlotNumber, uint32_t(e.TapeId),
                                  e.Reason);
                }
            }
            entry.placed = true;
        }
        // The inserts first, in list order, then the removes.
        std::vector<KRmstmTapeAction> actions;
        // A real request that got no slot is still reported, without a slot or library set here.
        for (Entry& entry : list) {
            // A filler left without a slot asks for nothing.
            if (entry.dropped || (!entry.placed && entry.insert.Reason == mstmInsertReasonFill)) continue;
            KRmstmTapeAction a;
            a.Type = mstmTapeActionTypeInsert;
            a.Insert = std::move(entry.insert);
            actions.push_back(std::move(a));
        }
        for (KRmstmTapeAction& r : removes_) actions.push_back(std::move(r));
        scan_.ActionsArray = std::move(actions);
    }

private:
    template <class E>
    static E* findTape(std::vector<E>& list, uint16_t tape) {
        // Blank requests share msTapeIdNone, so the caller must rule that id out before asking.
        for (E& e : list)
            if (!e.placed && e.insert.TapeId == tape) return &e;
        return nullptr;
    }
    // The public copy is refreshed first and then copied by value, so the action describes the
    // slot at the time of the scan. The reason is drawn from that same copy.
    void removeAdd(_msOLMHandle c, uint32_t reasons) {
        _msmsOLMPublicCopy(c);
        KRmstmTapeAction a;
        a.Type = mstmTapeActionTypeRemove;
        a.Remove.OLM = *c->PublicCopy;
        a.Remove.JukeBox = c->ParentJB;
        a.Remove.Reason = removeReason(g_, s_, a.Remove.OLM, reasons);
        removes_.push_back(std::move(a));
    }
    _msMigrationHandle g_;
    const SetState& s_;
    __mstmTapeActionsScanStruct& scan_;
    // Kept apart until the end of run, because removes arise during both passes but must follow
    // the inserts.
    std::vector<KRmstmTapeAction> removes_;
};

// Builds at most one insert and one remove from the profile, with defaults for keys that are
// absent. A tape id of 0 leaves out the action it belongs to.
void fakeBuild(_msMigrationHandle g, __mstmTapeActionsScanStruct& scan) {
    const auto value = [](const char16_t* key, int32_t def) { return uint32_t(piiProfileIntGet(kFakeSection, key, def)); };
    scan.Status = value(u"Status", msTapeSystemStatusOK);
    scan.PausedAutoloaders = value(u"Paused", 0) ? TRUE : FALSE;
    _msJBHandle first = msmsJukeBoxScan(g, nullptr);
    if (const uint32_t tape = value(u"Insert Tape ID", 10022)) {
        KRmstmTapeAction a;
        a.Type = mstmTapeActionTypeInsert;
        a.Insert.TapeId = uint16_t(tape);
        a.Insert.Reason = value(u"Insert Reason", mstmInsertReasonRestore);
        a.Insert.SlotNumber = 1;
        a.Insert.JukeBox = first;
        a.Insert.TapeType = value(u"Insert Type", msMediaDataTypeHistory);
        // Job details go with a user restore alone, as they do in QueueLists::restore.
        if (a.Insert.Reason & mstmInsertReasonRestore) {
            KRmstmJobInfo job{};
            job.TaskID.TaskType = KRtmTaskTypeRS;
            job.TaskID.U.Replication.JobID = value(u"Insert Task ID", 1234);
            piiProfileStringGet(kFakeSection, u"Insert Job Name", u"Simulated restore job", job.JobName,
                                uint32_t(std::size(job.JobName)));
            a.Insert.JobNames.push_back(job);
        }
        scan.ActionsArray.push_back(std::move(a));
    }
    if (const uint32_t tape = value(u"Remove Tape ID", 20027)) {
        KRmstmTapeAction a;
        a.Type = mstmTapeActionTypeRemove;
        a.Remove.Reason = value(u"Remove Reason", mstmRemoveReasonFull);
        a.Remove.JukeBox = first;
        KRmsMediaStruct& m = a.Remove.OLM.Media;
        const uint32_t now = uint32_t(std::time(nullptr));
        m.Id = uint16_t(tape);
        // The made-up tape was created five days ago (432,000 seconds) and last used and written
        // one day ago (86,400 seconds).
        m.CreationDateTime = now - 432000;
        m.LastUsedDateTime = m.LastWriteDateTime = now - 86400;
        m.DataType = value(u"Remove Type", msMediaDataTypeOffsite);
        m.KBytesWritten = value(u"Remove KB Written", 0x3800000);
        piiProfileStringGet(kFakeSection, u"Remove Label", u"Offsite 20027 (set starts 20026) 4/07/98", m.LabelName,
                            uint32_t(std::size(m.LabelName)));
        scan.ActionsArray.push_back(std::move(a));
    }
}

// Runs with the global mutex held by mstmTapeActionsScanOpen, because it walks libraries and slots
// and keeps their handles until the pairing is done.
void realBuild(_msMigrationHandle g, BOOLEAN removeOffsite, __mstmTapeActionsScanStruct& scan) {
    scan.Status = msTapeSystemStatusOK;
    scan.PausedAutoloaders = FALSE;
    SetState s;
    s.set = *mssMediaSetScan(nullptr);
    s.offsiteUsed = g->UseOffsiteTapes;
    s.removeOffsite = removeOffsite;
    InsertList list(g->TotalSlots);
    insertListBuild(g, s, list);

    // Empty slots to the front (the last one found first), tapes after.
    std::deque<_msOLMHandle> olms;
    // Slots 1 (empty), 2 (tape) and 3 (empty) end up in the order 3, 1, 2. An empty slot of the
    // next library goes in front of these, and its tapes go behind.
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j)) {
        std::vector<_msOLMHandle> slots;
        for (_msOLMHandle o = msmsOLMScan(j, nullptr); o; o = msmsOLMScan(j, o)) slots.push_back(o);
        std::sort(slots.begin(), slots.end(), [](_msOLMHandle a, _msOLMHandle b) {
            return a->Public.HomeSlotNumber < b->Public.HomeSlotNumber;
        });
        for (_msOLMHandle o : slots) {
            if (isEmpty(o))
                olms.push_front(o);
            else
                olms.push_back(o);
        }
    }
    Reconciler(g, s, scan).run(list.entries(), olms);
    for (_msJBHandle j = msmsJukeBoxScan(g, nullptr); j; j = msmsJukeBoxScan(g, j))
        if (j->Public.Paused) scan.PausedAutoloaders = TRUE;
    // Comes after the pairing because a paused library overrides whatever status that produced,
    // even OK.
    if (scan.PausedAutoloaders) scan.Status = msTapeSystemStatusAttentionRequiredNow;
}

}  // namespace

// The caller owns the returned scan and must close it. Failures are thrown, and *out is then null
// because it is set at the very end.
void mstmTapeActionsScanOpen(BOOLEAN removeOffsite, mstmTapeActionsScanHandle* out, uint32_t* status,
                             BOOLEAN* paused) {
    _msMigrationHandle g = msGlobalGet();
    *out = nullptr;
    if (g->TotalSlots == 0) THROW(msStatusNoJukeBoxes);
    auto scan = std::make_unique<__mstmTapeActionsScanStruct>();
    // The dataset action begins before the mutex is taken, and the guard undoes them in reverse.
    // The result tells whether there is an action to end.
    const BOOLEAN counted = msDatasetActionBegin(g, nullptr);
    struct Guard {
        _msMigrationHandle g;
        BOOLEAN counted;
        ~Guard() {
            msMutexSignal(g);
            if (counted) msDatasetActionEnd(g);
        }
    };
    msMutexWait(g);
    Guard guard{g, counted};
    if (piiProfileIntGet(kFakeSection, u"UseFake", 0) != 0) {
        fakeBuild(g, *scan);
    } else {
        realBuild(g, removeOffsite, *scan);
        // Simulated results are not stored here as the system status, while real ones are.
        g->SystemStatus = scan->Status;
    }
    if (status) *status = scan->Status;
    if (paused) *paused = scan->PausedAutoloaders;
    *out = scan.release();
}

// The action belongs to the scan and is valid until the scan is closed. Null marks the end and
// also answers a null scan.
const KRmstmTapeAction* mstmTapeActionsScanNext(mstmTapeActionsScanHandle scan) {
    if (!scan || scan->NextAction >= scan->ActionsArray.size()) return nullptr;
    return &scan->ActionsArray[scan->NextAction++];
}

// Frees the actions handed out by mstmTapeActionsScanNext as well; a null scan is accepted.
void mstmTapeActionsScanClose(mstmTapeActionsScanHandle scan) { delete scan; }
