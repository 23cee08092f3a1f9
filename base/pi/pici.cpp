// Console screens: the screen list, records, writing text and logs.
#include "base/pi/pici.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/gs/gscb.h"
#include "base/gs/gsea.h"
#include "base/pi/pici_internal.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "base/pi/pii.h"
#include "base/prf/prf.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace {

// Guards the screen list and the screens in it; null while the layer is down. It must allow the
// same thread to take it again: piciScreenDestroy holds it while calling piciLogStop, and
// _piciRecordEmit locks it under callers that already do.
__pismMutex consoleMutex = nullptr;
// Says that the layer can be used, whereas started says that start-up has been claimed. Start-up
// sets started first and shutdown clears it last, so initialised is true only within that span.
std::atomic<bool> initialised{false};
std::atomic<bool> started{false};
// Counts the callers now inside the layer; piciDeinitialize waits for it to reach zero before it
// frees the screens.
std::atomic<int> inProgress{0};
std::atomic<uint32_t> volumeLevel{1};
bool logFilesAllowed = true;
std::atomic<bool> mono{false};
std::atomic<bool> insertMode{false};
// Holds the last number given out. At 255 the next one wraps to 0, which gives the first screen,
// "Default Output", the number that _piciResolve looks for.
uint8_t numberBase = 255;
std::atomic<uint32_t> lostPrintfs{0};
std::atomic<uint32_t> lastLostCode{0};
uint32_t* printfCounter = nullptr;

// Never destroyed: threads still running when the process exits may touch
// it after static destructors have run.
std::list<__piciScreen>& screenList() {
    static auto* list = new std::list<__piciScreen>;
    return *list;
}

constexpr uint16_t kColumns = 80;
constexpr uint16_t kRows = 25;

// Stores a unit low byte first, whatever the byte order of the machine, and moves the caller's
// pointer on.
void put16(uint8_t*& p, char16_t c) {
    *p++ = static_cast<uint8_t>(c & 0xFF);
    *p++ = static_cast<uint8_t>(c >> 8);
}

// Searches upward from the last number given, so a number just released is not reused at once. The
// new screen is already in the list with number 0 from its memset, hence self is skipped;
// otherwise 0 would look taken. Once 256 tries find nothing free, the next number in turn is
// shared with an existing screen.
uint8_t numberAssign(const __piciScreen* self) {
    for (int tries = 0; tries < 256; ++tries) {
        auto candidate = static_cast<uint8_t>(numberBase + 1 + tries);
        bool used = std::any_of(screenList().begin(), screenList().end(), [&](const __piciScreen& s) {
            return &s != self && s.ScreenNumber == candidate;
        });
        if (!used) {
            numberBase = candidate;
            return candidate;
        }
    }
    numberBase = static_cast<uint8_t>(numberBase + 1);
    return numberBase;
}

// The payload is the flag, a zero byte, the name and a zero unit: a two-letter name takes 2 + 4 +
// 2 = 8 bytes.
void screenCreateRecord(__piciScreen* s, uint8_t newFlag) {
    uint8_t payload[4 + 2 * PICI_NAME_LENGTH];
    uint8_t* p = payload;
    *p++ = newFlag;
    *p++ = 0;
    std::u16string_view name(s->ScreenName);
    for (char16_t c : name) put16(p, c);
    put16(p, 0);
    _piciRecordEmit(s, __piciTagScreenCreate, payload, static_cast<size_t>(p - payload));
}

void timeRecord(__piciScreen* s) {
    pidtTime now = pidtTimeGet(nullptr);
    uint8_t payload[4];
    std::memcpy(payload, &now, 4);
    _piciRecordEmit(s, __piciTagTimeRecord, payload, 4);
}

void logChar(__piciScreen* s, char16_t c) {
    // Carriage returns are left out, so lines in the log end in a bare newline.
    if (!s->LogFile || c == u'\r') return;
    std::string bytes = kr::toOs(std::u16string_view(&c, 1));
    std::fwrite(bytes.data(), 1, bytes.size(), s->LogFile);
    // Flushing after each character keeps the file complete up to the last one written, even if
    // the process dies.
    std::fflush(s->LogFile);
}

// Sends a character to the log at once but only gathers it for the record. A batch carries a
// single attribute, which is why onScreen flushes pending text before an operation may change the
// colours.
void collect(__piciScreen* s, char16_t c) {
    logChar(s, c);
    s->CharBuffer[s->CharCount++] = c;
    s->CharAttribute = s->AttributeNormal;
    if (s->CharCount >= PICI_STRINGPUT_MAX) _piciFlush(s);
}

