// Session records: one per administrator session that made a call which
// needs one, attached to the session as its memory, with three
// references when made (the attachment, the caller and the notification
// thread), destroyed with the last.
#include <cstring>

#include "base/gs/gswm.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ti/ti_internal.h"

namespace {

// Drops one reference of a record being made; the caller holds the client
// mutex, and the record cannot reach 0 here.
void referenceDrop(__tiClientState* record) { --record->RefCount; }

}  // namespace

__tiClientState* __tiCSMemPtrGet(KRcsHandle session) {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    if (void* memory = csHandleMemoryGet(session, __csCallerMemoryID_ti)) {
        auto* record = static_cast<__tiClientState*>(memory);
        const int32_t n = ++record->RefCount;
        tiPrint(2, u"CliSta %x ++ref = %d\n", tiAddr(record), n);
        return record;
    }
    auto* record = new __tiClientState;
    record->RefCount = 1;
    record->csHandle = session;
    __tiGlobal.ListClientNotify.push_back(record);
    auto unlist = [record] {
        __tiGlobal.ListClientNotify.remove(record);
        delete record;
    };

    ++record->RefCount;  // the attachment's
    bool attached = false;
    TRY {
        attached = csHandleMemorySet(session, __csCallerMemoryID_ti, __tiCSInvalidNotify, record) != FALSE;
    } CATCH {
        --record->RefCount;
        unlist();
        THROW_LAST;
    } END
    if (!attached) {
        --record->RefCount;
        unlist();
        THROW(tiErrorSessionMemory);
    }

    bool threadReference = false;
    bool sessionReferenced = false;
    TRY {
        char16_t user[260] = {};
        csHandleUserNameGet(session, user, 260);
        record->UserName = user;
        ++record->RefCount;  // the notification thread's
        threadReference = true;
        sessionReferenced = csHandleReference(session, u"__tiCSMemPtrGet") != FALSE;
        if (!sessionReferenced) THROW(tiErrorSessionMemory);
        pitThreadBegin(__tiClientNotifyThreadFunc, 0, record, u"Client Notification");
    } CATCH {
        if (sessionReferenced) csHandleDereference(session, u"__tiCSMemPtrGet 1st CATCH_ALL");
        if (threadReference) referenceDrop(record);
        // Unless the session has ended meanwhile (its work item then drops
        // the attachment's reference), the record comes off it.
        csHandleMemoryUnset(session, __csCallerMemoryID_ti);
        if (!record->bInvalidCSHandle) referenceDrop(record);
        referenceDrop(record);  // the caller's
        if (record->RefCount == 0) __tiClientStateDestroy(record);
        THROW_LAST;
    } END
    tiPrint(1, u"CliSta %x created, user='%s'\n", tiAddr(record), record->UserName);
    return record;
}

void __tiCSMemPtrRelease(__tiClientState* record) {
    std::lock_guard lock(__tiGlobal.MutexClientNotify);
    const int32_t n = --record->RefCount;
    if (n == 0) {
        tiPrint(1, u"CliSta %x deleted\n", tiAddr(record));
        __tiClientStateDestroy(record);
    } else {
        tiPrint(2, u"CliSta %x --ref = %d\n", tiAddr(record), n);
    }
}

void __tiClientStateDestroy(__tiClientState* record) {
    // Every handle is closed: a failing close is printed and the walk goes
    // on, so that no find or scan is left open.
    uint32_t closed = 0;
    std::list<__tiEnumHandle> handles;
    {
        std::lock_guard lock(record->MutexEnumHandles);
        handles.swap(record->ListEnumHandles);
    }
    for (__tiEnumHandle& h : handles) {
        ++closed;
        TRY {
            if (h.Scan) h.Scan->close();
        } CATCH {
            tiErrorPrint(u"__tiClientStateDestroy: closing a handle", CATCH_CODE);
        } END
    }
    handles.clear();
    if (closed) tiPrint(1, u"CliSta %x released %d open handles\n", tiAddr(record), closed);
    if (auto release = __tiGlobal.OpenLibrariesRelease.load()) release(record);
    __tiGlobal.ListClientNotify.remove(record);
    delete record;
}

void __tiCSInvalidNotify(void* memory) {
    auto* record = static_cast<__tiClientState*>(memory);
    record->bInvalidCSHandle = true;
    tiPrint(2, u"CliSta %x Disconnect\n", tiAddr(record));
    {
        std::lock_guard lock(record->DieMutex);
        record->bDie = true;
    }
    record->DieCondition.notify_all();
    TRY {
        gswmWorkToDo(__tiCSInvalidWork, &record, sizeof record, 0);
    } CATCH {
        tiErrorPrint(u"__tiCSInvalidNotify error from gswmWorkToDo", CATCH_CODE);
    } END
}

void __tiCSInvalidWork(void* parameter) {
    __tiClientState* record = nullptr;
    std::memcpy(&record, parameter, sizeof record);
    __tiCSMemPtrRelease(record);
}
