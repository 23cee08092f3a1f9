// Policy services: the module record, its start-up and shut-down rows
// ("ps" and "ps2") and the helpers every kind shares.
#include <algorithm>
#include <cstring>

#include "base/gs/gsea.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csprocs.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm.h"
#include "service/ps/ps_internal.h"
#include "service/rc/rc.h"

// Starts and stops the module around this one shared record. psInitialize opens the mutexes, the
// screen and then the schedule, rule, pair and policy datasets; psInitialize2 afterwards runs
// scheduling and the janitor policy. On the way down psDeinitialize2 ends scheduling and
// psDeinitialize closes everything through teardown, which a failed start uses too. Record readers
// go through packageMain, so a record of the wrong type, size or version is refused before it is
// unpacked.
__psGlobalStruct __psGlobal;

namespace ps {

void errorPrint(const char16_t* prefix, uint32_t code) {
    gseaErrorStringPrint(prefix, code, nullptr, g().Screen);
}

// Does nothing for a null handle or one that holds no record, so cleanup code can call it in
// either state.
void releaseQuietly(__dsdmDatasetHandle h) {
    if (!h || h->CurrentLockStatus == Unlocked) return;
    quietly(u"releasing a record", [&] { dsdmRecordRelease(h); });
}

void Duplicate::closeQuietly(__dsdmDatasetHandle h) {
    releaseQuietly(h);
    quietly(u"closing a handle", [&] { dsdmDatasetClose(h); });
}

// Finds the first package of the type that has at least `bytes` bytes, anywhere in the record; a
// longer one is accepted. The answer is null when there is none, so callers have to test it,
// unlike packageMain, which looks at the first package only and throws.
uint8_t* packageFind(__dsdmDatasetHandle h, uint32_t type, uint32_t bytes) {
    for (void* d = dsdmPackageDataPtrGet(h); d; d = dsdmPackageDataPtrGetNext(d))
        if (dsdmPackageTypeGet(d) == type && dsdmPackageDataSizeGet(d) >= bytes) return static_cast<uint8_t*>(d);
    return nullptr;
}

uint8_t* packageMain(__dsdmDatasetHandle h, uint32_t type, uint32_t bytes, uint32_t version, uint32_t error) {
    void* d = dsdmPackageDataPtrGet(h);
    // The size is tested before versionGet reads from the data, so a package that is too short is
    // refused unread.
    if (!d || dsdmPackageTypeGet(d) != type || dsdmPackageDataSizeGet(d) < bytes ||
        psrec::versionGet(static_cast<uint8_t*>(d)) != version) {
        gseaAttachNumber(KRgseaRecordNumber, dsdmRecordNumberGet(h));
        THROW(error);
    }
    return static_cast<uint8_t*>(d);
}

void ppRead(__dsdmDatasetHandle h, KRpsPlatformPairStruct& pp) {
    const uint8_t* p = packageMain(h, dsdmPackagePPMain, psrec::kPPPackageBytes, psrec::kPPVersion, psErrorPPVersion);
    psrec::ppGet(p + psrec::kPPAt, pp);
}

void policyRead(__dsdmDatasetHandle h, KRpsPolicyStruct& policy) {
    const uint8_t* p = packageMain(h, dsdmPackagePolicy, psrec::kPolicyPackageBytes, psrec::kPolicyVersion,
                                   psErrorPolicyVersion);
    psrec::policyGet(p + psrec::kPolicyAt, policy);
}

void schedRead(__dsdmDatasetHandle h, KRpsSchedStruct& sched) {
    const uint8_t* p = packageMain(h, dsdmPackageSchedule, psrec::kSchedPackageBytes, psrec::kSchedVersion,
                                   psErrorSchedVersion);
    psrec::schedGet(p + psrec::kSchedAt, sched);
}

std::u16string hostName() {
    char16_t name[128] = {};
    csHostNameGet(name);
    name[127] = 0;
    return name;
}

std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = kr::u16upper(c);
    return out;
}

pidtTime now() { return pidtTimeGet(nullptr); }

void status(const void* job, uint32_t code) { ecsmStatusSet(job, code, FALSE); }

// For callers whose work must go on when the status cannot be recorded: the error is printed on
// the module's screen and not thrown.
void statusQuietly(const void* job, uint32_t code) {
    TRY {
        status(job, code);
    } CATCH {
        errorPrint(u"Policy Services: status not recorded", CATCH_CODE);
    } END
}

