// The entries that describe the server and keep its settings: the global
// information every console starts with, the volume types, the cache's
// minimum free space, the destination (target) servers, and the retired
// procedures, which only fail.
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/am/ecam.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imglobal.h"
#include "service/im/imreg.h"
#include "service/im/imver.h"
#include "service/pm/dr/pmdr.h"
#include "service/ti/ti_internal.h"
#include "service/ti/tievent.h"
#include "service/ti/tiwire.h"

namespace {

// The release of the running kernel as three numbers ("6.1.0-18-amd64"
// gives 6, 1, 0), and the system's name as os-release(5) gives it.
void osVersionGet(KRtiGlobalInfoStruct* info) {
    utsname u{};
    // When uname fails, the three numbers keep what the caller put there, which is the zeros
    // KRtiGlobalInfoGet_s wrote.
    if (::uname(&u) == 0) {
        uint32_t* fields[] = {&info->OSMajorVersion, &info->OSMinorVersion, &info->OSBuildNumber};
        const char* p = u.release;
        // Fills the numbers in order and stops at the first part that does not start with a digit,
        // so a release such as "6.1-rc1" sets 6 and 1 and leaves the build number alone.
        for (uint32_t* f : fields) {
            if (*p < '0' || *p > '9') break;
            // The bound is tested before each step, so v is at most 99999999 * 10 + 9 = 999999999
            // and cannot overflow 32 bits. Digits left over then fail the test for a dot and end
            // the parsing.
            uint32_t v = 0;
            while (*p >= '0' && *p <= '9' && v < 100000000) v = v * 10 + static_cast<uint32_t>(*p++ - '0');
            *f = v;
            if (*p != '.') break;
            ++p;
        }
    }
    // The first of the two paths that opens decides: the second is not read when the first merely
    // lacks the name line.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in) continue;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            std::string value = line.substr(12);
            // The length test keeps a value that is one lone quote from counting as both its
            // opening and its closing quote.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            kr::u16copy(info->OSServicePack, std::size(info->OSServicePack), kr::fromOs(value));
            return;
        }
        return;
    }
}

void KRtiGlobalInfoGet_s(KRcsHandle session, KRtiGlobalInfoStruct* info) {
    // Clearing comes first because osVersionGet and the branch without a storage server leave some
    // fields unset, and the console must read those as zero.
    std::memset(info, 0, sizeof *info);
    kr::u16copy(info->szVersion, std::size(info->szVersion), tiVersionText);
    info->lRpcChecksum = tiRpcChecksum;
    info->JournalVolume = __tiGlobal.JournalVolume;
    info->CacheVolume = __tiGlobal.CacheVolume;
    info->ProtectedDatasetVolume = __tiGlobal.ProtectedDatasetVolume;
    info->UnprotectedDatasetVolume = __tiGlobal.UnprotectedDatasetVolume;
    const bool storageServer = imStorageServerGet() != FALSE;
    const bool recoveryMode = (imRunModeGet() & imRunModeDisasterRecovery) != 0;
    // The condition groups as (storageServer && recoveryMode), so only a storage server in
    // disaster recovery reports 0 without asking for the count.
    info->nAlerts = storageServer && recoveryMode ? 0 : ecamAlertCountGet();
    char16_t host[129] = {};
    csHostNameGet(host);
    kr::u16copy(info->ServerName, std::size(info->ServerName), host);
    if (storageServer) {
        info->DRState = pmdrStateGet(&info->DRObject);
        // The session gets its record, so that its console receives events.
        tiSessionRecord touch(session);
    } else {
        // DRObject stays all zeros here, as only the storage server branch fills it.
        info->DRState = pmdrNotInDRMode;
    }
    osVersionGet(info);
}

void KRtiVolumesTypeInformation_s(KRcsHandle, uint8_t* table) { wsFixedVolumesGet(table); }

void KRtiHXCacheFreeGet_s(KRcsHandle, uint32_t* megabytes) {
    tiServerRoleCheck(tiRoleStorageServer | tiRoleNotDRMode);
    *megabytes = imCacheVolumeFreeMBGet();
}

void KRtiHXCacheFreeSet_s(KRcsHandle, uint32_t megabytes) {
    tiServerRoleCheck(tiRoleStorageServer | tiRoleNotDRMode);
    imCacheVolumeFreeMBSet(megabytes);
}

void KRtiDestsGet_s(KRcsHandle, uint32_t* count, csName128* names) {
    // The list goes through a local array of fixed size, and the copy below stops at its last row
    // even if the count is larger.
    char16_t list[imTSListGetMax][imTSNameChars] = {};
    *count = imTSListGet(list);
    for (uint32_t i = 0; i < *count && i < imTSListGetMax; ++i)
        std::memcpy(names[i].text, list[i], sizeof names[i].text);
}

void KRtiDestAdd_s(KRcsHandle session, const char16_t* name) {
    // The name is cut to its field and copied into a string, which gives the terminator that c_str
    // needs. Both temporaries live until the call returns.
    imTSAdd(tiUserName(session).c_str(), std::u16string(ti::fieldText(name, imTSNameChars)).c_str());
}

