// Console screens: the keyboard queue and the line editor.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/gs/gscb.h"
#include "base/pi/pici.h"
#include "base/pi/pici_internal.h"
#include "base/pi/pie.h"
#include "base/pi/pis.h"
#include "platform/text/krtext.h"

namespace {

// keyGet sends type 1 (insert) or 2 (overwrite) when it starts to wait for a key and 0 when the
// wait is over. The caller holds the console mutex.
void cursorType(__piciScreen* s, uint8_t type) {
    uint8_t payload[2] = {type, 0};
    _piciRecordEmit(s, __piciTagInputCursorSet, payload, 2);
}

void bell(__piciScreen* s) { _piciRecordEmit(s, __piciTagBellRing, nullptr, 0); }

// This only looks: the key stays queued until keyGet releases its record. A screen without an
// input buffer never has a key.
bool keyWaiting(__piciScreen* s) { return s->InputBuffer && gscbDataGet(s->InputBuffer, nullptr) != nullptr; }

// A key queued on any screen wakes the shells waiting for keys, which look
// at their own screens again: a command typed at a console that had been
// idle for a while ran only at the end of a 400 ms wait. The count, taken
// and moved under the console mutex, tells a waiter a key came between its
// look and its wait.
std::mutex keyMutex;
std::condition_variable keyArrived;
uint64_t keysQueued = 0;

// Returns at once if the count has already moved past seen. The time limit matters too: a shutdown
// or a closed connection does not move the count, so a waiter notices those only when the wait
// runs out.
void keyAwait(uint64_t seen, int ms) {
    std::unique_lock lock(keyMutex);
    keyArrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return keysQueued != seen; });
}

// A queued key: the key byte, then the typing connection's number.
constexpr uint32_t kKeyRecord = 5;

// The next key of the screen; -1, nothing taken, once the connection
// `owner` (0: none) is gone.
int keyGet(__piciScreenHandle screen, uint32_t owner) {
    _piciInProgress busy;
    _piciLayerCheck();
    __pismMutex m = _piciMutex();
    // The mutex is taken by hand, not by a guard, because the wait loop gives it up midway. Each
    // way out below, by return or by THROW, must signal it first.
    pismMutexWait(m);
    __piciScreen* s = _piciResolve(screen);
    if (!s) {
        pismMutexSignal(m);
        THROW(0x90000826);
    }
    auto ownerGone = [&] { return owner != 0 && !_piciConnectionLive(owner); };
    s->PauseLineCount = 0;
    if (!keyWaiting(s) && !ownerGone()) {
        // Output still held back is flushed before waiting, so that a prompt without a newline is
        // seen before its answer is expected.
        _piciFlush(s);
        cursorType(s, _piciInsertModeGet() ? 1 : 2);
        // The first 100 waits last at most 50 ms each, about 5 seconds in all, and later ones 400
        // ms. Keys on other screens also end a wait, so each turn looks at this screen, the layer
        // and the owner again.
        for (int waits = 0; _piciUp() && !keyWaiting(s) && !ownerGone(); ++waits) {
            uint64_t seen;
            {
                std::lock_guard lock(keyMutex);
                seen = keysQueued;
            }
            // The console server needs this mutex to queue a key, so it must be free during the
            // wait. It is recursive and only one level is released here, so callers must not
            // already hold it.
            pismMutexSignal(m);
            keyAwait(seen, waits < 100 ? 50 : 400);
            pismMutexWait(m);
        }
        if (!_piciUp()) {
            pismMutexSignal(m);
            THROW(0x90000826);
        }
        cursorType(s, 0);
    }
    // This is tested even when a key is waiting, and before one is taken, so keys typed by others
    // stay queued for the next reader.
    if (ownerGone()) {
        pismMutexSignal(m);
        return -1;
    }
    uint32_t length = 0;
    auto* data = static_cast<uint8_t*>(gscbDataGet(s->InputBuffer, &length));
    uint8_t key = data && length ? data[0] : 0;
    // Byte 0 is the key and bytes 1 to 4 are the connection number, copied with memcpy because it
    // is not aligned. This must happen before the release below removes the record.
    if (data && length >= kKeyRecord) std::memcpy(&s->LastKeyConnection, data + 1, sizeof(uint32_t));
    gscbDataRelease(s->InputBuffer);
    pismMutexSignal(m);
    return key;
}

}  // namespace

