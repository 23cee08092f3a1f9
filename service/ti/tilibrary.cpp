// The tape libraries of a storage server as an operator's console drives
// them: the libraries and the media on line in them, the connection a
// console opens to pause a library, and the tapes the operator puts in
// and takes out while it is paused. A session holds its open libraries
// in its record; whatever it still holds when it goes is resumed and
// closed.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gswm.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/cs/csprocs.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms.h"
#include "service/ms/s/mss.h"
#include "service/ms/tm/mstm.h"
#include "service/ti/ti_internal.h"

namespace {

// The entries that open, pause or touch tapes are checked with the tiRoleNotDRMode bit as well.
// Listing the libraries is the one entry of these that is checked without it.
constexpr uint32_t kTape = tiRoleStorageServer | tiRoleNotDRMode;  // 6
constexpr uint32_t kLibraries = tiRoleStorageServer;               // 2
constexpr uint32_t kErrorHeldByOther = 0x90211029;
constexpr uint32_t kStatusPaused = 0x90092775;

// Port, bus and SCSI id joined by dots, so 2, 0 and 5 give "2.0.5". Used for the trace lines only;
// lookups go by ObjectId.
std::u16string libName(const KRmsJukeBoxStruct& j) {
    return kr::format(u"%d.%d.%d", j.PortNumber, j.BusNumber, j.SCSIID);
}

const char16_t* doneSuffix(BOOLEAN done) { return done ? u"" : u" (not completed yet)"; }

// The jukeboxes after the last one returned (handle type 7).
class LibraryScan final : public tiEnumScan {
public:
    // The jukebox is looked up before a slot is asked for, so an exhausted list answers End even
    // when the buffer is full too. The media services mutex is held over both the lookup and the
    // copy, so the record is taken in one piece.
    Fetch next(tiEnumOut& out) override {
        msMutexGuard lock(msGlobalGet());
        _msJBHandle j = mssJukeBoxScan(last_);
        if (!j) return End;
        auto* r = out.slot<KRmsJukeBoxStruct>();
        // last_ has not moved yet, so the jukebox that found no room is the first one the next
        // call returns.
        if (!r) return Full;
        *r = j->Public;
        last_ = j;
        return Record;
    }
    // Repeats the lookup of next() without moving last_, so asking does not skip a record.
    bool more() override {
        msMutexGuard lock(msGlobalGet());
        return mssJukeBoxScan(last_) != nullptr;
    }
    void close() override {}

private:
    _msJBHandle last_ = nullptr;
};

// The media on line in one jukebox after the last one returned (type 8).
class OnlineScan final : public tiEnumScan {
public:
    // The jukebox is fixed when the scan is made. That is why a continued listing needs only its
    // handle and no jukebox id.
    explicit OnlineScan(_msJBHandle jukebox) : jukebox_(jukebox) {}
    // Keeps the order of LibraryScan::next(): End before Full, and last_ moved only after the
    // copy, so a medium that did not fit is offered again.
    Fetch next(tiEnumOut& out) override {
        KRmsOLMStruct* o = mssOLMScan(jukebox_, last_);
        if (!o) return End;
        auto* r = out.slot<KRmsOLMStruct>();
        if (!r) return Full;
        *r = *o;
        last_ = o;
        return Record;
    }
    void close() override {}

private:
    _msJBHandle jukebox_;
    KRmsOLMStruct* last_ = nullptr;
};

uint32_t KRtiLibraryEnum_s(KRcsHandle session, uint32_t handle, uint32_t count, uint32_t* returned,
                           KRmsJukeBoxStruct* libraries) {
    *returned = 0;
    tiServerRoleCheck(kLibraries);
    tiSessionRecord record(session);
    // Asking for the libraries is asking for their changes too.
    record->bLibraryUpdate = true;
    // PeekWhenFull goes together with LibraryScan::more(). OnlineScan does not override more(),
    // and its listing leaves the flag unset.
    tiEnumKind kind;
    kind.Type = __tiHandleTypeLibrary;
    kind.NewZeroIsNothing = true;
    kind.PeekWhenFull = true;
    tiEnumOut out(libraries, count * uint32_t(sizeof(KRmsJukeBoxStruct)), sizeof(KRmsJukeBoxStruct));
    const uint32_t next = tiEnumerate(record.get(), handle, kind, count, out,
                                      [](tiEnumOut&) { return std::make_unique<LibraryScan>(); });
    *returned = out.count();
    return next;
}

// Serves both the first and the continued call. A first call passes handle 0 and a way to make the
// scan; a continued one passes its handle and no opener. The callers zero *returned beforehand, so
// a throw in here leaves them reporting no records.
uint32_t onlineEnumerate(KRcsHandle session, uint32_t handle, const tiEnumOpen& open, uint32_t count,
                         uint32_t* returned, KRmsOLMStruct* media) {
    tiSessionRecord record(session);
    tiEnumKind kind;
    kind.Type = __tiHandleTypeOnline;
    kind.NewZeroIsNothing = true;
    kind.ZeroKeepsHandle = true;
    tiEnumOut out(media, count * uint32_t(sizeof(KRmsOLMStruct)), sizeof(KRmsOLMStruct));
    const uint32_t next = tiEnumerate(record.get(), handle, kind, count, out, open);
    *returned = out.count();
    return next;
}

uint32_t KRtiOnlineEnum_s(KRcsHandle session, uint32_t jukebox, uint32_t count, uint32_t* returned,
                          KRmsOLMStruct* media) {
    *returned = 0;
    tiServerRoleCheck(kTape);
    _msJBHandle j = msjbJukeBoxValidate(jukebox);
    // The lambda keeps the validated jukebox, not its number, so the id is checked once, when the
    // listing starts.
    return onlineEnumerate(session, 0, [j](tiEnumOut&) { return std::make_unique<OnlineScan>(j); }, count,
                           returned, media);
}

uint32_t KRtiOnlineEnumMore_s(KRcsHandle session, uint32_t handle, uint32_t count, uint32_t* returned,
                              KRmsOLMStruct* media) {
    *returned = 0;
    tiServerRoleCheck(kTape);
    // Without an opener this call can only go on with a scan the session already has; it has no
    // jukebox to start another from.
    return onlineEnumerate(session, handle, nullptr, count, returned, media);
}

// Runs `f` on the session's entry for the library, if it holds one.
template <class F>
void openEntryChange(__tiClientState* record, uint32_t jukebox, F f) {
    // The session's handle mutex stays held while `f` runs, so `f` must be short and must not take
    // that mutex again. At most one entry is changed, and a library the session does not hold is
    // passed over silently.
    std::lock_guard lock(record->MutexEnumHandles);
    for (auto it = record->ListOpenLibs.begin(); it != record->ListOpenLibs.end(); ++it)
        if (it->pJB->ObjectId == jukebox) {
            // `f` gets the list as well as the position because closing erases the entry. The
            // iterator may be invalid afterwards, so the loop has to be left at once.
            f(record->ListOpenLibs, it);
            return;
        }
}

// Opens all the libraries or none. The session's list is touched only after the last one opened,
// so a failure leaves no entry behind, and the libraries opened so far are closed again before the
// error goes to the caller.
void KRtiLibrariesOpen_s(KRcsHandle session, uint32_t n, const uint32_t* jukeboxes, uint32_t* handles) {
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    // Runs parallel to `handles` and grows only after a successful open, so its size is also the
    // index of the library that failed. With three libraries and the third refused, size is 2:
    // handles 0 and 1 are closed again, and jukeboxes[2] is the one to ask about.
    std::vector<_msJBHandle> opened;
    uint32_t code = 0;
    TRY {
        for (uint32_t i = 0; i < n; ++i) {
            _msJBHandle j = msjbJukeBoxValidate(jukeboxes[i]);
            handles[i] = uint32_t(msjbJukeBoxOpen(j));
            opened.push_back(j);
            tiPrint(1, u"csHandle %x Opened TapeLib %s\n", tiAddr(session), libName(j->Public));
        }
    } CATCH {
        code = CATCH_CODE;
        for (size_t k = 0; k < opened.size(); ++k) {
            // Each close has its own TRY, so one that fails neither keeps the others open nor
            // replaces the code of the failure that started the undoing.
            TRY {
                msjbJukeBoxClose(int32_t(handles[k]), opened[k]);
            } CATCH {
                tiErrorPrint(u"KRtiLibrariesOpen_s: closing again", CATCH_CODE);
            } END
            tiPrint(1, u"csHandle %x Closed TapeLib %s\n", tiAddr(session), libName(opened[k]->Public));
        }
    } END
    // Thrown once out of the CATCH block: a throw inside it is an assertion
    // of the error layer.
    if (code) {
        std::u16string user, address;
        // The holder is searched only when the open was refused for an existing connection, and
        // only among other sessions. If none of them holds the library, media services' own code
        // is thrown unchanged.
        if (code == msjbErrorConOpen && __tiLibraryHolderFind(record.get(), jukeboxes[opened.size()], user, address)) {
            gseaAttachText(KRgseaUserName, user);
            gseaAttachText(KRgseaSocketIPAddress, address);
            code = kErrorHeldByOther;
        }
        THROW(code);
    }
    // Taken only now, so no media services call runs under the session's mutex. An entry points to
    // the jukebox's public record instead of copying it, and starts as not paused.
    std::lock_guard lock(record->MutexEnumHandles);
    for (uint32_t i = 0; i < n; ++i) record->ListOpenLibs.push_back({&opened[i]->Public, int32_t(handles[i]), false});
}

// Works through the libraries in order and stops at the first failure. Those before it are closed
// and forgotten; the failed one and those after it stay in the session's list, where the release
// finds them when the session goes.
void KRtiLibrariesClose_s(KRcsHandle session, uint32_t n, const uint32_t* jukeboxes, const uint32_t* handles) {
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    for (uint32_t i = 0; i < n; ++i) {
        _msJBHandle j = msjbJukeBoxValidate(jukeboxes[i]);
        msjbJukeBoxClose(int32_t(handles[i]), j);
        tiPrint(1, u"csHandle %x Closed TapeLib %s\n", tiAddr(session), libName(j->Public));
        // Erased after the close, not before: if the close throws, the session still counts as
        // holding the library.
        openEntryChange(record.get(), jukeboxes[i], [](auto& list, auto it) { list.erase(it); });
    }
}

void KRtiLibrariesPause_s(KRcsHandle session, uint32_t n, const uint32_t* jukeboxes, const uint32_t* handles) {
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    for (uint32_t i = 0; i < n; ++i) {
        _msJBHandle j = msjbJukeBoxValidate(jukeboxes[i]);
        // A library that could not stop at once is paused, and reported,
        // by media services once its drive is let go.
        if (msjbJukeBoxPause(int32_t(handles[i]), j)) tiLibraryStatusNotify(&j->Public, kStatusPaused);
        tiPrint(1, u"csHandle %x Paused TapeLib %s\n", tiAddr(session), libName(j->Public));
        // Set even when the library could not stop at once. The pause is then still pending, and a
        // session that goes in the meantime must have it resumed.
        openEntryChange(record.get(), jukeboxes[i], [](auto&, auto it) { it->bPaused = true; });
    }
}

void KRtiLibrariesResume_s(KRcsHandle session, uint32_t n, const uint32_t* jukeboxes, const uint32_t* handles) {
    tiServerRoleCheck(kTape);
    tiSessionRecord record(session);
    for (uint32_t i = 0; i < n; ++i) {
        _msJBHandle j = msjbJukeBoxValidate(jukeboxes[i]);
        // Media services report the resume (0x90092778) once the slots
        // were verified.
        msjbJukeBoxResume(int32_t(handles[i]), j);
        tiPrint(1, u"Resumed TapeLib %s\n", libName(j->Public));
        // Cleared only after the resume call came back. If that throws, the flag stays, and the
        // release resumes the library again when the session goes.
        openEntryChange(record.get(), jukeboxes[i], [](auto&, auto it) { it->bPaused = false; });
    }
}

void KRtiTapeRemove_s(KRcsHandle session, uint32_t jukebox, uint32_t handle, uint32_t medium) {
    tiServerRoleCheck(kTape);
    _msJBHandle j = msjbJukeBoxValidate(jukebox);
    _msOLMHandle o = msjbOLMValidate(medium);
    // Tape and slot are read before the removal because the trace line after it needs them, and
    // the medium's record need not still describe the old place by then.
    const uint32_t tape = o->Public.Media.Id;
    const uint32_t slot = o->Public.HomeSlotNumber;
    BOOLEAN labelPrinted = FALSE;
    const BOOLEAN done = mstmTapeRemove(int32_t(handle), j, o, &labelPrinted);
    tiPrint(1, u"csHandle %x Remove Tape %d from slot %d%s\n", tiAddr(session), tape, slot, doneSuffix(done));
}

// The medium is described by type and number alone; the other fields of its record stay zero. An
// insertion that is not completed yet is no error: the caller gets the same return, and only the
// trace line tells the difference.
void KRtiTapeInsert_s(KRcsHandle session, uint32_t jukebox, uint32_t handle, uint16_t tape, uint32_t type,
                      uint32_t slot) {
    tiServerRoleCheck(kTape);
    _msJBHandle j = msjbJukeBoxValidate(jukebox);
    KRmsMediaStruct media{};
    media.DataType = type;
    media.Id = tape;
    BOOLEAN labelNeeded = FALSE;
    const BOOLEAN done = mstmTapeInsert(int32_t(handle), j, &media, slot, &labelNeeded);
    tiPrint(1, u"csHandle %x Insert Tape %d in slot %d%s\n", tiAddr(session), uint32_t(tape), slot,
            doneSuffix(done));
}

// What a gone session still held, released off the client mutex: the
// resume and close take media services' mutex, under which media
// services tell the sessions of their changes.
struct Released {
    std::vector<__tiLibOpenInfo> Libraries;
    // The gone record's address, kept as a number for the trace lines. The record may be destroyed
    // before the work runs, so it must not be turned back into a pointer.
    uintptr_t Client = 0;
};

// The work's parameter holds the bytes of a pointer, not the object itself. Ownership passes to
// this function, which deletes the object when it ends.
void releaseWork(void* parameter) {
    Released* raw = nullptr;
    std::memcpy(&raw, parameter, sizeof raw);
    const std::unique_ptr<Released> released(raw);
    __tiOpenLibrariesRelease(released->Libraries, released->Client);
    // Counts down after the libraries were released, so the module's stop does not see the worker
    // as done while a library is still being resumed.
    --__tiGlobal.nWorkerThreads;
}

}  // namespace