// The job type is the index, so the order of the names is fixed: 0 to 13 have a name, 14 and above
// give the unknown text.
const char16_t* jobTypeName(uint32_t jobtype) {
    static const char16_t* const names[] = {
        u"All types", u"Scan replication", u"Dynamic replication", u"Scan with interval", u"Script",
        u"Janitor", u"Test", u"Restore", u"Import", u"Media Compaction", u"Registry Replication",
        u"Registry Restore", u"Active Directory Replication", u"Active Directory Restore"};
    return jobtype < std::size(names) ? names[jobtype] : u"?unknown type";
}

}  // namespace ps

using namespace ps;

namespace {

constexpr uint32_t kDatasetVersion = 512;
constexpr uint32_t kOpenMissing = 0x90000803;
// A pair's name key: 127 characters and the terminator, as PSName holds.
constexpr uint16_t kNameKeyBytes = 256;

// Skips a handle that was never opened and clears the handle even when closing fails, so teardown
// goes on to the next dataset and may be run again.
void datasetClose(__dsdmDatasetHandle& h, const char16_t* name) {
    if (!h) return;
    TRY {
        if (h->CurrentLockStatus != Unlocked) dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    } CATCH {
        print(u"Policy Services: eating error %x while closing '%s'\n", CATCH_CODE, name);
    } END
    h = nullptr;
}

// Every record's first package must be of this module's version.
void versionsCheck(__dsdmDatasetHandle h, uint32_t type, uint32_t bytes, uint32_t version, uint32_t error) {
    // Stops at the first record that does not fit, whose error then fails the start; an empty
    // dataset passes.
    RecordHold hold(h);
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more; more = dsdmRecordLocateNext(h))
        packageMain(h, type, bytes, version, error);
}

void screenOpen() {
    g().Screen = piciScreenCreate(u"Policy Services");
    piciScreenAttributeSet(g().Screen, 23, 23);
}

void mutexClose(__pismMutex& m) {
    if (m) pismMutexClose(m);
    m = nullptr;
}

// Switched on when the datasets are open and off before teardown closes them, so that calls
// through this table do not meet closed datasets.
void entriesSet(bool on) {
    csModuleEntries.KRpsPolicyGetLastRunData_s = on ? KRpsPolicyGetLastRunData_s : nullptr;
    csModuleEntries.KRpsPolicySetLastRunData_s = on ? KRpsPolicySetLastRunData_s : nullptr;
}

// Closes what psInitialize opened, in the reverse order; safe on a
// half-made start.
void teardown() {
    __psGlobalStruct& s = g();
    // Open enumerations hold duplicates of the dataset handles and are closed first, while the
    // datasets are still open.
    enumerationsCloseAll();
    datasetClose(s.hdsRul, u"Rules");
    datasetClose(s.hdsSch, u"Schedule");
    s.ListCompletedPolicies.reset();
    s.ListDisabledPolicies.reset();
    datasetClose(s.hdsPol, u"Policy");
    datasetClose(s.hdsPP, u"PltfrmPr");
    mutexClose(s.MutexListRegisteredPP);
    s.ListRegisteredPP.clear();
    if (s.Screen) piciScreenDestroy(s.Screen);
    s.Screen = nullptr;
    mutexClose(s.MutexRul);
    mutexClose(s.MutexSch);
    mutexClose(s.MutexPol);
    mutexClose(s.MutexPP);
    mutexClose(s.MutexListEnum);
    s.User[0] = 0;
    s.idJanitorPolicy = 0;
}

}  // namespace

// The bodies of procedures 2019 and 2020: the source half of a
// replication job keeps its policy's last-run data here.
void KRpsPolicyGetLastRunData_s(KRcsHandle, uint32_t idPolicy, KRpsLastRunDataStruct* data) {
    psPolicyGetLastRunData(idPolicy, data);
}

void KRpsPolicySetLastRunData_s(KRcsHandle, uint32_t idPolicy, const KRpsLastRunDataStruct* data) {
    psPolicySetLastRunData(idPolicy, data);
}

