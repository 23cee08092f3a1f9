// The journal watch: sleeps on the write positions of the dynamic journals
// the journal writer fills and wakes the monitor as soon as one moves, so
// that a captured change is handed over within the monitor's gather
// rather than at its next pass. The pass every MonitorThreadSleepTime stays
// the safety net: for a kernel that cannot sleep on several words, and for
// journals beyond the most this thread sleeps on.
#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/pi/pie.h"
#include "service/jm/jm_internal.h"
#include "service/jm/jmwake.h"

using namespace jmi;

namespace {

// With more journals than it can sleep on, the watch looks at them all
// this often instead. Otherwise it sleeps until a writer or a new journal
// wakes it: a wake it missed is the monitor's pass's to make up for.
constexpr std::chrono::milliseconds kCrowdedLook{5};
constexpr std::chrono::hours kQuietLook{1};

const uint32_t* positionWord(__jmJournalHandle h) {
    return reinterpret_cast<const uint32_t*>(h->HeaderView + jmWritePositionOffset);
}

// The write positions of every listed dynamic journal, as they are now.
void positionsRead(std::vector<jmWakeWord>& words) {
    _jmGlobalsStruct& g = _jmGlobals;
    pismMutexGuard guard(g.OutboundPolicyListMutex);
    for (void* r = gslListGetAbsolute(g.OutboundPolicyList, 0, 0); r;
         r = gslListGetRelative(g.OutboundPolicyList, r, gslListRecordNext)) {
        _jmPolicySpecMemory* memory = *static_cast<_jmPolicySpecMemory**>(r);
        // The tasks the monitor's pass leaves alone: their journals may be
        // let go of under the list.
        if (specOf(memory)->CurrentStatus == tmpmPolicyStatusCanceling || at(memory->Out.ProcessingError).load())
            continue;
        __gslListHandle list = memory->Out.DynamicJournalList;
        for (void* j = gslListGetAbsolute(list, 0, 0); j; j = gslListGetRelative(list, j, gslListRecordNext)) {
            __jmJournalHandle h = *static_cast<__jmJournalHandle*>(j);
            // Under the journal's mutex, as the monitor reads it: a failed
            // growth of the journal lets go of its header view.
            if (!h->FileMutex) continue;
            pismMutexGuard file(h->FileMutex);
            if (!h->HeaderView) continue;
            words.push_back({positionWord(h), writePositionGet(h), false});
        }
    }
}

// Whether a journal is new since the last look or its position moved.
bool moved(const std::vector<jmWakeWord>& before, const std::vector<jmWakeWord>& now) {
    return std::any_of(now.begin(), now.end(), [&](const jmWakeWord& w) {
        return std::none_of(before.begin(), before.end(),
                            [&](const jmWakeWord& b) { return b.Word == w.Word && b.Value == w.Value; });
    });
}

}  // namespace

void jmi::_jmJournalWatchThread(void* startedFlag) {
    _jmGlobalsStruct& g = _jmGlobals;
    at(g.JournalWatchThreadsActive).fetch_add(1);
    if (startedFlag) at(*static_cast<BOOLEAN*>(startedFlag)).store(TRUE);
    std::vector<jmWakeWord> before, now;
    while (!at(g.ShuttingDown).load()) {
        now.clear();
        // The generation first: a journal listed after this read wakes the
        // sleep below at once.
        now.push_back({&g.WatchGeneration, at(g.WatchGeneration).load(), true});
        TRY {
            positionsRead(now);
        } CATCH {
            trace(1, u"_jmJournalWatchThread: caught an error %x\n", CATCH_CODE);
        } END
        // Read and compared in one step: a position that moved while this
        // thread was not asleep on it woke nobody.
        if (moved(before, now)) jmMonitorWake();
        const auto timeout = now.size() > jmWakeWordsMost ? std::chrono::nanoseconds(kCrowdedLook)
                                                          : std::chrono::nanoseconds(kQuietLook);
        if (jmWakeWordsWait(now, timeout) == jmWakeResult::Unsupported) {
            trace(1, u"_jmJournalWatchThread: this kernel cannot wait on several journals; the monitor's pass hands them over\n");
            break;
        }
        std::swap(before, now);
    }
    at(g.JournalWatchThreadsActive).fetch_sub(1);
}

void jmi::journalWatchRenew() {
    at(_jmGlobals.WatchGeneration).fetch_add(1);
    jmWakeWordWake(&_jmGlobals.WatchGeneration);
}
