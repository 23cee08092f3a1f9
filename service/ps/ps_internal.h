// Policy services inside: the module record, its locks and the helpers
// the operations of every kind share.
//
// Lock order, outermost first: MutexListEnum, MutexSch, MutexPP, MutexPol,
// MutexRul; MutexListRegisteredPP inside MutexPP. Registration control's
// MutexListRegistrations comes before MutexPP. Each dataset handle is used
// only under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm.h"
#include "service/ps/ps.h"
#include "service/ps/psrec.h"

struct __psPPRegisteredInfo {
    uint32_t idPP;
    uint32_t State;  // KRpsState
    uint32_t IPAddr;
};

struct __psPolCompletionInfo {
    uint32_t idPolicy;
    pidtTime CompletionTime;
};

// An open enumeration: its own duplicate of the dataset handle, so that
// its current record is its own.
struct __psPPEnum {
    char signature[4];  // "PPES"
    __dsdmDatasetHandle hdsPP;
    uint32_t DetachRecordNumber;
};
struct __psPolEnum {
    char signature[4];  // "POES"
    __dsdmDatasetHandle hdsPol;
    uint32_t idPP;     // psEveryPP: every pair
    uint32_t jobtype;  // psEveryJobType: every type
    uint32_t DetachRecordNumber;
};

struct __psGlobalStruct {
    std::vector<std::unique_ptr<__psPPEnum>> ListEnumPP;  // the open enumerations
    std::vector<std::unique_ptr<__psPolEnum>> ListEnumPol;
    __pismMutex MutexListEnum = nullptr;
    __piciScreenHandle Screen = nullptr;
    std::vector<__psPPRegisteredInfo> ListRegisteredPP;
    __pismMutex MutexListRegisteredPP = nullptr;
    __pismMutex MutexPP = nullptr;
    __dsdmDatasetHandle hdsPP = nullptr;
    __pismMutex MutexPol = nullptr;
    __dsdmDatasetHandle hdsPol = nullptr;
    __pismMutex MutexSch = nullptr;
    __dsdmDatasetHandle hdsSch = nullptr;
    __pismMutex MutexRul = nullptr;
    __dsdmDatasetHandle hdsRul = nullptr;
    std::atomic<BOOLEAN> bInitializing{FALSE};
    std::atomic<BOOLEAN> bSchedulingOK{FALSE};
    std::atomic<uint32_t> nScheduleThreads{0};
    char16_t User[psrec::kUserChars] = {};  // the modification log's, under its own lock
    uint32_t idJanitorPolicy = 0;
    BOOLEAN bPriority = TRUE;
    uint32_t EnablePoliciesType = 0;  // KRpsEnablePoliciesType, 0 = never set
    // Under MutexPol; null when absent.
    std::unique_ptr<std::vector<uint32_t>> ListDisabledPolicies;
    std::unique_ptr<std::vector<__psPolCompletionInfo>> ListCompletedPolicies;
};
extern __psGlobalStruct __psGlobal;

namespace ps {

inline __psGlobalStruct& g() { return __psGlobal; }

template <class... A>
void print(std::u16string_view format, const A&... args) {
    piciPrintf(__psGlobal.Screen, format, args...);
}

// Prints the error being handled with `prefix` on the module's screen.
void errorPrint(const char16_t* prefix, uint32_t code);

// Holds one of the module's mutexes; `code` (the kind's not-found code)
// when policy services are not started.
class Lock {
public:
    Lock(__pismMutex m, uint32_t code) : m_(m) {
        if (!m_) THROW(code);
        pismMutexWait(m_);
    }
    ~Lock() { release(); }
    // Lets go before the scope ends.
    void release() {
        if (m_) pismMutexSignal(m_);
        m_ = nullptr;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    __pismMutex m_;
};

// Runs clean-up `f`: a failure is printed and eaten, and the thread's
// error information is kept, so that an error on its way out (the clean-up
// runs while it unwinds) keeps its fields.
template <class F>
void quietly(const char16_t* what, F&& f) {
    const __gseaInfo saved = *gseaThreadEASInfoGet();
    TRY {
        f();
    } CATCH {
        print(u"Policy Services: eating error %x while %s\n", CATCH_CODE, what);
    } END
    *gseaThreadEASInfoGet() = saved;
}

// Releases the handle's current record, if it has one (clean-up on the way
// out of a failed operation).
void releaseQuietly(__dsdmDatasetHandle h);

// Releases the handle's current record when the scope ends while it still
// has one (a throw inside a locked section).
class RecordHold {
public:
    explicit RecordHold(__dsdmDatasetHandle h) : h_(h) {}
    ~RecordHold() { releaseQuietly(h_); }
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;

private:
    __dsdmDatasetHandle h_;
};

// A duplicate of a dataset handle for one walk, with its own current
// record; closed when the scope ends.
class Duplicate {
public:
    explicit Duplicate(__dsdmDatasetHandle h) : h_(dsdmDatasetDup(h)) {}
    ~Duplicate() { closeQuietly(h_); }
    Duplicate(const Duplicate&) = delete;
    Duplicate& operator=(const Duplicate&) = delete;
    __dsdmDatasetHandle get() const { return h_; }

