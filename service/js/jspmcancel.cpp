// Job services, policy job manager: cancel, expire and parameter change of
// a policy's running job, each on a thread of its own, locally through job
// control or at the job's source through the procedure of the same name.
#include <memory>

#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ec/jc/ecjc.h"
#include "service/js/jspm_internal.h"

using namespace jspm;

namespace {

// The call failed for lost transport after its retries.
constexpr uint32_t kErrorTransportLost = 0x90200E29;

// What the three threads share: the job, its session with a reference of
// the block's own (null for a local job, or one without a session), and
// the names for the log.
struct JobBlock {
    KRecJobDescriptorStruct Job{};
    uint32_t idPolicy = 0;
    KRcsHandle csHandle = nullptr;
    BOOLEAN bMeSource = FALSE;
    char16_t Source[128] = {};
    char16_t Name[260] = {};
    const char16_t* caller = u"";

    ~JobBlock() {
        if (csHandle) csHandleDereference(csHandle, caller);
    }
};

struct __jspmCancelJobThreadInfoStruct : JobBlock {
    BOOLEAN bAtomicRestartGroup = FALSE;
    BOOLEAN bPolicyCleanup = FALSE;
};

struct __jspmChangeJobParamsThreadInfoStruct : JobBlock {
    KRpsJobParamsStruct NewParams{};
};

// Fills the block from the entry; FALSE when the entry's session is
// already invalid (no reference could be taken).
bool blockFill(JobBlock& b, const __jspmPolicyInfoStruct* e, const char16_t* requestCaller) {
    if (e->pRI && e->pRI->csHandle) {
        if (!csHandleReference(e->pRI->csHandle, requestCaller)) return false;
        b.csHandle = e->pRI->csHandle;
    }
    b.Job = e->Job;
    b.idPolicy = e->Pol.idPolicy;
    b.bMeSource = e->bMeSource;
    textSet(b.Source, text(e->SourceName));
    textSet(b.Name, text(e->Pol.PolicyName));
    return true;
}

// A failure of the thread: logged and recorded, never passed on.
void threadFailed(const std::u16string& what, uint32_t code, const JobBlock& b, uint32_t status) {
    errorPrint(what.c_str(), code);
    gseaAttachNumber(KRgseaKRError, code);
    gseaAttachText(KRgseaJobName, text(b.Name));
    statusSet(status, FALSE);
}

void __jspmCancelThreadDone(uint32_t idPolicy) {
    Lock lock(g().MutexListPolicies);
    if (__jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(idPolicy)) e->bJobCancelThreadActive = FALSE;
}

void __jspmCancelJobThread(void* parameter) {
    std::unique_ptr<__jspmCancelJobThreadInfoStruct> b(static_cast<__jspmCancelJobThreadInfoStruct*>(parameter));
    b->caller = u"__jspmCancelJobThread";
    TRY {
        if (!b->bMeSource) {
            print(u"JobCancelThread calling KRecjcJobCancel for Policy %d\n", b->idPolicy);
            TRY {
                if (b->csHandle) KRecjcJobCancel_c(b->csHandle, &b->Job);
            } CATCH {
                print(u"KRecjcJobCancel failed: %x\n", CATCH_CODE);
                if (CATCH_CODE != kErrorTransportLost) THROW_LAST;
            } END
        } else {
            print(u"JobCancelThread calling ecjcJobCancel for Policy %d\n", b->idPolicy);
            ecjcJobCancel(&b->Job, FALSE);
        }
    } CATCH {
        threadFailed(kr::format(u"Error canceling job '%s'", text(b->Name)), CATCH_CODE, *b, jspmStatusCancelFailed);
    } END
    const uint32_t id = b->idPolicy;
    const bool cleanup = b->bPolicyCleanup;
    b.reset();
    // An entry scheduled again while the cancel ran has its cleanup flag
    // cleared: it stays.
    if (cleanup) {
        Lock lock(g().MutexListPolicies);
        const __jspmPolicyInfoStruct* e = __jspmPolicyInfoFind(id);
        if (!e || e->bPolicyCleanup) jspmCompletePolicyCleanup(id);
    }
    __jspmCancelThreadDone(id);
    --g().nThreads;
}

void __jspmExpireJobThread(void* parameter) {
    std::unique_ptr<JobBlock> b(static_cast<JobBlock*>(parameter));
    b->caller = u"__jspmExpireJobThread";
    print(u"Expiring '%s', source machine=%s\n", text(b->Name), b->bMeSource ? u"<me>" : text(b->Source));
    TRY {
        if (b->bMeSource)
            ecjcJobExpire(&b->Job);
        else if (b->csHandle)
            KRecjcJobExpire_c(b->csHandle, &b->Job);
    } CATCH {
        threadFailed(kr::format(u"Error expiring '%s'", text(b->Name)), CATCH_CODE, *b, jspmStatusExpireFailed);
    } END
    b.reset();
    --g().nThreads;
}

void __jspmJobParameterChangeThread(void* parameter) {
    std::unique_ptr<__jspmChangeJobParamsThreadInfoStruct> b(
        static_cast<__jspmChangeJobParamsThreadInfoStruct*>(parameter));
    b->caller = u"__jspmJobParameterChangeThread";
    TRY {
        if (b->bMeSource) {
            ecjcJobParameterChange(&b->Job, &b->NewParams);
        } else if (b->csHandle) {
            print(u"__jspmJobParameterChangeThread: Job param change\n");
            KRecjcJobParameterChange_c(b->csHandle, &b->Job, &b->NewParams);
        }
    } CATCH {
        threadFailed(kr::format(u"Error changing job parameters for '%s'", text(b->Name)), CATCH_CODE, *b,
                     jspmStatusChangeFailed);
    } END
    b.reset();
    --g().nThreads;
}

// Starts the thread with the block; on failure the block goes (with its
// session reference) and the error is passed on.
template <class Block>
void begin(std::unique_ptr<Block>& b, void (*thread)(void*), const char16_t* name) {
    threadBegin(thread, b.get(), name);
    b.release();
}

}  // namespace

