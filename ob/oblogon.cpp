// The server object's log-on: credentials from the user's store or asked
// of the application, the answer, and saving them after a session opened.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/pi/piwipe.h"
#include "ob/obiter.h"
#include "ob/oblocal.h"
#include "ob/obrpc.h"
#include "ob/observer.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/csopen.h"

namespace {

// Supplies a log-on with user, domain and enciphered password from the first source that has them:
// an answer already held in m_pInfo, the user's stored keys, or a question to the application. The
// asking thread fills m_Credentials, calls AskCredentials and waits in WaitForAnswer until
// CredentialsGo stores the answer and wakes it. ServerAuthError asks again after a rejection, and
// SaveCredentials writes what was marked for keeping. The answered and cancelled flags change
// under answerMutex, the held credentials under m_pInfo->lock.
std::mutex answerMutex;
std::condition_variable answerCv;
// While this is set, a wait ends at once, so it must be reset before questions can be answered
// again.
bool answersCancelled = false;

// This process's account name and short host name: the question's
// defaults.
void accountNames(std::u16string& user, std::u16string& domain) {
    // The strings in entry point into this buffer, so it must outlive the copy into user.
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // A return of 0 with no entry means the account is unknown; it is logged as ENOENT and user
    // stays empty.
    if (error != 0 || found == nullptr)
        kr::debugOutput(kr::format8(
            "Unexpected NT error getting current username and domain information: NT error %d\n",
            error != 0 ? error : ENOENT));
    else
        user = kr::u16(found->pw_name);
    // The zero fill and the size less one guarantee a terminator. A name such as "alpha.site" is
    // cut to "alpha".
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        if (char* dot = std::strchr(host, '.')) *dot = 0;
        domain = kr::u16(host);
    }
}

// The caller holds info.lock. The password copied is the enciphered block, not text.
void copyOut(const CObServer::Info& info, char16_t* user, char16_t* domain, uint8_t* password) {
    kr::u16copy(user, csCredentialsUserUnits, info.user);
    kr::u16copy(domain, csCredentialsDomainUnits, info.domain);
    std::memcpy(password, info.password, OB_PASSWORD_BLOCK);
}

}  // namespace

void obCredentialAnswersReset() {
    std::lock_guard lock(answerMutex);
    answersCancelled = false;
}

void obCredentialAnswersCancel() {
    {
        // Changing the flag under the mutex keeps a waiter from testing it and then missing the
        // wake-up.
        std::lock_guard lock(answerMutex);
        answersCancelled = true;
    }
    answerCv.notify_all();
}

// Waits for CredentialsGo, without a time limit but not past the library's
// stop; the window thread keeps pumping meanwhile.
bool CObServer::WaitForAnswer() {
    std::unique_lock lock(answerMutex);
    while (!m_pInfo->answered && !answersCancelled) {
        // The lock is dropped while pumping because a handled message may lead to CredentialsGo,
        // which takes the same mutex. The 1 ms wait keeps the loop from spinning.
        if (obRpcIsWindowThread()) {
            lock.unlock();
            obRpcPump();
            lock.lock();
            answerCv.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            answerCv.wait(lock);
        }
    }
    // The answer is used up here so that it cannot satisfy the next question. One that arrived
    // before a cancel still counts.
    const bool answered = m_pInfo->answered;
    m_pInfo->answered = false;
    return answered;
}

namespace {
// Counts a credentials call as in progress until it returns, whichever return it takes.
struct Busy {
    Busy() { ++CObServer::s_Busy; }
    ~Busy() { --CObServer::s_Busy; }
};
}  // namespace