void newLine(__piciScreen* s) {
    // On the last row, 24, the row stays where it is and only the column returns to 0.
    if (s->CursorYPosition < kRows - 1) ++s->CursorYPosition;
    s->CursorXPosition = 0;
    if (s->PauseOnFullScreen && ++s->PauseLineCount >= kRows) s->PauseLineCount = 0;
}

void writeChar(__piciScreen* s, char16_t c) {
    if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') {
        // Other control characters are shown as their number: 7 comes out as "[7]". The recursion
        // ends there, since brackets and digits are all above 0x1F.
        for (char16_t d : kr::format(u"[%d]", static_cast<uint32_t>(c))) writeChar(s, d);
        return;
    }
    switch (c) {
    case u'\t':
        // Writes at least one space, then goes on to the next multiple of 4: from column 5 it
        // writes three and stops at 8. From column 78 the second space wraps the line to column 0,
        // which also ends the loop.
        do writeChar(s, u' ');
        while (s->CursorXPosition % 4 != 0);
        return;
    case u'\n':
        // An empty line gets a time record too, because no character before the newline has caused
        // one.
        if (s->CursorXPosition == 0) timeRecord(s);
        collect(s, u'\r');
        collect(s, u'\n');
        newLine(s);
        return;
    case u'\r':
        collect(s, u'\r');
        s->CursorXPosition = 0;
        return;
    default:
        if (s->CursorXPosition == 0) timeRecord(s);
        collect(s, c);
        // The 80th character moves the tracked cursor to the next row, but no carriage return or
        // newline is added to the text.
        if (++s->CursorXPosition >= kColumns) newLine(s);
    }
}

// Releases what the screen owns but leaves its list entry to the caller. The pointers are cleared,
// so a second call finds nothing to free.
void screenFree(__piciScreen& s) {
    if (s.RecallBuffer) gscbFree(s.RecallBuffer);
    if (s.InputBuffer) gscbFree(s.InputBuffer);
    s.RecallBuffer = s.InputBuffer = nullptr;
    if (s.LogFile) {
        std::fclose(s.LogFile);
        s.LogFile = nullptr;
    }
}

// A relative log name is kept with the service's other logs.
std::u16string logPath(const char16_t* name) {
    std::u16string n(name);
    // A volume or a leading slash of either kind makes the name absolute, and it is then used
    // unchanged.
    bool absolute = kr::fs::hasVolume(n) || (!n.empty() && (n[0] == u'/' || n[0] == u'\\'));
    if (absolute) return n;
    return kr::fromOs(kr::rootSub("log")) + u"/" + n;
}

}  // namespace

// ---- state ----

__pismMutex _piciMutex() { return consoleMutex; }
bool _piciUp() { return initialised.load(); }
std::list<__piciScreen>& _piciScreens() { return screenList(); }
bool _piciMonoGet() { return mono.load(); }
void _piciMonoSet() { mono.store(true); }
bool _piciInsertModeGet() { return insertMode.load(); }
void _piciInsertModeToggle() { insertMode.store(!insertMode.load()); }

// Reports the writes that _piciWrite gave up on and, if asked, the error code of the latest one.
uint32_t _piciLostPrintfsGet(uint32_t* lastCode) {
    if (lastCode) *lastCode = lastLostCode.load();
    return lostPrintfs.load();
}

// Callers construct this before _piciLayerCheck. Shutdown clears initialised before it reads the
// count, so a caller either sees the layer down and throws or is counted and waited for.
_piciInProgress::_piciInProgress() { inProgress.fetch_add(1); }
_piciInProgress::~_piciInProgress() { inProgress.fetch_sub(1); }

void _piciLayerCheck() {
    if (!initialised.load()) THROW(0x90000826);
}

// A null handle stands for the default screen; any other handle is returned as it is. The caller
// must hold the console mutex, since the list is walked here, and must expect null when there is
// no default screen.
__piciScreen* _piciResolve(__piciScreenHandle screen) {
    if (screen) return screen;
    for (auto& s : screenList())
        if (s.ScreenNumber == 0 && std::u16string_view(s.ScreenName) == u"Default Output") return &s;
    return nullptr;
}

