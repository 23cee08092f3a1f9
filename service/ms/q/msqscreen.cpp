// The queue screen for engineers and the "Tape Activity" screen for
// operators, with the thread "ms q screen" that reports every jukebox queue
// and its work. Each refresh rebuilds the report text and the list of
// tape-action statuses wholesale under ScreenTextLock, so the
// administrators' readers see the previous list or the new one, never a
// list being built.
#include <chrono>
#include <climits>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti.h"

namespace {

// Runs a thread that repeatedly walks the jukebox queues, writes a debug listing at higher volume
// levels and, when the refresh interval has passed, builds the activity text and the status list.
// A Report collects both during the walk, and pass() publishes them together. Locks nest in one
// order: ScreenTextLock, the media-services mutex, a jukebox queue's list lock, a tape queue's
// list lock. msQueueScreenControl creates the screens before it starts the thread, and ends the
// thread before it destroys them.
constexpr uint32_t kThreadStack = 8 * 1024;
constexpr uint32_t kFirstDelay = 3;         // seconds
// 1000 hundredths make 10 seconds. The unit differs from kFirstDelay, hence the factor of 100
// where the thread compares them.
constexpr uint32_t kUpdateInterval = 1000;  // hundredths of a second
constexpr uint32_t kHSMElevateDelay = 7200;

constexpr uint32_t kTextHeading1 = 0x90092796, kTextHeading2 = 0x90092797;
constexpr uint32_t kTextNoLibrary = 0x90092798;
constexpr uint32_t kTextPaused = 0x90092799, kTextIdle = 0x9009279a;
constexpr uint32_t kTextRunning = 0x9009279b, kTextPausedWord = 0x9009279c;
constexpr uint32_t kTextUserInventory = 0x9009279d, kTextIntInventory = 0x9009279e;
constexpr uint32_t kTextNewTape = 0x9009279f;
constexpr uint32_t kTextDSSRecovery = 0x900927a0, kTextCatalogRecovery = 0x900927a1, kTextCompaction = 0x900927a2;
constexpr uint32_t kTextOtherWork = 0x900927a3;

uint64_t hundredths() {
    using namespace std::chrono;
    // The steady clock keeps refresh intervals right when the system time is changed. 12345 ms
    // counts as 1234.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 10);
}

std::u16string text(uint32_t code) { return gseaErrorFormatStringGet(code); }

// At volume level 0 or 1 the debug screen gets no listing, while the activity screen is still kept
// up.
bool verbose() { return piciVolumeLevelGet() > 1; }

// One pass's report: the screen text and, on a refreshing pass, the new
// status list.
struct Report {
    _msMigrationHandle g;
    // False on the passes between refreshes: these still walk the queues for the debug listing and
    // the outstanding-work flags, but add no rows.
    bool refresh;
    std::u16string text;
    msTapeActionStatusList statuses;
    // A deque, because the statuses hold plain pointers to its elements: emplace_back on a deque
    // leaves existing elements in place, where a vector could move them.
    std::deque<msTapeActionRunningStatus> running;  // what the statuses point at
};

std::u16string jukeBoxLabel(msqJukeBoxQueueHandle jq) {
    // The queue for tapes in no library has a null JukeBox and is named by a catalog text. Others
    // show port, bus and SCSI id, such as 1.0.4.
    if (!jq->JukeBox) return kr::format(u"%s  ", text(kTextNoLibrary));
    const KRmsJukeBoxStruct& p = jq->JukeBox->Public;
    return kr::format(u"%d.%d.%d      ", p.PortNumber, p.BusNumber, p.SCSIID);
}

// How long the oldest work has waited, as the screen shows it.
std::u16string waitedText(int32_t seconds) {
    // Only the two largest units are shown and the rest is cut off: 93784 seconds leave 7384 after
    // one day, giving "1 days, 2 hours". Below an hour only minutes remain, so 59 seconds read "0
    // minutes".
    if (seconds >= 86400) return kr::format(u"%d days, %d hours\r\n", seconds / 86400, seconds % 86400 / 3600);
    if (seconds >= 3600) return kr::format(u"%d hours, %d minutes\r\n", seconds / 3600, seconds % 3600 / 60);
    return kr::format(u"%d minutes\r\n", seconds / 60);
}

// Which running statuses a row shows.
enum class Shown { Any, Stream, File };

// The running status of the drive serving a row, copied into the report
// when the row shows it; else none.
const msTapeActionRunningStatus* runningStatus(Report& r, _msDevHandle device, Shown shown) {
    msTapeActionRunningStatus s;
    {
        // The lock is held just for the copy. All tests below work on the copy, so the drive's
        // callbacks can go on writing without changing what this row shows.
        std::lock_guard l(device->StatusLock);
        s = device->UserStatusBuffer;
    }
    // The names come from the callbacks: ended within their fields.
    s.ProcessedObject[std::size(s.ProcessedObject) - 1] = 0;
    s.PolicyName[std::size(s.PolicyName) - 1] = 0;
    // A stream status counts only once the tape's total is known, and a file status only with an
    // object name or a group to show.
    const bool stream = s.Type == msTapeActionRunningStatusTypeStream && s.TotalKBToBeProcessedForTape > 0;
    const bool file = s.Type == msTapeActionRunningStatusTypeFile && (s.ProcessedObject[0] || s.Grouped);
    // A null return leaves the row marked as running, just without detail lines. Shown::Any lets
    // every status through, whatever its type.
    if ((shown == Shown::Stream && !stream) || (shown == Shown::File && !file)) return nullptr;
    return &r.running.emplace_back(s);
}

// The lines under a running row: what the drive is doing.
std::u16string runningText(const msTapeActionRunningStatus& s) {
    std::u16string t;
    const auto object = [&] {
        // Without an object name there is no line at all, rather than one with an empty name.
        if (!s.ProcessedObject[0]) return;
        const uint32_t code = s.Action == msProcessObjectActionBackup    ? 0x900927ad
                              : s.Action == msProcessObjectActionRestore ? 0x900927ae
                              : s.Action == msProcessObjectActionSkip    ? 0x900927af
                                                                         : 0x900927b0;
        t += u"   " + kr::format(text(code), s.ProcessedObject, s.KBProcessedForObject) + u"\r\n";
    };
    // A status of neither type yields an empty string. That can happen for jukebox actions, which
    // are shown with Shown::Any.
    if (s.Type == msTapeActionRunningStatusTypeStream) {
        object();
        t += u"   " + kr::format(text(0x900927b1), s.KBProcessedForTape, s.TotalKBToBeProcessedForTape) + u"\r\n";
    } else if (s.Type == msTapeActionRunningStatusTypeFile) {
        if (s.Grouped)
            t += u"   " + kr::format(text(0x900927b2), s.PolicyName, s.SubObjectsProcessed, s.TotalSubObjectsToProcess) +
                 u"\r\n";
        object();
    }
    return t;
}

// The work of a queue of objects as the activity screen names it.
uint32_t objectsText(uint32_t type) {
    // A queue type that is not listed here still gets a row, labelled as other work, so a new type
    // needs a case to show its own name.
    switch (type) {
    case msqQueueTypeHSM: return 0x900927a4;
    case msqQueueTypeUserRestore: return 0x900927a5;
    case msqQueueTypeHighActive: return 0x900927a6;
    case msqQueueTypeHighOffsite: return 0x900927ab;
    case msqQueueTypeActive: return 0x900927a7;
    case msqQueueTypeOffsite: return 0x900927a8;
    case msqQueueTypeMigrateIn: return 0x900927a9;
    case msqQueueTypeEOMCompare: return 0x900927aa;
    case msqQueueTypeRecommitActive: return 0x900927b5;
    case msqQueueTypeRecommitOffsite: return 0x900927b6;
    default: return kTextOtherWork;
    }
}

uint32_t actionText(uint32_t type) {
    switch (type) {
    case msqQueueTypeDSSRecovery: return kTextDSSRecovery;
    case msqQueueTypeCatalogRecovery: return kTextCatalogRecovery;
    case msqQueueTypeCompaction: return kTextCompaction;
    default: return kTextOtherWork;
    }
}

// The tape column: the tape's id, or "new tape" for the next free one.
std::u16string tapeColumn(msqTapeQueueHandle tq) {
    // Both forms are padded to five places and a blank, which keeps the columns after them in
    // line.
    return tq->TapeId == 0xFFFF ? kr::format(u"%5s ", text(kTextNewTape)) : kr::format(u"%5d ", tq->TapeId);
}

// A queue's row: its status for the administration sessions and its line
// on the activity screen; `count` fills the objects column.
void rowAdd(Report& r, msqJukeBoxQueueHandle jq, msqTapeQueueHandle tq, msqElementQueueHandle eq,
            const std::u16string& label, uint32_t objects, uint32_t what, const std::u16string& count, Shown shown) {
    // Both conditions are needed: runningStatus locks the drive's StatusLock, so ServiceDevice
    // must not be null when it is called.
    const bool running = eq->BeingServiced && eq->ServiceDevice;
    const bool paused = jq->JukeBox && jq->JukeBox->Public.Paused;
    msTapeActionStatus s{};
    s.TapeId = tq->TapeId;
    // A pointer into the jukebox, not a copy. It stays in the published list after this pass, so
    // the jukebox must outlive the entry.
    s.JukeBox = jq->JukeBox ? &jq->JukeBox->Public : nullptr;
    s.Type = eq->Type;
    // Running wins over paused, so work that a drive still has in hand when the jukebox is paused
    // shows as running.
    s.DriveStatus = running ? msDriveStatusRunning : paused ? msDriveStatusPaused : msDriveStatusWaiting;
    s.Objects = objects;
    // Turned from a point in time into an age in seconds. INT_MAX, the mark of an empty queue,
    // becomes 0 instead of a huge negative number.
    s.OldestElement = eq->OldestElement == INT_MAX ? 0 : msq::now() - eq->OldestElement;
    s.Status = running ? runningStatus(r, eq->ServiceDevice, shown) : nullptr;
    r.statuses.push_back(s);
    const std::u16string word = running ? text(kTextRunning) : paused ? text(kTextPausedWord) : u"      ";
    r.text += kr::format(u"%s   %s  ", label, word) + tapeColumn(tq);
    r.text += kr::format(u"%-17s", text(what)) + count + waitedText(s.OldestElement);
    // The detail lines follow their row directly, since waitedText has already ended it with a
    // line break.
    if (s.Status) r.text += runningText(*s.Status);
}

// A queue of objects (the tape queue's list lock held).
void fileQueueReport(Report& r, msqJukeBoxQueueHandle jq, msqTapeQueueHandle tq, msqElementQueueHandle eq,
                     const std::u16string& label) {
    _msMigrationHandle g = r.g;
    const bool running = eq->BeingServiced && eq->ServiceDevice;
    // This comes before the test for emptiness, so the debug listing includes queues that get no
    // row on the activity screen.
    if (verbose()) {
        piciPrintf(g->QueueScreen, u"\t\t%x - Type %u AE %lu, Elts %lu, Crit %d, CAS %d, Serviced %d\n",
                   reinterpret_cast<uintptr_t>(eq), eq->Type, eq->ActiveElements, eq->TotalElements, eq->Critical,
                   eq->CriticalAlertSent, eq->BeingServiced);
        if (g->PrintFileQueues)
            for (auto& b : eq->Buffers)
                piciPrintf(g->QueueScreen, u"\t\t\t\tFQ %x - Elts %lu, Locked %lu, First %lu, Last %lu LC %lu\n",
                           reinterpret_cast<uintptr_t>(b.get()), b->Elements, b->LockedElements,
                           b->FirstLockedElement, b->LastLockedElement, b->LastCompareElement);
        const pidtTime oldest = eq->OldestElement;
        piciPrintf(g->QueueScreen, u"\t\t\tOET %s\n", eq->OldestElement == INT_MAX ? u"" : pidtCTimeGet(&oldest));
    }
    // An empty queue still gets its row while a drive serves it, as when the drive has taken the
    // last file and is working on it.
    if (!eq->TotalElements && !running) return;
    g->OutstandingReqs = TRUE;
    // Keeps the smallest entry time over all HSM queues, with 0 meaning none seen yet: 500, 300
    // and 400 in turn leave 300. Only a refreshing pass resets it, so passes in between can lower
    // it but not raise it.
    if (eq->Type == msqQueueTypeHSM && eq->OldestElement != INT_MAX &&
        (g->OldestHSMRequest == 0 || g->OldestHSMRequest > eq->OldestElement))
        g->OldestHSMRequest = eq->OldestElement;
    if (!r.refresh) return;
    rowAdd(r, jq, tq, eq, label, eq->TotalElements, objectsText(eq->Type), kr::format(u"%7d  ", eq->TotalElements),
           Shown::File);
}

// The tape actions of a jukebox queue's tape queues (its list lock held).
void tapeQueuesReport(Report& r, msqJukeBoxQueueHandle jq, const std::u16string& label) {
    _msMigrationHandle g = r.g;
    for (auto& tq : jq->TapeQueues) {
        if (verbose())
            piciPrintf(g->QueueScreen, u"\t%x) - Id %u, Suspended %u, Serviced %u, TotElts %lu, Unused %lu\n",
                       reinterpret_cast<uintptr_t>(tq.get()), tq->TapeId, tq->Suspended, tq->BeingServiced,
                       tq->TotalElements, tq->UnusedCount);
        if (tq->TotalElements) g->OutstandingReqs = TRUE;
        // Taken inside the jukebox queue's list lock and dropped before the next tape queue. Code
        // that needs both locks must take them in this order.
        std::lock_guard tapeList(tq->ListMutex);
        for (auto& eq : tq->ListOfElements->Queues) {
            if (eq->EltType == _msqEltQueueTypeFileQueue) {
                fileQueueReport(r, jq, tq.get(), eq.get(), label);
                continue;
            }
            if (eq->EltType != _msqEltQueueTypeTapeAction) continue;
            const bool running = eq->BeingServiced && eq->ServiceDevice;
            if (verbose())
                for (auto& a : eq->TapeActions)
                    piciPrintf(g->QueueScreen, u"\t\tAction 0x%x Type %d Serv %d Crit %d In %u\n",
                               reinterpret_cast<uintptr_t>(a.get()), eq->Type, running, eq->Critical,
                               uint32_t(a->EntryTime));
            // Unlike a queue of objects, a queue of tape actions is not tested for being empty:
            // its presence alone counts as outstanding work.
            g->OutstandingReqs = TRUE;
            if (!r.refresh) continue;
            // The whole queue makes one row with an object count of 1, and blanks fill the count
            // column.
            rowAdd(r, jq, tq.get(), eq.get(), label, 1, actionText(eq->Type), u"         ", Shown::Stream);
        }
    }
}

// The jukebox actions of a queue (its list lock held).
void actionsReport(Report& r, msqJukeBoxQueueHandle jq, const std::u16string& label) {
    _msMigrationHandle g = r.g;
    // The list is created by the first msqJukeBoxActionAdd, so a null here just means that no
    // action has been queued yet.
    if (!jq->ListOfActions) {
        if (verbose()) piciPrintf(g->QueueScreen, u"No Juke Box ListOfActions at this time\n");
        return;
    }
    const bool paused = jq->JukeBox && jq->JukeBox->Public.Paused;
    const int32_t now = msq::now();
    for (auto& eq : jq->ListOfActions->Queues) {
        if (eq->EltType != _msqEltQueueTypeJukeBoxAction) continue;
        for (auto& a : eq->Actions) {
            // Judged for each action, as one queue can hold both served and waiting ones. The
            // drive must also still point back at this queue: one that has moved on to other work
            // would otherwise lend its status to this row.
            const bool running = a->StartServiceW != 0 && eq->ServiceDevice && eq->ServiceDevice->ElementQueue == eq.get();
            if (verbose())
                piciPrintf(g->QueueScreen, u"\tAction 0x%x Type %d In %lu, Slot %x Crit %d Serv %d\n",
                           reinterpret_cast<uintptr_t>(a.get()), eq->Type, uint32_t(a->EntryTime), a->SlotNumber,
                           eq->Critical, running);
            g->OutstandingReqs = TRUE;
            // Every action counts as outstanding and appears in the debug listing, but only the
            // two kinds of inventory get a row.
            if (!r.refresh || (eq->Type != msqQueueTypeUserInventory && eq->Type != msqQueueTypeIntInventory)) continue;
            msTapeActionStatus s{};
            // These rows belong to no tape. The text line leaves the tape column blank rather than
            // going through tapeColumn, which would print 0xFFFF as a new tape.
            s.TapeId = 0xFFFF;
            s.JukeBox = jq->JukeBox ? &jq->JukeBox->Public : nullptr;
            s.Type = eq->Type;
            s.DriveStatus = running ? msDriveStatusRunning : paused ? msDriveStatusPaused : msDriveStatusWaiting;
            s.Objects = 1;
            s.OldestElement = now - a->EntryTime;
            s.Status = running ? runningStatus(r, eq->ServiceDevice, Shown::Any) : nullptr;
            r.statuses.push_back(s);
            const std::u16string word = running ? text(kTextRunning) : paused ? text(kTextPausedWord) : u"      ";
            r.text += kr::format(u"%s   %s        ", label, word);
            r.text += text(eq->Type == msqQueueTypeUserInventory ? kTextUserInventory : kTextIntInventory);
            r.text += u"\r\n";
            if (s.Status) r.text += runningText(*s.Status);
        }
    }
}

// Builds the report of every jukebox queue (under the media-services
// mutex).
void reportBuild(Report& r) {
    _msMigrationHandle g = r.g;
    if (r.refresh) r.text += text(kTextHeading1) + u"\r\n" + text(kTextHeading2) + u"\r\n";
    if (!g->ListOfJukeBoxQueues) return;
    // Gathers the answer over all queues, because g->OutstandingReqs is cleared for each one and
    // after the loop tells only about the last.
    bool outstanding = false;
    for (auto& owned : g->ListOfJukeBoxQueues->Queues) {
        msqJukeBoxQueueHandle jq = owned.get();
        // Cleared for each jukebox queue and set again by the two reports below, so that the idle
        // line can be decided queue by queue.
        g->OutstandingReqs = FALSE;
        if (verbose()) {
            if (!jq->Name.empty())
                piciPrintf(g->QueueScreen, u"JBQ %x - Handle %x Name %s Serviced %x\n", reinterpret_cast<uintptr_t>(jq),
                           reinterpret_cast<uintptr_t>(jq->JukeBox), jq->Name, reinterpret_cast<uintptr_t>(jq->BeingServiced));
            else
                piciPrintf(g->QueueScreen, u"JBQ %x - Handle %x Unnamed Serviced %x\n", reinterpret_cast<uintptr_t>(jq),
                           reinterpret_cast<uintptr_t>(jq->JukeBox), reinterpret_cast<uintptr_t>(jq->BeingServiced));
        }
        const bool paused = jq->JukeBox && jq->JukeBox->Public.Paused;
        std::u16string label;
        if (r.refresh) {
            label = jukeBoxLabel(jq);
            if (paused) r.text += kr::format(text(kTextPaused), label) + u"\r\n";
        }
        {
            std::lock_guard list(jq->ListMutex);
            actionsReport(r, jq, label);
            tapeQueuesReport(r, jq, label);
        }
        // A paused jukebox has had its own line above and gets no idle line as well. The check
        // must follow both reports, which set the flag.
        if (r.refresh && !g->OutstandingReqs && !paused) r.text += kr::format(text(kTextIdle), label) + u"\r\n";
        outstanding |= g->OutstandingReqs != FALSE;
    }
    // Files were queued and all are taken: whoever waits on the configured
    // event hears of it.
    if (g->FilesToBeProcessed && !outstanding) {
        char16_t name[101] = {};
        // An empty default means that without a configured name no event is opened. The flag is
        // cleared below in either case, so the event is set once for each time the queues run dry.
        piiProfileStringGet(u"FileGrow", u"EventName", u"", name, 101);
        if (name[0]) {
            __pismEvent event = pismEventOpen(name, FALSE, TRUE);
            pismEventSet(event);
            pismEventClose(event);
        }
        g->FilesToBeProcessed = FALSE;
    }
}

// Prints the report on the "Tape Activity" screen, each line end as a
// blank and a line feed.
void screenPrint(__piciScreenHandle screen, std::u16string_view t) {
    std::size_t at = 0;
    // Given "a\r\nb", this writes "a" and then a blank with a line feed; "b", which has no line
    // end, is left for the write after the loop.
    for (std::size_t end; (end = t.find(u"\r\n", at)) != std::u16string_view::npos; at = end + 2) {
        _piciWrite(screen, t.substr(at, end - at));
        _piciWrite(screen, u" \n");
    }
    _piciWrite(screen, t.substr(at));
    // The cursor was only moved to the top, so this removes the lines left over from a longer
    // report before.
    piciScreenClearEOS(screen);
}

// One pass; `textHeld` says whether ScreenTextLock is held for writing.
void pass(_msMigrationHandle g, bool first, uint32_t interval, bool& textHeld) {
    Report r{g, false, {}, {}, {}};
    // A refresh needs an open activity screen, and either the thread's first pass or more than
    // `interval` hundredths since the last one.
    r.refresh = g->UserQueueScreen && (first || hundredths() - g->ScreenLastUpdate > interval);
    g->UpdateUserScreen = r.refresh ? TRUE : FALSE;
    if (r.refresh) {
        // Taken before the media-services mutex below. A thread that already holds the mutex must
        // therefore not wait for this lock, or the two could block each other.
        g->ScreenTextLock.lock();
        // Set only once the lock is held: the thread's CATCH unlocks exactly when this is true.
        textHeld = true;
        piciCursorSet(g->UserQueueScreen, 0, 0);
        g->UserScreenUsed = 0;
        g->ScreenLastUpdate = hundredths();
        pitDelay(100);
        g->OldestHSMRequest = 0;
    }
    {
        msMutexGuard lock(g);
        reportBuild(r);
    }
    // A pass without a refresh ends here, holding no lock and leaving the published text and list
    // as they were.
    if (!r.refresh) return;
    ms::reportTextPutLocked(g, r.text);
    if (!g->TapeActionsList) g->TapeActionsList = new __msTapeActionsListStruct();
    g->TapeActionsList->List = std::move(r.statuses);
    // The list and what it points at change hands under the same lock. Moving a deque passes its
    // elements on without relocating them, so the pointers in List stay good.
    g->TapeActionsList->Running = std::move(r.running);
    screenPrint(g->UserQueueScreen, r.text);
    // Cleared before the unlock, so that an exception from the calls below does not make the CATCH
    // unlock a second time.
    textHeld = false;
    g->ScreenTextLock.unlock();
    // Comes after the unlock, so a reader that reacts at once can get at the new list.
    tiTapeActionsAvailableNotify();
    msqArbitrationElevationCheck();
}

void queueInfoThread(void*) {
    _msMigrationHandle g = msGlobalFind();
    // msQueueScreenControl waits for this flag after starting the thread and again, for its fall,
    // when stopping it.
    g->RunQueueThread.store(TRUE);
    // The three settings are read once per thread, so a changed value takes effect only when the
    // screens are closed and opened again.
    uint32_t firstDelay = ms::regU32(u"FirstDelay", kFirstDelay);
    const uint32_t interval = ms::regU32(u"UpdateInterval", kUpdateInterval);
    g->HSMElevateDelay = ms::regU32(u"HSMElevateDelay", kHSMElevateDelay);
    // firstDelay is the longest pause between passes, in seconds, and may not exceed the interval:
    // with an interval of 200 hundredths, 3 becomes 2. With the defaults, a refresh is followed by
    // passes after roughly 3, 6, 9 and 10 seconds, the last of them due to refresh.
    if (firstDelay > interval / 100) firstDelay = interval / 100;
    for (bool first = true; !g->StopQueueThread.load(); first = false) {
        bool textHeld = false;
        TRY {
            pass(g, first, interval, textHeld);
        } CATCH {
            if (textHeld) g->ScreenTextLock.unlock();
            if (g->ErrorScreen && piciVolumeLevelGet() > 0)
                piciPrintf(g->ErrorScreen, u"_msqDebugQueueInfoThread caught %x will continue\n", CATCH_CODE);
        } END
        // At least one step: with the activity screen closed nothing renews
        // ScreenLastUpdate, and the passes must not follow each other
        // without a pause.
        for (uint32_t waited = 0; waited == 0 || (waited < firstDelay * 1000 && !g->StopQueueThread.load() &&
                                                  hundredths() - g->ScreenLastUpdate < interval);
             waited += 100)
            pitDelay(100);
        if (g->QueueScreen && verbose()) piciPrintf(g->QueueScreen, u"\n");
    }
    {
        // Readers of the list hold this lock, so none can be in the middle of it when it is
        // deleted.
        std::unique_lock textLock(g->ScreenTextLock);
        delete g->TapeActionsList;
        g->TapeActionsList = nullptr;
    }
    // Must come last: msQueueScreenControl destroys both screens once it sees this, and the thread
    // may not touch them afterwards.
    g->RunQueueThread.store(FALSE);
}

// Waits with the media-services mutex handed back 10 ms at a time.
template <class Done>
void waitReleasing(_msMigrationHandle g, Done done) {
    while (!done()) {
        // The caller must hold the mutex, and holds it again on return. Handing it back is what
        // lets the wait end: the thread takes the mutex in each pass, and could not finish one
        // while the caller kept it.
        msMutexSignal(g);
        pitDelay(10);
        msMutexWait(g);
    }
}

}  // namespace

