// Enumerations of platform pairs and of policies: each on a duplicate
// dataset handle of its own, kept in the module's list of open
// enumerations, its signature checked on every call, and detachable by
// record number so that no record stays locked between two calls.
#include <algorithm>
#include <cstring>

#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

// What tells the two kinds of enumeration apart.
template <class E>
struct EnumKind {
    std::vector<std::unique_ptr<E>> __psGlobalStruct::*list;
    __dsdmDatasetHandle E::*handle;
    char signature[4];
    const char16_t* name;
    Kind kind;
};
constexpr EnumKind<__psPPEnum> kPairEnum{&__psGlobalStruct::ListEnumPP, &__psPPEnum::hdsPP, {'P', 'P', 'E', 'S'},
                                         u"not a platform pair find handle", kPairs};
constexpr EnumKind<__psPolEnum> kPolicyEnum{&__psGlobalStruct::ListEnumPol, &__psPolEnum::hdsPol,
                                            {'P', 'O', 'E', 'S'}, u"not a policy find handle", kPolicies};

template <class E>
E* open(const EnumKind<E>& k) {
    Lock enums(g().MutexListEnum, k.kind.notFound);
    KindLock lock(k.kind);
    auto e = std::make_unique<E>();
    std::memcpy(e->signature, k.signature, 4);
    (*e).*k.handle = dsdmDatasetDup(datasetOf(k.kind));
    e->DetachRecordNumber = 0;
    (g().*k.list).push_back(std::move(e));
    return (g().*k.list).back().get();
}

// The handle, when it is one of the open enumerations of that kind.
template <class E>
E* check(const EnumKind<E>& k, E* handle) {
    Lock enums(g().MutexListEnum, k.kind.notFound);
    for (auto& e : g().*k.list)
        if (e.get() == handle && std::memcmp(e->signature, k.signature, 4) == 0) return handle;
    gseaAttachText(KRgseaDatasetText, k.name);
    THROW(dsdmErrorHandle);
    __builtin_unreachable();
}

// Steps the enumeration (`step` locates on its handle and answers whether
// a record was found) and copies what `take` accepts; on a failure the
// record is released and the error thrown on.
template <class E, class Step, class Take>
BOOLEAN move(const EnumKind<E>& k, E* handle, Step&& step, Take&& take) {
    E* e = check(k, handle);
    KindLock lock(k.kind);
    __dsdmDatasetHandle h = (*e).*k.handle;
    BOOLEAN found = FALSE;
    TRY {
        found = step(h);
        while (found && !take(h)) found = dsdmRecordLocateNext(h);
    } CATCH {
        RecordHold release(h);
        THROW_LAST;
    } END
    return found;
}

template <class E, class Take>
BOOLEAN first(const EnumKind<E>& k, E* handle, Take&& take) {
    return move(k, handle, [](__dsdmDatasetHandle h) {
        releaseQuietly(h);
        return dsdmRecordLocateFirst(h);
    }, take);
}

template <class E, class Take>
BOOLEAN next(const EnumKind<E>& k, E* handle, Take&& take) {
    return move(k, handle, [](__dsdmDatasetHandle h) {
        return h->CurrentLockStatus == Unlocked ? FALSE : dsdmRecordLocateNext(h);
    }, take);
}

template <class E, class Take>
BOOLEAN nextAttach(const EnumKind<E>& k, E* handle, Take&& take) {
    const uint32_t number = check(k, handle)->DetachRecordNumber;
    return move(k, handle, [number](__dsdmDatasetHandle h) {
        releaseQuietly(h);
        return dsdmRecordLocateNextByRecordNumber(h, number);
    }, take);
}

template <class E>
void detach(const EnumKind<E>& k, E* handle) {
    E* e = check(k, handle);
    KindLock lock(k.kind);
    __dsdmDatasetHandle h = (*e).*k.handle;
    if (h->CurrentLockStatus == Unlocked) return;
    e->DetachRecordNumber = dsdmRecordNumberGet(h);
    dsdmRecordRelease(h);
}

template <class E>
void close(const EnumKind<E>& k, E* handle) {
    E* e = check(k, handle);
    Lock enums(g().MutexListEnum, k.kind.notFound);
    KindLock lock(k.kind);
    auto& list = g().*k.list;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == e; });
    std::unique_ptr<E> owned = std::move(*it);
    list.erase(it);
    Duplicate::closeQuietly((*owned).*k.handle);
}

template <class E>
void closeAll(const EnumKind<E>& k) {
    for (auto& e : g().*k.list) Duplicate::closeQuietly((*e).*k.handle);
    (g().*k.list).clear();
}

// A pair as every reader sees it.
auto pairTake(KRpsPlatformPairStruct* pp) {
    return [pp](__dsdmDatasetHandle h) {
        ppRead(h, *pp);
        ppLive(*pp);
        return true;
    };
}

// A policy that passes the enumeration's filters.
auto policyTake(const __psPolEnum* e, KRpsPolicyStruct* policy) {
    return [e, policy](__dsdmDatasetHandle h) {
        policyRead(h, *policy);
        return (e->idPP == psEveryPP || policy->idPP == e->idPP) &&
               (e->jobtype == psEveryJobType || policy->JobParams.jobtype == e->jobtype);
    };
}

}  // namespace

namespace ps {

void enumerationsCloseAll() {
    closeAll(kPairEnum);
    closeAll(kPolicyEnum);
}

}  // namespace ps

_psPPFindHandle psPPFindOpen() { return open(kPairEnum); }
BOOLEAN psPPFindFirst(_psPPFindHandle handle, KRpsPlatformPairStruct* pp) {
    return first(kPairEnum, handle, pairTake(pp));
}
BOOLEAN psPPFindNext(_psPPFindHandle handle, KRpsPlatformPairStruct* pp) {
    return next(kPairEnum, handle, pairTake(pp));
}
void psPPFindDetach(_psPPFindHandle handle) { detach(kPairEnum, handle); }
BOOLEAN psPPFindNextAttach(_psPPFindHandle handle, KRpsPlatformPairStruct* pp) {
    return nextAttach(kPairEnum, handle, pairTake(pp));
}
void psPPFindClose(_psPPFindHandle handle) { close(kPairEnum, handle); }

_psPolicyFindHandle psPolicyFindOpen(uint32_t idPP, uint32_t jobtype) {
    __psPolEnum* e = open(kPolicyEnum);
    e->idPP = idPP;
    e->jobtype = jobtype;
    return e;
}
BOOLEAN psPolicyFindFirst(_psPolicyFindHandle handle, KRpsPolicyStruct* policy) {
    return first(kPolicyEnum, handle, policyTake(handle, policy));
}
BOOLEAN psPolicyFindNext(_psPolicyFindHandle handle, KRpsPolicyStruct* policy) {
    return next(kPolicyEnum, handle, policyTake(handle, policy));
}
void psPolicyFindDetach(_psPolicyFindHandle handle) { detach(kPolicyEnum, handle); }
BOOLEAN psPolicyFindNextAttach(_psPolicyFindHandle handle, KRpsPolicyStruct* policy) {
    return nextAttach(kPolicyEnum, handle, policyTake(handle, policy));
}
void psPolicyFindClose(_psPolicyFindHandle handle) { close(kPolicyEnum, handle); }
