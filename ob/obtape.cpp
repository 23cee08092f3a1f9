// Tape libraries, tapes, tape sets, tape actions, the tape monitor and
// rotation settings.
#include "ob/obtape.h"

#include <algorithm>
#include <cstring>

#include "ob/obexception.h"
#include "ob/obfind.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

// Sends a CObServer's tape-library, tape, tape-set and rotation requests through its Call, Retried
// and Guarded wrappers and turns the replies into objects. The library list is read once and
// cached under m_pInfo->lock; tapes, actions and monitor details find their library in it by id,
// through LibraryOf. LibrariesOpen stores a connection word in each library, which pause, resume,
// close and CObTapeAction::Execute hand back to the server. TapeEvent brings news the other way:
// it updates the cached paused flags, fires the pause and resume callbacks, and keeps the detail
// bytes that GetLibTapeDetails parses on request. The finds and the action list pass a heap object
// as a void* handle from Open through Next to Close, which frees it.
uint32_t tapeWord(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Records asked for in one enumeration call. The same numbers size the receiving buffers, so a
// call must not ask for more than its buffer was built with.
constexpr uint32_t kLibrariesAsked = 2;
constexpr uint32_t kTapesAsked = 10;
constexpr uint32_t kTapeSetsAsked = 2;
constexpr uint32_t kActionsAsked = 5;
// Both lengths are also the sizes of the arrays in CObTapeDetail that the bytes are copied into,
// so they cannot grow without those.
constexpr uint32_t kDetailHead = 32, kRunningStatus = 32;

// A text of an item from `at` up to its terminator or the item's end.
std::u16string itemText(const uint8_t* item, uint32_t n, uint32_t at) {
    std::u16string text;
    // A character needs two bytes, so an odd last byte is left out: with n = 33 and at = 32 the
    // text is empty.
    for (; at + 1 < n; at += 2) {
        const char16_t c = static_cast<char16_t>(item[at] | item[at + 1] << 8);
        if (c == 0) break;
        text += c;
    }
    return text;
}

// For operations that have no neutral answer when the session is gone. Reads such as
// AreAnyUnmountedActiveTapes return an empty result instead.
[[noreturn]] void lost(CObServer* server) { throw obConnectionException(OB_TEXT_SESSION_LOST, server->m_DisplayName); }

}  // namespace

// ---- the library cache ----

int CObServer::GetNumberOfLibraries() {
    {
        // The lock covers only the look at the cache and is released before the calls to the
        // server.
        std::lock_guard lock(m_pInfo->lock);
        if (m_bLibrariesLoaded) return static_cast<int>(m_Libraries.size());
    }
    Connect();
    std::vector<std::shared_ptr<CObLibrary>> read;
    std::vector<KRmsJukeBoxStruct> batch(kLibrariesAsked);
    uint32_t handle = 0;
    // The bound ends the loop even if the server never sets the handle back to 0.
    for (int round = 0; round < OB_BATCH_BOUND; ++round) {
        uint32_t count = 0;
        __gseaInfo eas;
        uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
            return objkLibraryEnum(s, &handle, kLibrariesAsked, &count, batch.data(), e);
        }, eas);
        // Only the very first call is repeated. Nothing has been read yet and the handle is still
        // 0, so a fresh start cannot bring a library twice; later the handle belongs to an
        // enumeration already under way.
        if (code != 0 && obIsSessionCode(code) && handle == 0 && round == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            code = Call([&](KRcsHandle s, __gseaInfo* e) {
                return objkLibraryEnum(s, &handle, kLibrariesAsked, &count, batch.data(), e);
            }, eas);
        }
        // A session code ends the reading with what has arrived; any other code throws and leaves
        // the cache as it was.
        if (code != 0 && obIsSessionCode(code)) break;
        if (code != 0) throw CObKRException(code, &eas);
        // A reported count above the buffer size is cut: a count of 5 still reads 2 records.
        for (uint32_t i = 0; i < std::min(count, kLibrariesAsked); ++i)
            read.push_back(std::make_shared<CObLibrary>(this, batch[i]));
        if (handle == 0) break;
    }
    // A single library keeps an empty location. With two or more, port 2, bus 0 and SCSI id 5 give
    // "2.0.5".
    if (read.size() > 1)
        for (auto& l : read)
            l->m_Location = kr::format(u"%d.%d.%d", static_cast<int32_t>(l->m_Record.PortNumber),
                                       static_cast<int32_t>(l->m_Record.BusNumber),
                                       static_cast<int32_t>(l->m_Record.SCSIID));
    // The finished list replaces the old one under the lock, so other threads find either the old
    // list or the whole new one. Libraries of the old list live on while tapes or actions refer to
    // them.
    std::lock_guard lock(m_pInfo->lock);
    m_Libraries = std::move(read);
    m_bLibrariesLoaded = true;
    return static_cast<int>(m_Libraries.size());
}

