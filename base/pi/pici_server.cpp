// The remote console server: terminals log on, list and watch screens,
// get a screen's recent output replayed, then its live records, and type
// into screens.
#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/gs/gscb.h"
#include "base/gs/gsea.h"
#include "base/gs/gsl.h"
#include "base/pi/piauth.h"
#include "base/pi/pici.h"
#include "base/pi/pici_internal.h"
#include "base/pi/pie.h"
#include "base/pi/pielog.h"
#include "base/pi/pii.h"
#include "base/pi/pisc.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

constexpr size_t kSendBuffer = 4096;
constexpr size_t kReceiveBuffer = 256;
// A domain text that begins with this unit asks to watch without typing; logon() honours it for
// loopback connections only.
constexpr char16_t kWatchOnlyMarker = 0x7E3D;
// A terminal that stops reading is dropped after this long instead of
// holding the console mutex, and with it every printing thread.
constexpr int32_t kSendTimeoutMs = 10000;

// Changed under the console mutex. A connection is in here from the start of its connectionLoop()
// until destroyConnection(), which also frees it.
std::vector<__piciAttachedConnections*> connections;
uint32_t lastSerial = 0;  // under the console mutex
bool serverRunning = false;
std::atomic<bool> serverWanted{true};
// Filled at start and kept, because stopping the listener needs the same name again.
char16_t serviceName[30] = {};
int32_t outboundSize = 8192;

// Not under the console mutex: hooks run outside it.
std::mutex endHooksLock;
std::vector<piciConnectionEndHook> endHooks;

// Runs the hooks from a copy, so endHooksLock is free during the calls and a hook may itself add a
// hook without blocking on it. Each call has its own TRY, so a hook that throws is reported and
// the rest still run.
void endHooksRun(uint32_t serial) {
    std::vector<piciConnectionEndHook> hooks;
    {
        std::lock_guard lock(endHooksLock);
        hooks = endHooks;
    }
    for (piciConnectionEndHook hook : hooks) {
        TRY {
            hook(serial);
        } CATCH {
            gseaErrorStringPrint(u"pici connection end", CATCH_CODE, nullptr, nullptr);
        } END
    }
}

// Hands a record to the connection's own thread through OutboundBuffer, then signals the semaphore
// that connectionLoop() waits on. A record that does not fit is dropped whole and the caller goes
// on without waiting; markOverflow decides whether the loss is noted in Overflow.
void queue(__piciAttachedConnections* c, const uint8_t* record, size_t length, bool markOverflow) {
    if (!c->OutboundBuffer) return;
    if (!gscbRecordFits(c->OutboundBuffer, static_cast<uint32_t>(length))) {
        if (markOverflow) c->Overflow = TRUE;
        return;
    }
    gscbDataAdd(c->OutboundBuffer, record, static_cast<uint32_t>(length), FALSE);
    pismSemaphoreSignal(c->OutboundSemaphore);
}

// Sends records packed into batches of at most 4096 bytes.
class Batch {
public:
    explicit Batch(__piscHandle h) : h_(h) {}
    void add(const uint8_t* record, size_t length) {
        // Records are never split between sends. With 4000 bytes used, a record of 259 (4 header
        // bytes and the longest payload, 255) would reach 4259, so the 4000 go out first. There is
        // no flush on destruction: the caller must end with flush().
        if (used_ + length > kSendBuffer) flush();
        std::memcpy(buf_ + used_, record, length);
        used_ += length;
    }
    void flush() {
        if (used_) piscSend(h_, buf_, static_cast<uint32_t>(used_));
        used_ = 0;
    }

private:
    __piscHandle h_;
    uint8_t buf_[kSendBuffer];
    size_t used_ = 0;
};

void sendScreenList(__piciAttachedConnections* c) {
    Batch batch(c->piscHandle);
    for (auto& s : _piciScreens()) {
        uint8_t record[PICI_RECORD_MAX] = {};
        std::u16string_view name(s.ScreenName);
        // The payload is a two-byte field, left 0 here, then the name and its terminator. The name
        // "Keys" gives 2 + 2 * 5 = 12, so 16 bytes are sent with the header. The zeroed record
        // supplies the terminator.
        size_t length = 2 + 2 * (name.size() + 1);
        record[0] = __piciTagScreenCreate;
        record[1] = static_cast<uint8_t>(length);
        record[2] = s.ScreenNumber;
        uint8_t* p = record + 6;
        for (char16_t ch : name) {
            *p++ = static_cast<uint8_t>(ch & 0xFF);
            *p++ = static_cast<uint8_t>(ch >> 8);
        }
        batch.add(record, 4 + length);
    }
    batch.flush();
}