void __jspmJobCancel(__jspmPolicyInfoStruct* e) {
    print(u"Enter JobCancel for Policy %d\n", e->Pol.idPolicy);
    auto b = std::make_unique<__jspmCancelJobThreadInfoStruct>();
    b->caller = u"__jspmJobCancel";
    if (!blockFill(*b, e, u"__jspmJobCancel")) {
        print(u"JobCancel exiting early because csHandle is invalid %d\n", e->Pol.idPolicy);
        if (e->bPolicyCleanup) jspmCompletePolicyCleanup(e->Pol.idPolicy);
        return;
    }
    b->bAtomicRestartGroup = e->bAtomicRestartGroup;
    b->bPolicyCleanup = e->bPolicyCleanup;
    e->bJobCancelThreadActive = TRUE;
    TRY {
        begin(b, __jspmCancelJobThread, u"jspmCancelJobThread");
    } CATCH {
        e->bJobCancelThreadActive = FALSE;
        THROW_LAST;
    } END
}

void __jspmJobExpire(__jspmPolicyInfoStruct* e) {
    print(u"Expiring: Job '%s'\n", text(e->Pol.PolicyName));
    auto b = std::make_unique<JobBlock>();
    b->caller = u"__jspmJobExpire";
    if (!blockFill(*b, e, u"__jspmJobExpire")) return;
    begin(b, __jspmExpireJobThread, u"jspmExpireJobThread");
}

void __jspmJobParameterChange(__jspmPolicyInfoStruct* e) {
    auto b = std::make_unique<__jspmChangeJobParamsThreadInfoStruct>();
    b->caller = u"__jspmJobParameterChange";
    if (!blockFill(*b, e, u"__jspmJobParameterChange")) return;
    b->NewParams = e->Pol.JobParams;
    begin(b, __jspmJobParameterChangeThread, u"jspmJobParameterChangeThread");
}