// Loads the list if needed and gives null for an index outside it. The pointer is not an owning
// one: the library belongs to the cache and to the objects that share it.
CObLibrary* CObServer::GetLibraryAt(int index) {
    GetNumberOfLibraries();
    std::lock_guard lock(m_pInfo->lock);
    if (index < 0 || static_cast<std::size_t>(index) >= m_Libraries.size()) return nullptr;
    return m_Libraries[static_cast<std::size_t>(index)].get();
}

// Searches the cache only and never asks the server, so an id is also unknown while the list is
// not loaded. Callers that start from an id load the list first.
std::shared_ptr<CObLibrary> CObServer::LibraryOf(uint32_t id) {
    std::lock_guard lock(m_pInfo->lock);
    for (auto& l : m_Libraries)
        if (l->m_Record.ObjectId == id) return l;
    return nullptr;
}

unsigned long CObServer::GetNumberOfSlots() {
    GetNumberOfLibraries();
    std::lock_guard lock(m_pInfo->lock);
    unsigned long slots = 0;
    for (auto& l : m_Libraries) slots += l->m_Record.Slots;
    return slots;
}

int CObServer::ShouldForgetLibraries() {
    std::lock_guard lock(m_pInfo->lock);
    return m_pInfo->librariesForget;
}

// ---- open, close, pause, resume ----

namespace {
// Entry i of each filled vector belongs to the same library, and ids and handles go to the server
// as parallel arrays. The shared pointers let an answer be written back after the lock was
// released, even if the cached list has been replaced.
struct LibraryWords {
    std::vector<uint32_t> ids, handles;
    std::vector<std::shared_ptr<CObLibrary>> libraries;
};
}  // namespace

void CObServer::LibrariesOpen() {
    Connect();
    if (GetNumberOfLibraries() == 0) return;
    LibraryWords w;
    {
        std::lock_guard lock(m_pInfo->lock);
        for (auto& l : m_Libraries) {
            // One library that is already open refuses the whole request, before anything is sent.
            if (l->m_Connection != 0) throw CObLibException(40021);
            w.ids.push_back(l->m_Record.ObjectId);
            w.libraries.push_back(l);
        }
    }
    // The server writes one handle for each id into this array, so it needs its full size before
    // the call.
    w.handles.assign(w.ids.size(), 0);
    // Not opened is no success.
    if (Retried([&](KRcsHandle s, __gseaInfo* e) {
            return objkLibrariesOpen(s, static_cast<uint32_t>(w.ids.size()), w.ids.data(), w.handles.data(), e);
        }))
        lost(this);
    std::lock_guard lock(m_pInfo->lock);
    // The handles come back in the order of the ids, so the index alone pairs them with the
    // libraries.
    for (std::size_t i = 0; i < w.libraries.size(); ++i) w.libraries[i]->m_Connection = w.handles[i];
    m_pInfo->librariesOpen = true;
}

