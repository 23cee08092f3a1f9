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

constexpr char kPPSignature[4] = {'P', 'P', 'E', 'S'};

__dsdmDatasetHandle pairs() {
    if (!g().hdsPP) THROW(psErrorPPNotFound);
    return g().hdsPP;
}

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

__psPPEnum* enumCheck(_psPPFindHandle handle) {
    Lock lock(g().MutexListEnum, psErrorPPNotFound);
    for (auto& e : g().ListEnumPP)
        if (e.get() == handle && std::memcmp(e->signature, kPPSignature, 4) == 0) return handle;
    gseaAttachText(KRgseaDatasetText, u"not a platform pair find handle");
    THROW(dsdmErrorHandle);
    __builtin_unreachable();
}

// Copies the enumeration's current record; on a failure the record is
// released and the error thrown on.
BOOLEAN enumCopy(__psPPEnum* e, BOOLEAN found, KRpsPlatformPairStruct* pp) {
    if (!found) return FALSE;
    TRY {
        readLive(e->hdsPP, pp);
    } CATCH {
        RecordHold release(e->hdsPP);
        THROW_LAST;
    } END
    return TRUE;
}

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
    notFoundAs(psErrorPPNotFound, [&] {
        Lock lock(g().MutexPP, psErrorPPNotFound);
        __dsdmDatasetHandle h = pairs();
        RecordHold hold(h);
        dsdmRecordLocateByKey(h, 0, &idPP);
        readLive(h, pp);
        dsdmRecordRelease(h);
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
    Lock lock(g().MutexPP, psErrorPPNotFound);
    __dsdmDatasetHandle h = pairs();
    RecordHold hold(h);
    if (!locateName(h, key) && (key == given || !locateName(h, given))) return FALSE;
    readLive(h, pp);
    dsdmRecordRelease(h);
    return TRUE;
}

void psPPCreate(const char16_t* name, KRpsPlatformPairStruct* pp) {
    const std::u16string given(name ? name : u"");
    const std::u16string key = upper(given);
    KRpsPlatformPairStruct r{};
    {
        Lock lock(g().MutexPP, psErrorPPNotFound);
        __dsdmDatasetHandle h = pairs();
        RecordHold hold(h);
        r.idPP = dsdmUniqueNumberGet(h);
        modificationLog(psSystemUser);
        r.timLastUpdated = uint32_t(now());
        fieldSet(r.PSName, given);
        r.State = KRps_STATE_UNREGISTERED;
        std::vector<uint8_t> main(psrec::kPPPackageBytes, 0);
        kr::le::put32(main.data(), psrec::kPPVersion);
        psrec::ppPut(main.data() + psrec::kPPAt, r);
        psrec::userPut(main.data() + psrec::kPPUserAt, psSystemUser);
        recordWrite(h, r.idPP, key, main, {});
        *pp = r;
        gseaAttachText(KRgseaServerName, given);
        statusQuietly(nullptr, psStatusPPCreated);
        if (!g().bInitializing) notifyQuietly(u"tiPPNewNotify", [&] { tiPPNewNotify(&r); });
    }
    print(u"Created PP %ld, name='%s'\n", r.idPP, given);
}

void psPPAdd(const char16_t* user, KRpsPlatformPairStruct* pp, uint32_t length, const void* mappings) {
    const auto* buffer = static_cast<const uint8_t*>(mappings);
    if (!buffer) length = 0;
    mappingsFormatCheck(buffer, length);
    mappingsOverlapCheck(buffer, length);
    const std::u16string given(fieldText(pp->PSName));
    const std::u16string key = upper(given);
    const std::u16string who(user ? user : u"");
    {
        Lock lock(g().MutexPP, psErrorPPNotFound);
        __dsdmDatasetHandle h = pairs();
        RecordHold hold(h);
        mappingsConflictCheck(0, buffer, length);
        KRpsPlatformPairStruct r{};
        r.idPP = dsdmUniqueNumberGet(h);
        r.timLastUpdated = uint32_t(now());
        fieldSet(r.PSName, given);
        r.State = KRps_STATE_UNREGISTERED;
        std::vector<uint8_t> main(psrec::kPPPackageBytes, 0);
        kr::le::put32(main.data(), psrec::kPPVersion);
        psrec::ppPut(main.data() + psrec::kPPAt, r);
        psrec::userPut(main.data() + psrec::kPPUserAt, who);
        std::vector<uint8_t> package(psrec::kMappingsAt + length, 0);
        psrec::userPut(package.data() + psrec::kMappingsUserAt, who);
        std::memcpy(package.data() + psrec::kMappingsAt, buffer, length);
        kr::le::put32(package.data() + psrec::kMappingsAt, r.timLastUpdated);
        TRY {
            modificationLog(who);
            recordWrite(h, r.idPP, key, main, package);
        } CATCH {
            print(u"--> Failed to create PP record '%s'", given);
            errorPrint(u"", CATCH_CODE);
            THROW_LAST;
        } END
        pp->idPP = r.idPP;
        pp->timLastUpdated = r.timLastUpdated;
        pp->State = r.State;
        gseaAttachText(KRgseaServerName, given);
        statusQuietly(nullptr, psStatusPPCreated);
        notifyQuietly(u"tiPPNewNotify", [&] { tiPPNewNotify(&r); });
    }
    print(u"Created new PP %ld, name='%s'\n", pp->idPP, given);
}

void psPPRename(uint32_t idPP, const char16_t* newName) {
    const std::u16string renamed(newName ? newName : u"");
    std::u16string oldName;
    notFoundAs(psErrorPPNotFound, [&] {
        Lock lock(g().MutexPP, psErrorPPNotFound);
        __dsdmDatasetHandle h = pairs();
        TransactionSession session;
        RecordHold hold(h);
        dsdmRecordLocateByKey(h, 0, &idPP);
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
    notFoundAs(psErrorPPNotFound, [&] {
        Lock lock(g().MutexPP, psErrorPPNotFound);
        __dsdmDatasetHandle h = pairs();
        RecordHold hold(h);
        dsdmRecordLocateByKey(h, 0, &idPP);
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
    // ends, takes them off.
    if (idPP != psLocalSystemPP) {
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

// --- Enumeration ------------------------------------------------------------------------

_psPPFindHandle psPPFindOpen() {
    Lock enums(g().MutexListEnum, psErrorPPNotFound);
    Lock lock(g().MutexPP, psErrorPPNotFound);
    auto e = std::make_unique<__psPPEnum>();
    std::memcpy(e->signature, kPPSignature, 4);
    e->hdsPP = dsdmDatasetDup(pairs());
    e->DetachRecordNumber = 0;
    g().ListEnumPP.push_back(std::move(e));
    return g().ListEnumPP.back().get();
}

BOOLEAN psPPFindFirst(_psPPFindHandle handle, KRpsPlatformPairStruct* pp) {
    __psPPEnum* e = enumCheck(handle);
    Lock lock(g().MutexPP, psErrorPPNotFound);
    if (e->hdsPP->CurrentLockStatus != Unlocked) dsdmRecordRelease(e->hdsPP);
    return enumCopy(e, dsdmRecordLocateFirst(e->hdsPP), pp);
}

BOOLEAN psPPFindNext(_psPPFindHandle handle, KRpsPlatformPairStruct* pp) {
    __psPPEnum* e = enumCheck(handle);
    Lock lock(g().MutexPP, psErrorPPNotFound);
    if (e->hdsPP->CurrentLockStatus == Unlocked) return FALSE;
    return enumCopy(e, dsdmRecordLocateNext(e->hdsPP), pp);
}

void psPPFindDetach(_psPPFindHandle handle) {
    __psPPEnum* e = enumCheck(handle);
    Lock lock(g().MutexPP, psErrorPPNotFound);
    if (e->hdsPP->CurrentLockStatus == Unlocked) return;
    e->DetachRecordNumber = dsdmRecordNumberGet(e->hdsPP);
    dsdmRecordRelease(e->hdsPP);
}

BOOLEAN psPPFindNextAttach(_psPPFindHandle handle, KRpsPlatformPairStruct* pp) {
    __psPPEnum* e = enumCheck(handle);
    Lock lock(g().MutexPP, psErrorPPNotFound);
    if (e->hdsPP->CurrentLockStatus != Unlocked) dsdmRecordRelease(e->hdsPP);
    return enumCopy(e, dsdmRecordLocateNextByRecordNumber(e->hdsPP, e->DetachRecordNumber), pp);
}

void psPPFindClose(_psPPFindHandle handle) {
    __psPPEnum* e = enumCheck(handle);
    Lock enums(g().MutexListEnum, psErrorPPNotFound);
    Lock lock(g().MutexPP, psErrorPPNotFound);
    auto& list = g().ListEnumPP;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == e; });
    std::unique_ptr<__psPPEnum> owned = std::move(*it);
    list.erase(it);
    if (owned->hdsPP->CurrentLockStatus != Unlocked) dsdmRecordRelease(owned->hdsPP);
    dsdmDatasetClose(owned->hdsPP);
}
