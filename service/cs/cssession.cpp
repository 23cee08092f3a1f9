// Session records: creation, the slot list, references, invalidation with
// the destroy callbacks, and destruction by the last dereference.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/cs_internal.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/cs/csproto.h"
#include "service/cs/csthrottle.h"

// A session has two separate states here: being on the slot list makes it valid for use, while its
// reference count decides how long the record exists. csHandleInvalidate ends the first state by
// taking the session off the list and running the callbacks of its attached memory.
// csHandleDereference ends the second by destroying the record when the count reaches zero. Each
// attachment made by csHandleMemorySet holds one reference, given back by its callback run or by
// csHandleMemoryUnset. The partner's SCMutex guards the attachment list, and this code releases it
// before calling a callback. The remaining functions convert GUIDs, read partner data and compare
// task identities.
csTaskHooks csHooks;

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The structure check without throwing: the record, its signature, its
// partner and the partner's signature and mutex.
const char16_t* structureFault(KRcsHandle session) {
    if (session == nullptr || session->signature != csSessionSignature || session->serverComm == nullptr)
        return u"invalid csHandle structure found 0x%x";
    const __csServerComm* sc = session->serverComm;
    if (sc->signature != csPartnerSignature || sc->SCMutex == nullptr) return u"invalid SC structure found 0x%x";
    return nullptr;
}

// The slot lookup compares only the pointer value, so it comes first: the record is read only once
// its address is known to be on the list. A session off the list or with a bad structure gives
// csErrorInvalidSession; a lost partner, or a missing binding when forRPC is set, gives
// csErrorDisconnected.
void validate(KRcsHandle session, const char16_t* prefix, bool forRPC) {
    if (!__csHandleSlotFind(session)) {
        csLog(2, u"%scsHandle slot lookup failed 0x%x", prefix, addr(session));
        THROW(csErrorInvalidSession);
    }
    if (const char16_t* fault = structureFault(session)) {
        csLog(1, std::u16string(u"%s") + fault, prefix, addr(session));
        THROW(csErrorInvalidSession);
    }
    if (session->serverComm->bIsDisconnected) {
        csLog(1, u"%sdisconnected SC found csHandle:0x%x SC: 0x%x", prefix, addr(session), addr(session->serverComm));
        THROW(csErrorDisconnected);
    }
    if (forRPC && session->hOutboundBinding == 0) {
        csLog(1, u"%sno RPC binding csHandle:0x%x", prefix, addr(session));
        THROW(csErrorDisconnected);
    }
}

// A null caller turns the log line off; the count has already been raised by then.
void referenceLog(KRcsHandle session, const char16_t* caller) {
    if (caller != nullptr)
        csLog(3, u"csHandleReference: '%s' 0x%x, RefCnt %d", caller, addr(session), session->references.load());
}

void __csHandleDestroy(KRcsHandle session);

