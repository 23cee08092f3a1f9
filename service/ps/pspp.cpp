// Platform pairs: lookup, create, add, rename, delete, the live state of
// each pair's source, and the enumeration of pairs.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/krle.h"
#include "platform/text/krtext.h"
#include "service/ps/ps_internal.h"
#include "service/ti/ti.h"

using namespace ps;

namespace {

const char16_t* stateName(uint32_t state) {
    switch (state) {
    case KRps_STATE_UNREGISTERED: return u"Unregistered";
    case KRps_STATE_UP: return u"Up";
    case KRps_STATE_DOWN: return u"Down";
    default: return u"???";
    }
}

// Notifications after a record was written: a failure is printed and does
// not fail the caller, who would otherwise retry a write that was done.
template <class F>
void notifyQuietly(const char16_t* what, F&& f) {
    TRY {
        f();
    } CATCH {
        print(u"Policy Services: %s failed\n", what);
        errorPrint(u"Error thrown", CATCH_CODE);
    } END
}

// Locates the pair with the key 1 value `name`; FALSE when there is none.
bool locateName(__dsdmDatasetHandle h, const std::u16string& name) {
    bool found = true;
    TRY {
        dsdmRecordLocateByKey(h, 1, name.c_str());
    } CATCH {
        if (CATCH_CODE != dsdmErrorNoRecord) THROW_LAST;
        found = false;
    } END
    return found;
}

// The current record copied out as every reader sees it.
void readLive(__dsdmDatasetHandle h, KRpsPlatformPairStruct* pp) {
    ppRead(h, *pp);
    ppLive(*pp);
}

// Writes a pair record: keys, the type 4 package and, when given, the
// type 10 package as it is to be stored.
void recordWrite(__dsdmDatasetHandle h, uint32_t idPP, const std::u16string& key, const std::vector<uint8_t>& main,
                 const std::vector<uint8_t>& mappings) {
    dsdmRecordNew(h, &idPP, key.c_str());
    void* p = dsdmPackageAdd(h, nullptr, dsdmPackagePPMain, uint32_t(main.size()));
    std::memcpy(p, main.data(), main.size());
    if (!mappings.empty()) {
        void* m = dsdmPackageAdd(h, nullptr, dsdmPackagePPMappings, uint32_t(mappings.size()));
        std::memcpy(m, mappings.data(), mappings.size());
    }
    dsdmRecordRelease(h);
}

// A new pair record as it is first stored.
KRpsPlatformPairStruct pairNew(uint32_t idPP, std::u16string_view name) {
    KRpsPlatformPairStruct r{};
    r.idPP = idPP;
    r.timLastUpdated = uint32_t(now());
    fieldSet(r.PSName, name);
    r.State = KRps_STATE_UNREGISTERED;
    return r;
}

// The type 4 package of a pair record.
std::vector<uint8_t> mainPackage(const KRpsPlatformPairStruct& r, std::u16string_view user) {
    std::vector<uint8_t> main(psrec::kPPPackageBytes, 0);
    kr::le::put32(main.data(), psrec::kPPVersion);
    psrec::ppPut(main.data() + psrec::kPPAt, r);
    psrec::userPut(main.data() + psrec::kPPUserAt, user);
    return main;
}

// The status and the administrators' notice of a new pair (none for the
// pairs policy services make while they start, unless `always`).
void created(const KRpsPlatformPairStruct& r, bool always = false) {
    gseaAttachText(KRgseaServerName, fieldText(r.PSName));
    statusQuietly(nullptr, psStatusPPCreated);
    if (always || !g().bInitializing) notifyQuietly(u"tiPPNewNotify", [&] { tiPPNewNotify(&r); });
}

std::vector<uint8_t> packageCopy(const uint8_t* p) {
    if (!p) return {};
    return std::vector<uint8_t>(p, p + dsdmPackageDataSizeGet(const_cast<uint8_t*>(p)));
}

// No commit happens between the begin and the end: a crash in between
// undoes all of it.
class TransactionSession {
public:
    TransactionSession() { dsdmTransactionSessionBegin(); }
    ~TransactionSession() { dsdmTransactionSessionEnd(); }
    TransactionSession(const TransactionSession&) = delete;
    TransactionSession& operator=(const TransactionSession&) = delete;
};

void findCloseQuietly(_psPPFindHandle find) {
    quietly(u"closing a find handle", [&] { psPPFindClose(find); });
}

}  // namespace