void sendAuthError(__piciAttachedConnections* c, uint32_t code) {
    std::u16string text = gseaErrorStringGet(code, nullptr);
    // Keeps the length within its single byte: 124 units and a terminator make 2 + 2 * 125 = 252.
    if (text.size() > 124) text.resize(124);
    uint8_t record[PICI_RECORD_MAX] = {};
    size_t length = 2 + 2 * (text.size() + 1);
    record[0] = __piciTagAuthError;
    record[1] = static_cast<uint8_t>(length);
    // These three codes set the first payload byte to 1, which marks the logon as rejected; other
    // failures send 0 there with their text.
    uint16_t rejected = (code == 0x9000083D || code == 0x90000841 || code == 0x90000848) ? 1 : 0;
    record[4] = static_cast<uint8_t>(rejected);
    uint8_t* p = record + 6;
    for (char16_t ch : text) {
        *p++ = static_cast<uint8_t>(ch & 0xFF);
        *p++ = static_cast<uint8_t>(ch >> 8);
    }
    piscSend(c->piscHandle, record, static_cast<uint32_t>(4 + length));
}

bool fromLoopback(__piciAttachedConnections* c) {
    uint32_t address = 0;
    piscRemoteAddressGet(c->piscHandle, &address);
    return (ntohl(address) >> 24) == 127;
}

// Reads a terminated UTF-16 text from the payload without passing its end.
bool takeText(const uint8_t*& p, const uint8_t* end, std::u16string& out) {
    out.clear();
    while (p + 1 < end) {
        char16_t ch = static_cast<char16_t>(p[0] | p[1] << 8);
        p += 2;
        if (!ch) return true;
        out += ch;
    }
    return false;
}

void logon(__piciAttachedConnections* c, const uint8_t* payload, size_t length) {
    const uint8_t* p = payload;
    const uint8_t* end = payload + length;
    std::u16string user, domain;
    // The payload must be user, domain and then a 32-byte password block, in that order. A short
    // or unterminated one is answered like a refused logon, and the connection stays open.
    if (!takeText(p, end, user) || !takeText(p, end, domain) || end - p < 32) {
        sendAuthError(c, 0x9000083D);
        return;
    }
    uint8_t block[32];
    std::memcpy(block, p, 32);
    bool loopback = fromLoopback(c);
    bool ok = false;
    uint32_t failure = 0;
    // This path sets bAuthorized but not bChangeAllowed, so handle() accepts attaches and drops
    // keys. The same marker from another machine goes through the ordinary check as a plain
    // domain.
    if (!domain.empty() && domain[0] == kWatchOnlyMarker && loopback) {
        c->bAuthorized = TRUE;
        ok = true;
    } else {
        TRY {
            // Only a terminal on this machine may pass unchecked while the
            // service runs as a console program.
            piAuthorizeEx(user.c_str(), domain.c_str(), block, loopback ? TRUE : FALSE);
            c->bAuthorized = TRUE;
            c->bChangeAllowed = TRUE;
            ok = true;
        } CATCH {
            failure = CATCH_CODE;
        } END
    }
    explicit_bzero(block, sizeof block);
    if (ok) {
        // The mutex keeps the set of screens from changing while the list is built and sent.
        pismMutexGuard lock(_piciMutex());
        sendScreenList(c);
    } else {
        sendAuthError(c, failure ? failure : 0x9000083D);
    }
}

void attach(__piciAttachedConnections* c, uint8_t number) {
    pismMutexGuard lock(_piciMutex());
    __piciScreen* s = _piciScreenByNumber(number);
    bool already = s && std::find(s->AttachedConnections, s->AttachedConnections + s->AttachedConnectionsCount, c) !=
                            s->AttachedConnections + s->AttachedConnectionsCount;
    // An unknown screen, a repeated attach and a full screen are all passed over without a reply.
    // Refusing the repeat also keeps a connection from getting each record twice.
    if (s && !already && s->AttachedConnectionsCount < PICI_MAX_CONNECTIONS) {
        // Flushing before c joins the list means that what the flush delivers cannot reach c as a
        // live record as well as through the replay below. The replay is sent directly, under the
        // mutex, while live records wait in OutboundBuffer for connectionLoop(), so old output
        // arrives ahead of new.
        _piciFlush(s);
        s->AttachedConnections[s->AttachedConnectionsCount++] = c;
        Batch batch(c->piscHandle);
        uint8_t attribute[6] = {__piciTagScreenAttributeSet, 2, s->ScreenNumber, 0, s->AttributeNormal, 0};
        batch.add(attribute, sizeof attribute);
        uint32_t len = 0;
        for (void* r = gscbDataGet(s->RecallBuffer, &len); r; r = gscbDataGetNext(s->RecallBuffer, r, &len))
            batch.add(static_cast<uint8_t*>(r), len);
        batch.flush();
    }
    pismSemaphoreSignal(c->OutboundSemaphore);
}