bool CObServer::GetCredentialsForCS(char16_t* user, char16_t* domain, uint8_t* password) {
    Busy busy;
    if (!m_pInfo) {
        kr::debugOutput("OB-server: No pInfo at GetCredentialsForCS\n");
        return false;
    }
    {
        std::lock_guard lock(m_pInfo->lock);
        // Only an answer from the application sets credentialsValid; stored credentials are read
        // from their keys again on each call.
        if (m_pInfo->credentialsValid) {
            copyOut(*m_pInfo, user, domain, password);
            return true;
        }
    }
    // The user's stored credentials: this server's, else the default.
    ObRegKey root, key;
    std::u16string storedUser, storedDomain;
    uint8_t block[OB_PASSWORD_BLOCK] = {};
    piWiper wipe(block, sizeof block);
    uint32_t flags = 0;
    if (OpenCredentialsRootKey(root) == 0) {
        // A server key that opens but cannot be read also falls through to the default key.
        if (ObRegKeyOpen(root, ObServerCredentialsKeyName(m_DisplayName), key) &&
            ReadCredentialsValues(key, storedUser, storedDomain, block))
            flags = OB_AUTH_FROM_SERVER_KEY;
        else if (ObRegKeyOpen(root, OB_DEFAULT_CREDENTIALS_KEY, key) &&
                 ReadCredentialsValues(key, storedUser, storedDomain, block))
            flags = OB_AUTH_FROM_DEFAULT_KEY;
    }
    if (flags != 0) {
        std::lock_guard lock(m_pInfo->lock);
        m_Credentials.AuthFlags = flags;
        m_pInfo->user = storedUser;
        m_pInfo->domain = storedDomain;
        std::memcpy(m_pInfo->password, block, OB_PASSWORD_BLOCK);
        // Credentials that came from the store are not written back by SaveCredentials.
        m_pInfo->saveFlags = 0;
        copyOut(*m_pInfo, user, domain, password);
        return true;
    }

    // Ask the application.
    {
        // Cleared before asking, because the answer may arrive while AskCredentials is still
        // running; a later reset would lose it.
        std::lock_guard lock(answerMutex);
        m_pInfo->answered = false;
    }
    m_Credentials.Result = 0;
    std::u16string accountUser, accountDomain;
    accountNames(accountUser, accountDomain);
    kr::u16copy(m_Credentials.UserName, std::size(m_Credentials.UserName), accountUser);
    kr::u16copy(m_Credentials.Domain, std::size(m_Credentials.Domain), accountDomain);
    m_Credentials.AuthFlags = OB_AUTH_WAITING;
    // Set before asking, since CredentialsGo ignores an answer while this is 0.
    m_Credentials.Waiting = 1;
    if (!m_pOwner->AskCredentials(this)) {
        m_Credentials.Waiting = 0;
        kr::debugOutput("App did not enable credentials callback\n");
        return false;
    }
    if (!WaitForAnswer()) {
        m_Credentials.Waiting = 0;
        return false;
    }
    if (m_Credentials.Result != 1) return false;
    std::lock_guard lock(m_pInfo->lock);
    copyOut(*m_pInfo, user, domain, password);
    return true;
}

int CObServer::ServerAuthError(uint32_t, const std::u16string& prompt) {
    Busy busy;
    if (!m_pInfo) {
        kr::debugOutput("OB-server: No pInfo at ServerAuthError\n");
        return 0;
    }
    {
        std::lock_guard lock(answerMutex);
        m_pInfo->answered = false;
    }
    m_Credentials.Result = 0;
    // The bits telling where the rejected credentials came from are kept beside the new ones.
    m_Credentials.AuthFlags |= OB_AUTH_REJECTED | OB_AUTH_WAITING;
    // pPrompt points into m_Prompt, so the string must stay unchanged while the question is open.
    m_Prompt = prompt;
    m_Credentials.pPrompt = m_Prompt.c_str();
    {
        std::lock_guard lock(m_pInfo->lock);
        // The question starts from the rejected names rather than this process's account.
        kr::u16copy(m_Credentials.UserName, std::size(m_Credentials.UserName), m_pInfo->user);
        kr::u16copy(m_Credentials.Domain, std::size(m_Credentials.Domain), m_pInfo->domain);
    }
    m_Credentials.Waiting = 1;
    if (!m_pOwner->AskCredentials(this)) {
        m_Credentials.Waiting = 0;
        m_Credentials.pPrompt = nullptr;
        m_Prompt.clear();
        kr::debugOutput("App did not enable credentials callback\n");
        return 0;
    }
    if (!WaitForAnswer()) {
        m_Credentials.Waiting = 0;
        return 0;
    }
    return static_cast<int>(m_Credentials.Result);
}