void CObServer::LibrariesClose() {
    if (!IsConnected()) return;
    LibraryWords w;
    {
        std::lock_guard lock(m_pInfo->lock);
        for (auto& l : m_Libraries)
            if (l->m_Connection != 0) {
                w.ids.push_back(l->m_Record.ObjectId);
                w.handles.push_back(l->m_Connection);
                w.libraries.push_back(l);
            }
    }
    if (w.ids.empty()) return;
    __gseaInfo eas;
    const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
        return objkLibrariesClose(s, static_cast<uint32_t>(w.ids.size()), w.ids.data(), w.handles.data(), e);
    }, eas);
    if (obIsSessionCode(code)) return;
    if (code) throw CObKRException(code, &eas);
    std::lock_guard lock(m_pInfo->lock);
    // The connection words are cleared only after the server has agreed; when it reports an error
    // they stay usable for another close.
    for (auto& l : w.libraries) l->m_Connection = 0;
    m_pInfo->librariesOpen = false;
}

// The callback runs at once if every library is paused already, otherwise from TapeEvent when the
// last one reports its pause.
void CObServer::LibrariesPause(LibraryDone done, uintptr_t context) {
    Connect();
    if (GetNumberOfLibraries() == 0) throw CObLibException(40023);
    LibraryWords w;
    {
        std::lock_guard lock(m_pInfo->lock);
        for (auto& l : m_Libraries) {
            // A library that is not open throws before the callback is stored, so a refused pause
            // leaves no new callback behind.
            if (l->m_Connection == 0) throw CObLibException(40022);
            if (l->m_Record.Paused) continue;
            w.ids.push_back(l->m_Record.ObjectId);
            w.handles.push_back(l->m_Connection);
        }
        // The callback must be in place before the request goes out, because the event that
        // completes the pause can arrive before the call returns.
        if (!w.ids.empty()) {
            m_pfnPauseDone = done;
            m_PauseContext = context;
        }
    }
    if (w.ids.empty()) {
        if (done) done(context);
        return;
    }
    if (Retried([&](KRcsHandle s, __gseaInfo* e) {
            return objkLibrariesPause(s, static_cast<uint32_t>(w.ids.size()), w.ids.data(), w.handles.data(), e);
        }))
        lost(this);
}

// The counterpart of LibrariesPause, but it does not connect: without a connection the word list
// stays empty and the callback runs at once.
void CObServer::LibrariesResume(LibraryDone done, uintptr_t context) {
    LibraryWords w;
    if (IsConnected()) {
        std::lock_guard lock(m_pInfo->lock);
        if (m_Libraries.empty()) throw CObLibException(40023);
        for (auto& l : m_Libraries) {
            if (l->m_Connection == 0) throw CObLibException(40022);
            if (!l->m_Record.Paused) continue;
            w.ids.push_back(l->m_Record.ObjectId);
            w.handles.push_back(l->m_Connection);
        }
        // Stored before the request for the same reason as in LibrariesPause, and left alone when
        // no library is paused.
        if (!w.ids.empty()) {
            m_pfnResumeDone = done;
            m_ResumeContext = context;
        }
    }
    if (w.ids.empty()) {
        if (done) done(context);
        return;
    }
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkLibrariesResume(s, static_cast<uint32_t>(w.ids.size()), w.ids.data(), w.handles.data(), e);
    });
}

// ---- the tape monitor ----

void CObServer::LibSetNotify(uint32_t kind, TapeMonitor callback, uintptr_t context) {
    bool had;
    {
        std::lock_guard lock(m_pInfo->lock);
        // Kind 1 selects the main-status slot, any other kind the details slot; the context below
        // is chosen by the same test, so the two stay a pair.
        TapeMonitor& slot = kind == 1 ? m_pfnLibMainStatus : m_pfnTapeDetails;
        had = slot != nullptr;
        slot = callback;
        (kind == 1 ? m_LibMainStatusContext : m_TapeDetailsContext) = context;
    }
    // Clearing a slot that was empty changes nothing at the server, so no request is sent.
    if (!had && !callback) return;
    // Switching off without a connection is only a local matter; the slot is already empty by now.
    if (!callback && !IsConnected()) return;
    Retried([&](KRcsHandle s, __gseaInfo* e) { return objkTapeMonitorNotify(s, kind, callback ? 1 : 0, e); });
}

void CObServer::LibSetNotifyMainStatus(TapeMonitor callback, uintptr_t context) { LibSetNotify(1, callback, context); }
void CObServer::LibSetNotifyTapeDetails(TapeMonitor callback, uintptr_t context) { LibSetNotify(2, callback, context); }