void detach(__piciAttachedConnections* c, uint8_t number) {
    pismMutexGuard lock(_piciMutex());
    __piciScreen* s = _piciScreenByNumber(number);
    if (!s) return;
    auto* begin = s->AttachedConnections;
    auto* end = begin + s->AttachedConnectionsCount;
    auto* at = std::find(begin, end, c);
    if (at == end) return;
    std::move(at + 1, end, at);
    --s->AttachedConnectionsCount;
}

// Expects one complete record: kind, payload length, screen number, a fourth byte that is not
// read, then the payload. What the connection may not do, and unknown kinds, are ignored without
// an answer.
void handle(__piciAttachedConnections* c, const uint8_t* record) {
    uint8_t kind = record[0];
    uint8_t length = record[1];
    uint8_t number = record[2];
    switch (kind) {
    case __piciTagAttach:
        if (c->bAuthorized) attach(c, number);
        break;
    case __piciTagDetach: detach(c, number); break;
    case __piciTagKeyPut:
        if (c->bChangeAllowed && length >= 1) {
            pismMutexGuard lock(_piciMutex());
            // The serial travels with the key, so the reader of the screen can tell which
            // connection typed it. One key is taken per record, whatever its length.
            if (__piciScreen* s = _piciScreenByNumber(number)) _piciKeyPut(s, record[4], c->Serial);
        }
        break;
    case __piciTagCredentials: logon(c, record + 4, length); break;
    default: break;
    }
}

// Takes c out of every screen and out of connections before freeing it, all under one hold of the
// mutex, so that _piciServerDeliver() cannot find a freed connection.
void destroyConnection(__piciAttachedConnections* c) {
    pismMutexGuard lock(_piciMutex());
    for (auto& s : _piciScreens()) {
        auto* begin = s.AttachedConnections;
        auto* end = std::remove(begin, begin + s.AttachedConnectionsCount, c);
        s.AttachedConnectionsCount = static_cast<int32_t>(end - begin);
    }
    connections.erase(std::remove(connections.begin(), connections.end(), c), connections.end());
    if (c->OutboundBuffer) gscbFree(c->OutboundBuffer);
    if (c->OutboundSemaphore) pismSemaphoreClose(c->OutboundSemaphore);
    delete c;
}

// The thread of one connection, which owns both h and c. It alternates between sending queued
// records and reading input; an exception from either ends the connection through the same cleanup
// as a cancel.
void connectionLoop(void* argument) {
    auto h = static_cast<__piscHandle>(argument);
    auto* c = new __piciAttachedConnections{};
    c->piscHandle = h;
    TRY {
        {
            pismMutexGuard lock(_piciMutex());
            c->OutboundBuffer = gscbNew(outboundSize);
            c->OutboundSemaphore = pismSemaphoreOpen(0);
            c->Serial = ++lastSerial;
            connections.push_back(c);
            pismSemaphoreSignal(c->OutboundSemaphore);
        }
        piscTimeoutSet(h, 0, kSendTimeoutMs);
        uint8_t received[kReceiveBuffer];
        uint32_t have = 0;
        for (;;) {
            // Queued output wakes the loop at once. Without any, the wait still ends after 100 ms,
            // so input and CancelConnection keep being looked at.
            pismSemaphoreWaitTimeout(c->OutboundSemaphore, 100);
            if (c->CancelConnection) break;
            {
                pismMutexGuard lock(_piciMutex());
                Batch batch(h);
                uint32_t len = 0;
                // The batch copies each record, so it can be released before it has been sent.
                while (void* r = gscbDataGet(c->OutboundBuffer, &len)) {
                    batch.add(static_cast<uint8_t*>(r), len);
                    gscbDataRelease(c->OutboundBuffer);
                }
                batch.flush();
            }
            uint32_t room = static_cast<uint32_t>(kReceiveBuffer - have);
            // On entry room is the free space, on return the number of bytes received.
            piscRecv(h, received + have, &room, FALSE);
            have += room;
            // One read may bring several records or part of one. Complete records are handled in
            // order and the remainder moves to the front to wait for its missing bytes.
            while (have >= 4 && have >= 4u + received[1]) {
                uint32_t total = 4u + received[1];
                handle(c, received);
                std::memmove(received, received + total, have - total);
                have -= total;
            }
            // A record that can never fit the buffer ends the connection.
            if (have >= 4 && 4u + received[1] > kReceiveBuffer) break;
        }
    } CATCH {
    } END
    const uint32_t serial = c->Serial;
    // Separate TRY blocks let the socket be closed and the hooks run even if an earlier step
    // throws. The hooks come last, when the connection has left the list and piciConnectionLive()
    // answers FALSE for its serial.
    TRY {
        destroyConnection(c);
    } CATCH {
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    } END
    TRY {
        piscClose(h);
    } CATCH {
    } END
    // 0: the connection ended before it was counted.
    if (serial != 0) endHooksRun(serial);
}

}  // namespace

