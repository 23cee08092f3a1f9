// Internals shared by the console screens, their commands and the remote
// console server. One recursive console mutex guards every screen, the
// screen list, the connection list and all record traffic.
#pragma once

#include <atomic>
#include <list>

#include "base/pi/pici.h"
#include "base/pi/piciproto.h"
#include "base/pi/pism.h"

struct __piscHandleStruct;

struct __piciAttachedConnectionsStruct {
    __gscbBufferStruct* OutboundBuffer;
    __pismSemaphore OutboundSemaphore;
    BOOLEAN Overflow;
    BOOLEAN CancelConnection;
    BOOLEAN bAuthorized;
    BOOLEAN bChangeAllowed;
    __piscHandleStruct* piscHandle;
    uint32_t Serial;  // the connection's number, never reused (from 1)
};
typedef __piciAttachedConnectionsStruct __piciAttachedConnections;

// The console state.
__pismMutex _piciMutex();
bool _piciUp();
std::list<__piciScreen>& _piciScreens();
__piciScreen* _piciResolve(__piciScreenHandle screen);  // null -> "Default Output"
__piciScreen* _piciScreenByNumber(uint8_t number);

// Builds a record of `kind` for the screen and sends it (queues it for the
// terminals and keeps it for replay, or broadcasts SCREATE/SDESTROY).
void _piciRecordEmit(__piciScreen* screen, uint8_t kind, const uint8_t* payload, size_t length);
void _piciFlush(__piciScreen* screen);
void _piciCursorMove(__piciScreen* screen, uint16_t column, uint16_t row);

// Queues a key typed into the screen by the connection `connection` (0:
// none); a key that does not fit is dropped. The caller holds the console
// mutex.
void _piciKeyPut(__piciScreen* s, uint8_t key, uint32_t connection = 0);

// Server side (pici_server.cpp).
// TRUE while the connection numbered `serial` is open (the caller holds the
// console mutex).
bool _piciConnectionLive(uint32_t serial);
void _piciServerStart();
void _piciServerStop();
// Delivers one built record: to every authorized connection (broadcast),
// or to the connections attached to the screen.
void _piciServerDeliver(__piciScreen* screen, const uint8_t* record, size_t length, bool broadcast);

// Counts a caller inside the console layer so that shutdown can wait.
class _piciInProgress {
public:
    _piciInProgress();
    ~_piciInProgress();
    _piciInProgress(const _piciInProgress&) = delete;
    _piciInProgress& operator=(const _piciInProgress&) = delete;
};

// Throws 0x90000826 while the layer is down.
void _piciLayerCheck();

// Settings read at start-up and the console's flags.
bool _piciMonoGet();
void _piciMonoSet();
bool _piciInsertModeGet();
void _piciInsertModeToggle();
uint32_t _piciLostPrintfsGet(uint32_t* lastCode);
void _piciCommandsRegister();