// Appends to the vector and does not clear it. The library lookup is passed in, so the walk needs
// no server. Each accepted item is at least 32 bytes long, which guarantees that the loop moves
// on.
void obTapeDetailsParse(const uint8_t* items, uint32_t bytes,
                        const std::function<std::shared_ptr<CObLibrary>(uint32_t)>& library,
                        std::vector<CObTapeDetail>& details) {
    uint32_t at = 0;
    auto bad = [](const char* text) { kr::debugOutput(text); };
    while (at < bytes) {
        const uint8_t* item = items + at;
        const uint32_t left = bytes - at;
        // Fewer than 4 bytes cannot hold a length; the 0 makes the next check end the walk.
        const uint32_t n = left >= 4 ? tapeWord(item) : 0;
        // Both lengths are tested because the fixed head is read below: an item claiming 40 bytes
        // with 20 left stops here, one claiming 200 with 96 left stops at the next check.
        if (n < kDetailHead || left < kDetailHead) return bad("OB: Bad tape details - nBytes < sizeof(KRtiEventTapeDetailInfo)\n");
        if (n > left) return bad("OB: Bad tape details, nBytes > nBytesRemaining\n");
        const uint32_t jukebox = tapeWord(item + 8);
        std::shared_ptr<CObLibrary> lib;
        // Id 0 means an item without a library and is not looked up.
        if (jukebox != 0 && !(lib = library(jukebox))) return bad("OB: Bad tape details - unknown library ID\n");
        CObTapeDetail d;
        std::memcpy(d.m_Item, item, kDetailHead);
        d.m_pLibrary = lib;
        const uint32_t rso = tapeWord(item + 28);
        if (rso != 0) {
            // The subtraction comes after the test of rso > n, so it cannot wrap. In an item of 96
            // bytes an offset of 64 leaves 32 and fits, while 80 leaves 16 and is refused.
            if (rso > n || n - rso < kRunningStatus)
                return bad("OB: Bad tape details: running status offset + size doesn't fit\n");
            const uint8_t* rs = item + rso;
            const uint32_t object = tapeWord(rs);
            // The object offset counts from the start of the item, not of the running status, and
            // may not point into the status itself: with the status at 32, offsets 32 to 63 are
            // refused and 64 is accepted.
            if (object >= n || (object >= rso && object < rso + kRunningStatus))
                return bad("OB: Bad tape details - invalid ProcessedObjectOffset\n");
            const uint32_t type = tapeWord(rs + 12);
            // Only type 0 carries a policy name. Type 1 leaves m_PolicyName empty and its policy
            // offset is not looked at.
            if (type == 0) {
                const uint32_t policy = tapeWord(rs + 20);
                if (policy == 0 || policy >= n) return bad("OB: Bad tape details - invalid PolicyNameOffset\n");
                d.m_PolicyName = itemText(item, n, policy);
            } else if (type != 1) {
                return bad("OB: Bad tape details - invalid KRmsTapeActionRunningStatusType\n");
            }
            // Allocated after the checks; a null pointer tells the reader that the item has no
            // running status.
            d.m_pRunningStatus = std::make_unique<std::array<uint8_t, 32>>();
            std::memcpy(d.m_pRunningStatus->data(), rs, kRunningStatus);
            d.m_ObjectName = itemText(item, n, object);
        }
        // Reached only when the item has passed every check, so a bad item leaves no half-filled
        // entry.
        details.push_back(std::move(d));
        at += n;
    }
}

void CObServer::GetLibTapeDetails(std::vector<CObTapeDetail>& details) {
    // The list must be loaded first, since the parser resolves each library id through the cache.
    GetNumberOfLibraries();
    // Held during the whole parse so that TapeEvent cannot replace the bytes being read. LibraryOf
    // takes the same lock again on this thread, so it has to be a lock that allows this.
    std::lock_guard lock(m_pInfo->lock);
    // Nothing can be given until a details event has been stored by TapeEvent.
    if (!m_bTapeDetails) throw CObLibException(40025);
    details.clear();
    obTapeDetailsParse(m_TapeDetails.data(), static_cast<uint32_t>(m_TapeDetails.size()),
                       [this](uint32_t id) { return LibraryOf(id); }, details);
}

