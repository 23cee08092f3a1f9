// The server object: session, log-on and global information.
#include "ob/observer.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pisc.h"
#include "base/pi/pit.h"
#include "base/pi/piwipe.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/objob.h"
#include "ob/obtape.h"
#include "ob/obalert.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ti/tiwire.h"

namespace {

// Every wait for an application's answer, and for another thread's log-on,
// sleeps here; the library's stop ends them all.
std::mutex waitMutex;
std::condition_variable waitCv;
// Guarded by waitMutex. Stays true from CancelCredentialWaits until ResetCredentialWaits, so a
// Connect that would have to wait for another thread in between throws instead.
bool waitsCancelled = false;

// A fixed text field up to its terminator, never past its end.
template <std::size_t N>
std::u16string fieldText(const char16_t (&field)[N]) {
    return std::u16string(field, kr::u16nlen(field, N));
}

// OB_TEXT_BUSY is made by the call layer, not by a server, so its error record holds nothing to
// report; other codes carry theirs along.
[[noreturn]] void throwResult(uint32_t code, const __gseaInfo& eas) {
    if (code == OB_TEXT_BUSY) throw CObLibException(OB_TEXT_BUSY);
    throw CObKRException(code, &eas);
}

}  // namespace

CObServer::CObServer(CObServerIterator* owner, std::u16string fullName, std::u16string connectName)
    : m_pOwner(owner), m_FullName(std::move(fullName)), m_ConnectName(std::move(connectName)),
      m_pInfo(std::make_unique<Info>()) {
    std::vector<char16_t> name(m_FullName.begin(), m_FullName.end());
    name.push_back(0);
    piscNameNormalize(name.data());
    m_DisplayName = name.data();
}

CObServer::~CObServer() {
    // The session may end after this object: it must not call back here.
    KRcsHandle session;
    {
        std::lock_guard lock(m_pInfo->lock);
        session = m_Session;
    }
    if (session) obSessionForget(session);
    if (SessionUsable()) Disconnect();
    std::lock_guard lock(m_pInfo->lock);
    m_pInfo->dying = true;
}

std::atomic<int> CObServer::s_Busy{0};

void obCredentialAnswersReset();
void obCredentialAnswersCancel();