__piciScreen* _piciScreenByNumber(uint8_t number) {
    for (auto& s : screenList())
        if (s.ScreenNumber == number) return &s;
    return nullptr;
}

// ---- records ----

void _piciRecordEmit(__piciScreen* s, uint8_t kind, const uint8_t* payload, size_t length) {
    uint8_t record[PICI_RECORD_MAX];
    size_t padded = length + (length & 1);
    if (padded + 4 > PICI_RECORD_MAX) return;
    record[0] = kind;
    record[1] = static_cast<uint8_t>(padded);
    record[2] = s->ScreenNumber;
    record[3] = 0;
    if (length) std::memcpy(record + 4, payload, length);
    if (padded != length) record[4 + length] = 0;
    size_t total = padded + 4;
    pismMutexGuard lock(_piciMutex());
    // Creation and destruction are delivered but not kept in the recall buffer, which holds only
    // what happened on the screen.
    if (kind == __piciTagScreenCreate || kind == __piciTagScreenDestroy) {
        _piciServerDeliver(s, record, total, true);
        return;
    }
    if (s->RecallBuffer) {
        // The free space can be split by the wrap: ask for room in one piece.
        while (!gscbRecordFits(s->RecallBuffer, static_cast<uint32_t>(total)) &&
               gscbUsedSpaceGet(s->RecallBuffer) > 0)
            gscbDataRelease(s->RecallBuffer);
        // A record too big even for the emptied buffer is missing from recall but is still
        // delivered below.
        if (gscbRecordFits(s->RecallBuffer, static_cast<uint32_t>(total)))
            gscbDataAdd(s->RecallBuffer, record, static_cast<uint32_t>(total), FALSE);
    }
    _piciServerDeliver(s, record, total, false);
}

// Sends the gathered characters as one record: attribute, zero byte, text, zero unit. "Hi" with
// its carriage return and newline takes 2 + 8 + 2 = 12 bytes.
void _piciFlush(__piciScreen* s) {
    if (s->CharCount == 0) return;
    uint8_t payload[4 + 2 * PICI_STRINGPUT_MAX];
    uint8_t* p = payload;
    *p++ = s->CharAttribute;
    *p++ = 0;
    for (int i = 0; i < s->CharCount; ++i) put16(p, s->CharBuffer[i]);
    put16(p, 0);
    // Reset before the record is emitted, so text is not sent a second time if emitting throws.
    s->CharCount = 0;
    _piciRecordEmit(s, __piciTagCharPut, payload, static_cast<size_t>(p - payload));
}

void _piciCursorMove(__piciScreen* s, uint16_t column, uint16_t row) {
    // Does nothing, not even a flush, when the cursor is already there.
    if (s->CursorXPosition == column && s->CursorYPosition == row) return;
    s->CursorXPosition = column;
    s->CursorYPosition = row;
    _piciFlush(s);
    uint8_t payload[2] = {static_cast<uint8_t>(column), static_cast<uint8_t>(row)};
    _piciRecordEmit(s, __piciTagOutputPositionSet, payload, 2);
}

// ---- screens ----

__piciScreenHandle piciScreenCreate(const char16_t* name) {
    _piciInProgress busy;
    _piciLayerCheck();
    // The name is cut before the search, so two long names that agree in their first
    // PICI_NAME_LENGTH - 1 units lead to the same screen. Null is treated as an empty name.
    std::u16string_view n = name ? std::u16string_view(name, kr::u16nlen(name, PICI_NAME_LENGTH - 1))
                                 : std::u16string_view();
    pismMutexGuard lock(_piciMutex());
    for (auto& s : screenList())
        if (kr::u16iequal(s.ScreenName, n)) {
            ++s.ScreenHandleCount;
            return &s;
        }
    // List entries do not move when others come or go, so the address can serve as the handle.
    __piciScreen& s = screenList().emplace_back();
    // Clears the whole structure as raw bytes, so its members must stay plain data; a string or
    // other class member would be damaged.
    std::memset(&s, 0, sizeof s);
    kr::u16copy(s.ScreenName, PICI_NAME_LENGTH, n);
    s.ScreenHandleCount = 1;
    s.PauseOnFullScreen = TRUE;
    s.AttributeNormal = 0x4F;
    s.AttributeWash = 0x40;
    // The recall size comes from the profile under the screen's name and is held between 512 bytes
    // and 16 MiB, so a setting of 100 gives 512. If a step fails, the new entry is still the last
    // in the list, because the mutex has been held since it was added, and pop_back removes
    // exactly that one.
    TRY {
        int32_t recall = piiProfileIntGet(u"Console Interface Recall", s.ScreenName, 15000);
        s.RecallBuffer = gscbNew(std::clamp(recall, 512, 16 * 1024 * 1024));
        s.InputBuffer = gscbNew(3072);  // 512 queued keys: 5 bytes and a length byte each
        s.ScreenNumber = numberAssign(&s);
        screenCreateRecord(&s, 1);
    } CATCH {
        screenFree(s);
        screenList().pop_back();
        THROW_LAST;
    } END
    return &s;
}