void CObServer::TapeEvent(uint32_t type, const uint8_t* e, uint32_t n) {
    // The lock stays held while the callbacks below run. The caller must pass at least 16 bytes
    // for types 16 and 21 and at least 12 for type 20.
    std::lock_guard lock(m_pInfo->lock);
    if (type == 16) {
        // Without a list there are no flags to update; a later read brings the paused state in the
        // server's records.
        if (!m_bLibrariesLoaded) return;
        const uint32_t id = tapeWord(e + 8), status = tapeWord(e + 12);
        for (auto& l : m_Libraries) {
            if (l->m_Record.ObjectId != id) continue;
            if (status == OB_LIBRARY_PAUSED) l->m_Record.Paused = 1;
            if (status == OB_LIBRARY_RESUMED) l->m_Record.Paused = 0;
        }
        // Completion is judged over the whole list, not the one library reported. With two
        // libraries, the first pause event leaves this false and the second makes it true.
        const bool all = std::all_of(m_Libraries.begin(), m_Libraries.end(), [](auto& l) { return l->m_Record.Paused; });
        const bool none = std::none_of(m_Libraries.begin(), m_Libraries.end(), [](auto& l) { return l->m_Record.Paused; });
        if (status == OB_LIBRARY_PAUSED && m_pfnPauseDone && all) {
            LibraryDone done = m_pfnPauseDone;
            // Cleared before the call, so the callback fires once and may itself start another
            // pause without its new callback being wiped.
            m_pfnPauseDone = nullptr;
            done(m_PauseContext);
        }
        if (status == OB_LIBRARY_RESUMED && m_pfnResumeDone && none) {
            LibraryDone done = m_pfnResumeDone;
            // The same order as for the pause: a resume started inside the callback keeps its own
            // entry.
            m_pfnResumeDone = nullptr;
            done(m_ResumeContext);
        }
    } else if (type == 20) {
        if (m_pfnLibMainStatus) m_pfnLibMainStatus(m_LibMainStatusContext, this, tapeWord(e + 8));
    } else if (type == 21) {
        // Details are kept only while someone listens; otherwise an earlier copy stays as it was.
        if (!m_pfnTapeDetails) return;
        // The bytes after the 16-byte head are copied because they are parsed later. They are
        // stored before the callback, so it can call GetLibTapeDetails right away.
        m_TapeDetails.assign(e + 16, e + n);
        m_bTapeDetails = true;
        m_pfnTapeDetails(m_TapeDetailsContext, this, tapeWord(e + 8));
    }
}

// ---- tape actions ----

namespace {
// What the void* handle of an action list points to. A nonzero scan means the server still has the
// enumeration open.
struct ObActionList {
    ObBatch<KRtiTapeActionStruct> batch{kActionsAsked};
};
}  // namespace

void* CObServer::TapeActionListOpen(int selector, uint32_t* status, int* paused) {
    Connect();
    // TapeActionListNext matches each action to a library through the cache, which must therefore
    // be filled.
    GetNumberOfLibraries();
    auto list = std::make_unique<ObActionList>();
    uint32_t anyPaused = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) {
            return objkTapeActionEnumOpen(s, &list->batch.scan, static_cast<uint8_t>(selector), status, &anyPaused, e);
        }))
        anyPaused = 0;
    if (paused) *paused = anyPaused ? 1 : 0;
    // Ownership passes to the caller, who gives it back through TapeActionListClose.
    return list.release();
}