// Must not be called from inside a log-on of the same thread: the final loop waits until s_Busy is
// zero, and that log-on's own count would hold it up for good. The flag is set before the wake-up,
// so a woken Connect sees it.
void CObServer::CancelCredentialWaits() {
    {
        std::lock_guard lock(waitMutex);
        waitsCancelled = true;
    }
    waitCv.notify_all();
    obCredentialAnswersCancel();
    while (s_Busy.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CObServer::ResetCredentialWaits() {
    {
        std::lock_guard lock(waitMutex);
        waitsCancelled = false;
    }
    obCredentialAnswersReset();
}

// ---- the session ----

void CObServer::CloseSession(BOOLEAN rude) {
    KRcsHandle session;
    {
        // Taking the handle out under the lock makes one caller its closer: a second thread finds
        // null and returns. The object also counts as disconnected before the close is tried,
        // which is why a failure is just logged.
        std::lock_guard lock(m_pInfo->lock);
        session = m_Session;
        m_Session = nullptr;
        m_pInfo->connected = false;
    }
    if (session == nullptr) return;
    TRY {
        obSessionClose(session, rude);
    } CATCH {
        kr::debugOutput(kr::format8("OB: eating error %x closing the session of '%s'\n", CATCH_CODE,
                                    kr::toOs(m_DisplayName)));
    } END
}

// More than a test: a session that is still held but marked lost is closed rudely here and
// reported as false. True means the handle was marked connected at the moment of the check.
bool CObServer::SessionUsable() {
    {
        std::lock_guard lock(m_pInfo->lock);
        if (m_Session == nullptr) return false;
        if (m_pInfo->connected) return true;
    }
    CloseSession(TRUE);
    return false;
}

int CObServer::IsConnected() {
    std::lock_guard lock(m_pInfo->lock);
    return m_Session != nullptr && m_pInfo->connected;
}

int CObServer::HasConnectBeenDone() {
    std::lock_guard lock(m_pInfo->lock);
    return m_pInfo->connectDone;
}

// Returns with a usable session or throws. One thread per server opens at a time; the others loop,
// and each round checks again from the start, so a waiter uses the session the opener made or, if
// that failed, tries itself.
void CObServer::Connect() {
    const uint64_t me = pitThreadIdGet();
    for (;;) {
        {
            std::lock_guard lock(m_pInfo->lock);
            m_pInfo->connectDone = true;
        }
        if (SessionUsable()) return;
        {
            std::lock_guard lock(m_pInfo->lock);
            if (!m_pInfo->opening) {
                m_pInfo->opening = true;
                m_pInfo->openingThread = me;
                break;
            }
            // This thread's own log-on is pending (a call from inside its
            // question): it cannot wait for itself.
            if (m_pInfo->openingThread == me) throw obConnectionException(OB_TEXT_NOT_CONNECTED, m_DisplayName);
        }
        // Another thread's log-on is pending: wait until it completes.
        std::unique_lock lock(waitMutex);
        if (waitsCancelled) throw obConnectionException(OB_TEXT_NOT_CONNECTED, m_DisplayName);
        // Events run by the pump may reach Connect themselves and need waitMutex, so it is dropped
        // for the pump.
        if (obRpcIsWindowThread()) {
            lock.unlock();
            obRpcPump();
            lock.lock();
        }
        // The `opening` flag is under another lock than waitCv, so its wake-up can come just
        // before this wait; the 1 ms limit covers that and keeps the pump running.
        waitCv.wait_for(lock, std::chrono::milliseconds(1));
    }
    // Ends the log-on on every way out, exceptions included. The flag is cleared before the
    // waiters wake, and s_Busy drops last, so CancelCredentialWaits does not return while this
    // still uses the server.
    struct Opening {
        CObServer* server;
        explicit Opening(CObServer* s) : server(s) { ++s_Busy; }
        ~Opening() {
            {
                std::lock_guard lock(server->m_pInfo->lock);
                server->m_pInfo->opening = false;
            }
            {
                std::lock_guard lock(waitMutex);
                waitCv.notify_all();
            }
            --s_Busy;
        }
    } inOpen{this};

    if (!obNetCallsBefore()) throw CObLibException(OB_TEXT_BUSY);
    const std::u16string name = m_ConnectName.empty() ? m_FullName : m_ConnectName;
    uint32_t address;
    {
        std::lock_guard lock(m_pInfo->lock);
        // Set before the open, not after: if SessionLost clears it while obSessionOpen is still
        // running, that stays recorded, and the next SessionUsable closes the handle. IsConnected
        // still says no, since m_Session is null.
        m_pInfo->connected = true;
        address = m_pInfo->address;
    }
    KRcsHandle session = nullptr;
    __gseaInfo eas;
    obEASInfoInit(eas);
    uint32_t code = obSessionOpen(this, name, address, &session, &eas);
    if (code != 0) {
        {
            std::lock_guard lock(m_pInfo->lock);
            m_pInfo->connected = false;
            m_Session = session;  // a session whose memory could not be attached is closed next time
        }
        obNetCallsAfter();
        throw CObKRException(code, &eas);
    }
    bool described;
    {
        std::lock_guard lock(m_pInfo->lock);
        m_Session = session;
        described = m_pInfo->described;
    }
    SaveCredentials();
    // A server described before is not asked again; SessionLost clears the mark, so a later log-on
    // fetches anew.
    if (!described) {
        KRtiGlobalInfoStruct info{};
        code = objkGlobalInfoGet(session, &info, &eas);
        if (code != 0) {
            Disconnect();
            obNetCallsAfter();
            throwResult(code, eas);
        }
        TakeGlobalInfo(info);
    }
    obNetCallsAfter();
}

// Browses end before the session is closed. SessionUsable closes a lost session rudely by itself,
// so the polite close below is for a connected one. The `described` mark stays set, so a later
// Connect can skip the global information call.
void CObServer::Disconnect() {
    EndBrowses();
    {
        // The cached jobs go with their registrations; the application
        // holds copies.
        std::lock_guard lock(m_pInfo->lock);
        m_bPairsLoaded = false;
        m_Jobs.clear();
        m_bJobsLoaded = false;
    }
    if (SessionUsable()) CloseSession(FALSE);
    std::lock_guard lock(m_pInfo->lock);
    m_bGlobalInfoValid = false;
}

// Same steps as Disconnect, but a connected session is closed with TRUE.
void CObServer::RudeDisconnect() {
    EndBrowses();
    {
        // The cached jobs go with their registrations; the application
        // holds copies.
        std::lock_guard lock(m_pInfo->lock);
        m_bPairsLoaded = false;
        m_Jobs.clear();
        m_bJobsLoaded = false;
    }
    if (SessionUsable()) CloseSession(TRUE);
    std::lock_guard lock(m_pInfo->lock);
    m_bGlobalInfoValid = false;
}

// Just records the loss; the handle stays until the next SessionUsable closes it. The library list
// is not cleared here either: librariesForget asks for that, and ForgetLibraries withdraws the
// request.
void CObServer::SessionLost() {
    std::lock_guard lock(m_pInfo->lock);
    m_pInfo->connected = false;
    m_pInfo->described = false;
    m_bGlobalInfoValid = false;
    if (m_pInfo->librariesOpen) m_pInfo->librariesForget = true;
}

void CObServer::MarkLost() {
    {
        std::lock_guard lock(m_pInfo->lock);
        m_bLost = true;
    }
    // Called with the lock released, so the owner can ask this object for its state.
    m_pOwner->NotifyStateChange(this);
}

void CObServer::MarkDescribed() {
    std::lock_guard lock(m_pInfo->lock);
    m_pInfo->described = true;
}

// ---- remote calls ----

void CObServer::TakeGlobalInfo(const KRtiGlobalInfoStruct& info) {
    // m_bGlobalInfoValid is not set here: Connect also comes this way, and EnsureGlobalInfo sets
    // the flag after its own call.
    std::lock_guard lock(m_pInfo->lock);
    m_Version = fieldText(info.szVersion);
    m_RpcChecksum = info.lRpcChecksum;
    m_nAlerts = info.nAlerts;
    m_HostName = fieldText(info.ServerName);
    m_OSMajor = info.OSMajorVersion;
    m_OSMinor = info.OSMinorVersion;
    m_OSBuild = info.OSBuildNumber;
    m_ServicePack = fieldText(info.OSServicePack);
    m_DRState = info.DRState;
    m_DRObject = info.DRObject;
    m_pInfo->described = true;
}

// Tries twice at most. A session code on the first try marks the session lost, and the second
// Connect opens a new one; other errors throw at once. After two session codes it returns without
// an exception, and the getters give the members as they stand.
void CObServer::EnsureGlobalInfo() {
    if (m_bGlobalInfoValid) return;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Connect();
        if (!obNetCallsBefore()) throw CObLibException(OB_TEXT_BUSY);
        if (m_bGlobalInfoValid) {
            obNetCallsAfter();
            return;
        }
        KRcsHandle session;
        {
            std::lock_guard lock(m_pInfo->lock);
            session = m_Session;
        }
        KRtiGlobalInfoStruct info{};
        __gseaInfo eas;
        obEASInfoInit(eas);
        const uint32_t code = objkGlobalInfoGet(session, &info, &eas);
        obNetCallsAfter();
        if (code == 0) {
            TakeGlobalInfo(info);
            m_bGlobalInfoValid = true;
            return;
        }
        if (!obIsSessionCode(code)) throwResult(code, eas);
        // The server no longer knows the session: the next Connect opens
        // a new one.
        std::lock_guard lock(m_pInfo->lock);
        m_pInfo->connected = false;
    }
}

std::u16string CObServer::GetHostName() {
    // The name outlives a disconnect, so the server is asked only while it is unknown.
    if (m_HostName.empty()) EnsureGlobalInfo();
    return m_HostName;
}

std::u16string CObServer::GetServerVersionString() {
    EnsureGlobalInfo();
    return m_Version;
}

uint32_t CObServer::GetNumberAlerts() {
    EnsureGlobalInfo();
    return m_nAlerts;
}

int CObServer::DoesRpcChecksumMatch() {
    EnsureGlobalInfo();
    return m_RpcChecksum == tiRpcChecksum;
}

void CObServer::GetOSInformation(uint32_t* major, uint32_t* minor, uint32_t* build, std::u16string& servicePack) {
    EnsureGlobalInfo();
    *major = m_OSMajor;
    *minor = m_OSMinor;
    *build = m_OSBuild;
    servicePack = m_ServicePack;
}

// State 1 may come from the cache; with state 2, say, the flag is cleared and each call asks the
// server again.
uint32_t CObServer::GetDatasetRecoveryState(KRpmdrDatasetObjectStruct* dataset) {
    // Only "not in recovery" is answered from the cache.
    if (m_DRState != 1) m_bGlobalInfoValid = false;
    EnsureGlobalInfo();
    if (dataset) *dataset = m_DRObject;
    return m_DRState;
}

uint32_t CObServer::GetHXCacheFree() {
    uint32_t megabytes = 0;
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkHXCacheFreeGet(s, &megabytes, e); }) != 0) return 0;
    return megabytes;
}