    // Releases its record and closes a duplicate handle, eating a failure.
    static void closeQuietly(__dsdmDatasetHandle h);

private:
    __dsdmDatasetHandle h_;
};

// Runs `f`; the error `from` becomes `to` (thrown once the frame is left,
// every lock that `f` took being released by then).
template <class F>
void errorAs(uint32_t from, uint32_t to, F&& f) {
    bool matched = false;
    TRY {
        f();
    } CATCH {
        if (CATCH_CODE != from) THROW_LAST;
        matched = true;
    } END
    if (matched) THROW(to);
}

// The record database's "no such record" becomes the kind's not-found
// code.
template <class F>
void notFoundAs(uint32_t code, F&& f) {
    errorAs(dsdmErrorNoRecord, code, std::forward<F>(f));
}

// One kind of record: its dataset handle, the mutex that guards it and
// its not-found code.
struct Kind {
    __pismMutex __psGlobalStruct::*mutex;
    __dsdmDatasetHandle __psGlobalStruct::*dataset;
    uint32_t notFound;
};
inline constexpr Kind kPairs{&__psGlobalStruct::MutexPP, &__psGlobalStruct::hdsPP, psErrorPPNotFound};
inline constexpr Kind kPolicies{&__psGlobalStruct::MutexPol, &__psGlobalStruct::hdsPol, psErrorPolicyNotFound};
inline constexpr Kind kSchedules{&__psGlobalStruct::MutexSch, &__psGlobalStruct::hdsSch, psErrorSchedNotFound};
inline constexpr Kind kRules{&__psGlobalStruct::MutexRul, &__psGlobalStruct::hdsRul, psErrorRulesNotFound};

// The kind's mutex held; its not-found code when policy services are not
// started.
class KindLock : public Lock {
public:
    explicit KindLock(const Kind& k) : Lock(__psGlobal.*k.mutex, k.notFound) {}
};

// The kind's dataset handle (used under its mutex); its not-found code
// when the dataset is not open.
inline __dsdmDatasetHandle datasetOf(const Kind& k) {
    if (!(__psGlobal.*k.dataset)) THROW(k.notFound);
    return __psGlobal.*k.dataset;
}

// Runs f(h) on the record whose key 0 is `id`, located on the kind's
// handle under its mutex and released afterwards (its changes written);
// a missing record is the kind's not-found code.
template <class F>
void onRecord(const Kind& k, uint32_t id, F&& f) {
    notFoundAs(k.notFound, [&] {
        KindLock lock(k);
        __dsdmDatasetHandle h = datasetOf(k);
        RecordHold hold(h);
        dsdmRecordLocateByKey(h, 0, &id);
        f(h);
        if (h->CurrentLockStatus != Unlocked) dsdmRecordRelease(h);
    });
}

// The current record's first package of `type` with at least `bytes`
// bytes, or null.
uint8_t* packageFind(__dsdmDatasetHandle h, uint32_t type, uint32_t bytes = 0);
// The current record's first package, checked to be of `type`, at least
// `bytes` long and of `version`; else `error` is thrown.
uint8_t* packageMain(__dsdmDatasetHandle h, uint32_t type, uint32_t bytes, uint32_t version, uint32_t error);

// Records: the current record of the handle.
void ppRead(__dsdmDatasetHandle h, KRpsPlatformPairStruct& pp);        // as stored
void ppLive(KRpsPlatformPairStruct& pp);                               // live state and pair 1's name
void policyRead(__dsdmDatasetHandle h, KRpsPolicyStruct& policy);
void schedRead(__dsdmDatasetHandle h, KRpsSchedStruct& sched);

// This server's host name.
std::u16string hostName();
// Upper case as the pair keys hold it.
std::u16string upper(std::u16string_view text);
// The text of a fixed field up to its terminator.
template <size_t N>
std::u16string_view fieldText(const char16_t (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n]) ++n;
    return {field, n};
}
// Copies text into a fixed field, cut and terminated.
template <size_t N>
void fieldSet(char16_t (&field)[N], std::u16string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    for (size_t i = 0; i < N; ++i) field[i] = i < n ? text[i] : u'\0';
}

pidtTime now();

// Records a status for the job (null: the system) with the fields
// attached before the call. After a record was written a failing status
// must not fail the caller: statusQuietly prints it and goes on.
void status(const void* job, uint32_t code);
void statusQuietly(const void* job, uint32_t code);

// The modification log (every write of a configuration record) and the
// overwrite log (a writer's time differs from the stored one).
void modificationLog(std::u16string_view user);
void overwriteLog(std::u16string_view user);

// Starts a thread that schedules (or unschedules) the scheduled policies
// of one pair; nothing when policy services stop.
void schedulePolicyThreadStart(uint32_t idPP, BOOLEAN schedule);

// The name of a job type for the log.
const char16_t* jobTypeName(uint32_t jobtype);

// Drive mappings: the format check, the overlap check inside one buffer,
// and the conflicts with other pairs (under MutexPP).
struct MappingsView;
void mappingsFormatCheck(const uint8_t* buffer, uint32_t length);
void mappingsOverlapCheck(const uint8_t* buffer, uint32_t length);
void mappingsConflictCheck(uint32_t idPP, const uint8_t* buffer, uint32_t length);
// The destination of entry i of a buffer that passed the format check
// (empty when none).
std::u16string mappingEntry(const uint8_t* buffer, uint32_t length, uint32_t i);
// The stored mappings of the pair (MutexPP taken here) and its name;
// psErrorNoMappings when none.
std::vector<uint8_t> mappingsOf(uint32_t idPP, std::u16string* name = nullptr);

// Rules: a new rules record for the buffer, its identity returned.
uint32_t rulesCreate(std::u16string_view user, const uint8_t* buffer, uint32_t length);
// Checks each rule of `array` (present, valid, exclude flag for the
// exclusions, a mapped drive for the NT store when `mappings` is given).
void rulesCheck(const KRoqRuleArrayStruct* array, bool exclusions, const std::vector<uint8_t>* mappings);
// Bytes of a flattened rule set given by address: nBufferSize + 20.
uint32_t rulesetBytes(const KRoqRulesetBufferStruct* buffer);

struct RulesetFree {
    void operator()(KRoqRulesetStruct* r) const { oqRulesetFree(r, FALSE); }
};
using Ruleset = std::unique_ptr<KRoqRulesetStruct, RulesetFree>;
// A rule set given by address, relocated into a block of its own; a block
// that is not a rule set is a rule set of the wrong shape.
Ruleset relocate(const KRoqRulesetBufferStruct* buffer);

// Job types 2 and 3 (dynamic replication, scan with interval) form groups.
inline bool grouped(uint32_t jobtype) { return jobtype == 2 || jobtype == 3; }
// The store a replication kind writes into, else 0.
inline uint32_t destStore(const KRpsJobParamsStruct& params) {
    const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&params);
    return common ? common->DestStore : 0;
}

