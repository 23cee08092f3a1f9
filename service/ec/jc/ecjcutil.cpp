// What the files of job control share: the checks, the screen, the short
// identity, finds that fail with their own text, threads counted for the
// shut-down, the statuses of failed operations and the copies the start
// entries take of what a peer sent.
#include <cstring>

#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc_internal.h"
#include "service/ec/sm/ecsm.h"

// The one instance of job control's state. Initialisation, screen, shut-down and test flags and
// both thread counters are read from here by the helpers below.
__ecjcGlobalStruct __ecjcGlobal;

namespace ecjc {

void initCheck() {
    if (!__ecjcGlobal.bInitialized) THROW(ecjcErrorNotInitialized);
}

void printError(const char16_t* prefix, uint32_t code) {
    // With no screen the error text is dropped, so callers need no check of their own.
    if (__ecjcGlobal.screen) gseaErrorStringPrint(prefix, code, nullptr, __ecjcGlobal.screen);
}

// The volume must be strictly above the level: level 2 speaks at volume 3 but not at 2.
bool verbose(uint32_t level) { return piciVolumeLevelGet() > level; }

std::u16string shortText(const KRecJobDescriptorStruct& id) { return ecjcJobDescriptorText(id, FALSE); }

std::u16string hostName() {
    char16_t name[128] = {};
    csHostNameGet(name);
    return name;
}

// A job type outside the table makes the lookup throw ecjcErrorNoJobType, so the result is not
// null.
_ecjfJobFunctionTable rowOf(ecjcActiveJobDescriptor record) {
    return ecjfJobFunctionTableGet(record->jobHistDescriptor.jobParams.jobtype);
}

void attachJobName(ecjcActiveJobDescriptor record) {
    gseaAttachText(KRgseaJobName, record->jobHistDescriptor.jobName);
}

// Turns just ecjcErrorNoActiveJob into a null result. Other failures of the lookup go on to the
// caller, so null means "no such job" and not "could not look".
ecjcActiveJobDescriptor findActive(const KRecJobDescriptorStruct& id, BOOLEAN bLock, const char* caller) {
    ecjcActiveJobDescriptor r = nullptr;
    TRY {
        r = __ecjcFindActiveJobDesc(&id, bLock, FALSE, caller);
    } CATCH {
        if (CATCH_CODE != ecjcErrorNoActiveJob) THROW_LAST;
    } END
    return r;
}

ecjcActiveJobDescriptor findOrThrow(const KRecJobDescriptorStruct& id, BOOLEAN bLock, const char* caller,
                                    std::u16string_view notFound, uint32_t code) {
    ecjcActiveJobDescriptor r = findActive(id, bLock, caller);
    if (!r) {
        // notFound is a format with one place for the short identity; an empty one makes the
        // failure silent on the screen.
        if (!notFound.empty()) print(notFound, shortText(id));
        THROW(code);
    }
    return r;
}

// Holds the thread's error info by value and puts it back at scope end, so that calls made while
// an error is handled cannot change what a later THROW_LAST or report carries.
ErrorInfoKeep::ErrorInfoKeep() : saved_(*gseaThreadEASInfoGet()) {}
ErrorInfoKeep::~ErrorInfoKeep() { *gseaThreadEASInfoGet() = saved_; }

namespace {

struct ThreadArg {
    void (*body)(ecjcActiveJobDescriptor);
    ecjcActiveJobDescriptor record;
};

void threadMain(void* raw) {
    // The argument is copied and freed before the body runs, so no outcome of the body can leak
    // it.
    const ThreadArg arg = *static_cast<ThreadArg*>(raw);
    delete static_cast<ThreadArg*>(raw);
    // Errors of the body end here, so that the count is still taken down after it.
    eat(u"Job control thread failed", [&] { arg.body(arg.record); });
    __ecjcWorkerThreadRemove();
}

}  // namespace

// The caller hands over a reference on the record. If the thread cannot be started it is dropped
// here under refText; otherwise the body has to drop it, as threadMain does not.
void threadStart(const std::u16string& name, ecjcActiveJobDescriptor record,
                 void (*body)(ecjcActiveJobDescriptor record), const char* refText) {
    // Raised before the thread exists, so the shut-down cannot find zero between the start and the
    // thread's first step.
    __ecjcWorkerThreadAdd();
    auto* arg = new ThreadArg{body, record};
    TRY {
        pitThreadBegin(threadMain, 0, arg, name.c_str());
    } CATCH {
        // The shut-down waits for the count: it must not stay raised.
        delete arg;
        __ecjcWorkerThreadRemove();
        ErrorInfoKeep keep;
        TRY {
            ecjcActiveJobDescDereference(record, refText);
        } CATCH {
        } END
        THROW_LAST;
    } END
}

void rowCancel(ecjcActiveJobDescriptor record) { __ecjcJobCancel(record); }

void failureStatus(ecjcActiveJobDescriptor record, uint32_t status, uint32_t error, bool forJob) {
    // The attachments below go into the thread's error info; the caller's own info returns at
    // scope end.
    ErrorInfoKeep keep;
    attachJobName(record);
    gseaAttachNumber(KRgseaKRError, error);
    record->bAlerted = TRUE;
    ecsmStatusSetNoLookup(forJob ? record : nullptr, status, TRUE);
}

void partnerInvalidate(ecjcActiveJobDescriptor record, const char16_t* caller) {
    // The handle is invalidated but not closed, and hcsPartner keeps its value for whoever closes
    // it.
    if (KRcsHandle session = record->hcsPartner) csHandleInvalidateEx(session, FALSE, caller);
}

KRoqRuleset rulesetCopy(const KRoqRulesetBufferStruct* buffer) {
    if (!buffer) return nullptr;
    // Relocation checks the block against the length that arrived.
    return oqRulesetBufferRelocate(buffer, buffer->nBufferSize + oqRulesetBufferHeadSize);
}

KRpsStorepathMappingTable mappingTableCopy(const KRpsStorepathMappingTableStruct* table) {
    if (!table) return nullptr;
    // Source and destination paths come in pairs: at most 26 of them, and
    // none without its other half.
    bool refused = table->NumStorePaths > KRpsMaxStorePaths || table->NumStorePaths % 2 != 0;
    // The count is tested first, so an oversized one never makes this loop read past the array. A
    // count of 3 is refused as odd; 0 passes.
    for (uint32_t i = 0; !refused && i < table->NumStorePaths; ++i) refused = table->StorePaths[i] == nullptr;
    if (refused) {
        gseaAttachNumber(KRgseaUINT32, table->NumStorePaths);
        THROW(ecjcErrorMappingTable);
    }
    return psPPStorepathMappingTableCopy(table);
}

}  // namespace ecjc

void __ecjcWorkerThreadAdd() { ++__ecjcGlobal.workerThreads; }

void __ecjcWorkerThreadRemove() {
    static std::atomic<bool> reported{false};
    // Below zero means one removal too many: a removal at 0 gives -1. The exchange lets the first
    // such case alone leave a stack trace.
    if (--__ecjcGlobal.workerThreads < 0 && !reported.exchange(true)) pitBreakpoint(pitBreakpointStackTrace);
}

void ecjcWaitThreadAdd() { ++__ecjcGlobal.waitThreads; }
void ecjcWaitThreadRemove() { --__ecjcGlobal.waitThreads; }

BOOLEAN ecjfTestModeGet() { return __ecjcGlobal.TestMode; }
BOOLEAN ecjfShutdownPendingGet() { return __ecjcGlobal.bShutdown; }