// Runs the destroy callbacks of the attached memory in attachment order.
void __csMemoryPtrsFree(KRcsHandle session) {
    // csHandleInvalidate has already taken the session off the slot list, so csHandleReference
    // answers FALSE and the count is raised by hand. This extra reference keeps the record in
    // existence while the callbacks' references are dropped below.
    if (!csHandleReference(session, u"__csMemoryPtrsFree(enter)")) {
        ++session->references;
        csLog(3, u"csHandleReference 0x%x for '__csMemoryPtrsFree(enter2)' RefCnt = %d", addr(session),
              session->references.load());
    }
    // While this flag is set, csHandleMemoryUnset refuses to touch the list, so a callback cannot
    // remove entries under the loop.
    session->bInCallbacks = 1;
    __csServerComm* sc = session->serverComm;
    {
        pismMutexGuard guard(sc->SCMutex);
        // Every attachment holds a reference and this function holds one more, so the count must
        // exceed the list size: two attachments need a count of at least 3.
        if (session->callerMemoryList.size() >= session->references) pitBreakpoint(pitBreakpointStackTrace);
    }
    // Suppose an opener's reference and two attachments: the count is 3, and 4 after the entry
    // above. Two passes bring it to 2 and the exit to 1, so the closing dereference in
    // csHandleClose reaches 0 and destroys the session.
    for (;;) {
        __csCallerMemory entry;
        {
            pismMutexGuard guard(sc->SCMutex);
            if (session->callerMemoryList.empty()) break;
            // The entry is copied so that the mutex can be released before the callback runs; the
            // list element itself is erased only afterwards.
            entry = session->callerMemoryList.front();
        }
        csLog(3, u"__csMemoryPtrsFree: callback for: 0x%x, arg = 0x%x, memID = %s",
              reinterpret_cast<uintptr_t>(entry.csMemDestroyCallback), addr(entry.callerMemory),
              __csCallerMemoryName(entry.callerMemoryID));
        // An error from one callback is logged and dropped, so its entry and reference still go
        // and the later callbacks still run.
        TRY {
            if (entry.csMemDestroyCallback) entry.csMemDestroyCallback(entry.callerMemory);
        } CATCH {
            csLog(1, u"__csMemoryPtrsFree: Ignoring caught error 0x%x", CATCH_CODE);
        } END
        {
            pismMutexGuard guard(sc->SCMutex);
            if (!session->callerMemoryList.empty()) session->callerMemoryList.erase(session->callerMemoryList.begin());
        }
        csHandleDereference(session, u"__csMemoryPtrsFree(callback)");
    }
    // The flag must be cleared before the dereference, which may be the last one:
    // __csHandleDestroy breaks when it finds bInCallbacks set.
    session->bInCallbacks = 0;
    csHandleDereference(session, u"__csMemoryPtrsFree(exit)");
}

// Reached from csHandleDereference when the count falls to zero. A session that was invalidated
// earlier is no longer on the slot list, in which case its structure is checked instead.
void __csHandleDestroy(KRcsHandle session) {
    csLog(2, u"__csHandleDestroy: entering for csHandle 0x%x", addr(session));
    if (!__csHandleSlotRemove(session)) __csValidateForReferences(session);
    if (session->references != 0 || session->bInCallbacks) pitBreakpoint(pitBreakpointStackTrace);
    // The partner pointer is saved because it is needed after the session has been deleted.
    __csServerComm* sc = session->serverComm;
    csLog(2, u"__csHandleDestroy: waiting for RPCs 0x%x", addr(session));
    {
        pismMutexGuard guard(sc->SCMutex);
        auto& list = sc->csList;
        // The session leaves its partner's list before the memory is freed, so that the list keeps
        // no pointer to a deleted record.
        list.erase(std::remove(list.begin(), list.end(), session), list.end());
    }
    csLog(2, u"__csHandleDestroy: deleting csHandle 0x%x", addr(session));
    // With the signature overwritten, the record no longer matches what structureFault expects of
    // a session.
    session->signature = csSessionFreed;
    delete session;
    // Gives back the partner reference that the session held, as the last use of the partner here.
    __csSCDereference(sc, u"__csHandleDestroy");
    csLog(3, u"__csHandleDestroy: complete 0x%x", addr(session));
}

}  // namespace

const char16_t* __csCallerMemoryName(uint32_t id) {
    static const char16_t* const names[] = {u"ti", u"jc", u"im", u"ob", u"rc", u"js", u"cs"};
    return id < 7 ? names[id] : u"BogusID";
}

// A short read counts as a failure just like an error return; errno is attached before the throw.
void csUuidCreate(_csGUID* out) {
    uint8_t b[16];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(errno));
        THROW(csErrorUuid);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    // The bytes are joined high byte first, which puts the version digit at the top of Data3. With
    // b[6] = 0xAB and b[7] = 0xCD, the masking gives 0x4B and Data3 becomes 0x4BCD, so the third
    // group of the text starts with 4.
    out->Data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    out->Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    out->Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    std::memcpy(out->Data4, b + 8, 8);
}