// With owner 0 keyGet never returns -1, which the cast would turn into key 255.
uint8_t piciCharGet(__piciScreenHandle screen) { return static_cast<uint8_t>(keyGet(screen, 0)); }

uint32_t piciKeyConnectionGet(__piciScreenHandle screen) {
    pismMutexGuard lock(_piciMutex());
    __piciScreen* s = _piciResolve(screen);
    return s ? s->LastKeyConnection : 0;
}

BOOLEAN piciKbHit(__piciScreenHandle screen) {
    _piciInProgress busy;
    _piciLayerCheck();
    pismMutexGuard lock(_piciMutex());
    __piciScreen* s = _piciResolve(screen);
    return s && keyWaiting(s) ? TRUE : FALSE;
}

// Puts a typed key into a screen's queue; a key that does not fit is
// dropped. Called by the console server under the console mutex.
void _piciKeyPut(__piciScreen* s, uint8_t key, uint32_t connection) {
    // Room is checked for the whole 5-byte record, so a full queue drops a key entirely and never
    // holds half of one.
    if (!s->InputBuffer || !gscbRecordFits(s->InputBuffer, kKeyRecord)) return;
    uint8_t record[kKeyRecord] = {key};
    std::memcpy(record + 1, &connection, sizeof connection);
    gscbDataAdd(s->InputBuffer, record, kKeyRecord, FALSE);
    {
        // The count moves only after the record is queued, so a waiter that sees the new count
        // finds the key. All waiters are woken because they share one condition variable whatever
        // their screen.
        std::lock_guard lock(keyMutex);
        ++keysQueued;
    }
    keyArrived.notify_all();
}

namespace {

// Where the password of a "pi\Authorize <User> <Domain> <Password>" line
// begins (npos when the line is no such command). The password is never
// shown, logged, replayed or kept in the history.
std::size_t secretStart(std::u16string_view line) {
    std::size_t i = 0;
    auto blanks = [&] {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
    };
    // A token that opens with a quote runs through the closing quote, blanks included; without a
    // closing quote it takes the rest of the line.
    auto token = [&] {
        if (i < line.size() && line[i] == u'"') {
            std::size_t close = line.find(u'"', i + 1);
            i = close == std::u16string_view::npos ? line.size() : close + 1;
            return;
        }
        while (i < line.size() && line[i] != u' ' && line[i] != u'\t') ++i;
    };
    blanks();
    std::size_t start = i;
    token();
    std::u16string_view command = line.substr(start, i - start);
    if (!kr::u16iequal(command, u"pi\\Authorize") && !kr::u16iequal(command, u"pi/Authorize")) return std::u16string_view::npos;
    // Skips the user and the domain. In "pi\Authorize u d pw" the command fills positions 0 to 11,
    // u is at 13 and d at 15, so 17 is returned. A line that ends earlier gives its own length,
    // which is still not npos.
    for (int arg = 0; arg < 2; ++arg) {
        blanks();
        token();
    }
    blanks();
    return i;
}

std::u16string shown(const std::u16string& line) {
    std::size_t at = secretStart(line);
    if (at == std::u16string::npos || at >= line.size()) return line;
    // One star replaces each hidden character, so the length is unchanged and the editor's cursor
    // positions hold for the masked text too. The 19-character example ends in two stars.
    return line.substr(0, at) + std::u16string(line.size() - at, u'*');
}

// The line being edited and its drawing.
struct Editor {
    __piciScreen* s;
    uint32_t max;
    std::u16string line;
    // The cursor's index in the line, from 0 to line.size(). drawn is the length shown by the last
    // redraw, and history is the recalled slot: 0 is the newest, -1 means none.
    uint32_t pos = 0;
    size_t drawn = 0;
    int history = -1;