// Groups: the priority a new member of the group of `policy` gets, and
// the renumbering after a delete (both under MutexPol), which returns the
// policies to restart (the deleted one first), none when no number
// changed.
uint32_t groupPriorityNew(const KRpsPolicyStruct& policy);
std::vector<uint32_t> groupRenumberAfterDelete(const KRpsPolicyStruct& deleted);
// The members of the group of `policy` (under MutexPol), in record order.
struct GroupMember {
    uint32_t idPolicy;
    uint32_t Priority;
    uint32_t idRules;
    uint32_t recordNumber;
};
std::vector<GroupMember> groupMembers(const KRpsPolicyStruct& policy);
// Writes new priorities (under MutexPol): (idPolicy, priority) in order.
void prioritiesWrite(const std::vector<std::pair<uint32_t, uint32_t>>& changes);
bool inGroup(const KRpsPolicyStruct& member, const KRpsPolicyStruct& policy);

// Opens a dataset of the protected directory, creating it (with the
// cluster allocation for `dataBytes` and the keys) when it does not exist.
__dsdmDatasetHandle datasetOpen(const char16_t* name, uint32_t dataBytes, std::initializer_list<dsdmKeySpec> keys,
                                bool& created);
inline constexpr uint32_t kIdKeyBytes = 10;

// Start-up and shut-down of each kind (psinit.cpp calls them in order).
void schedulesOpen();
void rulesOpen();
void pairsOpen();
void policiesOpen();
void policiesDisableForRecovery();
void enumerationsCloseAll();

}  // namespace ps
