// The library's start and the set of known servers. A program starts the
// whole library by constructing its one CObServerIterator (the base
// library's client pieces, the remote-call layer and the session layer's
// console build) and stops it by destroying it. The iterator owns one
// CObServer per known server: listed by the program (Initialize), found by
// discovery over the name service (Discover), or made on demand
// (NewCServer).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ob/observer.h"

// The client's start and stop of the base library: 1 on success.
int Cli_BaseInit();
void Cli_BaseDeinit();

// Where the library shows "Can't initialize CS": the program's message box
// (krax sets its own); without one the text goes to the debugger output.
typedef void (*obMessageBoxHook)(const std::u16string& text);
void obMessageBoxHookSet(obMessageBoxHook hook);
void obMessageBox(const std::u16string& text);

// The status block of a server's discovery answer.
inline constexpr uint32_t OB_DISCOVER_HEAD = 72;
inline constexpr uint32_t OB_DISCOVER_BLOCK = 2000;
inline constexpr uint32_t OB_DISCOVER_VERSION = 1;
// The version a server of this build answers (the evaluation set-up).
inline constexpr uint32_t OB_DISCOVER_VERSION_EVAL = 0x80000001;

class CObServerIterator {
public:
    typedef void (*Callback)(uintptr_t context, CObServer* server);

    CObServerIterator();
    ~CObServerIterator();
    CObServerIterator(const CObServerIterator&) = delete;
    CObServerIterator& operator=(const CObServerIterator&) = delete;

    void Initialize(const std::vector<std::u16string>& names);
    // Discovers servers through the name service; returns when every
    // discovery thread ended or after `timeout` milliseconds.
    void Discover(uint32_t timeout);
    CObServer* NewCServer(std::u16string_view name, int discovered, int setAlias, std::u16string_view connectName);
    void RemoveServer(CObServer* server);
    void* SVFindOpen(int filtered);
    CObServer* SVFindNext(void* handle);
    void SVFindClose(void* handle);
    void RudelyDisconnect();
    void SetCredentialsCallback(Callback callback, uintptr_t context);
    void SetStateChangeCallback(Callback callback, uintptr_t context);
    long GetDiscoverThreadCount() const { return m_DiscoverThreads.load(); }
    void SetRpcTracing(int on);
    int GetRpcTracing();

    // ---- library-internal ----
    // Calls the credentials callback: 1, or 0 when none is set.
    int AskCredentials(CObServer* server);
    void NotifyStateChange(CObServer* server);
    void Lock() { m_Lock.lock(); }
    void Unlock() { m_Lock.unlock(); }
    void lock() { m_Lock.lock(); }
    void unlock() { m_Lock.unlock(); }
    // Discovery's filter: 0 (and the found mark) for a known address.
    int IsNewAddress(uint32_t address);
    // A discovery answer from `address`; blocks that do not validate are
    // passed over.
    void DiscoverFound(uint32_t address, const uint8_t* block, uint32_t length, uint32_t version);
    uint32_t ServerCount();

private:
    struct Enumeration {
        int filtered;
        uint32_t next = 0;
    };
    std::vector<std::unique_ptr<CObServer>> m_Servers;
    std::unique_ptr<Enumeration> m_pEnum;
    Callback m_StateChange = nullptr;
    uintptr_t m_StateChangeContext = 0;
    Callback m_Credentials = nullptr;
    uintptr_t m_CredentialsContext = 0;
    std::atomic<long> m_DiscoverThreads{0};
    std::recursive_mutex m_Lock;
    bool m_RpcStarted = false;
    bool m_BaseStarted = false;
};

// ---- discovery (obdiscover.cpp) ----
struct obDiscoverContext;
typedef int (*obDiscoverFilter)(void* context, uint32_t address);
typedef void (*obDiscoverFound)(void* context, uint32_t address, const uint8_t* block, uint32_t length,
                                uint32_t version);
// Starts at most 10 "Discover" threads (16 from a time-out of 5000 ms) over
// the name service's candidates that pass the filter; 0 and the context
// (null without candidates), or the error code.
uint32_t obDiscoverStart(std::atomic<long>* counter, uint32_t timeout, uint32_t version, obDiscoverFilter filter,
                         obDiscoverFound found, void* callbackContext, obDiscoverContext** context,
                         __gseaInfo* pEASInfo);
void obDiscoverStop(obDiscoverContext* context);
// The thread limit of a time-out.
uint32_t obDiscoverThreadLimit(uint32_t timeout);

// The name-service import of the servers' MS RPC bindings: the entry
// "/.:/Quillbank", keeping the datagram bindings.
struct csServerImport;
csServerImport* csServerImportBegin();
// 1 and the next candidate (IPv4 address, network order, and its binding
// text), 0 at the end.
int csServerImportNext(csServerImport* context, uint32_t* address, std::string* binding);
void csServerImportDone(csServerImport* context);
// MS RPC procedure 1: the status block of `version` (at most `size` bytes)
// into `block`; the call's status (0, an errno value or the reply's).
uint32_t KRtiDiscoverInfoGet(const std::string& binding, uint32_t version, uint32_t size, uint32_t* length,
                             uint8_t* block);
// MS RPC procedure 0: whether the server authorizes this console's user.
uint32_t _csAuth(const std::string& binding, uint8_t* authorized);
