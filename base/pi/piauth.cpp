// Console authorization: the logon step over PAM and the group or
// privilege test over the account and group databases.
#include "base/pi/piauth.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/gs/gsecipher.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/piauth_internal.h"
#include "base/pi/pii.h"
#include "base/pi/piwipe.h"
#include "platform/text/krtext.h"

namespace {

constexpr std::size_t kNameMax = 256;          // user and domain names, in units
constexpr std::size_t kPasswordUnits = 16;     // units of a password block
constexpr char kBackupGroup[] = "backup";

std::mutex groupMutex;
std::u16string ntGroup;  // NTGroup, read at start-up

std::atomic<_piAuthPasswordCheckFn> passwordCheck{nullptr};

std::u16string groupGet() {
    std::lock_guard lock(groupMutex);
    return ntGroup;
}

// Zeroes a buffer when the scope ends, on every way out.
// ---- account and group databases ----

// "Not found" comes back from the databases in several forms.
int notFoundNormalise(int rc) {
    return rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM ? ENOENT : rc;
}

// Runs a reentrant lookup with a buffer that grows while it is too small.
// Returns 0, ENOENT (no such entry) or the error.
template <class Record, class Call>
int lookup(Record& record, std::vector<char>& buffer, Call call) {
    buffer.resize(1024);
    for (int attempt = 0; attempt < 12; ++attempt) {
        Record* result = nullptr;
        const int rc = call(&record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) return notFoundNormalise(rc);
        return result ? 0 : ENOENT;
    }
    return ERANGE;
}

struct Account {
    std::string name;
    uint32_t gid = 0;
};

int accountByUid(uint32_t uid, Account& account) {
    passwd pw{};
    std::vector<char> buffer;
    const int rc = lookup(pw, buffer, [&](passwd* p, char* b, size_t n, passwd** r) {
        return getpwuid_r(uid, p, b, n, r);
    });
    if (rc == 0) account = {pw.pw_name, pw.pw_gid};
    return rc;
}

int accountByName(const std::string& name, uint32_t& uid, uint32_t& gid) {
    passwd pw{};
    std::vector<char> buffer;
    const int rc = lookup(pw, buffer, [&](passwd* p, char* b, size_t n, passwd** r) {
        return getpwnam_r(name.c_str(), p, b, n, r);
    });
    if (rc == 0) {
        uid = pw.pw_uid;
        gid = pw.pw_gid;
    }
    return rc;
}

int groupByName(const std::string& name, uint32_t& gid) {
    group gr{};
    std::vector<char> buffer;
    const int rc = lookup(gr, buffer, [&](group* g, char* b, size_t n, group** r) {
        return getgrnam_r(name.c_str(), g, b, n, r);
    });
    if (rc == 0) gid = gr.gr_gid;
    return rc;
}

// The groups of an account, the token's own group included; nothing when
// the list cannot be read.
std::optional<std::vector<gid_t>> groupsOf(const Account& account, uint32_t tokenGid) {
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            groups.push_back(tokenGid);
            return groups;
        }
        if (count <= static_cast<int>(groups.size())) return std::nullopt;
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

bool contains(const std::vector<gid_t>& groups, uint32_t gid) {
    return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

// ---- names ----

std::u16string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return kr::fromOs(name);
}

bool domainIsLocal(std::u16string_view domain) {
    if (domain.empty() || domain == u".") return true;
    const std::u16string host = hostName();
    if (host.empty()) return false;
    const std::u16string_view label = std::u16string_view(host).substr(0, host.find(u'.'));
    return kr::u16iequal(domain, host) || kr::u16iequal(domain, label);
}

std::u16string accountName(std::u16string_view domain, std::u16string_view user) {
    return kr::format(u"%s\\%s", domain, user);
}

// A name from a caller, bounded: longer names are refused, not read on.
std::optional<std::u16string_view> nameOf(const char16_t* text) {
    if (!text) return std::u16string_view();
    const std::size_t length = kr::u16nlen(text, kNameMax + 1);
    if (length > kNameMax) return std::nullopt;
    return std::u16string_view(text, length);
}

}  // namespace

void _piAuthPasswordCheckSet(_piAuthPasswordCheckFn check) { passwordCheck.store(check); }

void _piAuthLogon(std::u16string_view user, std::u16string_view domain, std::u16string_view password,
                  bool bypassAllowed) {
    const std::u16string account = accountName(domain, user);
    if (bypassAllowed && _piAuthBypassGet()) {
        piciPrintf(nullptr, u"Authorization bypassed: '%s'\n", account);
        return;
    }
    if (user.empty() || user.size() > kNameMax || !domainIsLocal(domain)) THROW(0x9000083D);

    const std::string userOs = kr::toOs(user);
    int rc;
    {
        std::string passwordOs = kr::toOs(password);
        piWiper wipe(passwordOs);
        const _piAuthPasswordCheckFn check = passwordCheck.load();
        rc = (check ? check : &_piAuthPamCheck)(userOs.c_str(), passwordOs.c_str());
    }
    if (rc == PAM_AUTH_ERR || rc == PAM_USER_UNKNOWN) THROW(0x9000083D);
    if (rc != PAM_SUCCESS) {
        piciPrintf(nullptr, u"LogonUser failed, error %ld\n", rc);
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(rc));
        THROW(0x9000083E);
    }

    __piAuthToken token{};
    const int found = accountByName(userOs, token.uid, token.gid);
    if (found != 0) {
        // PAM knows the user but the account database does not.
        piciPrintf(nullptr, u"LookupAccountSid error %d, user authorization rejected\n", found);
        THROW(0x90000841);
    }
    piAuthToken(&token);
}

