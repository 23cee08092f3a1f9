// The library's start and stop, and the known-server set.
#include "ob/obiter.h"

#include <chrono>
#include <thread>

#include "base/cp/cpsh.h"
#include "base/cp/tsxr_gen.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "ob/oblocal.h"
#include "ob/obrpc.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {
// Brings the library up and down and keeps the set of servers it knows. Construction starts the
// base library and then the remote-call layer; destruction cancels log-on questions, waits for
// discovery threads and then stops the two layers in reverse. In between, one CObServer exists per
// resolved full name, in a vector under a recursive mutex, so a method holding the lock may call
// another that takes it. Program lists and job records both reach the set through NewCServer, and
// flags on the server decide whether losing its listing also removes it. An enumeration holds the
// mutex from SVFindOpen until SVFindClose.
std::atomic<obMessageBoxHook> messageBox{nullptr};
}

void obMessageBoxHookSet(obMessageBoxHook hook) { messageBox.store(hook); }

void obMessageBox(const std::u16string& text) {
    // The hook is loaded once, so the pointer tested is the pointer called even if another thread
    // changes it in between.
    if (obMessageBoxHook hook = messageBox.load())
        hook(text);
    else
        kr::debugOutput(kr::toOs(text) + "\n");
}

// The base library's pieces a client needs, in their designed order; the
// console build of the session layer also keeps a console screen and its
// commands, so the screens (without a console listener) and the command
// processor come up too.
int Cli_BaseInit() {
    pimInitialize();
    tsxrGeneratedInstall();
    pismMutexInitialize();
    gseaInitialize();
    pieInitialize();
    pitInitialize();
    cpInitPartial();
    piciServerWantedSet(FALSE);
    int result = 1;
    // Only an error inside this block turns the result into 0. The steps above it have already run
    // and are not undone here; Cli_BaseDeinit takes them down.
    TRY {
        gseaErrorTextLoad();
        pidtInitialize();
        piscInitialize();
        piciInitialize();
        cpInitFull();
    } CATCH {
        kr::debugOutput(kr::format8("Cli_Base: Error %x during initialization\n", CATCH_CODE));
        result = 0;
    } END
    return result;
}

void Cli_BaseDeinit() {
    // Runs the start's steps backwards. An error skips the rest of this block only; the partial
    // teardown below still follows.
    TRY {
        cpDeinitFull();
        piciDeinitialize();
        piscDeinitialize();
        pidtDeinitialize();
        gseaErrorTextFree();
    } CATCH {
        kr::debugOutput(kr::format8("Cli_Base: Error %x during deinitialization\n", CATCH_CODE));
    } END
    cpDeinitPartial();
    pitDelay(10);
    pitDeinitialize();
    gseaDeinitialize();
    pismMutexDeinitialize();
    tsxrReset();
    pimDeinitialize();
}

CObServerIterator::CObServerIterator() {
    CObServer::ResetCredentialWaits();
    Cli_BaseInit();
    __gseaInfo eas;
    obEASInfoInit(eas);
    // A failed start is shown, not thrown: the iterator exists either way.
    if (obRpcStart(&eas) != 0) {
        obMessageBox(u"Can't initialize CS");
    }
}

CObServerIterator::~CObServerIterator() {
    // No log-on question outlives the library.
    CObServer::CancelCredentialWaits();
    while (m_DiscoverThreads.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        // The servers are destroyed while the remote-call layer is still up, so this has to come
        // before obRpcStop. The wait above comes earlier still, because discovery threads call
        // back into this object and count down its member.
        std::lock_guard lock(m_Lock);
        m_Servers.clear();
        m_pEnum.reset();
    }
    __gseaInfo eas;
    obEASInfoInit(eas);
    obRpcStop(&eas);
    Cli_BaseDeinit();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

uint32_t CObServerIterator::ServerCount() {
    std::lock_guard lock(m_Lock);
    return static_cast<uint32_t>(m_Servers.size());
}

// Makes the listed set equal to the given names in two passes: add and mark, then unmark what is
// no longer named. A server that was also found stays in the set without its mark. An exception
// from NewCServer leaves before the second pass, so nothing is removed then.
void CObServerIterator::Initialize(const std::vector<std::u16string>& names) {
    std::lock_guard lock(m_Lock);
    std::vector<CObServer*> listed;
    for (const std::u16string& name : names) {
        CObServer* s = NewCServer(name, 0, 0, name);
        s->m_bListed = true;
        listed.push_back(s);
    }
    for (size_t i = 0; i < m_Servers.size();) {
        CObServer* s = m_Servers[i].get();
        if (s->m_bListed && std::find(listed.begin(), listed.end(), s) == listed.end()) {
            s->m_bListed = false;
            if (!s->m_bFound) {
                // Erasing moves the next server into slot i, so the loop goes on without
                // advancing.
                RemoveServer(s);
                continue;
            }
        }
        ++i;
    }
}

// Returns the server whose full name matches, ignoring case, or adds one. The iterator keeps
// ownership of the result. connectName matters only for a new server, and the two flags can set
// marks here but not clear them. Throws CObKRException when the name does not resolve.
CObServer* CObServerIterator::NewCServer(std::u16string_view name, int discovered, int setAlias,
                                         std::u16string_view connectName) {
    std::u16string full;
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = objkFQDNGet(name, full, &eas)) throw CObKRException(code, &eas);
    std::lock_guard lock(m_Lock);
    CObServer* server = nullptr;
    for (auto& s : m_Servers)
        if (kr::u16iequal(s->m_FullName, full)) {
            server = s.get();
            break;
        }
    if (server == nullptr) {
        m_Servers.push_back(std::make_unique<CObServer>(this, full, std::u16string(connectName)));
        server = m_Servers.back().get();
        kr::debugOutput(kr::format8("NewCServer %d: '%s'\n", static_cast<int32_t>(m_Servers.size()),
                                    kr::toOs(server->m_DisplayName)));
    }
    if (setAlias) server->m_AliasName = name;
    if (discovered) server->m_bDiscovered = true;
    return server;
}