namespace ps {

void ppLive(KRpsPlatformPairStruct& pp) {
    if (pp.idPP == psLocalSystemPP) {
        fieldSet(pp.PSName, hostName());
        pp.State = KRps_STATE_UP;
        pp.IPAddr = 0;
        return;
    }
    pp.State = KRps_STATE_UNREGISTERED;
    pp.IPAddr = 0;
    Lock lock(g().MutexListRegisteredPP, psErrorPPNotFound);
    for (const __psPPRegisteredInfo& r : g().ListRegisteredPP)
        if (r.idPP == pp.idPP) {
            pp.State = r.State;
            pp.IPAddr = r.IPAddr;
            break;
        }
}

}  // namespace ps

void psPPLookupID(uint32_t idPP, KRpsPlatformPairStruct* pp) {
    onRecord(kPairs, idPP, [&](__dsdmDatasetHandle h) {
        readLive(h, pp);
    });
}

BOOLEAN psPPLookupName(const char16_t* name, KRpsPlatformPairStruct* pp) {
    if (!name) return FALSE;
    const std::u16string given(name, kr::u16nlen(name, 256));
    if (kr::u16iequal(given, hostName())) {
        BOOLEAN found = FALSE;
        TRY {
            psPPLookupID(psLocalSystemPP, pp);
            found = TRUE;
        } CATCH {
        } END
        return found;
    }
    // No key is longer than a pair's name.
    if (given.size() >= std::size(pp->PSName)) return FALSE;
    const std::u16string key = upper(given);
    KindLock lock(kPairs);
    __dsdmDatasetHandle h = datasetOf(kPairs);
    RecordHold hold(h);
    if (!locateName(h, key) && (key == given || !locateName(h, given))) return FALSE;
    readLive(h, pp);
    dsdmRecordRelease(h);
    return TRUE;
}

void psPPCreate(const char16_t* name, KRpsPlatformPairStruct* pp) {
    const std::u16string given(name ? name : u"");
    KRpsPlatformPairStruct r{};
    {
        KindLock lock(kPairs);
        __dsdmDatasetHandle h = datasetOf(kPairs);
        r = pairNew(dsdmUniqueNumberGet(h), given);
        modificationLog(psSystemUser);
        recordWrite(h, r.idPP, upper(given), mainPackage(r, psSystemUser), {});
        *pp = r;
        created(r);
    }
    print(u"Created PP %ld, name='%s'\n", r.idPP, given);
}

void psPPAdd(const char16_t* user, KRpsPlatformPairStruct* pp, uint32_t length, const void* mappings) {
    const auto* buffer = static_cast<const uint8_t*>(mappings);
    if (!buffer) length = 0;
    mappingsFormatCheck(buffer, length);
    mappingsOverlapCheck(buffer, length);
    const std::u16string given(fieldText(pp->PSName));
    const std::u16string who(user ? user : u"");
    {
        KindLock lock(kPairs);
        __dsdmDatasetHandle h = datasetOf(kPairs);
        mappingsConflictCheck(0, buffer, length);
        const KRpsPlatformPairStruct r = pairNew(dsdmUniqueNumberGet(h), given);
        std::vector<uint8_t> package(psrec::kMappingsAt + length, 0);
        psrec::userPut(package.data() + psrec::kMappingsUserAt, who);
        std::memcpy(package.data() + psrec::kMappingsAt, buffer, length);
        kr::le::put32(package.data() + psrec::kMappingsAt, r.timLastUpdated);
        TRY {
            modificationLog(who);
            recordWrite(h, r.idPP, upper(given), mainPackage(r, who), package);
        } CATCH {
            print(u"--> Failed to create PP record '%s'", given);
            errorPrint(u"", CATCH_CODE);
            THROW_LAST;
        } END
        pp->idPP = r.idPP;
        pp->timLastUpdated = r.timLastUpdated;
        pp->State = r.State;
        created(r, true);
    }
    print(u"Created new PP %ld, name='%s'\n", pp->idPP, given);
}