// Takes no lock, so the caller must hold the console mutex. A cancelled connection counts as ended
// even while its thread is still finishing.
bool _piciConnectionLive(uint32_t serial) {
    for (const auto* c : connections)
        if (c->Serial == serial) return !c->CancelConnection;
    return false;
}

BOOLEAN piciConnectionLive(uint32_t connection) {
    pismMutexGuard lock(_piciMutex());
    return connection != 0 && _piciConnectionLive(connection) ? TRUE : FALSE;
}

void piciConnectionEndHookAdd(piciConnectionEndHook hook) {
    std::lock_guard lock(endHooksLock);
    // A null hook or one already present is ignored, so a module that adds its hook twice is still
    // told once.
    if (hook && std::find(endHooks.begin(), endHooks.end(), hook) == endHooks.end()) endHooks.push_back(hook);
}

// Takes no lock although it walks lists that change under the console mutex, so the caller must
// hold it. A broadcast goes to authorized connections whether attached or not, and a loss there is
// not marked; other records go to those attached to s.
void _piciServerDeliver(__piciScreen* s, const uint8_t* record, size_t length, bool broadcast) {
    if (!serverRunning) return;
    if (broadcast) {
        for (auto* c : connections)
            if (c->bAuthorized) queue(c, record, length, false);
        return;
    }
    for (int i = 0; i < s->AttachedConnectionsCount; ++i) queue(s->AttachedConnections[i], record, length, true);
}

// Read when the server starts, so it must be set before that; it does not stop a running server.
void piciServerWantedSet(BOOLEAN wanted) { serverWanted = wanted != FALSE; }

void _piciServerStart() {
    if (!serverWanted) return;
    // Set before listening begins, since each new connection sizes its buffer from it. Values
    // outside 1024 to 4194304 are pulled to the nearer limit.
    outboundSize = std::clamp(piiProfileIntGet(u"Console Interface", u"OutboundBufferSize", 8192), 1024, 1 << 22);
    piiProfileStringGet(u"Console Interface", u"ServiceName", u"20480", serviceName, 30);
    TRY {
        piscListen(serviceName, connectionLoop);
        serverRunning = true;
    } CATCH {
        std::fputs("Unable to start up pici listen; program continuing\n", stdout);
        std::fflush(stdout);
        // Where an administrator looks too, naming the port.
        pieErrorEventLog(CATCH_CODE, u"; the service runs without its console");
    } END
}

// Stops the listener first so that no new connections come in, then cancels the present ones and
// wakes their threads to notice it.
void _piciServerStop() {
    if (!serverRunning) return;
    TRY {
        piscListenStop(serviceName);
    } CATCH {
    } END
    {
        pismMutexGuard lock(_piciMutex());
        for (auto* c : connections) {
            c->CancelConnection = TRUE;
            pismSemaphoreSignal(c->OutboundSemaphore);
        }
    }
    // Waits up to 200 * 50 ms, about 10 seconds. The mutex is released between looks because each
    // ending connection needs it to remove itself.
    for (int i = 0; i < 200; ++i) {
        {
            pismMutexGuard lock(_piciMutex());
            if (connections.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    serverRunning = false;
}

// Connects outward and then serves the far end exactly like a terminal that called in, logon
// included. The new thread takes over h and closes it.
void piciConnect(const char16_t* address, const char16_t* service) {
    __piscHandle h = piscConnect(address, service);
    pitThreadBegin(connectionLoop, 16384, h, u"pici Connection");
}