int CObServer::TapeActionListNext(void* handle, CObTapeAction& action) {
    auto* list = static_cast<ObActionList*>(handle);
    return list->batch.Next(
        [&](ObBatch<KRtiTapeActionStruct>& b) {
            __gseaInfo eas;
            const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
                return objkTapeActionEnum(s, &b.scan, kActionsAsked, &b.count, b.records.data(), e);
            }, eas, false);
            // A session code ends the list quietly. With scan at 0, TapeActionListClose sends no
            // request either.
            if (obIsSessionCode(code)) b.count = b.scan = 0;
            else if (code) throw CObKRException(code, &eas);
        },
        [&](const KRtiTapeActionStruct& r) {
            std::shared_ptr<CObLibrary> lib = LibraryOf(r.idLibrary);
            // An action is refused without a known library, whose id and connection Execute sends,
            // or with a type other than insert and remove.
            if (!lib || (r.Type != 1 && r.Type != 2)) throw CObLibException(40019);
            // The caller may reuse one object for the whole list; the reset keeps an insert's job
            // name out of the remove that follows.
            action = CObTapeAction();
            action.m_Type = r.Type;
            if (r.Type == 1) {
                action.m_InsertReason = r.InsertReason;
                // The length is bounded because a name of the full 260 characters has no
                // terminator.
                action.m_JobName.assign(r.JobName, kr::u16nlen(r.JobName, 260));
            } else {
                action.m_RemoveReason = r.RemoveReason;
            }
            action.m_Slot = r.Slot;
            action.m_Tape = CObTape(this, lib, r.OLM);
            action.m_pLibrary = lib;
        },
        false);
}

void CObServer::TapeActionListClose(void* handle) {
    std::unique_ptr<ObActionList> list(static_cast<ObActionList*>(handle));
    if (list->batch.scan == 0) return;
    __gseaInfo eas;
    uint32_t count = 0;
    // Asking for 0 records with the open scan is how the enumeration is given up early. The result
    // is ignored here, while TapeFindClose and TapeSetFindClose throw on other than session codes.
    Call([&](KRcsHandle s, __gseaInfo* e) {
        return objkTapeActionEnum(s, &list->batch.scan, 0, &count, list->batch.records.data(), e);
    }, eas, false);
}

CObTapeAction::CObTapeAction(const CObTape& tape)
    : m_Tape(tape), m_pLibrary(tape.m_pLibrary), m_Type(2), m_RemoveReason(4), m_Slot(tape.m_Record.HomeSlotNumber),
      m_Word1(1) {}

void CObTapeAction::Execute() {
    CObServer* server = m_Tape.m_pServer;
    const uint32_t id = m_pLibrary ? m_pLibrary->m_Record.ObjectId : 0;
    // Read when the action runs, not when it was made, so a library opened in between is used with
    // its current connection.
    const uint32_t connection = m_pLibrary ? m_pLibrary->m_Connection : 0;
    __gseaInfo eas;
    const uint32_t code = server->Call([&](KRcsHandle s, __gseaInfo* e) {
        // An insert names the tape by its media id and gives the target slot; a remove names it by
        // its object id and does not send m_Slot.
        if (m_Type == 1)
            return objkTapeInsert(s, id, connection, m_Tape.m_Record.Media.Id, m_Tape.m_Record.Media.DataType, m_Slot,
                                  e);
        return objkTapeRemove(s, id, connection, m_Tape.m_Record.ObjectId, e);
    }, eas, false);
    if (obIsSessionCode(code)) lost(server);
    if (code) throw CObKRException(code, &eas);
}

// ---- tapes and tape sets ----

void CObTape::Function(uint32_t operation, uint32_t flag) {
    // A tape operation does not open a connection by itself: without one it throws at once.
    if (!m_pServer->IsConnected()) lost(m_pServer);
    __gseaInfo eas;
    const uint32_t code = m_pServer->Call([&](KRcsHandle s, __gseaInfo* e) {
        return objkTapeFunction(s, operation, m_Record.Media.Id, flag, e);
    }, eas, false);
    if (obIsSessionCode(code)) lost(m_pServer);
    if (code) throw CObKRException(code, &eas);
}

void CObTape::Lost() { Function(1, 0); }
void CObTape::Found() { Function(2, 0); }
void CObTape::Recycle() { Function(3, 0); }
// The only operation that uses the flag; the others send 0.
void CObTape::Permanent(int flag) { Function(4, static_cast<uint32_t>(flag)); }
void CObTape::Import() { Function(5, 0); }