void CObServer::SetHXCacheFree(uint32_t megabytes) {
    // A write that never reached the server is no success.
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkHXCacheFreeSet(s, megabytes, e); }) != 0)
        throw obConnectionException(OB_TEXT_SESSION_LOST, m_DisplayName);
}

std::u16string CObServer::GetDefaultDriveMappingPrefix() {
    char16_t prefix[260] = {};
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDefaultMappingPrefixGet(s, prefix, e); }) != 0)
        return {};
    // Whatever the call wrote, the text ends inside the buffer: at most 259 characters.
    prefix[259] = 0;
    return prefix;
}

void CObServer::SetDefaultDriveMappingPrefix(std::u16string_view prefix) {
    // A string_view need not end in a zero; the copy gives c_str() one and outlives the retries.
    const std::u16string text(prefix);
    if (Retried([&](KRcsHandle s, __gseaInfo* e) { return objkDefaultMappingPrefixSet(s, text.c_str(), e); }) != 0)
        throw obConnectionException(OB_TEXT_SESSION_LOST, m_DisplayName);
}

void CObServer::VolumeList(uint8_t table[26]) {
    __gseaInfo eas;
    if (uint32_t code = Call([&](KRcsHandle s, __gseaInfo* e) { return objkVolumesTypeInformation(s, table, e); }, eas))
        throw CObKRException(code, &eas);
}