// Numbers are zero-padded to full width, so a Data1 of 1 prints as 00000001 and the text is always
// 36 characters long. The first two bytes of Data4 form the fourth group.
std::u16string csUuidText(const _csGUID& id) {
    return kr::format(u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id.Data1, id.Data2, id.Data3, id.Data4[0],
                      id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
}

// Shifts make the layout independent of the machine's byte order: a Data1 of 0x12345678 is written
// as 78 56 34 12. The buffer must have room for 16 bytes.
void csGuidPut(uint8_t* out, const _csGUID& id) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(id.Data1 >> (8 * i));
    out[4] = static_cast<uint8_t>(id.Data2);
    out[5] = static_cast<uint8_t>(id.Data2 >> 8);
    out[6] = static_cast<uint8_t>(id.Data3);
    out[7] = static_cast<uint8_t>(id.Data3 >> 8);
    std::memcpy(out + 8, id.Data4, 8);
}

// The inverse of csGuidPut, reading 16 bytes. Each byte of Data1 is widened to unsigned before the
// shift, since shifting a promoted int by 24 could run into the sign bit.
_csGUID csGuidGet(const uint8_t* in) {
    _csGUID id{};
    id.Data1 = uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
    id.Data2 = static_cast<uint16_t>(in[4] | in[5] << 8);
    id.Data3 = static_cast<uint16_t>(in[6] | in[7] << 8);
    std::memcpy(id.Data4, in + 8, 8);
    return id;
}

// The new record has a count of 0 and is on neither the slot list nor the partner's list.
// csHandleReference refuses it until __csHandleSlotAdd has run, and __csHandleLink makes the tie
// to the partner.
KRcsHandle __csHandleCreate(__csServerComm* partner) {
    auto* session = new KRcsHandleStruct();
    session->signature = csSessionSignature;
    session->serverComm = partner;
    csLog(3, u"__csHandleCreate: csHandle created 0x%x", addr(session));
    return session;
}

void __csHandleSlotAdd(KRcsHandle session) {
    pismMutexGuard guard(__csGlobal.csSlotListMutex);
    __csGlobal.csSlots.insert(session);
}

// The lookup and the erase happen under one mutex hold, so when several threads remove the same
// session, one gets TRUE. csHandleInvalidate relies on this to run the teardown once.
BOOLEAN __csHandleSlotRemove(KRcsHandle session) {
    pismMutexGuard guard(__csGlobal.csSlotListMutex);
    return __csGlobal.csSlots.erase(session) != 0 ? TRUE : FALSE;
}

BOOLEAN __csHandleSlotFind(KRcsHandle session) {
    // No handle is valid before the layer has started (or after it ended).
    if (session == nullptr || __csGlobal.csSlotListMutex == nullptr) return FALSE;
    pismMutexGuard guard(__csGlobal.csSlotListMutex);
    return __csGlobal.csSlots.count(session) != 0 ? TRUE : FALSE;
}

// The address is only compared with the list and never read through, so any number can be asked
// about.
BOOLEAN __csHandleIsLive(const void* address) {
    return __csHandleSlotFind(static_cast<KRcsHandle>(const_cast<void*>(address)));
}

void __csValidate(KRcsHandle session) { validate(session, u"__csValidate: ", false); }
void __csValidateForRPC(KRcsHandle session) { validate(session, u"__csValidateForRPC: ", true); }

// Leaves out the slot list on purpose: an invalidated session still has references to drop, and
// those calls must pass. A structural fault breaks and then throws csErrorInvalidSession.
void __csValidateForReferences(KRcsHandle session) {
    if (const char16_t* fault = structureFault(session)) {
        csLog(1, std::u16string(u"__csValidateForReferences: ") + fault, addr(session));
        pitBreakpoint(pitBreakpointStackTrace);
        THROW(csErrorInvalidSession);
    }
}

// FALSE means the session has been invalidated and no reference was taken, so the caller must not
// drop one. The count is raised under the slot mutex, so a removal cannot slip in between the test
// and the increment. A structural fault throws instead.
BOOLEAN csHandleReference(KRcsHandle session, const char16_t* caller) {
    __csValidateForReferences(session);
    pismMutexGuard guard(__csGlobal.csSlotListMutex);
    if (__csGlobal.csSlots.count(session) == 0) return FALSE;
    ++session->references;
    referenceLog(session, caller);
    return TRUE;
}