namespace ps {

// Opens a dataset of the protected directory, creating it when it does
// not exist. `created` tells which.
__dsdmDatasetHandle datasetOpen(const char16_t* name, uint32_t dataBytes, std::initializer_list<dsdmKeySpec> keys,
                                bool& created) {
    created = false;
    __dsdmDatasetHandle h = nullptr;
    // Only kOpenMissing leads on to creating; another error is thrown on, so a dataset that exists
    // but cannot be opened is not created anew.
    TRY {
        h = dsdmDatasetOpen(name, TRUE, kDatasetVersion);
    } CATCH {
        if (CATCH_CODE != kOpenMissing) THROW_LAST;
    } END
    if (h) return h;
    // Integer keys count kIdKeyBytes whatever their KeySize says, others their KeySize: the pair
    // dataset comes to kIdKeyBytes + 256.
    uint32_t keyBytes = 0;
    for (const dsdmKeySpec& k : keys) keyBytes += k.KeyType == dsdmKeyUINT32 ? kIdKeyBytes : k.KeySize;
    dsdmDatasetCreate(name, TRUE, kDatasetVersion, dsdmRecordSizeCompute(dataBytes, keyBytes), keys);
    created = true;
    return dsdmDatasetOpen(name, TRUE, kDatasetVersion);
}

void schedulesOpen() {
    bool created = false;
    // The handle goes into the shared record before the check, so that teardown can close it if a
    // record is refused.
    g().hdsSch = datasetOpen(u"Schedule", psrec::kSchedPackageBytes, {{dsdmKeyUINT32, kIdKeyBytes}}, created);
    versionsCheck(g().hdsSch, dsdmPackageSchedule, psrec::kSchedPackageBytes, psrec::kSchedVersion,
                  psErrorSchedVersion);
}

void pairsOpen() {
    bool created = false;
    g().hdsPP = datasetOpen(u"PltfrmPr", psrec::kPPPackageBytes,
                            {{dsdmKeyUINT32, kIdKeyBytes}, {dsdmKeyCHARPZ, kNameKeyBytes}}, created);
    g().MutexListRegisteredPP = pismMutexOpen(nullptr, FALSE);
    // A dataset made by a start that ended before its first record was
    // committed is as good as a new one.
    if (created || dsdmRecordCountGet(g().hdsPP) == 0) {
        // A failure here is printed and the start goes on; an id other than psLocalSystemPP also
        // gives just a message.
        TRY {
            KRpsPlatformPairStruct local{};
            psPPCreate(u"<Local System>", &local);
            if (local.idPP != psLocalSystemPP) piciPrintf(nullptr, u"?? Local System Replication pair ID is not 1!\n");
        } CATCH {
            errorPrint(u"Policy Services: the pair '<Local System>' was not created", CATCH_CODE);
        } END
    }
    versionsCheck(g().hdsPP, dsdmPackagePPMain, psrec::kPPPackageBytes, psrec::kPPVersion, psErrorPPVersion);
}

}  // namespace ps

// bInitializing is set for the whole of the opening and cleared on both ways out. If a step fails,
// the procedures are withdrawn, what was opened is closed, bSchedulingOK is cleared and the error
// is thrown on.
void psInitialize() {
    __psGlobalStruct& s = g();
    s.bInitializing = TRUE;
    s.bSchedulingOK = TRUE;
    // On unless the setting is 0; when off, psPolicyGroupRulesetsGet leaves the other members'
    // rules out.
    s.bPriority = piiProfileIntGet(u"Policy Services", u"Prioritize", 1) != 0 ? TRUE : FALSE;
    TRY {
        s.MutexListEnum = pismMutexOpen(nullptr, FALSE);
        s.MutexPP = pismMutexOpen(nullptr, FALSE);
        s.MutexPol = pismMutexOpen(nullptr, FALSE);
        s.MutexSch = pismMutexOpen(nullptr, FALSE);
        s.MutexRul = pismMutexOpen(nullptr, FALSE);
        screenOpen();
        schedulesOpen();
        rulesOpen();
        pairsOpen();
        policiesOpen();
        entriesSet(true);
        psCommandRegister();
    } CATCH {
        entriesSet(false);
        teardown();
        s.bInitializing = FALSE;
        s.bSchedulingOK = FALSE;
        THROW_LAST;
    } END
    s.bInitializing = FALSE;
    print(u"Initialized\n");
}

void psDeinitialize() {
    rcPolicyServicesStop();
    entriesSet(false);
    teardown();
}

// Runs after a successful psInitialize. Both scheduling threads have to finish before the janitor
// policy is started.
void psInitialize2() {
    __psGlobalStruct& s = g();
    schedulePolicyThreadStart(psNoPP, TRUE);
    schedulePolicyThreadStart(psLocalSystemPP, TRUE);
    while (s.nScheduleThreads.load() != 0) pitDelay(1);
    // A janitor job that is already running or starting is good enough, so those two errors are
    // dropped and others thrown on.
    TRY {
        jspmPolicyRunNow(s.idJanitorPolicy);
    } CATCH {
        if (CATCH_CODE != jspmErrorJobRunning && CATCH_CODE != jspmErrorJobStarting) THROW_LAST;
    } END
}

void psDeinitialize2() {
    __psGlobalStruct& s = g();
    jspmPolicyCleanupAll();
    // The flag falls before the wait, which polls until the thread count is 0 and has no time
    // limit.
    s.bSchedulingOK = FALSE;
    if (s.nScheduleThreads.load() != 0) {
        print(u"Waiting for scheduling threads to exit...\n");
        while (s.nScheduleThreads.load() != 0) pitDelay(1);
        print(u"Scheduling threads done\n");
    }
}