void piciScreenDestroy(__piciScreenHandle screen) {
    _piciInProgress busy;
    _piciLayerCheck();
    // Null is ignored here and does not mean the default screen, as it does in most other calls.
    if (!screen) return;
    pismMutexGuard lock(_piciMutex());
    // Only the last holder goes further; after that the handle points to freed memory and must not
    // be used.
    if (--screen->ScreenHandleCount > 0) return;
    piciLogStop(screen);
    // Sent while the entry still exists, because the record takes its screen number from it.
    _piciRecordEmit(screen, __piciTagScreenDestroy, nullptr, 0);
    screenFree(*screen);
    screenList().remove_if([screen](const __piciScreen& s) { return &s == screen; });
}

// Compares names exactly, including case, while piciScreenCreate ignores case. The count is not
// raised, so the caller owes no piciScreenDestroy and the handle lasts only as long as another
// holder keeps the screen open.
__piciScreenHandle piciScreenGet(const char16_t* name) {
    _piciInProgress busy;
    _piciLayerCheck();
    std::u16string_view n = name ? std::u16string_view(name) : std::u16string_view();
    {
        pismMutexGuard lock(_piciMutex());
        for (auto& s : screenList())
            if (n == s.ScreenName) return &s;
    }
    // Puts the missing name into the error before throwing, so that a handler can tell which
    // screen was wanted.
    gseaAttachText(KRgseaScreenName, n);
    THROW(0x90000824);
}

namespace {

void clearLine(__piciScreen* s, uint16_t column, uint16_t row) {
    uint8_t payload[2] = {static_cast<uint8_t>(column), static_cast<uint8_t>(row)};
    _piciRecordEmit(s, __piciTagClearLine, payload, 2);
}

// Common frame for the screen operations: it counts the caller, checks the layer, takes the mutex
// and flushes pending text, so the text's record comes before those of the operation. Without a
// screen, f is not called and the operation quietly has no effect.
template <class F>
void onScreen(__piciScreenHandle screen, F f) {
    _piciInProgress busy;
    _piciLayerCheck();
    pismMutexGuard lock(_piciMutex());
    if (__piciScreen* s = _piciResolve(screen)) {
        _piciFlush(s);
        f(s);
    }
}

}  // namespace

// Emits a page record, a cursor record unless the cursor is already at 0,0, and then one clear
// record for each of the 25 rows.
void piciScreenClear(__piciScreenHandle screen) {
    onScreen(screen, [](__piciScreen* s) {
        _piciRecordEmit(s, __piciTagAccessNextPage, nullptr, 0);
        _piciCursorMove(s, 0, 0);
        for (uint16_t row = 0; row < kRows; ++row) clearLine(s, 0, row);
    });
}

void piciScreenClearEOL(__piciScreenHandle screen) {
    onScreen(screen, [](__piciScreen* s) { clearLine(s, s->CursorXPosition, s->CursorYPosition); });
}

void piciScreenClearEOS(__piciScreenHandle screen) {
    onScreen(screen, [](__piciScreen* s) {
        clearLine(s, s->CursorXPosition, s->CursorYPosition);
        // The cursor's own line is cleared from its column, the rows below from column 0: with the
        // cursor at 10,23 the records name 10,23 and 0,24.
        for (uint16_t row = s->CursorYPosition + 1; row < kRows; ++row) clearLine(s, 0, row);
    });
}

void piciScreenWash(__piciScreenHandle screen) {
    onScreen(screen, [](__piciScreen* s) {
        // In mono mode the record carries 7, while the stored wash attribute stays as it was set.
        uint8_t payload[2] = {static_cast<uint8_t>(mono ? 7 : s->AttributeWash), 0};
        _piciRecordEmit(s, __piciTagScreenAttributeSet, payload, 2);
        _piciRecordEmit(s, __piciTagAccessNextPage, nullptr, 0);
    });
}