void CObServer::CredentialsGo() {
    if (!m_pInfo) {
        kr::debugOutput("CObServer: No pInfo at CredentialsGo\n");
        return;
    }
    if (m_Credentials.Waiting == 0) {
        kr::debugOutput("?? CObServer::CredentialsGo called, but not waiting\n");
        return;
    }
    // Closing the question first makes a second call for the same answer a no-op.
    m_Credentials.Waiting = 0;
    m_Credentials.pPrompt = nullptr;
    m_Prompt.clear();
    // Any other result leaves the held credentials as they were but still wakes the waiter.
    if (m_Credentials.Result == 1) {
        std::lock_guard lock(m_pInfo->lock);
        const std::u16string_view password(m_Credentials.Password,
                                           kr::u16nlen(m_Credentials.Password, std::size(m_Credentials.Password)));
        objkPasswordEncipher(password, m_pInfo->password);
        // The clear text goes as soon as the block is made; explicit_bzero is not optimised away
        // as a plain memset could be.
        explicit_bzero(m_Credentials.Password, sizeof m_Credentials.Password);
        m_pInfo->credentialsValid = true;
        m_pInfo->user.assign(m_Credentials.UserName, kr::u16nlen(m_Credentials.UserName, 256));
        m_pInfo->domain.assign(m_Credentials.Domain, kr::u16nlen(m_Credentials.Domain, 16));
        m_pInfo->saveFlags = m_Credentials.SaveFlags;
    }
    {
        // Set after the credentials are stored, so the woken thread finds them complete. The other
        // lock is already released, so the two are not held together.
        std::lock_guard lock(answerMutex);
        m_pInfo->answered = true;
    }
    answerCv.notify_all();
}

void CObServer::SaveCredentials() {
    std::u16string user, domain;
    uint8_t block[OB_PASSWORD_BLOCK];
    piWiper wipe(block, sizeof block);
    uint32_t flags;
    {
        std::lock_guard lock(m_pInfo->lock);
        flags = m_pInfo->saveFlags & (OB_SAVE_SERVER | OB_SAVE_DEFAULT);
        if (flags == 0) return;
        // The request is cleared before writing, so a failed save is not repeated by the next
        // call. The values are copied out so that the store is written without the lock.
        m_pInfo->saveFlags = 0;
        user = m_pInfo->user;
        domain = m_pInfo->domain;
        std::memcpy(block, m_pInfo->password, sizeof block);
    }
    ObRegKey root;
    if (uint32_t error = OpenCredentialsRootKey(root)) {
        kr::debugOutput(kr::format8("Can't get OB key: error %d\n", error));
        return;
    }
    // Both bits may be set. The server key is written first, and a failure there also skips the
    // default key.
    for (const uint32_t bit : {OB_SAVE_SERVER, OB_SAVE_DEFAULT}) {
        if (!(flags & bit)) continue;
        const std::u16string name =
            bit == OB_SAVE_SERVER ? ObServerCredentialsKeyName(m_DisplayName) : OB_DEFAULT_CREDENTIALS_KEY;
        ObRegKey key;
        if (uint32_t error = ObRegKeyCreate(root, name, key)) {
            kr::debugOutput(kr::format8("OB: Can't write %s key, error %d\n", kr::toOs(name), error));
            return;
        }
        if (uint32_t error = WriteCredentialsValues(key, user, domain, block)) {
            kr::debugOutput(kr::format8("OB: Can't write %s values, error %d\n", kr::toOs(name), error));
            return;
        }
    }
}