std::u16string CObServer::GetIPAddress() {
    KRcsHandle session;
    {
        std::lock_guard lock(m_pInfo->lock);
        // Never opens a session: without a connected one the answer is empty, where
        // GetProtocolVersion throws.
        if (m_Session == nullptr || !m_pInfo->connected) return {};
        session = m_Session;
    }
    std::u16string text;
    __gseaInfo eas;
    obEASInfoInit(eas);
    if (uint32_t code = obPartnerAddressGet(session, text, &eas)) throw CObKRException(code, &eas);
    return text;
}

uint32_t CObServer::GetProtocolVersion(uint32_t protocol) {
    KRcsHandle session;
    {
        std::lock_guard lock(m_pInfo->lock);
        if (m_Session == nullptr || !m_pInfo->connected)
            throw obConnectionException(OB_TEXT_NOT_CONNECTED, m_DisplayName);
        session = m_Session;
    }
    uint32_t version = 0;
    __gseaInfo eas;
    obEASInfoInit(eas);
    const uint32_t code = obProtocolVersionGet(session, protocol, &version, &eas);
    if (obIsSessionCode(code)) throw obConnectionException(OB_TEXT_NOT_CONNECTED, m_DisplayName);
    if (code) throw CObKRException(code, &eas);
    return version;
}

// The list and its flags change under one lock, so nobody holding it sees an emptied list marked
// as loaded; a pending librariesForget is settled too.
void CObServer::ForgetLibraries() {
    std::lock_guard lock(m_pInfo->lock);
    m_Libraries.clear();
    m_bLibrariesLoaded = false;
    m_pInfo->librariesOpen = false;
    m_pInfo->librariesForget = false;
}