// Errors end here in the log and are not passed on to the caller.
void csHandleDereference(KRcsHandle session, const char16_t* caller) {
    TRY {
        __csValidateForReferences(session);
        if (session->references == 0) {
            // A count already at zero is left alone, since a decrement would wrap it to
            // 0xFFFFFFFF.
            pitBreakpoint(pitBreakpointStackTrace);
        } else if (--session->references == 0) {
            __csServerComm* sc = session->serverComm;
            // Destroying the session gives back its own partner reference, so a temporary one
            // holds the partner until __csHandleDestroy has returned.
            __csSCReference(sc, u"csHandleDereference");
            __csHandleDestroy(session);
            __csSCDereference(sc, u"csHandleDereference");
        } else if (caller != nullptr) {
            csLog(3, u"csHandleDereference: '%s' 0x%x, RefCnt %d", caller, addr(session), session->references.load());
        }
    } CATCH {
        csLog(1, u"csHandleDereference: Caught error - Handle = 0x%x, error = 0x%x", addr(session), CATCH_CODE);
    } END
}

// Returns TRUE to the one caller that took the session off the slot list, and FALSE to later ones,
// for whom nothing else happens. It drops no reference of the caller's; csHandleClose does that in
// addition.
BOOLEAN csHandleInvalidate(KRcsHandle session, BOOLEAN noSessionEnd, const char16_t* caller) {
    BOOLEAN result = FALSE;
    TRY {
        __csValidateForReferences(session);
        if (!__csHandleSlotRemove(session)) {
            csLog(3, u"csHandleInvalidate: Caller = %s, Handle 0x%x not on slot list", caller, addr(session));
        } else {
            csLog(3, u"csHandleInvalidate: Caller = %s, Handle = 0x%x", caller, addr(session));
            result = TRUE;
            if (session->bInCallbacks) {
                csLog(2, u"csHandleInvalidate: Handle 0x%x already in callbacks", addr(session));
            } else {
                // The partner's throttle no longer counts this session's rate.
                csHandleBandwidthReset(session);
                if (!noSessionEnd) {
                    // A failed call to the partner is only logged, so that the local teardown
                    // continues when the other side cannot be reached.
                    TRY {
                        _csSessionEnd_c(session);
                    } CATCH {
                        csLog(1, u"csHandleInvalidate: RPC failed. Handle = 0x%x, error = 0x%x", addr(session),
                              CATCH_CODE);
                    } END
                }
                // Runs last, after the bandwidth reset and the call to the partner, because the
                // callbacks release what other modules attached to the session.
                __csMemoryPtrsFree(session);
            }
        }
    } CATCH {
        csLog(1, u"csHandleInvalidate: Caught error - Handle = 0x%x, error = 0x%x", addr(session), CATCH_CODE);
        pitBreakpoint(pitBreakpointStackTrace);
        THROW_LAST;
    } END
    return result;
}

BOOLEAN csHandleInvalidateEx(KRcsHandle session, BOOLEAN noSessionEnd, const char16_t* caller) {
    return csHandleInvalidate(session, noSessionEnd, caller);
}

// Gives up one reference held by the caller, whether or not this call was the one that invalidated
// the session. The record may be gone on return.
void csHandleClose(KRcsHandle session, BOOLEAN noSessionEnd) {
    csLog(2, u"csHandleClose: Entering for 0x%x", addr(session));
    csHandleInvalidate(session, noSessionEnd, u"csHandleClose");
    csHandleDereference(session, u"csHandleClose");
}