// Destroys the server, so pointers to it end here. An unknown pointer changes nothing.
void CObServerIterator::RemoveServer(CObServer* server) {
    std::lock_guard lock(m_Lock);
    for (size_t i = 0; i < m_Servers.size(); ++i)
        if (m_Servers[i].get() == server) {
            kr::debugOutput(kr::format8("RemoveServer %d: '%s'\n", static_cast<int32_t>(i),
                                        kr::toOs(server->m_DisplayName)));
            m_Servers.erase(m_Servers.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

void* CObServerIterator::SVFindOpen(int filtered) {
    // Stays locked after the return, so the set cannot change under the enumeration. SVFindClose
    // must follow on the same thread, even when SVFindNext gave nothing.
    m_Lock.lock();
    m_pEnum = std::make_unique<Enumeration>();
    m_pEnum->filtered = filtered;
    return m_pEnum.get();
}

CObServer* CObServerIterator::SVFindNext(void* handle) {
    auto* e = static_cast<Enumeration*>(handle);
    if (e == nullptr || e != m_pEnum.get()) return nullptr;
    // No server passes the filter.
    if (e->filtered) return nullptr;
    if (e->next >= m_Servers.size()) return nullptr;
    return m_Servers[e->next++].get();
}

void CObServerIterator::SVFindClose(void* handle) {
    // A null or already closed handle is passed over; otherwise the mutex would be unlocked twice.
    if (handle == nullptr || handle != m_pEnum.get()) return;
    m_pEnum.reset();
    m_Lock.unlock();
}

void CObServerIterator::RudelyDisconnect() {
    std::lock_guard lock(m_Lock);
    for (auto& s : m_Servers) s->RudeDisconnect();
}

void CObServerIterator::SetCredentialsCallback(Callback callback, uintptr_t context) {
    m_Credentials = callback;
    m_CredentialsContext = context;
}

void CObServerIterator::SetStateChangeCallback(Callback callback, uintptr_t context) {
    m_StateChange = callback;
    m_StateChangeContext = context;
}

void CObServerIterator::SetRpcTracing(int on) { obRpcTraceSet(on); }
int CObServerIterator::GetRpcTracing() { return obRpcTraceGet(); }

// A result of 1 says only that the callback ran; the answer itself reaches the server through its
// CredentialsGo.
int CObServerIterator::AskCredentials(CObServer* server) {
    if (m_Credentials == nullptr) return 0;
    m_Credentials(m_CredentialsContext, server);
    return 1;
}

void CObServerIterator::NotifyStateChange(CObServer* server) {
    if (m_StateChange) m_StateChange(m_StateChangeContext, server);
}

int CObServerIterator::IsNewAddress(uint32_t address) {
    std::lock_guard lock(m_Lock);
    for (auto& s : m_Servers) {
        // The iterator's lock is taken before a server's info lock. JFindOpen keeps the same
        // order, so the two cannot block each other.
        std::lock_guard info(s->m_pInfo->lock);
        if (s->m_pInfo->address == address) {
            s->m_bFound = true;
            return 0;
        }
    }
    return 1;
}

// Holds the caller until discovery ends or time runs out. The program's guard is asked first, and
// a refusal throws before any thread starts.
void CObServerIterator::Discover(uint32_t timeout) {
    if (!obNetCallsBefore()) throw CObLibException(OB_TEXT_BUSY);
    const auto start = std::chrono::steady_clock::now();
    obDiscoverContext* context = nullptr;
    __gseaInfo eas;
    obEASInfoInit(eas);
    const uint32_t code = obDiscoverStart(
        &m_DiscoverThreads, timeout, OB_DISCOVER_VERSION,
        [](void* self, uint32_t address) { return static_cast<CObServerIterator*>(self)->IsNewAddress(address); },
        [](void* self, uint32_t address, const uint8_t* block, uint32_t length, uint32_t version) {
            static_cast<CObServerIterator*>(self)->DiscoverFound(address, block, length, version);
        },
        this, &context, &eas);
    if (code != 0) {
        // Every obNetCallsBefore that succeeded gets its obNetCallsAfter, on this error path too.
        obNetCallsAfter();
        throw CObKRException(code, &eas);
    }
    // A null context means there were no candidates, so there is no wait. The clock is read every
    // 100 ms: a time-out of 250 ms ends after about 300.
    while (context != nullptr && m_DiscoverThreads.load() != 0 &&
           std::chrono::steady_clock::now() < start + std::chrono::milliseconds(timeout))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    obNetCallsAfter();
    if (context) obDiscoverStop(context);
}