void msQueueScreenControl(BOOLEAN activate, BOOLEAN pauseMode, BOOLEAN fileQueues) {
    _msMigrationHandle g = msGlobalGet();
    msMutexGuard lock(g);
    g->PrintFileQueues = fileQueues;
    if (activate) {
        // Both screens exist before the thread starts: it reads them
        // without the mutex.
        const bool start = !g->QueueScreen;
        if (start) {
            g->QueueScreen = piciScreenCreate(u"msQueueScreen");
            piciScreenAttributeSet(g->QueueScreen, 18, 16);
        }
        piciPauseModeSet(g->QueueScreen, pauseMode);
        if (!g->UserQueueScreen) {
            g->UserQueueScreen = piciScreenCreate(u"Tape Activity");
            piciScreenAttributeSet(g->UserQueueScreen, 31, 17);
            // Makes the last refresh look long past, so that a thread already running fills the
            // new screen soon.
            g->ScreenLastUpdate = 0;
        }
        piciPauseModeSet(g->UserQueueScreen, pauseMode);
        if (start) {
            // Still TRUE from an earlier stop, this would make a new thread leave its loop before
            // the first pass.
            g->StopQueueThread.store(FALSE);
            pitThreadBegin(queueInfoThread, kThreadStack, nullptr, u"ms q screen");
            // Until the flag is up, a deactivation would take the thread for ended and destroy the
            // screens while it starts.
            waitReleasing(g, [&] { return g->RunQueueThread.load() != FALSE; });
        }
        return;
    }
    if (g->QueueScreen) {
        if (g->RunQueueThread.load()) {
            g->StopQueueThread.store(TRUE);
            // The screens may go only after this wait, since the thread uses both in its passes
            // and without the mutex.
            waitReleasing(g, [&] { return g->RunQueueThread.load() == FALSE; });
        }
        piciScreenDestroy(g->QueueScreen);
        g->QueueScreen = nullptr;
    }
    if (g->UserQueueScreen) {
        piciScreenDestroy(g->UserQueueScreen);
        g->UserQueueScreen = nullptr;
    }
}