// Attaches memory and takes one reference for it. A session that is not valid gives FALSE, in
// which case the memory stays with the caller; other errors are thrown again after the entry has
// been taken back out. The id is not checked for duplicates.
BOOLEAN csHandleMemorySet(KRcsHandle session, uint32_t id, __csMemDestroyCallback callback, void* memory) {
    if (!__csHandleSlotFind(session)) return FALSE;
    __csServerComm* sc = session->serverComm;
    TRY {
        {
            pismMutexGuard guard(sc->SCMutex);
            session->callerMemoryList.push_back({id, memory, callback});
        }
        if (!csHandleReference(session, u"csHandleMemorySet")) THROW(csErrorInvalidSession);
        csLog(3, u"csHandleMemorySet: 0x%x memID = %s", addr(session), __csCallerMemoryName(id));
    } CATCH {
        csLog(1, u"csHandleMemorySet: 0x%x memID = %s failed Error: 0x%x", addr(session), __csCallerMemoryName(id),
              CATCH_CODE);
        {
            pismMutexGuard guard(sc->SCMutex);
            auto& list = session->callerMemoryList;
            for (auto it = list.rbegin(); it != list.rend(); ++it)
                if (it->callerMemoryID == id && it->callerMemory == memory) {
                    // A reverse iterator's base() points one element past the one it denotes, so
                    // it is advanced first. For a match at index 2 of three entries, the result is
                    // the forward iterator to index 2.
                    list.erase(std::next(it).base());
                    break;
                }
        }
        if (CATCH_CODE == csErrorInvalidSession) return FALSE;
        THROW_LAST;
    } END
    return TRUE;
}

// Detaches the first entry with this id without calling its callback, so the memory remains the
// caller's to free. An unknown id changes nothing, and errors are logged rather than thrown.
void csHandleMemoryUnset(KRcsHandle session, uint32_t id) {
    TRY {
        __csValidateForReferences(session);
        if (session->bInCallbacks) {
            pitBreakpoint(pitBreakpointStackTrace);
        } else {
            bool found = false;
            {
                pismMutexGuard guard(session->serverComm->SCMutex);
                auto& list = session->callerMemoryList;
                auto it = std::find_if(list.begin(), list.end(),
                                       [id](const __csCallerMemory& m) { return m.callerMemoryID == id; });
                if (it != list.end()) {
                    list.erase(it);
                    found = true;
                }
            }
            if (found) {
                // The dereference waits until SCMutex has been released: it may be the last one,
                // and __csHandleDestroy takes that mutex itself.
                csHandleDereference(session, u"csHandleMemoryUnset");
                csLog(3, u"csHandleMemoryUnset: 0x%x memID = %s", addr(session), __csCallerMemoryName(id));
            }
        }
    } CATCH {
        csLog(1, u"csHandleMemoryUnset: 0x%x error 0x%x", addr(session), CATCH_CODE);
    } END
}

// Throws when the session is invalid or its partner disconnected. With duplicate ids the earliest
// attachment wins; null means no entry, or an entry whose memory is null.
void* csHandleMemoryGet(KRcsHandle session, uint32_t id) {
    __csValidate(session);
    pismMutexGuard guard(session->serverComm->SCMutex);
    for (const auto& m : session->callerMemoryList)
        if (m.callerMemoryID == id) return m.callerMemory;
    return nullptr;
}

namespace {
KRcsHandle sessionFind(const __csHandleRecord* incoming, uint32_t incomingIsOutbound) {
    // The record describes the sender's direction, so the local match has the opposite one: an
    // incoming value of 1 looks for a session with bIsOutbound 0.
    const uint32_t wanted = incomingIsOutbound ? 0 : 1;
    for (__csServerComm* sc : __csGlobal.csSCList)
        for (KRcsHandle s : sc->csList)
            if (s->bIsOutbound == wanted && std::memcmp(&s->sessionID, &incoming->sessionID, sizeof s->sessionID) == 0)
                return s;
    return nullptr;
}
}  // namespace

// Takes no reference, and does not check the slot list either, so the result may be a session
// already invalidated.
KRcsHandle csSessionToCSHandle(const __csHandleRecord* incoming, uint32_t incomingIsOutbound) {
    if (incoming == nullptr) return nullptr;
    pismMutexGuard guard(__csGlobal.csSCMutex);
    return sessionFind(incoming, incomingIsOutbound);
}

KRcsHandle csSessionToCSHandleReferenced(const __csHandleRecord* incoming, uint32_t incomingIsOutbound,
                                         const char16_t* caller) {
    if (incoming == nullptr) return nullptr;
    pismMutexGuard guard(__csGlobal.csSCMutex);
    KRcsHandle session = sessionFind(incoming, incomingIsOutbound);
    if (session == nullptr) return nullptr;
    // Taken inside csSCMutex, in keeping with the lock order. Membership test and increment share
    // this one hold, so csHandleInvalidate cannot take the session off the list between them.
    pismMutexGuard slots(__csGlobal.csSlotListMutex);
    if (__csGlobal.csSlots.count(session) == 0) return nullptr;
    ++session->references;
    referenceLog(session, caller);
    return session;
}