void piciScreenAttributeSet(__piciScreenHandle screen, uint8_t normal, uint8_t wash) {
    onScreen(screen, [&](__piciScreen* s) {
        // The requested colours are stored even in mono mode; only the value in this record is
        // replaced by 0x0F.
        s->AttributeNormal = normal;
        s->AttributeWash = wash;
        uint8_t payload[2] = {static_cast<uint8_t>(mono ? 0x0F : normal), 0};
        _piciRecordEmit(s, __piciTagScreenAttributeSet, payload, 2);
    });
}

void piciScreenDimensionsGet(__piciScreenHandle, uint16_t* width, uint16_t* height) {
    _piciInProgress busy;
    _piciLayerCheck();
    if (width) *width = kColumns;
    if (height) *height = kRows;
}

// If there is no screen to resolve, neither output is written, so callers should set them
// beforehand.
void piciCursorGet(__piciScreenHandle screen, uint16_t* column, uint16_t* row) {
    onScreen(screen, [&](__piciScreen* s) {
        if (column) *column = s->CursorXPosition;
        if (row) *row = s->CursorYPosition;
    });
}

void piciCursorSet(__piciScreenHandle screen, uint16_t column, uint16_t row) {
    // Valid columns are 0 to 79 and valid rows 0 to 24. The test comes before the lock and before
    // the check that the layer is up.
    if (column >= kColumns || row >= kRows) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    onScreen(screen, [&](__piciScreen* s) { _piciCursorMove(s, column, row); });
}

// Returns the earlier mode so that a caller can restore it, or FALSE if there was no screen.
BOOLEAN piciPauseModeSet(__piciScreenHandle screen, BOOLEAN pause) {
    BOOLEAN previous = FALSE;
    onScreen(screen, [&](__piciScreen* s) {
        previous = s->PauseOnFullScreen;
        s->PauseOnFullScreen = pause ? TRUE : FALSE;
    });
    return previous;
}

void piciPauseReset(__piciScreenHandle screen) {
    onScreen(screen, [](__piciScreen* s) { s->PauseLineCount = 0; });
}

void piciScreenDisplay(__piciScreenHandle) {
    _piciInProgress busy;
    _piciLayerCheck();
}

void piciEnable(BOOLEAN) {}
void piciSecure() {}

// ---- writing ----

void _piciWrite(__piciScreenHandle screen, std::u16string_view text) {
    if (!initialised.load()) {
        // Before the screens are up (or after they are down) nothing would
        // see the text: it goes to standard error instead of being lost.
        try {
            kr::debugOutput(kr::toOs(text.substr(0, 513)));
        } catch (const std::bad_alloc&) {
        }
        return;
    }
    _piciInProgress busy;
    // Longer text is cut to 513 units, the same limit as on the path to standard error above.
    if (text.size() > 513) text = text.substr(0, 513);
    // Printing must leave the caller's error information alone (it may
    // print between attaching fields and throwing).
    __gseaInfo* info = gseaThreadEASInfoGet();
    BOOLEAN allowClear = info->AllowClear;
    info->AllowClear = FALSE;
    // Tells CATCH whether this call still owns the mutex. It is cleared just before the normal
    // release, so an error raised by the release does not lead to a second one.
    bool held = false;
    // An error while printing does not reach the caller: it is counted and its code kept for
    // _piciLostPrintfsGet. The text is written and flushed under one lock, so texts from different
    // threads are not mixed and nothing stays pending.
    TRY {
        __piciScreen* s = nullptr;
        pismMutexWait(consoleMutex);
        held = true;
        s = _piciResolve(screen);
        if (s) {
            for (char16_t c : text) writeChar(s, c);
            _piciFlush(s);
        }
        held = false;
        pismMutexSignal(consoleMutex);
    } CATCH {
        lostPrintfs.fetch_add(1);
        lastLostCode.store(CATCH_CODE);
        if (held) pismMutexSignal(consoleMutex);
    } END
    info->AllowClear = allowClear;
    // Also counts writes that were lost. The pointer comes from piciInitialize, and the increment
    // is atomic because threads share the counter.
    if (printfCounter) __atomic_fetch_add(printfCounter, 1u, __ATOMIC_RELAXED);
}