void CObTapeSet::Operation(uint32_t operation, uint32_t parameter) {
    __gseaInfo eas;
    const uint32_t code = m_pServer->Call([&](KRcsHandle s, __gseaInfo* e) {
        // The set is named by the find's handle together with its own, so both must come from the
        // same TapeSetFindNext.
        return objkRotBinDoOperation(s, m_Enumeration, m_Record.Handle, operation, &parameter, e);
    }, eas);
    if (obIsSessionCode(code)) lost(m_pServer);
    if (code) throw CObKRException(code, &eas);
}

void CObTapeSet::Recycle() { Operation(1, 0); }
void CObTapeSet::Permanent(int permanent) { Operation(2, permanent ? 1 : 0); }

int CObServer::AreAnyUnmountedActiveTapes() {
    uint32_t result = 0;
    // A lost session gives the same answer as no such tapes.
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkTapeUnmountedActiveCheck(s, &result, e); })) return 0;
    return result ? 1 : 0;
}

// ---- rotation ----

void CObServer::GetRotationInfo(CObRotationInfo& first, CObRotationInfo& second, unsigned long* options) {
    // Read into locals first, so a lost session leaves the caller's objects and options untouched.
    KRpmmsRotationInfoStruct a{}, b{};
    uint32_t word = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkGetRotationInfo(s, &a, &b, &word, e); })) return;
    first.m_Info = a;
    second.m_Info = b;
    if (options) *options = word;
}

void CObServer::SetRotationInfo(const CObRotationInfo* first, const CObRotationInfo* second, unsigned long options) {
    // Unlike the read, a setting that did not arrive throws. Both pointers are dereferenced and
    // must not be null.
    if (Retried([&](KRcsHandle s, __gseaInfo* e) {
            return objkSetRotationInfo(s, &first->m_Info, &second->m_Info, static_cast<uint32_t>(options), e);
        }))
        lost(this);
}

// ---- the tape finds ----

namespace {
using ObTapeBatch = ObBatch<KRtiTapeStruct>;
using ObTapeSetBatch = ObBatch<KRtiRotationBinStruct>;

// The tapes of a library, all read at Open, by home slot.
struct ObOnlineFind {
    std::shared_ptr<CObLibrary> library;
    std::vector<KRmsOLMStruct> tapes;
    std::size_t next = 0;
};
}  // namespace

void* CObServer::TapeFindOpen() {
    auto batch = std::make_unique<ObTapeBatch>(kTapesAsked);
    // The first batch is fetched here, so TapeFindNext can begin with records already at hand.
    Retried([&](KRcsHandle s, __gseaInfo* e) {
        return objkTapeEnum(s, &batch->scan, kTapesAsked, &batch->count, batch->records.data(), e);
    });
    return batch.release();
}

int CObServer::TapeFindNext(void* handle, CObTape& tape) {
    auto* batch = static_cast<ObTapeBatch*>(handle);
    return batch->Next(
        [&](ObTapeBatch& b) {
            __gseaInfo eas;
            const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
                return objkTapeEnum(s, &b.scan, kTapesAsked, &b.count, b.records.data(), e);
            }, eas, false);
            if (obIsSessionCode(code)) b.count = b.scan = 0;
            else if (code) throw CObKRException(code, &eas);
        },
        [&](const KRtiTapeStruct& r) {
            std::shared_ptr<CObLibrary> lib;
            // A tape with library id 0 gets a null library. For the others the list is loaded
            // here, because TapeFindOpen does not do it; an id still unknown after that throws.
            if (r.idLibrary != 0) {
                GetNumberOfLibraries();
                lib = LibraryOf(r.idLibrary);
                if (!lib) throw CObLibException(40020);
            }
            tape = CObTape(this, lib, r.OLM);
        },
        false);
}

void CObServer::TapeFindClose(void* handle) {
    std::unique_ptr<ObTapeBatch> batch(static_cast<ObTapeBatch*>(handle));
    // Scan is 0 once the enumeration has ended, and then there is nothing to give up at the
    // server.
    if (batch->scan == 0) return;
    __gseaInfo eas;
    uint32_t count = 0;
    const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
        return objkTapeEnum(s, &batch->scan, 0, &count, batch->records.data(), e);
    }, eas, false);
    // The unique_ptr frees the batch even when this throws.
    if (code && !obIsSessionCode(code)) throw CObKRException(code, &eas);
}