    void redraw() {
        _piciCursorMove(s, s->StartXPosition, s->StartYPosition);
        std::u16string text = shown(line);
        // Blanks wipe what a longer line left behind: going from 10 characters to 7 adds 3.
        if (drawn > line.size()) text.append(drawn - line.size(), u' ');
        piciPrintf(s, u"%s", text);
        drawn = line.size();
        // k is how many rows the line runs past its first. If it passes row 24 the screen has
        // scrolled, and the start moves up with it: from column 10 of row 24, 75 characters give k
        // = 85 / 80 = 1 and a new start row of 23. The cursor position below depends on this
        // corrected row.
        uint32_t k = (s->StartXPosition + static_cast<uint32_t>(line.size())) / 80;
        if (s->StartYPosition + k >= 25) s->StartYPosition = static_cast<uint16_t>(24 - std::min<uint32_t>(k, 24));
        uint32_t at = s->StartXPosition + pos;
        _piciCursorMove(s, static_cast<uint16_t>(at % 80), static_cast<uint16_t>(s->StartYPosition + at / 80));
        s->CharPos = static_cast<uint16_t>(pos);
        s->CurBufferSize = static_cast<uint16_t>(line.size());
        s->PrevBufferSize = static_cast<uint16_t>(drawn);
    }

    void load(int index) {
        line = std::u16string(s->OldBuffer[index]).substr(0, max);
        pos = static_cast<uint32_t>(line.size());
    }

    void store() {
        // An Authorize line is kept out of the history even when no password was typed yet, since
        // secretStart returns npos only for other commands.
        if (line.empty() || secretStart(line) != std::u16string::npos) return;
        // Copying runs from the oldest slot down, so each line is moved before its slot is
        // overwritten. The line in slot 9 is lost.
        for (int i = PICI_HISTORY_LINES - 1; i > 0; --i)
            std::memcpy(s->OldBuffer[i], s->OldBuffer[i - 1], sizeof s->OldBuffer[i]);
        kr::u16copy(s->OldBuffer[0], PICI_LINE_LENGTH, line);
    }

    // Returns true when the line is complete.
    bool key(uint8_t k) {
        bool insert = _piciInsertModeGet();
        if (k >= 0x20 && k <= 0x7E) {
            bool room = line.size() < max;
            // A full line still accepts a character in overwrite mode if the cursor is inside it,
            // because the length does not grow. With max 20 and 20 characters, a key at position 5
            // replaces in overwrite mode and rings the bell in insert mode.
            if (!(room || (!insert && pos < line.size()))) {
                bell(s);
                return false;
            }
            if (insert || pos >= line.size()) line.insert(line.begin() + pos, static_cast<char16_t>(k));
            else line[pos] = static_cast<char16_t>(k);
            ++pos;
            return false;
        }
        switch (k) {
        case piciKeyBackspace:
            if (pos > 0) line.erase(--pos, 1);
            return false;
        case piciKeyDelete:
            if (pos < line.size()) line.erase(pos, 1);
            return false;
        case piciKeyEsc:
            // The history position is left alone, so Up after Esc goes on to the next older line.
            line.clear();
            pos = 0;
            return false;
        case piciKeyHome: pos = 0; return false;
        case piciKeyEnd: pos = static_cast<uint32_t>(line.size()); return false;
        case piciKeyLeft: if (pos > 0) --pos; return false;
        case piciKeyRight: if (pos < line.size()) ++pos; return false;
        // Blanks are skipped first, then the word: in "copy file" the cursor goes from 9 to 5,
        // then to 0. Ctrl+Right skips in the opposite order and also lands on the start of a word.
        case piciKeyCtrlLeft:
            while (pos > 0 && line[pos - 1] == u' ') --pos;
            while (pos > 0 && line[pos - 1] != u' ') --pos;
            return false;
        case piciKeyCtrlRight:
            while (pos < line.size() && line[pos] != u' ') ++pos;
            while (pos < line.size() && line[pos] == u' ') ++pos;
            return false;
        case piciKeyInsert: _piciInsertModeToggle(); return false;
        case piciKeyUp:
            // The bound is tested first so that slot 10 is never read. Slots fill from 0 upwards,
            // so an empty one means there is nothing older.
            if (history >= PICI_HISTORY_LINES - 1 || s->OldBuffer[history + 1][0] == 0) {
                bell(s);
                return false;
            }
            load(++history);
            return false;
        case piciKeyDown:
            if (history < 0) {
                bell(s);
                return false;
            }
            if (history == 0) {
                // Going down past the newest line gives an empty line; text typed before the first
                // Up was replaced by load and does not return.
                history = -1;
                line.clear();
                pos = 0;
                return false;
            }
            load(--history);
            return false;
        case piciKeyEnter: return true;
        default: bell(s); return false;
        }
    }
};

}  // namespace