void piciCharPut(__piciScreenHandle screen, char16_t c) {
    // Unlike _piciWrite, this drops the character when the layer is down, and errors raised while
    // writing reach the caller.
    if (!initialised.load()) return;
    _piciInProgress busy;
    pismMutexGuard lock(_piciMutex());
    if (__piciScreen* s = _piciResolve(screen)) {
        writeChar(s, c);
        _piciFlush(s);
    }
}

uint32_t piciVolumeLevelGet() { return volumeLevel.load(std::memory_order_relaxed); }
void piciVolumeLevelSet(uint32_t level) { volumeLevel.store(level); }

// ---- logs ----

void piciLogStart(__piciScreenHandle screen, const char16_t* fileName, BOOLEAN append) {
    // With logs switched off in the profile the call returns quietly, even before the check that
    // the layer is up.
    if (!logFilesAllowed) return;
    _piciInProgress busy;
    _piciLayerCheck();
    // Without a name the log goes to a temporary file. The file is opened before the mutex is
    // taken, so other threads can print meanwhile; it is closed again if no screen turns up.
    std::u16string path = fileName ? logPath(fileName) : pifTempName(nullptr);
    FILE* file = pifFOpen(path.c_str(), append ? u"a" : u"w");
    pismMutexGuard lock(_piciMutex());
    __piciScreen* s = _piciResolve(screen);
    if (!s) {
        std::fclose(file);
        return;
    }
    // A second log replaces the first.
    if (s->LogFile) std::fclose(s->LogFile);
    s->LogFile = file;
}

// A null handle stops the default screen's log; a screen without a log is left alone.
void piciLogStop(__piciScreenHandle screen) {
    _piciInProgress busy;
    _piciLayerCheck();
    pismMutexGuard lock(_piciMutex());
    __piciScreen* s = _piciResolve(screen);
    if (s && s->LogFile) {
        std::fclose(s->LogFile);
        s->LogFile = nullptr;
    }
}

// ---- start-up and shutdown ----

void piciInitialize() {
    // The exchange lets one caller through. A second call returns at once, even if the first is
    // still at work.
    if (started.exchange(true)) return;
    volumeLevel = static_cast<uint32_t>(piiProfileIntGet(u"Console Interface", u"VolumeLevel", 1));
    logFilesAllowed = piiProfileIntGet(u"Console Interface", u"LogFilesAllowed", 1) != 0;
    char16_t defaultLog[50] = {};
    piiProfileStringGet(u"Console Interface", u"DefaultScreenLogFilename", u"", defaultLog, 50);
    printfCounter = prfGetCtr32(301, 0);
    // Lets CATCH stop the server only if it actually came up.
    bool serverStarted = false;
    // The order matters: screen calls need the mutex and initialised, the server must run before
    // the first record is delivered, and "Default Output" is created first so that it gets number
    // 0. On failure the server, screens, mutex and both flags are undone before the error is
    // passed on.
    TRY {
        consoleMutex = pismMutexOpen(nullptr, FALSE);
        initialised = true;
        _piciServerStart();
        serverStarted = true;
        __piciScreenHandle def = piciScreenCreate(u"Default Output");
        piciScreenAttributeSet(def, 0x30, 0x37);
        piciPauseModeSet(def, FALSE);
        if (defaultLog[0]) piciLogStart(def, defaultLog, FALSE);
    } CATCH {
        if (serverStarted) _piciServerStop();
        for (auto& s : screenList()) screenFree(s);
        screenList().clear();
        if (consoleMutex) pismMutexClose(consoleMutex);
        consoleMutex = nullptr;
        initialised = false;
        started = false;
        THROW_LAST;
    } END
    _piciCommandsRegister();
}

void piciDeinitialize() {
    if (!started.load()) return;
    // Cleared first, so that new callers are turned away while those already inside finish.
    initialised = false;
    // Callers still inside the layer leave within one polling step.
    for (int i = 0; i < 600 && inProgress.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    _piciServerStop();
    {
        // The inner block releases the mutex before it is closed below.
        pismMutexGuard lock(_piciMutex());
        while (!screenList().empty()) {
            screenFree(screenList().back());
            screenList().pop_back();
        }
    }
    pismMutexClose(consoleMutex);
    consoleMutex = nullptr;
    // Lets "Default Output" get number 0 again after the next start.
    numberBase = 255;
    // Cleared last, so a new piciInitialize cannot begin while the old state is being taken down.
    started = false;
}