void piAuthorizeEx(const char16_t* userName, const char16_t* domainName, const uint8_t* passwordBlock,
                   BOOLEAN bypassAllowed) {
    const std::optional<std::u16string_view> user = nameOf(userName);
    const std::optional<std::u16string_view> domain = nameOf(domainName);
    if (!user || !domain) THROW(0x9000083D);

    // The clear password lives only in these two buffers.
    uint8_t clear[GSE_PASSWORD_BLOCK_SIZE] = {};
    char16_t password[kPasswordUnits] = {};
    piWiper wipeClear(clear, sizeof clear);
    piWiper wipePassword(password, sizeof password);
    if (passwordBlock) gsePasswordDeCipherJkt(passwordBlock, clear);
    for (std::size_t i = 0; i + 1 < kPasswordUnits; ++i)
        password[i] = static_cast<char16_t>(clear[2 * i] | clear[2 * i + 1] << 8);
    password[kPasswordUnits - 1] = 0;
    _piAuthLogon(*user, *domain, std::u16string_view(password), bypassAllowed != FALSE);
}

void piAuthorize(const char16_t* userName, const char16_t* domainName, const uint8_t* passwordBlock) {
    piAuthorizeEx(userName, domainName, passwordBlock, TRUE);
}

void piAuthToken(const __piAuthToken* token) {
    if (!token) {
        piciPrintf(nullptr, u"GetTokenInformation error %d, user authorization rejected\n", EINVAL);
        THROW(0x90000841);
    }
    Account account;
    if (const int rc = accountByUid(token->uid, account); rc != 0) {
        piciPrintf(nullptr, u"LookupAccountSid error %d, user authorization rejected\n", rc);
        THROW(0x90000841);
    }
    const std::u16string domain = hostName();
    const std::u16string user = kr::fromOs(account.name);
    const std::u16string group = groupGet();
    bool authorized = false;

    if (group.empty()) {
        // The backup privilege: root, or a member of the group "backup".
        if (token->uid == 0) {
            authorized = true;
        } else {
            uint32_t backupGid = 0;
            const int rc = groupByName(kBackupGroup, backupGid);
            if (rc != 0 && rc != ENOENT) {
                piciPrintf(nullptr, u"LookupPrivilegeValue failed, error %ld\n", rc);
                gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(rc));
                THROW(0x90000840);
            }
            if (rc == 0) {
                const auto groups = groupsOf(account, token->gid);
                if (!groups) {
                    piciPrintf(nullptr, u"PrivilegeCheck failed, error %ld\n", ERANGE);
                    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(ERANGE));
                    THROW(0x9000083F);
                }
                authorized = contains(*groups, backupGid);
            }
        }
    } else {
        uint32_t groupGid = 0;
        const int rc = groupByName(kr::toOs(group), groupGid);
        if (rc != 0) {
            piciPrintf(nullptr, u"NetLocalGroupGetMembers NT error %d, authorization fails\n", rc);
        } else if (const auto groups = groupsOf(account, token->gid)) {
            authorized = contains(*groups, groupGid);
        } else {
            piciPrintf(nullptr,
                       u"Warning: Authentication errors: LookupSidErrors %d, GetDCNameErrors %d, "
                       u"GroupGetUsersErrors %d\n",
                       1, 0, 0);
        }
    }

    piciPrintf(nullptr, u"Authorization %s: '%s\\%s'\n", authorized ? u"OK" : u"** Rejected **", domain, user);
    if (authorized) return;
    if (group.empty()) THROW(0x90000841);
    gseaAttachText(KRgseaUserName, accountName(domain, user));
    THROW(0x90000848);
}

void piAuthTokenFromSocket(int socket, __piAuthToken* token) {
    ucred peer{};
    socklen_t size = sizeof peer;
    int error = EINVAL;
    if (token) {
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) error = errno;
        // A socket without a local peer (TCP) reports the invalid id -1.
        else if (size == sizeof peer && peer.uid != static_cast<uid_t>(-1)) error = 0;
    }
    if (error != 0) {
        piciPrintf(nullptr, u"GetTokenInformation error %d, user authorization rejected\n", error);
        THROW(0x90000841);
    }
    token->uid = peer.uid;
    token->gid = peer.gid;
}

void piAuthInitialize() {
    char16_t text[kNameMax] = {};
    piiProfileStringGet(u"Authentication", u"NTGroup", u"", text, kNameMax);
    std::lock_guard lock(groupMutex);
    ntGroup = text;
}