// Takes the client list's mutex first and a session's handle mutex inside it; other code that
// needs both must keep this order. The asking session is skipped, so a library it holds itself
// gives false.
bool __tiLibraryHolderFind(const __tiClientState* asking, uint32_t jukebox, std::u16string& user,
                           std::u16string& address) {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    for (__tiClientState* r : __tiGlobal.ListClientNotify) {
        if (r == asking) continue;
        std::lock_guard handles(r->MutexEnumHandles);
        const bool holds = std::any_of(r->ListOpenLibs.begin(), r->ListOpenLibs.end(),
                                       [&](const __tiLibOpenInfo& l) { return l.pJB->ObjectId == jukebox; });
        if (!holds) continue;
        // The holder is known from here on, so the answer is true even when its name or address
        // cannot be had. Both texts are set back together on a failure, so a real address never
        // stands beside an unknown user.
        user = address = u"???";
        if (r->csHandle && !r->bInvalidCSHandle) {
            TRY {
                const uint32_t a = csHandlePartnerAddrGet(r->csHandle);
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &a, text, sizeof text);
                address = std::u16string(text, text + std::strlen(text));
                user = r->UserName;
            } CATCH {
                user = address = u"???";
            } END
        }
        return true;
    }
    return false;
}

// Runs on the calling thread and may wait long for a resume, so it must not be called under the
// client mutex. A library that fails is traced, and the next one is still handled.
void __tiOpenLibrariesRelease(const std::vector<__tiLibOpenInfo>& libraries, uintptr_t client) {
    for (const __tiLibOpenInfo& l : libraries) {
        TRY {
            _msJBHandle j = msjbJukeBoxValidate(l.pJB->ObjectId);
            const std::u16string name = libName(j->Public);
            if (l.bPaused) {
                tiPrint(0, u"Resuming Tape Library %s paused by disconnected client %x\n", name, client);
                // The wait after this ends when the library is no longer paused, when media
                // services shut down, or after 6000 rounds, and the close follows in each of these
                // cases.
                msjbJukeBoxResume(l.Handle, j);
                // The resume verifies the slots under the connection: it
                // must have taken the library back before the close.
                for (int waited = 0; j->Public.Paused && !msGlobalGet()->ShutDown.load() && waited < 6000; ++waited)
                    pitDelay(100);
            }
            tiPrint(0, u"Closed Tape Library %s opened by disconnected client %x\n", name, client);
            msjbJukeBoxClose(l.Handle, j);
        } CATCH {
            tiErrorPrint(u"__tiOpenLibrariesRelease", CATCH_CODE);
        } END
    }
}