void* CObServer::TapeSetFindOpen() {
    auto batch = std::make_unique<ObTapeSetBatch>(kTapeSetsAsked);
    Retried([&](KRcsHandle s, __gseaInfo* e) {
        return objkRotationBinEnum(s, &batch->scan, kTapeSetsAsked, &batch->count, batch->records.data(), e);
    });
    return batch.release();
}

int CObServer::TapeSetFindNext(void* handle, CObTapeSet& set) {
    auto* batch = static_cast<ObTapeSetBatch*>(handle);
    // A batch short of 2 was the last: the server is not asked again.
    if (batch->next >= batch->count && batch->count < kTapeSetsAsked) return 0;
    return batch->Next(
        [&](ObTapeSetBatch& b) {
            __gseaInfo eas;
            const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
                return objkRotationBinEnum(s, &b.scan, kTapeSetsAsked, &b.count, b.records.data(), e);
            }, eas, false);
            if (obIsSessionCode(code)) b.count = b.scan = 0;
            else if (code) throw CObKRException(code, &eas);
        },
        [&](const KRtiRotationBinStruct& r) {
            set.m_pServer = this;
            set.m_Enumeration = batch->scan;
            set.m_Record = r;
        },
        false);
}

void CObServer::TapeSetFindClose(void* handle) {
    std::unique_ptr<ObTapeSetBatch> batch(static_cast<ObTapeSetBatch*>(handle));
    if (batch->scan == 0) return;
    __gseaInfo eas;
    uint32_t count = 0;
    const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
        return objkRotationBinEnum(s, &batch->scan, 0, &count, batch->records.data(), e);
    }, eas, false);
    if (code && !obIsSessionCode(code)) throw CObKRException(code, &eas);
}

void* CObServer::OnlineFindOpen(CObLibrary* library) {
    auto find = std::make_unique<ObOnlineFind>();
    // Taken from the cache as a shared pointer, so the tapes handed out keep the library alive.
    find->library = LibraryOf(library->m_Record.ObjectId);
    std::vector<KRmsOLMStruct> block(kTapesAsked);
    uint32_t handle = 0;
    for (int round = 0; round < OB_BATCH_BOUND; ++round) {
        uint32_t count = 0;
        __gseaInfo eas;
        const uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) {
            return objkOnlineEnum(s, &handle, library->m_Record.ObjectId, kTapesAsked, &count, block.data(), e);
        }, eas, false);
        // Throws instead of returning part of the tapes; what was read so far is freed with the
        // find.
        if (obIsSessionCode(code)) lost(this);
        if (code) throw CObKRException(code, &eas);
        find->tapes.insert(find->tapes.end(), block.begin(), block.begin() + std::min(count, kTapesAsked));
        if (handle == 0) break;
    }
    // Sorting by slot needs all tapes at once, which is why Open reads them all. Equal slots keep
    // the server's order: slots 3, 1, 3 become 1, 3, 3.
    std::stable_sort(find->tapes.begin(), find->tapes.end(),
                     [](const KRmsOLMStruct& a, const KRmsOLMStruct& b) { return a.HomeSlotNumber < b.HomeSlotNumber; });
    return find.release();
}

int CObServer::OnlineFindNext(void* handle, CObTape& tape) {
    auto* find = static_cast<ObOnlineFind*>(handle);
    if (find->next >= find->tapes.size()) return 0;
    tape = CObTape(this, find->library, find->tapes[find->next++]);
    return 1;
}

// Needs no request, as the find holds only its own copies.
void CObServer::OnlineFindClose(void* handle) { delete static_cast<ObOnlineFind*>(handle); }

void* CObLibrary::OnlineFindOpen() { return m_pServer->OnlineFindOpen(this); }
int CObLibrary::OnlineFindNext(void* handle, CObTape& tape) { return m_pServer->OnlineFindNext(handle, tape); }
void CObLibrary::OnlineFindClose(void* handle) { m_pServer->OnlineFindClose(handle); }