void psPPRename(uint32_t idPP, const char16_t* newName) {
    const std::u16string renamed(newName ? newName : u"");
    std::u16string oldName;
    TransactionSession session;
    onRecord(kPairs, idPP, [&](__dsdmDatasetHandle h) {
        KRpsPlatformPairStruct pp;
        ppRead(h, pp);
        oldName = fieldText(pp.PSName);
        const std::u16string oldKey(static_cast<const char16_t*>(dsdmRecordKeyValueGet(h, 1)));
        const std::vector<uint8_t> oldMain = packageCopy(packageFind(h, dsdmPackagePPMain));
        const std::vector<uint8_t> mappings = packageCopy(packageFind(h, dsdmPackagePPMappings));
        std::vector<uint8_t> main = oldMain;
        fieldSet(pp.PSName, renamed);
        psrec::ppPut(main.data() + psrec::kPPAt, pp);
        dsdmRecordDelete(h);
        // The new record replaces the old one or the old one comes back:
        // the pair, its mappings and the policies hanging on it are never
        // lost to a failed rename.
        TRY {
            recordWrite(h, idPP, renamed, main, mappings);
        } CATCH {
            TRY {
                if (h->CurrentLockStatus != Unlocked) dsdmRecordDelete(h);
                recordWrite(h, idPP, oldKey, oldMain, mappings);
            } CATCH {
                print(u"psPPRename: PP %ld could not be written back\n", idPP);
            } END
            THROW_LAST;
        } END
    });
    gseaAttachText(KRgseaServerName, oldName, gseaAllowMultiple);
    gseaAttachText(KRgseaServerName, renamed, gseaAllowMultiple);
    statusQuietly(nullptr, psStatusPPRenamed);
    print(u"Renamed PP %ld, oldname='%s', newname='%s'\n", idPP, oldName, renamed);
}

void psPPDelete(const char16_t* user, uint32_t idPP) {
    std::u16string name;
    onRecord(kPairs, idPP, [&](__dsdmDatasetHandle h) {
        modificationLog(user ? user : u"");
        KRpsPlatformPairStruct pp;
        readLive(h, &pp);
        name = fieldText(pp.PSName);
        if (pp.State == KRps_STATE_UP) {
            gseaAttachText(KRgseaServerName, name);
            THROW(psErrorPPRegistered);
        }
        dsdmRecordDelete(h);
        notifyQuietly(u"tiPPGoneNotify", [&] { tiPPGoneNotify(idPP); });
    });
    gseaAttachText(KRgseaServerName, name);
    statusQuietly(nullptr, psStatusPPDeleted);
    print(u"Deleted PP %ld, name='%s'\n", idPP, name);
}

void psPPStateSet(uint32_t idPP, uint32_t state, uint32_t ipAddress) {
    KRpsPlatformPairStruct pp;
    psPPLookupID(idPP, &pp);
    // This server itself is Up for ever: a registration under its own name
    // neither schedules its policies a second time nor, when the session
    // ends, takes them off, nor is it announced as Down.
    if (idPP == psLocalSystemPP) return;
    {
        Lock lock(g().MutexListRegisteredPP, psErrorPPNotFound);
        auto& list = g().ListRegisteredPP;
        auto it = std::find_if(list.begin(), list.end(), [&](const __psPPRegisteredInfo& r) { return r.idPP == idPP; });
        uint32_t old = KRps_STATE_UNREGISTERED;
        if (it != list.end()) {
            old = it->State;
            if (state == KRps_STATE_UNREGISTERED) {
                list.erase(it);
            } else {
                it->State = state;
                it->IPAddr = ipAddress;
            }
        } else {
            if (state != KRps_STATE_UP) {
                gseaAttachText(KRgseaServerName, fieldText(pp.PSName));
                THROW(psErrorPPNotRegistered);
            }
            list.push_back({idPP, KRps_STATE_UP, ipAddress});
        }
        if (state == KRps_STATE_UP && old != KRps_STATE_UP)
            schedulePolicyThreadStart(idPP, TRUE);
        else if (state != KRps_STATE_UP && old == KRps_STATE_UP)
            schedulePolicyThreadStart(idPP, FALSE);
    }
    notifyQuietly(u"tiPPStateNotify", [&] { tiPPStateNotify(idPP, state, ipAddress); });
}

void psPPDisplayAll(__piciScreenHandle screen) {
    _psPPFindHandle find = psPPFindOpen();
    struct Close {
        _psPPFindHandle f;
        ~Close() { findCloseQuietly(f); }
    } close{find};
    KRpsPlatformPairStruct pp;
    for (BOOLEAN more = psPPFindFirst(find, &pp); more; more = psPPFindNext(find, &pp))
        piciPrintf(screen, u"ID=%d, name='%s', state=%s\n", pp.idPP, fieldText(pp.PSName), stateName(pp.State));
}