void piciStringGet(__piciScreenHandle screen, char16_t* buffer, uint32_t maxLength) {
    piciStringGetFor(screen, buffer, maxLength, 0);
}

BOOLEAN piciStringGetFor(__piciScreenHandle screen, char16_t* buffer, uint32_t maxLength, uint32_t connection) {
    _piciInProgress busy;
    _piciLayerCheck();
    // At most 513 characters leave room for the terminator in the screen's Buffer and history. The
    // caller's buffer must hold maxLength + 1 units, because the terminator is not counted.
    maxLength = std::min<uint32_t>(maxLength, 513);
    Editor e{nullptr, maxLength, {}};
    {
        pismMutexGuard lock(_piciMutex());
        e.s = _piciResolve(screen);
        if (!e.s) THROW(0x90000826);
        // Flushing comes first, so the cursor position taken below as the start of the line lies
        // after any pending prompt.
        _piciFlush(e.s);
        e.s->Buffer[0] = 0;
        e.s->StartXPosition = e.s->CursorXPosition;
        e.s->StartYPosition = e.s->CursorYPosition;
    }
    for (;;) {
        {
            pismMutexGuard lock(_piciMutex());
            e.redraw();
        }
        // Called between the two guarded blocks, because keyGet must be able to free the console
        // mutex while it waits.
        const int k = keyGet(e.s, connection);
        pismMutexGuard lock(_piciMutex());
        if (k < 0) {
            // The connection that was asked went away: nothing typed so
            // far is an answer.
            if (buffer && maxLength) buffer[0] = 0;
            piciPrintf(e.s, u"\n");
            std::fill(e.line.begin(), e.line.end(), u'\0');
            return FALSE;
        }
        if (e.key(static_cast<uint8_t>(k))) {
            // Only the caller receives the real text; the screen's Buffer and the final print get
            // the masked form.
            if (buffer) kr::u16copy(buffer, maxLength + 1, e.line);
            kr::u16copy(e.s->Buffer, PICI_LINE_LENGTH, shown(e.line));
            // The whole line is printed again from its start, so the newline follows its last
            // character even if Enter was pressed with the cursor in the middle.
            _piciCursorMove(e.s, e.s->StartXPosition, e.s->StartYPosition);
            piciPrintf(e.s, u"%s\n", shown(e.line));
            e.store();
            // The line may hold a password, so its characters are overwritten before the string is
            // freed, and only after store has used them.
            std::fill(e.line.begin(), e.line.end(), u'\0');
            return TRUE;
        }
    }
}

BOOLEAN piciStringRequest(__piciScreenHandle screen, const char16_t* prompt, char16_t* buffer, uint32_t maxLength) {
    if (prompt) piciPrintf(screen, u"%s", prompt);
    piciStringGet(screen, buffer, maxLength);
    // An empty answer counts as no answer and gives FALSE, as does a null buffer.
    return buffer && buffer[0] ? TRUE : FALSE;
}

BOOLEAN piciUINT32Request(__piciScreenHandle screen, const char16_t* prompt, uint32_t* value) {
    char16_t line[21] = {};
    // On an empty answer *value stays as the caller set it, so a default can be placed there
    // beforehand. The 21 units are the 20 characters asked for plus the terminator.
    if (!piciStringRequest(screen, prompt, line, 20)) return FALSE;
    if (value) *value = pisAToL(line);
    return TRUE;
}

void piciPressAKey(__piciScreenHandle screen) {
    piciPrintf(screen, u"Press any key when ready: ");
    // A key already in the queue ends the wait at once. The key is taken and thrown away, so the
    // next read does not see it.
    piciCharGet(screen);
    piciPrintf(screen, u"\n");
}
