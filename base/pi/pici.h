// Console screens: the named 80 by 25 screens that modules print to,
// watched and typed into by remote console terminals.
//
// A screen keeps no cell grid: it keeps a cursor, the stream of screen
// records its output produced (replayed to terminals that attach), an
// optional log file, a keyboard queue and a line editor with a history.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/krtypes.h"
#include "platform/text/krfmt.h"

struct __gscbBufferStruct;
struct __piciAttachedConnectionsStruct;

constexpr int PICI_MAX_CONNECTIONS = 10;
constexpr int PICI_CHAR_BUFFER = 127;
constexpr int PICI_NAME_LENGTH = 32;  // 31 characters and the terminator
constexpr int PICI_LINE_LENGTH = 514;
constexpr int PICI_HISTORY_LINES = 10;

struct __piciScreen {
    int32_t ScreenHandle;       // always 0: screens have no local display
    int32_t ScreenHandleCount;  // use count
    uint16_t StartXPosition;
    uint16_t StartYPosition;
    uint16_t CharPos;
    uint16_t PrevBufferSize;
    uint16_t CurBufferSize;
    uint16_t PauseLineCount;
    FILE* LogFile;
    uint8_t ScreenNumber;
    uint8_t CharCount;
    char16_t CharBuffer[PICI_CHAR_BUFFER];
    uint8_t CharAttribute;
    __gscbBufferStruct* RecallBuffer;
    __piciAttachedConnectionsStruct* AttachedConnections[PICI_MAX_CONNECTIONS];
    int32_t AttachedConnectionsCount;
    __gscbBufferStruct* InputBuffer;
    uint16_t CursorXPosition;
    uint16_t CursorYPosition;
    char16_t ScreenName[PICI_NAME_LENGTH];
    char16_t Buffer[PICI_LINE_LENGTH];
    char16_t OldBuffer[PICI_HISTORY_LINES][PICI_LINE_LENGTH];
    BOOLEAN PauseOnFullScreen;
    BOOLEAN ScreenAlwaysVisible;
    uint8_t AttributeNormal;
    uint8_t AttributeWash;
    uint32_t LastKeyConnection;  // the terminal connection of the key read last (0: none)
};
// Null is "Default Output" (screen 0).
typedef __piciScreen* __piciScreenHandle;

// Key bytes of the special keys (PC scan code + 128).
enum : uint8_t {
    piciKeyBackspace = 8,
    piciKeyEnter = 10,
    piciKeyEsc = 27,
    piciKeyHome = 199,
    piciKeyUp = 200,
    piciKeyPageUp = 201,
    piciKeyLeft = 203,
    piciKeyRight = 205,
    piciKeyEnd = 207,
    piciKeyDown = 208,
    piciKeyPageDown = 209,
    piciKeyInsert = 210,
    piciKeyDelete = 211,
    piciKeyCtrlLeft = 243,
    piciKeyCtrlRight = 244,
};

__piciScreenHandle piciScreenCreate(const char16_t* name);
void piciScreenDestroy(__piciScreenHandle screen);
__piciScreenHandle piciScreenGet(const char16_t* name);
void piciScreenClear(__piciScreenHandle screen);
void piciScreenClearEOL(__piciScreenHandle screen);
void piciScreenClearEOS(__piciScreenHandle screen);
void piciScreenWash(__piciScreenHandle screen);
void piciScreenAttributeSet(__piciScreenHandle screen, uint8_t normal, uint8_t wash);
void piciScreenDimensionsGet(__piciScreenHandle screen, uint16_t* width, uint16_t* height);

// Writes already formatted text to a screen (the body of piciPrintf).
// Never throws; does nothing while the console is down.
void _piciWrite(__piciScreenHandle screen, std::u16string_view text);

// Formats with the system's formatter and prints. Never throws, never
// filters: callers test piciVolumeLevelGet first.
template <class... A>
void piciPrintf(__piciScreenHandle screen, std::u16string_view format, const A&... args) {
    try {
        _piciWrite(screen, kr::format(format, args...));
    } catch (const std::bad_alloc&) {
        // Printing must not fail its caller; the line is lost.
    }
}

void piciCharPut(__piciScreenHandle screen, char16_t c);
uint8_t piciCharGet(__piciScreenHandle screen);
BOOLEAN piciKbHit(__piciScreenHandle screen);
void piciStringGet(__piciScreenHandle screen, char16_t* buffer, uint32_t maxLength);
// The terminal connection that typed the key read last from the screen (0:
// a key that came from no connection).
uint32_t piciKeyConnectionGet(__piciScreenHandle screen);
// piciStringGet for a question that belongs to the terminal connection
// `connection` (as piciKeyConnectionGet gave it): once that connection is
// gone the question ends, FALSE with an empty buffer, and what others type
// stays queued for whoever reads next. 0 asks on behalf of no connection.
BOOLEAN piciStringGetFor(__piciScreenHandle screen, char16_t* buffer, uint32_t maxLength, uint32_t connection);
// TRUE while the terminal connection `connection` (as piciKeyConnectionGet
// gave it) is open.
BOOLEAN piciConnectionLive(uint32_t connection);
// What a module keeps for a terminal connection ends with it: `hook` runs
// with the number of every connection that ends from now on, on that
// connection's thread once it is gone (piciConnectionLive says FALSE) and
// outside the console's lock, so it may take its module's locks and print.
// A hook added twice runs once; hooks stay for the life of the process.
// What a hook throws is printed and swallowed.
typedef void (*piciConnectionEndHook)(uint32_t connection);
void piciConnectionEndHookAdd(piciConnectionEndHook hook);
BOOLEAN piciStringRequest(__piciScreenHandle screen, const char16_t* prompt, char16_t* buffer, uint32_t maxLength);
BOOLEAN piciUINT32Request(__piciScreenHandle screen, const char16_t* prompt, uint32_t* value);
void piciPressAKey(__piciScreenHandle screen);
void piciCursorGet(__piciScreenHandle screen, uint16_t* column, uint16_t* row);
void piciCursorSet(__piciScreenHandle screen, uint16_t column, uint16_t row);
BOOLEAN piciPauseModeSet(__piciScreenHandle screen, BOOLEAN pause);
void piciPauseReset(__piciScreenHandle screen);
void piciLogStart(__piciScreenHandle screen, const char16_t* fileName, BOOLEAN append);
void piciLogStop(__piciScreenHandle screen);

// The console's verbosity level: 0 off, 1 low (default), 2 medium, 3 high.
uint32_t piciVolumeLevelGet();
void piciVolumeLevelSet(uint32_t level);

void piciScreenDisplay(__piciScreenHandle screen);
void piciEnable(BOOLEAN enable);
void piciSecure();
void piciConnect(const char16_t* address, const char16_t* service);

// Start-up and shutdown, from library start-up and shutdown.
void piciInitialize();
void piciDeinitialize();

// Whether the library's start-up listens for console terminals (TRUE until
// set). A program that only calls a service, such as a test or a test's
// tool, sets FALSE before LIBBaseInit: the console port is the service's,
// and its listen could only fail there.
void piciServerWantedSet(BOOLEAN wanted);
