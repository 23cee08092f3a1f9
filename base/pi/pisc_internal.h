// The socket module's state and the helpers its files share.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/gs/gsl.h"
#include "base/pi/pisc.h"
#include "base/pi/pism.h"

struct __piscModuleStruct {
    __gslListHandle ConnectionList;   // __piscHandleStruct records
    __gslListHandle ListenList;       // __piscListenStruct records
    __pismMutex Mutex;                // guards both lists and every record in them
    char16_t HostName[piscHostNameSize];
    const char16_t* DomainSuffix;     // inside HostName, from its first dot; null when none
    uint32_t LocalAddress;            // network order
    BOOLEAN AllClosed;                // set by piscClose(null)
    std::u16string ReceiveFolder;     // guarded by Mutex
};
extern __piscModuleStruct __piscModule;
extern std::atomic<bool> __piscStarted;

// The record behind a __piscHandle. A socket that piscSocketClose broke
// is only shut down then and closed with the handle: a thread that read
// the number just before could otherwise reach whatever the number is
// given to next.
struct _piscHandleRecord {
    __piscHandleStruct Public;  // first: the handle is its address
    uint32_t BrokenSocket;
};
inline uint32_t& _piscBrokenSocket(__piscHandle handle) {
    return reinterpret_cast<_piscHandleRecord*>(handle)->BrokenSocket;
}
// Adds a zero-filled record to the connection list (under the mutex).
inline __piscHandle _piscHandleAdd() {
    return static_cast<__piscHandle>(gslListAdd(__piscModule.ConnectionList, gslPositionEnd, nullptr,
                                                sizeof(_piscHandleRecord)));
}

// Descriptors shared between threads are read and written whole.
inline uint32_t _piscLoad(const uint32_t& field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_acquire);
}
inline void _piscStore(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
inline uint8_t _piscLoad8(const uint8_t& field) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(field)).load(std::memory_order_acquire);
}
inline void _piscStore8(uint8_t& field, uint8_t value) {
    std::atomic_ref<uint8_t>(field).store(value, std::memory_order_release);
}

// How a failed socket call is reported.
enum class _piscFailure { Lost, TimedOut, Refused, Unknown };
// `timeoutSet`: a time-out option applies to the call, so EAGAIN means it
// expired.
_piscFailure _piscClassify(int error, bool timeoutSet);

// The port of a service in network order (a number, else a TCP service
// name); throws 0x9000082F with SocketError.
uint16_t _piscPortGet(const char16_t* service);

// Socket 0 marks a closed connection, so a new socket never keeps it.
int _piscAvoidZero(int fd);
// Keep-alive on; throws 0x90000831 with SocketError (the caller closes).
void _piscKeepAliveSet(int fd);
void _piscNoDelaySet(int fd);

std::u16string _piscDotted(uint32_t networkAddress);

// Attaches SocketError, SocketAddress and SocketService of a connection.
void _piscAttach(__piscHandle handle, int error);
void _piscAttachNames(__piscHandle handle);

// Sends all bytes with the given flags; on failure prints "<who>: Failed
// with code %d (...)" and throws 0x90000835, 0x90000839 or 0x90000834.
void _piscSendAll(__piscHandle handle, const void* buffer, size_t length, int flags, const char16_t* who);

// For tests: replaces this computer's own name (and so its domain suffix).
void _piscHostNameSet(const char16_t* name);

void _piscCommandRegister();