// Writes domain, backslash and user name. A null part counts as empty, so with neither set the
// result is a lone backslash.
void csHandleUserNameGet(KRcsHandle session, char16_t* buffer, uint32_t capacity) {
    __csValidate(session);
    const KRcsCredentialsStruct& c = session->serverComm->credentials;
    kr::u16copy(buffer, capacity,
                kr::format(u"%s\\%s", c.loginDomainName ? c.loginDomainName : u"", c.loginUserName ? c.loginUserName : u""));
}

uint32_t csHandlePartnerAddrGet(KRcsHandle session) {
    __csValidate(session);
    return session->serverComm->partnerAddrs;
}
uint32_t csHandleRemoteAddrGet(KRcsHandle session) { return csHandlePartnerAddrGet(session); }

uint32_t csHandleProtocolVersionGet(KRcsHandle session, uint32_t protocol) {
    __csValidate(session);
    // The version array has 17 elements indexed by protocol number, and index 0 is not handed out.
    // Anything outside 1 to 16 breaks and yields 0.
    if (protocol < 1 || protocol > 16) {
        pitBreakpoint(pitBreakpointStackTrace);
        return 0;
    }
    return session->serverComm->protocolVersions[protocol];
}

// localHalves takes precedence over the partner. The local table starts with protocol 1 at index
// 0, hence the subtraction, while a partner's array is indexed by the number itself. An
// out-of-range local protocol gives 0.
uint32_t csTaskProtocolVersionGet(KRcsHandle partner, bool localHalves, uint32_t protocol) {
    if (localHalves)
        return protocol >= 1 && protocol < KRcsPROT_SIZEOFARRAY ? csProtocolTable[protocol - 1].highVersion : 0;
    return partner ? csHandleProtocolVersionGet(partner, protocol) : 0;
}

namespace {
bool taskEqual(const KRtmTaskIDStruct* a, const KRtmTaskIDStruct* b) {
    // When the hook is set, its answer is final and the comparison below is not reached.
    if (csHooks.tmTaskIDCompare)
        return csHooks.tmTaskIDCompare(const_cast<KRtmTaskIDStruct*>(a), const_cast<KRtmTaskIDStruct*>(b)) != FALSE;
    if (a->TaskType != b->TaskType) return false;
    // A KRtmTaskTypeDS task uses just the first four bytes of the union; comparing more would let
    // unrelated bytes make equal tasks differ.
    const size_t n = a->TaskType == KRtmTaskTypeDS ? sizeof(uint32_t) : sizeof a->U.Replication;
    return std::memcmp(&a->U, &b->U, n) == 0;
}
}  // namespace

// Everything is zeroed first, so the task part stays all zero when the hook is empty or returns
// null.
void csObjectIDMake(void* policySpecification, uint32_t fileNumber, __csObjectID* out) {
    std::memset(out, 0, sizeof *out);
    if (csHooks.policyTaskID) {
        if (const KRtmTaskIDStruct* task = csHooks.policyTaskID(policySpecification)) out->Task = *task;
    }
    out->FileID = fileNumber;
}

BOOLEAN csObjectIDEqual(const __csObjectID* a, const __csObjectID* b) {
    return taskEqual(&a->Task, &b->Task) && a->FileID == b->FileID ? TRUE : FALSE;
}

// Ignores FileID, so every file of the task matches.
BOOLEAN csObjectIDTaskMatch(const KRtmTaskIDStruct* task, const __csObjectID* object) {
    return taskEqual(task, &object->Task) ? TRUE : FALSE;
}

// Each wait needs a matching csPolicyMutexSignal; no guard object releases this mutex when an
// error is thrown in between.
void csPolicyMutexWait() { pismMutexWait(__csGlobal.csPolicyMutex); }
void csPolicyMutexSignal() { pismMutexSignal(__csGlobal.csPolicyMutex); }