void __tiOpenLibrariesReleaseLater(__tiClientState* record) {
    auto released = std::make_unique<Released>();
    {
        std::lock_guard lock(record->MutexEnumHandles);
        // The swap empties the record's list under its mutex, so each library is released by one
        // caller only. A second call for the same record finds nothing and returns.
        released->Libraries.swap(record->ListOpenLibs);
    }
    if (released->Libraries.empty()) return;
    released->Client = tiAddr(record);
    Released* raw = released.get();
    // The module's stop waits for the release like for its other workers.
    ++__tiGlobal.nWorkerThreads;
    // Stays false when queueing throws as well as when it returns null; both end in the release on
    // this thread below. The worker count was raised before queueing because the work may finish,
    // and count down, before this function goes on.
    bool queued = false;
    TRY {
        queued = gswmWorkToDo(releaseWork, &raw, sizeof raw, 0) != nullptr;
    } CATCH {
        tiErrorPrint(u"__tiOpenLibrariesRelease: queueing", CATCH_CODE);
    } END
    if (queued) {
        (void)released.release();
        // The work owns the object by now and may already have deleted it, so nothing of it may be
        // read on this path.
        return;
    }
    // No worker will count down for this release, so the count is taken back here before the
    // libraries are released directly.
    --__tiGlobal.nWorkerThreads;
    __tiOpenLibrariesRelease(released->Libraries, released->Client);
}

// Switches all the entries above as one set. They go into the table directly, without the
// tiCommitted wrapper that the policy changes use.
void __tiLibraryEntriesSet(bool on) {
    // Kept after the entries go: a record destroyed later still releases
    // what it opened.
    if (on) __tiGlobal.OpenLibrariesRelease = __tiOpenLibrariesReleaseLater;
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiLibraryEnum_s, KRtiLibraryEnum_s, on);
    tiEntrySet(t.KRtiOnlineEnum_s, KRtiOnlineEnum_s, on);
    tiEntrySet(t.KRtiOnlineEnumMore_s, KRtiOnlineEnumMore_s, on);
    tiEntrySet(t.KRtiLibrariesOpen_s, KRtiLibrariesOpen_s, on);
    tiEntrySet(t.KRtiLibrariesClose_s, KRtiLibrariesClose_s, on);
    tiEntrySet(t.KRtiLibrariesPause_s, KRtiLibrariesPause_s, on);
    tiEntrySet(t.KRtiLibrariesResume_s, KRtiLibrariesResume_s, on);
    tiEntrySet(t.KRtiTapeRemove_s, KRtiTapeRemove_s, on);
    tiEntrySet(t.KRtiTapeInsert_s, KRtiTapeInsert_s, on);
}
