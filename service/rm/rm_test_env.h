// Test support for the restore manager: a scratch catalog and disk cache,
// a restore list's job and store recorded (Restore), and the tape copies
// of objects.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/cp/cp_standin.h"
#include "base/pi/pim.h"
#include "service/im/iminit_rows.h"
#include "service/ms/q/msq.h"
#include "service/pm/dr/pmdr.h"
#include "service/rm/rm_internal.h"
#include "service/vm/vmao_test_env.h"

namespace {

using cmtest::thrownBy;
namespace fs = std::filesystem;

// Gives tests a restore task that runs without the task manager or a real store. SetUp builds a
// zeroed policy spec, fills a store table with lambdas and replaces the report hooks; these record
// into a Seen, reached through the global seen. A test prepares files, calls run() and then reads
// the records through helpers such as sent() and errorCodes(). Records arrive from restore
// threads, so the helpers lock the mutex of Seen. TearDown cancels the restore before it frees
// what the restore uses.
struct Report {
    uint32_t code;
    std::map<KRgseaFieldID, uint64_t> numbers;
    std::u16string text;  // FileName or RestoreObject
};

struct Sent {
    std::u16string source, destination;
    uint32_t kind;
    uint64_t size;
};

// What the restore told its job and its store.
struct Seen {
    std::mutex m;
    std::vector<Report> errors, statuses;
    std::vector<Sent> sent;
    std::vector<BOOLEAN> completes;
    int taskCompleted = 0;
    // Called without the mutex held and before the send is recorded, so it may call sent() or
    // block. It is read without a lock: set it before the restore starts.
    std::function<void(const Sent&)> onSend;
    // With holdSends the store keeps each send's end for the test to give,
    // as the file-transfer layer gives it once the object has left.
    bool holdSends = false;
    // Each pair is a send not yet ended: the function and the context it must be called with.
    // Sends that came without a done function are not kept here.
    std::deque<std::pair<sfRestoreDoneFunc, void*>> held;
};
// The hooks and store functions are lambdas without captures, which cannot reach the fixture, so
// this pointer and theSpec lead them to it.
Seen* seen = nullptr;
__tmpmPolicySpec theSpec = nullptr;

// Copies the values out while the hook runs, so that a Report does not depend on the error info
// living on.
Report reportOf(uint32_t code, __gseaInfo* info) {
    Report r{code, {}, {}};
    KRgseaFieldID id{};
    for (void* v = gseaInfoFieldGetFirst(info, &id); v; v = gseaInfoFieldGetNext(info, &id)) {
        if (id == KRgseaFileName || id == KRgseaRestoreObject) {
            // Reads one char16_t at a time through memcpy, because the field's bytes need not be
            // aligned, and stops at the zero character. A report that carries both text fields
            // gets them joined in text.
            for (const auto* at = static_cast<const uint8_t*>(v);; at += 2) {
                char16_t c;
                std::memcpy(&c, at, 2);
                if (!c) break;
                r.text.push_back(c);
            }
        } else {
            uint32_t n = 0;  // the low half is enough for what the tests count
            // On a little-endian machine the first four bytes are the low half: a 64-bit
            // 0x100000005 is recorded as 5.
            std::memcpy(&n, v, sizeof n);
            r.numbers[id] = n;
        }
    }
    return r;
}

class Restore : public VmObjects {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        seen = &seen_;
        rmInitialize();
        rmGlobals().bAssertActive = false;  // the misuse cases are tested on purpose
        piciLogStart(rmScreenGet(), kr::u16(root() + "/log/rm.log").c_str(), FALSE);
        piciVolumeLevelSet(3);
        // The entries go by position: error, status, associated spec, running delete (none here),
        // policy spec. Both lookups answer with theSpec whatever task is asked for. The status
        // hook is passed no info and takes the thread's own.
        rmReportHooks = {[](KRtmTaskID, uint32_t code, __gseaInfo* info) {
                             std::lock_guard g(seen->m);
                             seen->errors.push_back(reportOf(code, info));
                         },
                         [](KRtmTaskID, uint32_t code, BOOLEAN) {
                             std::lock_guard g(seen->m);
                             seen->statuses.push_back(reportOf(code, gseaThreadEASInfoGet()));
                         },
                         [](KRtmTaskID) { return theSpec; }, nullptr, [](KRtmTaskID) { return theSpec; }};
        table_.RestoreObject = [](sfPolicySpec, KRsfStorePath source, KRsfStorePath destination, uint32_t kind,
                                  KRsfPropertiesPackage* properties, const void*, sfRestoreDoneFunc done,
                                  void* context) {
            Sent s{rmPathText(source), rmPathText(destination), kind,
                   properties ? uint64_t(properties->DefaultStreamSize) : 0};
            if (seen->onSend) seen->onSend(s);
            {
                std::lock_guard g(seen->m);
                seen->sent.push_back(s);
                if (done && seen->holdSends) {
                    // The send stays unfinished: returning here skips the done call below until
                    // the test makes it.
                    seen->held.push_back({done, context});
                    return;
                }
            }
            // Reports success at once on the sending thread. The mutex is already released, so a
            // completion that leads to another send or report does not deadlock.
            if (done) done(context, 0, nullptr);
        };
        table_.RestoreComplete = [](sfPolicySpec, BOOLEAN success) -> BOOLEAN {
            std::lock_guard g(seen->m);
            seen->completes.push_back(success);
            return TRUE;
        };
        spec_ = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        theSpec = spec_;
        spec_->TaskParams.TaskID.TaskType = KRtmTaskTypeDS;
        spec_->TaskParams.TaskID.U.Holdfast.PolicyID = 7;
        spec_->TaskParams.Parameters.jobtype = KRecjcRestoreType;
        KRpsRestoreParamsStruct& r = spec_->TaskParams.Parameters.U.restore;
        r.ViewTime = cmStampLatest;
        kr::u16copy(r.OriginalServer, 128, u"SRV");
        spec_->StoreTable = &table_;
        spec_->TaskCompleteFunc = [](KRtmTaskID) {
            std::lock_guard g(seen->m);
            ++seen->taskCompleted;
        };
        // The list handle is read from the task memory only after this call has set it up.
        rmroTaskMemoryInit(memory());
        rol_ = memory()->ROLHandle;
    }
    void TearDown() override {
        // Must come first: the cancel waits for the processing thread, which still uses spec_, its
        // task memory and table_.
        rmroRestoreCancel(spec_);
        rmroTaskMemoryFree(memory());
        pimFree(spec_);
        theSpec = nullptr;
        piciLogStop(rmScreenGet());
        rmDeinitialize();
        // Reads the settings again so that controls changed by a test, such as bAssertActive, do
        // not carry over into the next one.
        rmSettingsRead();
        // Puts back a check that calls every tape volume offline, in case a test installed its
        // own.
        rmTapeOnlineCheck = [](uint16_t) -> BOOLEAN { return FALSE; };
        piciVolumeLevelSet(level_);
        VmObjects::TearDown();
    }
    _rmroTaskMemory* memory() { return &spec_->ComponentMemory.Holdfast.RestoreMemory; }
    void redirect(const char16_t* path, uint32_t flags) {
        KRpsRestoreParamsStruct& r = spec_->TaskParams.Parameters.U.restore;
        kr::u16copy(r.RedirectionPath, 260, path);
        r.Flags = flags;
    }
    std::string rmLog() {
        std::ifstream in(root() + "/log/rm.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A file of the Holdfast store with its data in a disk-cache slot.
    __dcCacheSlot file(const char16_t* path, const std::string& data) {
        const __dcCacheSlot slot = cachedFile(path, data);
        // Remembers the slot by path; a second file under the same path replaces the entry.
        slots_[path] = slot;
        return slot;
    }
    static __cmCatalogID idOf(const char16_t* path) {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        const __cmCatalogID id = vmviPathToCatalogID(p);
        sfspStorePathFree(p);
        return id;
    }
    // Runs a restore to its end (bounded).
    bool run() {
        rmroRestoreProcessingStart(spec_);
        // 1000 waits of 20 ms give the restore about 20 seconds. On false it is still running, and
        // TearDown cancels it.
        for (int i = 0; i < 1000; ++i) {
            if (rol_->ProcessingDone.waitFor(std::chrono::milliseconds(20))) return true;
        }
        return false;
    }
    // Lets go of objects a test put into the list by hand.
    void drop(std::initializer_list<_rmroROLObjectStruct*> objects) {
        for (_rmroROLObjectStruct* o : objects) {
            o->State = __rmroRestoreStateComplete;
            _rmroROLRemove(rol_, o);
        }
    }
    // The completion function is called after ProcessingDone is set, so run() can return before
    // the count goes up; hence the polling, 500 times 10 ms or about 5 seconds. It returns the
    // count as it stands, which is below expected after a timeout.
    int completedTasks(int expected) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard g(seen_.m);
                if (seen_.taskCompleted >= expected) return seen_.taskCompleted;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard g(seen_.m);
        return seen_.taskCompleted;
    }
    std::vector<Sent> sent() {
        std::lock_guard g(seen_.m);
        return seen_.sent;
    }
    std::vector<uint32_t> errorCodes() {
        std::lock_guard g(seen_.m);
        std::vector<uint32_t> out;
        for (const Report& r : seen_.errors) out.push_back(r.code);
        return out;
    }
    // Searches from the newest status back. The pointer leads into the vector, so use it only
    // while no further status can be recorded. Null when the code was not reported.
    const Report* lastStatus(uint32_t code) {
        std::lock_guard g(seen_.m);
        for (auto it = seen_.statuses.rbegin(); it != seen_.statuses.rend(); ++it)
            if (it->code == code) return &*it;
        return nullptr;
    }
    _rmroStatsStruct stats() {
        std::lock_guard g(rol_->ROLStatsMutex);
        return rol_->Stats;
    }

    Seen seen_;
    sfStoreTableStruct table_{};
    __tmpmPolicySpec spec_ = nullptr;
    _rmroROLStruct* rol_ = nullptr;
    std::map<std::u16string, __dcCacheSlot> slots_;
    // Taken when the fixture is constructed, before SetUp raises the level to 3, so that TearDown
    // can put it back.
    uint32_t level_ = piciVolumeLevelGet();
};

// Locations made here differ only in type, id and the suspect mark; the two values between are
// fixed.
vmStorageLocation tape(uint16_t type, uint16_t id, bool suspect = false) {
    return vmStorageLocation{type, uint16_t(suspect ? vmLocationSuspect : 0), 1, 2, id};
}

}  // namespace