void KRtiDestRemove_s(KRcsHandle session, const char16_t* name) {
    imTSDelete(tiUserName(session).c_str(), std::u16string(ti::fieldText(name, imTSNameChars)).c_str());
}

void KRtiDestsGet2_s(KRcsHandle, uint32_t size, uint32_t* count, uint32_t* bytes, uint8_t* buffer) {
    *count = 0;
    *bytes = 0;
    // A size of 0 or 1 cannot hold even one 16-bit character. Both outputs are already zero when
    // this throws.
    if (size <= 1) THROW(tiErrorBufferSize);
    // The multi-string is written as whole characters.
    std::vector<char16_t> text(size / 2);
    // The size passed is rounded down to an even number to match the vector: 7 bytes give 3
    // characters and a limit of 6 bytes.
    if (!imTSListMultiSzGet(size & ~1u, count, bytes, text.data())) THROW(tiErrorBufferSize);
    std::memcpy(buffer, text.data(), *bytes);
}

[[noreturn]] void retired(const char16_t* name) {
    // The name is attached before the throw, so that the error can tell which procedure was
    // called.
    gseaAttachText(KRgseaSymbolName, name);
    THROW(tiErrorRetired);
}
void KRtiPPModify_s(KRcsHandle, KRpsPlatformPairStruct*) { retired(u"KRtiPPModify_s"); }
void KRtiMapiSenderConfigGet_s(KRcsHandle, uint32_t, uint32_t*, uint8_t*) { retired(u"KRtiMapiSenderConfigGet_s"); }
void KRtiMapiSenderConfigSet_s(KRcsHandle, uint32_t, const uint8_t*) { retired(u"KRtiMapiSenderConfigSet_s"); }
void KRtiMapiProfilesGet_s(KRcsHandle, uint32_t, uint32_t*, uint8_t*, char16_t*) { retired(u"KRtiMapiProfilesGet_s"); }
void KRtiMapiProfileGet_s(KRcsHandle, char16_t*) {
    // The role check runs ahead of the retired error, so a server that fails it reports the role
    // and not the retirement.
    tiServerRoleCheck(tiRoleNotDRMode);
    retired(u"KRtiMapiProfileGet_s");
}
void KRtiMapiProfileSet_s(KRcsHandle, const char16_t*) {
    tiServerRoleCheck(tiRoleNotDRMode);
    retired(u"KRtiMapiProfileSet_s");
}

}  // namespace

std::u16string tiUserName(KRcsHandle session) {
    // Zero-filled, so the result is an empty string if no name is written.
    char16_t user[260] = {};
    csHandleUserNameGet(session, user, 260);
    return user;
}

void tiChangeCommit() { dsdmCommitNow(); }

void tiChangeRecord(const std::u16string& user, uint32_t status) {
    // The user name has to be attached before the status is set, since the status call itself is
    // not given the user.
    gseaAttachText(KRgseaUserName, user);
    ecsmStatusSet(nullptr, status, FALSE);
}

// One list serves both directions, with the flag handed to every tiEntrySet call. The three
// procedures that change settings are entered through tiCommitted, the others directly.
void __tiEntriesSet(bool on) {
    csModuleEntryTable& t = csModuleEntries;
    tiEntrySet(t.KRtiGlobalInfoGet_s, KRtiGlobalInfoGet_s, on);
    tiEntrySet(t.KRtiVolumesTypeInformation_s, KRtiVolumesTypeInformation_s, on);
    tiEntrySet(t.KRtiHXCacheFreeGet_s, KRtiHXCacheFreeGet_s, on);
    tiEntrySet(t.KRtiHXCacheFreeSet_s, tiCommitted<KRtiHXCacheFreeSet_s>::call, on);
    tiEntrySet(t.KRtiDestsGet_s, KRtiDestsGet_s, on);
    tiEntrySet(t.KRtiDestAdd_s, tiCommitted<KRtiDestAdd_s>::call, on);
    tiEntrySet(t.KRtiDestRemove_s, tiCommitted<KRtiDestRemove_s>::call, on);
    tiEntrySet(t.KRtiDestsGet2_s, KRtiDestsGet2_s, on);
    // The retired procedures are entered as well, so a console that still calls one gets
    // tiErrorRetired.
    tiEntrySet(t.KRtiPPModify_s, KRtiPPModify_s, on);
    tiEntrySet(t.KRtiMapiSenderConfigGet_s, KRtiMapiSenderConfigGet_s, on);
    tiEntrySet(t.KRtiMapiSenderConfigSet_s, KRtiMapiSenderConfigSet_s, on);
    tiEntrySet(t.KRtiMapiProfilesGet_s, KRtiMapiProfilesGet_s, on);
    tiEntrySet(t.KRtiMapiProfileGet_s, KRtiMapiProfileGet_s, on);
    tiEntrySet(t.KRtiMapiProfileSet_s, KRtiMapiProfileSet_s, on);
}
